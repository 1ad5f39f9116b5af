// The three contract records, rebuilt here as text by a writer of their own
// (no code shared with the modules), must give the pinned lengths and hashes:
// a changed word in a module's record would silently re-key every stored pin.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quill_mark/conditions/event_depth.hpp"
#include "quill_mark/conditions/holding_composition.hpp"
#include "quill_mark/conditions/holding_predicate.hpp"
#include "quill_mark/core/hashing.hpp"

namespace {

// A tiny canonical writer: every value is already its JSON text; objects sort
// their keys (all ASCII, so byte order is code-point order).
std::string golden_text(const std::string& value) { return "\"" + value + "\""; }
// The number is written bare, without quotes. Passing it through golden_text instead would make it
// a JSON string and change both the length and the hash.
std::string golden_int(long value) { return std::to_string(value); }
// Items keep the order they are given, unlike object members, so the order of rows in a caller's
// table is part of the hashed text. An empty list gives "[]".
std::string golden_array(const std::vector<std::string>& items) {
    std::string out = "[";
    // The comma goes in front of every item but the first, which avoids a trailing one. No spaces
    // are written, because the hash covers the compact form.
    for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
    return out + "]";
}
// Members are taken by value so they can be sorted here without touching the caller's list, which
// may therefore be in any order. Keys are neither escaped nor checked for duplicates: a repeated
// key would be written twice. For example, b with 2 and a with 1 come out as {"a":1,"b":2}.
std::string golden_object(std::vector<std::pair<std::string, std::string>> members) {
    // Pairs compare by key first, so this gives key order. Nested objects were already turned into
    // text by their own call, so each level is sorted on its own.
    std::sort(members.begin(), members.end());
    std::string out = "{";
    // The opening quote of the key is part of the separator, and the value is appended as it
    // stands. A value that still needs quotes must have gone through golden_text before it gets
    // here.
    for (size_t i = 0; i < members.size(); ++i) out += (i ? ",\"" : "\"") + members[i].first + "\":" + members[i].second;
    return out + "}";
}

// Builds the holding classifier's record. The long sentences are split into adjacent literals that
// the compiler joins, so the space at the end of a piece is part of the record; losing one changes
// the length and the hash.
std::string classifier_record() {
    // The row order here is not alphabetical and must stay as it is, because the rows end up in an
    // array, which is not sorted. The predicate record below lists the same twelve variants in
    // another order, so the two tables can't be shared or swapped.
    const std::vector<std::vector<std::string>> games = {
        {"five_card_draw", "5", "high", "null", "null"},   {"deuce_single", "5", "deuce", "null", "null"},
        {"deuce_triple", "5", "deuce", "null", "null"},    {"ace_single", "5", "ace_five", "null", "null"},
        {"ace_triple", "5", "ace_five", "null", "null"},   {"badugi", "4", "badugi", "null", "null"},
        {"badugi_single", "4", "badugi", "null", "null"},  {"badeucey", "5", "badeucey", "null", "null"},
        {"badacey", "5", "badacey", "null", "null"},       {"archie", "5", "archie", "9", "8"},
        {"archie_66", "5", "archie", "6", "8"},            {"archie_99", "5", "archie", "9", "8"},
    };
    std::vector<std::string> rulesets;
    // Columns one and three get quotes; the others go in bare, so "5" becomes a number and "null"
    // a JSON null. The archie_66 row, for instance, becomes ["archie_66",5,"archie",6,8].
    for (const auto& g : games) rulesets.push_back(golden_array({golden_text(g[0]), g[1], golden_text(g[2]), g[3], g[4]}));
    // The members can be listed in reading order because golden_object sorts them: "badugi" is
    // written first and "version" last. Moving a member here changes nothing, but changing a word,
    // a key or a punctuation mark does.
    return golden_object({
        {"id", golden_text("draw_holding_composition")},
        {"version", golden_int(1)},
        {"family", golden_text("draw")},
        {"canonical_schema_version", golden_int(1)},
        {"ruleset_identity", golden_text("legacy.<variant>.v1")},
        {"rulesets", golden_array(rulesets)},
        {"cards", golden_text("Exact complete canonical distinct standard-deck cards in the digest-bound pre-action "
                              "snapshot; zero unknown and pending replacements. No raw source, later reveal, terminal "
                              "cards or board substitution.")},
        {"low", golden_text("2-7: aces high, straights and flushes count. A-5: aces low, straights and flushes "
                            "ignored. Unpaired lows use the highest two ranks; other categories use their principal "
                            "made ranks.")},
        {"high", golden_text("Principal ranks: pair, trips and quads one; two pair and full house two; straight and "
                             "straight flush top; high card and flush top two. Kickers do not split principal-rank "
                             "groups.")},
        {"badugi", golden_text("Best legal distinct-rank/distinct-suit subset up to four cards; prefer more cards, "
                               "then lexicographically lowest descending ranks. Aces high in Badeucey and low in Badugi "
                               "and Badacey. Include card count and every chosen rank.")},
        {"split", golden_text("Separate low/Badugi or high/low labels joined in evaluator order; Archie qualifiers "
                              "explicit for both halves. No payout or winner inference.")},
        {"labels", golden_text("Canonical v1 classifier labels; T/J/Q/K/A, en dash between ranks, middle dot before "
                               "made ranks. Unclassified labels are not causal buckets.")},
        {"condition", golden_text("Exact pinned game is a conjunct. Off-game rows are known nonmatches. Same-game "
                                  "unknown, partial, pending-replacement or unavailable holdings are uncertain; other "
                                  "known false conjuncts dominate. Projection work pending remains calculating.")},
    });
}

// Builds the holding predicate's record, the longest of the three. Its operators and bounds are
// objects inside the object, each finished as text before the outer one is assembled.
std::string predicate_record() {
    // These rows are alphabetical by variant, and since they go into an array that order is
    // hashed. The card counts agree with the classifier table: 4 for the two badugi variants and 5
    // for the rest.
    const std::vector<std::pair<std::string, int>> games = {
        {"ace_single", 5}, {"ace_triple", 5},    {"archie", 5},        {"archie_66", 5},
        {"archie_99", 5},  {"badacey", 5},       {"badeucey", 5},      {"badugi", 4},
        {"badugi_single", 4}, {"deuce_single", 5}, {"deuce_triple", 5}, {"five_card_draw", 5},
    };
    std::vector<std::string> game_cards;
    // Each row becomes a two-item array with a quoted name and a bare number, such as
    // ["badugi",4].
    for (const auto& [variant, cards] : games) game_cards.push_back(golden_array({golden_text(variant), golden_int(cards)}));
    // Five operators share this opening phrase, so a change to it alters all five descriptions at
    // once. With "4" as the top, the text begins "Inclusive integral min/max 0..4 for " and then
    // continues with the description passed in, whose final period belongs to the record.
    const auto range = [](const std::string& top, const std::string& what) {
        return golden_text("Inclusive integral min/max 0.." + top + " for " + what);
    };
    // The limits under "bounds" are passed as plain strings without golden_text, so they are
    // written as the number 32768 or the boolean false, not as quoted text. Quoting them would
    // still look right when read but would give a different hash.
    return golden_object({
        {"id", golden_text("draw_holding_predicate")},
        {"version", golden_int(1)},
        {"canonical_schema_version", golden_int(1)},
        {"game_cards", golden_array(game_cards)},
        {"ruleset_identity", golden_text("legacy.<variant>.v1")},
        {"cards", golden_text("Distinct canonical rank+suit tokens; ranks 23456789TJQKA, suits cdhs. Card arrays sort "
                              "by this rank-major deck order. No implicit ace ordering or card strength.")},
        {"clock", golden_text("Only admitted before-event cards, unknown_count and pending_replacements. Later shows, "
                              "later_reveal, terminal observations, board and source text are never inspected. Caller "
                              "proves source authority separately.")},
        {"operators",
         golden_object({
             {"boolean", golden_text("all/any have 2..16 terms, sorted by canonical JSON, duplicates rejected; not has "
                                     "one term. Strong Kleene conjunction/disjunction; known false dominates an "
                                     "uncertain conjunction.")},
             {"card_test", golden_text("any_card, rank_in, suit_in, card_in, all, any, not. Membership arrays sorted "
                                       "and unique; all/any 2..16 terms. Each test applies to one specific card.")},
             {"pattern", golden_text("mode exact or contains; suit_mode literal or isomorphic. Isomorphic means one "
                                     "bijection of all four suits, preserving all rank-suit associations. Normalize to "
                                     "the least rank-major card array in its suit orbit. No independent suit "
                                     "histograms.")},
             {"count", range("5", "bound-set size.")},
             {"count_matches", range("5", "bound cards satisfying one card test.")},
             {"distinct_ranks", range("5", "distinct rank labels in the same bound set.")},
             {"distinct_suits", range("4", "distinct suit labels in the same bound set.")},
             {"max_same_suit", range("5", "the greatest count of one suit in the same bound set; empty set is zero.")},
             {"rank_multiplicity", golden_text("Exact descending nonzero rank counts, each 1..4, total at most 5. "
                                               "Empty array means empty set. Does not compare rank strength.")},
             {"select", golden_text("Bind all cards satisfying a deterministic card test, then evaluate test on that "
                                    "one selected set. It is a hypothetical card selection, never proof of actual "
                                    "discards.")},
             {"exists_subset", golden_text("Existence of one size-1..5 subset of the current bound set satisfying "
                                           "test. All nested conjunctions share that same subset. Nested exists_subset "
                                           "is rejected. Recorded action choice, optimality and best-card tie breaks "
                                           "are not inferred.")},
         })},
        {"canonicalization", golden_text("Closed mode-specific JSON objects. Boolean children and membership arrays "
                                         "canonically sorted; duplicates rejected. No labels, library IDs, counts, "
                                         "source events, epochs, tokens or generation authority in the expression.")},
        {"bounds", golden_object({{"bytes", "32768"},
                                  {"nodes", "64"},
                                  {"depth", "8"},
                                  {"terms_per_boolean", "16"},
                                  {"nested_subset", "false"}})},
        {"source", golden_text("source_state is known/unavailable/calculating from a trusted caller. Bad source state, "
                               "malformed card evidence, duplicate/noncanonical cards or a slot total unequal to the "
                               "pinned game are unavailable. Unavailable/calculating sources are never evaluated as "
                               "card nonmatches.")},
        {"knowledge", golden_text("complete if no unresolved slots; pending if pending_replacements>0; partial if "
                                  "known cards plus unknown slots; unknown if no known cards. Pending replacement "
                                  "slots remain unresolved, not invented dealt identities.")},
        {"partial_semantics",
         golden_text("A domain has fixed observed cards and an unresolved subset from the remaining standard deck with "
                     "inclusive cardinality bounds. select preserves conservative bounds. Boolean and atomic interval "
                     "proofs are sound over this domain; non-proven results are indeterminate. Rank multiplicity "
                     "partial proofs are conservative. exists_subset proves matches with observed-card witnesses or "
                     "universal atomic bounds; it never substitutes separate witnesses for one shared subset. This v1 "
                     "does not promise complete satisfiability solving of every partial expression.")},
        {"witnesses", golden_text("Only observed cards may appear in returned witnesses. No hidden completion, "
                                  "inferred unknown identity, later reveal or imaginary discard is emitted.")},
    });
}

// Builds the event depth record. It combines a generated table of fields with prose that defines
// the units and bases those fields refer to.
std::string event_depth_record() {
    // Columns are field name, unit, basis and counterparty. Each unit and basis is also a key of
    // the outer object, where its meaning is spelled out, so renaming one means changing both
    // places. Counterparty is true for the rows whose basis involves a selected opponent, and
    // false for the actor's own chips and for the measure against all live opponents.
    const std::vector<std::vector<std::string>> fields = {
        {"actor_stack_bb", "bb", "actor_remaining", "false"},
        {"effective_stack_bb", "bb", "all_live_call_inclusive", "false"},
        {"actor_spr", "spr", "actor_remaining", "false"},
        {"effective_spr", "spr", "all_live_call_inclusive", "false"},
        {"opponent_stack_bb", "bb", "opponent_remaining", "true"},
        {"opponent_spr", "spr", "opponent_remaining", "true"},
        {"pair_remaining_stack_bb", "bb", "pair_min_remaining", "true"},
        {"pair_remaining_spr", "spr", "pair_min_remaining", "true"},
        {"pair_commitment_stack_bb", "bb", "pair_call_inclusive", "true"},
        {"pair_commitment_spr", "spr", "pair_call_inclusive", "true"},
    };
    // These rows become object members, not array items, so their order above does not reach the
    // hash: "actor_spr" is written before "actor_stack_bb" although it is listed after it.
    std::vector<std::pair<std::string, std::string>> field_members;
    for (const auto& f : fields) {
        // The fourth column goes in bare to become a JSON boolean. The actor_spr row gives the
        // member "actor_spr" with the value
        // {"basis":"actor_remaining","counterparty":false,"unit":"spr"}.
        field_members.emplace_back(
            f[0], golden_object({{"unit", golden_text(f[1])}, {"basis", golden_text(f[2])}, {"counterparty", f[3]}}));
    }
    // The record carries two separate version numbers, its own at 1 and position_version at 3, and
    // both are hashed. The pair_call_inclusive formula reads, with actor 80 remaining and 10
    // committed, opponent 50 remaining and 20 committed: min(80, max(0, 50 + 20 - 10)) = 60.
    return golden_object({
        {"id", golden_text("event_depth_condition")},
        {"version", golden_int(1)},
        {"clock", golden_text("actual target actor immediately before the selected source event")},
        {"fields", golden_object(field_members)},
        {"bounds", golden_text("ratio times 10000; inclusive lower, exclusive upper; exact integers")},
        {"bb", golden_text("recorded positive big blind of the same hand; never a small/big bet")},
        {"spr", golden_text("positive pot immediately before target action; not round-start pot")},
        {"actor_remaining", golden_text("target actor remaining chips before target action")},
        {"opponent_remaining", golden_text("selected live opponent remaining chips at target action clock")},
        {"pair_min_remaining", golden_text("minimum of actor and selected live opponent remaining chips")},
        {"pair_call_inclusive", golden_text("min(actor remaining,max(0,opponent remaining+opponent live-round "
                                            "commitment-actor live-round commitment))")},
        {"all_live_call_inclusive",
         golden_text("unchanged stack_depth_projection v1 capacity against maximum eligible live opponent")},
        {"position_version", golden_int(3)},
        {"only_live",
         golden_text("exactly one live enrolled opponent at measurement clock; zero or multiple is not applicable")},
        {"position", golden_text("unique certified position in original recorded active roster, not current live "
                                 "lineup")},
        {"faced_action",
         golden_text("actor identity from exact selected cursor or ordinal action; measured at target clock")},
        {"knowledge", golden_text("missing or malformed evidence is unavailable; pending evidence remains calculating; "
                                  "known zero is zero")},
        {"conjunction", golden_text("known nonmatch before not-applicable before unavailable before match")},
        {"inspection", golden_text("transient read partition only; not saved question authority")},
    });
}

// Puts three sources side by side for one contract: the text rebuilt here, the pinned length and
// digest, and the digest the module itself reports. The name serves just to label a failure.
struct GoldenContract {
    const char* name;
    std::string text;
    size_t length;
    const char* hash;
    std::string module_hash;
};

}  // namespace

