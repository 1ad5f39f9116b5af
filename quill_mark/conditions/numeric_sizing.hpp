#pragma once
// Literal numeric ranges over one recorded decision: bet, price or raise
// increment against the pot before the action, and actor or effective stack
// in big blinds or against the pot. Values copied into the records that use
// them, never references to a sizing category. The SQL keeps the
// three-valued rule: missing or malformed evidence is never a nonmatch.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/storage/schema/sizing_storage.hpp"

namespace qm::numeric_sizing {

inline constexpr int64_t MAX_BPS = 1000000000;
inline constexpr std::size_t MAX_TEXT = 4096;
inline constexpr std::string_view NUMERIC_FIELDS[] = {
    "bet_pot_percent", "call_pot_percent", "raise_increment_pot_percent", "actor_stack_bb",
    "effective_stack_bb", "actor_spr", "effective_spr"};

// An integer JSON value within [low, high]; booleans and floats are not.
std::optional<int64_t> bounded_whole(const nlohmann::json& value, int64_t low, int64_t high);

// A basis-point range: `lower` 0 to MAX_BPS, `upper` null or above `lower`
// up to MAX_BPS; ValueError naming the bound otherwise.
struct BpsRange {
    int64_t lower = 0;
    std::optional<int64_t> upper;
};
BpsRange bps_range(const nlohmann::json& lower, const nlohmann::json& upper);

// The normal form: 0 to 2 items {field, lower_bps, upper_bps} sorted by
// field; null gives the empty list. With `allow_json` (request handlers) a
// text is read as strict JSON first. ValueError otherwise.
nlohmann::json normalize_numeric_constraints(const nlohmann::json& value, bool allow_json = false);

// AnalyticsError unless the database has the current schema and numeric
// context format.
using sizing_storage::assert_numeric_storage;

// 1 when every constraint's inputs are well formed or it does not apply to
// the decision, else 0; "1" for no constraints.
std::string numeric_known_sql(const nlohmann::json& literals, std::string_view alias = "d",
                              std::optional<std::string_view> depth_alias = std::nullopt);
// True when some constraint's evidence is present but unusable; a hand the
// stack-depth projection has not reached yet is pending, not unavailable.
// "0" for no constraints.
std::string numeric_unavailable_sql(const nlohmann::json& literals, std::string_view alias = "ctx",
                                    std::optional<std::string_view> depth_alias = "depth");
// True exactly when every constraint is known and matched; the bounds are
// appended to `args` in the order of their placeholders. "1" for none.
std::string numeric_match_sql(const nlohmann::json& literals, std::vector<core::SqlValue>& args,
                              std::string_view alias = "d",
                              std::optional<std::string_view> depth_alias = std::nullopt);

}  // namespace qm::numeric_sizing
