/*
 * Builds JSON selectors in memory: each function returns an object with schema_version,
 * evaluation_version and mode, plus the keys that its mode uses. Four functions make atoms from
 * plain values; the group, sequence and difference builders nest JSON that the caller has already
 * made. The schema_version is fixed per shape and changes together with mode, for example 2 with
 * draw_then_betting and 6 with betting_vs_draw. Nothing is checked here, so an odd round or an
 * empty actions list goes into the object as given.
 */
#pragma once
// Builders of situation selectors for the statistics tests.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::testing {

inline nlohmann::json draw_atom(int round, std::optional<int> count = std::nullopt) {
    nlohmann::json out = {{"schema_version", 1}, {"evaluation_version", 1}, {"mode", "draw"}, {"round", round}};
    // An absent count leaves the key out instead of writing null. The test is on the optional, not
    // on its value, so a count of 0 is still written.
    if (count) out["count"] = *count;
    return out;
}

inline nlohmann::json betting_atom(const std::string& family, int stage, const std::vector<std::string>& actions,
                                   const std::string& facing = "any") {
    return {{"schema_version", 1}, {"evaluation_version", 1}, {"mode", "betting"}, {"family", family},
            {"stage", stage},      {"actions", actions},      {"facing", facing}};
}

inline nlohmann::json ordered_atom(const std::string& family, int round, int stage,
                                   const std::vector<std::string>& actions, std::optional<int> count = std::nullopt,
                                   const std::string& facing = "any") {
    nlohmann::json out = {{"schema_version", 2}, {"evaluation_version", 1}, {"mode", "draw_then_betting"},
                          {"family", family},    {"round", round},        {"stage", stage},
                          {"actions", actions},  {"facing", facing},      {"window", "before_next_own_draw"}};
    if (count) out["count"] = *count;
    return out;
}

inline nlohmann::json opponent_draw_atom(const std::string& family, int round, int stage,
                                         const std::vector<std::string>& actions,
                                         std::optional<int> opponent_count = std::nullopt,
                                         const std::string& facing = "any") {
    nlohmann::json out = {{"schema_version", 6}, {"evaluation_version", 1}, {"mode", "betting_vs_draw"},
                          {"family", family},    {"round", round},        {"stage", stage},
                          {"actions", actions},  {"facing", facing}};
    // The number goes under opponent_count, not under count as in draw_atom and ordered_atom, and
    // an absent one again leaves no key.
    if (opponent_count) out["opponent_count"] = *opponent_count;
    return out;
}

inline nlohmann::json situation_group(const std::string& op, const nlohmann::json& children) {
    return {{"schema_version", 3}, {"evaluation_version", 1}, {"mode", "group"}, {"op", op}, {"children", children}};
}

inline nlohmann::json situation_sequence(const std::string& family, const nlohmann::json& steps,
                                         const nlohmann::json& gaps) {
    return {{"schema_version", 5}, {"evaluation_version", 1}, {"mode", "sequence"},
            {"family", family},    {"steps", steps},          {"gaps", gaps}};
}

inline nlohmann::json situation_difference(const nlohmann::json& include, const nlohmann::json& exclude) {
    return {{"schema_version", 4}, {"evaluation_version", 1}, {"mode", "difference"},
            {"include", include},  {"exclude", exclude}};
}

}  // namespace qm::testing
