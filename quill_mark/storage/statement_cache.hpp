#pragma once
// Prepared statements kept for the life of a writer on one connection, so
// that hot write paths (facts, rosters, heads, knowledge) parse their SQL
// once. The owner destroys the cache before closing the connection.

#include <map>
#include <string>
#include <string_view>

#include "quill_mark/core/sqlite.hpp"

namespace qm::statement_cache {

class StatementCache {
public:
    explicit StatementCache(core::Connection& db) : db_(&db) {}
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;

    // A statement in use; reset when the lease ends, so that no cached
    // statement stays active between uses.
    class Lease {
    public:
        explicit Lease(core::Statement& statement) : statement_(&statement) {}
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { statement_->reset(); }
        core::Statement* operator->() const { return statement_; }
        core::Statement& operator*() const { return *statement_; }

    private:
        core::Statement* statement_;
    };

    // The prepared statement for `sql`, reset and with no bindings.
    Lease use(std::string_view sql) {
        auto found = statements_.find(sql);
        if (found == statements_.end()) {
            found = statements_.emplace(std::string(sql), db_->prepare(sql)).first;
        }
        found->second.reset().clear_bindings();
        return Lease(found->second);
    }

    core::Connection& db() const { return *db_; }

private:
    core::Connection* db_;
    std::map<std::string, core::Statement, std::less<>> statements_;
};

}  // namespace qm::statement_cache
