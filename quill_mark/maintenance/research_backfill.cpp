#include "quill_mark/maintenance/research_backfill.hpp"

#include <chrono>
#include <limits>
#include <set>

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
    bool all() const { return revealed && stack && choice && pair; }
};

Layouts layouts(core::Connection& db) {
    return {revealed_range_projection::schema_ready(db), stack_depth_projection::schema_ready(db),
            line_prefix_projection::schema_ready(db), pair_depth_projection::schema_ready(db)};
}

// The current-header tests, each over the hand `h`.
std::string current(std::string_view table, bool pair = false) {
    std::string out = "EXISTS(SELECT 1 FROM " + std::string(table) +
                      " x WHERE x.hand_row_id=h.id AND x.source_digest=h.digest AND x.format_version=1 AND "
                      "x.research_format=3";
    if (pair) out += " AND x.contract_hash=?2 AND x.position_version=3";
    return out + ")";
}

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

bool header_current(core::Connection& db, std::string_view table, int64_t id, std::string_view digest,
                    bool pair = false) {
    std::string sql = "SELECT EXISTS(SELECT 1 FROM " + std::string(table) +
                      " WHERE hand_row_id=?1 AND source_digest=?2 AND format_version=1 AND research_format=3";
    if (pair) sql += " AND contract_hash=?3 AND position_version=3";
    auto select = db.prepare(sql + ")");
    select.bind(1, id).bind(2, digest);
    if (pair) select.bind(3, pair_depth_core::contract_hash());
    return select.step() && select.column_int64(0) != 0;
}

// The research header's state when it is current, else nothing.
std::optional<std::string> research_current(core::Connection& db, int64_t id, std::string_view digest) {
    auto select = db.prepare(
        "SELECT state FROM stat_research_hands WHERE hand_row_id=?1 AND source_digest=?2 AND format_version=3");
    select.bind(1, id).bind(2, digest);
    if (!select.step()) return std::nullopt;
    return select.column_text(0);
}

research::Value unavailable_research(const std::string& reason) {
    research::Value out;
    out.reason = reason;
    return out;
}

// What an oversized hand is given for `reason`.
Ticket oversized(core::Connection& db, Ticket ticket, const Layouts& ready, const std::string& reason) {
    const std::string digest = ticket.digest.value_or("");
    const bool retained = research_current(db, ticket.id, digest).has_value() &&
                          header_current(db, "revealed_range_hands", ticket.id, digest);
    if (!ready.all() || !retained) {
        ticket.research = unavailable_research(reason);
        return ticket;
    }
    DerivedOnly derived;
    if (!header_current(db, "stack_depth_hands", ticket.id, digest)) {
        derived.stack_depth.emplace();
        derived.stack_depth->reason = reason;
    }
    if (!header_current(db, "line_prefix_hands", ticket.id, digest)) {
        derived.line_prefix.emplace();
        derived.line_prefix->reason = reason;
    }
    if (!header_current(db, "pair_depth_hands", ticket.id, digest, true)) derived.pair_depth_unavailable_reason = reason;
    ticket.derived = std::move(derived);
    return ticket;
}

struct Builder {
    core::Connection& db;
    const Check& check;
    Layouts ready;
    bool knowledge = false;
    Clock::time_point deadline;
    int64_t bytes = 0;
    Batch batch;
    std::set<int64_t> taken;

    void checkpoint() const {
        if (check) check();
    }

    bool full() const {
        return static_cast<int64_t>(batch.tickets.size()) >= MAX_BATCH_HANDS || Clock::now() >= deadline ||
               bytes >= MAX_BATCH_BYTES;
    }

