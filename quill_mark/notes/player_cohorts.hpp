#pragma once
// Which exact room accounts of one game population have one to four pinned
// percentage statistics inside literal inclusive bounds. Membership is
// decided only from exact integer hits and opportunities; the rounded
// percentages are for display. The candidate inventory is counted and
// capped before any statistic is evaluated, every candidate is evaluated by
// one set-based call, and the engine's answers are re-verified rather than
// trusted. Read-only: one savepoint on the caller's report snapshot.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/sqlite.hpp"

namespace qm::analytics {
class Analytics;
}

namespace qm::player_cohorts {

using nlohmann::json;

inline constexpr int64_t SCHEMA_VERSION = 1;
inline constexpr int64_t MAX_CANDIDATES = 1000;
inline constexpr int64_t MAX_MEMBERS = 1000;
inline constexpr int64_t MAX_PAGE = 100;
inline constexpr int64_t MAX_CONDITIONS = 4;
inline constexpr int64_t MAX_SAFE = 9007199254740991;
inline constexpr std::size_t MAX_CONDITIONS_TEXT = 30000;

// The question or its evidence moved under the client. Answered 409.
class CohortConflict : public core::ConflictError {
public:
    using core::ConflictError::ConflictError;
};

class PlayerCohorts {
public:
    // Binds one report snapshot connection; `check` is the lease's
    // cancellation, called before every statement, row, candidate and
    // condition. Builds a read-only engine (no schema is created).
    explicit PlayerCohorts(core::Connection& db, std::function<void()> check = {});
    ~PlayerCohorts();
    PlayerCohorts(const PlayerCohorts&) = delete;
    PlayerCohorts& operator=(const PlayerCohorts&) = delete;

    // One complete, hashed preview ("statistic_player_cohort"): a map with
    // `conditions` is the multi-condition question, anything else the
    // single-statistic one. `dataset` is the serving dataset.
    json select(const json& params, const std::string& dataset);

private:
    json select_v1(const json& params, const std::string& dataset);
    json select_v2(const json& params, const std::string& dataset);

    core::Connection* db_;
    std::function<void()> check_;
    std::unique_ptr<analytics::Analytics> engine_;
};

// An exact account identity: text of 1 to 160 code points, none below 32,
// from 127 to 159 or a surrogate.
bool exact_identity(const json& value);

// The messages with which a caller refuses an engine answer it cannot
// verify, and its reader of one safe count (value, label).
struct EngineRefusals {
    const char* malformed;
    const char* unreconciled;
    const char* state;
    int64_t (*count)(const json& value, const std::string& label);
};

// A copy of the engine's coverage record once its version, state and counts
// reconcile (null stays null).
json verified_coverage(const json& coverage, const EngineRefusals& refusals);

// A non-null value must be a finite percentage within 0.0051 of the raw
// fraction, with positive opportunities.
void verify_value(const json& value, int64_t hits, int64_t opportunities, const char* refusal);

// The identity of what a preview asked, rebuilt from the preview itself:
// what `membership_hash` covers beside `members` (never paging).
json question(const json& preview);

}  // namespace qm::player_cohorts
