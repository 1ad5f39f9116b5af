#pragma once
// Statistical studies: a named cohort question with the research group its
// last capture froze, kept as append-only, self-hashed revisions. Every read
// re-verifies the stored body against its hash and its index columns; a
// record that fails is refused, never repaired or skipped.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/sqlite.hpp"

namespace qm::statistical_studies {

using nlohmann::json;

inline constexpr int64_t SCHEMA_VERSION = 1;
inline constexpr std::string_view META_KEY = "statistical_studies_version";
inline constexpr std::string_view TABLE = "statistical_study_revisions";
inline constexpr int64_t MAX_ACTIVE = 200;
inline constexpr int64_t MAX_REVISIONS = 10000;
inline constexpr std::size_t MAX_HTTP_BYTES = 262144;
inline constexpr std::size_t MAX_BYTES = 2097152;
inline constexpr std::size_t MAX_LIST_BYTES = 8388608;
inline constexpr int64_t MAX_LIST_PAGE = 20;

extern const std::string TABLE_SQL;
extern const std::string INDEX_SQL;

// The study feature's conflict, answered 409.
class StatisticalStudyConflict : public core::ConflictError {
public:
    using core::ConflictError::ConflictError;
};

// True when table and index exist exactly as expected, false when neither
// does; a partial or changed layout raises std::runtime_error.
bool schema_ready(core::Connection& db);

// Creates the storage inside the caller's transaction (ValueError without one).
void install_schema(core::Connection& db);

// Adds the storage to the migration's subsystem list, once per process.
void register_storage();

// ValueError when a record (without `record_hash`) breaks any rule.
void validate_record(const json& record);

// The latest verified record of a study with its `record_hash`.
std::optional<json> read_latest(core::Connection& db, const std::string& id);

// The only writer of the table; inside the caller's transaction. An
// archiving revision is never refused for the revision budget.
void append(core::Connection& db, const json& record);

// The live state of a study's frozen group alias: {state, alias}.
json binding(core::Connection& db, const json& study);

// `canonical_hash` of the record without `record_hash`.
std::string record_hash(const json& record);

// Validates a capture body and returns its cohort question with the three
// pins (dataset, epoch, preview hash) taken from the body.
json capture_request(const json& data);

class StatisticalStudies {
public:
    explicit StatisticalStudies(core::Connection& db, std::function<void()> check = {});

    // The library page (`detail` false) or one study (`detail` true).
    json read(const json& params, const std::string& dataset, bool detail);

    // A cohort preview that a study may capture.
    json preview(const json& params, const std::string& dataset);

    // One capture revision of a reviewed preview (the cohort preview packet
    // read at `capture_revision`) with its group alias written in the same
    // transaction, which the caller owns.
    json capture(const json& data, const json& preview, const std::string& dataset,
                 const std::string& capture_revision);

    // One archive (`archived` true) or restore revision, on the caller's
    // open transaction; the group alias is left as it is.
    json archive(const json& data, const std::string& dataset);

private:
    json list(const json& params, const std::string& dataset);
    json detail(const json& params, const std::string& dataset);

    core::Connection* db_;
    std::function<void()> check_;
};

}  // namespace qm::statistical_studies
