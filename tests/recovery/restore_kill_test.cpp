// A process killed during a backup or a restore: wherever it stops, either no
// marker remains and the database opens whole with all of its old or all of
// its new content, or the marker stays, the database refuses to open until it
// is settled, and the recovery backup that the marker names holds the
// previous content whole.

#include <gtest/gtest.h>

#include <limits.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "quill_mark/core/json.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/recovery/recovery_manager.hpp"
#include "quill_mark/service/application.hpp"
#include "quill_mark/store/store.hpp"
#include "support/error_text.hpp"
#include "support/killed_child.hpp"
#include "support/stars_hands.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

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

// File calls of SQLite's own file layer in a child process, seen before they
// run: a child stops itself at a point no progress report marks (inside the
// backup copy, between the recovery backup and the marker, after the marker
// was retired). Installed only in forked children.
namespace file_calls {

using Observer = std::function<void(const char* call, const std::string& path)>;
Observer observer;
sqlite3_syscall_ptr open_call, close_call, write_call, pwrite_call, pwrite64_call;

std::string descriptor_path(int fd) {
    char target[PATH_MAX];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

int seen_open(const char* file, int flags, int mode) {
    observer("open", file);
    return reinterpret_cast<int (*)(const char*, int, int)>(open_call)(file, flags, mode);
}
int seen_close(int fd) {
    observer("close", descriptor_path(fd));
    return reinterpret_cast<int (*)(int)>(close_call)(fd);
}
ssize_t seen_write(int fd, const void* data, size_t size) {
    observer("write", descriptor_path(fd));
    return reinterpret_cast<ssize_t (*)(int, const void*, size_t)>(write_call)(fd, data, size);
}
ssize_t seen_pwrite(int fd, const void* data, size_t size, off_t at) {
    observer("write", descriptor_path(fd));
    return reinterpret_cast<ssize_t (*)(int, const void*, size_t, off_t)>(pwrite_call)(fd, data, size, at);
}
ssize_t seen_pwrite64(int fd, const void* data, size_t size, off64_t at) {
    observer("write", descriptor_path(fd));
    return reinterpret_cast<ssize_t (*)(int, const void*, size_t, off64_t)>(pwrite64_call)(fd, data, size, at);
}

void install(Observer seen) {
    observer = std::move(seen);
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    const auto hook = [&](const char* name, sqlite3_syscall_ptr* original, sqlite3_syscall_ptr replacement) {
        *original = vfs->xGetSystemCall(vfs, name);
        if (*original != nullptr) vfs->xSetSystemCall(vfs, name, replacement);
    };
    hook("open", &open_call, reinterpret_cast<sqlite3_syscall_ptr>(&seen_open));
    hook("close", &close_call, reinterpret_cast<sqlite3_syscall_ptr>(&seen_close));
    hook("write", &write_call, reinterpret_cast<sqlite3_syscall_ptr>(&seen_write));
    hook("pwrite", &pwrite_call, reinterpret_cast<sqlite3_syscall_ptr>(&seen_pwrite));
    hook("pwrite64", &pwrite64_call, reinterpret_cast<sqlite3_syscall_ptr>(&seen_pwrite64));
}

}  // namespace file_calls

[[noreturn]] void stop_here(int ready) {
    qm::testing::signal_ready(ready);
    while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
}

bool is_backup_file(const std::string& path) {
    const std::string name = fs::path(path).filename().string();
    return path.find("/backups/") != std::string::npos && name.starts_with("quillmark-") && name.ends_with(".sqlite3");
}

// The marker stays, the store refuses to open, and the recovery backup the
// marker names verifies and holds the old hands and epoch.
void expect_marker_with_old_backup(const std::string& path, const std::vector<std::string>& old_hands,
                                   const std::string& old_epoch) {
    const std::string marker = path + qm::store::RESTORE_MARKER_SUFFIX;
    ASSERT_TRUE(fs::exists(marker));
    EXPECT_NE(error_text([&] { Store reopened(path); })
                  .find("An interrupted database restore requires recovery before opening"),
              std::string::npos);
    std::ifstream in(marker);
    std::stringstream text;
    text << in.rdbuf();
    const auto record = qm::core::parse_strict_json(text.str());
    qm::core::Connection saved(record["recovery_directory"].get<std::string>() + "/" +
                               record["recovery_backup"].get<std::string>());
    EXPECT_EQ(saved.query_text("PRAGMA quick_check"), "ok");
    EXPECT_EQ(hand_digests(saved), old_hands);
    EXPECT_EQ(saved.query_text("SELECT value FROM meta WHERE key = 'database_epoch'"), old_epoch);
}

// A database of three hands beside a prepared copy of `prepared_hands`
// others, both closed.
struct KillTarget {
    TempDir dir;
    std::string path = dir.file("hands.sqlite3");
    std::string prepared = dir.file("prepared.sqlite3");
    std::vector<std::string> old_hands, new_hands;
    std::string old_epoch;
    explicit KillTarget(int prepared_hands) {
        Store copy(prepared);
        for (int i = 0; i < prepared_hands; ++i) {
            copy.import_text(qm::testing::stars_fold_hand(std::to_string(5000 + i)));
        }
        new_hands = hand_digests(*copy.db);
        copy.close();
        Store store(path);
        for (int i = 0; i < 3; ++i) store.import_text(qm::testing::stars_fold_hand(std::to_string(4000 + i)));
        old_hands = hand_digests(*store.db);
        old_epoch = store.database_epoch;
        store.close();
    }
};

std::string managed_backup_in(const std::string& folder) {
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (is_backup_file(entry.path().string())) return entry.path().filename().string();
    }
    return {};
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
        KillTarget target(120);
        const std::string& path = target.path;
        const pid_t child = qm::testing::fork_until_ready([&](int ready) {
            Store store(path);
            int step = 0;
            store.restore_database(target.prepared, target.dir.file("backups"), store.database_epoch, store.revision,
                                   std::nullopt, nullptr, [&](const std::string&, int remaining, int) {
                                       if (c.stop(++step, remaining)) stop_here(ready);
                                   });
        });
        ASSERT_GT(child, 0) << c.label;
        ASSERT_TRUE(qm::testing::kill_and_reap(child)) << c.label;
        SCOPED_TRACE(c.label);
        expect_marker_with_old_backup(path, target.old_hands, target.old_epoch);
    }
}

