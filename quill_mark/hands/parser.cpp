/*
 * Chooses a reader for a whole input and turns the input into one result per hand. parse_text
 * normalises the selection, refuses blank text and sends native, JSON or PokerStars input down its
 * own path; without a selection the first significant character decides. A failure of the whole
 * input is thrown as ValueError, while a ValueError inside one record or header block becomes a
 * parse-error record in its place, so the other hands survive. json_text writes received values
 * back as the raw text kept with hands and errors.
 */
#include "quill_mark/hands/parser.hpp"

#include <algorithm>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/text.hpp"
#include "quill_mark/hands/hybrid_rules.hpp"
#include "quill_mark/hands/import_sources.hpp"
#include "quill_mark/hands/parser_stars.hpp"
#include "quill_mark/hands/variants.hpp"

namespace qm::parser {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using qm::core::ValueError;

constexpr std::string_view NO_TEXT = "No hand-history text supplied";
constexpr std::string_view STARS_NOT_JSON = "Selected English PokerStars text format does not match JSON input";
constexpr std::string_view NOT_A_CONTAINER = "JSON must contain a hand or a nonempty array of hands";
constexpr std::string_view NOT_AN_OBJECT = "JSON hand must be an object";
constexpr std::string_view HYBRID_MISMATCH = "Hybrid family and variant must match the exact ruleset_id";
constexpr std::string_view UNRECOGNIZED =
    "Unrecognized source. Supported inputs: canonical JSON and English PokerStars draw hand histories";
constexpr std::string_view CONTENT_BEFORE_HEADER = "Unexpected content before first PokerStars hand header";

// Returns a reference, so the null it may give has static storage, and `object` must outlive the
// use of the result.
const json& member_or_null(const json& object, const char* name) {
    static const json null_value;
    const auto it = object.find(name);
    return it == object.end() ? null_value : *it;
}

// The message of a record that carries its own parse error: a text as it is,
// any other value rendered as messages render values. An empty text would
// leave a record that is neither a hand nor an error, so it is quoted too.
std::string carried_message(const ordered_json& value) {
    if (value.is_string() && !value.get_ref<const std::string&>().empty()) return value.get<std::string>();
    return qm::core::quote_value(json(value));
}

ordered_json parse_json_document(std::string_view text) {
    try {
        return qm::core::parse_strict_json_ordered(text);
    } catch (const qm::core::JsonSyntaxError& error) {
        throw ValueError("Invalid JSON: " + std::string(error.what()));
    }
}

// The records of a document: the "hands" member of an object that has one,
// any other object as one hand, an array as it is.
const ordered_json& container_records(const ordered_json& document, ordered_json& single) {
    // `single` belongs to the caller because the result is a reference into it or into `document`.
    // The "hands" value is passed on whatever its type; json_hands refuses one that is not a
    // nonempty array.
    if (document.is_object()) {
        const auto it = document.find("hands");
        if (it != document.end()) return *it;
        single = ordered_json::array({document});
        return single;
    }
    return document;
}

// Works in two passes: the first finds where each header starts, the second gives the reader the
// text from one header up to the next. The ids are copied in the first pass so that a block that
// fails can still be named.
ParseResults stars_hands(std::string_view text) {
    struct Header {
        size_t start;
        std::string hand_id;
    };
    std::vector<Header> headers;
    size_t line_start = 0;
    // A text that ends in a line feed yields a last start equal to size(); the test inside the
    // loop keeps that index from being read.
    while (line_start <= text.size()) {
        // Every header begins with "PokerStars": other lines are passed over on their first byte.
        if (line_start < text.size() && text[line_start] == 'P') {
            if (const auto hand_id = qm::import_sources::match_stars_header(text, line_start)) {
                headers.push_back({line_start, std::string(*hand_id)});
            }
        }
        const size_t feed = text.find('\n', line_start);
        if (feed == std::string_view::npos) break;
        line_start = feed + 1;
    }
    if (headers.empty()) throw ValueError(std::string(UNRECOGNIZED));
    if (!qm::core::trim(text.substr(0, headers.front().start)).empty()) {
        throw ValueError(std::string(CONTENT_BEFORE_HEADER));
    }
    ParseResults results;
    results.reserve(headers.size());
    // One reader serves all blocks, so its working vectors and prototypes are reused from hand to
    // hand.
    StarsReader reader;
    for (size_t i = 0; i < headers.size(); ++i) {
        const size_t end = i + 1 < headers.size() ? headers[i + 1].start : text.size();
        const std::string_view block = qm::core::trim(text.substr(headers[i].start, end - headers[i].start));
        try {
            // The element is appended after parse() has returned, so a throw leaves nothing behind
            // and the error record takes the same place in the order.
            results.emplace_back(reader.parse(block));
        } catch (const ValueError& error) {
            results.emplace_back(parse_error_record(error.what(), std::string(block), headers[i].hand_id));
        } catch (const nlohmann::json::exception& error) {
            // A missing member or a value of the wrong type inside one block.
            results.emplace_back(parse_error_record(error.what(), std::string(block), headers[i].hand_id));
        }
    }
    return results;
}

void append_string(std::string& out, const std::string& text, bool ensure_ascii) {
    static constexpr char HEX[] = "0123456789abcdef";
    auto append_unit = [&out](unsigned unit) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(unit >> shift) & 0xF];
    };
    out += '"';
    for (size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        switch (byte) {
            case '"': out += "\\\""; ++i; continue;
            case '\\': out += "\\\\"; ++i; continue;
            case '\b': out += "\\b"; ++i; continue;
            case '\f': out += "\\f"; ++i; continue;
            case '\n': out += "\\n"; ++i; continue;
            case '\r': out += "\\r"; ++i; continue;
            case '\t': out += "\\t"; ++i; continue;
            default: break;
        }
        // DEL is escaped only under ensure_ascii, while the control characters below 0x20 must be
        // escaped in either mode to be valid JSON.
        if (byte < 0x20 || (ensure_ascii && byte == 0x7F)) {
            append_unit(byte);
            ++i;
        } else if (byte < 0x80 || !ensure_ascii) {
            out += static_cast<char>(byte);
            ++i;
        } else {
            // Strings come from the strict reader, so the sequence is valid UTF-8.
            const size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
            // Keeps the data bits of the lead byte. For E2 82 AC the length is 3 and the mask
            // 0x0F, which gives 2; the two following bytes make it 0x82 and then 0x20AC.
            char32_t code = byte & (0xFF >> (length + 1));
            for (size_t k = 1; k < length && i + k < text.size(); ++k) {
                code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
            }
            if (code > 0xFFFF) {
                // U+1F600 leaves 0xF600 after the subtraction; its upper bits 0x3D give D83D and
                // its low ten bits 0x200 give DE00.
                code -= 0x10000;
                append_unit(0xD800 + (code >> 10));
                append_unit(0xDC00 + (code & 0x3FF));
            } else {
                append_unit(code);
            }
            i += length;
        }
    }
    out += '"';
}

