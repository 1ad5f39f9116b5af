// The worker side of manual imports: the lease, the byte source over the
// stored chunks, and one quantum of work per call (seal pass, preflight pass
// or import batch).

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/hands/import_framing.hpp"
#include "quill_mark/hands/import_sources.hpp"
#include "quill_mark/hands/parser.hpp"
#include "quill_mark/storage/import/import_capture.hpp"
#include "quill_mark/storage/import/import_prepare.hpp"
#include "quill_mark/storage/import/import_transaction.hpp"
#include "quill_mark/storage/import/manual_import_session.hpp"
#include "quill_mark/storage/import/manual_imports.hpp"
#include "quill_mark/storage/database.hpp"

namespace qm::manual_imports {

using nlohmann::json;
using core::ValueError;
using detail::Session;
using detail::run;

namespace {

std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

using detail::cut;

// A quantum's view of one session: its id, lease, owner, the epoch it
// began under and the worker's stop check.
struct Quantum {
    database::Database& store;
    std::string id;
    std::string lease;
    std::string owner;
    std::string epoch;
    Check check;
    ProgressSink progress;

    // Under the lock with the remembered epoch: loads, checks the lease.
    Session current() {
        store.assert_available();
        store.assert_epoch(epoch, true);
        Session s = detail::load(*store.db, id);
        detail::check_lease(s, owner, lease);
        return s;
    }

    // One write transaction with the remembered epoch and a lease check.
    json write(const std::function<void(Session&)>& body) {
        json view;
        detail::command(store, epoch, [&] {
            Session s = detail::load(*store.db, id);
            detail::check_lease(s, owner, lease);
            body(s);
            view = detail::public_view(s, owner);
        });
        return view;
    }

    // A write that a resumed pass derives again (progress, provisional
    // spans): committed without waiting for the disk. It stays atomic, and
    // a crash of the process loses nothing; only a crash of the machine may
    // lose the latest such writes, which the next pass redoes. The pass's
    // final transition is a normal commit, which makes them durable too.
    json provisional_write(const std::function<void(Session&)>& body) {
        std::lock_guard guard(store.lock);
        store.assert_available();
        const int64_t kept = store.db->query_int64("PRAGMA synchronous").value_or(2);
        const bool switched = !store.db->in_transaction() && kept > 1;
        if (switched) store.db->exec("PRAGMA synchronous=NORMAL");
        const auto restore = [&] {
            if (switched && !store.db->in_transaction()) store.db->exec("PRAGMA synchronous=" + std::to_string(kept));
        };
        json view;
        try {
            view = write(body);
        } catch (...) {
            restore();
            throw;
        }
        restore();
        return view;
    }

    void report(const json& view) const {
        if (progress) progress(view);
    }

    json write_progress(int64_t checked) {
        json view = provisional_write([&](Session& s) {
            s["progress"]["checked_bytes"] = checked;
            detail::save(*store.db, s, false);
        });
        report(view);
        return view;
    }
};

// The session's bytes as an immutable source: every read re-checks the
// epoch and lease under the store lock and serves bytes only from a chunk
// whose stored digest was verified when it was loaded.
class SessionSource : public import_framing::ByteSource {
public:
    // `verify_chunks` false: the caller checks every range's digest and
    // verifies each chunk again inside its write transaction, so a chunk is
    // hashed once per batch (an import batch's binding reader does it).
    SessionSource(Quantum& quantum, int64_t size, bool verify_chunks = true)
        : q_(quantum), size_(size), verify_(verify_chunks) {}
    int64_t size() const override { return size_; }

