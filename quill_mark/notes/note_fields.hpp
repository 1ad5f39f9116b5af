#pragma once
// The field rules every note-library record shares: exact identifiers and
// digests, bounded integers and texts, tags and page controls. Each refusal
// is a value error whose message starts with the field's label.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::note_fields {

inline constexpr int64_t MAX_VERSION = 9007199254740991;
inline constexpr std::size_t MAX_TEXT = 16000;
inline constexpr std::size_t MAX_TAGS = 20;
inline constexpr std::size_t MAX_TAG = 40;

// Text of exactly `size` characters from "0123456789abcdef".
bool lower_hex(const nlohmann::json& value, std::size_t size);

// A 32-hex identifier, else "<label> requires an exact identifier".
std::string identifier(const nlohmann::json& value, std::string_view label);

// An integer (never a boolean or a fraction) within the bounds, else
// "<label> must be a bounded integer".
int64_t bounded_integer(const nlohmann::json& value, std::string_view label, int64_t minimum, int64_t maximum);

// Text of at most `limit` code points without NUL and, unless `empty` is
// allowed, with a non-white-space character; else "<label> must contain valid
// bounded text". Returned as sent.
std::string bounded_text(const nlohmann::json& value, std::string_view label, std::size_t limit = MAX_TEXT,
                         bool empty = false);

// At most 20 tags of 1 to 40 characters as sent, trimmed, later duplicates
// dropped.
std::vector<std::string> tags(const nlohmann::json& value);

struct Page {
    int64_t limit = 0;
    int64_t offset = 0;
};
// Integers or texts of ASCII digits; booleans refused.
Page page(const nlohmann::json& limit, const nlohmann::json& offset);

// The object's members are all among `allowed`.
bool members_within(const nlohmann::json& object, std::initializer_list<std::string_view> allowed);
// The object has exactly the members `exact`.
bool exact_members(const nlohmann::json& object, std::initializer_list<std::string_view> exact);

// The member `key`, or null when absent.
const nlohmann::json& member(const nlohmann::json& object, std::string_view key);

}  // namespace qm::note_fields