    Ticket value_of(const Candidate& row) {
        Ticket ticket{row.id, row.digest, row.status, row.revision, std::nullopt, std::nullopt};
        const std::string digest = row.digest.value_or("");
        if (!row.canonical_bytes || *row.canonical_bytes > research::MAX_HAND_BYTES) {
            return oversized(db, std::move(ticket), ready, research::LIMITS_REASON);
        }
        const bool read_raw = knowledge && row.raw_bytes && *row.raw_bytes <= research::MAX_HAND_BYTES;
        auto select = db.prepare(read_raw ? "SELECT canonical, raw_text FROM hands WHERE id=?1"
                                          : "SELECT canonical, NULL FROM hands WHERE id=?1");
        select.bind(1, row.id);
        if (!select.step()) throw core::ValueError("Research source size changed during its snapshot");
        const std::string canonical = select.column_text(0);
        const std::optional<std::string> raw = select.column_optional_text(1);
        if (static_cast<int64_t>(canonical.size()) != *row.canonical_bytes) {
            throw core::ValueError("Research source size changed during its snapshot");
        }
        if (read_raw && static_cast<int64_t>(raw.value_or("").size()) != *row.raw_bytes) {
            throw core::ValueError("Research original source size changed during its snapshot");
        }
        bytes += static_cast<int64_t>(canonical.size()) + (raw ? static_cast<int64_t>(raw->size()) : 0);
        if (core::sha256_hex(canonical) != digest) throw core::ValueError(DIGEST_UNVERIFIED);
        const json hand = json::parse(canonical);
        const auto events = hand.find("events");
        const auto players = hand.find("players");
        if ((events != hand.end() && events->is_array() && events->size() > research::MAX_EVENTS) ||
            (players != hand.end() && players->is_array() && players->size() > research::MAX_PLAYERS)) {
            return oversized(db, std::move(ticket), ready, research::LIMITS_REASON);
        }
        std::optional<std::string> reason;
        if (knowledge && !read_raw && row.raw_bytes) reason = SOURCE_TOO_LARGE_REASON;
        const auto validated = backfill_validation(db, row.id, hand, digest, read_raw ? raw : std::nullopt, check,
                                                   reason);
        facts::Projection projection = facts::project_hand(hand, row.id);
        const research::PairSource pair{digest, canonical, &projection};
        const auto retained = ready.stack && ready.revealed ? research_current(db, row.id, digest) : std::nullopt;
        if (retained && header_current(db, "revealed_range_hands", row.id, digest)) {
            DerivedOnly derived;
            if (!header_current(db, "stack_depth_hands", row.id, digest)) {
                derived.stack_depth = stack_depth_projection::project(hand, projection.decisions,
                                                                      &validated.validation, check);
            }
            if (ready.choice && !header_current(db, "line_prefix_hands", row.id, digest)) {
                auto full = research::project(hand, projection.decisions, &validated.validation, check,
                                              validated.unavailable_reason, pair);
                derived.line_prefix = std::move(full.line_prefix);
                if (!derived.line_prefix) {
                    derived.line_prefix.emplace();
                    derived.line_prefix->reason = full.reason.value_or("Certified prior-line source unavailable");
                }
            }
            if (ready.pair && !header_current(db, "pair_depth_hands", row.id, digest, true)) {
                if (*retained != "known") {
                    derived.pair_depth_unavailable_reason = RETAINED_UNAVAILABLE;
                } else {
                    derived.pair_depth = pair_depth_projection::project(hand, projection.decisions,
                                                                        validated.validation, check, digest, canonical,
                                                                        &projection);
                }
            }
            ticket.derived = std::move(derived);
            return ticket;
        }
        ticket.research = research::project(hand, projection.decisions, &validated.validation, check,
                                            validated.unavailable_reason, pair);
        return ticket;
    }

