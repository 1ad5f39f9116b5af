#pragma once
// Two pieces for reports that verify stored evidence hand by hand.
//  - ReportSnapshot: a uniquely named savepoint around a whole report on the
//    report's connection, proving at the end that the report read one
//    unchanged snapshot (no write through the connection, no schema change,
//    the same source revision and connection); any difference is a 409.
//  - TypedSourceBatch: for a window of at most 64 hands, one grouped query
//    per evidence table that prefetches those hands' rows within row and
//    byte budgets. A pure accelerator: for every table and hand it answers
//    exactly the rows the per-hand query would, in the same order, or
//    nothing, and the caller then runs its own query. A budget that runs out
//    changes only the speed, never an answer.
// `candidate_windows` cuts a report's ordered candidate rows into windows.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/sqlite.hpp"

namespace qm::report_snapshots {

// The report did not read one unchanged snapshot, or a batch outlived it.
// Answered 409, like the alias-scope conflicts of the statistics reads.
class SnapshotConflict : public core::ConflictError {
public:
    using core::ConflictError::ConflictError;
};

inline constexpr std::size_t MAX_HANDS = 64;
inline constexpr int64_t MAX_CACHE_ROWS = 32768;
inline constexpr int64_t MAX_CACHE_BYTES = 16777216;
inline constexpr std::size_t MAX_CANDIDATE_ROWS = 4096;
inline constexpr int64_t MAX_CANDIDATE_BYTES = 2097152;

// What a snapshot needs of the report service it runs for: the connection
// the service reads now, its admitted source revision and its check (which
// raises when the report must stop).
class ReportSource {
public:
    virtual ~ReportSource() = default;
    virtual core::Connection& report_connection() const = 0;
    virtual std::optional<std::string> report_revision() const = 0;
    virtual void report_check() const = 0;
};

class ReportSnapshot {
public:
    explicit ReportSnapshot(const ReportSource& service);
    ReportSnapshot(const ReportSnapshot&) = delete;
    ReportSnapshot& operator=(const ReportSnapshot&) = delete;
    // Left open (a caller that never exited): rolled back quietly.
    ~ReportSnapshot();

    void enter();
    // After a successful report: verified, then released (conflicts raise);
    // after a failed one: rolled back and released, nothing raised.
    void exit(bool succeeded);
    // Verifies the snapshot, runs the service's check, verifies again.
    void check();

    bool closed() const { return closed_; }
    const ReportSource& service() const { return *service_; }
    core::Connection& db() const { return *db_; }
    const std::string& name() const { return name_; }

private:
    void verify() const;
    void abandon() noexcept;

    const ReportSource* service_;
    core::Connection* db_;
    bool closed_ = true;
    std::string name_;
    int64_t changes_ = 0;
    std::optional<std::string> revision_;
    int64_t schema_cookie_ = 0;
    int64_t temp_schema_cookie_ = 0;
};

// Runs `body(snapshot)` inside a report snapshot of `service`: its own error
// passes through unchanged; after success the snapshot's conflicts raise.
template <typename F>
auto report_snapshot(const ReportSource& service, F&& body) -> decltype(body(std::declval<ReportSnapshot&>())) {
    ReportSnapshot snapshot(service);
    snapshot.enter();
    using Result = decltype(body(snapshot));
    try {
        if constexpr (std::is_void_v<Result>) {
            body(snapshot);
            snapshot.exit(true);
        } else {
            Result result = body(snapshot);
            snapshot.exit(true);
            return result;
        }
    } catch (...) {
        if (!snapshot.closed()) snapshot.exit(false);
        throw;
    }
}

// The column names shared by every row of one source (a table read or a
// statement), in the source's order.
class Columns {
public:
    explicit Columns(std::vector<std::string> names) : names_(std::move(names)) {}
    const std::vector<std::string>& names() const { return names_; }
    std::size_t size() const { return names_.size(); }
    // The position of `name`, or -1 when the source has no such column.
    int index(std::string_view name) const;

private:
    std::vector<std::string> names_;
};

// SQLite's order of two values under the binary collation: null, numbers by
// value, texts by bytes, blobs; negative, zero or positive.
int compare_values(const core::SqlValue& a, const core::SqlValue& b);

// What SQLite's length(CAST(value AS BLOB)) answers for a value read from
// `db`: bytes of a text or blob, characters of an integer's decimal form, 0
// for null. Counted here without a query, except for a real.
int64_t stored_length(core::Connection& db, const core::SqlValue& value);

// The column set of a statement's result.
std::shared_ptr<const Columns> columns_of(const core::Statement& statement);

// One row as its values in its source's column order. Rows of one source
// share their Columns, so a row costs one vector, not a map node per value.
class Row {
public:
    Row() = default;
    Row(std::shared_ptr<const Columns> columns, std::vector<core::SqlValue> values);
    // Every column of the statement's current row.
    Row(std::shared_ptr<const Columns> columns, const core::Statement& statement);

