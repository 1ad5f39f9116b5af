/*
 * Adapts the depth and holding functions of this layer to the DecisionDepth interface that the
 * statistics side calls. The adapter holds no state: its methods forward their arguments, apart
 * from one that builds a small report out of a resolved depth witness. install registers the
 * single adapter object first and the decision-context SQL conditions second.
 */
#include "quill_mark/conditions/contract_pins.hpp"

#include <mutex>

#include "quill_mark/conditions/analysis_depth.hpp"
#include "quill_mark/conditions/decision_context_sql.hpp"
#include "quill_mark/conditions/depth_witness.hpp"
#include "quill_mark/conditions/event_depth.hpp"
#include "quill_mark/conditions/holding_predicate.hpp"
#include "quill_mark/conditions/root_depth_context.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"

namespace qm::condition_pins {

namespace {

using opponent_group_consumers::DecisionDepth;
using nlohmann::json;

class PinnedDecisionDepth final : public DecisionDepth {
public:
    void snapshot(core::Connection& db, analytics::Analytics& engine, const std::vector<json>& definitions,
                  bool cache_writes, const std::function<void()>& body) override {
        root_depth_context::snapshot(db, engine, definitions, cache_writes, body);
    }
    // The normaliser is run for its checks alone: a bad value surfaces as its exception and the
    // normalised record is dropped.
    void validate_root_depth(const json& value) override { root_depth_context::normalize(value); }
    json prepare_root_depth(core::Connection& db, const json& definition, const json& params) override {
        return root_depth_context::prepare(db, definition, params);
    }
    json event_depth_contract_pin() override { return event_depth_conditions::contract_pin(); }
    json holding_predicate_contract_pin() override { return holding_predicates::contract_pin(); }
    std::string depth_generation(core::Connection& db) override { return analysis_depth_conditions::generation(db); }
    json depth_context(core::Connection& db, const json& semantic) override {
        return analysis_depth_conditions::tree_context(db, semantic);
    }
    std::string depth_inputs(core::Connection& db, std::string_view source, std::string_view name) override {
        return root_depth_context::input_sql(db, source, name);
    }
    std::map<Anchor, json> root_depth_witnesses(core::Connection& db, const json& definition,
                                                const std::vector<Anchor>& anchors) override {
        return root_depth_context::witnesses(db, definition, anchors);
    }
    // Resolves one fixed selector against the envelope and flattens the outcome into five members.
    // State, reason and counterparty come from the resolution itself, live_opponents from its
    // identity, and source from the envelope.
    json only_live_counterparty(const json& envelope) override {
        static const json selector = {{"counterparty", {{"kind", "only_live"}}}};
        const depth_witness::Resolution resolved = depth_witness::resolve(selector, envelope);
        return {{"source", depth_witness::source(core::member(envelope, "source"))},
                {"state", resolved.state},
                {"reason", resolved.reason},
                {"live_opponents", core::member(resolved.identity, "live_opponents")},
                {"counterparty", resolved.counterparty}};
    }
};

}  // namespace

void install() {
    static std::once_flag once;
    // A concurrent caller waits here until the first registration has finished. The adapter is a
    // static because its address is handed to the registry and must stay valid after the lambda
    // returns.
    std::call_once(once, [] {
        static PinnedDecisionDepth pinned;
        opponent_group_consumers::install_decision_depth(&pinned);
        decision_context_sql::install();
    });
}

}  // namespace qm::condition_pins
