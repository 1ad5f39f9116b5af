/*
 * Carries one command from its arguments to an exit code. process_context() gathers the streams,
 * installation and data folder, and run() checks the arguments and then serves, recovers, stops,
 * reports status or launches. A launch acquires a backend, puts a native window or the browser in
 * front of it, and keeps what it started in an OwnedBackend, whose destructor stops it on the way
 * out. Signals only set a shared flag; the long-running steps call check_interrupt(), which raises
 * Interrupted for run() to translate into an exit code.
 */
#include "quill_mark/service/launcher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <typeinfo>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/platform.hpp"
#include "quill_mark/core/process.hpp"
#include "quill_mark/projections/sidecars.hpp"
#include "quill_mark/service/access_token.hpp"
#include "quill_mark/service/backend_acquisition.hpp"
#include "quill_mark/service/command_line.hpp"
#include "quill_mark/service/desktop_bootstrap.hpp"
#include "quill_mark/research/research_workbooks.hpp"
#include "quill_mark/notes/statistical_studies.hpp"
#include "quill_mark/service/desktop_shell.hpp"
#include "quill_mark/service/lifecycle_locks.hpp"
#include "quill_mark/service/offline_recovery_engine.hpp"

namespace qm::launcher {

namespace fs = std::filesystem;
using command_line::Command;
using nlohmann::ordered_json;

namespace {

constexpr auto OWNED_BACKEND_POLL = std::chrono::milliseconds(250);
constexpr auto OWNED_STOP_WAIT = std::chrono::milliseconds(10000);

// A keyboard interrupt or termination signal arrived: the launch ends.
struct Interrupted {};

// Shared by the whole process, because a signal handler takes no context of its own.
// InterruptScope clears it, on_interrupt() sets it and check_interrupt() reads it without
// clearing, so once set every later check raises too.
std::atomic<bool> interrupt_flag{false};

void on_interrupt(int) { interrupt_flag.store(true); }

void check_interrupt() {
    // Interrupted does not derive from std::exception, so handlers for that type let it pass and
    // it reaches the catch in run().
    if (interrupt_flag.load()) throw Interrupted{};
}

// Turns SIGINT and SIGTERM into an interrupt for the scope's lifetime and
// puts the previous handlers back afterwards.
class InterruptScope {
public:
    explicit InterruptScope(bool active) : active_(active) {
        if (!active_) return;
        // Cleared before the handlers are installed; clearing afterwards could wipe out a signal
        // that had just arrived.
        interrupt_flag.store(false);
        // Zeroed, so SA_RESTART is not set and a blocking system call may return early with EINTR
        // when a signal arrives.
        struct sigaction action {};
        action.sa_handler = on_interrupt;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, &previous_int_);
        ::sigaction(SIGTERM, &action, &previous_term_);
    }
    ~InterruptScope() {
        // An inactive scope never filled in the previous handlers, so restoring them would replace
        // the process's real ones with zeroed records.
        if (!active_) return;
        ::sigaction(SIGINT, &previous_int_, nullptr);
        ::sigaction(SIGTERM, &previous_term_, nullptr);
    }
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

private:
    bool active_;
    struct sigaction previous_int_ {};
    struct sigaction previous_term_ {};
};

bool on_main_thread() {
#if defined(__linux__)
    // On Linux the first thread's id equals the process id, and no other thread's does. Elsewhere
    // the question is not asked and the answer is true.
    return ::getpid() == static_cast<pid_t>(::syscall(SYS_gettid));
#else
    return true;
#endif
}

void print_line(const Context& context, const std::string& line) {
    // The stream is null when descriptor 1 was closed at start (see process_context()), and the
    // line is then dropped. The flush lets a program reading the output through a pipe see the
    // line at once.
    if (context.out == nullptr) return;
    *context.out << line << '\n';
    context.out->flush();
}

void print_error(const Context& context, const std::string& text) {
    if (context.err == nullptr) return;
    *context.err << text;
    context.err->flush();
}

std::string ready_line(int port) {
    return std::string("Quillmark ") + desktop_protocol::VERSION + " ready at " + desktop_shell::local_address(port) +
           "/";
}

// The backend this launcher started, stopped on every way out unless it was
// left running on purpose.
struct OwnedBackend {
    // Held by reference, so the Context must outlive this object. run() fills the members by
    // position, which makes their order matter.
    const Context& context;
    std::string data_folder;
    // Null when the backend acquired was already running; such a backend is not this launcher's to
    // stop.
    std::unique_ptr<core::ChildProcess> child;
    desktop_protocol::StateRecord state;
    bool leave_running = false;

