/*
 * Turns the cards held in a draw game into a canonical text label, with a state that says why a
 * holding has none. A request goes from exact_game to decide, which scores complete holdings
 * through the engine, and then to label_half and label_of; classify, bucket, state and the SQL
 * functions are different views of that outcome. The reverse path, canonical_for, checks that a
 * stored label is one this code could write for a game, so the writing and reading halves must
 * change together. normalize_pin and request_pin bind a condition to the hash of the contract
 * text.
 */
#include "quill_mark/conditions/holding_composition.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <span>
#include <utility>
#include <vector>

#include "quill_mark/conditions/holding_snapshot.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/hands/engine_cards.hpp"
#include "quill_mark/hands/variants.hpp"
#include "quill_mark/storage/hud_manifest.hpp"

namespace qm::holding_composition {

namespace {

using core::ValueError;
using engine::Card;
using engine::Half;
using variants::Ranking;

constexpr const char* PIN_TOO_LARGE = "Holding classifier pin is too large";
constexpr const char* PIN_NOT_JSON = "Provide one closed holding classifier pin";
constexpr const char* PIN_WRONG = "Choose the exact supported pure-draw holding classifier contract";
constexpr const char* NOT_KNOWN = "Choose a complete known holding composition";
constexpr const char* ORPHAN = "A causal holding condition requires its exact classifier pin, without an orphan pin";
constexpr const char* OTHER_GAME = "The holding classifier must equal the exact pure-draw Research game";
constexpr const char* IMMUTABLE = "An immutable holding-composition condition cannot be replaced";

// The writer and the label reader share these separators. The dash takes three bytes in UTF-8, so
// code must step over it by size() and not by one.
constexpr std::string_view DASH = "\u2013";
constexpr std::string_view DOT = " \u00b7 ";
constexpr std::string_view QUALIFIES = " (qualifies)";
constexpr std::string_view NOT_QUALIFIES = " (does not qualify)";
constexpr std::size_t MAX_PIN_CHARS = 2000;
constexpr std::size_t MAX_LABEL_CHARS = 2000;

// The games of the contract in its order, with the qualifiers it states.
struct Ruleset {
    std::string_view variant;
    int cards;
    std::string_view ranking;
    // Left empty where the game has no qualifier: the contract then states null, while game_of
    // fills in 9 and 8 for the engine.
    std::optional<int> high_min_pair;
    std::optional<int> low_max;
};

// Rows enter the hashed contract as an ordered list, so even reordering them changes the hash.
// Each variant must also be in variants::VARIANTS, because known_bucket dereferences game_of for
// every row.
constexpr std::array<Ruleset, 12> RULESETS = {{
    {"five_card_draw", 5, "high", {}, {}},
    {"deuce_single", 5, "deuce", {}, {}},
    {"deuce_triple", 5, "deuce", {}, {}},
    {"ace_single", 5, "ace_five", {}, {}},
    {"ace_triple", 5, "ace_five", {}, {}},
    {"badugi", 4, "badugi", {}, {}},
    {"badugi_single", 4, "badugi", {}, {}},
    {"badeucey", 5, "badeucey", {}, {}},
    {"badacey", 5, "badacey", {}, {}},
    {"archie", 5, "archie", 9, 8},
    {"archie_66", 5, "archie", 6, 8},
    {"archie_99", 5, "archie", 9, 8},
}};

struct Game {
    const Ruleset* rules = nullptr;
    const variants::VariantRecord* record = nullptr;
    engine::Qualifiers qualifiers;
};

// Empty for a variant without a row or a record; callers treat that as an unsupported game and not
// as an error.
std::optional<Game> game_of(std::string_view variant) {
    for (const Ruleset& rules : RULESETS) {
        if (rules.variant != variant) continue;
        const variants::VariantRecord* record = variants::VARIANTS.find(variant);
        if (record == nullptr) return std::nullopt;
        return Game{&rules, record, {rules.high_min_pair.value_or(9), rules.low_max.value_or(8)}};
    }
    return std::nullopt;
}

// The 10 is the length of "legacy." and ".v1" together, so "badugi" needs an id of 16 characters,
// "legacy.badugi.v1". Fixing the length first means that the three pieces cover the id without gap
// or overlap.
bool is_ruleset_id(std::string_view ruleset_id, std::string_view variant) {
    return ruleset_id.size() == variant.size() + 10 && ruleset_id.starts_with("legacy.") &&
           ruleset_id.substr(7, variant.size()) == variant && ruleset_id.ends_with(".v1");
}

// Family, variant and ruleset id must agree with each other; a known variant with another
// variant's id gives no game.
std::optional<Game> exact_game(std::string_view family, std::string_view variant, std::string_view ruleset_id) {
    if (family != "draw" || !is_ruleset_id(ruleset_id, variant)) return std::nullopt;
    return game_of(variant);
}

std::optional<Game> exact_game_of(const json& family, const json& variant, const json& ruleset_id) {
    if (!family.is_string() || !variant.is_string() || !ruleset_id.is_string()) return std::nullopt;
    return exact_game(std::string_view(family.get_ref<const std::string&>()),
                      std::string_view(variant.get_ref<const std::string&>()),
                      std::string_view(ruleset_id.get_ref<const std::string&>()));
}

// The whole record is hashed, prose included. A reworded sentence or a changed qualifier gives a
// new hash, and normalize_pin then refuses the pins that carry the old one.
json build_contract() {
    json rulesets = json::array();
    for (const Ruleset& r : RULESETS) {
        // Each game becomes a list of five values in this fixed order, with null for a qualifier
        // it lacks.
        rulesets.push_back({r.variant, r.cards, r.ranking, r.high_min_pair ? json(*r.high_min_pair) : json(nullptr),
                            r.low_max ? json(*r.low_max) : json(nullptr)});
    }
    return {
        {"id", CLASSIFIER_ID},
        {"version", CLASSIFIER_VERSION},
        {"family", "draw"},
        {"canonical_schema_version", 1},
        {"ruleset_identity", "legacy.<variant>.v1"},
        {"rulesets", std::move(rulesets)},
        {"cards",
         "Exact complete canonical distinct standard-deck cards in the digest-bound pre-action snapshot; zero unknown "
         "and pending replacements. No raw source, later reveal, terminal cards or board substitution."},
        {"low",
         "2-7: aces high, straights and flushes count. A-5: aces low, straights and flushes ignored. Unpaired lows use "
         "the highest two ranks; other categories use their principal made ranks."},
        {"high",
         "Principal ranks: pair, trips and quads one; two pair and full house two; straight and straight flush top; "
         "high card and flush top two. Kickers do not split principal-rank groups."},
        {"badugi",
         "Best legal distinct-rank/distinct-suit subset up to four cards; prefer more cards, then lexicographically "
         "lowest descending ranks. Aces high in Badeucey and low in Badugi and Badacey. Include card count and every "
         "chosen rank."},
        {"split",
         "Separate low/Badugi or high/low labels joined in evaluator order; Archie qualifiers explicit for both "
         "halves. No payout or winner inference."},
        {"labels",
         "Canonical v1 classifier labels; T/J/Q/K/A, en dash between ranks, middle dot before made ranks. Unclassified "
         "labels are not causal buckets."},
        {"condition",
         "Exact pinned game is a conjunct. Off-game rows are known nonmatches. Same-game unknown, partial, "
         "pending-replacement or unavailable holdings are uncertain; other known false conjuncts dominate. Projection "
         "work pending remains calculating."},
    };
}

const json& contract() {
    static const json record = build_contract();
    return record;
}

// ---------------------------------------------------------------------------
// Classification

enum class State { Known, Unsupported, Unavailable, Pending, Partial, Unknown };

constexpr std::string_view state_text(State state) {
    switch (state) {
        case State::Known: return "known";
        case State::Unsupported: return "unsupported";
        case State::Unavailable: return "unavailable";
        case State::Pending: return "pending";
        case State::Partial: return "partial";
        case State::Unknown: return "unknown";
    }
    return "unavailable";
}

// These labels cannot pass canonical_for, as no half of a valid label starts with "Unclassified",
// so they can be shown but not chosen as a condition.
constexpr std::string_view unclassified_label(State state) {
    switch (state) {
        case State::Unsupported: return "Unclassified \u00b7 unsupported rules";
        case State::Pending: return "Unclassified \u00b7 pending replacements";
        case State::Partial: return "Unclassified \u00b7 partial holding";
        case State::Unknown: return "Unclassified \u00b7 unknown holding";
        default: return "Unclassified \u00b7 unavailable";
    }
}

// The position is the category number in the engine's score. CATEGORY_IDS follows the same order,
// and made_category turns a label back into its number by this position.
constexpr std::array<std::string_view, 9> CATEGORY_LABELS = {
    "High card", "Pair", "Two pair", "Three of a kind", "Straight", "Flush", "Full house", "Four of a kind",
    "Straight flush"};
constexpr std::array<std::string_view, 9> CATEGORY_IDS = {
    "high_card", "pair", "two_pair", "three_of_a_kind", "straight", "flush", "full_house", "four_of_a_kind",
    "straight_flush"};

// An ace counted low is rank 1 and has no place in the table, which starts at rank 2, so it is
// handled separately.
char rank_letter(int rank) { return rank == 1 ? 'A' : engine::RANK_CHARS[static_cast<size_t>(rank - 2)]; }

void append_ranks(std::string& out, std::span<const int> ranks) {
    for (size_t i = 0; i < ranks.size(); ++i) {
        if (i) out += DASH;
        out += rank_letter(ranks[i]);
    }
}

// Chooses both the prefix and the value of the ace for a low half. The remaining games with a low,
// Badacey and Archie among them, use A–5 rules.
bool deuce_low(Ranking ranking) { return ranking == Ranking::Deuce || ranking == Ranking::Badeucey; }

// One half's label, category and named ranks.
struct HalfLabel {
    std::string label;
    std::string_view category;
    std::array<int, 4> ranks{};
    int rank_count = 0;
    // The view points into this object, so it must not outlive the HalfLabel.
    std::span<const int> named() const { return {ranks.data(), static_cast<size_t>(rank_count)}; }
};

HalfLabel label_half(const engine::HalfScore& half, Ranking ranking) {
    HalfLabel out;
    const engine::Score& score = half.score;
    if (half.half == Half::Badugi) {
        // A badugi score starts with the card count negated, followed by the chosen ranks. A score
        // of -3, 7, 4, 1 becomes "3-card Badugi · 7–4–A".
        const int count = -score[0];
        out.category = "badugi";
        out.rank_count = count;
        for (int i = 0; i < count; ++i) out.ranks[static_cast<size_t>(i)] = score[static_cast<size_t>(i) + 1];
        out.label = std::to_string(count) + "-card Badugi" + std::string(DOT);
        append_ranks(out.label, out.named());
        return out;
    }
    const bool low = half.half == Half::Low;
    // High halves are stored with the sign turned against lows; negating gives the category number
    // and ranks as positive values in both cases.
    const engine::Score made = low ? score : score.negated();
    const int category = made[0];
    if (low) out.label = std::string(deuce_low(ranking) ? "2\u20137 " : "A\u20135 ");
    // High card, two pair, flush and full house are named by two ranks, the others by one. Kings
    // full of fours reads "Full house · K–4", while a pair of nines drops its kickers and reads
    // "Pair · 9". made_category repeats this test and must agree with it.
    const bool two = category == 0 || category == 2 || category == 5 || category == 6;
    out.rank_count = two ? 2 : 1;
    for (int i = 0; i < out.rank_count; ++i) out.ranks[static_cast<size_t>(i)] = made[static_cast<size_t>(i) + 1];
    // An unpaired low has a form of its own: a 2–7 hand led by 8 and 6 reads "2–7 8–6 low",
    // without a category name.
    if (low && category == 0) {
        out.category = "low";
        append_ranks(out.label, out.named());
        out.label += " low";
    } else {
        out.category = CATEGORY_IDS[static_cast<size_t>(category)];
        out.label += CATEGORY_LABELS[static_cast<size_t>(category)];
        out.label += DOT;
        append_ranks(out.label, out.named());
        if (category == 4 || category == 8) out.label += "-high";
    }
    // The suffix comes last in each half, which lets canonical_half strip it before it reads the
    // rest.
    if (ranking == Ranking::Archie) out.label += half.qualifies ? QUALIFIES : NOT_QUALIFIES;
    return out;
}

// game is empty only for Unsupported, and scores are filled only for Known, so readers must look
// at the state first.
struct Outcome {
    State state = State::Unavailable;
    std::optional<Game> game;
    engine::HandScores scores;
};

// The tests run in order of precedence. A holding with replacements pending is Pending even if
// some of its cards are unknown, and a snapshot that does not add up is Unavailable whatever else
// it says.
Outcome decide(const std::optional<Game>& game, const holding_snapshot::Snapshot& snapshot) {
    Outcome out;
    if (!game) {
        out.state = State::Unsupported;
        return out;
    }
    out.game = game;
    const int size = game->rules->cards;
    // Cards, unknowns and pending replacements together may not exceed the hand size. In a
    // five-card game 3 cards, 1 unknown and 2 pending make 6, so the snapshot is refused; 3 cards
    // and 2 pending pass on to Pending.
    if (!snapshot.valid || !snapshot.has_cards || snapshot.card_count > size ||
        snapshot.card_count + snapshot.unknown_count + snapshot.pending_replacements > size) {
        out.state = State::Unavailable;
    } else if (snapshot.pending_replacements > 0) {
        out.state = State::Pending;
    } else if (snapshot.unknown_count > 0 || snapshot.card_count < size) {
        // Also covers a short hand that reports no unknowns: 3 of 5 cards is Partial, while no
        // cards at all is Unknown.
        out.state = snapshot.card_count > 0 ? State::Partial : State::Unknown;
    } else {
        out.state = State::Known;
        // The engine sees only complete holdings, so a label never rests on part of a hand.
        out.scores = engine::evaluate_cards(snapshot.cards_view(), *game->record, game->qualifiers);
    }
    return out;
}

std::string label_of(const Outcome& outcome) {
    if (outcome.state != State::Known) return std::string(unclassified_label(outcome.state));
    std::string label;
    // Halves are joined in the evaluator's order, which halves_of has to repeat.
    for (const engine::HalfScore& half : outcome.scores) {
        if (!label.empty()) label += " / ";
        label += label_half(half, outcome.game->record->ranking).label;
    }
    return label;
}

Outcome decide_json(const json& context, const json& family, const json& variant, const json& ruleset_id) {
    return decide(exact_game_of(family, variant, ruleset_id), holding_snapshot::read(context, MAX_CONTEXT_BYTES));
}

// ---------------------------------------------------------------------------
// Label grammar

struct Reader {
    // What is left to read. take and rank shorten it only when they succeed, so after a failure
    // another form can be tried from the same place.
    std::string_view text;
    bool take(std::string_view prefix) {
        if (!text.starts_with(prefix)) return false;
        text.remove_prefix(prefix.size());
        return true;
    }
    // A rank letter; the ace counts `ace`.
    std::optional<int> rank(int ace) {
        if (text.empty()) return std::nullopt;
        const char c = text.front();
        if (c == 'A') {
            text.remove_prefix(1);
            return ace;
        }
        // Characters outside ASCII are kept from indexing the table, and 0 stands for no rank.
        const int value = c >= 0 && static_cast<unsigned char>(c) < 128 ? engine::RANKS[static_cast<size_t>(c)] : 0;
        // The capital A was dealt with above, so any other character that the table maps to 14 is
        // not the canonical spelling.
        if (value == 0 || value == 14) return std::nullopt;
        text.remove_prefix(1);
        return value;
    }
    // Ranks joined by en dashes.
    std::vector<int> ranks(int ace) {
        // An empty list stands for failure as well as for no ranks, and callers refuse both. A
        // dash without a rank after it, as in "K–", discards the ranks already read.
        std::vector<int> out;
        auto first = rank(ace);
        if (!first) return out;
        out.push_back(*first);
        while (text.starts_with(DASH)) {
            text.remove_prefix(DASH.size());
            auto next = rank(ace);
            if (!next) return {};
            out.push_back(*next);
        }
        return out;
    }
};

bool descending(const std::vector<int>& ranks) {
    for (size_t i = 1; i < ranks.size(); ++i) {
        // Equal neighbours fail too, so a repeated rank is refused.
        if (ranks[i] >= ranks[i - 1]) return false;
    }
    return true;
}

enum class Qualifier { None, Qualifies, Fails };

// "<category> · <ranks>[-high]"; the category number, or -1.
int made_category(std::string_view part, int ace, bool low, bool ace_five, Qualifier qualifier, const Game& game) {
    // "Two pair · K–4" splits at the dot into the name, category 2, and the ranks 13 and 4, and
    // the result is 2. A part without the dot has no category.
    const size_t dot = part.find(DOT);
    if (dot == std::string_view::npos) return -1;
    const std::string_view name = part.substr(0, dot);
    const auto found = std::find(CATEGORY_LABELS.begin(), CATEGORY_LABELS.end(), name);
    if (found == CATEGORY_LABELS.end()) return -1;
    const int category = static_cast<int>(found - CATEGORY_LABELS.begin());
    Reader reader{part.substr(dot + DOT.size())};
    const std::vector<int> ranks = reader.ranks(ace);
    const bool straight = category == 4 || category == 8;
    const bool high = reader.take("-high");
    // The whole part must be used up, and "-high" must be present for straights and straight
    // flushes and absent for the rest.
    if (ranks.empty() || !reader.text.empty() || high != straight) return -1;
    const bool two = category == 0 || category == 2 || category == 5 || category == 6;
    if (ranks.size() != (two ? 2u : 1u)) return -1;
    // Full houses are left out because their ranks come as trips, then pair: "Full house · 4–K" is
    // valid, and only equal ranks are refused below.
    if ((category == 0 || category == 2 || category == 5) && !descending(ranks)) return -1;
    if (category == 6 && ranks[0] == ranks[1]) return -1;
    // An unpaired low is written in the " low" form, so "High card" in a low half is not a label
    // the writer gives.
    if (low && category == 0) return -1;
    // A–5 lows ignore straights and flushes, so these categories cannot occur there.
    if (ace_five && (category == 4 || category == 5 || category == 8)) return -1;
    if (qualifier != Qualifier::None) {
        // The stated suffix must agree with the ranks. With a minimum pair of 9, "Pair · 9" has to
        // say that it qualifies and "Pair · 8" that it does not, while two pair or better
        // qualifies. A low half that gets here is paired or worse and so does not qualify.
        const bool qualifies =
            !low && (category >= 2 || (category == 1 && ranks[0] >= game.qualifiers.high_min_pair));
        if ((qualifier == Qualifier::Qualifies) != qualifies) return -1;
    }
    return category;
}

bool canonical_half(std::string_view part, Half half, const Game& game) {
    const Ranking ranking = game.record->ranking;
    Qualifier qualifier = Qualifier::None;
    // In Archie both halves must carry a suffix. In other games it is not stripped, and the
    // leftover text makes the half fail.
    if (ranking == Ranking::Archie) {
        if (part.ends_with(QUALIFIES)) {
            qualifier = Qualifier::Qualifies;
            part.remove_suffix(QUALIFIES.size());
        } else if (part.ends_with(NOT_QUALIFIES)) {
            qualifier = Qualifier::Fails;
            part.remove_suffix(NOT_QUALIFIES.size());
        } else {
            return false;
        }
    }
    if (half == Half::Badugi) {
        // Aces are high in Badeucey, so an ace leads there as in "A–7–4–2"; in Badugi and Badacey
        // it counts 1 and comes last, as in "7–4–2–A".
        const int ace = ranking == Ranking::Badeucey ? 14 : 1;
        if (part.empty() || part[0] < '1' || part[0] > '4') return false;
        Reader reader{part.substr(1)};
        if (!reader.take("-card Badugi") || !reader.take(DOT)) return false;
        const std::vector<int> ranks = reader.ranks(ace);
        // The digit must equal the number of ranks given, so "4-card Badugi" with three ranks is
        // refused.
        return reader.text.empty() && ranks.size() == static_cast<size_t>(part[0] - '0') && descending(ranks);
    }
    if (half == Half::High) return made_category(part, 14, false, false, qualifier, game) >= 0;
    const bool ace_five = !deuce_low(ranking);
    const int ace = ace_five ? 1 : 14;
    Reader reader{part};
    if (!reader.take(ace_five ? "A\u20135 " : "2\u20137 ")) return false;
    // A copy is used up on the unpaired form, so that `reader` still holds the full text for
    // made_category when the part turns out to name a category.
    Reader unpaired = reader;
    const std::vector<int> ranks = unpaired.ranks(ace);
    if (ranks.size() == 2 && unpaired.text == " low") {
        if (ranks[0] <= ranks[1]) return false;
        if (qualifier == Qualifier::None) return true;
        // Only the top rank decides. With a limit of 8, "8–6 low" must say that it qualifies and
        // "9–6 low" that it does not.
        return (qualifier == Qualifier::Qualifies) == (ranks[0] <= game.qualifiers.low_max);
    }
    return made_category(reader.text, ace, true, ace_five, qualifier, game) >= 0;
}

// The order must match the halves the evaluator returns, or canonical_for would refuse labels that
// label_of writes.
std::vector<Half> halves_of(Ranking ranking) {
    switch (ranking) {
        case Ranking::High: return {Half::High};
        case Ranking::Deuce:
        case Ranking::AceFive: return {Half::Low};
        case Ranking::Badugi: return {Half::Badugi};
        case Ranking::Badeucey:
        case Ranking::Badacey: return {Half::Low, Half::Badugi};
        case Ranking::Archie: return {Half::High, Half::Low};
    }
    return {};
}

bool canonical_for(std::string_view label, const Game& game) {
    const std::vector<Half> halves = halves_of(game.record->ranking);
    std::vector<std::string_view> parts;
    // Splits at " / ", three characters long. The part after the last separator is always added,
    // so even a label without one gives a single part.
    for (size_t start = 0;;) {
        const size_t at = label.find(" / ", start);
        parts.push_back(label.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) break;
        start = at + 3;
    }
    // A label from a game with another number of halves is refused before its parts are read.
    if (parts.size() != halves.size()) return false;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (!canonical_half(parts[i], halves[i], game)) return false;
    }
    return true;
}

bool plain_label_text(std::string_view text) { return plain_text(text, MAX_LABEL_CHARS); }

using core::member;

}  // namespace

