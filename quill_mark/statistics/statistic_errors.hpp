#pragma once
// The error kinds of the statistics engine and its shared integer reader,
// used by the filters, the definition store and the evaluators alike.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"

namespace qm::statistic_errors {

using core::AnalyticsError;

// A requested immutable definition revision does not exist. Callers that
// must tell a missing revision from a bad request catch this kind.
class UnknownStatisticDefinition : public AnalyticsError {
public:
    using AnalyticsError::AnalyticsError;
};

inline constexpr int64_t INTEGER_MAXIMUM = std::numeric_limits<int64_t>::max();

// An integer, or a text of one or more ASCII digits read as a decimal
// integer, within [minimum, maximum]; a boolean is never an integer.
// Anything else raises AnalyticsError "<label> must be an integer between
// <minimum> and <maximum>".
int64_t integer(const nlohmann::json& value, std::string_view label, int64_t minimum = 0,
                int64_t maximum = INTEGER_MAXIMUM);

// Truthiness of a submitted member: null, false, 0 and empty texts, lists
// and objects count as empty.
bool non_empty(const nlohmann::json& value);

}  // namespace qm::statistic_errors
