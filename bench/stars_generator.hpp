/*
 * Plays out scripted draw-poker hands and writes each one as history text, tracking just what
 * later lines must agree on: the deck, Hero's cards, who is still in, and the pot in cents.
 * Writer::hand appends one hand to a string; stars_file, pasted_batches and request_texts call it
 * in a loop, cycle through GAMES and raise the hand id by a random step. A Writer and its caller
 * draw from the same seeded generator, so adding, removing or moving a single random draw changes
 * the hands that follow.
 */
#pragma once
// A generated PokerStars history file of a few megabytes mixing the draw
// games (five card draw, 2-7 single and triple draw, A-5 triple draw, badugi)
// at limit, pot-limit and no-limit stakes, with folds, raises, discards,
// stands pat, uncalled bets and showdowns. Shared by the benchmarks that read
// such a file.
//
// QM_STARS_FILE_MB sets the file size in megabytes (default 4); a small value
// keeps a profiler run short.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace stars_bench {

// The label and stakes are copied into the header as they stand, while the betting uses the cent
// fields, so a change to one must be matched in the other. Games with limit false size their bets
// from big_blind.
struct Game {
    const char* label;     // as the header writes it, betting included
    const char* stakes;    // "($0.10/$0.20 USD)"
    bool limit;
    int64_t small_blind;   // cents
    int64_t big_blind;
    int64_t small_bet;     // limit: the first header amount; big bet is twice it
    int draws;
    int cards;
};

// Callers pick a game by hand number modulo the list size, so seven hands in a row cover each
// entry once. GAME_TABLES is read with the same index and must keep the same length and order.
constexpr std::array<Game, 7> GAMES = {{
    {"5 Card Draw Limit", "($0.10/$0.20 USD)", true, 5, 10, 10, 1, 5},
    {"Triple Draw 2-7 Lowball Limit", "($0.10/$0.20 USD)", true, 5, 10, 10, 3, 5},
    {"Badugi Limit", "($0.25/$0.50 USD)", true, 10, 25, 25, 3, 4},
    {"Single Draw 2-7 Lowball No Limit", "($0.25/$0.50 USD)", false, 25, 50, 50, 1, 5},
    {"Triple Draw A-5 Lowball Limit", "($0.50/$1 USD)", true, 25, 50, 50, 3, 5},
    {"5 Card Draw Pot Limit", "($0.05/$0.10 USD)", false, 5, 10, 10, 1, 5},
    {"Triple Draw 2-7 Lowball Limit", "($1/$2 USD)", true, 50, 100, 100, 3, 5},
}};

// Hero must stay first: hand() takes index 0 for him and picks opponents from the other eleven.
constexpr std::array<const char*, 12> NAMES = {"Hero",       "rumble1111", "Eisen herz", "cypis28",
                                               "bakter9",    "TheLabman",  "Lino19",     "jodarin",
                                               "Scorpio2000", "buddy boy",  "JDANIELDC",  "Kula91"};
constexpr std::array<const char*, 6> TABLES = {"Theodora VI", "Laodica IV", "Benkoela V",
                                               "Vega II",     "Alcor III",  "Mizar"};
// One table per game, for readers that follow one table through an import.
constexpr std::array<const char*, 7> GAME_TABLES = {"Theodora VI", "Laodica IV", "Benkoela V", "Vega II",
                                                    "Alcor III",   "Mizar",      "Polaris"};
// Indexed by the draw round, so a game may have at most three draws.
constexpr std::array<const char*, 3> DRAW_NAMES = {"FIRST", "SECOND", "THIRD"};

// Whole dollar amounts lose their cents: 25 gives $0.25, 105 gives $1.05 and 100 gives $1. Amounts
// must not be negative, since the sign of the remainder would land after the point.
inline std::string dollars(int64_t cents) {
    char buf[32];
    if (cents % 100) {
        std::snprintf(buf, sizeof buf, "$%lld.%02d", static_cast<long long>(cents / 100), static_cast<int>(cents % 100));
    } else {
        std::snprintf(buf, sizeof buf, "$%lld", static_cast<long long>(cents / 100));
    }
    return buf;
}

