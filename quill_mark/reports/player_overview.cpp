/*
 * Builds one JSON document of counts, rates, money results and graph points, for a single account
 * or for the pooled accounts of a saved alias. Each report() validates its parameters and settles
 * whose hands are meant, then calls the shared build(), where a null alias selects the account
 * form. build() runs one SQL statement whose rows carry a kind number, splits them by that number,
 * and sends the aggregates through metrics() and the graph rows through graph_points(). The column
 * order of that statement and the indices in graph_row() must change together. The check callback
 * runs between stages and after each row, so it can interrupt by throwing.
 */
#include "quill_mark/reports/player_overview.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <tuple>
#include <set>
#include <string>
#include <vector>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "quill_mark/statistics/statistic_catalogue.hpp"
#include "quill_mark/reports/results.hpp"
#include "quill_mark/reports/results_stages.hpp"
#include "quill_mark/storage/game_context.hpp"
#include "quill_mark/storage/queries/game_filters.hpp"

namespace qm::player_overview {

using core::AnalyticsError;
using nlohmann::json;

namespace {

// The fields that keep amounts apart. They serve as SQL columns, GROUP BY keys and JSON names at
// once, and graph_row() reads them by position as columns 3 to 5, so a change in order or number
// has to be made there, in GraphRow and in no_graph too.
const std::vector<std::string> MONEY{"currency", "unit_scale", "game_kind"};
// Ends with the three MONEY fields, so the net of a game row also stays within one currency, scale
// and kind.
const std::vector<std::string> GAME{"family", "variant", "ruleset_id", "betting", "currency", "unit_scale", "game_kind"};
// Extra columns requested from the result rows; aggregates() sums them by these names, so removing
// one here breaks its SQL.
const std::set<std::string> COUNTERS{"vpip", "vpip_opportunity", "pfr", "pfr_opportunity", "aggressive", "calls"};
// Each name is both the lookup key of a derived column and the alias that aggregates() reads for
// the draw_community family.
const char* const HYBRID[] = {"hybrid_vpip", "hybrid_vpip_opportunity", "hybrid_pfr", "hybrid_pfr_opportunity"};

// These texts are published in the document's boundaries array, so they must stay true to what the
// SQL below does.
const char* const ACCOUNT_SCOPE_TEXT =
    "Complete observed participant hands for this exact room/account and selected filters; identities are not merged.";
const char* const ALIAS_SCOPE_TEXT =
    "Complete observed participant hands for the explicitly saved alias accounts and selected filters; membership is "
    "pinned to the returned alias revision.";
const char* const ALIAS_POOLING_TEXT =
    "Hands and rates count each selected account observation once. unique_hands deduplicates histories; "
    "overlap_hands and extra_account_hands expose selected accounts occurring together. Graph steps combine selected "
    "account results within each unique history.";
// Adjacent literals join into one text, so the commas decide where an entry ends. The figure 300
// is written out here and does not follow MAX_POINTS if that changes.
const char* const SHARED_TEXTS[] = {
    "Net is the sum of recorded known results only. Unknown results remain counted and make the total partial.",
    "Currency, integer unit scale and cash/tournament/unknown context remain separate; tournament chip changes are "
    "not financial profit.",
    "bb/100 uses recorded net divided by each positive retained accounting big blind; fixed-limit big bets are not "
    "substituted.",
    "VPIP/PFR pool exact first-round hit/opportunity counts. AF is all recorded bets and raises divided by calls "
    "across betting rounds.",
    "Graph points are at most 300 SQL bucket endpoints per money/context group, including the first and last "
    "selected hand; each cumulative total includes all earlier selected hands.",
    "No equity, expected value, ROI or hourly profit is inferred."};

// Builds a comma-separated column list: {"a", "b"} with prefix "r." gives "r.a,r.b", and an empty
// list gives an empty string.
std::string join(const std::vector<std::string>& fields, const std::string& prefix = "") {
    std::string out;
    for (const auto& field : fields) out += (out.empty() ? "" : ",") + prefix + field;
    return out;
}

// The aggregate columns of a set of overview rows, as json_object members.
std::string aggregates(bool alias) {
    // COUNT(net) and SUM(net) skip nulls, so unknown results are counted apart and never added as
    // zero. The cast to REAL keeps fractions of a big blind: a net of 150 at a blind of 100 adds
    // 1.5, where integer division would add 1. bb_net has no ELSE and stays null when no row
    // qualifies, while bb_samples is then 0 if there are rows at all.
    std::string sql =
        "'hands',COUNT(*),'known_net_hands',COUNT(net),'unknown_net_hands',COUNT(*)-COUNT(net),'net',SUM(net),"
        "'first_hand',MIN(timestamp),'last_hand',MAX(timestamp),"
        "'bb_samples',SUM(CASE WHEN net IS NOT NULL AND big_blind>0 THEN 1 ELSE 0 END),"
        "'bb_net',SUM(CASE WHEN net IS NOT NULL AND big_blind>0 THEN CAST(net AS REAL)/big_blind END),"
        "'vpip_hits',SUM(CASE WHEN family='draw_community' THEN hybrid_vpip ELSE vpip END),"
        "'vpip_opportunities',SUM(CASE WHEN family='draw_community' THEN hybrid_vpip_opportunity ELSE "
        "vpip_opportunity END),"
        "'pfr_hits',SUM(CASE WHEN family='draw_community' THEN hybrid_pfr ELSE pfr END),"
        "'pfr_opportunities',SUM(CASE WHEN family='draw_community' THEN hybrid_pfr_opportunity ELSE "
        "pfr_opportunity END),"
        "'aggressive',SUM(aggressive),'calls',SUM(calls)";
    // Rows here are one per account and hand, so a shared hand appears several times. With three
    // hands, one of them played by two selected accounts, account_hands is 4, unique_hands 3,
    // overlap_hands 1 and extra_account_hands 1. The CASE expressions without ELSE yield null,
    // which COUNT(DISTINCT) ignores.
    if (alias)
        sql += ",'unique_hands',COUNT(DISTINCT hand_row_id),'account_hands',COUNT(*),"
               "'overlap_hands',COUNT(DISTINCT CASE WHEN alias_hand_accounts>1 THEN hand_row_id END),"
               "'extra_account_hands',COUNT(*)-COUNT(DISTINCT hand_row_id),"
               "'known_net_unique_hands',COUNT(DISTINCT CASE WHEN net IS NOT NULL THEN hand_row_id END)";
    return sql;
}

// Rounds to two decimals by printing and reading back, so 1 of 3 at scale 100 becomes 33.33. A
// zero denominator gives null, which keeps "no opportunities" distinct from a rate of 0.
json ratio(int64_t numerator, int64_t denominator, double scale) {
    if (denominator == 0) return nullptr;
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", scale * static_cast<double>(numerator) / static_cast<double>(denominator));
    return std::strtod(text, nullptr);
}

// Accepts non-negative integers only; a float or a null fails, which is why metrics() replaces
// null sums with 0 first.
bool counter(const json& value) { return value.is_number_integer() && value.get<int64_t>() >= 0; }

// An aggregate row into its published fields.
json metrics(json row) {
    // A null net is allowed and means that no result is known. A float would mean that a
    // non-integer amount entered the sum, so it is refused instead of rounded.
    if (!row["net"].is_null() && !row["net"].is_number_integer())
        throw AnalyticsError("Player overview money must use exact integer source units");
    // Gives bb_net one number type whenever it is present, before it is used for the rate below.
    if (row["bb_net"].is_number_integer()) row["bb_net"] = row["bb_net"].get<double>();
    for (const char* name : {"vpip", "pfr"}) {
        const std::string base(name);
        // SUM over no rows is null: no rows, no counts.
        json hits = row[base + "_hits"].is_null() ? json(0) : row[base + "_hits"];
        // Both counters are copied out of the row because the raw members are erased before the
        // nested object is written.
        json opportunities = row[base + "_opportunities"].is_null() ? json(0) : row[base + "_opportunities"];
        // A hit must have had an opportunity, so 5 hits on 4 opportunities stops the whole report
        // rather than publishing a rate of 125.
        if (!counter(hits) || !counter(opportunities) || hits.get<int64_t>() > opportunities.get<int64_t>())
            throw AnalyticsError("Player overview counters are invalid");
        row.erase(base + "_hits");
        row.erase(base + "_opportunities");
        row[base] = {{"hits", hits},
                     {"opportunities", opportunities},
                     {"value", ratio(hits.get<int64_t>(), opportunities.get<int64_t>(), 100.0)}};
    }
    // Unlike the rates above, the numerator may exceed the denominator here: 6 aggressive actions
    // over 4 calls give 1.5. With no calls the value is null.
    json numerator = row["aggressive"].is_null() ? json(0) : row["aggressive"];
    json denominator = row["calls"].is_null() ? json(0) : row["calls"];
    if (!counter(numerator) || !counter(denominator))
        throw AnalyticsError("Player overview aggression counters are invalid");
    row.erase("aggressive");
    row.erase("calls");
    row["aggression"] = {{"numerator", numerator},
                         {"denominator", denominator},
                         {"value", ratio(numerator.get<int64_t>(), denominator.get<int64_t>(), 1.0)}};
    row["bb_per_100"] = results::detail::rate(row["bb_net"], row["bb_samples"]);
    results::safe(row);
    return row;
}

// The first-round counters of hybrid rows, the only rows that read them:
// each is a correlated search of the row's decisions, which every other
// family would pay for nothing.
std::string hybrid_columns(const std::string& row) {
    // The result starts with a comma, so it can follow an existing select list directly. Rows of
    // other families get null from the CASE, and aggregates() reads their plain columns instead.
    std::string sql;
    for (const char* name : HYBRID) {
        const std::string* column = statistic_catalogue::derived_column(name);
        // A name unknown to the catalogue is stopped here, before it could be dereferenced or end
        // up in the SQL text.
        if (column == nullptr) throw AnalyticsError("Unknown derived scope fields");
        sql += ", CASE WHEN " + row + ".family='draw_community' THEN (SELECT " +
               statistic_catalogue::column_expression(*column) + " FROM participant_facts p WHERE p.hand_row_id=" +
               row + ".hand_row_id AND p.player=" + row + ".player) END AS " + name;
    }
    return sql;
}

// Writes each field once as a JSON key and once as a column, then adds the aggregates. The names
// go into the SQL unescaped, so pass fixed lists such as MONEY and GAME, not request values.
std::string group_object(const std::vector<std::string>& fields, bool alias) {
    std::string sql = "json_object(";
    for (const auto& field : fields) sql += "'" + field + "'," + field + ",";
    return sql + aggregates(alias) + ")";
}

// A graph row as SQLite holds it: the values keep their storage types, as
// json_object would have written them.
json value_json(const core::Statement& statement, int index) {
    switch (statement.column_type(index)) {
        case core::ColumnType::Integer: return statement.column_int64(index);
        case core::ColumnType::Float: return statement.column_double(index);
        case core::ColumnType::Text: return statement.column_text(index);
        case core::ColumnType::Null: return nullptr;
        case core::ColumnType::Blob: break;
    }
    throw AnalyticsError("Player overview graph values must not be blobs");
}

// One step of a graph: a hand within one money group. known is 1 or 0 per hand, while
// known_accounts counts the pooled accounts with a known net and is 0 in an account report.
struct GraphRow {
    json currency, unit_scale, game_kind, timestamp, net;
    int64_t hand_row_id = 0, known = 0, known_accounts = 0;
    std::optional<double> julian;  // null sorts first, as in SQLite
};

// The indices follow the kind 3 SELECT in build(): columns 0 to 2 are kind, ordinal and the unused
// object, 3 to 5 the money fields, and 6 to 11 the hand, its time, net, counts and Julian day.
GraphRow graph_row(const core::Statement& statement) {
    GraphRow row{.currency = value_json(statement, 3),
                 .unit_scale = value_json(statement, 4),
                 .game_kind = value_json(statement, 5),
                 .timestamp = value_json(statement, 7),
                 .net = value_json(statement, 8),
                 .hand_row_id = statement.column_int64(6),
                 .known = statement.column_int64(9),
                 .known_accounts = statement.column_int64(10),
                 .julian = statement.column_is_null(11) ? std::nullopt
                                                        : std::optional<double>(statement.column_double(11))};
    return row;
}

// Each money group's rows in time order (the hand breaks ties), numbered
// from 1 with running totals; the first hand stands alone and the rest fall
// into MAX_POINTS - 1 even buckets, each ending in one point, the last
// hand ending the last.
std::vector<json> graph_points(std::vector<GraphRow> rows, bool pooled) {
    // std::tie holds references into the row, so keys are compared without copying the JSON
    // values.
    const auto key = [](const GraphRow& row) { return std::tie(row.currency, row.unit_scale, row.game_kind); };
    // Sorting by money key first makes each group one contiguous run, which the loop below relies
    // on to find its end. An empty optional compares less than any value, so undated hands lead
    // their group.
    std::sort(rows.begin(), rows.end(), [&](const GraphRow& a, const GraphRow& b) {
        if (key(a) != key(b)) return key(a) < key(b);
        if (a.julian != b.julian) return a.julian < b.julian;
        return a.hand_row_id < b.hand_row_id;
    });
    std::vector<json> points;
    for (size_t begin = 0, end = 0; begin < rows.size(); begin = end) {
        while (end < rows.size() && key(rows[end]) == key(rows[begin])) ++end;
        const int64_t total = static_cast<int64_t>(end - begin);
        // With 599 hands the divisor is 598: hand 1 is bucket 0, hands 2 and 3 give 1, hands 4 and
        // 5 give 2, and hand 599 falls in bucket 299, so 300 points result. With 300 hands or
        // fewer each hand has a bucket of its own and none is dropped.
        const auto bucket = [&](int64_t number) {
            return number == 1 ? 0 : 1 + ((number - 2) * (MAX_POINTS - 1)) / std::max<int64_t>(total - 1, 1);
        };
        // The totals restart for each money group, so amounts in different currencies or scales
        // never run together.
        int64_t known = 0, accounts = 0;
        json net;
        for (int64_t number = 1; number <= total; ++number) {
            const GraphRow& row = rows[begin + number - 1];
            known += row.known;
            accounts += row.known_accounts;
            // An unknown net leaves the running total as it was, and the total stays null until
            // the first known result. Nets of null, 5, null and -2 give null, 5, 5 and 3.
            if (!row.net.is_null()) {
                if (!row.net.is_number_integer())
                    throw AnalyticsError("Player overview money must use exact integer source units");
                int64_t sum = 0;
                // The sum is checked because signed overflow is undefined in C++ and SQLite's own
                // check does not cover totals added here.
                if (__builtin_add_overflow(net.is_null() ? 0 : net.get<int64_t>(), row.net.get<int64_t>(), &sum))
                    throw AnalyticsError("Results totals exceed the exact supported integer range");
                net = sum;
            }
            // Only the last hand of a bucket makes a point. The skip has to come after the
            // additions above, so that the point also includes the hands dropped before it.
            if (number < total && bucket(number + 1) == bucket(number)) continue;
            json point = {{"currency", row.currency}, {"unit_scale", row.unit_scale}, {"game_kind", row.game_kind},
                          {"hand_number", number},   {"hand_row_id", row.hand_row_id}, {"timestamp", row.timestamp},
                          {"known_net_hands", known}, {"net", net}};
            if (pooled) point["known_account_hands"] = accounts;
            points.push_back(std::move(point));
        }
    }
    return points;
}

}  // namespace

// Stores the address of the connection, which therefore has to outlive this object. An empty check
// is allowed and is skipped by check().
PlayerOverview::PlayerOverview(core::Connection& db, std::function<void()> check)
    : db_(&db), check_(std::move(check)) {}

json PlayerOverview::report(const json& params) const {
    check();
    if (!params.is_object()) throw AnalyticsError("Unknown player overview parameters");
    // An unknown key is an error, so a misspelt filter cannot silently widen the selection. The
    // two expected_ keys are let through but not compared here.
    for (const auto& [key, value] : params.items())
        if (!query_filters::is_filter_key(key) && key != "expected_dataset" && key != "expected_database_epoch")
            throw AnalyticsError("Unknown player overview parameters");
    auto filters = query_filters::QueryFilters::parse(query_filters::filter_subset(params));
    if (filters.room.empty() || filters.player.empty())
        throw AnalyticsError("Player overview requires one exact room and player");
    // Replaces any min_hands from the request; the filters echoed in the document come from this
    // same object.
    filters.min_hands = 0;
    // The null alias is what makes build() write the account form.
    return build(filters, nullptr, nullptr);
}

// Hides the base report() rather than overriding it, since that one is not virtual: a call through
// a PlayerOverview reference runs the account version.
json AliasOverview::report(const json& params) const {
    check();
    if (!params.is_object()) throw AnalyticsError("Unknown saved-alias overview parameters");
    for (const auto& [key, value] : params.items())
        if (!query_filters::is_filter_key(key) && key != "expected_dataset" && key != "expected_database_epoch" &&
            key != "id" && key != "alias_revision")
            throw AnalyticsError("Unknown saved-alias overview parameters");
    // The revision is validated before the alias is resolved, because resolve_alias() is given it
    // to pin the membership.
    const std::string revision = alias_scope::validate_revision(params.value("alias_revision", json()));
    auto filters = query_filters::QueryFilters::parse(query_filters::filter_subset(params));
    const auto resolved = alias_scope::resolve_alias(*db_, params.value("id", json()), "report", nullptr, nullptr,
                                                     revision);
    // The accounts come from the saved alias, so a player filter would compete with them and is
    // refused.
    if (!filters.player.empty())
        throw AnalyticsError(
            "An alias overview selects the saved exact accounts; do not substitute a player filter");
    filters.min_hands = 0;
    return build(filters, resolved.members, resolved.alias);
}

// Shared by both reports. The storage and schema assertions come before any SQL is put together,
// and the SQL text is then extended stage by stage onto scope.sql, whose bound values are used
// unchanged; an added placeholder would need its own entry in scope.values.
json PlayerOverview::build(const query_filters::QueryFilters& filters, const json& identities,
                           const json& alias) const {
    check();
    const bool pooled = !alias.is_null();
    game_filters::assert_game_filter_storage(*db_, filters.to_json(), check_);
    game_context::assert_schema(*db_);
    auto scope = results::detail::result_rows(filters, {.extra = COUNTERS, .identities = identities, .copied = false, .complete = false});
    // Materialized because the summary, both groupings and the graph all read these rows. The
    // inner join drops hands that are not complete, while the LEFT JOIN keeps hands without a
    // context row. INDEXED BY makes the prepare fail if that index is missing. alias_hand_accounts
    // counts the selected accounts in the same hand, and a value above 1 marks an overlap.
    scope.sql += ", overview_rows AS MATERIALIZED (SELECT r.*" + hybrid_columns("r") + ", " + game_context::kind_sql("gc", "oh.digest") +
                 " AS game_kind" + (pooled ? ", COUNT(*) OVER (PARTITION BY r.hand_row_id) AS alias_hand_accounts" : "") +
                 " FROM result_rows r JOIN hands AS oh INDEXED BY hands_row_identity ON oh.id=r.hand_row_id AND "
                 "oh.status='complete' LEFT JOIN hand_game_context gc ON "
                 "gc.hand_row_id=r.hand_row_id)";

    // Summary (kind 0), money groups (1), games (2) and graph rows (3) in
    // one statement, so the selection stages run once.
    const std::string no_graph = ", NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL";
    // Numbers the groups by hand count, largest first, with the fields themselves breaking ties so
    // that the order is repeatable. The number travels as a column because a UNION ALL promises no
    // row order.
    const auto grouped = [&](int kind, const std::vector<std::string>& fields) {
        return " UNION ALL SELECT " + std::to_string(kind) + ", row_number() OVER (ORDER BY COUNT(*) DESC, " +
               join(fields) + "), " + group_object(fields, pooled) + no_graph + " FROM overview_rows GROUP BY " + join(fields);
    };

    // One row per hand and money group (an alias's accounts in one hand make
    // one step). The rows leave SQLite unordered with their time as a Julian
    // day and are numbered, summed and bucketed below: ordering them once
    // costs a fraction of numbering them in windows and sorting again.
    const std::string money = join(MONEY);
    std::string sql = scope.sql;
    // When pooled, accounts in the same hand merge into one step: nets of 50 and -20 make 30, and
    // 50 with an unknown makes 50, with known 1 and known_accounts 1. In the account form
    // known_accounts is a placeholder that is not published.
    sql += pooled ? ", graph_rows AS (SELECT " + money +
                        ", hand_row_id, MIN(timestamp) AS timestamp, SUM(net) AS net, COUNT(net) AS "
                        "known_accounts, CASE WHEN COUNT(net)>0 THEN 1 ELSE 0 END AS known FROM "
                        "overview_rows GROUP BY " + money + ", hand_row_id)"
                  : ", graph_rows AS (SELECT " + money +
                        ", hand_row_id, timestamp, net, CASE WHEN net IS NULL THEN 0 ELSE 1 END AS "
                        "known, 0 AS known_accounts FROM overview_rows)";
    // An aggregate without GROUP BY returns one row even when nothing was selected, so the summary
    // exists for an empty selection too.
    sql += " SELECT 0 AS kind, 0 AS ordinal, json_object(" + aggregates(pooled) + ")" + no_graph + " FROM overview_rows";
    sql += grouped(1, MONEY) + grouped(2, GAME);
    sql += " UNION ALL SELECT 3, 0, NULL, " + money +
           ", hand_row_id, timestamp, net, known, known_accounts, julianday(timestamp) FROM graph_rows";
    // Indexed by kind 0 to 2; kind 3 goes to graph instead, so a new kind needs a larger array or
    // a branch of its own.
    std::vector<std::pair<int64_t, json>> parts[3];
    std::vector<GraphRow> graph;
    {
        auto statement = db_->prepare(sql);
        results::detail::bind_all(statement, scope.values);
        check();
        // SQLite reports an integer overflow in SUM while the statement is stepped, so the entire
        // loop has to run inside the guard.
        results::detail::overflow_guarded([&] {
            while (statement.step()) {
                const int64_t kind = statement.column_int64(0);
                if (kind == 3)
                    graph.push_back(graph_row(statement));
                else
                    parts[kind].emplace_back(statement.column_int64(1), json::parse(statement.column_text(2)));
                check();
            }
        });
    }
    // Restores the order given by row_number(), which the UNION ALL does not preserve.
    for (auto& part : parts)
        std::sort(part.begin(), part.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    // at(0) relies on the one summary row that the statement yields even without hands.
    json summary = metrics(parts[0].at(0).second);
    // The summary spans all money groups, where a sum of nets in different currencies or scales
    // has no meaning, so the money fields are removed and the counts and rates stay.
    for (const char* field : {"net", "bb_samples", "bb_net", "bb_per_100"}) summary.erase(field);
    json money_groups = json::array(), games = json::array();
    for (const auto& [ordinal, row] : parts[1]) {
        json group = metrics(row);
        // The rates are left to the summary and the games; a money group keeps its counts, results
        // and graph.
        for (const char* field : {"vpip", "pfr", "aggression"}) group.erase(field);
        // The totals count graph steps, so they use unique hands when pooled and match hand_number
        // and known_net_hands of the last point. The counts per account are added separately
        // below.
        group["graph"] = {{"total_hands", pooled ? group["unique_hands"] : group["hands"]},
                          {"known_net_hands", pooled ? group["known_net_unique_hands"] : group["known_net_hands"]},
                          {"max_points", MAX_POINTS},
                          {"points", json::array()}};
        if (pooled) {
            group["graph"]["account_hands"] = group["account_hands"];
            group["graph"]["known_account_hands"] = group["known_net_hands"];
        }
        money_groups.push_back(std::move(group));
    }
    for (const auto& [ordinal, row] : parts[2]) games.push_back(metrics(row));
    // Points arrive in hand order within their group, so appending them keeps each graph sorted.
    for (json point : graph_points(std::move(graph), pooled)) {
        json* target = nullptr;
        for (auto& group : money_groups)
            if (group["currency"] == point["currency"] && group["unit_scale"] == point["unit_scale"] &&
                group["game_kind"] == point["game_kind"])
                target = &group;
        if (!target) continue;
        // The enclosing group already carries these three values, so they are not repeated in up
        // to 300 points. They may be erased only after the match above has used them.
        for (const auto& field : MONEY) point.erase(field);
        (*target)["graph"]["points"].push_back(std::move(point));
    }

    json out{{"schema_version", 1}};
    json boundaries = json::array();
    if (pooled) {
        out["kind"] = "alias_overview";
        out["alias"] = alias;
        out["alias_revision"] = alias["revision"];
        boundaries.push_back(ALIAS_SCOPE_TEXT);
        boundaries.push_back(ALIAS_POOLING_TEXT);
    } else {
        out["account"] = {{"room", filters.room}, {"player", filters.player}};
        boundaries.push_back(ACCOUNT_SCOPE_TEXT);
    }
    for (const char* text : SHARED_TEXTS) boundaries.push_back(text);
    out["filters"] = filters.to_json();
    out["summary"] = std::move(summary);
    out["money_groups"] = std::move(money_groups);
    out["games"] = std::move(games);
    out["boundaries"] = std::move(boundaries);
    results::safe(out);
    // Measured on the spaced text form. A document that is too large is refused as a whole instead
    // of losing groups or points.
    if (core::json_text(out, {.spaced = true}).size() > MAX_DOCUMENT_BYTES)
        throw AnalyticsError("Complete player overview exceeds 8 MiB; narrow the selected filters");
    check();
    return out;
}

}  // namespace qm::player_overview
