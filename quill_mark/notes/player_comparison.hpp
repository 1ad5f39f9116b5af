#pragma once
// One pinned account (the target) beside one frozen research group on the
// same immutable percentage statistic and exact pure-draw population, and
// the source histories behind either side. Each side keeps its own
// opportunities and coverage; the group pools raw hits and opportunities and
// never averages member rates. Shared histories are counted, not removed.
// Read-only: one savepoint on the caller's report snapshot.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

// Reports recently built, each under the read revision it was read at and
// its question, so a page of a report need not read both sides again to
// check its hash. The owner empties it wherever evidence can change without
// moving the read revision; a report built while it was emptied is not kept.
class ReportMemo {
public:
    static constexpr std::size_t LIMIT = 8;
    // The count of clears so far, taken before a report is built.
    uint64_t opened() const;
    std::optional<json> find(const std::string& key) const;
    // Kept only when no clear came since `opened`; beyond LIMIT the oldest
    // entry leaves.
    void keep(uint64_t opened, const std::string& key, const json& report);
    void clear();

private:
    mutable std::mutex lock_;
    uint64_t clears_ = 0;
    std::vector<std::pair<std::string, json>> entries_;
};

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
    // Reports built from now on are kept in `memo` under `read_revision`
    // (the store's, taken before this connection's snapshot began), and a
    // page takes its report from there when one was built at that revision.
    void remember(ReportMemo& memo, std::string read_revision);

private:
    struct Admitted;
    Admitted admit(const json& params, const std::string& dataset, bool hands);
    json build(const Admitted& admitted, const std::string& dataset);
    // The report of `admitted`, from the memo where it holds one.
    json built(const Admitted& admitted, const json& params, const std::string& dataset);
    json page(const Admitted& admitted, const std::vector<std::pair<std::string, std::string>>& accounts);

    core::Connection* db_;
    std::function<void()> check_;
    std::unique_ptr<analytics::Analytics> engine_;
    ReportMemo* memo_ = nullptr;
    std::string read_revision_;
    uint64_t opened_ = 0;
};

}  // namespace qm::player_comparison
