#pragma once
// Reports pooled over one saved alias: its exact (room, player) accounts
// each count once, a statistic is total hits over total opportunities
// across them (never an average of account rates), a history two accounts
// shared is listed once and its table rake counted once, and money stays in
// its own currency and integer unit scale. Person aliases also answer
// Sessions and the reviewed HUD value and sample paths. Every count and page
// is one statement over the compiled scope of the alias members; nothing is
// written and nothing is kept between calls.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/statistics/scope_compiler.hpp"

namespace qm::alias_reports {

using nlohmann::json;

inline constexpr int64_t MAX_PAGE = 200;
// Reviewed-ownership pages and HUD samples.
inline constexpr int64_t MAX_REVIEWED_PAGE = 500;
inline constexpr int64_t MONEY_GROUPS_MAX = 200;

// The per-account breakdown key.
inline constexpr std::array<std::string_view, 7> GROUPS = {"room",     "family",   "variant",   "ruleset_id",
                                                           "player",   "currency", "unit_scale"};

// The 26 statistics of the summary report: thirteen draw ids, then the same
// with "hybrid_" prefixed.
const std::array<std::string, 26>& core_statistics();

inline constexpr const char* SCOPE_NOTE =
    "Only validated complete hands for the explicitly selected saved room/player identities.";
inline constexpr const char* MONEY_BASIS =
    "Sum of selected account results. Currency and integer unit scale remain separate; no currency conversion or "
    "personal rake allocation.";
inline constexpr const char* OVERLAP_WARNING =
    "unique hands contain more than one selected alias account. Account results and player-hand/decision "
    "opportunities include each selected account once; history lists and table rake count each hand once. These "
    "accounts may have played against one another.";
inline constexpr const char* RATE_NOTE =
    "Combined rate is total hits divided by total opportunities across the selected accounts; percentages are never "
    "averaged.";
inline constexpr const char* RATIO_NOTE =
    "Sum numerator and denominator counts across the selected accounts before division; account ratios are never "
    "averaged.";
inline constexpr const char* EXPRESSION_NOTE =
    "Pool each component counter across these exact alias accounts before expression arithmetic; component "
    "coverages remain separate.";
inline constexpr const char* RESULT_BASIS =
    "Each history appears once. Net is the sum of its selected account results; members retain individual "
    "provenance.";
inline constexpr const char* SESSIONS_BASIS =
    "Explicit single-person alias accounts. Each exact room/player/table keeps its own session boundaries; currency "
    "and integer source units remain separate.";

// Answers already computed within one expression evaluation, by
// (definition id, version); each use gets an independent copy.
using Memo = std::map<std::pair<std::string, json>, json>;

struct StatisticRequest {
    json alias_id;
    json definition_id;
    json filters = json::object();
    json limit = 50;
    json offset = 0;
    json version = nullptr;
    json reviewed_ownership = false;
    json current_player = nullptr;
    json expected_alias_revision = nullptr;
    json component = nullptr;
    Memo* memo = nullptr;
};

struct HandsRequest {
    json alias_id;
    json filters = json::object();
    json limit = 50;
    json offset = 0;
    json statistic_id = nullptr;
    json mode = nullptr;  // "hits" unless given (a component's pin chooses its own)
    json version = nullptr;
    json reviewed_ownership = false;
    json current_player = nullptr;
    json expected_alias_revision = nullptr;
    json component = nullptr;
};

struct HudRequest {
    json alias_id;
    json scope;  // a complete HudScope with `player`
    json statistic_id;
    json version = nullptr;
    json limit = 50;
    json offset = 0;
    json mode = nullptr;
    json expected_revision = nullptr;
    json component = nullptr;
    bool sample = false;
    Memo* memo = nullptr;
};

class AliasReports {
public:
    // Without `initialize` (read-only snapshots) the saved-alias table is
    // probed: a missing table or column is AnalyticsError "Existing
    // saved-alias schema is required for read-only reports".
    explicit AliasReports(core::Connection& db, bool initialize = true, std::function<void()> check = {});

    analytics::Analytics& engine() const { return *engine_; }

    json report(const json& alias_id, const json& filters = json::object(), const json& limit = 50,
                const json& offset = 0, const json& expected_alias_revision = nullptr) const;
    json statistic(const StatisticRequest& request) const;
    json hands(const HandsRequest& request) const;
    json hud_statistic(const HudRequest& request) const;
    json sessions(const json& alias_id, const json& filters = json::object(), const json& limit = 50,
                  const json& offset = 0, const json& expected_revision = nullptr) const;
    json session_hands(const json& alias_id, const json& session_id, const json& filters = json::object(),
                       const json& limit = 50, const json& offset = 0, const json& expected_revision = nullptr,
                       const json& include_review = false) const;

    // The scope of the alias members followed by `source` and `evaluated`
    // (every source row flagged `opportunity` and `hit`) for one definition;
    // the definition's captured opponent groups must already be admitted.
    scope_compiler::CompiledScope evaluated(const json& members, const json& definition,
                                            const query_filters::QueryFilters& filters,
                                            bool reviewed_ownership) const;

private:
    void check() const;
    alias_scope::ResolvedAlias resolve(const json& alias_id, bool reviewed, const query_filters::QueryFilters& filters,
                                       const json& current_player, const json& expected) const;
    struct Admission {
        query_filters::QueryFilters parsed;
        bool reviewed = false;
        alias_scope::ResolvedAlias resolved;
        int64_t limit = 0;
        int64_t offset = 0;
    };
    template <class Request>
    Admission admit(const Request& request) const;
    json hands_body(const HandsRequest& request) const;

    core::Connection* db_;
    std::function<void()> check_;
    std::unique_ptr<analytics::Analytics> engine_;
};

// The reads of a request map (`id`, the report filters, `limit` 50 and
// `offset` 0 by default, `alias_revision` as the expected revision), as the
// report service and the store answer them; `mode` defaults to "hits" only
// without a component.
json report(const AliasReports& reports, const json& params);
HandsRequest hands_request(const json& params);
StatisticRequest statistic_request(const json& params);

}  // namespace qm::alias_reports
