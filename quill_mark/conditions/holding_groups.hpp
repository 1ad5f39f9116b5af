#pragma once
// Holding groups, matrix row axes and matrix cell selections: small immutable
// records over composition labels of one pinned draw game, and the SQL that
// applies them. A matrix and a selection of one of its cells share one row
// expression, so a cell selects exactly the rows the matrix counted in it.
//
// Every refusal is a core::ValueError; the statistics and research callers
// re-raise it as their own kind with the same text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"

namespace qm::holding_groups {

using nlohmann::json;

inline constexpr std::size_t MAX_GROUP_BYTES = 32768;
inline constexpr std::size_t MAX_NAME = 80;
inline constexpr std::size_t MAX_BUCKETS = 64;
inline constexpr std::size_t MAX_AXIS_BYTES = 32768;
inline constexpr std::size_t MAX_GROUPS = 12;
inline constexpr std::size_t MAX_AXIS_BUCKETS = 128;
inline constexpr std::size_t MAX_SELECTION_BYTES = MAX_AXIS_BYTES + 4096;
inline constexpr std::size_t MAX_ROW_ID = 2020;

// The recorded actions a matrix cell may name.
inline constexpr std::string_view ACTIONS[] = {"fold",   "check",  "call",   "bet",    "raise",  "draw unknown",
                                               "draw 0", "draw 1", "draw 2", "draw 3", "draw 4", "draw 5"};

// {schema_version 1, name, holding_classifier, buckets sorted}; with
// `allow_json` a JSON text is read first.
json normalize(const json& value, bool allow_json = false);
std::string group_hash(const json& value);

// A Research request's group: normalised (object or text), on the exact
// Research game, never replacing or widening a saved context's group or
// singleton. Nothing when `supplied` is false.
std::optional<json> request_group(const json& value, std::string_view family, std::string_view variant,
                                  std::string_view ruleset_id, bool supplied = true,
                                  const std::optional<json>& saved_context = std::nullopt);

// The game scope of the group's pin over the given columns.
std::string scope_sql(const json& group, std::string_view family = "context_hand.family",
                      std::string_view variant = "context_hand.variant",
                      std::string_view ruleset = "context_hand.ruleset_id");
// "(<column> IN (?,...))"; the labels are appended to `args` in stored order.
std::string match_sql(const json& group, std::vector<core::SqlValue>& args,
                      std::string_view column = "d.holding_composition_v1");
// "(<composition state call>='known')".
std::string known_sql(const json& group, std::string_view context = "d.context", std::string_view family = "d.family",
                      std::string_view variant = "d.variant", std::string_view ruleset = "d.ruleset_id");

json normalize_axis(const json& value, bool allow_json = false);
std::string axis_hash(const json& value);
// A normalised axis whose pin (unless "class") is the Research game.
json request_axis(const json& value, std::string_view family, std::string_view variant, std::string_view ruleset_id,
                  bool allow_json = true);

// {row_id, label, holding_state} of one row of a normalised axis.
json row_descriptor(const json& axis, const json& row_id);

json normalize_cell_selection(const json& value, bool allow_json = false);

// The columns the row expression reads. An empty `state` is the composition
// state call over d.context, d.family, d.variant and d.ruleset_id.
struct RowColumns {
    std::string composition = "d.holding_composition_v1";
    std::string state;
    std::string holding = "d.holding";
    std::string available = "d.context_known=1";
    std::string projection_state = "d.projection_state";
};

// The row id of a sample decision; bind values appended in placeholder order.
std::string axis_row_sql(const json& axis, std::vector<core::SqlValue>& args, const RowColumns& columns = {});
// "((<row expression>)=? AND <action>=?)": the row's binds, then row_id and action.
std::string cell_sql(const json& selection, std::vector<core::SqlValue>& args, std::string_view action = "d.action",
                     const RowColumns& columns = {});

}  // namespace qm::holding_groups
