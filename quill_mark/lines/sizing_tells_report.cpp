// The sizing tells request, its pinned definition, the report and its
// publication check. One ordered pass over the population's final-round bets
// and raises: raises are counted and skipped; every bet is eligible (then
// bucketed and classified) or excluded / calculating / unavailable under its
// reason, which suppresses every directional label.

#include <algorithm>
#include <map>
#include <set>

#include "quill_mark/conditions/closed_members.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/lines/line_tendencies.hpp"
#include "quill_mark/lines/sizing_tells.hpp"
#include "quill_mark/projections/causal_wager_projection.hpp"
#include "quill_mark/projections/revealed_range_projection.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/storage/queries/report_snapshots.hpp"

namespace qm::sizing_tells {

using core::AnalyticsError;
using core::SqlValue;
using line_tendencies::complete;
using line_tendencies::unknown_holding;
using line_tendencies::whole;
using response_episodes::Event;
using response_episodes::value_json;
using Row = report_snapshots::Row;

namespace {

// The optional "context" member is not in this list; request() reads it separately with a null
// default, which the contract treats as pooling every situation.
constexpr std::array<std::string_view, 9> FIELDS = {
    "schema_version",        "filters",         "population",         "cutoff", "selection", "expected_dataset",
    "expected_database_epoch", "expected_source_revision", "expected_summary_hash"};

// One set of messages serves both game_filters and population_filters. The initializer is
// positional, so the texts must stay in the order of the members of shared::Wording.
constexpr shared::Wording WORDING = {
    "Choose one exact player or saved alias", "Unknown Sizing tells filters",
    "Actor-specific situations require their original Research authority; choose ordinary profile filters"};

// Handed unchanged to close_report. The 95% level, the 30-bet minimum and the reference formula
// are written out as prose here, so a change to CONFIDENCE_LEVEL, DIRECTIONAL_MIN_BETS or the
// benchmark has to be carried into these texts by hand.
constexpr std::array<const char*, 9> BOUNDARIES = {
    "Bluffs are known hands below your selected value cutoff. This does not establish a player\u2019s intent, equity "
    "or whether a thin value bet was correct. Payouts are never used to classify bluffs.",
    "Each bucket counts exact source actor/events. Classified holdings combine cards known at the action with "
    "certified unchanged later reveals; missing and partial cards remain unknown. Later reveals may be "
    "selection-biased.",
    "Known-subset frequency is candidates / classified bets. Whole-population bounds allow every unknown to be either "
    "value or a candidate; these are identification bounds, not statistical confidence intervals.",
    "The separate approximate 95% Wilson sampling range uses all eligible bets: its lower end treats every unknown as "
    "value, and its upper end treats every unknown as a candidate. It assumes independent Bernoulli observations from "
    "a stable population; repeated opponents, mixed situations and selection bias can violate that assumption.",
    "Draw counts, original opponent position and first-bet versus after-check context use only certified events "
    "before the bet. Null filters pool those situations; unknown requested context is unallocated, never assumed to "
    "miss the filter. Repeated inspection of many buckets is not adjusted for multiple testing.",
    "The chip-EV reference B/(P+2B) assumes a heads-up polarized final bet, no rake and a bluff catcher. It is not a "
    "full GTO strategy or tournament ICM model. Bucket references average the actual eligible sizes and retain their "
    "actual range.",
    "Only initial bets after the sole draw with exactly one live opponent who can call the full bet qualify. Raises, "
    "multiway decisions and capped calls do not borrow this reference. Proof failures suppress every directional "
    "comparison.",
    "Directional display requires at least 30 eligible bets by product policy; fewer observations are labelled "
    "insufficient even when the interval clears the model. Reaching 30 does not certify precision, independence or a "
    "stable strategy.",
    "Red/over requires the unrounded lower sampling bound above every bucket reference; green/under requires the "
    "unrounded upper sampling bound below every reference. Overlap is inconclusive at this level. These model "
    "comparisons do not establish bluff intent, a solved GTO strategy or a guaranteed future exploit."};

using shared::cell;
using shared::int_cell;

// Outcome for one bet. The event pointer is borrowed, not owned, and stays null when eligibility()
// refuses. A later context mismatch changes only state and reason and leaves the pointer set, so
// callers must test eligible() rather than the pointer.
struct Verdict {
    std::string state = "eligible";
    std::string reason;
    const Event* event = nullptr;
    std::string opponent;
    bool eligible() const { return state == "eligible"; }
};

// A Refusal is a pair: first is the state the bet is tallied under, second the reason.
Verdict refuse(const shared::Refusal& refusal) { return {refusal.first, refusal.second, nullptr, {}}; }

// Whether one bet qualifies, in the order the reasons are tried.
Verdict eligibility(const Row& row, const TypedSourceBag& bag) {
    // The result holds either a refusal or an event pointer. The refusal is handled first, which
    // is what makes the std::get on the next statement valid.
    const auto found = shared::bet_event(row, bag, "root_event_changed");
    if (const auto* refused = std::get_if<shared::Refusal>(&found)) return refuse(*refused);
    const Event& event = *std::get<const Event*>(found);
    // Zero live opponents and two or more share one reason. The check must stay ahead of the uses
    // of live[0] below, which would read past an empty list.
    if (event.live.size() != 1) return refuse({"excluded", "multiway_or_no_live_opponent"});
    // A result that tests false means the proofs held. Otherwise it carries the refusal, with the
    // two texts here naming the capped-call and unproved-stack cases.
    if (const auto refused =
            shared::bet_proofs(row, bag, event, event.live[0], "opponent_cannot_call_full_bet", "actor_stack_unproved")) {
        return refuse(*refused);
    }
    return {"eligible", "", &event, event.live[0]};
}

// The bettor's holding at the bet: from the research projection's
// before-action snapshot, else from a certified unchanged later reveal.
class Holdings {
public:
    // The five statements are prepared once and reused for each bet of the pass. read() picks
    // columns by position, so the order of the selected columns here is tied to the column_value
    // indexes there.
    Holdings(core::Connection& db, std::string variant, json cutoff)
        : variant_(std::move(variant)), cutoff_(std::move(cutoff)),
          hand_(db.prepare("SELECT state,source_digest,format_version FROM stat_research_hands WHERE hand_row_id=?1")),
          pending_(db.prepare("SELECT 1 FROM stat_research_pending WHERE hand_row_id=?1")),
          context_(db.prepare(
              "SELECT context FROM stat_research_decisions WHERE hand_row_id=?1 AND player=?2 AND event_index=?3")),
          revealed_hand_(db.prepare("SELECT state,source_digest,format_version,research_format FROM "
                                    "revealed_range_hands WHERE hand_row_id=?1")),
          revealed_(db.prepare("SELECT classification,observation FROM revealed_range_decisions WHERE "
                               "hand_row_id=?1 AND player=?2 AND event_index=?3")) {}

