#pragma once
// The request-scoped registry of captured opponent groups. A statistic whose
// prior line names an earlier opponent's captured research group depends on
// mutable aliases, so each request admits its complete union of groups once
// per connection and room, executes with exactly that union, re-checks it
// before publishing and stamps results with a receipt of the groups used.
//
// The state (execution frames and the publication collector) is private to
// the request's thread: every HTTP request runs on its own thread and nothing
// crosses into another request.
//
// Two neighbouring subsystems are reached through one call site each:
// `prior_lines()` (the captured-group union, admission, currency check,
// receipt and prior-line normalisation) and `decision_depth()` (the
// root-depth consistency snapshot and validation, and the event-depth and
// holding-predicate contract pins). Until they are built, the installed
// defaults refuse every non-empty union, prior line and pinned feature with
// an AnalyticsError, so nothing is admitted or stored.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/sqlite.hpp"

namespace qm::analytics {
class Analytics;
}

namespace qm::opponent_group_consumers {

using nlohmann::json;

// A captured group was deleted or changed, or the database epoch moved.
// Answered 409.
class OpponentGroupConflict : public core::ConflictError {
public:
    using core::ConflictError::ConflictError;
};

inline constexpr int TRANSPORT_DEPTH_LIMIT = 32;

// One admitted union as the prior-line subsystem answers it: the captures in
// canonical form (sorted by alias_id), the alias rows they were checked
// against, the database epoch, the room and the authoring flag. Carried as
// JSON through the report result to the publication re-check.
struct ResolvedGroups {
    std::vector<json> groups;
    json rows = json::array();  // [alias id, stored data, deleted] per group
    std::string epoch;
    std::optional<std::string> room;
    bool authoring = false;

