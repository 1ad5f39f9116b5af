// The composed-line proof of one witness whose hand carries a full ledger of
// 4,096 money transitions and 4,096 decisions: every row is re-hashed and
// chained before one price prefix and one bound stack prefix are published.
// The ledger is written straight into one imported hand's rows (the
// sidecar's triggers off while it is written), consistent in every hash.
// The research re-run is answered by a fixed page holding the witness.

#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/prior_lines/composed_line_proof.hpp"
#include "quill_mark/projections/causal_wager_projection.hpp"
#include "quill_mark/projections/sidecars.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/storage/import/import_transaction.hpp"
#include "quill_mark/store/store.hpp"

namespace {

using nlohmann::json;
namespace causal = qm::causal_wager_projection;

// write_ledger writes one transition and one decision for each index from 0 to 4095, and the row
// counts stored for the hand come from this constant. The witness sits at event 6 and uses the
// hash of event 5, so the value must stay above 6.
constexpr int EVENTS = 4096;

// The default of -1 stands for no amount and leaves the key out, as for folds and checks; an
// amount of 0 would still be written.
json event(const char* kind, const char* actor, int amount = -1) {
    json out = {{"kind", kind}, {"actor", actor}};
    if (amount >= 0) out["amount"] = amount;
    return out;
}

json phase(int number) { return {{"kind", "phase"}, {"phase", number}}; }
json drew(const char* actor, int count) { return {{"kind", "draw"}, {"actor", actor}, {"draw_count", count}}; }
json shown(const char* actor, std::vector<std::string> cards) {
    return {{"kind", "show"}, {"actor", actor}, {"cards", std::move(cards)}};
}

// Four-handed Triple Draw; the anchor is Dee's re-raise (event 6).
json hand() {
    json players = json::array();
    // Seats follow the list order, so Ann has the button in seat 1, Bob in seat 2 posts the small
    // blind and Cy in seat 3 the big blind.
    int seat = 1;
    for (const char* name : {"Ann", "Bob", "Cy", "Dee"}) {
        players.push_back({{"name", name}, {"seat", seat++}, {"stack", 100}});
    }
    // Event indexes count from 0 in this array, and each amount is what the action adds, not a
    // running total. Bob puts in 1, Ann 4, Cy 2+2+4+2=10 and Dee 2+6+2=10, which makes the 25 Dee
    // collects. Changing one bet means changing the collect too.
    return {{"schema_version", 1},  {"hand_id", "9001"},    {"room", "PokerStars"}, {"variant", "deuce_triple"},
            {"timestamp", "2024-05-01T12:00:00Z"}, {"table_name", "Alpha"}, {"betting", "limit"},
            {"currency", "USD"},    {"unit_scale", 100},     {"small_blind", 1},     {"big_blind", 2},
            {"button_seat", 1},     {"hero", "Ann"},         {"players", players},
            {"events",
             {event("post", "Bob", 1), event("post", "Cy", 2), event("call", "Dee", 2), event("raise", "Ann", 4),
              event("fold", "Bob"), event("call", "Cy", 2), event("raise", "Dee", 6), event("fold", "Ann"),
              event("call", "Cy", 4), phase(1), drew("Cy", 2), drew("Dee", 1), event("check", "Cy"),
              event("bet", "Dee", 2), event("call", "Cy", 2), phase(2), drew("Cy", 0), drew("Dee", 0),
              event("check", "Cy"), event("check", "Dee"), phase(3), drew("Cy", 0), drew("Dee", 0),
              event("check", "Cy"), event("check", "Dee"), shown("Dee", {"7d", "5c", "4h", "3s", "2d"}),
              shown("Cy", {"Kh", "Qh", "Jc", "9d", "8s"}), event("collect", "Dee", 25)}},
            {"complete", true}};
}

class FixedPage final : public qm::prior_wager_proof::ProofService {
public:
    // Keeps a reference, so the store has to outlive this service.
    explicit FixedPage(qm::store::Store& store) : store_(store) {}
    qm::core::Connection& db() override { return *store_.db; }
    const std::string& dataset() override { return dataset_; }
    qm::analytics::Analytics& analytics() override { return *store_.analytics; }
    void check() override {}
    // Both arguments are ignored and a copy of the page is returned, so the timed run pays for
    // that copy but not for a research query here.
    json stat_research(const json&, const json&) override { return page; }
    json page;

private:
    qm::store::Store& store_;
    // Must equal expected_dataset in the question that setup() builds.
    std::string dataset_ = "user";
};

// The service refers to the Store object on the heap, so moving a Setup leaves that reference
// valid. Being declared after the store, the service is also destroyed before it.
struct Setup {
    std::filesystem::path dir;
    std::unique_ptr<qm::store::Store> store;
    std::unique_ptr<FixedPage> service;
    json question, selected, line;
};

// Replaces the hand's ledger rows with a consistent 4,096-event ledger; the
// stack of Cy before event 6 (three of Cy's payments of 1) and the prefix
// hash there are returned.
std::pair<std::string, int64_t> write_ledger(qm::core::Connection& db, int64_t id, const std::string& digest) {
    // The hand must already have its causal_wager_hands row, because both hashes are read from it
    // without a fallback. That row is kept and updated at the end; just the decision and
    // transition rows are replaced.
    const std::string at = " WHERE hand_row_id=" + std::to_string(id);
    const std::string facts = *db.query_text("SELECT fact_binding_sha256 FROM causal_wager_hands" + at);
    const std::string roster = *db.query_text("SELECT roster_sha256 FROM causal_wager_hands" + at);
    // These four values seed the transition chain and also go into each decision's proof, so a
    // change to one of them changes all the hashes below.
    const json bindings = {
        {"format_version", 1}, {"source_digest", digest}, {"fact_binding_sha256", facts}, {"roster_sha256", roster}};
    // The switch belongs to this connection and is turned back on after the commit.
    sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    // One transaction covers the deletes, the 8,192 inserts and the final update, so other
    // connections see either the old ledger or the whole new one.
    db.exec("BEGIN");
    db.exec("DELETE FROM causal_wager_decisions" + at + ";DELETE FROM causal_wager_transitions" + at);
    // The seed is stored under -1, which lets event 0 find its previous hash through prefix[i - 1]
    // like the other events.
    std::map<int64_t, std::string> prefix{{-1, causal::canonical_hash(bindings)}};
    json decisions = json::array(), transitions = json::array();
    for (int i = 0; i < EVENTS; ++i) {
        // Even events are paid by Cy and odd ones by Dee. This object is what gets hashed, so its
        // values must match the literals in the INSERT below; changing the amount here alone would
        // leave a stored row that no longer fits its hash.
        json t = {{"event_index", i},          {"player", i % 2 == 0 ? "Cy" : "Dee"}, {"round", 0},
                  {"kind", "call"},            {"amount", 1},          {"contribution_before", 0},
                  {"contribution_after", 0},   {"dead_before", 0},     {"dead_after", 0},
                  {"price_before", 0},         {"price_after", 0},     {"live_return", 0},
                  {"dead_return", 0},          {"new_increase_low", nullptr}, {"new_increase_high", nullptr},
                  {"previous_sha256", prefix[i - 1]}};
        // Hashed before transition_sha256 is added: the hash covers the row and the previous hash,
        // but not itself.
        prefix[i] = causal::canonical_hash(t);
        t["transition_sha256"] = prefix[i];
        // Event 6 would fall to Cy by the even-odd rule, but the witness names Dee as the one
        // deciding there. transition_end is the last transition before the decision: 5 for event
        // 6, and -1 for event 0, which has none before it.
        json d = {{"player", i == 6 ? "Dee" : (i % 2 == 0 ? "Cy" : "Dee")},
                  {"event_index", i},
                  {"round", 0},
                  {"source_order", nullptr},
                  {"state", "known"},
                  {"reason", nullptr},
                  {"transition_end", i - 1}};
        for (const char* name : {"actor_contribution", "actor_stack", "effective_price", "facing_amount",
                                 "required_payment", "price_floor", "wager_actor", "wager_event_index", "wager_kind",
                                 "wager_original_low", "wager_original_high", "wager_retained_low",
                                 "wager_retained_high", "wager_actor_folded", "wager_actor_funded"}) {
            // The keys are set to null rather than left out because they are part of the hashed
            // object. These fifteen and the reason account for the sixteen NULLs after 'known' in
            // the INSERT.
            d[name] = nullptr;
        }
        // The proof ties the decision to the bindings and to the chain as it stood before the
        // event. It is computed while d still lacks proof_sha256.
        json proved = bindings;
        proved["prefix_sha256"] = prefix[i - 1];
        proved["decision"] = d;
        d["proof_sha256"] = causal::canonical_hash(proved);
        auto insert_t = db.prepare(std::string("INSERT INTO causal_wager_transitions(hand_row_id,") +
                                   causal::TRANSITION_COLUMNS +
                                   ") VALUES(?1,?2,?3,0,'call',1,0,0,0,0,0,0,0,0,NULL,NULL,?4,?5)");
        insert_t.bind(1, id).bind(2, i).bind(3, t["player"].get<std::string>())
            .bind(4, t["previous_sha256"].get<std::string>()).bind(5, prefix[i]).run();
        auto insert_d = db.prepare(std::string("INSERT INTO causal_wager_decisions(hand_row_id,") +
                                   causal::DECISION_COLUMNS +
                                   ") VALUES(?1,?2,?3,0,NULL,'known',NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,"
                                   "NULL,NULL,NULL,NULL,NULL,NULL,NULL,?4,?5)");
        insert_d.bind(1, id).bind(2, d["player"].get<std::string>()).bind(3, i).bind(4, i - 1)
            .bind(5, d["proof_sha256"].get<std::string>()).run();
        // The moves come last because the inserts above still read t and d.
        transitions.push_back(std::move(t));
        decisions.push_back(std::move(d));
    }
    // The imported hand has 28 events, so both counts are set to the new ledger's size. The hash
    // over all rows includes each row's own hash, so it can be taken only after the loop.
    db.prepare("UPDATE causal_wager_hands SET decision_count=?1, source_event_count=?1, proof_rows_sha256=?2" + at)
        .bind(1, EVENTS)
        .bind(2, causal::canonical_hash({{"decisions", decisions}, {"transitions", transitions}}))
        .run();
    db.exec("COMMIT");
    sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 1, nullptr);
    // Cy pays 1 at events 0, 2 and 4, so 100 becomes 97. The chain hash after event 5 belongs to
    // the same point.
    return {prefix[5], 97};
}

