// Saved exact studies: a profile-rooted card hydrated against the current
// database and read back unchanged, the recipe refusals, the frozen alias
// proof and the question hash, the locked controls of an ordinary root,
// and a run whose answer is re-checked before publication; then studies
// continued through a certified response outcome, and saved line-tendency
// questions with and without a bookmarked line.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/lines/line_tendencies_v2.hpp"
#include "quill_mark/lines/line_tendency_focus.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"
#include "quill_mark/projections/revealed_range_projection.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/research/profile_statistic_breakdown.hpp"
#include "quill_mark/research/research_workbooks.hpp"
#include "quill_mark/research/saved_exact_studies.hpp"
#include "quill_mark/conditions/event_depth.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/storage/queries/table_replays.hpp"
#include "research/profile_fixture.hpp"
#include "research/research_store_fixture.hpp"
#include "research/workbook_fixture.hpp"
#include "spots/response_hands.hpp"
#include "support/error_text.hpp"

namespace saved_exact_studies_test {

namespace ses = qm::saved_exact_studies;
namespace wb = qm::research_workbooks;
using nlohmann::json;
using nlohmann::ordered_json;
using qm::testing::error_text;

// Whether any object member at any depth begins with "_".
bool has_private(const ordered_json& value) {
    // Descends through arrays and objects and stops at the first hit; plain values give false. For
    // [{"a": {"_b": 1}}] the key "a" passes, then the search goes into its value and "_b" returns
    // true.
    if (value.is_array()) {
        for (const auto& item : value)
            if (has_private(item)) return true;
    }
    if (!value.is_object()) return false;
    for (const auto& [key, item] : value.items()) {
        // The key is tested before its value, so a private member counts even when its value is
        // null or empty.
        if (key.starts_with("_") || has_private(item)) return true;
    }
    return false;
}

// The message of the `Conflict` that `body` raises, or what happened instead.
template <class Conflict>
std::string conflict(const std::function<void()>& body) {
    // The specific type has to be caught before std::exception, which would otherwise take it as
    // well. The prefix in the second handler keeps an error of the wrong type from matching, even
    // when its text is the expected one.
    try {
        body();
    } catch (const Conflict& error) {
        return error.what();
    } catch (const std::exception& error) {
        return std::string("another error: ") + error.what();
    }
    // Same words as error_text() gives for a call that raises nothing, so both helpers can be
    // compared in the same way.
    return "(no error)";
}

// A run of a stored card on a facade over the store's connection, and the
// study request of the current source.
ordered_json run_study(qm::store::Store& store, const json& card, const json& body, bool hands) {
    // The revision is read for each run, so the facade is current even after a test has changed
    // the store. A test that wants an outdated source has to put it in the request body.
    qm::report_service::ReportService reports(*store.db, {.source_revision = store.read_revision()});
    return ses::execute(reports, card, body, hands);
}
json study_body(qm::store::Store& store, const json& generation, const json& selection) {
    // With a null generation and a null selection this asks for a fresh run. A page of source
    // hands needs both, with the generation taken from an earlier result.
    return {{"expected_source_revision", store.read_revision()},
            {"expected_generation", generation},
            {"selection", selection}};
}

json research_recipe(const json& root, const json& controls = json::object()) {
    // The members form a closed set, so response_branch is written as null instead of being left
    // out. Branch tests replace that null with an object.
    return {{"kind", "research"}, {"schema_version", 1}, {"panel", "actions"},
            {"root", root},       {"controls", controls}, {"response_branch", nullptr}};
}

json study_card(const json& recipe, const std::string& label = "Button study") {
    // A draft has just these three members. The authority and the question hash are added by
    // hydration, and a draft that already carries them is refused.
    return {{"key", "a"}, {"label", label}, {"study_recipe", recipe}};
}

// The helpers follow a card's life: a draft is built, hydrate() pins it to the current database,
// validate() checks the stored form and run() executes it. Each test steps in at one of these
// points with something changed.
class ExactProfileStudies : public qm::testing::ProfileStore {
protected:
    // The population is used twice, once to derive the filters and once as the stored selector, so
    // both describe the same players. The dimension is also written in both places and has to stay
    // equal.
    json selection(const json& population = account("Bob"), const json& bucket = nullptr) {
        const json pinned = builtin("vpip");
        // The canonical filters the breakdown itself answers with.
        const json filters =
            qm::profile_statistic_breakdown::request(breakdown_request(pinned, "position_vs_opponent", population));
        return {{"schema_version", 1}, {"filters", filters},       {"population", population},
                {"statistic", pinned}, {"dimension", "position_vs_opponent"}, {"bucket", bucket}};
    }

    // Controls stay empty unless a test passes some, which leaves the statistic and the population
    // as the whole question.
    json profile_card(const json& population = account("Bob"), const json& controls = json::object()) {
        return study_card(research_recipe({{"kind", "profile"}, {"selection", selection(population)}}, controls));
    }

    // A new engine and a new card service are made on each call, so no state from an earlier
    // hydration can hide a change in the database.
    json hydrate(const json& card) {
        qm::analytics::Analytics engine(*store->db, false);
        wb::Cards cards(*store->db, engine);
        return cards.hydrate(card, true);
    }

    // Returns nothing; a refusal arrives as an exception, which the tests read through
    // error_text().
    void validate(const json& card) {
        qm::analytics::Analytics engine(*store->db, false);
        wb::Cards cards(*store->db, engine);
        cards.validate_card(card);
    }

    // Saves Bob before Ann, then reads the alias back for its revision. The selector carries just
    // the id and that revision; the members enter the card when it is hydrated. Calling this again
    // saves the alias again.
    json group_alias() {
        store->save_alias({{"id", "pair"}, {"name", "Pair"}, {"kind", "group"},
                           {"members", json::array({{{"room", "PokerStars"}, {"player", "Bob"}},
                                                    {{"room", "PokerStars"}, {"player", "Ann"}}})}});
        const json alias = qm::alias_scope::read_alias(*store->db, "pair");
        return {{"kind", "alias"}, {"id", "pair"}, {"revision", alias["revision"]}};
    }

    // Set hands to ask for a page of source hands instead of the report.
    ordered_json run(const json& card, const json& body, bool hands = false) {
        return run_study(*store, card, body, hands);
    }

