#pragma once
// Child processes: starting one with chosen standard streams, environment,
// working folder and session, then polling, waiting for and terminating it.
// POSIX only; other platforms get their own implementation of this header.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qm::core {

struct ProcessSpec {
    // argv[0] is the program's path (not looked up on PATH).
    std::vector<std::string> argv;
    // "NAME=value" entries; nullopt inherits this process's environment.
    std::optional<std::vector<std::string>> environment;
    // Empty: the child starts in this process's working folder.
    std::string working_directory;
    // Standard input: a pipe whose write end this process keeps, or the null device.
    bool pipe_stdin = false;
    bool null_stdin = false;
    // Standard output: a pipe whose read end this process keeps.
    bool pipe_stdout = false;
    // When set, standard output and standard error are both appended to this
    // file (created owner-only when missing). Otherwise they are inherited
    // (standard output unless piped).
    std::string append_output_to;
    // The child leads a new session, so a terminal's interrupt aimed at this
    // process does not reach it.
    bool new_session = false;
};

// Environment of this process as "NAME=value" entries.
std::vector<std::string> current_environment();

// Sets or replaces NAME in an environment list.
void set_environment_entry(std::vector<std::string>& environment, const std::string& name, const std::string& value);

class ChildProcess {
public:
    // Starts the child; raises std::system_error when it cannot be started
    // (including a program that cannot be executed).
    explicit ChildProcess(const ProcessSpec& spec);
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Closes the pipe ends still held and reaps the child when it has ended.
    // A child still running stays running (it is reaped by the system once
    // this process exits).
    ~ChildProcess();

    long pid() const { return pid_; }
    // The exit status once the child has ended: its exit code, or the negated
    // number of the signal that ended it.
    std::optional<int> poll();
    bool running() { return !poll().has_value(); }
    // Waits up to `timeout`; the exit status, or nullopt when still running.
    std::optional<int> wait_for(std::chrono::milliseconds timeout);
    int wait();
    // Sends the termination signal when the child still runs.
    void terminate();

    // The pipe ends this process holds (-1 when none or given away).
    int stdin_fd() const { return stdin_fd_; }
    int stdout_fd() const { return stdout_fd_; }
    // Hands a pipe end over to a new owner, who closes it.
    int release_stdin();
    int release_stdout();
    void close_pipes();

private:
    long pid_ = -1;
    std::optional<int> status_;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
};

// The running executable's path with links resolved.
std::string executable_path();

}  // namespace qm::core
