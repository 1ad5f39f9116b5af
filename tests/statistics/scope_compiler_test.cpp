/*
 * Checks how filters and options become SQL by running the compiled text over a few small hands
 * stored for each test. compile_scope yields a WITH prefix that ends in the relation eligible plus
 * a list of values; the fixture appends its own SELECT, binds the values in order and gathers the
 * rows. Some tests compare fragments of the text, others the rows, and the refusal tests compare
 * whole error messages. The FilterHands tests page hand ids through
 * statistic_evaluation::filter_hands and hold its answers against the known hands, the rows of the
 * same scope or the query plan.
 */
#include "quill_mark/statistics/scope_compiler.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/statistics/statistic_evaluation.hpp"
#include "quill_mark/statistics/study_filters.hpp"
#include "storage/stored_hands.hpp"
#include "support/error_text.hpp"
#include "support/statement_trace.hpp"

namespace qm {
namespace {

using nlohmann::json;
using scope_compiler::CompiledScope;
using scope_compiler::ScopeOptions;

// The engine is built from db, which lives in the base and so is constructed before it and
// destroyed after it.
struct ScopeDatabase : testing::StoredHands {
    analytics::Analytics engine{db};

    // Every (player, hand id, sample_hands) row of `eligible`.
    std::set<std::tuple<std::string, std::string, int64_t>> rows(const json& filters, const ScopeOptions& options = {}) {
        // The compiled text is only a WITH prefix and cannot be prepared until a SELECT follows
        // it.
        const CompiledScope scope = scope_compiler::compile_scope(filters, options);
        auto select = db.prepare(scope.sql + " SELECT player, hand_id, sample_hands FROM eligible");
        // The values are positional: element 0 belongs to parameter 1, so the SELECT added above
        // must not bring parameters of its own ahead of them.
        for (size_t i = 0; i < scope.values.size(); ++i) select.bind(static_cast<int>(i + 1), scope.values[i]);
        std::set<std::tuple<std::string, std::string, int64_t>> out;
        while (select.step()) out.emplace(select.column_text(0), select.column_text(1), select.column_int64(2));
        // Being a set, the result merges equal tuples, so the sizes compared in the tests count
        // distinct player, hand and sample combinations.
        return out;
    }

