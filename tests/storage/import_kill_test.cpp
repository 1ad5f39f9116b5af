// A process killed in the middle of a large import leaves the database as it
// was before that import.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "bench/stars_generator.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/statistics/account_counts.hpp"
#include "quill_mark/storage/import/bulk_indexes.hpp"
#include "quill_mark/store/store.hpp"
#include "support/killed_child.hpp"
#include "support/source_events_check.hpp"
#include "support/stars_hands.hpp"
#include "support/temp_dir.hpp"

using qm::store::Store;
using qm::testing::TempDir;

namespace {

std::string generated_hands(int count) {
    std::mt19937 random(7);
    stars_bench::Writer writer(random);
    std::string text;
    int64_t id = 91000000000;
    for (int i = 0; i < count; ++i) {
        writer.hand(text, id, stars_bench::GAMES[static_cast<size_t>(i) % stars_bench::GAMES.size()], i);
        id += 1 + static_cast<int64_t>(random() % 100);
    }
    return text;
}

// SHA-256 over the schema and every row of every table, in a fixed order.
std::string content_digest(const std::string& path) {
    qm::core::Connection db(path);
    qm::core::Sha256 digest;
    std::vector<std::pair<std::string, std::string>> objects;
    {
        auto schema = db.prepare("SELECT name, sql FROM sqlite_schema WHERE sql IS NOT NULL ORDER BY name");
        while (schema.step()) objects.emplace_back(schema.column_text(0), schema.column_text(1));
    }
    for (const auto& [name, sql] : objects) {
        digest.update(name + "\n" + sql + "\n");
        if (!sql.starts_with("CREATE TABLE")) continue;
        // A table without row ids is read in its primary-key order.
        const bool keyed = sql.find("WITHOUT ROWID") != std::string::npos;
        auto rows = db.prepare("SELECT * FROM \"" + name + "\"" + (keyed ? "" : " ORDER BY rowid"));
        while (rows.step()) {
            for (int i = 0; i < rows.column_count(); ++i) {
                const auto value = rows.column_value(i);
                if (const auto* text = std::get_if<std::string>(&value)) {
                    digest.update("t" + std::to_string(text->size()) + ":" + *text);
                } else if (const auto* blob = std::get_if<qm::core::Blob>(&value)) {
                    digest.update("b" + std::to_string(blob->bytes.size()) + ":" + blob->bytes);
                } else if (const auto* integer = std::get_if<int64_t>(&value)) {
                    digest.update("i" + std::to_string(*integer));
                } else if (const auto* real = std::get_if<double>(&value)) {
                    digest.update("r" + std::to_string(*real));
                } else {
                    digest.update("n");
                }
            }
        }
    }
    return digest.finish_hex();
}

std::uintmax_t size_or_zero(const std::string& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    return error ? 0 : size;
}

TEST(ImportKill, AKilledImportLeavesTheDatabaseAsBefore) {
    TempDir dir;
    std::optional<qm::account_counts::Counted> counted;
    const std::string path = dir.file("hands.sqlite3");
    {
        Store store(path, nullptr, false);
        ASSERT_EQ(store.import_text(qm::testing::stars_fold_hand("1") + "\n\n" + qm::testing::stars_fold_hand("2"))
                      .imported,
                  2);
        // Current per-account counts, which the kill must leave current.
        qm::analytics::Analytics engine(*store.db, false);
        counted = qm::account_counts::count(engine, engine.definition("vpip"));
        ASSERT_TRUE(counted);
        EXPECT_FALSE(counted->rows.empty());
        ASSERT_TRUE(qm::account_counts::publish(*store.db, *counted));
        store.close();
    }
    const std::string before = content_digest(path);
    const std::string text = generated_hands(20000);

    const pid_t child = qm::testing::fork_until_ready([&](int ready) {
        // The per-hand road, whose writes spill into the log soonest; the
        // bulk road has its own kill test.
        qm::bulk_indexes::set_test_hooks({.bulk = false, .dropped = {}, .rebuilt = {}, .triggers_back = {}});
        Store store(path, nullptr, false);
        if (!qm::testing::signal_ready(ready)) ::_exit(3);
        store.import_text(text, "big.txt");
    });
    ASSERT_GT(child, 0);
    // Wait until the open transaction has spilled pages into the log, so
    // that the kill lands in the middle of writing. Parsing the text comes
    // first and takes minutes on a crowded machine, hence the long deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(600);
    while (size_or_zero(path + "-wal") < (4u << 20) && std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child) FAIL() << "the import ended before it could be killed";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(qm::testing::kill_and_reap(child));
    EXPECT_GT(size_or_zero(path + "-wal"), 0u);

    {
        Store store(path, nullptr, false);
        EXPECT_EQ(store.counts()["hand_count"], 2);
        qm::analytics::Analytics engine(*store.db, false);
        const auto vpip = engine.definition("vpip");
        EXPECT_TRUE(qm::account_counts::current(*store.db, vpip));
        const auto again = qm::account_counts::count(engine, vpip);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->rows, counted->rows);
        EXPECT_EQ(again->hand_rows, counted->hand_rows);
        store.close();
    }
    EXPECT_EQ(content_digest(path), before);

