#pragma once
// What the results, profit series and overview reads share: the filter
// parsing with the recorded-hero default, the selection stages ending in
// `result_rows`, the row reader that maps SQLite's integer overflow and the
// schema-1 group selector.

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/statistics/scope_compiler.hpp"

namespace qm::results::detail {

using Check = std::function<void()>;

inline constexpr std::string_view IDENTITY[] = {"room",       "player",   "family",     "variant",
                                                "ruleset_id", "currency", "unit_scale", "betting"};
inline const std::string IDENTITY_COLUMNS = "room,player,family,variant,ruleset_id,currency,unit_scale,betting";

// The filter keys of `params` parsed, with hero_only forced on when no
// player is named; the guard applied.
query_filters::QueryFilters report_filters(const nlohmann::json& params);

// The result_rows stage options beyond the filters.
struct Stage {
    bool position = false;             // carry the position column
    std::set<std::string> extra = {};    // further participant columns
    std::set<std::string> derived = {};  // derived columns of the catalogue
    nlohmann::json identities = nullptr;
    bool copied = true;  // false: folded into its one reader instead of copied
    // false: the reader tests each hand's status itself, once per hand
    // rather than once per row (kept under a hand floor, which counts only
    // complete hands).
    bool complete = true;
};

// The chain ending in `result_rows`: complete hands only, the account
// threshold of `min_hands` counted over the whole selection.
scope_compiler::CompiledScope result_rows(const query_filters::QueryFilters& filters, const Stage& stage);

// Whether the money sums can stand for the rows these filters select.
bool summable(const query_filters::QueryFilters& filters);

// The selection's money sums of `table` (the money sums, or those by stakes)
// as `summed_rows` (each row adds `hands` rows), under the rows' own account
// threshold.
scope_compiler::CompiledScope summed_rows(const query_filters::QueryFilters& filters,
                                          std::string_view table = "account_money_sums");

// `filters` narrowed to the account and game a group fixes, without
// changing which rows they select once the group's own test follows: only
// filters left open are set, and betting and position, which split an
// account, only without a hand floor (it counts the whole account).
query_filters::QueryFilters group_filters(query_filters::QueryFilters filters, const nlohmann::json& group);

// Whether the hand of row alias `row` is complete (a test on its narrow
// identity entry).
std::string complete_hand(std::string_view row);

// Reads the rows of a statement whose last column is a JSON object, calling
// `check` before, between rows and after. SQLite's "integer overflow" becomes
// the results' own refusal.
std::vector<nlohmann::json> rows(core::Connection& db, const std::string& sql,
                                 const std::vector<core::SqlValue>& values, const Check& check);

// Runs `body` and maps SQLite's integer overflow to the results' refusal.
void overflow_guarded(const std::function<void()>& body);

// The validated copy of a schema-1 selector of mode `by` ("position" or
// "blind"), or of a JSON text holding one.
nlohmann::json group_selector(const nlohmann::json& raw, const std::string& by);

// Exact two-decimal rounding of 100 * bb_net / bb_samples (ties to even on
// the exact binary value); null without samples.
nlohmann::json rate(const nlohmann::json& bb_net, const nlohmann::json& bb_samples);

// Binds `values` from placeholder 1 on; returns the next index.
int bind_all(core::Statement& statement, const std::vector<core::SqlValue>& values);

}  // namespace qm::results::detail