// The limit counts characters and not bytes, so an en dash counts as one. Empty text and malformed
// UTF-8 are refused, as are control characters, DEL included.
bool plain_text(std::string_view text, std::size_t max_chars) {
    size_t characters = 0;
    for (size_t at = 0; at < text.size();) {
        const size_t length = core::utf8_sequence_length(text, at);
        if (length == 0) return false;
        const auto byte = static_cast<unsigned char>(text[at]);
        if (length == 1 && (byte < 0x20 || byte == 0x7f)) return false;
        // U+0080..U+009F are C2 80..C2 9F.
        if (length == 2 && byte == 0xc2 && static_cast<unsigned char>(text[at + 1]) < 0xa0) return false;
        at += length;
        ++characters;
    }
    return characters >= 1 && characters <= max_chars;
}

// Hashed on first use and kept, since normalize_pin compares it for every pin.
const std::string& semantic_contract_sha256() {
    static const std::string hash = hud_manifest::canonical_hash(contract());
    return hash;
}

json semantic_contract() { return contract(); }

// components stays an empty list unless the state is Known, and the label then gives the reason.
json classify(const json& context, const json& family, const json& variant, const json& ruleset_id) {
    const Outcome outcome = decide_json(context, family, variant, ruleset_id);
    json components = json::array();
    if (outcome.state == State::Known) {
        const Ranking ranking = outcome.game->record->ranking;
        for (const engine::HalfScore& half : outcome.scores) {
            HalfLabel built = label_half(half, ranking);
            // Games without qualifiers report qualifies as true. The label is moved out last; the
            // rank count read afterwards is not affected by that.
            json component = {
                {"half", engine::half_name(half.half)},
                {"category", built.category},
                {"ranks", std::vector<int>(built.named().begin(), built.named().end())},
                {"score", engine::to_json(half.score)},
                {"qualifies", ranking == Ranking::Archie ? half.qualifies : true},
                {"label", std::move(built.label)},
            };
            if (half.half == Half::Badugi) component["card_count"] = built.rank_count;
            components.push_back(std::move(component));
        }
    }
    return {{"schema_version", CLASSIFIER_VERSION},
            {"state", state_text(outcome.state)},
            {"label", label_of(outcome)},
            {"components", std::move(components)}};
}

