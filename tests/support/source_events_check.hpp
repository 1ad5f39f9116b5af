#pragma once
// The stored source events against the hands they come from: the rows that
// differ from the fold, post, return and collect events of the canonical text
// of every hand with fact rows, counted both ways.

#include <cstdint>

#include "quill_mark/core/sqlite.hpp"

namespace qm::testing {

inline constexpr const char* CANONICAL_SOURCE_EVENTS =
    "SELECT h.id, CAST(e.key AS INTEGER), json_extract(e.value,'$.actor'), json_extract(e.value,'$.kind'), "
    "json_extract(e.value,'$.automatic') FROM hand_summaries s JOIN hands h ON h.id = s.hand_row_id, "
    "json_each(h.canonical,'$.events') e WHERE json_extract(e.value,'$.kind') IN ('fold','post','return','collect')";

inline int64_t source_event_differences(core::Connection& db) {
    const std::string stored = "SELECT hand_row_id, event_index, actor, kind, automatic FROM fact_source_events";
    const std::string canonical = CANONICAL_SOURCE_EVENTS;
    return db.query_int64("SELECT (SELECT COUNT(*) FROM (" + stored + " EXCEPT " + canonical +
                          ")) + (SELECT COUNT(*) FROM (" + canonical + " EXCEPT " + stored + "))")
        .value_or(-1);
}

}  // namespace qm::testing
