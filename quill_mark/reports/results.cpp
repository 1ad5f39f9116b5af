#include "quill_mark/reports/results.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <string_view>
#include <vector>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/reports/hand_review.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/statistics/scope_compiler.hpp"
#include "quill_mark/storage/import/facts.hpp"
#include "quill_mark/storage/queries/game_filters.hpp"
#include "quill_mark/storage/queries/queries.hpp"

namespace qm::results {

using core::AnalyticsError;
using nlohmann::json;

namespace {

constexpr std::string_view IDENTITY[] = {"room",     "player",     "family",  "variant",
                                         "ruleset_id", "currency", "unit_scale", "betting"};
constexpr std::string_view IDENTITY_TEXTS[] = {"room", "player", "family", "variant", "ruleset_id", "currency",
                                               "betting"};
constexpr std::string_view METRICS[] = {"hands",    "known_net_hands", "known_won_hands", "known_invested_hands",
                                        "net",      "won",             "invested",        "bb_samples",
                                        "bb_net"};
constexpr std::size_t TEXT_LIMIT = 160;
constexpr int64_t MONEY_GROUP_LIMIT = 200;

struct Params {
    std::string by;
    query_filters::QueryFilters filters;
    int64_t limit = 50;
    int64_t offset = 0;
};

std::string dimension(const std::string& by) { return by == "position" ? "position" : "recorded_big_blind"; }

Params read_params(const json& params, bool detail) {
    if (!params.is_object()) throw AnalyticsError("Results parameters must be an object");
    std::set<std::string> unknown;
    for (const auto& [key, value] : params.items()) {
        if (query_filters::is_filter_key(key) || key == "expected_dataset" || key == "expected_database_epoch" ||
            key == "by" || key == "limit" || key == "offset")
            continue;
        if (detail && (key == "group" || key == "include_review")) continue;
        unknown.insert(key);
    }
    if (!unknown.empty()) {
        std::string names;
        for (const auto& key : unknown) names += (names.empty() ? "" : ", ") + key;
        throw AnalyticsError("Unknown results parameters: " + names);
    }
    Params out;
    const auto by = params.find("by");
    out.by = by == params.end() ? "position" : (by->is_string() ? by->get<std::string>() : "");
    if (out.by != "position" && out.by != "blind" && out.by != "stakes")
        throw AnalyticsError("Results by must be position, blind or stakes");
    out.filters = query_filters::QueryFilters::parse(query_filters::filter_subset(params));
    // Without a selected player the report is always the recorded hero's.
    if (out.filters.player.empty()) out.filters.hero_only = true;
    if (const auto it = params.find("limit"); it != params.end())
        out.limit = query_filters::integer(*it, "limit", 1, MAX_PAGE);
    if (const auto it = params.find("offset"); it != params.end())
        out.offset = query_filters::integer(*it, "offset", 0, MAX_SAFE_INTEGER);
    safe(out.filters.to_json());
    if (out.by == "stakes")
        // The recorded-stakes breakdown comes with its own work; until then it
        // is refused rather than answered with another dimension.
        throw AnalyticsError("Results by stakes are not available in this version of Quillmark");
    return out;
}

// The selection stages ending in `result_rows`.
scope_compiler::CompiledScope result_rows(const Params& params) {
    query_filters::QueryFilters filters = params.filters;
    filters.min_hands = 0;
    scope_compiler::ScopeOptions options;
    std::set<std::string> projection;
    for (const auto field : IDENTITY) projection.emplace(field);
    for (const char* field : {"net", "won", "invested", "big_blind", "timestamp", "hand_row_id"})
        projection.emplace(field);
    if (params.by == "position") projection.emplace("position");
    options.projection = projection;
    auto scope = scope_compiler::compile_plain(filters, options);
    scope.sql += ", validated AS (SELECT e.* FROM eligible e WHERE EXISTS (SELECT 1 FROM hands vh WHERE "
                 "vh.id=e.hand_row_id AND vh.status='complete'))";
    // The threshold counts each account's whole selection, before any
    // breakdown, so a group's hand page sees exactly the listed accounts.
    if (params.filters.min_hands > 0) {
        scope.sql += ", counted AS (SELECT v.*, COUNT(*) OVER (PARTITION BY v.room,v.family,v.variant,v.ruleset_id,"
                     "v.currency,v.unit_scale,v.player) AS account_rows FROM validated v), result_rows AS "
                     "MATERIALIZED (SELECT * FROM counted WHERE account_rows>=?)";
        scope.values.emplace_back(params.filters.min_hands);
    } else {
        scope.sql += ", result_rows AS MATERIALIZED (SELECT * FROM validated)";
    }
    return scope;
}

std::string aggregates() {
    return "COUNT(*) AS hands, COUNT(net) AS known_net_hands, COUNT(won) AS known_won_hands, COUNT(invested) AS "
           "known_invested_hands, SUM(net) AS net, SUM(won) AS won, SUM(invested) AS invested, "
           "SUM(CASE WHEN net IS NOT NULL AND big_blind>0 THEN 1 ELSE 0 END) AS bb_samples, "
           "SUM(CASE WHEN net IS NOT NULL AND big_blind>0 THEN CAST(net AS REAL)/big_blind END) AS bb_net";
}

std::string json_object(const std::vector<std::string>& fields) {
    std::string sql = "json_object(";
    for (size_t i = 0; i < fields.size(); ++i) sql += (i ? ",'" : "'") + fields[i] + "'," + fields[i];
    return sql + ")";
}

std::vector<std::string> metric_fields() { return {std::begin(METRICS), std::end(METRICS)}; }

// Reads the single-column JSON rows of one statement, checking between rows.
std::vector<json> rows(core::Connection& db, const std::string& sql, const std::vector<core::SqlValue>& values,
                       const std::function<void()>& check) {
    if (check) check();
    std::vector<json> out;
    try {
        auto statement = db.prepare(sql);
        for (size_t i = 0; i < values.size(); ++i) statement.bind(static_cast<int>(i + 1), values[i]);
        while (statement.step()) {
            out.push_back(json::parse(statement.column_text(statement.column_count() - 1)));
            if (check) check();
        }
    } catch (const core::SqliteError& error) {
        if (std::string_view(error.what()).find("integer overflow") != std::string_view::npos)
            throw AnalyticsError("Results totals exceed the exact supported integer range");
        throw;
    }
    if (check) check();
    return out;
}

// Rounds to two decimals, exact ties to even.
json rate(const json& bb_net, const json& bb_samples) {
    if (!bb_samples.is_number_integer() || bb_samples.get<int64_t>() == 0 || bb_net.is_null()) return nullptr;
    const double value = bb_net.get<double>() / static_cast<double>(bb_samples.get<int64_t>()) * 100.0;
    return std::nearbyint(value * 100.0) / 100.0;
}

void money(json& row) {
    for (const char* field : {"net", "won", "invested"}) {
        const json& value = row[field];
        if (!value.is_null() && !value.is_number_integer())
            throw AnalyticsError("Results money must use exact integer source units");
    }
    if (row["bb_net"].is_number_integer()) row["bb_net"] = row["bb_net"].get<double>();
    row["bb_per_100"] = rate(row["bb_net"], row["bb_samples"]);
    safe(row);
}

bool text_field(const json& value) { return value.is_string() && value.get<std::string>().size() <= TEXT_LIMIT; }

bool safe_integer(const json& value, int64_t minimum) {
    return value.is_number_integer() && !value.is_boolean() && value.get<int64_t>() >= minimum &&
           (value.is_number_unsigned() ? value.get<uint64_t>() <= static_cast<uint64_t>(MAX_SAFE_INTEGER)
                                       : value.get<int64_t>() <= MAX_SAFE_INTEGER);
}

std::string compact(const json& value) { return core::json_text(value, {.sort_keys = false}); }

json parse_group(const json& value) {
    if (!value.is_string()) return value;
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() > MAX_GROUP_BYTES) throw AnalyticsError("Results group is too large");
    try {
        return core::parse_strict_json(text);
    } catch (const std::exception&) {
        throw AnalyticsError("Results group must be valid closed JSON");
    }
}

// A validated copy of a schema-1 selector for the position or blind mode.
json group_selector(const json& raw, const std::string& by) {
    const json value = parse_group(raw);
    std::set<std::string> expected{"schema_version", "by", dimension(by)};
    for (const auto field : IDENTITY) expected.emplace(field);
    std::set<std::string> keys;
    if (value.is_object())
        for (const auto& [key, item] : value.items()) keys.insert(key);
    if (!value.is_object() || keys != expected)
        throw AnalyticsError("Choose an exact results group from this breakdown");
    if (!value["schema_version"].is_number_integer() || value["schema_version"] != 1 || value["by"] != by)
        throw AnalyticsError("Results group schema or mode does not match");
    std::vector<std::string_view> texts(std::begin(IDENTITY_TEXTS), std::end(IDENTITY_TEXTS));
    if (by == "position") texts.push_back("position");
    for (const auto field : texts)
        if (!text_field(value[std::string(field)]))
            throw AnalyticsError("Results group contains an invalid " + std::string(field));
    const std::string family = value["family"], betting = value["betting"];
    if (!safe_integer(value["unit_scale"], 1) || (family != "draw" && family != "draw_community") ||
        (betting != "limit" && betting != "pot_limit" && betting != "no_limit"))
        throw AnalyticsError("Results group contains an invalid game or money identity");
    if (by == "blind" && !safe_integer(value["recorded_big_blind"], 0))
        throw AnalyticsError("Results group requires a nonnegative recorded big blind");
    if (compact(value).size() > MAX_GROUP_BYTES) throw AnalyticsError("Results group is too large");
    return value;
}

json envelope(const Params& params) {
    return {{"schema_version", 1},
            {"by", params.by},
            {"filters", params.filters.to_json()},
            {"perspective", params.filters.player.empty() ? "recorded_hero" : "selected_player"},
            {"limit", params.limit},
            {"offset", params.offset}};
}

}  // namespace

