/*
 * Counts how far a statistic's population of anchor decisions is decided, and renders the counts
 * as JSON packets. Contexts that the composed coverage owns are forwarded at once. For the rest,
 * one SQL statement selects the anchors, flags each condition component, classes each anchor as
 * known (0), pending (1) or unavailable (2), folds the anchors into player-hands and sums those
 * overall or per account. Participant statistics then fold in the coverage of the same definition
 * without its decision context. SQL text and bound values grow side by side, so values must be
 * appended in the order their placeholders appear.
 */
#include "quill_mark/prior_lines/prior_line_coverage.hpp"

#include <map>
#include <string>

#include "quill_mark/conditions/context_coverage.hpp"
#include "quill_mark/conditions/decision_context.hpp"
#include "quill_mark/conditions/decision_context_sql.hpp"
#include "quill_mark/conditions/numeric_sizing.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"
#include "quill_mark/statistics/account_coverage.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/statistics/scope_compiler.hpp"
#include "quill_mark/statistics/statistic_catalogue.hpp"
#include "quill_mark/statistics/statistic_evaluation.hpp"
#include "quill_mark/statistics/statistic_predicates.hpp"

namespace qm::prior_line_coverage {

using core::AnalyticsError;
using core::member;

namespace {

// A context whose holdings this count cannot see goes to the composed
// coverage: schemas 5, 7 and 8, and every context with a classifier pin or
// a holding group, so that pending holdings never read as ready.
bool composed(const json& context) {
    const json& schema = member(context, "schema_version");
    return schema == 5 || schema == 7 || schema == 8 || !member(context, "holding_classifier").is_null() ||
           !member(context, "holding_group").is_null();
}

// One condition component: SQL truths of known, match and unavailable.
struct Component {
    // A component that is neither known nor unavailable is pending. `match` is consulted only
    // where `known` holds, and `unavailable` only where it does not.
    std::string known, match, unavailable;
};

// The ELSE branch also catches SQL NULL, so the later tests on =0 and =1 get a plain number even
// when a missing joined row makes the condition NULL.
std::string flag(const std::string& truth) { return "CASE WHEN " + truth + " THEN 1 ELSE 0 END"; }

// The components of the clean context, their values appended to `args` in
// placeholder order.
std::vector<Component> components(const json& clean, const json& definition, bool available,
                                   std::vector<core::SqlValue>& args) {
    // The aliases ctx, m, r and depth used in these texts are not defined here: they must come
    // from the joins that count() puts after `line_context_base s`.
    const std::string anchored = "ctx.hand_row_id IS NOT NULL";
    const std::string known_row = "(" + anchored + " AND m.state='known' AND r.hand_row_id IS NOT NULL)";
    // Separates a refusal from a wait. A state of 'unavailable' refuses, and so does a known state
    // whose row exists but whose own test fails. A known state without its r row satisfies neither
    // side and stays pending.
    const auto refused = [](const std::string& known) {
        return "(m.state='unavailable' OR (m.state='known' AND r.hand_row_id IS NOT NULL AND NOT " + known + "))";
    };
    std::vector<Component> out;
    // The context row itself is the first component. Its match is the constant 1, so it can never
    // refute an anchor; it only holds back a full match until the row is known.
    out.push_back({known_row, "1", "(ctx.hand_row_id IS NULL OR m.state='unavailable')"});
    for (const json& label : member(clean, "constraints")) {
        const std::string dimension = label["dimension"].get<std::string>();
        std::string known = known_row;
        // For these two dimensions a known row is not enough: the value itself can be undecided,
        // so the dimension's own test is added. Where that test is false on a known row, refused()
        // makes the component unavailable instead of pending.
        if (dimension == "aggressor_position" || dimension == "opponent_count") {
            known = "(" + known_row + " AND " + decision_context_sql::dimension_known_sql(dimension) + ")";
        }
        // Bound for the single `=?` in the match text below. The known and unavailable texts of a
        // label take no value, so each label adds exactly one.
        args.emplace_back(label["bucket"].get<std::string>());
        out.push_back({known, "(" + decision_context_sql::dimension_sql(dimension, {}, available) + ")=?",
                       refused(known)});
    }
    const json& literals = member(clean, "numeric_constraints");
    if (literals.is_array()) {
        for (const json& item : literals) {
            // Each literal becomes a component of its own. With two literals, one known miss then
            // decides the anchor even while the other is still undecided; tested together they
            // could not be told apart.
            const json one = json::array({item});
            out.push_back({"(" + numeric_sizing::numeric_known_sql(one, "ctx", "depth") + ")",
                           "(" + numeric_sizing::numeric_match_sql(one, args, "ctx", "depth") + ")",
                           "(" + numeric_sizing::numeric_unavailable_sql(one, "ctx", "depth") + ")"});
        }
    }
    if (!member(clean, "opponent").is_null()) {
        const auto [known, match] = decision_context_sql::opponent(clean);
        const std::string both = "(" + known_row + " AND " + known + ")";
        out.push_back({both, "(" + match + ")", refused(both)});
    }
    if (!member(clean, "selection").is_null()) {
        // Decided by the presence of the ctx row alone: known and unavailable are exact opposites
        // here, so this component is never pending.
        out.push_back({"(" + anchored + ")", "(" + decision_context_sql::selection(clean, definition) + ")",
                       "(ctx.hand_row_id IS NULL)"});
    }
    return out;
}

// Pending decisions and hands are not stored, because partition_packet derives them as the
// remainder. The line's counts carry their own pending figure.
struct Totals {
    int64_t decisions = 0, known = 0, unavailable = 0;
    LineCounts line;
    int64_t hands = 0, known_hands = 0, unavailable_hands = 0;
};

// The totals per account (or under one empty key without accounts).
std::map<Account, Totals> count(analytics::Analytics& engine, const json& definition, const json& filters,
                                const statistic_coverage::CoverageOptions& options, bool by_account) {
    core::Connection& db = engine.db();
    prior_lines::assert_storage(db);
    const json clean = decision_context::validate_definition(definition);

    const std::string source = definition.value("source", std::string("participant"));
    const json& opportunity = member(definition, "opportunity");
    const std::set<std::string> referenced = scope_compiler::referenced_fields(opportunity);
    scope_compiler::ScopeOptions scope_options;
    if (source == "participant") {
        // Only derived columns that the opportunity refers to are requested, and only for
        // participant statistics.
        for (const auto& [field, sql] : statistic_catalogue::registries().derived_columns) {
            if (referenced.contains(field)) scope_options.derived.insert(field);
        }
    }
    scope_options.projection = scope_compiler::report_projection(source, referenced);
    // The later stages select and group by these three columns, so they must survive the
    // projection even when the opportunity does not refer to them.
    scope_options.projection->insert({"room", "player", "hand_row_id"});
    scope_options.participated_only = options.participated_only;
    scope_options.reviewed_ownership = options.reviewed_ownership;
    scope_options.hand_ids = options.hand_ids;
    scope_options.identities = options.identities;
    scope_compiler::CompiledScope compiled =
        statistic_evaluation::scope(engine, query_filters::QueryFilters::parse(filters), scope_options);

    // A reference, not a copy: the scope's values come first, and the predicate, the components
    // and the line append theirs behind them in that order.
    std::vector<core::SqlValue>& args = compiled.values;
    std::string sql = compiled.sql + ", source AS (" + scope_compiler::source_sql(source, &definition) +
                      "), line_context_base AS (SELECT * FROM source s WHERE " +
                      statistic_predicates::evaluation_sql(opportunity, source, args) + ")";
    const std::vector<Component> parts = components(clean, definition, decision_context_sql::available(db), args);
    std::string flags, any_refuted, all_matched, any_refused;
    // Gives component i the columns k, m and u and extends the three class conditions. Take line
    // state 1, a first component that matches, and a second with k1=0: u1=0 gives class 1 and u1=1
    // gives class 2. If instead k1=1 and m1=0, the second is a known miss and the class is 0.
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string n = std::to_string(i);
        flags += "," + flag(parts[i].known) + " AS k" + n + "," + flag(parts[i].match) + " AS m" + n + "," +
                 flag(parts[i].unavailable) + " AS u" + n;
        any_refuted += " OR (k" + n + "=1 AND m" + n + "=0)";
        all_matched += " AND k" + n + "=1 AND m" + n + "=1";
        any_refused += " OR (k" + n + "=0 AND u" + n + "=1)";
    }
    // Must run after components(), because line_state follows the flags in the select list and its
    // placeholders therefore follow theirs.
    const std::string line = prior_lines::compile(clean["prior_line"], args);
    sql += ", line_context_inputs AS (SELECT s.room AS room,s.hand_row_id AS hand_row_id,s.player AS player" + flags +
           "," + line + " AS line_state FROM line_context_base s" + decision_context_sql::joins(definition) + ")";
    // Known: the line is a known miss, or a component a known miss, or the
    // line and every component known matches. Unavailable: not known, and
    // the line or an undecided component is unavailable.
    sql += ", line_context_rows AS (SELECT room,hand_row_id,player,line_state,CASE WHEN line_state=0" + any_refuted +
           " OR (line_state=1" + all_matched + ") THEN 0 WHEN line_state=3" + any_refused +
           " THEN 2 ELSE 1 END AS class FROM line_context_inputs)";
    // One row per player-hand. A hand is known only if its highest class is 0, and unavailable as
    // soon as one anchor has class 2. Classes 0, 0 and 1 give n=3, k=2 and u=0 with both hand
    // flags 0, which leaves the hand pending.
    sql += ", line_context_hands AS (SELECT room,player,COUNT(*) AS n,SUM(class=0) AS k,SUM(class=2) AS u,"
           "SUM(line_state=1) AS s1,SUM(line_state=0) AS s0,SUM(line_state=2) AS s2,SUM(line_state=3) AS s3,"
           "MAX(class)=0 AS hand_known,MAX(class=2) AS hand_unavailable FROM line_context_rows GROUP BY room,player,"
           "hand_row_id)";
    // The constants keep the column positions the same in both forms, so one reading loop serves
    // both.
    const std::string keys = by_account ? "room,player" : "'',''";
    sql += " SELECT " + keys +
           ",SUM(n),SUM(k),SUM(u),SUM(s1),SUM(s0),SUM(s2),SUM(s3),COUNT(*),SUM(hand_known),SUM(hand_unavailable) FROM "
           "line_context_hands" +
           (by_account ? " GROUP BY room,player" : "");
    auto statement = db.prepare(sql);
    // SQL parameters count from 1 while the vector counts from 0.
    for (std::size_t i = 0; i < args.size(); ++i) statement.bind(static_cast<int>(i + 1), args[i]);
    std::map<Account, Totals> out;
    while (statement.step()) {
        // Without GROUP BY, an aggregate returns one row even over no input, with a count of 0 and
        // NULL sums. Dropping it makes an empty population look the same in both forms: no entry
        // in the map.
        if (statement.column_int64(9) == 0) continue;
        Totals& totals = out[{statement.column_text(0), statement.column_text(1)}];
        totals.decisions = statement.column_int64(2);
        totals.known = statement.column_int64(3);
        totals.unavailable = statement.column_int64(4);
        // The sums are selected as s1, s0, s2, s3 so that they fall into the fields of LineCounts
        // in declaration order: matched, nonmatching, pending, unavailable.
        totals.line = {totals.decisions, statement.column_int64(5), statement.column_int64(6),
                       statement.column_int64(7), statement.column_int64(8)};
        totals.hands = statement.column_int64(9);
        totals.known_hands = statement.column_int64(10);
        totals.unavailable_hands = statement.column_int64(11);
    }
    return out;
}

// The definition's own population coverage, without its decision context.
json without_context(const json& definition) {
    json base = definition;
    base.erase("decision_context");
    return base;
}

// Takes the totals by value because it adds the base to them. Each undecided base hand counts as
// one decision and one hand. With 10 decisions, 9 known, and a base of 2 pending and 1
// unavailable, the packet shows 13 decisions, 9 known, 1 unavailable and 3 pending, and its state
// is unavailable.
json packet(Totals totals, const json& base) {
    if (base.is_object()) {
        // The base's undecided player-hands are anchors this count never saw.
        const int64_t base_pending = base.value("pending_player_hands", int64_t{0});
        const int64_t base_unavailable = base.value("unavailable_player_hands", int64_t{0});
        totals.line.pending += base_pending;
        totals.unavailable += base_unavailable;
        totals.unavailable_hands += base_unavailable;
        totals.line.unavailable += base_unavailable;
        totals.decisions += base_pending + base_unavailable;
        totals.hands += base_pending + base_unavailable;
        // Both sides grew by the same amount, so the line's total is kept equal to the number of
        // decisions.
        totals.line.total = totals.decisions;
    }
    json out = partition_packet({totals.decisions, totals.known, totals.unavailable, totals.hands,
                                 totals.known_hands, totals.unavailable_hands});
    out["prior_line_coverage"] = coverage_packet(totals.line);
    out["basis"] = BASIS;
    if (base.is_object()) out["base_coverage"] = base;
    return out;
}

// A definition without a source counts as participant, the same default that count() applies.
bool participant(const json& definition) { return definition.value("source", std::string("participant")) == "participant"; }

}  // namespace

