/*
 * Turns a player's recorded deals, shows, draws and replacements into a timeline and uses maximum
 * flow to ask whether the cards can pass through it. The two entry points, for JSON and for typed
 * operations, check the deck size and feed the trace in order to one checker, which collects
 * batches of cards entering and leaving and the span over which a named card is held.
 * Contradictions within an operation are raised at once with its number in front. Questions about
 * the whole trace wait for the closing call, which must come once, after the last operation,
 * because it adds the final departure batch.
 */
#include "quill_mark/hands/hybrid_knowledge.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/hands/engine.hpp"
#include "quill_mark/hands/max_flow.hpp"

namespace qm::hybrid_knowledge {

namespace {

using core::ValueError;
using nlohmann::json;

constexpr int HOLDING = 5;

// Cards that enter or leave the holding together; the amount covers named and unnamed cards alike.
struct Batch {
    int time;
    int amount;
};

// What is known of one named card: the span of times it is seen held, and
// the times it must have been dealt or discarded when those are fixed.
struct Interval {
    // Until this is set the two times below mean nothing; their zeros are not sightings.
    bool named = false;
    int first = 0;
    int last = 0;
    // Set when the card is named in the initial deal or a replacement. A card met only in shows or
    // draws leaves it empty and may come from any batch early enough.
    std::optional<int> birth;
    // Set when the card is named as a discard; otherwise it may leave unnamed in a later draw or
    // stay to the end.
    std::optional<int> departure;
};

// Operations must arrive in trace order, because pending_ decides whether a draw or a replacement
// is allowed next and their times must rise.
class TraceChecker {
public:
    // The opening five enter at time 0 even without an initial operation, so a trace may begin
    // with a show or a draw.
    explicit TraceChecker(int deck_size) : deck_size_(deck_size) { births_.push_back({0, HOLDING}); }

    // Applies the operation at position k (from 0); raises the bare reason.
    void initial(size_t k, std::span<const Card> cards, int unknown_count) {
        check_observed_count(cards);
        if (k != 0) throw ValueError("Initial knowledge must be the first operation");
        if (unknown_count < 0 || unknown_count > HOLDING ||
            static_cast<int>(cards.size()) + unknown_count != HOLDING) {
            throw ValueError("Initial known and unknown card counts must total five");
        }
        const int t = time_of(k);
        for (Card card : cards) {
            held(card, t);
            // Seen at time 2 but born at 0, which ties the card to the opening batch.
            fix(interval(card).birth, 0, card);
        }
    }

    void observe(size_t k, std::span<const Card> cards) {
        check_observed_count(cards);
        const int t = time_of(k);
        for (Card card : cards) held(card, t);
    }

    void replace(size_t k, std::span<const Card> cards, int unknown_count) {
        check_observed_count(cards);
        // Replacements arrive all at once: after a draw of 3, one named card needs an
        // unknown_count of 2. Partial filling is refused, so a draw is answered by a single birth
        // batch.
        if (pending_ == 0 || unknown_count < 0 || unknown_count > HOLDING ||
            static_cast<int>(cards.size()) + unknown_count != pending_) {
            throw ValueError("Replacement must exactly fill pending card slots");
        }
        const int t = time_of(k);
        births_.push_back({t, pending_});
        for (Card card : cards) {
            held(card, t);
            fix(interval(card).birth, t, card);
        }
        pending_ = 0;
    }

