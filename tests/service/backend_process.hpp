#pragma once
// `quillmark --serve` as a child process of the test, in a data folder of the
// test's own, with its output in a log file.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "quill_mark/service/desktop_protocol.hpp"
#include "quill_mark/service/lifecycle_locks.hpp"
#include "service/http_client.hpp"
#include "support/wait.hpp"

namespace qm::testing::backend_child {

namespace fs = std::filesystem;

inline const std::string INSTANCE(32, '7');
inline const std::string TOKEN(64, '8');
inline const std::string CHALLENGE = "fedcba9876543210fedcba9876543210";

inline fs::path executable() { return fs::canonical("/proc/self/exe").parent_path() / "quillmark"; }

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

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Waits for the child's state file and its authenticated readiness; the
// state, or nothing when either never came.
inline std::optional<desktop_protocol::StateRecord> wait_ready(const std::string& data) {
    namespace protocol = desktop_protocol;
    std::optional<protocol::StateRecord> state;
    if (!eventually([&] { return (state = lifecycle_locks::read_state(data)).has_value(); }, std::chrono::seconds(60)))
        return std::nullopt;
    const bool ready = eventually(
        [&] {
            const auto reply = http_request(state->port, "GET", "/api/desktop/health",
                                            {{"X-Quillmark-Challenge", CHALLENGE}});
            return reply.status == 200 && protocol::is_ready(protocol::validate_health(
                                              protocol::decode(reply.body), state->port, &*state, CHALLENGE));
        },
        std::chrono::seconds(60));
    if (!ready) return std::nullopt;
    KnownTokens::remember(state->port, state->access_token);
    return state;
}

}  // namespace qm::testing::backend_child
