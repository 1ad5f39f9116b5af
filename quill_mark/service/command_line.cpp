/*
 * Turns the launcher's arguments into checked options and writes the matching usage and help
 * texts, all driven by one option table. parse_arguments looks each argument up in that table and
 * stores it through set_flag or set_value; it judges single options and the exclusive group. check
 * then takes the result, resolves the data folder and refuses combinations that do not fit
 * together, so parsed options should go through it before use. Bad input is reported by throwing
 * CommandLineError, and a help request by throwing HelpRequested.
 */
#include "quill_mark/service/command_line.hpp"

#include <array>
#include <filesystem>
#include <functional>
#include <system_error>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/text.hpp"

namespace qm::command_line {

namespace {

// A Flag refuses an attached value; a Value takes exactly one, after "=" or as the next argument.
enum class Kind { Flag, Value };

struct OptionSpec {
    const char* name;
    Kind kind;
    const char* metavar;  // for the usage line
    const char* help;     // nullptr: hidden from help
    // When empty, the table puts no limit on the value; otherwise it must equal one of these
    // exactly.
    std::vector<const char*> choices;
    // At most one distinct option with this mark may appear on a command line.
    bool exclusive;
};

// The vector is static, so pointers into it stay valid and parse_arguments can compare options by
// address. Table order is also the order of the help text. A new entry needs a branch in set_value
// or set_flag as well: without one it is accepted and shown but has no effect.
const std::vector<OptionSpec>& specs() {
    static const std::vector<OptionSpec> all = {
        {"--port", Kind::Value, "PORT", "Loopback port; 0 chooses an available port", {}, false},
        {"--data-dir", Kind::Value, "DATA_DIR", "Persistent user database folder", {}, false},
        {"--no-browser", Kind::Flag, nullptr, "Run without opening a window", {}, false},
        {"--hud", Kind::Flag, nullptr, "Also open the native floating HUD", {}, false},
        {"--desktop", Kind::Flag, nullptr, "Open the native desktop shell", {}, false},
        {"--isolated-native-session", Kind::Flag, nullptr,
         "Use temporary native web storage and keep the native origin registry in the selected data folder; "
         "hand histories and native preferences are retained",
         {}, false},
        {"--smoke-report", Kind::Value, "SMOKE_REPORT", nullptr, {}, false},
        {"--background", Kind::Flag, nullptr, "Keep local service running after the launcher exits", {}, true},
        {"--stop", Kind::Flag, nullptr, "Gracefully stop the authenticated local service", {}, true},
        {"--status", Kind::Flag, nullptr, "Print authenticated service health as JSON", {}, true},
        {"--serve", Kind::Flag, nullptr, nullptr, {}, true},
        {"--recover-restore", Kind::Value, "{preview,apply}", "Review or apply offline recovery; close Quillmark first",
         {"preview", "apply"}, true},
        {"--recover-backups", Kind::Flag, nullptr,
         "List managed backups for offline recovery without starting Quillmark", {}, true},
        {"--recovery-dataset", Kind::Value, "{user,demo}", "Database selected for offline recovery", {"user", "demo"},
         false},
        {"--recovery-job", Kind::Value, "RECOVERY_JOB", "Exact job_id from the offline preview", {}, false},
        {"--recovery-fingerprint", Kind::Value, "RECOVERY_FINGERPRINT", "Exact fingerprint from the offline preview",
         {}, false},
        {"--recovery-confirm", Kind::Value, "RECOVERY_CONFIRM", "Exact typed confirmation from the offline preview",
         {}, false},
        {"--recovery-backup", Kind::Value, "RECOVERY_BACKUP",
         "Exact backup filename from --recover-backups; use only with --recover-restore preview", {}, false},
        {"--recovery-selection-id", Kind::Value, "RECOVERY_SELECTION_ID",
         "Matching selection_id from --recover-backups; required with --recovery-backup", {}, false},
    };
    return all;
}

// Matches whole names only, so a shortened form such as "--back" is unknown.
const OptionSpec* find_spec(std::string_view name) {
    for (const auto& spec : specs())
        if (name == spec.name) return &spec;
    return nullptr;
}

// metavar is read only for a Value, as flags hold nullptr there.
std::string option_usage(const OptionSpec& spec) {
    return spec.kind == Kind::Flag ? std::string(spec.name) : std::string(spec.name) + " " + spec.metavar;
}

// An integer the way the option reads it: optional sign, decimal digits.
// Values beyond 64 bits saturate (they are out of range for a port anyway).
std::optional<int64_t> parse_integer(std::string_view text) {
    std::string_view digits = core::trim(text);
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    int64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        // The limit is 922337203685477579, the largest value that can still take a digit of 9
        // without overflow. Above it the result becomes INT64_MAX, which is itself over the limit
        // and so stays put, while the loop goes on checking the remaining characters.
        value = value > (INT64_MAX - 9) / 10 ? INT64_MAX : value * 10 + (c - '0');
    }
    // Cannot overflow, because value is never below zero and -INT64_MAX fits.
    return negative ? -value : value;
}

// Tells "-5", which may be an option's value, from "--stop" or "-x", whose second character is no
// digit.
bool looks_like_negative_number(std::string_view text) {
    return text.size() > 1 && text[0] == '-' && parse_integer(text).has_value();
}

// Expects a name from the table. A repeated option overwrites the earlier value, so the last one
// wins.
void set_value(Options& options, const OptionSpec& spec, const std::string& value) {
    const std::string_view name = spec.name;
    // The whole list is built even after a match, so that the error can show every choice.
    if (!spec.choices.empty()) {
        bool known = false;
        std::string listed;
        for (const char* choice : spec.choices) {
            known = known || value == choice;
            if (!listed.empty()) listed += ", ";
            listed += core::quote_value(choice);
        }
        if (!known)
            throw CommandLineError("argument " + std::string(name) + ": invalid choice: " + core::quote_value(value) +
                                   " (choose from " + listed + ")");
    }
    if (name == "--port") {
        // Only the number's form is judged here; check tests the range, so "70000" gets through
        // this step and is refused there.
        const auto port = parse_integer(value);
        if (!port) throw CommandLineError("argument --port: invalid int value: " + core::quote_value(value));
        options.port = *port;
    } else if (name == "--data-dir") {
        options.data_dir = value;
    } else if (name == "--smoke-report") {
        options.smoke_report = value;
    } else if (name == "--recover-restore") {
        // One option sets two fields: the command, and the mode ("preview" or "apply") that check
        // reads later.
        options.command = Command::RecoverRestore;
        options.recover_restore = value;
    } else if (name == "--recovery-dataset") {
        options.recovery_dataset = value;
    } else if (name == "--recovery-job") {
        options.recovery_job = value;
    } else if (name == "--recovery-fingerprint") {
        options.recovery_fingerprint = value;
    } else if (name == "--recovery-confirm") {
        options.recovery_confirm = value;
    } else if (name == "--recovery-backup") {
        options.recovery_backup = value;
    } else if (name == "--recovery-selection-id") {
        options.recovery_selection_id = value;
    }
}

// The command flags share one field. parse_arguments has already refused two different exclusive
// options, so one command does not overwrite another here.
void set_flag(Options& options, std::string_view name) {
    if (name == "--no-browser") options.no_browser = true;
    else if (name == "--hud") options.hud = true;
    else if (name == "--desktop") options.desktop = true;
    else if (name == "--isolated-native-session") options.isolated_native_session = true;
    else if (name == "--background") options.command = Command::Background;
    else if (name == "--stop") options.command = Command::Stop;
    else if (name == "--status") options.command = Command::Status;
    else if (name == "--serve") options.command = Command::Serve;
    else if (name == "--recover-backups") options.command = Command::RecoverBackups;
}

bool is_relative(const std::string& path) {
    return !std::filesystem::path(path).is_absolute();
}

}  // namespace

