// Prepared research templates: what each catalogue schema lists for a game,
// the template and prepared hashes, the recipe's refusals in order, group
// populations, and unsaved runs of one prepared card.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/research/research_templates.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "research/workbook_fixture.hpp"

namespace {

namespace rt = qm::research_templates;
using nlohmann::json;
using qm::testing::error_text;

// Follows prepared research templates from the catalogue, through a recipe, to a run of one card.
// The catalogue supplies the version and hash that a recipe pins; preparing the recipe gives two
// cards, a question hash for each and one prepared hash; a run sends these back and is refused if
// one no longer matches. Requests also name the dataset and database epoch, and the source
// revision here is passed to each service call. Most tests start from a valid request and change
// one part to reach a given refusal.
constexpr const char* SOURCE = "revision-1";

// Holds builders for the request at each stage. They return plain JSON that a test can alter
// before sending, and a new service is made for each call, so nothing is remembered between
// requests except in the store.
class Templates : public qm::testing::WorkbookStore {
protected:
    // The epoch is read from the store on each call, so a request built after an epoch change
    // names the new one.
    json context() { return {{"expected_dataset", "user"}, {"expected_database_epoch", store->database_epoch}}; }

    // The last argument is a check that the constructor requires; an empty function satisfies it
    // without ever stopping the work.
    rt::ResearchTemplates service() {
        return rt::ResearchTemplates(db(), *store->analytics, [] {});
    }

    // The schema is JSON so that a test can send a number or its text form, and null leaves the
    // field out to get the default. The ruleset follows from the variant: ace_triple gives
    // legacy.ace_triple.v1.
    json catalog(const std::string& variant, const json& schema = nullptr) {
        json params = context();
        params.update({{"family", "draw"}, {"variant", variant}, {"ruleset_id", "legacy." + variant + ".v1"}});
        if (!schema.is_null()) params["schema_version"] = schema;
        return service().catalog(params, "user", SOURCE);
    }

    // Catalogue order is kept, so the list comparisons also fix the order in which templates are
    // offered.
    static std::vector<std::string> ids(const json& answer) {
        std::vector<std::string> out;
        for (const json& entry : answer["templates"]) out.push_back(entry["id"]);
        return out;
    }

    // An id that is not listed gives null, which tests use to check for absence and the recipe
    // builder uses to choose its fallback values.
    static json entry(const json& answer, const std::string& id) {
        for (const json& item : answer["templates"]) {
            if (item["id"] == id) return item;
        }
        return nullptr;
    }

    // Version and hash come from the deuce_triple catalogue at the given schema. If the id is not
    // listed there, version 1 and 64 zeros keep the recipe well formed, so the refusal concerns
    // the study and not a missing field. The default population is the account Ann at Club.
    json recipe(const std::string& id, int64_t schema = 1, const json& population = nullptr) {
        const json listed = entry(catalog("deuce_triple", schema), id);
        return {{"filters", filters()},
                {"population",
                 population.is_null() ? json{{"kind", "account"}, {"room", "Club"}, {"player", "Ann"}} : population},
                {"template_id", id},
                {"template_version", listed.is_null() ? json(1) : listed["version"]},
                {"expected_template_hash", listed.is_null() ? json(std::string(64, '0')) : listed["template_hash"]}};
    }

    // The pin field is always sent. Null means a first preparation with nothing to compare; a hash
    // asks the service to confirm that it still gets the same result.
    json prepare_body(const json& recipe, int64_t schema = 1, const json& pin = nullptr) {
        json body = context();
        body.update({{"recipe", recipe}, {"schema_version", schema}, {"expected_prepared_hash", pin}});
        return body;
    }

    json prepare(const json& recipe, int64_t schema = 1) {
        return service().prepare(prepare_body(recipe, schema), "user", SOURCE);
    }

