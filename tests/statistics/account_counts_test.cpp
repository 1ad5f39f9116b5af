// Counts per account and statistic answer one player's reads exactly as the
// evaluation statement does, and are never read once the fact rows moved
// after they were counted.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "quill_mark/statistics/account_counts.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/statistics/statistic_evaluation.hpp"
#include "support/compared_hands.hpp"
#include "storage/stored_hands.hpp"

namespace qm {
namespace {

using nlohmann::json;
using query_filters::QueryFilters;

// One read: the filters and the sample page.
struct Read {
    json filters;
    int64_t limit;
    int64_t offset;
};

const std::vector<Read>& reads() {
    static const std::vector<Read> out = {
        {{{"player", "Ann"}}, 500, 0},
        {{{"player", "Ann"}, {"hero_only", false}}, 3, 0},
        {{{"player", "Bob"}, {"hero_only", false}, {"family", "draw"}}, 2, 4},
        {{{"player", "Cy"}, {"hero_only", false}, {"family", "draw_community"}}, 500, 0},
        {{{"player", "Bob"}, {"hero_only", false}, {"betting", "limit"}, {"unit_scale", 1}}, 5, 1},
        // Nobody's hands: empty groups and pages on both roads.
        {{{"player", "Nobody"}, {"hero_only", false}}, 500, 0},
    };
    return out;
}

json plain(analytics::Analytics& engine, const json& definition, const Read& read) {
    statistic_evaluation::EvaluationOptions options;
    options.version = definition["version"];
    options.sample_limit = read.limit;
    options.sample_offset = read.offset;
    return statistic_evaluation::evaluate(engine, definition["id"], read.filters, options);
}

std::optional<json> counted(analytics::Analytics& engine, const json& definition, const Read& read) {
    return account_counts::evaluate(engine, definition, QueryFilters::parse(read.filters), read.limit, read.offset,
                                    false, false);
}

// Every read of every definition, on the statement's road (the counts
// stale) and then from fresh counts: equal, and the counts really answered.
// The sample modes of a definition.
std::vector<std::string> modes(const json& definition) {
    if (definition.value("unit", std::string()) == "ratio") return {"hits", "opportunities", "denominator"};
    return {"hits", "opportunities"};
}

json sample_page(analytics::Analytics& engine, const json& definition, const Read& read, const std::string& mode) {
    statistic_evaluation::SampleOptions options;
    options.mode = mode;
    options.limit = read.limit;
    options.offset = read.offset;
    options.version = definition["version"];
    return statistic_evaluation::samples(engine, definition["id"], read.filters, options);
}

// With `every`, the maintenance road recounts every counted statistic;
// otherwise each of `definitions` is counted and published alone, and the
// sample pages are compared too.
void expect_counts_answer_as_the_statement(analytics::Analytics& engine, const std::vector<json>& definitions,
                                           int64_t at_least_served, bool every = false) {
    std::map<std::string, json> expected;
    for (const auto& definition : definitions) {
        ASSERT_FALSE(account_counts::current(engine.db(), definition)) << definition["id"];
        for (size_t r = 0; r < reads().size(); ++r) {
            const std::string key = definition["id"].get<std::string>() + " " + std::to_string(r);
            EXPECT_FALSE(counted(engine, definition, reads()[r])) << definition["id"];
            expected[key] = plain(engine, definition, reads()[r]);
            if (every) continue;
            for (const auto& mode : modes(definition))
                expected[key + " " + mode] = sample_page(engine, definition, reads()[r], mode);
        }
    }
    if (every) {
        EXPECT_EQ(account_counts::recount_stale(engine), static_cast<int64_t>(definitions.size()));
        EXPECT_EQ(account_counts::recount_stale(engine), 0);
    } else {
        for (const auto& definition : definitions) {
            const auto made = account_counts::count(engine, definition);
            ASSERT_TRUE(made);
            EXPECT_TRUE(account_counts::publish(engine.db(), *made));
        }
    }
    int64_t served = 0;
    for (const auto& definition : definitions) {
        ASSERT_TRUE(account_counts::current(engine.db(), definition)) << definition["id"];
        for (size_t r = 0; r < reads().size(); ++r) {
            const std::string key = definition["id"].get<std::string>() + " " + std::to_string(r);
            if (const auto answer = counted(engine, definition, reads()[r])) {
                ++served;
                EXPECT_EQ(*answer, expected[key]) << key;
            }
            EXPECT_EQ(plain(engine, definition, reads()[r]), expected[key]) << key;
            if (every) continue;
            for (const auto& mode : modes(definition)) {
                const json& page = expected[key + " " + mode];
                EXPECT_EQ(sample_page(engine, definition, reads()[r], mode), page) << key << " " << mode;
                const auto total = account_counts::sample_total(engine, definition,
                                                                QueryFilters::parse(reads()[r].filters), mode,
                                                                false, false);
                ASSERT_TRUE(total) << key << " " << mode;
                EXPECT_EQ(*total, page["total"]) << key << " " << mode;
            }
        }
    }
    EXPECT_GE(served, at_least_served);
}

TEST(AccountCounts, CountedBuiltInsAreThoseThatReadOnlyFactRows) {
    testing::ComparedHands hands;
    analytics::Analytics engine(hands.db, false);
    std::set<std::string> ids;
    for (const auto& definition : account_counts::counted_definitions(engine)) ids.insert(definition["id"]);
    for (const char* id : {"vpip", "pfr", "rfi", "pat_draw_1", "aggression_factor_draw_1", "hybrid_vpip"})
        EXPECT_TRUE(ids.contains(id)) << id;
    // Blind-versus-blind proofs, source events, projected evidence and
    // expressions are left to the statement.
    for (const auto& id : statistic_catalogue::registries().order) {
        if (!ids.contains(id)) continue;
        const json definition = engine.definition(id);
        const auto query =
            statistic_evaluation::evaluation_query(engine, definition, QueryFilters::parse(nullptr));
        EXPECT_EQ(query.sql.find("FROM statistic_source_events "), std::string::npos) << id;
        EXPECT_EQ(query.sql.find("research_"), std::string::npos) << id;
        EXPECT_FALSE(definition.contains("expression")) << id;
    }
    EXPECT_GT(ids.size(), 100u);
    EXPECT_LT(ids.size(), statistic_catalogue::registries().order.size());
}

TEST(AccountCounts, EveryCountedBuiltInAnswersAsTheStatement) {
    testing::ComparedHands hands;
    analytics::Analytics engine(hands.db, false);
    const auto definitions = account_counts::counted_definitions(engine);
    // Most reads page within the first quarter of the player's hands; the
    // others (and every stale read) fall back to the statement.
    expect_counts_answer_as_the_statement(engine, definitions,
                                          static_cast<int64_t>(definitions.size()) * 2, true);
}

TEST(AccountCounts, AnImportOrADeletionLeavesThemStaleUntilRecounted) {
    testing::ComparedHands hands;
    analytics::Analytics engine(hands.db, false);
    std::vector<json> definitions;
    for (const char* id : {"vpip", "rfi", "pat_draw_1", "aggression_factor_draw_1"})
        definitions.push_back(engine.definition(id));
    expect_counts_answer_as_the_statement(engine, definitions, 8);

    std::mt19937 random(8701);
    const int64_t added = testing::write_stored_hand(hands.db, testing::controlled_hand(random, 2000));
    expect_counts_answer_as_the_statement(engine, definitions, 8);

    hands.db.exec("DELETE FROM hands WHERE id IN (" + std::to_string(added) +
                  ", (SELECT MIN(hand_row_id) FROM participant_facts WHERE player='Ann'))");
    expect_counts_answer_as_the_statement(engine, definitions, 8);

    // A rewrite of one fact row outside any writer.
    hands.db.exec("UPDATE participant_facts SET vpip=1-vpip WHERE rowid=(SELECT MIN(rowid) FROM participant_facts "
                  "WHERE player='Bob' AND vpip_opportunity=1)");
    expect_counts_answer_as_the_statement(engine, definitions, 8);
}

// Counts made on one snapshot are not published over fact rows that moved
// since, and a changed body is never answered from counts of the old one.
TEST(AccountCounts, CountsOfAnOlderGenerationOrBodyAreNotServed) {
    testing::ComparedHands hands;
    analytics::Analytics engine(hands.db, false);
    const json vpip = engine.definition("vpip");
    const auto made = account_counts::count(engine, vpip);
    ASSERT_TRUE(made);
    EXPECT_FALSE(made->rows.empty());
    std::mt19937 random(8702);
    testing::write_stored_hand(hands.db, testing::controlled_hand(random, 3000));
    EXPECT_FALSE(account_counts::publish(hands.db, *made));
    EXPECT_FALSE(account_counts::current(hands.db, vpip));

    const auto again = account_counts::count(engine, vpip);
    ASSERT_TRUE(again);
    EXPECT_TRUE(account_counts::publish(hands.db, *again));
    EXPECT_TRUE(account_counts::current(hands.db, vpip));
    json changed = vpip;
    changed["name"] = "VPIP, renamed";
    EXPECT_FALSE(account_counts::current(hands.db, changed));
    EXPECT_FALSE(account_counts::evaluate(engine, changed, QueryFilters::parse(json{{"player", "Ann"}}), 500, 0,
                                          false, false));
}

}  // namespace
}  // namespace qm
