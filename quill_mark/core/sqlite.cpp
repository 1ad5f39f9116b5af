/*
 * Wraps the SQLite C interface in owning objects that turn error codes into SqliteError. A
 * Connection opens the database, prepares Statements and keeps on the heap the callback objects
 * whose addresses SQLite holds; a Statement binds, steps and reads columns, with SqlValue as the
 * common form for values in both directions. Backup, BlobReader and Savepoint borrow a connection
 * and end their SQLite counterpart in the destructor, so they must not outlive it. The check and
 * copy functions near the end are built from these parts.
 */
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/core/sqlite_blob.hpp"
#include "quill_mark/core/sqlite_read_ahead.hpp"

#include "quill_mark/core/hashing.hpp"

#include <sqlite3.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <thread>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

namespace qm::core {

namespace {

// Extended codes carry the primary code in their low byte: 517 (SQLITE_BUSY_SNAPSHOT) & 0xff is 5
// (SQLITE_BUSY). Only when the low bytes agree does the connection's message belong to `rc`;
// otherwise the generic text for `rc` is used.
[[noreturn]] void raise_from(sqlite3* db, int rc) {
    if (db != nullptr) {
        const int code = sqlite3_extended_errcode(db);
        // The connection's last error may belong to an earlier call when the
        // failing function does not set it (bind misuse, for instance).
        if ((code & 0xff) == (rc & 0xff)) throw SqliteError(sqlite3_errmsg(db), code);
    }
    throw SqliteError(sqlite3_errstr(rc), rc);
}

int open_flags(const OpenOptions& options) {
    int flags = options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
    // SQLite does not accept the create flag together with read-only, so read_only takes
    // precedence.
    if (options.create && !options.read_only) flags |= SQLITE_OPEN_CREATE;
    if (options.uri) flags |= SQLITE_OPEN_URI;
    // No per-connection mutex: a connection may move between threads but is
    // used by one at a time (the store's under its lock, a report reader's
    // lease by its owner), and SQLite's interrupt needs none. The mutex cost
    // a lock on every step and every column read.
    flags |= SQLITE_OPEN_NOMUTEX;
    return flags;
}

SqlValue value_of(sqlite3_value* value) {
    switch (sqlite3_value_type(value)) {
        case SQLITE_INTEGER:
            return static_cast<int64_t>(sqlite3_value_int64(value));
        case SQLITE_FLOAT:
            return sqlite3_value_double(value);
        case SQLITE_TEXT: {
            // The text is fetched before its byte count, because fetching may convert the value
            // and change its length. The copy is needed since the buffer belongs to SQLite.
            const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
            return std::string(text, static_cast<size_t>(sqlite3_value_bytes(value)));
        }
        case SQLITE_BLOB: {
            const auto* data = static_cast<const char*>(sqlite3_value_blob(value));
            const auto size = static_cast<size_t>(sqlite3_value_bytes(value));
            // SQLite returns a null pointer for a zero-length blob; it stays an empty Blob here
            // and does not become NULL.
            return Blob{data == nullptr ? std::string() : std::string(data, size)};
        }
        default:
            return nullptr;
    }
}

// SQLITE_TRANSIENT makes SQLite copy the bytes before the call returns, because `value` may be a
// temporary that is gone once the callback ends.
void set_result(sqlite3_context* context, const SqlValue& value) {
    struct Visitor {
        sqlite3_context* context;
        void operator()(std::nullptr_t) const { sqlite3_result_null(context); }
        void operator()(int64_t v) const { sqlite3_result_int64(context, v); }
        void operator()(double v) const { sqlite3_result_double(context, v); }
        void operator()(const std::string& v) const {
            sqlite3_result_text64(context, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        }
        void operator()(const Blob& v) const {
            sqlite3_result_blob64(context, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT);
        }
    };
    std::visit(Visitor{context}, value);
}

}  // namespace

// ---------------------------------------------------------------- Statement

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), sql_(std::move(other.sql_)) {
    // The emptied source finalizes nothing in its destructor, and stepping it raises
    // SQLITE_MISUSE.
    other.db_ = nullptr;
    other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        // The statement held so far is finalized before its pointer is overwritten; without the
        // self-assignment test this would destroy the statement being assigned.
        if (stmt_ != nullptr) sqlite3_finalize(stmt_);
        db_ = other.db_;
        stmt_ = other.stmt_;
        sql_ = std::move(other.sql_);
        other.db_ = nullptr;
        other.stmt_ = nullptr;
    }
    return *this;
}

