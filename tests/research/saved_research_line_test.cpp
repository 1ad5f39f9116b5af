// Saved Research lines: the closed line, the narrowing rule between a run's
// selection and the saved one, the run view it yields, and the line kept in
// a workbook card through hydration, stored validation and run options.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/conditions/event_depth.hpp"
#include "quill_mark/conditions/holding_predicate.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"
#include "quill_mark/research/research_workbooks.hpp"
#include "quill_mark/research/saved_research_line.hpp"
#include "quill_mark/spots/spot_analysis.hpp"
#include "research/workbook_fixture.hpp"
#include "support/error_text.hpp"

namespace saved_research_line_test {

namespace srl = qm::saved_research_line;
namespace wb = qm::research_workbooks;
using nlohmann::json;
using qm::testing::error_text;

const json SUBJECT = {{"kind", "subject"}};

json step(const char* dimension, const char* bucket) { return {{"dimension", dimension}, {"bucket", bucket}}; }

json via(const char* bucket) { return {{"operation", "actor_next"}, {"scope", "betting"}, {"bucket", bucket}}; }

// An upper bound left out is written as a JSON null member, not dropped, and stands for a range
// open at the top. That is why pot_range(100, 5000) counts as narrower than pot_range(0) in the
// extension cases.
json pot_range(int64_t lower, const json& upper = nullptr) {
    return {{"target", SUBJECT}, {"dimension", "size_facing_pot"}, {"lower_bps", lower}, {"upper_bps", upper}};
}

json holding_condition() {
    return {{"target", SUBJECT},
            {"expression",
             {{"schema_version", 1},
              {"contract", qm::holding_predicates::contract_pin()},
              {"game", {{"family", "draw"}, {"variant", "deuce_triple"}, {"ruleset_id", "legacy.deuce_triple.v1"}}},
              {"predicate", {{"op", "count"}, {"min", 0}, {"max", 5}}}}}};
}

json schema1(json path, const char* population = "hits") {
    return {{"schema_version", 1}, {"population", population}, {"path", std::move(path)}};
}

// A stage of `schema` with empty condition lists where the schema has them.
json stage(int schema, json path, const json& route = nullptr) {
    json out = {{"path", std::move(path)}};
    // A stage without a route has no via member at all, rather than a null one. The tests leave it
    // off on the first stage and set it on later ones.
    if (!route.is_null()) out["via"] = route;
    // Lists accumulate with the schema: a schema-3 stage gets size_ranges, a schema-4 stage also
    // holding_conditions, a schema-5 stage all three. The depth test is for equality, so a schema
    // above 5 needs its own decision there.
    if (schema >= 3) out["size_ranges"] = json::array();
    if (schema >= 4) out["holding_conditions"] = json::array();
    if (schema == 5) out["depth_conditions"] = json::array();
    return out;
}

json successive(int schema, json stages, const char* population = "hits") {
    json out = {{"schema_version", schema}, {"population", population}, {"stages", std::move(stages)}};
    if (schema == 5) out["depth_contract"] = qm::event_depth_conditions::contract_pin();
    return out;
}

json line(const json& selection, const char* panel = "actions", const json& sizing = nullptr) {
    return {{"schema_version", 1}, {"panel", panel}, {"selection", selection}, {"sizing_dimension", sizing}};
}

TEST(SavedResearchLine, NormalizeRefusesOpenLinesSizesWithoutQuantityAndControlBuckets) {
    const json bet = schema1(json::array({step("action", "bet")}));
    const json two = successive(2, json::array({stage(2, json::array({step("action", "bet")})),
                                                stage(2, json::array(), via("round 1 call"))}));
    struct Case {
        const char* what;
        json value;
        json basis;
        std::string message;
    };
    // The order of checks inside normalize matters: the later-reveal row has a broken selection
    // too and still expects the message about the basis, so the basis has to be judged first. The
    // boolean row is there because this library turns true into 1 when it is read as a plain int.
    // A quantity needs a successive selection even on the actions panel, and the sizes panel needs
    // both, so those two rows share one message.
    const Case cases[] = {
        {"schema-1 actions", line(bet), "before_decision", "(no error)"},
        {"extra member", [&] { json l = line(bet); l["note"] = 1; return l; }(), "before_decision",
         "Use one closed versioned saved Research line"},
        {"boolean schema", [&] { json l = line(bet); l["schema_version"] = true; return l; }(), "before_decision",
         "Use one closed versioned saved Research line"},
        {"unknown panel", line(bet, "cashflow"), "before_decision", "Use one closed versioned saved Research line"},
        {"later-reveal basis before a broken selection", line(json::object({{"x", 1}})), "later_reveal_unchanged",
         "Saved Research lines require cards recorded before the decision"},
        {"unknown sizing quantity", line(two, "sizes", "stack"), "before_decision",
         "Choose one supported saved current-decision sizing quantity"},
        {"sizes panel without quantity", line(two, "sizes"), "before_decision",
         "A saved Sizes view needs successive analysis and one exact sizing quantity"},
        {"quantity over schema 1", line(bet, "actions", "size_bet_pot"), "before_decision",
         "A saved Sizes view needs successive analysis and one exact sizing quantity"},
        {"sizes panel with quantity", line(two, "sizes", "size_bet_pot"), "before_decision", "(no error)"},
        {"tab in a path bucket", line(schema1(json::array({step("action", "bet\tx")}))), "before_decision",
         "Saved Research line buckets require bounded plain text"},
        {"C1 control in a via bucket",
         line(successive(2, json::array({stage(2, json::array()), stage(2, json::array(), via("round 1\u0085call"))}))),
         "before_decision", "Saved Research line buckets require bounded plain text"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_text([&] { srl::normalize(c.value, c.basis); }), c.message) << c.what;
    }
    // The selection normaliser alone lets the tab through.
    EXPECT_EQ(error_text([] { qm::spot_analysis::normalize(schema1(json::array({step("action", "bet\tx")}))); }),
              "(no error)");
}

// The run's selection comes first and the saved one second, and the relation has a direction:
// schema 4 extends a saved schema 3, while schema 3 does not extend a saved schema 4. Stages
// before the last saved one have to stay as they are; the last one may gain or tighten conditions,
// and further stages may follow it.
TEST(SavedResearchLine, ExtensionNarrowsOrProlongsTheSavedLineOnly) {
    const json bet = step("action", "bet");
    const json saved1 = schema1(json::array({bet}));
    // The open range sits on the last stage and the first stage has an empty list, which gives the
    // cases something to narrow, remove or add on either side of that boundary.
    const json saved3 = successive(3, json::array({stage(3, json::array({bet})), [] {
                                                       json s = stage(3, json::array(), via("round 1 call"));
                                                       s["size_ranges"] = json::array({pot_range(0)});
                                                       return s;
                                                   }()}));
    // Schemas 4 and 5 are grown from the schema 3 line by raising the version and adding what the
    // schema requires, with empty condition lists. Rows that compare two schemas therefore differ
    // in version and not in the question asked.
    json saved4 = saved3;
    saved4["schema_version"] = 4;
    for (json& s : saved4["stages"]) s["holding_conditions"] = json::array();
    json saved5 = saved4;
    saved5["schema_version"] = 5;
    saved5["depth_contract"] = qm::event_depth_conditions::contract_pin();
    for (json& s : saved5["stages"]) s["depth_conditions"] = json::array();

    // The value comes in by copy, so an edit made for one row leaves the saved line it starts from
    // unchanged for the rows after it.
    const auto changed = [](json value, const std::function<void(json&)>& edit) {
        edit(value);
        return value;
    };
    struct Case {
        const char* what;
        json selection;
        json saved;
        bool extends;
    };
    // Over the schema-1 line the path works as a prefix: bet then pat begins with bet and extends
    // it, call does not, and the population has to match as well. On the last stage of saved3, the
    // range from 0 with no top may become 100 to 5000 or gain a size_bet_pot range beside it, but
    // emptying the list would widen the line. Adding a range on stage 0 is refused.
    const Case cases[] = {
        {"itself", saved3, saved3, true},
        {"schema 3 whose first path begins with the schema-1 path",
         successive(3, json::array({stage(3, json::array({bet, step("holding", "pat")}))})), saved1, true},
        {"schema 1 with a longer path", schema1(json::array({bet, step("holding", "pat")})), saved1, true},
        {"schema 1 with another population", schema1(json::array({bet}), "misses"), saved1, false},
        {"schema 3 whose path does not begin with it",
         successive(3, json::array({stage(3, json::array({step("action", "call")}))})), saved1, false},
        {"schema 3 over a saved schema 4", saved3, saved4, false},
        {"schema 4 over a saved schema 3", saved4, saved3, true},
        {"schema 5 over a saved schema 5", saved5, saved5, true},
        {"another depth contract",
         changed(saved5, [](json& s) { s["depth_contract"]["version"] = 2; }), saved5, false},
        {"schema 4 over a saved schema 5", saved4, saved5, false},
        {"a stage added", changed(saved3, [](json& s) { s["stages"].push_back(stage(3, json::array(), via("round 2 bet"))); }),
         saved3, true},
        {"a range added on the last stage",
         changed(saved3, [](json& s) { s["stages"][1]["size_ranges"].push_back(
                                          {{"target", SUBJECT}, {"dimension", "size_bet_pot"}, {"lower_bps", 0}, {"upper_bps", nullptr}}); }),
         saved3, true},
        {"the last stage's range narrowed",
         changed(saved3, [](json& s) { s["stages"][1]["size_ranges"][0] = pot_range(100, 5000); }), saved3, true},
        {"the last stage's range removed",
         changed(saved3, [](json& s) { s["stages"][1]["size_ranges"] = json::array(); }), saved3, false},
        {"a range added on an earlier stage",
         changed(saved3, [](json& s) { s["stages"][0]["size_ranges"].push_back(pot_range(0)); }), saved3, false},
        {"an earlier stage's path prolonged",
         changed(saved3, [](json& s) { s["stages"][0]["path"].push_back(step("holding", "pat")); }), saved3, false},
        {"another via on the second stage",
         changed(saved3, [](json& s) { s["stages"][1]["via"]["bucket"] = "round 1 raise"; }), saved3, false},
        {"a holding condition added on the last stage",
         changed(saved4, [](json& s) { s["stages"][1]["holding_conditions"].push_back(holding_condition()); }), saved4,
         true},
        {"fewer stages", changed(saved3, [](json& s) { s["stages"].erase(1); }), saved3, false},
        {"malformed current ranges",
         changed(saved3, [](json& s) { s["stages"][1]["size_ranges"] = "none"; }), saved3, false},
    };
    // The malformed row expects false and not an exception: extends has to answer even when the
    // ranges are a string, and a throw here would end the loop and fail the test.
    for (const auto& c : cases) EXPECT_EQ(srl::extends(c.selection, c.saved), c.extends) << c.what;
}

TEST(SavedResearchLine, ApplySuppliesTheSavedLineAndRefusesAWiderOne) {
    const json bet = step("action", "bet");
    const json saved = successive(3, json::array({stage(3, json::array({bet})), [] {
                                                      json s = stage(3, json::array(), via("round 1 call"));
                                                      s["size_ranges"] = json::array({pot_range(0)});
                                                      return s;
                                                  }()}));
    const json recipe = line(saved, "sizes", "size_facing_pot");
    // This view has neither analysis_selection nor sizing_dimension, so both have to come from the
    // recipe, while group_limit shows that the run's own members stay.
    const json view = {{"dimension", "holding"}, {"group_limit", 10}, {"group_offset", 0}, {"group_search", ""}};

    const json filled = srl::apply(view, recipe);
    EXPECT_EQ(filled["analysis_selection"], saved);
    EXPECT_EQ(filled["sizing_dimension"], "size_facing_pot");
    EXPECT_EQ(filled["group_limit"], 10);

    json own = view;
    // The quantity is not bound by the narrowing rule: the run asks for size_bet_pot, the line
    // saved size_facing_pot, and the run's choice is kept.
    own["sizing_dimension"] = "size_bet_pot";
    json narrower = saved;
    // Going from 0 with no top to 0 up to 10000 on the last stage is a narrowing, so the run's
    // selection goes through instead of the saved one.
    narrower["stages"][1]["size_ranges"][0] = pot_range(0, 10000);
    own["analysis_selection"] = narrower;
    const json kept = srl::apply(own, recipe);
    EXPECT_EQ(kept["sizing_dimension"], "size_bet_pot");
    EXPECT_EQ(kept["analysis_selection"], narrower);

    json earlier = view;
    earlier["analysis_selection"] = saved;
    // This adds a condition, yet it sits on stage 0, before the last saved stage, so apply treats
    // it as a replacement of the saved line.
    earlier["analysis_selection"]["stages"][0]["size_ranges"] = json::array({pot_range(0)});
    EXPECT_EQ(error_text([&] { srl::apply(earlier, recipe); }), srl::WIDENED);
    EXPECT_EQ(srl::WIDENED, std::string("A saved Research line cannot be widened or replaced; return to its saved prefix"));
    EXPECT_EQ(error_text([&] { srl::apply(view, recipe, "later_reveal_unchanged"); }),
              "Saved Research lines require cards recorded before the decision");
}

class SavedLineCards : public qm::testing::WorkbookStore {
protected:
    // The population is opportunities to match samples_mode in draft(); with another one,
    // hydration would refuse the card. From schema 4 the stage also carries a real holding
    // condition, which the game check in a later test needs.
    json saved_selection(int schema = 1) {
        if (schema == 1) return schema1(json::array({step("action", "bet")}), "opportunities");
        json selection = successive(schema, json::array({stage(schema, json::array({step("action", "bet")}))}),
                                    "opportunities");
        if (schema >= 4) selection["stages"][0]["holding_conditions"] = json::array({holding_condition()});
        return selection;
    }