void append_text(std::string& out, const ordered_json& value, const JsonTextOptions& options) {
    const std::string_view item_separator = options.compact ? "," : ", ";
    const std::string_view key_separator = options.compact ? ":" : ": ";
    switch (value.type()) {
        case ordered_json::value_t::object: {
            // Pointers are sorted instead of members, so the received value keeps its order and no
            // subtree is copied. std::string compares bytes as unsigned, which for UTF-8 is code
            // point order.
            std::vector<const ordered_json::object_t::value_type*> members;
            members.reserve(value.size());
            for (const auto& member : value.get_ref<const ordered_json::object_t&>()) members.push_back(&member);
            if (options.sort_keys) {
                std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
            }
            out += '{';
            for (size_t i = 0; i < members.size(); ++i) {
                if (i) out += item_separator;
                append_string(out, members[i]->first, options.ensure_ascii);
                out += key_separator;
                append_text(out, members[i]->second, options);
            }
            out += '}';
            return;
        }
        case ordered_json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                if (!first) out += item_separator;
                first = false;
                append_text(out, element, options);
            }
            out += ']';
            return;
        }
        case ordered_json::value_t::string:
            append_string(out, value.get_ref<const std::string&>(), options.ensure_ascii);
            return;
        case ordered_json::value_t::number_float:
            out += qm::core::format_double(value.get<double>());
            return;
        default:
            // null, booleans and integers: the library writes them exactly.
            out += value.dump();
            return;
    }
}

}  // namespace

json parse_error_record(std::string message, std::string raw_text, json hand_id) {
    return json{{"parse_error", std::move(message)}, {"raw_text", std::move(raw_text)}, {"hand_id", std::move(hand_id)}};
}

std::string json_text(const ordered_json& value, const JsonTextOptions& options) {
    std::string out;
    append_text(out, value, options);
    return out;
}

