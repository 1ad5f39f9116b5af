// Situation selectors over the large read database (reads_database.hpp;
// QM_BENCH_HANDS sets its size): one player's player-hands counted through
// each compiled form, and the cost of the statement-local source-event
// relation. Each figure prints the player-hands looked at, how many the
// selector kept, and how many plan steps scan decision_facts (must be 0).

#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/reads_database.hpp"
#include "quill_mark/statistics/statistic_source_events.hpp"
#include "quill_mark/statistics/study_filters.hpp"

namespace {

using nlohmann::json;
using qm::core::SqlValue;

// The count key is written only when a count is passed, so draw(2) leaves it out altogether while
// draw(1, 0) carries a count of 0. Zero is a real condition here and must not be folded into
// "absent".
json draw(int round, std::optional<int> count = std::nullopt) {
    json out = {{"schema_version", 1}, {"evaluation_version", 1}, {"mode", "draw"}, {"round", round}};
    if (count) out["count"] = *count;
    return out;
}

// Only the stage, the actions and the facing vary; the family is fixed to "draw". A caller that
// leaves facing out gets "any", which is why CALL below has to pass "positive" itself.
json betting(int stage, const std::vector<std::string>& actions, const std::string& facing = "any") {
    return {{"schema_version", 1}, {"evaluation_version", 1}, {"mode", "betting"}, {"family", "draw"},
            {"stage", stage},      {"actions", actions},      {"facing", facing}};
}

// The schema_version goes with the mode: the atoms above use 1, a group 3 and a sequence 5. A
// braced list of selector objects passed as children turns into a JSON array, because none of its
// elements is a key and value pair.
json group(const std::string& op, const json& children) {
    return {{"schema_version", 3}, {"evaluation_version", 1}, {"mode", "group"}, {"op", op}, {"children", children}};
}

// Every call below passes one gap fewer than it has steps, a gap lying between two neighbouring
// steps: three steps take two gaps. A single gap in braces, {"later"}, still becomes an array of
// one string.
json sequence(const json& steps, const json& gaps) {
    return {{"schema_version", 5}, {"evaluation_version", 1}, {"mode", "sequence"},
            {"family", "draw"},    {"steps", steps},          {"gaps", gaps}};
}

// Keeps the SQL text and its values beside the statement they were bound to, because
// decision_scans prepares the same text again behind EXPLAIN QUERY PLAN and binds the same values.
struct PreparedSituation {
    qm::core::Statement statement;
    std::string sql;
    std::vector<SqlValue> values;
};

// The player's placeholder stands before the compiled condition in the text, so the player must
// also come first in the values, with the compiled values following in their own order.
PreparedSituation prepare(qm::core::Connection& db, const std::string& player, const json& selector) {
    const auto compiled = qm::study_filters::compile_situation(selector);
    PreparedSituation out;
    out.sql = "SELECT COUNT(*) FROM participant_facts p WHERE p.player=? AND " + compiled.sql;
    out.values = {SqlValue(player)};
    out.values.insert(out.values.end(), compiled.values.begin(), compiled.values.end());
    out.statement = db.prepare(out.sql);
    // SQLite numbers its parameters from 1, so values[0] goes to parameter 1.
    for (size_t i = 0; i < out.values.size(); ++i) out.statement.bind(static_cast<int>(i + 1), out.values[i]);
    return out;
}

// Plan steps that walk decision_facts (under any of the compiled forms'
// aliases) instead of seeking it through an index.
int decision_scans(qm::core::Connection& db, const std::string& sql, const std::vector<SqlValue>& values) {
    // EXPLAIN QUERY PLAN returns the plan's steps as rows without running the query, so this check
    // costs little even for a selector that is slow to count.
    auto plan = db.prepare("EXPLAIN QUERY PLAN " + sql);
    for (size_t i = 0; i < values.size(); ++i) plan.bind(static_cast<int>(i + 1), values[i]);
    int scans = 0;
    while (plan.step()) {
        // Column 3 of a plan row is its readable detail, such as "SCAN study_d USING INDEX ..." or
        // "SEARCH p USING ...". A walk through a whole index also begins with SCAN and is counted
        // too; SEARCH steps are skipped.
        const std::string detail = plan.column_text(3);
        if (!detail.starts_with("SCAN ")) continue;
        // Takes the word after "SCAN ". In "SCAN study_d USING INDEX ..." the next space is at 12,
        // so 7 characters from position 5 give "study_d". With no further space the length is huge
        // and substr stops at the end of the text.
        const std::string table = detail.substr(5, detail.find(' ', 5) - 5);
        // The whole name is compared, so "d" matches only the alias d and not the longer names
        // beginning with it. A new alias for decision_facts in a compiled form has to be added
        // here, or its scans go uncounted.
        for (const char* alias : {"d", "study_d", "study_draw", "study_bet", "study_next", "study_opponent_bet",
                                  "study_opponent_draw", "study_opponent_next", "study_opponent_fold",
                                  "study_sequence_fact", "decision_facts"}) {
            if (table == alias) ++scans;
        }
    }
    return scans;
}

// Preparing, the total and the plan check all stay outside the loop, so the time covers only
// running the compiled count.
void BM_Situation(benchmark::State& state, json selector) {
    auto db = reads_bench::reader();
    const std::string player = reads_bench::busy_player();
    PreparedSituation prepared = prepare(db, player, selector);
    int64_t matched = 0;
    for (auto _ : state) {
        // COUNT(*) gives a single row, so one step does the whole count. The reset lets the next
        // pass run it again, relying on the bound values staying in place, as SQLite keeps them
        // over a reset.
        prepared.statement.reset();
        prepared.statement.step();
        matched = prepared.statement.column_int64(0);
    }
    // The same player's rows without any selector, so that matched divided by player_hands gives
    // the share the selector kept.
    auto all = db.prepare("SELECT COUNT(*) FROM participant_facts WHERE player=?");
    all.bind(1, player).step();
    state.counters["player_hands"] = static_cast<double>(all.column_int64(0));
    state.counters["matched"] = static_cast<double>(matched);
    state.counters["decision_scans"] = decision_scans(db, prepared.sql, prepared.values);
}

// The participant rows alone: the floor under every form.
BENCHMARK_CAPTURE(BM_Situation, no_situation, json(nullptr))->Unit(benchmark::kMillisecond);
// The generated hero raises first in, draws, then calls or folds: the
// selectors below keep a large share of his hands, so every form does its
// whole work (the opponent-draw atom reaches the canonical text).
const json RAISE = betting(0, {"raise"});
// Shared by the sequences below as a step that follows the raise, directly or after a draw.
const json CALL = betting(1, {"call"}, "positive");
BENCHMARK_CAPTURE(BM_Situation, draw_atom, draw(2))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Situation, betting_atom, CALL)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Situation, group_of_three,
                  group("any", {draw(1, 0), betting(2, {"call"}), betting(3, {"fold"}, "positive")}))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Situation, difference,
                  json({{"schema_version", 4}, {"evaluation_version", 1}, {"mode", "difference"},
                        {"include", RAISE}, {"exclude", betting(1, {"fold"})}}))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Situation, ordered_atom,
                  json({{"schema_version", 2}, {"evaluation_version", 1}, {"mode", "draw_then_betting"},
                        {"family", "draw"}, {"round", 1}, {"stage", 1}, {"actions", {"call", "fold"}},
                        {"facing", "any"}, {"window", "before_next_own_draw"}}))
    ->Unit(benchmark::kMillisecond);
