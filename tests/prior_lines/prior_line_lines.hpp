#pragma once
// Builders of prior-line records for the tests.

#include <string>

#include <nlohmann/json.hpp>

namespace qm::testing {

inline nlohmann::json betting_step(const std::string& actor, int round, nlohmann::json actions,
                                   const std::string& facing = "any", const std::string& facing_actor = "any") {
    return {{"mode", "betting"},          {"actor", actor},         {"round", round},
            {"actions", std::move(actions)}, {"facing", facing},    {"facing_actor", facing_actor},
            {"constraints", nlohmann::json::array()}, {"numeric_constraints", nullptr}};
}

inline nlohmann::json draw_step(const std::string& actor, int round, nlohmann::json count = nullptr) {
    return {{"mode", "draw"},   {"actor", actor}, {"round", round}, {"count", std::move(count)},
            {"constraints", nlohmann::json::array()}, {"numeric_constraints", nullptr}};
}

inline nlohmann::json binding(const std::string& role, const std::string& basis) {
    return {{"role", role}, {"basis", basis}};
}

inline nlohmann::json prior_line(nlohmann::json steps, nlohmann::json gaps = nlohmann::json::array(),
                                 nlohmann::json bindings = nlohmann::json::array(),
                                 const std::string& anchor_gap = "later", const std::string& family = "draw") {
    return {{"schema_version", 1}, {"family", family},     {"bindings", std::move(bindings)},
            {"steps", std::move(steps)}, {"gaps", std::move(gaps)}, {"anchor_gap", anchor_gap}};
}

// Any recorded betting action.
inline nlohmann::json any_action() { return {"fold", "check", "call", "bet", "raise"}; }

}  // namespace qm::testing
