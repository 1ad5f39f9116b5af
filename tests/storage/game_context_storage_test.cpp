/*
 * Checks how the game context table is installed and recognised. One test installs it, confirms
 * the layout and then offers hand-written variants of the table to the installer. The other shows
 * that the check creates nothing and that installing depends on an open transaction.
 */
#include <gtest/gtest.h>

#include <string>

#include "quill_mark/storage/game_context.hpp"
#include "storage/metadata_fixture.hpp"
#include "support/error_text.hpp"

namespace qm {
namespace {

using testing::error_text;
using testing::MetadataDatabase;

TEST(GameContextStorage, InstallCreatesOnceAndAdmitsOnlyTheKeptText) {
    MetadataDatabase fixture;
    game_context::install_schema(fixture.db);
    game_context::assert_schema(fixture.db);
    EXPECT_EQ(*fixture.db.query_int64("SELECT count(*) FROM sqlite_master WHERE name LIKE 'hand_game_context%'"), 2);

    struct Case {
        const char* name;
        std::string table_sql;
        const char* outcome;
    };
    std::string spaced = game_context::TABLE_SQL;
    // Only whitespace changes here: the 14 characters of " TEXT NOT NULL" become the same words
    // split by a tab, a newline and double spaces, and install still accepts the table.
    spaced.replace(spaced.find(" TEXT NOT NULL"), 14, "\tTEXT\n NOT  NULL");
    std::string lower_keyword = game_context::TABLE_SQL;
    lower_keyword.replace(lower_keyword.find("REFERENCES"), 10, "references");
    std::string extra_column = game_context::TABLE_SQL;
    extra_column.replace(extra_column.find("data TEXT NOT NULL"), 18, "data TEXT NOT NULL, note TEXT");
    const Case cases[] = {
        {"other spacing", spaced, "(no error)"},
        {"keyword case", lower_keyword, game_context::UNSUPPORTED_LAYOUT},
        {"extra column", extra_column, game_context::UNSUPPORTED_LAYOUT},
    };
    for (const Case& c : cases) {
        MetadataDatabase other(false);
        other.db.exec(c.table_sql);
        EXPECT_EQ(error_text([&] { game_context::install_schema(other.db); }), c.outcome) << c.name;
    }
}

TEST(GameContextStorage, ChecksNeverCreateAndInstallNeedsATransaction) {
    MetadataDatabase fixture(false);
    EXPECT_EQ(error_text([&] { game_context::assert_schema(fixture.db); }), game_context::MISSING_LAYOUT);
    // A view now holds a name the installer needs, so install must refuse instead of treating the
    // name as present.
    fixture.db.exec("CREATE VIEW hand_game_context_tournament AS SELECT 1");
    EXPECT_EQ(error_text([&] { game_context::install_schema(fixture.db); }), game_context::UNSUPPORTED_LAYOUT);
    // This connection has no open transaction, which is refused before any layout question arises.
    core::Connection outside = testing::open_memory_database();
    EXPECT_EQ(error_text([&] { game_context::install_schema(outside); }),
              "Game context installation requires a transaction");
}

}  // namespace
}  // namespace qm
