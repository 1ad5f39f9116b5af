// Differential check of statistic evaluation: nine statistics over the shared
// PokerStars histories and about 2,000 generated hands, counted once by the
// engine and once by a plain walk over each stored hand's canonical events.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "quill_mark/core/json.hpp"
#include "quill_mark/statistics/statistic_evaluation.hpp"
#include "quill_mark/store/store.hpp"
#include "statistics/situation_database.hpp"
#include "storage/stored_hands.hpp"
#include "support/shared_fixture.hpp"
#include "support/temp_dir.hpp"

namespace qm {
namespace {

using nlohmann::json;

constexpr int GENERATED_HANDS = 2000;

// What the walk finds for one player in one hand.
struct PlayerWalk {
    // The flags come in pairs: an opportunity says the player could have done it, and its partner
    // that the player did. A hit is counted only where its opportunity is set, so a flag such as
    // showdown may be true alone without adding to a total.
    bool vpip_opportunity = false, vpip = false, pfr = false, showdown_opportunity = false, showdown = false;
    bool rfi_opportunity = false, rfi = false, decided = false;
    bool open_limp_opportunity = false, open_limp = false, cold_call_opportunity = false, cold_call = false;
    bool takes_part = false;  // a post, deal, show or decision of any kind
    int64_t won = 0;
    std::vector<int64_t> first_draw_counts;  // draw decisions of the first draw
    // Empty until a counted draw in round 1. An empty optional does not compare equal to 0, so a
    // second draw without a recorded first draw is not taken for a broken pat.
    std::optional<int64_t> latest_first_draw;  // the count of the latest draw on the first draw
    std::vector<int64_t> broken_pats;  // second-draw counts right after a pat on the first draw
};

// Posts, draws, shows and collects are left out, so putting in a blind is not a decision and opens
// no opportunity by itself.
bool betting(const std::string& kind) {
    return kind == "fold" || kind == "check" || kind == "call" || kind == "bet" || kind == "raise";
}

// Positions are stored labels, not events, so the walk takes them as given.
std::map<std::string, PlayerWalk> walk(const json& hand, const std::map<std::string, std::string>& positions) {
    std::map<std::string, PlayerWalk> out;
    std::map<std::string, int64_t> stack;
    std::set<std::string> sitting_out;
    for (const json& player : hand["players"]) {
        const std::string name = player["name"];
        // Indexing creates the entry, so a listed player without events still has one, and
        // out.contains() below doubles as the test that an actor belongs to the hand.
        out[name];
        stack[name] = player.value("stack", int64_t{0});
        if (player.value("sitting_out", false)) sitting_out.insert(name);
    }
    int64_t round = 0;
    int64_t raises = 0, positive_raises = 0;  // bets and raises so far before the draw
    std::map<std::string, int64_t> street;  // chips put in before the draw
    std::set<std::string> folded;
    const int64_t big_blind = hand.value("big_blind", int64_t{0});
    bool opened = false;  // a voluntary call, bet or raise of a positive amount before the draw
    std::set<std::string> first_seen;
    for (const json& event : hand["events"]) {
        // Read before the actor test, so that an event without a player can still move the round
        // on. An event without an integer phase stays in the round of the one before it.
        if (event.contains("phase") && event["phase"].is_number_integer()) round = event["phase"].get<int64_t>();
        const std::string kind = event.value("kind", std::string());
        // The string check has to come before the lookup, because converting a JSON value of
        // another type to a string throws.
        if (!event.contains("actor") || !event["actor"].is_string() || !out.contains(event["actor"])) continue;
        const std::string actor = event["actor"];
        PlayerWalk& p = out[actor];
        const int64_t amount = event.contains("amount") && event["amount"].is_number_integer() ? event["amount"].get<int64_t>() : 0;
        // An automatic fold counts as no decision only when the player was also marked as sitting
        // out. It still sets takes_part and still enters the folded set below, so the player
        // belongs to the sample but is no longer live.
        const bool skipped = kind == "fold" && event.value("automatic", false) && sitting_out.contains(actor);
        if (kind == "post" || kind == "deal" || kind == "show" || kind == "draw" || betting(kind)) p.takes_part = true;
        if (!skipped && (betting(kind) || kind == "draw")) p.decided = true;
        if (betting(kind) && !skipped) {
            p.showdown_opportunity = true;
            if (round == 0) {
                p.vpip_opportunity = true;
                // A call, bet or raise without an integer amount has amount 0 and is not a vpip,
                // while pfr on the next line looks at the kind alone.
                if ((kind == "call" || kind == "bet" || kind == "raise") && amount > 0) p.vpip = true;
                if (kind == "bet" || kind == "raise") p.pfr = true;
                // insert().second is true once per player, so everything in this block is judged
                // at the player's first unskipped decision before the draw, and later actions in
                // the round cannot change it.
                if (first_seen.insert(actor).second) {
                    // Stack and opened still describe the moment before this event: the amount is
                    // taken off the stack and opened is set further down. Moving either update up
                    // would let a raise hide its own opportunity.
                    p.rfi_opportunity = stack[actor] > 0 && !opened;
                    p.rfi = p.rfi_opportunity && (kind == "bet" || kind == "raise");
                    // The price is the highest stake so far, at least the big
                    // blind while two players can still act.
                    int64_t price = 0, live = 0;
                    for (const auto& [name, chips] : street) price = std::max(price, chips);
                    for (const auto& [name, chips] : stack) live += chips > 0 && !folded.contains(name);
                    // With a big blind of 10 posted short as 6, the highest stake is 6. If two
                    // unfolded players still have chips the price becomes 10, and with one such
                    // player it stays 6.
                    if (live > 1) price = std::max(price, big_blind);
                    // Something must be left to pay. A player with 10 already in against a price
                    // of 10 has 0 to pay, so that decision is no response and gives neither a limp
                    // nor a cold call opportunity.
                    const bool response = stack[actor] > 0 && price - street[actor] > 0 &&
                                          (kind == "fold" || kind == "call" || kind == "raise");
                    // Both tests are needed: a bet or raise with amount 0 increases raises but
                    // leaves opened false.
                    p.open_limp_opportunity = response && !opened && raises == 0;
                    p.open_limp = p.open_limp_opportunity && kind == "call" && amount > 0;
                    const auto seat = positions.find(actor);
                    const std::string position = seat == positions.end() ? std::string() : seat->second;
                    // Exactly one bet or raise, with a positive amount, must have come before.
                    // Calls do not count towards it: after a call of 10 and a raise of 30 the next
                    // player on a known seat outside the blinds can still cold call, but after a
                    // second raise no longer. A missing position arrives here as an empty string
                    // and is excluded.
                    p.cold_call_opportunity = response && raises == 1 && positive_raises == 1 && !position.empty() &&
                                              position != "SB" && position != "BB" && position != "UNKNOWN";
                    p.cold_call = p.cold_call_opportunity && kind == "call" && amount > 0;
                }
                // Runs for every unskipped decision before the draw, not just first ones, and
                // after the block above, so that the player who opens still sees the pot unopened.
                if ((kind == "call" || kind == "bet" || kind == "raise") && amount > 0) opened = true;
            }
        }
        if (kind == "draw") {
            // A player who draws without having bet, checked, called or folded, for example one
            // all in from a post, gains the showdown opportunity here.
            p.showdown_opportunity = true;
            const bool counted = event.contains("draw_count") && event["draw_count"].is_number_integer();
            // A draw without an integer count marks a decision but adds no count. If a player has
            // several counted draws in round 1, all are kept in the list and the last one decides
            // whether the second draw starts from a pat hand.
            if (round == 1 && counted) {
                p.first_draw_counts.push_back(event["draw_count"].get<int64_t>());
                p.latest_first_draw = event["draw_count"].get<int64_t>();
            }
            if (round == 2 && counted && event["draw_count"].get<int64_t>() >= 0 && p.latest_first_draw == 0) {
                p.broken_pats.push_back(event["draw_count"].get<int64_t>());
            }
        }
        // A dead post leaves the stack below but does not enter the player's stake, so it lowers
        // neither what that player has to pay nor raises the price for others.
        if (round == 0 && (kind == "post" || kind == "bet" || kind == "raise" || kind == "call") &&
            !event.value("dead", false)) {
            street[actor] += amount;
        }
        // Counted after the first-decision block, so a raiser is judged by the raises before it,
        // not by its own.
        if (round == 0 && (kind == "bet" || kind == "raise")) {
            ++raises;
            if (amount > 0) ++positive_raises;
        }
        if (kind == "fold") folded.insert(actor);
        if (kind == "show") p.showdown = true;
        // Only collected amounts count as won; a returned bet goes back to the stack without
        // making the player a winner.
        if (kind == "collect") p.won += amount;
        if (kind == "post" || kind == "bet" || kind == "raise" || kind == "call") stack[actor] -= amount;
        if (kind == "return" || kind == "collect") stack[actor] += amount;
    }
    return out;
}

// One selection in two forms: the typed fields drive oracle(), and request is what the engine
// receives. A case has to set both to mean the same thing, or the two sides count different hands.
struct Filters {
    std::string player, variant;
    std::optional<double> from, to;  // julian days
    int64_t min_hands = 0;
    json request = json::object();
};

struct Counts {
    int64_t opportunities = 0, hits = 0;
    std::set<int64_t> hands;
    bool operator==(const Counts&) const = default;
};

using Key = std::vector<json>;  // room, family, variant, ruleset_id, currency, unit_scale, player

// The walk is stored with the hand because it does not depend on statistic or filter: the test
// calls oracle() for 9 statistics times 8 cases, 72 times in its main loop, on the same walks.
struct HandRow {
    int64_t id;
    json hand;
    double moment;
    Key identity;  // without the player
    std::map<std::string, std::string> positions;
    std::map<std::string, PlayerWalk> walked;  // the walk depends on the hand alone
};

std::vector<HandRow> stored_hands(core::Connection& db) {
    std::vector<HandRow> out;
    // Joining on the alphabetically first player gives one row per hand instead of one per
    // participant. The shared columns are taken from that row, and a hand without participant rows
    // does not appear.
    auto select = db.prepare(
        "SELECT h.id, h.canonical, julianday(p.timestamp), p.room, p.family, p.variant, p.ruleset_id, p.currency, "
        "p.unit_scale FROM hands h JOIN participant_facts p ON p.hand_row_id=h.id AND p.player=(SELECT MIN(q.player) "
        "FROM participant_facts q WHERE q.hand_row_id=h.id) ORDER BY h.id");
    auto positions = db.prepare("SELECT player, position FROM participant_facts WHERE hand_row_id = ?1");
    while (select.step()) {
        Key identity;
        for (int i = 3; i < 9; ++i) {
            // The unit scale stays an integer and the other columns stay text, since keys are
            // compared as JSON values with those from the engine's groups, where the text "100"
            // and the number 100 would differ.
            identity.push_back(i == 8 ? json(select.column_int64(i)) : json(select.column_text(i)));
        }
        std::map<std::string, std::string> seats;
        // The statement is prepared once and reused, so it must be reset before the next hand's id
        // is bound.
        positions.reset().bind(1, select.column_int64(0));
        while (positions.step()) {
            if (!positions.column_is_null(1)) seats[positions.column_text(0)] = positions.column_text(1);
        }
        json hand = core::parse_strict_json(select.column_text(1));
        // Must run before the hand and seats are moved into the row below.
        auto walked = walk(hand, seats);
        out.push_back({select.column_int64(0), std::move(hand), select.column_double(2), identity, std::move(seats),
                       std::move(walked)});
    }
    return out;
}

// The selected hands with an opportunity and with a hit, each with its time.
struct HandSets {
    // Keyed by hand id, so a hand in which several players had the opportunity is held once, as
    // the distinct totals require.
    std::map<int64_t, double> opportunity, hit;
};

// Works in two passes: the first selects player rows and counts the sample of each account, the
// second applies the floor and adds up. The floor cannot be applied earlier, because an account's
// sample is known only after the last hand.
std::map<Key, Counts> oracle(const std::vector<HandRow>& hands, const std::string& statistic, const Filters& filters,
                             HandSets* sets = nullptr) {
    struct Row {
        Key key;
        int64_t hand;
        double moment;
        PlayerWalk walk;
    };
    const auto mark = [&](const Row& row, bool opportunity, bool hit) {
        if (sets == nullptr || !opportunity) return;
        sets->opportunity[row.hand] = row.moment;
        if (hit) sets->hit[row.hand] = row.moment;
    };
    std::vector<Row> rows;
    std::map<Key, int64_t> samples;
    for (const HandRow& row : hands) {
        if (!filters.variant.empty() && row.identity[2] != filters.variant) continue;
        if (filters.from && row.moment < *filters.from) continue;
        if (filters.to && row.moment > *filters.to) continue;
        for (const auto& [player, walked] : row.walked) {
            // Listed players without a post, deal, show, draw or betting action do not count
            // towards the sample.
            if (!walked.takes_part) continue;
            if (!filters.player.empty() && player != filters.player) continue;
            Key key = row.identity;
            key.push_back(player);
            ++samples[key];
            rows.push_back({key, row.id, row.moment, walked});
        }
    }
    std::map<Key, Counts> out;
    for (const Row& row : rows) {
        // Skips the account's rows altogether, so its hands stay out of the sample sets as well
        // unless another kept account brings them in.
        if (samples[row.key] < filters.min_hands) continue;
        const PlayerWalk& p = row.walk;
        if (statistic == "pat_draw_1" || statistic == "break_pat_draw_2") {
            // For the two draw statistics a player needs a decision to get a group at all. The
            // other statistics create a group with 0 opportunities in that case, and the test
            // compares the number of groups.
            if (!p.decided) continue;
            Counts& counts = out[row.key];
            counts.hands.insert(row.hand);
            // One hand can add several opportunities here, so the totals before the row are kept
            // to tell whether this hand added anything.
            const int64_t opportunities = counts.opportunities, hits = counts.hits;
            if (statistic == "break_pat_draw_2") {
                // Second-draw counts of 0 and 2 after a pat give two opportunities and one hit:
                // standing pat again is an opportunity, drawing is the hit. Negative counts were
                // already dropped in the walk.
                counts.opportunities += static_cast<int64_t>(p.broken_pats.size());
                for (int64_t drawn : p.broken_pats) counts.hits += drawn > 0;
            } else {
                for (int64_t drawn : p.first_draw_counts) {
                    // The walk keeps negative counts for the first draw, so they are dropped here.
                    // Counts of 0, 3 and -1 give two opportunities and one hit.
                    if (drawn < 0) continue;
                    ++counts.opportunities;
                    if (drawn == 0) ++counts.hits;
                }
            }
            mark(row, counts.opportunities > opportunities, counts.hits > hits);
            continue;
        }
        bool opportunity = false, hit = false;
        if (statistic == "vpip") opportunity = p.vpip_opportunity, hit = p.vpip;
        if (statistic == "pfr") opportunity = p.vpip_opportunity, hit = p.pfr;
        if (statistic == "rfi") opportunity = p.rfi_opportunity, hit = p.rfi;
        if (statistic == "open_limp") opportunity = p.open_limp_opportunity, hit = p.open_limp;
        if (statistic == "cold_call_open") opportunity = p.cold_call_opportunity, hit = p.cold_call;
        if (statistic == "showdown") opportunity = p.showdown_opportunity, hit = p.showdown;
        if (statistic == "won_showdown") opportunity = p.showdown, hit = p.won > 0;
        Counts& counts = out[row.key];
        counts.hands.insert(row.hand);
        counts.opportunities += opportunity;
        // A player who shows after nothing but a post has showdown set without an opportunity, and
        // adds no hit.
        counts.hits += opportunity && hit;
        mark(row, opportunity, hit);
    }
    return out;
}

// The engine's sample page: the `limit` newest hands (the higher row id
// first among equal times), in ascending id order as the result lists them.
json newest_page(const std::map<int64_t, double>& hands, std::size_t limit) {
    std::vector<std::pair<double, int64_t>> order;
    for (const auto& [hand, moment] : hands) order.emplace_back(moment, hand);
    // Pairs order by time and then id, so sorting from the back puts the latest first and the
    // higher id first among equals. With a limit of 2, hands 7 and 9 at time 5.0 beat hand 11 at
    // 4.0, and the page reads [7, 9].
    std::sort(order.rbegin(), order.rend());
    // Without the min, a limit above the number of hands would pad the list with zero entries.
    order.resize(std::min(limit, order.size()));
    std::set<int64_t> page;
    for (const auto& [moment, hand] : order) page.insert(hand);
    return json(std::vector<int64_t>(page.begin(), page.end()));
}

std::map<Key, Counts> engine_groups(const json& result) {
    std::map<Key, Counts> out;
    for (const json& group : result["groups"]) {
        Key key;
        // The field order must match Key as stored_hands() and oracle() build it, with the player
        // last, or no group would be found.
        for (const char* field : {"room", "family", "variant", "ruleset_id", "currency", "unit_scale", "player"}) {
            key.push_back(group[field]);
        }
        Counts counts{group["opportunities"].get<int64_t>(), group["hits"].get<int64_t>(), {}};
        // hands_seen stands in for the set: compared by size below.
        for (int64_t i = 0; i < group["hands_seen"].get<int64_t>(); ++i) counts.hands.insert(-1 - i);
        out[key] = counts;
    }
    return out;
}

// A generated hand with varied players, times, games, shows and payouts.
json varied_hand(std::mt19937& random, int index) {
    json hand = testing::random_hand(random, "g" + std::to_string(index));
    // Spreading hands over up to 40 and 8 names gives accounts of very different sizes, which the
    // min_hands cases need in order to remove some and keep others.
    hand = testing::renamed(hand, "Cy", "Z" + std::to_string(random() % 40));
    hand = testing::renamed(hand, "Bob", "Y" + std::to_string(random() % 8));
    hand["variant"] = index % 3 == 0 ? "badugi" : "deuce_triple";
    char stamp[32];
    // Months run from 3 to 6 and days from 1 to 28, so each date is valid and the April to May
    // window in the test cuts off hands on both sides. Index 5 gives 2024-04-06.
    std::snprintf(stamp, sizeof stamp, "2024-%02d-%02dT%02d:%02d:00Z", 3 + index % 4, 1 + index % 28,
                  static_cast<int>(random() % 24), static_cast<int>(random() % 60));
    hand["timestamp"] = stamp;
    if (random() % 3 == 0) {
        std::set<std::string> folded;
        for (const json& event : hand["events"])
            if (event.value("kind", std::string()) == "fold") folded.insert(event["actor"].get<std::string>());
        for (const json& player : hand["players"]) {
            const std::string name = player["name"];
            // Players who folded are skipped, so a generated show comes from someone still in the
            // hand. The test on folded comes first, so these players use up no random number.
            if (folded.contains(name) || random() % 2 == 0) continue;
            hand["events"].push_back({{"kind", "show"}, {"actor", name}});
            if (random() % 2 == 0) hand["events"].push_back({{"kind", "collect"}, {"actor", name}, {"amount", 3}});
        }
    }
    return hand;
}

TEST(StatisticOracle, EngineAgreesWithAWalkOverCanonicalEvents) {
    testing::TempDir dir;
    store::Store store(dir.file("hands.sqlite3"), nullptr, false);
    const std::filesystem::path folder = std::filesystem::path(QM_SHARED_FIXTURES) / "pokerstars-draw";
    int fixtures = 0;
    // The histories are optional: without the folder the comparison runs on generated hands alone.
    if (std::filesystem::exists(folder)) {
        for (const auto& file : std::filesystem::directory_iterator(folder)) {
            if (file.path().extension() != ".txt") continue;
            const auto text = testing::read_shared_fixture("pokerstars-draw/" + file.path().filename().string());
            ASSERT_TRUE(text);
            fixtures += static_cast<int>(store.import_text(*text, file.path().filename().string()).to_json()["imported"]
                                             .get<int64_t>());
        }
    }
    // A fixed seed makes the generator yield the same sequence on every run, so a failing hand can
    // be reproduced.
    std::mt19937 random(27);
    // Durability is not under test: thousands of one-hand commits would each
    // wait for the disk.
    store.db->exec("PRAGMA synchronous=OFF");
    for (int i = 0; i < GENERATED_HANDS; ++i) testing::write_stored_hand(*store.db, varied_hand(random, i));

    core::Connection& db = *store.db;
    const auto hands = stored_hands(db);
    ASSERT_GE(static_cast<int>(hands.size()), GENERATED_HANDS);
    // The bounds go through the same SQLite function as the stored timestamps, so both are julian
    // days and can be compared directly.
    const auto julian = [&](const std::string& text) {
        auto select = db.prepare("SELECT julianday(?)");
        select.bind(1, text);
        select.step();
        return select.column_double(0);
    };

    std::vector<Filters> cases(8);
    cases[1].player = "Ann";
    cases[1].request = {{"player", "Ann"}};
    cases[2].variant = "badugi";
    cases[2].request = {{"variant", "badugi"}};
    cases[3].from = julian("2024-04-10 00:00:00");
    cases[3].to = julian("2024-05-20 00:00:00");
    cases[3].request = {{"date_from", "2024-04-10T00:00:00Z"}, {"date_to", "2024-05-20T00:00:00Z"}};
    cases[4].min_hands = 50;
    cases[4].request = {{"min_hands", 50}};
    // The Filters fields stay at their defaults, so the engine must give the same result as for
    // the empty request in case 0.
    cases[5].request = {{"hero_only", false}};
    // The floor counts only the selected hands: within a window or for one
    // player it keeps fewer accounts than over everything.
    cases[6] = cases[3];
    cases[6].min_hands = 20;
    cases[6].request["min_hands"] = 20;
    cases[7] = cases[1];
    cases[7].min_hands = 1000;
    cases[7].request["min_hands"] = 1000;

    analytics::Analytics engine(db, false);
    for (const char* statistic : {"vpip", "pfr", "rfi", "showdown", "won_showdown", "pat_draw_1", "open_limp",
                                  "cold_call_open", "break_pat_draw_2"}) {
        for (const Filters& filters : cases) {
            SCOPED_TRACE(std::string(statistic) + " " + filters.request.dump());
            const json result = statistic_evaluation::evaluate(engine, statistic, filters.request);
            HandSets sets;
            const auto expected = oracle(hands, statistic, filters, &sets);
            // The sample totals count distinct hands, and each page holds
            // the newest of them, whether a hand has one row or several.
            EXPECT_EQ(result["opportunity_hands_total"], sets.opportunity.size());
            EXPECT_EQ(result["hands_total"], sets.hit.size());
            EXPECT_EQ(result["opportunity_hands"], newest_page(sets.opportunity, 500));
            EXPECT_EQ(result["hands"], newest_page(sets.hit, 500));
            const auto found = engine_groups(result);
            // Equal sizes together with the lookup of each expected key below prove that both
            // sides have the same accounts, with no extra one in the engine's result.
            ASSERT_EQ(found.size(), expected.size());
            int64_t hits = 0;
            for (const auto& [key, counts] : expected) {
                SCOPED_TRACE(json(key).dump());
                ASSERT_TRUE(found.contains(key));
                EXPECT_EQ(found.at(key).opportunities, counts.opportunities);
                EXPECT_EQ(found.at(key).hits, counts.hits);
                // Only the sizes can be compared, since the engine's side holds placeholder ids.
                EXPECT_EQ(found.at(key).hands.size(), counts.hands.size());
                hits += counts.hits;
            }
            EXPECT_EQ(result["hits"], hits);
        }
    }
    // The cases are not vacuous: the floor removes accounts, showdowns and
    // the first draw happen, and the real histories took part when present.
    EXPECT_LT(oracle(hands, "vpip", cases[4]).size(), oracle(hands, "vpip", cases[0]).size());
    // Each pair names a case with a floor and the same selection without it. The floor must leave
    // some accounts and remove others, or the case would prove nothing.
    for (const auto& [floored, open] : {std::pair{6, 3}, std::pair{7, 1}}) {
        const auto kept = oracle(hands, "vpip", cases[floored]);
        EXPECT_GT(kept.size(), 0u) << floored;
        EXPECT_LT(kept.size(), oracle(hands, "vpip", cases[open]).size()) << floored;
    }
    EXPECT_GT(statistic_evaluation::evaluate(engine, "won_showdown", nullptr)["hits"].get<int64_t>(), 0);
    EXPECT_GT(statistic_evaluation::evaluate(engine, "pat_draw_1", nullptr)["hits"].get<int64_t>(), 0);
    EXPECT_GT(statistic_evaluation::evaluate(engine, "rfi", nullptr)["hits"].get<int64_t>(), 0);
    for (const char* opening : {"open_limp", "cold_call_open", "break_pat_draw_2"}) {
        const json result = statistic_evaluation::evaluate(engine, opening, nullptr);
        EXPECT_GT(result["hits"].get<int64_t>(), 0) << opening;
        // More opportunities than hits shows that declined chances occur too, so an engine that
        // counted each opportunity as a hit would be noticed.
        EXPECT_GT(result["opportunities"].get<int64_t>(), result["hits"].get<int64_t>()) << opening;
    }
    if (std::filesystem::exists(folder)) {
        EXPECT_GT(fixtures, 0);
    }
    store.close();
}

}  // namespace
}  // namespace qm
