#pragma once
// The statement-local relation `statistic_source_events`: the fold, post,
// return and collect events of exactly the hands a statement selects, put at
// the head of a compiled scope so that derived columns read small typed rows
// instead of decoding each hand's canonical JSON once per test. It reads the
// events the fact writer stores with each hand's fact rows.

#include <string>
#include <string_view>
#include <vector>

#include "quill_mark/core/sqlite.hpp"

namespace qm::statistic_source_events {

inline constexpr std::string_view RELATION_PREFIX = "WITH statistic_source_events AS ";

struct BoundStatement {
    std::string sql;
    std::vector<core::SqlValue> values;
};

// `sql` is a compiled scope ("WITH ..."; else a value error "Expected a
// compiled scope"). Returns it headed by the relation over the distinct
// hand_row_id of `selected_sql`'s `eligible` relation; the selection's values
// come first. A statement that already carries the relation is returned as
// it is.
BoundStatement bind_source_events(std::string_view sql, const std::vector<core::SqlValue>& values,
                                  std::string_view selected_sql, const std::vector<core::SqlValue>& selected_values);

// Derived SQL that reads source events from the canonical JSON through the
// alias pairs (source_hand, control), (live_source, live_fold) and
// (outcome_source, outcome_fold), rewritten to read the relation; any other
// text is returned unchanged.
std::string source_event_expression(std::string_view sql);

// Whether `sql` reads the relation (a rewritten expression), beyond the
// head that defines it.
bool reads_source_events(std::string_view sql);

}  // namespace qm::statistic_source_events
