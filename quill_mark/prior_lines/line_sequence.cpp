/*
 * Checks draw lines that carry sequence guards on top of a bound-opponent line, and turns those
 * guards into SQL text. The guards limit what may be recorded between two steps, which of a
 * player's betting rows in a round a step may match, and which post-draw rounds must have been
 * checked through. normalize_line brings a line into one fixed form, and compile_line and
 * preview_json_sql call it themselves before sequencing builds the SQL pieces. Those pieces go
 * with the stripped base line to the bound-opponent compiler. The fragments refer to line_stream,
 * line_anchor, line_wager_header and the row aliases d, f and a, so these names must agree with
 * the query that receives them.
 */
#include "quill_mark/prior_lines/line_sequence.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quill_mark/conditions/closed_members.hpp"
#include "quill_mark/core/analytics_errors.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/conditions/holding_composition.hpp"
#include "quill_mark/hands/variants.hpp"
#include "quill_mark/prior_lines/prior_holding.hpp"
#include "quill_mark/prior_lines/prior_bound_opponents.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"
#include "quill_mark/prior_lines/prior_opponent_groups.hpp"

namespace qm::line_sequence {

using closed_members::exact_members;
using closed_members::integer_in;
using core::AnalyticsError;

namespace {

constexpr const char* ENVELOPE = "A sequence line requires schema7 and explicit sequence guards";
// The figure is written out in this text while the test compares with MAX_BYTES, so a change to
// the limit has to be made in both places.
constexpr const char* TOO_LARGE = "Sequence line exceeds 589824 UTF-8 bytes";
constexpr const char* ROUND_PIN = "Checked-through round exceeds the pinned draw game";
constexpr const char* FIELDS = "Sequence guards require their closed versioned fields";
constexpr const char* OCCURRENCE = "Choose one betting occurrence or any for every selected prior step";
constexpr const char* GAP_COUNT = "Choose one sequence guard for each gap between prior steps";
constexpr const char* ROUNDS = "Checked-through proof requires unique post-draw rounds 1\u20133";
constexpr const char* ROOT_GUARD =
    "A root-only composed question has no prior-step gap; keep its sequence anchor guard neutral";
constexpr const char* GUARD_FIELDS = "A sequence gap needs exact allowed_actions and no_raise fields";
constexpr const char* GUARD_CHOICES = "Allowed intervening choices must be null or unique recorded actions";
constexpr const char* AUTHORING = "Sequence authoring requires an existing pure-draw prior line";

// Gives the position of a string in a fixed option list, or -1 for an unknown string or a value of
// another JSON type. The type test comes first because get_ref throws on a non-string.
template <std::size_t N>
std::ptrdiff_t rank_in(const std::array<std::string_view, N>& options, const json& value) {
    if (!value.is_string()) return -1;
    const auto found = std::find(options.begin(), options.end(), value.get_ref<const std::string&>());
    return found == options.end() ? -1 : found - options.begin();
}

// Rebuilds a guard from checked parts so that equal guards end up as equal JSON. Null and an empty
// list both pass but mean opposite things: null sets no limit on the choices, while an empty list
// permits none at all, as guard_sql shows.
json clean_guard(const json& guard) {
    if (!exact_members(guard, {"allowed_actions", "no_raise"}) || !guard["no_raise"].is_boolean()) {
        throw AnalyticsError(GUARD_FIELDS);
    }
    const json& allowed = guard["allowed_actions"];
    if (allowed.is_null()) return {{"allowed_actions", nullptr}, {"no_raise", guard["no_raise"]}};
    // A list longer than CHOICES must hold a repeat or an unknown entry, so it can be refused
    // before the loop.
    if (!allowed.is_array() || allowed.size() > CHOICES.size()) throw AnalyticsError(GUARD_CHOICES);
    // The ordered set does two jobs: insert reports a repeated choice, and walking it later yields
    // the choices in CHOICES order whatever order the caller used.
    std::set<std::ptrdiff_t> ranks;
    for (const json& choice : allowed) {
        const auto rank = rank_in(CHOICES, choice);
        if (rank < 0 || !ranks.insert(rank).second) throw AnalyticsError(GUARD_CHOICES);
    }
    json ordered = json::array();
    for (const auto rank : ranks) ordered.push_back(CHOICES[static_cast<std::size_t>(rank)]);
    return {{"allowed_actions", std::move(ordered)}, {"no_raise", guard["no_raise"]}};
}

// True for a guard that restricts nothing, the one for which guard_sql returns plain "1". It reads
// both members without a presence test, so it needs a guard that clean_guard has already built.
bool neutral(const json& guard) { return guard["allowed_actions"].is_null() && guard["no_raise"] == false; }

// The numbered stages depend on each other: the envelope test makes the later member reads valid,
// the base line is cleaned before its steps are used to count the guards, and the pin test needs
// both the clean classifier and the clean rounds.
json normalize_checked(const json& value) {
    // 1
    if (!value.is_object() || !value.contains("schema_version") || !integer_in(value["schema_version"], 7, 7) ||
        !value.contains("sequence")) {
        throw AnalyticsError(ENVELOPE);
    }
    // 2
    if (core::canonical_json(value).size() > MAX_BYTES) throw AnalyticsError(TOO_LARGE);
    // 3
    json clean = prior_bound_opponents::normalize_line(base_line(value));
    // 4
    json sequence = normalize_sequence(value["sequence"], clean["steps"]);
    // 5
    const json& pin = clean["holding_classifier"];
    // Without a classifier there is no game to compare with, and only the general limit of rounds
    // 1 to 3 holds. With one, a game whose draws value is 1 accepts round 1 and refuses 2 and 3; a
    // variant that is not found is refused too, even with no rounds.
    if (!pin.is_null()) {
        const variants::VariantRecord* game = variants::VARIANTS.find(pin["variant"].get<std::string>());
        const json& rounds = sequence["checked_through_rounds"];
        if (game == nullptr || std::any_of(rounds.begin(), rounds.end(),
                                           [&](const json& round) { return round.get<int64_t>() > game->draws; })) {
            throw AnalyticsError(ROUND_PIN);
        }
    }
    // 6
    clean["schema_version"] = VERSION;
    // The version goes back to the sequence schema because base_line lowered it for the
    // bound-opponent normalizer, which never saw the guards.
    clean["sequence"] = std::move(sequence);
    return clean;
}

// The binding relation a schema-1 or schema-2 basis stands for.
const char* relation_of(const json& basis) {
    // Any basis other than the two named here falls through to "prior", so this relies on the line
    // having been normalized before.
    if (basis == "live_at_anchor") return "live";
    if (basis == "anchor_aggressor") return "current_aggressor";
    return "prior";
}

// A clean line of schemas 1 to 6 in the shape of a bound-opponent line.
json converted(json line) {
    // The old schema number is read first because it decides how bindings and actor_basis are
    // filled in, and it is overwritten at the end. The result already claims VERSION but may have
    // no sequence member, so it is not a valid line until copy_with_sequence adds one.
    const int64_t schema = line["schema_version"].get<int64_t>();
    if (schema <= 2) {
        // Each binding is replaced as a whole, so role is the only member carried over unchanged;
        // the old basis survives as anchor_relation.
        for (json& binding : line["bindings"]) {
            binding = {{"role", binding["role"]}, {"basis", "prior_opponent"},
                       {"anchor_relation", relation_of(binding["basis"])}};
        }
    }
    // Missing members get the value that adds no condition: a null holding, and "any" as
    // occurrence for betting steps only. Values already present are kept.
    for (json& step : line["steps"]) {
        if (!step.contains("holding")) step["holding"] = nullptr;
        if (step["mode"] == "betting" && !step.contains("occurrence")) step["occurrence"] = "any";
    }
    if (!line.contains("holding_classifier")) line["holding_classifier"] = nullptr;
    if (!line.contains("actor_basis")) {
        // Only schema 4 maps to the retained basis. A line that already names its actor_basis
        // keeps it, whatever its schema.
        line["actor_basis"] = schema == 4 ? prior_opponent_groups::RETAINED : prior_opponent_groups::RECORDED;
    }
    if (!line.contains("opponent_groups")) line["opponent_groups"] = json::array();
    if (!line.contains("bound_context")) line["bound_context"] = json::array();
    line.erase("wager_basis");
    line["schema_version"] = VERSION;
    return line;
}

// This is 2^53 - 1, the largest value up to which a double holds every integer exactly. It is kept
// as text because it is pasted into the SQL of round_ctes.
constexpr const char* MAX_SAFE = "9007199254740991";

}  // namespace

// Checks the guards against the steps they belong to and returns them rebuilt in a fixed form. The
// steps should be the cleaned ones, since their number and modes decide how many occurrences and
// gaps are required.
json normalize_sequence(const json& value, const json& steps) {
    return core::as_analytics([&] {
        // 1
        if (!exact_members(value, {"gaps", "anchor_gap", "occurrences", "schema_version", "checked_through_rounds"}) ||
            !integer_in(value["schema_version"], 1, 1)) {
            throw AnalyticsError(FIELDS);
        }
        // 2
        const json& occurrences = value["occurrences"];
        if (!occurrences.is_array() || occurrences.size() != steps.size()) throw AnalyticsError(OCCURRENCE);
        for (std::size_t i = 0; i < steps.size(); ++i) {
            // First or last betting occurrence has a meaning only for a betting step, so a step of
            // any other mode must say "any".
            const bool betting = steps[i].value("mode", json()) == "betting";
            if (rank_in(OCCURRENCES, occurrences[i]) < 0 || (!betting && occurrences[i] != "any")) {
                throw AnalyticsError(OCCURRENCE);
            }
        }
        // 3
        const std::size_t gap_count = steps.empty() ? 0 : steps.size() - 1;
        if (!value["gaps"].is_array() || value["gaps"].size() != gap_count) throw AnalyticsError(GAP_COUNT);
        // 4
        const json& rounds = value["checked_through_rounds"];
        if (!rounds.is_array() || rounds.size() > 3) throw AnalyticsError(ROUNDS);
        // The set refuses repeated rounds and also sorts them, so [3,1] is returned as [1,3].
        std::set<int64_t> checked;
        for (const json& round : rounds) {
            if (!integer_in(round, 1, 3) || !checked.insert(round.get<int64_t>()).second) throw AnalyticsError(ROUNDS);
        }
        // 5
        json anchor_gap = clean_guard(value["anchor_gap"]);
        // With no prior step there is no left end for the interval before the anchor, so any real
        // restriction here would have nothing to measure from.
        if (steps.empty() && !neutral(anchor_gap)) throw AnalyticsError(ROOT_GUARD);
        // 6
        json gaps = json::array();
        for (const json& guard : value["gaps"]) gaps.push_back(clean_guard(guard));
        return json{{"schema_version", 1},
                    {"occurrences", occurrences},
                    {"gaps", std::move(gaps)},
                    {"anchor_gap", std::move(anchor_gap)},
                    {"checked_through_rounds", json(std::vector<int64_t>(checked.begin(), checked.end()))}};
    });
}

// Strips the guards and relabels the line so that the bound-opponent code accepts it. Nothing is
// validated here, and a value that is not an object passes through unchanged for the normalizer to
// judge.
json base_line(const json& line) {
    json base = line;
    if (base.is_object()) {
        base.erase("sequence");
        base["schema_version"] = prior_bound_opponents::VERSION;
    }
    return base;
}

json normalize_line(const json& value) {
    // Errors raised by the JSON library, such as reading a member with the wrong type, also reach
    // the caller as AnalyticsError.
    try {
        return core::as_analytics([&] { return normalize_checked(value); });
    } catch (const json::exception& error) {
        throw AnalyticsError(error.what());
    }
}

json copy_with_sequence(const json& value, const json& sequence) {
    const json line = prior_lines::normalize(value);
    if (!line.is_object() || line["family"] != "draw") throw AnalyticsError(AUTHORING);
    // A line already at this version keeps its shape and only has its guards replaced; an older
    // one is converted first. The caller's line is not changed, and the final normalize_line
    // judges the new guards against the steps.
    json copy = line["schema_version"] == VERSION ? line : converted(line);
    copy["sequence"] = sequence;
    return normalize_line(copy);
}

// Works on a line that has not been normalized, so a missing or wrongly typed sequence counts as
// no rounds instead of throwing. Any checked-through round needs money evidence because its SQL
// reads the wager header and stack transitions; sequencing sets its money flag by the same
// condition.
bool needs_money(const json& line) {
    if (prior_bound_opponents::needs_money(base_line(line))) return true;
    const json* sequence = line.is_object() && line.contains("sequence") ? &line["sequence"] : nullptr;
    if (sequence == nullptr || !sequence->is_object()) return false;
    const auto rounds = sequence->find("checked_through_rounds");
    return rounds != sequence->end() && rounds->is_array() && !rounds->empty();
}

json semantics(const json& line) {
    // Called only for its exceptions. The returned text is the same for every valid line.
    normalize_line(line);
    return {{"schema_version", 1},
            {"counting_unit", "original qualifying anchor decision"},
            {"opportunity", "Base opportunity satisfying the complete known prior line before this decision"},
            {"hit", "The unchanged base statistic hit predicate at that same anchor"},
            {"intervening_basis", "All recorded voluntary table betting and draw choices; endpoints excluded"},
            {"no_raise_basis", "Recorded raise choices only; bets are controlled by allowed_actions"},
            {"checked_through_basis",
             "Closed post-draw round; exactly one zero-price check by every funded live actor; at least two funded "
             "actors"},
            {"exclusions",
             {"Missing certification, missing required checks, ambiguous roster or stack evidence remain unavailable",
              "All-in players remain live but are exempt only with exact recorded zero-stack evidence",
              "A last action in a round still open at the anchor is unavailable",
              "Later actions, draws and holdings never establish an earlier decision condition"}}};
}

// Collects the conditions that would break the guard and asks that no row strictly between the two
// indexes meets any of them. With ["check"] allowed and no_raise true, the test becomes g.kind NOT
// IN ('check') OR g.kind='raise'. The kinds are pasted in without escaping, so the guard must come
// from clean_guard, which admits only entries of CHOICES.
std::string guard_sql(const json& guard, std::string_view right, std::string_view left) {
    std::vector<std::string> outside;
    const json& allowed = guard["allowed_actions"];
    if (allowed.is_array()) {
        std::string kinds;
        for (const json& choice : allowed) kinds += (kinds.empty() ? "'" : ",'") + choice.get<std::string>() + "'";
        // An empty list turns into "1", which matches every row, so a single recorded choice
        // between the endpoints breaks the guard.
        outside.push_back(kinds.empty() ? "1" : "g.kind NOT IN (" + kinds + ")");
    }
    if (guard["no_raise"] == true) outside.push_back("g.kind='raise'");
    if (outside.empty()) return "1";
    std::string any = outside[0];
    for (std::size_t i = 1; i < outside.size(); ++i) any += " OR " + outside[i];
    // Both comparisons are strict: for endpoints at 10 and 14 only rows 11 to 13 are examined, and
    // the steps themselves never count against the guard.
    return "NOT EXISTS(SELECT 1 FROM line_stream g WHERE g.event_index>" + std::string(left) +
           " AND g.event_index<" + std::string(right) + " AND (" + any + "))";
}

namespace {

// A row's round is its phase, or betting_round where phase is null. round_ctes spells out the same
// expression by hand, so the two must change together.
std::string round_of(std::string_view row) {
    return "COALESCE(" + std::string(row) + ".phase," + std::string(row) + ".betting_round)";
}

}  // namespace

// Matches a row when the same player has no earlier, or no later, betting row in that round; draws
// are ignored. If a player acts at 12 and 15 in one round, first accepts only 12 and last only 15.
// Any other occurrence adds no condition.
std::string occurrence_sql(const json& occurrence, std::string_view row) {
    const bool first = occurrence == "first_actor_betting_in_round";
    if (!first && occurrence != "last_actor_betting_in_round") return "1";
    const std::string r(row);
    return "NOT EXISTS(SELECT 1 FROM line_stream o WHERE o.player=" + r + ".player AND o.kind<>'draw' AND " +
           round_of("o") + "=" + round_of(r) + " AND o.event_index" + (first ? "<" : ">") + r + ".event_index)";
}

// Being the last action is certain only once the round is over. A row from round 1 with an anchor
// in round 2 gives 0, while a row in the anchor's own round gives 2, unavailable. A null round
// also falls to 2, because the comparison is then not true.
std::string occurrence_mask_sql(const json& occurrence, std::string_view row, std::string_view anchor) {
    if (occurrence != "last_actor_betting_in_round") return "0";
    return "(CASE WHEN " + round_of(row) + "<" + round_of(anchor) + " THEN 0 ELSE 2 END)";
}

// Builds the stages that judge whether one round was checked through: its first betting row, the
// players live at that row, its checks, and a final state. The round number is part of every stage
// name so that several rounds can stand in one query.
std::vector<std::string> round_ctes(int64_t round) {
    const std::string r = std::to_string(round);
    const std::string first = "sequence_round_first_" + r;
    const std::string roster = "sequence_round_roster_" + r;
    const std::string checks = "sequence_round_checks_" + r;
    // This text uses the alias s, so each subquery that includes it must select from line_stream
    // under that name.
    const std::string in_round = "COALESCE(s.phase,s.betting_round)=" + r;
    // A player's exact starting stack plus returns minus every other
    // certified payment before the round's first row: what a non-checker
    // had left. Null unless the starting stack is a safe integer.
    const std::string left_before_round =
        "(SELECT CASE WHEN typeof(json_extract(p.data,'$.starting_stack'))='integer' AND "
        "json_extract(p.data,'$.starting_stack') BETWEEN 0 AND " +
        std::string(MAX_SAFE) +
        " THEN json_extract(p.data,'$.starting_stack') END FROM participant_facts p WHERE "
        "p.hand_row_id=f.hand_row_id AND p.player=o.player)+COALESCE((SELECT SUM(CASE WHEN t.kind='return' THEN "
        "t.amount ELSE -t.amount END) FROM causal_wager_transitions t WHERE t.hand_row_id=f.hand_row_id AND "
        "t.player=o.player AND t.event_index<f.event_index),0)";
    // A check whose player and live players are not exactly the roster.
    const std::string other_table =
        "EXISTS(SELECT 1 FROM " + roster +
        " o WHERE o.player IS NOT c.player AND NOT EXISTS(SELECT 1 FROM json_each(c.live_players) live WHERE "
        "live.value=o.player)) OR c.player NOT IN (SELECT player FROM " + roster +
        ") OR EXISTS(SELECT 1 FROM json_each(c.live_players) live WHERE live.value NOT IN (SELECT player FROM " +
        roster + "))";
    // The order of the CASE branches matters. A bet or other non-check action settles the round as
    // 0 before any evidence is asked for, and an open or empty round is 3. A live player who did
    // not check must have exactly nothing left: 500 to start, 450 paid, 50 returned and 100 paid
    // gives 0, while a null result counts as unproven. Only then is the number of checks judged,
    // so fewer than two is a certain miss.
    return {
        first + " AS (SELECT s.* FROM line_stream s WHERE " + in_round +
            " AND s.kind<>'draw' ORDER BY s.event_index LIMIT 1)",
        roster + " AS (SELECT f.player AS player FROM " + first + " f UNION SELECT live.value FROM " + first +
            " f,json_each(f.live_players) live)",
        checks + " AS (SELECT s.* FROM line_stream s WHERE " + in_round + " AND s.kind='check')",
        "sequence_round_state_" + r + " AS (SELECT CASE WHEN EXISTS(SELECT 1 FROM line_stream s WHERE " + in_round +
            " AND s.kind NOT IN ('draw','check')) THEN 0 WHEN COALESCE(a.phase,a.betting_round)<=" + r +
            " THEN 3 WHEN NOT EXISTS(SELECT 1 FROM " + first +
            ") THEN 3 WHEN (SELECT state FROM line_wager_header)='calculating' THEN 2 WHEN (SELECT state FROM "
            "line_wager_header) IS NOT 'known' THEN 3 WHEN EXISTS(SELECT 1 FROM " + checks +
            " c WHERE c.facing_bet<>0 OR c.stack_before<=0) THEN 3 WHEN EXISTS(SELECT 1 FROM " + checks +
            " c GROUP BY c.player HAVING COUNT(*)>1) THEN 3 WHEN EXISTS(SELECT 1 FROM " + checks +
            " c WHERE " + other_table + ") THEN 3 WHEN EXISTS(SELECT 1 FROM " + roster + " o," + first + " f WHERE o.player NOT IN (SELECT player FROM " +
            checks + ") AND (" + left_before_round + ") IS NOT 0) THEN 3 WHEN (SELECT COUNT(*) FROM " + checks +
            ")<2 THEN 0 ELSE 1 END AS state FROM line_anchor a)"};
}

namespace {

// The witness evidence of the checked-through rounds: who checked, who was
// exempt as all-in, and the stack reference of every roster account at
// the round's first row.
std::string round_evidence(const json& rounds, const std::string& e) {
    std::string objects, refs;
    // The rounds come from a normalized line, so dump gives a bare digit that fits both the stage
    // names and the SQL numbers. The first-row stage holds at most one row, so the join yields one
    // stack reference per roster player and round.
    for (const json& round : rounds) {
        const std::string r = round.dump();
        const std::string checks = "sequence_round_checks_" + r, roster = "sequence_round_roster_" + r;
        if (!objects.empty()) objects += ",";
        objects += ("json_object('round'," + r + ",'state','known','checks',json((SELECT "
                    "json_group_array(json_object('player',player,'event_index',event_index)) FROM (SELECT "
                    "player,event_index FROM " + checks + " ORDER BY event_index))),'all_in_exemptions',json((SELECT "
                    "json_group_array(player) FROM (SELECT player FROM " + roster + " WHERE player NOT IN (SELECT "
                    "player FROM " + checks + ") ORDER BY player))))");
        if (!refs.empty()) refs += " UNION ALL ";
        refs += ("SELECT " + r + " AS round_number,o.player AS account," +
                 prior_bound_opponents::stack_ref_sql("o.player", "r.player", "r.event_index", e + ".hand_row_id",
                                                      "'round'," + r + ",") +
                 " AS reference FROM " + roster + " o CROSS JOIN sequence_round_first_" + r + " r");
    }
    // With no rounds, both the evidence list and the references become empty JSON arrays, so the
    // witness has the same members either way.
    const std::string references =
        refs.empty() ? std::string("json_array()")
                     : "json((SELECT json_group_array(json(reference)) FROM (" + refs + " ORDER BY round_number,account)))";
    return ",'sequence_evidence',json_object('knowledge_basis','closed_round_before_anchor','anchor_event_index'," + e +
           ".event_index,'checked_through_rounds',json_array(" + objects + ")),'round_stack_proof_refs'," + references;
}

// The guards of a clean line as the bound-opponent compiler applies them.
prior_bound_opponents::Sequencing sequencing(const json& clean, const std::string& e) {
    // Reads members without testing for them, so it takes only a line returned by normalize_line.
    // It fills one filter and one mask per step and one guard per gap, in step order. Values are
    // written into the SQL text itself, and nothing is added to the bound arguments here.
    const json& sequence = clean["sequence"];
    prior_bound_opponents::Sequencing out;
    out.schema_version = VERSION;
    out.question = clean;
    for (const json& occurrence : sequence["occurrences"]) {
        out.step_filters.push_back(occurrence_sql(occurrence, "d"));
        out.step_masks.push_back(occurrence_mask_sql(occurrence, "d", "a"));
    }
    // The left end is the index where the chain built so far stopped and the right end is the
    // candidate step; the anchor guard uses the same left end with the anchor itself on the right.
    for (const json& gap : sequence["gaps"]) out.gap_guards.push_back(guard_sql(gap, "d.event_index", "f.last_index"));
    out.anchor_guard = guard_sql(sequence["anchor_gap"], "a.event_index", "f.last_index");
    std::string masks;
    for (const json& round : sequence["checked_through_rounds"]) {
        const std::string state = "(SELECT state FROM sequence_round_state_" + round.dump() + ")";
        for (std::string& stage : round_ctes(round.get<int64_t>())) out.stages.push_back(std::move(stage));
        // State 0 removes the chain; 1 is certain, 2 pending, 3 unavailable.
        out.suffix_terms += " AND " + state + "<>0";
        out.excluded += " OR " + state + "=0";
        // The worst round decides: states 1 and 2 become MAX(0,0,1), which is 1, pending. The
        // leading 0 also matters in SQLite, where MAX with a single argument is an aggregate and
        // not a comparison of values.
        masks += ",CASE " + state + " WHEN 1 THEN 0 WHEN 2 THEN 1 ELSE 2 END";
    }
    if (!masks.empty()) out.anchor_mask = "MAX(0" + masks + ")";
    out.money = !sequence["checked_through_rounds"].empty();
    out.witness_members = ",'sequence',json(" + prior_bound_opponents::sql_literal(sequence.dump()) + ")" +
                          round_evidence(sequence["checked_through_rounds"], e);
    return out;
}

}  // namespace

std::string compile_line(const json& line, std::vector<core::SqlValue>& args, std::string_view event,
                         std::string_view hand, bool witness) {
    // The guards are taken from the full clean line before base_line strips them, and then travel
    // beside the base line as a separate argument.
    const json clean = normalize_line(line);
    const auto guards = sequencing(clean, std::string(event));
    return prior_bound_opponents::compile_sequenced(base_line(clean), guards, args, event, hand, witness);
}

std::string preview_json_sql(const json& line, std::vector<core::SqlValue>& args, const json& step_index,
                             const json& classifier, std::string_view event, std::string_view hand) {
    const json clean = normalize_line(line);
    const json& steps = clean["steps"];
    // For a line without prior steps the upper bound is -1, so every index is refused.
    if (!integer_in(step_index, 0, static_cast<int64_t>(steps.size()) - 1)) {
        throw AnalyticsError("Choose an exact earlier step for the holding preview");
    }
    if (!classifier.is_object()) throw AnalyticsError("Earlier holding previews require the exact classifier object");
    const json pin = core::as_analytics([&] { return holding_composition::normalize_pin(classifier); });
    const json& own = clean["holding_classifier"];
    // A line with its own classifier can be previewed only with that same one, compared after
    // normalization. A line without one accepts any valid classifier.
    if (!own.is_null() && own != pin) {
        throw AnalyticsError("Earlier holding preview must preserve the admitted pure-draw line pin");
    }
    const variants::VariantRecord* game = variants::VARIANTS.find(pin["variant"].get<std::string>());
    const json& rounds = clean["sequence"]["checked_through_rounds"];
    // The rounds are tested again here because normalization skips that test when the line has no
    // classifier, and this may be the first game they meet.
    bool fits = game != nullptr && std::none_of(rounds.begin(), rounds.end(), [&](const json& round) {
                    return round.get<int64_t>() > game->draws;
                });
    // A failed fit is caught and joined with the round test so that both end in the same message.
    try {
        prior_holding::assert_fits_pin(steps, pin);
    } catch (const AnalyticsError&) {
        fits = false;
    }
    if (!fits) throw AnalyticsError("Earlier holding preview exceeds the pinned game rounds or card count");
    const auto guards = sequencing(clean, std::string(event));
    return prior_bound_opponents::preview_sequenced(base_line(clean), guards, args,
                                                    static_cast<int>(step_index.get<int64_t>()), pin, event, hand);
}

}  // namespace qm::line_sequence
