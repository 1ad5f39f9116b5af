/*
 * Normalises, compiles and evaluates closed JSON conditions on the cards of one pure-draw hand,
 * then carries them into decision contexts and SQL. normalize turns an expression into one
 * canonical body pinned to a contract hash, compile_expression flattens that body into an array of
 * nodes, and evaluate walks the nodes over the observed cards and unresolved slots with
 * three-valued logic. The second namespace joins such an expression to a base decision context,
 * keeps compiled programs in a mutex-guarded cache, and builds SQL around one registered function.
 * A connection therefore needs register_function before a statement built from witness_sql or
 * state_sql is prepared on it.
 */
#include "quill_mark/conditions/holding_predicate.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <initializer_list>
#include <list>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quill_mark/conditions/analysis_holding_conditions.hpp"
#include "quill_mark/conditions/closed_members.hpp"
#include "quill_mark/conditions/decision_context.hpp"
#include "quill_mark/conditions/root_holding_predicate.hpp"
#include "quill_mark/core/analytics_errors.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/hands/variants.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"
#include "quill_mark/statistics/statistic_predicates.hpp"
#include "quill_mark/storage/hud_manifest.hpp"

namespace qm::holding_predicates {

namespace {

using closed_members::exact_members;
using closed_members::integer_in;
using core::ValueError;
using engine::Card;

// A card is the bit at its code, rank index times 4 plus suit index, so 2c is bit 0 and Ac is bit
// 48. Bits 52 to 63 must stay clear, because the bit counts below would take them for cards.
constexpr uint64_t DECK_MASK = (uint64_t{1} << 52) - 1;
constexpr uint64_t CLUBS_MASK = 0x0001111111111111ULL;  // one bit per rank, suit 0

struct GameCards {
    std::string_view variant;
    int cards;
};

// Serves both as the list of supported games and as their hand sizes. The contract record embeds
// it, so a changed row also changes the contract hash.
constexpr std::array<GameCards, 12> GAME_CARDS = {{
    {"five_card_draw", 5}, {"deuce_single", 5}, {"deuce_triple", 5}, {"ace_single", 5},
    {"ace_triple", 5},     {"badugi", 4},       {"badugi_single", 4}, {"badeucey", 5},
    {"badacey", 5},        {"archie", 5},       {"archie_66", 5},     {"archie_99", 5},
}};

// Returns 0 for a variant outside the table, which normalize reads as an unsupported game.
int game_cards(std::string_view variant) {
    for (const GameCards& game : GAME_CARDS) {
        if (game.variant == variant) return game.cards;
    }
    return 0;
}

// The whole record is hashed by semantic_contract_hash, prose included. Rewording a sentence here
// is thus a contract change: the hash in contract_pin moves, and normalize refuses expressions
// that still carry the former one.
json build_contract() {
    json game_cards = json::array();
    // A JSON array keeps insertion order, so without this sorted copy a mere reordering of
    // GAME_CARDS would alter the hash.
    std::vector<GameCards> sorted(GAME_CARDS.begin(), GAME_CARDS.end());
    std::sort(sorted.begin(), sorted.end(), [](const GameCards& a, const GameCards& b) { return a.variant < b.variant; });
    for (const GameCards& game : sorted) game_cards.push_back({game.variant, game.cards});
    return {
        {"id", CONTRACT_ID},
        {"version", CONTRACT_VERSION},
        {"canonical_schema_version", 1},
        {"game_cards", std::move(game_cards)},
        {"ruleset_identity", "legacy.<variant>.v1"},
        {"cards",
         "Distinct canonical rank+suit tokens; ranks 23456789TJQKA, suits cdhs. Card arrays sort by this rank-major "
         "deck order. No implicit ace ordering or card strength."},
        {"clock",
         "Only admitted before-event cards, unknown_count and pending_replacements. Later shows, later_reveal, terminal "
         "observations, board and source text are never inspected. Caller proves source authority separately."},
        {"operators",
         {
             {"boolean",
              "all/any have 2..16 terms, sorted by canonical JSON, duplicates rejected; not has one term. Strong Kleene "
              "conjunction/disjunction; known false dominates an uncertain conjunction."},
             {"card_test",
              "any_card, rank_in, suit_in, card_in, all, any, not. Membership arrays sorted and unique; all/any 2..16 "
              "terms. Each test applies to one specific card."},
             {"pattern",
              "mode exact or contains; suit_mode literal or isomorphic. Isomorphic means one bijection of all four "
              "suits, preserving all rank-suit associations. Normalize to the least rank-major card array in its suit "
              "orbit. No independent suit histograms."},
             {"count", "Inclusive integral min/max 0..5 for bound-set size."},
             {"count_matches", "Inclusive integral min/max 0..5 for bound cards satisfying one card test."},
             {"distinct_ranks", "Inclusive integral min/max 0..5 for distinct rank labels in the same bound set."},
             {"distinct_suits", "Inclusive integral min/max 0..4 for distinct suit labels in the same bound set."},
             {"max_same_suit",
              "Inclusive integral min/max 0..5 for the greatest count of one suit in the same bound set; empty set is "
              "zero."},
             {"rank_multiplicity",
              "Exact descending nonzero rank counts, each 1..4, total at most 5. Empty array means empty set. Does not "
              "compare rank strength."},
             {"select",
              "Bind all cards satisfying a deterministic card test, then evaluate test on that one selected set. It is "
              "a hypothetical card selection, never proof of actual discards."},
             {"exists_subset",
              "Existence of one size-1..5 subset of the current bound set satisfying test. All nested conjunctions "
              "share that same subset. Nested exists_subset is rejected. Recorded action choice, optimality and "
              "best-card tie breaks are not inferred."},
         }},
        {"canonicalization",
         "Closed mode-specific JSON objects. Boolean children and membership arrays canonically sorted; duplicates "
         "rejected. No labels, library IDs, counts, source events, epochs, tokens or generation authority in the "
         "expression."},
        {"bounds",
         {{"bytes", MAX_BYTES},
          {"nodes", MAX_NODES},
          {"depth", MAX_DEPTH},
          {"terms_per_boolean", MAX_TERMS},
          {"nested_subset", false}}},
        {"source",
         "source_state is known/unavailable/calculating from a trusted caller. Bad source state, malformed card "
         "evidence, duplicate/noncanonical cards or a slot total unequal to the pinned game are unavailable. "
         "Unavailable/calculating sources are never evaluated as card nonmatches."},
        {"knowledge",
         "complete if no unresolved slots; pending if pending_replacements>0; partial if known cards plus unknown "
         "slots; unknown if no known cards. Pending replacement slots remain unresolved, not invented dealt "
         "identities."},
        {"partial_semantics",
         "A domain has fixed observed cards and an unresolved subset from the remaining standard deck with inclusive "
         "cardinality bounds. select preserves conservative bounds. Boolean and atomic interval proofs are sound over "
         "this domain; non-proven results are indeterminate. Rank multiplicity partial proofs are conservative. "
         "exists_subset proves matches with observed-card witnesses or universal atomic bounds; it never substitutes "
         "separate witnesses for one shared subset. This v1 does not promise complete satisfiability solving of every "
         "partial expression."},
        {"witnesses",
         "Only observed cards may appear in returned witnesses. No hidden completion, inferred unknown identity, later "
         "reveal or imaginary discard is emitted."},
    };
}

const json& contract() {
    // Built once on first use; initialisation of a function-local static is thread-safe, and the
    // returned reference stays valid while the program runs.
    static const json record = build_contract();
    return record;
}

// ---------------------------------------------------------------------------
// Normalisation

void require_members(const json& node, const std::string& label, std::initializer_list<const char*> names) {
    // Must run before a caller indexes the node: operator[] on a const json has no defined result
    // for an absent key.
    if (!exact_members(node, names)) throw ValueError(label + " requires its exact closed fields");
}

std::optional<Card> card_token(const json& value) {
    // Answering nullopt here keeps a number or null among the cards on the caller's own error
    // message, where get_ref would throw a JSON type error.
    if (!value.is_string()) return std::nullopt;
    return engine::parse_card(value.get_ref<const std::string&>());
}

// Tries the 24 suit relabelings and keeps the smallest sorted card list, so patterns that differ
// only by a renaming of suits get the same stored form. For 2h 3h the codes 2 and 6 become 0 and
// 4, which is 2c 3c. The input must not be empty, since an empty best marks the first pass.
std::vector<Card> least_in_orbit(std::vector<Card> cards) {
    // next_permutation reaches all 24 orders only when it starts from the ascending one.
    std::array<int, 4> perm = {0, 1, 2, 3};
    std::vector<Card> best;
    do {
        std::vector<Card> mapped;
        for (Card card : cards) mapped.push_back(static_cast<Card>(card / 4 * 4 + perm[card % 4]));
        std::sort(mapped.begin(), mapped.end());
        if (best.empty() || mapped < best) best = std::move(mapped);
    } while (std::next_permutation(perm.begin(), perm.end()));
    return best;
}

// Checks and rewrites one predicate tree. The node count is kept across the recursion, so a fresh
// instance is needed for each expression.
class Normalizer {
public:
    // Recursive step for one node. card_test selects which operators are allowed, since a test on
    // a single card and a test on a set share just all, any and not. in_subset is true once an
    // exists_subset has been entered and is passed down through booleans and select.
    json node(const json& value, int depth, bool card_test, bool in_subset) {
        // Counting before the node is examined stops an oversized tree early. The root has depth
        // 0, so a node at depth MAX_DEPTH itself is still accepted.
        if (++nodes_ > MAX_NODES || depth > MAX_DEPTH) {
            throw ValueError("Holding predicate exceeds bounded node/depth limits");
        }
        if (!value.is_object() || !value.contains("op") || !value["op"].is_string()) {
            throw ValueError("Every holding predicate node needs one operator");
        }
        const std::string op = value["op"].get<std::string>();
        if (op == "all" || op == "any") return boolean(value, op, depth, card_test, in_subset);
        if (op == "not") {
            require_members(value, op, {"op", "term"});
            return {{"op", op}, {"term", node(value["term"], depth + 1, card_test, in_subset)}};
        }
        // This branch ends in a throw, so a set operator such as count can never appear inside a
        // where clause.
        if (card_test) {
            if (op == "any_card") {
                require_members(value, op, {"op"});
                return {{"op", op}};
            }
            if (op == "rank_in") return members(value, op, engine::RANK_CHARS.size(), 1);
            if (op == "suit_in") return members(value, op, engine::SUIT_CHARS.size(), 1);
            if (op == "card_in") return members(value, op, 52, 2);
            throw ValueError("Unknown card-test operator");
        }
        if (op == "pattern") return pattern(value);
        if (op == "count" || op == "distinct_ranks" || op == "distinct_suits" || op == "max_same_suit" ||
            op == "count_matches") {
            return interval(value, op, depth);
        }
        if (op == "rank_multiplicity") {
            require_members(value, op, {"op", "counts"});
            const json& counts = value["counts"];
            std::vector<int> stored;
            int total = 0;
            // The size test comes first, so at most five entries are read and the total cannot
            // overflow.
            bool ok = counts.is_array() && counts.size() <= 5;
            if (ok) {
                for (const json& count : counts) {
                    if (!integer_in(count, 1, 4)) {
                        ok = false;
                        break;
                    }
                    stored.push_back(count.get<int>());
                    total += stored.back();
                }
            }
            // For example [4,1] totals five and passes, while [4,2] is refused. An empty array
            // passes and describes the empty set.
            if (!ok || total > 5) throw ValueError("Rank multiplicity requires nonzero rank counts totaling at most five");
            // Descending order makes [1,2,2] and [2,2,1] one stored form, and rank_multiplicity
            // depends on it when it compares counts position by position.
            std::sort(stored.rbegin(), stored.rend());
            return {{"op", op}, {"counts", stored}};
        }
        if (op == "select") {
            require_members(value, op, {"op", "where", "test"});
            // The where clause switches to card tests, while the test clause goes back to set
            // operators because it judges the selected cards as a set.
            json where = node(value["where"], depth + 1, true, in_subset);
            json test = node(value["test"], depth + 1, false, in_subset);
            return {{"op", op}, {"where", std::move(where)}, {"test", std::move(test)}};
        }
        if (op == "exists_subset") {
            require_members(value, op, {"op", "size", "test"});
            // The flag survives booleans and select on the way down, so a nested search is found
            // at whatever depth it sits.
            if (in_subset) throw ValueError("Nested subset searches are not supported by contract v1");
            if (!integer_in(value["size"], 1, 5)) throw ValueError("subset size requires an integer in 1..5");
            return {{"op", op}, {"size", value["size"]}, {"test", node(value["test"], depth + 1, false, true)}};
        }
        throw ValueError("Unknown holding-set operator");
    }

private:
    json boolean(const json& value, const std::string& op, int depth, bool card_test, bool in_subset) {
        require_members(value, op, {"op", "terms"});
        const json& terms = value["terms"];
        if (!terms.is_array() || terms.size() < 2 || terms.size() > static_cast<size_t>(MAX_TERMS)) {
            throw ValueError("Boolean predicates require 2..16 terms");
        }
        // Children are normalised first and then ordered by their canonical text, so the order in
        // which terms were written does not reach the hash.
        std::vector<std::pair<std::string, json>> normalized;
        for (const json& term : terms) {
            json done = node(term, depth + 1, card_test, in_subset);
            std::string text = core::canonical_json(done);
            normalized.emplace_back(std::move(text), std::move(done));
        }
        std::sort(normalized.begin(), normalized.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        json out = json::array();
        for (size_t i = 0; i < normalized.size(); ++i) {
            // Sorting puts equal texts side by side, so a look at the neighbour finds each
            // duplicate. Because children are already normalised, rank_in with A,2 and rank_in
            // with 2,A count as the same term.
            if (i > 0 && normalized[i].first == normalized[i - 1].first) {
                throw ValueError("Duplicate boolean terms are not a new condition");
            }
            out.push_back(std::move(normalized[i].second));
        }
        // Nested booleans are not flattened and a double not is not removed, so logically equal
        // trees of different shape keep different hashes.
        return {{"op", op}, {"terms", std::move(out)}};
    }

    // rank_in, suit_in, card_in: each member one registry entry of `width`
    // characters, stored in registry order.
    static json members(const json& value, const std::string& op, size_t registry, size_t width) {
        // Each entry is turned into its registry index, checked for repeats and sorted by that
        // index, then written back as text. A rank_in given as A,2 is stored as 2,A.
        const std::string message = op + " requires bounded unique canonical members";
        require_members(value, op, {"op", "values"});
        const json& values = value["values"];
        if (!values.is_array() || values.empty() || values.size() > registry) throw ValueError(message);
        std::vector<int> order;
        for (const json& entry : values) {
            // The exact width is checked before text[0] is read below, so an empty string never
            // gets that far.
            if (!entry.is_string() || entry.get_ref<const std::string&>().size() != width) throw ValueError(message);
            const std::string& text = entry.get_ref<const std::string&>();
            int index = -1;
            if (width == 2) {
                if (const auto card = engine::parse_card(text)) index = *card;
            } else {
                const std::string_view chars = op == "rank_in" ? engine::RANK_CHARS : engine::SUIT_CHARS;
                const size_t at = chars.find(text[0]);
                if (at != std::string_view::npos) index = static_cast<int>(at);
            }
            // A negative index means the text is no registry member. Repeats are refused rather
            // than dropped, as they are for boolean terms.
            if (index < 0 || std::find(order.begin(), order.end(), index) != order.end()) throw ValueError(message);
            order.push_back(index);
        }
        std::sort(order.begin(), order.end());
        json out = json::array();
        for (int index : order) {
            if (width == 2) {
                out.push_back(engine::card_text(static_cast<Card>(index)));
            } else {
                const std::string_view chars = op == "rank_in" ? engine::RANK_CHARS : engine::SUIT_CHARS;
                out.push_back(std::string(1, chars[static_cast<size_t>(index)]));
            }
        }
        return {{"op", op}, {"values", std::move(out)}};
    }

    // Stores the cards in deck order, or as the least list of their suit orbit when the suits are
    // isomorphic. The limit is five cards for each game, also for those dealt four.
    static json pattern(const json& value) {
        require_members(value, "pattern", {"op", "mode", "suit_mode", "cards"});
        const json& mode = value["mode"];
        const json& suit_mode = value["suit_mode"];
        if (!(mode == "exact" || mode == "contains") || !(suit_mode == "literal" || suit_mode == "isomorphic")) {
            throw ValueError("Patterns need exact/contains and literal/isomorphic modes");
        }
        const json& cards = value["cards"];
        const char* message = "Pattern cards require 1..5 distinct canonical card tokens";
        if (!cards.is_array() || cards.empty() || cards.size() > 5) throw ValueError(message);
        std::vector<Card> codes;
        for (const json& card : cards) {
            const auto code = card_token(card);
            if (!code || std::find(codes.begin(), codes.end(), *code) != codes.end()) throw ValueError(message);
            codes.push_back(*code);
        }
        // The literal form needs this sort itself; least_in_orbit sorts its own candidates.
        std::sort(codes.begin(), codes.end());
        if (suit_mode == "isomorphic") codes = least_in_orbit(codes);
        json out = json::array();
        for (Card card : codes) out.push_back(engine::card_text(card));
        return {{"op", "pattern"}, {"mode", mode}, {"suit_mode", suit_mode}, {"cards", std::move(out)}};
    }

    // Shared by the operators that ask for an inclusive min..max. Just count_matches carries a
    // where clause, so the closed field list is chosen by operator first.
    json interval(const json& value, const std::string& op, int depth) {
        const bool matches = op == "count_matches";
        if (matches) {
            require_members(value, op, {"op", "min", "max", "where"});
        } else {
            require_members(value, op, {"op", "min", "max"});
        }
        // A set can show at most four suits, while the other counts are limited by the five cards
        // of the largest hand.
        const int top = op == "distinct_suits" ? 4 : 5;
        const std::string range = " requires an integer in 0.." + std::to_string(top);
        if (!integer_in(value["min"], 0, top)) throw ValueError("min" + range);
        if (!integer_in(value["max"], 0, top)) throw ValueError("max" + range);
        // Equal ends are allowed and ask for one exact number, such as min 2 and max 2 for exactly
        // two.
        if (value["min"].get<int>() > value["max"].get<int>()) throw ValueError("Count min must not exceed max");
        json out = {{"op", op}, {"min", value["min"]}, {"max", value["max"]}};
        // Passing false for in_subset changes nothing here, as exists_subset is not a card test
        // operator.
        if (matches) out["where"] = node(value["where"], depth + 1, true, false);
        return out;
    }

    // Includes the nodes of card tests, even though these are later folded into masks and get no
    // Node of their own.
    int nodes_ = 0;
};

// ---------------------------------------------------------------------------
// Programs

enum class Op : uint8_t {
    All, Any, Not, Pattern, Count, CountMatches, DistinctRanks, DistinctSuits, MaxSameSuit, RankMultiplicity, Select,
    ExistsSubset
};

// One step of a compiled predicate. Which fields carry meaning depends on op, and the others keep
// their defaults. children holds indices into Program::nodes rather than pointers, so growth of
// that vector does not disturb them.
struct Node {
    Op op = Op::All;
    bool exact = false;  // pattern mode
    int min = 0;
    int max = 0;
    int size = 0;                   // exists_subset
    uint64_t where = 0;             // the cards a card test passes
    std::array<int, 5> counts{};    // rank_multiplicity, descending
    int count_length = 0;
    // One mask for a literal pattern, or the distinct suit relabelings for an isomorphic one, at
    // most 24.
    std::vector<uint64_t> candidates;  // pattern card sets
    std::vector<uint16_t> children;
};

// The cards that pass a normalised card test.
uint64_t card_mask(const json& test) {
    // Folds a whole card test into one mask, so evaluation costs a single AND instead of a tree
    // walk per card. It expects normalised input: the lookups below are used without a check for
    // failure.
    const std::string& op = test["op"].get_ref<const std::string&>();
    if (op == "any_card") return DECK_MASK;
    // The complement also sets bits 52 to 63, which the deck mask takes away again.
    if (op == "not") return ~card_mask(test["term"]) & DECK_MASK;
    if (op == "all" || op == "any") {
        // Each start value is neutral for its operator: the full deck for AND, no card for OR.
        uint64_t out = op == "all" ? DECK_MASK : 0;
        for (const json& term : test["terms"]) out = op == "all" ? out & card_mask(term) : out | card_mask(term);
        return out;
    }
    uint64_t out = 0;
    for (const json& entry : test["values"]) {
        const std::string& text = entry.get_ref<const std::string&>();
        if (op == "card_in") {
            out |= uint64_t{1} << *engine::parse_card(text);
        } else if (op == "rank_in") {
            // The four suits of a rank are adjacent bits. An ace has rank index 12 and so covers
            // bits 48 to 51.
            out |= uint64_t{0xf} << (4 * engine::RANK_CHARS.find(text[0]));
        } else {
            // Shifting the clubs pattern by the suit index gives the thirteen cards of that suit.
            out |= CLUBS_MASK << engine::SUIT_CHARS.find(text[0]);
        }
    }
    return out;
}

uint64_t mask_of(const json& cards) {
    // The parse result is dereferenced without a check, so the cards must come from a normalised
    // pattern.
    uint64_t out = 0;
    for (const json& card : cards) out |= uint64_t{1} << *engine::parse_card(card.get_ref<const std::string&>());
    return out;
}

// Applies the 24 suit relabelings to a card set and keeps each distinct result once.
std::vector<uint64_t> orbit(uint64_t cards) {
    std::vector<uint64_t> out;
    std::array<int, 4> perm = {0, 1, 2, 3};
    do {
        uint64_t mapped = 0;
        for (uint64_t m = cards; m != 0; m &= m - 1) {
            const int card = std::countr_zero(m);
            mapped |= uint64_t{1} << (card / 4 * 4 + perm[static_cast<size_t>(card % 4)]);
        }
        // Repeats must go, because an exact pattern compares the number of fitting candidates with
        // the number of possible completions. A single ace has 24 relabelings but just four
        // different sets.
        if (std::find(out.begin(), out.end(), mapped) == out.end()) out.push_back(mapped);
    } while (std::next_permutation(perm.begin(), perm.end()));
    return out;
}

}  // namespace

// The compiled form: the canonical body, its hash, the hand size of its game, and the nodes.
// compile_expression fills it, and evaluation then only reads it.
struct CompiledPredicate::Program {
    json body;
    std::string expression_hash;
    int card_count = 0;
    std::vector<Node> nodes;  // the root is node 0