    json to_json() const;
    static ResolvedGroups from_json(const json& value);
    bool covers(const std::vector<json>& union_groups) const;
};
using Resolved = std::shared_ptr<const ResolvedGroups>;

// The prior-line operations this registry relies on.
class PriorLines {
public:
    virtual ~PriorLines() = default;
    // The union of captured groups of the lines, each normalised, sorted by
    // alias_id; conflicting captures and oversized unions are refused here.
    virtual std::vector<json> dependencies(const std::vector<json>& lines) = 0;
    // Validates the union against the current aliases, epoch and room; outside
    // authoring registers the membership function on `db`.
    virtual ResolvedGroups preflight(core::Connection& db, const std::vector<json>& groups,
                                     const std::optional<std::string>& room, bool authoring) = 0;
    // OpponentGroupConflict when the rows or the epoch changed; the receipt.
    virtual json assert_current(core::Connection& db, const ResolvedGroups& resolved) = 0;
    virtual json receipt(const std::vector<json>& groups) = 0;
    // Null, or the normalised prior line; `allow_json` accepts JSON text.
    virtual json normalize(const json& value, bool allow_json) = 0;
    // The current causal-wager generation (complete causal-wager storage).
    virtual std::string causal_wager_generation(core::Connection& db) = 0;
};

// The decision-context operations this registry relies on.
class DecisionDepth {
public:
    virtual ~DecisionDepth() = default;
    // Runs `body` inside the root-depth consistency snapshot of `definitions`
    // (nothing is opened for cache writes or without a root-depth context).
    virtual void snapshot(core::Connection& db, analytics::Analytics& engine, const std::vector<json>& definitions,
                          bool cache_writes, const std::function<void()>& body) = 0;
    virtual void validate_root_depth(const json& value) = 0;  // raises AnalyticsError
    // The root-depth receipt of `definition` after checking the request's
    // `expected_depth_generation` (stale: HudManifestConflict).
    virtual json prepare_root_depth(core::Connection& db, const json& definition, const json& params) = 0;
    virtual json event_depth_contract_pin() = 0;
    virtual json holding_predicate_contract_pin() = 0;
    // Same-clock depth evidence for the HUD's only-live opponent basis: the
    // combined research and pair-depth generation (decimal text), the depth
    // receipt of a semantic selection, the relations appended to a WITH
    // chain that bind every row of `source` (hand_row_id, player,
    // event_index) to its recorded decision (`name` then holds per row
    // hand_row_id, player, _root_event_index and _depth_envelope), and the
    // only-live counterparty of one decoded envelope: {source (the valid
    // binding or null), state, reason, live_opponents, counterparty}.
    virtual std::string depth_generation(core::Connection& db) = 0;
    virtual json depth_context(core::Connection& db, const json& semantic) = 0;
    virtual std::string depth_inputs(core::Connection& db, std::string_view source, std::string_view name) = 0;
    virtual json only_live_counterparty(const json& envelope) = 0;
    // The root-depth witnesses of each original anchor (hand row id, player,
    // event index) of a schema-14 definition, at most 500 anchors read in
    // one statement on the caller's snapshot.
    using Anchor = std::tuple<int64_t, std::string, int64_t>;
    virtual std::map<Anchor, json> root_depth_witnesses(core::Connection& db, const json& definition,
                                                        const std::vector<Anchor>& anchors) = 0;
};

// The call sites. `install_*` replaces the implementation for the process
// (null restores the default) and returns the previous one; the owning
// subsystem installs itself once at start-up, tests hand in recorders.
PriorLines& prior_lines();
PriorLines* install_prior_lines(PriorLines* implementation);
DecisionDepth& decision_depth();
DecisionDepth* install_decision_depth(DecisionDepth* implementation);

// The `prior_line` of a value's `decision_context`, or null.
json line(const json& value);

// Whether a definition (through its prior line) or a prior line itself needs
// recorded-price authority.
bool causal(const json& value);

// The non-empty prior lines of the definitions plus the non-empty extra lines.
std::vector<json> lines(analytics::Analytics& engine, const std::vector<json>& definitions);
std::vector<json> dependencies(analytics::Analytics& engine, const std::vector<json>& definitions,
                               const std::vector<json>& extra = {});

// The receipt of the groups captured by one definition's own prior line, or
// null; `stamp` adds it as `opponent_group_receipt` when not null.
json scalar_receipt(const json& definition);
json& stamp(json& result, const json& definition);

// A scoped block yielding the request's collector of admitted unions; a
// nested block reuses the open one, the creating block removes it.
void publication(const std::function<void(std::vector<Resolved>& collected)>& body);
// The collector when a publication block is open, else null.
const std::vector<Resolved>* open_publication();

// Admits `deps` for one connection and room for the duration of `body`
// (which receives null for an empty union). A frame on the same connection is
// reused and may not widen its union or change room; the currency check runs
// at the normal end of the admitting block; the frame is popped on every exit.
void execution(core::Connection& db, const std::vector<json>& deps, const std::optional<std::string>& room,
               const std::function<void(const Resolved&)>& body);

// The same admission for one prepared plan, without a block.
Resolved ensure(core::Connection& db, const std::vector<json>& deps, const std::optional<std::string>& room);

// The save-time admission of the definitions' union in authoring mode, or
// null without dependencies.
Resolved authoring(core::Connection& db, analytics::Analytics& engine, const std::vector<json>& definitions);

// A guarded statistic entry point. `arguments` are the call's parameters by
// name, defaults included (definition_id, version, definitions, ids,
// definition_ids, versions, params, _definition, filters, scope); `db` is the
// object's connection; `entry` runs the entry point and returns its result.
json guarded(std::string_view kind, analytics::Analytics& engine, core::Connection& db, const json& arguments,
             const std::function<json()>& entry);
// The same for "cache", "many", "accounts" or "full" over definitions the
// caller has already resolved (each id once), so none is resolved again;
// `filters` are the call's filters or scope.
json guarded(std::string_view kind, analytics::Analytics& engine, core::Connection& db,
             const std::vector<json>& definitions, const json& filters, const std::function<json()>& entry);

// Whether a request value (or the statistic it pins, when `engine` is given)
// needs the newer, larger request transport.
bool new_transport(const json& value, analytics::Analytics* engine = nullptr);

// Depth of the registry's execution stack on this thread (diagnostics, tests).
std::size_t execution_depth();

}  // namespace qm::opponent_group_consumers
