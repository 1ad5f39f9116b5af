/*
 * Evaluates many statistics over one filtered set of player-hands with few SQL statements: full
 * results with sample pages, plain totals, totals per account, and counts for a single hand. Each
 * definition becomes an opportunity flag and a hit flag in SQL; the flags are summed there and the
 * sums turned into records. Expression statistics are split into operands, which come back through
 * the same entry points. SQL text and bound values are built side by side, so values must be
 * appended in the order in which their placeholders appear.
 */
#include "quill_mark/statistics/statistic_batches.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/text.hpp"
#include "quill_mark/projections/draw_line_flags.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/storage/queries/queries_sql.hpp"
#include "quill_mark/statistics/account_coverage.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/statistics/scope_compiler.hpp"
#include "quill_mark/statistics/decision_contexts.hpp"
#include "quill_mark/statistics/statistic_catalogue.hpp"
#include "quill_mark/statistics/statistic_coverage.hpp"
#include "quill_mark/statistics/statistic_evaluation.hpp"
#include "quill_mark/statistics/statistic_expressions.hpp"
#include "quill_mark/statistics/statistic_predicates.hpp"
#include "quill_mark/statistics/study_filters.hpp"

namespace qm::statistic_batches {

namespace {

using core::AnalyticsError;
using nlohmann::json;
using query_filters::QueryFilters;
using scope_compiler::CompiledScope;
using scope_compiler::ScopeOptions;

// This is 2^53 - 1, the largest value up to which a double holds every integer exactly.
constexpr int64_t SAFE_INTEGER = 9007199254740991;

using core::member;

// Calling an empty std::function throws, so the callback is tested first.
void run(const std::function<void()>& check) {
    if (check) check();
}

// A definition without a source counts as "participant", and one without a unit is not a ratio.
std::string source_of(const json& definition) { return definition.value("source", std::string("participant")); }
bool is_ratio(const json& definition) { return definition.value("unit", std::string()) == "ratio"; }

// The name is wrapped as it stands, so it must be a plain column name without a double quote in
// it.
std::string sql_name(std::string_view name) {
    std::string out(1, '"');
    out += name;
    out += '"';
    return out;
}

// The quoted flag column of one member: "o0", "h3", "d12".
std::string flag_name(char kind, std::size_t metric) {
    std::string out(1, '"');
    out += kind;
    out += std::to_string(metric);
    out += '"';
    return out;
}

std::string joined_columns(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) out += ',';
        out += sql_name(name);
    }
    return out;
}

// Builds the leading arguments of json_object, each name once as a text key and once as a column:
// room and player give 'room',"room",'player',"player".
std::string json_pairs(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) out += ',';
        out += '\'';
        out += name;
        out += "',";
        out += sql_name(name);
    }
    return out;
}

void append(std::vector<core::SqlValue>& into, const std::vector<core::SqlValue>& values) {
    into.insert(into.end(), values.begin(), values.end());
}

// Both predicates count, because a field that only the hit reads must still be projected by the
// scope.
std::set<std::string> referenced(const json& definition) {
    std::set<std::string> fields = scope_compiler::referenced_fields(member(definition, "opportunity"));
    fields.merge(scope_compiler::referenced_fields(member(definition, "hit")));
    return fields;
}

// The registry is walked rather than the fields, so plain columns drop out and only names that
// need a computed expression remain.
std::set<std::string> derived_of(const std::set<std::string>& fields) {
    std::set<std::string> out;
    for (const auto& [field, sql] : statistic_catalogue::registries().derived_columns)
        if (fields.contains(field)) out.insert(field);
    return out;
}

bool families_include(const json& definition, const std::string& family) {
    const auto families = statistic_predicates::definition_families(definition);
    return std::find(families.begin(), families.end(), family) != families.end();
}

// The observed-hand built-ins that count the selected participant hands of
// the filter's family.
json observed_ids(const QueryFilters& filters) {
    // Braces around strings build a JSON array even for one id, and an array is what validate_ids
    // demands.
    if (filters.family == "draw") return {"observed_hands"};
    if (filters.family == "draw_community") return {"hybrid_observed_hands"};
    return {"observed_hands", "hybrid_observed_hands"};
}

int64_t observed_hands(analytics::Analytics& engine, const QueryFilters& filters, bool participated_only,
                       bool reviewed_ownership) {
    // The count is obtained as an ordinary totals request under the same filters and options.
    // Without a family both built-ins are asked for and added up, so 120 and 30 opportunities give
    // 150. A record without opportunities adds 0.
    ManyOptions options;
    options.participated_only = participated_only;
    options.reviewed_ownership = reviewed_ownership;
    const json totals = evaluate_many(engine, observed_ids(filters), filters.to_json(), options);
    int64_t sum = 0;
    for (const auto& [id, record] : totals.items()) sum += record.value("opportunities", int64_t{0});
    return sum;
}

// Accepts whole numbers from 1 to SAFE_INTEGER. The values 0, 1.0 and "1" all fail: the first by
// range, the other two by type. The unsigned test compares before any narrowing to a signed type.
bool exact_version(const json& value) {
    return value.is_number_integer() && !value.is_boolean() && value.get<int64_t>() >= 1 &&
           value.get<int64_t>() <= SAFE_INTEGER && !(value.is_number_unsigned() && value.get<uint64_t>() > SAFE_INTEGER);
}

// ---- evaluate_full_many ----------------------------------------------------

struct Member {
    // The definition's position in the vector given to clusters_of. It names the flag columns,
    // tags every result row and selects the payload, so it must be unique across all clusters of
    // one statement.
    std::size_t metric;
    // Points into the caller's vector of definitions, which must outlive the cluster and must not
    // be resized meanwhile.
    const json* definition;
    std::string opportunity, hit;
    std::vector<core::SqlValue> opportunity_values, hit_values;
};

// Definitions with equal source, equal group columns and equal families. They can share one family
// test, one GROUP BY and one set of stages, which is what makes a shared statement cheaper than
// separate ones.
struct Cluster {
    std::string source;
    std::vector<std::string> groups;
    std::vector<std::string> families;
    std::vector<Member> members;
};

// A definition accepted for batching: its exact stored revision, compatible
// with the filter's family, of a known source and groups, with predicates
// that compile.
void resolve_exact(analytics::Analytics& engine, const json& definition, const QueryFilters& filters) {
    const json& id = member(definition, "id");
    const json& version = member(definition, "version");
    if (id.is_null() || version.is_null()) throw AnalyticsError("Statistic definitions require an exact id and version");
    // The whole body is compared, not just id and version, so a changed copy that carries a saved
    // version number is refused.
    if (engine.definition(id, version) != definition) {
        throw AnalyticsError("Statistic definition differs from its exact saved version");
    }
    if (!filters.family.empty() && !families_include(definition, filters.family)) {
        throw AnalyticsError("Statistic " + (id.is_string() ? id.get<std::string>() : id.dump()) +
                             " is incompatible with game family " + filters.family);
    }
    const std::string source = source_of(definition);
    bool valid = source == "participant" || source == "decision";
    // Group names are written into the SQL as identifiers, so each must come from the fixed list
    // of group fields.
    for (const auto& field : statistic_predicates::effective_groups(definition)) {
        const auto& allowed = statistic_predicates::GROUP_FIELDS;
        valid = valid && std::find(allowed.begin(), allowed.end(), field) != allowed.end();
    }
    if (!valid) throw AnalyticsError("Statistic source or groups are invalid");
    // The SQL and the values are thrown away. Compiling here makes a predicate that cannot compile
    // fail before any statement of the batch is built or run.
    std::vector<core::SqlValue> scratch;
    statistic_predicates::predicate_sql(member(definition, "opportunity"), source, scratch);
    statistic_predicates::predicate_sql(member(definition, "hit"), source, scratch);
}

// Contextual provider fields and decision contexts are evaluated alone.
bool needs_alone(const json& definition) {
    // A decision context settles the matter without looking at fields. Otherwise one contextual
    // field in either predicate is enough to keep the definition out of the shared statements.
    if (!member(definition, "decision_context").is_null()) return true;
    const auto& contextual = statistic_catalogue::registries().contextual_stat_fields;
    for (const auto& field : referenced(definition))
        if (contextual.contains(field)) return true;
    return false;
}

// Clusters appear in the order of their first member. If definitions 0 and 2 agree in source,
// groups and families and definition 1 does not, the result is one cluster with metrics 0 and 2
// and a second with metric 1. Families are sorted before the comparison so that their order does
// not split a cluster, while group columns must agree in order too.
std::vector<Cluster> clusters_of(const std::vector<json>& definitions) {
    std::vector<Cluster> clusters;
    for (std::size_t i = 0; i < definitions.size(); ++i) {
        const json& definition = definitions[i];
        const std::string source = source_of(definition);
        const auto groups = statistic_predicates::effective_groups(definition);
        auto families = statistic_predicates::definition_families(definition);
        std::sort(families.begin(), families.end());
        auto found = std::find_if(clusters.begin(), clusters.end(), [&](const Cluster& cluster) {
            return cluster.source == source && cluster.groups == groups && cluster.families == families;
        });
        if (found == clusters.end()) {
            clusters.push_back({source, groups, families, {}});
            // The push may have moved the storage, and the iterator stood at the end anyway, so it
            // is taken again.
            found = std::prev(clusters.end());
        }
        Member added{i, &definition, {}, {}, {}, {}};
        // Opportunity and hit values are kept apart because batch_statement writes the opportunity
        // predicate twice and the hit predicate once, and has to repeat the values to match.
        added.opportunity = statistic_predicates::evaluation_sql(member(definition, "opportunity"), source,
                                                                 added.opportunity_values);
        added.hit = statistic_predicates::evaluation_sql(member(definition, "hit"), source, added.hit_values);
        found->members.push_back(std::move(added));
    }
    return clusters;
}

