#pragma once
// One guided offline recovery with one desktop shell child: the launcher's
// end of the two private pipes, and the session that admits the shell's
// commands, runs each admitted engine operation on one cancellable worker,
// streams its progress and answers with its outcome. The shell is never
// killed; the session ends only after the shell has exited and both pipes
// are closed.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/process.hpp"
#include "quill_mark/recovery/native_recovery_protocol.hpp"

namespace qm::native_recovery {

using native_recovery_protocol::RecoveryProtocolError;

inline constexpr std::size_t MAX_QUEUED_COMMANDS = 16;
inline constexpr std::size_t MAX_PENDING_FRAMES = 32;
inline constexpr std::size_t MAX_CHANNEL_ERRORS = 8;
inline constexpr std::size_t MAX_REQUESTS = 4096;

// A failure of the session's own contract; `cause` is the first channel
// error behind "The private recovery channel failed.".
class RecoverySessionError : public std::runtime_error {
public:
    explicit RecoverySessionError(const std::string& message, std::string cause = {})
        : std::runtime_error(message), cause_(std::move(cause)) {}
    const std::string& cause() const noexcept { return cause_; }

private:
    std::string cause_;
};

struct ReopenReceipt {
    std::string dataset;
    std::string job_id;
    std::string fingerprint;
    std::string database_epoch;
    bool operator==(const ReopenReceipt&) const = default;
};

// The offline recovery operations a session runs. `check` raises to stop
// the work; `progress` receives the engine's {"phase", ...} events.
class Engine {
public:
    using Check = std::function<void()>;
    using Progress = std::function<void(const nlohmann::json&)>;
    struct Hooks {
        Check check;
        Progress progress;
    };
    virtual ~Engine() = default;
    virtual nlohmann::json managed_backup_choices(const std::string& dataset, const Hooks& hooks) = 0;
    virtual nlohmann::json preview_managed_backup(const std::string& dataset, const std::string& filename,
                                                  const std::string& selection_id, const Hooks& hooks) = 0;
    virtual nlohmann::json preview_recovery(const std::string& dataset, const Hooks& hooks) = 0;
    // The plan the review locator names.
    virtual nlohmann::json inspect_reviewed_recovery(const std::string& dataset, const Hooks& hooks) = 0;
    virtual nlohmann::json remember_reviewed_recovery(const std::string& dataset, const std::string& job_id,
                                                      const std::string& fingerprint,
                                                      const std::string& confirmation, const Hooks& hooks) = 0;
    virtual nlohmann::json apply_recovery(const std::string& dataset, const std::string& job_id,
                                          const std::string& fingerprint, const std::string& confirmation,
                                          const Hooks& hooks) = 0;
};

// The launcher's end of the shell's two pipes: commands read from its
// standard output by "recovery-pipe-reader", frames written to its standard
// input by "recovery-pipe-writer".
class RecoveryChannel {
public:
    // Takes both pipe ends from `process`; checks the identities.
    RecoveryChannel(core::ChildProcess& process, std::string session_id, std::string data_identity);
    RecoveryChannel(const RecoveryChannel&) = delete;
    RecoveryChannel& operator=(const RecoveryChannel&) = delete;
    // Aborts writing and joins what still runs (the drain normally has).
    ~RecoveryChannel();

    void start();
    // Queues one checked frame. Raises RecoveryProtocolError for a frame that
    // fails its check and RecoverySessionError when it cannot be queued.
    void send(const nlohmann::ordered_json& frame);
    std::optional<nlohmann::ordered_json> receive(std::chrono::milliseconds timeout = std::chrono::milliseconds(50));
    void finish_writing(bool abort);
    // After the child has exited: joins both threads and closes both pipes.
    void drain();
    std::vector<std::string> errors() const;
    bool reader_done() const;
    bool writer_done() const;
    std::size_t pending_frames() const;
    void record(const std::string& error);

private:
    struct Pending {
        std::string line;
        std::optional<std::string> key;  // status frames only
    };
    void read_loop();
    void write_loop();
    void close_frame_pipe();

    core::ChildProcess& process_;
    const std::string session_id_;
    const std::string data_identity_;
    int input_ = -1;   // the shell's standard output
    int output_ = -1;  // the shell's standard input

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<nlohmann::ordered_json> commands_;
    std::deque<Pending> pending_;
    std::vector<std::string> errors_;
    bool finishing_ = false;
    bool abort_ = false;
    bool reader_done_ = true;
    bool writer_done_ = true;
    std::thread reader_;
    std::thread writer_;
};

struct SessionOptions {
    // The session's clock; tests move it to see heartbeats without waiting.
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// Runs the session until the shell has closed or reopened and exited.
// Raises RecoverySessionError, or the RecoveryProtocolError of a refused
// command, after the orderly shutdown.
std::optional<ReopenReceipt> run_recovery_session(const std::string& dataset, core::ChildProcess& process,
                                                  const std::string& session_id, const std::string& data_identity,
                                                  Engine& engine, const SessionOptions& options = {});

// Removes characters below 32 and from 127 to 159 and cuts to `limit`
// characters; `fallback` when nothing usable is left.
std::string clean_text(const std::string& text, std::size_t limit, const std::string& fallback);

}  // namespace qm::native_recovery
