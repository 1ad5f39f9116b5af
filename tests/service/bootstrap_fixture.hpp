#pragma once
// An in-process backend on port 0 in a temporary data folder, with its own
// small web folder (or the resource root given), served on a test thread.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "quill_mark/service/application.hpp"
#include "quill_mark/service/desktop_bootstrap.hpp"
#include "service/http_client.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace qm::testing {

inline const std::string CHALLENGE = "0123456789abcdef0123456789abcdef";

class RunningBackend {
public:
    explicit RunningBackend(const std::string& resource_root = "") {
        std::filesystem::create_directories(root.path() / "web" / "assets");
        write("web/index.html", "<!doctype html><title>Quillmark</title>");
        write("web/hud.html", "<!doctype html><title>HUD</title>");
        write("web/assets/app.js", "console.log(1);");
        write("secret.txt", "outside the web folder");
        std::filesystem::create_directories(data());
        state.instance_id = std::string(32, '1');
        state.token = std::string(64, '2');
        state.data_identity = std::string(64, '3');
        state.pid = 99;
        state.access_token = access_token::ensure(data());
        bootstrap = std::make_unique<desktop_bootstrap::DesktopBootstrap>(
            state, 0, build_identity::Installation{resource_root.empty() ? root.path().string() : resource_root, false},
            access_token::token_path(data()));
        KnownTokens::remember(state.port, state.access_token);
        serving = std::thread([this] { bootstrap->serve(); });
    }
    RunningBackend(const RunningBackend&) = delete;
    RunningBackend& operator=(const RunningBackend&) = delete;
    ~RunningBackend() { stop(); }

    std::string data() const { return (root.path() / "data").string(); }
    int port() const { return state.port; }
    // A JSON POST to this backend.
    HttpReply post_json(const std::string& path, const nlohmann::json& body) const {
        return http_request(port(), "POST", path, {{"Content-Type", "application/json"}}, body.dump());
    }

    // Requests that carry the user database's context.
    HttpReply post_in_context(const std::string& path, nlohmann::json body) const {
        body["expected_dataset"] = "user";
        body["expected_database_epoch"] = bootstrap->app()->store_of("user").database_epoch;
        return post_json(path, body);
    }
    HttpReply get_in_context(const std::string& target) const {
        const char* join = target.find('?') == std::string::npos ? "?" : "&";
        return http_request(port(), "GET",
                            target + join + "expected_dataset=user&expected_database_epoch=" +
                                bootstrap->app()->store_of("user").database_epoch);
    }

    void start() {
        started = true;
        bootstrap->start(data());
    }
    bool wait_for_state(const std::string& wanted) {
        return eventually([&] { return bootstrap->status().state == wanted; }, std::chrono::seconds(60));
    }
    // The maintenance worker publishes an import's projections on its own
    // connection, and a source-pinned read across such a commit is refused
    // by design: true once the user database's revision has held still
    // for longer than two of the worker's one-second turns.
    bool wait_until_settled(std::chrono::milliseconds still = std::chrono::milliseconds(2500)) {
        store::Store& store = bootstrap->app()->store_of("user");
        std::string seen = store.read_revision();
        auto still_since = std::chrono::steady_clock::now();
        return eventually(
            [&] {
                const std::string now = store.read_revision();
                if (now != seen) {
                    seen = now;
                    still_since = std::chrono::steady_clock::now();
                }
                return std::chrono::steady_clock::now() - still_since > still;
            },
            std::chrono::seconds(30));
    }
    // Stops, waits for the server loop to end, and closes.
    void stop() {
        if (!bootstrap) return;
        bootstrap->request_stop();
        if (!started) start();  // the stop waiter ends the loop once preparation has unwound
        if (serving.joinable()) serving.join();
        bootstrap->close();
    }
    // Waits for the server loop to end on its own (after a stop request).
    void join_loop() {
        if (serving.joinable()) serving.join();
    }

    HttpReply health(const std::string& host = "") {
        std::vector<std::pair<std::string, std::string>> headers = {{"X-Quillmark-Challenge", CHALLENGE}};
        if (!host.empty()) headers.emplace_back("Host", host);
        return http_request(port(), "GET", "/api/desktop/health", headers);
    }

    void write(const std::string& relative, const std::string& content) {
        std::ofstream out(root.path() / relative, std::ios::binary);
        out << content;
    }

    TempDir root;
    desktop_protocol::StateRecord state;
    std::unique_ptr<desktop_bootstrap::DesktopBootstrap> bootstrap;
    std::thread serving;
    bool started = false;
};

}  // namespace qm::testing
