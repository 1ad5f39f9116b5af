#pragma once
// The compiled value of a prior line at one decision of an imported hand.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"

namespace qm::testing {

// The line's state at the decision `event_index` of hand `hand_id`, or with
// `witness` its witness text (null when it does not match).
inline core::SqlValue compiled_value(core::Connection& db, const nlohmann::json& line, const std::string& hand_id,
                                     int64_t event_index, bool witness) {
    std::vector<core::SqlValue> args;
    const std::string expression = prior_lines::compile(line, args, "ctx", "context_hand", witness);
    auto select = db.prepare("SELECT " + expression +
                             " FROM decision_facts ctx JOIN hands context_hand ON "
                             "context_hand.id=ctx.hand_row_id WHERE context_hand.hand_id=? AND "
                             "ctx.event_index=?");
    int at = 1;
    for (const auto& arg : args) select.bind(at++, arg);
    select.bind(at, hand_id);
    select.bind(at + 1, event_index);
    EXPECT_TRUE(select.step()) << hand_id << " " << event_index;
    return select.column_value(0);
}

}  // namespace qm::testing
