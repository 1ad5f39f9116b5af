// The retained-price proof of one selected witness: the research sample is
// re-run through the report service (a double here, answering one page that
// holds the witness), and every price reference is re-read from the ledger
// of an imported hand. Refusals come in order, each before the next read.

#include "quill_mark/prior_lines/prior_wager_proof.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "projections/projection_fixture.hpp"
#include "projections/proof_service_double.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"
#include "quill_mark/projections/causal_wager_projection.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/storage/hud_manifest.hpp"

namespace {

using nlohmann::json;
using qm::hud_manifest::canonical_hash;
namespace proof = qm::prior_wager_proof;
namespace causal = qm::causal_wager_projection;

// A schema-4 line: an opponent raises, and the anchor's player then calls
// facing a price that opponent set.
json priced_line() {
    const auto step = [](const char* actor, json actions, const char* facing, const char* facing_actor) {
        return json{{"mode", "betting"},
                    {"actor", actor},
                    {"round", 0},
                    {"actions", actions},
                    {"facing", facing},
                    {"facing_actor", facing_actor},
                    {"constraints", json::array()},
                    {"numeric_constraints", nullptr},
                    {"holding", nullptr},
                    {"occurrence", "any"}};
    };
    // Both steps meet through opponent_1: it is the actor of the raise and the facing_actor of the
    // call. The result is kept in normalized form, and the witness, the selection and the request
    // hash or carry that same form, so their line hashes agree.
    return qm::prior_lines::normalize(
        {{"schema_version", 4},
         {"family", "draw"},
         {"wager_basis", "causal_retained_price_v1"},
         {"bindings", {{{"role", "opponent_1"}, {"basis", "prior_opponent"}, {"anchor_relation", "live"}}}},
         {"steps", {step("opponent_1", {"raise"}, "any", "any"), step("self", {"call"}, "positive", "opponent_1")}},
         {"gaps", {"later"}},
         {"anchor_gap", "later"},
         {"holding_classifier", nullptr}});
}

// The base fixture supplies the imported hand, its digest, the price references, the current
// generation and the service. On top of these come three matching pieces: a witness, a page that
// holds it, and a request that names it by hash. A test that changes one piece must keep the other
// two in step unless the mismatch is the point.
struct PriorWagerProof : qm::testing::LedgerHandProof {
    json line = priced_line();

    void SetUp() override {
        LedgerHandProof::SetUp();
        // A fatal assertion in the base SetUp returns from that function only, so without this
        // check witness would go on to call refs.back() on references that may be empty.
        if (HasFatalFailure()) return;
        set_page(witness());
    }

    json witness() const {
        // The last reference is taken as the anchor, as in set_page and request; the three must
        // agree on it or the selected decision is not found.
        return {{"schema_version", 4},
                {"wager_basis", "causal_retained_price_v1"},
                {"source_digest", digest},
                {"causal_wager_generation", generation},
                {"wager_proof_refs", refs},
                {"representative", true},
                {"line_hash", canonical_hash(line)},
                {"anchor_event_index", refs.back()["event_index"]}};
    }

    // A page whose one history holds `found` at the selected anchor, behind
    // another decision of the same hand.
    void set_page(const json& found) {
        const json anchor = refs.back();
        // The pins e, s, d and g are the ones request expects. The first decision carries the same
        // event index and the same witness but another player, so a lookup that compared just the
        // event or just the witness hash would stop at the wrong decision.
        service.page = {
            {"database_epoch", "e"},
            {"source_revision", "s"},
            {"definition_hash", "d"},
            {"generation", "g"},
            {"hands",
             {{{"id", hand},
               {"digest", digest},
               {"research_decisions",
                {{{"player", "Nobody"}, {"event_index", anchor["event_index"]}, {"prior_line_witness", found}},
                 {{"player", anchor["player"]},
                  {"event_index", anchor["event_index"]},
                  {"prior_line_witness", found}}}}}}}};
    }

    json request(const json& chosen) const {
        json params = {{"statistic_id", "plain"},
                       {"version", 1},
                       {"prior_line", line},
                       {"include_review", true},
                       {"expected_dataset", "user"},
                       {"expected_database_epoch", "e"},
                       {"expected_source_revision", "s"},
                       {"expected_definition_hash", "d"},
                       {"expected_generation", "g"},
                       {"expected_causal_wager_generation", generation}};
        // The witness hash is taken from the argument, not from the page. That lets a test select
        // a witness the page does not hold, and it means a test that changes the page must pass
        // the changed witness here too.
        params["selected_anchor"] = {{"player", refs.back()["player"]},
                                     {"event_index", refs.back()["event_index"]},
                                     {"hand_row_id", hand},
                                     {"source_digest", digest},
                                     {"line_hash", canonical_hash(line)},
                                     {"witness_hash", canonical_hash(chosen)}};
        return params;
    }

