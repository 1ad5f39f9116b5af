#pragma once
// The post-draw line columns of every draw decision (first unopened, a live
// pat or drawing opponent, donk, fold to donk, second and third barrel,
// first response, check-raise, fold to check-raise, and the current
// aggressor's draw count), computed once when the hand's facts are written and stored in
// `draw_line_flags`, so that a read joins one row by key instead of running
// their nested searches per decision. The rows are disposable: triggers
// remove a hand's rows whenever its participant, decision or source-event
// rows change, and a read computes any missing row with the column's own
// expression. The table and its triggers are trusted only when every one of
// them has its exact text; otherwise start-up makes them again and refills
// the rows.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/projections/sidecar.hpp"
#include "quill_mark/storage/import/fact_events.hpp"
#include "quill_mark/storage/import/facts.hpp"
#include "quill_mark/storage/schema/layout.hpp"
#include "quill_mark/storage/statement_cache.hpp"

namespace qm::draw_line_flags {

inline constexpr std::string_view TABLE = "draw_line_flags";
// The stored columns, named as the decision fields they answer: the flags,
// then the one count (null when the aggressor's draw of the round is not
// recorded, or there is no aggressor).
inline constexpr std::string_view FIELDS[] = {
    "draw_line_first_unopened",          "draw_line_live_pat",
    "draw_line_live_drew",               "draw_line_donk_opportunity",
    "draw_line_fold_donk_opportunity",   "draw_line_barrel_2_opportunity",
    "draw_line_barrel_3_opportunity",    "draw_line_first_response",
    "draw_line_check_raise_opportunity", "draw_line_fold_check_raise_opportunity",
    "draw_line_aggressor_draw_count"};
inline constexpr std::size_t FIELD_COUNT = std::size(FIELDS);
inline constexpr std::size_t FLAG_COUNT = FIELD_COUNT - 1;

extern const std::string_view TABLE_DDL;

// One stored source event: its actor as the text a player column compares
// it with (none when it has no such text) and whether it is marked
// automatic.
struct Event {
    int64_t event_index = 0;
    std::optional<std::string> actor;
    std::string kind;
    bool automatic = false;
};

// One decision's columns, in FIELDS order.
struct Row {
    int64_t event_index = 0;
    std::array<bool, FLAG_COUNT> values{};
    std::optional<int64_t> aggressor_draw_count;
    bool operator==(const Row&) const = default;
};

// The rows of one hand: one per decision in rounds 1 to 3 whose player's
// participant row is of the draw family (`draw_players`); the columns are
// null for every other decision, which therefore has no row.
std::vector<Row> hand_rows(const std::vector<facts::DecisionFact>& decisions, const std::vector<Event>& events,
                           const std::vector<std::string>& draw_players);

// Their life is the draw-outcome columns' (outcome_flags.hpp): written by
// the fact writer's step after the hand's fact and source-event rows,
// checked and made again with their triggers, refilled from the stored
// facts, admitted per connection.
void publish_hand(statement_cache::StatementCache& sql, int64_t row_id, const nlohmann::json& hand,
                  const std::vector<facts::ParticipantFact>& participants,
                  const std::vector<facts::DecisionFact>& decisions);
const std::vector<sidecar::Object>& triggers();
bool schema_ready(core::Connection& db);
bool install_schema(core::Connection& db, bool leave_empty, const layout::Check& check = {});
void backfill(core::Connection& db, const layout::Check& check = {});
struct AdmissionCache : sidecar::AdmissionCache {};

// Whether a read may join the stored rows now: only inside a transaction
// (the check and the read see the same rows) and once the table and its
// triggers check out.
bool admitted(core::Connection& db, AdmissionCache& cache);

// The alias of the stored row a decision relation joins.
inline constexpr std::string_view JOINED = "stored_line";

// Whether `field` is a stored column.
bool stored(std::string_view field);

// The read of a stored column over the decision row `d`: the stored value,
// or `expression` (the field's own text) when the decision has no row.
std::string column(std::string_view field, const std::string& expression);

// The join that gives `column` its row, for a relation whose decision row
// is `d`.
std::string join();

}  // namespace qm::draw_line_flags
