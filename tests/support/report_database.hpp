#pragma once
// A WAL hand database with its epoch in `meta`, and report-reader registries
// over it. The writer stays open, as the store's connection would.

#include <memory>
#include <string>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/storage/queries/readers.hpp"
#include "support/temp_dir.hpp"

namespace qm::testing {

inline const std::string EPOCH = "0123456789abcdef0123456789abcdef";

struct Database {
    qm::testing::TempDir dir;
    std::string path = dir.file("hands.sqlite3");
    core::Connection writer{path};

    explicit Database(const char* journal = "WAL") {
        writer.exec(std::string("PRAGMA journal_mode=") + journal);
        writer.exec("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
        writer.exec("INSERT INTO meta VALUES ('database_epoch', '" + EPOCH + "')");
    }

    std::unique_ptr<readers::ReportReaderRegistry> registry(readers::RegistryOptions options = {}) {
        return std::make_unique<readers::ReportReaderRegistry>(path, readers::file_identity(path), options);
    }
};

}  // namespace qm::testing
