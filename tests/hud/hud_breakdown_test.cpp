// The positional HUD breakdown's request check.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/hud/hud_breakdown.hpp"
#include "support/error_text.hpp"

using nlohmann::json;
using qm::testing::error_text;

namespace {

// The fields that the requests below share, with numbers written as text in the way query
// parameters arrive. A summary request also needs a dimension, so this object alone is refused.
json authority() {
    return {{"room", "PokerStars"},
            {"family", "draw"},
            {"variant", "deuce_triple"},
            {"ruleset_id", "legacy.deuce_triple.v1"},
            {"betting", "limit"},
            {"game_kind", "cash"},
            {"currency", "USD"},
            {"unit_scale", "100"},
            {"scope", "hud"},
            {"binding_id", "table_" + std::string(32, 'a')},
            {"expected_hud_manifest", std::string(64, 'b')},
            {"expected_dataset", "user"},
            {"expected_database_epoch", std::string(32, 'c')},
            {"player", "Hero"},
            {"profile", ""},
            {"id", "vpip"},
            {"version", "1"}};
}

// Returns a changed copy: a null value removes the field and any other value sets it. A request
// that carries an actual null can therefore not be built with this helper.
json with(json base, const json& changes) {
    for (const auto& [key, value] : changes.items()) {
        if (value.is_null()) {
            base.erase(key);
        } else {
            base[key] = value;
        }
    }
    return base;
}

}  // namespace

TEST(HudBreakdownAdmission, ReturnsOnlyTheAuthority) {
    // The false argument asks for the summary; true asks for a page of histories, which takes
    // further fields such as mode, limit and bucket.
    const json admitted = qm::hud_breakdown::admission(
        with(authority(), {{"dimension", "opponent_position"}, {"opponent_basis", "only_live"},
                           {"expected_opponent_generation", "12"}, {"replay_hand_id", "9"}}),
        false);
    // The version turns from text into a number. The dimension, the opponent basis and the
    // expected generation are checked and then dropped, while the replay hand id stays as the text
    // it was.
    json expected = with(authority(), {{"version", 1}});
    expected["replay_hand_id"] = "9";
    EXPECT_EQ(admitted, expected);

    // The limit of 100 is the largest accepted, since 101 is refused further down. The offset is
    // given as a number here and as text in the later page, and both forms pass.
    const json page = with(authority(), {{"dimension", "position"}, {"mode", "misses"}, {"limit", "100"},
                                         {"offset", 0}, {"bucket", "{\"position\":\"BB\"}"},
                                         {"expected_generation", std::string(64, 'd')},
                                         {"expected_source_revision", "r:1"}});
    EXPECT_EQ(qm::hud_breakdown::admission(page, true)["version"], 1);
}

TEST(HudBreakdownAdmission, RefusalsInOrder) {
    const std::string fields = qm::hud_breakdown::FIELDS_REFUSED;
    // A valid summary request. The cases vary it a little at a time, so the message tells which
    // check spoke.
    const json summary = with(authority(), {{"dimension", "position"}});
    // The flag picks the summary or the histories check. It matters for the mode field: a summary
    // refuses it as an unknown field, while a histories request accepts it and goes on to miss its
    // generation and revision.
    struct Case {
        json params;
        bool hands;
        std::string message;
    };
    // The message also pins the order of the checks. A missing or extra field is reported before
    // any value is looked at, and an opponent basis other than only_live is refused before the
    // dimension is compared with it.
    for (const auto& c : std::vector<Case>{
             {json::array(), false, "Choose a complete HUD breakdown request"},
             {with(summary, {{"binding_id", nullptr}}), false, fields},
             {with(summary, {{"stake", "1"}}), false, fields},
             {with(summary, {{"mode", "hits"}}), false, fields},
             {authority(), false, "Choose a HUD position breakdown dimension"},
             {with(summary, {{"scope", "history"}}), false, "Position inspection requires scope=hud"},
             {with(summary, {{"dimension", "seat"}}), false, "Choose a HUD position breakdown dimension"},
             {with(summary, {{"id", "VPIP"}}), false, "Choose an admitted HUD statistic"},
             {with(summary, {{"version", "07"}}), false, "Invalid HUD breakdown statistic version"},
             {with(summary, {{"version", 0}}), false, "Invalid HUD breakdown statistic version"},
             {with(summary, {{"player", ""}}), false, "Choose an explicit admitted HUD context"},
             {with(summary, {{"profile", 4}}), false, "Choose the explicit admitted HUD profile"},
             {with(summary, {{"expected_generation", "ABC"}}), false, "Choose the exact HUD breakdown generation"},
             {with(summary, {{"expected_source_revision", "a\nb"}}), false,
              "Choose the exact HUD breakdown source revision"},
             {with(summary, {{"expected_depth_generation", "012"}}), false,
              "Choose the exact canonical HUD root-depth generation"},
             {with(summary, {{"opponent_basis", "all"}}), false,
              "Choose the explicit only-live opponent basis; omit it for the unchanged faced-bettor basis"},
             {with(summary, {{"opponent_basis", "only_live"}}), false,
              "A by-position split does not select an opponent basis"},
             {with(summary, {{"dimension", "opponent_position"}, {"expected_opponent_generation", "3"}}), false,
              "Choose the exact only-live opponent dependency generation"},
             {with(summary, {{"mode", "hits"}}), true,
              "HUD position hands require their exact summary and source revision"},
         }) {
        // The request is checked twice because the helper returns just the text of an error; the
        // second call pins its type.
        EXPECT_EQ(error_text([&] { qm::hud_breakdown::admission(c.params, c.hands); }), c.message) << c.params;
        EXPECT_THROW(qm::hud_breakdown::admission(c.params, c.hands), qm::core::AnalyticsError);
    }
    // A complete page request, so that the changes below get past the field, generation and
    // revision checks and reach the paging ones.
    const json page = with(summary, {{"mode", "hits"}, {"limit", "10"}, {"offset", "0"},
                                     {"expected_generation", std::string(64, 'd')},
                                     {"expected_source_revision", "r"}});
    // The values sit just outside what is accepted: a limit of 101 where 100 passes, an offset of
    // -1 where 0 passes, and an empty bucket.
    for (const auto& [change, message] : std::vector<std::pair<json, std::string>>{
             {{{"bucket", ""}}, "Choose a returned HUD positional bucket"},
             {{{"mode", "all"}}, "Choose a HUD positional sample mode"},
             {{{"limit", "101"}}, "Invalid HUD breakdown page limit"},
             {{{"offset", "-1"}}, "Invalid HUD breakdown page offset"},
         }) {
        EXPECT_EQ(error_text([&] { qm::hud_breakdown::admission(with(page, change), true); }), message) << change;
    }
}
