// Saved Research records: hydration of draft cards against the current
// database, the question hash, the record read with its integrity checks,
// schema levels, the run options and the answer byte budget.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/prior_lines/prior_wager.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"
#include "quill_mark/research/research_workbooks.hpp"
#include "research/workbook_fixture.hpp"
#include "support/opponent_group_captures.hpp"

namespace {

namespace wb = qm::research_workbooks;
using nlohmann::json;
using qm::testing::error_text;

// The base arrives by value, so the caller's object stays untouched. update() overwrites the keys
// it shares with changes and adds the rest, one level deep: with(view, {{"group_limit", 20}}) is
// the full view with a single setting replaced.
json with(json value, const json& changes) {
    value.update(changes);
    return value;
}

// Adds nothing to the shared fixture; the derived class only gives these tests their own suite
// name.
class WorkbookRecords : public qm::testing::WorkbookStore {};

TEST_F(WorkbookRecords, HydratedCardsPinTheirDefinitionAndFrozenRosterAndReadBack) {
    const json account = hydrated(draft("a"));
    EXPECT_EQ(account["definition"]["body"], vpip());
    EXPECT_EQ(account["question_hash"], wb::question_hash(account));
    // draft_card must undo hydration completely: the pinned body and question hash go, and what
    // remains equals the draft that went in.
    EXPECT_EQ(wb::draft_card(account), draft("a"));

    const json grouped = hydrated(group_draft());
    EXPECT_EQ(grouped["population"]["name"], "Regulars");
    EXPECT_EQ(grouped["population"]["members"],
              json::parse(R"([{"player":"Ann","room":"Club"},{"player":"Dee","room":"Club"}])"));
    // The second card is a copy under key b. Its hash is taken after the key is set, so the stored
    // hash describes the card in its final form.
    json b = grouped;
    b["key"] = "b";
    b["question_hash"] = wb::question_hash(b);
    const json saved = record(json::array({account, b}));
    insert(saved);
    EXPECT_EQ(read(), saved);
    // Reading without a version and reading version 1 give the same record here, since only one
    // was inserted. A version that does not exist comes back as null and is not an error.
    EXPECT_EQ(read(1), saved);
    EXPECT_TRUE(read(2).is_null());
}

TEST_F(WorkbookRecords, HydrationRefusesChangedPinsAndMismatchedPopulations) {
    // change damages a draft in place, and conflict says which exception type must report it: true
    // for ResearchWorkbookConflict, false for qm::core::AnalyticsError.
    struct Case {
        const char* what;
        std::function<void(json&)> change;
        std::string message;
        bool conflict;
    };
    // Each row spoils one aspect of a card that would otherwise hydrate, so the message can be
    // tied to that aspect. Rows about groups first replace the whole account draft with
    // group_draft() and then alter it.
    const Case cases[] = {
        {"unknown revision", [](json& c) { c["definition"]["version"] = 99; }, "The exact statistic revision is unavailable", true},
        {"body changed", [](json& c) { c["definition"]["definition_hash"] = std::string(64, 'a'); },
         "The exact statistic body changed", true},
        {"account off the filters", [](json& c) { c["population"]["player"] = "Bob"; },
         "The account must equal the exact room/player filters", false},
        {"group with an account filter",
         [this](json& c) { c = group_draft(); c["filters"] = filters("Ann"); },
         "A frozen group cannot also use an account filter", false},
        {"group revision moved", [this](json& c) { c = group_draft(); c["population"]["alias_revision"] = std::string(64, 'b'); },
         "The frozen research group changed or is unavailable", true},
        {"membership hash", [this](json& c) { c = group_draft(); c["population"]["membership_hash"] = std::string(64, 'c'); },
         "The frozen group identity or membership changed", true},
        {"person authority", [](json& c) { c["population"] = {{"kind", "person"}, {"alias_id", "regs"}, {"alias_revision", std::string(64, 'a')}, {"membership_hash", std::string(64, 'a')}}; },
         "Choose a frozen research group, not person/HUD authority", false},
        {"extra member", [](json& c) { c["notes"] = ""; }, "Saved Research card has unsupported or missing fields", false},
        {"key", [](json& c) { c["key"] = "c"; }, "Use the two ordered card keys a and b", false},
        {"exact study", [](json& c) { c = {{"key", "a"}, {"label", "Study"}, {"study_recipe", json::object()}}; },
         "Use one versioned exact study recipe", false},
        {"saved line", [](json& c) { c["analysis_recipe"] = json::object(); },
         "Use one closed versioned saved Research line", false},
        {"presentation limit 20", [](json& c) { c["presentation"]["group_limit"] = 20; },
         "Use bounded supported Research presentation", false},
    };
    for (const auto& c : cases) {
        // A fresh draft for each row keeps one row's damage out of the next.
        json card = draft();
        c.change(card);
        // Handlers are tried in the order written, so the general std::exception one comes last
        // and receives only what the two named types did not take.
        try {
            hydrated(card);
            // Reached only when hydration returned normally. The failure is recorded without
            // leaving the loop, so the remaining rows still run.
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const wb::ResearchWorkbookConflict& error) {
            EXPECT_TRUE(c.conflict) << c.what;
            EXPECT_EQ(std::string(error.what()), c.message) << c.what;
        } catch (const qm::core::AnalyticsError& error) {
            EXPECT_FALSE(c.conflict) << c.what;
            EXPECT_EQ(std::string(error.what()), c.message) << c.what;
        } catch (const std::exception& error) {
            ADD_FAILURE() << c.what << ": another kind: " << error.what();
        }
    }
    // 25 passes although the smaller 20 is refused in the table above, so the group limit is not
    // checked by an upper bound alone.
    json limit25 = draft();
    limit25["presentation"]["group_limit"] = 25;
    EXPECT_EQ(error_text([&] { hydrated(limit25); }), "(no error)");
}

// A line naming a captured opponent group reads mutable aliases: only an
// authoring hydration admits them, so a stored card can still be checked
// while its group is gone, and a save or a run cannot.
TEST_F(WorkbookRecords, CapturedOpponentGroupsAreAdmittedOnlyForCurrentHydration) {
    using qm::testing::capture_of;
    using qm::testing::group_alias;
    // The alias is built but not yet saved, and the card's line captures this form of it. The
    // first case below depends on no such row being stored.
    const json opponents = group_alias("opps", {{"Club", "Bob"}, {"Club", "Cy"}}, "Opponents");
    json card = draft();
    card["prior_line"] = qm::testing::opening_raiser_line(capture_of(opponents));
    // One Cards object serves every case, so the outcome of an earlier admission must not be
    // reused: the same card is refused twice and then admitted as the saved alias changes.
    wb::Cards cards(db(), *store->analytics);
    const auto hydrate = [&](bool current) {
        return error_text([&] { cards.hydrate(card, current); });
    };
    // The rows depend on their order. The first needs a database without the alias, the second
    // stores a renamed one, and the third puts back the captured form, which the code after the
    // loop relies on.
    const struct {
        const char* what;
        json alias;  // the saved alias row, or null for none
        std::string admitted;
    } cases[] = {
        {"never saved", nullptr, "Opponent group was deleted; explicitly choose a current group revision"},
        {"renamed", group_alias("opps", {{"Club", "Bob"}, {"Club", "Cy"}}, "Renamed"),
         "Opponent group changed; explicitly adopt the current revision"},
        {"as captured", opponents, "(no error)"},
    };
    for (const auto& c : cases) {
        if (!c.alias.is_null()) qm::testing::save_alias(db(), c.alias);
        // Without the current flag the card hydrates in all three alias states; with it, the
        // result follows the saved row.
        EXPECT_EQ(hydrate(false), "(no error)") << c.what;
        EXPECT_EQ(hydrate(true), c.admitted) << c.what;
    }
    // The last case left the alias as captured, so current hydration succeeds here. Both modes
    // must then produce the same card, because the flag decides admission and not content.
    const json stored = cards.hydrate(card, true);
    EXPECT_EQ(stored, cards.hydrate(card, false));
    EXPECT_EQ(wb::card_level(stored), 5);

    // The admission runs in the card's own room.
    json elsewhere = card;
    // This alias is saved and matches its capture, so deletion and change are ruled out. Its only
    // member sits in room Other, which leaves the room check as the reason for refusal.
    const json abroad = group_alias("abroad", {{"Other", "Bob"}}, "Abroad");
    qm::testing::save_alias(db(), abroad);
    elsewhere["prior_line"] = qm::testing::opening_raiser_line(capture_of(abroad));
    EXPECT_EQ(error_text([&] { cards.hydrate(elsewhere, true); }),
              "Every selected opponent group requires at least one saved member in the execution room");
}

TEST_F(WorkbookRecords, QuestionHashIgnoresLabelAndPresentationButNotTheRowAxis) {
    const json base = hydrated(draft());
    json relabelled = draft();
    relabelled["label"] = "Another label";
    // The whole presentation is replaced, not just one setting, and the question hash still has to
    // stay the same.
    relabelled["presentation"] = {{"metric", "big_blinds"}, {"dimension", "action"}, {"group_limit", 25},
                                  {"samples_mode", "hits"}};
    EXPECT_EQ(hydrated(relabelled)["question_hash"], base["question_hash"]);
    json axis = draft();
    // row_axis sits inside presentation too, yet it is the exception: it alters the question hash
    // and raises the card's level from 1 to 2.
    axis["presentation"]["row_axis"] = composition_axis();
    const json with_axis = hydrated(axis);
    EXPECT_NE(with_axis["question_hash"], base["question_hash"]);
    EXPECT_EQ(wb::card_level(with_axis), 2);
    EXPECT_EQ(wb::card_level(base), 1);
}

TEST_F(WorkbookRecords, CardOrderAndSchemaLevelsAreEnforcedOnRead) {
    const json a = hydrated(draft("a"));
    json b = hydrated(draft("b"));
    json axis_draft = draft();
    axis_draft["presentation"]["row_axis"] = composition_axis();
    const json axis_card = hydrated(axis_draft);
    struct Case {
        const char* what;
        json cards;
        int64_t schema;
        std::string message;
    };
    // The row axis card appears at schema 1 and schema 2 to show that only the schema decides. A
    // higher schema is not accepted merely for being higher: an ordinary card of level 1 is
    // refused at 11.
    const Case cases[] = {
        {"b then a", json::array({b, a}), 1, "Saved Research requires one or two ordered populated cards"},
        {"a lone b", json::array({b}), 1, "Saved Research requires one or two ordered populated cards"},
        {"three cards", json::array({a, b, b}), 1, "Saved Research requires one or two ordered populated cards"},
        {"row axis at schema 1", json::array({axis_card}), 1, "Named holding recipes require workbook schema 2"},
        {"row axis at schema 2", json::array({axis_card}), 2, "(no error)"},
        {"ordinary cards at schema 11", json::array({a}), 11, "Workbook 11 and 12 require exact study recipes for every card"},
        {"a and b", json::array({a, b}), 1, "(no error)"},
    };
    int version = 0;
    for (const auto& c : cases) {
        json saved = record(c.cards, c.schema);
        // Every row gets its own version, so the records can coexist and read(version) picks the
        // right one. The version is part of the record, so the record hash has to be taken again
        // after it is set.
        saved["version"] = ++version;
        saved["record_hash"] = wb::record_hash(saved);
        // insert stores bad records as well as good ones; the rules under test are applied by
        // read, the only call whose error is captured.
        insert(saved);
        EXPECT_EQ(error_text([&] { read(version); }), c.message) << c.what;
    }
}

TEST_F(WorkbookRecords, StoredBodiesAndIndexColumnsMustAgree) {
    const json card = hydrated(draft());
    // columns overrides index columns of the stored row while the record itself stays as given,
    // which lets a row disagree with its own body.
    struct Case {
        const char* what;
        json record;
        json columns;
        std::string message;
    };
    json offset = record(json::array({card}));
    offset["created_at"] = "2026-01-02T03:04:05+01:00";
    offset["record_hash"] = wb::record_hash(offset);
    json long_time = record(json::array({card}));
    // The timestamp proper has 32 characters: 19 up to the seconds, 7 for the fraction and 6 for
    // the offset. Nine blanks bring it to 41, so the length is wrong while the offset is still
    // UTC.
    long_time["updated_at"] = "2026-01-02T03:04:05.123456+00:00" + std::string(9, ' ');
    long_time["record_hash"] = wb::record_hash(long_time);
    // The name changes after the hash was taken, and the hash is left as it was. The loop below
    // makes an exception for this row.
    json stale_hash = record(json::array({card}));
    stale_hash["name"] = "Renamed";
    // The record hash is renewed over the altered body, so the outer check passes and the
    // definition's own check has to find the change.
    json body_changed = record(json::array({card}));
    body_changed["cards"][0]["definition"]["body"]["name"] = "Other";
    body_changed["record_hash"] = wb::record_hash(body_changed);
    // A constraint is part of the question, but the card keeps its earlier question_hash. With the
    // record hash renewed, only the question check can object.
    json stale_question = record(json::array({card}));
    stale_question["cards"][0]["constraints"] = json::parse(R"([{"dimension":"holding","bucket":"Pair"}])");
    stale_question["record_hash"] = wb::record_hash(stale_question);
    // Case folding turns ß into ss, while lower-casing leaves it alone. The two spellings of
    // name_key below tell these operations apart.
    const json folded = record(json::array({card}), 1, "Straße");
    // An empty {} in the columns place leaves that json null, meaning no override. The oversized
    // body is one blank more than MAX_BYTES and is not JSON either, so the size message shows that
    // length is judged before the text is parsed.
    const Case cases[] = {
        {"lower-cased, not folded", folded, {{"name_key", "straße"}}, "Saved Research index metadata differs from the record"},
        {"folded", folded, {{"name_key", "strasse"}}, "(no error)"},
        {"deleted column", record(json::array({card})), {{"deleted", 1}}, "Saved Research index metadata differs from the record"},
        {"offset +01:00", offset, {}, "Saved Research timestamps must be UTC"},
        {"time of 41 characters", long_time, {}, "Saved Research timestamp is invalid"},
        {"record hash", stale_hash, {}, "Saved Research record failed integrity checks"},
        {"question hash", stale_question, {}, "Saved Research question hash failed integrity checks"},
        {"not canonical JSON", record(json::array({card})), {{"body", "{\"id\": 1, \"id\": 2}"}},
         "Saved Research JSON failed integrity checks"},
        {"body over 4 MiB", record(json::array({card})), {{"body", std::string(wb::MAX_BYTES + 1, ' ')}},
         "Saved Research record exceeds 4 MiB; preserve the record"},
        {"definition body", body_changed, {}, "Saved Research immutable body failed integrity checks"},
    };
    int version = 0;
    for (const auto& c : cases) {
        json saved = c.record;
        saved["version"] = ++version;
        // Setting the version made every earlier hash out of date, so it is renewed except in the
        // row that tests a stale one. The std::string makes this a comparison of text; two plain
        // char pointers would be compared by address.
        if (c.what != std::string("record hash")) saved["record_hash"] = wb::record_hash(saved);
        insert(saved, c.columns.is_null() ? json::object() : c.columns);
        EXPECT_EQ(error_text([&] { read(version); }), c.message) << c.what;
    }
}

// One Cards object remembers the groups it resolved or found intact; a
// second card naming the same group must still be refused when it differs.
TEST_F(WorkbookRecords, SharedGroupChecksStillRefuseTheOtherCard) {
    const json a = hydrated(group_draft());
    json b = a;
    b["key"] = "b";
    // The members stay the same, only reversed from Ann, Dee to Dee, Ann, so the order is part of
    // the frozen roster. Card a is intact and names the same group, and its good result must not
    // cover b.
    std::reverse(b["population"]["members"].begin(), b["population"]["members"].end());
    b["question_hash"] = wb::question_hash(b);
    insert(record(json::array({a, b})));
    EXPECT_EQ(error_text([&] { read(); }), "Saved Research frozen roster failed integrity checks");

    // The three hydrate calls share this object on purpose. The first resolves the group, and the
    // next two name the same group with one wrong pin each.
    wb::Cards cards(db(), *store->analytics);
    json moved = group_draft();
    moved["key"] = "b";
    moved["population"]["alias_revision"] = std::string(64, 'b');
    EXPECT_EQ(error_text([&] { cards.hydrate(group_draft()); }), "(no error)");
    EXPECT_EQ(error_text([&] { cards.hydrate(moved); }), "The frozen research group changed or is unavailable");
    // The revision is put right before the membership hash is spoiled, so the last call differs
    // from the accepted card in that hash and the key alone.
    moved["population"]["alias_revision"] = group_draft()["population"]["alias_revision"];
    moved["population"]["membership_hash"] = std::string(64, 'c');
    EXPECT_EQ(error_text([&] { cards.hydrate(moved); }), "The frozen group identity or membership changed");
}

TEST_F(WorkbookRecords, RunOptionsCheckTheViewPinsAndSample) {
    const json view = {{"dimension", "holding"}, {"group_limit", 10}, {"group_offset", 0}, {"group_search", ""}};
    // Taken from the database under test, so a body carrying this value counts as pinned to the
    // current projection.
    const json generation = qm::stat_research_projection::generation(db());
    const json sample = {{"mode", "hits"}, {"bucket", nullptr}, {"limit", 20}, {"offset", 0}};
    // hands is passed on as the last argument of read_options: true asks for a page of hands,
    // false for a report.
    struct Case {
        const char* what;
        json body;
        bool hands;
        std::string message;
    };
    // A report may leave out the generation, but one that is given must be current. A page of
    // hands needs it, and a null does not count. Views and samples are closed: an extra view
    // member and missing sample members are both refused.
    const Case cases[] = {
        {"report without pins", {{"view", view}, {"schema_version", 1}}, false, "(no error)"},
        {"page without generation", {{"view", view}, {"selection", sample}, {"expected_generation", nullptr}}, true,
         "Exact Research hands require current projection generation pins"},
        {"page pinned", {{"view", view}, {"selection", sample}, {"expected_generation", generation}}, true, "(no error)"},
        {"stale generation", {{"view", view}, {"expected_generation", "not-current"}}, false,
         "Research projection changed \u2014 Refresh both"},
        {"open view", {{"view", with(view, {{"extra", 1}})}}, false, "Use one closed Research view"},
        {"group limit 20", {{"view", with(view, {{"group_limit", 20}})}}, false,
         "Use supported bounded Research view settings"},
        {"group limit 25", {{"view", with(view, {{"group_limit", 25}})}}, false, "(no error)"},
        {"sample limit", {{"view", view}, {"selection", with(sample, {{"limit", 101}})}, {"expected_generation", generation}},
         true, "Sample limit requires a bounded whole number"},
        {"sample members", {{"view", view}, {"selection", {{"mode", "hits"}}}, {"expected_generation", generation}}, true,
         "Saved Research sample selection has unsupported or missing fields"},
        {"predicate inspection on transport 8",
         {{"view", with(view, {{"holding_predicate_inspection", "match"}})}, {"schema_version", 8}}, false,
         "Root holding inspection requires explicit workbook transport 9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_text([&] { wb::read_options(db(), c.body, "before_decision", c.hands); }), c.message) << c.what;
    }
    // Refinements arrive as JSON text and come back parsed. The key order differs between input
    // and expectation, which does not matter because json objects compare by their members.
    const auto options = wb::read_options(db(), {{"view", view}, {"selection", sample}, {"expected_generation", generation},
                                                 {"refinements", R"([{"dimension":"action","bucket":"raise"}])"}},
                                          "before_decision", true);
    EXPECT_EQ(options.sample, sample);
    EXPECT_EQ(options.refinements, json::parse(R"([{"bucket":"raise","dimension":"action"}])"));
    // This body passes above with before_decision. Only the third argument differs, so a page of
    // hands depends on that setting as well as on the generation.
    EXPECT_EQ(error_text([&] {
                  wb::read_options(db(), {{"view", view}, {"selection", sample}, {"expected_generation", generation}},
                                   "later_reveal_unchanged", true);
              }),
              "Exact Research hands require current projection generation pins");
    // hands is left to its default and no generation is given, so the refusal comes from combining
    // a row axis with later_reveal_unchanged.
    EXPECT_EQ(error_text([&] {
                  wb::read_options(db(), {{"view", with(view, {{"row_axis", composition_axis()}})}},
                                   "later_reveal_unchanged");
              }),
              "Named holding groups and cells require before-decision Research");
}

TEST_F(WorkbookRecords, OrdinaryRunsBorrowNoCausalWagerAuthority) {
    const json card = hydrated(draft());
    const json view = json::object();
    struct Case {
        json body;
        std::string message;
    };
    // The presence of the field matters, not just its value. Schema 4 may carry it as null but not
    // as "7", schema 2 may not carry it even as null, and schema 1 passes without it.
    const Case cases[] = {
        {{{"schema_version", 4}, {"expected_causal_wager_generation", nullptr}}, "(no error)"},
        {{{"schema_version", 2}, {"expected_causal_wager_generation", nullptr}},
         "An ordinary selected question cannot borrow causal wager authority"},
        {{{"schema_version", 4}, {"expected_causal_wager_generation", "7"}},
         "An ordinary selected question cannot borrow causal wager authority"},
        {{{"schema_version", 1}}, "(no error)"},
    };
    for (const auto& c : cases) {
        // Two things are checked at once: the error text, and, when nothing is thrown, that an
        // ordinary run gets a null generation.
        EXPECT_EQ(error_text([&] { EXPECT_TRUE(wb::execution_generation(db(), c.body, card, false, view).is_null()); }),
                  c.message)
            << c.body.dump();
    }
}

TEST_F(WorkbookRecords, CausalRunsNeedTheWideTransportAndTheCurrentWagerGeneration) {
    // Only the line's schema decides that it reads retained prices.
    json card = hydrated(draft());
    // The line is replaced after hydration, so this bare object does not have to pass the checks
    // that hydrate applies to a draft.
    card["prior_line"] = {{"schema_version", 4}};
    const std::string current = qm::prior_wager::generation(db());
    // message holds either the generation that should be returned or the text of the expected
    // error; the loop puts both outcomes into one string.
    struct Case {
        json body;
        bool hands;
        std::string message;
    };
    // A null generation is filled in with the current one for a report but refused for a page of
    // hands. Appending "0" gives a value that is sure to differ from the current one.
    const Case cases[] = {
        {{{"schema_version", 3}, {"expected_causal_wager_generation", current}}, false,
         "The selected causal question requires transport 4 and its generation field"},
        {{{"schema_version", 4}}, false, "The selected causal question requires transport 4 and its generation field"},
        {{{"schema_version", 4}, {"expected_causal_wager_generation", nullptr}}, false, current},
        {{{"schema_version", 10}, {"expected_causal_wager_generation", current}}, true, current},
        {{{"schema_version", 4}, {"expected_causal_wager_generation", nullptr}}, true,
         qm::prior_wager::GENERATION_REQUIRED},
        {{{"schema_version", 4}, {"expected_causal_wager_generation", current + "0"}}, false,
         qm::prior_wager::GENERATION_CHANGED},
    };
    for (const auto& c : cases) {
        std::string got;
        try {
            // A null result would make get<std::string>() throw, so it would end up in the handler
            // and fail the comparison instead of passing unnoticed.
            got = wb::execution_generation(db(), c.body, card, c.hands, json::object()).get<std::string>();
        } catch (const std::exception& error) {
            got = error.what();
        }
        EXPECT_EQ(got, c.message) << c.body.dump() << " hands " << c.hands;
    }
}

TEST(WorkbookLevels, EachCardNeedsTheLeastSchemaOfItsHighestFeature) {
    // Builds only the parts these level cases vary, without hydration. A zero for line or context
    // stands for a null member, that is, a card without that feature.
    const auto card = [](int64_t line, int64_t context, json controls = json::object(), json presentation = json::object()) {
        return json{{"definition", {{"body", {{"decision_context", context ? json{{"schema_version", context}} : json()}}}}},
                    {"prior_line", line ? json{{"schema_version", line}} : json()},
                    {"controls", controls},
                    {"presentation", presentation}};
    };
    const struct {
        const char* what;
        json card;
        int64_t level;
    } cases[] = {
        {"plain", card(0, 0), 1},
        {"context 1", card(0, 1), 1},
        {"earlier holding line", card(2, 0), 2},
        {"named group", card(0, 0, {{"holding_group", json::object()}}), 2},
        {"row axis", card(0, 0, json::object(), {{"row_axis", json::object()}}), 2},
        {"group context", card(0, 6), 2},
        {"opening-role line", card(3, 0), 3},
        {"context 8", card(0, 8), 3},
        {"retained prices", card(4, 2), 4},
        {"context 12 over line 3", card(3, 12), 7},
        {"holding predicate", card(7, 0, {{"holding_predicate", json::object()}}), 9},
        {"context 13", card(0, 13), 9},
    };
    for (const auto& c : cases) EXPECT_EQ(qm::research_workbooks::card_level(c.card), c.level) << c.what;
    // Context 14 has no level at all. card_level throws, so such a card cannot pass as one of a
    // lower level.
    EXPECT_EQ(error_text([&] { qm::research_workbooks::card_level(card(0, 14)); }),
              "Save the root-depth custom statistic itself; saved study cards do not support context 14 yet");
}

TEST(WorkbookWire, AnswersUpTo8MiBPassWholeAndLargerOnesAreRefused) {
    // {"a": "..."} is 9 bytes around the text.
    const std::size_t limit = qm::research_workbooks::MAX_RESPONSE_BYTES;
    // The nine bytes include a blank after the colon. With limit - 9 characters of text the answer
    // is exactly at the limit, and limit - 8 below makes it one byte too long, so the limit itself
    // is still allowed.
    const nlohmann::ordered_json fits = {{"a", std::string(limit - 9, 'x')}};
    // Comparing addresses proves that wire hands back the very object it was given, not a
    // shortened or rebuilt copy.
    EXPECT_EQ(&qm::research_workbooks::wire(fits), &fits);
    const nlohmann::ordered_json over = {{"a", std::string(limit - 8, 'x')}};
    EXPECT_EQ(error_text([&] { qm::research_workbooks::wire(over); }),
              "Saved Research response exceeds 8 MiB; reduce presentation limits");
}

TEST(WorkbookValidators, QueryIntegersAndTextFollowTheirClosedForms) {
    namespace wbv = qm::research_workbooks;
    // Whole numbers are accepted both as text and as JSON numbers, and the bounds are inclusive:
    // 20 passes with a maximum of 20. The second call leaves both bounds to their defaults.
    EXPECT_EQ(wbv::query_whole("20", "Limit", 1, 20), 20);
    EXPECT_EQ(wbv::query_whole(json(0), "Offset"), 0);
    // Text must be in its plain decimal form, so a leading zero, an empty string and a trailing
    // blank are refused. true is not taken for 1, and 21 and -1 fall outside 1 to 20.
    for (const json& bad : {json("020"), json(""), json("2 "), json(true), json(21), json("-1")}) {
        EXPECT_EQ(error_text([&] { wbv::query_whole(bad, "Limit", 1, 20); }), "Limit requires a bounded whole number")
            << bad.dump();
    }
    // In turn: only blanks, a tab, the control character U+0085, 101 characters against a limit of
    // 100, and a number in place of text. All of them share one message.
    for (const json& bad : {json("   "), json("tab\there"), json("\u0085x"), json(std::string(101, 'n')), json(1)}) {
        EXPECT_EQ(error_text([&] { wbv::text(bad, "Workbook name", 100); }), "Workbook name must be bounded plain text")
            << bad.dump();
    }
    EXPECT_EQ(wbv::name_key("Straße"), "strasse");
    // Both halves of the ID hold the same sixteen hex digits, the first with capital letters, so
    // an ID is not accepted without regard to case.
    EXPECT_EQ(error_text([&] { wbv::workbook_id("workbook_0123456789ABCDEF0123456789abcdef"); }),
              "Choose an exact Saved Research workbook ID");
}

}  // namespace
