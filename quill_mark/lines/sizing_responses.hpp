#pragma once
// Single-draw sizing responses: how one profile answered initial final-round
// bets it faced heads-up, per size bucket of the bet against the pot before
// the bettor put chips in. Fold, call and raise partition the eligible
// response opportunities; a missing response, a short call or an unproved
// price is a coverage reason, never a fold. References are the unraked
// zero-equity-bluff maximum fold frequency B/(P+B) and its complement.

#include <array>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/lines/sizing_tells.hpp"

namespace qm::report_service {
class ReportService;
}

namespace qm::sizing_responses {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using sizing_tells::Fraction;

inline constexpr std::string_view KIND = "single_draw_sizing_responses";
inline constexpr std::array<std::string_view, 2> PATHS = {"/api/players/sizing-responses",
                                                          "/api/players/sizing-responses/hands"};
inline constexpr std::array<std::string_view, 4> ACTIONS = {"all", "fold", "call", "raise"};

// B/(P+B) and P/(P+B) for a positive safe bet and pot; AnalyticsError
// otherwise.
Fraction fold_reference(int64_t amount, int64_t pot);
Fraction mdf_reference(int64_t amount, int64_t pot);

json request(const json& body, bool hands);
json admission(const json& body, bool hands);
ordered_json report(const report_service::ReportService& service, const json& body, bool hands);

const json& contract();
const std::string& definition_hash();
// AliasScopeConflict unless the result's generations are the live ones and
// its definition is this one.
void assert_publication(core::Connection& db, const json& result);

}  // namespace qm::sizing_responses
