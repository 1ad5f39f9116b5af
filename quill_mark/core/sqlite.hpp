#pragma once
// The one thin RAII wrapper over the SQLite C API. Every user value goes
// through a bound parameter; SQL text is assembled only from fixed fragments.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_backup;

namespace qm::core {

// A failed SQLite call. `code()` is the extended result code; its low byte
// is the primary code (5 busy, 6 locked, 9 interrupt).
class SqliteError : public std::runtime_error {
public:
    SqliteError(const std::string& message, int code) : std::runtime_error(message), code_(code) {}
    int code() const noexcept { return code_; }
    int primary_code() const noexcept { return code_ & 0xff; }
    bool is_interrupt() const noexcept { return primary_code() == 9; }
    bool is_busy() const noexcept { return primary_code() == 5 || primary_code() == 6; }

private:
    int code_;
};

// A blob is kept as raw bytes in a std::string.
struct Blob {
    std::string bytes;
    bool operator==(const Blob&) const = default;
};

// One SQL value, as passed to and returned by application-defined functions.
using SqlValue = std::variant<std::nullptr_t, int64_t, double, std::string, Blob>;

enum class ColumnType { Integer, Float, Text, Blob, Null };

class Connection;

class Statement {
public:
    Statement() = default;
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1, as in SQL.
    Statement& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
    Statement& bind(int index, int64_t value);
    Statement& bind(int index, double value);
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const Blob& blob);
    Statement& bind(int index, std::nullptr_t);
    Statement& bind(int index, const SqlValue& value);
    // Booleans are never stored as integers by accident.
    Statement& bind(int index, bool) = delete;
    template <typename T>
    Statement& bind(int index, const std::optional<T>& value) {
        if (value) return bind(index, *value);
        return bind(index, nullptr);
    }
    Statement& bind_blob(int index, std::string_view bytes);
    int parameter_index(const std::string& name) const;  // 0 when unknown
    int parameter_count() const;

    // True when a row is available, false when the statement is done.
    bool step();
    // Runs the statement to completion, ignoring any rows.
    void run();
    Statement& reset();
    Statement& clear_bindings();

    int column_count() const;
    std::string column_name(int index) const;
    std::vector<std::string> column_names() const;
    int column_index(std::string_view name) const;  // throws when absent
    ColumnType column_type(int index) const;
    bool column_is_null(int index) const { return column_type(index) == ColumnType::Null; }
    int64_t column_int64(int index) const;
    double column_double(int index) const;
    std::string column_text(int index) const;
    Blob column_blob(int index) const;
    SqlValue column_value(int index) const;
    std::optional<int64_t> column_optional_int64(int index) const;
    std::optional<std::string> column_optional_text(int index) const;

    const std::string& sql() const { return sql_; }
    bool valid() const { return stmt_ != nullptr; }
    // For the few readers that need the C API's raw cells or declared types.
    sqlite3_stmt* handle() const { return stmt_; }

private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* stmt, std::string sql) : db_(db), stmt_(stmt), sql_(std::move(sql)) {}
    void check_bind(int rc) const;
    void check_index(int index) const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    std::string sql_;
};

// How a connection is opened. The defaults are a read-write connection that
// creates the file. A connection may be handed to another thread, but only
// one thread may use it at a time (SQLite does not serialise calls);
// `interrupt` is the exception.
struct OpenOptions {
    bool read_only = false;
    bool create = true;
    bool uri = false;  // the name is a "file:" URI (see file_uri)
};

// A "file:" URI for `path` (made absolute, percent-encoded) with an optional
// query such as "mode=ro" or "immutable=1".
std::string file_uri(const std::string& path, std::string_view query = {});

class Connection {
public:
    Connection() = default;
    explicit Connection(const std::string& filename, OpenOptions options = {});
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();  // closes quietly; call close() to see failures

    bool is_open() const { return db_ != nullptr; }
    // Closes the connection. On failure (statements still open) the
    // connection stays open and SqliteError is raised, so close can be
    // called again later.
    void close();

    void exec(std::string_view sql);  // one or more statements, rows ignored
    Statement prepare(std::string_view sql);

    // Convenience reads of a single value from the first row; nullopt when
    // there is no row or the value is NULL.
    std::optional<int64_t> query_int64(std::string_view sql);
    std::optional<std::string> query_text(std::string_view sql);

    void busy_timeout(int milliseconds);
    // Installs `handler` to run every `steps` virtual-machine steps; a
    // non-zero result aborts the running statement with an interrupt. A
    // handler that throws aborts too. An empty handler removes it.
    void set_progress_handler(int steps, std::function<int()> handler);
    void clear_progress_handler() { set_progress_handler(0, nullptr); }
    // Safe from any thread while the connection is open.
    void interrupt();

