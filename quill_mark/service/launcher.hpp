#pragma once
// The executable's entry logic: parse and check the command line, resolve the
// data folder, then run exactly one thing: an offline recovery command, the
// backend role, a stop or status query, or a normal launch that acquires a
// backend and opens the browser or the native shell.

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "quill_mark/core/platform.hpp"
#include "quill_mark/service/build_identity.hpp"
#include "quill_mark/service/data_folder.hpp"

namespace qm::launcher {

// What `run` reads from the world, so that tests can place it.
struct Context {
    std::ostream* out = nullptr;  // nullptr: the process has no standard output
    std::ostream* err = nullptr;
    std::string executable;  // the program started as the backend child
    build_identity::Installation installation;
    data_folder::ResolutionContext resolution;
    bool packaged_macos = false;
    std::function<bool(const std::string& url)> open_browser;
    // Interrupt and termination signals end the launch (exit 0, an owned
    // backend is stopped). Off when the caller is not the main thread.
    bool handle_signals = true;
    // The system offline recovery runs on (tests pass another).
    core::Platform platform = core::current_platform();
};

// This process's context.
Context process_context();

// Runs the launcher with the arguments after the program name; the exit code.
int run(const std::vector<std::string>& args, const Context& context);

// The entry point: run() with the process's arguments and context.
int main(int argc, char** argv);

}  // namespace qm::launcher