    std::string read_at(int64_t offset, int64_t length) override {
        if (offset < 0 || length < 0 || length > READ_BYTES) throw ValueError("Invalid manual import integer");
        if (offset + length > size_) throw ValueError("Manual source read exceeds its sealed bytes");
        run(q_.check);
        std::lock_guard guard(q_.store.lock);
        q_.current();
        std::string out;
        out.reserve(static_cast<size_t>(length));
        int64_t pos = offset;
        while (pos < offset + length) {
            if (!(pos >= chunk_offset_ && pos < chunk_offset_ + static_cast<int64_t>(chunk_.size()))) load(pos);
            const auto at = static_cast<size_t>(pos - chunk_offset_);
            const auto take = static_cast<size_t>(
                std::min<int64_t>(offset + length - pos, static_cast<int64_t>(chunk_.size() - at)));
            out.append(chunk_, at, take);
            pos += static_cast<int64_t>(take);
        }
        return out;
    }

private:
    void load(int64_t pos) {
        chunk_.clear();
        chunk_offset_ = -1;
        auto select = q_.store.db->prepare(
            "SELECT offset, sha256, data FROM manual_import_chunks WHERE session_id = ?1 AND offset <= ?2 "
            "ORDER BY offset DESC LIMIT 1");
        select.bind(1, q_.id).bind(2, pos);
        if (!select.step()) throw ValueError("Retained manual source has a gap");
        const int64_t start = select.column_int64(0);
        if (select.column_type(2) != core::ColumnType::Blob) {
            throw ValueError("Retained manual source chunk failed its integrity check");
        }
        std::string bytes = select.column_blob(2).bytes;
        if (bytes.empty() || static_cast<int64_t>(bytes.size()) > CHUNK_BYTES ||
            (verify_ && core::sha256_hex(bytes) != select.column_text(1))) {
            throw ValueError("Retained manual source chunk failed its integrity check");
        }
        if (pos >= start + static_cast<int64_t>(bytes.size())) throw ValueError("Retained manual source has a gap");
        chunk_ = std::move(bytes);
        chunk_offset_ = start;
    }

