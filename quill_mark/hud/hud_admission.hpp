#pragma once
// The pins of HUD requests: a table request names the configuration the
// user admitted (dataset, epoch, each table's manifest id), a HUD statistic
// report is admitted against the current manifest of its one table, and an
// answer is bound to that manifest. A pin that no longer matches is a
// HudManifestConflict, never corrected silently.

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/hud/hud_manifests.hpp"
#include "quill_mark/hud/hud_pins.hpp"

namespace qm::hud_admission {

inline constexpr std::size_t MAX_MANIFESTS = 100;

// The request fields a HUD-scoped report may carry.
inline const std::set<std::string, std::less<>> REPORT_FIELDS{
    "room",      "family",     "variant",  "ruleset_id",       "betting",         "game_kind",
    "currency",  "unit_scale", "player",   "id",               "ids",             "version",
    "component", "mode",       "limit",    "offset",           "scope",           "profile",
    "binding_id", "expected_dataset", "expected_database_epoch", "expected_hud_manifest", "replay_hand_id",
    "expected_replay_hand_digest"};
inline constexpr std::size_t MAX_MANIFEST_MAP_CHARACTERS = 20000;

inline constexpr const char* ADMIT_FIRST = "Admit the HUD configuration before requesting statistic values";
inline constexpr const char* CONFIGURATION_CHANGED =
    "The HUD configuration changed. Review and admit the updated profile before continuing.";
inline constexpr const char* DEFINITION_DIFFERS =
    "The HUD response definition differs from its admitted configuration.";
inline constexpr const char* REPORT_CONTEXT_MOVED =
    "The HUD sample context changed while the report was running. Refresh its statistics.";

// A table request's field set, its `profile` and replay pair; with
// `required`, a manifest pin must be present.
void validate_table_request(const nlohmann::json& params, bool required = false);

// {hand_row_id, hand_digest}, or null when the request names no replay.
using hud_pins::replay_anchor;

// The pinned manifest ids against the tables just built.
void validate_pins(const nlohmann::json& tables, const nlohmann::json& params, bool required = false);

// The admitted manifest of a HUD statistic report, or null for a request
// that is not a HUD report (or an optional one without a pin). `ids` are the
// statistics the report answers.
nlohmann::json report_manifest(core::Connection& db, const nlohmann::json& params, const std::string& dataset = "user",
                               const std::vector<std::string>& ids = {}, bool required = false,
                               const hud_manifests::Populations& populations = {});

// The result bound to its manifest (`hud_manifest`, `replay_anchor`), after
// its definitions are checked against the admitted references.
nlohmann::json attach_lineage(nlohmann::json result, const nlohmann::json& manifest,
                              const nlohmann::json& statistic_id = nullptr, const nlohmann::json& params = nullptr);

// The context check at publication of a HUD report: the revision the result
// used (`_hud_publication_context_revision`, else `hud_context_revision`)
// must be an integer equal to the current one, else a HudManifestConflict
// REPORT_CONTEXT_MOVED.
void require_report_context(const nlohmann::json& result, int64_t current_revision);

}  // namespace qm::hud_admission