    uint16_t add(const json& value) {
        // The slot is taken before the children are added, which puts the root at index 0, where
        // evaluate starts, and gives a parent a lower index than its children. Indices are 16 bits
        // wide, so MAX_NODES has to stay within that range.
        const auto index = static_cast<uint16_t>(nodes.size());
        nodes.emplace_back();
        const std::string& op = value["op"].get_ref<const std::string&>();
        // Built as a local and stored at the end: adding children can reallocate nodes, and a
        // reference into the vector would then dangle.
        Node node;
        if (op == "all" || op == "any") {
            node.op = op == "all" ? Op::All : Op::Any;
            for (const json& term : value["terms"]) node.children.push_back(add(term));
        } else if (op == "not") {
            node.op = Op::Not;
            node.children.push_back(add(value["term"]));
        } else if (op == "pattern") {
            node.op = Op::Pattern;
            node.exact = value["mode"] == "exact";
            const uint64_t cards = mask_of(value["cards"]);
            // Expanding the orbit here moves the cost of 24 relabelings from each evaluation to
            // the single compilation.
            node.candidates = value["suit_mode"] == "isomorphic" ? orbit(cards) : std::vector<uint64_t>{cards};
        } else if (op == "rank_multiplicity") {
            node.op = Op::RankMultiplicity;
            for (const json& count : value["counts"]) node.counts[static_cast<size_t>(node.count_length++)] = count.get<int>();
        } else if (op == "select") {
            node.op = Op::Select;
            node.where = card_mask(value["where"]);
            node.children.push_back(add(value["test"]));
        } else if (op == "exists_subset") {
            node.op = Op::ExistsSubset;
            node.size = value["size"].get<int>();
            node.children.push_back(add(value["test"]));
        } else {
            node.op = op == "count"            ? Op::Count
                      : op == "count_matches"  ? Op::CountMatches
                      : op == "distinct_ranks" ? Op::DistinctRanks
                      : op == "distinct_suits" ? Op::DistinctSuits
                                               : Op::MaxSameSuit;
            node.min = value["min"].get<int>();
            node.max = value["max"].get<int>();
            if (node.op == Op::CountMatches) node.where = card_mask(value["where"]);
        }
        nodes[index] = std::move(node);
        return index;
    }
};

namespace {

// True means proved for each way the unresolved cards could turn out, False means proved for none.
// Undecided means neither was proved; it does not claim that both outcomes are possible.
enum class Tri : uint8_t { True, False, Undecided };

// Set bits of a card mask. Written out because, built for any x86-64, the
// standard popcount is a library call, which costs more than this.
constexpr int bits(uint64_t x) {
    // Adds neighbouring bits, then pairs, then nibbles, and the multiplication gathers the byte
    // sums in the top byte. For 0xF the steps give 0xA, then 4.
    x = x - ((x >> 1) & 0x5555555555555555ULL);
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
    return static_cast<int>((x * 0x0101010101010101ULL) >> 56);
}

// One bit (at the label's clubs position) per rank that has a card in `cards`.
constexpr uint64_t ranks_present(uint64_t cards) { return (cards | cards >> 1 | cards >> 2 | cards >> 3) & CLUBS_MASK; }

// The bound set: observed cards, the cards its unresolved members may be,
// and inclusive bounds on how many unresolved cards belong to it.
struct Domain {
    uint64_t known = 0;
    uint64_t pool = 0;
    int lower = 0;
    int upper = 0;
    int known_count() const { return bits(known); }
    int least() const { return known_count() + lower; }
    int greatest() const { return known_count() + upper; }
};

using Witnesses = boost::container::small_vector<Witness, 4>;

// lo..hi is what the number can still be and min..max is what is asked. With a possible range of
// 2..4, asking 2..5 is True, 0..1 is False and 3..3 is Undecided.
Tri interval(int lo, int hi, int min, int max) {
    if (min <= lo && hi <= max) return Tri::True;
    if (hi < min || lo > max) return Tri::False;
    return Tri::Undecided;
}

// Narrows a bound set to the cards that pass a card test, giving bounds on how many unresolved
// cards pass too.
Domain selected(const Domain& d, uint64_t where) {
    Domain out;
    out.known = d.known & where;
    out.pool = d.pool & where;
    // Unresolved cards can fail the test only as far as the pool has failing cards. With three
    // unresolved cards and a test that rejects just 2c, still in the pool, at most one fails, so
    // the bounds become 2..3.
    out.lower = std::max(0, d.lower - bits(d.pool & ~where));
    out.upper = std::min(d.upper, bits(out.pool));
    return out;
}

// Bounds on the number of distinct labels (13 ranks or 4 suits).
Tri distinct_labels(const Domain& d, bool ranks, int min, int max) {
    // Ranks are labelled by index and occupy a nibble, while suits are labelled 0 to 3 and occupy
    // every fourth bit.
    const auto label_mask = [ranks](int label) {
        return ranks ? uint64_t{0xf} << (4 * label) : CLUBS_MASK << label;
    };
    // The labels in K and the labels outside K that the pool can supply.
    uint64_t known_labels = 0;
    uint64_t pool_labels = 0;
    if (ranks) {
        known_labels = ranks_present(d.known);
        pool_labels = ranks_present(d.pool);
    } else {
        for (int suit = 0; suit < 4; ++suit) {
            known_labels |= static_cast<uint64_t>((d.known & label_mask(suit)) != 0) << suit;
            pool_labels |= static_cast<uint64_t>((d.pool & label_mask(suit)) != 0) << suit;
        }
    }
    const int in_known = bits(known_labels);
    // For ranks, each label is one bit at the bottom of its nibble, so multiplying by 15 fills the
    // four suits without a carry into the next rank. Suit labels have no such layout and are
    // expanded one by one.
    const uint64_t known_cards = ranks ? known_labels * 0xf : [&] {
        uint64_t out = 0;
        for (int suit = 0; suit < 4; ++suit) {
            if (known_labels >> suit & 1) out |= label_mask(suit);
        }
        return out;
    }();
    // The lower bound hides as many unresolved cards as it can among labels already seen. With 2c
    // 2d known and three cards open, two can be the other deuces, so need is 1, one new rank is
    // forced, and the result lies in 2..4.
    const int need = std::max(0, d.lower - bits(d.pool & known_cards));
    const uint64_t outside_labels = pool_labels & ~known_labels;
    const int outside_count = bits(outside_labels);
    int used = 0;
    if (need > 0) {
        // Largest capacities first until they cover what K cannot hold.
        std::array<int, 13> capacity{};
        int n = 0;
        for (uint64_t m = outside_labels; m != 0; m &= m - 1) {
            const int at = std::countr_zero(m);
            capacity[static_cast<size_t>(n++)] = bits(d.pool & label_mask(ranks ? at / 4 : at));
        }
        std::sort(capacity.begin(), capacity.begin() + n, std::greater<>());
        // used ends as the fewest new labels that can hold the forced cards. Taking the largest
        // capacities first is what makes that number minimal.
        for (int covered = 0; covered < need && used < n; ++used) covered += capacity[static_cast<size_t>(used)];
    }
    // At the top end each unresolved card brings a new label, until the pool has no further labels
    // to offer.
    return interval(in_known + used, in_known + std::min(d.upper, outside_count), min, max);
}

Tri max_same_suit(const Domain& d, int min, int max) {
    int known_max = 0;
    int hi = 0;
    for (int suit = 0; suit < 4; ++suit) {
        const uint64_t mask = CLUBS_MASK << suit;
        const int known = bits(d.known & mask);
        known_max = std::max(known_max, known);
        // Per suit, the best case adds as many unresolved cards as the bounds and the pool of that
        // suit allow.
        hi = std::max(hi, known + std::min(d.upper, bits(d.pool & mask)));
    }
    // A set of n cards spread over four suits has at least n/4 of one suit, rounded up. Five cards
    // therefore force two of a suit even when none of them is known.
    const int lo = std::max(known_max, (d.least() + 3) / 4);
    return interval(lo, hi, min, max);
}

Tri rank_multiplicity(const Domain& d, const Node& node) {
    // Compares the asked rank counts with what the known cards already fix. It can refute with
    // unresolved cards present, but proves a match just when none can remain.
    int total = 0;
    for (int i = 0; i < node.count_length; ++i) total += node.counts[static_cast<size_t>(i)];
    // The counts add up to the set size, so a total outside the possible sizes settles the
    // question at once.
    if (total < d.least() || total > d.greatest()) return Tri::False;
    // Ranks of the known cards by multiplicity, then the counts descending.
    std::array<int, 5> ranks_with{};
    int fixed_count = 0;
    for (uint64_t m = ranks_present(d.known); m != 0; m &= m - 1) {
        const int count = bits(d.known & (uint64_t{0xf} << std::countr_zero(m)));
        // One more known rank than there are counts rules the shape out. Leaving here also keeps
        // fixed_count within the length of counts.
        if (fixed_count++ == node.count_length) return Tri::False;
        ++ranks_with[static_cast<size_t>(count)];
    }
    std::array<int, 5> fixed{};
    for (int count = 4, at = 0; count >= 1; --count) {
        for (int n = 0; n < ranks_with[static_cast<size_t>(count)]; ++n) fixed[static_cast<size_t>(at++)] = count;
    }
    // Unresolved cards can raise a rank count but never lower one, so with both lists descending
    // each known count must fit under the asked one. Known 2,2 against 3,1,1 fails at the second
    // place because 2 exceeds 1, while 2,1 against 3,2 is still open.
    for (int i = 0; i < fixed_count; ++i) {
        if (fixed[static_cast<size_t>(i)] > node.counts[static_cast<size_t>(i)]) return Tri::False;
    }
    // Stops short of checking whether the pool can really fill the gap, so some shapes that are
    // out of reach stay Undecided.
    if (d.upper > 0) return Tri::Undecided;
    return fixed_count == node.count_length &&
                   std::equal(fixed.begin(), fixed.begin() + fixed_count, node.counts.begin())
               ? Tri::True
               : Tri::False;
}

// Number of ways to pick k of n cards, and 0 when k is out of range.
uint64_t choose(int n, int k) {
    if (k < 0 || k > n) return 0;
    uint64_t out = 1;
    // Multiplying before dividing keeps each step exact, since each intermediate value is itself a
    // binomial coefficient. For 47 over 2 the values are 46 and then 46*47/2 = 1081.
    for (int i = 1; i <= k; ++i) out = out * static_cast<uint64_t>(n - k + i) / static_cast<uint64_t>(i);
    return out;
}

Tri pattern(const Domain& d, const Node& node) {
    // A contains pattern is proved only by a candidate lying wholly within the observed cards. For
    // isomorphic Ac Ad with Ah known, the candidate Ah As lacks one card, so the answer is
    // Undecided while As is in the pool and one slot is open.
    if (!node.exact) {
        bool possible = false;
        for (uint64_t candidate : node.candidates) {
            const uint64_t missing = candidate & ~d.known;
            if (missing == 0) return Tri::True;
            if ((missing & ~d.pool) == 0 && bits(missing) <= d.upper) possible = true;
        }
        return possible ? Tri::Undecided : Tri::False;
    }
    uint64_t consistent = 0;
    for (uint64_t candidate : node.candidates) {
        const uint64_t missing = candidate & ~d.known;
        const int count = bits(missing);
        // An exact candidate must include each observed card, draw the rest from the pool, and
        // need a number of cards inside the bounds.
        if ((candidate & d.known) == d.known && (missing & ~d.pool) == 0 && count >= d.lower && count <= d.upper) {
            ++consistent;
        }
    }
    if (consistent == 0) return Tri::False;
    const int pool = bits(d.pool);
    uint64_t completions = 0;
    for (int k = d.lower; k <= d.upper; ++k) completions += choose(pool, k);
    // A distinct candidate that fits is one distinct completion, so equal numbers mean that each
    // completion matches. With five cards known and none open both are 1, the completions being
    // choose(47,0). With one of five open there are 48 completions, more than the 24 candidates
    // can cover.
    return consistent == completions ? Tri::True : Tri::Undecided;
}

// Walks the compiled nodes for one bound set. The witness list is shared by the whole walk and
// works as a stack: a caller notes its size before going down and cuts it back when the branch
// proved nothing.
class Evaluator {
public:
    Evaluator(const std::vector<Node>& nodes, Witnesses& witnesses) : nodes_(nodes), witnesses_(witnesses) {}

