#pragma once
// Native club archives: byte-exact framing into hand records, and the
// stand-alone inventory that classifies each record by its header's game
// label and writes filtered extracts, exclusions and a manifest.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"

namespace qm::club_archive_inventory {

// Largest archive (and largest inventory input), in bytes.
inline constexpr std::size_t MAX_INPUT_BYTES = 134217728;
inline constexpr std::string_view SUMMARY_SPACED = "*** SUMMARY * **";
inline constexpr std::string_view SUMMARY_PLAIN = "*** SUMMARY ***";
inline constexpr std::string_view DEFAULT_SOURCE_LABEL = "<authored>";

// One framed record. `raw` is a slice of the scanned input: it lives as long
// as that input does.
struct Record {
    std::size_t start = 0;       // byte offset of the header
    std::size_t end = 0;         // exclusive
    std::size_t header_end = 0;  // just past the header line and its break
    std::size_t line = 0;        // 1-based line of the header in the input
    std::string hand_id;         // ASCII digits
    std::string game;
    std::string stakes;
    std::string_view raw;
};

// A framing failure of the whole input; its message starts with the source
// label, a colon and a blank.
class ArchiveError : public core::ValueError {
public:
    using core::ValueError::ValueError;
};

// Cuts the input into records so that every byte belongs to exactly one of
// them, or raises ArchiveError for the first failing check.
std::vector<Record> scan(std::string_view input, std::string_view source_label = DEFAULT_SOURCE_LABEL);

}  // namespace qm::club_archive_inventory

namespace qm::club_archive_inventory {

inline constexpr const char* CLASSIFICATION_BASIS =
    "Header game/procedure recognition only; no canonical parse, accounting or import acceptance implied";
inline constexpr const char* MANIFEST_NAME = "archive-filter-manifest.json";
inline constexpr const char* OUTPUT_EXISTS = "A planned output already exists; choose a new staging destination";

// The game mapping of a header's game label against a registry
// (canonical_variant_list() by default).
nlohmann::json classify(std::string_view label, const nlohmann::json& registry);
nlohmann::json classify(std::string_view label);

// Procedures that the header alone does not reveal: multiple runs and
// multiple boards, in that order.
std::vector<std::string> procedure_flags(std::string_view record);

// The seats declared before the first action section.
nlohmann::json declared_roster(std::string_view record);

struct Inventory {
    nlohmann::json report;      // with "output"."path" still null
    std::string filtered;       // the supported records' exact bytes
    nlohmann::json excluded;    // receipts of the excluded records
};

// Frames one input (raising ArchiveError under `source_label`) and
// classifies every record.
Inventory inventory(std::string_view input, std::string_view source_label, const nlohmann::json& registry);

// The whole run: reads every input, plans and checks every output, then
// writes the outputs exclusively and reads them back. Returns the manifest;
// raises ValueError, and writes nothing when a check before the writes
// fails.
nlohmann::json extract(const std::vector<std::string>& inputs, const std::string& destination);

// JSON file text: keys sorted, two-blank indentation, non-ASCII as is,
// final line feed.
std::string json_file_text(const nlohmann::json& value);

// The command line; returns the exit status (0 done, 1 failed, 2 usage).
int run(int argc, const char* const* argv);

}  // namespace qm::club_archive_inventory
