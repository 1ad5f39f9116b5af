/*
 * Recognises, creates and gates the sizing category table and its index. schema_ready compares
 * what SQLite has stored with the two SQL texts below, and the other checks build on its answer of
 * whole, absent or refused. refuse adds the two format markers and decides by schema number
 * whether a file may be used, while install_schema creates both objects when they are absent.
 */
#include "quill_mark/storage/schema/sizing_storage.hpp"

#include <stdexcept>
#include <vector>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/storage/schema/layout.hpp"
#include "quill_mark/storage/schema/migrations.hpp"

namespace qm::sizing_storage {

// This text is both the statement that creates the table and the yardstick schema_ready holds
// stored SQL against, so an edit here makes databases with the earlier text unsupported.
const std::string TABLE_SQL =
    "CREATE TABLE sizing_category_revisions (\n"
    "    id TEXT NOT NULL,version INTEGER NOT NULL CHECK(version>=1 AND version<=9007199254740991),\n"
    "    name TEXT NOT NULL,name_key TEXT NOT NULL,\n"
    "    field TEXT NOT NULL CHECK(field IN ('bet_pot_percent','call_pot_percent')),\n"
    "    unit TEXT NOT NULL CHECK(unit='percent_of_preaction_pot'),\n"
    "    lower_bps INTEGER NOT NULL CHECK(lower_bps>=0 AND lower_bps<=1000000000),\n"
    "    upper_bps INTEGER CHECK(upper_bps IS NULL OR (upper_bps>lower_bps AND upper_bps<=1000000000)),\n"
    "    deleted INTEGER NOT NULL CHECK(deleted IN (0,1)),\n"
    "    created_at TEXT NOT NULL,updated_at TEXT NOT NULL,PRIMARY KEY(id,version))";
const std::string INDEX_SQL =
    "CREATE INDEX sizing_category_revisions_names\n"
    "    ON sizing_category_revisions(field,name_key,id,version)";

namespace {

constexpr const char* UNSUPPORTED = "Unsupported sizing category layout; preserve the database";

[[noreturn]] void refuse_with(const char* message) { throw std::runtime_error(message); }

}  // namespace

// Each row found must be the expected table or index with matching SQL. A trigger or further index
// on the table therefore refuses the database, as does a stray object whose name shares the
// 14-character prefix.
bool schema_ready(core::Connection& db) {
    // Every object of the library's namespace, and every object with kept
    // text on its table (its primary-key index has none).
    auto objects = db.prepare(
        "SELECT name, sql FROM sqlite_schema WHERE substr(name,1,14)='sizing_categor'"
        " OR (tbl_name=?1 AND sql IS NOT NULL)");
    objects.bind(1, TABLE);
    bool table = false, index = false;
    while (objects.step()) {
        const std::string name = objects.column_text(0);
        const auto sql = objects.column_optional_text(1);
        if (name == TABLE && sql && layout::same_stripped(*sql, TABLE_SQL)) {
            table = true;
        } else if (name == INDEX && sql && layout::same_stripped(*sql, INDEX_SQL)) {
            index = true;
        } else {
            refuse_with(UNSUPPORTED);
        }
    }
    // Both absent is a valid answer and returns false; just one of the two is refused.
    if (table != index) refuse_with("Incomplete sizing category layout; preserve the database");
    return table;
}

void install_schema(core::Connection& db) {
    if (!db.in_transaction()) throw core::ValueError("Sizing category installation requires a transaction");
    if (schema_ready(db)) return;
    db.exec(TABLE_SQL);
    db.exec(INDEX_SQL);
    // Reading the schema back proves that the stored text passes the same comparison later opens
    // will make.
    if (!schema_ready(db)) throw std::runtime_error("Sizing category installation did not complete");
}

// Schema numbers decide what must be present. At 34 neither the layout nor a marker may exist; at
// 36 the layout and format "1" are required but the numeric marker must be absent; at 38 the
// numeric marker must be "1", and from 41 on "2".
void refuse(core::Connection& db, int64_t schema) {
    const bool ready = schema_ready(db);
    const auto format = migrations::meta_value(db, META_KEY);
    const auto numeric = migrations::meta_value(db, NUMERIC_KEY);
    // Files of earlier builds of the current schema hold none of the three;
    // start-up installs them as a repair. Any part of them keeps the refusals.
    if (schema == migrations::SCHEMA_VERSION && !ready && !format && !numeric) return;
    if (schema >= 35) {
        // A missing marker compares unequal to "1", so absence and a wrong value are refused
        // alike.
        if (format != "1") refuse_with("Sizing category format is unavailable or unsupported; preserve the database");
        if (!ready) {
            refuse_with("Current sizing category storage is missing; preserve the database and recover a verified backup.");
        }
    } else {
        if (format) refuse_with("Unexpected sizing category format in an older schema; preserve the database");
        if (ready) refuse_with("Unexpected sizing category storage in an older schema; preserve the database");
    }
    if (schema >= 37) {
        if (numeric != (schema <= 40 ? "1" : "2")) {
            refuse_with("Numeric context format is unavailable or unsupported; preserve the database");
        }
    } else if (numeric) {
        refuse_with("Unexpected numeric context format in an older schema; preserve the database");
    }
}

std::optional<std::string> repair_reason(core::Connection& db) {
    // A partial or altered layout raises here, so the repair reason is returned just for a layout
    // that is wholly absent.
    if (schema_ready(db)) return std::nullopt;
    return "sizing_category_repair";
}

void assert_numeric_storage(core::Connection& db) {
    // A missing meta value also compares unequal and is refused.
    if (migrations::meta_value(db, "schema_version") != std::to_string(migrations::SCHEMA_VERSION) ||
        migrations::meta_value(db, NUMERIC_KEY) != "2") {
        throw core::AnalyticsError(
            "Literal numeric contexts require the current database format and numeric context capability");
    }
}

}  // namespace qm::sizing_storage