void safe(const json& value) {
    if (value.is_object() || value.is_array()) {
        for (const auto& item : value) safe(item);
    } else if (value.is_number_unsigned()) {
        if (value.get<uint64_t>() > static_cast<uint64_t>(MAX_SAFE_INTEGER))
            throw AnalyticsError("Results contain an integer beyond the exact supported range");
    } else if (value.is_number_integer()) {
        const int64_t number = value.get<int64_t>();
        if (number > MAX_SAFE_INTEGER || number < -MAX_SAFE_INTEGER)
            throw AnalyticsError("Results contain an integer beyond the exact supported range");
    } else if (value.is_number_float()) {
        if (!std::isfinite(value.get<double>())) throw AnalyticsError("Results contain a non-finite rate");
    }
}

ResultsReports::ResultsReports(core::Connection& db, std::function<void()> check)
    : db_(&db), check_(std::move(check)) {}

json ResultsReports::report(const json& params) const {
    check();
    const Params parsed = read_params(params, false);
    game_filters::assert_game_filter_storage(*db_, parsed.filters.to_json(), check_);
    const std::string dim = dimension(parsed.by);
    const std::string dim_column = parsed.by == "position" ? "position" : "big_blind AS recorded_big_blind";
    const std::string identity = "room,player,family,variant,ruleset_id,currency,unit_scale,betting";
    const std::string order = parsed.by == "position"
                                  ? facts::position_sort_sql("position") + ",position," + identity + ",position"
                                  : identity + ",recorded_big_blind";

    auto scope = result_rows(parsed);
    std::vector<std::string> group_fields(std::begin(IDENTITY), std::end(IDENTITY));
    group_fields.push_back(dim);
    for (const auto& field : metric_fields()) group_fields.push_back(field);
    std::vector<std::string> money_fields{"currency", "unit_scale", "distinct_hands"};
    for (const auto& field : metric_fields()) money_fields.push_back(field);

    std::string sql = scope.sql;
    sql += ", grouped AS (SELECT " + identity + "," + dim_column + "," + aggregates() +
           ", row_number() OVER (ORDER BY " + order + ") AS ordinal FROM result_rows GROUP BY " + identity + "," +
           dim + ")";
    sql += ", money AS (SELECT currency,unit_scale,COUNT(DISTINCT hand_row_id) AS distinct_hands," + aggregates() +
           ", row_number() OVER (ORDER BY currency,unit_scale) AS ordinal FROM result_rows GROUP BY currency,"
           "unit_scale)";
    sql += " SELECT 0 AS kind, 0 AS ordinal, json_object('hands',(SELECT COUNT(DISTINCT hand_row_id) FROM "
           "result_rows),'player_hands',(SELECT COUNT(*) FROM result_rows),'known_net_hands',(SELECT COUNT(net) "
           "FROM result_rows),'groups',(SELECT COUNT(*) FROM grouped),'money_groups',(SELECT COUNT(*) FROM money)) "
           "AS doc";
    sql += " UNION ALL SELECT 1, ordinal, " + json_object(group_fields) + " FROM grouped WHERE ordinal>? AND ordinal<=?";
    sql += " UNION ALL SELECT 2, ordinal, " + json_object(money_fields) + " FROM money WHERE ordinal<=?";
    sql += " ORDER BY 1, 2";
    auto values = scope.values;
    values.emplace_back(parsed.offset);
    values.emplace_back(parsed.offset + parsed.limit);
    values.emplace_back(MONEY_GROUP_LIMIT);

    const auto read = rows(*db_, sql, values, check_);
    const json& head = read.at(0);
    json groups = json::array(), money_groups = json::array();
    for (size_t i = 1; i < read.size(); ++i) {
        json row = read[i];
        money(row);
        if (row.contains("distinct_hands")) {
            row["player_hands"] = row["hands"];
            row["hands"] = row["distinct_hands"];
            row.erase("distinct_hands");
            money_groups.push_back(std::move(row));
        } else {
            json selector{{"schema_version", 1}, {"by", parsed.by}, {dim, row[dim]}};
            for (const auto field : IDENTITY) selector[std::string(field)] = row[std::string(field)];
            row["group"] = group_selector(selector, parsed.by);
            groups.push_back(std::move(row));
        }
    }
    json out = envelope(parsed);
    const int64_t total = head["groups"];
    const int64_t money_total = head["money_groups"];
    out["total"] = total;
    out["groups"] = groups;
    out["summary"] = {{"hands", head["hands"]},
                      {"player_hands", head["player_hands"]},
                      {"known_net_hands", head["known_net_hands"]},
                      {"money_groups_total", money_total},
                      {"money_groups", money_groups},
                      {"money_groups_truncated", money_total > static_cast<int64_t>(money_groups.size())}};
    out["truncated"] = parsed.offset > 0 || total > static_cast<int64_t>(groups.size());
    safe(out);
    check();
    return out;
}

