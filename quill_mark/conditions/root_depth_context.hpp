#pragma once
// The root depth context: stack-depth and stack-to-pot conditions measured
// at the statistic's own opportunity event on the acting player's clock,
// added to an unchanged older decision context (record schema 14). Its
// answers depend on the research and pair-depth generations, so every read
// carries a receipt that a client may pin and that is checked again before
// publication.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"

namespace qm::analytics {
class Analytics;
}

namespace qm::root_depth_context {

using nlohmann::json;

// The clean schema-14 record; AnalyticsError on refusal.
json normalize(const json& value);
// The clean record after checking the definition around it.
json validate_definition(const json& definition);
// The definition with only its base's prior line removed, the depth
// members kept.
json preview_definition(const json& definition);
// The definition's context when its schema is 14, else null.
json selected(const json& definition);

inline constexpr const char* FUNCTION = "quillmark_root_depth_v1";

// {state, calculating, witnesses} of the subject-only conditions over one
// depth envelope (either may be JSON text): one witness per condition in
// canonical order, their combined state, and `calculating` only when every
// unavailable witness waits on queued projection work.
json evaluate(const json& conditions, const json& envelope);
// Registers FUNCTION (conditions, envelope) answering the canonical JSON of
// `evaluate`; repeating it is harmless and it runs no SQL.
void register_function(core::Connection& db);

// Three relations appended to a WITH chain (the text begins with ","):
// `name`_clock and `name`_rows bind every row of `source` (aliased q) to
// its recorded decision, and `name` holds per row hand_row_id, player, the
// decision's event_index (null without one), source_order, phase,
// betting_round, _range_target_available, _range_choice_known,
// _root_event_index (the source row's own event key) and _depth_envelope.
// Refused when the pair-depth projection pins another contract.
std::string input_sql(core::Connection& db, std::string_view source, std::string_view name,
                      std::string_view hand = "q.hand_row_id", std::string_view player = "q.player",
                      std::string_view event = "q.event_index");
// A scalar subquery: the canonical JSON of FUNCTION for one anchor. Registers
// the function and appends the canonical conditions to `args`.
std::string witness_sql(core::Connection& db, const json& conditions, std::vector<core::SqlValue>& args,
                        std::string_view hand = "ctx.hand_row_id", std::string_view player = "ctx.player",
                        std::string_view event = "ctx.event_index");

// An original anchor: hand row id, player, event index.
using Anchor = std::tuple<int64_t, std::string, int64_t>;
inline constexpr std::size_t MAX_ANCHORS = 500;
// The depth witnesses of each anchor under a schema-14 definition (empty for
// any other definition); at most MAX_ANCHORS distinct anchors, read in one
// statement on the caller's snapshot.
std::map<Anchor, json> witnesses(core::Connection& db, const json& definition, const std::vector<Anchor>& anchors);

// {root_depth_context, root_depth_generation} of a schema-14 definition,
// else an empty map.
json receipt(core::Connection& db, const json& definition);
// The receipt of `definition` after checking the request's
// `expected_depth_generation` (malformed: AnalyticsError; stale:
// HudManifestConflict, 409).
json prepare(core::Connection& db, const json& definition, const json& params);
// Nothing without `expected_depth_generation`; otherwise `prepare` with the
// first schema-14 definition, which must exist.
void validate_pin(core::Connection& db, const std::vector<json>& definitions, const json& params);

// Runs `body` inside one read transaction owned by this scope when the
// definitions (expressions expanded to their leaves) hold a schema-14
// context and the connection has none open; the owned transaction always
// ends by rollback. Nothing is opened for cache writes.
void snapshot(core::Connection& db, analytics::Analytics& engine, const std::vector<json>& definitions,
              bool cache_writes, const std::function<void()>& body);

// A statistic sample page of a schema-14 statistic with its receipt, and
// per hand its anchors' depth witnesses and replay targets: anchors are read
// over the report filters in batches of 64 hands, every hand's first anchor
// before any second one, and at most MAX_ANCHORS are kept
// (`root_depth_details_truncated`). Any other page is returned unchanged.
json enrich_sample(analytics::Analytics& engine, json result, const json& filters, bool reviewed_ownership = false,
                   const json& identities = nullptr);

}  // namespace qm::root_depth_context