Statement::~Statement() {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

void Statement::check_bind(int rc) const {
    if (rc != SQLITE_OK) raise_from(db_, rc);
}

// SQLite's column readers give a NULL-like value for a bad index instead of an error code, so the
// range is checked here. Column indexes start at 0.
void Statement::check_index(int index) const {
    if (stmt_ == nullptr) throw SqliteError("statement is not prepared", SQLITE_MISUSE);
    if (index < 0 || index >= sqlite3_column_count(stmt_)) {
        throw SqliteError("column index out of range", SQLITE_RANGE);
    }
}

// Parameter indexes start at 1, unlike column indexes. A statement that has been stepped must be
// reset before it is bound again, or SQLite answers with SQLITE_MISUSE.
Statement& Statement::bind(int index, int64_t value) {
    check_bind(sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, double value) {
    check_bind(sqlite3_bind_double(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
    // The bytes are copied, so the viewed text may go away before the statement is stepped.
    check_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind(int index, const Blob& blob) { return bind_blob(index, blob.bytes); }

Statement& Statement::bind_blob(int index, std::string_view bytes) {
    // A zero-length blob must stay a blob, not NULL: give SQLite a non-null pointer.
    static const char empty = 0;
    const char* data = bytes.empty() ? &empty : bytes.data();
    check_bind(sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT));
    return *this;
}

Statement& Statement::bind(int index, std::nullptr_t) {
    check_bind(sqlite3_bind_null(stmt_, index));
    return *this;
}

Statement& Statement::bind(int index, const SqlValue& value) {
    std::visit([&](const auto& v) { bind(index, v); }, value);
    return *this;
}

// The name includes its prefix, as in ":id". An unknown name gives 0, which is no valid index, so
// binding with it raises.
int Statement::parameter_index(const std::string& name) const {
    return sqlite3_bind_parameter_index(stmt_, name.c_str());
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

bool Statement::step() {
    if (stmt_ == nullptr) throw SqliteError("statement is not prepared", SQLITE_MISUSE);
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Reset so that the statement can be reused; the error stays reported.
    const int code = sqlite3_extended_errcode(db_);
    std::string message = sqlite3_errmsg(db_);
    sqlite3_reset(stmt_);
    throw SqliteError(message, code);
}

// Discards the rows. The statement is left at its end, not reset, so call reset before binding new
// values.
void Statement::run() {
    while (step()) {
    }
}

Statement& Statement::reset() {
    // The return code only repeats the failure of the last step, which step has already thrown.
    // Bindings survive a reset; clear_bindings sets them to NULL.
    sqlite3_reset(stmt_);
    return *this;
}

Statement& Statement::clear_bindings() {
    sqlite3_clear_bindings(stmt_);
    return *this;
}

int Statement::column_count() const { return stmt_ == nullptr ? 0 : sqlite3_column_count(stmt_); }

std::string Statement::column_name(int index) const {
    check_index(index);
    return sqlite3_column_name(stmt_, index);
}

std::vector<std::string> Statement::column_names() const {
    std::vector<std::string> names;
    for (int i = 0; i < column_count(); ++i) names.emplace_back(sqlite3_column_name(stmt_, i));
    return names;
}

// Compares names exactly, case included, and the first of several equal names wins. It scans the
// columns on each call, so look an index up once before a loop over many rows.
int Statement::column_index(std::string_view name) const {
    for (int i = 0; i < column_count(); ++i) {
        if (name == sqlite3_column_name(stmt_, i)) return i;
    }
    throw SqliteError("no such column: " + std::string(name), SQLITE_RANGE);
}

ColumnType Statement::column_type(int index) const {
    check_index(index);
    switch (sqlite3_column_type(stmt_, index)) {
        case SQLITE_INTEGER: return ColumnType::Integer;
        case SQLITE_FLOAT: return ColumnType::Float;
        case SQLITE_TEXT: return ColumnType::Text;
        case SQLITE_BLOB: return ColumnType::Blob;
        default: return ColumnType::Null;
    }
}

// SQLite converts other types: NULL reads as 0 and the text "12abc" as 12. Use
// column_optional_int64 where NULL must be told apart from 0.
int64_t Statement::column_int64(int index) const {
    check_index(index);
    return sqlite3_column_int64(stmt_, index);
}

double Statement::column_double(int index) const {
    check_index(index);
    return sqlite3_column_double(stmt_, index);
}

std::string Statement::column_text(int index) const {
    check_index(index);
    // As in value_of, the text is read before its length. The byte count keeps embedded zero
    // bytes; NULL comes back as an empty string.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    if (text == nullptr) return {};
    return std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, index)));
}

Blob Statement::column_blob(int index) const {
    check_index(index);
    const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, index));
    // NULL and a zero-length blob both end here as an empty Blob; column_value keeps them apart
    // because it looks at the type.
    if (data == nullptr) return {};
    return Blob{std::string(data, static_cast<size_t>(sqlite3_column_bytes(stmt_, index)))};
}

