#pragma once
// Later-reveal observations: for every non-draw decision of a pure-draw
// hand, whether the cards the player revealed later show exactly what he
// held then (an explicit pat in every draw round crossed before the reveal
// or his fold). Retrospective evidence only, never cards known at the
// decision. A side table of the research header with its own generation.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/projections/sidecar.hpp"
#include "quill_mark/storage/import/facts.hpp"

namespace qm::revealed_range_projection {

inline constexpr int64_t FORMAT_VERSION = 1;
inline constexpr std::string_view FORMAT_KEY = "revealed_range_format";
inline constexpr std::string_view GENERATION_KEY = "revealed_range_generation";
inline constexpr const char* STATES[] = {"unchanged_complete", "exchanged_before_reveal", "no_complete_reveal",
                                         "chronology_unavailable"};

struct Row {
    std::string player;
    int64_t event_index = 0;
    std::string classification;
    std::optional<std::string> holding;
    std::optional<std::string> rank_pattern;
    std::string observation;  // the LaterRevealObservation document
};

struct Value {
    std::string state = "unavailable";
    std::optional<std::string> reason;
    std::vector<Row> rows;
};

using Check = std::function<void()>;

// `research_state` and `research_rows` are the research projection's value
// for the same hand; `validation` its stored form.
Value project(const nlohmann::json& hand, const std::vector<facts::DecisionFact>& decisions,
              std::string_view research_state, const std::vector<sidecar::ResearchRow>& research_rows,
              const nlohmann::json* validation, const Check& check = {},
              const std::optional<std::string>& unavailable_reason = std::nullopt);

// Replaces the hand's rows; nothing when not installed.
void write_rows(core::Connection& db, int64_t row_id, std::string_view digest, const Value& value);
void write_rows(sidecar::Statements& sql, int64_t row_id, std::string_view digest, const Value& value);

std::string generation(core::Connection& db);
bool schema_ready(core::Connection& db);
void install_schema(core::Connection& db);
std::vector<sidecar::Object> expected_objects();

}  // namespace qm::revealed_range_projection
