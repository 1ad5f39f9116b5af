#include "quill_mark/conditions/navigation_lineages.hpp"

#include <algorithm>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/projections/line_stream_verdicts.hpp"

namespace qm::navigation_lineages {

Verdicts verdicts(core::Connection& db) {
    return line_stream_verdicts::admitted(db) ? Verdicts::kept : Verdicts::rows;
}

std::string proof_known_sql(const nlohmann::json& view, std::string_view hand, Verdicts verdicts) {
    const bool ready = view.is_object() && view.value("_analysis_choice_ready", false) == true;
    if (!ready) return "0";
    const std::string id(hand);
    // The stream must agree with the decision facts event for event; whether
    // its rows are readable choices is not this proof's question. A hand's
    // kept verdict stands for the comparison of its rows, and a hand
    // without one compares them.
    const auto asks = line_stream_verdicts::Asks::agreement;
    const bool kept = verdicts == Verdicts::kept;
    const std::string disagree =
        kept ? line_stream_verdicts::disagree(id, "l.decision_count", "v", {}, asks)
             : "(" + line_stream_verdicts::rows_disagree(id, "l.decision_count", {}, asks) + ")";
    // The digest comes from a narrow read index: in the wide hand row it
    // lies behind the canonical texts, whose overflow pages a row read walks
    // for every hand.
    return "CASE WHEN EXISTS(SELECT 1 FROM line_prefix_hands l JOIN hands h INDEXED BY hands_row_identity ON "
           "h.id=l.hand_row_id" +
           std::string(kept ? " LEFT JOIN line_stream_verdicts v ON v.hand_row_id=l.hand_row_id" : "") +
           " WHERE l.hand_row_id=" + id +
           " AND l.state='known' AND l.source_digest=h.digest AND l.format_version=1 AND l.research_format=3 AND "
           "NOT " + disagree + ") THEN 1 ELSE 0 END";
}

std::string proof_sql(const nlohmann::json& view, std::string_view relation, Verdicts verdicts) {
    return ",nav_proof AS " + std::string(core::materialized_hint()) + "(SELECT r.hand_row_id," +
           proof_known_sql(view, "r.hand_row_id", verdicts) + " AS known FROM (SELECT DISTINCT hand_row_id FROM " +
           std::string(relation) + ") r LIMIT -1)";
}

namespace {

// ",name AS MATERIALIZED (...)": the walk's proofs bound at `placeholder`
// as rows of hand and known.
std::string walked_sql(std::string_view name, std::string_view placeholder) {
    return "," + std::string(name) + " AS " + std::string(core::materialized_hint()) +
           "(SELECT CAST(j.key AS INTEGER) AS hand_row_id,j.value AS known FROM json_each(" + std::string(placeholder) +
           ") j LIMIT -1)";
}

}  // namespace

std::string proof_sql(const nlohmann::json& view, std::string_view relation, std::string_view placeholder,
                      Verdicts verdicts) {
    const std::string proof = proof_known_sql(view, "r.hand_row_id", verdicts);
    // Read by a subquery keyed on the hand, which gets an automatic index.
    return walked_sql("nav_walked_proof", placeholder) + ",nav_proof AS " + std::string(core::materialized_hint()) +
           "(SELECT r.hand_row_id,COALESCE((SELECT w.known FROM nav_walked_proof w WHERE "
           "w.hand_row_id=r.hand_row_id)," + proof + ") AS known FROM (SELECT DISTINCT hand_row_id FROM " +
           std::string(relation) + ") r LIMIT -1)";
}

std::string proved_sql(const nlohmann::json& view, std::string_view inputs, std::string_view name,
                       std::string_view index_column, std::string_view column, Verdicts verdicts) {
    const std::string head = "," + std::string(name) + " AS " + std::string(core::materialized_hint()) + "(SELECT ";
    const std::string index(index_column);
    // The walk's own proofs, when bound, spare the proof of their hands; the
    // stage is there either way so that ?2 always exists.
    const std::string walked = std::string(name) + "_walked";
    const std::string walked_stage = walked_sql(walked, "?2");
    const std::string proof = proof_known_sql(view, "r.hand_row_id", verdicts);
    if (proof == "0") {
        return walked_stage + head + "a.*,0 AS " + std::string(column) + " FROM " + std::string(inputs) +
               " a ORDER BY a." + index + " LIMIT -1)";
    }
    // The proof reads every event of its hand; lineages of one hand share it.
    // It is worked out once per distinct hand and looked up by each row:
    // numbering the rows within their hands and spreading the first row's
    // value over the hand sorted every row twice.
    const std::string hands = std::string(name) + "_hands";
    return walked_stage + "," + hands + " AS " + std::string(core::materialized_hint()) +
           "(SELECT r.hand_row_id,COALESCE((SELECT w.known FROM " + walked +
           " w WHERE w.hand_row_id=r.hand_row_id)," + proof + ") AS known FROM (SELECT DISTINCT hand_row_id FROM " +
           std::string(inputs) + ") r LIMIT -1)" + head + "a.*,(SELECT p.known FROM " + hands +
           " p WHERE p.hand_row_id IS a.hand_row_id) AS " + std::string(column) + " FROM " + std::string(inputs) +
           " a ORDER BY a." + index + " LIMIT -1)";
}

namespace {

// The seed stage holding the bound text once, then one row per element.
std::string seeded(std::string_view seed, std::string_view placeholder, std::string_view name,
                   const std::string& columns) {
    const std::string materialized(core::materialized_hint());
    return "," + std::string(seed) + " AS " + materialized + "(SELECT " + std::string(placeholder) +
           " AS lineages LIMIT -1)," + std::string(name) + " AS " + materialized + "(SELECT " + columns + " FROM " +
           std::string(seed) + " s,json_each(s.lineages) j LIMIT -1)";
}

}  // namespace

std::string inputs_sql(std::string_view seed, std::string_view placeholder, std::string_view name,
                       std::string_view index_column) {
    std::string columns = "CAST(j.key AS INTEGER) AS " + std::string(index_column);
    for (const auto field : LINEAGE_FIELDS) {
        columns += ",json_extract(j.value,'$." + std::string(field) + "') AS " + std::string(field);
    }
    return seeded(seed, placeholder, name, columns);
}

std::string target_inputs_sql(std::string_view seed, std::string_view placeholder, std::string_view name,
                              std::string_view index_column) {
    std::string columns = "CAST(j.key AS INTEGER) AS " + std::string(index_column);
    for (std::size_t i = 0; i < TARGET_FIELDS.size(); ++i) {
        columns += ",json_extract(j.value,'$[" + std::to_string(i) + "]') AS " + std::string(TARGET_FIELDS[i]);
    }
    return seeded(seed, placeholder, name, columns);
}

std::string target_fields(const nlohmann::json& lineages) {
    // A lineage that is not an object reads as all nulls, as a path into it
    // does.
    nlohmann::json rows = nlohmann::json::array();
    for (const nlohmann::json& lineage : lineages) {
        nlohmann::json row = nlohmann::json::array();
        for (const auto field : TARGET_FIELDS) row.push_back(core::member(lineage, field));
        rows.push_back(std::move(row));
    }
    return core::canonical_json(rows);
}

std::vector<std::string> read_stage(core::Connection& db, const std::function<void()>& check, const std::string& sql,
                                    const nlohmann::json& lineages, std::size_t conditions, const char* lost) {
    return read_stage(db, check, sql, core::canonical_json(lineages), lineages.size(), conditions, lost);
}

Places::Places(std::size_t count, std::size_t conditions, const char* lost)
    : conditions_(conditions), lost_(lost), filled_(count * conditions, false) {}

std::size_t Places::place(const core::SqlValue& index, const core::SqlValue& number) {
    const auto* i = std::get_if<int64_t>(&index);
    const auto* n = std::get_if<int64_t>(&number);
    if (i == nullptr || n == nullptr || *i < 0 || *n < 0 || static_cast<uint64_t>(*n) >= conditions_ ||
        static_cast<uint64_t>(*i) >= filled_.size() / std::max<std::size_t>(conditions_, 1)) {
        throw core::AnalyticsError(lost_);
    }
    const std::size_t at = static_cast<std::size_t>(*i) * conditions_ + static_cast<std::size_t>(*n);
    if (filled_[at]) throw core::AnalyticsError(lost_);
    filled_[at] = true;
    ++placed_;
    return at;
}

void Places::complete() const {
    if (placed_ != filled_.size()) throw core::AnalyticsError(lost_);
}

core::SqlValue walk_proofs(const nlohmann::json& view) {
    const nlohmann::json* text = view.is_object() && view.contains("_navigation_proof_json")
                                     ? &view["_navigation_proof_json"]
                                     : nullptr;
    if (text != nullptr && text->is_string()) return text->get<std::string>();
    return nullptr;
}

core::Statement stage_statement(core::Connection& db, const std::function<void()>& check, const std::string& sql,
                                const std::string& bound, const core::SqlValue& proofs) {
    if (check) check();
    auto statement = db.prepare(sql);
    statement.bind(1, bound);
    if (std::holds_alternative<std::string>(proofs)) statement.bind(2, proofs);
    return statement;
}

std::vector<std::string> read_stage(core::Connection& db, const std::function<void()>& check, const std::string& sql,
                                    const std::string& bound, std::size_t count, std::size_t conditions,
                                    const char* lost, const core::SqlValue& proofs) {
    auto statement = stage_statement(db, check, sql, bound, proofs);
    Places places(count, conditions, lost);
    std::vector<std::string> out(places.size());
    while (statement.step()) {
        if (check) check();
        const std::size_t at = places.place(statement.column_value(0), statement.column_value(1));
        auto text = statement.column_value(2);
        auto* value = std::get_if<std::string>(&text);
        if (value == nullptr) throw core::AnalyticsError(lost);
        out[at] = std::move(*value);
    }
    places.complete();
    return out;
}

nlohmann::json with_witnesses(nlohmann::json lineage, const char* key, int64_t stage, nlohmann::json measurements) {
    const nlohmann::json& kept = lineage.value(key, nlohmann::json("[]"));
    nlohmann::json list =
        kept.is_string() ? core::parse_strict_json(kept.get<std::string>()) : nlohmann::json::array();
    list.push_back({{"stage_index", stage}, {"measurements", std::move(measurements)}});
    lineage[key] = core::canonical_json(list);
    return lineage;
}

}  // namespace qm::navigation_lineages
