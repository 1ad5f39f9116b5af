// Line keys, admission and both reports over small Five Card Draw hands of
// our own, imported into a real store file. Cases that need evidence the
// engine never writes (a short payment) change the stored rows in place
// after the triggers are dropped, and reseal the ledger's row hash.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "projections/projection_fixture.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/lines/line_commitments.hpp"
#include "quill_mark/lines/line_tendencies.hpp"
#include "quill_mark/lines/line_tendencies_v2.hpp"
#include "quill_mark/lines/line_tendency_focus.hpp"
#include "quill_mark/projections/causal_wager_projection.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "lines/line_question.hpp"
#include "spots/response_hands.hpp"
#include "support/error_text.hpp"

namespace line_tendency_reports_test {

using nlohmann::json;
using qm::testing::ev;
using qm::testing::phase;
namespace lt = qm::line_tendencies;
namespace v2 = qm::line_tendencies_v2;
using qm::testing::ANN_WINS;
using qm::testing::BOB_LOSES;
using qm::testing::CY_LOSES;
using qm::testing::drew;
using qm::testing::limped;
using qm::testing::response_hand;

// Three-handed limit Five Card Draw with other names, blinds five times
// larger and a dealt hand first, so that names, amounts and event indices
// all differ from `response_hand`'s.
json renamed_hand(const std::string& id, json events) {
    // Yo and Zu are given stacks of 500 in their seat entries, while Xi's is set separately below.
    // The blinds of 5 and 10 are five times the 1 and 2 of the other fixture hands, so the bets
    // and the pot scale alike: 30 before the draw plus two bets of 10 gives the 50 collected,
    // against 6 + 2 + 2 = 10 in fold-a.
    json hand = qm::testing::draw_hand({{"Xi", 1}, {"Yo", 2, 500}, {"Zu", 3, 500}}, std::move(events), id);
    hand["variant"] = "five_card_draw";
    hand["small_blind"] = 5;
    hand["big_blind"] = 10;
    hand["players"][0]["stack"] = 500;
    hand["hero"] = "Xi";
    return hand;
}

// The counts in the tests below are worked out from these four hands, so adding or changing one
// shifts the expected totals. After the draw Cy faces a bet three times: a fold in fold-a, a call
// in two-calls and a fold in unseen-bet. Ann bets after the draw in the last two, showing her
// cards only in two-calls.
json fixture_hands() {
    return json::array({
        // Cy folds to Bob's bet after the draw; Ann calls.
        response_hand("fold-a", limped({ev("bet", "Bob", 2), ev("fold", "Cy"), ev("call", "Ann", 2), ANN_WINS,
                                        BOB_LOSES, ev("collect", "Ann", 10)})),
        // The same line at other stakes, with other names and indices.
        renamed_hand("fold-b",
                     {ev("post", "Yo", 5), ev("post", "Zu", 10),
                      json{{"kind", "deal"}, {"actor", "Xi"}, {"cards", {"Ah", "Ad", "Ks", "Kd", "2c"}}},
                      ev("call", "Xi", 10), ev("call", "Yo", 5), ev("check", "Zu"), phase(1), drew("Yo", 0),
                      drew("Zu", 0), drew("Xi", 0), ev("bet", "Yo", 10), ev("fold", "Zu"), ev("call", "Xi", 10),
                      qm::testing::show("Xi", {"Ah", "Ad", "Ks", "Kd", "2c"}),
                      qm::testing::show("Yo", {"Qc", "Jd", "9h", "7s", "3c"}), ev("collect", "Xi", 50)}),
        // Ann bets into two live opponents, both call.
        response_hand("two-calls", limped({ev("check", "Bob"), ev("check", "Cy"), ev("bet", "Ann", 2),
                                           ev("call", "Bob", 2), ev("call", "Cy", 2), ANN_WINS, BOB_LOSES, CY_LOSES,
                                           ev("collect", "Ann", 12)})),
        // Ann raises, Cy calls; after the draw Ann bets unseen and Cy folds.
        response_hand("unseen-bet", {ev("post", "Bob", 1), ev("post", "Cy", 2), ev("raise", "Ann", 4), ev("fold", "Bob"),
                                     ev("call", "Cy", 2), phase(1), drew("Cy", 1), drew("Ann", 0), ev("check", "Cy"),
                                     ev("bet", "Ann", 2), ev("fold", "Cy"), ev("return", "Ann", 2),
                                     ev("collect", "Ann", 9)}),
    });
}

// Each test gets its own store file holding the four fixture hands, and a report service built
// over that store. The question builders make request bodies, `run` and `run2` send them to the
// two report versions, and tests edit the returned JSON to build follow-up requests. A test that
// imports more hands must call `reopen` before asking again.
class LineTendencies : public ::testing::Test {
protected:
    // The import comes before `reopen`, because the service is given the store's revision as it
    // stands when the service is built. A failed import count ends the set-up, and the test body
    // does not run.
    void SetUp() override {
        (void)qm::testing::sidecars_registered;
        store = std::make_unique<qm::store::Store>(dir.file("hands.sqlite3"), nullptr, false);
        ASSERT_EQ(qm::testing::import_hands(*store, fixture_hands()).imported, 4);
        reopen();
    }

