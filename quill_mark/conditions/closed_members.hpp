#pragma once
// Checks shared by the closed records of the condition languages: an object
// with exactly the named members, and a JSON integer (never a boolean, never
// a fraction) in a range.

#include <algorithm>
#include <cstdint>
#include <initializer_list>

#include <nlohmann/json.hpp>

namespace qm::closed_members {

inline bool exact_members(const nlohmann::json& value, std::initializer_list<const char*> names) {
    if (!value.is_object() || value.size() != names.size()) return false;
    return std::all_of(names.begin(), names.end(), [&](const char* name) { return value.contains(name); });
}

inline bool integer_in(const nlohmann::json& value, int64_t low, int64_t high) {
    if (value.is_number_unsigned()) {
        const uint64_t read = value.get<uint64_t>();
        return high >= 0 && read <= static_cast<uint64_t>(high) && static_cast<int64_t>(read) >= low;
    }
    if (!value.is_number_integer()) return false;
    const int64_t read = value.get<int64_t>();
    return read >= low && read <= high;
}

}  // namespace qm::closed_members
