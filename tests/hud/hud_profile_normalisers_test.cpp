// The popup and appearance normalisers of a HUD profile: each refusal in its
// order with its message, and what the clean records keep.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quill_mark/hud/hud_popups.hpp"
#include "quill_mark/hud/hud_presentation.hpp"
#include "support/error_text.hpp"

using nlohmann::json;
using qm::testing::error_text;

namespace {

// The statistics selected for the main HUD, in display order. vpip and pfr can have a popup bound
// to them, and HUD sections must list them in this order.
const json MAIN = json::array({"vpip", "pfr"});
const json POPUP = json::array({"rfi"});

// The default binding points at the id that group() uses by default, so a record is valid unless a
// case spoils it.
json popups(const json& groups, const json& bindings = {{"vpip", "open"}}) {
    return {{"schema_version", 1}, {"groups", groups}, {"bindings", bindings}};
}

// The default statistic three_bet is in neither MAIN nor POPUP: a named popup may bring in
// statistics that the HUD does not select.
json group(const std::string& name, const json& panels = json::array({{{"name", ""}, {"stats", {"three_bet"}}}}),
           const std::string& id = "open") {
    return {{"id", id}, {"name", name}, {"panels", panels}};
}

std::string popup_error(const json& value) {
    return error_text([&] { qm::hud_popups::normalize(value, MAIN, POPUP); });
}

// Label, decimals and sample are valid here, so a refusal can be put down to the thresholds or the
// colors.
json style(const json& thresholds, const json& colors) {
    return {{"label", "VP"}, {"decimals", 1}, {"minimum_sample", 20}, {"thresholds", thresholds}, {"colors", colors}};
}

// The default panels place each statistic of MAIN and POPUP once and in order, as the normaliser
// demands.
json appearance(int schema, const json& statistics = json::object(),
                const json& main_panels = json::array({{{"name", "Main"}, {"stats", {"vpip", "pfr"}}}})) {
    return {{"schema_version", schema}, {"columns", 3},           {"font_size", 12},
            {"main_panels", main_panels}, {"popup_panels", json::array({{{"name", ""}, {"stats", {"rfi"}}}})},
            {"statistics", statistics}};
}

// delta is declared as a percentage-point expression, the one kind of statistic that may have a
// negative threshold.
std::string appearance_error(const json& value) {
    return error_text([&] {
        qm::hud_presentation::normalize(value, MAIN, POPUP, {"vpip", "pfr", "rfi", "delta"},
                                        {{"delta", "percentage_points"}});
    });
}

}  // namespace

