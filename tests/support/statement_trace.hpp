#pragma once
// Every statement a connection starts, by its SQL text (trigger bodies left
// out), while the object lives.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quill_mark/core/sqlite.hpp"

namespace qm::testing {

class StatementTrace {
public:
    // With `bound`, each text has its bound values written in (what the
    // statement really ran, ready to be explained).
    explicit StatementTrace(core::Connection& db, bool bound = false) : db_(db), bound_(bound) {
        sqlite3_trace_v2(db_.handle(), SQLITE_TRACE_STMT, &StatementTrace::record, this);
    }
    ~StatementTrace() { sqlite3_trace_v2(db_.handle(), 0, nullptr, nullptr); }
    StatementTrace(const StatementTrace&) = delete;
    StatementTrace& operator=(const StatementTrace&) = delete;

    // Statements whose text contains `needle`.
    std::size_t count(const std::string& needle = {}) const {
        return static_cast<std::size_t>(std::count_if(sql.begin(), sql.end(), [&](const std::string& text) {
            return text.find(needle) != std::string::npos;
        }));
    }

    std::vector<std::string> sql;

private:
    static int record(unsigned, void* self, void* statement, void* text) {
        const char* unexpanded = static_cast<const char*>(text);
        if (unexpanded != nullptr && std::string_view(unexpanded).starts_with("--")) return 0;
        auto* trace = static_cast<StatementTrace*>(self);
        auto* prepared = static_cast<sqlite3_stmt*>(statement);
        if (trace->bound_) {
            char* expanded = sqlite3_expanded_sql(prepared);
            trace->sql.emplace_back(expanded ? expanded : "");
            sqlite3_free(expanded);
            return 0;
        }
        const char* plain = sqlite3_sql(prepared);
        trace->sql.emplace_back(plain ? plain : "");
        return 0;
    }
    core::Connection& db_;
    bool bound_;
};

// Runs `read` under a bound trace; the statements that join `table alias`
// find its rows by key, never by a scan. How many statements joined it.
inline int64_t expect_joined_by_key(core::Connection& db, const std::function<void()>& read, const std::string& table,
                                    const std::string& alias) {
    std::vector<std::string> statements;
    {
        StatementTrace trace(db, true);
        read();
        statements = std::move(trace.sql);
    }
    std::string plans;
    int64_t found = 0;
    for (const std::string& sql : statements) {
        if (sql.find(table + " " + alias) == std::string::npos) continue;
        ++found;
        auto plan = db.prepare("EXPLAIN QUERY PLAN " + sql);
        while (plan.step()) plans += plan.column_text(3) + "\n";
    }
    EXPECT_NE(plans.find("SEARCH " + alias + " USING PRIMARY KEY"), std::string::npos) << plans;
    EXPECT_EQ(plans.find("SCAN " + alias), std::string::npos) << plans;
    return found;
}

}  // namespace qm::testing
