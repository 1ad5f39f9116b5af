#pragma once
// Cards and the scoring of fully known draw holdings. Scores are short
// integer sequences compared element by element; the smaller one is always
// the better holding, in every game and every half.
//
// Two entries: evaluate_hand takes card texts and a game label and returns a
// labelled HandEvaluation; evaluate_cards takes card codes and a registry
// record and returns only scores and qualifiers, without allocating.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <nlohmann/json.hpp>

#include "quill_mark/hands/variants.hpp"

namespace qm::engine {

// ---------------------------------------------------------------------------
// Cards

// A card as rank index * 4 + suit: rank index 0 is the deuce, 12 the ace;
// suits 0..3 are c, d, h, s. Codes run 0..51.
using Card = uint8_t;

inline constexpr std::string_view RANK_CHARS = "23456789TJQKA";
inline constexpr std::string_view SUIT_CHARS = "cdhs";

// Rank character to rank number ("2" 2 ... "T" 10 ... "A" 14); 0 elsewhere.
inline constexpr std::array<int8_t, 128> RANKS = [] {
    std::array<int8_t, 128> table{};
    for (size_t i = 0; i < RANK_CHARS.size(); ++i) table[static_cast<size_t>(RANK_CHARS[i])] = static_cast<int8_t>(i + 2);
    return table;
}();

// Rank number to display text; 1 and 14 are both the ace.
inline constexpr std::array<std::string_view, 15> RANK_NAMES = {
    "", "A", "2", "3", "4", "5", "6", "7", "8", "9", "10", "J", "Q", "K", "A"};

constexpr Card make_card(int rank, int suit) { return static_cast<Card>((rank - 2) * 4 + suit); }
constexpr int card_rank(Card card) { return card / 4 + 2; }
constexpr int card_suit(Card card) { return card % 4; }

// Text of a card code, such as "Th".
std::string card_text(Card card);
// The code of an already normalised card text; nullopt for anything else.
std::optional<Card> parse_card(std::string_view text);
// One source card: trimmed, "10" read as the ten, any letter case.
std::optional<Card> normalize_card(std::string_view text);

// Reads the source cards of one holding one by one: each is normalised, and
// refused as "Illegal card: <quoted text>" or "Duplicate card in holding".
class HoldingReader {
public:
    Card add(std::string_view text);

private:
    uint64_t seen_ = 0;
};

// Normalises an array of source cards, keeping their order. Raises
// qm::core::ValueError "Cards must be an array", "Card must be a string",
// "Illegal card: <quoted element>" or "Duplicate card in holding".
std::vector<std::string> normalize_cards(const nlohmann::json& cards);
// The same checks, giving codes.
std::vector<Card> normalize_card_codes(const nlohmann::json& cards);
// The same into `out`, emptied first: a replay reads a short list per event
// and keeps it off the heap.
using CardCodes = boost::container::small_vector<Card, 8>;
void normalize_card_codes(const nlohmann::json& cards, CardCodes& out);

// ---------------------------------------------------------------------------
// Scores

// Eight bytes, aligned, so that a score copies as one machine word.
class alignas(8) Score {
public:
    static constexpr size_t CAPACITY = 7;

    Score() = default;
    Score(std::initializer_list<int> values);

    void push(int value) { values_[size_++] = static_cast<int8_t>(value); }
    size_t size() const { return size_; }
    int operator[](size_t i) const { return values_[i]; }
    const int8_t* begin() const { return values_.data(); }
    const int8_t* end() const { return values_.data() + size_; }
    Score negated() const;

    // Element by element; a proper prefix orders first.
    friend std::strong_ordering operator<=>(const Score& a, const Score& b);
    friend bool operator==(const Score& a, const Score& b);

private:
    std::array<int8_t, CAPACITY> values_{};
    uint8_t size_ = 0;
};

nlohmann::json to_json(const Score& score);
// "[a, b, ...]", for messages and test output.
std::string to_string(const Score& score);

// Five-card category labels by category number 0 ("High card") to 8.
std::string_view five_label(int category);

struct FiveScore {
    Score score;
    std::string_view label;
};

// Scores exactly five cards: category then tie-break ranks, higher is
// stronger. `low_ace` counts aces as 1 and ignores straights and flushes;
// `lowball` drops the ace-low straight. Checks nothing.
FiveScore five(std::span<const Card> cards, bool low_ace = false, bool lowball = false);

struct BadugiScore {
    Score score;
    // The chosen subset in holding order (the first one found among equals).
    std::array<Card, 4> chosen{};
    uint8_t chosen_count = 0;
    std::span<const Card> chosen_cards() const { return {chosen.data(), chosen_count}; }
};

// The best badugi subset of a holding: negated size, then its ranks
// highest first. Checks nothing.
BadugiScore badugi(std::span<const Card> cards, bool ace_low = true);

// ---------------------------------------------------------------------------
// Evaluation

enum class Half : uint8_t { High, Low, Badugi };
std::string_view half_name(Half half);

struct HalfScore {
    Score score;
    Half half = Half::High;
    bool qualifies = true;
};

// The halves a game ranks, in the order high, low, badugi.
struct HandScores {
    std::array<HalfScore, 2> halves{};
    uint8_t count = 0;
    const HalfScore* begin() const { return halves.data(); }
    const HalfScore* end() const { return halves.data() + count; }
    size_t size() const { return count; }
};

// Archie qualifiers: lowest qualifying pair rank (ace 14) and the highest
// rank of a qualifying ace-to-five low.
struct Qualifiers {
    int high_min_pair = 9;
    int low_max = 8;
};

// The fast entry: distinct card codes, exactly `game.cards` of them (a
// different count raises the same error as evaluate_hand). Archie games use
// the record's own qualifiers unless `qualifiers` is given.
HandScores evaluate_cards(std::span<const Card> cards, const variants::VariantRecord& game);
HandScores evaluate_cards(std::span<const Card> cards, const variants::VariantRecord& game, Qualifiers qualifiers);

// Display label of one half of a game of the given ranking.
std::string half_label(const HalfScore& half, variants::Ranking ranking);

struct HandEvaluation {
    std::string variant;
    std::string label;
    HandScores scores;
    // The single score of a one-half game; empty for split games.
    std::optional<Score> score;
};

// {"variant","label","scores","score","qualifies","score_order"}.
nlohmann::json to_json(const HandEvaluation& evaluation);

// Qualifier overrides of the Archie games; null means the game's own value.
struct QualifierOverrides {
    nlohmann::json high_min_pair = nullptr;
    nlohmann::json low_max = nullptr;
};

// Scores a fully known holding of any draw game label. Game and card errors
// pass through from normalize_variant and normalize_cards; a wrong card count
// raises "<name> requires <n> known cards"; an override that a fixed Archie
// profile does not allow raises "<name> fixes <field> at <value>; use the
// legacy Archie evaluator for custom qualifiers".
HandEvaluation evaluate_hand(const nlohmann::json& cards, const nlohmann::json& variant,
                             const QualifierOverrides& overrides = {});

}  // namespace qm::engine
