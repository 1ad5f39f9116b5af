// The line tendencies report engine shared by both versions: one ordered
// pass over the population's candidate decisions, each hand's verified bag
// loaded once per run of its rows, every decision counted exactly once
// (admitted into one line, or excluded / unallocated with its reason), then
// ranking, paging and the summary hash over every line.

#include <algorithm>
#include <map>
#include <set>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/lines/line_commitments.hpp"
#include "quill_mark/lines/line_explorer.hpp"
#include "quill_mark/lines/line_tendencies.hpp"
#include "quill_mark/lines/line_tendencies_v2.hpp"
#include "quill_mark/projections/causal_wager_projection.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "quill_mark/statistics/queries.hpp"
#include "quill_mark/statistics/sampled_hands.hpp"
#include "quill_mark/statistics/scope_compiler.hpp"
#include "quill_mark/storage/hud_manifest.hpp"

namespace qm::line_tendencies {

using core::AnalyticsError;
using core::SqlValue;
using response_episodes::value_json;

namespace {

constexpr const char* EXPLORE_REASON =
    "Legacy Line Explorer uses recorded facing and a broader source admission; this certified cohort is not asserted "
    "identical.";
// Published with both versions' results, ahead of the two contract texts that version 2 adds and
// the shared ones.
constexpr std::array<const char*, 3> V1_BOUNDARIES = {
    "Recorded historical frequencies and explicit holding-threshold candidates, not bluff intent, legal-action tree, "
    "optimal strategy, EV, MDF or live HUD permission.",
    "Unknown prefix/price/draw clock/position is unallocated. Unknown holding remains in allocated bluff denominator. "
    "Fold mode reads no holding or reveal contexts.",
    "Fold F+C+R=N. Bluff known=B+V, known+unknown=N; basis counts sum known. Fold ranking F/N; bluff ranking B/known "
    "with all-population missing-card interval separate."};
constexpr std::array<const char*, 3> SHARED_BOUNDARIES = {
    "Bluff ranking uses only classified holdings; unknown/all-observation bounds remain separate and can materially "
    "change population inference.",
    "Minimum samples is a display filter, not statistical certainty. Every below-floor group and decision remains "
    "counted.",
    "players_dealt is the digest-bound recorded participant roster count; current live opponents retain original "
    "positions and proved zero remaining stack status."};

// The values index LineState::counts, and finish() writes counts[i] under COUNTERS[i]. Their order
// must therefore match that name list, and a new counter also needs the arrays of ten enlarged.
enum Counter { OPPORTUNITIES, FOLDS, CALLS, RAISES, KNOWN, BLUFFS, VALUES, UNKNOWN, AT_ACTION, LATER_REVEAL };

// Everything gathered for one line_id during the pass. A null key marks a state just created by
// the map lookup; the first decision of the line fills it.
struct LineState {
    json key;
    // The canonical text of the key's prefix, spliced into the summary
    // hash's text instead of writing the prefix tree twice per line.
    std::string prefix_text;
    // Indexed by Counter and starting at zero. finish() checks the sums against each other before
    // a row is made.
    std::array<int64_t, 10> counts{};
    // Counts why holdings stayed unknown, so it remains empty in fold mode.
    std::map<std::string, int64_t> holding_reasons;
    // One leaf per admitted decision, collected in version 2 alone, from which the line's source
    // tree is built.
    std::vector<json> leaves;
};

const SqlValue& cell(const CandidateRow& row, const char* name) { return row[name]; }

std::optional<int64_t> int_cell(const SqlValue& value) {
    if (const auto* i = std::get_if<int64_t>(&value)) return *i;
    return std::nullopt;
}

// An empty denominator gives null rather than 0, so a line without samples is not shown as a
// frequency of zero. Otherwise the result is rounded to six decimals: 1 of 3 gives 33.333333.
json percent(int64_t part, int64_t whole) {
    if (whole == 0) return nullptr;
    return queries::round_half_even(100.0 * static_cast<double>(part) / static_cast<double>(whole), 6);
}

// The holding evidence of one bluff-mode decision: at the action when the
// research projection knows it, else from a certified unchanged reveal.
class Holdings {
public:
    // Prepares the five lookups once for the whole pass. The cutoff has to be the normalised one,
    // as it goes to classify_holding() unchanged for both kinds of evidence.
    Holdings(core::Connection& db, std::string variant, int64_t round, json cutoff)
        : variant_(std::move(variant)), round_(round), cutoff_(std::move(cutoff)),
          hand_(db.prepare("SELECT state,source_digest,format_version FROM stat_research_hands WHERE hand_row_id=?1")),
          pending_(db.prepare("SELECT 1 FROM stat_research_pending WHERE hand_row_id=?1")),
          context_(db.prepare(
              "SELECT context FROM stat_research_decisions WHERE hand_row_id=?1 AND player=?2 AND event_index=?3")),
          revealed_hand_(db.prepare(
              "SELECT state,source_digest,format_version,research_format FROM revealed_range_hands WHERE "
              "hand_row_id=?1")),
          revealed_(db.prepare("SELECT classification,observation FROM revealed_range_decisions WHERE hand_row_id=?1 "
                               "AND player=?2 AND event_index=?3")) {}

