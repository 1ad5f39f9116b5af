// Research rooted at one positional breakdown: the pin's own checks, the
// outer request's agreement with it, the snapshot checks, the blind roles,
// and a research report whose counters are exactly its bucket's.

#include <gtest/gtest.h>

#include <string>

#include "quill_mark/research/profile_bucket_coverage.hpp"
#include "quill_mark/research/profile_research.hpp"
#include "quill_mark/research/profile_statistic_breakdown.hpp"
#include "quill_mark/research/research_routes.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "quill_mark/statistics/recorded_three_bet.hpp"
#include "research/profile_fixture.hpp"
#include "support/error_text.hpp"

namespace profile_research_test {

using nlohmann::json;
using qm::testing::error_text;
namespace profile = qm::profile_research;

// Follows research opened from one bucket of Bob's positional breakdown, from the pin to the
// hands. A breakdown is answered first, the pin copies its identity and one bucket, and the
// research request repeats the pinned values around the pin. That request then meets three checks:
// the pin alone, the pin against the outer values, and both against the service's snapshot. The
// later tests run the research itself and compare its counters, coverage and sample pages with the
// breakdown. The pin records the source revision, so changes to the database come before the
// breakdown.
class ProfileResearch : public qm::testing::ProfileStore {
protected:
    // The breakdown a pin is taken from, answered on the current snapshot.
    json breakdown(const json& pinned, const std::string& dimension) {
        // The population is left to the request helper's default, Bob's account, so the breakdowns
        // made here describe him.
        auto reports = service();
        return qm::profile_statistic_breakdown::detail(reports, breakdown_request(pinned, dimension));
    }

    // The pin of one bucket of a breakdown, as the client sends it back.
    static json pin(const json& answered, json bucket) {
        // The pin is built from the answer alone without reading the store, so several pins of one
        // breakdown share its revision even if the store has moved since.
        return {{"schema_version", answered["schema_version"]},
                {"filters", answered["filters"]},
                {"population", answered["population"]},
                {"statistic", answered["statistic"]},
                {"dimension", answered["dimension"]},
                {"bucket", std::move(bucket)},
                {"expected_dataset", answered["dataset"]},
                {"expected_database_epoch", answered["database_epoch"]},
                {"expected_source_revision", answered["source_revision"]}};
    }

