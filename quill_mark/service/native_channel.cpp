/*
 * Two threads work the two pipe ends. A status passed to offer() is checked, held in a single
 * pending slot and written by one thread as a numbered line of JSON; the other thread splits
 * incoming bytes into lines and records a cancel or a hand-over. mutex_ guards the state they
 * share. Setting closed_ ends the writer, but the reader stops on reader_stop_, so it keeps
 * reading after a status failure and drain_actions() can still see end of file. A drain belongs
 * before close(), which stops the reader even short of that point.
 */
#include "quill_mark/service/native_channel.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/service/desktop_protocol.hpp"

namespace qm::native_channel {

namespace {

using nlohmann::ordered_json;

constexpr std::array<const char*, 13> STATUS_MEMBERS = {
    "application", "protocol", "instance_id", "data_identity", "version", "state", "ready",
    "phase", "dataset", "completed", "total", "progress_sequence", "progress_age_seconds"};

// How long a thread waits on a pipe that is not ready before it tries again.
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(50);

// Adds O_NONBLOCK and keeps the descriptor's other flags. On a blocking descriptor a thread could
// sleep inside read() or write() and not notice a request to stop.
bool set_non_blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// A value of another type gives false; without the is_string() test, get() would throw a JSON type
// error.
bool is_text(const ordered_json& value, const std::string& expected) {
    return value.is_string() && value.get<std::string>() == expected;
}

bool is_integer(const ordered_json& value, int64_t expected) {
    return (value.is_number_integer() || value.is_number_unsigned()) && value.get<int64_t>() == expected;
}

}  // namespace

// Copies the members in the order of STATUS_MEMBERS and drops any others. A missing member, or a
// health value that is not an object, raises ValueError, which offer() turns into a failed
// channel.
ordered_json status_members(const ordered_json& health) {
    ordered_json status = ordered_json::object();
    for (const char* name : STATUS_MEMBERS) {
        if (!health.is_object() || !health.contains(name)) throw core::ValueError("Missing desktop status field");
        status[name] = health.at(name);
    }
    return status;
}

// Setting ready to false and phase to the state is what offer() demands of "unavailable" and
// "stopped".
ordered_json launcher_status(const std::string& state, const std::string& instance_id,
                             const std::string& data_identity, const std::string& version,
                             int64_t progress_sequence) {
    return ordered_json{{"application", desktop_protocol::PRODUCT},
                        {"protocol", desktop_protocol::PROTOCOL},
                        {"instance_id", instance_id},
                        {"data_identity", data_identity},
                        {"version", version},
                        {"state", state},
                        {"ready", false},
                        {"phase", state},
                        {"dataset", nullptr},
                        {"completed", nullptr},
                        {"total", nullptr},
                        {"progress_sequence", progress_sequence},
                        {"progress_age_seconds", 0}};
}

NativeChannel::NativeChannel(int status_fd, int action_fd, std::string instance_id, std::string data_identity,
                             bool allow_recovery)
    : status_fd_(status_fd),
      action_fd_(action_fd),
      instance_id_(std::move(instance_id)),
      data_identity_(std::move(data_identity)),
      allow_recovery_(allow_recovery) {
    // The destructor does not run when the constructor throws, so both failure paths below release
    // the pipe ends through this.
    const auto close_ends = [this] {
        if (status_fd_ >= 0) ::close(status_fd_);
        if (action_fd_ >= 0) ::close(action_fd_);
        status_fd_ = action_fd_ = -1;
    };
    if (status_fd_ < 0 || action_fd_ < 0 || !set_non_blocking(status_fd_) || !set_non_blocking(action_fd_)) {
        close_ends();
        throw core::LifecycleError(PIPES_REQUIRED);
    }
    // If the second thread cannot start, the first is already running, and destroying a joinable
    // std::thread terminates the process. The handler therefore stops and joins what was started,
    // and closes the descriptors after that so no thread uses a closed one.
    try {
        writer_ = std::thread([this] { write_loop(); });
        reader_ = std::thread([this] { read_loop(); });
    } catch (...) {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        changed_.notify_all();
        reader_stop_.set();
        if (writer_.joinable()) writer_.join();
        if (reader_.joinable()) reader_.join();
        close_ends();
        throw;
    }
}

NativeChannel::~NativeChannel() {
    close();
    // close() waits a bounded time; the threads poll every 50 ms, so joining
    // here cannot hang.
    if (writer_.joinable()) writer_.join();
    if (reader_.joinable()) reader_.join();
    // Still open here only if close() gave up waiting for a thread; otherwise it has set both to
    // -1.
    if (status_fd_ >= 0) ::close(status_fd_);
    if (action_fd_ >= 0) ::close(action_fd_);
}

std::optional<std::string> NativeChannel::problem() const {
    std::lock_guard lock(mutex_);
    return problem_;
}

bool NativeChannel::recovery_requested() const {
    std::lock_guard lock(mutex_);
    return handoff_.has_value();
}

// The first failure wins: once closed_ is set, later texts are dropped. Callers must not hold
// mutex_, which is not recursive.
void NativeChannel::fail(const std::string& text) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        problem_ = text;
        closed_ = true;
    }
    changed_.notify_all();
}

