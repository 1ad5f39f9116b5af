/*
 * Turns up to two literal sizing ranges into SQL conditions over one decision row. Each SQL
 * builder first brings the JSON constraints to the same normal form and checks the alias, then
 * joins one term per field. The known, unavailable and match conditions all rest on known_term, so
 * malformed evidence stays distinct from a decision that misses its range. Bounds are in basis
 * points, lower end included and upper end excluded.
 */
#include "quill_mark/conditions/numeric_sizing.hpp"

#include <algorithm>
#include <set>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/projections/stack_depth_projection.hpp"
#include "quill_mark/statistics/decision_rules.hpp"
#include "quill_mark/statistics/statistic_catalogue.hpp"

namespace qm::numeric_sizing {

using core::ValueError;
using nlohmann::json;

namespace {

constexpr const char* ITEM_RULE = "Numeric sizing requires unique fields and exact literal bounds";

std::size_t characters(const std::string& text) {
    const auto points = core::decode_utf8(text);
    return points ? points->size() : text.size();
}

bool stack_field(std::string_view field) {
    return std::find(stack_depth_projection::FIELDS.begin(), stack_depth_projection::FIELDS.end(), field) !=
           stack_depth_projection::FIELDS.end();
}

// The alias is pasted into SQL text rather than bound, so only these two exact names pass.
std::string_view checked_alias(std::string_view alias) {
    if (alias != "d" && alias != "ctx") throw ValueError("Numeric sizing requires a recorded decision alias");
    return alias;
}

std::string column(std::string_view alias, std::string_view name) { return std::string(alias) + "." + std::string(name); }

std::string integer(const std::string& value) { return "typeof(" + value + ")='integer'"; }

std::string known_term(std::string_view field, std::string_view a, std::optional<std::string_view> depth_alias) {
    if (stack_field(field)) return stack_depth_projection::terms(field, a, depth_alias)[3];
    const std::string kind = column(a, "kind"), amount = column(a, "amount"), facing = column(a, "facing_bet"),
                      pot = column(a, "pot_before");
    const std::string pot_known = integer(pot) + " AND " + pot + ">0";
    if (field == "bet_pot_percent") {
        // IS NOT also holds for a null kind, so such a row counts as not applicable. A bet
        // recorded with a positive facing amount gives 1 too; with facing 0 the amount and pot
        // must be usable.
        return "(CASE WHEN " + kind + " IS NOT 'bet' THEN 1 WHEN " + integer(facing) + " AND " + facing +
               ">0 THEN 1 WHEN " + integer(facing) + " AND " + facing + "=0 AND " + integer(amount) + " AND " + amount +
               ">=0 AND " + pot_known + " THEN 1 ELSE 0 END)";
    }
    if (field == "raise_increment_pot_percent") {
        // A raise must exceed what it faces: amount 300 over facing 100 with pot 200 is known,
        // while amount 100 over facing 100 gives 0.
        return "(CASE WHEN " + kind + " IS NOT 'raise' THEN 1 WHEN " + integer(amount) + " AND " + integer(facing) +
               " AND " + amount + ">" + facing + " AND " + facing + ">=0 AND " + pot_known + " THEN 1 ELSE 0 END)";
    }
    // NOT IN over a null kind would be NULL and fall through to the input checks, so COALESCE
    // makes it '' and the row counts as not applicable.
    return "(CASE WHEN COALESCE(" + kind + ",'') NOT IN ('fold','check','call','bet','raise') THEN 1 WHEN " +
           integer(facing) + " AND " + facing + ">=0 AND " + pot_known + " THEN 1 ELSE 0 END)";
}

// n / d >= bound / 10000 in integer arithmetic, without forming n * 10000.
std::string ratio_at_least(const std::string& n, const std::string& d, int64_t bound, std::vector<core::SqlValue>& args) {
    // Whole parts are compared first; on a tie the remainder n % d must reach d * (bound % 10000)
    // / 10000 rounded up, built from d's own quotient and remainder by 10000 to keep products
    // small. With n=5, d=15 and bound 3334 both whole parts are 0 and (15*3334+9999)/10000 is 6,
    // so 5 fails; bound 3333 gives 5 and passes. This needs n non-negative and d positive.
    const std::string q = "(" + n + "/" + d + ")";
    args.emplace_back(bound / 10000);
    args.emplace_back(bound / 10000);
    args.emplace_back(bound % 10000);
    args.emplace_back(bound % 10000);
    return "(" + q + ">? OR (" + q + "=? AND (" + n + "%" + d + ")>=((" + d + "/10000)*?+((" + d +
           "%10000)*?+9999)/10000)))";
}

// A ratio equal to the upper bound fails, so neighbouring ranges such as 3300 to 5000 and 5000 to
// 6600 share no decision. The lower bound's arguments go in before the upper's, matching the text.
std::string range_test(const std::string& n, const std::string& d, const json& item, std::vector<core::SqlValue>& args) {
    std::string sql = ratio_at_least(n, d, item["lower_bps"].get<int64_t>(), args);
    if (!item["upper_bps"].is_null()) sql += " AND NOT " + ratio_at_least(n, d, item["upper_bps"].get<int64_t>(), args);
    return sql;
}

// The engine's own percentage of the same name, on this decision alias.
std::string engine_percentage(std::string_view field, std::string_view alias) {
    for (const auto& [name, expression] : statistic_catalogue::engine_decision_columns()) {
        if (name == field) return "(" + decision_rules::rebound(expression, "p", alias) + ")";
    }
    throw std::logic_error("The statistics engine has no decision column " + std::string(field));
}

}  // namespace

std::optional<int64_t> bounded_whole(const json& value, int64_t low, int64_t high) {
    if (value.is_number_unsigned()) {
        const auto v = value.get<uint64_t>();
        // The upper test runs on the unsigned value first, so one beyond the int64_t range is
        // refused before the cast could turn it negative. It needs a high that is not negative.
        if (v > static_cast<uint64_t>(high) || static_cast<int64_t>(v) < low) return std::nullopt;
        return static_cast<int64_t>(v);
    }
    if (!value.is_number_integer()) return std::nullopt;
    const auto v = value.get<int64_t>();
    if (v < low || v > high) return std::nullopt;
    return v;
}

BpsRange bps_range(const json& lower, const json& upper) {
    BpsRange range;
    const auto low = bounded_whole(lower, 0, MAX_BPS);
    if (!low) throw ValueError("Lower bound requires a bounded whole number");
    range.lower = *low;
    if (!upper.is_null()) {
        // At lower = MAX_BPS no upper fits above it, so only null is accepted there; elsewhere
        // upper starts at lower + 1, which refuses an empty range such as 5000 to 5000.
        range.upper = *low < MAX_BPS ? bounded_whole(upper, *low + 1, MAX_BPS) : std::nullopt;
        if (!range.upper) throw ValueError("Upper bound requires a bounded whole number");
    }
    return range;
}

json normalize_numeric_constraints(const json& value, bool allow_json) {
    json list = value;
    if (allow_json && value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (characters(text) > MAX_TEXT) throw ValueError("Numeric sizing constraints are too large");
        try {
            list = core::parse_json(text, core::JsonReadOptions{});
        } catch (const ValueError&) {
            throw ValueError("Numeric sizing constraints require a closed JSON list");
        }
        if (!list.is_array()) throw ValueError("Numeric sizing constraints require a closed JSON list");
    }
    if (list.is_null()) return json::array();
    if (!list.is_array() || list.size() > 2) throw ValueError("Choose at most two distinct numeric sizing fields");
    std::set<std::string> seen;
    json out = json::array();
    for (const json& item : list) {
        if (!item.is_object() || item.size() != 3 || !item.contains("field") || !item.contains("lower_bps") ||
            !item.contains("upper_bps") || !item["field"].is_string()) {
            throw ValueError(ITEM_RULE);
        }
        const std::string field = item["field"].get<std::string>();
        if (std::find(std::begin(NUMERIC_FIELDS), std::end(NUMERIC_FIELDS), field) == std::end(NUMERIC_FIELDS) ||
            !seen.insert(field).second) {
            throw ValueError(ITEM_RULE);
        }
        const BpsRange range = bps_range(item["lower_bps"], item["upper_bps"]);
        out.push_back({{"field", field},
                       {"lower_bps", range.lower},
                       {"upper_bps", range.upper ? json(*range.upper) : json()}});
    }
    // The order of the input list is dropped, so the same constraints give the same normal form,
    // SQL text and argument order.
    std::sort(out.begin(), out.end(), [](const json& a, const json& b) { return a["field"] < b["field"]; });
    return out;
}

std::string numeric_known_sql(const json& literals, std::string_view alias, std::optional<std::string_view> depth_alias) {
    const json items = normalize_numeric_constraints(literals);
    const std::string_view a = checked_alias(alias);
    if (items.empty()) return "1";
    std::string sql;
    for (const json& item : items) {
        sql += (sql.empty() ? "(" : " AND ") + known_term(item["field"].get<std::string>(), a, depth_alias);
    }
    return sql + ")";
}

std::string numeric_unavailable_sql(const json& literals, std::string_view alias,
                                    std::optional<std::string_view> depth_alias) {
    const json items = normalize_numeric_constraints(literals);
    const std::string_view a = checked_alias(alias);
    if (items.empty()) return "0";
    std::string sql;
    for (const json& item : items) {
        const std::string field = item["field"].get<std::string>();
        sql += sql.empty() ? "(" : " OR ";
        // With a depth alias the surrounding query must also expose depth_hand; without one, the
        // decision row must carry _depth_state. A null state differs from 'pending' and so counts
        // as reached.
        if (stack_field(field)) {
            // Without its depth row the hand is still waiting for the projection.
            sql += depth_alias ? std::string("(depth_hand.hand_row_id IS NOT NULL")
                               : "(" + column(a, "_depth_state") + " IS NOT 'pending'";
            sql += " AND (" + known_term(field, a, depth_alias) + "=0))";
        } else {
            sql += "(" + known_term(field, a, depth_alias) + "=0)";
        }
    }
    return sql + ")";
}

std::string numeric_match_sql(const json& literals, std::vector<core::SqlValue>& args, std::string_view alias,
                              std::optional<std::string_view> depth_alias) {
    const json items = normalize_numeric_constraints(literals);
    const std::string_view a = checked_alias(alias);
    if (items.empty()) return "1";
    // The known condition takes no arguments, so the first placeholder belongs to the first item.
    // It also admits decisions a constraint does not apply to, which is why the raise term below
    // tests the kind again.
    std::string sql = "(" + numeric_known_sql(items, a, depth_alias);
    for (const json& item : items) {
        const std::string field = item["field"].get<std::string>();
        if (stack_field(field)) {
            const auto terms = stack_depth_projection::terms(field, a, depth_alias);
            sql += " AND " + terms[0] + "='known' AND " + range_test(terms[1], terms[2], item, args);
        } else if (field == "raise_increment_pot_percent") {
            sql += " AND " + column(a, "kind") + "='raise' AND " +
                   range_test("(" + column(a, "amount") + "-" + column(a, "facing_bet") + ")", column(a, "pot_before"),
                              item, args);
        } else {
            // These bounds are compared with a percentage, so basis points are divided by 100:
            // 3350 becomes 33.5. The upper end stays excluded, as in range_test.
            const std::string percent = engine_percentage(field, a);
            sql += " AND " + percent + ">=?";
            args.emplace_back(item["lower_bps"].get<int64_t>() / 100.0);
            if (!item["upper_bps"].is_null()) {
                sql += " AND " + percent + "<?";
                args.emplace_back(item["upper_bps"].get<int64_t>() / 100.0);
            }
        }
    }
    return sql + ")";
}

}  // namespace qm::numeric_sizing
