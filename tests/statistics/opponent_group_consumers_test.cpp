// The request-scoped opponent-group registry: the causal and transport
// tests, the execution frames and the collector, guarded entry points and the
// save-time admission, with a recording prior-line admission handed to the
// registry's call site.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"
#include "quill_mark/statistics/statistic_expressions.hpp"
#include "support/error_text.hpp"

using nlohmann::json;
using qm::testing::error_text;
namespace ogc = qm::opponent_group_consumers;

namespace {

// Expected when a nested execution on the same connection asks for another room or for a group
// outside the frame already admitted.
constexpr const char* UNION_ESCAPE = "Opponent groups require one complete resolved room-scoped dependency union";

// The same id always builds equal JSON and different ids differ, so the tests can compare whole
// groups by value.
json group(const std::string& id) {
    return {{"alias_id", id}, {"alias_revision", std::string(64, 'a')}, {"membership_hash", "m_" + id}};
}

// Builds a prior line that captures groups. The groups are what lead to an admission; a definition
// without such a line passes through with none.
json prior(std::vector<json> groups) {
    return {{"schema_version", 6}, {"opponent_groups", std::move(groups)}};
}

// A null line leaves decision_context out altogether instead of storing a null prior line, which
// gives the tests a definition with no group dependency.
json definition(const std::string& id, const json& line = nullptr) {
    json body = {{"id", id}, {"name", id}, {"source", "participant"}};
    if (!line.is_null()) body["decision_context"] = {{"schema_version", 10}, {"prior_line", line}};
    return body;
}

// Stands for the prior-line subsystem: the union of every line's groups,
// and an admission that records what it was asked.
class RecordingPriorLines : public ogc::PriorLines {
public:
    // Keying by alias_id removes duplicates, and the map's order makes the result independent of
    // line order: lines holding b, then a, then b again give a, b. If one alias appears with
    // different contents, the last one wins. Each line must be a JSON object, because value()
    // throws on other types.
    std::vector<json> dependencies(const std::vector<json>& lines) override {
        std::map<std::string, json> groups;
        for (const json& line : lines) {
            for (const json& item : line.value("opponent_groups", json::array())) groups[item["alias_id"]] = item;
        }
        std::vector<json> sorted;
        for (auto& [id, item] : groups) sorted.push_back(item);
        return sorted;
    }
    ogc::ResolvedGroups preflight(qm::core::Connection& db, const std::vector<json>& groups,
                                  const std::optional<std::string>& room, bool authoring) override {
        // The request is recorded before either refusal below, so admissions counts refused
        // attempts as well. The connection is kept as an integer address because a JSON record
        // cannot hold a reference.
        admissions.push_back({{"db", reinterpret_cast<std::uintptr_t>(&db)},
                              {"groups", groups},
                              {"room", room ? json(*room) : json()},
                              {"authoring", authoring}});
        if (refuse_admission) throw ogc::OpponentGroupConflict("Opponent group was deleted; explicitly choose a current group revision");
        // Authoring may go ahead without a room, since a saved definition is not yet tied to one;
        // an execution may not.
        if (!authoring && !room) throw qm::core::AnalyticsError("Opponent groups require one explicit exact execution room");
        ogc::ResolvedGroups resolved;
        resolved.groups = groups;
        resolved.epoch = "epoch";
        resolved.room = room;
        resolved.authoring = authoring;
        return resolved;
    }
    json assert_current(qm::core::Connection&, const ogc::ResolvedGroups& resolved) override {
        // Counted before the stale check, so a check that ends in a conflict is still included.
        ++currency_checks;
        if (stale) throw ogc::OpponentGroupConflict("Opponent group changed; explicitly adopt the current revision");
        return receipt(resolved.groups);
    }
    // Echoes the groups it is given, which lets a test read from a receipt exactly which groups
    // the registry passed for that item.
    json receipt(const std::vector<json>& groups) override {
        return {{"schema_version", 1}, {"group_pins", groups}};
    }
    json normalize(const json& value, bool) override { return value; }
    std::string causal_wager_generation(qm::core::Connection&) override { return "7"; }

