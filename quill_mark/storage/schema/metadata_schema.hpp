#pragma once
// The stored objects of the hand-metadata tables (game context, recorded
// stakes, native stakes): each module lists its objects with their DDL and
// admits them by its own comparison rule.

#include <optional>
#include <string>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/storage/schema/layout.hpp"

namespace qm::metadata_schema {

struct SchemaObject {
    const char* name;
    const char* type;  // "table", "index" or "trigger"
    const std::string* sql;
};

enum class Found { Absent, Matching, Different };

// Finds the object by name and compares type and kept text by the rule of
// blanks collapsed, letter case kept.
inline Found find_by_blanks(core::Connection& db, const SchemaObject& object) {
    const auto stored = layout::catalogue_entry(db, object.name);
    if (!stored) return Found::Absent;
    const bool same = stored->type == object.type && stored->sql && layout::same_blanks(*stored->sql, *object.sql);
    return same ? Found::Matching : Found::Different;
}

}  // namespace qm::metadata_schema
