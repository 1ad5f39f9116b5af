// The certified participant bases: the table is assembled from the statistic
// providers' own id lists, so a provider that gains or loses an id would
// silently widen or narrow what may pin a participant context.

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "quill_mark/conditions/decision_context.hpp"

namespace {

TEST(DecisionContextConstants, CertifiedBasesAreTheEightyThreeBuiltInRevisions) {
    const auto& table = qm::decision_context::certified();
    EXPECT_EQ(table.size(), 83u);
    std::map<std::string, int> per_kind;
    for (const auto& [key, kind] : table) ++per_kind[kind];
    const std::map<std::string, int> expected = {
        {"continuation", 6}, {"rfi", 2},          {"raise", 2},         {"recorded_raise", 2},
        {"opening_extension", 16}, {"blind_opening", 48}, {"core_opening", 4}, {"legacy_opening", 3}};
    EXPECT_EQ(per_kind, expected);

    using nlohmann::json;
    struct Case {
        json id, version;
        std::optional<std::string> kind;
    };
    const Case cases[] = {
        {"squeeze", 2, "opening_extension"}, {"squeeze", 1, "opening_extension"},
        {"three_bet", 3, "recorded_raise"},  {"three_bet", 1, std::nullopt},
        {"bvb_hu_sb_open", 1, "blind_opening"}, {"bvb_folded_sb_open", 1, "blind_opening"},
        {"vpip", true, std::nullopt},         {"vpip", 1.0, std::nullopt},
        {"vpip", 1, "core_opening"},          {"fold_three_bet", 1, "legacy_opening"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qm::decision_context::certified_kind(c.id, c.version), c.kind) << c.id << " " << c.version;
}

TEST(DecisionContextConstants, DimensionSets) {
    using namespace qm::decision_context;
    EXPECT_TRUE(is_dimension("opponent_count"));
    EXPECT_FALSE(is_dimension("holding_composition_v1"));
    EXPECT_TRUE(is_causal_dimension("holding_composition_v1"));
    EXPECT_EQ(DIMENSIONS[3].label, "Opponents\u2019 prior draws");
}

}  // namespace