    Quantum& q_;
    int64_t size_;
    bool verify_;
    std::string chunk_;
    int64_t chunk_offset_ = -1;
};

json seal_pass(Quantum& q, int64_t size) {
    SessionSource source(q, size);
    core::Sha256 sha;
    import_framing::Utf8Stream utf8;
    for (int64_t offset = 0; offset < size; offset += READ_BYTES) {
        const std::string piece = source.read_at(offset, std::min(READ_BYTES, size - offset));
        sha.update(piece);
        if (auto failure = utf8.feed(piece)) {
            throw ValueError(failure->message + " (byte " + std::to_string(failure->offset) + ")");
        }
        if (offset % CHUNK_BYTES == 0) q.write_progress(offset + static_cast<int64_t>(piece.size()));
    }
    if (auto failure = utf8.finish()) {
        throw ValueError(failure->message + " (byte " + std::to_string(failure->offset) + ")");
    }
    const std::string digest = sha.finish_hex();
    return q.write([&](Session& s) {
        s["source_sha256"] = digest;
        s["state"] = "ready";
        s["error"] = nullptr;
        s["progress"]["checked_bytes"] = size;
        detail::release(s);
        detail::save(*q.store.db, s, false);
    });
}

// Stores a group of provisional spans; a span whose ordinal is already
// stored must match it in every field.
void store_spans(Quantum& q, std::vector<import_framing::RecordSpan>& spans) {
    if (spans.empty()) return;
    q.provisional_write([&](Session&) {
        auto& db = *q.store.db;
        auto stored = db.prepare(
            "SELECT start, end, sha256, adapter FROM manual_import_ranges WHERE session_id = ?1 AND ordinal = ?2");
        auto insert = db.prepare(
            "INSERT INTO manual_import_ranges(session_id, ordinal, start, end, sha256, adapter) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        for (const auto& span : spans) {
            stored.reset().bind(1, q.id).bind(2, span.ordinal);
            if (stored.step()) {
                if (stored.column_int64(0) != span.start || stored.column_int64(1) != span.end ||
                    stored.column_text(2) != span.sha256 || stored.column_text(3) != span.adapter) {
                    throw ValueError("Rechecked manual source does not match its provisional record index");
                }
                continue;
            }
            insert.reset()
                .bind(1, q.id)
                .bind(2, span.ordinal)
                .bind(3, span.start)
                .bind(4, span.end)
                .bind(5, span.sha256)
                .bind(6, span.adapter)
                .run();
        }
    });
    spans.clear();
}

struct StoredIndex {
    int64_t rows = 0;
    std::string digest;
};

// The record index recomputed from the stored rows, a page at a time.
StoredIndex stored_index(Quantum& q) {
    import_framing::IndexDigest index;
    StoredIndex out;
    while (true) {
        run(q.check);
        std::lock_guard guard(q.store.lock);
        q.current();
        auto page = q.store.db->prepare(
            "SELECT ordinal, start, end, sha256, adapter FROM manual_import_ranges WHERE session_id = ?1 "
            "AND ordinal >= ?2 ORDER BY ordinal LIMIT ?3");
        page.bind(1, q.id).bind(2, out.rows).bind(3, static_cast<int64_t>(SPAN_GROUP));
        int64_t seen = 0;
        while (page.step()) {
            import_framing::RecordSpan span{page.column_int64(0), page.column_int64(1), page.column_int64(2),
                                            page.column_text(3), page.column_text(4)};
            if (span.ordinal != out.rows) throw ValueError("Preflight record index has a gap");
            index.add(span);
            ++out.rows;
            ++seen;
        }
        if (seen < static_cast<int64_t>(SPAN_GROUP)) break;
    }
    out.digest = index.finish_hex();
    return out;
}

json preflight_pass(Quantum& q, int64_t size) {
    json selection;
    bool reset_done = false;
    json deleted_view;
    q.write([&](Session& s) {
        selection = s["selection"];
        if (s["_reset_index"] != true) return;
        auto& db = *q.store.db;
        auto remove = db.prepare(
            "DELETE FROM manual_import_ranges WHERE session_id = ?1 AND ordinal IN (SELECT ordinal FROM "
            "manual_import_ranges WHERE session_id = ?1 ORDER BY ordinal LIMIT ?2)");
        remove.bind(1, q.id).bind(2, RANGE_DELETIONS).run();
        if (db.changes() > 0) {
            reset_done = true;
            return;
        }
        s["_reset_index"] = false;
        detail::save(db, s, false);
    });
    if (reset_done) {
        std::lock_guard guard(q.store.lock);
        return detail::public_view(detail::load(*q.store.db, q.id), q.owner);
    }

    SessionSource source(q, size);
    std::vector<import_framing::RecordSpan> spans;
    spans.reserve(SPAN_GROUP);
    std::optional<int64_t> written;
    const auto emit = [&](const import_framing::RecordSpan& span) {
        spans.push_back(span);
        if (spans.size() >= SPAN_GROUP) store_spans(q, spans);
    };
    const auto progress = [&](const import_framing::Progress& report) {
        const bool due = !written || report.checked_bytes < *written || report.checked_bytes >= *written + CHUNK_BYTES ||
                         report.phase == "complete";
        if (!due) return;
        q.write_progress(report.checked_bytes);
        written = report.checked_bytes;
    };
    const import_framing::PreflightSeal seal = import_framing::preflight(source, selection, emit, q.check, progress);
    store_spans(q, spans);
    const StoredIndex index = stored_index(q);
    json view = q.write([&](Session& s) {
        if (seal.source_sha256 != s["source_sha256"] || seal.source_bytes != s["total_bytes"]) {
            throw ValueError("Preflight source differs from its whole-file seal");
        }
        if (index.rows != seal.record_count || index.digest != seal.index_sha256) {
            throw ValueError("Preflight record index is incomplete or changed");
        }
        s["state"] = "ready";
        s["framing_version"] = seal.version;
        s["_seal"] = seal.to_json();
        s["index_token"] = seal.token();
        s["error"] = nullptr;
        s["progress"]["checked_bytes"] = size;
        s["progress"]["records_total"] = seal.record_count;
        detail::release(s);
        detail::save(*q.store.db, s, false);
    });
    q.report(view);
    return view;
}

// One stored range and, once prepared, its text and single parsed record.
struct BatchRecord {
    int64_t ordinal = 0;
    int64_t start = 0;
    int64_t end = 0;
    std::string sha256;
    std::string text;
    parser::ParseResults records;
    json provenance;
    std::vector<std::optional<import_prepare::Ahead>> ahead;  // by record
};

// What depends on nothing stored, for every record of the batch, on owned
// threads before the store lock is taken: under the lock one worker would
// otherwise validate and project every hand of the batch in turn. A record
// prepared for another context than its transaction's is prepared again
// there. `behind` lowers the threads' priority: they then run beside the
// writing thread, which is the critical path.
void prepare_ahead(std::vector<BatchRecord>& batch, bool reviewed, bool behind) {
    std::atomic<size_t> next{0};
    const auto work = [&] {
        for (size_t at = next++; at < batch.size(); at = next++) {
            BatchRecord& record = batch[at];
            import_prepare::Context context;
            context.refuse_archives = reviewed;
            context.stars_adapter =
                record.provenance.value("resolved_adapter", json()) == import_sources::FORMAT_POKERSTARS;
            record.ahead.resize(record.records.size());
            try {
                for (size_t i = 0; i < record.records.size(); ++i) {
                    record.ahead[i] = import_prepare::prepare_ahead(record.records[i], record.text, context);
                }
            } catch (...) {
                record.ahead.clear();  // prepared again under the lock
            }
        }
    };
    const size_t threads =
        std::min<size_t>({batch.size(), 8, std::max(1u, std::thread::hardware_concurrency())});
    std::vector<std::thread> pool;
    pool.reserve(threads);
    try {
        for (size_t i = 1; i < threads; ++i) {
            pool.emplace_back([&] {
                if (behind) ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
                work();
            });
        }
    } catch (...) {
        // Fewer threads: the calling thread takes the rest.
    }
    work();
    for (auto& thread : pool) thread.join();
}

// Reads one range and verifies its digest; every read goes through the
// session source's checks under the store lock.
void read_record(SessionSource& source, BatchRecord& record) {
    core::Sha256 sha;
    record.text.reserve(static_cast<size_t>(record.end - record.start));
    for (int64_t at = record.start; at < record.end; at += READ_BYTES) {
        const std::string piece = source.read_at(at, std::min(READ_BYTES, record.end - at));
        sha.update(piece);
        record.text += piece;
    }
    if (sha.finish_hex() != record.sha256) throw ValueError("Manual record range failed its retained SHA256");
}

// Parses one read range; touches nothing stored.
void parse_record(BatchRecord& record, const json& selection, const std::string& filename) {
    if (!core::is_utf8(record.text)) throw ValueError("Manual record range is not valid UTF-8");
    if (selection["format"] == "canonical_json") {
        record.records.emplace_back(parser::json_record(core::parse_strict_json_ordered(record.text)));
    } else {
        try {
            record.records = parser::parse_text(record.text, filename, selection);
        } catch (const ValueError& error) {
            // A record the parser refuses whole is still one rejected record.
            record.records.clear();
            record.records.emplace_back(json{{"parse_error", error.what()}, {"raw_text", record.text}});
        }
    }
    if (record.records.size() != 1) throw ValueError("A manual record range must produce exactly one parser result");
    record.provenance = import_sources::provenance_for(record.text, selection);
}

// Takes the ranges that fit one batch from `rows` (in ordinal order),
// checking each against the source's bounds.
std::vector<BatchRecord> take_batch(std::vector<BatchRecord>& rows, size_t from, int64_t size) {
    std::vector<BatchRecord> batch;
    int64_t bytes = 0;
    for (size_t i = from; i < rows.size() && batch.size() < static_cast<size_t>(MAX_BATCH_RECORDS); ++i) {
        const BatchRecord& record = rows[i];
        const int64_t length = record.end - record.start;
        if (record.start < 0 || record.end <= record.start || record.end > size || length > MAX_RECORD_BYTES) {
            throw ValueError("Manual record range exceeds its bounded source");
        }
        if (!batch.empty() && bytes + length > MAX_RECORD_BYTES) break;
        batch.push_back(record);
        bytes += length;
    }
    return batch;
}

// What a written batch leaves behind: its parsed ranges and the records its
// jobs used. Freeing them costs about as much per hand as a third of the
// write, so the next quantum frees them beside its own write.
struct Spent {
    std::vector<BatchRecord> batch;
    std::vector<import_prepare::Prepared> prepared;
};

// The next batch of a session, read during one quantum and parsed and
// prepared while that quantum's batch was writing. The next quantum takes
// it only for the same store, session, lease, epoch, cursor, review state
// and ranges; anything else prepares its batch afresh. A few are kept, one
// per running session at most.
struct Carried {
    const database::Database* store = nullptr;
    std::string id;
    std::string lease;
    std::string epoch;
    int64_t first = -1;
    bool reviewed = false;
    json selection;
    std::string filename;
    std::vector<BatchRecord> batch;
    Spent spent;  // of the batch before it
};
constexpr size_t CARRIED_KEPT = 4;
// How long a batch waits for reads already in flight: a hand-list page or a
// HUD answer finishes well within it; a long report does not hold up the import.
constexpr std::chrono::milliseconds READS_FIRST{40};
std::mutex carried_mutex;
std::deque<Carried> carried_batches;

std::optional<Carried> take_carried(const Quantum& q, int64_t first, bool reviewed,
                                                     const json& selection, const std::string& filename,
                                                     const std::vector<BatchRecord>& rows) {
    std::lock_guard guard(carried_mutex);
    for (auto it = carried_batches.begin(); it != carried_batches.end(); ++it) {
        if (it->store != &q.store || it->id != q.id) continue;
        Carried found = std::move(*it);
        carried_batches.erase(it);
        if (found.lease != q.lease || found.epoch != q.epoch || found.first != first || found.reviewed != reviewed ||
            found.selection != selection || found.filename != filename || found.batch.size() > rows.size()) {
            return std::nullopt;
        }
        for (size_t i = 0; i < found.batch.size(); ++i) {
            const BatchRecord& a = found.batch[i];
            const BatchRecord& b = rows[i];
            if (a.ordinal != b.ordinal || a.start != b.start || a.end != b.end || a.sha256 != b.sha256) {
                return std::nullopt;
            }
        }
        return found;
    }
    return std::nullopt;
}

void keep_carried(Carried next) {
    std::lock_guard guard(carried_mutex);
    std::erase_if(carried_batches,
                  [&](const Carried& c) { return c.store == next.store && c.id == next.id; });
    carried_batches.push_back(std::move(next));
    while (carried_batches.size() > CARRIED_KEPT) carried_batches.pop_front();
}

// Writes `batch` from record `written` on in one write transaction that
// re-checks the lease, the review and the cursor and applies each range as
// its own import job; the jobs, hands, counters and cursor commit together.
// The records are written before the lock, so the lock is held only for the
// rows themselves; but one range costs several milliseconds of rows, and a
// whole batch hundreds, which a hand list or HUD answer would wait for. So
// once the transaction has held the lock for WRITE_TURN while a read is in
// flight, it commits the records written so far with their cursor (the
// state every shorter batch leaves) and the caller writes the rest in a new
// transaction once the reads have had the store.
json write_unit(Quantum& q, std::vector<BatchRecord>& batch, size_t& written, int64_t first, int64_t total,
                const std::string& filename, std::vector<import_prepare::Prepared>& spent) {
    if (written > 0) run(q.check);
    q.store.let_reads_finish(READS_FIRST);
    std::unique_lock guard(q.store.lock);
    const auto began = std::chrono::steady_clock::now();
    q.store.assert_available();
    q.store.assert_epoch(q.epoch, true);
    if (q.store.db->in_transaction()) throw ValueError("Finish the current transaction before changing a manual import");
    // Every batch but the last commits without waiting for the disk. It is
    // atomic with the session's cursor, so a crash of the machine can take
    // back only the latest batches together with their cursor, and the
    // resumed import writes them again; the last batch's normal commit (or
    // any later one) makes them all durable.
    struct Relaxed {
        core::Connection& db;
        int64_t kept = 2;
        bool set = false;
        // Under the store lock.
        void restore() {
            if (!set || db.in_transaction()) return;
            set = false;
            try {
                db.exec("PRAGMA synchronous=" + std::to_string(kept));
            } catch (const core::SqliteError&) {
                // Outside a transaction it does not fail; a destructor must not throw.
            }
        }
        ~Relaxed() { restore(); }
    } relaxed{*q.store.db};
    if (total >= 0 && first + static_cast<int64_t>(batch.size()) < total) {
        relaxed.kept = q.store.db->query_int64("PRAGMA synchronous").value_or(2);
        if (relaxed.kept > 1) {
            q.store.db->exec("PRAGMA synchronous=NORMAL");
            relaxed.set = true;
        }
    }
    json view;
    size_t done = written;
    import_transaction::run_import_transaction(q.store, [&] {
        auto& db = *q.store.db;
        db.exec("BEGIN IMMEDIATE");
        q.store.hud_import_began();
        Session s = detail::load(db, q.id);
        detail::check_lease(s, q.owner, q.lease);
        detail::review_current(db, s, [&] { q.store.assert_available(); });
        if (s["progress"]["records_done"] != first + static_cast<int64_t>(written)) {
            throw ManualImportConflict("The manual import cursor changed");
        }
        json& progress = s["progress"];
        json& counters = s["counters"];
        BindingBatch binding(db, q.id, q.lease, s["source_sha256"], s["index_token"], q.check);
        facts::RememberedTotals totals;
        for (size_t at = written; at < batch.size(); ++at) {
            BatchRecord& record = batch[at];
            run(q.check);
            if (record.ordinal != progress["records_done"]) throw ValueError("Manual record index has a gap");
            import_transaction::ApplyOptions options;
            options.hud_source = s["_review"];
            options.manual_source = {{"id", q.id}, {"ordinal", record.ordinal}, {"lease", q.lease}};
            options.check = q.check ? q.check : Check([&] { q.store.assert_available(); });
            if (!record.ahead.empty()) options.prepared = &record.ahead;
            options.totals = &totals;
            options.spent = &spent;
            const auto result = import_transaction::apply_import_hands(q.store, record.records, record.text, filename,
                                                                       record.provenance, options);
            // A complete import from an upload takes over any open capture
            // of the same hands, as a pasted import does.
            import_capture::protect_external(q.store.import_cache(), result.job_id);
            counters["imported"] = counters["imported"].get<int64_t>() + result.imported;
            counters["duplicates"] = counters["duplicates"].get<int64_t>() + result.duplicates;
            counters["pending"] = counters["pending"].get<int64_t>() + result.pending;
            counters["invalid"] = counters["invalid"].get<int64_t>() + result.invalid;
            progress["records_done"] = progress["records_done"].get<int64_t>() + 1;
            progress["committed_bytes"] = record.end;
            done = at + 1;
            if (done < batch.size() && q.store.reads_in_flight() > 0 &&
                std::chrono::steady_clock::now() - began >= WRITE_TURN) {
                break;
            }
        }
        if (progress["records_done"] == progress["records_total"]) {
            s["state"] = "completed";
            progress["committed_bytes"] = s["total_bytes"];
            detail::release(s);
        } else if (batch.empty()) {
            throw ValueError("Manual record index ended before its declared count");
        }
        detail::save(db, s, false);
        binding.finish();
        view = detail::public_view(s, q.owner);
    });
    q.store.hud_import_committed();
    relaxed.restore();
    written = done;
    return view;
}

// One batch: at most 32 ranges and 16 MiB read and parsed outside the store
// lock, then written by `write_unit`: in one transaction, or in a few when
// reads wait, each atomic with its cursor. While it writes, the following
// batch's ranges, read before, are parsed and prepared beside it for the
// next quantum.
json import_batch(Quantum& q, int64_t size) {
    std::vector<BatchRecord> rows;
    json selection;
    std::string filename;
    int64_t first = 0;
    int64_t total = -1;
    bool reviewed = false;
    {
        std::lock_guard guard(q.store.lock);
        const Session s = q.current();
        first = s["progress"]["records_done"];
        total = s["progress"]["records_total"].is_number_integer() ? s["progress"]["records_total"].get<int64_t>() : -1;
        selection = s["selection"];
        filename = s["filename"];
        reviewed = !s["_review"].is_null();
        auto select = q.store.db->prepare(
            "SELECT ordinal, start, end, sha256 FROM manual_import_ranges WHERE session_id = ?1 AND ordinal >= ?2 "
            "ORDER BY ordinal LIMIT ?3");
        select.bind(1, q.id).bind(2, first).bind(3, 2 * MAX_BATCH_RECORDS);
        while (select.step()) {
            rows.push_back({select.column_int64(0), select.column_int64(1), select.column_int64(2),
                            select.column_text(3), {}, {}, {}, {}});
        }
    }
    SessionSource source(q, size, false);
    std::vector<BatchRecord> batch;
    Spent earlier;
    auto early = take_carried(q, first, reviewed, selection, filename, rows);
    if (early) earlier = std::move(early->spent);
    if (early && !early->batch.empty()) {
        batch = std::move(early->batch);
    } else {
        batch = take_batch(rows, 0, size);
        for (auto& record : batch) {
            read_record(source, record);
            parse_record(record, selection, filename);
        }
        run(q.check);
        prepare_ahead(batch, reviewed, false);
    }
    run(q.check);

    // The following batch: its bytes are read now, through the same checks;
    // parsing and preparing them needs nothing stored.
    std::vector<BatchRecord> next;
    try {
        next = take_batch(rows, batch.size(), size);
        for (auto& record : next) read_record(source, record);
    } catch (const ManualImportInterrupted&) {
        throw;
    } catch (const std::exception&) {
        next.clear();  // its own quantum meets the failure again
    }
    bool next_ready = false;
    std::thread beside;
    if (!next.empty() || !earlier.batch.empty() || !earlier.prepared.empty()) {
        beside = std::thread([&] {
            ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
            try {
                if (!next.empty()) {
                    for (auto& record : next) parse_record(record, selection, filename);
                    prepare_ahead(next, reviewed, true);
                    next_ready = true;
                }
            } catch (...) {
                // Its own quantum prepares it again and reports the failure.
            }
            Spent gone = std::move(earlier);
        });
    }
    struct Join {
        std::thread& thread;
        ~Join() {
            if (thread.joinable()) thread.join();
        }
    } join{beside};

    json view;
    std::vector<import_prepare::Prepared> spent;  // freed once the lock is released
    size_t written = 0;
    do {
        view = write_unit(q, batch, written, first, total, filename, spent);
        q.report(view);
    } while (written < batch.size() && view.value("state", "") == "working");
    if (beside.joinable()) beside.join();
    if (next_ready && view.value("state", "") == "working") {
        keep_carried({&q.store, q.id, q.lease, q.epoch, first + static_cast<int64_t>(batch.size()), reviewed,
                      selection, filename, std::move(next), Spent{std::move(batch), std::move(spent)}});
    }
    return view;
}

// Records the failure of a quantum that still holds its lease.
json record_failure(Quantum& q, const std::exception& error) {
    json view;
    detail::command(q.store, q.epoch, [&] {
        Session s = detail::load(*q.store.db, q.id);
        if (s["state"] != "working" || s["_lease"] != q.lease || s["_owner"] != q.owner) {
            view = detail::public_view(s, q.owner);
            return;
        }
        const std::string message = error.what();
        if (dynamic_cast<const ManualImportReviewRequired*>(&error) != nullptr) {
            s["state"] = "paused";
            s["error"] = {{"code", "review_required"}, {"message", cut(message, 2000)}, {"retryable", true}};
        } else {
            std::string code = "manual_import_failed";
            if (const auto* framing = dynamic_cast<const import_framing::FramingError*>(&error)) code = framing->code();
            if (const auto* conflict = dynamic_cast<const ManualImportConflict*>(&error)) code = conflict->code();
            if (code.empty() || code.size() > 80) code = "manual_import_failed";
            s["state"] = "failed";
            s["error"] = {{"code", code},
                          {"message", message.empty() ? "The manual import failed. Its original bytes were preserved."
                                                      : cut(message, 2000)},
                          {"retryable", false}};
        }
        detail::release(s);
        detail::save(*q.store.db, s, false);
        view = detail::public_view(s, q.owner);
    });
    return view;
}

}  // namespace

json claim(database::Database& store, const json& id, const json& expected_epoch) {
    const std::string key = detail::session_id(id);
    json lease = nullptr;
    detail::command(store, expected_epoch, [&] {
        Session s = detail::load(*store.db, key);
        if (s["state"] != "working" || !s["_owner"].is_null()) return;
        s["_owner"] = detail::owner_of(store);
        s["_lease"] = core::random_hex(32);
        detail::save(*store.db, s, false);
        lease = s["_lease"];
    });
    return lease;
}

json interrupt(database::Database& store, const json& id, const json& lease, const json& reason, const json& expected_epoch) {
    const std::string key = detail::session_id(id);
    json view;
    detail::command(store, expected_epoch, [&] {
        const std::string owner = detail::owner_of(store);
        Session s = detail::load(*store.db, key);
        if (s["state"] != "working" || s["_lease"] != lease || s["_owner"] != owner) {
            view = detail::public_view(s, owner);
            return;
        }
        const std::string text = text_of(reason);
        s["state"] = s["requested_action"] == "cancel" ? "cancelled" : "paused";
        s["requested_action"] = nullptr;
        s["error"] = {{"code", "interrupted"},
                      {"message", text.empty() ? std::string("The import was paused.") : cut(text, 1000)},
                      {"retryable", true}};
        detail::release(s);
        detail::save(*store.db, s, false);
        view = detail::public_view(s, owner);
    });
    return view;
}

json work(database::Database& store, const json& id, const json& lease, const Check& check, const ProgressSink& progress) {
    const std::string key = detail::session_id(id);
    Quantum q{store, key, text_of(lease), {}, {}, check, progress};
    {
        std::lock_guard guard(store.lock);
        store.assert_available();
        q.owner = detail::owner_of(store);
        q.epoch = store.database_epoch;
    }
    const auto stopped = [&](const std::exception& error) {
        return interrupt(store, key, lease, error.what(), q.epoch);
    };
    int64_t size = 0;
    std::string phase;
    try {
        {
            std::lock_guard guard(store.lock);
            size = q.current()["total_bytes"].get<int64_t>();
        }
        run(check);
        std::lock_guard guard(store.lock);
        phase = q.current()["phase"].get<std::string>();
    } catch (const ManualImportInterrupted& error) {
        return stopped(error);
    } catch (const std::exception& error) {
        return record_failure(q, error);
    }
    try {
        if (phase == "import") return import_batch(q, size);
        if (phase == "seal") return seal_pass(q, size);
        if (phase == "preflight") return preflight_pass(q, size);
        throw ValueError("Upload phase has no asynchronous worker");
    } catch (const ManualImportInterrupted& error) {
        return stopped(error);
    } catch (const std::exception& error) {
        return record_failure(q, error);
    }
}

}  // namespace qm::manual_imports
