/*
 * Builds money results from SQL: totals grouped by position, big blind or stakes, the hands behind
 * one group, and the stakes offered as filter choices. Parameters are checked into filters and a
 * page, the filters become a chain of WITH tables, and a report aggregates the end of that chain
 * in one statement whose rows are JSON texts. Where the filters allow it and the kept sums are
 * current, those stand in for the participant rows. Each listed group carries a selector that can
 * be sent back to fetch its hands, so both methods must apply the same selection and account
 * threshold.
 */
#include "quill_mark/reports/results.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string_view>
#include <vector>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/reports/result_series.hpp"
#include "quill_mark/reports/results_stages.hpp"
#include "quill_mark/storage/queries/hand_review.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/statistics/scope_compiler.hpp"
#include "quill_mark/storage/account_money.hpp"
#include "quill_mark/storage/game_context.hpp"
#include "quill_mark/storage/import/facts.hpp"
#include "quill_mark/storage/queries/game_filters.hpp"
#include "quill_mark/statistics/queries.hpp"
#include "quill_mark/storage/queries/stakes_filters.hpp"
#include "quill_mark/storage/recorded_stakes.hpp"

namespace qm::results {

using core::AnalyticsError;
using nlohmann::json;

using detail::IDENTITY;
using detail::IDENTITY_COLUMNS;
using detail::rate;
using detail::rows;
using detail::summable;
using detail::summed_rows;

namespace {

// The selector fields checked as bounded text; `unit_scale` also belongs to the identity but is an
// integer and is checked separately.
constexpr std::string_view IDENTITY_TEXTS[] = {"room", "player", "family", "variant", "ruleset_id", "currency",
                                               "betting"};
// These names serve as both the JSON keys and the SQL columns of a group, so they must match the
// aliases in `aggregates()` and `summed_aggregates()`.
constexpr std::string_view METRICS[] = {"hands",    "known_net_hands", "known_won_hands", "known_invested_hands",
                                        "net",      "won",             "invested",        "bb_samples",
                                        "bb_net"};
// Counted in bytes, not characters, because it is compared with `std::string::size()`.
constexpr std::size_t TEXT_LIMIT = 160;
// The money groups of a summary are cut here and have no paging of their own;
// `money_groups_truncated` reports the cut.
constexpr int64_t MONEY_GROUP_LIMIT = 200;

struct Params {
    std::string by;
    query_filters::QueryFilters filters;
    int64_t limit = 50;
    int64_t offset = 0;
};

// Names the selector field that splits the position or blind mode. Stakes has several such fields
// and must not be passed here, since anything but "position" gives the blind field.
std::string dimension(const std::string& by) { return by == "position" ? "position" : "recorded_big_blind"; }

// `mode()` turns this order into the sort order of the stakes groups, so moving a field changes
// which groups fall on a page.
constexpr std::string_view STAKES_FIELDS[] = {"game_kind", "small_blind", "big_blind", "small_bet",
                                              "big_bet",   "ante_amount", "ante_mode"};

// The breakdown's own group fields after the identity, with the row column
// each one is read from.
struct Mode {
    std::vector<std::pair<std::string, std::string>> fields;  // {group field, row column}
    // The ORDER BY list that numbers the groups. It has to name every grouping column, because a
    // tie would leave the row numbers, and with them the page borders, undefined.
    std::string order;
    bool stakes = false;
};

// Any name other than position or blind gets the stakes shape, so `read_params` must have refused
// unknown modes first.
Mode mode(const std::string& by) {
    Mode out;
    if (by == "position") {
        out.fields = {{"position", "position"}};
        // The sort expression comes before the identity, so groups run position by position across
        // accounts instead of account by account.
        out.order = facts::position_sort_sql("position") + ",position," + IDENTITY_COLUMNS + ",position";
    } else if (by == "blind") {
        out.fields = {{"recorded_big_blind", "big_blind"}};
        out.order = IDENTITY_COLUMNS + ",big_blind";
    } else {
        out.stakes = true;
        out.order = IDENTITY_COLUMNS;
        for (const auto field : STAKES_FIELDS) {
            const std::string name(field);
            // For example `small_blind` is read from `stakes_small_blind`, while `game_kind` keeps
            // its name. The prefix keeps the reported `big_blind` apart from the `big_blind`
            // column the result rows already have.
            const std::string column = name == "game_kind" ? name : "stakes_" + name;
            out.fields.emplace_back(name, column);
            out.order += "," + column;
        }
    }
    return out;
}

// A JSON null, and any type other than string or integer, binds as SQL NULL; `group_terms`
// compares with IS, so that still matches rows without a value.
core::SqlValue sql_value(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_integer()) return value.get<int64_t>();
    return nullptr;
}

// Any unit scale outside 1..2^53-1 among the rows.
const char* BAD_SCALE_SQL =
    "SUM(CASE WHEN typeof(unit_scale)!='integer' OR unit_scale<1 OR unit_scale>9007199254740991 THEN 1 ELSE 0 END)";
// The CASE has no ELSE, so hands without an issue give NULL and are not counted, and DISTINCT
// counts a hand once even if several of its rows are selected.
const char* ISSUE_HANDS_SQL = "COUNT(DISTINCT CASE WHEN metadata_issue=1 THEN hand_row_id END)";

// SUM over no rows is NULL, which arrives here as a JSON null, so an empty selection passes.
void refuse_bad_scales(const json& count) {
    if (count.is_number_integer() && count.get<int64_t>() > 0)
        throw AnalyticsError("Recorded stakes contain a unit scale beyond the exact supported range");
}

// An absent key leaves the default in place: the first 50 entries.
void read_page(const json& params, Params& out) {
    if (const auto it = params.find("limit"); it != params.end())
        out.limit = query_filters::integer(*it, "limit", 1, MAX_PAGE);
    if (const auto it = params.find("offset"); it != params.end())
        out.offset = query_filters::integer(*it, "offset", 0, MAX_SAFE_INTEGER);
}

// The last bound of a page, kept within the exact range.
int64_t page_end(const Params& params) {
    // Offset 100 with limit 50 gives 150. The test subtracts the limit from the maximum, so the
    // sum is formed only when it fits; otherwise the maximum itself is the bound.
    return params.offset > MAX_SAFE_INTEGER - params.limit ? MAX_SAFE_INTEGER : params.offset + params.limit;
}

// With `detail` set, the two keys that only the hand list understands, `group` and
// `include_review`, are accepted as well; a breakdown refuses them.
Params read_params(const json& params, bool detail) {
    if (!params.is_object()) throw AnalyticsError("Results parameters must be an object");
    // Unknown keys are gathered in a set first, so one error names them all, in sorted order.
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
    // A missing mode means position. One that is not a string becomes empty and fails the check
    // below with the same message as an unknown name.
    out.by = by == params.end() ? "position" : (by->is_string() ? by->get<std::string>() : "");
    if (out.by != "position" && out.by != "blind" && out.by != "stakes")
        throw AnalyticsError("Results by must be position, blind or stakes");
    out.filters = detail::report_filters(params);
    read_page(params, out);
    return out;
}

// The position column is asked for only when the breakdown groups by it.
scope_compiler::CompiledScope result_rows(const Params& params) {
    return detail::result_rows(params.filters, {.position = params.by == "position"});
}

// Appends `stakes_rows`: the reported stakes of each row of `source` (by
// default every result row) for its hand (null amounts and "unknown" unless a
// healthy record stands) and its game kind.
std::string append_stakes_rows(core::Connection& db, scope_compiler::CompiledScope& scope,
                               const std::function<void()>& check, const std::string& source = "result_rows") {
    if (check) check();
    // Both schemas are asserted before the text below names their tables.
    recorded_stakes::assert_schema(db, true);
    game_context::assert_schema(db);
    if (check) check();
    const auto projection = recorded_stakes::projection_sql("sh", "rs");
    std::string columns;
    // `projection.values` and `VALUE_FIELDS` are paired by index, so the two must keep the same
    // order.
    for (size_t i = 0; i < projection.values.size(); ++i)
        columns += "," + projection.values[i] + " AS stakes_" + std::string(recorded_stakes::VALUE_FIELDS[i]);
    // The text goes on from the WITH chain in `scope.sql`, which must already define `source`. The
    // context table is joined with LEFT JOIN, so a hand without a context row stays in the result.
    scope.sql += ", stakes_rows AS (SELECT r.*" + columns +
                 "," + game_context::kind_sql("gc", "sh.digest") + " AS game_kind," +
                 projection.unavailable + " AS metadata_issue FROM " + source + " r JOIN hands AS sh INDEXED BY hands_row_identity ON sh.id=r.hand_row_id" +
                 projection.join + " LEFT JOIN hand_game_context gc ON gc.hand_row_id=r.hand_row_id)";
    return "stakes_rows";
}

// `bb_net` divides each row's net by that row's own blind before adding. Nets of 300 at blind 100
// and -100 at blind 50 give 3 - 2 = 1 over 2 samples. `bb_samples` uses the same condition as
// `bb_net`, so a rate divides by exactly the rows that were added; with no such row `bb_net` is
// NULL.
std::string aggregates() {
    return "COUNT(*) AS hands, COUNT(net) AS known_net_hands, COUNT(won) AS known_won_hands, COUNT(invested) AS "
           "known_invested_hands, SUM(net) AS net, SUM(won) AS won, SUM(invested) AS invested, "
           "SUM(CASE WHEN net IS NOT NULL AND big_blind>0 THEN 1 ELSE 0 END) AS bb_samples, "
           "SUM(CASE WHEN net IS NOT NULL AND big_blind>0 THEN CAST(net AS REAL)/big_blind END) AS bb_net";
}

// The same metrics from the per-account money sums, whose rows each add
// `hands` participant rows with one big blind; every money column is known.
std::string summed_aggregates() {
    // A sums row with 40 hands, net 500 and blind 100 adds 40 to `hands` and `bb_samples` and 5.0
    // to `bb_net`. Dividing the summed net gives the same total as dividing row by row because its
    // hands share one blind.
    return "SUM(hands) AS hands, SUM(hands) AS known_net_hands, SUM(hands) AS known_won_hands, SUM(hands) AS "
           "known_invested_hands, SUM(net) AS net, SUM(won) AS won, SUM(invested) AS invested, "
           "SUM(CASE WHEN big_blind>0 THEN hands ELSE 0 END) AS bb_samples, "
           "SUM(CASE WHEN big_blind>0 THEN CAST(net AS REAL)/big_blind END) AS bb_net";
}

}  // namespace

