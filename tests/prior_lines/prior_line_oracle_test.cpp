// Differential check of the compiled lines: every decision of the shared
// PokerStars draw histories and of about 2,000 generated limit hands is an
// anchor for a dozen lines, and the compiled state and witness must equal
// what a plain enumeration of every chain over the stored choice stream
// finds. Gaps are checked here by scanning the stream itself, not through
// its pointer columns.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "prior_lines/prior_line_lines.hpp"
#include "projections/projection_fixture.hpp"
#include "quill_mark/conditions/holding_composition.hpp"
#include "quill_mark/prior_lines/prior_holding.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"
#include "quill_mark/prior_lines/prior_opponent_groups.hpp"
#include "quill_mark/projections/causal_wager_projection.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "support/opponent_group_captures.hpp"

namespace qm {
namespace {

using nlohmann::json;
using namespace testing;

// The size of the first test. Its thresholds scale with it: 2000 * 9 / 10 asks for 1800 certified
// hands, and 2000 * 5 for more than 10000 anchors per line. The test of the later schemas uses an
// eighth of it, 250 hands.
constexpr int GENERATED = 2000;

// Makes an SQL text literal by doubling each single quote, so O'Neil becomes 'O''Neil'. It serves
// the room filter, which is spliced into the statement as text because the bound positions are
// taken by the arguments of the compiled line.
std::string quoted_text(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// ---- generated hands --------------------------------------------------------

// A legal limit Triple Draw hand of three or four players from a pool of six:
// blinds 1 and 2, four betting rounds with raises capped at four bets, three
// draws; the last round is a bet that everyone folds to, so the pot is won
// without a showdown.
json generated_hand(std::mt19937& random, int index) {
    // Takes the remainder of one raw generator value, giving 0 to n - 1. Each call uses up one
    // value, so adding, removing or reordering a call changes every later choice and hand of the
    // same seed.
    const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    std::vector<std::string> pool = {"Ann", "Bob", "Cy", "Dee", "Eve", "Fay"};
    // The standard fixes the number sequence of mt19937 but not how std::shuffle uses it. The same
    // seed may therefore give other hands with another standard library, which is why the tests
    // assert lower bounds on their counts instead of exact ones.
    std::shuffle(pool.begin(), pool.end(), random);
    // Three or four players. Position 0 sits behind the blinds, position 1 posts 1 and position 2
    // posts 2. Before the first draw the action starts at 3 % n: position 3 with four players,
    // position 0 with three. In later rounds it starts at position 1.
    const int n = 3 + pick(2);
    const std::vector<std::string> names(pool.begin(), pool.begin() + n);
    json players = json::array();
    for (int i = 0; i < n; ++i) players.push_back({{"name", names[i]}, {"seat", i + 1}, {"stack", 200}});
    json events = json::array({ev("post", names[1], 1), ev("post", names[2], 2)});
    std::vector<bool> folded(n, false);
    int64_t pot = 0;
    const auto live_count = [&] { return static_cast<int>(std::count(folded.begin(), folded.end(), false)); };
    // Set as soon as one player is left, which ends both loops. The last round is forced to
    // produce a winner, so a generated hand ends with a collect event.
    std::optional<int> winner;
    for (int round = 0; round <= 3 && !winner; ++round) {
        if (round > 0) {
            events.push_back(phase(round));
            // Draws go round the table from position 1, so with four players the order is 1, 2, 3,
            // 0. Folded players are passed over, and each remaining one takes 0 to 3 cards.
            for (int k = 0; k < n; ++k) {
                const int p = (1 + k) % n;
                if (!folded[p]) events.push_back({{"kind", "draw"}, {"actor", names[p]}, {"draw_count", pick(4)}});
            }
        }
        const int64_t unit = round < 2 ? 2 : 4;
        // What each player has put in during this round alone. It starts afresh each round, and
        // the pot takes the sum once the round is over. `level` is the highest such amount, the
        // one that others must match.
        std::vector<int64_t> paid(n, 0);
        int64_t level = 0;
        int bets = 0;
        // The blinds are already paid when the first player acts. The big blind counts as the
        // first bet, so three raises on top of it reach the cap of four, and the level climbs 2,
        // 4, 6, 8.
        if (round == 0) {
            paid[1] = 1;
            paid[2] = 2;
            level = 2;
            bets = 1;
        }
        // Posting a blind does not count as acting. The big blind is thus still asked when
        // everybody has only called, although it owes nothing.
        std::vector<bool> acted(n, false);
        int p = round == 0 ? 3 % n : 1;
        while (true) {
            bool done = true;
            // The round is over when each player has folded or has both acted and paid up to the
            // level. Either test alone would be wrong: before anyone has bet, all amounts are
            // equal at 0 although nobody has spoken.
            for (int q = 0; q < n; ++q) done = done && (folded[q] || (acted[q] && paid[q] == level));
            if (done) break;
            if (!folded[p]) {
                const int64_t owed = level - paid[p];
                const bool last_round = round == 3;
                std::string kind;
                if (owed > 0) {
                    const int roll = pick(100);
                    // A roll below 20 folds, 20 to 44 raises while the cap leaves room, and the
                    // rest calls. Once four bets are in, 20 to 99 all call. In the last round
                    // whoever owes money folds, whatever the roll says.
                    if (last_round || roll < 20) {
                        kind = "fold";
                    } else if (bets < 4 && roll < 45) {
                        kind = "raise";
                    } else {
                        kind = "call";
                    }
                } else {
                    // Nothing is owed here. In the last round the first live player must therefore
                    // bet, and everybody after it folds. A positive level with nothing owed is the
                    // big blind's option before the first draw, so its aggressive action is
                    // recorded as a raise and not as a bet.
                    const bool aggressive = last_round || (bets < 4 && pick(100) < 40);
                    kind = aggressive ? (level > 0 ? "raise" : "bet") : "check";
                }
                // Stays -1 for a fold or a check, so that the positive test below leaves the
                // player's total alone.
                int64_t amount = -1;
                if (kind == "call") amount = owed;
                if (kind == "bet" || kind == "raise") {
                    // A raise pays what is owed plus one unit. The small blind with 1 in against a
                    // level of 2 owes 1 and pays 1 + 2 = 3. Its total becomes 4, which equals the
                    // raised level.
                    amount = owed + unit;
                    level += unit;
                    ++bets;
                    // A bet or raise reopens the round for everybody. The aggressor's own flag is
                    // set after this, so it is not asked again unless someone raises behind it.
                    // With the two steps swapped, the aggressor would have to answer its own bet.
                    std::fill(acted.begin(), acted.end(), false);
                }
                if (amount > 0) paid[p] += amount;
                events.push_back(ev(kind, names[p], amount));
                acted[p] = true;
                if (kind == "fold") {
                    folded[p] = true;
                    // A fold can leave a single live player in any round. The break skips the rest
                    // of the betting, but the amounts of the unfinished round still go into the
                    // pot after the loop.
                    if (live_count() == 1) {
                        winner = static_cast<int>(std::find(folded.begin(), folded.end(), false) - folded.begin());
                        break;
                    }
                }
            }
            p = (p + 1) % n;
        }
        for (int64_t amount : paid) pot += amount;
        // The winner gets back whatever no opponent matched. If everyone folds to the big blind
        // before the first draw, it has 2 in against 1, so 1 is returned and the pot falls from 3
        // to the 2 it collects. A last-round bet of 4 that nobody calls comes back in full.
        if (winner) {
            int64_t others = 0;
            for (int q = 0; q < n; ++q) {
                if (q != *winner) others = std::max(others, paid[q]);
            }
            const int64_t uncalled = paid[*winner] - others;
            if (uncalled > 0) {
                events.push_back(ev("return", names[*winner], uncalled));
                pot -= uncalled;
            }
            events.push_back(ev("collect", names[*winner], pot));
        }
    }
    // The unique id keeps the hands apart. The players and the hero are put in afterwards because
    // they differ from hand to hand; the hero is position 0, the one that posts no blind.
    json hand = draw_hand({}, events, "gen-" + std::to_string(index));
    hand["players"] = players;
    hand["hero"] = names[0];
    char stamp[32];
    // The day cycles through 1 to 28, and the minute and hour come from the index. Index 1999
    // gives day 1 + 11 = 12, hour 33 % 24 = 9 and minute 19, hence 2024-05-12T09:19:00Z. The
    // stamps do not rise with the index: 27 falls on the 28th and 28 on the 1st again.
    std::snprintf(stamp, sizeof stamp, "2024-05-%02dT%02d:%02d:00Z", 1 + index % 28, index / 60 % 24, index % 60);
    hand["timestamp"] = stamp;
    return hand;
}

// ---- the plain enumeration --------------------------------------------------

struct Choice {
    // One recorded decision of a hand, a betting action or a draw. The index is the event's place
    // in the hand; chains, gaps and guards compare choices by it alone.
    int64_t index = 0;
    std::string player, kind;
    // Empty when the stored column holds no whole number. An empty value is not equal to any
    // round, so a step that asks for a round rejects such a row instead of taking it as round 0.
    std::optional<int64_t> phase, betting_round, draw_round, draw_count;
    int64_t facing_bet = 0;
    // Empty means that no aggressor is recorded, not that there was no bet. For schema 1 that
    // rules out a facing role, while the later searches fall back on earlier raisers and mark the
    // result uncertain.
    std::optional<std::string> aggressor;
    // Do not count on the deciding player being in this set. Code below that needs the whole table
    // adds that player itself.
    std::set<std::string> live;
    std::map<std::string, std::string> labels;
};

// A hand as the enumeration sees it. The stream must stay in rising event order, since several
// loops stop at the first later event and the earliest chain is found by scanning from the front.
struct Hand {
    std::string family, room;
    std::optional<std::string> header;  // the current header's state
    std::vector<Choice> stream;          // in event order
};

// Text, real, blob and null all give an empty value, so a damaged column is not mistaken for a
// number.
std::optional<int64_t> optional_int(const core::SqlValue& value) {
    if (const auto* number = std::get_if<int64_t>(&value)) return *number;
    return std::nullopt;
}

// Reads the stored stream into memory so that the expected answers come from plain loops. What the
// tables offer ready-made, such as pointers to earlier decisions, is left out here.
std::map<int64_t, Hand> read_hands(core::Connection& db) {
    std::map<int64_t, Hand> out;
    // The digest and version tests stand in the join condition, not in a WHERE clause. A hand
    // whose header is missing or out of date therefore still appears, with an empty state, and the
    // enumeration can give the right verdict for it.
    auto hands = db.prepare(
        "SELECT h.id,h.family,h.room,p.state FROM hands h LEFT JOIN line_prefix_hands p ON p.hand_row_id=h.id AND "
        "p.source_digest=h.digest AND p.format_version=1 AND p.research_format=3");
    while (hands.step()) {
        Hand hand{hands.column_text(1), hands.column_text(2), {}, {}};
        if (auto state = hands.column_value(3); std::holds_alternative<std::string>(state)) {
            hand.header = std::get<std::string>(state);
        }
        out[hands.column_int64(0)] = std::move(hand);
    }
    std::string columns;
    // These names must keep the same order as `dimensions` below: the values are read back by
    // position, starting at column 11, and a different order would file buckets under the wrong
    // dimension without an error.
    for (const auto& dimension : {"holding", "rank_pattern", "draw_pattern", "opponent_draw", "action_size",
                                  "facing_size", "board_pattern", "aggressor_position", "opponent_count"}) {
        columns += std::string(",") + dimension;
    }
    // The sort by event index is what the rest relies on. Scanning the stream forwards meets the
    // earliest chain first, so no chains need to be compared afterwards.
    auto rows = db.prepare("SELECT hand_row_id,event_index,player,kind,phase,betting_round,draw_round,draw_count,"
                           "facing_bet,aggressor,live_players" +
                           columns + " FROM line_prefix_events ORDER BY hand_row_id,event_index");
    const std::vector<std::string> dimensions = {"holding",     "rank_pattern", "draw_pattern",
                                                 "opponent_draw", "action_size", "facing_size",
                                                 "board_pattern", "aggressor_position", "opponent_count"};
    while (rows.step()) {
        Choice c;
        c.index = rows.column_int64(1);
        c.player = rows.column_text(2);
        c.kind = rows.column_text(3);
        c.phase = optional_int(rows.column_value(4));
        c.betting_round = optional_int(rows.column_value(5));
        c.draw_round = optional_int(rows.column_value(6));
        c.draw_count = optional_int(rows.column_value(7));
        c.facing_bet = rows.column_int64(8);
        if (auto a = rows.column_value(9); std::holds_alternative<std::string>(a)) c.aggressor = std::get<std::string>(a);
        for (const json& name : json::parse(rows.column_text(10))) c.live.insert(name.get<std::string>());
        for (std::size_t i = 0; i < dimensions.size(); ++i) {
            c.labels[dimensions[i]] = rows.column_text(static_cast<int>(11 + i));
        }
        // A row with a damaged index is read here too, with whatever whole number column_int64
        // gives for it. rich_search turns such hands away by their `damaged_index` flag before it
        // looks at the stream.
        out[rows.column_int64(0)].stream.push_back(std::move(c));
    }
    return out;
}

// Whether nobody (or, with `actor`, that player; with `betting`, in a
// betting decision) decided strictly between `left` and `right`.
bool quiet_between(const Hand& hand, int64_t left, int64_t right, const std::string* actor, bool betting) {
    // Both ends are excluded, and a left end of -1 means the start of the hand. An empty stretch
    // is quiet.
    for (const Choice& c : hand.stream) {
        if (c.index <= left || c.index >= right) continue;
        if (actor != nullptr && c.player != *actor) continue;
        // With `betting` set, draws do not break the silence. A player who draws between two
        // betting decisions still made them one directly after the other.
        if (betting && c.kind == "draw") continue;
        return false;
    }
    return true;
}

// The two actor kinds look at the player of the right-hand event, who need not have made the left
// one. Suppose Ann calls at 3, Bob raises at 5 and Ann draws at 6. From 3 to 6,
// next_actor_decision holds because Ann did nothing between, while next_table_decision fails on
// Bob's raise.
bool gap_holds(const std::string& kind, const Hand& hand, int64_t left, const Choice& right) {
    if (kind == "later") return true;
    if (kind == "next_table_decision") return quiet_between(hand, left, right.index, nullptr, false);
    if (kind == "next_actor_decision") return quiet_between(hand, left, right.index, &right.player, false);
    // The remaining kind is next_actor_betting. The right-hand event must itself be a betting
    // decision, so a draw there fails even when nothing lies between.
    return right.kind != "draw" && quiet_between(hand, left, right.index, &right.player, true);
}

// A line read once into plain fields.
struct Step {
    // The facing fields and the actions are filled for betting steps only, and the count for draw
    // steps only. Test `draw` before reading any of them.
    bool draw = false;
    std::string actor, facing, facing_actor;
    int64_t round = 0;
    // Empty accepts any number of cards, including a row whose own count is missing.
    std::optional<int64_t> count;
    std::set<std::string> actions;
    std::vector<std::pair<std::string, std::string>> labels;
};

// gaps[i] joins step i to step i + 1, and anchor_gap joins the last step to the anchor.
struct Line {
    std::string family, anchor_gap;
    std::vector<Step> steps;
    std::vector<std::string> gaps;
    std::vector<std::pair<std::string, std::string>> bindings;  // role, basis
};

// Reads records of schema 1 and the normalised later ones alike, taking only the members they
// share. Numeric constraints are not read, so lines given to this check must leave them null, as
// the step builders do.
Line read_line(const json& value) {
    Line line{value["family"], value["anchor_gap"], {}, {}, {}};
    for (const json& s : value["steps"]) {
        Step step;
        step.draw = s["mode"] == "draw";
        step.actor = s["actor"];
        step.round = s["round"];
        if (step.draw) {
            if (!s["count"].is_null()) step.count = s["count"].get<int64_t>();
        } else {
            step.facing = s["facing"];
            step.facing_actor = s["facing_actor"];
            for (const json& action : s["actions"]) step.actions.insert(action.get<std::string>());
        }
        for (const json& label : s["constraints"]) step.labels.emplace_back(label["dimension"], label["bucket"]);
        line.steps.push_back(std::move(step));
    }
    for (const json& gap : value["gaps"]) line.gaps.push_back(gap);
    for (const json& b : value["bindings"]) line.bindings.emplace_back(b["role"], b["basis"]);
    return line;
}

// Judges the choice by itself. Who the actor is, whom it faces and how far it lies from the step
// before depend on the rest of the chain and are left to the callers.
bool step_fits(const Step& step, const Choice& c) {
    if (step.draw) {
        return c.kind == "draw" && c.draw_round == step.round && (!step.count || c.draw_count == step.count);
    }
    // The phase takes precedence and the betting round fills in when it is missing. With neither,
    // the clock stays empty and fits no step.
    const auto clock = c.phase ? c.phase : c.betting_round;
    bool fits = c.kind != "draw" && clock == step.round && step.actions.count(c.kind) > 0;
    if (step.facing == "positive") fits = fits && c.facing_bet > 0;
    if (step.facing == "zero") fits = fits && c.facing_bet == 0;
    // Every label must carry exactly the asked bucket. `at` throws for a dimension that read_hands
    // does not load, so a line with an unknown dimension cannot pass as a mere mismatch.
    for (const auto& [dimension, bucket] : step.labels) fits = fits && c.labels.at(dimension) == bucket;
    return fits;
}

using Roles = std::map<std::string, std::string>;

// Tries to give `value` the role, recording it on first use and comparing on later uses. If
// opponent_1 is already Bob, Bob fits it again, Cy does not, and Bob cannot become opponent_2.
// Callers pass a copy of the roles, so an assignment made before a later test fails is thrown away
// with it.
bool assign_role(const std::string& role, const std::optional<std::string>& value, const std::string& anchor_player,
          Roles& roles) {
    // A missing aggressor fits no role, not even "self".
    if (!value) return false;
    if (role == "self") return *value == anchor_player;
    // An opponent is somebody other than the anchor's player.
    if (*value == anchor_player) return false;
    const std::string other = role == "opponent_1" ? "opponent_2" : "opponent_1";
    if (roles.count(other) && roles[other] == *value) return false;
    if (roles.count(role)) return roles[role] == *value;
    roles[role] = *value;
    return true;
}

// The result of one search. The pointers lead into the hand's stream, so they hold only while that
// hand exists unchanged.
struct Enumerated {
    bool any = false;
    std::vector<const Choice*> first;  // the earliest chain
    Roles roles;
};

// Tries every choice for step i and recurses for the rest, with `last` as the event of the step
// before and -1 at the start. Choices are taken in event order, so the first complete chain is the
// one with the lowest events, compared step by step. Its cost grows with each step, which small
// hands can bear.
void chains(const Line& line, const Hand& hand, const Choice& anchor, std::size_t i, int64_t last,
            std::vector<const Choice*>& path, const Roles& roles, Enumerated& out) {
    if (i == line.steps.size()) {
        if (!gap_holds(line.anchor_gap, hand, last, anchor)) return;
        // Bindings are tested only on complete chains, when each role has its player. A
        // prior_opponent binding adds no test here, as filling the role was all it asked.
        for (const auto& [role, basis] : line.bindings) {
            const std::string& player = roles.at(role);
            if (basis == "live_at_anchor" && !anchor.live.count(player)) return;
            // Somebody can be the aggressor against the anchor only if the anchor is a betting
            // decision that faces a positive bet. The recorded name must then be the bound player;
            // a missing name does not equal it.
            if (basis == "anchor_aggressor" &&
                (anchor.kind == "draw" || anchor.facing_bet <= 0 || anchor.aggressor != player)) {
                return;
            }
        }
        // Later chains only confirm that there is a match. Overwriting the path here would turn
        // the witness into the latest chain.
        if (!out.any) {
            out.first = path;
            out.roles = roles;
        }
        out.any = true;
        return;
    }
    const Step& step = line.steps[i];
    for (const Choice& c : hand.stream) {
        if (c.index <= last || c.index >= anchor.index || !step_fits(step, c)) continue;
        // Each candidate works on its own copy, so the names tried for one choice do not leak into
        // the next.
        Roles next = roles;
        if (!assign_role(step.actor, c.player, anchor.player, next)) continue;
        if (!step.draw && step.facing_actor != "any" &&
            !assign_role(step.facing_actor, c.aggressor, anchor.player, next)) {
            continue;
        }
        // gaps[i - 1] lies between the step before and this one. The first step has no such gap
        // and may stand anywhere before the anchor.
        if (i > 0 && !gap_holds(line.gaps[i - 1], hand, last, c)) continue;
        path.push_back(&c);
        chains(line, hand, anchor, i + 1, c.index, path, next, out);
        path.pop_back();
    }
}

// The expected state and witness of one anchor.
std::pair<int64_t, json> expected(const Line& line, const Hand& hand, int64_t anchor_index,
                                  const std::string& anchor_player) {
    // The order of the tests decides the state when several apply. A hand of another game is a
    // plain no match (0) even if it has no header. A draw hand without a current header is still
    // pending (2), and one whose header is not "known" is unavailable (3).
    if (hand.family != line.family) return {0, nullptr};
    if (!hand.header) return {2, nullptr};
    if (*hand.header != "known") return {3, nullptr};
    const auto anchor = std::find_if(hand.stream.begin(), hand.stream.end(), [&](const Choice& c) {
        return c.index == anchor_index && c.player == anchor_player;
    });
    // An anchor that is missing from the stream makes the evidence unavailable. Answering "no
    // match" would claim to know the hand's history.
    if (anchor == hand.stream.end()) return {3, nullptr};
    Enumerated found;
    std::vector<const Choice*> path;
    chains(line, hand, *anchor, 0, -1, path, {}, found);
    if (!found.any) return {0, nullptr};
    json witness = {{"schema_version", 1}, {"representative", true}, {"anchor_event_index", anchor_index},
                    {"bindings", json::array()}, {"steps", json::array()}};
    // Follows the order of the line's bindings, not the sorted order of the role map, since JSON
    // arrays compare by position.
    for (const auto& [role, basis] : line.bindings) {
        witness["bindings"].push_back({{"role", role}, {"room", hand.room}, {"player", found.roles.at(role)}});
    }
    for (std::size_t i = 0; i < found.first.size(); ++i) {
        const Choice& c = *found.first[i];
        const bool draw = c.kind == "draw";
        const auto clock = c.phase ? c.phase : c.betting_round;
        // A draw step matched on its draw round, so that value can be read without a test. A
        // missing draw count stays null in the witness instead of becoming 0.
        witness["steps"].push_back({{"step_index", i},
                                    {"event_index", c.index},
                                    {"player", c.player},
                                    {"kind", c.kind},
                                    {"round", draw ? json(*c.draw_round) : (clock ? json(*clock) : json())},
                                    {"draw_round", draw ? json(*c.draw_round) : json()},
                                    {"draw_count", draw && c.draw_count ? json(*c.draw_count) : json()}});
    }
    return {1, witness};
}

// ---- the lines ----------------------------------------------------------------

std::vector<json> lines(const std::string& common_bucket) {
    // The caller passes the most frequent opponent_count bucket. A fixed label might not occur in
    // the data, and the test of label constraints would then have nothing to match.
    json labelled = betting_step("self", 0, any_action());
    labelled["constraints"] = {{{"dimension", "opponent_count"}, {"bucket", common_bucket}}};
    // Six steps joined by "later" let many chains reach the same anchor. This line tests mostly
    // that the earliest of them is the one reported.
    json all_later = prior_line({betting_step("self", 0, any_action()), betting_step("opponent_1", 0, any_action()),
                                 draw_step("self", 1), draw_step("opponent_1", 1),
                                 betting_step("self", 1, any_action()), betting_step("opponent_1", 1, any_action())},
                                {"later", "later", "later", "later", "later"},
                                {binding("opponent_1", "prior_opponent")});
    // Between them the lines use each of the four gap kinds both between steps and before the
    // anchor, as well as the three binding bases and both facing tests. The last one asks for
    // another family, so it must give state 0 at every draw anchor.
    return {
        prior_line({betting_step("opponent_1", 0, {"raise"}),
                    betting_step("self", 0, {"call"}, "positive", "opponent_1")},
                   {"later"}, {binding("opponent_1", "anchor_aggressor")}),
        prior_line({betting_step("opponent_1", 0, {"bet", "raise"}), betting_step("self", 0, {"call", "raise"})},
                   {"next_actor_decision"}, {binding("opponent_1", "live_at_anchor")}, "next_actor_betting"),
        prior_line({betting_step("self", 0, any_action()), draw_step("opponent_1", 1)}, {"next_table_decision"},
                   {binding("opponent_1", "prior_opponent")}),
        prior_line({draw_step("opponent_1", 1, 0), betting_step("opponent_1", 1, {"bet", "raise"})},
                   {"next_actor_betting"}, {binding("opponent_1", "live_at_anchor")}, "next_actor_decision"),
        prior_line({draw_step("self", 1, 1), betting_step("self", 1, {"check"}, "zero")}, {"next_actor_decision"},
                   json::array(), "next_table_decision"),
        prior_line({betting_step("opponent_1", 0, {"raise"}),
                    betting_step("opponent_2", 0, {"call", "raise"}, "positive", "opponent_1")},
                   {"later"}, {binding("opponent_1", "prior_opponent"), binding("opponent_2", "live_at_anchor")}),
        prior_line({labelled, draw_step("self", 2)}, {"later"}),
        all_later,
        prior_line({betting_step("opponent_1", 0, {"call", "fold"}, "positive", "self")}, json::array(),
                   {binding("opponent_1", "anchor_aggressor")}),
        prior_line({betting_step("opponent_1", 1, {"bet"}, "zero"), betting_step("self", 1, {"raise"})},
                   {"next_table_decision"}, {binding("opponent_1", "anchor_aggressor")}, "next_actor_betting"),
        prior_line({betting_step("opponent_1", 2, {"check", "bet"}), betting_step("opponent_2", 2, any_action())},
                   {"next_table_decision"}, {binding("opponent_1", "live_at_anchor"),
                                             binding("opponent_2", "anchor_aggressor")}),
        prior_line({betting_step("opponent_1", 0, {"raise"}), betting_step("self", 0, {"call", "fold"})},
                   {"next_actor_decision"}, {binding("opponent_1", "live_at_anchor")}),
        prior_line({betting_step("self", 0, any_action())}, json::array(), json::array(), "later", "draw_community"),
    };
}

// Imports the hands, reads their stream back and then compares both answers at each anchor of each
// line. The compiled expression runs over all decisions in one query, whereas the expected answer
// is searched anew per anchor. Any difference in state or in a member of the witness is a failure.
TEST(PriorLineOracle, CompiledStatesEqualAPlainEnumerationOfChains) {
    TempDir dir;
    store::Store store(dir.file("hands.sqlite3"), nullptr, false);
    const int files = import_shared_stars(store);
    std::mt19937 random(58);
    json generated = json::array();
    for (int i = 0; i < GENERATED; ++i) generated.push_back(generated_hand(random, i));
    const auto imported = import_hands(store, generated, 2);
    // A hand refused on import would shrink the sample quietly, so the test stops here instead.
    ASSERT_EQ(imported.imported, GENERATED);
    core::Connection& db = *store.db;
    prior_lines::assert_storage(db);

    const auto hands = read_hands(db);
    int known = 0;
    for (const auto& [row, hand] : hands) known += hand.header == "known" ? 1 : 0;
    // Nearly every generated hand is certified; the shared histories add more.
    ASSERT_GE(known, GENERATED * 9 / 10) << "shared files read: " << files;
    // Gives the most common bucket to the labelled line. GROUP BY 1 refers to the first selected
    // column.
    const std::string common =
        db.query_text("SELECT opponent_count FROM line_prefix_events GROUP BY 1 ORDER BY COUNT(*) DESC LIMIT 1")
            .value_or("");

    int matches = 0, witnesses = 0;
    for (const json& line : lines(common)) {
        const Line plain = read_line(line);
        std::vector<core::SqlValue> args;
        // Both calls append to the same `args`, because both expressions end up in one statement.
        // Selecting them in another order than they were compiled would need a second look at how
        // the arguments line up.
        const std::string state = prior_lines::compile(line, args);
        const std::string witness = prior_lines::compile(line, args, "ctx", "context_hand", true);
        auto select = db.prepare("SELECT ctx.hand_row_id,ctx.event_index,ctx.player," + state + "," + witness +
                                 " FROM decision_facts ctx JOIN hands context_hand ON context_hand.id=ctx.hand_row_id");
        // SQLite counts its parameters from 1, the vector from 0.
        for (std::size_t i = 0; i < args.size(); ++i) select.bind(static_cast<int>(i + 1), args[i]);
        int anchors = 0, failures = 0;
        while (select.step()) {
            ++anchors;
            const auto [want_state, want_witness] =
                expected(plain, hands.at(select.column_int64(0)), select.column_int64(1), select.column_text(2));
            const int64_t got_state = select.column_int64(3);
            const auto raw = select.column_value(4);
            // An SQL null becomes a JSON null, the same value that the enumeration returns when
            // there is no witness. The comparison thus also catches a witness that appears without
            // a match.
            const json got_witness =
                std::holds_alternative<std::string>(raw) ? json::parse(std::get<std::string>(raw)) : json();
            // Every mismatch raises the counter, but only the first three are printed. The check
            // on the total below still reports how many there were.
            if ((got_state != want_state || got_witness != want_witness) && ++failures <= 3) {
                ADD_FAILURE() << line.dump() << "\nanchor " << select.column_int64(0) << "/" << select.column_int64(1)
                              << ": state " << got_state << " expected " << want_state << "\nwitness "
                              << got_witness.dump() << "\nexpected " << want_witness.dump();
            }
            matches += want_state == 1 ? 1 : 0;
            witnesses += want_witness.is_null() ? 0 : 1;
        }
        EXPECT_EQ(failures, 0) << line.dump();
        // Guards against a pass over an empty or nearly empty set of decisions, in which no
        // mismatch could show up.
        EXPECT_GT(anchors, GENERATED * 5);
    }
    // The lines are not vacuous: many anchors match and carry a witness.
    EXPECT_GT(matches, 1000);
    EXPECT_EQ(witnesses, matches);
}


// ---- earlier holdings, opening roles and retained prices --------------------

// What the later schemas read besides the choice stream: the raw prefix
// header, the research and price evidence of every decision.
struct Evidence {
    // The stored evidence of one decision, kept apart from Choice because schema 1 does not need
    // it. The defaults say "unavailable", so a decision whose side rows are missing is not taken
    // as proved.
    std::string player;
    int64_t index = 0;
    int64_t amount = 0;
    // These are stored values. The two event fields hold the indexes of other events in the same
    // hand, and are empty when nothing is stored.
    std::optional<int64_t> source_order, prev_actor_betting, aggressor_event;
    // research card proof and classification
    std::string card_proof = "unavailable", holding_state = "unavailable";
    // Set only when the holding was classified. Code that compares buckets must first see that
    // both the card proof and the holding state are "known".
    std::optional<std::string> bucket;
    // retained price
    std::string price_state = "unavailable";
    // Filled from a price row, and only under a known wager header. The actor, event and folded
    // flag may be read as facts when the price state is "known".
    std::optional<std::string> price_actor, price_sha;
    std::optional<int64_t> price_event, price_folded;
};

// Evidence that holds for the hand as a whole. The raw header is kept with its digest and formats,
// because a missing header and an outdated one lead to different states, which the joined reading
// in Hand cannot tell apart.
struct HandEvidence {
    std::string digest, family, variant, ruleset;
    std::optional<std::string> header_digest, header_state;  // raw line-prefix header
    int64_t header_format = 0, header_research = 0;
    bool research_pending = false;
    std::string wager_header = "unavailable";
    // Keyed by event index, so it holds the same events as the hand's stream as long as no index
    // is damaged.
    std::map<int64_t, Evidence> events;
    bool damaged_index = false;  // an event row whose index is no whole number of 0 to 4095
};

std::optional<std::string> optional_text(const core::SqlValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    return std::nullopt;
}

// The query plan of `sql` bound with `args`, one step a line.
std::string oracle_plan(core::Connection& db, const std::string& sql, const std::vector<core::SqlValue>& args) {
    // Column 3 of EXPLAIN QUERY PLAN is the readable detail, which names the index a step uses.
    // The test searches this text for one index name.
    auto explain = db.prepare("EXPLAIN QUERY PLAN " + sql);
    for (std::size_t i = 0; i < args.size(); ++i) explain.bind(static_cast<int>(i + 1), args[i]);
    std::string out;
    while (explain.step()) out += explain.column_text(3) + "\n";
    return out;
}

// Works out in C++ the proof states that the compiled SQL has to reach for each hand and decision.
// It first settles the hand's wager header, then combines the hand's research state with the rows
// of each decision.
std::map<int64_t, HandEvidence> read_evidence(core::Connection& db) {
    std::map<int64_t, HandEvidence> out;
    // The wager scan has passed every hand up to this row id. That tells a hand without a ledger
    // that is still waiting from one that will not get one by the scan.
    const int64_t cursor = std::stoll(db.query_text("SELECT value FROM meta WHERE key='causal_wager_scan_cursor'")
                                          .value_or("0"));
    // The left joins keep hands that lack either header. The last column says whether a ledger row
    // exists at all, since a null state alone could also come from a damaged row.
    auto hands = db.prepare(
        "SELECT h.id,h.digest,h.family,h.variant,h.ruleset_id,h.status,p.source_digest,p.format_version,"
        "p.research_format,p.state,EXISTS(SELECT 1 FROM stat_research_pending r WHERE r.hand_row_id=h.id),"
        "w.source_digest,w.format_version,w.source_schema_version,w.source_family,w.validation_version,"
        "w.fact_version,w.state,EXISTS(SELECT 1 FROM causal_wager_pending c WHERE c.hand_row_id=h.id),"
        "w.hand_row_id IS NOT NULL FROM hands h LEFT JOIN line_prefix_hands p ON p.hand_row_id=h.id "
        "LEFT JOIN causal_wager_hands w ON w.hand_row_id=h.id");
    while (hands.step()) {
        HandEvidence hand;
        const int64_t id = hands.column_int64(0);
        hand.digest = hands.column_text(1);
        hand.family = hands.column_text(2);
        hand.variant = hands.column_text(3);
        hand.ruleset = hands.column_text(4);
        hand.header_digest = optional_text(hands.column_value(6));
        hand.header_format = optional_int(hands.column_value(7)).value_or(0);
        hand.header_research = optional_int(hands.column_value(8)).value_or(0);
        hand.header_state = optional_text(hands.column_value(9));
        hand.research_pending = hands.column_int64(10) != 0;
        const bool ledger_row = hands.column_int64(19) != 0;
        // One differing member makes the whole ledger header unusable. An empty value does not
        // equal any number, so a null version counts as a difference too.
        const bool ledger_exact = optional_text(hands.column_value(11)) == hand.digest &&
                                  optional_int(hands.column_value(12)) == 1 &&
                                  optional_int(hands.column_value(13)) == 1 &&
                                  optional_text(hands.column_value(14)) == "draw" &&
                                  optional_int(hands.column_value(15)) == 6 &&
                                  optional_int(hands.column_value(16)) == 10 &&
                                  optional_text(hands.column_value(17)) == "known";
        // The order of these branches is the rule. A wrong game, an incomplete hand or an outdated
        // ledger row is final and wins over a queued recalculation. Then comes the queue, and only
        // after it the question whether the scan has reached the hand.
        if (hands.column_text(5) != "complete" || hand.family != "draw" || (ledger_row && !ledger_exact)) {
            hand.wager_header = "unavailable";
        } else if (hands.column_int64(18) != 0) {
            hand.wager_header = "calculating";
        } else if (!ledger_row) {
            // With the cursor at 40 and no ledger row, hand 41 is still to be scanned and counts
            // as calculating. Hand 40 was passed without result and is unavailable.
            hand.wager_header = id > cursor ? "calculating" : "unavailable";
        } else {
            hand.wager_header = "known";
        }
        out[id] = std::move(hand);
    }
    // Starts from the stream rows and joins the rest on the left, so a decision keeps its entry
    // when its research or price row was deleted. The two IS NOT NULL columns tell a missing row
    // from a row with null members.
    auto rows = db.prepare(
        "SELECT e.hand_row_id,e.event_index,e.player,e.amount,e.source_order,e.prev_actor_betting,"
        "e.aggressor_event_index,rh.source_digest,rh.format_version,rh.state,rd.context,cw.state,cw.wager_actor,"
        "cw.wager_event_index,cw.wager_actor_folded,cw.proof_sha256,rd.hand_row_id IS NOT NULL,rh.hand_row_id IS NOT "
        "NULL FROM line_prefix_events e LEFT JOIN stat_research_hands rh ON rh.hand_row_id=e.hand_row_id LEFT JOIN "
        "stat_research_decisions rd ON rd.hand_row_id=e.hand_row_id AND rd.player=e.player AND "
        "rd.event_index=e.event_index LEFT JOIN causal_wager_decisions cw ON cw.hand_row_id=e.hand_row_id AND "
        "cw.player=e.player AND cw.event_index=e.event_index");
    while (rows.step()) {
        HandEvidence& hand = out[rows.column_int64(0)];
        const auto index = rows.column_value(1);
        const auto* whole = std::get_if<int64_t>(&index);
        // A real, text or blob index fails the first test and an out-of-range number the others.
        // The row is left out of `events`, but the flag stays, because one such row discredits the
        // whole stream.
        if (whole == nullptr || *whole < 0 || *whole > 4095) {
            hand.damaged_index = true;
            continue;
        }
        Evidence ev;
        ev.index = *whole;
        ev.player = rows.column_text(2);
        ev.amount = rows.column_int64(3);
        ev.source_order = optional_int(rows.column_value(4));
        ev.prev_actor_betting = optional_int(rows.column_value(5));
        ev.aggressor_event = optional_int(rows.column_value(6));
        const bool research_header = rows.column_int64(17) != 0;
        // A research header that is present but outdated or refused settles the matter, even while
        // the hand is queued. The queue counts only when the header is current or absent.
        if (research_header && (optional_text(rows.column_value(7)) != hand.digest ||
                                optional_int(rows.column_value(8)) != 3 ||
                                optional_text(rows.column_value(9)) == "unavailable")) {
            ev.card_proof = "unavailable";
        } else if (hand.research_pending) {
            ev.card_proof = "calculating";
        } else if (!research_header || rows.column_int64(16) == 0) {
            ev.card_proof = "unavailable";
        } else {
            ev.card_proof = "known";
            // Having the cards is one thing, classifying them another. The summary may still come
            // back with another state than "known"; the proof then stays "known" while the holding
            // does not, and the search below counts that as unavailable.
            const auto summary =
                holding_composition::summarize_text(rows.column_text(10), hand.family, hand.variant, hand.ruleset);
            ev.holding_state = std::string(summary.state);
            if (summary.state == "known") ev.bucket = summary.label;
        }
        // Without a card proof there is nothing to classify, so the holding repeats the reason.
        if (ev.card_proof != "known") ev.holding_state = ev.card_proof;
        // The header outranks the rows: prices of a hand that is being recalculated are not read
        // at all. Under a known header, a decision without a price row keeps the default
        // "unavailable".
        if (hand.wager_header != "known") {
            ev.price_state = hand.wager_header;
        } else if (const auto state = optional_text(rows.column_value(11))) {
            ev.price_state = *state;
            ev.price_actor = optional_text(rows.column_value(12));
            ev.price_event = optional_int(rows.column_value(13));
            ev.price_folded = optional_int(rows.column_value(14));
            ev.price_sha = optional_text(rows.column_value(15));
        }
        hand.events[ev.index] = std::move(ev);
    }
    return out;
}

// A chain's uncertainty: 0 known, 1 pending, 2 unavailable.
int state_of(int mask) { return mask + 1; }

// A line of a later schema in two forms. The plain one feeds the helpers shared with schema 1; the
// JSON keeps what that reading drops, such as holdings, occurrences, anchor relations and groups.
struct RichLine {
    json clean;
    int schema = 2;
    Line plain;
    // Schema 5 runs as schema 4 under the retained basis, else as schema 3.
    bool priced() const {
        // Decides where the aggressor comes from: the retained price evidence when true, the
        // recorded aggressor column when false. The names of the steps and bindings are the same
        // in both cases.
        return schema == 4 || (schema == 5 && clean["actor_basis"] == "causal_retained_price_v1");
    }
};

// A choice with neither clock gets -1, which differs from the opening round 0 and from every later
// round.
int64_t betting_round_of(const Choice& c) { return c.phase ? *c.phase : c.betting_round.value_or(-1); }

// Whether `q` is a bet or raise of positive amount in the betting round of `at`.
bool raises_in_round(const HandEvidence& evidence, const Choice& q, const Choice& at) {
    // An action of amount 0 or less does not count as a raise. `at` expects evidence for the
    // event, which holds for undamaged hands because both maps are filled from the same rows.
    return betting_round_of(q) == betting_round_of(at) && (q.kind == "bet" || q.kind == "raise") &&
           evidence.events.at(q.index).amount > 0;
}

bool raised_earlier(const Hand& hand, const HandEvidence& evidence, const std::string& player, const Choice& at) {
    for (const Choice& q : hand.stream) {
        // Relies on the stream being in event order. The decision at `at` itself does not count
        // either.
        if (q.index >= at.index) break;
        if (q.player == player && raises_in_round(evidence, q, at)) return true;
    }
    return false;
}

// Everything one anchor's search needs and finds. The first four members are references, so the
// line, hand, evidence and anchor must outlive it. Their order matters too, since rich_search
// fills the struct by position.
struct RichSearch {
    const RichLine& line;
    const Hand& hand;
    const HandEvidence& evidence;
    const Choice& anchor;
    // Masks run from 0 to 2, so 3 is worse than any real chain and each one found replaces it.
    int best = 3;  // the least chain mask + 1; 3 means none (state 0)
    bool found = false;
    std::vector<const Choice*> first;
    Roles roles;
    // The first and last raises of the opening round before the anchor. They are worked out once,
    // as they depend on the anchor and not on the chain.
    std::optional<int64_t> opening_first, opening_final;
    // The previewed step (-1: none) and the least mask of the complete
    // chains through each of its decisions.
    int preview = -1;
    std::map<int64_t, int> targets;
};

// The uncertainty of the anchor for one complete assignment, or -1 when the
// bindings fail.
int anchor_terms(RichSearch& search, const Roles& roles) {
    // Each binding either fails the chain at once or raises the mask; the mask does not fall
    // again. One uncertain binding therefore marks the chain, however well the others are proved.
    const json& clean = search.line.clean;
    const Choice& a = search.anchor;
    const Evidence& ae = search.evidence.events.at(a.index);
    int mask = 0;
    for (const json& b : clean["bindings"]) {
        const std::string& player = roles.at(b["role"]);
        // Schema 2 still uses the combined bases of schema 1 and has no anchor relation. Its tests
        // are strict: a missing aggressor fails the chain instead of making it uncertain.
        if (search.line.schema == 2) {
            if (b["basis"] == "live_at_anchor" && !a.live.count(player)) return -1;
            if (b["basis"] == "anchor_aggressor" && (a.kind == "draw" || a.facing_bet <= 0 || a.aggressor != player)) {
                return -1;
            }
            continue;
        }
        if (b["basis"] != "prior_opponent") {
            const auto at = b["basis"] == "opening_first_raiser" ? search.opening_first : search.opening_final;
            // Opening roles are settled only once the opening round is over. With the anchor still
            // in round 0, another raise could follow, so the chain fails there, as it does when
            // nobody raised.
            if (betting_round_of(a) <= 0 || !at) return -1;
            const auto opener = std::find_if(search.hand.stream.begin(), search.hand.stream.end(),
                                             [&](const Choice& c) { return c.index == *at; });
            if (opener->player != player) return -1;
        }
        if (b["anchor_relation"] == "live" && !a.live.count(player)) return -1;
        if (b["anchor_relation"] == "current_aggressor") {
            if (a.kind == "draw" || a.facing_bet <= 0) return -1;
            // The fallback when the aggressor is not known: the player is still in and has raised
            // in the anchor's round. That makes the claim possible, not certain, so it goes with a
            // mask above 0.
            const bool guessed = a.live.count(player) && raised_earlier(search.hand, search.evidence, player, a);
            if (search.line.priced()) {
                // A known price must name this very player, who must not have folded and must be
                // live at the anchor. A known price that names somebody else fails the chain; no
                // guess may overrule it.
                if (ae.price_state == "known") {
                    if (ae.price_actor != player || ae.price_folded != 0 || !a.live.count(player)) return -1;
                } else if (ae.price_state == "calculating" || ae.price_state == "unavailable") {
                    if (!guessed) return -1;
                    mask = std::max(mask, ae.price_state == "calculating" ? 1 : 2);
                } else {
                    // Any other price state, for example that there was no voluntary wager, rules
                    // out a current aggressor altogether.
                    return -1;
                }
            } else if (a.aggressor) {
                // The recorded name is final when present. Only a missing one opens the way to the
                // guess, and the result then counts as unavailable, since nothing is pending that
                // would fill it in.
                if (*a.aggressor != player) return -1;
            } else {
                if (!guessed) return -1;
                mask = 2;
            }
        }
    }
    // A captured group must hold the bound account in the hand's room.
    for (const json& inclusion : clean.value("opponent_groups", json::array())) {
        // Room and player are compared together. A member of the same name in another room is a
        // different object and does not admit the account.
        const json expected = {{"room", search.hand.room}, {"player", roles.at(inclusion["role"])}};
        const json& members = inclusion["group"]["snapshot"]["members"];
        if (std::find(members.begin(), members.end(), expected) == members.end()) return -1;
    }
    return mask;
}

// The counterpart of `chains` for uncertain evidence. A test that is known to fail drops the
// candidate, while one that cannot be decided lets it through with a higher mask. The mask passed
// down is the worst so far, and each complete chain reports its own to the search.
void rich_chains(RichSearch& search, std::size_t i, int64_t last, int mask, std::vector<const Choice*>& path,
                 const Roles& roles) {
    const Line& line = search.line.plain;
    const json& steps = search.line.clean["steps"];
    if (i == steps.size()) {
        if (!gap_holds(line.anchor_gap, search.hand, last, search.anchor)) return;
        const int anchor = anchor_terms(search, roles);
        if (anchor < 0) return;
        // Price-based lines depend on the ledger even where no step asks for a facing player, so
        // the state of its header enters every chain.
        int header = 0;
        if (search.line.priced()) {
            const std::string& w = search.evidence.wager_header;
            header = w == "known" ? 0 : w == "calculating" ? 1 : 2;
        }
        // A chain is as uncertain as its weakest part, hence the maximum within a chain. Across
        // chains the best proved one decides, hence the minimum. Two chains with masks 2 and 1
        // give 1, which is state 2; a third with 0 would make it a match.
        const int total = std::max({mask, anchor, header});
        search.best = std::min(search.best, total);
        // Each event that the previewed step can take keeps the mask of its best chain. Only
        // complete chains come here, so a decision that fits the step but leads nowhere is not
        // listed.
        if (search.preview >= 0) {
            const int64_t target = path[static_cast<std::size_t>(search.preview)]->index;
            const auto known = search.targets.find(target);
            search.targets[target] = known == search.targets.end() ? total : std::min(known->second, total);
        }
        // Only a fully known chain may serve as witness. Events are tried in rising order, so the
        // first one met is the earliest, and uncertain chains before it are passed over.
        if (total == 0 && !search.found) {
            search.found = true;
            search.first = path;
            search.roles = roles;
        }
        return;
    }
    const Step& step = line.steps[i];
    const json& raw = steps[i];
    for (const Choice& c : search.hand.stream) {
        if (c.index <= last || c.index >= search.anchor.index || !step_fits(step, c)) continue;
        const Evidence& ev = search.evidence.events.at(c.index);
        // The pointer to the player's previous betting decision settles the occurrence. If that
        // decision lies in the step's round, this one is not the first and is dropped; if it lies
        // in an earlier round, or there is none, the candidate stays.
        if (search.line.schema >= 3 && !step.draw && raw["occurrence"] == "first_actor_betting_in_round" &&
            ev.prev_actor_betting) {
            const auto previous = std::find_if(search.hand.stream.begin(), search.hand.stream.end(),
                                               [&](const Choice& p) { return p.index == *ev.prev_actor_betting; });
            if (previous->player != c.player || betting_round_of(*previous) >= step.round) continue;
        }
        bool unknown = false, unavailable = false;
        // The previewed step ignores its own selector. The preview is meant to show which holdings
        // occur at that step, and filtering by the selector would hide all but the chosen ones.
        if (!raw["holding"].is_null() && static_cast<int>(i) != search.preview) {
            const bool known = ev.card_proof == "known" && ev.holding_state == "known";
            // A known holding outside the wanted buckets drops the candidate for good. A
            // composition selector names one bucket, a group selector a list, and both become an
            // array so that one search covers them.
            if (known) {
                const json& selector = raw["holding"];
                const json buckets = selector["mode"] == "composition" ? json::array({selector["bucket"]})
                                                                        : selector["holding_group"]["buckets"];
                if (std::find(buckets.begin(), buckets.end(), json(*ev.bucket)) == buckets.end()) continue;
            } else {
                unknown = true;
                // Cards that were proved but not classified will not improve by waiting, so they
                // count as unavailable along with missing ones. Only a proof that is being
                // calculated leaves the lower mask.
                unavailable = unavailable || ev.card_proof == "unavailable" || ev.card_proof == "known";
            }
        }
        // The accounts the facing role may take at this step.
        std::vector<std::optional<std::string>> facing = {c.aggressor};
        // Schema 2 and steps that face anyone keep the one recorded entry, so the loop below runs
        // once for them. From schema 3 on, an unknown aggressor is replaced by the accounts that
        // might have been it.
        if (!step.draw && step.facing_actor != "any" && search.line.schema >= 3) {
            const bool priced = search.line.priced();
            const bool sure = priced ? ev.price_state == "known" : c.aggressor.has_value();
            // A known absence of a wager rules out a facing player. This is an answer, not missing
            // evidence, so the candidate is dropped and not marked uncertain.
            if (priced && ev.price_state == "no_voluntary_wager") continue;
            facing.clear();
            if (sure) {
                facing.push_back(priced ? ev.price_actor : c.aggressor);
            } else {
                // Without price evidence the gap in the record is permanent and gives mask 2. With
                // it, a price still being calculated gives 1 and an unavailable one 2.
                unknown = true;
                unavailable = unavailable || !priced || ev.price_state == "unavailable";
                // The set lists an account once however often it raised, so the same assignment is
                // not searched twice. If nobody raised, the list stays empty and the candidate
                // yields no chain.
                std::set<std::string> raisers;
                for (const Choice& q : search.hand.stream) {
                    if (q.index >= c.index) break;
                    // Under the recorded basis a raiser must still be live at this decision. The
                    // price basis drops that condition, since it also admits a raiser who is no
                    // longer in the hand.
                    if (raises_in_round(search.evidence, q, c) && (priced || c.live.count(q.player))) {
                        raisers.insert(q.player);
                    }
                }
                for (const auto& r : raisers) facing.push_back(r);
            }
        }
        // A known step has mask 0, a pending one 1 and an unavailable one 2. If a step is
        // uncertain in two ways, the worse one counts.
        const int step_mask = !unknown ? 0 : unavailable ? 2 : 1;
        for (const auto& account : facing) {
            Roles next = roles;
            if (!assign_role(step.actor, c.player, search.anchor.player, next)) continue;
            if (!step.draw && step.facing_actor != "any" &&
                !assign_role(step.facing_actor, account, search.anchor.player, next)) {
                continue;
            }
            if (i > 0 && !gap_holds(line.gaps[i - 1], search.hand, last, c)) continue;
            path.push_back(&c);
            rich_chains(search, i + 1, c.index, std::max(mask, step_mask), path, next);
            path.pop_back();
        }
    }
}

// The stream members of one decision as witnesses and previews write them.
json event_record(const Choice& c, const Evidence& ev) {
    // Written once for witnesses and previews, so that both describe an event by the same members.
    // A draw reports its draw round under `round` as well; a betting action leaves both draw
    // members null.
    const bool draw = c.kind == "draw";
    return {{"event_index", c.index},
            {"player", c.player},
            {"kind", c.kind},
            {"round", draw ? json(*c.draw_round) : json(betting_round_of(c))},
            {"draw_round", draw ? json(*c.draw_round) : json()},
            {"draw_count", draw && c.draw_count ? json(*c.draw_count) : json()},
            {"amount", ev.amount},
            {"source_order", ev.source_order ? json(*ev.source_order) : json()}};
}

// One entry with nothing but the state, for an anchor whose choices could not be read. It keeps
// "not known yet" apart from an empty array, which means that no decision fits.
json sentinel(const char* state) {
    return json::array({{{"player", nullptr},
                         {"event_index", nullptr},
                         {"kind", nullptr},
                         {"round", nullptr},
                         {"draw_round", nullptr},
                         {"draw_count", nullptr},
                         {"amount", nullptr},
                         {"source_order", nullptr},
                         {"holding_bucket", nullptr},
                         {"holding_state", state},
                         {"proof_state", state}}});
}

// Declared ahead because rich_preview and rich_expected come before the definition, and both are
// thin wrappers around this one search.
std::pair<int64_t, json> rich_search(const RichLine& line, const Hand& hand, const HandEvidence& evidence,
                                     int64_t anchor_index, const std::string& anchor_player, int preview);

// The expected preview of step `preview` at one anchor.
json rich_preview(const RichLine& line, const Hand& hand, const HandEvidence& evidence, int64_t anchor_index,
                  const std::string& anchor_player, int preview) {
    const auto [state, targets] = rich_search(line, hand, evidence, anchor_index, anchor_player, preview);
    // Once the anchor is found, the array is the answer even if it is empty. A null means that the
    // search ended earlier: out of scope gives an empty list, a pending hand or an unusable one
    // gives the sentinel.
    if (!targets.is_null()) return targets;
    return state == 0 ? json::array() : sentinel(state == 2 ? "calculating" : "unavailable");
}

// The expected state and witness of one anchor for a line of schema 2 to 4.
std::pair<int64_t, json> rich_expected(const RichLine& line, const Hand& hand, const HandEvidence& evidence,
                                       int64_t anchor_index, const std::string& anchor_player) {
    // A preview of -1 switches the listing off, so every step applies its holding selector and the
    // second member is the witness.
    return rich_search(line, hand, evidence, anchor_index, anchor_player, -1);
}

// With `preview`, the second member is the preview array once the anchor
// is known (null before).
std::pair<int64_t, json> rich_search(const RichLine& line, const Hand& hand, const HandEvidence& evidence,
                                     int64_t anchor_index, const std::string& anchor_player, int preview) {
    // A line without a classifier covers all draw games. A pinned one covers only its own variant
    // under the matching ruleset; for deuce_triple that is "legacy.deuce_triple.v1".
    const json& pin = line.clean["holding_classifier"];
    const bool in_scope = pin.is_null() ? evidence.family == "draw"
                                        : evidence.family == "draw" && evidence.variant == pin["variant"] &&
                                              evidence.ruleset == "legacy." + pin["variant"].get<std::string>() + ".v1";
    if (!in_scope) return {0, nullptr};
    // A missing header counts as pending only if research is queued for the hand. Without a queue
    // entry nothing would produce it, so the state is unavailable.
    if (!evidence.header_state) return {evidence.research_pending ? 2 : 3, nullptr};
    // A header that belongs to another source or format is unavailable even while work is queued,
    // and so is a stream with a damaged index. This return also keeps such hands away from the
    // lookups below, which expect evidence for every event.
    if (evidence.header_digest != evidence.digest || evidence.header_format != 1 || evidence.header_research != 3 ||
        evidence.damaged_index) {
        return {3, nullptr};
    }
    // From schema 3 on, queued research holds up the whole hand. Schema 2 goes on instead: its
    // card proofs are "calculating" then, so only chains that use a holding become uncertain.
    if (line.schema >= 3 && *evidence.header_state == "known" && evidence.research_pending) return {2, nullptr};
    if (*evidence.header_state != "known") return {3, nullptr};
    const auto anchor = std::find_if(hand.stream.begin(), hand.stream.end(), [&](const Choice& c) {
        return c.index == anchor_index && c.player == anchor_player;
    });
    if (anchor == hand.stream.end()) return {3, nullptr};
    RichSearch search{line, hand, evidence, *anchor, 3, false, {}, {}, std::nullopt, std::nullopt, preview, {}};
    // Walks the opening round up to the anchor. The first raise is kept and the last is
    // overwritten each time, so a single raise serves as both.
    for (const Choice& c : hand.stream) {
        if (c.index >= anchor_index || betting_round_of(c) != 0 || (c.kind != "bet" && c.kind != "raise")) continue;
        if (evidence.events.at(c.index).amount <= 0) continue;
        if (!search.opening_first) search.opening_first = c.index;
        search.opening_final = c.index;
    }
    std::vector<const Choice*> path;
    rich_chains(search, 0, -1, 0, path, {});
    // The start value 3 means that no chain was found, which is state 0. Any other result is a
    // mask from 0 to 2 and becomes a state from 1 to 3.
    const int64_t state = search.best == 3 ? 0 : state_of(search.best);
    if (preview >= 0) {
        json out = json::array();
        // The map is sorted by event index, so the list comes out in the order of play, with one
        // entry per decision.
        for (const auto& [index, mask] : search.targets) {
            const Choice& c = *std::find_if(hand.stream.begin(), hand.stream.end(),
                                            [&](const Choice& x) { return x.index == index; });
            const Evidence& ev = evidence.events.at(index);
            std::string holding = ev.holding_state, proof = ev.card_proof;
            // From schema 3 on, an uncertain chain hides the proof of its decision: the entry
            // takes the chain's state even if the cards themselves are known. Schema 2 reports the
            // decision's own states.
            if (line.schema >= 3 && mask > 0) holding = proof = mask == 2 ? "unavailable" : "calculating";
            json item = event_record(c, ev);
            item["holding_bucket"] = ev.bucket ? json(*ev.bucket) : json();
            item["holding_state"] = holding;
            item["proof_state"] = proof;
            out.push_back(std::move(item));
        }
        return {state, out};
    }
    // States 2 and 3 have no witness, because the chains behind them are only possible.
    if (!search.found) return {state, nullptr};
    const json& clean = line.clean;
    // The hash covers the normalised line, so a witness is tied to the record that was actually
    // compiled.
    json witness = {{"schema_version", line.schema},
                    {"representative", true},
                    {"line_hash", hud_manifest::canonical_hash(clean)},
                    {"anchor_event_index", anchor_index},
                    {"bindings", json::array()},
                    {"steps", json::array()}};
    const Evidence& ae = evidence.events.at(anchor_index);
    for (const json& b : clean["bindings"]) {
        json binding = {{"role", b["role"]}, {"room", hand.room}, {"player", search.roles.at(b["role"])}};
        if (line.schema >= 3) {
            std::optional<int64_t> at;
            if (b["basis"] == "opening_first_raiser") at = search.opening_first;
            if (b["basis"] == "opening_final_aggressor") at = search.opening_final;
            const bool aggressor = b["anchor_relation"] == "current_aggressor";
            // The event of the aggressor comes from the same source as its name: the price
            // evidence for a priced line, the recorded column otherwise. It stays null for
            // bindings with another relation.
            const auto relation_event = line.priced() ? ae.price_event : ae.aggressor_event;
            // Records how the role was chosen. An opening role carries its raise and round 0; a
            // prior_opponent has no single event behind it, so its event, source order and round
            // are null.
            binding["selector"] = {
                {"basis", b["basis"]},
                {"event_index", at ? json(*at) : json()},
                {"source_order",
                 at && evidence.events.at(*at).source_order ? json(*evidence.events.at(*at).source_order) : json()},
                {"round", b["basis"] == "prior_opponent" ? json() : json(0)},
                {"anchor_relation", b["anchor_relation"]},
                {"anchor_aggressor_event_index", aggressor && relation_event ? json(*relation_event) : json()}};
        }
        witness["bindings"].push_back(binding);
    }
    json refs = json::array();
    // A set, so a decision used twice is listed once, and the references come out by event index.
    // The anchor is put in first but sorts last, as it lies after every step.
    std::set<std::pair<int64_t, std::string>> referenced;
    if (line.priced()) {
        for (const json& b : clean["bindings"]) {
            if (b["anchor_relation"] == "current_aggressor") referenced.insert({anchor_index, anchor_player});
        }
    }
    for (std::size_t i = 0; i < search.first.size(); ++i) {
        const Choice& c = *search.first[i];
        const Evidence& ev = evidence.events.at(c.index);
        const json& raw = clean["steps"][i];
        const bool draw = c.kind == "draw";
        json step = event_record(c, ev);
        step["step_index"] = i;
        step["holding"] = raw["holding"].is_null()
                              ? json()
                              : json{{"bucket", ev.bucket ? json(*ev.bucket) : json()},
                                     {"selector_hash", prior_holding::selector_hash(raw["holding"])}};
        if (line.schema >= 3) {
            step["occurrence"] = draw ? json() : raw["occurrence"];
            step["previous_actor_betting_event_index"] = ev.prev_actor_betting ? json(*ev.prev_actor_betting) : json();
            // Stays null when the player had no earlier betting decision. A 0 would claim that
            // there was one in the opening round.
            json previous_round;
            if (ev.prev_actor_betting) {
                for (const Choice& p : hand.stream) {
                    if (p.index == *ev.prev_actor_betting && p.player == c.player) previous_round = betting_round_of(p);
                }
            }
            step["previous_actor_betting_round"] = previous_round;
        }
        // Only the prices that decided something are referenced: steps that name a facing player
        // and, above, an anchor with a current aggressor. A priced line without either has an
        // empty list.
        if (line.priced() && !draw && raw["facing_actor"] != "any") referenced.insert({c.index, c.player});
        witness["steps"].push_back(step);
    }
    if (line.priced()) {
        for (const auto& [index, player] : referenced) {
            const auto& sha = evidence.events.at(index).price_sha;
            refs.push_back({{"player", player}, {"event_index", index}, {"proof_sha256", sha ? json(*sha) : json()}});
        }
        witness["wager_basis"] = "causal_retained_price_v1";
        witness["source_digest"] = evidence.digest;
        witness["wager_proof_refs"] = refs;
    }
    // Schema 5 names its basis by `actor_basis`, whichever one it uses, so the member of schema 4
    // is taken out again. The proof references stay for a priced line and are absent for the other
    // basis.
    if (line.schema == 5) {
        witness.erase("wager_basis");
        witness["actor_basis"] = clean["actor_basis"];
        witness["source_digest"] = evidence.digest;
        witness["opponent_group_matches"] = json::array();
        // Each match repeats the id, revision and hash of the captured group, so the witness shows
        // by which state of the membership the player was admitted.
        for (const json& inclusion : clean["opponent_groups"]) {
            const json& group = inclusion["group"];
            witness["opponent_group_matches"].push_back({{"role", inclusion["role"]},
                                                         {"alias_id", group["alias_id"]},
                                                         {"alias_revision", group["alias_revision"]},
                                                         {"membership_hash", group["membership_hash"]},
                                                         {"room", hand.room},
                                                         {"player", search.roles.at(inclusion["role"])}});
        }
    }
    return {state, witness};
}

// Builds the lines of schema 2 to 4. The labels come from the stored hands, because a holding
// group of buckets that do not occur would test only the failing side.
std::vector<json> rich_lines(const json& pin, const json& known_labels) {
    const auto with = [](json step, const char* key, json value) {
        step[key] = std::move(value);
        return step;
    };
    // Adds the members that the later schemas have and the schema 1 builder leaves out. Draw steps
    // get no occurrence.
    const auto roles = [&](json step, const char* occurrence = "any") {
        step["holding"] = nullptr;
        if (step["mode"] == "betting") step["occurrence"] = occurrence;
        return step;
    };
    const auto role_line = [&](int schema, json steps, json gaps, json bindings, json classifier = nullptr) {
        json line = {{"schema_version", schema}, {"family", "draw"},     {"bindings", std::move(bindings)},
                     {"steps", std::move(steps)},  {"gaps", std::move(gaps)}, {"anchor_gap", "later"},
                     {"holding_classifier", std::move(classifier)}};
        if (schema == 4) line["wager_basis"] = "causal_retained_price_v1";
        return line;
    };
    const auto rb = [](const char* role, const char* basis, const char* relation) {
        return json{{"role", role}, {"basis", basis}, {"anchor_relation", relation}};
    };
    const json group = {{"mode", "group"},
                        {"holding_group",
                         {{"schema_version", 1},
                          {"name", "Some"},
                          {"holding_classifier", pin},
                          {"buckets", known_labels}}}};
    json held = prior_line({with(betting_step("self", 0, any_action()), "holding", group),
                            with(betting_step("opponent_1", 0, {"raise", "bet"}), "holding", nullptr)},
                           {"later"}, {binding("opponent_1", "live_at_anchor")});
    // The record is built as schema 1 and raised to 2 by hand. Its steps carry a holding member
    // but no occurrence, which the search reads from schema 3 on.
    held["schema_version"] = 2;
    held["holding_classifier"] = pin;
    json facing = roles(betting_step("self", 0, {"call", "fold", "raise"}, "positive", "opponent_1"));
    json first_act = roles(betting_step("opponent_1", 0, {"raise", "call"}), "first_actor_betting_in_round");
    // The lines facing a current aggressor come once with the recorded basis and once with the
    // price basis. Both ways of naming the aggressor, and of being uncertain about it, thus run
    // over the same hands. One line of schema 4 has no facing player at all and shows that the
    // ledger header still counts.
    return {
        held,
        role_line(3, {roles(betting_step("opponent_1", 0, {"raise"}), "first_actor_betting_in_round"), facing},
                  {"later"}, {rb("opponent_1", "prior_opponent", "current_aggressor")}),
        role_line(3, {first_act, roles(draw_step("self", 1))}, {"later"},
                  {rb("opponent_1", "opening_first_raiser", "live")}),
        role_line(3, {roles(betting_step("self", 1, any_action()), "first_actor_betting_in_round")}, json::array(),
                  json::array()),
        role_line(4, {roles(betting_step("opponent_1", 0, {"raise"})), facing}, {"later"},
                  {rb("opponent_1", "prior_opponent", "current_aggressor")}),
        role_line(4, {roles(betting_step("self", 0, any_action()))}, json::array(), json::array()),
        role_line(4, {first_act, roles(betting_step("self", 1, any_action(), "positive", "opponent_1"))}, {"later"},
                  {rb("opponent_1", "opening_final_aggressor", "prior")}),
    };
}

// Lines whose bound opponents must belong to captured groups: `odd` and
// `even` split the room's players; `odd` also lists an account of the
// even half in another room, which must not count here.
std::vector<json> group_lines(const json& odd, const json& even) {
    const auto roles = [](json step, const char* occurrence = "any") {
        step["holding"] = nullptr;
        if (step["mode"] == "betting") step["occurrence"] = occurrence;
        return step;
    };
    const auto rb = [](const char* role, const char* basis, const char* relation) {
        return json{{"role", role}, {"basis", basis}, {"anchor_relation", relation}};
    };
    // Each line names its basis explicitly, as schema 5 covers both. The classifier is null, so
    // the lines apply to every draw game.
    const auto line5 = [](const char* basis, json steps, json gaps, json bindings, json groups) {
        return json{{"schema_version", 5},   {"family", "draw"},         {"actor_basis", basis},
                    {"bindings", bindings},  {"steps", steps},           {"gaps", gaps},
                    {"anchor_gap", "later"}, {"holding_classifier", nullptr}, {"opponent_groups", groups}};
    };
    const auto in = [](const char* role, const json& group) { return json{{"role", role}, {"group", group}}; };
    json facing = roles(betting_step("self", 0, {"call", "fold", "raise"}, "positive", "opponent_1"));
    json raised = roles(betting_step("opponent_1", 0, {"raise"}), "first_actor_betting_in_round");
    // The first two lines use one group under each basis. The third binds two opponents to
    // opposite halves of the players, so a chain needs one account from each.
    return {
        line5("recorded_actor_v3", {raised, facing}, {"later"}, {rb("opponent_1", "prior_opponent", "current_aggressor")},
              {in("opponent_1", odd)}),
        line5("causal_retained_price_v1", {roles(betting_step("opponent_1", 0, {"raise"})), facing}, {"later"},
              {rb("opponent_1", "prior_opponent", "current_aggressor")}, {in("opponent_1", even)}),
        line5("recorded_actor_v3",
              {roles(betting_step("opponent_1", 0, {"raise", "bet"})), roles(betting_step("opponent_2", 0, any_action()))},
              {"later"}, {rb("opponent_1", "opening_first_raiser", "prior"), rb("opponent_2", "prior_opponent", "live")},
              {in("opponent_1", odd), in("opponent_2", even)}),
    };
}

// Damages part of the evidence on purpose, reads back what is left and compares state, witness and
// preview with the enumeration. It has to damage before reading, since read_hands and
// read_evidence take a copy that later changes do not reach.
TEST(PriorLineOracle, LaterSchemasEqualAPlainEnumerationWithUncertainty) {
    TempDir dir;
    store::Store store(dir.file("hands.sqlite3"), nullptr, false);
    import_shared_stars(store);
    std::mt19937 random(61);
    json generated = json::array();
    for (int i = 0; i < GENERATED / 8; ++i) generated.push_back(generated_hand(random, i));
    ASSERT_EQ(import_hands(store, generated, 2).imported, GENERATED / 8);
    core::Connection& db = *store.db;
    // Some hands wait for research work, some for their price ledger; one
    // ledger header is bound to another source.
    db.exec("INSERT INTO stat_research_pending(hand_row_id,revision) SELECT id,1 FROM hands WHERE id%17=3");
    // OR IGNORE allows for a hand that is queued already. The remainders 17, 13, 11 and those
    // further down share no factor, so the kinds of damage overlap in some hands and stand alone
    // in others.
    db.exec("INSERT OR IGNORE INTO causal_wager_pending(hand_row_id,revision) SELECT id,1 FROM hands WHERE id%13=5");
    db.exec("DELETE FROM causal_wager_hands WHERE hand_row_id%11=7");
    // Evidence missing for single decisions and refused for whole hands,
    // written past the side tables' own triggers (which would otherwise
    // queue the hands again) and with the layout restored afterwards.
    std::vector<std::string> triggers;
    {
        // Keeps the full definitions, not just the names, so that the same triggers can be created
        // again afterwards. Entries without SQL text could not be recreated and are left out.
        auto select = db.prepare("SELECT sql FROM sqlite_schema WHERE type='trigger' AND sql IS NOT NULL");
        while (select.step()) triggers.push_back(select.column_text(0));
    }
    for (const auto& text : triggers) {
        // "TRIGGER " has 8 characters, so the name starts right after it and ends at the next
        // space. From "CREATE TRIGGER t1 AFTER" this takes "t1".
        const auto name_start = text.find("TRIGGER ") + 8;
        db.exec("DROP TRIGGER " + text.substr(name_start, text.find(' ', name_start) - name_start));
    }
    // Takes away single price rows while the ledger header stays known, so uncertainty arises at
    // some decisions of a hand and not at others. The next statement does the same to the research
    // rows.
    db.exec("DELETE FROM causal_wager_decisions WHERE (hand_row_id+event_index)%23=4");
    db.exec("DELETE FROM stat_research_decisions WHERE (hand_row_id*7+event_index)%19=0");
    db.exec("UPDATE stat_research_hands SET state='unavailable' WHERE hand_row_id%29=2");
    // Extra event rows whose index is a fraction, a text, a blob or out of
    // range refuse their hands' streams.
    db.exec("CREATE TEMP TABLE damaged_events AS SELECT e.* FROM line_prefix_events e WHERE e.hand_row_id%11=4 AND "
            "e.event_index=(SELECT MIN(f.event_index) FROM line_prefix_events f WHERE f.hand_row_id=e.hand_row_id)");
    // The row id modulo 5 picks one of five kinds of damage: 2.5, a text, a blob, -1 and 4096. The
    // last two are whole numbers just outside the range of 0 to 4095. SQLite keeps the first three
    // as they are, since it does not force a value into a column's declared type when the
    // conversion would lose something.
    db.exec("UPDATE damaged_events SET event_index=CASE hand_row_id%5 WHEN 0 THEN 2.5 WHEN 1 THEN 'late' WHEN 2 "
            "THEN x'01' WHEN 3 THEN -1 ELSE 4096 END");
    // The damaged copy joins the sound rows and does not replace them. The hand still has its full
    // stream, so only the check for damage can refuse it.
    db.exec("INSERT INTO line_prefix_events SELECT * FROM damaged_events");
    db.exec("DROP TABLE damaged_events");
    for (const auto& text : triggers) db.exec(text);
    prior_lines::assert_storage(db);

    const auto hands = read_hands(db);
    const auto evidence = read_evidence(db);
    int damaged_sound = 0;  // hands refused only for a damaged event row
    for (const auto& [id, hand] : evidence) {
        // Counts hands that would be in order but for the damaged row. Others would be refused
        // anyway and prove nothing about this check, hence the lower bound of 10.
        damaged_sound += hand.damaged_index && hand.header_state == "known" && hand.header_digest == hand.digest;
    }
    EXPECT_GE(damaged_sound, 10);
    const json pin = holding_composition::pin_for("draw", "deuce_triple", "legacy.deuce_triple.v1");
    json labels = json::array();
    {
        auto select = db.prepare("SELECT rd.context,h.family,h.variant,h.ruleset_id FROM stat_research_decisions rd "
                                 "JOIN hands h ON h.id=rd.hand_row_id WHERE h.variant='deuce_triple'");
        // Up to six different labels, enough to match some hands and miss others. The set also
        // fixes their order.
        std::set<std::string> seen;
        while (select.step() && seen.size() < 6) {
            const auto summary = holding_composition::summarize_text(select.column_text(0), select.column_text(1),
                                                                     select.column_text(2), select.column_text(3));
            if (summary.state == "known") seen.insert(summary.label);
        }
        for (const auto& label : seen) labels.push_back(label);
    }
    // Keeps the group from having an empty bucket list if no holding could be classified.
    if (labels.empty()) labels.push_back("2\u20137 7\u20135 low");

    // Two saved groups splitting the busiest room's players.
    std::string room;
    Members odd_members, even_members;
    {
        room = db.query_text("SELECT room FROM hands GROUP BY room ORDER BY COUNT(*) DESC LIMIT 1").value_or("");
        auto select = db.prepare("SELECT DISTINCT player FROM line_prefix_events e JOIN hands h ON "
                                 "h.id=e.hand_row_id WHERE h.room=?1 ORDER BY player");
        select.bind(1, room);
        // Sorting the players first makes the split repeatable. Positions 0, 2, 4 go to the even
        // group and 1, 3, 5 to the odd one, so no account of this room is in both.
        for (int i = 0; select.step(); ++i) (i % 2 ? odd_members : even_members).emplace_back(room, select.column_text(0));
        ASSERT_GE(even_members.size(), 3u);
        // The first even player is also listed in the odd group, under a room that the test does
        // not query. If the room were left out of the comparison, that player would wrongly pass
        // as odd.
        odd_members.emplace_back("Elsewhere", even_members.front().second);
    }
    const json odd_alias = group_alias("odd", odd_members, "Odd seats");
    const json even_alias = group_alias("even", even_members, "Even seats");
    save_alias(db, odd_alias);
    save_alias(db, even_alias);
    std::vector<json> all_lines = rich_lines(pin, labels);
    for (json& line : group_lines(capture_of(odd_alias), capture_of(even_alias))) all_lines.push_back(std::move(line));

    std::map<int64_t, int> states;
    std::map<int64_t, int> group_states;
    std::map<std::string, int> previewed_kinds;
    int witnesses = 0;
    // Each line runs with the read index of damaged event rows, then without
    // it, where each proof scans its hand's rows: the same answers.
    for (const bool read_index : {true, false}) {
        // The first pass runs with the index, the second without it. The drop comes after the
        // whole first pass, so every line is tried both ways, and the index is not needed again in
        // this store.
        if (!read_index) db.exec("DROP INDEX prior_line_event_faults");
        for (const json& raw : all_lines) {
            const json clean = prior_lines::normalize(raw);
            // A line with captured groups runs in one admitted room.
            std::string only_room;
            if (clean["schema_version"] == 5) {
                // Runs before the line is compiled, with the single room that the query is then
                // limited to. The enumeration needs no such step, as it reads the members from the
                // captured line itself.
                prior_opponent_groups::preflight(db, prior_opponent_groups::dependencies({clean}), room);
                only_room = " WHERE context_hand.room=" + quoted_text(room);
            }
            RichLine line{clean, clean["schema_version"].get<int>(), read_line(clean)};
            std::vector<core::SqlValue> args;
            const std::string state = prior_lines::compile(clean, args);
            const std::string anchors =
                " FROM decision_facts ctx JOIN hands context_hand ON context_hand.id=ctx.hand_row_id" + only_room;
            // The plan is taken while `args` holds the arguments of the state alone. After the
            // witness has been compiled the list is longer and would no longer fit this statement.
            const std::string plan = oracle_plan(db, "SELECT " + state + anchors, args);
            // An exact match in both directions: the index must appear in the first pass and must
            // not in the second. Otherwise both passes could run the same plan, and the comparison
            // of the two would show nothing.
            EXPECT_EQ(plan.find("prior_line_event_faults") != std::string::npos, read_index) << clean.dump();
            const std::string witness = prior_lines::compile(clean, args, "ctx", "context_hand", true);
            auto select =
                db.prepare("SELECT ctx.hand_row_id,ctx.event_index,ctx.player," + state + "," + witness + anchors);
            for (std::size_t i = 0; i < args.size(); ++i) select.bind(static_cast<int>(i + 1), args[i]);
            int failures = 0;
            while (select.step()) {
                const int64_t row = select.column_int64(0);
                auto [want_state, want_witness] = rich_expected(line, hands.at(row), evidence.at(row),
                                                                select.column_int64(1), select.column_text(2));
                const int64_t got_state = select.column_int64(3);
                const auto text = select.column_value(4);
                json got_witness =
                    std::holds_alternative<std::string>(text) ? json::parse(std::get<std::string>(text)) : json();
                // The generation belongs to the database and not to the hand, so the enumeration
                // cannot derive it. It is checked against the current value and then removed, so
                // that the rest can be compared whole.
                if (got_witness.is_object() && line.priced()) {
                    EXPECT_EQ(got_witness["causal_wager_generation"], causal_wager_projection::generation(db));
                    got_witness.erase("causal_wager_generation");
                }
                if ((got_state != want_state || got_witness != want_witness) && ++failures <= 3) {
                    ADD_FAILURE() << clean.dump() << "\nanchor " << row << "/" << select.column_int64(1) << " "
                                  << select.column_text(2) << ": state " << got_state << " expected " << want_state
                                  << "\nwitness " << got_witness.dump() << "\nexpected " << want_witness.dump();
                }
                ++states[want_state];
                if (line.schema == 5) ++group_states[want_state];
                witnesses += want_witness.is_null() ? 0 : 1;
            }
            EXPECT_EQ(failures, 0) << clean.dump();

            // The preview of the first step with a selector, else of the last
            // step, under the game's classifier.
            int preview = static_cast<int>(clean["steps"].size()) - 1;
            // Prefers a step with a selector, because there it shows that the selector is left out
            // of the listing. The search stops at the first one.
            for (std::size_t i = 0; i < clean["steps"].size(); ++i) {
                if (!clean["steps"][i].value("holding", json()).is_null()) {
                    preview = static_cast<int>(i);
                    break;
                }
            }
            const json& own = clean.value("holding_classifier", json());
            RichLine previewed = line;
            // Only the copy for the preview gets the classifier. A line without one then has its
            // preview limited to the pinned game, while the state and witness above covered all
            // draw games.
            previewed.clean["holding_classifier"] = pin;
            // Skips the preview alone. The comparison of state and witness for this line is
            // already done.
            if (!own.is_null() && own != pin) continue;
            std::vector<core::SqlValue> preview_args;
            const std::string listing =
                prior_lines::preview_json_sql(clean, preview_args, preview, pin, "ctx", "context_hand");
            auto previews =
                db.prepare("SELECT ctx.hand_row_id,ctx.event_index,ctx.player," + listing +
                           " FROM decision_facts ctx JOIN hands context_hand ON context_hand.id=ctx.hand_row_id" +
                           only_room);
            for (std::size_t i = 0; i < preview_args.size(); ++i) {
                previews.bind(static_cast<int>(i + 1), preview_args[i]);
            }
            int preview_failures = 0;
            while (previews.step()) {
                const int64_t row = previews.column_int64(0);
                const json want = rich_preview(previewed, hands.at(row), evidence.at(row), previews.column_int64(1),
                                               previews.column_text(2), preview);
                const json got = json::parse(previews.column_text(3));
                if (got != want && ++preview_failures <= 3) {
                    ADD_FAILURE() << "preview of step " << preview << " of " << clean.dump() << "\nanchor " << row
                                  << "/" << previews.column_int64(1) << "\n"
                                  << got.dump() << "\nexpected " << want.dump();
                }
                // Sorts the expected lists into three kinds. Entries for real decisions carry a
                // player and the sentinel a null, so the first element is enough to tell them
                // apart.
                ++previewed_kinds[want.empty() ? "empty" : want[0]["player"].is_null() ? "sentinel" : "targets"];
            }
            EXPECT_EQ(preview_failures, 0) << clean.dump();
        }
    }
    // Each kind of preview must occur more than 50 times over both passes; otherwise the
    // comparison could pass without having met it.
    for (const char* kind : {"empty", "sentinel", "targets"}) EXPECT_GT(previewed_kinds[kind], 50) << kind;
    // Every state occurs, and known chains carry witnesses.
    for (int64_t s = 0; s <= 3; ++s) EXPECT_GT(states[s], 50) << "state " << s;
    EXPECT_GT(witnesses, 500);
    // The groups leave every state reachable.
    for (int64_t s = 0; s <= 3; ++s) EXPECT_GT(group_states[s], 5) << "state " << s << " with groups";
}

// A file without the read indexes of the stream rows (older, or with them
// dropped) gets them back when a store opens it.
TEST(PriorLineOracle, TheReadIndexesOfTheStreamRowsReturnWhenAStoreOpens) {
    // Drops the indexes in one store, closes it and opens the same file again. The first round of
    // checks matters: it shows that the names are right and that the indexes existed before they
    // were dropped.
    TempDir dir;
    const std::string path = dir.file("hands.sqlite3");
    const char* const names[] = {"prior_line_event_faults", "line_stream_proof", "line_stream_faults"};
    // Also asks for the table, so an index of the same name on another table does not count.
    const auto has_index = [](core::Connection& db, const std::string& name) {
        return db.query_int64("SELECT COUNT(*) FROM sqlite_schema WHERE type='index' AND name='" + name +
                              "' AND tbl_name='line_prefix_events'") == 1;
    };
    {
        store::Store store(path, nullptr, false);
        import_shared_stars(store);
        for (const char* name : names) {
            EXPECT_TRUE(has_index(*store.db, name)) << name;
            store.db->exec("DROP INDEX " + std::string(name));
        }
        // The first store has to let go of the file before the second one opens it, so that the
        // second starts from what was saved.
        store.close();
    }
    store::Store reopened(path, nullptr, false);
    for (const char* name : names) EXPECT_TRUE(has_index(*reopened.db, name)) << name;
    // The rebuilt indexes must agree with their rows, which the existence check above does not
    // show.
    EXPECT_EQ(reopened.db->query_text("PRAGMA integrity_check"), "ok");
}


// ---- bound opponents --------------------------------------------------------

// A bound-opponent line read once: roles in slot order, steps with named
// actors, clauses by frame (-1: the anchor).
struct BoundClause {
    // One condition on a bound opponent at one frame, that is, at a step's event or at the anchor.
    // An empty optional means that the clause leaves this aspect open.
    std::string role, presence;
    // The least and greatest number of opponents at the table, both ends included.
    std::optional<std::pair<int64_t, int64_t>> table;
    // The opponent's complete list of draw counts before the frame, in order. An empty list is a
    // condition too: no draw so far.
    std::optional<std::vector<int64_t>> draws;
    std::optional<bool> hero;
};

// A chronology guard: the choices allowed strictly between two events
// (none listed: any), and whether a raise may lie there.
struct Guard {
    // A missing set allows everything, whereas an empty one would allow nothing between the two
    // events.
    std::optional<std::set<std::string>> allowed;
    bool no_raise = false;
};

struct Guards {
    // One occurrence per step and one guard per gap, so gaps[i] covers the stretch from step i to
    // step i + 1.
    std::vector<std::string> occurrences;
    std::vector<Guard> gaps;
    Guard anchor;
    std::vector<int64_t> rounds;  // checked through before the anchor
};

struct BoundLine {
    std::vector<std::pair<std::string, std::string>> roles;  // basis, relation
    // From a role's name to its position. Accounts are kept in a vector by position, and steps and
    // clauses look theirs up through this map.
    std::map<std::string, std::size_t> slot;
    Line base;
    std::map<int64_t, std::vector<BoundClause>> clauses;
    // Present only when the record has a sequence part. Without it neither guards nor occurrences
    // are tested.
    std::optional<Guards> guards;
};

Guard read_guard(const json& value) {
    Guard out;
    if (!value["allowed_actions"].is_null()) out.allowed = value["allowed_actions"].get<std::set<std::string>>();
    out.no_raise = value["no_raise"];
    return out;
}

BoundLine read_bound(const json& clean) {
    BoundLine out;
    for (const json& b : clean["bindings"]) {
        // The size is read before the role is appended, so it is the position that the role is
        // about to take.
        out.slot[b["role"]] = out.roles.size();
        out.roles.emplace_back(b["basis"], b["anchor_relation"]);
    }
    out.base = read_line(clean);
    for (const json& c : clean["bound_context"]) {
        BoundClause clause{c["role"], c["presence"], {}, {}, {}};
        if (!c["table_opponents"].is_null()) clause.table = {c["table_opponents"]["min"], c["table_opponents"]["max"]};
        if (!c["draw_history"].is_null()) clause.draws = c["draw_history"].get<std::vector<int64_t>>();
        if (c.contains("hero") && !c["hero"].is_null()) clause.hero = c["hero"].get<bool>();
        // A step's clause carries the step number, the anchor's clause a string. Since steps count
        // from 0, -1 is free for the anchor.
        out.clauses[c["at"].is_string() ? -1 : c["at"].get<int64_t>()].push_back(std::move(clause));
    }
    if (clean.contains("sequence")) {
        const json& sequence = clean["sequence"];
        Guards guards{sequence["occurrences"].get<std::vector<std::string>>(), {}, read_guard(sequence["anchor_gap"]), {}};
        for (const json& gap : sequence["gaps"]) guards.gaps.push_back(read_guard(gap));
        guards.rounds = sequence["checked_through_rounds"].get<std::vector<int64_t>>();
        out.guards = std::move(guards);
    }
    return out;
}

// Two choices without a clock compare as equal, and an empty clock sorts before every number. The
// round tests below follow from that.
std::optional<int64_t> clock_of(const Choice& c) { return c.phase ? c.phase : c.betting_round; }

// Both conditions must hold for every choice strictly between the two events. The second rejects
// only raises; a bet passes unless the allowed set leaves it out.
bool guard_holds(const Guard& guard, const std::vector<Choice>& before, int64_t left, int64_t right) {
    for (const Choice& c : before) {
        if (c.index <= left || c.index >= right) continue;
        if (guard.allowed && guard.allowed->count(c.kind) == 0) return false;
        if (guard.no_raise && c.kind == "raise") return false;
    }
    return true;
}

// Whether post-draw round `r` was checked through before the anchor: 0 no,
// 1 yes, 3 unavailable, for a hand whose money ledger is known. Nobody in
// the generated hands is ever all-in, so a live account without a check
// is never exempt.
int round_state(const std::vector<Choice>& before, const Choice& anchor, int64_t r) {
    std::vector<const Choice*> rows;
    for (const Choice& c : before) {
        if (c.kind != "draw" && clock_of(c) == r) rows.push_back(&c);
    }
    for (const Choice* c : rows) {
        // One recorded action other than a check settles it: the round was not checked through.
        // This comes before the tests for missing evidence, because nothing missing could undo it.
        if (c->kind != "check") return 0;
    }
    // A round that the anchor is still in, or has not reached, is not finished, and one without
    // any decision on record cannot be judged. Both are unavailable.
    if (clock_of(anchor) <= r || rows.empty()) return 3;
    // The first decision shows who was in the round. With Ann and Bob at the table and a check
    // from each, the answer is 1; with Ann's check alone on record, Bob's is missing and the
    // answer is 3.
    std::set<std::string> roster = rows.front()->live;
    roster.insert(rows.front()->player);
    std::map<std::string, int> checks;
    for (const Choice* c : rows) {
        std::set<std::string> table = c->live;
        table.insert(c->player);
        // In a round that is checked through, nobody faces a bet, nobody acts twice and the table
        // stays the same. A row that breaks this contradicts the checks, so the record is not
        // relied on.
        if (c->facing_bet != 0 || ++checks[c->player] > 1 || table != roster) return 3;
    }
    for (const std::string& player : roster) {
        if (checks.count(player) == 0) return 3;
    }
    // One player alone cannot check a round through with anybody, so the condition fails and is
    // not marked as unknown.
    return checks.size() < 2 ? 0 : 1;
}

// The step's sequence occurrence at candidate `c`: nullopt when it fails,
// else its mask (a last decision in a round still open at the anchor is
// unavailable).
std::optional<int> occurrence_mask(const std::string& occurrence, const std::vector<Choice>& before, const Choice& c,
                                   const Choice& anchor) {
    if (occurrence == "any") return 0;
    const bool first = occurrence == "first_actor_betting_in_round";
    for (const Choice& q : before) {
        if (q.player != c.player || q.kind == "draw" || clock_of(q) != clock_of(c)) continue;
        // A first decision fails if the player has an earlier one in the same round, a last
        // decision if there is a later one. Draws and other players' choices do not count.
        if (first ? q.index < c.index : q.index > c.index) return std::nullopt;
    }
    // A last decision in the anchor's own round may be followed by another one after the anchor.
    // With the player's raise and the anchor both in round 0 the mask is therefore 2; with the
    // anchor in round 1 it is 0.
    return first || clock_of(c) < clock_of(anchor) ? 0 : 2;
}

// The player who decides at the frame is in the hand by that fact, whether or not the recorded set
// names it.
bool live_at(const std::string& player, const Choice& frame) {
    return player == frame.player || frame.live.count(player) > 0;
}

// The clause mask at one frame for the accounts `slots` (0 known, 2
// unknown), or nullopt when some known clause fails.
std::optional<int> clause_mask(const std::vector<BoundClause>& clauses, const BoundLine& line,
                               const std::vector<std::string>& slots, const std::vector<Choice>& before,
                               const Choice& frame, const std::string& subject, const std::string& hero) {
    // An unknown clause raises the mask but does not end the loop, because a later clause may
    // still be known to fail, and that would drop the candidate altogether.
    int mask = 0;
    for (const BoundClause& clause : clauses) {
        const std::string& opponent = slots[line.slot.at(clause.role)];
        if (clause.hero) {
            // Without a recorded hero nobody can say whether the opponent is it, so both true and
            // false become unknown.
            if (hero.empty()) {
                mask = 2;
            } else if ((opponent == hero) != *clause.hero) {
                return std::nullopt;
            }
        }
        if (clause.presence == "live" && !live_at(opponent, frame)) return std::nullopt;
        // Asks for a recorded fold before the frame. Being absent from the live players is not
        // enough.
        if (clause.presence == "folded" &&
            std::none_of(before.begin(), before.end(), [&](const Choice& c) {
                return c.player == opponent && c.kind == "fold" && c.index < frame.index;
            })) {
            return std::nullopt;
        }
        // Counts everyone at the table except the line's subject, who need not be the one deciding
        // here. With Ann, Bob and Cy live and Ann as subject, the count is 2, whoever acts at this
        // frame.
        if (clause.table) {
            std::set<std::string> others = frame.live;
            others.insert(frame.player);
            others.erase(subject);
            const auto n = static_cast<int64_t>(others.size());
            if (n < clause.table->first || n > clause.table->second) return std::nullopt;
        }
        if (clause.draws) {
            std::vector<int64_t> counts;
            std::set<int64_t> rounds;
            bool null_count = false;
            for (const Choice& c : before) {
                if (c.index >= frame.index || c.player != opponent || c.kind != "draw") continue;
                if (c.draw_count) counts.push_back(*c.draw_count);
                null_count = null_count || !c.draw_count;
                if (c.draw_round) rounds.insert(*c.draw_round);
            }
            // The last draw round that must be on record. At a draw of round 2 the opponent has
            // only round 1 behind it, while at a betting decision in round 2 it has rounds 1 and
            // 2.
            const std::optional<int64_t> last =
                frame.kind == "draw" ? (frame.draw_round ? std::optional<int64_t>(*frame.draw_round - 1) : std::nullopt)
                                     : clock_of(frame);
            // An opponent who is out of the hand draws no more, so its record is taken as
            // complete. For a live one, each round from 1 to the last must appear, or the history
            // has a hole.
            bool known = !live_at(opponent, frame);
            if (!known && last) {
                known = true;
                for (int64_t r = 1; r <= *last; ++r) known = known && rounds.count(r) > 0;
            }
            // A hole makes the clause unknown even if the counts seen so far already differ. Only
            // a complete history can fail, either by other counts or by a draw whose count was not
            // recorded.
            if (!known) {
                mask = 2;
            } else if (null_count || counts != *clause.draws) {
                return std::nullopt;
            }
        }
    }
    return mask;
}

// The recorded opening-round raisers' events before the anchor.
std::vector<const Choice*> opening_raises(const std::vector<Choice>& before) {
    // Keeps the order of play, so the first entry is the opener, the second the next raiser and
    // the last the final aggressor.
    std::vector<const Choice*> out;
    for (const Choice& c : before) {
        if ((c.kind == "bet" || c.kind == "raise") && clock_of(c) == 0) out.push_back(&c);
    }
    return out;
}

// Whether `player` may take the role, and its mask.
std::optional<int> role_mask(const std::pair<std::string, std::string>& role, const std::string& player,
                             const std::vector<Choice>& before, const Choice& anchor) {
    const auto& [basis, relation] = role;
    // The opening raises are looked up again for each account tried. A prior_opponent matches no
    // branch below and accepts every account, with only the relation left to narrow it.
    const auto raises = opening_raises(before);
    if (basis == "original_opener" || basis == "opening_first_raiser") {
        if (raises.empty() || raises.front()->player != player) return std::nullopt;
    }
    if (basis == "opening_final_aggressor" && (raises.empty() || raises.back()->player != player)) return std::nullopt;
    // Two raises are needed, and the second must be this player's. Who made the first is not
    // asked.
    if (basis == "opening_three_bettor" && (raises.size() < 2 || raises[1]->player != player)) return std::nullopt;
    if (basis == "opening_caller") {
        // The call must come after the first raise, and the player must not have bet or raised
        // before it. If Ann raises and Bob calls, Bob is a caller, and he stays one if he raises
        // later.
        bool found = false, raised = false;
        for (const Choice& c : before) {
            if (clock_of(c) != 0 || c.player != player || c.kind == "draw") continue;
            if (c.kind == "bet" || c.kind == "raise") raised = true;
            if (c.kind == "call" && !raised && !raises.empty() && c.index > raises.front()->index) found = true;
        }
        if (!found) return std::nullopt;
    }
    if (relation == "live" && !live_at(player, anchor)) return std::nullopt;
    int mask = 0;
    // The role can be asked for by the basis or by the relation, and both mean the same test. A
    // recorded aggressor decides it; without one, an earlier raise in the anchor's round makes the
    // player possible, with mask 2.
    if (basis == "current_aggressor" || relation == "current_aggressor") {
        if (anchor.kind == "draw" || anchor.facing_bet <= 0 || !live_at(player, anchor)) return std::nullopt;
        if (anchor.aggressor) {
            if (*anchor.aggressor != player) return std::nullopt;
        } else {
            const bool raised = std::any_of(before.begin(), before.end(), [&](const Choice& c) {
                return c.player == player && (c.kind == "bet" || c.kind == "raise") && clock_of(c) == clock_of(anchor);
            });
            if (!raised) return std::nullopt;
            mask = 2;
        }
    }
    return mask;
}

struct BoundOutcome {
    int64_t state = 0;
    // The chain's events and then the accounts in slot order. A pair compares its first member
    // first, which gives just the order in which witnesses are preferred.
    std::optional<std::pair<std::vector<int64_t>, std::vector<std::string>>> witness;
};

// Every assignment of pairwise distinct accounts, then every chain of steps
// for it: the least mask of the complete chains, and the earliest fully
// known one by its events and then its accounts.
BoundOutcome bound_expected(const BoundLine& line, const std::vector<Choice>& before, const Choice& anchor,
                            const std::vector<std::string>& accounts, const std::string& hero) {
    BoundOutcome out;
    std::optional<int> best;
    const std::string& subject = anchor.player;
    std::vector<std::string> slots(line.roles.size());
    std::vector<int64_t> path;
    // Every chain shares the rounds' mask; a round not checked through
    // removes them all.
    int rounds_mask = 0;
    for (const int64_t r : line.guards ? line.guards->rounds : std::vector<int64_t>()) {
        const int round = round_state(before, anchor, r);
        // A round known not to be checked through rules out every chain, so the default outcome,
        // state 0 without a witness, is returned before the search begins.
        if (round == 0) return out;
        rounds_mask = std::max(rounds_mask, round == 1 ? 0 : 2);
    }
    // Fills the roles one after another and starts the walk when all are set. It is a
    // std::function because a lambda has no name by which to call itself. Unlike the searches
    // above, the accounts are fixed first, and the steps then have to fit them.
    const std::function<void(std::size_t, int)> choose = [&](std::size_t role, int mask) {
        if (role == line.roles.size()) {
            const std::function<void(std::size_t, int64_t, int)> walk = [&](std::size_t i, int64_t last, int m) {
                if (i == line.base.steps.size()) {
                    // gap_holds expects a Hand but reads only its stream, so the remaining members
                    // can be left empty.
                    if (!gap_holds(line.base.anchor_gap, Hand{{}, {}, {}, before}, last, anchor)) return;
                    if (line.guards && !guard_holds(line.guards->anchor, before, last, anchor.index)) return;
                    const auto clauses = line.clauses.count(-1) ? line.clauses.at(-1) : std::vector<BoundClause>();
                    const auto anchor_mask = clause_mask(clauses, line, slots, before, anchor, subject, hero);
                    if (!anchor_mask) return;
                    const int total = std::max({m, *anchor_mask, rounds_mask});
                    best = best ? std::min(*best, total) : total;
                    // Only chains without any doubt compete for the witness. Accounts are tried in
                    // the outer loop, so the first chain found need not be the earliest, and each
                    // one has to be compared with the best so far. For a line without steps the
                    // events are empty and the accounts alone decide.
                    if (total == 0) {
                        auto candidate = std::make_pair(path, slots);
                        if (!out.witness || candidate < *out.witness) out.witness = candidate;
                    }
                    return;
                }
                const Step& step = line.base.steps[i];
                for (const Choice& c : before) {
                    if (c.index <= last || !step_fits(step, c)) continue;
                    const std::string actor = step.actor == "self" ? subject : slots[line.slot.at(step.actor)];
                    if (c.player != actor) continue;
                    if (i > 0 && !gap_holds(line.base.gaps[i - 1], Hand{{}, {}, {}, before}, last, c)) continue;
                    int step_mask = 0;
                    if (line.guards) {
                        if (i > 0 && !guard_holds(line.guards->gaps[i - 1], before, last, c.index)) continue;
                        const auto occurring = occurrence_mask(line.guards->occurrences[i], before, c, anchor);
                        if (!occurring) continue;
                        step_mask = *occurring;
                    }
                    if (!step.draw && step.facing_actor != "any") {
                        const std::string facing =
                            step.facing_actor == "self" ? subject : slots[line.slot.at(step.facing_actor)];
                        // A recorded aggressor must be the named one. If none is recorded, the
                        // named player must be live and have raised earlier in the same round, and
                        // the step is then unknown.
                        if (c.aggressor) {
                            if (*c.aggressor != facing) continue;
                        } else {
                            const bool raised = std::any_of(before.begin(), before.end(), [&](const Choice& q) {
                                return q.index < c.index && q.player == facing && live_at(facing, c) &&
                                       (q.kind == "bet" || q.kind == "raise") && clock_of(q) == clock_of(c);
                            });
                            if (!raised) continue;
                            step_mask = 2;
                        }
                    }
                    const auto clauses = line.clauses.count(static_cast<int64_t>(i))
                                             ? line.clauses.at(static_cast<int64_t>(i))
                                             : std::vector<BoundClause>();
                    // The frame of a step's clauses is the chosen event, so presence, table size
                    // and draws are judged as they stood then and not at the anchor.
                    const auto frame_mask = clause_mask(clauses, line, slots, before, c, subject, hero);
                    if (!frame_mask) continue;
                    path.push_back(c.index);
                    walk(i + 1, c.index, std::max({m, step_mask, *frame_mask}));
                    path.pop_back();
                }
            };
            walk(0, -1, mask);
            return;
        }
        // Only the first `role` slots are compared. The slots behind them may still hold names
        // from an earlier attempt and do not count as taken.
        for (const std::string& account : accounts) {
            if (account == subject || std::find(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(role),
                                                account) != slots.begin() + static_cast<std::ptrdiff_t>(role)) {
                continue;
            }
            const auto m = role_mask(line.roles[role], account, before, anchor);
            if (!m) continue;
            slots[role] = account;
            choose(role + 1, std::max(mask, *m));
        }
    };
    choose(0, 0);
    // The best mask plus one is the state. No assignment or no chain leaves `best` empty, which is
    // state 0.
    out.state = best ? *best + 1 : 0;
    return out;
}

// Adds the members that the bound schemas have beyond the schema 1 builder. The occurrence stays
// "any", since schema 7 states its occurrences in a separate part.
json bound_step(json step) {
    step["holding"] = nullptr;
    if (step["mode"] == "betting") step["occurrence"] = "any";
    return step;
}

// Wraps the parts as schema 6 with the recorded basis, no classifier and no groups, so the
// bindings, clauses, steps and gaps decide alone.
json bound(json bindings, json steps, json gaps, json clauses, const std::string& anchor_gap = "later") {
    return {{"schema_version", 6},       {"family", "draw"},          {"actor_basis", "recorded_actor_v3"},
            {"bindings", bindings},      {"steps", steps},            {"gaps", gaps},
            {"anchor_gap", anchor_gap},  {"holding_classifier", nullptr}, {"opponent_groups", json::array()},
            {"bound_context", clauses}};
}

// `line` with chronology guards: occurrences per step, gap guards and the
// anchor guard as {allowed_actions, no_raise}.
json sequenced(json line, json occurrences, json gaps, json anchor, json rounds = json::array()) {
    // Takes a schema 6 line and raises it to 7. There has to be one occurrence per step and one
    // guard per gap, so a line without steps passes empty arrays for both.
    line["schema_version"] = 7;
    line["sequence"] = {{"schema_version", 1},
                        {"occurrences", std::move(occurrences)},
                        {"gaps", std::move(gaps)},
                        {"anchor_gap", std::move(anchor)},
                        {"checked_through_rounds", std::move(rounds)}};
    return line;
}

json guard(json allowed, bool no_raise) { return {{"allowed_actions", std::move(allowed)}, {"no_raise", no_raise}}; }

json named(const std::string& role, const std::string& basis, const std::string& relation = "prior") {
    return {{"role", role}, {"basis", basis}, {"anchor_relation", relation}};
}

std::vector<json> bound_lines() {
    const json live = {{"presence", "live"}};
    // The first lines have no steps, so their state depends on the roles and on the clauses at the
    // anchor alone. Those after them add steps with clauses at single events, and the sequenced
    // ones add guards, occurrences and checked-through rounds on top.
    return {
        // Root-only: two distinct live opponents, one of them the hero.
        bound({named("a", "prior_opponent", "live"), named("b", "prior_opponent")}, json::array(), json::array(),
              {bound_clause("anchor", "a", {{"hero", true}}), bound_clause("anchor", "b", live)}),
        bound({named("opener", "original_opener", "live")}, json::array(), json::array(),
              {bound_clause("anchor", "opener", {{"draw_history", {2}}})}),
        bound({named("three", "opening_three_bettor"), named("caller", "opening_caller")}, json::array(), json::array(),
              {bound_clause("anchor", "three", {{"presence", "folded"}}),
               bound_clause("anchor", "caller", {{"table_opponents", {{"min", 1}, {"max", 2}}}})}),
        bound({named("last", "opening_final_aggressor", "current_aggressor")}, json::array(), json::array(),
              {bound_clause("anchor", "last", live)}),
        // The named raiser and the subject's call facing it, then the raiser's
        // draw of any count, with a draw history at the draw itself.
        bound({named("villain", "prior_opponent", "live")},
              {bound_step(betting_step("villain", 0, {"raise"})),
               bound_step(betting_step("self", 0, {"call"}, "positive", "villain")),
               bound_step(draw_step("villain", 1))},
              {"later", "next_table_decision"},
              {bound_clause(2, "villain", {{"draw_history", json::array()}}),
               bound_clause("anchor", "villain", {{"table_opponents", {{"min", 1}, {"max", 1}}}})}),
        bound({named("x", "current_aggressor"), named("y", "prior_opponent")},
              {bound_step(betting_step("y", 1, {"check", "call", "bet"})),
               bound_step(betting_step("x", 1, {"bet", "raise"}))},
              {"later"}, {bound_clause(0, "x", live), bound_clause(1, "y", {{"presence", "folded"}})},
              "next_actor_betting"),
        // Guards: the raiser's last opening raise, only folds and calls
        // until the subject's call, no raise after it.
        sequenced(bound({named("villain", "prior_opponent", "live")},
                        {bound_step(betting_step("villain", 0, {"raise"})), bound_step(betting_step("self", 0, {"call"}))},
                        {"later"}, json::array()),
                  {"last_actor_betting_in_round", "any"}, {guard({"fold", "call"}, false)}, guard(nullptr, true)),
        // An opponent's first decision of round 1, another's last of that
        // round with no raise between; only checks, calls and draws before
        // the anchor.
        sequenced(bound({named("x", "prior_opponent"), named("y", "prior_opponent", "live")},
                        {bound_step(betting_step("x", 1, any_action())), bound_step(betting_step("y", 1, any_action()))},
                        {"later"}, json::array()),
                  {"first_actor_betting_in_round", "last_actor_betting_in_round"}, {guard(nullptr, true)},
                  guard({"check", "call", "draw"}, false)),
        // The subject's first betting decision of a round after its own
        // draw, only draws between.
        sequenced(bound({named("villain", "prior_opponent", "live")},
                        {bound_step(draw_step("self", 1)), bound_step(betting_step("self", 1, any_action()))},
                        {"later"}, {bound_clause("anchor", "villain", live)}),
                  {"any", "first_actor_betting_in_round"}, {guard({"draw"}, false)}, guard(nullptr, false)),
        // Any opponent's last opening decision: most chains lie in a round
        // the anchor closed, some in the anchor's own open round.
        sequenced(bound({named("villain", "prior_opponent")}, {bound_step(betting_step("villain", 0, any_action()))},
                        json::array(), json::array()),
                  {"last_actor_betting_in_round"}, json::array(), guard(nullptr, false)),
        sequenced(bound({named("villain", "prior_opponent")}, {bound_step(betting_step("villain", 0, any_action()))},
                        json::array(), json::array()),
                  {"first_actor_betting_in_round"}, json::array(), guard({"fold", "call", "check"}, false)),
        // Checked-through rounds: a live opponent at the anchor after round
        // 1 was checked through; an opponent's second draw after rounds 1
        // and 2 were.
        sequenced(bound({named("villain", "prior_opponent", "live")}, json::array(), json::array(),
                        {bound_clause("anchor", "villain", live)}),
                  json::array(), json::array(), guard(nullptr, false), {1}),
        sequenced(bound({named("villain", "prior_opponent")}, {bound_step(draw_step("villain", 2))}, json::array(),
                        json::array()),
                  {"any"}, json::array(), guard(nullptr, true), {2, 1}),
    };
}

// Compares state, events and accounts of the bound lines with the enumeration. The shared
// histories are left out, so the rules that hold for generated hands, such as nobody being all-in,
// may be used.
TEST(PriorLineOracle, BoundOpponentStatesAndWitnessesEqualAPlainEnumeration) {
    TempDir dir;
    store::Store store(dir.file("hands.sqlite3"), nullptr, false);
    std::mt19937 random(64);
    json generated = json::array();
    constexpr int HANDS = 300;
    for (int i = 0; i < HANDS; ++i) generated.push_back(generated_hand(random, i));
    ASSERT_EQ(import_hands(store, generated, 2).imported, HANDS);
    core::Connection& db = *store.db;
    prior_lines::assert_storage(db);
    // Unknown evidence: some hands lose a first draw or their recorded
    // aggressors.
    std::vector<std::string> sealed;
    for (const auto& row : query(db, "SELECT name FROM sqlite_master WHERE type='trigger' AND name LIKE 'line_prefix%'")) {
        // The names are gathered first and the triggers dropped afterwards, so the schema does not
        // change while it is being read. The storage check has run before this; the triggers are
        // not put back.
        sealed.push_back(std::get<std::string>(row[0]));
    }
    for (const auto& name : sealed) db.exec("DROP TRIGGER " + name);
    // A missing first draw leaves a hole in the draw histories, and the next statement takes away
    // the recorded aggressors. These are the two ways to reach an unknown result, besides last
    // decisions in an open round.
    db.exec("DELETE FROM line_prefix_events WHERE hand_row_id%5=2 AND kind='draw' AND draw_round=1");
    db.exec("UPDATE line_prefix_events SET aggressor=NULL WHERE hand_row_id%7=3");
    // Has to follow the changes above, or the enumeration would work from evidence that the
    // compiled lines no longer see.
    const auto hands = read_hands(db);
    std::map<int64_t, std::string> heroes;
    // A hand without a hero gets an empty name, which clause_mask takes as unknown.
    for (const auto& row : query(db, "SELECT id,COALESCE(hero,'') FROM hands")) {
        heroes[std::get<int64_t>(row[0])] = std::get<std::string>(row[1]);
    }
    std::map<int64_t, std::set<std::string>> participants;
    for (const auto& row : query(db, "SELECT hand_row_id,player FROM participant_facts")) {
        participants[std::get<int64_t>(row[0])].insert(std::get<std::string>(row[1]));
    }
    // Checked-through rounds are enumerated for hands with a known money
    // ledger only.
    std::set<int64_t> ledgers;
    for (const auto& row : query(db, "SELECT w.hand_row_id FROM causal_wager_hands w JOIN hands h ON "
                                     "h.id=w.hand_row_id WHERE w.state='known' AND w.source_digest=h.digest AND "
                                     "NOT EXISTS(SELECT 1 FROM causal_wager_pending p WHERE p.hand_row_id=h.id)")) {
        ledgers.insert(std::get<int64_t>(row[0]));
    }

    std::vector<int64_t> states(4, 0);
    for (const json& value : bound_lines()) {
        const json clean = prior_lines::normalize(value);
        const BoundLine line = read_bound(clean);
        std::vector<core::SqlValue> args;
        const std::string state = prior_lines::compile(clean, args);
        const std::string witness = prior_lines::compile(clean, args, "ctx", "context_hand", true);
        auto select = db.prepare("SELECT ctx.hand_row_id,ctx.event_index," + state + "," + witness +
                                 " FROM decision_facts ctx JOIN hands context_hand ON context_hand.id=ctx.hand_row_id");
        for (std::size_t i = 0; i < args.size(); ++i) select.bind(static_cast<int>(i + 1), args[i]);
        int compared = 0, failures = 0;
        while (select.step()) {
            const int64_t row = select.column_int64(0), index = select.column_int64(1);
            const Hand& hand = hands.at(row);
            const auto anchor = std::find_if(hand.stream.begin(), hand.stream.end(),
                                             [&](const Choice& c) { return c.index == index; });
            // Uncertified hands are covered by the other oracles.
            if (hand.header != "known" || anchor == hand.stream.end()) continue;
            // Applies only to lines that ask for checked-through rounds. The other lines are
            // compared on these hands as well.
            if (line.guards && !line.guards->rounds.empty() && ledgers.count(row) == 0) continue;
            // Holds the events up to but not including the anchor, so the helpers that take
            // `before` cannot look past it.
            const std::vector<Choice> before(hand.stream.begin(), anchor);
            std::set<std::string> accounts;
            for (const Choice& c : before) accounts.insert(c.player);
            accounts.insert(anchor->player);
            // A participant who has not decided yet but is live at the anchor can still be bound.
            // Collecting only those who have acted would miss it. The set also sorts the accounts
            // and removes duplicates.
            for (const std::string& p : participants[row]) {
                if (live_at(p, *anchor)) accounts.insert(p);
            }
            const BoundOutcome want = bound_expected(line, before, *anchor, {accounts.begin(), accounts.end()},
                                                     heroes[row]);
            const int64_t got = select.column_int64(2);
            const auto raw = select.column_value(3);
            const json got_witness =
                std::holds_alternative<std::string>(raw) ? json::parse(std::get<std::string>(raw)) : json();
            // Reduces the witness to events and accounts, the two things that the enumeration
            // produces. No witness stays empty, and two empty values compare as equal.
            std::optional<std::pair<std::vector<int64_t>, std::vector<std::string>>> got_chain;
            if (got_witness.is_object()) {
                got_chain.emplace();
                for (const json& step : got_witness["steps"]) got_chain->first.push_back(step["event_index"]);
                for (const json& b : got_witness["bindings"]) got_chain->second.push_back(b["player"]);
            }
            ++compared;
            ++states[static_cast<std::size_t>(want.state)];
            if ((got != want.state || got_chain != want.witness) && ++failures <= 3) {
                ADD_FAILURE() << clean.dump() << "\nanchor " << row << "/" << index << ": state " << got
                              << " expected " << want.state << "\nwitness " << got_witness.dump();
            }
        }
        EXPECT_EQ(failures, 0) << value.dump();
        EXPECT_GT(compared, HANDS * 5);
    }
    // Matches, misses and unknown evidence all occur.
    EXPECT_GT(states[0], 100);
    // State 2 has no bound of its own: the enumeration gives masks of 0 and 2 only, so it expects
    // 0, 1 or 3 and a compiled 2 would already count as a failure above.
    EXPECT_GT(states[1], 100);
    EXPECT_GT(states[3], 10);
}

}  // namespace
}  // namespace qm
