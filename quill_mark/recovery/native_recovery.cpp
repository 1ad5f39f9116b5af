/*
 * Runs a recovery conversation between the engine and a child process over the child's two pipes.
 * RecoveryChannel owns the pipe ends: its reader thread turns input lines into queued commands and
 * its writer thread sends queued frames. Session::run() loops on the calling thread, taking
 * commands, admitting them one at a time and starting at most one engine worker, whose outcome it
 * collects on a later pass. Worker and loop both send frames, so sequence_lock_ keeps numbering
 * and queue order in step. On any exit from the loop, shutdown() stops the worker, finishes the
 * writer, waits for the child and then drains the channel.
 */
#include "quill_mark/recovery/native_recovery.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>

#include "quill_mark/core/sync.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/recovery/offline_recovery.hpp"

namespace qm::native_recovery {

namespace protocol = native_recovery_protocol;
using nlohmann::json;
using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

// Both pipe threads wait in slices of this length, so a stop flag set while a pipe is idle is
// noticed within about 100 ms.
constexpr auto STEP = std::chrono::milliseconds(100);
// Session::run() compares an exception's text with this constant to recognise a refused send, so
// send() must throw exactly this string.
constexpr const char* NOT_WRITABLE = "The recovery channel is no longer writable.";

// Waits up to one step for the descriptor; false when it timed out.
bool ready(int fd, short events) {
    // A poll error also counts as ready. The read or write that follows then reports the real
    // condition, and both callers retry on EINTR and EAGAIN. A hang-up makes poll return nonzero
    // too, which is how the reader gets to see end of file.
    pollfd entry{fd, events, 0};
    return ::poll(&entry, 1, static_cast<int>(STEP.count())) != 0;
}

// Reads errno, so it must be called directly after the failing call, before anything else can
// overwrite it.
std::string system_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

// Makes text fit for a frame by decoding it, dropping control characters and cutting it at the
// limit. The limit counts code points kept, not bytes, so the result can be longer than the limit
// in bytes. Invalid UTF-8, or text with nothing left after filtering, gives the fallback.
std::string clean_text(const std::string& text, std::size_t limit, const std::string& fallback) {
    const auto decoded = core::decode_utf8(text);
    if (!decoded) return fallback;
    std::string out;
    std::size_t kept = 0;
    for (char32_t c : *decoded) {
        // Drops C0 controls, DEL and the C1 range, so tabs and line breaks vanish rather than turn
        // into spaces: "a\nb" becomes "ab".
        if (c < 32 || (c >= 127 && c <= 159)) continue;
        // Dropped characters do not reach this count. With a limit of 80, the 81st printable
        // character ends the loop and 80 are kept.
        if (kept++ == limit) break;
        core::append_utf8(out, c);
    }
    return out.empty() ? fallback : out;
}

// ---- channel ---------------------------------------------------------------

RecoveryChannel::RecoveryChannel(core::ChildProcess& process, std::string session_id, std::string data_identity)
    : process_(process), session_id_(std::move(session_id)), data_identity_(std::move(data_identity)) {}

// Aborts the writer, so frames still queued are discarded. After drain() has run, both joins and
// the close are skipped because the threads are no longer joinable and input_ is -1.
RecoveryChannel::~RecoveryChannel() {
    finish_writing(true);
    if (writer_.joinable()) writer_.join();
    // The reader ends at the shell's end of output or after its own error.
    if (reader_.joinable()) reader_.join();
    if (input_ >= 0) ::close(input_);
}

// Checks everything it can before taking the descriptors, then switches them to non-blocking mode
// and starts the reader and the writer. Until the release calls the pipes still belong to the
// process object; afterwards the channel must close them, even when a later step here throws.
void RecoveryChannel::start() {
    // A made-up close command is run through the protocol's own validator, so a malformed session
    // id or data identity is refused here and not at the first real command.
    ordered_json probe = {{"format", protocol::FORMAT}, {"schema_version", 1}, {"session_id", session_id_},
                          {"data_identity", data_identity_}, {"request_id", std::string(32, '0')},
                          {"generation", 0}, {"dataset", "user"}, {"action", "close"}};
    protocol::validate_command(probe, session_id_, data_identity_);
    if (process_.stdin_fd() < 0 || process_.stdout_fd() < 0)
        throw RecoverySessionError("Recovery requires two captured private pipes.");
    struct stat in {}, out {};
    // The names are seen from this side: the child's stdout is the input here and its stdin is the
    // output. Both must be FIFOs; a file, terminal or socket is refused.
    if (::fstat(process_.stdout_fd(), &in) != 0 || ::fstat(process_.stdin_fd(), &out) != 0 || !S_ISFIFO(in.st_mode) ||
        !S_ISFIFO(out.st_mode))
        throw RecoverySessionError("Recovery requires exclusive private pipes.");
    // Equal device and inode numbers mean that both descriptors lead to the same pipe, in which
    // case this side would read back its own frames.
    if (in.st_dev == out.st_dev && in.st_ino == out.st_ino)
        throw RecoverySessionError("Recovery requires two distinct private pipes.");
    input_ = process_.release_stdout();
    output_ = process_.release_stdin();
    // Non-blocking mode keeps a thread from getting stuck inside read or write, where it could not
    // look at its stop conditions. A pipe that accepts part of a frame simply returns a short
    // count.
    for (int fd : {input_, output_}) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
            throw RecoverySessionError("Recovery requires exclusive private pipes.");
    }
    {
        std::lock_guard lock(mutex_);
        // Cleared before the thread exists, so drain() cannot mistake a reader that has not run
        // yet for one that has ended. The writer's flag below follows the same rule.
        reader_done_ = false;
    }
    reader_ = std::thread([this] { read_loop(); });
    {
        std::lock_guard lock(mutex_);
        writer_done_ = false;
    }
    try {
        writer_ = std::thread([this] { write_loop(); });
    } catch (...) {
        std::lock_guard lock(mutex_);
        // No writer will run, so the flag goes back to true; otherwise drain() could wait for a
        // thread that was never created. The reader is already running and is left for drain() or
        // the destructor to join.
        writer_done_ = true;
        throw;
    }
}

