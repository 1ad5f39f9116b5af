// Counter reads: trusted rows answer, missing or stale ones are counted once
// and stored; combined reads sum members and count only what is missing.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hud/hud_fixture.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/hud/hud_counter_keys.hpp"
#include "quill_mark/statistics/statistic_batches.hpp"
#include "quill_mark/statistics/statistic_expressions.hpp"
#include "quill_mark/storage/schema/migrations.hpp"
#include "support/error_text.hpp"
#include "support/statement_trace.hpp"

using nlohmann::json;
using qm::testing::error_text;
using qm::testing::HudStorage;

namespace {

// Checks the read side of the HUD counter cache over three counted Club hands. Tests plant counter
// rows with chosen numbers, read through values() or combined_values(), and compare the answer
// with oracle(), a fresh evaluation, and the table with row() and counters(). Counting the hands
// in the fixture leaves the counter table empty, so a row found later was either planted or filled
// by a read. The later tests turn to what a cache object keeps between reads: coverage, proofs and
// resolved definitions.
const std::string MEMBERS = "Combined HUD samples require 1 to 100 distinct accounts in this exact room";

// All key fields are fixed here, and plant() writes the same values as SQL literals. If the two
// drift apart, planted rows no longer match the reads.
json scope(const std::string& player = "Ann") {
    return {{"room", "Club"},        {"family", "draw"},   {"variant", "deuce_triple"},
            {"ruleset_id", "legacy.deuce_triple.v1"}, {"betting", "limit"}, {"game_kind", "unknown"},
            {"currency", "USD"},     {"unit_scale", 100},  {"player", player}};
}

// Club hands need no reviewed ownership, so every stored hand counts.
struct Reads : HudStorage {
    Reads() {
        for (int n = 1; n <= 3; ++n) add(qm::testing::other_room_hand(std::to_string(n)));
        count_all();
    }

    // What a fresh reviewed evaluation answers for one account.
    json oracle(const json& ids, const std::string& player) {
        // The filters are those the cache is read with, so a difference in the numbers comes from
        // the counting and not from the selection.
        json filters = scope(player);
        qm::statistic_batches::ManyOptions options;
        options.reviewed_ownership = true;
        return qm::statistic_batches::evaluate_many(*analytics, ids, filters, options);
    }
    std::string fingerprint(const std::string& id) {
        // The fingerprint is taken from the definition and the room, so a planted row is current
        // only if it carries the one made for Club.
        return qm::hud_counter_keys::Fingerprints(db)(analytics->definition(id), "Club");
    }
    // Writes a counter row without counting any hand. With numbers the stored hands would not
    // give, a test can tell a served row from a recounted one.
    void plant(const std::string& id, const std::string& player, const std::string& hash, int64_t hits,
               int64_t opportunities) {
        auto insert = db.prepare(
            "INSERT INTO hud_statistic_cache(definition_id, definition_version, definition_hash, room, family,"
            " variant, ruleset_id, betting, game_kind, currency, unit_scale, player, hits, opportunities)"
            " VALUES (?1, 1, ?2, 'Club', 'draw', 'deuce_triple', 'legacy.deuce_triple.v1', 'limit', 'unknown',"
            " 'USD', 100, ?3, ?4, ?5)");
        insert.bind(1, id).bind(2, hash).bind(3, player).bind(4, hits).bind(5, opportunities).run();
    }
    // Gives null when there is no row. The lookup uses only id and player, which is enough while a
    // test stores one key for each such pair.
    json row(const std::string& id, const std::string& player) {
        auto select = db.prepare(
            "SELECT definition_hash, hits, opportunities FROM hud_statistic_cache WHERE definition_id=?1 AND"
            " player=?2");
        select.bind(1, id).bind(2, player);
        if (!select.step()) return nullptr;
        return json::array({select.column_text(0), select.column_int64(1), select.column_int64(2)});
    }
};

}  // namespace

