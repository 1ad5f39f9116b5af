#pragma once
// Every statement a connection starts, by its SQL text (trigger bodies left
// out), while the object lives.

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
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

}  // namespace qm::testing
