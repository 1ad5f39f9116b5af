/*
 * Turns loosely typed JSON into checked values. One step converts a number or digit text to
 * int64_t or gives nothing, and the bounds check then reports both failures with the same message.
 * The truth test is separate and never throws.
 */
#include "quill_mark/statistics/statistic_errors.hpp"

#include <optional>

namespace qm::statistic_errors {

namespace {

// The value as a signed 64-bit integer; nullopt when it is no integer or
// lies beyond that range (which is beyond every bound a caller may give).
std::optional<int64_t> integral(const nlohmann::json& value) {
    // is_number_integer() is also true for unsigned storage, which needs the range check below.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
    if (value.is_number_unsigned()) {
        const uint64_t number = value.get<uint64_t>();
        if (number > static_cast<uint64_t>(INTEGER_MAXIMUM)) return std::nullopt;
        return static_cast<int64_t>(number);
    }
    // Floats stop here, so 5.0 is refused although whole.
    if (!value.is_string()) return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    uint64_t number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, so the sum cannot pass INTEGER_MAXIMUM: after
        // 922337203685477580 a 7 still fits, but an 8 lowers the limit to 922337203685477579 and
        // is refused.
        if (number > (static_cast<uint64_t>(INTEGER_MAXIMUM) - digit) / 10) return std::nullopt;
        number = number * 10 + digit;
    }
    return static_cast<int64_t>(number);
}

}  // namespace

int64_t integer(const nlohmann::json& value, std::string_view label, int64_t minimum, int64_t maximum) {
    const auto number = integral(value);
    if (!number || *number < minimum || *number > maximum) {
        throw AnalyticsError(std::string(label) + " must be an integer between " + std::to_string(minimum) +
                             " and " + std::to_string(maximum));
    }
    return *number;
}

bool non_empty(const nlohmann::json& value) {
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    // Numbers compare across storage types, so 0.0 also equals 0.
    if (value.is_number()) return value != nlohmann::json(0);
    if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
    return true;
}

}  // namespace qm::statistic_errors