    // One entry per preflight call, in call order, so its size shows whether a nested block reused
    // a frame or was admitted again.
    std::vector<json> admissions;
    int currency_checks = 0;
    // Makes the check at the end of a block fail, after the block's body has run.
    bool stale = false;
    // Makes the admission itself fail, before any frame exists.
    bool refuse_admission = false;
};

// The storage steps of a save, reached with a body that stands for what
// validation accepts once prior lines exist.
class GroupStoringAnalytics : public qm::analytics::Analytics {
public:
    using Analytics::Analytics;
    using Analytics::store_definition;
};

// Each test runs with the recorder installed as the prior-line subsystem. The registry holds a
// plain pointer to it, so it must be uninstalled before the fixture's members are destroyed.
// Teardown then checks that no execution frame and no open publication outlives the test, which
// catches a missed pop on any path the test took.
class Registry : public ::testing::Test {
protected:
    void SetUp() override { ogc::install_prior_lines(&recorder); }
    void TearDown() override {
        ogc::install_prior_lines(nullptr);
        EXPECT_EQ(ogc::execution_depth(), 0u);
        EXPECT_EQ(ogc::open_publication(), nullptr);
    }

    RecordingPriorLines recorder;
    qm::core::Connection db{":memory:"};
    // Each :memory: connection opens its own separate database, so this one shares neither rows
    // nor frames with db.
    qm::core::Connection other{":memory:"};
    // Declared after db because it is built from it; members are constructed in declaration order
    // and destroyed in reverse.
    qm::analytics::Analytics engine{db};
};

}  // namespace

// The schema version alone does not settle the answer. Version 4 is causal by itself, version 5
// needs the actor basis, and versions 6 and 7 are shown causal through a bound presence or a
// non-empty list of checked rounds. The same actor basis on version 8 does not count. A full
// definition gives the same answer as the line inside it, and one without a line is not causal.
TEST(OpponentTests, CausalAuthority) {
    const struct {
        json value;
        bool causal;
    } cases[] = {
        {json{{"schema_version", 4}}, true},
        {json{{"schema_version", 5}}, false},
        {json{{"schema_version", 5}, {"actor_basis", "causal_retained_price_v1"}}, true},
        {json{{"schema_version", 6}, {"bound_context", {{{"presence", "folded"}}, {{"presence", "all_in"}}}}}, true},
        {json{{"schema_version", 7}, {"bound_context", {{{"presence", "actionable"}}}}}, true},
        {json{{"schema_version", 7}, {"sequence", {{"checked_through_rounds", {1}}}}}, true},
        {json{{"schema_version", 7}, {"sequence", {{"checked_through_rounds", json::array()}}}}, false},
        {json{{"schema_version", 8}, {"actor_basis", "causal_retained_price_v1"}}, false},
        {json::object(), false},
        {json(nullptr), false},
        {definition("d", json{{"schema_version", 4}}), true},
        {definition("d", json{{"schema_version", 5}}), false},
        {definition("d"), false},
    };
    for (const auto& item : cases) EXPECT_EQ(ogc::causal(item.value), item.causal) << item.value.dump();
    // line unwraps the prior line from a definition's decision context and gives null when there
    // is no context, so callers can test for null without checking each level.
    EXPECT_EQ(ogc::line(definition("d", json{{"schema_version", 4}})), json({{"schema_version", 4}}));
    EXPECT_TRUE(ogc::line(definition("d")).is_null());
}

