#pragma once
// What saved HUD profiles and saved player aliases share: row identities,
// names, digests, and the one soft-delete operation over both tables. Rows
// are never removed; a delete sets `deleted` to 1.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"

namespace qm::saved_items {

inline constexpr std::size_t NAME_MAXIMUM = 100;
inline constexpr int64_t SAFE_INTEGER_MAXIMUM = 9007199254740991;

// `[A-Za-z0-9_-]{1,100}`.
bool is_item_id(const nlohmann::json& value);

// An absent, null or empty id becomes `prefix` + 32 random lowercase hex
// characters; any other value must match the item id pattern, else
// ValueError "Invalid saved item id".
std::string item_id(const nlohmann::json& value, std::string_view prefix);

// Text of at most `maximum` code points before trimming and nonempty after
// trimming surrounding white space; returns the trimmed text. Otherwise
// ValueError "{label} must be a nonempty string up to {maximum} characters".
std::string item_name(const nlohmann::json& value, std::string_view label, std::size_t maximum = NAME_MAXIMUM);

// Exactly `size` characters of "0123456789abcdef".
bool is_lower_hex(const nlohmann::json& value, std::size_t size);

// A member of an object, or null when absent (a null member counts as
// absent too).
nlohmann::json member(const nlohmann::json& object, const char* key);

// The stored row of one id: its exact `data` text and `deleted` flag.
struct StoredRow {
    bool exists = false;
    std::string data;
    int64_t deleted = 0;
};
// `table` is one of the two fixed table names.
StoredRow stored_row(core::Connection& db, std::string_view table, const std::string& id);

// Inserts a new row (nothing when the id exists) or updates the row read as
// `row` exactly (same `data` text and `deleted` flag), clearing `deleted`.
// Returns the number of changed rows.
int64_t write_row(core::Connection& db, std::string_view table, const std::string& id, const std::string& name,
                  const std::string& data, const std::string& now, const StoredRow& row);

// The soft delete of one profile ("hud_profiles", control
// `expected_profile_hash`) or alias ("player_aliases", control
// `expected_revision`); `controls` is an object of the controls given.
// Answers {"deleted": true, "id": id}.
nlohmann::json remove(core::Connection& db, const nlohmann::json& kind, const nlohmann::json& id,
                      const nlohmann::json& controls, const std::string& now);

}  // namespace qm::saved_items
