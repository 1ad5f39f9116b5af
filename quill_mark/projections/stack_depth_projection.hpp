#pragma once
// Stack depth before every decision of a validated complete hand: the
// actor's stack and the effective stack (the most he can still put in, a
// call included, against the deepest live opponent), with the big blind and
// the pot, so that depth reads in big blinds and as a stack-to-pot ratio
// without the source. A side table of the research header; its removals
// queue the hand and raise the research generation. Also the SQL fragments
// through which readers join and test these rows.

#include <array>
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

namespace qm::stack_depth_projection {

inline constexpr int64_t FORMAT_VERSION = 1;
inline constexpr std::string_view FORMAT_KEY = "stack_depth_format";
inline constexpr int64_t MAX_SAFE = 9007199254740991;
inline constexpr std::array<std::string_view, 4> FIELDS = {"actor_stack_bb", "effective_stack_bb", "actor_spr",
                                                           "effective_spr"};
inline constexpr std::array<std::string_view, 8> COLUMNS = {"actor_state", "effective_state", "actor_stack",
                                                            "effective_stack", "big_blind", "pot_before",
                                                            "live_opponents", "reason"};

struct Row {
    std::string player;
    int64_t event_index = 0;
    std::string actor_state = "unavailable";
    std::string effective_state = "unavailable";
    std::optional<int64_t> actor_stack;
    std::optional<int64_t> effective_stack;
    std::optional<int64_t> big_blind;
    std::optional<int64_t> pot_before;
    std::optional<int64_t> live_opponents;
    std::optional<std::string> reason;
};

struct Value {
    std::string state = "unavailable";
    std::optional<std::string> reason;
    std::vector<Row> rows;
};

using Check = std::function<void()>;

Value project(const nlohmann::json& hand, const std::vector<facts::DecisionFact>& decisions,
              const nlohmann::json* validation, const Check& check = {});

// Replaces the hand's rows; nothing when not installed.
void write_rows(core::Connection& db, int64_t row_id, std::string_view digest, const Value& value);
void write_rows(sidecar::Statements& sql, int64_t row_id, std::string_view digest, const Value& value);

bool schema_ready(core::Connection& db);
void install_schema(core::Connection& db);
std::vector<sidecar::Object> expected_objects();

// ---- Reader fragments -------------------------------------------------------

// True when any normalised condition literal names a field of FIELDS.
bool uses(const nlohmann::json& literals);
// LEFT JOINs of the current header and row; aliases (context_hand, ctx) or
// (h, d), else a value error.
std::string joins(std::string_view hand = "context_hand", std::string_view decision = "ctx");
std::string columns();
// State column, numerator, denominator and the decided test of one field.
std::array<std::string, 4> terms(std::string_view field, std::string_view alias = "d",
                                 std::optional<std::string_view> depth_alias = std::nullopt);
// The StackDepthReadout of a row carrying the columns() values.
nlohmann::ordered_json readout(const nlohmann::json& row);

}  // namespace qm::stack_depth_projection
