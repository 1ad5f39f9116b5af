#pragma once
// Exact stakes filters: a closed, versioned selector of one recorded stakes
// level, matched field by field. A null value selects hands whose recorded
// value is unknown; it is never a wildcard.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"

namespace qm::stakes_filters {

inline constexpr size_t SELECTOR_LIMIT_BYTES = 8192;
inline constexpr std::array<std::string_view, 11> SELECTOR_KEYS = {
    "schema_version", "room",      "betting", "currency",    "unit_scale", "small_blind",
    "big_blind",      "small_bet", "big_bet", "ante_amount", "ante_mode"};

struct StakesSelector {
    std::string room;
    std::string betting;
    std::string currency;
    int64_t unit_scale = 1;
    std::optional<int64_t> small_blind;
    std::optional<int64_t> big_blind;
    std::optional<int64_t> small_bet;
    std::optional<int64_t> big_bet;
    std::optional<int64_t> ante_amount;
    std::string ante_mode = "unknown";

    // The selector map, schema_version included.
    nlohmann::json to_json() const;
    bool operator==(const StakesSelector&) const = default;
};

// An SQL condition and the values bound to its placeholders, in order.
struct SqlPredicate {
    std::string sql;
    std::vector<core::SqlValue> values;
};

// Null, the empty text and the JSON text null mean no filter; a text is read
// as strict JSON; anything else must be the selector map.
std::optional<StakesSelector> parse_stakes_selector(const nlohmann::json& value);

// The selector of a filter map's "stakes" entry (absent means none).
std::optional<StakesSelector> selector(const nlohmann::json& filters);

// A correlated EXISTS over the recorded-stakes projection for the hand row
// under `hand_alias`; with a participant alias its fact row's betting is
// compared. Empty when there is no selector.
SqlPredicate compile_stakes_filter(const std::optional<StakesSelector>& selector, std::string_view hand_alias = "h",
                                   std::optional<std::string_view> participant_alias = std::nullopt);

// Read-only admission of the stakes storage a filtered read needs; nothing
// when there is no selector.
void assert_stakes_filter_storage(core::Connection& db, const std::optional<StakesSelector>& selector,
                                  const std::function<void()>& check = {});

}  // namespace qm::stakes_filters
