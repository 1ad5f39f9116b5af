// The pure sizing measures and the pieces both sizing reports share. Nothing
// here reads a hand history; the helpers read only a hand's verified bag,
// its list row and its participants' nets.

#include "quill_mark/lines/sizing_tells.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>

#include <boost/multiprecision/cpp_dec_float.hpp>
#include <boost/multiprecision/cpp_int.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/lines/line_explorer.hpp"
#include "quill_mark/lines/line_tendencies.hpp"
#include "quill_mark/projections/causal_wager_projection.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "quill_mark/statistics/queries.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/statistics/sampled_hands.hpp"
#include "quill_mark/statistics/scope_compiler.hpp"
#include "quill_mark/storage/hud_manifest.hpp"

namespace qm::sizing_tells {

using core::AnalyticsError;
using core::SqlValue;
using line_tendencies::complete;
using line_tendencies::whole;
using response_episodes::Event;
using response_episodes::value_json;
namespace mp = boost::multiprecision;

namespace {

// Used by check_pair, so benchmark and bucket_for refuse a bad bet or pot with the same words.
constexpr const char* BENCHMARK_REFUSAL = "A benchmark needs positive exact bet and pre-action pot";

// Exact, with no rounding. The denominator must not be zero, which holds for fractions built from
// a checked bet and pot.
mp::cpp_rational rational(const Fraction& value) { return mp::cpp_rational(value.num, value.den); }

// Every division by the pot, or by a sum that contains it, relies on this refusal of zero and
// negative values.
void check_pair(int64_t amount, int64_t pot) {
    if (amount <= 0 || pot <= 0 || amount > MAX_SAFE || pot > MAX_SAFE) throw AnalyticsError(BENCHMARK_REFUSAL);
}

}  // namespace

// Returns a pointer into the table, or null for an unknown id. Callers use the null as the test
// for an unsupported game.
const Variant* variant_of(std::string_view id) {
    for (const Variant& v : VARIANTS) {
        if (v.id == id) return &v;
    }
    return nullptr;
}

// Cross-multiplies in 128 bits, so two 64-bit factors cannot overflow. 1/3 < 1/2 becomes 1*2 <
// 1*3. Unreduced fractions work as well: 50/150 and 1/3 are equal, neither being less. Both
// denominators must be positive, or the sign of the comparison would turn.
bool operator<(const Fraction& a, const Fraction& b) {
    return static_cast<__int128>(a.num) * b.den < static_cast<__int128>(b.num) * a.den;
}

// Goes through the exact rational, so numerator and denominator are not first rounded to doubles
// separately.
double to_double(const Fraction& value) { return rational(value).convert_to<double>(); }

// A double converts to a rational exactly, so these compare the unrounded
// values, as the directional rule requires.
bool above(double value, const Fraction& reference) { return mp::cpp_rational(value) > rational(reference); }
// Strict, like above: a bound that exactly equals the reference is on neither side, and the
// comparison falls through to "overlap".
bool below(double value, const Fraction& reference) { return mp::cpp_rational(value) < rational(reference); }

// For display, with six decimals and ties to even: 1/3 becomes 33.333333. Directions are decided
// from the unrounded proportion instead.
double percent(double proportion) { return queries::round_half_even(proportion * 100.0, 6); }

// Checks a value cutoff against the one kind and the rank range that the variant allows, and
// returns a fresh record with just those two members.
json cutoff(const json& value, std::string_view variant) {
    complete(value, {"kind", "rank"}, "explicit value cutoff");
    const Variant* game = variant_of(variant);
    // A kind that is not a string compares unequal and gets the same refusal as a wrong one, so no
    // type test is needed first.
    if (game == nullptr || value["kind"] != game->cutoff_kind) {
        throw AnalyticsError("Choose the value cutoff for this exact single-draw game");
    }
    const int64_t rank = whole(value["rank"], game->rank_from, game->rank_to, "value-cutoff rank");
    return {{"kind", value["kind"]}, {"rank", rank}};
}

// Normalises a requested context so that the result has all four fields, with null meaning no
// restriction. A null input gives four nulls; any other input must name all four members.
json sizing_context(const json& value, std::optional<std::string_view> variant) {
    if (value.is_null()) {
        return {{"own_draw", nullptr}, {"opponent_draw", nullptr}, {"opponent_position", nullptr}, {"bet_timing", nullptr}};
    }
    complete(value, {"own_draw", "opponent_draw", "opponent_position", "bet_timing"}, "sizing context");
    const Variant* game = variant ? variant_of(*variant) : nullptr;
    // Without a variant, or with an unknown one, the widest bound of 5 applies. A known variant
    // narrows it to its own largest draw.
    const int64_t bound = game ? game->max_draw : 5;
    json out = json::object();
    // Null stays null and is not turned into 0: a request for 0 cards drawn restricts the bets,
    // while null lets each count through.
    for (const auto& [field, label] : {std::pair{"own_draw", "own draw"}, std::pair{"opponent_draw", "opponent draw"}}) {
        out[field] = value[field].is_null() ? json(nullptr) : json(whole(value[field], 0, bound, label));
    }
    const json& position = value["opponent_position"];
    // The label is checked and then kept exactly as given, because mismatch later compares it with
    // the recorded position for equality.
    if (!position.is_null() && !line_tendencies::position_label(position)) {
        throw AnalyticsError("Choose an original canonical opponent position");
    }
    out["opponent_position"] = position;
    const json& timing = value["bet_timing"];
    if (!timing.is_null() && timing != "first" && timing != "after_check") {
        throw AnalyticsError("Choose first bet or bet after a check");
    }
    out["bet_timing"] = timing;
    return out;
}

// The bet over the pot once the bet has been called: 50 into 100 gives 50/200, or 25 percent. This
// is not the fold reference of the responses report, which would be 50/150.
Fraction benchmark(int64_t amount, int64_t pot) {
    check_pair(amount, pot);
    return {amount, pot + 2 * amount};
}

// Compares amount*10000 with bound*pot and never divides, so no size is rounded onto a boundary. A
// bet of 1 into 3 scales to 10000: a lower bound of 3333 gives 9999 and is reached, while 3334
// gives 10002 and is not.
std::string_view bucket_for(int64_t amount, int64_t pot) {
    check_pair(amount, pot);
    const __int128 scaled = static_cast<__int128>(amount) * 10000;
    for (const Bucket& bucket : BUCKETS) {
        if (scaled < static_cast<__int128>(bucket.lower_bps) * pot) continue;
        // The upper bound is exclusive, so a size exactly on a boundary belongs to the bucket that
        // starts there and no size falls into two.
        if (bucket.upper_bps && scaled >= static_cast<__int128>(*bucket.upper_bps) * pot) continue;
        return bucket.id;
    }
    return BUCKETS.back().id;  // unreachable: the last bucket has no upper bound
}

// Wilson score interval for a proportion, returned unrounded. An empty sample is refused, not
// answered with a full range, so callers must test for n > 0 first.
Wilson wilson_interval(int64_t successes, int64_t total) {
    whole(json(total), 1, MAX_SAFE, "Wilson trial count");
    // Checked after the total, which serves as its upper limit.
    whole(json(successes), 0, total, "Wilson candidate count");
    const double n = static_cast<double>(total);
    const double p = static_cast<double>(successes) / n;
    const double z = WILSON_Z;
    const double z2 = z * z;
    // 4n² exactly, then rounded once, as an exact integer would be.
    const double four_n2 = static_cast<double>(static_cast<__int128>(4) * total * total);
    // Centre and radius share this denominator. It pulls the centre from the observed rate towards
    // one half, and more strongly for a small n.
    const double denominator = 1 + z2 / n;
    const double centre = (p + z2 / static_cast<double>(2 * total)) / denominator;
    const double radius = z * std::sqrt(p * (1 - p) / n + z2 / four_n2) / denominator;
    Wilson out;
    // With no successes, centre and radius are equal in theory, but doubles may leave a tiny
    // remainder. Both ends are therefore set outright at 0 and at total, and clamped to the range
    // from 0 to 1 otherwise.
    out.lower = successes == 0 ? 0.0 : std::max(0.0, centre - radius);
    out.upper = successes == total ? 1.0 : std::min(1.0, centre + radius);
    return out;
}

// Validates the cutoff, translates its kind into the half it judges and hands over to the
// component classifier of line tendencies with a single component.
json classify_holding(const json& context, std::string_view variant, const json& cutoff_value) {
    const json normal = cutoff(cutoff_value, variant);
    // The single-draw games have one evaluated half each, so the component
    // classification of line tendencies with one threshold is this rule.
    const std::string_view half = normal["kind"] == "low_max_high"      ? "low"
                                  : normal["kind"] == "badugi_max_high" ? "badugi"
                                                                        : "high";
    // With one component, any_component is the same as asking whether that component meets its
    // threshold.
    const json components = {
        {"value_if", "any_component"},
        {"components", {{{"half", half}, {"kind", normal["kind"]}, {"rank", normal["rank"]}}}}};
    return line_tendencies::classify_holding(context, variant, components);
}

// ---- Shared by both reports ----

namespace shared {

using line_tendencies::empty_text;
using line_tendencies::plain_text;

namespace {

// Strict on type: null, text and floating-point cells give nullopt and are not converted.
// Comparing the result with a known number then fails, so missing evidence counts as unproved.
std::optional<int64_t> integer(const SqlValue& value) {
    if (const auto* i = std::get_if<int64_t>(&value)) return *i;
    return std::nullopt;
}

const SqlValue& column(const response_episodes::Row& row, const char* name) {
    return row[name];
}

}  // namespace

// Tests the form of the pin, not its value; frame compares it with the service's actual revision.
bool source_pin(const json& value) { return plain_text(value, 2000); }

// Accepts filters for exactly one supported single-draw game and returns them parsed. Keys are
// checked before parsing, so an unknown filter gets the report's own wording.
json game_filters(const json& filters, const Wording& wording) {
    if (!filters.is_object() || !std::all_of(filters.items().begin(), filters.items().end(), [](const auto& item) {
            return query_filters::is_filter_key(item.key());
        })) {
        throw AnalyticsError(std::string(wording.unknown_filters));
    }
    const json parsed = query_filters::QueryFilters::parse(filters).to_json();
    const json variant = parsed.value("variant", json());
    // The string test must come first, since get_ref throws on any other type. The same care shows
    // in the next condition, where !supported stands before the use of the variant as text.
    const bool supported = variant.is_string() && variant_of(variant.get_ref<const std::string&>()) != nullptr;
    if (parsed.value("family", json()) != "draw" || !supported ||
        parsed.value("ruleset_id", json()) != "legacy." + variant.get<std::string>() + ".v1" ||
        empty_text(parsed.value("currency", json())) || parsed.value("unit_scale", json()).is_null()) {
        throw AnalyticsError("Choose one exact supported single-draw game, ruleset, currency and unit scale");
    }
    // A situation names one actor's circumstances, while these reports work out their own context
    // from the hand, so just an empty one passes.
    if (!empty_text(parsed.value("situation", json()))) throw AnalyticsError(std::string(wording.situation));
    return parsed;
}

// The merging is left to line_tendencies; this supplies the texts, with the one for a population
// that is not an object taken from the report's wording.
json population_filters(const json& population, const json& filters, const json& parsed, const Wording& wording) {
    return line_tendencies::population_filters(
        population, filters, parsed,
        {wording.not_object, "Choose one exact room and player", "Choose a saved alias",
         "An alias cannot substitute a single-player filter", "Choose an account or saved alias"});
}

// Returns the player's draw before position "at" when it is the only one and belongs to draw round
// 1, else null. The pointer is into the bag and lives as long as the bag's contents.
const Event* sole_draw(const TypedSourceBag& bag, std::size_t at, const std::string& player) {
    const Event* found = nullptr;
    for (std::size_t i = 0; i < at; ++i) {
        const Event& e = bag.events[i];
        if (e.kind != "draw" || e.player != player) continue;
        // A second draw makes the count ambiguous, so neither is used; picking the first or the
        // last would present a guess as evidence.
        if (found != nullptr) return nullptr;
        found = &e;
    }
    if (found == nullptr || integer(column(found->row, "draw_round")) != 1) return nullptr;
    return found;
}

// Collects the draws, position and timing around the bet at position "at", with the event behind
// each one. A field that cannot be proved stays null, and mismatch then treats it as unproved if
// it was requested. Only the position check can look at the event "at" itself, and nothing after
// it is read.
Observed observe(const TypedSourceBag& bag, std::size_t at, const std::string& own, const std::string& other,
                 const std::string& positioned, bool through, const std::string& checker, int64_t max_draw,
                 std::string_view checks) {
    Observed out;
    out.context = {{"own_draw", nullptr}, {"opponent_draw", nullptr}, {"opponent_position", nullptr}, {"bet_timing", nullptr}};
    out.pointers = {{"own_draw_event", nullptr}, {"opponent_draw_event", nullptr}, {"opponent_position_event", nullptr}};
    // The key of the check pointer is chosen by the caller, so each report can name it from its
    // own point of view.
    out.pointers[std::string(checks)] = nullptr;
    for (const auto& [player, field, pointer] :
         {std::tuple{&own, "own_draw", "own_draw_event"}, std::tuple{&other, "opponent_draw", "opponent_draw_event"}}) {
        const Event* draw = sole_draw(bag, at, *player);
        if (draw == nullptr) continue;
        // Set before the count is tested, so the pointer can be present while the field stays
        // null: the draw was found, but its count was missing or out of range.
        out.pointers[pointer] = draw->event_index;
        const auto count = integer(column(draw->row, "draw_count"));
        // Zero is a real value, meaning that no card was drawn, and it differs from the null of an
        // unproved count.
        if (count && *count >= 0 && *count <= max_draw) out.context[field] = *count;
    }
    // One canonical position over every event of the player read.
    const std::size_t last = through ? at + 1 : at;
    std::optional<std::string> position;
    const Event* first = nullptr;
    bool consistent = true;
    // With "through" set, the event at "at" is included. The size test guards a position at the
    // end of the list.
    for (std::size_t i = 0; i < last && i < bag.events.size(); ++i) {
        const Event& e = bag.events[i];
        if (e.player != positioned) continue;
        const SqlValue& value = column(e.row, "position");
        const auto* text = std::get_if<std::string>(&value);
        // One missing, unknown or differing label among the player's events leaves the position
        // unproved as a whole. Two events saying the same are fine; two saying different things
        // are not settled by a majority.
        if (text == nullptr || line_tendencies::position_rank(*text) < 0 || (position && *position != *text)) {
            consistent = false;
            break;
        }
        if (!position) {
            position = *text;
            first = &e;
        }
    }
    // The pointer names the first of the agreeing events. A player without any event in the range
    // gets no position at all.
    if (consistent && position) {
        out.context["opponent_position"] = *position;
        out.pointers["opponent_position_event"] = first->event_index;
    }
    // Earlier betting decisions of the final round.
    std::vector<const Event*> earlier;
    // Collects betting of phase 1 before the bet, by any player, so another player's action is
    // seen as well and can rule out both timings.
    for (std::size_t i = 0; i < at; ++i) {
        const Event& e = bag.events[i];
        if (e.phase == 1 && std::find(response_episodes::BETTING.begin(), response_episodes::BETTING.end(), e.kind) !=
                                response_episodes::BETTING.end()) {
            earlier.push_back(&e);
        }
    }
    // An empty array here is a finding, that no earlier event exists, unlike the null set at the
    // start. Two or more earlier events, a single one that is not a check, or a check by another
    // player leave both timing and pointer null.
    if (earlier.empty()) {
        out.context["bet_timing"] = "first";
        out.pointers[std::string(checks)] = json::array();
    } else if (earlier.size() == 1 && earlier[0]->kind == "check" && earlier[0]->player == checker) {
        out.context["bet_timing"] = "after_check";
        out.pointers[std::string(checks)] = json::array({earlier[0]->event_index});
    }
    return out;
}

// Compares the requested fields with the observed ones; nullopt means that the bet may count.
// Within a pass, the given order decides which field is named when several fail.
std::optional<std::pair<std::string, std::string>> mismatch(const json& requested, const json& observed,
                                                            const std::vector<std::string>& order) {
    // Unproved fields are sought over the whole list before any value is compared. If own_draw
    // differs and bet_timing is null, the answer is context_bet_timing_unproved: the bet is
    // unavailable, not excluded.
    for (const std::string& field : order) {
        if (!requested[field].is_null() && observed[field].is_null()) {
            return std::pair{std::string("unavailable"), "context_" + field + "_unproved"};
        }
    }
    for (const std::string& field : order) {
        if (!requested[field].is_null() && observed[field] != requested[field]) {
            return std::pair{std::string("excluded"), "context_" + field + "_mismatch"};
        }
    }
    return std::nullopt;
}

// The type is complete just in this source file, which is why the constructor, destructor and move
// below are defined here and not in the header.
struct References::Sum {
    mp::cpp_dec_float_50 value = 0;
};

References::References() : sum_(std::make_unique<Sum>()) {}
References::~References() = default;
// The moved-from object is left without a sum, so it must not be added to or asked for a mean.
References::References(References&&) noexcept = default;

// Keeps a sum with 50 decimal digits for the mean and the exact fractions for the extremes, since
// the directional rule compares against these extremes without rounding.
void References::add(const Fraction& value) {
    sum_->value += mp::cpp_dec_float_50(value.num) / mp::cpp_dec_float_50(value.den);
    // The first value sets both extremes; min_ and max_ mean nothing while the count is zero.
    if (count_ == 0 || value < min_) min_ = value;
    if (count_ == 0 || max_ < value) max_ = value;
    ++count_;
}

// Needs at least one added value, as it divides by the count. For 1/3 and 1/2 the text starts with
// 4.1666 and has the exponent -01.
std::string References::mean_text() const {
    const mp::cpp_dec_float_50 mean = sum_->value / mp::cpp_dec_float_50(count_);
    // 27 digits after the point: 28 significant digits.
    return mean.str(27, std::ios_base::scientific);
}

// One rounding from the decimal text to the nearest double. strtod follows the C locale's decimal
// sign, and the texts produced here use a point.
double decimal_double(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

// Subtracts in decimal from the text and not from a double, so the complement carries no binary
// rounding. A mean of 0.41666... becomes 0.58333...
std::string complement_text(const std::string& text) {
    const mp::cpp_dec_float_50 value(text);
    return mp::cpp_dec_float_50(1 - value).str(27, std::ios_base::scientific);
}

// The order of the tests is the rule: missing proof outranks a small sample, and a small sample
// outranks any direction, however clear the interval looks.
std::string comparison(int64_t n, bool unallocated, const Wilson& interval, const References& references) {
    if (n == 0 || unallocated) return "unavailable";
    if (n < DIRECTIONAL_MIN_BETS) return "insufficient";
    // Being above the largest reference means being above them all, and likewise below the
    // smallest. With references from 1/3 to 1/2, a lower bound of 0.52 is "over", an upper bound
    // of 0.30 is "under", and an interval from 0.45 to 0.60 is "overlap".
    if (above(interval.lower, references.max())) return "over";
    if (below(interval.upper, references.min())) return "under";
    return "overlap";
}

// Equal size plus the presence of every required name leaves no room for an unknown member. With
// eight fields the body must have 8 members, or 9 when it contains "context". Later checks index
// the body without testing for keys and rely on this one running first.
void request_members(const json& body, std::span<const std::string_view> fields, std::string_view label) {
    if (!body.is_object()) line_tendencies::incomplete(label);
    bool exact = body.size() == fields.size() + (body.contains("context") ? 1 : 0);
    for (const auto name : fields) exact = exact && body.contains(std::string(name));
    if (!exact) line_tendencies::incomplete(label);
}

// Null means that the caller pins nothing. Only the form is judged here; the revision is compared
// in frame and the summary hash in summarize.
void check_pins(const json& body, const char* bad_source, const char* bad_summary) {
    if (!body["expected_source_revision"].is_null() && !source_pin(body["expected_source_revision"])) {
        throw AnalyticsError(bad_source);
    }
    if (!body["expected_summary_hash"].is_null() && !line_tendencies::hex64(body["expected_summary_hash"])) {
        throw AnalyticsError(bad_summary);
    }
}

// Separates the two routes: the report route takes no selection, and the hands route needs a
// complete one.
void check_selection(const json& body, bool hands, std::span<const std::string_view> classes,
                     const SelectionWords& words) {
    const json& selection = body["selection"];
    if (!hands) {
        if (!selection.is_null()) throw AnalyticsError(words.report_route);
        return;
    }
    // A sample belongs to one particular summary. Without both pins, a page could be drawn from
    // other evidence than the counts the reader opened it from.
    if (body["expected_source_revision"].is_null() || body["expected_summary_hash"].is_null()) {
        throw AnalyticsError(words.needs_pins);
    }
    complete(selection, {"bucket", "classification", "limit", "offset"}, words.label);
    // A value that is not a string gives false instead of an exception, so it gets the same
    // message as an unknown name.
    auto text_in = [](const json& value, auto&& names) {
        return value.is_string() && std::any_of(names.begin(), names.end(), [&](const auto& name) {
                   return value.get_ref<const std::string&>() == name;
               });
    };
    std::array<std::string_view, BUCKETS.size()> buckets;
    std::transform(BUCKETS.begin(), BUCKETS.end(), buckets.begin(), [](const Bucket& b) { return b.id; });
    if (!text_in(selection["bucket"], buckets) || !text_in(selection["classification"], classes)) {
        throw AnalyticsError(words.choose);
    }
    // These limits also keep offset + limit in Page::keep small, at most 100000025, so that sum
    // cannot overflow.
    whole(selection["limit"], 1, 25, words.limit);
    whole(selection["offset"], 0, 100000000, words.offset);
}

// Each bucket becomes an array of id, label, lower and upper bound, with null for an open top. The
// table is part of the responses contract, so moving a boundary changes that definition's hash.
json bucket_table() {
    json table = json::array();
    for (const Bucket& b : BUCKETS) {
        table.push_back({b.id, b.label, b.lower_bps, b.upper_bps ? json(*b.upper_bps) : json(nullptr)});
    }
    return table;
}

// The members common to a bucket's row in both reports; the caller adds its own counts and rates
// to it.
json bucket_row(const Bucket& bucket, int64_t total) {
    return {{"id", bucket.id},
            {"label", bucket.label},
            {"lower_bps", bucket.lower_bps},
            {"upper_bps", bucket.upper_bps ? json(*bucket.upper_bps) : json(nullptr)},
            {"total", total}};
}

// Each refused bet raises one state counter and one reason. A state other than "excluded" and
// "calculating" counts as unavailable, so no refusal goes missing from the coverage.
void Tally::refuse(const std::string& state, const std::string& reason) {
    if (state == "excluded") ++excluded;
    else if (state == "calculating") ++calculating;
    else ++unavailable;
    ++reasons[reason];
}

Page::Page(const json& selection) : selection_(selection) {}

// Says whether this decision belongs on the requested page and counts it as a match in passing.
// With a null selection nothing matches and the count stays at zero.
bool Page::keep(std::string_view bucket, std::string_view classification) {
    if (!selection_.is_object() || selection_["bucket"] != bucket ||
        (selection_["classification"] != "all" && selection_["classification"] != classification)) {
        return false;
    }
    const int64_t offset = selection_["offset"].get<int64_t>();
    // Uses the count before it is raised, so matches are numbered from 0: offset 25 with limit 25
    // keeps numbers 25 to 49. The pages fit together only if the rows arrive in the same order
    // each time.
    const bool kept = matches_ >= offset && matches_ < offset + selection_["limit"].get<int64_t>();
    ++matches_;
    return kept;
}

HandBags::HandBags(const report_service::ReportService& service) : loader_(service) {}

// Remembers just the last hand, which is enough while a hand's rows arrive together. The returned
// reference, and pointers to events in it, end when another hand is asked for.
const TypedSourceBag& HandBags::of(int64_t hand) {
    if (hand != hand_) {
        bag_ = loader_.load(hand);
        // Set after the load has returned, so a load that throws does not mark the new hand as the
        // one held.
        hand_ = hand;
    }
    return bag_;
}

// Refuses a result whose generations or definition hash differ from the current ones. Missing
// members read as null and fail the comparison, so an incomplete result is refused as well.
void check_publication(const json& result, const json& live, const std::string& definition_hash, const char* moved) {
    const json definition = result.value("definition", json());
    // The object test must stay before definition.value, which throws a type error on anything
    // that is not an object.
    if (result.value("generations", json()) != live || !definition.is_object() ||
        definition.value("hash", json()) != definition_hash) {
        throw alias_scope::AliasScopeConflict(moved);
    }
}

// The tables are looked for first, so the capability is asked only in a database that has them.
// Either failure gives the same message.
void require_projections(core::Connection& db, std::initializer_list<const char*> tables, const char* missing) {
    if (!tables_exist(db, tables) || !causal_capable(db)) throw AnalyticsError(missing);
}

// Accepts real tables only; a view of the same name does not count. The first missing name ends
// the search.
bool tables_exist(core::Connection& db, std::initializer_list<const char*> tables) {
    auto select = db.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1");
    for (const char* table : tables) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // reset comes before the bind.
        select.reset();
        select.bind(1, std::string(table));
        if (!select.step()) return false;
    }
    return true;
}

// Damaged storage counts as not capable, which turns into the ordinary "unavailable" message.
// Other exceptions pass through to the caller.
bool causal_capable(core::Connection& db) {
    try {
        return causal_wager_projection::capability(db);
    } catch (const causal_wager_projection::StorageDamaged&) {
        return false;
    }
}

// Gathers the digests that tie a sampled decision to its source. A digest the bag's header lacks
// is written as null, so the members are the same for each hand.
json bet_proof(const Row& row, const TypedSourceBag& bag, const std::string& opponent) {
    json out = {{"source_digest", value_json(row["digest"])}, {"opponent", opponent}};
    for (const char* name : {"fact_binding_sha256", "roster_sha256", "proof_rows_sha256"}) {
        out[name] = bag.header.contains(name) ? value_json(bag.header[name]) : json(nullptr);
    }
    return out;
}

const SqlValue& cell(const Row& row, const char* name) { return column(row, name); }

std::optional<int64_t> int_cell(const Row& row, const char* name) { return integer(column(row, name)); }

// Finds the row's event in the bag by its index. The pointer borrows from the bag; a refusal
// carries the state and reason for the tally.
std::variant<const Event*, Refusal> bet_event(const Row& row, const TypedSourceBag& bag, const char* changed) {
    // An unknown bag passes on its own state and reason, so a hand still being calculated is
    // counted as such and not as unavailable.
    if (!bag.known()) return Refusal{bag.state, bag.reason.value_or("")};
    const auto index = int_cell(row, "event_index");
    const auto at = index ? bag.events_by_index.find(*index) : bag.events_by_index.end();
    if (at == bag.events_by_index.end()) return Refusal{"unavailable", changed};
    const Event& event = bag.events[at->second];
    // The row and the bag are separate readings of the same bet. If one of these six cells
    // differs, neither is trusted over the other and the bet is refused as changed.
    for (const char* field : {"player", "kind", "phase", "amount", "pot_before", "facing_bet"}) {
        if (cell(event.row, field) != cell(row, field)) return Refusal{"unavailable", changed};
    }
    return &event;
}

// Proves that the bet is a true opening bet with a usable size, that the opponent could call it
// and the bettor could make it, and that each has drawn exactly once. Nullopt means all of it
// holds; otherwise the first failing step gives the reason.
std::optional<Refusal> bet_proofs(const Row& row, const TypedSourceBag& bag, const Event& bet,
                                  const std::string& opponent, const char* short_opponent, const char* bettor_stack) {
    auto zero = [](const Row& r, const char* name) { return int_cell(r, name) == 0; };
    const auto amount = int_cell(row, "amount");
    const auto money = bag.money.find(bet.event_index);
    const auto transfer = bag.transfer.find(bet.event_index);
    // An opening bet has no wager before it: nothing to face, nothing paid in by the bettor, and
    // an increase that runs from 0 to the full amount. For a bet of 50 the transfer must show
    // exactly 0 and 50.
    const bool priced = money != bag.money.end() && money->second.state == "no_voluntary_wager" &&
                        zero(money->second.row, "effective_price") && zero(money->second.row, "facing_amount") &&
                        zero(money->second.row, "actor_contribution") && transfer != bag.transfer.end() &&
                        bag.transfers[transfer->second].new_increase_low == 0 &&
                        bag.transfers[transfer->second].new_increase_high == amount;
    if (!priced) return Refusal{"unavailable", "initial_bet_price_unproved"};
    // The safe tests come before the dereference of amount. Zero is refused here as a coverage
    // reason because bucket_for would throw on it and end the whole report.
    if (!response_episodes::safe(cell(row, "amount")) || !response_episodes::safe(cell(row, "pot_before")) ||
        !response_episodes::safe(cell(row, "stack_before")) || *amount == 0 || int_cell(row, "pot_before") == 0) {
        return Refusal{"unavailable", "size_arithmetic_unavailable"};
    }
    // The opponent's stack decides first: a short opponent is excluded even
    // when the bettor's stack is unproved.
    std::optional<int64_t> stacks[2];
    for (int i = 0; i < 2; ++i) {
        // A stack that cannot be worked out costs just this one bet; the exception is turned into
        // a refusal and the scan goes on.
        try {
            stacks[i] = response_episodes::stack(bag, i == 0 ? opponent : bet.player, bet.event_index);
        } catch (const core::ValueError&) {
            return Refusal{"unavailable", "causal_stack_unavailable"};
        }
        // A stack equal to the bet is enough. Against a bet of 50, an opponent with 50 stays in
        // and one with 30 is excluded. This is a settled fact about the hand, hence "excluded" and
        // not "unavailable".
        if (i == 0 && *stacks[0] < *amount) return Refusal{"excluded", short_opponent};
    }
    // The bettor's stack is known twice, from the bag's reckoning and from the row. They must
    // agree and cover the bet; a missing stack_before cell fails as well.
    if (*stacks[1] != int_cell(row, "stack_before") || *stacks[1] < *amount) return Refusal{"unavailable", bettor_stack};
    // Both players need one provable draw before the bet, otherwise it is not established that the
    // betting took place after the only draw.
    const std::size_t at = bag.events_by_index.at(bet.event_index);
    if (sole_draw(bag, at, bet.player) == nullptr || sole_draw(bag, at, opponent) == nullptr) {
        return Refusal{"unavailable", "final_draw_clock_unproved"};
    }
    return std::nullopt;
}

// Fixes what the report is read against: database epoch, source revision and the members of the
// population. The epoch and the revision later enter the request hash and the summary hash.
Frame frame(const report_service::ReportService& service, const json& body, const FrameWords& words) {
    core::Connection& db = service.db();
    Frame out;
    const auto stored_epoch = db.query_text("SELECT value FROM meta WHERE key='database_epoch'");
    out.epoch = stored_epoch ? json(*stored_epoch) : json(nullptr);
    // Both values are compared even when they are null, unlike the optional pins: a null epoch
    // matches only a database that has none stored.
    if (body["expected_dataset"] != service.dataset() || body["expected_database_epoch"] != out.epoch) {
        throw alias_scope::AliasScopeConflict(words.moved_database);
    }
    const auto& revision = service.source_revision();
    if (!revision || revision->empty()) throw AnalyticsError(words.no_source);
    // Without a pin any revision is accepted, but it is still recorded and hashed, so the reader
    // can pin it in the next request.
    if (!body["expected_source_revision"].is_null() && body["expected_source_revision"] != *revision) {
        throw alias_scope::AliasScopeConflict(words.moved_source);
    }
    out.source_revision = *revision;
    // Resolved after the conflicts are ruled out. The alias record is kept because close_report
    // passes it on as the guard for publication.
    const line_explorer::Members members = line_explorer::members(db, body["population"]);
    out.pairs = members.pairs;
    out.alias = members.alias;
    return out;
}

// Runs the caller's stages on top of the compiled scope, calls process for each row and returns
// the number of distinct hands in the named stage.
int64_t scan(report_snapshots::ReportSnapshot& snapshot, core::Connection& db, const json& filters, const Frame& frame,
             const std::string& tail, const std::string& scope, const std::string& select,
             const std::function<void(const Row&)>& process) {
    scope_compiler::ScopeOptions options;
    options.identities = frame.pairs;
    // The columns the compiled scope is asked to provide. Tails read from that scope, so a column
    // they need must be named here; the responses tail uses hand_row_id and player.
    options.projection = std::set<std::string>{"net", "room", "player", "timestamp", "hand_row_id"};
    const auto compiled = scope_compiler::compile_scope(filters, options);
    // The tail is appended directly to the compiled stages, so it has to start with a comma and
    // must bring no parameters of its own: bind_all fills just the compiled values.
    const std::string stages = compiled.sql + tail;
    auto bind_all = [&](core::Statement& statement) {
        int at = 1;
        for (const SqlValue& value : compiled.values) statement.bind(at++, value);
    };
    // Distinct, because two members of an alias can sit in the same hand. The count is taken over
    // the scope and not over the selected rows, so hands without a bet are included.
    auto count = db.prepare(stages + " SELECT count(DISTINCT hand_row_id) FROM " + scope);
    bind_all(count);
    count.step();
    const int64_t hands = count.column_int64(0);
    // One hand's rows come together and each hand is loaded once, so a
    // prefetching batch only adds work here (measured: a third more
    // processor time over 14,251 hands).
    auto rows = db.prepare(stages + " " + select);
    bind_all(rows);
    const auto columns = report_snapshots::columns_of(rows);
    while (rows.step()) {
        // Called before each row is handled, so a failing check stops a long scan between rows and
        // not at its end.
        snapshot.check();
        process(Row(columns, rows));
    }
    return hands;
}

// Brings the measured parts together and derives the hashes that identify them. Context,
// generations, coverage and buckets are moved in, so the caller must not use them afterwards.
Summary summarize(int version, const std::string& definition_hash, const json& criterion, const json& filters,
                  const json& body, const std::string& dataset, const Frame& frame, json context, json generations,
                  json coverage, json buckets, const char* moved) {
    Summary out;
    out.definition = {{"version", version},
                      {"hash", definition_hash},
                      {"criterion_hash", hud_manifest::canonical_hash(criterion)}};
    // Identifies the question: filters, population, criterion and database, without the source
    // revision or any result. The same question asked after new hands arrive keeps this hash.
    out.request_hash = hud_manifest::canonical_hash(json{{"filters", filters},
                                                         {"population", body["population"]},
                                                         {"criterion", criterion},
                                                         {"dataset", dataset},
                                                         {"database_epoch", frame.epoch}});
    out.context = std::move(context);
    out.generations = std::move(generations);
    out.coverage = std::move(coverage);
    out.buckets = std::move(buckets);
    // Identifies the answer. Source revision and generations are part of it, so even equal counts
    // from another source state give another hash. It is computed after the moves above and
    // therefore reads from out.
    out.summary_hash = hud_manifest::canonical_hash(json{{"definition", out.definition},
                                                         {"request_hash", out.request_hash},
                                                         {"context", out.context},
                                                         {"source_revision", frame.source_revision},
                                                         {"generations", out.generations},
                                                         {"coverage", out.coverage},
                                                         {"buckets", out.buckets}});
    // Checked once everything has been counted, because the hash is not known earlier.
    if (!body["expected_summary_hash"].is_null() && body["expected_summary_hash"] != out.summary_hash) {
        throw alias_scope::AliasScopeConflict(moved);
    }
    return out;
}

// Members come out in the order they are set here. A report may add members of its own between
// this call and close_report.
ordered_json open_report(std::string_view kind, const report_service::ReportService& service, const Frame& frame,
                         const json& body, const json& filters) {
    ordered_json result;
    result["schema_version"] = 1;
    result["kind"] = kind;
    result["dataset"] = service.dataset();
    result["database_epoch"] = frame.epoch;
    result["source_revision"] = frame.source_revision;
    result["population"] = body["population"];
    result["filters"] = filters;
    return result;
}

// Writes the summary, the empty sample members and, when a selection was made, the page of hands.
// The sample members exist in both cases, so readers find the same shape with or without a
// selection.
void close_report(ordered_json& result, const report_service::ReportService& service, const json& body,
                  const Frame& frame, const Summary& summary, const json& boundaries,
                  const std::vector<Sample>& samples, int64_t matches, std::string_view decisions_key,
                  std::string_view last_key) {
    result["context"] = summary.context;
    result["definition"] = summary.definition;
    result["request_hash"] = summary.request_hash;
    result["generations"] = summary.generations;
    // Repeated at the top level from the generations, so the generations passed to summarize must
    // contain this key.
    result["causal_wager_generation"] = summary.generations["causal_wager"];
    result["coverage"] = summary.coverage;
    result["buckets"] = summary.buckets;
    const json& selection = body["selection"];
    result["selection"] = selection;
    result["hands"] = json::array();
    result["ids"] = json::array();
    result["total"] = nullptr;
    result["limit"] = nullptr;
    result["offset"] = nullptr;
    result["boundaries"] = boundaries;
    result["summary_hash"] = summary.summary_hash;
    // Present just for an alias population, where the later publication has a membership to guard.
    if (!frame.alias.is_null()) result["_alias_publication_guard"] = frame.alias;
    if (selection.is_object()) {
        // All matches of the selection, not the number listed, so a reader can tell whether
        // further pages exist.
        result["total"] = matches;
        result["limit"] = selection["limit"];
        result["offset"] = selection["offset"];
        auto [listed, ids] = sample_page(service, samples, decisions_key, last_key);
        result["hands"] = std::move(listed);
        result["ids"] = std::move(ids);
    }
    // Comes last, after the hands have been loaded, so a failed check keeps the finished result
    // from being returned.
    service.check();
}

// Loads the hands of the chosen samples and attaches the decisions to each. The first of the pair
// holds the hands, the second their ids.
std::pair<json, json> sample_page(const report_service::ReportService& service, const std::vector<Sample>& samples,
                                  std::string_view decisions_key, std::string_view last_key) {
    std::vector<sampled_hands::Pick> picks;
    picks.reserve(samples.size());
    for (const Sample& sample : samples) picks.push_back({sample.hand, sample.player, sample.decision, sample.target});
    sampled_hands::Page page = sampled_hands::page(
        service.db(), service.check_callable(), picks, "A sizing sample hand disappeared inside its snapshot",
        [&](json& hand, json decisions, const sampled_hands::Pick&, json) {
            // Must run before the next line, which moves the decisions away. The last decision
            // also gets a key of its own, so a hand with several sampled decisions shows the
            // latest of them there.
            hand[std::string(last_key)] = decisions.back();
            hand[std::string(decisions_key)] = std::move(decisions);
        });
    return {std::move(page.hands), std::move(page.ids)};
}

}  // namespace shared

}  // namespace qm::sizing_tells