// A statement not yet prepared, with the sizes that within() compares against the connection's
// limits.
struct Statement {
    std::string sql;
    std::vector<core::SqlValue> values;
    // The number of SELECT arms joined by UNION ALL in the final select.
    int64_t compound_terms = 0;
    // The largest column count worked out for the statement's per-cluster relations.
    int64_t widest = 0;
};

// Decision identity columns come from the participant row, the rest from
// the decision fact.
constexpr std::string_view IDENTITY_COLUMNS[] = {"hero",     "room",      "seat",       "family",     "player",
                                                 "betting",  "variant",   "currency",   "timestamp",  "ruleset_id",
                                                 "table_name", "unit_scale", "hand_row_id"};

// Only the decisions of the families some decision cluster reads: each
// cluster keeps its own family test, so the rest would only be evaluated
// and thrown away.
std::string decision_relation(const std::set<std::string>& fields, const std::set<std::string>& families,
                              bool stored_lines) {
    const auto& derived = statistic_catalogue::registries().decision_derived_columns;
    std::string sql = "SELECT ";
    // `joined` turns true once a field is read from the stored line columns, and only then is
    // their join added.
    bool first = true, joined = false;
    for (const auto& field : fields) {
        sql += first ? "" : ",";
        first = false;
        // The registry's expression wins. A name without one is read from the participant row when
        // it is an identity column, and from the decision fact otherwise, so a new identity field
        // has to be listed in IDENTITY_COLUMNS to come from the participant side.
        const auto expression = std::find_if(derived.begin(), derived.end(),
                                             [&](const auto& entry) { return entry.first == field; });
        if (expression != derived.end()) {
            const bool read = stored_lines && draw_line_flags::stored(field);
            joined = joined || read;
            sql += (read ? draw_line_flags::column(field, expression->second) : expression->second) + " AS " +
                   sql_name(field);
        } else if (std::find(std::begin(IDENTITY_COLUMNS), std::end(IDENTITY_COLUMNS), field) !=
                   std::end(IDENTITY_COLUMNS)) {
            sql += "e." + sql_name(field);
        } else {
            sql += "d." + sql_name(field);
        }
    }
    // SQLite does not reorder a CROSS JOIN, so the selected rows stay the outer loop and the
    // decisions are looked up for each of them.
    sql += " FROM batch_scope e CROSS JOIN decision_facts d ON d.hand_row_id=e.hand_row_id AND d.player=e.player";
    if (joined) sql += draw_line_flags::join();
    std::string listed;
    // Family names are written as quoted literals, for example 'draw','draw_community'. They take
    // no placeholder, so this relation adds nothing to the statement's value list.
    for (const auto& family : families) listed += (listed.empty() ? "'" : ",'") + family + "'";
    return sql + " WHERE e.family IN (" + listed + ")";
}

// Builds one statement for all clusters. Each cluster passes through the stages evaluated (flags
// per source row), rows (one row per player-hand), groups (sums), hands (one row per hand), pages
// (sample hand ids) and members (the rows of those hands). The final select joins everything into
// rows of three columns, metric, kind and value, which shared_batch sorts back by metric.
Statement batch_statement(analytics::Analytics& engine, const std::vector<json>& definitions,
                          std::vector<Cluster>& clusters, const QueryFilters& filters, int64_t limit, int64_t offset,
                          const FullManyOptions& options) {
    ScopeOptions scope_options;
    // These columns are needed whatever the definitions name: seat and family for the observed
    // count and the family tests, player and hand_row_id for the join to the decisions, and
    // timestamp for the order of the samples.
    std::set<std::string> projection = {"seat", "family", "player", "timestamp", "hand_row_id"};
    std::set<std::string> decision_fields, decision_families;
    for (const json& definition : definitions) {
        const auto fields = referenced(definition);
        const auto groups = statistic_predicates::effective_groups(definition);
        const std::string source = source_of(definition);
        projection.merge(scope_compiler::report_projection(source, fields, groups));
        if (source == "participant") {
            scope_options.derived.merge(derived_of(fields));
        } else {
            // Fields and groups of a decision definition have to be columns of batch_decisions.
            // The three fixed ones are added because the later stages read them for each cluster.
            decision_fields.insert(fields.begin(), fields.end());
            decision_fields.insert(groups.begin(), groups.end());
            decision_fields.insert({"hand_row_id", "timestamp", "family"});
            for (auto& family : statistic_predicates::definition_families(definition)) {
                decision_families.insert(std::move(family));
            }
        }
    }
    scope_options.projection = projection;
    scope_options.participated_only = options.participated_only;
    scope_options.reviewed_ownership = options.reviewed_ownership;
    // The projection and the derived columns must be complete by now, since the scope is compiled
    // from them and batch_scope selects the same names below.
    const CompiledScope scope = statistic_evaluation::scope(engine, filters, scope_options);
    const std::string hint(study_filters::materialized_hint());

    // One narrow materialised copy of the selected rows: the chain itself
    // stays inline, so only the columns the batch reads are computed.
    Statement out{statistic_evaluation::inline_chain(scope.sql), scope.values, 0, 0};
    std::string narrow;
    for (const auto& column : projection) {
        if (!narrow.empty()) narrow += ',';
        narrow += sql_name(column);
    }
    for (const auto& column : scope_options.derived) {
        // The comma can come first because the projection holds at least its five fixed names.
        narrow += ',';
        narrow += sql_name(column);
    }
    out.sql += ", batch_scope AS " + hint + "(SELECT " + narrow + " FROM eligible)";
    // The projection already carries hand_row_id and player.
    const int64_t scope_width = static_cast<int64_t>(projection.size() + scope_options.derived.size()) + 2;
    // The relation is written only when some definition reads decisions. Its field set and its
    // family set are filled in the same branch above, so both have entries here.
    if (!decision_fields.empty()) out.sql += ", batch_decisions AS " + hint + "(" + decision_relation(decision_fields, decision_families, engine.stored_lines()) + ")";

    std::string final_select;
    // Adds one arm to the final UNION ALL and counts it for the compound limit. Every arm must
    // return exactly three columns.
    const auto term = [&](const std::string& select) {
        final_select += final_select.empty() ? select : " UNION ALL " + select;
        ++out.compound_terms;
    };
    for (std::size_t n = 0; n < clusters.size(); ++n) {
        run(options.check);
        Cluster& cluster = clusters[n];
        std::string prefix = "batch_";
        prefix += std::to_string(n);
        // The list is followed by a comma in several stages, so a cluster needs at least one group
        // column.
        const std::string g = joined_columns(cluster.groups);
        const bool decision = cluster.source == "decision";

        // The text of the stages is gathered in one pass over the members, so that each stage
        // lists its flags in the same member order.
        std::string evaluated = "(SELECT s.*";
        // A player-hand can have many decision rows, which the rows stage folds into one with the
        // latest timestamp. Participant rows are already one per player-hand and keep their own.
        std::string rows = "(SELECT " + g + ",hand_row_id," + (decision ? "MAX(timestamp) AS timestamp" : "timestamp");
        std::string groups = "(SELECT " + g;
        std::string hands = "(SELECT hand_row_id,MAX(julianday(timestamp)) AS moment";
        std::string pages;
        int64_t ratios = 0;
        for (const Member& m : cluster.members) {
            const std::string o = flag_name('o', m.metric), h = flag_name('h', m.metric), d = flag_name('d', m.metric);
            // The hit flag repeats the opportunity test, so a hit is never counted without its
            // opportunity. A predicate that yields NULL falls to ELSE and counts as 0.
            evaluated += ",CASE WHEN (" + m.opportunity + ") THEN 1 ELSE 0 END AS " + o + ",CASE WHEN (" +
                         m.opportunity + ") AND (" + m.hit + ") THEN 1 ELSE 0 END AS " + h;
            // The opportunity text stands twice in the two CASE expressions, ahead of the hit
            // text, so its values are appended twice and the hit values once.
            append(out.values, m.opportunity_values);
            append(out.values, m.opportunity_values);
            append(out.values, m.hit_values);
            // For decisions the flags become counts here: three opportunities of which two were
            // hit give o=3 and h=2. Participant flags stay 0 or 1.
            rows += decision ? ",SUM(" + o + ") AS " + o + ",SUM(" + h + ") AS " + h : "," + o + "," + h;
            groups += ",SUM(" + o + ") AS " + o + ",SUM(" + h + ") AS " + h;
            // Comparing with 0 turns the counts back into 0 or 1, so that a hand is counted once
            // whatever its number of decisions or players.
            hands += ",MAX(" + o + ">0) AS " + o + ",MAX(" + h + ">0) AS " + h;
            std::vector<std::pair<std::string, std::string>> kinds = {{"hit", h}, {"opportunity", o}};
            if (is_ratio(*m.definition)) {
                ++ratios;
                // Marks hands where some row has more opportunities than hits. A row with o=3 and
                // h=2 sets the flag, while o=2 and h=2 does not.
                hands += ",MAX(" + o + ">" + h + ") AS " + d;
                kinds.emplace_back("denominator", d);
            }
            for (const auto& [kind, column] : kinds) {
                if (!pages.empty()) pages += " UNION ALL ";
                // SQLite allows no ORDER BY or LIMIT on a single arm of a compound select, so each
                // page is wrapped in a subquery. The newest hands come first, and hand_row_id
                // settles equal times so that consecutive pages neither repeat nor skip a hand.
                pages += std::string("SELECT * FROM (SELECT ") +
                         std::to_string(m.metric) + " AS metric,'" + kind + "' AS kind,hand_row_id FROM " + prefix +
                         "_hands WHERE " + column + " ORDER BY moment DESC, hand_row_id DESC LIMIT ? OFFSET ?)";
            }
        }
        // The page bounds are appended after the predicate values of the whole cluster, because
        // the pages stage stands after the evaluated stage in the text. A ratio and a plain
        // statistic make 3 + 2 = 5 pages, hence ten values.
        for (const Member& m : cluster.members) {
            const std::size_t kinds = is_ratio(*m.definition) ? 3 : 2;
            for (std::size_t k = 0; k < kinds; ++k) {
                out.values.emplace_back(limit);
                out.values.emplace_back(offset);
            }
        }
        const std::string source = decision ? "batch_decisions" : "batch_scope";
        // The first member's family test can stand for the whole cluster, since all its members
        // have the same families.
        out.sql += ", " + prefix + "_evaluated AS " + evaluated + " FROM " + source + " s WHERE " +
                   statistic_predicates::family_predicate(*cluster.members.front().definition, "s") + ")";
        // Only decision rows are grouped here; participant rows pass through as they are. This
        // stage and the ones after it carry the materialisation hint because more than one later
        // select reads them.
        out.sql += ", " + prefix + "_rows AS " + hint + rows + " FROM " + prefix + "_evaluated" +
                   (decision ? " GROUP BY " + statistic_evaluation::hand_key(cluster.groups, filters) + ")" : ")");
        // Hands are counted distinct because several players of one hand can fall into the same
        // group.
        out.sql += ", " + prefix + "_groups AS " + hint + groups + ",COUNT(DISTINCT hand_row_id) AS hands_seen FROM " +
                   prefix + "_rows GROUP BY " + g + ")";
        out.sql += ", " + prefix + "_hands AS " + hint + hands + " FROM " + prefix + "_rows GROUP BY hand_row_id)";
        out.sql += ", " + prefix + "_pages AS " + hint + "(" + pages + ")";
        // Keeps just the rows of hands that appear on some page of the cluster, so that the
        // membership arms need not go through every row again for each statistic.
        out.sql += ", " + prefix + "_members AS " + hint + "(SELECT * FROM " + prefix +
                   "_rows WHERE hand_row_id IN (SELECT hand_row_id FROM " + prefix + "_pages))";

        for (const Member& m : cluster.members) {
            const std::string i = std::to_string(m.metric);
            const std::string o = flag_name('o', m.metric), h = flag_name('h', m.metric), d = flag_name('d', m.metric);
            term("SELECT " + i + ",'group',json_object(" + json_pairs(cluster.groups) + ",'opportunities'," + o +
                 ",'hits'," + h + ",'hands_seen',hands_seen) FROM " + prefix + "_groups");
            // Totals come from the hands stage and ignore limit and offset, so they give the full
            // count behind a page.
            term("SELECT " + i + ",'hit_total',COUNT(*) FROM " + prefix + "_hands WHERE " + h);
            term("SELECT " + i + ",'opportunity_total',COUNT(*) FROM " + prefix + "_hands WHERE " + o);
            if (is_ratio(*m.definition)) {
                term("SELECT " + i + ",'denominator_total',COUNT(*) FROM " + prefix + "_hands WHERE " + d);
            }
            // The members stage holds the hands of all statistics in the cluster, so the inner
            // select narrows them to this metric's own pages. DISTINCT merges players of one hand
            // who have equal group values and equal flags.
            term("SELECT " + i + ",'membership',json_object(" + json_pairs(cluster.groups) +
                 ",'hand_row_id',hand_row_id,'opportunity'," + o + ",'hit'," + h + ") FROM (SELECT DISTINCT " + g +
                 ",hand_row_id," + o + "," + h + " FROM " + prefix + "_members WHERE hand_row_id IN (SELECT " +
                 "hand_row_id FROM " + prefix + "_pages WHERE metric=" + i + "))");
        }
        term("SELECT metric,kind,hand_row_id FROM " + prefix + "_pages");
        const int64_t members = static_cast<int64_t>(cluster.members.size());
        const int64_t base = std::max(scope_width, static_cast<int64_t>(decision_fields.size()));
        // The evaluated stage has the source's columns plus two flags per member. The hands stage
        // has two fixed columns, two flags per member and one more per ratio. With a base of 12,
        // ten members and three ratios these are 32 and 25, so 32 counts.
        out.widest = std::max({out.widest, base + 2 * members, 2 + 2 * members + ratios});
    }
    // Metric -1 belongs to no definition. This arm counts the whole scope once per statement, and
    // shared_batch tells it apart by the negative number.
    term("SELECT -1,'observed_hands',COUNT(*) FROM batch_scope WHERE seat>0 AND family IN ('draw','draw_community')");
    out.sql += " " + final_select;
    return out;
}

