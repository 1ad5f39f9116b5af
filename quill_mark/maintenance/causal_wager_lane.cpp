/*
 * Derives values for hands in two steps that do not trust each other's view of the database.
 * build_batch reads a snapshot and makes tickets, each recording the digest, status, queue
 * revision and fact stamp it was derived from; publish_batch compares those with the live rows and
 * writes the tickets that still match. maintenance_cycle joins the two, publishing in several
 * short transactions through Batch::next. The scan position is stored in the database, while the
 * queue position and the order of the two sources live in worker.causal.
 */
#include "quill_mark/maintenance/causal_wager_lane.hpp"

#include <chrono>
#include <set>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/maintenance/lane_rows.hpp"
#include "quill_mark/maintenance/session_maintenance.hpp"

namespace qm::causal_wager_lane {

namespace {

namespace causal = causal_wager_projection;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

int64_t cursor_of(const json& value) { return lane_rows::hand_cursor(value, CURSORS_REFUSAL); }

// IS NOT compares nulls as values, so a stored row with a null source digest counts as outdated
// against a hand that has one. A plain <> would give null there and the hand would be missed.
constexpr const char* NEEDS =
    "(h.status='complete' AND (c.hand_row_id IS NULL OR c.source_digest IS NOT h.digest))";

// The size sits behind the same condition as the need flag, so the wide row of an up-to-date hand
// is not opened. The order must match what lane_rows::read expects after the id.
std::string columns() {
    return std::string("h.digest, h.status, q.revision, ") + NEEDS + ", CASE WHEN " + NEEDS + " THEN " +
           lane_rows::text_size("canonical") + " END";
}

using lane_rows::Candidate;

// Facts that cannot be hashed give null instead of an error. Two nulls compare equal in
// publish_batch, so such a hand can still be published.
std::optional<std::string> fact_stamp(core::Connection& db, int64_t id) {
    try {
        return causal::canonical_hash(causal::fact_inputs(db, id));
    } catch (const core::ValueError&) {
        return std::nullopt;
    }
}

}  // namespace

Batch build_batch(core::Connection& db, const Check& check, const json& after, const json& queue_after,
                  const json& queue_first) {
    Batch batch;
    const bool ready = causal::schema_ready(db);
    // The cursors are checked even when the schema is not ready, so a bad argument is refused in
    // both cases. A null cursor starts at the stored position, or at 0 without a schema.
    batch.after = after.is_null() ? (ready ? causal::scan_cursor(db) : 0) : cursor_of(after);
    batch.queue_after = cursor_of(queue_after);
    if (!queue_first.is_boolean()) throw core::ValueError(CURSORS_REFUSAL);
    if (!ready) return batch;
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(BUILD_SECONDS));
    int64_t bytes = 0;
    // A hand can be both queued and inside the scan window. The second source finds its id here
    // and passes over it, so it gets one ticket.
    std::set<int64_t> taken;
    auto queued = db.prepare("SELECT EXISTS(SELECT 1 FROM causal_wager_pending WHERE hand_row_id>?1)");
    queued.bind(1, batch.queue_after);
    const bool anything_queued = queued.step() && queued.column_int64(0) != 0;
    const bool first = queue_first.get<bool>();
    const auto full = [&] {
        return static_cast<int64_t>(batch.tickets.size()) >= MAX_BATCH_HANDS || Clock::now() >= deadline ||
               bytes >= causal::MAX_BATCH_BYTES;
    };
    const auto lane = [&](bool queue) {
        if (check) check();
        // The source that goes first cannot starve the other. After 5 queue tickets the scan may
        // add 16 - 5 = 11; when the scan goes first and the queue has entries, it stops at 8 and
        // leaves room for them.
        const int64_t quota = queue ? MAX_QUEUE_HANDS
                                    : ((first || !anything_queued)
                                           ? MAX_BATCH_HANDS - static_cast<int64_t>(batch.tickets.size())
                                           : MAX_QUEUE_HANDS);
        // The queue query starts from the pending table, so an entry whose hand is gone still
        // yields a row and can be cleared. The scan query limits its window before joining, so the
        // limit counts hands looked at, not hands needing work.
        const std::string sql =
            queue ? "SELECT q.hand_row_id, " + columns() +
                        " FROM causal_wager_pending q LEFT JOIN " + std::string(lane_rows::NARROW_HANDS) +
                        " ON h.id=q.hand_row_id LEFT JOIN "
                        "causal_wager_hands c ON c.hand_row_id=q.hand_row_id WHERE q.hand_row_id>?1 ORDER BY "
                        "q.hand_row_id LIMIT " + std::to_string(MAX_QUEUE_HANDS)
                  : "SELECT h.id, " + columns() + " FROM (SELECT id, digest, status FROM " + lane_rows::NARROW_HANDS +
                        " WHERE id>?1 ORDER BY id LIMIT " + std::to_string(MAX_SCAN_HANDS) +
                        ") h LEFT JOIN causal_wager_hands c ON c.hand_row_id=h.id LEFT JOIN causal_wager_pending q "
                        "ON q.hand_row_id=h.id ORDER BY h.id";
        auto select = db.prepare(sql);
        select.bind(1, queue ? batch.queue_after : batch.after);
        const std::vector<Candidate> rows = lane_rows::read(select);
        const auto pass = [&](int64_t id) {
            if (queue) {
                batch.queue_after = id;
            } else {
                batch.after = id;
                batch.scanned += 1;
            }
        };
        int64_t built = 0;
        for (const auto& row : rows) {
            if (check) check();
            // A scanned hand without need is passed over, but a queued one goes on: it gets a
            // ticket without a value, whose publication removes the queue entry.
            if (taken.count(row.id) != 0 || (!queue && !row.needs)) {
                pass(row.id);
                continue;
            }
            // Stops before the cursor passes this hand, so the next batch from that cursor begins
            // with it. A hand above the single-hand limit is let through, since its text is not
            // loaded.
            if (row.needs && row.canonical_bytes && *row.canonical_bytes <= causal::MAX_HAND_BYTES &&
                bytes + *row.canonical_bytes > causal::MAX_BATCH_BYTES) {
                return false;
            }
            Ticket ticket{row.id, row.digest, row.status, row.revision, std::nullopt, std::nullopt};
            if (row.needs) {
                const std::string digest = row.digest.value_or("");
                if (!row.canonical_bytes || *row.canonical_bytes > causal::MAX_HAND_BYTES) {
                    ticket.value = causal::refusal(digest, "source_limit");
                } else {
                    auto text = db.prepare("SELECT canonical FROM hands WHERE id=?1");
                    text.bind(1, row.id);
                    const std::string source = text.step() ? text.column_text(0) : std::string();
                    // Compares bytes with the size measured by the candidate query on the same
                    // snapshot; a difference means the byte budget was tested on a wrong number.
                    if (static_cast<int64_t>(source.size()) != *row.canonical_bytes) {
                        throw core::ValueError("Causal wager source changed inside its snapshot");
                    }
                    bytes += *row.canonical_bytes;
                    ticket.value = causal::derive(db, row.id, source, digest, nullptr, nullptr, check);
                }
                ticket.fact_stamp = fact_stamp(db, row.id);
            }
            batch.tickets.push_back(std::move(ticket));
            taken.insert(row.id);
            pass(row.id);
            built += 1;
            if (built >= quota || static_cast<int64_t>(batch.tickets.size()) >= MAX_BATCH_HANDS ||
                Clock::now() >= deadline) {
                return false;
            }
        }
        // Fewer rows than the limit means the source ended. With a queue limit of 8, 7 rows report
        // the end, while exactly 8 do not, even if no ninth exists.
        return static_cast<int64_t>(rows.size()) < (queue ? MAX_QUEUE_HANDS : MAX_SCAN_HANDS);
    };
    for (const bool queue : first ? std::vector<bool>{true, false} : std::vector<bool>{false, true}) {
        const bool ran_out = lane(queue);
        if (queue) batch.queue_exhausted = ran_out;
        if (full()) break;
    }
    return batch;
}

