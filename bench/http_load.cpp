// Requests per second of an in-process backend on loopback: one connection
// per request (HTTP/1.0), the health route answered by the lifecycle layer
// and the status route answered by the application, from 1 and 8 clients.

#include <benchmark/benchmark.h>

#include <string>

#include "bench/http_backend.hpp"
#include "tests/service/http_client.hpp"

namespace {

bench_http::Backend& backend() {
    static bench_http::Backend shared;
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
