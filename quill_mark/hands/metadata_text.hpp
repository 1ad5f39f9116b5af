#pragma once
// Text rules shared by the recorded metadata of a hand (game context,
// recorded stakes) and by the filters that select on it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qm::metadata_text {

// Number of code points of well-formed UTF-8 text; nullopt for malformed
// UTF-8 (which also covers encoded surrogates).
std::optional<size_t> code_points(std::string_view text);

// True when the text holds a control character (U+0000-U+001F,
// U+007F-U+009F) or is not well-formed UTF-8 (so holds no surrogate).
bool has_control_or_surrogate(std::string_view text);

// Text of 1 to `limit` code points without control or surrogate characters.
bool exact_text(std::string_view text, size_t limit);

// An exact text that is also not blank after trimming.
bool is_label(std::string_view text, size_t limit);

inline constexpr int64_t SAFE_INTEGER_MAX = 9007199254740991;  // 2^53 - 1

// An integer (never a boolean or a fraction) from `low` to SAFE_INTEGER_MAX.
std::optional<int64_t> safe_integer(const nlohmann::json& value, int64_t low);

// A JSON value of an optional field: null when absent.
template <typename T>
nlohmann::json optional_json(const std::optional<T>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace qm::metadata_text
