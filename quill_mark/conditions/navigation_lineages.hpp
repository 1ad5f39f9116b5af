#pragma once
// What the stage conditions share with successive-event navigation: the
// fields of one lineage (an original root's state between statements) and
// the proof that a hand's recorded choice stream is complete and bound to
// its current digest, without which no recorded absence is proven.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"

namespace qm::navigation_lineages {

inline constexpr std::array<std::string_view, 15> LINEAGE_FIELDS = {
    "hand_row_id", "player",      "root_event", "root_hit",        "cursor_player",
    "cursor_event", "subject_event", "stopped",  "steps",          "faced_start",
    "faced_end",   "faced_known", "range_witnesses", "holding_witnesses", "depth_witnesses"};

// Whether a proof compares every hand's stream rows with its decisions or
// reads a hand's kept stream verdict where it has one.
enum class Verdicts { rows, kept };
// `kept` only where the stored verdicts may be read by the statements
// `db` prepares now: inside a transaction, once their table and triggers
// check out (line_stream_verdicts::admitted).
Verdicts verdicts(core::Connection& db);

// ",nav_proof AS (...)": one row (hand_row_id, known) per distinct hand of
// `relation`; known 1 only while the view's choice projection is ready and
// the hand's stream is known, digest-bound, of the current formats and
// agrees event for event with its decision facts.
std::string proof_sql(const nlohmann::json& view, std::string_view relation, Verdicts verdicts = Verdicts::rows);
// The same stage taking each hand's value from `walked`, the text bound at
// `placeholder` (a JSON object from hand id to known, as a walk proves its
// root hands once), and working the proof out only for a hand it lacks.
std::string proof_sql(const nlohmann::json& view, std::string_view relation, std::string_view placeholder,
                      Verdicts verdicts = Verdicts::rows);
// The same proof as one expression over the hand id `hand`.
std::string proof_known_sql(const nlohmann::json& view, std::string_view hand, Verdicts verdicts = Verdicts::rows);

// ",name AS MATERIALIZED (...)": every row of `inputs` in the order of
// `index_column`, with `column` the proof of its hand. The proof is worked
// out once per distinct hand (the stage `name`_hands) and looked up by its
// rows; a hand whose value the walk's proofs (walk_proofs, bound at ?2 when not
// null) hold takes it from them.
std::string proved_sql(const nlohmann::json& view, std::string_view inputs, std::string_view name,
                       std::string_view index_column, std::string_view column, Verdicts verdicts = Verdicts::rows);
// The proofs a walk stored for its hands (`_navigation_proof_json`), or null.
core::SqlValue walk_proofs(const nlohmann::json& view);

// The seed stage `seed` holding the JSON array bound at `placeholder` once,
// then the stage `name` with one row per lineage: its position as
// `index_column` and every lineage field.
std::string inputs_sql(std::string_view seed, std::string_view placeholder, std::string_view name,
                       std::string_view index_column);

// The fields a stage condition reads in SQL: the hand, the subject and the
// last faced episode.
inline constexpr std::array<std::string_view, 6> TARGET_FIELDS = {
    "hand_row_id", "player", "subject_event", "faced_start", "faced_end", "faced_known"};

// The same two stages as inputs_sql carrying only TARGET_FIELDS, read from
// the text of target_fields(lineages) bound at `placeholder`: the columns
// have the values inputs_sql gives them.
std::string target_inputs_sql(std::string_view seed, std::string_view placeholder, std::string_view name,
                              std::string_view index_column);
// Each lineage as the JSON array of its TARGET_FIELDS (null when absent).
std::string target_fields(const nlohmann::json& lineages);

// The places of a stage's rows among `count` lineages × `conditions`: a row
// (index, number) goes to index × conditions + number, in whatever order
// the rows come. A row outside them, a second row for one place or a place
// left empty is `lost` (AnalyticsError).
class Places {
public:
    Places(std::size_t count, std::size_t conditions, const char* lost);
    std::size_t place(const core::SqlValue& index, const core::SqlValue& number);
    void complete() const;
    std::size_t size() const { return filled_.size(); }

private:
    std::size_t conditions_;
    const char* lost_;
    std::vector<bool> filled_;
    std::size_t placed_ = 0;
};

// One stage statement prepared with `bound` (as target_fields gives it) at
// ?1 and `proofs` at ?2 unless null; `check` runs first. Filters that read
// their rows as columns step it themselves, placing rows with Places.
core::Statement stage_statement(core::Connection& db, const std::function<void()>& check, const std::string& sql,
                                const std::string& bound, const core::SqlValue& proofs = nullptr);

// Runs one stage statement with the lineages bound once at ?1 and returns
// the text each row carries: exactly `conditions` rows per lineage,
// (index, number, text) each, in any order; the texts come back by lineage
// then condition. Any other row is `lost` (AnalyticsError). `check` runs
// before the statement and each row.
std::vector<std::string> read_stage(core::Connection& db, const std::function<void()>& check, const std::string& sql,
                                    const nlohmann::json& lineages, std::size_t conditions, const char* lost);
// The same with `bound` (as target_fields gives it) bound at ?1 for the
// `count` lineages, and `proofs` at ?2 unless null.
std::vector<std::string> read_stage(core::Connection& db, const std::function<void()>& check, const std::string& sql,
                                    const std::string& bound, std::size_t count, std::size_t conditions,
                                    const char* lost, const core::SqlValue& proofs = nullptr);

// `lineage` with {stage_index, measurements} added to its JSON-text list
// `key` (one of the witness fields).
nlohmann::json with_witnesses(nlohmann::json lineage, const char* key, int64_t stage, nlohmann::json measurements);

}  // namespace qm::navigation_lineages
