#pragma once
// The causal wager lane of the maintenance worker: keeps the price-origin
// ledger complete in the background from two sources, the pending queue and
// a window above the durable scan cursor, alternating which goes first. The
// durable cursor moves only by publication.

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/projections/causal_wager_projection.hpp"

namespace qm::session_maintenance {
class Worker;
}

namespace qm::causal_wager_lane {

inline constexpr int64_t MAX_BATCH_HANDS = 16;
inline constexpr int64_t MAX_QUEUE_HANDS = 8;
inline constexpr int64_t MAX_SCAN_HANDS = 256;
inline constexpr double BUILD_SECONDS = 0.25;
// A publication commits once it has spent this long on its tickets and goes
// on in a transaction of its own, so the store lock is never held long.
inline constexpr double PUBLISH_SECONDS = 0.025;
inline constexpr const char* CURSORS_REFUSAL = "Choose exact bounded causal wager cursors";

using Check = std::function<void()>;

struct Ticket {
    int64_t id = 0;
    std::optional<std::string> digest;
    std::optional<std::string> status;
    std::optional<int64_t> queue_revision;
    // The canonical hash of the hand's fact bag; null past its bounds or
    // when nothing was derived.
    std::optional<std::string> fact_stamp;
    std::optional<causal_wager_projection::Value> value;
};

struct Batch {
    std::vector<Ticket> tickets;
    int64_t after = 0;
    int64_t queue_after = 0;
    int64_t scanned = 0;
    bool queue_exhausted = false;
    int64_t acknowledged = 0;
    // The first ticket no publication has handled yet.
    size_t next = 0;
    bool empty() const { return tickets.empty(); }
};

// Read-only. `after` defaults (null) to the stored scan cursor.
Batch build_batch(core::Connection& db, const Check& check, const nlohmann::json& after = nullptr,
                  const nlohmann::json& queue_after = 0, const nlohmann::json& queue_first = true);

// Inside the caller's transaction: whether rows were written or the cursor
// moved. Starts at `built.next` and stops after the first ticket that ends
// `seconds` after the start, leaving `built.next` at the rest; the durable
// cursor moves with the part that handles the last ticket.
bool publish_batch(core::Connection& db, Batch& built, const Check& check,
                   double seconds = std::numeric_limits<double>::infinity());

std::string maintenance_cycle(session_maintenance::Worker& worker);

}  // namespace qm::causal_wager_lane
