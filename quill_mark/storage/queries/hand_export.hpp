#pragma once
// Whole-database reads on one caller-owned state: the canonical export
// bundle (bounded, never partial), the hand counts by status and the
// diagnostics page with SQLite's quick check.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"

namespace qm::hand_export {

inline constexpr int64_t MAX_CANONICAL_EXPORT_BYTES = 7340032;
inline constexpr int64_t CANONICAL_EXPORT_CONTEXT_RESERVE = 256;
inline constexpr const char* EXPORT_TOO_LARGE =
    "Canonical action export exceeds the bounded download limit. Use a database backup or a smaller hand archive.";

using Check = std::function<void()>;

// Every stored hand's canonical record, ordered by stored timestamp and row
// id, in one document; `exported_at` defaults to now. The bound covers the
// document as sent (", " and ": " separators) plus the reserve for the
// members publication adds.
nlohmann::ordered_json canonical_bundle(core::Connection& db, const std::string& dataset,
                                        const std::optional<std::string>& exported_at, const Check& check = {},
                                        int64_t max_bytes = MAX_CANONICAL_EXPORT_BYTES);

// hand_count (every status), complete_count, pending_count, invalid_count.
nlohmann::ordered_json counts(core::Connection& db, const Check& check = {});

// Product, version, schema, quick check ("ok" or every row), counts with the
// four table counts, the recent import jobs and the database path.
nlohmann::ordered_json diagnostics(core::Connection& db, const std::string& path, const Check& check = {});

}  // namespace qm::hand_export
