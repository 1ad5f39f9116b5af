// The hero's statements seek: over 20,000 generated hands, the plans of the
// statements that evaluate vpip, rfi, a draw-line and a draw-outcome
// statistic for one player read participant, decision and source-event rows
// through an index, never by walking a whole table, and their coverage
// statements read the hands' digests from the narrow identity entries.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "quill_mark/statistics/statistic_evaluation.hpp"
#include "quill_mark/storage/import/facts.hpp"
#include "quill_mark/storage/schema/validation_storage.hpp"
#include "statistics/situation_database.hpp"

namespace qm {
namespace {

using nlohmann::json;

constexpr int PLAN_HANDS = 20000;

// The aliases under which `sql` reads the three fact tables and nothing else:
// an alias that also names another relation somewhere in the statement
// (a chain's own "p") cannot be told apart in a plan line, so it is left out.
std::set<std::string> fact_aliases(const std::string& sql) {
    static const RE2 relation("(?i:FROM|JOIN|,)\\s*(\\w+)\\s+(?:(?i:AS)\\s+)?(\\w+)");
    static const std::set<std::string> facts = {"participant_facts", "decision_facts", "fact_source_events"};
    static const std::set<std::string> keywords = {"WHERE", "JOIN", "ON", "LEFT", "INNER", "CROSS", "GROUP", "ORDER",
                                                   "LIMIT", "USING", "NATURAL", "UNION", "WINDOW", "AS", "SELECT"};
    std::map<std::string, std::set<std::string>> named;
    re2::StringPiece input(sql);
    std::string table, alias;
    while (RE2::FindAndConsume(&input, relation, &table, &alias)) {
        std::string upper = alias;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (!keywords.contains(upper)) named[alias].insert(table);
    }
    std::set<std::string> out(facts);
    for (const auto& [name, tables] : named) {
        if (std::all_of(tables.begin(), tables.end(), [&](const std::string& t) { return facts.contains(t); })) {
            out.insert(name);
        }
    }
    return out;
}

TEST(StatisticPlans, TheHerosStatementsSeekTheFactTables) {
    testing::StoredHands base;
    core::Connection& db = base.db;
    // One transaction and one writer for all the hands: the rows are those
    // of the import's writers, only written faster.
    std::mt19937 random(2087);
    const json validation = testing::stored_validation(true, true);
    const std::string validation_text = validation_storage::dumps_text(validation);
    db.exec("BEGIN");
    facts::FactWriter writer(db);
    for (int i = 0; i < PLAN_HANDS; ++i) {
        json hand = testing::random_hand(random, "p" + std::to_string(i));
        hand = testing::renamed(hand, "Cy", "Z" + std::to_string(random() % 400));
        hand = testing::renamed(hand, "Bob", "Y" + std::to_string(random() % 400));
        hand["events"].push_back({{"kind", "collect"}, {"actor", "Ann"}, {"amount", 3}});
        const int64_t row = testing::store_hand_row(db, hand, "complete", "raw history", validation_text);
        writer.write_roster(row, hand);
        writer.write_facts(row, &hand, &validation);
    }
    db.exec("COMMIT");

    std::vector<std::string> statements;
    const auto keep = [](unsigned, void* into, void* statement, void*) {
        char* text = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
        if (text != nullptr) static_cast<std::vector<std::string>*>(into)->emplace_back(text);
        sqlite3_free(text);
        return 0;
    };
    analytics::Analytics engine{db};
    const RE2 scan("^SCAN (\\w+)");
    // A coverage statement reads each selected hand's digest, which lies
    // behind the wide texts: it must come from the hand's narrow entry.
    const auto coverage = [](const std::string& sql) {
        return sql.find("coverage_classes AS") != std::string::npos ||
               sql.find("blind_classes AS") != std::string::npos;
    };
    for (const char* id : {"vpip", "rfi", "check_raise_draw_1", "wtsd_after_first_draw", "bvb_sb_open"}) {
        SCOPED_TRACE(id);
        statements.clear();
        sqlite3_trace_v2(db.handle(), SQLITE_TRACE_PROFILE, keep, &statements);
        const json result = statistic_evaluation::evaluate(engine, id, json{{"player", "Ann"}});
        sqlite3_trace_v2(db.handle(), 0, nullptr, nullptr);
        // Without research rows no blind-versus-blind step is proved.
        if (std::string(id) != "bvb_sb_open") {
            EXPECT_GT(result["opportunities"].get<int64_t>(), 0);
        }
        // The draw outcome's coverage is counted in its evaluation statement,
        // whose plan the loop below checks like the others'.
        const bool covered = std::string(id) == "bvb_sb_open";
        EXPECT_EQ(std::count_if(statements.begin(), statements.end(), coverage), covered ? 1 : 0);
        const bool counted_inside = std::string(id) == "wtsd_after_first_draw";
        EXPECT_EQ(std::count_if(statements.begin(), statements.end(),
                                [](const std::string& sql) {
                                    return sql.find("UNION ALL SELECT 'coverage'") != std::string::npos;
                                }),
                  counted_inside ? 1 : 0);
        int fact_reads = 0;
        for (const std::string& sql : statements) {
            if (!sql.starts_with("WITH")) continue;
            const auto aliases = fact_aliases(sql);
            std::vector<std::string> steps;
            {
                auto plan = db.prepare("EXPLAIN QUERY PLAN " + sql);
                while (plan.step()) steps.push_back(plan.column_text(3));
            }
            std::string whole;
            for (const auto& step : steps) whole += step + "\n";
            for (const std::string& step : steps) {
                std::string scanned;
                if (RE2::PartialMatch(step, scan, &scanned)) {
                    EXPECT_FALSE(aliases.contains(scanned)) << step << "\n" << whole << sql;
                }
                for (const auto& alias : aliases) fact_reads += step.starts_with("SEARCH " + alias + " ");
                if (coverage(sql)) {
                    EXPECT_FALSE(step.starts_with("SEARCH h USING INTEGER PRIMARY KEY")) << whole;
                }
            }
        }
        EXPECT_GT(fact_reads, 0);
    }
}

}  // namespace
}  // namespace qm