    // Tries the sources from strongest to weakest: projection freshness, cards known before the
    // action, then a certified later reveal. A failure returns an unknown holding with its reason
    // instead of throwing, so the bet still counts as eligible and lands in the unknown counter.
    json read(int64_t hand, const SqlValue& digest, const std::string& player, int64_t event_index) {
        // A queued hand is looked up first because its projected rows may be about to change. If
        // the hand is both queued and out of date, the pending reason is the one reported.
        pending_.reset();
        pending_.bind(1, hand);
        const bool queued = pending_.step();
        pending_.reset();
        hand_.reset();
        hand_.bind(1, hand);
        // The short circuit reads columns only after a row was found, so a missing hand counts as
        // not current. The digest must equal the one on the bet's own row, which ties the
        // projection to the same source hand. SqlValue compares type as well as value, hence the
        // explicit int64_t.
        const bool current = hand_.step() && hand_.column_value(0) == SqlValue(std::string("known")) &&
                             hand_.column_value(1) == digest && hand_.column_value(2) == SqlValue(int64_t{3});
        hand_.reset();
        if (queued || !current) {
            return unknown_holding(nullptr, "unavailable", queued ? "holding_projection_pending" : "holding_projection_unavailable");
        }
        // A missing row, a non-text column and malformed JSON arrive here alike as null. The
        // stored source_event must also repeat the requested index, so a context recorded for
        // another event is never used for this bet.
        const json context = object_at(context_, hand, player, event_index, 0);
        if (!context.is_object() || !context.contains("source_event") || !context["source_event"].is_number_integer() ||
            context["source_event"] != event_index) {
            return unknown_holding(nullptr, "unavailable", "holding_context_unavailable");
        }
        json at_action = classify_holding(context, variant_, cutoff_);
        // A holding already known at the bet is final. The reveal tables are consulted only for
        // unknown ones, so a bet is counted under one basis, not both.
        if (at_action["classification"] != "unknown") {
            at_action["basis"] = "known_at_action";
            at_action["reason"] = nullptr;
            at_action["cards"] = context.value("cards", json());
            return at_action;
        }
        // The reveal projection passes its own freshness test: same source digest, its own format
        // 1, and built on research format 3, the format demanded of the research row above.
        revealed_hand_.reset();
        revealed_hand_.bind(1, hand);
        const bool reveals = revealed_hand_.step() && revealed_hand_.column_value(0) == SqlValue(std::string("known")) &&
                             revealed_hand_.column_value(1) == digest &&
                             revealed_hand_.column_value(2) == SqlValue(int64_t{1}) &&
                             revealed_hand_.column_value(3) == SqlValue(int64_t{3});
        revealed_hand_.reset();
        // Stays empty if the reveal hand is out of date, has no row for this event, or stores a
        // non-text classification. Those three cases end as "no_certified_reveal"; a stored label
        // other than "unchanged_complete" becomes the reason itself.
        std::optional<std::string> classification;
        json observation;
        if (reveals) {
            revealed_.reset();
            revealed_.bind(1, hand).bind(2, player).bind(3, event_index);
            if (revealed_.step()) {
                const SqlValue stored = revealed_.column_value(0);
                if (const auto* t = std::get_if<std::string>(&stored)) classification = *t;
                observation = parse(revealed_.column_value(1));
            }
            revealed_.reset();
        }
        if (classification != "unchanged_complete") {
            return unknown_holding(at_action["detail"], "unknown",
                           classification ? json(*classification) : json("no_certified_reveal"));
        }
        // The label in the classification column is not enough on its own. The observation JSON
        // must back it up for this very event before its cards are used.
        if (!certified(observation, event_index)) {
            return unknown_holding(at_action["detail"], "unavailable", "reveal_certificate_unavailable");
        }
        // Revealed cards go through the same classifier, variant and cutoff as cards known at the
        // action, so both bases are judged by one rule.
        json classified = classify_holding(observation, variant_, cutoff_);
        return line_tendencies::revealed_holding(std::move(classified), std::move(observation));
    }

private:
    // SQL NULL, non-text values and invalid JSON become JSON null. Swallowing the exception lets
    // one bad row cost a single holding instead of aborting the whole report.
    static json parse(const SqlValue& value) {
        const auto* text = std::get_if<std::string>(&value);
        if (text == nullptr) return nullptr;
        try {
            return core::parse_strict_json(*text);
        } catch (const std::exception&) {
            return nullptr;
        }
    }

