#pragma once
// The side projections whose derived fields statistics may read: what the
// catalogue registers, what the checked scope replaces by nulls while a
// projection is not ready, and what coverage joins per selected
// player-hand. Each projection is one entry of `projections()`.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"

namespace qm::projected_evidence {

inline constexpr const char* RAISE_UNAVAILABLE = "Some histories lack established opening-raise or reopening rules.";

struct Projection {
    // The coverage component ("draw_continuation", "raise_opportunity").
    std::string_view component;
    // The digest-bound side table: `hand_row_id`, `player` (empty for a
    // whole-hand row), `source_digest`, `format_version`, `state`.
    std::string_view table;
    // The relation that keeps the scope's chain when its fields are nulled.
    std::string_view base;
    // True when ready, false when merely absent, a runtime error when changed.
    bool (*schema_ready)(core::Connection&) = nullptr;
    const std::vector<std::string>& (*fields)() = nullptr;
    // The derived column of one field over `p` (a constant null when not
    // available).
    std::string (*expression)(std::string_view field, bool available) = nullptr;
    // The evidence rows the definition reads: one condition on the side
    // table's own columns per row (written with the alias placeholder "@."),
    // the empty text for a table keyed by hand and player alone; none when
    // the definition reads no field of this projection. Fixed fragments only.
    std::vector<std::string> (*evidence)(const nlohmann::json& definition) = nullptr;
    // The record kind and the reason given with unavailable player-hands;
    // empty for none.
    std::string_view kind;
    std::string_view unavailable_reason;
    // Coverage counts the definition's families rather than pure draw.
    bool definition_families = false;
};

// Every projection in coverage order (raise opportunities before continuation
// bets, as a composed record names its components).
const std::vector<Projection>& projections();

const Projection& raise_opportunity();
const Projection& continuation();

}  // namespace qm::projected_evidence
