/*
 * Validates a profile's HUD appearance record and returns a rebuilt copy, throwing a ValueError at
 * the first problem. normalize checks the format version, passes the grid numbers to whole_number
 * and the two panel lists to sections, then builds a style for each statistic that has one. Shape
 * and label checks come from hud_popups, so both records share one label limit. The profile's
 * statistic lists are the reference: sections must reproduce them exactly, and styles may name
 * nothing beyond them and the extra ids.
 */
#include "quill_mark/hud/hud_presentation.hpp"

#include <cmath>
#include <set>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/hud/hud_popups.hpp"

namespace qm::hud_presentation {

using core::ValueError;
using nlohmann::json;

namespace {

constexpr const char* LABEL_MESSAGE = "HUD labels must be plain text up to 60 characters";

json whole_number(const json& value, const char* label, int64_t low, int64_t high) {
    // An unsigned number past the int64_t range changes value when read as int64_t
    // (18446744073709551615 becomes -1), so unsigned values are compared once more as uint64_t. A
    // float such as 2.0 is refused even though it is whole.
    if (!value.is_number_integer() || value.get<int64_t>() < low || value.get<int64_t>() > high ||
        (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(high))) {
        throw ValueError(std::string(label) + " must be a whole number from " + std::to_string(low) + " to " +
                         std::to_string(high));
    }
    return value;
}

// Items need only be strings here, because the final comparison with expected settles which ids
// are allowed. Sections [vpip] and [pfr, rfi] flatten to [vpip, pfr, rfi], so a missing, repeated,
// added or reordered id makes the lists differ. An empty section list passes only when expected is
// an empty array too.
json sections(const json& value, const json& expected) {
    if (!value.is_array() || value.size() > MAX_SECTIONS) throw ValueError("Choose at most 20 HUD sections in each area");
    json clean = json::array();
    json listed = json::array();
    for (const json& section : value) {
        if (!hud_popups::exact_fields(section, {"name", "stats"})) {
            throw ValueError("Each HUD section needs a name and ordered statistics");
        }
        const json& stats = section["stats"];
        bool texts = stats.is_array() && !stats.empty();
        for (const json& item : stats) texts = texts && item.is_string();
        if (!texts) throw ValueError("HUD sections must contain selected statistics");
        if (!hud_popups::is_label(section["name"])) throw ValueError(LABEL_MESSAGE);
        for (const json& item : stats) listed.push_back(item);
        clean.push_back({{"name", section["name"]}, {"stats", stats}});
    }
    if (listed != expected) {
        throw ValueError("HUD sections must preserve every selected statistic exactly once and in order");
    }
    return clean;
}

// Tests both ends of the range, low and THRESHOLD_LIMIT, and serves for either threshold.
bool lower_bound_ok(const json& value, double low) {
    if (!value.is_number() || value.is_boolean()) return false;
    const double number = value.get<double>();
    return std::isfinite(number) && number >= low && number <= THRESHOLD_LIMIT;
}

// Null marks a bad colour and leaves the error to the caller. Capitals are lowered in the local
// copy before the digit test, so #A1B2C3 comes back as #a1b2c3.
json colour(const json& value) {
    if (!value.is_string()) return nullptr;
    std::string text = value.get<std::string>();
    if (text.size() != 7 || text[0] != '#') return nullptr;
    for (std::size_t i = 1; i < text.size(); ++i) {
        char& c = text[i];
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return nullptr;
    }
    return text;
}

json style(const json& value, bool signed_allowed) {
    if (!hud_popups::exact_fields(value, {"label", "decimals", "minimum_sample", "thresholds", "colors"})) {
        throw ValueError("Unsupported HUD statistic appearance fields");
    }
    const json& thresholds = value["thresholds"];
    const double low = signed_allowed ? -THRESHOLD_LIMIT : 0.0;
    // Thresholds and colours go together: an empty threshold list needs an empty colour list, and
    // two thresholds need three colours. The two must strictly increase, so [20, 35] passes and
    // [30, 30] does not, while [-5, 5] needs signed_allowed.
    const bool none = thresholds.is_array() && thresholds.empty();
    if (!none && !(thresholds.is_array() && thresholds.size() == 2 && lower_bound_ok(thresholds[0], low) &&
                   lower_bound_ok(thresholds[1], low) && thresholds[0].get<double>() < thresholds[1].get<double>())) {
        throw ValueError("Use two increasing valid color thresholds; signed thresholds require a percentage-point expression");
    }
    const json& colors = value["colors"];
    json clean_colors = json::array();
    bool colours_ok = colors.is_array() && (none ? colors.empty() : colors.size() == 3);
    if (colours_ok) {
        for (const json& item : colors) {
            json lower = colour(item);
            colours_ok = colours_ok && !lower.is_null();
            clean_colors.push_back(std::move(lower));
        }
    }
    if (!colours_ok) throw ValueError("Value colors must be three hexadecimal colors when thresholds are enabled");
    if (!hud_popups::is_label(value["label"])) throw ValueError(LABEL_MESSAGE);
    return {{"label", value["label"]},
            {"decimals", whole_number(value["decimals"], "Statistic decimal places", 0, 3)},
            {"minimum_sample", whole_number(value["minimum_sample"], "Minimum opportunity sample", 0, 10000000)},
            {"thresholds", thresholds},
            {"colors", std::move(clean_colors)}};
}

}  // namespace

json normalize(const json& value, const json& main, const json& popup, const std::vector<std::string>& extra,
               const std::map<std::string, std::string>& units) {
    if (value.is_null()) return nullptr;
    // Formats 1 and 2 have the same fields, and the clean record keeps the version it came with;
    // the version matters only for signed thresholds.
    const bool known = hud_popups::exact_fields(value, {"schema_version", "columns", "font_size", "main_panels", "popup_panels",
                                          "statistics"}) &&
                       value["schema_version"].is_number_integer() &&
                       (value["schema_version"] == 1 || value["schema_version"] == 2);
    if (!known) throw ValueError("Unsupported HUD appearance format");
    const int schema = value["schema_version"].get<int>();
    json clean = {{"schema_version", schema},
                  {"columns", whole_number(value["columns"], "HUD columns", 1, 6)},
                  {"font_size", whole_number(value["font_size"], "HUD font size", 10, 20)}};
    clean["main_panels"] = sections(value["main_panels"], main);
    clean["popup_panels"] = sections(value["popup_panels"], popup);
    const json& statistics = value["statistics"];
    // Ids in extra may carry a style although they are in neither panel list. A selected statistic
    // without a style is accepted, since the check below looks just at the keys present.
    std::set<std::string> allowed(extra.begin(), extra.end());
    for (const json& list : {main, popup}) {
        for (const json& item : list) {
            if (item.is_string()) allowed.insert(item.get<std::string>());
        }
    }
    bool selected = statistics.is_object();
    if (selected) {
        for (const auto& item : statistics.items()) selected = selected && allowed.contains(item.key());
    }
    if (!selected) throw ValueError("Appearance rules apply only to selected HUD statistics");
    json styles = json::object();
    for (const auto& item : statistics.items()) {
        const auto unit = units.find(item.key());
        // All three conditions must hold, so a percentage-point statistic under format 1, or an id
        // missing from units, is held to thresholds of zero or more.
        const bool signed_allowed = schema == 2 && unit != units.end() && unit->second == "percentage_points";
        styles[item.key()] = style(item.value(), signed_allowed);
    }
    clean["statistics"] = std::move(styles);
    return clean;
}

}  // namespace qm::hud_presentation
