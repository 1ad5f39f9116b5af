/*
 * Checks and converts archives of retained hands, where a record pairs a hand's canonical JSON
 * with its original source text and a SHA256 of each. parse_archive turns text into a document,
 * and parse_archive_document checks the envelope, the source hashes and the room and hand
 * identities. Both it and make_archive_record build records through ArchiveRecordMaker, which also
 * parses a readable source again and compares the result with the canonical hand.
 * archive_record_object goes the other way and tests the record once more before writing it.
 * Checks that fail here raise ValueError, and the caller's `check` is run between steps.
 */
#include "quill_mark/hands/hand_archive.hpp"

#include <array>
#include <chrono>
#include <set>
#include <utility>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/hands/import_sources.hpp"
#include "quill_mark/hands/parser.hpp"
#include "quill_mark/hands/variants.hpp"
#include "quill_mark/hands/canonical_identity.hpp"

namespace qm::hand_archive {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using qm::core::ValueError;

constexpr std::string_view UNSUPPORTED_TAG = "Unsupported hand export format/version; use a matching Quillmark version";
constexpr std::string_view BUNDLE_WITHOUT_HANDS = "Canonical bundle version 1 requires hands";
constexpr std::string_view UNSUPPORTED_SCHEMA = "Archive canonical hand schema must be supported version 1 or 2";
constexpr std::string_view PARSER_ERROR_HAND = "A parser error is not a canonical hand record";
constexpr std::string_view SOURCE_IS_ARCHIVE = "An original per-hand source cannot itself be a hand archive";
constexpr std::string_view NO_MATCHING_HAND = "Recognized original source does not contain one matching canonical hand";
constexpr std::string_view SEMANTICS_DIFFER = "Original source does not match the full canonical hand semantics";
constexpr std::string_view SOURCE_CHANGED = "Original hand source does not match its retained SHA256";
constexpr std::string_view PART_TOO_LARGE = "Hand archive part exceeds the 7 MiB UTF-8 limit";
constexpr std::string_view PART_TOO_DEEP = "Hand archive JSON nesting is too deep";
constexpr std::string_view ENVELOPE = "Hand archive requires its exact version 1 envelope fields";
constexpr std::string_view RECORDS_NOT_ARRAY = "Hand archive records must be an array";
constexpr std::string_view NOT_CANONICAL_SELECTION = "A hand archive requires the canonical JSON source container";
constexpr std::string_view BAD_IDENTITY = "Archive canonical records require their exact room/hand identity";
constexpr std::string_view DUPLICATE_IDENTITY = "Archive contains duplicate or conflicting room/hand identities";
constexpr std::string_view CANONICAL_DIGEST = "Canonical digest must be a lowercase SHA256";

// Compared by count and by name: an object of the same size that contains each listed name can
// have no other member.
constexpr std::array<std::string_view, 4> ENVELOPE_FIELDS{"schema_version", "export_format", "export_format_version",
                                                          "records"};
constexpr std::array<std::string_view, 4> RECORD_FIELDS{"canonical_json", "canonical_sha256", "raw_text",
                                                        "raw_sha256"};

// `check` may be empty, and is then skipped. An exception from it passes through and ends the work
// in progress.
void run(const Check& check) {
    if (check) check();
}

bool valid_utf8(std::string_view text) {
    for (size_t pos = 0; pos < text.size();) {
        const size_t length = qm::core::utf8_sequence_length(text, pos);
        if (length == 0) return false;
        pos += length;
    }
    return true;
}

// The text check of a subject: a JSON text holding valid UTF-8.
const std::string& checked_text(const json& value, std::string_view subject) {
    // The returned reference points into `value`, so the caller must keep that JSON value alive
    // while using it.
    if (!value.is_string()) throw ValueError(std::string(subject) + " must be text");
    const auto& text = value.get_ref<const std::string&>();
    if (!valid_utf8(text)) throw ValueError(std::string(subject) + " must be valid UTF-8 text");
    return text;
}

// Capital hex digits are refused, because digests are compared as plain text, where "A" and "a"
// differ.
bool is_lower_sha256(const json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

const std::string& checked_digest(const json& value, std::string_view subject) {
    if (!is_lower_sha256(value)) throw ValueError(std::string(subject) + " must be a lowercase SHA256");
    return value.get_ref<const std::string&>();
}

// An ISO-8601 date and time with an optional offset, read as an instant:
// microseconds since the epoch, and whether an offset was given (a local
// time and an instant never compare equal).
struct Instant {
    std::int64_t micros;
    bool aware;
    bool operator==(const Instant&) const = default;
};

// Reads from left to right with `pos` as the shared cursor of the lambdas, and gives nothing
// unless the full text fits the form. On one date, 03:04:05+01:00 and 02:04:05Z give the same
// instant.
std::optional<Instant> read_instant(const json& value) {
    if (!value.is_string()) return std::nullopt;
    const std::string_view text = value.get_ref<const std::string&>();
    size_t pos = 0;
    // The cursor moves only when all `count` digits are there, so a failed read leaves `pos` where
    // it was.
    auto digits = [&](size_t count, int& out) {
        if (pos + count > text.size()) return false;
        out = 0;
        for (size_t k = 0; k < count; ++k) {
            const char c = text[pos + k];
            if (c < '0' || c > '9') return false;
            out = out * 10 + (c - '0');
        }
        pos += count;
        return true;
    };
    auto literal = [&](char c) {
        if (pos < text.size() && text[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    };
    int year, month, day, hour = 0, minute = 0, second = 0;
    std::int64_t micros = 0;
    if (!digits(4, year) || !literal('-') || !digits(2, month) || !literal('-') || !digits(2, day)) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    // Turns down dates the calendar lacks, such as 30 February, which the digit reads let through.
    if (!date.ok()) return std::nullopt;
    // Reads ":SS" with an optional fraction (at most microseconds are kept).
    auto seconds_and_fraction = [&](int& secs, std::int64_t& fraction) {
        // Seconds may be left out; this is then a success and the caller's zeros stay.
        if (!literal(':')) return true;
        if (!digits(2, secs)) return false;
        fraction = 0;
        if (!literal('.')) return true;
        size_t count = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            // Digits after the sixth are read but dropped, so .1234567 gives 123456.
            if (count < 6) fraction = fraction * 10 + (text[pos] - '0');
            ++count;
            ++pos;
        }
        if (count == 0) return false;
        // Pads a short fraction to microseconds: .5 is read as 5 with a count of 1, and five more
        // factors of 10 make 500000.
        for (; count < 6; ++count) fraction *= 10;
        return true;
    };
    bool aware = false;
    std::int64_t offset_micros = 0;
    // A date on its own is accepted and stands for midnight with no offset.
    if (pos < text.size()) {
        if (!literal('T') && !literal(' ')) return std::nullopt;
        if (!digits(2, hour) || !literal(':') || !digits(2, minute)) return std::nullopt;
        if (!seconds_and_fraction(second, micros)) return std::nullopt;
        // `digits` takes any two digits, so the ranges are tested here; a second of 60 is refused.
        if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
        if (literal('Z')) {
            aware = true;
        } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
            const int sign = text[pos] == '-' ? -1 : 1;
            ++pos;
            int offset_hours, offset_minutes, offset_seconds = 0;
            std::int64_t offset_fraction = 0;
            if (!digits(2, offset_hours) || !literal(':') || !digits(2, offset_minutes)) return std::nullopt;
            if (!seconds_and_fraction(offset_seconds, offset_fraction)) return std::nullopt;
            if (offset_hours > 23 || offset_minutes > 59 || offset_seconds > 59) return std::nullopt;
            aware = true;
            // The sign applies to the sum, so -05:30 is -(5 * 3600 + 30 * 60) seconds, or
            // -19,800,000,000 microseconds.
            offset_micros = sign * ((offset_hours * 3600LL + offset_minutes * 60LL + offset_seconds) * 1'000'000LL +
                                    offset_fraction);
        }
    }
    if (pos != text.size()) return std::nullopt;
    const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
    // For day 1 at 01:01:01.5 this is ((24 + 1) * 60 + 1) = 1501 minutes, or 90,060,000,000
    // microseconds, plus 1,500,000 for the seconds.
    const std::int64_t local = ((days * 24 + hour) * 60 + minute) * 60'000'000LL + second * 1'000'000LL + micros;
    // Local time runs ahead of UTC by a positive offset, so the offset is subtracted: 03:04 at
    // +01:00 is 02:04 UTC.
    return Instant{local - offset_micros, aware};
}

// The hand as the source comparison sees it: no private members, the variant
// normalised and the missing phases filled for schema 1.
json semantic_source(const json& hand) {
    // Works on a copy, so the hand stored in the record keeps its private members and its own
    // variant text.
    json form = json::object();
    for (const auto& [name, value] : hand.items()) {
        if (!name.starts_with('_')) form[name] = value;
    }
    // Other schemas skip this step and are compared as they stand. A hand without a variant passes
    // null to normalize_variant.
    if (qm::parser::integer_member(form, "schema_version", 1)) {
        const auto variant = form.find("variant");
        form["variant"] = qm::variants::normalize_variant(variant == form.end() ? json() : *variant);
        qm::parser::fill_missing_phases(form);
    }
    return form;
}

// A source that the system can read again must parse to the same hand as the
// record's literal; other sources travel unchecked.
void assert_source_pair(const json& hand, const std::string& raw_text, const Check& check) {
    const std::string_view significant = qm::import_sources::significant_text(raw_text);
    // An opening brace or bracket is enough to count as JSON, so broken JSON goes on to raise an
    // error below instead of passing unchecked.
    const bool looks_json = significant.starts_with('{') || significant.starts_with('[');
    if (significant.empty() || (!looks_json && !qm::import_sources::match_stars_header(significant))) return;
    run(check);
    if (looks_json) {
        ordered_json source;
        try {
            source = qm::core::parse_strict_json_ordered(significant);
        } catch (const qm::core::JsonSyntaxError& error) {
            throw ValueError("Invalid JSON: " + std::string(error.what()));
        }
        // Asked before parse_text, so a nested archive is refused under its own message.
        if (is_archive_document(source)) throw ValueError(std::string(SOURCE_IS_ARCHIVE));
    }
    const auto results = qm::parser::parse_text(raw_text);
    // A source with two hands is refused even if one of them would match.
    if (results.size() != 1 || !std::holds_alternative<json>(results.front())) {
        throw ValueError(std::string(NO_MATCHING_HAND));
    }
    const json& parsed_hand = std::get<json>(results.front());
    if (!parsed_hand.is_object() || qm::parser::is_parse_error(parsed_hand)) {
        throw ValueError(std::string(NO_MATCHING_HAND));
    }

    const json record_form = semantic_source(hand);
    json parsed_form = semantic_source(parsed_hand);
    // A complete source may stand behind a retained unfinished hand.
    const auto record_complete = record_form.find("complete");
    const auto parsed_complete = parsed_form.find("complete");
    // The allowance runs one way: a record marked false against a source marked true is evened
    // out, while a record marked true against a source marked false is left as a difference.
    if (record_complete != record_form.end() && *record_complete == json(false) &&
        parsed_complete != parsed_form.end() && *parsed_complete == json(true)) {
        *parsed_complete = false;
    }
    const auto record_time = record_form.find("timestamp");
    const auto parsed_time = parsed_form.find("timestamp");
    if (record_time != record_form.end() && parsed_time != parsed_form.end()) {
        const auto a = read_instant(*record_time);
        const auto b = read_instant(*parsed_time);
        // Two spellings of one instant are made equal by copying the record's text over. If either
        // cannot be read, the texts are left as they are for the comparison below.
        if (a && b && *a == *b) *parsed_time = *record_time;
    }
    using qm::canonical_identity::stable_canonical;
    if (stable_canonical(record_form) != stable_canonical(parsed_form)) {
        throw ValueError(std::string(SEMANTICS_DIFFER));
    }
    run(check);
}

// Either marker alone commits the document to being an export: from then on an unknown format,
// version or schema throws. ExportTag::none is returned just when both markers are absent or the
// value is no object.
template <class Json>
ExportTag export_tag(const Json& value) {
    if (!value.is_object() || (!value.contains("export_format") && !value.contains("export_format_version"))) {
        return ExportTag::none;
    }
    const auto format = value.find("export_format");
    const bool known = format != value.end() && format->is_string() &&
                       (*format == ARCHIVE_FORMAT || *format == BUNDLE_FORMAT);
    if (!known || !qm::parser::integer_member(value, "export_format_version", ARCHIVE_VERSION) ||
        !qm::parser::integer_member(value, "schema_version", 1)) {
        throw ValueError(std::string(UNSUPPORTED_TAG));
    }
    if (*format == ARCHIVE_FORMAT) return ExportTag::archive;
    if (!value.contains("hands")) throw ValueError(std::string(BUNDLE_WITHOUT_HANDS));
    return ExportTag::canonical_bundle;
}

// Looks at the format name alone, so an archive with an unsupported version still counts as one
// and is refused as a hand's source.
template <class Json>
bool archive_tagged(const Json& value) {
    if (!value.is_object()) return false;
    const auto format = value.find("export_format");
    return format != value.end() && format->is_string() && *format == ARCHIVE_FORMAT;
}

void check_part_text(std::string_view text) {
    if (!valid_utf8(text)) throw ValueError("Hand archive must be valid UTF-8 text");
    // size() counts bytes, not characters, and a part of exactly the limit is accepted.
    if (text.size() > MAX_ARCHIVE_BYTES) throw ValueError(std::string(PART_TOO_LARGE));
}

std::string record_message(size_t number, std::string_view tail) {
    return "Archive record " + std::to_string(number) + std::string(tail);
}

}  // namespace

// make_archive_record and parse_archive_document both build here, so records from either route
// have passed the same tests.
struct ArchiveRecordMaker {
    // Verifies one retained hand from values of any JSON type. `raw_sha256`,
    // when the caller already hashed the source, saves hashing it again.
    static ArchiveRecord make(const json& canonical_json, const json& canonical_sha256, const json& raw_text,
                              const Check& check, std::string raw_sha256 = {}) {
        run(check);
        json hand = qm::canonical_identity::parse_canonical_value(canonical_json);
        if (!qm::parser::integer_member(hand, "schema_version", 1) &&
            !qm::parser::integer_member(hand, "schema_version", 2)) {
            throw ValueError(std::string(UNSUPPORTED_SCHEMA));
        }
        if (hand.contains("parse_error")) throw ValueError(std::string(PARSER_ERROR_HAND));
        if (!is_lower_sha256(canonical_sha256)) throw ValueError(std::string(CANONICAL_DIGEST));
        const auto& literal = canonical_json.get_ref<const std::string&>();
        const auto& digest = canonical_sha256.get_ref<const std::string&>();
        qm::canonical_identity::bind_canonical(hand, digest, literal);
        const std::string& source = checked_text(raw_text, "Original hand source");
        assert_source_pair(hand, source, check);
        run(check);
        // An empty string means that no hash was passed in; parse_archive_document passes the one
        // it has just compared.
        if (raw_sha256.empty()) raw_sha256 = qm::core::sha256_hex(source);
        // The hand is moved because nothing reads it afterwards; the literal, digest and source
        // are references into the arguments and are copied.
        return ArchiveRecord(std::move(hand), literal, digest, source, std::move(raw_sha256));
    }
};

ArchiveRecord::ArchiveRecord(json hand, std::string canonical_json, std::string canonical_sha256, std::string raw_text,
                             std::string raw_sha256)
    : hand_(std::move(hand)),
      canonical_json_(std::move(canonical_json)),
      canonical_sha256_(std::move(canonical_sha256)),
      raw_text_(std::move(raw_text)),
      raw_sha256_(std::move(raw_sha256)) {}

bool is_archive_document(const json& value) { return archive_tagged(value); }
bool is_archive_document(const ordered_json& value) { return archive_tagged(value); }

ExportTag validate_export_discriminants(const json& value) { return export_tag(value); }
ExportTag validate_export_discriminants(const ordered_json& value) { return export_tag(value); }

ArchiveRecord make_archive_record(std::string_view canonical_json, std::string_view canonical_sha256,
                                  std::string_view raw_text, const Check& check) {
    // json(...) on a string view wraps it as a JSON string and parses nothing, which gives `make`
    // the same kind of values as an archive does.
    return ArchiveRecordMaker::make(json(canonical_json), json(canonical_sha256), json(raw_text), check);
}

ordered_json archive_record_object(const ArchiveRecord& record) {
    qm::canonical_identity::bind_canonical(record.hand(), record.canonical_sha256(), record.canonical_json());
    // Hashes the source again, so text that no longer fits its stored hash is refused instead of
    // written out.
    if (!valid_utf8(record.raw_text()) || qm::core::sha256_hex(record.raw_text()) != record.raw_sha256()) {
        throw ValueError(std::string(SOURCE_CHANGED));
    }
    ordered_json object = ordered_json::object();
    object["canonical_json"] = record.canonical_json();
    object["canonical_sha256"] = record.canonical_sha256();
    object["raw_text"] = record.raw_text();
    object["raw_sha256"] = record.raw_sha256();
    return object;
}

std::string archive_record_text(const ArchiveRecord& record) {
    return qm::parser::json_text(archive_record_object(record), {.compact = true});
}

std::vector<ArchiveRecord> parse_archive(std::string_view text, const json& selection, const Check& check) {
    // Size and encoding are tested before parsing, so an oversized part costs no parse.
    check_part_text(text);
    run(check);
    ordered_json document;
    try {
        document = qm::core::parse_strict_json_ordered(qm::import_sources::significant_text(text));
    } catch (const qm::core::JsonTooDeep&) {
        throw ValueError(std::string(PART_TOO_DEEP));
    } catch (const qm::core::JsonSyntaxError& error) {
        throw ValueError("Invalid JSON: " + std::string(error.what()));
    }
    return parse_archive_document(text, document, selection, check);
}

std::vector<ArchiveRecord> parse_archive_document(std::string_view text, const ordered_json& document,
                                                  const json& selection, const Check& check) {
    // Here `text` serves the size and encoding test alone; the records are read from `document`,
    // which the caller must have parsed from that same text.
    check_part_text(text);
    run(check);
    // A document with an unsupported version throws inside validate_export_discriminants; one with
    // no tag or the bundle tag gets the envelope error.
    if (validate_export_discriminants(document) != ExportTag::archive || document.size() != ENVELOPE_FIELDS.size() ||
        !std::all_of(ENVELOPE_FIELDS.begin(), ENVELOPE_FIELDS.end(),
                     [&](std::string_view field) { return document.contains(field); })) {
        throw ValueError(std::string(ENVELOPE));
    }
    const ordered_json& records = document.at("records");
    if (!records.is_array()) throw ValueError(std::string(RECORDS_NOT_ARRAY));
    const json normalized = qm::import_sources::normalize_selection(selection);
    if (!normalized.is_null() && normalized.at("format") != "canonical_json") {
        throw ValueError(std::string(NOT_CANONICAL_SELECTION));
    }
    // A null selection leaves `room` null, which turns off the room test in the loop below.
    const json room = normalized.is_null() ? json() : normalized.at("room");

    std::vector<ArchiveRecord> result;
    result.reserve(records.size());
    std::set<std::pair<std::string, std::string>> identities;
    size_t number = 0;
    for (const auto& item : records) {
        ++number;
        run(check);
        if (!item.is_object() || item.size() != RECORD_FIELDS.size() ||
            !std::all_of(RECORD_FIELDS.begin(), RECORD_FIELDS.end(),
                         [&](std::string_view field) { return item.contains(field); })) {
            throw ValueError(record_message(number, " requires exact canonical/source fields"));
        }
        // Named copies are needed: `expected` is a reference into `raw_sha256`, and the records
        // are ordered_json while the checks take json.
        const json raw_sha256 = item.at("raw_sha256");
        const std::string& expected = checked_digest(raw_sha256, "Original source hash");
        const json raw_text = item.at("raw_text");
        std::string actual = qm::core::sha256_hex(checked_text(raw_text, "Original hand source"));
        // Compared before `make` runs, so a source that does not fit its hash is refused before a
        // hand is parsed from it.
        if (actual != expected) throw ValueError(record_message(number, " original source hash does not match"));
        ArchiveRecord record = ArchiveRecordMaker::make(json(item.at("canonical_json")),
                                                        json(item.at("canonical_sha256")), raw_text, check,
                                                        std::move(actual));
        // `hand` and the iterators below point into `record`, so they must not be used after the
        // move into `result`.
        const json& hand = record.hand();
        const auto hand_room = hand.find("room");
        // With a room selected, a hand that has no room fails as well as one with another room.
        if (!room.is_null() && (hand_room == hand.end() || *hand_room != room)) {
            throw ValueError("Canonical source room does not match the selected room at archive record " +
                             std::to_string(number));
        }
        const auto hand_id = hand.find("hand_id");
        if (hand_room == hand.end() || !hand_room->is_string() || hand_room->get_ref<const std::string&>().empty() ||
            hand_id == hand.end() || !hand_id->is_string() || hand_id->get_ref<const std::string&>().empty()) {
            throw ValueError(std::string(BAD_IDENTITY));
        }
        // The pair is the key: one hand_id may occur in two rooms, but a repeated pair is refused
        // even when the two records are identical.
        if (!identities.emplace(hand_room->get<std::string>(), hand_id->get<std::string>()).second) {
            throw ValueError(std::string(DUPLICATE_IDENTITY));
        }
        result.push_back(std::move(record));
    }
    // A last call after the final record; if it throws, no list is returned, just as one bad
    // record rejects the whole archive.
    run(check);
    return result;
}

}  // namespace qm::hand_archive