    // The service receives the revision once, through its options, so hands imported later are not
    // reflected in the revision it carries. Building a new service reads the current one.
    void reopen() {
        service = std::make_unique<qm::report_service::ReportService>(
            *store->db, qm::report_service::ReportServiceOptions{.source_revision = store->read_revision()});
    }

    // Builds a version 1 body tied to this store through its database epoch. Bluffs mode also
    // needs a rule for which holdings count as value, so a cutoff with a one-element component
    // array is added; folds mode goes without one.
    json question(const std::string& player, const std::string& mode = "folds") {
        json body = qm::testing::line_question("five_card_draw", player, store->database_epoch);
        body["mode"] = mode;
        if (mode == "bluffs") {
            body["cutoff"] = {{"value_if", "any_component"},
                              {"components", {{{"half", "high"}, {"kind", "high_min_pair"}, {"rank", 14}}}}};
        }
        return body;
    }

    // Turns the version 1 body into a version 2 one, which names its betting round explicitly. The
    // `full_line` grouping keeps the actions of earlier rounds in the prefix, which the bookmark
    // tests rely on when they reorder or regroup it.
    json question2(const std::string& player, int round, const std::string& mode = "folds") {
        json body = question(player, mode);
        body["schema_version"] = 2;
        body["round"] = round;
        body["grouping"] = "full_line";
        return body;
    }

    // Dumping and parsing again gives plain nlohmann JSON of the serialized answer, so the tests
    // compare what a reader of the text would see. With `hands` set, the body must also carry the
    // expected revision, the expected summary hash and a selection.
    json run(const json& body, bool hands = false) {
        return json::parse(lt::report(*service, body, hands).dump());
    }
    json run2(const json& body, bool hands = false) {
        return json::parse(v2::report(*service, body, hands).dump());
    }

    // Runs `change` with the ledger's triggers lifted, then puts them back
    // so that the stored layout stays the expected one.
    template <typename F>
    void without_ledger_triggers(F change) {
        // Names and SQL are copied out before anything is dropped, since dropping a trigger
        // removes its row from `sqlite_master`. The stored SQL is the original CREATE statement,
        // so executing it again restores the same trigger.
        std::vector<std::pair<std::string, std::string>> triggers;
        auto select = store->db->prepare(
            "SELECT name,sql FROM sqlite_master WHERE type='trigger' AND tbl_name IN "
            "('causal_wager_decisions','causal_wager_hands')");
        while (select.step()) triggers.emplace_back(select.column_text(0), select.column_text(1));
        for (const auto& [name, sql] : triggers) store->db->exec("DROP TRIGGER " + name);
        change();
        for (const auto& [name, sql] : triggers) store->db->exec(sql);
    }