// Keeps the first MAX_CHANNEL_ERRORS messages and drops later ones, so errors().front() remains
// the earliest failure. It takes mutex_ itself and must not be called with that lock held.
void RecoveryChannel::record(const std::string& error) {
    {
        std::lock_guard lock(mutex_);
        if (errors_.size() < MAX_CHANNEL_ERRORS) errors_.push_back(error);
    }
    changed_.notify_all();
}

std::vector<std::string> RecoveryChannel::errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
}

bool RecoveryChannel::reader_done() const {
    std::lock_guard lock(mutex_);
    return reader_done_;
}

bool RecoveryChannel::writer_done() const {
    std::lock_guard lock(mutex_);
    return writer_done_;
}

std::size_t RecoveryChannel::pending_frames() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

// Splits the byte stream at newlines, decodes each line and queues the command. The first bad
// line, full queue or read error ends the thread; commands queued before it stay in the queue.
void RecoveryChannel::read_loop() {
    core::name_current_thread("recovery-pipe-reader");
    std::string buffer;
    char chunk[protocol::MAX_COMMAND_BYTES];
    try {
        while (true) {
            if (!ready(input_, POLLIN)) continue;
            const ssize_t got = ::read(input_, chunk, sizeof chunk);
            if (got < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
                throw RecoverySessionError(system_text("Recovery command pipe failed"));
            }
            if (got == 0) {
                // End of file is a clean finish only between lines. Bytes without a closing
                // newline mean a command was cut off, and it is reported rather than guessed at.
                if (!buffer.empty()) throw RecoverySessionError("Partial recovery command at EOF.");
                break;
            }
            buffer.append(chunk, static_cast<std::size_t>(got));
            std::size_t start = 0;
            // One read can hold several commands or the tail of an earlier one. For "A\nB\nC" the
            // loop decodes A and B, and start ends just past the second newline, leaving C for the
            // next read.
            for (std::size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1) {
                auto command = protocol::decode_command(std::string_view(buffer).substr(start, end - start),
                                                        session_id_, data_identity_);
                {
                    std::lock_guard lock(mutex_);
                    // The bound holds back a shell that sends faster than the session admits.
                    // Going over it is an error, not a wait, so the reader does not stall with the
                    // pipe full.
                    if (commands_.size() >= MAX_QUEUED_COMMANDS)
                        throw RecoverySessionError("Too many queued recovery commands.");
                    commands_.push_back(std::move(command));
                }
                changed_.notify_all();
            }
            buffer.erase(0, start);
            // Only the unfinished remainder is measured here, after complete lines were removed.
            // It stops a line without a newline from growing the buffer without end.
            if (buffer.size() >= protocol::MAX_COMMAND_BYTES)
                throw RecoverySessionError("Recovery command is too large.");
        }
    } catch (const std::exception& error) {
        record(error.what());
    }
    {
        std::lock_guard lock(mutex_);
        // Set after record(), so whoever sees reader_done() as true and then asks for errors()
        // also sees the reason the thread ended.
        reader_done_ = true;
    }
    changed_.notify_all();
}

// Takes one frame at a time off the queue and writes it completely before the next. An ordinary
// finish empties the queue first; an abort can stop in the middle of a frame.
void RecoveryChannel::write_loop() {
    core::name_current_thread("recovery-pipe-writer");
    // A shell that has gone away must fail the write, not the process.
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, nullptr);
    try {
        while (true) {
            std::string line;
            {
                std::unique_lock lock(mutex_);
                while (!abort_ && pending_.empty() && !finishing_) changed_.wait_for(lock, STEP);
                // After finish_writing(false) the loop goes on until the queue is empty, which
                // lets the closing status reach the shell. An abort leaves at once.
                if (abort_ || pending_.empty()) break;
                // The frame leaves the queue before writing starts, so send() can no longer
                // replace its text while part of it is already in the pipe.
                line = std::move(pending_.front().line);
                pending_.pop_front();
            }
            std::string_view rest = line;
            while (!rest.empty()) {
                {
                    std::lock_guard lock(mutex_);
                    // This leaves only the inner loop; the outer loop then sees abort_ under the
                    // lock and ends the thread.
                    if (abort_) break;
                }
                if (!ready(output_, POLLOUT)) continue;
                const ssize_t written = ::write(output_, rest.data(), rest.size());
                if (written < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
                    throw RecoverySessionError(system_text("Recovery frame pipe failed"));
                }
                if (written == 0) throw RecoverySessionError("Recovery pipe write made no progress.");
                // A pipe may take fewer bytes than offered. If 4096 of 5000 bytes are accepted,
                // the next pass offers the remaining 904.
                rest.remove_prefix(static_cast<std::size_t>(written));
            }
        }
    } catch (const std::exception& error) {
        record(error.what());
    }
    // Reached after a failure as well as after a normal end, so the shell sees end of input and
    // waiters see writer_done_ in both cases.
    close_frame_pipe();
}

