#pragma once
// What the line explorer's proof finds when it holds a hand's choice stream
// against its decision facts, kept per hand in `line_stream_verdicts`: the
// number of stream rows and of decision rows, whether some stream row lacks
// its decision or differs from it in a compared field, and whether some
// stream row is no readable choice. The proof then reads one narrow row per
// hand instead of comparing every event with its decision.
//
// The rows are disposable: written after the stream rows (the decisions are
// written before them), and cleared by triggers whenever a hand's stream
// or decision rows change, so a missing row means "compare the rows"; the
// hand's removal cascades. The table and its triggers are trusted only when
// every one of them has its exact text; otherwise start-up makes them again
// and refills the rows from the stored ones.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/projections/sidecar.hpp"
#include "quill_mark/storage/schema/layout.hpp"

namespace qm::line_stream_verdicts {

inline constexpr std::string_view TABLE = "line_stream_verdicts";
extern const std::string_view TABLE_DDL;

// The fields a stream row must share with its decision row.
inline constexpr std::array<std::string_view, 12> COMPARED = {
    "player",       "kind",         "phase",      "betting_round", "draw_round", "source_order",
    "amount",       "pot_before",   "stack_before", "facing_bet",  "draw_count", "position"};

// Where the comparison reads its rows: `events` and `faults` are the stream
// tables (with their INDEXED BY clause, if any) the two searches read.
struct Reads {
    std::string events = "line_prefix_events e";
    std::string faults = "line_prefix_events e";
};

// What a proof asks of a stream: that it agrees with its decisions, or
// that and that every row of it is a readable choice.
enum class Asks { agreement, readable_agreement };

// True when the hand whose row id is `hand` has a stream that does not
// certify `count` decisions: the stream or the decision facts hold another
// number of rows, a stream row lacks its decision or differs from it in a
// compared field, or (when asked) a stream row is no readable choice.
// Compares the rows themselves.
std::string rows_disagree(std::string_view hand, std::string_view count, const Reads& reads = {},
                          Asks asks = Asks::readable_agreement);

// The same, from the verdict row aliased `verdict` where the hand has one,
// else from the rows.
std::string disagree(std::string_view hand, std::string_view count, std::string_view verdict, const Reads& reads,
                     Asks asks = Asks::readable_agreement);

// Writes the verdict of one hand from its stored rows; nothing when the table
// is not in place. Runs after the hand's stream rows are written.
void write(sidecar::Statements& sql, int64_t row_id);

const std::vector<sidecar::Object>& triggers();
bool schema_ready(core::Connection& db);
bool install_schema(core::Connection& db, bool leave_empty, const layout::Check& check = {});
// Every stream header's hand.
void backfill(core::Connection& db, const layout::Check& check = {});

// Whether a read may take the stored verdicts: only inside a transaction
// (the check and the read see the same rows) and once the table and its
// triggers check out.
bool admitted(core::Connection& db);

}  // namespace qm::line_stream_verdicts
