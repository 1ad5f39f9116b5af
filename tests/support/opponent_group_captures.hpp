#pragma once
// Captured opponent groups for the tests: saved group aliases as the
// preference store writes them, and captures of them as a client would
// make them.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "quill_mark/storage/hud_manifest.hpp"

namespace qm::testing {

using Members = std::vector<std::pair<std::string, std::string>>;  // (room, player)

// The saved alias record of a group, members in the given order.
inline nlohmann::json group_alias(const std::string& id, const Members& members, const std::string& name = "Regulars",
                                  const std::string& kind = "group") {
    nlohmann::json listed = nlohmann::json::array();
    for (const auto& [room, player] : members) listed.push_back({{"room", room}, {"player", player}});
    return {{"id", id}, {"name", name}, {"kind", kind}, {"members", std::move(listed)}};
}

// The capture of a saved group alias, with its pins computed from the alias.
inline nlohmann::json capture_of(const nlohmann::json& alias) {
    nlohmann::json snapshot = alias_scope::normalize_alias(alias);
    const std::string revision = snapshot["revision"].get<std::string>();
    snapshot.erase("revision");
    std::sort(snapshot["members"].begin(), snapshot["members"].end(), [](const auto& a, const auto& b) {
        return std::make_pair(a["room"].template get<std::string>(), a["player"].template get<std::string>()) <
               std::make_pair(b["room"].template get<std::string>(), b["player"].template get<std::string>());
    });
    const std::string membership = hud_manifest::canonical_hash(nlohmann::json{{"members", snapshot["members"]}});
    return {{"alias_id", snapshot["id"]},
            {"alias_revision", revision},
            {"membership_hash", membership},
            {"snapshot", std::move(snapshot)}};
}

inline nlohmann::json capture(const std::string& id, const Members& members, const std::string& name = "Regulars") {
    return capture_of(group_alias(id, members, name));
}

// Writes (or replaces) one alias row.
inline void save_alias(core::Connection& db, const nlohmann::json& alias, int deleted = 0) {
    db.prepare("INSERT OR REPLACE INTO player_aliases(id, name, data, updated_at, deleted) "
               "VALUES (?1, ?2, ?3, '2026-01-01T00:00:00+00:00', ?4)")
        .bind(1, alias["id"].get<std::string>())
        .bind(2, alias.value("name", std::string("x")))
        .bind(3, alias.dump())
        .bind(4, deleted)
        .run();
}

// A schema-5 prior line: the opening first raiser, a member of the captured
// `group`, bet or raised in the opening round before the anchor.
inline nlohmann::json opening_raiser_line(const nlohmann::json& group) {
    const nlohmann::json step = {{"mode", "betting"},
                                 {"actor", "opponent_1"},
                                 {"round", 0},
                                 {"actions", {"bet", "raise"}},
                                 {"facing", "any"},
                                 {"facing_actor", "any"},
                                 {"constraints", nlohmann::json::array()},
                                 {"numeric_constraints", nullptr},
                                 {"holding", nullptr},
                                 {"occurrence", "any"}};
    return {{"schema_version", 5},
            {"family", "draw"},
            {"actor_basis", "recorded_actor_v3"},
            {"bindings", {{{"role", "opponent_1"}, {"basis", "opening_first_raiser"}, {"anchor_relation", "prior"}}}},
            {"steps", {step}},
            {"gaps", nlohmann::json::array()},
            {"anchor_gap", "later"},
            {"holding_classifier", nullptr},
            {"opponent_groups", {{{"role", "opponent_1"}, {"group", group}}}}};
}

// A note Research selection of schema 9 over `line`: every opportunity,
// by holding, no bucket.
inline nlohmann::json selection9(const nlohmann::json& line) {
    return {{"schema_version", 9}, {"population", "opportunities"}, {"decision", "all"},
            {"facing", "any"},      {"opponent", "any"},             {"opponent_basis", "aggressor"},
            {"round", ""},          {"dimension", "holding"},        {"bucket", nullptr},
            {"constraints", nlohmann::json::array()}, {"prior_line", line}};
}

}  // namespace qm::testing
