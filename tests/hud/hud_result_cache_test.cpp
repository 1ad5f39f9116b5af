// The HUD result cache: exact keys, insertion order, the bound and copies
// that callers cannot change.

#include <gtest/gtest.h>

#include <string>

#include "quill_mark/hud/hud_result_cache.hpp"

using nlohmann::json;
using qm::hud_result_cache::HudResultCache;
using qm::hud_result_cache::Key;

namespace {

// Only the read revision varies. Two calls with the same text give equal keys, so a test can look
// up an answer with a newly built key.
Key key(const std::string& read_revision) {
    return {read_revision, 3, "user", qm::hud_result_cache::params_text({{"profile", "p"}}), {{"table_a", "m1"}}, {}};
}

}  // namespace

TEST(HudResultCache, EveryKeyPartSeparatesAnswers) {
    HudResultCache cache;
    const Key base = key("r1");
    cache.store(base, json{{"tables", json::array()}});
    ASSERT_TRUE(cache.find(base).has_value());

    // Each key below differs from the base in exactly one part, so a hit would show that this part
    // is left out of the comparison.
    Key context = base;
    context.context_revision = 4;
    Key dataset = base;
    dataset.dataset = "demo";
    Key params = base;
    params.params = qm::hud_result_cache::params_text({{"profile", "q"}});
    Key manifests = base;
    manifests.manifests = {{"table_a", "m2"}};
    Key causal = base;
    causal.causal_generation = "7";
    for (const Key& other : {key("r2"), context, dataset, params, manifests, causal})
        EXPECT_FALSE(cache.find(other).has_value());
    // Key order of the request does not matter.
    EXPECT_EQ(qm::hud_result_cache::params_text(json::parse(R"({"b":1,"a":"é"})")),
              qm::hud_result_cache::params_text(json::parse(R"({"a":"é","b":1})")));
}

TEST(HudResultCache, SeventeenthAnswerEvictsTheFirstEvenAfterAHit) {
    HudResultCache cache;
    // r0 to r15 fill the cache exactly to its bound of 16 without evicting anything.
    for (int i = 0; i < 16; ++i) cache.store(key("r" + std::to_string(i)), json{{"n", i}});
    EXPECT_EQ(cache.size(), 16u);
    ASSERT_EQ(cache.find(key("r0")), json({{"n", 0}}));  // served again: does not move
    cache.store(key("r16"), json{{"n", 16}});
    EXPECT_EQ(cache.size(), 16u);
    EXPECT_FALSE(cache.find(key("r0")).has_value());
    // Only the oldest entry went; r1 is now first in line.
    EXPECT_EQ(cache.find(key("r1")), json({{"n", 1}}));
    EXPECT_EQ(cache.find(key("r16")), json({{"n", 16}}));

    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_FALSE(cache.find(key("r16")).has_value());
}

TEST(HudResultCache, AnswersAreCopies) {
    HudResultCache cache;
    json answer = {{"tables", json::array({{{"players", json::array({"Ann"})}}})}};
    cache.store(key("r"), answer);
    // Changes the caller's object after it was stored, and the lines below change a served one. If
    // the cache shared either, the last lookup would show Bob or an empty list instead of Ann
    // alone.
    answer["tables"][0]["players"].push_back("Bob");
    json served = *cache.find(key("r"));
    served["tables"][0]["players"].clear();
    EXPECT_EQ((*cache.find(key("r")))["tables"][0]["players"], json::array({"Ann"}));
}
