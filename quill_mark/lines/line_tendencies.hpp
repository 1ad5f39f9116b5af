#pragma once
// Line tendencies: how one population's recorded choices in one betting
// round group into complete prior lines, and per line how often it folded,
// called or raised facing a certified wager (fold mode), or bet and raised
// below an explicit per-component holding cutoff (bluff mode).
//
// This module holds the first (final-round, full-line) report and what the
// whole family shares: the closed question, the component catalog and
// cutoff, the holding classification, the semantic line key with its
// admission, the pinned definition and the publication check. The newer
// report (`line_tendencies_v2`) runs the same engine with a selected round,
// a grouping and source commitments.

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/lines/line_commitments.hpp"
#include "quill_mark/spots/response_episodes.hpp"

namespace qm::report_service {
class ReportService;
}

namespace qm::line_tendencies {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using response_episodes::TypedSourceBag;
using CandidateRow = report_snapshots::Row;

inline constexpr std::string_view KIND = "line_tendencies";
inline constexpr std::array<std::string_view, 15> FIELDS = {
    "schema_version", "mode",   "filters", "population",       "cutoff",
    "opponent_position", "min_samples", "sort", "limit",        "offset",
    "selection",      "expected_dataset", "expected_database_epoch", "expected_source_revision",
    "expected_summary_hash"};
inline constexpr std::array<std::string_view, 3> SORTS = {"frequency_desc", "frequency_asc", "samples_desc"};
inline constexpr std::array<std::string_view, 10> COUNTERS = {
    "opportunities", "folds", "calls", "raises", "known", "bluff_candidates", "value_candidates", "unknown",
    "known_at_action", "later_reveal_unchanged"};
inline constexpr int64_t MAX_SAFE = 9007199254740991;

// Closed-record refusals built from a label.
[[noreturn]] void incomplete(std::string_view label);
[[noreturn]] void invalid(std::string_view label);
// `value` is an object with exactly `names`, else "Choose the complete " + label.
void complete(const json& value, std::initializer_list<std::string_view> names, std::string_view label);
// A JSON integer (never a boolean or a fraction) in [low, high], else "Invalid " + label.
int64_t whole(const json& value, int64_t low, int64_t high, std::string_view label);
bool hex64(const json& value);
// A text among `names`.
template <std::size_t N>
bool one_of(const json& value, const std::array<std::string_view, N>& names) {
    return value.is_string() &&
           std::find(names.begin(), names.end(), value.get_ref<const std::string&>()) != names.end();
}
// Text of 1 to `high` characters, none below code point 32.
bool plain_text(const json& value, std::size_t high);
// Null or the empty text: a filter that selects nothing.
bool empty_text(const json& value);
bool position_label(const json& value);
// The index of a position label in first-round order, or -1.
int position_rank(std::string_view label);

// The question of one route (`hands` true on ".../hands"): the filter map
// (every filter field, an account population's room and player set), or
// AnalyticsError with the first failing rule; the filter parser and alias
// revision check raise their own errors.
json request(const json& body, bool hands);
// `request` plus expected_dataset, expected_database_epoch and a non-null
// expected_source_revision, for the HTTP layer's checks before a reader.
json admission(const json& body, bool hands);
// The filter map of a valid question with its database context added.
json admitted(json filters, const json& body);

// The words one route's population refusals use; the checks are the same
// for every report of this family.
struct PopulationWords {
    std::string_view not_object;    // the population is not an object
    std::string_view account;       // room or player not 1 to 160 plain characters
    std::string_view alias_id;      // not a saved-item id
    std::string_view alias_player;  // an alias with a single-player filter
    std::string_view other_kind;    // neither an account nor an alias
};
// The filter map for `population` over the request's `filters` (`parsed`
// is their parse): an account's room and player pinned (AnalyticsError
// "The account and filters disagree" when a filter names another), an
// alias's revision checked and the parse kept.
json population_filters(const json& population, const json& filters, const json& parsed,
                        const PopulationWords& words);

// {variant, ruleset_id, final_round, components}; "Choose a supported pure
// draw game" for anything but the twelve games.
json catalog(std::string_view variant);
// The normalised component cutoff (thresholds in catalog order).
json cutoff(const json& value, std::string_view variant);
// {classification, detail}: "value_candidate" when any threshold matches a
// known holding, "bluff_candidate" when none does, "unknown" for any holding
// the classifier does not know completely.
json classify_holding(const json& context, std::string_view variant, const json& cutoff);
// Whether a later-reveal observation certifies the cards held at event
// `event_index` of betting round `round`: a show or terminal summary after
// it, no positive draw between, classified "unchanged_complete".
bool certified_reveal(const json& observation, int64_t event_index, int64_t round);
// A holding its evidence leaves unknown, with the basis and reason why.
json unknown_holding(json detail, const char* basis, json reason);
// A certified later reveal's classification with its basis, its reason when
// the cards could not be classified, and the observation behind it.
json revealed_holding(json classified, json observation);

// The definition record and its pin.
const json& contract();
const std::string& definition_hash();
// The live generations a result of `mode` must still carry.
json live_generations(core::Connection& db, bool bluffs);
// AliasScopeConflict "Line decision, wager or holding evidence changed;
// refresh the exact question" unless the result's generations and
// definition still hold.
void assert_publication(core::Connection& db, const json& result);

// ---- Semantic line keys and admission ----

struct Outcome {
    std::string state;  // "eligible", "excluded", "calculating", "unavailable"
    std::optional<std::string> reason;
    json key;          // the version-1 key of an eligible decision
    bool eligible() const { return state == "eligible"; }
};

// The positions of a hand's participants, read once per hand.
struct Participants {
    int64_t hand_row_id = -1;
    std::vector<std::array<json, 3>> rows;  // player, position, seat, by seat then player
    std::optional<core::Statement> select;
    const json* position(const std::string& player) const;
};
void read_participants(core::Connection& db, int64_t hand_row_id, Participants& into);

// Admission of one candidate decision against its hand's bag. `round` is
// the selected round (the final round in version 1); `zero` selects the
// pre-draw rules of round 0.
Outcome line(const CandidateRow& row, const TypedSourceBag& bag, const Participants& participants, bool bluffs,
             int64_t round, const json& opponent_position, bool zero = false);

// The replay target of one bag event and the named table context of a sample.
json target(const response_episodes::Event& event);
json source_table(const CandidateRow& row, const TypedSourceBag& bag, const Participants& participants);

// ---- The report ----

// Hooks through which later parts observe one pass of the newer report.
struct Hooks {
    // (every line row by line_id, ranked lines) -> the page offset.
    std::function<json(const json& by_id, const json& ranked)> page_selector;
    // Called for each admitted decision after it was counted, with its
    // line id. The bag is the report's own (a response classifier caches
    // its round certificates in it).
    std::function<void(const CandidateRow& row, TypedSourceBag& bag, const json& key, const std::string& line_id,
                       const std::string& classification, const json& full_prefix, const json& holding)>
        member_sink;
};

// The first report: final round, full line, no commitments.
ordered_json report(const report_service::ReportService& service, const json& body, bool hands);

namespace detail {
// One source decision of a hands page, with the hand it belongs to.
struct Sample {
    json decision;
    json target;
    int64_t hand = 0;
    std::string player;
    std::string line_id;
    line_commitments::Identity identity;
};
// The source decision record of one admitted decision (`version` 2 adds
// its full prefix and source order; the caller adds the prefix proof).
Sample source_decision(const CandidateRow& row, const TypedSourceBag& bag, const Participants& participants,
                       const json& key, const std::string& line_id, const std::string& classification,
                       const json& holding, const json& full_prefix, int version);
struct HandsPage {
    json ids = json::array();
    json hands = json::array();
};
// The hands page of samples in their collection order: each hand's list
// row with its source decisions, replay targets, members and net.
HandsPage hands_page(const report_service::ReportService& service, const std::vector<Sample>& samples);

// The engine both reports run. `version` 2 reads `round` and `grouping`
// from the body and commits each line to its source members.
ordered_json run(const report_service::ReportService& service, const json& body, bool hands, int version,
                 const Hooks& hooks);
}  // namespace detail

}  // namespace qm::line_tendencies