    // The value of column `name` (a null value when the row has none). A
    // name scan: hot readers resolve positions once with `Positions`.
    const core::SqlValue& operator[](std::string_view name) const { return at(index(name)); }
    // The value at a resolved position; -1 reads as a null value.
    const core::SqlValue& at(int position) const;
    int index(std::string_view name) const { return columns_ ? columns_->index(name) : -1; }
    bool contains(std::string_view name) const { return index(name) >= 0; }

    const std::shared_ptr<const Columns>& columns() const { return columns_; }
    const std::vector<core::SqlValue>& values() const { return values_; }
    std::size_t size() const { return values_.size(); }

    // The same column names with the same values.
    friend bool operator==(const Row& a, const Row& b);

private:
    std::shared_ptr<const Columns> columns_;
    std::vector<core::SqlValue> values_;
};

// The positions of fixed column names in the rows a reader meets, resolved
// again only when a row of another column set arrives (a new batch or
// statement), so a reader pays the name lookups once per source.
template <std::size_t N>
class Positions {
public:
    explicit Positions(const std::array<std::string_view, N>& names) : names_(names) { positions_.fill(-1); }
    const std::array<int, N>& of(const Row& row) {
        if (row.columns() != columns_) {
            columns_ = row.columns();  // held, so a freed set's address is never mistaken for it
            for (std::size_t i = 0; i < N; ++i) positions_[i] = row.index(names_[i]);
        }
        return positions_;
    }

private:
    std::array<std::string_view, N> names_;
    std::shared_ptr<const Columns> columns_;
    std::array<int, N> positions_{};
};

class TypedSourceBatch {
public:
    // ValueError "A typed source batch requires at most64 exact
    // snapshot-owned hand IDs" for a snapshot of another service or
    // connection, more than 64 distinct ids, or an id that is not an exact
    // signed 64-bit integer.
    TypedSourceBatch(const ReportSource& service, const nlohmann::json& ids, ReportSnapshot& snapshot);
    TypedSourceBatch(const TypedSourceBatch&) = delete;
    TypedSourceBatch& operator=(const TypedSourceBatch&) = delete;

    // Prefetches every descriptor; any failure closes the batch and raises.
    void enter();
    void close();

    // The hand's rows of the cache `name` (fresh copies, in the per-hand
    // query's order): an empty list for a cached hand without rows, nullopt
    // when not cached (the caller queries itself).
    std::optional<std::vector<Row>> rows(std::string_view name, int64_t ident);
    // The same rows without copying them, valid until the batch closes;
    // nullptr when not cached.
    const std::vector<Row>* cached_rows(std::string_view name, int64_t ident);
    // The summed byte length of the fact kind's columns over the hand's rows.
    std::optional<int64_t> fact_size(std::string_view kind, int64_t ident);
    // The hand's fact rows as value arrays in the kind's column order,
    // sorted by its order columns as SQLite orders values.
    std::optional<std::vector<std::vector<core::SqlValue>>> fact_rows(std::string_view kind, int64_t ident);

    const ReportSource& service() const { return *service_; }
    core::Connection& db() const { return *db_; }
    const std::vector<int64_t>& ids() const { return ids_; }
    bool cached(std::string_view name, int64_t ident) const;

    struct Descriptor;  // one evidence table's prefetch

private:
    void batch_check();
    void prefetch(const Descriptor& descriptor);
    std::set<std::string> eligible_tables();

    const ReportSource* service_;
    ReportSnapshot* snapshot_;
    core::Connection* db_;
    std::vector<int64_t> ids_;
    std::set<std::string> eligible_;
    std::map<std::string, std::map<int64_t, std::vector<Row>>, std::less<>> cache_;
    std::map<std::string, std::map<int64_t, int64_t>, std::less<>> fact_sizes_;
    int64_t cached_rows_ = 0;
    int64_t cached_bytes_ = 0;
    bool closed_ = false;
};

// Runs `body(batch)` with a prefetched batch, closed afterwards in any case.
template <typename F>
auto typed_source_batch(const ReportSource& service, const nlohmann::json& ids, ReportSnapshot& snapshot, F&& body)
    -> decltype(body(std::declval<TypedSourceBatch&>())) {
    TypedSourceBatch batch(service, ids, snapshot);
    batch.enter();
    struct Closer {
        TypedSourceBatch& batch;
        ~Closer() { batch.close(); }
    } closer{batch};
    return body(batch);
}

// A candidate row of a report's cursor: its values by column; it must carry
// an integer `hand_row_id`.
using CandidateRow = Row;
// Windows of at most 64 distinct hands, 4,096 rows and 2 MiB of row bytes,
// in the cursor's order; a row larger than 2 MiB is a window of its own.
// `next` yields rows until nullopt; `window` receives each window; the
// snapshot's check runs for every row.
void candidate_windows(const std::function<std::optional<CandidateRow>()>& next, ReportSnapshot& snapshot,
                       const std::function<void(std::vector<CandidateRow>&)>& window);

}  // namespace qm::report_snapshots