// Pending is whatever is neither known nor unavailable, so those two together must not exceed the
// total. The state looks at decisions only: one unavailable decision outranks any number of
// pending ones, and a population of zero is ready.
json partition_packet(const Partition& p) {
    const int64_t pending = p.decisions - p.known - p.unavailable;
    return {{"version", 1},
            {"kind", "decision_context"},
            {"projection_version", decision_context::PROJECTION_VERSION},
            {"state", p.unavailable > 0 ? "unavailable" : pending > 0 ? "calculating" : "ready"},
            {"total_decisions", p.decisions},
            {"known_decisions", p.known},
            {"pending_decisions", pending},
            {"unavailable_decisions", p.unavailable},
            {"total_player_hands", p.hands},
            {"known_player_hands", p.known_hands},
            {"pending_player_hands", p.hands - p.known_hands - p.unavailable_hands},
            {"unavailable_player_hands", p.unavailable_hands}};
}

// Known means decided either way, a match or a definite miss. The total is passed through, not
// summed from the parts, so the caller has to keep them consistent.
json coverage_packet(const LineCounts& counts) {
    return {{"schema_version", 1},
            {"state", counts.unavailable > 0 ? "unavailable" : counts.pending > 0 ? "calculating" : "ready"},
            {"total_opportunities", counts.total},
            {"known_opportunities", counts.matched + counts.nonmatching},
            {"matched_opportunities", counts.matched},
            {"nonmatching_opportunities", counts.nonmatching},
            {"pending_opportunities", counts.pending},
            {"unavailable_opportunities", counts.unavailable}};
}