std::string bucket(const json& context, const json& family, const json& variant, const json& ruleset_id) {
    return label_of(decide_json(context, family, variant, ruleset_id));
}

std::string state(const json& context, const json& family, const json& variant, const json& ruleset_id) {
    return std::string(state_text(decide_json(context, family, variant, ruleset_id).state));
}

// The returned state is a view of a string literal and stays valid, while the label is owned by
// the result.
Summary summarize_text(std::string_view context, std::string_view family, std::string_view variant,
                       std::string_view ruleset_id) {
    const std::optional<Game> game = exact_game(family, variant, ruleset_id);
    // The snapshot is not read for a game the classifier does not know.
    const Outcome outcome =
        game ? decide(game, holding_snapshot::read_text(context, MAX_CONTEXT_BYTES)) : decide(game, {});
    return {state_text(outcome.state), label_of(outcome)};
}

// Accepts the pin as an object or as its JSON text and returns it as an object. Text is measured
// before it is parsed, and a parsing error is replaced by this module's own message.
json normalize_pin(const json& value) {
    json pin = value;
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        if (holding_snapshot::characters_exceed(text, MAX_PIN_CHARS)) throw ValueError(PIN_TOO_LARGE);
        try {
            pin = core::parse_strict_json(text);
        } catch (const ValueError&) {
            throw ValueError(PIN_NOT_JSON);
        }
    }
    // Exactly six members are allowed and all six are checked below, so a pin with an extra member
    // cannot pass.
    if (!pin.is_object() || pin.size() != 6) throw ValueError(PIN_WRONG);
    const json& version = member(pin, "version");
    const json& variant = member(pin, "variant");
    // The integer test is needed because json treats 1.0 as equal to 1. The ruleset id is checked
    // through exact_game_of, which ties it to the variant.
    if (member(pin, "id") != CLASSIFIER_ID || !version.is_number_integer() || version != CLASSIFIER_VERSION ||
        member(pin, "contract_hash") != semantic_contract_sha256() || member(pin, "family") != "draw" ||
        !variant.is_string() || !exact_game_of(pin["family"], variant, member(pin, "ruleset_id"))) {
        throw ValueError(PIN_WRONG);
    }
    return pin;
}

