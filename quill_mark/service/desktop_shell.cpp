/*
 * Runs the application's windows as child processes, one for normal use and one for offline
 * recovery, and guards the passage between them. run_normal_native_window polls the backend's
 * health and passes it to the shell over pipes; a dataset it returns names the database to
 * recover. For that step stop_owned_for_recovery waits out the backend and checks the server lock,
 * run_offline_native_window holds the recovery session, and acknowledge_native_reopen confirms the
 * receipt that the session returned. pending_offline_recovery finds recovery work already marked
 * in a data folder.
 */
#include "quill_mark/service/desktop_shell.hpp"

#include <filesystem>
#include <thread>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/files.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/service/backend_acquisition.hpp"
#include "quill_mark/service/lifecycle_locks.hpp"
#include "quill_mark/service/native_channel.hpp"
#include "quill_mark/service/offline_recovery_engine.hpp"

namespace qm::desktop_shell {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Paces the status loop and the wait for a stopping backend, and is also the short grace after a
// channel problem, so a change here alters all three.
constexpr auto WINDOW_POLL = std::chrono::milliseconds(250);

// Once one of these states is shown, a failed health request no longer replaces it with
// "unavailable": a backend that is going down is expected to fall silent.
bool shown_state_is_final(const ordered_json& status) {
    const auto& state = status["state"];
    return state == "cancelling" || state == "stopping" || state == "failed" || state == "stopped";
}

}  // namespace

// A packaged build finds the shell from the executable and ignores resource_root. For
// /A.app/Contents/MacOS/q the two parent steps give /A.app/Contents, and the search goes on in its
// Helpers folder.
std::string native_shell_binary(const std::string& resource_root, bool packaged_macos, const std::string& executable) {
    fs::path path;
    if (packaged_macos)
        path = fs::path(executable).parent_path().parent_path() / "Helpers" / "Quillmark UI.app" / "Contents" /
               "MacOS" / SHELL_NAME;
    else
        path = fs::path(resource_root) / "desktop" / SHELL_NAME;
    // With the error_code overload, a path that cannot be examined counts as missing and gets the
    // messages below instead of a filesystem_error.
    std::error_code error;
    if (!fs::is_regular_file(path, error)) {
        if (packaged_macos)
            throw core::LifecycleError(
                "The packaged Quillmark application window is missing. Use a verified complete Quillmark app build.");
        throw core::LifecycleError(
            "The desktop shell has not been built. Run packaging/build_desktop.sh, or omit --desktop to use your "
            "browser.");
    }
    return path.string();
}

