/*
 * Runs a query once, keeps its whole result in memory and offers it to SQL on the same connection
 * as a read-only virtual table. The constructor packs each row into one string and only then
 * registers the module, handing SQLite a plain pointer to the rows. From there SQLite drives the
 * callbacks: connect declares the columns, a cursor is opened and filtered, then steps row by row,
 * unpacking the current row into cells that the column callback returns. The rows do not change
 * after registration, which lets cursors point straight into them. The destructor drops the module
 * before the rows are freed.
 */
#include "quill_mark/core/sqlite_held_rows.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <stdexcept>

namespace qm::core {

// Each row is one string of cells: a storage-class byte, then 8 bytes for a
// number or a 4-byte length and the bytes of a text or blob. One string per
// row keeps a large population near its stored size.
struct HeldRows::Table {
    // Runs parallel to `types`: entry i of both describes the same column, and cells are packed in
    // this order.
    std::vector<std::string> columns;
    std::vector<std::string> types;  // declared types, empty when none
    std::vector<std::string> rows;
};

namespace {

// One unpacked value. `bytes` is borrowed from the packed row and is not null-terminated at
// `length`, so the two must be used together.
struct Cell {
    int type = SQLITE_NULL;
    int64_t integer = 0;
    double real = 0;
    const char* bytes = nullptr;
    int length = 0;
};

// `base` must stay the first member: SQLite only sees a pointer to it, and the callbacks cast that
// pointer back to the whole struct. The same holds for the cursor below.
struct HeldTab {
    sqlite3_vtab base{};
    const HeldRows::Table* table = nullptr;
};

struct HeldCursor {
    sqlite3_vtab_cursor base{};
    const HeldRows::Table* table = nullptr;
    std::size_t at = 0;
    std::vector<Cell> cells;