TEST(HudCounterReads, AColdReadCountsStoresAndAnswersWhatAFreshEvaluationAnswers) {
    Reads reads;
    // vpip is asked for twice, yet the answer must hold three records and the table three rows.
    const json ids = {"vpip", "pfr", "showdown", "vpip"};
    const json answer = reads.cache->values(ids, scope());
    const json expected = reads.oracle(json::array({"vpip", "pfr", "showdown"}), "Ann");
    ASSERT_EQ(answer.size(), 3u);
    for (const char* id : {"vpip", "pfr", "showdown"}) {
        EXPECT_EQ(answer[id]["hits"], expected[id]["hits"]) << id;
        EXPECT_EQ(answer[id]["opportunities"], expected[id]["opportunities"]) << id;
        EXPECT_EQ(answer[id]["value"], expected[id]["value"]) << id;
        EXPECT_EQ(answer[id]["definition"], reads.analytics->definition(id));
        EXPECT_EQ(reads.row(id, "Ann"), json::array({reads.fingerprint(id), expected[id]["hits"],
                                                     expected[id]["opportunities"]}));
    }
    // Without a real opportunity, the comparisons above could pass on zeros alone.
    EXPECT_GT(expected["vpip"]["opportunities"].get<int64_t>(), 0);
    EXPECT_EQ(reads.counters(), 3);
    EXPECT_TRUE(reads.cache->values(json::array(), scope()).empty());
}

TEST(HudCounterReads, AStoredCountServesOnlyUnderTheCurrentFingerprint) {
    Reads reads;
    // 40 of 50 gives the value 80.0 expected below, a sample far larger than three hands supply,
    // so seeing it proves that the row was served and not recounted.
    reads.plant("vpip", "Ann", reads.fingerprint("vpip"), 40, 50);
    // This row has the same numbers but a fingerprint that does not match. The read must ignore 40
    // and 50, count pfr again and overwrite the row with the new hash and counts.
    reads.plant("pfr", "Ann", std::string(64, 'a'), 40, 50);
    const json answer = reads.cache->values({"vpip", "pfr"}, scope());
    EXPECT_EQ(answer["vpip"]["hits"], 40);
    EXPECT_EQ(answer["vpip"]["value"], 80.0);
    const json expected = reads.oracle({"pfr"}, "Ann");
    EXPECT_EQ(answer["pfr"]["opportunities"], expected["pfr"]["opportunities"]);
    EXPECT_EQ(reads.row("pfr", "Ann"),
              json::array({reads.fingerprint("pfr"), expected["pfr"]["hits"], expected["pfr"]["opportunities"]}));
    EXPECT_EQ(reads.row("vpip", "Ann"), json::array({reads.fingerprint("vpip"), 40, 50}));
}

TEST(HudCounterReads, CombinedReadsCountOnlyTheMissingMemberAndSum) {
    Reads reads;
    reads.plant("vpip", "Ann", reads.fingerprint("vpip"), 40, 50);
    // Ann has a planted row and Bob has none, so one sum takes a stored count and a fresh one. If
    // Bob had 2 hits, the combined answer would be 42.
    const json members = {{{"room", "Club"}, {"player", "Bob"}}, {{"room", "Club"}, {"player", "Ann"}}};
    const json answer = reads.cache->combined_values({"vpip"}, scope("Cy"), members);
    const json bob = reads.oracle({"vpip"}, "Bob")["vpip"];
    EXPECT_EQ(answer["vpip"]["hits"], 40 + bob["hits"].get<int64_t>());
    EXPECT_EQ(answer["vpip"]["opportunities"], 50 + bob["opportunities"].get<int64_t>());
    EXPECT_EQ(reads.row("vpip", "Ann"), json::array({reads.fingerprint("vpip"), 40, 50}));
    EXPECT_EQ(reads.row("vpip", "Bob"), json::array({reads.fingerprint("vpip"), bob["hits"], bob["opportunities"]}));
    EXPECT_EQ(reads.row("vpip", "Cy"), nullptr);  // the seat's own player selects nothing
    // One row for each member: neither the sum nor the scope's own player is stored.
    EXPECT_EQ(reads.counters(), 2);
}

