#pragma once
// What a hand's own forced posts prove about its ante: one equal ante paid
// by every participant, no ante at all, or nothing certain. Derived from a
// hand detail already loaded; no SQL, nothing stored, never inferred from an
// aggregate pot, and declared stakes are never changed.

#include <cstdint>

#include <nlohmann/json.hpp>

namespace qm::ante_evidence {

inline constexpr int SCHEMA_VERSION = 1;
inline constexpr int64_t MAX_SAFE_INTEGER = 9007199254740991;

// The versioned record for a canonical hand, its recorded stakes (a map, or
// null when they could not be read) and whether the hand is complete and
// validated. Never raises: doubtful cases give the unknown record.
nlohmann::json derive(const nlohmann::json& hand, const nlohmann::json& stakes, bool complete);

// Sets `ante_evidence` on a hand detail (its `hand`, `recorded_stakes`,
// `status` and `validation`) and returns the detail.
nlohmann::json decorate_detail(nlohmann::json detail);

}  // namespace qm::ante_evidence
