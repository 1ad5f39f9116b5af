#pragma once
// Single-draw sizing: the pure measures both sizing reports share (games and
// value cutoffs, eight size buckets against the pot before the bet, the
// context record, the B/(P+2B) reference, Wilson bounds, percentages) and
// the sizing tells report: how often one profile's initial final-round bets
// were bluff candidates below the user's value cutoff, per size bucket.
//
// Sizes, buckets and references are exact integer fractions; reference sums
// are 50-digit decimals so that a bucket's mean does not drift with the
// number of bets. Only served percentages are rounded.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/spots/response_episodes.hpp"
#include "quill_mark/storage/queries/report_snapshots.hpp"

namespace qm::report_service {
class ReportService;
}

namespace qm::sizing_tells {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using response_episodes::TypedSourceBag;

inline constexpr std::string_view KIND = "single_draw_sizing_tells";
inline constexpr std::array<std::string_view, 2> PATHS = {"/api/players/sizing-tells",
                                                          "/api/players/sizing-tells/hands"};
inline constexpr int64_t MAX_SAFE = 9007199254740991;

struct Variant {
    std::string_view id;
    std::string_view cutoff_kind;
    int64_t rank_from;
    int64_t rank_to;
    int64_t max_draw;  // the holding size: a draw replaces at most every card
};
inline constexpr std::array<Variant, 4> VARIANTS = {{{"deuce_single", "low_max_high", 7, 14, 5},
                                                     {"ace_single", "low_max_high", 5, 13, 5},
                                                     {"badugi_single", "badugi_max_high", 4, 13, 4},
                                                     {"five_card_draw", "high_min_pair", 2, 14, 5}}};
// The variant's record, or null for any other game.
const Variant* variant_of(std::string_view id);

struct Bucket {
    std::string_view id;
    std::string_view label;
    int64_t lower_bps;
    std::optional<int64_t> upper_bps;
};
inline constexpr std::array<Bucket, 8> BUCKETS = {{{"pot_0_25", "0\u201325% pot", 0, 2500},
                                                   {"pot_25_40", "25\u201340% pot", 2500, 4000},
                                                   {"pot_40_60", "40\u201360% pot", 4000, 6000},
                                                   {"pot_60_85", "60\u201385% pot", 6000, 8500},
                                                   {"pot_85_115", "85\u2013115% pot", 8500, 11500},
                                                   {"pot_115_160", "115\u2013160% pot", 11500, 16000},
                                                   {"pot_160_225", "160\u2013225% pot", 16000, 22500},
                                                   {"pot_225_plus", "225%+ pot", 22500, std::nullopt}}};
inline constexpr std::array<std::string_view, 4> CLASSES = {"all", "bluff_candidate", "value_candidate", "unknown"};
inline constexpr std::array<std::string_view, 4> CONTEXT_FIELDS = {"own_draw", "opponent_draw", "opponent_position",
                                                                   "bet_timing"};
inline constexpr double CONFIDENCE_LEVEL = 0.95;
inline constexpr double WILSON_Z = 1.959963984540054;
inline constexpr int64_t DIRECTIONAL_MIN_BETS = 30;

// An exact positive fraction of two safe integers.
struct Fraction {
    int64_t num = 0;
    int64_t den = 1;
};
bool operator<(const Fraction& a, const Fraction& b);
// Correctly rounded, as an exact rational converts to a double.
double to_double(const Fraction& value);
// Whether `value` lies strictly above / below the exact fraction.
bool above(double value, const Fraction& reference);
bool below(double value, const Fraction& reference);
// A proportion served as a percentage: the double times 100, rounded to six
// places on the exact binary value, ties to even.
double percent(double proportion);

// The validated value cutoff {kind, rank} for the variant.
json cutoff(const json& value, std::string_view variant);
// The validated context record (four nulls for null); without a variant
// the five-card draw bounds apply.
json sizing_context(const json& value, std::optional<std::string_view> variant);
// B/(P+2B) for a positive safe bet and pot; AnalyticsError otherwise.
Fraction benchmark(int64_t amount, int64_t pot);
// The id of the bet's bucket by B x 10000 against lower and upper x P.
std::string_view bucket_for(int64_t amount, int64_t pot);
struct Wilson {
    double lower = 0;
    double upper = 1;
};
// The Wilson score bounds of `successes` in `total` trials at WILSON_Z:
// exactly 0 below with no success and exactly 1 above with every one.
Wilson wilson_interval(int64_t successes, int64_t total);
// {classification, detail}: "value_candidate" or "bluff_candidate" for a
// holding the classifier knows, "unknown" for anything else.
json classify_holding(const json& context, std::string_view variant, const json& cutoff);

// ---- The tells report ----

// The validated request's normalised filter map (an account population's
// room and player set); AnalyticsError with the first failing rule.
json request(const json& body, bool hands);
// `request` plus the database context the HTTP layer checks first.
json admission(const json& body, bool hands);
ordered_json report(const report_service::ReportService& service, const json& body, bool hands);

const json& contract();
const std::string& definition_hash();
// AliasScopeConflict unless the result's generations are the live ones and
// its definition is this one.
void assert_publication(core::Connection& db, const json& result);

// ---- What the responses report shares ----
namespace shared {

// Labels and messages of one report's request, which differ only in words.
struct Wording {
    std::string_view not_object;  // a population that is not an object
    std::string_view unknown_filters;
    std::string_view situation;
};
// The filter map checked for one supported single-draw game.
json game_filters(const json& filters, const Wording& wording);
// The population's filter map: an account's room and player pinned.
json population_filters(const json& population, const json& filters, const json& parsed, const Wording& wording);
// 1 to 2000 characters none of which is below code point 32.
bool source_pin(const json& value);

// The context a bet was made in, from its hand's events, and the events
// that prove it. `own` draws first, `other` second; `positioned` names the
// player whose position is read (through the bet itself when `through`);
// `checker` the only player whose earlier check makes "after_check".
struct Observed {
    json context;   // the four members
    json pointers;  // own_draw_event, opponent_draw_event, opponent_position_event, <checks>
};
Observed observe(const TypedSourceBag& bag, std::size_t at, const std::string& own, const std::string& other,
                 const std::string& positioned, bool through, const std::string& checker, int64_t max_draw,
                 std::string_view checks);
// Null when the observed context answers every requested member (in
// `order`), else {state, reason}: an unproved field before any mismatch.
std::optional<std::pair<std::string, std::string>> mismatch(const json& requested, const json& observed,
                                                            const std::vector<std::string>& order);
// Whether the player has exactly one draw before position `at`, in draw
// round 1; its event when so.
const response_episodes::Event* sole_draw(const TypedSourceBag& bag, std::size_t at, const std::string& player);

// A bucket's reference values: their 50-digit decimal sum and the exact
// smallest and largest.
class References {
public:
    References();
    ~References();
    References(const References&) = delete;
    References& operator=(const References&) = delete;
    References(References&&) noexcept;
    void add(const Fraction& value);
    int64_t count() const { return count_; }
    // The sum over the count at 28 significant digits, as text.
    std::string mean_text() const;
    const Fraction& min() const { return min_; }
    const Fraction& max() const { return max_; }

private:
    struct Sum;
    std::unique_ptr<Sum> sum_;
    int64_t count_ = 0;
    Fraction min_, max_;
};
// A decimal text to the nearest double.
double decimal_double(const std::string& text);
// 1 minus a decimal text, at 28 significant digits.
std::string complement_text(const std::string& text);

// "unavailable", "insufficient", "over", "under" or "overlap".
std::string comparison(int64_t n, bool unallocated, const Wilson& interval, const References& references);

// Tables a report reads, all of which must exist.
bool tables_exist(core::Connection& db, std::initializer_list<const char*> tables);
// The causal wager projection can answer (false when damaged).
bool causal_capable(core::Connection& db);
// AnalyticsError `missing` unless every table exists and the causal wager
// projection can answer.
void require_projections(core::Connection& db, std::initializer_list<const char*> tables, const char* missing);

// ---- Request and report steps whose rules are the same in both reports ----

// Exactly `fields`, or those and `context` ("Choose the complete " + label).
void request_members(const json& body, std::span<const std::string_view> fields, std::string_view label);
// The optional pins: a source revision text and a summary hash.
void check_pins(const json& body, const char* bad_source, const char* bad_summary);
struct SelectionWords {
    const char* needs_pins;  // a hands request without both pins
    const char* label;       // the selection's member set
    const char* choose;      // a bucket or classification not offered
    const char* limit;       // integer labels
    const char* offset;
    const char* report_route;  // a selection on the report route
};
// The hands route's selection of a bucket and one of `classes`; none on
// the report route.
void check_selection(const json& body, bool hands, std::span<const std::string_view> classes,
                     const SelectionWords& words);

// The bucket table as a definition records it: [id, label, lower, upper].
json bucket_table();
// A bucket row's identity members and its total.
json bucket_row(const Bucket& bucket, int64_t total);

// How the read bets counted: every one is eligible or refused under a
// state and reason.
struct Tally {
    int64_t bets = 0;
    int64_t eligible = 0;
    int64_t excluded = 0;
    int64_t calculating = 0;
    int64_t unavailable = 0;
    std::map<std::string, int64_t> reasons;
    void refuse(const std::string& state, const std::string& reason);
    int64_t unallocated() const { return calculating + unavailable; }
};

// The hands route's window over the matches of its selection, in cursor
// order.
class Page {
public:
    explicit Page(const json& selection);
    // Counts an eligible decision that matches the selection; true when it
    // falls inside the page.
    bool keep(std::string_view bucket, std::string_view classification);
    int64_t matches() const { return matches_; }

private:
    const json& selection_;
    int64_t matches_ = 0;
};

// Each hand's bag loaded once: the cursor's rows come grouped by hand.
class HandBags {
public:
    explicit HandBags(const report_service::ReportService& service);
    const TypedSourceBag& of(int64_t hand);

private:
    response_episodes::Loader loader_;
    int64_t hand_ = -1;
    TypedSourceBag bag_;
};

// AliasScopeConflict `moved` unless the result's generations are `live` and
// its definition hash is `definition_hash`.
void check_publication(const json& result, const json& live, const std::string& definition_hash, const char* moved);

// One sampled decision of a hand page.
struct Sample {
    int64_t hand = 0;
    std::string player;
    json decision;
    json target;  // player, event_index, kind, round, amount, draw_count, source_order
};
// The sample page: each hand's list row once, its decisions in sample
// order under `decisions_key` and the last under `last_key`, its replay
// targets, the sampled players' summed net, and initial-card previews.
// Returns {hands, ids}.
std::pair<json, json> sample_page(const report_service::ReportService& service, const std::vector<Sample>& samples,
                                  std::string_view decisions_key, std::string_view last_key);


using Row = report_snapshots::Row;
const core::SqlValue& cell(const Row& row, const char* name);
std::optional<int64_t> int_cell(const Row& row, const char* name);
// A sampled bet's proof: the row's source digest, the hand's causal wager
// header hashes and the bet's sole live opponent.
json bet_proof(const Row& row, const TypedSourceBag& bag, const std::string& opponent);

// {state, reason} of a bet that does not count.
using Refusal = std::pair<std::string, std::string>;
// The bag must be known and hold the bet's event as the decision fact
// recorded it (else `changed`).
std::variant<const response_episodes::Event*, Refusal> bet_event(const Row& row, const TypedSourceBag& bag,
                                                                 const char* changed);
// The proofs of an initial bet against its sole live opponent: no earlier
// price, exact size arithmetic, both stacks (an opponent short of the bet
// is excluded with `short_opponent`, a bettor's stack that disagrees is
// `bettor_stack`), and each player's sole draw.
std::optional<Refusal> bet_proofs(const Row& row, const TypedSourceBag& bag, const response_episodes::Event& bet,
                                  const std::string& opponent, const char* short_opponent, const char* bettor_stack);

// The database and source a report answers for, and its members.
struct Frame {
    json epoch;
    std::string source_revision;
    json pairs;
    json alias;
};
struct FrameWords {
    const char* moved_database;
    const char* no_source;
    const char* moved_source;
};
Frame frame(const report_service::ReportService& service, const json& body, const FrameWords& words);

// Streams the rows of `select` (over the compiled scope of the members and
// the stages `tail` adds) to `process`, checking the snapshot before each;
// returns the distinct hands of the stage `scope`.
int64_t scan(report_snapshots::ReportSnapshot& snapshot, core::Connection& db, const json& filters, const Frame& frame,
             const std::string& tail, const std::string& scope, const std::string& select,
             const std::function<void(const Row&)>& process);

struct Summary {
    json definition;
    std::string request_hash;
    std::string summary_hash;
    // What the summary covers besides the hashes, as the report serves it.
    json context, generations, coverage, buckets;
};
// The definition, request and summary hashes; AliasScopeConflict `moved`
// when the body pins another summary.
Summary summarize(int version, const std::string& definition_hash, const json& criterion, const json& filters,
                  const json& body, const std::string& dataset, const Frame& frame, json context, json generations,
                  json coverage, json buckets, const char* moved);
// A report's first members, `schema_version` to `filters`.
ordered_json open_report(std::string_view kind, const report_service::ReportService& service, const Frame& frame,
                         const json& body, const json& filters);
// Appends `context` to `buckets` from the summary, the sample page and the
// closing members.
void close_report(ordered_json& result, const report_service::ReportService& service, const json& body,
                  const Frame& frame, const Summary& summary, const json& boundaries,
                  const std::vector<Sample>& samples, int64_t matches, std::string_view decisions_key,
                  std::string_view last_key);

}  // namespace shared

}  // namespace qm::sizing_tells