TEST(HudCounterReads, CombinedReadsRefuseMemberListsOutsideOneExactRoom) {
    Reads reads;
    const auto member = [](const std::string& room, const std::string& player) {
        return json{{"room", room}, {"player", player}};
    };
    json many = json::array();
    // n runs from 0 to 100 inclusive, which makes 101 distinct members, one above the limit.
    for (int n = 0; n <= 100; ++n) many.push_back(member("Club", std::to_string(n) + "p"));
    // Each entry breaks the rule in its own way: no member, a repeated member, two rooms, an empty
    // name, a name of 161 characters, an extra field, a player that is not text, too many members,
    // and an object in place of an array.
    const json refused[] = {
        json::array(),
        json::array({member("Club", "Ann"), member("Club", "Ann")}),
        json::array({member("Club", "Ann"), member("PokerStars", "Bob")}),
        json::array({member("Club", "")}),
        json::array({member("Club", std::string(161, 'x'))}),
        json::array({json{{"room", "Club"}, {"player", "Ann"}, {"seat", 1}}}),
        json::array({json{{"room", "Club"}, {"player", 7}}}),
        many,
        json::object(),
    };
    for (const json& members : refused) {
        EXPECT_EQ(error_text([&] { reads.cache->combined_values({"vpip"}, scope(), members); }), MEMBERS)
            << members.dump().substr(0, 200);
    }
    // A refused list must leave no row behind, not even for the members that were valid.
    EXPECT_EQ(reads.counters(), 0);
    // Dropping one member leaves exactly 100, the largest list accepted.
    many.erase(many.begin());
    EXPECT_NO_THROW(reads.cache->combined_values({"vpip"}, scope(), many));
}

TEST(HudCounterReads, AFailedReadKeepsNoFill) {
    Reads reads;
    json ids = json::array();
    // Collects 40 statistics that apply to draw games; a definition without families counts as
    // draw. Expressions are skipped because they are composed from their operands and get no
    // counter row of their own.
    for (const auto& definition : reads.analytics->definitions()) {
        if (ids.size() == 40) break;
        const json families = definition.value("families", json::array({"draw"}));
        if (definition.value("kind", "") != "expression" &&
            std::find(families.begin(), families.end(), "draw") != families.end()) {
            ids.push_back(definition["id"]);
        }
    }
    // The test needs more than 32 ids, otherwise the trigger below would never fire.
    ASSERT_EQ(ids.size(), 40u);
    // The second statement of fills fails after the first wrote 32 rows.
    reads.db.exec(
        "CREATE TEMP TRIGGER full AFTER INSERT ON hud_statistic_cache"
        " WHEN (SELECT COUNT(*) FROM hud_statistic_cache) > 32 BEGIN SELECT RAISE(ABORT, 'full'); END");
    EXPECT_THROW(reads.cache->values(ids, scope()), std::exception);
    // RAISE(ABORT) undoes only the statement that failed, so the 32 rows of the first statement
    // are gone only if the read itself rolled them back.
    EXPECT_EQ(reads.counters(), 0);
    // The session the read opened must be closed on the error path too.
    EXPECT_FALSE(reads.cache->coverage_proofs().session_open());
    reads.db.exec("DROP TRIGGER full");
    // The same cache object must recover: had it remembered the lost fills as stored, rows would
    // be missing from the 40 expected here.
    EXPECT_EQ(reads.cache->values(ids, scope()).size(), 40u);
    EXPECT_EQ(reads.counters(), 40);
}

