/*
 * Builds the sample hands from fixed arithmetic, with no randomness or clock. demo_hands walks the
 * variant table and calls demo_hand with the game's index g and the hand's index i; i decides the
 * opponent, betting line, draws and winner, while g only sets the hour. demo_hand deals from a
 * fixed holding and the deck left after it, keeps a running pot beside the events and pays out
 * exactly that pot. Records use ordered_json, so the order of the assignments is the order
 * written.
 */
#include "quill_mark/service/demo.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "quill_mark/core/json.hpp"
#include "quill_mark/hands/variants.hpp"

namespace qm::demo {

namespace {

using nlohmann::ordered_json;
using Cards = std::vector<std::string>;

constexpr std::string_view HERO = "You";
constexpr std::string_view RANKS = "23456789TJQKA";
constexpr std::string_view SUITS = "cdhs";

// The three named games get a pair plus 2, 4 and 7. Every other id gets the first variant.cards of
// the base hand, so that count must not exceed five; four cards give 2c 4d 7h 9s, one of each
// suit.
Cards starting_holding(const variants::VariantRecord& variant) {
    if (variant.id == "archie") return {"As", "Ah", "2d", "4c", "7h"};
    if (variant.id == "archie_66") return {"6s", "6h", "2d", "4c", "7h"};
    if (variant.id == "archie_99") return {"9s", "9h", "2d", "4c", "7h"};
    const Cards base{"2c", "4d", "7h", "9s", "Kc"};
    return Cards(base.begin(), base.begin() + variant.cards);
}

// Every card not in the starting holding, by rank then suit; replacements
// are taken from its front so no card is dealt twice.
Cards deck_without(const Cards& holding) {
    Cards deck;
    for (char rank : RANKS) {
        for (char suit : SUITS) {
            std::string card{rank, suit};
            bool held = false;
            for (const auto& h : holding) held = held || h == card;
            if (!held) deck.push_back(card);
        }
    }
    return deck;
}

ordered_json event(std::string_view kind, std::string_view actor) {
    ordered_json e = ordered_json::object();
    e["kind"] = kind;
    e["actor"] = actor;
    return e;
}

ordered_json money(std::string_view kind, std::string_view actor, int64_t amount, int phase) {
    ordered_json e = event(kind, actor);
    e["amount"] = amount;
    e["phase"] = phase;
    return e;
}

ordered_json plain(std::string_view kind, std::string_view actor, int phase) {
    ordered_json e = event(kind, actor);
    e["phase"] = phase;
    return e;
}

ordered_json with_cards(std::string_view kind, std::string_view actor, const Cards& cards, int phase) {
    ordered_json e = event(kind, actor);
    e["cards"] = cards;
    e["phase"] = phase;
    return e;
}

std::string two_digits(int value) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%02d", value);
    return buffer;
}

ordered_json demo_hand(const variants::VariantRecord& variant, int g, int i) {
    const std::string_view opponent = i % 2 == 0 ? "Northstar" : "RiverFox";
    const bool archie_family = variant.ranking == variants::Ranking::Archie;
    Cards holding = starting_holding(variant);
    Cards deck = deck_without(holding);
    size_t next_card = 0;

    ordered_json events = ordered_json::array();
    events.push_back(money("post", HERO, 50, 0));
    events.push_back(money("post", opponent, 100, 0));
    events.push_back(with_cards("deal", HERO, holding, 0));
    int64_t pot = 0;
    if (i % 3 != 0) {
        // Built member by member because raise_to sits between amount and phase. The hero's blind
        // of 50 plus 150 makes 200, and the opponent's 100 plus a call of 100 matches it, hence a
        // pot of 400.
        ordered_json raise = event("raise", HERO);
        raise["amount"] = 150;
        raise["raise_to"] = 200;
        raise["phase"] = 0;
        events.push_back(raise);
        events.push_back(money("call", opponent, 100, 0));
        pot = 400;
    } else {
        events.push_back(money("call", HERO, 50, 0));
        events.push_back(plain("check", opponent, 0));
        pot = 200;
    }

    for (int p = 1; p <= variant.draws; ++p) {
        int hero_draws = 0;
        // Archie games stand pat, so the starting pair reaches the showdown. Elsewhere the count
        // cycles through 0, 1 and 2, less one on the last draw: i = 1 with three draws gives 2, 0,
        // 0.
        if (!archie_family) {
            hero_draws = (i + p) % 3;
            if (p == variant.draws) hero_draws = std::max(0, hero_draws - 1);
        }
        ordered_json opponent_draw = event("draw", opponent);
        opponent_draw["draw_count"] = (i + p + 1) % 3;
        opponent_draw["phase"] = p;
        events.push_back(opponent_draw);

        const Cards discarded(holding.begin(), holding.begin() + hero_draws);
        ordered_json hero_draw = event("draw", HERO);
        hero_draw["draw_count"] = hero_draws;
        hero_draw["discard_cards"] = discarded;
        hero_draw["phase"] = p;
        events.push_back(hero_draw);
        if (hero_draws > 0) {
            // Discards leave the front and replacements join the back, so the longest-held cards
            // go first. next_card only moves forward, which keeps a discarded card from coming
            // back.
            Cards kept(holding.begin() + hero_draws, holding.end());
            for (int k = 0; k < hero_draws; ++k) kept.push_back(deck[next_card++]);
            holding = std::move(kept);
            events.push_back(with_cards("deal", HERO, holding, p));
        }

        // One player bets and the other calls, so the pot grows by twice the bet. A raised hand
        // with three draws ends at 400 + 200 + 400 + 400 = 1400.
        const int64_t bet = p == 1 ? 100 : 200;
        if (i % 2 == 1) {
            events.push_back(money("bet", opponent, bet, p));
            events.push_back(money("call", HERO, bet, p));
        } else {
            events.push_back(plain("check", opponent, p));
            events.push_back(money("bet", HERO, bet, p));
            events.push_back(money("call", opponent, bet, p));
        }
        pot += 2 * bet;
    }

    const int last = variant.draws;
    events.push_back(with_cards("show", HERO, holding, last));
    // The opening used the same test on i, so the hero wins the raised hands, while hands 0 and 3
    // are split or go to the opponent. Subtracting the half makes the shares add up to the pot
    // even if it were odd.
    if (variant.split && i % 3 == 0) {
        events.push_back(money("collect", HERO, pot / 2, last));
        events.push_back(money("collect", opponent, pot - pot / 2, last));
    } else {
        events.push_back(money("collect", i % 3 != 0 ? HERO : opponent, pot, last));
    }

    ordered_json hand = ordered_json::object();
    hand["schema_version"] = 1;
    hand["hand_id"] = "demo-" + std::string(variant.id) + "-" + std::to_string(i + 1);
    hand["room"] = "DEMO";
    hand["variant"] = variant.id;
    // Twelve games give hours 10 to 21 and six hands give minutes 0 to 40. The time stays valid up
    // to fourteen games and eight hands each.
    hand["timestamp"] = "2026-10-14T" + two_digits(10 + g) + ":" + two_digits(8 * i) + ":00+00:00";
    hand["table_name"] = std::string(variant.short_name) + " \u00b7 Sample table";
    hand["betting"] = "limit";
    hand["currency"] = "USD";
    hand["unit_scale"] = 100;
    hand["small_blind"] = 50;
    hand["big_blind"] = 100;
    hand["button_seat"] = 1;
    hand["hero"] = HERO;
    ordered_json players = ordered_json::array();
    for (const auto& [name, seat] : {std::pair<std::string_view, int>{HERO, 1}, {opponent, 2}}) {
        ordered_json player = ordered_json::object();
        player["name"] = name;
        player["seat"] = seat;
        player["stack"] = 10000;
        players.push_back(player);
    }
    hand["players"] = players;
    hand["events"] = events;
    hand["complete"] = true;
    hand["rake"] = 0;
    return hand;
}

}  // namespace

std::vector<nlohmann::ordered_json> demo_hands() {
    std::vector<nlohmann::ordered_json> hands;
    hands.reserve(variants::VariantTable::SIZE * HANDS_PER_VARIANT);
    int g = 0;
    for (const auto& variant : variants::VARIANTS) {
        for (int i = 0; i < HANDS_PER_VARIANT; ++i) hands.push_back(demo_hand(variant, g, i));
        ++g;
    }
    return hands;
}

std::string demo_import_text() {
    nlohmann::ordered_json wrapper = nlohmann::ordered_json::object();
    wrapper["hands"] = demo_hands();
    return core::json_text(wrapper, {.sort_keys = false, .spaced = true, .ensure_ascii = true});
}

}  // namespace qm::demo
