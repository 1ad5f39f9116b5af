#pragma once
// Small helpers shared by the read queries: binding value lists, turning
// SQL values into JSON, and reading optional request entries.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"

namespace qm::queries::detail {

// Binds `values` from placeholder `first` on; returns the next index.
inline int bind_all(core::Statement& statement, const std::vector<core::SqlValue>& values, int first = 1) {
    for (const auto& value : values) statement.bind(first++, value);
    return first;
}

inline nlohmann::json json_of(const core::SqlValue& value) {
    if (const auto* integer = std::get_if<int64_t>(&value)) return *integer;
    if (const auto* real = std::get_if<double>(&value)) return *real;
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    if (std::holds_alternative<core::Blob>(value)) return nullptr;  // no list column holds a blob
    return nullptr;
}

inline nlohmann::json column_json(const core::Statement& row, int index) { return json_of(row.column_value(index)); }

// The request entry, or null when absent.
inline const nlohmann::json& entry(const nlohmann::json& params, std::string_view key) {
    static const nlohmann::json null_value;
    if (!params.is_object()) return null_value;
    const auto found = params.find(std::string(key));
    return found == params.end() ? null_value : *found;
}

// The request entry, or the fallback when absent or null.
inline nlohmann::json entry_or(const nlohmann::json& params, std::string_view key, nlohmann::json fallback) {
    const nlohmann::json& given = entry(params, key);
    return given.is_null() ? fallback : given;
}

inline bool blank(const nlohmann::json& value) {
    return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

inline std::string text_of(const nlohmann::json& value) {
    return value.is_string() ? value.get<std::string>() : std::string();
}

}  // namespace qm::queries::detail
