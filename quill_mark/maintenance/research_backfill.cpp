/*
 * Fills in research rows and the layouts derived from them for hands whose headers are missing or
 * outdated. A Builder selects hands and reads their sources on a snapshot, a Computer turns the
 * sources into ticket values without a connection, and publish_batch tests each ticket against the
 * live rows before writing. While maintenance_cycle publishes one batch, a Computing thread works
 * on the next, which was read on the same snapshot and is kept in worker.research. It is used next
 * turn if identity, cursors and order still match; otherwise it is thrown away.
 */
#include "quill_mark/maintenance/research_backfill.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <limits>
#include <set>
#include <system_error>
#include <thread>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/hands/engine.hpp"
#include "quill_mark/hands/history_knowledge.hpp"
#include "quill_mark/maintenance/lane_rows.hpp"
#include "quill_mark/maintenance/session_maintenance.hpp"
#include "quill_mark/projections/pair_depth_core.hpp"
#include "quill_mark/projections/sidecar.hpp"
#include "quill_mark/storage/import/facts.hpp"
#include "quill_mark/storage/import/history_knowledge_store.hpp"
#include "quill_mark/storage/schema/layout.hpp"
#include "quill_mark/storage/statement_cache.hpp"

namespace qm::research_backfill {

namespace {

namespace research = stat_research_projection;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Which derived layouts exist on this connection.
struct Layouts {
    bool revealed = false;
    bool stack = false;
    bool choice = false;
    bool pair = false;
    // oversized relies on this: a hand's research row is kept, and just its missing layouts
    // marked, when every layout exists.
    bool all() const { return revealed && stack && choice && pair; }
};

Layouts layouts(core::Connection& db) {
    return {revealed_range_projection::schema_ready(db), stack_depth_projection::schema_ready(db),
            line_prefix_projection::schema_ready(db), pair_depth_projection::schema_ready(db)};
}

// The current-header tests, each over the hand `h`.
std::string current(std::string_view table, bool pair = false) {
    // A null digest matches no row under =, so such a hand counts as not current. The pair form
    // uses parameter 2, which read_candidates binds when the pair layout is ready.
    std::string out = "EXISTS(SELECT 1 FROM " + std::string(table) +
                      " x WHERE x.hand_row_id=h.id AND x.source_digest=h.digest AND x.format_version=1 AND "
                      "x.research_format=3";
    if (pair) out += " AND x.contract_hash=?2 AND x.position_version=3";
    return out + ")";
}

// Expects the caller's query to name the hand h and its left-joined research row r. A layout that
// is absent adds no condition; otherwise its missing table would break the statement, and every
// complete hand would need work that cannot be stored.
std::string needs_sql(const Layouts& ready) {
    std::string out =
        "(h.status='complete' AND (r.hand_row_id IS NULL OR r.source_digest IS NOT h.digest OR r.format_version IS "
        "NOT 3";
    if (ready.revealed) out += " OR NOT " + current("revealed_range_hands");
    if (ready.stack) out += " OR NOT " + current("stack_depth_hands");
    if (ready.choice) out += " OR NOT " + current("line_prefix_hands");
    if (ready.pair) out += " OR NOT " + current("pair_depth_hands", true);
    return out + "))";
}

// Yields seven columns with the id in front, which makes lane_rows::read fill raw_bytes too. The
// need condition appears three times, but its numbered parameter 2 is one parameter and is bound
// once.
std::string select_columns(const Layouts& ready) {
    const std::string needs = needs_sql(ready);
    return "h.digest, h.status, q.revision, " + needs + ", CASE WHEN " + needs + " THEN " +
           lane_rows::text_size("canonical") + " END, CASE WHEN " + needs + " THEN " + lane_rows::text_size("raw_text") +
           " END";
}

using lane_rows::Candidate;

std::vector<Candidate> read_candidates(core::Connection& db, const std::string& sql, int64_t after,
                                       const Layouts& ready) {
    auto select = db.prepare(sql);
    select.bind(1, after);
    if (ready.pair) select.bind(2, pair_depth_core::contract_hash());
    return lane_rows::read(select);
}

// Asks the same question as current, for one hand given by parameters instead of a joined row. The
// two must change together: if they disagreed, a hand could be selected as needing work while all
// its headers read as current.
std::string header_sql(std::string_view table, bool pair = false) {
    std::string sql = "SELECT EXISTS(SELECT 1 FROM " + std::string(table) +
                      " WHERE hand_row_id=?1 AND source_digest=?2 AND format_version=1 AND research_format=3";
    if (pair) sql += " AND contract_hash=?3 AND position_version=3";
    return sql + ")";
}

bool header_current(statement_cache::StatementCache& sql, std::string_view table, int64_t id,
                    std::string_view digest, bool pair = false) {
    auto select = sql.use(header_sql(table, pair));
    select->bind(1, id).bind(2, digest);
    if (pair) select->bind(3, pair_depth_core::contract_hash());
    return select->step() && select->column_int64(0) != 0;
}

// The research header's state when it is current, else nothing.
std::optional<std::string> research_current(statement_cache::StatementCache& sql, int64_t id,
                                            std::string_view digest) {
    auto select = sql.use(
        "SELECT state FROM stat_research_hands WHERE hand_row_id=?1 AND source_digest=?2 AND format_version=3");
    select->bind(1, id).bind(2, digest);
    if (!select->step()) return std::nullopt;
    return select->column_text(0);
}

// A hand's terminal knowledge row as stored.
struct KnowledgeRow {
    static std::optional<KnowledgeRow> read(statement_cache::StatementCache& sql, int64_t row_id) {
        auto select = sql.use(
            "SELECT knowledge_version, canonical_digest, raw_sha256, data FROM hand_history_knowledge WHERE "
            "hand_row_id=?1");
        select->bind(1, row_id);
        return select->step() ? std::optional<KnowledgeRow>(*select) : std::nullopt;
    }
    // The column type is tested as well as the number, because SQLite would convert a text value
    // to an integer and could make it look like the right version.
    explicit KnowledgeRow(const core::Statement& row)
        : current_version(row.column_type(0) == core::ColumnType::Integer &&
                          row.column_int64(0) == history_knowledge_store::KNOWLEDGE_VERSION),
          canonical_digest(row.column_text(1)), raw_sha256(row.column_text(2)), data(row.column_text(3)) {}

