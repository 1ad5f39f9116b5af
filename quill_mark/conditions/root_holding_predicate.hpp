#pragma once
// The root holding predicate: one exact card condition over the cards the
// acting player held just before the statistic's own opportunity event,
// added to an unchanged older decision context (record schema 13). Only the
// admitted before-event snapshot of the research projection is read, so a
// later reveal or another event's context never resolves it.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"

namespace qm::holding_predicate_context {

using nlohmann::json;

inline constexpr const char* FUNCTION = "quillmark_root_holding_predicate_v1";
inline constexpr std::size_t PROGRAM_CACHE = 128;
inline constexpr std::size_t MAX_WITNESS_ANCHORS = 500;

// Canonical JSON text: keys sorted, compact, non-ASCII written as itself.
std::string encoded(const json& value);

// The normalised expression; with `allow_json` a text is read as strict
// JSON first. AnalyticsError on refusal.
json normalize_expression(const json& value, bool allow_json = false);

// The clean schema-13 record, and the same after checking the definition.
json normalize_context13(const json& value);
json validate_definition(const json& definition);
// The definition with only its base's prior line removed, the predicate
// kept; a base without a line leaves the definition as it is.
json preview_definition(const json& definition);

// The witness {expression, state, source, snapshot, evaluation} of one
// expression at one decision. Never raises for bad evidence: a malformed
// key, a foreign context or a source that is not known is "unavailable".
json evaluate(const json& expression, const json& raw, const json& player, const json& event_index,
              const json& source_order, const json& canonical_digest, std::string_view source_state);

// Compiled programs held by the process (at most PROGRAM_CACHE, least
// recently used out); for tests.
std::size_t cached_programs();

// Registers FUNCTION (seven arguments) on the connection; repeating it is
// harmless and it runs no SQL.
void register_function(core::Connection& db);

// The expression's game over the given columns; its three values appended.
std::string scope_sql(const json& expression, std::vector<core::SqlValue>& args,
                      std::string_view family = "context_hand.family", std::string_view variant = "context_hand.variant",
                      std::string_view ruleset = "context_hand.ruleset_id");

// Where the witness reads its arguments. The default source state: "known"
// with a known research hand row and its decision row, "calculating" when
// the hand is still queued and the decision exists, else "unavailable".
struct Columns {
    std::string raw = "r.context";
    std::string player = "ctx.player";
    std::string event = "ctx.event_index";
    std::string order = "ctx.source_order";
    std::string digest = "context_hand.digest";
    std::string state =
        "(CASE WHEN m.state='known' AND r.hand_row_id IS NOT NULL THEN 'known' WHEN m.hand_row_id IS NULL AND "
        "ctx.hand_row_id IS NOT NULL THEN 'calculating' ELSE 'unavailable' END)";
};

// The witness arguments of a research row `row` (its `context`, `player`,
// `event_index`, and the state from `context_known` and
// `projection_state`), with its decision joined as `holding_event` and its
// hand as `holding_hand` by `research_row_joins`.
Columns research_row_columns(std::string_view row);
std::string research_row_joins(std::string_view row);

// The call of FUNCTION, the canonical expression bound; and its `state`.
std::string witness_sql(const json& expression, std::vector<core::SqlValue>& args, const Columns& columns = {});
std::string state_sql(const json& expression, std::vector<core::SqlValue>& args, const Columns& columns = {});

// A research request's outer predicate and the partition it inspects.
struct Outer {
    json expression;  // null without a predicate
    json inspection;  // "nonmatch", "indeterminate", "unavailable" or null
};

// Admits the request's `holding_predicate` (JSON text allowed) against the
// request's exact game and the definition, and its
// `holding_predicate_inspection`. AnalyticsError on refusal.
Outer prepare(const json& params, const json& definition, const json& family, const json& variant,
              const json& ruleset);

// The expressions of a research view's members: the definition's saved
// predicate and the outer `holding_predicate`, keyed (so ordered) by
// expression hash; equal expressions collapse.
std::map<std::string, json> expressions(const json& members);

// The receipt of a view's root holding conditions, published with answers
// that read them: the contract pin, the projection generation, the sorted
// expression hashes and the admitted inspection.
json context(const json& members);

// One original anchor.
using Anchor = std::tuple<int64_t, std::string, int64_t>;  // hand row id, player, event index

// For the distinct anchors (at most MAX_WITNESS_ANCHORS, else
// AnalyticsError), their witnesses, one per expression in the given order;
// an anchor whose hand is gone is left out. One statement.
std::map<Anchor, std::vector<json>> witnesses(core::Connection& db, const std::vector<json>& expressions,
                                              const std::vector<Anchor>& anchors);

}  // namespace qm::holding_predicate_context