    Tri eval(uint16_t index, const Domain& d) {
        const Node& node = nodes_[index];
        switch (node.op) {
            case Op::All:
            case Op::Any: return boolean(node, d);
            case Op::Not: {
                // What supports the inner test does not support its negation, so inner witnesses
                // are dropped whatever the outcome. Undecided stays Undecided.
                const size_t start = witnesses_.size();
                const Tri inner = eval(node.children[0], d);
                witnesses_.resize(start);
                return inner == Tri::True ? Tri::False : inner == Tri::False ? Tri::True : Tri::Undecided;
            }
            case Op::Pattern: return pattern(d, node);
            case Op::Count: return interval(d.least(), d.greatest(), node.min, node.max);
            case Op::CountMatches: {
                const Domain s = selected(d, node.where);
                return interval(s.least(), s.greatest(), node.min, node.max);
            }
            case Op::DistinctRanks: return distinct_labels(d, true, node.min, node.max);
            case Op::DistinctSuits: return distinct_labels(d, false, node.min, node.max);
            case Op::MaxSameSuit: return max_same_suit(d, node.min, node.max);
            case Op::RankMultiplicity: return rank_multiplicity(d, node);
            case Op::Select: {
                const Domain s = selected(d, node.where);
                // Recorded before the inner test so that it precedes witnesses found deeper down.
                // It is not withdrawn here when the test fails; an enclosing boolean or not does
                // the trimming.
                witnesses_.push_back({true, s.known, s.lower, s.upper});
                return eval(node.children[0], s);
            }
            case Op::ExistsSubset: return exists_subset(node, d);
        }
        return Tri::Undecided;
    }

private:
    // Three-valued AND and OR: one False settles all and one True settles any, even beside
    // Undecided terms. The loop does not stop early, so a proved any keeps the witnesses of each
    // term that held.
    Tri boolean(const Node& node, const Domain& d) {
        const bool all = node.op == Op::All;
        const size_t start = witnesses_.size();
        bool any_false = false;
        bool any_true = false;
        bool any_undecided = false;
        for (uint16_t child : node.children) {
            const size_t before = witnesses_.size();
            const Tri truth = eval(child, d);
            // Cuts this term's entries at once, so witnesses of the terms that held stay
            // contiguous.
            if (truth != Tri::True) witnesses_.resize(before);
            any_false |= truth == Tri::False;
            any_true |= truth == Tri::True;
            any_undecided |= truth == Tri::Undecided;
        }
        const Tri out = all ? (any_false ? Tri::False : any_undecided ? Tri::Undecided : Tri::True)
                            : (any_true ? Tri::True : any_undecided ? Tri::Undecided : Tri::False);
        // Terms that held are no evidence when the combination as a whole was not proved.
        if (out != Tri::True) witnesses_.resize(start);
        return out;
    }