// Can be called repeatedly and from different threads. The descriptor is swapped for -1 under the
// lock, so a single caller gets to close it, and a second close cannot hit a number the system has
// since reused.
void RecoveryChannel::close_frame_pipe() {
    int fd;
    {
        std::lock_guard lock(mutex_);
        fd = output_;
        output_ = -1;
    }
    if (fd >= 0 && ::close(fd) != 0) record(system_text("Recovery frame pipe did not close"));
    {
        std::lock_guard lock(mutex_);
        writer_done_ = true;
    }
    changed_.notify_all();
}

// Queues a frame for the writer without waiting for the pipe. Throws once writing is finishing,
// after any recorded channel error, or when the queue is full.
void RecoveryChannel::send(const ordered_json& frame) {
    const std::string line = protocol::encode_frame(frame);
    // Identifies the request a status belongs to. Only status frames store a key, so result and
    // error frames are not candidates for replacement.
    const std::string key = frame["generation"].dump() + "|" + frame["dataset"].dump() + "|" +
                            frame["operation_id"].dump() + "|" + frame["request_id"].dump();
    const bool status = frame["kind"] == "status";
    {
        std::lock_guard lock(mutex_);
        if (finishing_ || !errors_.empty()) throw RecoverySessionError(NOT_WRITABLE);
        // A newer status overwrites an unsent one for the same request, so fast progress does not
        // fill the queue. Only the last entry qualifies, which keeps statuses on their side of a
        // result frame. The shell can therefore see gaps in the sequence: if status 6 replaces a
        // waiting 5, it receives 4 and then 6.
        if (status && !pending_.empty() && pending_.back().key == key) {
            pending_.back().line = line;
        } else if (pending_.size() >= MAX_PENDING_FRAMES) {
            // Appended directly because record() would take the mutex already held here. The
            // stored error makes later sends fail and ends the session loop.
            if (errors_.size() < MAX_CHANNEL_ERRORS) errors_.emplace_back("Recovery output was not consumed.");
            throw RecoverySessionError("Recovery output was not consumed.");
        } else {
            pending_.push_back({line, status ? std::optional<std::string>(key) : std::nullopt});
        }
    }
    changed_.notify_all();
}

// Returns nothing when the timeout passes with an empty queue. The end of the reader does not cut
// the wait short, so the caller checks reader_done() afterwards.
std::optional<ordered_json> RecoveryChannel::receive(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return !commands_.empty(); });
    if (commands_.empty()) return std::nullopt;
    auto command = std::move(commands_.front());
    commands_.pop_front();
    return command;
}

// Closes the queue to new frames. Without abort the waiting frames are still written; with abort
// they are dropped and the writer stops at its next check. Calling it again is harmless, and a
// later abort still takes effect.
void RecoveryChannel::finish_writing(bool abort) {
    bool close_here;
    {
        std::lock_guard lock(mutex_);
        finishing_ = true;
        if (abort) {
            abort_ = true;
            pending_.clear();
        }
        // A running writer closes the pipe itself when it ends. If it was never started or has
        // already ended, the caller does so, and the child gets its end of input either way.
        close_here = !writer_.joinable() || writer_done_;
    }
    changed_.notify_all();
    if (close_here) close_frame_pipe();
}

// Collects both threads and closes the pipes after the child has exited. Call finish_writing()
// first: without it an idle writer has no reason to end.
void RecoveryChannel::drain() {
    // While the child lives it may hold its end of the pipe open, and the reader would then wait
    // for an end of file that does not come.
    if (!process_.poll()) throw RecoverySessionError("The captured recovery child is still running.");
    for (std::thread* thread : {&reader_, &writer_}) {
        if (!thread->joinable()) continue;
        // Both threads look at their stop conditions every step.
        std::unique_lock lock(mutex_);
        while (!(thread == &reader_ ? reader_done_ : writer_done_)) changed_.wait_for(lock, STEP);
        lock.unlock();
        thread->join();
    }
    // Closed only after the reader has been joined, since the reader uses this descriptor without
    // a lock.
    if (input_ >= 0) {
        if (::close(input_) != 0) record(system_text("Recovery command pipe did not close"));
        input_ = -1;
    }
    close_frame_pipe();
    std::lock_guard lock(mutex_);
    // Commands the session never took count as an error, so a clean close requires the shell to
    // send nothing after its exit command.
    if (!commands_.empty() && errors_.size() < MAX_CHANNEL_ERRORS)
        errors_.emplace_back("Commands followed the accepted recovery exit.");
}

