// The recorded-context inventory: its closed request, the contexts of
// complete histories with their disabled reasons and paging, the pins that
// tie an answer to one database and source, and a frozen group's roster.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/research/recorded_contexts.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "research/research_store_fixture.hpp"
#include "support/error_text.hpp"
#include "support/statement_trace.hpp"

namespace recorded_contexts_test {

using nlohmann::json;
using qm::testing::error_text;

// An account is a closed pair of room and player, and the open member case below shows a third key
// being refused. In one room Ann sorts before Bob, which is what makes {BOB, ANN} the unsorted
// roster.
const json ANN = {{"room", "PokerStars"}, {"player", "Ann"}};
const json BOB = {{"room", "PokerStars"}, {"player", "Bob"}};

// Members go out in the order given, but the hash is taken over a copy sorted by room, then
// player. A roster in another order therefore still carries a matching hash, and a repeated member
// is hashed as often as it is listed. The default revision is merely well formed; a group that
// must match a saved alias needs the revision resolved from the store.
json group_of(const json& members, const std::string& revision = std::string(64, 'a')) {
    json sorted = members;
    std::sort(sorted.begin(), sorted.end(), [](const json& a, const json& b) {
        return std::make_pair(a["room"].get<std::string>(), a["player"].get<std::string>()) <
               std::make_pair(b["room"].get<std::string>(), b["player"].get<std::string>());
    });
    return {{"kind", "group"},
            {"name", "Regs"},
            {"members", members},
            {"alias_id", "regs"},
            {"alias_revision", revision},
            {"membership_hash", qm::hud_manifest::canonical_hash({{"members", sorted}})}};
}

class RecordedContexts : public qm::testing::ResearchStoreTest {
protected:
    // Starts from a request that is accepted as it stands, so a case fails for the one thing it
    // changes. The epoch is read from the store at each call, since it belongs to the fixture's
    // own database.
    json request(const json& changes = json::object()) {
        json out = {{"schema_version", 1},
                    {"filters", {{"family", "draw"}}},
                    {"limit", 50},
                    {"offset", 0},
                    {"expected_dataset", "user"},
                    {"expected_database_epoch", store->database_epoch},
                    {"expected_source_revision", "rev-1"}};
        // update replaces top-level keys whole: a case that passes its own filters must repeat the
        // family, or it becomes the case without one. A key can be set to null this way but not
        // removed.
        out.update(changes);
        return out;
    }
    // The revision here is the source's current one, while the pin the client holds travels inside
    // the value. The two defaults agree on "rev-1", so passing another revision plays a source
    // that moved after the request was made.
    json answer(const json& value, const std::string& revision = "rev-1") {
        return qm::recorded_contexts::report(*store->db, {}, "user", revision, value);
    }
    // A four-player hand of `betting` and `currency`; its row id.
    int64_t import_context(const std::string& hand_id, const std::string& betting, const json& currency) {
        // Betting and currency are replaced before the import, so the stored rows of all the
        // players agree on them. Hands that differ in neither fall into one context.
        json hand = qm::testing::four_player_hand(hand_id);
        hand["betting"] = betting;
        hand["currency"] = currency;
        return import_one(hand);
    }
    // Keyed by betting alone, so a later option with the same betting would replace an earlier
    // one. Use it just where the expected contexts all differ in betting.
    std::map<std::string, json> by_betting(const json& options) {
        std::map<std::string, json> out;
        for (const json& option : options) out[option["selector"]["betting"].get<std::string>()] = option;
        return out;
    }
};

// admission gets the request and no store, so these refusals depend on the request's form alone.
// Whether a well-formed pin still matches the database is for report to find.
TEST_F(RecordedContexts, AdmissionRefusesOpenOrUnboundedRequests) {
    // The hash covers both copies of Ann, so it agrees with the roster as sent and the repetition
    // is the fault left to refuse.
    json duplicated = group_of(json::array({ANN, ANN}));
    json unsorted = group_of(json::array({BOB, ANN}));
    // Sixty-four f's have the form of a hash but not this roster's value, so the comparison
    // refuses them and not a check of their form.
    json wrong_hash = group_of(json::array({ANN, BOB}));
    wrong_hash["membership_hash"] = std::string(64, 'f');
    json bad_revision = group_of(json::array({ANN}));
    bad_revision["alias_revision"] = "ABC";
    // Each case gives the exact message, or "(no error)" where the request is admitted. The limit
    // of 50 in request() passes, so 51 is the first one refused. Booleans are sent where integers
    // belong because a loose reading would take true for 1. The last two cases keep acceptance in
    // view: member order is free, and a null revision or group counts as none.
    const struct {
        const char* what;
        json sent;
        std::string said;
    } cases[] = {
        {"an extra key", request({{"player", "Ann"}}), "Recorded contexts require one closed historical inventory request"},
        {"a boolean schema", request({{"schema_version", true}}),
         "Recorded contexts require one closed historical inventory request"},
        {"a foreign filter", request({{"filters", {{"family", "draw"}, {"limit", 5}}}}),
         "Recorded contexts require exact report filters"},
        {"no family", request({{"filters", json::object()}}), "Choose the recorded draw game family before its context"},
        {"a stale-looking epoch", request({{"expected_database_epoch", "XYZ"}}),
         "Recorded contexts require the current database and epoch"},
        {"a control character", request({{"expected_source_revision", "a\nb"}}),
         "Recorded contexts require a valid source snapshot"},
        {"limit 51", request({{"limit", 51}}), "Recorded contexts require bounded pagination"},
        {"offset 1000001", request({{"offset", 1000001}}), "Recorded contexts require bounded pagination"},
        {"a boolean limit", request({{"limit", true}}), "Recorded contexts require bounded pagination"},
        {"a group with a player", request({{"filters", {{"family", "draw"}, {"player", "Ann"}}}, {"research_group", group_of(json::array({ANN}))}}),
         "Recorded group contexts require their frozen population without a player override"},
        {"a malformed revision", request({{"research_group", bad_revision}}),
         "Recorded group contexts require exact saved revision pins"},
        {"an empty roster", request({{"research_group", group_of(json::array())}}),
         "Recorded group contexts require a bounded frozen roster"},
        {"an open member", request({{"research_group", group_of(json::array({{{"room", "PokerStars"}, {"player", "Ann"}, {"x", 1}}}))}}),
         "Recorded group contexts require exact account identities"},
        {"a repeated member", request({{"research_group", duplicated}}), "The recorded context group roster changed"},
        {"a wrong roster hash", request({{"research_group", wrong_hash}}), "The recorded context group roster changed"},
        {"an unsorted roster", request({{"research_group", unsorted}}), "(no error)"},
        {"null revision and group", request({{"expected_source_revision", nullptr}, {"research_group", nullptr}}), "(no error)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_text([&] { qm::recorded_contexts::admission(c.sent); }), c.said) << c.what;
    }
}

// Five imports end as three contexts: 5001 and 5002 share one, 5003 and 5004 have one each, and
// 5005 drops out because it is pending.
TEST_F(RecordedContexts, ListsEachRecordedContextOfCompleteHistories) {
    import_context("5001", "limit", "USD");
    import_context("5002", "limit", "USD");
    const int64_t no_limit = import_context("5003", "no_limit", "USD");
    const int64_t unrecorded = import_context("5004", "pot_limit", "USD");
    const int64_t pending = import_context("5005", "limit", "EUR");
    // A currency nobody recorded (storage keeps it as blank text), and a
    // history that is not complete.
    store->db->exec("UPDATE participant_facts SET currency=' ' WHERE hand_row_id=" + std::to_string(unrecorded));
    // This is the one EUR hand, so counting pending histories would show up as a fourth context.
    store->db->exec("UPDATE hands SET status='pending' WHERE id=" + std::to_string(pending));
    // Recorded cash games, except one complete history without its current
    // game-context row, which is of an unknown kind.
    store->db->exec("UPDATE hand_game_context SET game_kind='cash'");
    // The hand itself stays complete. Losing this row must turn its game kind to unknown, not take
    // the history out of the inventory.
    store->db->exec("DELETE FROM hand_game_context WHERE hand_row_id=" + std::to_string(no_limit));

    const json full = answer(request());
    EXPECT_EQ(full["kind"], "research_recorded_contexts");
    // The expected hash is built from a literal list of the eight selector fields. A change to the
    // fields, the unit or the schema version has to be made here as well, which keeps a change of
    // contract from passing unnoticed.
    EXPECT_EQ(full["contract_hash"],
              qm::hud_manifest::canonical_hash({{"schema_version", 1},
                                                {"kind", "research_recorded_contexts"},
                                                {"fields",
                                                 {"room", "family", "variant", "ruleset_id", "currency", "unit_scale",
                                                  "betting", "game_kind"}},
                                                {"unit", "complete_histories"}}));
    EXPECT_EQ(full["database_epoch"], store->database_epoch);
    EXPECT_EQ(full["source_revision"], "rev-1");
    EXPECT_EQ(full["unit"], "complete_histories");
    EXPECT_EQ(full["group"], nullptr);
    EXPECT_EQ(full["filters"]["family"], "draw");
    // The total counts contexts, not histories: four complete hands make three, as two of them are
    // alike.
    EXPECT_EQ(full["total"], 3);
    ASSERT_EQ(full["options"].size(), 3u);
    // Most histories first.
    EXPECT_EQ(full["options"][0]["selector"]["betting"], "limit");
    // The two contexts of one history tie on their count, so they are looked up by betting and not
    // by place.
    auto options = by_betting(full["options"]);
    EXPECT_EQ(options["limit"]["histories"], 2);
    EXPECT_EQ(options["limit"]["usable"], true);
    EXPECT_EQ(options["limit"]["disabled_reason"], nullptr);
    // An unknown game kind does not disable a context; a blank currency, checked next, does.
    EXPECT_EQ(options["no_limit"]["usable"], true);
    EXPECT_EQ(options["no_limit"]["selector"]["game_kind"], "unknown");
    EXPECT_EQ(options["pot_limit"]["usable"], false);
    EXPECT_EQ(options["pot_limit"]["disabled_reason"], "Currency was not recorded");
    // The selector keeps the stored blank as it is, beside the reason, so a disabled context still
    // names exactly the rows it was counted from.
    EXPECT_EQ(options["pot_limit"]["selector"]["currency"], " ");
    for (const json& option : full["options"]) {
        // A key can be recomputed from its selector alone, so equal selectors have equal keys
        // whatever page or count they come with.
        EXPECT_EQ(option["key"], qm::hud_manifest::canonical_hash(option["selector"]));
        EXPECT_EQ(option["selector"].size(), 8u);
    }
    EXPECT_EQ(options["limit"]["selector"]["game_kind"], "cash");

    // With three contexts, a limit of 2 at offset 0 shows two and leaves one, hence truncated. At
    // offset 2 it shows the last one, and offset 3 is past the end: an empty page, not an error.
    const struct {
        int limit, offset;
        std::size_t shown;
        bool truncated;
    } pages[] = {{2, 0, 2, true}, {2, 2, 1, false}, {50, 3, 0, false}};
    for (const auto& p : pages) {
        // The total must stay 3 on the empty page too, since it describes the inventory and not
        // the page.
        const json page = answer(request({{"limit", p.limit}, {"offset", p.offset}}));
        EXPECT_EQ(page["options"].size(), p.shown) << p.limit << "/" << p.offset;
        EXPECT_EQ(page["total"], 3);
        EXPECT_EQ(page["truncated"], p.truncated) << p.limit << "/" << p.offset;
    }
}

// The inventory counted as SQLite groups and orders the stored rows: every
// page equals the grouped statement's, with and without the read index that
// streams the fields in hand order. One history holds two contexts (its
// players disagree), amount formats of four storage types tie on their
// counts, and pending hands, issued, stale and tournament game contexts are
// among them.
TEST_F(RecordedContexts, PagesEqualGroupingTheStoredRowsWithOrWithoutTheIndex) {
    std::vector<int64_t> hands;
    for (int i = 0; i < 20; ++i) {
        // Odd indexes are limit and even ones no_limit; every fifth hand, from index 0, is EUR.
        // That gives four plain contexts for the changes below to split.
        hands.push_back(import_context(std::to_string(6001 + i), i % 2 ? "limit" : "no_limit", i % 5 ? "USD" : "EUR"));
    }
    // The text must end in "id=", as the row id is appended to it. The index counts from 0, so
    // index 6 is hand 6007.
    const auto set = [&](const std::string& what, int index) {
        store->db->exec("UPDATE " + what + std::to_string(hands[static_cast<std::size_t>(index)]));
    };
    // This has to come before the changes to single hands: run later, it would overwrite the
    // tournament kind of index 10.
    store->db->exec("UPDATE hand_game_context SET game_kind='cash'");
    set("participant_facts SET unit_scale=1.5 WHERE hand_row_id=", 1);
    set("participant_facts SET unit_scale='x' WHERE hand_row_id=", 2);
    set("participant_facts SET unit_scale=x'01' WHERE hand_row_id=", 3);
    set("participant_facts SET unit_scale=7 WHERE hand_row_id=", 5);
    set("participant_facts SET betting='pot_limit' WHERE player='Ann' AND hand_row_id=", 6);
    set("hands SET status='pending' WHERE id=", 7);
    set("hand_game_context SET issue='conflicting header' WHERE hand_row_id=", 8);
    set("hand_game_context SET canonical_digest='stale' WHERE hand_row_id=", 9);
    set("hand_game_context SET game_kind='tournament',tournament_id='T1' WHERE hand_row_id=", 10);
    set("participant_facts SET family='draw_community' WHERE hand_row_id=", 11);
    // Index 12 is a no_limit USD hand like index 8, whose context has an issue. Both become
    // unknown and so share one context of two histories.
    store->db->exec("DELETE FROM hand_game_context WHERE hand_row_id=" + std::to_string(hands[12]));

    // The reference answer, computed by SQLite itself. The inner DISTINCT folds a hand's players
    // into one row per context, so index 6, where Ann's betting differs, counts once in each of
    // two contexts. Ordering by count and then by all eight grouped fields leaves no ties, which
    // is what makes pages comparable.
    const auto grouped = [&] {
        // A recorded game kind counts only if its row has context version 1, the hand's present
        // digest and no issue. The LEFT JOIN keeps hands without such a row, and the CASE makes
        // them unknown.
        auto select = store->db->prepare(
            "SELECT room,family,variant,ruleset_id,currency,unit_scale,betting,game_kind,COUNT(DISTINCT hand_row_id) "
            "FROM (SELECT DISTINCT p.hand_row_id,p.room,p.family,p.variant,p.ruleset_id,p.currency,p.unit_scale,"
            "p.betting,CASE WHEN gc.context_version=1 AND gc.canonical_digest=h.digest AND gc.issue IS NULL AND "
            "gc.game_kind IN ('cash','tournament') THEN gc.game_kind ELSE 'unknown' END AS game_kind FROM "
            "participant_facts p JOIN hands h ON h.id=p.hand_row_id LEFT JOIN hand_game_context gc ON "
            "gc.hand_row_id=h.id WHERE p.family='draw' AND h.status='complete') GROUP BY 1,2,3,4,5,6,7,8 "
            "ORDER BY 9 DESC,1,2,3,4,5,6,7,8");
        json out = json::array();
        static const char* names[] = {"room", "family", "variant", "ruleset_id", "currency", "unit_scale", "betting",
                                      "game_kind"};
        while (select.step()) {
            json selector = json::object();
            for (int i = 0; i < 8; ++i) {
                // The stored type is kept, so 7, 1.5 and 'x' stay integer, real and text. A blob
                // matches none of the branches and becomes null, as the blob at index 3 does.
                const auto value = select.column_value(i);
                if (const auto* number = std::get_if<int64_t>(&value)) selector[names[i]] = *number;
                else if (const auto* real = std::get_if<double>(&value)) selector[names[i]] = *real;
                else if (const auto* text = std::get_if<std::string>(&value)) selector[names[i]] = *text;
                else selector[names[i]] = nullptr;
            }
            out.push_back({{"selector", selector}, {"histories", select.column_int64(8)}});
        }
        return out;
    };
    // Computed once, while the index exists, and used for both passes below.
    const json expected = grouped();
    // Five and two unchanged histories, two without a current context, nine
    // single ones whose order is their fields'.
    ASSERT_EQ(expected.size(), 12u) << expected.dump();
    // The five are indexes 4, 6, 14, 16 and 18, with index 6 counted through the players whose
    // betting was left alone. Indexes 13, 17 and 19 make a group of three at place 1, and 8 and 12
    // the pair at place 2. Nine single contexts bring it to 12.
    EXPECT_EQ(expected[0]["histories"], 5);
    EXPECT_EQ(expected[2]["histories"], 2);
    EXPECT_EQ(expected[3]["histories"], 1);
    // Offsets 0, 5 and 10 give pages of 5, 5 and 2. Only the last is not truncated, as 10 + 5 is
    // past 12. Just the selector and count are collected, because the reference statement yields
    // nothing else to compare.
    const auto pages = [&] {
        json out = json::array();
        for (int offset = 0; offset <= 12; offset += 5) {
            const json page = answer(request({{"limit", 5}, {"offset", offset}}));
            EXPECT_EQ(page["total"], 12);
            EXPECT_EQ(page["truncated"], offset + 5 < 12) << offset;
            for (const json& option : page["options"]) {
                out.push_back({{"selector", option["selector"]}, {"histories", option["histories"]}});
            }
        }
        return out;
    };
    EXPECT_EQ(pages(), expected);
    {
        // Dropping an index is transactional in SQLite, so the rollback below brings it back.
        qm::core::Savepoint savepoint = qm::core::Savepoint::named(*store->db, "without_entries");
        store->db->exec("DROP INDEX participant_family_games");
        // The same pages must come out when SQLite has to find the rows another way: the index may
        // change the cost of an answer, not its contents or order.
        EXPECT_EQ(pages(), expected);
        savepoint.rollback();
    }
}

// The inventory reads the family's hand-ordered entries, and only it: a
// player's rows of a family must keep coming from the player's entries.
TEST_F(RecordedContexts, OnlyTheInventoryReadsTheFamilyEntries) {
    import_context("7001", "limit", "USD");
    // EXPLAIN QUERY PLAN describes the statement without running it, and column 3 of its rows
    // holds the readable step. The steps are joined into one text to search.
    const auto plan_of = [&](const std::string& sql) {
        std::string plan;
        auto explain = store->db->prepare("EXPLAIN QUERY PLAN " + sql);
        while (explain.step()) plan += explain.column_text(3) + "\n";
        return plan;
    };
    std::vector<std::string> statements;
    {
        // The block ends the trace's scope before any EXPLAIN is prepared, so the statements are
        // copied out first and hold what answer ran.
        qm::testing::StatementTrace trace(*store->db, true);
        answer(request());
        statements = trace.sql;
    }
    // The inventory's statements are picked out by the alias text "hand_game_context gc". If that
    // alias were renamed, the plan would stay empty and the first expectation below would fail.
    std::string inventory;
    for (const std::string& sql : statements)
        if (sql.find("hand_game_context gc") != std::string::npos) inventory += plan_of(sql);
    // A covering index means the participant fields come from the index entries alone, without a
    // visit to the table's rows.
    EXPECT_NE(inventory.find("USING COVERING INDEX participant_family_games (family=?)"), std::string::npos)
        << inventory;
    // A temporary B-tree would mean SQLite sorts or removes duplicates on the side, so the rows
    // would no longer simply stream in the index's order.
    EXPECT_EQ(inventory.find("TEMP B-TREE"), std::string::npos) << inventory;
    // Three other ways to read a family: one player's rows, rows of one betting, and a join to
    // complete hands that resembles the inventory. A change to the index or its columns that draws
    // the planner to it for one of these fails here.
    for (const char* sql : {"SELECT p.data FROM participant_facts p WHERE p.family='draw' AND p.player='Ann' ORDER BY "
                            "p.hand_row_id",
                            "SELECT p.net FROM participant_facts p WHERE p.family='draw' AND p.betting='limit'",
                            "SELECT p.hand_row_id FROM participant_facts p JOIN hands h ON h.id=p.hand_row_id WHERE "
                            "p.family='draw' AND h.status='complete'"}) {
        EXPECT_EQ(plan_of(sql).find("participant_family_games"), std::string::npos) << sql << "\n" << plan_of(sql);
    }
}

// 100000000000000000 fits a 64-bit integer but is beyond 2^53 (9007199254740992), past which a
// double no longer holds every integer. A reader that keeps numbers as doubles could alter such a
// value, so the selector carries its digits as text.
TEST_F(RecordedContexts, AnAmountFormatBeyondExactIntegersIsTextAndDisabled) {
    const int64_t hand = import_context("5001", "limit", "USD");
    // The hand and its participant rows get the same scale, so they do not disagree with each
    // other. The row id completes each statement.
    for (const char* table : {"hands SET unit_scale=100000000000000000 WHERE id=",
                              "participant_facts SET unit_scale=100000000000000000 WHERE hand_row_id="}) {
        store->db->exec(std::string("UPDATE ") + table + std::to_string(hand));
    }
    const json full = answer(request());
    ASSERT_EQ(full["options"].size(), 1u);
    const json& option = full["options"][0];
    EXPECT_EQ(option["selector"]["unit_scale"], "100000000000000000");
    // The key is taken over the text form, so it agrees with the selector the client receives and
    // sends back.
    EXPECT_EQ(option["key"], qm::hud_manifest::canonical_hash(option["selector"]));
    EXPECT_EQ(option["disabled_reason"], "Recorded amount format is unavailable");
}

TEST_F(RecordedContexts, StalePinsAndAChangedGroupAreConflicts) {
    import_context("5001", "limit", "USD");
    // Thirty-two zeros have an epoch's form, unlike the "XYZ" that admission refuses, so this pin
    // gets as far as the comparison with the store.
    const std::string other_epoch(32, '0');
    // The revision column is the source's current one. Epoch and dataset share a message, since
    // either means another database. Without a source pin there is nothing to compare, so "rev-2"
    // passes.
    const struct {
        const char* what;
        json sent;
        std::string revision;
        std::string said;
    } cases[] = {
        {"another epoch", request({{"expected_database_epoch", other_epoch}}), "rev-1",
         "The recorded-context database changed; reopen its choices"},
        {"another dataset", request({{"expected_dataset", "demo"}}), "rev-1",
         "The recorded-context database changed; reopen its choices"},
        {"a moved source", request(), "rev-2", "The recorded-context source changed; reload its choices"},
        {"no source pin", request({{"expected_source_revision", nullptr}}), "rev-2", "(no error)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_text([&] { answer(c.sent, c.revision); }), c.said) << c.what;
    }

    // A frozen group restricts the inventory to its accounts' hands, and must
    // still hold the same roster.
    const json record = {{"id", "regs"}, {"name", "Regs"}, {"kind", "group"}, {"members", json::array({ANN})}};
    store->db->prepare("INSERT INTO player_aliases(id, name, data, updated_at, deleted) VALUES ('regs','Regs',?1,'t',0)")
        .bind(1, record.dump())
        .run();
    // The revision comes from the saved alias, so in the two conflicts below the roster is the
    // only thing that differs.
    const std::string revision = qm::alias_scope::resolve_alias(*store->db, "regs").revision;
    const json grouped = answer(request({{"research_group", group_of(json::array({ANN}), revision)}}));
    // The answer repeats the group as it was sent, pins included, so a client can tell which
    // frozen population was counted.
    EXPECT_EQ(grouped["group"], group_of(json::array({ANN}), revision));
    ASSERT_EQ(grouped["options"].size(), 1u);
    EXPECT_EQ(grouped["options"][0]["histories"], 1);
    // The hash sent fits {Ann, Bob}, so the request is consistent in itself and admission has no
    // cause to refuse it. The conflict appears only against the saved roster. Zed, below, replaces
    // Ann one for one, so comparing the number of members would not be enough.
    EXPECT_EQ(error_text([&] { answer(request({{"research_group", group_of(json::array({ANN, BOB}), revision)}})); }),
              "The frozen recorded-context group changed; reopen it");
    EXPECT_EQ(error_text([&] { answer(request({{"research_group", group_of(json::array({{{"room", "PokerStars"}, {"player", "Zed"}}}), revision)}})); }),
              "The frozen recorded-context group changed; reopen it");
}

}  // namespace recorded_contexts_test
