#include "quill_mark/maintenance/statistic_lanes.hpp"

#include <memory>
#include <vector>

#include "quill_mark/maintenance/session_maintenance.hpp"
#include "quill_mark/projections/draw_continuation.hpp"
#include "quill_mark/projections/raise_opportunities.hpp"

namespace qm::statistic_lanes {

namespace {

using session_maintenance::IdleScan;
using session_maintenance::Lease;
using session_maintenance::Worker;

template <class Projection>
std::string statistic_cycle(Worker& worker, const std::string& lane) {
    using Ticket = typename decltype(Projection::build_batch(std::declval<core::Connection&>()))::value_type;
    using Batch = std::vector<Ticket>;
    std::unique_ptr<IdleScan> scan;
    try {
        const Lease lease = worker.open_lease([&](const Lease& opened) {
            scan = std::make_unique<IdleScan>(
                worker, opened, lane, [](core::Connection& db) { return Projection::schema_ready(db); },
                [](core::Connection& db) { return Projection::generation(db); });
        });
        Batch batch;
        worker.build(lease, [&](core::Connection&) {
            batch = scan->build<Batch>(
                [](core::Connection& db, const std::function<void()>& check, const std::function<void()>& empty) {
                    return Projection::build_batch(db, check, empty);
                });
        });
        if (batch.empty()) {
            std::string outcome;
            worker.with_store_lock([&] { outcome = scan->finish(); });
            return outcome;
        }
        bool written = false;
        const auto outcome = worker.publish(
            lease, nullptr,
            [&](core::Connection& writer) {
                written = Projection::publish_batch(writer, batch, [&] { worker.check(lease.get()); });
            },
            [&] {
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
    static auto build_batch(core::Connection& db, const std::function<void()>& check = {},
                            const std::function<void()>& empty = {}) {
        return draw_continuation::build_batch(db, check, empty);
    }
    template <class Batch>
    static bool publish_batch(core::Connection& db, const Batch& batch, const std::function<void()>& check) {
        return draw_continuation::publish_batch(db, batch, check);
    }
};

struct RaiseOpportunities {
    static bool schema_ready(core::Connection& db) { return raise_opportunities::schema_ready(db); }
    static std::string generation(core::Connection& db) { return raise_opportunities::generation(db); }
    static auto build_batch(core::Connection& db, const std::function<void()>& check = {},
                            const std::function<void()>& empty = {}) {
        return raise_opportunities::build_batch(db, check, empty);
    }
    template <class Batch>
    static bool publish_batch(core::Connection& db, const Batch& batch, const std::function<void()>& check) {
        return raise_opportunities::publish_batch(db, batch, check);
    }
};

}  // namespace

std::string draw_continuation_cycle(Worker& worker) {
    return statistic_cycle<Continuation>(worker, std::string(draw_continuation::TABLE));
}

std::string raise_opportunities_cycle(Worker& worker) {
    return statistic_cycle<RaiseOpportunities>(worker, std::string(raise_opportunities::TABLE));
}

}  // namespace qm::statistic_lanes