// Most records hold one fault each, so the message shows which rule refused them. The two limits
// that need other lists of selected statistics are checked after the table.
TEST(HudPopups, RefusalsInOrder) {
    json extra_panel = json::array();
    json extra_stats = json::array();
    // Thirty ids found nowhere else, kept for the total limit at the end of the test.
    for (int i = 0; i < 30; ++i) extra_stats.push_back("extra_" + std::to_string(i));
    extra_panel.push_back({{"name", "More"}, {"stats", extra_stats}});
    json twenty_one = json::array();
    // The ids g0 to g20 are distinct, so the refusal is about the number of popups and not about
    // repeated ids.
    for (int i = 0; i < 21; ++i) twenty_one.push_back(group("G", json::array({{{"name", ""}, {"stats", {"rfi"}}}}), "g" + std::to_string(i)));
    // A few cases turn on detail. Schema 1.0 is refused because a float is not the integer 1.
    // Groups A and B share the id open. rfi repeats across two sections of one popup. A section
    // may have an empty name but a popup may not, and the wide space U+3000 counts as blank. A
    // binding needs an existing popup and a main statistic, so rfi fails.
    const struct {
        json value;
        std::string message;
    } cases[] = {
        {json::array(), "Unsupported statistic popup configuration"},
        {{{"schema_version", 1.0}, {"groups", json::array({group("Open")})}, {"bindings", {{"vpip", "open"}}}},
         "Unsupported statistic popup configuration"},
        {popups(json::array()), "Choose from 1 to 20 named popups"},
        {popups(twenty_one), "Choose from 1 to 20 named popups"},
        {popups(json::array({group("A"), group("B")})), "Each named popup needs a unique valid identifier"},
        {popups(json::array({group("A", json::array())})), "Choose from 1 to 20 sections in each named popup"},
        {popups(json::array({group("A", json::array({{{"name", ""}}})) })),
         "Each popup section needs a name and ordered statistics"},
        {popups(json::array({group("A", json::array({{{"name", ""}, {"stats", {"Bad"}}}}))})),
         "Choose existing statistics for each popup section"},
        {popups(json::array({group("A", json::array({{{"name", std::string(61, 'x')}, {"stats", {"rfi"}}}}))})),
         "Popup names must be plain text up to 60 characters"},
        {popups(json::array({group("A", json::array({{{"name", ""}, {"stats", {"rfi"}}}, {{"name", ""}, {"stats", {"rfi"}}}}))})),
         "Choose at most 40 distinct statistics in each named popup"},
        {popups(json::array({group("   ")})), "Give each named popup a nonempty name"},
        {popups(json::array({group("\u3000")})), "Give each named popup a nonempty name"},
        {popups(json::array({group("A\tB")})), "Popup names must be plain text up to 60 characters"},
        {popups(json::array({group("A")}), {{"vpip", "missing"}}), "Assign named popups only to selected main HUD statistics"},
        {popups(json::array({group("A")}), {{"rfi", "open"}}), "Assign named popups only to selected main HUD statistics"},
        {popups(json::array({group("A")}), json::object()), "Assign named popups only to selected main HUD statistics"},
    };
    // The record is printed with a failure, since the cases have no names.
    for (const auto& item : cases) EXPECT_EQ(popup_error(item.value), item.message) << item.value.dump();

    // An empty main list is refused before the popup record itself can matter.
    EXPECT_EQ(error_text([] { qm::hud_popups::normalize(popups(json::array({group("A")})), json::array(), POPUP); }),
              "Popup assignments require valid selected main and default statistics");
    // Each popup holds at most 40, yet 35 selected plus 30 new exceed 64.
    json thirty_five_main = json::array({"vpip"});
    json thirty_four_popup = json::array();
    // One main and 34 popup statistics make the 35. The 30 new ones bring the total to 65, one
    // over the limit, while the popup stays well under its own 40.
    for (int i = 0; i < 34; ++i) thirty_four_popup.push_back("own_" + std::to_string(i));
    EXPECT_EQ(error_text([&] {
                  qm::hud_popups::normalize(popups(json::array({group("A", extra_panel)})), thirty_five_main,
                                            thirty_four_popup);
              }),
              "Choose at most 64 distinct statistics across the HUD and all popups");
}

TEST(HudPopups, CleanRecordAndOrderedIds) {
    const json panels = json::array({{{"name", ""}, {"stats", {"three_bet", "vpip"}}}, {{"name", "Late"}, {"stats", {"steal"}}}});
    // Both popups have the same panels, which is allowed because statistics must be distinct
    // within one popup and not between them. Spare has no binding.
    const json clean = qm::hud_popups::normalize(popups(json::array({group("Opening", panels), group("Spare", panels, "spare")})), MAIN, POPUP);
    EXPECT_EQ(clean["groups"][0]["panels"][0]["name"], "");
    EXPECT_EQ(clean["groups"].size(), 2u);  // an unbound popup stays
    EXPECT_EQ(qm::hud_popups::normalize(nullptr, MAIN, POPUP), nullptr);
    const json profile = {{"stats", MAIN}, {"popup_stats", {"rfi", "vpip"}}, {"popup_configuration", clean}};
    // The order is main, then default popup statistics, then those of the named popups, each id at
    // its first place. vpip occurs in all three sources and is listed once; three_bet and steal
    // come last.
    EXPECT_EQ(qm::hud_popups::ordered_ids(profile), (std::vector<std::string>{"vpip", "pfr", "rfi", "three_bet", "steal"}));
}

