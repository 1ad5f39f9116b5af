#pragma once
// How a reviewed purpose travels from a source to the hands read from it:
// the job binding of an import to the review its ticket names, the
// current-input fingerprint of a retained hand, its eligibility receipts
// ("witnesses") and the immutable link of each accepted record to its hand.
//
// A fingerprint always describes the hand as retained: the stored texts are
// hashed byte for byte in bounded pieces, never as submitted.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/storage/statement_cache.hpp"

namespace qm::hud_witness {

using Check = std::function<void()>;

inline constexpr int64_t READ_CHUNK = 65536;
inline constexpr int64_t MAX_REVIEW_BYTES = 16777216;
inline constexpr const char* OVER_BUDGET =
    "Selected histories exceed the 16 MiB fingerprint limit; review a smaller selection";
inline constexpr const char* HAND_GONE = "A selected retained hand is no longer available";

// A retained hand as stored, with the SHA-256 of its raw text bytes.
struct Fingerprint {
    int64_t id = 0;
    nlohmann::json room;
    nlohmann::json hero;
    std::string status;
    std::string digest;
    std::string raw_sha256;
    nlohmann::json to_json() const;
};

// Fingerprints one hand; with a budget both texts are taken from it.
Fingerprint fingerprint(core::Connection& db, int64_t row_id, int64_t* budget, const Check& check);
Fingerprint fingerprint(statement_cache::StatementCache& sql, int64_t row_id, int64_t* budget, const Check& check);

// The hand's current input bound to the fingerprint; an identical binding
// writes nothing.
void bind_input(core::Connection& db, const Fingerprint& hand);
void bind_input(statement_cache::StatementCache& sql, const Fingerprint& hand);

// The receipt on the fingerprint for one review version; its id and whether
// it was written now.
struct Receipt {
    int64_t id = 0;
    bool created = false;
};
Receipt witness(core::Connection& db, const Fingerprint& hand, std::string_view review_id, int64_t review_version,
                std::string_view purpose, std::string_view basis, std::string_view stamp);
// The same on a writer's kept statements (once per imported hand).
Receipt witness(statement_cache::StatementCache& sql, const Fingerprint& hand, std::string_view review_id,
                int64_t review_version, std::string_view purpose, std::string_view basis, std::string_view stamp);

// Binds an import job to the review its ticket names (or to none) before any
// record; returns the job's ownership report. `manual_source` is the job's
// manual range binding (null without one).
nlohmann::json bind_import_job(core::Connection& db, int64_t job_id, std::string_view source_digest,
                               const nlohmann::json& ticket, std::string_view stamp,
                               const nlohmann::json& capture_root, std::optional<int64_t> retry_of,
                               const Check& check, const nlohmann::json& manual_source);
// The same on a writer's kept statements, which keep the layout verdict
// across the jobs of an upload batch.
nlohmann::json bind_import_job(statement_cache::StatementCache& sql, int64_t job_id, std::string_view source_digest,
                               const nlohmann::json& ticket, std::string_view stamp,
                               const nlohmann::json& capture_root, std::optional<int64_t> retry_of,
                               const Check& check, const nlohmann::json& manual_source);

// In an accepted record's savepoint: its current input, its receipt when the
// job has a review, and its link. {"linked", "witness_created"}.
nlohmann::json record_import_hand(core::Connection& db, int64_t job_id, int64_t record_index, int64_t row_id,
                                  const nlohmann::json& hand, std::string_view canonical_digest,
                                  std::string_view submitted_raw, std::string_view stamp, const Check& check,
                                  std::optional<std::string_view> canonical_literal, bool preserve_current_input);
// The same with the import's kept statements: one import prepares them once.
nlohmann::json record_import_hand(statement_cache::StatementCache& sql, int64_t job_id, int64_t record_index,
                                  int64_t row_id, const nlohmann::json& hand, std::string_view canonical_digest,
                                  std::string_view submitted_raw, std::string_view stamp, const Check& check,
                                  std::optional<std::string_view> canonical_literal, bool preserve_current_input);

// The ownership report of one job.
nlohmann::json job_ownership(core::Connection& db, int64_t job_id, const Check& check = {});
// The same on a writer's kept statements (once per job of an upload batch).
nlohmann::json job_ownership(statement_cache::StatementCache& sql, int64_t job_id, const Check& check = {});

// The ticket of the job's review at its current version and the state a
// retry token covers.
struct RetrySource {
    nlohmann::json hud_source;
    nlohmann::json token_state;
};
RetrySource retry_source(core::Connection& db, int64_t job_id, const nlohmann::json& manual_source,
                         const Check& check = {});

}  // namespace qm::hud_witness
