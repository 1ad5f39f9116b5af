/*
 * Turns cards, bets and boards of draw games into short text labels, and finds what a player was
 * later seen to hold. `game_of` chooses between a plain variant and a hybrid rule, and the
 * resulting `Game` steers every evaluation after it. `holding` and `known_holding` both end in
 * `evaluate`, which yields the made-hand text and a pattern of ranks and suit counts.
 * `reveal_index` walks the events once and stores draws and complete shows for each actor in event
 * order. `RevealIndex::lookup` depends on that order, since it searches the lists by bisection.
 */
#include "quill_mark/projections/research_labels.hpp"

#include <algorithm>
#include <array>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/hands/engine_cards.hpp"
#include "quill_mark/hands/hybrid_eval.hpp"
#include "quill_mark/projections/sidecar.hpp"

namespace qm::research_labels {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using engine::Card;

using sidecar::int_member;
using sidecar::text_member;

// Round text of an event: its betting round, else its phase; null when none.
ojson event_round(const json& event) {
    // The test is for presence, not for a non-zero value, so round 0 is returned and does not fall
    // back to `phase`.
    if (auto value = int_member(event, "betting_round")) return *value;
    if (auto value = int_member(event, "phase")) return *value;
    return nullptr;
}

const std::string_view EN_DASH = "\u2013";
const std::string_view MIDDLE_DOT = " \u00b7 ";

// Affects only how `card_shape` prints and sorts an ace, not how a hand is scored. Games absent
// from the list, "badeucey" among them, keep the ace high.
bool aces_low_shape(const Game& game) {
    if (game.hybrid) return game.rule->draw_ranking == "ace_five" || game.rule->draw_ranking == "badugi";
    const std::string_view id = game.variant->id;
    return id == "ace_single" || id == "ace_triple" || id == "badugi" || id == "badugi_single" || id == "badacey" ||
           id == "archie" || id == "archie_66" || id == "archie_99";
}

// Describes the cards without their order or the identity of the suits: three cards of one suit
// and two of another end in "suits 3-2", whichever suits they are. Holdings that differ only by
// swapping suits therefore share one pattern.
std::string card_shape(const std::vector<Card>& codes, bool aces_low) {
    std::vector<int> ranks;
    std::array<int, 4> suits{};
    for (Card card : codes) {
        int rank = engine::card_rank(card);
        // The ace moves from 14 to 1 so that it sorts to the end; `RANK_NAMES` therefore needs an
        // entry at index 1.
        if (aces_low && rank == 14) rank = 1;
        ranks.push_back(rank);
        suits[static_cast<size_t>(engine::card_suit(card))] += 1;
    }
    // Sorting through reverse iterators gives descending order, for the ranks and for the suit
    // counts below.
    std::sort(ranks.rbegin(), ranks.rend());
    std::sort(suits.rbegin(), suits.rend());
    std::string out;
    for (size_t i = 0; i < ranks.size(); ++i) {
        if (i > 0) out += '-';
        out += engine::RANK_NAMES[static_cast<size_t>(ranks[i])];
    }
    out += MIDDLE_DOT;
    out += "suits ";
    bool first = true;
    for (int count : suits) {
        // The counts are sorted, so the suits that do not occur come last and are dropped.
        if (count == 0) continue;
        if (!first) out += '-';
        out += std::to_string(count);
        first = false;
    }
    return out;
}

std::string rank_name(int rank) { return std::string(engine::RANK_NAMES[static_cast<size_t>(rank)]); }

// "<prefix>" + the highest rank + "-high low", or the category name.
std::string low_label(std::string_view prefix, const engine::Score& score) {
    std::string out(prefix);
    // Category 0 is a low without a made hand, and only then is the second element read as its
    // highest rank.
    if (score[0] == 0) return out + rank_name(score[1]) + "-high low";
    return out + std::string(engine::five_label(score[0]));
}

std::string badugi_label(const engine::Score& score) {
    // The score holds the card count negated, so -4 prints as "4-card".
    return std::to_string(-score[0]) + "-card " + rank_name(score[1]) + "-high Badugi";
}

std::string deuce_prefix() { return "2" + std::string(EN_DASH) + "7 "; }
std::string ace_prefix() { return "A" + std::string(EN_DASH) + "5 "; }

// A split game yields one score for each half. Their texts are joined with " / " in the order the
// engine returns them, and `holding` and `label` grow in step.
Holding evaluate_pure(const std::vector<Card>& codes, const Game& game) {
    const auto& variant = *game.variant;
    const engine::HandScores scores = engine::evaluate_cards(codes, variant);
    const bool archie = variant.ranking == variants::Ranking::Archie;
    // Selects only the prefix of the low text; the scoring itself follows the variant passed to
    // the engine.
    const bool deuce = variant.id == "deuce_single" || variant.id == "deuce_triple" || variant.id == "badeucey";
    std::string holding, label;
    for (const engine::HalfScore& half : scores) {
        std::string part;
        switch (half.half) {
            case engine::Half::High:
                // The category of a high half is stored negated here, and the sign is turned back
                // before the lookup. `hybrid_label` calls `engine::five` directly and passes the
                // category on unchanged.
                part = std::string(engine::five_label(-half.score[0]));
                // Archie states the outcome either way, while the low half below mentions only a
                // failure.
                if (archie) part += half.qualifies ? " (qualifies)" : " (does not qualify)";
                break;
            case engine::Half::Low:
                part = low_label(deuce ? deuce_prefix() : ace_prefix(), half.score);
                // A low that contains a made hand already shows its category name and gets no
                // further remark.
                if (half.score[0] == 0 && !half.qualifies) part += " (does not qualify)";
                break;
            case engine::Half::Badugi:
                part = badugi_label(half.score);
                break;
        }
        if (!holding.empty()) holding += " / ";
        holding += part;
        if (!label.empty()) label += " / ";
        label += engine::half_label(half, variant.ranking);
    }
    Holding out;
    out.state = "known";
    out.holding = std::move(holding);
    out.rank_pattern = label + std::string(MIDDLE_DOT) + card_shape(codes, aces_low_shape(game));
    return out;
}

// Labels the private cards alone by the draw ranking of the rule; the board plays no part. The two
// flags given to `engine::five` differ between the lows: false and true for "deuce", true and true
// for "ace_five".
std::string hybrid_label(const std::vector<Card>& codes, const Game& game) {
    const std::string_view ranking = game.rule->draw_ranking;
    if (ranking == "high") return std::string(engine::five_label(engine::five(codes).score[0]));
    if (ranking == "deuce") return low_label(deuce_prefix(), engine::five(codes, false, true).score);
    if (ranking == "ace_five") return low_label(ace_prefix(), engine::five(codes, true, true).score);
    if (ranking == "badugi") return badugi_label(engine::badugi(codes, true).score);
    if (ranking == "points49") {
        int total = 0;
        for (Card card : codes) total += hybrid_eval::points(card);
        return std::to_string(total) + " points";
    }
    if (ranking == "points21") return hybrid_eval::points_twenty_one(codes).label;
    // A ranking not handled above gets a neutral text and does not fail.
    return "known private holding";
}

Holding evaluate(const std::vector<Card>& codes, const Game& game) {
    if (!game.hybrid) return evaluate_pure(codes, game);
    // `reveal_index` passes only complete holdings, but `holding` does not check the size, so a
    // hybrid snapshot with fewer or more cards and nothing marked unknown ends here with an error.
    if (codes.size() != 5) throw core::ValueError("Hybrid showdown requires five known private cards");
    const std::string label = hybrid_label(codes, game);
    Holding out;
    out.state = "known";
    out.holding = label + std::string(MIDDLE_DOT) + "draw half";
    out.rank_pattern = label + std::string(MIDDLE_DOT) + card_shape(codes, aces_low_shape(game));
    return out;
}

std::vector<std::string> card_texts(const std::vector<Card>& codes) {
    std::vector<std::string> out;
    out.reserve(codes.size());
    for (Card card : codes) out.push_back(engine::card_text(card));
    return out;
}

}  // namespace