    // Call this after changing a hand's ledger rows; otherwise the stored hash would still
    // describe the old values.
    void reseal(int64_t hand) { qm::testing::reseal_ledger(*store->db, hand); }

    // Members are destroyed in reverse order, so the service goes before the store whose
    // connection it was built on, and the store goes before the directory holding its file. Keep
    // this declaration order.
    qm::testing::TempDir dir;
    std::unique_ptr<qm::store::Store> store;
    std::unique_ptr<qm::report_service::ReportService> service;
};

// Cy in fold-a and Zu in fold-b both sit in the big blind, check a limped pot, draw and fold to a
// small blind bet with the button still to act. Their decisions must share one line id although
// names, stakes and event positions differ.
TEST_F(LineTendencies, OneLineWhateverTheNamesAmountsAndIndices) {
    // Cy folds once to a limped bet (and meets two other lines); Zu once.
    json cy_question = question("Cy");
    cy_question["sort"] = "samples_desc";
    const json cy = run(cy_question);
    const json zu = run(question("Zu"));
    ASSERT_EQ(cy["lines"].size(), 3u) << cy.dump();
    ASSERT_EQ(zu["lines"].size(), 1u) << zu["coverage"].dump() ;
    const json& line = zu["lines"][0];
    // Exactly one of Cy's three lines may match. None would mean that a name, amount or index
    // leaked into the identity; more than one would mean that distinct lines were given the same
    // id.
    EXPECT_EQ(std::count_if(cy["lines"].begin(), cy["lines"].end(),
                            [&](const json& row) { return row["line_id"] == line["line_id"]; }),
              1);
    // The current choice answers a bet and is not a draw, so `draw_round` is null even though the
    // hand has already passed its draw.
    EXPECT_EQ(line["current"], (json{{"position", "BB"}, {"round", 1}, {"draw_round", nullptr}, {"facing", "positive"}}));
    EXPECT_EQ(line["table_context"]["counterparty_position"], "SB");
    EXPECT_EQ(line["table_context"]["live_opponents"],
              (json{{{"position", "BTN"}, {"all_in", false}}, {{"position", "SB"}, {"all_in", false}}}));
    EXPECT_EQ(line["folds"], 1);
    EXPECT_EQ(line["fold_percent"], 100.0);
    // Seven earlier choices, the posts and the deal left out; no name or amount.
    EXPECT_EQ(line["prefix"].size(), 7u);
    // The seven choices are two calls, a check, three draws and the bet. Index 4 is Zu's own draw,
    // after Yo's, so its cohort is `selected`; index 6 is Yo's bet, so it belongs to the
    // opponents.
    EXPECT_EQ(line["prefix"][0]["action"]["kind"], "call");
    EXPECT_EQ(line["prefix"][6]["cohort"], "opponents");
    EXPECT_EQ(line["prefix"][4]["cohort"], "selected");
    // Rebuilding the id from the returned fields pins down what a line's identity consists of.
    // Counts such as `folds` stay outside it, so the id survives new samples of the same line,
    // while a change to any of these fields gives a different id.
    EXPECT_EQ(line["line_id"], qm::hud_manifest::canonical_hash(json{{"schema_version", 1},
                                                                      {"mode", "folds"},
                                                                      {"variant", "five_card_draw"},
                                                                      {"ruleset_id", "legacy.five_card_draw.v1"},
                                                                      {"prefix", line["prefix"]},
                                                                      {"current", line["current"]},
                                                                      {"table_context", line["table_context"]},
                                                                      {"anchor_kind", nullptr}}));
}

// Decisions that cannot be admitted must show up under a named reason in the coverage while the
// report itself still succeeds. Four cases are tried: blinds only, a genuine raise, a multiway
// bluff filter and a payment larger than the stack.
TEST_F(LineTendencies, AdmissionReasonsAreCountedNotFailed) {
    // Round 0: calling the big blind alone faces no voluntary raise; Cy's
    // call of Ann's open raise is admitted with Ann as the price actor.
    const json ann = run2(question2("Ann", 0));
    // Ann's two limps and her open raise face the blinds alone.
    EXPECT_EQ(ann["coverage"]["reasons"]["not_facing_voluntary_raise"], 3) << ann["coverage"].dump();
    // The three are Ann's limps in fold-a and two-calls and her opening raise in unseen-bet.
    // Fold-b adds nothing, because its button is Xi.
    EXPECT_EQ(ann["coverage"]["excluded_decisions"], 3);
    const json cy = run2(question2("Cy", 0));
    ASSERT_EQ(cy["lines"].size(), 1u) << cy.dump();
    EXPECT_EQ(cy["lines"][0]["table_context"]["price_actor_position"], "BTN");
    // The two prior choices are Ann's raise and Bob's fold. The blinds are posts, not choices, so
    // they are left out of the prefix.
    EXPECT_EQ(cy["lines"][0]["prefix"].size(), 2u);

    // A bluff filter on an opponent position needs a heads-up bet.
    json bluffs = question("Ann", "bluffs");
    // Ann's bet in two-calls has both Bob and Cy live, so no single opponent position describes it
    // and it gives the one exclusion. In unseen-bet Bob has already folded, leaving her heads-up
    // with Cy.
    bluffs["opponent_position"] = "SB";
    const json multiway = run(bluffs);
    EXPECT_EQ(multiway["coverage"]["reasons"]["opponent_position_requires_heads_up"], 1) << multiway["coverage"].dump();

    // A call of the full bet from a stack shorter than the bet.
    const int64_t hand = qm::testing::row_id_of(*store, "two-calls");
    without_ledger_triggers([&] {
        // The conditions pick out Cy's call of Ann's bet of 2 and leave his earlier check in the
        // same round alone, as that faced nothing. A stack of 1 then contradicts a recorded call
        // of 2.
        auto shorten = store->db->prepare(
            "UPDATE causal_wager_decisions SET actor_stack=1 WHERE hand_row_id=?1 AND player='Cy' AND round=1 AND "
            "facing_amount=2");
        shorten.bind(1, hand);
        shorten.run();
        // The reseal follows the update, so that the report meets a ledger whose hash agrees with
        // the altered stack. Then the decision is left out for its payment and not for a broken
        // seal.
        reseal(hand);
    });
    const json short_call = run(question("Cy"));
    EXPECT_EQ(short_call["coverage"]["reasons"]["choice_payment_unproved"], 1) << short_call["coverage"].dump();
    EXPECT_EQ(short_call["coverage"]["unallocated_decisions"], 1);
}

// Each of Cy's three lines has a single sample, so a floor of 2 empties the page. The totals must
// still cover all three decisions, and the floor must be part of what the summary hash binds.
TEST_F(LineTendencies, FloorTotalsAndSummaryHash) {
    json floor = question("Cy");
    floor["min_samples"] = 2;
    const json report = run(floor);
    EXPECT_TRUE(report["lines"].empty());
    EXPECT_EQ(report["total"], 0);
    EXPECT_EQ(report["line_count"], 3);
    EXPECT_EQ(report["below_min_samples_lines"], 3);
    EXPECT_EQ(report["below_min_samples_decisions"], 3);
    EXPECT_EQ(report["totals"]["opportunities"], 3);
    EXPECT_EQ(report["totals"]["folds"], 2);
    // The evidence is the same in both reports and only the floor differs, yet the hashes must
    // differ. Asking the same question twice must give the same hash, or a later request for the
    // hands could not quote it.
    EXPECT_NE(report["summary_hash"], run(question("Cy"))["summary_hash"]);
    EXPECT_EQ(report["summary_hash"], run(floor)["summary_hash"]);

    // A selection of a line below the floor.
    json hands = floor;
    // The revision and summary hash are the current ones, so neither of them is the cause of the
    // refusal; the selected line id is.
    hands["expected_source_revision"] = report["source_revision"];
    hands["expected_summary_hash"] = report["summary_hash"];
    hands["selection"] = {{"line_id", qm::hud_manifest::canonical_hash(json::array())},
                          {"classification", "all"},
                          {"limit", 5},
                          {"offset", 0}};
    EXPECT_EQ(qm::testing::error_text([&] { run(hands, true); }), "Choose a returned line meeting this minimum sample");

    // A new admitted decision changes the summary.
    json captured = question("Cy");
    // The question is run first without an expected hash, and the answer's hash is then pinned to
    // it. Repeating it after the import asks for a summary that no longer exists.
    captured["expected_summary_hash"] = run(captured)["summary_hash"];
    ASSERT_EQ(qm::testing::import_hands(
                  *store, json::array({response_hand("fold-c", limped({ev("bet", "Bob", 2), ev("fold", "Cy"),
                                                                       ev("call", "Ann", 2), ANN_WINS, BOB_LOSES,
                                                                       ev("collect", "Ann", 10)}))}))
                  .imported,
              1);
    // Without a new service the question would run under the revision read before fold-c was
    // imported.
    reopen();
    try {
        run(captured);
        ADD_FAILURE() << "a changed summary was served";
    } catch (const qm::alias_scope::AliasScopeConflict& conflict) {
        EXPECT_STREQ(conflict.what(), "The line summary changed; reopen its exact sample");
    }
}

// The summary hash is the canonical hash of the summary record over every
// whole line; when every line is on the page it can be rebuilt from the
// answer alone, so a prefix missing, doubled or put in the wrong place
// (in the shown rows or in the hash) fails here.
TEST_F(LineTendencies, SummaryHashIsOverEveryWholeLine) {
    for (const char* player : {"Cy", "Ann", "Bob"}) {
        SCOPED_TRACE(player);
        const json report = run(question(player));
        // The rebuild below needs every line, so a report that spilled onto a second page has to
        // stop the test here and not fail later with a puzzling hash mismatch.
        ASSERT_EQ(report["lines"].size(), report["line_count"].get<std::size_t>());
        json all_lines = report["lines"];
        bool some_prefix = false;
        for (const json& line : all_lines) {
            ASSERT_TRUE(line["prefix"].is_array());
            EXPECT_EQ(line["explore"]["path"], line["prefix"]);
            some_prefix = some_prefix || !line["prefix"].empty();
        }
        EXPECT_TRUE(some_prefix);
        // The page follows the requested sort, while the hash takes the lines in ascending
        // `line_id` order. Without this sort the rebuilt hash would depend on the ranking.
        std::sort(all_lines.begin(), all_lines.end(),
                  [](const json& a, const json& b) { return a["line_id"] < b["line_id"]; });
        const json summarized = {{"definition", report["definition"]},
                                 {"request_hash", report["request_hash"]},
                                 {"source_revision", report["source_revision"]},
                                 {"generations", report["generations"]},
                                 {"coverage", report["coverage"]},
                                 {"totals", report["totals"]},
                                 {"all_lines", all_lines}};
        EXPECT_EQ(report["summary_hash"], qm::hud_manifest::canonical_hash(summarized));
    }
}

// Ann bets twice after the draw, and her cards are known for one of the bets only. The unknown bet
// must still count as an opportunity and widen the interval, although it cannot enter a percentage
// of known holdings.
TEST_F(LineTendencies, UnknownHoldingsStayInTheDenominator) {
    // The page selector sees every line, ranked or not.
    json every;
    lt::Hooks hooks;
    // The hook receives the lines keyed by id before the page is cut, and returns the page offset.
    // It copies them out, because the unseen line never reaches the returned page.
    hooks.page_selector = [&](const json& by_id, const json&) {
        every = by_id;
        return json(0);
    };
    const json report = json::parse(v2::report(*service, question2("Ann", 1, "bluffs"), false, hooks).dump());
    ASSERT_EQ(every.size(), 2u) << report.dump();
    EXPECT_EQ(report["totals"]["opportunities"], 2);
    const json* unseen = nullptr;
    for (const auto& [id, line] : every.items()) {
        // One live opponent identifies the bet in unseen-bet, as two-calls has two. The pointer
        // refers into `every`, so that object must not be reassigned while `unseen` is in use.
        if (line["table_context"]["live_opponents"].size() == 1) unseen = &line;
    }
    ASSERT_NE(unseen, nullptr);
    EXPECT_EQ((*unseen)["unknown"], 1);
    EXPECT_EQ((*unseen)["known"], 0);
    EXPECT_TRUE((*unseen)["known_subset_percent"].is_null());
    // With one unknown bet out of one, the true share could be 0 of 1 or 1 of 1, which gives 0 to
    // 100. The known subset is empty, so its percentage is null and not zero.
    EXPECT_EQ((*unseen)["population_interval"], (json{{"lower", 0.0}, {"upper", 100.0}}));
    EXPECT_EQ((*unseen)["source_commitment"]["leaf_count"], 1);
    // Never ranked: its sample count is 0.
    for (const json& line : report["lines"]) EXPECT_NE(line["line_id"], (*unseen)["line_id"]);
    EXPECT_EQ(report["below_min_samples_decisions"], 1);

    // Replacing the hook also stops it from writing to `every`. An offset of -1 must be refused
    // and not used to cut a page.
    hooks.page_selector = [](const json&, const json&) { return json(-1); };
    EXPECT_EQ(qm::testing::error_text(
                  [&] { v2::report(*service, question2("Ann", 1, "bluffs"), false, hooks); }),
              "Invalid resolved line page offset");
}

// Follows one decision from the summary to its hand: the summary gives the line's commitment, the
// hands request gives the decision with its proof, and the leaf rebuilt from the latter must
// verify against the former.
TEST_F(LineTendencies, VersionTwoCommitsEveryMemberAndProvesTheSample) {
    const json summary = run2(question2("Cy", 1));
    ASSERT_EQ(summary["lines"].size(), 3u) << summary.dump();
    for (const json& row : summary["lines"]) EXPECT_EQ(row["source_commitment"]["leaf_count"], row["opportunities"]);
    const json& line = summary["lines"][0];
    EXPECT_EQ(line["source_commitment"]["leaf_count"], line["opportunities"]);
    EXPECT_EQ(summary["definition"]["version"], 2);
    EXPECT_EQ(summary["definition"]["hash"], v2::definition_hash());

    json hands = question2("Cy", 1);
    // The hands request repeats the summary's question and quotes its revision and hash, so that
    // the listed hands belong to the very sample that was summarized.
    hands["expected_source_revision"] = summary["source_revision"];
    hands["expected_summary_hash"] = summary["summary_hash"];
    hands["selection"] = {{"line_id", line["line_id"]}, {"classification", "fold"}, {"limit", 5}, {"offset", 0}};
    const json page = run2(hands, true);
    EXPECT_EQ(page["total"], 1);
    EXPECT_EQ(page["lines"], summary["lines"]);
    ASSERT_EQ(page["hands"].size(), 1u) << page.dump();
    const json& hand = page["hands"][0];
    // A net of -2 marks fold-a, where Cy put in just the big blind before folding. In unseen-bet
    // he also called a raise, for a loss of 4.
    EXPECT_EQ(hand["members"], (json{{{"room", "PokerStars"}, {"player", "Cy"}, {"net", -2}}}));
    EXPECT_EQ(hand["replay_targets"]["targets"].size(), 1u);
    const json& decision = hand["line_tendency"];
    // The leaf is assembled from returned values alone, with the full prefix entering as its hash.
    // Altering one of these fields, or pairing the decision with another line's id, gives a leaf
    // that the proof does not cover.
    const json leaf = {{"line_id", line["line_id"]},
                       {"hand_id", hand["id"]},
                       {"source_digest", decision["proof"]["source_digest"]},
                       {"actor", decision["actor"]},
                       {"event_index", decision["event_index"]},
                       {"source_order", decision["source_order"]},
                       {"round", decision["round"]},
                       {"classification", decision["classification"]},
                       {"full_prefix_hash", qm::hud_manifest::canonical_hash(decision["full_prefix"])}};
    EXPECT_TRUE(qm::line_commitments::verify_source_proof(leaf, line["source_commitment"], decision["prefix_proof"]));
}

// A report may be published only while its evidence generations still match the store. A folds
// report has no `revealed` generation, so adding one is a mismatch too, and a version 1 report is
// refused by the version 2 check.
TEST_F(LineTendencies, PublicationHoldsTheGenerationsAndDefinition) {
    const json fold = run(question("Cy"));
    EXPECT_FALSE(fold["generations"].contains("revealed"));
    EXPECT_NO_THROW(lt::assert_publication(*store->db, fold));
    json extra = fold;
    extra["generations"]["revealed"] = "1";
    EXPECT_EQ(qm::testing::error_text([&] { lt::assert_publication(*store->db, extra); }),
              "Line decision, wager or holding evidence changed; refresh the exact question");
    const json newer = run2(question2("Cy", 1));
    EXPECT_NO_THROW(v2::assert_publication(*store->db, newer));
    EXPECT_EQ(qm::testing::error_text([&] { v2::assert_publication(*store->db, fold); }),
              "Version 2 line decision, wager or holding evidence changed; refresh the exact question");
}

}  // namespace line_tendency_reports_test