    ~OwnedBackend() {
        // Nothing is stopped for a backend that was merely joined, or for one that launch()
        // released for the background command.
        if (!child || leave_running) return;
        // Destructors are noexcept by default, so an exception leaving this one would end the
        // process. A failed stop is therefore only printed, and the child is still waited for, up
        // to 10 s.
        try {
            backend_acquisition::stop_instance(data_folder, OWNED_STOP_WAIT, state.instance_id);
        } catch (const core::LifecycleError& error) {
            print_error(context, std::string("Quillmark: ") + error.what() + "\n");
        } catch (const std::exception& error) {
            print_error(context, std::string("Quillmark: ") + error.what() + "\n");
        }
        child->wait_for(OWNED_STOP_WAIT);
    }
};

// The offline recovery commands: one line of JSON on success; a refusal
// becomes a lifecycle error with its code.
int run_recovery_command(const Context& context, const command_line::Options& options, const std::string& folder) {
    using offline_recovery::OfflineRecoveryError;
    offline_recovery_engine::Hooks hooks;
    // Lets the engine raise Interrupted in the middle of its work; run() then reports the listing
    // as cancelled or the recovery as paused.
    hooks.check = check_interrupt;
    hooks.platform = context.platform;
    const std::string& dataset = options.recovery_dataset;
    // The candidate is migrated here, not by the backend: with every side
    // table the backend registers, so that it is checked and installed
    // complete rather than repaired at the next start.
    sidecars::register_sidecars();
    research_workbooks::register_storage();
    statistical_studies::register_storage();
    nlohmann::json result;
    try {
        if (options.command == Command::RecoverBackups) {
            result = offline_recovery_engine::managed_backup_choices(folder, dataset, hooks);
        } else if (options.recover_restore == "preview") {
            // A preview starts a new plan, so a job, fingerprint or confirmation left over from an
            // earlier one is refused instead of ignored.
            if (options.recovery_job || options.recovery_fingerprint || options.recovery_confirm)
                throw OfflineRecoveryError("Preview does not accept an earlier confirmation.", "invalid_request");
            // With a backup named, that managed backup is previewed; otherwise the engine previews
            // the recovery from the folder and dataset alone.
            result = options.recovery_backup
                         ? offline_recovery_engine::preview_managed_backup(
                               folder, dataset, *options.recovery_backup, options.recovery_selection_id.value_or(""),
                               hooks)
                         : offline_recovery_engine::preview_recovery(folder, dataset, hooks);
        } else {
            // Any mode other than "preview" arrives here. Options that were not given reach the
            // engine as empty text.
            result = offline_recovery_engine::apply_recovery(folder, dataset, options.recovery_job.value_or(""),
                                                             options.recovery_fingerprint.value_or(""),
                                                             options.recovery_confirm.value_or(""), hooks);
        }
    } catch (const OfflineRecoveryError& error) {
        // The code is kept as a prefix in both cases, as in "invalid_request: Preview does not
        // accept...", because LifecycleError is given only text. This one code gets wording of its
        // own.
        if (error.code() == "unsupported_platform")
            throw core::LifecycleError(error.code() +
                                       ": Offline recovery is not available on this operating system. Keep your "
                                       "database and backup files unchanged.");
        throw core::LifecycleError(error.code() + ": " + error.what());
    }
    print_line(context, core::json_text(result, core::JsonTextOptions{}));
    return 0;
}

int print_status(const Context& context, const std::string& folder) {
    std::optional<ordered_json> health;
    // Without a recorded state there is no port to ask, so health stays empty and the answer is
    // the same as for a backend that gives no health.
    if (const auto state = lifecycle_locks::read_state(folder)) health = backend_acquisition::request_health(state->port, &*state);
    core::JsonTextOptions layout;
    // Keeps the members in the order in which the ordered_json holds them.
    layout.sort_keys = false;
    layout.spaced = true;
    layout.ensure_ascii = true;
    if (health) {
        print_line(context, core::json_text(*health, layout));
        return 0;
    }
    print_line(context, core::json_text(ordered_json{{"application", "quillmark"}, {"running", false}}, layout));
    // Scripts can tell the two answers apart by exit code: 0 with a health record, 1 without.
    return 1;
}

// Fills `owned` instead of returning the backend, so that an exception from any later step unwinds
// past a destructor that knows what to stop. A return of 0 covers a closed window, a background
// start, a joined backend and a child that exited with 0.
int launch(const Context& context, const command_line::Options& options, OwnedBackend& owned) {
    backend_acquisition::Launch launch;
    launch.executable = context.executable;
    launch.resource_root = context.installation.resource_root;
    launch.expected = backend_acquisition::expected_identity(context.installation);
    launch.check_interrupt = check_interrupt;
    const auto acquire = [&] {
        auto acquired = backend_acquisition::acquire_instance(launch, owned.data_folder, static_cast<int>(options.port));
        // A joined backend sets the state but leaves the child null, and the code below reads that
        // null as "not ours".
        owned.state = acquired.state;
        owned.child = std::move(acquired.child);
    };

    if (command_line::uses_native_window(options, context.packaged_macos)) {
        const bool use_desktop = command_line::uses_desktop_shell(options, context.packaged_macos);
        const auto shell = [&] {
            return desktop_shell::native_shell_binary(context.installation.resource_root, context.packaged_macos,
                                                      context.executable);
        };
        // Recovery windows while a database needs one; false when the user
        // closed recovery without reopening.
        const auto recover = [&](std::optional<std::string> dataset) {
            // Each turn handles one dataset: the window gives a receipt, the receipt is
            // acknowledged, and the folder is asked again. If "user" and then "demo" need
            // recovery, two windows open in turn; an empty dataset skips the loop and counts as
            // success.
            while (dataset) {
                desktop_shell::RecoveryWindow recovery;
                recovery.shell = shell();
                recovery.data_folder = owned.data_folder;
                recovery.dataset = *dataset;
                const auto receipt = desktop_shell::run_offline_native_window(recovery);
                if (!receipt) return false;
                desktop_shell::acknowledge_native_reopen(owned.data_folder, *receipt);
                dataset = desktop_shell::pending_offline_recovery(owned.data_folder);
            }
            return true;
        };
        // Runs before the first acquire(), so a database already waiting for recovery is dealt
        // with while this launcher has no backend on it. Closing that window ends the launch with
        // 0.
        if (use_desktop && !options.smoke_report &&
            !recover(desktop_shell::pending_offline_recovery(owned.data_folder)))
            return 0;
        // One turn is one backend with one window. A window that returns a dataset asks for its
        // recovery: the backend is stopped, recovery runs, and the next turn acquires a new
        // backend.
        while (true) {
            acquire();
            desktop_shell::Window window;
            window.shell = shell();
            window.data_folder = owned.data_folder;
            window.state = owned.state;
            window.backend = owned.child.get();
            window.options.owns_backend = owned.child != nullptr;
            // Only a launcher that can stop the backend may hand its
            // database over to recovery.
            window.options.offer_recovery = owned.child != nullptr && use_desktop && !options.smoke_report;
            window.options.hud = options.hud;
            window.options.hud_only = !use_desktop;
            window.options.isolated_native_session = options.isolated_native_session;
            window.options.smoke_report = options.smoke_report;
            // Reads the port through `owned` when called, so the line shows the backend acquired
            // in this turn.
            window.on_ready = [&] { print_line(context, ready_line(owned.state.port)); };
            window.check_interrupt = check_interrupt;
            const auto dataset = desktop_shell::run_normal_native_window(window);
            if (!dataset) return 0;
            desktop_shell::stop_owned_for_recovery(owned.data_folder, owned.state, owned.child.get());
            // Dropped once stopped, so that leaving through a closed recovery window does not make
            // the destructor stop the same backend again.
            owned.child.reset();
            if (!recover(dataset)) return 0;
        }
    }

    acquire();
    // Must come before the ready line and the browser, since both hand out an address that should
    // already answer.
    backend_acquisition::wait_ready(owned.state, owned.child.get(), {}, std::nullopt, check_interrupt);
    print_line(context, ready_line(owned.state.port));
    if (!options.no_browser && context.open_browser) {
        // The browser goes through a one-time address that leaves it the
        // access cookie; the address itself stays in an owner-only page.
        const std::string address = desktop_shell::local_address(owned.state.port) +
                                    access_token::grant_target(owned.state.access_token, owned.state.instance_id);
        context.open_browser(access_token::browser_page(owned.data_folder, address));
    }
    if (options.command == Command::Background) {
        // Set only after the backend was ready and the browser step is over; if anything fails
        // earlier, the destructor still stops the child.
        owned.leave_running = true;
        return 0;
    }
    // A joined backend gives this process nothing to wait for, so the launcher ends and leaves it
    // running.
    if (!owned.child) return 0;
    while (true) {
        check_interrupt();
        // Waits in slices of 250 ms so that a signal is noticed between them. A child that exits
        // with 0 ends the launch normally, and any other status becomes an error.
        if (const auto status = owned.child->wait_for(OWNED_BACKEND_POLL)) {
            if (*status != 0) throw core::LifecycleError(desktop_shell::SERVICE_STOPPED_MESSAGE);
            return 0;
        }
    }
}

bool interactive_packaged_macos(const Context& context, const command_line::Options& options) {
    // Decides whether run() also shows an error as an alert: only for a plain launch of the
    // packaged macOS application, not when the browser is turned off or a smoke report is asked
    // for.
    return context.packaged_macos && options.command == Command::Launch && !options.no_browser &&
           !options.smoke_report;
}

}  // namespace

