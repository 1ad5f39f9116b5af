#pragma once
// A real broken page: the b-tree header of one table's or index's root page
// overwritten on disk, so that SQLite's quick check reports it while the
// schema and every other page still read.

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "quill_mark/core/sqlite.hpp"

namespace qm::testing {

// `path` must have no write-ahead log content left for that page (closed or
// checkpointed); `tree` is a table or index name other than sqlite_schema.
inline void damage_root_page(const std::string& path, const std::string& tree) {
    int64_t page = 0, size = 0;
    {
        core::Connection db(core::file_uri(path, "mode=ro"),
                            core::OpenOptions{.read_only = true, .create = false, .uri = true});
        auto root = db.prepare("SELECT rootpage FROM sqlite_schema WHERE name = ?1");
        root.bind(1, tree);
        if (!root.step()) throw std::runtime_error("no tree named " + tree);
        page = root.column_int64(0);
        size = db.query_int64("PRAGMA page_size").value_or(0);
    }
    if (page < 2 || size <= 0) throw std::runtime_error("cannot damage the root page of " + tree);
    const std::string garbage(16, '\xee');
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    const bool written =
        ::pwrite(fd, garbage.data(), garbage.size(), static_cast<off_t>((page - 1) * size)) ==
        static_cast<ssize_t>(garbage.size());
    ::close(fd);
    if (!written) throw std::runtime_error("cannot write " + path);
}

}  // namespace qm::testing
