// The account-versus-group comparison: each side pools its own raw counts,
// the exclusion of the target is exact, shared histories are counted, and
// a history page is refused once its comparison hash is stale.

#include "quill_mark/notes/player_comparison.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "notes/cohort_fixture.hpp"
#include "quill_mark/hands/variants.hpp"

namespace qm::testing::cohorts {
namespace {

using player_comparison::PlayerComparison;

// A member matches by room and player together, so the same helper builds both the saved alias
// members and the effective_members the reports are compared with.
json stars(const std::string& player) { return {{"room", "PokerStars"}, {"player", player}}; }

// Replaces the time the hand builder set. Only h3 goes through here, which moves the target's
// first_hand to 30 April while the group's first and last hand both stay at noon on 1 May.
json earlier(json hand) {
    hand["timestamp"] = "2024-04-30T08:00:00Z";
    return hand;
}

// Ann opens every hand. The target T enters once in three hands, the last
// of them played a day earlier; the group members G1 and G2 enter once in
// six player-hands, sitting together in h4.
struct Comparison : Database {
    // Members are initialised in declaration order after the Database base, so the store is ready
    // and the rows go in from h1 to h6. The page test relies on that order, because hands with
    // equal times are listed by descending row id. Reordering these lines changes its expected
    // ids.
    int64_t h1 = add(called("h1", "Ann", "G2", "T"));
    int64_t h2 = add(folded("h2", "Ann", "G2", "T"));
    int64_t h3 = add(earlier(folded("h3", "Ann", "X", "T")));
    int64_t h4 = add(called("h4", "Ann", "G1", "G2"));
    int64_t h5 = add(folded("h5", "Ann", "X", "G1"));
    int64_t h6 = add(folded("h6", "Ann", "X", "G1"));
    // The list holds the target itself and a second G1 from another room, so each way of dropping
    // a member is exercised once: 4 saved, less T, less the Club account, leaves 2 effective. The
    // returned revision is kept because every request must name the alias state it was built on.
    json revision = store.save_alias({{"id", "regs"},
                                      {"name", "Regs"},
                                      {"kind", "group"},
                                      {"members", json::array({stars("T"), stars("G1"), stars("G2"),
                                                               {{"room", "Club"}, {"player", "G1"}}})}})["revision"];

    // Builds a valid request that pins the definition hash, the alias revision and the database
    // epoch it was made against; a mismatch in any of them is refused with a 409. Tests change a
    // copy of the result, so each starts again from a request that is accepted. Flags and offsets
    // are passed as strings.
    json request() {
        json out = population();
        out.update({{"target_player", "T"},
                    {"statistic_id", "vpip"},
                    {"version", "1"},
                    {"expected_definition_hash", definition_hash("vpip")},
                    {"alias_id", "regs"},
                    {"alias_revision", revision},
                    {"expected_dataset", "user"},
                    {"expected_database_epoch", store.database_epoch}});
        return out;
    }

    // Asks for contributing hands under the hash of an earlier report. The PlayerComparison is new
    // and has no memo bound, so the comparison is worked out again from the rows and must reach
    // the same hash before a page comes back.
    json page(const json& report, const std::string& side, const std::string& mode) {
        json params = request();
        params.update({{"side", side}, {"mode", mode}, {"expected_comparison_hash", report["comparison_hash"]}});
        return PlayerComparison(db).hands(params, "user");
    }