SqlValue Statement::column_value(int index) const {
    check_index(index);
    return value_of(sqlite3_column_value(stmt_, index));
}

std::optional<int64_t> Statement::column_optional_int64(int index) const {
    if (column_is_null(index)) return std::nullopt;
    return column_int64(index);
}

std::optional<std::string> Statement::column_optional_text(int index) const {
    if (column_is_null(index)) return std::nullopt;
    return column_text(index);
}

// --------------------------------------------------------------- Connection

struct Connection::Callbacks {
    // SQLite holds the address of this member. The struct sits behind a unique_ptr, so moving a
    // Connection leaves that address valid.
    std::function<int()> progress;
    // SQLite also points at each Function, so each has its own allocation: growing the vector
    // moves the pointers, not the functions.
    std::vector<std::unique_ptr<Function>> functions;
    // Name and argument count of each function created on this connection.
    std::set<std::pair<std::string, int>, std::less<>> function_names;
    // The place at which each named check last passed, compared by passed_here.
    std::map<std::string, Place, std::less<>> passed;
};

namespace {

// A nonzero result makes SQLite stop the running statement with SQLITE_INTERRUPT. Exceptions must
// not travel through SQLite's C frames, so a handler that throws counts as a request to stop.
int progress_trampoline(void* data) {
    auto* handler = static_cast<std::function<int()>*>(data);
    try {
        return (*handler)() != 0 ? 1 : 0;
    } catch (...) {
        return 1;
    }
}

// Copies the arguments into SqlValues, calls the function and hands its result back. A thrown
// exception becomes an SQL error of the calling statement, since it must not cross SQLite's C
// code; SQLite copies the message.
void function_trampoline(sqlite3_context* context, int argc, sqlite3_value** argv) {
    auto* function = static_cast<Connection::Function*>(sqlite3_user_data(context));
    try {
        std::vector<SqlValue> args;
        args.reserve(static_cast<size_t>(argc));
        for (int i = 0; i < argc; ++i) args.push_back(value_of(argv[i]));
        set_result(context, (*function)(args));
    } catch (const std::exception& error) {
        sqlite3_result_error(context, error.what(), -1);
    } catch (...) {
        sqlite3_result_error(context, "application-defined function failed", -1);
    }
}

}  // namespace

// Percent-encodes the absolute path byte by byte: a space, 0x20, gives the digits 2 and 0 and so
// "%20". Left as they are, "?" or "#" in a folder name would end the path part of the URI. The
// query is appended unchanged, so the caller must encode it.
std::string file_uri(const std::string& path, std::string_view query) {
    const std::string absolute = std::filesystem::absolute(path).string();
    static const char hex[] = "0123456789ABCDEF";
    std::string uri = "file:";
    for (unsigned char c : absolute) {
        if (std::isalnum(c) != 0 || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 0xf];
        }
    }
    if (!query.empty()) {
        uri += '?';
        uri += query;
    }
    return uri;
}

namespace {

// Before the library's first use: no bulk page-cache allocation per cache.
// Every ephemeral b-tree (a CHECK with an IN list builds one on each
// execution of a write) would otherwise allocate, touch and free a block of
// tens of pages, which dominated the import's write time. Pages are then
// allocated as they are needed.
// Savepoint and statement journals keep SQLite's own spill size: the
// library moves a journal to its temporary file in chunks of the spill size
// and writes at most 128 KiB at once, so a larger spill size made every
// journal that outgrew it fail with "database or disk is full" (a migration
// or a bulk update of a few thousand hands). The setting is refused,
// harmlessly, once SQLite is running.
void configure_library_once() {
    // A function-local static is initialized once, even when several threads open their first
    // connection at the same time.
    static const bool configured = [] {
        sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
        return true;
    }();
    (void)configured;
}

}  // namespace

