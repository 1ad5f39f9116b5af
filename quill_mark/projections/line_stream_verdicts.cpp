/*
 * Builds the SQL conditions that tell whether a hand's choice stream fits its decision facts, and
 * keeps their answers in one narrow row per hand. The live comparison and the stored verdict share
 * the text made by parts, so both test the same thing. A verdict has to be written after both sets
 * of rows, since the triggers clear it when they change. disagree uses the stored row where there
 * is one and otherwise compares the rows.
 */
#include "quill_mark/projections/line_stream_verdicts.hpp"

#include "quill_mark/core/errors.hpp"
#include "quill_mark/projections/line_prefix_projection.hpp"

namespace qm::line_stream_verdicts {

const std::string_view TABLE_DDL =
    "CREATE TABLE line_stream_verdicts(\n"
    "    hand_row_id INTEGER PRIMARY KEY REFERENCES hands(id) ON DELETE CASCADE,\n"
    "    events INTEGER NOT NULL,\n"
    "    decisions INTEGER NOT NULL,\n"
    "    unmatched INTEGER NOT NULL CHECK(unmatched IN (0,1)),\n"
    "    unreadable INTEGER NOT NULL CHECK(unreadable IN (0,1))\n"
    ")";

namespace {

// The counts and the two searches of one hand, in the order the proof
// tests them.
struct Parts {
    std::string events, decisions, unmatched, unreadable;
};

// The hand is SQL text, not a value: a parameter such as ?1 or a column of an outer query. The
// unmatched search walks from stream to decisions, so a decision without a stream row shows up
// only through the two counts.
Parts parts(std::string_view hand, const Reads& reads) {
    const std::string h(hand);
    std::string differs;
    // IS NOT treats two nulls as equal and null against a value as different; with <> a null on
    // either side would give null and hide the difference.
    for (const auto field : COMPARED) differs += " OR d." + std::string(field) + " IS NOT e." + std::string(field);
    return {"(SELECT count(*) FROM line_prefix_events e WHERE e.hand_row_id=" + h + ")",
            "(SELECT count(*) FROM decision_facts d WHERE d.hand_row_id=" + h + ")",
            "EXISTS(SELECT 1 FROM " + reads.events +
                " LEFT JOIN decision_facts d ON d.hand_row_id=e.hand_row_id AND d.event_index=e.event_index WHERE "
                "e.hand_row_id=" + h + " AND (d.hand_row_id IS NULL" + differs + "))",
            "EXISTS(SELECT 1 FROM " + reads.faults + " WHERE e.hand_row_id=" + h + " AND " +
                line_prefix_projection::choice_fault("e") + ")"};
}

// Every column a verdict's rows are read by: their keys and the compared
// fields (the readable-choice test reads only compared ones).
std::string read_columns() {
    std::string out = "hand_row_id,event_index";
    for (const auto field : COMPARED) out += "," + std::string(field);
    return out;
}

// An empty tail with ?1 makes one row for a bound hand; a FROM clause with its column as the hand
// makes one row for each hand it yields.
std::string insert_sql(std::string_view hand, std::string_view from) {
    const Parts p = parts(hand, {});
    return "INSERT OR REPLACE INTO line_stream_verdicts(hand_row_id,events,decisions,unmatched,unreadable) SELECT " +
           std::string(hand) + "," + p.events + "," + p.decisions + "," + p.unmatched + "," + p.unreadable +
           std::string(from);
}

}  // namespace

// The result is a bare chain of ORs, so a caller that combines it with AND or NOT must put it in
// parentheses, as disagree does.
std::string rows_disagree(std::string_view hand, std::string_view count, const Reads& reads, Asks asks) {
    const Parts p = parts(hand, reads);
    const std::string n(count);
    return n + "<>" + p.events + " OR " + n + "<>" + p.decisions + " OR " + p.unmatched +
           (asks == Asks::readable_agreement ? " OR " + p.unreadable : "");
}

// The verdict alias has to come from an outer join, so that a hand without a verdict row reads as
// null here and takes the slow branch.
std::string disagree(std::string_view hand, std::string_view count, std::string_view verdict, const Reads& reads,
                     Asks asks) {
    const std::string v(verdict);
    const std::string n(count);
    return "(CASE WHEN " + v + ".hand_row_id IS NULL THEN (" + rows_disagree(hand, count, reads, asks) + ") ELSE " +
           n + "<>" + v + ".events OR " + n + "<>" + v + ".decisions OR " + v + ".unmatched" +
           (asks == Asks::readable_agreement ? " OR " + v + ".unreadable" : "") + " END)";
}

void write(sidecar::Statements& sql, int64_t row_id) {
    if (!sidecar::cached_ready(sql, TABLE, [&] { return schema_ready(sql.db()); })) return;
    static const std::string insert = insert_sql("?1", "");
    sql.use(insert)->bind(1, row_id).run();
}

const std::vector<sidecar::Object>& triggers() {
    static const std::string read = read_columns();
    static const std::vector<sidecar::Object> out = sidecar::clearing_triggers(
        TABLE, {{"decision_facts", "decision", read.c_str()}, {"line_prefix_events", "stream_event", read.c_str()}});
    return out;
}

bool schema_ready(core::Connection& db) { return sidecar::disposable_ready(db, TABLE, TABLE_DDL, triggers()); }

bool install_schema(core::Connection& db, bool leave_empty, const layout::Check& check) {
    // The triggers need the stream table; a file without it has no stream to
    // judge.
    if (!layout::table_exists(db, "line_prefix_events")) return false;
    return sidecar::install_disposable(db, TABLE, TABLE_DDL, triggers(), leave_empty, check, backfill,
                                       "Line stream verdict");
}

void backfill(core::Connection& db, const layout::Check& check) {
    if (!db.in_transaction()) throw core::ValueError("Line stream verdict backfill requires a transaction");
    db.exec("DELETE FROM line_stream_verdicts");
    // In slices of row ids, so that a cancelled start-up stops between them.
    constexpr int64_t SLICE = 5000;
    auto slice = db.prepare(insert_sql("l.hand_row_id", " FROM line_prefix_hands l WHERE l.hand_row_id>?1 AND "
                                                        "l.hand_row_id<=?2"));
    const int64_t last = db.query_int64("SELECT coalesce(max(hand_row_id),0) FROM line_prefix_hands").value_or(0);
    // A slice runs from above the lower bound up to and including the upper one, so no hand is
    // done twice: with last = 12000 the ranges are 1 to 5000, 5001 to 10000 and 10001 to 15000.
    // Without headers last is 0 and the loop does not run.
    for (int64_t from = 0; from < last; from += SLICE) {
        layout::run_check(check);
        slice.reset().bind(1, from).bind(2, from + SLICE).run();
    }
}

bool admitted(core::Connection& db) { return db.in_transaction() && schema_ready(db); }

}  // namespace qm::line_stream_verdicts