Game game_of(const json& hand) {
    Game game;
    // Only schema 2 is hybrid; any other value, or none, is looked up as a plain variant.
    if (int_member(hand, "schema_version") == 2) {
        game.hybrid = true;
        // `Game` keeps only the address, so the rule must outlive every `Game` built from it.
        game.rule = &hybrid_rules::get_hybrid_rule(hand.contains("ruleset_id") ? hand["ruleset_id"] : json());
        game.complete_size = 5;
        return game;
    }
    // A missing variant is passed on as null; if no known variant results, the error below is
    // thrown.
    game.variant = variants::VARIANTS.find(variants::normalize_variant(hand.value("variant", json())));
    if (game.variant == nullptr) throw core::ValueError("Unknown draw variant");
    game.complete_size = game.variant->cards;
    return game;
}

std::string size_bucket(std::optional<int64_t> amount, std::optional<int64_t> pot, bool applicable) {
    if (!applicable) return "not applicable";
    // Comes before the zero test, so an amount of 0 with an unknown pot is still "unknown pot".
    if (!amount || !pot || *pot <= 0) return "unknown pot";
    if (*amount == 0) return "0% pot";
    // Comparing amount*100 with pot*limit avoids division and its rounding, and 128 bits keep the
    // products from overflowing. For 50 into 150, 5000 exceeds 150*25=3750 but not 150*50=7500,
    // which gives the 50% bucket.
    const __int128 scaled = static_cast<__int128>(*amount) * 100;
    for (int limit : {25, 50, 75, 100, 150, 200}) {
        // Upper bounds are inclusive: 300 into 150 is exactly 200% and stays in the last bucket,
        // 301 goes beyond it.
        if (scaled <= static_cast<__int128>(*pot) * limit) return "\u2264" + std::to_string(limit) + "% pot";
    }
    return ">200% pot";
}

