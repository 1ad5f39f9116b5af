// The hero's statements seek: over 20,000 generated hands, the plans of the
// statements that evaluate vpip, rfi, a draw-line and a draw-outcome
// statistic for one player read participant, decision and source-event rows
// through an index, never by walking a whole table.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "quill_mark/statistics/statistic_evaluation.hpp"
#include "statistics/situation_database.hpp"

namespace qm {
namespace {

using nlohmann::json;

constexpr int PLAN_HANDS = 20000;

// The aliases under which `sql` reads the three fact tables.
std::set<std::string> fact_aliases(const std::string& sql) {
    static const RE2 alias("\\b(?:participant_facts|decision_facts|fact_source_events)\\s+(?:AS\\s+)?(\\w+)");
    static const std::set<std::string> keywords = {"WHERE", "JOIN", "ON", "LEFT", "INNER", "CROSS", "GROUP",
                                                   "ORDER", "LIMIT", "USING", "NATURAL", "UNION", "WINDOW"};
    std::set<std::string> out = {"participant_facts", "decision_facts", "fact_source_events"};
    re2::StringPiece input(sql);
    std::string name;
    while (RE2::FindAndConsume(&input, alias, &name)) {
        std::string upper = name;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (!keywords.contains(upper)) out.insert(name);
    }
    return out;
}

TEST(StatisticPlans, TheHerosStatementsSeekTheFactTables) {
    testing::SituationDatabase base;
    base.hands.db.exec("PRAGMA synchronous=OFF");
    std::mt19937 random(2087);
    for (int i = 0; i < PLAN_HANDS; ++i) {
        json hand = testing::random_hand(random, "p" + std::to_string(i));
        hand = testing::renamed(hand, "Cy", "Z" + std::to_string(random() % 400));
        hand = testing::renamed(hand, "Bob", "Y" + std::to_string(random() % 400));
        hand["events"].push_back({{"kind", "collect"}, {"actor", "Ann"}, {"amount", 3}});
        base.add(hand);
    }
    base.hands.db.exec("ANALYZE");

    std::vector<std::string> statements;
    const auto keep = [](unsigned, void* into, void* statement, void*) {
        char* text = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
        if (text != nullptr) static_cast<std::vector<std::string>*>(into)->emplace_back(text);
        sqlite3_free(text);
        return 0;
    };
    analytics::Analytics engine(base.hands.db, false);
    const RE2 scan("^SCAN (\\w+)");
    for (const char* id : {"vpip", "rfi", "check_raise_draw_1", "wtsd_after_first_draw"}) {
        SCOPED_TRACE(id);
        statements.clear();
        sqlite3_trace_v2(base.hands.db.handle(), SQLITE_TRACE_PROFILE, keep, &statements);
        const json result = statistic_evaluation::evaluate(engine, id, {{"player", "Ann"}});
        sqlite3_trace_v2(base.hands.db.handle(), 0, nullptr, nullptr);
        EXPECT_GT(result["opportunities"].get<int64_t>(), 0);
        int fact_reads = 0;
        for (const std::string& sql : statements) {
            if (!sql.starts_with("WITH")) continue;
            const auto aliases = fact_aliases(sql);
            auto plan = base.hands.db.prepare("EXPLAIN QUERY PLAN " + sql);
            while (plan.step()) {
                const std::string step = plan.column_text(3);
                std::string scanned;
                if (RE2::PartialMatch(step, scan, &scanned)) {
                    EXPECT_FALSE(aliases.contains(scanned)) << step << "\n" << sql.substr(0, 2000);
                }
                for (const auto& alias : aliases) fact_reads += step.starts_with("SEARCH " + alias + " ");
            }
        }
        EXPECT_GT(fact_reads, 0);
    }
}

}  // namespace
}  // namespace qm
