// A Saved Research card run beside the report it runs, over a copy of the
// large read database (reads_database.hpp; the kept one is only read, the
// copy gains the workbook table and one workbook, and is removed at exit).
// The card asks vpip of the hero's busiest exact game, by holding:
// - BM_WorkbookCardRun: the service's run of card "a" on a read snapshot
//   (pin check, record read and validation, the card's pins hydrated again,
//   run options, then the question);
// - BM_WorkbookCardReport: `execute_question` alone with the same arguments.
// `group` 1 asks it of a frozen group of 1,000 accounts (the game's players
// and unseen ones) instead of the hero alone.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/reads_database.hpp"
#include "quill_mark/research/research_questions.hpp"
#include "quill_mark/research/research_workbook_service.hpp"
#include "quill_mark/research/research_workbooks.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/storage/schema/migrations.hpp"
#include "tests/support/workbook_question.hpp"

namespace {

using nlohmann::json;
namespace wb = qm::research_workbooks;

// One value serves the request's expected_source_revision, the service call and the bare
// Execution, so the pin in the request agrees with the revision the service is given.
constexpr const char* CARD_SOURCE = "bench-source";

// The two ids differ only in their last digit, which lets both populations keep a record at
// version 1 in the same table.
std::string card_workbook_id(bool group) {
    return group ? "workbook_00000000000000000000000000000002" : "workbook_00000000000000000000000000000001";
}

// The copy with one workbook of each population, made once per process.
class WorkbookCopy {
public:
    // Works in stages that build on each other: copy the database, pick the hero's game, build a
    // roster around it, then store one workbook per population. The connection is local, so it is
    // closed before a benchmark opens its own reader on the path.
    WorkbookCopy() {
        const std::string source = reads_bench::kept_database();
        path = (std::filesystem::temp_directory_path() / "quillmark-workbook-run.sqlite3").string();
        // The path is fixed, and copy_file throws when its target exists, so a copy left by an
        // interrupted run has to go first.
        reads_bench::remove_database(path);
        std::filesystem::copy_file(source, path);
        // Commits not yet checkpointed live only in the write-ahead log. Without it beside the
        // copy, SQLite would open an older state of the database.
        if (std::filesystem::exists(source + "-wal")) std::filesystem::copy_file(source + "-wal", path + "-wal");
        qm::core::Connection db(path);
        // Counts the hero's participant rows per exact game and keeps the largest group. With no
        // such row there is nothing to ask about, and the process aborts.
        auto game = db.prepare(
            "SELECT h.room,h.family,h.variant,h.ruleset_id,h.currency,h.unit_scale FROM participant_facts p JOIN hands h "
            "ON h.id=p.hand_row_id WHERE p.player='Hero' GROUP BY 1,2,3,4,5,6 ORDER BY COUNT(*) DESC LIMIT 1");
        if (!game.step()) std::abort();
        room = game.column_text(0);
        // The first six values come from the chosen row; betting and game_kind are fixed here and
        // play no part in the ranking above.
        filters = {{"room", room},           {"family", game.column_text(1)},   {"variant", game.column_text(2)},
                   {"ruleset_id", game.column_text(3)}, {"currency", game.column_text(4)},
                   {"unit_scale", game.column_int64(5)}, {"betting", "limit"},  {"game_kind", "cash"}};
        json members = json::array();
        auto players = db.prepare(
            "SELECT DISTINCT p.player FROM participant_facts p JOIN hands h ON h.id=p.hand_row_id WHERE h.variant=?1 "
            "ORDER BY 1");
        players.bind(1, filters["variant"].get<std::string>());
        while (players.step()) members.push_back({{"room", room}, {"player", players.column_text(0)}});
        // Tops the roster up to 1,000 and adds nothing if it is already that long. With 300
        // players found, for example, it appends unseen0000 to unseen0699.
        for (int i = 0; members.size() < 1000; ++i) {
            char player[24];
            std::snprintf(player, sizeof player, "unseen%04d", i);
            members.push_back({{"room", room}, {"player", player}});
        }
        // One room: sorted by player, as a frozen roster is hashed.
        std::sort(members.begin(), members.end(),
                  [](const json& a, const json& b) { return a["player"].get<std::string>() < b["player"].get<std::string>(); });
        // The stored alias and the group card below are built from the same sorted members, so the
        // card's revision and membership hash describe the roster in this row.
        db.prepare("INSERT INTO player_aliases(id, name, data, updated_at, deleted) VALUES ('regs', 'Regulars', ?1, "
                   "'2026-01-01T00:00:00+00:00', 0)")
            .bind(1, json{{"id", "regs"}, {"name", "Regulars"}, {"kind", "group"}, {"members", members}}.dump())
            .run();
        // Installs the schema as one transaction. The workbook inserts further down run after the
        // commit, each in its own implicit transaction.
        db.exec("BEGIN");
        wb::install_schema(db);
        db.exec("COMMIT");
        // Read from the copy itself, then written into each record's context and sent with each
        // request, so the two agree.
        epoch = qm::migrations::meta_value(db, "database_epoch").value_or("");
        qm::analytics::Analytics engine(db, false);
        wb::Cards cards(db, engine);
        const json vpip = engine.definition("vpip", 1);
        for (const bool group : {false, true}) {
            json card = qm::testing::workbook_question();
            // Lays this bench's key, definition pin and presentation over the shared test
            // question. The key has to stay "a", because run_body asks for the card by that name.
            card.update({{"key", "a"},
                         {"label", "Hero opening"},
                         {"definition",
                          {{"id", "vpip"}, {"version", 1}, {"definition_hash", qm::hud_manifest::canonical_hash(vpip)}}},
                         {"presentation",
                          {{"metric", "observations"}, {"dimension", "holding"}, {"group_limit", 10}, {"samples_mode", "hits"}}}});
            // A copy, so the player set for one population does not leak into the shared filters.
            json scope = filters;
            scope["player"] = group ? "" : "Hero";
            card["filters"] = qm::query_filters::QueryFilters::parse(scope).to_json();
            if (group) {
                // Works the revision out from the same four alias fields as were stored, instead
                // of reading the row back.
                const json resolved = qm::alias_scope::normalize_alias(
                    {{"id", "regs"}, {"name", "Regulars"}, {"kind", "group"}, {"members", members}});
                card["population"] = {{"kind", "group"},
                                      {"alias_id", "regs"},
                                      {"alias_revision", resolved["revision"]},
                                      {"membership_hash", qm::hud_manifest::canonical_hash({{"members", members}})}};
            } else {
                card["population"] = {{"kind", "account"}, {"room", room}, {"player", "Hero"}};
            }
            json record = {{"schema_version", 1},
                           {"id", card_workbook_id(group)},
                           {"version", 1},
                           {"name", group ? "Regulars" : "Hero"},
                           {"context", {{"dataset", "user"}, {"database_epoch", epoch}}},
                           {"cards", json::array({cards.hydrate(card)})},
                           {"created_at", "2026-01-02T03:04:05+00:00"},
                           {"updated_at", "2026-01-02T03:04:05+00:00"},
                           {"deleted", false}};
            // Must come after every other field is set, since a later change would leave the hash
            // stale. The right side is evaluated first, so the hash is taken before the
            // record_hash key exists.
            record["record_hash"] = wb::record_hash(record);
            // There is no column list, so the values must follow the table's own order: id,
            // version, name, name_key, body, deleted, created_at, updated_at. The literal version
            // and times repeat those inside the record.
            db.prepare("INSERT INTO research_workbook_revisions VALUES (?1, 1, ?2, ?3, ?4, 0, "
                       "'2026-01-02T03:04:05+00:00', '2026-01-02T03:04:05+00:00')")
                .bind(1, record["id"].get<std::string>())
                .bind(2, record["name"].get<std::string>())
                .bind(3, wb::name_key(record["name"].get<std::string>()))
                .bind(4, wb::body_text(record))
                .run();
            records[group ? 1 : 0] = record;
        }
    }
    ~WorkbookCopy() { reads_bench::remove_database(path); }

