/*
 * Covers what a launcher needs in order to open the desktop window: spotting unfinished recovery
 * in the data folder, building the window's argument list and locating its binary. The folder
 * tests use real files in temporary directories, and the recovery test also takes the server lock.
 * The tests sit inside the namespace under test, so its names appear unqualified.
 */
#include "quill_mark/service/desktop_shell.hpp"

#include <unistd.h>

#include <fstream>
#include <gtest/gtest.h>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/service/lifecycle_locks.hpp"
#include "support/temp_dir.hpp"

namespace qm::desktop_shell {
namespace {

namespace fs = std::filesystem;

TEST(DesktopShell, PendingRecoveryIsTheFirstMarkedDatabaseOfAFreeFolder) {
    struct Case {
        std::vector<std::string> entries;  // "name" a file, "name>" a dangling link
        std::optional<std::string> expected;
    };
    // A marker is a database file name plus one of three suffixes; hands.sqlite3 is reported as
    // user, demo.sqlite3 as demo. In the second row -journal comes between name and suffix, so
    // that file marks nothing. With both databases marked, user wins.
    const std::vector<Case> cases = {
        {{}, std::nullopt},
        {{"hands.sqlite3", "demo.sqlite3", "hands.sqlite3-journal.restore-state.json"}, std::nullopt},
        {{"demo.sqlite3.reviewed-recovery.json"}, "demo"},
        {{"demo.sqlite3.restore-state.json", "hands.sqlite3.offline-recovery-state.json"}, "user"},
        {{"hands.sqlite3.reviewed-recovery.json>"}, "user"},
        {{"demo.sqlite3.offline-recovery-state.json>"}, "demo"},
    };
    for (const auto& c : cases) {
        testing::TempDir dir;
        for (const auto& entry : c.entries) {
            // The trailing > is cut off the name. The link's target does not exist, so a check
            // that follows links would miss a marker these rows expect to count.
            if (entry.ends_with(">"))
                fs::create_symlink("/nonexistent/marker", dir.path() / entry.substr(0, entry.size() - 1));
            else
                std::ofstream(dir.path() / entry) << "{}";
        }
        EXPECT_EQ(pending_offline_recovery(dir.path().string()), c.expected);
        if (c.expected) {
            // A running backend owns the folder: nothing is pending for a launcher.
            lifecycle_locks::FileLock held(dir.file(lifecycle_locks::SERVER_LOCK), std::chrono::milliseconds(0));
            // Holder and caller share one process here, so the lock has to conflict between two
            // openings of the file, not just between processes.
            EXPECT_EQ(pending_offline_recovery(dir.path().string()), std::nullopt);
        }
    }
    // A missing folder means nothing is pending and must not throw.
    EXPECT_EQ(pending_offline_recovery("/nonexistent/quillmark-data"), std::nullopt);
}

TEST(DesktopShell, CommandLineKeepsItsFixedOrder) {
    desktop_protocol::StateRecord state;
    state.instance_id = std::string(32, '3');
    state.data_identity = std::string(64, '4');
    state.port = 6123;
    WindowOptions all;
    all.owns_backend = all.offer_recovery = all.hud = all.hud_only = all.isolated_native_session = true;
    all.smoke_report = "/tmp/smoke.json";
    const std::string pid = std::to_string(::getpid());
    // Vectors compare element by element, so a moved flag fails just like a missing one.
    EXPECT_EQ(native_command("/opt/q/desktop/QuillmarkDesktop", local_address(6123), "/data", state, all),
              (std::vector<std::string>{"/opt/q/desktop/QuillmarkDesktop", "--url", "http://127.0.0.1:6123",
                                        "--parent-pid", pid, "--data-identity", state.data_identity,
                                        "--preferences-file", "/data/desktop-preferences.json", "--startup-stdin",
                                        "--instance-id", state.instance_id, "--owns-backend",
                                        "--offline-recovery-available", "--hud", "--hud-only",
                                        "--isolated-native-session", "--smoke-report", "/tmp/smoke.json"}));
    // Without options 12 elements remain: the program, five flags with a value each, and
    // --startup-stdin.
    EXPECT_EQ(native_command("shell", local_address(1), "/data", state, WindowOptions{}).size(), 12u);
}

TEST(DesktopShell, ShellMustBeARegularFile) {
    testing::TempDir root;
    // Turns the outcome into text. An exception other than LifecycleError escapes and fails the
    // test.
    const auto message = [&](bool packaged_macos) {
        try {
            native_shell_binary(root.path().string(), packaged_macos, root.file("MacOS/quillmark"));
        } catch (const core::LifecycleError& error) {
            return std::string(error.what());
        }
        return std::string("found");
    };
    EXPECT_EQ(message(false),
              "The desktop shell has not been built. Run packaging/build_desktop.sh, or omit --desktop to use your "
              "browser.");
    EXPECT_EQ(message(true),
              "The packaged Quillmark application window is missing. Use a verified complete Quillmark app build.");
    fs::create_directories(root.path() / "desktop" / "QuillmarkDesktop");
    EXPECT_NE(message(false), "found");  // a folder is no shell
    // Removes only the empty folder. Its parent stays, and the stream below needs it because it
    // creates no directories.
    fs::remove(root.path() / "desktop" / "QuillmarkDesktop");
    std::ofstream(root.path() / "desktop" / "QuillmarkDesktop") << "#!/bin/sh\n";
    EXPECT_EQ(message(false), "found");
    fs::create_directories(root.path() / "Helpers" / "Quillmark UI.app" / "Contents" / "MacOS");
    // Neither file is given execute permission, so being a regular file is enough to be found.
    std::ofstream(root.path() / "Helpers" / "Quillmark UI.app" / "Contents" / "MacOS" / "QuillmarkDesktop") << "x";
    EXPECT_EQ(message(true), "found");
}

}  // namespace
}  // namespace qm::desktop_shell
