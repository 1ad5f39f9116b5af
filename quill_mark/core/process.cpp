/*
 * Starts a program with fork and execve and keeps its process id, exit status and pipe ends. The
 * constructor opens the descriptors before the fork, the child only rewires them and executes, and
 * a close-on-exec report pipe tells the parent whether execve took place. Afterwards poll,
 * wait_for, wait and terminate share one cached status: once waitpid has collected the child, its
 * id is not used for waitpid or kill again.
 */
#include "quill_mark/core/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>

#if defined(__APPLE__)
#include <crt_externs.h>
#include <mach-o/dyld.h>
#define QM_ENVIRON (*_NSGetEnviron())
#else
extern char** environ;
#define QM_ENVIRON environ
#endif

namespace qm::core {

namespace {

[[noreturn]] void raise_errno(int code, const std::string& what) {
    throw std::system_error(code, std::generic_category(), what);
}

// Sets the descriptor to -1, so a second call does nothing and cannot close an unrelated file that
// has since received the same number.
void close_quietly(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// A pipe whose two ends are closed on exec (macOS has no pipe2).
int private_pipe(int ends[2]) {
#if defined(__APPLE__)
    if (::pipe(ends) != 0) return -1;
    ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(ends[1], F_SETFD, FD_CLOEXEC);
    return 0;
#else
    return ::pipe2(ends, O_CLOEXEC);
#endif
}

// Exit codes stay positive and signals turn negative: exit(3) gives 3, a child ended by SIGKILL
// (9) gives -9. The waitpid calls here ask for neither stopped nor continued children, so the last
// line is a fallback.
int decode_status(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return -WTERMSIG(raw);
    return -1;
}

// Between fork and exec only async-signal-safe calls: report errno through
// the pipe and leave.
[[noreturn]] void child_fail(int report_fd) {
    // Saved first, because write may change errno. _exit skips exit handlers and stdio flushing,
    // which would act on buffers copied from the parent.
    const int code = errno;
    ssize_t ignored = ::write(report_fd, &code, sizeof code);
    (void)ignored;
    ::_exit(127);
}

}  // namespace

std::vector<std::string> current_environment() {
    std::vector<std::string> out;
    for (char** entry = QM_ENVIRON; entry != nullptr && *entry != nullptr; ++entry) out.emplace_back(*entry);
    return out;
}

// Drops each entry that starts with "NAME=" and appends the new one, so duplicates collapse into
// one. The "=" keeps PATH from matching PATHEXT.
void set_environment_entry(std::vector<std::string>& environment, const std::string& name, const std::string& value) {
    const std::string prefix = name + "=";
    std::erase_if(environment, [&](const std::string& entry) { return entry.starts_with(prefix); });
    environment.push_back(prefix + value);
}

ChildProcess::ChildProcess(const ProcessSpec& spec) {
    if (spec.argv.empty()) throw std::invalid_argument("a child process needs a program");
    // Both pointer arrays are built before the fork because allocating is not async-signal-safe.
    // They borrow the strings of `spec`, which outlives this call.
    std::vector<char*> argv;
    for (const auto& arg : spec.argv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (spec.environment) {
        for (const auto& entry : *spec.environment) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
    }
    char* const* child_env = spec.environment ? envp.data() : QM_ENVIRON;

    int in_pipe[2] = {-1, -1};
    int out_pipe[2] = {-1, -1};
    int report[2] = {-1, -1};
    int null_fd = -1;
    int log_fd = -1;
    auto cleanup = [&] {
        for (int* fd : {&in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1], &report[0], &report[1], &null_fd,
                        &log_fd})
            close_quietly(*fd);
    };
    try {
        if (spec.pipe_stdin && private_pipe(in_pipe) != 0) raise_errno(errno, "pipe");
        if (spec.pipe_stdout && private_pipe(out_pipe) != 0) raise_errno(errno, "pipe");
        // execve closes the write end on success, so the parent reads end-of-file for a started
        // program and an errno value for one that failed.
        if (private_pipe(report) != 0) raise_errno(errno, "pipe");
        if (spec.null_stdin) {
            null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (null_fd < 0) raise_errno(errno, "open /dev/null");
        }
        if (!spec.append_output_to.empty()) {
            // O_NOFOLLOW refuses a symbolic link as the last path component; O_APPEND puts each
            // write at the current end of the file.
            log_fd = ::open(spec.append_output_to.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (log_fd < 0) raise_errno(errno, "open " + spec.append_output_to);
        }
    } catch (...) {
        cleanup();
        throw;
    }

    const char* cwd = spec.working_directory.empty() ? nullptr : spec.working_directory.c_str();
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int code = errno;
        cleanup();
        raise_errno(code, "fork");
    }
    if (pid == 0) {
        // The dup2 targets lose close-on-exec; every other descriptor keeps it.
        if (spec.new_session && ::setsid() < 0) child_fail(report[1]);
        if (in_pipe[0] >= 0 && ::dup2(in_pipe[0], 0) < 0) child_fail(report[1]);
        // Comes after the pipe's dup2, so the null device wins when both inputs are requested.
        if (null_fd >= 0 && ::dup2(null_fd, 0) < 0) child_fail(report[1]);
        if (out_pipe[1] >= 0 && ::dup2(out_pipe[1], 1) < 0) child_fail(report[1]);
        if (log_fd >= 0) {
            // A piped standard output keeps its pipe; the log then receives standard error alone.
            if (out_pipe[1] < 0 && ::dup2(log_fd, 1) < 0) child_fail(report[1]);
            if (::dup2(log_fd, 2) < 0) child_fail(report[1]);
        }
        // A relative argv[0] is resolved after this change of folder, not before it.
        if (cwd != nullptr && ::chdir(cwd) != 0) child_fail(report[1]);
        ::execve(argv[0], argv.data(), child_env);
        child_fail(report[1]);
    }
    pid_ = pid;
    // The parent's own write end must go first: while it stays open, the read below would never
    // see end-of-file.
    close_quietly(report[1]);
    close_quietly(in_pipe[0]);
    close_quietly(out_pipe[1]);
    close_quietly(null_fd);
    close_quietly(log_fd);
    int child_errno = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &child_errno, sizeof child_errno);
    } while (got < 0 && errno == EINTR);
    close_quietly(report[0]);
    stdin_fd_ = in_pipe[1];
    stdout_fd_ = out_pipe[0];
    if (got == static_cast<ssize_t>(sizeof child_errno)) {
        // A throwing constructor gets no destructor call, so the failed child is reaped and the
        // pipes are closed here.
        wait();
        close_pipes();
        raise_errno(child_errno, "start " + spec.argv[0]);
    }
}