    void decode() {
        // Starting from fresh NULL cells keeps values of the previous row from showing through,
        // and leaves a cursor past the end with NULLs only.
        cells.assign(table->columns.size(), Cell{});
        if (at >= table->rows.size()) return;
        const std::string& row = table->rows[at];
        std::size_t offset = 0;
        for (Cell& cell : cells) {
            // For the integer 7 followed by the text "abc", the type is at offset 0, the number at
            // 1 to 8, the next type at 9, the length at 10 to 13 and the text at 14 to 16, 17
            // bytes in all. A NULL takes its type byte alone.
            cell.type = static_cast<unsigned char>(row[offset++]);
            if (cell.type == SQLITE_INTEGER) {
                // Copied with memcpy because numbers sit at arbitrary offsets in the string and
                // may be unaligned.
                std::memcpy(&cell.integer, row.data() + offset, sizeof cell.integer);
                offset += sizeof cell.integer;
            } else if (cell.type == SQLITE_FLOAT) {
                std::memcpy(&cell.real, row.data() + offset, sizeof cell.real);
                offset += sizeof cell.real;
            } else if (cell.type == SQLITE_TEXT || cell.type == SQLITE_BLOB) {
                uint32_t length = 0;
                std::memcpy(&length, row.data() + offset, sizeof length);
                offset += sizeof length;
                cell.bytes = row.data() + offset;
                cell.length = static_cast<int>(length);
                offset += length;
            }
        }
    }
};

// Makes an SQL identifier of any name by doubling inner quotes: a"b becomes "a""b".
std::string quoted(const std::string& name) {
    std::string out = "\"";
    for (const char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

int held_connect(sqlite3* db, void* aux, int, const char* const*, sqlite3_vtab** out, char**) {
    const auto* table = static_cast<const HeldRows::Table*>(aux);
    std::string declared = "CREATE TABLE x(";
    for (std::size_t i = 0; i < table->columns.size(); ++i) {
        declared += (i ? "," : "") + quoted(table->columns[i]);
        // A column without a declared type, such as an expression, stays untyped. Quoting keeps a
        // type like VARCHAR(10) a single token.
        if (!table->types[i].empty()) declared += " " + quoted(table->types[i]);
    }
    declared += ")";
    const int rc = sqlite3_declare_vtab(db, declared.c_str());
    if (rc != SQLITE_OK) return rc;
    auto* tab = new HeldTab();
    tab->table = table;
    *out = &tab->base;
    return SQLITE_OK;
}

// Frees only the wrapper; the rows belong to HeldRows.
int held_disconnect(sqlite3_vtab* tab) {
    delete reinterpret_cast<HeldTab*>(tab);
    return SQLITE_OK;
}

// A full scan is the only plan; readers that probe it materialise it first.
int held_best_index(sqlite3_vtab* tab, sqlite3_index_info* info) {
    const auto rows = static_cast<double>(reinterpret_cast<HeldTab*>(tab)->table->rows.size());
    // No constraint or ordering is claimed here, so SQLite itself applies every WHERE term and
    // sorts. The added 1 keeps the estimates above zero for an empty table.
    info->estimatedCost = rows + 1;
    info->estimatedRows = static_cast<sqlite3_int64>(rows) + 1;
    return SQLITE_OK;
}

int held_open(sqlite3_vtab* tab, sqlite3_vtab_cursor** out) {
    auto* cursor = new HeldCursor();
    cursor->table = reinterpret_cast<HeldTab*>(tab)->table;
    *out = &cursor->base;
    return SQLITE_OK;
}

int held_close(sqlite3_vtab_cursor* cursor) {
    delete reinterpret_cast<HeldCursor*>(cursor);
    return SQLITE_OK;
}

// SQLite may filter one cursor repeatedly, as for the inner side of a join, so each call rewinds
// to the first row.
int held_filter(sqlite3_vtab_cursor* base, int, const char*, int, sqlite3_value**) {
    auto* cursor = reinterpret_cast<HeldCursor*>(base);
    cursor->at = 0;
    cursor->decode();
    return SQLITE_OK;
}

int held_next(sqlite3_vtab_cursor* base) {
    auto* cursor = reinterpret_cast<HeldCursor*>(base);
    ++cursor->at;
    cursor->decode();
    return SQLITE_OK;
}

int held_eof(sqlite3_vtab_cursor* base) {
    const auto* cursor = reinterpret_cast<HeldCursor*>(base);
    return cursor->at >= cursor->table->rows.size() ? 1 : 0;
}

int held_column(sqlite3_vtab_cursor* base, sqlite3_context* context, int index) {
    const Cell& cell = reinterpret_cast<HeldCursor*>(base)->cells.at(static_cast<std::size_t>(index));
    switch (cell.type) {
        case SQLITE_INTEGER: sqlite3_result_int64(context, cell.integer); break;
        case SQLITE_FLOAT: sqlite3_result_double(context, cell.real); break;
        // SQLITE_TRANSIENT makes SQLite take its own copy, so a result does not depend on the held
        // row's memory.
        case SQLITE_TEXT: sqlite3_result_text(context, cell.bytes, cell.length, SQLITE_TRANSIENT); break;
        case SQLITE_BLOB: sqlite3_result_blob(context, cell.bytes, cell.length, SQLITE_TRANSIENT); break;
        default: sqlite3_result_null(context);
    }
    return SQLITE_OK;
}

int held_rowid(sqlite3_vtab_cursor* base, sqlite3_int64* out) {
    *out = static_cast<sqlite3_int64>(reinterpret_cast<HeldCursor*>(base)->at);
    return SQLITE_OK;
}

sqlite3_module make_module() {
    // Zeroed so that hooks not set below are null; without xUpdate the table cannot be written.
    sqlite3_module module{};
    // No xCreate: the table exists only under the module's own name.
    module.xConnect = held_connect;
    module.xBestIndex = held_best_index;
    module.xDisconnect = held_disconnect;
    module.xOpen = held_open;
    module.xClose = held_close;
    module.xFilter = held_filter;
    module.xNext = held_next;
    module.xEof = held_eof;
    module.xColumn = held_column;
    module.xRowid = held_rowid;
    return module;
}

// SQLite keeps the pointer to this struct, so it must outlive every registration.
const sqlite3_module HELD_MODULE = make_module();

// Writes the layout that HeldCursor::decode reads; the two must change together.
void append_cell(std::string& row, sqlite3_stmt* statement, int index) {
    const int type = sqlite3_column_type(statement, index);
    row += static_cast<char>(type);
    if (type == SQLITE_INTEGER) {
        const int64_t value = sqlite3_column_int64(statement, index);
        row.append(reinterpret_cast<const char*>(&value), sizeof value);
    } else if (type == SQLITE_FLOAT) {
        const double value = sqlite3_column_double(statement, index);
        row.append(reinterpret_cast<const char*>(&value), sizeof value);
    } else if (type == SQLITE_TEXT || type == SQLITE_BLOB) {
        const void* bytes = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(statement, index))
                                                : sqlite3_column_blob(statement, index);
        // Asked for after the text or blob call, because fetching text can convert the value and
        // change its byte count.
        const auto length = static_cast<uint32_t>(sqlite3_column_bytes(statement, index));
        row.append(reinterpret_cast<const char*>(&length), sizeof length);
        // An empty blob comes back as a null pointer, so nothing is appended for length 0.
        if (length > 0) row.append(static_cast<const char*>(bytes), length);
    }
}

bool distinct(const std::vector<std::string>& names) {
    std::set<std::string> seen;
    for (const std::string& name : names) {
        std::string folded;
        // SQLite compares column names without regard to ASCII case.
        for (const char c : name) folded += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        // "Id" and "ID" both fold to "id", so the second insert fails and the list is refused.
        if (!seen.insert(folded).second) return false;
    }
    return true;
}

}  // namespace

// Only prepares the query and never steps it, so a caller can test the names cheaply before the
// constructor would throw.
bool HeldRows::distinct_columns(Connection& db, const std::string& sql) {
    return distinct(db.prepare(sql).column_names());
}

HeldRows::HeldRows(Connection& db, std::string name, const std::string& sql, const std::vector<SqlValue>& args,
                   const std::function<void()>& check)
    : db_(db.handle()), name_(std::move(name)), table_(std::make_unique<Table>()) {
    Statement statement = db.prepare(sql);
    // args[0] goes to parameter 1, since SQL parameters count from 1.
    for (std::size_t i = 0; i < args.size(); ++i) statement.bind(static_cast<int>(i + 1), args[i]);
    // The declared types and raw cells are read through the C API.
    sqlite3_stmt* raw = statement.handle();
    const int columns = sqlite3_column_count(raw);
    for (int i = 0; i < columns; ++i) {
        const char* column = sqlite3_column_name(raw, i);
        const char* type = sqlite3_column_decltype(raw, i);
        table_->columns.emplace_back(column ? column : "");
        table_->types.emplace_back(type ? type : "");
    }
    // Tested before any row is read; SQLite would refuse a table declaration with duplicate names
    // when connecting.
    if (!distinct(table_->columns)) throw std::invalid_argument("Held rows need distinct column names");
    for (;;) {
        // Runs before every step, including the one that finds the end: 3 rows mean 4 calls. An
        // exception from it leaves before the module is registered.
        if (check) check();
        if (!statement.step()) break;
        std::string row;
        for (int i = 0; i < columns; ++i) append_cell(row, raw, i);
        table_->rows.push_back(std::move(row));
    }
    // The last argument is null because ownership of the table stays here. It lives on the heap,
    // so its address remains fixed.
    if (const int rc = sqlite3_create_module_v2(db_, name_.c_str(), &HELD_MODULE, table_.get(), nullptr);
        rc != SQLITE_OK) {
        db.raise(rc);
    }
}

// Uses the raw connection handle, so the connection must still be open at this point.
HeldRows::~HeldRows() {
    // A null module drops the name and the table SQLite made for it.
    sqlite3_create_module_v2(db_, name_.c_str(), nullptr, nullptr, nullptr);
}

std::size_t HeldRows::size() const { return table_->rows.size(); }

}  // namespace qm::core