    void draw(size_t k, int draw_count, std::span<const Card> discards, std::span<const Card> retained) {
        if (pending_ != 0) throw ValueError("Cannot draw again while replacements are pending");
        if (draw_count < 0 || draw_count > HOLDING) {
            throw ValueError("Draw count must be an integer from zero through five");
        }
        // Fewer names than slots are fine, since the rest stay unknown. A draw of 2 allows up to
        // two named discards and three named retained cards.
        if (static_cast<int>(discards.size()) > draw_count ||
            static_cast<int>(retained.size()) > HOLDING - draw_count) {
            throw ValueError("Discard/retained observations exceed declared exchange slots");
        }
        for (Card card : discards) {
            if (std::find(retained.begin(), retained.end(), card) != retained.end()) {
                throw ValueError("A card cannot be discarded and retained together");
            }
        }
        const int t = time_of(k);
        for (Card card : discards) {
            // The odd time just before the draw: for a draw at 4 the discard is held at 3 and
            // leaves at 4, so its departure still follows its last sighting.
            held(card, t - 1);
            fix(interval(card).departure, t, card);
        }
        for (Card card : retained) {
            // Seen on both sides of the draw, so the card can neither leave with this draw nor be
            // born in the replacements that follow it.
            held(card, t - 1);
            held(card, t);
        }
        // A draw of zero adds no batch and leaves nothing pending, so a replacement directly after
        // it is refused.
        if (draw_count > 0) departures_.push_back({t, draw_count});
        pending_ = draw_count;
    }

    // Plain totals are tested before the flow so that they give their own messages. With a
    // five-card deck, one replaced card makes born 6 and fails; cards drawn but not yet replaced
    // are not counted.
    void finish(size_t operations) {
        int born = 0;
        for (const Batch& b : births_) born += b.amount;
        if (born > deck_size_) throw ValueError("Private card deals exhaust the no-reshuffle deck");
        if (named_ > born) throw ValueError("Observed identities exceed physical card deals");
        // The cards still held leave after the last operation. With 2 pending this batch is 3,
        // which keeps total departures equal to total births, as the flow test requires.
        departures_.push_back({time_of(operations), HOLDING - pending_});
        if (!feasible()) throw ValueError("Private observations cannot follow the declared draws without card reuse");
    }

private:
    // Steps of 2 leave an odd time before an operation for the holding as it then stood: k = 0
    // gives 2, k = 1 gives 4.
    static int time_of(size_t k) { return 2 * (static_cast<int>(k) + 1); }

    static void check_observed_count(std::span<const Card> cards) {
        if (cards.size() > static_cast<size_t>(HOLDING)) throw ValueError("Observed private cards exceed five");
    }

    // The card value is the array index, so it must be below DECK_SIZE.
    Interval& interval(Card card) { return intervals_[card]; }

    // Widens the card's span to include t. A card seen at 2 and at 8 counts as held throughout,
    // since it can enter only once. The first sighting also puts it in order_, which gives it its
    // place in the flow graph.
    void held(Card card, int t) {
        Interval& it = interval(card);
        if (!it.named) {
            it.named = true;
            it.first = it.last = t;
            order_.push_back(card);
            ++named_;
            return;
        }
        it.first = std::min(it.first, t);
        it.last = std::max(it.last, t);
    }

    // Repeating the same time is accepted. Sightings that clash with a fixed time are not caught
    // here; they leave the card without a usable edge in the flow test.
    static void fix(std::optional<int>& slot, int t, Card card) {
        if (slot && *slot != t) {
            throw ValueError("A physical card cannot be dealt or discarded twice: " + engine::card_text(card));
        }
        slot = t;
    }