    // First looks for a subset made of observed cards alone, which can be named as a witness. If
    // that fails and cards are open, it falls back on what must be true of any choice of this
    // size.
    Tri exists_subset(const Node& node, const Domain& d) {
        const int size = node.size;
        if (d.greatest() < size) return Tri::False;
        std::array<uint64_t, 5> known{};
        int n = 0;
        // Splits the observed cards into single-bit masks in deck order; m & (~m + 1) isolates the
        // lowest set bit.
        for (uint64_t m = d.known; m != 0 && n < 5; m &= m - 1) known[static_cast<size_t>(n++)] = m & (~m + 1);
        if (size <= n) {
            // Index combinations in lexicographic order over deck-order cards.
            std::array<int, 5> pick{};
            for (int i = 0; i < size; ++i) pick[static_cast<size_t>(i)] = i;
            while (true) {
                uint64_t subset = 0;
                for (int i = 0; i < size; ++i) subset |= known[static_cast<size_t>(pick[static_cast<size_t>(i)])];
                const size_t start = witnesses_.size();
                // The subset goes on the list before its test runs, ahead of a select witness
                // inside it. The cut after a failed try removes both.
                witnesses_.push_back({false, subset, 0, 0});
                // The candidate subset is a set with nothing unresolved, so all nested conditions
                // are judged on these same cards.
                if (eval(node.children[0], Domain{subset, 0, 0, 0}) == Tri::True) return Tri::True;
                witnesses_.resize(start);
                // Finds the last index that can still move. Choosing two of three cards visits 0
                // 1, 0 2 and 1 2; at 1 2 both indices are at their limit, i drops below zero and
                // the search ends.
                int i = size - 1;
                while (i >= 0 && pick[static_cast<size_t>(i)] == n - size + i) --i;
                if (i < 0) break;
                ++pick[static_cast<size_t>(i)];
                for (int j = i + 1; j < size; ++j) pick[static_cast<size_t>(j)] = pick[static_cast<size_t>(j - 1)] + 1;
            }
        }
        // With no open slot the loop above has tried each subset there is.
        if (d.upper == 0) return Tri::False;
        const size_t start = witnesses_.size();
        // Treats the subset as wholly unresolved, drawn from observed and pool cards alike. This
        // allows at least the subsets that can occur, so a False here rules out the real ones as
        // well.
        const Tri any = eval(node.children[0], Domain{0, d.known | d.pool, size, size});
        // These entries describe a hypothetical set and must not be returned as evidence.
        witnesses_.resize(start);
        if (any == Tri::False) return Tri::False;
        // If each possible choice of this size passes, the hand merely has to be sure of holding
        // that many cards.
        if (any == Tri::True && d.least() >= size) return Tri::True;
        return Tri::Undecided;
    }

