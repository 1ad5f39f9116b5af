// The evidence behind one witness of a line with captured opponent groups:
// the research sample is re-run through the report service (a double here,
// answering one page that holds the witness) and, under the retained-price
// basis, every price reference is re-read from the ledger of an imported
// hand. Refusals come in order, each before the sample is asked.

#include "quill_mark/prior_lines/prior_opponent_group_proof.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "projections/projection_fixture.hpp"
#include "projections/proof_service_double.hpp"
#include "prior_lines/prior_line_lines.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"
#include "quill_mark/prior_lines/prior_opponent_groups.hpp"
#include "quill_mark/projections/causal_wager_projection.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "support/opponent_group_captures.hpp"

namespace {

using nlohmann::json;
using qm::hud_manifest::canonical_hash;
namespace group_proof = qm::prior_opponent_group_proof;

// Builds the line used throughout: an opponent from a captured group raises, then the player
// himself calls that raise. The basis is the one thing that varies, and it decides whether price
// evidence is needed.
json captured_line(const std::string& basis) {
    // Adds to the shared betting step the two members this line also carries, an empty holding and
    // any occurrence.
    const auto step = [](const char* actor, json actions, const char* facing, const char* facing_actor) {
        json out = qm::testing::betting_step(actor, 0, std::move(actions), facing, facing_actor);
        out["holding"] = nullptr;
        out["occurrence"] = "any";
        return out;
    };
    // The line is normalized before use, so the hashes taken from it below are those of its normal
    // form.
    return qm::prior_lines::normalize(
        {{"schema_version", 5},
         {"family", "draw"},
         {"actor_basis", basis},
         {"bindings", {{{"role", "opponent_1"}, {"basis", "prior_opponent"}, {"anchor_relation", "live"}}}},
         {"steps", {step("opponent_1", {"raise"}, "any", "any"), step("self", {"call"}, "positive", "opponent_1")}},
         {"gaps", {"later"}},
         {"anchor_gap", "later"},
         {"holding_classifier", nullptr},
         {"opponent_groups",
          {{{"role", "opponent_1"}, {"group", qm::testing::capture("regs", {{"PokerStars", "Villain"}})}}}}});
}

// Adds to the ledger fixture the three parts of a request: a witness, the page the service double
// answers with, and the wrapper that selects the witness. Tests change one part and leave the
// others consistent.
struct OpponentGroupProof : qm::testing::LedgerHandProof {
    // Placed in the page and expected back unchanged in the packet.
    const json receipt = {{"schema_version", 1}, {"group_pins", json::array({{{"alias_id", "regs"}}})}};

    // Builds a witness that agrees with the imported hand. The last price reference is the anchor,
    // and set_page and wrapper use the same one, so the three parts match unless a test alters
    // them.
    json witness(const json& line) const {
        json out = {{"schema_version", 5},
                    {"representative", true},
                    {"line_hash", canonical_hash(line)},
                    {"anchor_event_index", refs.back()["event_index"]},
                    {"actor_basis", line["actor_basis"]},
                    {"source_digest", digest},
                    {"bindings", json::array()},
                    {"steps", json::array()},
                    {"opponent_group_matches", json::array()}};
        // Only the retained basis carries a generation and price references. A recorded witness
        // leaves the members out entirely and does not set them to null.
        if (line["actor_basis"] == qm::prior_opponent_groups::RETAINED) {
            out["causal_wager_generation"] = generation;
            out["wager_proof_refs"] = refs;
        }
        return out;
    }

    // The page holds one hand with one decision. The witness is passed in, so a test can put one
    // in the sample and select another.
    void set_page(const json& found) {
        const json anchor = refs.back();
        service.page = {{"database_epoch", "e"},
                        {"source_revision", "s"},
                        {"definition_hash", "d"},
                        {"generation", "g"},
                        {"opponent_group_receipt", receipt},
                        {"hands",
                         {{{"id", hand},
                           {"digest", digest},
                           {"research_decisions",
                            {{{"player", anchor["player"]},
                              {"event_index", anchor["event_index"]},
                              {"prior_line_witness", found}}}}}}}};
    }

