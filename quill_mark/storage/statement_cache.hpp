#pragma once
// Prepared statements kept for the life of a writer on one connection, so
// that hot write paths (facts, rosters, heads, knowledge) parse their SQL
// once. The owner destroys the cache before closing the connection.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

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

    // The prepared statement for `sql`, reset and with no bindings. Hashed:
    // the texts share long prefixes, so an ordered lookup compared most of
    // each text several times per use.
    Lease use(std::string_view sql) {
        auto found = statements_.find(sql);
        if (found == statements_.end()) {
            found = statements_.emplace(std::string(sql), db_->prepare(sql)).first;
        }
        found->second.reset().clear_bindings();
        return Lease(found->second);
    }

    core::Connection& db() const { return *db_; }

    // A fact about the stored schema (such as a side table's readiness),
    // remembered while `schema_version` stays where it was. It lives with
    // the cache, so a later connection never inherits it.
    struct Remembered {
        int64_t schema = -1;
        bool value = false;
    };
    Remembered* remembered(std::string_view name) {
        const auto found = remembered_.find(name);
        return found == remembered_.end() ? nullptr : &found->second;
    }
    void remember(std::string_view name, Remembered value) {
        const auto found = remembered_.find(name);
        if (found != remembered_.end()) {
            found->second = value;
        } else {
            remembered_.emplace(std::string(name), value);
        }
    }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    core::Connection* db_;
    std::unordered_map<std::string, core::Statement, Hash, std::equal_to<>> statements_;
    std::unordered_map<std::string, Remembered, Hash, std::equal_to<>> remembered_;
};

}  // namespace qm::statement_cache
