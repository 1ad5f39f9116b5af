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
    std::string folder = (home.path() / "data").string();

    Context context(std::ostringstream& out, std::ostringstream& err, std::vector<std::string>& opened) const {
        Context c;
        c.out = &out;
        c.err = &err;
        c.executable = quillmark_binary();
        c.installation = build_identity::locate_installation();
        c.resolution.platform = core::Platform::Posix;
        c.resolution.environment.home = home.path().string();
        c.open_browser = [&opened](const std::string& url) {
            opened.push_back(url);
            return true;
        };
        return c;
    }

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

    void TearDown() override {
        // Never leave a backend behind, whatever the test did.
        if (state()) backend_acquisition::stop_instance(folder);
    }
};

}  // namespace qm::launcher
