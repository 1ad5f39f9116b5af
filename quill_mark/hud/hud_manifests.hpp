#pragma once
// The immutable configuration of the HUD of each current table: which
// profile (or the built-in default) applies to the table's exact game, which
// statistic revisions it shows, under which ownership policy and database
// identity. A manifest's id is the hash of everything else in it, so it
// moves exactly when one of those inputs moves and never because more hands
// were imported.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"

namespace qm::hud_manifests {

inline constexpr int EVALUATION_VERSION = 1;
inline constexpr int FACT_PROJECTION_VERSION = 10;
inline constexpr std::size_t MAX_MANIFEST_BYTES = 65536;
inline constexpr std::size_t MAX_DISTINCT_STATS = 64;
inline constexpr std::size_t MAX_OPERAND_PINS = 128;

inline constexpr const char* PROFILE_UNAVAILABLE =
    "The HUD profile is no longer available. Choose and admit a current profile.";
inline constexpr const char* TOO_LARGE =
    "This HUD configuration is too large; reduce its statistics or combined alias accounts";

// The `alias_populations` block of one line-up row ({version 1, players});
// the person-alias work supplies it. Without one, a profile that combines
// person aliases is refused.
using Populations = std::function<nlohmann::json(core::Connection& db, const nlohmann::json& table)>;

// Every resolved definition by (id, version).
using Definitions = std::map<std::pair<std::string, int64_t>, nlohmann::json>;

struct TableConfigurations {
    nlohmann::json tables = nlohmann::json::array();  // line-up rows with `profile` and `hud_manifest`
    Definitions definitions;
    // The ownership policy revision the manifests were made under.
    int64_t policy_revision = 0;
};

// The table's HudScope with its `eligibility_policy`.
nlohmann::json table_scope(const nlohmann::json& table);

// The current tables selected by the HUD table request `params` (the
// line-up query, or the replay anchor's hand), each with its manifest, read
// on the caller's connection inside the caller's configuration snapshot.
TableConfigurations table_configurations(core::Connection& db, const nlohmann::json& params,
                                         const std::string& dataset = "user", const Populations& populations = {});

}  // namespace qm::hud_manifests