    json report(const json& params) { return PlayerComparison(db).report(params, "user"); }
};

// T plays h1, h2 and h3 and enters only in h1, giving 1/3. G1 plays h4, h5 and h6, G2 plays h1, h2
// and h4, and only G2 in h4 enters, giving 1/6. Rounding each side before subtracting would give
// 16.66 instead of the expected 16.67.
TEST(AccountGroupComparison, EachSideKeepsItsOwnCountsAndTheExclusionIsExact) {
    Comparison base;
    const json report = base.report(base.request());
    EXPECT_EQ(report["kind"], "player_group_comparison");
    EXPECT_EQ(report["target"]["statistics"]["hits"], 1);
    EXPECT_EQ(report["target"]["statistics"]["opportunities"], 3);
    EXPECT_EQ(report["group"]["statistics"]["hits"], 1);
    EXPECT_EQ(report["group"]["statistics"]["opportunities"], 6);
    // 33.333... - 16.666... from the raw fractions, not 33.33 - 16.67.
    EXPECT_EQ(report["descriptive_difference_pp"], 16.67);
    const json& group = report["group"];
    // The Club account is also called G1, so matching on the player name alone would count it. It
    // is dropped for its room and reported separately from the target's exclusion.
    EXPECT_EQ(group["effective_members"], json::array({stars("G1"), stars("G2")}));
    EXPECT_TRUE(group["target_excluded"]);
    EXPECT_EQ(group["excluded_other_room_members"], 1);
    EXPECT_EQ(group["saved_member_count"], 4);
    // Six player-hands fall on five different hands because h4 seats both G1 and G2. That one hand
    // is the overlap, and the extra player-hands are 6 - 5 = 1.
    EXPECT_EQ(group["population"], (json{{"player_hands", 6},
                                         {"unique_hands", 5},
                                         {"accounts_with_hands", 2},
                                         {"first_hand", "2024-05-01T12:00:00.000000+00:00"},
                                         {"last_hand", "2024-05-01T12:00:00.000000+00:00"},
                                         {"overlap_hands", 1},
                                         {"extra_player_hands", 1}}));
    EXPECT_EQ(report["target"]["population"], (json{{"player_hands", 3},
                                                    {"unique_hands", 3},
                                                    {"accounts_with_hands", 1},
                                                    {"first_hand", "2024-04-30T08:00:00.000000+00:00"},
                                                    {"last_hand", "2024-05-01T12:00:00.000000+00:00"},
                                                    {"overlap_hands", 0},
                                                    {"extra_player_hands", 0}}));
    // T meets G2 in h1 and h2. In h3 the other seats are Ann and X, neither of them in the group,
    // so it is not shared.
    EXPECT_EQ(report["shared_histories"]["unique_hands"], 2);
    // The hash covers the whole report except itself and the publication revision. Leaving the
    // revision out means that a new revision alone does not make a hash stale, while a change to
    // any other reported field does.
    json hashed = report;
    hashed.erase("comparison_hash");
    hashed.erase("_comparison_publication_revision");
    EXPECT_EQ(report["comparison_hash"], hud_manifest::canonical_hash(hashed));

    // Kept in the group, the target shares every one of its histories.
    json kept = base.request();
    // Turning the exclusion off adds T's 3 opportunities to the group's 6, which gives the 9
    // below. The hash changes too, so a page opened from one setting cannot be continued under the
    // other.
    kept["exclude_target"] = "0";
    const json with_target = base.report(kept);
    EXPECT_EQ(with_target["group"]["effective_members"], json::array({stars("G1"), stars("G2"), stars("T")}));
    EXPECT_FALSE(with_target["group"]["target_excluded"]);
    EXPECT_EQ(with_target["shared_histories"]["unique_hands"], 3);
    EXPECT_EQ(with_target["group"]["statistics"]["opportunities"], 9);
    EXPECT_NE(with_target["comparison_hash"], report["comparison_hash"]);
}

TEST(AccountGroupComparison, APageListsEachHistoryOnceWithItsMembers) {
    Comparison base;
    const json report = base.report(base.request());
    // The total counts hands rather than player-hands: the group's 6 opportunities lie in 5 hands,
    // since h4 holds two of them.
    const json all = base.page(report, "group", "opportunities");
    EXPECT_EQ(all["total"], 5);
    EXPECT_EQ(all["comparison_hash"], report["comparison_hash"]);
    // Equal times: newest row id first.
    EXPECT_EQ(all["ids"], json::array({base.h6, base.h5, base.h4, base.h2, base.h1}));
    // Index 2 is h4, the one hand with two group members. Both results are listed separately and
    // then added: -1 for G1 and -4 for G2 make a side_net of -5, which is distinct from the hand's
    // own net of 5.
    const json& shared = all["hands"][2];
    EXPECT_EQ(shared["id"], base.h4);
    EXPECT_TRUE(shared["overlap"]);
    EXPECT_EQ(shared["selected_player_hands"], 2);
    EXPECT_EQ(shared["members"], json::array({{{"room", "PokerStars"}, {"player", "G1"}, {"net", -1}, {"hits", 0}, {"opportunities", 1}},
                                              {{"room", "PokerStars"}, {"player", "G2"}, {"net", -4}, {"hits", 1}, {"opportunities", 1}}}));
    EXPECT_EQ(shared["side_net"], -5);
    EXPECT_EQ(shared["net"], 5);  // the recorded hero's outcome
    EXPECT_EQ(shared["variant_name"], variants::variant_name("deuce_triple", "legacy.deuce_triple.v1"));

    // Past the end: no history, the same total.
    json beyond = base.request();
    // Offsets count from zero, so with five hands the last one is at offset 4 and offset 5 is the
    // first position past the end. That is a normal empty page, not an error.
    beyond.update({{"side", "group"}, {"mode", "opportunities"}, {"offset", "5"},
                   {"expected_comparison_hash", report["comparison_hash"]}});
    const json empty = PlayerComparison(base.db).hands(beyond, "user");
    EXPECT_EQ(empty["total"], 5);
    EXPECT_EQ(empty["hands"], json::array());

    // The mode filters hands, not members. The group's only hit is G2's in h4, yet G1 is still
    // listed there with 0 hits, which is why G2 is found at index 1 further down.
    const json hits = base.page(report, "group", "hits");
    EXPECT_EQ(hits["total"], 1);
    EXPECT_EQ(hits["ids"], json::array({base.h4}));
    const json target = base.page(report, "player", "hits");
    EXPECT_EQ(target["ids"], json::array({base.h1}));

    // A member net beyond the safe range is shown as null and nulls the sum.
    base.db.exec("UPDATE participant_facts SET net=9007199254740992 WHERE player='G2' AND hand_row_id=" +
                 std::to_string(base.h4));
    // The old hash is still accepted after the net was changed, because the report it covers
    // carries no net amounts. The value written is 2^53, one more than the largest integer a
    // double-based JSON reader can hold without ambiguity.
    const json unsafe = base.page(report, "group", "hits");
    EXPECT_TRUE(unsafe["hands"][0]["members"][1]["net"].is_null());
    EXPECT_TRUE(unsafe["hands"][0]["side_net"].is_null());
}

// The new hand gives G1 another opportunity, so the group's counts and hence the hash differ from
// the report the page was opened from.
TEST(AccountGroupComparison, AHashFromBeforeAMatchingImportIsAConflict) {
    Comparison base;
    const json report = base.report(base.request());
    base.add(folded("h7", "Ann", "G1", "X"));
    EXPECT_EQ(outcome([&] { base.page(report, "group", "opportunities"); }),
              "409 The comparison source population or question changed; refresh both sides before reviewing "
              "histories");
}

// A page takes its report from the memo when one was read at the same
// revision: the same answers as rebuilding it. A digest changed behind the
// revision's back shows which road answered; clearing the memo, a report
// read while it was cleared and an import all send the page back to the rows.
TEST(AccountGroupComparison, APageTakesItsReportFromTheMemoOnlyAtTheSameRevision) {
    Comparison base;
    player_comparison::ReportMemo memo;
    // Each call makes a new comparison bound to the shared memo at the revision current at that
    // moment. Anything carried from one call to the next must therefore have passed through the
    // memo.
    const auto remembered = [&] {
        auto comparison = std::make_unique<PlayerComparison>(base.db);
        comparison->remember(memo, base.store.read_revision());
        return comparison;
    };
    const json report = base.report(base.request());
    // Besides checking equality, this read fills the memo at the current revision. The pages below
    // depend on it having run first.
    EXPECT_EQ(remembered()->report(base.request(), "user"), report);
    const auto paged = [&](PlayerComparison& comparison, const std::string& side, const std::string& mode,
                           const std::string& offset) {
        json params = base.request();
        params.update({{"side", side}, {"mode", mode}, {"offset", offset},
                       {"expected_comparison_hash", report["comparison_hash"]}});
        return comparison.hands(params, "user");
    };
    for (const auto& [side, mode, offset] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"group", "opportunities", "0"}, {"group", "hits", "0"}, {"player", "hits", "0"}, {"group", "opportunities", "5"}}) {
        PlayerComparison rebuilt(base.db);
        // The rows are still unchanged here, so both roads must agree for each side and mode,
        // including the empty page at offset 5.
        EXPECT_EQ(paged(*remembered(), side, mode, offset), paged(rebuilt, side, mode, offset)) << side << mode << offset;
    }
    const std::string stale =
        "409 The comparison source population or question changed; refresh both sides before reviewing histories";
    // A remembered report does not bypass the hash check: a well-formed but different hash is
    // refused just as it is after a rebuild.
    json wrong = base.request();
    wrong.update({{"side", "group"}, {"mode", "hits"}, {"expected_comparison_hash", std::string(64, 'a')}});
    EXPECT_EQ(outcome([&] { remembered()->hands(wrong, "user"); }), stale);

