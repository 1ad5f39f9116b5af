#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "quill_mark/core/json.hpp"
#include "quill_mark/service/desktop_protocol.hpp"
#include "quill_mark/service/lifecycle_locks.hpp"
#include "service/http_client.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

using qm::desktop_protocol::StateRecord;
using qm::testing::http_request;
namespace fs = std::filesystem;
namespace locks = qm::lifecycle_locks;
namespace protocol = qm::desktop_protocol;

namespace {

const std::string INSTANCE(32, '7');
const std::string TOKEN(64, '8');
const std::string CHALLENGE = "fedcba9876543210fedcba9876543210";

fs::path executable() { return fs::canonical("/proc/self/exe").parent_path() / "quillmark"; }

// `quillmark --serve` as a child, with its output in a log file.
class BackendProcess {
public:
    BackendProcess(const std::string& data, const std::string& log, bool with_identity = true) {
        // Everything the child needs is prepared before fork: the child only
        // redirects its output and executes.
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            if (!text.starts_with("QUILLMARK_INSTANCE_")) environment.push_back(text);
        }
        if (with_identity) {
            environment.push_back("QUILLMARK_INSTANCE_ID=" + INSTANCE);
            environment.push_back("QUILLMARK_INSTANCE_TOKEN=" + TOKEN);
        }
        std::vector<char*> envp;
        for (auto& text : environment) envp.push_back(text.data());
        envp.push_back(nullptr);
        const std::string program = executable().string();
        std::vector<std::string> arguments = {program, "--serve", "--port", "0", "--data-dir", data};
        std::vector<char*> argv;
        for (auto& text : arguments) argv.push_back(text.data());
        argv.push_back(nullptr);

        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
    }
    BackendProcess(const BackendProcess&) = delete;
    BackendProcess& operator=(const BackendProcess&) = delete;
    ~BackendProcess() {
        if (pid_ > 0 && !exit_code_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }

    // The exit status once the child has ended within the bound, else nullopt.
    std::optional<int> wait_exit(std::chrono::seconds limit = std::chrono::seconds(60)) {
        qm::testing::eventually(
            [&] {
                int status = 0;
                if (::waitpid(pid_, &status, WNOHANG) == pid_) exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
                return exit_code_.has_value();
            },
            limit);
        return exit_code_;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

class BackendProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(executable())) GTEST_SKIP() << "quillmark is not built beside the tests";
    }
    std::string data() const { return (root.path() / "data").string(); }
    std::string log() const { return (root.path() / "desktop.log").string(); }

    // Waits for the child's state file and its readiness; returns the state.
    StateRecord wait_ready() {
        std::optional<StateRecord> state;
        EXPECT_TRUE(qm::testing::eventually([&] { return (state = locks::read_state(data())).has_value(); },
                                            std::chrono::seconds(60)))
            << read_file(log());
        if (!state) return {};
        EXPECT_TRUE(qm::testing::eventually(
            [&] {
                const auto reply = http_request(state->port, "GET", "/api/desktop/health",
                                                {{"X-Quillmark-Challenge", CHALLENGE}});
                return reply.status == 200 &&
                       protocol::is_ready(protocol::validate_health(protocol::decode(reply.body), state->port,
                                                                    &*state, CHALLENGE));
            },
            std::chrono::seconds(60)));
        return *state;
    }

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
    EXPECT_EQ(st.st_mode & 0777, 0600u);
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
    EXPECT_EQ(child.wait_exit(), 2);
    EXPECT_EQ(read_file(log()), "Quillmark: Backend mode requires a launcher-issued instance identity.\n");
    EXPECT_FALSE(fs::exists(fs::path(data()) / locks::STATE_FILE));
}
