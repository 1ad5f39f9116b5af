// Coverage a read kept survives an import that is the only write since: the
// hands the import counted are added for the accounts that played them, and
// every answer equals what a fresh cache counts over all stored hands.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hud/hud_fixture.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/hud/hud_cache.hpp"
#include "quill_mark/storage/import/import_transaction.hpp"
#include "quill_mark/storage/ownership/hud_eligibility.hpp"
#include "quill_mark/store/store.hpp"
#include "support/statement_trace.hpp"
#include "support/temp_dir.hpp"

using nlohmann::json;

namespace coverage_carry {

const json IDS = {"cbet_draw_1", "vpip", "three_bet", "won_showdown"};

json scope_of(const std::string& player) {
    return {{"room", "Club"},      {"family", "draw"},  {"variant", "deuce_triple"},
            {"ruleset_id", "legacy.deuce_triple.v1"}, {"betting", "limit"}, {"game_kind", "unknown"},
            {"currency", "USD"},   {"unit_scale", 100}, {"player", player}};
}

// Whether a counting statement is restricted to chosen hands.
bool restricted(const std::string& sql) {
    return sql.find("p.hand_row_id IN (SELECT value FROM json_each(") != std::string::npos ||
           sql.find("p.hand_row_id=?") != std::string::npos;
}

const json PAIR = {{{"room", "Club"}, {"player", "Ann"}}, {{"room", "Club"}, {"player", "Bob"}}};

// Hands of the worked table, each seat renamed as `names` says.
json hands_of(int first, int count, const std::vector<std::string>& names) {
    json hands = json::array();
    for (int n = first; n < first + count; ++n) {
        json hand = n % 2 ? qm::testing::replayable_hand(std::to_string(n))
                          : qm::testing::three_player_hand(std::to_string(n));
        hand["room"] = "Club";
        const char* seats[] = {"Ann", "Bob", "Cy"};
        for (int i = 0; i < 3; ++i) hand = qm::testing::renamed(hand, seats[i], "seat" + std::to_string(i));
        for (int i = 0; i < 3; ++i) hand = qm::testing::renamed(hand, "seat" + std::to_string(i), names[i]);
        hands.push_back(std::move(hand));
    }
    return hands;
}

void import(qm::store::Store& store, int first, int count, const std::vector<std::string>& names) {
    const std::string text = json{{"hands", hands_of(first, count, names)}}.dump();
    qm::import_transaction::ImportRequest request;
    request.text = text;
    ASSERT_EQ(qm::import_transaction::import_text(store, request, {.workers = 0}).imported, count);
}

// A resumable upload of the same hands, started and claimed;
// each `step` commits its next batch.
struct Upload {
    qm::store::Store& store;
    std::string id = std::string(32, 'a');
    json lease;

    Upload(qm::store::Store& into, int first, int count, const std::vector<std::string>& names) : store(into) {
        const std::string text = json{{"hands", hands_of(first, count, names)}}.dump();
        const std::string& epoch = store.database_epoch;
        const json selection = {
            {"schema_version", 1}, {"format", "canonical_json"}, {"format_version", 1}, {"room", "Club"}};
        const auto drive = [&] {
            const json claimed = store.manual_import_claim(id, epoch);
            json view;
            for (int i = 0; i < 20 && claimed.is_string(); ++i) {
                view = store.manual_import_work(id, claimed);
                if (view["state"] != "working") break;
            }
            return view;
        };
        store.manual_import_create(id, "club.json", static_cast<int64_t>(text.size()), epoch);
        store.manual_import_chunk(id, 1, 0, qm::core::sha256_hex(text), text, epoch);
        store.manual_import_seal(id, 1, epoch);
        const json sealed = drive();
        store.manual_import_preflight(id, sealed["revision"], sealed["source_sha256"], selection, epoch);
        const json ready = drive();
        EXPECT_EQ(ready["state"], "ready") << ready.dump();
        store.manual_import_start(id, ready["revision"], ready["source_sha256"], ready["index_token"], selection,
                                  "unknown", qm::hud_eligibility::policy_revision(*store.db), epoch);
        lease = store.manual_import_claim(id, epoch);
        EXPECT_TRUE(lease.is_string());
    }
    json step() { return store.manual_import_work(id, lease); }
};

json read(qm::hud_cache::HudCache& cache) {
    json out = json::array();
    for (const char* player : {"Ann", "Bob", "Dee"}) out.push_back(cache.values(IDS, scope_of(player)));
    out.push_back(cache.combined_values(IDS, scope_of("Ann"), PAIR));
    return out;
}

struct Carry : ::testing::Test {
    qm::testing::TempDir dir;
    qm::store::Store store{dir.file("hands.sqlite3"), nullptr, false};

