#pragma once
// Per-game HUD profile selection: one small document in `meta` records which
// profiles are starter copies (bound to their preset's exact game) and which
// profile is each exact game's default. The two explicit actions that change
// it are fenced by the document's hash; a saved choice that no longer fits
// is never silently replaced.

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/sqlite.hpp"

namespace qm::analytics {
class Analytics;
}

namespace qm::hud_profile_selection {

inline constexpr const char* PROFILE_SELECTION_KEY = "hud_profile_selection_v1";
inline constexpr std::size_t MAX_PRESET_COPIES = 256;
inline constexpr std::size_t MAX_PROFILE_SELECTION_BYTES = 65536;
inline constexpr const char* SAVEPOINT_PREFIX = "hud_profile_choice_";
inline constexpr const char* INVALID = "Saved HUD game selections are invalid; preserve them and reload";
inline constexpr const char* SELECTION_CHANGED =
    "HUD game selections changed; reload before choosing a preset or default";

// An explicit choice that changed and must be reloaded rather than
// substituted. Answered 409.
class HudProfileSelectionConflict : public core::ConflictError {
public:
    using core::ConflictError::ConflictError;
};

// {schema_version 1, revision 0, profiles {}, defaults {}}.
nlohmann::json empty_document();

// The validated document of the database (the empty one when none is
// stored); a stored document that fails validation raises INVALID and is
// never rewritten.
nlohmann::json read_document(core::Connection& db);

// {profile_selection, profile_selection_hash}.
nlohmann::json profile_selection(core::Connection& db);

// POST "/api/profiles": an ordinary save (with the starter-copy family
// guard) or, with `action`, "copy_preset" / "set_game_default" inside a
// "hud_profile_choice_" savepoint. Returns the profile saved or chosen.
nlohmann::json save_profile(core::Connection& db, analytics::Analytics& engine, const nlohmann::json& data,
                            const std::string& now);

// Whether a profile applies to one game: same family and, for a starter
// copy, the copy's exact scope.
bool profile_applies(const nlohmann::json& profile, const nlohmann::json& scope, const nlohmann::json& selection);

// The profile of one table: the named profile, else the game's default,
// else the first applicable profile of `available` (listing order) that
// passes `implicit_eligible`; nullopt when none does.
std::optional<nlohmann::json> profile_for_game(
    const nlohmann::json& available, const nlohmann::json& scope, const nlohmann::json& selection,
    const nlohmann::json& profile_id = nullptr,
    const std::function<bool(const nlohmann::json&)>& implicit_eligible = {});

}  // namespace qm::hud_profile_selection