// Builds the object that normalize_pin accepts, and throws for a game outside the contract.
json pin_for(std::string_view family, std::string_view variant, std::string_view ruleset_id) {
    if (!exact_game(family, variant, ruleset_id)) throw ValueError(PIN_WRONG);
    return {{"id", CLASSIFIER_ID},        {"version", CLASSIFIER_VERSION}, {"contract_hash", semantic_contract_sha256()},
            {"family", family},           {"variant", variant},            {"ruleset_id", ruleset_id}};
}

bool known_bucket(const json& value, const std::optional<json>& pin) {
    std::optional<Game> pinned;
    // A bad pin throws, whereas a bad label only returns false. Callers that want false for both
    // must check the pin first.
    if (pin) pinned = game_of(normalize_pin(*pin)["variant"].get<std::string>());
    if (!value.is_string()) return false;
    const std::string& label = value.get_ref<const std::string&>();
    if (!plain_label_text(label)) return false;
    if (pinned) return canonical_for(label, *pinned);
    // Without a pin the label may belong to any game of the contract, so "Pair · 9" is known here
    // but fails when the pin names a Badugi game.
    for (const Ruleset& rules : RULESETS) {
        if (canonical_for(label, *game_of(rules.variant))) return true;
    }
    return false;
}

json descriptor(const json& value, const json& pin) {
    // The label is checked against the pinned game alone, so a descriptor cannot join one game's
    // label to another game's pin.
    json normalized = normalize_pin(pin);
    if (!known_bucket(value, normalized)) throw ValueError(NOT_KNOWN);
    return {{"schema_version", 1},
            {"constraint", {{"dimension", CAUSAL_DIMENSION}, {"bucket", value}}},
            {"holding_classifier", std::move(normalized)}};
}

