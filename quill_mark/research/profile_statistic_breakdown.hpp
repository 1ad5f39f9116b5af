#pragma once
// One pinned statistic revision of one account or saved alias, split by
// recorded position: the actor's own, the live bettor or raiser faced at the
// certified opportunity event, or both. The groups always sum to the
// ordinary evaluation's counters; a split that does not reconcile is
// refused. Optionally one page of the source histories of one bucket.
// Read-only, recomputed on the caller's snapshot every time.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/statistics/scope_compiler.hpp"

namespace qm::report_service {
class ReportService;
}

namespace qm::profile_statistic_breakdown {

using nlohmann::json;

inline constexpr const char* PATH = "/api/players/statistic-breakdown";
inline constexpr std::array<std::string_view, 3> DIMENSIONS = {"position", "opponent_position",
                                                               "position_vs_opponent"};
inline constexpr std::array<std::string_view, 9> FIELDS = {
    "filters",         "dimension",          "selection", "statistic", "population", "schema_version",
    "expected_dataset", "expected_database_epoch", "expected_source_revision"};

// A breakdown that no longer matches what the client read. Answered 409.
class BreakdownConflict : public alias_scope::AliasScopeConflict {
public:
    using alias_scope::AliasScopeConflict::AliasScopeConflict;
};

// Validates the closed request and returns the complete normalised filter
// map (an account's room and player filled in). Reads nothing.
json request(const json& body);

// `request(body)` with the context the server checks before a reader is
// reserved: expected_dataset, expected_database_epoch and, when given,
// expected_source_revision.
json admission(const json& body);

// The exact {room, player} members of a validated population: the alias's
// (resolved for "report" at its pinned revision) or the one account. `alias`
// receives the resolved alias record when given.
json members(core::Connection& db, const json& population, json* alias = nullptr);

// The positional chain over the report service's alias evaluation chain.
scope_compiler::CompiledScope query(const report_service::ReportService& service, const json& definition,
                                    const query_filters::QueryFilters& filters, const json& members);

// The canonical bucket text of a dimension's axis values.
std::string bucket_text(std::string_view dimension, const json& position, const json& opponent);

// The axis values a page's rows must carry (null for an axis not pinned):
// none for a null bucket, else those its canonical text names. nullopt when
// the text names no bucket of the dimension.
struct BucketAxes {
    json position, opponent;
};
std::optional<BucketAxes> bucket_axes(std::string_view dimension, const json& bucket);

// One contributing decision of a page hand, as a page statement returns it
// (`witness` only where the breakdown has an only-live basis).
struct PageRow {
    std::string room, player;
    int64_t hit = 0;
    json event_index, kind, round, amount, draw_count, source_order, position, opponent, state, witness;
};

// The contributing-decision columns 2 to 13 of a page statement's kind-2 row
// (player, event index, room, hit, kind, replay clock, axes, anchor state).
PageRow read_page_pick(core::Statement& statement);

// A page statement of a breakdown over `relation`: the CTEs to put after
// the chain and its four row kinds as UNION ALL members (0 the total, 1 the
// page's hands newest first, 2 their picked rows, 3 every seated member's
// net from `eligible`). Rows are 15 columns wide, 16 when `witness` names
// the picked rows' witness column. `hit` keeps only hits (1) or misses (0).
// CTE names begin with `prefix`; the binds follow the chain's.
struct PageStatement {
    std::string prefix, relation;
    BucketAxes bucket;
    std::optional<int64_t> hit;
    int64_t limit = 0, offset = 0;
    std::optional<std::string> witness;
};
std::pair<std::string, std::string> page_statement(const PageStatement& page, std::vector<core::SqlValue>& binds);

// The texts a breakdown's page refuses with: the profile and the HUD word
// them for their own reader.
struct PageMessages {
    const char* lost_clock;  // a certified row without its replay clock
    const char* conflict;    // two rows of one event that disagree
    const char* money;       // a net beyond exact display units
};

// The replay targets of one page hand: complete only when every contributing
// row is certified.
json page_replay_targets(int64_t hand, const std::vector<PageRow>& rows, const PageMessages& messages);

// One seated member's net on a page hand; the members' sum is null unless
// every net is an integer.
struct MemberNet {
    json room, player, net;
};
json page_net_sum(const std::vector<MemberNet>& nets, const PageMessages& messages);

// The whole route on the service's snapshot: the breakdown packet.
json detail(const report_service::ReportService& service, const json& body);

}  // namespace qm::profile_statistic_breakdown