    // A missing row yields the same JSON null as an unreadable one, so the caller needs only one
    // shape check. The final reset leaves the statement ready for the next bet.
    static json object_at(core::Statement& select, int64_t hand, const std::string& player, int64_t index, int column) {
        select.reset();
        select.bind(1, hand).bind(2, player).bind(3, index);
        json out = select.step() ? parse(select.column_value(column)) : json(nullptr);
        select.reset();
        return out;
    }

    // A show ends at its own event, a terminal summary at none; the reveal
    // follows the bet of the final round with no positive draw between.
    static bool certified(const json& o, int64_t event_index) {
        if (!o.is_object()) return false;
        const json kind = o.value("source_kind", json());
        const json end = o.value("reveal_end_event", json());
        // The integer test comes before get, which would throw on a null. The reveal must end
        // strictly after the bet: for a bet at event 12, an end of 12 is refused and 13 passes.
        if ((kind != "show" && kind != "terminal_summary") || !end.is_number_integer() ||
            end.get<int64_t>() <= event_index) {
            return false;
        }
        const json source = o.value("source_event", json());
        // For a show, source_event must equal the end event; for a terminal summary it must be
        // null. A summary that names an event, or a show that names none, is refused.
        if (kind == "show" ? source != end : !source.is_null()) return false;
        // A positive draw between bet and reveal would mean the shown cards are not the ones held
        // at the bet, so the count must be an integer and exactly zero. An absent count fails too.
        const json positive = o.value("positive_draws", json());
        return o.value("selected_event", json()) == event_index && o.value("selected_round", json()) == 1 &&
               o.value("classification", json()) == "unchanged_complete" && positive.is_number_integer() &&
               positive == 0;
    }

