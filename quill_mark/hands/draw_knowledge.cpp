/*
 * Tracks one player's draw holding as constraints on a whole history rather than as a list of
 * cards. An observation or a draw copies the value, writes card masks into the layer it concerns,
 * and asks feasible() whether some sequence of holdings still fits every layer; the copy is
 * returned only if so. feasible() tries trivial answers first, then forced_chain_feasible(), and
 * builds the flow network of circulation_feasible() only when the shortcut cannot decide. The text
 * variants parse their cards and then follow the same path, so the masks of earlier layers are
 * what later checks rest on.
 */
#include "quill_mark/hands/draw_knowledge.hpp"

#include <bit>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/hands/max_flow.hpp"

namespace qm::draw_knowledge {

using core::ValueError;

namespace {

// Card codes stay below 52, so a whole set of cards fits one 64-bit mask. A larger code has to be
// refused before it reaches this shift.
constexpr uint64_t bit(Card card) { return uint64_t{1} << card; }
int count(uint64_t set) { return std::popcount(set); }

// Observed cards hold at most a holding each; a few more slots let a merge of
// kept and observed cards overflow before feasibility refuses it.
struct WideList {
    // In a partial observation at most five known cards meet at most four new ones, so nine slots
    // can be filled before the size test in observe() runs.
    std::array<Card, 2 * CardList::CAPACITY> cards{};
    size_t size = 0;
    bool contains(Card card) const {
        for (size_t i = 0; i < size; ++i) {
            if (cards[i] == card) return true;
        }
        return false;
    }
};

// Checks a card array: deck identities first, then repetitions. Returns the
// set of its cards.
uint64_t check_cards(std::span<const Card> cards) {
    // The range test runs over the whole array before any mask is built, because shifting by a
    // code of 64 or more would be undefined. It also means an out-of-deck card is reported ahead
    // of a repetition.
    for (Card card : cards) {
        if (card >= DECK_SIZE) throw ValueError("Observed cards must use normalized card identities");
    }
    uint64_t set = 0;
    for (Card card : cards) {
        if (set & bit(card)) throw ValueError("Duplicate card in holding");
        set |= bit(card);
    }
    return set;
}

CardList to_list(const WideList& wide, int card_count) {
    // Only reached after feasibility: known cards are all in the current
    // holding, so they fit.
    CardList list;
    // The bound on card_count keeps push_back, which does not check its capacity, within the five
    // slots of a CardList.
    for (size_t i = 0; i < wide.size && i < static_cast<size_t>(card_count); ++i) list.push_back(wide.cards[i]);
    return list;
}

// Stops at the first unreadable text with the same message check_cards uses for a bad code, so
// both entry forms report alike. Repetitions are left to check_cards.
std::vector<Card> parse_texts(const std::vector<std::string>& texts) {
    std::vector<Card> cards;
    cards.reserve(texts.size());
    for (const auto& text : texts) {
        const auto card = engine::parse_card(text);
        if (!card) throw ValueError("Observed cards must use normalized card identities");
        cards.push_back(*card);
    }
    return cards;
}

}  // namespace

bool CardList::contains(Card card) const {
    for (size_t i = 0; i < size_; ++i) {
        if (cards_[i] == card) return true;
    }
    return false;
}

std::vector<std::string> CardList::texts() const {
    std::vector<std::string> out;
    out.reserve(size_);
    for (Card card : *this) out.push_back(engine::card_text(card));
    return out;
}

// Order counts: the same cards listed in a different order compare as unequal.
bool CardList::operator==(const CardList& other) const {
    if (size_ != other.size_) return false;
    for (size_t i = 0; i < size_; ++i) {
        if (cards_[i] != other.cards_[i]) return false;
    }
    return true;
}

// The upper limit on draws matches the size of the per-draw arrays, and the layer array has one
// slot more. Passing this test is what keeps the later indexing by draws_ in range.
DrawKnowledge::DrawKnowledge(int card_count, int max_draws) : card_count_(card_count), max_draws_(max_draws) {
    if (card_count != 4 && card_count != 5) throw ValueError("Draw knowledge requires four or five card slots");
    if (max_draws < 0 || max_draws > MAX_DRAWS) throw ValueError("Draw knowledge supports zero through three draws");
}

// The known cards and the recorded layers stay as they are; the awaited slots merely move into
// unknown_count(). With three known cards and two pending, unknown_count() goes from 0 to 2.
DrawKnowledge DrawKnowledge::settle() const {
    if (pending_replacements_ == 0) return *this;
    DrawKnowledge next = *this;
    next.pending_replacements_ = 0;
    return next;
}

// Adds cards to the current layer, so observations made between two draws accumulate. A partial
// list is merged with what is known, while a full list replaces it and sets the card order.
DrawKnowledge DrawKnowledge::observe(std::span<const Card> cards, bool is_public) const {
    const uint64_t set = check_cards(cards);
    if (cards.empty() || cards.size() > static_cast<size_t>(card_count_)) {
        throw ValueError("Observed holding must contain one through " + std::to_string(card_count_) + " cards");
    }
    DrawKnowledge next = *this;
    // The union with earlier cards of this layer is what catches a contradiction. If one card is
    // known and a full five-card holding without it is observed, the layer holds six cards and
    // feasible() refuses it.
    next.observations_[draws_] |= set;

    WideList known;
    if (cards.size() == static_cast<size_t>(card_count_)) {
        for (Card card : cards) known.cards[known.size++] = card;
    } else {
        // Known cards keep their places and new ones are appended, so a card seen twice is listed
        // once.
        for (Card card : cards_) known.cards[known.size++] = card;
        for (Card card : cards) {
            if (!known.contains(card)) known.cards[known.size++] = card;
        }
    }
    // Known cards are all in the current holding, so a feasible history never
    // knows more of them than the holding has.
    if (known.size > static_cast<size_t>(card_count_) ||
        !feasible(card_count_, std::span(next.observations_.data(), draws_ + 1),
                  std::span(draw_counts_.data(), draws_), std::span(discards_.data(), draws_))) {
        throw ValueError("Observed cards cannot follow the recorded draws");
    }
    // Public cards gather across observations of the same holding; a private observation leaves
    // them untouched.
    if (is_public) {
        WideList shown;
        for (Card card : public_cards_) shown.cards[shown.size++] = card;
        for (Card card : cards) {
            if (!shown.contains(card)) shown.cards[shown.size++] = card;
        }
        next.public_cards_ = to_list(shown, card_count_);
    }
    next.cards_ = to_list(known, card_count_);
    // Any observation, even of one card, ends the wait for replacements: the slots still not seen
    // count as unknown from here on.
    next.pending_replacements_ = 0;
    return next;
}

// Closes the current layer and opens the next. The discards constrain the holding before the draw
// and the optional full holding constrains the one after it; the joint check comes last, on the
// finished copy.
DrawKnowledge DrawKnowledge::draw(int count, std::optional<std::span<const Card>> discard_cards,
                                  std::optional<std::span<const Card>> cards) const {
    if (count < 0 || count > card_count_) throw ValueError("Draw count is outside the holding size");
    if (draws_ >= max_draws_) throw ValueError("Draw observations exceed the variant draw rounds");
    uint64_t discarded = 0;
    if (discard_cards) {
        discarded = check_cards(*discard_cards);
        if (discard_cards->size() != static_cast<size_t>(count)) {
            throw ValueError("Discard count differs from draw count");
        }
    }
    // A mask of zero stands for a holding that was not given, which puts no constraint on the new
    // layer.
    uint64_t held = 0;
    if (cards) {
        held = check_cards(*cards);
        if (cards->size() != static_cast<size_t>(card_count_)) {
            throw ValueError("Full observed holding must contain " + std::to_string(card_count_) + " cards");
        }
    }

    DrawKnowledge next = *this;
    // A named discard must have been in the old holding, so it is also evidence about that layer,
    // even if the card was unknown until now.
    next.observations_[draws_] |= discarded;
    next.draw_counts_[draws_] = count;
    next.discards_[draws_] = discarded;
    next.draws_ = draws_ + 1;
    next.observations_[next.draws_] = held;

    // Only cards certain to survive the draw stay known: all of them on a pat draw, those not
    // named when discards are given, and none when cards were exchanged without naming them.
    CardList retained;
    if (count == 0) {
        retained = cards_;
    } else if (discard_cards) {
        for (Card card : cards_) {
            if (!(discarded & bit(card))) retained.push_back(card);
        }
    }
    // A public card stays public only while it is certain to have been kept.
    CardList shown;
    for (Card card : public_cards_) {
        if (retained.contains(card)) shown.push_back(card);
    }
    next.public_cards_ = shown;
    if (cards) {
        next.cards_.clear();
        for (Card card : *cards) next.cards_.push_back(card);
        next.pending_replacements_ = 0;
    } else {
        next.cards_ = retained;
        // Holding five known cards and drawing two with both discards named leaves three known,
        // two pending and none unknown. Without the names it leaves none known, two pending and
        // three unknown.
        next.pending_replacements_ = count;
    }
    // The whole history is checked again, because a discard named now can contradict cards
    // recorded layers ago.
    if (!feasible(card_count_, std::span(next.observations_.data(), next.draws_ + 1),
                  std::span(next.draw_counts_.data(), next.draws_), std::span(next.discards_.data(), next.draws_))) {
        throw ValueError("Observed cards cannot follow the recorded draws");
    }
    return next;
}

DrawKnowledge DrawKnowledge::observe_texts(const std::vector<std::string>& cards, bool is_public) const {
    const auto parsed = parse_texts(cards);
    return observe(std::span<const Card>(parsed), is_public);
}

DrawKnowledge DrawKnowledge::draw_texts(int count, const std::optional<std::vector<std::string>>& discard_cards,
                                  const std::optional<std::vector<std::string>>& cards) const {
    // These vectors own the cards that the spans passed to draw() point at, so they must live
    // until that call returns.
    std::vector<Card> discards, held;
    if (discard_cards) discards = parse_texts(*discard_cards);
    if (cards) held = parse_texts(*cards);
    return draw(count, discard_cards ? std::optional<std::span<const Card>>(discards) : std::nullopt,
                cards ? std::optional<std::span<const Card>>(held) : std::nullopt);
}

// Answers undecided for any input outside the shape it reasons about, so a wrong shape never turns
// into a verdict here. The infeasible and feasible answers are final, since feasible() returns
// them without consulting the network.
Shortcut forced_chain_feasible(int card_count, std::span<const uint64_t> observations,
                               std::span<const int> draw_counts, std::span<const uint64_t> discards) {
    const size_t draws = draw_counts.size();
    if ((card_count != 4 && card_count != 5) || draws > 3 || observations.size() != draws + 1 ||
        discards.size() != draws) {
        return Shortcut::undecided;
    }
    constexpr uint64_t deck = (uint64_t{1} << DECK_SIZE) - 1;
    for (size_t k = 0; k < draws; ++k) {
        if (draw_counts[k] < 0 || draw_counts[k] > card_count) return Shortcut::undecided;
        // The reasoning below relies on named discards lying inside their own layer and not
        // outnumbering the draw.
        if ((discards[k] & ~observations[k]) != 0 || count(discards[k]) > draw_counts[k]) return Shortcut::undecided;
    }
    for (uint64_t set : observations) {
        if (set & ~deck) return Shortcut::undecided;
    }
    // Testing each layer's size up front lets the later steps assume that every single layer could
    // be filled on its own.
    for (uint64_t set : observations) {
        if (count(set) > card_count) return Shortcut::infeasible;
    }

    // Pat draws keep the holding: fold each into the layer before it.
    std::array<uint64_t, 4> layers{};
    std::array<int, 3> counts{};
    std::array<uint64_t, 3> named{};
    size_t kept_draws = 0;
    layers[0] = observations[0];
    for (size_t k = 0; k < draws; ++k) {
        // A pat draw joins the layers on both sides of it. Two known cards before and four others
        // after it, in a five-card game, make one layer of six and so a contradiction.
        if (draw_counts[k] == 0) {
            if (discards[k] != 0) return Shortcut::undecided;
            layers[kept_draws] |= observations[k + 1];
            if (count(layers[kept_draws]) > card_count) return Shortcut::infeasible;
        } else {
            counts[kept_draws] = draw_counts[k];
            named[kept_draws] = discards[k];
            ++kept_draws;
            layers[kept_draws] = observations[k + 1];
        }
    }
    while (kept_draws > 0 && layers[kept_draws] == 0) --kept_draws;
    // Empty layers at the end have been dropped, since any holding can be exchanged into some
    // unobserved one. A single layer that is left has already passed the size test and can be
    // filled up from the deck.
    if (kept_draws == 0) return Shortcut::feasible;

    // With one observed layer and no named discards, one holding kept through
    // every exchange (each draw taking back what it threw) satisfies them all.
    size_t observed_layers = 0;
    bool any_named = false;
    for (size_t k = 0; k <= kept_draws; ++k) observed_layers += layers[k] != 0;
    for (size_t k = 0; k < kept_draws; ++k) any_named = any_named || named[k] != 0;
    if (observed_layers <= 1 && !any_named) return Shortcut::feasible;

    // With a free slot in some layer the answer depends on which card fills it, which is a search
    // and not a count.
    for (size_t k = 0; k <= kept_draws; ++k) {
        if (count(layers[k]) != card_count) return Shortcut::undecided;
    }
    // Only cards in both holdings and not named as discarded can stay.
    for (size_t k = 0; k < kept_draws; ++k) {
        // A draw of two from five must keep three, so neighbouring holdings that share only two
        // usable cards cannot follow each other. Sharing more than needed is no obstacle, because
        // a thrown card may come back.
        if (count(layers[k] & layers[k + 1] & ~named[k]) < card_count - counts[k]) return Shortcut::infeasible;
    }
    return Shortcut::feasible;
}

// Each unit of flow is one card slot followed through the layers. A feasible circulation gives one
// holding per layer, with the kept cards on direct edges and the exchanged ones passing through
// that draw's gate.
bool circulation_feasible(int card_count, std::span<const uint64_t> observations, std::span<const int> draw_counts,
                          std::span<const uint64_t> discards) {
    const int layers = static_cast<int>(observations.size());
    for (uint64_t set : observations) {
        // More observed cards than slots can never fit, so the network is not built for them.
        if (count(set) > card_count) return false;
    }
    const int draws = static_cast<int>(draw_counts.size());
    // Node numbering: (layer, card, in) = 2 * (layer * 52 + card), "out" one
    // after it; then source, sink and a gate pair per draw.
    const int card_nodes = 2 * layers * DECK_SIZE;
    const int source = card_nodes;
    const int sink = card_nodes + 1;
    // Every card of every layer is split into two nodes, so that the edge between them can limit
    // the card to one use per holding.
    auto in = [](int layer, int card) { return 2 * (layer * DECK_SIZE + card); };
    auto out = [](int layer, int card) { return 2 * (layer * DECK_SIZE + card) + 1; };
    max_flow::Circulation net(card_nodes + 2 + 2 * draws);
    for (int layer = 0; layer < layers; ++layer) {
        for (int card = 0; card < DECK_SIZE; ++card) {
            // A lower bound of 1 forces an observed card into the holding; any other card may be
            // used or left out.
            const bool held = (observations[layer] >> card) & 1;
            net.add_edge(in(layer, card), out(layer, card), held ? 1 : 0, 1);
        }
    }
    for (int card = 0; card < DECK_SIZE; ++card) {
        net.add_edge(source, in(0, card), 0, 1);
        net.add_edge(out(layers - 1, card), sink, 0, 1);
    }
    // Closing the loop with equal bounds fixes the flow at card_count, and as nothing leaks
    // between layers, every layer holds exactly that many cards.
    net.add_edge(sink, source, card_count, card_count);
    for (int k = 0; k < draws; ++k) {
        const int gate_in = sink + 1 + 2 * k;
        const int gate_out = gate_in + 1;
        // Equal bounds on the gate make exactly draw_counts[k] cards change, which leaves
        // card_count minus that number for the direct edges.
        net.add_edge(gate_in, gate_out, draw_counts[k], draw_counts[k]);
        for (int card = 0; card < DECK_SIZE; ++card) {
            // A named discard gets no direct edge and can leave its layer only through the gate.
            // Cards that were not named may take either way.
            if (!((discards[k] >> card) & 1)) net.add_edge(out(k, card), in(k + 1, card), 0, 1);
            net.add_edge(out(k, card), gate_in, 0, 1);
            net.add_edge(gate_out, in(k + 1, card), 0, 1);
        }
    }
    return net.feasible();
}

bool feasible(int card_count, std::span<const uint64_t> observations, std::span<const int> draw_counts,
              std::span<const uint64_t> discards) {
    // Without a draw there is one layer, and it fits as long as it names no more cards than the
    // holding has slots.
    if (draw_counts.empty()) return !observations.empty() && count(observations[0]) <= card_count;
    bool all_empty = true;
    // With nothing observed there is nothing to contradict, so the common unobserved history ends
    // here.
    for (uint64_t set : observations) all_empty = all_empty && set == 0;
    if (all_empty) return true;
    switch (forced_chain_feasible(card_count, observations, draw_counts, discards)) {
        case Shortcut::feasible: return true;
        case Shortcut::infeasible: return false;
        case Shortcut::undecided: break;
    }
    return circulation_feasible(card_count, observations, draw_counts, discards);
}

}  // namespace qm::draw_knowledge
