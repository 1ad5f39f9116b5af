#pragma once
// Recorded 3-bet statistics: the pinned revisions of `three_bet` and
// `hybrid_three_bet` (version 3) and of `squeeze` (version 2). A 3-bet
// opportunity is the player's first opening-round fold, call or raise facing
// exactly one earlier positive opponent bet or raise, with chips and
// effective opponent funding above the call. Funding is read from the
// digest-bound stack-depth rows, never inferred: a hand without them is
// pending, irregular evidence unavailable, and either masks the rate through
// this provider's coverage.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/statistics/statistic_catalogue.hpp"
#include "quill_mark/statistics/statistic_coverage.hpp"

namespace qm::recorded_three_bet {

inline constexpr int64_t VERSION = 3;
inline constexpr std::array<std::string_view, 2> IDS = {"three_bet", "hybrid_three_bet"};
inline constexpr const char* BASIS =
    "Recorded first opening raise response and digest-bound predecision funding. Normal full fixed-limit third bets "
    "do not require documentary room-cap rules.";

// The game family and the field prefix of an identity in IDS.
std::string_view family(std::string_view ident);
std::string_view prefix(std::string_view ident);

// The four fragments of one candidate decision `event` of the player-hand
// `actor`: the candidate predicate (with the first-candidate rule when
// `first`), the joins that follow "FROM decision_facts <event>", the state
// CASE ("pending", "unavailable", "known") and the eligibility predicate.
struct Parts {
    std::string candidate;
    std::string joins;
    std::string state;
    std::string eligible;
};
Parts parts(std::string_view ident, std::string_view actor = "p", std::string_view event = "v3_choice",
            bool first = true);

// One column expression over `actor` (no alias clause): 1 or 0 for a known
// first candidate, null when the player-hand has a candidate that is not
// known or of another family, 0 when it has none.
std::string expression(std::string_view ident, bool hit, std::string_view actor = "p");

// The candidate predicate AND a correlated check that the participant
// family is the identity's, the state is known and the candidate eligible.
std::string opportunity_anchor(std::string_view ident, std::string_view actor = "s", std::string_view event = "cd",
                               bool first = true);

// The identities (IDS order) whose fields a definition's predicates name.
std::vector<std::string> used(const nlohmann::json& definition);

inline constexpr const char* EVIDENCE_MISSING =
    "Recorded 3-bet statistics need the stack-depth evidence that this database has not installed; restart "
    "Quillmark so it can build that evidence, then retry the statistic";
// Refuses, as an AnalyticsError with EVIDENCE_MISSING, to read these
// statistics on a database without the stack-depth tables they join.
void require_evidence(core::Connection& db);
// Whether a field is one of this provider's derived fields.
bool is_field(std::string_view field);

class RecordedThreeBet : public statistic_catalogue::StatisticProvider {
public:
    // three_bet 3, hybrid_three_bet 3, squeeze 2: pinned versions only.
    std::vector<nlohmann::json> definitions() const override;
    statistic_catalogue::Columns participant_columns() const override;
    std::vector<std::string> fields() const override;
};

const RecordedThreeBet& provider();

using statistic_coverage::Account;

// The CoverageRecord of the definition's one identity over the request's
// scope. ValueError unless the definition names exactly one identity.
nlohmann::json coverage(analytics::Analytics& engine, const nlohmann::json& definition,
                        const query_filters::QueryFilters& filters,
                        const statistic_coverage::CoverageOptions& options = {});
// The same per exact account, every listed account in order (an account
// without selected player-hands: zero counts, "ready").
std::vector<std::pair<Account, nlohmann::json>> coverage(analytics::Analytics& engine,
                                                         const nlohmann::json& definition,
                                                         const query_filters::QueryFilters& filters,
                                                         const std::vector<Account>& accounts,
                                                         const statistic_coverage::CoverageOptions& options = {});

}  // namespace qm::recorded_three_bet
