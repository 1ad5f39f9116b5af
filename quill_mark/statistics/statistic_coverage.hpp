#pragma once
// Coverage of statistics over projected evidence: how many selected
// player-hands of the statistic's own population have current known rows,
// are still pending or are unavailable, as a CoverageRecord; a value whose
// evidence is not all known is withheld. A missing row is pending, never a
// zero. One counting statement on the caller's connection, inside the
// transaction or snapshot the statistic was evaluated in.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/statistics/projected_evidence.hpp"
#include "quill_mark/statistics/query_filters.hpp"

namespace qm::statistic_coverage {

// The evaluation options the population shares with the statistic.
struct CoverageOptions {
    bool participated_only = false;
    bool reviewed_ownership = false;
    nlohmann::json hand_ids = nullptr;
    nlohmann::json identities = nullptr;  // null, or [{"room", "player"}]
};

// One projection the definition reads and the evidence rows it reads there.
struct Part {
    const projected_evidence::Projection* projection = nullptr;
    std::vector<std::string> evidence;
};

// What the counting statement joins and how the record is labelled; no
// parts when the definition reads no projected field.
struct Plan {
    std::vector<Part> parts;
    std::string kind;
    std::string reason;
    std::vector<std::string> families;
    // Draw-outcome fields are read: each player-hand of the outcome
    // population (a recorded first draw when `first_draw`, else taking part)
    // needs a known terminal. Alone it is the provider's own record (no
    // kind); with projected parts the record is "composed".
    bool outcome = false;
    bool first_draw = false;
    std::vector<std::string> components;
    // Some provider concerns the definition.
    bool concerns() const { return outcome || !parts.empty(); }
};
Plan plan(const nlohmann::json& definition);

struct Counts {
    int64_t total = 0;
    int64_t known = 0;
    int64_t unavailable = 0;
};

using Account = std::pair<std::string, std::string>;  // (room, player)

// The classified player-hands of the plan's population; by account when
// `by_account`, else under one empty key.
std::map<Account, Counts> count(analytics::Analytics& engine, const Plan& plan,
                                const query_filters::QueryFilters& filters, const CoverageOptions& options,
                                bool by_account);

// The CoverageRecord of those counts (pending is the remainder).
nlohmann::json record(const Counts& counts, const Plan& plan);

// Nulls the result's value (when it has one) and every group's value.
void withhold(nlohmann::json& result);

// The records of the coverage providers that concern the definition, in
// dispatch order, ending at the first that is not "ready".
std::vector<nlohmann::json> coverage_parts(analytics::Analytics& engine, const nlohmann::json& definition,
                                           const query_filters::QueryFilters& filters,
                                           const CoverageOptions& options = {});
// Attaches the last part and withholds the value unless it is "ready".
void attach(nlohmann::json& result, const std::vector<nlohmann::json>& parts);
// How many providers concern the definition.
std::size_t providers(const nlohmann::json& definition);
// The parts of the union of two disjoint sets of player-hands from the parts
// of each: counts summed, states recomputed, the list ended where the union
// is first not "ready"; nullopt when a record is not a counted one.
std::optional<std::vector<nlohmann::json>> add_parts(const std::vector<nlohmann::json>& kept,
                                                     const std::vector<nlohmann::json>& more);

// Whether the definition's only coverage is its continuation rounds over a
// ready projection, or its draw outcome alone: an evaluation then counts it
// in its own statement, over scope rows that carry each round's state
// (`ScopeOptions::continuation_states`) or the outcome fields
// (`scope_counts_fields`), instead of selecting the rows and computing
// their evidence again.
bool counted_in_scope(analytics::Analytics& engine, const nlohmann::json& definition);
// The derived fields that count reads beyond the definition's own.
std::set<std::string> scope_counts_fields(const nlohmann::json& definition);
// That count over the chain's `eligible`: one row, the JSON array [total,
// known, unavailable]; the families it binds are appended to `values`.
std::string scope_counts_sql(const nlohmann::json& definition, std::vector<core::SqlValue>& values);

// The coverage dispatch every scalar evaluation and sample page runs:
// attaches the record of the first provider that concerns the definition
// and withholds the value unless its state is "ready"; leaves a result
// untouched when no provider does.
void continuation_coverage(nlohmann::json& result, analytics::Analytics& engine, const nlohmann::json& definition,
                           const query_filters::QueryFilters& filters, const CoverageOptions& options = {});

}  // namespace qm::statistic_coverage