Connection::Connection(const std::string& filename, OpenOptions options)
    : callbacks_(std::make_unique<Callbacks>()) {
    configure_library_once();
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(filename.c_str(), &db, open_flags(options), nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which holds the detailed message and has to
        // be closed. Message and code are therefore copied first; closing a null handle does
        // nothing.
        std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        const int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
        sqlite3_close_v2(db);
        throw SqliteError(message, code);
    }
    sqlite3_extended_result_codes(db, 1);
    db_ = db;
}

Connection::Connection(Connection&& other) noexcept
    : db_(other.db_), callbacks_(std::move(other.callbacks_)) {
    other.db_ = nullptr;
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        // Closed before callbacks_ is replaced, because that assignment frees functions the old
        // handle still points to.
        if (db_ != nullptr) sqlite3_close_v2(db_);
        db_ = other.db_;
        callbacks_ = std::move(other.callbacks_);
        other.db_ = nullptr;
    }
    return *this;
}

Connection::~Connection() {
    // The handle is closed here, before the members are destroyed. sqlite3_close_v2 accepts open
    // statements and puts off the real close until they are finalized, whereas close() reports
    // them.
    if (db_ != nullptr) sqlite3_close_v2(db_);
}

void Connection::close() {
    if (db_ == nullptr) return;
    // Fails with SQLITE_BUSY while statements, BLOB handles or backups are still open. The
    // exception then leaves db_ and the callbacks in place, so the connection remains usable and
    // close can be repeated.
    const int rc = sqlite3_close(db_);
    if (rc != SQLITE_OK) raise_from(db_, rc);
    db_ = nullptr;
    callbacks_.reset();
}

[[noreturn]] void Connection::raise(int rc) const { raise_from(db_, rc); }

// Runs several statements separated by ";" and stops at the first failure. Outside a transaction,
// the statements before it keep their effect. The copy supplies the terminating zero sqlite3_exec
// needs.
void Connection::exec(std::string_view sql) {
    const std::string text(sql);
    char* error = nullptr;
    const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        const int code = sqlite3_extended_errcode(db_);
        std::string message = error != nullptr ? error : sqlite3_errstr(rc);
        sqlite3_free(error);
        throw SqliteError(message, (code & 0xff) == (rc & 0xff) ? code : rc);
    }
}

Statement Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    // Compiles the first statement only; text after it is ignored, because no tail pointer is
    // requested. Blank text or a lone comment succeeds with a null statement, which the check
    // below turns into an error.
    const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) raise_from(db_, rc);
    if (stmt == nullptr) throw SqliteError("statement text is empty", SQLITE_MISUSE);
    return Statement(db_, stmt, std::string(sql));
}

// Reads the first column of the first row. No row and a NULL value both give nullopt, so a caller
// cannot tell them apart.
std::optional<int64_t> Connection::query_int64(std::string_view sql) {
    Statement statement = prepare(sql);
    if (!statement.step()) return std::nullopt;
    return statement.column_optional_int64(0);
}

std::optional<std::string> Connection::query_text(std::string_view sql) {
    Statement statement = prepare(sql);
    if (!statement.step()) return std::nullopt;
    return statement.column_optional_text(0);
}

void Connection::busy_timeout(int milliseconds) {
    const int rc = sqlite3_busy_timeout(db_, milliseconds);
    if (rc != SQLITE_OK) raise_from(db_, rc);
}

// The handler is called about once per `steps` virtual machine instructions while a statement
// runs. An empty handler or a `steps` of zero or less removes the current one.
void Connection::set_progress_handler(int steps, std::function<int()> handler) {
    if (db_ == nullptr) return;
    if (!handler || steps <= 0) {
        sqlite3_progress_handler(db_, 0, nullptr, nullptr);
        callbacks_->progress = nullptr;
        return;
    }
    // Detach first so the old handler is never called while being replaced.
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    // SQLite gets the address of this stored copy, so it must be in place before the registration
    // below.
    callbacks_->progress = std::move(handler);
    sqlite3_progress_handler(db_, steps, progress_trampoline, &callbacks_->progress);
}

