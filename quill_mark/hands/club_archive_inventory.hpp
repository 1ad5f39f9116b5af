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