    const std::vector<Node>& nodes_;
    Witnesses& witnesses_;
};

// Taking the lowest bit first lists the cards in deck order.
nlohmann::ordered_json card_list(uint64_t mask) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (uint64_t m = mask; m != 0; m &= m - 1) out.push_back(engine::card_text(static_cast<Card>(std::countr_zero(m))));
    return out;
}

}  // namespace

const std::string& semantic_contract_hash() {
    static const std::string hash = hud_manifest::canonical_hash(contract());
    return hash;
}

json semantic_contract() { return contract(); }

// The three values an expression must carry to be accepted. normalize compares its contract member
// with this object as a whole.
json contract_pin() {
    return {{"id", CONTRACT_ID}, {"version", CONTRACT_VERSION}, {"contract_hash", semantic_contract_hash()}};
}

json normalize(const json& value) {
    require_members(value, "Holding expression", {"schema_version", "contract", "game", "predicate"});
    std::string text;
    try {
        // The limit applies to the canonical text of the input as given, before terms are sorted,
        // and is enforced before the recursive walk begins.
        text = core::canonical_json(value);
    } catch (const core::JsonWriteError&) {
        throw ValueError("Holding expression must be bounded canonical JSON data");
    }
    if (text.size() > MAX_BYTES) throw ValueError("Holding expression exceeds 32768 UTF-8 bytes");
    if (!integer_in(value["schema_version"], 1, 1)) throw ValueError("Holding expression requires schema version 1");
    const json& pin = value["contract"];
    require_members(pin, "Predicate contract", {"id", "version", "contract_hash"});
    // The integer check is separate because JSON comparison treats 1 and 1.0 as equal, so a float
    // version would otherwise pass.
    if (!pin["version"].is_number_integer() || pin != contract_pin()) {
        throw ValueError("Holding predicate contract/version/hash changed");
    }
    const json& game = value["game"];
    require_members(game, "Predicate game", {"family", "variant", "ruleset_id"});
    const json& variant = game["variant"];
    // The tests run left to right, so the variant is known to be a string before it is read as
    // one. The ruleset must spell out the same variant: badugi goes with legacy.badugi.v1 and
    // nothing else.
    if (game["family"] != "draw" || !variant.is_string() || game_cards(variant.get_ref<const std::string&>()) == 0 ||
        game["ruleset_id"] != "legacy." + variant.get<std::string>() + ".v1") {
        throw ValueError("Choose one supported exact pure-draw game");
    }
    Normalizer normalizer;
    json predicate = normalizer.node(value["predicate"], 0, false, false);
    return {{"schema_version", 1}, {"contract", contract_pin()}, {"game", game}, {"predicate", std::move(predicate)}};
}

// Hashes the normalised form, so different orders of terms, members or pattern cards give the same
// hash.
std::string expression_hash(const json& value) { return hud_manifest::canonical_hash(normalize(value)); }

// Normalises the input itself, so callers may pass an expression in its original spelling. body is
// set first because the hash, the card count and the nodes are read from it.
CompiledPredicate compile_expression(const json& value) {
    auto program = std::make_shared<CompiledPredicate::Program>();
    program->body = normalize(value);
    program->expression_hash = hud_manifest::canonical_hash(program->body);
    program->card_count = game_cards(program->body["game"]["variant"].get_ref<const std::string&>());
    program->add(program->body["predicate"]);
    return CompiledPredicate(std::move(program));
}

const json& CompiledPredicate::body() const { return program_->body; }
const std::string& CompiledPredicate::expression_hash() const { return program_->expression_hash; }

PredicateEvaluation CompiledPredicate::evaluate(const holding_snapshot::Snapshot& snapshot,
                                                std::string_view source_state) const {
    PredicateEvaluation out;
    out.card_count = program_->card_count;
    // A source that is not known ends here, before a card is looked at, so it cannot turn into a
    // nonmatch. truth keeps the default of PredicateEvaluation.
    if (source_state != "known") {
        out.knowledge = source_state == "calculating" ? "calculating" : "unavailable";
        out.reason = source_state == "calculating" ? "source_calculating" : "source_unavailable";
        return out;
    }
    // The slots must account for the whole hand. For a four-card game, two known, one unknown and
    // one pending add up and go on, while two known and one unknown leave with the defaults and
    // card_count set.
    const int64_t total = snapshot.card_count + snapshot.unknown_count + snapshot.pending_replacements;
    if (!snapshot.valid || !snapshot.has_cards || !snapshot.has_unknown || !snapshot.has_pending ||
        snapshot.card_count > out.card_count || total != out.card_count) {
        return out;
    }
    out.counted = true;
    out.known_count = snapshot.card_count;
    out.unknown_count = static_cast<int>(snapshot.unknown_count);
    out.pending_replacements = static_cast<int>(snapshot.pending_replacements);
    // Pending replacements are tested first, so a hand that has both pending and unknown slots
    // reports pending.
    out.knowledge = out.pending_replacements > 0 ? "pending"
                    : out.unknown_count == 0     ? "complete"
                    : out.known_count > 0        ? "partial"
                                                 : "unknown";
    const uint64_t known = snapshot.card_mask();
    const int unresolved = out.unknown_count + out.pending_replacements;
    Evaluator evaluator(program_->nodes, out.witnesses);
    // For the whole hand the number of open cards is exact, so both bounds are equal; only a
    // select further down widens them. Three known of five cards give a pool of 49 and bounds
    // 2..2.
    const Tri truth = evaluator.eval(0, Domain{known, DECK_MASK & ~known, unresolved, unresolved});
    out.truth = truth == Tri::True ? Truth::Match : truth == Tri::False ? Truth::Nonmatch : Truth::Indeterminate;
    out.reason = truth != Tri::Undecided           ? "proven"
                 : out.pending_replacements > 0 ? "pending_replacements"
                                                : "unresolved_cards";
    return out;
}

PredicateEvaluation CompiledPredicate::evaluate(const json& snapshot, std::string_view source_state) const {
    // Only a map is a snapshot; its text is not.
    const holding_snapshot::Snapshot read =
        snapshot.is_object() ? holding_snapshot::read(snapshot, 0) : holding_snapshot::Snapshot{};
    // An empty Snapshot stands in for input that is not an object, so the overload above remains
    // the one place that decides the outcome.
    return evaluate(read, source_state);
}

nlohmann::ordered_json CompiledPredicate::to_json(const PredicateEvaluation& evaluation) const {
    using ojson = nlohmann::ordered_json;
    // Counts are written as null when the slots were not counted, so that a reader can tell this
    // from a true zero.
    const auto count = [&](int value) { return evaluation.counted ? ojson(value) : ojson(nullptr); };
    ojson witnesses = ojson::array();
    for (const Witness& witness : evaluation.witnesses) {
        ojson item;
        item["op"] = witness.select ? "select" : "exists_subset";
        item["observed_cards"] = card_list(witness.observed);
        // The bounds are written for select alone, as an exists_subset witness consists of
        // observed cards with nothing open.
        if (witness.select) {
            item["unresolved_min"] = witness.unresolved_min;
            item["unresolved_max"] = witness.unresolved_max;
        }
        witnesses.push_back(std::move(item));
    }
    ojson out;
    out["schema_version"] = 1;
    out["contract"] = {{"id", CONTRACT_ID}, {"version", CONTRACT_VERSION}, {"contract_hash", semantic_contract_hash()}};
    out["expression_hash"] = program_->expression_hash;
    out["knowledge"] = {{"state", evaluation.knowledge},
                        {"card_count", evaluation.card_count},
                        {"known_count", count(evaluation.known_count)},
                        {"unknown_count", count(evaluation.unknown_count)},
                        {"pending_replacements", count(evaluation.pending_replacements)}};
    out["truth"] = truth_text(evaluation.truth);
    out["reason"] = evaluation.reason;
    out["witnesses"] = std::move(witnesses);
    return out;
}

// Compiles afresh on each call. The evaluate of holding_predicate_context goes through the program
// cache instead.
nlohmann::ordered_json evaluate(const json& value, const json& snapshot, std::string_view source_state) {
    const CompiledPredicate program = compile_expression(value);
    return program.to_json(program.evaluate(snapshot, source_state));
}

std::string_view truth_text(Truth truth) {
    switch (truth) {
        case Truth::Match: return "match";
        case Truth::Nonmatch: return "nonmatch";
        case Truth::Indeterminate: return "indeterminate";
    }
    return "indeterminate";
}

}  // namespace qm::holding_predicates

