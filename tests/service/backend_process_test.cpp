/*
 * Runs the real quillmark executable as a child process and judges it only by what is visible
 * outside: its state file, HTTP replies, server lock, log and exit status. Each test gets a fresh
 * data folder and log from the fixture. Tests that talk to the child or signal it first wait for
 * readiness, which also yields the port it picked. Exit is awaited before checking what was
 * cleaned up.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "quill_mark/core/json.hpp"
#include "quill_mark/service/desktop_protocol.hpp"
#include "quill_mark/service/lifecycle_locks.hpp"
#include "service/backend_process.hpp"
#include "support/temp_dir.hpp"

using qm::desktop_protocol::StateRecord;
using qm::testing::http_request;
using namespace qm::testing::backend_child;
namespace fs = std::filesystem;
namespace locks = qm::lifecycle_locks;
namespace protocol = qm::desktop_protocol;

namespace {

class BackendProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip raised in SetUp keeps the test body from running, so no child is forked for a
        // missing program.
        if (!fs::exists(executable())) GTEST_SKIP() << "quillmark is not built beside the tests";
    }
    std::string data() const { return (root.path() / "data").string(); }
    std::string log() const { return (root.path() / "desktop.log").string(); }

    // Waits for the child's state file and its readiness; returns the state.
    StateRecord wait_ready() {
        // The qualified name is needed because this member hides the namespace function of the
        // same name.
        const auto state = qm::testing::backend_child::wait_ready(data());
        EXPECT_TRUE(state) << read_file(log());
        // On a timeout the failure is recorded with the child's log and a default record is
        // returned; callers stop on a zero port before using it.
        return state.value_or(StateRecord{});
    }

    // Outlives the child, which is local to the test body and so is killed, if still running,
    // before this folder object is destroyed.
    qm::testing::TempDir root;
};

}  // namespace

TEST_F(BackendProcessTest, WritesItsStateServesAndStopsOnTheShutdownRoute) {
    BackendProcess child(data(), log());
    const StateRecord state = wait_ready();
    ASSERT_NE(state.port, 0);

    const fs::path state_file = fs::path(data()) / locks::STATE_FILE;
    struct stat st {};
    ASSERT_EQ(::stat(state_file.c_str(), &st), 0);
    // The mask drops the file type bits. Only the owner may read or write the file, since it holds
    // the token.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Compared as exact text, so key order and spacing matter too. The pid matches the forked one
    // because `execve` keeps the process id.
    EXPECT_EQ(read_file(state_file), "{\"application\": \"quillmark\", \"protocol\": 2, \"instance_id\": \"" + INSTANCE +
                                         "\", \"token\": \"" + TOKEN + "\", \"data_identity\": \"" +
                                         locks::data_identity(data()) + "\", \"pid\": " + std::to_string(child.pid()) +
                                         ", \"version\": \"" + protocol::VERSION +
                                         "\", \"port\": " + std::to_string(state.port) + "}");
    // The backend holds the server lock: no second backend can own the folder.
    EXPECT_FALSE(locks::server_lock_released(data()));

    const auto accepted = http_request(state.port, "POST", "/api/desktop/shutdown",
                                       {{"Content-Type", "application/json"},
                                        {"X-Quillmark-Token", TOKEN},
                                        {"X-Quillmark-Instance", INSTANCE}},
                                       "{}");
    // 202 only says the request was accepted, so the file and lock are checked after the exit. A
    // timeout gives an empty result and death by signal gives 128; neither equals 0.
    EXPECT_EQ(accepted.status, 202);
    EXPECT_EQ(child.wait_exit(), 0) << read_file(log());
    EXPECT_FALSE(fs::exists(state_file));
    EXPECT_TRUE(locks::server_lock_released(data()));
}

TEST_F(BackendProcessTest, TerminationSignalStopsInOrderAndLeavesAnotherInstancesStateAlone) {
    BackendProcess child(data(), log());
    const StateRecord state = wait_ready();
    ASSERT_NE(state.port, 0);
    // Another backend's state file written meanwhile is not this backend's to remove.
    StateRecord other = state;
    other.instance_id = std::string(32, '9');
    // Has to replace the file before the signal is sent, so that the stopping child finds an
    // instance id of nines instead of its own sevens.
    locks::write_state(data(), other);

    ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
    EXPECT_EQ(child.wait_exit(), 0) << read_file(log());
    const auto remaining = locks::read_state(data());
    ASSERT_TRUE(remaining);
    EXPECT_EQ(remaining->instance_id, other.instance_id);
    EXPECT_TRUE(locks::server_lock_released(data()));
}

TEST_F(BackendProcessTest, RefusesToServeWithoutALauncherIdentity) {
    BackendProcess child(data(), log(), false);
    // Exit status 2 comes from the program itself; a failed `execve` would give 127.
    EXPECT_EQ(child.wait_exit(), 2);
    // Both output streams go to this log, so any extra line would break the match.
    EXPECT_EQ(read_file(log()), "Quillmark: Backend mode requires a launcher-issued instance identity.\n");
    EXPECT_FALSE(fs::exists(fs::path(data()) / locks::STATE_FILE));
}