bool publish_batch(core::Connection& db, Batch& built, const Check& check, double seconds) {
    if (!db.in_transaction()) throw core::ValueError("Causal wager batch needs owned transaction");
    if (!causal::schema_ready(db)) return false;
    built.acknowledged = 0;
    bool changed = false;
    const auto started = Clock::now();
    const auto spent = [&] { return std::chrono::duration<double>(Clock::now() - started).count() >= seconds; };
    // Handles at least one ticket per call, whatever the time budget, so repeated calls reach the
    // end. A ticket that fails a test below is passed over without a write, and next still moves
    // on.
    for (const size_t first = built.next; built.next < built.tickets.size(); ++built.next) {
        if (built.next > first && spent()) break;
        const auto& ticket = built.tickets[built.next];
        if (check) check();
        auto hand = db.prepare("SELECT digest, status FROM hands WHERE id=?1");
        hand.bind(1, ticket.id);
        const bool exists = hand.step();
        const std::optional<std::string> digest = exists ? hand.column_optional_text(0) : std::nullopt;
        const std::optional<std::string> status = exists ? hand.column_optional_text(1) : std::nullopt;
        auto queued = db.prepare("SELECT revision FROM causal_wager_pending WHERE hand_row_id=?1");
        queued.bind(1, ticket.id);
        const std::optional<int64_t> revision = queued.step() ? queued.column_optional_int64(0) : std::nullopt;
        // Equal revisions include the case of no queue entry on both sides. A hand queued again
        // since the snapshot differs here and keeps its new entry.
        if (revision != ticket.queue_revision) continue;
        // A ticket without a status may stand for a queue entry whose hand was already missing;
        // that one continues and clears the entry.
        if (!exists && ticket.status) continue;
        if (exists && (digest != ticket.digest || status != ticket.status)) continue;
        if (ticket.value) {
            // The digest covers the hand's own text; the stamp is computed again to catch a change
            // in the other facts the value was derived from.
            if (!exists || status != "complete" || fact_stamp(db, ticket.id) != ticket.fact_stamp) continue;
            causal::write_value(db, ticket.id, *ticket.value, check);
            changed = true;
        }
        if (ticket.queue_revision) {
            auto remove = db.prepare("DELETE FROM causal_wager_pending WHERE hand_row_id=?1 AND revision=?2");
            remove.bind(1, ticket.id).bind(2, *ticket.queue_revision).run();
            built.acknowledged += db.changes();
        }
    }
    // The stored cursor moves forward and not back, and waits for the last ticket. If it moved
    // with an earlier part, an interruption would leave the remaining scanned hands behind it.
    if (built.next == built.tickets.size() && built.after > causal::scan_cursor(db)) {
        auto update = db.prepare("UPDATE meta SET value=?2 WHERE key=?1");
        update.bind(1, causal::CURSOR_KEY).bind(2, std::to_string(built.after)).run();
        changed = true;
    }
    return changed;
}