    std::string refusal(const json& params) {
        try {
            proof::detail(service, params);
            return "(accepted)";
        } catch (const qm::core::AnalyticsError& error) {
            return error.what();
        }
    }
};

TEST_F(PriorWagerProof, EveryReferenceIsProvedFromTheLedgerInOrder) {
    const json packet = proof::detail(service, request(witness()));
    EXPECT_EQ(packet["kind"], "prior_wager_proof");
    EXPECT_EQ(packet["causal_wager_generation"], generation);
    EXPECT_EQ(packet["witness"], witness());
    EXPECT_EQ(packet["generation"], "g");
    ASSERT_EQ(packet["proofs"].size(), 2u);
    for (std::size_t i = 0; i < refs.size(); ++i) {
        const json& entry = packet["proofs"][i];
        EXPECT_EQ(entry["player"], refs[i]["player"]);
        EXPECT_EQ(entry["event_index"], refs[i]["event_index"]);
        EXPECT_EQ(entry["proof"]["decision"]["proof_sha256"], refs[i]["proof_sha256"]);
        const json& transitions = entry["proof"]["transitions"];
        // back() needs at least one transition. The check that follows ties the proof's prefix
        // hash to the last transition, so the prefix ends exactly where the list does.
        ASSERT_FALSE(transitions.empty());
        EXPECT_EQ(entry["proof"]["prefix_sha256"], transitions.back()["transition_sha256"]);
    }
    EXPECT_EQ(service.checks, 2);
    EXPECT_FALSE(packet.contains("_hud_publication_params"));

    // The sample is asked once, for the one anchor, without the selection
    // or the review.
    ASSERT_EQ(service.asked.size(), 1u);
    const json& asked = service.asked.front()["params"];
    EXPECT_FALSE(asked.contains("selected_anchor"));
    EXPECT_FALSE(asked.contains("include_review"));
    EXPECT_EQ(asked["limit"], 1);
    EXPECT_EQ(asked["offset"], 0);
    EXPECT_EQ(service.asked.front()["selected_anchor"]["hand_row_id"], hand);

    // A witness without price references is a proof with none.
    json bare = witness();
    bare["wager_proof_refs"] = json::array();
    // The page has to carry the bare witness too, since the request selects it by hash.
    set_page(bare);
    EXPECT_EQ(proof::detail(service, request(bare))["proofs"], json::array());

    // A HUD-scoped page hands its publication pins on.
    set_page(witness());
    service.page["hud_manifest"] = json::object();
    service.page["hud_context_revision"] = 7;
    const json hud = proof::detail(service, request(witness()));
    EXPECT_EQ(hud["_hud_publication_context_revision"], 7);
    // The limit of 1 shows that the handed-on parameters are those of the re-run: the request
    // itself sets no limit. The earlier page had no hud_manifest, and there the key was absent.
    EXPECT_EQ(hud["_hud_publication_params"]["limit"], 1);
}

TEST_F(PriorWagerProof, RefusalsComeInOrderAndBeforeTheReadsTheyGuard) {
    const json good = request(witness());
    // This helper and the next copy good and change one place, so a refusal can be put down to
    // that change.
    const auto without = [&](const char* key) {
        json params = good;
        params.erase(key);
        return params;
    };
    // Indexing a non-const json by pointer creates a member that is not there yet, which is how
    // the extra selected field gets in.
    const auto with = [&](const json::json_pointer& at, json value) {
        json params = good;
        params[at] = std::move(value);
        return params;
    };
    json schema5 = good;
    schema5["prior_line"] = {{"schema_version", 5}};
    json other_line = good;
    // The line changes but the selected line_hash still belongs to the original, so the two no
    // longer agree.
    other_line["prior_line"]["steps"][0]["actions"] = {"bet", "raise"};
    const std::string QUESTION = "The selected prior4 question changed; refresh its exact sample";
    const std::string PINS = "Selected prior4 evidence requires all current source and generation pins";

    struct Case {
        const char* what;
        json params;
        std::string expected;
        bool reruns;
    };
    // The cases break a request at successive checks. A boolean true is refused and not read as
    // event 1; 64 letters A have the right length but the wrong case; an empty pin counts as no
    // pin. The generation with a 0 appended is a nonempty string, so it passes the pin check and
    // fails on comparison with the current generation.
    const std::vector<Case> before_rerun = {
        {"a list", json::array(), "Select one closed prior4 witness request", false},
        {"no selection", without("selected_anchor"), proof::SELECT_WITNESS, false},
        {"an extra selected field", with("/selected_anchor/kind"_json_pointer, "x"), proof::SELECT_WITNESS, false},
        {"hand 0", with("/selected_anchor/hand_row_id"_json_pointer, 0), "Selected prior4 account/event is malformed",
         false},
        {"a boolean event", with("/selected_anchor/event_index"_json_pointer, true),
         "Selected prior4 account/event is malformed", false},
        {"a control character in the player", with("/selected_anchor/player"_json_pointer, "C\u0085y"),
         "Selected prior4 account/event is malformed", false},
        {"an upper-case digest", with("/selected_anchor/source_digest"_json_pointer, std::string(64, 'A')),
         "Selected prior4 witness requires exact source, line and witness hashes", false},
        {"no causal pin", without("expected_causal_wager_generation"), PINS, false},
        {"an empty causal pin", with("/expected_causal_wager_generation"_json_pointer, ""), PINS, false},
        {"a numeric epoch pin", with("/expected_database_epoch"_json_pointer, 1), PINS, false},
        {"a schema-5 line", schema5, QUESTION, false},
        {"another line", other_line, QUESTION, false},
        {"a stale causal pin", with("/expected_causal_wager_generation"_json_pointer, generation + "0"),
         "Causal wager proof changed; refresh the exact question", false},
    };
    for (const Case& c : before_rerun) {
        // Cleared per case, so an empty list afterwards shows that this very request was refused
        // before the sample was asked for.
        service.asked.clear();
        EXPECT_EQ(refusal(c.params), c.expected) << c.what;
        EXPECT_TRUE(service.asked.empty()) << c.what;
    }

    // After the re-run: a witness that is not on the page, one of another
    // authority, and a price proof that no longer matches its reference.
    json moved = witness();
    // Used twice: against a page with the original witness its hash is not found; once the page
    // holds it too, the hash matches and the refusal comes from its generation, which differs from
    // the expected one.
    moved["causal_wager_generation"] = generation + "0";
    json changed = witness();
    changed["wager_proof_refs"][1]["proof_sha256"] = std::string(64, 'e');
    json draw = witness();
    draw["wager_proof_refs"][0]["event_index"] = 10;

    set_page(witness());
    EXPECT_EQ(refusal(request(moved)), "Selected prior4 witness is no longer in this exact sample");
    set_page(moved);
    EXPECT_EQ(refusal(request(moved)), "Selected prior4 authority changed; refresh its sample");
    // The first reference of `changed` is still proved; `draw` stops at once.
    for (const auto& [stale, reads] : {std::pair{changed, 2}, std::pair{draw, 1}}) {
        set_page(stale);
        // checks adds up across calls, so it is reset before each. The altered hash sits in the
        // second reference and costs 2 checks; the altered event sits in the first and costs 1.
        service.checks = 0;
        EXPECT_EQ(refusal(request(stale)), "Selected retained-price proof changed; refresh its witness");
        EXPECT_EQ(service.checks, reads);
    }
    // A witness of another schema at the anchor is not a candidate.
    json schema3 = witness();
    // The page and the selected hash agree on this witness, so the schema version alone keeps it
    // out, with the same message as for one that is not on the page.
    schema3["schema_version"] = 3;
    set_page(schema3);
    EXPECT_EQ(refusal(request(schema3)), "Selected prior4 witness is no longer in this exact sample");
}

TEST_F(PriorWagerProof, StatusAnswersTheSelectedDatabasesCapability) {
    const std::string epoch = *db.query_text("SELECT value FROM meta WHERE key='database_epoch'");
    const json params = {{"expected_dataset", "user"}, {"expected_database_epoch", epoch}};
    const json available = proof::status(db, "user", std::string("7"), params);
    EXPECT_EQ(available["available"], true);
    EXPECT_EQ(available["causal_wager_generation"], generation);
    EXPECT_EQ(available["source_revision"], "7");
    EXPECT_EQ(available["database_epoch"], epoch);
    EXPECT_TRUE(proof::publication_generations(available) == std::set<std::string>{generation});

    // Within this test the name means this lambda, which calls status, and not the fixture's
    // method, which calls detail.
    const auto refusal = [&](const json& given, const std::string& dataset = "user") {
        try {
            proof::status(db, dataset, std::nullopt, given);
            return std::string("(accepted)");
        } catch (const qm::core::AnalyticsError& error) {
            return std::string(error.what());
        }
    };
    json extra = params;
    extra["player"] = "Cy";
    EXPECT_EQ(refusal(extra), "Prior4 capability requires the selected database and epoch");
    EXPECT_EQ(refusal(params, "demo"), "The prior4 database changed; refresh its capability");
    EXPECT_EQ(refusal({{"expected_dataset", "user"}, {"expected_database_epoch", epoch + "x"}}),
              "The prior4 database changed; refresh its capability");

    // Without retained-price storage: unavailable, no generation, and the
    // packet passes the publication walk.
    db.exec("UPDATE meta SET value='44' WHERE key='schema_version'");
    // The epoch is untouched, so the same params still pass. The changed schema version is
    // answered with a normal packet whose available is false, not with a refusal.
    const json unavailable = proof::status(db, "user", std::nullopt, params);
    EXPECT_EQ(unavailable["available"], false);
    EXPECT_TRUE(unavailable["causal_wager_generation"].is_null());
    EXPECT_TRUE(proof::publication_generations(json{{"answer", {unavailable}}}).empty());
    // Other answers may not carry a null generation.
    json other = unavailable;
    // The rest of the packet is unchanged, so its kind alone decides whether a null generation is
    // tolerated.
    other["kind"] = "prior_wager_proof";
    EXPECT_THROW(proof::publication_generations(other), qm::core::AnalyticsError);
}

}  // namespace