    bool current_version;
    std::string canonical_digest;
    std::string raw_sha256;
    std::string data;
};

// The validation of backfill over what was read: needs no connection.
BackfillValidation bound_validation(const std::optional<KnowledgeRow>& row, const json& hand,
                                    std::string_view digest, const std::optional<std::string>& raw_text,
                                    const Check& check, const std::optional<std::string>& unavailable_reason) {
    // The fallback validates a copy without the terminal observations, so a hand whose original
    // source cannot be confirmed is still judged on the rest of its content.
    json causal_hand = hand;
    causal_hand.erase("terminal_observations");
    const auto causal = [&](std::string reason) {
        // Going through text turns the engine's JSON into the json type used here.
        return BackfillValidation{json::parse(engine::to_json(engine::validate_hand(causal_hand)).dump()),
                                  std::move(reason)};
    };
    if (!raw_text) return causal(unavailable_reason.value_or(NO_SOURCE_REASON));
    // The stored row must have the current version and belong to both texts: the canonical one by
    // digest and the original one by a hash computed now. One mismatch is enough to fall back.
    if (!row || !row->current_version || row->canonical_digest != digest ||
        row->raw_sha256 != core::sha256_hex(*raw_text)) {
        return causal(BINDING_REASON);
    }
    // The knowledge is derived again from the original text and must equal the stored data.
    // Refusals and JSON errors in this step become a binding reason for this hand, while database
    // and report read errors pass through, since they say nothing about the hand.
    try {
        auto resolved = history_knowledge::validate_source_hand(hand, std::string_view(*raw_text), check);
        json validation = json::parse(engine::to_json(resolved.validation).dump());
        if (!validation.contains("history_knowledge") || validation["history_knowledge"] != json::parse(row->data)) {
            return causal(BINDING_REASON);
        }
        return {std::move(validation), std::nullopt};
    } catch (const core::ReportReadError&) {
        throw;
    } catch (const core::SqliteError&) {
        throw;
    } catch (const core::ValueError&) {
        return causal(BINDING_REASON);
    } catch (const json::exception&) {
        return causal(BINDING_REASON);
    }
}

research::Value unavailable_research(const std::string& reason) {
    research::Value out;
    out.reason = reason;
    return out;
}

// Everything a ticket's value is computed from, read on the snapshot, so
// that computing it needs no connection and can run on another thread.
struct Source {
    // An index into Batch::tickets, so the sources and their batch have to stay together, and no
    // ticket may be removed while sources with higher slots are waiting.
    size_t slot = 0;  // the ticket's place in the batch
    Candidate row;
    bool too_large = false;
    std::string canonical;
    std::optional<std::string> raw;
    std::optional<std::string> unavailable_reason;
    std::optional<KnowledgeRow> knowledge;
    // The current headers of the hand (false where the layout is not ready).
    std::optional<std::string> research_state;
    bool revealed = false;
    bool stack = false;
    bool choice = false;
    bool pair = false;
};

// Several tickets of a batch are computed at once, leaving the rest of the
// machine to the foreground.
size_t build_threads() {
    // The standard allows hardware_concurrency to answer 0, which the clamp turns into 1. With 2
    // threads the result is 1, with 6 it is 3, and from 8 upwards it stays at 4.
    const unsigned hardware = std::thread::hardware_concurrency();
    return std::clamp<size_t>(hardware / 2, 1, 4);
}

// Runs `work(i)` for every i below `count` on up to `threads` threads, the
// caller's among them.
void in_parallel(size_t count, size_t threads, const std::function<void(size_t)>& work) {
    // Each index is taken once from the shared counter, so a slow item does not hold up the
    // others. The work must not throw: an exception leaving a helper thread ends the process,
    // which is why compute catches inside its callback.
    std::atomic<size_t> next{0};
    const auto drain = [&] {
        for (size_t i = next++; i < count; i = next++) work(i);
    };
    std::vector<std::thread> helpers;
    // Starts at 1 because the caller takes a share itself. For 3 items and 4 threads, 2 helpers
    // are started.
    for (size_t i = 1; i < std::min(count, threads); ++i) {
        try {
            helpers.emplace_back(drain);
        } catch (const std::system_error&) {
            break;  // fewer threads share the same work
        }
    }
    drain();
    for (auto& helper : helpers) helper.join();
}

// Turns read sources into ticket values; uses no connection, so it may run
// after the snapshot was closed.
struct Computer {
    Layouts ready;
    Check check;
    size_t threads = build_threads();

