/*
 * Builds JSON documents from one open database connection: the export of stored hands, the hand
 * counts by status, and a diagnostics page that embeds those counts. The export reads one row at a
 * time and keeps a running byte total, so an archive over the bound ends in an exception and no
 * partial document is returned. The optional check callback runs between steps of the reading, and
 * an exception it throws ends the work at that point.
 */
#include "quill_mark/storage/queries/hand_export.hpp"

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/time.hpp"
#include "quill_mark/storage/import/import_provenance.hpp"
#include "quill_mark/storage/schema/migrations.hpp"

namespace qm::hand_export {

namespace {

void run(const Check& check) {
    if (check) check();
}

// Serializes the value and takes the byte length of the text. The options have to match the
// spaced, unsorted form in which the document is sent, or the size bound would be measured on
// different text.
int64_t sent_size(const nlohmann::ordered_json& value) {
    return static_cast<int64_t>(core::json_text(value, {.sort_keys = false, .spaced = true}).size());
}

}  // namespace

nlohmann::ordered_json canonical_bundle(core::Connection& db, const std::string& dataset,
                                        const std::optional<std::string>& exported_at, const Check& check,
                                        int64_t max_bytes) {
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    document["schema_version"] = 1;
    document["export_format"] = "quillmark.canonical_bundle";
    document["export_format_version"] = 1;
    document["exported_at"] = exported_at ? *exported_at : core::now();
    document["dataset"] = dataset;
    document["hands"] = nlohmann::ordered_json::array();
    // A running total: each record is measured once, never the document.
    int64_t total = sent_size(document) + CANONICAL_EXPORT_CONTEXT_RESERVE;
    // The envelope with an empty hands array and the reserve must already fit, so a very small
    // bound fails before any row is read.
    if (total > max_bytes) throw core::ValueError(EXPORT_TOO_LARGE);
    auto& hands = document["hands"];
    auto rows = db.prepare("SELECT canonical FROM hands ORDER BY timestamp, id");
    while (true) {
        run(check);
        if (!rows.step()) break;
        nlohmann::ordered_json hand = core::parse_strict_json_ordered(rows.column_text(0));
        // The brackets of the array are already in the total, so a record adds its own size plus 2
        // bytes for the ", " before it, except the first. Records of 100 and 50 bytes add 100 and
        // then 52.
        const int64_t need = sent_size(hand) + (hands.empty() ? 0 : 2);
        if (total + need > max_bytes) throw core::ValueError(EXPORT_TOO_LARGE);
        total += need;
        hands.push_back(std::move(hand));
    }
    return document;
}

nlohmann::ordered_json counts(core::Connection& db, const Check& check) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    int64_t total = 0, complete = 0, pending = 0, invalid = 0;
    auto select = db.prepare("SELECT status, COUNT(*) FROM hands GROUP BY status");
    run(check);
    while (select.step()) {
        const std::string status = select.column_text(0);
        const int64_t n = select.column_int64(1);
        total += n;
        // A status with no rows yields no group and keeps its 0. Any other status adds to the
        // total alone, so the total can exceed the sum of these three.
        if (status == "complete") complete = n;
        if (status == "pending") pending = n;
        if (status == "invalid") invalid = n;
    }
    out["hand_count"] = total;
    out["complete_count"] = complete;
    out["pending_count"] = pending;
    out["invalid_count"] = invalid;
    return out;
}

nlohmann::ordered_json diagnostics(core::Connection& db, const std::string& path, const Check& check) {
    nlohmann::ordered_json problems = nlohmann::ordered_json::array();
    auto quick = db.prepare("PRAGMA quick_check");
    while (true) {
        run(check);
        if (!quick.step()) break;
        problems.push_back(quick.column_text(0));
    }
    // SQLite answers a passed quick check with the single row "ok"; otherwise the rows describe
    // problems, and the integrity member becomes that array instead of a string.
    const bool healthy = problems.size() == 1 && problems[0] == "ok";
    nlohmann::ordered_json count_map = counts(db, check);
    // Fixed table names, never user input.
    for (const char* table : {"sources", "participant_facts", "decision_facts", "player_totals"}) {
        run(check);
        count_map[table] = db.query_int64(std::string("SELECT COUNT(*) FROM ") + table).value_or(0);
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["product"] = "Quillmark";
    out["version"] = QM_VERSION;
    out["schema_version"] = migrations::SCHEMA_VERSION;
    out["integrity"] = healthy ? nlohmann::ordered_json("ok") : problems;
    out["counts"] = count_map;
    out["imports"] = import_provenance::read_recent_jobs(db, check);
    out["db_path"] = path;
    return out;
}

}  // namespace qm::hand_export
