#pragma once
// A forked child that tells its parent when it reached the point where the
// test kills it with SIGKILL.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace qm::testing {

// Runs `body` in a child process, handing it the descriptor on which it
// writes one byte once it is ready to be killed; returns the child's id once
// that byte arrived, or -1 when the child ended without it. The child exits
// 0 after `body`, 2 when it throws.
inline pid_t fork_until_ready(const std::function<void(int)>& body) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        ::close(ready[0]);
        try {
            body(ready[1]);
        } catch (...) {
            ::_exit(2);
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    const bool arrived = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (!arrived) {
        int status = 0;
        ::waitpid(child, &status, 0);
        return -1;
    }
    return child;
}

// Writes the ready byte; false when the parent is gone.
inline bool signal_ready(int descriptor) {
    const char byte = 1;
    return ::write(descriptor, &byte, 1) == 1;
}

// Kills the child with SIGKILL and reaps it; true when that signal ended it.
inline bool kill_and_reap(pid_t child) {
    if (::kill(child, SIGKILL) != 0) return false;
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return false;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace qm::testing
