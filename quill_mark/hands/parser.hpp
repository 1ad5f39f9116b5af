#pragma once
// The one parsing entry of the system: decides the input format of a
// hand-history text and returns one result per hand.
//
// A canonical hand is an nlohmann::json object at this boundary. Top-level
// keys beginning with "_" are private carriers (`_raw_text`, the hand's own
// source text) and never reach the canonical text.
//
// A result element is a ParseItem:
// - an nlohmann::json object: a canonical hand, or a parse-error record
//   {"parse_error": message, "raw_text": failing text, "hand_id": id or null}
//   that stands in the place of one failed hand (see is_parse_error);
// - a hand_archive::ArchiveRecord: a verified archive hand. It is a type of
//   its own, never a map, so that no JSON content can pose as one, and it
//   keeps its canonical literal byte for byte (the import stores that literal
//   as received instead of rewriting the hand).
// The native club adapter, when it lands, adds its own unsupported-record
// carrier type as a further alternative.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/hands/hand_archive.hpp"

namespace qm::parser {

using ParseItem = std::variant<nlohmann::json, qm::hand_archive::ArchiveRecord>;
using ParseResults = std::vector<ParseItem>;

// Parses one hand-history input. `selection` is a source selection (null for
// automatic mode); `filename` plays no part in parsing. Failures of the whole
// input raise qm::core::ValueError; failures of one hand become parse-error
// records in that hand's place.
ParseResults parse_text(std::string_view text, std::string_view filename = "",
                        const nlohmann::json& selection = nullptr);

// The JSON path. `text` is the significant text; `physical_text` is the input
// exactly as received (its byte count limits an archive part); an empty
// optional means `text` itself.
ParseResults json_hands(std::string_view text, const nlohmann::json& selection = nullptr,
                        std::optional<std::string_view> physical_text = std::nullopt);

// Reads one JSON record (in received member order, as parse_strict_json_ordered
// gives it) into a canonical hand or a parse-error record. Never throws for a
// bad record; the received value is not changed.
nlohmann::json json_record(const nlohmann::ordered_json& record);

// Gives every event object without `phase` of a schema-1 hand (schema
// version exactly the integer 1) the phase of the last earlier event whose
// phase is an integer, starting from 0. Other hands and hands without an
// events array are left alone. Called by the import and by the archive
// source comparison; archive hands keep their literal and are never filled.
void fill_missing_phases(nlohmann::json& hand);

// A parse-error record: {"parse_error": message, "raw_text": the failing
// text, "hand_id": the hand id when known, else null}.
nlohmann::json parse_error_record(std::string message, std::string raw_text, nlohmann::json hand_id = nullptr);

// True for a result object that carries a nonempty text `parse_error`.
bool is_parse_error(const nlohmann::json& item);

// True when `object` has the member `name` holding an integer (never a
// boolean or a double) equal to `expected`.
template <class Json>
bool integer_member(const Json& object, const char* name, std::int64_t expected) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_number_integer()) return false;
    if (it->is_number_unsigned()) {
        return expected >= 0 && it->template get<std::uint64_t>() == static_cast<std::uint64_t>(expected);
    }
    return it->template get<std::int64_t>() == expected;
}

// The hand object of a result element (the archive record's parsed literal
// for an archive record).
const nlohmann::json& item_hand(const ParseItem& item);

// How json_text writes a value: members in received order unless sort_keys
// (code-point order at every level); ", " and ": " between items unless
// compact ("," and ":"); non-ASCII characters as themselves unless
// ensure_ascii (then backslash-u escapes, surrogate pairs beyond U+FFFF, and
// DEL escaped too); numbers as the canonical writer writes them.
struct JsonTextOptions {
    bool sort_keys = false;
    bool ensure_ascii = false;
    bool compact = false;
};

// The JSON text of a received value: the readers' raw texts and the archive
// part records are written with it.
std::string json_text(const nlohmann::ordered_json& value, const JsonTextOptions& options);

// The message that names a native club archive selection while no native
// adapter is part of the build.
inline constexpr std::string_view NATIVE_UNAVAILABLE =
    "Native club archive imports are not available yet";

// Hands a native club selection to the native import adapter. The adapter is
// not part of this build yet: until it lands this refuses with
// NATIVE_UNAVAILABLE. The native adapter work replaces its body.
ParseResults parse_native(std::string_view text, const nlohmann::json& selection);

}  // namespace qm::parser
