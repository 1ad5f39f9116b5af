/*
 * Keeps one provenance row per import job and builds the recent-jobs list from it. The write side
 * only creates or admits the table; rows are read here through a single join over jobs, provenance
 * and stored sources. Each stored body passes a length bound, strict parsing and normalisation
 * before use, and the retry code uses the same reader. A bad body or digest spoils only its own
 * job's provenance entry, while the rest of that job is still listed with its retry state merged
 * in.
 */
#include "quill_mark/storage/import/import_provenance.hpp"

#include <stdexcept>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/hands/import_sources.hpp"
#include "quill_mark/storage/import/import_retries.hpp"
#include "quill_mark/storage/schema/layout.hpp"

namespace qm::import_provenance {

namespace {

using nlohmann::json;

// The check is optional, and calling an empty std::function would throw std::bad_function_call.
void run(const std::function<void()>& check) {
    if (check) check();
}

// Characters (code points) of UTF-8 text.
std::size_t characters(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char c : text) {
        // UTF-8 continuation bytes have the form 10xxxxxx and are skipped. For "é", stored as C3
        // A9, C3 & C0 is C0 and counts, while A9 & C0 is 80 and does not, giving 1.
        if ((c & 0xC0) != 0x80) ++count;
    }
    return count;
}

bool lowercase_sha256(std::string_view text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

void install_provenance(core::Connection& db) {
    const auto entry = layout::catalogue_entry(db, "import_source_provenance");
    if (!entry) {
        db.exec(PROVENANCE_SQL);
        return;
    }
    // An existing table with another definition is neither altered nor replaced; the exception
    // leaves it as it was.
    if (!provenance_available(db)) throw std::runtime_error(LAYOUT_ERROR);
}

bool provenance_available(core::Connection& db) {
    const auto entry = layout::catalogue_entry(db, "import_source_provenance");
    return entry && entry->type == "table" && entry->sql && layout::same_blanks(*entry->sql, PROVENANCE_SQL);
}

json read_stored_provenance(std::string_view data) {
    const std::size_t length = characters(data);
    // Checked before parsing, so an oversized body costs a scan and not a JSON tree.
    if (length > import_sources::MAX_PROVENANCE_CHARS) {
        throw core::ValueError("Stored source provenance exceeds its length bound");
    }
    json provenance = import_sources::normalize_provenance(core::parse_strict_json(data));
    // The version is known only after parsing, so its own bound comes second; it measures the
    // stored text, not the normalised value.
    if (provenance["schema_version"] == 1 && length > import_sources::MAX_PROVENANCE_V1_CHARS) {
        throw core::ValueError("Stored source provenance exceeds its length bound");
    }
    return provenance;
}

json read_recent_jobs(core::Connection& db, const std::function<void()>& check) {
    run(check);
    const auto entry = layout::catalogue_entry(db, "import_source_provenance");
    const bool available = provenance_available(db);
    // Separates a table that is absent, where jobs simply have null provenance, from one whose
    // layout differs, where each job carries an error.
    const bool invalid_layout = entry.has_value() && !available;
    run(check);
    // The left joins keep jobs that have no provenance row. Without the exact table the second
    // query is used, because preparing a statement that names a missing table or column fails in
    // SQLite.
    auto select = db.prepare(
        available ? "SELECT i.id, i.filename, i.created_at, i.imported, i.duplicates, i.pending, i.invalid, "
                    "i.errors, p.job_id, p.source_digest, p.data, s.digest FROM imports AS i "
                    "LEFT JOIN import_source_provenance AS p ON p.job_id = i.id "
                    "LEFT JOIN sources AS s ON s.digest = p.source_digest ORDER BY i.id DESC LIMIT 8"
                  : "SELECT id, filename, created_at, imported, duplicates, pending, invalid, errors FROM imports "
                    "ORDER BY id DESC LIMIT 8");
    json jobs = json::array();
    while (select.step()) {
        run(check);
        json job = json::object();
        const char* names[] = {"id", "filename", "created_at", "imported", "duplicates", "pending", "invalid"};
        for (int i = 0; i < 7; ++i) {
            switch (select.column_type(i)) {
                case core::ColumnType::Integer: job[names[i]] = select.column_int64(i); break;
                case core::ColumnType::Float: job[names[i]] = select.column_double(i); break;
                case core::ColumnType::Null: job[names[i]] = nullptr; break;
                default: job[names[i]] = select.column_text(i); break;
            }
        }
        // This parse is outside the try below, so a malformed errors column fails the whole read
        // and not just one job.
        job["errors"] = core::parse_strict_json(select.column_text(7));
        job["source_provenance"] = nullptr;
        if (invalid_layout) {
            job["source_provenance_error"] = import_sources::PROVENANCE_READ_ERROR;
        } else if (available && !select.column_is_null(8)) {
            try {
                const auto digest = select.column_optional_text(9);
                const auto joined = select.column_optional_text(11);
                // TEXT affinity does not keep blobs out, hence the type tests. A digest with no
                // sources row joins as null, which differs from the stored digest and is refused.
                if (select.column_type(9) != core::ColumnType::Text || !digest || !lowercase_sha256(*digest) ||
                    joined != digest || select.column_type(10) != core::ColumnType::Text) {
                    throw core::ValueError(import_sources::PROVENANCE_READ_ERROR);
                }
                json provenance = read_stored_provenance(select.column_text(10));
                if (provenance["schema_version"] == 2) {
                    job["unsupported"] = provenance["native_summary"]["unsupported_records"];
                }
                job["source_provenance"] = std::move(provenance);
            } catch (const core::ValueError&) {
                job["source_provenance_error"] = import_sources::PROVENANCE_READ_ERROR;
            } catch (const nlohmann::json::exception&) {
                job["source_provenance_error"] = import_sources::PROVENANCE_READ_ERROR;
            }
        }
        run(check);
        // The retry keys are copied to the top level of the job, beside its counters.
        const json retry = import_retries::job_retry(db, job["id"].get<int64_t>(), check);
        for (const auto& [key, value] : retry.items()) job[key] = value;
        jobs.push_back(std::move(job));
    }
    run(check);
    return jobs;
}

}  // namespace qm::import_provenance
