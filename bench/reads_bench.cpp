// The interactive reads over a large database: the hand list (first page and
// a deep filtered page), the dashboard (hero and one player's perspective)
// and the players read. The database is built once from generated
// PokerStars hands (stars_generator.hpp), parsed, validated and written
// through the real writers the way an import stores them, and kept in the
// temporary folder for later runs. QM_BENCH_HANDS sets the hand count
// (default 100000).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/hand_tables.hpp"
#include "bench/stars_generator.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/hands/engine.hpp"
#include "quill_mark/hands/history_knowledge.hpp"
#include "quill_mark/hands/parser.hpp"
#include "quill_mark/storage/canonical_identity.hpp"
#include "quill_mark/storage/facts.hpp"
#include "quill_mark/storage/game_context.hpp"
#include "quill_mark/storage/history_knowledge_store.hpp"
#include "quill_mark/storage/queries.hpp"
#include "quill_mark/storage/recorded_stakes.hpp"
#include "quill_mark/storage/schema.hpp"
#include "quill_mark/storage/validation_storage.hpp"

namespace {

using nlohmann::json;

const int64_t HANDS = [] {
    const char* text = std::getenv("QM_BENCH_HANDS");
    return text ? std::max<int64_t>(1000, std::atoll(text)) : int64_t{100000};
}();

// Parses, validates and stores one generated chunk; returns hands written.
int64_t store_chunk(qm::core::Connection& db, const std::string& text, qm::core::Statement& insert,
                    qm::facts::FactWriter& writer, qm::history_knowledge_store::KnowledgeWriter& knowledge,
                    qm::game_context::ContextWriter& context, qm::recorded_stakes::StakesWriter& stakes) {
    int64_t written = 0;
    for (const auto& item : qm::parser::parse_text(text)) {
        const json& hand = qm::parser::item_hand(item);
        if (qm::parser::is_parse_error(hand)) continue;
        const std::string raw = hand.value("_raw_text", std::string());
        const auto checked = qm::history_knowledge::validate_source_hand(hand, raw);
        const std::string status(qm::engine::hand_status(checked.validation));
        const auto validation_ordered = qm::engine::to_json(checked.validation);
        const json validation = json::parse(validation_ordered.dump());
        const auto identity = qm::facts::game_identity(hand);
        const std::string digest = qm::canonical_identity::hand_digest(hand);
        insert.reset().clear_bindings();
        insert.bind(1, hand["room"].get<std::string>())
            .bind(2, hand["hand_id"].get<std::string>())
            .bind(3, hand["variant"].get<std::string>())
            .bind(4, qm::facts::indexed_timestamp(hand["timestamp"]))
            .bind(5, hand["table_name"].get<std::string>())
            .bind(6, hand.contains("hero") && hand["hero"].is_string() ? std::optional(hand["hero"].get<std::string>())
                                                                       : std::nullopt)
            .bind(7, hand["currency"].get<std::string>())
            .bind(8, hand["unit_scale"].get<int64_t>())
            .bind(9, status)
            .bind(10, qm::canonical_identity::stable_canonical(hand))
            .bind(11, raw)
            .bind(12, qm::validation_storage::dumps(validation_ordered))
            .bind(13, digest)
            .bind(14, identity.family)
            .bind(15, identity.ruleset_id)
            .run();
        const int64_t row = db.last_insert_rowid();
        knowledge.write_knowledge(row, hand, digest, raw, validation);
        writer.write_roster(row, hand);
        writer.write_facts(row, status == "complete" ? &hand : nullptr, &validation);
        writer.write_table_head(row, &hand);
        context.write(row, hand, digest, raw);
        stakes.write(row, hand, digest, raw);
        ++written;
    }
    return written;
}

const std::string& database() {
    static const std::string path = [] {
        const std::string file = (std::filesystem::temp_directory_path() /
                                  ("quillmark-reads-bench-" + std::to_string(HANDS) + ".sqlite3"))
                                     .string();
        if (std::filesystem::exists(file)) {
            qm::core::Connection db(file);
            const auto marker = db.query_text("SELECT value FROM meta WHERE key='reads_bench_hands'");
            if (marker && *marker == std::to_string(HANDS)) return file;
        }
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file + suffix);
        qm::core::Connection db(file);
        bench_tables::create_schema(db);
        {
            qm::facts::FactWriter writer(db);
            qm::history_knowledge_store::KnowledgeWriter knowledge(db);
            qm::game_context::ContextWriter context(db);
            qm::recorded_stakes::StakesWriter stakes(db);
            auto insert = db.prepare(
                "INSERT INTO hands(room, hand_id, variant, timestamp, table_name, hero, currency, unit_scale, status,"
                " canonical, raw_text, validation, digest, filename, created_at, updated_at, family, ruleset_id)"
                " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, 'bench.txt',"
                " '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', ?14, ?15)");
            std::mt19937 random(20261214);
            stars_bench::Writer generator(random);
            int64_t id = 35839001292, made = 0, written = 0;
            while (written < HANDS) {
                std::string text;
                for (int i = 0; i < 500 && made < HANDS; ++i, ++made) {
                    generator.hand(text, id, stars_bench::GAMES[static_cast<size_t>(made) % stars_bench::GAMES.size()],
                                   static_cast<int>(made));
                    id += 1 + random() % 5000;
                }
                if (text.empty()) break;
                db.exec("BEGIN IMMEDIATE");
                written += store_chunk(db, text, insert, writer, knowledge, context, stakes);
                db.exec("COMMIT");
            }
        }
        db.exec("INSERT OR REPLACE INTO meta(key, value) VALUES ('reads_bench_hands', '" + std::to_string(HANDS) + "')");
        db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        return file;
    }();
    return path;
}