TEST(HudCounterReads, CoverageThatIsNotReadyReadsNullFromAFillAStoredRowOrASum) {
    Reads reads;
    const json members = {{{"room", "Club"}, {"player", "Bob"}}, {{"room", "Club"}, {"player", "Ann"}}};
    // The first pass fills the rows and the second finds them stored. Both must give a null value,
    // for one account as well as for the sum of two.
    for (int pass = 0; pass < 2; ++pass) {
        for (const json& answer : {reads.cache->values({"cbet_draw_1", "vpip"}, scope()),
                                   reads.cache->combined_values({"cbet_draw_1", "vpip"}, scope(), members)}) {
            EXPECT_EQ(answer["cbet_draw_1"]["coverage"]["state"], "calculating") << pass;
            EXPECT_TRUE(answer["cbet_draw_1"]["value"].is_null()) << pass;
            EXPECT_FALSE(answer["vpip"]["value"].is_null()) << pass;
            // vpip carries no coverage at all, so its value does not wait for any.
            EXPECT_FALSE(answer["vpip"].contains("coverage"));
        }
    }
    // The row is stored with plain zeros and says nothing about coverage, so a reader of the row
    // alone could not tell "not ready" from "no opportunities".
    EXPECT_EQ(reads.row("cbet_draw_1", "Ann"), json::array({reads.fingerprint("cbet_draw_1"), 0, 0}));
}

TEST(HudCounterReads, ReadsJoinTheOpenSessionAndTheirOwnFillsKeepItsProofs) {
    Reads reads;
    auto& proofs = reads.cache->coverage_proofs();
    // The totals add up, as 1 is 1 known plus 0 pending plus 0 unavailable, for decisions and for
    // player hands alike.
    const json ready = {{"kind", "decision_context"},   {"state", "ready"},           {"version", 1},
                        {"total_decisions", 1},         {"known_decisions", 1},       {"pending_decisions", 0},
                        {"unavailable_decisions", 0},   {"total_player_hands", 1},    {"known_player_hands", 1},
                        {"pending_player_hands", 0},    {"unavailable_player_hands", 0}};
    const qm::hud_coverage_proofs::ProofKey key{"f", "i", 0, 0};
    const json members = {{{"room", "Club"}, {"player", "Bob"}}};
    {
        // The session lasts until the closing brace. Both reads inside write counter rows, and
        // neither may close the session or drop the staged proof.
        auto session = reads.cache->coverage_snapshot();
        proofs.stage(key, ready);
        reads.cache->values({"vpip", "pfr"}, scope());
        reads.cache->combined_values({"vpip"}, scope(), members);
        EXPECT_TRUE(proofs.session_open());
        EXPECT_TRUE(proofs.proof(key));
    }
    // vpip and pfr for Ann and vpip for Bob, so the reads did write while the proof was held.
    EXPECT_EQ(reads.counters(), 3);
    {
        auto session = reads.cache->coverage_snapshot();
        // A later session sees the proof, which shows that the first one published it on ending
        // and that the fills did not count as foreign writes.
        EXPECT_TRUE(proofs.proof(key));
        reads.cache->values({"showdown"}, scope());
        EXPECT_TRUE(proofs.proof(key));
    }

    // A read that fails inside the session ends its publication, even when
    // the caller goes on.
    const qm::hud_coverage_proofs::ProofKey other{"g", "i", 0, 0};
    {
        auto session = reads.cache->coverage_snapshot();
        proofs.stage(other, ready);
        // The error is caught here, so the session ends normally at the brace. Its staged proof
        // must be lost all the same, while the one published earlier stays.
        EXPECT_EQ(error_text([&] { reads.cache->combined_values({"vpip"}, scope(), json::array()); }), MEMBERS);
    }
    auto session = reads.cache->coverage_snapshot();
    EXPECT_TRUE(proofs.proof(key));
    EXPECT_FALSE(proofs.proof(other));
}