// Keeps a reference to the caller's generator, which must outlive the Writer. The deck order
// carries over from one hand to the next, so a hand's cards depend on the hands written before it.
class Writer {
public:
    explicit Writer(std::mt19937& random) : random_(random) {}

    // Appends one hand and the blank lines that separate hands. Without a
    // `table` the table follows the hand id, so each table sees every game.
    void hand(std::string& out, int64_t id, const Game& game, int minute, const char* table = nullptr);

private:
    std::mt19937& random_;
    std::vector<std::string> deck_;
    // Index of the first undealt card. Discards do not go back, so no card appears twice in a
    // hand's deals.
    size_t next_card_ = 0;

    void shuffle() {
        static constexpr std::string_view RANKS = "23456789TJQKA";
        static constexpr std::string_view SUITS = "cdhs";
        // The 52 cards are built once; later calls reorder what the previous shuffle left.
        if (deck_.empty()) {
            for (char r : RANKS) {
                for (char s : SUITS) deck_.push_back({r, s});
            }
        }
        std::shuffle(deck_.begin(), deck_.end(), random_);
        next_card_ = 0;
    }
    // Does no bounds check, so the caller must leave enough cards. The longest hand takes 5 for
    // Hero, up to 9 over three draws and 10 for two opponents at showdown: 24 of 52.
    std::vector<std::string> deal(int count) {
        std::vector<std::string> out(deck_.begin() + static_cast<long>(next_card_),
                                     deck_.begin() + static_cast<long>(next_card_) + count);
        next_card_ += static_cast<size_t>(count);
        return out;
    }
    // Joins the half-open range from..to, with the end clipped to the hand. Three cards 2c 7d 9h
    // with range 0 to 2 give [2c 7d]; an empty range gives [].
    static std::string listed(const std::vector<std::string>& cards, size_t from = 0, size_t to = SIZE_MAX) {
        std::string out = "[";
        for (size_t i = from; i < std::min(to, cards.size()); ++i) {
            if (i > from) out += ' ';
            out += cards[i];
        }
        return out + "]";
    }
};

