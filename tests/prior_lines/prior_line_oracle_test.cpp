// Differential check of the compiled lines: every decision of the shared
// PokerStars draw histories and of about 2,000 generated limit hands is an
// anchor for a dozen lines, and the compiled state and witness must equal
// what a plain enumeration of every chain over the stored choice stream
// finds. Gaps are checked here by scanning the stream itself, not through
// its pointer columns.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "prior_lines/prior_line_lines.hpp"
#include "projections/projection_fixture.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"

namespace qm {
namespace {

using nlohmann::json;
using namespace testing;

constexpr int GENERATED = 2000;

// ---- generated hands --------------------------------------------------------

// A legal limit Triple Draw hand of three or four players from a pool of six:
// blinds 1 and 2, four betting rounds with raises capped at four bets, three
// draws; the last round is a bet that everyone folds to, so the pot is won
// without a showdown.
json generated_hand(std::mt19937& random, int index) {
    const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    std::vector<std::string> pool = {"Ann", "Bob", "Cy", "Dee", "Eve", "Fay"};
    std::shuffle(pool.begin(), pool.end(), random);
    const int n = 3 + pick(2);
    const std::vector<std::string> names(pool.begin(), pool.begin() + n);
    json players = json::array();
    for (int i = 0; i < n; ++i) players.push_back({{"name", names[i]}, {"seat", i + 1}, {"stack", 200}});
    json events = json::array({ev("post", names[1], 1), ev("post", names[2], 2)});
    std::vector<bool> folded(n, false);
    int64_t pot = 0;
    const auto live_count = [&] { return static_cast<int>(std::count(folded.begin(), folded.end(), false)); };
    std::optional<int> winner;
    for (int round = 0; round <= 3 && !winner; ++round) {
        if (round > 0) {
            events.push_back(phase(round));
            for (int k = 0; k < n; ++k) {
                const int p = (1 + k) % n;
                if (!folded[p]) events.push_back({{"kind", "draw"}, {"actor", names[p]}, {"draw_count", pick(4)}});
            }
        }
        const int64_t unit = round < 2 ? 2 : 4;
        std::vector<int64_t> paid(n, 0);
        int64_t level = 0;
        int bets = 0;
        if (round == 0) {
            paid[1] = 1;
            paid[2] = 2;
            level = 2;
            bets = 1;
        }
        std::vector<bool> acted(n, false);
        int p = round == 0 ? 3 % n : 1;
        while (true) {
            bool done = true;
            for (int q = 0; q < n; ++q) done = done && (folded[q] || (acted[q] && paid[q] == level));
            if (done) break;
            if (!folded[p]) {
                const int64_t owed = level - paid[p];
                const bool last_round = round == 3;
                std::string kind;
                if (owed > 0) {
                    const int roll = pick(100);
                    if (last_round || roll < 20) {
                        kind = "fold";
                    } else if (bets < 4 && roll < 45) {
                        kind = "raise";
                    } else {
                        kind = "call";
                    }
                } else {
                    const bool aggressive = last_round || (bets < 4 && pick(100) < 40);
                    kind = aggressive ? (level > 0 ? "raise" : "bet") : "check";
                }
                int64_t amount = -1;
                if (kind == "call") amount = owed;
                if (kind == "bet" || kind == "raise") {
                    amount = owed + unit;
                    level += unit;
                    ++bets;
                    std::fill(acted.begin(), acted.end(), false);
                }
                if (amount > 0) paid[p] += amount;
                events.push_back(ev(kind, names[p], amount));
                acted[p] = true;
                if (kind == "fold") {
                    folded[p] = true;
                    if (live_count() == 1) {
                        winner = static_cast<int>(std::find(folded.begin(), folded.end(), false) - folded.begin());
                        break;
                    }
                }
            }
            p = (p + 1) % n;
        }
        for (int64_t amount : paid) pot += amount;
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
    json hand = draw_hand({}, events, "gen-" + std::to_string(index));
    hand["players"] = players;
    hand["hero"] = names[0];
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "2024-05-%02dT%02d:%02d:00Z", 1 + index % 28, index / 60 % 24, index % 60);
    hand["timestamp"] = stamp;
    return hand;
}

// ---- the plain enumeration --------------------------------------------------

struct Choice {
    int64_t index = 0;
    std::string player, kind;
    std::optional<int64_t> phase, betting_round, draw_round, draw_count;
    int64_t facing_bet = 0;
    std::optional<std::string> aggressor;
    std::set<std::string> live;
    std::map<std::string, std::string> labels;
};

struct Hand {
    std::string family, room;
    std::optional<std::string> header;  // the current header's state
    std::vector<Choice> stream;          // in event order
};

std::optional<int64_t> optional_int(const core::SqlValue& value) {
    if (const auto* number = std::get_if<int64_t>(&value)) return *number;
    return std::nullopt;
}

std::map<int64_t, Hand> read_hands(core::Connection& db) {
    std::map<int64_t, Hand> out;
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
    for (const auto& dimension : {"holding", "rank_pattern", "draw_pattern", "opponent_draw", "action_size",
                                  "facing_size", "board_pattern", "aggressor_position", "opponent_count"}) {
        columns += std::string(",") + dimension;
    }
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
        out[rows.column_int64(0)].stream.push_back(std::move(c));
    }
    return out;
}

// Whether nobody (or, with `actor`, that player; with `betting`, in a
// betting decision) decided strictly between `left` and `right`.
bool quiet_between(const Hand& hand, int64_t left, int64_t right, const std::string* actor, bool betting) {
    for (const Choice& c : hand.stream) {
        if (c.index <= left || c.index >= right) continue;
        if (actor != nullptr && c.player != *actor) continue;
        if (betting && c.kind == "draw") continue;
        return false;
    }
    return true;
}

bool gap_holds(const std::string& kind, const Hand& hand, int64_t left, const Choice& right) {
    if (kind == "later") return true;
    if (kind == "next_table_decision") return quiet_between(hand, left, right.index, nullptr, false);
    if (kind == "next_actor_decision") return quiet_between(hand, left, right.index, &right.player, false);
    return right.kind != "draw" && quiet_between(hand, left, right.index, &right.player, true);
}

// A line read once into plain fields.
struct Step {
    bool draw = false;
    std::string actor, facing, facing_actor;
    int64_t round = 0;
    std::optional<int64_t> count;
    std::set<std::string> actions;
    std::vector<std::pair<std::string, std::string>> labels;
};

struct Line {
    std::string family, anchor_gap;
    std::vector<Step> steps;
    std::vector<std::string> gaps;
    std::vector<std::pair<std::string, std::string>> bindings;  // role, basis
};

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

bool step_fits(const Step& step, const Choice& c) {
    if (step.draw) {
        return c.kind == "draw" && c.draw_round == step.round && (!step.count || c.draw_count == step.count);
    }
    const auto clock = c.phase ? c.phase : c.betting_round;
    bool fits = c.kind != "draw" && clock == step.round && step.actions.count(c.kind) > 0;
    if (step.facing == "positive") fits = fits && c.facing_bet > 0;
    if (step.facing == "zero") fits = fits && c.facing_bet == 0;
    for (const auto& [dimension, bucket] : step.labels) fits = fits && c.labels.at(dimension) == bucket;
    return fits;
}

using Roles = std::map<std::string, std::string>;

bool assign_role(const std::string& role, const std::optional<std::string>& value, const std::string& anchor_player,
          Roles& roles) {
    if (!value) return false;
    if (role == "self") return *value == anchor_player;
    if (*value == anchor_player) return false;
    const std::string other = role == "opponent_1" ? "opponent_2" : "opponent_1";
    if (roles.count(other) && roles[other] == *value) return false;
    if (roles.count(role)) return roles[role] == *value;
    roles[role] = *value;
    return true;
}

struct Enumerated {
    bool any = false;
    std::vector<const Choice*> first;  // the earliest chain
    Roles roles;
};

void chains(const Line& line, const Hand& hand, const Choice& anchor, std::size_t i, int64_t last,
            std::vector<const Choice*>& path, const Roles& roles, Enumerated& out) {
    if (i == line.steps.size()) {
        if (!gap_holds(line.anchor_gap, hand, last, anchor)) return;
        for (const auto& [role, basis] : line.bindings) {
            const std::string& player = roles.at(role);
            if (basis == "live_at_anchor" && !anchor.live.count(player)) return;
            if (basis == "anchor_aggressor" &&
                (anchor.kind == "draw" || anchor.facing_bet <= 0 || anchor.aggressor != player)) {
                return;
            }
        }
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
        Roles next = roles;
        if (!assign_role(step.actor, c.player, anchor.player, next)) continue;
        if (!step.draw && step.facing_actor != "any" &&
            !assign_role(step.facing_actor, c.aggressor, anchor.player, next)) {
            continue;
        }
        if (i > 0 && !gap_holds(line.gaps[i - 1], hand, last, c)) continue;
        path.push_back(&c);
        chains(line, hand, anchor, i + 1, c.index, path, next, out);
        path.pop_back();
    }
}

// The expected state and witness of one anchor.
std::pair<int64_t, json> expected(const Line& line, const Hand& hand, int64_t anchor_index,
                                  const std::string& anchor_player) {
    if (hand.family != line.family) return {0, nullptr};
    if (!hand.header) return {2, nullptr};
    if (*hand.header != "known") return {3, nullptr};
    const auto anchor = std::find_if(hand.stream.begin(), hand.stream.end(), [&](const Choice& c) {
        return c.index == anchor_index && c.player == anchor_player;
    });
    if (anchor == hand.stream.end()) return {3, nullptr};
    Enumerated found;
    std::vector<const Choice*> path;
    chains(line, hand, *anchor, 0, -1, path, {}, found);
    if (!found.any) return {0, nullptr};
    json witness = {{"schema_version", 1}, {"representative", true}, {"anchor_event_index", anchor_index},
                    {"bindings", json::array()}, {"steps", json::array()}};
    for (const auto& [role, basis] : line.bindings) {
        witness["bindings"].push_back({{"role", role}, {"room", hand.room}, {"player", found.roles.at(role)}});
    }
    for (std::size_t i = 0; i < found.first.size(); ++i) {
        const Choice& c = *found.first[i];
        const bool draw = c.kind == "draw";
        const auto clock = c.phase ? c.phase : c.betting_round;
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
    json labelled = betting_step("self", 0, any_action());
    labelled["constraints"] = {{{"dimension", "opponent_count"}, {"bucket", common_bucket}}};
    json all_later = prior_line({betting_step("self", 0, any_action()), betting_step("opponent_1", 0, any_action()),
                                 draw_step("self", 1), draw_step("opponent_1", 1),
                                 betting_step("self", 1, any_action()), betting_step("opponent_1", 1, any_action())},
                                {"later", "later", "later", "later", "later"},
                                {binding("opponent_1", "prior_opponent")});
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

TEST(PriorLineOracle, CompiledStatesEqualAPlainEnumerationOfChains) {
    TempDir dir;
    store::Store store(dir.file("hands.sqlite3"), nullptr, false);
    const int files = import_shared_stars(store);
    std::mt19937 random(58);
    json generated = json::array();
    for (int i = 0; i < GENERATED; ++i) generated.push_back(generated_hand(random, i));
    const auto imported = import_hands(store, generated, 2);
    ASSERT_EQ(imported.imported, GENERATED);
    core::Connection& db = *store.db;
    prior_lines::assert_storage(db);

    const auto hands = read_hands(db);
    int known = 0;
    for (const auto& [row, hand] : hands) known += hand.header == "known" ? 1 : 0;
    // Nearly every generated hand is certified; the shared histories add more.
    ASSERT_GE(known, GENERATED * 9 / 10) << "shared files read: " << files;
    const std::string common =
        db.query_text("SELECT opponent_count FROM line_prefix_events GROUP BY 1 ORDER BY COUNT(*) DESC LIMIT 1")
            .value_or("");

    int matches = 0, witnesses = 0;
    for (const json& line : lines(common)) {
        const Line plain = read_line(line);
        std::vector<core::SqlValue> args;
        const std::string state = prior_lines::compile(line, args);
        const std::string witness = prior_lines::compile(line, args, "ctx", "context_hand", true);
        auto select = db.prepare("SELECT ctx.hand_row_id,ctx.event_index,ctx.player," + state + "," + witness +
                                 " FROM decision_facts ctx JOIN hands context_hand ON context_hand.id=ctx.hand_row_id");
        for (std::size_t i = 0; i < args.size(); ++i) select.bind(static_cast<int>(i + 1), args[i]);
        int anchors = 0, failures = 0;
        while (select.step()) {
            ++anchors;
            const auto [want_state, want_witness] =
                expected(plain, hands.at(select.column_int64(0)), select.column_int64(1), select.column_text(2));
            const int64_t got_state = select.column_int64(3);
            const auto raw = select.column_value(4);
            const json got_witness =
                std::holds_alternative<std::string>(raw) ? json::parse(std::get<std::string>(raw)) : json();
            if ((got_state != want_state || got_witness != want_witness) && ++failures <= 3) {
                ADD_FAILURE() << line.dump() << "\nanchor " << select.column_int64(0) << "/" << select.column_int64(1)
                              << ": state " << got_state << " expected " << want_state << "\nwitness "
                              << got_witness.dump() << "\nexpected " << want_witness.dump();
            }
            matches += want_state == 1 ? 1 : 0;
            witnesses += want_witness.is_null() ? 0 : 1;
        }
        EXPECT_EQ(failures, 0) << line.dump();
        EXPECT_GT(anchors, GENERATED * 5);
    }
    // The lines are not vacuous: many anchors match and carry a witness.
    EXPECT_GT(matches, 1000);
    EXPECT_EQ(witnesses, matches);
}

}  // namespace
}  // namespace qm
