#pragma once
// The stored fold, post, return and collect events of every hand that has
// fact rows, so that reads which test them never decode canonical text. The
// fact writer keeps them in the same transaction as the fact rows; the hand's
// deletion removes them; the content rebuild writes them again.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/storage/schema/layout.hpp"

namespace qm::fact_events {

inline constexpr std::string_view TABLE = "fact_source_events";

inline constexpr std::string_view DDL =
    "CREATE TABLE fact_source_events (\n"
    "    hand_row_id INTEGER NOT NULL REFERENCES hands(id) ON DELETE CASCADE,\n"
    "    event_index INTEGER NOT NULL,\n"
    "    actor,\n"
    "    kind TEXT NOT NULL,\n"
    "    automatic,\n"
    "    PRIMARY KEY (hand_row_id, event_index)\n"
    ") WITHOUT ROWID";

// One stored event. `actor` and `automatic` hold what SQLite's json_extract
// gives for the member (text, 1 or 0 for a boolean, null when absent).
struct SourceEvent {
    int64_t hand_row_id = 0;
    int64_t event_index = 0;
    core::SqlValue actor;
    std::string kind;
    core::SqlValue automatic;
    bool operator==(const SourceEvent&) const = default;
};

// A stored actor as the text it equals when compared with a player column
// (SQLite gives it text affinity); none for a null.
std::optional<std::string> actor_text(const core::SqlValue& actor);
// Whether a stored member equals 1 as SQLite compares it.
bool marked_one(const core::SqlValue& value);

// The hand's events of the four kinds, in event order.
std::vector<SourceEvent> source_events(const nlohmann::json& hand, int64_t hand_row_id);

// Whether the table is present with exactly its layout.
bool schema_ready(core::Connection& db);

// Creates the table (a changed one is dropped first) and, unless
// `leave_empty`, writes the events of every hand that has fact rows. Inside
// the caller's transaction; true when it created the table.
bool install_schema(core::Connection& db, bool leave_empty, const layout::Check& check = {});

}  // namespace qm::fact_events
