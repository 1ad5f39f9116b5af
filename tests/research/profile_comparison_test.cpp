// One positional profile against a saved research group over the line
// explorer's five hands: Bob always in the small blind (vpip 4 of 5), Ann
// always on the button (3 of 5), Cy in the big blind.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quill_mark/research/held_population.hpp"
#include "quill_mark/research/profile_comparison.hpp"
#include "quill_mark/research/profile_statistic_breakdown.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "research/profile_fixture.hpp"
#include "support/error_text.hpp"
#include "support/statement_trace.hpp"

namespace profile_comparison_test {

using nlohmann::json;
using qm::testing::error_text;
namespace comparison = qm::profile_comparison;

// Compares one player's positional statistic with that of a saved group of accounts, over five
// recorded hands. A request is built in order: the group is saved, a fresh breakdown supplies the
// pin, and both go into one body. The order matters because every save moves the source revision
// that the pin records. The report answers that body with a hash, and the same body plus that hash
// opens the pages of hands behind each side. The tests follow this path from the form of the
// request, through counts, exclusion and missing anchors, to the number of times a side is
// evaluated.
json stars(const std::string& player) { return {{"room", "PokerStars"}, {"player", player}}; }

class ProfileComparison : public qm::testing::ProfileStore {
protected:
    // The pin of one bucket of Bob's vpip split by his own position.
    json pin(json bucket = nullptr, json population = account("Bob")) {
        // The breakdown is asked for without a selection, so the request sends a null source
        // revision and the answer supplies the current one. Copying the answer's own fields keeps
        // the pin consistent with the snapshot it was read from.
        auto reports = service();
        const json answered = qm::profile_statistic_breakdown::detail(
            reports, breakdown_request(builtin("vpip"), "position", std::move(population)));
        // The answer's dataset, epoch and revision return under expected_ names, while the other
        // fields keep theirs. A null bucket pins the whole profile; otherwise the bucket is a
        // string of JSON such as {"position":"SB"}.
        return {{"schema_version", answered["schema_version"]}, {"filters", answered["filters"]},
                {"population", answered["population"]},         {"statistic", answered["statistic"]},
                {"dimension", answered["dimension"]},           {"bucket", std::move(bucket)},
                {"expected_dataset", answered["dataset"]},     {"expected_database_epoch", answered["database_epoch"]},
                {"expected_source_revision", answered["source_revision"]}};
    }

    // Saves the group and returns its revision.
    std::string group(const json& members, const std::string& kind = "group", const std::string& id = "regs") {
        // Saving an existing id again with its members in another order gives another revision, so
        // a body built before the second save names an outdated group.
        store->save_alias({{"id", id}, {"name", "Regs"}, {"kind", kind}, {"members", members}});
        return qm::alias_scope::read_alias(*store->db, id)["revision"].get<std::string>();
    }

    json body(const json& selection, const std::string& revision, bool exclude, const std::string& id = "regs") {
        // The three expected_ values are copied from the pin, which makes the outer request agree
        // with it by construction. Tests of disagreement have to change one of them afterwards.
        return {{"schema_version", 2},
                {"profile_selection", selection},
                {"expected_dataset", selection["expected_dataset"]},
                {"expected_database_epoch", selection["expected_database_epoch"]},
                {"expected_source_revision", selection["expected_source_revision"]},
                {"group", {{"alias_id", id}, {"alias_revision", revision}}},
                {"exclude_profile_members", exclude}};
    }

    // Saves the group first: saving moves the source revision the pin holds.
    json compare(const json& members, bool exclude, json bucket = nullptr, const std::string& kind = "group",
                 const std::string& id = "regs") {
        // The save is a statement of its own because C++ leaves the order of function arguments
        // open: with both calls inside body(), the pin could be taken before the save and hold the
        // older revision.
        const std::string revision = group(members, kind, id);
        return body(pin(std::move(bucket)), revision, exclude, id);
    }

