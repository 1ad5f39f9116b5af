#pragma once
// Opportunity anchors of the legacy built-ins `steal`, `fold_steal` and
// `fold_three_bet` (anchor contract 3): the context event is the single
// decision that satisfies the statistic's own opportunity equation, never
// its hit. A player-hand with several candidates keeps its scalar rate but
// has no context; its choice stream must prove the whole decision bag.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"

namespace qm::legacy_opening_anchors {

inline constexpr int64_t CONTRACT_VERSION = 3;
inline constexpr std::array<std::string_view, 3> IDS = {"steal", "fold_steal", "fold_three_bet"};

// The context label of a legacy id (empty for another).
std::string_view label(std::string_view ident);

std::optional<std::string> base_id(const nlohmann::json& definition);

// The contract-3 context when the legacy base id is set, else null.
nlohmann::json metadata(const nlohmann::json& definition);

// Delegates to the prior-line storage check.
void assert_storage(core::Connection& db);

// The statistic's own opportunity predicate with `p.` rebound to `actor`
// and `d.` to `event`. ValueError for an id outside IDS or an alias not made
// of lower-case letters and underscores; std::runtime_error when the
// registered column no longer has the expected shape.
std::string candidate_sql(std::string_view ident, std::string_view actor = "s", std::string_view event = "cd");
// Scalar subqueries: the number of candidates, and the event index of the
// candidate when there is exactly one (else null).
std::string count_sql(std::string_view ident, std::string_view actor = "s");
std::string index_sql(std::string_view ident, std::string_view actor = "s");

// The hand's proof `legacy_opening_proof` as a left join, for the alias
// pairs ("h", "d") and ("context_hand", "ctx").
std::string joins(std::string_view hand = "h", std::string_view event = "d");

// "pending", "unavailable" or "known" for the alias triples ("h", "a", "d")
// and ("context_hand", "s", "ctx").
std::string state_sql(std::string_view ident, std::string_view hand = "h", std::string_view actor = "a",
                      std::string_view event = "d");

}  // namespace qm::legacy_opening_anchors
