#pragma once
// The matrix row a sample decision should fall in, decided in C++ from the
// classifier's own answer, for comparison with the row expression's SQL.

#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/conditions/holding_composition.hpp"
#include "quill_mark/conditions/holding_groups.hpp"

namespace qm::testing {

inline std::string matrix_row_of(const nlohmann::json& axis, const nlohmann::json& context, bool known,
                                 const std::string& projection, const std::string& variant) {
    if (!known) return projection == "unavailable" ? "state:unavailable" : "state:calculating";
    const nlohmann::json classified =
        holding_composition::classify(context, "draw", variant, "legacy." + variant + ".v1");
    const std::string state = classified["state"];
    if (state != "known") {
        return state == "unknown" || state == "partial" || state == "pending" ? "state:" + state : "state:unavailable";
    }
    const std::string label = classified["label"];
    if (axis["mode"] == "composition") return "composition:" + label;
    for (const nlohmann::json& group : axis["groups"]) {
        for (const nlohmann::json& bucket : group["buckets"]) {
            if (bucket == label) return "group:" + holding_groups::group_hash(group);
        }
    }
    return "known:other";
}

}  // namespace qm::testing