// Reaching a limit exactly is still allowed. A false answer is not an error: the definitions
// concerned are then evaluated one by one.
bool within(const Statement& statement, const SqlLimits& limits) {
    const int64_t length = std::min(limits.length, SQL_LENGTH_CEILING);
    return static_cast<int64_t>(statement.values.size()) <= limits.parameters &&
           statement.compound_terms <= limits.compound_terms && statement.widest <= limits.columns &&
           static_cast<int64_t>(statement.sql.size()) <= length;
}

json alone(analytics::Analytics& engine, const json& definition, const QueryFilters& filters,
           const FullManyOptions& options) {
    statistic_evaluation::EvaluationOptions single;
    // The exact version is passed on, so the single evaluation uses the same revision that
    // resolve_exact accepted.
    single.version = definition["version"];
    single.sample_limit = options.sample_limit;
    single.sample_offset = options.sample_offset;
    single.participated_only = options.participated_only;
    single.reviewed_ownership = options.reviewed_ownership;
    return statistic_evaluation::evaluate(engine, definition["id"], filters.to_json(), single);
}

// One shared statement for `definitions` (within the batch bounds), each
// result in order, or none when the statement would pass the connection's
// limits. `observed` receives the scope's observed hands.
std::optional<std::vector<json>> shared_batch(analytics::Analytics& engine, const std::vector<json>& definitions,
                                              const QueryFilters& filters, int64_t limit, int64_t offset,
                                              const FullManyOptions& options, int64_t& observed) {
    // The clusters point into `definitions`, and the metrics in the result rows are positions in
    // that same vector.
    std::vector<Cluster> clusters = clusters_of(definitions);
    const Statement statement = batch_statement(engine, definitions, clusters, filters, limit, offset, options);
    // The sizes are compared before anything is prepared, so a statement that is too large costs
    // no query and leaves `observed` untouched.
    if (!within(statement, read_limits(engine.db()))) return std::nullopt;

    run(options.check);
    auto select = engine.db().prepare(statement.sql);
    for (std::size_t i = 0; i < statement.values.size(); ++i) select.bind(static_cast<int>(i + 1), statement.values[i]);
    // One payload per definition, indexed by metric. Rows may arrive in any order, because each
    // names its metric and its kind.
    std::vector<statistic_evaluation::Payload> payloads(definitions.size());
    while (true) {
        run(options.check);
        if (!select.step()) break;
        const int64_t metric = select.column_int64(0);
        if (metric < 0) {
            observed = select.column_int64(2);
            continue;
        }
        // The checked access turns a metric outside the batch into an exception instead of a write
        // past the payloads.
        payloads.at(static_cast<std::size_t>(metric)).add(select.column_text(1), select.column_value(2));
    }
    std::vector<json> out;
    for (std::size_t i = 0; i < definitions.size(); ++i) {
        run(options.check);
        out.push_back(statistic_evaluation::full_result(engine, definitions[i], payloads[i], limit, offset, filters,
                                                        options.participated_only, options.reviewed_ownership));
    }
    return out;
}

// The positions of the definitions that may share statements, in parts of
// at most BATCH_DEFINITIONS definitions and BATCH_CLUSTERS clusters, filled
// cluster by cluster so that a cluster's members share one statement
// wherever they fit.
std::vector<std::vector<std::size_t>> shared_parts(const std::vector<json>& definitions,
                                                   const std::vector<std::size_t>& positions) {
    // Clusters are formed over a compact copy, so their metrics count within `positions` and must
    // be mapped back. With positions 0, 2 and 5, metric 1 stands for definition 2.
    std::vector<json> kept;
    for (const std::size_t i : positions) kept.push_back(definitions[i]);
    std::vector<std::vector<std::size_t>> parts;
    std::vector<std::size_t> part;
    std::size_t clusters = 0;
    for (const Cluster& cluster : clusters_of(kept)) {
        // A cluster larger than BATCH_DEFINITIONS is cut into slices. Each slice counts as a
        // cluster of its own, since it forms one again in the statement it lands in.
        for (std::size_t from = 0; from < cluster.members.size(); from += BATCH_DEFINITIONS) {
            const std::size_t to = std::min(cluster.members.size(), from + BATCH_DEFINITIONS);
            // A slice is never split to fill a part. If the bound were 10, a part holding 7 would
            // be closed before a slice of 4, because 11 exceeds it. An empty part cannot be stored
            // here, as a slice alone always fits.
            if (part.size() + (to - from) > BATCH_DEFINITIONS || clusters == BATCH_CLUSTERS) {
                parts.push_back(std::move(part));
                // A moved-from vector has no specified content, so it is cleared before it is
                // filled again.
                part.clear();
                clusters = 0;
            }
            for (std::size_t m = from; m < to; ++m) part.push_back(positions[cluster.members[m].metric]);
            ++clusters;
        }
    }
    if (!part.empty()) parts.push_back(std::move(part));
    // Sorting restores the request's order within each part; the part's contents were gathered
    // cluster by cluster.
    for (auto& each : parts) std::sort(each.begin(), each.end());
    return parts;
}

