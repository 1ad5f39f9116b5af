#include "quill_mark/statistics/statistic_evaluation.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/storage/schema/hud_storage.hpp"
#include "quill_mark/projections/opening_flags_projection.hpp"
#include "quill_mark/projections/outcome_flags.hpp"
#include "quill_mark/statistics/account_counts.hpp"
#include "quill_mark/statistics/blind_statistics.hpp"
#include "quill_mark/statistics/decision_contexts.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"
#include "quill_mark/statistics/projected_evidence.hpp"
#include "quill_mark/statistics/recorded_three_bet.hpp"
#include "quill_mark/statistics/statistic_catalogue.hpp"
#include "quill_mark/statistics/statistic_coverage.hpp"
#include "quill_mark/statistics/statistic_errors.hpp"
#include "quill_mark/statistics/statistic_expressions.hpp"
#include "quill_mark/statistics/statistic_predicates.hpp"
#include "quill_mark/statistics/statistic_source_events.hpp"
#include "quill_mark/statistics/study_filters.hpp"
#include "quill_mark/storage/queries/game_filters.hpp"

namespace qm::statistic_evaluation {

namespace {

using core::AnalyticsError;
using nlohmann::json;
using query_filters::QueryFilters;

constexpr const char* MODE_REFUSED = "mode must be hits or opportunities; ratios also support denominator";

void run_check(analytics::Analytics& engine) {
    if (engine.check) engine.check();
}

bool is_ratio(const json& definition) { return definition.value("unit", std::string()) == "ratio"; }

std::string source_of(const json& definition) { return definition.value("source", std::string("participant")); }

using core::member;

// The projected fields asked for whose projection is not ready, by the
// relation that keeps the chain when they are read as nulls. Such a
// statistic still evaluates and its coverage reports the missing evidence.
using Dropped = std::vector<std::pair<std::string, std::vector<std::string>>>;

Dropped drop_unready_projected_fields(analytics::Analytics& engine, ScopeOptions& options) {
    // Recorded 3-bet columns join the stack-depth tables directly; without
    // them there is nothing to read as nulls, so the statistic is refused.
    if (std::any_of(options.derived.begin(), options.derived.end(),
                    [](const std::string& field) { return recorded_three_bet::is_field(field); })) {
        recorded_three_bet::require_evidence(engine.db());
    }
    Dropped dropped;
    for (const auto& projection : projected_evidence::projections()) {
        std::vector<std::string> fields;
        for (const auto& field : projection.fields())
            if (options.derived.contains(field)) fields.push_back(field);
        if (fields.empty() || projection.schema_ready(engine.db())) continue;
        for (const auto& field : fields) options.derived.erase(field);
        dropped.emplace_back(std::string(projection.base), std::move(fields));
    }
    // Blind-versus-blind fields read the research context's proofs; before
    // its tables exist they read as nulls and their coverage stays pending.
    std::vector<std::string> blind;
    for (const auto& field : blind_statistics::bvb_fields())
        if (options.derived.contains(field)) blind.push_back(field);
    if (!blind.empty() && !blind_statistics::research_ready(engine.db())) {
        for (const auto& field : blind) options.derived.erase(field);
        dropped.emplace_back("blind_proof_base", std::move(blind));
    }
    return dropped;
}

CompiledScope with_null_fields(CompiledScope compiled, const Dropped& dropped) {
    for (const auto& [base, fields] : dropped) {
        std::string nulls;
        for (const auto& field : fields) nulls += ",NULL AS \"" + field + "\"";
        compiled.sql = "WITH " + base + " AS (" + compiled.sql + " SELECT * FROM eligible), eligible AS (SELECT " +
                       base + ".*" + nulls + " FROM " + base + ")";
    }
    return compiled;
}

void attach_coverage(json& result, analytics::Analytics& engine, const json& definition, const QueryFilters& filters,
                     bool participated_only, bool reviewed_ownership) {
    statistic_coverage::continuation_coverage(result, engine, definition, filters,
                                              {.participated_only = participated_only,
                                               .reviewed_ownership = reviewed_ownership});
}

bool is_expression(const json& definition) { return statistic_expressions::is_expression(definition); }

std::string identifier(std::string_view name) {
    std::string out(1, '"');
    out += name;
    out += '"';
    return out;
}

std::string column_list(const std::vector<std::string>& groups) {
    std::string out;
    for (const auto& field : groups) {
        if (!out.empty()) out += ',';
        out += identifier(field);
    }
    return out;
}

std::string json_pairs(const std::vector<std::string>& groups) {
    std::string out;
    for (const auto& field : groups) {
        out += out.empty() ? "'" : ",'";
        out += field;
        out += "',";
        out += identifier(field);
    }
    return out;
}

int64_t page_size(const json& value, std::string_view name) {
    return statistic_errors::integer(value, name, 1, MAX_PAGE);
}

int64_t page_offset(const json& value, std::string_view name) { return statistic_errors::integer(value, name, 0); }

std::vector<core::SqlValue> joined(std::vector<core::SqlValue> first, const std::vector<core::SqlValue>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

bool truncated(int64_t offset, int64_t total, std::size_t shown) {
    return offset > 0 || total > static_cast<int64_t>(shown);
}


json ascending(const std::set<int64_t>& ids) { return json(std::vector<int64_t>(ids.begin(), ids.end())); }

json assemble(analytics::Analytics& engine, const json& definition, Payload& payload, int64_t limit, int64_t offset) {
    const auto groups = group_columns(definition);
    const bool ratio = is_ratio(definition);
    const auto key_of = [&](const json& row) {
        json key = json::array();
        for (const auto& field : groups) key.push_back(member(row, field.c_str()));
        return key;
    };
    std::sort(payload.groups.begin(), payload.groups.end(),
              [&](const json& a, const json& b) { return key_of(a) < key_of(b); });

    struct Lists {
        std::set<int64_t> hands, opportunity_hands, denominator_hands;
    };
    std::map<json, Lists> lists;
    for (const json& membership : payload.memberships) {
        run_check(engine);
        const int64_t opportunity = membership.value("opportunity", int64_t{0});
        const int64_t hit = membership.value("hit", int64_t{0});
        if (opportunity <= 0) continue;
        const int64_t hand = membership.value("hand_row_id", int64_t{0});
        Lists& into = lists[key_of(membership)];
        if (payload.opportunity_ids.contains(hand)) into.opportunity_hands.insert(hand);
        if (hit > 0 && payload.hit_ids.contains(hand)) into.hands.insert(hand);
        if (ratio && opportunity > hit && payload.denominator_ids.contains(hand)) into.denominator_hands.insert(hand);
    }

    int64_t hits = 0, opportunities = 0;
    json rows = json::array();
    for (json& row : payload.groups) {
        run_check(engine);
        const int64_t row_hits = row.value("hits", int64_t{0});
        const int64_t row_opportunities = row.value("opportunities", int64_t{0});
        hits += row_hits;
        opportunities += row_opportunities;
        const json counts = statistic_predicates::statistic_counts(definition, row_hits, row_opportunities);
        if (ratio) {
            row.update(counts);
        } else {
            row["value"] = counts["value"];
        }
        const Lists& found = lists[key_of(row)];
        row["hands"] = ascending(found.hands);
        row["opportunity_hands"] = ascending(found.opportunity_hands);
        if (ratio) row["denominator_hands"] = ascending(found.denominator_hands);
        rows.push_back(std::move(row));
    }

    json result = statistic_predicates::statistic_counts(definition, hits, opportunities);
    result["groups"] = std::move(rows);
    result["hands"] = ascending(payload.hit_ids);
    result["opportunity_hands"] = ascending(payload.opportunity_ids);
    result["hands_total"] = payload.hit_total;
    result["opportunity_hands_total"] = payload.opportunity_total;
    result["definition"] = definition;
    bool cut = truncated(offset, payload.hit_total, payload.hit_ids.size()) ||
               truncated(offset, payload.opportunity_total, payload.opportunity_ids.size());
    if (ratio) {
        const bool denominator_cut = truncated(offset, payload.denominator_total, payload.denominator_ids.size());
        result["denominator_hands"] = ascending(payload.denominator_ids);
        result["denominator_hands_total"] = payload.denominator_total;
        result["denominator_hands_truncated"] = denominator_cut;
        cut = cut || denominator_cut;
    }
    result["samples_truncated"] = cut;
    result["sample_limit"] = limit;
    result["sample_offset"] = offset;
    result["grouping_note"] = GROUPING_NOTE;
    return result;
}

// The statement of one evaluation: the relations of the statistic, then the
// rows, totals, pages and the memberships of paged hands.
CompiledScope evaluation_statement(const CompiledScope& query, const json& definition, int64_t limit,
                                   int64_t offset, const QueryFilters& filters) {
    const auto groups = group_columns(definition);
    const std::string g = column_list(groups);
    const bool decision = source_of(definition) == "decision";
    const bool ratio = is_ratio(definition);
    const std::string hint(study_filters::materialized_hint());
    CompiledScope out{query.sql, query.values};
    // Decision columns that look rows up in the statement-local source
    // events are computed in a plain pass of their own: read straight under
    // the per-hand grouping, each lookup is planned as if run once and scans
    // the whole relation for every row (time growing with the square of the
    // hands), where a plain pass gives it an automatic index built once.
    // The pass keeps only what the grouping reads.
    std::string rows = "evaluated";
    if (decision && !hint.empty() && statistic_source_events::reads_source_events(query.sql)) {
        out.sql += ", evaluated_rows AS " + hint + "(SELECT " + g +
                   ",hand_row_id,timestamp,opportunity,hit FROM evaluated)";
        rows = "evaluated_rows";
    }
    // The hand leads the per-hand key: the sort then compares one integer
    // for almost every row instead of the account's texts.
    out.sql += decision ? ", report_rows AS " + hint + "(SELECT " + g +
                              ",hand_row_id,MAX(timestamp) AS timestamp,SUM(opportunity) AS opportunity,"
                              "SUM(CASE WHEN opportunity=1 AND hit=1 THEN 1 ELSE 0 END) AS hit FROM " + rows +
                              " GROUP BY " + hand_key(groups, filters) + ")"
                        : ", report_rows AS " + hint + "(SELECT " + g +
                              ",hand_row_id,timestamp,opportunity,hit FROM evaluated)";
    // One player's rows are one per hand (a participant row, or the
    // decisions already summed per hand): the flags are then that row's own,
    // and grouping would only sort every row again.
    const bool row_per_hand = !filters.player.empty() && (!decision || hand_key(groups, filters) == "hand_row_id");
    const auto flag = [&](const std::string& term) { return row_per_hand ? term : "MAX(" + term + ")"; };
    out.sql += ", hand_flags AS " + hint + "(SELECT hand_row_id," + flag("julianday(timestamp)") + " AS moment," +
               flag("opportunity>0 AND hit>0") + " AS is_hit," + flag("opportunity>0") + " AS is_opportunity";
    if (ratio) out.sql += "," + flag("opportunity>hit") + " AS is_denominator";
    // Every flag needs an opportunity (hits count only on opportunities), so
    // a hand without one is in no page or total and is never grouped; a
    // hand's rows share its time, so the moment is the same.
    out.sql += " FROM report_rows WHERE opportunity>0";
    out.sql += row_per_hand ? ")" : " GROUP BY hand_row_id)";
    std::vector<std::string> pages = {"hit", "opportunity"};
    if (ratio) pages.push_back("denominator");
    for (const auto& page : pages) {
        out.sql += ", " + page + "_page AS (SELECT hand_row_id FROM hand_flags WHERE is_" + page +
                   " ORDER BY moment DESC, hand_row_id DESC LIMIT ? OFFSET ?)";
        out.values.emplace_back(limit);
        out.values.emplace_back(offset);
    }
    const std::string hits = decision ? "SUM(hit)" : "SUM(CASE WHEN opportunity=1 AND hit=1 THEN 1 ELSE 0 END)";
    // A group holds one player (the player is always a group column), and
    // report_rows has one row per hand and player (and position, where that
    // groups), so a group's rows are its distinct hands.
    out.sql += " SELECT 'group' AS kind, json_object(" + json_pairs(groups) +
               ",'opportunities',SUM(opportunity),'hits'," + hits +
               ",'hands_seen',COUNT(*)) AS payload FROM report_rows GROUP BY " + g;
    std::string paged;
    for (const auto& page : pages) {
        out.sql += " UNION ALL SELECT '" + page + "_total', COUNT(*) FROM hand_flags WHERE is_" + page;
        out.sql += " UNION ALL SELECT '" + page + "', hand_row_id FROM " + page + "_page";
        paged += paged.empty() ? "SELECT hand_row_id FROM " : " UNION SELECT hand_row_id FROM ";
        paged += page + "_page";
    }
    out.sql += " UNION ALL SELECT 'membership', json_object(" + json_pairs(groups) +
               ",'hand_row_id',hand_row_id,'opportunity',opportunity,'hit',hit) FROM (SELECT DISTINCT " + g +
               ",hand_row_id,opportunity,hit FROM report_rows WHERE hand_row_id IN (" + paged + "))";
    return out;
}

// The evaluation's final SELECT is a compound, and SQLite then materialises
// every relation of the chain, computing each player-hand's hand id from the
// wide hand row although nothing reads it. Inside this one statement the
// chain's own relations are asked to stay inline (under the hint rule);
// the text other relations rely on is never changed.
std::string inlined_chain(std::string sql) {
    if (study_filters::materialized_hint().empty()) return sql;
    for (const char* name : {"scoped", "eligible", "source", "evaluated"}) {
        const std::string head = std::string(name) + " AS (";
        const std::string inline_head = std::string(name) + " AS NOT MATERIALIZED (";
        for (std::size_t at = sql.find(head); at != std::string::npos; at = sql.find(head, at + inline_head.size())) {
            const char before = at == 0 ? ' ' : sql[at - 1];
            if (before == ' ' || before == ',') sql.replace(at, head.size(), inline_head);
            else at += 1;
        }
    }
    return sql;
}

json evaluate_ordinary(analytics::Analytics& engine, const json& definition, const QueryFilters& filters,
                       int64_t limit, int64_t offset, const EvaluationOptions& options) {
    if (auto counted = account_counts::evaluate(engine, definition, filters, limit, offset, options.participated_only,
                                                options.reviewed_ownership)) {
        return std::move(*counted);
    }
    // The statement never reads the hand id: a chain built whole would read
    // every selected hand's wide row for it.
    const bool counted_coverage = statistic_coverage::counted_in_scope(engine, definition);
    const CompiledScope query = evaluation_query(engine, definition, filters, options.participated_only,
                                                 options.reviewed_ownership, nullptr, {}, false, nullptr,
                                                 counted_coverage);
    CompiledScope statement = evaluation_statement(query, definition, limit, offset, filters);
    if (counted_coverage) {
        // The scope rows already carry their evidence: counting coverage
        // here spares a second selection that reads it again.
        statement.sql += " UNION ALL SELECT 'coverage', (" +
                         statistic_coverage::scope_counts_sql(definition, statement.values) + ")";
    }
    run_check(engine);
    auto select = engine.db().prepare(inlined_chain(statement.sql));
    for (std::size_t i = 0; i < statement.values.size(); ++i) select.bind(static_cast<int>(i + 1), statement.values[i]);
    Payload payload;
    while (select.step()) payload.add(select.column_text(0), select.column_value(1));
    run_check(engine);
    return full_result(engine, definition, payload, limit, offset, filters, options.participated_only,
                       options.reviewed_ownership);
}

// One player's hands newest first, walked down the player's moment read
// index and stopped at the page instead of sorting every selected hand.
// `from` is a scope relation of that player's rows, whose time is the
// player's own participant row's, so the order and its ties are the sorted
// road's; a hand is kept when `from` holds a row of it under `condition`.
std::string newest_first(const std::string& from, const std::string& condition) {
    return " SELECT q.hand_row_id FROM participant_facts q WHERE q.player=? AND EXISTS (SELECT 1 FROM " + from +
           " WHERE hand_row_id=q.hand_row_id AND " + condition +
           ") ORDER BY julianday(q.timestamp) DESC, q.hand_row_id DESC LIMIT ? OFFSET ?";
}

// Every hand newest first, by the hands' own time read index (a hand's
// player rows carry its time), kept as `newest_first` keeps them.
std::string newest_hands_first(const std::string& from, const std::string& condition) {
    return " SELECT q.id FROM hands q WHERE EXISTS (SELECT 1 FROM " + from + " WHERE hand_row_id=q.id AND " +
           condition + ") ORDER BY julianday(q.timestamp) DESC, q.id DESC LIMIT ? OFFSET ?";
}

// The player whose hands a page may walk: a scope of one player, unless a
// sample floor's window materialises the whole scope anyway, when each
// hand's test would read that materialised scope and sorting is cheaper.
std::string walked_player(const QueryFilters& filters) { return filters.min_hands > 0 ? "" : filters.player; }

}  // namespace

// Whether the scope's chain is built whole before it is read (opening
// flags, a continuation field, a decision context): a walk's test of each
// hand would then read that whole relation again.
bool materialised_chain(const std::string& sql) {
    if (sql.find("eligible_base AS ") != std::string::npos) return true;
    const std::string hint(study_filters::materialized_hint());
    if (hint.empty()) return false;
    for (const char* name : {"scoped", "eligible", "source", "evaluated", "evaluated_rows", "context_base"}) {
        const std::string head = std::string(name) + " AS " + hint;
        for (std::size_t at = sql.find(head); at != std::string::npos; at = sql.find(head, at + 1)) {
            if (at == 0 || sql[at - 1] == ' ' || sql[at - 1] == ',') return true;
        }
    }
    return false;
}

namespace {

// The walk tests the player's hands one by one, so it pays while the page
// ends within the first quarter of the `total` selected hands: the hands it
// tests are then at most a quarter of the player's.
bool walk_pays(int64_t total, int64_t limit, int64_t offset) {
    return offset <= total / 4 && limit <= total / 4 - offset;
}

// Binds the scope's values, then `tail` in order.
void bind_all(core::Statement& statement, const std::vector<core::SqlValue>& values,
              std::initializer_list<core::SqlValue> tail = {}) {
    int index = 1;
    for (const auto& value : values) statement.bind(index++, value);
    for (const auto& value : tail) statement.bind(index++, value);
}

std::string sample_condition(const json& mode, const json* definition, bool expression_non_hits) {
    const bool ratio = definition != nullptr && is_ratio(*definition);
    if (mode == "hits") return "opportunity=1 AND hit=1";
    if (mode == "opportunities") return "opportunity=1";
    if ((mode == "denominator" && ratio) || (mode == "non_hits" && expression_non_hits)) {
        return "opportunity=1 AND hit=0";
    }
    throw AnalyticsError(MODE_REFUSED);
}

}  // namespace

void Payload::add(const std::string& kind, const core::SqlValue& value) {
    const auto* integer = std::get_if<int64_t>(&value);
    const auto* text = std::get_if<std::string>(&value);
    if (kind == "group" && text) groups.push_back(core::parse_strict_json(*text));
    else if (kind == "membership" && text) memberships.push_back(core::parse_strict_json(*text));
    else if (kind == "hit" && integer) hit_ids.insert(*integer);
    else if (kind == "opportunity" && integer) opportunity_ids.insert(*integer);
    else if (kind == "denominator" && integer) denominator_ids.insert(*integer);
    else if (kind == "hit_total" && integer) hit_total = *integer;
    else if (kind == "opportunity_total" && integer) opportunity_total = *integer;
    else if (kind == "denominator_total" && integer) denominator_total = *integer;
    else if (kind == "coverage" && text) {
        const json counts = core::parse_strict_json(*text);
        coverage = statistic_coverage::Counts{.total = counts.at(0).get<int64_t>(),
                                              .known = counts.at(1).get<int64_t>(),
                                              .unavailable = counts.at(2).get<int64_t>()};
    }
}

json full_result(analytics::Analytics& engine, const json& definition, Payload& payload, int64_t limit,
                 int64_t offset, const QueryFilters& filters, bool participated_only, bool reviewed_ownership) {
    json result = assemble(engine, definition, payload, limit, offset);
    if (payload.coverage) {
        statistic_coverage::attach(result, {statistic_coverage::record(*payload.coverage,
                                                                       statistic_coverage::plan(definition))});
    } else {
        attach_coverage(result, engine, definition, filters, participated_only, reviewed_ownership);
    }
    return result;
}

std::string inline_chain(std::string sql) { return inlined_chain(std::move(sql)); }

// Group columns only ever come from the closed registry of group fields.
std::vector<std::string> group_columns(const json& definition) {
    const auto groups = statistic_predicates::effective_groups(definition);
    const auto& allowed = statistic_predicates::GROUP_FIELDS;
    for (const auto& field : groups) {
        if (std::find(allowed.begin(), allowed.end(), field) == allowed.end()) {
            throw AnalyticsError("Unknown statistic group field");
        }
    }
    return groups;
}

std::string hand_key(const std::vector<std::string>& groups, const QueryFilters& filters) {
    // `position` is the decision row's own column in the decision source.
    if (std::find(groups.begin(), groups.end(), "position") != groups.end()) return "hand_row_id," + column_list(groups);
    return filters.player.empty() ? "hand_row_id,\"player\"" : "hand_row_id";
}

int64_t sample_limit(const json& value) { return page_size(value, "sample_limit"); }
int64_t sample_offset(const json& value) { return page_offset(value, "sample_offset"); }

CompiledScope scope(analytics::Analytics& engine, const QueryFilters& filters, const ScopeOptions& given) {
    core::Connection& db = engine.db();
    const std::function<void()> check = [&engine] { run_check(engine); };
    game_filters::assert_game_filter_storage(db, filters.to_json(), check);
    if (given.reviewed_ownership) hud_storage::assert_hud_storage(db, check);
    ScopeOptions options = given;
    const Dropped dropped = drop_unready_projected_fields(engine, options);

    CompiledScope compiled;
    if (options.reviewed_ownership || filters.stakes) {
        compiled = scope_compiler::compile_scope(filters, options);
    } else {
        const auto& registry = statistic_catalogue::registries().derived_columns;
        std::vector<std::string> names;
        for (const auto& [field, sql] : registry) names.push_back(field);
        const std::vector<std::string> derived(options.derived.begin(), options.derived.end());
        const auto plain = [&](const std::vector<std::string>& asked) {
            ScopeOptions narrowed = options;
            narrowed.derived = std::set<std::string>(asked.begin(), asked.end());
            auto made = scope_compiler::compile_scope(filters, narrowed);
            return outcome_flags::CompiledScope{std::move(made.sql), std::move(made.values)};
        };
        auto inner = opening_flags_projection::instance_scope(
            db, engine.opening_admission(), derived, names, registry, [&](const std::vector<std::string>& asked) {
                auto made = outcome_flags::instance_scope(db, engine.outcome_admission(), asked, registry, plain);
                return opening_flags_projection::CompiledScope{std::move(made.sql), std::move(made.binds)};
            });
        compiled = {std::move(inner.sql), std::move(inner.binds)};
    }
    compiled = with_null_fields(std::move(compiled), dropped);
    if (!compiled.sql.starts_with(statistic_source_events::RELATION_PREFIX)) {
        compiled = scope_compiler::with_source_events(compiled, filters, options);
    }
    return compiled;
}

json filter_hands(analytics::Analytics& engine, const json& filters, const json& limit_value,
                  const json& offset_value) {
    const QueryFilters parsed = QueryFilters::parse(filters);
    const int64_t limit = page_size(limit_value, "limit");
    const int64_t offset = page_offset(offset_value, "offset");
    // Only the hand and its time are read, so the scope carries no other
    // column, not even the hand id (the sample floor's window materialises
    // the scope, and each row would read its wide hand row for it).
    ScopeOptions options;
    options.projection = std::set<std::string>{"hand_row_id", "timestamp"};
    options.hand_id = false;
    // Each statement reads the chain once: left to SQLite, the selected
    // rows were copied twice (scope, then eligible) before being grouped
    // by hand.
    options.folded = true;
    return filtered_page(engine, scope(engine, parsed, options), limit, offset, walked_player(parsed));
}

json filtered_page(analytics::Analytics& engine, const CompiledScope& compiled, int64_t limit, int64_t offset,
                   const std::string& player) {
    json ids = json::array();
    int64_t total = 0;
    run_check(engine);
    if (!player.empty() && !materialised_chain(compiled.sql)) {
        auto count = engine.db().prepare(compiled.sql + " SELECT COUNT(DISTINCT hand_row_id) FROM eligible");
        bind_all(count, compiled.values);
        count.step();
        total = count.column_int64(0);
        run_check(engine);
        if (offset >= total) return {{"ids", std::move(ids)}, {"total", total}};
        if (walk_pays(total, limit, offset)) {
            auto page = engine.db().prepare(compiled.sql + newest_first("eligible", "1"));
            bind_all(page, compiled.values, {player, limit, offset});
            while (page.step()) ids.push_back(page.column_int64(0));
            run_check(engine);
            return {{"ids", std::move(ids)}, {"total", total}};
        }
    }
    const std::string sql =
        compiled.sql + ", filter_selected AS " + std::string(study_filters::materialized_hint()) +
        "(SELECT hand_row_id,MAX(julianday(timestamp)) AS filter_timestamp FROM eligible GROUP BY hand_row_id), "
        "filter_total AS (SELECT COUNT(*) AS total FROM filter_selected), "
        "filter_page AS (SELECT hand_row_id,filter_timestamp,1 AS present FROM filter_selected "
        "ORDER BY filter_timestamp DESC, hand_row_id DESC LIMIT ? OFFSET ?) "
        "SELECT filter_total.total, filter_page.hand_row_id FROM filter_total LEFT JOIN filter_page ON 1 "
        "ORDER BY filter_page.filter_timestamp DESC, filter_page.hand_row_id DESC";
    auto select = engine.db().prepare(sql);
    bind_all(select, compiled.values, {limit, offset});
    while (select.step()) {
        total = select.column_int64(0);
        if (const auto id = select.column_optional_int64(1)) ids.push_back(*id);
    }
    run_check(engine);
    return {{"ids", std::move(ids)}, {"total", total}};
}

CompiledScope evaluation_ctes(const json& definition, bool shared, bool stored_lines, core::Connection* db) {
    const std::string source = source_of(definition);
    std::vector<core::SqlValue> values;
    const std::string opportunity = statistic_predicates::evaluation_sql(member(definition, "opportunity"), source, values);
    const std::string hit = statistic_predicates::evaluation_sql(member(definition, "hit"), source, values);
    if (decision_contexts::has_context(definition)) {
        if (db == nullptr) throw AnalyticsError(decision_contexts::NOT_EVALUATED);
        // The anchor is located once per opportunity row and the condition
        // read at it; the conjunct's values follow the hit predicate's.
        auto& contexts = decision_contexts::decision_contexts();
        const std::string hint(study_filters::materialized_hint());
        const std::string anchor = contexts.anchor_index(definition, "s");
        const std::string condition = contexts.condition(*db, definition, values, "s", "s._context_event_index");
        // A decision's anchor is its own event index: nothing is computed
        // once that would otherwise run twice, so the two first stages stay
        // inline and only `evaluated` copies the rows (each copy of every
        // decision's wide row cost more than the condition itself).
        const std::string staged = source == "decision" ? std::string() : hint;
        std::string sql = ",source AS (" + scope_compiler::source_sql(source, &definition, nullptr, stored_lines) +
                          "), context_base AS " + staged + "(SELECT s.*, CASE WHEN " + opportunity +
                          " THEN 1 ELSE 0 END AS _context_opportunity, CASE WHEN " + hit +
                          " THEN 1 ELSE 0 END AS hit FROM source s), context_witnesses AS " + staged +
                          "(SELECT s.*, CASE WHEN s._context_opportunity=1 THEN " + anchor +
                          " END AS _context_event_index FROM context_base s), evaluated AS " + hint +
                          "(SELECT s.*, CASE WHEN s._context_opportunity=1 AND " + condition +
                          " THEN 1 ELSE 0 END AS opportunity FROM context_witnesses s)";
        return {std::move(sql), std::move(values)};
    }
    std::string sql = ", source AS (" + scope_compiler::source_sql(source, &definition, nullptr, stored_lines) +
                      "), evaluated AS ";
    if (shared) sql += study_filters::materialized_hint();
    sql += "(SELECT s.*, CASE WHEN " + opportunity + " THEN 1 ELSE 0 END AS opportunity, CASE WHEN " + hit +
           " THEN 1 ELSE 0 END AS hit FROM source s)";
    return {std::move(sql), std::move(values)};
}

CompiledScope evaluation_query(analytics::Analytics& engine, const json& definition, const QueryFilters& filters,
                               bool participated_only, bool reviewed_ownership, const json& identities,
                               const std::set<std::string>& columns, bool hand_id, const json& hand_ids,
                               bool counted_coverage) {
    const std::string source = source_of(definition);
    std::set<std::string> referenced = scope_compiler::referenced_fields(member(definition, "opportunity"));
    referenced.merge(scope_compiler::referenced_fields(member(definition, "hit")));
    ScopeOptions options;
    if (source == "participant") {
        for (const auto& [field, sql] : statistic_catalogue::registries().derived_columns)
            if (referenced.contains(field)) options.derived.insert(field);
    }
    options.projection = scope_compiler::report_projection(source, referenced, group_columns(definition));
    options.projection->insert(columns.begin(), columns.end());
    options.participated_only = participated_only;
    options.reviewed_ownership = reviewed_ownership;
    options.identities = identities;
    options.hand_id = hand_id;
    options.hand_ids = hand_ids;
    options.continuation_states = counted_coverage;
    if (counted_coverage) options.derived.merge(statistic_coverage::scope_counts_fields(definition));
    CompiledScope compiled = scope(engine, filters, options);
    const CompiledScope relations =
        evaluation_ctes(definition, false, source == "decision" && engine.stored_lines(), &engine.db());
    compiled.sql += relations.sql;
    compiled.values = joined(std::move(compiled.values), relations.values);
    return compiled;
}

json evaluate(analytics::Analytics& engine, const json& definition_id, const json& filters,
              const EvaluationOptions& options) {
    const json arguments = {{"definition_id", definition_id}, {"version", options.version}, {"filters", filters}};
    return opponent_group_consumers::guarded("single", engine, engine.db(), arguments, [&]() -> json {
        const json definition = engine.definition(definition_id, options.version);
        const int64_t limit = page_size(options.sample_limit, "sample_limit");
        const int64_t offset = page_offset(options.sample_offset, "sample_offset");
        const QueryFilters parsed = QueryFilters::parse(filters);
        if (is_expression(definition)) {
            // Each pinned leaf is evaluated by this entry point over the same
            // filters, page and options; the expression result is returned
            // as the evaluator composed it.
            const json leaf_filters = parsed.to_json();
            return statistic_expressions::evaluate(
                engine, definition,
                [&](const json& operand) {
                    EvaluationOptions leaf = options;
                    leaf.version = member(operand, "version");
                    return evaluate(engine, member(operand, "id"), leaf_filters, leaf);
                },
                true);
        }
        return evaluate_ordinary(engine, definition, parsed, limit, offset, options);
    });
}

namespace {

// A chain built whole (opening flags, a continuation field, a decision
// context) is walked a few hands at a time: the hands newest first, each
// group tested by the statement kept to those hands, whose rows for them
// are the whole chain's (the import counts hands the same way). Groups
// start small, as a short page needs few hands, and double up to the
// largest hand list a statement takes.
json walked_in_groups(analytics::Analytics& engine, const json& definition, const QueryFilters& filters,
                      const std::string& condition, int64_t limit, int64_t offset, const std::string& player) {
    auto hands = engine.db().prepare(
        player.empty() ? "SELECT q.id FROM hands q ORDER BY julianday(q.timestamp) DESC, q.id DESC"
                       : "SELECT q.hand_row_id FROM participant_facts q WHERE q.player=? "
                         "ORDER BY julianday(q.timestamp) DESC, q.hand_row_id DESC");
    if (!player.empty()) hands.bind(1, player);
    json ids = json::array();
    int64_t skipped = 0;
    std::size_t size = 8;
    bool more = true;
    while (more && static_cast<int64_t>(ids.size()) < limit) {
        json group = json::array();
        while (group.size() < size && (more = hands.step())) group.push_back(hands.column_int64(0));
        if (group.empty()) break;
        size = std::min(size * 2, scope_compiler::MAX_HAND_IDS);
        const CompiledScope query =
            evaluation_query(engine, definition, filters, false, false, nullptr, {}, true, group);
        auto test = engine.db().prepare(query.sql + " SELECT DISTINCT hand_row_id FROM evaluated WHERE " + condition);
        bind_all(test, query.values);
        std::set<int64_t> matched;
        while (test.step()) matched.insert(test.column_int64(0));
        run_check(engine);
        for (const json& id : group) {
            if (!matched.contains(id.get<int64_t>())) continue;
            if (skipped < offset) ++skipped;
            else if (static_cast<int64_t>(ids.size()) < limit) ids.push_back(id);
        }
    }
    return ids;
}

}  // namespace

std::optional<json> walked_samples(analytics::Analytics& engine, const CompiledScope& query, const json& mode,
                                   int64_t limit, int64_t offset, int64_t total, const std::string& player,
                                   const json* definition, bool expression_non_hits, const QueryFilters* filters) {
    const std::string condition = sample_condition(mode, definition, expression_non_hits);
    const bool whole = materialised_chain(query.sql);
    if (whole && (filters == nullptr || definition == nullptr)) return std::nullopt;
    json ids = json::array();
    if (offset >= total) return ids;
    if (!walk_pays(total, limit, offset)) return std::nullopt;
    if (whole) return walked_in_groups(engine, *definition, *filters, condition, limit, offset, player);
    auto page = engine.db().prepare(query.sql + (player.empty() ? newest_hands_first("evaluated", condition)
                                                                : newest_first("evaluated", condition)));
    if (player.empty()) bind_all(page, query.values, {limit, offset});
    else bind_all(page, query.values, {player, limit, offset});
    while (page.step()) ids.push_back(page.column_int64(0));
    run_check(engine);
    return ids;
}

namespace {

json sample_result(json ids, int64_t total, const json& mode, int64_t limit, int64_t offset) {
    const bool cut = truncated(offset, total, ids.size());
    return {{"ids", std::move(ids)}, {"total", total},   {"mode", mode},
            {"limit", limit},        {"offset", offset}, {"truncated", cut}};
}

}  // namespace

json page_samples(analytics::Analytics& engine, const CompiledScope& query, const json& mode, int64_t limit,
                  int64_t offset, const json* definition, bool expression_non_hits, const std::string& player) {
    const std::string condition = sample_condition(mode, definition, expression_non_hits);
    const std::string selected = query.sql + ", sample_selected AS (SELECT hand_row_id,MAX(julianday(timestamp)) AS "
                                             "moment FROM evaluated WHERE " + condition + " GROUP BY hand_row_id)";
    run_check(engine);
    json ids = json::array();
    int64_t total = 0;
    if (!player.empty() && !materialised_chain(query.sql)) {
        // Counting distinct hands spares the per-hand times.
        auto count = engine.db().prepare(query.sql + " SELECT COUNT(DISTINCT hand_row_id) FROM evaluated WHERE " +
                                         condition);
        bind_all(count, query.values);
        count.step();
        total = count.column_int64(0);
        run_check(engine);
        if (auto walked = walked_samples(engine, query, mode, limit, offset, total, player, definition,
                                         expression_non_hits)) {
            return sample_result(std::move(*walked), total, mode, limit, offset);
        }
    }
    auto page = engine.db().prepare(selected +
                                    " SELECT hand_row_id, COUNT(*) OVER () FROM sample_selected ORDER BY moment "
                                    "DESC, hand_row_id DESC LIMIT ? OFFSET ?");
    bind_all(page, query.values, {limit, offset});
    while (page.step()) {
        ids.push_back(page.column_int64(0));
        total = page.column_int64(1);
    }
    if (ids.empty()) {
        // An empty page has no row to carry the count.
        auto count = engine.db().prepare(selected + " SELECT COUNT(*) FROM sample_selected");
        bind_all(count, query.values);
        count.step();
        total = count.column_int64(0);
    }
    run_check(engine);
    return sample_result(std::move(ids), total, mode, limit, offset);
}

namespace {

// The sample record of one ordinary definition: the page, the definition,
// the ratio labels and coverage.
json sample_page(analytics::Analytics& engine, const json& definition, const json& filters, const json& mode,
                 int64_t limit, int64_t offset, const SampleOptions& options, bool expression_non_hits) {
    const QueryFilters parsed = QueryFilters::parse(filters);
    // Pages read hand row ids only (see `evaluate_ordinary`).
    const CompiledScope query = evaluation_query(engine, definition, parsed, options.participated_only,
                                                 options.reviewed_ownership, nullptr, {}, false);
    json page;
    if (!expression_non_hits) {
        // Current per-account counts give the total without evaluating
        // every row of the player; the walk then needs one snapshot with it.
        core::with_savepoint(engine.db(), "account_counts", [&] {
            const auto total = account_counts::sample_total(engine, definition, parsed, mode, query,
                                                            options.participated_only, options.reviewed_ownership);
            if (!total) return;
            if (auto ids = walked_samples(engine, query, mode, limit, offset, *total, parsed.player, &definition,
                                          false, &parsed)) {
                page = sample_result(std::move(*ids), *total, mode, limit, offset);
            }
        });
    }
    if (page.is_null()) {
        page = page_samples(engine, query, mode, limit, offset, &definition, expression_non_hits,
                            walked_player(parsed));
    }
    page["definition"] = definition;
    if (is_ratio(definition) && mode != "non_hits") {
        page["unit"] = "ratio";
        const auto label = [&](const char* key, const char* fallback) {
            const json& given = member(definition, key);
            return given.is_string() ? given : json(fallback);
        };
        if (mode == "hits") page["sample_label"] = label("numerator_label", "hits");
        else if (mode == "opportunities") page["sample_label"] = label("population_label", "evaluated opportunities");
        else page["sample_label"] = label("denominator_label", "non-hit opportunities");
    }
    attach_coverage(page, engine, definition, parsed, options.participated_only, options.reviewed_ownership);
    return page;
}

}  // namespace

json samples(analytics::Analytics& engine, const json& definition_id, const json& filters,
             const SampleOptions& options) {
    const json arguments = {{"definition_id", definition_id}, {"version", options.version}, {"filters", filters}};
    return opponent_group_consumers::guarded("single", engine, engine.db(), arguments, [&]() -> json {
        const int64_t limit = page_size(options.limit, "limit");
        const int64_t offset = page_offset(options.offset, "offset");
        const json definition = engine.definition(definition_id, options.version);
        if (is_expression(definition)) {
            throw AnalyticsError("Expressions have separate component evidence; choose an exact component");
        }
        return sample_page(engine, definition, filters, options.mode, limit, offset, options, false);
    });
}

statistic_expressions::ComponentContext component_context(analytics::Analytics& engine, const json& root,
                                                           const json& component) {
    if (!component.is_string()) throw AnalyticsError("Choose an expression root and exact component");
    return statistic_expressions::context(engine, root, component.get<std::string>());
}

json expression_component_samples(analytics::Analytics& engine, const json& definition_id, const json& component,
                                  const json& filters, const SampleOptions& options) {
    // The root, its pinned leaf and the page must all come from one
    // configuration, or the lineage could name a leaf the page did not read.
    return hud_manifest::configuration_snapshot(engine.db(), engine.check, [&]() -> json {
        const json root = engine.definition(definition_id, options.version);
        const auto context = component_context(engine, root, component);
        const std::string mode =
            statistic_expressions::sample_mode(root, component.get<std::string>(), options.mode);
        const int64_t limit = page_size(options.limit, "limit");
        const int64_t offset = page_offset(options.offset, "offset");
        const json& leaf = context.operand;
        const json arguments = {{"definition_id", leaf["id"]}, {"version", leaf["version"]}, {"filters", filters}};
        json page = opponent_group_consumers::guarded("single", engine, engine.db(), arguments, [&]() -> json {
            return sample_page(engine, leaf, filters, mode, limit, offset, options, true);
        });
        return statistic_expressions::attach_component(std::move(page), context.lineage);
    });
}

nlohmann::ordered_json in_result_order(const json& result) {
    return core::in_order(
        result, {"groups", "hits", "opportunities", "value", "hands", "opportunity_hands", "hands_total",
                 "opportunity_hands_total", "definition", "samples_truncated", "sample_limit", "sample_offset",
                 "denominator_unit", "grouping_note", "unit", "numerator", "denominator", "numerator_label",
                 "denominator_label", "population_label", "denominator_hands", "denominator_hands_total",
                 "denominator_hands_truncated", "coverage", "opponent_group_receipt", "causal_wager_generation"});
}

}  // namespace qm::statistic_evaluation