TEST(ContractGolden, RecordsHashToTheirPinnedDigests) {
    // An intended change to a module's record has to be made in the matching builder above too,
    // and then the length and hash pinned here have to be replaced together. The event depth
    // digest is read out of the module's pin, so that entry also needs the pin to hold a string
    // under "contract_hash".
    const GoldenContract contracts[] = {
        {"holding classifier", classifier_record(), 1937,
         "2be1bce15f4233d10f8cc760b06f949e03f6042a143a8da78f1e38cdbc391199",
         qm::holding_composition::semantic_contract_sha256()},
        {"holding predicate", predicate_record(), 3982,
         "6ffe5b5ce7357505a3f36f141d2ec0bad263ea528c31245c151a92963e6648a0",
         qm::holding_predicates::semantic_contract_hash()},
        {"event depth", event_depth_record(), 2285, "7b202eed3ab0152280912d4330712f658442047b7243ec1846be940b69459bcd",
         qm::event_depth_conditions::contract_pin()["contract_hash"].get<std::string>()},
    };
    // The checks don't stop at the first failure, so one run reports on all three contracts and
    // shows which side moved. If just the last check fails, the module's record has changed; if
    // the first two fail, the text built here no longer fits the pinned values.
    for (const auto& c : contracts) {
        // The length is the quickest clue to a lost space or an extra character, which a digest
        // mismatch alone would not reveal.
        EXPECT_EQ(c.text.size(), c.length) << c.name;
        // An edit that keeps the length, such as one letter replaced by another, gets past the
        // size check and is caught here.
        EXPECT_EQ(qm::core::sha256_hex(c.text), c.hash) << c.name;
        EXPECT_EQ(c.module_hash, c.hash) << c.name;
    }
}