// A statistic that reads a contextual field is evaluated alone; the others
// share statements part by part, so one such statistic, or a request past
// the batch bounds, no longer sends every other statistic through its own
// evaluation. Each answer is the one evaluating it alone gives.
json ordinary_batch(analytics::Analytics& engine, const std::vector<json>& definitions, const QueryFilters& filters,
                    int64_t limit, int64_t offset, const FullManyOptions& options) {
    // Every definition is resolved before the first statement runs, so one bad definition refuses
    // the whole request without wasted queries.
    for (const json& definition : definitions) {
        run(options.check);
        resolve_exact(engine, definition, filters);
    }
    std::vector<std::size_t> shared;
    for (std::size_t i = 0; i < definitions.size(); ++i)
        if (!needs_alone(definitions[i])) shared.push_back(i);

    std::vector<json> statistics(definitions.size());
    // Remembers which results are in place. What is still false after the shared parts goes
    // through its own evaluation, either because it needs that or because its part was too large.
    std::vector<bool> answered(definitions.size(), false);
    std::optional<int64_t> observed;
    for (const auto& part : shared_parts(definitions, shared)) {
        std::vector<json> members;
        for (const std::size_t i : part) members.push_back(definitions[i]);
        int64_t counted = 0;
        auto results = shared_batch(engine, members, filters, limit, offset, options, counted);
        // No result means that the part's statement passed a limit. Its definitions stay
        // unanswered and are picked up by the loop below.
        if (!results) continue;
        // Every part counts the same scope under the same filters, so overwriting an earlier count
        // changes nothing.
        observed = counted;
        for (std::size_t k = 0; k < part.size(); ++k) {
            statistics[part[k]] = std::move((*results)[k]);
            answered[part[k]] = true;
        }
    }
    for (std::size_t i = 0; i < definitions.size(); ++i) {
        if (answered[i]) continue;
        run(options.check);
        statistics[i] = alone(engine, definitions[i], filters, options);
    }
    run(options.check);
    // The count comes free with a shared statement. A separate query is needed only when none ran,
    // for example when every definition had to be evaluated alone.
    if (!observed) {
        observed = observed_hands(engine, filters, options.participated_only, options.reviewed_ownership);
        run(options.check);
    }
    return {{"statistics", std::move(statistics)}, {"observed_hands", *observed}};
}

json expression_batch(analytics::Analytics& engine, const std::vector<json>& definitions,
                      const QueryFilters& filters, const FullManyOptions& options) {
    // The checks, the operand evaluation and the observed count all run inside one configuration
    // snapshot. evaluate_mixed decides which operands it needs and asks for them through the
    // callback, which goes back to evaluate_full_many. The finished results are then put into the
    // order of the request.
    return hud_manifest::configuration_snapshot(engine.db(), options.check, [&]() -> json {
        for (const json& definition : definitions) {
            run(options.check);
            const json& id = member(definition, "id");
            const json& version = member(definition, "version");
            // As in resolve_exact the whole stored body has to agree, and a missing id or version
            // is refused before the lookup.
            if (id.is_null() || version.is_null() || engine.definition(id, version) != definition) {
                throw AnalyticsError("Statistic differs from its immutable definition");
            }
            if (!filters.family.empty() && !families_include(definition, filters.family)) {
                throw AnalyticsError("Statistic is incompatible with the selected family");
            }
        }
        const json leaf_filters = filters.to_json();
        const auto results = statistic_expressions::evaluate_mixed(
            engine, definitions,
            [&](const std::vector<json>& operands) {
                // The answer lists its statistics in operand order, so the same index pairs each
                // operand with its result.
                const json answer = evaluate_full_many(engine, json(operands), leaf_filters, options);
                std::map<std::string, json> by_id;
                for (std::size_t i = 0; i < operands.size(); ++i)
                    by_id[operands[i]["id"].get<std::string>()] = answer["statistics"][i];
                return by_id;
            },
            true);
        json statistics = json::array();
        // Results are keyed by id, so a definition given twice is evaluated under one key and
        // appears at both positions.
        for (const json& definition : definitions) statistics.push_back(results.at(definition["id"].get<std::string>()));
        run(options.check);
        // The observed counts inside the operand answers are dropped by the callback, so the total
        // for the request is taken here.
        const int64_t observed =
            observed_hands(engine, filters, options.participated_only, options.reviewed_ownership);
        return {{"statistics", std::move(statistics)}, {"observed_hands", observed}};
    });
}

// ---- totals ----------------------------------------------------------------

const std::vector<std::string> ACCOUNT_GROUPS = {"room", "player"};

// The ids and versions of a totals request, or the refusal.
void validate_ids(const json& ids, const json& versions, std::size_t maximum, const char* message) {
    if (!ids.is_array() || ids.empty() || ids.size() > maximum ||
        !std::all_of(ids.begin(), ids.end(), [](const json& id) { return id.is_string(); })) {
        throw AnalyticsError(message);
    }
    // Null means that the caller pins no version at all, which is allowed; each id is then looked
    // up with a null version.
    if (versions.is_null()) return;
    const char* refused = "Statistic versions must map selected ids to positive safe integers";
    if (!versions.is_object()) throw AnalyticsError(refused);
    for (const auto& [id, version] : versions.items()) {
        // A version for an id that was not requested is refused rather than ignored, so a mistyped
        // id cannot pass unnoticed.
        if (std::find(ids.begin(), ids.end(), json(id)) == ids.end() || !exact_version(version)) {
            throw AnalyticsError(refused);
        }
    }
}

// One source's scope and its `evaluated` stage: each row of the source with
// an opportunity flag "oK" and a hit flag "hK" per definition. `sums` holds
// the (opportunities, hits) aggregate columns of every definition in order.
struct EvaluatedStage {
    std::string sql;
    std::vector<core::SqlValue> values;
    std::string sums;
};

// Unlike batch_statement, definitions of different families and groups share this one stage, so
// each carries its own family test inside its flag. Flag numbers are positions in `definitions`.
// The values begin with the scope's own, and each predicate then appends its values as its text is
// written, in the same order.
EvaluatedStage evaluated_stage(analytics::Analytics& engine, const std::string& source,
                               const std::vector<const json*>& definitions, const QueryFilters& filters,
                               ScopeOptions scope_options, const std::vector<std::string>& projected) {
    std::set<std::string> fields;
    for (const json* definition : definitions) fields.merge(referenced(*definition));
    if (source == "participant") scope_options.derived = derived_of(fields);
    std::set<std::string> projection = scope_compiler::report_projection(source, fields);
    // Columns the caller groups by or reads later must be added here, because the compiled scope
    // carries only what the projection names.
    projection.insert(projected.begin(), projected.end());
    scope_options.projection = projection;
    const CompiledScope scope = statistic_evaluation::scope(engine, filters, scope_options);
    EvaluatedStage out{scope.sql, scope.values, {}};
    // Stored line columns concern decision rows only, so the participant source never asks for
    // them.
    const bool stored_lines = source == "decision" && engine.stored_lines();
    out.sql += ", source AS (" + scope_compiler::source_sql(source, nullptr, &fields, stored_lines) +
               "), evaluated AS (SELECT s.*";
    for (std::size_t i = 0; i < definitions.size(); ++i) {
        const json& definition = *definitions[i];
        const std::string o = flag_name('o', i), h = flag_name('h', i);
        out.sql += ",CASE WHEN " + statistic_predicates::family_predicate(definition, "s") + " AND (" +
                   statistic_predicates::evaluation_sql(member(definition, "opportunity"), source, out.values) + ")";
        // The context condition is part of the opportunity. It has to be compiled between the
        // opportunity and the hit predicate, so that its values take their place between theirs.
        if (decision_contexts::has_context(definition)) {
            out.sql += " AND " + decision_contexts::decision_contexts().condition(engine.db(), definition, out.values,
                                                                                  "s", std::nullopt);
        }
        out.sql += " THEN 1 ELSE 0 END AS " + o;
        out.sql += ",CASE WHEN (" + statistic_predicates::evaluation_sql(member(definition, "hit"), source, out.values) +
                   ") THEN 1 ELSE 0 END AS " + h;
        // The hit flag of this stage does not include the opportunity, so the sum tests both.
        // COALESCE gives 0 where SUM over no rows would give NULL.
        out.sums += ",COALESCE(SUM(" + o + "),0),COALESCE(SUM(CASE WHEN " + o + "=1 AND " + h + "=1 THEN 1 ELSE 0 END),0)";
    }
    out.sql += " FROM source s)";
    return out;
}

// One source's totals statement: a row of (opportunities, hits) per
// definition after the `groups` columns, one row per group (one row in all
// without groups).
struct TotalsQuery {
    std::string sql;
    std::vector<core::SqlValue> values;
};