json definition_coverage(analytics::Analytics& engine, const json& definition, const json& filters,
                         const statistic_coverage::CoverageOptions& options) {
    if (composed(member(definition, "decision_context"))) {
        return context_coverage::definition_coverage(engine, definition, filters, options);
    }
    const auto totals = count(engine, definition, filters, options, false);
    // Stays null for other sources, and packet() then reports the counted totals unchanged and
    // leaves out `base_coverage`.
    json base;
    if (participant(definition)) {
        json result = json::object();
        statistic_coverage::continuation_coverage(result, engine, without_context(definition),
                                                  query_filters::QueryFilters::parse(filters), options);
        base = member(result, "coverage");
    }
    // No entry means no anchors were counted. The zero totals then read as ready unless the base
    // adds undecided hands.
    const auto found = totals.find({"", ""});
    return packet(found == totals.end() ? Totals{} : found->second, base);
}

std::vector<std::pair<Account, json>> account_coverage(analytics::Analytics& engine, const json& definition,
                                                       const json& filters, const std::vector<Account>& accounts,
                                                       const statistic_coverage::CoverageOptions& options) {
    if (composed(member(definition, "decision_context"))) {
        return context_coverage::account_coverage(engine, definition, filters, accounts, options);
    }
    // The copy narrows the count to the listed accounts, replacing whatever identities the caller
    // had set. The base coverage below gets the list as an argument and the caller's options as
    // they were.
    statistic_coverage::CoverageOptions scoped = options;
    scoped.identities = json::array();
    for (const auto& [room, player] : accounts) scoped.identities.push_back({{"room", room}, {"player", player}});
    const auto totals = accounts.empty() ? std::map<Account, Totals>{} : count(engine, definition, filters, scoped, true);
    std::map<Account, json> bases;
    if (participant(definition)) {
        const auto records = account_coverage::coverage(engine, without_context(definition), filters, accounts, options);
        // Without records the map of bases stays empty, and each account is reported from its own
        // count alone.
        if (records) {
            for (const auto& [account, record] : *records) bases[account] = record;
        }
    }
    std::vector<std::pair<Account, json>> out;
    // Walks the caller's list instead of the maps, which keeps its order and gives an account
    // without anchors its packet too. An account listed twice gets the same packet twice.
    for (const auto& account : accounts) {
        const auto found = totals.find(account);
        const auto base = bases.find(account);
        out.emplace_back(account, packet(found == totals.end() ? Totals{} : found->second,
                                         base == bases.end() ? json() : base->second));
    }
    return out;
}

}  // namespace qm::prior_line_coverage