bool is_parse_error(const json& item) {
    if (!item.is_object()) return false;
    const auto it = item.find("parse_error");
    return it != item.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

const json& item_hand(const ParseItem& item) {
    if (const auto* record = std::get_if<qm::hand_archive::ArchiveRecord>(&item)) return record->hand();
    if (std::holds_alternative<qm::club_native_adapter::UnsupportedRecord>(item)) {
        throw ValueError("An unsupported native record carries no hand");
    }
    return std::get<json>(item);
}

// Phases missing, 1, missing, "x", missing become 0, 1, 1, "x", 1: a phase that is not an integer
// is left as it is and does not move the running value.
void fill_missing_phases(json& hand) {
    if (!hand.is_object() || !integer_member(hand, "schema_version", 1)) return;
    const auto events = hand.find("events");
    if (events == hand.end() || !events->is_array()) return;
    json running = 0;
    for (auto& event : *events) {
        if (!event.is_object()) continue;
        const auto phase = event.find("phase");
        if (phase == event.end()) {
            event["phase"] = running;
        } else if (phase->is_number_integer()) {
            running = *phase;
        }
    }
}

json json_record(const ordered_json& record) {
    if (!record.is_object()) {
        // Unlike the records of parse_error_record, this one has no hand_id member, as a value
        // that is not an object has no members to look in.
        return json{{"parse_error", NOT_AN_OBJECT},
                    {"raw_text", json_text(record, {.sort_keys = false, .ensure_ascii = true})}};
    }
    try {
        // A record that already carries an error is thrown into the handler below, so it leaves in
        // the same form as an error found here, with its own message.
        if (const auto carried = record.find("parse_error"); carried != record.end()) {
            throw ValueError(carried_message(*carried));
        }
        // The changes go into this copy; `record` stays as received and supplies the raw text of
        // both outcomes.
        json hand = record;
        // A schema 2 hand names an exact rule, so its family and variant must equal that rule's
        // and are not rewritten. Other hands have their variant replaced by its normalised name.
        if (integer_member(hand, "schema_version", 2)) {
            const auto& rule = qm::hybrid_rules::get_hybrid_rule(member_or_null(hand, "ruleset_id"));
            if (member_or_null(hand, "family") != json(rule.family) ||
                member_or_null(hand, "variant") != json(rule.variant)) {
                throw ValueError(std::string(HYBRID_MISMATCH));
            }
        } else {
            hand["variant"] = qm::variants::normalize_variant(member_or_null(hand, "variant"));
        }
        // Written from `record`, so it shows the variant as received, not the normalised one.
        // Sorted keys make the text the same for whatever member order the input had. A
        // "_raw_text" member that came with the input is overwritten in the hand.
        hand["_raw_text"] = json_text(record, {.sort_keys = true, .ensure_ascii = false});
        return hand;
    } catch (const ValueError& error) {
        const auto hand_id = record.find("hand_id");
        return parse_error_record(error.what(), json_text(record, {.sort_keys = false, .ensure_ascii = false}),
                                  hand_id == record.end() ? json() : json(*hand_id));
    }
}

ParseResults json_hands(std::string_view text, const json& selection, std::optional<std::string_view> physical_text) {
    const json normalized = qm::import_sources::normalize_selection(selection);
    const ordered_json document = parse_json_document(text);
    // Decides before the room and container rules below: an archive returns from inside the switch
    // and is held to its own reader's rules, with the normalised selection passed along.
    switch (qm::hand_archive::validate_export_discriminants(document)) {
        case qm::hand_archive::ExportTag::archive: {
            auto records = qm::hand_archive::parse_archive_document(physical_text.value_or(text), document, normalized);
            ParseResults results;
            results.reserve(records.size());
            for (auto& record : records) results.emplace_back(std::move(record));
            return results;
        }
        case qm::hand_archive::ExportTag::canonical_bundle:
        case qm::hand_archive::ExportTag::none:
            break;
    }
    // Automatic mode normalises to null, on which at() would throw, so the object test has to come
    // first.
    if (normalized.is_object() && !normalized.at("room").is_null()) {
        qm::import_sources::assert_json_room(json(document), normalized);
    }
    ordered_json single;
    const ordered_json& records = container_records(document, single);
    if (!records.is_array() || records.empty()) throw ValueError(std::string(NOT_A_CONTAINER));
    ParseResults results;
    results.reserve(records.size());
    for (const auto& record : records) results.emplace_back(json_record(record));
    return results;
}

ParseResults parse_native(std::string_view text, const json& selection) {
    auto items = qm::club_native_adapter::parse_text(text, selection);
    ParseResults results;
    results.reserve(items.size());
    for (auto& item : items) {
        results.push_back(std::visit([](auto&& value) -> ParseItem { return std::move(value); }, std::move(item)));
    }
    return results;
}

ParseResults parse_text(std::string_view text, std::string_view /*filename*/, const json& selection) {
    // Comes before the blank-text test, so a bad selection is reported even when the text is
    // empty.
    const json normalized = qm::import_sources::normalize_selection(selection);
    if (qm::core::trim(text).empty()) throw ValueError(std::string(NO_TEXT));
    // The view points into `normalized`, which must stay alive while `format` is used. An empty
    // view stands for automatic mode.
    const std::string_view format =
        normalized.is_object() ? normalized.at("format").get_ref<const std::string&>() : std::string_view();
    // Tested before the first character is looked at, so native text that begins with a bracket
    // still goes to its adapter, and gets there with its leading characters in place.
    if (format == qm::import_sources::NATIVE_FORMAT) return parse_native(text, normalized);
    const std::string_view significant = qm::import_sources::significant_text(text);
    const bool looks_json = significant.starts_with('{') || significant.starts_with('[');
    if (format == "pokerstars_english_draw" && looks_json) throw ValueError(std::string(STARS_NOT_JSON));
    // With canonical_json selected, text that does not look like JSON still goes to the JSON
    // reader, so the user sees a JSON error and not the message about unrecognized sources. `text`
    // goes along because `significant` has lost its surrounding white space and any leading
    // U+FEFF.
    if (format == "canonical_json" || looks_json) return json_hands(significant, normalized, text);
    return stars_hands(significant);
}

}  // namespace qm::parser
