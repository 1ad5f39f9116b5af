/*
 * Scores a five-card holding against a five-card board for both halves of a hybrid pot and renders
 * the result as JSON. evaluate_hybrid checks raw JSON cards and hands them to
 * evaluate_hybrid_cards, which sorts both sides, searches the best two-plus-three hand for the
 * Omaha half and ranks the holding alone for the draw half. Both scores leave here in one form,
 * lower is better, so rankings where more is better are negated on the way. Each half also carries
 * a label and a witness, the cards that produced its score.
 */
#include "quill_mark/hands/hybrid_eval.hpp"

#include <algorithm>

#include "quill_mark/core/errors.hpp"

namespace qm::hybrid_eval {

namespace {

using core::ValueError;

// Card order of the evaluator: rank ascending, then suit c, d, h, s, which is
// the order of the card codes.
std::array<Card, 5> sorted_five(std::span<const Card> cards) {
    // Reads five cards without checking the length, so callers must supply at least that many.
    std::array<Card, 5> out{};
    std::copy_n(cards.begin(), 5, out.begin());
    std::sort(out.begin(), out.end());
    return out;
}

// Tries all 10 pairs of hole cards with all 10 board triples, 100 hands in total. Exactly two
// cards must come from the holding, so a board that is a flush by itself does not count as one.
HalfEvaluation omaha_high(const std::array<Card, 5>& hole, const std::array<Card, 5>& board) {
    // Compared in the stronger-is-higher form and negated once at the end;
    // the first of equal scores in enumeration order is kept.
    HalfEvaluation best;
    engine::FiveScore strongest;
    bool found = false;
    std::array<Card, 5> five_cards{};
    for (int a = 0; a < 5; ++a) {
        for (int b = a + 1; b < 5; ++b) {
            for (int x = 0; x < 5; ++x) {
                for (int y = x + 1; y < 5; ++y) {
                    for (int z = y + 1; z < 5; ++z) {
                        five_cards = {hole[a], hole[b], board[x], board[y], board[z]};
                        const engine::FiveScore scored = engine::five(five_cards);
                        // The strict comparison keeps the first of equal hands. As the input is
                        // sorted, the witness does not depend on the order in which the cards were
                        // given.
                        if (found && !(scored.score > strongest.score)) continue;
                        found = true;
                        strongest = scored;
                        best.witness.hole = {hole[a], hole[b]};
                        best.witness.hole_count = 2;
                        best.witness.board = {board[x], board[y], board[z]};
                        best.witness.board_count = 3;
                    }
                }
            }
        }
    }
    best.score = strongest.score.negated();
    best.label = strongest.label;
    return best;
}

// Builds the result for rankings that use all five private cards; the witness board stays empty.
HalfEvaluation whole_holding(const std::array<Card, 5>& hole, Score score, std::string label) {
    HalfEvaluation half{score, std::move(label), {}};
    half.witness.hole = hole;
    half.witness.hole_count = 5;
    return half;
}

// Ranks the private cards alone, by the name of the rule's ranking. High scores and point totals
// are negated, while the deuce, ace-five and Badugi scores are passed on as the engine returns
// them.
HalfEvaluation draw_half(const std::array<Card, 5>& hole, std::string_view ranking) {
    if (ranking == "high") {
        const engine::FiveScore scored = engine::five(hole);
        return whole_holding(hole, scored.score.negated(), std::string(scored.label));
    }
    if (ranking == "deuce") {
        const engine::FiveScore scored = engine::five(hole, false, true);
        return whole_holding(hole, scored.score, "2\u2013" "7 " + std::string(scored.label));
    }
    if (ranking == "ace_five") {
        const engine::FiveScore scored = engine::five(hole, true, true);
        return whole_holding(hole, scored.score, "A\u2013" "5 " + std::string(scored.label));
    }
    if (ranking == "badugi") {
        const engine::BadugiScore scored = engine::badugi(hole, true);
        HalfEvaluation half{scored.score, std::to_string(scored.chosen_count) + "-card Badugi holding", {}};
        // Fewer than five cards may be chosen, so hole_count has to be set with them; slots behind
        // it are not part of the witness.
        std::copy_n(scored.chosen.begin(), scored.chosen_count, half.witness.hole.begin());
        half.witness.hole_count = scored.chosen_count;
        return half;
    }
    if (ranking == "points49") {
        int total = 0;
        for (Card card : hole) total += points(card);
        // Negated so that more points rank better: four tens and a nine total 49 and score -49,
        // ahead of -48.
        return whole_holding(hole, Score{-total}, std::to_string(total) + " points");
    }
    // Every ranking not matched above ends up here, not just "points21".
    return points_twenty_one(hole);
}

}  // namespace

std::string_view draw_component(const hybrid_rules::HybridRule& rule) {
    const std::string_view ranking = rule.draw_ranking;
    if (ranking == "high") return "draw_high";
    if (ranking == "deuce" || ranking == "ace_five") return "draw_low";
    return ranking;  // "badugi", "points49", "points21"
}

// Aces (rank 14) count 1, ranks up to 10 their face value, and ranks 11 to 13 nothing. Without the
// first test an ace would fall through to 0.
int points(Card card) {
    const int rank = engine::card_rank(card);
    if (rank == 14) return 1;
    if (rank <= 10) return rank;
    return 0;
}

// Finds the subset with the highest total not above 21, and among equal totals the one with more
// cards. K, 10, 9, 2, A is worth 0, 10, 9, 2, 1, which makes 22 in full; dropping the ace leaves
// 21 with four cards, so the score is {-21, -4}. The holding may have at most five cards, the size
// of pick.
HalfEvaluation points_twenty_one(std::span<const Card> hole) {
    const size_t n = hole.size();
    int best_total = -1;
    int best_count = 0;
    uint32_t best_mask = 0;
    // Sizes ascending, combination order inside a size; a later subset wins
    // only when strictly better.
    for (size_t size = 1; size <= n; ++size) {
        std::array<size_t, 5> pick{};
        for (size_t i = 0; i < size; ++i) pick[i] = i;
        while (true) {
            int total = 0;
            uint32_t mask = 0;
            for (size_t i = 0; i < size; ++i) {
                total += points(hole[pick[i]]);
                mask |= 1u << pick[i];
            }
            const int count = static_cast<int>(size);
            // Zero-point cards never raise a total but do raise the count, so the tie rule pulls
            // them into the subset.
            if (total <= 21 && (total > best_total || (total == best_total && count > best_count))) {
                best_total = total;
                best_count = count;
                best_mask = mask;
            }
            // Next combination of `size` positions out of n.
            size_t i = size;
            while (i > 0 && pick[i - 1] == n - size + (i - 1)) --i;
            // Every position has reached its highest value, so this size is exhausted.
            if (i == 0) break;
            // Raises the rightmost position that can still move and resets those after it to
            // follow directly. For three out of five, 0, 3, 4 becomes 1, 2, 3.
            ++pick[i - 1];
            for (size_t j = i; j < size; ++j) pick[j] = pick[j - 1] + 1;
        }
    }
    HalfEvaluation half;
    half.score = Score{-best_total, -best_count};
    half.label = std::to_string(best_total) + " points using " + std::to_string(best_count) + " cards";
    for (size_t i = 0; i < n; ++i) {
        if (best_mask & (1u << i)) half.witness.hole[half.witness.hole_count++] = hole[i];
    }
    return half;
}

// Expects exactly five distinct known cards on each side and does not check it; append_frame and
// evaluate_hybrid do so for the counts. The result keeps a pointer to rule, which must therefore
// outlive it.
HybridEvaluation evaluate_hybrid_cards(std::span<const Card> hole, std::span<const Card> board,
                                       const hybrid_rules::HybridRule& rule) {
    const std::array<Card, 5> sorted_hole = sorted_five(hole);
    const std::array<Card, 5> sorted_board = sorted_five(board);
    HybridEvaluation out;
    out.rule = &rule;
    out.omaha = omaha_high(sorted_hole, sorted_board);
    out.draw_component = draw_component(rule);
    out.draw = draw_half(sorted_hole, rule.draw_ranking);
    return out;
}

HybridEvaluation evaluate_hybrid(const nlohmann::json& hole_cards, const nlohmann::json& board,
                                 const nlohmann::json& rule_id) {
    const hybrid_rules::HybridRule& rule = hybrid_rules::get_hybrid_rule(rule_id);
    const std::vector<Card> hole = engine::normalize_card_codes(hole_cards);
    const std::vector<Card> shared = engine::normalize_card_codes(board);
    if (hole.size() != 5) throw ValueError("Hybrid showdown requires five known private cards");
    if (shared.size() != 5) throw ValueError("Hybrid showdown requires five known board cards");
    // A card seen on both sides could otherwise enter the same five-card hand twice.
    for (Card card : hole) {
        if (std::find(shared.begin(), shared.end(), card) != shared.end()) {
            throw ValueError("Duplicate known card across private holding and board");
        }
    }
    return evaluate_hybrid_cards(hole, shared, rule);
}

namespace {

nlohmann::ordered_json texts(std::span<const Card> cards) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (Card card : cards) out.push_back(engine::card_text(card));
    return out;
}

nlohmann::ordered_json witness_json(const Witness& witness) {
    nlohmann::ordered_json out;
    out["hole_cards"] = texts(witness.hole_cards());
    out["board_cards"] = texts(witness.board_cards());
    // The combined list holds the private cards first, then the board cards, each in witness
    // order.
    nlohmann::ordered_json cards = texts(witness.hole_cards());
    for (Card card : witness.board_cards()) cards.push_back(engine::card_text(card));
    out["cards"] = std::move(cards);
    return out;
}

nlohmann::ordered_json score_json(const Score& score) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (int value : score) out.push_back(value);
    return out;
}

}  // namespace

// The two halves are scored on separate scales, so the overall score is null and the results are
// keyed by component. The rule pointer of the evaluation must still be valid here.
nlohmann::ordered_json to_json(const HybridEvaluation& evaluation) {
    const std::string omaha(OMAHA_HIGH);
    const std::string draw(evaluation.draw_component);
    nlohmann::ordered_json out;
    out["rule_id"] = std::string(evaluation.rule->id);
    out["variant"] = std::string(evaluation.rule->variant);
    out["score_order"] = "lower_is_better";
    out["score"] = nullptr;
    out["scores"][omaha] = score_json(evaluation.omaha.score);
    out["scores"][draw] = score_json(evaluation.draw.score);
    // Set for both halves without a test: neither evaluation above has a result that fails to
    // qualify.
    out["qualifies"][omaha] = true;
    out["qualifies"][draw] = true;
    out["labels"][omaha] = evaluation.omaha.label;
    out["labels"][draw] = evaluation.draw.label;
    out["witnesses"][omaha] = witness_json(evaluation.omaha.witness);
    out["witnesses"][draw] = witness_json(evaluation.draw.witness);
    return out;
}

}  // namespace qm::hybrid_eval
