/*
 * Turns one hand's recorded-event targets into the JSON packet a replay opens from: it sorts its
 * own copy of the list, folds repeats and refuses contradictions.
 */
#include "quill_mark/statistics/replay_targets.hpp"

#include <algorithm>

#include "quill_mark/core/errors.hpp"

namespace qm::replay_targets {

nlohmann::json packet(int64_t hand_id, std::vector<Target> targets, bool complete) {
    std::stable_sort(targets.begin(), targets.end(), [](const Target& a, const Target& b) {
        return a.event_index != b.event_index ? a.event_index < b.event_index : a.player < b.player;
    });
    nlohmann::json listed = nlohmann::json::array();
    // After the sort, targets for one event and player are neighbours, so looking back at the last
    // listed one finds repeats and conflicts alike.
    const Target* previous = nullptr;
    for (const Target& target : targets) {
        if (previous != nullptr && previous->event_index == target.event_index && previous->player == target.player) {
            // Equality covers every field, so two targets that differ only in draw_count conflict
            // even when neither is a draw and both would list null there.
            if (!(*previous == target)) throw core::AnalyticsError(CONFLICT);
            continue;
        }
        previous = &target;
        // Only a draw carries its declared count.
        const bool draw = target.kind == "draw";
        listed.push_back({{"player", target.player},
                          {"event_index", target.event_index},
                          {"kind", target.kind},
                          {"round", target.round},
                          {"amount", target.amount},
                          {"draw_count", draw && target.draw_count ? nlohmann::json(*target.draw_count) : nullptr},
                          {"source_order", target.source_order ? nlohmann::json(*target.source_order) : nullptr}});
    }
    const bool any = !listed.empty();
    return {{"version", VERSION}, {"hand_id", hand_id}, {"targets", std::move(listed)}, {"complete", complete && any}};
}

}  // namespace qm::replay_targets
