#pragma once
// The composed prepared questions: thirteen two-card templates whose cards
// keep their statistic's own opportunity and add an earlier line of bound
// opponents (some with chronology guards, one with a price and stack
// interval). The recipes are data built fresh on every call, so a caller
// may change its copy freely; the template catalogue offers them from its
// fifth schema on.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qm::professional_templates {

using json = nlohmann::json;

// Appended to every composed template's description.
inline constexpr std::string_view COMMON_SUFFIX =
    " Before-decision evidence only. Unknown evidence remains visible. Use Actions and follow-up branches to compare "
    "alternatives within a shared parent opportunity; the two cards retain their separate documented populations.";

// Each builder returns a fresh record; omitted members take the defaults.
json betting(std::string_view actor, int64_t round, const json& actions, std::string_view facing = "any",
             std::string_view facing_actor = "any", std::string_view occurrence = "any");
json drawing(std::string_view actor, int64_t round, const json& count = nullptr);
json binding(std::string_view role = "opponent_1", std::string_view basis = "prior_opponent",
             std::string_view anchor_relation = "live");
// The bound-context defaults with `changes` laid over them.
json context(const json& changes = json::object());
// A bound-opponent line; a `sequence` (even an empty object) makes it a
// sequence-guarded line whose guards default to "no restriction".
json line(const json& bindings, const json& steps, const json& contexts, std::string_view anchor_gap = "later",
          const std::optional<json>& sequence = std::nullopt);
json card(std::string_view key, std::string_view label, std::string_view statistic, int64_t round,
          std::string_view decision, const json& prior_line, const json& numeric_constraints = json::array());
json spec(std::string_view id, std::string_view name, bool triple_only, std::string_view description, json a,
          json b);

// The thirteen templates in catalogue order.
json specs();

}  // namespace qm::professional_templates