    std::string variant_;
    json cutoff_;
    core::Statement hand_, pending_, context_, revealed_hand_, revealed_;
};

// Indexes into BucketState::counts. The enum is unscoped so its names work directly as subscripts,
// and the array length of 7 must grow with it.
enum Count { TOTAL, CLASSIFIED, BLUFFS, VALUES, UNKNOWN, AT_ACTION, LATER };

// Running totals for one bucket. Counters start at zero, so a bucket that is first touched after
// the scan still yields a valid empty row.
struct BucketState {
    std::array<int64_t, 7> counts{};
    shared::References references;
};

// Returns null for an empty group, so that "no observations" is not shown as 0 percent. For 3 of 8
// the value passed to percent() is 0.375.
json percent_of(int64_t part, int64_t whole_count) {
    if (whole_count == 0) return nullptr;
    return percent(to_double(Fraction{part, whole_count}));
}

// Turns a bucket's counters into its report row. The unallocated flag concerns the whole
// population, not this bucket, and is only passed on to the comparison.
json finish(const Bucket& bucket, const BucketState& state, bool unallocated) {
    const auto& c = state.counts;
    const int64_t n = c[TOTAL];
    // Each eligible bet is either classified or unknown, and each classified one is a bluff or a
    // value candidate. Ten bets with 2 bluffs, 4 values and 4 unknowns satisfy it: 10 = 6 + 4 and
    // 6 = 2 + 4. A new classification that misses a counter would stop the report here.
    if (n != c[CLASSIFIED] + c[UNKNOWN] || c[CLASSIFIED] != c[BLUFFS] + c[VALUES]) {
        throw AnalyticsError("Sizing holding counts do not reconcile");
    }
    json row = shared::bucket_row(bucket, n);
    // The intervals and the benchmark start as null so that an empty bucket carries the same keys
    // as a filled one.
    row.update(json{{"classified", c[CLASSIFIED]},
                    {"bluff_candidates", c[BLUFFS]},
                    {"value_candidates", c[VALUES]},
                    {"unknown", c[UNKNOWN]},
                    {"known_at_action", c[AT_ACTION]},
                    {"later_reveal_unchanged", c[LATER]},
                    {"known_subset_percent", percent_of(c[BLUFFS], c[CLASSIFIED])},
                    {"whole_population_interval", nullptr},
                    {"sampling_interval", nullptr},
                    {"benchmark", nullptr}});
    // Keeps its default value when the bucket is empty; the comparison below is still called then,
    // with n equal to 0.
    Wilson interval;
    if (n > 0) {
        // With 2 bluffs, 4 values and 4 unknowns, the bounds are 2/10 and 6/10, so 20 to 60
        // percent, while the known subset alone gives 2/6, about 33 percent. The sampling interval
        // then takes the Wilson lower bound of 2 in 10 and the upper bound of 6 in 10, which makes
        // it wider still.
        row["whole_population_interval"] = {{"lower", percent_of(c[BLUFFS], n)},
                                            {"upper", percent_of(c[BLUFFS] + c[UNKNOWN], n)}};
        // Unknowns count as value at the lower end and as candidates above.
        interval = {wilson_interval(c[BLUFFS], n).lower, wilson_interval(c[BLUFFS] + c[UNKNOWN], n).upper};
        row["sampling_interval"] = {{"lower", percent(interval.lower)},
                                    {"upper", percent(interval.upper)},
                                    {"level", CONFIDENCE_LEVEL},
                                    {"method", "wilson_unknown_envelope"}};
        // The reference depends on bet size, so a bucket covering several sizes has several
        // references. Mean, minimum and maximum describe the bets actually seen, not the bucket's
        // nominal limits.
        row["benchmark"] = {{"mean", percent(shared::decimal_double(state.references.mean_text()))},
                            {"min", percent(to_double(state.references.min()))},
                            {"max", percent(to_double(state.references.max()))}};
    }
    // Works on the raw interval and references rather than the percent() values stored in the row,
    // so display rounding cannot tip a bucket into a directional label.
    row["comparison"] = shared::comparison(n, unallocated, interval, state.references);
    return row;
}

// Read once when a report starts and again in assert_publication(). Both readings must use the
// same keys, or unchanged projections would look changed.
json live_generations(core::Connection& db) {
    return {{"research", stat_research_projection::generation(db)},
            {"revealed", revealed_range_projection::generation(db)},
            {"causal_wager", causal_wager_projection::generation(db)}};
}

}  // namespace

// Validates the request and returns the population filters, without opening the database. The
// order of the steps decides which error a request with several mistakes reports. Both admission()
// and report() go through here, so they apply the same rules.
json request(const json& body, bool hands) {
    // 1-3
    shared::request_members(body, FIELDS, "Sizing tells request");
    const json context = body.value("context", json());
    // The context is checked first without a variant, because the variant is only known once the
    // filters are parsed. It is checked again below against that variant.
    sizing_context(context, std::nullopt);
    if (!closed_members::integer_in(body["schema_version"], 1, 1)) throw AnalyticsError("Unsupported Sizing tells schema");
    // 4-6
    const json parsed = shared::game_filters(body["filters"], WORDING);
    const std::string variant = parsed["variant"].get<std::string>();
    sizing_context(context, variant);
    // Called only for its validation, and the result is dropped. report() calls it again to obtain
    // the normalized cutoff.
    cutoff(body["cutoff"], variant);
    // 7
    const json filters = shared::population_filters(body["population"], body["filters"], parsed, WORDING);
    // 8-9
    shared::check_pins(body, "Choose the captured Sizing tells source", "Choose the captured Sizing tells summary");
    // The hands flag tells a request for sample hands from a plain summary. The messages are
    // positional, one for each selection error.
    shared::check_selection(body, hands, CLASSES,
                            {"Sizing samples require their exact source and summary", "sizing sample selection",
                             "Choose one returned sizing bucket and classification", "sizing sample page limit",
                             "sizing sample page offset", "Open sizing hands to select a sample"});
    return filters;
}

// Runs the full request validation first, so a malformed body throws before admission is
// considered.
json admission(const json& body, bool hands) {
    return line_tendencies::admitted(request(body, hands), body);
}

// The pinned definition, built on first use and then shared. Its canonical hash goes into the
// criterion and the publication check, so even a change of wording here gives the report a new
// definition.
const json& contract() {
    static const json record = [] {
        json cutoffs = json::object();
        // Generated from VARIANTS, so a changed rank limit or an added variant alters the
        // definition hash without an edit here.
        for (const Variant& v : VARIANTS) cutoffs[std::string(v.id)] = {v.cutoff_kind, v.rank_from, v.rank_to};
        return json{
            {"version", 3},
            {"game", "pure schema-1 single-draw"},
            {"round", 1},
            {"action", "initial bet"},
            {"buckets", shared::bucket_table()},
            {"cutoffs", std::move(cutoffs)},
            {"classification",
             "A holding known completely before the bet, or shown later unchanged and certified, at or better than "
             "the explicit value cutoff is a value candidate; any other known holding is a bluff candidate; anything "
             "else is unknown. Payouts never classify."},
            {"benchmark",
             "B/(P+2B) of each eligible bet B against the pot P before it: the bluff share that leaves a bluff "
             "catcher indifferent to a heads-up polarized final bet, without rake."},
            {"sampling_interval",
             {{"method", "wilson_unknown_envelope"},
              {"level", CONFIDENCE_LEVEL},
              {"z", WILSON_Z},
              {"lower", "Wilson lower bound of bluff candidates over all eligible bets, every unknown counted as value."},
              {"upper",
               "Wilson upper bound of bluff candidates and unknowns over all eligible bets, every unknown counted as a "
               "candidate."},
              {"assumption", "Independent Bernoulli observations from one stable population."}}},
            {"directional_min_bets", DIRECTIONAL_MIN_BETS},
            {"context",
             {{"fields", CONTEXT_FIELDS},
              {"omitted", "An omitted or null member pools every value of that member."},
              {"draws", "Own and opponent draw are the bettor's and the sole live opponent's only draw counts, of draw "
                        "round 1, before the bet."},
              {"opponent_position",
               "The sole live opponent's recorded canonical position, the same on each of its earlier events."},
              {"bet_timing",
               "First: no earlier final-round betting decision. After check: exactly one, the opponent's check."},
              {"admission",
               "A requested member without certified evidence before the bet is unallocated, reported before any "
               "mismatch; a mismatch is excluded."}}},
            {"comparison",
             "With no unallocated bet and at least 30 eligible bets: over when the unrounded Wilson lower bound is "
             "above every reference of the bucket, under when the upper bound is below every one, else overlap."}};
    }();
    return record;
}

// Computed once per process, which is sound because contract() never changes after it is built.
const std::string& definition_hash() {
    static const std::string hash = hud_manifest::canonical_hash(contract());
    return hash;
}

// Reads the generations afresh and checks them against those recorded in the result. It therefore
// has to run after report() has finished, and the current definition hash is checked along with
// them.
void assert_publication(core::Connection& db, const json& result) {
    shared::check_publication(result, live_generations(db), definition_hash(),
                              "Sizing holding or wager evidence changed while it was read; refresh the report");
}

// Validates before touching the service, then does the frame check, the scan and the summary
// inside one snapshot callback. The hands flag affects only validation here; which samples are
// kept follows from the selection.
ordered_json report(const report_service::ReportService& service, const json& body, bool hands) {
    // 1
    const json filters = request(body, hands);
    const std::string variant = filters["variant"].get<std::string>();
    const json requested = sizing_context(body.value("context", json()), variant);
    const json normal_cutoff = cutoff(body["cutoff"], variant);
    // Dereferenced without a null test because request() has already put this variant through the
    // filter, context and cutoff checks.
    const Variant& game = *variant_of(variant);
    service.check();
    core::Connection& db = service.db();

    return report_snapshots::report_snapshot(service, [&](report_snapshots::ReportSnapshot& snapshot) {
        // 2-6
        const shared::Frame frame = shared::frame(service, body,
                                                  {"The player database changed; reopen Sizing tells",
                                                   "Sizing tells requires an admitted source snapshot",
                                                   "The Sizing tells source changed; refresh the report"});
        // Must come before Holdings is constructed, since its constructor prepares statements on
        // several of these tables. A table newly read by this report belongs in this list too.
        shared::require_projections(
            db,
            {"line_prefix_hands", "line_prefix_events", "causal_wager_hands", "causal_wager_pending",
             "causal_wager_decisions", "causal_wager_transitions", "stat_research_hands", "stat_research_pending",
             "stat_research_decisions", "revealed_range_hands", "revealed_range_decisions"},
            "Certified sizing/holding projections are unavailable; wait for the source upgrade");
        // Taken before the scan, so a projection that moves on while bets are being read shows up
        // as a difference at publication.
        json generations = live_generations(db);
        // 7-9
        shared::Tally tally;
        int64_t raises = 0;
        // The keys are views, not copies. The bucket names must outlive the map, and the name from
        // bucket_for must equal the id in BUCKETS for the final loop to find its counts.
        std::map<std::string_view, BucketState> states;
        std::vector<shared::Sample> samples;
        shared::Page page(body["selection"]);
        Holdings holdings(db, variant, normal_cutoff);
        shared::HandBags bags(service);
        // Fixes the order in which requested context members are compared, and so which reason is
        // reported when several fail.
        const std::vector<std::string> order(CONTEXT_FIELDS.begin(), CONTEXT_FIELDS.end());

        // Handles one row of the scan. Each bet either leaves early through tally.refuse or adds
        // exactly one to the total of a single bucket.
        auto process = [&](const Row& row) {
            if (cell(row, "kind") == SqlValue(std::string("raise"))) {
                ++raises;
                return;
            }
            // Counted ahead of the eligibility test, so final_bets includes refused bets but not
            // raises.
            ++tally.bets;
            const int64_t hand = *int_cell(row, "hand_row_id");
            const TypedSourceBag& bag = bags.of(hand);
            Verdict verdict = eligibility(row, bag);
            shared::Observed observed;
            if (verdict.eligible()) {
                const Event& event = *verdict.event;
                // Translates the event's index into its position in the bag, which is what
                // observe() takes. A missing index throws here rather than observing the wrong
                // event.
                const std::size_t at = bag.events_by_index.at(event.event_index);
                observed = shared::observe(bag, at, event.player, verdict.opponent, verdict.opponent, false,
                                           verdict.opponent, game.max_draw, "opponent_check_events");
                // Context is tested only on bets that already qualify, so a proof failure keeps
                // its own reason. A mismatch rewrites the verdict and falls into the shared
                // refusal branch below.
                if (const auto refused = shared::mismatch(requested, observed.context, order)) {
                    verdict.state = refused->first;
                    verdict.reason = refused->second;
                }
            }
            if (!verdict.eligible()) {
                tally.refuse(verdict.state, verdict.reason);
                return;
            }
            ++tally.eligible;
            const Event& event = *verdict.event;
            const int64_t amount = *int_cell(row, "amount");
            const int64_t pot = *int_cell(row, "pot_before");
            const std::string_view bucket = bucket_for(amount, pot);
            // By the contract's B/(P+2B), a bet of 50 into a pot of 100 gives 50/200, a reference
            // of 25 percent, while its size is 50 percent of the pot.
            const Fraction reference = benchmark(amount, pot);
            BucketState& state = states[bucket];
            state.references.add(reference);
            json holding = holdings.read(hand, cell(row, "digest"), event.player, event.event_index);
            // Copied out as a string because the holding itself is moved into the sample further
            // down.
            const std::string classification = holding["classification"].get<std::string>();
            auto& c = state.counts;
            ++c[TOTAL];
            if (classification == "unknown") {
                ++c[UNKNOWN];
            } else {
                ++c[CLASSIFIED];
                ++c[classification == "bluff_candidate" ? BLUFFS : VALUES];
                // Runs only for classified bets, so these two counters add up to the classified
                // count. A basis other than "known_at_action" counts as a later reveal.
                ++c[holding["basis"] == "known_at_action" ? AT_ACTION : LATER];
            }
            // Asked after the counters are updated, so the selection and page limits affect which
            // samples are returned but never the statistics.
            if (page.keep(bucket, classification)) {
                json decision = {
                    {"actor", event.player},
                    {"event_index", event.event_index},
                    {"classification", classification},
                    {"holding", std::move(holding)},
                    {"bucket", bucket},
                    {"amount", amount},
                    {"pot_before", pot},
                    {"size_percent", percent(to_double(Fraction{amount, pot}))},
                    {"benchmark_percent", percent(to_double(reference))},
                    {"proof", shared::bet_proof(row, bag, verdict.opponent)},
                    {"sizing_context", observed.context},
                    {"context_proof", observed.pointers}};
                json target = {{"player", event.player},
                               {"event_index", event.event_index},
                               {"kind", "bet"},
                               {"round", value_json(cell(row, "phase"))},
                               {"amount", amount},
                               {"draw_count", nullptr},
                               {"source_order", value_json(event.source_order)}};
                samples.push_back({hand, event.player, std::move(decision), std::move(target)});
            }
        };
        // The fragment starts with a comma because it extends a WITH list that supplies
        // "eligible". Only completed hands enter, and betting_round stands in where phase is null.
        // The full ordering by hand, event and player keeps sample pages repeatable and delivers
        // the bets of one hand together. process() reads the columns by name, so renaming one here
        // breaks it.
        const int64_t source_hands = shared::scan(
            snapshot, db, filters, frame,
            ",sizing_scope AS (SELECT g.hand_row_id,g.player FROM eligible g JOIN hands h ON h.id=g.hand_row_id "
            "WHERE h.status='complete'),sizing_bets AS (SELECT s.hand_row_id,s.player,h.digest,d.event_index,d.kind,"
            "d.phase,d.amount,d.pot_before,d.stack_before,d.facing_bet,d.position,d.source_order FROM sizing_scope s "
            "JOIN hands h ON h.id=s.hand_row_id JOIN decision_facts d ON d.hand_row_id=s.hand_row_id AND "
            "d.player=s.player WHERE d.kind IN ('bet','raise') AND coalesce(d.phase,d.betting_round)=1)",
            "sizing_scope", "SELECT * FROM sizing_bets ORDER BY hand_row_id DESC,event_index,player", process);
        // 10
        json coverage = {{"source_hands", source_hands},
                         {"final_bets", tally.bets},
                         {"final_raises", raises},
                         {"eligible_bets", tally.eligible},
                         {"excluded_bets", tally.excluded},
                         {"unallocated_bets", tally.unallocated()},
                         {"calculating_bets", tally.calculating},
                         {"unavailable_bets", tally.unavailable},
                         {"reasons", tally.reasons}};
        json buckets = json::array();
        // Walks BUCKETS rather than the map, giving a fixed order and a row for buckets without
        // bets. One unallocated bet anywhere sets the flag for each bucket, because it might have
        // belonged to any of them.
        for (const Bucket& bucket : BUCKETS) buckets.push_back(finish(bucket, states[bucket.id], tally.unallocated() > 0));
        // Ties the summary to the normalized cutoff and context and to the definition hash, so the
        // same counts under another definition are not the same result.
        const json criterion = {
            {"variant", variant}, {"cutoff", normal_cutoff}, {"context", requested}, {"definition_hash", definition_hash()}};
        // Generations, coverage and buckets are moved in and must not be read afterwards; the
        // summary holds them from here on.
        const shared::Summary summary = shared::summarize(
            3, definition_hash(), criterion, filters, body, service.dataset(), frame, requested, std::move(generations),
            std::move(coverage), std::move(buckets), "The Sizing tells summary changed; reopen its exact sample");
        // The ordered JSON keeps insertion order, so the cutoff sits after the opening members and
        // before those added by close_report.
        ordered_json result = shared::open_report(KIND, service, frame, body, filters);
        result["cutoff"] = normal_cutoff;
        // Receives the page's match count as well as the kept samples, since the samples may be
        // only one page of the matches.
        shared::close_report(result, service, body, frame, summary, BOUNDARIES, samples, page.matches(),
                             "sizing_tell_decisions", "sizing_tell");
        return result;
    });
}

}  // namespace qm::sizing_tells
