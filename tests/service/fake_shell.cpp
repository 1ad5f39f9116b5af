#include "fake_shell.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace qm::testing {

namespace {

std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    std::string arg;
    while (std::getline(in, arg, '\0')) args.push_back(arg);
    return args;
}

std::string argument_after(const std::vector<std::string>& args, const std::string& name) {
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == name) return args[i + 1];
    return {};
}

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

void write_text(const std::string& text) {
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t n = ::write(1, rest.data(), rest.size());
        if (n <= 0) return;
        rest.remove_prefix(static_cast<size_t>(n));
    }
}

int run(const std::string& script) {
    const char* record_path = std::getenv("QM_FAKE_SHELL_RECORD");
    const std::string record = record_path ? record_path : "/dev/null";
    const auto args = own_arguments();
    {
        std::ofstream out(record + ".args");
        for (size_t i = 1; i < args.size(); ++i) out << args[i] << "\n";
    }
    std::ofstream frames(record, std::ios::app);
    const auto read_frame = [&](std::string& line) {
        if (!read_line(line)) return false;
        frames << line << "\n";
        frames.flush();
        return true;
    };
    std::stringstream steps(script);
    std::string step;
    std::string line;
    while (std::getline(steps, step, ';')) {
        const auto equals = step.find('=');
        const std::string verb = step.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : step.substr(equals + 1);
        if (verb == "frames") {
            for (int i = std::stoi(value); i > 0; --i)
                if (!read_frame(line)) return 90;
        } else if (verb == "until-state") {
            while (true) {
                if (!read_frame(line)) return 91;
                if (nlohmann::json::parse(line)["status"]["state"] == value) break;
            }
        } else if (verb == "eof") {
            while (read_frame(line)) {
            }
        } else if (verb == "cancel") {
            const nlohmann::json action = {{"action", "cancel"},
                                           {"protocol", 2},
                                           {"instance_id", argument_after(args, "--instance-id")},
                                           {"data_identity", argument_after(args, "--data-identity")}};
            write_text(action.dump() + "\n");
        } else if (verb == "raw") {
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
    if (const char* script = std::getenv("QM_FAKE_SHELL")) {
        const int code = run(script);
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
        const auto equals = entry.find('=');
        core::set_environment_entry(environment, entry.substr(0, equals), entry.substr(equals + 1));
    }
    spec.environment = environment;
    spec.pipe_stdin = true;
    spec.pipe_stdout = true;
    return spec;
}

}  // namespace qm::testing