TotalsQuery totals_query(analytics::Analytics& engine, const std::string& source,
                         const std::vector<const json*>& definitions, const QueryFilters& filters,
                         ScopeOptions scope_options, const std::vector<std::string>& groups) {
    EvaluatedStage stage = evaluated_stage(engine, source, definitions, filters, std::move(scope_options), groups);
    TotalsQuery out{std::move(stage.sql), std::move(stage.values)};
    std::string grouped;  // fixed column names, written bare
    for (const auto& column : groups) grouped += (grouped.empty() ? "" : ",") + column;
    out.sql += " SELECT ";
    // Without groups a constant 0 fills the first column, so the counts start at column 1. With
    // two group columns they start at column 2. Readers of the result rely on these offsets.
    out.sql += groups.empty() ? "0" : grouped;
    out.sql += stage.sums;
    out.sql += " FROM evaluated";
    if (!groups.empty()) out.sql += " GROUP BY " + grouped;
    return out;
}

// Takes hits first and opportunities second, the reverse of the order in which the SQL returns
// them.
json totals_record(const json& definition, int64_t hits, int64_t opportunities) {
    json record = statistic_predicates::statistic_counts(definition, hits, opportunities);
    record["definition"] = definition;
    return record;
}

// Each ordinary definition's totals, by source; `row` receives each result
// row with the per-definition (opportunities, hits) starting at `first`.
void for_each_source(analytics::Analytics& engine, const std::vector<json>& definitions, const QueryFilters& filters,
                     const ScopeOptions& scope_options, const std::vector<std::string>& groups,
                     const std::function<void(core::Statement&, const std::vector<std::size_t>&)>& row,
                     const char* only_source = nullptr) {
    // Runs at most one statement per source and skips a source that no definition uses. A
    // definition with any other source contributes no rows, so its counts keep whatever the caller
    // set beforehand.
    for (const char* source : {"participant", "decision"}) {
        if (only_source != nullptr && std::string_view(only_source) != source) continue;
        std::vector<const json*> members;
        // Maps the k-th pair of counts in a row back to the definition's index in the full list,
        // because each source's statement numbers its own members from 0.
        std::vector<std::size_t> positions;
        for (std::size_t i = 0; i < definitions.size(); ++i) {
            if (source_of(definitions[i]) != source) continue;
            members.push_back(&definitions[i]);
            positions.push_back(i);
        }
        if (members.empty()) continue;
        const TotalsQuery query = totals_query(engine, source, members, filters, scope_options, groups);
        if (engine.check) engine.check();
        auto select = engine.db().prepare(query.sql);
        for (std::size_t i = 0; i < query.values.size(); ++i) select.bind(static_cast<int>(i + 1), query.values[i]);
        while (select.step()) row(select, positions);
    }
}

json many_body(analytics::Analytics& engine, const json& ids, const json& filters, const ManyOptions& options) {
    const QueryFilters parsed = QueryFilters::parse(filters);
    std::vector<json> definitions;
    std::set<std::string> seen;
    for (const json& id : ids) {
        const std::string text = id.get<std::string>();
        // A repeated id is evaluated once. The answer is an object keyed by id, so nothing is
        // lost.
        if (!seen.insert(text).second) continue;
        definitions.push_back(engine.definition(id, member(options.versions, text.c_str())));
    }
    // A single expression sends the whole list through evaluate_mixed, ordinary statistics
    // included.
    if (std::any_of(definitions.begin(), definitions.end(), statistic_expressions::is_expression)) {
        return hud_manifest::configuration_snapshot(engine.db(), engine.check, [&]() -> json {
            const auto results = statistic_expressions::evaluate_mixed(
                engine, definitions,
                [&](const std::vector<json>& operands) {
                    json leaf_ids = json::array();
                    // The copy keeps the hand, participation, ownership and identity options, so
                    // operands are counted over the same rows. Only the versions are replaced, by
                    // those of the operands themselves, which pins each operand to the revision
                    // the expression chose.
                    ManyOptions leaf = options;
                    leaf.versions = json::object();
                    for (const json& operand : operands) {
                        leaf_ids.push_back(operand["id"]);
                        leaf.versions[operand["id"].get<std::string>()] = operand["version"];
                    }
                    const json answer = evaluate_many(engine, leaf_ids, parsed.to_json(), leaf);
                    std::map<std::string, json> by_id;
                    for (const auto& [id, record] : answer.items()) by_id[id] = record;
                    return by_id;
                },
                false);
            json out = json::object();
            for (const auto& [id, result] : results) out[id] = result;
            return out;
        });
    }
    ScopeOptions scope_options;
    scope_options.hand_ids = options.hand_ids;
    scope_options.participated_only = options.participated_only;
    scope_options.reviewed_ownership = options.reviewed_ownership;
    scope_options.identities = options.identities;
    // Totals never read the room's hand id; reading it loads each wide hand row.
    scope_options.hand_id = false;
    // Each pair holds opportunities, then hits, and starts at zero.
    std::vector<std::pair<int64_t, int64_t>> counts(definitions.size());
    for_each_source(engine, definitions, parsed, scope_options, {},
                    [&](core::Statement& select, const std::vector<std::size_t>& positions) {
                        for (std::size_t k = 0; k < positions.size(); ++k) {
                            // Column 0 is the filler, so definition k sits at 1 + 2k and 2 + 2k;
                            // the second definition of a source is read from columns 3 and 4.
                            counts[positions[k]] = {select.column_int64(static_cast<int>(1 + 2 * k)),
                                                    select.column_int64(static_cast<int>(2 + 2 * k))};
                        }
                    });
    json out = json::object();
    const statistic_coverage::CoverageOptions coverage{options.participated_only, options.reviewed_ownership,
                                                       options.hand_ids, options.identities};
    for (std::size_t i = 0; i < definitions.size(); ++i) {
        // The pair is turned round here, because totals_record expects the hits first.
        json record = totals_record(definitions[i], counts[i].second, counts[i].first);
        statistic_coverage::continuation_coverage(record, engine, definitions[i], parsed, coverage);
        out[definitions[i]["id"].get<std::string>()] = std::move(record);
    }
    return out;
}

// Keeps the order of the input, so a position in the result is also the position in the caller's
// array. An account must have exactly the keys room and player, both non-empty strings of at most
// IDENTITY_TEXT_LIMIT bytes. One bad or repeated entry refuses the whole inventory.
std::vector<Account> admitted_accounts(const json& accounts) {
    std::vector<Account> out;
    std::set<Account> seen;
    for (const json& account : accounts) {
        const auto text = [&](const char* key) {
            const json& value = member(account, key);
            if (!value.is_string()) return false;
            const auto size = value.get_ref<const std::string&>().size();
            return size >= 1 && size <= scope_compiler::IDENTITY_TEXT_LIMIT;
        };
        if (!account.is_object() || account.size() != 2 || !text("room") || !text("player")) {
            throw AnalyticsError("Account inventory requires exact room/player pairs");
        }
        Account pair{account["room"].get<std::string>(), account["player"].get<std::string>()};
        if (!seen.insert(pair).second) throw AnalyticsError("Account inventory cannot contain duplicate identities");
        out.push_back(std::move(pair));
    }
    return out;
}

}  // namespace

SqlLimits read_limits(core::Connection& db) {
    SqlLimits limits;
    sqlite3* handle = db.handle();
    // Without an open handle the defaults of SqlLimits apply.
    if (handle == nullptr) return limits;
    const auto read = [&](int id, int64_t fallback) {
        // A negative new limit makes sqlite3_limit report the current one without changing it.
        const int value = sqlite3_limit(handle, id, -1);
        return value > 0 ? static_cast<int64_t>(value) : fallback;
    };
    limits.parameters = read(SQLITE_LIMIT_VARIABLE_NUMBER, limits.parameters);
    limits.compound_terms = read(SQLITE_LIMIT_COMPOUND_SELECT, limits.compound_terms);
    limits.columns = read(SQLITE_LIMIT_COLUMN, limits.columns);
    // The length is also held to this module's own ceiling, even when the connection allows more.
    limits.length = std::min(read(SQLITE_LIMIT_SQL_LENGTH, limits.length), SQL_LENGTH_CEILING);
    return limits;
}

// Checks the shape of the list, then does the rest inside the opponent-group guard. Filters and
// paging are parsed once for the whole batch. Any expression sends all definitions down the
// expression path, whose operands return here; a list of ordinary definitions goes to the shared
// statements.
json evaluate_full_many(analytics::Analytics& engine, const json& definitions, const json& filters,
                        const FullManyOptions& options) {
    if (!definitions.is_array() || definitions.empty() || definitions.size() > MAX_DEFINITIONS ||
        !std::all_of(definitions.begin(), definitions.end(), [](const json& item) { return item.is_object(); })) {
        throw AnalyticsError("Choose 1 to 64 resolved statistic definitions");
    }
    const json arguments = {{"definitions", definitions}, {"filters", filters}};
    return opponent_group_consumers::guarded("full", engine, engine.db(), arguments, [&]() -> json {
        run(options.check);
        const QueryFilters parsed = QueryFilters::parse(filters);
        // The expression path does not use these two numbers. It hands on the raw options, and the
        // call for its operands derives them again.
        const int64_t limit = statistic_evaluation::sample_limit(options.sample_limit);
        const int64_t offset = statistic_evaluation::sample_offset(options.sample_offset);
        const std::vector<json> bodies(definitions.begin(), definitions.end());
        if (std::any_of(bodies.begin(), bodies.end(), statistic_expressions::is_expression)) {
            return expression_batch(engine, bodies, parsed, options);
        }
        return ordinary_batch(engine, bodies, parsed, limit, offset, options);
    });
}