// Seat 1 posts the small blind, seat 2 the big blind; seat 3 is Hero and
// opens with a raise. The button is the last seat.
inline void Writer::hand(std::string& out, int64_t id, const Game& game, int minute, const char* table) {
    shuffle();
    const int seats = 3 + static_cast<int>(random_() % 4);  // 3 to 6 players
    const int button = seats;
    constexpr int HERO = 2;
    // Opponents take consecutive names modulo eleven, so six seats at most cannot repeat one. With
    // first_name 10, seat 1 gets index 11, seat 2 wraps to index 1 and seat 4 gets index 3.
    const size_t first_name = random_() % (NAMES.size() - 1);
    std::vector<std::string> names;
    for (int i = 0; i < seats; ++i) {
        names.push_back(i == HERO ? NAMES[0] : NAMES[1 + (first_name + static_cast<size_t>(i)) % (NAMES.size() - 1)]);
    }
    std::vector<int64_t> stack(static_cast<size_t>(seats));
    // Stacks run from 40 to 199 big blinds. No bet is checked against them; the script costs a
    // player at most ten big blinds, so nobody runs out.
    for (auto& s : stack) s = game.big_blind * (40 + static_cast<int64_t>(random_() % 160));

    out += "PokerStars Game #" + std::to_string(id) + ":  " + game.label + " " + game.stakes + " - 2024/03/";
    char stamp[32];
    // The minute count becomes a day from 04 to 23, then wraps: 1501 gives day 05 at 01:01.
    // Seconds come from the id.
    std::snprintf(stamp, sizeof stamp, "%02d %02d:%02d:%02d ET\n", 4 + minute / 1440 % 20, minute / 60 % 24,
                  minute % 60, static_cast<int>(id % 60));
    out += stamp;
    if (!table) table = TABLES[static_cast<size_t>(id) % TABLES.size()];
    out += "Table '" + std::string(table) + "' 6-max Seat #" +
           std::to_string(button) + " is the button\n";
    for (int i = 0; i < seats; ++i) {
        out += "Seat " + std::to_string(i + 1) + ": " + names[i] + " (" + dollars(stack[i]) + " in chips) \n";
    }
    std::vector<bool> in(static_cast<size_t>(seats), true);
    // Both blinds are counted here, so later the big blind's call adds just the difference.
    int64_t pot = game.small_blind + game.big_blind;
    out += names[0] + ": posts small blind " + dollars(game.small_blind) + "\n";
    out += names[1] + ": posts big blind " + dollars(game.big_blind) + "\n";
    out += "*** DEALING HANDS ***\n";
    std::vector<std::string> hero = deal(game.cards);
    out += "Dealt to Hero " + listed(hero) + "\n";

    // First round: Hero raises, the next seat calls, the rest fold, the small
    // blind folds and the big blind calls.
    const int64_t open = game.limit ? 2 * game.small_bet : 3 * game.big_blind;
    // The raise is written as the increase over the big blind and then the total, but the pot
    // takes the total because Hero has posted nothing. At a 10 cent big blind without limit
    // betting this reads raises $0.20 to $0.30.
    out += names[HERO] + ": raises " + dollars(open - game.big_blind) + " to " + dollars(open) + "\n";
    pot += open;
    for (int i = 3; i < seats; ++i) {
        if (i == 3) {
            out += names[i] + ": calls " + dollars(open) + "\n";
            pot += open;
        } else {
            out += names[i] + ": folds \n";
            in[i] = false;
        }
    }
    out += names[0] + ": folds \n";
    in[0] = false;
    out += names[1] + ": calls " + dollars(open - game.big_blind) + "\n";
    pot += open - game.big_blind;
    if (random_() % 4 == 0) out += "Betting is capped\n";

    // Taken from the id and not from the generator, so this choice uses up no random draw.
    const bool uncalled_end = id % 3 == 0;
    for (int round = 0; round < game.draws; ++round) {
        if (game.draws > 1) out += "*** " + std::string(DRAW_NAMES[round]) + " DRAW ***\n";
        for (int i = 0; i < seats; ++i) {
            if (!in[i]) continue;
            // Three discards at most keeps the erase below in range even for the four-card game.
            const int count = static_cast<int>(random_() % 4);
            if (count == 0) {
                out += names[i] + ": stands pat \n";
                continue;
            }
            out += names[i] + ": discards " + std::to_string(count) + (count == 1 ? " card" : " cards");
            if (i == HERO) {
                out += ' ';
                // The discards are the front cards, so they must be listed before the erase. The
                // new cards join the hand after the next line is written, because that line shows
                // kept and drawn cards in separate brackets.
                out += listed(hero, 0, static_cast<size_t>(count));
                out += '\n';
                hero.erase(hero.begin(), hero.begin() + count);
                const std::vector<std::string> drawn = deal(count);
                out += "Dealt to Hero " + listed(hero) + " " + listed(drawn) + "\n";
                hero.insert(hero.end(), drawn.begin(), drawn.end());
            } else {
                out += "\n";
            }
        }
        // In a limit game with three draws the first round uses the small bet and later ones twice
        // that: 10, 20, 20 cents at $0.10/$0.20. A single-draw limit game goes straight to the
        // doubled bet. Other games bet 2 to 7 big blinds.
        const int64_t bet = game.limit ? (round == 0 && game.draws > 1 ? game.small_bet : 2 * game.small_bet)
                                       : game.big_blind * (2 + static_cast<int64_t>(random_() % 6));
        const bool last = round + 1 == game.draws;
        int bettor = -1;
        for (int i = 0; i < seats; ++i) {
            if (!in[i]) continue;
            // The first live seat bets. That is seat 2 in every round, since seat 1 has folded and
            // folds after the draw come only from seats behind the bettor.
            if (bettor < 0) {
                bettor = i;
                out += names[i] + ": bets " + dollars(bet) + "\n";
                pot += bet;
            } else if (last && uncalled_end) {
                out += names[i] + ": folds \n";
                in[i] = false;
            } else if (!last && i == 3 && game.limit) {
                out += names[i] + ": raises " + dollars(bet) + " to " + dollars(2 * bet) + "\n";
                pot += 2 * bet;
            } else {
                out += names[i] + ": calls " + dollars(bet) + "\n";
                pot += bet;
            }
        }
        // A raise by seat 4 is called by the players before it.
        if (!last && game.limit && seats > 3 && in[3]) {
            for (int i = 0; i < 3; ++i) {
                if (!in[i]) continue;
                out += names[i] + ": calls " + dollars(bet) + "\n";
                pot += bet;
            }
        }
        // Everyone else has folded, so the bet added above leaves the pot again before rake and
        // winnings are worked out.
        if (last && uncalled_end) {
            pot -= bet;
            out += "Uncalled bet (" + dollars(bet) + ") returned to " + names[bettor] + "\n";
        }
    }
    // One twentieth in whole cents, and nothing below a dollar: a pot of 165 pays 8, a pot of 65
    // pays 0.
    const int64_t rake = pot >= 100 ? pot / 20 : 0;
    // Filled at showdown and read again in the summary, so both places print the same cards.
    std::vector<std::string> shown(static_cast<size_t>(seats));
    int winner = -1;
    if (uncalled_end) {
        for (int i = 0; i < seats; ++i) {
            // Just the bettor is still in here, so the loop finds one seat.
            if (in[i]) winner = i;
        }
        out += names[winner] + " collected " + dollars(pot - rake) + " from pot\n";
        out += names[winner] + ": doesn't show hand \n";
    } else {
        out += "*** SHOW DOWN ***\n";
        for (int i = 0; i < seats; ++i) {
            if (!in[i]) continue;
            // Hero shows the cards followed through his draws. Opponents get theirs only now, from
            // the undealt deck, so they cannot clash with cards already printed.
            shown[i] = listed(i == HERO ? hero : deal(game.cards));
            out += names[i] + ": shows " + shown[i] + " (Lo: 8,7,5,4,3)\n";
            // The last live seat ends up the winner: seat 4 when it is taken, otherwise Hero. The
            // ranking text is fixed and is not worked out from the cards.
            winner = i;
        }
        out += names[winner] + " collected " + dollars(pot - rake) + " from pot\n";
    }
    out += "*** SUMMARY ***\n";
    out += "Total pot " + dollars(pot) + " | Rake " + dollars(rake) + " \n";
    const std::string last_draw = game.draws == 1 ? "the Draw" : "the 3rd Draw";
    for (int i = 0; i < seats; ++i) {
        out += "Seat " + std::to_string(i + 1) + ": " + names[i];
        if (i == 0) out += " (small blind)";
        if (i == 1) out += " (big blind)";
        if (i + 1 == button) out += " (button)";
        // The order of these tests matters: the winner comes first, then the small blind, then
        // seats from 5 up that folded without paying. A remaining folded seat gave up on the last
        // bet, and what is left lost at showdown.
        if (i == winner) {
            out += uncalled_end ? " collected (" + dollars(pot - rake) + ")\n"
                                : " showed " + shown[i] + " and won (" + dollars(pot - rake) + ") with Lo: 8,7,5,4,3\n";
        } else if (i == 0) {
            out += " folded before the Draw\n";
        } else if (!in[i] && i >= 4) {
            out += " folded before the Draw (didn't bet)\n";
        } else if (!in[i]) {
            out += " folded after " + last_draw + "\n";
        } else {
            out += " showed " + shown[i] + " and lost with Lo: 9,7,6,4,2\n";
        }
    }
    out += "\n\n\n";
}

