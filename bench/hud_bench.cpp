// The HUD answer of one 9-handed table over a large history: generated
// PokerStars hands imported as reviewed own history (Hero is the own
// account), then a 9-seat table of accounts with history as the newest
// hand, and a 9-seat table in another room (imported JSON records).
//   - BM_HudWarm: counter rows present, result cache emptied before each run
//     (the target: under 5 ms per 9-seat table);
//   - BM_HudWarmPlain: the same with a profile of vpip, pfr and pat;
//   - BM_HudCold: counters and result cache emptied before each run;
//   - BM_HudCacheHit: the same request answered from the result cache;
//   - BM_HudManifest: the manifests a client admits;
//   - BM_HudOtherRoom: warm, the other room's table;
//   - BM_HudAfterImport: the first read after 1,000 new own-history hands
//     (the import and the client's new manifest request are not timed; each
//     run adds its hands to the kept database). A new own-history input is
//     a new source review, which moves the ownership policy: every
//     PokerStars counter and coverage is counted again;
//   - BM_HudAfterClubImport: the same for 1,000 new hands of the other
//     room's table (no source review), whose kept coverage takes the new
//     hands instead of being counted again.
// QM_BENCH_PLANS collects the statements of the warm, cold and after-import
// reads with their time and plan (bench/statement_profile.hpp).
// QM_BENCH_HANDS sets the number of generated hands (default 20,000; the
// target is 500,000). The database is kept per hand count in the temporary
// folder for later runs.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "bench/stars_generator.hpp"
#include "bench/statement_profile.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/hud/hud_manifests.hpp"
#include "quill_mark/storage/ownership/hud_ownership.hpp"
#include "quill_mark/hud/hud_populations.hpp"
#include "quill_mark/store/hud_values.hpp"
#include "quill_mark/projections/sidecars.hpp"
#include "quill_mark/store/store.hpp"

