#pragma once
// What is known, at one moment of a replay, about one player's private draw
// holding: the cards known with certainty, the ones shown publicly, the
// replacements still awaited and the unknown slots. Every observation and draw
// is checked jointly with all earlier ones: some sequence of holdings, draw by
// draw, must agree with all of them. Values are immutable; each operation
// returns a new, checked value and leaves the old one intact.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quill_mark/hands/engine_cards.hpp"

namespace qm::draw_knowledge {

// Cards are the codes of the card module (rank index * 4 + suit index).
using Card = engine::Card;
inline constexpr int DECK_SIZE = 52;

// A short ordered list of distinct cards; holdings never exceed five cards.
class CardList {
public:
    static constexpr size_t CAPACITY = 5;
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    Card operator[](size_t i) const { return cards_[i]; }
    const Card* begin() const { return cards_.data(); }
    const Card* end() const { return cards_.data() + size_; }
    bool contains(Card card) const;
    void push_back(Card card) { cards_[size_++] = card; }
    void clear() { size_ = 0; }
    std::vector<std::string> texts() const;
    bool operator==(const CardList& other) const;

private:
    std::array<Card, CAPACITY> cards_{};
    uint8_t size_ = 0;
};

class DrawKnowledge {
public:
    static constexpr int MAX_DRAWS = 3;

    // Value errors: "Draw knowledge requires four or five card slots",
    // "Draw knowledge supports zero through three draws".
    DrawKnowledge(int card_count, int max_draws);

    int card_count() const { return card_count_; }
    int max_draws() const { return max_draws_; }
    const CardList& cards() const { return cards_; }
    const CardList& public_cards() const { return public_cards_; }
    int pending_replacements() const { return pending_replacements_; }
    int unknown_count() const {
        return card_count_ - static_cast<int>(cards_.size()) - pending_replacements_;
    }
    int draws_recorded() const { return draws_; }

    // The awaited replacements become plain unknown slots.
    DrawKnowledge settle() const;
    // The player holds these cards now.
    DrawKnowledge observe(std::span<const Card> cards, bool is_public = false) const;
    // A draw of `count` cards, optionally naming the discards and/or the whole
    // new holding.
    DrawKnowledge draw(int count, std::optional<std::span<const Card>> discard_cards = std::nullopt,
                       std::optional<std::span<const Card>> cards = std::nullopt) const;

    // The same operations on normalised card texts.
    DrawKnowledge observe_texts(const std::vector<std::string>& cards, bool is_public = false) const;
    DrawKnowledge draw_texts(int count, const std::optional<std::vector<std::string>>& discard_cards,
                             const std::optional<std::vector<std::string>>& cards) const;

private:
    int card_count_;
    int max_draws_;
    int draws_ = 0;
    // Per layer, the cards known to be held during it: layer 0 lasts until the
    // first draw, layer k from draw k to draw k + 1.
    std::array<uint64_t, MAX_DRAWS + 1> observations_{};
    std::array<int, MAX_DRAWS> draw_counts_{};
    std::array<uint64_t, MAX_DRAWS> discards_{};
    CardList cards_;
    CardList public_cards_;
    int pending_replacements_ = 0;
};

// Whether holdings H0, H1, ... exist, one per layer, each of exactly
// `card_count` distinct cards containing its layer's set, such that draw k
// removes exactly draw_counts[k] cards of H_k (the named discards among them)
// and adds as many cards that were not kept. `observations` has one set more
// than there are draws.
bool feasible(int card_count, std::span<const uint64_t> observations, std::span<const int> draw_counts,
              std::span<const uint64_t> discards);

enum class Shortcut { feasible, infeasible, undecided };
// The whole-history shortcut: decides pat-only histories and histories of
// fully observed holdings around each draw without building a network.
Shortcut forced_chain_feasible(int card_count, std::span<const uint64_t> observations,
                               std::span<const int> draw_counts, std::span<const uint64_t> discards);
// The general decision as a circulation with lower bounds.
bool circulation_feasible(int card_count, std::span<const uint64_t> observations, std::span<const int> draw_counts,
                          std::span<const uint64_t> discards);

}  // namespace qm::draw_knowledge
