/*
 * Runs one maintenance cycle for a side table: it opens a lease, builds a batch of work from hands
 * after a remembered cursor, and publishes that batch under the same lease. The template holds the
 * whole sequence, and two small adapter structs supply the table's own queries. The cursor lives
 * in the worker, so successive cycles continue one walk over the hands, and a change of database
 * identity or table generation sends it back to zero. An empty batch ends in the idle scan instead
 * of a publication.
 */
#include "quill_mark/maintenance/statistic_lanes.hpp"

#include <algorithm>
#include <memory>
#include <tuple>
#include <vector>

#include "quill_mark/maintenance/session_maintenance.hpp"
#include "quill_mark/projections/draw_continuation.hpp"
#include "quill_mark/projections/raise_opportunities.hpp"

namespace qm::statistic_lanes {

namespace {

using session_maintenance::IdleScan;
using session_maintenance::Lease;
using session_maintenance::Worker;

// Returns "published" or "stale", or else the outcome string that the scan or the publication
// gives. An exception drops the lane's state before it travels on.
template <class Projection>
std::string statistic_cycle(Worker& worker, const std::string& lane) {
    using Ticket = typename decltype(Projection::build_batch(std::declval<core::Connection&>()))::value_type;
    using Batch = std::vector<Ticket>;
    std::unique_ptr<IdleScan> scan;
    try {
        // The scan is made from the lease while it is being opened, but is owned out here because
        // the build and finish steps use it later.
        const Lease lease = worker.open_lease([&](const Lease& opened) {
            scan = std::make_unique<IdleScan>(
                worker, opened, lane, [](core::Connection& db) { return Projection::schema_ready(db); },
                [](core::Connection& db) { return Projection::generation(db); });
        });
        // A reference into the worker, so the changes below last until the lane's next cycle.
        auto& cursor = worker.statistic[lane];
        Batch batch;
        worker.build(lease, [&](core::Connection&) {
            batch = scan->build<Batch>(
                [&](core::Connection& db, const std::function<void()>& check, const std::function<void()>& empty) {
                    if (!Projection::schema_ready(db)) return Batch{};
                    // If any of the three parts differs, the remembered hand id may belong to
                    // other data, so the walk restarts at 0.
                    const auto identity = std::make_tuple(lease->database_epoch(), lease->lifecycle_generation(),
                                                          db.query_int64("PRAGMA main.schema_version").value_or(0));
                    const std::string generation = Projection::generation(db);
                    if (cursor.identity != identity || cursor.generation != generation) {
                        cursor = {identity, generation, 0};
                    }
                    // Only a walk from the first hand proves the table has no work.
                    const std::function<void()> none = cursor.after == 0 ? empty : std::function<void()>{};
                    Batch built = Projection::build_batch(db, check, none, cursor.after);
                    // Nothing after the cursor: every hand the snapshot holds is served.
                    if (built.empty()) {
                        // With the cursor at 40 and a highest id of 55, the next walk starts after
                        // 55. An empty table yields 0, and max keeps the cursor from moving back.
                        cursor.after = std::max(
                            cursor.after, db.query_int64("SELECT COALESCE(MAX(id),0) FROM hands").value_or(0));
                    }
                    return built;
                });
        });
        if (batch.empty()) {
            std::string outcome;
            worker.with_store_lock([&] { outcome = scan->finish(); });
            return outcome;
        }
        bool written = false;
        bool ours = false;
        // Starts at the cursor, so a publication that leaves it untouched moves nothing.
        int64_t served = cursor.after;
        std::string generation;
        const auto outcome = worker.publish(
            lease, nullptr,
            [&](core::Connection& writer) {
                // Must be read before publish_batch, which may itself change the generation. The
                // second reading below records that change, so the next build doesn't take it for
                // a foreign one.
                ours = Projection::generation(writer) == cursor.generation;
                written = Projection::publish_batch(writer, batch, [&] { worker.check(lease.get()); }, &served);
                generation = Projection::generation(writer);
            },
            [&] {
                // A generation moved by anyone but this batch may have removed
                // rows below the cursor.
                cursor.generation = generation;
                // From cursor 120 with served at 180, an undisturbed generation gives 180 and a
                // disturbed one gives 0.
                cursor.after = ours ? std::max(cursor.after, served) : 0;
                if (!written) return;
                session_maintenance::raise_store_revision(worker.store);
                session_maintenance::clear_hud_result_cache(worker.store);
            });
        if (outcome) return *outcome;
        return written ? "published" : "stale";
    } catch (...) {
        session_maintenance::discard(worker, lane);
        throw;
    }
}

struct Continuation {
    static bool schema_ready(core::Connection& db) { return draw_continuation::schema_ready(db); }
    static std::string generation(core::Connection& db) { return draw_continuation::generation(db); }
    // The defaults are needed: statistic_cycle derives its ticket type from a call that passes the
    // connection alone.
    static auto build_batch(core::Connection& db, const std::function<void()>& check = {},
                            const std::function<void()>& empty = {}, int64_t after = 0) {
        return draw_continuation::build_batch(db, check, empty, after);
    }
    template <class Batch>
    static bool publish_batch(core::Connection& db, const Batch& batch, const std::function<void()>& check,
                              int64_t* served) {
        return draw_continuation::publish_batch(db, batch, check, served);
    }
};

struct RaiseOpportunities {
    static bool schema_ready(core::Connection& db) { return raise_opportunities::schema_ready(db); }
    static std::string generation(core::Connection& db) { return raise_opportunities::generation(db); }
    static auto build_batch(core::Connection& db, const std::function<void()>& check = {},
                            const std::function<void()>& empty = {}, int64_t after = 0) {
        return raise_opportunities::build_batch(db, check, empty, after);
    }
    template <class Batch>
    static bool publish_batch(core::Connection& db, const Batch& batch, const std::function<void()>& check,
                              int64_t* served) {
        return raise_opportunities::publish_batch(db, batch, check, served);
    }
};

}  // namespace

std::string draw_continuation_cycle(Worker& worker) {
    // The table name is the lane's key for its cursor, its scan and its discard.
    return statistic_cycle<Continuation>(worker, std::string(draw_continuation::TABLE));
}

std::string raise_opportunities_cycle(Worker& worker) {
    return statistic_cycle<RaiseOpportunities>(worker, std::string(raise_opportunities::TABLE));
}

}  // namespace qm::statistic_lanes
