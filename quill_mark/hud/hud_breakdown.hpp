#pragma once
// The positional breakdown of one admitted HUD statistic: the request
// check that runs before any report reader is admitted. The authority it
// returns is what the manifest check and the scalar statistic see.

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"

namespace qm::hud_breakdown {

inline constexpr std::size_t MAX_REQUEST_BYTES = 65536;
inline constexpr const char* FIELDS_REFUSED =
    "HUD breakdown requires only its exact HUD authority and positional controls";

// Validates a breakdown request (`hands`: the history page route) and
// returns its authority: the eight scope fields, `scope`, the five context
// texts, `profile`, `id`, `version` as an integer and the replay fields when
// present. Every refusal is an AnalyticsError.
nlohmann::json admission(const nlohmann::json& params, bool hands);

// A dependency generation pin: decimal text of 1 to 16 digits without a
// leading zero, at most 9007199254740991.
bool generation_text(const nlohmann::json& value);

// ---- Report pieces that do not depend on the positional allocation ----------

// What the summary pin covers; `generation` is the canonical hash of these
// nine members.
struct Summary {
    nlohmann::json manifest;  // the manifest id
    nlohmann::json source_revision;
    nlohmann::json subject;
    nlohmann::json statistic;  // the manifest's reference of the statistic
    nlohmann::json dimension;
    nlohmann::json counts;
    nlohmann::json groups;
    nlohmann::json population;
    nlohmann::json evidence;  // the evidence keys of the answer
};
std::string generation(const Summary& summary);
// HudManifestConflict when the request pins another summary generation.
void require_generation(const nlohmann::json& params, const std::string& generation);

// The person alias resolved again for HUD use at its admitted revision,
// for the publication guard; HudManifestConflict when its members in the
// room are no longer the admitted ones.
nlohmann::json alias_guard(core::Connection& db, const nlohmann::json& population, const nlohmann::json& room,
                           const nlohmann::json& player);

// Proofs a history page carries are capped, and every history keeps its
// first selected decision before any history keeps a second.
inline constexpr std::size_t MAX_PAGE_PROOFS = 500;
struct PageKey {
    int64_t hand = 0;
    std::optional<int64_t> event;  // null: a whole-history row, numbered first
    std::string player;
    auto operator<=>(const PageKey&) const = default;
};
struct KeptKeys {
    std::map<int64_t, std::vector<PageKey>> kept;  // by hand, in (event, player) order
    std::set<int64_t> truncated;                   // hands that lost a key
};
KeptKeys keep_first(std::vector<PageKey> keys);
// The history's replay targets limited to its kept keys; not complete when
// the history lost a key.
void limit_targets(nlohmann::json& history, const std::vector<PageKey>& kept, bool truncated);

// Root-depth proofs of a page of a context-14 statistic: `rows` are the
// page's selected allocation rows ({hand_row_id, player, event_index,
// anchor_state}); each history of `result["hands"]` gets
// `root_depth_decisions` and `root_depth_details_truncated`.
nlohmann::json depth_hands(core::Connection& db, nlohmann::json result, const nlohmann::json& definition,
                           const nlohmann::json& rows);

}  // namespace qm::hud_breakdown
