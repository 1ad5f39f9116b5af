// The derived participant columns (legacy, opening, recorded 3-bet,
// draw-outcome) and the decision columns, each summed
// over one player's player-hands. The facts tables are generated directly
// (three players a hand, the measured player in every hand, about a dozen
// betting decisions and six draws a hand) with their real layouts and
// indexes, and kept in the temporary folder for later runs. QM_BENCH_HANDS
// sets the hand count (default 500000). Each query plan is printed once;
// none may scan decision_facts. The draw-line and draw-outcome columns read
// an empty statement-local source-event relation here: these figures are
// the columns' own cost, apart from materialising the hands' events. Each
// hand also has its digest, the stack-depth rows the recorded 3-bet columns
// read, and the research context's snapshot of every pre-draw decision (the
// opponents not yet folded) for the blind proofs.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <set>
#include <string>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"
#include "quill_mark/statistics/statistic_catalogue.hpp"
#include "quill_mark/storage/schema/layout.hpp"
#include "quill_mark/statistics/queries.hpp"
#include "quill_mark/storage/schema/schema.hpp"

namespace {

namespace catalogue = qm::statistic_catalogue;

// Text that is not a number becomes 0 in atoll and is then raised to the floor of 1000, as any
// smaller count is.
const int64_t COLUMN_HANDS = [] {
    const char* text = std::getenv("QM_BENCH_HANDS");
    return text ? std::max<int64_t>(1000, std::atoll(text)) : int64_t{500000};
}();

constexpr const char* PLAYER = "Measured";

// The hand count and the layout version are both in the name, because columns_database() only asks
// whether the file exists. A change to what generate() writes needs a new version here, or an
// older file would be reused as it is.
std::string database_path() {
    // v4: with the hand digests, stack-depth and research-context rows, and
    // the draws the draw-line columns read.
    return (std::filesystem::temp_directory_path() /
            ("quillmark_statistic_columns_v4_" + std::to_string(COLUMN_HANDS) + ".sqlite3"))
        .string();
}

// Builds the database under a ".partial" name and renames it as the last step, so a run that stops
// halfway leaves no file that columns_database() would accept. The next run deletes the leftover
// and starts again.
void generate(const std::string& path) {
    const std::string partial = path + ".partial";
    std::filesystem::remove(partial);
    qm::core::Connection db(partial);
    // With no journal and no syncing a crash can ruin the file, which costs nothing here: until
    // the rename it is only a partial file that gets rebuilt.
    db.exec("PRAGMA journal_mode=OFF");
    db.exec("PRAGMA synchronous=OFF");
    db.exec(std::string(qm::schema::PARTICIPANT_FACTS_DDL));
    db.exec(qm::layout::render_template(qm::schema::DECISION_DDL, "decision_facts"));
    // Only what the recorded 3-bet columns and the blind proofs read of the
    // wide hands row and the research tables.
    db.exec("CREATE TABLE hands(id INTEGER PRIMARY KEY, digest TEXT NOT NULL)");
    db.exec("CREATE TABLE stack_depth_hands(hand_row_id INTEGER PRIMARY KEY,source_digest TEXT NOT NULL,"
            "format_version INTEGER NOT NULL,research_format INTEGER NOT NULL,state TEXT NOT NULL,reason TEXT,"
            "decision_count INTEGER NOT NULL)");
    db.exec("CREATE TABLE stack_depth_decisions(hand_row_id INTEGER NOT NULL,player TEXT NOT NULL,"
            "event_index INTEGER NOT NULL,actor_state TEXT NOT NULL,effective_state TEXT NOT NULL,actor_stack INTEGER,"
            "effective_stack INTEGER,big_blind INTEGER,pot_before INTEGER,live_opponents INTEGER,reason TEXT,"
            "PRIMARY KEY(hand_row_id,player,event_index))");
    // Takes just the tables with this prefix; any other kind of object in the list is left out.
    for (const auto& object : qm::stat_research_projection::expected_objects()) {
        if (object.type == "table" && object.name.starts_with("stat_research_")) db.exec(object.ddl);
    }
    db.exec("BEGIN");
    auto participant = db.prepare(
        "INSERT INTO participant_facts VALUES (?1, ?2, 'Room', 'draw', 'deuce_triple', 'deuce_triple', 'USD', 100,"
        " '2024-01-01T00:00:00+00:00', 'Table', ?3, ?4, 0, 0, 0, 0, 2, 'limit', 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0,"
        " '{}')");
    // The parameter numbers do not follow the column order: ?12, the number of cards drawn, comes
    // before ?11, the position. Check the bind numbers below against this text when changing
    // either.
    auto decision = db.prepare(
        "INSERT INTO decision_facts VALUES (?1, ?2, ?3, ?4, NULL, NULL, NULL, ?5, ?6, ?7, ?8, ?9, ?10, ?12, NULL, ?11)");
    // The digest is the hand number padded with zeros to 64 digits. The research row below uses
    // the same format, so the two digests of a hand are equal.
    auto hand_row = db.prepare("INSERT INTO hands VALUES (?1, printf('%064d', ?1))");
    auto research_hand =
        db.prepare("INSERT INTO stat_research_hands VALUES (?1, printf('%064d', ?1), 3, 'known', NULL, 13)");
    auto snapshot = db.prepare(
        "INSERT INTO stat_research_decisions VALUES (?1, ?2, ?3, '', '', '', '', '', '', '', '', '', '', '', ?4)");
    // A fixed seed, with plain remainders in place of library distributions, gives the same rows
    // for the same hand count. Adding or removing a call to random() changes all the rows after
    // it.
    std::mt19937_64 random(7);
    const char* names[] = {PLAYER, "Second", "Third"};
    const char* positions[] = {"BTN", "SB", "BB"};
    const char* preflop[] = {"fold", "call", "raise", "call", "raise", "check"};
    const char* later[] = {"check", "bet", "call", "raise", "fold"};
    for (int64_t hand = 1; hand <= COLUMN_HANDS; ++hand) {
        // Shifts the positions by one seat each hand: in hand 1 the shift is 1, so the measured
        // player is SB, the second BB and the third BTN.
        const int rotate = static_cast<int>(hand % 3);
        for (int seat = 0; seat < 3; ++seat) {
            participant.reset().bind(1, hand).bind(2, names[seat]).bind(3, seat + 1).bind(4, positions[(seat + rotate) % 3]).run();
        }
        hand_row.reset().bind(1, hand).run();
        research_hand.reset().bind(1, hand).run();
        // Folds only shorten the later snapshots. A folded seat still gets its decision rows, so
        // each hand has the same number of rows whatever the random actions are.
        std::set<std::string> folded;
        int64_t event = 2;
        int64_t pot = 3;
        // -1 means no draw yet, which holds throughout phase 0 and is stored as NULL.
        int64_t drawn[3] = {-1, -1, -1};
        for (int phase = 0; phase <= 2; ++phase) {
            int64_t aggressions = 0;
            // Phase 0 has no draw, so the loop is skipped there; later phases write one draw row a
            // seat before their betting.
            for (int seat = 0; phase > 0 && seat < 3; ++seat) {
                drawn[seat] = static_cast<int64_t>(random() % 4);
                decision.reset().bind(1, hand).bind(2, event++).bind(3, names[seat]).bind(4, int64_t{phase})
                    .bind(5, std::string("draw")).bind(6, int64_t{0}).bind(7, pot).bind(8, int64_t{200})
                    .bind(9, int64_t{0}).bind(10, int64_t{0}).bind(11, positions[(seat + rotate) % 3])
                    .bind(12, drawn[seat]).run();
            }
            // Makes 5 + 4 + 4 = 13 betting rows, and with the six draws 19 rows a hand, at event
            // indexes 2 to 20.
            const int decisions = phase == 0 ? 5 : 4;
            for (int i = 0; i < decisions; ++i) {
                const int seat = static_cast<int>((i + rotate) % 3);
                const char* kind = phase == 0 ? preflop[random() % 6] : later[random() % 5];
                const std::string_view kind_text(kind);
                // A check or bet faces nothing; the other actions face 0 to 7. A call, bet or
                // raise then puts in that plus 2: a raise facing 3 adds 5, so a pot of 3 is stored
                // as 3 in this row and is 8 for the next.
                const int64_t facing = kind_text == "check" || kind_text == "bet" ? 0 : static_cast<int64_t>(random() % 8);
                const int64_t amount = kind_text == "fold" || kind_text == "check" ? 0 : facing + 2;
                decision.reset().bind(1, hand)
                    .bind(2, event++)
                    .bind(3, names[seat])
                    .bind(4, int64_t{phase})
                    .bind(5, std::string(kind))
                    .bind(6, amount)
                    .bind(7, pot)
                    .bind(8, int64_t{200})
                    .bind(9, facing)
                    .bind(10, aggressions)
                    .bind(11, positions[(seat + rotate) % 3]);
                // Bound in both branches, because sqlite3_reset alone keeps old bindings and an
                // earlier hand's draw count could otherwise end up in this row.
                if (drawn[seat] >= 0) {
                    decision.bind(12, drawn[seat]);
                } else {
                    decision.bind(12, nullptr);
                }
                decision.run();
                if (phase == 0) {
                    std::string live;
                    for (const char* other : names) {
                        // Compares pointers, not text, which works because both come from the
                        // names array.
                        if (other == names[seat] || folded.contains(other)) continue;
                        live += std::string(live.empty() ? "" : ",") + "{\"player\":\"" + other + "\",\"draws\":[]}";
                    }
                    // The decision's own bind has already moved event on, so event - 1 is the
                    // index of the row just written and the two rows can be joined.
                    snapshot.reset().bind(1, hand).bind(2, names[seat]).bind(3, event - 1)
                        .bind(4, "{\"opponent_prior_draws\":[" + live + "]}").run();
                    if (kind_text == "fold") folded.insert(names[seat]);
                }
                // The pot and the raise count change only after the row is written, so each row
                // holds the state before its action. The pot runs through the whole hand, while
                // the count starts again in each phase.
                pot += amount;
                if (kind_text == "bet" || kind_text == "raise") ++aggressions;
            }
        }
        // Commits in batches and opens the next transaction at once, so the COMMIT after the loop
        // has one to close even when the count is a multiple of 50000.
        if (hand % 50000 == 0) {
            db.exec("COMMIT");
            db.exec("BEGIN");
        }
    }
    db.exec("COMMIT");
    // Both copies read rows inserted above, so they must come after the loop. The second takes
    // draw rows as well as betting rows and uses the actor's own stack as the effective stack.
    db.exec("INSERT INTO stack_depth_hands SELECT id, digest, 1, 3, 'known', NULL, 0 FROM hands");
    db.exec("INSERT INTO stack_depth_decisions SELECT hand_row_id, player, event_index, 'known', 'known', "
            "stack_before, stack_before, 2, pot_before, 2, NULL FROM decision_facts");
    // Building the indexes after the load is cheaper than updating them on every insert, and
    // ANALYZE comes after them so that its figures cover them for the query planner.
    db.exec(std::string(qm::schema::PARTICIPANT_PLAYER_INDEX));
    db.exec(std::string(qm::schema::DECISIONS_PLAYER_HAND_INDEX));
    db.exec("ANALYZE");
    std::filesystem::rename(partial, path);
}

// Opened on the first call and shared by all the benchmarks. That call may generate the whole
// database, so it has to happen outside a timed loop, as it does in run().
qm::core::Connection& columns_database() {
    static qm::core::Connection db = [] {
        const std::string path = database_path();
        if (!std::filesystem::exists(path)) generate(path);
        qm::core::Connection db(path);
        // A negative cache_size is in KiB, so this is 64 MiB.
        db.exec("PRAGMA cache_size=-65536");  // as the store's connection
        return db;
    }();
    return db;
}

void show_plan(const std::string& sql) {
    auto plan = columns_database().prepare("EXPLAIN QUERY PLAN " + sql);
    plan.bind(1, std::string(PLAYER));
    bool scans = false;
    std::string text;
    while (plan.step()) {
        const std::string detail = plan.column_text(3);
        text += "    " + detail + "\n";
        // These are prefix tests, so a table or alias that merely begins with one of the letters
        // counts too, as does a scan through an index. They are case-sensitive, so "SCAN CONSTANT
        // ROW" does not match. A match changes the printed heading and does not fail the run.
        scans = scans || detail.starts_with("SCAN d") || detail.starts_with("SCAN decision_facts") ||
                detail.starts_with("SCAN f") || detail.starts_with("SCAN v") || detail.starts_with("SCAN o") ||
                detail.starts_with("SCAN c");
    }
    std::cerr << (scans ? "PLAN SCANS decision_facts:\n" : "plan:\n") << text;
}

// Opens the database and prints the plan before the timed loop, so neither is measured. Preparing
// the statement is inside the loop and is measured.
void run(benchmark::State& state, const std::string& sql) {
    auto& db = columns_database();
    static std::set<std::string> shown;
    if (shown.insert(sql).second) show_plan(sql);
    int64_t rows = 0;
    for (auto _ : state) {
        auto statement = db.prepare(sql);
        statement.bind(1, std::string(PLAYER));
        // One step is enough: a SUM without GROUP BY returns exactly one row, and computing it
        // reads all the player's rows.
        statement.step();
        benchmark::DoNotOptimize(statement.column_value(0));
        // Counts hands and not decision rows, for the decision columns too, so that the rates of
        // both groups compare. Three iterations at the default size count 1,500,000.
        rows += COLUMN_HANDS;
    }
    state.counters["player_hands"] = static_cast<double>(COLUMN_HANDS);
    state.counters["player_hands_per_s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}

// No events: the columns' own cost.
constexpr const char* NO_SOURCE_EVENTS =
    "WITH statistic_source_events AS MATERIALIZED (SELECT NULL AS hand_row_id, NULL AS event_index, NULL AS actor, "
    "NULL AS kind, NULL AS automatic WHERE 0) ";

void register_all() {
    for (const auto& [field, column] : catalogue::registries().derived_columns) {
        if (field.starts_with("hybrid_")) continue;  // the same plans on betting_round
        const std::string sql = std::string(NO_SOURCE_EVENTS) + "SELECT SUM(" + catalogue::column_expression(column) +
                                ") FROM participant_facts p WHERE p.player = ?1";
        // The lambda holds its own copy of the SQL, since it runs long after this loop has ended.
        benchmark::RegisterBenchmark(("column/" + field).c_str(), [sql](benchmark::State& state) { run(state, sql); })
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3);
    }
    for (const auto& [field, expression] : catalogue::registries().decision_derived_columns) {
        // The join gives the sum one term for each of the player's decision rows, draws included,
        // where the query above has one for each hand.
        const std::string sql = std::string(NO_SOURCE_EVENTS) + "SELECT SUM(" + expression +
                                ") FROM participant_facts e JOIN decision_facts d ON d.player = e.player AND "
                                "d.hand_row_id = e.hand_row_id WHERE e.player = ?1";
        benchmark::RegisterBenchmark(("decision_column/" + field).c_str(),
                                     [sql](benchmark::State& state) { run(state, sql); })
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3);
    }
}

// The comma expression runs the registration while the program's globals are set up, so the
// benchmarks are known before main starts; the value itself is just true.
const bool REGISTERED = (register_all(), true);

}  // namespace
