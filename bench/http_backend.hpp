#pragma once
// An in-process backend on loopback for the HTTP benchmarks: the real
// bootstrap, a temporary data folder and an empty web folder. Its access
// token is registered for qm::testing::http_request.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "quill_mark/service/application.hpp"
#include "quill_mark/service/desktop_bootstrap.hpp"
#include "tests/service/http_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace bench_http {

class Backend {
public:
    // `seed` may put files into the data folder before the databases open.
    explicit Backend(const std::function<void(const std::string& data)>& seed = {}) {
        std::filesystem::create_directories(root_.path() / "web");
        if (seed) {
            std::filesystem::create_directories(root_.path() / "data");
            seed((root_.path() / "data").string());
        }
        state_.instance_id = std::string(32, '1');
        state_.token = std::string(64, '2');
        state_.data_identity = std::string(64, '3');
        const std::string data = (root_.path() / "data").string();
        std::filesystem::create_directories(data);
        state_.access_token = qm::access_token::ensure(data);
        bootstrap_ = std::make_unique<qm::desktop_bootstrap::DesktopBootstrap>(
            state_, 0, qm::build_identity::Installation{root_.path().string(), false},
            qm::access_token::token_path(data));
        qm::testing::KnownTokens::remember(state_.port, state_.access_token);
        serving_ = std::thread([this] { bootstrap_->serve(); });
        bootstrap_->start((root_.path() / "data").string());
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (bootstrap_->status().state != "ready") {
            if (std::chrono::steady_clock::now() > until) throw std::runtime_error("the backend did not get ready");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~Backend() {
        bootstrap_->request_stop();
        serving_.join();
        bootstrap_->close();
    }
    int port() const { return state_.port; }
    qm::application::Application& app() { return *bootstrap_->app(); }

private:
    qm::testing::TempDir root_;
    qm::desktop_protocol::StateRecord state_;
    std::unique_ptr<qm::desktop_bootstrap::DesktopBootstrap> bootstrap_;
    std::thread serving_;
};

// Pastes `text` into the user database through "/api/import"; the hands it
// wrote (imported and invalid), or an exception with the refusal.
inline int64_t paste(int port, const std::string& epoch, const std::string& text) {
    const nlohmann::json body = {{"text", text}, {"expected_dataset", "user"}, {"expected_database_epoch", epoch}};
    const auto reply =
        qm::testing::http_request(port, "POST", "/api/import", {{"Content-Type", "application/json"}}, body.dump());
    if (reply.status != 200) throw std::runtime_error("status " + std::to_string(reply.status) + ": " + reply.body);
    const auto result = reply.json();
    return result["imported"].get<int64_t>() + result["invalid"].get<int64_t>();
}

}  // namespace bench_http
