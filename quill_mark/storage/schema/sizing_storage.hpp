#pragma once
// The stored layout of the sizing category library and the two format
// markers of sized conditions: `sizing_categories_version` and
// `numeric_context_version`. The library itself lives in conditions/; the
// layout stays here so that the migration list names no higher layer.

#include <optional>
#include <string>
#include <string_view>

#include "quill_mark/core/sqlite.hpp"

namespace qm::sizing_storage {

inline constexpr std::string_view META_KEY = "sizing_categories_version";
inline constexpr std::string_view NUMERIC_KEY = "numeric_context_version";
inline constexpr std::string_view TABLE = "sizing_category_revisions";
inline constexpr std::string_view INDEX = "sizing_category_revisions_names";

extern const std::string TABLE_SQL;
extern const std::string INDEX_SQL;

// True when the table and its index exist exactly as expected, false when
// neither exists. A changed or foreign object raises "Unsupported sizing
// category layout; preserve the database", a partial layout "Incomplete
// sizing category layout; preserve the database".
bool schema_ready(core::Connection& db);

// Creates both objects inside the caller's transaction (ValueError
// without one); nothing when they are ready.
void install_schema(core::Connection& db);

// The format refusals of a stored schema. A current file that lacks the
// layout and both markers was written before the library existed and is
// repaired instead.
void refuse(core::Connection& db, int64_t schema);

// The repair reason of a current file that lacks the library, or nothing.
std::optional<std::string> repair_reason(core::Connection& db);

// Refuses literal numeric conditions (AnalyticsError) unless the database
// has the current schema and numeric context format.
void assert_numeric_storage(core::Connection& db);

}  // namespace qm::sizing_storage
