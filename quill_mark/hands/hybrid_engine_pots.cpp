// Money and records of the hybrid replay: collections with their pot halves
// and allocations, the joint feasibility of all collections, frames with
// their stage and showdown evaluations, the closing checks and the result.

#include <algorithm>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/hands/history_knowledge.hpp"
#include "quill_mark/hands/hybrid_engine_replay.hpp"
#include "quill_mark/hands/max_flow.hpp"

namespace qm::hybrid_engine::detail {

namespace {

using core::ValueError;
namespace hk = history_knowledge;

constexpr size_t MAX_ALLOCATIONS = 32;
constexpr const char* JOINT_FAILURE =
    "Source collections exceed jointly eligible main/side pots or source component capacities";

// The odd unit is counted in both halves, so a pot of 7 gives each half room for 4. The halves
// together may then exceed the pot, which is why callers also check the pot total. Dividing before
// adding the remainder avoids the overflow that (amount + 1) / 2 could hit.
int64_t half_of(int64_t amount) { return amount / 2 + amount % 2; }

}  // namespace

// Cuts the contributions into layers at each distinct positive amount. With 100 (folded), 300 and
// 300, the levels are 100 and 300, giving pots of 3 * 100 = 300 and 2 * 200 = 400. Layers with the
// same eligible players are not merged, so a folded player's level still splits a pot, and
// pot_index counts these unmerged layers from the lowest up.
std::vector<engine::SidePot> Replay::side_pots(const State& s) const {
    std::vector<int64_t> levels;
    for (int p = 0; p < player_count(); ++p) {
        if (s.players[p].contributed > 0) levels.push_back(s.players[p].contributed);
    }
    std::sort(levels.begin(), levels.end());
    // unique removes only adjacent repeats, so the sort must come first. A repeated level would
    // otherwise yield a pot of amount zero and shift the later indexes.
    levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
    std::vector<engine::SidePot> pots;
    pots.reserve(levels.size());
    int64_t previous = 0;
    for (int64_t level : levels) {
        engine::SidePot pot;
        int64_t contributors = 0;
        for (int p = 0; p < player_count(); ++p) {
            if (s.players[p].contributed < level) continue;
            ++contributors;
            // Folded money stays in the pot amount but earns no claim. A layer paid in only by
            // folded players ends up with an empty eligible list.
            if (!s.players[p].folded) pot.eligible.push_back(roster_[p].name);
        }
        pot.amount = (level - previous) * contributors;
        previous = level;
        pots.push_back(std::move(pot));
    }
    return pots;
}

// Books one payout. With allocations, the money is pinned to named pots and halves in
// allocation_log_; without them it becomes an open award that check_collection_eligibility must be
// able to place. Some checks throw after s and the log have changed, so a state that failed here
// must be dropped.
void Replay::collect(State& s, int actor, const json& event) {
    PlayerState& player = s.players[actor];
    const auto amount = integer_member(event, "amount");
    if (!amount || *amount < 1 || *amount > s.pot) throw ValueError("Collection must be positive and within current pot");
    if (s.draw_started) throw ValueError("Cannot collect with an unfinished draw");
    for (int p = 0; p < player_count(); ++p) {
        if (funded(s, p) && owed(s, p) > 0) throw ValueError("Cannot collect while a funded player owes a response");
    }
    // A lone remaining player may collect at any point, while two or more must first have five
    // board cards, every draw finished and betting round 3 closed. The same condition is tested
    // again in close_hand.
    if (active_count(s) > 1 && (s.board.size() != 5 || s.betting_round != 3 || !s.closed ||
                                s.completed_draw_rounds != rule_->draw_rounds)) {
        throw ValueError("Contested collections require a complete board, draw and final betting round");
    }
    // ANY stays in force when the event names no component, and it then places no limit on the
    // components of the allocations below.
    Component component = ANY;
    if (const json* name = member(event, "component")) {
        const auto known = name->is_string() ? component_of(name->get_ref<const std::string&>()) : std::nullopt;
        if (!known) throw ValueError("Unknown payout component for exact profile");
        component = *known;
    }
    if (const json* allocations = member(event, "allocations")) {
        if (!allocations->is_array() || allocations->empty() || allocations->size() > MAX_ALLOCATIONS) {
            throw ValueError("Allocations must be a nonempty bounded source array");
        }
        // Layers come from contributed, which a collection leaves alone. Pot indexes and amounts
        // are therefore the same for a second collection as for the first, even though s.pot has
        // shrunk.
        const std::vector<engine::SidePot> pots = side_pots(s);
        int64_t sum = 0;
        std::vector<Allocation> entries;
        for (const json& entry : *allocations) {
            // The size test together with the three lookups rejects extra fields as well as
            // missing ones.
            if (!entry.is_object() || entry.size() != 3 || !entry.contains("amount") || !entry.contains("component") ||
                !entry.contains("pot_index")) {
                throw ValueError("Allocation requires exact pot_index/component/amount fields");
            }
            const auto index = integer(entry["pot_index"]);
            if (!index || *index < 0 || *index >= static_cast<int64_t>(pots.size())) {
                throw ValueError("Allocation references an unknown pot");
            }
            const json& name = entry["component"];
            const auto part = name.is_string() ? component_of(name.get_ref<const std::string&>()) : std::nullopt;
            if (!part) throw ValueError("Allocation has unknown component");
            if (component != ANY && *part != component) throw ValueError("Collection and allocation components contradict");
            const auto share = integer(entry["amount"]);
            if (!share || *share < 1) throw ValueError("Allocation amount must be positive integer source units");
            const auto& eligible = pots[*index].eligible;
            if (std::find(eligible.begin(), eligible.end(), roster_[actor].name) == eligible.end()) {
                throw ValueError("Allocation awards an ineligible player");
            }
            // On overflow the sum is pinned at INT64_MAX. Every further share is at least 1 and
            // overflows again, so the sum stays there and cannot wrap round to a value that
            // happens to match the amount.
            if (__builtin_add_overflow(sum, *share, &sum)) sum = INT64_MAX;
            // Entries are held back until the whole array has been checked and its sum matches, so
            // a malformed array adds nothing to the log.
            entries.push_back({actor, *share, *part, static_cast<int>(*index)});
        }
        if (sum != *amount) throw ValueError("Source allocations must sum to collection amount");
        // Cuts off entries beyond the count this state knows. They can remain from an event that
        // appended and then threw, and without the cut they would be counted as part of this hand.
        allocation_log_.resize(s.allocation_count);
        allocation_log_.insert(allocation_log_.end(), entries.begin(), entries.end());
        s.allocation_count = static_cast<uint16_t>(allocation_log_.size());
        // Tallies the allocations of earlier collections along with the new ones, since the limits
        // apply to the pot as a whole and not to one event.
        std::vector<std::array<int64_t, 2>> taken(pots.size(), {0, 0});
        for (size_t i = 0; i < s.allocation_count; ++i) taken[allocation_log_[i].pot_index][allocation_log_[i].component] += allocation_log_[i].amount;
        for (size_t i = 0; i < pots.size(); ++i) {
            // Needed besides the half check: in a pot of 7, taking 4 from each half passes that
            // one but adds up to 8.
            if (taken[i][OMAHA] + taken[i][DRAW] > pots[i].amount) throw ValueError("Source allocations exceed pot amount");
        }
        for (size_t i = 0; i < pots.size(); ++i) {
            if (std::max(taken[i][OMAHA], taken[i][DRAW]) > half_of(pots[i].amount)) {
                throw ValueError("Source component allocations exceed a possible pot half");
            }
        }
    } else {
        // Only collections without allocations are added to awards. Allocated money is taken off
        // the pot capacities instead, so the flow check does not count it twice.
        player.awards[component] += *amount;
    }
    s.payout_started = true;
    // Cannot go below zero, because the amount was checked against s.pot on entry.
    s.pot -= *amount;
    if (__builtin_add_overflow(player.stack, *amount, &player.stack) ||
        __builtin_add_overflow(player.paid, *amount, &player.paid)) {
        throw ValueError("Reconstructed money exceeds bounded integer source units");
    }
    // The new collection can use up room that earlier open awards depended on, so the check covers
    // all of them together and not just this one.
    check_collection_eligibility(s);
}

// One flow network: awards feed pot halves of pots their player is eligible
// in; each half drains into its pot, which drains what allocations left.
void Replay::check_collection_eligibility(const State& s) const {
    // The network is rebuilt from scratch on each call and nothing of it is kept, which lets
    // close_hand run the same check on the final state.
    const std::vector<engine::SidePot> pots = side_pots(s);
    const int n = static_cast<int>(pots.size());
    std::vector<std::array<int64_t, 2>> taken(pots.size(), {0, 0});
    for (size_t i = 0; i < s.allocation_count; ++i) {
        const Allocation& a = allocation_log_[i];
        // Guards the array access below. The index was checked against the pots as they stood when
        // the allocation was logged, while n comes from the state passed in now.
        if (a.pot_index >= n) throw ValueError("Source allocations exceed pot amount");
        taken[a.pot_index][a.component] += a.amount;
    }
    // Nodes: source, sink, pots, pot halves, then awards.
    max_flow::FlowNetwork network(2 + 3 * n);
    const int source = 0, sink = 1;
    auto pot_node = [](int i) { return 2 + i; };
    auto half_node = [n](int i, int c) { return 2 + n + 2 * i + c; };
    for (int i = 0; i < n; ++i) {
        const int64_t used = taken[i][OMAHA] + taken[i][DRAW];
        if (used > pots[i].amount) throw ValueError("Source allocations exceed pot amount");
        // This edge keeps the two halves together within the pot. An untouched pot of 7 offers 4
        // in each half but passes on no more than 7.
        network.add_edge(pot_node(i), sink, pots[i].amount - used);
        for (int c = OMAHA; c <= DRAW; ++c) {
            const int64_t room = half_of(pots[i].amount) - taken[i][c];
            if (room < 0) throw ValueError("Source component allocations exceed a possible pot half");
            network.add_edge(half_node(i, c), pot_node(i), room);
        }
    }
    int64_t required = 0;
    for (int p = 0; p < player_count(); ++p) {
        // A player can hold up to three open awards, one for each component, and each gets its own
        // node because each may drain into different halves.
        for (int c = OMAHA; c <= ANY; ++c) {
            const int64_t award = s.players[p].awards[c];
            if (award <= 0) continue;
            const int node = network.add_node();
            network.add_edge(source, node, award);
            required += award;
            for (int i = 0; i < n; ++i) {
                const auto& eligible = pots[i].eligible;
                if (std::find(eligible.begin(), eligible.end(), roster_[p].name) == eligible.end()) continue;
                // An award without a named half (ANY) passes both tests and may split freely
                // between the two. The award itself is enough as edge capacity, as no more than
                // that can enter the node.
                if (c != DRAW) network.add_edge(node, half_node(i, OMAHA), award);
                if (c != OMAHA) network.add_edge(node, half_node(i, DRAW), award);
            }
        }
    }
    // The awards fit exactly when the flow can carry all of them. With one pot of 100, an ANY
    // award of 50 and an OMAHA award of 50 fit, as the flow moves the first into the draw half; a
    // single DRAW award of 60 fails, as that half holds 50. Money left in the pots is no error
    // here, since rake and later collections may account for it.
    if (required > 0 && network.max_flow(source, sink, required) != required) throw ValueError(JOINT_FAILURE);
}

namespace {

// Names what the hand is waiting for. The first matching test wins, so the order matters: payouts
// hide everything else, and an open draw is reported before the betting round, which may also look
// closed or unfinished at that time.
std::string_view stage_of(const State& s, int active, bool triple, bool one_open, bool turn_before_replacement,
                          bool someone_undeclared) {
    if (s.payout_started) return "payouts";
    if (active == 1) return "uncontested";
    if (one_open) {
        for (int i = 0; i < s.offer_count; ++i) {
            if (s.offers[i].status == OfferStatus::pending) return "draw_offer_decision";
        }
    }
    // Missing declarations come before the wait for the turn and before replacements, so those two
    // stages appear once every active player has declared.
    if (s.draw_started && someone_undeclared) return "draw_declarations";
    if (s.draw_started && turn_before_replacement && s.betting_round == 1) return "awaiting_turn_before_replacements";
    if (s.draw_started) return "draw_replacements";
    if (triple && s.draw_due) return "awaiting_draw";
    if (!s.closed) return "betting";
    switch (s.betting_round) {
        case 0: return "awaiting_flop";
        // The closed second betting round is met twice: before the draw, and again after it, when
        // a completed draw round tells that the turn is next.
        case 1: return s.completed_draw_rounds > 0 ? "awaiting_turn" : "awaiting_draw";
        case 2: return "awaiting_river";
        default: return "showdown";
    }
}

}  // namespace

// Copies the state into a self-contained frame, so later events cannot alter frames already
// stored. Players and evaluations both follow the seat order of by_seat_, not the roster order.
void Replay::append_frame(const State& s, int index, std::optional<int64_t> source_order, std::string label,
                          const json* event) {
    HybridFrame frame;
    frame.index = index;
    frame.source_order = source_order;
    frame.betting_round = s.betting_round;
    if (s.draw_started) frame.draw_round = s.active_draw_round;
    frame.completed_draw_rounds = s.completed_draw_rounds;
    frame.stage = stage_of(s, active_count(s), triple(), rule_->one_open,
                           rule_->draw_timing == hybrid_rules::TURN_BEFORE_REPLACEMENT, !all_active_declared(s));
    frame.board = s.board;
    frame.pot = s.pot;
    frame.players.reserve(roster_.size());
    for (uint8_t p : by_seat_) {
        const PlayerState& player = s.players[p];
        PlayerSnapshot snap;
        snap.name = roster_[p].name;
        snap.seat = roster_[p].seat;
        snap.stack = player.stack;
        snap.contributed = player.contributed;
        snap.street_contributed = player.street_contributed;
        snap.folded = player.folded;
        snap.cards = player.cards;
        // A negative draw_count means nothing was declared; the snapshot then keeps its own
        // default instead of showing -1.
        if (player.draw_count >= 0) snap.draw_count = player.draw_count;
        snap.pat = player.pat;
        snap.unknown_count = player.unknown_count;
        snap.pending_replacements = player.pending_replacements;
        snap.public_cards = player.public_cards;
        snap.sitting_out = player.sitting_out;
        snap.dead_contributed = player.dead_contributed;
        frame.players.push_back(std::move(snap));
    }
    // With three draws, a full board is not enough: holdings may still change until the last draw
    // is over. Other rules need just the five board cards.
    const bool settled = !triple() || (s.completed_draw_rounds == rule_->draw_rounds && !s.draw_started);
    if (s.board.size() == 5 && settled) {
        for (uint8_t p : by_seat_) {
            const PlayerState& player = s.players[p];
            // evaluate_hybrid_cards reads exactly five cards from each side, so partly known or
            // half-replaced holdings must be left out here.
            if (player.folded || player.cards.size() != 5 || player.unknown_count != 0 ||
                player.pending_replacements != 0) {
                continue;
            }
            CachedEvaluation& cached = evaluation_cache_[p];
            // An evaluation tries many card combinations, and most events change neither the
            // holding nor the board. The cached value is reused only if both are equal to those it
            // was computed from.
            if (!cached.value || !(cached.cards == player.cards) || !(cached.board == s.board)) {
                cached.cards = player.cards;
                cached.board = s.board;
                cached.value = hybrid_eval::evaluate_hybrid_cards({player.cards.begin(), player.cards.end()},
                                                                  {s.board.begin(), s.board.end()}, *rule_);
            }
            frame.evaluations.emplace_back(roster_[p].name, *cached.value);
        }
    }
    if (event != nullptr) frame.event = *event;
    frame.label = std::move(label);
    frame.one_open = rule_->one_open;
    if (rule_->one_open) {
        for (int i = 0; i < s.offer_count; ++i) {
            // The log keeps the offer's fixed details, while its current status lives in the
            // state. The copy therefore takes its status from s, and the log entry itself stays
            // unchanged.
            PublicOffer offer = offer_log_[i];
            offer.status = s.offers[i].status;
            frame.public_offers.push_back(std::move(offer));
        }
    }
    result_.frames.push_back(std::move(frame));
}

// Runs once the events are replayed, in an order that matters: closing checks first, then the
// terminal observations if no error was found, then warnings and totals from the resulting state.
// The hand must hold a boolean "complete", as the read below does not test for it.
void Replay::close_hand(size_t event_count) {
    const bool complete = hand_["complete"].get<bool>();
    if (complete && errors_.empty()) {
        // Failures are gathered so that one run reports every closing problem, not just the first.
        std::vector<std::string> closing;
        if (active_count(state_) > 1 &&
            !(state_.board.size() == 5 && state_.completed_draw_rounds == rule_->draw_rounds &&
              !state_.draw_started && state_.betting_round == 3 && state_.closed)) {
            closing.emplace_back("Complete contested hand requires its full board, draw and closed final betting round");
        }
        int64_t contributed = 0, collected = 0;
        for (int p = 0; p < player_count(); ++p) {
            contributed += state_.players[p].contributed;
            collected += state_.players[p].paid;
        }
        // With 600 contributed and a rake of 30, the collections must come to exactly 570; an
        // uncollected rest makes the hand invalid.
        if (contributed != collected + rake_) {
            closing.emplace_back("Payout reconciliation failed: contributions must equal source collections plus rake");
        }
        if (const auto reported = integer_member(hand_, "reported_total"); reported && *reported != contributed) {
            closing.emplace_back("Reported total differs from reconstructed contributions");
        }
        try {
            // The check throws on failure; here its message becomes one more closing error, so the
            // rest of the closing still runs.
            check_collection_eligibility(state_);
        } catch (const ValueError& error) {
            closing.emplace_back(error.what());
        }
        errors_.insert(errors_.end(), closing.begin(), closing.end());
    } else if (!complete) {
        warnings_.emplace_back(INCOMPLETE_WARNING);
    }
    if (errors_.empty() && terminal_errors_.empty()) {
        // Observations are applied to a copy, and state_ is replaced only after all of them and
        // check_known have passed. One bad observation thus leaves the replayed state and the
        // totals as they were.
        State copy = state_;
        try {
            for (const auto& observation : envelope_.observations) {
                int p = 0;
                while (p < player_count() && roster_[p].name != observation.actor) ++p;
                if (p == player_count()) throw ValueError("Unknown event actor: " + observation.actor);
                std::vector<Card> cards;
                for (const auto& text : observation.cards) cards.push_back(*engine::parse_card(text));
                observe(copy, p, cards);
            }
            check_known(copy);
            state_ = copy;
            evidence_applied_ = true;
            result_.history_knowledge = hk::knowledge_result(&envelope_);
            if (!envelope_.observations.empty()) {
                const auto& frames = result_.frames;
                // source_order is passed by value, so it is copied before append_frame grows the
                // vector that frames refers to. The call needs at least one earlier frame.
                append_frame(state_, static_cast<int>(event_count + 1), frames.back().source_order,
                             "Source summary: recorded mucked cards", nullptr);
                HybridFrame& summary = result_.frames.back();
                // Makes to_json write the additional summary fields, which are filled in after the
                // frame has been appended.
                summary.history_summary = true;
                summary.basis = envelope_.basis;
                summary.source_line = envelope_.observations.back().source_line;
                summary.terminal_observations = envelope_.observations;
            }
        } catch (const ValueError& error) {
            terminal_errors_.emplace_back(error.what());
        }
    }
    for (int p = 0; p < player_count(); ++p) {
        const PlayerState& player = state_.players[p];
        // Folded players are ignored, and the loop stops at the first match so the warning appears
        // once at most.
        if (!player.folded && (player.unknown_count > 0 || player.pending_replacements > 0)) {
            warnings_.emplace_back(UNKNOWN_CARDS_WARNING);
            break;
        }
    }
    warnings_.emplace_back(CERTIFICATION_WARNING);

    HybridTotals& totals = result_.totals;
    totals.rake = rake_;
    for (int p = 0; p < player_count(); ++p) {
        const PlayerState& player = state_.players[p];
        const std::string& name = roster_[p].name;
        totals.contributed.emplace_back(name, player.contributed);
        totals.collected.emplace_back(name, player.paid);
        // Negative for a player who lost: 300 paid in and nothing collected gives -300.
        totals.net.emplace_back(name, player.paid - player.contributed);
        totals.total_contributed += player.contributed;
        totals.total_collected += player.paid;
    }
    totals.remaining_pot = state_.pot;
    // These are the full layers built from contributions, not what is left after payouts;
    // remaining_pot shows the latter.
    totals.side_pots = side_pots(state_);
    // Bounded by the count in the state, because the log may hold entries of a failed collection
    // behind it.
    for (size_t i = 0; i < state_.allocation_count; ++i) {
        const Allocation& a = allocation_log_[i];
        totals.source_allocations.push_back({roster_[a.actor].name, a.amount, component_name(a.component), a.pot_index});
    }
}

// Uses up the replay: errors, warnings and result are moved out, so it can be called once. The
// evidence is settled first because that step is handed errors_, from which validity is then read.
HybridValidation Replay::finish() {
    hk::settle_terminal_evidence(envelope_, terminal_errors_, evidence_applied_, errors_, result_.history_knowledge);
    result_.valid = errors_.empty();
    // The hand may not even be an object if its checks failed, so the member is looked up with
    // care. Comparing the JSON value with true accepts a boolean only, not 1 or "true".
    const json* complete = hand_.is_object() ? member(hand_, "complete") : nullptr;
    result_.complete = result_.valid && complete != nullptr && *complete == true;
    result_.errors = std::move(errors_);
    result_.warnings = std::move(warnings_);
    return std::move(result_);
}

}  // namespace qm::hybrid_engine::detail

