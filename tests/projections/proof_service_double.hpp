#pragma once
// The report service as the witness proofs use it, over a store's
// connection: its research page is the one the test sets, and it records
// what it was asked and how often the cancellation check ran.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "projections/projection_fixture.hpp"
#include "quill_mark/projections/causal_wager_projection.hpp"

#include "quill_mark/prior_lines/prior_wager_proof.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/store/store.hpp"

namespace qm::testing {

class ProofServiceDouble final : public prior_wager_proof::ProofService {
public:
    explicit ProofServiceDouble(store::Store& store) : store_(store) {}
    core::Connection& db() override { return *store_.db; }
    const std::string& dataset() override { return dataset_; }
    analytics::Analytics& analytics() override { return *store_.analytics; }
    void check() override { ++checks; }
    nlohmann::json stat_research(const nlohmann::json& params, const nlohmann::json& selected_anchor) override {
        asked.push_back({{"params", params}, {"selected_anchor", selected_anchor}});
        return page;
    }

    nlohmann::json page = nlohmann::json::object();
    std::vector<nlohmann::json> asked;
    int checks = 0;

private:
    store::Store& store_;
    std::string dataset_ = "user";
};

// One imported hand with two known retained prices, its digest and the
// ledger generation, and the ordinary statistic "plain" a question can pin.
struct LedgerHandProof : ::testing::Test {
    TempDir dir;
    store::Store store{dir.file("hands.sqlite3"), nullptr, false};
    core::Connection& db = *store.db;
    ProofServiceDouble service{store};
    int64_t hand = 0;
    std::string digest, generation;
    // Two known prices of the hand, in event order.
    std::vector<nlohmann::json> refs;

    void SetUp() override {
        ASSERT_EQ(import_hands(store, nlohmann::json::array({four_player_hand()})).imported, 1);
        hand = row_id_of(store, "2001");
        digest = *db.query_text("SELECT digest FROM hands WHERE id=" + std::to_string(hand));
        generation = causal_wager_projection::generation(db);
        auto select = db.prepare(
            "SELECT player,event_index,proof_sha256 FROM causal_wager_decisions WHERE hand_row_id=?1 AND "
            "state='known' ORDER BY event_index,player LIMIT 2");
        select.bind(1, hand);
        while (select.step()) {
            refs.push_back({{"player", select.column_text(0)},
                            {"event_index", select.column_int64(1)},
                            {"proof_sha256", select.column_text(2)}});
        }
        ASSERT_EQ(refs.size(), 2u);
        store.analytics->save_definition({{"id", "plain"},
                                          {"name", "plain"},
                                          {"opportunity", {{"field", "vpip_opportunity"}, {"op", "eq"}, {"value", 1}}},
                                          {"hit", {{"field", "vpip"}, {"op", "eq"}, {"value", 1}}}});
    }

    // A research question over "plain" for `line` with every current pin the
    // proofs require; `money` adds the causal wager pin.
    nlohmann::json pinned_question(const nlohmann::json& line, bool money) const {
        nlohmann::json out = {{"statistic_id", "plain"},
                              {"version", 1},
                              {"prior_line", line},
                              {"include_review", true},
                              {"room", "PokerStars"},
                              {"expected_dataset", "user"},
                              {"expected_database_epoch", "e"},
                              {"expected_source_revision", "s"},
                              {"expected_definition_hash", "d"},
                              {"expected_generation", "g"}};
        if (money) out["expected_causal_wager_generation"] = generation;
        return out;
    }
};

}  // namespace qm::testing