TEST(OpponentTests, NewerTransport) {
    json deep = json::object();
    // Starts from one empty object and wraps it 31 times, which gives exactly 32 levels, the
    // deepest accepted. The next check adds one more wrapper and is refused.
    for (int i = 0; i < 31; ++i) deep = json{{"x", deep}};  // 32 objects
    EXPECT_FALSE(ogc::new_transport(deep));
    EXPECT_EQ(error_text([&] { ogc::new_transport(json{{"x", deep}}); }),
              "Opponent transport nesting exceeds its closed request bound");
    json deep_list = json::array();
    // Lists count toward the same bound as objects: one empty list wrapped 32 times makes 33
    // levels. The refusal is an exception and not a false result, so an over-deep request cannot
    // pass for an old one.
    for (int i = 0; i < 32; ++i) deep_list = json::array({deep_list});  // 33 lists
    EXPECT_EQ(error_text([&] { ogc::new_transport(deep_list); }),
              "Opponent transport nesting exceeds its closed request bound");

    // Its empty group list still marks it as newer, so the shape decides and not whether any group
    // was chosen.
    const json opponent = {{"schema_version", 6}, {"opponent_groups", json::array()}};
    // The search goes down through objects and lists, as the case with opponent under a, b and c
    // shows. A marker counts only with a matching integer version: "6" as a string is ignored, and
    // so is version 8 with opponent_groups. For version 9 the nested line decides, with 5 newer
    // and 4 not. Holding conditions count once their list is non-empty.
    const struct {
        json value;
        bool newer;
    } cases[] = {
        {json{{"room", "PokerStars"}, {"statistic_id", "vpip"}, {"version", 1}}, false},
        {json{{"a", {{"b", {json::array({{{"c", opponent}}})}}}}}, true},
        {json{{"schema_version", 5}, {"opponent_groups", json::array()}}, true},
        {json{{"schema_version", 8}, {"opponent_groups", json::array()}}, false},
        {json{{"schema_version", "6"}, {"opponent_groups", json::array()}}, false},
        {json{{"schema_version", 11}, {"prior_line", nullptr}}, true},
        {json{{"schema_version", 9}, {"prior_line", {{"schema_version", 5}}}}, true},
        {json{{"schema_version", 9}, {"prior_line", {{"schema_version", 4}}}}, false},
        {json{{"schema_version", 4}, {"stages", {{{"holding_conditions", {1}}}}}}, true},
        {json{{"schema_version", 4}, {"stages", {{{"holding_conditions", json::array()}}}}}, false},
        // a depth shape without its contract never needs the pin
        {json{{"schema_version", 5}, {"stages", json::array()}}, false},
    };
    for (const auto& item : cases) EXPECT_EQ(ogc::new_transport(item.value), item.newer) << item.value.dump();

    // Features that need the decision-context pins are refused until they exist.
    EXPECT_EQ(error_text([] { ogc::new_transport({{"schema_version", 14}, {"depth_conditions", json::array()}}); }),
              "Root-depth contexts are not available in this build");
    // Like the root-depth case, this throws instead of answering true, so a request that relies on
    // an unbuilt feature stops here.
    EXPECT_EQ(error_text([] {
                  ogc::new_transport({{"holding_predicate", {{"schema_version", 1}, {"contract", "c"}}}});
              }),
              "Holding predicates are not available in this build");

    qm::core::Connection db(":memory:");
    qm::analytics::Analytics engine(db);
    // Given an engine, the call also looks up the definitions that a request names, either
    // directly or inside a definition object. vpip resolves in a fresh database and has nothing
    // newer in it, so both forms give false.
    EXPECT_FALSE(ogc::new_transport(json{{"statistic_id", "vpip"}, {"version", 1}}, &engine));
    EXPECT_FALSE(ogc::new_transport(json{{"definition", {{"id", "vpip"}, {"version", 1}}}}, &engine));
    // An id that does not resolve throws, because a false answer would claim knowledge of a
    // definition that was never found.
    EXPECT_THROW(ogc::new_transport(json{{"statistic_id", "nope"}, {"version", 1}}, &engine),
                 qm::statistic_errors::UnknownStatisticDefinition);
}

