#pragma once
// Per-bucket coverage of the two recorded 3-bet statistics in a positional
// breakdown. Their global coverage counts player-hands whose first opening
// response still waits for funding or opening evidence; a position bucket
// gets the share of those it may hold. Positions are proved from the typed
// projection rows of each unresolved player-hand; an axis that cannot be
// proved stays a wildcard, so missing evidence never drops a player-hand
// from a bucket. The statistic's global coverage is never altered.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/statistics/statistic_coverage.hpp"

namespace qm::report_service {
class ReportService;
}

namespace qm::profile_bucket_coverage {

using nlohmann::json;

inline constexpr const char* KIND = "recorded_three_bet_positions";
inline constexpr const char* LOCAL_BASIS =
    "Certified opportunities in this position bucket and unresolved opening responses compatible with its recorded "
    "positions; unknown positions remain compatible with every matching bucket.";
inline constexpr const char* MISMATCH = "Position uncertainty no longer matches the original statistic coverage";
inline constexpr const char* TOO_MANY_KNOWN = "Position coverage exceeds its known original player hands";

// "three_bet" or "hybrid_three_bet" when the definition is, as a whole, one
// of the two recorded 3-bet definitions the provider publishes.
std::optional<std::string> supported(const json& definition);

// One typed row, by column name, values kept with their SQLite types.
using Row = std::map<std::string, core::SqlValue>;

// What one unresolved player-hand names: its hand, account and the event
// index of its first qualifying opening response.
struct Candidate {
    int64_t hand_row_id = 0;
    std::string room;
    std::string player;
    core::SqlValue event_index;
};

// The evidence rows of one hand, as the seven reads return them.
struct Evidence {
    std::optional<Row> hand;      // id, room, digest, status, family
    std::optional<Row> header;    // line_prefix_hands
    std::optional<Row> parent;    // stat_research_hands
    std::vector<Row> events;      // line_prefix_events by event index, at most 4097
    std::vector<Row> facts;       // decision_facts (the thirteen fields) by event index, at most 4097
    std::vector<Row> contexts;    // stat_research_decisions: player, event_index, context; at most 4097
    std::vector<core::SqlValue> roster;  // hand_rosters players, at most 65
};

// The seven reads of one hand, prepared once and run again for each hand;
// the check before each read and each list row.
class EvidenceReader {
public:
    explicit EvidenceReader(core::Connection& db);
    Evidence read(int64_t hand_row_id, const std::function<void()>& check = {});

private:
    core::Statement& start(std::size_t index, int64_t hand, const std::function<void()>& check);
    std::optional<Row> one(std::size_t index, int64_t hand, const std::function<void()>& check);
    std::vector<Row> list(std::size_t index, int64_t hand, const std::function<void()>& check);
    std::vector<core::Statement> statements_;
};

// The proved (own position, opener position) of one candidate; each a label
// or null. Any defect in the evidence gives (null, null).
std::pair<json, json> positions(const Candidate& candidate, const Evidence& evidence);

// The allocation record of a supported definition over the members' scope,
// or null. `options` are those the base coverage was counted with (its
// identities are replaced by the members).
json collect(const report_service::ReportService& service, const json& definition,
             const query_filters::QueryFilters& filters, const std::vector<statistic_coverage::Account>& members,
             const std::string& dimension, const json& base_coverage,
             const statistic_coverage::CoverageOptions& options = {});

// Every axis of `key` is null in the pattern or equal to the key's value.
bool compatible(const json& pattern, const json& key);

// The coverage of one bucket text with `known` certified account-hands.
json local_coverage(const json& base, const json& allocation, const std::string& bucket, int64_t known);

// With both an allocation and a bucket, `counts` gets the bucket's local
// coverage (of `base`'s coverage) and loses its value unless that is ready.
json apply_counts(json counts, const json& base, const json& allocation, const json& bucket, int64_t known);

// The bucket texts the patterns name for the allocation's dimension, an
// unproved axis written "unknown".
std::set<std::string> unresolved_buckets(const json& allocation);

}  // namespace qm::profile_bucket_coverage
