#pragma once
// The store's small memory of recent HUD answers. A HUD client polls, so an
// unchanged database answers from here without touching the counters; the
// key holds the read revision, so any write makes older entries unreachable
// and they leave by insertion order.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/hud/hud_coverage_proofs.hpp"
#include "quill_mark/hud/hud_manifests.hpp"

namespace qm::hud_result_cache {

inline constexpr std::size_t LIMIT = 16;

struct Key {
    std::string read_revision;
    int64_t context_revision = 0;
    std::string dataset;
    // The request parameters as JSON text with keys sorted.
    std::string params;
    // (table binding, manifest_id) in table order.
    std::vector<std::pair<std::string, std::string>> manifests;
    // The current causal wager generation, only when a resolved definition
    // is causal.
    std::optional<std::string> causal_generation;

    bool operator==(const Key&) const = default;
};

// The request as key text: keys sorted, non-ASCII as itself.
std::string params_text(const nlohmann::json& params);

class HudResultCache {
public:
    // A deep copy of the stored answer; a hit does not move its entry.
    std::optional<nlohmann::json> find(const Key& key) const;
    // Stores a deep copy; beyond LIMIT the oldest inserted entry leaves.
    void store(const Key& key, const nlohmann::json& answer);
    // Restores and the maintenance lanes that republish counted evidence
    // call this.
    void clear();
    std::size_t size() const { return entries_.size(); }

    // The table configurations of recent requests, kept for the HUD counter
    // cache's lineage, so neither a hit nor a warm read rebuilds manifests.
    hud_coverage_proofs::LineageMemo<std::string, std::shared_ptr<const hud_manifests::TableConfigurations>>
        configurations{LIMIT};

private:
    std::vector<std::pair<Key, nlohmann::json>> entries_;
};

}  // namespace qm::hud_result_cache
