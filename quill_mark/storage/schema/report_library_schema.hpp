#pragma once
// The layouts of the user's report library kept in the hand database: saved
// report views (with the in-place upgrade of their two older layouts) and
// the result comparison library with its immutability ledger. Installed by
// the migration; the modules that read and write them live in reports/.

#include <string>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/storage/schema/layout.hpp"

namespace qm::report_library_schema {

extern const std::string VIEWS_SQL;     // the current saved_report_views statement
extern const std::string VIEWS_V2_SQL;  // schema versions 1 and 2
extern const std::string VIEWS_V1_SQL;  // schema version 1 only

// Creates the table, accepts the current layout, or rebuilds an older one
// through "saved_report_views_v23" keeping every row. Unknown layouts and
// foreign indexes or triggers raise std::runtime_error (a start-up failure).
void install_views(core::Connection& db, const layout::Check& check = {});

extern const std::string LIBRARIES_SQL;
extern const std::string SNAPSHOTS_SQL;

// True when both comparison tables exist as expected, false when neither
// does; anything else raises std::runtime_error.
bool comparisons_ready(core::Connection& db);
void install_comparisons(core::Connection& db);

}  // namespace qm::report_library_schema