// May be called from another thread to stop running statements, provided the connection is not
// closed meanwhile.
void Connection::interrupt() {
    if (db_ != nullptr) sqlite3_interrupt(db_);
}

int64_t Connection::changes() const { return sqlite3_changes64(db_); }
namespace {

int64_t pragma_value(Connection& db, const char* sql) { return db.query_int64(sql).value_or(-1); }

}  // namespace

// Three counters that together mark the state of the database as seen here: total_changes grows
// with rows this connection writes, data_version changes when another connection commits, and
// schema_version changes with the schema.
Connection::Place Connection::place() {
    return {total_changes(), pragma_value(*this, "PRAGMA data_version"), pragma_value(*this, "PRAGMA schema_version")};
}

// True when the check was noted earlier and none of the three counters has moved since. If it was
// noted at total_changes 12, inserting one row makes 13 and the check has to run again.
bool Connection::passed_here(std::string_view check) {
    const auto found = callbacks_->passed.find(check);
    if (found == callbacks_->passed.end()) return false;
    return found->second == place();
}

void Connection::note_passed(std::string_view check) {
    // A result seen inside a write transaction is not noted. A rollback does not lower
    // total_changes, so the place could still match after the checked rows had been undone.
    if (sqlite3_txn_state(db_, "main") == SQLITE_TXN_WRITE) return;
    callbacks_->passed.insert_or_assign(std::string(check), place());
}

int64_t Connection::total_changes() const { return sqlite3_total_changes64(db_); }
int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
// SQLite turns autocommit off for an outermost savepoint as well as for BEGIN, so both count as a
// transaction.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
bool Connection::read_only() const { return sqlite3_db_readonly(db_, "main") == 1; }

// SQLITE_DETERMINISTIC promises equal results for equal arguments, and SQLite may then reuse a
// result: do not register functions that read a clock or random numbers. On failure `owned` frees
// the function; on success it is kept until the callbacks go.
void Connection::create_function(const std::string& name, int nargs, Function function) {
    auto owned = std::make_unique<Function>(std::move(function));
    const int rc = sqlite3_create_function_v2(db_, name.c_str(), nargs, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                              owned.get(), function_trampoline, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) raise_from(db_, rc);
    callbacks_->functions.push_back(std::move(owned));
    callbacks_->function_names.emplace(name, nargs);
}

// Matches the exact spelling and count used at creation; a function created with -1 for a variable
// number of arguments is found only by asking for -1.
bool Connection::has_function(const std::string& name, int nargs) const {
    return callbacks_->function_names.contains(std::pair{name, nargs});
}

// ------------------------------------------------------------------- Backup

Backup::Backup(Connection& destination, Connection& source, const std::string& dest_name,
               const std::string& source_name)
    : destination_(&destination),
      backup_(sqlite3_backup_init(destination.handle(), dest_name.c_str(), source.handle(), source_name.c_str())) {
    // sqlite3_backup_init leaves its error on the destination, even when the cause is the source.
    if (backup_ == nullptr) raise_from(destination.handle(), sqlite3_errcode(destination.handle()));
}

Backup::~Backup() {
    // Ending an unfinished backup rolls the destination's write back. A failure cannot be reported
    // from here, so call finish() after a complete copy.
    if (backup_ != nullptr) sqlite3_backup_finish(backup_);
}

// Switches CHECK constraints off while the check runs, so it examines the file's structure without
// evaluating them, then on again; a connection that already ignored them is left as found. The
// result is the first row only: "ok", or the first problem.
std::string quick_check(Connection& db) {
    const bool ignoring = db.query_int64("PRAGMA ignore_check_constraints").value_or(0) != 0;
    if (ignoring) return db.query_text("PRAGMA quick_check").value_or("");
    db.exec("PRAGMA ignore_check_constraints=ON");
    std::string first;
    try {
        first = db.query_text("PRAGMA quick_check").value_or("");
    } catch (...) {
        try {
            db.exec("PRAGMA ignore_check_constraints=OFF");
        } catch (const SqliteError&) {
            // The check's own failure is the one passed on.
        }
        throw;
    }
    db.exec("PRAGMA ignore_check_constraints=OFF");
    return first;
}

