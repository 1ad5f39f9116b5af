#pragma once
// Line tendency responses: for one captured version-2 line, what the
// opponents did in the same betting round after each original bet or
// raise (everyone folded, called without a raise, or faced a raise). The
// certified response classifier of the response episodes runs on the typed
// hand the line's report already verified; folds and calls stay in the
// counts as not applicable. Percentages use every original bet and raise
// as their denominator and are withheld until every one of them is known.
// A response Merkle tree over the members proves each shown member's
// response evidence.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"

namespace qm::report_service {
class ReportService;
}

namespace qm::line_tendency_responses {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

inline constexpr std::string_view KIND = "line_tendency_responses";
inline constexpr std::array<std::string_view, 3> OUTCOMES = {"all_opponents_folded", "called_without_raise",
                                                             "faced_raise"};
inline constexpr std::array<std::string_view, 4> STATES = {"known", "calculating", "unavailable", "not_applicable"};
inline constexpr std::array<std::string_view, 6> CLASSES = {"all_opponents_folded", "called_without_raise",
                                                            "faced_raise", "calculating", "unavailable",
                                                            "not_applicable"};
inline constexpr std::array<std::string_view, 4> ACTIONS = {"fold", "call", "raise", "bet"};

json request(const json& body, bool hands);
json admission(const json& body, bool hands);

// The accounting of one line's members.
struct Tally {
    // opportunities, wager_roots, known, calculating, unavailable,
    // not_applicable, wager_not_applicable
    std::map<std::string, int64_t> coverage;
    std::map<std::string, int64_t> root_actions;
    std::map<std::string, int64_t> outcomes;
    std::map<std::pair<std::string, std::string>, int64_t> reasons;  // (state, reason)
    Tally();
};
// Counts one member with its root action and certificate, or refuses an
// impossible pairing with AnalyticsError.
void record(Tally& tally, const std::string& root_action, const json& certificate);
// One row per outcome over every original bet and raise; percents only
// when every one of them is known.
json outcome_rows(const Tally& tally);
// The part of a result that `response_hash` covers (no percent).
json hash_payload(const json& result);

const json& contract();
const std::string& definition_hash();
// AliasScopeConflict "The line response definition changed; reopen the
// exact line", then the version-2 check on the parent's definition and the
// result's generations.
void assert_publication(core::Connection& db, const json& result);

ordered_json report(const report_service::ReportService& service, const json& body, bool hands);

}  // namespace qm::line_tendency_responses
