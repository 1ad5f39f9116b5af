#pragma once
// Scores of one fully known final draw/community holding: five private cards
// and a complete five-card board under one exact rule profile. Two halves are
// scored independently (the Omaha high half and the profile's draw half);
// nothing here compares players or decides a pot.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quill_mark/hands/engine_cards.hpp"
#include "quill_mark/hands/hybrid_rules.hpp"

namespace qm::hybrid_eval {

using engine::Card;
using engine::Score;

inline constexpr std::string_view OMAHA_HIGH = "omaha_high";

// The draw half's component name for a profile's `draw_ranking`: "draw_high",
// "draw_low", "badugi", "points49" or "points21".
std::string_view draw_component(const hybrid_rules::HybridRule& rule);

// The cards that make one half: up to five, private cards first.
struct Witness {
    std::array<Card, 5> hole{};
    uint8_t hole_count = 0;
    std::array<Card, 3> board{};
    uint8_t board_count = 0;
    std::span<const Card> hole_cards() const { return {hole.data(), hole_count}; }
    std::span<const Card> board_cards() const { return {board.data(), board_count}; }
};

struct HalfEvaluation {
    Score score;
    std::string label;
    Witness witness;
};

struct HybridEvaluation {
    const hybrid_rules::HybridRule* rule = nullptr;
    HalfEvaluation omaha;
    std::string_view draw_component;
    HalfEvaluation draw;
};

// Card points of the points games: A 1, 2 to 9 their value, T 10, J Q K 0.
int points(Card card);

// The best subset of one to five cards totalling at most 21 points: highest
// total, then most cards, the first enumerated among equals. Score
// [-total, -cards], label "<total> points using <n> cards".
HalfEvaluation points_twenty_one(std::span<const Card> hole);

// The fast entry: five distinct private cards and five board cards, none
// shared (unchecked).
HybridEvaluation evaluate_hybrid_cards(std::span<const Card> hole, std::span<const Card> board,
                                       const hybrid_rules::HybridRule& rule);

// The checked entry on source card texts. Raises qm::core::ValueError with
// the rule lookup's or card normalisation's message, "Hybrid showdown
// requires five known private cards", "Hybrid showdown requires five known
// board cards" or "Duplicate known card across private holding and board".
HybridEvaluation evaluate_hybrid(const nlohmann::json& hole_cards, const nlohmann::json& board,
                                 const nlohmann::json& rule_id);

// {"rule_id","variant","score_order","score","scores","qualifies","labels","witnesses"}.
nlohmann::ordered_json to_json(const HybridEvaluation& evaluation);

}  // namespace qm::hybrid_eval
