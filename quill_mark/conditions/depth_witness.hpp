#pragma once
// Depth answers over stored evidence: one decoded depth envelope (the
// targeted decision's binding, the aggregate stack-depth row and the
// same-clock pair rows) becomes one proof-carrying witness per condition,
// with the counterparty resolved and every missing piece named by a reason.
// Malformed evidence never raises; only refused condition lists do.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/conditions/analysis_size_ranges.hpp"
#include "quill_mark/core/sqlite.hpp"

namespace qm::flat_json {
class Document;
}

namespace qm::depth_witness {

using nlohmann::json;

inline constexpr std::array<std::string_view, 17> REASONS = {
    "target_unavailable",       "source_mismatch",          "choice_unavailable",
    "projection_calculating",   "projection_unavailable",   "scalar_unavailable",
    "denominator_unavailable",  "no_live_opponent",         "multiple_live_opponents",
    "counterparty_unavailable", "counterparty_self",        "counterparty_folded",
    "counterparty_not_enrolled", "counterparty_absent",     "position_unavailable",
    "position_ambiguous",       "faced_identity_unavailable"};

inline constexpr const char* TREE_FUNCTION = "quillmark_event_depth_conditions_v1";
inline constexpr const char* TREE_COVERAGE_FUNCTION = "quillmark_event_depth_coverage_v1";

// The canonical condition list; refusals as AnalyticsError.
json normalize(const json& value, bool subject_only = false);

// An integer (never a boolean) 0..2^53-1.
bool safe(const json& value);
// Text read as strict JSON (null when unreadable); anything else as it is.
json decode(const json& value);
// A copy of a valid {player, event_index, source_order, canonical_digest}
// binding, else null.
json source(const json& value);

// How a pair field's counterparty selector resolved against the envelope.
struct Resolution {
    json counterparty;  // null or {player, seat, position, position_version, opponent_state}
    json identity;      // null or {selector, state, live_opponents, candidates, source}
    std::string state;  // "known", "not_applicable" or "unavailable"
    std::string reason; // empty when known
    json row;           // the chosen opponent row when known
};
Resolution resolve(const json& item, const json& envelope);

// One witness for one normalised condition and one envelope.
json evaluate(const json& item, const json& envelope);
// That witness's state and knowledge, decided without building it.
struct Decision {
    std::string state;
    std::string knowledge;
};
Decision decide(const json& item, const json& envelope);

// The decisions of normalised conditions read straight from envelope
// texts: the same as decide() over decode(text), without a JSON tree per
// row. Not shared between threads: it keeps its last document.
class EnvelopeReader {
public:
    explicit EnvelopeReader(const json& items);
    ~EnvelopeReader();
    EnvelopeReader(const EnvelopeReader&) = delete;
    EnvelopeReader& operator=(const EnvelopeReader&) = delete;
    // One decision per condition; no text reads as a missing envelope.
    const std::vector<Decision>& decide(const std::string* text);
    // The same decisions straight from the stage's raw values (laid out for
    // `layout_items`, as envelope_columns), or null for a row that must be
    // read from its made text (envelope_text).
    const std::vector<Decision>* decide(const json& layout_items, const std::vector<core::SqlValue>& values);
    // The decisions over an envelope already read or built.
    const std::vector<Decision>& decide(const flat_json::Document& envelope);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Conditions and envelope may be JSON text; subject-only conditions.
json tree_witnesses(const json& conditions, const json& envelope);
std::string tree_state(const json& conditions, const json& envelope);

// The combined state, or "calculating" when every unavailable witness is
// only pending.
std::string coverage_state(const json& witnesses);
std::string coverage_state(const std::vector<Decision>& decisions);
std::string tree_coverage_state(const json& conditions, const json& envelope);

// The stage's receipt from per-lineage coverage states.
json coverage(int64_t stage, const json& conditions, const json& states);

// One materialised stage `name` (leading comma) adding `_depth_envelope` to
// every row of `source`, whose rows carry player, event_index,
// source_order, phase, betting_round, _range_target_available and
// _range_choice_known; `hand` names the hand id. `ready` is a boolean for
// both projections or the readiness {pair, aggregate}. With `identity` the
// rows also carry _depth_identity_wanted, _depth_identity_player,
// _depth_identity_event and _depth_identity_available.
std::string context_sql(std::string_view source, std::string_view name, const json& ready,
                        std::string_view hand = "q.hand_row_id", bool identity = false);
// The same for the tree functions, after checking `conditions` in
// subject-only form: the envelope carries only what those conditions read
// (as the stage filter's does), so the functions must be registered with no
// condition outside them.
std::string tree_context_sql(std::string_view source, std::string_view name, const json& conditions,
                             const json& ready);

// The stage's envelope read as raw columns: one row's values (named
// `_depth_v<slot>` in order) for the conditions `items` (null: every member,
// as `context_sql` reads them), the json_object expression over them
// (alias r) that the stage's SQL envelope is, and the same text made from
// the values without SQL, as the stage filter makes it. Each slot's name is
// its path in the envelope ("actor.big_blind"); "aggregate?", "actor?" and
// "identity_source?" are the flags that the object is there.
struct EnvelopeColumns {
    std::size_t count = 0;
    std::string sql;
    std::vector<std::string> names;
};
EnvelopeColumns envelope_columns(const json& items);
std::string envelope_text(const json& items, const std::vector<core::SqlValue>& values);

// The lineages that survive one stage's depth conditions, in input order,
// and the stage's receipt (null without conditions); one statement on the
// caller's snapshot for all lineages and conditions, `check` before it and
// before each row. The view carries `_depth_ready` and the choice-stream
// readiness. Survivors match, or, with an inspection {stage_index, state},
// are those in that state. With `witnesses` each survivor's
// `depth_witnesses` gains {stage_index, measurements}.
using analysis_size_ranges::Filtered;
Filtered filter_lineages(core::Connection& db, const std::function<void()>& check, const json& view,
                         const json& lineages, const json& conditions, int64_t stage, bool witnesses = false,
                         const json& inspection = nullptr);

// Registers both tree functions on `db` for one request; a condition list
// holding any condition outside `conditions` fails its statement.
void register_tree(core::Connection& db, const json& conditions);

}  // namespace qm::depth_witness
