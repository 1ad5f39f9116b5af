#pragma once
// Where a report's time goes: every statement a connection runs while a
// StatementProfile lives, with its run count and total time (SQLite's own
// profile clock) and CPU time (the thread's clock from the statement's
// first step to its end: under load the wall figures swell), and the query
// plan of each. Written only when
// QM_BENCH_PLANS names a file (appended, one section per profile), so the
// figures of a bench run are unchanged without it.

#include <sqlite3.h>

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "quill_mark/core/sqlite.hpp"

namespace statement_profile {

class StatementProfile {
public:
    StatementProfile(qm::core::Connection& db, std::string title) : db_(db.handle()), title_(std::move(title)) {
        const char* file = std::getenv("QM_BENCH_PLANS");
        if (file == nullptr || db_ == nullptr) return;
        file_ = file;
        sqlite3_trace_v2(db_, SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, &StatementProfile::record, this);
    }
    StatementProfile(const StatementProfile&) = delete;
    StatementProfile& operator=(const StatementProfile&) = delete;

    ~StatementProfile() {
        if (file_.empty()) return;
        sqlite3_trace_v2(db_, 0, nullptr, nullptr);
        std::vector<std::pair<std::string, Tally>> rows(tallies_.begin(), tallies_.end());
        std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second.ns > b.second.ns; });
        std::ofstream out(file_, std::ios::app);
        out << "## " << title_ << "\n\n";
        for (const auto& [sql, tally] : rows) {
            out << "- runs " << tally.runs << ", total " << static_cast<double>(tally.ns) / 1e6 << " ms, cpu "
                << static_cast<double>(tally.cpu_ns) / 1e6 << " ms\n\n```sql\n"
                << sql << "\n```\n";
            const std::string plan = query_plan(sql);
            if (!plan.empty()) out << "```\n" << plan << "```\n";
            out << "\n";
        }
    }

private:
    struct Tally {
        int64_t runs = 0;
        int64_t ns = 0;
        int64_t cpu_ns = 0;
    };

    static int64_t thread_cpu_ns() {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    }

    static int record(unsigned kind, void* self, void* statement, void* elapsed) {
        auto& profile = *static_cast<StatementProfile*>(self);
        if (kind == SQLITE_TRACE_STMT) {
            profile.started_.emplace(statement, thread_cpu_ns());
            return 0;
        }
        if (kind != SQLITE_TRACE_PROFILE) return 0;
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
        auto& tally = profile.tallies_[sql ? sql : ""];
        ++tally.runs;
        tally.ns += *static_cast<sqlite3_int64*>(elapsed);
        const auto start = profile.started_.find(statement);
        if (start != profile.started_.end()) {
            tally.cpu_ns += thread_cpu_ns() - start->second;
            profile.started_.erase(start);
        }
        return 0;
    }

    // The plan tree, indented by depth; empty for statements without one.
    std::string query_plan(const std::string& sql) const {
        const auto first = sql.find_first_not_of(" \t\n(");
        if (first == std::string::npos) return {};
        std::string head = sql.substr(first, 6);
        std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::toupper(c); });
        if (head.rfind("SELECT", 0) != 0 && head.rfind("WITH", 0) != 0) return {};
        sqlite3_stmt* explain = nullptr;
        if (sqlite3_prepare_v2(db_, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &explain, nullptr) != SQLITE_OK) {
            return std::string("(no plan: ") + sqlite3_errmsg(db_) + ")\n";
        }
        std::map<int, int> depth;
        std::string out;
        while (sqlite3_step(explain) == SQLITE_ROW) {
            const int id = sqlite3_column_int(explain, 0);
            const int parent = sqlite3_column_int(explain, 1);
            const int level = parent == 0 ? 0 : depth[parent] + 1;
            depth[id] = level;
            const auto* detail = sqlite3_column_text(explain, 3);
            out += std::string(static_cast<size_t>(level) * 2, ' ') +
                   (detail ? reinterpret_cast<const char*>(detail) : "") + "\n";
        }
        sqlite3_finalize(explain);
        return out;
    }

    sqlite3* db_;
    std::string title_;
    std::string file_;
    std::map<std::string, Tally> tallies_;
    std::map<void*, int64_t> started_;
};

}  // namespace statement_profile
