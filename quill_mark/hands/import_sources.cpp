/*
 * Decides which hand-history format an import is read as and records how that choice was made. A
 * caller's selection is checked field by field and rebuilt in one canonical form, so the same
 * choice gives the same fingerprint and the same provenance record. Without a selection, the text
 * itself is probed: a leading brace or bracket means JSON, a PokerStars header at a line start
 * means that format, and anything else is unrecognized. Stored provenance is checked by deriving
 * it again from its selection and adapter and comparing the two. Refusals are thrown as errors,
 * and apart from the regular expression, compiled once, no state is kept between calls.
 */
#include "quill_mark/hands/import_sources.hpp"

#include <re2/re2.h>

#include <set>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/text.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/hands/club_archive_parser.hpp"
#include "quill_mark/hands/club_native_adapter.hpp"

namespace qm::import_sources {

using nlohmann::json;
using qm::core::ValueError;

namespace {

// Compiled on the first call and shared by later ones. Group 1 is the hand id: one or more
// characters up to the first colon, line feeds included.
const RE2& stars_header_regex() {
    // STARS_HEADER_PATTERN with \w spelled as the Unicode classes it stands for.
    static const RE2 regex(R"((?:PokerStars(?:\.[\p{L}\p{N}_]+)?|PokerStars Zoom) (?:Game|Hand) #([^:]+):)");
    return regex;
}

// Rejects 1.0 and true, which a plain JSON comparison or conversion could let through as 1.
bool is_integer(const json& value, std::int64_t expected) {
    return value.is_number_integer() && value.get<std::int64_t>() == expected;
}

// Equal size plus the presence of each name proves there are no extra keys, provided the names
// passed in are distinct. Callers run this first because indexing a const JSON object with a
// missing key is undefined behaviour.
bool has_exactly(const json& object, std::initializer_list<const char*> names) {
    if (!object.is_object() || object.size() != names.size()) return false;
    for (const char* name : names) {
        if (!object.contains(name)) return false;
    }
    return true;
}

// Version-1 room: null, or text that is not blank, at most 160 characters
// and without U+0000.
bool valid_selection_room(const json& room) {
    if (room.is_null()) return true;
    if (!room.is_string()) return false;
    const auto& text = room.get_ref<const std::string&>();
    // The limit counts code points, not bytes, so a room of 160 non-ASCII characters passes
    // although its UTF-8 form is longer than 160 bytes.
    const auto code_points = qm::core::decode_utf8(text);
    if (!code_points || code_points->size() > 160) return false;
    if (code_points->find(U'\0') != std::u32string::npos) return false;
    // Trimming serves only as a test for blankness. Surrounding spaces are accepted and kept, so "
    // A" and "A" remain different rooms with different fingerprints.
    return !qm::core::trim(text).empty();
}

// Native room: 1 to 160 characters, already trimmed, no C0 or C1 control
// characters and no surrogates.
bool valid_native_room(const json& room) {
    if (!room.is_string()) return false;
    const auto& text = room.get_ref<const std::string&>();
    const auto code_points = qm::core::decode_utf8(text);
    if (!code_points || code_points->empty() || code_points->size() > 160) return false;
    // Unlike the version 1 rule, surrounding space is refused here rather than kept.
    if (qm::core::trim(text) != text) return false;
    for (const char32_t c : *code_points) {
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    }
    return true;
}

// Checks a version 2 selection in three stages: exact shape, then bounds on room, zone and hero,
// then the archive parser's own metadata check. The result is rebuilt from the checked fields.
json normalize_native_selection(const json& value) {
    // The order of the && chain matters: each key set is confirmed before a field inside it is
    // read.
    const bool shape = has_exactly(value, {"schema_version", "format", "format_version", "room", "context"}) &&
                       value["format"] == NATIVE_FORMAT && is_integer(value["format_version"], 1) &&
                       has_exactly(value["context"], {"currency", "unit_scale", "time_zone", "hero"});
    if (!shape) {
        throw ValueError(
            "Native source selection 2 requires its exact format, room and explicit "
            "currency/unit_scale/time_zone/hero context");
    }
    const json& context = value["context"];
    const json& time_zone = context["time_zone"];
    const json& hero = context["hero"];
    const auto zone_length = time_zone.is_string() ? qm::core::decode_utf8(time_zone.get_ref<const std::string&>())
                                                   : std::nullopt;
    // The zone must be 1 to 100 code points of valid UTF-8. Hero may be null or any valid UTF-8
    // string, even an empty one. Currency and unit_scale are not examined here but passed on to
    // validate_native_metadata.
    const bool bounded = valid_native_room(value["room"]) && zone_length && !zone_length->empty() &&
                         zone_length->size() <= 100 &&
                         (hero.is_null() || (hero.is_string() && qm::core::decode_utf8(hero.get<std::string>())));
    if (!bounded) throw ValueError("Native archives require an explicit exact room and bounded IANA timezone");
    const std::string room = value["room"].get<std::string>();
    validate_native_metadata(room, context);
    return json{{"schema_version", 2},
                {"format", NATIVE_FORMAT},
                {"format_version", 1},
                {"room", room},
                {"context",
                 {{"currency", context["currency"]},
                  {"unit_scale", context["unit_scale"]},
                  {"time_zone", time_zone},
                  {"hero", hero}}}};
}

// Tells how far the room name can be relied on. JSON with no selected room leaves it to the
// records, while a selected room is an assertion about them. PokerStars text without a selection
// has its room inferred from the format.
std::string room_authority(const std::string& adapter, const json& selection) {
    if (adapter == FORMAT_CANONICAL_JSON) {
        // The null test must come first, since a null selection has no room to index.
        return selection.is_null() || selection["room"].is_null() ? "canonical_record" : "asserted_canonical_room";
    }
    if (adapter == FORMAT_POKERSTARS) return selection.is_null() ? "inferred_from_format" : "explicit_room";
    return "unknown";
}

// The mode, adapter version and authority all follow from the selection and adapter, which lets
// normalize_provenance recompute them and compare. Expects a selection that is already normalized.
json provenance_v1(const json& selection, const std::string& adapter) {
    return json{{"schema_version", 1},
                {"selection", selection},
                {"selection_mode", selection.is_null() ? "legacy_auto" : "explicit"},
                {"resolved_adapter", adapter},
                {"adapter_version", adapter == ADAPTER_UNRECOGNIZED ? 0 : 1},
                {"room_authority", room_authority(adapter, selection)}};
}

json provenance_v2(const json& selection, json summary) {
    return json{{"schema_version", 2},
                {"selection", selection},
                {"selection_mode", "explicit"},
                {"resolved_adapter", NATIVE_FORMAT},
                {"adapter_version", 1},
                {"room_authority", "declared_archive_context"},
                {"native_summary", std::move(summary)}};
}

// Tries the header only at the start of the text and after each line feed, so a header quoted in
// mid-line or indented does not count. Empty text gives false.
bool has_stars_header_line(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (match_stars_header(text, pos)) return true;
        const std::size_t newline = text.find('\n', pos);
        if (newline == std::string_view::npos) break;
        pos = newline + 1;
    }
    return false;
}

}  // namespace