namespace detail {

// Whether the money sums can stand for the selection's rows: their key
// holds every column these filters compare, and a hand has one row of a
// player and at most one of the hero, so its rows count distinct hands too.
bool summable(const query_filters::QueryFilters& f) {
    // The filters tested for absence here are the ones `summed_rows` does not apply. A filter
    // added to `QueryFilters` has to be refused here or compared there, otherwise the sums would
    // silently ignore it.
    return f.table_name.empty() && f.date_from.empty() && f.date_to.empty() && f.tag.empty() && f.q.empty() &&
           f.situation.is_null() && f.game_kind.empty() && f.tournament_id.empty() && !f.stakes &&
           (!f.player.empty() || f.hero_only.value_or(false));
}

// The selection's rows of the money sums as `summed_rows`, the account
// threshold counted over the whole selection as the rows' road counts it.
scope_compiler::CompiledScope summed_rows(const query_filters::QueryFilters& f, std::string_view table) {
    scope_compiler::CompiledScope out;
    std::string where = "1=1";
    // Column names come from this fixed list and are joined into the text, while the values are
    // bound, in the same order as their question marks.
    for (const auto& [column, value] :
         {std::pair{"room", &f.room}, {"player", &f.player}, {"family", &f.family}, {"variant", &f.variant},
          {"ruleset_id", &f.ruleset_id}, {"currency", &f.currency}, {"betting", &f.betting},
          {"position", &f.position}}) {
        if (value->empty()) continue;
        where += std::string(" AND ") + column + "=?";
        out.values.emplace_back(*value);
    }
    if (f.unit_scale) {
        where += " AND unit_scale=?";
        out.values.emplace_back(*f.unit_scale);
    }
    if (f.hero_only.value_or(false)) where += " AND hero=1";
    // A table name cannot be a bound parameter, so it is joined into the text; callers must pass a
    // fixed name, not request data.
    out.sql = "WITH selected_sums AS (SELECT * FROM " + std::string(table) + " WHERE " + where + ")";
    if (f.min_hands > 0) {
        // The window adds up hands over the account, leaving out betting, position and blind. With
        // `min_hands` 50, an account with rows of 30 and 25 hands reaches 55 and keeps both,
        // though neither row would pass alone.
        out.sql += ", summed_rows AS MATERIALIZED (SELECT * FROM (SELECT s.*, SUM(hands) OVER (PARTITION BY s.room,"
                   "s.family,s.variant,s.ruleset_id,s.currency,s.unit_scale,s.player) AS account_rows FROM "
                   "selected_sums s) WHERE account_rows>=?)";
        // Appended last because its question mark follows those of the WHERE clause.
        out.values.emplace_back(f.min_hands);
    } else {
        // Without a threshold the rows pass unchanged, under the same name, so callers need not
        // know which branch ran.
        out.sql += ", summed_rows AS MATERIALIZED (SELECT * FROM selected_sums)";
    }
    return out;
}

}  // namespace detail