std::string maintenance_cycle(session_maintenance::Worker& worker) {
    auto& memory = worker.causal;
    const auto lease = worker.open_lease();
    const auto identity = std::make_tuple(lease->database_epoch(), lease->lifecycle_generation(),
                                          causal::FORMAT_VERSION);
    // A position kept for another database, lifecycle or format is dropped, and the queue is read
    // from its start.
    const int64_t queue_after = memory.identity && *memory.identity == identity ? memory.queue_after : 0;
    const bool queue_first = memory.queue_first;
    const auto check = [&worker, raw = lease.get()] { worker.check(raw); };
    Batch batch;
    worker.build(lease,
                 [&](core::Connection& db) { batch = build_batch(db, check, nullptr, queue_after, queue_first); });
    // An exhausted queue wraps to 0, so entries left behind by failed tests are met again. Called
    // for idle turns too, which keeps the order alternating.
    const auto advance = [&] {
        memory.identity = identity;
        memory.queue_after = batch.queue_exhausted ? 0 : batch.queue_after;
        memory.queue_first = !queue_first;
    };
    bool changed = false;
    bool part = false;
    int64_t acknowledged = 0;
    // Each transaction tests its own tickets again, so the lock is let go
    // between them; a later one that gives way leaves the cursors where they
    // were, and the turn's tickets are tested again next time.
    const auto outcome = worker.publish_parts(
        lease,
        [&](core::Connection& writer) -> std::optional<std::string> {
            if (!causal::schema_ready(writer)) return "stale";
            if (batch.empty() && batch.after == causal::scan_cursor(writer)) return "idle";
            return std::nullopt;
        },
        [&](core::Connection& writer) { part = publish_batch(writer, batch, check, PUBLISH_SECONDS); },
        [&] {
            // publish_batch sets its count to zero for each part, so the turn's total is gathered
            // here and put back into the batch afterwards.
            acknowledged += batch.acknowledged;
            if (!part) return;
            changed = true;
            session_maintenance::raise_store_revision(worker.store);
            session_maintenance::clear_hud_result_cache(worker.store);
        },
        [&] { return batch.next < batch.tickets.size(); });
    batch.acknowledged = acknowledged;
    if (outcome == "idle") {
        advance();
        return "idle";
    }
    if (outcome) return *outcome;
    advance();
    if (changed) return "published";
    if (batch.acknowledged > 0 || batch.scanned > 0) return "advanced";
    return "stale";
}

}  // namespace qm::causal_wager_lane
