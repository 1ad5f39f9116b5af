#pragma once
// Report filters and a few internal options compiled into one chain of
// common table expressions that ends with `eligible`: one row per selected
// player-hand. Callers append their own relations (", name AS (...)") and
// one final SELECT, so relation heads and column names are a textual
// contract. No filter value ever becomes SQL text; every value is bound, in
// placeholder order.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/statistics/query_filters.hpp"

namespace qm::scope_compiler {

inline constexpr std::size_t MAX_HAND_IDS = 64;
inline constexpr std::size_t MAX_PERSON_MEMBERS = 100;
inline constexpr std::size_t MAX_GROUP_MEMBERS = 1000;
inline constexpr std::size_t IDENTITY_TEXT_LIMIT = 160;

// The first-round opening fields computed by one join per player-hand.
inline constexpr std::string_view SET_BASED_FIELDS[] = {"hybrid_rfi", "hybrid_rfi_opportunity", "rfi",
                                                        "rfi_opportunity"};

struct CompiledScope {
    std::string sql;
    std::vector<core::SqlValue> values;
};

// Internal options, never taken from a client.
struct ScopeOptions {
    std::set<std::string> derived;                       // keys of DERIVED_COLUMNS
    nlohmann::json hand_ids = nullptr;                   // null, or at most 64 positive integers
    bool participated_only = false;
    bool reviewed_ownership = false;
    nlohmann::json identities = nullptr;                 // null, or [{"room", "player"}]
    std::optional<std::set<std::string>> projection;     // participant columns; none carries all
    // False for readers that never read the chain's hand_id: once SQLite
    // materialises the chain, each row would read its wide hand row for it.
    bool hand_id = true;
    // True for readers that read `eligible` once: the chain is folded into
    // the reader rather than copied twice, which SQLite does on its own.
    bool folded = false;
    // Each joined continuation round also carries its coverage columns
    // (`draw_continuation::round_state_columns`).
    bool continuation_states = false;
};

// The chain headed by the statement-local source events. AnalyticsError on
// every refusal of the filters or the options.
CompiledScope compile_scope(const query_filters::QueryFilters& filters, const ScopeOptions& options = {});
CompiledScope compile_scope(const nlohmann::json& filters, const ScopeOptions& options = {});

// The plain chain, without the source events.
CompiledScope compile_plain(const query_filters::QueryFilters& filters, const ScopeOptions& options);

// `scope` headed by the source events of the hands the same filters and
// options select (hand ids, participation, ownership, identities); the
// selection's values come first.
CompiledScope with_source_events(const CompiledScope& scope, const query_filters::QueryFilters& filters,
                                 const ScopeOptions& options);

// Every field a predicate names, through all, any and not.
std::set<std::string> referenced_fields(const nlohmann::json& predicate);

// The SELECT of a statistic's source relation over `eligible`: "participant"
// or "decision"; with a definition its rows are limited to its families.
// `decision_fields` are the decision-derived fields to compute (the
// definition's referenced ones when null). With `stored_lines` (the caller
// has admitted them) the stored post-draw line columns are joined.
std::string source_sql(std::string_view source, const nlohmann::json* definition = nullptr,
                       const std::set<std::string>* decision_fields = nullptr, bool stored_lines = false);

// The participant columns a report over that source carries.
std::set<std::string> report_projection(std::string_view source, const std::set<std::string>& referenced,
                                        const std::vector<std::string>& groups = {});

// The LIKE pattern of `q` with "\" as escape, and the test of one column
// (byte for byte through instr when `q` holds a NUL, which LIKE stops at).
struct TextSearch {
    explicit TextSearch(const std::string& q);
    std::string test(std::string_view column) const;
    std::string pattern;
    bool nul = false;
};

}  // namespace qm::scope_compiler