Setup& setup() {
    // Built once per process, since the benchmark library may call the function several times
    // while choosing its iteration count.
    static Setup s = [] {
        Setup out;
        qm::sidecars::register_sidecars();
        out.dir = std::filesystem::temp_directory_path() / "qm-composed-proof-bench";
        // Clears what an earlier run left, so the import starts with a new database.
        std::filesystem::remove_all(out.dir);
        std::filesystem::create_directories(out.dir);
        out.store = std::make_unique<qm::store::Store>((out.dir / "hands.sqlite3").string(), nullptr, false);
        const std::string text = json{{"hands", json::array({hand()})}}.dump();
        qm::import_transaction::ImportRequest request;
        request.text = text;
        qm::import_transaction::import_text(*out.store, request, {});
        qm::core::Connection& db = *out.store->db;
        const int64_t id = *db.query_int64("SELECT id FROM hands WHERE hand_id='9001'");
        const std::string digest = *db.query_text("SELECT digest FROM hands WHERE id=" + std::to_string(id));
        // Has to come before the queries below: it rewrites proof_rows_sha256 and the decision
        // proofs that the witness quotes.
        const auto [prefix, stack] = write_ledger(db, id, digest);
        const std::string generation = causal::generation(db);
        const std::string at = " WHERE hand_row_id=" + std::to_string(id);

        const json clause = {{"at", "anchor"},          {"role", "villain"},        {"presence", "actionable"},
                             {"action_order", "any"},   {"draw_history", nullptr},  {"table_opponents", nullptr},
                             {"subject_position", nullptr}, {"opponent_position", nullptr},
                             {"relative_position", "any"}};
        out.line = {{"schema_version", 6},
                    {"family", "draw"},
                    {"actor_basis", "causal_retained_price_v1"},
                    {"bindings", {{{"role", "villain"}, {"basis", "prior_opponent"}, {"anchor_relation", "current_aggressor"}}}},
                    {"steps", json::array()},
                    {"gaps", json::array()},
                    {"anchor_gap", "later"},
                    {"holding_classifier", nullptr},
                    {"opponent_groups", json::array()},
                    {"bound_context", {clause}}};
        // Describes Cy's stack as Dee faces it at event 6: transitions 0 to 5 take it from 100 to
        // 97, and the prefix hash is the one after transition 5.
        const json reference = {{"role", "villain"},
                                {"at", "anchor"},
                                {"frame_player", "Dee"},
                                {"frame_event_index", 6},
                                {"player", "Cy"},
                                {"starting_stack", 100},
                                {"stack", stack},
                                {"transition_end", 5},
                                {"prefix_sha256", prefix},
                                {"fact_binding_sha256", *db.query_text("SELECT fact_binding_sha256 FROM causal_wager_hands" + at)},
                                {"roster_sha256", *db.query_text("SELECT roster_sha256 FROM causal_wager_hands" + at)},
                                {"proof_rows_sha256", *db.query_text("SELECT proof_rows_sha256 FROM causal_wager_hands" + at)}};
        // The line hash is taken from the finished line, and the same clause appears in both, so
        // edits to the line belong above this point.
        const json witness = {
            {"schema_version", 6},
            {"representative", true},
            {"line_hash", causal::canonical_hash(out.line)},
            {"anchor_event_index", 6},
            {"actor_basis", "causal_retained_price_v1"},
            {"source_digest", digest},
            {"knowledge_basis", "before_selected_event"},
            {"bound_context", {clause}},
            {"bindings", {{{"role", "villain"}, {"room", "PokerStars"}, {"player", "Cy"}}}},
            {"steps", json::array()},
            {"opponent_group_matches", json::array()},
            {"causal_wager_generation", generation},
            {"stack_basis", qm::composed_line_proof::STACK_BASIS},
            {"wager_proof_refs",
             {{{"player", "Dee"},
               {"event_index", 6},
               {"proof_sha256", *db.query_text("SELECT proof_sha256 FROM causal_wager_decisions" + at +
                                               " AND event_index=6")}}}},
            {"stack_proof_refs", {reference}}};
        out.service = std::make_unique<FixedPage>(*out.store);
        out.service->page = {{"hands",
                              {{{"id", id},
                                {"digest", digest},
                                {"research_decisions",
                                 {{{"player", "Dee"}, {"event_index", 6}, {"prior_line_witness", witness}}}}}}}};
        out.question = {{"expected_dataset", "user"},          {"expected_database_epoch", "e"},
                        {"expected_source_revision", "s"},     {"expected_definition_hash", "d"},
                        {"expected_generation", "g"},          {"expected_causal_wager_generation", generation}};
        // Picks out the decision on the page by player, event, hand and digest. witness_hash
        // covers the whole witness, so it must be computed from the same object the page holds.
        out.selected = {{"player", "Dee"},
                        {"event_index", 6},
                        {"hand_row_id", id},
                        {"source_digest", digest},
                        {"line_hash", causal::canonical_hash(out.line)},
                        {"witness_hash", causal::canonical_hash(witness)}};
        return out;
    }();
    return s;
}

void BM_ComposedProofFullLedger(benchmark::State& state) {
    // Called before the loop so that the import and the ledger writing stay out of the measured
    // time.
    Setup& s = setup();
    std::size_t transitions = 0;
    for (auto _ : state) {
        const json packet = qm::composed_line_proof::prove(*s.service, s.question, s.selected, s.line);
        // Keeps the transition count of the first stack proof, to be reported beside the full
        // ledger size.
        transitions = packet["stack_proofs"][0]["proof"]["transitions"].size();
        benchmark::DoNotOptimize(packet);
    }
    state.counters["ledger_events"] = EVENTS;
    state.counters["published_prefix"] = static_cast<double>(transitions);
}
BENCHMARK(BM_ComposedProofFullLedger)->Unit(benchmark::kMillisecond);

}  // namespace
