/*
 * Runs real /bin/sh children through ChildProcess and checks what the parent can observe of them.
 * Each test fills a ProcessSpec and constructs a ChildProcess from it, which starts the program;
 * the test then reads its pipes or output file and collects the status with wait(). A program that
 * cannot start shows up as an exception from the constructor.
 */
#include "quill_mark/core/process.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "support/temp_dir.hpp"

namespace qm::core {
namespace {

// Returns only at end of file, so every copy of the pipe's write end must be closed first; a read
// error also ends the loop and keeps what came before it.
std::string read_all(int fd) {
    std::string out;
    char buffer[256];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(got));
    return out;
}

std::string file_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

ProcessSpec shell(const std::string& command) {
    ProcessSpec spec;
    spec.argv = {"/bin/sh", "-c", command};
    return spec;
}

TEST(ChildProcess, ReportsExitCodesAndSignals) {
    ChildProcess three(shell("exit 3"));
    EXPECT_EQ(three.wait(), 3);
    // The status was already collected by wait(), so poll() must still know it afterwards.
    EXPECT_EQ(three.poll(), 3);

    // exec replaces the shell with sleep, so the signal reaches sleep itself and no grandchild is
    // left running.
    ProcessSpec sleeper = shell("exec sleep 30");
    sleeper.null_stdin = true;
    ChildProcess child(sleeper);
    EXPECT_TRUE(child.running());
    EXPECT_EQ(child.wait_for(std::chrono::milliseconds(0)), std::nullopt);
    child.terminate();
    // Death by a signal is reported as the negated signal number, which keeps it apart from exit
    // codes.
    EXPECT_EQ(child.wait(), -SIGTERM);
}

TEST(ChildProcess, PipesEnvironmentFolderAndSession) {
    testing::TempDir dir;
    // Field 6 of /proc/<pid>/stat is the session id, and $$ is the shell's own pid.
    ProcessSpec spec = shell("read line; echo \"$line|$QM_PROBE|$(pwd)|$(cut -d' ' -f6 /proc/$$/stat)|$$\"");
    spec.pipe_stdin = true;
    spec.pipe_stdout = true;
    spec.environment = current_environment();
    set_environment_entry(*spec.environment, "QM_PROBE", "first");
    // Setting a name twice replaces the entry, so the child sees "second".
    set_environment_entry(*spec.environment, "QM_PROBE", "second");
    spec.working_directory = dir.path().string();
    spec.new_session = true;
    ChildProcess child(spec);
    ASSERT_EQ(::write(child.stdin_fd(), "hello\n", 6), 6);
    const std::string out = read_all(child.stdout_fd());
    EXPECT_EQ(child.wait(), 0);
    // The child leads its own session: its session id is its own pid.
    EXPECT_EQ(out, "hello|second|" + dir.path().string() + "|" + std::to_string(child.pid()) + "|" +
                       std::to_string(child.pid()) + "\n");
}

TEST(ChildProcess, AppendsBothOutputsToAnOwnerOnlyFile) {
    testing::TempDir dir;
    const std::string log = dir.file("out.log");
    std::ofstream(log) << "before\n";
    ProcessSpec spec = shell("echo out; echo err >&2");
    spec.append_output_to = log;
    spec.null_stdin = true;
    EXPECT_EQ(ChildProcess(spec).wait(), 0);
    EXPECT_EQ(file_text(log), "before\nout\nerr\n");

    spec.append_output_to = dir.file("new.log");
    EXPECT_EQ(ChildProcess(spec).wait(), 0);
    struct stat st {};
    ASSERT_EQ(::stat(spec.append_output_to.c_str(), &st), 0);
    // The mode is checked on a file that the child's start created, since out.log already existed
    // with its own mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ChildProcess, ProgramThatCannotRunRaises) {
    testing::TempDir dir;
    ProcessSpec missing;
    missing.argv = {dir.file("missing")};
    EXPECT_THROW(ChildProcess{missing}, std::system_error);
    ProcessSpec bad_folder = shell("exit 0");
    bad_folder.working_directory = dir.file("missing-folder");
    EXPECT_THROW(ChildProcess{bad_folder}, std::system_error);
}

}  // namespace
}  // namespace qm::core
