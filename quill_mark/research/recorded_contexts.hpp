#pragma once
// The inventory of recorded game and money contexts in the selected complete
// histories: each distinct (room, family, variant, rule set, currency, unit
// scale, betting structure, game kind) exactly as recorded, counted in
// distinct complete histories, usable or disabled with its reason. Nothing
// is inferred: a context missing its currency, amount format or betting
// structure is listed but disabled. Runs on a caller-owned snapshot.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"

namespace qm::recorded_contexts {

using json = nlohmann::json;

inline constexpr std::string_view PATH = "/api/stat-research/recorded-contexts";
inline constexpr std::size_t MAX_REQUEST_BYTES = 262144;

// The contract every answer names by its canonical hash.
json contract();
const std::string& contract_hash();

// The closed request, validated before any read; a deep copy. Every refusal
// is an AnalyticsError.
json admission(const json& value);

// The reason a selector is disabled, or null when it is usable.
json disabled_reason(const json& selector);

// The answer on the caller's snapshot, pinned to its dataset, the stored
// epoch and `source_revision`; stale pins and a changed group are
// AliasScopeConflicts.
json report(core::Connection& db, const std::function<void()>& check, const std::string& dataset,
            const std::optional<std::string>& source_revision, const json& value);

}  // namespace qm::recorded_contexts
