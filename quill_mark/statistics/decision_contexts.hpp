#pragma once
// The statistics engine's reach into decision contexts. The record, its SQL
// conjunct, its HUD fingerprint and its coverage belong to the conditions
// subsystem, and a context's prior line to the prior-line subsystem, both
// ranked above this engine; each installs itself here once at start-up.
// Until then the defaults refuse, so a context is neither saved nor counted.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/statistics/statistic_coverage.hpp"

namespace qm::decision_contexts {

using nlohmann::json;
using statistic_coverage::Account;
using statistic_coverage::CoverageOptions;

inline constexpr const char* NOT_SAVED = "Decision contexts are not available in this build; no revision was saved";
inline constexpr const char* NOT_EVALUATED = "Decision-context statistics are not available in this version of Quillmark";
inline constexpr const char* NOT_COUNTED =
    "Decision-context statistics cannot be counted by the HUD before decision-context projections exist";

class DecisionContexts {
public:
    virtual ~DecisionContexts() = default;
    // The clean record of a submitted context.
    virtual json normalize(const json& value);
    // The clean context of a whole clean definition, checked against it.
    virtual json validate_definition(const json& definition);
    // One boolean conjunct over the source alias `s`, its values appended to
    // `args`; "1=1" without a context. `event_index` is the anchor column a
    // caller already computed (else the anchor is located here).
    virtual std::string condition(core::Connection& db, const json& definition, std::vector<core::SqlValue>& args,
                                  std::string_view alias, const std::optional<std::string>& event_index);
    // The anchor event index of source row `alias` as an SQL expression.
    virtual std::string anchor_index(const json& definition, std::string_view alias);
    // Whether the research projection the conjunct reads is ready.
    virtual bool available(core::Connection& db);
    // The dependency receipt of the HUD counts; nullopt without a context.
    virtual std::optional<json> fingerprint(core::Connection& db, const json& definition);
    // Sets the result's coverage packet and withholds values not ready.
    virtual void coverage(analytics::Analytics& engine, json& result, const json& definition, const json& filters,
                          const CoverageOptions& options);
    // One packet per listed account, in list order.
    virtual std::vector<std::pair<Account, json>> account_coverage(analytics::Analytics& engine,
                                                                   const json& definition, const json& filters,
                                                                   const std::vector<Account>& accounts,
                                                                   const CoverageOptions& options);
};

// What a context needs of its prior line.
class ContextLines {
public:
    virtual ~ContextLines() = default;
    // Raises unless prior lines (and opening proofs) can run on `db`.
    virtual void assert_storage(core::Connection& db);
    // The line's state scalar at the anchor `ctx` of hand `context_hand`:
    // 0 non-match, 1 match, 2 pending, 3 unavailable.
    virtual std::string compile(const json& line, std::vector<core::SqlValue>& args);
    // The current causal-wager generation; raises without its storage.
    virtual std::string causal_wager_generation(core::Connection& db);
    // The prior-line coverage packet of a context with a line.
    virtual json definition_coverage(analytics::Analytics& engine, const json& definition, const json& filters,
                                     const CoverageOptions& options);
    virtual std::vector<std::pair<Account, json>> account_coverage(analytics::Analytics& engine,
                                                                   const json& definition, const json& filters,
                                                                   const std::vector<Account>& accounts,
                                                                   const CoverageOptions& options);
};

DecisionContexts& decision_contexts();
// Replaces the implementation for the process (null restores the refusing
// default) and returns the previous one, null for the default.
DecisionContexts* install_decision_contexts(DecisionContexts* implementation);
ContextLines& context_lines();
ContextLines* install_context_lines(ContextLines* implementation);

// True when the definition carries a non-null decision_context.
bool has_context(const json& definition);

}  // namespace qm::decision_contexts
