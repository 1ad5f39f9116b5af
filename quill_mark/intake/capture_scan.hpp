#pragma once
// The work of one scan of one watched file: whether its durable cursor
// still describes the file, resets and review replays, reading forward from
// the cursor, cutting PokerStars text into records at hand headers, the
// sealed, unsealed, withdrawn and provisional imports of its records, a
// JSON file read whole, and the cursor written after every import.

#include <cstddef>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/intake/capture_reader.hpp"

namespace qm::capture_scan {

// A failure the next scan retries from the last durable cursor (a changed
// source, a failed cursor save, a failed import or retirement).
struct Retry : std::runtime_error {
    using std::runtime_error::runtime_error;
};

bool lower_hex(const nlohmann::json& value, std::size_t length);

// The record tests of the last record of a PokerStars file.
// The buffer up to its last line feed, when that part shows a table line
// and two seated players; otherwise empty.
std::string provisional_prefix(std::string_view buffer);
bool terminated(std::string_view buffer, const nlohmann::json& selection);
bool semantically_complete(std::string_view buffer, const nlohmann::json& selection);

nlohmann::json scan(capture_reader::CaptureReader& reader, const std::string& path,
                    const capture_reader::ImportCallback& import_text, const capture_reader::ScanOptions& options);

}  // namespace qm::capture_scan
