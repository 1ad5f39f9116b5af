#pragma once
// One pinned account (the target) beside one frozen research group on the
// same immutable percentage statistic and exact pure-draw population, and
// the source histories behind either side. Each side keeps its own
// opportunities and coverage; the group pools raw hits and opportunities and
// never averages member rates. Shared histories are counted, not removed.
// Read-only: one savepoint on the caller's report snapshot.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/research/profile_comparison.hpp"

namespace qm::analytics {
class Analytics;
}

namespace qm::player_comparison {

using nlohmann::json;

inline constexpr int64_t MAX_SAFE = 9007199254740991;
inline constexpr int64_t MAX_PAGE = 100;

// The route's one 409 kind, shared with the profile comparison.
using PlayerComparisonConflict = profile_comparison::PlayerComparisonConflict;

class PlayerComparison {
public:
    // Binds one report snapshot connection; `check` is the lease's
    // cancellation, called first, for every proof row and by the engine.
    explicit PlayerComparison(core::Connection& db, std::function<void()> check = {});
    ~PlayerComparison();
    PlayerComparison(const PlayerComparison&) = delete;
    PlayerComparison& operator=(const PlayerComparison&) = delete;

    // The comparison ("player_group_comparison") with its `comparison_hash`,
    // which covers no sample control.
    json report(const json& params, const std::string& dataset);
    // One page of one side's contributing histories; the request must bring
    // the report's hash.
    json hands(const json& params, const std::string& dataset);

private:
    struct Admitted;
    Admitted admit(const json& params, const std::string& dataset, bool hands);
    json build(const Admitted& admitted, const std::string& dataset);
    json page(const Admitted& admitted, const std::vector<std::pair<std::string, std::string>>& accounts);

    core::Connection* db_;
    std::function<void()> check_;
    std::unique_ptr<analytics::Analytics> engine_;
};

}  // namespace qm::player_comparison