// ---- session ---------------------------------------------------------------

namespace {

// Thrown by the check hook to unwind the engine from inside its work. It is a runtime_error, so
// work() must catch it ahead of std::exception or a cancellation would be reported as a failure.
struct Cancelled : std::runtime_error {
    Cancelled() : std::runtime_error("Recovery cancellation requested.") {}
};

// What the worker hands to the session thread. A present value means the engine returned a result;
// otherwise either cancelled is set or code and message describe the failure. The ticket lets
// take_outcome() confirm which command it answers.
struct Outcome {
    ordered_json ticket;
    std::optional<json> value;
    bool cancelled = false;
    std::string code;
    std::string message;
};

// These actions open a new operation with a higher generation. Other commands must match the
// generation and dataset already current.
bool is_intent(const std::string& action) {
    return action == "preview" || action == "inspect_saved" || action == "catalog" || action == "preview_backup";
}

// The members copied from an engine result into a frame. Each listed member is required, and
// anything else the engine returns stays out of the frame. Any kind other than catalog or preview
// gets the completed list.
const std::vector<std::string>& body_members(const std::string& kind) {
    static const std::vector<std::string> catalog = {"truncated", "verified", "backups"};
    static const std::vector<std::string> preview = {
        "job_id", "fingerprint", "database_epoch", "backup_sha256", "backup", "scope", "counts",
        "capture_after_recovery", "confirmation", "resume", "capture_folders_after_recovery"};
    static const std::vector<std::string> completed = {
        "job_id", "fingerprint", "database_epoch", "backup_sha256", "backup", "scope", "counts",
        "capture_after_recovery", "evidence_directory", "already_completed"};
    return kind == "catalog" ? catalog : kind == "preview" ? preview : completed;
}

// Holds the state of one conversation. The session thread runs everything except work() and
// progress(), which run on the worker. The engine and options are held by reference and must
// outlive the object.
class Session {
public:
    Session(const std::string& dataset, core::ChildProcess& process, const std::string& session_id,
            const std::string& data_identity, Engine& engine, const SessionOptions& options)
        : process_(process),
          session_id_(session_id),
          data_identity_(data_identity),
          engine_(engine),
          options_(options),
          channel_(process, session_id, data_identity),
          dataset_(dataset) {}

    // The worker uses this object's members, so it has to be joined before they are destroyed.
    ~Session() { stop_worker(); }

    std::optional<ReopenReceipt> run();

private:
    ordered_json envelope(const ordered_json& ticket, const std::string& kind, ordered_json body);
    void send_status(const ordered_json& ticket, const std::string& state, const std::string& phase,
                     const std::string& unit, std::optional<int64_t> completed, std::optional<int64_t> total,
                     bool can_cancel, bool cleanup_pending);
    void heartbeat();
    void admit(const ordered_json& command);
    void start_work(const ordered_json& command);
    void work(ordered_json ticket, std::shared_ptr<core::Event> cancel);
    void progress(const ordered_json& ticket, const core::Event& cancel, const json& event);
    void take_outcome();
    bool working() const { return worker_.joinable(); }
    void stop_worker();
    void shutdown(std::exception_ptr& failure);

    core::ChildProcess& process_;
    const std::string session_id_;
    const std::string data_identity_;
    Engine& engine_;
    const SessionOptions& options_;
    RecoveryChannel channel_;