namespace line_tendency_focus_test {

using line_tendency_reports_test::LineTendencies;
using nlohmann::json;
namespace focus = qm::line_tendency_focus;

// Bookmarks are made from real report rows, so the tests begin with a key that is known to resolve
// and then change one thing at a time.
class LineBookmarks : public LineTendencies {
protected:
    // A bookmark of Cy's fold to a limped bet, with the question it belongs to.
    std::pair<json, json> bookmark_of_fold() {
        json q = question2("Cy", 1);
        const json report = run2(q);
        for (const json& row : report["lines"]) {
            // One fold with two live opponents singles out fold-a: unseen-bet has one live
            // opponent, and two-calls has no fold.
            if (row["folds"] == 1 && row["table_context"]["live_opponents"].size() == 2) {
                const json key = focus::line_key(q, row);
                return {{{"key", key}, {"line_id", row["line_id"]}, {"classification", "all"}}, q};
            }
        }
        ADD_FAILURE() << report.dump();
        return {};
    }
};

// A canonical bookmark must pass through `normalize` unchanged, and each edited one must be
// refused with its own message. The messages also fix the order of the checks: swapping opponents
// changes the key's hash as well, yet the order of positions is what gets reported.
TEST_F(LineBookmarks, CanonicalBookmarksOnlyAndTheirRefusals) {
    const auto [bookmark, q] = bookmark_of_fold();
    EXPECT_EQ(focus::normalize(bookmark, q), bookmark);
    struct Case {
        const char* name;
        std::function<void(json& bookmark, json& question)> edit;
        const char* message;
    };
    // The edited key is well formed but no longer hashes to the stored `line_id`. In the grouping
    // case the key and the question are changed together, so they agree with each other and the
    // refusal comes from the earlier-round actions still in the prefix.
    const std::vector<Case> cases = {
        {"opponents out of order",
         [](json& b, json&) {
             auto& live = b["key"]["table_context"]["live_opponents"];
             std::swap(live[0], live[1]);
         },
         "Save canonical unique live opponent positions"},
        {"edited key", [](json& b, json&) { b["key"]["table_context"]["players_dealt"] = 4; },
         "The bookmarked line failed its semantic key hash"},
        {"fold anchored on a bet", [](json& b, json&) { b["key"]["anchor_kind"] = "bet"; },
         "The bookmarked action changed its original opportunity"},
        {"rounds out of order",
         [](json& b, json&) {
             auto& prefix = b["key"]["prefix"];
             std::swap(prefix[2], prefix[3]);
         },
         "The bookmarked prior action lost its exact chronology or actor"},
        {"earlier round in a round line",
         [](json& b, json& question) {
             b["key"]["grouping"] = "round_line";
             question["grouping"] = "round_line";
         },
         "Save the exact canonical line grouping"},
        {"bluff class in fold mode", [](json& b, json&) { b["classification"] = "unknown"; },
         "Choose a source classification from this line mode"},
    };
    for (const Case& c : cases) {
        // Both objects are copied afresh for each case, so one edit cannot carry over into the
        // next.
        json edited = bookmark;
        json question = q;
        c.edit(edited, question);
        EXPECT_EQ(qm::testing::error_text([&] { focus::normalize(edited, question); }), c.message) << c.name;
    }
}

// Covers the three outcomes of a lookup: matched with a rank, present but below the floor, and
// gone. It also hands altered resolutions to the validator, which must not accept a rank that the
// report does not bear out.
TEST_F(LineBookmarks, ResolutionFindsTheRankedPageOrSaysWhyNot) {
    const auto [bookmark, q] = bookmark_of_fold();
    const auto [resolved, report, resolution] = focus::resolve(*service, q, bookmark);
    EXPECT_EQ(resolution["state"], "matched");
    EXPECT_EQ(report["offset"], 0);
    EXPECT_EQ(resolved["offset"], 0);
    const int64_t rank = resolution["rank"].get<int64_t>();
    // Ranks count from 1 across the whole report. With the page offset at 0, rank 1 is index 0.
    EXPECT_EQ(report["lines"][rank - 1]["line_id"], bookmark["line_id"]);

    json floor = q;
    floor["min_samples"] = 5;
    const auto [at_floor, floor_report, below] = focus::resolve(*service, floor, bookmark);
    EXPECT_EQ(below["state"], "below_min_samples");
    EXPECT_TRUE(below["rank"].is_null());
    // A resolution that claims a rank for a line below the floor.
    json claimed = below;
    claimed["rank"] = 1;
    EXPECT_EQ(qm::testing::error_text([&] { focus::validate_resolution(bookmark, floor, claimed, floor_report); }),
              "The bookmarked sample floor cannot be relaxed");

    // Rank 26 lives on the second page of 25.
    json ranked = resolution;
    // Rank 26 has 25 lines ahead of it, so it must be the first line of the page at offset 25. The
    // same line served at offset 0 would hold rank 1, and is refused.
    ranked["rank"] = 26;
    const json second_page = {{"offset", 25}, {"lines", json::array({resolution["line"]})}};
    EXPECT_EQ(focus::validate_resolution(bookmark, q, ranked, second_page), ranked);
    json first_page = second_page;
    first_page["offset"] = 0;
    EXPECT_EQ(qm::testing::error_text([&] { focus::validate_resolution(bookmark, q, ranked, first_page); }),
              "The bookmarked line does not match its exact native rank page");

    // A line no longer in the report keeps the first page and no substitute.
    json absent = bookmark;
    absent["key"]["table_context"]["players_dealt"] = 4;
    // The id is recomputed from the edited key, so the bookmark passes its hash check and fails
    // only because no current line has four players dealt.
    absent["line_id"] = qm::hud_manifest::canonical_hash(absent["key"]);
    const auto [none_question, none_report, none] = focus::resolve(*service, q, absent);
    EXPECT_EQ(none["state"], "no_current_match");
    EXPECT_TRUE(none["line"].is_null());
}

}  // namespace line_tendency_focus_test