Holding holding(const json& snapshot, const Game& game) {
    Holding out;
    const json cards = snapshot.is_object() && snapshot.contains("cards") ? snapshot["cards"] : json::array();
    out.unknown_count = int_member(snapshot, "unknown_count").value_or(0);
    out.pending_replacements = int_member(snapshot, "pending_replacements").value_or(0);
    // One unknown card or one outstanding replacement is enough to skip evaluation, since the
    // final hand is not settled.
    if (out.unknown_count > 0 || out.pending_replacements > 0 || !cards.is_array() || cards.empty()) {
        out.state = cards.is_array() && !cards.empty() ? "partial" : "unknown";
        out.holding = out.state + " holding";
        out.rank_pattern = "unavailable";
        if (cards.is_array()) {
            // Cards of a partial holding are copied as recorded, without normalising; an entry
            // that is not a string appears as its JSON text.
            for (const auto& card : cards) out.cards.push_back(card.is_string() ? card.get<std::string>() : card.dump());
        }
        return out;
    }
    const std::vector<Card> codes = engine::normalize_card_codes(cards);
    Holding known = evaluate(codes, game);
    // The texts are written back from the parsed codes, so the output has the engine's spelling
    // and not the input's.
    known.cards = card_texts(codes);
    return known;
}

Holding known_holding(const std::vector<std::string>& cards, const Game& game) {
    std::vector<Card> codes;
    engine::HoldingReader reader;
    for (const auto& card : cards) codes.push_back(reader.add(card));
    Holding known = evaluate(codes, game);
    known.cards = card_texts(codes);
    return known;
}

std::string board(const json& cards) {
    if (!cards.is_array() || cards.empty()) return "no community board";
    const std::vector<Card> codes = engine::normalize_card_codes(cards);
    // Indexed directly by rank, with room for the ace at 14.
    std::array<int, 15> ranks{};
    std::array<int, 4> suits{};
    bool paired = false;
    for (Card card : codes) {
        // Three of a kind also reads as "paired". After the first pair the short circuit stops
        // counting ranks, which does no harm because only the flag is used.
        paired = paired || ++ranks[static_cast<size_t>(engine::card_rank(card))] >= 2;
        suits[static_cast<size_t>(engine::card_suit(card))] += 1;
    }
    return std::to_string(codes.size()) + " cards" + std::string(MIDDLE_DOT) + (paired ? "paired" : "unpaired") +
           std::string(MIDDLE_DOT) + "max " + std::to_string(*std::max_element(suits.begin(), suits.end())) +
           " of one suit";
}

