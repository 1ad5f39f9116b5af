#pragma once
// Rows kept in memory and read back by later statements of the same
// connection, part of the SQLite wrapper. A report that reads one costly
// relation from several statements computes it once inside its snapshot
// and lets the others read the copy; a read-only connection may not create
// a temporary table for it.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quill_mark/core/sqlite.hpp"

namespace qm::core {

// The rows of one statement, readable as the table `name` (an eponymous,
// read-only virtual table) while this object lives. Values keep their exact
// storage class; each column keeps the declared type of the column it was
// read from, so comparisons apply the same affinity. Statements that read
// it must be finalised before it is destroyed.
class HeldRows {
public:
    // Runs `sql` with `args` to its end, keeping every row; `check` runs
    // before each step (cancellation passes through). The statement's column
    // names must be distinct (`distinct_columns`), else std::invalid_argument.
    HeldRows(Connection& db, std::string name, const std::string& sql, const std::vector<SqlValue>& args,
             const std::function<void()>& check = {});
    HeldRows(const HeldRows&) = delete;
    HeldRows& operator=(const HeldRows&) = delete;
    ~HeldRows();

    // Whether the columns of `sql` have distinct names.
    static bool distinct_columns(Connection& db, const std::string& sql);

    const std::string& name() const { return name_; }
    std::size_t size() const;

    struct Table;

private:
    sqlite3* db_;
    std::string name_;
    std::unique_ptr<Table> table_;
};

}  // namespace qm::core
