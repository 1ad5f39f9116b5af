#pragma once
// The native desktop shell: where it is, its command lines, and the window
// loop that feeds it the backend's start-up status over the lifecycle pipe
// and reacts to its actions.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quill_mark/core/process.hpp"
#include "quill_mark/recovery/native_recovery.hpp"
#include "quill_mark/service/desktop_protocol.hpp"

namespace qm::desktop_shell {

inline constexpr const char* SHELL_NAME = "QuillmarkDesktop";
inline constexpr const char* PREFERENCES_FILE = "desktop-preferences.json";
inline constexpr const char* SERVICE_STOPPED_MESSAGE =
    "The local Quillmark service stopped unexpectedly. See data-folder logs/desktop.log.";

// The shell's path; raises core::LifecycleError when it is not a regular file.
std::string native_shell_binary(const std::string& resource_root, bool packaged_macos, const std::string& executable);

struct WindowOptions {
    bool owns_backend = false;
    bool offer_recovery = false;
    bool hud = false;
    bool hud_only = false;
    bool isolated_native_session = false;
    std::optional<std::string> smoke_report;
};

// The normal window's command line (the shell's path first).
std::vector<std::string> native_command(const std::string& shell, const std::string& url,
                                        const std::string& data_folder, const desktop_protocol::StateRecord& state,
                                        const WindowOptions& options);

// The plain-HTTP address of a backend's port, without a final "/".
std::string local_address(int port);

struct Window {
    std::string shell;  // path of the shell program
    std::string data_folder;
    desktop_protocol::StateRecord state;
    core::ChildProcess* backend = nullptr;  // set when this launcher owns the backend
    WindowOptions options;
    // Called once, the first time the shown status is ready.
    std::function<void()> on_ready;
    std::function<void()> check_interrupt;
};

// Runs the shell until it exits; nullopt, or the dataset whose offline
// recovery the shell handed over. Raises core::LifecycleError.
std::optional<std::string> run_normal_native_window(const Window& window);

// The first database ("user", then "demo") with an offline recovery marker
// beside it, when no backend holds the folder; nullopt otherwise.
std::optional<std::string> pending_offline_recovery(const std::string& data_folder);

// Stops the launcher's own backend before recovery and waits for it to end.
void stop_owned_for_recovery(const std::string& data_folder, const desktop_protocol::StateRecord& state,
                             core::ChildProcess* backend);

// The recovery window's command line: identities only, never a path.
// Raises core::LifecycleError for a dataset or session id of the wrong form.
std::vector<std::string> recovery_native_command(const std::string& shell, const std::string& data_identity,
                                                 const std::string& session_id, const std::string& dataset);

struct RecoveryWindow {
    std::string shell;
    std::string data_folder;
    std::string dataset;
    // The offline recovery engine of the data folder when null.
    native_recovery::Engine* engine = nullptr;
};

// Runs one guided recovery session with a new recovery shell; the reopen
// receipt, or nullopt when the user closed recovery. Raises
// core::LifecycleError.
std::optional<native_recovery::ReopenReceipt> run_offline_native_window(const RecoveryWindow& window);

// Acknowledges the reviewed recovery the user reopened. Raises
// core::LifecycleError.
void acknowledge_native_reopen(const std::string& data_folder, const native_recovery::ReopenReceipt& receipt);

}  // namespace qm::desktop_shell