    // What an oversized hand is given for `reason`.
    Ticket oversized(Ticket ticket, const Source& source, const std::string& reason) const {
        // Without a current research row, or with a layout absent, the whole research value
        // becomes unavailable. Otherwise the stored research stays and the reason goes to the
        // outdated layouts alone: if stack and choice are current and pair is not, just the pair
        // reason is set.
        if (!ready.all() || !source.research_state || !source.revealed) {
            ticket.research = unavailable_research(reason);
            return ticket;
        }
        DerivedOnly derived;
        if (!source.stack) {
            derived.stack_depth.emplace();
            derived.stack_depth->reason = reason;
        }
        if (!source.choice) {
            derived.line_prefix.emplace();
            derived.line_prefix->reason = reason;
        }
        if (!source.pair) derived.pair_depth_unavailable_reason = reason;
        ticket.derived = std::move(derived);
        return ticket;
    }

    // Uses no connection: runs on any thread.
    Ticket value_of(const Source& source) const {
        const Candidate& row = source.row;
        Ticket ticket{row.id, row.digest, row.status, row.revision, std::nullopt, std::nullopt};
        if (source.too_large) return oversized(std::move(ticket), source, research::LIMITS_REASON);
        const std::string digest = row.digest.value_or("");
        const std::string& canonical = source.canonical;
        // The headers written later will name this digest, so the text is hashed first; a value
        // derived from a text that does not match its digest would be stored as current.
        if (core::sha256_hex(canonical) != digest) throw core::ValueError(DIGEST_UNVERIFIED);
        const json hand = json::parse(canonical);
        const auto events = hand.find("events");
        const auto players = hand.find("players");
        // Tested after parsing but before validation and projection, so a hand small in bytes but
        // large in events or players does not reach the costly steps.
        if ((events != hand.end() && events->is_array() && events->size() > research::MAX_EVENTS) ||
            (players != hand.end() && players->is_array() && players->size() > research::MAX_PLAYERS)) {
            return oversized(std::move(ticket), source, research::LIMITS_REASON);
        }
        const auto validated =
            bound_validation(source.knowledge, hand, digest, source.raw, check, source.unavailable_reason);
        // The pair source holds a pointer to this projection, so it has to stay alive and in place
        // through the project calls below.
        facts::Projection projection = facts::project_hand(hand, row.id);
        const research::PairSource pair{digest, canonical, &projection};
        // A current research row is kept only when the stack and revealed layouts exist and the
        // revealed header is current too. In the other cases the full research value is computed
        // again further down.
        const auto retained = ready.stack && ready.revealed ? source.research_state : std::nullopt;
        if (retained && source.revealed) {
            DerivedOnly derived;
            if (!source.stack) {
                derived.stack_depth = stack_depth_projection::project(hand, projection.decisions,
                                                                      &validated.validation, check);
            }
            if (ready.choice && !source.choice) {
                // The prior-line value comes out of the full research projection, so that is run
                // as a whole and one member is taken from it. When it gave none, a value carrying
                // a reason is stored in its place, which lets the header become current instead of
                // asking for the hand again.
                auto full = research::project(hand, projection.decisions, &validated.validation, check,
                                              validated.unavailable_reason, pair);
                derived.line_prefix = std::move(full.line_prefix);
                if (!derived.line_prefix) {
                    derived.line_prefix.emplace();
                    derived.line_prefix->reason = full.reason.value_or("Certified prior-line source unavailable");
                }
            }
            if (ready.pair && !source.pair) {
                // Pair rows need research whose stored state is known. For another state the
                // reason is recorded, since projecting would contradict the row that is being
                // kept.
                if (*retained != "known") {
                    derived.pair_depth_unavailable_reason = RETAINED_UNAVAILABLE;
                } else {
                    derived.pair_depth = pair_depth_projection::project(hand, projection.decisions,
                                                                        validated.validation, check, digest, canonical,
                                                                        &projection);
                    pair_depth_projection::check_ahead(*derived.pair_depth, hand, projection);
                }
            }
            ticket.derived = std::move(derived);
            return ticket;
        }
        ticket.research = research::project(hand, projection.decisions, &validated.validation, check,
                                            validated.unavailable_reason, pair);
        // The pair rows are checked here, off the writer's lock.
        if (ticket.research->pair_depth) {
            pair_depth_projection::check_ahead(*ticket.research->pair_depth, hand, projection);
        }
        return ticket;
    }

    // Computes the pending tickets together; a hand that cannot be projected
    // loses its ticket and is noted. The first error the lane cannot pass
    // over, in ticket order, ends the build. Answers how many were dropped.
    int64_t compute(Batch& batch, std::vector<Source>& pending) const {
        if (pending.empty()) return 0;
        // One element per source lets the threads write without a lock: each index belongs to one
        // call of the work. The results are read after in_parallel has joined its helpers.
        std::vector<std::optional<Ticket>> values(pending.size());
        std::vector<std::exception_ptr> errors(pending.size());
        in_parallel(pending.size(), threads, [&](size_t i) {
            try {
                values[i] = value_of(pending[i]);
            } catch (...) {
                errors[i] = std::current_exception();
            }
        });
        std::vector<size_t> dropped;
        for (size_t i = 0; i < pending.size(); ++i) {
            const size_t slot = pending[i].slot;
            if (!errors[i]) {
                batch.tickets[slot] = std::move(*values[i]);
                continue;
            }
            // Rethrowing on the calling thread sorts the errors by type. Walking them in ticket
            // order makes the error that ends a build independent of which thread finished first.
            try {
                std::rethrow_exception(errors[i]);
            } catch (const core::SqliteError&) {
                throw;
            } catch (const core::ReportReadError&) {
                throw;
            } catch (const std::exception& error) {
                // One hand that cannot be projected must not stall the
                // lane: it keeps its queue entry and is tried again later.
                batch.failed.emplace_back(batch.tickets[slot].id, error.what());
                dropped.push_back(slot);
            }
        }
        pending.clear();
        // Slots rise in the order the sources were read, so removal goes from the back. With slots
        // 2 and 5 dropped, removing 2 first would shift the ticket at 5 to 4 and the wrong one
        // would go.
        for (auto slot = dropped.rbegin(); slot != dropped.rend(); ++slot) {
            batch.tickets.erase(batch.tickets.begin() + static_cast<std::ptrdiff_t>(*slot));
        }
        return static_cast<int64_t>(dropped.size());
    }

};

struct Builder {
    Builder(core::Connection& db_, const Check& check_) : db(db_), sql(db_) { computer.check = check_; }