    // The defaults describe a first run, before any generation has been captured.
    json body(const json& generation = nullptr, const json& selection = nullptr) {
        return study_body(*store, generation, selection);
    }
};

// Hydration adds the full definition and the resolved population beside the selection. Removing
// those additions must give the draft back exactly, which is what lets a stored card be opened
// again for editing.
TEST_F(ExactProfileStudies, AProfileCardPinsItsDefinitionAndPopulationAndReadsBackUnchanged) {
    const json draft = profile_card();
    const json stored = hydrate(draft);
    const json& authority = stored["study_recipe"]["root"]["authority"];
    // The whole definition body is frozen, not just its hash, so the stored card can later be
    // checked against itself.
    EXPECT_EQ(authority["definition"]["body"], qm::analytics::Analytics(*store->db).definition("vpip"));
    EXPECT_EQ(authority["population"], account("Bob"));
    // The hash is recomputed from the stored card by the same public functions, so any change to
    // question_value() changes the identity of saved questions.
    EXPECT_EQ(stored["question_hash"], qm::hud_manifest::canonical_hash(ses::question_value(stored)));
    EXPECT_EQ(error_text([&] { validate(stored); }), "(no error)");
    EXPECT_EQ(ses::draft(stored), draft);
    // The general workbook function must agree with the study's own draft function on exact cards.
    EXPECT_EQ(wb::draft_card(stored), draft);
    EXPECT_EQ(wb::card_level(stored), 8);
    // The summary reduces the frozen authority to a name and a member count, without exposing
    // recipe or definition.
    EXPECT_EQ(ses::summary(stored),
              json({{"key", "a"}, {"label", "Button study"}, {"study_kind", "research"},
                    {"population", {{"kind", "account"}, {"name", "Bob"}, {"member_count", 1}}},
                    {"question_hash", stored["question_hash"]}}));

    // A label is not part of the question; the frozen alias revision is.
    EXPECT_EQ(hydrate(study_card(draft["study_recipe"], "Renamed"))["question_hash"], stored["question_hash"]);
    const json frozen = hydrate(profile_card(group_alias()));
    const json proof = frozen["study_recipe"]["root"]["authority"]["population"];
    EXPECT_EQ(proof["alias_kind"], "group");
    // The roster was saved as Bob, Ann and is frozen as Ann, Bob. A fixed member order makes the
    // hash independent of the order in which members were entered.
    EXPECT_EQ(proof["members"], json::parse(R"([{"player":"Ann","room":"PokerStars"},{"player":"Bob","room":"PokerStars"}])"));
    // The expected revision makes this save conditional on the alias still being the one that was
    // frozen.
    store->save_alias({{"id", "pair"}, {"name", "Pair again"}, {"kind", "group"},
                       {"members", proof["members"]}, {"expected_revision", proof["revision"]}});
    // group_alias() saves the first name and the same members again, so the alias reads as it did
    // at the start. The hash still differs, because the question is tied to the revision and not
    // just to the roster.
    const json renamed = hydrate(profile_card(group_alias()));
    EXPECT_NE(renamed["question_hash"], frozen["question_hash"]);
}

// Each case changes one thing in an acceptable draft and expects one exact message. The messages
// also show which check answers first, so reordering checks in the hydration can break cases whose
// input violates two rules.
TEST_F(ExactProfileStudies, HydrationRefusesForeignRecipesAndBorrowedAuthority) {
    const json root = {{"kind", "profile"}, {"selection", selection()}};
    // The change is a function instead of a finished card, so a case states just its difference
    // from the good draft.
    struct Case {
        const char* what;
        std::function<void(json&)> change;
        std::string message;
    };
    const Case cases[] = {
        {"research schema 2", [](json& c) { c["study_recipe"]["schema_version"] = 2; },
         "Research recipes retain their original versioned selection contract"},
        {"table line schema 5", [](json& c) { c["study_recipe"] = {{"kind", "line_explorer"}, {"schema_version", 5}}; },
         "Use one versioned exact study recipe"},
        {"unknown kind", [](json& c) { c["study_recipe"]["kind"] = "matrix"; }, "Choose a supported exact study kind"},
        {"line tendencies without a question", [](json& c) { c["study_recipe"] = {{"kind", "line_tendencies"}, {"schema_version", 1}}; },
         "Saved exact study Line tendencies recipe has unsupported or missing fields"},
        {"response branch without a line",
         [](json& c) { c["study_recipe"]["response_branch"] = {{"family", "wager"}, {"outcome", "faced_raise"}}; },
         "Saved exact study response branch has unsupported or missing fields"},
        {"draft carrying authority",
         [](json& c) { c["study_recipe"]["root"]["authority"] = json::object(); },
         "Saved exact study profile authority has unsupported or missing fields"},
        {"extra recipe member", [](json& c) { c["study_recipe"]["note"] = 1; },
         "Saved exact study Research recipe has unsupported or missing fields"},
        {"unknown panel", [](json& c) { c["study_recipe"]["panel"] = "lines"; }, "Choose one existing Research panel"},
        {"sample authority in controls", [](json& c) { c["study_recipe"]["controls"]["expected_generation"] = "1"; },
         "Saved exact study controls must be reusable semantic selectors"},
        {"unknown decision", [](json& c) { c["study_recipe"]["controls"]["decision"] = "river"; },
         "Saved exact study has an unsupported decision"},
        {"round 4", [](json& c) { c["study_recipe"]["controls"]["round"] = 4; }, "Saved exact study requires a bounded round"},
        {"group limit 101", [](json& c) { c["study_recipe"]["controls"]["group_limit"] = 101; },
         "Saved exact study requires a bounded group_limit"},
        {"another root", [](json& c) { c["study_recipe"]["root"] = {{"kind", "hud"}}; },
         "Choose an exact profile or ordinary historical root"},
        {"open profile root", [](json& c) { c["study_recipe"]["root"]["selection"]["expected_dataset"] = "user"; },
         "Saved exact study profile root has unsupported or missing fields"},
        {"line and opportunity population",
         [](json& c) {
             // Each population is a known value on its own; the refusal comes from "hits" in the
             // controls contradicting "misses" in the line selection.
             c["study_recipe"]["controls"]["population"] = "hits";
             c["study_recipe"]["controls"]["analysis_selection"] = {
                 {"schema_version", 1}, {"population", "misses"}, {"path", json::array()}};
         },
         "Saved exact study line and opportunity population disagree"},
        {"open card", [](json& c) { c["question_hash"] = std::string(64, 'a'); },
         "Saved exact study card has unsupported or missing fields"},
        {"card key", [](json& c) { c["key"] = "c"; }, "Choose ordered study card a or b"},
        {"unknown statistic revision",
         [](json& c) { c["study_recipe"]["root"]["selection"]["statistic"]["definition_hash"] = std::string(64, 'b'); },
         "The saved exact statistic revision changed"},
    };
    for (const auto& c : cases) {
        // A new card for every case keeps one change from carrying over into the next.
        json card = study_card(research_recipe(root));
        c.change(card);
        // The case name is printed on failure, since all cases share this one line.
        EXPECT_EQ(error_text([&] { hydrate(card); }), c.message) << c.what;
    }
}

// Stored cards are checked against their own frozen parts. Nothing in the store changes during
// this test, so each refusal comes from the card's contents disagreeing with each other.
TEST_F(ExactProfileStudies, StoredValidationChecksTheFrozenProofsWithoutTheDatabase) {
    const json stored = hydrate(profile_card(group_alias()));
    // Changes the authority and then recomputes the question hash. Without the new hash, the
    // general hash check could refuse the card and the specific check under test would not be
    // reached.
    const auto stored_refusal = [&](const std::function<void(json&)>& change) {
        json card = stored;
        change(card["study_recipe"]["root"]["authority"]);
        card["question_hash"] = qm::hud_manifest::canonical_hash(ses::question_value(card));
        return error_text([&] { validate(card); });
    };
    // An empty change must pass. This shows that the rehashing in the helper is itself acceptable
    // and the refusals below come from the changes.
    EXPECT_EQ(stored_refusal([](json&) {}), "(no error)");
    // The same two members in the other order are refused, because a frozen roster has one
    // canonical order.
    EXPECT_EQ(stored_refusal([](json& a) {
                  auto& members = a["population"]["members"];
                  std::swap(members[0], members[1]);
              }),
              "Saved exact alias roster failed integrity checks");
    EXPECT_EQ(stored_refusal([](json& a) { a["population"]["alias_kind"] = "hud"; }),
              "Saved exact study requires the original alias semantics");
    // The proof's revision now differs from the one in the selector, which the change leaves
    // alone.
    EXPECT_EQ(stored_refusal([](json& a) { a["population"]["revision"] = std::string(64, 'c'); }),
              "Saved exact alias selector and frozen proof differ");
    // The body is edited while the hash in the selection stays, so the two no longer belong
    // together.
    EXPECT_EQ(stored_refusal([](json& a) { a["definition"]["body"]["name"] = "Changed"; }),
              "Saved exact immutable statistic body failed integrity checks");
    EXPECT_EQ(stored_refusal([](json& a) { a.erase("definition"); }),
              "Saved exact study profile immutable authority has unsupported or missing fields");

    json tampered = stored;
    // The opposite of the helper: the contents are intact and just the hash is wrong.
    tampered["question_hash"] = std::string(64, 'd');
    EXPECT_EQ(error_text([&] { validate(tampered); }), "Saved exact study question hash failed integrity checks");
    json unsorted = stored;
    // Constraints are stored as text, so key order inside that text counts. Here "dimension" comes
    // before "bucket", while canonical JSON sorts "bucket" first; the same constraint in another
    // spelling would give the same question a second hash.
    unsorted["study_recipe"]["controls"] = {{"constraints", R"([{"dimension":"action","bucket":"raise"}])"}};
    unsorted["question_hash"] = qm::hud_manifest::canonical_hash(ses::question_value(unsorted));
    EXPECT_EQ(error_text([&] { validate(unsorted); }), "Saved exact study recipe is not canonical");
}

// A run returns public parts and one private proof. Publication takes the proof and compares it
// with the database as it is then, so a result that was right when computed can still be refused
// later.
TEST_F(ExactProfileStudies, ARunAnswersWithoutPrivateMembersAndIsRecheckedBeforePublication) {
    const json card = hydrate(profile_card(group_alias()));
    const ordered_json result = run(card, body());
    EXPECT_EQ(result["kind"], "saved_exact_study");
    // The returned recipe is the draft form without the frozen authority; the full form travels in
    // the private proof.
    EXPECT_EQ(result["study_recipe"], card["study_recipe"].is_null() ? json() : ses::draft(card)["study_recipe"]);
    // The token can be recomputed from the database and the recipe. Publication uses this to
    // notice movement since the run.
    EXPECT_EQ(result["generation"], ses::execution_generation(*store->db, card["study_recipe"]));
    EXPECT_TRUE(result["generation"].get<std::string>().starts_with("saved-exact-v1:"));
    // The panel keeps the counters of the root report; choosing a panel must not change the
    // population.
    EXPECT_EQ(result["study"]["counts"], result["execution"]["root_report"]["counts"]);
    EXPECT_EQ(result["study"]["source_revision"], store->read_revision());
    // Private members have to be removed at every depth, because the nested reports may carry
    // their own. The single exception is the proof at the top level of the result.
    EXPECT_FALSE(has_private(result["study"]));
    EXPECT_FALSE(has_private(result["execution"]));
    // A const JSON object must not be indexed by a missing key, so presence is asserted before the
    // proof is read.
    ASSERT_TRUE(result.contains("_exact_study_publication"));
    EXPECT_EQ(result["_exact_study_publication"]["authority"], card["study_recipe"]);
    EXPECT_EQ(error_text([&] { ses::assert_publication(*store->db, result); }), "(no error)");

    // Requests the run refuses before any panel.
    EXPECT_EQ(error_text([&] { run(card, body(nullptr, json::object())); }),
              "Run an exact study before choosing its source histories");
    // A page of hands must belong to a run already seen, so the call without its generation is
    // refused.
    EXPECT_EQ(error_text([&] { run(card, body(nullptr, nullptr), true); }),
              "Exact source hands require their captured projection generation");
    // The generation is right, but bucket, limit and offset are missing; the selection has to name
    // all of its members, with null for no bucket.
    EXPECT_EQ(error_text([&] { run(card, body(result["generation"], {{"mode", "all"}}), true); }),
              "Saved exact study source-hand selection has unsupported or missing fields");
    // The revision is replaced after body() filled in the current one, so this is the one outdated
    // part of the request.
    json moved = body();
    moved["expected_source_revision"] = "elsewhere";
    EXPECT_EQ(error_text([&] { run(card, moved); }), "The exact study source changed; Run its saved recipe again");

    // A sample page of the same root.
    const ordered_json page =
        run(card, body(result["generation"], {{"mode", "hits"}, {"bucket", nullptr}, {"limit", 5}, {"offset", 0}}), true);
    EXPECT_TRUE(page["study"].contains("hands"));
    EXPECT_FALSE(has_private(page["study"]));

    // Proofs the service did not make, and an alias that gained a member.
    ordered_json forged = result;
    // Removing a single member is enough to make the proof incomplete, and publication refuses it
    // before comparing any values.
    forged["_exact_study_publication"].erase("root_report");
    EXPECT_EQ(error_text([&] { ses::assert_publication(*store->db, forged); }),
              "Saved exact publication requires its server-owned execution proof");
    // The recipe has no bookmark, so a line resolution in its answer cannot have come from the
    // run.
    ordered_json focused = result;
    focused["focus_resolution"] = json::object();
    EXPECT_EQ(error_text([&] { ses::assert_publication(*store->db, focused); }),
              "An unfocused saved question cannot add a line bookmark result");
    // Taken from the stored card instead of the live alias; the save below would be refused had
    // the alias moved already.
    const json revision = card["study_recipe"]["root"]["selection"]["population"]["revision"];
    store->save_alias({{"id", "pair"}, {"name", "Pair"}, {"kind", "group"},
                       {"members", json::array({{{"room", "PokerStars"}, {"player", "Bob"}},
                                                {{"room", "PokerStars"}, {"player", "Ann"}},
                                                {{"room", "PokerStars"}, {"player", "Cy"}}})},
                       {"expected_revision", revision}});
    try {
        // The result itself is unchanged. Publication resolves the alias again and finds Cy added
        // since the run, so the numbers no longer stand for the group's present members.
        ses::assert_publication(*store->db, result);
        ADD_FAILURE() << "published after the alias changed";
    } catch (const qm::alias_scope::AliasScopeConflict& error) {
        EXPECT_EQ(std::string(error.what()), "The saved exact profile identity changed during publication");
    }
}

// The counter is stored as text, hence the cast to an integer and back. Raising it by one stands
// for any rewrite of later-reveal evidence.
TEST_F(ExactProfileStudies, AMovedLaterRevealGenerationStopsTheRunAndThePublication) {
    const json card = hydrate(profile_card());
    const ordered_json result = run(card, body());
    const json taken = result["generation"];
    // The recipe never reads later reveals, but the token covers them too.
    store->db->exec(
        "UPDATE meta SET value = CAST(CAST(value AS INTEGER) + 1 AS TEXT) WHERE key = 'revealed_range_generation'");
    // If the token had not moved, neither refusal below would have a cause, so the test stops here
    // in that case.
    ASSERT_NE(ses::execution_generation(*store->db, card["study_recipe"]), taken);
    // The outdated token is refused at the start of a run, with a different message from the one
    // for publication.
    EXPECT_EQ(error_text([&] { run(card, body(taken)); }), "The exact study projection changed; Run its saved recipe again");
    try {
        ses::assert_publication(*store->db, result);
        // Reached when publication raises nothing, which would otherwise pass unnoticed.
        ADD_FAILURE() << "published after the projection moved";
    } catch (const qm::table_replays::HudManifestConflict& error) {
        EXPECT_EQ(std::string(error.what()), "The saved exact study projection changed during publication");
    }
}

// Reuses the profile helpers for cards that start from a table line instead of a statistic.
class ExactTableStudies : public ExactProfileStudies {
protected:
    // The filters go through the parser and back, which gives the canonical form a saved recipe
    // must have. The population default is one account; pass person() to test a frozen alias.
    json table_recipe(int schema = 1, const json& population = account("Ann")) {
        json recipe = {{"kind", "line_explorer"},
                       {"schema_version", schema},
                       {"filters", qm::query_filters::QueryFilters::parse(game()).to_json()},
                       {"population", population},
                       {"path", json::array()},
                       {"sizes", false},
                       {"panel", "actions"},
                       {"selected_context", nullptr},
                       {"selected_action", nullptr}};
        // Later schemas add members to earlier ones. Schema 2 has size_ranges, 3 also has
        // holding_conditions, and 4 has both of these and the depth members. Recipes are closed,
        // so a member from another schema would be refused.
        if (schema >= 2) recipe["size_ranges"] = json::array();
        if (schema >= 3) recipe["holding_conditions"] = json::array();
        if (schema == 4) {
            // The contract pin is taken from the running code, so a change of that contract does
            // not break this builder.
            recipe["depth_contract"] = qm::event_depth_conditions::contract_pin();
            recipe["depth_conditions"] = json::array();
        }
        return recipe;
    }