ChildProcess::~ChildProcess() {
    close_pipes();
    poll();
}

std::optional<int> ChildProcess::poll() {
    if (status_ || pid_ <= 0) return status_;
    int raw = 0;
    const pid_t got = ::waitpid(static_cast<pid_t>(pid_), &raw, WNOHANG);
    if (got == static_cast<pid_t>(pid_)) status_ = decode_status(raw);
    return status_;
}

// Checks about every 5 ms and cuts the last sleep to the time left: 12 ms become sleeps of roughly
// 5, 5 and 2. The status is read before the deadline, so a zero timeout still checks once.
std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (auto status = poll()) return status;
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return std::nullopt;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(5), until - now));
    }
}

// Nothing here drains the standard output pipe: a child that fills it blocks and does not end, so
// read the output before waiting.
int ChildProcess::wait() {
    if (status_) return *status_;
    int raw = 0;
    pid_t got;
    do {
        got = ::waitpid(static_cast<pid_t>(pid_), &raw, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) raise_errno(errno, "waitpid");
    status_ = decode_status(raw);
    return *status_;
}

void ChildProcess::terminate() {
    // An uncollected child keeps its id reserved, so after this poll the signal cannot reach a
    // later process that was given the same number.
    if (!poll()) ::kill(static_cast<pid_t>(pid_), SIGTERM);
}

int ChildProcess::release_stdin() {
    const int fd = stdin_fd_;
    stdin_fd_ = -1;
    return fd;
}

int ChildProcess::release_stdout() {
    const int fd = stdout_fd_;
    stdout_fd_ = -1;
    return fd;
}

void ChildProcess::close_pipes() {
    close_quietly(stdin_fd_);
    close_quietly(stdout_fd_);
}

std::string executable_path() {
#if defined(__APPLE__)
    uint32_t size = 0;
    // This call fails on purpose and stores the size needed, terminator included; the resize below
    // cuts the terminator off.
    _NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) throw std::runtime_error("executable path unavailable");
    buffer.resize(std::char_traits<char>::length(buffer.c_str()));
    return std::filesystem::canonical(buffer).string();
#else
    return std::filesystem::canonical("/proc/self/exe").string();
#endif
}

}  // namespace qm::core
