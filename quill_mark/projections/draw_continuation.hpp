#pragma once
// Continuation-bet facts of pure-draw hands, kept in the disposable,
// digest-bound side table `draw_continuation`: for every player and each
// betting round after draws 1 to 3, whether the player had a
// continuation-bet opportunity and took it, and whether the player faced a
// continuation bet and folded to it. A missing row is pending and an
// unavailable row means the source cannot support the fact; neither is
// ever a zero. Triggers delete a hand's rows whenever its facts or its
// identity change, each deleted row raising the generation.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/projections/sidecar.hpp"
#include "quill_mark/storage/import/facts.hpp"

namespace qm::draw_continuation {

inline constexpr int64_t FORMAT_VERSION = 1;
inline constexpr std::string_view TABLE = "draw_continuation";
inline constexpr std::string_view FORMAT_KEY = "draw_continuation_format";
inline constexpr std::string_view GENERATION_KEY = "draw_continuation_generation";

inline constexpr int64_t MAX_HAND_BYTES = 524288;
inline constexpr int64_t MAX_BATCH_BYTES = 2097152;
inline constexpr int64_t MAX_BATCH_HANDS = 32;
inline constexpr size_t MAX_EVENTS = 4096;
inline constexpr size_t MAX_PLAYERS = 64;

inline constexpr const char* LAYOUT_REFUSAL = "Unsupported continuation-bet projection layout; preserve the database.";
inline constexpr const char* VERSION_REFUSAL =
    "Unsupported continuation-bet projection version; preserve the database.";
inline constexpr const char* GENERATION_REFUSAL =
    "Invalid continuation-bet projection generation; preserve the database.";
inline constexpr const char* INSTALL_OUTSIDE = "Continuation projection installation requires a transaction";

using Check = std::function<void()>;

struct Row {
    std::string state = "known";  // "known" or "unavailable"
    int64_t cbet_opportunity = 0;
    int64_t cbet = 0;
    int64_t fold_opportunity = 0;
    int64_t fold = 0;
    bool operator==(const Row&) const = default;
};

// Keyed by (player, round); the empty player marks a whole-hand row.
using Rows = std::map<std::pair<std::string, int64_t>, Row>;

// The rows of one hand from its canonical form and its decision facts
// (looked up by event index). `check` runs before each event.
Rows project(const nlohmann::json& hand, const std::vector<facts::DecisionFact>& decisions,
             const Check& check = {});

// The three unavailable rows that stand for every player of a hand.
Rows whole_hand_unavailable();

// The table and its ten triggers, in installation order.
std::vector<sidecar::Object> expected_objects();

// True when everything is present and exact; false when something is
// merely absent; a runtime error when anything is changed.
bool schema_ready(core::Connection& db);

// The generation text; "missing" when the format marker is absent or not
// "1"; a runtime error when the marker is "1" and the generation is absent
// or malformed.
std::string generation(core::Connection& db);

// Creates what is missing and resets the rows, inside the caller's
// transaction; a fresh database starts at generation "2".
void install_schema(core::Connection& db);

// The twelve derived participant fields, each reading one column of one
// round: cbet_draw_N, cbet_draw_N_opportunity, fold_to_cbet_draw_N and
// fold_to_cbet_draw_N_opportunity for N = 1, 2, 3.
const std::vector<std::string>& fields();

// The derived column of a field over the participant row `p`: the current
// known row's flag, null when there is none; with `available` false a
// constant null column. A value error for any other name.
std::string expression(std::string_view field, bool available = true);

// The same field read from its round's row joined once per participant row
// (`round_join`): the fields of one round then share a single lookup where
// `expression` looks the row up once per field. `joined_round` is the
// field's round, nullopt for any other name.
std::optional<int64_t> joined_round(std::string_view field);
std::string joined_expression(std::string_view field);
std::string round_join(int64_t round);
// The joined row's coverage columns: its state ("continuation_<round>_state",
// null without a current row) and whether the hand's whole-hand unavailable
// row of that round is current ("continuation_<round>_whole", 0 or 1).
std::string round_state_columns(int64_t round);

// The sorted rounds whose fields the definition's `opportunity` or `hit`
// predicate references anywhere in its tree.
std::vector<int64_t> definition_rounds(const nlohmann::json& definition);

// Upserts the rows of one hand under `digest` and format 1.
void write_rows(sidecar::Statements& sql, int64_t row_id, std::string_view digest, const Rows& rows);

// Projects and writes one complete hand in the caller's transaction;
// nothing for a hand of another schema or while the table is not ready.
// Raises no generation: the triggers already did when the facts changed.
void publish_hand(sidecar::Statements& sql, int64_t row_id, const nlohmann::json& hand,
                  const std::vector<facts::DecisionFact>& decisions);
void publish_hand(core::Connection& db, int64_t row_id, const nlohmann::json& hand,
                  const std::vector<facts::DecisionFact>& decisions);

// ---- Background batches ---------------------------------------------------------

inline constexpr const char* DIGEST_UNVERIFIED = "Continuation source digest could not be verified";

// One hand built on a snapshot, published only while its digest is
// unchanged.
struct Ticket {
    int64_t id = 0;
    std::string digest;
    Rows rows;
};

// Builds the rows of at most 32 pending complete draw hands in row id
// order, within 2097152 bytes of text and 0.25 seconds; `on_empty` runs
// when the selection found nothing to build. A text that does not match
// its digest fails the whole batch.
// `after`: only hands with a larger id (the lane's cursor).
std::vector<Ticket> build_batch(core::Connection& snapshot, const Check& check = {},
                                const std::function<void()>& on_empty = {}, int64_t after = 0);

// Writes the tickets whose hand is still complete, a draw and at the same
// digest, inside the caller's transaction, and raises the generation once
// when anything was written; true then.
// `served_through` as in digest_projection::publish_current.
bool publish_batch(core::Connection& writer, const std::vector<Ticket>& tickets, const Check& check = {},
                   int64_t* served_through = nullptr);

}  // namespace qm::draw_continuation
