/*
 * Lets a copy of the test binary play the desktop shell at the far end of two pipes. The parent
 * uses fake_shell_spec to put a script in the child's environment; in the child a static
 * initialiser finds it before main, passes it to run and exits with the result. run works through
 * the steps in order, and each complete frame it reads is recorded and shown to RecoveryShell,
 * which borrows ids from those frames for later commands. What a send step can write therefore
 * depends on what earlier steps have read.
 */
#include "fake_shell.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace qm::testing {

namespace {

// This runs before main, where no argv is at hand, so the arguments come from /proc. The kernel
// ends each one with a zero byte, and splitting there keeps spaces and empty arguments intact.
std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    std::string arg;
    while (std::getline(in, arg, '\0')) args.push_back(arg);
    return args;
}

// Returns the element after the first match, or an empty string when the name is absent or comes
// last. Writing i + 1 < size also avoids an unsigned wrap on an empty list.
std::string argument_after(const std::vector<std::string>& args, const std::string& name) {
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == name) return args[i + 1];
    return {};
}

// Reads single bytes so that nothing beyond the newline is taken from the pipe. At end of input or
// on an error it returns false, and an unfinished last line is not reported as a frame.
bool read_line(std::string& line) {
    line.clear();
    char c;
    while (true) {
        const ssize_t got = ::read(0, &c, 1);
        if (got <= 0) return false;
        if (c == '\n') return true;
        line.push_back(c);
    }
}

// A pipe may accept only part of the text, so the rest is offered again until it is gone. On an
// error, such as a write after close-out, the remainder is dropped silently.
void write_text(const std::string& text) {
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t n = ::write(1, rest.data(), rest.size());
        if (n <= 0) return;
        rest.remove_prefix(static_cast<size_t>(n));
    }
}

// The guided recovery side of the fake shell: commands built from its own
// command line and from the frames it has read.
struct RecoveryShell {
    std::vector<std::string> args;
    // Bodies of the latest frame of each kind, null until one arrives. preview_backup needs a
    // catalog with at least one backup, apply needs a preview, and an unforged reopen needs a
    // completion.
    nlohmann::ordered_json last_catalog, last_preview, last_completed;
    // The latest operation id read as a string. While it is empty, follow-up commands use id(999,
    // 32) instead.
    std::string operation;
    int requests = 0;

    // Pads with zeros on the left: id(7, 32) is 31 zeros and a 7. The number must not have more
    // digits than size, or the subtraction wraps.
    static std::string id(int number, std::size_t size) {
        std::string text = std::to_string(number);
        return std::string(size - text.size(), '0') + text;
    }

    void seen(const std::string& line) {
        // Parsing without exceptions turns bad text into a discarded value, which is not an object
        // and is skipped on the next line.
        const auto frame = nlohmann::ordered_json::parse(line, nullptr, false);
        if (!frame.is_object() || !frame.contains("kind")) return;
        if (frame["kind"] == "catalog") last_catalog = frame["body"];
        if (frame["kind"] == "preview") last_preview = frame["body"];
        if (frame["kind"] == "completed") last_completed = frame["body"];
        if (frame["operation_id"].is_string()) operation = frame["operation_id"];
    }

