/*
 * Starts, reuses, inspects and stops real backends through the launcher, judging it by exit code,
 * printed text and the state left in the data folder. Commands run inside the test process, except
 * in the SIGTERM test, which needs a separate launcher to signal. The desktop tests put a scripted
 * fake shell in the window's place and read back the frames and arguments it recorded. Exit code 2
 * marks a refused or failed command, 1 a status query with nothing running. Steps within a test
 * depend on their order, since one command finds the backend that an earlier one started.
 */
#include "launcher_fixture.hpp"

#include <signal.h>

#include <sys/stat.h>

#include <fstream>
#include <memory>

#include "quill_mark/core/files.hpp"
#include "quill_mark/service/access_token.hpp"
#include "service/backend_process.hpp"
#include "service/http_client.hpp"

namespace qm::launcher {
namespace {

// A single scenario whose order matters: the first launch creates the backend that the browser
// handover, the refusal, the reuse and the status query all work on, and the stop then clears the
// way for the checks with nothing running.
TEST_F(LauncherTest, StartsReusesReportsAndStopsOneBackend) {
    const Outcome first = run({"--background", "--port", "0"});
    ASSERT_EQ(first.code, 0) << first.err;
    const auto started = state();
    ASSERT_TRUE(started);
    EXPECT_EQ(first.out, ready_line(started->port));
    // The browser is sent through an owner-only page to a one-time address
    // that leaves it the access cookie, once.
    ASSERT_EQ(first.opened.size(), 1u);
    const std::string page_url = "file://" + folder + "/" + access_token::BROWSER_PAGE;
    EXPECT_EQ(first.opened[0], page_url);
    struct stat page_mode {};
    ASSERT_EQ(::stat((folder + "/" + access_token::BROWSER_PAGE).c_str(), &page_mode), 0);
    EXPECT_EQ(page_mode.st_mode & 0777, 0600u);
    const std::string page = testing::backend_child::read_file(folder + "/" + access_token::BROWSER_PAGE);
    const std::string origin = "http://127.0.0.1:" + std::to_string(started->port);
    const std::size_t at = page.find("url=" + origin + "/session?grant=");
    ASSERT_NE(at, std::string::npos) << page;
    // Cuts the path and query out of the page, without "url=" and the origin. With port 5390 the
    // origin has 21 characters, so the target starts at at + 25 and runs up to the closing quote,
    // a length of quote - at - 25.
    const std::string target = page.substr(at + 4 + origin.size(), page.find('"', at) - at - 4 - origin.size());
    // The empty Authorization value keeps a bearer token out of the exchange: the 303 has to come
    // from the grant in the address, and the 200 below from the cookie.
    const auto session = testing::http_request(started->port, "GET", target, {{"Authorization", ""}});
    ASSERT_EQ(session.status, 303);
    // Keeps the name=value pair in front of the first semicolon; the attributes after it do not
    // belong in a Cookie request header.
    const std::string cookie = session.headers.at("set-cookie").substr(0, session.headers.at("set-cookie").find(';'));
    EXPECT_EQ(testing::http_request(started->port, "GET", "/api/status", {{"Authorization", ""}, {"Cookie", cookie}})
                  .status,
              200);
    // The same address a second time is refused, because the grant was used up by the first
    // request.
    EXPECT_EQ(testing::http_request(started->port, "GET", target, {{"Authorization", ""}}).status, 401);

    const Outcome second = run({"--background", "--no-browser"});  // the default port, 5390, is not the one in use
    EXPECT_EQ(second.code, 2);
    EXPECT_EQ(second.err, "Quillmark: This database is already open on port " + std::to_string(started->port) +
                              ". Reopen with that port.\n");

    // Port 0 asks for no particular port, so the running backend satisfies it, whereas the default
    // port above conflicted with the one in use.
    const Outcome reused = run({"--background", "--no-browser", "--port", "0"});
    ASSERT_EQ(reused.code, 0) << reused.err;
    EXPECT_EQ(reused.out, ready_line(started->port));
    EXPECT_TRUE(reused.opened.empty());
    // An unchanged instance id shows that the backend was reused; a restart on the same port would
    // pass the ready-line check too.
    EXPECT_EQ(state()->instance_id, started->instance_id);

    const Outcome status = run({"--status"});
    EXPECT_EQ(status.code, 0);
    const auto health = nlohmann::ordered_json::parse(status.out);
    EXPECT_EQ(health["instance_id"], started->instance_id);
    EXPECT_EQ(health["ready"], true);
    EXPECT_EQ(health.size(), 15u);
    EXPECT_TRUE(status.out.starts_with("{\"application\": \"quillmark\", \"protocol\": 2, "));

    const Outcome stop = run({"--stop"});
    EXPECT_EQ(stop.code, 0);
    EXPECT_EQ(stop.out, "Quillmark stopped.\n");
    EXPECT_FALSE(state());
    EXPECT_TRUE(lifecycle_locks::server_lock_released(folder));

    // With nothing running, status reports failure through exit code 1, while stop still returns
    // 0, so stopping twice is no error.
    const Outcome none = run({"--status"});
    EXPECT_EQ(none.code, 1);
    EXPECT_EQ(none.out, "{\"application\": \"quillmark\", \"running\": false}\n");
    const Outcome again = run({"--stop"});
    EXPECT_EQ(again.code, 0);
    EXPECT_EQ(again.out, "Quillmark is not running for this data folder.\n");
}

// Idle connections cannot lock the owner out: with 400 of them held open on
// the backend's port, the lifecycle commands are still answered (their own
// client gives up after half a second).
TEST_F(LauncherTest, StatusAndStopAreAnsweredWhileManyIdleConnectionsWait) {
    ASSERT_EQ(run({"--background", "--no-browser", "--port", "0"}).code, 0);
    const auto running = state();
    ASSERT_TRUE(running);
    // Owns the connections until the test ends, so they are still open during both the status and
    // the stop command.
    std::vector<std::unique_ptr<testing::RawConnection>> idle;
    for (int i = 0; i < 400; ++i) idle.push_back(std::make_unique<testing::RawConnection>(running->port));

    const Outcome status = run({"--status"});
    EXPECT_EQ(status.code, 0) << status.err;
    EXPECT_TRUE(status.out.starts_with("{\"application\": \"quillmark\", \"protocol\": 2, ")) << status.out;
    const Outcome stop = run({"--stop"});
    EXPECT_EQ(stop.code, 0) << stop.err;
    EXPECT_EQ(stop.out, "Quillmark stopped.\n");
    EXPECT_FALSE(state());
    EXPECT_TRUE(lifecycle_locks::server_lock_released(folder));
}

// The lifecycle commands take the access token from the data folder: with
// another token there, the backend refuses the stop and keeps running.
TEST_F(LauncherTest, StopPresentsTheAccessTokenKeptInTheDataFolder) {
    ASSERT_EQ(run({"--background", "--no-browser", "--port", "0"}).code, 0);
    const std::string token_file = access_token::token_path(folder);
    const std::string kept = testing::backend_child::read_file(token_file);
    // The replacement differs from the token the running backend was started with, so the next
    // stop presents one that the backend does not accept.
    core::write_file_atomic(token_file, std::string(64, 'e') + "\n");
    const Outcome refused = run({"--stop"});
    EXPECT_EQ(refused.code, 2);
    EXPECT_EQ(refused.err, "Quillmark: Quillmark refused the shutdown request; no process was signalled.\n");
    // The state file must survive the refusal, or later commands could no longer find the backend
    // that is still running.
    EXPECT_TRUE(state());

    // Puts the original bytes back; without this the following stop would be refused as well.
    core::write_file_atomic(token_file, kept);
    const Outcome stop = run({"--stop"});
    EXPECT_EQ(stop.code, 0) << stop.err;
    EXPECT_EQ(stop.out, "Quillmark stopped.\n");
}

// The mismatch is handled by who started the backend: a child launched for this very request is
// shut down again, while one that was already running is left alone.
TEST_F(LauncherTest, AnotherBuildIsNeitherReusedNorKept) {
    backend_acquisition::Launch other;
    other.executable = quillmark_binary();
    other.resource_root = build_identity::locate_installation().resource_root;
    // The executable is the real one but the expected version is 9.9.9, so whatever backend
    // answers reports a different identity.
    other.expected = build_identity::BuildIdentity::make("source", "9.9.9", std::nullopt);

    // A child of another build is asked to stop and leaves nothing behind.
    try {
        backend_acquisition::acquire_instance(other, folder, 0);
        // Reached only if the call returns normally. An exception of another type is not caught
        // here and fails the test as well.
        FAIL();
    } catch (const backend_acquisition::BuildMismatch& error) {
        EXPECT_STREQ(error.what(), backend_acquisition::BUILD_MISMATCH_MESSAGE);
    }
    EXPECT_FALSE(state());
    EXPECT_TRUE(lifecycle_locks::server_lock_released(folder));

    // A running backend of this build is refused to the other build and stays.
    ASSERT_EQ(run({"--background", "--no-browser", "--port", "0"}).code, 0);
    const auto running = state();
    ASSERT_TRUE(running);
    EXPECT_THROW(backend_acquisition::acquire_instance(other, folder, 0), backend_acquisition::BuildMismatch);
    // The same instance id and an answered health request together show that the refused caller
    // neither replaced nor stopped the backend.
    EXPECT_EQ(state()->instance_id, running->instance_id);
    EXPECT_TRUE(backend_acquisition::request_health(running->port, &*running));
}

TEST_F(LauncherTest, StaleStateIsReplacedAndAFailedChildIsReported) {
    // A state file left by a killed backend: its port refuses, the lock is free.
    data_folder::create_data_folder(folder);
    // The record has to be well formed and carry this folder's identity, because otherwise it
    // would read as no state at all and the stale case would not be exercised.
    desktop_protocol::StateRecord stale;
    stale.instance_id = std::string(32, 'e');
    stale.token = std::string(64, 'f');
    stale.data_identity = data_folder::data_identity(folder);
    stale.pid = 1;
    stale.port = 1;
    lifecycle_locks::write_state(folder, stale);
    // Confirms that the record is readable, so the launch has to find out for itself that no
    // backend stands behind it.
    ASSERT_TRUE(state());
    const Outcome fresh = run({"--background", "--no-browser", "--port", "0"});
    ASSERT_EQ(fresh.code, 0) << fresh.err;
    EXPECT_NE(state()->instance_id, stale.instance_id);
    EXPECT_EQ(run({"--stop"}).out, "Quillmark stopped.\n");

    // The stop just above is needed: with a backend still running, port 0 would reuse it and
    // /bin/false would not be started. That program exits with 1, which is the code quoted in the
    // message.
    const Outcome failed = run({"--background", "--port", "0"}, [](Context& c) { c.executable = "/bin/false"; });
    EXPECT_EQ(failed.code, 2);
    EXPECT_EQ(failed.err, "Quillmark: Quillmark could not start (exit 1). Details: " + folder + "/logs/desktop.log\n");
    EXPECT_TRUE(failed.opened.empty());
}

// Runs the launcher without --background, as a process of its own that stays alive with its
// backend. SIGTERM must make it stop that backend and still exit with 0.
TEST_F(LauncherTest, TerminatingAForegroundLaunchStopsItsOwnBackend) {
    core::ProcessSpec spec;
    spec.argv = {quillmark_binary(), "--no-browser", "--port", "0", "--data-dir", folder};
    spec.pipe_stdout = true;
    spec.null_stdin = true;
    core::ChildProcess launcher(spec);
    std::string line;
    // Reads byte by byte up to the first newline, which blocks until the launcher announces that
    // it is ready; only then is the state file looked up. End of file or a read error also ends
    // the loop and leaves a short line that fails the comparison below.
    char c;
    while (::read(launcher.stdout_fd(), &c, 1) == 1 && c != '\n') line.push_back(c);
    const auto running = state();
    ASSERT_TRUE(running);
    // The loop dropped the newline, so it is added back before the comparison.
    EXPECT_EQ(line + "\n", ready_line(running->port));
    ::kill(static_cast<pid_t>(launcher.pid()), SIGTERM);
    EXPECT_EQ(launcher.wait_for(std::chrono::seconds(20)), 0);
    EXPECT_FALSE(state());
    EXPECT_TRUE(lifecycle_locks::server_lock_released(folder));
}

class DesktopTest : public DesktopLauncherTest {};

TEST_F(DesktopTest, ShellFollowsStartupUntilReadyAndTheOwnedBackendIsStopped) {
    // The flags depend on how the window was asked for: --hud without --desktop adds --hud-only, a
    // smoke report brings --hud without it, and the plain --desktop case alone offers offline
    // recovery.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> window_flags;  // after the fixed arguments
    };
    const std::vector<Case> cases = {
        {{"--desktop", "--port", "0"}, {"--owns-backend", "--offline-recovery-available"}},
        {{"--hud", "--no-browser", "--isolated-native-session", "--port", "0"},
         {"--owns-backend", "--hud", "--hud-only", "--isolated-native-session"}},
        {{"--smoke-report", "/tmp/quillmark-smoke.json", "--port", "0"},
         {"--owns-backend", "--hud", "--smoke-report", "/tmp/quillmark-smoke.json"}},
    };
    for (const auto& c : cases) {
        const Outcome result = desktop("until-state=ready;exit=0", c.args);
        ASSERT_EQ(result.code, 0) << result.err;
        const auto all = frames();
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.back()["status"]["state"], "ready");
        // Sequence numbers start at 1 and have no gaps, so frame i of the recording carries i + 1.
        for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i]["sequence"], i + 1);
        const auto args = shell_args();
        const std::string instance = all.front()["instance_id"];
        // Eleven fixed arguments, at index 0 to 10, precede the window flags. The check must abort
        // the test, since the range starting at begin() + 11 is invalid for a shorter list.
        ASSERT_GE(args.size(), 11u);
        EXPECT_EQ(args[0], "--url");
        EXPECT_TRUE(args[1].starts_with("http://127.0.0.1:"));
        EXPECT_EQ(args[2], "--parent-pid");
        // The launcher runs inside the test process, so the parent it names to the shell is the
        // test itself.
        EXPECT_EQ(args[3], std::to_string(::getpid()));
        EXPECT_EQ(args[5], data_folder::data_identity(folder));
        EXPECT_EQ(args[7], folder + "/desktop-preferences.json");
        EXPECT_EQ(args[8], "--startup-stdin");
        EXPECT_EQ(args[10], instance);
        EXPECT_EQ(std::vector<std::string>(args.begin() + 11, args.end()), c.window_flags);
        EXPECT_EQ(result.out, ready_line(std::stoi(args[1].substr(17))));
        EXPECT_TRUE(result.opened.empty());
        // No stop command was given: the launch itself ends the backend it owns once the shell has
        // exited.
        EXPECT_FALSE(state());
    }
}