    // One sub-lane; true when it ran to its end.
    bool run(bool queue, int64_t quota) {
        checkpoint();
        const std::string sql =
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
        const auto rows = read_candidates(db, sql, queue ? batch.queue_after : batch.after, ready);
        int64_t built = 0;
        const auto pass = [&](int64_t id) {
            if (queue) {
                batch.queue_after = id;
            } else {
                batch.after = id;
                batch.scanned += 1;
            }
        };
        for (const auto& row : rows) {
            checkpoint();
            if (taken.count(row.id) != 0 || (!queue && !row.needs)) {
                pass(row.id);
                continue;
            }
            if (row.needs && row.canonical_bytes && *row.canonical_bytes <= research::MAX_HAND_BYTES && bytes > 0) {
                int64_t source = 0;
                if (knowledge && row.raw_bytes && *row.raw_bytes <= research::MAX_HAND_BYTES) source = *row.raw_bytes;
                if (bytes + *row.canonical_bytes + source > MAX_BATCH_BYTES) return false;
            }
            if (!row.needs) {
                batch.tickets.push_back({row.id, row.digest, row.status, row.revision, std::nullopt, std::nullopt});
            } else {
                try {
                    batch.tickets.push_back(value_of(row));
                } catch (const core::SqliteError&) {
                    throw;
                } catch (const core::ReportReadError&) {
                    throw;
                } catch (const std::exception& error) {
                    // One hand that cannot be projected must not stall the
                    // lane: it keeps its queue entry and is tried again later.
                    batch.failed.emplace_back(row.id, error.what());
                    taken.insert(row.id);
                    pass(row.id);
                    continue;
                }
            }
            taken.insert(row.id);
            pass(row.id);
            built += 1;
            if (built >= quota || static_cast<int64_t>(batch.tickets.size()) >= MAX_BATCH_HANDS ||
                Clock::now() >= deadline) {
                return false;
            }
        }
        return static_cast<int64_t>(rows.size()) < (queue ? MAX_QUEUE_HANDS : MAX_SCAN_HANDS);
    }
};

}  // namespace

