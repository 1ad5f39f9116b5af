#pragma once
// The research lane of the maintenance worker: brings the research family
// up to date for hands the import did not project (older hands, invalidated
// hands, another row format), in small batches built on a read snapshot (a
// few tickets computed at once on worker threads from sources read first)
// and published in short writer transactions after every ticket is tested
// again against the current hand and queue. Two sub-lanes feed a batch: the
// queue `stat_research_pending` and a window over all of `hands`.

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/projections/sidecar.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"

namespace qm::session_maintenance {
class Worker;
}

namespace qm::research_backfill {

inline constexpr int64_t MAX_BATCH_BYTES = 2097152;
inline constexpr int64_t MAX_BATCH_HANDS = 16;
inline constexpr int64_t MAX_SCAN_HANDS = 256;
inline constexpr int64_t MAX_QUEUE_HANDS = 8;
inline constexpr double BUILD_SECONDS = 0.25;
// A publication commits once its tickets and the commit they predict would
// take longer than this and goes on in a transaction of its own, so the
// store lock is never held long.
inline constexpr double PUBLISH_SECONDS = 0.025;

inline constexpr const char* NO_SOURCE_REASON = "Bound terminal source knowledge unavailable during bounded backfill";
inline constexpr const char* BINDING_REASON =
    "Retained terminal source binding is unavailable; no later summary holding inferred";
inline constexpr const char* SOURCE_TOO_LARGE_REASON =
    "Terminal source exceeds bounded research limits; later summary unavailable";
inline constexpr const char* RETAINED_UNAVAILABLE = "Retained research evidence unavailable; no known pair depth published";
inline constexpr const char* DIGEST_UNVERIFIED = "Research source digest could not be verified";

using Check = std::function<void()>;

// Only the derived side tables whose current header is missing.
struct DerivedOnly {
    std::optional<stack_depth_projection::Value> stack_depth;
    std::optional<line_prefix_projection::Value> line_prefix;
    std::optional<pair_depth_projection::Value> pair_depth;
    std::optional<std::string> pair_depth_unavailable_reason;
};

struct Ticket {
    int64_t id = 0;
    std::optional<std::string> digest;
    std::optional<std::string> status;
    std::optional<int64_t> queue_revision;
    // Neither: the ticket only acknowledges its queue entry.
    std::optional<stat_research_projection::Value> research;
    std::optional<DerivedOnly> derived;
};

struct Batch {
    std::vector<Ticket> tickets;
    int64_t after = 0;
    bool exhausted = false;
    int64_t scanned = 0;
    int64_t queue_after = 0;
    bool queue_exhausted = false;
    int64_t acknowledged = 0;
    bool research_changed = false;
    // The first ticket no publication has handled yet.
    size_t next = 0;
    // Hands whose projection raised: (row id, message). They get no ticket.
    std::vector<std::pair<int64_t, std::string>> failed;
    // What one unit of a ticket's rows took to publish, as measured so far
    // (0 before anything was); a part stops before a ticket it predicts
    // would end past its budget.
    double seconds_per_unit = 0;
    // What the commit after a part took per unit of the part's tickets, as
    // measured by the caller that commits (0 before anything was).
    double commit_seconds_per_unit = 0;
    // The units of the tickets the last part wrote.
    int64_t part_units = 0;
    bool empty() const { return tickets.empty(); }
};

// A batch read during one turn and computed while that turn published, for
// the next turn when it starts from the same identity and cursors.
struct Ahead {
    std::tuple<std::string, int64_t, int64_t, int64_t> identity;
    int64_t after = 0;
    int64_t queue_after = 0;
    bool queue_first = true;
    Batch batch;
};

// The rows a ticket writes and reads back while it is published, plus its
// fixed share: what its publication's cost is predicted from.
int64_t publication_units(const Ticket& ticket);

// Built on the read snapshot `db`; the cursors are nonnegative hand ids.
Batch build_batch(core::Connection& db, const Check& check, const nlohmann::json& after = 0,
                  const nlohmann::json& queue_after = 0, const nlohmann::json& queue_first = true);

// Inside the caller's writer transaction; whether anything was written.
// A ticket whose write is refused is rolled back alone and noted in
// `built.failed`. Starts at `built.next`, always publishes its first ticket
// and stops before a later one once `seconds` have passed since the start or
// the ticket, with the part's commit after it, is predicted to end past them,
// leaving `built.next` at the rest.
bool publish_batch(core::Connection& db, Batch& built, const Check& check,
                   double seconds = std::numeric_limits<double>::infinity());
// The same with statements kept on the writer (the import's).
bool publish_batch(sidecar::Statements& sql, Batch& built, const Check& check, double seconds);

// One research turn of the worker.
std::string maintenance_cycle(session_maintenance::Worker& worker);

struct BackfillValidation {
    nlohmann::json validation;
    std::optional<std::string> unavailable_reason;
};
// The replay to project with, bound to the stored terminal knowledge only
// when that knowledge still matches the hand and its source text.
BackfillValidation backfill_validation(core::Connection& db, int64_t row_id, const nlohmann::json& hand,
                                       std::string_view digest, const std::optional<std::string>& raw_text,
                                       const Check& check,
                                       const std::optional<std::string>& unavailable_reason = std::nullopt);

}  // namespace qm::research_backfill
