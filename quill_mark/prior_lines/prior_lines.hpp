#pragma once
// Prior lines: a closed, versioned record of up to six recorded choices that
// must have happened strictly before one fixed anchor decision, and its
// compiler into one correlated SQL scalar evaluated once per anchor.
//
// The compiled expression answers three-valued: a known non-match only when
// no possible chain exists; missing or waiting evidence is never a miss.
// Schemas 1 to 6 are admitted (earlier holdings, opening roles, retained
// prices, captured opponent groups, bound opponents). Schema 7 is
// recognised, passes its transport check and is then refused.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"

namespace qm::analytics {
class Analytics;
}

namespace qm::prior_lines {

inline constexpr int64_t VERSION = 1;
inline constexpr std::array<std::string_view, 3> ROLES = {"self", "opponent_1", "opponent_2"};
// Also the canonical order of a step's actions.
inline constexpr std::array<std::string_view, 5> ACTIONS = {"fold", "check", "call", "bet", "raise"};
inline constexpr std::array<std::string_view, 4> GAPS = {"later", "next_actor_decision", "next_actor_betting",
                                                         "next_table_decision"};
inline constexpr std::array<std::string_view, 3> BASES = {"prior_opponent", "live_at_anchor", "anchor_aggressor"};
inline constexpr std::size_t MAX_STEPS = 6;
// Longest line accepted as JSON text, in characters.
inline constexpr std::size_t MAX_TEXT = 65536;

inline constexpr const char* BASE_REFUSED =
    "Prior lines require one compatible ordinary percentage and a certified source opportunity";
inline constexpr const char* COMBINED_REFUSED =
    "An immutable prior line cannot be replaced or combined with an outer prior line";

// The clean record of a line, or null for null. With `allow_json` a text is
// read as strict JSON first (request parameters); saved bodies hold objects.
// Every refusal is an AnalyticsError.
nlohmann::json normalize(const nlohmann::json& value, bool allow_json = false);

// The schema-1 grammar of steps and gaps, shared by the later schemas.
nlohmann::json normalize_v1(const nlohmann::json& value);

// Raises unless prior lines can run on this connection: the numeric sizing
// fence, then the database format and the certified choice stream. Reads
// only, so a refusal leaves the connection as it was; on success registers
// the earlier-holding function with a fresh memo.
void assert_storage(core::Connection& db);

// Raises BASE_REFUSED unless the statistic `definition` can carry `line`.
void validate_base(const nlohmann::json& definition, const nlohmann::json& line);

// The one active clean line of a research request: its own `prior_line`
// (JSON text allowed), else the one its pinned statistic (or component)
// embeds, else null; both at once is refused.
nlohmann::json request_line(analytics::Analytics& analytics, const nlohmann::json& params);

// The SQL condition of one gap kind: `right` is a choice-stream row alias,
// `left` an SQL expression for the earlier event index.
std::string gap(std::string_view kind, std::string_view right, std::string_view left);

// One scalar "(WITH ... SELECT ...)" per anchor: the state 0 (known
// non-match), 1 (match), 2 (pending) or 3 (unavailable), or with `witness`
// the JSON text of the earliest fully known matching chain (else null).
// `event` is "ctx" or "sample_event", `hand` "context_hand", "h" or
// "sample_hand". Bound values are appended to `args` in placeholder order.
// No storage check: callers run assert_storage first.
std::string compile(const nlohmann::json& line, std::vector<core::SqlValue>& args, std::string_view event = "ctx",
                    std::string_view hand = "context_hand", bool witness = false);

// The earlier holdings of one step's possible decisions at each anchor: a
// scalar giving a JSON array text, the step's own selector not applied and
// every other condition kept; a one-element sentinel while the anchor is
// pending or unavailable, [] outside the classifier's game. Refusals are
// AnalyticsErrors; a wrong alias a ValueError.
std::string preview_json_sql(const nlohmann::json& line, std::vector<core::SqlValue>& args,
                             const nlohmann::json& step_index, const nlohmann::json& classifier,
                             std::string_view event = "sample_event", std::string_view hand = "h");

// Installs these lines behind the statistics engine's prior-line call site
// (normalisation, and no captured groups for the schemas that have none).
// Idempotent; called once at start-up.
void install_prior_lines();

}  // namespace qm::prior_lines