Context process_context() {
    Context context;
    // A windowed build may run without standard streams.
    if (::fcntl(1, F_GETFD) != -1) context.out = &std::cout;
    if (::fcntl(2, F_GETFD) != -1) context.err = &std::cerr;
    context.executable = core::executable_path();
    context.installation = build_identity::locate_installation();
    // Needs the installation located above, since the data folder depends on whether the build is
    // packaged.
    context.resolution = data_folder::current_context(context.installation.packaged,
                                                      fs::path(context.executable).parent_path().string());
    context.packaged_macos = context.installation.packaged && core::current_platform() == core::Platform::MacOS;
    context.open_browser = core::open_default_browser;
    return context;
}

// Returns 0 on success, 1 from a status query that finds no backend, and 2 for a refused command
// line, a lifecycle or system error, or an interrupted recovery. Other exceptions pass through to
// main().
int run(const std::vector<std::string>& args, const Context& context) {
    command_line::Checked checked;
    try {
        checked = command_line::check(command_line::parse_arguments(args), context.resolution, context.packaged_macos);
    } catch (const command_line::HelpRequested&) {
        if (context.out != nullptr) {
            *context.out << command_line::help_text();
            context.out->flush();
        }
        return 0;
    } catch (const command_line::CommandLineError& error) {
        print_error(context, command_line::usage_text() + "quillmark: error: " + error.what() + "\n");
        return 2;
    }
    const auto& options = checked.options;
    const std::string& folder = checked.data_folder;

    // Handled before the InterruptScope exists, so the backend runs without the launcher's signal
    // handlers.
    if (options.command == Command::Serve) {
        try {
            desktop_bootstrap::run_backend(folder, static_cast<int>(options.port));
            return 0;
        } catch (const core::LifecycleError& error) {
            print_error(context, std::string("Quillmark: ") + error.what() + "\n");
        } catch (const std::system_error& error) {
            print_error(context, std::string("Quillmark: ") + error.what() + "\n");
        }
        return 2;
    }

    // Declared before `owned` and so destroyed after it: while the backend is being stopped, a
    // second Ctrl+C still only sets the flag and cannot cut the stop short.
    const InterruptScope interrupts(context.handle_signals && on_main_thread());
    // Lives outside the try block, so the handlers below print their message before the destructor
    // starts stopping the backend.
    OwnedBackend owned{context, folder, nullptr, {}, false};
    try {
        switch (options.command) {
            case Command::RecoverRestore:
            case Command::RecoverBackups:
                return run_recovery_command(context, options, folder);
            case Command::Stop:
                print_line(context, backend_acquisition::stop_instance(folder)
                                        ? "Quillmark stopped."
                                        : "Quillmark is not running for this data folder.");
                return 0;
            case Command::Status:
                return print_status(context, folder);
            default:
                return launch(context, options, owned);
        }
    } catch (const Interrupted&) {
        // An interrupted recovery command returns 2, so that a script does not take it for
        // finished; for the other commands an interrupt is an ordinary end and gives 0.
        if (options.command == Command::RecoverBackups) {
            print_line(context, "Backup listing cancelled. No recovery was applied.");
            return 2;
        }
        if (options.command == Command::RecoverRestore) {
            print_line(context,
                       "Offline recovery paused. Preserve its evidence and explicitly resume the same reviewed plan.");
            return 2;
        }
        return 0;
    } catch (const core::LifecycleError& error) {
        print_error(context, std::string("Quillmark: ") + error.what() + "\n");
        if (interactive_packaged_macos(context, options)) core::show_critical_alert(error.what());
        return 2;
    } catch (const std::system_error& error) {
        print_error(context, std::string("Quillmark: ") + error.what() + "\n");
        if (interactive_packaged_macos(context, options)) core::show_critical_alert(error.what());
        return 2;
    }
}

int main(int argc, char** argv) {
    std::vector<std::string> args;
    // Starts at 1 because argv[0] is the program's name and not an argument.
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    // Caught here rather than left to terminate, so that the stack unwinds
    // and an owned backend is still stopped on the way out.
    try {
        return run(args, process_context());
    } catch (const std::exception& error) {
        // typeid on a reference to a polymorphic class names the type actually thrown, in the
        // compiler's own spelling.
        std::cerr << "Quillmark: unexpected failure (" << typeid(error).name() << "): " << error.what() << std::endl;
        return 1;
    }
}

}  // namespace qm::launcher