// ---- The root holding predicate context (root_holding_predicate.hpp) ----
// Kept beside the language it evaluates.
namespace qm::holding_predicate_context {

namespace {

using core::AnalyticsError;
using core::member;

constexpr const char* UNREADABLE = "Use one bounded closed holding expression";
constexpr const char* NOT_CONTEXT13 = "Holding conditions require explicit context13 and its unchanged base version";
constexpr const char* OTHER_GAME = "Root and earlier holding conditions must use the same exact draw game";
constexpr const char* LINE_EXCEEDS = "Earlier conditions exceed the holding predicate game";
constexpr const char* ROOT_EXCEEDS = "The root condition exceeds this draw game";
constexpr const char* NOT_PURE_DRAW = "Exact holding predicates require one pure-draw definition";
constexpr const char* UNBOUNDED = "Root holding witnesses require a bounded source page";
constexpr const char* OTHER_RESEARCH_GAME = "The holding expression must equal this exact Research game";
constexpr const char* NOT_CAUSAL_RESEARCH = "Root holding predicates require causal pure-draw Research";
constexpr const char* ONE_PARTITION = "Inspect one outer holding condition partition within its original root";

// Compiled programs by canonical expression text, shared by every
// connection and thread; the least recently used leaves first.
class Programs {
public:
    holding_predicates::CompiledPredicate get(const std::string& text) {
        {
            std::lock_guard lock(mutex_);
            if (auto found = index_.find(text); found != index_.end()) {
                // splice relinks the list node without invalidating iterators, so the one held in
                // index_ stays good while the entry moves to the front.
                order_.splice(order_.begin(), order_, found->second);
                return found->second->second;
            }
        }
        // Compiling runs outside the lock; a racing thread may compile the
        // same text, and the first one stored wins.
        holding_predicates::CompiledPredicate compiled = holding_predicates::compile_expression(json::parse(text));
        // Nothing has been stored if compilation threw, so a failing text is compiled and refused
        // again on the next call.
        std::lock_guard lock(mutex_);
        if (auto found = index_.find(text); found != index_.end()) {
            order_.splice(order_.begin(), order_, found->second);
            return found->second->second;
        }
        order_.emplace_front(text, compiled);
        index_.emplace(text, order_.begin());
        // The index entry is erased first, because its key is read from the list entry that
        // pop_back destroys.
        while (order_.size() > PROGRAM_CACHE) {
            index_.erase(order_.back().first);
            order_.pop_back();
        }
        return compiled;
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return order_.size();
    }

private:
    using Entry = std::pair<std::string, holding_predicates::CompiledPredicate>;
    std::mutex mutex_;
    std::list<Entry> order_;
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

Programs& programs() {
    static Programs cache;
    return cache;
}

// Runs one program on one decision and wraps the result as a JSON witness. admit_context comes
// first, and both the snapshot and the source state that are evaluated are the ones it returns,
// not the raw arguments.
json witness(const holding_predicates::CompiledPredicate& program, const json& raw, const json& player,
             const json& event_index, const json& source_order, const json& digest, std::string_view source_state) {
    const json admitted = analysis_holding_conditions::admit_context(raw, player, event_index, source_order, digest,
                                                                     source_state);
    const json& state = member(admitted, "source_state");
    // A state that is not text counts as unavailable.
    const std::string admitted_state = state.is_string() ? state.get<std::string>() : "unavailable";
    const auto evaluation = program.evaluate(member(admitted, "snapshot"), admitted_state);
    // The outer state folds calculating into unavailable and the snapshot is then null. The
    // evaluation member still shows which of the two it was.
    const bool unknown = evaluation.knowledge == "unavailable" || evaluation.knowledge == "calculating";
    return {{"expression", program.body()},
            {"state", unknown ? std::string("unavailable") : std::string(holding_predicates::truth_text(evaluation.truth))},
            {"source", member(admitted, "source")},
            {"snapshot", unknown ? json() : member(admitted, "snapshot")},
            {"evaluation", json::parse(core::canonical_json(program.to_json(evaluation)))}};
}

// SQL NULL, like a value of another kind than number or text, becomes JSON null.
json value_of(const core::SqlValue& value) {
    if (const auto* number = std::get_if<int64_t>(&value)) return *number;
    if (const auto* real = std::get_if<double>(&value)) return *real;
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    return nullptr;
}

// The copied base without schema 13's own members; an empty base gets the
// selection that lets the base rules accept it.
std::pair<json, bool> split_base(const json& value) {
    // Works on a copy. The base's own number moves from base_schema_version into schema_version,
    // which is where the base rules look for it.
    json base = value;
    base.erase("base_schema_version");
    base.erase("holding_predicate");
    base["schema_version"] = value["base_schema_version"];
    // Empty means base version 2 with an empty constraint list and at most an anchor besides. The
    // flag returned with the base tells normalize_context13 to take the added selection out again.
    const bool empty = base["schema_version"] == 2 && member(base, "constraints") == json::array() &&
                       std::all_of(base.items().begin(), base.items().end(), [](const auto& item) {
                           return item.key() == "schema_version" || item.key() == "constraints" || item.key() == "anchor";
                       });
    if (empty) base["selection"] = {{"decision", "betting"}};
    return {base, empty};
}

void same_game(const json& pin, const json& game) {
    // A base that pins no game cannot contradict the expression, so an absent pin passes.
    if (pin.is_null()) return;
    for (const char* key : {"family", "variant", "ruleset_id"}) {
        if (member(pin, key) != member(game, key)) throw AnalyticsError(OTHER_GAME);
    }
}

}  // namespace

std::string encoded(const json& value) { return core::canonical_json(value); }

json normalize_expression(const json& value, bool allow_json) {
    json read = value;
    if (allow_json && value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        // The raw text is measured before it is parsed; normalize later measures the canonical
        // text against the same limit.
        if (text.size() > holding_predicates::MAX_BYTES) throw AnalyticsError(UNREADABLE);
        try {
            read = core::parse_strict_json(text);
        } catch (const std::exception&) {
            throw AnalyticsError(UNREADABLE);
        }
    }
    // Also catches a string passed without allow_json, which reaches this point unparsed.
    if (!read.is_object()) throw AnalyticsError(UNREADABLE);
    return core::as_analytics([&] { return holding_predicates::normalize(read); });
}

json normalize_context13(const json& value) {
    // The range tests ensure that the later reads of base_schema_version and holding_predicate
    // find those members present.
    if (!value.is_object() || !closed_members::integer_in(member(value, "schema_version"), 13, 13) ||
        !closed_members::integer_in(member(value, "base_schema_version"), 1, 12) || !value.contains("holding_predicate")) {
        throw AnalyticsError(NOT_CONTEXT13);
    }
    auto [base, empty] = split_base(value);
    json clean = decision_context::normalize(base);
    // The placeholder selection served just to get an empty base through
    // decision_context::normalize. Left in, it would restrict the context to betting decisions
    // that nobody asked for.
    if (empty) clean.erase("selection");
    const json expression = normalize_expression(value["holding_predicate"]);
    const json& game = expression["game"];
    // Classifier, holding group and earlier line may each pin a game of their own, and all three
    // must agree with the game of the expression.
    same_game(member(clean, "holding_classifier"), game);
    same_game(member(member(clean, "holding_group"), "holding_classifier"), game);
    const json& line = member(clean, "prior_line");
    same_game(member(line, "holding_classifier"), game);
    const variants::VariantRecord* variant = variants::VARIANTS.find(game["variant"].get<std::string>());
    // A variant absent from the table gets limits of 0, so a positive round number is then
    // refused.
    const int draws = variant ? variant->draws : 0, cards = variant ? variant->cards : 0;
    if (!line.is_null()) {
        if (member(line, "family") != "draw") throw AnalyticsError(LINE_EXCEEDS);
        for (const json& step : member(line, "steps")) {
            const json& round = member(step, "round");
            const json& count = member(step, "count");
            // Both limits are inclusive. With one draw, round 1 passes and round 2 is refused;
            // with four cards, a draw count of 4 passes and 5 is refused. The card limit applies
            // to draw steps alone.
            if ((round.is_number_integer() && round.get<int64_t>() > draws) ||
                (member(step, "mode") == "draw" && count.is_number_integer() && count.get<int64_t>() > cards)) {
                throw AnalyticsError(LINE_EXCEEDS);
            }
        }
    }
    const json& round = member(member(clean, "selection"), "round");
    if (round.is_number_integer() && round.get<int64_t>() > draws) throw AnalyticsError(ROOT_EXCEEDS);
    // The schema 13 members go back on after the base has been checked in its own form.
    clean["schema_version"] = 13;
    clean["base_schema_version"] = value["base_schema_version"];
    clean["holding_predicate"] = expression;
    return clean;
}

json preview_definition(const json& definition) {
    const json clean = normalize_context13(member(definition, "decision_context"));
    json base = clean;
    base.erase("base_schema_version");
    base.erase("holding_predicate");
    base["schema_version"] = clean["base_schema_version"];
    // Without an earlier line there is nothing to rebuild, and the definition is returned as it
    // came, not in normalised form.
    if (!base.contains("prior_line")) return definition;
    json copy = definition;
    json rebuilt = decision_context::preview_base(definition, base);
    // The rebuilt base may carry another schema version than the one passed in, so its number is
    // saved before the next line overwrites it with 13. The result is then normalised again as a
    // whole.
    rebuilt["base_schema_version"] = rebuilt["schema_version"];
    rebuilt["schema_version"] = 13;
    rebuilt["holding_predicate"] = clean["holding_predicate"];
    copy["decision_context"] = normalize_context13(rebuilt);
    return copy;
}

// Returns the normalised context, not the definition. The copy exists just to run the base rules
// on the definition with the schema 13 members removed.
json validate_definition(const json& definition) {
    const json clean = normalize_context13(member(definition, "decision_context"));
    if (statistic_predicates::definition_families(definition) != std::vector<std::string>{"draw"}) {
        throw AnalyticsError(NOT_PURE_DRAW);
    }
    json copy = definition;
    // Goes through split_base once more because normalize_context13 has removed the placeholder
    // selection that an empty base needs here.
    copy["decision_context"] = split_base(clean).first;
    decision_context::validate_definition(copy);
    return clean;
}

json evaluate(const json& expression, const json& raw, const json& player, const json& event_index,
              const json& source_order, const json& canonical_digest, std::string_view source_state) {
    // The canonical text is the cache key. An expression passed in normalised form shares its
    // program with equal ones, while another spelling would take an entry of its own.
    return witness(programs().get(encoded(expression)), raw, player, event_index, source_order, canonical_digest,
                   source_state);
}

std::size_t cached_programs() { return programs().size(); }

void register_function(core::Connection& db) {
    // The seven arguments are expression text, raw context, player, event index, source order,
    // digest and source state. witness_sql writes them in this order, so the two must change
    // together.
    db.create_function(FUNCTION, 7, [](const std::vector<core::SqlValue>& args) -> core::SqlValue {
        const auto* text = std::get_if<std::string>(&args[0]);
        if (text == nullptr) throw AnalyticsError(UNREADABLE);
        // A NULL state, as a row from an outer join may give, is handled as unavailable instead of
        // raising an error.
        const auto* state = std::get_if<std::string>(&args[6]);
        return encoded(witness(programs().get(*text), value_of(args[1]), value_of(args[2]), value_of(args[3]),
                               value_of(args[4]), value_of(args[5]),
                               state ? std::string_view(*state) : std::string_view("unavailable")));
    });
}

std::string scope_sql(const json& expression, std::vector<core::SqlValue>& args, std::string_view family,
                      std::string_view variant, std::string_view ruleset) {
    const json& game = expression["game"];
    // Three binds are appended in the order of the placeholders below. The column names are
    // spliced into the SQL as text, so they must be column expressions chosen by the calling code.
    for (const char* key : {"family", "variant", "ruleset_id"}) args.emplace_back(game[key].get<std::string>());
    return "(" + std::string(family) + "=? AND " + std::string(variant) + "=? AND " + std::string(ruleset) + "=?)";
}

Columns research_row_columns(std::string_view row) {
    const std::string r(row);
    // Names the aliases holding_event and holding_hand, which exist only when the query also
    // contains research_row_joins for the same row.
    Columns columns;
    columns.raw = r + ".context";
    columns.player = r + ".player";
    columns.event = r + ".event_index";
    columns.order = "holding_event.source_order";
    columns.digest = "holding_hand.digest";
    // A row with context_known=1 is known whatever its projection state. A NULL in either column
    // fails its comparison and falls through to unavailable.
    columns.state = "(CASE WHEN " + r + ".context_known=1 THEN 'known' WHEN " + r +
                    ".projection_state='pending' THEN 'calculating' ELSE 'unavailable' END)";
    return columns;
}

std::string research_row_joins(std::string_view row) {
    const std::string r(row);
    // The outer join keeps a decision that has no matching decision_facts row; its source order is
    // then NULL. The hands row, by contrast, is required.
    return " JOIN hands holding_hand ON holding_hand.id=" + r +
           ".hand_row_id LEFT JOIN decision_facts holding_event ON holding_event.hand_row_id=" + r +
           ".hand_row_id AND holding_event.player=" + r + ".player AND holding_event.event_index=" + r +
           ".event_index";
}

std::string witness_sql(const json& expression, std::vector<core::SqlValue>& args, const Columns& c) {
    // Adds one bind for the leading placeholder. A caller that builds a longer statement must
    // append its arguments in the order in which the pieces stand in the SQL.
    args.emplace_back(encoded(expression));
    return std::string(FUNCTION) + "(?," + c.raw + "," + c.player + "," + c.event + "," + c.order + "," + c.digest +
           "," + c.state + ")";
}

std::string state_sql(const json& expression, std::vector<core::SqlValue>& args, const Columns& columns) {
    // Reduces the witness to its state: match, nonmatch, indeterminate or unavailable.
    return "json_extract(" + witness_sql(expression, args, columns) + ",'$.state')";
}

std::map<Anchor, std::vector<json>> witnesses(core::Connection& db, const std::vector<json>& expressions,
                                              const std::vector<Anchor>& anchors) {
    std::map<Anchor, std::vector<json>> out;
    if (expressions.empty() || anchors.empty()) return out;
    // Repeated anchors are merged before the limit is checked, and each is evaluated once.
    const std::set<Anchor> distinct(anchors.begin(), anchors.end());
    if (distinct.size() > MAX_WITNESS_ANCHORS) throw AnalyticsError(UNBOUNDED);
    json keys = json::array();
    // The anchors travel as one JSON array in a single bind, which json_each unpacks into rows, so
    // the statement text does not grow with their number.
    for (const auto& [hand, player, event] : distinct) keys.push_back({hand, player, event});
    // Without the projection tables the query must not name them. The context is then NULL, and a
    // decision that exists reads as calculating, others as unavailable.
    const bool ready = stat_research_projection::schema_ready(db);
    std::string sql =
        "SELECT a.hand_row_id,a.player,a.event_index,ctx.source_order,context_hand.digest," +
        std::string(ready ? "r.context" : "NULL") + "," +
        (ready ? Columns{}.state : "(CASE WHEN ctx.hand_row_id IS NOT NULL THEN 'calculating' ELSE 'unavailable' END)") +
        " FROM (SELECT json_extract(value,'$[0]') AS hand_row_id,json_extract(value,'$[1]') AS player,"
        "json_extract(value,'$[2]') AS event_index FROM json_each(?1)) a JOIN hands context_hand ON "
        "context_hand.id=a.hand_row_id LEFT JOIN decision_facts ctx ON ctx.hand_row_id=a.hand_row_id AND "
        "ctx.player=a.player AND ctx.event_index=a.event_index";
    if (ready) {
        // Projected rows are joined only when digest and format version match the hand as it is
        // now. A projection built from other content therefore supplies no context, while the
        // anchor still gets its row.
        sql += " LEFT JOIN stat_research_hands m ON m.hand_row_id=context_hand.id AND m.source_digest=context_hand.digest "
               "AND m.format_version=" +
               std::to_string(decision_context::PROJECTION_VERSION) +
               " LEFT JOIN stat_research_decisions r ON m.state='known' AND r.hand_row_id=m.hand_row_id AND "
               "r.player=a.player AND r.event_index=a.event_index";
    }
    auto statement = db.prepare(sql);
    statement.bind(1, keys.dump());
    while (statement.step()) {
        const Anchor key{statement.column_int64(0), statement.column_text(1), statement.column_int64(2)};
        const json order = value_of(statement.column_value(3));
        const json digest = value_of(statement.column_value(4));
        const json raw = value_of(statement.column_value(5));
        const std::string state = statement.column_text(6);
        // The list follows the order of expressions, so position i answers expression i. An anchor
        // whose hand is not in hands yields no row and has no key in the result.
        std::vector<json>& list = out[key];
        for (const json& expression : expressions) {
            list.push_back(evaluate(expression, raw, std::get<1>(key), std::get<2>(key), order, digest, state));
        }
    }
    return out;
}

// Checks the outer condition of a Research request and, separately, which partition of it is to be
// inspected. Both members of the result stay null when the request names neither.
Outer prepare(const json& params, const json& definition, const json& family, const json& variant,
              const json& ruleset) {
    Outer out{nullptr, nullptr};
    const json& value = member(params, "holding_predicate");
    if (!value.is_null()) {
        // Text is accepted here as well as an object, unlike in the context path, which passes
        // objects only.
        out.expression = normalize_expression(value, true);
        const json& game = out.expression["game"];
        if (game["family"] != family || game["variant"] != variant || game["ruleset_id"] != ruleset) {
            throw AnalyticsError(OTHER_RESEARCH_GAME);
        }
        // The definition must belong to the draw family alone, and the condition cannot be
        // combined with a holding_basis.
        if (statistic_predicates::definition_families(definition) != std::vector<std::string>{"draw"} ||
            !member(params, "holding_basis").is_null()) {
            throw AnalyticsError(NOT_CAUSAL_RESEARCH);
        }
    }
    const json& inspection = member(params, "holding_predicate_inspection");
    if (!inspection.is_null()) {
        const bool partition =
            inspection == "nonmatch" || inspection == "indeterminate" || inspection == "unavailable";
        // An inspection needs an outer expression to partition and excludes the two other kinds of
        // inspection. match is not among the accepted values.
        if (!partition || out.expression.is_null() || !member(params, "size_range_inspection").is_null() ||
            !member(params, "holding_condition_inspection").is_null()) {
            throw AnalyticsError(ONE_PARTITION);
        }
        out.inspection = inspection;
    }
    return out;
}

// Collects the root expression of the definition and the outer one, keyed by hash. When both say
// the same, emplace keeps the first and the map has a single entry.
std::map<std::string, json> expressions(const json& members) {
    std::map<std::string, json> out;
    const json& context = member(member(members, "definition"), "decision_context");
    for (const json* expression : {&member(context, "holding_predicate"), &member(members, "holding_predicate")}) {
        if (expression->is_object()) out.emplace(holding_predicates::expression_hash(*expression), *expression);
    }
    return out;
}

json context(const json& members) {
    json hashes = json::array();
    // The map iterates in key order, so the hash list comes out sorted and does not depend on
    // which expression was the root.
    for (const auto& [hash, expression] : expressions(members)) hashes.push_back(hash);
    const json& generation = member(members, "generation");
    // A generation that is not a string is written as its JSON text, so 7 becomes "7" and null
    // becomes "null", and the member has one type for its readers.
    return {{"schema_version", 1},
            {"contract", holding_predicates::contract_pin()},
            {"projection_generation", generation.is_string() ? generation : json(generation.dump())},
            {"expression_hashes", std::move(hashes)},
            {"inspection", member(members, "holding_predicate_inspection")}};
}

}  // namespace qm::holding_predicate_context