    // Births supply cards, departures absorb them; every named card is one
    // unit that must pass from an admissible birth to an admissible departure.
    bool feasible() const {
        const int births = static_cast<int>(births_.size());
        const int departures = static_cast<int>(departures_.size());
        const int cards = static_cast<int>(order_.size());
        // Nodes run births, departures, an in/out pair per named card, source, sink. With 2
        // births, 2 departures and 1 card, the pair is 4 and 5, the source 6 and the sink 7. The
        // lambdas below depend on this layout.
        max_flow::FlowNetwork network(births + departures + 2 * cards + 2);
        const int source = births + departures + 2 * cards;
        const int sink = source + 1;
        auto birth_node = [&](int i) { return i; };
        auto departure_node = [&](int j) { return births + j; };
        auto in_node = [&](int c) { return births + departures + 2 * c; };
        auto out_node = [&](int c) { return births + departures + 2 * c + 1; };

        int64_t required = 0;
        for (int i = 0; i < births; ++i) {
            network.add_edge(source, birth_node(i), births_[i].amount);
            required += births_[i].amount;
        }
        for (int j = 0; j < departures; ++j) network.add_edge(departure_node(j), sink, departures_[j].amount);
        for (int i = 0; i < births; ++i) {
            for (int j = 0; j < departures; ++j) {
                const int capacity = std::min(births_[i].amount, departures_[j].amount);
                // These edges carry the unnamed cards. The final batch is empty when all five
                // cards are pending, and then gets no edge.
                if (departures_[j].time > births_[i].time && capacity > 0) {
                    network.add_edge(birth_node(i), departure_node(j), capacity);
                }
            }
        }
        for (int c = 0; c < cards; ++c) {
            const Interval& it = intervals_[order_[c]];
            // The card's in-node needs one unit, its out-node gives one.
            network.add_edge(in_node(c), sink, 1);
            // Splitting the card forces its passage: the full flow is reached only if one birth
            // fills the in-node and one departure takes the out-node's unit.
            network.add_edge(source, out_node(c), 1);
            ++required;
            for (int i = 0; i < births; ++i) {
                // A birth at the very time of the first sighting counts, because replacements are
                // seen as they arrive. Departures below must be strictly later than the last
                // sighting.
                if (births_[i].time <= it.first && (!it.birth || *it.birth == births_[i].time)) {
                    network.add_edge(birth_node(i), in_node(c), 1);
                }
            }
            for (int j = 0; j < departures; ++j) {
                if (departures_[j].time > it.last && (!it.departure || *it.departure == departures_[j].time)) {
                    network.add_edge(out_node(c), departure_node(j), 1);
                }
            }
        }
        // Example: five unknown cards, X shown at 4, five drawn at 6, five unknown replacements at
        // 8, X shown at 10. X must stay until the end, so the last batch of 5 would have to take X
        // and five replacements; the flow reaches 10 of the required 11 and the trace is refused.
        return network.max_flow(source, sink, required) == required;
    }

    int deck_size_;
    int pending_ = 0;
    int named_ = 0;
    std::vector<Batch> births_;
    std::vector<Batch> departures_;
    std::array<Interval, draw_knowledge::DECK_SIZE> intervals_{};
    std::vector<Card> order_;
};

std::string operation_prefix(size_t k) { return "Knowledge operation " + std::to_string(k + 1) + ": "; }

std::optional<int64_t> integer(const json& value) { return engine::detail::int_value(value); }

// Absent, non-integer and out-of-range values share the caller's message, the same one the checker
// raises when the counts do not add up.
int small_count(const json* value, const char* message) {
    const auto n = value == nullptr ? std::nullopt : integer(*value);
    if (!n || *n < 0 || *n > HOLDING) throw ValueError(message);
    return static_cast<int>(*n);
}

// Only a missing optional field means no cards; a field that is present goes through normalisation
// whatever its value.
std::vector<Card> card_list(const json& op, const char* field, bool required) {
    const auto it = op.find(field);
    if (it == op.end()) {
        if (required) return engine::normalize_card_codes(json());  // "Cards must be an array"
        return {};
    }
    return engine::normalize_card_codes(*it);
}

// Runs before the card lists are read, so a misspelt optional field is refused instead of being
// taken as absent.
void check_fields(const json& op, std::initializer_list<std::string_view> allowed) {
    for (const auto& [key, value] : op.items()) {
        if (key == "kind") continue;
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
            throw ValueError("Unknown fields in knowledge operation");
        }
    }
}

void apply_json(TraceChecker& checker, size_t k, const json& op) {
    if (!op.is_object()) throw ValueError("Knowledge operation must be an object");
    const auto kind_it = op.find("kind");
    const std::string kind = kind_it != op.end() && kind_it->is_string() ? kind_it->get<std::string>() : "";
    const json* unknown = op.contains("unknown_count") ? &op["unknown_count"] : nullptr;
    if (kind == "initial" || kind == "replace") {
        check_fields(op, {"cards", "unknown_count"});
        const std::vector<Card> cards = card_list(op, "cards", true);
        // Tested ahead of small_count, as is the position below, so that these faults are reported
        // before a bad unknown_count. The checker repeats both for typed callers.
        if (cards.size() > static_cast<size_t>(HOLDING)) throw ValueError("Observed private cards exceed five");
        if (kind == "initial") {
            if (k != 0) throw ValueError("Initial knowledge must be the first operation");
            checker.initial(k, cards, small_count(unknown, "Initial known and unknown card counts must total five"));
        } else {
            checker.replace(k, cards, small_count(unknown, "Replacement must exactly fill pending card slots"));
        }
    } else if (kind == "observe") {
        check_fields(op, {"cards"});
        checker.observe(k, card_list(op, "cards", true));
    } else if (kind == "draw") {
        check_fields(op, {"draw_count", "discard_cards", "retained_cards"});
        const json* count = op.contains("draw_count") ? &op["draw_count"] : nullptr;
        const std::vector<Card> discards = card_list(op, "discard_cards", false);
        const std::vector<Card> retained = card_list(op, "retained_cards", false);
        const auto n = count == nullptr ? std::nullopt : integer(*count);
        // An out-of-range count reaches the checker, which reports it after
        // the pending-replacement rule.
        const int draw_count = !n ? -1 : static_cast<int>(std::clamp<int64_t>(*n, -1, HOLDING + 1));
        checker.draw(k, draw_count, discards, retained);
    } else {
        throw ValueError("Unknown knowledge operation");
    }
}

}  // namespace