    // Names the chosen witness by its hash and does not include it. A selection matches the sample
    // only if the page holds a witness with the same content.
    json wrapper(const json& line, const json& chosen) const {
        // The second argument is true for the retained basis, which needs a pinned generation; the
        // recorded basis must not have one.
        const json question = pinned_question(line, line["actor_basis"] == qm::prior_opponent_groups::RETAINED);
        return {{"schema_version", 1},
                {"request", question},
                {"selected_anchor",
                 {{"player", refs.back()["player"]},
                  {"event_index", refs.back()["event_index"]},
                  {"hand_row_id", hand},
                  {"source_digest", digest},
                  {"line_hash", canonical_hash(line)},
                  {"witness_hash", canonical_hash(chosen)}}}};
    }

    // Returns the message of the refusal, or a marker when the call succeeds, so that an
    // unexpected success shows up as a plain text mismatch. Other exception types are not caught
    // and fail the test.
    std::string refusal(const json& value) {
        try {
            group_proof::detail(service, value);
            return "(accepted)";
        } catch (const qm::core::AnalyticsError& error) {
            return error.what();
        }
    }
};

// On the recorded basis the packet returns the witness and the receipt, with an empty list of
// price proofs and no generation.
TEST_F(OpponentGroupProof, ARecordedWitnessCarriesNoPriceAuthority) {
    const json line = captured_line("recorded_actor_v3");
    set_page(witness(line));
    const json packet = group_proof::detail(service, wrapper(line, witness(line)));
    EXPECT_EQ(packet["kind"], "prior_opponent_group_proof");
    EXPECT_EQ(packet["witness"], witness(line));
    EXPECT_EQ(packet["opponent_group_receipt"], receipt);
    EXPECT_EQ(packet["price_proofs"], json::array());
    EXPECT_FALSE(packet.contains("causal_wager_generation"));
    // No check is counted here, against two on the retained basis, where two price references are
    // proved.
    EXPECT_EQ(service.checks, 0);
    ASSERT_EQ(service.asked.size(), 1u);
    // The sample is asked for once, as a single row from the start, and without the review option.
    const json& asked = service.asked.front()["params"];
    EXPECT_FALSE(asked.contains("include_review"));
    EXPECT_EQ(asked["limit"], 1);
    EXPECT_EQ(asked["offset"], 0);
    EXPECT_EQ(asked["room"], "PokerStars");
}

// Same line and sample on the retained basis: now each price reference must come back with a proof
// from the ledger.
TEST_F(OpponentGroupProof, ARetainedWitnessIsProvedFromTheLedger) {
    const json line = captured_line("causal_retained_price_v1");
    set_page(witness(line));
    const json packet = group_proof::detail(service, wrapper(line, witness(line)));
    EXPECT_EQ(packet["causal_wager_generation"], generation);
    ASSERT_EQ(packet["price_proofs"].size(), 2u);
    // The proofs keep the order of the references. Equal hashes tie each proof to the decision the
    // witness named, not just to the same player.
    for (std::size_t i = 0; i < refs.size(); ++i) {
        EXPECT_EQ(packet["price_proofs"][i]["player"], refs[i]["player"]);
        EXPECT_EQ(packet["price_proofs"][i]["proof"]["decision"]["proof_sha256"], refs[i]["proof_sha256"]);
        EXPECT_TRUE(packet["price_proofs"][i]["proof"].contains("prefix_sha256"));
    }
    EXPECT_EQ(service.checks, 2);
}

TEST_F(OpponentGroupProof, RefusalsComeInOrderBeforeTheSampleIsAsked) {
    const json recorded = captured_line("recorded_actor_v3");
    const json retained = captured_line("causal_retained_price_v1");
    // Starts from a wrapper that is consistent for the given line and applies one edit, so each
    // case has a single cause for its refusal.
    const auto edited = [&](const json& line, auto edit) {
        json value = wrapper(line, witness(line));
        edit(value);
        return value;
    };
    // The two generation cases mirror each other. On the recorded basis the mere presence of the
    // pin is refused, even when it is null; on the retained basis its absence is. An empty source
    // pin counts as missing.
    const struct {
        const char* name;
        json value;
        std::string expected;
    } before_sample[] = {
        {"wrapper schema 2", edited(recorded, [](json& v) { v["schema_version"] = 2; }),
         "Selected opponent evidence requires one closed schema 1 question and witness"},
        {"an extra member", edited(recorded, [](json& v) { v["limit"] = 1; }),
         "Selected opponent evidence requires one closed schema 1 question and witness"},
        {"another line", edited(recorded, [&](json& v) { v["request"]["prior_line"] = retained; }),
         "The selected captured-opponent question changed"},
        {"a null generation pin on the recorded basis",
         edited(recorded, [](json& v) { v["request"]["expected_causal_wager_generation"] = nullptr; }),
         "Recorded opponent roles cannot borrow causal authority"},
        {"no generation pin on the retained basis",
         edited(retained, [](json& v) { v["request"].erase("expected_causal_wager_generation"); }),
         "Selected opponent evidence requires complete source and generation pins"},
        {"an empty source pin", edited(recorded, [](json& v) { v["request"]["expected_source_revision"] = ""; }),
         "Selected opponent evidence requires complete source and generation pins"},
    };
    for (const auto& c : before_sample) {
        EXPECT_EQ(refusal(c.value), c.expected) << c.name;
    }
    // Checked after the whole table: none of these refusals may have reached the service.
    EXPECT_TRUE(service.asked.empty());

    // From here on the wrappers are well formed, so each refusal depends on what the page holds.
    set_page(witness(recorded));
    // The page keeps the original witness while the wrapper selects one with another anchor index.
    // The hashes differ, so the selection is not found in the sample.
    json moved = witness(recorded);
    moved["anchor_event_index"] = 0;
    EXPECT_EQ(refusal(wrapper(recorded, moved)),
              "The selected captured-opponent witness is no longer in this exact sample");
    // Here page and wrapper hold the same altered witness, so the hash matches. The refusal comes
    // from its digest, which is not that of the hand on the page.
    json other_source = witness(recorded);
    other_source["source_digest"] = std::string(64, 'f');
    set_page(other_source);
    EXPECT_EQ(refusal(wrapper(recorded, other_source)), "Selected opponent witness source authority changed");
    // The source digest is right again, but the generation in the witness no longer agrees with
    // the pinned one.
    json stale = witness(retained);
    stale["causal_wager_generation"] = "1";
    set_page(stale);
    EXPECT_EQ(refusal(wrapper(retained, stale)), "The selected price authority changed");
    // Everything up to the generation agrees, so only reading the reference again from the ledger
    // can reveal the wrong hash.
    json forged = witness(retained);
    forged["wager_proof_refs"][0]["proof_sha256"] = std::string(64, '0');
    set_page(forged);
    EXPECT_EQ(refusal(wrapper(retained, forged)), "Selected retained-price evidence changed");
}

TEST(OpponentGroupBudget, ValuesAreMeasuredWithSpacedSeparators) {
    // {"a": "xx"} is 11 bytes spaced, 9 compact.
    const json value = {{"a", "xx"}};
    // The limit is inclusive: a value of exactly 11 bytes is returned unchanged, and a limit one
    // byte lower throws.
    EXPECT_EQ(group_proof::bounded(value, 11), value);
    EXPECT_THROW(group_proof::bounded(value, 10), qm::core::AnalyticsError);
}

}  // namespace
