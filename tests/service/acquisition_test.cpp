/*
 * Checks how a backend process is found, awaited, started and stopped, using small fake backends
 * on loopback sockets. LoopbackServer answers on its own thread, and backend_answers gives it
 * replies built from a StateRecord, a start-up phase and the caller's challenge. The port is known
 * once the server exists, so tests store it in an atomic that the handler reads at request time,
 * and build their own records afterwards. message_of turns a thrown lifecycle error into text, so
 * success and refusals are compared the same way. The last two tests launch real child processes.
 */
#include "quill_mark/service/backend_acquisition.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/service/data_folder.hpp"
#include "quill_mark/service/lifecycle_locks.hpp"
#include "support/temp_dir.hpp"

namespace qm::backend_acquisition {
namespace {

// One loopback listener that answers every request through a handler (an
// empty answer holds the connection open without answering).
class LoopbackServer {
public:
    using Handler = std::function<std::string(const std::string& request)>;

    explicit LoopbackServer(std::string reply) : LoopbackServer([reply](const std::string&) { return reply; }) {}
    // The address keeps port 0, so the kernel picks a free port and getsockname reads it back. The
    // thread starts last, when the listener and every member it uses are ready.
    explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 8), 0);
        socklen_t size = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The shutdown wakes a thread blocked in accept, which then fails and ends serve(). The held
    // connections are closed after the join because serve() appends to held_ without taking the
    // mutex.
    ~LoopbackServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        for (int held : held_) ::close(held);
    }
    int port() const { return port_; }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    // Handles one connection at a time, so a slow handler delays the next client. A failed accept
    // is the sole way out of the loop, which the destructor relies on.
    void serve() {
        while (true) {
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            std::string request;
            char buffer[1024];
            // Reading stops at the blank line after the headers. A body may be partly or wholly
            // absent from the recorded text, so tests inspect the request line and headers.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = ::read(client, buffer, sizeof buffer);
                if (got <= 0) break;
                request.append(buffer, static_cast<size_t>(got));
            }
            {
                // Recorded before the reply is written, so a client that has its answer can
                // already find its own request in requests().
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            const std::string reply = handler_(request);
            // Leaving the socket open makes the client wait for its own time limit; closing it
            // would look like an ended connection instead.
            if (reply.empty()) {
                held_.push_back(client);
                continue;
            }
            ssize_t ignored = ::write(client, reply.data(), reply.size());
            (void)ignored;
            ::close(client);
        }
    }

    Handler handler_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::vector<int> held_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
};

// Finds the first exact, case-sensitive "name: " and returns the text up to the line end, or an
// empty string if the name is absent. For "Content-Length: 2" the value starts 14 + 2 = 16
// characters after the match.
std::string header_value(const std::string& request, const std::string& name) {
    const auto at = request.find(name + ": ");
    if (at == std::string::npos) return {};
    const auto start = at + name.size() + 2;
    return request.substr(start, request.find("\r\n", start) - start);
}

