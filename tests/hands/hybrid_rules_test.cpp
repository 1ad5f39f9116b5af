/*
 * Pins the registry of hybrid rule profiles: which ids exist, in what order, and what each profile
 * says about drawing, betting and its sources. Values are written out as literals, so any edit to
 * a profile has to be repeated here on purpose. Lookup is tested as an exact match that throws on
 * a miss, next to a find that returns null. The json listing is checked last and relies on the
 * same order as the registry, since it is read by position.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

#include "hands/error_of.hpp"
#include "quill_mark/hands/hybrid_rules.hpp"

namespace hr = qm::hybrid_rules;

using qm::testing::error_of;

TEST(HybridRules, RegistryHoldsTheTenProfilesInListingOrder) {
    const std::vector<std::string> expected{
        "drawmaha_high.barge.qm1",        "drawmaha_high.swc.qm1", "drawmaha_deuce.swc.qm1",
        "drawmaha_ace_five.wsop2026.qm1", "drawmadugi.barge.qm1",  "drawmaha_49.barge.qm1",
        "drawmaha_21.barge.qm1",          "sviten_high.swc.qm1",   "drawmaha_high.wsop2026.qm1",
        "drawmaha_high.barge_triple.qm1"};
    std::vector<std::string> ids;
    // The loop keeps registry order, so moving a profile fails the comparison even if the set of
    // ids is unchanged.
    for (const auto& rule : hr::HYBRID_RULES) ids.emplace_back(rule.id);
    EXPECT_EQ(ids, expected);
    // The separate list of supported ids is compared as a set: its order is free, but it must name
    // the same ids as the registry.
    std::set<std::string> supported(hr::SUPPORTED_HYBRID_RULE_IDS.begin(), hr::SUPPORTED_HYBRID_RULE_IDS.end());
    EXPECT_EQ(supported, std::set<std::string>(expected.begin(), expected.end()));
}

TEST(HybridRules, ProfilesCarryTheirProcedure) {
    struct Case {
        const char* id;
        const char* variant;
        const char* ranking;
        int rounds;
        int max_draw;
        std::string_view timing;
        std::vector<std::string> structures;
        size_t url_count;
    };
    // Eight of the ten profiles. Both WSOP rows allow three cards per draw and put the turn before
    // the replacements; the triple-draw row alone has three rounds.
    const std::vector<Case> cases{
        {"drawmaha_high.barge.qm1", "drawmaha_high", "high", 1, 5, hr::BEFORE_TURN, {"limit"}, 1},
        {"drawmaha_deuce.swc.qm1", "drawmaha_deuce", "deuce", 1, 5, hr::BEFORE_TURN,
         {"limit", "pot_limit", "no_limit"}, 2},
        {"drawmaha_ace_five.wsop2026.qm1", "drawmaha_ace_five", "ace_five", 1, 3, hr::TURN_BEFORE_REPLACEMENT,
         {"limit", "pot_limit", "no_limit"}, 2},
        {"drawmadugi.barge.qm1", "drawmaha_badugi", "badugi", 1, 3, hr::BEFORE_TURN, {"limit", "pot_limit"}, 2},
        {"drawmaha_49.barge.qm1", "drawmaha_49", "points49", 1, 3, hr::BEFORE_TURN, {"limit"}, 1},
        {"drawmaha_21.barge.qm1", "drawmaha_21", "points21", 1, 3, hr::BEFORE_TURN, {"limit"}, 1},
        {"drawmaha_high.wsop2026.qm1", "drawmaha_high", "high", 1, 3, hr::TURN_BEFORE_REPLACEMENT,
         {"limit", "pot_limit", "no_limit"}, 1},
        {"drawmaha_high.barge_triple.qm1", "drawmaha_high_triple", "high", 3, 5, hr::EACH_STREET_BEFORE_BETTING,
         {"limit"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const hr::HybridRule& rule = hr::get_hybrid_rule(c.id);
        EXPECT_EQ(rule.variant, c.variant);
        EXPECT_EQ(rule.draw_ranking, c.ranking);
        EXPECT_EQ(rule.draw_rounds, c.rounds);
        EXPECT_EQ(rule.max_draw, c.max_draw);
        EXPECT_EQ(rule.draw_timing, c.timing);
        // Copied into a vector of strings so that the profile's own container can be compared with
        // the expected list, order included.
        EXPECT_EQ(std::vector<std::string>(rule.betting_structures.begin(), rule.betting_structures.end()),
                  c.structures);
        EXPECT_EQ(rule.source_urls.size(), c.url_count);
    }
}

TEST(HybridRules, SharedDefaultsAndTheOnlyExceptions) {
    for (const auto& rule : hr::HYBRID_RULES) {
        SCOPED_TRACE(std::string(rule.id));
        EXPECT_EQ(rule.family, "draw_community");
        EXPECT_EQ(rule.hole_cards, 5);
        EXPECT_EQ(rule.board_cards, 5);
        EXPECT_EQ(rule.omaha_hole_cards, 2);
        EXPECT_EQ(rule.omaha_board_cards, 3);
        EXPECT_FALSE(rule.low_qualifier.has_value());
        // Comparing two conditions tests both directions: the triple-draw profile has three
        // rounds, and no other profile does. The next three checks work the same way.
        EXPECT_EQ(rule.draw_rounds == 3, rule.id == "drawmaha_high.barge_triple.qm1");
        EXPECT_EQ(rule.one_open, rule.id == "sviten_high.swc.qm1");
        // The policy text is present exactly when one_open is set, so code may read it after
        // testing the flag.
        EXPECT_EQ(rule.one_open_policy.has_value(), rule.one_open);
        EXPECT_EQ(rule.source_edition.has_value(), rule.source_name == "WSOP");
        EXPECT_TRUE(rule.id.ends_with(".qm1"));
        for (std::string_view url : rule.source_urls) {
            EXPECT_TRUE(url.starts_with("https://"));
            if (rule.source_name == "BARGE") {
                // BARGE here is the base address, while the condition above tests the source name;
                // every link of such a profile must lie under that base.
                EXPECT_TRUE(url.starts_with(hr::BARGE)) << url;
            }
        }
    }
    // Ties this constant to the base address, so changing one without the other fails.
    EXPECT_EQ(std::string(hr::LOWBALL_SCALES), std::string(hr::BARGE) + "lowball-scales.html");
    // The trailing slash matters because page names are appended directly, as in the check above.
    EXPECT_TRUE(hr::BARGE.ends_with("/rulebook/"));
    EXPECT_TRUE(hr::SWC.ends_with("/poker-rules/draw-poker-games/drawmaha-sviten-poker"));
    EXPECT_TRUE(hr::WSOP_2026.ends_with("/wsop/853ee602-e1e9-4019-a0cf-381419d805c6.pdf"));
    EXPECT_EQ(hr::get_hybrid_rule("drawmaha_ace_five.wsop2026.qm1").source_edition,
              "2026 live-action rules, pages 16\u201317");
}

// The display name cannot be worked out from the id: "drawmadugi" shows as "Dramadugi".
TEST(HybridRules, DisplayNameIsTheNameBeforeItsParenthesis) {
    EXPECT_EQ(hr::get_hybrid_rule("drawmadugi.barge.qm1").variant_display_name(), "Dramadugi");
    EXPECT_EQ(hr::get_hybrid_rule("drawmaha_deuce.swc.qm1").variant_display_name(), "Drawmaha 2\u20137");
    EXPECT_EQ(hr::get_hybrid_rule("drawmaha_high.barge_triple.qm1").variant_display_name(), "Triple-draw Dramaha");
}

TEST(HybridRules, AnythingButAnExactIdIsUnknown) {
    struct Case {
        nlohmann::json value;
        std::string message;
    };
    // A missing suffix, different case and a trailing space all miss, so nothing is trimmed or
    // folded. The message quotes strings, prints numbers bare and shows null as None.
    const std::vector<Case> cases{
        {"drawmaha_high", "Unknown hybrid rule profile: 'drawmaha_high'"},
        {"DRAWMAHA_HIGH.BARGE.QM1", "Unknown hybrid rule profile: 'DRAWMAHA_HIGH.BARGE.QM1'"},
        {"drawmaha_high.barge.qm1 ", "Unknown hybrid rule profile: 'drawmaha_high.barge.qm1 '"},
        {7, "Unknown hybrid rule profile: 7"},
        {nullptr, "Unknown hybrid rule profile: None"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { hr::get_hybrid_rule(c.value); }), c.message);
    }
    EXPECT_EQ(error_of([] { hr::get_hybrid_rule(std::string("x")); }), "Unknown hybrid rule profile: 'x'");
    // Compares addresses: the lookup returns the registry's own entry, not a copy, and the json
    // and string forms reach the same one.
    EXPECT_EQ(&hr::get_hybrid_rule(nlohmann::json("sviten_high.swc.qm1")), hr::HYBRID_RULES.find("sviten_high.swc.qm1"));
    // A miss in find gives null, where get_hybrid_rule throws.
    EXPECT_EQ(hr::HYBRID_RULES.find("sviten_high"), nullptr);
}

TEST(HybridRules, ListRecordsEveryFieldByName) {
    const nlohmann::json list = hr::hybrid_rule_list();
    ASSERT_EQ(list.size(), 10u);
    // Index 7 follows from the listing order pinned in the first test; reordering the registry
    // moves this and the other positions used below.
    const nlohmann::json& sviten = list[7];
    // Counts fields whose value is null too, so a new profile field must be added to this number.
    EXPECT_EQ(sviten.size(), 24u);
    EXPECT_EQ(sviten["id"], "sviten_high.swc.qm1");
    EXPECT_EQ(sviten["one_open"], true);
    EXPECT_EQ(sviten["one_open_policy"],
              "single_card_public_offer_accept_or_reject_for_one_forced_private_replacement");
    EXPECT_EQ(sviten["betting_structures"], nlohmann::json({"limit", "pot_limit", "no_limit"}));
    // Spelled with json::array because a one-element brace list can collapse to the element
    // itself.
    EXPECT_EQ(sviten["source_urls"], nlohmann::json::array({std::string(hr::SWC)}));
    // An absent optional is written as null and its key is kept, so readers need not test for the
    // key.
    EXPECT_TRUE(sviten["source_edition"].is_null());
    EXPECT_TRUE(sviten["low_qualifier"].is_null());
    EXPECT_EQ(sviten["application_revision"], 1);
    EXPECT_EQ(sviten["deck"], "standard_52");
    EXPECT_EQ(sviten["board_count"], 1);
    EXPECT_EQ(sviten["source_reviewed_on"], "2026-10-16");
    EXPECT_EQ(sviten["integration_status"], "showdown_foundation_only");
    EXPECT_EQ(list[3]["source_edition"], "2026 live-action rules, pages 16\u201317");
    EXPECT_TRUE(list[0]["one_open_policy"].is_null());
}
