/*
 * Checks the record that ties main HUD statistics to named popups and rebuilds it as clean JSON.
 * normalize walks the groups, their panels and then the bindings, and throws a ValueError at the
 * first broken rule, so a record comes back whole or not at all. The JSON predicates answer false
 * for a wrong type, which lets callers test the shape before they read a member. ordered_ids
 * gathers the statistics a profile selects, and normalize calls it last to cap their total.
 */
#include "quill_mark/hud/hud_popups.hpp"

#include <set>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/utf8.hpp"

namespace qm::hud_popups {

using core::ValueError;
using nlohmann::json;

namespace {

// The white space trimmed before a popup name's emptiness test.
bool popup_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// Undecodable text counts as not blank, while empty text is blank because the loop finds nothing
// to reject. normalize passes the name through is_label first, so it arrives here decodable.
bool blank(const std::string& text) {
    const auto decoded = core::decode_utf8(text);
    if (!decoded) return false;
    for (char32_t c : *decoded) {
        if (!popup_space(c)) return false;
    }
    return true;
}

// A list of valid identifiers without duplicates, of at most `maximum`.
bool identifier_list(const json& value, std::size_t minimum, std::size_t maximum) {
    if (!value.is_array() || value.size() < minimum || value.size() > maximum) return false;
    std::set<std::string> seen;
    for (const json& item : value) {
        if (!is_identifier(item) || !seen.insert(item.get<std::string>()).second) return false;
    }
    return true;
}

// The caller's seen set spans several calls, so an id from an earlier list is skipped in a later
// one. A list that is not an array adds nothing, and non-string items are passed over without an
// error.
void append_unique(std::vector<std::string>& out, std::set<std::string>& seen, const json& list) {
    if (!list.is_array()) return;
    for (const json& item : list) {
        if (item.is_string() && seen.insert(item.get<std::string>()).second) out.push_back(item.get<std::string>());
    }
}

}  // namespace

bool exact_fields(const json& value, std::initializer_list<const char*> keys) {
    // Object keys are unique, so equal sizes plus the presence of each distinct key rule out extra
    // members.
    if (!value.is_object() || value.size() != keys.size()) return false;
    for (const char* key : keys) {
        if (!value.contains(key)) return false;
    }
    return true;
}

bool is_identifier(const json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty() || text.size() > 80 || text[0] < 'a' || text[0] > 'z') return false;
    for (char c : text) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

bool is_label(const json& value, bool popup) {
    if (!value.is_string()) return false;
    const auto decoded = core::decode_utf8(value.get_ref<const std::string&>());
    // The limit counts decoded code points, not bytes: 60 letters of two bytes each pass at 120
    // bytes. Empty text passes too, so a caller that needs a name must test for that itself.
    if (!decoded || decoded->size() > MAX_LABEL) return false;
    for (char32_t c : *decoded) {
        if (c < 32 || (c >= 127 && c <= 159)) return false;
        if (popup && c >= 0xD800 && c <= 0xDFFF) return false;
    }
    return true;
}

// With stats [a, b], popup_stats [b, c] and one panel of [c, d] the result is a, b, c, d. Parts of
// the wrong type are skipped, so an unvalidated profile can be passed in.
std::vector<std::string> ordered_ids(const json& profile) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    if (!profile.is_object()) return out;
    if (profile.contains("stats")) append_unique(out, seen, profile["stats"]);
    if (profile.contains("popup_stats")) append_unique(out, seen, profile["popup_stats"]);
    const auto config = profile.find("popup_configuration");
    if (config == profile.end() || !config->is_object() || !config->contains("groups")) return out;
    const json& groups = (*config)["groups"];
    if (!groups.is_array()) return out;
    for (const json& group : groups) {
        if (!group.is_object() || !group.contains("panels") || !group["panels"].is_array()) continue;
        for (const json& panel : group["panels"]) {
            if (panel.is_object() && panel.contains("stats")) append_unique(out, seen, panel["stats"]);
        }
    }
    return out;
}