// Options without help text are left out. Exclusive ones are gathered apart and printed last as a
// single bracket joined by " | ", wherever they stand in the table.
std::string usage_text() {
    std::string line = "usage: quillmark [-h]";
    std::string group;
    for (const auto& spec : specs()) {
        if (spec.help == nullptr) continue;
        if (spec.exclusive) {
            group += (group.empty() ? "" : " | ") + option_usage(spec);
        } else {
            line += " [" + option_usage(spec) + "]";
        }
    }
    line += " [" + group + "]\n";
    return line;
}

std::string help_text() {
    std::string text = usage_text();
    text += "\nQuillmark desktop and local service lifecycle\n\noptions:\n";
    text += "  -h, --help            show this help message and exit\n";
    for (const auto& spec : specs()) {
        if (spec.help == nullptr) continue;
        std::string head = "  " + option_usage(spec);
        // Descriptions start at column 24. "  --port PORT" has 13 characters and is padded; "
        // --isolated-native-session" has 27, so its description moves to the next line behind 24
        // spaces. A head of exactly 24 also wraps, which keeps at least one space between the two.
        if (head.size() < 24) head.resize(24, ' ');
        else head += "\n" + std::string(24, ' ');
        text += head + spec.help + "\n";
    }
    return text;
}

// Reads from left to right and stops at the first problem, so an error before "--help" is reported
// instead of the help text.
Options parse_arguments(const std::vector<std::string>& args) {
    Options options;
    const OptionSpec* exclusive_seen = nullptr;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-h" || arg == "--help") throw HelpRequested{};
        std::string name = arg;
        std::optional<std::string> attached;
        if (arg.starts_with("--")) {
            // Splits at the first "=" only: "--data-dir=/a=b" gives the value "/a=b". With nothing
            // after the "=", attached holds an empty string, which still counts as a given value.
            const auto equals = arg.find('=');
            if (equals != std::string::npos) {
                name = arg.substr(0, equals);
                attached = arg.substr(equals + 1);
            }
        }
        // There are no positional arguments, so a word without a leading dash ends as unrecognized
        // too.
        const OptionSpec* spec = arg.starts_with("-") ? find_spec(name) : nullptr;
        if (spec == nullptr) throw CommandLineError("unrecognized arguments: " + arg);
        if (spec->exclusive) {
            // The address comparison lets the same option be repeated, while "--stop --status" is
            // refused.
            if (exclusive_seen != nullptr && exclusive_seen != spec)
                throw CommandLineError("argument " + std::string(spec->name) + ": not allowed with argument " +
                                       exclusive_seen->name);
            exclusive_seen = spec;
        }
        if (spec->kind == Kind::Flag) {
            if (attached) throw CommandLineError("argument " + name + ": ignored explicit argument " +
                                                 core::quote_value(*attached));
            set_flag(options, name);
            continue;
        }
        if (!attached) {
            const bool has_next = i + 1 < args.size();
            // A following option is not swallowed as a value: "--data-dir --hud" is an error.
            // "--port -5" does take the number, so the user hears about the range instead of a
            // missing argument. Another value with a leading dash needs the "=" form.
            if (!has_next || (args[i + 1].starts_with("-") && !looks_like_negative_number(args[i + 1])))
                throw CommandLineError("argument " + name + ": expected one argument");
            // Advancing i here keeps the loop from reading the value again as an option.
            attached = args[++i];
        }
        set_value(options, *spec, *attached);
    }
    return options;
}