    core::Connection& db;
    Computer computer;
    // Both references point into this builder's own computer, so a copied builder would still use
    // the old one. Moving the computer out, as read_ahead does, takes the layouts along.
    Layouts& ready = computer.ready;
    const size_t& threads = computer.threads;
    bool knowledge = false;
    // Sources are only read, and left to be computed after the snapshot.
    bool defer = false;
    Clock::time_point deadline;
    // Text bytes read so far. A hand dropped in computing does not give its bytes back, so this
    // bounds the reading done and not the size of the finished batch.
    int64_t bytes = 0;
    Batch batch;
    // Hands the second sub-lane or a later row must pass over: those with a ticket, those that
    // failed to be read, and in read_ahead those of the batch being published.
    std::set<int64_t> taken;
    statement_cache::StatementCache sql;
    // Read, not yet computed; their tickets hold no value yet.
    std::vector<Source> pending;

    void checkpoint() const {
        if (computer.check) computer.check();
    }

    int64_t compute_pending() { return computer.compute(batch, pending); }

    bool full() const {
        return static_cast<int64_t>(batch.tickets.size()) >= MAX_BATCH_HANDS || Clock::now() >= deadline ||
               bytes >= MAX_BATCH_BYTES;
    }

    Source read_source(const Candidate& row, size_t slot) {
        Source source;
        source.slot = slot;
        source.row = row;
        const int64_t id = row.id;
        const std::string digest = row.digest.value_or("");
        // The headers are read before the size test, because an oversized hand needs them as well
        // to decide which values receive a reason.
        source.research_state = research_current(sql, id, digest);
        source.revealed = ready.revealed && header_current(sql, "revealed_range_hands", id, digest);
        source.stack = ready.stack && header_current(sql, "stack_depth_hands", id, digest);
        source.choice = ready.choice && header_current(sql, "line_prefix_hands", id, digest);
        source.pair = ready.pair && header_current(sql, "pair_depth_hands", id, digest, true);
        if (!row.canonical_bytes || *row.canonical_bytes > research::MAX_HAND_BYTES) {
            source.too_large = true;
            return source;
        }
        // The original text is loaded only if there is a knowledge table to compare it with and it
        // is within the limit. Otherwise a null takes its column, so both statements are read in
        // the same way.
        const bool read_raw = knowledge && row.raw_bytes && *row.raw_bytes <= research::MAX_HAND_BYTES;
        auto select = sql.use(read_raw ? "SELECT canonical, raw_text FROM hands WHERE id=?1"
                                       : "SELECT canonical, NULL FROM hands WHERE id=?1");
        select->bind(1, id);
        if (!select->step()) throw core::ValueError("Research source size changed during its snapshot");
        source.canonical = select->column_text(0);
        source.raw = select->column_optional_text(1);
        // The sizes came from the candidate query and were used for the byte budget. A difference
        // is thrown here and noted by visit as a failure of this one hand.
        if (static_cast<int64_t>(source.canonical.size()) != *row.canonical_bytes) {
            throw core::ValueError("Research source size changed during its snapshot");
        }
        if (read_raw && static_cast<int64_t>(source.raw.value_or("").size()) != *row.raw_bytes) {
            throw core::ValueError("Research original source size changed during its snapshot");
        }
        bytes += static_cast<int64_t>(source.canonical.size()) +
                 (source.raw ? static_cast<int64_t>(source.raw->size()) : 0);
        // Tells a text that exists but is too large from one that is absent. Without this reason,
        // bound_validation would report that there is no source.
        if (knowledge && !read_raw && row.raw_bytes) source.unavailable_reason = SOURCE_TOO_LARGE_REASON;
        if (read_raw) source.knowledge = KnowledgeRow::read(sql, id);
        return source;
    }

    // One sub-lane; true when it ran to its end. Leaves nothing pending
    // unless deferred.
    bool run(bool queue, int64_t quota) {
        // Outside deferred mode the sources left from the last, incomplete group are computed
        // here, so later ticket counts include no hand that will still be dropped.
        const bool ran_out = visit(queue, quota);
        if (!defer) compute_pending();
        return ran_out;
    }

