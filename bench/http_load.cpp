// Requests per second of an in-process backend on loopback: one connection
// per request (HTTP/1.0), the health route answered by the lifecycle layer
// and the status route answered by the application, from 1 and 8 clients.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "quill_mark/service/desktop_bootstrap.hpp"
#include "tests/service/http_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

class Backend {
public:
    Backend() {
        std::filesystem::create_directories(root_.path() / "web");
        state_.instance_id = std::string(32, '1');
        state_.token = std::string(64, '2');
        state_.data_identity = std::string(64, '3');
        bootstrap_ = std::make_unique<qm::desktop_bootstrap::DesktopBootstrap>(
            state_, 0, qm::build_identity::Installation{root_.path().string(), false});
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

private:
    qm::testing::TempDir root_;
    qm::desktop_protocol::StateRecord state_;
    std::unique_ptr<qm::desktop_bootstrap::DesktopBootstrap> bootstrap_;
    std::thread serving_;
};

Backend& backend() {
    static Backend shared;
    return shared;
}

void request_loop(benchmark::State& state, const std::string& target,
                  const std::vector<std::pair<std::string, std::string>>& headers) {
    const int port = backend().port();
    for (auto _ : state) {
        const qm::testing::HttpReply reply = qm::testing::http_request(port, "GET", target, headers);
        if (reply.status != 200) {
            state.SkipWithError(("status " + std::to_string(reply.status)).c_str());
            break;
        }
        benchmark::DoNotOptimize(reply.body.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Health(benchmark::State& state) {
    request_loop(state, "/api/desktop/health", {{"X-Quillmark-Challenge", std::string(32, 'a')}});
}
void BM_Status(benchmark::State& state) { request_loop(state, "/api/status", {}); }

BENCHMARK(BM_Health)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Status)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