json normalize(const json& value, const json& main, const json& popup) {
    if (value.is_null()) return nullptr;
    // exact_fields runs first so that the lookups after it find their keys. The integer test is
    // separate because JSON 1.0 compares equal to 1 and would otherwise pass as the version.
    if (!exact_fields(value, {"schema_version", "groups", "bindings"}) || !value["schema_version"].is_number_integer() ||
        value["schema_version"] != SCHEMA_VERSION) {
        throw ValueError("Unsupported statistic popup configuration");
    }
    if (!identifier_list(main, 1, MAX_POPUP_STATS) || !identifier_list(popup, 0, MAX_POPUP_STATS)) {
        throw ValueError("Popup assignments require valid selected main and default statistics");
    }
    const json& groups = value["groups"];
    if (!groups.is_array() || groups.empty() || groups.size() > MAX_GROUPS) {
        throw ValueError("Choose from 1 to 20 named popups");
    }
    json clean_groups = json::array();
    std::set<std::string> group_ids;
    std::size_t placements = 0;
    for (const json& group : groups) {
        if (!exact_fields(group, {"id", "name", "panels"}) || !is_identifier(group["id"]) ||
            !group_ids.insert(group["id"].get<std::string>()).second) {
            throw ValueError("Each named popup needs a unique valid identifier");
        }
        const json& panels = group["panels"];
        if (!panels.is_array() || panels.empty() || panels.size() > MAX_PANELS) {
            throw ValueError("Choose from 1 to 20 sections in each named popup");
        }
        json clean_panels = json::array();
        std::set<std::string> in_popup;
        std::size_t count = 0;
        for (const json& panel : panels) {
            if (!exact_fields(panel, {"name", "stats"})) {
                throw ValueError("Each popup section needs a name and ordered statistics");
            }
            const json& stats = panel["stats"];
            bool valid = stats.is_array() && !stats.empty();
            for (const json& item : stats) valid = valid && is_identifier(item);
            if (!valid) throw ValueError("Choose existing statistics for each popup section");
            if (!is_label(panel["name"], true)) throw ValueError("Popup names must be plain text up to 60 characters");
            for (const json& item : stats) {
                in_popup.insert(item.get<std::string>());
                ++count;
            }
            clean_panels.push_back({{"name", panel["name"]}, {"stats", stats}});
        }
        // count includes repeats and in_popup does not, so they differ once an id occurs twice
        // anywhere in the popup: panels [a, b] and [b, c] give 4 against 3. The same id may still
        // appear in another popup.
        if (count > MAX_POPUP_STATS || in_popup.size() != count) {
            throw ValueError("Choose at most 40 distinct statistics in each named popup");
        }
        // Twenty popups of 40 statistics would make 800, so the total of 400 is a limit of its
        // own.
        placements += count;
        if (!is_label(group["name"], true)) throw ValueError("Popup names must be plain text up to 60 characters");
        if (blank(group["name"].get<std::string>())) throw ValueError("Give each named popup a nonempty name");
        clean_groups.push_back({{"id", group["id"]}, {"name", group["name"]}, {"panels", std::move(clean_panels)}});
    }
    if (placements > MAX_PLACEMENTS) throw ValueError("Choose at most 400 statistic placements across named popups");
    const json& bindings = value["bindings"];
    const std::set<std::string> main_ids(main.begin(), main.end());
    // Bindings map a main statistic id to a group id. At least one is required, several may share
    // a popup, and a popup without a binding is accepted.
    bool bound = bindings.is_object() && !bindings.empty();
    if (bound) {
        for (const auto& item : bindings.items()) {
            bound = bound && main_ids.contains(item.key()) && item.value().is_string() &&
                    group_ids.contains(item.value().get<std::string>());
        }
    }
    if (!bound) throw ValueError("Assign named popups only to selected main HUD statistics");
    json clean = {{"schema_version", SCHEMA_VERSION}, {"groups", std::move(clean_groups)}, {"bindings", bindings}};
    // The two base lists alone can hold 80 ids, so the distinct total needs its own check; an id
    // shared between lists counts once.
    if (ordered_ids({{"stats", main}, {"popup_stats", popup}, {"popup_configuration", clean}}).size() > MAX_SELECTED) {
        throw ValueError("Choose at most 64 distinct statistics across the HUD and all popups");
    }
    return clean;
}

}  // namespace qm::hud_popups
