/*
 * Holds the answers in a vector in insertion order and finds them by linear search, which suits
 * the small limit.
 */
#include "quill_mark/hud/hud_result_cache.hpp"

#include <algorithm>

namespace qm::hud_result_cache {

std::string params_text(const nlohmann::json& params) { return params.dump(); }

std::optional<nlohmann::json> HudResultCache::find(const Key& key) const {
    for (const auto& [stored, answer] : entries_)
        if (stored == key) return answer;
    return std::nullopt;
}

void HudResultCache::store(const Key& key, const nlohmann::json& answer) {
    const auto same = std::find_if(entries_.begin(), entries_.end(), [&](const auto& entry) { return entry.first == key; });
    if (same != entries_.end()) {
        // Replacing in place keeps the entry's age, so a refreshed answer still leaves in its old
        // turn.
        same->second = answer;
        return;
    }
    entries_.emplace_back(key, answer);
    // The 17th entry pushes out the front one.
    if (entries_.size() > LIMIT) entries_.erase(entries_.begin());
}

void HudResultCache::clear() {
    entries_.clear();
    configurations.clear();
}

}  // namespace qm::hud_result_cache
