// The composed templates: the shapes of their earlier lines, the sequence
// defaults, the common description suffix, and fresh records per call.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/prior_lines/prior_lines.hpp"
#include "quill_mark/research/professional_templates.hpp"

namespace {

namespace pt = qm::professional_templates;
using nlohmann::json;

// Returns a copy, so a test may edit it freely. ADD_FAILURE does not stop the test: an unknown id
// is recorded as a failure and the caller carries on with null.
json template_of(const std::string& id) {
    for (const json& spec : pt::specs()) {
        if (spec["id"] == id) return spec;
    }
    ADD_FAILURE() << "no template " << id;
    return nullptr;
}

// Card 0 is the one keyed "a" and card 1 the one keyed "b".
json line_of(const std::string& id, int card) { return template_of(id)["cards"][card]["prior_line"]; }

// The guard a gap has when nothing restricts it. NO_RAISE differs in the one flag, so a comparison
// with either shows whether raises are shut out.
const json OPEN_GUARD = {{"allowed_actions", nullptr}, {"no_raise", false}};
const json NO_RAISE = {{"allowed_actions", nullptr}, {"no_raise", true}};

TEST(ProfessionalTemplates, ThirteenTemplatesInCatalogueOrderEachWithTheCommonSuffix) {
    const json specs = pt::specs();
    // Fatal, because front() and back() below need a list that is not empty.
    ASSERT_EQ(specs.size(), 13u);
    EXPECT_EQ(specs.front()["id"], "position-opening-responses");
    EXPECT_EQ(specs.back()["id"], "live-roster-pat-matchup");
    int triple = 0;
    for (const json& spec : specs) {
        const std::string description = spec["description"];
        EXPECT_TRUE(description.ends_with(std::string(pt::COMMON_SUFFIX))) << spec["id"];
        // A description made of the suffix alone would pass the check above, so it must also be
        // longer than the suffix.
        EXPECT_GT(description.size(), pt::COMMON_SUFFIX.size()) << spec["id"];
        EXPECT_EQ(spec["version"], 1);
        ASSERT_EQ(spec["cards"].size(), 2u);
        EXPECT_EQ(spec["cards"][0]["key"], "a");
        EXPECT_EQ(spec["cards"][1]["key"], "b");
        triple += spec["triple_only"] == true ? 1 : 0;
    }
    EXPECT_EQ(triple, 6);
}

TEST(ProfessionalTemplates, LineShapes) {
    const json l1a = line_of("position-opening-responses", 0);
    EXPECT_EQ(l1a["schema_version"], 6);
    EXPECT_EQ(l1a["steps"], json::array());
    EXPECT_EQ(l1a["gaps"], json::array());
    EXPECT_EQ(l1a["bound_context"][0]["subject_position"], "BTN");
    EXPECT_EQ(l1a["bound_context"][0]["opponent_position"], "BB");

    // The checked-through probe: one step, no gaps, only the checked round set.
    for (int card : {0, 1}) {
        // The checked round is the card index plus one: card 0 asks for round 1 and card 1 for
        // round 2. The rest of the line is the same for both.
        const json l8 = line_of("certified-checked-through-probe", card);
        EXPECT_EQ(l8["schema_version"], 7);
        ASSERT_EQ(l8["steps"].size(), 1u);
        EXPECT_EQ(l8["gaps"], json::array());
        EXPECT_EQ(l8["bindings"], json::array());
        EXPECT_EQ(l8["bound_context"], json::array());
        EXPECT_EQ(l8["anchor_gap"], "next_actor_betting");
        EXPECT_EQ(l8["sequence"],
                  (json{{"schema_version", 1},
                        {"occurrences", {"any"}},
                        {"gaps", json::array()},
                        {"anchor_gap", OPEN_GUARD},
                        {"checked_through_rounds", {card + 1}}}));
    }

    const json l9b = line_of("barrels-with-draw-transitions", 1);
    // A gap lies between two neighbouring steps, so six steps have five gaps, and the sequence
    // holds one guard for each gap and one occurrence for each step. The other card has three gaps
    // by the same rule.
    ASSERT_EQ(l9b["steps"].size(), 6u);
    EXPECT_EQ(l9b["gaps"].size(), 5u);
    EXPECT_EQ(l9b["sequence"]["gaps"], json::array({NO_RAISE, NO_RAISE, NO_RAISE, NO_RAISE, NO_RAISE}));
    EXPECT_EQ(l9b["sequence"]["occurrences"].size(), 6u);
    EXPECT_EQ(line_of("barrels-with-draw-transitions", 0)["sequence"]["gaps"].size(), 3u);

    // Lines given an empty sequence carry every guard at its default.
    for (const char* id : {"checkcall-next-checkraise", "complete-opening-response"}) {
        const json line = line_of(id, 0);
        // The expected lists are sized from the line itself. The count is unsigned, so steps - 1
        // needs at least one step; at zero it would wrap round to a huge size.
        const std::size_t steps = line["steps"].size();
        EXPECT_EQ(line["schema_version"], 7) << id;
        EXPECT_EQ(line["sequence"], (json{{"schema_version", 1},
                                          {"occurrences", json(std::vector<std::string>(steps, "any"))},
                                          {"gaps", json(std::vector<json>(steps - 1, OPEN_GUARD))},
                                          {"anchor_gap", OPEN_GUARD},
                                          {"checked_through_rounds", json::array()}}))
            << id;
    }

    // The price and stack interval rides on the card, not on the line.
    const json priced = template_of("responses-price-stack-role");
    for (const json& card : priced["cards"]) {
        // The bounds are in basis points, a hundredth of a percent each, so 2500 to 7500 means a
        // call price of 25 to 75 percent. The test also fixes the order: price first, the other
        // interval second.
        EXPECT_EQ(card["numeric_constraints"][0],
                  (json{{"field", "call_pot_percent"}, {"lower_bps", 2500}, {"upper_bps", 7500}}));
        EXPECT_EQ(card["numeric_constraints"][1]["lower_bps"], 100000);
        EXPECT_FALSE(card["prior_line"].contains("sequence"));
    }
    EXPECT_EQ(line_of("button-draw-vs-bb-pat", 0)["bound_context"][0]["draw_history"], json::array({0}));
    EXPECT_EQ(line_of("live-roster-pat-matchup", 1)["bound_context"][0]["table_opponents"],
              (json{{"min", 2}, {"max", 5}}));
}

TEST(ProfessionalTemplates, TheHeroCardsDifferOnlyInTheHeroContext) {
    json spec = template_of("same-line-versus-hero");
    json a = spec["cards"][0];
    json b = spec["cards"][1];
    EXPECT_EQ(a["prior_line"]["bound_context"][0]["hero"], true);
    EXPECT_EQ(b["prior_line"]["bound_context"][0]["hero"], false);
    EXPECT_EQ(a["definition"], b["definition"]);
    // Taking out the key, the label and the hero flag, then comparing what is left, catches a
    // difference in any other field, including one added later. The loop goes over pointers so
    // that a and b themselves are changed.
    for (json* card : {&a, &b}) {
        card->erase("key");
        card->erase("label");
        (*card)["prior_line"]["bound_context"][0].erase("hero");
    }
    EXPECT_EQ(a, b);
}

TEST(ProfessionalTemplates, EveryLineIsAcceptedByThePriorLineNormaliser) {
    for (const json& spec : pt::specs()) {
        for (const json& card : spec["cards"]) {
            // The templates are written by hand apart from the normaliser, so a change to its
            // rules that shuts one of them out shows up here with its id and card.
            EXPECT_NO_THROW(qm::prior_lines::normalize(card["prior_line"])) << spec["id"] << " " << card["key"];
        }
    }
}

}  // namespace
