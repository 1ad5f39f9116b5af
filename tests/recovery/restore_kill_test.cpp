// A process killed during a restore: the marker stays, the database refuses
// to open until it is settled, and the recovery backup that the marker names
// holds the previous content whole.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "quill_mark/core/json.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/store/store.hpp"
#include "support/error_text.hpp"
#include "support/killed_child.hpp"
#include "support/stars_hands.hpp"
#include "support/temp_dir.hpp"

using qm::store::Store;
using qm::testing::error_text;
using qm::testing::TempDir;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> hand_digests(qm::core::Connection& db) {
    std::vector<std::string> digests;
    auto select = db.prepare("SELECT digest FROM hands ORDER BY digest");
    while (select.step()) digests.push_back(select.column_text(0));
    return digests;
}

}  // namespace

TEST(RestoreKill, KilledDuringTheCopyLeavesTheMarkerAndAWholeRecoveryBackup) {
    struct Case {
        const char* label;
        // Which progress report of the copy the child stops at.
        std::function<bool(int step, int remaining)> stop;
    };
    const std::vector<Case> cases = {
        {"first copy step", [](int step, int) { return step == 1; }},
        {"copy finished", [](int, int remaining) { return remaining == 0; }},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string path = dir.file("hands.sqlite3");
        const std::string prepared = dir.file("prepared.sqlite3");
        std::vector<std::string> before;
        std::string epoch;
        {
            Store copy(prepared);
            for (int i = 0; i < 120; ++i) copy.import_text(qm::testing::stars_fold_hand(std::to_string(5000 + i)));
            copy.close();
            Store store(path);
            for (int i = 0; i < 3; ++i) store.import_text(qm::testing::stars_fold_hand(std::to_string(4000 + i)));
            before = hand_digests(*store.db);
            epoch = store.database_epoch;
            store.close();
        }
        const pid_t child = qm::testing::fork_until_ready([&](int ready) {
            Store store(path);
            int step = 0;
            store.restore_database(prepared, dir.file("backups"), store.database_epoch, store.revision, std::nullopt,
                                   nullptr, [&](const std::string&, int remaining, int) {
                                       if (!c.stop(++step, remaining)) return;
                                       qm::testing::signal_ready(ready);
                                       while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
                                   });
        });
        ASSERT_GT(child, 0) << c.label;
        ASSERT_TRUE(qm::testing::kill_and_reap(child)) << c.label;

        const std::string marker = path + qm::store::RESTORE_MARKER_SUFFIX;
        ASSERT_TRUE(fs::exists(marker)) << c.label;
        EXPECT_NE(error_text([&] { Store reopened(path); })
                      .find("An interrupted database restore requires recovery before opening"),
                  std::string::npos)
            << c.label;
        std::ifstream in(marker);
        std::stringstream text;
        text << in.rdbuf();
        const auto record = qm::core::parse_strict_json(text.str());
        const std::string backup =
            record["recovery_directory"].get<std::string>() + "/" + record["recovery_backup"].get<std::string>();
        qm::core::Connection saved(backup);
        EXPECT_EQ(saved.query_text("PRAGMA quick_check"), "ok") << c.label;
        EXPECT_EQ(hand_digests(saved), before) << c.label;
        EXPECT_EQ(saved.query_text("SELECT value FROM meta WHERE key = 'database_epoch'"), epoch) << c.label;
    }
}