std::string http_reply(int status, const std::string& body) {
    return "HTTP/1.0 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// The instance id and access token are fixed, so two records for the same folder and port differ
// in their token alone. A record for another folder also differs in data_identity.
StateRecord backend_state(const std::string& token, const std::string& folder, int port) {
    StateRecord state;
    state.instance_id = std::string(32, '1');
    state.token = token;
    state.data_identity = lifecycle_locks::data_identity(folder);
    state.pid = 1;
    state.port = port;
    state.access_token = std::string(64, '5');
    return state;
}

startup::StartupStatus startup_status(const std::string& state) {
    startup::StartupStatus status;
    status.state = state;
    status.phase = state;
    status.ready = state == "ready";
    return status;
}

// Answers health challenges the way a backend with `state` (its token
// included) in start-up state `phase` does; shutdown answers `stop_status`.
LoopbackServer::Handler backend_answers(std::function<StateRecord()> state, std::string phase, int stop_status = 202) {
    // The state is a callable rather than a value because the handler is built before its server
    // has a port. Calling it per request picks up the port stored later. The shutdown route is
    // matched first, as it needs no challenge.
    return [state = std::move(state), phase = std::move(phase), stop_status](const std::string& request) {
        if (request.starts_with("POST /api/desktop/shutdown"))
            return http_reply(stop_status, stop_status == 202 ? "{\"stopping\": true}" : "{}");
        const std::string challenge = header_value(request, desktop_protocol::CHALLENGE_HEADER);
        return http_reply(200, desktop_protocol::health_record(state(), startup_status(phase), challenge).dump());
    };
}

// A port on which nothing listens.
int closed_port() {
    // The probe listener is destroyed on return, after its port number was copied out, which
    // leaves a port that was free a moment ago.
    LoopbackServer probe("x");
    return probe.port();
}

// A refused connection is a normal result, nullopt, while a port that accepts but gives no valid
// proof raises PortConflict. The message separates a foreign HTTP service, a failed proof and a
// peer that gives no HTTP answer.
TEST(RequestHealth, ClassifiesWhatAnswersOnThePort) {
    EXPECT_EQ(request_health(closed_port()), std::nullopt);

    struct Case {
        std::string reply;
        std::string message;  // {port} replaced
    };
    // A 404 and an oversized body count as a foreign service. Small 200 replies count as a failed
    // proof, including the 13-byte object that repeats a key. A non-HTTP banner and a silent
    // connection share the last message.
    const std::vector<Case> cases = {
        {"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n",
         "Port {port} is occupied by a service that is not this Quillmark instance."},
        {"HTTP/1.0 200 OK\r\nContent-Length: 20000\r\n\r\n" + std::string(20000, ' '),
         "Port {port} is occupied by a service that is not this Quillmark instance."},
        {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}",
         "Port {port} could not be authenticated as the recorded Quillmark instance."},
        {"HTTP/1.0 200 OK\r\nContent-Length: 13\r\n\r\n{\"a\":1,\"a\":2}",
         "Port {port} could not be authenticated as the recorded Quillmark instance."},
        {"SSH-2.0-OpenSSH_9.2\r\n\r\n", "Port {port} is occupied but did not answer the Quillmark health check."},
        {"", "Port {port} is occupied but did not answer the Quillmark health check."},
    };
    for (const auto& c : cases) {
        LoopbackServer server(c.reply);
        std::string expected = c.message;
        expected.replace(expected.find("{port}"), 6, std::to_string(server.port()));
        try {
            // The short limit matters for the empty reply, where the server holds the connection
            // and the call can end only by timing out.
            request_health(server.port(), nullptr, std::chrono::milliseconds(300));
            ADD_FAILURE() << expected;
        } catch (const PortConflict& error) {
            EXPECT_EQ(error.what(), expected);
        }
    }
}

// Trailing zeros and a bare decimal point are dropped: 2250 ms becomes "2.25" and 30000 ms becomes
// "30". The bootstrap timeout message below shows the same form with 1.5 seconds.
TEST(RequestHealth, SecondsAreWrittenInShortestForm) {
    EXPECT_EQ(seconds_text(std::chrono::milliseconds(30000)), "30");
    EXPECT_EQ(seconds_text(std::chrono::milliseconds(500)), "0.5");
    EXPECT_EQ(seconds_text(std::chrono::milliseconds(2250)), "2.25");
}

// Only LifecycleError is turned into text. Another exception type passes through and fails the
// test, and a normal return gives "no error", which a case can expect like any message.
std::string message_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const core::LifecycleError& error) {
        return error.what();
    }
    return "no error";
}

