// How long the hand list's first page and one table's HUD take to answer
// while a large file imports through the upload road. Two client threads
// ask from the import's start until it completes; prints p50, p99 and the
// longest wait of each, how many answered and how many were refused (a
// refused HUD request admits the table's current manifest again, as a client
// does), and the import's hands/s and process CPU per hand.
// QM_BENCH_HANDS sets the file's hands (default 20,000).
//
// The second argument is how the clients ask. 0: each asks again 20 ms after
// its answer (closed loop), so a store that answers sooner is asked more
// often and the import's rate falls with the readers' speed. A period in ms:
// each asks at fixed times, a screen refreshing on a timer, so the readers'
// load is the same whatever the store does; a wait counts from the time the
// request was due, so an answer held up behind a late one counts its delay
// too. -1: no readers, the import's rate alone.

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
#include "bench/process_cpu.hpp"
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

// Asks for `target` until `done`, each request `period` after the one
// before was due (or, with a zero period, 20 ms after its answer); every
// answer's wait from its due time is recorded. After a refusal `refused` may
// point `target` elsewhere (as a client re-admits).
void ask_until(int port, std::string& target, const std::function<void()>& refused, const std::atomic<bool>& done,
               std::chrono::milliseconds period, Latencies& out) {
    auto due = Clock::now();
    while (!done) {
        const auto reply = qm::testing::http_request(port, "GET", target);
        const double waited = ms_since(due);
        if (reply.status == 200) {
            out.answered.push_back(waited);
        } else {
            ++out.refused;
            if (reply.body.find("configuration changed") != std::string::npos) ++out.configuration_changed;
            out.last_refusal = std::to_string(reply.status) + " " + reply.body.substr(0, 200);
            if (refused) refused();
        }
        if (period.count() > 0) {
            due += period;
        } else {
            due = Clock::now() + std::chrono::milliseconds(20);
        }
        // Short naps, so a reader stops soon after the import ends.
        while (!done && Clock::now() < due) {
            std::this_thread::sleep_for(std::min<Clock::duration>(due - Clock::now(), std::chrono::milliseconds(20)));
        }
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
    const bool readers = state.range(1) >= 0;
    const std::chrono::milliseconds period(std::max<int64_t>(0, state.range(1)));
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
            const double cpu_start = bench_cpu::process_seconds();
            client.start(id, view);
            // Starting reviews the upload as own history, a new ownership
            // policy that every table's manifest names: the client admits
            // its table again, as it would after its own review.
            hud = hud_target(port, context, binding, by_binding);
            std::thread list_reader([&] {
                if (readers) ask_until(port, list_target, {}, done, period, list);
            });
            std::thread hud_reader([&] {
                if (!readers) return;
                // A refused HUD admits its table's configuration again.
                const auto readmit = [&] {
                    try {
                        hud = hud_target(port, context, binding, by_binding);
                    } catch (const std::exception&) {
                        // asked again after the next refusal
                    }
                };
                ask_until(port, hud, readmit, done, period, hud_latencies);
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
            const double cpu = bench_cpu::process_seconds() - cpu_start;
            done = true;
            list_reader.join();
            hud_reader.join();
            if (view["state"] != "completed") throw std::runtime_error("import ended " + view.dump());

            const double records = view["progress"]["records_done"].get<double>();
            state.counters["hands"] = records;
            state.counters["import_hands_per_s"] = records / seconds;
            state.counters["process_cpu_ms_per_hand"] = records > 0 ? 1000.0 * cpu / records : 0;
            if (readers) {
                list.report(state, "list");
                hud_latencies.report(state, "hud");
            }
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
// every HUD refusal is a fault. The second argument is the clients' period
// (see the top of the file).
BENCHMARK(BM_ReadsDuringUpload)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({2, 250})
    ->Args({2, 1000})
    ->Args({2, -1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
