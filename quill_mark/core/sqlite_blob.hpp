#pragma once
// Incremental read-only BLOB access, part of the SQLite wrapper (bodies in
// sqlite.cpp). Kept out of sqlite.hpp, which nearly every file includes.

#include <cstdint>
#include <string>

#include "quill_mark/core/sqlite.hpp"

struct sqlite3_blob;

namespace qm::core {

// A read-only incremental BLOB handle on one row's column. The engine
// invalidates it when the row changes (even through a trigger of the same
// transaction); every later read then fails with SqliteError (SQLITE_ABORT).
class BlobReader {
public:
    BlobReader(Connection& db, const std::string& table, const std::string& column, int64_t rowid);
    BlobReader(const BlobReader&) = delete;
    BlobReader& operator=(const BlobReader&) = delete;
    ~BlobReader();
    int64_t size() const;
    // Exactly `length` bytes at `offset`, or SqliteError.
    std::string read(int64_t offset, int64_t length) const;
    void close();

private:
    sqlite3* db_;
    sqlite3_blob* blob_ = nullptr;
};

}  // namespace qm::core
