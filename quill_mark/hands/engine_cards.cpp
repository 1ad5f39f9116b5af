/*
 * Turns card text into codes 0..51, scores holdings as short integer sequences in which the
 * smaller is better, and words the results for display. Text entering through evaluate_hand has
 * its game resolved, its cards read by one HoldingReader, its halves scored by evaluate_cards and
 * its label built by half_label; callers that already hold codes start at evaluate_cards. Both
 * routes rest on two scorers, five and badugi, which check nothing, so card count and distinctness
 * must be settled before them. The only shared data is a constant subset table built at compile
 * time.
 */
#include "quill_mark/hands/engine_cards.hpp"

#include <algorithm>
#include <bit>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/text.hpp"

namespace qm::engine {

// ---------------------------------------------------------------------------
// Cards

std::string card_text(Card card) { return {RANK_CHARS[card / 4], SUIT_CHARS[card % 4]}; }

namespace {

// Matches the exact character, so 'a' or '1' gives -1; normalize_card folds letter case before it
// gets here.
int rank_index(char c) {
    const size_t at = RANK_CHARS.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

int suit_index(char c) {
    const size_t at = SUIT_CHARS.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// Packs rank index and suit into one code: 'T' and 'h' give 8 * 4 + 2 = 34, and card_rank(34)
// reads back 34 / 4 + 2 = 10.
std::optional<Card> card_of(char rank, char suit) {
    const int r = rank_index(rank);
    const int s = suit_index(suit);
    if (r < 0 || s < 0) return std::nullopt;
    return static_cast<Card>(r * 4 + s);
}

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Strict form with no trimming or case folding, so "th" and "10h" are refused here and left to
// normalize_card.
std::optional<Card> parse_card(std::string_view text) {
    if (text.size() != 2) return std::nullopt;
    return card_of(text[0], text[1]);
}

std::optional<Card> normalize_card(std::string_view text) {
    const std::string_view t = core::trim(text);
    // After "10" becomes "T" only two characters can remain: "10" and a
    // suit, or a rank and a suit. Any other length cannot be a card.
    if (t.size() == 3 && t.substr(0, 2) == "10") return card_of('T', ascii_lower(t[2]));
    // Ranks fold up and suits fold down to match RANK_CHARS and SUIT_CHARS, so "aS" reads as "As".
    if (t.size() == 2 && t != "10") return card_of(ascii_upper(t[0]), ascii_lower(t[1]));
    return std::nullopt;
}

// Keeps one bit per card code in seen_ across calls, so each holding needs its own reader.
// Duplicates are found after normalising: "10h" and "Th" both give code 34 and collide. A refused
// card leaves seen_ unchanged.
Card HoldingReader::add(std::string_view text) {
    // Sources mostly write cards already normalised, which read directly.
    std::optional<Card> card = parse_card(text);
    if (!card) card = normalize_card(text);
    if (!card) throw core::ValueError("Illegal card: " + core::quote_text(text));
    // The one must be 64 bits wide before the shift, since codes run up to 51.
    const uint64_t bit = uint64_t{1} << *card;
    if (seen_ & bit) throw core::ValueError("Duplicate card in holding");
    seen_ |= bit;
    return *card;
}

namespace {

// Shared by the vector and small_vector forms. A value that is not an array throws before `out` is
// touched; a bad element throws later and leaves the cards before it in `out`. An empty array
// gives an empty list.
template <class Codes>
void read_card_codes(const nlohmann::json& cards, Codes& out) {
    if (!cards.is_array()) throw core::ValueError("Cards must be an array");
    out.clear();
    out.reserve(cards.size());
    HoldingReader reader;
    for (const nlohmann::json& element : cards) {
        if (!element.is_string()) throw core::ValueError("Card must be a string");
        out.push_back(reader.add(element.get_ref<const std::string&>()));
    }
}

}  // namespace

std::vector<Card> normalize_card_codes(const nlohmann::json& cards) {
    std::vector<Card> out;
    read_card_codes(cards, out);
    return out;
}

void normalize_card_codes(const nlohmann::json& cards, CardCodes& out) { read_card_codes(cards, out); }

// Going through codes and back gives every card one spelling, so "10H" comes out as "Th".
std::vector<std::string> normalize_cards(const nlohmann::json& cards) {
    const std::vector<Card> codes = normalize_card_codes(cards);
    std::vector<std::string> out;
    out.reserve(codes.size());
    for (Card card : codes) out.push_back(card_text(card));
    return out;
}

// ---------------------------------------------------------------------------
// Scores

Score::Score(std::initializer_list<int> values) {
    // push does no bounds check, so the list may hold at most CAPACITY values, each within int8_t.
    for (int value : values) push(value);
}

// Reverses the order, so a stronger five-card score becomes the smaller one: aces [1, 14, ...]
// against kings [1, 13, ...] become [-1, -14, ...] and [-1, -13, ...]. This holds because
// five-card scores of one category have the same length, so the rule that a prefix orders first
// never decides.
Score Score::negated() const {
    Score out;
    for (int value : *this) out.push(-value);
    return out;
}

std::strong_ordering operator<=>(const Score& a, const Score& b) {
    return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
}

bool operator==(const Score& a, const Score& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

nlohmann::json to_json(const Score& score) {
    nlohmann::json out = nlohmann::json::array();
    for (int value : score) out.push_back(value);
    return out;
}

std::string to_string(const Score& score) {
    std::string out = "[";
    for (size_t i = 0; i < score.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(score[i]);
    }
    return out + "]";
}

// The category must be 0..8 and is not checked; a negated high score has to be turned back before
// its first value is passed in.
std::string_view five_label(int category) {
    static constexpr std::array<std::string_view, 9> labels = {
        "High card", "Pair",  "Two pair",       "Three of a kind", "Straight",
        "Flush",     "Full house", "Four of a kind", "Straight flush"};
    return labels[static_cast<size_t>(category)];
}

namespace {

// In rank masks bit n stands for rank n, so the ace is bit 14 here and bit 1 only when it was
// counted low.
constexpr uint32_t WHEEL = (1u << 14) | (1u << 5) | (1u << 4) | (1u << 3) | (1u << 2);
// Bit 0 of every 4-bit rank count.
constexpr uint64_t NIBBLE_LOW_BITS = 0x1111111111111111ull;

// The mask must not be zero: it would give -1, which cannot be used as a shift.
int high_bit(uint32_t mask) { return 31 - std::countl_zero(mask); }
// Divides the bit position by four to get the rank: a mark in the king's nibble sits at bit 52,
// and 52 / 4 = 13.
int high_rank(uint64_t nibbles) { return (63 - std::countl_zero(nibbles)) / 4; }
int low_rank(uint64_t nibbles) { return std::countr_zero(nibbles) / 4; }

// Pushes the `n` highest ranks of `mask`, highest first.
void push_ranks(Score& score, uint32_t mask, int n) {
    // The mask must hold at least n ranks, since each round removes the highest one left.
    for (int i = 0; i < n; ++i) {
        const int rank = high_bit(mask);
        score.push(rank);
        mask &= ~(1u << rank);
    }
}

}  // namespace

// The number of distinct ranks picks the shape: five is unpaired, four is one pair, three is trips
// or two pair, two is quads or a full house. The nibble counts then tell which ranks repeat. K K 7
// 7 2 has three distinct ranks and no count of 3, so it scores [2, 13, 7, 2]. Reads exactly five
// cards whatever the span's size.
FiveScore five(std::span<const Card> cards, bool low_ace, bool lowball) {
    // Per rank a 4-bit count, the set of ranks present and the suits seen.
    uint64_t counts = 0;
    uint32_t mask = 0;
    uint32_t suits = 0;
    int distinct = 0;
    for (size_t i = 0; i < 5; ++i) {
        int rank = card_rank(cards[i]);
        if (low_ace && rank == 14) rank = 1;
        const uint32_t bit = 1u << rank;
        // Must run before the mask is updated, or no rank would ever look new.
        distinct += (mask & bit) == 0;
        mask |= bit;
        // A rank occurs at most four times among distinct cards, so a nibble never carries into
        // its neighbour; the ace's nibble ends at bit 59.
        counts += uint64_t{1} << (4 * rank);
        suits |= 1u << card_suit(cards[i]);
    }
    // A count of 2 or 3 sets bit 1 of its nibble, 3 also bit 0, 4 sets bit 2.
    const uint64_t two_or_three = (counts >> 1) & NIBBLE_LOW_BITS;
    const uint64_t three = counts & two_or_three;

    FiveScore out;
    Score& s = out.score;
    switch (distinct) {
        case 5: {
            // Only unpaired holdings can be flushes or straights.
            const bool flush = !low_ace && (suits & (suits - 1)) == 0;
            // Zero means no straight, as every straight has a top of at least 5.
            int top = 0;
            if (!low_ace) {
                // Five different ranks that span only four steps must be consecutive, as in
                // 6-5-4-3-2 with 6 - 2 = 4.
                if (high_bit(mask) - std::countr_zero(mask) == 4) {
                    top = high_bit(mask);
                } else if (!lowball && mask == WHEEL) {
                    // The ace plays low, so the top is the five, not the ace. With `lowball` the
                    // same ranks are no straight and, unsuited, score [0, 14, 5, 4, 3, 2].
                    top = 5;
                }
            }
            if (top != 0) {
                s.push(flush ? 8 : 4);
                // The top rank alone settles ties, because it fixes the other four.
                s.push(top);
            } else {
                s.push(flush ? 5 : 0);
                push_ranks(s, mask, 5);
            }
            break;
        }
        case 4: {
            const int pair = high_rank(two_or_three);
            s.push(1);
            s.push(pair);
            push_ranks(s, mask & ~(1u << pair), 3);
            break;
        }
        case 3: {
            // Three distinct ranks split either 3-1-1 or 2-2-1, and a count of 3 tells them apart.
            if (three != 0) {
                const int trip = high_rank(three);
                s.push(3);
                s.push(trip);
                push_ranks(s, mask & ~(1u << trip), 2);
            } else {
                const int high = high_rank(two_or_three);
                const int low = low_rank(two_or_three);
                s.push(2);
                s.push(high);
                s.push(low);
                push_ranks(s, mask & ~((1u << high) | (1u << low)), 1);
            }
            break;
        }
        // Two distinct ranks remain, split 4-1 or 3-2.
        default: {
            // A count of 4 is binary 0100, so shifting by two brings it to bit 0; bits that slide
            // in from the next nibble land higher and are masked off.
            const uint64_t four = (counts >> 2) & NIBBLE_LOW_BITS;
            if (four != 0) {
                const int quad = high_rank(four);
                s.push(7);
                s.push(quad);
                push_ranks(s, mask & ~(1u << quad), 1);
            } else {
                s.push(6);
                s.push(high_rank(three));
                // two_or_three marks both ranks of a full house, so the trips are removed to leave
                // the pair: 9 9 9 4 4 gives [6, 9, 4].
                s.push(high_rank(two_or_three & ~three));
            }
            break;
        }
    }
    out.label = five_label(s[0]);
    return out;
}

namespace {

// True when position list `a` comes before `b` in lexicographic order.
constexpr bool positions_before(uint64_t a, uint64_t b) {
    // For sets of equal size the one holding the lowest differing position comes first. Positions
    // {0, 3} (binary 1001) come before {1, 2} (0110) although the mask is numerically larger, so
    // comparing masks directly would not do.
    const uint64_t differ = a ^ b;
    return (a & differ & (~differ + 1)) != 0;
}

// Next larger mask with the same number of bits.
constexpr uint64_t next_combination(uint64_t mask) {
    // Moves the lowest run of ones up by one bit and packs the rest at the bottom: 0110 becomes
    // 1001. The mask must not be zero, as its lowest bit is a divisor.
    const uint64_t lowest = mask & (~mask + 1);
    const uint64_t ripple = mask + lowest;
    return ripple | (((mask ^ ripple) >> 2) / lowest);
}

// Holdings up to this size take the table path.
constexpr size_t SMALL_HOLDING = 8;

// Tables over the subsets of up to eight positions. Pair (i, j), i < j, is
// bit j*(j-1)/2 + i of `pairs`; `members` lists a subset's positions padded
// with SMALL_HOLDING; `order` is its place among subsets of its size in
// lexicographic order of positions (which of equal candidates is found
// first); `by_size` holds the subsets of each size 1..4 in increasing
// numeric order, so those within the first n positions come first.
struct SubsetTables {
    std::array<uint32_t, 1u << SMALL_HOLDING> pairs{};
    std::array<std::array<uint8_t, 4>, 1u << SMALL_HOLDING> members{};
    std::array<uint8_t, 1u << SMALL_HOLDING> order{};
    std::array<std::array<uint8_t, 70>, 5> by_size{};
    std::array<std::array<uint8_t, 5>, SMALL_HOLDING + 1> choose{};
};

// Filled at compile time. The empty subset is skipped, and `order` needs a second pass because it
// compares subsets whose sizes must all be known first.
constexpr SubsetTables SUBSETS = [] {
    SubsetTables t;
    std::array<uint8_t, 1u << SMALL_HOLDING> size{};
    std::array<size_t, 5> filled{};
    for (uint32_t m = 1; m < (1u << SMALL_HOLDING); ++m) {
        for (uint32_t j = 0; j < SMALL_HOLDING; ++j) {
            if (!(m & (1u << j))) continue;
            if (size[m] < 4) t.members[m][size[m]] = static_cast<uint8_t>(j);
            ++size[m];
            for (uint32_t i = 0; i < j; ++i) {
                if (m & (1u << i)) t.pairs[m] |= 1u << (j * (j - 1) / 2 + i);
            }
        }
        // Padding points at position 8, whose rank bits the caller sets to 0, so four lookups can
        // be ORed whatever the subset's size.
        for (uint8_t k = size[m]; k < 4; ++k) t.members[m][k] = SMALL_HOLDING;
        if (size[m] <= 4) t.by_size[size[m]][filled[size[m]]++] = static_cast<uint8_t>(m);
        for (uint32_t n = 0; n <= SMALL_HOLDING; ++n) {
            // Counts the masks below 2^n, the subsets using only the first n positions;
            // choose[5][4] is 5.
            if (size[m] <= 4 && m < (1u << n)) ++t.choose[n][size[m]];
        }
    }
    for (uint32_t m = 1; m < (1u << SMALL_HOLDING); ++m) {
        for (uint32_t other = 1; other < (1u << SMALL_HOLDING); ++other) {
            if (other != m && size[other] == size[m] && positions_before(other, m)) ++t.order[m];
        }
    }
    return t;
}();

// Ranks and holding positions of a chosen subset, both as bit sets; `positions` of 0 means nothing
// was chosen.
struct BadugiChoice {
    uint32_t ranks = 0;
    uint64_t positions = 0;
    size_t size = 0;
};

// Subsets of a small holding from the largest size down; a subset is a
// badugi when none of its pairs share a rank or a suit. Within a size the
// smallest key wins: the smaller rank set, then the first found.
// `rank_bits[SMALL_HOLDING]` must be 0.
BadugiChoice best_small_badugi(const uint32_t* rank_bits, const uint8_t* suit_bits, size_t n) {
    // One bit per clashing pair, numbered as in SUBSETS.pairs: pair (1, 2) is bit 2 * 1 / 2 + 1 =
    // 2. One AND then tests a whole subset. Eight positions make 28 pairs, which fit in 32 bits.
    uint32_t conflicts = 0;
    for (size_t j = 1; j < n; ++j) {
        for (size_t i = 0; i < j; ++i) {
            const bool clash = (rank_bits[i] == rank_bits[j]) | (suit_bits[i] == suit_bits[j]);
            conflicts |= static_cast<uint32_t>(clash) << (j * (j - 1) / 2 + i);
        }
    }
    // Any larger badugi beats any smaller one, so the first size with a candidate ends the search.
    // A single card has no pairs, so only an empty holding falls through.
    for (size_t size = std::min<size_t>(4, n); size >= 1; --size) {
        const auto& subsets = SUBSETS.by_size[size];
        // All ones means no candidate yet; a real key stays far below it because ranks reach only
        // bit 14.
        uint64_t best_key = ~uint64_t{0};
        for (size_t i = 0; i < SUBSETS.choose[n][size]; ++i) {
            const uint32_t m = subsets[i];
            const auto& at = SUBSETS.members[m];
            const uint32_t ranks = rank_bits[at[0]] | rank_bits[at[1]] | rank_bits[at[2]] | rank_bits[at[3]];
            // Ranks sit above bit 16, the lexicographic place in bits 8 to 15 and the mask in the
            // low byte, so one comparison applies both tie rules and the winner still carries its
            // positions.
            const uint64_t key = (uint64_t{ranks} << 16) | (uint64_t{SUBSETS.order[m]} << 8) | m;
            best_key = (SUBSETS.pairs[m] & conflicts) ? best_key : std::min(best_key, key);
        }
        if (best_key != ~uint64_t{0}) {
            return {static_cast<uint32_t>(best_key >> 16), best_key & 0xFF, size};
        }
    }
    return {};
}

// Any holding: subsets of each size from the largest, stopping at the first
// size that has a badugi.
BadugiChoice best_badugi(const uint32_t* rank_bits, const uint8_t* suit_bits, size_t n) {
    const uint64_t limit = uint64_t{1} << n;
    for (size_t size = std::min<size_t>(4, n); size >= 1; --size) {
        BadugiChoice best;
        // Starts from the lowest `size` bits and walks every subset of that size; it ends once a
        // mask reaches beyond position n - 1.
        for (uint64_t positions = (uint64_t{1} << size) - 1; positions < limit;
             positions = next_combination(positions)) {
            uint32_t ranks = 0;
            uint8_t suits = 0;
            bool valid = true;
            for (uint64_t m = positions; m != 0 && valid; m &= m - 1) {
                const size_t i = static_cast<size_t>(std::countr_zero(m));
                // A clash ends the inner loop early and leaves `ranks` partial, which is harmless
                // because `ranks` is read only when `valid` holds.
                valid = !(ranks & rank_bits[i]) && !(suits & suit_bits[i]);
                ranks |= rank_bits[i];
                suits |= suit_bits[i];
            }
            if (valid && (best.positions == 0 || ranks < best.ranks ||
                          (ranks == best.ranks && positions_before(positions, best.positions)))) {
                best = {ranks, positions, size};
            }
        }
        if (best.positions != 0) return best;
    }
    return {};
}

}  // namespace

// Finds the largest subset with no shared rank or suit, then the lowest ranks within that size.
// With the ace low, As 2d 3c 3h Kh gives As 2d 3c Kh and [-4, 13, 3, 2, 1]; the negated size puts
// every four-card badugi ahead of any three-card one. An empty holding gives an empty score.
BadugiScore badugi(std::span<const Card> cards, bool ace_low) {
    // A holding has at most 52 distinct cards, so positions fit one mask.
    const size_t n = std::min<size_t>(cards.size(), 52);
    std::array<uint32_t, 52> rank_bits;
    std::array<uint8_t, 52> suit_bits;
    for (size_t i = 0; i < n; ++i) {
        int rank = card_rank(cards[i]);
        if (ace_low && rank == 14) rank = 1;
        rank_bits[i] = 1u << rank;
        suit_bits[i] = static_cast<uint8_t>(1u << card_suit(cards[i]));
    }
    // The array starts uninitialised, and the padded table lookups read this slot. In larger
    // holdings it belongs to the ninth card.
    if (n <= SMALL_HOLDING) rank_bits[SMALL_HOLDING] = 0;
    const BadugiChoice best = n <= SMALL_HOLDING ? best_small_badugi(rank_bits.data(), suit_bits.data(), n)
                                                 : best_badugi(rank_bits.data(), suit_bits.data(), n);
    BadugiScore out;
    if (best.positions == 0) return out;
    // Among equal sizes of distinct ranks the smaller rank set is the lower
    // sequence, highest first.
    out.score.push(-static_cast<int>(best.size));
    push_ranks(out.score, best.ranks, static_cast<int>(best.size));
    // Clearing the lowest bit each round visits positions upwards, which keeps the chosen cards in
    // holding order.
    for (uint64_t m = best.positions; m != 0; m &= m - 1) {
        out.chosen[out.chosen_count++] = cards[static_cast<size_t>(std::countr_zero(m))];
    }
    return out;
}

// ---------------------------------------------------------------------------
// Evaluation

std::string_view half_name(Half half) {
    switch (half) {
        case Half::High: return "high";
        case Half::Low: return "low";
        case Half::Badugi: return "badugi";
    }
    return "";
}

namespace {

using variants::Ranking;
using variants::VariantRecord;

[[noreturn]] void wrong_count(const VariantRecord& game) {
    throw core::ValueError(std::string(game.name) + " requires " + std::to_string(game.cards) + " known cards");
}

// There is room for two halves and no bounds check, so a ranking may add at most two.
void add_half(HandScores& out, Half half, const Score& score, bool qualifies) {
    out.halves[out.count++] = HalfScore{score, half, qualifies};
}

// Aces stay high, and straights and flushes count against the hand: unsuited 7-5-4-3-2 scores [0,
// 7, 5, 4, 3, 2].
Score deuce_low(std::span<const Card> cards) { return five(cards, false, true).score; }
// Aces count as 1 and straights and flushes are ignored, so A-2-3-4-5 scores [0, 5, 4, 3, 2, 1]
// even when suited.
Score ace_five_low(std::span<const Card> cards) { return five(cards, true, true).score; }

}  // namespace

// Checks only the card count; duplicates go unnoticed, so codes must already be distinct. A half
// that fails its qualifier is still returned with its score, and the caller must look at
// `qualifies`.
HandScores evaluate_cards(std::span<const Card> cards, const VariantRecord& game, Qualifiers qualifiers) {
    if (cards.size() != static_cast<size_t>(game.cards)) wrong_count(game);
    HandScores out;
    switch (game.ranking) {
        case Ranking::High:
            // five ranks stronger hands higher, so the score is negated to keep smaller as better;
            // the low and badugi scores already run that way.
            add_half(out, Half::High, five(cards).score.negated(), true);
            break;
        case Ranking::Deuce:
            add_half(out, Half::Low, deuce_low(cards), true);
            break;
        case Ranking::AceFive:
            add_half(out, Half::Low, ace_five_low(cards), true);
            break;
        case Ranking::Badugi:
            add_half(out, Half::Badugi, badugi(cards, true).score, true);
            break;
        case Ranking::Badeucey:
            add_half(out, Half::Low, deuce_low(cards), true);
            // The ace is high in this badugi, matching the deuce-to-seven half beside it.
            add_half(out, Half::Badugi, badugi(cards, false).score, true);
            break;
        case Ranking::Badacey:
            add_half(out, Half::Low, ace_five_low(cards), true);
            add_half(out, Half::Badugi, badugi(cards, true).score, true);
            break;
        case Ranking::Archie: {
            const Score high = five(cards).score;
            // Tested on the score before negation. Two pair or better qualifies whatever its
            // ranks; with a minimum of 9, a pair of nines qualifies and a pair of eights does not.
            const bool high_qualifies = high[0] >= 2 || (high[0] == 1 && high[1] >= qualifiers.high_min_pair);
            add_half(out, Half::High, high.negated(), high_qualifies);
            const Score low = ace_five_low(cards);
            // Needs five different ranks and a top card within the limit: with low_max 8, [0, 8,
            // 6, 4, 3, 1] qualifies and a nine-high low does not.
            add_half(out, Half::Low, low, low[0] == 0 && low[1] <= qualifiers.low_max);
            break;
        }
    }
    return out;
}

HandScores evaluate_cards(std::span<const Card> cards, const VariantRecord& game) {
    return evaluate_cards(cards, game, Qualifiers{game.high_min_pair.value_or(9), game.low_max.value_or(8)});
}

namespace {

std::string joined_ranks(const Score& score) {
    std::string out;
    // Starts at 1 because the first value is the category or the negated size, not a rank. [0, 8,
    // 6, 4, 3, 1] gives "8-6-4-3-A".
    for (size_t i = 1; i < score.size(); ++i) {
        if (i > 1) out += '-';
        out += RANK_NAMES[static_cast<size_t>(score[i])];
    }
    return out;
}

}  // namespace

std::string half_label(const HalfScore& half, Ranking ranking) {
    const Score& score = half.score;
    switch (half.half) {
        case Half::High:
            // Undoes the negation made in evaluate_cards: a first value of -1 gives "Pair".
            return std::string(five_label(-score[0]));
        case Half::Low: {
            const bool deuce = ranking == Ranking::Deuce || ranking == Ranking::Badeucey;
            std::string out = deuce ? "2\u20137 " : "A\u20135 ";
            // Only an unpaired low, with no counted straight or flush, lists its ranks; others
            // show their category, such as "Pair".
            if (score[0] == 0) return out + joined_ranks(score) + " low";
            return out + std::string(five_label(score[0]));
        }
        case Half::Badugi: {
            // The size was stored negated. Only four cards earn the word "Badugi"; a smaller one
            // reads like "3-card 5-4-A".
            const int size = -score[0];
            std::string out = std::to_string(size) + "-card " + joined_ranks(score);
            if (size == 4) out += " Badugi";
            return out;
        }
    }
    return "";
}

nlohmann::json to_json(const HandEvaluation& evaluation) {
    nlohmann::json scores = nlohmann::json::object();
    nlohmann::json qualifies = nlohmann::json::object();
    for (const HalfScore& half : evaluation.scores) {
        const std::string name(half_name(half.half));
        scores[name] = to_json(half.score);
        qualifies[name] = half.qualifies;
    }
    return {
        {"variant", evaluation.variant},
        {"label", evaluation.label},
        {"scores", std::move(scores)},
        {"score", evaluation.score ? to_json(*evaluation.score) : nlohmann::json(nullptr)},
        {"qualifies", std::move(qualifies)},
        {"score_order", "lower_is_better"},
    };
}

namespace {

// A qualifier override of an Archie game, checked against the profile.
int qualifier(const VariantRecord& game, const nlohmann::json& given, std::string_view field, int own) {
    // Null means no override. Under any id other than "archie" an override may only repeat the
    // game's own value.
    if (given.is_null()) return own;
    if (game.id != "archie") {
        // The type is tested first, so 9.0 is refused even though it compares equal to 9.
        if (!given.is_number_integer() || given != own) {
            throw core::ValueError(std::string(game.name) + " fixes " + std::string(field) + " at " +
                                   std::to_string(own) + "; use the legacy Archie evaluator for custom qualifiers");
        }
        return own;
    }
    if (!given.is_number_integer()) throw core::ValueError("Archie qualifier overrides must be integers");
    // Ranks run 1..14, so values outside 0..15 compare like the nearest bound.
    if (given.is_number_unsigned()) return static_cast<int>(std::min<uint64_t>(given.get<uint64_t>(), 15));
    // Clamping comes before the cast to int, so a huge value cannot wrap into a plausible rank.
    // Unsigned values are handled apart because those above the int64_t maximum would turn
    // negative here.
    return static_cast<int>(std::clamp<int64_t>(given.get<int64_t>(), 0, 15));
}

}  // namespace

HandEvaluation evaluate_hand(const nlohmann::json& cards, const nlohmann::json& variant,
                             const QualifierOverrides& overrides) {
    // Dereferenced without a check, relying on normalize_variant to return only registered ids.
    // The game is resolved before the cards are read, so a bad game is reported first.
    const VariantRecord& game = *variants::VARIANTS.find(variants::normalize_variant(variant));
    const std::vector<Card> codes = normalize_card_codes(cards);
    // Checked before the overrides, so a wrong count is reported ahead of a bad qualifier.
    if (codes.size() != static_cast<size_t>(game.cards)) wrong_count(game);

    Qualifiers qualifiers{game.high_min_pair.value_or(9), game.low_max.value_or(8)};
    // For other rankings the overrides are not looked at, so even a malformed one has no effect.
    if (game.ranking == Ranking::Archie) {
        qualifiers.high_min_pair = qualifier(game, overrides.high_min_pair, "high_min_pair", qualifiers.high_min_pair);
        qualifiers.low_max = qualifier(game, overrides.low_max, "low_max", qualifiers.low_max);
    }

    HandEvaluation out;
    out.variant = std::string(game.id);
    out.scores = evaluate_cards(codes, game, qualifiers);
    for (const HalfScore& half : out.scores) {
        if (!out.label.empty()) out.label += " / ";
        out.label += half_label(half, game.ranking);
    }
    // A split game has no single comparable score, so `score` stays empty and to_json writes null.
    if (out.scores.size() == 1) out.score = out.scores.halves[0].score;
    return out;
}

}  // namespace qm::engine
