#include "quill_mark/statistics/analytics.hpp"

#include <string>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/storage/schema.hpp"

namespace qm::analytics {

Analytics::Analytics(core::Connection& db, bool initialize) : db_(&db) {
    if (initialize) {
        db.exec(schema::STATISTIC_DEFINITIONS_DDL);
        return;
    }
    try {
        db.prepare("SELECT id, version, name, definition, created_at FROM statistic_definitions LIMIT 0").step();
    } catch (const core::SqliteError& error) {
        const std::string text = error.what();
        if (text.find("no such table") != std::string::npos || text.find("no such column") != std::string::npos) {
            throw core::AnalyticsError("Existing statistics schema is required for read-only analytics");
        }
        throw;
    }
}

}  // namespace qm::analytics
