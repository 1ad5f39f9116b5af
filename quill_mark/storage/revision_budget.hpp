#pragma once
// The revision budget of an append-only library: a table that keeps every
// revision of its records and marks a record's removal with a final
// revision. Only the rows of records that stay active after a write count
// toward the budget, so removing a record frees its rows and a library
// never locks itself once it has reached the limit.

#include <cstdint>
#include <string_view>

#include "quill_mark/core/sqlite.hpp"

namespace qm::revision_budget {

// The library's table and columns: fixed identifiers, never user text.
struct Library {
    std::string_view table;
    std::string_view id = "id";
    std::string_view version = "version";
    std::string_view deleted = "deleted";  // 1 on the revision that removes a record
};

// The rows that count after writing one more revision of `id` that leaves
// it active: every row of the records whose head is not a removal, and
// every row of `id`, the new one included.
int64_t rows_after_save(core::Connection& db, const Library& library, std::string_view id);

// Whether a write fits `limit` rows. A removal always fits: it frees rows.
bool admits(core::Connection& db, const Library& library, std::string_view id, bool removal, int64_t limit);

}  // namespace qm::revision_budget