void validate_knowledge_trace(const json& trace, const json& deck_size) {
    if (!trace.is_array()) throw ValueError("Knowledge trace must be an array");
    const auto deck = integer(deck_size);
    if (!deck || *deck < HOLDING || *deck > draw_knowledge::DECK_SIZE) {
        throw ValueError("Knowledge deck size must be an integer from five through 52");
    }
    TraceChecker checker(static_cast<int>(*deck));
    for (size_t k = 0; k < trace.size(); ++k) {
        try {
            apply_json(checker, k, trace[k]);
        } catch (const ValueError& error) {
            throw ValueError(operation_prefix(k) + error.what());
        }
    }
    // Outside the try block, because a fault found here belongs to the whole trace and carries no
    // operation number.
    checker.finish(trace.size());
}

// Counts come in as plain ints, so the checker's own range tests are what reject negative or
// oversized ones.
void validate_knowledge_trace(std::span<const KnowledgeOp> trace, int deck_size) {
    if (deck_size < HOLDING || deck_size > draw_knowledge::DECK_SIZE) {
        throw ValueError("Knowledge deck size must be an integer from five through 52");
    }
    TraceChecker checker(deck_size);
    for (size_t k = 0; k < trace.size(); ++k) {
        const KnowledgeOp& op = trace[k];
        try {
            switch (op.kind) {
                // The spans view lists inside the trace; the checker copies the cards it needs and
                // keeps no span after the call.
                case OpKind::initial: checker.initial(k, {op.cards.begin(), op.cards.end()}, op.unknown_count); break;
                case OpKind::observe: checker.observe(k, {op.cards.begin(), op.cards.end()}); break;
                case OpKind::replace: checker.replace(k, {op.cards.begin(), op.cards.end()}, op.unknown_count); break;
                case OpKind::draw:
                    checker.draw(k, op.draw_count, {op.discards.begin(), op.discards.end()},
                                 {op.retained.begin(), op.retained.end()});
                    break;
            }
        } catch (const ValueError& error) {
            throw ValueError(operation_prefix(k) + error.what());
        }
    }
    checker.finish(trace.size());
}

}  // namespace qm::hybrid_knowledge