std::string local_address(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// Neither token nor access_token is put among the arguments, since other processes can often read
// a command line. The parent pid is that of the calling process, which therefore has to be the one
// that starts the shell.
std::vector<std::string> native_command(const std::string& shell, const std::string& url,
                                        const std::string& data_folder, const desktop_protocol::StateRecord& state,
                                        const WindowOptions& options) {
    std::vector<std::string> command = {shell,
                                        "--url",
                                        url,
                                        "--parent-pid",
                                        std::to_string(::getpid()),
                                        "--data-identity",
                                        state.data_identity,
                                        "--preferences-file",
                                        (fs::path(data_folder) / PREFERENCES_FILE).string(),
                                        "--startup-stdin",
                                        "--instance-id",
                                        state.instance_id};
    // The smoke report flag stays last in this table because its value is appended straight after
    // the loop and has to follow its flag.
    const std::pair<bool, const char*> flags[] = {
        {options.owns_backend, "--owns-backend"},
        {options.offer_recovery, "--offline-recovery-available"},
        {options.hud, "--hud"},
        {options.hud_only, "--hud-only"},
        {options.isolated_native_session, "--isolated-native-session"},
        {options.smoke_report.has_value(), "--smoke-report"},
    };
    for (const auto& [given, flag] : flags)
        if (given) command.emplace_back(flag);
    if (options.smoke_report) command.push_back(*options.smoke_report);
    return command;
}

// Returns the dataset chosen for recovery, or nothing after an ordinary close. Each pass of the
// loop looks at the channel, then at the backend process, then at its health, and offers the shell
// one status. Errors leave through the catch at the end, so the shell does not outlive the call.
std::optional<std::string> run_normal_native_window(const Window& window) {
    const auto& state = window.state;
    core::ProcessSpec spec;
    spec.argv = native_command(window.shell, local_address(state.port), window.data_folder, state, window.options);
    spec.pipe_stdin = true;
    spec.pipe_stdout = true;
    core::ChildProcess shell(spec);
    // Filled inside the try, so that if its construction throws, finish still ends the shell; an
    // empty channel then counts as closed.
    std::optional<native_channel::NativeChannel> channel;
    // The channel is closed before the shell is ended and reaped. With raise false, workers that
    // did not stop are not reported, so the error already in flight is kept. When finish(true)
    // throws, the catch below runs finish again, so every step here must bear being repeated.
    const auto finish = [&](bool raise) {
        const bool closed = channel ? channel->close() : true;
        if (shell.running()) shell.terminate();
        shell.wait();
        shell.close_pipes();
        if (raise && !closed) throw core::LifecycleError(native_channel::WORKERS_NOT_STOPPED);
    };
    try {
        channel.emplace(shell.release_stdin(), shell.release_stdout(), state.instance_id, state.data_identity,
                        window.options.offer_recovery);
        // The highest sequence seen so far, which made reads by reference. If health reached 7 and
        // the next request fails, the "unavailable" status still carries 7, so progress does not
        // appear to run backwards.
        int64_t progress = 0;
        const auto made = [&](const char* name) {
            return native_channel::launcher_status(name, state.instance_id, state.data_identity, state.version,
                                                   progress);
        };
        ordered_json shown = made("starting");
        bool cancelled = false;
        bool ready_shown = false;
        bool backend_failed = false;
        while (shell.running()) {
            if (const auto problem = channel->problem()) {
                // A shell that is closing can break the channel just before it exits, so it gets a
                // moment to finish: 5 seconds if it asked for recovery, otherwise 250 ms. If it
                // exits in time, its exit code and the drain below decide the outcome instead of
                // this problem.
                const auto grace = channel->recovery_requested() ? std::chrono::milliseconds(5000) : WINDOW_POLL;
                if (shell.wait_for(grace)) break;
                throw core::LifecycleError(*problem);
            }
            // The stop request is sent once, however long the cancel flag stays set. Its result is
            // not needed here, because the checks below follow the backend itself.
            if (channel->cancel_requested() && window.backend != nullptr && !cancelled) {
                cancelled = true;
                backend_acquisition::request_stop(state);
                shown = made("cancelling");
            }
            if (window.backend != nullptr && !window.backend->running()) {
                // A non-zero exit is only remembered here. The loop goes on, so the window can
                // show "stopped" until it is closed, and the error is raised after that.
                backend_failed = window.backend->poll().value_or(0) != 0;
                shown = made("stopped");
            } else {
                std::optional<ordered_json> health;
                try {
                    health = backend_acquisition::request_health(state.port, &state);
                } catch (const core::LifecycleError&) {
                }
                if (health) {
                    shown = native_channel::status_members(*health);
                    progress = std::max(progress, shown["progress_sequence"].get<int64_t>());
                } else if (!shown_state_is_final(shown)) {
                    shown = made("unavailable");
                }
            }
            channel->offer(shown);
            // on_ready runs at most once per window, even if the backend stops being ready and
            // becomes ready again.
            if (!ready_shown && desktop_protocol::is_ready(shown)) {
                ready_shown = true;
                if (window.on_ready) window.on_ready();
            }
            // Asked on both sides of the pause, so an interrupt that arrives while waiting is
            // noticed before another health request is made. If the callback throws, the catch
            // below ends the shell.
            if (window.check_interrupt) window.check_interrupt();
            shell.wait_for(WINDOW_POLL);
            if (window.check_interrupt) window.check_interrupt();
        }
        const int code = shell.wait();
        if (code != 0)
            throw core::LifecycleError("The native window exited with code " + std::to_string(code) + ".");
        std::optional<ordered_json> handoff;
        try {
            // Drained after the shell has exited and can write nothing more, so a recovery request
            // sent just before it closed can still be read.
            handoff = channel->drain_actions(shell);
        } catch (const core::LifecycleError&) {
            throw core::LifecycleError("The native recovery intent did not finish a verified pipe drain.");
        }
        std::optional<std::string> dataset;
        // A recovery request outranks a failed backend: the dataset is returned even if the
        // service exited with an error. It counts only for a window that was offered recovery.
        if (handoff) {
            if (!window.options.offer_recovery)
                throw core::LifecycleError("This native window does not own recovery admission.");
            dataset = (*handoff)["dataset"].get<std::string>();
        } else if (backend_failed) {
            throw core::LifecycleError(SERVICE_STOPPED_MESSAGE);
        }
        // Runs before the return, so channel workers that did not stop turn even a good result
        // into an error.
        finish(true);
        return dataset;
    } catch (...) {
        finish(false);
        throw;
    }
}

// Reports the first dataset with a recovery marker beside its database, such as
// hands.sqlite3.restore-state.json. Only the marker's presence matters here, its content is not
// read. "user" is searched first, so it wins when both datasets have one.
std::optional<std::string> pending_offline_recovery(const std::string& data_folder) {
    std::error_code error;
    // While a service holds the server lock the answer is nothing, even if markers exist. The
    // directory test comes first, so the lock is not probed in a missing folder.
    if (!fs::is_directory(data_folder, error) || !lifecycle_locks::server_lock_released(data_folder))
        return std::nullopt;
    const std::pair<const char*, const char*> databases[] = {{"user", "hands.sqlite3"}, {"demo", "demo.sqlite3"}};
    for (const auto& [dataset, file] : databases) {
        for (const char* suffix : {".restore-state.json", ".offline-recovery-state.json", ".reviewed-recovery.json"}) {
            const std::string marker = (fs::path(data_folder) / (std::string(file) + suffix)).string();
            if (core::path_status(marker)) return std::string(dataset);
        }
    }
    return std::nullopt;
}

void stop_owned_for_recovery(const std::string& data_folder, const desktop_protocol::StateRecord& state,
                             core::ChildProcess* backend) {
    // Without a process handle there is nothing this copy can stop or wait for, so the user has to
    // close the other one.
    if (backend == nullptr)
        throw core::LifecycleError("Close the Quillmark copy that owns this database before recovery.");
    // running() is asked again after a failed request because the backend may have exited in
    // between; a request that failed for that reason is no error.
    if (backend->running() && !backend_acquisition::request_stop(state) && backend->running())
        throw core::LifecycleError(
            "The owned Quillmark service could not acknowledge shutdown. Recovery has not started.");
    // There is no deadline: recovery must not begin while the process is alive, and closing its
    // databases may take time. The body is empty because wait_for does the pausing.
    while (!backend->wait_for(WINDOW_POLL)) {
    }
    // The exit of our own backend does not prove that the folder is free, since another process
    // may hold the lock.
    if (!lifecycle_locks::server_lock_released(data_folder))
        throw core::LifecycleError("Another Quillmark service owns this database. Close it before recovery.");
}

// The recovery window gets no address and no instance id, because it talks to this process over
// pipes and not to a backend. The dataset and session id are checked before they become arguments;
// data_identity is passed on as given.
std::vector<std::string> recovery_native_command(const std::string& shell, const std::string& data_identity,
                                                 const std::string& session_id, const std::string& dataset) {
    if ((dataset != "user" && dataset != "demo") || !desktop_protocol::is_hex(session_id, 32))
        throw core::LifecycleError("The recovery window identity is invalid.");
    return {shell,         "--offline-recovery-stdin", "--parent-pid", std::to_string(::getpid()),
            "--data-identity", data_identity,          "--recovery-session-id", session_id,
            "--recovery-dataset", dataset};
}

namespace {

// The offline recovery operations of one data folder.
class FolderEngine : public native_recovery::Engine {
public:
    explicit FolderEngine(std::string folder) : folder_(std::move(folder)) {}

    // Like the other overrides, this adds folder_ itself, so a recovery session chooses a dataset
    // but not the data folder.
    nlohmann::json managed_backup_choices(const std::string& dataset, const Hooks& hooks) override {
        return offline_recovery_engine::managed_backup_choices(folder_, dataset, engine_hooks(hooks));
    }
    nlohmann::json preview_managed_backup(const std::string& dataset, const std::string& filename,
                                          const std::string& selection_id, const Hooks& hooks) override {
        return offline_recovery_engine::preview_managed_backup(folder_, dataset, filename, selection_id,
                                                               engine_hooks(hooks));
    }
    nlohmann::json preview_recovery(const std::string& dataset, const Hooks& hooks) override {
        return offline_recovery_engine::preview_recovery(folder_, dataset, engine_hooks(hooks));
    }
    nlohmann::json inspect_reviewed_recovery(const std::string& dataset, const Hooks& hooks) override {
        return offline_recovery_engine::inspect_reviewed_recovery(folder_, dataset, std::nullopt, std::nullopt,
                                                                  engine_hooks(hooks));
    }
    nlohmann::json remember_reviewed_recovery(const std::string& dataset, const std::string& job_id,
                                              const std::string& fingerprint, const std::string& confirmation,
                                              const Hooks& hooks) override {
        return offline_recovery_engine::remember_reviewed_recovery(folder_, dataset, job_id, fingerprint,
                                                                   confirmation, engine_hooks(hooks));
    }
    nlohmann::json apply_recovery(const std::string& dataset, const std::string& job_id,
                                  const std::string& fingerprint, const std::string& confirmation,
                                  const Hooks& hooks) override {
        return offline_recovery_engine::apply_recovery(folder_, dataset, job_id, fingerprint, confirmation,
                                                       engine_hooks(hooks));
    }

private:
    // The session and the engine have separate Hooks types, so the callbacks are copied one by
    // one; a callback added to both types must be added here too, or the engine will not receive
    // it.
    static offline_recovery_engine::Hooks engine_hooks(const Hooks& hooks) {
        offline_recovery_engine::Hooks out;
        out.check = hooks.check;
        out.progress = hooks.progress;
        return out;
    }
    std::string folder_;
};

}  // namespace

// The session id is new for each window and goes both to the shell's command line and to
// run_recovery_session, so both ends hold the same value. The data identity is computed from the
// folder, as there is no backend state record to take it from.
std::optional<native_recovery::ReopenReceipt> run_offline_native_window(const RecoveryWindow& window) {
    const std::string session_id = core::random_hex(32);
    const std::string identity = lifecycle_locks::data_identity(window.data_folder);
    core::ProcessSpec spec;
    spec.argv = recovery_native_command(window.shell, identity, session_id, window.dataset);
    spec.pipe_stdin = true;
    spec.pipe_stdout = true;
    core::ChildProcess shell(spec);
    FolderEngine folder_engine(window.data_folder);
    // An engine supplied by the caller replaces the folder's own. The reference may point to the
    // local object, which outlives the session call below.
    native_recovery::Engine& engine = window.engine != nullptr ? *window.engine : folder_engine;
    // These two session errors become LifecycleError with their text kept; other exceptions pass
    // through unchanged.
    try {
        return native_recovery::run_recovery_session(window.dataset, shell, session_id, identity, engine);
    } catch (const native_recovery::RecoverySessionError& error) {
        throw core::LifecycleError(error.what());
    } catch (const native_recovery::RecoveryProtocolError& error) {
        // A refused command ends recovery the same way: printed, exit 2.
        throw core::LifecycleError(error.what());
    }
}

// The receipt's shape is checked before the engine is called, so a malformed one leaves the
// recovery record untouched.
void acknowledge_native_reopen(const std::string& data_folder, const native_recovery::ReopenReceipt& receipt) {
    if ((receipt.dataset != "user" && receipt.dataset != "demo") || !desktop_protocol::is_hex(receipt.job_id, 64) ||
        !desktop_protocol::is_hex(receipt.fingerprint, 64) || !desktop_protocol::is_hex(receipt.database_epoch, 32))
        throw core::LifecycleError("The recovery window did not return a verified reopen receipt.");
    nlohmann::json answer;
    try {
        answer = offline_recovery_engine::acknowledge_reviewed_recovery(data_folder, receipt.dataset, receipt.job_id,
                                                                        receipt.fingerprint);
    } catch (const offline_recovery::OfflineRecoveryError& error) {
        throw core::LifecycleError(std::string("Recovery could not acknowledge reopening: ") + error.what());
    }
    // The whole answer must equal this object: a missing or extra member fails as surely as a
    // different job_id. Member order does not matter in this comparison.
    const nlohmann::json expected = {{"acknowledged", true},
                                     {"dataset", receipt.dataset},
                                     {"job_id", receipt.job_id},
                                     {"fingerprint", receipt.fingerprint}};
    if (answer != expected) throw core::LifecycleError("Recovery acknowledgement did not match the completed plan.");
}

}  // namespace qm::desktop_shell
