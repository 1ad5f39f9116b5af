// The launcher's offline recovery commands end to end: the marker of a
// killed restore, preview and apply from the command line, the recovered
// database served again, and a preview stopped by SIGTERM.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "launcher_fixture.hpp"
#include "offline_recovery_fixture.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/store/store.hpp"
#include "recovery/schema_one_fixture.hpp"
#include "support/killed_child.hpp"

namespace qm::launcher {
namespace {

using nlohmann::json;

// Takes a database guarded by a killed restore through the launcher's recovery commands, from
// preview to apply to being served again. Most commands run through the fixture's run(), which
// yields exit code and output. Two tests fork and execute the real binary instead, one because the
// tables it knows must be its own, the other because it needs a process to signal. Apply works
// only with the job, fingerprint and confirmation that a preview printed.
class OfflineRecoveryLauncher : public LauncherTest {
protected:
    // The folder must exist before this is called, since canonical throws on a missing path.
    std::string db() const { return fs::canonical(folder).string() + "/hands.sqlite3"; }

    // Returns the digests the database held before the restore began, the state a recovery has to
    // bring back.
    std::vector<std::string> killed_restore(int kept) {
        return testing::killed_restore(folder, home.file("prepared.sqlite3"), kept);
    }

    // A successful command prints its JSON document on a single line. The checks are not fatal, so
    // output that is no JSON then fails the test by throwing in parse.
    static json one_line(const Outcome& outcome) {
        EXPECT_EQ(outcome.code, 0) << outcome.err;
        EXPECT_EQ(std::count(outcome.out.begin(), outcome.out.end(), '\n'), 1) << outcome.out;
        return json::parse(outcome.out);
    }
};

TEST_F(OfflineRecoveryLauncher, PreviewAndApplyRecoverAKilledRestore) {
    const auto before = killed_restore(4);
    EXPECT_THROW(store::Store refused(db()), std::runtime_error);

    // The marker must be dealt with before any other backup is chosen.
    EXPECT_EQ(run({"--recover-backups"}).err,
              "Quillmark: recovery_pending: An existing recovery must be inspected or resumed before choosing another "
              "backup.\n");
    // Exit code 2 is what refused commands give throughout these tests; here the dataset is the
    // reason.
    EXPECT_EQ(run({"--recover-restore", "preview", "--recovery-dataset", "demo"}).code, 2);

    const json preview = one_line(run({"--recover-restore", "preview"}));
    const std::string job = preview["job_id"], fingerprint = preview["fingerprint"], confirm = preview["confirmation"];
    EXPECT_EQ(preview["status"], "ready");
    // These are the 4 hands of the original database, not the 300 in the copy that was being
    // restored.
    EXPECT_EQ(preview["counts"]["hand_count"], 4);
    // Job and fingerprint are correct, so only the shortened confirmation is at fault. The refusal
    // must leave the job usable, as the next apply goes on with it.
    const Outcome wrong = run({"--recover-restore", "apply", "--recovery-job", job, "--recovery-fingerprint",
                               fingerprint, "--recovery-confirm", "RECOVER user"});
    EXPECT_EQ(wrong.code, 2);
    EXPECT_EQ(wrong.err, "Quillmark: confirmation: Type the exact recovery confirmation from the preview.\n");

    const json receipt = one_line(run({"--recover-restore", "apply", "--recovery-job", job, "--recovery-fingerprint",
                                       fingerprint, "--recovery-confirm", confirm}));
    EXPECT_EQ(receipt["recovered"], true);
    EXPECT_EQ(receipt["already_completed"], false);
    EXPECT_FALSE(fs::exists(db() + ".restore-state.json"));

    // Port 0 lets the system choose a free port, so the test does not collide with another server.
    const Outcome served = run({"--background", "--no-browser", "--port", "0"});
    ASSERT_EQ(served.code, 0) << served.err;
    ASSERT_TRUE(state());
    // The backend has to stop first: stored_digests opens the file as immutable, which is valid
    // only while nobody changes it.
    backend_acquisition::stop_instance(folder);
    EXPECT_EQ(testing::stored_digests(db()), before);
}

TEST_F(OfflineRecoveryLauncher, RefusalsCarryTheirCodeAndAnotherPlatformItsOwnText) {
    data_folder::create_data_folder(folder);
    // The folder exists but no restore was interrupted in it, so the marker is the first required
    // file found missing.
    const Outcome missing = run({"--recover-restore", "preview"});
    EXPECT_EQ(missing.code, 2);
    EXPECT_EQ(missing.err, "Quillmark: unsafe_state: A required recovery file is missing: hands.sqlite3.restore-state.json\n");
    // The platform is set through the context, so this refusal can be tested on any system.
    const Outcome windows = run({"--recover-backups"}, [](Context& c) { c.platform = core::Platform::Windows; });
    EXPECT_EQ(windows.code, 2);
    EXPECT_EQ(windows.err,
              "Quillmark: unsupported_platform: Offline recovery is not available on this operating system. Keep your "
              "database and backup files unchanged.\n");
    // The job id has a proper length, while "x" is no fingerprint. That is refused as an invalid
    // request before the missing marker is reported.
    const Outcome pending = run({"--recover-restore", "apply", "--recovery-job", std::string(64, 'a'),
                                 "--recovery-fingerprint", "x", "--recovery-confirm", "RECOVER user x"});
    EXPECT_EQ(pending.err, "Quillmark: invalid_request: Preview fingerprint is invalid.\n");
}

// The file must be closed before this is called: an immutable open ignores a write-ahead log, so
// tables still held there would not be seen.
std::set<std::string> stored_table_names(const std::string& path) {
    core::Connection db(core::file_uri(path, "mode=ro&immutable=1"),
                        core::OpenOptions{.read_only = true, .create = false, .uri = true});
    std::set<std::string> names;
    auto select = db.prepare("SELECT name FROM sqlite_schema WHERE type = 'table'");
    while (select.step()) names.insert(select.column_text(0));
    return names;
}

// The quillmark process itself, not this test process (which registers every
// side table for its own stores), migrates an old backup's candidate.
TEST_F(OfflineRecoveryLauncher, TheLauncherMigratesACandidateWithEveryTableTheBackendOpens) {
    testing::RecoveryFolder old;
    // The backup is replaced under its own name, so the marker written below still points at it.
    // Its JSON companion goes too, because it describes the replaced file.
    fs::remove(old.backup_path());
    fs::remove(old.backup_path() + ".json");
    testing::create_schema_one(old.backup_path());
    old.write_marker();
    const std::string out = home.file("preview.out");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        // Standard output goes to a file that the parent reads once the child has ended.
        const int file = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(file, 1);
        // If execl fails, _exit ends the child with 127 and keeps it from running the parent's
        // remaining tests or exit handlers.
        const std::string binary = quillmark_binary();
        ::execl(binary.c_str(), binary.c_str(), "--recover-restore", "preview", "--data-dir", old.root.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << testing::read_file(out);
    const json preview = json::parse(testing::read_file(out));
    const std::string job = old.job_folder(preview);
    const json plan = json::parse(testing::read_file(job + "/plan-" + preview["fingerprint"].get<std::string>() + ".json"));
    // The plan gives the candidate's name relative to the job folder.
    const std::set<std::string> candidate = stored_table_names(job + "/" + plan["candidate_file"].get<std::string>());

    const std::string fresh = home.file("fresh.sqlite3");
    // Opening and closing a new store in this process creates every table registered here, which
    // is the list the candidate is measured against.
    store::Store(fresh).close();
    std::vector<std::string> missing;
    // Only missing tables count; a candidate may have tables that a fresh store lacks.
    for (const auto& name : stored_table_names(fresh)) {
        if (!candidate.contains(name)) missing.push_back(name);
    }
    EXPECT_TRUE(missing.empty()) << ::testing::PrintToString(missing);
}

TEST_F(OfflineRecoveryLauncher, SigtermPausesAPreviewAndTheNextReusesItsJob) {
    killed_restore(400);
    const std::string evidence = fs::canonical(folder).string() + "/.restore-recovery";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        const std::string out = home.file("preview.out");
        const int file = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(file, 1);
        const std::string binary = quillmark_binary();
        ::execl(binary.c_str(), binary.c_str(), "--recover-restore", "preview", "--data-dir", folder.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Stop it once its candidate is being prepared.
    bool preparing = false;
    // Waits at most 60000 rounds of one millisecond or more, about a minute at the least, and ends
    // as soon as a prepared- file shows up in a job folder.
    for (int i = 0; i < 60000 && !preparing; ++i) {
        // With an error code, a folder that is not there yet counts as empty instead of throwing
        // while the child is still creating it.
        std::error_code ignored;
        if (fs::exists(evidence, ignored)) {
            for (const auto& job : fs::directory_iterator(evidence, ignored)) {
                for (const auto& entry : fs::directory_iterator(job.path(), ignored)) {
                    preparing = preparing || entry.path().filename().string().starts_with("prepared-");
                }
            }
        }
        if (!preparing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(preparing);
    ::kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The launcher must end by itself with code 2; a process killed outright by the signal would
    // fail this check.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_EQ(testing::read_file(home.file("preview.out")),
              "Offline recovery paused. Preserve its evidence and explicitly resume the same reviewed plan.\n");
    std::vector<fs::path> jobs;
    for (const auto& job : fs::directory_iterator(evidence)) jobs.push_back(job.path());
    ASSERT_EQ(jobs.size(), 1u);
    // A paused preview has not reached the stage that puts the control file beside the database.
    EXPECT_FALSE(fs::exists(db() + offline_recovery::CONTROL_SUFFIX));

    const json preview = one_line(run({"--recover-restore", "preview"}));
    // The folder name is the job id, so equality shows that the second preview took up the paused
    // job.
    EXPECT_EQ(preview["job_id"], jobs[0].filename().string());
    std::vector<fs::path> after;
    for (const auto& job : fs::directory_iterator(evidence)) after.push_back(job.path());
    // The listing is unchanged, so no second job folder was created beside the first.
    EXPECT_EQ(after, jobs);
}

}  // namespace
}  // namespace qm::launcher
