/*
 * Runs argument lists through `parse_arguments` and then `check`, the same two steps for accepted
 * and refused lines. A refusal from either step arrives as a `CommandLineError` whose text is
 * compared in full, while an accepted line yields its options and a resolved data folder. The home
 * folder is passed in, so results do not depend on the account running the tests.
 */
#include "quill_mark/service/command_line.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace qm::command_line {
namespace {

// Only the home folder is set and the other two environment values are absent, so the default data
// folder falls below home, at `.local/share/quillmark`.
data_folder::ResolutionContext posix_context(const std::string& home) {
    data_folder::ResolutionContext context;
    context.platform = core::Platform::Posix;
    context.environment = {home, std::nullopt, std::nullopt};
    return context;
}

Checked parse_and_check(const std::vector<std::string>& args, const std::string& home, bool packaged_macos = false) {
    return check(parse_arguments(args), posix_context(home), packaged_macos);
}

struct ErrorCase {
    std::vector<std::string> args;
    std::string message;
};

TEST(CommandLine, RefusesEachMisuseWithItsMessage) {
    // Some rows settle close calls. `-1` after `--port` is read as a value and fails the range,
    // while `--stop` after `--data-dir` counts as an option, leaving the argument missing. A
    // number too long for an integer gets the range message, but `80x` is no number at all. Of two
    // exclusive options, the later one is named as not allowed.
    const std::vector<ErrorCase> cases = {
        {{"--port", "65536"}, "--port must be between 0 and 65535"},
        {{"--port", "-1"}, "--port must be between 0 and 65535"},
        {{"--port=99999999999999999999999"}, "--port must be between 0 and 65535"},
        {{"--port", "80x"}, "argument --port: invalid int value: '80x'"},
        {{"--port"}, "argument --port: expected one argument"},
        {{"--data-dir", "--stop"}, "argument --data-dir: expected one argument"},
        {{"--stop", "--status"}, "argument --status: not allowed with argument --stop"},
        {{"--serve", "--recover-backups"}, "argument --recover-backups: not allowed with argument --serve"},
        {{"--background", "--recover-restore", "apply"},
         "argument --recover-restore: not allowed with argument --background"},
        {{"--recover-restore", "review"}, "argument --recover-restore: invalid choice: 'review' (choose from 'preview', 'apply')"},
        {{"--recovery-dataset", "both"}, "argument --recovery-dataset: invalid choice: 'both' (choose from 'user', 'demo')"},
        {{"stray"}, "unrecognized arguments: stray"},
        {{"--browser"}, "unrecognized arguments: --browser"},
        {{"--hud=yes"}, "argument --hud: ignored explicit argument 'yes'"},
        {{"--smoke-report", "relative/report.json"}, "--smoke-report requires an absolute path"},
        {{"--background", "--hud"}, "--background cannot own a native window; omit --desktop/--hud"},
        {{"--background", "--desktop"}, "--background cannot own a native window; omit --desktop/--hud"},
        {{"--background", "--smoke-report", "/tmp/smoke.json"},
         "--background cannot own a native window; omit --desktop/--hud"},
        {{"--isolated-native-session"}, "--isolated-native-session requires a foreground native tracker or HUD window"},
        {{"--isolated-native-session", "--desktop", "--no-browser"},
         "--isolated-native-session requires a foreground native tracker or HUD window"},
        {{"--isolated-native-session", "--hud", "--status"},
         "--isolated-native-session requires a foreground native tracker or HUD window"},
        {{"--isolated-native-session", "--hud", "--serve"},
         "--isolated-native-session requires a foreground native tracker or HUD window"},
        {{"--recover-backups", "--desktop"}, "--recover-restore is an offline command and cannot open a window"},
        {{"--recover-restore", "preview", "--hud"}, "--recover-restore is an offline command and cannot open a window"},
        {{"--recover-restore", "preview", "--smoke-report", "/tmp/smoke.json"},
         "--recover-restore is an offline command and cannot open a window"},
        {{"--recovery-job", "j"}, "Recovery confirmation arguments require --recover-restore apply"},
        {{"--recover-backups", "--recovery-confirm", "yes"},
         "Recovery confirmation arguments require --recover-restore apply"},
        {{"--recovery-backup", "b.sqlite3", "--recovery-selection-id", "s"},
         "Choose a backup only with --recover-restore preview"},
        {{"--recover-restore", "apply", "--recovery-selection-id", "s"},
         "Choose a backup only with --recover-restore preview"},
        {{"--recover-restore", "preview", "--recovery-backup", "b.sqlite3"},
         "--recovery-backup and --recovery-selection-id are required together"},
        {{"--recover-restore", "preview", "--recovery-selection-id", "s"},
         "--recovery-backup and --recovery-selection-id are required together"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        try {
            parse_and_check(c.args, "/home/someone");
            // Records the failure without leaving the test, so one wrongly accepted line does not
            // hide the rows after it.
            ADD_FAILURE() << "accepted: " << joined;
        } catch (const CommandLineError& error) {
            EXPECT_EQ(error.what(), c.message) << joined;
        }
    }
}

TEST(CommandLine, EarlierChecksWinOverLaterOnes) {
    // An out-of-range port is reported before a bad smoke report path, which
    // is reported before the background conflict.
    try {
        parse_and_check({"--port", "70000", "--smoke-report", "rel", "--background", "--hud"}, "/h");
        FAIL();
    } catch (const CommandLineError& error) {
        // Both sides are C strings here, and `EXPECT_EQ` would compare their addresses. The table
        // test can use it because its expected message is a `std::string`.
        EXPECT_STREQ(error.what(), "--port must be between 0 and 65535");
    }
    // The same line without the bad port, so the next problem in the order comes to light.
    try {
        parse_and_check({"--smoke-report", "rel", "--background", "--hud"}, "/h");
        FAIL();
    } catch (const CommandLineError& error) {
        EXPECT_STREQ(error.what(), "--smoke-report requires an absolute path");
    }
}

TEST(CommandLine, AcceptedCommandLinesYieldTheirOptions) {
    // Port 0 is the lowest accepted value. The smoke report path switches on both windows by
    // itself, which is why the refusal table rejects it together with `--background`.
    const auto smoke = parse_and_check({"--port", "0", "--smoke-report", "/tmp/smoke.json"}, "/h");
    EXPECT_EQ(smoke.options.port, 0);
    EXPECT_TRUE(smoke.options.desktop);
    EXPECT_TRUE(smoke.options.hud);
    EXPECT_EQ(smoke.options.command, Command::Launch);

    const auto status = parse_and_check({"--port=6000", "--status", "--data-dir", "~/qm"}, "/home/p");
    EXPECT_EQ(status.options.port, 6000);
    EXPECT_EQ(status.options.command, Command::Status);
    // The `~` is expanded with the home folder given in the context, here `/home/p`, and not with
    // that of the process.
    EXPECT_EQ(status.data_folder, "/home/p/qm");

    const auto preview = parse_and_check({"--recover-restore", "preview", "--recovery-dataset", "demo",
                                          "--recovery-backup", "b", "--recovery-selection-id", "s"},
                                         "/h");
    EXPECT_EQ(preview.options.command, Command::RecoverRestore);
    EXPECT_EQ(preview.options.recover_restore, "preview");
    EXPECT_EQ(preview.options.recovery_dataset, "demo");

    // The HUD alone is a foreground native window even without the browser.
    EXPECT_NO_THROW(parse_and_check({"--isolated-native-session", "--hud", "--no-browser"}, "/h"));
    // A packaged macOS application uses the desktop shell by default.
    EXPECT_NO_THROW(parse_and_check({"--isolated-native-session"}, "/h", true));
    // `--no-browser` takes away the default desktop shell, and without `--hud` no native window is
    // left for the isolated session.
    EXPECT_THROW(parse_and_check({"--isolated-native-session", "--no-browser"}, "/h", true), CommandLineError);
    // The same exclusive option twice is no conflict.
    EXPECT_EQ(parse_and_check({"--stop", "--stop"}, "/h").options.command, Command::Stop);
    // Help is raised by parsing alone, so it needs no data folder and no check of the other
    // options.
    EXPECT_THROW(parse_arguments({"--help"}), HelpRequested);
}

TEST(CommandLine, DefaultFolderAndLinksAreResolved) {
    testing::TempDir dir;
    const auto checked = parse_and_check({}, dir.path().string());
    EXPECT_EQ(checked.data_folder, (dir.path() / ".local/share/quillmark").string());

    std::filesystem::create_directory(dir.path() / "real");
    std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "link");
    // `data` does not exist below the link, so the folder has to be resolved even though its last
    // part is missing: `link/data` becomes `real/data`.
    const auto linked = parse_and_check({"--data-dir", dir.file("link") + "/data"}, "/h");
    EXPECT_EQ(linked.data_folder, (dir.path() / "real/data").string());
}

TEST(CommandLine, HelpListsVisibleOptionsOnly) {
    const std::string help = help_text();
    EXPECT_NE(help.find("Quillmark desktop and local service lifecycle"), std::string::npos);
    EXPECT_NE(help.find("Loopback port; 0 chooses an available port"), std::string::npos);
    EXPECT_NE(help.find("--recovery-selection-id"), std::string::npos);
    // Both options are accepted by the parser but kept out of the help. The search covers the
    // whole text, so mentioning either one in another option's description fails as well.
    EXPECT_EQ(help.find("--serve"), std::string::npos);
    EXPECT_EQ(help.find("--smoke-report"), std::string::npos);
}

}  // namespace
}  // namespace qm::command_line
