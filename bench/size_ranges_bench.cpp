// One stage's size ranges, then its holding conditions, then its depth
// conditions, over 100,000 navigation lineages in one statement each: three
// subject ranges (bet/pot, price/pot, prior raises), three subject holding
// expressions or three depth conditions (the actor's stack, the effective
// stack-to-pot ratio, the only live opponent's stack); then the depth and
// holding tree functions over 200,000 recorded decisions; on the
// kept read-benchmark database, opened read-only (QM_BENCH_SIZE_RANGES_DB,
// default /work/benchdb/quillmark-reads-100000-full.sqlite3). Without a
// database, the depth decisions over envelope texts held in memory, by the
// JSON road and the typed road. Each filter runs with and without the
// walk's proofs (first argument) and outside or inside a read transaction
// (second; inside one the proofs read the kept stream verdicts).

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <vector>

#include "quill_mark/conditions/analysis_holding_conditions.hpp"
#include "quill_mark/conditions/analysis_size_ranges.hpp"
#include "quill_mark/conditions/depth_witness.hpp"
#include "quill_mark/conditions/holding_predicate.hpp"
#include "quill_mark/conditions/navigation_lineages.hpp"
#include "quill_mark/core/sqlite.hpp"

namespace {

using nlohmann::json;

// The upper limit on the rows lineages() selects; the counters use the size actually returned.
constexpr int LINEAGES = 100000;

// Only an unset variable falls back to the default path; a variable set to an empty text is used
// as it is.
std::string size_ranges_database() {
    const char* given = std::getenv("QM_BENCH_SIZE_RANGES_DB");
    return given ? given : "/work/benchdb/quillmark-reads-100000-full.sqlite3";
}

// Betting decisions spread over the whole database, each its own lineage.
json lineages(qm::core::Connection& db) {
    json out = json::array();
    // Since 7 leaves 1 when divided by 3, the test keeps every third event index, shifted from
    // hand to hand: hand 1 keeps events 2, 5 and 8 (7+2=9), hand 2 keeps 1, 4 and 7 (14+1=15).
    // There is no ORDER BY, so the query plan decides which rows fill the limit.
    auto select = db.prepare(
        "SELECT hand_row_id,player,event_index FROM decision_facts WHERE kind IN ('bet','raise','call','check','fold') "
        "AND (hand_row_id*7+event_index)%3=0 LIMIT " + std::to_string(LINEAGES));
    while (select.step()) {
        const int64_t event = select.column_int64(2);
        // The root, the cursor and the subject are all the same decision, so each lineage stands
        // at the start of a walk with no steps taken. The steps and witness fields hold JSON as
        // text, "[]", and not as nested arrays.
        out.push_back({{"hand_row_id", select.column_int64(0)}, {"player", select.column_text(1)},
                       {"root_event", event}, {"root_hit", 0}, {"cursor_player", select.column_text(1)},
                       {"cursor_event", event}, {"subject_event", event}, {"stopped", 0}, {"steps", "[]"},
                       {"faced_start", nullptr}, {"faced_end", nullptr}, {"faced_known", 0},
                       {"range_witnesses", "[]"}, {"holding_witnesses", "[]"}, {"depth_witnesses", "[]"}});
    }
    return out;
}

// A read transaction held over the whole measurement, as the research
// engine holds one over a successive walk; inside it the proofs may read
// each hand's kept stream verdict instead of comparing its rows.
class ReadTransaction {
public:
    // With held false the pointer stays null and both ends do nothing, so a benchmark can declare
    // the guard in every run and let its argument decide. A plain BEGIN takes its snapshot at the
    // first read that follows, not at once.
    ReadTransaction(qm::core::Connection& db, bool held) : db_(held ? &db : nullptr) {
        if (db_ != nullptr) db_->exec("BEGIN");
    }
    // Nothing was written, so rolling back just ends the read. The guard must be declared after
    // its connection, so that it is destroyed first and the connection is still open here.
    ~ReadTransaction() {
        if (db_ != nullptr) db_->exec("ROLLBACK");
    }
    // A copy would send a second ROLLBACK for the same transaction, so copying is ruled out.
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;

private:
    // Not owned; null means that no transaction is held.
    qm::core::Connection* db_;
};

// The walk proves its root hands once and hands every stage filter the
// result (`_navigation_proof_json`); with `kept` the view carries that proof
// of the lineages' hands, worked out here before the timing as the walk
// does. Without it each filter proves its hands itself.
json with_proofs(qm::core::Connection& db, json view, const json& input, bool kept) {
    // The view comes back without the proof key, which leaves the proving to each filter call and
    // so inside the timed loop.
    if (!kept) return view;
    json hands = json::array();
    // Several lineages can come from one hand, so an id may appear here more than once; the object
    // built below keeps one entry for each hand.
    for (const json& lineage : input) hands.push_back(lineage["hand_row_id"]);
    // The generated text follows the closing bracket directly, so it has to bring its own comma
    // and define nav_proof, which the last SELECT reads. The name nav_walk_hands must be the same
    // in the WITH clause and in the argument.
    auto statement = db.prepare("WITH nav_walk_hands AS (SELECT value AS hand_row_id FROM json_each(?1))" +
                                qm::navigation_lineages::proof_sql(view, "nav_walk_hands",
                                                                   qm::navigation_lineages::verdicts(db)) +
                                " SELECT hand_row_id,known FROM nav_proof");
    // The whole list of hands travels as one JSON text in ?1 and json_each unpacks it, so the
    // number of hands does not run into SQLite's limit on parameters.
    statement.bind(1, hands.dump());
    json proofs = json::object();
    while (statement.step()) proofs[std::to_string(statement.column_int64(0))] = statement.column_int64(1);
    // Stored as text, with hand ids as string keys: hand 12 with known 1 becomes {"12":1}. The
    // view was taken by value, so the caller's own copy is unchanged.
    view["_navigation_proof_json"] = proofs.dump();
    return view;
}

// Runs one stage filter per iteration and reports the lineages it kept.
template <class Filter>
void measure(benchmark::State& state, const json& input, Filter filter) {
    // The filter is a callable without arguments whose result has a lineages member, which lets
    // the range, holding and depth benchmarks share this loop. The count kept is that of the last
    // pass.
    int64_t kept = 0;
    for (auto _ : state) {
        kept = static_cast<int64_t>(filter().lineages.size());
        benchmark::DoNotOptimize(kept);
    }
    state.counters["lineages"] = static_cast<double>(input.size());
    state.counters["kept"] = static_cast<double>(kept);
    // This flag multiplies the value by the number of iterations before dividing by the time:
    // 100,000 lineages over 3 iterations in 1.5 s give 200,000 per second.
    state.counters["lineages_per_s"] =
        benchmark::Counter(static_cast<double>(input.size()), benchmark::Counter::kIsIterationInvariantRate);
}

// The first argument chooses whether the proofs are worked out beforehand, the second whether a
// transaction is held. Reading the lineages, normalizing the ranges and building the view all
// happen before the timing starts.
void BM_FilterLineagesThreeRanges(benchmark::State& state) {
    qm::core::OpenOptions options;
    options.read_only = true;
    qm::core::Connection db(size_ranges_database(), options);
    const json input = lineages(db);
    // Opened before with_proofs, so that the proof made ahead of the timing runs inside the
    // transaction as well as the filters.
    const ReadTransaction read(db, state.range(1) != 0);
    const json subject = {{"kind", "subject"}};
    // Bounds in bps are ten-thousandths: 2500 is a quarter of the pot and 5000 half of it. Prior
    // raises are a plain number, so that range has lower_count and upper_count instead.
    const json ranges = qm::analysis_size_ranges::normalize(json::array(
        {{{"target", subject}, {"dimension", "size_bet_pot"}, {"lower_bps", 2500}, {"upper_bps", nullptr}},
         {{"target", subject}, {"dimension", "size_facing_pot"}, {"lower_bps", 0}, {"upper_bps", 5000}},
         {{"target", subject}, {"dimension", "size_prior_raises"}, {"lower_count", 0}, {"upper_count", 2}}}));
    const json view = with_proofs(db, {{"_analysis_choice_ready", true}}, input, state.range(0) != 0);
    measure(state, input, [&] { return qm::analysis_size_ranges::filter_lineages(db, {}, view, input, ranges, 0); });
}
// ArgsProduct runs all four pairs of the two arguments, 0/0 to 1/1, with three iterations each.
BENCHMARK(BM_FilterLineagesThreeRanges)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The walk's one proof of the lineages' hands, which every stage filter of
// the walk then reads; argument 1 inside a read transaction.
void BM_WalkProofOfTheLineagesHands(benchmark::State& state) {
    // There is a single argument here, the transaction, so it is range(0) and not range(1) as in
    // the filter benchmarks.
    qm::core::OpenOptions options;
    options.read_only = true;
    qm::core::Connection db(size_ranges_database(), options);
    const json input = lineages(db);
    const ReadTransaction read(db, state.range(0) != 0);
    const json view = {{"_analysis_choice_ready", true}};
    int64_t known = 0;
    for (auto _ : state) {
        // Passes true in every run, because the proof is the thing measured. The time also takes
        // in listing the hands, writing the proof as text and parsing it back.
        const json proved = json::parse(with_proofs(db, view, input, true)["_navigation_proof_json"].get<std::string>());
        known = 0;
        // The sum is set back to zero on each pass, so it stands for one proof and not for all
        // iterations. A hand shared by several lineages adds its value once.
        for (const auto& [hand, value] : proved.items()) known += value.get<int64_t>();
    }
    state.counters["known_hands"] = static_cast<double>(known);
}
BENCHMARK(BM_WalkProofOfTheLineagesHands)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// Wraps a bare predicate into a condition on the subject. The contract pin is fetched from the
// library at each call, so the expression follows the contract the library currently holds and no
// copy is kept here.
json five_card_draw(const json& predicate) {
    const json game = {{"family", "draw"}, {"variant", "five_card_draw"}, {"ruleset_id", "legacy.five_card_draw.v1"}};
    return {{"target", {{"kind", "subject"}}},
            {"expression",
             {{"schema_version", 1}, {"contract", qm::holding_predicates::contract_pin()}, {"game", game},
              {"predicate", predicate}}}};
}

void BM_FilterLineagesThreeHoldingConditions(benchmark::State& state) {
    qm::core::OpenOptions options;
    options.read_only = true;
    qm::core::Connection db(size_ranges_database(), options);
    const json input = lineages(db);
    const ReadTransaction read(db, state.range(1) != 0);
    // The two pattern predicates use different suit modes and the third is a count range, so a
    // single filter call has to handle both ops and both modes.
    const json conditions = qm::analysis_holding_conditions::normalize(json::array(
        {five_card_draw({{"op", "pattern"}, {"mode", "contains"}, {"suit_mode", "isomorphic"}, {"cards", {"Ah", "Ad"}}}),
         five_card_draw({{"op", "count"}, {"min", 0}, {"max", 5}}),
         five_card_draw({{"op", "pattern"}, {"mode", "contains"}, {"suit_mode", "literal"}, {"cards", {"Ks"}}})}));
    // This view carries "ready" as well as the choice flag, which the size range view does
    // without.
    const json view = with_proofs(db, {{"ready", true}, {"_analysis_choice_ready", true}}, input, state.range(0) != 0);
    measure(state, input,
            [&] { return qm::analysis_holding_conditions::filter_lineages(db, {}, view, input, conditions, 0); });
}
BENCHMARK(BM_FilterLineagesThreeHoldingConditions)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// Arguments as in the range benchmark: proofs first, transaction second.
void BM_FilterLineagesThreeDepthConditions(benchmark::State& state) {
    qm::core::OpenOptions options;
    options.read_only = true;
    qm::core::Connection db(size_ranges_database(), options);
    const json input = lineages(db);
    const ReadTransaction read(db, state.range(1) != 0);
    const json subject = {{"kind", "subject"}};
    // The bps bounds are ten-thousandths here too: 200000 is a stack of 20 big blinds and 300000 a
    // stack-to-pot ratio of 30. Only the opponent condition has a counterparty, since it must say
    // whose stack is meant.
    const json conditions = qm::depth_witness::normalize(json::array(
        {{{"field", "actor_stack_bb"}, {"target", subject}, {"lower_bps", 200000}, {"upper_bps", nullptr}},
         {{"field", "effective_spr"}, {"target", subject}, {"lower_bps", 0}, {"upper_bps", 300000}},
         {{"field", "opponent_stack_bb"},
          {"target", subject},
          {"lower_bps", 0},
          {"upper_bps", nullptr},
          {"counterparty", {{"kind", "only_live"}}}}}));
    // Both the pair and the aggregate depth data are marked ready, as the three conditions
    // together ask about the actor and about one opponent.
    const json view = with_proofs(
        db, {{"_depth_ready", {{"pair", true}, {"aggregate", true}}}, {"_analysis_choice_ready", true}}, input,
        state.range(0) != 0);
    measure(state, input, [&] { return qm::depth_witness::filter_lineages(db, {}, view, input, conditions, 0); });
}
BENCHMARK(BM_FilterLineagesThreeDepthConditions)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// Shared by the tree function and by both in-memory roads, so all three decide the same two
// conditions. Unlike the filter benchmark, it passes true as the second argument of normalize.
json depth_tree_conditions() {
    const json subject = {{"kind", "subject"}};
    return qm::depth_witness::normalize(json::array(
        {{{"field", "actor_stack_bb"}, {"target", subject}, {"lower_bps", 200000}, {"upper_bps", nullptr}},
         {{"field", "opponent_stack_bb"},
          {"target", subject},
          {"lower_bps", 0},
          {"upper_bps", nullptr},
          {"counterparty", {{"kind", "only_live"}}}}}),
        true);
}

// The line explorer's full-table road: the first 200,000 recorded decisions
// with their envelopes, each row answered by the registered tree function.
constexpr int TREE_ROWS = 200000;
// The limit is written out in the text, so it has to be changed together with TREE_ROWS, which
// measure_tree uses for its rate. MATERIALIZED makes SQLite compute these rows once into a
// temporary table. The two constant columns mark every row as available and known.
const char* const TREE_SOURCE =
    "WITH tree_rows AS MATERIALIZED (SELECT hand_row_id,player,event_index,source_order,phase,betting_round,"
    "1 AS _range_target_available,1 AS _range_choice_known FROM decision_facts LIMIT 200000)";

// The statement is prepared inside the loop, so every pass pays for compiling the SQL as well as
// for running it. The conditions are bound once as text, and every row's function call reads them
// from ?1.
void measure_tree(benchmark::State& state, qm::core::Connection& db, const std::string& sql, const json& conditions) {
    int64_t matched = 0;
    for (auto _ : state) {
        auto select = db.prepare(sql);
        select.bind(1, conditions.dump());
        select.step();
        matched = select.column_int64(0);
    }
    state.counters["matched"] = static_cast<double>(matched);
    // The rate counts the TREE_ROWS rows the source is limited to, not the rows that matched.
    state.counters["rows_per_s"] =
        benchmark::Counter(static_cast<double>(TREE_ROWS), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_DepthTreeFunction(benchmark::State& state) {
    qm::core::OpenOptions options;
    options.read_only = true;
    qm::core::Connection db(size_ranges_database(), options);
    const json conditions = depth_tree_conditions();
    // Must come before the statement is prepared, as SQLite looks up function names while
    // compiling, and on this same connection, since functions are registered for each connection
    // separately.
    qm::depth_witness::register_tree(db, conditions);
    // The text is built in layers: tree_rows, then tree_depth, which adds _depth_envelope to the
    // rows, then the count of rows for which the function answers 'match'.
    const std::string sql = std::string(TREE_SOURCE) +
                            qm::depth_witness::tree_context_sql("tree_rows", "tree_depth", conditions, true) +
                            " SELECT count(*) FROM tree_depth WHERE " + qm::depth_witness::TREE_FUNCTION +
                            "(?1,_depth_envelope)='match'";
    measure_tree(state, db, sql, conditions);
}
BENCHMARK(BM_DepthTreeFunction)->Unit(benchmark::kMillisecond)->Iterations(3);

// Goes the same way as the depth tree benchmark: normalize for the tree, register, build the SQL,
// measure. Its context SQL takes no conditions, so they reach the query through the registration
// and ?1 only.
void BM_HoldingTreeFunction(benchmark::State& state) {
    qm::core::OpenOptions options;
    options.read_only = true;
    qm::core::Connection db(size_ranges_database(), options);
    const json conditions = qm::analysis_holding_conditions::normalize(
        json::array({five_card_draw({{"op", "count"}, {"min", 0}, {"max", 5}}),
                     five_card_draw({{"op", "pattern"}, {"mode", "contains"}, {"suit_mode", "literal"}, {"cards", {"Ks"}}})}),
        true);
    // Registered before measure_tree prepares the statement, which would otherwise fail on an
    // unknown function.
    qm::analysis_holding_conditions::register_tree(db, conditions);
    const std::string sql = std::string(TREE_SOURCE) +
                            qm::analysis_holding_conditions::tree_context_sql("tree_rows", "tree_holding", true) +
                            " SELECT count(*) FROM tree_holding WHERE " +
                            qm::analysis_holding_conditions::TREE_FUNCTION + "(?1,_holding_envelope)='match'";
    measure_tree(state, db, sql, conditions);
}
BENCHMARK(BM_HoldingTreeFunction)->Unit(benchmark::kMillisecond)->Iterations(3);

// Depth envelopes as the stage writes them: the aggregate row, the actor's
// event row and two to five opponents, varied so texts differ.
std::vector<std::string> depth_envelopes() {
    std::vector<std::string> out;
    const std::string digest(64, 'c');
    // The number of texts is a power of two because both readers step through them with a mask of
    // 1023: after text 1023, index 1024 wraps to 0.
    for (int i = 0; i < 1024; ++i) {
        json pairs = json::array();
        // Gives 2, 3, 4 and 5 opponents in turn for i = 0 to 3, then starts again.
        const int opponents = 2 + i % 4;
        for (int o = 0; o < opponents; ++o) {
            // Exactly one opponent is live, the one at i % opponents: for i = 5 there are 3
            // opponents and number 2 is live, with a stack of 800+35+2 = 837. This has to agree
            // with live_opponents 1 below, as a condition asks for the only live opponent. Seats
            // start at 2 because the actor sits in seat 1.
            pairs.push_back({{"opponent", "Villain " + std::to_string(o)}, {"opponent_seat", o + 2},
                             {"opponent_position", o == 0 ? "BB" : "CO"}, {"opponent_position_state", "known"},
                             {"opponent_state", o == i % opponents ? "live" : "folded"},
                             {"opponent_stack", 800 + 7 * i + o}, {"opponent_stack_state", "known"},
                             {"opponent_live_commitment", 20}, {"opponent_live_commitment_state", "known"},
                             {"simple_min_remaining", 400 + i}, {"simple_min_remaining_state", "known"},
                             {"call_inclusive_pair_cap", 380 + i}, {"call_inclusive_pair_cap_state", "known"}});
        }
        // The actor's stack, the pot and the big blind appear in both the aggregate and the actor
        // row and must stay equal; for i = 5 both stacks are 505 and both pots 65. Likewise
        // expected_pairs has to equal the number of pairs built above.
        const json envelope = {
            {"source", {{"player", "Hero"}, {"event_index", i % 40}, {"source_order", i}, {"canonical_digest", digest}}},
            {"target_available", true}, {"choice_known", true}, {"aggregate_state", "known"},
            {"aggregate", {{"actor_state", "known"}, {"effective_state", "known"}, {"actor_stack", 500 + i},
                           {"effective_stack", 300 + i}, {"big_blind", 20}, {"pot_before", 60 + i % 90},
                           {"live_opponents", 1}}},
            {"pair_state", "known"},
            {"actor", {{"actor_seat", 1}, {"actor_position", "BTN"}, {"actor_position_state", "known"},
                       {"actor_stack", 500 + i}, {"actor_stack_state", "known"}, {"actor_live_commitment", 0},
                       {"actor_live_commitment_state", "known"}, {"pot_before", 60 + i % 90},
                       {"pot_before_state", "known"}, {"big_blind", 20}, {"big_blind_state", "known"}}},
            {"expected_pairs", opponents}, {"pairs", pairs}, {"identity_source", nullptr}};
        // Kept as text, so that each road has to pay for reading the envelope as well as for
        // deciding on it.
        out.push_back(envelope.dump());
    }
    return out;
}

void BM_DepthEnvelopeDecisionsJsonRoad(benchmark::State& state) {
    const auto texts = depth_envelopes();
    const json items = depth_tree_conditions();
    size_t i = 0;
    int64_t matched = 0;
    for (auto _ : state) {
        // The text is wrapped in a JSON string value, which copies it, and then decoded into a
        // full JSON envelope. Both costs belong to this road and are timed.
        const json envelope = qm::depth_witness::decode(json(texts[i++ & 1023]));
        // Counts decisions and not rows, so with two conditions one envelope can add up to 2.
        for (const json& item : items) matched += qm::depth_witness::decide(item, envelope).state == "match";
    }
    benchmark::DoNotOptimize(matched);
    // One iteration handles one envelope, so the iterations themselves are the rows. kIsRate only
    // divides by the time, whereas the filter benchmarks need the flag that multiplies by the
    // iterations first.
    state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DepthEnvelopeDecisionsJsonRoad);

void BM_DepthEnvelopeDecisionsTypedRoad(benchmark::State& state) {
    const auto texts = depth_envelopes();
    // Built once from the conditions before the timing and used for every envelope, so its setup
    // is not part of the rate.
    qm::depth_witness::EnvelopeReader reader(depth_tree_conditions());
    size_t i = 0;
    int64_t matched = 0;
    for (auto _ : state) {
        // One call takes the text by pointer and returns the decisions to loop over. Texts, order
        // and conditions are the same as on the JSON road, so the two rates can be compared
        // directly.
        for (const auto& decision : reader.decide(&texts[i++ & 1023])) matched += decision.state == "match";
    }
    benchmark::DoNotOptimize(matched);
    state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// Neither road fixes its iterations, so the library chooses enough of them for a steady time,
// unlike the database benchmarks with their three passes.
BENCHMARK(BM_DepthEnvelopeDecisionsTypedRoad);

}  // namespace

