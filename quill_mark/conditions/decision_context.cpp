#include "quill_mark/conditions/decision_context.hpp"

#include <algorithm>

#include "quill_mark/statistics/blind_statistics.hpp"
#include "quill_mark/statistics/core_opening_anchors.hpp"
#include "quill_mark/statistics/legacy_opening_anchors.hpp"
#include "quill_mark/statistics/opening_statistics.hpp"
#include "quill_mark/statistics/recorded_three_bet.hpp"

namespace qm::decision_context {

using nlohmann::json;

bool is_dimension(std::string_view id) {
    return std::any_of(DIMENSIONS.begin(), DIMENSIONS.end(), [&](const Dimension& d) { return d.id == id; });
}

bool is_causal_dimension(std::string_view id) {
    return std::any_of(CAUSAL_DIMENSIONS.begin(), CAUSAL_DIMENSIONS.end(),
                       [&](const Dimension& d) { return d.id == id; });
}

const std::map<CertifiedKey, std::string>& certified() {
    static const std::map<CertifiedKey, std::string> table = [] {
        std::map<CertifiedKey, std::string> out;
        auto add = [&](std::string_view id, int64_t version, const char* kind) {
            out.emplace(CertifiedKey{std::string(id), version}, kind);
        };
        for (const char* id : {"cbet_draw_1", "cbet_draw_2", "cbet_draw_3", "fold_to_cbet_draw_1", "fold_to_cbet_draw_2",
                               "fold_to_cbet_draw_3"})
            add(id, 1, "continuation");
        add("rfi", 1, "rfi");
        add("hybrid_rfi", 1, "rfi");
        for (std::string_view id : recorded_three_bet::IDS) {
            add(id, 2, "raise");
            add(id, 3, "recorded_raise");
        }
        add("squeeze", 2, "opening_extension");
        for (const std::string& id : opening_statistics::ids()) add(id, 1, "opening_extension");
        for (const std::string& id : blind_statistics::ids()) add(id, 1, "blind_opening");
        for (std::string_view id : core_opening_anchors::CORE) add(id, 1, "core_opening");
        for (std::string_view id : legacy_opening_anchors::IDS) add(id, 1, "legacy_opening");
        return out;
    }();
    return table;
}

std::optional<std::string> certified_kind(const json& base_id, const json& base_version) {
    if (!base_id.is_string() || !base_version.is_number_integer()) return std::nullopt;
    const auto found = certified().find({base_id.get<std::string>(), base_version.get<int64_t>()});
    if (found == certified().end()) return std::nullopt;
    return found->second;
}

}  // namespace qm::decision_context
