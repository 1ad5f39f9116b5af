/*
 * Runs the local backend from process start to exit, and can answer health requests while the
 * databases are still being prepared. run_backend takes the identity from the environment, locks
 * the folder, then constructs, starts, serves and closes a DesktopBootstrap. One thread prepares
 * the application, a second waits for the stop, and requests pass through handle and route to the
 * handler once the state is ready. control_ tracks the startup state, app_ is the pointer the
 * handler reads, and admission_lock_ keeps publishing the application and requesting a stop apart.
 */
#include "quill_mark/service/desktop_bootstrap.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/memory.hpp"
#include "quill_mark/service/lifecycle_locks.hpp"
#include "quill_mark/service/server_application.hpp"

namespace qm::desktop_bootstrap {

using nlohmann::ordered_json;
using request_handling::Exchange;

namespace {

// Writes an unexpected failure and its nested causes to the backend log.
void log_failure(const char* context, const std::exception& error) {
    std::cerr << "Quillmark " << context << ": " << error.what() << std::endl;
    // Recursion gives each nested cause its own line; a cause that is not a std::exception ends
    // the chain silently.
    try {
        std::rethrow_if_nested(error);
    } catch (const std::exception& cause) {
        log_failure("caused by", cause);
    } catch (...) {
    }
}

ordered_json error_body(const std::string& message) { return ordered_json{{"error", message}}; }

// Exchanges that held more than this give their freed memory back at once.
constexpr std::size_t RELEASE_AFTER_BYTES = 1048576;

}  // namespace

DesktopBootstrap::DesktopBootstrap(desktop_protocol::StateRecord& state, int port,
                                   const build_identity::Installation& installation, std::string token_file)
    : state_(state),
      build_identity_(build_identity::runtime_identity(installation)),
      web_root_((std::filesystem::path(installation.resource_root) / "web").string()),
      token_file_(std::move(token_file)),
      grants_(state.access_token, state.instance_id) {
    // The server comes first because the handler's context needs the port it reports. That context
    // reads app_ afresh through its lambda, so it sees null until prepare publishes the
    // application.
    server_ = std::make_unique<http_server::LocalHttpServer>(
        port, CONNECTION_TIMEOUT, [this](http_server::Connection& connection) { handle(connection); });
    state_.port = server_->port();
    handler_ = std::make_unique<request_handling::Handler>(
        request_handling::Handler::Context{server_->port(), web_root_, [this] { return app_.load(); }});
}

DesktopBootstrap::~DesktopBootstrap() {
    // An exception must not leave a destructor, so a failing close is only logged. The joins below
    // cover a close that threw before reaching its own, since destroying a joinable std::thread
    // terminates the process.
    try {
        close();
    } catch (const std::exception& error) {
        log_failure("could not close the backend", error);
    }
    if (initializer_.joinable()) initializer_.join();
    if (stop_waiter_.joinable()) stop_waiter_.join();
}

void DesktopBootstrap::start(const std::string& data_folder) {
    // The lambda owns a copy of the folder text, so the thread does not depend on the caller's
    // string. Call start only once: assigning over a joinable thread terminates the process.
    initializer_ = std::thread([this, data_folder] {
        core::name_current_thread("Quillmark-database-startup");
        prepare(data_folder);
    });
    stop_waiter_ = std::thread([this] {
        core::name_current_thread("Quillmark-finish-stop");
        wait_for_stop();
    });
}

void DesktopBootstrap::serve(const std::function<void()>& tick) { server_->serve(tick); }

void DesktopBootstrap::request_stop() {
    std::lock_guard lock(admission_lock_);
    // The state is read and changed under the lock that prepare holds while publishing, so a stop
    // lands either before publication, where it cancels startup, or after it, where it marks the
    // backend as stopping.
    const std::string state = control_.snapshot().state;
    if (state == "starting" || state == "cancelling") {
        control_.request_cancel();
    } else {
        control_.mark_stopping();
    }
}

void DesktopBootstrap::prepare(const std::string& data_folder) {
    try {
        control_.check();
        unpublished_ = std::make_unique<application::Application>(data_folder, &control_);
        // While no thread works on the stores yet: the status route then
        // always has a record to answer while a write holds them.
        server::remember_status(*unpublished_);
        std::lock_guard lock(admission_lock_);
        // Checked again under the lock, because a stop may have come while the application was
        // being built.
        control_.check();
        unpublished_->watcher().start();
        // The pointer goes in before mark_ready, so a request that sees "ready" finds an
        // application. If the change of state is refused, the pointer is withdrawn and the object
        // stays in unpublished_ for the cleanup below.
        app_.store(unpublished_.get());
        if (!control_.mark_ready()) {
            app_.store(nullptr);
            throw startup::StartupCancelled("Startup was cancelled before admission.");
        }
        // Only ownership moves here, not the object, so the raw pointer in app_ stays valid.
        published_ = std::move(unpublished_);
    } catch (const startup::StartupCancelled&) {
    } catch (const std::exception& error) {
        // The error is copied out of the catch block so that close can retry the cleanup later.
        if (const auto* pending = dynamic_cast<const startup::StartupCleanupError*>(&error);
            pending != nullptr && pending->cleanup_failed())
            cleanup_error_ = *pending;
        const bool cancelled = control_.cancelled().is_set();
        if (!cancelled) log_failure("could not prepare its databases", error);
        // Unwinding has already released the lock taken in the try block, so it can be taken again
        // here.
        std::lock_guard lock(admission_lock_);
        control_.mark_failed();
    }
    // Null after a successful publication, so this closes only an application that was built but
    // not admitted. If closing fails, the pointer is kept for close to try again.
    if (unpublished_) {
        try {
            unpublished_->close();
            unpublished_.reset();
        } catch (const std::exception& error) {
            log_failure("could not close the unpublished application", error);
        }
    }
    // Set after success, cancellation and failure alike; without it wait_for_stop would block
    // forever.
    prepared_.set();
}

void DesktopBootstrap::wait_for_stop() {
    // Waiting for preparation as well as the stop keeps the server up until startup has wound
    // down, even when the stop comes early.
    control_.cancelled().wait();
    prepared_.wait();
    server_->shutdown();
}

// Can be called again after a failure, as run_backend does: steps before the last clear their
// pointer or set their flag only once they succeed, so finished work is not repeated. published_
// is kept, so its close runs again from the destructor. The joins come first because the
// initializer thread writes the members used below.
void DesktopBootstrap::close() {
    request_stop();
    if (initializer_.joinable()) initializer_.join();
    if (stop_waiter_.joinable()) stop_waiter_.join();
    if (!server_closed_) {
        server_->server_close([this] {
            if (published_) published_->begin_shutdown();
        });
        server_closed_ = true;
    }
    if (cleanup_error_) {
        cleanup_error_->retry_cleanup();
        cleanup_error_.reset();
    }
    if (unpublished_) {
        unpublished_->close();
        unpublished_.reset();
    }
    if (published_) published_->close();
}

void DesktopBootstrap::handle(http_server::Connection& connection) {
    std::size_t exchanged = 0;
    {
        Exchange exchange(connection);
        if (!exchange.read_request()) return;
        route(exchange);
        exchanged = exchange.bytes_exchanged();
    }
    // The request's buffers and trees are gone by now; without this the
    // allocator would keep their peak for the rest of the process.
    if (exchanged >= RELEASE_AFTER_BYTES) core::release_free_memory();
}

// The order of the tests matters. Health and session come before the token check, since a caller
// there may have no session yet, and shutdown comes before the readiness check so that it works
// during startup. With the right host but no token, a HEAD request under /api/ gets 401 and not
// the unsupported reply.
void DesktopBootstrap::route(Exchange& exchange) {
    const auto& request = exchange.request();
    const bool get = request.method == "GET";
    const bool post = request.method == "POST";
    // True (and answered 403) when the Host is not the bound loopback one.
    const auto wrong_host = [&] {
        if (handler_->allowed_host(request)) return false;
        exchange.send_json(error_body("Invalid local host"), 403);
        return true;
    };
    request_handling::with_error_mapping(exchange, [&] {
        if (get && request.path == desktop_protocol::HEALTH_PATH) {
            if (wrong_host()) return;
            const std::string challenge = request.header(desktop_protocol::CHALLENGE_HEADER);
            if (!desktop_protocol::is_hex(challenge, 32)) {
                exchange.send_json(error_body("A fresh desktop challenge is required."), 400);
                return;
            }
            exchange.send_json(desktop_protocol::health_record(state_, control_.snapshot(), challenge));
            return;
        }
        if (get && request.path == access_token::SESSION_PATH) {
            if (wrong_host()) return;
            open_session(exchange);
            return;
        }
        // Health aside, nothing under /api/ runs for a caller without the
        // owner's token. A wrong Host is left to the routes' own 403.
        if (request.path.starts_with("/api/") && handler_->allowed_host(request) &&
            !access_token::presented(request.headers, state_.access_token, state_.port)) {
            refuse_unauthorised(exchange);
            return;
        }
        if (get && request.path == desktop_protocol::BUILD_IDENTITY_PATH) {
            if (wrong_host()) return;
            const std::string challenge = request.header(desktop_protocol::CHALLENGE_HEADER);
            if (!desktop_protocol::is_hex(challenge, 32)) {
                exchange.send_json(error_body("A fresh build challenge is required."), 400);
                return;
            }
            exchange.send_json(build_identity::signed_response(build_identity_, state_, challenge));
            return;
        }
        if (post && request.path == desktop_protocol::SHUTDOWN_PATH) {
            const bool authorised =
                handler_->allowed_host(request) && handler_->allowed_origin(request, false) &&
                core::constant_time_equals(request.header(desktop_protocol::TOKEN_HEADER), state_.token) &&
                request.header(desktop_protocol::INSTANCE_HEADER) == state_.instance_id;
            if (!authorised) {
                exchange.send_json(error_body("Shutdown requires this instance\u2019s private identity."), 403);
                return;
            }
            // This only requests the stop; the waiting thread shuts the server down, which is why
            // the answer is 202.
            request_stop();
            exchange.send_json(ordered_json{{"stopping", true}}, 202);
            return;
        }
        if (!get && !post) {
            handler_->do_unsupported(exchange);
            return;
        }
        if (wrong_host()) return;
        if (control_.snapshot().state != "ready") {
            exchange.send_json(error_body(NOT_READY), 503);
            return;
        }
        if (get) {
            handler_->do_get(exchange);
        } else {
            handler_->do_post(exchange);
        }
    });
}

// Trades the grant in the address for the session cookie. Everything after "grant=" counts, so
// "grant=abc&x=1" redeems "abc&x=1". The 303 moves the browser on to "/", which takes the grant
// out of the address bar, and the cookie name depends on the port because browsers share cookies
// across the ports of one host.
void DesktopBootstrap::open_session(Exchange& exchange) {
    const std::string_view query = exchange.request().query;
    constexpr std::string_view field = "grant=";
    if (!query.starts_with(field) || !grants_.redeem(query.substr(field.size()))) {
        refuse_unauthorised(exchange);
        return;
    }
    // A session cookie: it ends with the browser, and the launcher hands out
    // a new one-time address whenever it opens the browser again.
    exchange.send(303,
                  {{"Location", "/"},
                   {"Set-Cookie",
                    access_token::cookie_name(state_.port) + "=" + state_.access_token + "; Path=/; HttpOnly; SameSite=Strict"},
                   {"Cache-Control", "no-store"},
                   {"Referrer-Policy", "no-referrer"},
                   {"Content-Length", "0"}},
                  {});
}

void DesktopBootstrap::refuse_unauthorised(Exchange& exchange) const {
    exchange.send_json(error_body(access_token::refusal(token_file_)), 401, false,
                       {{"WWW-Authenticate", "Bearer realm=\"Quillmark\""}});
}

// ------------------------------------------------------------ run_backend

namespace {

// At namespace scope because the handler receives no context. It must be lock-free, as a handler
// that waits for a lock held by the interrupted thread would deadlock.
std::atomic<bool> stop_signalled{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_stop_signal(int) { stop_signalled.store(true); }

// The termination and interrupt handlers for the backend's life; the
// previous ones are put back at the end.
class StopSignals {
public:
    StopSignals() {
        // Cleared before the handlers go in, so that a signal arriving right after installation is
        // not wiped out.
        stop_signalled.store(false);
        struct sigaction action {};
        action.sa_handler = on_stop_signal;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGTERM, &action, &previous_term_);
        ::sigaction(SIGINT, &action, &previous_int_);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
    ~StopSignals() {
        ::sigaction(SIGTERM, &previous_term_, nullptr);
        ::sigaction(SIGINT, &previous_int_, nullptr);
    }

private:
    struct sigaction previous_term_ {};
    struct sigaction previous_int_ {};
};

// Takes a variable out of the environment; empty when it was not set.
std::string take_environment(const char* name) {
    // Copied before unsetenv, which may invalidate the pointer. Once removed, the value is no
    // longer inherited by child processes. Changing the environment is not thread-safe, so
    // run_backend does this before it starts its threads.
    const char* value = std::getenv(name);
    std::string text = value == nullptr ? "" : value;
    ::unsetenv(name);
    return text;
}

}  // namespace

void run_backend(const std::string& data_folder, int port) {
    desktop_protocol::StateRecord state;
    state.token = take_environment("QUILLMARK_INSTANCE_TOKEN");
    state.instance_id = take_environment("QUILLMARK_INSTANCE_ID");
    if (!desktop_protocol::is_hex(state.token, 64) || !desktop_protocol::is_hex(state.instance_id, 32))
        throw core::LifecycleError("Backend mode requires a launcher-issued instance identity.");

    lifecycle_locks::create_data_folder(data_folder);
    state.data_identity = lifecycle_locks::data_identity(data_folder);
    state.pid = ::getpid();
    state.version = desktop_protocol::VERSION;

    // Declared before the bootstrap and therefore released after it, so the lock covers the
    // application's whole life, including repeated attempts to close.
    const lifecycle_locks::FileLock server_lock(
        (std::filesystem::path(data_folder) / lifecycle_locks::SERVER_LOCK).string(),
        lifecycle_locks::DEFAULT_LOCK_TIMEOUT);
    state.access_token = access_token::ensure(data_folder);
    DesktopBootstrap bootstrap(state, port, build_identity::locate_installation(),
                               access_token::token_path(data_folder));
    const StopSignals signals;
    // Written once the signal handlers are in place, so a process that reads the pid from the
    // record can already ask this one to stop by signal.
    lifecycle_locks::write_state(data_folder, state);

    bootstrap.start(data_folder);
    bootstrap.serve([&bootstrap] {
        // request_stop takes a mutex, which a signal handler must not do, so the flag is acted on
        // here. exchange clears it, so a signal already handled does not trigger another request
        // on the next tick.
        if (stop_signalled.exchange(false)) bootstrap.request_stop();
    });
    // Tries again after a second for as long as close throws, with no upper limit. The state
    // record is removed only after success, so it stays in place while the databases may still be
    // open.
    while (true) {
        try {
            bootstrap.close();
            break;
        } catch (const std::exception& error) {
            log_failure("could not close yet; retrying", error);
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }
    lifecycle_locks::remove_state_if_owned(data_folder, state.instance_id);
}

}  // namespace qm::desktop_bootstrap
