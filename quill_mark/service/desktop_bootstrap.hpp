#pragma once
// The backend role: a loopback listener that answers the lifecycle routes
// from the moment it is bound, while the application's databases are
// prepared on their own thread; the application is published to the request
// handler only when it is whole, and shutdown stops, cuts, joins and closes
// in order.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "quill_mark/core/sync.hpp"
#include "quill_mark/service/access_token.hpp"
#include "quill_mark/service/application.hpp"
#include "quill_mark/service/build_identity.hpp"
#include "quill_mark/service/desktop_protocol.hpp"
#include "quill_mark/service/http_server.hpp"
#include "quill_mark/service/request_handling.hpp"
#include "quill_mark/storage/schema/startup.hpp"

namespace qm::desktop_bootstrap {

inline constexpr auto CONNECTION_TIMEOUT = std::chrono::seconds(15);
inline constexpr const char* NOT_READY = "Quillmark is preparing or closing its databases.";

class DesktopBootstrap {
public:
    // Computes the build identity (a packaged build with a missing or invalid
    // manifest raises core::ValueError), binds 127.0.0.1:`port` (0 picks a
    // free port; a port in use raises std::system_error) and records the
    // bound port in `state`. Every API request but health must present
    // `state.access_token`; refusals name `token_file`, where it lives.
    DesktopBootstrap(desktop_protocol::StateRecord& state, int port,
                     const build_identity::Installation& installation, std::string token_file);
    DesktopBootstrap(const DesktopBootstrap&) = delete;
    DesktopBootstrap& operator=(const DesktopBootstrap&) = delete;
    // Closes what close() did not finish, quietly.
    ~DesktopBootstrap();

    int port() const { return server_->port(); }
    startup::StartupStatus status() const { return control_.snapshot(); }
    // The published application, or null.
    application::Application* app() const { return app_.load(); }

    // Starts the database preparation "Quillmark-database-startup" on
    // `data_folder` and the stop waiter "Quillmark-finish-stop".
    void start(const std::string& data_folder);
    // Runs the server loop until the stop waiter ends it; `tick` runs every
    // 0.1 s on the calling thread.
    void serve(const std::function<void()>& tick = {});
    // Cancels start-up, or stops a running backend; repeatable.
    void request_stop();
    // Stops, joins, cuts every request and closes the application. May
    // raise; every step is safe to repeat, so the caller calls it again.
    void close();

private:
    void handle(http_server::Connection& connection);
    void route(request_handling::Exchange& exchange);
    // The one-time address: spends its grant and sets the access cookie.
    void open_session(request_handling::Exchange& exchange);
    void refuse_unauthorised(request_handling::Exchange& exchange) const;
    void prepare(const std::string& data_folder);
    void wait_for_stop();

    desktop_protocol::StateRecord& state_;
    build_identity::BuildIdentity build_identity_;
    std::string web_root_;
    std::string token_file_;
    access_token::Grants grants_;
    startup::StartupControl control_;
    std::recursive_mutex admission_lock_;
    std::optional<startup::StartupCleanupError> cleanup_error_;
    std::unique_ptr<application::Application> unpublished_;
    std::unique_ptr<application::Application> published_;
    std::atomic<application::Application*> app_{nullptr};
    std::unique_ptr<request_handling::Handler> handler_;
    std::unique_ptr<http_server::LocalHttpServer> server_;
    std::thread initializer_;
    core::Event prepared_;
    std::thread stop_waiter_;
    bool server_closed_ = false;
};

// The `--serve` role on `data_folder`: takes the launcher-issued identity
// from the environment, holds the server lock, writes the state file, serves
// until a stop is requested (shutdown route, SIGTERM or SIGINT), closes in
// order (retrying every second until the databases are closed) and removes
// the state file when it still names this instance. Raises
// core::LifecycleError or std::system_error when it cannot start.
void run_backend(const std::string& data_folder, int port);

}  // namespace qm::desktop_bootstrap
