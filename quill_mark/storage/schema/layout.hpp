#pragma once
// Stored layouts are verified, never repaired. These helpers read the
// definitions SQLite keeps for tables, indexes and triggers and compare them
// with the expected statements by one of the two normalisation rules:
//   blanks: every run of white space becomes one blank, a final ";" is
//           dropped, letter case is kept;
//   stripped: all white space is removed and the text folded to lower case.
// Both rules first put the expected statement into the form SQLite keeps
// ("IF NOT EXISTS" removed), so a module compares against its own DDL.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quill_mark/core/sqlite.hpp"

namespace qm::layout {

// A cancellation callback: returns normally or raises.
using Check = std::function<void()>;

inline void run_check(const Check& check) {
    if (check) check();
}

// The text SQLite keeps for a CREATE statement: the keywords before the
// object name respelled "CREATE [UNIQUE ]TABLE|INDEX|TRIGGER|VIEW ", "IF NOT
// EXISTS" and "TEMP" dropped, and everything from the name on kept as
// written, without trailing white space or ";".
std::string kept_form(std::string_view ddl);

// The blanks rule.
std::string collapse_blanks(std::string_view sql);

// The stripped rule. With `drop_quotes`, double quotation marks are removed
// too (used where identifiers may be quoted either way).
std::string strip_fold(std::string_view sql, bool drop_quotes = false);

// Whether the kept text equals the expected statement under each rule.
bool same_blanks(std::string_view kept, std::string_view expected_ddl);
bool same_stripped(std::string_view kept, std::string_view expected_ddl, bool drop_quotes = false);

// The stored layout of a library of one table and one index: every object
// whose name starts with `prefix` and every object with kept text on the
// table (names without letter case, as SQLite compares them) must be one of
// the two, stripped-equal to its statement. True when both exist, false
// when neither does; std::runtime_error `unsupported` or `incomplete`
// otherwise.
struct TableAndIndex {
    std::string_view prefix, table, table_sql, index, index_sql;
    const char* unsupported;
    const char* incomplete;
};
bool table_and_index_ready(core::Connection& db, const TableAndIndex& layout);

// Renders a definition template: every "{table}" becomes `table`.
std::string render_template(std::string_view ddl_template, std::string_view table);

// One row of the main schema's catalogue.
struct CatalogueEntry {
    std::string type;
    std::optional<std::string> sql;
};

std::optional<CatalogueEntry> catalogue_entry(core::Connection& db, std::string_view name);

// The catalogue rows of several names in one read (the catalogue has no
// index by name, and long trigger texts make each scan cost); absent names
// are missing from the map.
std::map<std::string, CatalogueEntry, std::less<>> catalogue_entries(core::Connection& db,
                                                                     const std::vector<std::string_view>& names);

// The kept definition of an object of the given type, or nullopt when absent
// (or when the object has no kept definition).
std::optional<std::string> kept_definition(core::Connection& db, std::string_view type, std::string_view name);

bool table_exists(core::Connection& db, std::string_view table);

// One column as PRAGMA table_xinfo reports it.
struct Column {
    std::string name;
    std::string declared_type;
    bool not_null = false;
    int primary_key = 0;  // 1-based position in the primary key, 0 when not part of it
    int hidden = 0;       // 0 ordinary, 1 hidden, 2 and 3 generated
};

std::vector<Column> table_columns(core::Connection& db, std::string_view table);
std::optional<Column> find_column(const std::vector<Column>& columns, std::string_view name);

// Primary key column names in key order.
std::vector<std::string> primary_key(const std::vector<Column>& columns);

// One key column of an index; `name` is empty for an expression.
struct IndexColumn {
    std::string name;
    bool expression = false;
    std::string collation;
};

struct Index {
    std::string name;
    bool unique = false;
    std::string origin;  // "c" created, "u" UNIQUE constraint, "pk" primary key
    bool partial = false;
    std::vector<IndexColumn> columns;  // key columns only
};

std::vector<Index> table_indexes(core::Connection& db, std::string_view table);

// True when `text`, read case-insensitively, holds `word` as a whole word
// sequence: letters, digits and "_" never continue it on either side, and a
// blank in `word` stands for any run of white space.
bool contains_word(std::string_view text, std::string_view word);

}  // namespace qm::layout