    bool visit(bool queue, int64_t quota) {
        checkpoint();
        // An entry in the queue is kept by the left join even if its hand is gone, so it can be
        // acknowledged. The scan cuts its window before the joins, so a turn looks at a bounded
        // number of hands however few need work.
        const std::string select =
            queue ? "SELECT q.hand_row_id, " + select_columns(ready) +
                        " FROM stat_research_pending q LEFT JOIN " + std::string(lane_rows::NARROW_HANDS) +
                        " ON h.id=q.hand_row_id LEFT JOIN "
                        "stat_research_hands r ON r.hand_row_id=q.hand_row_id WHERE q.hand_row_id>?1 ORDER BY "
                        "q.hand_row_id LIMIT " +
                        std::to_string(MAX_QUEUE_HANDS)
                  : "SELECT h.id, " + select_columns(ready) +
                        " FROM (SELECT id, digest, status FROM " + lane_rows::NARROW_HANDS + " WHERE id>?1 ORDER BY id LIMIT " +
                        std::to_string(MAX_SCAN_HANDS) +
                        ") h LEFT JOIN stat_research_hands r ON r.hand_row_id=h.id LEFT JOIN "
                        "stat_research_pending q ON q.hand_row_id=h.id ORDER BY h.id";
        const auto rows = read_candidates(db, select, queue ? batch.queue_after : batch.after, ready);
        int64_t built = 0;
        const auto pass = [&](int64_t id) {
            if (queue) {
                batch.queue_after = id;
            } else {
                batch.after = id;
                batch.scanned += 1;
            }
        };
        // Differs from full in testing this sub-lane's quota and leaving out the bytes, which are
        // tested against the next hand's size before it is read.
        const auto stops = [&] {
            return built >= quota || static_cast<int64_t>(batch.tickets.size()) >= MAX_BATCH_HANDS ||
                   Clock::now() >= deadline;
        };
        for (const auto& row : rows) {
            checkpoint();
            if (taken.count(row.id) != 0 || (!queue && !row.needs)) {
                pass(row.id);
                continue;
            }
            // The byte test is skipped while nothing has been read, so a single hand larger than
            // the batch limit is still taken and cannot block the lane. Returning before pass
            // keeps the cursor below this hand.
            if (row.needs && row.canonical_bytes && *row.canonical_bytes <= research::MAX_HAND_BYTES && bytes > 0) {
                int64_t source = 0;
                if (knowledge && row.raw_bytes && *row.raw_bytes <= research::MAX_HAND_BYTES) source = *row.raw_bytes;
                if (bytes + *row.canonical_bytes + source > MAX_BATCH_BYTES) return false;
            }
            // A queued hand that is already current gets a ticket without a value, and
            // publish_batch then just removes its queue entry.
            if (!row.needs) {
                batch.tickets.push_back({row.id, row.digest, row.status, row.revision, std::nullopt, std::nullopt});
            } else {
                try {
                    // The slot is the index the ticket pushed below will get. A failed read pushes
                    // neither source nor ticket, so the two lists stay in step.
                    pending.push_back(read_source(row, batch.tickets.size()));
                } catch (const core::SqliteError&) {
                    throw;
                } catch (const core::ReportReadError&) {
                    throw;
                } catch (const std::exception& error) {
                    // The cursor moves past the failed hand and it does not count against the
                    // quota, so one unreadable hand costs no place in the batch.
                    batch.failed.emplace_back(row.id, error.what());
                    taken.insert(row.id);
                    pass(row.id);
                    continue;
                }
                batch.tickets.push_back({row.id, row.digest, row.status, row.revision, std::nullopt, std::nullopt});
            }
            taken.insert(row.id);
            pass(row.id);
            built += 1;
            // When deferred, the time budget covers reading alone; no values exist yet, so no hand
            // can drop out of the count here.
            if (defer) {
                if (stops()) return false;
                continue;
            }
            // The time budget is tested on computed tickets, a few at a time.
            if (pending.size() >= threads || stops()) {
                // Dropped hands free their places. With a quota of 8, 8 built and 1 dropped, the
                // count returns to 7 and the loop may take another hand, unless the time or the
                // batch is used up.
                built -= compute_pending();
                if (stops()) return false;
            }
        }
        // A full page is not taken as the end: exactly the limit of rows reports false, and a
        // later turn finds the end with a shorter page.
        return static_cast<int64_t>(rows.size()) < (queue ? MAX_QUEUE_HANDS : MAX_SCAN_HANDS);
    }
};

}  // namespace

BackfillValidation backfill_validation(core::Connection& db, int64_t row_id, const json& hand, std::string_view digest,
                                       const std::optional<std::string>& raw_text, const Check& check,
                                       const std::optional<std::string>& unavailable_reason) {
    statement_cache::StatementCache sql(db);
    // The knowledge row is of use only together with the original text, so without that text the
    // query is saved and the validation falls back at once.
    const auto row = raw_text ? KnowledgeRow::read(sql, row_id) : std::nullopt;
    return bound_validation(row, hand, digest, raw_text, check, unavailable_reason);
}

namespace {

// Both sub-lanes in their order, on the builder's snapshot.
void fill(Builder& builder, bool first) {
    // Without the research schema the batch stays empty and its cursors keep the values the caller
    // set.
    auto& db = builder.db;
    if (!research::schema_ready(db)) return;
    // One deadline serves both sub-lanes, so time spent in the first is taken from the second.
    builder.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(BUILD_SECONDS));
    builder.ready = layouts(db);
    builder.knowledge = layout::table_exists(db, history_knowledge_store::TABLE);
    auto queued = db.prepare("SELECT EXISTS(SELECT 1 FROM stat_research_pending WHERE hand_row_id>?1)");
    queued.bind(1, builder.batch.queue_after);
    const bool anything_queued = queued.step() && queued.column_int64(0) != 0;
    for (const bool queue : first ? std::vector<bool>{true, false} : std::vector<bool>{false, true}) {
        int64_t quota = MAX_QUEUE_HANDS;
        if (!queue) {
            // When the queue goes first and fills 6 places, the scan gets 16 - 6 = 10 if the batch
            // limit is 16. When the scan goes first with entries waiting, it is held to the
            // queue's share to leave them room.
            quota = (first || !anything_queued)
                        ? MAX_BATCH_HANDS - static_cast<int64_t>(builder.batch.tickets.size())
                        : MAX_QUEUE_HANDS;
        }
        if (quota > 0) {
            const bool ran_out = builder.run(queue, quota);
            if (queue) {
                builder.batch.queue_exhausted = ran_out;
            } else {
                builder.batch.exhausted = ran_out;
            }
        }
        // After a break the other sub-lane has not run: its cursor is unchanged and its exhausted
        // flag stays false.
        if (builder.full()) break;
    }
}

// The next batch's sources, read on this turn's snapshot; their values are
// computed while this turn publishes, with no snapshot open.
struct Reading {
    // The three parts belong together: the slots of the pending sources index this batch, and the
    // computer holds the layouts that were ready on the snapshot they were read from.
    Batch batch;
    std::vector<Source> pending;
    Computer computer;
};

Reading read_ahead(core::Connection& db, const Check& check, int64_t after, int64_t queue_after, bool first,
                   const Batch& current) {
    Builder builder{db, check};
    builder.defer = true;
    builder.batch.after = after;
    builder.batch.queue_after = queue_after;
    // Hands the current batch is publishing: this snapshot predates it.
    for (const auto& ticket : current.tickets) builder.taken.insert(ticket.id);
    for (const auto& [id, message] : current.failed) builder.taken.insert(id);
    fill(builder, first);
    return {std::move(builder.batch), std::move(builder.pending), std::move(builder.computer)};
}

}  // namespace