    // Takes the id and both hashes from the stored record, so the pins match what was inserted.
    // The view must stay equal to the one in BM_WorkbookCardReport, or the two benchmarks would
    // time different questions.
    json run_body(bool group) const {
        const json& record = records[group ? 1 : 0];
        return {{"expected_dataset", "user"},
                {"expected_database_epoch", epoch},
                {"id", record["id"]},
                {"schema_version", 1},
                {"expected_version", 1},
                {"expected_record_hash", record["record_hash"]},
                {"card", "a"},
                {"view", {{"dimension", "holding"}, {"group_limit", 10}, {"group_offset", 0}, {"group_search", ""}}},
                {"refinements", json::array()},
                {"expected_generation", nullptr},
                {"expected_retrospective_generation", nullptr},
                {"expected_question_hash", record["cards"][0]["question_hash"]},
                {"expected_source_revision", CARD_SOURCE}};
    }

    std::string path;
    std::string room;
    std::string epoch;
    json filters;
    // Index 0 is the account record and 1 the group record, each complete with its hydrated card
    // and hash.
    json records[2];
};

// Built on the first call and shared by later ones. Both benchmarks call it before their timed
// loop, so the copying is not measured.
WorkbookCopy& workbook_copy() {
    static WorkbookCopy copy;
    return copy;
}

void BM_WorkbookCardRun(benchmark::State& state) {
    const bool group = state.range(0) == 1;
    WorkbookCopy& copy = workbook_copy();
    auto db = reads_bench::reader(copy.path);
    // One transaction spans the warm-up and the timed runs, so they all read the same state of the
    // database.
    db.exec("BEGIN");
    qm::analytics::Analytics engine(db, false);
    qm::research_workbook_service::ResearchWorkbooks service(db, engine);
    const json body = copy.run_body(group);
    // One run first, so both sides read a warm page cache.
    nlohmann::ordered_json result = service.research(body, "user", CARD_SOURCE);
    for (auto _ : state) {
        result = service.research(body, "user", CARD_SOURCE);
        benchmark::DoNotOptimize(result);
    }
    // Taken from the last answer. A pair with the same `group` should show the same number here, a
    // quick check that both sides asked the same thing.
    state.counters["opportunities"] = result["counts"].value("opportunities", 0.0);
    db.exec("COMMIT");
}

void BM_WorkbookCardReport(benchmark::State& state) {
    const bool group = state.range(0) == 1;
    WorkbookCopy& copy = workbook_copy();
    auto db = reads_bench::reader(copy.path);
    db.exec("BEGIN");
    const json& card = copy.records[group ? 1 : 0]["cards"][0];
    json question = json::object();
    // Keeps just the fields that make up the question. The card is const, and operator[] on a
    // const json object must not be given a missing key, so the stored card has to hold each one.
    for (const auto key : qm::research_questions::QUESTION) question[std::string(key)] = card[std::string(key)];
    // Repeats by hand what run_body sends: the same view, source revision, dataset and epoch, with
    // the population from the stored card.
    qm::research_questions::Execution run{
        .population = card["population"],
        .view = {{"dimension", "holding"}, {"group_limit", 10}, {"group_offset", 0}, {"group_search", ""}},
        .source_revision = CARD_SOURCE,
        .dataset = "user",
        .epoch = copy.epoch,
    };
    // Untimed warm-up, as in the service benchmark. The definition body comes straight from the
    // hydrated card, so no record is read or validated here.
    nlohmann::ordered_json result = qm::research_questions::execute_question(db, card["definition"]["body"], question, run);
    for (auto _ : state) {
        result = qm::research_questions::execute_question(db, card["definition"]["body"], question, run);
        benchmark::DoNotOptimize(result);
    }
    state.counters["opportunities"] = result["counts"].value("opportunities", 0.0);
    db.exec("COMMIT");
}

// Interleaved, so each pair reads the same warm cache and the same load.
BENCHMARK(BM_WorkbookCardReport)->ArgName("group")->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3)
    ->MeasureProcessCPUTime()->UseRealTime();
// Wall time decides the reported figure, while the CPU column covers the whole process, including
// threads other than the benchmark's own.
BENCHMARK(BM_WorkbookCardRun)->ArgName("group")->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3)
    ->MeasureProcessCPUTime()->UseRealTime();
// The second pair repeats the first with argument 1, which selects the group record.
BENCHMARK(BM_WorkbookCardReport)->ArgName("group")->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)
    ->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_WorkbookCardRun)->ArgName("group")->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)
    ->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
