#pragma once
// Earlier holding selectors: a step of a prior line may require the holding
// its actor held just before that decision, as one exact composition label
// or membership in a named holding group, under one pinned draw game. The
// holding is read from the digest-bound research snapshot of the decision;
// the SQL function below classifies one snapshot and remembers the answer
// for the statement that compiled it.

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "quill_mark/conditions/holding_composition.hpp"
#include "quill_mark/core/sqlite.hpp"

namespace qm::prior_holding {

using nlohmann::json;

// Bound on the canonical JSON of a line with selectors (roles and prices too).
inline constexpr std::size_t MAX_BYTES = 65536;
inline constexpr std::size_t MAX_HOLDING_STEPS = 2;
inline constexpr std::size_t MAX_GROUP_MEMBERSHIPS = 128;
inline constexpr std::string_view SQL_FUNCTION = "quillmark_prior_holding_v1";
inline constexpr std::size_t MAX_MEMO_ENTRIES = 128;
inline constexpr std::size_t MAX_MEMO_BYTES = 4194304;

inline constexpr const char* GROUPS_TOO_MANY = "Earlier holding groups exceed 128 total bucket memberships";
inline constexpr const char* PINNED_GAME = "Prior steps exceed the pinned game rounds or card count";

// The clean selector under the clean `pin`, or null for null; refusals are
// value errors (callers re-raise them as their own kind).
json normalize_selector(const json& value, const json& pin);
std::string selector_hash(const json& selector);

// The clean schema-2 line; every refusal is an AnalyticsError.
json normalize_line(const json& value);

// The number of group buckets a clean selector contributes (0 for a label).
std::size_t group_memberships(const json& selector);
// Whether every step's round and draw count fit the pinned game; raises
// PINNED_GAME when not.
void assert_fits_pin(const json& steps, const json& pin);
// The canonical JSON of a received line is at most MAX_BYTES, else `refusal`.
void assert_bounded(const json& value, const char* refusal);

// The classifier behind the SQL function: state and label of one snapshot.
using Classify = std::function<holding_composition::Summary(std::string_view context, std::string_view family,
                                                            std::string_view variant, std::string_view ruleset)>;

// Registers SQL_FUNCTION(token, context, family, variant, ruleset) with a
// fresh memo, answering {"state":...,"bucket":...}. `classify` replaces the
// composition classifier (tests count its calls).
void register_function(core::Connection& db, Classify classify = {});

}  // namespace qm::prior_holding
