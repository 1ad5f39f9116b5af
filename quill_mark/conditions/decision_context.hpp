#pragma once
// The decision-context record: the closed, versioned block of causal
// conditions a statistic definition may attach to its own opportunity event
// (the decision itself, or one certified anchor decision of a participant
// statistic). Stored in its clean form, so equal meanings hash alike.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace qm::decision_context {

inline constexpr int64_t SCHEMA_VERSION = 1;
// The research decision-context projection format every condition joins.
inline constexpr int64_t PROJECTION_VERSION = 3;

struct Dimension {
    std::string_view id;
    std::string_view label;
};

// The nine stored causal dimensions, in display order.
inline constexpr std::array<Dimension, 9> DIMENSIONS = {{
    {"holding", "Recorded holding class"},
    {"rank_pattern", "Recorded holding detail"},
    {"draw_pattern", "Own prior draw pattern"},
    {"opponent_draw", "Opponents\u2019 prior draws"},
    {"action_size", "Amount paid / pre-action pot"},
    {"facing_size", "Amount to call / pre-action pot"},
    {"board_pattern", "Board known at decision"},
    {"aggressor_position", "Current aggressor\u2019s recorded position"},
    {"opponent_count", "Live opponents before decision"},
}};

// DIMENSIONS and the classifier's causal composition dimension.
inline constexpr std::array<Dimension, 10> CAUSAL_DIMENSIONS = {{
    DIMENSIONS[0], DIMENSIONS[1], DIMENSIONS[2], DIMENSIONS[3], DIMENSIONS[4],
    DIMENSIONS[5], DIMENSIONS[6], DIMENSIONS[7], DIMENSIONS[8],
    {"holding_composition_v1", "Known holding composition \u00b7 classifier v1"},
}};

// Buckets computed on read rather than read from a stored column.
inline constexpr std::array<std::string_view, 2> COMPUTED_DIMENSIONS = {"aggressor_position", "opponent_count"};

bool is_dimension(std::string_view id);
bool is_causal_dimension(std::string_view id);

// The built-in participant revisions that may pin a participant context,
// (base_id, base_version) to anchor kind: "continuation", "rfi", "raise",
// "recorded_raise", "opening_extension", "blind_opening", "core_opening" or
// "legacy_opening". 83 entries.
using CertifiedKey = std::pair<std::string, int64_t>;
const std::map<CertifiedKey, std::string>& certified();

// The anchor kind of a JSON (id, version) pair, or nullopt; a boolean
// version is never an integer.
std::optional<std::string> certified_kind(const nlohmann::json& base_id, const nlohmann::json& base_version);

// The clean record of any schema 1..14; AnalyticsError on refusal.
nlohmann::json normalize(const nlohmann::json& value);

// Schema 9: the rooted rules of schema 8 over a retained-price line (prior-
// line schema 4).
nlohmann::json normalize_context9(const nlohmann::json& value);

// Schema 10: the schema-9 rules checked against the line's form without its
// captured groups; the clean record keeps the whole schema-5 line.
nlohmann::json normalize_context10(const nlohmann::json& value);

// Schemas 11 and 12: the root members checked under schema 9 with the inert
// line, then the complete composed line (prior-line schema 6 or 7).
nlohmann::json normalize_professional(const nlohmann::json& value);

// The schema-4 line that stands in for a composed line while the root
// members are checked; never executed or stored.
const nlohmann::json& inert_line();

// The clean context of a definition holding `decision_context`, checked
// against the definition.
nlohmann::json validate_definition(const nlohmann::json& definition);

// A copy of the definition with only the prior-line conjunct removed.
nlohmann::json preview_definition(const nlohmann::json& definition);
// The preview of a root context's `base` inside `definition`: the base
// without its prior line, or, when the line was all of it, the empty
// schema-2 base with the base's anchor.
nlohmann::json preview_base(const nlohmann::json& definition, const nlohmann::json& base);

// The anchor report of a participant definition; nullopt for a decision
// statistic.
std::optional<nlohmann::json> authoring(const nlohmann::json& definition);

// The body of the pinned built-in base revision, refused when its hash moved.
nlohmann::json base(const nlohmann::json& anchor);

}  // namespace qm::decision_context