    // Any card other than b takes the question hash of the first card, so a wrong card name can be
    // tested with an otherwise complete body. Both generations are null, which an ordinary run
    // accepts but a request for hands does not.
    json run_body(const json& prepared, const std::string& card = "a") {
        json body = prepare_body(prepared["recipe"], prepared["schema_version"], prepared["prepared_hash"]);
        body.update({{"card", card},
                     {"view", {{"dimension", "action"}, {"group_limit", 25}, {"group_offset", 0}, {"group_search", ""}}},
                     {"refinements", json::array()},
                     {"expected_generation", nullptr},
                     {"expected_retrospective_generation", nullptr},
                     {"expected_question_hash", prepared["cards"][card == "b" ? 1 : 0]["question_hash"]},
                     {"expected_source_revision", SOURCE}});
        return body;
    }

    // The revision comes from the saved group, so the request matches the store until the group is
    // saved with other members.
    json group_population() { return {{"kind", "group"}, {"alias_id", "regs"}, {"alias_revision", group["revision"]}}; }

    // The body is taken by value, so the caller's copy stays unchanged. The merge is shallow: a
    // new population or filters object replaces the old one whole.
    static json with(json body, const json& changes) {
        body.update(changes);
        return body;
    }
};

TEST_F(Templates, EachSchemaListsItsTemplatesForTheGame) {
    const std::vector<std::string> first = {"opening-responses", "blind-defence",    "continuation-betting", "final-pat",
                                            "keeping-pat",       "drawing-into-pat", "later-barrels"};
    // The one-draw game gets four of the seven studies; the last three are left out.
    EXPECT_EQ(ids(catalog("five_card_draw")),
              (std::vector<std::string>{"opening-responses", "blind-defence", "continuation-betting", "final-pat"}));
    EXPECT_EQ(ids(catalog("deuce_triple")), first);

    std::vector<std::string> third = first;
    // Schema 3 adds to the end of the list, leaving the earlier order as it was.
    third.push_back("facing-new-pat");
    EXPECT_EQ(ids(catalog("ace_triple", 3)), third);
    // The caller study is offered for deuce_triple but not for ace_triple, which was checked just
    // before with the shorter list.
    third.push_back("caller-vs-first-raiser");
    EXPECT_EQ(ids(catalog("deuce_triple", "3")), third);  // the query form of the schema
    // The same id has version 1 under schema 3 and version 2 under schema 4, so a recipe must name
    // the version as well as the id.
    EXPECT_EQ(entry(catalog("deuce_triple", 3), "caller-vs-first-raiser")["version"], 1);
    EXPECT_EQ(entry(catalog("deuce_triple", 4), "caller-vs-first-raiser")["version"], 2);

    // These templates are recognised by the closing words of their description, so rewording that
    // sentence changes the counts below.
    const auto composed = [](const json& answer) {
        int count = 0;
        for (const json& item : answer["templates"]) {
            count += std::string(item["description"]).ends_with("separate documented populations.") ? 1 : 0;
        }
        return count;
    };
    const json single = catalog("deuce_single", 5);
    EXPECT_EQ(composed(single), 6);
    // Absent from the schema 5 list, though a recipe for this study can still be prepared, as a
    // later test shows.
    EXPECT_TRUE(entry(single, "blind-defence").is_null());
    EXPECT_TRUE(entry(single, "position-opening-responses").is_null());
    EXPECT_FALSE(entry(single, "bvb-bb-call-or-three-bet").is_null());
    const json triple = catalog("deuce_triple", 6);
    // Twelve of the 23 templates have the composed description, which leaves eleven without it.
    EXPECT_EQ(composed(triple), 12);
    EXPECT_EQ(triple["templates"].size(), 23u);
    // The request named only family, variant and ruleset; the number of draws is added by the
    // service.
    EXPECT_EQ(triple["game"], (json{{"family", "draw"},
                                    {"variant", "deuce_triple"},
                                    {"ruleset_id", "legacy.deuce_triple.v1"},
                                    {"draws", 3}}));
    EXPECT_EQ(triple["kind"], "research_workbook_templates");
    EXPECT_EQ(triple["source_revision"], SOURCE);
}

TEST_F(Templates, TheFinalDrawResolvesForTheGame) {
    // One template id leads to different statistics, because the final draw is round 1 in a
    // one-draw game and round 3 in a three-draw game.
    const struct {
        const char* variant;
        const char* statistic;
        int round;
    } cases[] = {{"five_card_draw", "bet_pat_vs_draw_draw_1", 1}, {"deuce_triple", "bet_pat_vs_draw_draw_3", 3}};
    for (const auto& c : cases) {
        const json card = entry(catalog(c.variant), "final-pat")["cards"][0];
        EXPECT_EQ(card["definition"]["id"], c.statistic) << c.variant;
        EXPECT_EQ(card["controls"]["round"], c.round) << c.variant;
        EXPECT_EQ(card["presentation"]["dimension"], "opponent_draw") << c.variant;
        // The second card must follow the same round as the first, so five_card_draw gives
        // fold_vs_pat_draw_1 and deuce_triple gives fold_vs_pat_draw_3.
        EXPECT_EQ(entry(catalog(c.variant), "final-pat")["cards"][1]["definition"]["id"],
                  std::string("fold_vs_pat_draw_") + std::to_string(c.round));
    }
}

TEST_F(Templates, CardFormsFollowTheSchema) {
    const json first = entry(catalog("deuce_triple", 1), "opening-responses")["cards"][0];
    // Schema 1 leaves these fields out altogether, whereas schema 2 includes them with null or an
    // empty list. Presence is tested with contains, since reading a missing key from a const
    // object is not allowed.
    EXPECT_FALSE(first.contains("prior_line"));
    EXPECT_FALSE(first.contains("constraints"));
    const json second = entry(catalog("deuce_triple", 2), "opening-responses")["cards"][0];
    EXPECT_EQ(second["prior_line"], nullptr);
    EXPECT_EQ(second["constraints"], json::array());
    EXPECT_EQ(second["numeric_constraints"], json::array());

    // From schema 5 a line is shown as the normaliser writes it.
    const json raw = entry(catalog("deuce_triple", 4), "facing-new-pat")["cards"][0]["prior_line"];
    const json shown = entry(catalog("deuce_triple", 5), "facing-new-pat")["cards"][0]["prior_line"];
    // Normalising the schema 4 line must give the schema 5 line exactly, so the two schemas differ
    // in how the line is written and not in what it asks.
    EXPECT_EQ(shown, qm::prior_lines::normalize(raw));
    // These two values fix the raw form, so the comparison above cannot pass merely because schema
    // 4 changed along with schema 5.
    EXPECT_EQ(raw["steps"][0]["round"], 1);
    EXPECT_EQ(raw["steps"][1]["count"], 0);
}

TEST_F(Templates, AvailableCardsCarryTheirPinnedDefinition) {
    const json opening = entry(catalog("deuce_triple"), "opening-responses");
    // The availability check ends the test on failure and prints the whole entry, which includes
    // the reason for being unavailable.
    ASSERT_EQ(opening["available"], true) << opening.dump();
    EXPECT_EQ(opening["unavailable_reason"], nullptr);
    const json card = opening["cards"][0];
    // The definition is fetched directly from analytics and hashed here, so the card is compared
    // with a separately computed value.
    const json body = store->analytics->definition("cold_call_open", 1);
    EXPECT_EQ(card["definition"]["definition_hash"], qm::hud_manifest::canonical_hash(body));
    EXPECT_EQ(card["description"], body["description"]);
}

TEST_F(Templates, EveryOfferedTemplateIsAvailableAndPrepares) {
    const json catalogue = catalog("deuce_triple", 6);
    for (const json& item : catalogue["templates"]) {
        EXPECT_EQ(item["available"], true) << item["id"];
        // The recipe is built from the listed entry itself, which avoids asking for the catalogue
        // again for each template.
        const json pair = {{"filters", filters()},
                           {"population", {{"kind", "account"}, {"room", "Club"}, {"player", "Ann"}}},
                           {"template_id", item["id"]},
                           {"template_version", item["version"]},
                           {"expected_template_hash", item["template_hash"]}};
        // A failed expectation does not end the loop, so one run names each template that cannot
        // be prepared.
        EXPECT_EQ(error_text([&] { prepare(pair, 6); }), "(no error)") << item["id"];
    }
}

TEST_F(Templates, TheTemplateHashIgnoresTheEpochButThePreparedHashNamesIt) {
    const json before = catalog("deuce_triple", 2);
    const json prepared = prepare(recipe("opening-responses", 2), 2);
    // Changes the epoch kept in the database. The store holds its own copy, which is what the
    // request builder reads, so both must change; otherwise requests would name the old epoch and
    // be refused.
    auto update = db().prepare("UPDATE meta SET value=?1 WHERE key='database_epoch'");
    update.bind(1, std::string(32, 'e')).run();
    store->database_epoch = std::string(32, 'e');
    const json after = catalog("deuce_triple", 2);
    // The sizes must match before the loop uses one index for both lists.
    ASSERT_EQ(before["templates"].size(), after["templates"].size());
    for (std::size_t i = 0; i < before["templates"].size(); ++i) {
        EXPECT_EQ(before["templates"][i]["template_hash"], after["templates"][i]["template_hash"]);
    }
    // The old recipe is accepted because its template hash does not cover the epoch. The result
    // has equal cards under another prepared hash, so a pin taken before the change no longer
    // matches.
    const json again = prepare(prepared["recipe"], 2);
    EXPECT_NE(again["prepared_hash"], prepared["prepared_hash"]);
    EXPECT_EQ(again["cards"], prepared["cards"]);

    // The game is hashed too: the same template for another game differs.
    EXPECT_NE(entry(catalog("ace_triple", 2), "opening-responses")["template_hash"],
              entry(after, "opening-responses")["template_hash"]);
}

TEST_F(Templates, CatalogueRequestsAreRefused) {
    json good = context();
    good.update({{"family", "draw"}, {"variant", "deuce_triple"}, {"ruleset_id", "legacy.deuce_triple.v1"}});
    // Schema 7 is above the highest version used here, and the text 01 is refused for its leading
    // zero although 3 as text is accepted. The hybrid case pairs deuce_triple with the ruleset of
    // deuce_single, so each value is known but the pair is not.
    const struct {
        const char* what;
        json params;
        std::string message;
    } cases[] = {
        {"unknown member", with(good, {{"limit", 1}}), "Saved Research template catalogue request has unsupported or missing fields"},
        {"schema 7", with(good, {{"schema_version", "7"}}), "Template catalogue schema requires a bounded whole number"},
        {"schema text", with(good, {{"schema_version", "01"}}), "Template catalogue schema requires a bounded whole number"},
        {"other dataset", with(good, {{"expected_dataset", "demo"}}), "The Saved Research database changed"},
        {"other epoch", with(good, {{"expected_database_epoch", std::string(32, 'a')}}),
         "The Saved Research database epoch changed"},
        {"hybrid ruleset", with(good, {{"ruleset_id", "legacy.deuce_single.v1"}}),
         "Prepared studies require one exact supported pure-draw game and ruleset"},
        {"community family", with(good, {{"family", "draw_community"}}),
         "Prepared studies require one exact supported pure-draw game and ruleset"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_text([&] { service().catalog(c.params, "user", SOURCE); }), c.message) << c.what;
    }
    EXPECT_EQ(error_text([&] { service().catalog(good, "user", ""); }), "Provide the exact ephemeral source revision");
    // The type is checked as well as the message, because a caller needs it to tell a changed
    // database from a malformed request.
    EXPECT_THROW(service().catalog(with(good, {{"expected_dataset", "demo"}}), "user", SOURCE),
                 qm::research_workbooks::ResearchWorkbookConflict);
}

TEST_F(Templates, RecipesAreCheckedInOrder) {
    const json good = recipe("keeping-pat");
    json partial = filters();
    // Leaving out one field is enough for refusal; a filter set has to be complete.
    partial.erase("currency");
    json spelled = filters();
    // The scale is sent as text instead of a number. The filters must already be in canonical
    // form, so the value is refused rather than converted.
    spelled["unit_scale"] = "100";
    // These filters name another game than the one the recipe's hash was taken for. The refusal
    // speaks of the number of draws, not of a changed template, so the game is checked before the
    // hash.
    json single = qm::testing::workbook_filters();
    single["variant"] = "deuce_single";
    single["ruleset_id"] = "legacy.deuce_single.v1";
    json ace = qm::testing::workbook_filters();
    ace["variant"] = "ace_triple";
    ace["ruleset_id"] = "legacy.ace_triple.v1";
    // At schema 4 this recipe carries version 2, so setting it back to 1 below gives the
    // superseded revision.
    json caller = recipe("caller-vs-first-raiser", 4);
    // The rows follow the order of the checks: fields, study, filters, game, hash, then
    // population. The study not yet offered has a placeholder hash of zeros, yet the message is
    // about its revision, so that check comes before the hash. Reordering the checks would change
    // which message such a request gets.
    const struct {
        const char* what;
        json recipe;
        int64_t schema;
        std::string message;
    } cases[] = {
        {"extra member", with(good, {{"note", 1}}), 1, "Saved Research prepared recipe has unsupported or missing fields"},
        {"version zero", with(good, {{"template_version", 0}}), 1, "Template version requires a bounded whole number"},
        {"numeric id", with(good, {{"template_id", 7}}), 1, "Choose an exact prepared study"},
        {"not yet offered", recipe("facing-new-pat"), 1, "This prepared study revision is unavailable"},
        {"superseded revision", with(caller, {{"template_version", 1}}), 4, "This prepared study revision is unavailable"},
        {"bad hash", with(good, {{"expected_template_hash", "ABC"}}), 1, "Provide an exact Saved Research hash"},
        {"partial filters", with(good, {{"filters", partial}}), 1, "Prepared studies require complete canonical report filters"},
        {"spelled filters", with(good, {{"filters", spelled}}), 1, "Prepared studies require complete canonical report filters"},
        {"single draw", with(good, {{"filters", single}}), 1, "This prepared study requires an actual three-draw game"},
        {"caller elsewhere", with(caller, {{"filters", ace}}), 4, "This caller study requires exact 2\u20137 Triple Draw"},
        {"stale template", with(good, {{"expected_template_hash", std::string(64, 'a')}}), 1,
         "The pinned template changed; reopen its catalogue"},
        {"population list", with(good, {{"population", json::array()}}), 1,
         "Choose one exact prepared account or frozen research group"},
        {"person alias kind", with(good, {{"population", {{"kind", "person"}}}}), 1,
         "Prepared studies require one exact account or research group"},
        {"account extra", with(good, {{"population", {{"kind", "account"}, {"room", "Club"}, {"player", "Ann"}, {"x", 1}}}}),
         1, "Saved Research prepared account has unsupported or missing fields"},
        {"tab in player", with(good, {{"population", {{"kind", "account"}, {"room", "Club"}, {"player", "A\tn"}}}}), 1,
         "Player must be bounded plain text"},
        {"group without revision", with(good, {{"population", {{"kind", "group"}, {"alias_id", "regs"}}}}), 1,
         "Saved Research prepared group has unsupported or missing fields"},
        {"group bad revision",
         with(good, {{"population", {{"kind", "group"}, {"alias_id", "regs"}, {"alias_revision", "x"}}}}), 1,
         "Provide the current alias revision"},
        {"group numeric id",
         with(good, {{"population", {{"kind", "group"}, {"alias_id", 4}, {"alias_revision", std::string(64, 'a')}}}}), 1,
         "Choose an exact frozen group ID"},
        {"group moved",
         with(good, {{"population", {{"kind", "group"}, {"alias_id", "regs"}, {"alias_revision", std::string(64, 'a')}}}}),
         1, "The prepared group changed or is unavailable"},
        {"other account than filters",
         with(good, {{"population", {{"kind", "account"}, {"room", "Club"}, {"player", "Dee"}}}}), 1,
         "The account must equal the exact room/player filters"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_text([&] { prepare(c.recipe, c.schema); }), c.message) << c.what;
    }
}

TEST_F(Templates, APreparedPairIsTwoHydratedCardsUnderItsHash) {
    const json prepared = prepare(recipe("keeping-pat"));
    EXPECT_EQ(prepared["kind"], "prepared_research_workbook");
    EXPECT_EQ(prepared["template"]["id"], "keeping-pat");
    // The exact size makes the test fail when a member is added to the template block, even if the
    // known ones are unchanged.
    EXPECT_EQ(prepared["template"].size(), 5u);
    ASSERT_EQ(prepared["cards"].size(), 2u);
    // Both cards must carry the full context, as either one can be run alone.
    for (const json& card : prepared["cards"]) {
        EXPECT_EQ(card["holding_basis"], "before_decision");
        EXPECT_EQ(card["population"]["player"], "Ann");
        EXPECT_EQ(card["controls"]["decision"], "draw");
        EXPECT_EQ(card["question_hash"].get<std::string>().size(), 64u);
    }
    // The second card has its own statistic, so the pair is not one question repeated.
    EXPECT_EQ(prepared["cards"][1]["definition"]["id"], "break_pat_draw_3");

    // The pin is checked against the rebuilt recipe.
    const json pinned = prepare_body(prepared["recipe"], 1, prepared["prepared_hash"]);
    // Preparing the returned recipe again gives the same hash, which is what lets a run rebuild
    // the questions and compare them.
    EXPECT_EQ(service().prepare(pinned, "user", SOURCE)["prepared_hash"], prepared["prepared_hash"]);
    EXPECT_EQ(error_text([&] {
                  service().prepare(with(pinned, {{"expected_prepared_hash", std::string(64, 'b')}}), "user", SOURCE);
              }),
              "The prepared questions or database epoch changed; inspect the recipes again");
    EXPECT_EQ(error_text([&] { service().prepare(with(pinned, {{"schema_version", 7}}), "user", SOURCE); }),
              "Prepared request schema requires a bounded whole number");
    EXPECT_EQ(error_text([&] { service().prepare(with(pinned, {{"extra", 1}}), "user", SOURCE); }),
              "Saved Research prepare request has unsupported or missing fields");
}

TEST_F(Templates, AHiddenTemplateStillPreparesFromItsRecipe) {
    // Its schema-4 catalogue entry has the same form (no line to normalise).
    json hidden = recipe("blind-defence", 4);
    // Guards the set-up: a hash of zeros would mean that schema 4 does not list the study, and the
    // test would then fail later for an unrelated reason.
    ASSERT_NE(hidden["expected_template_hash"], std::string(64, '0'));
    // The hash was taken at schema 4 and the preparation runs at schema 5, so the two must agree
    // for the recipe to be accepted.
    const json prepared = prepare(hidden, 5);
    EXPECT_EQ(prepared["template"]["id"], "blind-defence");
    EXPECT_EQ(prepared["template"]["template_hash"], hidden["expected_template_hash"]);
}

TEST_F(Templates, AGroupPopulationIsFrozenAtItsRevision) {
    json group_recipe = recipe("keeping-pat", 1, group_population());
    // A group covers several accounts, so its recipe uses filters without a player, unlike the
    // account recipe, whose filters must equal its account.
    group_recipe["filters"] = filters("");
    const json prepared = prepare(group_recipe);
    // The recipe sent only the group's id and revision; the name and both members are filled in
    // from the stored alias.
    EXPECT_EQ(prepared["cards"][0]["population"]["name"], "Regulars");
    EXPECT_EQ(prepared["cards"][0]["population"]["members"].size(), 2u);

    store->save_alias({{"id", "people"},
                       {"name", "Ann herself"},
                       {"kind", "person"},
                       {"members", json::array({{{"room", "Club"}, {"player", "Ann"}}})}});
    // The current revision is read back so that the request is up to date, and the refusal can
    // only come from the alias being a person.
    const json person = qm::alias_scope::read_alias(db(), "people");
    json person_recipe = group_recipe;
    person_recipe["population"] = {{"kind", "group"}, {"alias_id", "people"}, {"alias_revision", person["revision"]}};
    EXPECT_EQ(error_text([&] { prepare(person_recipe); }),
              "Prepared studies accept research groups, not person or HUD authority");

    // A membership change between prepare and a run is a conflict.
    store->save_alias({{"id", "regs"},
                       {"name", "Regulars"},
                       {"kind", "group"},
                       {"members", json::array({{{"room", "Club"}, {"player", "Ann"}}})}});
    // The group was saved again under the same id with one member instead of two. The prepared
    // recipe still holds the earlier revision, so the run is refused instead of answering for a
    // different set of players.
    EXPECT_THROW(service().research(run_body(prepared), "user", SOURCE), rt::ResearchTemplateConflict);
}

TEST_F(Templates, RunsArePinnedToTheirPreparedQuestion) {
    const json prepared = prepare(recipe("opening-responses"));
    const json body = run_body(prepared);
    // A valid choice of hands, used to get past the field check and reach the generation check.
    const json sample = {{"mode", "opportunities"}, {"bucket", nullptr}, {"limit", 5}, {"offset", 0}};
    // The flag tells whether the call asks for hands. Such a call needs a selection, and once it
    // has one, the null generations that a plain run accepts are refused. The causal field is
    // refused here because the opening study does not use that generation.
    const struct {
        const char* what;
        json body;
        bool hands;
        std::string message;
    } cases[] = {
        {"card c", with(body, {{"card", "c"}}), false, "Choose prepared card a or b"},
        {"other source", with(body, {{"expected_source_revision", "revision-2"}}), false, "Source changed \u2014 Run both again"},
        {"prepared moved", with(body, {{"expected_prepared_hash", std::string(64, 'c')}}), false,
         "The exact prepared questions changed; inspect them again"},
        {"question moved", with(body, {{"expected_question_hash", std::string(64, 'c')}}), false,
         "The prepared card question changed"},
        {"extra member", with(body, {{"colour", 1}}), false,
         "Saved Research prepared Research request has unsupported or missing fields"},
        {"hands without selection", body, true, "Saved Research prepared hands request has unsupported or missing fields"},
        {"hands without generation", with(body, {{"selection", sample}}), true,
         "Exact Research hands require current projection generation pins"},
        {"borrowed causal pin", with(body, {{"expected_causal_wager_generation", "1"}}), false,
         "An ordinary selected question cannot borrow causal wager authority"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_text([&] { service().research(c.body, "user", SOURCE, c.hands); }), c.message) << c.what;
    }
    // The second card is run here, so a service that always used the first would return the wrong
    // question hash.
    const auto result = service().research(run_body(prepared, "b"), "user", SOURCE);
    const auto& context = result["prepared_context"];
    EXPECT_EQ(context["card"], "b");
    EXPECT_EQ(context["prepared_hash"], prepared["prepared_hash"]);
    EXPECT_EQ(context["question_hash"], prepared["cards"][1]["question_hash"]);
    EXPECT_EQ(context["source_revision"], SOURCE);
    EXPECT_EQ(context["schema_version"], 1);
    // A question that does not depend on the causal generation leaves the field out, rather than
    // returning it as null.
    EXPECT_FALSE(result.contains("causal_wager_generation"));
}

TEST_F(Templates, ACausalCallerCardPinsItsWagerGeneration) {
    const json prepared = prepare(recipe("caller-vs-first-raiser", 4), 4);
    const json body = run_body(prepared);
    // The body is complete for an ordinary card but lacks the causal field, so leaving that field
    // out is an error and not a request for the latest generation.
    EXPECT_EQ(error_text([&] { service().research(body, "user", SOURCE); }),
              "The selected causal question requires transport 4 and its generation field");
    // Null is accepted once the field is present: the caller has no generation to pin yet, and the
    // answer returns the field.
    const auto result = service().research(with(body, {{"expected_causal_wager_generation", nullptr}}), "user", SOURCE);
    EXPECT_TRUE(result.contains("causal_wager_generation"));
    EXPECT_EQ(result["prepared_context"]["schema_version"], 4);
}

TEST_F(Templates, TheServiceNeedsACheck) {
    // The refusal comes from the constructor, so a service without a check never exists long
    // enough to take a request.
    EXPECT_EQ(error_text([&] { rt::ResearchTemplates(db(), *store->analytics, nullptr); }),
              "Prepared Research check must be callable");
}

}  // namespace