    // "ACTION@GENERATION"; "-unlisted", "-typo", "-forged" and "-foreign"
    // vary the backup, the confirmation, the plan or the operation.
    std::string command(const std::string& spec) {
        // For "preview_backup-unlisted@2" this gives action preview_backup, variant unlisted and
        // generation 2. Action names use underscores, so the first hyphen starts the variant. The
        // @ is required: without it, stoi is handed the name and throws.
        const auto at = spec.find('@');
        const std::string name = spec.substr(0, at);
        const int generation = std::stoi(spec.substr(at + 1));
        const std::string action = name.substr(0, name.find('-'));
        const std::string variant = name.find('-') == std::string::npos ? "" : name.substr(name.find('-') + 1);
        // The request number rises with each command, so no two commands from one run share a
        // request_id.
        nlohmann::ordered_json command = {{"format", "quillmark.native_restore_recovery"},
                                          {"schema_version", 1},
                                          {"session_id", argument_after(args, "--recovery-session-id")},
                                          {"data_identity", argument_after(args, "--data-identity")},
                                          {"request_id", id(++requests, 32)},
                                          {"generation", generation},
                                          {"dataset", argument_after(args, "--recovery-dataset")},
                                          {"action", action}};
        // These actions open a new operation, while the others carry on with the one last seen.
        const bool intent = action == "catalog" || action == "preview" || action == "preview_backup" ||
                            action == "inspect_saved";
        if (action == "preview_backup") {
            // The unlisted variant swaps the file name but keeps the selection_id of the first
            // listed backup, so the two no longer belong together.
            const auto& row = last_catalog["backups"][0];
            command["filename"] = variant == "unlisted" ? "quillmark-unlisted.sqlite3" : row["filename"];
            command["selection_id"] = row["selection_id"];
        } else if (action == "apply") {
            command["job_id"] = variant == "forged" ? std::string(64, '1') : last_preview["job_id"].get<std::string>();
            command["fingerprint"] = last_preview["fingerprint"];
            std::string typed = last_preview["confirmation"];
            // Changes only the last character, to x, or to y if it is already x. The length stays
            // the same and the text is sure to differ.
            if (variant == "typo") typed.back() = typed.back() == 'x' ? 'y' : 'x';
            command["confirmation"] = typed;
        } else if (action == "reopen") {
            // Forged values replace all three ids, so this variant works without a completion
            // having been read.
            const bool forged = variant == "forged";
            command["job_id"] = forged ? std::string(64, '1') : last_completed["job_id"].get<std::string>();
            command["fingerprint"] = forged ? std::string(64, '2') : last_completed["fingerprint"].get<std::string>();
            command["database_epoch"] =
                forged ? std::string(32, '3') : last_completed["database_epoch"].get<std::string>();
        }
        // close carries no operation_id. An opening action at generation 2 gets id(1002, 32); the
        // foreign variant uses 999, which lies below that range for generations from 0 up.
        if (action != "close")
            command["operation_id"] = intent                  ? id(1000 + generation, 32)
                                      : variant == "foreign" || operation.empty() ? id(999, 32)
                                                                                  : operation;
        return command.dump() + "\n";
    }
};