    static json page(json request, const json& hash, const std::string& side, const std::string& mode) {
        // The request arrives by value, so the caller can reuse its body for other sides and
        // modes. A limit of 10 exceeds the five hands, so a single page from offset 0 holds the
        // full sample.
        request.update({{"expected_comparison_hash", hash}, {"side", side}, {"mode", mode}, {"limit", 10},
                        {"offset", 0}});
        return request;
    }

    json report(const json& request) {
        // The service captures the source revision when it is built. Building one per call means
        // that a report sent after another save sees the new revision rather than the one from the
        // start of the test.
        auto reports = service();
        return comparison::report(reports, request);
    }
    json hands(const json& request) {
        auto reports = service();
        return comparison::hands(reports, request);
    }
};

TEST_F(ProfileComparison, RequestsAreClosed) {
    // No group is saved in this test. The check receives only the request and no store, so a
    // made-up revision of 64 letters passes on its form alone.
    const json good = body(pin(), std::string(64, 'a'), true);
    EXPECT_EQ(comparison::request(good), good);
    const std::string hash(64, 'b');
    // The true argument switches to the page form, where the hash, side, mode, limit and offset
    // belong to the request.
    EXPECT_NO_THROW(comparison::request(page(good, hash, "group", "misses"), true));
    const std::string incomplete = "Provide one complete schema2 profile-versus-group comparison";
    struct Case {
        // Edits a fresh copy of the good request in place; the flag below says whether that copy
        // starts in the page form or the report form.
        std::function<void(json&)> damage;
        bool hands;
        std::string message;
    };
    // Each row breaks one thing, so the message can be tied to it. The same key can be judged
    // differently by form: a side is surplus in a report, while a page without its hash is
    // incomplete. A report may carry a hash, but then it must be well formed, so "ABC" is refused.
    // For the limit, both 0 and 101 lie outside the range.
    const std::vector<Case> cases = {
        {[](json& b) { b["schema_version"] = 1; }, false, "Unsupported profile comparison schema"},
        {[](json& b) { b["schema_version"] = 1; }, true, "Unsupported profile comparison schema"},
        {[](json& b) { b["schema_version"] = "2"; }, false, "Unsupported profile comparison schema"},
        {[](json& b) { b["side"] = "profile"; }, false, incomplete},
        {[](json& b) { b.erase("expected_comparison_hash"); }, true, incomplete},
        {[](json& b) { b.erase("exclude_profile_members"); }, false, incomplete},
        {[](json& b) { b["group"]["alias_id"] = "a b"; }, false, "Choose one exact saved research group"},
        {[](json& b) { b["group"]["name"] = "x"; }, false, "Choose one exact saved research group"},
        {[](json& b) { b["group"]["alias_revision"] = "A"; }, false, "Provide the current alias revision"},
        {[](json& b) { b["exclude_profile_members"] = 1; }, false,
         "Choose explicitly whether to exclude the profile accounts"},
        {[](json& b) { b["expected_comparison_hash"] = "ABC"; }, false,
         "Profile comparison requires the exact comparison hash"},
        {[](json& b) { b["side"] = "both"; }, true, "Choose the exact comparison side and opportunity sample"},
        {[](json& b) { b["mode"] = "all"; }, true, "Choose the exact comparison side and opportunity sample"},
        {[](json& b) { b["limit"] = 101; }, true, "Invalid profile comparison sample limit"},
        {[](json& b) { b["offset"] = -1; }, true, "Invalid profile comparison sample offset"},
        // A client's 0 arrives unsigned.
        {[](json& b) { b["limit"] = json::parse("0"); }, true, "Invalid profile comparison sample limit"},
        {[](json& b) { b["profile_selection"].erase("bucket"); }, false,
         "Provide one complete immutable profile Research selection"},
        {[](json& b) { b["expected_database_epoch"] = std::string(32, 'f'); }, false,
         "The comparison expected_database_epoch differs from the selected profile"},
    };
    for (const Case& item : cases) {
        // Starting again from the good request keeps one row's damage out of the next. The page
        // form is filled with a valid side and mode, so only the row's own edit can be refused.
        json damaged = item.hands ? page(good, hash, "profile", "hits") : good;
        item.damage(damaged);
        EXPECT_EQ(error_text([&] { comparison::request(damaged, item.hands); }), item.message) << damaged.dump();
    }
    // The table compares messages only. This checks the exception type as well: a well-formed
    // outer value that contradicts the pin is a conflict, here "demo" against the "user" dataset
    // of the breakdown.
    EXPECT_THROW(comparison::request(
                     [&] {
                         json moved = good;
                         moved["expected_dataset"] = "demo";
                         return moved;
                     }(),
                     false),
                 comparison::ProfileComparisonConflict);
}

TEST_F(ProfileComparison, SidesShareScopeButKeepTheirOwnDenominators) {
    // Ann and Cy remain; Bob is the profile; the other room's Bob is no
    // profile member but lies outside the shared room.
    const std::string revision = group(json::array({stars("Cy"), stars("Bob"), stars("Ann"),
                                                    {{"room", "Other"}, {"player", "Bob"}}}));
    // The pin has no bucket, so the selected counts cover the whole profile and must match the
    // base counts below: 4 hits in 5 opportunities on either path.
    const json answered = report(body(pin(), revision, true));
    EXPECT_EQ(answered["kind"], "player_group_comparison");
    EXPECT_EQ(answered["common_room"], "PokerStars");
    EXPECT_EQ(answered["shared_filters"]["player"], "");
    EXPECT_EQ(answered["target"]["filters"]["player"], "Bob");
    EXPECT_EQ(answered["target"]["kind"], "account");

    const json& target = answered["target"];
    EXPECT_EQ(target["statistics"]["hits"], 4);
    EXPECT_EQ(target["statistics"]["opportunities"], 5);
    EXPECT_EQ(target["base_counts"]["opportunities"], 5);
    // Each of the five opportunities has a known anchor. One missing anchor would be enough to
    // withhold the selected rate, as a later test shows.
    EXPECT_EQ(target["anchors"]["known"], 5);
    EXPECT_EQ(target["population"]["unique_hands"], 5);
    // Overlap within a side needs two of its accounts in one hand, which a profile of one account
    // cannot have.
    EXPECT_EQ(target["population"]["overlap_hands"], 0);

    const json& other = answered["group"];
    // Saved as Cy, Bob, Ann, the members come back with Ann first, so the order of saving does not
    // show. Of the four saved, one is excluded as the profile and one for its room, which leaves
    // two.
    EXPECT_EQ(other["effective_members"], json::array({stars("Ann"), stars("Cy")}));
    EXPECT_EQ(other["excluded_profile_members"], json::array({stars("Bob")}));
    EXPECT_EQ(other["excluded_other_room_members"], 1);
    EXPECT_EQ(other["saved_member_count"], 4);
    EXPECT_EQ(other["effective_member_count"], 2);
    // Pooled raw counters equal the ordinary evaluation of the same members.
    EXPECT_EQ(other["statistics"]["hits"], other["base_counts"]["hits"]);
    EXPECT_EQ(other["statistics"]["opportunities"], other["base_counts"]["opportunities"]);
    // Ann and Cy both sit in all five hands, which makes 10 player hands over 5 unique ones and so
    // 5 extra. The relation is checked instead of the numbers.
    EXPECT_EQ(other["population"]["extra_player_hands"],
              other["population"]["player_hands"].get<int64_t>() - other["population"]["unique_hands"].get<int64_t>());
    EXPECT_EQ(answered["boundaries"].size(), 7u);
    // The guard lists the group as it was saved, with all four members, and not just the two that
    // are counted.
    EXPECT_EQ(answered["_population_publication_guards"][0]["members"].size(), 4u);
    EXPECT_EQ(answered["_comparison_publication_revision"], answered["source_revision"]);

    // The hash binds the exact report.
    json held = body(pin(), revision, true);
    // The hash is optional in a report request. When it is present, the report has to arrive at
    // the same hash again or refuse to answer.
    held["expected_comparison_hash"] = answered["comparison_hash"];
    EXPECT_EQ(report(held)["comparison_hash"], answered["comparison_hash"]);
    // Turning exclusion off brings Bob back into the group, so the hash taken above no longer
    // describes the request.
    held["exclude_profile_members"] = false;
    // Catching by type checks the exception class and its message together. Without the failure
    // after the call, a report that does not throw would pass unnoticed.
    try {
        report(held);
        ADD_FAILURE() << "a changed exclusion kept its hash";
    } catch (const comparison::ProfileComparisonConflict& error) {
        EXPECT_STREQ(error.what(),
                     "The comparison source, profile, group or exact position selection changed; refresh both sides");
    }

    // Against Ann alone: 80% less 60%.
    const json ann = report(compare(json::array({stars("Ann")}), true, nullptr, "group", "ann"));
    EXPECT_EQ(ann["group"]["statistics"]["hits"], 3);
    EXPECT_DOUBLE_EQ(ann["descriptive_difference_pp"].get<double>(), 20.0);
}

TEST_F(ProfileComparison, ExclusionOverlapAndEmptyBuckets) {
    // With Bob as the only member, exclusion empties the group. The report refuses this outright
    // instead of answering with an empty side.
    const std::string only_bob = group(json::array({stars("Bob")}));
    EXPECT_EQ(error_text([&] { report(body(pin(), only_bob, true)); }),
              "No comparison accounts remain in the exact room scope after profile-member exclusion; choose another "
              "group or include the profile");
    // Kept, the profile's own hands are shared by both sides.
    const json kept = report(compare(json::array({stars("Bob"), stars("Cy")}), false));
    // Bob now stands on both sides, so all five of his hands are shared, and with nobody excluded
    // both saved members count.
    EXPECT_EQ(kept["shared_histories"]["unique_hands"], 5);
    EXPECT_EQ(kept["group"]["effective_member_count"], 2);

    // Bob never sits on the button: zero counts, no invented value.
    const json empty = report(compare(json::array({stars("Ann")}), true, R"({"position":"BTN"})"));
    // An empty bucket is an answer and not an error. The counts are 0, the rate is null because 0
    // of 0 has no value, and the base counts still show the profile's five opportunities outside
    // the bucket.
    EXPECT_EQ(empty["target"]["statistics"]["opportunities"], 0);
    EXPECT_TRUE(empty["target"]["statistics"]["value"].is_null());
    EXPECT_EQ(empty["target"]["base_counts"]["opportunities"], 5);
    // The bucket applies to the group as well. Ann is on the button in every hand, so she keeps
    // all five opportunities, yet the difference stays null because one side has no rate.
    EXPECT_EQ(empty["group"]["statistics"]["opportunities"], 5);
    EXPECT_TRUE(empty["descriptive_difference_pp"].is_null());
    EXPECT_EQ(empty["shared_histories"]["unique_hands"], 0);

    // A person alias is no research group.
    EXPECT_EQ(error_text([&] { report(compare(json::array({stars("Ann")}), true, nullptr, "person")); }),
              "The comparison population must be a saved research group, not a person alias");
}

TEST_F(ProfileComparison, AnUnavailableAnchorWithholdsOnlyTheSelectedRate) {
    // Hand 7001's opening proof is gone: Bob's root there is unanchored.
    unsealed("DELETE FROM line_prefix_hands WHERE hand_row_id=" + std::to_string(hand("7001")));
    // The proof is deleted before this call, so both the pin and the report read the changed
    // database.
    const json answered = report(compare(json::array({stars("Ann")}), true));
    const json& target = answered["target"];
    // One anchor of five is missing. The root is still counted, so opportunities stay at 5, but
    // its position is unproved and the selected rate is withheld. The base rate does not depend on
    // position and remains, while the difference needs both selected rates and is null.
    EXPECT_EQ(target["anchors"]["unavailable"], 1);
    EXPECT_EQ(target["statistics"]["opportunities"], 5);
    EXPECT_TRUE(target["statistics"]["value"].is_null());
    EXPECT_FALSE(target["base_counts"]["value"].is_null());
    EXPECT_TRUE(answered["descriptive_difference_pp"].is_null());
}

TEST_F(ProfileComparison, AnAliasProfileKeepsItsNameKindAndGuard) {
    // The alias is saved and read before the group and the pin. The pin must quote the alias
    // revision, and a save made after the pin would move the source revision under it.
    store->save_alias({{"id", "me"}, {"name", "Me"}, {"kind", "person"}, {"members", json::array({stars("Bob")})}});
    const json alias = qm::alias_scope::read_alias(*store->db, "me");
    const std::string revision = group(json::array({stars("Ann"), stars("Bob")}));
    // The alias replaces Bob's account as the pinned population, so the profile's accounts come
    // from its member list.
    const json answered = report(
        body(pin(nullptr, {{"kind", "alias"}, {"id", "me"}, {"revision", alias["revision"]}}), revision, true));
    EXPECT_EQ(answered["target"]["name"], "Me");
    EXPECT_EQ(answered["target"]["kind"], "person");
    // The whole alias record, revision included, comes back unchanged both in the target and in
    // the publication guard.
    EXPECT_EQ(answered["target"]["alias"], alias);
    EXPECT_EQ(answered["_alias_publication_guard"], alias);
    EXPECT_EQ(answered["target"]["statistics"]["hits"], 4);
    // Exclusion works on the alias's members: Bob leaves the group because he belongs to "me",
    // although the pin never names him as an account.
    EXPECT_EQ(answered["group"]["effective_members"], json::array({stars("Ann")}));
}

TEST_F(ProfileComparison, MembershipHashIgnoresSavedOrder) {
    // Both calls save under the same id, so each report is sent before the next save. Building
    // both requests first would leave the earlier one with an outdated revision.
    const json first = report(compare(json::array({stars("Ann"), stars("Cy")}), true));
    const json second = report(compare(json::array({stars("Cy"), stars("Ann")}), true));
    // The revision follows the saved record, order included, while the two hashes below follow the
    // set of members. Only a different set, such as Ann alone, changes the hashes.
    EXPECT_NE(first["group"]["alias_revision"], second["group"]["alias_revision"]);
    EXPECT_EQ(first["group"]["membership_hash"], second["group"]["membership_hash"]);
    EXPECT_EQ(first["group"]["allocation_hash"], second["group"]["allocation_hash"]);
    // Another member set is another allocation.
    const json third = report(compare(json::array({stars("Ann")}), true));
    EXPECT_NE(first["group"]["membership_hash"], third["group"]["membership_hash"]);
    EXPECT_NE(first["group"]["allocation_hash"], third["group"]["allocation_hash"]);
}

TEST_F(ProfileComparison, PagesBelongToTheExactReport) {
    // Exclusion is off so that Bob stays in the group, which gives the pages below hands that
    // belong to both sides.
    const json request = compare(json::array({stars("Ann"), stars("Bob")}), false);
    const json answered = report(request);
    const json hits = hands(page(request, answered["comparison_hash"], "profile", "hits"));
    // The total counts hands and decision_total counts decisions. One account with one decision
    // per hand makes both 4.
    EXPECT_EQ(hits["total"], 4);
    EXPECT_EQ(hits["decision_total"], 4);
    ASSERT_EQ(hits["hands"].size(), 4u);
    for (const json& hand : hits["hands"]) {
        // The size is asserted first because the lines below index the first member. With a single
        // member, the side's net must equal that member's net.
        ASSERT_EQ(hand["members"].size(), 1u) << hand.dump();
        EXPECT_EQ(hand["members"][0]["player"], "Bob");
        EXPECT_EQ(hand["members"][0]["hits"], 1);
        EXPECT_EQ(hand["side_net"], hand["members"][0]["net"]);
        EXPECT_EQ(hand["replay_targets"]["complete"], true);
        EXPECT_EQ(hand["profile_anchors"][0]["anchor_state"], "known");
    }
    // The group side holds Ann and Bob in the same hands.
    const json both = hands(page(request, answered["comparison_hash"], "group", "opportunities"));
    // Ann and Bob each have one opportunity in the same five hands, so there are 5 hands but 10
    // decisions.
    EXPECT_EQ(both["total"], 5);
    EXPECT_EQ(both["decision_total"], 10);
    EXPECT_EQ(both["hands"][0]["overlap"], true);
    EXPECT_EQ(both["hands"][0]["selected_player_hands"], 2);
    const json misses = hands(page(request, answered["comparison_hash"], "group", "misses"));
    // Bob hits 4 of 5 and Ann 3 of 5, which leaves 1 and 2 misses. Together with the 7 hits they
    // make up the 10 decisions.
    EXPECT_EQ(misses["decision_total"], 3);

    // A hash of 64 letters is well formed, so it passes the check of form and is refused only
    // because it is not this report's hash.
    EXPECT_THROW(hands(page(request, std::string(64, 'c'), "profile", "hits")), comparison::ProfileComparisonConflict);
}

TEST_F(ProfileComparison, ReadingEachSideOnceAnswersAsRecomputingItInEveryStatement) {
    // Hand 7001's opening proof is gone, so one anchor is unavailable.
    unsealed("DELETE FROM line_prefix_hands WHERE hand_row_id=" + std::to_string(hand("7001")));
    // Both groups are saved before the pins: saving moves the source revision.
    const std::string all = group(json::array({stars("Ann"), stars("Bob"), stars("Cy")}), "group", "all");
    const std::string others = group(json::array({stars("Ann"), stars("Cy")}), "group", "others");
    const json overlapping = body(pin(), all, false, "all");
    // The first request has the profile inside the group and no bucket; this one has separate
    // sides and a positional bucket. Both pins are taken after both saves, so neither goes stale.
    const json small_blind = body(pin(R"({"position":"SB"})"), others, true, "others");
    // The positional chain is evaluated only where a side is first read.
    const std::string chain = "comparison_selected AS MATERIALIZED (";
    for (const json& request : {overlapping, small_blind}) {
        json held, recomputed;
        {
            // The inner block ends the trace with the report, so the count covers that one call.
            // Two evaluations mean one for each side.
            const qm::testing::StatementTrace trace(*store->db);
            held = report(request);
            EXPECT_EQ(trace.count(chain), 2u) << request;
        }
        {
            // While this object lives, statements evaluate the chain again instead of reading the
            // held result. The count of 4 shows that the switch took effect, without which equal
            // answers would prove nothing.
            const qm::held_population::RecomputeEveryStatement recompute;
            const qm::testing::StatementTrace trace(*store->db);
            recomputed = report(request);
            EXPECT_EQ(trace.count(chain), 4u) << request;
        }
        EXPECT_EQ(held, recomputed) << request;
        // Two empty reports would also be equal, so the compared answer must contain
        // opportunities.
        EXPECT_GT(held["target"]["statistics"]["opportunities"], 0) << request;
        for (const char* side : {"profile", "group"}) {
            for (const char* mode : {"hits", "misses", "opportunities"}) {
                // Both reads of a page use this one request with the hash of the held report, so
                // the recomputed read must accept that hash too.
                const json asked = page(request, held["comparison_hash"], side, mode);
                json held_page;
                {
                    const qm::testing::StatementTrace trace(*store->db);
                    held_page = hands(asked);
                    EXPECT_EQ(trace.count(chain), 2u) << asked;
                }
                // Declared after the held page was read, so only the second read is recomputed. It
                // ends with this pass of the loop, before the next held page.
                const qm::held_population::RecomputeEveryStatement recompute;
                EXPECT_EQ(held_page, hands(asked)) << asked;
            }
        }
    }
}

}  // namespace profile_comparison_test