TEST_F(Registry, FramesAdmitOncePerConnectionAndRoom) {
    const std::vector<json> both = {group("a"), group("b")};
    int ran = 0;
    // The publication block encloses the executions so that its collector can still be examined
    // after their frames are gone.
    ogc::publication([&](std::vector<ogc::Resolved>& collected) {
        ogc::execution(db, both, "PokerStars", [&](const ogc::Resolved& outer) {
            // A fatal assertion returns only from this lambda, so the test goes on after the
            // execution call even if it fails.
            ASSERT_NE(outer, nullptr);
            // Nested on the same connection: the frame is reused, no second admission.
            ogc::execution(db, {group("a")}, "PokerStars", [&](const ogc::Resolved& inner) {
                EXPECT_EQ(inner, outer);
                ++ran;
            });
            // ensure hands back the very same pointer as the open frame when its groups are a
            // subset of the admitted union and the room matches.
            EXPECT_EQ(ogc::ensure(db, {group("b")}, "PokerStars"), outer);
            // The groups are unchanged here and only the room differs, which is enough for a
            // refusal. The next call keeps the room and asks for c, which lies outside a and b.
            EXPECT_EQ(error_text([&] { ogc::execution(db, both, "PartyPoker", [&](const ogc::Resolved&) { ++ran; }); }),
                      UNION_ESCAPE);
            EXPECT_EQ(error_text([&] {
                          ogc::execution(db, {group("c")}, "PokerStars", [&](const ogc::Resolved&) { ++ran; });
                      }),
                      UNION_ESCAPE);
            // ensure refuses the same escape with its own message, since it looks for a frame to
            // use and opens no nested block.
            EXPECT_EQ(error_text([&] { ogc::ensure(db, {group("c")}, "PokerStars"); }),
                      "A prepared leaf escaped the admitted opponent dependency union");
            // Another connection admits its own union, room B included.
            ogc::execution(other, {group("c")}, "PartyPoker", [&](const ogc::Resolved& separate) {
                EXPECT_NE(separate, outer);
                ++ran;
            });
            // Back at 1: the reused frame, the two refused calls and the other connection's
            // finished block have left nothing on the stack.
            EXPECT_EQ(ogc::execution_depth(), 1u);
            // A nested publication block shares the collector.
            ogc::publication([&](std::vector<ogc::Resolved>& nested) { EXPECT_EQ(&nested, &collected); });
        });
        // Two admissions for all the calls above, one per connection. The refused calls never
        // reached preflight, or there would be more entries.
        ASSERT_EQ(recorder.admissions.size(), 2u);
        EXPECT_EQ(recorder.admissions[0]["groups"], json(both));
        EXPECT_EQ(recorder.admissions[0]["room"], "PokerStars");
        EXPECT_EQ(recorder.admissions[0]["authoring"], false);
        EXPECT_EQ(recorder.admissions[1]["room"], "PartyPoker");
        ASSERT_EQ(collected.size(), 2u);  // each admitted union once
        EXPECT_EQ(collected[0]->groups, both);
        EXPECT_EQ(recorder.currency_checks, 2);  // at the end of each admitting block only
    });
    // The reused block and the one on the other connection each add 1. The refused calls carry the
    // same counter, so a total of 2 proves that their bodies never ran.
    EXPECT_EQ(ran, 2);

    // An empty union admits nothing and yields nothing.
    ogc::execution(db, {}, std::nullopt, [&](const ogc::Resolved& none) { EXPECT_EQ(none, nullptr); });
    EXPECT_EQ(ogc::ensure(db, {}, "PokerStars"), nullptr);
    // Still 2 from the block above, so neither empty call reached preflight. This also explains
    // why the empty execution could go without a room.
    EXPECT_EQ(recorder.admissions.size(), 2u);
}

TEST_F(Registry, FramesArePoppedOnEveryExit) {
    // The body's own exception has to come out with its type intact, and the frame has to be
    // popped on the way.
    EXPECT_THROW(ogc::execution(db, {group("a")}, "PokerStars",
                                [&](const ogc::Resolved&) { throw std::domain_error("inside"); }),
                 std::domain_error);
    EXPECT_EQ(ogc::execution_depth(), 0u);
    EXPECT_EQ(recorder.currency_checks, 0);  // no currency check after an error

    // After the pop a different room on the same connection admits afresh.
    ogc::execution(db, {group("a")}, "PartyPoker", [&](const ogc::Resolved&) {});
    EXPECT_EQ(recorder.admissions.size(), 2u);

    // With stale set, admission succeeds and the body runs to its end, then the closing check
    // throws. Work done in a body is therefore not confirmed until execution returns normally, and
    // callers must not treat the body's end as success.
    recorder.stale = true;
    int ran = 0;
    EXPECT_THROW(ogc::execution(db, {group("a")}, "PokerStars", [&](const ogc::Resolved&) { ++ran; }),
                 ogc::OpponentGroupConflict);
    // Exactly 1 shows that the conflict came after the body and that the body was not tried again.
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(ogc::execution_depth(), 0u);
}

