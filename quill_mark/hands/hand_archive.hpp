#pragma once
// Portable hand archives: the reserved export tags, the archive part document,
// the verified carrier ArchiveRecord and the strict reading of one part.
//
// A part carries, per hand, only its canonical literal, the literal's
// SHA-256, the hand's own source text as first received and that text's
// SHA-256. The importing database derives everything else again.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::hand_archive {

inline constexpr std::string_view ARCHIVE_FORMAT = "quillmark.hand_archive";
inline constexpr std::string_view BUNDLE_FORMAT = "quillmark.canonical_bundle";
inline constexpr int ARCHIVE_VERSION = 1;
// Largest part, counted on the UTF-8 bytes exactly as received.
inline constexpr std::size_t MAX_ARCHIVE_BYTES = 7'340'032;

// The part bytes as the exporter writes them: the prefix, the records written
// by archive_record_text separated by ",", then the suffix.
inline constexpr std::string_view ARCHIVE_PART_PREFIX =
    R"({"schema_version":1,"export_format":"quillmark.hand_archive","export_format_version":1,"records":[)";
inline constexpr std::string_view ARCHIVE_PART_SUFFIX = "]}";

// Cancellation hook of long work: throws to cancel; empty means none.
using Check = std::function<void()>;

// A verified archive hand. Only make_archive_record creates one, so no JSON
// content can make an ordinary hand pass for it. The identity (literal,
// digests, source) and the hand are read-only; a copy is again a record with
// the same identity and a copied hand.
class ArchiveRecord {
public:
    // The parsed canonical literal: usable wherever a hand is read.
    const nlohmann::json& hand() const noexcept { return hand_; }
    // The literal exactly as received: the import stores it as the hand's
    // canonical text.
    const std::string& canonical_json() const noexcept { return canonical_json_; }
    const std::string& canonical_sha256() const noexcept { return canonical_sha256_; }
    // The hand's own source text as first received.
    const std::string& raw_text() const noexcept { return raw_text_; }
    const std::string& raw_sha256() const noexcept { return raw_sha256_; }

private:
    ArchiveRecord(nlohmann::json hand, std::string canonical_json, std::string canonical_sha256,
                  std::string raw_text, std::string raw_sha256);
    // Defined only in the archive module: the one maker of verified records.
    friend struct ArchiveRecordMaker;

    nlohmann::json hand_;
    std::string canonical_json_;
    std::string canonical_sha256_;
    std::string raw_text_;
    std::string raw_sha256_;
};

enum class ExportTag { none, archive, canonical_bundle };

// True when `value` is an object whose export_format is the archive tag,
// whatever else it holds.
bool is_archive_document(const nlohmann::json& value);
bool is_archive_document(const nlohmann::ordered_json& value);

// none for an untagged value; archive or canonical_bundle for a known tag at
// version 1; qm::core::ValueError for any other tagged document.
ExportTag validate_export_discriminants(const nlohmann::json& value);
ExportTag validate_export_discriminants(const nlohmann::ordered_json& value);

// Verifies one retained hand (literal, its digest, its source text) and makes
// its archive record; qm::core::ValueError when anything does not hold.
ArchiveRecord make_archive_record(std::string_view canonical_json, std::string_view canonical_sha256,
                                  std::string_view raw_text, const Check& check = {});

// Re-verifies a record and returns its four members in writing order:
// canonical_json, canonical_sha256, raw_text, raw_sha256.
nlohmann::ordered_json archive_record_object(const ArchiveRecord& record);

// archive_record_object written compactly (separators "," and ":", non-ASCII
// characters as themselves): one record of a part.
std::string archive_record_text(const ArchiveRecord& record);

// Reads one archive part, all or nothing: every record verified, or a
// qm::core::ValueError for the whole part.
std::vector<ArchiveRecord> parse_archive(std::string_view text, const nlohmann::json& selection = nullptr,
                                         const Check& check = {});

// parse_archive for a part that the JSON path already read: the byte limit is
// still counted on `text` as received, and `document` must be what the
// significant text of `text` parses to.
std::vector<ArchiveRecord> parse_archive_document(std::string_view text,
                                                  const nlohmann::ordered_json& document,
                                                  const nlohmann::json& selection = nullptr,
                                                  const Check& check = {});

}  // namespace qm::hand_archive