TEST(HudCounterReads, ExpressionsAreComposedFromOperandsTheReadCountsAndStores) {
    Reads reads;
    reads.db.exec("CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    reads.db.exec("INSERT OR REPLACE INTO meta(key, value) VALUES ('schema_version', '" +
                  std::to_string(qm::migrations::SCHEMA_VERSION) + "'), ('statistic_expressions_version', '2')");
    // Builds one operand of the expression: a reference to version 1 of a statistic, with the
    // coverage requirement taken from its metadata so that the two agree.
    const auto pin = [&](const char* id) {
        const json metadata = qm::statistic_expressions::metadata(*reads.analytics, id, 1);
        return json{{"reference", metadata["reference"]},
                    {"metric", "rate"},
                    {"coverage_requirement", metadata["coverage_requirement"]}};
    };
    const json saved = reads.analytics->save_definition(
        {{"kind", "expression"},
         {"name", "VPIP less PFR"},
         {"expression",
          {{"schema_version", 1}, {"operation", "rate_difference"}, {"left", pin("vpip")}, {"right", pin("pfr")}}}});
    const std::string id = saved["id"];
    // A stored operand row is what the expression reads.
    reads.plant("pfr", "Ann", reads.fingerprint("pfr"), 5, 10);

    // pfr is served from the planted row while vpip and showdown are counted, so the two sides of
    // one expression come from different sources.
    const json answer = reads.cache->values({id, "showdown"}, scope());
    const json vpip = reads.oracle({"vpip"}, "Ann")["vpip"];
    EXPECT_EQ(answer[id]["components"]["left"]["counters"]["hits"], vpip["hits"]);
    EXPECT_EQ(answer[id]["components"]["right"]["counters"]["hits"], 5);
    EXPECT_EQ(answer[id]["components"]["right"]["counters"]["opportunities"], 10);
    EXPECT_EQ(answer["showdown"]["opportunities"], reads.oracle({"showdown"}, "Ann")["showdown"]["opportunities"]);
    EXPECT_EQ(reads.row("vpip", "Ann"), json::array({reads.fingerprint("vpip"), vpip["hits"], vpip["opportunities"]}));
    // vpip, pfr and showdown each have a row; the expression has none, as it is composed again on
    // each read.
    EXPECT_EQ(reads.counters(), 3);

    const json members = {{{"room", "Club"}, {"player", "Ann"}}, {{"room", "Club"}, {"player", "Bob"}}};
    const json combined = reads.cache->combined_values({id}, scope(), members);
    const json bob = reads.oracle({"vpip", "pfr"}, "Bob");
    EXPECT_EQ(combined[id]["components"]["left"]["counters"]["hits"],
              vpip["hits"].get<int64_t>() + bob["vpip"]["hits"].get<int64_t>());
    // Ann's planted 10 opportunities enter the sum unchanged, next to Bob's, which this read has
    // to count.
    EXPECT_EQ(combined[id]["components"]["right"]["counters"]["opportunities"],
              10 + bob["pfr"]["opportunities"].get<int64_t>());
}

// Coverage of statistics without a decision context is kept between reads
// like a proof: any other write drops it, so the next read answers what a
// fresh cache answers; a read inside a caller transaction keeps nothing.
TEST(HudCounterReads, KeptCoverageFollowsEveryOtherWrite) {
    Reads reads;
    const json ids = {"cbet_draw_1", "vpip"};
    const json members = {{{"room", "Club"}, {"player", "Bob"}}, {{"room", "Club"}, {"player", "Ann"}}};
    const auto both = [&](qm::hud_cache::HudCache& cache) {
        return json::array({cache.values(ids, scope()), cache.combined_values(ids, scope(), members)});
    };
    const json before = both(*reads.cache);
    EXPECT_EQ(both(*reads.cache), before);

    // The hand is stored but not passed to the counters, so what must change in the answer is the
    // coverage, which looks at the stored hands.
    const int64_t added = reads.add(qm::testing::other_room_hand("4"));
    const json after = both(*reads.cache);
    // Without a visible change, the comparison with a fresh cache below could pass even if the
    // hand made no difference.
    EXPECT_NE(after[0]["cbet_draw_1"]["coverage"], before[0]["cbet_draw_1"]["coverage"]);
    EXPECT_NE(after[1]["cbet_draw_1"]["coverage"], before[1]["cbet_draw_1"]["coverage"]);
    // A second cache over the same database has kept nothing, so its coverage is counted anew.
    qm::hud_cache::HudCache fresh(reads.db, *reads.analytics);
    EXPECT_EQ(after, both(fresh));

    reads.db.exec("BEGIN");
    reads.db.exec("DELETE FROM hands WHERE id=" + std::to_string(added));
    // Inside the transaction the read must see the deletion. After the rollback the hand is back,
    // and had this coverage been kept, the last comparison would fail.
    const json inside = both(*reads.cache);
    reads.db.exec("ROLLBACK");
    EXPECT_NE(inside[0]["cbet_draw_1"]["coverage"], after[0]["cbet_draw_1"]["coverage"]);
    EXPECT_EQ(both(*reads.cache), after);
}

// A warm read answers from the selection it made before: no definition is
// resolved again, and each record keeps its own statistic's definition.
TEST(HudCounterReads, AWarmReadResolvesNoDefinitionAgain) {
    Reads reads;
    const auto condition = [](const char* field) { return json{{"field", field}, {"op", "eq"}, {"value", 1}}; };
    // The two definitions share their opportunity and differ only in the hit, so records swapped
    // between them would be easy to miss by their shape.
    for (const auto& [id, hit] : {std::pair{"my_vpip", "vpip"}, std::pair{"my_pfr", "pfr"}})
        reads.analytics->save_definition(
            {{"id", id}, {"name", id}, {"opportunity", condition("vpip_opportunity")}, {"hit", condition(hit)}});
    // A repeated id and a built-in between two saved ones shift positions in the list, which would
    // expose records matched to definitions by index.
    const json ids = {"my_vpip", "vpip", "my_pfr", "my_vpip"};
    const json members = {{{"room", "Club"}, {"player", "Bob"}}, {{"room", "Club"}, {"player", "Ann"}}};
    const auto both = [&] {
        return json::array({reads.cache->values(ids, scope()), reads.cache->combined_values(ids, scope(), members)});
    };
    const json cold = both();
    // The trace starts after the cold read, so it holds only the statements of the warm one.
    qm::testing::StatementTrace trace(reads.db);
    const json warm = both();
    EXPECT_EQ(trace.count("statistic_definitions"), 0u);
    EXPECT_EQ(warm, cold);
    for (const json& answer : warm) {
        ASSERT_EQ(answer.size(), 3u);
        for (const auto& [id, record] : answer.items()) EXPECT_EQ(record["definition"]["id"], id);
    }
}

// A read that counts a missing row keeps the coverage it counted with it, so
// the next read runs what every later read runs and answers the same.
TEST(HudCounterReads, AFillKeepsTheCoverageItCounted) {
    Reads reads;
    const json ids = {"cbet_draw_1", "vpip"};
    // The trace lives as long as one call, so each list holds the statements of a single read.
    const auto traced = [&] {
        qm::testing::StatementTrace trace(reads.db);
        json answer = reads.cache->values(ids, scope());
        // Savepoint names are fresh on every read.
        std::vector<std::string> sql;
        for (const std::string& text : trace.sql)
            if (!text.starts_with("SAVEPOINT") && !text.starts_with("RELEASE")) sql.push_back(text);
        return std::pair{answer, sql};
    };
    const auto [filled, fill_sql] = traced();
    const auto [next, next_sql] = traced();
    const auto [steady, steady_sql] = traced();
    // Makes sure that coverage is part of the answer, since otherwise the test would show nothing
    // about keeping it.
    ASSERT_TRUE(filled["cbet_draw_1"].contains("coverage"));
    EXPECT_EQ(next, filled);
    EXPECT_EQ(steady, filled);
    // Had the fill not kept its coverage, the second read would count it and run statements that
    // the third does not.
    EXPECT_EQ(next_sql, steady_sql);
    // The first read must have done extra work, or there was no fill to compare with.
    EXPECT_GT(fill_sql.size(), next_sql.size());
}
