#pragma once
// The launcher's side of the native shell's lifecycle pipe: start-up status
// frames written to the shell's standard input, action lines (cancel, or a
// hand-over to offline recovery) read from its standard output. One writer
// and one reader thread; every refusal fails the channel with one text.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "quill_mark/core/process.hpp"
#include "quill_mark/core/sync.hpp"
#include "quill_mark/recovery/native_recovery_protocol.hpp"

namespace qm::native_channel {

inline constexpr std::size_t MAX_FRAME_BYTES = 16384;
inline constexpr std::size_t MAX_ACTION_BYTES = 4096;
inline constexpr const char* HANDOFF_FORMAT = native_recovery_protocol::HANDOFF_FORMAT;

inline constexpr const char* PIPES_REQUIRED = "Native lifecycle requires private pipes.";
inline constexpr const char* STATUS_UNVERIFIED = "The native lifecycle status could not be verified.";
inline constexpr const char* STATUS_PIPE_CLOSED = "The native lifecycle status pipe closed.";
inline constexpr const char* ACTION_UNVERIFIED = "The native lifecycle action could not be verified.";
inline constexpr const char* ACTION_PIPE_CLOSED = "The native lifecycle action pipe closed.";
inline constexpr const char* WORKERS_NOT_STOPPED = "The native pipe workers have not finished stopping.";
inline constexpr const char* DRAIN_BEFORE_EXIT = "The native child must exit before its action drain";
inline constexpr const char* DRAIN_UNVERIFIED = "The native action reader did not finish a verified EOF drain";

// The thirteen members of a health record that a status carries.
nlohmann::ordered_json status_members(const nlohmann::ordered_json& health);

// A status the launcher makes itself ("starting", "cancelling", "unavailable"
// or "stopped"): not ready, phase equal to the state, no dataset or counts,
// progress age 0, and the given progress sequence (statuses offered to one
// channel never go back in sequence).
nlohmann::ordered_json launcher_status(const std::string& state, const std::string& instance_id,
                                       const std::string& data_identity, const std::string& version,
                                       int64_t progress_sequence);

class NativeChannel {
public:
    // Takes ownership of the shell's standard input (write end) and output
    // (read end), switches both to non-blocking mode and starts the writer
    // "Quillmark-native-status" and the reader "Quillmark-native-actions".
    // Raises core::LifecycleError PIPES_REQUIRED when a pipe is missing.
    NativeChannel(int status_fd, int action_fd, std::string instance_id, std::string data_identity,
                  bool allow_recovery);
    NativeChannel(const NativeChannel&) = delete;
    NativeChannel& operator=(const NativeChannel&) = delete;
    ~NativeChannel();

    // Queues a status for the shell, replacing one not yet written. False when
    // the channel is closed or the status was refused (which fails it).
    bool offer(const nlohmann::ordered_json& status);
    bool cancel_requested() const { return cancel_requested_.is_set(); }
    std::optional<std::string> problem() const;
    bool recovery_requested() const;
    // After the shell has exited: waits for the reader's verified end of file
    // and returns the accepted hand-over, if any. Raises core::LifecycleError.
    std::optional<nlohmann::ordered_json> drain_actions(core::ChildProcess& shell,
                                                        std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Stops both threads (waiting up to 1 second for each) and closes both
    // pipe ends; true when everything stopped and closed cleanly.
    bool close();

private:
    void fail(const std::string& text);
    void write_loop();
    void read_loop();
    // False when the line is refused.
    bool accept_line(const std::string& line);
    bool valid_cancel(const nlohmann::ordered_json& record) const;

    int status_fd_;
    int action_fd_;
    const std::string instance_id_;
    const std::string data_identity_;
    const bool allow_recovery_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool closed_ = false;
    std::optional<std::string> problem_;
    std::optional<nlohmann::ordered_json> pending_;
    int64_t sequence_ = 0;
    int64_t highest_progress_ = -1;
    std::optional<nlohmann::ordered_json> handoff_;
    std::optional<std::string> reader_problem_;
    bool reader_eof_ = false;

    core::Event cancel_requested_;
    core::Event reader_stop_;
    core::Event reader_done_;
    core::Event writer_done_;
    std::thread writer_;
    std::thread reader_;
    std::optional<bool> close_result_;
};

}  // namespace qm::native_channel