bool NativeChannel::offer(const ordered_json& status) {
    ordered_json shown;
    try {
        shown = status_members(status);
        if (!is_text(shown["instance_id"], instance_id_) || !is_text(shown["data_identity"], data_identity_))
            throw core::ValueError("Foreign desktop status");
        // The launcher's two final states are validated as "starting" in this copy, after their
        // own rule is checked; shown keeps the real state and is what gets queued.
        ordered_json checked = shown;
        if (is_text(shown["state"], "unavailable") || is_text(shown["state"], "stopped")) {
            if (shown["ready"] != false || shown["phase"] != shown["state"])
                throw core::ValueError("Invalid launcher status");
            checked["state"] = "starting";
            checked["phase"] = "starting";
        }
        // A status carries no port or proof, so they are added to the checked copy and do not
        // reach the frame.
        checked["port"] = 1;
        checked["proof"] = std::string(64, '0');
        desktop_protocol::validate_health(checked, 1);
    } catch (const core::ValueError&) {
        fail(STATUS_UNVERIFIED);
        return false;
    }
    const int64_t progress = shown["progress_sequence"].get<int64_t>();
    bool backwards = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        // Equal progress is accepted: after 5, another 5 is queued but 4 fails the channel. The
        // starting value of -1 lets a first status of 0 through.
        backwards = progress < highest_progress_;
        if (!backwards) {
            highest_progress_ = progress;
            pending_ = std::move(shown);
        }
    }
    // Handled after the lock is released, because fail() takes the same mutex.
    if (backwards) {
        fail(STATUS_UNVERIFIED);
        return false;
    }
    changed_.notify_all();
    return true;
}

void NativeChannel::write_loop() {
    core::name_current_thread("Quillmark-native-status");
    // A shell that exits closes the pipe: the write must fail with EPIPE
    // here instead of raising SIGPIPE in the whole process.
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, nullptr);
    while (true) {
        std::string frame;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return closed_ || pending_.has_value(); });
            if (closed_) break;
            ordered_json status = std::move(*pending_);
            // Emptying the slot lets offer() queue the next status while this one is being
            // written.
            pending_.reset();
            // Checked before the increment, so no frame carries a number above the limit.
            if (sequence_ >= desktop_protocol::SAFE_INTEGER_MAX) {
                lock.unlock();
                fail(STATUS_UNVERIFIED);
                break;
            }
            // Numbers are given when a frame is built, starting at 1, so a status replaced in the
            // slot leaves no gap in the sequence.
            ++sequence_;
            frame = desktop_protocol::canonical(ordered_json{{"data_identity", data_identity_},
                                                             {"instance_id", instance_id_},
                                                             {"protocol", desktop_protocol::PROTOCOL},
                                                             {"sequence", sequence_},
                                                             {"status", std::move(status)}});
            frame.push_back('\n');
        }
        // The newline counts towards the limit: 16384 bytes in total pass, 16385 fail.
        if (frame.size() > MAX_FRAME_BYTES) {
            fail(STATUS_UNVERIFIED);
            break;
        }
        std::string_view rest = frame;
        bool failed = false;
        // A pipe may take part of a frame: if 600 of 1000 bytes are written, the next pass sends
        // the remaining 400.
        while (!rest.empty()) {
            {
                // Closing in mid-frame leaves an incomplete line in the pipe; the outer loop then
                // sees closed_ and ends.
                std::lock_guard lock(mutex_);
                if (closed_) break;
            }
            const ssize_t written = ::write(status_fd_, rest.data(), rest.size());
            if (written > 0) {
                rest.remove_prefix(static_cast<size_t>(written));
            } else if (written < 0 && errno == EINTR) {
                continue;
            } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                std::unique_lock lock(mutex_);
                // The pipe is full. Waiting on changed_ rather than sleeping lets close() or
                // fail() end the wait early.
                changed_.wait_for(lock, POLL_INTERVAL, [&] { return closed_; });
            } else {
                failed = true;
                break;
            }
        }
        if (failed) {
            fail(STATUS_PIPE_CLOSED);
            break;
        }
    }
    // Set last on every way out of the loop, since close() joins once it sees this.
    writer_done_.set();
}