namespace {

// The fields `net` and `won` give json_object('net',net,'won',won). Names are joined in unquoted
// as columns, so they must be fixed identifiers.
std::string json_object(const std::vector<std::string>& fields) {
    std::string sql = "json_object(";
    for (size_t i = 0; i < fields.size(); ++i) sql += (i ? ",'" : "'") + fields[i] + "'," + fields[i];
    return sql + ")";
}

std::vector<std::string> metric_fields() { return {std::begin(METRICS), std::end(METRICS)}; }

// Completes one group or money row in place: checks that its sums are integers or null, then adds
// the rate.
void money(json& row) {
    for (const char* field : {"net", "won", "invested"}) {
        const json& value = row[field];
        if (!value.is_null() && !value.is_number_integer())
            throw AnalyticsError("Results money must use exact integer source units");
    }
    // Keeps the type of `bb_net` a floating number even if its JSON text was written as a whole
    // one.
    if (row["bb_net"].is_number_integer()) row["bb_net"] = row["bb_net"].get<double>();
    // Must come before `safe`, which is what refuses a rate that is not finite.
    row["bb_per_100"] = rate(row["bb_net"], row["bb_samples"]);
    safe(row);
}

// An empty string passes; the limit only bounds the length from above.
bool text_field(const json& value) { return value.is_string() && value.get<std::string>().size() <= TEXT_LIMIT; }

// Parsed JSON holds nonnegative integers as unsigned, so the upper bound is compared in the
// value's own type. An unsigned value too large for int64_t turns negative in the first comparison
// and fails the minimum, which callers set to 0 or 1.
bool safe_integer(const json& value, int64_t minimum) {
    return value.is_number_integer() && !value.is_boolean() && value.get<int64_t>() >= minimum &&
           (value.is_number_unsigned() ? value.get<uint64_t>() <= static_cast<uint64_t>(MAX_SAFE_INTEGER)
                                       : value.get<int64_t>() <= MAX_SAFE_INTEGER);
}

std::string compact(const json& value) { return core::json_text(value, {.sort_keys = false}); }

// A selector may come as an object or as JSON text. Anything that is not a string passes through
// untouched, including the null that stands for a missing group, and is left to the selector
// checks to refuse.
json parse_group(const json& value) {
    if (!value.is_string()) return value;
    const auto& text = value.get_ref<const std::string&>();
    // The size is tested before parsing, so an oversized text costs no parse.
    if (text.size() > MAX_GROUP_BYTES) throw AnalyticsError("Results group is too large");
    try {
        return core::parse_strict_json(text);
    } catch (const std::exception&) {
        throw AnalyticsError("Results group must be valid closed JSON");
    }
}

// A validated copy of a schema-1 selector for the position or blind mode.
json position_selector(const json& value, const std::string& by) {
    // The keys must equal this set exactly: a missing field and an extra one are both refused.
    std::set<std::string> expected{"schema_version", "by", dimension(by)};
    for (const auto field : IDENTITY) expected.emplace(field);
    std::set<std::string> keys;
    if (value.is_object())
        for (const auto& [key, item] : value.items()) keys.insert(key);
    // The lookups below rely on this check. `value` is const, and reading an absent key of a const
    // object through `[]` is undefined behavior.
    if (!value.is_object() || keys != expected)
        throw AnalyticsError("Choose an exact results group from this breakdown");
    // The integer type is tested as well as the value because 1.0 compares equal to 1 in this JSON
    // library.
    if (!value["schema_version"].is_number_integer() || value["schema_version"] != 1 || value["by"] != by)
        throw AnalyticsError("Results group schema or mode does not match");
    std::vector<std::string_view> texts(std::begin(IDENTITY_TEXTS), std::end(IDENTITY_TEXTS));
    if (by == "position") texts.push_back("position");
    for (const auto field : texts)
        if (!text_field(value[std::string(field)]))
            throw AnalyticsError("Results group contains an invalid " + std::string(field));
    // These conversions to string cannot throw, since both fields have just passed as text.
    const std::string family = value["family"], betting = value["betting"];
    if (!safe_integer(value["unit_scale"], 1) || (family != "draw" && family != "draw_community") ||
        (betting != "limit" && betting != "pot_limit" && betting != "no_limit"))
        throw AnalyticsError("Results group contains an invalid game or money identity");
    // Zero is a valid recorded blind here, although such rows give no `bb_net` sample.
    if (by == "blind" && !safe_integer(value["recorded_big_blind"], 0))
        throw AnalyticsError("Results group requires a nonnegative recorded big blind");
    // `parse_group` limits only selectors sent as text; this applies the same limit to one that
    // came as an object.
    if (compact(value).size() > MAX_GROUP_BYTES) throw AnalyticsError("Results group is too large");
    return value;
}

// A validated copy of a schema-2 selector of the stakes mode.
json stakes_selector(const json& value) {
    // The key set is the identity plus all the stakes fields; null amounts still need their keys
    // present.
    std::set<std::string> expected{"schema_version", "by"};
    for (const auto field : IDENTITY) expected.emplace(field);
    for (const auto field : STAKES_FIELDS) expected.emplace(field);
    std::set<std::string> keys;
    if (value.is_object())
        for (const auto& [key, item] : value.items()) keys.insert(key);
    if (!value.is_object() || keys != expected || !value["schema_version"].is_number_integer() ||
        value["schema_version"] != 2 || value["by"] != "stakes")
        throw AnalyticsError("Choose an exact version-2 stakes Results group");
    for (const auto field : IDENTITY_TEXTS)
        if (!text_field(value[std::string(field)]))
            throw AnalyticsError("Results group contains an invalid " + std::string(field));
    const std::string family = value["family"];
    const json& kind = value["game_kind"];
    // Comparing the JSON value directly also refuses a kind that is not a string.
    if ((family != "draw" && family != "draw_community") ||
        (kind != "cash" && kind != "tournament" && kind != "unknown"))
        throw AnalyticsError("Results group contains an invalid game identity");
    // Betting, `unit_scale`, the amounts and the ante mode are not examined further here. They are
    // copied into a schema-1 stakes selector and passed to its parser, so a group and a stakes
    // filter follow the same rules. The parsed result is dropped.
    json stakes{{"schema_version", 1}};
    for (const char* field : {"room", "betting", "currency", "unit_scale"}) stakes[field] = value[field];
    for (const auto field : recorded_stakes::VALUE_FIELDS) stakes[std::string(field)] = value[std::string(field)];
    try {
        stakes_filters::parse_stakes_selector(stakes);
    } catch (const std::exception& error) {
        // Keeps the parser's message but changes the type, so callers meet one kind of error for a
        // bad group.
        throw AnalyticsError(error.what());
    }
    if (compact(value).size() > MAX_GROUP_BYTES) throw AnalyticsError("Results group is too large");
    return value;
}

// Each mode has its own selector schema, so a selector must be checked against the mode of the
// request. The `detail::` prefix is needed because the plain name would call this function again.
json group_selector(const json& raw, const std::string& by) {
    return by == "stakes" ? stakes_selector(parse_group(raw)) : detail::group_selector(raw, by);
}

// " AND <column> IS ?" for every field of a group's selector, its values
// appended. IS, so a null value selects exactly the rows recorded without
// one.
std::string group_terms(const json& group, const Mode& shape, const std::string& alias,
                        std::vector<core::SqlValue>& values) {
    // Terms and values are added in step, identity first, so the caller must place this text after
    // the question marks of the values already in the list.
    std::string out;
    for (const auto field : IDENTITY) {
        out += " AND " + alias + std::string(field) + " IS ?";
        values.push_back(sql_value(group[std::string(field)]));
    }
    // The value is looked up by the group's field name and compared with the row's column: by
    // blind, `big_blind IS ?` is bound to `recorded_big_blind`.
    for (const auto& [field, column] : shape.fields) {
        out += " AND " + alias + column + " IS ?";
        values.push_back(sql_value(group[field]));
    }
    return out;
}

// One page of a group's hands from its rows, newest first (the hand breaks
// ties of time), as `page`; LIMIT and OFFSET are bound after `values`. Every
// filter the money sums serve is a column of the row, and a row's time is
// its hand's, so the account's time-ordered read index answers it without
// touching the wide rows of the hands it passes over.
scope_compiler::CompiledScope hand_walk(const query_filters::QueryFilters& f, const json& group, const Mode& shape) {
    // Fits the position and blind modes only, whose columns are read straight from
    // `participant_facts`. The `stakes_` columns come from `append_stakes_rows`, so `hands` does
    // not call this for stakes.
    scope_compiler::CompiledScope out;
    std::string where = "1=1" + group_terms(group, shape, "p.", out.values);
    // The group's fields hold every other filter or contradict it (then the
    // sums count no hands and no page is read); by blind, position is not
    // one of them.
    if (!f.position.empty()) {
        where += " AND p.position=?";
        out.values.emplace_back(f.position);
    }
    if (f.hero_only.value_or(false)) where += " AND p.hero=1";
    // The complete-hand test sits inside the page, before LIMIT, so an incomplete hand does not
    // use up a place on it.
    out.sql = "WITH page AS (SELECT p.hand_row_id FROM participant_facts p WHERE " + where +
              " AND EXISTS (SELECT 1 FROM hands AS vh INDEXED BY hands_row_identity WHERE vh.id=p.hand_row_id AND "
              "vh.status='complete') ORDER BY julianday(p.timestamp) DESC, p.hand_row_id DESC LIMIT ? OFFSET ?)";
    return out;
}

// The part of the answer shared by a breakdown and its hand list. The filters are echoed after
// parsing, so a forced `hero_only` shows in them, in line with the "recorded_hero" perspective.
json envelope(const Params& params) {
    json out{{"schema_version", 1},
             {"by", params.by},
             {"filters", params.filters.to_json()},
             {"perspective", params.filters.player.empty() ? "recorded_hero" : "selected_player"},
             {"limit", params.limit},
             {"offset", params.offset}};
    if (params.by == "stakes") out["recorded_stakes_version"] = 1;
    return out;
}

}  // namespace