Batch build_batch(core::Connection& db, const Check& check, const json& after, const json& queue_after,
                  const json& queue_first) {
    Builder builder{db, check};
    // The arguments are checked before the schema is looked at, so a bad cursor is refused even on
    // a database without research tables.
    builder.batch.after = lane_rows::hand_cursor(after, "Research cursor must be a nonnegative hand id");
    builder.batch.queue_after = lane_rows::hand_cursor(queue_after, "Research queue cursor must be a nonnegative hand id");
    if (!queue_first.is_boolean()) throw core::ValueError("Research lane order must be boolean");
    fill(builder, queue_first.get<bool>());
    return std::move(builder.batch);
}

namespace {

// A running mean of a measured cost that follows the machine's load (0: none
// measured yet).
double running_mean(double kept, double measured) { return kept > 0 ? 0.75 * kept + 0.25 * measured : measured; }

}  // namespace

int64_t publication_units(const Ticket& ticket) {
    // A pair-depth value's decision facts are read back twice; each pair
    // row is written once.
    const auto pair_units = [](const pair_depth_projection::Value& value) {
        return static_cast<int64_t>(value.envelope.rows.size()) + 2 * value.envelope.decision_count;
    };
    // The base keeps the result above zero, since publish_batch divides a measured time by it. A
    // ticket with 10 pair rows and 6 decisions, and nothing else, comes to 16 + 10 + 12 = 38.
    int64_t units = 16;
    if (ticket.research) {
        const auto& value = *ticket.research;
        units += static_cast<int64_t>(value.rows.size());
        if (value.revealed_range) units += static_cast<int64_t>(value.revealed_range->rows.size());
        if (value.stack_depth) units += static_cast<int64_t>(value.stack_depth->rows.size());
        if (value.line_prefix) units += static_cast<int64_t>(value.line_prefix->rows.size());
        if (value.pair_depth) units += pair_units(*value.pair_depth);
    }
    if (ticket.derived) {
        const auto& value = *ticket.derived;
        if (value.stack_depth) units += static_cast<int64_t>(value.stack_depth->rows.size());
        if (value.line_prefix) units += static_cast<int64_t>(value.line_prefix->rows.size());
        if (value.pair_depth) units += pair_units(*value.pair_depth);
    }
    return units;
}

bool publish_batch(core::Connection& db, Batch& built, const Check& check, double seconds) {
    sidecar::Statements sql(db);
    return publish_batch(sql, built, check, seconds);
}

