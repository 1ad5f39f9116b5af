// The whole statistic catalogue over the large read database: every
// built-in at its default version, split in catalogue order into eight
// shares, each share evaluated by evaluate_full_many (sample page 500) on
// its own read-only snapshot, the eight at once; for the hero (in every
// hand) and for all players. Prints the wall time, each share's time and
// their single-connection sum, the longest single statement, subtotals per
// provider (each statistic alone, one connection, with the ten slowest and
// their plans; QM_CATALOGUE_IDS limits them) and the 64-id chunks of the
// batch route run one after another.
//
// The database is QM_CATALOGUE_DB, by default the kept 500,000-hand read
// database (reads_database.hpp: QM_BENCH_DB_DIR, QM_BENCH_SIDECARS), opened
// read-only and never written or migrated. When it is
// missing or this build refuses its layout, a smaller database of
// QM_BENCH_HANDS generated hands (default 20000) is built in its own path.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

#include <nlohmann/json.hpp>

#include "bench/process_cpu.hpp"
#include "bench/reads_database.hpp"
#include "quill_mark/statistics/statistic_batches.hpp"
#include "quill_mark/statistics/statistic_catalogue.hpp"
#include "quill_mark/statistics/statistic_evaluation.hpp"
#include "quill_mark/statistics/statistic_predicates.hpp"
#include "quill_mark/statistics/statistic_reports.hpp"
#include "quill_mark/storage/queries/readers.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
constexpr int SHARES = 8;
constexpr std::size_t ROUTE_CHUNK = 64;

// A read-only connection that waits on locks as the report readers do: eight
// opened at once can find the database locked while one of them recovers the
// WAL index.
qm::core::Connection open_reader(const std::string& path) {
    qm::core::OpenOptions options;
    options.read_only = true;
    options.create = false;
    qm::core::Connection db(path, options);
    db.busy_timeout(qm::readers::BUSY_TIMEOUT_MS);
    return db;
}

// Whether this build reads the database: its statistics table and one
// statistic over it.
bool admitted(const std::string& path, std::string& reason) {
    try {
        auto db = open_reader(path);
        db.exec("BEGIN");
        qm::analytics::Analytics engine(db, false);
        qm::statistic_batches::evaluate_many(engine, {"vpip"}, {{"player", "__nobody__"}});
        db.exec("ROLLBACK");
        return true;
    } catch (const std::exception& error) {
        reason = error.what();
        return false;
    }
}

const std::string& database() {
    static const std::string path = [] {
        const char* given = std::getenv("QM_CATALOGUE_DB");
        const std::string kept = given ? given : reads_bench::database_path(500000);
        std::string reason = "missing";
        if (std::filesystem::exists(kept) && admitted(kept, reason)) return kept;
        std::cout << "Not measured on " << kept << ": " << reason << std::endl;
        const char* text = std::getenv("QM_BENCH_HANDS");
        const int64_t hands = text ? std::max<int64_t>(1000, std::atoll(text)) : 20000;
        const std::string own =
            (std::filesystem::temp_directory_path() / ("quillmark-catalogue-" + std::to_string(hands) + ".sqlite3"))
                .string();
        if (!std::filesystem::exists(own)) {
            if (reads_bench::SIDECARS) qm::sidecars::register_sidecars();
            qm::store::Store store(own, nullptr, false);
            reads_bench::import_generated(store, hands);
            store.close();
        }
        return own;
    }();
    return path;
}

// The longest statement a connection ran, by SQLite's own profile clock,
// with its text (bound values written in) when `keep_text`.
struct LongestStatement {
    explicit LongestStatement(qm::core::Connection& db, bool keep_text = false) : db_(db), keep_text_(keep_text) {
        sqlite3_trace_v2(db.handle(), SQLITE_TRACE_PROFILE, &LongestStatement::record, this);
    }
    ~LongestStatement() { sqlite3_trace_v2(db_.handle(), 0, nullptr, nullptr); }
    static int record(unsigned, void* self, void* statement, void* nanoseconds) {
        auto* me = static_cast<LongestStatement*>(self);
        const double seconds = static_cast<double>(*static_cast<int64_t*>(nanoseconds)) / 1e9;
        if (seconds > me->seconds && me->keep_text_) {
            char* text = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
            me->sql = text ? text : "";
            sqlite3_free(text);
        }
        me->seconds = std::max(me->seconds, seconds);
        ++me->statements;
        return 0;
    }
    qm::core::Connection& db_;
    bool keep_text_;
    double seconds = 0;
    int64_t statements = 0;
    std::string sql;
};

std::vector<std::vector<std::string>> shares() {
    const auto& order = qm::statistic_catalogue::registries().order;
    std::vector<std::vector<std::string>> out(SHARES);
    const std::size_t each = (order.size() + SHARES - 1) / SHARES;
    for (std::size_t i = 0; i < order.size(); ++i) out[i / each].push_back(order[i]);
    return out;
}

