#pragma once
// Line tendency details: for one captured version-2 line, how the holdings
// behind its original members were distributed. Each member's holding is
// classified into a complete composition group (known at the action, or
// shown later and certified unchanged) or counted as unknown with its
// reason, per recorded action. The details run the line's report again in
// the same snapshot, observe its members through the report's private
// hooks, and answer only when the membership equals the captured source
// commitment; a holding Merkle tree over the members lets the client prove
// each shown member's holding evidence.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"

namespace qm::report_service {
class ReportService;
}

namespace qm::line_tendency_details {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

inline constexpr std::string_view KIND = "line_tendency_details";
inline constexpr std::array<std::string_view, 4> ACTIONS = {"fold", "call", "raise", "bet"};
inline constexpr std::array<std::string_view, 3> BASES = {"known_at_action", "later_reveal_unchanged", "unknown"};
// Stored contexts and observations longer than this count as absent.
inline constexpr std::size_t MAX_EVIDENCE_BYTES = 1048576;

// The closed request of one route (`hands` on ".../hands"): the question's
// filter map, or AnalyticsError with the first failing rule.
json request(const json& body, bool hands);
// `request` plus the question's database context and source pin.
json admission(const json& body, bool hands);

// The holding knowledge of one member: its pre-action `context` and its
// certified later-reveal `observation` (each a parsed record or null),
// `game` {family, variant, ruleset_id}. Pure.
json resolve_holding(const json& context, const json& observation, const json& game, int64_t event_index,
                     const json& source_order, int64_t round);
// The known group of a classifier result under the game's classifier pin:
// principal components only, so kickers never split a group.
json descriptor(const json& detail, const json& pin);
// The part of a result that `detail_hash` covers: counts, never shares.
json hash_payload(const json& result);

const json& contract();
const std::string& definition_hash();
// AliasScopeConflict "Line holding evidence changed; reopen the exact line"
// unless the result still carries the three live generations and both pins.
void assert_publication(core::Connection& db, const json& result);

ordered_json report(const report_service::ReportService& service, const json& body, bool hands);

}  // namespace qm::line_tendency_details