// Runs in two steps: first the events, then the optional summary observations. The second step
// needs the last draw rounds gathered in the first.
RevealIndex reveal_index(const json& hand, const Game& game, const json* validation,
                         const std::optional<std::string>& unavailable_reason, const Check& check) {
    RevealIndex index;
    index.unavailable_reason_ = unavailable_reason;
    const json& events = hand.at("events");
    index.event_count_ = static_cast<int64_t>(events.size());
    std::map<std::string, int64_t> last_round;
    // Anything but a full holding is ignored, so a player who shows only some cards leaves no
    // observation.
    const auto complete_cards = [&](const json& cards) -> std::optional<std::vector<std::string>> {
        if (!cards.is_array() || cards.size() != static_cast<size_t>(game.complete_size)) return std::nullopt;
        return engine::normalize_cards(cards);
    };
    for (size_t i = 0; i < events.size(); ++i) {
        if (check) check();
        const json& event = events[i];
        const std::string kind = text_member(event, "kind");
        const std::string actor = text_member(event, "actor");
        if (kind == "draw") {
            auto& player = index.players_[actor];
            player.draws.push_back(static_cast<int64_t>(i));
            // Standing pat is a draw with a count of 0: it enters `draws` but not `positive`.
            if (int_member(event, "draw_count").value_or(0) > 0) player.positive.push_back(static_cast<int64_t>(i));
            // Overwritten at each draw, so a show picks up the round of the actor's latest draw
            // before it, or 0 if there was none.
            last_round[actor] =
                int_member(event, "draw_round").value_or(int_member(event, "phase").value_or(0));
        } else if (kind == "show" && event.contains("cards")) {
            if (const auto cards = complete_cards(event["cards"])) {
                RevealIndex::Observation observation;
                observation.holding = known_holding(*cards, game);
                observation.source_kind = "show";
                observation.source_event = static_cast<int64_t>(i);
                observation.source_line = nullptr;
                const auto round = last_round.find(actor);
                observation.draw_round = round == last_round.end() ? 0 : round->second;
                observation.betting_round = event_round(event);
                // Events are visited by rising index, which keeps each list sorted for `lookup`.
                index.players_[actor].shows.push_back(std::move(observation));
            }
        }
    }
    if (validation != nullptr && validation->is_object() && validation->contains("history_knowledge")) {
        const json& knowledge = (*validation)["history_knowledge"];
        // Observations count only when the validation marks the history as "valid"; otherwise the
        // index rests on shows alone.
        if (text_member(knowledge, "status") == "valid" && knowledge.contains("observations") &&
            knowledge["observations"].is_array()) {
            // A summary belongs to no single event, so it takes the round of the last one.
            const ojson last_betting = events.empty() ? ojson(nullptr) : event_round(events.back());
            for (const json& seen : knowledge["observations"]) {
                if (check) check();
                if (!seen.is_object() || !seen.contains("cards")) continue;
                const auto cards = complete_cards(seen["cards"]);
                if (!cards) continue;
                const std::string actor = text_member(seen, "actor");
                RevealIndex::Observation observation;
                observation.holding = known_holding(*cards, game);
                observation.source_kind = "terminal_summary";
                observation.source_line = seen.contains("source_line") ? ojson(seen["source_line"]) : ojson(nullptr);
                const auto round = last_round.find(actor);
                observation.draw_round = round == last_round.end() ? 0 : round->second;
                observation.betting_round = last_betting;
                // A later observation of the same actor replaces the earlier one. `source_event`
                // stays unset, and `lookup` then treats the end of the events as its position.
                index.players_[actor].summary = std::move(observation);
            }
        }
    }
    return index;
}

ojson RevealIndex::lookup(const std::string& actor, int64_t event_index) const {
    const auto found = players_.find(actor);
    const Observation* observation = nullptr;
    const Player* player = found == players_.end() ? nullptr : &found->second;
    if (player != nullptr) {
        // Finds the first show strictly after the given event; a show at that very index is not a
        // later one. The summary is used only when no such show remains.
        const auto later =
            std::upper_bound(player->shows.begin(), player->shows.end(), event_index,
                             [](int64_t index, const Observation& o) { return index < *o.source_event; });
        if (later != player->shows.end()) {
            observation = &*later;
        } else if (player->summary) {
            observation = &*player->summary;
        }
    }
    ojson out = ojson::object();
    if (observation == nullptr) {
        out["state"] = "unavailable";
        out["holding"] = "unavailable later holding";
        out["rank_pattern"] = "unavailable";
        out["cards"] = ojson::array();
        // Both results carry the same keys, so a caller can read any of them without testing for
        // presence first.
        for (const char* key : {"source_kind", "source_event", "source_line", "draw_round", "betting_round",
                                "own_draws", "positive_draws"}) {
            out[key] = nullptr;
        }
        out["basis"] = unavailable_reason_ ? *unavailable_reason_ : std::string(DEFAULT_REVEAL_BASIS);
        return out;
    }
    // Draws are counted from `event_index` up to, but not including, the reveal. With draws at 4,
    // 9 and 15, event 9 and a show at 12, the count is 1: the draw at 9 itself. A summary has no
    // event, so the count then runs to the end of the hand.
    const int64_t end = observation->source_event.value_or(event_count_);
    const auto count_in = [&](const std::vector<int64_t>& positions) {
        const auto first = std::lower_bound(positions.begin(), positions.end(), event_index);
        const auto last = std::lower_bound(positions.begin(), positions.end(), end);
        return last > first ? static_cast<int64_t>(last - first) : int64_t{0};
    };
    out["holding"] = observation->holding.holding;
    out["rank_pattern"] = observation->holding.rank_pattern;
    out["cards"] = observation->holding.cards;
    out["source_kind"] = observation->source_kind;
    out["source_event"] = sidecar::optional_json(observation->source_event);
    out["source_line"] = observation->source_line;
    out["draw_round"] = observation->draw_round;
    out["betting_round"] = observation->betting_round;
    out["state"] = "known";
    // `player` is not null here, because the observation was taken from it.
    out["own_draws"] = count_in(player->draws);
    out["positive_draws"] = count_in(player->positive);
    out["basis"] = KNOWN_REVEAL_BASIS;
    return out;
}

}  // namespace qm::research_labels