// The hand count lets a benchmark check how many hands a parser found in the text.
struct File {
    std::string text;
    int64_t hands = 0;
};

// Built on the first call and kept for the whole run, so the size setting is read once and the
// reference stays valid. A setting that is not a number reads as 0 and gives an empty text with no
// hands.
inline const File& stars_file() {
    static const File file = [] {
        const char* setting = std::getenv("QM_STARS_FILE_MB");
        const double megabytes = setting ? std::atof(setting) : 4.0;
        const auto target = static_cast<size_t>(megabytes * 1024 * 1024);
        File out;
        std::mt19937 random(20240305);
        Writer writer(random);
        int64_t id = 35839001292;
        // The size is tested between hands, so the last hand is whole and the text passes the
        // target by less than one hand.
        while (out.text.size() < target) {
            writer.hand(out.text, id, GAMES[static_cast<size_t>(out.hands) % GAMES.size()],
                        static_cast<int>(out.hands));
            // A step of 1 to 5000 keeps the ids rising and unique, and varies the table, the
            // seconds and the kind of ending that hand() takes from the id.
            id += 1 + random() % 5000;
            ++out.hands;
        }
        return out;
    }();
    return file;
}

// `hands` generated hands (a whole number of batches) as one pasted text
// per batch of `batch` hands, seeded so each benchmark keeps its own data.
inline std::vector<std::string> pasted_batches(int hands, int batch, uint32_t seed, int64_t first_id) {
    std::vector<std::string> out;
    std::mt19937 random(seed);
    Writer writer(random);
    int64_t id = first_id;
    // Each pass writes a full batch, so 250 hands in batches of 100 yield 300. The batch size must
    // be positive or the loop does not end. The index runs on across batches, which keeps the game
    // cycle and the clock going.
    for (int start = 0; start < hands; start += batch) {
        std::string text;
        for (int i = start; i < start + batch; ++i) {
            writer.hand(text, id, GAMES[static_cast<size_t>(i) % GAMES.size()], i);
            id += 1 + static_cast<int64_t>(random() % 5000);
        }
        out.push_back(std::move(text));
    }
    return out;
}

