#pragma once
// Checks shared by the closed records of the condition languages: an object
// with exactly the named members, and a JSON integer (never a boolean, never
// a fraction) in a range.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"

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

// A rejection partition {stage_index, state} of one stage whose
// `conditions_key` list is not empty, in one of the rejected `states`
// (strict JSON text accepted), or AnalyticsError `refusal`.
inline nlohmann::json stage_partition(const nlohmann::json& value, const nlohmann::json& stages,
                                      const char* conditions_key, const char* refusal,
                                      std::initializer_list<std::string_view> states = {"nonmatch", "not_applicable",
                                                                                        "unavailable"}) {
    nlohmann::json partition = value;
    if (value.is_string()) {
        try {
            partition = core::parse_strict_json(value.get_ref<const std::string&>());
        } catch (const std::exception&) {
            throw core::AnalyticsError(refusal);
        }
    }
    if (!stages.is_array() || !exact_members(partition, {"stage_index", "state"}) ||
        !integer_in(partition["stage_index"], 0, static_cast<int64_t>(stages.size()) - 1)) {
        throw core::AnalyticsError(refusal);
    }
    const nlohmann::json& stage = stages[partition["stage_index"].get<std::size_t>()];
    const auto conditions = stage.is_object() ? stage.find(conditions_key) : stage.end();
    const nlohmann::json& state = partition["state"];
    if (conditions == stage.end() || !conditions->is_array() || conditions->empty() ||
        !state.is_string() ||
        std::find(states.begin(), states.end(), state.get_ref<const std::string&>()) == states.end()) {
        throw core::AnalyticsError(refusal);
    }
    return partition;
}

}  // namespace qm::closed_members