    // A person alias with one account. The revision is read after the save, so the selector fits
    // the alias just written.
    json person() {
        store->save_alias({{"id", "ann"}, {"name", "Ann"}, {"kind", "person"},
                           {"members", json::array({{{"room", "PokerStars"}, {"player", "Ann"}}})}});
        return {{"kind", "alias"}, {"id", "ann"}, {"revision", qm::alias_scope::read_alias(*store->db, "ann")["revision"]}};
    }
};

// Table lines keep their frozen population beside the recipe's other members, not under a root as
// profile studies do. The case table then covers which paths, panels and actions such a recipe may
// name.
TEST_F(ExactTableStudies, ATableLineFreezesItsPopulationAndKeepsTheWholePath) {
    const json alias = person();
    const json stored = hydrate(study_card(table_recipe(2, alias)));
    const json& proof = stored["study_recipe"]["population_proof"];
    EXPECT_EQ(proof["alias_kind"], "person");
    EXPECT_EQ(error_text([&] { validate(stored); }), "(no error)");
    // person() was called once and its selector reused, because a second save could give a new
    // revision and the drafts would no longer match.
    EXPECT_EQ(ses::draft(stored), study_card(table_recipe(2, alias)));
    EXPECT_EQ(ses::summary(stored)["population"], json({{"kind", "alias"}, {"name", "Ann"}, {"member_count", 1}}));

    // The action is tied to the button's context; a later case sets it against another position to
    // provoke a mismatch.
    const json call = qm::testing::lines::action(qm::testing::lines::context("BTN", "positive"), "call");
    // Gives a path of one step for the same action, with just the cohort as a variable. Thus "all"
    // and "selected" are compared under otherwise equal conditions.
    const auto path_step = [&](const char* cohort) {
        json taken = qm::testing::lines::step(call, cohort);
        taken["size_ranges"] = json::array();
        return json::array({taken});
    };
    struct Case {
        const char* what;
        std::function<void(json&)> change;
        std::string message;
    };
    const Case cases[] = {
        {"a whole path", [&](json& r) { r["path"] = path_step("all"); }, "(no error)"},
        {"a selected cohort in the path", [&](json& r) { r["path"] = path_step("selected"); },
         "Saved table lines retain the complete chronological table path"},
        {"schema 5", [](json& r) { r["schema_version"] = 5; }, "Use one versioned exact study recipe"},
        {"a sizes panel without context", [](json& r) { r["panel"] = "sizes"; },
         "A selected table-node panel needs its exact current context"},
        {"a research panel", [](json& r) { r["panel"] = "after"; }, "Choose one existing table-node panel"},
        {"a draft carrying its proof", [](json& r) { r["population_proof"] = json::object(); },
         "Saved exact study table line recipe has unsupported or missing fields"},
        {"an action of another context",
         [&](json& r) {
             // The selected context is the small blind's, while the action was built in the
             // button's context. Each is usable by itself; the pair is what gets refused.
             r["selected_context"] = qm::testing::lines::context("SB", "positive");
             r["selected_action"] = call;
         },
         "The saved table action belongs to another current context"},
    };
    for (const auto& c : cases) {
        // The recipe is rebuilt for each case with the account population, so the alias saved
        // above plays no part here.
        json recipe = table_recipe(2);
        c.change(recipe);
        EXPECT_EQ(error_text([&] { hydrate(study_card(recipe)); }), c.message) << c.what;
    }
}

// Without a selected context the study is the root report itself. With a context and a panel it
// becomes the details of that node, and only then do source hands exist for it.
TEST_F(ExactTableStudies, ATableNodeRunsItsReportOrDetailsAndIsRecheckedBeforePublication) {
    const json bare = hydrate(study_card(table_recipe(2)));
    const ordered_json report = run(bare, body());
    // Plain equality is enough to show that no separate panel was computed for the bare line.
    EXPECT_EQ(report["study"], report["execution"]["root_report"]);
    EXPECT_FALSE(has_private(report["study"]));
    EXPECT_EQ(error_text([&] { ses::assert_publication(*store->db, report); }), "(no error)");
    const json page = {{"mode", "opportunities"}, {"bucket", nullptr}, {"limit", 5}, {"offset", 0}};
    // The generation and the page are in order; the recipe itself names no context, so there is no
    // node whose hands could be listed.
    EXPECT_EQ(error_text([&] { run(bare, body(report["generation"], page), true); }),
              "Saved table-node hands retain their exact context/action opportunity selection");

    // person() is called once and its selector is kept in the recipe, where the last part of the
    // test finds the revision it needs to change the alias.
    json recipe = table_recipe(2, person());
    recipe["selected_context"] = qm::testing::lines::context("BTN", "positive");
    recipe["panel"] = "holdings";
    const json node = hydrate(study_card(recipe));
    const ordered_json details = run(node, body());
    // Details of the chosen node must not be the root report handed back under another name.
    EXPECT_NE(details["study"], details["execution"]["root_report"]);
    EXPECT_FALSE(has_private(details["study"]));
    EXPECT_EQ(error_text([&] { ses::assert_publication(*store->db, details); }), "(no error)");
    // Just the mode changes, which shows that it alone causes the refusal: a table node has
    // opportunities but no hits.
    json hits = page;
    hits["mode"] = "hits";
    EXPECT_EQ(error_text([&] { run(node, body(details["generation"], hits), true); }),
              "Saved table-node hands retain their exact context/action opportunity selection");
    const ordered_json hands = run(node, body(details["generation"], page), true);
    EXPECT_FALSE(has_private(hands["study"]));

    // The person alias gains an account before publication.
    store->save_alias({{"id", "ann"}, {"name", "Ann"}, {"kind", "person"},
                       {"members", json::array({{{"room", "PokerStars"}, {"player", "Ann"}},
                                                {{"room", "Other"}, {"player", "Ann"}}})},
                       {"expected_revision", recipe["population"]["revision"]}});
    try {
        // The details were publishable a few lines earlier; the added account is the one thing
        // that changed since then.
        ses::assert_publication(*store->db, details);
        ADD_FAILURE() << "published after the alias changed";
    } catch (const qm::alias_scope::AliasScopeConflict& error) {
        EXPECT_EQ(std::string(error.what()), "The saved exact table identity changed during publication");
    }
}

// Ordinary roots live in the workbook fixture's club games.
class ExactOrdinaryStudies : public qm::testing::WorkbookStore {
protected:
    // Wraps the fixture's historical card as the root. The controls passed in are those of the
    // study and sit beside the card's own controls, which they may not contradict.
    json ordinary(const json& controls) {
        return study_card(research_recipe({{"kind", "ordinary"}, {"card", draft()}}, controls));
    }
    // Uses the store's own analytics engine, unlike the profile fixture, which makes one for each
    // call.
    json hydrate_study(const json& card) {
        wb::Cards cards(db(), *store->analytics);
        return cards.hydrate(card);
    }
};

// The root card fixes the question. A control may repeat a locked value or change how the answer
// is grouped, but it may not change which decisions are studied.
TEST_F(ExactOrdinaryStudies, AnOrdinaryRootKeepsItsLockedQuestion) {
    struct Case {
        const char* what;
        json controls;
        std::string message;
    };
    // The "all" case and the "draw" case name the same control; one equals the card's value and
    // passes, the other differs and is refused. The dimension and the group limit are free.
    const Case cases[] = {
        {"no controls", json::object(), "(no error)"},
        {"the card's decision unchanged", {{"decision", "all"}}, "(no error)"},
        {"another decision", {{"decision", "draw"}}, "A saved ordinary study cannot replace its locked decision"},
        {"another dimension and group limit", {{"dimension", "action"}, {"group_limit", 50}}, "(no error)"},
        {"a refinement the card never had", {{"constraints", R"([{"dimension":"action","bucket":"raise"}])"}},
         "A saved ordinary study cannot replace its locked constraints"},
    };
    for (const auto& c : cases) {
        // Accepted cases go through the same comparison, since error_text() returns "(no error)"
        // for them.
        EXPECT_EQ(error_text([&] { hydrate_study(ordinary(c.controls)); }), c.message) << c.what;
    }
    const json stored = hydrate_study(ordinary({{"dimension", "action"}}));
    // The nested card is hydrated exactly as it would be on its own, so an ordinary root follows
    // the same rules inside a study as outside.
    EXPECT_EQ(stored["study_recipe"]["root"]["card"], hydrated(draft()));
    EXPECT_EQ(ses::summary(stored)["population"], json({{"kind", "account"}, {"name", "Ann"}, {"member_count", 1}}));
    wb::Cards cards(db(), *store->analytics);
    EXPECT_EQ(error_text([&] { cards.validate_card(stored); }), "(no error)");
    // A study card is put where a historical card belongs. Refusing it keeps exact studies from
    // being nested inside each other.
    EXPECT_EQ(error_text([&] { hydrate_study(study_card(research_recipe({{"kind", "ordinary"}, {"card", ordinary({})}}))); }),
              "An exact ordinary root must be an existing historical question");
}

// The seven response hands (limit Five Card Draw at PokerStars): Bob's bet
// faces Cy's call and Ann's raise once, Cy folds to Bob's bet once.
class ExactResponseStudies : public qm::testing::ResearchStoreTest {
protected:
    // The counts in the tests below depend on every hand being present. A fatal assertion in SetUp
    // keeps the test body from running on a partial import.
    void SetUp() override {
        ResearchStoreTest::SetUp();
        ASSERT_EQ(qm::testing::import_hands(*store, qm::testing::response_hands()).imported, 7);
    }