namespace {

using nlohmann::json;

constexpr int HUD_BATCH = 1000;

const int HUD_HANDS = [] {
    const char* text = std::getenv("QM_BENCH_HANDS");
    return text ? std::max(HUD_BATCH, std::atoi(text) / HUD_BATCH * HUD_BATCH) : 20000;
}();

const std::array<const char*, 9> NINE = {"rumble1111", "Eisen herz", "cypis28",   "bakter9", "TheLabman",
                                         "Lino19",     "jodarin",    "Scorpio2000", "Hero"};

// Everyone folds to Hero on the button, who raises; the big blind calls,
// draws one and folds to Hero's bet.
std::string nine_handed_stars() {
    std::string out =
        "PokerStars Game #99000000001:  Triple Draw 2-7 Lowball Limit ($0.10/$0.20 USD) - 2024/12/31 12:00:00 ET\n"
        "Table 'Nine Alpha' 9-max Seat #9 is the button\n";
    for (size_t i = 0; i < NINE.size(); ++i)
        out += "Seat " + std::to_string(i + 1) + ": " + NINE[i] + " ($5 in chips) \n";
    out += std::string(NINE[0]) + ": posts small blind $0.05\n" + NINE[1] + ": posts big blind $0.10\n";
    out += "*** DEALING HANDS ***\nDealt to Hero [8s Ts 8h 2s 3s]\n";
    for (size_t i = 2; i < 8; ++i) out += std::string(NINE[i]) + ": folds \n";
    out += "Hero: raises $0.10 to $0.20\n" + std::string(NINE[0]) + ": folds \n" + NINE[1] + ": calls $0.10\n";
    out += "*** FIRST DRAW ***\n" + std::string(NINE[1]) + ": discards 1 card\n";
    out += "Hero: discards 2 cards [8h Ts]\nDealt to Hero [8s 2s 3s] [4d 7c]\n";
    out += std::string(NINE[1]) + ": checks \nHero: bets $0.10\n" + NINE[1] + ": folds \n";
    out += "Uncalled bet ($0.10) returned to Hero\nHero collected $0.43 from pot\nHero: doesn't show hand \n";
    out += "*** SUMMARY ***\nTotal pot $0.45 | Rake $0.02 \n";
    out += "Seat 1: " + std::string(NINE[0]) + " (small blind) folded before the Draw\n";
    out += "Seat 2: " + std::string(NINE[1]) + " (big blind) folded after the 1st Draw\n";
    for (size_t i = 2; i < 8; ++i)
        out += "Seat " + std::to_string(i + 1) + ": " + NINE[i] + " folded before the Draw (didn't bet)\n";
    out += "Seat 9: Hero (button) collected ($0.43)\n\n\n";
    return out;
}

// 9-handed records in room "Club": the blinds post, seat `opener` raises, the
// big blind calls, both draw and the opener takes the pot.
std::string club_records(int hands, int first = 0) {
    json records = json::array();
    for (int h = first; h < first + hands; ++h) {
        json players = json::array();
        for (int i = 0; i < 9; ++i) players.push_back({{"name", NINE[i]}, {"seat", i + 1}, {"stack", 10000}});
        const std::string sb = NINE[0], bb = NINE[1], opener = NINE[2 + h % 7];
        json events = json::array({{{"kind", "post"}, {"actor", sb}, {"amount", 50}, {"phase", 0}},
                                   {{"kind", "post"}, {"actor", bb}, {"amount", 100}, {"phase", 0}}});
        for (int i = 2; i < 9; ++i)
            events.push_back(NINE[i] == opener
                                 ? json{{"kind", "raise"}, {"actor", opener}, {"amount", 200}, {"phase", 0}}
                                 : json{{"kind", "fold"}, {"actor", NINE[i]}, {"phase", 0}});
        events.push_back({{"kind", "fold"}, {"actor", sb}, {"phase", 0}});
        events.push_back({{"kind", "call"}, {"actor", bb}, {"amount", 100}, {"phase", 0}});
        events.push_back({{"kind", "draw"}, {"actor", bb}, {"draw_count", 1 + h % 3}, {"phase", 1}});
        events.push_back({{"kind", "draw"}, {"actor", opener}, {"draw_count", h % 2}, {"phase", 1}});
        events.push_back({{"kind", "check"}, {"actor", bb}, {"phase", 1}});
        events.push_back({{"kind", "bet"}, {"actor", opener}, {"amount", 100}, {"phase", 1}});
        events.push_back({{"kind", "fold"}, {"actor", bb}, {"phase", 1}});
        events.push_back({{"kind", "return"}, {"actor", opener}, {"amount", 100}, {"phase", 1}});
        events.push_back({{"kind", "collect"}, {"actor", opener}, {"amount", 450}, {"phase", 1}});
        char stamp[40];
        std::snprintf(stamp, sizeof stamp, "2024-11-%02dT%02d:%02d:00+00:00", 1 + h / 1440 % 28, h / 60 % 24, h % 60);
        records.push_back({{"schema_version", 1},    {"hand_id", "club-" + std::to_string(h)},
                           {"room", "Club"},         {"variant", "five_card_draw"},
                           {"timestamp", stamp},     {"table_name", "Club Nine"},
                           {"betting", "limit"},     {"currency", "USD"},
                           {"unit_scale", 100},      {"small_blind", 50},
                           {"big_blind", 100},       {"button_seat", 9},
                           {"hero", "Hero"},         {"players", players},
                           {"events", events},       {"complete", true},
                           {"rake", 0}});
    }
    return json{{"hands", records}}.dump();
}

int64_t policy(qm::store::Store& store) {
    return store.ownership_read([](qm::core::Connection& db, const std::function<void()>&) {
        return json(qm::hud_ownership::read_sources(db, nullptr)["policy_revision"]);
    }).get<int64_t>();
}

json own_ticket(qm::store::Store& store, const std::string& text) {
    const int64_t base = policy(store);
    return store.ownership_write([&](qm::core::Connection& db, const std::string& stamp, const std::function<void()>& check) {
        return qm::hud_ownership::resolve_input_sources(db, json::array({qm::core::sha256_hex(text)}), "own_history",
                                                        base, stamp, check);
    })["tickets"][0]["hud_source"];
}

void build(qm::store::Store& store) {
    const int64_t base = policy(store);
    store.ownership_write([&](qm::core::Connection& db, const std::string& stamp, const std::function<void()>& check) {
        return qm::hud_ownership::save_account(db, {{"id", nullptr}, {"room", "PokerStars"}, {"player", "Hero"},
                                                    {"enabled", true}},
                                               0, base, stamp, check);
    });
    std::vector<std::string> texts = stars_bench::pasted_batches(HUD_HANDS, HUD_BATCH, 20261215, 61000000000);
    texts.push_back(nine_handed_stars());
    for (const auto& text : texts) store.import_text(text, "hud-bench.txt", false, nullptr, nullptr, own_ticket(store, text));
    store.import_text(club_records(2000), "club.json");
}

qm::store::Store& bench_store() {
    static std::unique_ptr<qm::store::Store> store = [] {
        qm::sidecars::register_sidecars();
        const std::string path = (std::filesystem::temp_directory_path() /
                                  ("quillmark-hud-bench-" + std::to_string(HUD_HANDS) + ".sqlite3"))
                                     .string();
        const bool fresh = !std::filesystem::exists(path);
        auto opened = std::make_unique<qm::store::Store>(path, nullptr, false);
        if (fresh) build(*opened);
        return opened;
    }();
    return *store;
}

// `profile` names a saved profile; empty: the one the game shows.
json request(const std::string& table, const std::string& profile = "") {
    auto& store = bench_store();
    json selector = {{"table", table}};
    if (!profile.empty()) selector["profile"] = profile;
    const json manifests = qm::hud_values::manifest_answer(store, selector, "user", qm::hud_populations::populations);
    json pins = json::object();
    for (const auto& row : manifests["tables"]) pins[row["binding_id"].get<std::string>()] = row["hud_manifest"]["manifest_id"];
    selector.update({{"expected_dataset", "user"}, {"expected_database_epoch", store.database_epoch},
                     {"expected_hud_manifests", pins.dump()}});
    return selector;
}

void seats(benchmark::State& state, const json& answer) {
    state.counters["seats"] = answer["tables"].empty() ? 0.0 : static_cast<double>(answer["tables"][0]["players"].size());
}

void clear_results(qm::store::Store& store) {
    std::lock_guard guard(store.lock);
    store.hud_results.clear();
}

void warm(benchmark::State& state, const std::string& table, const std::string& profile_name = "") {
    auto& store = bench_store();
    const json params = request(table, profile_name);
    json answer = qm::hud_values::hud(store, params);
    statement_profile::StatementProfile profile(*store.db, "HUD warm " + table + " " + profile_name);
    for (auto _ : state) {
        state.PauseTiming();
        clear_results(store);
        state.ResumeTiming();
        answer = qm::hud_values::hud(store, params);
    }
    seats(state, answer);
}

void BM_HudWarm(benchmark::State& state) { warm(state, "Nine Alpha"); }
BENCHMARK(BM_HudWarm)->Unit(benchmark::kMillisecond);

// Statistics read from counter rows alone (no derived-evidence coverage).
void BM_HudWarmPlain(benchmark::State& state) {
    auto& store = bench_store();
    if (!store.profile_hashes().contains("bench_plain"))
        store.save_profile({{"id", "bench_plain"}, {"name", "Plain"}, {"family", "draw"}, {"stats", {"vpip", "pfr", "pat"}}});
    warm(state, "Nine Alpha", "bench_plain");
}
BENCHMARK(BM_HudWarmPlain)->Unit(benchmark::kMillisecond);

void BM_HudOtherRoom(benchmark::State& state) { warm(state, "Club Nine"); }
BENCHMARK(BM_HudOtherRoom)->Unit(benchmark::kMillisecond);

void BM_HudCold(benchmark::State& state) {
    auto& store = bench_store();
    const json params = request("Nine Alpha");
    json answer;
    statement_profile::StatementProfile profile(*store.db, "HUD cold");
    for (auto _ : state) {
        state.PauseTiming();
        {
            std::lock_guard guard(store.lock);
            store.hud_results.clear();
            store.db->exec("DELETE FROM hud_statistic_cache");
        }
        state.ResumeTiming();
        answer = qm::hud_values::hud(store, params);
    }
    seats(state, answer);
}
BENCHMARK(BM_HudCold)->Unit(benchmark::kMillisecond)->Iterations(3);

// The first read of `table` after each run's `import_more` (not timed).
void after_import(benchmark::State& state, const std::string& table, const std::function<void(qm::store::Store&)>& import_more) {
    auto& store = bench_store();
    json answer = qm::hud_values::hud(store, request(table));
    statement_profile::StatementProfile profile(*store.db, "HUD after import " + table);
    for (auto _ : state) {
        state.PauseTiming();
        import_more(store);
        const json params = request(table);
        state.ResumeTiming();
        answer = qm::hud_values::hud(store, params);
    }
    seats(state, answer);
}

void BM_HudAfterImport(benchmark::State& state) {
    after_import(state, "Nine Alpha", [](qm::store::Store& store) {
        // Fresh hand numbers and cards on every run, so each batch is new.
        const int64_t stored = store.db->query_int64("SELECT COUNT(*) FROM hands").value_or(0);
        const std::string text = stars_bench::pasted_batches(HUD_BATCH, HUD_BATCH, 20261216 + static_cast<uint32_t>(stored),
                                                             70000000000 + stored * 10000)
                                     .front();
        store.import_text(text, "hud-bench-more.txt", false, nullptr, nullptr, own_ticket(store, text));
    });
}
BENCHMARK(BM_HudAfterImport)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_HudAfterClubImport(benchmark::State& state) {
    after_import(state, "Club Nine", [](qm::store::Store& store) {
        const int64_t stored = store.db->query_int64("SELECT COUNT(*) FROM hands WHERE room='Club'").value_or(0);
        store.import_text(club_records(HUD_BATCH, static_cast<int>(stored)), "club-more.json");
    });
}
BENCHMARK(BM_HudAfterClubImport)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_HudCacheHit(benchmark::State& state) {
    auto& store = bench_store();
    const json params = request("Nine Alpha");
    json answer = qm::hud_values::hud(store, params);
    for (auto _ : state) answer = qm::hud_values::hud(store, params);
    seats(state, answer);
}
BENCHMARK(BM_HudCacheHit)->Unit(benchmark::kMillisecond);

void BM_HudManifest(benchmark::State& state) {
    auto& store = bench_store();
    json answer;
    for (auto _ : state)
        answer = qm::hud_values::manifest_answer(store, {{"table", "Nine Alpha"}}, "user",
                                                    qm::hud_populations::populations);
    seats(state, answer);
}
BENCHMARK(BM_HudManifest)->Unit(benchmark::kMillisecond);

}  // namespace
