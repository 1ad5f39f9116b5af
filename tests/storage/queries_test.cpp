/*
 * Checks the read side of the hand store: the hand list with its filters and paging, the
 * dashboard, the shared row SQL, rate rounding and the rows of a session. Small fixtures store
 * hands with known times, tables and statuses, and the expected ids and money follow from those. A
 * larger fixture compares the different ways a player's page can be read, then traces the SQL that
 * really ran and asks SQLite for its plans, so that a lost index shows up as a failure and not
 * just as slowness.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/statistics/queries.hpp"
#include "storage/stored_hands.hpp"
#include "support/error_text.hpp"

namespace {

using nlohmann::json;
using qm::testing::error_text;
using qm::testing::renamed;
using qm::testing::variant_of;
namespace queries = qm::queries;

// Keeps the page order, so comparing the result also checks the sorting.
std::vector<std::string> hand_ids(const json& page) {
    std::vector<std::string> out;
    for (const auto& row : page["hands"]) out.push_back(row["hand_id"].get<std::string>());
    return out;
}

// Five hands, stored in time order, with one pending and one invalid among them. The row ids
// follow the insertion order, and the filter test relies on that when it asks for ids 1 and 4, so
// new hands belong at the end.
class HandListTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The table names are traps for text search. If % or _ worked as a wildcard, a search for
        // 50% would also find "500 off", and one for a_b would also find "axb".
        first = hands.add(variant_of("1001", "2024-05-01T12:00:00Z", "Alpha"));
        second = hands.add(variant_of("1002", "2024-05-02T12:00:00Z", "50% off"));
        third = hands.add(variant_of("1003", "2024-05-03T12:00:00Z", "500 off"), "pending");
        fourth = hands.add(variant_of("1004", "2024-05-04T12:00:00Z", "a_b", "EUR"));
        fifth = hands.add(variant_of("1005", "2024-05-05T12:00:00Z", "axb"), "invalid");
    }

    json list(const json& params) { return queries::list_hands(hands.db, params); }

    qm::testing::StoredHands hands;
    int64_t first = 0, second = 0, third = 0, fourth = 0, fifth = 0;
};

TEST_F(HandListTest, NewestFirstWithRowShape) {
    const json page = list(json::object());
    EXPECT_EQ(page["total"], 5);
    EXPECT_EQ(hand_ids(page), (std::vector<std::string>{"1005", "1004", "1003", "1002", "1001"}));
    const json& pending = page["hands"][2];
    EXPECT_EQ(pending["status"], "pending");
    // A pending hand keeps its place in the list because the row SQL left-joins the summaries.
    // Without derived data its counts read as 0 and its money as null.
    EXPECT_EQ(pending["player_count"], 0);
    EXPECT_EQ(pending["event_count"], 0);
    EXPECT_TRUE(pending["net"].is_null());
    EXPECT_EQ(pending["tags"], json::array());
    const json& complete = page["hands"][4];
    EXPECT_EQ(complete["id"], first);
    EXPECT_EQ(complete["net"], 12);  // the recorded hero Ann wins 20 after putting in 8
    EXPECT_EQ(complete["player_count"], 3);
    EXPECT_EQ(complete["hero"], "Ann");
    EXPECT_EQ(complete["family"], "draw");
    EXPECT_EQ(complete["ruleset_id"], "legacy.deuce_triple.v1");
    EXPECT_EQ(complete["variant_name"], "2\u20137 Triple Draw");
    // The list leaves these keys out entirely instead of sending them as null.
    EXPECT_FALSE(complete.contains("betting"));
    EXPECT_FALSE(complete.contains("saved_review_tags"));

    // With a selected player the money is that player's.
    const json bob = list({{"player", "Bob"}, {"status", "complete"}});
    // The complete hands are 1001, 1002 and 1004. Bob's -4, Ann's 12 and the third player's -8 add
    // up to zero.
    EXPECT_EQ(bob["total"], 3);
    for (const auto& row : bob["hands"]) EXPECT_EQ(row["net"], -4);
}

TEST_F(HandListTest, PageBounds) {
    // A limit of 0 is raised to one row, whereas -1 is refused below.
    EXPECT_EQ(list({{"limit", 0}})["hands"].size(), 1u);
    EXPECT_EQ(list({{"limit", "2"}, {"offset", "1"}})["hands"].size(), 2u);
    // Skipping three of the newest-first hands, 1005, 1004 and 1003, leaves the last two.
    EXPECT_EQ(hand_ids(list({{"limit", 2}, {"offset", 3}})), (std::vector<std::string>{"1002", "1001"}));
    EXPECT_EQ(list({{"limit", 10000}})["hands"].size(), 5u);
    struct Case {
        // The text "(no error)" is what error_text gives when the call returns normally.
        json params;
        std::string message;
    };
    // The boolean limit fails with the range message, not the integer one. The keys min_hands and
    // roomz pass without complaint, so a misspelled filter name selects nothing by itself and
    // raises nothing either.
    for (const auto& c : std::vector<Case>{
             {{{"limit", 10001}}, "limit is outside supported range"},
             {{{"limit", "ten"}}, "limit must be an integer"},
             {{{"limit", true}}, "limit is outside supported range"},
             {{{"limit", -1}}, "limit is outside supported range"},
             {{{"offset", 100000001}}, "offset is outside supported range"},
             {{{"status", "done"}}, "Unknown hand status"},
             {{{"ids", "1,,2"}}, "hand id must be an integer"},
             {{{"ids", "100000001"}}, "hand id is outside supported range"},
             {{{"min_hands", 2}}, "(no error)"},
             {{{"include_review", "yes"}}, "Hand review previews require include_review=1"},
             {{{"roomz", "x"}}, "(no error)"},
         }) {
        EXPECT_EQ(error_text([&] { list(c.params); }), c.message) << c.params;
    }
    // The largest offset accepted; one more is refused in the table above.
    EXPECT_EQ(list({{"offset", 100000000}})["hands"].size(), 0u);
    // Builds 501 ids, one over the bound. Most of them name no stored hand, which does not matter
    // because the count alone causes the refusal.
    std::string many;
    for (int i = 1; i <= 501; ++i) many += (i > 1 ? "," : "") + std::to_string(i);
    EXPECT_EQ(error_text([&] { list({{"ids", many}}); }), "Select at most 500 hand IDs at a time");
}

// Situations select through the statistics engine's scope: every read that
// takes filters keeps exactly the hands with a selected player-hand.
TEST_F(HandListTest, ReadsApplyAStudySituation) {
    const std::string draw = R"({"schema_version":1,"evaluation_version":1,"mode":"draw","round":1})";
    // Counts the expected hands straight from the decision facts, independently of the filter
    // code. DISTINCT is needed because several players can draw in one hand.
    const auto drew = [&](const std::string& player) {
        return hands.db
            .query_int64("SELECT COUNT(DISTINCT hand_row_id) FROM decision_facts WHERE kind='draw' AND phase=1" +
                         (player.empty() ? std::string() : " AND player='" + player + "'"))
            .value_or(-1);
    };
    // Without this, a fixture that has no first-round draws would let the comparisons below
    // succeed as 0 equals 0.
    ASSERT_GT(drew(""), 0);
    // The situation is accepted both as JSON text and as an already parsed object.
    for (const json& params : {json{{"situation", draw}}, json{{"situation", draw}, {"player", "Ann"}},
                               json{{"situation", json::parse(draw)}, {"player", "Ann"}, {"stat", "vpip"}}}) {
        EXPECT_EQ(list(params)["total"], drew(params.value("player", std::string()))) << params;
        EXPECT_EQ(queries::dashboard(hands.db, params)["summary"]["hands"], drew(params.value("player", std::string())))
            << params;
        EXPECT_EQ(error_text([&] { queries::player_directory(hands.db, params); }), "(no error)") << params;
        if (params.contains("stat")) {
            EXPECT_EQ(error_text([&] { queries::drilldown(hands.db, params); }), "(no error)");
        }
    }
    // The text "null" means no situation, so all five hands remain.
    EXPECT_EQ(list({{"situation", "null"}})["total"], 5);
}

TEST_F(HandListTest, FiltersSelectTheRightHands) {
    // The second tag, leakage, contains the first as a prefix. Filtering by leak must return only
    // hand 1001, which proves that whole tags are compared.
    hands.note(first, "check the river", R"(["leak","review"])");
    hands.note(second, "fine", R"(["leakage"])");
    struct Case {
        json params;
        std::vector<std::string> expected;
    };
    // The date case starts exactly at the time of 1002, so the lower bound is inclusive, and it
    // ends at midnight before 1004, which was played at noon. The unknown id 99 is passed over.
    // The lower-case cy finds all five hands, including those without facts, while Bob in the
    // small blind finds just the three complete ones.
    for (const auto& c : std::vector<Case>{
             {{{"q", "50%"}}, {"1002"}},
             {{{"q", "a_b"}}, {"1004"}},
             {{{"q", "AXB"}}, {"1005"}},
             {{{"q", "river"}}, {"1001"}},
             {{{"q", "cy"}}, {"1005", "1004", "1003", "1002", "1001"}},
             {{{"tag", "leak"}}, {"1001"}},
             {{{"status", "pending"}}, {"1003"}},
             {{{"status", "complete"}}, {"1004", "1002", "1001"}},
             {{{"status", "invalid"}}, {"1005"}},
             {{{"currency", "EUR"}}, {"1004"}},
             {{{"table_name", "Alpha"}}, {"1001"}},
             {{{"date_from", "2024-05-02T12:00:00Z"}, {"date_to", "2024-05-04T00:00:00+00:00"}}, {"1003", "1002"}},
             {{{"ids", "1,4,99"}}, {"1004", "1001"}},
             {{{"unit_scale", "100"}, {"status", "complete"}}, {"1004", "1002", "1001"}},
             {{{"unit_scale", 1}}, {}},
             {{{"player", "Dee"}}, {}},
             // One participant row must meet every participant condition.
             {{{"position", "BTN"}, {"hero_only", true}, {"status", "complete"}}, {"1004", "1002", "1001"}},
             {{{"position", "SB"}, {"hero_only", true}}, {}},
             {{{"position", "SB"}, {"player", "Bob"}}, {"1004", "1002", "1001"}},
             {{{"game_kind", "unknown"}, {"status", "complete"}}, {"1004", "1002", "1001"}},
             {{{"game_kind", "cash"}}, {}},
         }) {
        EXPECT_EQ(hand_ids(list(c.params)), c.expected) << c.params;
        // The total must agree with the ids, since all matches fit on one page.
        EXPECT_EQ(list(c.params)["total"], c.expected.size()) << c.params;
    }
    // Tags come back decoded.
    const json tagged = list({{"tag", "leak"}});
    EXPECT_EQ(tagged["hands"][0]["tags"], (json{"leak", "review"}));
}

TEST_F(HandListTest, PlayerSelectsOnlyTheHandsOfTheirRosters) {
    // Hand 1006 seats Dee where the others seat Cy.
    hands.add(renamed(variant_of("1006", "2024-05-06T12:00:00Z", "Delta"), "Cy", "Dee"));
    EXPECT_EQ(hand_ids(list({{"player", "Dee"}})), (std::vector<std::string>{"1006"}));
    // Dee has taken over Cy's seat and actions, and with them Cy's loss of 8.
    EXPECT_EQ(list({{"player", "Dee"}})["hands"][0]["net"], -8);
    const json cy = list({{"player", "Cy"}, {"limit", 2}, {"offset", 1}});
    // Cy is in all hands but 1006, and the pending and invalid ones count. From 1005, 1004, 1003,
    // 1002, 1001, offset 1 and limit 2 give 1004 and 1003.
    EXPECT_EQ(cy["total"], 5);
    EXPECT_EQ(hand_ids(cy), (std::vector<std::string>{"1004", "1003"}));
    EXPECT_EQ(queries::dashboard(hands.db, {{"player", "Dee"}})["summary"]["hands"], 1);
    // The dashboard counts complete hands only, hence 3 here against 5 in the list.
    EXPECT_EQ(queries::dashboard(hands.db, {{"player", "Cy"}})["summary"]["hands"], 3);
}

TEST(HandRowContract, PrefixPlaceholderAndSource) {
    const std::string plain = queries::row_sql(false);
    const std::string with_player = queries::row_sql(true, true);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // the order of these leading columns is part of the contract.
    EXPECT_EQ(plain.rfind("SELECT h.id, h.digest, h.hand_id, h.room, h.family, h.variant, h.ruleset_id, h.timestamp, "
                          "h.table_name, h.hero, h.status, h.currency, h.unit_scale, ",
                          0),
              0u);
    const std::string source = "FROM hands h LEFT JOIN hand_summaries s ON s.hand_row_id=h.id ";
    // The closing space matters, because callers append their JOIN directly to this text.
    EXPECT_EQ(plain.substr(plain.size() - source.size()), source);
    EXPECT_EQ(std::count(plain.begin(), plain.end(), '?'), 0);
    EXPECT_EQ(std::count(with_player.begin(), with_player.end(), '?'), 1);

    // A caller appends its own JOIN and WHERE and keeps extra columns.
    qm::testing::StoredHands hands;
    const int64_t row = hands.add(qm::testing::three_player_hand("77"));
    auto statement = hands.db.prepare(
        "SELECT * FROM (" + with_player + "JOIN participant_facts x ON x.hand_row_id=h.id AND x.player=? WHERE h.id=?)");
    // Placeholders are numbered in text order: the first Cy fills the one inside the row SQL, the
    // second belongs to the appended JOIN, and the row id to the WHERE.
    statement.bind(1, "Cy").bind(2, "Cy").bind(3, row);
    ASSERT_TRUE(statement.step());
    const json view = queries::row_view(statement);
    EXPECT_EQ(view["net"], -8);
    EXPECT_EQ(view["betting"], "limit");
    EXPECT_EQ(view["tags"], json::array());
}

TEST(Rates, RoundHalfToEvenAndNullWithoutDenominator) {
    EXPECT_EQ(queries::rate(1, 16, 1), 6.2);   // 6.25 is exact: ties to even
    EXPECT_EQ(queries::rate(3, 16, 1), 18.8);  // 18.75 is exact: ties to even
    EXPECT_EQ(queries::rate(1, 3, 1), 33.3);
    // The last argument replaces the default factor of 100, giving a plain ratio: 7 / 4 = 1.75.
    EXPECT_EQ(queries::rate(7, 4, 2, 1.0), 1.75);
    EXPECT_EQ(queries::round_half_even(2.675, 2), 2.67);  // 2.675 is below the tie in binary
    EXPECT_TRUE(queries::rate(5, 0, 1).is_null());
}

TEST(SessionRows, OrderMembershipAndChanges) {
    qm::testing::StoredHands hands;
    const int64_t a = hands.add(variant_of("1", "2024-05-01T12:00:00Z"));
    const int64_t b = hands.add(variant_of("2", "2024-05-02T12:00:00Z"));
    const int64_t pending = hands.add(variant_of("3", "2024-05-03T12:00:00Z"), "pending");
    int checks = 0;
    // The callback counts how often the read reports back. Only a lower bound is checked
    // afterwards, so more frequent calls are allowed.
    const json rows = queries::session_hand_rows(hands.db, json{b, a}, "Bob", [&] { ++checks; });
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["id"], b);
    EXPECT_EQ(rows[1]["net"], -4);
    EXPECT_GE(checks, 4);
    // An empty selection returns an empty array even with a null player, whereas a real selection
    // needs a named one.
    EXPECT_EQ(queries::session_hand_rows(hands.db, json::array(), nullptr), json::array());
    // One pending hand refuses the whole request; the complete one is not returned on its own.
    EXPECT_EQ(error_text([&] { queries::session_hand_rows(hands.db, json{a, pending}, "Bob"); }),
              "Session histories changed; refresh the report before reviewing them");
    // Braces build one-element arrays here, so json{"1"} is a list holding a string id, while
    // json("1") in parentheses is a bare string and no list at all.
    for (const json& bad : {json{a, a}, json{0}, json{true}, json{"1"}, json("1")}) {
        EXPECT_EQ(error_text([&] { queries::session_hand_rows(hands.db, bad, "Bob"); }),
                  "Session page requires at most 500 unique positive hand IDs")
            << bad;
    }
    EXPECT_EQ(error_text([&] { queries::session_hand_rows(hands.db, json{a}, ""); }),
              "The session player is unavailable; refresh its report");
}

// A larger table where Dee sits in two hands of forty and Cy in the rest.
class PlayerPagesTest : public ::testing::Test {
protected:
    // Hands are one hour apart: number 31 falls on day 1 + 31 / 24 = 2 at hour 7. The pending hand
    // 12 and the invalid hand 13 both seat Cy, who is thus in 38 hands, 36 of them complete.
    void SetUp() override {
        for (int i = 0; i < 40; ++i) {
            const auto two = [](int n) { return (n < 10 ? "0" : "") + std::to_string(n); };
            json hand = variant_of(std::to_string(2000 + i), "2024-06-" + two(1 + i / 24) + "T" + two(i % 24) + ":00:00Z");
            if (i == 7 || i == 31) hand = renamed(hand, "Cy", "Dee");
            hands.add(hand, i == 12 ? "pending" : i == 13 ? "invalid" : "complete");
        }
    }

    json list(const json& params) { return queries::list_hands(hands.db, params); }

    // Every statement `read` runs, with its bound values written in.
    std::vector<std::string> statements_of(const std::function<void()>& read) {
        std::vector<std::string> out;
        // SQLite calls back as each statement starts and passes the prepared statement as the
        // third argument. The context pointer is the local result vector, so the trace must be
        // removed before this function returns.
        sqlite3_trace_v2(
            hands.db.handle(), SQLITE_TRACE_STMT,
            [](unsigned, void* context, void* statement, void*) -> int {
                // The expanded text has the bound values in place of the placeholders, so it can
                // be planned later without binding anything. SQLite returns null if it cannot
                // build it.
                char* text = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
                // Text that begins with two dashes is an SQL comment, not a statement that could
                // be explained.
                if (text != nullptr && std::string(text).rfind("--", 0) != 0) {
                    static_cast<std::vector<std::string>*>(context)->push_back(text);
                }
                // The text is allocated by SQLite and belongs to the caller. It has been copied
                // into the vector by now, and freeing null does nothing.
                sqlite3_free(text);
                return 0;
            },
            &out);
        read();
        sqlite3_trace_v2(hands.db.handle(), 0, nullptr, nullptr);
        return out;
    }

    // The query plan lines of every statement of `read` that reads hands,
    // rosters or facts; none may read the canonical text.
    std::vector<std::string> plans(const std::function<void()>& read) {
        std::vector<std::string> lines;
        for (const auto& sql : statements_of(read)) {
            // Tested before the filter below, so it covers all traced statements, including those
            // whose plans are skipped.
            EXPECT_EQ(sql.find("canonical"), std::string::npos) << sql;
            // Statements are recognised by table and alias as written. If a query changes its
            // alias, it drops out of the plan checks unless this condition changes too.
            if (sql.find("hands h") == std::string::npos && sql.find("hand_rosters r") == std::string::npos &&
                sql.find("participant_facts f") == std::string::npos) {
                continue;
            }
            // Explaining only plans the query and does not run it; column 3 holds the readable
            // plan line. The trace is already off here, so these statements are not collected
            // themselves.
            auto plan = hands.db.prepare("EXPLAIN QUERY PLAN " + sql);
            while (plan.step()) lines.push_back(plan.column_text(3));
            // Marks the end of one statement's plan and cannot be mistaken for a scan line.
            lines.emplace_back("--");
        }
        return lines;
    }
    std::vector<std::string> hand_plans(const json& params) {
        return plans([&] { list(params); });
    }

    qm::testing::StoredHands hands;
};

TEST_F(PlayerPagesTest, EveryRouteGivesTheSamePage) {
    // A player of few hands is read from the roster, one of many by probing
    // newest hands; a further filter that keeps every hand takes the general
    // count and page, which must agree with both.
    for (const char* player : {"Dee", "Cy", "Ann", "Nobody"}) {
        // The pairs cover a full page, a single row, a late page and the tail: at offset 38 Ann
        // still has two of her 40 hands, while Cy has none left.
        for (const auto& [limit, offset] : std::vector<std::pair<int, int>>{{100, 0}, {1, 1}, {5, 30}, {3, 38}}) {
            const json page = list({{"player", player}, {"limit", limit}, {"offset", offset}});
            const json general =
                list({{"player", player}, {"limit", limit}, {"offset", offset}, {"date_from", "2024-01-01T00:00:00Z"}});
            // Compares the whole JSON, so the total and the row contents must agree as well as the
            // ids.
            EXPECT_EQ(page, general) << player << " " << limit << " " << offset;
        }
    }
    EXPECT_EQ(list({{"player", "Dee"}})["total"], 2);
    EXPECT_EQ(list({{"player", "Cy"}})["total"], 38);
    EXPECT_EQ(list({{"player", "Cy"}, {"status", "complete"}})["total"], 36);
    EXPECT_EQ(list({{"player", "Ann"}, {"limit", 2}})["hands"][0]["hand_id"], "2039");
    // A page past the last match is empty and still counts every match.
    for (const json& params : {json{{"player", "Cy"}, {"offset", 38}}, json{{"q", "zz"}}, json{{"q", "Cy"}, {"offset", 500}}}) {
        const json page = list(params);
        EXPECT_TRUE(page["hands"].empty()) << params;
        // The two cases with an offset both select Cy's 38 hands; the search for zz has no offset
        // and matches nothing.
        EXPECT_EQ(page["total"], params.contains("offset") ? 38 : 0) << params;
    }
    EXPECT_EQ(list({{"player", "Cy"}, {"offset", 37}})["hands"].size(), 1u);
}

TEST_F(PlayerPagesTest, PlansUseIndexesAndNeverReadCanonicalText) {
    // "SCAN h" counts as a full scan, but "SCAN h USING COVERING INDEX x" does not, as it walks an
    // index. The page subquery and the constant row are excepted because they read no stored table
    // in full.
    const auto full_scan = [](const std::string& line) {
        return line.rfind("SCAN ", 0) == 0 && line != "SCAN page" && line != "SCAN CONSTANT ROW" &&
               line.find(" INDEX ") == std::string::npos;
    };
    const auto contains = [](const std::vector<std::string>& lines, const std::string& text) {
        return std::any_of(lines.begin(), lines.end(), [&](const auto& line) { return line.find(text) != std::string::npos; });
    };
    for (const json& params : {json::object(), json{{"player", "Cy"}}, json{{"player", "Dee"}},
                               json{{"player", "Cy"}, {"status", "complete"}}, json{{"status", "complete"}},
                               json{{"variant", "deuce_triple"}, {"status", "complete"}, {"offset", 20}}}) {
        const auto lines = hand_plans(params);
        // An empty list would make the loop below succeed without checking a single plan.
        ASSERT_FALSE(lines.empty()) << params;
        for (const auto& line : lines) EXPECT_FALSE(full_scan(line)) << params << ": " << line;
        // No page sorts every selected hand: the time index orders it, or
        // the roster rows of a rare player are few.
        const bool rare = params.value("player", "") == "Dee";
        // The plan must name the index that suits the player: Dee has two hands of forty and is
        // looked up in the roster, while the other selections follow the time index.
        EXPECT_TRUE(contains(lines, rare ? "roster_player (player=?)" : "hands_julian_time")) << params;
    }
    // The total of one player is counted from the roster's player index.
    EXPECT_TRUE(contains(hand_plans({{"player", "Cy"}}), "COVERING INDEX roster_player (player=?)"));
    EXPECT_TRUE(contains(hand_plans({{"status", "complete"}}), "COVERING INDEX hands_status"));
    // A text search tests every hand from the narrow search entries.
    const auto search = hand_plans({{"player", "Cy"}, {"q", "zz"}});
    for (const auto& line : search) EXPECT_FALSE(full_scan(line)) << line;
    EXPECT_TRUE(contains(search, "COVERING INDEX hands_search")) << search.size();

    // The dashboard reads the games, the hero's money and the showdown hits
    // from narrow entries only.
    const auto dashboard = plans([&] { queries::dashboard(hands.db, json::object()); });
    // The dashboard may additionally scan the source named t, which is why that line is excepted
    // here and not in the shared test.
    for (const auto& line : dashboard) EXPECT_FALSE(full_scan(line) && line != "SCAN t") << line;
    // The first entry includes its condition, so that index must be searched by status. For the
    // other two the index name is enough, and walking them from end to end is accepted.
    for (const char* index : {"COVERING INDEX hands_status_scope (status=?)", "COVERING INDEX participant_hero_money",
                              "COVERING INDEX participant_showdowns"}) {
        EXPECT_TRUE(contains(dashboard, index)) << index;
    }
}

}  // namespace
