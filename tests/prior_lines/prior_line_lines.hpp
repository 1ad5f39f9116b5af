/*
 * Builds prior-line records as JSON for tests. Small builders make single steps, bindings and
 * context clauses, and prior_line wraps them in a record of schema version 1. A test that needs a
 * later schema takes such a record and adds or overwrites members. normalize_outcome hands a
 * record to the normaliser and turns its verdict into a string, so that acceptance and each
 * refusal are compared in the same way.
 */
#pragma once
// Builders of prior-line records for the tests.

#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"

namespace qm::testing {

// With both defaults left at "any", only actor, round and action restrict the step.
inline nlohmann::json betting_step(const std::string& actor, int round, nlohmann::json actions,
                                   const std::string& facing = "any", const std::string& facing_actor = "any") {
    return {{"mode", "betting"},          {"actor", actor},         {"round", round},
            {"actions", std::move(actions)}, {"facing", facing},    {"facing_actor", facing_actor},
            {"constraints", nlohmann::json::array()}, {"numeric_constraints", nullptr}};
}

// A null count accepts a draw of any size, while 0 asks for standing pat.
inline nlohmann::json draw_step(const std::string& actor, int round, nlohmann::json count = nullptr) {
    return {{"mode", "draw"},   {"actor", actor}, {"round", round}, {"count", std::move(count)},
            {"constraints", nlohmann::json::array()}, {"numeric_constraints", nullptr}};
}

// A bound-opponent context clause that constrains nothing until `changes`.
inline nlohmann::json bound_clause(const nlohmann::json& at, const std::string& role,
                                   const nlohmann::json& changes = nlohmann::json::object()) {
    nlohmann::json out = {{"at", at},
                          {"role", role},
                          {"presence", "any"},
                          {"action_order", "any"},
                          {"draw_history", nullptr},
                          {"table_opponents", nullptr},
                          {"subject_position", nullptr},
                          {"opponent_position", nullptr},
                          {"relative_position", "any"}};
    // A changed member replaces its default whole, and a key the defaults lack, such as `hero`, is
    // added.
    out.update(changes);
    return out;
}

inline nlohmann::json binding(const std::string& role, const std::string& basis) {
    return {{"role", role}, {"basis", basis}};
}

// `gaps` holds one entry fewer than `steps`; `anchor_gap` covers the stretch from the last step to
// the anchor.
inline nlohmann::json prior_line(nlohmann::json steps, nlohmann::json gaps = nlohmann::json::array(),
                                 nlohmann::json bindings = nlohmann::json::array(),
                                 const std::string& anchor_gap = "later", const std::string& family = "draw") {
    return {{"schema_version", 1}, {"family", family},     {"bindings", std::move(bindings)},
            {"steps", std::move(steps)}, {"gaps", std::move(gaps)}, {"anchor_gap", anchor_gap}};
}

// "ok" when `value` normalises, else the message of its AnalyticsError; any
// other failure type is reported as such.
inline std::string normalize_outcome(const nlohmann::json& value, bool allow_json = false) {
    // Handlers are tried in order, so the specific one has to stand first.
    try {
        prior_lines::normalize(value, allow_json);
        return "ok";
    } catch (const core::AnalyticsError& error) {
        return error.what();
    } catch (const std::exception& error) {
        return std::string("not an AnalyticsError: ") + error.what();
    }
}

// Any recorded betting action.
inline nlohmann::json any_action() { return {"fold", "check", "call", "bet", "raise"}; }

}  // namespace qm::testing
