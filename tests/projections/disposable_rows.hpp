#pragma once
// The life of a disposable read-side table: the changes that clear a hand's
// rows and the start-up repair.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "projections/projection_fixture.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/store/store.hpp"
#include "support/row_count.hpp"

namespace qm::testing {

// Each change (its "?" bound to one hand each, in order) and whether it
// removes that hand's rows of `table`; the hand after the last keeps its
// rows.
inline void expect_changes_clear(core::Connection& db, const std::string& table, const std::vector<int64_t>& hands,
                                 const std::vector<std::pair<std::string, bool>>& changes) {
    const auto count = [&](int64_t row) {
        return row_count(db, "SELECT COUNT(*) FROM " + table + " WHERE hand_row_id=" + std::to_string(row));
    };
    ASSERT_LE(changes.size() + 1, hands.size());
    for (size_t i = 0; i < changes.size(); ++i) {
        const auto& [sql, clears] = changes[i];
        const int64_t before = count(hands[i]);
        ASSERT_GT(before, 0) << sql;
        auto change = db.prepare(sql);
        for (int p = 1; p <= change.parameter_count(); ++p) change.bind(p, hands[i]);
        change.run();
        EXPECT_EQ(count(hands[i]), clears ? 0 : before) << sql;
    }
    EXPECT_GT(count(hands[changes.size()]), 0);
}

// Each damage to a database whose rows `rows` lists makes `ready` false;
// the next start-up repairs it and the rows come back as they were.
inline void expect_start_up_repairs(const std::string& path, const std::string& rows,
                                    const std::vector<std::string>& damages,
                                    const std::function<bool(core::Connection&)>& ready) {
    std::vector<std::vector<core::SqlValue>> written;
    {
        store::Store store(path, nullptr, false);
        written = query(*store.db, rows);
        ASSERT_GT(written.size(), 10u);
    }
    for (const auto& damage : damages) {
        {
            core::Connection db(path);
            db.exec(damage);
            EXPECT_FALSE(ready(db)) << damage;
        }
        store::Store store(path, nullptr, false);
        EXPECT_TRUE(ready(*store.db)) << damage;
        EXPECT_EQ(query(*store.db, rows), written) << damage;
    }
}

}  // namespace qm::testing
