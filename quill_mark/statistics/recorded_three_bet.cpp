/*
 * Builds the SQL that finds, for a player-hand, the first opening-round decision facing exactly
 * one earlier bet or raise by an opponent, and tells whether it is a 3-bet opportunity and whether
 * it was taken. parts makes the shared fragments: which decision is a candidate, the joins it
 * needs, how reliable its evidence is, and whether a raise was possible. The participant columns,
 * the anchor condition and the coverage counts are assembled from these fragments, so a change in
 * parts reaches them together. The definitions refer to the columns by name, and the names come
 * from IDENTITIES. The coverage functions run a query of their own and report how many
 * player-hands have known, pending or unavailable evidence.
 */
#include "quill_mark/statistics/recorded_three_bet.hpp"

#include <algorithm>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/statistics/opening_statistics.hpp"
#include "quill_mark/statistics/statistic_evaluation.hpp"
#include "quill_mark/statistics/statistic_predicates.hpp"
#include "quill_mark/statistics/study_filters.hpp"

namespace qm::recorded_three_bet {

namespace {

using nlohmann::json;
using statistic_predicates::condition;

constexpr const char* DESCRIPTION =
    "First recorded opening fold/call/raise facing exactly one earlier positive opponent bet/raise, with chips and "
    "effective opponent funding above the call. Hit: a positive recorded raise. Known all-in-only opposition, short "
    "callers and non-reopened short no-limit/pot-limit openings are excluded. Normal full fixed-limit third bets count "
    "across recorded rooms; an undocumented room cap alone does not remove them. Missing funding or irregular opening "
    "evidence is reported as pending/unavailable. This is recorded opportunity tracking, not a certificate of every "
    "client button or house rule. At most one opportunity per selected account-hand.";

constexpr const char* SQUEEZE_DESCRIPTION =
    "First recorded opening response facing one positive opponent bet/raise and a later positive call by a different "
    "opponent. This responder has no earlier opening action; earlier limpers by other players are allowed. Hit: a "
    "positive recorded raise. Chips and effective opponent funding must exceed the call; known non-reopening short "
    "openings are excluded. Normal full fixed-limit third bets count across recorded rooms without documentary "
    "room-cap rules. Missing funding or irregular opening evidence remains pending/unavailable. At most one "
    "opportunity per selected account-hand.";

// `prefix` is the name of the hit column, and with "_opportunity" added that of the opportunity
// column. `clock` is the decision_facts column whose value 0 marks the opening round in that
// family.
struct Identity {
    std::string_view id, family, prefix, clock, label;
};
constexpr Identity IDENTITIES[] = {
    {"three_bet", "draw", "recorded_v3_three_bet", "phase", "Pre-draw"},
    {"hybrid_three_bet", "draw_community", "hybrid_recorded_v3_three_bet", "betting_round", "Hybrid preflop"}};

// The reference points into the constant table, so callers may keep it. An id outside the table is
// an error, not a default.
const Identity& identity(std::string_view ident) {
    for (const Identity& known : IDENTITIES)
        if (known.id == ident) return known;
    throw core::ValueError("Choose recorded 3-bet revision 3");
}

// Aliases go into the SQL text unquoted, so they must start with a lower-case letter and go on
// with lower-case letters, digits or underscores: "v3_choice" passes, "V3" and "" do not. Suffixes
// such as "_hand" keep a valid alias valid.
bool internal_alias(std::string_view alias) {
    if (alias.empty() || alias[0] < 'a' || alias[0] > 'z') return false;
    return std::all_of(alias.begin(), alias.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

void check_aliases(std::initializer_list<std::string_view> aliases) {
    for (std::string_view alias : aliases)
        if (!internal_alias(alias)) throw core::ValueError("Use internal recorded 3-bet aliases");
}

// Quotes inside the text are not doubled, so it must hold none. Both uses pass a family from
// IDENTITIES.
std::string quoted(std::string_view text) {
    std::string out(1, '\'');
    out.append(text);
    out.push_back('\'');
    return out;
}

// Positive bets and raises of the opening round before decision `c`, read
// from the alias `row`.
std::string earlier_aggression(const std::string& row, const std::string& c, const std::string& clock) {
    // The amount test leaves out bets and raises recorded with no chips. Since parts joins on this
    // same condition, the row counted for a candidate is also the row whose size is examined.
    return row + ".hand_row_id=" + c + ".hand_row_id AND " + row + "." + clock + "=0 AND " + row + ".event_index<" +
           c + ".event_index AND " + row + ".kind IN ('bet','raise') AND " + row + ".amount>0";
}

// Decision `c` is a candidate of the player-hand `a`.
std::string basic(const Identity& id, const std::string& a, const std::string& c) {
    // A raise followed by a re-raise counts two rows and rules the decision out. With no earlier
    // raise MAX is null, but COUNT(*)=1 is false and settles the AND. The stack must exceed the
    // bet faced, as a player who can at best call has no raise to make.
    const std::string clock(id.clock), o = c + "_aggression";
    // With exactly one such row, its player is the maximum.
    return c + ".hand_row_id=" + a + ".hand_row_id AND " + c + ".player=" + a + ".player AND " + c + "." + clock +
           "=0 AND " + c + ".kind IN ('fold','call','raise') AND " + c + ".facing_bet>0 AND " + c + ".stack_before>" +
           c + ".facing_bet AND (SELECT COUNT(*)=1 AND MAX(" + o + ".player)<>" + c + ".player FROM decision_facts " +
           o + " WHERE " + earlier_aggression(o, c, clock) + ")";
}

std::string candidate(const Identity& id, const std::string& a, const std::string& c, bool first) {
    std::string out = basic(id, a, c);
    // Drops the decision if the same player had an earlier one that also qualifies. A limp before
    // the raise does not count as such, because no raise stood before it. Callers that pass false
    // take the first row by event_index with LIMIT 1 instead.
    if (first) {
        const std::string earlier = c + "_earlier";
        out += " AND NOT EXISTS (SELECT 1 FROM decision_facts " + earlier + " WHERE " + basic(id, a, earlier) +
               " AND " + earlier + ".event_index<" + c + ".event_index)";
    }
    return out;
}

// The column's one candidate: the first, in the identity's family and known.
std::string first_candidate_value(const Identity& id, const std::string& a, bool hit) {
    // Yields 1, 0 or null. No candidate gives a null subquery, which COALESCE turns into 0, so "no
    // opportunity" is a plain 0. An unknown candidate cannot return null itself, as it would
    // become 0 as well; it returns -1, which NULLIF then turns into null.
    const std::string c = "v3_choice";
    const Parts p = parts(id.id, a, c, false);
    std::string counted = p.eligible;
    // The hit is added to the eligibility test instead of replacing it, so a hit of 1 implies an
    // opportunity of 1.
    if (hit) counted += " AND " + c + ".kind='raise' AND " + c + ".amount>0";
    // -1 marks a candidate whose evidence is not known or of another family.
    return "NULLIF(COALESCE((SELECT CASE WHEN " + c + "_part.family=" + quoted(id.family) + " AND (" + p.state +
           ")='known' THEN CASE WHEN " + counted + " THEN 1 ELSE 0 END ELSE -1 END FROM decision_facts " + c +
           p.joins + " WHERE " + p.candidate + " ORDER BY " + c + ".event_index LIMIT 1),0),-1)";
}

// The two conditions name columns that participant_columns produces; a changed prefix has to reach
// both, which is why both read it from the identity.
json body_for(const Identity& id) {
    const std::string prefix(id.prefix);
    json groups = json::array();
    for (auto field : statistic_predicates::DEFAULT_GROUPS) groups.push_back(field);
    return {{"id", id.id},
            {"name", std::string(id.label) + " 3-bet \u00b7 recorded opportunity"},
            {"description", DESCRIPTION},
            {"source", "participant"},
            {"opportunity", condition(prefix + "_opportunity")},
            {"hit", condition(prefix)},
            {"unit", "percent"},
            {"version", VERSION},
            {"builtin", true},
            {"group_by", std::move(groups)},
            {"families", json::array({id.family})}};
}

json squeeze_body() {
    // Each definition is a copy, so the edits below leave the opening statistics' own squeeze
    // unchanged.
    for (json definition : opening_statistics::provider().definitions()) {
        if (definition.at("id") != "squeeze") continue;
        definition["version"] = 2;
        definition["name"] = "Squeeze \u00b7 recorded opportunity";
        definition["description"] = SQUEEZE_DESCRIPTION;
        // Replaces the second entry of the "all" list by position, so this depends on the order of
        // conditions in the opening statistics. The field name is written out here and must match
        // the draw identity's prefix plus "_opportunity".
        definition["opportunity"]["all"][1] = condition("recorded_v3_three_bet_opportunity");
        return definition;
    }
    throw std::logic_error("the opening statistics have no squeeze body");
}

}  // namespace

// The joins in parts name both tables, and SQLite cannot prepare a statement with a missing table
// even in a LEFT JOIN. Checking first gives a readable error. Tables that exist but are empty
// pass, and their hands then show as pending.
void require_evidence(core::Connection& db) {
    const auto tables = db.query_int64(
        "SELECT COUNT(*) FROM sqlite_schema WHERE type='table' AND name IN ('stack_depth_hands','stack_depth_decisions')");
    if (tables.value_or(0) != 2) throw core::AnalyticsError(EVIDENCE_MISSING);
}

// Accepts the exact column names only: the prefix itself or the prefix with "_opportunity", not
// other names that begin the same way.
bool is_field(std::string_view field) {
    for (const Identity& known : IDENTITIES) {
        if (field == known.prefix) return true;
        if (field.starts_with(known.prefix) && field.substr(known.prefix.size()) == "_opportunity") return true;
    }
    return false;
}

std::string_view family(std::string_view ident) { return identity(ident).family; }
std::string_view prefix(std::string_view ident) { return identity(ident).prefix; }

// The caller supplies `event` as an alias of decision_facts and `actor` as an alias with
// hand_row_id and player. `candidate` needs just those two, while `state` and `eligible` also read
// aliases made by `joins` and cannot be used without them. The fragments hold no placeholders, so
// they do not disturb the order of bound values.
Parts parts(std::string_view ident, std::string_view actor, std::string_view event, bool first) {
    const Identity& id = identity(ident);
    check_aliases({actor, event});
    const std::string a(actor), c(event), clock(id.clock);
    // Derived from the event alias, so that two sets of parts with different event aliases can
    // stand in one statement without clashing.
    const std::string hand = c + "_hand", part = c + "_part", o = c + "_open", header = c + "_depth_hand",
                      depth = c + "_depth";
    Parts out;
    out.candidate = candidate(id, a, c, first);
    // The opening joins as a single row, since a candidate has exactly one earlier raise; without
    // the candidate condition rows could multiply. The stack tables use LEFT JOIN so that a
    // decision without evidence stays in the result and can be reported. INDEXED BY makes SQLite
    // fail to prepare the statement if that index is gone.
    out.joins = " JOIN hands " + hand + " INDEXED BY hands_row_identity ON " + hand + ".id=" + c +
                ".hand_row_id JOIN participant_facts " + part + " ON " + part + ".hand_row_id=" + c +
                ".hand_row_id AND " + part + ".player=" + c + ".player JOIN decision_facts " + o + " ON " +
                earlier_aggression(o, c, clock) +
                " LEFT JOIN stack_depth_hands " + header + " ON " + header + ".hand_row_id=" + c +
                ".hand_row_id LEFT JOIN stack_depth_decisions " + depth + " ON " + depth + ".hand_row_id=" + c +
                ".hand_row_id AND " + depth + ".player=" + c + ".player AND " + depth + ".event_index=" + c +
                ".event_index";

    // The increment is what the opener put in beyond the call: facing 100 and putting in 300 makes
    // 200. The state below accepts an increment under the big blind only if the opener put in the
    // whole stack, wants exactly one big blind in fixed limit, and caps a pot-limit opening at the
    // pot plus twice the bet faced, so 350 for a pot of 150 and a bet of 100.
    const std::string bb = part + ".big_blind", increment = "(" + o + ".amount-" + o + ".facing_bet)",
                      betting = part + ".betting";
    // The order of the branches matters. No header row means pending. A digest, format, stack or
    // pot that disagrees means unavailable, and IS NOT makes a null on one side count as a
    // disagreement. Next, an effective stack that does not apply or does not exceed the call is
    // already known to give no opportunity, so an irregular opening does not matter there. The
    // opening is examined only after that.
    out.state =
        "CASE WHEN " + header + ".hand_row_id IS NULL THEN 'pending' WHEN " + header + ".state<>'known' OR " + header +
        ".source_digest IS NOT " + hand + ".digest OR " + header + ".format_version<>1 OR " + header +
        ".research_format<>3 OR " + depth + ".hand_row_id IS NULL OR " + depth + ".actor_state<>'known' OR " + depth +
        ".actor_stack IS NOT " + c + ".stack_before OR " + depth + ".pot_before IS NOT " + c +
        ".pot_before THEN 'unavailable' WHEN " + depth + ".effective_state='not_applicable' THEN 'known' WHEN " +
        depth + ".effective_state<>'known' OR typeof(" + depth + ".effective_stack)<>'integer' OR " + depth +
        ".effective_stack<0 OR " + depth + ".effective_stack>" + c + ".stack_before THEN 'unavailable' WHEN " + depth +
        ".effective_stack<=" + c + ".facing_bet THEN 'known' WHEN " + bb + "<=0 OR " + o +
        ".facing_bet IS NULL OR " + increment + "<=0 OR (" + increment + "<" + bb + " AND " + o +
        ".amount IS NOT " + o + ".stack_before) OR (" + betting + "='limit' AND " + increment + "<>" + bb + ") OR (" +
        betting + "='pot_limit' AND (" + o + ".pot_before IS NULL OR " + o + ".amount>" + o + ".pot_before+2*" + o +
        ".facing_bet)) THEN 'unavailable' ELSE 'known' END";

    // A short all-in opening does not reopen the betting for a player who
    // had already acted.
    const std::string acted = c + "_acted";
    // Example with big blind 100: a player calls 100, then an opponent facing 100 goes all-in for
    // 160. The increment is 60 and the caller faces 60, both under 100, and he has acted before,
    // so he may not raise. A player who has not acted yet keeps the opportunity. Fixed limit needs
    // no case here, as the state already demands a full increment.
    const std::string not_reopened =
        betting + " IN ('no_limit','pot_limit') AND " + increment + "<" + bb + " AND " + c + ".facing_bet<" + bb +
        " AND EXISTS (SELECT 1 FROM decision_facts " + acted + " WHERE " + acted + ".hand_row_id=" + c +
        ".hand_row_id AND " + acted + ".player=" + c + ".player AND " + acted + "." + clock + "=0 AND " + acted +
        ".event_index<" + o + ".event_index AND " + acted + ".kind IN ('fold','check','call','bet','raise'))";
    // No legal pot-limit raise fits above the call.
    const std::string ceiling = "(" + c + ".pot_before+2*" + c + ".facing_bet)";
    // The smallest raise is the call plus the larger of big blind and increment. With pot 40, bet
    // faced 30, increment 30 and big blind 100, the ceiling is 100 but the smallest raise is 130,
    // so a stack above 100 is blocked. A stack of 100 or less can still go all-in under the
    // ceiling and stays eligible.
    const std::string pot_block = betting + "='pot_limit' AND " + ceiling + "<" + c + ".facing_bet+MAX(" + bb + "," +
                                  increment + ") AND " + c + ".stack_before>" + ceiling;
    // COALESCE keeps a null in either block from making the whole condition null, which would
    // silently drop the opportunity. The result has meaning only where `state` is 'known'.
    out.eligible = depth + ".effective_state='known' AND " + depth + ".effective_stack>" + c +
                   ".facing_bet AND NOT COALESCE(" + not_reopened + ",0) AND NOT COALESCE(" + pot_block + ",0)";
    return out;
}

// Gives a scalar subquery tied to the row of `actor`, so it can stand in a select list. The
// unknown id and the bad alias are refused before any SQL is built.
std::string expression(std::string_view ident, bool hit, std::string_view actor) {
    const Identity& id = identity(ident);
    check_aliases({actor});
    return first_candidate_value(id, std::string(actor), hit);
}

// Gives a plain condition on the caller's event row, with no joins to add. The joins go into an
// EXISTS under a second alias, pinned to the same hand, player and event. Unlike the column, which
// is null for unknown evidence, this condition is then false.
std::string opportunity_anchor(std::string_view ident, std::string_view actor, std::string_view event, bool first) {
    const Identity& id = identity(ident);
    check_aliases({actor, event});
    const Parts outer = parts(ident, actor, event, first);
    const std::string c(event), k = c + "_known";
    // Its `candidate` is left out of the subquery because the outer one has already been tested on
    // the same row.
    const Parts known = parts(ident, actor, k, false);
    return "(" + outer.candidate + ") AND EXISTS (SELECT 1 FROM decision_facts " + k + known.joins + " WHERE " + k +
           ".hand_row_id=" + c + ".hand_row_id AND " + k + ".player=" + c + ".player AND " + k + ".event_index=" + c +
           ".event_index AND " + k + "_part.family=" + quoted(id.family) + " AND (" + known.state + ")='known' AND " +
           known.eligible + ")";
}

// Lists the identities whose columns the definition reads, each once and in table order, even if
// both its columns appear. The squeeze definition gives "three_bet", as it borrows that
// opportunity column.
std::vector<std::string> used(const json& definition) {
    std::vector<std::string> names;
    for (const char* key : {"opportunity", "hit"}) {
        const auto found = definition.find(key);
        if (found == definition.end() || found->is_null()) continue;
        for (auto& field : statistic_predicates::predicate_fields(*found)) names.push_back(std::move(field));
    }
    std::vector<std::string> out;
    for (const Identity& id : IDENTITIES) {
        const std::string hit(id.prefix), opportunity = hit + "_opportunity";
        if (std::find(names.begin(), names.end(), hit) != names.end() ||
            std::find(names.begin(), names.end(), opportunity) != names.end()) {
            out.emplace_back(id.id);
        }
    }
    return out;
}

std::vector<json> RecordedThreeBet::definitions() const {
    // Research profiles compare the first two by position.
    return {body_for(IDENTITIES[0]), body_for(IDENTITIES[1]), squeeze_body()};
}

// The alias of each column is the name the definitions and fields() use, so the three have to
// change together.
statistic_catalogue::Columns RecordedThreeBet::participant_columns() const {
    statistic_catalogue::Columns out;
    for (const Identity& id : IDENTITIES) {
        const std::string hit(id.prefix), opportunity = hit + "_opportunity";
        out.emplace_back(hit, recorded_three_bet::expression(id.id, true) + " AS \"" + hit + "\"");
        out.emplace_back(opportunity, recorded_three_bet::expression(id.id, false) + " AS \"" + opportunity + "\"");
    }
    return out;
}

std::vector<std::string> RecordedThreeBet::fields() const {
    std::vector<std::string> out;
    for (const Identity& id : IDENTITIES) {
        out.emplace_back(id.prefix);
        out.push_back(std::string(id.prefix) + "_opportunity");
    }
    return out;
}

const RecordedThreeBet& provider() {
    static const RecordedThreeBet instance;
    return instance;
}

namespace {

using statistic_coverage::Counts;

// The state expression has just three outcomes, so the total equals known plus pending plus
// unavailable.
struct StateCounts {
    Counts counts;
    int64_t pending = 0;
};

// Step 1 of the coverage: the definition's one identity.
const Identity& covered_identity(const json& definition) {
    const auto names = used(definition);
    // A definition that reads neither family's columns, or both, is refused, since the states are
    // counted for one family.
    if (names.size() != 1) throw core::ValueError("Recorded 3-bet fields require one exact game family");
    return identity(names.front());
}

// Judges the first candidate of each player-hand in the selected scope and adds up the states,
// either per account or under one key with empty room and player. The evidence tables are checked
// before anything is compiled.
std::map<Account, StateCounts> count_states(analytics::Analytics& engine, const Identity& id,
                                            const query_filters::QueryFilters& filters,
                                            const statistic_coverage::CoverageOptions& options, bool by_account) {
    require_evidence(engine.db());
    scope_compiler::ScopeOptions scope_options;
    // These are the columns the query below reads from `eligible`; a new one used there has to be
    // added here.
    scope_options.projection = std::set<std::string>{"room", "family", "player", "hand_row_id"};
    scope_options.participated_only = options.participated_only;
    scope_options.reviewed_ownership = options.reviewed_ownership;
    scope_options.hand_ids = options.hand_ids;
    scope_options.identities = options.identities;
    scope_compiler::CompiledScope compiled = statistic_evaluation::scope(engine, filters, scope_options);

    const std::string c = "v3_choice";
    const Parts p = parts(id.id, "e", c, false);
    // The family's placeholder is the last one in the statement, after those of the scope, so its
    // value must be appended last.
    compiled.values.emplace_back(std::string(id.family));
    const std::string account = by_account ? "room,player" : "'' AS room,'' AS player";
    // The text continues the list of common table expressions in the compiled scope. A player-hand
    // without a candidate counts as 'known', because it is certain to hold no opportunity. SUM
    // over no rows is null, hence the COALESCE around the sums.
    const std::string sql =
        compiled.sql + ", recorded_states AS " + std::string(study_filters::materialized_hint()) +
        "(SELECT e.room AS room,e.player AS player,COALESCE((SELECT " + p.state + " FROM decision_facts " + c +
        p.joins + " WHERE " + p.candidate + " ORDER BY " + c +
        ".event_index LIMIT 1),'known') AS state FROM eligible e WHERE e.family=?) SELECT " + account +
        ",COUNT(*) AS total,COALESCE(SUM(state='known'),0) AS known,COALESCE(SUM(state='pending'),0) AS pending,"
        "COALESCE(SUM(state='unavailable'),0) AS unavailable FROM recorded_states" +
        (by_account ? " GROUP BY room,player" : "");
    if (engine.check) engine.check();
    auto select = engine.db().prepare(sql);
    // SQLite numbers its parameters from 1, the vector from 0.
    for (std::size_t i = 0; i < compiled.values.size(); ++i) select.bind(static_cast<int>(i + 1), compiled.values[i]);
    std::map<std::string, int> column;
    for (int i = 0; i < select.column_count(); ++i) column[select.column_name(i)] = i;
    std::map<Account, StateCounts> out;
    while (select.step()) {
        StateCounts& counts = out[{select.column_text(column.at("room")), select.column_text(column.at("player"))}];
        counts.counts = {.total = select.column_int64(column.at("total")),
                         .known = select.column_int64(column.at("known")),
                         .unavailable = select.column_int64(column.at("unavailable"))};
        counts.pending = select.column_int64(column.at("pending"));
    }
    if (engine.check) engine.check();
    return out;
}

json packet(const StateCounts& counts) {
    const Counts& c = counts.counts;
    // One unavailable hand outweighs pending ones: 1 unavailable and 5 pending give "unavailable",
    // 0 and 5 give "calculating". With neither it is "ready", also for a selection with no hands
    // at all.
    return {{"version", 1},
            {"kind", "recorded_raise_opportunity"},
            {"state", c.unavailable > 0 ? "unavailable" : counts.pending > 0 ? "calculating" : "ready"},
            {"total_player_hands", c.total},
            {"known_player_hands", c.known},
            {"pending_player_hands", counts.pending},
            {"unavailable_player_hands", c.unavailable},
            {"basis", BASIS}};
}

}  // namespace

json coverage(analytics::Analytics& engine, const json& definition, const query_filters::QueryFilters& filters,
              const statistic_coverage::CoverageOptions& options) {
    const Identity& id = covered_identity(definition);
    const auto counts = count_states(engine, id, filters, options, false);
    // The ungrouped query puts its totals under the empty room and player.
    const auto found = counts.find({"", ""});
    return packet(found == counts.end() ? StateCounts{} : found->second);
}

// One query serves the whole list. The accounts replace whatever identities the options held,
// while the other options and the filters still apply.
std::vector<std::pair<Account, json>> coverage(analytics::Analytics& engine, const json& definition,
                                               const query_filters::QueryFilters& filters,
                                               const std::vector<Account>& accounts,
                                               const statistic_coverage::CoverageOptions& options) {
    const Identity& id = covered_identity(definition);
    std::map<Account, StateCounts> counts;
    // An empty list runs no query, so the evidence tables are not checked then, though the
    // definition still is.
    if (!accounts.empty()) {
        statistic_coverage::CoverageOptions scoped = options;
        scoped.identities = json::array();
        for (const auto& [room, player] : accounts) scoped.identities.push_back({{"room", room}, {"player", player}});
        counts = count_states(engine, id, filters, scoped, true);
    }
    std::vector<std::pair<Account, json>> out;
    // The result follows the order of the request and repeats duplicates. An account without
    // matching hands gets zero counts and the state "ready".
    for (const auto& account : accounts) {
        const auto found = counts.find(account);
        out.emplace_back(account, packet(found == counts.end() ? StateCounts{} : found->second));
    }
    return out;
}

}  // namespace qm::recorded_three_bet