json filters_of(bool hero) { return hero ? json{{"player", "Hero"}} : json::object(); }

void BM_CatalogueShares(benchmark::State& state, bool hero) {
    const std::string& path = database();
    const auto parts = shares();
    std::vector<double> times(parts.size()), longest(parts.size());
    std::vector<int64_t> statements(parts.size());
    // A share that fails is reported with its reason; an exception leaving a
    // thread would end the whole program.
    std::vector<std::string> failures(parts.size());
    double wall = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        std::vector<std::thread> threads;
        for (std::size_t s = 0; s < parts.size(); ++s) {
            threads.emplace_back([&, s] {
                try {
                    auto db = open_reader(path);
                    db.exec("BEGIN");
                    qm::analytics::Analytics engine(db, false);
                    json definitions = json::array();
                    for (const auto& id : parts[s]) definitions.push_back(engine.definition(id));
                    LongestStatement clock(db);
                    const auto began = Clock::now();
                    if (!definitions.empty()) {
                        const json answer =
                            qm::statistic_batches::evaluate_full_many(engine, definitions, filters_of(hero));
                        benchmark::DoNotOptimize(answer);
                    }
                    times[s] = bench_cpu::wall_seconds_since(began);
                    longest[s] = clock.seconds;
                    statements[s] = clock.statements;
                    db.exec("ROLLBACK");
                } catch (const std::exception& error) {
                    failures[s] = error.what();
                }
            });
        }
        for (auto& thread : threads) thread.join();
        wall = bench_cpu::wall_seconds_since(start);
    }
    double sum = 0;
    int failed = 0;
    std::cout << (hero ? "hero" : "all players") << ": " << qm::statistic_catalogue::registries().order.size()
              << " statistics in " << parts.size() << " shares; wall " << wall << " s" << std::endl;
    for (std::size_t s = 0; s < parts.size(); ++s) {
        if (!failures[s].empty()) {
            ++failed;
            std::cout << "  share " << s << ": " << parts[s].size() << " ids, failed: " << failures[s] << std::endl;
            continue;
        }
        sum += times[s];
        std::cout << "  share " << s << ": " << parts[s].size() << " ids, " << times[s] << " s, " << statements[s]
                  << " statements, longest " << longest[s] << " s" << std::endl;
    }
    state.counters["wall_s"] = wall;
    state.counters["single_connection_sum_s"] = sum;
    state.counters["longest_statement_s"] = *std::max_element(longest.begin(), longest.end());
    state.counters["failed_shares"] = failed;
    if (failed > 0) state.SkipWithError((std::to_string(failed) + " of the shares failed").c_str());
}

// Which provider a built-in belongs to, by the fields it reads.
std::string provider_of(const json& definition) {
    const auto& registries = qm::statistic_catalogue::registries();
    std::set<std::string> fields;
    for (const char* key : {"opportunity", "hit"}) {
        if (!definition.contains(key)) continue;
        const auto named = qm::statistic_predicates::predicate_fields(definition[key]);
        fields.insert(named.begin(), named.end());
    }
    const auto any = [&](const std::set<std::string>& set) {
        return std::any_of(fields.begin(), fields.end(), [&](const std::string& f) { return set.contains(f); });
    };
    if (any(registries.opening_fields)) return "opening";
    if (any(registries.draw_line_fields)) return "draw_line";
    if (any(registries.draw_outcome_fields)) return "draw_outcome";
    if (any(registries.continuation_fields)) return "continuation";
    if (any(registries.contextual_stat_fields)) return "other contextual";
    return definition.value("source", std::string("participant")) == "decision" ? "core decision" : "core participant";
}

// The query plan of `sql`, one step a line, indented under its parent.
std::string query_plan(qm::core::Connection& db, const std::string& sql) {
    if (sql.empty()) return "";
    auto explain = db.prepare("EXPLAIN QUERY PLAN " + sql);
    std::map<int64_t, int> depth;
    std::string out;
    while (explain.step()) {
        const int level = depth[explain.column_int64(1)] + 1;
        depth[explain.column_int64(0)] = level;
        out += std::string(static_cast<std::size_t>(2 * level), ' ') + explain.column_text(3) + "\n";
    }
    return out;
}

// QM_CATALOGUE_IDS (comma-separated) limits the statistics measured alone.
bool chosen(const std::string& id) {
    static const std::set<std::string> ids = [] {
        std::set<std::string> out;
        const char* text = std::getenv("QM_CATALOGUE_IDS");
        std::string rest = text ? text : "";
        for (std::size_t at = 0; at < rest.size();) {
            const std::size_t comma = std::min(rest.find(',', at), rest.size());
            if (comma > at) out.insert(rest.substr(at, comma - at));
            at = comma + 1;
        }
        return out;
    }();
    return ids.empty() || ids.contains(id);
}

