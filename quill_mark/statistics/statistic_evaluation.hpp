#pragma once
// One statistic evaluated over the population a report's filters select:
// counts per identity group, totals and value, and one page each of the
// hands that hit, that were opportunities and (ratios) that missed, all
// from one statement. Also the pages of contributing hands alone, the page
// of selected hands, and the checked scope on an engine's connection (its
// storage admission and the stored opening-flag read path).

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/statistics/scope_compiler.hpp"
#include "quill_mark/statistics/statistic_coverage.hpp"
#include "quill_mark/statistics/statistic_expressions.hpp"

namespace qm::statistic_evaluation {

using scope_compiler::CompiledScope;
using scope_compiler::ScopeOptions;

inline constexpr int64_t MAX_PAGE = 500;
inline constexpr const char* GROUPING_NOTE =
    "Room, family, variant, ruleset, currency, source units and player identity remain separate in groups.";

// The scope valid on the engine's connection and snapshot: filter storage
// admitted (the engine's check may run), then compiled, through the stored
// opening flags where they are trusted.
CompiledScope scope(analytics::Analytics& engine, const query_filters::QueryFilters& filters,
                    const ScopeOptions& options = {});

// {"ids": one page of selected hand row ids, newest first, "total"}.
nlohmann::json filter_hands(analytics::Analytics& engine, const nlohmann::json& filters,
                            const nlohmann::json& limit = 100, const nlohmann::json& offset = 0);

// The page of `filter_hands` over a compiled scope; `player`, when the scope
// is that one player's, lets the page walk that player's hands newest first
// instead of sorting them all.
nlohmann::json filtered_page(analytics::Analytics& engine, const CompiledScope& compiled, int64_t limit,
                             int64_t offset, const std::string& player = {});

struct EvaluationOptions {
    nlohmann::json version = nullptr;
    nlohmann::json sample_limit = 500;
    nlohmann::json sample_offset = 0;
    bool participated_only = false;
    bool reviewed_ownership = false;
};

// A StatisticResult (or, for an expression, the expression evaluator's
// result).
nlohmann::json evaluate(analytics::Analytics& engine, const nlohmann::json& definition_id,
                        const nlohmann::json& filters, const EvaluationOptions& options = {});

// A StatisticResult with its members in their documented order, as replies
// write it; members it does not document follow in code-point order.
nlohmann::ordered_json in_result_order(const nlohmann::json& result);

struct SampleOptions {
    nlohmann::json mode = "hits";
    nlohmann::json limit = 100;
    nlohmann::json offset = 0;
    nlohmann::json version = nullptr;
    bool participated_only = false;
    bool reviewed_ownership = false;
};

// One page of contributing hands: ids newest first, total, truncation.
nlohmann::json samples(analytics::Analytics& engine, const nlohmann::json& definition_id,
                       const nlohmann::json& filters, const SampleOptions& options = {});

// The pinned leaf and lineage of the slot `component` of an expression root.
statistic_expressions::ComponentContext component_context(analytics::Analytics& engine, const nlohmann::json& root,
                                                           const nlohmann::json& component);

// The page of one pinned component of an expression statistic: the sample
// page of the component's leaf (non-hits allowed), with its lineage
// (`expression_context`, `definition_hash`); `options.mode` null takes the
// pin's default.
nlohmann::json expression_component_samples(analytics::Analytics& engine, const nlohmann::json& definition_id,
                                            const nlohmann::json& component, const nlohmann::json& filters,
                                            const SampleOptions& options);

// The scope followed by the evaluation relations, without a final SELECT;
// `identities` (null, or exact {room, player} pairs) selects accounts and
// `columns` adds participant columns to `eligible`; without `hand_id` the
// chain carries no hand_id column; `hand_ids` (null, or at most 64 row ids)
// keeps only those hands.
CompiledScope evaluation_query(analytics::Analytics& engine, const nlohmann::json& definition,
                               const query_filters::QueryFilters& filters, bool participated_only = false,
                               bool reviewed_ownership = false, const nlohmann::json& identities = nullptr,
                               const std::set<std::string>& columns = {}, bool hand_id = true,
                               const nlohmann::json& hand_ids = nullptr, bool counted_coverage = false);

// The text appended to a compiled scope (", source AS (...), evaluated AS
// (...)") and the predicates' values; `shared` materialises `evaluated`;
// `stored_lines` as the source relation takes it. A definition with a
// decision context needs the connection its condition is compiled for.
CompiledScope evaluation_ctes(const nlohmann::json& definition, bool shared = false, bool stored_lines = false,
                              core::Connection* db = nullptr);

// The page of one sample mode over an evaluation query; `player`, when the
// query's scope is that one player's, lets the page walk that player's hands
// newest first instead of sorting them all.
nlohmann::json page_samples(analytics::Analytics& engine, const CompiledScope& query, const nlohmann::json& mode,
                            int64_t limit, int64_t offset, const nlohmann::json* definition = nullptr,
                            bool expression_non_hits = false, const std::string& player = {});

// The page of one sample mode walked down one player's hands newest first,
// when the query's scope is that player's (every hand when `player` is
// empty) and its `total` is known; none where the walk would not pay (a
// page past the first quarter, or a materialised chain without the
// definition and `filters` to test hands a group at a time), and the caller
// sorts instead. `filters` must be the query's and hold no window over
// other hands (the per-account counts' filters).
std::optional<nlohmann::json> walked_samples(analytics::Analytics& engine, const CompiledScope& query,
                                             const nlohmann::json& mode, int64_t limit, int64_t offset,
                                             int64_t total, const std::string& player,
                                             const nlohmann::json* definition = nullptr,
                                             bool expression_non_hits = false,
                                             const query_filters::QueryFilters* filters = nullptr);

// Whether the query's chain is built whole before it is read.
bool materialised_chain(const std::string& sql);

// ---- Shared with the batch evaluators --------------------------------------

// The payload rows of one evaluation statement, filed by kind ("group",
// "membership", "hit", "opportunity", "denominator" and their totals).
struct Payload {
    std::vector<nlohmann::json> groups;
    std::vector<nlohmann::json> memberships;
    std::set<int64_t> hit_ids, opportunity_ids, denominator_ids;
    int64_t hit_total = 0, opportunity_total = 0, denominator_total = 0;
    // The coverage counted in the statement itself (`statistic_coverage::
    // counted_in_scope`); without it `full_result` counts it.
    std::optional<statistic_coverage::Counts> coverage;

