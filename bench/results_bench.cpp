// The Results page reads over a large database: results by position (hero
// default), one group's hand page, the stakes inventory, the profit series
// of the largest group (500 points) and the hands behind it, and the player
// overview of the busiest account. QM_RESULTS_DB names an existing database
// that is only read; otherwise the kept reads database of QM_BENCH_HANDS
// hands (bench/reads_database.hpp) is read. QM_BENCH_PLANS collects each
// report's statements with their time and plan (bench/statement_profile.hpp).
// The "Summed" benchmarks first count the per-account money sums into
// temporary tables beside the read-only file (`count_ms`) and then read the
// same breakdowns from them; the others read the file as it is (from its own
// sums when its imports kept them current, otherwise from the rows).
// `BM_StakesInventorySummed` counts the inventory's hand counts the same way,
// `BM_ResultsByStakesSummed` the money sums by stakes.
// `BM_ResultsLastHandPage` is the hand page whose walk passes over the most
// rows. Group and account lookups run before the timed loop. QM_RESULTS_ANSWERS
// names a file each benchmark appends its last answer to.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/reads_database.hpp"
#include "bench/statement_profile.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/storage/account_money.hpp"

namespace {

using nlohmann::json;

qm::core::Connection open_reader() {
    const char* given = std::getenv("QM_RESULTS_DB");
    if (!given) return reads_bench::reader(reads_bench::kept_database());
    qm::core::OpenOptions options;
    options.read_only = true;
    options.create = false;
    return qm::core::Connection(given, options);
}

// `prepare` finds what a request names (a group, an account) before the
// timed loop, so each iteration times the report alone.
void run_results(benchmark::State& state, const char* title, const std::function<json(qm::report_service::ReportService&)>& read,
         const std::function<void(const json&)>& describe = {}, bool summed = false,
         const std::function<void(qm::report_service::ReportService&)>& prepare = {}, bool inventory = false,
         bool by_stakes = false) {
    auto db = open_reader();
    // Counted into temporary tables beside the read-only file.
    const auto count = [&](const std::function<bool()>& recount, const char* table) {
        const auto start = std::chrono::steady_clock::now();
        if (!recount()) state.SkipWithError((std::string("Could not count ") + table).c_str());
        state.counters["count_ms"] =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        state.counters["sum_rows"] =
            static_cast<double>(db.query_int64(std::string("SELECT COUNT(*) FROM ") + table).value_or(0));
    };
    if (inventory) {
        qm::inventory_sums::install_schema(db, "temp");
        count([&] { return qm::inventory_sums::recount(db); }, "stakes_inventory_sums");
    }
    if (by_stakes) {
        qm::account_stakes::install_schema(db, "temp");
        count([&] { return qm::account_stakes::recount(db); }, "account_stakes_sums");
    }
    if (summed) {
        qm::account_money::install_schema(db, "temp");
        count([&] { return qm::account_money::recount(db); }, "account_money_sums");
    }
    qm::report_service::ReportService reports(db);
    if (prepare) prepare(reports);
    json result;
    statement_profile::StatementProfile profile(db, title);
    for (auto _ : state) {
        result = read(reports);
        benchmark::DoNotOptimize(result);
    }
    state.counters["hands_in_db"] = static_cast<double>(db.query_int64("SELECT COUNT(*) FROM hands").value_or(0));
    // Whole answers, to compare two builds' byte for byte.
    if (const char* answers = std::getenv("QM_RESULTS_ANSWERS"))
        std::ofstream(answers, std::ios::app) << title << " " << result.dump() << "\n";
    if (describe && !result.is_null()) describe(result);
}

// The largest results group's selector and the series group of the hero.
json first_position_group(qm::report_service::ReportService& reports) {
    json best;
    const json report = reports.results({{"limit", 200}});
    for (const auto& group : report["groups"])
        if (best.is_null() || group["hands"].get<int64_t>() > best["hands"].get<int64_t>()) best = group;
    return best;
}

json largest_series_group(qm::report_service::ReportService& reports) {
    json best;
    const json series = reports.results_series({{"points", 2}, {"group_limit", 100}});
    for (const auto& group : series["groups"])
        if (best.is_null() || group["hands"].get<int64_t>() > best["hands"].get<int64_t>()) best = group;
    return best;
}

void BM_ResultsByPosition(benchmark::State& state) {
    run_results(state, __func__, [](auto& reports) { return reports.results(json::object()); },
        [&](const json& result) { state.counters["player_hands"] = result["summary"]["player_hands"].get<double>(); });
}
BENCHMARK(BM_ResultsByPosition)->Unit(benchmark::kMillisecond);

void BM_ResultsByPositionSummed(benchmark::State& state) {
    run_results(state, __func__, [](auto& reports) { return reports.results(json::object()); },
        [&](const json& result) { state.counters["player_hands"] = result["summary"]["player_hands"].get<double>(); },
        true);
}
BENCHMARK(BM_ResultsByPositionSummed)->Unit(benchmark::kMillisecond);

void BM_ResultsByBlindSummed(benchmark::State& state) {
    run_results(state, __func__, [](auto& reports) { return reports.results({{"by", "blind"}}); },
        [&](const json& result) { state.counters["groups"] = result["total"].get<double>(); }, true);
}
BENCHMARK(BM_ResultsByBlindSummed)->Unit(benchmark::kMillisecond);

void BM_ResultsByBlind(benchmark::State& state) {
    run_results(state, __func__, [](auto& reports) { return reports.results({{"by", "blind"}}); },
        [&](const json& result) { state.counters["groups"] = result["total"].get<double>(); });
}
BENCHMARK(BM_ResultsByBlind)->Unit(benchmark::kMillisecond);

void BM_ResultsByStakes(benchmark::State& state) {
    run_results(state, __func__, [](auto& reports) { return reports.results({{"by", "stakes"}}); },
        [&](const json& result) { state.counters["groups"] = result["total"].get<double>(); });
}
BENCHMARK(BM_ResultsByStakes)->Unit(benchmark::kMillisecond);

void BM_ResultsByStakesSummed(benchmark::State& state) {
    run_results(state, __func__, [](auto& reports) { return reports.results({{"by", "stakes"}}); },
        [&](const json& result) { state.counters["groups"] = result["total"].get<double>(); }, false, {}, false,
        true);
}
BENCHMARK(BM_ResultsByStakesSummed)->Unit(benchmark::kMillisecond);

void BM_ResultsHandPage(benchmark::State& state) {
    json group;
    run_results(state, __func__,
        [&](auto& reports) {
            if (group.is_null()) group = first_position_group(reports);
            return reports.results_hands({{"group", group["group"]}});
        },
        [&](const json& result) { state.counters["group_hands"] = result["total"].get<double>(); });
}
BENCHMARK(BM_ResultsHandPage)->Unit(benchmark::kMillisecond);

void BM_ResultsHandPageSummed(benchmark::State& state) {
    json group;
    run_results(state, __func__,
        [&](auto& reports) {
            if (group.is_null()) group = first_position_group(reports);
            return reports.results_hands({{"group", group["group"]}});
        },
        [&](const json& result) { state.counters["group_hands"] = result["total"].get<double>(); }, true);
}
BENCHMARK(BM_ResultsHandPageSummed)->Unit(benchmark::kMillisecond);

// The last hand page of the hero's smallest group by blind: the newest-first
// walk passes over the group's other hands and its account's other stakes
// before it reaches the page.
void BM_ResultsLastHandPage(benchmark::State& state) {
    json request;
    run_results(state, __func__,
        [&](auto& reports) {
            if (request.is_null()) {
                json group;
                const json report = reports.results({{"by", "blind"}, {"limit", 200}});
                for (const auto& candidate : report["groups"])
                    if (group.is_null() || candidate["hands"].get<int64_t>() < group["hands"].get<int64_t>())
                        group = candidate;
                const int64_t offset = std::max<int64_t>(0, group["hands"].get<int64_t>() - 50);
                request = {{"by", "blind"}, {"group", group["group"]}, {"offset", offset}};
            }
            return reports.results_hands(request);
        },
        [&](const json& result) {
            state.counters["group_hands"] = result["total"].get<double>();
            state.counters["offset"] = result["offset"].get<double>();
        });
}
BENCHMARK(BM_ResultsLastHandPage)->Unit(benchmark::kMillisecond);

void BM_StakesInventory(benchmark::State& state) {
    run_results(state, __func__, [](auto& reports) { return reports.stakes_inventory(json::object()); },
        [&](const json& result) { state.counters["options"] = result["total"].get<double>(); });
}
BENCHMARK(BM_StakesInventory)->Unit(benchmark::kMillisecond);

void BM_StakesInventorySummed(benchmark::State& state) {
    run_results(state, __func__, [](auto& reports) { return reports.stakes_inventory(json::object()); },
        [&](const json& result) { state.counters["options"] = result["total"].get<double>(); }, false, {}, true);
}
BENCHMARK(BM_StakesInventorySummed)->Unit(benchmark::kMillisecond);

void BM_ProfitSeries(benchmark::State& state) {
    json group;
    run_results(state, __func__,
        [&](auto& reports) { return reports.results_series({{"group", group["group"]}, {"points", 500}}); },
        [&](const json& result) {
            state.counters["group_hands"] = result["summary"]["hands"].get<double>();
            state.counters["points"] = static_cast<double>(result["points"].size());
        },
        false, [&](auto& reports) { group = largest_series_group(reports); });
}
BENCHMARK(BM_ProfitSeries)->Unit(benchmark::kMillisecond);

void BM_ProfitSeriesSummed(benchmark::State& state) {
    json group;
    run_results(state, __func__,
        [&](auto& reports) { return reports.results_series({{"group", group["group"]}, {"points", 500}}); },
        [&](const json& result) {
            state.counters["group_hands"] = result["summary"]["hands"].get<double>();
            state.counters["groups"] = result["groups_total"].get<double>();
        },
        true, [&](auto& reports) { group = largest_series_group(reports); });
}
BENCHMARK(BM_ProfitSeriesSummed)->Unit(benchmark::kMillisecond);

void BM_ProfitSeriesHands(benchmark::State& state) {
    json request;
    run_results(state, __func__, [&](auto& reports) { return reports.results_series_hands(request); },
        [&](const json& result) { state.counters["total"] = result["total"].get<double>(); }, false,
        [&](auto& reports) {
            const json group = largest_series_group(reports)["group"];
            const json series = reports.results_series({{"group", group}, {"points", 500}});
            request = {{"group", group}, {"selection_token", series["selection_token"]}, {"limit", 100}};
        });
}
BENCHMARK(BM_ProfitSeriesHands)->Unit(benchmark::kMillisecond);

void BM_PlayerOverview(benchmark::State& state) {
    json account;
    run_results(state, __func__, [&](auto& reports) { return reports.player_overview(account); },
        [&](const json& result) { state.counters["player_hands"] = result["summary"]["hands"].get<double>(); }, false,
        [&](auto& reports) {
            const json group = first_position_group(reports);
            account = {{"room", group["room"]}, {"player", group["player"]}};
        });
}
BENCHMARK(BM_PlayerOverview)->Unit(benchmark::kMillisecond);

}  // namespace