TEST_F(Registry, GuardedEntryPoints) {
    // No prior line: no admission, the result as it came, no receipt.
    const json plain = {{"hits", 3}, {"opportunities", 9}};
    EXPECT_EQ(ogc::guarded("single", engine, db, {{"definition_id", "vpip"}, {"version", 1}}, [&] { return plain; }),
              plain);
    EXPECT_TRUE(recorder.admissions.empty());

    // Shared by the two bodies below. It must stay 0, because definitions are resolved before any
    // body is called.
    int ran = 0;
    EXPECT_THROW(ogc::guarded("single", engine, db, {{"definition_id", "no_such"}, {"version", 1}},
                              [&] {
                                  ++ran;
                                  return json::object();
                              }),
                 qm::statistic_errors::UnknownStatisticDefinition);
    // One valid id does not help: a single unknown id in the list stops the whole request before
    // its body runs.
    EXPECT_THROW(ogc::guarded("many", engine, db, {{"definition_ids", {"vpip", "no_such"}}},
                              [&] {
                                  ++ran;
                                  return json::object();
                              }),
                 qm::statistic_errors::UnknownStatisticDefinition);
    EXPECT_EQ(ran, 0);

    // Definitions with captured groups: one admission for the room filter,
    // every non-expression item stamped with its own definition's receipt.
    const json first = definition("first", prior({group("a")}));
    const json second = definition("second", prior({group("b")}));
    const json third = definition("third");
    // The union of the three definitions is a and b, admitted once before the body runs. After the
    // body returns, each item is matched to its own definition: the first gets a receipt for a,
    // the second for b, and the third, which has no prior line, gets none.
    const json full = ogc::guarded(
        "full", engine, db, {{"definitions", {first, second, third}}, {"filters", {{"room", "PokerStars"}}}}, [&] {
            // The frame is already open while the body runs, so nested calls on this connection
            // can reuse it.
            EXPECT_EQ(ogc::execution_depth(), 1u);
            return json{{"statistics", {{{"definition", first}}, {{"definition", second}}, {{"definition", third}}}}};
        });
    ASSERT_EQ(recorder.admissions.size(), 1u);
    EXPECT_EQ(recorder.admissions[0]["groups"], json({group("a"), group("b")}));
    EXPECT_EQ(full["statistics"][0]["opponent_group_receipt"], json({{"schema_version", 1}, {"group_pins", {group("a")}}}));
    EXPECT_EQ(full["statistics"][1]["opponent_group_receipt"]["group_pins"], json({group("b")}));
    EXPECT_FALSE(full["statistics"][2].contains("opponent_group_receipt"));

    // Without a room filter the execution room check refuses.
    EXPECT_EQ(error_text([&] {
                  ogc::guarded("full", engine, db, {{"definitions", {first}}}, [] { return json::object(); });
              }),
              "Opponent groups require one explicit exact execution room");

    // Research: the params' own prior line joins the union; the whole union's receipt.
    const json research = ogc::guarded(
        "research", engine, db,
        {{"params", {{"room", "PokerStars"}, {"prior_line", prior({group("c")})}}}, {"_definition", first}},
        [] { return json{{"rows", json::array()}}; });
    // Here a comes from _definition and c from the params. One receipt at the top level covers
    // both, unlike the full request, where each item carries its own.
    EXPECT_EQ(research["opponent_group_receipt"]["group_pins"], json({group("a"), group("c")}));

    // An expression depends on the groups of its resolved operands; an
    // operand that does not resolve depends on nothing.
    GroupStoringAnalytics storing(db);
    const json leaf = storing.store_definition(definition("leaf", prior({group("b")})));
    // Builds one operand of the expression. Both operands share metric and coverage, so the
    // reference is their only difference.
    const auto pin = [](json reference) {
        return json{{"reference", std::move(reference)}, {"metric", "hits"}, {"coverage_requirement", "required"}};
    };
    json missing = qm::statistic_expressions::definition_reference(leaf);
    // Only version 1 of leaf can exist after a single save, so a reference to version 9 keeps a
    // valid shape and resolves to nothing.
    missing["version"] = 9;
    const json expression = {
        {"id", "e"},
        {"kind", "expression"},
        {"expression",
         {{"schema_version", 1},
          {"operation", "count_ratio"},
          {"left", pin(qm::statistic_expressions::definition_reference(leaf))},
          {"right", pin(missing)}}}};
    // The left operand brings in b and the unresolved right one adds nothing. The unresolved
    // operand must not throw here, unlike an unknown id in a guarded request.
    EXPECT_EQ(ogc::dependencies(engine, {expression}), std::vector<json>{group("b")});
    // An item marked as an expression but without its descriptor is refused and not treated as
    // having no dependencies, which would let it run without an admission.
    EXPECT_EQ(error_text([&] {
                  ogc::guarded("full", engine, db, {{"definitions", {{{"id", "e"}, {"kind", "expression"}}}}},
                               [] { return json::object(); });
              }),
              "Choose a supported pinned expression descriptor");
}

