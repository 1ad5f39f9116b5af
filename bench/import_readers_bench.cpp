// How long the hand list's first page and one table's HUD take to answer
// while a large file imports through the upload road. Two client threads
// ask in turn (a short pause between requests, as a screen refreshing) from
// the import's start until it completes; prints p50, p99 and the longest
// wait of each, how many answered and how many were refused (a refused HUD
// request admits the table's current manifest again, as a client does), and the
// import's hands/s. QM_BENCH_HANDS sets the file's hands (default 20,000).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/http_backend.hpp"
#include "bench/manual_upload.hpp"
#include "bench/stars_generator.hpp"
#include "tests/service/http_client.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

int hands() {
    const char* text = std::getenv("QM_BENCH_HANDS");
    return text ? std::max(1, std::atoi(text)) : 20000;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Latencies {
    std::vector<double> answered;  // ms
    int refused = 0;
    int configuration_changed = 0;  // refusals that name a changed configuration
    std::string last_refusal;

    double percentile(double p) {
        if (answered.empty()) return 0;
        std::sort(answered.begin(), answered.end());
        const auto at = static_cast<size_t>(p * static_cast<double>(answered.size() - 1) + 0.5);
        return answered[std::min(at, answered.size() - 1)];
    }
    void report(benchmark::State& state, const std::string& name) {
        state.counters[name + "_p50_ms"] = percentile(0.50);
        state.counters[name + "_p99_ms"] = percentile(0.99);
        state.counters[name + "_max_ms"] = answered.empty() ? 0 : *std::max_element(answered.begin(), answered.end());
        state.counters[name + "_answers"] = static_cast<double>(answered.size());
        state.counters[name + "_refused"] = refused;
        state.counters[name + "_refused_configuration"] = configuration_changed;
    }
};

// Asks for `target` until `done`; every answer's wait is recorded. After a
// refusal `refused` may point `target` elsewhere (as a client re-admits).
void ask_until(int port, std::string& target, const std::function<void()>& refused, const std::atomic<bool>& done,
               Latencies& out) {
    while (!done) {
        const auto start = Clock::now();
        const auto reply = qm::testing::http_request(port, "GET", target);
        const double waited = ms_since(start);
        if (reply.status == 200) {
            out.answered.push_back(waited);
        } else {
            ++out.refused;
            if (reply.body.find("configuration changed") != std::string::npos) ++out.configuration_changed;
            out.last_refusal = std::to_string(reply.status) + " " + reply.body.substr(0, 200);
            if (refused) refused();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The HUD request for one table. With `binding` empty it takes the first
// table of the scope. `by_binding` pins that one table (binding_id and its
// manifest id); without it the first table's id alone is sent as a manifest
// map, the earlier client's form, which the scope refuses as soon as it
// holds a second table.
std::string hud_target(int port, const std::string& context, std::string& binding, bool by_binding) {
    const std::string narrowed = by_binding && !binding.empty() ? "&binding_id=" + binding : "";
    const auto listed = qm::testing::http_request(port, "GET", "/api/hud/manifest?" + context + narrowed);
    if (listed.status != 200) throw std::runtime_error("manifest: " + listed.body);
    const json manifest = json::parse(listed.body);
    if (manifest["tables"].empty()) throw std::runtime_error("the HUD has no table");
    const json& table = manifest["tables"][0];
    binding = table["binding_id"].get<std::string>();
    const std::string id = table["hud_manifest"]["manifest_id"].get<std::string>();
    if (by_binding) return "/api/hud?" + context + "&binding_id=" + binding + "&expected_hud_manifest=" + id;
    json pins = json::object();
    pins[binding] = id;
    return "/api/hud?" + context + "&expected_hud_manifests=" + qm::testing::query_text(pins.dump());
}

void BM_ReadsDuringUpload(benchmark::State& state) {
    const int count = hands();
    const bool by_binding = state.range(0) >= 1;
    const bool game_per_table = state.range(0) == 2;
    std::string text;
    for (const auto& part : stars_bench::request_texts(count, 20261216, 53000000000, 1 << 20, game_per_table)) {
        text += part;
    }
    // A few earlier hands of another id range, so the HUD has a table
    // before the upload starts.
    const auto earlier = stars_bench::request_texts(200, 7, 54000000000, 1 << 20, game_per_table);

    for (auto _ : state) {
        bench_http::Backend backend;
        const int port = backend.port();
        auto& store = backend.app().store_of("user");
        const std::string epoch = store.database_epoch;
        try {
            for (const auto& part : earlier) bench_http::paste(port, epoch, part);
            store.save_profile({{"id", "plain"}, {"name", "Plain"}, {"family", "draw"}, {"stats", {"vpip", "pfr"}}});
            const std::string context =
                "profile=plain&variant=five_card_draw&expected_dataset=user&expected_database_epoch=" + epoch;
            std::string binding;
            std::string hud = hud_target(port, context, binding, by_binding);
            std::string list_target = "/api/hands?limit=50&offset=0";
            for (const auto* target : {&hud, &list_target}) {
                const auto quiet = qm::testing::http_request(port, "GET", *target);
                if (quiet.status != 200) throw std::runtime_error(*target + ": " + quiet.body);
            }

            const bench_upload::Client client{port,
                                              {{"expected_dataset", "user"},
                                               {"expected_database_epoch", epoch},
                                               {"expected_selection_generation", 0}}};
            const std::string id(32, 'c');
            client.create(id, text);
            client.upload(id, text);
            json view = client.preflight(id, client.seal(id));

            std::atomic<bool> done{false};
            Latencies list;
            Latencies hud_latencies;
            const auto start = Clock::now();
            client.start(id, view);
            // Starting reviews the upload as own history, a new ownership
            // policy that every table's manifest names: the client admits
            // its table again, as it would after its own review.
            hud = hud_target(port, context, binding, by_binding);
            std::thread list_reader([&] { ask_until(port, list_target, {}, done, list); });
            std::thread hud_reader([&] {
                // A refused HUD admits its table's configuration again.
                const auto readmit = [&] {
                    try {
                        hud = hud_target(port, context, binding, by_binding);
                    } catch (const std::exception&) {
                        // asked again after the next refusal
                    }
                };
                ask_until(port, hud, readmit, done, hud_latencies);
            });
            try {
                view = client.settled(id);
            } catch (...) {
                done = true;
                list_reader.join();
                hud_reader.join();
                throw;
            }
            const double seconds = ms_since(start) / 1000.0;
            done = true;
            list_reader.join();
            hud_reader.join();
            if (view["state"] != "completed") throw std::runtime_error("import ended " + view.dump());

            const double records = view["progress"]["records_done"].get<double>();
            state.counters["hands"] = records;
            state.counters["import_hands_per_s"] = records / seconds;
            list.report(state, "list");
            hud_latencies.report(state, "hud");
            if (!hud_latencies.last_refusal.empty()) state.SetLabel("last HUD refusal: " + hud_latencies.last_refusal);
            if (!list.last_refusal.empty()) state.SetLabel("last list refusal: " + list.last_refusal);
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            return;
        }
    }
}

// 0: the first table's id sent as a manifest map; 1: one table by binding.
// With 0 and 1 the generated file deals each table's hands from every game
// in turn, so the pinned table's game moves with the import and is refused as
// a changed table or game; `hud_refused_configuration` counts the other
// refusals. 2: one table by binding, each table dealing one game only, so
// every HUD refusal is a fault.
BENCHMARK(BM_ReadsDuringUpload)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