// The shortest sequence: two steps and one gap. The following cases add a third step and put the
// two kinds of gap in different orders, since a change may affect one order and not another.
BENCHMARK_CAPTURE(BM_Situation, sequence_two_later, sequence({RAISE, CALL}, {"later"}))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Situation, sequence_all_next,
                  sequence({RAISE, draw(1), CALL}, {"next_own_decision", "next_own_decision"}))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Situation, sequence_later_next, sequence({RAISE, draw(1), CALL}, {"later", "next_own_decision"}))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Situation, sequence_next_later,
                  sequence({RAISE, draw(1), betting(2, {"call"})}, {"next_own_decision", "later"}))
    ->Unit(benchmark::kMillisecond);
// Four steps joined by three "later" gaps, the longest chain here, with no step tied to the
// decision straight after the one before.
BENCHMARK_CAPTURE(BM_Situation, sequence_suffix_propagation,
                  sequence({RAISE, draw(1), CALL, draw(2)}, {"later", "later", "later"}))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Situation, opponent_draw,
                  json({{"schema_version", 6}, {"evaluation_version", 1}, {"mode", "betting_vs_draw"},
                        {"family", "draw"}, {"round", 1}, {"stage", 1}, {"actions", {"call"}}, {"facing", "any"}}))
    ->Unit(benchmark::kMillisecond);

