#pragma once
// Many statistics over one population at once, each answering exactly what
// evaluating it alone answers; batching only saves statements.
//  - evaluate_full_many: full results of up to 64 pinned definitions plus
//    the observed participant hands. Compatible definitions share one scope,
//    one decision join and per-cluster aggregates in a single statement; past
//    the batching bounds or SQLite's limits each is evaluated alone.
//  - evaluate_many: totals of up to 64 ids, one statement per source.
//  - evaluate_many_by_account: totals of up to four percentage statistics
//    for every account of an exact inventory, one grouped statement per
//    source plus coverage per statistic.
//  - evaluate_population_by_account: the same for every account of a
//    population, with the population's inventory, read in one pass.
//  - HandCounts: the reviewed counts of one stored hand for each of its
//    accounts, one grouped statement per source, kept prepared across hands.
// Every entry point runs inside the opponent-group guard. Nothing is cached;
// the caller owns the connection, its snapshot and its cancellation.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/statistics/analytics.hpp"

namespace qm::statistic_batches {

inline constexpr std::size_t MAX_DEFINITIONS = 64;
inline constexpr std::size_t MAX_ACCOUNT_STATISTICS = 4;
// Beyond these a batch is evaluated one definition at a time.
inline constexpr std::size_t BATCH_DEFINITIONS = 16;
inline constexpr std::size_t BATCH_CLUSTERS = 8;
inline constexpr int64_t SQL_LENGTH_CEILING = 1048576;

// The connection's limits that bound one batch statement.
struct SqlLimits {
    int64_t parameters = 900;
    int64_t compound_terms = 500;
    int64_t columns = 2000;
    int64_t length = 1048576;
};
SqlLimits read_limits(core::Connection& db);

struct FullManyOptions {
    nlohmann::json sample_limit = 500;
    nlohmann::json sample_offset = 0;
    bool participated_only = false;
    bool reviewed_ownership = false;
    std::function<void()> check;  // none: no check
};

// {"statistics": one full result per definition in request order,
//  "observed_hands": n}. `definitions` are resolved bodies pinned by id and
// version.
nlohmann::json evaluate_full_many(analytics::Analytics& engine, const nlohmann::json& definitions,
                                  const nlohmann::json& filters, const FullManyOptions& options = {});

struct ManyOptions {
    nlohmann::json hand_ids = nullptr;
    bool participated_only = false;
    bool reviewed_ownership = false;
    nlohmann::json identities = nullptr;
    nlohmann::json versions = nullptr;  // null, or {id: exact version}
};

// {id: totals record} for each distinct id (an expression id: its
// expression result).
nlohmann::json evaluate_many(analytics::Analytics& engine, const nlohmann::json& definition_ids,
                             const nlohmann::json& filters, const ManyOptions& options = {});

using Account = std::pair<std::string, std::string>;  // (room, player)

// For every inventory account, {id: totals record}; accounts without
// selected hands keep zero opportunities and a null value.
std::map<Account, nlohmann::json> evaluate_many_by_account(analytics::Analytics& engine,
                                                           const nlohmann::json& definition_ids,
                                                           const nlohmann::json& filters,
                                                           const nlohmann::json& accounts,
                                                           const nlohmann::json& versions);

// The accounts of the population `filters` select, read in one pass over the
// participant scope. `totals` holds the population's `candidate_accounts`,
// `player_hands` (eligible rows) and `unique_hands` as read. A population of
// more than `cap` accounts is only counted: `accounts`, `hands` and
// `records` stay empty and no statistic is summed. Otherwise `accounts`
// lists every account in binary (room, player) order, each {room, player,
// player_hands, first_hand, last_hand} as read, `hands` each account's hand
// row ids (one per eligible row, in no order) and `records` what
// evaluate_many_by_account answers for that inventory.
struct AccountPopulation {
    nlohmann::json totals;
    std::vector<nlohmann::json> accounts;
    std::vector<std::vector<int64_t>> hands;
    std::map<Account, nlohmann::json> records;
};
AccountPopulation evaluate_population_by_account(analytics::Analytics& engine, const nlohmann::json& definition_ids,
                                                 const nlohmann::json& filters, const nlohmann::json& versions,
                                                 std::size_t cap);

// Hits and opportunities of each ordinary definition (in order) for every
// account of `identities` under the live-HUD ownership restriction: one
// statement per source, grouped by account. Accounts without rows are absent.
using Counts = std::vector<std::pair<int64_t, int64_t>>;  // (hits, opportunities)
std::map<Account, Counts> reviewed_counts_by_account(analytics::Analytics& engine,
                                                     const std::vector<nlohmann::json>& definitions,
                                                     const nlohmann::json& filters, const nlohmann::json& identities);

// One participant account of a hand as its scope columns name it, with the
// (hits, opportunities) of each definition, in order.
struct HandAccount {
    std::string room, family, variant, ruleset_id, betting, currency, player;
    int64_t unit_scale = 0;
    Counts counts;
};

// Hits and opportunities of ordinary definitions on one stored hand, for each
// participant account the live-HUD restriction of `room` admits: what a
// reviewed evaluation of that hand alone over the account's exact scope
// (room, family, variant, ruleset, betting, currency, unit scale, player; no
// game kind) counts. One statement per source and at most 64 definitions,
// prepared on first use and kept; each later hand only binds its row id.
// Runs no coverage and no opponent-group guard: the caller passes only
// definitions without captured groups or decision contexts. The owner calls
// `clear` whenever the schema or the definitions may have changed, and
// destroys it before the connection closes.
class HandCounts {
public:
    explicit HandCounts(analytics::Analytics& engine);
    HandCounts(const HandCounts&) = delete;
    HandCounts& operator=(const HandCounts&) = delete;
    ~HandCounts();

    std::vector<HandAccount> operator()(const std::vector<const nlohmann::json*>& definitions,
                                        const std::string& room, int64_t hand_row_id);
    void clear();
    // Statements prepared since construction (tests: a later hand prepares none).
    int64_t prepared() const { return prepared_count_; }

private:
    struct Prepared;
    analytics::Analytics* engine_;
    std::map<std::string, std::unique_ptr<Prepared>, std::less<>> statements_;
    int64_t prepared_count_ = 0;
};

}  // namespace qm::statistic_batches
