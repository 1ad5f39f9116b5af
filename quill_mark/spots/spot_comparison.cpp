/*
 * Holds the pure helpers of the comparison: they bound a request's presentation limits, pin one
 * cell as constraints and hash a group's members.
 */
#include "quill_mark/spots/spot_comparison.hpp"

#include <algorithm>
#include <string>
#include <tuple>

#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/storage/hud_manifest.hpp"

namespace qm::spot_comparison {

json limits(const json& params) {
    // A missing key and an explicit null both take the fallback. Other values go through the range
    // check, so a row_limit of 3 is refused, not raised to 4.
    const auto read = [&](const char* key, int64_t fallback, int64_t low, int64_t high) {
        if (!params.contains(key) || params[key].is_null()) return fallback;
        return query_filters::integer(params[key], key, low, high);
    };
    return {{"row_limit", read("row_limit", DEFAULT_ROWS, 4, MAX_ROWS)},
            {"action_limit", read("action_limit", DEFAULT_ACTIONS, 1, MAX_ACTIONS)},
            {"cashflow_limit", read("cashflow_limit", DEFAULT_CASHFLOW_GROUPS, 1, MAX_CASHFLOW_GROUPS)}};
}

json cell_constraints(const json& constraints, const json& action, const json& holding) {
    // Keyed by dimension: the cell's two replace a request constraint in place.
    json out = json::array();
    // The first action or holding item is replaced where it stands and later ones of that
    // dimension are dropped. A list of room, action, action becomes room, the cell's action, the
    // cell's holding.
    bool has_action = false, has_holding = false;
    if (constraints.is_array()) {
        for (const json& item : constraints) {
            const json dimension = item.is_object() && item.contains("dimension") ? item["dimension"] : json();
            if (dimension == "action") {
                if (!has_action) out.push_back({{"dimension", "action"}, {"bucket", action}});
                has_action = true;
            } else if (dimension == "holding") {
                if (!has_holding) out.push_back({{"dimension", "holding"}, {"bucket", holding}});
                has_holding = true;
            } else {
                out.push_back(item);
            }
        }
    }
    if (!has_action) out.push_back({{"dimension", "action"}, {"bucket", action}});
    if (!has_holding) out.push_back({{"dimension", "holding"}, {"bucket", holding}});
    return out;
}

std::string membership_hash(const json& members) {
    json sorted = json::array();
    // Just room and player enter the hash, so other member fields do not change it; at() throws
    // when either is absent.
    for (const json& item : members) sorted.push_back({{"room", item.at("room")}, {"player", item.at("player")}});
    std::sort(sorted.begin(), sorted.end(), [](const json& a, const json& b) {
        // Sorting by room, then player, makes the hash independent of the order in which members
        // arrive.
        return std::tie(a["room"].get_ref<const std::string&>(), a["player"].get_ref<const std::string&>()) <
               std::tie(b["room"].get_ref<const std::string&>(), b["player"].get_ref<const std::string&>());
    });
    return hud_manifest::canonical_hash(json{{"members", sorted}});
}

}  // namespace qm::spot_comparison
