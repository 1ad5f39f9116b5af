/*
 * Gives the import one narrow set of calls into the manual-import and HUD ownership code, and
 * mostly passes its arguments on. A job is bound first, then its records are linked one by one
 * with the same job id and stamp. The little logic kept here is the order of the two bindings, the
 * test for a job that does not exist and the reshaping of results.
 */
#include "quill_mark/storage/import/import_hud.hpp"

#include <stdexcept>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/storage/ownership/hud_ownership.hpp"
#include "quill_mark/storage/ownership/hud_witness.hpp"
#include "quill_mark/storage/import/manual_imports.hpp"
#include "quill_mark/storage/database.hpp"

namespace qm::import_hud {

nlohmann::json normalize_ticket(const nlohmann::json& ticket) { return hud_ownership::normalize_ticket(ticket); }

void audit_manual_imports(core::Connection& db, const Check& check) { manual_imports::audit_metadata(db, check); }

nlohmann::json bind_import_job(statement_cache::StatementCache& sql, int64_t job_id, std::string_view source_digest,
                               const nlohmann::json& ticket, std::string_view job_stamp,
                               std::optional<int64_t> retry_of, const Check& check, const nlohmann::json& capture_root,
                               const nlohmann::json& manual_source) {
    // The manual binding has to be made first, because its result is an input of the HUD binding.
    const nlohmann::json binding =
        manual_imports::bind_job(sql, job_id, source_digest, manual_source, retry_of, check);
    return hud_witness::bind_import_job(sql, job_id, source_digest, ticket, job_stamp, capture_root, retry_of, check,
                                        binding);
}

int64_t record_import_hand(statement_cache::StatementCache& sql, int64_t job_id, int64_t index, int64_t row_id,
                           const nlohmann::json& hand, std::string_view digest, std::string_view raw_text,
                           std::string_view job_stamp, const Check& check,
                           std::optional<std::string_view> canonical_literal, bool keep_input_binding) {
    const auto recorded = hud_witness::record_import_hand(sql, job_id, index, row_id, hand, digest, raw_text, job_stamp,
                                                          check, canonical_literal, keep_input_binding);
    // Turns the flag into a count of at most one per record, so a caller can add the results up.
    // Only a boolean true counts.
    return recorded["witness_created"] == true ? 1 : 0;
}

void add_hand(database::Database& store, int64_t row_id) { store.count_hud_hand(row_id); }

nlohmann::json job_ownership(core::Connection& db, int64_t job_id) {
    // A job that does not exist has no ownership; its retry capability
    // already says why.
    auto exists = db.prepare("SELECT 1 FROM imports WHERE id=?1");
    if (!exists.bind(1, job_id).step()) return nullptr;
    return hud_witness::job_ownership(db, job_id);
}

nlohmann::json job_ownership(statement_cache::StatementCache& sql, int64_t job_id) {
    {
        // The inner scope ends the use of this kept statement before hud_witness works on the same
        // cache.
        auto exists = sql.use("SELECT 1 FROM imports WHERE id=?1");
        if (!exists->bind(1, job_id).step()) return nullptr;
    }
    return hud_witness::job_ownership(sql, job_id);
}

RetrySource retry_source(core::Connection& db, int64_t job_id) {
    // The manual-import binding is read first and handed over, so the HUD state is worked out with
    // it.
    auto source = hud_witness::retry_source(db, job_id, manual_imports::retry_binding(db, job_id));
    return {std::move(source.hud_source), std::move(source.token_state)};
}

}  // namespace qm::import_hud