BackfillValidation backfill_validation(core::Connection& db, int64_t row_id, const json& hand, std::string_view digest,
                                       const std::optional<std::string>& raw_text, const Check& check,
                                       const std::optional<std::string>& unavailable_reason) {
    json causal_hand = hand;
    causal_hand.erase("terminal_observations");
    const auto causal = [&](std::string reason) {
        return BackfillValidation{json::parse(engine::to_json(engine::validate_hand(causal_hand)).dump()),
                                  std::move(reason)};
    };
    if (!raw_text) return causal(unavailable_reason.value_or(NO_SOURCE_REASON));
    auto select = db.prepare(
        "SELECT knowledge_version, canonical_digest, raw_sha256, data FROM hand_history_knowledge WHERE "
        "hand_row_id=?1");
    select.bind(1, row_id);
    if (!select.step() || select.column_type(0) != core::ColumnType::Integer ||
        select.column_int64(0) != history_knowledge_store::KNOWLEDGE_VERSION || select.column_text(1) != digest ||
        select.column_text(2) != core::sha256_hex(*raw_text)) {
        return causal(BINDING_REASON);
    }
    const std::string data = select.column_text(3);
    try {
        auto resolved = history_knowledge::validate_source_hand(hand, std::string_view(*raw_text), check);
        json validation = json::parse(engine::to_json(resolved.validation).dump());
        if (!validation.contains("history_knowledge") || validation["history_knowledge"] != json::parse(data)) {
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

Batch build_batch(core::Connection& db, const Check& check, const json& after, const json& queue_after,
                  const json& queue_first) {
    Builder builder{db, check, {}, false, {}, 0, {}, {}};
    builder.batch.after = lane_rows::hand_cursor(after, "Research cursor must be a nonnegative hand id");
    builder.batch.queue_after = lane_rows::hand_cursor(queue_after, "Research queue cursor must be a nonnegative hand id");
    if (!queue_first.is_boolean()) throw core::ValueError("Research lane order must be boolean");
    if (!research::schema_ready(db)) return std::move(builder.batch);
    builder.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(BUILD_SECONDS));
    builder.ready = layouts(db);
    builder.knowledge = layout::table_exists(db, history_knowledge_store::TABLE);
    auto queued = db.prepare("SELECT EXISTS(SELECT 1 FROM stat_research_pending WHERE hand_row_id>?1)");
    queued.bind(1, builder.batch.queue_after);
    const bool anything_queued = queued.step() && queued.column_int64(0) != 0;
    const bool first = queue_first.get<bool>();
    for (const bool queue : first ? std::vector<bool>{true, false} : std::vector<bool>{false, true}) {
        int64_t quota = MAX_QUEUE_HANDS;
        if (!queue) {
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
        if (builder.full()) break;
    }
    return std::move(builder.batch);
}

bool publish_batch(core::Connection& db, Batch& built, const Check& check, double seconds) {
    sidecar::Statements sql(db);
    return publish_batch(sql, built, check, seconds);
}

bool publish_batch(sidecar::Statements& sql, Batch& built, const Check& check, double seconds) {
    auto& db = sql.db();
    built.acknowledged = 0;
    built.research_changed = false;
    bool written = false;
    const auto started = Clock::now();
    const auto spent = [&] { return std::chrono::duration<double>(Clock::now() - started).count() >= seconds; };
    for (const size_t first = built.next; built.next < built.tickets.size(); ++built.next) {
        if (built.next > first && spent()) break;
        const auto& ticket = built.tickets[built.next];
        if (check) check();
        auto hand = sql.use("SELECT digest, status FROM hands WHERE id=?1");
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
        if (revision != ticket.queue_revision) continue;
        if ((!exists && ticket.status) ||
            (exists && (digest != ticket.digest || status != ticket.status.value_or("complete")))) {
            sql.use("INSERT OR IGNORE INTO stat_research_pending VALUES (?1,1)")->bind(1, ticket.id).run();
            continue;
        }
        const auto acknowledge = [&] {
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
                if (derived.pair_depth) {
                    pair_depth_projection::write_rows(sql, ticket.id, bound, *derived.pair_depth, check);
                } else if (derived.pair_depth_unavailable_reason) {
                    pair_depth_projection::write_unavailable(sql, ticket.id, bound,
                                                             *derived.pair_depth_unavailable_reason, check);
                }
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
    }
    if (built.research_changed) sidecar::raise_generation(sql, research::GENERATION_KEY, research::EXHAUSTED);
    return written;
}

std::string maintenance_cycle(session_maintenance::Worker& worker) {
    auto& memory = worker.research;
    const auto lease = worker.open_lease();
    const auto identity = std::make_tuple(lease->database_epoch(), lease->lifecycle_generation(), int64_t{2},
                                          research::FORMAT_VERSION);
    const bool same = memory.identity && *memory.identity == identity;
    const int64_t after = same ? memory.after : 0;
    const int64_t queue_after = same ? memory.queue_after : 0;
    const auto check = [&worker, raw = lease.get()] { worker.check(raw); };
    Batch batch;
    worker.build(lease, [&](core::Connection& db) {
        batch = build_batch(db, check, after, queue_after, memory.queue_first);
    });
    const auto advance = [&] {
        memory.identity = identity;
        memory.after = batch.after;
        memory.queue_after = batch.queue_exhausted ? 0 : batch.queue_after;
        memory.queue_first = !memory.queue_first;
    };
    const auto report_failures = [&](size_t from) {
        for (size_t i = from; i < batch.failed.size(); ++i) {
            worker.note_failure("research", "hand",
                                "hand " + std::to_string(batch.failed[i].first) + ": " + batch.failed[i].second);
        }
    };
    bool written = false;
    int64_t acknowledged = 0;
    std::optional<std::string> outcome;
    // Each transaction re-tests its own tickets, so the lock is let go
    // between them; a later one that gives way leaves the cursors where
    // they were and the turn's tickets are tested again next time.
    do {
        bool wrote = false;
        outcome = worker.publish(
            lease,
            [&](core::Connection& writer) -> std::optional<std::string> {
                if (!research::schema_ready(writer)) return "stale";
                if (batch.empty()) return "empty";
                return std::nullopt;
            },
            [&](core::Connection&) {
                wrote = publish_batch(worker.store.import_cache(), batch, check, PUBLISH_SECONDS);
            },
            [&] {
                acknowledged += batch.acknowledged;
                if (!wrote) return;
                written = true;
                if (batch.research_changed) session_maintenance::raise_store_revision(worker.store);
                session_maintenance::clear_hud_result_cache(worker.store);
            });
    } while (!outcome && batch.next < batch.tickets.size());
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
