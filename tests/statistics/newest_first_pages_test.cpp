// One player's sample pages and filtered hand pages walk that player's hands
// newest first and stop at the page; over the same scope the sorted road
// gives the same ids, order and totals, ties of time included.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/statistics/statistic_evaluation.hpp"
#include "support/compared_hands.hpp"
#include "support/statement_trace.hpp"

namespace qm {
namespace {

using nlohmann::json;
using query_filters::QueryFilters;

// The page on one road, or the refusal both roads must give alike.
template <typename Read>
json page_or_refusal(const Read& read) {
    try {
        return read();
    } catch (const core::AnalyticsError& error) {
        return json{{"refused", error.what()}};
    }
}

// The pages worth comparing for a selection of `total` hands: everything at
// once (the whole order), short pages one after another over the first
// quarter (where a sample page walks, tied times falling across page
// edges), one across the end and one past it.
std::vector<std::pair<int64_t, int64_t>> pages(int64_t total) {
    std::vector<std::pair<int64_t, int64_t>> out = {{1000, 0}, {7, total > 3 ? total - 3 : 0}, {7, total + 1}};
    for (int64_t offset = 0; offset + 3 <= total / 4 && offset < 60; offset += 3) out.emplace_back(3, offset);
    return out;
}

scope_compiler::ScopeOptions filter_options() {
    scope_compiler::ScopeOptions options;
    options.projection = std::set<std::string>{"hand_row_id", "timestamp"};
    options.hand_id = false;
    return options;
}

TEST(NewestFirstPages, OnePlayersPagesEqualTheSortedRoad) {
    testing::ComparedHands hands;
    core::Connection& db = hands.db;
    analytics::Analytics engine(db, false);
    const std::vector<json> scopes = {
        {{"hero_only", false}},
        json::object(),
        {{"hero_only", false}, {"min_hands", 3}},
        {{"hero_only", false}, {"date_from", "2024-04-01T00:00:00Z"}},
    };
    int64_t walked = 0, tied = 0;
    std::set<std::string> statuses;
    testing::StatementTrace trace(db);
    for (const char* player : {"Ann", "Bob", "Cy"}) {
        for (json filters : scopes) {
            filters["player"] = player;
            const QueryFilters parsed = QueryFilters::parse(filters);
            const auto compiled = statistic_evaluation::scope(engine, parsed, filter_options());
            const int64_t total = statistic_evaluation::filtered_page(engine, compiled, 1, 0)["total"];
            for (const auto& [limit, offset] : pages(total)) {
                const json sorted = statistic_evaluation::filtered_page(engine, compiled, limit, offset);
                const json seek = statistic_evaluation::filtered_page(engine, compiled, limit, offset, player);
                EXPECT_EQ(seek, sorted) << filters << " " << limit << "/" << offset;
                walked += static_cast<int64_t>(seek["ids"].size());
                if (limit != 3) continue;
                // The fixture must hold hands of equal time next to each
                // other on the walked pages, or the tie order would go
                // untested.
                std::string previous;
                for (const json& id : seek["ids"]) {
                    const auto moment = db.query_text("SELECT timestamp FROM participant_facts WHERE hand_row_id=" +
                                                      std::to_string(id.get<int64_t>()) + " AND player='" + player +
                                                      "'");
                    tied += moment && *moment == previous;
                    previous = moment.value_or("");
                    statuses.insert(db.query_text("SELECT status FROM hands WHERE id=" +
                                                  std::to_string(id.get<int64_t>()))
                                        .value_or(""));
                }
            }
            for (const char* id : {"vpip", "rfi", "pat_draw_1", "wtsd_after_first_draw", "three_bet",
                               "aggression_factor_draw_1"}) {
                const json definition = engine.definition(id);
                const auto query = statistic_evaluation::evaluation_query(engine, definition, parsed, false, false);
                for (const char* mode : {"hits", "opportunities", "denominator"}) {
                    for (const auto& [limit, offset] : pages(total)) {
                        const auto read = [&, mode, limit, offset](const std::string& road) {
                            return page_or_refusal([&] {
                                return statistic_evaluation::page_samples(engine, query, mode, limit, offset,
                                                                          &definition, false, road);
                            });
                        };
                        const json seek = read(player);
                        EXPECT_EQ(seek, read("")) << id << " " << mode << " " << filters << " " << limit << "/"
                                                  << offset;
                        if (seek.contains("ids")) walked += static_cast<int64_t>(seek["ids"].size());
                    }
                }
            }
        }
    }
    EXPECT_GT(walked, 1000);
    // Both page kinds really walked, not only fell back to sorting.
    EXPECT_GT(trace.count("FROM eligible WHERE hand_row_id=q.hand_row_id"), 20u);
    EXPECT_GT(trace.count("FROM evaluated WHERE hand_row_id=q.hand_row_id"), 100u);
    EXPECT_GT(tied, 10);
    // The pending and invalid hands have no fact rows, so neither road may
    // page them.
    EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM hands WHERE status IN ('pending','invalid')"), 2);
    EXPECT_EQ(statuses, std::set<std::string>{"complete"});
}

// The walked pages read the player's moment index in its order: no sort of
// the player's hands is left in the page statement.
TEST(NewestFirstPages, PagesWalkThePlayersMomentIndex) {
    testing::ComparedHands hands;
    core::Connection& db = hands.db;
    analytics::Analytics engine(db, false);
    std::vector<std::string> statements;
    {
        testing::StatementTrace trace(db, true);
        statistic_evaluation::filter_hands(engine, json{{"player", "Ann"}, {"hero_only", false}}, 1);
        statistic_evaluation::SampleOptions first;
        first.limit = 1;
        statistic_evaluation::samples(engine, "pat_draw_1", json{{"player", "Ann"}, {"hero_only", false}}, first);
        statements = std::move(trace.sql);
    }
    int walked = 0;
    for (const std::string& sql : statements) {
        if (sql.find("ORDER BY julianday(q.timestamp) DESC") == std::string::npos) continue;
        ++walked;
        std::string plan;
        auto explain = db.prepare("EXPLAIN QUERY PLAN " + sql);
        while (explain.step()) plan += explain.column_text(3) + "\n";
        EXPECT_NE(plan.find("INDEX participant_player_moments"), std::string::npos) << plan;
        EXPECT_EQ(plan.find("TEMP B-TREE FOR ORDER BY"), std::string::npos) << plan;
    }
    EXPECT_EQ(walked, 2);
}

}  // namespace
}  // namespace qm
