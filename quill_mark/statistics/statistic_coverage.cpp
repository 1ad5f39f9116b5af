/*
 * Counts how many selected player-hands have the evidence a statistic needs, and blanks the
 * statistic's value while some of it is missing. A definition becomes a Plan, `count` turns the
 * plan into one SQL statement over the compiled scope, `record` turns the totals into JSON, and
 * `attach` puts that record on the result. The dispatch in `parts_into` asks the other providers
 * first and stops at the first that is not ready, so the last record of a list settles the
 * outcome. `add_parts` merges two such lists, and `scope_counts_sql` builds the same totals as a
 * query over an evaluation's own `eligible` rows.
 */
#include "quill_mark/statistics/statistic_coverage.hpp"

#include <algorithm>
#include <array>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/projections/draw_continuation.hpp"
#include "quill_mark/statistics/blind_statistics.hpp"
#include "quill_mark/statistics/decision_contexts.hpp"
#include "quill_mark/statistics/draw_outcome_statistics.hpp"
#include "quill_mark/statistics/recorded_three_bet.hpp"
#include "quill_mark/statistics/statistic_evaluation.hpp"
#include "quill_mark/statistics/statistic_predicates.hpp"

namespace qm::statistic_coverage {

namespace {

using nlohmann::json;

// The condition with its placeholder "@." naming `alias`.
std::string replace_alias(const std::string& condition, const std::string& alias) {
    std::string out = condition;
    // Resuming at alias.size() + 1 skips the inserted alias and its dot, so inserted text is never
    // scanned again. With alias "cp0_1", "@.a=1 AND @.b=2" becomes "cp0_1.a=1 AND cp0_1.b=2".
    for (std::size_t at = out.find("@."); at != std::string::npos; at = out.find("@.", at + alias.size() + 1)) {
        out.replace(at, 1, alias);
    }
    return out;
}

// The joins of one part's evidence rows and its known and unavailable
// tests. Every row counts only at the hand's present digest and format 1,
// joined by the side table's primary key. A part whose layout is not ready
// is never known and never unavailable: its player-hands stay pending.
struct PartSql {
    std::string joins;
    std::string known = "1";
    std::string unavailable = "0";
};

PartSql part_sql(const Part& part, std::size_t index, bool ready) {
    PartSql out;
    // Both tests end up as "0" and no join is emitted, so the statement never names a table that
    // may not be there. In `count` the CASE then falls to its ELSE, pending, unless another part
    // makes the row unavailable.
    if (!ready) {
        out.known = "0";
        return out;
    }
    const std::string table(part.projection->table);
    std::vector<std::string> known, unavailable;
    for (std::size_t j = 0; j < part.evidence.size(); ++j) {
        // The underscore keeps aliases unique across parts: without it, part 1 evidence 11 and
        // part 11 evidence 1 would both give "111".
        const std::string suffix = std::to_string(index) + "_" + std::to_string(j);
        const std::string player = "cp" + suffix, whole = "cw" + suffix;
        // These tests belong in the ON clause: a missing or outdated row then leaves NULLs behind,
        // whereas in WHERE it would drop the player-hand from the total. The evidence condition
        // has to narrow the match to one row per player, since a second match would count the same
        // player-hand twice.
        const auto bound = [&](const std::string& alias) {
            std::string on = alias + ".hand_row_id=e.hand_row_id AND " + alias + ".source_digest=h.digest AND " +
                             alias + ".format_version=1";
            if (!part.evidence[j].empty()) on += " AND " + replace_alias(part.evidence[j], alias);
            return on;
        };
        out.joins += " LEFT JOIN " + table + " " + player + " ON " + bound(player) + " AND " + player +
                     ".player=e.player";
        // A row with an empty player speaks for the whole hand, and only its 'unavailable' state
        // is of interest. It overrides the player's own row, so known below requires its absence.
        out.joins += " LEFT JOIN " + table + " " + whole + " ON " + bound(whole) + " AND " + whole +
                     ".player='' AND " + whole + ".state='unavailable'";
        // With no player row, `state='known'` is NULL rather than true, so neither test holds and
        // the player-hand is classed as pending.
        known.push_back(player + ".state='known' AND " + whole + ".hand_row_id IS NULL");
        unavailable.push_back(player + ".state='unavailable' OR " + whole + ".hand_row_id IS NOT NULL");
    }
    // Each term gets its own parentheses because the unavailable terms contain OR, which would
    // otherwise regroup once joined with other text.
    const auto joined = [](const std::vector<std::string>& terms, const char* glue) {
        std::string text;
        for (const auto& term : terms) text += (text.empty() ? "(" : std::string(glue) + "(") + term + ")";
        return text;
    };
    out.known = joined(known, " AND ");
    out.unavailable = joined(unavailable, " OR ");
    return out;
}

void run_check(analytics::Analytics& engine) {
    if (engine.check) engine.check();
}

}  // namespace

// Collects the projections the definition reads, in the order `projections()` lists them; that
// order sets the alias indexes, the components and which kind labels the record. The draw-outcome
// step comes last because it overrides the families, kind and reason chosen before it.
Plan plan(const json& definition) {
    Plan out;
    bool definition_families = false;
    for (const auto& projection : projected_evidence::projections()) {
        auto evidence = projection.evidence(definition);
        if (evidence.empty()) continue;
        // The part stores a pointer into the projection list, so that list must outlive the plan.
        out.parts.push_back({&projection, std::move(evidence)});
        // The first projection that names a kind labels the record.
        if (out.kind.empty() && !projection.kind.empty()) {
            out.kind = projection.kind;
            out.reason = projection.unavailable_reason;
        }
        definition_families = definition_families || projection.definition_families;
    }
    // One projection asking for the definition's own families is enough to use them for the whole
    // plan; otherwise the population is limited to "draw".
    out.families = definition_families ? statistic_predicates::definition_families(definition)
                                       : std::vector<std::string>{"draw"};
    if (draw_outcome_statistics::uses(definition)) {
        // Terminal outcomes are computed in the statement itself, so alone
        // they are never pending; with projected parts they compose over
        // pure draw.
        out.outcome = true;
        out.first_draw = draw_outcome_statistics::first_draw_population(definition);
        out.families = {"draw"};
        out.reason.clear();
        out.kind.clear();
        if (!out.parts.empty()) {
            out.kind = "composed";
            out.components.emplace_back("draw_outcome");
            for (const Part& part : out.parts) out.components.emplace_back(part.projection->component);
        }
    }
    return out;
}

// Extends the scope's chain of common table expressions, which ends with `eligible`, by a class
// for each player-hand, then totals the classes. The scope options repeat the statistic's own, so
// that both look at the same player-hands.
std::map<Account, Counts> count(analytics::Analytics& engine, const Plan& plan,
                                const query_filters::QueryFilters& filters, const CoverageOptions& options,
                                bool by_account) {
    scope_compiler::ScopeOptions scope_options;
    scope_options.projection = std::set<std::string>{"family", "player", "hand_row_id"};
    if (by_account) scope_options.projection->insert("room");
    scope_options.participated_only = options.participated_only;
    scope_options.reviewed_ownership = options.reviewed_ownership;
    scope_options.hand_ids = options.hand_ids;
    scope_options.identities = options.identities;
    scope_options.hand_id = false;
    // `IS 1` yields 0 for NULL where `= 1` would yield NULL. The composed case negates this test,
    // and a NULL there would turn a player-hand outside the population into a pending one.
    const std::string population =
        plan.first_draw ? "e.draw_outcome_saw_first IS 1" : "e.draw_outcome_participated IS 1";
    if (plan.outcome) {
        scope_options.derived = {"draw_outcome_saw_first", "draw_outcome_participated", "draw_outcome_terminal_known"};
    }
    scope_compiler::CompiledScope compiled = statistic_evaluation::scope(engine, filters, scope_options);

    std::string joins, known, unavailable, restriction;
    // Alone, known and unavailable are exact opposites here, so this record never has pending
    // player-hands.
    if (plan.outcome && plan.parts.empty()) {
        // Alone, the record counts the outcome population only.
        restriction = " AND " + population;
        known = "(e.draw_outcome_terminal_known IS 1)";
        unavailable = "(e.draw_outcome_terminal_known IS NOT 1)";
    } else if (plan.outcome) {
        // Composed: outside the population the outcome part is known.
        known = "(NOT (" + population + ") OR e.draw_outcome_terminal_known IS 1)";
        unavailable = "(" + population + " AND e.draw_outcome_terminal_known IS NOT 1)";
    }
    for (std::size_t i = 0; i < plan.parts.size(); ++i) {
        const Part& part = plan.parts[i];
        const PartSql sql = part_sql(part, i, part.projection->schema_ready(engine.db()));
        joins += sql.joins;
        // Known terms are joined with AND and unavailable terms with OR: one unavailable part
        // settles the player-hand, while known needs every part.
        known += (known.empty() ? "(" : " AND (") + sql.known + ")";
        unavailable += (unavailable.empty() ? "(" : " OR (") + sql.unavailable + ")";
    }
    std::string families;
    for (const auto& family : plan.families) {
        families += families.empty() ? "?" : ",?";
        // The family values go after the scope's own, matching the place of their `?` marks after
        // the scope's text. A further `?` in a join or class test would shift the bindings.
        compiled.values.emplace_back(family);
    }
    const std::string account = by_account ? "e.room AS room,e.player AS player," : "";
    // The outcome columns are correlated searches over the whole hand; read
    // inline, each is searched again wherever the classes name it, so their
    // rows are computed once first.
    std::string rows = "eligible";
    std::string where = " WHERE e.family IN (" + families + ")" + restriction;
    std::string sql = compiled.sql;
    if (plan.outcome) {
        rows = "coverage_rows";
        sql += ", coverage_rows AS " + std::string(core::materialized_hint()) + "(SELECT " +
               (by_account ? "e.room AS room," : "") +
               "e.player AS player,e.hand_row_id AS hand_row_id,e.draw_outcome_saw_first AS draw_outcome_saw_first,"
               "e.draw_outcome_participated AS draw_outcome_participated,e.draw_outcome_terminal_known AS "
               "draw_outcome_terminal_known FROM eligible e" + where + ")";
        where.clear();
    }
    // Class 2 is unavailable, 0 known and 1 pending. Unavailable is tested first, so it wins if
    // both tests hold, and a NULL test falls through to pending. INDEXED BY makes the statement
    // fail to prepare if that index is gone. Without GROUP BY an empty population still returns
    // one row, where COALESCE turns the NULL sums into 0; with it, there are no rows at all.
    sql += ", coverage_classes AS (SELECT " + account + "CASE WHEN " + unavailable + " THEN 2 WHEN " + known +
           " THEN 0 ELSE 1 END AS class FROM " + rows +
           " e JOIN hands h INDEXED BY hands_row_identity ON h.id=e.hand_row_id" + joins + where +
           ") SELECT " + (by_account ? "room,player," : "'','',") +
           "COUNT(*),COALESCE(SUM(class=0),0),COALESCE(SUM(class=2),0) FROM coverage_classes" +
           (by_account ? " GROUP BY room,player" : "");
    run_check(engine);
    auto select = engine.db().prepare(sql);
    for (std::size_t i = 0; i < compiled.values.size(); ++i) select.bind(static_cast<int>(i + 1), compiled.values[i]);
    std::map<Account, Counts> out;
    while (select.step()) {
        out[{select.column_text(0), select.column_text(1)}] = {
            .total = select.column_int64(2), .known = select.column_int64(3), .unavailable = select.column_int64(4)};
    }
    run_check(engine);
    return out;
}

json record(const Counts& counts, const Plan& plan) {
    // Out of 10 player-hands with 7 known and 1 unavailable, 2 are pending and the state is
    // "unavailable", which outranks "calculating". An empty population has nothing pending and is
    // "ready".
    const int64_t pending = counts.total - counts.known - counts.unavailable;
    json out = {{"version", 1},
                {"state", counts.unavailable > 0 ? "unavailable" : pending > 0 ? "calculating" : "ready"},
                {"total_player_hands", counts.total},
                {"known_player_hands", counts.known},
                {"pending_player_hands", pending},
                {"unavailable_player_hands", counts.unavailable}};
    if (!plan.kind.empty()) out["kind"] = plan.kind;
    if (!plan.components.empty()) out["components"] = plan.components;
    if (!plan.reason.empty() && counts.unavailable > 0) out["reason"] = plan.reason;
    return out;
}

void withhold(json& result) {
    // The top-level value is only nulled if present, but the loop below adds a null value to a
    // group object that had none.
    if (result.contains("value")) result["value"] = nullptr;
    if (const auto groups = result.find("groups"); groups != result.end() && groups->is_array()) {
        for (auto& group : *groups)
            if (group.is_object()) group["value"] = nullptr;
    }
}

namespace {

// `scratch` receives what the decision-context coverage adds beside its
// packet (the causal wager generation).
std::vector<json> parts_into(json& scratch, analytics::Analytics& engine, const json& definition,
                             const query_filters::QueryFilters& filters, const CoverageOptions& options) {
    // In order, each ending the dispatch once it applies: the blind
    // provider's and the recorded three-bet provider's coverage (while not
    // "ready"), the decision-context coverage, the draw-outcome provider's
    // (composed with the projections below when both are read), then raise
    // opportunities and continuation bets. The draw-outcome step and the
    // projections share one plan: `plan` puts the outcome part first and
    // labels the record.
    std::vector<json> parts;
    const auto ready = [](const json& record) { return record["state"] == "ready"; };
    if (blind_statistics::uses(definition)) {
        // This local `scratch` shadows the parameter, so what the blind provider writes into it
        // does not reach the caller.
        json scratch = json::object();
        parts.push_back(blind_statistics::coverage(scratch, engine, filters, options));
        if (!ready(parts.back())) return parts;
    }
    if (!recorded_three_bet::used(definition).empty()) {
        parts.push_back(recorded_three_bet::coverage(engine, definition, filters, options));
        if (!ready(parts.back())) return parts;
    }
    // The decision-context record ends the dispatch even when it is ready, so the plan below is
    // not consulted for such a definition. `providers` has to mirror this.
    if (decision_contexts::has_context(definition)) {
        decision_contexts::decision_contexts().coverage(engine, scratch, definition, filters.to_json(), options);
        parts.push_back(scratch["coverage"]);
        return parts;
    }
    const Plan projected = plan(definition);
    if (!projected.concerns()) return parts;
    const auto counts = count(engine, projected, filters, options, false);
    // Without `by_account` the totals sit under the pair of empty strings. A missing entry counts
    // as zero, which `record` reports as ready.
    const auto found = counts.find({"", ""});
    parts.push_back(record(found == counts.end() ? Counts{} : found->second, projected));
    return parts;
}

}  // namespace

std::vector<json> coverage_parts(analytics::Analytics& engine, const json& definition,
                                 const query_filters::QueryFilters& filters, const CoverageOptions& options) {
    // The scratch object is dropped here, so callers needing the causal wager generation must go
    // through `continuation_coverage`.
    json scratch = json::object();
    return parts_into(scratch, engine, definition, filters, options);
}

void attach(json& result, const std::vector<json>& parts) {
    if (parts.empty()) return;
    // Checking the last part is enough: the dispatch goes on only past ready records, so those
    // before it are ready.
    if (parts.back()["state"] != "ready") withhold(result);
    result["coverage"] = parts.back();
}

// Follows the same branches as `parts_into` without running a count. A list from `coverage_parts`
// shorter than this number means the dispatch stopped early at a record that was not ready.
std::size_t providers(const json& definition) {
    if (decision_contexts::has_context(definition)) {
        return (blind_statistics::uses(definition) ? 1 : 0) + (recorded_three_bet::used(definition).empty() ? 0 : 1) +
               1;
    }
    return (blind_statistics::uses(definition) ? 1 : 0) + (recorded_three_bet::used(definition).empty() ? 0 : 1) +
           (plan(definition).concerns() ? 1 : 0);
}

namespace {

// `record` writes these same names. A count missing from this list would be neither checked by
// `counted_record` nor summed by `add_parts`.
constexpr std::array<const char*, 4> COUNT_FIELDS = {"total_player_hands", "known_player_hands",
                                                     "pending_player_hands", "unavailable_player_hands"};

bool counted_record(const json& record) {
    // A decision-context packet also counts decisions and nested packets,
    // which a sum of player-hand counts would leave stale.
    if (!record.is_object() || record.value("kind", json()) == "decision_context") return false;
    for (const char* field : COUNT_FIELDS) {
        const auto found = record.find(field);
        if (found == record.end() || !found->is_number_integer() || found->get<int64_t>() < 0) return false;
    }
    return true;
}

}  // namespace

// Adds the lists position by position, so both must come from the same definition. For example, 5
// of 5 known plus 8 of 10 known with 2 pending gives 13 of 15 with 2 pending, "calculating", and
// the list ends there.
std::optional<std::vector<json>> add_parts(const std::vector<json>& kept, const std::vector<json>& more) {
    std::vector<json> out;
    const std::size_t n = std::min(kept.size(), more.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (!counted_record(kept[i]) || !counted_record(more[i])) return std::nullopt;
        // Kind, components and other labels come from `kept`; only counts and state are
        // recomputed.
        json sum = kept[i];
        for (const char* field : COUNT_FIELDS) sum[field] = kept[i][field].get<int64_t>() + more[i][field].get<int64_t>();
        const int64_t pending = sum["pending_player_hands"].get<int64_t>();
        const int64_t unavailable = sum["unavailable_player_hands"].get<int64_t>();
        sum["state"] = unavailable > 0 ? "unavailable" : pending > 0 ? "calculating" : "ready";
        // A record that is ready carries no reason, so when only `more` has unavailable
        // player-hands the reason must be taken from there.
        if (!sum.contains("reason") && more[i].contains("reason")) sum["reason"] = more[i]["reason"];
        const bool ready = sum["state"] == "ready";
        out.push_back(std::move(sum));
        // A provider that is not ready over either part is not ready over
        // both, and ends the dispatch there.
        if (!ready) return out;
    }
    // Both lists ran to their end with every provider ready, so they name
    // the same providers.
    if (kept.size() != more.size()) return std::nullopt;
    return out;
}

// Rejects definitions that another provider covers, since the in-scope query counts only the
// plan's evidence. The size test must precede the `parts[0]` reads, and a projection whose schema
// is not ready is left to `count`, which reports it as pending.
bool counted_in_scope(analytics::Analytics& engine, const json& definition) {
    if (definition.value("source", std::string("participant")) != "participant" || blind_statistics::uses(definition) ||
        !recorded_three_bet::used(definition).empty() || decision_contexts::has_context(definition)) {
        return false;
    }
    const Plan projected = plan(definition);
    if (projected.outcome) return projected.parts.empty();
    return projected.parts.size() == 1 &&
           projected.parts[0].projection->component == projected_evidence::continuation().component &&
           projected.parts[0].projection->schema_ready(engine.db());
}

// These names must match the columns `scope_counts_sql` reads for an outcome. Continuation
// definitions get an empty set, as their round states arrive through the scope rows instead.
std::set<std::string> scope_counts_fields(const json& definition) {
    const Plan projected = plan(definition);
    if (!projected.outcome) return {};
    return {projected.first_draw ? "draw_outcome_saw_first" : "draw_outcome_participated",
            "draw_outcome_terminal_known"};
}

// Meant for definitions that `counted_in_scope` accepts: with neither an outcome nor a round, the
// CASE below would have no condition. The caller must place this text after the SQL whose values
// are already in `values`, or the family bindings no longer line up.
std::string scope_counts_sql(const json& definition, std::vector<core::SqlValue>& values) {
    const Plan projected = plan(definition);
    std::string families;
    for (const auto& family : projected.families) {
        families += families.empty() ? "?" : ",?";
        values.emplace_back(family);
    }
    if (projected.outcome) {
        // Alone, the outcome record counts its population only: known with
        // a known terminal, unavailable otherwise.
        const std::string population = projected.first_draw ? "draw_outcome_saw_first" : "draw_outcome_participated";
        return "SELECT json_array(COUNT(*),COALESCE(SUM(\"draw_outcome_terminal_known\" IS 1),0),"
               "COALESCE(SUM(\"draw_outcome_terminal_known\" IS NOT 1),0)) FROM eligible WHERE family IN (" +
               families + ") AND \"" + population + "\" IS 1";
    }
    // The same classes as `count`'s joins, per round read: unavailable when
    // either row says so, known when the player's row is and no whole-hand
    // row is current, else pending.
    std::string known, unavailable;
    for (const int64_t round : draw_continuation::definition_rounds(definition)) {
        // The opening quote is closed by each suffix: round 2 gives "continuation_2_state" and
        // "continuation_2_whole" as quoted column names.
        const std::string c = "\"continuation_" + std::to_string(round);
        known += (known.empty() ? "(" : " AND (") + c + "_state\"='known' AND NOT " + c + "_whole\")";
        unavailable += (unavailable.empty() ? "(" : " OR (") + c + "_state\"='unavailable' OR " + c + "_whole\")";
    }
    // Both sums test unavailable first, so no player-hand is counted twice. One known in the first
    // round but with no row for the second adds to the total alone, and the reader gets it as
    // pending by subtraction.
    return "SELECT json_array(COUNT(*),COALESCE(SUM(CASE WHEN " + unavailable + " THEN 0 WHEN " + known +
           " THEN 1 ELSE 0 END),0),COALESCE(SUM(CASE WHEN " + unavailable +
           " THEN 1 ELSE 0 END),0)) FROM eligible WHERE family IN (" + families + ")";
}

// Runs the whole dispatch, not just continuation bets. The generation is copied separately because
// `attach` only carries over the coverage record.
void continuation_coverage(json& result, analytics::Analytics& engine, const json& definition,
                           const query_filters::QueryFilters& filters, const CoverageOptions& options) {
    json scratch = json::object();
    attach(result, parts_into(scratch, engine, definition, filters, options));
    if (scratch.contains("causal_wager_generation")) result["causal_wager_generation"] = scratch["causal_wager_generation"];
}

}  // namespace qm::statistic_coverage
