/*
 * Provides the fixtures on which the launcher tests are built. A test passes command-line
 * arguments to the fixture, which adds the data folder, calls the launcher with captured streams
 * and a recording browser hook, and returns everything observed as one value. The desktop fixture
 * builds on this: it redirects the resource folder to a fake shell, hands that shell its script
 * through environment variables, and reads back the files it wrote. Both kinds of launch share one
 * temporary home, and teardown stops a backend that is still recorded there.
 */
#pragma once
// A launcher run inside the test process against the real quillmark
// executable of this build, on a private data folder.

#include "quill_mark/service/launcher.hpp"

#include <signal.h>

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "fake_shell.hpp"
#include "quill_mark/service/backend_acquisition.hpp"
#include "quill_mark/service/lifecycle_locks.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace qm::launcher {

namespace fs = std::filesystem;

// Expects the quillmark executable in the same directory as the test binary.
inline std::string quillmark_binary() { return (fs::path(testing::test_binary()).parent_path() / "quillmark").string(); }

struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
    std::vector<std::string> opened;
};

class LauncherTest : public ::testing::Test {
protected:
    testing::TempDir home;
    // Initialised from home, which therefore has to be declared first. The directory itself is not
    // created here, so tests can check whether a launch made it.
    std::string folder = (home.path() / "data").string();

    // The result points to both streams and its browser hook refers to the vector, so all three
    // must outlive it.
    Context context(std::ostringstream& out, std::ostringstream& err, std::vector<std::string>& opened) const {
        Context c;
        c.out = &out;
        c.err = &err;
        c.executable = quillmark_binary();
        c.installation = build_identity::locate_installation();
        c.resolution.platform = core::Platform::Posix;
        c.resolution.environment.home = home.path().string();
        // Records the address and reports success, so no real browser is opened.
        c.open_browser = [&opened](const std::string& url) {
            opened.push_back(url);
            return true;
        };
        return c;
    }

    // The data folder goes last, so the given arguments must be complete, with no option still
    // waiting for its value. The adjust hook runs after the defaults are set and can override any
    // of them.
    Outcome run(std::vector<std::string> args, const std::function<void(Context&)>& adjust = {}) const {
        args.insert(args.end(), {"--data-dir", folder});
        std::ostringstream out, err;
        Outcome result;
        Context c = context(out, err, result.opened);
        if (adjust) adjust(c);
        result.code = launcher::run(args, c);
        result.out = out.str();
        result.err = err.str();
        return result;
    }

    std::optional<desktop_protocol::StateRecord> state() const { return lifecycle_locks::read_state(folder); }

    std::string ready_line(int port) const {
        return std::string("Quillmark ") + desktop_protocol::VERSION + " ready at http://127.0.0.1:" +
               std::to_string(port) + "/\n";
    }

    // Runs before the members are destroyed, so the folder still exists while the backend is being
    // stopped.
    void TearDown() override {
        // Never leave a backend behind, whatever the test did.
        if (state()) backend_acquisition::stop_instance(folder);
    }
};

// The desktop shell is the fake shell: the test binary, placed where an
// installation keeps its shell.
class DesktopLauncherTest : public LauncherTest {
protected:
    testing::TempDir resources;

    void SetUp() override {
        fs::create_directory(resources.path() / "desktop");
        fs::create_symlink(testing::test_binary(), resources.path() / "desktop" / "QuillmarkDesktop");
    }

    // `recovery` is the script of any recovery window the launch opens.
    Outcome desktop(const std::string& script, std::vector<std::string> args = {"--desktop", "--port", "0"},
                    const std::string& recovery = {}) {
        // A test may launch several times; without this, frames of an earlier launch could be
        // taken for those of the current one. A file that does not exist is no error.
        fs::remove(home.file("frames"));
        fs::remove(home.file("frames.recovery"));
        for (const auto& entry : testing::fake_shell_environment(script, home.file("frames"))) {
            // Splits at the first equals sign, because scripts contain more of them:
            // "QM_FAKE_SHELL=exit=0" gives the name QM_FAKE_SHELL and the value "exit=0".
            const auto equals = entry.find('=');
            ::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
        }
        if (!recovery.empty()) ::setenv("QM_FAKE_SHELL_RECOVERY", recovery.c_str(), 1);
        const Outcome result = run(args, [&](Context& c) { c.installation.resource_root = resources.path().string(); });
        ::unsetenv("QM_FAKE_SHELL");
        ::unsetenv("QM_FAKE_SHELL_RECOVERY");
        return result;
    }

    // Parses one JSON document per line. A missing file gives an empty list, a malformed line
    // throws.
    std::vector<nlohmann::json> frames(const std::string& name = "frames") const {
        std::ifstream in(home.file(name));
        std::vector<nlohmann::json> out;
        for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
        return out;
    }

    std::vector<std::string> shell_args() const {
        std::ifstream in(home.file("frames") + ".args");
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
};

}  // namespace qm::launcher
