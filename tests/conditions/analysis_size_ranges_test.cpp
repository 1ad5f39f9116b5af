// Size-range lists, their order and narrowing, and exact evaluation of a
// measured row.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/conditions/analysis_size_ranges.hpp"
#include "support/error_text.hpp"

using nlohmann::json;
namespace ranges = qm::analysis_size_ranges;
using qm::testing::error_text;

namespace {

// The subject and the cursor are the two targets used most below. The cursor target carries no
// index, while the ordinal targets built later need one.
const json RANGE_SUBJECT = {{"kind", "subject"}};
const json RANGE_CURSOR = {{"kind", "faced_action"}, {"event", "cursor"}};

// Bounds are taken as json, not integers, so a case can pass null for an open upper end or a wrong
// type such as true. The same builder thus makes both valid and refused ranges.
json pot_range(const json& target, const char* dimension, json lower, json upper) {
    return {{"target", target}, {"dimension", dimension}, {"lower_bps", lower}, {"upper_bps", upper}};
}

TEST(SizeRanges, NormalizeRefusesInItsOrderAndSortsByTargetThenDimension) {
    // This dimension is bounded by counts, not basis points, so it can't come from pot_range.
    const json raises = {{"target", RANGE_SUBJECT}, {"dimension", "size_prior_raises"}, {"lower_count", 1}, {"upper_count", 2}};
    // The cursor range goes in last and must come out first. Object keys are stored sorted, so its
    // text starts with "event" while the subject's starts with "kind".
    const json sorted = ranges::normalize(json::array(
        {pot_range(RANGE_SUBJECT, "size_facing_pot", 0, nullptr), raises, pot_range(RANGE_CURSOR, "size_bet_pot", 5000, 7500)}));
    ASSERT_EQ(sorted.size(), 3u);
    // The faced cursor's compact JSON sorts before the subject's.
    EXPECT_EQ(sorted[0]["target"], RANGE_CURSOR);
    // Both remaining ranges share the subject target, so the dimension name decides:
    // "size_facing_pot" comes before "size_prior_raises".
    EXPECT_EQ(sorted[1]["dimension"], "size_facing_pot");
    EXPECT_EQ(sorted[2]["dimension"], "size_prior_raises");

    // Indexes 0 to 12 give thirteen different targets, so the list breaks the limit of twelve
    // without also holding a duplicate.
    json thirteen = json::array();
    for (int i = 0; i < 13; ++i) thirteen.push_back(pot_range({{"kind", "faced_action"}, {"event", "ordinal"}, {"index", i}}, "size_bet_pot", 0, nullptr));
    // Swapping lower_count for lower_bps leaves upper_count in place, so the range mixes two kinds
    // of bound and must be refused for its shape, not for its values.
    json counted_with_bps = raises;
    counted_with_bps.erase("lower_count");
    counted_with_bps["lower_bps"] = 0;
    json ceiling = raises;
    ceiling["upper_count"] = 4097;
    // A value that is not an array shares the message of an overlong list. The range 2500 to 2500
    // is refused because an exclusive upper equal to the lower leaves nothing inside, and true is
    // refused as a bound although it could convert to 1.
    const struct {
        json list;
        const char* message;
    } refused[] = {
        {thirteen, "Choose at most twelve exact event sizing ranges per stage"},
        {json::object(), "Choose at most twelve exact event sizing ranges per stage"},
        {json::array({pot_range(RANGE_SUBJECT, "bet_pot_percent", 0, nullptr)}), "Choose a supported event sizing quantity"},
        {json::array({pot_range({{"kind", "faced_action"}, {"event", "ordinal"}, {"index", 64}}, "size_bet_pot", 0, nullptr)}),
         "Choose the subject or an exact action in the last selected faced episode"},
        {json::array({counted_with_bps}), "Event size ranges require their exact typed literal bounds"},
        {json::array({ceiling}), "Use a bounded inclusive lower and exclusive upper size range"},
        {json::array({pot_range(RANGE_SUBJECT, "size_bet_pot", 2500, 2500)}), "Use a bounded inclusive lower and exclusive upper size range"},
        {json::array({pot_range(RANGE_SUBJECT, "size_bet_pot", true, nullptr)}), "Use a bounded inclusive lower and exclusive upper size range"},
        {json::array({pot_range(RANGE_SUBJECT, "size_bet_pot", 0, 1000000001)}), "Use a bounded inclusive lower and exclusive upper size range"},
        {json::array({pot_range(RANGE_SUBJECT, "size_bet_pot", 0, nullptr), pot_range(RANGE_SUBJECT, "size_bet_pot", 10, nullptr)}),
         "Each target and sizing quantity may appear only once per stage"},
    };
    // The dump is cut to 200 characters so that a failure on the thirteen-range list stays
    // readable.
    for (const auto& r : refused) EXPECT_EQ(error_text([&] { ranges::normalize(r.list); }), r.message) << r.list.dump().substr(0, 200);
    // With true as second argument the cursor target is refused, although the first call in this
    // test accepts it.
    EXPECT_EQ(error_text([] { ranges::normalize(json::array({pot_range(RANGE_CURSOR, "size_bet_pot", 0, nullptr)}), true); }),
              "Choose the subject or an exact action in the last selected faced episode");
}

TEST(SizeRanges, ExtendsOnlyNarrows) {
    const json saved = json::array({pot_range(RANGE_SUBJECT, "size_bet_pot", 5000, 7500)});
    // Narrowing 5000..7500 to 6000..7000 keeps the saved range, and so does adding a range on
    // another dimension. A lower 2500, an upper 8000 or an open upper lets in sizes the saved
    // range excluded; a different target or an empty list drops the saved range altogether.
    const struct {
        json current;
        bool kept;
    } cases[] = {
        {saved, true},
        {json::array({pot_range(RANGE_SUBJECT, "size_bet_pot", 6000, 7000)}), true},
        {json::array({pot_range(RANGE_SUBJECT, "size_bet_pot", 5000, 7500), pot_range(RANGE_SUBJECT, "size_facing_pot", 0, nullptr)}), true},
        {json::array({pot_range(RANGE_SUBJECT, "size_bet_pot", 2500, 7500)}), false},
        {json::array({pot_range(RANGE_SUBJECT, "size_bet_pot", 5000, nullptr)}), false},
        {json::array({pot_range(RANGE_SUBJECT, "size_bet_pot", 5000, 8000)}), false},
        {json::array({pot_range(RANGE_CURSOR, "size_bet_pot", 5000, 7500)}), false},
        {json::array(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(ranges::extends(c.current, saved), c.kept) << c.current.dump();
}

TEST(SizeRanges, EvaluateIsExactOnKnownRowsAndKeepsOtherStates) {
    // 50 / 100 is exactly 5000 basis points, so the cases below land right on a bound.
    const json half = {{"state", "known"}, {"numerator", 50}, {"denominator", 100}, {"count", nullptr},
                       {"stakes_field", nullptr}, {"player", "Ann"}, {"event_index", 9}};
    // At 5000 the inclusive lower matches and the exclusive upper does not; a lower of 5001 misses
    // by a single basis point.
    const struct {
        json lower, upper;
        const char* state;
    } cases[] = {{5000, 7500, "match"}, {5000, nullptr, "match"}, {0, 5000, "nonmatch"}, {5001, nullptr, "nonmatch"}};
    for (const auto& c : cases) {
        EXPECT_EQ(ranges::evaluate(pot_range(RANGE_SUBJECT, "size_bet_pot", c.lower, c.upper), half)["state"], c.state)
            << c.lower << " " << c.upper;
    }
    // Products beyond 64 bits.
    const json huge = {{"state", "known"}, {"numerator", 9007199254740991}, {"denominator", 1}, {"player", "Ann"}, {"event_index", 1}};
    // 9007199254740991 times 10000 is about 9.0e19, above even the unsigned 64-bit maximum of
    // about 1.8e19. A wrapped product could fall below the bound and turn this match into a
    // nonmatch.
    EXPECT_EQ(ranges::evaluate(pot_range(RANGE_SUBJECT, "size_bet_pot", 1000000000, nullptr), huge)["state"], "match");
    const json witness = ranges::evaluate(pot_range(RANGE_SUBJECT, "size_bet_pot", 0, nullptr), half);
    EXPECT_EQ(witness["source"], json({{"player", "Ann"}, {"event_index", 9}}));
    EXPECT_TRUE(witness["stakes"].is_null());

    // The row has a numerator but is not known, so the result must keep the state and give null
    // for the number instead of passing on a partial measurement.
    const json missing = {{"state", "unavailable"}, {"numerator", 5}, {"player", nullptr}, {"event_index", nullptr}};
    const json lost = ranges::evaluate(pot_range(RANGE_SUBJECT, "size_bet_pot", 0, nullptr), missing);
    EXPECT_EQ(lost["state"], "unavailable");
    EXPECT_TRUE(lost["source"].is_null());
    EXPECT_TRUE(lost["numerator"].is_null());

    const json list = json::array({pot_range(RANGE_SUBJECT, "size_bet_pot", 0, nullptr)});
    // One state per anchor: four inputs split into two matches, one nonmatch and one unavailable,
    // which leaves zero not applicable.
    const json receipt = ranges::coverage(1, list, {"match", "nonmatch", "match", "unavailable"});
    EXPECT_EQ(receipt["input_root_anchors"], 4);
    EXPECT_EQ(receipt["matching_root_anchors"], 2);
    EXPECT_EQ(receipt["not_applicable_root_anchors"], 0);
    EXPECT_EQ(receipt["unavailable_root_anchors"], 1);
    // Not applicable outranks unavailable, even when the unavailable result comes first.
    EXPECT_EQ(ranges::combined(json::array({{{"state", "unavailable"}}, {{"state", "not_applicable"}}})), "not_applicable");
}

TEST(SizeRanges, InspectionsNameAStageWithRanges) {
    // Stage 0 has a range and stage 1 has an empty list, so both kinds of stage can be inspected.
    const json selection = {{"schema_version", 3},
                            {"stages", json::array({{{"size_ranges", json::array({pot_range(RANGE_SUBJECT, "size_bet_pot", 0, nullptr)})}},
                                                    {{"size_ranges", json::array()}}})}};
    // The inspection arrives here as JSON text and comes back as a parsed object; the refusals
    // below pass objects too.
    EXPECT_EQ(ranges::normalize_inspection(R"({"stage_index":0,"state":"nonmatch"})", selection),
              json({{"stage_index", 0}, {"state", "nonmatch"}}));
    EXPECT_EQ(ranges::dimensions(selection), (std::set<std::string>{"size_bet_pot"}));
    // Under schema version 2 the same stages still hold their ranges, yet they must count for
    // nothing.
    json two = selection;
    two["schema_version"] = 2;
    EXPECT_TRUE(ranges::dimensions(two).empty());
    // Stage 1 exists but has no ranges, stage 2 is past the end, and "match" is not a rejection.
    // The last value is a string holding broken JSON text, whose parse error must surface as the
    // same message.
    for (const json& bad : {json({{"stage_index", 1}, {"state", "nonmatch"}}), json({{"stage_index", 2}, {"state", "nonmatch"}}),
                            json({{"stage_index", 0}, {"state", "match"}}), json("[")}) {
        EXPECT_EQ(error_text([&] { ranges::normalize_inspection(bad, selection); }), "Choose one exact range rejection partition");
    }
    // This inspection is accepted for version 3 above, so the schema version alone causes the
    // refusal.
    EXPECT_EQ(error_text([&] { ranges::normalize_inspection(json({{"stage_index", 0}, {"state", "nonmatch"}}), two); }),
              "Choose one exact range rejection partition");
}

}  // namespace