namespace qm::hybrid_engine {

namespace {

nlohmann::ordered_json card_texts(const CardList& cards) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (Card card : cards) out.push_back(engine::card_text(card));
    return out;
}

}  // namespace

nlohmann::ordered_json to_json(const PublicOffer& offer) {
    nlohmann::ordered_json out;
    out["offer_id"] = offer.offer_id;
    out["actor"] = offer.actor;
    out["card"] = engine::card_text(offer.card);
    out["status"] = offer_status_text(offer.status);
    return out;
}

// Keys keep the order in which they are assigned here, so moving a line changes the output. Absent
// optional values are written as null rather than left out.
nlohmann::ordered_json to_json(const HybridFrame& frame) {
    nlohmann::ordered_json out;
    out["index"] = frame.index;
    out["source_order"] = frame.source_order ? nlohmann::ordered_json(*frame.source_order) : nlohmann::ordered_json();
    out["phase"] = nullptr;
    out["betting_round"] = frame.betting_round;
    out["draw_round"] = frame.draw_round ? nlohmann::ordered_json(*frame.draw_round) : nlohmann::ordered_json();
    out["completed_draw_rounds"] = frame.completed_draw_rounds;
    out["stage"] = frame.stage;
    out["board"] = card_texts(frame.board);
    out["pot"] = frame.pot;
    nlohmann::ordered_json players = nlohmann::ordered_json::array();
    for (const auto& snap : frame.players) players.push_back(engine::to_json(snap));
    out["players"] = std::move(players);
    // Set up as an object so that a frame without evaluations yields {} and not null.
    nlohmann::ordered_json evaluations = nlohmann::ordered_json::object();
    for (const auto& [name, evaluation] : frame.evaluations) evaluations[name] = hybrid_eval::to_json(evaluation);
    out["evaluations"] = std::move(evaluations);
    out["event"] = nlohmann::ordered_json(frame.event);
    out["label"] = frame.label;
    // The key depends on the rule and not on the offers: a one-open hand without offers gets an
    // empty array, other hands get no key.
    if (frame.one_open) {
        nlohmann::ordered_json offers = nlohmann::ordered_json::array();
        for (const auto& offer : frame.public_offers) offers.push_back(to_json(offer));
        out["public_offers"] = std::move(offers);
    }
    if (frame.history_summary) {
        out["frame_kind"] = "history_summary";
        out["basis"] = history_knowledge::basis_text(frame.basis);
        out["source_line"] = frame.source_line;
        nlohmann::ordered_json observations = nlohmann::ordered_json::array();
        for (const auto& o : frame.terminal_observations) observations.push_back(history_knowledge::to_json(o));
        out["terminal_observations"] = std::move(observations);
    }
    return out;
}