bool publish_batch(sidecar::Statements& sql, Batch& built, const Check& check, double seconds) {
    auto& db = sql.db();
    // These results describe one part and start afresh in each call. The position, the failures
    // and the measured costs are carried on from part to part.
    built.acknowledged = 0;
    built.research_changed = false;
    bool written = false;
    const auto started = Clock::now();
    const auto since = [](Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); };
    built.part_units = 0;
    for (const size_t first = built.next; built.next < built.tickets.size(); ++built.next) {
        const auto& ticket = built.tickets[built.next];
        const int64_t units = publication_units(ticket);
        // The first ticket of a part is taken without a prediction, so a hand too costly for the
        // budget still gets written. For later ones, 10 ms spent, 100 units at 0.1 ms and a commit
        // of 200 units at 0.05 ms predict 30 ms, which exceeds a budget of 25 ms and ends the
        // part.
        if (built.next > first) {
            const double elapsed = since(started);
            // The commit writes what the part's tickets wrote, so it is
            // predicted with them and the part's budget covers it too.
            const double predicted = elapsed + built.seconds_per_unit * static_cast<double>(units) +
                                     built.commit_seconds_per_unit * static_cast<double>(built.part_units + units);
            if (elapsed >= seconds || predicted > seconds) break;
        }
        const auto ticket_started = Clock::now();
        if (check) check();
        auto hand = sql.use("SELECT digest, status FROM hands INDEXED BY hands_row_identity WHERE id=?1");
        hand->bind(1, ticket.id);
        std::optional<std::string> digest;
        std::optional<std::string> status;
        const bool exists = hand->step();
        if (exists) {
            digest = hand->column_optional_text(0);
            status = hand->column_optional_text(1);
        }
        hand->reset();
        auto queued = sql.use("SELECT revision FROM stat_research_pending WHERE hand_row_id=?1");
        queued->bind(1, ticket.id);
        const std::optional<int64_t> revision = queued->step() ? queued->column_optional_int64(0) : std::nullopt;
        queued->reset();
        // A different revision means the queue entry was added, renewed or removed after the
        // snapshot. The ticket is passed over and the present entry, if there is one, stays for a
        // later turn.
        if (revision != ticket.queue_revision) continue;
        // The hand changed or vanished without its queue revision moving. It is queued because the
        // scan cursor may already be past it; an existing entry is left as it is.
        if ((!exists && ticket.status) ||
            (exists && (digest != ticket.digest || status != ticket.status.value_or("complete")))) {
            sql.use("INSERT OR IGNORE INTO stat_research_pending VALUES (?1,1)")->bind(1, ticket.id).run();
            continue;
        }
        const auto acknowledge = [&] {
            // IS accepts a null revision, so a ticket for a hand that was not queued runs the same
            // statement. The count adds the rows really deleted, which is zero in that case.
            auto remove = sql.use("DELETE FROM stat_research_pending WHERE hand_row_id=?1 AND revision IS ?2");
            remove->bind(1, ticket.id).bind(2, ticket.queue_revision).run();
            built.acknowledged += db.changes();
        };
        if (!ticket.research && !ticket.derived) {
            acknowledge();
            continue;
        }
        if (!exists || status != "complete") continue;
        const std::string bound = digest.value_or("");
        // Each hand gets its own savepoint inside the caller's transaction, so a refusal undoes
        // this hand's rows and keeps those of the tickets before it.
        auto savepoint = core::Savepoint::named(db, "research_backfill_hand");
        try {
            if (ticket.research) {
                research::write_rows(sql, ticket.id, bound, *ticket.research);
                built.research_changed = true;
            } else {
                const auto& derived = *ticket.derived;
                if (derived.stack_depth) {
                    stack_depth_projection::write_rows(sql, ticket.id, bound, *derived.stack_depth);
                    built.research_changed = true;
                }
                if (derived.line_prefix) {
                    line_prefix_projection::write_rows(sql, ticket.id, bound, *derived.line_prefix);
                    built.research_changed = true;
                }
                // Pair rows do not set research_changed, so a ticket carrying nothing else raises
                // neither the research generation here nor the store revision in
                // maintenance_cycle.
                if (derived.pair_depth) {
                    pair_depth_projection::write_rows(sql, ticket.id, bound, *derived.pair_depth, check);
                } else if (derived.pair_depth_unavailable_reason) {
                    pair_depth_projection::write_unavailable(sql, ticket.id, bound,
                                                             *derived.pair_depth_unavailable_reason, check);
                }
                // Done inside the savepoint, after the derived rows: if one of those writes is
                // refused, the queue entry remains and the hand can be tried again.
                acknowledge();
            }
            savepoint.release();
        } catch (const core::SqliteError&) {
            savepoint.rollback();
            throw;
        } catch (const core::ReportReadError&) {
            savepoint.rollback();
            throw;
        } catch (const core::ValueError& error) {
            // A refused write (a producer's refusal) skips this hand alone.
            savepoint.rollback();
            built.failed.emplace_back(ticket.id, error.what());
            continue;
        } catch (...) {
            savepoint.rollback();
            throw;
        }
        written = true;
        // Only written hands enter the part's units and the running cost. Tickets passed over do
        // little work and would pull the estimate down.
        built.part_units += units;
        built.seconds_per_unit = running_mean(built.seconds_per_unit, since(ticket_started) / static_cast<double>(units));
    }
    // Raised once per part however many hands were written, in the same transaction as their rows,
    // so both become visible together.
    if (built.research_changed) sidecar::raise_generation(sql, research::GENERATION_KEY, research::EXHAUSTED);
    return written;
}

namespace {

// Computes a read-ahead batch on its own threads; joined in every case.
class Computing {
public:
    // Keeps a reference, so the reading must outlive this object. Until join returns, its batch
    // and sources belong to the thread and may not be touched by others.
    explicit Computing(Reading& reading) : reading_(reading) {
        if (reading_.pending.empty()) return;
        try {
            thread_ = std::thread([this] {
                // An exception leaving the thread function would end the process, so it is kept
                // and later reported by join as a plain false.
                try {
                    reading_.computer.compute(reading_.batch, reading_.pending);
                } catch (...) {
                    error_ = std::current_exception();
                }
            });
        } catch (const std::system_error&) {
            error_ = std::current_exception();  // the next turn builds it again
        }
    }
    ~Computing() { join(); }
    Computing(const Computing&) = delete;
    Computing& operator=(const Computing&) = delete;

    // Whether every ticket got its value (a hand that cannot be projected
    // counts: it is noted and has no ticket).
    bool join() {
        // May be called more than once: a joined thread is no longer joinable, and the stored
        // error is read after the thread has ended.
        if (thread_.joinable()) thread_.join();
        return !error_;
    }

private:
    Reading& reading_;
    std::thread thread_;
    std::exception_ptr error_;
};

}  // namespace

