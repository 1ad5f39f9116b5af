#include "quill_mark/maintenance/session_lane.hpp"

#include "quill_mark/maintenance/session_maintenance.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/statistics/session_projection.hpp"
#include "quill_mark/storage/schema/session_partitions.hpp"

namespace qm::session_lane {

namespace partitions = session_partitions;

std::string maintenance_cycle(session_maintenance::Worker& worker) {
    const auto lease = worker.open_lease();
    const auto check = [&worker, raw = lease.get()] { worker.check(raw); };
    nlohmann::json built;
    bool stale = false;
    worker.build(lease, [&](core::Connection& db) {
        // Without stored partitions there is nothing to rebuild.
        if (!partitions::installed(db)) return;
        analytics::Analytics engine(db, false);
        engine.check = check;
        const std::string seal = session_projection::projection_seal(engine);
        auto& memory = worker.sessions;
        const auto identity = std::make_tuple(lease->database_epoch(), lease->lifecycle_generation(), seal);
        if (!memory.identity || *memory.identity != identity) {
            memory.identity = identity;
            memory.cursor = nullptr;
        }
        check();
        const auto pending = partitions::pending_partitions(db, seal, 1, memory.cursor);
        if (pending.empty()) return;
        // Moved before building, so that a failing partition does not block
        // the others.
        memory.cursor = pending[0]["cursor"];
        try {
            built = session_projection::build_partition(engine, pending[0], check);
        } catch (const partitions::SessionProjectionStale&) {
            stale = true;
        }
    });
    if (stale) return "stale";
    if (built.is_null()) return "idle";
    bool published = false;
    const auto outcome = worker.publish(
        lease,
        [&](core::Connection& writer) -> std::optional<std::string> {
            // The store's own engine is stateless over its connection; one
            // made here reads the same definitions.
            analytics::Analytics current(writer, false);
            if (session_projection::projection_seal(current) != built["ticket"]["seal"]) {
                return "stale";
            }
            return std::nullopt;
        },
        [&](core::Connection& writer) { published = partitions::publish_partition(writer, built, check); });
    if (outcome) return *outcome;
    // Readers use a stored partition only while it matches the current
    // seal and source generation, so the store's revision stays.
    return published ? "published" : "stale";
}

}  // namespace qm::session_lane