    std::set<std::string> players(const json& filters) {
        std::set<std::string> out;
        for (const auto& [player, hand, sample] : rows(filters)) out.insert(player + "@" + hand);
        return out;
    }
};

using testing::error_text;

// Pins the exact shape of the text for an empty scope and for a projected one, so a change in the
// compiler's layout fails here even if the rows stay the same.
TEST(ScopeCompiler, TextContractAndEveryParticipantRowWithoutFilters) {
    ScopeDatabase base;
    base.add(testing::three_player_hand("1"));
    base.add(testing::three_player_hand("2"));
    const CompiledScope scope = scope_compiler::compile_scope(json(nullptr));
    EXPECT_TRUE(scope.sql.starts_with("WITH statistic_source_events AS "));
    EXPECT_NE(scope.sql.find("scoped AS (SELECT p.*,(SELECT h.hand_id FROM hands h WHERE h.id=p.hand_row_id) AS "
                             "hand_id,0 AS sample_hands FROM participant_facts p WHERE 1=1)"),
              std::string::npos);
    // A clause over the hand row joins it.
    EXPECT_NE(scope_compiler::compile_scope(json{{"q", "x"}}).sql.find("FROM participant_facts p JOIN hands h ON "
                                                                   "h.id=p.hand_row_id WHERE ("),
              std::string::npos);
    // With no floor and no derived field, eligible is a plain copy of scoped.
    EXPECT_TRUE(scope.sql.ends_with(", eligible AS (SELECT * FROM scoped)"));
    // Two hands of three players give 2 x 3 = 6 rows.
    EXPECT_EQ(base.rows(json::object()).size(), 6u);
    EXPECT_EQ(base.rows(json::object()), base.rows({{"hero_only", false}}));
    // One hero row remains for each of the two hands, while false above filters nothing.
    EXPECT_EQ(base.rows({{"hero_only", true}}).size(), 2u);

    // A projection names its columns (plus hand_row_id and player) in name
    // order; the set-based opening fields get their own MATERIALIZED relation.
    ScopeOptions options;
    options.projection = std::set<std::string>{"vpip", "room"};
    options.derived = {"rfi", "steal"};
    const CompiledScope projected = scope_compiler::compile_scope(json(nullptr), options);
    EXPECT_NE(projected.sql.find("scoped AS (SELECT p.\"hand_row_id\",p.\"player\",p.\"room\",p.\"vpip\",EXISTS"),
              std::string::npos);
    // With the opening fields asked for, the copy of scoped takes the name eligible_base, which
    // leaves the name eligible for the relation built with the extra columns.
    EXPECT_NE(projected.sql.find("eligible_base AS (SELECT * FROM scoped)"), std::string::npos);
    EXPECT_NE(projected.sql.find(", eligible AS " + std::string(study_filters::materialized_hint()) + "(SELECT p.*"),
              std::string::npos);
}

// Ann becomes A in hands 1 to 3 and B in hand 4, while Bob and Cy play all four. A floor of 2
// therefore keeps A with 3, Bob with 4 and Cy with 4, and drops B with 1.
TEST(ScopeCompiler, SampleFloorKeepsOnlyAccountsWithEnoughSelectedHands) {
    ScopeDatabase base;
    for (const char* id : {"1", "2", "3"}) base.add(testing::renamed(testing::three_player_hand(id), "Ann", "A"));
    base.add(testing::renamed(testing::three_player_hand("4"), "Ann", "B"));
    const auto kept = base.rows({{"min_hands", 2}});
    std::set<std::string> accounts;
    for (const auto& [player, hand, sample] : kept) {
        accounts.insert(player);
        // sample_hands is the account's total and is repeated on each of its rows: A has three
        // rows that all read 3.
        if (player == "A") {
            EXPECT_EQ(sample, 3);
        }
        if (player == "Bob") {
            EXPECT_EQ(sample, 4);
        }
    }
    EXPECT_EQ(accounts, (std::set<std::string>{"A", "Bob", "Cy"}));
    // The floor counts within the selection: with a date window that keeps
    // nothing, nothing passes.
    EXPECT_TRUE(base.rows({{"min_hands", 2}, {"date_to", "2000-01-01T00:00:00+00:00"}}).empty());
    // The hand lists take exactly the hands of those rows.
    const json listed = queries::list_hands(base.db, {{"min_hands", 4}, {"player", "Bob"}});
    EXPECT_EQ(listed["total"], 4);
    // B played one hand, below the floor of 2, so naming the player does not bring the hand back.
    EXPECT_EQ(queries::list_hands(base.db, {{"min_hands", 2}, {"player", "B"}})["total"], 0);
}

// Under a situation the floor counts only the player-hands it selects: Ann
// raises after the first draw in three of her five hands.
TEST(ScopeCompiler, SampleFloorUnderASituationCountsItsSelection) {
    ScopeDatabase base;
    for (const char* id : {"1", "2", "3"}) base.add(testing::three_player_hand(id));
    for (const char* id : {"4", "5"}) base.add(testing::replayable_hand(id));
    const json raise_after_draw = {{"schema_version", 1}, {"evaluation_version", 1}, {"mode", "betting"},
                                   {"family", "draw"},    {"stage", 1},              {"actions", {"raise"}},
                                   {"facing", "any"}};
    // Takes the filters by value, so the shared ann and raising objects stay without a floor for
    // the next check.
    const auto floored = [](json filters, int64_t floor) {
        filters["min_hands"] = floor;
        return filters;
    };
    const json ann = {{"player", "Ann"}};
    const json raising = {{"player", "Ann"}, {"situation", raise_after_draw}};
    // The third element is 3, not 5: the sample counts the hands picked by the situation, not all
    // the hands Ann played.
    const std::set<std::tuple<std::string, std::string, int64_t>> three = {
        {"Ann", "1", 3}, {"Ann", "2", 3}, {"Ann", "3", 3}};
    EXPECT_EQ(base.rows(floored(raising, 3)), three);
    // Ann has five hands, but only three are selected, so a floor of 4 leaves nothing.
    EXPECT_TRUE(base.rows(floored(raising, 4)).empty());
    // Without the situation all five hands count: 5 reaches a floor of 4, and the next line's
    // floor of 6 is out of reach.
    EXPECT_EQ(base.rows(floored(ann, 4)).size(), 5u);
    EXPECT_EQ(base.rows(floored(ann, 6)).size(), 0u);
}

TEST(ScopeCompiler, SearchTextMatchesPercentAndUnderscoreLiterally) {
    ScopeDatabase base;
    // Each special character has a near miss beside it: as LIKE patterns, 50% would also find "500
    // off" and a_b would also find "axb".
    const std::vector<std::pair<std::string, std::string>> tables = {
        {"1", "50% off"}, {"2", "500 off"}, {"3", "a_b"}, {"4", "axb"}, {"5", "back\\slash"}};
    for (const auto& [id, table] : tables) {
        json hand = testing::three_player_hand(id);
        hand["table_name"] = table;
        base.add(hand);
    }
    const auto hands = [&](const std::string& q) {
        std::set<std::string> out;
        for (const auto& [player, hand, sample] : base.rows({{"q", q}})) out.insert(hand);
        return out;
    };
    EXPECT_EQ(hands("50%"), std::set<std::string>{"1"});
    EXPECT_EQ(hands("a_b"), std::set<std::string>{"3"});
    // The C++ literal is k\s, so a backslash in the search text has to match itself too.
    EXPECT_EQ(hands("k\\s"), std::set<std::string>{"5"});
    // Read as a wildcard, a lone percent sign would find all five hands; read literally it finds
    // only hand 1.
    EXPECT_EQ(hands("%").size(), 1u);
}

TEST(ScopeCompiler, IdentityAndHandListsBindOneCanonicalText) {
    ScopeDatabase base;
    const int64_t first = base.add(testing::three_player_hand("1"));
    base.add(testing::three_player_hand("2"));
    // Returns the first bound value. std::get throws unless that value is a string, so this also
    // requires the whole identity list to travel as one text parameter and not as one parameter
    // for each pair.
    const auto bound = [](const json& identities) {
        ScopeOptions options;
        options.identities = identities;
        const CompiledScope scope = scope_compiler::compile_plain(query_filters::QueryFilters::parse(nullptr), options);
        return std::get<std::string>(scope.values.at(0));
    };
    // nlohmann::json keeps object keys sorted, so the different key order here makes no
    // difference; what varies below is the order of the list and a repeated entry.
    const json ann = {{"room", "PokerStars"}, {"player", "Ann"}}, bob = {{"player", "Bob"}, {"room", "PokerStars"}};
    // The compiler has to sort the pairs and drop the second bob, or the same selection would give
    // two different texts.
    EXPECT_EQ(bound(json::array({ann, bob})), bound(json::array({bob, ann, bob})));
    EXPECT_EQ(bound(json::array({bob, ann})), R"([{"player":"Ann","room":"PokerStars"},{"player":"Bob","room":"PokerStars"}])");

    ScopeOptions options;
    options.identities = json::array({bob});
    options.hand_ids = json::array({first});
    // The two lists narrow each other: Bob sits in both hands and the first hand has three
    // players, yet only Bob's row in the first hand passes both.
    const CompiledScope scope = scope_compiler::compile_scope(json(nullptr), options);
    auto select = base.db.prepare(scope.sql + " SELECT player, hand_row_id FROM eligible");
    for (size_t i = 0; i < scope.values.size(); ++i) select.bind(static_cast<int>(i + 1), scope.values[i]);
    ASSERT_TRUE(select.step());
    EXPECT_EQ(select.column_text(0), "Bob");
    EXPECT_EQ(select.column_int64(1), first);
    EXPECT_FALSE(select.step());
}

TEST(ScopeCompiler, OptionRefusals) {
    // Every case starts from fresh default options and changes only what it tests, so no refusal
    // can stem from an earlier case.
    const auto with = [](auto change) {
        return error_text([&] {
            ScopeOptions options;
            change(options);
            scope_compiler::compile_scope(json(nullptr), options);
        });
    };
    EXPECT_EQ(with([](ScopeOptions& o) { o.derived = {"vpip_but_not"}; }), "Unknown derived scope fields");
    EXPECT_EQ(with([](ScopeOptions& o) { o.projection = std::set<std::string>{"data"}; }),
              "Unknown report projection fields");
    // 101 pairs are one over the limit of 100 that holds with reviewed_ownership set; the ordinary
    // limit is 1000.
    json many = json::array();
    for (int i = 0; i < 101; ++i) many.push_back({{"room", "PokerStars"}, {"player", "P" + std::to_string(i)}});
    const std::string person = "Internal identity selection requires at most 100 exact room/player pairs";
    const std::string group = "Internal identity selection requires at most 1000 exact room/player pairs";
    EXPECT_EQ(with([&](ScopeOptions& o) {
                  o.identities = many;
                  o.reviewed_ownership = true;
              }),
              person);
    // A malformed pair, here without a player and on the next line with an empty room, gets the
    // same message as a list that is too long.
    EXPECT_EQ(with([](ScopeOptions& o) { o.identities = json::array({{{"room", "R"}}}); }), group);
    EXPECT_EQ(with([](ScopeOptions& o) { o.identities = json::array({{{"room", ""}, {"player", "P"}}}); }), group);
    EXPECT_EQ(with([](ScopeOptions& o) { o.reviewed_ownership = true; }),
              "Reviewed HUD selection requires an explicit exact room");
    const std::string hands = "Internal hand selection requires at most 64 positive integer row ids";
    // A JSON boolean is not accepted as the integer 1.
    EXPECT_EQ(with([](ScopeOptions& o) { o.hand_ids = json::array({true}); }), hands);
    EXPECT_EQ(with([](ScopeOptions& o) { o.hand_ids = json::array({0}); }), hands);
    // The vector holds the id 1 sixty-five times, so repeats count towards the limit of 64.
    EXPECT_EQ(with([](ScopeOptions& o) { o.hand_ids = json(std::vector<int>(65, 1)); }), hands);

    // Family literals come only from the closed set.
    const json odd = {{"families", json::array({"draw'); DROP TABLE hands; --"})}};
    EXPECT_EQ(error_text([&] { scope_compiler::source_sql("participant", &odd); }),
              "Statistic families must contain draw and/or draw_community once");

    ScopeDatabase base;
    // 0 and 501 sit just outside the range from 1 to 500, and the other two have the wrong type;
    // true must not pass as 1.
    for (const json& limit : {json(0), json(501), json("x"), json(true)}) {
        EXPECT_EQ(error_text([&] { statistic_evaluation::filter_hands(base.engine, nullptr, limit); }),
                  "limit must be an integer between 1 and 500");
    }
    // The limit of 1 is valid, so only the offset can cause this refusal.
    EXPECT_EQ(error_text([&] { statistic_evaluation::filter_hands(base.engine, nullptr, 1, -1); }),
              "offset must be an integer between 0 and 9223372036854775807");
}

TEST(FilterHands, PagesDistinctHandsByLatestSelectedTime) {
    ScopeDatabase base;
    std::vector<int64_t> rows;
    for (int i = 0; i < 4; ++i) {
        json hand = testing::three_player_hand(std::to_string(i + 1));
        // Row order and time order differ.
        hand["timestamp"] = "2024-05-0" + std::to_string(4 - i) + "T12:00:00Z";
        rows.push_back(base.add(hand));
    }
    // The first hand added is dated 4 May and the last 1 May, so the newest two are rows 0 and 1.
    // The total counts all four matches, not the two on the page.
    const json page = statistic_evaluation::filter_hands(base.engine, nullptr, 2, 0);
    EXPECT_EQ(page["total"], 4);
    EXPECT_EQ(page["ids"], json({rows[0], rows[1]}));
    // An offset of 9 lies past the four matches: the page is empty but the total remains 4.
    const json past = statistic_evaluation::filter_hands(base.engine, {{"player", "Bob"}}, 10, 9);
    EXPECT_EQ(past["ids"], json::array());
    EXPECT_EQ(past["total"], 4);
}

// Under a floor, an account's rows are those of its room and player alike:
// the same names in another room form another account, which the floor
// counts apart. Where only account columns are tested the counted accounts
// lead the hand list's rows, and where another test is written each row
// finds its account; both agree with the selected rows' own hands.
TEST(FilterHands, AFloorKeepsExactlyTheHandsOfItsCountedAccounts) {
    ScopeDatabase base;
    std::vector<int64_t> rows;
    for (int i = 0; i < 6; ++i) {
        json hand = testing::three_player_hand(std::to_string(i + 1));
        hand["timestamp"] = "2024-05-0" + std::to_string(i + 1) + "T12:00:00Z";
        if (i == 3 || i == 4) hand["room"] = "Other";
        // Renaming comes after the time and room are set and touches only Ann, so hand 6 still
        // counts for Bob and Cy.
        if (i == 5) hand = testing::renamed(hand, "Ann", "Dee");
        rows.push_back(base.add(hand));
    }
    // PokerStars: Ann 3 hands, Bob and Cy 4, Dee 1; Other: Ann, Bob, Cy 2 each.
    const auto hands = [&](std::initializer_list<int> numbers) {
        // Takes hand numbers from 1 in rising order and returns their row ids reversed, since
        // later numbers have later times and the list runs newest first.
        json out = json::array();
        for (auto it = std::rbegin(numbers); it != std::rend(numbers); ++it) out.push_back(rows[*it - 1]);
        return out;
    };
    // A hand stays if any selected account in it reaches the floor. With a floor of 3, hand 6
    // stays through Bob and Cy although Dee has one hand, and hands 4 and 5 go because each
    // account in Other has 2. In the last case the date leaves Ann two hands in each room, so both
    // accounts reach 2 and all four hands stay.
    const std::vector<std::pair<json, json>> cases = {
        {{{"min_hands", 3}}, hands({1, 2, 3, 6})},
        {{{"min_hands", 5}}, json::array()},
        {{{"min_hands", 2}, {"room", "Other"}}, hands({4, 5})},
        {{{"min_hands", 3}, {"player", "Ann"}}, hands({1, 2, 3})},
        {{{"min_hands", 1}, {"player", "Dee"}}, hands({6})},
        {{{"min_hands", 4}, {"player", "Ann"}}, json::array()},
        {{{"min_hands", 3}, {"date_from", "2024-05-02T00:00:00+00:00"}}, hands({2, 3, 6})},
        {{{"min_hands", 2}, {"date_from", "2024-05-02T00:00:00+00:00"}, {"player", "Ann"}}, hands({2, 3, 4, 5})},
    };
    for (const auto& [filters, expected] : cases) {
        const json page = statistic_evaluation::filter_hands(base.engine, filters, 500, 0);
        EXPECT_EQ(page["ids"], expected) << filters.dump();
        // No case exceeds the limit of 500, so the total must equal the length of the page.
        EXPECT_EQ(page["total"], expected.size()) << filters.dump();
        std::set<std::string> selected;
        for (const auto& [player, hand, sample] : base.rows(filters)) selected.insert(hand);
        EXPECT_EQ(selected.size(), expected.size()) << filters.dump();
    }
}

// The sample floor's rows carry only the hand and time, never looking up the
// wide hand row for its id.
TEST(FilterHands, TheSampleFloorReadsNoHandRow) {
    ScopeDatabase base;
    for (int i = 0; i < 3; ++i) base.add(testing::three_player_hand(std::to_string(i + 1)));
    std::vector<std::string> statements;
    {
        testing::StatementTrace trace(base.db, true);
        EXPECT_EQ(statistic_evaluation::filter_hands(base.engine, {{"min_hands", 2}})["total"], 3);
        // The list is moved out before the trace goes out of scope at the end of the block.
        statements = std::move(trace.sql);
    }
    int plans = 0;
    for (const std::string& sql : statements) {
        // The comparison with sample_hands marks the statement that applies the floor; other
        // traced statements are passed over.
        if (sql.find("sample_hands>=") == std::string::npos) continue;
        ++plans;
        // EXPLAIN QUERY PLAN describes the plan without running the query, with the readable
        // detail in column 3. A line with "SEARCH h " would mean a lookup in the table under the
        // alias h.
        auto plan = base.db.prepare("EXPLAIN QUERY PLAN " + sql);
        while (plan.step()) EXPECT_EQ(plan.column_text(3).find("SEARCH h "), std::string::npos) << plan.column_text(3);
    }
    // Without this count the test would pass with nothing examined if the statement's wording
    // changed.
    EXPECT_EQ(plans, 1);
}

}  // namespace
}  // namespace qm
