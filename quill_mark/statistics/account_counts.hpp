#pragma once
// Counts per account and statistic that a read of one player or of all
// players sums instead of evaluating every row. They hold the evaluation
// statement's own sums (opportunity and hit rows, hands seen, and the hit,
// opportunity and denominator hands) for each built-in that reads only fact
// rows and stored source events, per account with betting and hero, and the hands of each kind once
// per hand for reads that pool players. They are derived from the statement
// itself, recounted per statistic, and trusted only while the fact rows'
// generation and the definition's body are the ones they were counted
// under; otherwise, and for every request they cannot answer, the statement
// answers.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/statistics/scope_compiler.hpp"

namespace qm::account_counts {

// Whether counts may stand for this resolved definition: an ordinary
// participant or decision statistic grouped by account columns only, that
// reads no projected field, no opponent group and no decision context, and
// reads stored source events only where they move the generation.
bool countable(analytics::Analytics& engine, const nlohmann::json& definition);

// The built-in revisions a request without a version resolves to that are
// countable, in catalogue order.
std::vector<nlohmann::json> counted_definitions(analytics::Analytics& engine);

// The rows of one statistic for every account, counted on the engine's
// snapshot, with the generation and body they were counted under.
struct Counted {
    std::string definition_id;
    int64_t definition_version = 0;
    std::string definition_hash;
    int64_t generation = 0;
    std::vector<std::vector<core::SqlValue>> rows;
    // The hand counts, in the rows' layout with no player and no hero.
    std::vector<std::vector<core::SqlValue>> hand_rows;
};
std::optional<Counted> count(analytics::Analytics& engine, const nlohmann::json& definition);

// Replaces the statistic's rows and marks them current, unless the fact rows
// moved since they were counted (false). Inside the caller's transaction.
bool publish(core::Connection& db, const Counted& counted);

// Whether the statistic's counts are current on this connection.
bool current(core::Connection& db, const nlohmann::json& definition);

// Counts and publishes every counted statistic that is not current, in one
// savepoint each; `check` runs between them. Returns how many were counted.
int64_t recount_stale(analytics::Analytics& engine);

// The StatisticResult of `evaluate` from the counts, when they can answer
// the request: one player or all of them, equalities on account columns
// only, current counts, pages the newest hands hold. None otherwise.
std::optional<nlohmann::json> evaluate(analytics::Analytics& engine, const nlohmann::json& definition,
                                       const query_filters::QueryFilters& filters, int64_t limit, int64_t offset,
                                       bool participated_only, bool reviewed_ownership);

// The total of one sample mode ("hits", "opportunities", "denominator" of a
// ratio) from the counts, under the same conditions as `evaluate`; none
// otherwise, or for any other mode. `query` is the evaluation statement the
// caller compiled for these filters: whether it reads source events is read
// from its text rather than compiling it again.
std::optional<int64_t> sample_total(analytics::Analytics& engine, const nlohmann::json& definition,
                                    const query_filters::QueryFilters& filters, const nlohmann::json& mode,
                                    const scope_compiler::CompiledScope& query, bool participated_only,
                                    bool reviewed_ownership);

// Adds an import's newly inserted hands to the counts inside its writing
// transaction, so that they stay current across imports. A statistic is
// advanced only when the fact-row writes since it was counted are exactly
// the inserts of these hands' rows (its generation plus their row count is
// the current one); after anything else (a deletion, a rewrite, a hand left
// out) it stays stale for the recount. One grouped statement per source
// counts up to 128 statistics (every one of a source) over the hands; each
// stays prepared for the same bodies. Used under the store lock only, and destroyed before its
// connection closes.
class ImportCounts {
public:
    explicit ImportCounts(analytics::Analytics& engine);
    ImportCounts(const ImportCounts&) = delete;
    ImportCounts& operator=(const ImportCounts&) = delete;
    ~ImportCounts();

    // Returns how many statistics were advanced.
    int64_t add(const std::vector<int64_t>& row_ids);

private:
    struct Prepared;
    analytics::Analytics* engine_;
    std::map<std::string, std::unique_ptr<Prepared>, std::less<>> statements_;
};

}  // namespace qm::account_counts
