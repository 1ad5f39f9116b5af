// The root depth record over its unchanged base, the dependency pin of its
// receipt and the read snapshot around schema-14 reads, on a store whose
// research and pair-depth projections are installed.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "projections/projection_fixture.hpp"
#include "quill_mark/conditions/analysis_depth.hpp"
#include "quill_mark/conditions/event_depth.hpp"
#include "quill_mark/conditions/root_depth_context.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "support/anchor_pins.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/storage/queries/table_replays.hpp"

namespace root_depth_context_test {

using nlohmann::json;
namespace rd = qm::root_depth_context;

using qm::testing::anchor_of;

// A single condition on the subject whose null upper_bps leaves the range without an upper limit.
// It is the raw form: the record test puts it through normalize before comparing.
const json DEEP = json::array({{{"field", "actor_spr"}, {"target", {{"kind", "subject"}}}, {"lower_bps", 0},
                                {"upper_bps", nullptr}}});

// Wraps a base context in a schema-14 record. The base is taken by value, so the shared constants
// passed in stay unchanged and each call gives a fresh copy that a test may alter.
json context14(json base, const json& conditions = DEEP) {
    // Must run before the next line overwrites schema_version. A base of version 2 gives
    // base_schema_version 2 and schema_version 14; in the other order both would read 14.
    base["base_schema_version"] = base["schema_version"];
    base["schema_version"] = 14;
    base["depth_contract"] = qm::event_depth_conditions::contract_pin();
    base["pair_contract"] = qm::analysis_depth_conditions::pair_contract();
    base["depth_conditions"] = conditions;
    return base;
}

const json EMPTY_BASE = {{"schema_version", 2}, {"constraints", json::array()}, {"anchor", anchor_of("rfi", 1)}};

// The opportunity and hit predicates are the same, so the tests vary only the context and the
// unit.
json decision_definition(const json& context, const char* unit = "percent") {
    return {{"id", "raises"},
            {"name", "raises"},
            {"version", 1},
            {"source", "decision"},
            {"unit", unit},
            {"families", {"draw"}},
            {"opportunity", {{"field", "kind"}, {"op", "eq"}, {"value", "raise"}}},
            {"hit", {{"field", "kind"}, {"op", "eq"}, {"value", "raise"}}},
            {"decision_context", context}};
}

// Must stay below DEEP, which context14 uses as its default argument: constants in one source file
// are initialized from top to bottom. Unlike EMPTY_BASE, this base has a constraint and no anchor.
const json DEPTH_DEFINITION =
    decision_definition(context14({{"schema_version", 2},
                                   {"constraints", json::array({{{"dimension", "holding"}, {"bucket", "Pair"}}})}}));

// Turns the way a call ends into one comparable string: "409 " plus the message for a manifest
// conflict, "400 " plus the message for another standard exception, "accepted" for a normal
// return. The conflict handler comes first so that a general std::exception handler cannot claim a
// conflict and report it as 400.
std::string outcome(const std::function<void()>& body) {
    try {
        body();
    } catch (const qm::table_replays::HudManifestConflict& conflict) {
        return std::string("409 ") + conflict.what();
    } catch (const std::exception& error) {
        return std::string("400 ") + error.what();
    }
    return "accepted";
}

TEST(RootDepthRecord, TheBaseIsKeptAndTheDepthMembersAreExact) {
    const json clean = rd::normalize(context14(EMPTY_BASE));
    EXPECT_EQ(clean["schema_version"], 14);
    EXPECT_EQ(clean["base_schema_version"], 2);
    EXPECT_FALSE(clean.contains("selection"));
    EXPECT_EQ(clean["anchor"], EMPTY_BASE["anchor"]);
    EXPECT_EQ(clean["depth_conditions"], qm::event_depth_conditions::normalize(DEEP, true));

    // Each broken record differs from a valid one in one member, so the expected message can be
    // tied to that member.
    json other_pair = context14(EMPTY_BASE);
    other_pair["pair_contract"]["version"] = 2;
    json no_extra = context14(EMPTY_BASE);
    no_extra.erase("pair_contract");
    struct Case {
        const char* label;
        std::function<void()> body;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"no conditions", [] { rd::normalize(context14(EMPTY_BASE, json::array())); },
         "400 A root depth statistic requires at least one condition"},
        {"a member missing", [&] { rd::normalize(no_extra); },
         "400 Root depth requires closed context14 and its unchanged causal base"},
        {"another pair contract", [&] { rd::normalize(other_pair); }, "400 Use the exact immutable pair-depth contract"},
        {"a ratio statistic", [] { rd::validate_definition(decision_definition(context14(EMPTY_BASE), "ratio")); },
         "400 Root depth requires one causal pure-draw percentage statistic"},
        {"a percentage statistic", [] { rd::validate_definition(DEPTH_DEFINITION); }, "accepted"},
    };
    // The bodies run only here. Those capturing by reference rely on no_extra and other_pair,
    // which are still in scope.
    for (const Case& c : cases) EXPECT_EQ(outcome(c.body), c.outcome) << c.label;
}

class RootDepthPins : public ::testing::Test {
protected:
    void SetUp() override {
        store = std::make_unique<qm::store::Store>(dir.file("hands.sqlite3"), nullptr, false);
        // The tests expect the generation "12", the sum of the two values seeded here: 7 + 5.
        // Changing either one means changing the expected receipts and pins too.
        store->db->exec(
            "INSERT OR REPLACE INTO meta(key,value) VALUES('stat_research_generation','7'),('pair_depth_generation','5')");
    }
    qm::core::Connection& db() { return *store->db; }