    json line_draft(int schema = 1) {
        json card = draft();
        card["analysis_recipe"] = line(saved_selection(schema));
        return card;
    }
};

TEST_F(SavedLineCards, HydrationKeepsTheLineInTheQuestionAndReadsItBack) {
    const json plain = hydrated(draft());
    const json card = hydrated(line_draft());
    EXPECT_EQ(card["analysis_recipe"], line(saved_selection()));
    EXPECT_NE(card["question_hash"], plain["question_hash"]);
    EXPECT_EQ(wb::draft_card(card), line_draft());
    // The level follows the line's content: a schema-1 line leaves the card at 1, a schema-5 line
    // raises it to 10, the same number the run options demand as transport for event depth.
    EXPECT_EQ(wb::card_level(card), 1);
    EXPECT_EQ(wb::card_level(hydrated(line_draft(5))), 10);

    const json saved = record(json::array({card}));
    insert(saved);
    EXPECT_EQ(read(), saved);
}

TEST_F(SavedLineCards, HydrationAndStoredValidationRefuseForeignLines) {
    // Each call starts from a fresh draft and applies one edit, so edits do not add up. Schema 4
    // is used because its stage has the holding condition that the game edit reaches into.
    const auto hydration = [&](const std::function<void(json&)>& edit) {
        json card = line_draft(4);
        edit(card);
        return error_text([&] { hydrated(card); });
    };
    EXPECT_EQ(hydration([](json&) {}), "(no error)");
    EXPECT_EQ(hydration([](json& c) { c["analysis_recipe"] = json::object(); }),
              "Use one closed versioned saved Research line");
    EXPECT_EQ(hydration([](json& c) { c["presentation"]["samples_mode"] = "hits"; }),
              "Saved Research histories must match the saved line population");
    // Variant and ruleset change together, so the expression names another game consistently and
    // the refusal comes from its disagreement with the card's game.
    EXPECT_EQ(hydration([](json& c) {
                  c["analysis_recipe"]["selection"]["stages"][0]["holding_conditions"][0]["expression"]["game"]["variant"] =
                      "five_card_draw";
                  c["analysis_recipe"]["selection"]["stages"][0]["holding_conditions"][0]["expression"]["game"]["ruleset_id"] =
                      "legacy.five_card_draw.v1";
              }),
              "Holding expressions require the exact selected pure-draw game");

    // A stored card whose line lost its agreement with the histories.
    json stored = hydrated(line_draft());
    stored["presentation"]["samples_mode"] = "misses";
    // The hash is computed again after the edit; otherwise a stale hash could be refused first and
    // the population check might not be reached.
    stored["question_hash"] = wb::question_hash(stored);
    wb::Cards cards(db(), *store->analytics);
    EXPECT_EQ(error_text([&] { cards.validate_card(stored); }), "Saved Research line and history population disagree");
    // A stored line that is not in its normalised form.
    json open = hydrated(line_draft());
    open["analysis_recipe"]["panel"] = "cashflow";
    open["question_hash"] = wb::question_hash(open);
    EXPECT_EQ(error_text([&] { cards.validate_card(open); }), "Use one closed versioned saved Research line");
}

TEST_F(SavedLineCards, RunOptionsApplyTheSavedLine) {
    const json recipe = line(saved_selection());
    const json view = {{"dimension", "holding"}, {"group_limit", 10}, {"group_offset", 0}, {"group_search", ""}};
    const auto options = wb::read_options(db(), {{"view", view}}, "before_decision", false, recipe);
    EXPECT_EQ(options.view["analysis_selection"], saved_selection());

    json wider = view;
    // An empty path drops the saved bet step and so asks about more than the line does, which is
    // the widening that apply refuses.
    wider["analysis_selection"] = schema1(json::array(), "opportunities");
    EXPECT_EQ(error_text([&] { wb::read_options(db(), {{"view", wider}}, "before_decision", false, recipe); }),
              srl::WIDENED);
    // A sample page of a line keeps the line's population.
    const json sample = {{"mode", "hits"}, {"bucket", nullptr}, {"limit", 20}, {"offset", 0}};
    // The generation is taken from the database, so a stale projection cannot be the reason for
    // refusal. The sample asks for hits while the line says opportunities, and the view names no
    // population itself: the line must be applied before the sample is checked.
    const json pinned = {{"view", view}, {"selection", sample},
                         {"expected_generation", qm::stat_research_projection::generation(db())}};
    EXPECT_EQ(error_text([&] { wb::read_options(db(), pinned, "before_decision", true, recipe); }),
              "History sample must match the connected analysis population");
    // Event depth still needs its transport once the line supplies it.
    const json deep = line(saved_selection(5));
    // The view does not mention depth; the schema-5 selection reaches it through the line.
    // Transport 8 is refused and 10 accepted for the same view, which needs the transport check to
    // take the applied line into account.
    EXPECT_EQ(error_text([&] { wb::read_options(db(), {{"view", view}, {"schema_version", 8}}, "before_decision", false, deep); }),
              "Event-depth Research requires explicit workbook transport 10");
    EXPECT_EQ(error_text([&] { wb::read_options(db(), {{"view", view}, {"schema_version", 10}}, "before_decision", false, deep); }),
              "(no error)");
}

}  // namespace saved_research_line_test