nlohmann::ordered_json to_json(const HybridTotals& totals) {
    // The cast selects the serialiser of the base totals; the allocations are then appended as the
    // last key.
    nlohmann::ordered_json out = engine::to_json(static_cast<const engine::ReplayTotals&>(totals));
    nlohmann::ordered_json allocations = nlohmann::ordered_json::array();
    for (const auto& a : totals.source_allocations) {
        nlohmann::ordered_json entry;
        entry["actor"] = a.actor;
        entry["amount"] = a.amount;
        entry["component"] = a.component;
        entry["pot_index"] = a.pot_index;
        allocations.push_back(std::move(entry));
    }
    out["source_allocations"] = std::move(allocations);
    return out;
}

nlohmann::ordered_json to_json(const HybridValidation& v) {
    nlohmann::ordered_json out;
    out["valid"] = v.valid;
    out["complete"] = v.complete;
    out["errors"] = v.errors;
    out["warnings"] = v.warnings;
    nlohmann::ordered_json frames = nlohmann::ordered_json::array();
    for (const auto& frame : v.frames) frames.push_back(to_json(frame));
    out["frames"] = std::move(frames);
    out["totals"] = to_json(v.totals);
    // Zero counts as unset, and the key is then left out.
    if (v.reconstruction_version != 0) out["reconstruction_version"] = v.reconstruction_version;
    out["history_knowledge"] = history_knowledge::to_json(v.history_knowledge);
    return out;
}

}  // namespace qm::hybrid_engine
