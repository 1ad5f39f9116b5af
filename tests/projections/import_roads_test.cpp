// The side tables computed ahead by the import's preparation workers must be
// exactly the rows the import computes itself under the store lock.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "bench/stars_generator.hpp"
#include "projections/projection_fixture.hpp"

using qm::store::Store;
using namespace qm::testing;

namespace {

// Imports one reproducible batch of generated hands into two stores, once with four preparation
// workers and once with none, and requires both to hold the same side-table rows. The fixed seed
// and the rising hand ids make the text the same on each run. The rows are read back keyed by hand
// id and without their row id, so the two stores can be compared directly.
std::string generated_text() {
    std::string text;
    std::mt19937 random(11);
    stars_bench::Writer writer(random);
    int64_t id = 51000000000;
    for (int i = 0; i < 80; ++i) {
        std::string hand;
        writer.hand(hand, id, stars_bench::GAMES[static_cast<size_t>(i) % stars_bench::GAMES.size()], i);
        id += 1 + static_cast<int64_t>(random() % 900);
        text += hand + "\n\n\n";
    }
    return text;
}

// Every side-table row keyed by the hand it belongs to.
Rows side_rows(Store& store) {
    Rows out;
    for (const char* table : {"stat_research_hands", "stat_research_decisions", "revealed_range_hands",
                              "revealed_range_decisions", "stack_depth_hands", "stack_depth_decisions",
                              "line_prefix_hands", "line_prefix_events", "pair_depth_hands", "pair_depth_events",
                              "pair_depth_opponents"}) {
        // Sorting skips column 2, the one erased below, so differing row ids cannot change the
        // sequence in which the two stores list their rows.
        const auto rows = query(*store.db, std::string("SELECT h.hand_id, t.* FROM ") + table +
                                               " t JOIN hands h ON h.id = t.hand_row_id ORDER BY 1, 3, 4, 5");
        for (auto row : rows) {
            row.erase(row.begin() + 1);  // the row id differs by design
            // The table name in front keeps rows of different tables apart and shows in a failed
            // comparison where a row came from.
            row.insert(row.begin(), std::string(table));
            out.push_back(std::move(row));
        }
    }
    return out;
}

TEST(ImportRoads, WorkersStoreTheRowsTheLockedRoadStores) {
    TempDir dir;
    const std::string text = generated_text();
    Store ahead(dir.file("ahead.sqlite3"), nullptr, false);
    Store locked(dir.file("locked.sqlite3"), nullptr, false);
    qm::import_transaction::ImportRequest request;
    request.text = text;
    const auto first = qm::import_transaction::import_text(ahead, request, {.workers = 4});
    const auto second = qm::import_transaction::import_text(locked, request, {.workers = 0});
    ASSERT_EQ(first.imported, second.imported);
    // Equal counts alone would also hold if both imports took nothing, so a floor is set.
    ASSERT_GT(first.imported, 60);
    const auto rows = side_rows(ahead);
    // Two empty lists would compare equal, so the comparison must cover a substantial number of
    // rows.
    EXPECT_GT(rows.size(), 1000u);
    EXPECT_EQ(rows, side_rows(locked));
    EXPECT_EQ(ahead.db->query_int64("SELECT COUNT(*) FROM stat_research_pending"), 0);
    // Nothing is left pending, and the known research hands are as many as the complete hands.
    EXPECT_EQ(ahead.db->query_int64("SELECT COUNT(*) FROM stat_research_hands WHERE state = 'known'"),
              ahead.db->query_int64("SELECT COUNT(*) FROM hands WHERE status = 'complete'"));
}

}  // namespace
