#pragma once
// Optional sizing studies over the latest actual subject decision of a
// connected analysis: one recorded quantity per decision placed in one
// bucket of a fixed registry. Every boundary is an exact integer test (no
// real number, no product that could overflow), and native bet units are
// measured only against the bet sizes the hand's own header stated.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"

namespace qm::decision_sizing {

using nlohmann::json;

inline constexpr int64_t MAX_SAFE = 9007199254740991;
inline constexpr int PATTERN_LIMIT = 12;
inline constexpr std::string_view BETTING = "('bet','raise','call','check','fold')";

struct Dimension {
    std::string_view id;
    std::string_view label;
    std::string_view unit;
};

inline constexpr std::array<Dimension, 6> DIMENSIONS = {{
    {"size_bet_pot", "Bet/pot", "pot_fraction"},
    {"size_raise_increment_pot", "Raise increment/pot", "pot_fraction"},
    {"size_facing_pot", "Price/pot", "pot_fraction"},
    {"size_facing_small_bet", "Price/small bet", "recorded_small_bet_units"},
    {"size_facing_big_bet", "Price/big bet", "recorded_big_bet_units"},
    {"size_prior_raises", "Prior recorded raises this round", "count"},
}};

const Dimension* find_dimension(std::string_view id);

// {id, label, unit, buckets}; AnalyticsError for an id outside the six.
json registry(const json& dimension);

// The sizing dimensions a connected selection of schema 2 to 5 names in its
// stage paths and size ranges, in registry order; empty for anything else.
std::vector<std::string> path_dimensions(const json& selection);

// True when the path step's bucket is a bucket id of its dimension.
bool validate_path(const json& step);

// Admits the request's sizing study into the view's members (`params`,
// `analysis_selection`): `_sizing_active`, `_sizing_dimension`,
// `_sizing_revision`, read on the caller's snapshot.
void prepare_request(core::Connection& db, json& view);

// The `analysis_sizing_context` receipt of an active study.
json context(const json& view);

// SQL true when n / d >= bps / 10000, for non-negative integer n and
// positive d, by quotient and remainder: never n × 10000, never a real.
std::string ratio_ge(std::string_view numerator, std::string_view denominator, int64_t bps);

// The five SQL pieces of one dimension over the decision alias `q`
// ("NULL" where a dimension has no such term).
struct Terms {
    std::string applicable;
    std::string evidence;
    std::string numerator;
    std::string denominator;
    std::string count;
};
Terms terms(const json& view, std::string_view dimension);

// ",<name> AS [MATERIALIZED ](SELECT q.*,<bucket columns>[,<witness
// columns>] FROM <source> q<joins> LIMIT -1)"; one bucket column per
// dimension, named by its id. Native units join `hands h` and its recorded
// stakes; prior raises join the relation `nav_proof`, which the caller
// defines before.
std::string enrich_sql(const json& view, std::string_view source, std::string_view name,
                       const std::vector<std::string>& dimensions,
                       std::optional<std::string_view> witness_dimension = std::nullopt);

// Pieces shared with the size-range measurements: a value only when
// `known`; the joins the terms read (recorded stakes); one materialised stage
// ",<name> AS (SELECT q.*<columns> FROM <source> q<joins> LIMIT -1)".
std::string when_known(const std::string& known, const std::string& value);
std::string joins(bool stakes);
std::string stage(std::string_view name, std::string_view source, const std::string& columns, const std::string& joins);
bool native_unit(std::string_view dimension);
std::string_view stakes_field(std::string_view dimension);

// Replaces the sizing columns of one sample row (a JSON object) by its
// `decision_sizing` witness; nothing when no dimension was requested.
void sample_witness(const json& view, json& row);

}  // namespace qm::decision_sizing
