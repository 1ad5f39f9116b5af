#pragma once
// Saved HUD profiles: which statistics the HUD shows for one game family,
// at which pinned revisions, in which popups and with which appearance. One
// JSON record per `hud_profiles` row; every write is a compare-and-set on
// the exact stored text, and deletes are soft.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"

namespace qm::analytics {
class Analytics;
}

namespace qm::hud_profiles {

inline constexpr std::size_t MAX_LIST = 40;
inline constexpr std::size_t MAX_SELECTED = 64;
inline constexpr const char* STALE_PROFILE =
    "HUD profile changed since it was loaded; reload before saving or removing it";

// canonical_hash of the record as given; ValueError "Profile must be an
// object" for anything else.
std::string profile_hash(const nlohmann::json& value);

// A record's family: "draw" when absent (a legacy row).
std::string family_of(const nlohmann::json& record);

// Every live profile ordered by name then id, parsed with `family` made
// explicit; with a family, only that family's. ValueError "Unknown game
// family" for another family, "HUD profile has an unsupported game family"
// for a stored one.
nlohmann::json profiles(core::Connection& db, const nlohmann::json& family = nullptr);

// Every live profile id to the hash of its body exactly as stored.
nlohmann::json profile_hashes(core::Connection& db);

// The stored body of a live profile whose hash is `expected`: ValueError
// "Expected profile hash must be a SHA256 string" when `expected` is not a
// digest, STALE_PROFILE when the row is missing, deleted or different.
nlohmann::json checked_profile(core::Connection& db, const std::string& id, const nlohmann::json& expected);

// The plain save: validates `data` in order (first failure wins, nothing
// written), resolves every selected id at its pin on `engine`, and writes
// with a compare-and-set. Returns the stored record.
nlohmann::json save(core::Connection& db, analytics::Analytics& engine, const nlohmann::json& data,
                    const std::string& now);

// The profile part of the soft delete (controls already checked).
void remove(core::Connection& db, const std::string& id, const nlohmann::json& expected_hash, const std::string& now);

// The two built-in records without `updated_at`.
nlohmann::json default_profile();
nlohmann::json default_hybrid_profile();

// At database open, inside the open's transaction: each built-in is written
// (unvalidated) only when no stored profile of its family exists, deleted or
// not; a taken id gets "_" + 32 random hex appended.
void ensure_default(core::Connection& db, const std::string& now);

// A family-level lookup over `available` (profiles in listing order).
std::optional<nlohmann::json> profile_for_family(const nlohmann::json& available, const nlohmann::json& family,
                                                 const nlohmann::json& profile_id = nullptr);

}  // namespace qm::hud_profiles
