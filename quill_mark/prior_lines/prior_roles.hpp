#pragma once
// Recorded opening roles: a line may bind an opponent as the first or the
// last player to bet or raise in the opening round, relate that player to
// the anchor (still live, or the anchor's current aggressor), and require
// that a betting step was its actor's first betting decision in its round.
// Earlier holding selectors stay available and become optional.

#include <array>
#include <cstddef>
#include <string>
#include <nlohmann/json.hpp>
#include <string_view>

namespace qm::prior_roles {

using nlohmann::json;

inline constexpr std::array<std::string_view, 3> BASES = {"prior_opponent", "opening_first_raiser",
                                                          "opening_final_aggressor"};
inline constexpr std::array<std::string_view, 3> RELATIONS = {"prior", "live", "current_aggressor"};
inline constexpr std::array<std::string_view, 2> OCCURRENCES = {"any", "first_actor_betting_in_round"};

// The clean schema-3 line; every refusal is an AnalyticsError.
json normalize_line(const json& value);

// The schema-1 basis an anchor relation is checked as.
const char* plain_basis(const json& relation);

// The steps of a line with roles split for the schema-1 check: each step
// without `holding` and `occurrence`, and those kept aside. `missing_holding`
// refuses a step without its holding key.
struct RoleSteps {
    json shell_steps = json::array();
    json holdings = json::array();
    json occurrences = json::array();  // null for draw steps
    std::size_t conditioned = 0;       // steps with a selector
    bool first_actor = false;          // some step asks for the first betting decision
};
RoleSteps split_steps(const json& steps, const std::string& missing_holding);

// The clean line of the schema-1 shell (`shell_bindings` with schema-1
// bases and the split steps): the classifier pin and selectors checked, the
// received three-field bindings and the holdings and occurrences put back,
// `holding_classifier` set. `value` is the received line.
json finish_line(const json& value, json shell_bindings, RoleSteps split);

// The grammar schemas 3 and 4 share: role bindings, occurrences, optional
// selectors. `schema` is 3 or 4 and picks the envelope and messages; the
// clean line is returned without its schema-specific members.
json normalize_role_line(const json& value, int schema);

}  // namespace qm::prior_roles