// Gives the checked pin to store with a request, or nothing when the request has neither a pin nor
// a condition on this dimension. `supplied` tells a pin sent as null from one left out.
std::optional<json> request_pin(const json& value, const json& constraints, std::string_view family,
                                std::string_view variant, std::string_view ruleset_id, bool supplied,
                                const std::optional<json>& saved_context) {
    json selected = json::array();
    if (constraints.is_array()) {
        for (const json& constraint : constraints) {
            if (member(constraint, "dimension") == CAUSAL_DIMENSION) selected.push_back(constraint);
        }
    }
    const bool has_pin = supplied || !value.is_null();
    // The pin and the condition must come together; one without the other is refused in either
    // direction.
    if (has_pin != !selected.empty()) throw ValueError(ORPHAN);
    if (selected.empty()) return std::nullopt;
    json pin = normalize_pin(value);
    // A pin can be valid in itself and still name another game than the request, so its three
    // identity members are compared as well.
    if (pin["family"] != family || pin["variant"] != variant || pin["ruleset_id"] != ruleset_id) {
        throw ValueError(OTHER_GAME);
    }
    for (const json& constraint : selected) {
        if (!known_bucket(member(constraint, "bucket"), pin)) throw ValueError(NOT_KNOWN);
    }
    // Applies only when the saved context already has a classifier; otherwise a first condition
    // may still be added.
    if (saved_context && !member(*saved_context, "holding_classifier").is_null()) {
        json saved = json::array();
        const json& saved_constraints = member(*saved_context, "constraints");
        if (saved_constraints.is_array()) {
            for (const json& constraint : saved_constraints) {
                if (member(constraint, "dimension") == CAUSAL_DIMENSION) saved.push_back(constraint);
            }
        }
        // Once saved, the pin must stay the same and the single saved condition must come back
        // unchanged. Changing the bucket, adding a second condition or moving to another pin all
        // fail here.
        if (pin != (*saved_context)["holding_classifier"] || saved.size() != 1 || selected != saved) {
            throw ValueError(IMMUTABLE);
        }
    }
    return pin;
}