TEST(Acquisition, WaitReadyFollowsTheReportedStartupState) {
    testing::TempDir folder;
    const std::string token = std::string(64, '7');
    struct Case {
        std::string phase;
        std::optional<milliseconds> budget;
        std::string message;
    };
    // The zero budget ends the wait on a phase that would otherwise go on. The other phases settle
    // the outcome by themselves, so they pass no budget.
    const std::vector<Case> cases = {
        {"ready", std::nullopt, "no error"},
        {"failed", std::nullopt, "Quillmark could not prepare its databases. See data-folder logs/desktop.log."},
        {"stopping", std::nullopt, "Quillmark is finishing cancellation or shutdown."},
        {"cancelling", std::nullopt, "Quillmark is finishing cancellation or shutdown."},
        {"starting", milliseconds(0), "The startup wait ended. Any owned database work is finishing safely."},
    };
    for (const auto& c : cases) {
        // Atomic because the server thread reads it inside the handler while the test thread sets
        // it after construction.
        std::atomic<int> port{0};
        LoopbackServer server(backend_answers([&] { return backend_state(token, folder.path().string(), port); }, c.phase));
        port = server.port();
        int seen = 0;
        EXPECT_EQ(message_of([&] {
                      wait_ready(backend_state(token, folder.path().string(), port), nullptr,
                                 [&](const nlohmann::ordered_json& health) {
                                     EXPECT_EQ(health["state"], c.phase);
                                     ++seen;
                                 },
                                 c.budget);
                  }),
                  c.message)
            << c.phase;
        // The callback must see the health record once in every case, including those that end in
        // an error, so a caller can show the phase before the failure arrives.
        EXPECT_EQ(seen, 1) << c.phase;
    }
    EXPECT_EQ(message_of([&] { wait_ready(backend_state(token, folder.path().string(), closed_port())); }),
              "Quillmark closed while preparing its databases.");
}

// A closed port means there is nothing to stop and gives false, a 202 gives true, and a refusal is
// an error instead of a fallback to signalling the process.
TEST(Acquisition, StopGoesOnlyThroughTheAuthenticatedRoute) {
    testing::TempDir folder;
    const std::string token = std::string(64, '7');
    EXPECT_FALSE(request_stop(backend_state(token, folder.path().string(), closed_port())));

    for (const int answer : {202, 403}) {
        std::atomic<int> port{0};
        LoopbackServer server(
            backend_answers([&] { return backend_state(token, folder.path().string(), port); }, "ready", answer));
        port = server.port();
        const auto state = backend_state(token, folder.path().string(), port);
        if (answer == 202) {
            EXPECT_TRUE(request_stop(state));
            // The shutdown request is the last one recorded, whatever health checks came before
            // it. It must carry the state's token, instance id and access token in separate
            // headers.
            const std::string shutdown = server.requests().back();
            EXPECT_TRUE(shutdown.starts_with("POST /api/desktop/shutdown "));
            EXPECT_EQ(header_value(shutdown, "X-Quillmark-Token"), token);
            EXPECT_EQ(header_value(shutdown, "X-Quillmark-Instance"), state.instance_id);
            EXPECT_EQ(header_value(shutdown, "Authorization"), "Bearer " + state.access_token);
            EXPECT_EQ(header_value(shutdown, "Content-Type"), "application/json");
            EXPECT_EQ(header_value(shutdown, "Content-Length"), "2");
        } else {
            EXPECT_EQ(message_of([&] { request_stop(state); }),
                      "Quillmark refused the shutdown request; no process was signalled.");
        }
    }
}

// The program exits with status 1 at once. If a refusal test did start a child, the message would
// be the "exit 1" one and the comparison would fail.
Launch failing_launch() {
    Launch launch;
    launch.executable = "/bin/false";
    launch.resource_root = "/";
    launch.expected = build_identity::BuildIdentity::make("source", desktop_protocol::VERSION, std::nullopt);
    return launch;
}

