// Start-up names the storage it must repair in one fixed order, whatever
// order the pieces were registered in, so a reader of the plan (and of the
// start-up progress) sees the same list on every build.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "projections/projection_fixture.hpp"
#include "quill_mark/storage/schema/migrations.hpp"

namespace {

TEST(StartupRepairs, AreListedProjectionsFirstAndTheCaptureJournalLast) {
    qm::testing::TempDir dir;
    const std::string path = dir.file("hands.sqlite3");
    qm::store::Store(path, nullptr, false).close();
    qm::core::Connection db(path);
    // The capture journal is registered before every projection, the
    // opening flags (stale after any schema change) before the continuation
    // projection; the list follows neither.
    db.exec("DROP INDEX capture_open_records_hand");
    db.exec("DROP TRIGGER draw_continuation_participant_update");
    const auto plan = qm::migrations::startup_plan(db);
    EXPECT_EQ(plan.kind, "upgrade");
    EXPECT_EQ(plan.reasons, (std::vector<std::string>{"opening_projection_repair", "continuation_projection_repair",
                                                      "capture_revision_repair"}));
}

}  // namespace