// Both SQL functions take context, family, variant and ruleset id in that order. Each works out
// the full summary and returns one half of it, so a query that uses both classifies a row twice.
void register_functions(core::Connection& connection) {
    const auto text_of = [](const core::SqlValue& value) -> std::optional<std::string_view> {
        if (const auto* text = std::get_if<std::string>(&value)) return std::string_view(*text);
        return std::nullopt;
    };
    const auto summarize = [text_of](const std::vector<core::SqlValue>& args) {
        const auto family = text_of(args[1]);
        const auto variant = text_of(args[2]);
        const auto ruleset = text_of(args[3]);
        // A null or other non-text identity gives the unsupported result, so one such row does not
        // stop the query.
        if (!family || !variant || !ruleset) return summarize_text({}, "", "", "");
        // A context that is not text cannot be a map.
        const auto context = text_of(args[0]);
        return summarize_text(context ? *context : std::string_view("null"), *family, *variant, *ruleset);
    };
    connection.create_function(std::string(SQL_FUNCTION), 4,
                               [summarize](const std::vector<core::SqlValue>& args) -> core::SqlValue {
                                   return summarize(args).label;
                               });
    connection.create_function(std::string(STATE_FUNCTION), 4,
                               [summarize](const std::vector<core::SqlValue>& args) -> core::SqlValue {
                                   return std::string(summarize(args).state);
                               });
}

