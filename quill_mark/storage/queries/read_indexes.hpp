#pragma once
// Indexes the report reads lean on beyond the stored layout's own. None is
// unique, so the layout rules on unique indexes are untouched.

#include <functional>

#include "quill_mark/core/sqlite.hpp"

namespace qm::read_indexes {

// Creates the indexes that are missing; `check` runs before each. Inside the
// migration savepoint.
void install_read_indexes(core::Connection& db, const std::function<void()>& check = {});

}  // namespace qm::read_indexes