std::string maintenance_cycle(session_maintenance::Worker& worker) {
    auto& memory = worker.research;
    // The check closure keeps a raw pointer into the lease, and the computing thread calls it too.
    // Declared first, the lease is destroyed after the Computing object has joined its thread.
    const auto lease = worker.open_lease();
    const auto identity = std::make_tuple(lease->database_epoch(), lease->lifecycle_generation(), int64_t{2},
                                          research::FORMAT_VERSION);
    const bool same = memory.identity && *memory.identity == identity;
    const int64_t after = same ? memory.after : 0;
    const int64_t queue_after = same ? memory.queue_after : 0;
    const auto check = [&worker, raw = lease.get()] { worker.check(raw); };
    // What the last turn computed from exactly these cursors is this turn's
    // batch; its tickets are tested again when published like any other.
    std::shared_ptr<Ahead> ahead = std::move(memory.ahead);
    // Moved out of memory above, so a prepared batch is offered once, whatever becomes of this
    // turn. Cursors or an order that differ from the present ones would make it skip hands or read
    // them twice.
    if (ahead && !(same && ahead->identity == identity && ahead->after == after &&
                   ahead->queue_after == queue_after && ahead->queue_first == memory.queue_first)) {
        ahead.reset();
    }
    Batch batch;
    Reading next;
    worker.build(lease, [&](core::Connection& db) {
        // An unused read-ahead is taken in place of a new build, yet it still passes through the
        // same publication tests.
        batch = ahead ? std::move(ahead->batch) : build_batch(db, check, after, queue_after, memory.queue_first);
        if (!batch.empty()) {
            // These starting points have to equal what advance will store: the batch's end, a
            // wrapped queue position and the flipped order. Otherwise the comparison in the next
            // turn would reject the prepared batch.
            next = read_ahead(db, check, batch.after, batch.queue_exhausted ? 0 : batch.queue_after,
                              !memory.queue_first, batch);
        }
    });
    // The next batch is computed while this one is published.
    Computing computing(next);
    const auto advance = [&] {
        memory.identity = identity;
        memory.after = batch.after;
        memory.queue_after = batch.queue_exhausted ? 0 : batch.queue_after;
        memory.queue_first = !memory.queue_first;
        // Waits for the thread before moving its batch. If computing failed, nothing is kept and
        // the next turn builds from the same cursors.
        if (computing.join() && !next.batch.empty()) {
            memory.ahead = std::make_shared<Ahead>(
                Ahead{identity, memory.after, memory.queue_after, memory.queue_first, std::move(next.batch)});
        }
    };
    const auto report_failures = [&](size_t from) {
        for (size_t i = from; i < batch.failed.size(); ++i) {
            worker.note_failure("research", "hand",
                                "hand " + std::to_string(batch.failed[i].first) + ": " + batch.failed[i].second);
        }
    };
    bool written = false;
    bool wrote = false;
    int64_t acknowledged = 0;
    // The measured costs outlive the batch in memory, so the first part of a new turn can already
    // predict its length.
    batch.seconds_per_unit = memory.seconds_per_unit;
    batch.commit_seconds_per_unit = memory.commit_seconds_per_unit;
    Clock::time_point body_ended;
    // Each transaction re-tests its own tickets, so the lock is let go
    // between them; a later one that gives way leaves the cursors where
    // they were and the turn's tickets are tested again next time.
    const auto outcome = worker.publish_parts(
        lease,
        [&](core::Connection&) -> std::optional<std::string> {
            // Tested before every part: remembered while the schema is
            // unchanged instead of comparing the layout's texts each time.
            if (!research::installed(worker.store.import_cache())) return "stale";
            // Ends the publication with an outcome of its own, which is handled apart below: the
            // cursors still advance and failures are reported.
            if (batch.empty()) return "empty";
            return std::nullopt;
        },
        [&](core::Connection&) {
            wrote = publish_batch(worker.store.import_cache(), batch, check, PUBLISH_SECONDS);
            // Taken after the last write of the part, so that the following callback can measure
            // the time up to its own start as the cost of the commit.
            body_ended = Clock::now();
        },
        [&] {
            acknowledged += batch.acknowledged;
            memory.seconds_per_unit = batch.seconds_per_unit;
            // A part that wrote no hand gives no measure of a commit and would divide by zero.
            if (batch.part_units > 0) {
                batch.commit_seconds_per_unit =
                    running_mean(batch.commit_seconds_per_unit,
                                 std::chrono::duration<double>(Clock::now() - body_ended).count() /
                                     static_cast<double>(batch.part_units));
                memory.commit_seconds_per_unit = batch.commit_seconds_per_unit;
            }
            // The result cache is cleared after each part that wrote rows, while the store
            // revision is raised just for changes other than pair rows alone.
            if (!wrote) return;
            written = true;
            if (batch.research_changed) session_maintenance::raise_store_revision(worker.store);
            session_maintenance::clear_hud_result_cache(worker.store);
        },
        [&] { return batch.next < batch.tickets.size(); });
    // Leaves before advance, so the cursors and the order stay. The batch being computed is
    // dropped as well, after its thread has been joined on the way out.
    if (outcome && *outcome != "empty") return *outcome;
    batch.acknowledged = acknowledged;
    advance();
    report_failures(0);
    // A batch of hands that could not be projected moved only past them:
    // retrying them at once would spin, so the lane rests.
    if (outcome) return batch.scanned > 0 ? "advanced" : "idle";
    if (written) return "published";
    if (batch.acknowledged > 0 || batch.scanned > 0) return "advanced";
    return "stale";
}

}  // namespace qm::research_backfill
