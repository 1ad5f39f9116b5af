#pragma once
// The statistic definition language: the bounded predicate tree compiled to
// an SQL condition with every value bound, the validation of a submitted
// definition, and the small helpers every evaluator shares (game families,
// grouping identities, the conversion of two counts into a value).

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"

namespace qm::statistic_predicates {

inline constexpr std::array<std::string_view, 5> DEFAULT_GROUPS = {"room", "variant", "currency", "unit_scale",
                                                                   "player"};
// Results never pool rows across these.
inline constexpr std::array<std::string_view, 7> IDENTITY_GROUPS = {"room",     "family",     "variant", "ruleset_id",
                                                                    "currency", "unit_scale", "player"};
// The only fields `group_by` may hold.
inline constexpr std::array<std::string_view, 10> GROUP_FIELDS = {
    "room", "family", "variant", "ruleset_id", "currency", "unit_scale", "player", "betting", "position", "table_name"};

inline constexpr std::array<std::string_view, 2> FAMILIES = {"draw", "draw_community"};

inline constexpr int MAX_NODES = 64;
inline constexpr int MAX_DEPTH = 6;
inline constexpr std::size_t MAX_CHILDREN = 32;
inline constexpr std::size_t MAX_VALUES = 64;
inline constexpr std::size_t NAME_LIMIT = 160;
inline constexpr std::size_t DESCRIPTION_LIMIT = 4000;

// Submitted members that validation accepts and drops.
inline constexpr std::array<std::string_view, 4> DROPPED_MEMBERS = {"builtin", "version", "created_at", "updated_at"};

// The catalogue's leaf {"field", "op", "value"}.
nlohmann::json condition(std::string_view field, nlohmann::json value = 1, std::string_view op = "eq");

// Validates one predicate for the source "participant" or "decision" and
// returns an SQL condition over the row alias `s`; each compared value is
// appended to `args` depth first. Only registry field names, double-quoted,
// reach the text. AnalyticsError on any refusal; `args` is then to be
// discarded.
std::string predicate_sql(const nlohmann::json& predicate, std::string_view source,
                          std::vector<core::SqlValue>& args);

// Every field a predicate names, in order of appearance (the tree is taken as
// already compiled).
std::vector<std::string> predicate_fields(const nlohmann::json& predicate);

// The predicate compiled for evaluating rows, after it compiled as given
// (same refusals): the children of each group are reordered so that those
// naming no derived field come first. AND and OR answer alike in any order,
// and a row the stored tests settle never runs a derived field's searches.
std::string evaluation_sql(const nlohmann::json& predicate, std::string_view source,
                           std::vector<core::SqlValue>& args);

// The expression normaliser an engine lends to validation; without one an
// expression body is refused.
using ExpressionNormaliser = std::function<nlohmann::json(const nlohmann::json&)>;

// Validates a submitted definition and returns the clean body, without
// `version`, `builtin` and `updated_at`.
nlohmann::json validate_definition(const nlohmann::json& value, const ExpressionNormaliser& expressions = nullptr);

// The normalised decision context of a definition. Decision contexts belong
// to the analysis-conditions work, which this build does not have: every
// context is refused, so nothing that names one is stored.
nlohmann::json normalize_decision_context(const nlohmann::json& context);

// The identifier pattern of custom statistics: a lowercase letter, then
// lowercase letters, digits and underscores, at most 80 characters.
bool valid_identifier(std::string_view id);

// The ordered families (["draw"] when the member is missing).
std::vector<std::string> definition_families(const nlohmann::json& definition);
// The definitions whose families include `family` ("draw" or
// "draw_community"; another fails "Unknown game family").
std::vector<nlohmann::json> definitions_for_family(const std::vector<nlohmann::json>& definitions,
                                                   std::string_view family);
// IDENTITY_GROUPS followed by the definition's group_by, first occurrence kept.
std::vector<std::string> effective_groups(const nlohmann::json& definition);
// "<alias>.family IN ('draw','draw_community')" for the definition's families.
std::string family_predicate(const nlohmann::json& definition, std::string_view alias = "s");

// The value record of two counts: percent or ratio, rounded to two decimals
// with ties to even on the exact binary value.
nlohmann::json statistic_counts(const nlohmann::json& definition, int64_t hits, int64_t opportunities);

// The two-decimal rounding of statistic values.
double round2(double value);

}  // namespace qm::statistic_predicates
