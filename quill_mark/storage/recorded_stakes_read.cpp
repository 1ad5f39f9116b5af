// The read side of recorded stakes: the SQL projection every report joins and
// the record of one hand.
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/hands/metadata_text.hpp"
#include "quill_mark/storage/recorded_stakes.hpp"
#include "quill_mark/storage/queries/stakes_sql.hpp"

namespace qm::recorded_stakes {

namespace {

// Builds the SQL through which reports join stored stakes, and reads the record of a single hand
// through that same SQL. A hand can have a native row and a legacy row: a healthy native row wins,
// and the legacy row counts only when no native row exists. read_stakes selects the projected
// values, turns the hand's identity into JSON and lets unknown_record validate it, then fills in
// the amounts. Where neither row counts, the values stay unknown and an issue says why.
bool is_betting(std::string_view text) {
    return text == "limit" || text == "pot_limit" || text == "no_limit";
}

}  // namespace

nlohmann::json RecordedStakes::to_json() const {
    nlohmann::json out = nlohmann::json::object();
    out["schema_version"] = schema_version;
    out["betting"] = metadata_text::optional_json(betting);
    out["currency"] = metadata_text::optional_json(currency);
    out["unit_scale"] = metadata_text::optional_json(unit_scale);
    out["small_blind"] = metadata_text::optional_json(small_blind);
    out["big_blind"] = metadata_text::optional_json(big_blind);
    out["small_bet"] = metadata_text::optional_json(small_bet);
    out["big_bet"] = metadata_text::optional_json(big_bet);
    out["ante_amount"] = metadata_text::optional_json(ante_amount);
    out["ante_mode"] = ante_mode;
    out["basis"] = basis;
    out["issue"] = metadata_text::optional_json(issue);
    return out;
}

// The stakes table refuses data longer than 8192 characters, so a field added to to_json also uses
// up part of that limit.
std::string RecordedStakes::data() const { return core::canonical_json(to_json()); }

// Copies only identity fields that pass validation and leaves the others unset without raising an
// error. read_stakes also calls it with no issue, as the base of a healthy record whose amounts
// are set afterwards.
RecordedStakes unknown_record(const nlohmann::json& hand, std::optional<std::string> issue) {
    RecordedStakes record;
    record.issue = std::move(issue);
    // Must come before the lookups below, since value() throws on JSON that is not an object; the
    // backfill passes null for a canonical text it could not parse.
    if (!hand.is_object()) return record;
    const auto betting = hand.value("betting", nlohmann::json());
    if (betting.is_string() && is_betting(betting.get_ref<const std::string&>())) {
        record.betting = betting.get<std::string>();
    }
    const auto currency = hand.value("currency", nlohmann::json());
    if (currency.is_string() && metadata_text::exact_text(currency.get_ref<const std::string&>(), IDENTITY_TEXT_LIMIT)) {
        record.currency = currency.get<std::string>();
    }
    record.unit_scale = metadata_text::safe_integer(hand.value("unit_scale", nlohmann::json()), 1);
    return record;
}

Projection projection_sql(std::string_view hand_alias, std::string_view stakes_alias) {
    // The aliases are pasted into the SQL text and cannot be bound as parameters, so they are
    // checked before use.
    if (!stakes_sql::valid_alias(hand_alias) || !stakes_sql::valid_alias(stakes_alias)) {
        throw core::ValueError("Invalid internal recorded stakes alias");
    }
    if (stakes_sql::same_alias(hand_alias, stakes_alias)) throw core::ValueError("Recorded stakes aliases must be distinct");
    const std::string h(hand_alias), rs(stakes_alias), native = rs + "_native";
    // The native alias is derived from the stakes alias and can clash on its own: hand alias
    // "rs_native" with stakes alias "rs" passes the test above and is caught here.
    if (stakes_sql::same_alias(hand_alias, native)) throw core::ValueError("Native recorded stakes aliases must be distinct");
    Projection projection;
    projection.native_alias = native;
    // The legacy row is matched on version, digest and identity inside the join, so a stale one
    // looks absent. IS lets a NULL currency or unit scale equal another NULL. The native row is
    // joined by hand ID alone, which keeps an unhealthy one visible to the conditions below.
    projection.join = " LEFT JOIN hand_recorded_stakes " + rs + " ON " + rs + ".hand_row_id=" + h + ".id AND " + rs +
                      ".stakes_version=1 AND " + rs + ".canonical_digest=" + h + ".digest AND " + rs +
                      ".currency IS " + h + ".currency AND " + rs + ".unit_scale IS " + h + ".unit_scale AND " + rs +
                      ".betting IN ('limit','pot_limit','no_limit') LEFT JOIN hand_native_recorded_stakes " + native +
                      " ON " + native + ".hand_row_id=" + h + ".id";
    projection.native_healthy = native + ".hand_row_id IS NOT NULL AND " + native + ".stakes_version=2 AND " + native +
                                ".canonical_digest=" + h + ".digest AND " + native + ".currency IS " + h +
                                ".currency AND " + native + ".unit_scale IS " + h + ".unit_scale AND " + native +
                                ".issue IS NULL AND " + native + ".basis='native_header'";
    // The mere presence of a native row shuts out the legacy one. A hand with a stale native row
    // and a good legacy row is therefore reported as unavailable, not answered from the legacy
    // row.
    projection.legacy_healthy =
        native + ".hand_row_id IS NULL AND " + rs + ".hand_row_id IS NOT NULL AND " + rs + ".issue IS NULL";
    // ante_mode falls back to the text 'unknown' because the record holds it as a plain string;
    // the amounts are optional and fall back to NULL.
    for (size_t i = 0; i < VALUE_FIELDS.size(); ++i) {
        const std::string column(VALUE_FIELDS[i]);
        const std::string fallback = column == "ante_mode" ? "'unknown'" : "NULL";
        projection.values[i] = "(CASE WHEN " + projection.native_healthy + " THEN " + native + "." + column +
                               " WHEN " + projection.legacy_healthy + " THEN " + rs + "." + column + " ELSE " +
                               fallback + " END)";
    }
    projection.unavailable = "(CASE WHEN (" + projection.native_healthy + ") OR (" + projection.legacy_healthy +
                             ") THEN 0 ELSE 1 END)";
    return projection;
}

RecordedStakes read_stakes(core::Connection& db, int64_t hand_row_id, const std::function<void()>& check) {
    if (check) check();
    assert_schema(db, true);
    if (hand_row_id <= 0) throw core::ValueError("Choose a positive hand ID");
    const Projection p = projection_sql("h", "rs");
    // The reads below go by position: 0 currency, 1 unit scale, 2 whether a stakes row exists, 3
    // betting, 4 basis, 5 to 10 the values in VALUE_FIELDS order, 11 unavailable. The EXISTS test
    // finds a legacy row that the join dropped as stale.
    std::string sql = "SELECT h.currency, h.unit_scale, (rs.hand_row_id IS NOT NULL OR " + p.native_alias +
                      ".hand_row_id IS NOT NULL OR EXISTS(SELECT 1 FROM hand_recorded_stakes any_rs WHERE "
                      "any_rs.hand_row_id=h.id)), "
                      "(CASE WHEN " + p.native_healthy + " THEN " + p.native_alias + ".betting ELSE rs.betting END), "
                      "(CASE WHEN " + p.native_healthy + " THEN " + p.native_alias + ".basis ELSE rs.basis END)";
    for (const auto& value : p.values) sql += ", " + value;
    sql += ", " + p.unavailable + " FROM hands h" + p.join + " WHERE h.id=?1";
    auto statement = db.prepare(sql);
    statement.bind(1, hand_row_id);
    const bool found = statement.step();
    if (check) check();
    RecordedStakes record;
    if (!found) {
        record.issue = UNAVAILABLE_ISSUE;
        return record;
    }
    nlohmann::json identity = nlohmann::json::object();
    identity["currency"] = statement.column_is_null(0) ? nlohmann::json(nullptr) : nlohmann::json(statement.column_text(0));
    identity["unit_scale"] =
        statement.column_type(1) == core::ColumnType::Integer ? nlohmann::json(statement.column_int64(1)) : nlohmann::json(nullptr);
    const bool any_row = statement.column_int64(2) != 0;
    // Tells two cases apart: a row that exists but does not count gives the invalid issue, no row
    // at all gives the unavailable one. Betting is not in the identity yet, so it stays unset in
    // both.
    if (statement.column_int64(11) != 0) {
        return unknown_record(identity, std::string(any_row ? INVALID_ISSUE : UNAVAILABLE_ISSUE));
    }
    identity["betting"] = statement.column_is_null(3) ? nlohmann::json(nullptr) : nlohmann::json(statement.column_text(3));
    record = unknown_record(identity, std::nullopt);
    record.basis = statement.column_text(4);
    // The version is not selected but follows from the basis, since a native row counts only with
    // version 2 and basis 'native_header'.
    record.schema_version = record.basis == "native_header" ? 2 : 1;
    record.small_blind = statement.column_optional_int64(5);
    record.big_blind = statement.column_optional_int64(6);
    record.small_bet = statement.column_optional_int64(7);
    record.big_bet = statement.column_optional_int64(8);
    record.ante_amount = statement.column_optional_int64(9);
    record.ante_mode = statement.column_text(10);
    return record;
}

}  // namespace qm::recorded_stakes