// ---- Source events --------------------------------------------------------------

constexpr int64_t SELECTED_HANDS = 100000;

// The player's first 100,000 hands as a compiled scope would select them.
const std::string SITUATION_SELECTION =
    "WITH eligible AS (SELECT p.hand_row_id, p.player FROM participant_facts p WHERE p.player=? AND "
    "p.hand_row_id IN (SELECT hand_row_id FROM participant_facts WHERE player=? ORDER BY hand_row_id LIMIT ?))";

// One value for each placeholder of SITUATION_SELECTION, in text order: the outer player, the
// player inside the subquery, then its LIMIT.
std::vector<SqlValue> selection_values(const std::string& player) {
    return {SqlValue(player), SqlValue(player), SqlValue(SELECTED_HANDS)};
}

// Opens its own connection and prepares once before the loop, so only execution is timed. The SQL
// must return its count in the first column of its first row.
void run_count(benchmark::State& state, const std::string& sql, const std::vector<SqlValue>& values) {
    auto db = reads_bench::reader();
    auto statement = db.prepare(sql);
    for (size_t i = 0; i < values.size(); ++i) statement.bind(static_cast<int>(i + 1), values[i]);
    int64_t rows = 0;
    for (auto _ : state) {
        statement.reset();
        statement.step();
        rows = statement.column_int64(0);
    }
    state.counters["rows"] = static_cast<double>(rows);
    // This is the limit that was bound, not a number read back from the query; the rows counter is
    // the measured one.
    state.counters["selected_hands"] = static_cast<double>(SELECTED_HANDS);
}

// Materialising the relation for 100,000 selected hands.
void BM_SourceEventsRelation(benchmark::State& state) {
    // The chain that the relation heads is a one-row dummy without values, so nearly all the work
    // left is the relation itself over the selected hands.
    const std::string player = reads_bench::busy_player();
    const auto bound = qm::statistic_source_events::bind_source_events(
        "WITH eligible AS (SELECT 1 AS anything)", {}, SITUATION_SELECTION, selection_values(player));
    // The bound text is a WITH list without a final SELECT, so each caller adds its own. Its
    // values come back already matched to that text and must be passed on unchanged.
    run_count(state, bound.sql + " SELECT COUNT(*) FROM statistic_source_events", bound.values);
}
BENCHMARK(BM_SourceEventsRelation)->Unit(benchmark::kMillisecond);

// The same chain, once plain and once headed by a relation it never reads.
void BM_ChainWithoutRelation(benchmark::State& state) {
    const std::string player = reads_bench::busy_player();
    run_count(state, SITUATION_SELECTION + " SELECT COUNT(*) FROM eligible", selection_values(player));
}
BENCHMARK(BM_ChainWithoutRelation)->Unit(benchmark::kMillisecond);

void BM_ChainWithUnreadRelation(benchmark::State& state) {
    const std::string player = reads_bench::busy_player();
    // The selection is passed twice, as the chain and as the relation's scope, each with its own
    // values. The final SELECT reads only eligible, just as the plain chain does, so the gap
    // between the two times is what the unread relation costs.
    const auto bound = qm::statistic_source_events::bind_source_events(
        SITUATION_SELECTION, selection_values(player), SITUATION_SELECTION, selection_values(player));
    run_count(state, bound.sql + " SELECT COUNT(*) FROM eligible", bound.values);
}
BENCHMARK(BM_ChainWithUnreadRelation)->Unit(benchmark::kMillisecond);

}  // namespace
