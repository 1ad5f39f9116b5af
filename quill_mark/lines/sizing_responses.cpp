// The sizing responses request, definition, report and publication check.
// One ordered pass over the bets other players made into hands of the
// population: each bet faced by a member is one response opportunity of
// that member, qualified against the hand's verified bag.

#include "quill_mark/lines/sizing_responses.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "quill_mark/conditions/closed_members.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/lines/line_tendencies.hpp"
#include "quill_mark/projections/causal_wager_projection.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/storage/queries/report_snapshots.hpp"

namespace qm::sizing_responses {

using core::AnalyticsError;
using core::SqlValue;
using line_tendencies::complete;
using line_tendencies::whole;
using response_episodes::Event;
using response_episodes::safe;
using response_episodes::TypedSourceBag;
using response_episodes::value_json;
using sizing_tells::BUCKETS;
using sizing_tells::percent;
using sizing_tells::to_double;
using Row = report_snapshots::Row;
namespace shared = sizing_tells::shared;

namespace {

// A body must hold these eight members, and "context" is the one optional ninth.
// shared::request_members also compares the member count, so an unknown key is refused like a
// missing one.
constexpr std::array<std::string_view, 8> FIELDS = {
    "schema_version",         "filters",                  "population",           "selection",
    "expected_dataset",       "expected_database_epoch",  "expected_source_revision", "expected_summary_hash"};

// Texts that the shared population and filter checks throw for this report. The last one answers a
// filter that carries a situation, which game_filters does not accept here.
constexpr shared::Wording WORDING = {
    "Choose one exact historical player or saved alias", "Unknown sizing-response filters",
    "Actor-specific situations retain their Research authority; choose ordinary historical profile filters"};

// Returned with the result as plain text and left out of both the definition hash and the summary
// hash, so an edit here does not move a pinned report. The 30 and the 95% are written out and must
// follow the constants by hand.
constexpr std::array<const char*, 7> BOUNDARIES = {
    "The selected player is the responder. Fold, call and raise frequencies share all eligible recorded response "
    "opportunities; raises remain separate from calls. Unknown or missing response proof never becomes a fold.",
    "Size is the initial bet divided by the pot before the bettor wager. The larger pot facing the responder is not "
    "the sizing denominator.",
    "Maximum-fold B/(P+B) and MDF P/(P+B) are unraked chip-EV references for a zero-equity-bluff model. They are not a "
    "solved GTO strategy, a requirement to defend weak holdings, an equity-aware draw-poker solution or a tournament "
    "ICM model.",
    "Own draw means the profiled responder draw. Opponent draw and position mean the bettor draw and original table "
    "position. First or after check describes the bettor action; after check uses the responder earlier check. Future "
    "events never supply this context.",
    "The approximate 95% Wilson fold range assumes independent observations from a stable frequency. Repeated "
    "opponents, pooled situations, selection bias, strategy changes and repeated bucket inspection can violate that "
    "assumption. No multiple-testing adjustment is applied.",
    "A directional comparison requires at least 30 eligible responses by display policy. Reaching 30 does not certify "
    "precision. The full unrounded Wilson interval must be above every actual bucket fold reference, or below every "
    "reference; otherwise the result is inconclusive.",
    "Only initial final-round bets with one live opponent who can call the full bet qualify. Multiway and capped calls "
    "are excluded. Unallocated source, response or selected-context proof suppresses every direction. No live HUD "
    "permission is granted by this historical report."};

using shared::cell;
using shared::int_cell;

// Null and non-text cells both give nullopt, so comparing the result with a literal fails instead
// of throwing.
std::optional<std::string> text_cell(const Row& row, const char* name) {
    if (const auto* s = std::get_if<std::string>(&cell(row, name))) return *s;
    return std::nullopt;
}

// Runs before either reference is built, so a zero or negative bet or pot ends as an
// AnalyticsError and not as a meaningless fraction.
void check_pair(int64_t amount, int64_t pot) {
    if (amount <= 0 || pot <= 0 || amount > sizing_tells::MAX_SAFE || pot > sizing_tells::MAX_SAFE) {
        throw AnalyticsError("A fold reference requires a positive exact bet and pre-bet pot");
    }
}

// Outcome for one bet and one responder. The event pointers borrow from the hand's bag, so a
// verdict must be used before another hand is loaded. They are set when qualify finds the bet
// eligible, and stay set if the context check later changes the state.
struct Verdict {
    std::string state = "eligible";
    std::string reason;
    const Event* bet = nullptr;
    const Event* response = nullptr;
    bool eligible() const { return state == "eligible"; }
};

// A refusal carries no events; the caller needs just the state and the reason for its tally.
Verdict refuse(const char* state, const char* reason) { return {state, reason, nullptr, nullptr}; }
Verdict refuse(const shared::Refusal& refusal) { return {refusal.first, refusal.second, nullptr, nullptr}; }

// Whether the responder's answer to one bet qualifies, in the order the
// reasons are tried.
Verdict qualify(const Row& row, const TypedSourceBag& bag, const std::string& responder) {
    // The list row only points at the bet. The event itself comes from the bag, and the two must
    // agree before anything is read from it.
    const auto found = shared::bet_event(row, bag, "bet_event_changed");
    if (const auto* refused = std::get_if<shared::Refusal>(&found)) return refuse(*refused);
    const Event& bet = *std::get<const Event*>(found);
    // Tried before the multiway test, so a member who had already folded is reported as not facing
    // the bet even when several other players were.
    if (std::find(bet.live.begin(), bet.live.end(), responder) == bet.live.end()) {
        return refuse("excluded", "profile_not_facing_bet");
    }
    // The responder is known to be in the list, so a size of one means that nobody else could
    // still answer.
    if (bet.live.size() != 1) return refuse("excluded", "multiway_bet");
    // Price, size arithmetic, both stacks and both draws. The two texts name the reasons for a
    // responder too short to call in full and for a bettor whose stack does not reconcile.
    if (const auto refused =
            shared::bet_proofs(row, bag, bet, responder, "responder_cannot_call_full_bet", "bettor_stack_unproved")) {
        return refuse(*refused);
    }
    // bet_proofs has refused a missing or unusable amount, so the dereferences of amount below are
    // valid. Note that "at" is a position in bag.events, not an event_index.
    const auto amount = int_cell(row, "amount");
    const std::size_t at = bag.events_by_index.at(bet.event_index);
    // The answer is the next betting event of the final round, whoever made it.
    const Event* response = nullptr;
    // The search stops at the first betting event of phase 1 and does not look for a later one by
    // the responder. Events of other kinds or phases are stepped over.
    for (std::size_t i = at + 1; i < bag.events.size() && response == nullptr; ++i) {
        const Event& e = bag.events[i];
        if (e.phase == 1 && std::find(response_episodes::BETTING.begin(), response_episodes::BETTING.end(), e.kind) !=
                                response_episodes::BETTING.end()) {
            response = &e;
        }
    }
    // The hand shows no further betting, so there is nothing to count. It becomes a coverage
    // reason and is not read as a fold.
    if (response == nullptr) return refuse("unavailable", "missing_explicit_response");
    // An answer by somebody else, or a check or bet by the responder, cannot be the direct reply
    // to this bet, so the record is treated as unproved.
    if (response->player != responder ||
        (response->kind != "fold" && response->kind != "call" && response->kind != "raise")) {
        return refuse("unavailable", "immediate_response_unproved");
    }
    // The live list names the other players still in the hand. With A betting into B, the bet must
    // list just B and the answer must list just A.
    if (response->live != std::vector<std::string>{bet.player}) {
        return refuse("unavailable", "response_live_roster_unproved");
    }
    // Ties the answer to this very bet. The money record must name the bettor and the bet's event,
    // show that the responder had put nothing in, and give one figure three times. For a bet of
    // 50, effective price, facing amount and required payment are all 50. A missing cell gives
    // nullopt, which differs from the known amount, so it fails too.
    const auto price = bag.money.find(response->event_index);
    const bool caused = price != bag.money.end() && price->second.state == "known" &&
                        price->second.wager_actor == bet.player &&
                        price->second.wager_event_index == bet.event_index &&
                        text_cell(price->second.row, "wager_kind") == "bet" &&
                        int_cell(price->second.row, "actor_contribution") == 0 &&
                        int_cell(price->second.row, "effective_price") == amount &&
                        int_cell(price->second.row, "facing_amount") == amount &&
                        int_cell(price->second.row, "required_payment") == amount;
    if (!caused) return refuse("unavailable", "response_price_unproved");
    // The payment must fit the action. Against a bet of 50 a fold pays 0, a call pays exactly 50
    // and a raise pays more than 50. The safe test has to stay first, because it guards the
    // dereferences of paid.
    const auto* paid = std::get_if<int64_t>(&response->amount);
    const bool fits = safe(response->amount) &&
                      ((response->kind == "fold" && *paid == 0) || (response->kind == "call" && *paid == *amount) ||
                       (response->kind == "raise" && *paid > *amount));
    if (!fits) return refuse("unavailable", "response_payment_unproved");
    // A larger payment alone does not prove a raise. The transfer record must also show a new
    // increase with both ends known and the high end above the low end.
    if (response->kind == "raise") {
        const auto increase = bag.transfer.find(response->event_index);
        const auto* t = increase == bag.transfer.end() ? nullptr : &bag.transfers[increase->second];
        if (t == nullptr || !t->new_increase_low || !t->new_increase_high ||
            *t->new_increase_high <= *t->new_increase_low) {
            return refuse("unavailable", "response_increase_unproved");
        }
    }
    return {"eligible", "", &bet, response};
}

// Indexes into BucketState::counts. TOTAL is counted apart from the three actions, so finish can
// check one against the others.
enum Count { TOTAL, FOLDS, CALLS, RAISES };

// Running figures of one size bucket: how often each action occurred, and the fold references of
// the actual bets behind those counts.
struct BucketState {
    std::array<int64_t, 4> counts{};
    shared::References references;
};

// The caller must pass a positive n. One fold in three gives 33.333333, as percent rounds to six
// decimals.
json percent_of(int64_t part, int64_t n) { return percent(to_double(Fraction{part, n})); }

// Turns one bucket's running state into its report row. A bucket without responses keeps its
// nulls, so no rate or range is shown for it.
json finish(const sizing_tells::Bucket& bucket, const BucketState& state, bool unallocated) {
    const auto& c = state.counts;
    const int64_t n = c[TOTAL];
    // process raises TOTAL and one action together, so a difference here means the counting has
    // been broken, and the report stops.
    if (n != c[FOLDS] + c[CALLS] + c[RAISES]) throw AnalyticsError("Fold/call/raise responses do not reconcile");
    json row = shared::bucket_row(bucket, n);
    // The nulls are written first so that empty and filled buckets have the same members. The rows
    // are hashed into the summary, so their shape matters.
    row.update(json{{"folds", c[FOLDS]},
                    {"calls", c[CALLS]},
                    {"raises", c[RAISES]},
                    {"fold_percent", nullptr},
                    {"call_percent", nullptr},
                    {"raise_percent", nullptr},
                    {"sampling_interval", nullptr},
                    {"fold_reference", nullptr},
                    {"mdf_reference", nullptr}});
    // Stays at its default for an empty bucket. That is harmless because comparison returns
    // "unavailable" for n == 0 before it looks at the interval or the references.
    sizing_tells::Wilson interval;
    if (n > 0) {
        row["fold_percent"] = percent_of(c[FOLDS], n);
        row["call_percent"] = percent_of(c[CALLS], n);
        row["raise_percent"] = percent_of(c[RAISES], n);
        // Folds are the successes here, so the range and the comparison below both speak of fold
        // frequency. Calls and raises get no range of their own.
        interval = sizing_tells::wilson_interval(c[FOLDS], n);
        row["sampling_interval"] = {{"lower", percent(interval.lower)},
                                    {"upper", percent(interval.upper)},
                                    {"level", sizing_tells::CONFIDENCE_LEVEL},
                                    {"method", "wilson"}};
        // The mean weighs each response equally. Bets of 50 and 100 into a pot of 100 have
        // references 1/3 and 1/2, whose mean 0.41666... is shown as 41.666667. min and max may be
        // read here because n > 0 means at least one reference was added.
        const std::string mean = state.references.mean_text();
        const Fraction& low = state.references.min();
        const Fraction& high = state.references.max();
        row["fold_reference"] = {{"mean", percent(shared::decimal_double(mean))},
                                 {"min", percent(to_double(low))},
                                 {"max", percent(to_double(high))}};
        // The defence references are the complements: the largest fold
        // reference gives the smallest minimum defence.
        row["mdf_reference"] = {{"mean", percent(shared::decimal_double(shared::complement_text(mean)))},
                                {"min", percent(to_double(Fraction{high.den - high.num, high.den}))},
                                {"max", percent(to_double(Fraction{low.den - low.num, low.den}))}};
    }
    // Takes the unrounded interval and the exact references, not the rounded percentages already
    // in the row, so rounding cannot tip a direction.
    row["comparison"] = shared::comparison(n, unallocated, interval, state.references);
    return row;
}

// Used both while the report is built and at publication, where the two results are compared
// whole. close_report also reads the "causal_wager" member by name.
json live_generations(core::Connection& db) {
    return {{"research", stat_research_projection::generation(db)},
            {"causal_wager", causal_wager_projection::generation(db)}};
}

}  // namespace

// A bet of 50 into 100 gives 50/150. The fraction is left unreduced, which the cross-multiplied
// comparison of fractions allows.
Fraction fold_reference(int64_t amount, int64_t pot) {
    check_pair(amount, pot);
    return {amount, pot + amount};
}

// The complement over the same denominator: 50 into 100 gives 100/150, which adds up to one with
// the fold reference.
Fraction mdf_reference(int64_t amount, int64_t pot) {
    check_pair(amount, pot);
    return {pot, pot + amount};
}

// Checks the whole body without touching the database and returns the filters merged with the
// population. The order of the steps decides which error a body with several faults gets. The
// context is checked here but not returned, so report normalises it again.
json request(const json& body, bool hands) {
    // 1-2
    shared::request_members(body, FIELDS, "sizing-response request");
    // Comes after the member check, which guarantees that the key exists; indexing a const json
    // with a missing key is undefined.
    if (!closed_members::integer_in(body["schema_version"], 1, 1)) {
        throw AnalyticsError("Unsupported sizing-response schema");
    }
    // 3-4
    const json parsed = shared::game_filters(body["filters"], WORDING);
    // game_filters has refused a variant that is not a string, so this get cannot fail on its
    // type.
    const std::string variant = parsed["variant"].get<std::string>();
    // An absent and a null context both mean no restriction. The first call gives incomplete
    // contexts this report's own label; the second is made just for its errors, with draw counts
    // bounded by the chosen variant.
    if (body.contains("context") && !body["context"].is_null()) {
        complete(body["context"], {"own_draw", "opponent_draw", "opponent_position", "bet_timing"},
                 "sizing-response context");
        sizing_tells::sizing_context(body["context"], variant);
    }
    // 5
    const json filters = shared::population_filters(body["population"], body["filters"], parsed, WORDING);
    // 6-7
    shared::check_pins(body, "Choose the captured sizing-response source", "Choose the captured sizing-response summary");
    // For the report itself the selection must be null. For hands it must name a bucket, one of
    // ACTIONS and a page, and both pins must be set.
    shared::check_selection(body, hands, ACTIONS,
                            {"Response samples require their exact source and summary", "response sample selection",
                             "Choose a returned size and fold/call/raise response", "response sample page limit",
                             "response sample page offset", "Open response hands to select a sample"});
    return filters;
}

// request runs first, so a malformed body throws before the admission step sees it.
json admission(const json& body, bool hands) { return line_tendencies::admitted(request(body, hands), body); }

// The measure in words and numbers, built once on first use. It is hashed as a whole: changing a
// sentence here changes the definition hash, and with it each summary hash, and assert_publication
// then refuses results made under the earlier text.
const json& contract() {
    static const json record = [] {
        json variants = json::array();
        for (const auto& v : sizing_tells::VARIANTS) variants.push_back(v.id);
        return json{
            {"version", 1},
            {"game", "pure schema-1 single-draw"},
            {"round", 1},
            {"population", "The profiled player is the responder: a member of the account or saved alias who faced the bet."},
            {"opportunity",
             "An initial final-round bet by another player, after both players' only draw, with the responder its "
             "sole live opponent able to call it in full, answered by the responder's next final-round action."},
            {"buckets", shared::bucket_table()},
            {"variants", std::move(variants)},
            {"size", "The bet B over the pot P before the bettor put chips in, in exact integer basis points."},
            {"actions",
             "Fold, call and raise partition the eligible responses; a raise is its own response. A missing response, "
             "a short call or an unproved price is a coverage reason, never a fold."},
            {"benchmark",
             "Maximum fold frequency B/(P+B) and minimum defence P/(P+B) of each actual bet: unraked references for a "
             "zero-equity bluff."},
            {"context",
             {{"fields", sizing_tells::CONTEXT_FIELDS},
              {"own", "Own draw is the responder's only draw count before the bet."},
              {"opponent",
               "Opponent draw and position are the bettor's only draw count and its one recorded canonical position "
               "through the bet."},
              {"count_bounds", "Draw counts run from 0 to 4 in Badugi and from 0 to 5 in the five-card games."},
              {"timing",
               "First: no final-round betting event before the bet. After check: exactly one, the responder's check."},
              {"missing",
               "A requested member without certified evidence before the response is unallocated, reported before "
               "any mismatch; a mismatch is excluded."}}},
            {"sampling",
             {{"method", "wilson"},
              {"level", sizing_tells::CONFIDENCE_LEVEL},
              {"z", sizing_tells::WILSON_Z},
              {"population", "Folds over all eligible responses of the bucket."},
              {"assumption", "Independent observations from one stable fold frequency."}}},
            {"directional_min_bets", sizing_tells::DIRECTIONAL_MIN_BETS},
            {"comparison",
             "With no unallocated bet and at least 30 eligible responses: over when the unrounded Wilson lower bound "
             "is above every fold reference of the bucket, under when the upper bound is below every one, else "
             "overlap."}};
    }();
    return record;
}

// Computed once per process, which is sound because contract() returns the same record on each
// call.
const std::string& definition_hash() {
    static const std::string hash = hud_manifest::canonical_hash(contract());
    return hash;
}

// Reads the generations again from the given connection and compares them with those stored in the
// result. A projection that moved between the reading and the publishing therefore raises a
// conflict.
void assert_publication(core::Connection& db, const json& result) {
    shared::check_publication(result, live_generations(db), definition_hash(),
                              "Response wager or decision evidence changed while it was read; refresh the report");
}

ordered_json report(const report_service::ReportService& service, const json& body, bool hands) {
    // 1
    const json filters = request(body, hands);
    // The body is validated first, so a bad request fails before the service is consulted or a
    // snapshot is opened.
    service.check();
    const std::string variant = filters["variant"].get<std::string>();
    // Gives a record with all four fields, null where nothing was asked. mismatch indexes each of
    // them on a const json and so needs every key to be there.
    const json requested = sizing_tells::sizing_context(body.value("context", json()), variant);
    // Dereferenced without a test because request has already refused a variant that has no entry
    // in the table.
    const auto& game = *sizing_tells::variant_of(variant);
    core::Connection& db = service.db();

    // The frame, the generations, the rows and the sample hands are all read inside this one
    // callback, so the counts and the listed hands describe the same state.
    return report_snapshots::report_snapshot(service, [&](report_snapshots::ReportSnapshot& snapshot) {
        // Runs first inside the snapshot: a moved database or source raises a conflict before any
        // hand is scanned.
        const shared::Frame frame = shared::frame(service, body,
                                                  {"The player database changed; reopen sizing responses",
                                                   "Sizing responses require an admitted source snapshot",
                                                   "The sizing-response source changed; refresh the report"});
        // 2
        shared::require_projections(db,
                                    {"line_prefix_hands", "line_prefix_events", "causal_wager_hands",
                                     "causal_wager_pending", "causal_wager_decisions", "causal_wager_transitions"},
                                    "Certified response projections are unavailable; wait for the source upgrade");
        // Read before the scan and later hashed into the summary, which ties the counts to these
        // projection generations.
        json generations = live_generations(db);
        // 4-5
        shared::Tally tally;
        // Filled as buckets occur. The keys are views of the ids in the bucket table, the same ids
        // that bucket_for returns.
        std::map<std::string_view, BucketState> states;
        std::vector<shared::Sample> samples;
        shared::Page page(body["selection"]);
        shared::HandBags bags(service);

        const std::vector<std::string> order(sizing_tells::CONTEXT_FIELDS.begin(), sizing_tells::CONTEXT_FIELDS.end());
        // Handles one pair of bet and responder. An alias with two members facing the same bet
        // yields two rows. Both count in tally.bets, and both end as multiway_bet because the bet
        // has two live opponents.
        auto process = [&](const Row& row) {
            ++tally.bets;
            const int64_t hand = *int_cell(row, "hand_row_id");
            // The reference holds until a row of another hand is processed. Whatever must outlive
            // that, such as a sample, is copied out below.
            const TypedSourceBag& bag = bags.of(hand);
            const std::string responder = text_cell(row, "subject_player").value_or("");
            Verdict verdict = qualify(row, bag, responder);
            shared::Observed observed;
            if (verdict.eligible()) {
                const std::size_t at = bag.events_by_index.at(verdict.bet->event_index);
                // The responder is "own", the bettor is "other" and also the player whose position
                // is read. The true flag includes the bet itself in the position check, and the
                // second responder argument says whose earlier check makes the bet an after_check
                // one.
                observed = shared::observe(bag, at, responder, verdict.bet->player, verdict.bet->player, true,
                                           responder, game.max_draw, "prior_check_events");
                // The body reaches us with its members sorted, so the fields
                // are taken in the context record's own order.
                if (const auto refused = shared::mismatch(requested, observed.context, order)) {
                    // A bet that qualified can still leave here, as unavailable when a requested
                    // field is unproved or as excluded when it differs. Both go through the same
                    // tally as the earlier refusals.
                    verdict.state = refused->first;
                    verdict.reason = refused->second;
                }
            }
            if (!verdict.eligible()) {
                tally.refuse(verdict.state, verdict.reason);
                return;
            }
            ++tally.eligible;
            const Event& bet = *verdict.bet;
            const Event& response = *verdict.response;
            // Both cells are present and nonzero at this point, since bet_proofs refuses the bet
            // otherwise.
            const int64_t amount = *int_cell(row, "amount");
            const int64_t pot = *int_cell(row, "pot_before");
            const std::string_view bucket = sizing_tells::bucket_for(amount, pot);
            const Fraction reference = fold_reference(amount, pot);
            // Creates the bucket's state on first use. The reference is added once per response,
            // so its count equals TOTAL.
            BucketState& state = states[bucket];
            state.references.add(reference);
            ++state.counts[TOTAL];
            // The last branch can stand for raises because qualify lets no other kind through than
            // fold, call and raise.
            ++state.counts[response.kind == "fold" ? FOLDS : response.kind == "call" ? CALLS : RAISES];
            // Must be called for each eligible response, including those off the requested page,
            // because it also counts the matches that become the sample's total.
            if (page.keep(bucket, response.kind)) {
                const json paid = value_json(response.amount);
                json decision = {
                    {"actor", responder},
                    {"event_index", response.event_index},
                    {"action", response.kind},
                    {"response_amount", paid},
                    {"bucket", bucket},
                    {"amount", amount},
                    {"pot_before", pot},
                    {"size_percent", percent(to_double(Fraction{amount, pot}))},
                    {"fold_reference_percent", percent(to_double(reference))},
                    {"mdf_reference_percent", percent(to_double(mdf_reference(amount, pot)))},
                    {"sizing_context", observed.context},
                    {"context_proof", observed.pointers},
                    {"proof", shared::bet_proof(row, bag, bet.player)}};
                // bet_proof covers the hand as a whole; these two members add which event of that
                // hand was the bet being answered.
                decision["proof"]["bet_event_index"] = bet.event_index;
                decision["proof"]["bet_source_order"] = value_json(bet.source_order);
                // Points at the response and not at the bet, so the sampled hand is opened at the
                // responder's decision. The draw count is null because a betting action has none.
                json target = {{"player", responder},
                               {"event_index", response.event_index},
                               {"kind", response.kind},
                               {"round", 1},
                               {"amount", paid},
                               {"draw_count", nullptr},
                               {"source_order", value_json(response.source_order)}};
                // The sample owns its JSON and keeps no pointer into the bag, which the next hand
                // replaces.
                samples.push_back({hand, responder, std::move(decision), std::move(target)});
            }
        };

        // The scope is the members' completed hands, and the second stage joins the final-round
        // bets by anyone else. source_hands therefore counts hands without such a bet too. The
        // ordering keeps a hand's rows together for HandBags and fixes the sequence that offset
        // and limit page through.
        const int64_t source_hands = shared::scan(
            snapshot, db, filters, frame,
            ",response_scope AS (SELECT g.hand_row_id,g.player FROM eligible g JOIN hands h ON h.id=g.hand_row_id "
            "WHERE h.status='complete'),response_bets AS (SELECT s.hand_row_id,s.player AS subject_player,h.digest,"
            "d.player,d.event_index,d.kind,d.phase,d.amount,d.pot_before,d.stack_before,d.facing_bet,d.position,"
            "d.source_order FROM response_scope s JOIN hands h ON h.id=s.hand_row_id JOIN decision_facts d ON "
            "d.hand_row_id=s.hand_row_id AND d.player<>s.player WHERE d.kind='bet' AND "
            "coalesce(d.phase,d.betting_round)=1)",
            "response_scope", "SELECT * FROM response_bets ORDER BY hand_row_id DESC,event_index,subject_player",
            process);
        // 6-7
        json coverage = {{"source_hands", source_hands},
                         {"final_bets", tally.bets},
                         {"eligible_responses", tally.eligible},
                         {"excluded_bets", tally.excluded},
                         {"unallocated_bets", tally.unallocated()},
                         {"calculating_bets", tally.calculating},
                         {"unavailable_bets", tally.unavailable},
                         {"reasons", tally.reasons}};
        json buckets = json::array();
        // Goes through the bucket table and not the map, so empty buckets appear and the order is
        // fixed. One unallocated bet suppresses the direction in every bucket, because an unproved
        // bet could belong to any of them.
        for (const auto& bucket : BUCKETS) buckets.push_back(finish(bucket, states[bucket.id], tally.unallocated() > 0));
        // What was asked, apart from the population: game, normalised context and definition. It
        // feeds both the criterion hash and the request hash.
        const json criterion = {{"variant", variant}, {"context", requested}, {"definition_hash", definition_hash()}};
        // Throws a conflict if the caller pinned another summary hash, so a sample page is not
        // returned for counts that have since changed.
        const shared::Summary summary = shared::summarize(
            1, definition_hash(), criterion, filters, body, service.dataset(), frame, requested, std::move(generations),
            std::move(coverage), std::move(buckets), "The sizing-response summary changed; reopen its exact sample");
        // open_report writes the leading members and close_report the rest, including the sample
        // page. The result keeps insertion order, so this sequence is the order in the output.
        ordered_json result = shared::open_report(KIND, service, frame, body, filters);
        shared::close_report(result, service, body, frame, summary, BOUNDARIES, samples, page.matches(),
                             "sizing_response_decisions", "sizing_response");
        return result;
    });
}

}  // namespace qm::sizing_responses
