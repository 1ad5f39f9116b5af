/*
 * Turns field names into registered columns, reads them for one hand, and returns each player's
 * values in the order requested. The flag_pairs list can serve as the field list, so values then
 * alternate opportunity and hit. A separate helper rewrites a hand's JSON for a second schema.
 */
#pragma once
// Reads registered derived participant columns per player of one stored hand.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/statistics/statistic_catalogue.hpp"

namespace qm::testing {

using Flags = std::map<std::string, std::vector<int64_t>>;

inline Flags derived_flags(core::Connection& db, int64_t row, const std::string& prefix,
                           const std::vector<std::string>& fields) {
    const auto& columns = statistic_catalogue::registries().derived_columns;
    // Keyed by prefix plus field; at() throws for an unregistered name, so a typo fails before any
    // SQL is prepared.
    std::map<std::string, std::string> by_field(columns.begin(), columns.end());
    std::string select = "SELECT p.player";
    for (const auto& field : fields) select += ", " + by_field.at(prefix + field);
    auto statement = db.prepare(select + " FROM participant_facts p WHERE p.hand_row_id = ?1 ORDER BY p.player");
    statement.bind(1, row);
    Flags out;
    while (statement.step()) {
        auto& values = out[statement.column_text(0)];
        // Column 0 holds the player, so field i sits in column i + 1.
        for (std::size_t i = 0; i < fields.size(); ++i) values.push_back(statement.column_int64(static_cast<int>(i + 1)));
    }
    return out;
}

// Opportunity then hit for each statistic named.
inline std::vector<std::string> flag_pairs(std::initializer_list<const char*> ids) {
    std::vector<std::string> out;
    for (const char* id : ids) {
        out.push_back(std::string(id) + "_opportunity");
        out.push_back(id);
    }
    return out;
}

// The same events as a draw_community hand in betting round 0.
inline nlohmann::json hybrid_twin(nlohmann::json hand) {
    hand["schema_version"] = 2;
    hand["family"] = "draw_community";
    hand["variant"] = "drawmaha_high";
    hand["ruleset_id"] = "drawmaha_high.barge.qm1";
    // The "h" prefix gives the twin a different id from its source hand.
    hand["hand_id"] = "h" + hand["hand_id"].get<std::string>();
    int order = 0;
    // Renumbers from 1 in array order, replacing existing values.
    for (nlohmann::json& event : hand["events"]) event["source_order"] = ++order;
    // Only the first event is given a round here.
    hand["events"][0]["betting_round"] = 0;
    return hand;
}

}  // namespace qm::testing