    // The kept answer, with the coverage statements it ran; then a fresh
    // cache's answer over the same database.
    json kept(std::vector<std::string>& coverage_sql) {
        qm::testing::StatementTrace trace(*store.db);
        json answer = read(*store.hud_statistics);
        // The counting statements of the three coverage providers.
        for (const std::string& sql : trace.sql)
            for (const char* marker : {"coverage_classes", "recorded_states", "blind_classes"})
                if (sql.find(marker) != std::string::npos) coverage_sql.push_back(sql);
        return answer;
    }
    json fresh() {
        qm::hud_cache::HudCache cache(*store.db, *store.analytics);
        return read(cache);
    }
    std::size_t totals(const json& answer) {
        std::size_t sum = 0;
        for (const json& records : answer)
            for (const auto& [id, record] : records.items())
                if (record.contains("coverage")) sum += record["coverage"]["total_player_hands"].get<std::size_t>();
        return sum;
    }
};

TEST_F(Carry, KeptCoverageTakesEachImportsHandsAndEqualsAFreshCount) {
    import(store, 1, 3, {"Ann", "Bob", "Cy"});
    std::vector<std::string> sql;
    json last = kept(sql);
    ASSERT_EQ(last, fresh());
    ASSERT_FALSE(sql.empty());
    struct Step {
        const char* label;
        std::vector<std::vector<std::string>> imports;  // one import per entry, no read between
        bool touches;                                   // Ann, Bob or Dee played
    };
    const std::vector<Step> steps = {
        {"the table's own accounts", {{"Ann", "Bob", "Cy"}}, true},
        {"other accounts only", {{"Eve", "Fay", "Cy"}}, false},
        {"a new account of the read", {{"Dee", "Bob", "Gus"}}, true},
        {"two imports before a read", {{"Ann", "Hal", "Ivy"}, {"Dee", "Eve", "Ann"}}, true},
    };
    int next = 10;
    for (const Step& step : steps) {
        for (const auto& names : step.imports) {
            import(store, next, 2, names);
            next += 2;
        }
        sql.clear();
        const json answer = kept(sql);
        EXPECT_EQ(answer, fresh()) << step.label;
        // No coverage statement runs over all stored hands again; the
        // added ones are counted only where a read's account played.
        for (const std::string& text : sql) EXPECT_TRUE(restricted(text)) << step.label;
        // Every identity of the read owes hands of the same imports: one
        // statement per definition counts them all, grouped by account.
        EXPECT_LE(sql.size(), IDS.size()) << step.label;
        EXPECT_EQ(!sql.empty(), step.touches) << step.label;
        EXPECT_EQ(totals(answer) > totals(last), step.touches) << step.label;
        last = answer;
    }
}

// An identity first read between two imports has already counted the first
// one's hands, so it owes only the second's, unlike one kept before both.
TEST_F(Carry, CoveragesKeptBetweenImportsOweOnlyTheirOwnHands) {
    import(store, 1, 3, {"Ann", "Bob", "Cy"});
    qm::hud_cache::HudCache& cache = *store.hud_statistics;
    cache.values(IDS, scope_of("Ann"));
    import(store, 10, 2, {"Ann", "Dee", "Cy"});
    cache.values(IDS, scope_of("Dee"));
    import(store, 20, 2, {"Dee", "Ann", "Bob"});
    std::vector<std::string> sql;
    EXPECT_EQ(kept(sql), fresh());
}

// More owed hands than one statement takes are counted in turns.
TEST_F(Carry, ManyOwedHandsAreCountedInTurns) {
    import(store, 1, 3, {"Ann", "Bob", "Cy"});
    std::vector<std::string> sql;
    kept(sql);
    import(store, 100, 70, {"Bob", "Dee", "Ann"});
    sql.clear();
    EXPECT_EQ(kept(sql), fresh());
    ASSERT_FALSE(sql.empty());
    for (const std::string& text : sql) EXPECT_TRUE(restricted(text));
    EXPECT_LE(sql.size(), 2 * IDS.size());
}

// An upload's batches are imports too: a read between two of them keeps its
// coverage, and the next batch's hands are added to it.
TEST_F(Carry, AnUploadsNextBatchIsAddedToWhatTheReadBetweenKept) {
    import(store, 1, 3, {"Ann", "Bob", "Cy"});
    Upload upload(store, 40, 36, {"Bob", "Dee", "Ann"});
    ASSERT_EQ(upload.step()["progress"]["records_done"], 32);
    std::vector<std::string> sql;
    const json before = kept(sql);
    const json done = upload.step();
    ASSERT_EQ(done["state"], "completed") << done.dump();
    ASSERT_EQ(done["counters"]["imported"], 36);
    sql.clear();
    const json answer = kept(sql);
    EXPECT_EQ(answer, fresh());
    ASSERT_FALSE(sql.empty());
    for (const std::string& text : sql) EXPECT_TRUE(restricted(text));
    EXPECT_GT(totals(answer), totals(before));
}

TEST_F(Carry, AnyOtherWriteAfterTheImportCountsEverythingAgain) {
    import(store, 1, 3, {"Ann", "Bob", "Cy"});
    std::vector<std::string> sql;
    kept(sql);
    for (const char* write : {"DELETE FROM hands WHERE id=(SELECT MIN(id) FROM hands)",
                              "DELETE FROM participant_facts WHERE player='Ann' AND hand_row_id=(SELECT MAX(id) FROM hands)"}) {
        import(store, 20, 2, {"Ann", "Bob", "Cy"});
        store.db->exec(write);
        sql.clear();
        EXPECT_EQ(kept(sql), fresh()) << write;
        EXPECT_FALSE(std::all_of(sql.begin(), sql.end(), restricted)) << write;
        store.db->exec("DELETE FROM hands WHERE hand_id IN ('20','21')");
        kept(sql);
    }
}

// A hand whose counting fails after the cache noted it is rolled back with
// its savepoint (and its row id may go to the next hand), or the whole
// import fails: either way the next read answers what a fresh count does.
TEST_F(Carry, AHandRolledBackAfterItWasNotedAddsNothing) {
    import(store, 1, 3, {"Ann", "Bob", "Cy"});
    std::vector<std::string> sql;
    kept(sql);
    store.db->exec("CREATE TEMP TRIGGER refuse AFTER UPDATE ON hud_statistic_cache"
                   " WHEN EXISTS (SELECT 1 FROM hands WHERE hand_id='31') BEGIN SELECT RAISE(ABORT, 'refused'); END");
    json hands = json::array();
    for (const char* id : {"30", "31", "32"}) {
        json hand = qm::testing::replayable_hand(id);
        hand["room"] = "Club";
        hands.push_back(hand);
    }
    qm::import_transaction::ImportRequest request;
    const std::string text = json{{"hands", hands}}.dump();
    request.text = text;
    bool failed = false;
    try {
        qm::import_transaction::import_text(store, request, {.workers = 0});
    } catch (const std::exception&) {
        failed = true;
    }
    store.db->exec("DROP TRIGGER refuse");
    sql.clear();
    EXPECT_EQ(kept(sql), fresh()) << failed;
}

}  // namespace coverage_carry
