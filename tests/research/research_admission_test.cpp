// Admission of research requests: the order of refusals, the accepted forms
// of each control, the projection pin, and the text contract of the view.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/core/sql_rewrite.hpp"
#include "quill_mark/research/stat_research.hpp"
#include "research/research_fixture.hpp"
#include "support/error_text.hpp"
#include "support/statement_trace.hpp"

namespace research_admission_test {

using nlohmann::json;
using qm::stat_research::StatResearch;

// The smallest request that prepare accepts, with the given keys laid over it. A key given here
// replaces the default whole, so a case can also override the version.
json vpip(json extra = json::object()) {
    json params = {{"statistic_id", "vpip"}, {"version", 1}};
    params.update(extra);
    return params;
}

class ResearchAdmission : public qm::testing::ResearchStore {
protected:
    // A new StatResearch is made for each call, so nothing an earlier request left in the object
    // can affect the message. A request that is accepted gives error_text's own no-error text
    // instead of a refusal.
    std::string refusal(const json& params, const qm::stat_research::PrepareOptions& options = {}) {
        StatResearch research(db());
        return qm::testing::error_text([&] { research.prepare(params, options); });
    }
};

// The order shows in requests with more than one fault, where the message names the check that
// came first. An empty object lacks both version and statistic but is refused for the version;
// with version 1 alone, the missing statistic is reached. Moving a check in prepare can therefore
// change a message here even if every check still exists.
TEST_F(ResearchAdmission, RefusesInStepOrder) {
    struct Case {
        json params;
        std::string message;
    };
    // A missing version, a boolean and 0 share this text: true is not taken as 1, and absence has
    // no default.
    const std::string version_refusal = "version must be an integer between 1 and 2147483647";
    // Some forms matter. The JSON texts with a repeated key are strings because a parsed object
    // cannot hold the same key twice. The constraints written as one braced pair are an object and
    // not a list, and are refused with the text of the count limit. Where two condition
    // inspections are sent together, the one-at-a-time rule answers before either is judged alone.
    const Case cases[] = {
        {json::array(), "Research parameters must be an object"},
        {json::object(), version_refusal},
        {{{"version", true}, {"statistic_id", "vpip"}}, version_refusal},
        {{{"version", 0}, {"statistic_id", "vpip"}}, version_refusal},
        {{{"version", 1}}, "An explicit statistic identity is required"},
        // Unknown keys come before everything else, sorted.
        {{{"scope", 1}}, "Unknown research parameters: scope"},
        {{{"zeta", 1}, {"holding_basis", 1}, {"version", true}}, "Unknown research parameters: holding_basis, zeta"},
        // A profile root is prepared at its step: a malformed pin fails there.
        {vpip({{"profile_selection", {{"x", 1}}}}), "Provide one complete immutable profile Research selection"},
        {vpip({{"analysis_selection", "{}"}}), "Use a supported spot analysis selection"},
        {vpip({{"expected_causal_wager_generation", "1"}}), "Causal wager generation requires explicit prior4"},
        {vpip({{"population", "all"}}), "Unknown research population"},
        {vpip({{"decision", "any"}}), "Unknown decision or facing selector"},
        {vpip({{"facing", "all"}}), "Unknown decision or facing selector"},
        {vpip({{"round", 4}}), "round must be an integer between 0 and 3"},
        {vpip({{"round", true}}), "round must be an integer between 0 and 3"},
        {vpip({{"dimension_only", "yes"}}), "dimension_only must be a boolean or 0/1 flag"},
        {vpip({{"dimension_only", 2}}), "dimension_only must be a boolean or 0/1 flag"},
        {vpip({{"dimension", "holding_composition_v1"}}), "Unknown research dimension"},
        {vpip({{"bucket", ""}}), "Research bucket must be a bounded string"},
        {vpip({{"bucket", std::string(2001, 'x')}}), "Research bucket must be a bounded string"},
        {vpip({{"constraints", "[1"}}), "Research intersections must be a closed JSON list"},
        {vpip({{"constraints", R"([{"dimension":"holding","bucket":"a","bucket":"b"}])"}}),
         "Research intersections must be a closed JSON list"},
        {vpip({{"constraints", {{"dimension", "holding"}}}}), "Choose at most 12 research intersections"},
        {vpip({{"constraints", json::array({{{"dimension", "holding"}, {"bucket", "a"}},
                                             {{"dimension", "holding"}, {"bucket", "b"}}})}}),
         "Research intersections need unique dimensions and exact bounded buckets"},
        {vpip({{"constraints", json::array({{{"dimension", "holding"}, {"bucket", "a"}, {"x", 1}}})}}),
         "Research intersections need unique dimensions and exact bounded buckets"},
        {vpip({{"constraints", json::array({{{"dimension", "holding_composition_v1"}, {"bucket", "nonsense"}}})}}),
         "Choose a complete known holding composition"},
        {vpip({{"holding_classifier", {{"x", 1}}}}),
         "A causal holding condition requires its exact classifier pin, without an orphan pin"},
        {vpip({{"holding_predicate", {{"x", 1}}}}), "Holding expression requires its exact closed fields"},
        {vpip({{"holding_predicate", "{\"x\":1,\"x\":2}"}}), "Use one bounded closed holding expression"},
        {vpip({{"holding_predicate_inspection", "nonmatch"}}),
         "Inspect one outer holding condition partition within its original root"},
        {vpip({{"matrix_selection", "{}"}}), "Exact matrix cells require the current projection generation"},
        {vpip({{"opponent", "villain"}}), "Choose a supported opponent context"},
        {vpip({{"opponent_basis", "hero"}}), "Choose a supported opponent context"},
        {vpip({{"group_offset", -1}}), "group_offset must be an integer between 0 and 100000000"},
        {vpip({{"group_limit", 101}}), "group_limit must be an integer between 1 and 100"},
        {vpip({{"group_search", std::string(161, 'x')}}), "Group search must be a short literal string"},
        {vpip({{"expected_generation", "0"}}),
         "Research projection changed; refresh the detail before reviewing samples"},
        {vpip({{"size_range_inspection", "outside"}}), "Range inspection requires its exact connected selection"},
        // A sizing study reads the latest decision of a successive analysis,
        // which a request without one cannot have.
        {vpip({{"sizing_dimension", "bet_pot_percent"}}), "Current-decision sizing requires successive v2 analysis"},
        {vpip({{"sizing_dimension", "size_bet_pot"}, {"expected_sizing_revision", "0"}}),
         "Current-decision sizing requires successive v2 analysis"},
        {vpip({{"expected_sizing_revision", "1"}}), "A sizing revision requires an active v2 sizing study"},
        {vpip({{"holding_condition_inspection", "nonmatch"}}), "Choose one exact holding-condition partition"},
        {vpip({{"holding_condition_inspection", "nonmatch"}, {"depth_condition_inspection", "nonmatch"}}),
         "Inspect one exact condition partition at a time"},
        {vpip({{"expected_depth_generation", "1"}}), "Depth evidence requires an explicit version-five event selection"},
        {vpip({{"depth_condition_inspection", "nonmatch"}}),
         "Depth evidence requires an explicit version-five event selection"},
    };
    // The dump is cut to 200 characters because one case carries a bucket of 2001.
    for (const Case& c : cases) EXPECT_EQ(refusal(c.params), c.message) << c.params.dump().substr(0, 200);

    // A profile root never borrows HUD or supplied scope authority, before
    // it is read.
    EXPECT_EQ(refusal(vpip({{"profile_selection", {{"x", 1}}}}), {.reviewed_ownership = true}),
              "Profile Research cannot borrow HUD or supplied hand-scope authority");
}

TEST_F(ResearchAdmission, ReadsEachControlInItsAcceptedForms) {
    StatResearch research(db());
    // The plain request's view is the yardstick: a control that means "no restriction" must leave
    // both its text and its number of binds as they are.
    const auto base = research.prepare(vpip());
    // "1" is the version 1; "7" is read as 7 and looked up.
    EXPECT_EQ(research.prepare(vpip({{"version", "1"}})).sql, base.sql);
    // "7" gets through the integer check and fails later, at the lookup. The message must still
    // speak of the version, but not with the refusal for a malformed number.
    EXPECT_NE(refusal(vpip({{"version", "7"}})).find("version"), std::string::npos);
    EXPECT_EQ(refusal(vpip({{"version", "7"}})).find("must be an integer"), std::string::npos);

    // "" and null are every round: no bound round.
    for (const json& every : {json(""), json(nullptr)}) {
        // Equal text and an equal number of binds together show that no round condition was added,
        // not even one that matches everything.
        const auto view = research.prepare(vpip({{"round", every}}));
        EXPECT_EQ(view.sql, base.sql);
        EXPECT_EQ(view.args.size(), base.args.size());
    }
    // The round is sent as text but must be bound as the integer 2, since SQLite can treat 2 and
    // '2' as different values in a comparison.
    const auto second = research.prepare(vpip({{"round", "2"}, {"opponent", "hero"}}));
    // Asserted, not just expected, because the next check indexes two places back from the end.
    ASSERT_EQ(second.args.size(), base.args.size() + 2);
    // Binds follow the text: the round inside research_base, then the opponent.
    EXPECT_EQ(second.args[second.args.size() - 2], qm::core::SqlValue(int64_t{2}));
    EXPECT_EQ(second.args.back(), qm::core::SqlValue(std::string("hero")));

    struct Flag {
        json value;
        bool expected;
    };
    // Text, integer and boolean forms all have to come back as a JSON boolean. A 1 merely passed
    // through would fail, as nlohmann's json does not hold the number 1 equal to true. "yes" and 2
    // are refused in the step-order cases.
    for (const Flag& flag : {Flag{"true", true}, Flag{"1", true}, Flag{1, true}, Flag{true, true}, Flag{"false", false},
                             Flag{"0", false}, Flag{0, false}}) {
        EXPECT_EQ(research.prepare(vpip({{"dimension_only", flag.value}})).members["dimension_only"], flag.expected)
            << flag.value;
    }
    // These are the values a request gets when it names nothing but a statistic and a version. The
    // depth receipt is an empty object, not null.
    const auto defaults = base.members;
    EXPECT_EQ(defaults["population"], "opportunities");
    EXPECT_EQ(defaults["opponent_basis"], "aggressor");
    EXPECT_EQ(defaults["dimension"], "holding");
    EXPECT_EQ(defaults["group_limit"], 60);
    EXPECT_EQ(defaults["_root_depth_receipt"], json::object());
}

// The size limit applies to the raw text and the count limit to the parsed list, so each is tried
// on its own.
TEST_F(ResearchAdmission, BoundsIntersectionsBeforeReadingThem) {
    const std::string item = R"([{"dimension":"holding","bucket":"x"}])";
    // Trailing spaces are valid JSON, so the text can be stretched to exactly 30000 characters
    // without changing its meaning. One more space is refused although the list inside is the
    // same.
    const std::string exact = item + std::string(30000 - item.size(), ' ');
    EXPECT_EQ(qm::stat_research::constraints(exact), json::array({{{"dimension", "holding"}, {"bucket", "x"}}}));
    EXPECT_EQ(qm::testing::error_text([&] { qm::stat_research::constraints(exact + " "); }),
              "Research intersections are too large");
    // All thirteen use the dimension "holding", which would also break the rule of unique
    // dimensions. Getting the count message shows that the number is checked first.
    json thirteen = json::array();
    for (int i = 0; i < 13; ++i) thirteen.push_back({{"dimension", "holding"}, {"bucket", std::to_string(i)}});
    EXPECT_EQ(qm::testing::error_text([&] { qm::stat_research::constraints(thirteen); }),
              "Choose at most 12 research intersections");
    // Empty text and null both mean no intersections; neither is handed on as malformed JSON.
    EXPECT_EQ(qm::stat_research::constraints(""), json::array());
    EXPECT_EQ(qm::stat_research::constraints(nullptr), json::array());
}

TEST_F(ResearchAdmission, PinsTheProjectionGenerationAsText) {
    // The generation is kept in meta as text. A known value is set here so that the pins below can
    // be written out.
    db().exec("UPDATE meta SET value='7' WHERE key='stat_research_generation'");
    StatResearch research(db());
    // The pin is compared as text: the integer 7 and the string "7" both match, and the view
    // reports "7" in either case.
    EXPECT_EQ(research.prepare(vpip({{"expected_generation", 7}})).members["generation"], "7");
    EXPECT_EQ(research.prepare(vpip({{"expected_generation", "7"}})).members["ready"], true);
    // "missing" is an ordinary pin that matches only when no projection is ready, so it is refused
    // while generation 7 is there.
    EXPECT_EQ(refusal(vpip({{"expected_generation", "missing"}})),
              "Research projection changed; refresh the detail before reviewing samples");

    // Without the projection the view is still built, pinned as "missing",
    // and it reads.
    // Without its format marker the layout is not ready (an interrupted
    // installation reads the same).
    db().exec("DELETE FROM meta WHERE key='stat_research_format'");
    // The generation row still holds 7, yet the view reports "missing": the format marker decides
    // whether the layout counts. The same research object sees the change, so readiness is read
    // again in prepare and not fixed at construction.
    const auto view = research.prepare(vpip({{"expected_generation", "missing"}}));
    EXPECT_EQ(view.members["generation"], "missing");
    EXPECT_EQ(view.members["ready"], false);
    // The view's text stops after its last stage, so a caller appends its own SELECT, with a
    // leading space, and passes the view's binds unchanged.
    EXPECT_NO_THROW(research.rows(view.sql + " SELECT count(*) FROM research", view.args));
    // The pin that matched before the marker was deleted is now the stale one.
    EXPECT_EQ(refusal(vpip({{"expected_generation", 7}})),
              "Research projection changed; refresh the detail before reviewing samples");
}

TEST_F(ResearchAdmission, RunsNoPopulationStatement) {
    // A hand is imported first, so there are stored rows that prepare could have read. The import
    // has to succeed for the zero counts below to mean anything.
    ASSERT_EQ(qm::testing::import_hands(*store, json::array({qm::testing::four_player_hand()})).imported, 1);
    StatResearch research(db());
    // The trace starts after the import and the construction, so what it records belongs to
    // prepare alone.
    qm::testing::StatementTrace trace(db());
    // A round and an opponent are given so that the filters which bind values are built too, still
    // without reading the population.
    research.prepare(vpip({{"round", 0}, {"opponent", "hero"}}));
    EXPECT_EQ(trace.count("decision_facts"), 0u);
    EXPECT_EQ(trace.count("evaluated"), 0u);
}

// Callers append to the view and may look for its stages by their text, so the stage markers,
// their order and the closing bracket are as much a contract as the rows.
TEST_F(ResearchAdmission, KeepsTheStageTextContract) {
    StatResearch research(db());
    // The three requests cover a plain view, one with selectors that bind values, and one with an
    // intersection and another population. Each is built with and without raw context, six views
    // in all.
    const json requests[] = {vpip(), vpip({{"round", 1}, {"decision", "betting"}, {"opponent", "other"}}),
                             vpip({{"constraints", json::array({{{"dimension", "holding"}, {"bucket", "x"}}})},
                                   {"population", "hits"}})};
    for (const json& params : requests) {
        for (bool raw : {false, true}) {
            const auto view = research.prepare(params, {.raw_context = raw});
            // Replacing the marker with itself makes the rewriter a counter: the text stays the
            // same, and counts[0] belongs to the single rule given.
            const auto count = [&](const std::string& marker) {
                return qm::sql_rewrite::rewrite(view.sql, {{qm::sql_rewrite::Rule::Kind::marker, marker, marker}})
                    .counts[0];
            };
            EXPECT_TRUE(view.sql.starts_with("WITH ")) << view.sql.substr(0, 40);
            EXPECT_EQ(count(",research_base AS ("), 1u);
            EXPECT_EQ(count(",context_population AS ("), 1u);
            EXPECT_EQ(count(",research AS ("), 1u);
            // The marker ",research AS (" is 14 characters long, so the search below starts just
            // behind it. From any earlier point within the marker's name it would find the
            // marker's own " AS (" and fail.
            const auto last = view.sql.rfind(",research AS (");
            EXPECT_EQ(view.sql.find(" AS (", last + 14), std::string::npos) << "research is not the last stage";
            // The text ends with the bracket that closes the research stage. A trailing semicolon
            // or SELECT would break what callers append.
            EXPECT_EQ(view.sql.back(), ')');
            // Every stage is identified once; the counted binds match.
            std::size_t marks = 0;
            // The placeholders are counted by the same rewriter. One more or one fewer than the
            // args would shift every later bind or leave one unset, so the two numbers must be
            // equal for every request.
            const auto code = qm::sql_rewrite::rewrite(view.sql, {{qm::sql_rewrite::Rule::Kind::marker, "?", "?"}});
            marks = code.counts[0];
            EXPECT_EQ(marks, view.args.size()) << params.dump();
            // An empty hint means the stages must be written without the keyword. With a hint
            // present, nothing is required of the text here.
            if (qm::core::materialized_hint().empty()) {
                EXPECT_EQ(view.sql.find("MATERIALIZED"), std::string::npos);
            }
            // The view reads as one statement.
            EXPECT_NO_THROW(research.rows(view.sql + " SELECT count(*) FROM research", view.args));
        }
    }
}

}  // namespace research_admission_test