void NativeChannel::read_loop() {
    core::name_current_thread("Quillmark-native-actions");
    std::string buffer;
    char chunk[MAX_ACTION_BYTES];
    bool refused = false;
    while (!reader_stop_.is_set()) {
        const ssize_t got = ::read(action_fd_, chunk, sizeof chunk);
        if (got > 0) {
            buffer.append(chunk, static_cast<size_t>(got));
            size_t start = 0;
            // One read may hold several lines or part of one. Complete lines are handled in order,
            // and start ends up just past the last newline.
            for (size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1) {
                if (!accept_line(buffer.substr(start, end - start))) {
                    refused = true;
                    break;
                }
            }
            if (refused) break;
            buffer.erase(0, start);
            // What remains is a line without its newline; the limit stops it from growing without
            // bound.
            if (buffer.size() > MAX_ACTION_BYTES) {
                refused = true;
                break;
            }
        } else if (got == 0) {
            // End of file in the middle of a line is refused, so a cut-off action is not mistaken
            // for a finished stream.
            if (!buffer.empty()) {
                refused = true;
                break;
            }
            {
                // Recorded apart from the failure text, because fail() does nothing on a channel
                // that is already closed.
                std::lock_guard lock(mutex_);
                reader_eof_ = true;
            }
            fail(ACTION_PIPE_CLOSED);
            break;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            reader_stop_.wait_for(POLL_INTERVAL);
        } else if (errno != EINTR) {
            refused = true;
            break;
        }
    }
    if (refused) {
        {
            // Kept separately from problem_, which may already hold an earlier failure, so that
            // drain_actions() still learns of the refusal.
            std::lock_guard lock(mutex_);
            reader_problem_ = ACTION_UNVERIFIED;
        }
        fail(ACTION_UNVERIFIED);
    }
    reader_done_.set();
}

// Exactly four members, so an extra one refuses the record. Each contains() must come before its
// lookup, as operator[] on a const object requires the key to exist.
bool NativeChannel::valid_cancel(const ordered_json& record) const {
    return record.is_object() && record.size() == 4 && record.contains("action") && is_text(record["action"], "cancel") &&
           record.contains("protocol") && is_integer(record["protocol"], desktop_protocol::PROTOCOL) &&
           record.contains("instance_id") && is_text(record["instance_id"], instance_id_) &&
           record.contains("data_identity") && is_text(record["data_identity"], data_identity_);
}

// Returning false makes read_loop() refuse the whole stream, not just this line.
bool NativeChannel::accept_line(const std::string& line) {
    if (line.size() > MAX_ACTION_BYTES) return false;
    ordered_json record;
    try {
        record = desktop_protocol::decode(line);
    } catch (const core::ValueError&) {
        return false;
    }
    std::lock_guard lock(mutex_);
    if (record.is_object() && record.contains("format") && is_text(record["format"], HANDOFF_FORMAT)) {
        // The decoder has already refused text that is not UTF-8.
        if (line.find('\r') != std::string::npos) return false;
        // A hand-over is accepted once, and not after a cancel.
        if (!allow_recovery_ || handoff_ || cancel_requested_.is_set()) return false;
        try {
            handoff_ = native_recovery_protocol::validate_handoff(record, instance_id_, data_identity_);
        } catch (const native_recovery_protocol::RecoveryProtocolError&) {
            return false;
        }
        return true;
    }
    // After a hand-over nothing more is accepted, not even a cancel. Without one, a repeated
    // cancel is harmless.
    if (handoff_) return false;
    if (!valid_cancel(record)) return false;
    cancel_requested_.set();
    return true;
}

std::optional<ordered_json> NativeChannel::drain_actions(core::ChildProcess& shell, std::chrono::milliseconds timeout) {
    if (shell.running()) throw core::LifecycleError(DRAIN_BEFORE_EXIT);
    reader_done_.wait_for(timeout);
    std::lock_guard lock(mutex_);
    // All three are needed: a reader stopped by close() before end of file is done but has not
    // seen everything the shell wrote.
    if (!reader_done_.is_set() || !reader_eof_ || reader_problem_) throw core::LifecycleError(DRAIN_UNVERIFIED);
    return handoff_;
}

bool NativeChannel::close() {
    if (close_result_) return *close_result_;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    reader_stop_.set();
    changed_.notify_all();
    const bool writer_stopped = writer_done_.wait_for(std::chrono::seconds(1));
    const bool reader_stopped = reader_done_.wait_for(std::chrono::seconds(1));
    // The result is not stored and the descriptors stay open, because a thread may still be using
    // them; a later call can try again.
    if (!writer_stopped || !reader_stopped) {
        std::lock_guard lock(mutex_);
        problem_ = WORKERS_NOT_STOPPED;
        return false;
    }
    writer_.join();
    reader_.join();
    bool clean = ::close(status_fd_) == 0;
    // The call stands before && so that the second end is closed even when the first close failed.
    clean = (::close(action_fd_) == 0) && clean;
    status_fd_ = action_fd_ = -1;
    close_result_ = clean;
    return clean;
}

}  // namespace qm::native_channel
