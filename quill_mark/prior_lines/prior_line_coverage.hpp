#pragma once
// Coverage of a statistic whose decision context carries a prior line: how
// many anchors of its population are decided (known), pending or
// unavailable, for the whole context and separately for the line. The
// conditional value may be shown only when every anchor is decided.

#include <cstdint>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/statistics/statistic_coverage.hpp"

namespace qm::prior_line_coverage {

using nlohmann::json;
using statistic_coverage::Account;

inline constexpr const char* BASIS =
    "One original opportunity anchor; recorded prefix events are strictly earlier. Definite assignments dominate "
    "unknown alternatives; no possible full chain is a known nonmatch. Complete digest-bound source stream required.";

// The anchors by the line's state.
struct LineCounts {
    int64_t total = 0;
    int64_t matched = 0;      // state 1
    int64_t nonmatching = 0;  // state 0
    int64_t pending = 0;      // state 2
    int64_t unavailable = 0;  // state 3
};

// The decided partition of anchors and of their player-hands.
struct Partition {
    int64_t decisions = 0, known = 0, unavailable = 0;
    int64_t hands = 0, known_hands = 0, unavailable_hands = 0;
};

// The members every decision-context coverage packet starts with: version,
// kind, projection version, state and the two partitions.
json partition_packet(const Partition& p);

// The nested `prior_line_coverage` packet of those counts.
json coverage_packet(const LineCounts& counts);

// The decision-context coverage packet of `definition` over `filters`.
// Contexts the composed condition coverage owns (schemas 5, 7 and 8, and
// any with a holding classifier or holding group) are handed to it.
// Storage and context errors are AnalyticsErrors.
json definition_coverage(analytics::Analytics& engine, const json& definition, const json& filters,
                         const statistic_coverage::CoverageOptions& options = {});

// The same per account, one packet for every listed account in list order
// (zero counts and "ready" for an account without anchors).
std::vector<std::pair<Account, json>> account_coverage(analytics::Analytics& engine, const json& definition,
                                                       const json& filters, const std::vector<Account>& accounts,
                                                       const statistic_coverage::CoverageOptions& options = {});

}  // namespace qm::prior_line_coverage
