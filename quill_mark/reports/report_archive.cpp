// The ReportService reads that walk whole stored hands for a file that
// leaves the application: the verified archive records of a portable hand
// archive, and the support summary.

#include "quill_mark/core/errors.hpp"
#include "quill_mark/hands/hand_archive.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/storage/queries/support_report.hpp"

namespace qm::report_service {

namespace {

// 16 MiB, the highest limit a caller may ask for.
constexpr int64_t MAX_RECORD_LIMIT = 16777216;
constexpr const char* RECORD_REFUSED =
    "A retained hand exceeds the archive record limit or has invalid source storage; no record was omitted";

// JSON keeps signed and unsigned integers apart, so each is compared in its own type; a huge
// unsigned value could otherwise turn negative when read as signed. 1 and 16777216 pass, while 0,
// -1, 16777217 and the float 1024.0 throw.
int64_t record_limit(const nlohmann::json& value) {
    if (value.is_number_integer()) {
        const bool in_range = value.is_number_unsigned()
                                  ? value.get<uint64_t>() >= 1 && value.get<uint64_t>() <= MAX_RECORD_LIMIT
                                  : value.get<int64_t>() >= 1 && value.get<int64_t>() <= MAX_RECORD_LIMIT;
        if (in_range) return value.get<int64_t>();
    }
    throw core::ValueError("Choose a bounded archive record byte limit");
}

}  // namespace

// Hands the records to yield one at a time in id order. A bad row throws when it is reached, so
// earlier records may already have been delivered and the caller must treat that output as
// incomplete.
void ReportService::iter_archive_records(const ArchiveYield& yield, const nlohmann::json& max_record_bytes) const {
    const int64_t limit = record_limit(max_record_bytes);
    check_();
    // Two statements read the same hands, and without one surrounding transaction a row could
    // change between its size check and the read of its text.
    if (!db_->in_transaction()) throw core::ValueError("Archive export requires a caller-owned database snapshot");
    // Storage classes and byte lengths first, so that an oversized or
    // non-text row is refused before any of its text is read.
    auto rows = db_->prepare(
        "SELECT id, typeof(canonical), typeof(raw_text), length(CAST(canonical AS BLOB)), "
        "length(CAST(raw_text AS BLOB)) FROM hands ORDER BY id");
    auto texts = db_->prepare("SELECT canonical, digest, raw_text FROM hands WHERE id = ?");
    while (rows.step()) {
        check_();
        const bool sized = rows.column_text(1) == "text" && rows.column_text(2) == "text" &&
                           rows.column_type(3) == core::ColumnType::Integer &&
                           rows.column_type(4) == core::ColumnType::Integer;
        // The limit applies to both texts together: 600 and 500 bytes fail a limit of 1000. The
        // digest is not counted.
        if (!sized || rows.column_int64(3) + rows.column_int64(4) > limit) throw core::ValueError(RECORD_REFUSED);
        // SQLite refuses to bind values to a statement that has been stepped and not reset.
        texts.reset();
        texts.bind(1, rows.column_int64(0));
        if (!texts.step()) throw core::ValueError("An archive source record disappeared from its snapshot");
        std::string canonical = texts.column_text(0);
        std::string digest = texts.column_text(1);
        std::string raw = texts.column_text(2);
        // The three strings are copies by now, so the row can be released before the callback
        // runs.
        texts.reset();
        const auto record = hand_archive::make_archive_record(canonical, digest, raw, check_);
        check_();
        yield(hand_archive::archive_record_object(record));
        check_();
    }
}

nlohmann::ordered_json ReportService::support_report(const nlohmann::json& params) const {
    // The controls are checked before the report is entered, so a bad request fails without
    // building anything.
    support_report::require_context_controls(params);
    return checked([&] { return support_report::build_report(*db_, dataset_, support_capture_, check_); });
}

}  // namespace qm::report_service