    static json filters(const std::string& player) { return qm::testing::response_filters(player); }

    // Same role as in the profile studies, but built on the store's long-lived analytics engine.
    json hydrate(const json& card) {
        wb::Cards cards(*store->db, *store->analytics);
        return cards.hydrate(card, true);
    }
    void validate(const json& card) {
        wb::Cards cards(*store->db, *store->analytics);
        cards.validate_card(card);
    }
    ordered_json run(const json& card, const json& body, bool hands = false) {
        return run_study(*store, card, body, hands);
    }
    json body(const json& generation = nullptr, const json& selection = nullptr) {
        return study_body(*store, generation, selection);
    }
    // What a run answered must not be published after this.
    void move_research_generation() {
        // Raises the stored research counter without touching any hand, so the source revision
        // check is not what refuses the result afterwards.
        exec("UPDATE meta SET value = CAST(CAST(value AS INTEGER) + 1 AS TEXT) WHERE key = 'stat_research_generation'");
    }
};

// A branch study begins with an ordinary question, keeps the decisions with one certified response
// and follows the line from there. The builders below are layered so that a test can spoil one
// layer and keep the others good.
class ExactBranchStudies : public ExactResponseStudies {
protected:
    // Bob's opportunities to bet after the draw, as an ordinary card.
    json bettor() { return qm::testing::response_card("Bob", store->analytics->definition("bet_no_bet_draw_1")); }
    // One stage with an empty path means the line starts directly at the branch. Panel and
    // population are parameters because the refusal cases need values that a branch does not
    // accept.
    static json line(const char* panel = "actions", const char* population = "opportunities") {
        return {{"schema_version", 1},
                {"panel", panel},
                {"selection",
                 {{"schema_version", 2}, {"population", population}, {"stages", json::array({{{"path", json::array()}}})}}},
                {"sizing_dimension", nullptr}};
    }
    // The ordinary root is the same in each card, so two branch cards differ just by their branch.
    json branch_card(const json& branch) {
        json recipe = research_recipe({{"kind", "ordinary"}, {"card", bettor()}}, {{"dimension", "action"}});
        recipe["response_branch"] = branch;
        return study_card(recipe, "Bob's raised bets");
    }
    // Uses the good line unless another is given, which lets a case put an unacceptable line
    // inside an otherwise valid branch.
    static json raised(const json& analysis = line()) {
        return {{"family", "wager"}, {"outcome", "faced_raise"}, {"analysis_recipe", analysis}};
    }
};

// Follows one raise over Bob's bet from the saved card to the published page. The branch carries
// its own evidence, so publication has two layers to check: the token of the whole study and the
// generation inside the branch.
TEST_F(ExactBranchStudies, ABranchRunsFromItsCertifiedOutcomeAndIsRecheckedBeforePublication) {
    const json stored = hydrate(branch_card(raised()));
    EXPECT_EQ(error_text([&] { validate(stored); }), "(no error)");
    EXPECT_EQ(ses::draft(stored), branch_card(raised()));
    // The branch changes the study's kind in the summary, although the recipe kind is still
    // "research".
    EXPECT_EQ(ses::summary(stored)["study_kind"], "response_branch");

    const ordered_json result = run(stored, body());
    const ordered_json& study = result["study"];
    EXPECT_EQ(study["kind"], "research_response_branch");
    EXPECT_EQ(study["episode_branch"]["outcome"], "faced_raise");
    // No page was requested, so this is the default size; the hands page further down asks for 5
    // and reports 5.
    EXPECT_EQ(study["episode_branch"]["limit"], 25);
    // One certified raise over Bob's bet, seeded once.
    EXPECT_EQ(study["branch_receipt"]["selected_root_anchors"], 1);
    // One anchor leads to one subject decision, so the seeding did not count the raise twice.
    EXPECT_EQ(study["branch_receipt"]["selected_subject_decisions"], 1);
    // The original counters travel unchanged beside the branch.
    EXPECT_EQ(study["branch_research"]["counts"], result["execution"]["root_report"]["counts"]);
    // The summary and the branch must come from the same set of episodes, which the equal hashes
    // confirm.
    const ordered_json& summary = result["execution"]["response_summary"];
    EXPECT_EQ(summary["kind"], "research_response_episodes");
    EXPECT_EQ(study["episode_hash"], summary["episode_hash"]);
    EXPECT_FALSE(has_private(result["study"]));
    EXPECT_FALSE(has_private(result["execution"]));
    EXPECT_EQ(error_text([&] { ses::assert_publication(*store->db, result); }), "(no error)");

    // The branch's histories are its opportunities only.
    const json misses = {{"mode", "misses"}, {"bucket", nullptr}, {"limit", 5}, {"offset", 0}};
    // The request is complete and current, so the mode is the single reason for the refusal: a
    // branch has no misses.
    EXPECT_EQ(error_text([&] { run(stored, body(result["generation"], misses), true); }),
              "Response-branch source hands retain their current opportunity population");
    // Copied from the refused page with just the mode changed.
    json opportunities = misses;
    opportunities["mode"] = "opportunities";
    const ordered_json page = run(stored, body(result["generation"], opportunities), true);
    // The size must be settled before element 0 is read; the cut-off dump explains a failure
    // without flooding the log.
    ASSERT_EQ(page["study"]["branch_research"]["hands"].size(), 1u) << page["study"].dump().substr(0, 600);
    // Among the seven hands, this is the one in which Bob's bet meets both a call and a raise.
    EXPECT_EQ(page["study"]["branch_research"]["hands"][0]["id"], qm::testing::row_id_of(*store, "call-raise"));
    EXPECT_EQ(page["study"]["episode_branch"]["limit"], 5);
    EXPECT_EQ(error_text([&] { ses::assert_publication(*store->db, page); }), "(no error)");

    // Nested branch evidence of another generation under a current token:
    // the branch's own publication check refuses it.
    ordered_json stale = result;
    // Just the generation nested in the proof is altered, and the outer token still agrees with
    // the database. The outer check therefore passes and the branch's own check has to find it.
    stale["_exact_study_publication"]["study"]["branch_research"]["generation"] = "999999";
    EXPECT_EQ(conflict<qm::table_replays::HudManifestConflict>([&] { ses::assert_publication(*store->db, stale); }),
              "The response-branch context evidence changed; refresh its exact source");
    // Now the counter itself moves. The original result is refused with the general message, so
    // the outer token is compared before the branch evidence.
    move_research_generation();
    EXPECT_EQ(conflict<qm::table_replays::HudManifestConflict>([&] { ses::assert_publication(*store->db, result); }),
              "The saved exact study projection changed during publication");
}

// The same branch starts from a profile statistic instead of a card. The profile receipt and the
// anchors in the hands have to survive the step into the branch.
TEST_F(ExactBranchStudies, AProfileRootedBranchKeepsItsProfileEvidence) {
    const json definition = store->analytics->definition("bet_no_bet_draw_1");
    // The selector names the live definition by id, version and hash; hydration refuses a hash
    // that does not fit.
    const json statistic = {{"id", "bet_no_bet_draw_1"},
                            {"version", definition["version"]},
                            {"definition_hash", qm::hud_manifest::canonical_hash(definition)}};
    const json bob = {{"kind", "account"}, {"room", "PokerStars"}, {"player", "Bob"}};
    const json game = {{"family", "draw"}, {"variant", "five_card_draw"}, {"ruleset_id", "legacy.five_card_draw.v1"},
                       {"currency", "USD"}, {"unit_scale", 100}};
    // The selection is written out because this fixture has no profile helpers. The filters still
    // pass through the breakdown's request(), since a saved selection must hold the canonical
    // form.
    const json selection = {
        {"schema_version", 1},
        {"filters", qm::profile_statistic_breakdown::request({{"schema_version", 1},
                                                              {"filters", game},
                                                              {"population", bob},
                                                              {"statistic", statistic},
                                                              {"dimension", "position_vs_opponent"},
                                                              {"selection", nullptr},
                                                              {"expected_dataset", "user"},
                                                              {"expected_database_epoch", store->database_epoch},
                                                              {"expected_source_revision", nullptr}})},
        {"population", bob},
        {"statistic", statistic},
        {"dimension", "position_vs_opponent"},
        {"bucket", nullptr}};
    json recipe = research_recipe({{"kind", "profile"}, {"selection", selection}}, {{"dimension", "action"}});
    recipe["response_branch"] = raised();
    const json stored = hydrate(study_card(recipe));
    const ordered_json result = run(stored, body());
    const ordered_json& nested = result["study"]["branch_research"];
    // Both places must carry the same receipt, which ties the branch to the profile question it
    // came from.
    EXPECT_EQ(nested["profile_selection_receipt"], result["execution"]["root_report"]["profile_selection_receipt"]);
    // The internal inventory behind that receipt must not appear in the public answer.
    EXPECT_FALSE(nested.contains("profile_original_inventory"));
    EXPECT_EQ(error_text([&] { ses::assert_publication(*store->db, result); }), "(no error)");

    const ordered_json page = run(
        stored, body(result["generation"], {{"mode", "opportunities"}, {"bucket", nullptr}, {"limit", 5}, {"offset", 0}}),
        true);
    const ordered_json& hands = page["study"]["branch_research"]["hands"];
    // One hand and one anchor must exist before their members are read.
    ASSERT_EQ(hands.size(), 1u) << page["study"].dump().substr(0, 600);
    // Bob's raised bet is an anchored profile root of that history.
    ASSERT_EQ(hands[0]["profile_anchors"].size(), 1u) << hands[0].dump().substr(0, 600);
    EXPECT_EQ(hands[0]["profile_anchors"][0]["player"], "Bob");
    // States that the anchors listed are all there are, so a reader need not suspect a shortened
    // list.
    EXPECT_EQ(hands[0]["profile_anchors_complete"], true);
}

// Each case breaks one layer: the branch object, its outcome, the line inside it or the root below
// it. The messages tell which layer refused the recipe.
TEST_F(ExactBranchStudies, BranchRecipesAreRefusedByTheirOwnChecks) {
    // Prepared outside the table because the card needs two changes: the later-reveal basis and
    // the betting decision. It is used in the last case alone.
    json later = bettor();
    later["holding_basis"] = "later_reveal_unchanged";
    later["controls"]["decision"] = "betting";
    // These cases hold finished cards instead of functions, built by lambdas that are called on
    // the spot. All cards thus exist before the first one is hydrated.
    const struct {
        const char* what;
        json card;
        std::string message;
    } cases[] = {
        {"an extra branch member", [&] {
             json branch = raised();
             branch["bucket"] = nullptr;
             return branch_card(branch);
         }(),
         "Saved exact study response branch has unsupported or missing fields"},
        {"a check that faced a raise", branch_card({{"family", "check"}, {"outcome", "faced_raise"},
                                                    {"analysis_recipe", line()}}),
         "Choose an exact certified response outcome"},
        {"a line of hits", branch_card(raised(line("actions", "hits"))),
         "Response continuation retains its own opportunity clock and panel"},
        {"a line of another panel", branch_card(raised(line("holdings"))),
         "Response continuation retains its own opportunity clock and panel"},
        {"an open line", [&] {
             json open = line();
             open["note"] = 1;
             return branch_card(raised(open));
         }(),
         "Use one closed versioned saved Research line"},
        {"a later-reveal root", [&] {
             json card = branch_card(raised());
             card["study_recipe"]["root"]["card"] = later;
             return card;
         }(),
         "Response branches require a before-decision historical root"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text([&] { hydrate(c.card); }), c.message) << c.what;
}

// Line-tendency studies save a ranked question and may bookmark one of its lines. The expected
// answers are taken from a direct run of the same report, so the tests need no hard-coded ranking.
class ExactTendencyStudies : public ExactResponseStudies {
protected:
    // The filters and the population both name the player and have to agree. A minimum of 1 sample
    // keeps the rare lines of seven hands in the ranking, which the bookmark needs.
    json question(const std::string& player = "Cy") {
        return {{"mode", "folds"},
                {"sort", "frequency_desc"},
                {"round", 1},
                {"cutoff", nullptr},
                {"filters", filters(player)},
                {"grouping", "full_line"},
                {"population", {{"kind", "account"}, {"room", "PokerStars"}, {"player", player}}},
                {"min_samples", 1},
                {"schema_version", 2},
                {"opponent_position", nullptr}};
    }
    // The schema follows from the focus: version 1 without a bookmark, version 2 with one. The
    // definition hash is read from the running code, so a good recipe stays good when the
    // definition changes.
    json recipe(const json& saved, const json& focus = nullptr) {
        json out = {{"kind", "line_tendencies"},
                    {"schema_version", focus.is_null() ? 1 : 2},
                    {"panel", "lines"},
                    {"question", saved},
                    {"definition", {{"version", 2}, {"hash", qm::line_tendencies_v2::definition_hash()}}}};
        // The member is left out, not set to null, when there is no bookmark, since a version 1
        // recipe may not contain it.
        if (!focus.is_null()) out["focus"] = focus;
        return out;
    }
    // The report the saved question answers now, read directly.
    json lines(const json& saved) {
        // Adds the paging and the current pins that a saved question must not contain. The page
        // size of 25 equals the one a study uses, so both return the same rows.
        json request = saved;
        request.update({{"limit", 25}, {"offset", 0}, {"selection", nullptr}, {"expected_summary_hash", nullptr},
                        {"expected_dataset", "user"}, {"expected_database_epoch", store->database_epoch},
                        {"expected_source_revision", store->read_revision()}});
        qm::report_service::ReportService reports(*store->db, {.source_revision = store->read_revision()});
        // Writing the report out and parsing it again gives a plain json value for the comparisons
        // in the tests.
        return json::parse(qm::line_tendencies_v2::report(reports, request, false).dump());
    }
    // A bookmark of the last ranked line.
    json bookmark(const json& saved) {
        const json report = lines(saved);
        // At least two lines are wanted, so that the last one is not also the first and a
        // resolution that simply returned rank 1 would be noticed.
        EXPECT_GE(report["lines"].size(), 2u) << report.dump().substr(0, 400);
        const json& row = report["lines"].back();
        // The key is derived from both the question and the row, so the bookmark records where the
        // line came from as well as its id.
        return {{"key", qm::line_tendency_focus::line_key(saved, row)}, {"line_id", row["line_id"]},
                {"classification", "all"}};
    }
};

// Covers a question without a bookmark from hydration to publication, then changes one piece of
// evidence at a time to see which check notices.
TEST_F(ExactTendencyStudies, ASavedQuestionRunsTheVersionTwoReportAndIsRecheckedBeforePublication) {
    const json stored = hydrate(study_card(recipe(question())));
    // For a single account there is no roster to freeze, so the proof equals the selector.
    EXPECT_EQ(stored["study_recipe"]["population_proof"], question()["population"]);
    EXPECT_EQ(error_text([&] { validate(stored); }), "(no error)");
    EXPECT_EQ(ses::draft(stored), study_card(recipe(question())));
    EXPECT_EQ(ses::summary(stored)["study_kind"], "line_tendencies");
    EXPECT_EQ(ses::summary(stored)["population"], json({{"kind", "account"}, {"name", "Cy"}, {"member_count", 1}}));

    const ordered_json result = run(stored, body());
    const ordered_json& study = result["study"];
    EXPECT_EQ(study["kind"], "line_tendencies");
    EXPECT_EQ(study["schema_version"], 2);
    EXPECT_EQ(study["source_revision"], store->read_revision());
    // The study must give the same ranked lines as the direct report, in the same order.
    EXPECT_EQ(json(study["lines"]), lines(question())["lines"]);
    EXPECT_EQ(study, result["execution"]["root_report"]);
    // The question holds no page size, so the run has to supply this one.
    EXPECT_EQ(result["execution"]["root_request"]["limit"], 25);
    EXPECT_FALSE(result.contains("focus_resolution"));
    EXPECT_EQ(error_text([&] { ses::assert_publication(*store->db, result); }), "(no error)");
    // The page request is well formed and current. This kind of study has no hands page here at
    // all; its hands are reached through the panel.
    EXPECT_EQ(error_text([&] {
                  run(stored, body(result["generation"], {{"mode", "opportunities"}, {"bucket", nullptr},
                                                          {"limit", 5}, {"offset", 0}}),
                      true);
              }),
              "Open the captured Line tendencies panel for its exact native source hands");

    // A nested report of another source under an otherwise current answer.
    ordered_json moved = result;
    // The source is changed inside the proof alone, so the result as a whole still looks current
    // and the nested report has to be compared separately.
    moved["_exact_study_publication"]["study"]["source_revision"] = "elsewhere";
    EXPECT_EQ(conflict<qm::table_replays::HudManifestConflict>([&] { ses::assert_publication(*store->db, moved); }),
              "The saved Line tendencies source changed during publication");
    // A nested report whose generations no longer hold.
    ordered_json older = result;
    // A different nested check raises a different exception type, which is why conflict() is
    // called with AliasScopeConflict here.
    older["_exact_study_publication"]["root_report"]["generations"]["research"] = "1";
    EXPECT_EQ(conflict<qm::alias_scope::AliasScopeConflict>([&] { ses::assert_publication(*store->db, older); }),
              "Version 2 line decision, wager or holding evidence changed; refresh the exact question");
    // Comes last among the checks on the result, because after it the untouched result is refused
    // as well.
    move_research_generation();
    EXPECT_EQ(error_text([&] { ses::assert_publication(*store->db, result); }),
              "The saved exact study projection changed during publication");

    // A definition pin that is no longer the running one still validates
    // as stored, but the run hydrates the draft again and stops.
    json pinned = stored;
    // The hash is recomputed on the next line, otherwise the stored form would already fail its
    // own hash check.
    pinned["study_recipe"]["definition"]["hash"] = std::string(64, 'e');
    pinned["question_hash"] = qm::hud_manifest::canonical_hash(ses::question_value(pinned));
    EXPECT_EQ(error_text([&] { validate(pinned); }), "(no error)");
    // Running needs the definition that is in force now, so a card can be sound in storage and
    // still not run.
    EXPECT_EQ(error_text([&] { run(pinned, body()); }),
              "Line-tendency definition is unavailable; reopen its exact supported version");
}

// A bookmark is looked up again on every run, and its rank may change with the data. The
// resolution appears in the answer and in the proof; publication compares the two, then checks the
// rank against the page.
TEST_F(ExactTendencyStudies, ABookmarkedLineResolvesToItsPageAndItsResolutionIsGuarded) {
    const json focus = bookmark(question());
    const json stored = hydrate(study_card(recipe(question(), focus)));
    const ordered_json result = run(stored, body());
    const ordered_json& resolution = result["focus_resolution"];
    EXPECT_EQ(resolution["state"], "matched");
    EXPECT_EQ(resolution["line_id"], focus["line_id"]);
    // Ranks start at 1 and the page starts at offset 0, so rank 2 is found at lines[1].
    const int64_t rank = resolution["rank"].get<int64_t>();
    EXPECT_EQ(result["study"]["lines"][rank - 1]["line_id"], focus["line_id"]);
    EXPECT_EQ(result["_exact_study_publication"]["focus_resolution"], resolution);
    EXPECT_EQ(error_text([&] { ses::assert_publication(*store->db, result); }), "(no error)");

    // An answer whose resolution differs from the proof's.
    ordered_json altered = result;
    // Just the public copy is raised by one, so it disagrees with the proof.
    altered["focus_resolution"]["rank"] = rank + 1;
    EXPECT_EQ(conflict<qm::table_replays::HudManifestConflict>([&] { ses::assert_publication(*store->db, altered); }),
              "The saved line resolution changed during publication");
    // A proof and answer that agree on a rank the page does not show.
    ordered_json claimed = result;
    // Both copies are changed alike and the comparison between them passes. Rank 26 lies past the
    // 25 rows of the first page, so the check against the page has to refuse it.
    claimed["focus_resolution"]["rank"] = 26;
    claimed["_exact_study_publication"]["focus_resolution"]["rank"] = 26;
    EXPECT_EQ(error_text([&] { ses::assert_publication(*store->db, claimed); }),
              "The bookmarked line does not match its exact native rank page");
    ordered_json dropped = result;
    // A missing copy in the proof counts as a changed resolution, not as an unfocused study.
    dropped["_exact_study_publication"].erase("focus_resolution");
    EXPECT_EQ(error_text([&] { ses::assert_publication(*store->db, dropped); }),
              "The saved line resolution changed during publication");

    // Above the line's sample count the bookmark resolves below the floor.
    json floor = question();
    // No line of seven hands can reach 1000 samples. The bookmark made under the lower minimum is
    // still accepted by hydration, so the run can report why the line is not ranked.
    floor["min_samples"] = 1000;
    const ordered_json below = run(hydrate(study_card(recipe(floor, focus))), body());
    EXPECT_EQ(below["focus_resolution"]["state"], "below_min_samples");
    // Without a rank there is no page to open, so the run falls back to the first one.
    EXPECT_TRUE(below["focus_resolution"]["rank"].is_null());
    EXPECT_EQ(below["study"]["offset"], 0);
}

// The first case is accepted and proves that the bluff question is sound, since two later cases
// start from it and change one thing each.
TEST_F(ExactTendencyStudies, TendencyRecipesAreRefusedByTheirOwnChecks) {
    // Made before the table so that each case which needs a bookmark starts from the same one.
    const json focus = bookmark(question());
    json bluffs = question("Bob");
    // The question is moved to a split-pot game, where a cutoff can have two components. The
    // filters are parsed and written back because incomplete or differently spelled filters are
    // refused.
    bluffs["filters"] = qm::query_filters::QueryFilters::parse(json{{"room", "PokerStars"},
                                                                    {"family", "draw"},
                                                                    {"variant", "badeucey"},
                                                                    {"ruleset_id", "legacy.badeucey.v1"},
                                                                    {"currency", "USD"},
                                                                    {"unit_scale", 100},
                                                                    {"player", "Bob"}})
                            .to_json();
    bluffs["mode"] = "bluffs";
    // Round 3 is accepted here and round 1 is refused in a later case, because a bluff is judged
    // in the final betting round.
    bluffs["round"] = 3;
    const json low = {{"half", "low"}, {"kind", "low_max_high"}, {"rank", 7}};
    const json badugi = {{"half", "badugi"}, {"kind", "badugi_max_high"}, {"rank", 5}};
    // The low component stands before the badugi one. That order is part of the canonical form, as
    // the case with the two reversed shows.
    bluffs["cutoff"] = {{"value_if", "any_component"}, {"components", {low, badugi}}};
    struct Case {
        const char* what;
        std::function<void(json&)> change;
        std::string message;
    };
    const Case cases[] = {
        {"the canonical bluff question", [&](json& r) { r["question"] = bluffs; }, "(no error)"},
        {"schema 3", [](json& r) { r["schema_version"] = 3; }, "Use saved Line tendencies recipe version 1 or 2"},
        {"a focus on schema 1", [&](json& r) { r["focus"] = focus; },
         "Saved exact study Line tendencies recipe has unsupported or missing fields"},
        {"a draft carrying its proof", [](json& r) { r["population_proof"] = json::object(); },
         "Saved exact study Line tendencies recipe has unsupported or missing fields"},
        {"a paged question", [](json& r) { r["question"]["limit"] = 25; },
         "Saved exact study Line tendencies question has unsupported or missing fields"},
        {"an open definition", [](json& r) { r["definition"]["criterion_hash"] = std::string(64, 'a'); },
         "Saved exact study Line tendencies definition has unsupported or missing fields"},
        {"the first definition", [](json& r) { r["definition"]["version"] = 1; },
         "Save the explicit version 2 Line tendencies question and lines panel"},
        {"another panel", [](json& r) { r["panel"] = "actions"; },
         "Save the explicit version 2 Line tendencies question and lines panel"},
        {"another definition", [](json& r) { r["definition"]["hash"] = std::string(64, 'e'); },
         "Line-tendency definition is unavailable; reopen its exact supported version"},
        {"filters the population fills in", [](json& r) { r["question"]["filters"].erase("player"); },
         "Save complete canonical Line tendencies filters without substituting context"},
        {"cutoffs out of catalog order",
         [&](json& r) {
             // The components are the same two as in the accepted question, so just their order
             // can cause the refusal.
             r["question"] = bluffs;
             r["question"]["cutoff"]["components"] = {badugi, low};
         },
         "Save canonical Line tendencies component cutoffs"},
        {"a bluff question before the final round",
         [&](json& r) {
             // The question is assigned first and its round changed afterwards; the other way
             // round the assignment would undo the change.
             r["question"] = bluffs;
             r["question"]["round"] = 1;
         },
         "Bluff frequencies require the final betting round"},
        {"opponents out of order",
         [&](json& r) {
             // The schema has to rise to 2 together with the focus, or the recipe would be refused
             // for an unsupported member before the opponents are looked at.
             r["schema_version"] = 2;
             r["focus"] = focus;
             auto& live = r["focus"]["key"]["table_context"]["live_opponents"];
             // The reference points into the recipe, so the swap changes what is hydrated. The
             // case needs a bookmark with exactly two live opponents; with another number nothing
             // is swapped and the expected refusal does not come.
             if (live.size() == 2) std::swap(live[0], live[1]);
         },
         "Save canonical unique live opponent positions"},
    };
    for (const auto& c : cases) {
        // Starts from the plain version 1 recipe for Cy; a case that needs Bob, a bookmark or
        // version 2 puts it in itself.
        json changed = recipe(question());
        c.change(changed);
        EXPECT_EQ(error_text([&] { hydrate(study_card(changed)); }), c.message) << c.what;
    }
}

}  // namespace saved_exact_studies_test
