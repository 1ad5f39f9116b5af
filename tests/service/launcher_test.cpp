/*
 * Checks launches that must end before a backend runs: bad command lines, help, and a data folder
 * with an unfinished offline recovery. Besides the exit code and message, the tests look at what
 * is absent on disk.
 */
#include "launcher_fixture.hpp"

#include <fstream>

namespace qm::launcher {
namespace {

TEST_F(LauncherTest, CommandLineErrorsExitBeforeAnyFolderIsMade) {
    // One above 65535, the largest port number.
    const Outcome port = run({"--port", "65536"});
    EXPECT_EQ(port.code, 2);
    // The usage text comes first on the same stream, so the message is matched at the end.
    EXPECT_TRUE(port.err.ends_with("quillmark: error: --port must be between 0 and 65535\n"));
    EXPECT_TRUE(port.err.starts_with("usage: quillmark"));
    EXPECT_FALSE(fs::exists(folder));

    const Outcome preview = run({"--recover-restore", "preview", "--recovery-job", "j"});
    EXPECT_EQ(preview.code, 2);
    EXPECT_EQ(preview.err, "Quillmark: invalid_request: Preview does not accept an earlier confirmation.\n");
    const Outcome backups = run({"--recover-backups"});
    EXPECT_EQ(backups.code, 2);
    EXPECT_TRUE(backups.err.starts_with("Quillmark: ")) << backups.err;
    EXPECT_TRUE(backups.out.empty());

    const Outcome help = run({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_TRUE(help.out.starts_with("usage: quillmark"));
}

TEST_F(LauncherTest, PendingOfflineRecoveryIsNeverOpenedOver) {
    data_folder::create_data_folder(folder);
    // An empty JSON object is enough content: the marker file already holds the launch back.
    std::ofstream(folder + "/demo.sqlite3.offline-recovery-state.json") << "{}";
    // The recovery window comes first; without a shell to show it, the launch
    // ends before any backend starts.
    const Outcome desktop = run({"--desktop", "--port", "0"});
    EXPECT_EQ(desktop.code, 2);
    EXPECT_EQ(desktop.err,
              "Quillmark: The desktop shell has not been built. Run packaging/build_desktop.sh, or omit --desktop to "
              "use your browser.\n");
    EXPECT_FALSE(state());
    // A missing log folder is further evidence that no backend was started.
    EXPECT_FALSE(fs::exists(folder + "/logs"));
}

}  // namespace
}  // namespace qm::launcher