json evaluate_many(analytics::Analytics& engine, const json& definition_ids, const json& filters,
                   const ManyOptions& options) {
    // The ids and versions are validated ahead of the guard, so a malformed request does not reach
    // it.
    validate_ids(definition_ids, options.versions, MAX_DEFINITIONS, "Choose 1 to 64 statistic ids");
    const json arguments = {{"definition_ids", definition_ids}, {"versions", options.versions}, {"filters", filters}};
    return opponent_group_consumers::guarded("many", engine, engine.db(), arguments,
                                             [&]() -> json { return many_body(engine, definition_ids, filters, options); });
}

namespace {

// The definitions of a per-account request: up to four distinct ids, each
// pinned to an exact version.
void validate_account_ids(const json& definition_ids, const json& versions, std::size_t accounts) {
    const char* shape = "Choose up to four pinned statistics and a bounded exact account inventory";
    // Equal sizes, distinct ids and a version for each id together make the two sets identical.
    // Ids a and b with versions for a and c have equal sizes, yet fail at b.
    if (!definition_ids.is_array() || definition_ids.empty() || definition_ids.size() > MAX_ACCOUNT_STATISTICS ||
        accounts > scope_compiler::MAX_GROUP_MEMBERS || !versions.is_object() ||
        versions.size() != definition_ids.size()) {
        throw AnalyticsError(shape);
    }
    std::set<std::string> ids;
    for (const json& id : definition_ids) {
        if (!id.is_string() || !ids.insert(id.get<std::string>()).second || !versions.contains(id.get<std::string>()) ||
            !exact_version(versions[id.get<std::string>()])) {
            throw AnalyticsError(shape);
        }
    }
}

std::vector<json> account_definitions(analytics::Analytics& engine, const json& definition_ids, const json& versions) {
    std::vector<json> definitions;
    for (const json& id : definition_ids) {
        json definition = engine.definition(id, versions[id.get<std::string>()]);
        const std::string source = source_of(definition);
        // A missing unit counts as percent here. Expressions are refused because the per-account
        // statements sum plain flags, and other sources because for_each_source would silently
        // leave them at zero.
        if (statistic_expressions::is_expression(definition) ||
            definition.value("unit", std::string("percent")) != "percent" ||
            (source != "participant" && source != "decision")) {
            throw AnalyticsError("Account cohorts require ordinary percentage statistics");
        }
        definitions.push_back(std::move(definition));
    }
    return definitions;
}

// Each inventory account's totals records, zero until grouped rows fill them.
class AccountRecords {
public:
    // Every account starts with a zero record for every definition, so an account without matching
    // rows still gets a complete answer. Records, inventory and index all share the inventory's
    // order.
    AccountRecords(analytics::Analytics& engine, const std::vector<json>& definitions, std::vector<Account> inventory)
        : engine_(engine), definitions_(definitions), inventory_(std::move(inventory)) {
        for (std::size_t a = 0; a < inventory_.size(); ++a) {
            index_[inventory_[a]] = a;
            json zero = json::object();
            for (const json& definition : definitions_)
                zero[definition["id"].get<std::string>()] = totals_record(definition, 0, 0);
            records_.push_back(std::move(zero));
        }
    }

    // One grouped row: room, player, then (opportunities, hits) of each
    // definition at `positions`.
    void fill(core::Statement& select, const std::vector<std::size_t>& positions) {
        if (engine_.check) engine_.check();
        // The scope was already limited to these accounts, so a pair that is not found is an error
        // and not a row to skip.
        const auto found = index_.find({select.column_text(0), select.column_text(1)});
        if (found == index_.end()) {
            throw AnalyticsError("The statistic returned an account outside the admitted inventory");
        }
        json& record = records_[found->second];
        for (std::size_t k = 0; k < positions.size(); ++k) {
            const json& definition = definitions_[positions[k]];
            // Room and player take columns 0 and 1, so definition k has its opportunities at 2 +
            // 2k and its hits at 3 + 2k. The hits are passed first, as totals_record wants them.
            record[definition["id"].get<std::string>()] =
                totals_record(definition, select.column_int64(static_cast<int>(3 + 2 * k)),
                              select.column_int64(static_cast<int>(2 + 2 * k)));
        }
    }

    // The set-based coverage of each definition; a coverage that is not
    // ready nulls the value.
    json covered(const QueryFilters& parsed) {
        for (const json& definition : definitions_) {
            if (engine_.check) engine_.check();
            const auto coverage = account_coverage::coverage(engine_, definition, parsed.to_json(), inventory_);
            // No coverage for a definition leaves its records as the counts made them.
            if (!coverage) continue;
            const std::string id = definition["id"].get<std::string>();
            for (const auto& [account, item] : *coverage) {
                json& record = records_[index_.at(account)][id];
                record["coverage"] = item;
                // Only the value is withheld; hits and opportunities stay in the record.
                if (item.value("state", std::string()) != "ready") record["value"] = nullptr;
            }
        }
        if (engine_.check) engine_.check();
        // The records are moved out, so this must be the last call on the object.
        return std::move(records_);
    }

    // Gives write access by inventory position, for callers that already hold the sums and have no
    // grouped row to pass to fill().
    json& at(std::size_t account) { return records_[account]; }

private:
    analytics::Analytics& engine_;
    // Held by reference, so the vector of definitions must outlive this object.
    const std::vector<json>& definitions_;
    std::vector<Account> inventory_;
    std::map<Account, std::size_t> index_;
    json records_ = json::array();
};

// Pairs by position: `answered` must be an array in inventory order with one entry per account.
std::map<Account, json> by_account(const std::vector<Account>& inventory, const json& answered) {
    std::map<Account, json> out;
    for (std::size_t a = 0; a < inventory.size(); ++a) out[inventory[a]] = answered[a];
    return out;
}

// The hand row ids of a `group_concat` list.
std::vector<int64_t> hand_list(std::string_view text) {
    std::vector<int64_t> out;
    for (const auto item : core::split_list(text)) {
        int64_t id = 0;
        // The whole item has to be a number. "12" passes, while "12x" stops early and an empty
        // item fails at once. The text comes from this module's own SQL, so a failure is reported
        // as a logic error rather than a refusal of the request.
        const auto [end, error] = std::from_chars(item.data(), item.data() + item.size(), id);
        if (error != std::errc() || end != item.data() + item.size()) {
            throw std::logic_error("A population hand list holds a value that is not a row id");
        }
        out.push_back(id);
    }
    return out;
}

// At least the population's account count, at most `cap` + 1, from the
// participant scope index alone: the scope keeps only rows whose room,
// family, variant, ruleset, currency, scale and player equal the filters'
// non-empty ones, so it never holds an account this walk misses.
int64_t account_bound(analytics::Analytics& engine, const QueryFilters& filters, std::size_t cap) {
    std::string where;
    std::vector<core::SqlValue> values;
    for (auto [name, value] : {std::pair{"room", &filters.room}, {"family", &filters.family},
                               {"variant", &filters.variant}, {"ruleset_id", &filters.ruleset_id},
                               {"player", &filters.player}, {"currency", &filters.currency}}) {
        // An empty filter places no restriction, so it must not become a comparison with the empty
        // text.
        if (value->empty()) continue;
        where += std::string(where.empty() ? " WHERE " : " AND ") + name + "=?";
        values.emplace_back(*value);
    }
    if (filters.unit_scale) {
        where += std::string(where.empty() ? " WHERE " : " AND ") + "unit_scale=?";
        values.emplace_back(*filters.unit_scale);
    }
    // One more than the cap is enough to show that the cap is passed. With a cap of 100 and 5000
    // accounts the walk stops at 101.
    values.emplace_back(static_cast<int64_t>(cap) + 1);
    if (engine.check) engine.check();
    auto select = engine.db().prepare("SELECT COUNT(*) FROM (SELECT DISTINCT room,player FROM participant_facts" +
                                      where + " LIMIT ?)");
    for (std::size_t i = 0; i < values.size(); ++i) select.bind(static_cast<int>(i + 1), values[i]);
    // An aggregate without GROUP BY returns exactly one row, so the result of the step needs no
    // test.
    select.step();
    return select.column_int64(0);
}

// The population's exact counts without a statistic: what the one-pass
// statement reports as `totals`. One read of the chain, in hand order from
// the population's hand-ordered read entries (the statement states their
// condition), so each row's hand identity and game context are looked up in
// order; grouped by account in SQL, the account-ordered entries would be
// read instead and every lookup scattered. Distinct hands are counted from
// the row ids: a second read of `eligible` would copy the whole chain into a
// temporary table first.
json population_totals(analytics::Analytics& engine, const QueryFilters& filters) {
    ScopeOptions options;
    options.hand_id = false;
    options.projection = std::set<std::string>{"room", "player", "hand_row_id"};
    CompiledScope scope = statistic_evaluation::scope(engine, filters, options);
    if (engine.check) engine.check();
    auto select = engine.db().prepare(statistic_evaluation::inline_chain(scope.sql) +
                                      " SELECT room,player,hand_row_id FROM eligible WHERE typeof(player)<>'null'");
    for (std::size_t i = 0; i < scope.values.size(); ++i) select.bind(static_cast<int>(i + 1), scope.values[i]);
    // Accounts are gathered in a set while hands keep their repeats, because the plain number of
    // rows is itself one of the three totals.
    std::set<Account> accounts;
    std::vector<int64_t> hands;
    while (select.step()) {
        accounts.emplace(select.column_text(0), select.column_text(1));
        hands.push_back(select.column_int64(2));
    }
    select.reset();
    const auto player_hands = static_cast<int64_t>(hands.size());
    // unique only removes neighbours, hence the sort. Rows for hands 7, 9 and 7 give three
    // player-hands and two unique hands.
    std::sort(hands.begin(), hands.end());
    const auto unique_hands = std::unique(hands.begin(), hands.end()) - hands.begin();
    return {{"candidate_accounts", static_cast<int64_t>(accounts.size())},
            {"player_hands", player_hands},
            {"unique_hands", unique_hands}};
}

}  // namespace

