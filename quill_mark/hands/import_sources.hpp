#pragma once
// How an import's text was read: the closed source selection the user made
// (or automatic detection), its fingerprint, the strict JSON reading hooks,
// the room check of canonical JSON input and the provenance record kept per
// import job.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::import_sources {

// An English PokerStars header; group 1 is the hand id. Python syntax, where
// \w is any Unicode letter, digit or underscore.
inline constexpr const char* STARS_HEADER_PATTERN =
    R"(^(?:PokerStars(?:\.\w+)?|PokerStars Zoom) (?:Game|Hand) #([^:]+):)";

inline constexpr const char* FORMAT_POKERSTARS = "pokerstars_english_draw";
inline constexpr const char* FORMAT_CANONICAL_JSON = "canonical_json";
inline constexpr const char* NATIVE_FORMAT = "club_native_draw";
inline constexpr const char* ADAPTER_UNRECOGNIZED = "unrecognized";

inline constexpr const char* PROVENANCE_READ_ERROR =
    "Stored source provenance is invalid or unavailable; the import job is preserved.";

// Largest stored provenance body, and largest version-1 body, in characters.
inline constexpr std::size_t MAX_PROVENANCE_CHARS = 65536;
inline constexpr std::size_t MAX_PROVENANCE_V1_CHARS = 4096;

// When a PokerStars header starts at text[pos] (matched from there on, as
// the pattern's match would), its hand id (group 1); otherwise nullopt.
std::optional<std::string_view> match_stars_header(std::string_view text, std::size_t pos = 0);

// The text without its leading U+FEFF characters and then without its
// surrounding Unicode white space: the part of an input that decides its
// format.
std::string_view significant_text(std::string_view text);

// A fresh normalised selection, or null for automatic mode. Raises
// qm::core::ValueError with the selection's messages.
nlohmann::json normalize_selection(const nlohmann::json& value);

// SHA-256 (64 lower-case hex) of the canonical JSON of the normalised
// selection; automatic mode is the SHA-256 of "null".
std::string selection_fingerprint(const nlohmann::json& selection);

// The strict reading hooks: an object built from its members in order,
// refusing a repeated name; a fractional literal read as a finite double;
// and the constants NaN, Infinity and -Infinity, which are always refused.
// The reader in qm::core applies all three rules itself.
nlohmann::json strict_json_object(std::vector<std::pair<std::string, nlohmann::json>> pairs);
double strict_json_float(std::string_view text);
[[noreturn]] void strict_json_constant(std::string_view name);

// Refuses canonical JSON input whose records do not all name the selected
// room; nothing to check without a selection or with a null room.
void assert_json_room(const nlohmann::json& data, const nlohmann::json& selection);

// The provenance record of one input: a pure function of the text and the
// selection, so that a retry can recompute it and compare.
nlohmann::json provenance_for(std::string_view text, const nlohmann::json& selection);

// A fresh, validated provenance record, or a qm::core::ValueError.
nlohmann::json normalize_provenance(const nlohmann::json& value);

// Checks a native selection's room and context (currency label, available
// IANA zone, unit scale, optional plain hero) with the native parser's
// context rules; raises qm::core::ValueError with their messages.
void validate_native_metadata(const std::string& room, const nlohmann::json& context);

}  // namespace qm::import_sources