TEST(HudPresentation, RefusalsInOrder) {
    // Starts from a valid schema 1 record and replaces one top-level field, leaving the rest
    // beyond reproach.
    const auto with = [](const char* key, const json& value) {
        json record = appearance(1);
        record[key] = value;
        return record;
    };
    // Sections fail when pfr precedes vpip, when vpip appears twice or when rfi is left out.
    // Thresholds of 50 and 50 do not increase. A negative threshold needs both schema 2 and a
    // percentage-point statistic: vpip under schema 2 and delta under schema 1 each lack one of
    // the two. The numeric cases 7, 9, 4 and 10000001 lie just outside their ranges.
    const struct {
        json value;
        std::string message;
    } cases[] = {
        {with("schema_version", 3), "Unsupported HUD appearance format"},
        {with("columns", 7), "HUD columns must be a whole number from 1 to 6"},
        {with("columns", true), "HUD columns must be a whole number from 1 to 6"},
        {with("font_size", 9), "HUD font size must be a whole number from 10 to 20"},
        {appearance(1, json::object(), json::array({{{"name", "M"}, {"stats", {"pfr", "vpip"}}}})),
         "HUD sections must preserve every selected statistic exactly once and in order"},
        {appearance(1, json::object(),
                    json::array({{{"name", "A"}, {"stats", {"vpip"}}}, {{"name", "B"}, {"stats", {"vpip", "pfr"}}}})),
         "HUD sections must preserve every selected statistic exactly once and in order"},
        {appearance(1, json::object(), json::array({{{"name", "A"}, {"stats", json::array()}}})),
         "HUD sections must contain selected statistics"},
        {with("popup_panels", json::array()), "HUD sections must preserve every selected statistic exactly once and in order"},
        {appearance(1, {{"steal", style(json::array(), json::array())}}), "Appearance rules apply only to selected HUD statistics"},
        {appearance(1, {{"vpip", {{"label", "VP"}}}}), "Unsupported HUD statistic appearance fields"},
        {appearance(1, {{"vpip", style({50, 50}, {"#000000", "#111111", "#222222"})}}),
         "Use two increasing valid color thresholds; signed thresholds require a percentage-point expression"},
        {appearance(2, {{"vpip", style({-5, 10}, {"#000000", "#111111", "#222222"})}}),
         "Use two increasing valid color thresholds; signed thresholds require a percentage-point expression"},
        {appearance(1, {{"delta", style({-5, 10}, {"#000000", "#111111", "#222222"})}}),
         "Use two increasing valid color thresholds; signed thresholds require a percentage-point expression"},
        {appearance(1, {{"vpip", style({10, 20}, {"#000000", "#111111"})}}),
         "Value colors must be three hexadecimal colors when thresholds are enabled"},
        {appearance(1, {{"vpip", style({10, 20}, {"#00000g", "#111111", "#222222"})}}),
         "Value colors must be three hexadecimal colors when thresholds are enabled"},
        {appearance(1, {{"vpip", {{"label", "VP"}, {"decimals", 4}, {"minimum_sample", 0}, {"thresholds", json::array()}, {"colors", json::array()}}}}),
         "Statistic decimal places must be a whole number from 0 to 3"},
        {appearance(1, {{"vpip", {{"label", "VP"}, {"decimals", 0}, {"minimum_sample", 10000001}, {"thresholds", json::array()}, {"colors", json::array()}}}}),
         "Minimum opportunity sample must be a whole number from 0 to 10000000"},
    };
    for (const auto& item : cases) EXPECT_EQ(appearance_error(item.value), item.message) << item.value.dump();
}

TEST(HudPresentation, CleanRecord) {
    // Schema 2 together with the percentage-point unit is what lets delta keep its -5. vpip is
    // accepted as a selected statistic though the fourth argument names delta alone.
    const json clean = qm::hud_presentation::normalize(
        appearance(2, {{"delta", style({-5, 10}, {"#ABCDEF", "#000000", "#FfFfFf"})},
                       {"vpip", style(json::array(), json::array())}}),
        MAIN, POPUP, {"delta"}, {{"delta", "percentage_points"}});
    // Colors are stored in lower case, so #FfFfFf and #ffffff end up the same.
    EXPECT_EQ(clean["statistics"]["delta"]["colors"], json({"#abcdef", "#000000", "#ffffff"}));
    EXPECT_EQ(clean["statistics"]["delta"]["thresholds"], json({-5, 10}));
    // Empty thresholds mean no value colors; the empty list is kept and not replaced by a default.
    EXPECT_EQ(clean["statistics"]["vpip"]["thresholds"], json::array());
    EXPECT_EQ(clean["main_panels"][0]["stats"], MAIN);
    // Without default popup statistics the popup area is an empty list.
    const json empty_popups = [] {
        json record = appearance(1);
        // The same empty list is refused in the test above, where rfi still needed a place. Here
        // the default popup list passed in is empty too, so nothing is left out.
        record["popup_panels"] = json::array();
        return record;
    }();
    EXPECT_NO_THROW(qm::hud_presentation::normalize(empty_popups, MAIN, json::array(), {}, {}));
    // A null appearance stays null, so a profile without one gets no invented defaults.
    EXPECT_EQ(qm::hud_presentation::normalize(nullptr, MAIN, POPUP, {}, {}), nullptr);
}