// Walks nested objects and arrays and throws at the first number outside the exact range on either
// side of zero, or not finite. Strings, booleans and nulls pass.
void safe(const json& value) {
    if (value.is_object() || value.is_array()) {
        for (const auto& item : value) safe(item);
    } else if (value.is_number_unsigned()) {
        // This branch has to come before the signed one: unsigned values also count as integers,
        // and a huge one read as int64_t would turn negative.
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

// Only a pointer to the connection is kept, so the connection must outlive this object.
ResultsReports::ResultsReports(core::Connection& db, std::function<void()> check)
    : db_(&db), check_(std::move(check)) {}

// One statement yields rows of three kinds: 0 is the header with the totals, 1 the page of groups,
// 2 the money groups. Reading them together takes all the totals from the same selection.
json ResultsReports::report(const json& params) const {
    check();
    const Params parsed = read_params(params, false);
    game_filters::assert_game_filter_storage(*db_, parsed.filters.to_json(), check_);
    const Mode shape = mode(parsed.by);
    // Every breakdown groups by columns of its sums' key: position and blind
    // by the money sums', stakes by those further keyed by the hand's game
    // kind and reported stakes.
    const bool summed = summable(parsed.filters) &&
                        (shape.stakes ? account_stakes::current(*db_) : account_money::current(*db_));
    // Both roads give a WITH chain and its bound values, so the text built below differs only in
    // the source name and a few expressions.
    auto scope = summed ? summed_rows(parsed.filters, shape.stakes ? "account_stakes_sums" : "account_money_sums")
                        : result_rows(parsed);
    // `account_stakes_sums` rows carry the stakes columns already; only the participant rows need
    // them joined on.
    const std::string source =
        summed ? "summed_rows" : shape.stakes ? append_stakes_rows(*db_, scope, check_) : "result_rows";
    // A summed row's hands are distinct (one row of a player per hand).
    const std::string issue_hands = summed ? "COALESCE(SUM(unavailable_hands),0)" : ISSUE_HANDS_SQL;
    const std::string issues = shape.stakes ? "," + issue_hands + " AS metadata_issue_hands" : "";
    const std::string metrics = summed ? summed_aggregates() : aggregates();
    // Participant rows need DISTINCT to count a hand once; sums rows can add their counts
    // directly.
    const std::string distinct_hands = summed ? "SUM(hands)" : "COUNT(DISTINCT hand_row_id)";
    const std::string player_hands = summed ? "SUM(hands)" : "COUNT(*)";
    const std::string known_net = summed ? "SUM(hands)" : "COUNT(net)";

    // `dims` is the select list and `dim_names` the GROUP BY list. By blind they are ",big_blind
    // AS recorded_big_blind" and ",big_blind".
    std::string dims, dim_names;
    std::vector<std::string> group_fields(std::begin(IDENTITY), std::end(IDENTITY));
    for (const auto& [field, column] : shape.fields) {
        dims += "," + column + (field == column ? "" : " AS " + field);
        dim_names += "," + column;
        group_fields.push_back(field);
    }
    std::vector<std::string> money_fields{"currency", "unit_scale", "distinct_hands"};
    for (const auto& field : metric_fields()) {
        group_fields.push_back(field);
        money_fields.push_back(field);
    }
    if (shape.stakes) {
        group_fields.push_back("metadata_issue_hands");
        money_fields.push_back("metadata_issue_hands");
    }

    std::string sql = scope.sql;
    // The window function runs after GROUP BY, so `ordinal` numbers the finished groups from 1,
    // and paging becomes a range of ordinals.
    sql += ", grouped AS (SELECT " + IDENTITY_COLUMNS + dims + "," + metrics + issues +
           ", row_number() OVER (ORDER BY " + shape.order + ") AS ordinal FROM " + source + " GROUP BY " +
           IDENTITY_COLUMNS + dim_names + ")";
    // Grouped by currency and unit scale because amounts in different currencies or units cannot
    // be added together.
    sql += ", money AS (SELECT currency,unit_scale," + distinct_hands + " AS distinct_hands," + metrics + issues +
           ", row_number() OVER (ORDER BY currency,unit_scale) AS ordinal FROM " + source +
           " GROUP BY currency,unit_scale)";
    // Totals over an empty selection are 0, as counts of no rows are.
    sql += " SELECT 0 AS kind, 0 AS ordinal, json_object('hands',(SELECT COALESCE(" + distinct_hands + ",0) FROM " +
           source + "),'player_hands',(SELECT COALESCE(" + player_hands + ",0) FROM " + source +
           "),'known_net_hands',(SELECT COALESCE(" + known_net + ",0) FROM " + source +
           "),'groups',(SELECT COUNT(*) FROM grouped),'money_groups',(SELECT COUNT(*) FROM money)";
    if (shape.stakes)
        sql += ",'metadata_issue_hands',(SELECT " + issue_hands + " FROM " + source + "),'bad_scales',(SELECT " +
               BAD_SCALE_SQL + " FROM " + source + ")";
    sql += ") AS doc";
    // The lower bound is exclusive: offset 100 and limit 50 read ordinals 101 to 150.
    sql += " UNION ALL SELECT 1, ordinal, " + json_object(group_fields) + " FROM grouped WHERE ordinal>? AND ordinal<=?";
    sql += " UNION ALL SELECT 2, ordinal, " + json_object(money_fields) + " FROM money WHERE ordinal<=?";
    // Puts the header first, which `read.at(0)` below depends on.
    sql += " ORDER BY 1, 2";
    // The bounds follow the scope's own values in the order of their question marks: offset, page
    // end, then the money group limit.
    auto values = scope.values;
    values.emplace_back(parsed.offset);
    values.emplace_back(page_end(parsed));
    values.emplace_back(MONEY_GROUP_LIMIT);

    const auto read = rows(*db_, sql, values, check_);
    // The header is present even for an empty selection, because its SELECT has no FROM and so
    // gives one row.
    const json& head = read.at(0);
    // Checked before any money row is turned into output, as one bad unit scale makes the whole
    // report fail.
    if (shape.stakes) refuse_bad_scales(head["bad_scales"]);
    json groups = json::array(), money_groups = json::array();
    for (size_t i = 1; i < read.size(); ++i) {
        // Copied because `money` and the steps below change the row.
        json row = read[i];
        money(row);
        // Only money rows have `distinct_hands`, so its presence tells the two kinds apart.
        if (row.contains("distinct_hands")) {
            // The row count has to be saved as `player_hands` before `hands` is overwritten with
            // the distinct count.
            row["player_hands"] = row["hands"];
            row["hands"] = row["distinct_hands"];
            row.erase("distinct_hands");
            money_groups.push_back(std::move(row));
        } else {
            // The selector is built from the row and then passed through the same check that
            // `hands` applies to it. A group that could not be selected again therefore fails the
            // report instead of being listed.
            json selector{{"schema_version", shape.stakes ? 2 : 1}, {"by", parsed.by}};
            for (const auto field : IDENTITY) selector[std::string(field)] = row[std::string(field)];
            for (const auto& [field, column] : shape.fields) selector[field] = row[field];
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
    if (shape.stakes) out["summary"]["metadata_issue_hands"] = head["metadata_issue_hands"];
    // True whenever the page is not the whole list, including the last page: with 120 groups and
    // limit 50, offset 100 returns 20 groups and is still marked.
    out["truncated"] = parsed.offset > 0 || total > static_cast<int64_t>(groups.size());
    safe(out);
    check();
    return out;
}

// Finds the group's total first and its page of hands second, either from the account sums and a
// walk over the participant rows, or from the selected rows themselves.
json ResultsReports::hands(const json& params) const {
    check();
    const Params parsed = read_params(params, true);
    hand_review::review_requested(params);
    game_filters::assert_game_filter_storage(*db_, parsed.filters.to_json(), check_);
    // A missing group becomes a JSON null, which the selector check refuses with its usual
    // message.
    const auto found = params.find("group");
    const json group = group_selector(found == params.end() ? json() : *found, parsed.by);
    const Mode shape = mode(parsed.by);

    // The narrowed filters only reduce the rows read; `group_terms` still does the exact matching.
    // The answer echoes `parsed`, so the caller sees the filters as sent and parsed.
    Params narrowed = parsed;
    narrowed.filters = detail::group_filters(parsed.filters, group);

    auto scope = result_rows(narrowed);
    const std::string source = shape.stakes ? append_stakes_rows(*db_, scope, check_) : "result_rows";
    // Building this text also appends the group's values to `scope.values`, so it must be done
    // before anything is bound, and the text must directly follow `scope.sql`.
    const std::string matched = ", matched AS (SELECT DISTINCT hand_row_id FROM " + source + " WHERE 1=1" +
                                group_terms(group, shape, "", scope.values) + ")";

    check();
    int64_t total = 0;
    // Stakes is left out because the page walk reads `participant_facts`, which is not where the
    // reported stakes come from.
    const bool summed = !shape.stakes && summable(parsed.filters) && account_money::current(*db_);
    if (summed) {
        // A group's rows are its hands (one row of a player per hand).
        auto summed_scope = summed_rows(parsed.filters);
        // The sums are filtered by the request's own filters, not the narrowed ones, so the
        // threshold is counted over the full selection and the group picked out afterwards.
        const std::string where = group_terms(group, shape, "", summed_scope.values);
        detail::overflow_guarded([&] {
            auto statement =
                db_->prepare(summed_scope.sql + " SELECT COALESCE(SUM(hands),0) FROM summed_rows WHERE 1=1" + where);
            detail::bind_all(statement, summed_scope.values);
            if (statement.step()) total = statement.column_int64(0);
        });
    } else {
        // A count of its own, so the total is right even when the offset lies beyond the last hand
        // and the page is empty.
        auto statement = db_->prepare(scope.sql + matched + " SELECT COUNT(*) FROM matched");
        for (size_t i = 0; i < scope.values.size(); ++i) statement.bind(static_cast<int>(i + 1), scope.values[i]);
        if (statement.step()) total = statement.column_int64(0);
    }
    check();
    json ids = json::array(), hands = json::array();
    // Shared by both roads. `ids` and `hands` grow together, so equal positions name the same
    // hand; the id is copied before the row is moved away.
    const auto read_page_rows = [&](core::Statement& statement) {
        while (statement.step()) {
            json row = queries::row_view(statement);
            ids.push_back(row["id"]);
            hands.push_back(std::move(row));
            check();
        }
    };
    if (summed) {
        // The sums said how many hands the group holds; when it holds any,
        // the account passed the threshold and every filter compares a
        // column of the group's rows. The page then walks the account's
        // rows newest first and stops at its end, instead of selecting and
        // sorting all of them.
        if (total > parsed.offset) {
            auto walk = hand_walk(parsed.filters, group, shape);
            // The order is stated again because a join does not promise to keep the order of the
            // `page` table.
            auto statement = db_->prepare(walk.sql + " " + queries::row_sql(true) +
                                          "JOIN page m ON m.hand_row_id=h.id ORDER BY julianday(h.timestamp) DESC, "
                                          "h.id DESC");
            // The order of binding follows the text: LIMIT and OFFSET sit inside `page`, ahead of
            // the player that `row_sql(true)` expects.
            int index = detail::bind_all(statement, walk.values);
            statement.bind(index++, parsed.limit);
            statement.bind(index++, parsed.offset);
            statement.bind(index++, group["player"].get<std::string>());
            read_page_rows(statement);
        }
    } else {
        auto statement = db_->prepare(scope.sql + matched + " " + queries::row_sql(true) +
                                      "JOIN matched m ON m.hand_row_id=h.id ORDER BY julianday(h.timestamp) DESC, "
                                      "h.id DESC LIMIT ? OFFSET ?");
        // Here LIMIT and OFFSET close the statement, so the player is bound before them, the
        // reverse of the walk above.
        int index = 1;
        for (const auto& value : scope.values) statement.bind(index++, value);
        statement.bind(index++, group["player"].get<std::string>());
        statement.bind(index++, parsed.limit);
        statement.bind(index++, parsed.offset);
        read_page_rows(statement);
    }
    json out = envelope(parsed);
    out["group"] = group;
    out["ids"] = ids;
    out["hands"] = hands;
    out["total"] = total;
    out["truncated"] = parsed.offset > 0 || total > static_cast<int64_t>(hands.size());
    // Runs once the page is complete, and before `safe`, so whatever it adds is checked for range
    // too.
    out = hand_review::decorate_result(*db_, std::move(out), params, group["player"].get<std::string>(), check_);
    safe(out);
    check();
    return out;
}

// Lists the distinct recorded stakes of the selected hands, each with its hand count and a
// selector that can serve as the `stakes` filter.
json ResultsReports::stakes_inventory(const json& params) const {
    check();
    if (!params.is_object()) throw AnalyticsError("Stakes inventory parameters must be an object");
    for (const auto& [key, value] : params.items())
        if (!query_filters::is_filter_key(key) && key != "expected_dataset" && key != "expected_database_epoch" &&
            key != "limit" && key != "offset")
            throw AnalyticsError("Unknown stakes inventory parameters");
    // A valid current choice is checked and then dropped, so the options are
    // never narrowed by it.
    if (const auto it = params.find("stakes"); it != params.end()) stakes_filters::parse_stakes_selector(*it);
    json filter_values = query_filters::filter_subset(params);
    filter_values.erase("stakes");
    Params parsed;
    parsed.by = "stakes";
    // Parsed directly and not through `report_filters`, so without a player the options are not
    // limited to the recorded hero.
    parsed.filters = query_filters::QueryFilters::parse(filter_values);
    read_page(params, parsed);
    safe(parsed.filters.to_json());
    game_filters::assert_game_filter_storage(*db_, parsed.filters.to_json(), check_);

    // Used as select list, GROUP BY and ORDER BY at once, so each option has a unique place in the
    // order and pages do not overlap.
    const std::string fields = "room,betting,currency,unit_scale,stakes_small_blind,stakes_big_blind,"
                               "stakes_small_bet,stakes_big_bet,stakes_ante_amount,stakes_ante_mode";
    std::string sql;
    std::vector<core::SqlValue> values;
    // Unfiltered, the hand counts kept per key answer when they are current;
    // they hold a bad unit scale exactly when some hand does.
    if (parsed.filters == query_filters::QueryFilters::parse(json::object()) && inventory_sums::current(*db_)) {
        // `append_stakes_rows` makes these checks on the other road; it is not called here, so
        // they are repeated.
        recorded_stakes::assert_schema(*db_, true);
        game_context::assert_schema(*db_);
        // The columns are renamed with the `stakes_` prefix, so the final SELECT below fits both
        // roads. This road binds no values before the page bounds.
        std::string columns = "room,betting,currency,unit_scale";
        for (const auto field : recorded_stakes::VALUE_FIELDS)
            columns += "," + std::string(field) + " AS stakes_" + std::string(field);
        sql = "WITH options AS (SELECT " + fields + ",hands,unavailable_hands AS metadata_issue_hands,row_number() "
              "OVER (ORDER BY " + fields + ") AS ordinal FROM (SELECT " + columns + ",hands,unavailable_hands FROM "
              "stakes_inventory_sums))";
        sql += " SELECT 0 AS kind, 0 AS ordinal, json_object('total',(SELECT COUNT(*) FROM options),'bad_scales',"
               "(SELECT " + std::string(BAD_SCALE_SQL) + " FROM stakes_inventory_sums)) AS doc";
    } else {
        // Every selected row is read once, straight into the distinct hands.
        auto scope = detail::result_rows(parsed.filters, {.copied = false, .complete = false});
        // An option counts hands, and a hand's stakes do not depend on which
        // of its players selected it: each hand's stakes (and status) are
        // read once, not once per participant row. The hands keep every
        // selected row's unit scale, so they hold a bad one exactly when the
        // rows do.
        scope.sql += ", inventory_rows AS MATERIALIZED (SELECT DISTINCT hand_row_id,room,betting,currency,unit_scale "
                     "FROM result_rows), inventory_hands AS MATERIALIZED (SELECT * FROM inventory_rows i WHERE " +
                     detail::complete_hand("i") + ")";
        // The returned name is not needed, as the text below names `stakes_rows` itself. The call
        // must come before `scope.sql` is copied, since it extends that text.
        append_stakes_rows(*db_, scope, check_, "inventory_hands");
        sql = scope.sql;
        values = scope.values;
        sql += ", options AS (SELECT " + fields + ",COUNT(DISTINCT hand_row_id) AS hands," + ISSUE_HANDS_SQL +
               " AS metadata_issue_hands, row_number() OVER (ORDER BY " + fields + ") AS ordinal FROM stakes_rows "
               "GROUP BY " + fields + ")";
        sql += " SELECT 0 AS kind, 0 AS ordinal, json_object('total',(SELECT COUNT(*) FROM options),'bad_scales',"
               "(SELECT " + std::string(BAD_SCALE_SQL) + " FROM inventory_hands)) AS doc";
    }
    sql += " UNION ALL SELECT 1, ordinal, json_object('room',room,'betting',betting,'currency',currency,'unit_scale',"
           "unit_scale,'small_blind',stakes_small_blind,'big_blind',stakes_big_blind,'small_bet',stakes_small_bet,"
           "'big_bet',stakes_big_bet,'ante_amount',stakes_ante_amount,'ante_mode',stakes_ante_mode,'hands',hands,"
           "'metadata_issue_hands',metadata_issue_hands) FROM options WHERE ordinal>? AND ordinal<=? ORDER BY 1, 2";
    values.emplace_back(parsed.offset);
    values.emplace_back(page_end(parsed));
    const auto read = rows(*db_, sql, values, check_);
    const json& head = read.at(0);
    // Done before the options are built, so no selector is made from a selection with an unusable
    // unit scale.
    refuse_bad_scales(head["bad_scales"]);
    json options = json::array();
    for (size_t i = 1; i < read.size(); ++i) {
        const json& row = read[i];
        json selector{{"schema_version", 1}};
        for (const char* field : {"room", "betting", "currency", "unit_scale"}) selector[field] = row[field];
        for (const auto field : recorded_stakes::VALUE_FIELDS) selector[std::string(field)] = row[std::string(field)];
        // Each option goes through the filter's own parser and is returned in its normalized form,
        // so what is offered is what the filter accepts.
        const auto exact = stakes_filters::parse_stakes_selector(selector);
        options.push_back({{"selector", exact->to_json()},
                           {"hands", row["hands"]},
                           {"metadata_issue_hands", row["metadata_issue_hands"]}});
    }
    json filters = parsed.filters.to_json();
    // Set to null rather than left as parsed, to show that the list was not narrowed by a current
    // choice.
    filters["stakes"] = nullptr;
    const int64_t total = head["total"];
    json out{{"schema_version", 1},
             {"recorded_stakes_version", 1},
             {"filters", filters},
             {"options", options},
             {"total", total},
             {"limit", parsed.limit},
             {"offset", parsed.offset},
             {"truncated", parsed.offset > 0 || total > static_cast<int64_t>(options.size())}};
    safe(out);
    check();
    return out;
}

// The series object is made for this one call and shares the connection and the check callback.
json ResultsReports::series(const json& params) const {
    return result_series::ResultsSeries(*db_, check_).report(params);
}

json ResultsReports::series_hands(const json& params) const {
    return result_series::ResultsSeries(*db_, check_).hands(params);
}

namespace detail {

// With no player given, `hero_only` becomes true even if the request set it to false.
query_filters::QueryFilters report_filters(const json& params) {
    auto filters = query_filters::QueryFilters::parse(query_filters::filter_subset(params));
    // Without a selected player the report is always the recorded hero's.
    if (filters.player.empty()) filters.hero_only = true;
    safe(filters.to_json());
    return filters;
}

// Compiles the filters and adds the stages `validated`, optionally `counted`, and finally
// `result_rows`, the name the callers read from.
scope_compiler::CompiledScope result_rows(const query_filters::QueryFilters& selected, const Stage& stage) {
    query_filters::QueryFilters filters = selected;
    // The threshold is taken away from the compiler because it is applied below, over the
    // validated rows.
    filters.min_hands = 0;
    scope_compiler::ScopeOptions options;
    std::set<std::string> projection(stage.extra);
    for (const auto field : IDENTITY) projection.emplace(field);
    for (const char* field : {"net", "won", "invested", "big_blind", "timestamp", "hand_row_id"})
        projection.emplace(field);
    if (stage.position) projection.emplace("position");
    options.projection = projection;
    options.derived = stage.derived;
    options.identities = stage.identities;
    // The stages below name their columns, so the chain's hand_id (a lookup
    // into the wide hand row for every participant row) is never read.
    options.hand_id = false;
    options.folded = true;
    auto scope = scope_compiler::compile_plain(filters, options);
    // Only the named columns: the chain's own hand_id reads the wide hand row.
    std::string columns = "e.player";
    // `e.player` already leads the list, so it is skipped here to avoid selecting the column
    // twice.
    for (const auto& name : projection)
        if (name != "player") columns += ",e." + name;
    for (const auto& name : stage.derived) columns += ",e." + name;
    // Used once: folded into the next stage rather than copied.
    scope.sql += ", validated AS NOT MATERIALIZED (SELECT " + columns + " FROM eligible e";
    // With a threshold the complete-hand test is applied even if the stage did not ask for it, so
    // incomplete hands never count toward an account's minimum.
    if (stage.complete || selected.min_hands > 0) scope.sql += " WHERE " + complete_hand("e");
    scope.sql += ")";
    const std::string copy = stage.copied ? "MATERIALIZED" : "NOT MATERIALIZED";
    // The threshold counts each account's whole selection, before any
    // breakdown, so a group's hand page sees exactly the listed accounts.
    if (selected.min_hands > 0) {
        scope.sql += ", counted AS (SELECT v.*, COUNT(*) OVER (PARTITION BY v.room,v.family,v.variant,v.ruleset_id,"
                     "v.currency,v.unit_scale,v.player) AS account_rows FROM validated v), result_rows AS " +
                     copy + " (SELECT * FROM counted WHERE account_rows>=?)";
        // The threshold's question mark comes last in the chain, so its value is appended after
        // those of the compiled filters.
        scope.values.emplace_back(selected.min_hands);
    } else {
        scope.sql += ", result_rows AS " + copy + " (SELECT * FROM validated)";
    }
    return scope;
}

// Fills filters the caller left empty from the group. A filter already set is kept even if the
// group contradicts it; the group's own terms then match no row.
query_filters::QueryFilters group_filters(query_filters::QueryFilters f, const json& group) {
    for (const auto& [field, value] : {std::pair{"room", &f.room}, {"player", &f.player}, {"family", &f.family},
                                       {"variant", &f.variant}, {"ruleset_id", &f.ruleset_id},
                                       {"currency", &f.currency}, {"betting", &f.betting}, {"position", &f.position}}) {
        const json& wanted = group.contains(field) ? group[field] : json();
        // The threshold counts an account over all betting kinds and positions, so narrowing by
        // these first would count too few. With a minimum of 50 and 30 of an account's 70 hands on
        // the chosen position, the account would drop out although it was listed.
        const bool splits = std::string_view(field) == "betting" || std::string_view(field) == "position";
        if (wanted.is_string() && value->empty() && (!splits || f.min_hands == 0)) *value = wanted.get<std::string>();
    }
    if (!f.unit_scale && group["unit_scale"].is_number_integer()) f.unit_scale = group["unit_scale"].get<int64_t>();
    return f;
}

// `row` is the alias of a table with a `hand_row_id`. EXISTS tests the hand without joining it, so
// it cannot multiply rows.
std::string complete_hand(std::string_view row) {
    return "EXISTS (SELECT 1 FROM hands AS vh INDEXED BY hands_row_identity WHERE vh.id=" + std::string(row) +
           ".hand_row_id AND vh.status='complete')";
}

// SQLite numbers parameters from 1. The returned index is the next free one, so a caller can go on
// binding after the list.
int bind_all(core::Statement& statement, const std::vector<core::SqlValue>& values) {
    int index = 1;
    for (const auto& value : values) statement.bind(index++, value);
    return index;
}

// SQLite's SUM raises an error when an integer total leaves 64 bits. It is recognized by its
// message text and turned into a report error; other database errors are passed on unchanged.
void overflow_guarded(const std::function<void()>& body) {
    try {
        body();
    } catch (const core::SqliteError& error) {
        if (std::string_view(error.what()).find("integer overflow") != std::string_view::npos)
            throw AnalyticsError("Results totals exceed the exact supported integer range");
        throw;
    }
}

// Reads the last column of each row as a JSON document; columns before it, such as kind and
// ordinal, serve only for sorting. The check runs before, after each row and at the end, so a long
// read can be interrupted if it throws.
std::vector<json> rows(core::Connection& db, const std::string& sql, const std::vector<core::SqlValue>& values,
                       const Check& check) {
    if (check) check();
    std::vector<json> out;
    overflow_guarded([&] {
        auto statement = db.prepare(sql);
        bind_all(statement, values);
        while (statement.step()) {
            out.push_back(json::parse(statement.column_text(statement.column_count() - 1)));
            if (check) check();
        }
    });
    if (check) check();
    return out;
}

json group_selector(const json& raw, const std::string& by) { return position_selector(parse_group(raw), by); }

// Big blinds per 100 hands, to two decimals, or null without samples. For example 12.5 over 400
// samples is 3.125, which becomes 3.12.
json rate(const json& bb_net, const json& bb_samples) {
    if (!bb_samples.is_number_integer() || bb_samples.get<int64_t>() == 0 || bb_net.is_null()) return nullptr;
    const double value = bb_net.get<double>() / static_cast<double>(bb_samples.get<int64_t>()) * 100.0;
    // Returned as it is, so that `safe` refuses it later instead of the rounding hiding it.
    if (!std::isfinite(value)) return value;
    // printf rounds the exact binary value, ties to even.
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return std::strtod(text, nullptr);
}

}  // namespace detail

}  // namespace qm::results
