#pragma once
// The launcher's command line: options, their parsing, and the ordered
// checks that turn them into one command on one resolved data folder.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quill_mark/service/data_folder.hpp"

namespace qm::command_line {

inline constexpr int DEFAULT_PORT = 5390;

// The exclusive group: at most one of these runs instead of a normal launch.
enum class Command { Launch, Background, Stop, Status, Serve, RecoverRestore, RecoverBackups };

struct Options {
    int64_t port = DEFAULT_PORT;
    std::optional<std::string> data_dir;
    bool no_browser = false;
    bool hud = false;
    bool desktop = false;
    bool isolated_native_session = false;
    std::optional<std::string> smoke_report;
    Command command = Command::Launch;
    std::string recover_restore;  // "preview" or "apply" with Command::RecoverRestore
    std::string recovery_dataset = "user";
    std::optional<std::string> recovery_job;
    std::optional<std::string> recovery_fingerprint;
    std::optional<std::string> recovery_confirm;
    std::optional<std::string> recovery_backup;
    std::optional<std::string> recovery_selection_id;
};

// A command-line error: shown after the usage summary; the process exits 2.
class CommandLineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "--help" was given: the help text goes to standard output, exit 0.
struct HelpRequested {};

std::string usage_text();
std::string help_text();

// Reads the arguments (without the program name). Raises CommandLineError for
// unknown options, missing or malformed values, invalid choices and two
// options of the exclusive group; HelpRequested for "--help" / "-h".
Options parse_arguments(const std::vector<std::string>& args);

struct Checked {
    Options options;
    std::string data_folder;  // absolute, links resolved
};

// The checks, in their fixed order: port range, data folder resolution,
// smoke report path (which then turns on the desktop shell and the HUD),
// background without windows, isolated session needing a foreground window,
// offline recovery without windows, and the recovery option pairings.
// `packaged_macos`: the build is a packaged macOS application, which uses
// the desktop shell by default. Raises CommandLineError.
Checked check(Options options, const data_folder::ResolutionContext& context, bool packaged_macos);

// The native shell is used instead of the browser (--desktop, or a packaged
// macOS build, and never with --no-browser).
bool uses_desktop_shell(const Options& options, bool packaged_macos);

// A native window is requested: --hud, or the desktop shell.
bool uses_native_window(const Options& options, bool packaged_macos);

}  // namespace qm::command_line