// Runs quick_check on the calling thread while a second thread reads the file from start to end
// and discards the bytes, so that pages are likely to be in the system's cache when the check asks
// for them. The answer comes from quick_check alone; each failure to read ahead just falls back to
// it.
std::string quick_check_read_ahead(Connection& db) {
    // The file is read through SQLite's own VFS on a handle of its own, not a
    // plain descriptor: closing any descriptor of a file drops every POSIX
    // lock this process holds on it (a restore's exclusive lock among them),
    // and the VFS defers such a close until SQLite's locks are released.
    const char* name = sqlite3_db_filename(db.handle(), "main");
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    // In-memory and temporary databases have no file name, so there is nothing to read ahead.
    if (name == nullptr || *name == '\0' || vfs == nullptr) return quick_check(db);
    // The VFS states how large its file object is. Zeroed storage leaves pMethods null until xOpen
    // sets it; a failed open that did set it still requires xClose.
    std::unique_ptr<char[]> storage(new char[static_cast<size_t>(vfs->szOsFile)]());
    auto* file = reinterpret_cast<sqlite3_file*>(storage.get());
    int opened = 0;
    if (vfs->xOpen(vfs, name, file, SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_DB, &opened) != SQLITE_OK) {
        if (file->pMethods != nullptr) file->pMethods->xClose(file);
        return quick_check(db);
    }
    std::atomic<bool> done{false};
    std::thread reader;
    try {
        reader = std::thread([file, &done] {
            sqlite3_int64 size = 0;
            if (file->pMethods->xFileSize(file, &size) != SQLITE_OK) return;
            std::vector<char> buffer(4 << 20);
            // Reads in chunks of 4 MiB. A 10 MiB file is read at 0, 4 and 8 MiB; the third read is
            // short, which SQLite reports as an error code, and the loop ends with the whole file
            // read.
            for (sqlite3_int64 offset = 0; offset < size && !done.load(std::memory_order_relaxed);
                 offset += static_cast<sqlite3_int64>(buffer.size())) {
                if (file->pMethods->xRead(file, buffer.data(), static_cast<int>(buffer.size()), offset) != SQLITE_OK) {
                    break;
                }
            }
        });
    } catch (const std::system_error&) {
        // No thread to spare: the check alone still answers.
    }
    // The order matters: the flag ends the loop after the current chunk, the join waits for the
    // thread, and only then may the file it reads be closed. Without a started thread the join is
    // skipped.
    const auto stop = [&] {
        done = true;
        if (reader.joinable()) reader.join();
        file->pMethods->xClose(file);
    };
    try {
        std::string first = quick_check(db);
        stop();
        return first;
    } catch (...) {
        stop();
        throw;
    }
}