namespace {

// The parts go in as SQL expressions without quoting, so pass column expressions and not plain
// values.
std::string call_sql(std::string_view function, std::string_view context, std::string_view family,
                     std::string_view variant, std::string_view ruleset) {
    std::string out(function);
    out += '(';
    for (std::string_view part : {context, family, variant, ruleset}) {
        out += part;
        out += ',';
    }
    // The loop leaves a comma at the end, and it is overwritten by the closing bracket to give
    // f(a,b,c,d).
    out.back() = ')';
    return out;
}

}  // namespace

std::string dimension_sql(std::string_view context, std::string_view family, std::string_view variant,
                          std::string_view ruleset, bool available) {
    // Must stay equal to the text of unclassified_label for an unavailable holding, or the same
    // state would fall into two groups.
    if (!available) return "'Unclassified \u00b7 unavailable'";
    return call_sql(SQL_FUNCTION, context, family, variant, ruleset);
}

std::string state_sql(std::string_view context, std::string_view family, std::string_view variant,
                      std::string_view ruleset, bool available) {
    // The literal repeats what state_text gives for Unavailable, so both branches speak the same
    // vocabulary.
    if (!available) return "'unavailable'";
    return call_sql(STATE_FUNCTION, context, family, variant, ruleset);
}

// For a Badugi pin and columns f, v and r this gives (f='draw' AND v='badugi' AND
// r='legacy.badugi.v1'), the same agreement that exact_game demands. An invalid pin throws before
// any SQL is built.
std::string scope_sql(const json& pin, std::string_view family, std::string_view variant, std::string_view ruleset) {
    const json normalized = normalize_pin(pin);
    // The literals come from the closed game registry, never from the caller.
    const std::string game = normalized["variant"].get<std::string>();
    std::string out = "(";
    out += family;
    out += "='draw' AND ";
    out += variant;
    out += "='";
    out += game;
    out += "' AND ";
    out += ruleset;
    out += "='legacy.";
    out += game;
    out += ".v1')";
    return out;
}

