/*
 * Writes the SQL for a decision's remaining cashflow, runs one grouped statement over a prepared
 * view, and turns the rows into a checked packet. cashflow_summary appends a `cashflow_rows` stage
 * to the caller's chain, collects the rows and hands them to format_cashflow_groups, which passes
 * each row through format_big_blinds. The SQL text and the formatters are tied by column names: an
 * alias written in one is the key looked up in the other. A bad row throws instead of being
 * dropped, so a caller gets a whole packet or none.
 */
#include "quill_mark/research/research_cashflow.hpp"

#include <algorithm>
#include <cmath>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/research/event_context.hpp"

namespace qm::research_cashflow {

using nlohmann::json;

namespace {

constexpr const char* NOT_A_DIMENSION = "Choose a recorded research dimension";
constexpr const char* UNBOUNDED_BUCKETS = "Cashflow groups require bounded visible research buckets";
constexpr const char* EXACT_RANGE = "Recorded decision cashflow exceeds the supported exact amount range";
constexpr const char* AVERAGE_UNAVAILABLE = "Recorded decision cashflow average is unavailable";
constexpr const char* COVERAGE_DISAGREES = "Recorded money and BB cashflow coverage disagree";
constexpr const char* BB_NOT_RECONCILED = "Recorded BB cashflow coverage does not reconcile";
constexpr const char* BB_UNAVAILABLE = "Recorded BB cashflow summary is unavailable";
constexpr const char* BB_RANGE = "Recorded BB cashflow exceeds the supported approximate amount range";

// One placeholder is bound per visible bucket, so this also caps how many parameters the bucket
// list adds to the statement.
constexpr std::size_t MAX_VISIBLE = 100;
constexpr std::size_t MAX_BUCKET_CHARS = 2000;
// 32 units in the last place of 1.0.
const double TOLERANCE = std::ldexp(1.0, -47);

// Calling an empty std::function throws std::bad_function_call, and the public functions default
// to an empty Check, hence the test.
void run(const Check& check) {
    if (check) check();
}

// Must run before any SQL is built from the dimension, because cashflow_summary writes that name
// into the statement text unquoted.
void require_dimension(std::string_view dimension) {
    if (!event_context::is_dimension(dimension)) throw core::ValueError(NOT_A_DIMENSION);
}

using core::member;

// An integer (never a real that happens to be whole) within +-MAX_SAFE.
bool exact(const json& value, int64_t lowest = -MAX_SAFE) {
    // nlohmann reports unsigned numbers as integers too, so they are handled first: read as
    // int64_t, a value above the signed range would turn negative.
    if (value.is_number_unsigned()) return value.get<uint64_t>() <= static_cast<uint64_t>(MAX_SAFE);
    if (!value.is_number_integer()) return false;
    const int64_t number = value.get<int64_t>();
    return number >= lowest && number <= MAX_SAFE;
}

// Integers pass as well as reals; NaN and infinities do not.
bool bounded_real(const json& value) {
    if (!value.is_number()) return false;
    const double number = value.get<double>();
    return std::isfinite(number) && std::fabs(number) <= static_cast<double>(MAX_SAFE);
}

// The length limit counts decoded characters, not bytes, and text that does not decode is refused.
bool bounded_buckets(const json& buckets) {
    if (!buckets.is_array() || buckets.size() > MAX_VISIBLE) return false;
    return std::all_of(buckets.begin(), buckets.end(), [](const json& bucket) {
        if (!bucket.is_string()) return false;
        const auto decoded = core::decode_utf8(bucket.get_ref<const std::string&>());
        return decoded && decoded->size() <= MAX_BUCKET_CHARS;
    });
}

// Whatever is not an integer, a real or text becomes JSON null, so the formatters treat it as an
// absent value.
json to_json(const core::SqlValue& value) {
    if (const auto* number = std::get_if<int64_t>(&value)) return *number;
    if (const auto* real = std::get_if<double>(&value)) return *real;
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    return nullptr;
}

// The range check comes first in the callers; these two helpers only keep null as null and fix the
// number type.
json integer_or_null(const json& value) { return value.is_null() ? json() : json(value.get<int64_t>()); }
json real_or_null(const json& value) { return value.is_null() ? json() : json(value.get<double>()); }

}  // namespace

std::string remaining_net_sql(std::string_view participant, std::string_view decision) {
    // The aliases are fixed in the text below and not substituted, so any other name must be
    // refused here.
    if (participant != "p" || decision != "d") {
        throw core::ValueError("Cashflow expressions require the normalized fact aliases");
    }
    // The starting stack is read only from valid JSON (CASE orders the tests).
    const std::string start = "json_extract(p.data,'$.starting_stack')";
    // Adds net to the starting stack and subtracts the stack before the decision: start 1000, net
    // -200 and 900 before give -100. `IS NOT 1` also catches a NULL data column, where json_valid
    // yields NULL. A starting stack that is missing, negative or not an integer matches no branch,
    // and such a CASE yields NULL, not 0.
    return "(CASE WHEN typeof(p.net)<>'integer' OR typeof(d.stack_before)<>'integer' OR d.stack_before<0 OR "
           "json_valid(p.data) IS NOT 1 THEN NULL WHEN json_type(p.data,'$.starting_stack') IS 'integer' AND " +
           start + ">=0 THEN p.net+" + start + "-d.stack_before END)";
}

std::string remaining_net_from_reads_sql() {
    // Only NULL is tested for the starting stack here, so the joined row must already hold a
    // checked integer or NULL.
    return "(CASE WHEN typeof(pc.net)<>'integer' OR typeof(d.stack_before)<>'integer' OR d.stack_before<0 OR "
           "pc.starting_stack IS NULL THEN NULL ELSE pc.net+pc.starting_stack-d.stack_before END)";
}

std::string big_blind_aggregates_sql() {
    const std::string safe = std::to_string(MAX_SAFE);
    // The typeof test makes this false for a NULL net, not NULL, so `NOT` of it is true and the
    // decision is counted as missing cashflow.
    const std::string cash = "(typeof(remaining_net)='integer' AND remaining_net BETWEEN -" + safe + " AND " + safe + ")";
    // The lower bound of 1 keeps a zero blind out of the division.
    const std::string blind = "(typeof(cashflow_big_blind)='integer' AND cashflow_big_blind BETWEEN 1 AND " + safe + ")";
    // Each decision in its own big blinds, before any aggregate.
    const std::string value =
        "(CASE WHEN " + cash + " AND " + blind + " THEN CAST(remaining_net AS REAL)/cashflow_big_blind END)";
    // Every row falls into one of three classes: known, no usable cash, or cash without a usable
    // blind; so the three counts add up to COUNT(*). The cast avoids integer division: a net of
    // 150 at blind 100 is 1.5, not 1. Nets of 300 at blinds 100 and 200 give 3.0 and 1.5, average
    // 2.25.
    return "COUNT(*) AS bb_decision_count,COUNT(" + value + ") AS bb_known_decisions,COUNT(CASE WHEN NOT " + cash +
           " THEN 1 END) AS bb_missing_cashflow_decisions,COUNT(CASE WHEN " + cash + " AND NOT " + blind +
           " THEN 1 END) AS bb_unavailable_blind_decisions,SUM(" + value + ") AS bb_sum,AVG(" + value +
           ") AS bb_average,MIN(" + value + ") AS bb_minimum,MAX(" + value + ") AS bb_maximum";
}

json format_big_blinds(json& row, std::optional<int64_t> decision_count) {
    // The values are copied out before the erase below, because the caller's row loses these
    // members even when a later check throws.
    json taken = json::object();
    for (const auto key : BB_COUNTS) taken[std::string(key)] = member(row, key);
    for (const auto key : BB_FLOATS) taken[std::string(key)] = member(row, key);
    if (row.is_object()) {
        for (const auto key : BB_COUNTS) row.erase(std::string(key));
        for (const auto key : BB_FLOATS) row.erase(std::string(key));
    }
    for (const auto key : BB_COUNTS) {
        if (!exact(taken[std::string(key)], 0)) throw core::AnalyticsError(BB_NOT_RECONCILED);
    }
    const int64_t count = taken["bb_decision_count"].get<int64_t>();
    const int64_t known = taken["bb_known_decisions"].get<int64_t>();
    const int64_t missing = taken["bb_missing_cashflow_decisions"].get<int64_t>();
    const int64_t unavailable = taken["bb_unavailable_blind_decisions"].get<int64_t>();
    // Ten decisions reconcile as, say, 7 known, 2 missing and 1 without a blind. Each count is at
    // most MAX_SAFE, so the sum of three cannot overflow int64_t.
    if (count != known + missing + unavailable || (decision_count && *decision_count != count)) {
        throw core::AnalyticsError(BB_NOT_RECONCILED);
    }
    for (const auto key : BB_FLOATS) {
        // SQL aggregates over no value are NULL, so all four amounts must be null when nothing is
        // known and present otherwise.
        if (taken[std::string(key)].is_null() != (known == 0)) throw core::AnalyticsError(BB_UNAVAILABLE);
    }
    if (known > 0) {
        for (const auto key : BB_FLOATS) {
            if (!bounded_real(taken[std::string(key)])) throw core::AnalyticsError(BB_RANGE);
        }
        const double average = taken["bb_average"].get<double>();
        const double minimum = taken["bb_minimum"].get<double>();
        const double maximum = taken["bb_maximum"].get<double>();
        // Rounding can push a floating average just past the minimum or maximum. The slack grows
        // with the largest magnitude: with 1000 it is 1000 * 2^-47, about 7e-12.
        const double tolerance =
            TOLERANCE * std::max({1.0, std::fabs(average), std::fabs(minimum), std::fabs(maximum)});
        if (minimum > maximum || average < minimum - tolerance || average > maximum + tolerance) {
            throw core::AnalyticsError(BB_RANGE);
        }
    }
    return {{"schema_version", 1},
            {"basis", "canonical_hand_big_blind"},
            {"approximate", true},
            {"decision_count", count},
            {"known_decisions", known},
            {"unknown_decisions", missing + unavailable},
            {"missing_cashflow_decisions", missing},
            {"unavailable_blind_decisions", unavailable},
            {"sum", real_or_null(taken["bb_sum"])},
            {"average", real_or_null(taken["bb_average"])},
            {"minimum", real_or_null(taken["bb_minimum"])},
            {"maximum", real_or_null(taken["bb_maximum"])}};
}

json format_cashflow_groups(const std::vector<json>& rows, std::string_view dimension, const Check& check) {
    require_dimension(dimension);
    json groups = json::array();
    std::size_t seen = 0;
    for (const json& source : rows) {
        run(check);
        // format_big_blinds erases members from its argument, so it gets a copy and the caller's
        // rows stay whole.
        json row = source;
        // The two counts always exist; the amounts are null without a known decision.
        for (const char* key : {"decision_count", "known_decisions"}) {
            // A negative count passes this test but fails below, where it would have to equal
            // counts already checked as non-negative.
            if (!exact(member(row, key))) throw core::AnalyticsError(EXACT_RANGE);
        }
        for (const char* key : {"net_sum", "net_min", "net_max"}) {
            const json& value = member(row, key);
            if (!value.is_null() && !exact(value)) throw core::AnalyticsError(EXACT_RANGE);
        }
        // This reference is read again after the big-blind members are erased; a json object is a
        // std::map, whose other entries stay in place.
        const json& average = member(row, "net_average");
        if (!average.is_null() && !bounded_real(average)) throw core::AnalyticsError(AVERAGE_UNAVAILABLE);
        const int64_t decisions = row["decision_count"].get<int64_t>();
        const int64_t known = row["known_decisions"].get<int64_t>();
        const int64_t unknown = decisions - known;
        json big_blinds = format_big_blinds(row, decisions);
        // The two coverages are counted separately and must agree: with 10 decisions and 8 known
        // nets, missing must be 2, and known plus blindless, say 7 + 1, must be 8.
        if (big_blinds["missing_cashflow_decisions"].get<int64_t>() != unknown ||
            big_blinds["known_decisions"].get<int64_t>() + big_blinds["unavailable_blind_decisions"].get<int64_t>() !=
                known) {
            throw core::AnalyticsError(COVERAGE_DISAGREES);
        }
        // Rows past the limit are still validated and counted, but not returned; the 301st is what
        // sets `truncated`.
        if (++seen > static_cast<std::size_t>(MAX_GROUPS)) continue;
        json group = {{"bucket", member(row, "bucket")}};
        for (const auto field : GROUP_FIELDS) group[std::string(field)] = member(row, field);
        group["decision_count"] = decisions;
        group["known_decisions"] = known;
        group["unknown_decisions"] = unknown;
        group["net_sum"] = integer_or_null(member(row, "net_sum"));
        group["net_min"] = integer_or_null(member(row, "net_min"));
        group["net_max"] = integer_or_null(member(row, "net_max"));
        group["net_average"] = real_or_null(average);
        group["big_blinds"] = std::move(big_blinds);
        groups.push_back(std::move(group));
    }
    run(check);
    const bool truncated = seen > static_cast<std::size_t>(MAX_GROUPS);
    return {{"schema_version", 2},
            {"dimension", std::string(dimension)},
            {"groups", std::move(groups)},
            {"truncated", truncated},
            {"basis", BASIS}};
}

json cashflow_summary(core::Connection& db, const ViewSource& view, const Check& check) {
    require_dimension(view.dimension);
    run(check);
    // A JSON null means no bucket restriction, the same as a null pointer; an empty array means
    // nothing is visible and needs no statement.
    const json* visible = view.visible_buckets && !view.visible_buckets->is_null() ? view.visible_buckets : nullptr;
    if (visible && !bounded_buckets(*visible)) throw core::ValueError(UNBOUNDED_BUCKETS);
    if (visible && visible->empty()) return format_cashflow_groups({}, view.dimension, check);

    // The dimension is a closed research id, so it is written as a column name.
    const std::string bucket(view.dimension);
    std::string fields;
    for (const auto field : GROUP_FIELDS) fields += "," + std::string(field);
    // The rows are taken once: the remaining net is an expression over the
    // facts, and every aggregate below reads it again.
    std::string sql(view.sql);
    sql += ",cashflow_rows AS " + std::string(core::materialized_hint()) + "(SELECT " + bucket + " AS bucket" +
           fields + ",remaining_net,cashflow_big_blind FROM research";
    if (visible) {
        sql += " WHERE " + bucket + " IN (";
        for (std::size_t i = 0; i < visible->size(); ++i) sql += i ? ",?" : "?";
        sql += ")";
    }
    // Largest groups come first, and ties are settled by bucket and group fields, so the cut at
    // the limit is repeatable. One row more than MAX_GROUPS is read to detect truncation.
    sql += ") SELECT bucket" + fields +
           ",COUNT(*) AS decision_count,COUNT(remaining_net) AS known_decisions,SUM(remaining_net) AS net_sum,"
           "MIN(remaining_net) AS net_min,MAX(remaining_net) AS net_max,AVG(remaining_net) AS net_average," +
           big_blind_aggregates_sql() + " FROM cashflow_rows GROUP BY bucket" + fields +
           " ORDER BY decision_count DESC,bucket" + fields + " LIMIT " + std::to_string(MAX_GROUPS + 1);

    auto select = db.prepare(sql);
    // SQLite parameters count from 1. The chain's values come first and the buckets after them, in
    // the order their placeholders stand in the text.
    int index = 1;
    if (view.args) {
        for (const auto& value : *view.args) select.bind(index++, value);
    }
    if (visible) {
        for (const json& value : *visible) select.bind(index++, value.get_ref<const std::string&>());
    }
    std::vector<json> rows;
    const auto names = select.column_names();
    // SQLite raises an error when an integer SUM overflows; only that message is translated, and
    // other errors pass on unchanged.
    try {
        while (true) {
            run(check);
            if (!select.step()) break;
            json row = json::object();
            for (int i = 0; i < static_cast<int>(names.size()); ++i) row[names[i]] = to_json(select.column_value(i));
            rows.push_back(std::move(row));
        }
    } catch (const core::SqliteError& error) {
        // An exact sum beyond 64 bits is out of range, not a failed read.
        if (std::string_view(error.what()).find("integer overflow") != std::string_view::npos) {
            throw core::AnalyticsError(EXACT_RANGE);
        }
        throw;
    }
    return format_cashflow_groups(rows, view.dimension, check);
}

}  // namespace qm::research_cashflow
