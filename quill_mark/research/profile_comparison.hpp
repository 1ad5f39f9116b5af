#pragma once
// One positional profile (a `profile_selection` pin) against one saved
// research group. Both sides share the pinned statistic revision, the
// canonical position bucket, the source snapshot and every filter; the group
// side only drops the profile's player binding. Each side keeps its own
// denominator; nothing is pooled across sides. Read-only.

#include <array>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/statistics/alias_scope.hpp"

namespace qm::report_service {
class ReportService;
}

namespace qm::profile_comparison {

using nlohmann::json;

inline constexpr std::string_view REPORT_PATH = "/api/statistics/player-comparison";
inline constexpr std::string_view HANDS_PATH = "/api/statistics/player-comparison/hands";
inline constexpr int64_t MAX_SAFE = 9007199254740991;
inline constexpr std::size_t MAX_BYTES = 8388608;
inline constexpr std::array<std::string_view, 7> FIELDS = {
    "schema_version",           "profile_selection", "expected_dataset",       "expected_database_epoch",
    "expected_source_revision", "group",             "exclude_profile_members"};
inline constexpr std::array<std::string_view, 5> SAMPLE = {"mode", "side", "limit", "offset",
                                                           "expected_comparison_hash"};

// The comparison no longer matches what the client holds. Answered 409.
class ProfileComparisonConflict : public alias_scope::AliasScopeConflict {
public:
    using alias_scope::AliasScopeConflict::AliasScopeConflict;
};

// A comparison whose question, sources, database or frozen group moved under
// the client; one kind for both comparisons of the route. Answered 409.
class PlayerComparisonConflict : public core::ConflictError {
public:
    using core::ConflictError::ConflictError;
};

// Validates the closed request (a sample page when `hands`) and returns a
// deep copy. Resolves nothing.
json request(const json& body, bool hands = false);

// `request`, then the context the server checks before a reader is reserved.
json admission(const json& body, bool hands = false);

// The comparison report, and one page of one side's source histories. Each
// runs inside one configuration snapshot on the service's connection.
json report(const report_service::ReportService& service, const json& body);
json hands(const report_service::ReportService& service, const json& body);

}  // namespace qm::profile_comparison