    // The revision stays where it was, so the memo still holds the report from before the change.
    // The remembered page succeeds with the old hash, while a comparison without the memo reads
    // the new digest and refuses it.
    base.db.exec("UPDATE hands SET digest=lower(hex(randomblob(32))) WHERE id=" + std::to_string(base.h4));
    EXPECT_EQ(paged(*remembered(), "group", "hits", "0")["comparison_hash"], report["comparison_hash"]);
    EXPECT_EQ(outcome([&] { PlayerComparison rebuilt(base.db); paged(rebuilt, "group", "hits", "0"); }), stale);
    // Read while the memo was cleared, a report is not kept.
    auto opened = remembered();
    // The order matters: opened was bound before the clear and reads after it. Its report is
    // correct for the caller but must not enter the memo.
    memo.clear();
    base.db.exec("UPDATE hands SET digest=lower(hex(randomblob(32))) WHERE id=" + std::to_string(base.h5));
    json current = base.request();
    const json changed = opened->report(current, "user");
    EXPECT_NE(changed["comparison_hash"], report["comparison_hash"]);
    // With the memo empty, the page reads the rows, sees h5's new digest and refuses the original
    // hash.
    EXPECT_EQ(outcome([&] { paged(*remembered(), "group", "hits", "0"); }), stale);
    current.update({{"side", "group"}, {"mode", "hits"}, {"expected_comparison_hash", changed["comparison_hash"]}});
    // This separates a kept report from a rebuilt one. Had the report from opened or the rebuild
    // just above been remembered, its hash would match and the page would be served. The refusal
    // shows that h6's new digest was read from the rows.
    base.db.exec("UPDATE hands SET digest=lower(hex(randomblob(32))) WHERE id=" + std::to_string(base.h6));
    EXPECT_EQ(outcome([&] { remembered()->hands(current, "user"); }), stale);

