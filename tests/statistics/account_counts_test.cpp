// Counts per account and statistic answer the reads of one player and of
// all players exactly as the evaluation statement does, and are never read
// once the fact rows moved after they were counted.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/stars_generator.hpp"
#include "quill_mark/statistics/account_counts.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/statistics/statistic_evaluation.hpp"
#include "quill_mark/storage/schema/account_counts_schema.hpp"
#include "support/compared_hands.hpp"
#include "storage/stored_hands.hpp"
#include "support/stars_hands.hpp"
#include "support/temp_dir.hpp"

namespace qm {
namespace {

using nlohmann::json;
using query_filters::QueryFilters;

// One read: the filters and the sample page; `countable` when the counts
// may answer it (equalities on the accounts' columns alone).
struct Read {
    json filters;
    int64_t limit;
    int64_t offset;
    bool countable = true;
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
        // Every player: a hand where several players hit is one hand.
        {json::object(), 500, 0},
        {{{"hero_only", false}}, 3, 0},
        {{{"hero_only", true}}, 4, 0},
        {{{"family", "draw"}}, 2, 3},
        {{{"betting", "limit"}, {"unit_scale", 1}, {"hero_only", true}}, 5, 1},
    };
    return out;
}

// The reads, then those of a stakes selector and a situation, which the
// counts cannot select and leave to the statement.
std::vector<Read> reads_of(testing::ComparedHands& hands) {
    std::vector<Read> out = reads();
    // A page deep enough that a walk in groups of hands crosses several.
    out.push_back({{{"hero_only", false}}, 4, 6});
    out.push_back({{{"hero_only", false}, {"stakes", hands.common_stakes().dump()}}, 3, 0, false});
    out.push_back({{{"player", "Ann"}, {"situation", testing::ComparedHands::situation()}}, 3, 0, false});
    out.push_back({{{"situation", testing::ComparedHands::situation()}}, 3, 0, false});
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
// sample pages are compared too. At least `at_least_pooled` of the reads
// served are of every player.
void expect_counts_answer_as_the_statement(analytics::Analytics& engine, const std::vector<json>& definitions,
                                           int64_t at_least_served, bool every = false,
                                           const std::vector<Read>& reads = ::qm::reads(),
                                           int64_t at_least_pooled = 1) {
    std::map<std::string, json> expected;
    for (const auto& definition : definitions) {
        ASSERT_FALSE(account_counts::current(engine.db(), definition)) << definition["id"];
        for (size_t r = 0; r < reads.size(); ++r) {
            const std::string key = definition["id"].get<std::string>() + " " + std::to_string(r);
            EXPECT_FALSE(counted(engine, definition, reads[r])) << definition["id"];
            expected[key] = plain(engine, definition, reads[r]);
            if (every) continue;
            for (const auto& mode : modes(definition))
                expected[key + " " + mode] = sample_page(engine, definition, reads[r], mode);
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
    int64_t served = 0, pooled = 0;
    for (const auto& definition : definitions) {
        ASSERT_TRUE(account_counts::current(engine.db(), definition)) << definition["id"];
        for (size_t r = 0; r < reads.size(); ++r) {
            const std::string key = definition["id"].get<std::string>() + " " + std::to_string(r);
            if (const auto answer = counted(engine, definition, reads[r])) {
                EXPECT_TRUE(reads[r].countable) << key;
                ++served;
                if (!reads[r].filters.contains("player")) ++pooled;
                EXPECT_EQ(*answer, expected[key]) << key;
            }
            EXPECT_EQ(plain(engine, definition, reads[r]), expected[key]) << key;
            if (every) continue;
            for (const auto& mode : modes(definition)) {
                const json& page = expected[key + " " + mode];
                EXPECT_EQ(sample_page(engine, definition, reads[r], mode), page) << key << " " << mode;
                const QueryFilters filters = QueryFilters::parse(reads[r].filters);
                const auto total = account_counts::sample_total(
                    engine, definition, filters, mode,
                    statistic_evaluation::evaluation_query(engine, definition, filters), false, false);
                ASSERT_EQ(total.has_value(), reads[r].countable) << key << " " << mode;
                if (total) {
                    EXPECT_EQ(*total, page["total"]) << key << " " << mode;
                }
            }
        }
    }
    EXPECT_GE(served, at_least_served);
    EXPECT_GE(pooled, at_least_pooled);
}

std::vector<json> definitions_of(analytics::Analytics& engine, std::initializer_list<const char*> ids) {
    std::vector<json> out;
    for (const char* id : ids) out.push_back(engine.definition(id));
    return out;
}

TEST(AccountCounts, CountedBuiltInsAreThoseThatReadOnlyFactRows) {
    testing::ComparedHands hands;
    analytics::Analytics engine(hands.db, false);
    std::set<std::string> ids;
    for (const auto& definition : account_counts::counted_definitions(engine)) ids.insert(definition["id"]);
    // The post-draw lines read the stored source events, which move the
    // generation like the fact rows.
    for (const char* id : {"vpip", "pfr", "rfi", "pat_draw_1", "aggression_factor_draw_1", "hybrid_vpip",
                           "donk_draw_1", "fold_vs_pat_draw_2", "barrel_draw_3", "check_raise_draw_1"})
        EXPECT_TRUE(ids.contains(id)) << id;
    // Blind-versus-blind proofs, projected evidence and expressions are left
    // to the statement.
    std::set<std::string> reading_events;
    for (const auto& id : statistic_catalogue::registries().order) {
        if (!ids.contains(id)) continue;
        const json definition = engine.definition(id);
        const auto query =
            statistic_evaluation::evaluation_query(engine, definition, QueryFilters::parse(nullptr));
        if (query.sql.find("FROM statistic_source_events ") != std::string::npos) reading_events.insert(id);
        EXPECT_EQ(query.sql.find("research_"), std::string::npos) << id;
        EXPECT_FALSE(definition.contains("expression")) << id;
    }
    EXPECT_GT(ids.size(), 140u);
    EXPECT_LT(ids.size(), statistic_catalogue::registries().order.size());

    // A file whose source events do not move the generation counts none of
    // the statistics that read them.
    ASSERT_FALSE(reading_events.empty());
    hands.db.exec("DROP TRIGGER account_statistic_fact_source_events_update");
    std::set<std::string> unwatched;
    for (const auto& definition : account_counts::counted_definitions(engine)) unwatched.insert(definition["id"]);
    for (const auto& id : ids) EXPECT_EQ(unwatched.contains(id), !reading_events.contains(id)) << id;
}

TEST(AccountCounts, EveryCountedBuiltInAnswersAsTheStatement) {
    testing::ComparedHands hands;
    analytics::Analytics engine(hands.db, false);
    const auto definitions = account_counts::counted_definitions(engine);
    // Most reads page within the first quarter of the selected hands; the
    // others (and every stale read) fall back to the statement.
    expect_counts_answer_as_the_statement(engine, definitions, static_cast<int64_t>(definitions.size()) * 2, true,
                                          reads_of(hands), static_cast<int64_t>(definitions.size()));
}

// The post-draw lines read the stored source events besides the fact rows:
// a change of those alone (an automatic fold made voluntary, a collection
// taken away, a post added) leaves them stale too.
TEST(AccountCounts, AnImportOrADeletionLeavesThemStaleUntilRecounted) {
    testing::ComparedHands hands;
    analytics::Analytics engine(hands.db, false);
    const std::vector<json> definitions =
        definitions_of(engine, {"vpip", "rfi", "pat_draw_1", "aggression_factor_draw_1", "donk_draw_1",
                                "bet_draw_vs_pat_draw_1", "fold_vs_draw_draw_1", "barrel_draw_2"});
    const std::vector<Read> read = reads_of(hands);
    expect_counts_answer_as_the_statement(engine, definitions, 16, false, read, 8);
    int64_t line_opportunities = 0;
    for (std::size_t i = 4; i < definitions.size(); ++i)
        line_opportunities += plain(engine, definitions[i], read[0])["opportunities"].get<int64_t>();
    EXPECT_GT(line_opportunities, 0);

    std::mt19937 random(8701);
    const int64_t added = testing::write_stored_hand(hands.db, testing::controlled_hand(random, 2000));
    expect_counts_answer_as_the_statement(engine, definitions, 16);

    hands.db.exec("DELETE FROM hands WHERE id IN (" + std::to_string(added) +
                  ", (SELECT MIN(hand_row_id) FROM participant_facts WHERE player='Ann'))");
    expect_counts_answer_as_the_statement(engine, definitions, 16);

    // Rewrites of one stored row outside any writer.
    for (const char* rewrite :
         {"UPDATE participant_facts SET vpip=1-vpip WHERE rowid=(SELECT MIN(rowid) FROM participant_facts WHERE "
          "player='Bob' AND vpip_opportunity=1)",
          "UPDATE fact_source_events SET automatic=0 WHERE (hand_row_id,event_index)=(SELECT hand_row_id,"
          "event_index FROM fact_source_events WHERE kind='fold' AND automatic=1 ORDER BY 1,2 LIMIT 1)",
          "DELETE FROM fact_source_events WHERE (hand_row_id,event_index)=(SELECT hand_row_id,event_index FROM "
          "fact_source_events WHERE kind='collect' ORDER BY 1 DESC,2 LIMIT 1)",
          "INSERT INTO fact_source_events(hand_row_id,event_index,actor,kind,automatic) SELECT hand_row_id,"
          "event_index+1000,actor,'post',0 FROM fact_source_events ORDER BY hand_row_id,event_index LIMIT 1"}) {
        hands.db.exec(rewrite);
        ASSERT_EQ(hands.db.changes(), 1) << rewrite;
        expect_counts_answer_as_the_statement(engine, definitions, 16);
    }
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

// A database whose counts were published before the hand counts existed
// has none of those: its counts are recounted, not read as zero hands.
TEST(AccountCounts, CountsPublishedBeforeTheHandCountsAreRecounted) {
    testing::ComparedHands hands;
    analytics::Analytics engine(hands.db, false);
    const json vpip = engine.definition("vpip");
    ASSERT_EQ(account_counts::recount_stale(engine), static_cast<int64_t>(account_counts::counted_definitions(engine).size()));
    const Read all{json::object(), 3, 0};
    const json expected = plain(engine, vpip, all);
    ASSERT_TRUE(counted(engine, vpip, all));

    hands.db.exec("DROP TABLE account_statistic_hand_counts");
    EXPECT_FALSE(account_counts::current(hands.db, vpip));
    account_counts_schema::install_schema(hands.db);
    EXPECT_FALSE(account_counts::current(hands.db, vpip));
    EXPECT_FALSE(counted(engine, vpip, all));
    EXPECT_GT(account_counts::recount_stale(engine), 0);
    const auto served = counted(engine, vpip, all);
    ASSERT_TRUE(served);
    EXPECT_EQ(*served, expected);
    EXPECT_GT(expected["hands_total"].get<int64_t>(), 0);
}

// Pasted histories of every generated draw game, `count` hands from `first`.
std::string pasted_hands(int count, int64_t first, uint32_t seed) {
    std::mt19937 random(seed);
    stars_bench::Writer writer(random);
    std::string text;
    for (int i = 0; i < count; ++i)
        writer.hand(text, first + i * 7, stars_bench::GAMES[static_cast<size_t>(i) % stars_bench::GAMES.size()], i);
    return text;
}

// Rows of counts as JSON arrays, in order.
json sorted_rows(const std::vector<std::vector<core::SqlValue>>& rows) {
    std::vector<json> out;
    for (const auto& row : rows) {
        json values = json::array();
        for (const auto& value : row) {
            if (const auto* text = std::get_if<std::string>(&value)) {
                values.push_back(*text);
            } else if (const auto* integer = std::get_if<int64_t>(&value)) {
                values.push_back(*integer);
            } else {
                values.push_back(nullptr);
            }
        }
        out.push_back(std::move(values));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The fifteen columns of every row a bound statement gives.
std::vector<std::vector<core::SqlValue>> rows_of(core::Statement& select) {
    std::vector<std::vector<core::SqlValue>> out;
    while (select.step()) {
        std::vector<core::SqlValue> row;
        for (int i = 0; i < 15; ++i) row.push_back(select.column_value(i));
        out.push_back(std::move(row));
    }
    return out;
}

// The stored counts of one statistic.
std::vector<std::vector<core::SqlValue>> stored_counts(core::Connection& db, const json& definition) {
    auto select = db.prepare(
        "SELECT player,room,family,variant,ruleset_id,currency,unit_scale,betting,hero,opportunities,hits,"
        "hands_seen,opportunity_hands,hit_hands,denominator_hands FROM account_statistic_counts WHERE "
        "definition_id=? AND definition_version=? ORDER BY player,room,family,variant,ruleset_id,currency,"
        "unit_scale,betting,hero");
    select.bind(1, definition["id"].get<std::string>()).bind(2, definition["version"].get<int64_t>());
    return rows_of(select);
}

// The stored hand counts of one statistic, in the counted rows' layout.
std::vector<std::vector<core::SqlValue>> stored_hand_counts(core::Connection& db, const json& definition) {
    auto select = db.prepare(
        "SELECT NULL,room,family,variant,ruleset_id,currency,unit_scale,betting,NULL,hit_hands,opportunity_hands,"
        "denominator_hands,hero_hit_hands,hero_opportunity_hands,hero_denominator_hands FROM "
        "account_statistic_hand_counts WHERE definition_id=? AND definition_version=?");
    select.bind(1, definition["id"].get<std::string>()).bind(2, definition["version"].get<int64_t>());
    return rows_of(select);
}

// After each import the counts are current and hold exactly what counting
// every hand afresh gives; a deletion leaves them stale until recounted.
TEST(AccountCounts, ImportsAddTheirHandsToCurrentCounts) {
    testing::TempDir dir;
    store::Store store(dir.file("hands.sqlite3"), nullptr, false);
    ASSERT_EQ(store.import_text(pasted_hands(14, 8700000000, 1)).imported, 14);
    analytics::Analytics engine(*store.db, false);
    const auto definitions = account_counts::counted_definitions(engine);
    ASSERT_EQ(account_counts::recount_stale(engine), static_cast<int64_t>(definitions.size()));

    const auto expect_exact = [&](const std::string& step, bool current) {
        for (const auto& definition : definitions) {
            const std::string id = definition["id"];
            ASSERT_EQ(account_counts::current(*store.db, definition), current) << step << " " << id;
            if (!current) continue;
            const auto fresh = account_counts::count(engine, definition);
            ASSERT_TRUE(fresh) << id;
            EXPECT_EQ(sorted_rows(stored_counts(*store.db, definition)), sorted_rows(fresh->rows)) << step << " " << id;
            EXPECT_EQ(sorted_rows(stored_hand_counts(*store.db, definition)), sorted_rows(fresh->hand_rows))
                << step << " " << id;
        }
        // Served at the new generation, as the statement answers (`vpip`
        // pages walk; others may still take the statement).
        for (const char* id : {"vpip", "pat_draw_1", "aggression_factor_draw_1"}) {
            const json definition = engine.definition(id);
            for (const Read& read : {Read{{{"player", "Hero"}, {"hero_only", false}}, 3, 0}, Read{json::object(), 3, 0}}) {
                const auto served = counted(engine, definition, read);
                if (std::string(id) == "vpip" || !current) {
                    EXPECT_EQ(served.has_value(), current) << step << " " << id << " " << read.filters;
                }
                if (served) {
                    EXPECT_EQ(*served, plain(engine, definition, read)) << step << " " << id << " " << read.filters;
                }
            }
        }
    };
    expect_exact("recounted", true);

    // New complete hands, a pending one (cut before its summary) and an
    // invalid one.
    const std::string full = testing::stars_fold_hand("8701");
    const std::string cut = full.substr(0, full.find("*** SUMMARY ***"));
    const std::string second = pasted_hands(21, 8710000000, 2);
    const auto added = store.import_text(second + "\n\n" + cut + "\n\nPokerStars Hand #8702: nothing else\n");
    // The invalid record is reported, not imported.
    EXPECT_EQ(added.imported, 22);
    EXPECT_EQ(added.pending, 1);
    EXPECT_EQ(added.invalid, 1);
    expect_exact("second import", true);

    // The same hands again (duplicates), and the pending hand completed in
    // its own row.
    const auto again = store.import_text(second + "\n\n" + full);
    EXPECT_EQ(again.duplicates, 21);
    EXPECT_EQ(again.imported, 1);
    expect_exact("re-import", true);

    // One hand at a time, as a live session imports them.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(store.import_text(pasted_hands(1, 8720000000 + i, 3 + i)).imported, 1);
    expect_exact("single hands", true);

    store.db->exec("DELETE FROM hands WHERE id=(SELECT MIN(hand_row_id) FROM participant_facts WHERE player='Hero')");
    ASSERT_EQ(store.import_text(pasted_hands(5, 8730000000, 9)).imported, 5);
    expect_exact("after a deletion", false);
    EXPECT_EQ(account_counts::recount_stale(engine), static_cast<int64_t>(definitions.size()));
    expect_exact("recounted again", true);
    ASSERT_EQ(store.import_text(pasted_hands(5, 8740000000, 10)).imported, 5);
    expect_exact("recounted and imported", true);
}

}  // namespace
}  // namespace qm