namespace {

bool is_ascii_word(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The header pattern matched by hand over ASCII text, which is every real
// header: the regular expression costs more than the rest of a short hand's
// header. Sets *decided to false where a non-ASCII byte leaves the answer to
// the regular expression (its Unicode word classes and UTF-8 rules).
std::optional<std::string_view> match_ascii_header(std::string_view rest, bool* decided) {
    *decided = true;
    // The caller has already matched the ten characters of "PokerStars", so this offset is within
    // the text or exactly at its end, where compare is still valid.
    std::size_t at = 10;  // after "PokerStars"
    if (at < rest.size() && rest[at] == '.') {
        std::size_t end = at + 1;
        while (end < rest.size() && is_ascii_word(rest[end])) ++end;
        // This test comes before the empty-suffix test: in "PokerStars.é" no ASCII word character
        // follows the dot, yet the regular expression may accept the letter.
        if (end < rest.size() && static_cast<unsigned char>(rest[end]) >= 0x80) {
            *decided = false;
            return std::nullopt;
        }
        if (end == at + 1) return std::nullopt;
        at = end;
    } else if (rest.compare(at, 5, " Zoom") == 0) {
        at += 5;
    }
    // For "PokerStars Zoom Hand #123:" the offset is now 15, so the id starts at 22, the colon is
    // found at 25 and the result is "123".
    if (rest.compare(at, 7, " Game #") != 0 && rest.compare(at, 7, " Hand #") != 0) return std::nullopt;
    const std::size_t id_start = at + 7;
    std::size_t colon = id_start;
    while (colon < rest.size() && rest[colon] != ':') {
        if (static_cast<unsigned char>(rest[colon]) >= 0x80) {
            *decided = false;
            return std::nullopt;
        }
        ++colon;
    }
    // A missing colon or an empty id is a firm no, matching the pattern's one-or-more rule;
    // decided stays true, so the regular expression is not run.
    if (colon == rest.size() || colon == id_start) return std::nullopt;
    return rest.substr(id_start, colon - id_start);
}

}  // namespace

// Returns the hand id of a header that starts exactly at pos, or nothing. The id is a view into
// the caller's text and is valid only as long as that text is.
std::optional<std::string_view> match_stars_header(std::string_view text, std::size_t pos) {
    // The bounds test also protects compare, which throws when pos lies beyond the end.
    if (pos >= text.size() || text.compare(pos, 10, "PokerStars") != 0) return std::nullopt;
    const std::string_view rest = text.substr(pos);
    bool decided = false;
    if (auto id = match_ascii_header(rest, &decided); decided) return id;
    re2::StringPiece groups[2];
    // Anchored at the start, as the ASCII path is, so a header further along in the text cannot be
    // reported for this position.
    if (!stars_header_regex().Match(re2::StringPiece(rest.data(), rest.size()), 0, rest.size(), RE2::ANCHOR_START,
                                    groups, 2)) {
        return std::nullopt;
    }
    return std::string_view(groups[1].data(), groups[1].size());
}

// Strips repeated leading byte order marks before trimming, so that format detection sees the
// first meaningful character.
std::string_view significant_text(std::string_view text) {
    static constexpr std::string_view BOM = "\xEF\xBB\xBF";
    while (text.starts_with(BOM)) text.remove_prefix(BOM.size());
    return qm::core::trim(text);
}

// Requires context to hold all four keys already; normalize_native_selection makes sure of that
// before calling.
void validate_native_metadata(const std::string& room, const json& context) {
    qm::club_archive_parser::validate_metadata({{"room", room},
                                                {"currency", context["currency"]},
                                                {"unit_scale", context["unit_scale"]},
                                                {"time_zone", context["time_zone"]},
                                                {"hero", context["hero"]}});
}

// Null means automatic detection and stays null. An integer schema_version of 2 goes to the native
// rules, and everything else must satisfy version 1. A normalized result can be passed through
// again, which the other functions here do freely.
json normalize_selection(const json& value) {
    if (value.is_null()) return nullptr;
    if (value.is_object() && value.contains("schema_version") && is_integer(value["schema_version"], 2)) {
        return normalize_native_selection(value);
    }
    // The exact key set is settled before the version checks, as those index the fields directly.
    if (!has_exactly(value, {"schema_version", "format", "format_version", "room"})) {
        throw ValueError("Source selection requires exactly schema_version, format, format_version and room");
    }
    if (!is_integer(value["schema_version"], 1)) {
        throw ValueError("Unsupported source selection schema_version; choose version 1");
    }
    if (!is_integer(value["format_version"], 1)) {
        throw ValueError("Unsupported history format_version; choose version 1");
    }
    const json& format = value["format"];
    if (format != FORMAT_POKERSTARS && format != FORMAT_CANONICAL_JSON) {
        throw ValueError("Choose canonical_json or pokerstars_english_draw; no other room-format adapter is installed");
    }
    const json& room = value["room"];
    if (!valid_selection_room(room)) {
        throw ValueError("Selected source room must be null or a nonempty string up to 160 characters");
    }
    // This also refuses a null room, which valid_selection_room lets through: only canonical JSON
    // may leave the room open.
    if (format == FORMAT_POKERSTARS && room != "PokerStars") {
        throw ValueError(
            "The English PokerStars adapter requires source room PokerStars; other rooms, including Phenom, need "
            "their own verified adapter or correctly labeled canonical JSON");
    }
    return json{{"schema_version", 1}, {"format", format}, {"format_version", 1}, {"room", room}};
}

// Normalizing first means an invalid selection throws instead of being hashed, and key order in
// the input has no effect. Null is hashed too, so automatic detection has a fingerprint of its
// own.
std::string selection_fingerprint(const json& selection) {
    return qm::core::sha256_hex(qm::core::canonical_json(normalize_selection(selection)));
}

json strict_json_object(std::vector<std::pair<std::string, json>> pairs) {
    json object = json::object();
    for (auto& [name, value] : pairs) {
        // Tested before the assignment, because operator[] would silently overwrite the earlier
        // value and hide the duplicate.
        if (object.contains(name)) throw qm::core::JsonDuplicateField(name);
        object[name] = std::move(value);
    }
    return object;
}

// Any JSON number is accepted, integers included: "3" gives 3.0.
double strict_json_float(std::string_view text) {
    const json value = qm::core::parse_strict_json(text);
    if (!value.is_number()) throw ValueError("Source JSON float literal is not a number");
    return value.get<double>();
}

void strict_json_constant(std::string_view) { throw qm::core::JsonNonFinite(); }

// Checks that every record names the selected room exactly, and throws at the first one that
// doesn't. With no selection or a null room there is nothing to compare, so even malformed data
// passes here.
void assert_json_room(const json& data, const json& selection) {
    const json normalized = normalize_selection(selection);
    if (normalized.is_null() || normalized["room"].is_null()) return;
    const json* records = &data;
    json single;
    // Three layouts are accepted: an object with a "hands" array, a single hand object, or a bare
    // array. A lone hand is wrapped in an array so that one loop serves all; single is declared
    // outside this block because records points to it.
    if (data.is_object()) {
        if (data.contains("hands")) {
            records = &data["hands"];
        } else {
            single = json::array({data});
            records = &single;
        }
    }
    if (!records->is_array() || records->empty()) {
        throw ValueError("JSON must contain a hand or a nonempty array of hands");
    }
    const json& room = normalized["room"];
    std::size_t position = 0;
    for (const json& record : *records) {
        // Counted from 1 for the message: if the rooms are A, A, B and A is selected, the error
        // names record 3.
        ++position;
        if (!record.is_object() || !record.contains("room") || record["room"] != room ||
            !record["room"].is_string()) {
            throw ValueError("Canonical source room does not match the selected room at record " +
                             std::to_string(position) + "; no hands from this input were imported");
        }
    }
}

// An explicit version 1 selection settles the adapter without looking at the text. Only a null
// selection leads to detection, and a version 2 selection adds a summary taken from the text.
json provenance_for(std::string_view text, const json& selection) {
    const json normalized = normalize_selection(selection);
    if (!normalized.is_null() && normalized["schema_version"] == 2) {
        return provenance_v2(normalized, qm::club_native_adapter::header_summary(text));
    }
    std::string adapter;
    if (!normalized.is_null()) {
        adapter = normalized["format"].get<std::string>();
    } else {
        const std::string_view significant = significant_text(text);
        // Only the first character is examined; whether the text is valid JSON is not decided
        // here.
        if (significant.starts_with('{') || significant.starts_with('[')) {
            adapter = FORMAT_CANONICAL_JSON;
        } else if (has_stars_header_line(significant)) {
            adapter = FORMAT_POKERSTARS;
        } else {
            adapter = ADAPTER_UNRECOGNIZED;
        }
    }
    return provenance_v1(normalized, adapter);
}

// Accepts a stored record only if it agrees with what this code would produce for the same
// selection and adapter, then returns the rebuilt record rather than the input.
json normalize_provenance(const json& value) {
    if (value.is_object() && value.contains("schema_version") && is_integer(value["schema_version"], 2)) {
        if (!has_exactly(value, {"schema_version", "selection", "selection_mode", "resolved_adapter",
                                 "adapter_version", "room_authority", "native_summary"})) {
            throw ValueError("Native provenance requires its exact version 2 fields");
        }
        const json selection = normalize_selection(value["selection"]);
        const bool declared = !selection.is_null() && selection["schema_version"] == 2 &&
                              value["selection_mode"] == "explicit" && value["resolved_adapter"] == NATIVE_FORMAT &&
                              is_integer(value["adapter_version"], 1) &&
                              value["room_authority"] == "declared_archive_context";
        if (!declared) throw ValueError("Native provenance requires exact declared import context");
        // The native summary can't be derived from the selection, so it goes through the adapter's
        // own normalizer instead of a comparison.
        return provenance_v2(selection, qm::club_native_adapter::normalize_summary(value["native_summary"]));
    }
    if (!has_exactly(value,
                     {"schema_version", "selection", "selection_mode", "resolved_adapter", "adapter_version",
                      "room_authority"})) {
        throw ValueError("Invalid source provenance fields");
    }
    if (!is_integer(value["schema_version"], 1)) throw ValueError("Unsupported source provenance version");
    const json selection = normalize_selection(value["selection"]);
    const json& adapter = value["resolved_adapter"];
    if (adapter != FORMAT_CANONICAL_JSON && adapter != FORMAT_POKERSTARS && adapter != ADAPTER_UNRECOGNIZED) {
        throw ValueError("Unknown source provenance adapter");
    }
    // A null selection with the PokerStars adapter, for example, must carry mode "legacy_auto",
    // adapter version 1 and authority "inferred_from_format".
    const json expected = provenance_v1(selection, adapter.get<std::string>());
    // The integer test is needed because JSON comparison treats 1.0 as equal to 1. An explicit
    // selection must also name the adapter that was used, so "unrecognized" can go only with
    // automatic detection.
    const bool consistent = value["selection_mode"] == expected["selection_mode"] &&
                            value["adapter_version"].is_number_integer() &&
                            value["adapter_version"] == expected["adapter_version"] &&
                            (selection.is_null() || selection["format"] == adapter);
    if (!consistent) throw ValueError("Inconsistent source provenance selection/adapter");
    if (value["room_authority"] != expected["room_authority"]) {
        throw ValueError("Inconsistent source provenance room authority");
    }
    return expected;
}

}  // namespace qm::import_sources
