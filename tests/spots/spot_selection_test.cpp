// Admission of connected selections, their context hash, the support test
// and the stage names of the cohort text.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/spots/spot_analysis.hpp"
#include "support/error_text.hpp"

namespace {

using nlohmann::json;
using qm::testing::error_text;
namespace spots = qm::spot_analysis;

// Builds one path entry. The tests put unknown dimensions and empty buckets through it as well, so
// it checks nothing itself.
json item(const std::string& dimension, const std::string& bucket) {
    return {{"dimension", dimension}, {"bucket", bucket}};
}

// Wraps a path as a schema 1 selection object. The path is taken by value and moved in, and
// population defaults to hits so that a case names it only when it matters.
json selection(json path, const char* population = "hits") {
    return {{"schema_version", 1}, {"population", population}, {"path", std::move(path)}};
}

// A valid selection as a text of exactly `length` characters (trailing
// white space is JSON).
std::string padded_text(int schema, std::size_t length) {
    const std::string text =
        json{{"schema_version", schema}, {"population", "hits"}, {"path", json::array({item("action", "bet")})}}.dump();
    // The JSON text for a one-digit schema is 87 characters, so a length of 20001 adds 19914
    // spaces. A length below the text's own size would wrap the unsigned subtraction, so callers
    // must ask for more than that.
    return text + std::string(length - text.size(), ' ');
}

// The expected message tells which check answered. The 160001 spaces are not JSON, yet the answer
// is the size message and not the closed one, so length is judged before parsing. An extra member
// is answered with the bucket message inside an item and with the supported message at the top
// level.
TEST(SpotSelection, RefusalsAndAcceptance) {
    const std::string too_large = "Spot analysis selection is too large";
    const std::string closed = "Use a closed spot analysis selection";
    const std::string supported = "Use a supported spot analysis selection";
    const std::string buckets = "Spot analysis needs unique bounded consequence buckets";
    json seven = json::array();
    // The seven dimensions differ, so the repeated-dimension rule cannot be what refuses this
    // path. The first six are accepted further down, which leaves the count as the reason.
    for (const char* facet : {"action", "holding", "opponent_draw", "response", "actor_response",
                              "next_round_action", "rank_pattern"}) {
        seven.push_back(item(facet, "x"));
    }
    json extra = selection(json::array());
    extra["note"] = 1;
    json boolean_version = selection(json::array());
    // A JSON boolean converts to 1 when read as a plain int, so the version's type has to be
    // checked and not only its converted value.
    boolean_version["schema_version"] = true;
    json float_version = selection(json::array());
    // The JSON library compares 1.0 and 1 as equal, so a plain equality test against the integer
    // would let this version through.
    float_version["schema_version"] = 1.0;
    struct Case {
        const char* name;
        json value;
        std::string error;
    } cases[] = {
        {"text one character over the schema-1 bound", padded_text(1, 20001), too_large},
        {"text over every schema's bound", std::string(160001, ' '), too_large},
        {"duplicate keys in text", R"({"schema_version":1,"schema_version":1,"population":"hits","path":[]})", closed},
        {"text that is not JSON", "{", closed},
        {"action twice", selection({item("action", "bet"), item("action", "call")}), buckets},
        {"bucket of 2001 characters", selection({item("action", std::string(2001, 'b'))}), buckets},
        {"empty bucket", selection({item("action", "")}), buckets},
        {"unknown dimension", selection({item("street", "x")}), buckets},
        {"extra member in an item", selection({{{"dimension", "action"}, {"bucket", "bet"}, {"x", 1}}}), buckets},
        {"seventh item", selection(seven), supported},
        {"unknown member", extra, supported},
        {"boolean schema version", boolean_version, supported},
        {"float schema version", float_version, supported},
        {"unknown population", selection(json::array(), "folds"), supported},
        {"schema 6", json{{"schema_version", 6}, {"population", "hits"}, {"path", json::array()}}, supported},
        {"not an object", json::array(), supported},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text([&] { spots::normalize(c.value); }), c.error) << c.name;

    // A bucket of 2000 characters (counted as characters, not bytes) and six
    // items are accepted, and text equals its object.
    json six = seven;
    // Dropping the last of the seven items leaves a path of exactly the longest accepted length.
    six.erase(six.size() - 1);
    six[0]["bucket"] = [] {
        std::string s;
        // This letter takes two bytes in UTF-8, so the bucket holds 2000 characters in 4000 bytes.
        // A limit counted in bytes would refuse it.
        for (int i = 0; i < 2000; ++i) s += "\u00e9";
        return s;
    }();
    const json wide = selection(six, "opportunities");
    EXPECT_EQ(spots::normalize(wide), wide);
    EXPECT_EQ(spots::normalize(wide.dump()), wide);
    // Together with the refused text of 20001 characters this pins the bound as inclusive: 20000
    // passes and one more does not.
    const std::string at_bound = padded_text(1, 20000);
    EXPECT_EQ(spots::normalize(at_bound), json::parse(at_bound));
}

TEST(SpotSelection, LaterSchemasGoToNavigationBeforeTheSchemaOneBound) {
    // Schema 2 text beyond 20,000 characters is not refused as too large
    // here: the navigation validator answers it.
    const std::string navigation = error_text([] { spots::normalize(padded_text(2, 20001)); });
    EXPECT_NE(navigation, "Spot analysis selection is too large");
    // This is the text error_text gives when nothing was thrown. Without this check an accepted
    // selection would also satisfy the line above.
    EXPECT_NE(navigation, "(no error)");
    // The schema 3 object has neither population nor path and still gets the same answer as the
    // padded schema 2 text, so the version alone sends both to the same validator. Comparing the
    // two answers avoids spelling out that validator's wording here.
    EXPECT_EQ(error_text([] { spots::normalize(json{{"schema_version", 3}}); }), navigation);
}

TEST(SpotSelection, ContextHashIsGolden) {
    const json value = json::parse(
        R"({"schema_version":1,"population":"hits","path":[{"dimension":"action","bucket":"bet"}]})");
    const json context = spots::context(spots::normalize(value));
    // The literal pins the hash across builds. A change in how the selection is serialized or
    // hashed shows up here even if the code stays consistent with itself.
    EXPECT_EQ(context["selection_hash"], "8e1b2130f3fd753c21ae7642d6251b9715fb4d44afaaa5a6498f0afbc8bc354f");
    EXPECT_EQ(context["schema_version"], 1);
    EXPECT_EQ(context["selection"], value);
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement that contains the searched text
    // is not replaced again: "a" to "aa" turns "aba" into "aabaa" and stops. The searched text
    // must not be empty, because an empty one matches at each position and the loop would not end.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

TEST(SpotSelection, CohortPrefixNamesOnlyItsOwnStages) {
    const json view = {{"dimension", "rank_pattern"},
                       {"_analysis_choice_ready", true},
                       {"analysis_selection",
                        selection({item("action", "bet"), item("next_betting_action", "round 1 call"),
                                   item("terminal_outcome", "Terminal contest \u00b7 no payout")})}};
    for (const bool membership : {false, true}) {
        const auto plain = spots::cohort_sql(view, "interactive_context", membership);
        const auto named = spots::cohort_sql(view, "interactive_context", membership, "nav_root_filter");
        // A blanket replacement is a fair expectation only because the source name
        // interactive_context does not contain the default prefix. The x_analysis_y case below
        // cannot be checked this way.
        EXPECT_EQ(named.text, replace_all(plain.text, "analysis_", "nav_root_filter_")) << membership;
        EXPECT_EQ(named.args, plain.args);
        // The equality above would also hold if neither text had a prefixed stage, so one renamed
        // stage is looked for by name.
        EXPECT_NE(named.text.find(",nav_root_filter_rows AS "), std::string::npos);
    }
    // A source whose name holds the default prefix is read as named.
    const auto odd = spots::cohort_sql(view, "x_analysis_y", false, "nav_root_filter");
    EXPECT_NE(odd.text.find("FROM x_analysis_y WHERE"), std::string::npos);
    EXPECT_EQ(odd.text.find("x_nav_root_filter_y"), std::string::npos);
    // Path values, then the next-betting bucket, then the terminal bucket.
    const std::vector<qm::core::SqlValue> order = {std::string("bet"), std::string("round 1 call"),
                                                  std::string("Terminal contest \u00b7 no payout")};
    EXPECT_EQ(odd.args, order);
}

// A view (its members) that passes every support rule: one account of one
// exact pure-draw game, a decision percentage.
json supported_view() {
    // The cases below change one value of this view at a time, so each value here has to be an
    // accepted one. A baseline that failed by itself would make the refusals prove nothing.
    return {{"reviewed_ownership", false},
            {"params", json::object()},
            {"filters",
             {{"room", "PokerStars"},
              {"family", "draw"},
              {"variant", "deuce_triple"},
              {"ruleset_id", "legacy.deuce_triple.v1"},
              {"currency", "USD"},
              {"unit_scale", 100},
              {"betting", "limit"},
              {"game_kind", "cash"},
              {"player", "Dee"}}},
            {"identities", nullptr},
            {"definition", {{"source", "decision"}, {"families", {"draw"}}, {"unit", "percent"}}},
            {"constraints", json::array({item("holding_composition_v1", "x"), item("round_label", "1")})}};
}

TEST(SpotSupport, EachRuleRefusesOnItsOwn) {
    // The unchanged view is checked first, so a later refusal can be put down to the one changed
    // member.
    EXPECT_TRUE(spots::supported(supported_view()));
    EXPECT_NO_THROW(spots::require_supported(supported_view()));
    struct Case {
        const char* name;
        const char* pointer;
        json value;
    } cases[] = {
        {"HUD-reviewed ownership", "/reviewed_ownership", true},
        {"a shown-holding basis", "/params/holding_basis", "later_reveal_unchanged"},
        {"a mixed family", "/filters/family", "draw_community"},
        {"no room", "/filters/room", ""},
        {"no game kind", "/filters/game_kind", nullptr},
        {"an unknown variant", "/filters/variant", "omaha"},
        {"another ruleset", "/filters/ruleset_id", "legacy.deuce_triple.v2"},
        {"a situation", "/filters/situation", "blind_vs_blind"},
        {"no account", "/filters/player", ""},
        {"an expression", "/definition/kind", "expression"},
        {"a ratio unit", "/definition/unit", "ratio"},
        {"two families", "/definition/families", {"draw", "draw_community"}},
        {"an unanchored participant statistic", "/definition/source", "participant"},
        {"a later-reveal intersection", "/constraints/1/dimension", "later_holding"},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case keeps one change from carrying over into the next.
        json view = supported_view();
        // Writing through a JSON pointer creates a missing object member, as for
        // /filters/situation and /definition/kind, and overwrites an existing one. The path
        // /constraints/1/dimension reaches the second constraint, so that index depends on the
        // order in supported_view.
        view[json::json_pointer(c.pointer)] = c.value;
        EXPECT_FALSE(spots::supported(view)) << c.name;
        EXPECT_EQ(error_text([&] { spots::require_supported(view); }), spots::UNSUPPORTED) << c.name;
    }

    // A frozen group has identities and no single player filter.
    json group = supported_view();
    group["identities"] = json::array({{{"room", "PokerStars"}, {"player", "Dee"}}});
    // The player filter is still Dee here. Identities and a single player together are refused,
    // and clearing the filter alone makes the same view pass.
    EXPECT_FALSE(spots::supported(group));
    group["filters"]["player"] = "";
    EXPECT_TRUE(spots::supported(group));
    // A profile selection needs only the game pin and the money scale, and
    // its definition need only include the draw family.
    json profile = supported_view();
    profile["profile_selection"] = {{"schema_version", 1}};
    // An empty player, an empty room and the two families set below are each refused in the table
    // above, so their acceptance here comes from the profile selection.
    profile["filters"]["player"] = "";
    profile["filters"]["room"] = "";
    profile["filters"]["betting"] = "";
    profile["definition"]["families"] = {"draw", "draw_community"};
    EXPECT_TRUE(spots::supported(profile));
}

TEST(SpotSupport, APacketNeedsItsCoverageRows) {
    const json view = {{"analysis_selection", selection(json::array())}, {"dimension", "holding"}};
    // With no rows at all both coverages are absent, and the analysis coverage is the one
    // reported. Supplying that row below moves the refusal on to the money coverage.
    EXPECT_EQ(error_text([&] { spots::packet(view, {}); }), "Connected spot analysis coverage is missing");
    const spots::Row coverage = {{"kind", std::string("analysis_coverage")},
                                 {"ordinal", int64_t{0}},
                                 {"value", std::string(R"({"decisions":0})")}};
    EXPECT_EQ(error_text([&] { spots::packet(view, {coverage}); }), "Connected spot money coverage is missing");
}

}  // namespace