// A child takes a manual backup and then restores a prepared copy; it stops
// where its SQLite file calls show the kill point. Afterwards the database
// holds the old content whole, or the new content whole, or it keeps the
// marker and refuses to open while the named recovery backup holds the old
// content.
TEST(RestoreKill, EveryKillPointLeavesOneWholeImageOrTheMarker) {
    // Old: no marker, the old image whole; OldBesidePartialBackup: that, and
    // the manual backup left unfinished; New: no marker, the restored image
    // whole; Marker: the marker and a whole recovery backup.
    enum class Left { Old, OldBesidePartialBackup, New, Marker };
    struct Case {
        const char* label;
        Left left;
        // Given the ready descriptor and the marker path: the observer of
        // the child's file calls, which stops the child at the kill point.
        std::function<file_calls::Observer(int ready, const std::string& marker)> observer;
    };
    const std::vector<Case> cases = {
        {"inside the manual backup's copy", Left::OldBesidePartialBackup,
         [](int ready, const std::string&) -> file_calls::Observer {
             return [ready, writes = 0](const char* call, const std::string& path) mutable {
                 if (std::string_view(call) == "write" && is_backup_file(path) && ++writes == 3) stop_here(ready);
             };
         }},
        {"after the recovery backup, before the marker", Left::Old,
         [](int ready, const std::string&) -> file_calls::Observer {
             return [ready](const char* call, const std::string& path) {
                 if (std::string_view(call) == "open" && path.ends_with("/prepared.sqlite3")) stop_here(ready);
             };
         }},
        {"while the log is folded in before the marker", Left::Old,
         [](int ready, const std::string& marker) -> file_calls::Observer {
             return [ready, marker, prepared = false](const char* call, const std::string& path) mutable {
                 if (std::string_view(call) == "open" && path.ends_with("/prepared.sqlite3")) prepared = true;
                 const bool database = path.ends_with("/hands.sqlite3");
                 if (prepared && std::string_view(call) == "write" && database && !fs::exists(marker)) {
                     stop_here(ready);
                 }
             };
         }},
        {"inside the copy's writes", Left::Marker,
         [](int ready, const std::string& marker) -> file_calls::Observer {
             return [ready, marker, writes = 0](const char* call, const std::string& path) mutable {
                 const bool database = path.ends_with("/hands.sqlite3");
                 if (std::string_view(call) == "write" && database && fs::exists(marker) && ++writes == 10) {
                     stop_here(ready);
                 }
             };
         }},
        {"after the marker, before the first copied page", Left::Marker,
         [](int ready, const std::string& marker) -> file_calls::Observer {
             return [ready, marker](const char* call, const std::string& path) {
                 const bool database = path.ends_with("/hands.sqlite3") || path.ends_with("/hands.sqlite3-wal");
                 if (std::string_view(call) == "write" && database && fs::exists(marker)) stop_here(ready);
             };
         }},
        {"after the marker was retired", Left::New,
         [](int ready, const std::string& marker) -> file_calls::Observer {
             return [ready, marker, seen = false](const char* call, const std::string&) mutable {
                 const bool present = fs::exists(marker);
                 if (present) seen = true;
                 if (std::string_view(call) == "close" && seen && !present) stop_here(ready);
             };
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        KillTarget target(60);
        const std::string& path = target.path;
        const std::string marker = path + qm::store::RESTORE_MARKER_SUFFIX;
        const pid_t child = qm::testing::fork_until_ready([&](int ready) {
            Store store(path);
            qm::recovery_manager::RecoveryManager manager(target.dir.path().string());
            file_calls::install(c.observer(ready, marker));
            manager.backup(store, "user");
            store.restore_database(target.prepared, manager.directory, store.database_epoch, store.revision,
                                   std::nullopt, nullptr, {});
        });
        ASSERT_GT(child, 0);
        ASSERT_TRUE(qm::testing::kill_and_reap(child));

        if (c.left == Left::Marker) {
            expect_marker_with_old_backup(path, target.old_hands, target.old_epoch);
            continue;
        }
        EXPECT_FALSE(fs::exists(marker));
        Store reopened(path);
        EXPECT_EQ(reopened.db->query_text("PRAGMA quick_check"), "ok");
        if (c.left != Left::New) {
            EXPECT_EQ(hand_digests(*reopened.db), target.old_hands);
            EXPECT_EQ(reopened.database_epoch, target.old_epoch);
        } else {
            EXPECT_EQ(hand_digests(*reopened.db), target.new_hands);
            EXPECT_NE(reopened.database_epoch, target.old_epoch);
            qm::core::Connection stamped(target.prepared);
            EXPECT_EQ(stamped.query_text("SELECT value FROM meta WHERE key = 'database_epoch'"),
                      reopened.database_epoch);
            EXPECT_TRUE(reopened.require_epoch);
        }
        if (c.left == Left::OldBesidePartialBackup) {
            // The partial backup stays in the folder but never verifies.
            const std::string partial = managed_backup_in(target.dir.file("backups"));
            ASSERT_FALSE(partial.empty());
            qm::recovery_manager::RecoveryManager manager(target.dir.path().string(),
                                                          qm::application::open_staged_copy);
            const std::string id = manager.prepare(reopened, "user", partial)["id"];
            nlohmann::ordered_json view;
            ASSERT_TRUE(qm::testing::eventually([&] {
                view = manager.status(id);
                return view["status"] != "verifying";
            }));
            EXPECT_EQ(view["status"], "failed") << view.dump();
            manager.close();
        }
        reopened.close();
    }
}