// Pasted texts of `count` generated hands, each small enough that its JSON
// request body stays within `body_limit` bytes. `game_per_table` deals each
// table one game only.
inline std::vector<std::string> request_texts(int count, uint32_t seed, int64_t first_id, size_t body_limit,
                                              bool game_per_table = false) {
    std::vector<std::string> parts;
    std::mt19937 random(seed);
    Writer writer(random);
    int64_t id = first_id;
    std::string text;
    size_t escaped = 0;  // the text's size once written as a JSON string
    for (int i = 0; i < count; ++i) {
        std::string hand;
        const auto game = static_cast<size_t>(i) % GAMES.size();
        writer.hand(hand, id, GAMES[game], i, game_per_table ? GAME_TABLES[game] : nullptr);
        id += 1 + static_cast<int64_t>(random() % 5000);
        // Dumping the hand counts its escapes, and the 4 covers the two newlines added below, each
        // two bytes once escaped. The quotes are counted for every hand, so the estimate runs
        // slightly high.
        const size_t cost = nlohmann::json(hand).dump().size() + 4;
        // Holds back 256 bytes for the rest of the request body. body_limit must be at least 256,
        // or the unsigned subtraction wraps to a huge value. A hand too big for the limit still
        // goes out, alone in its text.
        if (!text.empty() && escaped + cost > body_limit - 256) {
            parts.push_back(std::move(text));
            // A moved-from string has no guaranteed content, so it is cleared before reuse.
            text.clear();
            escaped = 0;
        }
        text += hand;
        text += "\n\n";
        escaped += cost;
    }
    // Sends out the last, partly filled text; a count of 0 returns an empty list.
    if (!text.empty()) parts.push_back(std::move(text));
    return parts;
}

}  // namespace stars_bench
