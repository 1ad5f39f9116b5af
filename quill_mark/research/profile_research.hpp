#pragma once
// Research that starts from one positional breakdown: the request carries
// the breakdown's immutable pin (`profile_selection`) and the positional
// allocation owns the root population, so every research refinement only
// narrows it. Any change of filters, statistic, alias, database or source
// sends the user back to the breakdown.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/statistics/analytics.hpp"

namespace qm::report_service {
class ReportService;
}

namespace qm::profile_research {

using nlohmann::json;

inline constexpr std::array<std::string_view, 9> FIELDS = {
    "filters",         "dimension",          "bucket", "statistic", "population", "schema_version",
    "expected_dataset", "expected_database_epoch", "expected_source_revision"};

// Population authorities a profile root never borrows.
inline constexpr std::array<std::string_view, 11> AUTHORITIES = {
    "scope",          "members",       "profile",        "alias_id",              "component",
    "binding_id",     "identities",    "alias_revision", "research_group",        "expected_hud_manifest",
    "expected_hud_manifests"};

// A deep copy of a valid `profile_selection`.
json normalize(const json& value);

// The normalised pin of a research request; refuses borrowed authorities
// and filters, statistic or pins that differ from it. Reads nothing.
json validate_params(const json& params);

// `validate_params` plus the snapshot checks on the report service.
json admit(const report_service::ReportService& service, const json& params);

// The research root: the positional chain with `evaluated` renamed
// `profile_evaluated`, followed by `profile_selected`, `evaluated` (the
// bucket's opportunities) and `anchors`.
struct Root {
    std::string sql;
    std::vector<core::SqlValue> args;
    json members;
    json pin;
};
Root prepare(core::Connection& db, analytics::Analytics& engine, const json& params, const json& definition);

// The research report or sample page (`hands`) decorated with the pin, its
// receipt (the bucket's and the base counters, the selected roots' totals)
// and the inventory of roots without a certified anchor; a sample page's
// hands also get their profile anchors, accounts and replay targets, and the
// inventory its own page of unanchored histories.
json attach(const report_service::ReportService& service, const json& params, json result, bool hands = false);

}  // namespace qm::profile_research