    int64_t changes() const;
    int64_t total_changes() const;
    int64_t last_insert_rowid() const;
    bool in_transaction() const;
    bool read_only() const;

    // Where the database stands for this connection. The place moves with
    // every change this connection makes (kept even when rolled back), every
    // commit of another connection and every schema change.
    struct Place {
        int64_t changes = 0;
        int64_t data_version = 0;
        int64_t schema_version = 0;
        bool operator==(const Place&) const = default;
    };
    Place place();

    // Layout checks that passed where the database now stands for this
    // connection, so a check that passed at this place needs no repeating.
    // Only checks outside a write transaction are noted: a savepoint could
    // still undo what they saw.
    bool passed_here(std::string_view check);
    void note_passed(std::string_view check);

    // Deterministic application-defined scalar function; nargs -1 means any.
    using Function = std::function<SqlValue(const std::vector<SqlValue>&)>;
    void create_function(const std::string& name, int nargs, Function function);
    // Whether create_function made `name` with `nargs` on this connection: a
    // function with no captured state need not be made (and kept) again.
    bool has_function(const std::string& name, int nargs) const;

    sqlite3* handle() const { return db_; }

    [[noreturn]] void raise(int rc) const;

private:
    struct Callbacks;
    sqlite3* db_ = nullptr;
    std::unique_ptr<Callbacks> callbacks_;
};

// Online backup of `source` into `destination`, run in steps so that long
// copies can report progress and be cancelled between steps.
class Backup {
public:
    Backup(Connection& destination, Connection& source, const std::string& dest_name = "main",
           const std::string& source_name = "main");
    Backup(const Backup&) = delete;
    Backup& operator=(const Backup&) = delete;
    ~Backup();

    // Copies up to `pages` pages (-1 for all); true when the copy is complete.
    bool step(int pages);
    int remaining() const;
    int page_count() const;
    // Ends the backup and raises any error it left behind.
    void finish();

private:
    Connection* destination_;
    sqlite3_backup* backup_;
};

// The first row of SQLite's quick check of the whole database ("ok" when
// sound): b-tree structure, every record, NOT NULL and column types. CHECK
// constraints are not run again (they held when each row was written, and a
// read-only connection skips them as well): SQLite rebuilds an IN list for
// every row it checks, which made the check of a large store take minutes.
// The connection's own CHECK setting is put back.
std::string quick_check(Connection& db);

// Copies the whole of `source` into `destination` with the online backup,
// `pages` pages a step, waiting 10 ms before repeating a step that found a
// database busy or locked; `after_step(remaining, total)` runs after every
// step and may raise to stop the copy.
void copy_in_steps(Connection& destination, Connection& source, int pages,
                   const std::function<void(int remaining, int total)>& after_step = {});

// A uniquely named savepoint: a fixed prefix followed by 32 random lowercase
// hex characters. release() keeps the work; a guard left without release()
// (an exception) rolls back to the savepoint and releases it. It never ends a
// transaction that its caller opened.
class Savepoint {
public:
    Savepoint(Connection& db, std::string_view prefix);
    // A savepoint with a fixed name, used where the name itself is agreed.
    static Savepoint named(Connection& db, std::string_view name);
    Savepoint(const Savepoint&) = delete;
    Savepoint& operator=(const Savepoint&) = delete;
    ~Savepoint();

    void release();
    void rollback();  // rolls back and releases now
    const std::string& name() const { return name_; }

private:
    struct Fixed {};
    Savepoint(Connection& db, std::string name, Fixed);
    Connection* db_;
    std::string name_;
    bool open_ = false;
};

// Runs `body` inside a savepoint with the given prefix: released when the
// body returns, rolled back when it throws (the exception passes through).
template <typename F>
auto with_savepoint(Connection& db, std::string_view prefix, F&& body) -> decltype(body()) {
    Savepoint savepoint(db, prefix);
    if constexpr (std::is_void_v<decltype(body())>) {
        body();
        savepoint.release();
    } else {
        auto result = body();
        savepoint.release();
        return result;
    }
}

// "MATERIALIZED " when the SQLite library honours the hint (3.35.0 or
// newer), else empty: written before a common table expression's body.
std::string_view materialized_hint();
// "NOT MATERIALIZED " where SQLite reads it, else nothing.
std::string_view not_materialized_hint();

}  // namespace qm::core