    // The database takes imports again; the first hands of the killed text
    // are new to it.
    Store store(path, nullptr, false);
    const std::string first_hands = generated_hands(200);
    const auto again = store.import_text(first_hands, "big.txt");
    EXPECT_EQ(again.imported, 200);
    EXPECT_EQ(again.duplicates, 0);
    EXPECT_EQ(store.counts()["hand_count"], 202);
    EXPECT_EQ(store.revision, 200);
    {
        // The import added its hands to the counts the kill left current.
        qm::analytics::Analytics engine(*store.db, false);
        const auto vpip = engine.definition("vpip");
        EXPECT_TRUE(qm::account_counts::current(*store.db, vpip));
        auto fresh = qm::account_counts::count(engine, vpip);
        ASSERT_TRUE(fresh);
        auto stored = store.db->prepare(
            "SELECT SUM(opportunities), SUM(hits), SUM(hands_seen) FROM account_statistic_counts "
            "WHERE definition_id='vpip'");
        ASSERT_TRUE(stored.step());
        int64_t opportunities = 0, hits = 0, seen = 0;
        for (const auto& row : fresh->rows) {
            opportunities += std::get<int64_t>(row[9]);
            hits += std::get<int64_t>(row[10]);
            seen += std::get<int64_t>(row[11]);
        }
        EXPECT_EQ(stored.column_int64(0), opportunities);
        EXPECT_EQ(stored.column_int64(1), hits);
        EXPECT_EQ(stored.column_int64(2), seen);
        EXPECT_GT(seen, 200);
        // The hands counted once each for reads of every player.
        auto hands = store.db->prepare(
            "SELECT SUM(hit_hands), SUM(opportunity_hands), SUM(hero_opportunity_hands) FROM "
            "account_statistic_hand_counts WHERE definition_id='vpip'");
        ASSERT_TRUE(hands.step());
        int64_t hit_hands = 0, opportunity_hands = 0, hero_opportunity_hands = 0;
        for (const auto& row : fresh->hand_rows) {
            hit_hands += std::get<int64_t>(row[9]);
            opportunity_hands += std::get<int64_t>(row[10]);
            hero_opportunity_hands += std::get<int64_t>(row[13]);
        }
        EXPECT_EQ(hands.column_int64(0), hit_hands);
        EXPECT_EQ(hands.column_int64(1), opportunity_hands);
        EXPECT_EQ(hands.column_int64(2), hero_opportunity_hands);
        EXPECT_GT(opportunity_hands, 200);
    }
    // The stored source events follow the hands through the kill and the
    // import after it.
    EXPECT_EQ(qm::testing::source_event_differences(*store.db), 0);
    EXPECT_GT(store.db->query_int64("SELECT COUNT(*) FROM fact_source_events").value_or(0), 200);
}

}  // namespace
