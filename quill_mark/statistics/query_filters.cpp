/*
 * Turns loosely typed request JSON into a checked, normalised filter record and back again. parse
 * refuses unknown keys first, then reads the texts, the game and stakes selectors, the numbers,
 * hero_only, the dates and the situation; the first failure ends it with an exception. The checks
 * on the situation come last because they compare it with the family, player and hero_only values
 * read before. In the plain fields a missing key, null and an empty string mean the same, no
 * filter, so what to_json writes for an unset field can be read back.
 */
#include "quill_mark/statistics/query_filters.hpp"

#include <algorithm>
#include <cstdio>
#include <set>
#include <vector>

#include "quill_mark/core/analytics_errors.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/text.hpp"
#include "quill_mark/core/time.hpp"
#include "quill_mark/storage/queries/game_filters.hpp"
#include "quill_mark/statistics/study_filters.hpp"
#include "quill_mark/hands/metadata_text.hpp"

namespace qm::query_filters {

namespace {

using core::AnalyticsError;
using nlohmann::json;

bool in(std::string_view key, const auto& keys) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// A missing key yields a shared static null, so callers treat absent and null alike. Otherwise the
// reference points into `values` and lives no longer than that object.
const json& entry(const json& values, std::string_view key) {
    static const json null_value;
    const auto found = values.find(std::string(key));
    return found == values.end() ? null_value : *found;
}

// Text made only of blanks is not empty here: " " as unit_scale goes on to integer() and is
// refused there.
bool empty_value(const json& value) {
    return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

// Null gives an empty text. A non-string has no length and fails the same check as a text that is
// too long. The limit applies before trimming, so blanks at the ends count towards the 160 or 300
// code points.
std::string short_text(const json& values, std::string_view key) {
    const json& value = entry(values, key);
    if (value.is_null()) return {};
    const size_t limit = key == "q" ? 300 : 160;
    const auto length = value.is_string() ? metadata_text::code_points(value.get_ref<const std::string&>())
                                          : std::nullopt;
    if (!length || *length > limit) throw AnalyticsError(std::string(key) + " must be a short string");
    const auto& text = value.get_ref<const std::string&>();
    // Account, room and table names are exact identities; the rest are trimmed.
    if (key == "room" || key == "player" || key == "table_name") return text;
    return std::string(core::trim(text));
}

// Three outcomes: unset, true or false. Text is compared after lowering ASCII letters, so "TRUE"
// and "1" are accepted, but " true" is not trimmed and the JSON number 1 is refused.
std::optional<bool> read_hero_only(const json& value) {
    if (empty_value(value)) return std::nullopt;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_string()) {
        std::string lower = value.get<std::string>();
        for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower == "true" || lower == "1") return true;
        if (lower == "false" || lower == "0") return false;
    }
    throw AnalyticsError("hero_only must be a boolean");
}


}  // namespace

bool is_filter_key(std::string_view key) { return in(key, FILTER_KEYS); }

// Values are copied without any check, so the result still has to go through parse. Control keys
// are dropped along with unknown ones, and a request that is not an object gives an empty object.
nlohmann::json filter_subset(const nlohmann::json& request) {
    json out = json::object();
    if (!request.is_object()) return out;
    for (const auto& [key, value] : request.items()) {
        if (is_filter_key(key)) out[key] = value;
    }
    return out;
}

// A refused type, a malformed text, an overflow and a number out of range all leave by the one
// throw below. Text takes no sign, so "-5" fails even with a negative minimum, while "007" gives
// 7. A JSON float such as 5.0 is refused too.
int64_t integer(const nlohmann::json& value, std::string_view label, int64_t minimum, int64_t maximum) {
    std::optional<int64_t> number;
    if (value.is_number_integer() && !value.is_boolean()) {
        if (value.is_number_unsigned()) {
            const auto unsigned_value = value.get<uint64_t>();
            // A larger unsigned value would turn negative in the cast, so it stays unset and is
            // refused.
            if (unsigned_value <= static_cast<uint64_t>(INTEGER_MAX)) number = static_cast<int64_t>(unsigned_value);
        } else {
            number = value.get<int64_t>();
        }
    } else if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        bool digits = !text.empty();
        bool overflow = false;
        int64_t parsed = 0;
        for (char c : text) {
            if (c < '0' || c > '9') {
                digits = false;
                break;
            }
            // Tests before multiplying, since signed overflow is undefined. With parsed at
            // 922337203685477580, a next digit 7 still fits and gives INTEGER_MAX; a next digit 8
            // lowers the bound to 922337203685477579 and sets overflow.
            if (parsed > (INTEGER_MAX - (c - '0')) / 10) overflow = true;
            if (!overflow) parsed = parsed * 10 + (c - '0');
        }
        if (digits && !overflow) number = parsed;
    }
    if (!number || *number < minimum || *number > maximum) {
        throw AnalyticsError(std::string(label) + " must be an integer between " + std::to_string(minimum) + " and " +
                             std::to_string(maximum));
    }
    return *number;
}

std::string utc(const nlohmann::json& value, std::string_view label) {
    const std::string invalid = std::string(label) + " must be an ISO 8601 UTC timestamp";
    if (!value.is_string()) throw AnalyticsError(invalid);
    const auto& given = value.get_ref<const std::string&>();
    const auto length = metadata_text::code_points(given);
    if (!length || *length > 64) throw AnalyticsError(invalid);
    std::string text;
    // An upper-case Z becomes a numeric offset before parsing, so 2024-01-01T00:00:00Z is read as
    // 2024-01-01T00:00:00+00:00.
    for (char c : given) {
        if (c == 'Z') {
            text += "+00:00";
        } else {
            text += c;
        }
    }
    const auto parsed = core::parse_iso_datetime(text);
    if (!parsed) throw AnalyticsError(invalid);
    // A stamp without an offset is refused rather than taken as UTC, and one with another offset
    // is not converted.
    if (!parsed->offset || parsed->offset->count() != 0) {
        throw AnalyticsError(std::string(label) + " must include an explicit UTC timezone");
    }
    return core::format_utc(parsed->instant());
}