TEST_F(Registry, UnbuiltNeighboursRefuseClearly) {
    // Undoes the fixture's installation. The teardown installs null again, which does no harm.
    ogc::install_prior_lines(nullptr);
    const json first = definition("first", prior({group("a")}));
    int ran = 0;
    EXPECT_EQ(error_text([&] {
                  ogc::guarded("full", engine, db, {{"definitions", {first}}, {"filters", {{"room", "PokerStars"}}}},
                               [&] {
                                   ++ran;
                                   return json::object();
                               });
              }),
              "Prior-line opponent dependencies are not available in this build");
    // Asking for a receipt directly meets the same refusal as a guarded run, so neither path
    // quietly yields an item without its receipt.
    EXPECT_EQ(error_text([&] { ogc::scalar_receipt(first); }),
              "Prior-line opponent dependencies are not available in this build");
    json root_depth = definition("deep");
    // There is no prior line in this context, so the refusal comes from version 14 itself and not
    // from the missing subsystem.
    root_depth["decision_context"] = {{"schema_version", 14}};
    EXPECT_EQ(error_text([&] {
                  ogc::guarded("full", engine, db, {{"definitions", {root_depth}}}, [&] {
                      ++ran;
                      return json::object();
                  });
              }),
              "Root-depth contexts are not available in this build");
    // Cache reads write cache rows and never take the snapshot.
    EXPECT_EQ(ogc::guarded("cache", engine, db, {{"ids", {"vpip"}}}, [] { return json{{"vpip", 1}}; }),
              json({{"vpip", 1}}));
    // Covers both refused requests above, whose bodies share the counter. The cache body does run
    // but does not touch it.
    EXPECT_EQ(ran, 0);
    EXPECT_TRUE(recorder.admissions.empty());
}

TEST_F(Registry, AuthoringAdmitsTheSavedUnion) {
    // Without captured groups there is nothing to admit, so the result is null and callers must
    // allow for that before using it.
    EXPECT_EQ(ogc::authoring(db, engine, {definition("plain")}), nullptr);
    EXPECT_TRUE(recorder.admissions.empty());
    const auto resolved = ogc::authoring(db, engine, {definition("first", prior({group("a")}))});
    ASSERT_NE(resolved, nullptr);
    ASSERT_EQ(recorder.admissions.size(), 1u);
    EXPECT_EQ(recorder.admissions[0]["authoring"], true);
    // The room stays null in the request. The recorder accepts that because authoring is true; the
    // same request as an execution would be refused.
    EXPECT_TRUE(recorder.admissions[0]["room"].is_null());

    // The round trip through JSON has to keep the missing room as nullopt and not turn it into an
    // empty string, and keep the authoring flag, since the two together tell this result from an
    // execution's.
    const ogc::ResolvedGroups copy = ogc::ResolvedGroups::from_json(resolved->to_json());
    EXPECT_EQ(copy.groups, resolved->groups);
    EXPECT_EQ(copy.room, std::nullopt);
    EXPECT_TRUE(copy.authoring);
}

TEST_F(Registry, SavesRunTheAuthoringAdmission) {
    GroupStoringAnalytics storing(db);
    json body = definition("captured", prior({group("a")}));
    body["opportunity"] = {{"field", "vpip"}, {"op", "eq"}, {"value", 1}};
    body["hit"] = body["opportunity"];
    // Reads the count as text, so the comparisons below use "0" and "1". A query with no value
    // would give an empty string and match neither.
    const auto stored = [&] {
        return db.query_text("SELECT COUNT(*) FROM statistic_definitions WHERE id = 'captured'").value_or("");
    };
    // Refusing the admission must abort the whole save: the conflict reaches the caller, no row is
    // stored and no transaction stays open on the shared connection, where it would affect later
    // work.
    recorder.refuse_admission = true;
    EXPECT_THROW(storing.store_definition(body), ogc::OpponentGroupConflict);
    EXPECT_EQ(stored(), "0");
    EXPECT_FALSE(db.in_transaction());
    // The entry exists although the save failed, because the recorder notes a request before
    // refusing it.
    ASSERT_EQ(recorder.admissions.size(), 1u);
    EXPECT_EQ(recorder.admissions[0]["authoring"], true);
    recorder.refuse_admission = false;
    // The same body now saves as version 1, so the refused attempt did not use up a version
    // number.
    EXPECT_EQ(storing.store_definition(body)["version"], 1);
    EXPECT_EQ(stored(), "1");
}
