/*
 * Makes one turn of a background recount. Inside the build callback it looks for the first
 * aggregate that is not current, in a fixed order of money sums, inventory sums, stakes and then
 * the built-in definitions, and counts that one. The result leaves the callback in one of four
 * optionals and goes to the matching publish call in a separate writer step. What earlier turns
 * learned sits in worker.counts, so an unchanged database costs little more than reading its
 * generation.
 */
#include "quill_mark/maintenance/account_counts_lane.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include "quill_mark/maintenance/session_maintenance.hpp"
#include "quill_mark/statistics/account_counts.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/storage/account_money.hpp"
#include "quill_mark/storage/schema/account_counts_schema.hpp"

namespace qm::account_counts_lane {

std::string maintenance_cycle(session_maintenance::Worker& worker) {
    const auto lease = worker.open_lease();
    const auto check = [&worker, raw = lease.get()] { worker.check(raw); };
    std::optional<account_counts::Counted> made;
    std::optional<account_money::Counted> money;
    std::optional<inventory_sums::Counted> stakes;
    std::optional<account_stakes::Counted> by_stakes;
    worker.build(lease, [&](core::Connection& db) {
        const auto generation = account_counts_schema::generation(db);
        if (!generation) return;
        // An unchanged generation spares every idle turn the search.
        auto& memory = worker.counts;
        auto mark = std::make_pair(lease->database_epoch(), *generation);
        if (memory.current == mark) return;
        const auto now = std::chrono::steady_clock::now();
        // A new epoch or generation restarts the wait. With a settle time of 5 seconds and changes
        // seen at 0 and 4, counting begins no sooner than 9; a zero settle time falls through and
        // counts in the same turn.
        if (!memory.seen || memory.seen->first != mark) {
            memory.seen.emplace(mark, now);
            if (memory.settle > std::chrono::steady_clock::duration::zero()) return;
        } else if (now - memory.seen->second < memory.settle) {
            return;
        }
        // The money sums first: one grouped read serves every results report.
        if (!account_money::current(db) && (money = account_money::count(db))) return;
        // A count that returns nothing does not end the turn: control falls to the next aggregate.
        if (!inventory_sums::current(db) && (stakes = inventory_sums::count(db))) return;
        if (!account_stakes::current(db) && (by_stakes = account_stakes::count(db))) return;
        analytics::Analytics engine(db, false);
        engine.check = check;
        // Which built-ins are counted depends on the code alone; choosing
        // them compiles each one's statement, so once per database.
        if (memory.epoch != lease->database_epoch() || memory.definitions.empty()) {
            memory.definitions = account_counts::counted_definitions(engine);
            memory.epoch = lease->database_epoch();
        }
        for (const auto& definition : memory.definitions) {
            check();
            if (account_counts::current(db, definition)) continue;
            made = account_counts::count(engine, definition);
            return;
        }
        // Reached when nothing was left to publish. A turn that counts something returns earlier,
        // so a later turn has to search again before this mark is remembered.
        memory.current = std::move(mark);
    });
    if (!made && !money && !stakes && !by_stakes) return "idle";
    bool published = false;
    const auto outcome = worker.publish(
        lease, [](core::Connection&) -> std::optional<std::string> { return std::nullopt; },
        [&](core::Connection& writer) {
            published = made      ? account_counts::publish(writer, *made)
                        : money   ? account_money::publish(writer, *money)
                        : stakes  ? inventory_sums::publish(writer, *stakes)
                                  : account_stakes::publish(writer, *by_stakes);
        });
    if (outcome) return *outcome;
    // Reads trust counts only at the generation they were counted under, so
    // the store's revision stays.
    return published ? "published" : "stale";
}

}  // namespace qm::account_counts_lane