    // Declared before store, so it is destroyed after it: the database is released while its
    // directory object still exists.
    qm::testing::TempDir dir;
    std::unique_ptr<qm::store::Store> store;
};

TEST_F(RootDepthPins, AStalePinIsAConflictAndAMalformedOneARefusal) {
    const json receipt = rd::prepare(db(), DEPTH_DEFINITION, json::object());
    EXPECT_EQ(receipt["root_depth_generation"], "12");
    EXPECT_EQ(receipt["root_depth_context"]["projection_generation"], "12");
    // The hash covers the normalized context, not the context as written in the definition.
    EXPECT_EQ(receipt["root_depth_context"]["selection_hash"],
              qm::hud_manifest::canonical_hash(rd::normalize(DEPTH_DEFINITION["decision_context"])));
    const json ordinary = decision_definition(EMPTY_BASE);
    EXPECT_EQ(rd::receipt(db(), ordinary), json::object());
    const std::string malformed = "400 Choose the exact root-depth dependency generation";
    const std::string stale = "409 Root-depth evidence changed; reopen its immutable statistic";
    struct Case {
        json pin;
        std::string outcome;
    };
    // The malformed pins are a string with leading zeros, zero, a JSON number instead of a string,
    // and 2^53, one past the largest integer below which doubles stay exact. "11" is well formed
    // but differs from the current 12, so it is a conflict.
    for (const Case& c : std::vector<Case>{{"007", malformed},
                                           {"0", malformed},
                                           {12, malformed},
                                           {"9007199254740992", malformed},
                                           {"11", stale},
                                           {"12", "accepted"}}) {
        EXPECT_EQ(outcome([&] { rd::prepare(db(), DEPTH_DEFINITION, {{"expected_depth_generation", c.pin}}); }),
                  c.outcome)
            << c.pin.dump();
    }
    // The pin matches the current generation and is still refused, because no definition in the
    // list is a root-depth one. Without a pin the same list passes, and one depth definition in a
    // mixed list is enough for the pin to be compared.
    EXPECT_EQ(outcome([&] { rd::validate_pin(db(), {ordinary}, {{"expected_depth_generation", "12"}}); }),
              "400 A root-depth dependency pin requires its immutable context14 statistic");
    EXPECT_EQ(outcome([&] { rd::validate_pin(db(), {ordinary}, json::object()); }), "accepted");
    EXPECT_EQ(outcome([&] { rd::validate_pin(db(), {ordinary, DEPTH_DEFINITION}, {{"expected_depth_generation", "11"}}); }),
              stale);
}

TEST_F(RootDepthPins, TheSnapshotOwnsOnlyItsOwnReadTransaction) {
    qm::analytics::Analytics engine(db());
    // Created outside a transaction, so the table outlasts the rollbacks below and its rows show
    // what was kept.
    db().exec("CREATE TABLE scratch(x)");
    // Its own transaction always ends by rollback, also when the read fails.
    bool inside = false;
    // The inserted row is a probe: the zero count afterwards shows that the snapshot rolled back
    // instead of committing.
    rd::snapshot(db(), engine, {DEPTH_DEFINITION}, false, [&] {
        inside = db().in_transaction();
        db().exec("INSERT INTO scratch VALUES(1)");
    });
    EXPECT_TRUE(inside);
    EXPECT_FALSE(db().in_transaction());
    EXPECT_EQ(db().query_int64("SELECT COUNT(*) FROM scratch"), 0);
    EXPECT_EQ(outcome([&] {
                  rd::snapshot(db(), engine, {DEPTH_DEFINITION}, false, [] { throw std::runtime_error("read failed"); });
              }),
              "400 read failed");
    EXPECT_FALSE(db().in_transaction());

    // A caller's transaction is left alone: nothing begun, nothing undone.
    db().exec("BEGIN");
    db().exec("INSERT INTO scratch VALUES(2)");
    // Rows 2 and 3 must both survive the caller's COMMIT. A rollback inside snapshot would lose
    // row 2, and a commit there would already have ended the transaction checked next.
    rd::snapshot(db(), engine, {DEPTH_DEFINITION}, false, [&] { db().exec("INSERT INTO scratch VALUES(3)"); });
    EXPECT_TRUE(db().in_transaction());
    db().exec("COMMIT");
    EXPECT_EQ(db().query_int64("SELECT COUNT(*) FROM scratch"), 2);

    // Ordinary definitions and cache writes read outside any snapshot.
    for (const bool cache_writes : {false, true}) {
        // Pairs an ordinary definition with cache writes off, and a depth definition with them on,
        // so each reason for skipping the snapshot is tested alone. The conditional yields a
        // temporary, which the const reference keeps alive for the iteration.
        const json& definition = cache_writes ? DEPTH_DEFINITION : decision_definition(EMPTY_BASE);
        // The flag is still true from the first snapshot, so the first pass also fails if the body
        // never runs.
        rd::snapshot(db(), engine, {definition}, cache_writes, [&] { inside = db().in_transaction(); });
        EXPECT_FALSE(inside) << cache_writes;
    }
}

}  // namespace root_depth_context_test