// A read-only connection, as a report snapshot reads.
qm::core::Connection reader() {
    qm::core::OpenOptions options;
    options.read_only = true;
    options.create = false;
    return qm::core::Connection(database(), options);
}

std::string busiest_player(qm::core::Connection& db) {
    return db.query_text("SELECT player FROM player_totals ORDER BY hands DESC LIMIT 1").value_or("");
}

void run(benchmark::State& state, const std::function<json(qm::core::Connection&)>& read) {
    auto db = reader();
    json result;
    for (auto _ : state) {
        result = read(db);
        benchmark::DoNotOptimize(result);
    }
    state.counters["hands_in_db"] = static_cast<double>(db.query_int64("SELECT COUNT(*) FROM hands").value_or(0));
}

void BM_ListHandsFirstPage(benchmark::State& state) {
    run(state, [](auto& db) { return qm::queries::list_hands(db, json::object()); });
}
BENCHMARK(BM_ListHandsFirstPage)->Unit(benchmark::kMillisecond);

void BM_ListHandsDeepFilteredPage(benchmark::State& state) {
    run(state, [](auto& db) {
        return qm::queries::list_hands(
            db, {{"variant", "deuce_triple"}, {"status", "complete"}, {"limit", 100}, {"offset", 5000}});
    });
}
BENCHMARK(BM_ListHandsDeepFilteredPage)->Unit(benchmark::kMillisecond);

void BM_ListHandsPlayerPage(benchmark::State& state) {
    auto probe = reader();
    const std::string player = busiest_player(probe);
    run(state, [&](auto& db) { return qm::queries::list_hands(db, {{"player", player}, {"offset", 200}}); });
}
BENCHMARK(BM_ListHandsPlayerPage)->Unit(benchmark::kMillisecond);

void BM_ListHandsPlayerSearch(benchmark::State& state) {
    auto probe = reader();
    const std::string player = busiest_player(probe);
    run(state, [&](auto& db) {
        return qm::queries::list_hands(db, {{"player", player}, {"q", "Table"}, {"offset", 200}});
    });
}
BENCHMARK(BM_ListHandsPlayerSearch)->Unit(benchmark::kMillisecond);

void BM_DashboardHero(benchmark::State& state) {
    run(state, [](auto& db) { return qm::queries::dashboard(db, json::object()); });
}
BENCHMARK(BM_DashboardHero)->Unit(benchmark::kMillisecond);

void BM_DashboardPlayer(benchmark::State& state) {
    auto probe = reader();
    const std::string player = busiest_player(probe);
    run(state, [&](auto& db) { return qm::queries::dashboard(db, {{"player", player}}); });
}
BENCHMARK(BM_DashboardPlayer)->Unit(benchmark::kMillisecond);

void BM_PlayerDirectory(benchmark::State& state) {
    run(state, [](auto& db) { return qm::queries::player_directory(db, json::object()); });
}
BENCHMARK(BM_PlayerDirectory)->Unit(benchmark::kMillisecond);

// The players part of the dashboard alone: statistics from the running
// totals, whose showdown hits are counted from the facts.
void BM_StatisticsForSelectionHero(benchmark::State& state) {
    run(state, [](auto& db) {
        const json request = qm::queries::normalized(json::object());
        return qm::queries::stats_for_selection(db, qm::queries::selection(request, "complete"), std::nullopt, 0,
                                                request);
    });
}
BENCHMARK(BM_StatisticsForSelectionHero)->Unit(benchmark::kMillisecond);

void BM_StatisticsForSelectionPlayer(benchmark::State& state) {
    auto probe = reader();
    const std::string player = busiest_player(probe);
    run(state, [&](auto& db) {
        const json request = qm::queries::normalized(json{{"player", player}});
        return qm::queries::stats_for_selection(db, qm::queries::selection(request, "complete"), player, 0, request);
    });
}
BENCHMARK(BM_StatisticsForSelectionPlayer)->Unit(benchmark::kMillisecond);

}  // namespace
