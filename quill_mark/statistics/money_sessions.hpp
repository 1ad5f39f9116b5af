#pragma once
// The money and session operations of the statistics engine: the results
// scope every money and session report shares, the money summary that keeps
// each currency and unit scale apart, the segmentation of one player's
// hands at one table into sessions, the session id, the live page of
// sessions with their sample hand ids and the page of one session's hands.
// Nothing here holds a lock or a cache; every statement runs inside the
// engine's transaction or snapshot.
//
// The segmentation text is sealed by the stored session partitions: keep
// `results_scope` and `session_query` the one source of that text.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/statistics/scope_compiler.hpp"

namespace qm::money_sessions {

using scope_compiler::CompiledScope;

inline constexpr int64_t SAMPLE_LIMIT = 500;
inline constexpr int64_t PAGE_MAX = 500;
inline constexpr int64_t SERIES_MAX = 2000;
inline constexpr int64_t GAME_GROUPS_MAX = 500;
inline constexpr std::size_t SESSION_ID_LIMIT = 8192;
inline constexpr std::size_t SESSION_MEMBER_LIMIT = 1500;
inline constexpr const char* SESSION_ID_PREFIX = "qm1_";
inline constexpr const char* MONEY_BASIS =
    "Selected player, or recorded hero by default. Rake is observed table rake counted once per hand; no personal "
    "rake allocation is inferred.";
inline constexpr const char* SESSIONS_DEFINITION =
    "Within the selected histories, per player, room and table: split after a gap greater than 30 minutes, or a "
    "change of family, variant, ruleset, currency, unit scale or betting structure. Concurrent tables are separate. "
    "Missing hero hands are not assigned to an assumed hero.";

// The checked scope of the filters (a map, or null) with the result
// columns; without `player` and `hero_only` only the recorded hero's rows,
// unless `identities` (exact {room, player} pairs) selects the accounts.
CompiledScope results_scope(analytics::Analytics& engine, const nlohmann::json& filters,
                            const nlohmann::json& identities = nullptr);

// The money summary of a results scope, without the session keys.
nlohmann::json money_summary(analytics::Analytics& engine, const CompiledScope& scope);

// The segmentation relations appended to a chain that defines `relation`
// ("eligible" or "session_eligible"); the text begins with a comma.
std::string session_query(std::string_view relation = "eligible");

struct SessionIdentity {
    std::string room;
    std::string player;
    std::string table_name;
    int64_t anchor = 0;
    bool operator==(const SessionIdentity&) const = default;
};

std::string session_id(const SessionIdentity& identity);
// AnalyticsError "Invalid session id" for anything but an id this module made.
SessionIdentity session_identity(const nlohmann::json& id);

// One page of session rows in report order and the number of all sessions,
// from one statement.
std::pair<nlohmann::json, int64_t> session_rows(analytics::Analytics& engine, const CompiledScope& scope,
                                                int64_t limit, int64_t offset);

// The Sessions report {"sessions", "summary", "total", "limit", "offset",
// "truncated"}: the study report for selections that are expensive to
// filter (a situation, a date window) or that select everything, otherwise
// the live page and a separate money summary.
nlohmann::json sessions(analytics::Analytics& engine, const nlohmann::json& filters,
                        const nlohmann::json& limit = 100, const nlohmann::json& offset = 0);

// The two paths of `sessions`; both give the same report.
nlohmann::json live_sessions(analytics::Analytics& engine, const CompiledScope& scope, int64_t limit, int64_t offset);
// Counts, money groups and page in one statement over the scope
// evaluated once.
nlohmann::json study_sessions(analytics::Analytics& engine, const CompiledScope& scope, int64_t limit,
                              int64_t offset);

// {"id", "ids", "total", "limit", "offset", "truncated"}: one page of the
// session's hands in session order under the same filters.
nlohmann::json session_hands(analytics::Analytics& engine, const nlohmann::json& id, const nlohmann::json& filters,
                             const nlohmann::json& limit = 100, const nlohmann::json& offset = 0,
                             const nlohmann::json& identities = nullptr);

// Summary, first session page, at most 500 game groups by size and the
// newest `series_limit` points of the running net, oldest first.
nlohmann::json overview(analytics::Analytics& engine, const nlohmann::json& filters,
                        const nlohmann::json& series_limit = 2000, const nlohmann::json& session_limit = 100);

// The page bounds every session read shares.
int64_t page_limit(const nlohmann::json& value);
int64_t page_offset(const nlohmann::json& value);

// 100 times `bb_net` over `samples`, to two decimals (ties to even on the
// binary value); null without samples.
nlohmann::json bb_per_100(double bb_net, int64_t samples);

}  // namespace qm::money_sessions