// Searches with its own stack instead of recursion, and follows lists and the NESTED members only.
// A dimension stored under another key is not found.
bool uses(const json& value, std::string_view dimension) {
    constexpr int MAX_DEPTH = 32;
    constexpr size_t MAX_ITEMS = 4096;
    static constexpr std::array<const char*, 7> NESTED = {"constraints", "analysis_selection", "cards", "branches",
                                                          "selection",   "stages",             "path"};
    // The stack holds pointers into these values, and a deque does not move its elements when more
    // are added.
    std::deque<json> parsed;  // texts read along the way
    std::vector<std::pair<const json*, int>> stack{{&value, 0}};
    size_t visited = 0;
    while (!stack.empty()) {
        auto [item, depth] = stack.back();
        stack.pop_back();
        // Passing the depth or item limit ends the whole search with false, even if entries are
        // still waiting on the stack.
        if (depth > MAX_DEPTH || ++visited > MAX_ITEMS) return false;
        if (item->is_string()) {
            const std::string& text = item->get_ref<const std::string&>();
            if (holding_snapshot::characters_exceed(text, MAX_CONTEXT_BYTES)) return false;
            json read = json::parse(text, nullptr, false);
            // Text that is not JSON is passed over and the search goes on, unlike text over the
            // length limit, which ends it.
            if (read.is_discarded()) continue;
            // The parsed value takes the string's place at the same depth. If it is itself a
            // string, it is not parsed a second time.
            item = &parsed.emplace_back(std::move(read));
        }
        if (item->is_object()) {
            const json& sought = member(*item, "dimension");
            if (sought.is_string() && sought.get_ref<const std::string&>() == dimension) return true;
            for (const char* key : NESTED) {
                const auto it = item->find(key);
                if (it != item->end()) stack.emplace_back(&*it, depth + 1);
            }
        } else if (item->is_array()) {
            for (const json& entry : *item) stack.emplace_back(&entry, depth + 1);
        }
    }
    return false;
}

// Classifies one of two holdings of the decision and stores the result under a separate name for
// each, so calling it once each way keeps both. The references taken here stay valid while the new
// member is added, because json keeps object members in a map.
void detail(json& decision, bool retrospective) {
    const json& family = member(decision, "family");
    const json& variant = member(decision, "variant");
    const json& ruleset = member(decision, "ruleset_id");
    if (retrospective) {
        decision["retrospective_holding_composition_detail"] =
            classify(member(decision, "retrospective_observation"), family, variant, ruleset);
    } else {
        decision["holding_composition_detail"] = classify(member(decision, "context"), family, variant, ruleset);
    }
}

}  // namespace qm::holding_composition