// The blocks share one data folder and depend on their order: each removes the state file it
// wrote, and the missing logs folder is checked before the final part creates it.
TEST(Acquisition, RefusesWhatItCannotTrustWithoutStartingAChild) {
    testing::TempDir home;
    const std::string folder = (home.path() / "data").string();
    data_folder::create_data_folder(folder);
    const std::string logs = folder + "/logs";

    // The recorded backend answers with a proof made with another token.
    {
        std::atomic<int> port{0};
        LoopbackServer server(backend_answers([&] { return backend_state(std::string(64, 'a'), folder, port); }, "ready"));
        port = server.port();
        lifecycle_locks::write_state(folder, backend_state(std::string(64, 'b'), folder, port));
        EXPECT_EQ(message_of([&] { acquire_instance(failing_launch(), folder, 0); }),
                  "Port " + std::to_string(port) + " could not be authenticated as the recorded Quillmark instance.");
        std::filesystem::remove(folder + "/" + lifecycle_locks::STATE_FILE);
    }
    // The requested port hosts a Quillmark backend that this folder did not record.
    {
        // The other folder gives the answering backend a different data identity, and no state
        // file is present here, so nothing recorded can vouch for it.
        testing::TempDir other;
        std::atomic<int> port{0};
        LoopbackServer server(
            backend_answers([&] { return backend_state(std::string(64, 'a'), other.path().string(), port); }, "ready"));
        port = server.port();
        EXPECT_EQ(message_of([&] { acquire_instance(failing_launch(), folder, port); }),
                  "Port " + std::to_string(port) +
                      " hosts an unregistered Quillmark instance. Choose another port or close that instance.");
    }
    // A backend still holds the folder while its state names a closed port.
    {
        lifecycle_locks::write_state(folder, backend_state(std::string(64, 'b'), folder, closed_port()));
        // The lock lives until the end of the block. It alone must produce the message in the
        // second check, since the state file is already gone by then; after the block
        // stop_instance returns false.
        lifecycle_locks::FileLock held(folder + "/" + lifecycle_locks::SERVER_LOCK, milliseconds(0));
        EXPECT_EQ(message_of([&] { acquire_instance(failing_launch(), folder, 0); }), STILL_FINISHING_MESSAGE);
        std::filesystem::remove(folder + "/" + lifecycle_locks::STATE_FILE);
        EXPECT_EQ(message_of([&] { stop_instance(folder); }), STILL_FINISHING_MESSAGE);
    }
    EXPECT_FALSE(stop_instance(folder));
    Launch no_metadata = failing_launch();
    no_metadata.expected.reset();
    EXPECT_EQ(message_of([&] { acquire_instance(no_metadata, folder, 0); }),
              "This Quillmark installation has invalid build metadata. Reinstall this copy before opening it.");
    EXPECT_FALSE(std::filesystem::exists(logs));

    // With nothing left in the way a child is started; this one fails at once.
    // An oversized log is moved aside first.
    data_folder::create_data_folder(logs);
    // One byte over the limit triggers the move. The temporary stream closes at the end of the
    // statement, so the full size is on disk before the launch. The new log stays empty because
    // the child prints nothing.
    std::ofstream(logs + "/desktop.log") << std::string(LOG_ROTATE_BYTES + 1, 'x');
    EXPECT_EQ(message_of([&] { acquire_instance(failing_launch(), folder, 0); }),
              "Quillmark could not start (exit 1). Details: " + logs + "/desktop.log");
    EXPECT_EQ(std::filesystem::file_size(logs + "/desktop.previous.log"), LOG_ROTATE_BYTES + 1);
    EXPECT_EQ(std::filesystem::file_size(logs + "/desktop.log"), 0u);
}

TEST(Acquisition, AChildThatNeverListensIsEndedAfterTheBootstrapTimeout) {
    testing::TempDir home;
    const std::string folder = (home.path() / "data").string();
    const std::string program = home.file("silent-backend");
    // The script logs its arguments, then records its process id. With exec the sleep keeps that
    // same id, so the recorded number is the process that must be ended, and 60 seconds far
    // outlasts the 1.5 second timeout.
    std::ofstream(program) << "#!/bin/sh\necho \"$@\"\necho $$ > " + home.file("pid") + "\nexec sleep 60\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    Launch launch = failing_launch();
    launch.executable = program;
    EXPECT_EQ(message_of([&] { acquire_instance(launch, folder, 0, milliseconds(1500)); }),
              "Quillmark did not open its startup listener within 1.5 seconds. Details: " + folder +
                  "/logs/desktop.log");
    // The child was terminated and reaped: its process id is gone.
    long pid = 0;
    std::ifstream(home.file("pid")) >> pid;
    ASSERT_GT(pid, 0);
    // Signal 0 only tests whether the process exists. An ended but unreaped child would still be
    // found, so ESRCH shows that it was reaped too.
    EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), -1);
    EXPECT_EQ(errno, ESRCH);
    std::ifstream log(folder + "/logs/desktop.log");
    std::string line;
    std::getline(log, line);
    EXPECT_EQ(line, "--serve --port 0 --data-dir " + folder);
}

}  // namespace
}  // namespace qm::backend_acquisition
