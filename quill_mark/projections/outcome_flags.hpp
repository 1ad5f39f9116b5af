#pragma once
// The draw-outcome columns of every player-hand (took part, saw the first
// draw, terminal state known, went to a draw showdown, showdown
// opportunity), computed once when the hand's facts are written and stored
// in `outcome_flags`, so that a read joins one row instead of searching the
// whole hand several times per row. The rows are disposable: triggers remove
// a hand's rows whenever its participant, decision or source-event rows
// change, and a read computes any missing row the plain way. The table and
// its triggers are trusted only when every one of them has its exact text;
// otherwise start-up makes them again and refills the rows.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/projections/sidecar.hpp"
#include "quill_mark/storage/import/fact_events.hpp"
#include "quill_mark/storage/import/facts.hpp"
#include "quill_mark/storage/schema/layout.hpp"
#include "quill_mark/storage/statement_cache.hpp"

namespace qm::outcome_flags {

inline constexpr std::string_view TABLE = "outcome_flags";
// The stored columns, named as the derived fields they answer.
inline constexpr std::string_view FIELDS[] = {"draw_outcome_participated", "draw_outcome_saw_first",
                                              "draw_outcome_terminal_known", "draw_outcome_went",
                                              "draw_outcome_wtsd_opportunity"};

extern const std::string_view TABLE_DDL;

// One participant row as the columns read it. `participated` is the stored
// data's "participated" compared with 1 (null when the member is absent).
struct Participant {
    std::string player;
    std::optional<bool> participated;
    int64_t showdown = 0;
    std::string family;
    std::string variant;
};

// One decision row as the columns read it.
struct Decision {
    int64_t event_index = 0;
    std::string player;
    std::string kind;
    std::optional<int64_t> phase;
    std::optional<int64_t> draw_count;
    int64_t amount = 0;
    int64_t stack_before = 0;
};

// One player-hand's columns; a null is SQL's unknown.
struct Flags {
    std::string player;
    std::optional<bool> participated;
    bool saw_first = false;
    bool terminal_known = false;
    std::optional<bool> went;
    bool wtsd_opportunity = false;
    bool operator==(const Flags&) const = default;
};

// The columns of one hand, one per participant in the given order.
// `automatic_folds` are the actors (as text) of the hand's source fold
// events marked automatic.
std::vector<Flags> hand_flags(const std::vector<Participant>& participants, const std::vector<Decision>& decisions,
                              const std::vector<std::string>& automatic_folds);

// The actors of `events` that folded automatically, compared as the stored
// text of a player name.
std::vector<std::string> automatic_folds(const std::vector<fact_events::SourceEvent>& events);

// The fact writer's step, after the hand's fact and source-event rows:
// writes its rows from the in-memory facts, inside the caller's
// transaction; nothing while the table is absent.
void publish_hand(statement_cache::StatementCache& sql, int64_t row_id, const nlohmann::json& hand,
                  const std::vector<facts::ParticipantFact>& participants,
                  const std::vector<facts::DecisionFact>& decisions);

// The expected triggers.
const std::vector<sidecar::Object>& triggers();

// Whether the table and every trigger are present with exactly their text.
bool schema_ready(core::Connection& db);

// Makes the table and the triggers again where any differs or is missing
// (its rows are then gone) and, unless `leave_empty`, writes the rows of
// every hand from the stored facts. Inside the caller's transaction; true
// when it made anything.
bool install_schema(core::Connection& db, bool leave_empty, const layout::Check& check = {});

// Writes the rows of every hand that has participant rows, replacing all.
void backfill(core::Connection& db, const layout::Check& check = {});

// Remembered per analytics connection, keyed by the schema version.
struct AdmissionCache : sidecar::AdmissionCache {};

struct CompiledScope {
    std::string sql;
    std::vector<core::SqlValue> binds;
};

// The outcome fields' part of the scope compiler, as the opening flags' is:
// `derived` the asked derived columns, `expressions` the engine's text
// ("<expression> AS <alias>") of each, `compile` the scope for a set of
// derived columns. The stored rows are read only inside a transaction and
// once admitted; a missing row is computed by the engine's expression.
CompiledScope instance_scope(core::Connection& db, AdmissionCache& cache, const std::vector<std::string>& derived,
                             const std::vector<std::pair<std::string, std::string>>& expressions,
                             const std::function<CompiledScope(const std::vector<std::string>&)>& compile);

}  // namespace qm::outcome_flags