struct Alone {
    std::string id, provider;
    double seconds = 0, cpu = 0, longest = 0;
    int64_t statements = 0;
    std::string sql;
};

// Each statistic alone, one connection: its time, statements and longest
// statement as it goes, subtotals per provider, then the ten slowest with
// the plan of their longest statement. QM_PLAN_DIR, when set, receives the
// text and plan of every statistic's longest statement (<id>.sql, <id>.plan).
void BM_ProviderSubtotals(benchmark::State& state, bool hero) {
    auto db = open_reader(database());
    db.exec("BEGIN");
    qm::analytics::Analytics engine(db, false);
    const char* plan_dir = std::getenv("QM_PLAN_DIR");
    std::map<std::string, std::pair<double, int>> subtotals;
    std::vector<Alone> each;
    for (auto _ : state) {
        subtotals.clear();
        each.clear();
        for (const auto& id : qm::statistic_catalogue::registries().order) {
            if (!chosen(id)) continue;
            const json definition = engine.definition(id);
            Alone alone;
            alone.id = id;
            alone.provider = provider_of(definition);
            {
                LongestStatement clock(db, true);
                const auto start = Clock::now();
                const double cpu = bench_cpu::thread_seconds();
                const json result = qm::statistic_evaluation::evaluate(engine, id, filters_of(hero));
                benchmark::DoNotOptimize(result);
                alone.seconds = bench_cpu::wall_seconds_since(start);
                alone.cpu = bench_cpu::thread_seconds() - cpu;
                alone.longest = clock.seconds;
                alone.statements = clock.statements;
                alone.sql = std::move(clock.sql);
            }
            std::cout << "  " << id << " (" << alone.provider << "): " << alone.seconds << " s (CPU " << alone.cpu
                      << " s), " << alone.statements
                      << " statements, longest " << alone.longest << " s" << std::endl;
            if (plan_dir != nullptr) {
                const std::filesystem::path folder(plan_dir);
                std::ofstream(folder / (id + ".sql")) << alone.sql << "\n";
                std::ofstream(folder / (id + ".plan")) << query_plan(db, alone.sql);
            }
            auto& entry = subtotals[alone.provider];
            entry.first += alone.seconds;
            ++entry.second;
            each.push_back(std::move(alone));
        }
    }
    double sum = 0;
    std::cout << (hero ? "hero" : "all players") << " alone, per provider:" << std::endl;
    for (const auto& [provider, entry] : subtotals) {
        std::cout << "  " << provider << ": " << entry.second << " statistics, " << entry.first << " s" << std::endl;
        state.counters[provider + "_s"] = entry.first;
        sum += entry.first;
    }
    std::sort(each.begin(), each.end(), [](const Alone& a, const Alone& b) { return a.seconds > b.seconds; });
    std::cout << "ten slowest:" << std::endl;
    for (std::size_t i = 0; i < std::min<std::size_t>(10, each.size()); ++i) {
        std::cout << "  " << each[i].id << " (" << each[i].provider << "): " << each[i].seconds << " s (CPU "
                  << each[i].cpu << " s), longest "
                  << each[i].longest << " s; its plan:\n"
                  << query_plan(db, each[i].sql);
    }
    state.counters["sum_s"] = sum;
    state.counters["slowest_s"] = each.empty() ? 0 : each.front().seconds;
    db.exec("ROLLBACK");
}

void BM_BatchRouteChunks(benchmark::State& state, bool hero) {
    auto db = open_reader(database());
    db.exec("BEGIN");
    qm::analytics::Analytics engine(db, false);
    const auto& order = qm::statistic_catalogue::registries().order;
    std::vector<double> times;
    LongestStatement clock(db);
    for (auto _ : state) {
        times.clear();
        for (std::size_t first = 0; first < order.size(); first += ROUTE_CHUNK) {
            std::string ids;
            for (std::size_t i = first; i < std::min(order.size(), first + ROUTE_CHUNK); ++i) {
                if (!ids.empty()) ids += ',';
                ids += order[i];
            }
            json request = filters_of(hero);
            request["ids"] = ids;
            const auto start = Clock::now();
            const json answer = qm::statistic_reports::statistic_batch(engine, request, false, false);
            benchmark::DoNotOptimize(answer);
            times.push_back(bench_cpu::wall_seconds_since(start));
        }
    }
    for (std::size_t i = 0; i < times.size(); ++i) {
        std::cout << "  route chunk " << i << ": " << times[i] << " s" << std::endl;
        state.counters["chunk_" + std::to_string(i) + "_s"] = times[i];
    }
    state.counters["longest_statement_s"] = clock.seconds;
    db.exec("ROLLBACK");
}

}  // namespace

BENCHMARK_CAPTURE(BM_CatalogueShares, hero, true)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_CatalogueShares, all_players, false)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_BatchRouteChunks, hero, true)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_ProviderSubtotals, hero, true)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
