/*
 * Answers report requests for a saved alias, pooling its member accounts into summaries, single
 * statistics, hand pages, HUD values and sessions. A read first resolves the alias to its members,
 * parses filters and page bounds, and in most cases compiles them into a SQL chain that exposes
 * `eligible` or `evaluated` rows; further steps appended to that chain fold the rows into JSON.
 * Component and expression requests come back into the same methods with a leaf definition, pinned
 * to the alias revision already resolved. Placeholders follow the text order of the SQL, so the
 * chain's values are bound before the page bounds. The stored check callback runs between steps
 * and rows.
 */
#include "quill_mark/reports/alias_reports.hpp"

#include <algorithm>
#include <set>
#include <tuple>
#include <vector>

#include "quill_mark/conditions/decision_context.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/hands/variants.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/hud/hud_scope.hpp"
#include "quill_mark/statistics/core_opening_anchors.hpp"
#include "quill_mark/statistics/money_sessions.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"
#include "quill_mark/reports/results_stages.hpp"
#include "quill_mark/statistics/statistic_batches.hpp"
#include "quill_mark/statistics/statistic_coverage.hpp"
#include "quill_mark/statistics/statistic_errors.hpp"
#include "quill_mark/statistics/statistic_evaluation.hpp"
#include "quill_mark/statistics/statistic_expressions.hpp"
#include "quill_mark/statistics/statistic_predicates.hpp"
#include "quill_mark/statistics/statistic_reports.hpp"
#include "quill_mark/statistics/study_filters.hpp"
#include "quill_mark/storage/queries/hand_review.hpp"
#include "quill_mark/statistics/queries.hpp"
#include "quill_mark/storage/queries/queries_sql.hpp"