    void add(const std::string& kind, const core::SqlValue& value);
};

// The StatisticResult of one ordinary definition assembled from its payload,
// with its coverage attached (the engine's check runs per row).
nlohmann::json full_result(analytics::Analytics& engine, const nlohmann::json& definition, Payload& payload,
                           int64_t limit, int64_t offset, const query_filters::QueryFilters& filters,
                           bool participated_only, bool reviewed_ownership);

// The compiled chain with its own relations (`scoped`, `eligible`, `source`,
// `evaluated`) asked to stay inline (under the hint rule): a compound
// statement would otherwise materialise them with every column, hand ids
// read from the wide hand rows included.
std::string inline_chain(std::string sql);

// The definition's effective grouping, each field checked against the
// closed registry of group fields.
std::vector<std::string> group_columns(const nlohmann::json& definition);

// The key of the decision source's per-hand rows: the hand and the groups.
// Where every group field is read from the player-hand row, the player
// fixes the groups within a hand: the key is the hand and player, or the
// hand alone where the scope keeps one player (its rows, read in hand
// order, are then summed without a sort).
std::string hand_key(const std::vector<std::string>& groups, const query_filters::QueryFilters& filters);

// The sample page bounds: 1 to MAX_PAGE, and at least 0.
int64_t sample_limit(const nlohmann::json& value);
int64_t sample_offset(const nlohmann::json& value);

}  // namespace qm::statistic_evaluation