// no_browser wins over both an explicit --desktop and the macOS package's default shell.
bool uses_desktop_shell(const Options& options, bool packaged_macos) {
    return (options.desktop || packaged_macos) && !options.no_browser;
}

// The HUD counts as a native window even with --no-browser, which only rules out the shell.
bool uses_native_window(const Options& options, bool packaged_macos) {
    return options.hud || uses_desktop_shell(options, packaged_macos);
}

// Takes the options by value because it changes them before handing them on in Checked. The folder
// is resolved ahead of the combination rules, so a folder problem is reported first.
Checked check(Options options, const data_folder::ResolutionContext& context, bool packaged_macos) {
    if (options.port < 0 || options.port > 65535) throw CommandLineError("--port must be between 0 and 65535");
    Checked checked;
    try {
        // Folder failures of both kinds are rethrown as CommandLineError, so callers see them as a
        // bad argument.
        checked.data_folder = data_folder::resolve_data_folder(options.data_dir, context);
    } catch (const core::LifecycleError& error) {
        throw CommandLineError(error.what());
    } catch (const std::system_error& error) {
        throw CommandLineError(error.what());
    }
    // A smoke report implies both windows. This has to happen before native_window is computed, so
    // that "--smoke-report /tmp/r --background" is refused below.
    if (options.smoke_report) {
        if (is_relative(*options.smoke_report)) throw CommandLineError("--smoke-report requires an absolute path");
        options.desktop = true;
        options.hud = true;
    }
    // Counts only windows that were asked for. The macOS package's default shell is left out, so a
    // plain --background is still accepted there.
    const bool native_window = options.hud || options.desktop;
    if (options.command == Command::Background && native_window)
        throw CommandLineError("--background cannot own a native window; omit --desktop/--hud");
    // Here uses_native_window does count the default shell, so a packaged macOS launch needs no
    // --desktop for this option.
    if (options.isolated_native_session &&
        (!uses_native_window(options, packaged_macos) || options.command != Command::Launch))
        throw CommandLineError("--isolated-native-session requires a foreground native tracker or HUD window");
    const bool recovery_command =
        options.command == Command::RecoverRestore || options.command == Command::RecoverBackups;
    if (recovery_command && (native_window || options.smoke_report))
        throw CommandLineError("--recover-restore is an offline command and cannot open a window");
    if ((options.recovery_job || options.recovery_fingerprint || options.recovery_confirm) &&
        options.command != Command::RecoverRestore)
        throw CommandLineError("Recovery confirmation arguments require --recover-restore apply");
    // Either option alone enters the block, and both are then needed: a file name without its
    // selection_id is refused, as is the reverse.
    if (options.recovery_backup || options.recovery_selection_id) {
        if (options.command != Command::RecoverRestore || options.recover_restore != "preview")
            throw CommandLineError("Choose a backup only with --recover-restore preview");
        if (!options.recovery_backup || !options.recovery_selection_id)
            throw CommandLineError("--recovery-backup and --recovery-selection-id are required together");
    }
    // The move comes last because the rules above still read options; checked therefore carries
    // the windows added for a smoke report.
    checked.options = std::move(options);
    return checked;
}

}  // namespace qm::command_line
