#pragma once
// Native club archives as import items: verified archive records for the
// admitted hands, parse-error records for refused hands of admitted games,
// receipts for records of other games, and the bounded header inventory kept
// with each native import's provenance.

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/hands/club_archive_inventory.hpp"
#include "quill_mark/hands/hand_archive.hpp"

namespace qm::club_native_adapter {

inline constexpr const char* FORMAT = "club_native_draw";
inline constexpr int FORMAT_VERSION = 1;
inline constexpr std::size_t MAX_RECORDS = 10000;
inline constexpr std::size_t MAX_GAME_LABELS = 128;

// A record of a game without a native adapter. A type of its own so that no
// decoded JSON can pose as a skipped record; only this adapter makes one.
class UnsupportedRecord {
public:
    const std::string& hand_id() const noexcept { return hand_id_; }
    const std::string& game() const noexcept { return game_; }
    const std::string& raw_text() const noexcept { return raw_text_; }
    const std::string& raw_sha256() const noexcept { return raw_sha256_; }
    std::size_t source_start() const noexcept { return source_start_; }
    std::size_t source_end() const noexcept { return source_end_; }

private:
    friend struct UnsupportedRecordMaker;
    UnsupportedRecord() = default;
    std::string hand_id_, game_, raw_text_, raw_sha256_;
    std::size_t source_start_ = 0, source_end_ = 0;
};

// One import item per framed record: a parse-error record (JSON), a verified
// archive record, or an unsupported-game receipt.
using NativeItem = std::variant<nlohmann::json, hand_archive::ArchiveRecord, UnsupportedRecord>;

// The native context of an admitted version-2 selection.
nlohmann::json context_metadata(const nlohmann::json& selection);

// Frames the input and checks the labels and limits; raises ValueError.
std::vector<club_archive_inventory::Record> records(std::string_view text);

// The header inventory of an input; the unavailable summary for any input
// that does not frame within the limits.
nlohmann::json header_summary(std::string_view text);

// A fresh, checked copy of a stored summary (rows sorted by game), or a
// ValueError.
nlohmann::json normalize_summary(const nlohmann::json& value);

// One item per framed record, in input order; raises ValueError when the
// input does not frame or exceeds the limits.
std::vector<NativeItem> parse_text(std::string_view text, const nlohmann::json& selection);

}  // namespace qm::club_native_adapter
