#pragma once
// A built-in participant revision narrowed by a context pinned to itself: the
// form a saved participant context takes (its anchor is what authoring
// reports), for the tests and benches that build anchor SQL.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/conditions/decision_context.hpp"
#include "quill_mark/statistics/statistic_catalogue.hpp"

namespace stars_bench {

inline nlohmann::json pinned_participant(const std::string& base, int64_t version) {
    nlohmann::json definition = *qm::statistic_catalogue::builtin_revision(base, version);
    const nlohmann::json anchor = (*qm::decision_context::authoring(definition))["anchor"];
    definition["decision_context"] = {{"schema_version", 2},
                                      {"constraints", nlohmann::json::array()},
                                      {"anchor", anchor},
                                      {"selection", {{"decision", "betting"}}}};
    return definition;
}

}  // namespace stars_bench