// Copies up to `pages` pages at a time and reports progress after each step: 10 pages in steps of
// 4 give 6, 2 and 0 remaining. A busy database is retried every 10 ms without limit and without a
// report; other errors, and exceptions from `after_step`, abandon the copy through Backup's
// destructor.
void copy_in_steps(Connection& destination, Connection& source, int pages,
                   const std::function<void(int remaining, int total)>& after_step) {
    Backup copy(destination, source);
    while (true) {
        bool finished = false;
        try {
            finished = copy.step(pages);
        } catch (const SqliteError& error) {
            if (!error.is_busy()) throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (after_step) after_step(copy.remaining(), copy.page_count());
        if (finished) break;
    }
    // Called explicitly because the destructor would drop an error from the final result.
    copy.finish();
}

bool Backup::step(int pages) {
    if (backup_ == nullptr) return true;
    const int rc = sqlite3_backup_step(backup_, pages);
    if (rc == SQLITE_DONE) return true;
    if (rc == SQLITE_OK) return false;
    throw SqliteError(sqlite3_errstr(rc), rc);
}

// SQLite updates both figures only during a step, so they are 0 before the first one and may be
// stale between steps.
int Backup::remaining() const { return backup_ == nullptr ? 0 : sqlite3_backup_remaining(backup_); }
int Backup::page_count() const { return backup_ == nullptr ? 0 : sqlite3_backup_pagecount(backup_); }

void Backup::finish() {
    if (backup_ == nullptr) return;
    const int rc = sqlite3_backup_finish(backup_);
    // Cleared before the possible exception, so the destructor does not finish the same backup
    // twice.
    backup_ = nullptr;
    if (rc != SQLITE_OK) raise_from(destination_->handle(), rc);
}

// --------------------------------------------------------------- BlobReader

BlobReader::BlobReader(Connection& db, const std::string& table, const std::string& column, int64_t rowid)
    : db_(db.handle()) {
    // The 0 opens the value for reading only. A missing row, or a value that is neither text nor a
    // blob, fails here.
    const int rc = sqlite3_blob_open(db_, "main", table.c_str(), column.c_str(), rowid, 0, &blob_);
    if (rc != SQLITE_OK) {
        blob_ = nullptr;
        raise_from(db_, rc);
    }
}

BlobReader::~BlobReader() { close(); }

void BlobReader::close() {
    if (blob_ != nullptr) sqlite3_blob_close(blob_);
    blob_ = nullptr;
}

int64_t BlobReader::size() const { return blob_ == nullptr ? 0 : sqlite3_blob_bytes(blob_); }

std::string BlobReader::read(int64_t offset, int64_t length) const {
    if (blob_ == nullptr) throw SqliteError("BLOB handle is closed", SQLITE_MISUSE);
    // The limits keep the casts to int below exact. A range past the end of the value is an error
    // from SQLite, not a short result: 10 bytes at offset 95 of a 100-byte value raise.
    if (offset < 0 || length < 0 || length > INT32_MAX || offset > INT32_MAX) {
        throw SqliteError("BLOB read out of range", SQLITE_RANGE);
    }
    std::string out(static_cast<size_t>(length), '\0');
    const int rc = sqlite3_blob_read(blob_, out.data(), static_cast<int>(length), static_cast<int>(offset));
    if (rc != SQLITE_OK) throw SqliteError(sqlite3_errstr(rc), rc);
    return out;
}

// ---------------------------------------------------------------- Savepoint

namespace {

// Savepoint names are fixed fragments: letters, digits and underscores only.
std::string checked_name(std::string_view name) {
    // The name becomes part of the SQL text, since a savepoint name cannot be bound as a
    // parameter. An empty name passes this loop; `named` refuses it itself.
    for (char c : name) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '_') {
            throw std::invalid_argument("savepoint names are letters, digits and underscores");
        }
    }
    return std::string(name);
}

}  // namespace

// SQLite resolves a savepoint name to the most recent one that bears it, so the suffix keeps
// nested savepoints with the same prefix apart.
Savepoint::Savepoint(Connection& db, std::string_view prefix)
    : Savepoint(db, checked_name(prefix) + random_hex(32), Fixed{}) {}

Savepoint Savepoint::named(Connection& db, std::string_view name) {
    if (name.empty()) throw std::invalid_argument("savepoint names are letters, digits and underscores");
    return Savepoint(db, checked_name(name), Fixed{});
}

Savepoint::Savepoint(Connection& db, std::string name, Fixed) : db_(&db), name_(std::move(name)) {
    db_->exec("SAVEPOINT \"" + name_ + "\"");
    open_ = true;
}

// Leaving the scope without release undoes the work, also when an exception is passing through.
Savepoint::~Savepoint() {
    if (!open_) return;
    try {
        rollback();
    } catch (...) {
        // The transaction may already be gone (SQLite rolls back whole
        // transactions on some errors); nothing is left to undo then.
    }
}

void Savepoint::release() {
    if (!open_) return;
    // Releasing an outermost savepoint commits and can fail. open_ is cleared only afterwards, so
    // after a failure the destructor still rolls back.
    db_->exec("RELEASE \"" + name_ + "\"");
    open_ = false;
}

void Savepoint::rollback() {
    if (!open_) return;
    // Cleared first, so the destructor does not repeat a rollback that failed.
    open_ = false;
    // ROLLBACK TO undoes the changes but leaves the savepoint on the stack; the RELEASE takes it
    // off.
    db_->exec("ROLLBACK TO \"" + name_ + "\"; RELEASE \"" + name_ + "\"");
}

namespace {
bool hints_supported() {
    // SQLite encodes its version as major * 1000000 + minor * 1000 + patch, so 3035000 is 3.35.0,
    // the first with these hints. The library loaded at run time is asked, not the header.
    static const bool supported = sqlite3_libversion_number() >= 3035000;
    return supported;
}
}  // namespace

// The trailing space lets the hint stand directly before the "(" of a common table expression. An
// older library gets empty text, and its planner decides alone.
std::string_view materialized_hint() { return hints_supported() ? "MATERIALIZED " : ""; }

std::string_view not_materialized_hint() { return hints_supported() ? "NOT MATERIALIZED " : ""; }

}  // namespace qm::core