// Looks at the pins themselves, the small objects that carry a contract's identity and digest,
// where the test above deals with the digests.
TEST(ContractGolden, PinsCarryTheirHashes) {
    const auto predicate = qm::holding_predicates::contract_pin();
    // Comparing the whole object also fails on an extra or missing key, not just on a wrong value.
    // The hash is taken from the module because the test above already ties it to its pinned
    // digest.
    EXPECT_EQ(predicate, (nlohmann::json{{"id", "draw_holding_predicate"},
                                         {"version", 1},
                                         {"contract_hash", qm::holding_predicates::semantic_contract_hash()}}));
    // The hash of this pin is left out here since the test above reads it from the same pin and
    // compares it.
    const auto depth = qm::event_depth_conditions::contract_pin();
    EXPECT_EQ(depth["id"], "event_depth_condition");
    EXPECT_EQ(depth["version"], 1);
    // The third argument follows the record's "legacy.<variant>.v1" pattern with badugi as the
    // variant, so it has to agree with the second argument.
    const auto classifier = qm::holding_composition::pin_for("draw", "badugi", "legacy.badugi.v1");
    EXPECT_EQ(classifier["contract_hash"], qm::holding_composition::semantic_contract_sha256());
    // Of the six members only the hash is compared by value; the count makes the test fail if a
    // member is added to the pin or dropped from it.
    EXPECT_EQ(classifier.size(), 6u);
}