std::map<Account, json> evaluate_many_by_account(analytics::Analytics& engine, const json& definition_ids,
                                                 const json& filters, const json& accounts, const json& versions) {
    if (!accounts.is_array()) {
        throw AnalyticsError("Choose up to four pinned statistics and a bounded exact account inventory");
    }
    // Ids, versions, filters and inventory are all checked before the guard starts. Inside it the
    // definitions are loaded, zero records are made, grouped rows fill them, and coverage is
    // applied last.
    validate_account_ids(definition_ids, versions, accounts.size());
    const QueryFilters parsed = QueryFilters::parse(filters);
    const std::vector<Account> inventory = admitted_accounts(accounts);

    const json arguments = {{"definition_ids", definition_ids}, {"versions", versions}, {"filters", filters}};
    const json answered = opponent_group_consumers::guarded("accounts", engine, engine.db(), arguments, [&]() -> json {
        const std::vector<json> definitions = account_definitions(engine, definition_ids, versions);
        if (engine.check) engine.check();
        AccountRecords records(engine, definitions, inventory);
        // The definitions are loaded first on purpose of order: an unsuitable statistic is refused
        // even when the inventory is empty.
        if (inventory.empty()) return json::array();

        ScopeOptions scope_options;
        // Restricts the scope to the inventory, which is what lets fill() treat any other account
        // as an error.
        scope_options.identities = accounts;
        // Grouped by account: no reader needs the room's hand id, and reading
        // it would load every wide hand row.
        scope_options.hand_id = false;
        for_each_source(engine, definitions, parsed, scope_options, ACCOUNT_GROUPS,
                        [&](core::Statement& select, const std::vector<std::size_t>& positions) {
                            records.fill(select, positions);
                        });
        return records.covered(parsed);
    });
    return by_account(inventory, answered);
}

AccountPopulation evaluate_population_by_account(analytics::Analytics& engine, const json& definition_ids,
                                                 const json& filters, const json& versions, std::size_t cap) {
    // There is no inventory yet, so the account count is passed as 0 and the cap is tested
    // separately.
    validate_account_ids(definition_ids, versions, 0);
    if (cap > scope_compiler::MAX_GROUP_MEMBERS) throw AnalyticsError("The account cap exceeds the inventory bound");
    const QueryFilters parsed = QueryFilters::parse(filters);
    // Filled from inside the guarded callback through capture by reference. The records are added
    // only afterwards, from the callback's return value.
    AccountPopulation out;
    std::vector<Account> inventory;
    const json arguments = {{"definition_ids", definition_ids}, {"versions", versions}, {"filters", filters}};
    const json answered = opponent_group_consumers::guarded("accounts", engine, engine.db(), arguments, [&]() -> json {
        const std::vector<json> definitions = account_definitions(engine, definition_ids, versions);
        std::vector<const json*> participant;
        // Maps a participant statistic's number in the one-pass statement to its place among all
        // definitions.
        std::vector<std::size_t> positions;
        for (std::size_t i = 0; i < definitions.size(); ++i) {
            if (source_of(definitions[i]) != "participant") continue;
            participant.push_back(&definitions[i]);
            positions.push_back(i);
        }
        // A population past the cap is only counted: no statistic is summed
        // and no account listed. The index bound spares a population within
        // it that separate count.
        if (account_bound(engine, parsed, cap) > static_cast<int64_t>(cap)) {
            json totals = population_totals(engine, parsed);
            const json& counted = totals["candidate_accounts"];
            if (!counted.is_number_integer() || counted.get<int64_t>() > static_cast<int64_t>(cap)) {
                out.totals = std::move(totals);
                // A null answer tells the code after the guard that there are no per-account
                // records.
                return nullptr;
            }
        }
        // The participant source is the population's own rows, so one
        // statement counts the population, lists its accounts with their
        // hands and sums every participant statistic per account. Nothing
        // reads the room's hand id.
        ScopeOptions scope_options;
        scope_options.hand_id = false;
        // The stage is built even when no participant statistic was requested, because it also
        // lists the accounts and their hands. The sums are then simply empty.
        EvaluatedStage stage =
            evaluated_stage(engine, "participant", participant, parsed, scope_options, {"room", "player"});
        // The distinct hands come from the listed hands, not from a second
        // read of `eligible`: read twice, the chain would be copied whole
        // into temporary tables first. Every account is listed here (the
        // bound or the count above kept the population within the cap).
        // The rows come in hand order from the population's hand-ordered
        // entries (their condition stated), so each wide row, hand identity
        // and game context is read in order rather than scattered by
        // account; the grouping keys are expressions so that no entry's
        // account order draws the planner back to reading by account.
        stage.sql = statistic_evaluation::inline_chain(stage.sql) + ", accounts AS (SELECT room,player" + stage.sums +
                    ",COUNT(*) AS player_hands,MIN(timestamp) AS first_hand,MAX(timestamp) AS last_hand,"
                    "group_concat(hand_row_id) AS hand_row_ids FROM evaluated WHERE typeof(player)<>'null' GROUP BY "
                    "+room,+player) SELECT *,"
                    "COUNT(*) OVER () AS candidate_accounts,SUM(player_hands) OVER () AS population_player_hands "
                    "FROM accounts ORDER BY room,player LIMIT ?";
        // The window counts are worked out before LIMIT applies, so candidate_accounts still
        // reports every account when the listing is cut off.
        stage.values.emplace_back(static_cast<int64_t>(cap) + 1);
        if (engine.check) engine.check();
        auto select = engine.db().prepare(stage.sql);
        for (std::size_t i = 0; i < stage.values.size(); ++i) select.bind(static_cast<int>(i + 1), stage.values[i]);
        // The columns are room, player, two per statistic, then player_hands, first_hand,
        // last_hand, hand_row_ids and the two population counts. With two statistics `first` is 6
        // and candidate_accounts is column 10.
        const int first = 2 + 2 * static_cast<int>(participant.size());
        // These zeros stand when the statement returns no row, as the window counts arrive only on
        // account rows.
        out.totals = {{"candidate_accounts", 0}, {"player_hands", 0}, {"unique_hands", 0}};
        std::vector<std::string> lists;
        std::vector<std::vector<std::pair<int64_t, int64_t>>> sums;
        while (true) {
            if (engine.check) engine.check();
            if (!select.step()) break;
            // The population counts repeat on each row, so they are taken from the first. The
            // unique hands are filled in later from the lists.
            if (out.accounts.empty()) {
                out.totals = {{"candidate_accounts", queries::detail::column_json(select, first + 4)},
                              {"player_hands", queries::detail::column_json(select, first + 5)},
                              {"unique_hands", 0}};
            }
            out.accounts.push_back({{"room", queries::detail::column_json(select, 0)},
                                    {"player", queries::detail::column_json(select, 1)},
                                    {"player_hands", queries::detail::column_json(select, first)},
                                    {"first_hand", queries::detail::column_json(select, first + 1)},
                                    {"last_hand", queries::detail::column_json(select, first + 2)}});
            inventory.emplace_back(select.column_text(0), select.column_text(1));
            lists.push_back(select.column_text(first + 3));
            auto& row = sums.emplace_back();
            for (std::size_t k = 0; k < participant.size(); ++k) {
                row.emplace_back(select.column_int64(static_cast<int>(2 + 2 * k)),
                                 select.column_int64(static_cast<int>(3 + 2 * k)));
            }
        }
        select.reset();
        const json& counted = out.totals["candidate_accounts"];
        if (!counted.is_number_integer() || counted.get<int64_t>() > static_cast<int64_t>(cap) ||
            counted.get<int64_t>() != static_cast<int64_t>(inventory.size())) {
            out.totals = population_totals(engine, parsed);
            return nullptr;
        }

        // Within the cap: the inventory is the whole population.
        if (inventory.empty()) return json::array();
        std::vector<int64_t> population_hands;
        // SQL groups by stored values, while this set compares the text read back. Two groups that
        // read as the same pair are refused, since the index could hold only one of them.
        std::set<Account> distinct(inventory.begin(), inventory.end());
        if (distinct.size() != inventory.size()) {
            throw AnalyticsError("Account inventory cannot contain duplicate identities");
        }
        AccountRecords records(engine, definitions, inventory);
        // The position `a` is shared by inventory, lists and sums, which were all filled from the
        // same result row.
        for (std::size_t a = 0; a < inventory.size(); ++a) {
            if (engine.check) engine.check();
            json& record = records.at(a);
            for (std::size_t k = 0; k < participant.size(); ++k) {
                const json& definition = definitions[positions[k]];
                record[definition["id"].get<std::string>()] =
                    totals_record(definition, sums[a][k].second, sums[a][k].first);
            }
            // Each account's list is kept in the result and also added to one common vector, from
            // which the distinct hands are counted.
            out.hands.push_back(hand_list(lists[a]));
            population_hands.insert(population_hands.end(), out.hands.back().begin(), out.hands.back().end());
        }
        std::sort(population_hands.begin(), population_hands.end());
        // A hand played by two listed accounts stands in both lists but counts once here.
        out.totals["unique_hands"] =
            std::unique(population_hands.begin(), population_hands.end()) - population_hands.begin();
        // Decision statistics need a second statement, because their rows are decisions and not
        // the player-hands the first statement summed. Its scope is limited to the accounts just
        // listed.
        if (positions.size() < definitions.size() && !inventory.empty()) {
            json identities = json::array();
            for (const auto& [room, player] : inventory) identities.push_back({{"room", room}, {"player", player}});
            ScopeOptions decision_options;
            decision_options.identities = std::move(identities);
            decision_options.hand_id = false;
            // The last argument restricts the run to decisions, so the participant sums filled in
            // above are not computed again.
            for_each_source(
                engine, definitions, parsed, decision_options, ACCOUNT_GROUPS,
                [&](core::Statement& row, const std::vector<std::size_t>& at) { records.fill(row, at); }, "decision");
        }
        return records.covered(parsed);
    });
    // After a null answer the record map stays empty and the totals carry the result.
    if (!answered.is_null()) out.records = by_account(inventory, answered);
    return out;
}

