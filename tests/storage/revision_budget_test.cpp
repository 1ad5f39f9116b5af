// The revision budget of an append-only library counts only the rows of
// records that stay active after a write, so removals free their rows and a
// full library still accepts removals.

#include <gtest/gtest.h>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/storage/revision_budget.hpp"

namespace {

TEST(RevisionBudget, CountsRowsOfRecordsActiveAfterTheWrite) {
    qm::core::Connection db(":memory:");
    db.exec(
        "CREATE TABLE library (key TEXT, rev INTEGER, gone INTEGER, PRIMARY KEY(key, rev));"
        // a: three revisions, active; b: removed at its third; c: one, active.
        "INSERT INTO library VALUES ('a',1,0),('a',2,0),('a',3,0),('b',1,0),('b',2,0),('b',3,1),('c',1,0)");
    const qm::revision_budget::Library library{.table = "library", .id = "key", .version = "rev", .deleted = "gone"};
    const struct {
        const char* id;
        int64_t rows;
    } cases[] = {
        {"a", 5},  // a's three and c's one, then the new revision
        {"new", 5},
        {"b", 8},  // a record brought back counts all of its rows again
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qm::revision_budget::rows_after_save(db, library, c.id), c.rows) << c.id;
        EXPECT_TRUE(qm::revision_budget::admits(db, library, c.id, false, c.rows)) << c.id;
        EXPECT_FALSE(qm::revision_budget::admits(db, library, c.id, false, c.rows - 1)) << c.id;
    }
    EXPECT_TRUE(qm::revision_budget::admits(db, library, "a", true, 0));
}

}  // namespace
