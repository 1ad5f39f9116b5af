#pragma once
// Saved report views: named report selections kept in the hand database,
// edited by compare-and-save versions and never physically removed (a
// deletion leaves a tombstone that keeps its id). The table itself is
// installed by the migration (storage/schema/report_library_schema).

#include <cstdint>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/sqlite.hpp"

namespace qm::saved_report_views {

inline constexpr int64_t SCHEMA_VERSION = 3;
inline constexpr int64_t MAX_VERSION = 9007199254740991;
inline constexpr int64_t MAX_ACTIVE_VIEWS = 200;
inline constexpr int64_t MAX_TOTAL_VIEWS = 10000;
inline constexpr size_t MAX_RECORD_BYTES = 32768;

// A stale version, a tombstone or a taken id (answered 409).
class SavedReportViewConflict : public core::ConflictError {
public:
    using ConflictError::ConflictError;
};

// The active views ordered by name (raw bytes) and id.
nlohmann::json report_views(core::Connection& db);
// Creates (expected_version 0) or updates one view; its own savepoint.
nlohmann::json save_report_view(core::Connection& db, const nlohmann::json& request);
// Turns one view into a tombstone: {id, deleted: true, version}.
nlohmann::json delete_report_view(core::Connection& db, const nlohmann::json& request);

}  // namespace qm::saved_report_views
