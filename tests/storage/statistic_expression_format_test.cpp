// The statistic expression format marker: written by the migration,
// required from schema 34 with the value of its era, absent before.

#include <gtest/gtest.h>

#include <string>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/storage/import/manual_imports.hpp"
#include "quill_mark/storage/schema/migrations.hpp"
#include "quill_mark/storage/schema/sizing_storage.hpp"
#include "quill_mark/store/store.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

using qm::core::Connection;
using qm::testing::error_text;

namespace {

// This wording covers a required marker that is absent or has the wrong value; the one below
// covers a marker that should not be there yet. Keeping the two apart lets the table tell which
// rule refused.
constexpr const char* UNSUPPORTED = "Statistic expression format is unavailable or unsupported; preserve the database";
constexpr const char* UNEXPECTED = "Unexpected statistic expression format in an older schema; preserve the database";

// Hand-made `meta` rows of one schema, with the markers the other refusals
// of that era ask for.
std::string versions(int schema, const char* format) {
    Connection db(":memory:");
    db.exec("CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    auto insert = db.prepare("INSERT INTO meta(key, value) VALUES (?1, ?2)");
    // One prepared insert serves every marker, so it is reset after each run before new values are
    // bound.
    const auto put = [&](const std::string& key, const std::string& value) {
        insert.bind(1, key).bind(2, value).run();
        insert.reset();
    };
    put("schema_version", std::to_string(schema));
    put("validation_storage_version", "1");
    put("position_projection_version", "2");
    db.exec("BEGIN");
    qm::manual_imports::install_schema(db, 0);
    if (schema >= 35) qm::sizing_storage::install_schema(db);
    db.exec("COMMIT");
    if (schema >= 35) put("sizing_categories_version", "1");
    // This marker has an era of its own: schemas 37 to 40 get "1", later ones "2". The case at
    // schema 40 therefore gets past it and stops at the absent statistic marker.
    if (schema >= 37) put("numeric_context_version", schema <= 40 ? "1" : "2");
    if (format != nullptr) put("statistic_expressions_version", format);
    return error_text([&] { EXPECT_EQ(qm::migrations::migration_versions(db).schema, schema); });
}

}  // namespace

TEST(StatisticExpressionFormat, VersionRefusalsByEra) {
    // Schemas 34 and 35 take "1" and 36 takes "2", so the same text passes or fails with the era.
    // "02" is refused although it equals 2 as a number: the text itself has to match. Below 34 the
    // marker is refused with either value, and its absence is right.
    const struct {
        int schema;
        const char* format;
        const char* message;
    } cases[] = {
        {34, "1", "(no error)"},  {35, "1", "(no error)"},  {36, "2", "(no error)"},  {33, nullptr, "(no error)"},
        {36, "1", UNSUPPORTED},   {34, "2", UNSUPPORTED},   {40, nullptr, UNSUPPORTED}, {36, "02", UNSUPPORTED},
        {33, "1", UNEXPECTED},    {20, "2", UNEXPECTED},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(versions(c.schema, c.format), c.message) << c.schema << " " << (c.format ? c.format : "absent");
    }
}

TEST(StatisticExpressionFormat, MigrationWritesTheMarkerAndACurrentFileWithoutItIsRefused) {
    qm::testing::TempDir dir;
    const std::string path = dir.file("hands.sqlite3");
    { qm::store::Store(path).close(); }
    {
        // The marker is deleted through a plain connection that closes with this block. The
        // planner refuses first on its own, then the full open gives the same text, so the store
        // passes the planner's refusal on unchanged.
        Connection db(path);
        EXPECT_EQ(db.query_text("SELECT value FROM meta WHERE key = 'statistic_expressions_version'"), "2");
        db.exec("DELETE FROM meta WHERE key = 'statistic_expressions_version'");
        EXPECT_EQ(error_text([&] { qm::migrations::startup_plan(db); }), UNSUPPORTED);
    }
    EXPECT_EQ(error_text([&] { qm::store::Store(path).close(); }), UNSUPPORTED);
}