TEST_F(DesktopTest, CancelFromTheShellStopsTheBackend) {
    const Outcome result = desktop("frames=1;cancel;until-state=stopped;exit=0");
    EXPECT_EQ(result.code, 0) << result.err;
    // The backend went through its authenticated stop and exited cleanly:
    // the shell's last frame is the launcher's own "stopped".
    const auto all = frames();
    // At least one frame precedes the cancel and another reports the stop.
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all.back()["status"]["state"], "stopped");
    EXPECT_EQ(all.back()["status"]["phase"], "stopped");
    EXPECT_FALSE(state());
    EXPECT_TRUE(lifecycle_locks::server_lock_released(folder));
}

TEST_F(DesktopTest, ShellFailuresEndTheLaunch) {
    struct Case {
        std::string script;
        std::string message;
    };
    // Two ways to lose the window: it exits with a nonzero code, or it closes the pipe that
    // carries its actions. Both must also take the backend down.
    const std::vector<Case> cases = {
        {"frames=1;exit=1", "Quillmark: The native window exited with code 1.\n"},
        {"frames=1;close-out;eof", "Quillmark: The native lifecycle action pipe closed.\n"},
    };
    for (const auto& c : cases) {
        const Outcome result = desktop(c.script);
        EXPECT_EQ(result.code, 2) << c.script;
        EXPECT_EQ(result.err, c.message) << c.script;
        EXPECT_FALSE(state()) << c.script;
    }
    // Removes the symbolic link, not the test binary it points to.
    fs::remove(resources.path() / "desktop" / "QuillmarkDesktop");
    const Outcome missing = desktop("exit=0", {"--hud", "--port", "0"});
    EXPECT_EQ(missing.code, 2);
    EXPECT_EQ(missing.err,
              "Quillmark: The desktop shell has not been built. Run packaging/build_desktop.sh, or omit --desktop to "
              "use your browser.\n");
}

}  // namespace
}  // namespace qm::launcher