namespace qm::alias_reports {

namespace {

using core::AnalyticsError;
using core::ValueError;
using query_filters::QueryFilters;
using scope_compiler::CompiledScope;

constexpr const char* MODE_REFUSED = "mode must be hits or opportunities; ratios also support denominator";

// The participant columns the pooled reads take from each account row.
const std::set<std::string> ROW_COLUMNS = {"room",     "family",     "variant", "ruleset_id", "player",
                                           "currency", "unit_scale", "timestamp", "net",      "invested",
                                           "won",      "big_blind",  "position"};

using core::member;

// Ratios differ from other units in several places below: they accept the denominator mode, carry
// the full set of counts on each group and member row, and report how many hands held a non-hit.
bool is_ratio(const json& definition) { return member(definition, "unit") == "ratio"; }

// Both values arrive as raw JSON and are checked before any SQL is built: the limit must lie in 1
// to `maximum`, the offset must be 0 or more. The maximum depends on the caller, because reviewed
// HUD reads and ordinary reports have different page caps.
std::pair<int64_t, int64_t> page(const json& limit, const json& offset, int64_t maximum) {
    return {statistic_errors::integer(limit, "limit", 1, maximum), statistic_errors::integer(offset, "offset", 0)};
}

// Nothing is converted here: null, 0 or the text "true" is refused, since the flag decides which
// rule set the alias is resolved under.
bool reviewed_flag(const json& value) {
    if (!value.is_boolean()) throw ValueError("Reviewed ownership selection must be boolean");
    return value.get<bool>();
}

// The alias record as one use admitted it.
json admitted(const alias_scope::ResolvedAlias& resolved) {
    // The saved member list is replaced by the resolved one, so the answer names the same accounts
    // that the query was given as identities.
    json alias = resolved.alias;
    alias["members"] = resolved.members;
    return alias;
}

// Builds a column list for SELECT, GROUP BY and ORDER BY. For room and player the result is
// "room","player", with each name in double quotes so SQLite reads it as an identifier.
std::string joined(const std::vector<std::string>& fields, const std::string& prefix = "") {
    std::string out;
    for (const auto& field : fields) out += (out.empty() ? "" : ",") + prefix + "\"" + field + "\"";
    return out;
}

// Builds the arguments of json_object from the same field list. For room and player the result is
// 'room',"room",'player',"player": the single-quoted part is the JSON key, the double-quoted part
// is the column that supplies its value.
std::string json_pairs(const std::vector<std::string>& fields) {
    std::string out;
    for (const auto& field : fields) out += (out.empty() ? "'" : ",'") + field + "',\"" + field + "\"";
    return out;
}

// A hit counts only on a row that is also an opportunity, so summed hits cannot exceed summed
// opportunities when the opportunity flag is 0 or 1. The fragment is spliced into SUM() as well as
// used bare, which is why it has no alias of its own.
const char* HIT = "CASE WHEN opportunity=1 AND hit=1 THEN 1 ELSE 0 END";

// Turns a sample mode into the WHERE condition on evaluated rows. The non-hit condition has two
// names: "denominator" needs a ratio definition, and "non_hits" needs a request made for a
// component. Anything else is refused, "all" included, because hands_body uses that word just for
// pages without a statistic and does not come here with it.
std::string mode_condition(const json& mode, const json& definition, bool component) {
    if (mode == "hits") return "opportunity=1 AND hit=1";
    if (mode == "opportunities") return "opportunity=1";
    if ((mode == "denominator" && is_ratio(definition)) || (mode == "non_hits" && component)) {
        return "opportunity=1 AND hit=0";
    }
    throw AnalyticsError(MODE_REFUSED);
}

// Rows of (kind, JSON document); SQLite's integer overflow becomes the
// results' own refusal.
std::vector<std::pair<int64_t, json>> documents(core::Connection& db, const std::string& sql,
                                                const std::vector<core::SqlValue>& values,
                                                const std::function<void()>& check) {
    // Column 0 tells the caller which part of a UNION ALL the row came from, and column 1 holds
    // the document. The callback runs before the statement is prepared, for each row and once at
    // the end, so a callback that throws leaves the read early and no partial list is returned.
    std::vector<std::pair<int64_t, json>> out;
    results::detail::overflow_guarded([&] {
        if (check) check();
        auto select = db.prepare(sql);
        results::detail::bind_all(select, values);
        while (select.step()) {
            if (check) check();
            out.emplace_back(select.column_int64(0), core::parse_strict_json(select.column_text(1)));
        }
        if (check) check();
    });
    return out;
}

// Takes the values by copy and appends the page bounds at the end. The caller's scope keeps its
// own list unchanged, which report() relies on when it binds scope.values again for the draw
// query.
std::vector<core::SqlValue> with(std::vector<core::SqlValue> values, std::initializer_list<core::SqlValue> more) {
    values.insert(values.end(), more);
    return values;
}

}  // namespace

// The second half mirrors the first at a distance of 13: slot 0 is "vpip" and slot 13 is
// "hybrid_vpip", down to slot 25, "hybrid_pat_draw_3". A new id therefore needs the inner array to
// grow by one and the outer one by two, or slots stay empty or the write runs past the end. The
// order is also the order of the statistics in the summary report.
const std::array<std::string, 26>& core_statistics() {
    static const std::array<std::string, 26> ids = [] {
        const std::array<const char*, 13> draw = {"vpip",      "pfr",          "showdown",   "pat",       "rfi",
                                                  "three_bet", "fold_three_bet", "steal",    "fold_steal",
                                                  "won_showdown", "pat_draw_1", "pat_draw_2", "pat_draw_3"};
        std::array<std::string, 26> out;
        for (std::size_t i = 0; i < draw.size(); ++i) {
            out[i] = draw[i];
            out[i + draw.size()] = std::string("hybrid_") + draw[i];
        }
        return out;
    }();
    return ids;
}

// The connection is kept as a pointer, so it must outlive this object. The same check callback is
// handed to the engine, so work done there runs under it too.
AliasReports::AliasReports(core::Connection& db, bool initialize, std::function<void()> check)
    : db_(&db), check_(std::move(check)) {
    engine_ = std::make_unique<analytics::Analytics>(db, initialize);
    engine_->check = check_;
    if (!initialize) {
        try {
            // Preparing the statement is enough to make SQLite resolve the table and each column;
            // it is never stepped, so no rows are read. This runs just when `initialize` is false.
            db.prepare("SELECT id, name, data, updated_at, deleted FROM player_aliases LIMIT 0");
        } catch (const core::SqliteError& error) {
            const std::string message = error.what();
            // A missing table or column becomes the schema refusal below. Other SQLite errors, a
            // busy database for example, say nothing about the schema and are passed on as they
            // are.
            if (message.find("no such table") == std::string::npos &&
                message.find("no such column") == std::string::npos) {
                throw;
            }
            throw AnalyticsError("Existing saved-alias schema is required for read-only reports");
        }
    }
}

void AliasReports::check() const {
    if (check_) check_();
}

// Without the reviewed flag the alias is resolved for the "report" use, and both the filters and
// the current player are ignored. With it the "hud" use applies, which also takes the room and the
// player; an empty room filter is passed as null, meaning no room was given.
alias_scope::ResolvedAlias AliasReports::resolve(const json& alias_id, bool reviewed, const QueryFilters& filters,
                                                 const json& current_player, const json& expected) const {
    if (!reviewed) return alias_scope::resolve_alias(*db_, alias_id, "report", nullptr, nullptr, expected);
    const json room = filters.room.empty() ? json() : json(filters.room);
    return alias_scope::resolve_alias(*db_, alias_id, "hud", room, current_player, expected);
}

// The compiled chain offers `evaluated`, with opportunity and hit per row, and hands_body also
// reads `eligible` from the same chain. Callers extend its SQL with their own steps and must bind
// its values first.
CompiledScope AliasReports::evaluated(const json& members, const json& definition, const QueryFilters& filters,
                                      bool reviewed_ownership) const {
    return statistic_evaluation::evaluation_query(*engine_, definition, filters, false, reviewed_ownership, members,
                                                  ROW_COLUMNS, false);
}

// ---- Summary report ------------------------------------------------------------

json AliasReports::report(const json& alias_id, const json& filters, const json& limit, const json& offset,
                          const json& expected_alias_revision) const {
    check();
    // The "report" use does not look at filters, so the alias can be resolved with empty ones
    // before the real filters are parsed. A wrong alias or revision is thus reported ahead of a
    // bad filter or page.
    const auto resolved = resolve(alias_id, false, QueryFilters(), nullptr, expected_alias_revision);
    const QueryFilters parsed = QueryFilters::parse(filters);
    const auto [page_limit, page_offset] = page(limit, offset, MAX_PAGE);
    scope_compiler::ScopeOptions options;
    options.identities = resolved.members;
    options.projection = ROW_COLUMNS;
    options.hand_id = false;
    const CompiledScope scope = statistic_evaluation::scope(*engine_, parsed, options);

    // GROUPS must contain family, currency and unit_scale: alias_rows gets these columns through
    // this list alone, and the later steps read them from alias_rows.
    const std::vector<std::string> keys(GROUPS.begin(), GROUPS.end());
    const std::string key_list = joined(keys);
    const std::string money = "'net',SUM(net),'invested',SUM(invested),'won',SUM(won)";
    // Only alias_rows is copied; the chain below it stays inline.
    std::string sql = statistic_evaluation::inline_chain(scope.sql);
    // The window count puts the number of alias accounts in the hand on each of its rows. A hand
    // where two members sat gives two rows with accounts=2, which the totals later use to count
    // overlapping hands.
    sql += ", alias_rows AS MATERIALIZED (SELECT hand_row_id," + key_list +
           ",timestamp,net,invested,won,big_blind,COUNT(*) OVER (PARTITION BY hand_row_id) AS accounts FROM eligible)";
    // Grouping by currency and unit scale keeps amounts that cannot be added apart. The ordinal
    // numbers the groups in a fixed order so the outer query can cut the list while alias_money
    // still holds the full count.
    sql += ", alias_money AS (SELECT currency,unit_scale,COUNT(*) AS player_hands,COUNT(DISTINCT hand_row_id) AS "
           "unique_hands,SUM(net) AS net,SUM(invested) AS invested,SUM(won) AS won,row_number() OVER (ORDER BY "
           "currency,unit_scale) AS ordinal FROM alias_rows GROUP BY currency,unit_scale)";
    // Rake belongs to the hand: once per history, however many accounts sat.
    sql += ", alias_rake AS (SELECT d.currency,d.unit_scale,SUM(COALESCE(s.rake,0)) AS table_rake FROM (SELECT "
           "DISTINCT hand_row_id,currency,unit_scale FROM alias_rows) d LEFT JOIN hand_summaries s ON "
           "s.hand_row_id=d.hand_row_id GROUP BY d.currency,d.unit_scale)";
    // The rate averages each row's net in big blinds and multiplies by 100. Nets of 4 and -1 at a
    // big blind of 2 give 2.0 and -0.5, an average of 0.75 and a result of 75.0. The cast avoids
    // integer division, and a row with no positive big blind yields NULL, which AVG leaves out; if
    // that holds for the whole group the rate is null.
    sql += ", alias_breakdown AS (SELECT " + key_list +
           ",json_object(" + json_pairs(keys) +
           ",'player_hands',COUNT(*),'unique_hands',COUNT(DISTINCT hand_row_id)," + money +
           ",'bb_per_100',ROUND(100.0*AVG(CASE WHEN big_blind>0 THEN CAST(net AS REAL)/big_blind END),2)) AS doc,"
           "row_number() OVER (ORDER BY " + key_list + ") AS ordinal FROM alias_rows GROUP BY " + key_list + ")";
    // An aggregate without GROUP BY returns one row even when alias_rows is empty, so the kind 0
    // document still arrives, with zero counts and null first and last hands. The totals come from
    // subqueries over the full steps, not from the page.
    sql += " SELECT 0,json_object('player_hands',COUNT(*),'unique_hands',COUNT(DISTINCT hand_row_id),"
           "'overlap_hands',COUNT(DISTINCT CASE WHEN accounts>1 THEN hand_row_id END),'first_hand',MIN(timestamp),"
           "'last_hand',MAX(timestamp),'families',(SELECT json_group_array(family) FROM (SELECT DISTINCT family FROM "
           "alias_rows ORDER BY family)),'money_groups_total',(SELECT COUNT(*) FROM alias_money),'breakdown_total',"
           "(SELECT COUNT(*) FROM alias_breakdown)) FROM alias_rows";
    sql += " UNION ALL SELECT 1,json_object('currency',m.currency,'unit_scale',m.unit_scale,'player_hands',"
           "m.player_hands,'unique_hands',m.unique_hands,'net',m.net,'invested',m.invested,'won',m.won,'table_rake',"
           "COALESCE(r.table_rake,0)) FROM alias_money m LEFT JOIN alias_rake r ON r.currency=m.currency AND "
           "r.unit_scale=m.unit_scale WHERE m.ordinal<=" + std::to_string(MONEY_GROUPS_MAX);
    // The ordinals start at 1, so the bounds are offset (exclusive) and offset plus limit
    // (inclusive): offset 100 with limit 50 gives rows 101 to 150.
    sql += " UNION ALL SELECT 2,doc FROM (SELECT doc FROM alias_breakdown WHERE ordinal>? AND ordinal<=? ORDER BY "
           "ordinal)";
    const auto rows =
        documents(*db_, sql, with(scope.values, {page_offset, page_offset + page_limit}), check_);

    json counts = json::object(), money_groups = json::array(), breakdown = json::array();
    for (const auto& [kind, doc] : rows) {
        if (kind == 0) counts = doc;
        else if (kind == 1) money_groups.push_back(doc);
        else breakdown.push_back(doc);
    }
    // UNION ALL promises no row order, so the groups are put back into currency and unit scale
    // order here.
    std::sort(money_groups.begin(), money_groups.end(), [](const json& a, const json& b) {
        return std::tie(a["currency"], a["unit_scale"]) < std::tie(b["currency"], b["unit_scale"]);
    });
    const int64_t player_hands = counts.value("player_hands", int64_t{0});
    const int64_t unique_hands = counts.value("unique_hands", int64_t{0});
    const int64_t overlap = counts.value("overlap_hands", int64_t{0});
    const int64_t money_total = counts.value("money_groups_total", int64_t{0});

    // With 10 account rows over 8 hands, two of which had two members seated, player_hands is 10,
    // unique_hands 8, overlap_hands 2 and extra_player_hands 2. With three members in one hand the
    // extra count would exceed the overlap count. The first and last hand may be null, so they are
    // copied as JSON and not read as a typed value.
    json summary = {{"unique_hands", unique_hands},
                    {"player_hands", player_hands},
                    {"overlap_hands", overlap},
                    {"extra_player_hands", player_hands - unique_hands},
                    {"first_hand", member(counts, "first_hand")},
                    {"last_hand", member(counts, "last_hand")}};
    // Money adds up only inside one currency and unit scale.
    for (const char* field : {"net", "invested", "won", "table_rake"}) {
        // One group passes its amounts through, no group means a true zero, and several groups
        // give null so that no reader mistakes a mixed sum for money. The currency and unit scale
        // below have no zero, so they are null in both of the latter cases.
        summary[field] = money_groups.size() == 1 ? money_groups[0][field] : money_groups.empty() ? json(0) : json();
    }
    for (const char* field : {"currency", "unit_scale"}) {
        summary[field] = money_groups.size() == 1 ? money_groups[0][field] : json();
    }
    summary["money_groups"] = money_groups;
    summary["money_groups_total"] = money_total;
    // The list was cut at MONEY_GROUPS_MAX in SQL while the total counts all groups, so a larger
    // total means some were left out.
    summary["money_groups_truncated"] = money_total > static_cast<int64_t>(money_groups.size());
    summary["money_basis"] = MONEY_BASIS;

    // The core statistics pooled over the same accounts and filters.
    check();
    statistic_batches::ManyOptions many;
    many.identities = resolved.members;
    // These two are asked for at version 3 by name; the other core ids are passed without a
    // version.
    many.versions = {{"three_bet", 3}, {"hybrid_three_bet", 3}};
    json ids = json::array();
    for (const auto& id : core_statistics()) ids.push_back(id);
    const json pooled = statistic_batches::evaluate_many(*engine_, ids, parsed.to_json(), many);
    json statistics = json::array();
    // The pooled answer is keyed by id. Walking the fixed list gives a stable order, and at()
    // throws if an id has no answer, so a gap cannot pass unnoticed.
    for (const auto& id : core_statistics()) {
        json item = pooled.at(id);
        item["id"] = id;
        statistics.push_back(std::move(item));
    }

    // Draw decisions of the alias rows by game, round and cards drawn.
    check();
    // The account rows are made distinct before the join, so a decision is counted once per
    // account and hand. The query starts again from the same chain, which is why it binds just
    // scope.values and has no page bounds.
    const std::string draws_sql =
        statistic_evaluation::inline_chain(scope.sql) +
        ", alias_accounts AS (SELECT DISTINCT hand_row_id,player,family,variant,ruleset_id FROM eligible)"
        " SELECT 0,json_object('family',a.family,'variant',a.variant,'ruleset_id',a.ruleset_id,'round',"
        "d.draw_round,'count',d.draw_count,'decisions',COUNT(*)) FROM alias_accounts a JOIN decision_facts d ON "
        "d.hand_row_id=a.hand_row_id AND d.player=a.player WHERE d.kind='draw' AND d.draw_round BETWEEN 1 AND 3 AND "
        "d.draw_count BETWEEN 0 AND 5 GROUP BY a.family,a.variant,a.ruleset_id,d.draw_round,d.draw_count";
    std::map<std::tuple<std::string, std::string, std::string>, std::map<int64_t, json>> games;
    for (const auto& [kind, doc] : documents(*db_, draws_sql, scope.values, check_)) {
        (void)kind;
        auto& rounds = games[{doc["family"].get<std::string>(), doc["variant"].get<std::string>(),
                              doc["ruleset_id"].get<std::string>()}];
        const int64_t round = doc["round"].get<int64_t>();
        json& entry = rounds[round];
        // A first access creates a null entry, which is filled with zeros before anything is
        // added. Three decisions that drew 0 cards and two that drew 2 end as opportunities 5,
        // pat_hits 3, cards 4 and a distribution of 3 under "0" and 2 under "2".
        if (entry.is_null()) entry = {{"opportunities", 0}, {"pat_hits", 0}, {"cards", 0}, {"distribution", json::object()}};
        const int64_t decisions = doc["decisions"].get<int64_t>(), count = doc["count"].get<int64_t>();
        entry["opportunities"] = entry["opportunities"].get<int64_t>() + decisions;
        if (count == 0) entry["pat_hits"] = entry["pat_hits"].get<int64_t>() + decisions;
        entry["cards"] = entry["cards"].get<int64_t>() + decisions * count;
        // Plain assignment is enough because the SQL groups by draw count too, so a given count
        // appears once per game and round.
        entry["distribution"][std::to_string(count)] = decisions;
    }
    json draw_rounds = json::array();
    for (const auto& [game, rounds] : games) {
        // Each game that has at least one draw decision gets rounds 1, 2 and 3, with zeros where
        // nothing was found, so readers can rely on three rows per game. A game without draw
        // decisions has no rows.
        for (int64_t round = 1; round <= 3; ++round) {
            const auto found = rounds.find(round);
            json entry = found == rounds.end()
                             ? json{{"opportunities", 0}, {"pat_hits", 0}, {"cards", 0}, {"distribution", json::object()}}
                             : found->second;
            entry["family"] = std::get<0>(game);
            entry["variant"] = std::get<1>(game);
            entry["ruleset_id"] = std::get<2>(game);
            entry["phase"] = round;
            entry["draw_round"] = round;
            draw_rounds.push_back(std::move(entry));
        }
    }

    json warnings = json::array();
    if (overlap > 0) warnings.push_back(std::to_string(overlap) + " " + OVERLAP_WARNING);
    check();
    return {{"alias", admitted(resolved)},
            {"filters", parsed.to_json()},
            {"summary", std::move(summary)},
            {"observed_families", member(counts, "families").is_array() ? counts["families"] : json::array()},
            {"breakdowns",
             {{"rows", std::move(breakdown)},
              {"total", counts.value("breakdown_total", int64_t{0})},
              {"limit", page_limit},
              {"offset", page_offset}}},
            {"statistics", std::move(statistics)},
            {"draw_rounds", std::move(draw_rounds)},
            {"warnings", std::move(warnings)},
            {"scope_note", SCOPE_NOTE}};
}

// ---- One statistic -------------------------------------------------------------

// The filters, ownership flag, resolved alias and page every statistic and
// hand read starts from.
template <class Request>
AliasReports::Admission AliasReports::admit(const Request& request) const {
    // The filters come first because resolve() reads their room in reviewed mode, and the flag
    // must be known before the page, whose cap it selects. Unlike report(), a bad filter is
    // therefore refused before the alias is looked up.
    Admission out{QueryFilters::parse(request.filters), reviewed_flag(request.reviewed_ownership), {}, 0, 0};
    out.resolved = resolve(request.alias_id, out.reviewed, out.parsed, request.current_player,
                           request.expected_alias_revision);
    std::tie(out.limit, out.offset) = page(request.limit, request.offset, out.reviewed ? MAX_REVIEWED_PAGE : MAX_PAGE);
    return out;
}

json AliasReports::statistic(const StatisticRequest& request) const {
    check();
    const Admission admission = admit(request);
    const QueryFilters& parsed = admission.parsed;
    const bool reviewed = admission.reviewed;
    const auto& resolved = admission.resolved;
    const int64_t limit = admission.limit, offset = admission.offset;
    // The definition is loaded ahead of the branches, since it decides whether the request is
    // answered by a component leaf, an expression or one direct query.
    const json definition = engine_->definition(request.definition_id, request.version);

    if (!request.component.is_null()) {
        // The root, its pinned leaf and the answer come from one configuration.
        return hud_manifest::configuration_snapshot(*db_, check_, [&]() -> json {
            const auto context = statistic_evaluation::component_context(*engine_, definition, request.component);
            // The leaf is a copy of the request with the operand's id and version. Clearing the
            // component keeps the nested call from entering this branch again, and the revision
            // ties it to the alias that was resolved above.
            StatisticRequest leaf = request;
            leaf.definition_id = context.operand["id"];
            leaf.version = context.operand["version"];
            leaf.component = nullptr;
            leaf.expected_alias_revision = resolved.revision;
            return statistic_expressions::attach_component(statistic(leaf), context.lineage);
        });
    }
    if (statistic_expressions::is_expression(definition)) {
        // A caller's memo lets several expressions share operand answers; otherwise a local one
        // still saves a repeated read within this expression. The key holds just the operand's id
        // and version, so a shared memo must be used with one alias, one set of filters and one
        // page.
        Memo own;
        Memo& memo = request.memo ? *request.memo : own;
        int64_t total = 0;
        json result = statistic_expressions::evaluate(
            *engine_, definition,
            [&](const json& operand) {
                const auto key = std::make_pair(operand["id"].get<std::string>(), operand["version"]);
                json answer;
                if (const auto found = memo.find(key); found != memo.end()) {
                    answer = found->second;
                } else {
                    StatisticRequest leaf = request;
                    leaf.definition_id = operand["id"];
                    leaf.version = operand["version"];
                    leaf.expected_alias_revision = resolved.revision;
                    answer = statistic(leaf);
                    memo[key] = answer;
                }
                // Operands can have different numbers of groups. With totals of 12 and 30 the
                // expression reports 30, so paging continues until the longest operand is used up.
                total = std::max(total, answer.value("total", int64_t{0}));
                return answer;
            },
            true);
        result["alias"] = admitted(resolved);
        result["filters"] = parsed.to_json();
        result["limit"] = limit;
        result["offset"] = offset;
        result["total"] = total;
        result["aggregation_note"] = EXPRESSION_NOTE;
        return result;
    }

    const json arguments = {
        {"definition_id", request.definition_id}, {"version", request.version}, {"filters", parsed.to_json()}};
    return opponent_group_consumers::guarded("alias", *engine_, *db_, arguments, [&]() -> json {
        // A leaf answer takes one query: the chain, then cells per hand and group, then groups and
        // per-hand sums. The kind 0 row carries the totals and the kind 1 rows the requested page
        // of groups.
        const auto groups = statistic_evaluation::group_columns(definition);
        const CompiledScope query = evaluated(resolved.members, definition, parsed, reviewed);
        const std::string g = joined(groups);
        // One pass over the accounts' rows: each (hand, group) cell keeps its
        // counts in one narrow table, which answers the groups (a cell is one
        // hand of its group) and, grouped by hand, the distinct-hand counts;
        // the chain itself stays inline instead of being copied at each step.
        std::string sql = statistic_evaluation::inline_chain(query.sql);
        // A participant row is one player's hand, so with the player among
        // the groups every row is already its own cell and needs no sort.
        const bool row_cells = definition.value("source", std::string("participant")) == "participant" &&
                               std::find(groups.begin(), groups.end(), "player") != groups.end();
        // Both forms give the same columns, hand_row_id, the groups, `o` and `h`, so the steps
        // after this one need not know which was used. The short form copies the flags of a row;
        // the other sums them over a hand's rows within one group.
        sql += ", alias_cells AS " + std::string(study_filters::materialized_hint()) + "(SELECT hand_row_id," + g +
               (row_cells ? std::string(",opportunity AS o,") + HIT + " AS h FROM evaluated)"
                          : std::string(",SUM(opportunity) AS o,SUM(") + HIT + ") AS h FROM evaluated GROUP BY "
                                "hand_row_id," + g + ")");
        sql += ", alias_groups AS (SELECT json_object(" + json_pairs(groups) +
               ",'opportunities',SUM(o),'hits',SUM(h),'hands_seen',COUNT(*)) AS doc,row_number() OVER (ORDER BY " + g +
               ") AS ordinal FROM alias_cells GROUP BY " + g + ")";
        // Cells of one hand are added up over all groups, so a hand counts once below however many
        // members sat in it.
        sql += ", alias_per_hand AS (SELECT SUM(o) AS o,SUM(h) AS h FROM alias_cells GROUP BY hand_row_id)";
        // With two members in one hand, both with an opportunity and one with a hit, o is 2 and h
        // is 1. That hand adds 1 to opportunity_hands, 1 to hit_hands and, as o is greater than h,
        // 1 to denominator_hands as well; hit and denominator hands may overlap. COALESCE turns
        // the NULL sums of an empty scope into 0.
        sql += " SELECT 0,json_object('opportunities',COALESCE(SUM(o),0),'hits',COALESCE(SUM(h),0),"
               "'opportunity_hands',COALESCE(SUM(o>0),0),'hit_hands',COALESCE(SUM(h>0),0),'denominator_hands',"
               "COALESCE(SUM(o>h),0),'groups',(SELECT COUNT(*) FROM alias_groups)) FROM alias_per_hand";
        sql += " UNION ALL SELECT 1,doc FROM (SELECT doc FROM alias_groups WHERE ordinal>? AND ordinal<=? ORDER BY "
               "ordinal)";
        const auto rows = documents(*db_, sql, with(query.values, {offset, offset + limit}), check_);
        json totals = json::object(), group_rows = json::array();
        for (const auto& [kind, doc] : rows) {
            if (kind == 0) totals = doc;
            else group_rows.push_back(doc);
        }
        const bool ratio = is_ratio(definition);
        for (json& row : group_rows) {
            const json counts = statistic_predicates::statistic_counts(definition, row["hits"].get<int64_t>(),
                                                                       row["opportunities"].get<int64_t>());
            // A ratio row takes all fields of the counts, while other units just gain the value
            // beside the opportunities and hits already in the row.
            if (ratio) row.update(counts);
            else row["value"] = counts["value"];
        }
        // The overall figure is worked out from the summed hits and opportunities, not by
        // averaging the group values, and is independent of the page. An empty scope goes through
        // as 0 and 0.
        json result = statistic_predicates::statistic_counts(definition, totals.value("hits", int64_t{0}),
                                                             totals.value("opportunities", int64_t{0}));
        result["opportunity_hands"] = totals.value("opportunity_hands", int64_t{0});
        result["hit_hands"] = totals.value("hit_hands", int64_t{0});
        if (ratio) result["denominator_hands"] = totals.value("denominator_hands", int64_t{0});
        result["alias"] = admitted(resolved);
        result["filters"] = parsed.to_json();
        result["definition"] = definition;
        result["groups"] = std::move(group_rows);
        result["total"] = totals.value("groups", int64_t{0});
        result["limit"] = limit;
        result["offset"] = offset;
        result["aggregation_note"] = ratio ? RATIO_NOTE : RATE_NOTE;
        statistic_coverage::continuation_coverage(result, *engine_, definition, parsed,
                                                  {.reviewed_ownership = reviewed, .identities = resolved.members});
        core_opening_anchors::attach(result);
        // The anchor a new decision context of this statistic would pin.
        if (const auto capability = decision_context::authoring(definition);
            capability && member(*capability, "supported") == true) {
            result["context_authoring"] = *capability;
        }
        check();
        return result;
    });
}

// ---- Hand pages ----------------------------------------------------------------

json AliasReports::hands(const HandsRequest& request) const {
    check();
    // A version alone names no definition, so it is refused here; otherwise it would be dropped
    // silently and the page would list all eligible hands.
    if (request.statistic_id.is_null() && !request.version.is_null()) {
        throw ValueError("A statistic id is required with a definition version");
    }
    if (!request.component.is_null()) {
        return hud_manifest::configuration_snapshot(*db_, check_, [&]() -> json {
            const json root = engine_->definition(request.statistic_id, request.version);
            const auto context = statistic_evaluation::component_context(*engine_, root, request.component);
            HandsRequest leaf = request;
            leaf.statistic_id = context.operand["id"];
            leaf.version = context.operand["version"];
            // The caller's mode is worded for the root expression, so it is translated for the
            // chosen operand. leaf.component stays set on purpose: hands_body reads it as the sign
            // that "non_hits" is allowed.
            leaf.mode = statistic_expressions::sample_mode(root, request.component.get<std::string>(), request.mode);
            const json arguments = {{"definition_id", leaf.statistic_id},
                                    {"version", leaf.version},
                                    {"filters", QueryFilters::parse(request.filters).to_json()}};
            json page = opponent_group_consumers::guarded("alias", *engine_, *db_, arguments,
                                                          [&]() -> json { return hands_body(leaf); });
            return statistic_expressions::attach_component(std::move(page), context.lineage);
        });
    }
    if (!request.statistic_id.is_null() &&
        statistic_expressions::is_expression(engine_->definition(request.statistic_id, request.version))) {
        throw AnalyticsError("Expressions have separate component evidence; choose an exact component");
    }
    if (request.statistic_id.is_null()) return hands_body(request);
    const json arguments = {{"definition_id", request.statistic_id},
                            {"version", request.version},
                            {"filters", QueryFilters::parse(request.filters).to_json()}};
    return opponent_group_consumers::guarded("alias", *engine_, *db_, arguments,
                                             [&]() -> json { return hands_body(request); });
}

// The page itself; `request.component` set means a pinned leaf of an
// expression, whose non-hit samples are allowed.
json AliasReports::hands_body(const HandsRequest& request) const {
    const Admission admission = admit(request);
    const QueryFilters& parsed = admission.parsed;
    const bool reviewed = admission.reviewed;
    const auto& resolved = admission.resolved;
    const int64_t limit = admission.limit, offset = admission.offset;
    const bool statistic = !request.statistic_id.is_null();
    const json definition = statistic ? engine_->definition(request.statistic_id, request.version) : json();
    // A statistic defaults to its hits. Without one the mode is reported as "all", whatever the
    // request held.
    const json mode = statistic ? (request.mode.is_null() ? json("hits") : request.mode) : json("all");

    CompiledScope query;
    std::string selected;
    if (statistic) {
        const std::string condition = mode_condition(mode, definition, !request.component.is_null());
        query = evaluated(resolved.members, definition, parsed, reviewed);
        // Several members may qualify in one hand, so the rows are folded to one per hand.
        // julianday() turns the text time into a number that sorts by time; a text it cannot read
        // gives NULL, which SQLite puts last in the descending order used below.
        selected = "SELECT hand_row_id,MAX(julianday(timestamp)) AS moment FROM evaluated WHERE " + condition +
                   " GROUP BY hand_row_id";
    } else {
        scope_compiler::ScopeOptions options;
        options.identities = resolved.members;
        options.reviewed_ownership = reviewed;
        options.projection = ROW_COLUMNS;
        options.hand_id = false;
        query = statistic_evaluation::scope(*engine_, parsed, options);
        selected = "SELECT hand_row_id,MAX(julianday(timestamp)) AS moment FROM eligible GROUP BY hand_row_id";
    }
    // Inline, the chain's page readers find the page's rows by hand instead
    // of scanning a copy of every row.
    std::string sql = statistic_evaluation::inline_chain(query.sql);
    // The total is counted before the page is cut, so it covers all selected hands.
    sql += ", alias_selected AS (" + selected + "), alias_total AS (SELECT COUNT(*) AS total FROM alias_selected)";
    // The row id breaks ties between hands of the same moment; without it a hand could show up on
    // two pages or on none. Here the limit comes before the offset, and the values must be bound
    // in that order.
    sql += ", alias_page AS (SELECT hand_row_id,moment FROM alias_selected ORDER BY moment DESC,hand_row_id DESC "
           "LIMIT ? OFFSET ?)";
    std::string counts_join, counts_members;
    if (statistic) {
        // Counts are kept per account for the hands of this page. The later LEFT JOIN keeps a
        // member who sat in the hand but has no evaluated row, and COALESCE shows that member with
        // 0 opportunities and 0 hits.
        sql += std::string(", alias_member_counts AS (SELECT hand_row_id,room,player,SUM(opportunity) AS o,SUM(") +
               HIT + ") AS h FROM evaluated WHERE hand_row_id IN (SELECT hand_row_id FROM alias_page) GROUP BY "
               "hand_row_id,room,player)";
        counts_join = " LEFT JOIN alias_member_counts c ON c.hand_row_id=r.hand_row_id AND c.room=r.room AND "
                      "c.player=r.player";
        counts_members = ",'opportunities',COALESCE(c.o,0),'hits',COALESCE(c.h,0)";
    }
    // Members are taken from `eligible`, not from the rows that matched the mode. A hand chosen
    // for one member's hit therefore lists the other seated members too, and alias_net is the sum
    // over all of them.
    sql += ", alias_members AS (SELECT r.hand_row_id,SUM(r.net) AS alias_net,COUNT(*) AS accounts,json_group_array("
           "json_object('room',r.room,'player',r.player,'net',r.net,'invested',r.invested,'won',r.won,'position',"
           "r.position" + counts_members + ")) AS members FROM eligible r" + counts_join +
           " WHERE r.hand_row_id IN (SELECT hand_row_id FROM alias_page) GROUP BY r.hand_row_id)";
    // Starting from the one-row total with LEFT JOIN ... ON 1 keeps that row even if the page is
    // empty. json() around the members embeds them as an array instead of quoted text, and around
    // the overlap case it makes a real JSON boolean.
    sql += " SELECT t.total,json_object('id',h.id,'digest',h.digest,'hand_id',h.hand_id,'room',h.room,'family',"
           "h.family,'variant',h.variant,'ruleset_id',h.ruleset_id,'timestamp',h.timestamp,'table_name',h.table_name,"
           "'hero',h.hero,'status',h.status,'currency',h.currency,'unit_scale',h.unit_scale,'player_count',"
           "s.player_count,'event_count',s.event_count,'net',m.alias_net,'alias_net',m.alias_net,"
           "'alias_player_hands',m.accounts,'overlap',json(CASE WHEN m.accounts>1 THEN 'true' ELSE 'false' END),"
           "'members',json(m.members)),p.hand_row_id FROM alias_total t LEFT JOIN alias_page p ON 1 LEFT JOIN hands h "
           "ON h.id=p.hand_row_id LEFT JOIN hand_summaries s ON s.hand_row_id=p.hand_row_id LEFT JOIN alias_members m "
           "ON m.hand_row_id=p.hand_row_id ORDER BY p.moment DESC,p.hand_row_id DESC";

    check();
    auto select = db_->prepare(sql);
    // The order is the reverse of the other paged queries, which bind the offset first: this SQL
    // says LIMIT ? OFFSET ?.
    results::detail::bind_all(select, with(query.values, {limit, offset}));
    int64_t total = 0;
    json ids = json::array(), rows = json::array();
    while (select.step()) {
        check();
        total = select.column_int64(0);
        // A null hand id marks the row that carries just the total. With 7 hands and offset 50,
        // the answer is total 7 and an empty page, so the total has to be read before this line
        // skips the row.
        if (!select.column_optional_int64(2)) continue;
        json row = core::parse_strict_json(select.column_text(1));
        row["variant_name"] = variants::variant_name(row["variant"].get<std::string>(),
                                                     row["ruleset_id"].get<std::string>());
        // json_group_array gives no promised order here, so members are sorted by room and player
        // to keep answers stable between runs.
        json& members = row["members"];
        std::sort(members.begin(), members.end(), [](const json& a, const json& b) {
            return std::tie(a["room"], a["player"]) < std::tie(b["room"], b["player"]);
        });
        if (statistic && is_ratio(definition)) {
            for (json& entry : members) {
                entry.update(statistic_predicates::statistic_counts(definition, entry["hits"].get<int64_t>(),
                                                                    entry["opportunities"].get<int64_t>()));
            }
        }
        ids.push_back(row["id"]);
        rows.push_back(std::move(row));
    }
    check();
    json result = {{"alias", admitted(resolved)}, {"filters", parsed.to_json()}, {"ids", std::move(ids)},
                   {"hands", std::move(rows)},    {"total", total},              {"limit", limit},
                   {"offset", offset},            {"mode", mode},                {"definition", definition},
                   {"result_basis", RESULT_BASIS}};
    if (statistic) {
        // The label says what the listed hands are a sample of, using the definition's own wording
        // if it is a string and a general phrase if not. "non_hits" gets neither unit nor label,
        // as it belongs to a component request.
        if (is_ratio(definition) && mode != "non_hits") {
            result["unit"] = "ratio";
            const auto label = [&](const char* key, const char* fallback) {
                const json& given = member(definition, key);
                return given.is_string() ? given : json(fallback);
            };
            if (mode == "hits") result["sample_label"] = label("numerator_label", "hits");
            else if (mode == "opportunities") result["sample_label"] = label("population_label", "evaluated opportunities");
            else result["sample_label"] = label("denominator_label", "non-hit opportunities");
        }
        statistic_coverage::continuation_coverage(result, *engine_, definition, parsed,
                                                  {.reviewed_ownership = reviewed, .identities = resolved.members});
        core_opening_anchors::attach(result);
    }
    return result;
}

// ---- HUD value and samples -----------------------------------------------------

json AliasReports::hud_statistic(const HudRequest& request) const {
    check();
    // The page is checked against the reviewed cap because the calls below set reviewed_ownership
    // to true. A bad page is refused before the scope is normalized.
    const auto paged = page(request.limit, request.offset, MAX_REVIEWED_PAGE);
    const int64_t limit = paged.first, offset = paged.second;
    json filters = hud_scope::normalize_scope(request.scope, true);
    const json player = filters["player"];
    // The player leaves the filters and travels on as current_player. The alias members decide
    // whose rows are read, so a player filter kept here would stand beside them as a second,
    // narrower choice.
    filters.erase("player");
    // Naming a mode is taken as a request for samples even if the sample flag is off. With the
    // flag on and no mode, hands_body falls back to hits.
    if (request.sample || !request.mode.is_null()) {
        return hands({.alias_id = request.alias_id,
                      .filters = filters,
                      .limit = limit,
                      .offset = offset,
                      .statistic_id = request.statistic_id,
                      .mode = request.mode,
                      .version = request.version,
                      .reviewed_ownership = true,
                      .current_player = player,
                      .expected_alias_revision = request.expected_revision,
                      .component = request.component});
    }
    json result = statistic({.alias_id = request.alias_id,
                             .definition_id = request.statistic_id,
                             .filters = filters,
                             .limit = limit,
                             .offset = offset,
                             .version = request.version,
                             .reviewed_ownership = true,
                             .current_player = player,
                             .expected_alias_revision = request.expected_revision,
                             .component = request.component,
                             .memo = request.memo});
    // An expression has no sample hands of its own, and hands() would refuse it, so its answer
    // ends here without hand lists or sample fields.
    if (statistic_expressions::is_expression(engine_->definition(request.statistic_id, request.version))) {
        return result;
    }
    // The contributing pages behind the value, one per sample kind.
    const json& definition = result["definition"];
    std::vector<std::pair<const char*, const char*>> kinds = {{"hits", "hands"},
                                                              {"opportunities", "opportunity_hands"}};
    if (is_ratio(definition)) kinds.emplace_back("denominator", "denominator_hands");
    // An offset above 0 already means that earlier hands are missing from the lists, so the flag
    // starts out true in that case.
    bool truncated = offset > 0;
    for (const auto& [mode, key] : kinds) {
        // The id, version and alias revision come from the answer, not from the request, which may
        // have left them open. This ties the samples to the definition and the alias state that
        // the value was computed from.
        const json sample = hands({.alias_id = request.alias_id,
                                   .filters = filters,
                                   .limit = limit,
                                   .offset = offset,
                                   .statistic_id = definition["id"],
                                   .mode = mode,
                                   .version = definition["version"],
                                   .reviewed_ownership = true,
                                   .current_player = player,
                                   .expected_alias_revision = result["alias"]["revision"]});
        result[key] = sample["ids"];
        result[std::string(key) + "_total"] = sample["total"];
        // At offset 0 and limit 50, a total of 50 leaves the flag false and a total of 51 sets it.
        // One cut list is enough to set it for the whole answer.
        truncated = truncated || sample["total"].get<int64_t>() > static_cast<int64_t>(sample["ids"].size());
    }
    result["sample_limit"] = limit;
    result["sample_offset"] = offset;
    result["samples_truncated"] = truncated;
    return result;
}

// ---- Sessions --------------------------------------------------------------------

json AliasReports::sessions(const json& alias_id, const json& filters, const json& limit, const json& offset,
                            const json& expected_revision) const {
    check();
    const auto resolved = alias_scope::resolve_alias(*db_, alias_id, "sessions", nullptr, nullptr, expected_revision);
    const QueryFilters parsed = QueryFilters::parse(filters);
    const auto [page_limit, page_offset] = page(limit, offset, MAX_PAGE);
    const CompiledScope scope = money_sessions::results_scope(*engine_, parsed.to_json(), resolved.members);
    json report = money_sessions::study_sessions(*engine_, scope, page_limit, page_offset);
    report["alias"] = admitted(resolved);
    report["alias_revision"] = resolved.revision;
    report["filters"] = parsed.to_json();
    report["summary"]["money_basis"] = SESSIONS_BASIS;
    check();
    return report;
}

json AliasReports::session_hands(const json& alias_id, const json& session_id, const json& filters,
                                 const json& limit, const json& offset, const json& expected_revision,
                                 const json& include_review) const {
    check();
    if (!include_review.is_boolean()) throw ValueError("Historical hand review selection must be boolean");
    // A session is picked from an earlier report, so its revision is required. It is compared when
    // the alias is resolved, not left open as in the other reads.
    if (expected_revision.is_null()) throw ValueError("Provide the alias revision from the selected Sessions report");
    const auto resolved = alias_scope::resolve_alias(*db_, alias_id, "sessions", nullptr, nullptr, expected_revision);
    const auto [page_limit, page_offset] = page(limit, offset, MAX_PAGE);
    const auto identity = money_sessions::session_identity(session_id);
    // Room and player must both match one resolved member: the same player name in another room is
    // a different account.
    const bool belongs = std::any_of(resolved.members.begin(), resolved.members.end(), [&](const json& item) {
        return item["room"] == identity.room && item["player"] == identity.player;
    });
    if (!belongs) throw ValueError("The selected session does not belong to this person alias");
    const json parsed = QueryFilters::parse(filters).to_json();
    // The paged ids come first, and the rows are then loaded for those ids from the session
    // player's side. The review step, if asked for, works on these rows in place, so it has to run
    // last.
    json page = money_sessions::session_hands(*engine_, session_id, parsed, page_limit, page_offset, resolved.members);
    json rows = queries::session_hand_rows(*db_, page["ids"], identity.player, check_);
    if (include_review.get<bool>()) hand_review::enrich_page(*db_, rows, identity.player, check_);
    check();
    return {{"id", session_id},
            {"alias", admitted(resolved)},
            {"alias_revision", resolved.revision},
            {"ids", page["ids"]},
            {"hands", std::move(rows)},
            {"total", page["total"]},
            {"limit", page_limit},
            {"offset", page_offset},
            {"truncated", page["truncated"]},
            {"session_review_version", 1}};
}

namespace {

using queries::detail::entry;
using queries::detail::entry_or;

}  // namespace

// Maps loose request parameters to the typed call. The page defaults to 50 rows from offset 0, and
// the id and revision are handed on for the method itself to judge.
json report(const AliasReports& reports, const json& params) {
    return reports.report(entry(params, "id"), statistic_reports::analytics_filters(params),
                          entry_or(params, "limit", 50), entry_or(params, "offset", 0),
                          entry(params, "alias_revision"));
}

// The initializers must stay in the order in which HandsRequest declares its members, as C++20
// requires.
HandsRequest hands_request(const json& params) {
    const json& component = entry(params, "component");
    return {.alias_id = entry(params, "id"),
            .filters = statistic_reports::analytics_filters(params),
            .limit = entry_or(params, "limit", 50),
            .offset = entry_or(params, "offset", 0),
            .statistic_id = entry(params, "statistic_id"),
            .mode = component.is_null() ? entry_or(params, "mode", "hits") : entry(params, "mode"),
            .version = entry(params, "version"),
            .expected_alias_revision = entry(params, "alias_revision"),
            .component = component};
}

// No memo is set here, and neither is the reviewed flag nor a current player, so these keep the
// defaults of StatisticRequest. hud_statistic() is the path that fills them in.
StatisticRequest statistic_request(const json& params) {
    return {.alias_id = entry(params, "id"),
            .definition_id = entry(params, "statistic_id"),
            .filters = statistic_reports::analytics_filters(params),
            .limit = entry_or(params, "limit", 50),
            .offset = entry_or(params, "offset", 0),
            .version = entry(params, "version"),
            .expected_alias_revision = entry(params, "alias_revision"),
            .component = entry(params, "component")};
}

}  // namespace qm::alias_reports