    // An import moves the revision: the page rebuilds and refuses the old hash.
    const json fresh = remembered()->report(base.request(), "user");
    base.add(folded("h7", "Ann", "G1", "X"));
    // The fixture writes rows directly; the import transaction also moves the revision.
    base.store.revision += 1;
    // The fresh report was remembered at the previous revision. Without the increment above, the
    // memo would still answer for it and the added hand would go unnoticed.
    current["expected_comparison_hash"] = fresh["comparison_hash"];
    EXPECT_EQ(outcome([&] { remembered()->hands(current, "user"); }), stale);
}

TEST(AccountGroupComparison, AdmissionRefusesEachMalformedRequest) {
    Comparison base;
    // Both extra aliases are saved for real so that their cases can send a matching revision.
    // Otherwise the revision conflict would hide the refusal for the alias kind or for the empty
    // group.
    const json person =
        base.store.save_alias({{"id", "me"}, {"name", "Me"}, {"kind", "person"}, {"members", json::array({stars("T")})}});
    const json elsewhere = base.store.save_alias(
        {{"id", "club"}, {"name", "Club"}, {"kind", "group"}, {"members", json::array({{{"room", "Club"}, {"player", "G1"}}})}});
    // Rows that leave out the last field go to report; those that set it go to hands, the only
    // call that takes a side and a mode.
    struct Case {
        const char* what;
        json changes;
        std::string expected;
        bool hands = false;
    };
    // Some rows also fix the order of the checks. The last one has a wrong side and no comparison
    // hash, and the side is what gets reported.
    const std::vector<Case> cases = {
        {"a player filter", {{"player", "T"}}, "400 Unknown player comparison fields: player"},
        {"a bad exclusion flag", {{"exclude_target", "2"}}, "400 exclude_target must be 0 or 1"},
        {"no target", {{"target_player", ""}}, "400 Target player requires an exact nonempty account identity"},
        {"a hybrid family", {{"family", "draw_community"}},
         "400 Choose one exact pure-draw room, game, ruleset, currency, source scale, betting structure and game "
         "context"},
        {"another ruleset", {{"ruleset_id", "legacy.badugi.v1"}}, "400 The exact pure-draw game and ruleset do not match"},
        {"a ratio", {{"statistic_id", "aggression_factor_draw_all"}},
         "400 Choose one ordinary percentage statistic; ratios and formulas use different denominators"},
        {"another body", {{"expected_definition_hash", std::string(64, 'b')}},
         "409 The immutable statistic body changed; reopen its exact revision"},
        {"a stale epoch", {{"expected_database_epoch", std::string(32, '0')}},
         "409 The database epoch changed; reopen the comparison"},
        {"a removed group", {{"alias_id", "gone"}}, "409 The frozen group changed or was removed; reopen it"},
        {"a person alias", {{"alias_id", "me"}, {"alias_revision", person["revision"]}},
         "400 Comparison requires a saved research group, not a person alias"},
        {"a group without a member in the room", {{"alias_id", "club"}, {"alias_revision", elsewhere["revision"]}},
         "400 The effective group is empty after the exact room and target exclusion; choose another group"},
        {"a page without the hash", {{"side", "group"}, {"mode", "hits"}},
         "400 Contributing histories require the original comparison hash", true},
        {"a page of another side", {{"side", "both"}, {"mode", "hits"}},
         "400 Choose player or group and hits or opportunities", true},
    };
    for (const Case& c : cases) {
        // Starting from a valid request each time keeps one row's changes from causing the next
        // row's refusal. The update replaces existing keys and adds unknown ones such as player.
        json params = base.request();
        params.update(c.changes);
        EXPECT_EQ(outcome([&] {
                      PlayerComparison comparison(base.db);
                      c.hands ? comparison.hands(params, "user") : comparison.report(params, "user");
                  }),
                  c.expected)
            << c.what;
    }
    // A moved alias revision keeps the alias conflict.
    json moved = base.request();
    moved["alias_revision"] = std::string(64, 'c');
    // Only the status is compared, so the wording of the alias conflict is not fixed here.
    EXPECT_EQ(outcome([&] { base.report(moved); }).substr(0, 3), "409");
    // All the refusals ran on this one connection, so a transaction left open by a throw would
    // still show here.
    EXPECT_FALSE(base.db.in_transaction());
}

}  // namespace
}  // namespace qm::testing::cohorts