    // Recursive because heartbeat() and progress() hold it while calling send_status(), which
    // takes it again.
    std::recursive_mutex sequence_lock_;  // frame numbers and status fields
    std::string dataset_;
    // The generation of the last admitted intent; 0 until there is one, so a close sent before any
    // work must carry generation 0.
    int64_t generation_ = 0;
    int64_t sequence_ = 0;
    // Rises once per engine progress event. Heartbeats repeat the old value, so the shell can tell
    // a live session from work that is advancing.
    int64_t work_sequence_ = 0;
    ordered_json ticket_;  // null before the first work
    // Kind and body of the last result. A new intent clears it, but an apply leaves the reviewed
    // preview in place so that the completed result can be checked against it.
    std::optional<std::pair<std::string, ordered_json>> result_;
    // Dataset and body of the last backup listing, against which preview_backup selections are
    // checked.
    std::optional<std::pair<std::string, ordered_json>> catalog_;
    std::thread worker_;
    std::shared_ptr<core::Event> cancel_;
    std::mutex outcome_lock_;
    // Written by the worker as its last act and taken by the session thread, both under
    // outcome_lock_.
    std::optional<Outcome> outcome_;
    std::set<std::string> requests_;
    std::set<std::string> operations_;
    // The accepted close or reopen command, null until then. Once set, further commands are
    // refused.
    ordered_json closing_;
    std::optional<ReopenReceipt> reopen_;
    Clock::time_point last_sent_{};
    ordered_json last_status_;
};

// Builds a frame and uses up the next sequence number, starting at 1. Call it with sequence_lock_
// held until the frame is sent; otherwise two threads could queue frames out of numeric order.
// With a null ticket the ids are null, the generation is 0 and the dataset is the session's own.
ordered_json Session::envelope(const ordered_json& ticket, const std::string& kind, ordered_json body) {
    const bool none = ticket.is_null();
    return ordered_json{{"format", protocol::FORMAT},
                        {"schema_version", 1},
                        {"session_id", session_id_},
                        {"data_identity", data_identity_},
                        {"sequence", ++sequence_},
                        {"request_id", none ? ordered_json(nullptr) : ticket["request_id"]},
                        {"generation", none ? ordered_json(0) : ticket["generation"]},
                        {"dataset", none ? ordered_json(dataset_) : ticket["dataset"]},
                        {"operation_id",
                         none || !ticket.contains("operation_id") ? ordered_json(nullptr) : ticket["operation_id"]},
                        {"kind", kind},
                        {"body", std::move(body)}};
}

void Session::send_status(const ordered_json& ticket, const std::string& state, const std::string& phase,
                          const std::string& unit, std::optional<int64_t> completed, std::optional<int64_t> total,
                          bool can_cancel, bool cleanup_pending) {
    std::lock_guard lock(sequence_lock_);
    ordered_json body = {{"state", state},
                         {"phase", phase},
                         {"progress_unit", unit},
                         {"completed", completed ? ordered_json(*completed) : ordered_json(nullptr)},
                         {"total", total ? ordered_json(*total) : ordered_json(nullptr)},
                         {"work_sequence", work_sequence_},
                         {"can_cancel", can_cancel},
                         {"cleanup_pending", cleanup_pending}};
    // Kept so that heartbeat() can repeat the latest phase and counts while the worker is busy.
    last_status_ = body;
    channel_.send(envelope(ticket, "status", std::move(body)));
    last_sent_ = options_.now();
}

// Keeps frames flowing when nothing has been sent for a second. During work it repeats the last
// status; when idle it derives the state from the last result. No result, or a catalog, counts as
// awaiting a choice.
void Session::heartbeat() {
    std::lock_guard lock(sequence_lock_);
    if (options_.now() - last_sent_ < std::chrono::seconds(1)) return;
    if (working()) {
        ordered_json body = last_status_;
        // The last status may date from before the cancellation, so the state is corrected here
        // and stays corrected in later repeats.
        if (cancel_ && cancel_->is_set()) {
            body["state"] = "cancelling";
            body["can_cancel"] = false;
        }
        last_status_ = body;
        channel_.send(envelope(ticket_, "status", std::move(body)));
        last_sent_ = options_.now();
        return;
    }
    std::string state = "awaiting_choice", phase = "idle";
    if (result_ && result_->first == "preview") {
        state = "review_ready";
        phase = "finishing";
    } else if (result_ && result_->first == "completed") {
        state = phase = "completed";
    } else if (result_ && result_->first == "error") {
        if (result_->second["code"] == "cancelled") {
            state = "paused_resume_required";
            phase = "cancelled";
        } else {
            state = phase = "failed";
        }
    }
    send_status(ticket_, state, phase, "none", std::nullopt, std::nullopt, false, false);
}

// Checks a command against the session's state and then acts on it. A refusal is thrown, not
// answered: it leaves the loop in run() and ends the session.
void Session::admit(const ordered_json& command) {
    const std::string action = command["action"];
    const std::string request = command["request_id"];
    // The id is recorded before any other check, so one id serves one command whatever its action.
    // The set's size also caps how many commands a session accepts.
    if (requests_.size() >= MAX_REQUESTS || !requests_.insert(request).second)
        throw RecoveryProtocolError("Repeated recovery request.");
    if (!closing_.is_null()) throw RecoveryProtocolError("Recovery is already closing.");
    if (is_intent(action)) {
        if (action == "preview_backup") {
            bool listed = false;
            // The listing must belong to the same dataset, and file name and selection id must
            // both match one row. A name from an older listing, or from the other dataset, does
            // not pass.
            if (catalog_ && catalog_->first == command["dataset"])
                for (const auto& row : catalog_->second["backups"])
                    listed = listed || (row["filename"] == command["filename"] &&
                                        row["selection_id"] == command["selection_id"]);
            if (!listed) throw RecoveryProtocolError("Select a backup from the current dataset catalog.");
        }
        // The generation must strictly rise: with 3 current, another 3 is refused and 4 is
        // accepted. Operation ids cannot be reused, and an intent cannot start while a worker is
        // still uncollected.
        if (working() || command["generation"].get<int64_t>() <= generation_ ||
            operations_.contains(command["operation_id"].get<std::string>()))
            throw RecoveryProtocolError("Recovery intent is not current.");
        // Previewing a backup keeps the listing, so another row can be chosen from it afterwards.
        // Other intents discard it.
        if (action != "preview_backup") catalog_.reset();
        operations_.insert(command["operation_id"].get<std::string>());
        {
            std::lock_guard lock(sequence_lock_);
            generation_ = command["generation"];
            dataset_ = command["dataset"];
            result_.reset();
        }
        start_work(command);
        return;
    }
    if (command["generation"] != generation_ || command["dataset"] != dataset_)
        throw RecoveryProtocolError("Recovery context changed.");
    if (action == "close") {
        // A close is accepted during work too. It asks the worker to cancel, and run() sends the
        // closing status once that worker has been collected.
        closing_ = command;
        if (cancel_) cancel_->set();
        return;
    }
    if (ticket_.is_null() || command["operation_id"] != ticket_["operation_id"])
        throw RecoveryProtocolError("Recovery operation changed.");
    if (action == "cancel") {
        // A cancel that arrives after the work was collected is ignored, because the shell may
        // have sent it before seeing the result.
        if (working()) {
            cancel_->set();
            send_status(command, "cancelling", "cleanup_pending", "none", std::nullopt, std::nullopt, false, true);
        }
        return;
    }
    if (working()) throw RecoveryProtocolError("Recovery is still working.");
    if (!result_) throw RecoveryProtocolError("No recovery result was reviewed.");
    const auto& [kind, body] = *result_;
    // An error result has no plan to compare; the action's own rule refuses it.
    if ((kind == "preview" || kind == "completed") &&
        (command["job_id"] != body["job_id"] || command["fingerprint"] != body["fingerprint"]))
        throw RecoveryProtocolError("The reviewed recovery plan changed.");
    if (action == "apply") {
        // The kind is tested first because body is const here, and reading a member that an error
        // or catalog body lacks is not allowed on a const JSON object.
        if (kind != "preview" || command["confirmation"] != body["confirmation"])
            throw RecoveryProtocolError("Type the exact reviewed confirmation.");
        catalog_.reset();
        start_work(command);
        return;
    }
    // The remaining action reopens the database. It needs a completed recovery whose epoch
    // matches, so a preview or an error cannot lead to a receipt.
    if (kind != "completed" || command["database_epoch"] != body["database_epoch"])
        throw RecoveryProtocolError("No current completed recovery can reopen.");
    // Only prepared here. run() returns it after the shutdown has gone through and the shell has
    // exited with status 0.
    reopen_ = ReopenReceipt{dataset_, command["job_id"], command["fingerprint"], command["database_epoch"]};
    closing_ = command;
}

void Session::start_work(const ordered_json& command) {
    {
        std::lock_guard lock(sequence_lock_);
        ticket_ = command;
    }
    // A fresh event for each piece of work, so an earlier cancellation cannot stop the new one.
    // The worker shares ownership, so resetting cancel_ here does not take the event away from it.
    cancel_ = std::make_shared<core::Event>();
    const bool apply = command["action"] == "apply";
    // Sent before the thread starts, so the opening status precedes the worker's own progress
    // frames.
    send_status(command, apply ? "applying" : "preparing", apply ? "applying" : "preparing", "none", std::nullopt,
                std::nullopt, true, false);
    try {
        worker_ = std::thread([this, command, cancel = cancel_] { work(command, cancel); });
    } catch (...) {
        cancel_.reset();
        throw;
    }
}

// Turns an engine event into a status frame, on the worker thread. Unusable counts are dropped
// rather than sent. If the channel refuses the frame, the exception passes back into the engine
// through the hook.
void Session::progress(const ordered_json& ticket, const core::Event& cancel, const json& event) {
    if (!event.is_object()) throw RecoverySessionError("Invalid engine progress.");
    const bool apply = ticket["action"] == "apply";
    std::string phase = event.value("phase", json()).is_string() ? event["phase"].get<std::string>() : "";
    // Removes the ten characters of the prefix, so "preparing_copying_backup" becomes
    // "copying_backup". A name the protocol does not know falls back to the general phase for the
    // action.
    if (phase.starts_with("preparing_")) phase.erase(0, 10);
    if (!protocol::known_phase(phase)) phase = apply ? "applying" : "preparing";
    const auto count = [&](const char* name) -> std::optional<int64_t> {
        const auto found = event.find(name);
        if (found == event.end() || !found->is_number_integer()) return std::nullopt;
        return found->get<int64_t>();
    };
    std::string unit = "none";
    std::optional<int64_t> done, total;
    if (phase == "copying_backup") {
        const auto remaining = count("remaining");
        total = count("total");
        // This phase reports what is left, so it is turned round: total 100 and remaining 30 give
        // 70 completed. Counts that are missing, negative or above the total leave the unit at
        // "none".
        if (remaining && total && *remaining >= 0 && *remaining <= *total) {
            unit = "pages";
            done = *total - *remaining;
        }
    } else if (phase == "reconstructing") {
        done = count("completed");
        total = count("total");
        if (done && total && *done >= 0 && *done <= *total) unit = "hands";
    }
    // The unit and counts go together: without a valid unit both counts are sent as null.
    if (unit == "none") done = total = std::nullopt;
    const bool cancelling = cancel.is_set();
    const bool cleanup = phase == "cleanup_pending";
    // Held across the increment and the send, so work_sequence cannot run backwards between queued
    // frames.
    std::lock_guard lock(sequence_lock_);
    ++work_sequence_;
    send_status(ticket, cancelling ? "cancelling" : apply ? "applying" : "preparing", phase, unit, done, total,
                !cancelling && !cleanup, cleanup);
}

// The worker's whole life: one engine call chosen by the ticket's action, then one published
// outcome. It works on its own copy of the ticket and leaves the session's result fields to
// take_outcome().
void Session::work(ordered_json ticket, std::shared_ptr<core::Event> cancel) {
    core::name_current_thread("offline-recovery-worker");
    Outcome outcome{ticket, std::nullopt, false, {}, {}};
    Engine::Hooks hooks;
    hooks.check = [cancel] {
        if (cancel->is_set()) throw Cancelled();
    };
    // Captures locals by reference, so the hooks may be used only while the engine call is
    // running.
    hooks.progress = [&](const json& event) { progress(ticket, *cancel, event); };
    const std::string action = ticket["action"];
    const std::string dataset = ticket["dataset"];
    try {
        if (action == "catalog") {
            outcome.value = engine_.managed_backup_choices(dataset, hooks);
        } else if (action == "preview_backup") {
            outcome.value = engine_.preview_managed_backup(dataset, ticket["filename"], ticket["selection_id"], hooks);
        } else if (action == "preview") {
            outcome.value = engine_.preview_recovery(dataset, hooks);
        } else if (action == "inspect_saved") {
            outcome.value = engine_.inspect_reviewed_recovery(dataset, hooks);
        } else {
            auto remembered = engine_.remember_reviewed_recovery(dataset, ticket["job_id"], ticket["fingerprint"],
                                                                 ticket["confirmation"], hooks);
            // If the engine reports this plan as already recovered, that answer becomes the result
            // and the plan is not applied a second time.
            outcome.value = remembered.is_object() && remembered.value("recovered", false) == true
                                ? remembered
                                : engine_.apply_recovery(dataset, ticket["job_id"], ticket["fingerprint"],
                                                         ticket["confirmation"], hooks);
        }
    } catch (const Cancelled&) {
        outcome.cancelled = true;
    } catch (const offline_recovery::OfflineRecoveryError& error) {
        outcome.code = error.code();
        outcome.message = error.what();
    } catch (const std::exception& error) {
        outcome.code = "recovery_failed";
        outcome.message = error.what();
    }
    // A failure after a cancellation request counts as the cancellation, even if the engine raised
    // some other error while unwinding. A value that was already returned is kept, so finished
    // work is not reported as cancelled.
    if (cancel->is_set() && !outcome.value) outcome.cancelled = true;
    std::lock_guard lock(outcome_lock_);
    outcome_ = std::move(outcome);
}

// Collects a finished worker and turns its outcome into the session's result and one frame.
// Without an outcome it returns at once, so run() can call it on every pass. An engine failure
// becomes an error frame, whereas a result that breaks the checks below throws and ends the
// session.
void Session::take_outcome() {
    std::optional<Outcome> outcome;
    {
        std::lock_guard lock(outcome_lock_);
        outcome.swap(outcome_);
    }
    if (!outcome) return;
    // The outcome is the worker's last write, so this join is short. It also makes working()
    // false, which allows the next command to start work.
    worker_.join();
    cancel_.reset();
    if (outcome->ticket != ticket_) throw RecoverySessionError("A recovery worker lost its original intent.");
    const std::string action = ticket_["action"];
    std::lock_guard lock(sequence_lock_);
    if (!outcome->value) {
        // Listing or previewing backups asks for no resume afterwards, so the error body says so
        // and the message points back to the list.
        const bool review = action == "catalog" || action == "preview_backup";
        std::string code = outcome->cancelled ? "cancelled" : outcome->code;
        std::string message =
            !outcome->cancelled ? outcome->message
            : review ? "Backup review cancelled after owned cleanup. Original files were not adopted. Reload the "
                       "backup list to retry."
                     : "Recovery paused after owned cleanup. Check the previous recovery before continuing.";
        ordered_json body = {
            {"code", clean_text(code, 80, "recovery_failed")},
            {"message",
             clean_text(message, 1024, "Recovery could not finish. Check the previous recovery before continuing.")},
            {"resume_required", !review}};
        // Replaces any reviewed preview, so after a failed or cancelled apply the plan must be
        // reviewed again before another apply is admitted.
        result_ = {"error", body};
        channel_.send(envelope(ticket_, "error", std::move(body)));
        last_sent_ = options_.now();
        return;
    }
    const json& value = *outcome->value;
    if (!value.is_object() || value.value("dataset", json()) != ticket_["dataset"])
        throw RecoverySessionError("The recovery engine returned a foreign result.");
    // The engine's answer decides, not just the action: a preview or inspection of a recovery that
    // has already finished comes back as completed.
    std::string kind = action == "catalog" ? "catalog" : value.value("recovered", false) == true ? "completed" : "preview";
    if (kind == "preview" && value.value("status", json()) != "ready")
        throw RecoverySessionError("The recovery engine did not return a reviewed plan.");
    ordered_json body = ordered_json::object();
    for (const auto& member : body_members(kind)) {
        if (!value.contains(member)) throw RecoverySessionError("The recovery engine returned an incomplete result.");
        // Converts between the engine's sorted JSON type and the ordered type used for frames.
        body[member] = ordered_json::parse(value[member].dump());
    }
    // Compares the outcome with the preview still held in result_. If one of these members
    // differs, something other than the confirmed plan was carried out, and the session ends
    // without reporting completion.
    if (action == "apply") {
        if (kind != "completed" || !result_ || result_->first != "preview")
            throw RecoverySessionError("The apply operation did not complete its reviewed plan.");
        for (const char* member : {"job_id", "fingerprint", "database_epoch", "backup", "backup_sha256", "counts"})
            if (body[member] != result_->second[member])
                throw RecoverySessionError("The completed recovery no longer matches its review.");
    }
    if (kind == "catalog") catalog_ = {ticket_["dataset"], body};
    result_ = {kind, body};
    channel_.send(envelope(ticket_, kind, std::move(body)));
    last_sent_ = options_.now();
}

// Waits until the engine returns, however long that takes after the cancel request. Calling it
// again does nothing because the thread is no longer joinable.
void Session::stop_worker() {
    if (!worker_.joinable()) return;
    if (cancel_) cancel_->set();
    worker_.join();
}

// Ends everything in a fixed order and goes on past errors, keeping the first failure. The worker
// stops first because it still sends frames; the writer then finishes so the child sees end of
// input; draining comes last because it requires the child to have exited.
void Session::shutdown(std::exception_ptr& failure) {
    const auto note = [&] {
        if (!failure) failure = std::current_exception();
    };
    // The worker checks its cancel event at every block it hashes.
    try {
        stop_worker();
        cancel_.reset();
    } catch (...) {
        note();
    }
    try {
        // After a failure the queued frames are dropped. On a normal exit they are still written,
        // the closing status among them.
        channel_.finish_writing(failure != nullptr);
    } catch (...) {
        note();
    }
    // Ends the shell's input when the channel never took its pipes.
    process_.close_pipes();
    // Waits for as long as the child runs, since drain() refuses to work before it has exited.
    while (!process_.wait_for(STEP)) {
    }
    try {
        channel_.drain();
    } catch (...) {
        note();
    }
}

// Returns a receipt when the shell asked to reopen and nothing when it simply closed. Every
// failure is held until shutdown() has finished and is rethrown after that.
std::optional<ReopenReceipt> Session::run() {
    std::exception_ptr failure;
    bool exit_accepted = false;
    try {
        if (dataset_ != "user" && dataset_ != "demo") throw RecoverySessionError("Choose user or demo.");
        channel_.start();
        send_status(nullptr, "awaiting_choice", "idle", "none", std::nullopt, std::nullopt, false, false);
        while (true) {
            // Comes first in each pass so that a finished worker is collected before the next
            // command is judged; otherwise that command could be refused as arriving during work.
            take_outcome();
            const auto errors = channel_.errors();
            if (!errors.empty()) throw RecoverySessionError("The private recovery channel failed.", errors.front());
            heartbeat();
            // A close waits here until the worker has been collected, so its result or error frame
            // goes out before the closing status.
            if (!closing_.is_null() && !working()) {
                ordered_json ticket = closing_;
                // The closing frame answers the close or reopen request but carries the id of the
                // last operation, or null if no work was ever started.
                ticket["operation_id"] = ticket_.is_null() ? ordered_json(nullptr) : ticket_["operation_id"];
                const bool reopen = closing_["action"] == "reopen";
                send_status(ticket, reopen ? "reopening" : "closed", reopen ? "completed" : "closed", "none",
                            std::nullopt, std::nullopt, false, false);
                channel_.finish_writing(false);
                exit_accepted = true;
                break;
            }
            if (const auto command = channel_.receive()) {
                admit(*command);
            } else if (channel_.reader_done()) {
                // The reader records its failure before it ends.
                if (const auto errors = channel_.errors(); !errors.empty())
                    throw RecoverySessionError("The private recovery channel failed.", errors.front());
                throw RecoverySessionError("The native shell closed without a recovery acknowledgement.");
            }
        }
    } catch (const RecoverySessionError& error) {
        // A send refused because the channel already failed names that failure.
        const auto errors = channel_.errors();
        failure = errors.empty() || std::string(error.what()) != NOT_WRITABLE
                      ? std::current_exception()
                      : std::make_exception_ptr(
                            RecoverySessionError("The private recovery channel failed.", errors.front()));
    } catch (...) {
        failure = std::current_exception();
    }
    shutdown(failure);
    // An accepted exit is not enough: errors recorded while draining, or an exit status other than
    // 0, still turn the session into a failure and withhold the receipt.
    if (!failure) {
        if (!channel_.errors().empty())
            failure = std::make_exception_ptr(RecoverySessionError("Recovery pipe closure was not clean."));
        else if (process_.poll().value_or(-1) != 0)
            failure = std::make_exception_ptr(
                RecoverySessionError("The captured recovery shell did not exit successfully."));
    }
    if (failure) std::rethrow_exception(failure);
    if (!exit_accepted) throw RecoverySessionError("No explicit native recovery exit was accepted.");
    return reopen_;
}

}  // namespace

std::optional<ReopenReceipt> run_recovery_session(const std::string& dataset, core::ChildProcess& process,
                                                  const std::string& session_id, const std::string& data_identity,
                                                  Engine& engine, const SessionOptions& options) {
    Session session(dataset, process, session_id, data_identity, engine, options);
    return session.run();
}

}  // namespace qm::native_recovery