json ResultsReports::hands(const json& params) const {
    check();
    const Params parsed = read_params(params, true);
    game_filters::assert_game_filter_storage(*db_, parsed.filters.to_json(), check_);
    const auto found = params.find("group");
    const json group = group_selector(found == params.end() ? json() : *found, parsed.by);

    auto scope = result_rows(parsed);
    std::string matched = ", matched AS (SELECT DISTINCT hand_row_id FROM result_rows WHERE 1=1";
    for (const auto field : IDENTITY) {
        matched += " AND " + std::string(field) + " IS ?";
        const json& value = group[std::string(field)];
        if (value.is_string())
            scope.values.emplace_back(value.get<std::string>());
        else
            scope.values.emplace_back(value.get<int64_t>());
    }
    if (parsed.by == "position") {
        matched += " AND position IS ?";
        scope.values.emplace_back(group["position"].get<std::string>());
    } else {
        matched += " AND big_blind IS ?";
        scope.values.emplace_back(group["recorded_big_blind"].get<int64_t>());
    }
    matched += ")";

    check();
    int64_t total = 0;
    {
        auto statement = db_->prepare(scope.sql + matched + " SELECT COUNT(*) FROM matched");
        for (size_t i = 0; i < scope.values.size(); ++i) statement.bind(static_cast<int>(i + 1), scope.values[i]);
        if (statement.step()) total = statement.column_int64(0);
    }
    check();
    json ids = json::array(), hands = json::array();
    {
        auto statement = db_->prepare(scope.sql + matched + " " + queries::row_sql(true) +
                                      "JOIN matched m ON m.hand_row_id=h.id ORDER BY julianday(h.timestamp) DESC, "
                                      "h.id DESC LIMIT ? OFFSET ?");
        int index = 1;
        for (const auto& value : scope.values) statement.bind(index++, value);
        statement.bind(index++, group["player"].get<std::string>());
        statement.bind(index++, parsed.limit);
        statement.bind(index++, parsed.offset);
        while (statement.step()) {
            json row = queries::row_view(statement);
            ids.push_back(row["id"]);
            hands.push_back(std::move(row));
            check();
        }
    }
    json out = envelope(parsed);
    out["group"] = group;
    out["ids"] = ids;
    out["hands"] = hands;
    out["total"] = total;
    out["truncated"] = parsed.offset > 0 || total > static_cast<int64_t>(hands.size());
    out = hand_review::decorate_result(*db_, std::move(out), params, group["player"].get<std::string>());
    safe(out);
    check();
    return out;
}

}  // namespace qm::results
