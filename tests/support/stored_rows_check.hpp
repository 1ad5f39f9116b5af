#pragma once
// Stored read-side rows against the engine's own answer.

#include <cstdint>
#include <string>
#include <vector>

#include "quill_mark/core/sqlite.hpp"

namespace qm::testing {

// Rows of `stored` that `plain` (bound with `values`) lacks, plus the
// reverse.
inline int64_t differences_both_ways(core::Connection& db, const std::string& stored, const std::string& plain,
                                     const std::vector<core::SqlValue>& values) {
    int64_t out = 0;
    for (const std::string& sql : {"SELECT COUNT(*) FROM (" + stored + " EXCEPT " + plain + ")",
                                   "SELECT COUNT(*) FROM (" + plain + " EXCEPT " + stored + ")"}) {
        auto select = db.prepare(sql);
        for (size_t i = 0; i < values.size(); ++i) select.bind(static_cast<int>(i + 1), values[i]);
        select.step();
        out += select.column_int64(0);
    }
    return out;
}

}  // namespace qm::testing
