#pragma once
// The quick check of a large file read once, part of the SQLite wrapper
// (body in sqlite.cpp). Kept out of sqlite.hpp, which nearly every file
// includes.

#include <string>

#include "quill_mark/core/sqlite.hpp"

namespace qm::core {

// `quick_check` with the database file read through in order on a thread
// beside it. The check visits pages in b-tree order: on a file the kernel no
// longer caches, that is one random read per page (over two minutes for a
// 7.6 GB store), while the sequential reader brings the pages in at disk
// speed ahead of it (22 s). Not needed where something else already reads
// the file in order alongside, as the hash of a fresh backup does.
std::string quick_check_read_ahead(Connection& db);

}  // namespace qm::core