// The exit status tells the parent where a script stopped: 90, 91 or 92 when input ended during
// frames, until-state or one of the recovery waits, 99 for an unknown step, and 0 when the steps
// run out.
int run(std::string script) {
    const char* record_path = std::getenv("QM_FAKE_SHELL_RECORD");
    std::string record = record_path ? record_path : "/dev/null";
    const auto args = own_arguments();
    // A recovery window runs its own script and keeps its own records.
    const char* recovery_script = std::getenv("QM_FAKE_SHELL_RECOVERY");
    // Both the variable and the flag are needed, so an ordinary window started with the same
    // environment keeps its own script. The suffix stops the two windows from writing to one
    // record.
    if (recovery_script != nullptr && std::find(args.begin(), args.end(), "--offline-recovery-stdin") != args.end()) {
        script = recovery_script;
        if (record != "/dev/null") record += ".recovery";
    }
    {
        // The enclosing block closes this file before the first step, so the list is complete even
        // if the process is killed later. The program path at index 0 is left out.
        std::ofstream out(record + ".args");
        for (size_t i = 1; i < args.size(); ++i) out << args[i] << "\n";
    }
    // Opened for appending, so repeated starts with one record path add up, while the .args file
    // holds only the latest start.
    std::ofstream frames(record, std::ios::app);
    // Positional, so it must follow the field order of RecoveryShell.
    RecoveryShell recovery{args, {}, {}, {}, {}, 0};
    // Every step reads through here, so that no frame misses the record or the recovery state. The
    // flush lets a test read the record while the shell is still running.
    const auto read_frame = [&](std::string& line) {
        if (!read_line(line)) return false;
        frames << line << "\n";
        frames.flush();
        recovery.seen(line);
        return true;
    };
    // Reads recovery frames until one has `member` (of the frame, or of a
    // status body) equal to `value`.
    const auto until = [&](const char* member, const std::string& value) {
        std::string line;
        while (read_frame(line)) {
            // A missing member yields null, which equals no string, so such frames are read past.
            // The matching frame is consumed and recorded too.
            const auto frame = nlohmann::json::parse(line);
            if (frame.value(member, nlohmann::json()) == value) return true;
            if (frame.value("kind", "") == "status" && frame["body"].value(member, nlohmann::json()) == value)
                return true;
        }
        return false;
    };
    std::stringstream steps(script);
    std::string step;
    std::string line;
    // A trailing ; adds no step, but an empty step between two of them is an unknown verb and ends
    // the run with 99.
    while (std::getline(steps, step, ';')) {
        const auto equals = step.find('=');
        const std::string verb = step.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : step.substr(equals + 1);
        if (verb == "frames") {
            for (int i = std::stoi(value); i > 0; --i)
                if (!read_frame(line)) return 90;
        } else if (verb == "until-state") {
            while (true) {
                // Startup frames keep the state inside a status object, unlike recovery frames,
                // hence a loop of its own instead of until.
                if (!read_frame(line)) return 91;
                if (nlohmann::json::parse(line)["status"]["state"] == value) break;
            }
        } else if (verb == "until-kind" || verb == "until-recovery-state" || verb == "until-phase") {
            const char* member = verb == "until-kind" ? "kind" : verb == "until-phase" ? "phase" : "state";
            if (!until(member, value)) return 92;
        } else if (verb == "send") {
            write_text(recovery.command(value));
        } else if (verb == "pause") {
            ::usleep(static_cast<useconds_t>(std::stoi(value)) * 1000);
        } else if (verb == "eof") {
            while (read_frame(line)) {
            }
        } else if (verb == "cancel") {
            const nlohmann::json action = {{"action", "cancel"},
                                           {"protocol", 2},
                                           {"instance_id", argument_after(args, "--instance-id")},
                                           {"data_identity", argument_after(args, "--data-identity")}};
            write_text(action.dump() + "\n");
        } else if (verb == "handoff") {
            const nlohmann::ordered_json handoff = {{"format", "quillmark.offline_recovery_handoff"},
                                                    {"schema_version", 1},
                                                    {"instance_id", argument_after(args, "--instance-id")},
                                                    {"data_identity", argument_after(args, "--data-identity")},
                                                    {"request_id", std::string(32, '9')},
                                                    {"dataset", value}};
            write_text(handoff.dump() + "\n");
        } else if (verb == "raw") {
            // Nothing is added to the text, so the variable has to bring its own newlines.
            const char* lines = std::getenv("QM_FAKE_SHELL_LINES");
            write_text(lines ? lines : "");
        } else if (verb == "close-out") {
            ::close(1);
        } else if (verb == "exit") {
            return std::stoi(value);
        } else {
            return 99;
        }
    }
    return 0;
}

// Runs before any test when this copy was started as the fake shell.
[[maybe_unused]] const bool fake_shell_switch = [] {
    // The variable's presence is what switches, whatever its content. Leaving before main means
    // GoogleTest never sees the shell's arguments.
    if (const char* script = std::getenv("QM_FAKE_SHELL")) {
        const int code = run(script);
        // _exit skips destructors and the usual flushing of stdio, so buffered output is flushed
        // by hand first.
        std::fflush(nullptr);
        ::_exit(code);
    }
    return false;
}();

}  // namespace

std::string test_binary() { return core::executable_path(); }

std::vector<std::string> fake_shell_environment(const std::string& script, const std::string& record,
                                                const std::string& lines) {
    return {"QM_FAKE_SHELL=" + script, "QM_FAKE_SHELL_RECORD=" + record, "QM_FAKE_SHELL_LINES=" + lines};
}

core::ProcessSpec fake_shell_spec(const std::string& script, const std::vector<std::string>& args,
                                  const std::string& record, const std::string& lines) {
    core::ProcessSpec spec;
    spec.argv = {test_binary()};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    auto environment = core::current_environment();
    for (const auto& entry : fake_shell_environment(script, record, lines)) {
        // Splits at the first = only, because scripts contain more of them:
        // "QM_FAKE_SHELL=frames=2;exit=3" gives the value "frames=2;exit=3".
        const auto equals = entry.find('=');
        core::set_environment_entry(environment, entry.substr(0, equals), entry.substr(equals + 1));
    }
    spec.environment = environment;
    // Frames arrive on descriptor 0 and replies leave on 1, so the parent needs a pipe on both.
    spec.pipe_stdin = true;
    spec.pipe_stdout = true;
    return spec;
}

}  // namespace qm::testing
