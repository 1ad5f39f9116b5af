#pragma once
// Small triple-draw hands with any seats written as scripts (posts
// included: "Bob post 1", "| 2" opens draw 2, "Cy draw 0"), and the registered derived columns
// of one stored hand read the way evaluation reads them: over the checked
// scope headed by the statement-local source events.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/statistics/scope_compiler.hpp"
#include "quill_mark/statistics/statistic_catalogue.hpp"
#include "statistics/situation_database.hpp"

namespace qm::testing {

inline nlohmann::json script_hand(const std::vector<SeatSpec>& seats, const std::vector<std::string>& script,
                                  const std::string& hand_id) {
    return draw_hand(seats, script_events(nlohmann::json::array(), script), hand_id);
}

// Rows labelled "<phase> <player> <kind>" (then "#2", "#3" on repeats) in
// event order, each with the named fields' values (null stays null).
inline std::map<std::string, nlohmann::json> scoped_columns(core::Connection& db, int64_t row,
                                                            const std::vector<std::string>& fields, bool decision) {
    scope_compiler::ScopeOptions options;
    options.hand_ids = nlohmann::json::array({row});
    const auto& registry = decision ? statistic_catalogue::registries().decision_derived_columns
                                    : statistic_catalogue::registries().derived_columns;
    const std::map<std::string, std::string> by_field(registry.begin(), registry.end());
    if (!decision) options.derived = std::set<std::string>(fields.begin(), fields.end());
    const auto scope = scope_compiler::compile_scope(nlohmann::json{{"hero_only", false}}, options);
    std::string sql = scope.sql;
    if (decision) {
        sql += " SELECT d.phase || ' ' || d.player || ' ' || d.kind";
        for (const auto& field : fields) sql += ", " + by_field.at(field);
        sql += " FROM eligible e JOIN decision_facts d ON d.hand_row_id=e.hand_row_id AND d.player=e.player "
               "ORDER BY d.event_index";
    } else {
        sql += " SELECT e.player";
        for (const auto& field : fields) sql += ", e.\"" + field + "\"";
        sql += " FROM eligible e ORDER BY e.player";
    }
    auto select = db.prepare(sql);
    for (std::size_t i = 0; i < scope.values.size(); ++i) select.bind(static_cast<int>(i + 1), scope.values[i]);
    std::map<std::string, nlohmann::json> out;
    std::map<std::string, int> seen;
    while (select.step()) {
        std::string label = select.column_text(0);
        if (const int n = ++seen[label]; n > 1) label += "#" + std::to_string(n);
        nlohmann::json values = nlohmann::json::array();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const int column = static_cast<int>(i + 1);
            if (select.column_is_null(column)) {
                values.push_back(nullptr);
            } else {
                values.push_back(select.column_int64(column));
            }
        }
        out[label] = values;
    }
    return out;
}

}  // namespace qm::testing
