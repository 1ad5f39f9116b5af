#include "quill_mark/statistics/account_counts.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "quill_mark/core/json.hpp"
#include "quill_mark/projections/draw_continuation.hpp"
#include "quill_mark/projections/raise_opportunities.hpp"
#include "quill_mark/statistics/blind_statistics.hpp"
#include "quill_mark/statistics/decision_contexts.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"
#include "quill_mark/statistics/projected_evidence.hpp"
#include "quill_mark/statistics/recorded_three_bet.hpp"
#include "quill_mark/statistics/round_terms.hpp"
#include "quill_mark/statistics/scope_compiler.hpp"
#include "quill_mark/statistics/statistic_catalogue.hpp"
#include "quill_mark/statistics/statistic_evaluation.hpp"
#include "quill_mark/statistics/statistic_predicates.hpp"
#include "quill_mark/statistics/statistic_expressions.hpp"
#include "quill_mark/statistics/statistic_source_events.hpp"
#include "quill_mark/statistics/study_filters.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/storage/schema/account_counts_schema.hpp"

namespace qm::account_counts {

namespace {

using nlohmann::json;
using query_filters::QueryFilters;

// The account with betting and hero: every read these counts answer selects
// whole rows of this key.
constexpr std::array<std::string_view, 9> KEY = {"player",   "room",       "family",  "variant", "ruleset_id",
                                                 "currency", "unit_scale", "betting", "hero"};
constexpr const char* SUMS = "opportunities,hits,hands_seen,opportunity_hands,hit_hands,denominator_hands";
// The key columns every row of a hand shares, so that a hand is in exactly
// one row of the hand counts.
constexpr std::array<std::string_view, 7> HAND_KEY = {"room",     "family",     "variant", "ruleset_id",
                                                      "currency", "unit_scale", "betting"};
constexpr const char* HAND_SUMS =
    "hit_hands,opportunity_hands,denominator_hands,hero_hit_hands,hero_opportunity_hands,hero_denominator_hands";
constexpr std::array<std::string_view, 8> GROUPABLE = {"room",     "family",     "variant", "ruleset_id",
                                                       "currency", "unit_scale", "player",  "betting"};

template <std::size_t N>
std::string listed(const std::array<std::string_view, N>& columns) {
    std::string out;
    for (const auto column : columns) {
        if (!out.empty()) out += ',';
        out += column;
    }
    return out;
}

std::string key_list() { return listed(KEY); }
std::string hand_key_list() { return listed(HAND_KEY); }

// A hand-count row as the rows of both tables are read back: the account
// key with no player and no hero, then its six sums.
std::string hand_row_key() { return "NULL," + hand_key_list() + ",NULL"; }

std::string column_name(std::string_view name) {
    std::string out;
    out.reserve(name.size() + 2);
    out += '"';
    out += name;
    out += '"';
    return out;
}

std::string definition_id(const json& definition) { return definition.value("id", std::string()); }
int64_t definition_version(const json& definition) { return definition.value("version", int64_t{0}); }

bool reads_projected(const json& definition) {
    std::set<std::string> referenced = scope_compiler::referenced_fields(core::member(definition, "opportunity"));
    referenced.merge(scope_compiler::referenced_fields(core::member(definition, "hit")));
    for (const auto& projection : projected_evidence::projections()) {
        for (const auto& field : projection.fields())
            if (referenced.contains(field)) return true;
    }
    for (const auto& field : blind_statistics::bvb_fields())
        if (referenced.contains(field)) return true;
    return std::any_of(referenced.begin(), referenced.end(),
                       [](const std::string& field) { return recorded_three_bet::is_field(field); }) ||
           !draw_continuation::definition_rounds(definition).empty() ||
           !raise_opportunities::definition_fields(definition).empty();
}

// Only equalities on the account's columns select whole counted rows. One
// player's hands are each in one account, so that the accounts' hands add
// up; several players' hands are counted from the hand counts instead.
bool served(const QueryFilters& f, bool participated_only, bool reviewed_ownership) {
    return f.table_name.empty() && f.position.empty() && f.date_from.empty() && f.date_to.empty() &&
           f.min_hands == 0 && f.tag.empty() && f.q.empty() && f.situation.is_null() && f.game_kind.empty() &&
           f.tournament_id.empty() && !f.stakes && !participated_only && !reviewed_ownership;
}

struct Selection {
    std::string where;
    std::vector<core::SqlValue> values;
};

// The rows a read sums: of the account counts, or (`hands`) of the hand
// counts, which have no player and carry the hero's sums as columns.
Selection selection(const json& definition, const QueryFilters& f, bool hands = false) {
    Selection out{"definition_id=? AND definition_version=?", {definition_id(definition), definition_version(definition)}};
    if (!hands && !f.player.empty()) {
        out.where += " AND player=?";
        out.values.emplace_back(f.player);
    }
    const std::pair<const char*, const std::string*> texts[] = {
        {"room", &f.room},         {"family", &f.family},     {"variant", &f.variant},
        {"ruleset_id", &f.ruleset_id}, {"currency", &f.currency}, {"betting", &f.betting}};
    for (const auto& [column, value] : texts) {
        if (value->empty()) continue;
        out.where += std::string(" AND ") + column + "=?";
        out.values.emplace_back(*value);
    }
    if (f.unit_scale) {
        out.where += " AND unit_scale=?";
        out.values.emplace_back(*f.unit_scale);
    }
    if (!hands && f.hero_only.value_or(false)) out.where += " AND hero=1";
    return out;
}

// The hands of each page's kind ("hit_hands", "opportunity_hands",
// "denominator_hands") the read selects, in that order.
std::array<int64_t, 3> hand_totals(core::Connection& db, const json& definition, const QueryFilters& f) {
    const bool pooled = f.player.empty();
    const std::string prefix = pooled && f.hero_only.value_or(false) ? "hero_" : "";
    std::string sums;
    for (const char* column : {"hit_hands", "opportunity_hands", "denominator_hands"}) {
        if (!sums.empty()) sums += ',';
        sums += "COALESCE(SUM(" + prefix + column + "),0)";
    }
    const Selection selected = selection(definition, f, pooled);
    auto select = db.prepare("SELECT " + sums + " FROM " +
                             (pooled ? "account_statistic_hand_counts" : "account_statistic_counts") + " WHERE " +
                             selected.where);
    for (std::size_t i = 0; i < selected.values.size(); ++i) select.bind(static_cast<int>(i + 1), selected.values[i]);
    select.step();
    return {select.column_int64(0), select.column_int64(1), select.column_int64(2)};
}

// Everything `countable` asks but whether the compiled statement reads
// source events, which the caller tells from the statement it compiled.
bool countable_body(analytics::Analytics& engine, const json& definition) {
    if (statistic_expressions::is_expression(definition) || decision_contexts::has_context(definition)) return false;
    const std::string source = definition.value("source", std::string("participant"));
    if (source != "participant" && source != "decision") return false;
    for (const auto& field : statistic_evaluation::group_columns(definition)) {
        if (std::find(GROUPABLE.begin(), GROUPABLE.end(), field) == GROUPABLE.end()) return false;
    }
    if (reads_projected(definition)) return false;
    return opponent_group_consumers::dependencies(engine, {definition}).empty();
}

// Whether every stored row the compiled statement reads moves the
// generation: the source events do only where their triggers exist. Only
// decision statistics read them here: the participant ones that do (the
// draw outcomes) read the participant row's wide data, which the import's
// counting statement does not carry.
bool watched(core::Connection& db, const json& definition, const scope_compiler::CompiledScope& query) {
    if (!statistic_source_events::reads_source_events(query.sql)) return true;
    return definition.value("source", std::string("participant")) == "decision" &&
           account_counts_schema::watches_source_events(db);
}

// The statement's own per-hand rows for every player, appended to its
// chain: a decision statistic sums its rows per hand, and hit rows are those
// that are also opportunities. Then the sums per key, in the table's column
// order, and the hand counts (no player: see `hand_row_key`), each hand
// once per kind as the statement's pages count it, over every row and over
// the hero's.
std::string counted_sums(const std::string& chain) {
    const std::string key = key_list();
    const std::string hand_key = hand_key_list();
    return chain + ", counted_rows AS (SELECT " + key +
           ",hand_row_id,SUM(opportunity) AS opportunity,SUM(CASE WHEN opportunity=1 AND hit=1 THEN 1 ELSE 0 "
           "END) AS hit FROM evaluated GROUP BY hand_row_id,player), counted_hands AS (SELECT " + hand_key +
           ",MAX(opportunity>0 AND hit>0) AS h,MAX(opportunity>0) AS o,MAX(opportunity>hit) AS d,MAX(hero=1 AND "
           "opportunity>0 AND hit>0) AS hh,MAX(hero=1 AND opportunity>0) AS ho,MAX(hero=1 AND opportunity>hit) AS "
           "hd FROM counted_rows GROUP BY hand_row_id," + hand_key + ") SELECT " + key +
           ",SUM(opportunity),SUM(hit),COUNT(*),SUM(opportunity>0),SUM(opportunity>0 AND hit>0),"
           "SUM(opportunity>hit) FROM counted_rows GROUP BY " + key + " UNION ALL SELECT " + hand_row_key() +
           ",SUM(h),SUM(o),SUM(d),SUM(hh),SUM(ho),SUM(hd) FROM counted_hands GROUP BY " + hand_key +
           " HAVING SUM(h)+SUM(o)+SUM(d)>0";
}

// The statement compiled for counting: every player, the key columns carried.
statistic_evaluation::CompiledScope counting_query(analytics::Analytics& engine, const json& definition) {
    std::set<std::string> columns;
    for (const auto column : KEY) columns.emplace(column);
    return statistic_evaluation::evaluation_query(engine, definition, QueryFilters::parse(nullptr), false, false,
                                                  nullptr, columns, false);
}

// The result from current counts; none where a page walk would not pay.
std::optional<json> from_counts(analytics::Analytics& engine, const json& definition, const QueryFilters& filters,
                                const statistic_evaluation::CompiledScope& query, int64_t limit, int64_t offset);

core::Statement prepared(core::Connection& db, const std::string& sql, const std::vector<core::SqlValue>& values) {
    auto statement = db.prepare(sql);
    for (std::size_t i = 0; i < values.size(); ++i) statement.bind(static_cast<int>(i + 1), values[i]);
    return statement;
}

}  // namespace

bool countable(analytics::Analytics& engine, const json& definition) {
    if (!countable_body(engine, definition)) return false;
    const auto query = statistic_evaluation::evaluation_query(engine, definition, QueryFilters::parse(nullptr));
    return watched(engine.db(), definition, query);
}

std::vector<json> counted_definitions(analytics::Analytics& engine) {
    std::vector<json> out;
    for (const auto& id : analytics::builtin_catalogue().order) {
        json definition = engine.definition(id);
        if (countable(engine, definition)) out.push_back(std::move(definition));
    }
    return out;
}

std::optional<Counted> count(analytics::Analytics& engine, const json& definition) {
    core::Connection& db = engine.db();
    // The generation and the rows must come from one snapshot.
    return core::with_savepoint(db, "account_counts", [&]() -> std::optional<Counted> {
        const auto generation = account_counts_schema::generation(db);
        if (!generation) return std::nullopt;
        Counted out{definition_id(definition), definition_version(definition),
                    hud_manifest::canonical_hash(definition), *generation, {}, {}};
        const auto query = counting_query(engine, definition);
        auto select = prepared(db, counted_sums(query.sql), query.values);
        while (select.step()) {
            if (engine.check) engine.check();
            std::vector<core::SqlValue> row;
            for (int i = 0; i < static_cast<int>(KEY.size()) + 6; ++i) row.push_back(select.column_value(i));
            (select.column_is_null(0) ? out.hand_rows : out.rows).push_back(std::move(row));
        }
        return out;
    });
}

bool publish(core::Connection& db, const Counted& counted) {
    if (account_counts_schema::generation(db) != counted.generation) return false;
    prepared(db, "DELETE FROM account_statistic_counts WHERE definition_id=? AND definition_version=?",
             {counted.definition_id, counted.definition_version})
        .run();
    auto insert = db.prepare("INSERT INTO account_statistic_counts(definition_id,definition_version," + key_list() +
                             "," + SUMS + ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    for (const auto& row : counted.rows) {
        insert.bind(1, counted.definition_id);
        insert.bind(2, counted.definition_version);
        for (std::size_t i = 0; i < row.size(); ++i) insert.bind(static_cast<int>(i + 3), row[i]);
        insert.run();
        insert.reset();
    }
    prepared(db, "DELETE FROM account_statistic_hand_counts WHERE definition_id=? AND definition_version=?",
             {counted.definition_id, counted.definition_version})
        .run();
    auto insert_hands = db.prepare("INSERT INTO account_statistic_hand_counts(definition_id,definition_version," +
                                   hand_key_list() + "," + HAND_SUMS + ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    for (const auto& row : counted.hand_rows) {
        insert_hands.bind(1, counted.definition_id);
        insert_hands.bind(2, counted.definition_version);
        // Past the empty player; the empty hero before the sums.
        for (std::size_t i = 0; i < HAND_KEY.size(); ++i) insert_hands.bind(static_cast<int>(i + 3), row[i + 1]);
        for (std::size_t i = 0; i < 6; ++i)
            insert_hands.bind(static_cast<int>(HAND_KEY.size() + i + 3), row[KEY.size() + i]);
        insert_hands.run();
        insert_hands.reset();
    }
    prepared(db,
             "INSERT OR REPLACE INTO account_statistic_counted(definition_id,definition_version,definition_hash,"
             "generation) VALUES (?,?,?,?)",
             {counted.definition_id, counted.definition_version, counted.definition_hash, counted.generation})
        .run();
    return true;
}

bool current(core::Connection& db, const json& definition) {
    const auto generation = account_counts_schema::generation(db);
    if (!generation) return false;
    auto select = prepared(db,
                           "SELECT definition_hash, generation FROM account_statistic_counted WHERE definition_id=? "
                           "AND definition_version=?",
                           {definition_id(definition), definition_version(definition)});
    return select.step() && select.column_text(0) == hud_manifest::canonical_hash(definition) &&
           select.column_int64(1) == *generation;
}

int64_t recount_stale(analytics::Analytics& engine) {
    core::Connection& db = engine.db();
    if (!account_counts_schema::schema_ready(db)) return 0;
    int64_t counted = 0;
    for (const auto& definition : counted_definitions(engine)) {
        if (engine.check) engine.check();
        if (current(db, definition)) continue;
        core::with_savepoint(db, "account_counts", [&] {
            if (const auto made = count(engine, definition); made && publish(db, *made)) counted += 1;
        });
    }
    return counted;
}

std::optional<json> evaluate(analytics::Analytics& engine, const json& definition, const QueryFilters& filters,
                             int64_t limit, int64_t offset, bool participated_only, bool reviewed_ownership) {
    if (!served(filters, participated_only, reviewed_ownership)) return std::nullopt;
    core::Connection& db = engine.db();
    // The counts, the walked pages and their groups must come from one
    // snapshot, as the statement's do.
    return core::with_savepoint(db, "account_counts", [&]() -> std::optional<json> {
        if (!current(db, definition) || !countable_body(engine, definition)) return std::nullopt;
        // One compilation serves the countability check and the pages.
        const auto query = statistic_evaluation::evaluation_query(engine, definition, filters);
        if (!watched(db, definition, query)) return std::nullopt;
        return from_counts(engine, definition, filters, query, limit, offset);
    });
}

std::optional<int64_t> sample_total(analytics::Analytics& engine, const json& definition, const QueryFilters& filters,
                                    const json& mode, const scope_compiler::CompiledScope& query,
                                    bool participated_only, bool reviewed_ownership) {
    const bool ratio = definition.value("unit", std::string()) == "ratio";
    const char* column = mode == "hits"                    ? "hit_hands"
                         : mode == "opportunities"         ? "opportunity_hands"
                         : mode == "denominator" && ratio ? "denominator_hands"
                                                           : nullptr;
    if (column == nullptr || !served(filters, participated_only, reviewed_ownership)) return std::nullopt;
    core::Connection& db = engine.db();
    if (!current(db, definition) || !countable_body(engine, definition) || !watched(db, definition, query)) {
        return std::nullopt;
    }
    const auto totals = hand_totals(db, definition, filters);
    return mode == "hits" ? totals[0] : mode == "opportunities" ? totals[1] : totals[2];
}

namespace {

std::optional<json> from_counts(analytics::Analytics& engine, const json& definition, const QueryFilters& filters,
                                const statistic_evaluation::CompiledScope& query, int64_t limit, int64_t offset) {
    core::Connection& db = engine.db();
    const auto groups = statistic_evaluation::group_columns(definition);
    std::string group_list, pairs;
    for (const auto& field : groups) {
        const std::string column = column_name(field);
        if (!group_list.empty()) group_list += ',';
        group_list += column;
        pairs += '\'';
        pairs += field;
        pairs += "',";
        pairs += column;
        pairs += ',';
    }
    const Selection selected = selection(definition, filters);
    statistic_evaluation::Payload payload;
    {
        auto select = prepared(db,
                               "SELECT json_object(" + pairs +
                                   "'opportunities',SUM(opportunities),'hits',SUM(hits),'hands_seen',"
                                   "SUM(hands_seen)) FROM account_statistic_counts WHERE " + selected.where +
                                   " GROUP BY " + group_list,
                               selected.values);
        while (select.step()) payload.add("group", select.column_value(0));
        const auto totals = hand_totals(db, definition, filters);
        payload.hit_total = totals[0];
        payload.opportunity_total = totals[1];
        payload.denominator_total = totals[2];
    }
    if (engine.check) engine.check();

    // The pages walk the player's hands (or every hand) newest first and test
    // each against the statement's own relation; where that would not pay
    // the statement answers whole.
    const bool ratio = definition.value("unit", std::string()) == "ratio";
    struct Page {
        const char* mode;
        const char* kind;
        int64_t total;
    };
    const Page pages[] = {{"hits", "hit", payload.hit_total},
                          {"opportunities", "opportunity", payload.opportunity_total},
                          {"denominator", "denominator", ratio ? payload.denominator_total : 0}};
    json paged = json::array();
    for (const auto& page : pages) {
        if (page.total == 0) continue;
        const auto ids = statistic_evaluation::walked_samples(engine, query, page.mode, limit, offset, page.total,
                                                              filters.player, &definition, false, &filters);
        if (!ids) return std::nullopt;
        for (const auto& id : *ids) {
            payload.add(page.kind, core::SqlValue(id.get<int64_t>()));
            paged.push_back(id);
        }
    }
    if (!paged.empty()) {
        // The groups of the paged hands, from the statement's own rows of
        // those hands alone; a chain built whole is kept to those hands in
        // the scope, a list at a time, rather than built for every hand.
        const std::string memberships = " SELECT json_object(" + pairs +
                                         "'hand_row_id',hand_row_id,'opportunity',SUM(opportunity),'hit',SUM(CASE "
                                         "WHEN opportunity=1 AND hit=1 THEN 1 ELSE 0 END)) FROM evaluated";
        const std::string grouped = " GROUP BY hand_row_id" + (group_list.empty() ? "" : "," + group_list);
        if (statistic_evaluation::materialised_chain(query.sql)) {
            std::set<int64_t> distinct;
            for (const auto& id : paged) distinct.insert(id.get<int64_t>());
            const std::vector<int64_t> hands(distinct.begin(), distinct.end());
            for (std::size_t from = 0; from < hands.size(); from += scope_compiler::MAX_HAND_IDS) {
                json list = json::array();
                for (std::size_t i = from; i < std::min(hands.size(), from + scope_compiler::MAX_HAND_IDS); ++i)
                    list.push_back(hands[i]);
                const auto kept = statistic_evaluation::evaluation_query(engine, definition, filters, false, false,
                                                                         nullptr, {}, true, list);
                auto select = prepared(db, kept.sql + memberships + grouped, kept.values);
                while (select.step()) payload.add("membership", select.column_value(0));
                if (engine.check) engine.check();
            }
        } else {
            std::vector<core::SqlValue> values = query.values;
            values.emplace_back(paged.dump());
            auto select = prepared(db,
                                   query.sql + memberships + " WHERE hand_row_id IN (SELECT value FROM json_each(?))" +
                                       grouped,
                                   values);
            while (select.step()) payload.add("membership", select.column_value(0));
        }
    }
    return statistic_evaluation::full_result(engine, definition, payload, limit, offset, filters, false, false);
}

}  // namespace

struct ImportCounts::Prepared {
    core::Statement statement;
    std::vector<int> hand_slots;  // the parameters that carry the hands' list
};

namespace {

// Definitions one grouped counting statement holds at most.
constexpr std::size_t GROUPED = 128;

// One source's counting statement for several definitions: each
// definition's own statement reads the same scope and source rows, kept to
// its families, so the rows are read once and each definition's family and
// outcome become columns. The outcome is 0 outside the opportunity, 1 for
// an opportunity and 2 for a hit, so that a hit is tested only where the
// opportunity holds and the opportunity once per row: the fields derived
// from the decisions are evaluated where a column reads them, over the
// hands' first-round terms computed once (`round_terms`). Only the key and these columns are materialised, so no field
// is computed that no predicate reached. Per key, six sums a definition, in
// the table's order.
statistic_evaluation::CompiledScope grouped_counting(analytics::Analytics& engine, const std::string& source,
                                                     const std::vector<json>& definitions, const json& hand_ids) {
    std::set<std::string> fields;
    for (const auto& definition : definitions) {
        fields.merge(scope_compiler::referenced_fields(core::member(definition, "opportunity")));
        fields.merge(scope_compiler::referenced_fields(core::member(definition, "hit")));
    }
    // The derived fields are this statement's own columns over the
    // listed hands' first-round terms rather than the scope's: the scope
    // would compute each from its correlated subqueries (and, for the
    // opening flags, every one of them on every row).
    std::vector<std::string> derived;
    if (source == "participant") {
        for (const auto& [field, sql] : statistic_catalogue::registries().derived_columns) {
            if (!fields.contains(field)) continue;
            derived.push_back(round_terms::over_terms(sql).value_or(sql));
        }
    }
    statistic_evaluation::ScopeOptions options;
    options.projection = scope_compiler::report_projection(source, fields, {});
    for (const auto column : KEY) options.projection->emplace(column);
    options.hand_id = false;
    options.hand_ids = hand_ids;
    auto out = statistic_evaluation::scope(engine, QueryFilters::parse(nullptr), options);
    const bool stored_lines = source == "decision" && engine.stored_lines();
    std::string selected;
    for (const auto column : KEY) {
        selected += "s.";
        selected += column;
        selected += ',';
    }
    std::string source_sql = scope_compiler::source_sql(source, nullptr, &fields, stored_lines);
    if (!derived.empty()) {
        out.sql += ", " + std::string(round_terms::RELATION) + " AS " + std::string(study_filters::materialized_hint()) +
                   "(" + round_terms::relation_sql() + ")";
        out.values.emplace_back(core::canonical_json(hand_ids));
        source_sql = "SELECT p.*";
        for (const auto& column : derived) source_sql += "," + column;
        source_sql += " FROM eligible p";
    }
    out.sql += ", source AS (" + source_sql + "), evaluated AS " + std::string(study_filters::materialized_hint()) +
               "(SELECT " + selected + "s.hand_row_id";
    std::string per_hand, sums, hand_flags, hand_sums;
    for (std::size_t i = 0; i < definitions.size(); ++i) {
        const json& definition = definitions[i];
        const std::string n = std::to_string(i);
        const std::string family = statistic_predicates::family_predicate(definition, "s");
        // The values follow the text: each predicate is compiled in turn.
        const std::string opportunity =
            statistic_predicates::evaluation_sql(core::member(definition, "opportunity"), source, out.values);
        const std::string hit = statistic_predicates::evaluation_sql(core::member(definition, "hit"), source, out.values);
        out.sql += ",CASE WHEN " + family + " THEN 1 ELSE 0 END AS f" + n + ",CASE WHEN " + family + " AND (" +
                   opportunity + ") THEN CASE WHEN (" + hit + ") THEN 2 ELSE 1 END ELSE 0 END AS v" + n;
        per_hand += ",MAX(f" + n + ") AS f" + n + ",SUM(v" + n + ">0) AS o" + n + ",SUM(v" + n + "=2) AS h" + n;
        sums += ",SUM(o" + n + "),SUM(h" + n + "),SUM(f" + n + "),SUM(f" + n + " AND o" + n + ">0),SUM(f" + n +
                " AND o" + n + ">0 AND h" + n + ">0),SUM(f" + n + " AND o" + n + ">h" + n + ")";
        const std::string hit_hand = "o" + n + ">0 AND h" + n + ">0", opportunity_hand = "o" + n + ">0",
                          denominator_hand = "o" + n + ">h" + n;
        hand_flags += ",MAX(" + hit_hand + ") AS a" + n + ",MAX(" + opportunity_hand + ") AS b" + n + ",MAX(" +
                      denominator_hand + ") AS c" + n + ",MAX(hero=1 AND " + hit_hand + ") AS x" + n +
                      ",MAX(hero=1 AND " + opportunity_hand + ") AS y" + n + ",MAX(hero=1 AND " + denominator_hand +
                      ") AS z" + n;
        hand_sums += ",SUM(a" + n + "),SUM(b" + n + "),SUM(c" + n + "),SUM(x" + n + "),SUM(y" + n + "),SUM(z" + n + ")";
    }
    const std::string key = key_list();
    const std::string hand_key = hand_key_list();
    // Then the hand counts, rows without a player (`hand_row_key`).
    out.sql += " FROM source s), counted_rows AS (SELECT " + key + ",hand_row_id" + per_hand +
               " FROM evaluated GROUP BY hand_row_id,player), counted_hands AS (SELECT " + hand_key + hand_flags +
               " FROM counted_rows GROUP BY hand_row_id," + hand_key + ") SELECT " + key + sums +
               " FROM counted_rows GROUP BY " + key + " UNION ALL SELECT " + hand_row_key() + hand_sums +
               " FROM counted_hands GROUP BY " + hand_key;
    // The compound statement would materialise the chain with every column.
    out.sql = statistic_evaluation::inline_chain(std::move(out.sql));
    return out;
}

}  // namespace

ImportCounts::ImportCounts(analytics::Analytics& engine) : engine_(&engine) {}
ImportCounts::~ImportCounts() = default;

int64_t ImportCounts::add(const std::vector<int64_t>& row_ids) {
    core::Connection& db = engine_->db();
    if (row_ids.empty() || !account_counts_schema::schema_ready(db)) return 0;
    const auto generation = account_counts_schema::generation(db);
    if (!generation) return 0;
    const std::string hands = core::canonical_json(json(row_ids));
    // These hands had no rows before, so their rows now are exactly their
    // inserts, each of which moved the generation once.
    const int64_t written = account_counts_schema::written_rows(db, hands);
    if (written == 0) return 0;
    std::map<std::string, std::vector<json>> by_source;
    {
        auto counted = prepared(db,
                                "SELECT definition_id,definition_version,definition_hash FROM "
                                "account_statistic_counted WHERE generation=? ORDER BY definition_id,"
                                "definition_version",
                                {*generation - written});
        while (counted.step()) {
            json definition = engine_->definition(counted.column_text(0), counted.column_int64(1));
            // A body changed since it was counted stays stale.
            if (hud_manifest::canonical_hash(definition) != counted.column_text(2)) continue;
            by_source[definition.value("source", std::string("participant"))].push_back(std::move(definition));
        }
    }
    const std::string key = key_list();
    std::string updates;
    for (const char* column :
         {"opportunities", "hits", "hands_seen", "opportunity_hands", "hit_hands", "denominator_hands"}) {
        if (!updates.empty()) updates += ',';
        updates += std::string(column) + '=' + column + "+excluded." + column;
    }
    auto upsert = db.prepare("INSERT INTO account_statistic_counts(definition_id,definition_version," + key + "," +
                             SUMS + ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT DO UPDATE SET " +
                             updates);
    std::string hand_updates;
    for (const char* column : {"hit_hands", "opportunity_hands", "denominator_hands", "hero_hit_hands",
                               "hero_opportunity_hands", "hero_denominator_hands"}) {
        if (!hand_updates.empty()) hand_updates += ',';
        hand_updates += std::string(column) + '=' + column + "+excluded." + column;
    }
    auto upsert_hands = db.prepare("INSERT INTO account_statistic_hand_counts(definition_id,definition_version," +
                                   hand_key_list() + "," + HAND_SUMS +
                                   ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT DO UPDATE SET " +
                                   hand_updates);
    auto advance =
        db.prepare("UPDATE account_statistic_counted SET generation=? WHERE definition_id=? AND definition_version=?");
    int64_t out = 0;
    for (const auto& [source, definitions] : by_source) {
        for (std::size_t from = 0; from < definitions.size(); from += GROUPED) {
            const std::vector<json> part(definitions.begin() + static_cast<std::ptrdiff_t>(from),
                                         definitions.begin() +
                                             static_cast<std::ptrdiff_t>(std::min(definitions.size(), from + GROUPED)));
            std::string name = source;
            for (const auto& definition : part) name += ' ' + hud_manifest::canonical_hash(definition);
            auto found = statements_.find(name);
            if (found == statements_.end()) {
                // Compiled for two lists: the values that differ carry the hands.
                const auto first = grouped_counting(*engine_, source, part, json::array({1, 2}));
                const auto second = grouped_counting(*engine_, source, part, json::array({3, 4}));
                if (first.sql != second.sql || first.values.size() != second.values.size()) {
                    throw std::logic_error("A counting statement depends on its hands beyond its bound values");
                }
                auto made = std::make_unique<Prepared>();
                made->statement = db.prepare(first.sql);
                for (std::size_t v = 0; v < first.values.size(); ++v) {
                    const int parameter = static_cast<int>(v + 1);
                    if (first.values[v] != second.values[v]) {
                        if (!std::holds_alternative<std::string>(first.values[v])) {
                            throw std::logic_error("A counting statement carries its hands in an unknown form");
                        }
                        made->hand_slots.push_back(parameter);
                    }
                    made->statement.bind(parameter, first.values[v]);
                }
                found = statements_.emplace(std::move(name), std::move(made)).first;
            }
            core::Statement& select = found->second->statement;
            select.reset();
            for (const int parameter : found->second->hand_slots) select.bind(parameter, hands);
            const int width = static_cast<int>(KEY.size());
            while (select.step()) {
                if (select.column_is_null(0)) {
                    // Hand counts: a definition none of whose kinds holds a
                    // hand of this key has no row of it, as when counted.
                    for (std::size_t i = 0; i < part.size(); ++i) {
                        const int sums = width + static_cast<int>(i) * 6;
                        if (select.column_int64(sums) + select.column_int64(sums + 1) +
                                select.column_int64(sums + 2) == 0) {
                            continue;
                        }
                        upsert_hands.reset();
                        upsert_hands.bind(1, definition_id(part[i]));
                        upsert_hands.bind(2, definition_version(part[i]));
                        for (int k = 0; k < static_cast<int>(HAND_KEY.size()); ++k)
                            upsert_hands.bind(k + 3, select.column_value(k + 1));
                        for (int c = 0; c < 6; ++c)
                            upsert_hands.bind(static_cast<int>(HAND_KEY.size()) + 3 + c, select.column_value(sums + c));
                        upsert_hands.run();
                    }
                    continue;
                }
                for (std::size_t i = 0; i < part.size(); ++i) {
                    // A key outside the definition's families has no row of its own.
                    const int sums = width + static_cast<int>(i) * 6;
                    if (select.column_int64(sums + 2) == 0) continue;
                    upsert.reset();
                    upsert.bind(1, definition_id(part[i]));
                    upsert.bind(2, definition_version(part[i]));
                    for (int k = 0; k < width; ++k) upsert.bind(k + 3, select.column_value(k));
                    for (int c = 0; c < 6; ++c) upsert.bind(width + 3 + c, select.column_value(sums + c));
                    upsert.run();
                }
            }
            for (const auto& definition : part) {
                advance.reset();
                advance.bind(1, *generation).bind(2, definition_id(definition)).bind(3, definition_version(definition));
                advance.run();
                ++out;
            }
        }
    }
    return out;
}

}  // namespace qm::account_counts
