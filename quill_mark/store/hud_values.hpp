#pragma once
// The HUD answer of the store: every current table with the values of its
// admitted manifest, read from the counters under the store's lock in one
// configuration snapshot, and answered from the store's result cache while
// nothing changed; plus the re-checks of pinned HUD requests and reports.

#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/hud/hud_manifests.hpp"

namespace qm::store {
class Store;
}

namespace qm::hud_values {

// table_configurations on the store's connection, kept while the HUD
// counter cache's lineage holds (a coverage session must be open): the same
// request on an unchanged database is answered without rebuilding.
std::shared_ptr<const hud_manifests::TableConfigurations> current_configurations(store::Store& store, const nlohmann::json& params,
                                                                  const std::string& dataset = "user",
                                                                  const hud_manifests::Populations& populations = {});

// The manifest answer of GET "/api/hud/manifest": under the store's lock and
// inside a configuration snapshot with the availability check, {tables,
// dataset, revision (the read revision), hud_context_revision,
// hud_ownership_version 1, ownership_policy_revision} plus `replay_anchor`
// for a replay request. No pin is checked: this is how pins are obtained.
nlohmann::json manifest_answer(store::Store& store, const nlohmann::json& params, const std::string& dataset = "user",
                               const hud_manifests::Populations& populations = {});


inline constexpr const char* CONTEXT_MOVED =
    "The HUD sample context changed while the cards were loading. Refresh their statistics.";

// The HUD answer of a table request (pins already demanded by the server;
// compared here, and required only for a replay). `updated_at` is set after
// the lock is left.
nlohmann::json hud(store::Store& store, const nlohmann::json& params, const std::string& dataset = "user");

// Re-checks the pins on a fresh snapshot: null for a table request, the
// admitted manifest for a report.
nlohmann::json assert_current(store::Store& store, const nlohmann::json& params, const std::string& dataset = "user",
                              bool report = false);

// The HUD step of a snapshot report's publication (under the store's lock):
// a result with `hud_manifest` or `_hud_publication_context_revision` is
// re-admitted with `_hud_publication_params` (else `controls`) and its
// context revision must still be current.
void check_publication(store::Store& store, const nlohmann::ordered_json& result, const nlohmann::json& controls,
                       const std::string& dataset);

}  // namespace qm::hud_values