    // A research request carrying the pin and every outer pin it needs.
    static json research(const json& selection) {
        // The filters are spread over the top level of the request, where ordinary research
        // parameters sit, and the same filters remain inside the pin. This double statement is
        // what the agreement check compares.
        json params = selection["filters"];
        params["statistic_id"] = selection["statistic"]["id"];
        params["version"] = selection["statistic"]["version"];
        params["expected_dataset"] = selection["expected_dataset"];
        params["expected_database_epoch"] = selection["expected_database_epoch"];
        params["expected_source_revision"] = selection["expected_source_revision"];
        params["expected_definition_hash"] = selection["statistic"]["definition_hash"];
        // The pin travels whole, so a test can alter one outer value and leave the pinned original
        // to contradict it.
        params["profile_selection"] = selection;
        return params;
    }
};

TEST_F(ProfileResearch, ThePinIsTheBreakdownsOwnExactly) {
    const json answered = breakdown(builtin("vpip"), "position_vs_opponent");
    // The bucket is a string holding JSON, not an object. Its exact spelling is its identity: keys
    // in alphabetical order and no spaces.
    const json good = pin(answered, R"({"opponent_position":"BTN","position":"SB"})");
    // A good pin comes back unchanged, so normalizing checks it without rewriting it.
    EXPECT_EQ(profile::normalize(good), good);
    struct Case {
        std::function<void(json&)> damage;
        std::string message;
    };
    // The bucket rows go from broken to nearly right: text that is not JSON, a missing key, an
    // unknown position, and last the right content with one extra space or with swapped keys.
    // Those last two are refused rather than repaired, as two spellings of one bucket would
    // otherwise count as two identities.
    const std::vector<Case> cases = {
        {[](json& p) { p.erase("bucket"); }, "Provide one complete immutable profile Research selection"},
        {[](json& p) { p["filters"].erase("hero_only"); }, "Profile Research requires the original complete canonical filters"},
        {[](json& p) { p["expected_database_epoch"] = "EPOCH"; }, "Profile Research requires its exact database identity"},
        {[](json& p) { p["expected_source_revision"] = nullptr; }, "Profile Research requires the captured source revision"},
        {[](json& p) { p["bucket"] = "{"; }, "Choose one exact profile position bucket"},
        {[](json& p) { p["bucket"] = R"({"position":"SB"})"; }, "Choose one exact returned profile position bucket"},
        {[](json& p) { p["bucket"] = R"({"opponent_position":"BTN","position":"seat 3"})"; },
         "Choose one exact returned profile position bucket"},
        {[](json& p) { p["bucket"] = R"({"opponent_position": "BTN","position":"SB"})"; },
         "Profile position buckets must retain their exact canonical identity"},
        {[](json& p) { p["bucket"] = R"({"position":"SB","opponent_position":"BTN"})"; },
         "Profile position buckets must retain their exact canonical identity"},
        {[](json& p) { p["dimension"] = "seat"; }, "Unknown positional breakdown dimension"},
    };
    for (const Case& item : cases) {
        // Each row damages its own copy, so the message belongs to that row's edit alone.
        json damaged = good;
        item.damage(damaged);
        EXPECT_EQ(error_text([&] { profile::normalize(damaged); }), item.message) << damaged.dump();
    }
    // A bucket the breakdown did not return is still a pin.
    EXPECT_NO_THROW(profile::normalize(pin(answered, R"({"opponent_position":"CO","position":"BB"})")));
}

TEST_F(ProfileResearch, TheOuterRequestMustAgreeWithThePin) {
    const json selection = pin(breakdown(builtin("vpip"), "position"), R"({"position":"SB"})");
    const json params = research(selection);
    // On agreement the check returns the pin itself, ready for use by the caller.
    EXPECT_EQ(profile::validate_params(params), selection);

    json textual = params;
    // The outer version may arrive as text: "1" is accepted as agreeing with the pinned version.
    textual["version"] = "1";
    EXPECT_NO_THROW(profile::validate_params(textual));
    json borrowed = params;
    // The pin already names the population. An alias beside it is refused although every pinned
    // value still matches.
    borrowed["alias_id"] = "regs";
    EXPECT_EQ(error_text([&] { profile::validate_params(borrowed); }),
              "Profile Research is historical and cannot borrow another population authority");

    // Only the conflict type is caught, so any other exception escapes and fails the test. If
    // nothing is thrown, the returned text makes the failed comparison readable.
    const auto conflict = [](const json& request) -> std::string {
        try {
            profile::validate_params(request);
        } catch (const qm::alias_scope::AliasScopeConflict& error) {
            return error.what();
        }
        return "no conflict";
    };
    json narrowed = params;
    // Each of the three copies disagrees with the pin in one place, and each message names the
    // part that moved: the filters, the statistic or the definition hash.
    narrowed["table_name"] = "Other table";
    EXPECT_EQ(conflict(narrowed), "The profile Research filters changed; reopen its exact positional selection");
    json other = params;
    other["statistic_id"] = "pfr";
    EXPECT_EQ(conflict(other), "The profile Research statistic changed; reopen its immutable revision");
    json hash = params;
    hash["expected_definition_hash"] = std::string(64, 'a');
    EXPECT_EQ(conflict(hash), "The profile Research expected_definition_hash changed; reopen the original selection");

    // Missing outer pins pass the pin's own check; admission needs them all.
    json bare = params;
    // Leaving a value out is not the same as contradicting it. The comparison passes over the
    // missing hash, while admission insists on having it.
    bare.erase("expected_definition_hash");
    EXPECT_NO_THROW(profile::validate_params(bare));
    auto reports = service();
    EXPECT_EQ(error_text([&] { profile::admit(reports, bare); }),
              "Profile Research requires matching outer expected_definition_hash");
    EXPECT_NO_THROW(profile::admit(reports, params));
}

TEST_F(ProfileResearch, AdmissionRefusesOtherRolesRatiosAndMovedSources) {
    const json blind = breakdown(builtin("bvb_sb_open"), "opponent_position");
    auto reports = service();
    // This statistic fixes both roles, so the opponent can only be the other blind. BTN is
    // refused, BB is admitted, and "unknown" is admitted as well because it does not name a
    // different counterpart.
    EXPECT_EQ(error_text([&] { profile::admit(reports, research(pin(blind, R"({"opponent_position":"BTN"})"))); }),
              "This blind-versus-blind statistic requires its defined actor and the other blind; a different "
              "counterpart cannot substitute that role");
    EXPECT_NO_THROW(profile::admit(reports, research(pin(blind, R"({"opponent_position":"BB"})"))));
    EXPECT_NO_THROW(profile::admit(reports, research(pin(blind, R"({"opponent_position":"unknown"})"))));

    // A ratio breaks down but is not researched.
    const json ratio = saved({{"name", "Folds to checks"},
                              {"source", "decision"},
                              {"unit", "ratio"},
                              {"families", {"draw"}},
                              {"opportunity", {{"field", "event_index"}, {"op", "gte"}, {"value", 0}}},
                              {"hit", {{"field", "kind"}, {"op", "eq"}, {"value", "fold"}}}});
    const json ratio_breakdown = breakdown(ratio, "position");
    // The breakdown of the ratio succeeds with one group, which shows that the refusal below comes
    // from admission and not from a broken definition.
    EXPECT_EQ(ratio_breakdown["groups"].size(), 1u);
    EXPECT_EQ(error_text([&] { profile::admit(reports, research(pin(ratio_breakdown, nullptr))); }),
              "Profile Research requires an ordinary percentage with a certified opportunity anchor");

    const json vpip = pin(breakdown(builtin("vpip"), "position"), nullptr);
    // The request is valid and unchanged; only the service claims another source revision.
    // Admission therefore compares the pin with the service's snapshot and does not rely on the
    // request agreeing with itself.
    qm::report_service::ReportService moved(*store->db, {.source_revision = "elsewhere"});
    EXPECT_EQ(error_text([&] { profile::admit(moved, research(vpip)); }),
              "The profile Research source changed; reopen its statistic breakdown");
}

TEST_F(ProfileResearch, AResearchedBucketCountsExactlyItsGroup) {
    const json answered = breakdown(builtin("vpip"), "position_vs_opponent");
    const json& group = answered["groups"][1];
    // The group is picked by index, so its bucket is asserted before its counts are used. A change
    // in the order of groups then stops the test here instead of comparing the wrong bucket.
    ASSERT_EQ(group["bucket"], R"({"opponent_position":"not_applicable","position":"SB"})");
    auto reports = service();
    // The bucket string is passed on exactly as the breakdown returned it, since another spelling
    // of it would be refused.
    const json report = json(qm::research_routes::stat_research(reports, research(pin(answered, group["bucket"]))));
    EXPECT_EQ(report["counts"]["hits"], group["hits"]);
    EXPECT_EQ(report["counts"]["opportunities"], group["opportunities"]);
    const json& receipt = report["profile_selection_receipt"];
    EXPECT_EQ(receipt["counts"]["opportunities"], group["opportunities"]);
    // The receipt holds two scopes: counts for the chosen bucket and base counts for the whole
    // profile. Only the latter match the breakdown's totals.
    EXPECT_EQ(receipt["base_counts"]["opportunities"], answered["counts"]["opportunities"]);
    EXPECT_EQ(receipt["unique_hands"], group["unique_hands"]);
    EXPECT_EQ(receipt["account_hands"], group["account_hands"]);
    EXPECT_EQ(receipt["anchors"], json({{"known", 4}, {"unavailable", 0}, {"not_applicable", 0}}));
    EXPECT_EQ(report["profile_selection"]["bucket"], group["bucket"]);
    // Every root has its anchor here, so the inventory of unanchored roots is empty. The last test
    // deletes one proof and finds one entry.
    EXPECT_EQ(report["profile_original_inventory"]["root_total"], 0);

    // The whole profile, and a bucket nobody reached.
    const json whole = json(qm::research_routes::stat_research(reports, research(pin(answered, nullptr))));
    // A null bucket means no positional restriction, so research counts the same opportunities as
    // the whole breakdown.
    EXPECT_EQ(whole["counts"]["opportunities"], answered["counts"]["opportunities"]);
    const json empty = json(qm::research_routes::stat_research(
        reports, research(pin(answered, R"({"opponent_position":"CO","position":"BB"})"))));
    // A valid bucket that no hand reached gives zero counts and not an error, in the report as
    // well as in its receipt.
    EXPECT_EQ(empty["counts"]["opportunities"], 0);
    EXPECT_EQ(empty["profile_selection_receipt"]["counts"]["opportunities"], 0);
}

TEST_F(ProfileResearch, APinnedBucketNobodyReachedKeepsItsOwnCoverage) {
    // Bob's fold to Ann's open waits without its funding rows.
    store->db->exec("DELETE FROM stack_depth_hands WHERE hand_row_id=" + std::to_string(hand("7003")));
    json body = breakdown_request(statistic(qm::recorded_three_bet::provider().definitions()[0]), "position");
    // The request helper writes schema 1. This test asks for schema 2 and requires a coverage
    // allocation in the answer, from which the bucket's own coverage is worked out below.
    body["schema_version"] = 2;
    auto reports = service();
    const json answered = qm::profile_statistic_breakdown::detail(reports, body);
    const json& global = answered["counts"]["coverage"];
    // These assertions guard the setup. If the deleted rows left nothing waiting, the global and
    // local coverage might not differ and the test would show nothing.
    ASSERT_EQ(global["state"], "calculating") << answered["counts"].dump();
    ASSERT_FALSE(answered["coverage_allocation"].is_null());
    // Bob never sat on the button: his waiting response cannot be there.
    const std::string bucket = R"({"position":"BTN"})";
    // The breakdown has no group for a bucket that nobody reached, so the expected coverage is
    // derived from the global coverage and the allocation.
    const json local = qm::profile_bucket_coverage::local_coverage(global, answered["coverage_allocation"], bucket, 0);
    // The two must differ, or the checks below would also pass for a report that merely repeated
    // the global coverage.
    ASSERT_NE(local, global);
    const json report = json(qm::research_routes::stat_research(reports, research(pin(answered, bucket))));
    EXPECT_EQ(report["profile_selection_receipt"]["counts"]["coverage"], local);
    EXPECT_EQ(report["profile_selection_receipt"]["counts"]["opportunities"], 0);
    // The research counters take the bucket's coverage in place of the global one.
    EXPECT_EQ(report["counts"]["coverage"], local);
}

TEST_F(ProfileResearch, SamplePagesCarryEachHandsProfileEvidenceAndTheUnanchoredInventory) {
    // Hand 7001's opening proof is gone: its root is counted but unanchored.
    unsealed("DELETE FROM line_prefix_hands WHERE hand_row_id=" + std::to_string(hand("7001")));
    // The breakdown is taken after the deletion, so its pins describe the database in which hand
    // 7001 has no proof.
    const json answered = breakdown(builtin("vpip"), "position_vs_opponent");
    auto reports = service();

    json params = research(pin(answered, R"({"opponent_position":"not_applicable","position":"SB"})"));
    const json page = json(qm::research_routes::stat_research(reports, params, true));
    // The final argument above asks for the hands as well. With all proofs present this bucket has
    // four known anchors; without the one for 7001, three hands remain.
    ASSERT_EQ(page["hands"].size(), 3u);
    for (const json& row : page["hands"]) {
        // The size is asserted before the first entry is read. One account and one decision per
        // hand give exactly one anchor here.
        ASSERT_EQ(row["profile_anchors"].size(), 1u) << row.dump();
        EXPECT_EQ(row["profile_anchors"][0]["player"], "Bob");
        EXPECT_EQ(row["profile_anchors"][0]["anchor_state"], "known");
        EXPECT_TRUE(row["profile_anchors_complete"].get<bool>());
        ASSERT_EQ(row["profile_accounts"].size(), 1u);
        EXPECT_EQ(row["profile_accounts"][0]["player"], "Bob");
        // The row's net is the selected account's result, and Bob is the only account selected.
        EXPECT_EQ(row["net"], row["profile_accounts"][0]["net"]);
        EXPECT_TRUE(row["replay_targets"]["complete"].get<bool>());
        EXPECT_EQ(row["replay_targets"]["targets"][0]["kind"], "call");
    }

    // The whole profile: the unanchored root is inventoried with its account.
    const json whole = json(qm::research_routes::stat_research(reports, research(pin(answered, nullptr)), true));
    const json& inventory = whole["profile_original_inventory"];
    // With no bucket in the pin, the root whose position cannot be proved still belongs to the
    // profile. It is listed here by hand, so the missing evidence can be traced.
    EXPECT_EQ(inventory["root_total"], 1);
    EXPECT_EQ(inventory["anchors"]["unavailable"], 1);
    EXPECT_EQ(inventory["ids"], json::array({hand("7001")}));
    ASSERT_EQ(inventory["hands"].size(), 1u);
    const json& listed = inventory["hands"][0];
    // The entry still names Bob's account, because who acted is known and only the anchor is
    // unavailable. Its replay targets are marked incomplete, unlike those of the anchored hands
    // above.
    EXPECT_EQ(listed["profile_original_roots"][0]["anchor_state"], "unavailable");
    EXPECT_EQ(listed["profile_accounts"][0]["player"], "Bob");
    EXPECT_FALSE(listed["replay_targets"]["complete"].get<bool>());
    // A single listed hand lies far below this limit, so the ids and the hands checked above are
    // the complete inventory.
    EXPECT_EQ(inventory["limit"], 25);
    // The receipt counts the same missing anchor, so the summary and the inventory agree.
    EXPECT_EQ(whole["profile_selection_receipt"]["anchors"]["unavailable"], 1);

}

}  // namespace profile_research_test