// Accounts appear only when at least one row came back for them, so a caller must expect
// identities to be absent from the map. Each entry holds hits first, then opportunities.
std::map<Account, Counts> reviewed_counts_by_account(analytics::Analytics& engine, const std::vector<json>& definitions,
                                                     const json& filters, const json& identities) {
    ScopeOptions scope_options;
    scope_options.reviewed_ownership = true;
    scope_options.identities = identities;
    std::map<Account, Counts> out;
    for_each_source(engine, definitions, QueryFilters::parse(filters), scope_options, ACCOUNT_GROUPS,
                    [&](core::Statement& select, const std::vector<std::size_t>& positions) {
                        Counts& counts = out[{select.column_text(0), select.column_text(1)}];
                        // An account may show up in the rows of one source only. Sizing for all
                        // definitions leaves zeros for the statistics of the other.
                        counts.resize(definitions.size());
                        for (std::size_t k = 0; k < positions.size(); ++k) {
                            counts[positions[k]] = {select.column_int64(static_cast<int>(3 + 2 * k)),
                                                    select.column_int64(static_cast<int>(2 + 2 * k))};
                        }
                    });
    return out;
}

// ---- HandCounts ------------------------------------------------------------

namespace {

// The scope columns of a counter key that participant rows carry, in the
// order the statement groups and returns them.
const std::vector<std::string> HAND_GROUPS = {"room",     "family",     "variant", "ruleset_id",
                                              "betting",  "currency",   "unit_scale", "player"};

// Hand 42 becomes the text [42]. It replaces the value that the compiled scope binds for its list
// of hand ids, so it must keep that form.
std::string hand_ids_text(int64_t hand_row_id) { return core::canonical_json(json::array({hand_row_id})); }

}  // namespace

// A kept statement together with the knowledge of which parameters change from hand to hand. The
// others stay bound from the first use, since resetting an SQLite statement does not clear its
// bindings.
struct HandCounts::Prepared {
    core::Statement statement;
    std::vector<int> hand_slots;  // the parameters that carry the hand
    std::vector<bool> listed;     // per parameter: the hand as a JSON list
};

// Only the pointer is kept, so the engine must outlive this object.
HandCounts::HandCounts(analytics::Analytics& engine) : engine_(&engine) {}
// Defined in this place because Prepared is a complete type only here, and destroying the owned
// statements needs that.
HandCounts::~HandCounts() = default;

// Drops the kept statements; the next call compiles and prepares what it needs again.
void HandCounts::clear() { statements_.clear(); }

// Counts every definition for each player of one hand. Statements are kept by source, room and
// definitions, so later hands only rebind the hand and step. Rows from different statements that
// agree in all eight group columns are merged into one HandAccount.
std::vector<HandAccount> HandCounts::operator()(const std::vector<const json*>& definitions,
                                                const std::string& room, int64_t hand_row_id) {
    if (engine_->check) engine_->check();
    std::vector<HandAccount> out;
    std::map<std::tuple<std::string, std::string, std::string, std::string, std::string, std::string, int64_t,
                        std::string>,
             std::size_t>
        index;
    const std::string hand_ids = hand_ids_text(hand_row_id);
    for (const char* source : {"participant", "decision"}) {
        std::vector<std::size_t> positions;
        for (std::size_t i = 0; i < definitions.size(); ++i)
            if (source_of(*definitions[i]) == source) positions.push_back(i);
        // Long lists are cut so that one statement carries at most MAX_DEFINITIONS definitions. If
        // that bound is 64, 150 definitions of one source take three statements with 64, 64 and
        // 22.
        for (std::size_t start = 0; start < positions.size(); start += MAX_DEFINITIONS) {
            const std::vector<std::size_t> chunk(
                positions.begin() + static_cast<std::ptrdiff_t>(start),
                positions.begin() + static_cast<std::ptrdiff_t>(std::min(positions.size(), start + MAX_DEFINITIONS)));
            // The separators keep neighbouring parts from running together: id "a" with version 11
            // and id "a1" with version 1 must not give the same key.
            std::string key = std::string(source) + '\x1e' + room;
            for (std::size_t i : chunk) {
                key += '\x1e';
                key += definitions[i]->at("id").get_ref<const std::string&>();
                key += '\x1f';
                key += definitions[i]->at("version").dump();
                // A context compiles to "0" until the research projection is
                // ready, so the statement is kept per readiness.
                if (decision_contexts::has_context(*definitions[i])) {
                    key += decision_contexts::decision_contexts().available(engine_->db()) ? "+" : "-";
                }
            }
            auto found = statements_.find(key);
            if (found == statements_.end()) {
                std::vector<const json*> members;
                for (std::size_t i : chunk) members.push_back(definitions[i]);
                const QueryFilters filters = QueryFilters::parse(json{{"room", room}});
                ScopeOptions options;
                options.reviewed_ownership = true;
                // Compiled for two hands: the values that differ are the hand's.
                options.hand_ids = json::array({1});
                const TotalsQuery first = totals_query(*engine_, source, members, filters, options, HAND_GROUPS);
                options.hand_ids = json::array({2});
                const TotalsQuery second = totals_query(*engine_, source, members, filters, options, HAND_GROUPS);
                // Only the first text is prepared and then reused for every hand, so the text and
                // the number of values must not depend on the hand.
                if (first.sql != second.sql || first.values.size() != second.values.size()) {
                    throw std::logic_error("A hand's totals statement depends on the hand beyond its bound values");
                }
                auto prepared = std::make_unique<Prepared>();
                prepared->statement = engine_->db().prepare(first.sql);
                ++prepared_count_;
                for (std::size_t v = 0; v < first.values.size(); ++v) {
                    const int parameter = static_cast<int>(v + 1);
                    // A value that differs between hand 1 and hand 2 is one that carries the hand.
                    // It must be text or an integer, the two forms that can be bound again below.
                    if (first.values[v] != second.values[v]) {
                        const bool list = std::holds_alternative<std::string>(first.values[v]);
                        if (!list && !std::holds_alternative<int64_t>(first.values[v])) {
                            throw std::logic_error("A hand's totals statement carries the hand in an unknown form");
                        }
                        prepared->hand_slots.push_back(parameter);
                    }
                    prepared->listed.push_back(std::holds_alternative<std::string>(first.values[v]));
                    // All values are bound once, including those of hand 1. The loop over the hand
                    // slots replaces the latter before the first step.
                    prepared->statement.bind(parameter, first.values[v]);
                }
                // The entry is stored only once it is complete, so a failure while preparing
                // leaves nothing half built in the map.
                found = statements_.emplace(std::move(key), std::move(prepared)).first;
            }
            core::Statement& select = found->second->statement;
            // SQLite rejects a new binding while a statement is still being stepped, which may be
            // its state if an earlier call ended with an exception.
            select.reset();
            for (int parameter : found->second->hand_slots) {
                // A slot holds the hand as its row id or as a one-id list.
                if (found->second->listed[static_cast<std::size_t>(parameter - 1)]) {
                    select.bind(parameter, hand_ids);
                } else {
                    select.bind(parameter, hand_row_id);
                }
            }
            const int width = static_cast<int>(HAND_GROUPS.size());
            while (select.step()) {
                HandAccount row;
                row.room = select.column_text(0);
                row.family = select.column_text(1);
                row.variant = select.column_text(2);
                row.ruleset_id = select.column_text(3);
                row.betting = select.column_text(4);
                row.currency = select.column_text(5);
                row.unit_scale = select.column_int64(6);
                row.player = select.column_text(7);
                // The index remembers where each account stands in `out`. A new key gets the
                // position that the push below is about to fill.
                auto [at, added] = index.emplace(std::tie(row.room, row.family, row.variant, row.ruleset_id,
                                                          row.betting, row.currency, row.unit_scale, row.player),
                                                 out.size());
                if (added) {
                    // Sized for all definitions, so statistics that return no row for this account
                    // stay at zero.
                    row.counts.resize(definitions.size());
                    out.push_back(std::move(row));
                }
                Counts& counts = out[at->second].counts;
                for (std::size_t k = 0; k < chunk.size(); ++k) {
                    // Eight group columns come first, so the first statistic has its opportunities
                    // in column 8 and its hits in column 9, the second in 10 and 11. Counts store
                    // the hits first.
                    const int column = width + 2 * static_cast<int>(k);
                    counts[chunk[k]] = {select.column_int64(column + 1), select.column_int64(column)};
                }
            }
            // The statement outlives this call, so it is reset at once and does not keep a read
            // open on the connection.
            select.reset();
        }
    }
    return out;
}

}  // namespace qm::statistic_batches