QueryFilters QueryFilters::parse(const nlohmann::json& values) {
    if (values.is_null()) return {};
    if (!values.is_object()) throw AnalyticsError("Filters must be an object");
    std::vector<std::string> unknown;
    for (const auto& item : values.items()) {
        if (!in(item.key(), FILTER_KEYS) && !in(item.key(), CONTROL_KEYS)) unknown.push_back(item.key());
    }
    if (!unknown.empty()) {
        // Sorted so that the message does not depend on the order of the keys.
        std::sort(unknown.begin(), unknown.end());
        std::string message = "Unknown filters: ";
        for (size_t i = 0; i < unknown.size(); ++i) message += (i ? ", " : "") + unknown[i];
        throw AnalyticsError(message);
    }

    QueryFilters out;
    // Texts are read in this order, so with several bad ones the error names the first in this
    // list, not the first in the request.
    for (auto [key, field] :
         {std::pair{"room", &out.room}, {"family", &out.family}, {"player", &out.player}, {"betting", &out.betting},
          {"variant", &out.variant}, {"currency", &out.currency}, {"position", &out.position},
          {"ruleset_id", &out.ruleset_id}, {"table_name", &out.table_name}, {"tag", &out.tag}, {"q", &out.q}}) {
        *field = short_text(values, key);
    }

    const auto game = core::as_analytics([&] { return game_filters::parse_game_filters(values); });
    out.game_kind = game.game_kind;
    out.tournament_id = game.tournament_id;
    out.stakes = core::as_analytics([&] { return stakes_filters::parse_stakes_selector(entry(values, "stakes")); });

    // The match is exact and case-sensitive after trimming: " draw " passes, "Draw" does not.
    // Empty means no restriction.
    if (!out.family.empty() && out.family != "draw" && out.family != "draw_community") {
        throw AnalyticsError("family must be draw or draw_community");
    }
    if (!out.betting.empty() && out.betting != "limit" && out.betting != "pot_limit" && out.betting != "no_limit") {
        throw AnalyticsError("betting must be limit, pot_limit or no_limit");
    }

    if (const json& scale = entry(values, "unit_scale"); !empty_value(scale)) {
        out.unit_scale = integer(scale, "unit_scale", 1);
    }
    if (const json& minimum = entry(values, "min_hands"); !empty_value(minimum)) {
        out.min_hands = integer(minimum, "min_hands", 0);
    }
    out.hero_only = read_hero_only(entry(values, "hero_only"));

    for (auto [key, field] : {std::pair{"date_from", &out.date_from}, {"date_to", &out.date_to}}) {
        if (const json& stamp = entry(values, key); !empty_value(stamp)) *field = utc(stamp, key);
    }
    // Both are normalised to one layout, so text order is time order.
    if (!out.date_from.empty() && !out.date_to.empty() && out.date_from > out.date_to) {
        // Equal bounds are allowed. The optional fraction keeps the text order right because '+'
        // sorts before '.': 12:00:00+00:00 comes before 12:00:00.500000+00:00.
        throw AnalyticsError("date_from must not be after date_to");
    }

    out.situation = core::as_analytics([&] { return study_filters::parse_situation(entry(values, "situation")); });
    if (!out.situation.is_null()) {
        // A situation is always some player's decisions: without a selected
        // player that player is the recorded hero.
        if (out.player.empty()) {
            // True only for an explicit false; an unset hero_only passes and is set to true below.
            if (out.hero_only == false) {
                throw AnalyticsError("A situation without a selected player requires recorded hero perspective");
            }
            out.hero_only = true;
        }
        const json& mode = out.situation["mode"];
        if ((mode == "betting" || mode == "draw_then_betting") && !out.family.empty() &&
            out.situation["family"] != out.family) {
            throw AnalyticsError("Betting situation family conflicts with the selected family");
        }
        // With a selected family, each family the sequence declares must equal it. Without one,
        // both family checks are skipped.
        if (!out.family.empty()) {
            for (const auto& declared : study_filters::sequence_families(out.situation)) {
                if (declared != out.family) {
                    throw AnalyticsError("Sequence situation family conflicts with the selected family");
                }
            }
        }
    }
    return out;
}

// Unset texts and dates are written as "" and unset optionals as null, the forms parse reads as
// absent. A field added to the record needs a line here as well, or parsing a QueryFilters would
// lose it.
nlohmann::json QueryFilters::to_json() const {
    json out = json::object();
    out["variant"] = variant;
    out["family"] = family;
    out["ruleset_id"] = ruleset_id;
    out["room"] = room;
    out["player"] = player;
    out["currency"] = currency;
    out["betting"] = betting;
    out["table_name"] = table_name;
    out["position"] = position;
    out["unit_scale"] = metadata_text::optional_json(unit_scale);
    out["date_from"] = date_from;
    out["date_to"] = date_to;
    out["min_hands"] = min_hands;
    out["hero_only"] = metadata_text::optional_json(hero_only);
    out["tag"] = tag;
    out["q"] = q;
    out["situation"] = situation;
    out["game_kind"] = game_kind;
    out["tournament_id"] = tournament_id;
    out["stakes"] = stakes ? stakes->to_json() : json(nullptr);
    return out;
}

}  // namespace qm::query_filters