    // Tries the evidence in order and returns at the first step that settles the matter. A
    // projection or context that cannot be used ends the search, so the reveal is consulted just
    // when the context was sound but the holding unknown. The row's hand_row_id and event_index
    // must be integers, as both are dereferenced untested.
    json read(const CandidateRow& row) {
        const int64_t hand = *int_cell(cell(row, "hand_row_id"));
        const SqlValue& digest = cell(row, "digest");
        const SqlValue& player = cell(row, "player");
        const int64_t event_index = *int_cell(cell(row, "event_index"));
        // 1
        hand_.reset();
        hand_.bind(1, hand);
        const bool stored = hand_.step();
        // The projection counts as current when it is known, was built from the same digest as
        // this row and has format version 3. Testing stored first keeps the columns from being
        // read when there is no row.
        const bool current = stored && hand_.column_value(0) == SqlValue(std::string("known")) &&
                             hand_.column_value(1) == digest && hand_.column_value(2) == SqlValue(int64_t{3});
        hand_.reset();
        pending_.reset();
        pending_.bind(1, hand);
        const bool queued = pending_.step();
        pending_.reset();
        // A queued hand is refused even if its stored projection looks current, and pending is the
        // reason given when both conditions hold.
        if (!current || queued) {
            return unknown_holding(nullptr, "unavailable", queued ? "holding_projection_pending" : "holding_projection_unavailable");
        }
        // 2
        context_.reset();
        context_.bind(1, hand).bind(2, player).bind(3, event_index);
        json context;
        // No row, a non-text cell and text that fails to parse all leave context null, which the
        // binding test below turns into one reason.
        if (context_.step()) {
            try {
                const SqlValue value = context_.column_value(0);
                if (const auto* text = std::get_if<std::string>(&value)) context = core::parse_strict_json(*text);
            } catch (const std::exception&) {
                context = nullptr;
            }
        }
        context_.reset();
        const json order = value_json(cell(row, "source_order"));
        // The context must belong to this very event. Types are compared as well as values because
        // JSON equality would let 5 match 5.0. The contains() tests let a stored null order match
        // a null column, while an absent member fails.
        const bool bound = context.is_object() && context.contains("source_event") &&
                           context["source_event"].is_number_integer() && context["source_event"] == event_index &&
                           context.contains("source_order") && context["source_order"].type() == order.type() &&
                           context["source_order"] == order;
        if (!bound) return unknown_holding(nullptr, "unavailable", "holding_context_unavailable");
        // 3
        json at_action = classify_holding(context, variant_, cutoff_);
        // A holding known at the action settles the question, and the reveal tables are not read.
        // An unknown one falls through, but its detail is kept for the later unknown results.
        if (at_action["classification"] != "unknown") {
            at_action["basis"] = "known_at_action";
            at_action["reason"] = nullptr;
            at_action["cards"] = context.value("cards", json());
            return at_action;
        }
        // 4
        revealed_hand_.reset();
        revealed_hand_.bind(1, hand);
        // The reveal hand must match the same digest and both expected format numbers. If it does
        // not, the decision row is skipped and the holding ends as "no_certified_reveal".
        const bool reveal_current = revealed_hand_.step() &&
                                    revealed_hand_.column_value(0) == SqlValue(std::string("known")) &&
                                    revealed_hand_.column_value(1) == digest &&
                                    revealed_hand_.column_value(2) == SqlValue(int64_t{1}) &&
                                    revealed_hand_.column_value(3) == SqlValue(int64_t{3});
        revealed_hand_.reset();
        revealed_.reset();
        revealed_.bind(1, hand).bind(2, player).bind(3, event_index);
        std::optional<std::string> classification;
        std::optional<std::string> observation_text;
        if (reveal_current && revealed_.step()) {
            const SqlValue c = revealed_.column_value(0);
            const SqlValue o = revealed_.column_value(1);
            if (const auto* t = std::get_if<std::string>(&c)) classification = *t;
            if (const auto* t = std::get_if<std::string>(&o)) observation_text = *t;
        }
        revealed_.reset();
        // Any other stored classification is passed on as the reason itself, so the line's
        // holding_reasons show why a reveal did not count.
        if (classification != "unchanged_complete") {
            return unknown_holding(at_action["detail"], "unknown",
                           classification ? json(*classification) : json("no_certified_reveal"));
        }
        // 5
        json observation;
        try {
            if (observation_text) observation = core::parse_strict_json(*observation_text);
        } catch (const std::exception&) {
            observation = nullptr;
        }
        // The classification column alone is not enough: the stored observation must confirm the
        // same event, round and unchanged hand. A mismatch is "unavailable", not "unknown".
        if (!certified_reveal(observation, event_index, round_)) {
            return unknown_holding(at_action["detail"], "unavailable", "reveal_certificate_unavailable");
        }
        // 6
        json classified = classify_holding(observation, variant_, cutoff_);
        return revealed_holding(std::move(classified), std::move(observation));
    }

private:
    std::string variant_;
    int64_t round_;
    json cutoff_;
    // Reused for each bluff decision. read() resets a statement before binding and again once its
    // columns are read, so no old binding or open cursor carries over to the next decision.
    core::Statement hand_, pending_, context_, revealed_hand_, revealed_;
};

// A line row holds this string where its prefix goes (as "prefix" and as
// "explore.path"); the prefix itself stays once in the line's key until a
// row is shown or hashed. No key text can hold a control character.
const std::string PREFIX_MARK = "\x01";

// The canonical text of `row` with the prefix in place of both marks.
void append_line_text(std::string& out, const json& row, const std::string& prefix_text) {
    // Includes the quotes around the mark, so a replacement swaps the whole string value for the
    // prefix's JSON text and leaves no stray quotes.
    static const std::string mark_text = core::canonical_json(json(PREFIX_MARK));
    const std::string text = core::canonical_json(row);
    std::size_t from = 0;
    // Copies the stretch before each mark, then the prefix, and goes on after the mark. The search
    // runs over text and not over out, so inserted prefix text is not scanned again. What follows
    // the last mark is appended after the loop.
    for (std::size_t at = text.find(mark_text); at != std::string::npos; at = text.find(mark_text, from)) {
        out.append(text, from, at - from);
        out += prefix_text;
        from = at + mark_text.size();
    }
    out.append(text, from);
}

// A shown row: the marks replaced by the line's own prefix.
json shown_line(const json& row, const json& prefix) {
    // Works on a copy because the row in all_lines must keep its marks for the summary hash, which
    // is computed after some rows may already have been shown.
    json shown = row;
    shown["prefix"] = prefix;
    shown["explore"]["path"] = prefix;
    return shown;
}

// Moves the key's members but the prefix out of `state`; the row holds
// marks where the prefix goes.
json finish(LineState& state, bool bluffs) {
    // Turns one line's counts into its published row. It may run once per state, since it moves
    // members out of the key. The line_id stays null until the caller fills it in.
    const auto& c = state.counts;
    const int64_t n = c[OPPORTUNITIES];
    json row = {{"line_id", nullptr}};
    json& key = state.key;
    row["prefix"] = PREFIX_MARK;
    row["table_context"] = std::move(key["table_context"]);
    // Copied here and moved below into explore's context. Swapping the two would leave this member
    // empty.
    row["current"] = key["current"];
    row["anchor_kind"] = std::move(key["anchor_kind"]);
    for (std::size_t i = 0; i < COUNTERS.size(); ++i) row[std::string(COUNTERS[i])] = c[i];
    row["holding_reasons"] = state.holding_reasons;
    row["explore"] = {{"available", false},
                      {"exact", false},
                      {"reason", EXPLORE_REASON},
                      {"path", PREFIX_MARK},
                      {"context", std::move(key["current"])}};
    bool reconciled = false;
    // In fold mode each admitted decision is a sample, so the sample count equals the
    // opportunities and the ranking frequency is the fold share.
    if (!bluffs) {
        row["fold_percent"] = percent(c[FOLDS], n);
        row["call_percent"] = percent(c[CALLS], n);
        row["raise_percent"] = percent(c[RAISES], n);
        row["known_subset_percent"] = nullptr;
        row["population_interval"] = nullptr;
        row["sample_count"] = n;
        row["frequency"] = row["fold_percent"];
        reconciled = c[FOLDS] + c[CALLS] + c[RAISES] == n;
    } else {
        row["fold_percent"] = nullptr;
        row["call_percent"] = nullptr;
        row["raise_percent"] = nullptr;
        // The frequency covers known holdings, while the interval covers all of them. With 10
        // decisions, 4 known, 3 bluffs and 6 unknown, the frequency is 75 and the interval runs
        // from 30 to 90, as if no unknown or every unknown were a bluff.
        row["known_subset_percent"] = percent(c[BLUFFS], c[KNOWN]);
        row["population_interval"] = {{"lower", percent(c[BLUFFS], n)}, {"upper", percent(c[BLUFFS] + c[UNKNOWN], n)}};
        row["sample_count"] = c[KNOWN];
        row["frequency"] = row["known_subset_percent"];
        // Three sums must hold: bluffs and values make up the known, known and unknown make up the
        // opportunities, and the two kinds of evidence again make up the known.
        reconciled = c[BLUFFS] + c[VALUES] == c[KNOWN] && c[KNOWN] + c[UNKNOWN] == n &&
                     c[AT_ACTION] + c[LATER_REVEAL] == c[KNOWN];
    }
    // Ends the whole report, because one line with inconsistent counts would also spoil the totals
    // and the summary hash.
    if (!reconciled) throw AnalyticsError("Line tendency counts do not reconcile");
    return row;
}

// "frequency_*": numbers first, nulls after; then samples, then line_id.
bool ranks_before(const json& a, const json& b, const std::string& sort) {
    const int64_t sa = a["sample_count"].get<int64_t>();
    const int64_t sb = b["sample_count"].get<int64_t>();
    if (sort == "samples_desc") {
        if (sa != sb) return sa > sb;
    } else {
        const json& fa = a["frequency"];
        const json& fb = b["frequency"];
        // A null frequency means the line had no samples. It sorts last in both directions, so
        // ascending order does not start with empty lines.
        if (fa.is_null() != fb.is_null()) return fb.is_null();
        if (!fa.is_null()) {
            const double x = fa.get<double>();
            const double y = fb.get<double>();
            // Any sort other than "samples_desc" and "frequency_desc" is treated as ascending.
            // Equal frequencies go on to the sample count: at 60 percent each, 9 samples come
            // before 5.
            if (x != y) return sort == "frequency_desc" ? x > y : x < y;
        }
        if (sa != sb) return sa > sb;
    }
    // The id differs between lines, so no two compare equal and the order is the same on each run.
    // Paging depends on that, as std::sort does not keep equal elements in place.
    return a["line_id"].get_ref<const std::string&>() < b["line_id"].get_ref<const std::string&>();
}

CandidateRow read_row(const core::Statement& select, const std::shared_ptr<const report_snapshots::Columns>& columns) {
    return CandidateRow(columns, select);
}

}  // namespace

// Rechecks a stored reveal against the decision it is meant to explain. Absent members are read as
// null and so fail the tests, except source_event, for which null is the expected value in a
// terminal summary.
bool certified_reveal(const json& o, int64_t event_index, int64_t round) {
    if (!o.is_object()) return false;
    const json kind = o.value("source_kind", json());
    const json end = o.value("reveal_end_event", json());
    // The reveal must end after the decision and no later than 4096. For a decision at event 12,
    // an end of 12 fails and 13 passes. The integer test comes before get(), which must not see
    // another type.
    if ((kind != "show" && kind != "terminal_summary") || !end.is_number_integer() || end.get<int64_t>() <= event_index ||
        end.get<int64_t>() > 4096) {
        return false;
    }
    const json positive = o.value("positive_draws", json());
    // The observation must name the same event and round and report zero positive draws, meaning
    // the cards shown are still those held at the decision.
    if (o.value("selected_event", json()) != event_index || o.value("selected_round", json()) != round ||
        o.value("classification", json()) != "unchanged_complete" || !positive.is_number_integer() || positive != 0) {
        return false;
    }
    const json source = o.value("source_event", json());
    // A show must point to the event where the reveal ends, whereas a terminal summary must have
    // no source event.
    return kind == "show" ? source == end : source.is_null();
}

// Version 1 passes no hooks, so neither a page selector nor a member sink can take part in it.
ordered_json report(const report_service::ReportService& service, const json& body, bool hands) {
    return detail::run(service, body, hands, 1, {});
}

namespace detail {

// Packs one sampled decision with its proof. It expects a row that line() has admitted, along with
// the bag and participants of the same hand.
Sample source_decision(const CandidateRow& row, const TypedSourceBag& bag, const Participants& participants,
                       const json& key, const std::string& line_id, const std::string& classification,
                       const json& holding, const json& full_prefix, int version) {
    // at() would throw on an unknown index, but an admitted row has already been found in the bag
    // by that index.
    const auto& event = bag.events[bag.events_by_index.at(*int_cell(cell(row, "event_index")))];
    auto header = [&](const char* name) { return value_json(bag.header[name]); };
    json decision = {{"actor", event.player},
                     {"event_index", event.event_index},
                     {"action", event.kind},
                     {"round", value_json(cell(row, "phase"))},
                     {"line_id", line_id},
                     {"classification", classification},
                     {"holding", holding},
                     {"prefix", key["prefix"]},
                     {"table_context", key["table_context"]},
                     {"current", key["current"]},
                     {"proof",
                      {{"fact_binding_sha256", header("fact_binding_sha256")},
                       {"roster_sha256", header("roster_sha256")},
                       {"proof_rows_sha256", header("proof_rows_sha256")},
                       {"source_digest", value_json(cell(row, "digest"))},
                       {"table_context", source_table(row, bag, participants)}}}};
    if (version == 2) {
        decision["full_prefix"] = full_prefix;
        decision["source_order"] = value_json(cell(row, "source_order"));
    }
    const int64_t hand = *int_cell(cell(row, "hand_row_id"));
    // The identity of hand, player and event index is what source_proof() later uses to find this
    // decision in the line's tree.
    return {std::move(decision), target(event), hand, event.player, line_id, {hand, event.player, event.event_index}};
}

HandsPage hands_page(const report_service::ReportService& service, const std::vector<Sample>& samples) {
    std::vector<sampled_hands::Pick> picks;
    picks.reserve(samples.size());
    for (const Sample& sample : samples) picks.push_back({sample.hand, sample.player, sample.decision, sample.target});
    // The callback fills one hand from the decisions handed to it. It receives a list because a
    // hand can hold several sampled decisions of the same line.
    sampled_hands::Page page = sampled_hands::page(
        service.db(), service.check_callable(), picks, "A line source history disappeared inside its snapshot",
        [](json& hand, json decisions, const sampled_hands::Pick& first, json members) {
            // The first decision is copied before the array is moved two lines below, and it pairs
            // with the target of the first pick.
            hand["line_tendency"] = decisions[0];
            hand["line_tendency_target"] = first.target;
            hand["line_tendency_decisions"] = std::move(decisions);
            hand["members"] = std::move(members);
        });
    return {std::move(page.ids), std::move(page.hands)};
}

// Validates the request, then runs one body for both versions. Version 2 runs it inside a report
// snapshot with batched source loading; version 1 runs it directly, hand by hand.
ordered_json run(const report_service::ReportService& service, const json& body, bool hands, int version,
                 const Hooks& hooks) {
    // 1
    const json filters = version == 2 ? line_tendencies_v2::request(body, hands) : request(body, hands);
    if (version == 2) {
        // Both hooks need a summary without hands or a selection, and a request that breaks this
        // is rejected before the database is used.
        const bool summary = !hands && body["selection"].is_null();
        if (hooks.page_selector && !summary) {
            throw AnalyticsError("A private line page selector requires one fresh summary");
        }
        if (hooks.member_sink && !summary) throw AnalyticsError("A private line member reader requires one fresh summary");
    }
    service.check();
    core::Connection& db = service.db();
    const std::string variant = filters["variant"].get<std::string>();
    const json game_catalog = catalog(variant);
    // Version 1 looks at the variant's final round, while version 2 takes the round from the
    // request.
    const int64_t round = version == 2 ? body["round"].get<int64_t>() : game_catalog["final_round"].get<int64_t>();
    const std::string grouping = version == 2 ? body["grouping"].get<std::string>() : "full_line";
    const bool bluffs = body["mode"] == "bluffs";

    // Holds everything that reads the database, so that version 2 can run all of it within one
    // snapshot. A null snapshot selects the direct path.
    auto body_run = [&](report_snapshots::ReportSnapshot* snapshot) -> ordered_json {
        // 2-3
        const auto stored_epoch = db.query_text("SELECT value FROM meta WHERE key='database_epoch'");
        const json epoch = stored_epoch ? json(*stored_epoch) : json(nullptr);
        // Compared before any counting. A missing epoch row becomes null and then matches only a
        // null expectation.
        if (body["expected_dataset"] != service.dataset() || body["expected_database_epoch"] != epoch) {
            throw alias_scope::AliasScopeConflict("The player database changed; reopen Line tendencies");
        }
        const auto& source_revision = service.source_revision();
        if (!source_revision || source_revision->empty()) {
            throw AnalyticsError("Line tendencies require an admitted source snapshot");
        }
        // A null expectation accepts the current revision; a given one must match exactly, so a
        // later page cannot mix two sources.
        if (!body["expected_source_revision"].is_null() && body["expected_source_revision"] != *source_revision) {
            throw alias_scope::AliasScopeConflict("The line source changed; refresh its question");
        }
        // 4
        const line_explorer::Members population = line_explorer::members(db, body["population"]);
        // 5
        bool capable = false;
        // Damaged storage is reported in the same way as a missing capability. Other exceptions
        // are not caught here.
        try {
            capable = causal_wager_projection::capability(db);
        } catch (const causal_wager_projection::StorageDamaged&) {
            capable = false;
        }
        if (!capable) throw AnalyticsError("Certified causal line projections are unavailable");
        // 6-7
        const json generations = live_generations(db, bluffs);
        // Fold mode drops the cutoff even if the request has one, so it cannot influence the
        // criterion hash.
        const json normal_cutoff = bluffs ? cutoff(body["cutoff"], variant) : json(nullptr);

        // 8
        scope_compiler::ScopeOptions options;
        options.identities = population.pairs;
        // Must cover each column that tendency_scope selects from eligible below; a new column
        // there needs an entry here.
        options.projection = std::set<std::string>{"net", "room", "player", "betting", "timestamp", "hand_row_id"};
        const auto scope = scope_compiler::compile_scope(filters, options);
        // Fixed literals chosen by mode, not request text, which is why they can be joined into
        // the SQL. Raises are candidates in both modes.
        const std::string kinds = bluffs ? "'bet','raise'" : "'fold','call','raise'";
        // Starts with a comma because it continues the WITH list in scope.sql. The coalesce lets a
        // row without a phase in through its betting round. The final question mark is the round
        // and must stay last for bind_all.
        const std::string stages =
            scope.sql +
            ",tendency_scope AS (SELECT g.hand_row_id,g.player,g.room,g.net,g.betting,g.timestamp FROM eligible g "
            "JOIN hands h ON h.id=g.hand_row_id WHERE h.status='complete'),tendency_choices AS (SELECT s.hand_row_id,"
            "s.player,s.room,s.net,s.betting,s.timestamp,h.variant,h.digest,d.event_index,d.kind,d.phase,d.amount,"
            "d.pot_before,d.stack_before,d.facing_bet,d.draw_count,d.position,d.source_order FROM tendency_scope s "
            "JOIN hands h ON h.id=s.hand_row_id JOIN decision_facts d ON d.hand_row_id=s.hand_row_id AND "
            "d.player=s.player WHERE d.kind IN (" + kinds + ") AND coalesce(d.phase,d.betting_round)=?)";
        // Binds the scope's values first and the round after them, following the order of the
        // placeholders. The counting query needs the round too, since it contains the same stages
        // even though it never reads tendency_choices.
        auto bind_all = [&](core::Statement& statement) {
            int at = 1;
            for (const SqlValue& value : scope.values) statement.bind(at++, value);
            statement.bind(at, round);
        };
        json coverage = {{"source_hands", 0},          {"candidate_decisions", 0}, {"qualified_decisions", 0},
                         {"excluded_decisions", 0},    {"unallocated_decisions", 0},
                         {"calculating_decisions", 0}, {"unavailable_decisions", 0}, {"reasons", json::object()}};
        {
            // Counts a hand once even when several of its players belong to the population, and
            // includes hands that yield no candidate decision.
            auto count = db.prepare(stages + " SELECT count(DISTINCT hand_row_id) FROM tendency_scope");
            bind_all(count);
            count.step();
            coverage["source_hands"] = count.column_int64(0);
        }
        int64_t candidates = 0, qualified = 0, excluded = 0, calculating = 0, unavailable = 0;
        std::map<std::string, int64_t> reasons;
        std::map<std::string, LineState> lines;
        std::vector<Sample> samples;
        int64_t matches = 0;
        const json& selection = body["selection"];
        const json& opponent = body["opponent_position"];
        std::optional<Holdings> holdings;
        // Left empty in fold mode, so no holding or reveal statement is even prepared there.
        if (bluffs) holdings.emplace(db, variant, round, normal_cutoff);
        response_episodes::Loader loader(service);
        Participants participants;
        int64_t current_hand = -1;
        TypedSourceBag bag;

        // Handles one candidate row from loading its hand to counting it, and adds it to exactly
        // one of qualified, excluded, calculating or unavailable.
        auto process = [&](const CandidateRow& row, report_snapshots::TypedSourceBatch* batch) {
            ++candidates;
            const int64_t hand = *int_cell(cell(row, "hand_row_id"));
            // Works because the query orders rows by hand: the bag and the roster are replaced
            // together when the hand changes and reused for its remaining rows.
            if (hand != current_hand) {
                bag = loader.load(hand, batch);
                read_participants(db, hand, participants);
                current_hand = hand;
            }
            Outcome outcome;
            // The query also admits rows by betting_round. With a null phase, a betting round of 1
            // and round 1 requested, version 2 counts the row as unavailable, while version 1
            // passes it on to line().
            if (version == 2 && int_cell(cell(row, "phase")) != round) {
                outcome = {"unavailable", std::string("selected_round_clock_unproved"), nullptr};
            } else {
                outcome = line(row, bag, participants, bluffs, round, opponent, round == 0);
            }
            if (!outcome.eligible()) {
                // A state other than "excluded" or "calculating" counts as unavailable, so an
                // unexpected state from the bag still appears in the coverage.
                if (outcome.state == "excluded") ++excluded;
                else if (outcome.state == "calculating") ++calculating;
                else ++unavailable;
                ++reasons[outcome.reason.value_or("")];
                return;
            }
            ++qualified;
            json key = std::move(outcome.key);
            // Only the newer version keeps the full prefix beside the projected one.
            json full_prefix = nullptr;
            if (version == 2) {
                // The projected prefix must replace the full one before the key is hashed.
                // Decisions whose full prefixes differ then fall into one line when the grouping
                // projects them to the same steps.
                full_prefix = std::move(key["prefix"]);
                key["schema_version"] = 2;
                key["grouping"] = grouping;
                key["prefix"] = line_tendencies_v2::project_prefix(full_prefix, grouping, round, key["current"],
                                                                   key["table_context"]);
            }
            const std::string line_id = hud_manifest::canonical_hash(key);
            // Creates an empty state for a new id. Map nodes do not move, so this reference and
            // the pointers collected later stay valid as more lines are added.
            LineState& state = lines[line_id];
            // A new line keeps this candidate's key itself, not a copy.
            const json* own_key = &key;
            // The prefix text has to be taken before the key is moved. own_key then points at the
            // stored key, because the local one must no longer be read.
            if (state.key.is_null()) {
                state.prefix_text = core::canonical_json(key["prefix"]);
                state.key = std::move(key);
                own_key = &state.key;
            }
            const json& line_key = *own_key;
            auto& c = state.counts;
            ++c[OPPORTUNITIES];
            const auto& event = bag.events[bag.events_by_index.at(*int_cell(cell(row, "event_index")))];
            std::string classification;
            json holding = nullptr;
            if (!bluffs) {
                classification = event.kind;
                ++c[event.kind == "fold" ? FOLDS : event.kind == "call" ? CALLS : RAISES];
                // Raised for each fold-mode decision as well, so there the known count equals the
                // opportunities.
                ++c[KNOWN];
            } else {
                holding = holdings->read(row);
                classification = holding["classification"].get<std::string>();
                if (classification == "unknown") {
                    ++c[UNKNOWN];
                    const json& reason = holding["reason"];
                    ++state.holding_reasons[reason.is_string() ? reason.get<std::string>() : "unknown_holding"];
                } else {
                    ++c[KNOWN];
                    // Any known classification other than "bluff_candidate" counts as value, and
                    // any basis other than "known_at_action" as a later reveal. That is what makes
                    // the sums in finish() come out.
                    ++c[classification == "bluff_candidate" ? BLUFFS : VALUES];
                    ++c[holding["basis"] == "known_at_action" ? AT_ACTION : LATER_REVEAL];
                }
            }
            if (version == 2) {
                // Added for each admitted decision, selected or not, because the commitment covers
                // the whole line and its leaf count is checked against the opportunities.
                state.leaves.push_back(line_tendencies_v2::source_leaf(row, line_id, classification, full_prefix));
                if (hooks.member_sink) hooks.member_sink(row, bag, line_key, line_id, classification, full_prefix, holding);
            }
            // 12
            if (!selection.is_object() || selection["line_id"] != line_id ||
                (selection["classification"] != "all" && selection["classification"] != classification)) {
                return;
            }
            const int64_t offset = selection["offset"].get<int64_t>();
            // Keeps the requested window of matches: offset 10 with limit 5 keeps numbers 10 to
            // 14, counted from 0. The count goes on past the window, as it becomes the total of
            // the sample.
            if (matches >= offset && matches < offset + selection["limit"].get<int64_t>()) {
                samples.push_back(source_decision(row, bag, participants, line_key, line_id, classification, holding,
                                                  full_prefix, version));
            }
            ++matches;
        };

        // 9-11
        auto select = db.prepare(stages + " SELECT * FROM tendency_choices ORDER BY hand_row_id DESC,event_index,player");
        // The order by hand, event and player also fixes which decisions fall into a sample
        // window, so the same request gives the same sample.
        bind_all(select);
        const auto names = report_snapshots::columns_of(select);
        if (snapshot == nullptr) {
            while (select.step()) {
                service.check();
                process(read_row(select, names), nullptr);
            }
        } else {
            // Windows of hands in cursor order, each prefetched in one batch.
            auto next = [&]() -> std::optional<CandidateRow> {
                if (!select.step()) return std::nullopt;
                return read_row(select, names);
            };
            report_snapshots::candidate_windows(next, *snapshot, [&](std::vector<CandidateRow>& window) {
                json ids = json::array();
                std::set<int64_t> seen;
                for (const CandidateRow& row : window) {
                    // The batch request names each hand once, in row order, although a hand can
                    // have several rows in the window.
                    const int64_t hand = *int_cell(cell(row, "hand_row_id"));
                    if (seen.insert(hand).second) ids.push_back(hand);
                }
                report_snapshots::typed_source_batch(service, ids, *snapshot,
                                                     [&](report_snapshots::TypedSourceBatch& batch) {
                                                         // The rows are processed inside the callback because
                                                         // the batch they load from is handed over there.
                                                         for (const CandidateRow& row : window) process(row, &batch);
                                                     });
            });
        }
        json all_lines = json::array();
        std::vector<const LineState*> line_states;
        std::map<std::string, line_commitments::Tree> trees;
        json totals = json::object();
        std::array<int64_t, 10> sums{};
        // The map yields lines in line_id order, independent of when each was first met. The
        // summary hash is written in this order, so it must not be changed. line_states gets its
        // entries in step with all_lines and shares its indexes.
        for (auto& [line_id, state] : lines) {
            json row = finish(state, bluffs);
            row["line_id"] = line_id;
            if (version == 2) {
                auto tree = line_commitments::source_tree(state.leaves);
                // A leaf missed or added twice would show here, since each admitted decision
                // raised the opportunities once and stored one leaf.
                if (tree.commitment["leaf_count"] != state.counts[OPPORTUNITIES]) {
                    throw AnalyticsError("Original source commitment count does not reconcile");
                }
                row["source_commitment"] = tree.commitment;
                trees.emplace(line_id, std::move(tree));
            }
            for (std::size_t i = 0; i < sums.size(); ++i) sums[i] += state.counts[i];
            all_lines.push_back(std::move(row));
            line_states.push_back(&state);
        }
        for (std::size_t i = 0; i < COUNTERS.size(); ++i) totals[std::string(COUNTERS[i])] = sums[i];
        coverage["candidate_decisions"] = candidates;
        coverage["qualified_decisions"] = qualified;
        coverage["excluded_decisions"] = excluded;
        // Unallocated joins the decisions still being calculated and those that could not be
        // proved. With qualified and excluded it adds up to the candidates.
        coverage["unallocated_decisions"] = calculating + unavailable;
        coverage["calculating_decisions"] = calculating;
        coverage["unavailable_decisions"] = unavailable;
        coverage["reasons"] = reasons;
        // 14
        const int64_t floor = body["min_samples"].get<int64_t>();
        const std::string sort = body["sort"].get<std::string>();
        // Lines are ranked by place in `all_lines`; only a page selector
        // sees them as JSON, so only then are they copied.
        std::vector<std::size_t> ranked;
        int64_t below_lines = 0, below_decisions = 0;
        auto shown = [&](std::size_t at) { return shown_line(all_lines[at], line_states[at]->key["prefix"]); };
        for (std::size_t at = 0; at < all_lines.size(); ++at) {
            const json& row = all_lines[at];
            // The floor is compared with the sample count, which in bluff mode means known
            // holdings. With a floor of 5, a line with 8 decisions and 3 known is hidden, and its
            // 8 decisions are added to below_decisions.
            if (row["sample_count"].get<int64_t>() >= floor) {
                ranked.push_back(at);
            } else {
                ++below_lines;
                below_decisions += row["opportunities"].get<int64_t>();
            }
        }
        // Sorts indexes and not rows, so all_lines keeps the id order that the summary hash and
        // line_states rely on.
        std::sort(ranked.begin(), ranked.end(),
                  [&](std::size_t a, std::size_t b) { return ranks_before(all_lines[a], all_lines[b], sort); });
        int64_t offset = body["offset"].get<int64_t>();
        // The selector sees all lines by id, including those under the floor, and the ranked ones
        // in order. Its answer replaces the requested offset after a range check, so the request
        // hash and the page both use the resolved place.
        if (hooks.page_selector) {
            json by_id = json::object();
            for (std::size_t at = 0; at < all_lines.size(); ++at) {
                by_id[all_lines[at]["line_id"].get<std::string>()] = shown(at);
            }
            json ranked_rows = json::array();
            for (const std::size_t at : ranked) ranked_rows.push_back(shown(at));
            offset = whole(hooks.page_selector(by_id, ranked_rows), 0, 100000000, "resolved line page offset");
        }
        // 15
        if (selection.is_object()) {
            const std::string& wanted = selection["line_id"].get_ref<const std::string&>();
            const auto found = std::find_if(all_lines.begin(), all_lines.end(),
                                            [&](const json& row) { return row["line_id"] == wanted; });
            // A line under the floor is refused like an unknown one, because the summary never
            // offered it.
            if (found == all_lines.end() || (*found)["sample_count"].get<int64_t>() < floor) {
                throw AnalyticsError("Choose a returned line meeting this minimum sample");
            }
        }
        // 16
        json criterion = {{"variant", variant},
                          {"mode", body["mode"]},
                          {"cutoff", normal_cutoff},
                          {"opponent_position", opponent},
                          {"definition_hash", version == 2 ? line_tendencies_v2::definition_hash() : definition_hash()}};
        // In version 1 the variant alone fixes the round, so just version 2 needs these two in the
        // criterion hash.
        if (version == 2) {
            criterion["round"] = round;
            criterion["grouping"] = grouping;
        }
        const json definition = {{"version", version},
                                 {"hash", criterion["definition_hash"]},
                                 {"criterion_hash", hud_manifest::canonical_hash(criterion)}};
        const int64_t limit = body["limit"].get<int64_t>();
        // The selection and its own paging are left out. Opening a line with otherwise equal
        // settings therefore keeps the request hash, and with it the summary hash that the caller
        // can send back as expected.
        const std::string request_hash = hud_manifest::canonical_hash(json{{"filters", filters},
                                                                           {"population", body["population"]},
                                                                           {"criterion", criterion},
                                                                           {"min_samples", floor},
                                                                           {"sort", sort},
                                                                           {"limit", limit},
                                                                           {"offset", offset},
                                                                           {"dataset", service.dataset()},
                                                                           {"database_epoch", epoch}});
        // 18
        json summarized = {{"definition", definition},     {"request_hash", request_hash},
                           {"source_revision", *source_revision}, {"generations", generations},
                           {"coverage", coverage},           {"totals", totals}};
        // The canonical text of `summarized` with "all_lines" (its first
        // member) written line by line, each prefix spliced from its text.
        const std::size_t line_count = all_lines.size();
        // Written by hand to match canonical JSON, where members are sorted by name. A new member
        // of summarized that sorts before "all_lines" would break this.
        std::string summary_text = "{\"all_lines\":[";
        for (std::size_t at = 0; at < all_lines.size(); ++at) {
            if (at > 0) summary_text += ',';
            append_line_text(summary_text, all_lines[at], line_states[at]->prefix_text);
        }
        summary_text += "],";
        // Starting at position 1 skips the opening brace of summarized, so its members follow the
        // comma above and its closing brace ends the whole text.
        summary_text.append(core::canonical_json(summarized), 1);
        const std::string summary_hash = core::sha256_hex(summary_text);
        // Checked once the summary is complete. Any change in the lines, counts, generations or
        // source revision since the caller's summary changes the hash and stops the request.
        if (!body["expected_summary_hash"].is_null() && body["expected_summary_hash"] != summary_hash) {
            throw alias_scope::AliasScopeConflict("The line summary changed; reopen its exact sample");
        }
        // 17
        json page = json::array();
        // An offset past the last ranked line gives an empty page, not an error. Only here do the
        // rows get their real prefix back.
        for (int64_t i = offset; i < static_cast<int64_t>(ranked.size()) && i < offset + limit; ++i) {
            page.push_back(shown(ranked[static_cast<std::size_t>(i)]));
        }
        // An ordered object keeps members in the order they are assigned, so the assignments below
        // set the layout of the answer.
        ordered_json result;
        result["schema_version"] = version;
        if (version == 2) {
            result["round"] = round;
            result["grouping"] = grouping;
        }
        result["kind"] = KIND;
        result["dataset"] = service.dataset();
        result["database_epoch"] = epoch;
        result["source_revision"] = *source_revision;
        result["population"] = body["population"];
        result["filters"] = filters;
        result["mode"] = body["mode"];
        result["cutoff"] = normal_cutoff;
        result["opponent_position"] = opponent;
        result["catalog"] = game_catalog;
        result["min_samples"] = floor;
        result["sort"] = sort;
        result["definition"] = definition;
        result["request_hash"] = request_hash;
        result["generations"] = generations;
        result["causal_wager_generation"] = generations["causal_wager"];
        result["coverage"] = coverage;
        result["totals"] = totals;
        // Counts all lines, while eligible_line_count and total count those at or above the floor.
        result["line_count"] = line_count;
        result["eligible_line_count"] = ranked.size();
        result["below_min_samples_lines"] = below_lines;
        result["below_min_samples_decisions"] = below_decisions;
        result["lines"] = page;
        result["total"] = ranked.size();
        result["limit"] = limit;
        result["offset"] = offset;
        result["selection"] = selection;
        // Both lists stay empty in a summary and are replaced below when a line is selected.
        result["hands"] = json::array();
        result["ids"] = json::array();
        json boundaries = json::array();
        for (const char* text : V1_BOUNDARIES) boundaries.push_back(text);
        if (version == 2) {
            boundaries.push_back(line_tendencies_v2::contract()["rounds"]);
            boundaries.push_back(line_tendencies_v2::contract()["admission"]);
        }
        for (const char* text : SHARED_BOUNDARIES) boundaries.push_back(text);
        result["boundaries"] = boundaries;
        result["summary_hash"] = summary_hash;
        // 19
        if (!population.alias.is_null()) result["_alias_publication_guard"] = population.alias;
        // 20
        if (selection.is_object()) {
            if (version == 2) {
                // The proofs have to be attached before hands_page() copies the decisions. The
                // lookup in trees succeeds because a sample's line was admitted and so received a
                // tree.
                for (Sample& sample : samples) {
                    sample.decision["prefix_proof"] =
                        line_commitments::source_proof(trees.at(sample.line_id), sample.identity);
                }
            }
            // With a selection, total, limit and offset describe the matching decisions and no
            // longer the lines. The page under "lines" still follows the request's own offset.
            result["total"] = matches;
            result["limit"] = selection["limit"];
            result["offset"] = selection["offset"];
            HandsPage page = hands_page(service, samples);
            result["hands"] = std::move(page.hands);
            result["ids"] = std::move(page.ids);
        }
        service.check();
        return result;
    };
    if (version == 2) {
        return report_snapshots::report_snapshot(
            service, [&](report_snapshots::ReportSnapshot& snapshot) { return body_run(&snapshot); });
    }
    return body_run(nullptr);
}

}  // namespace detail

}  // namespace qm::line_tendencies
