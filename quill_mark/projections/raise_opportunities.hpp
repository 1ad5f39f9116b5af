#pragma once
// Opening re-raise opportunities, kept in the disposable, digest-bound side
// table `raise_opportunities`: for every player of a stored hand, whether
// the player could legally re-raise in the first betting round while facing
// exactly one voluntary bet or raise, and whether the player did. Where the
// room's reopening rule is not established or the record contradicts
// itself, the player-hand is unavailable with its reason, never a measured
// zero; a missing row is pending. Every change of the generation also
// raises the HUD context revision in the same transaction, so HUD answers
// pinned to the old revision are never published.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/projections/digest_projection.hpp"
#include "quill_mark/projections/sidecar.hpp"
#include "quill_mark/storage/import/facts.hpp"

namespace qm::raise_opportunities {

inline constexpr int64_t FORMAT_VERSION = 1;
inline constexpr std::string_view TABLE = "raise_opportunities";
inline constexpr std::string_view FORMAT_KEY = "raise_opportunities_format";
inline constexpr std::string_view GENERATION_KEY = "raise_opportunities_generation";

inline constexpr int64_t MAX_HAND_BYTES = digest_projection::MAX_HAND_BYTES;
inline constexpr int64_t MAX_BATCH_BYTES = digest_projection::MAX_BATCH_BYTES;
inline constexpr int64_t MAX_BATCH_HANDS = digest_projection::MAX_BATCH_HANDS;
inline constexpr size_t MAX_EVENTS = digest_projection::MAX_EVENTS;
inline constexpr size_t MIN_PLAYERS = 2;
inline constexpr size_t MAX_PLAYERS = 10;
inline constexpr int64_t MAX_REVISION = sidecar::MAX_REVISION;

inline constexpr const char* LAYOUT_REFUSAL = "Unsupported raise opportunity projection layout; preserve the database.";
inline constexpr const char* VERSION_REFUSAL =
    "Unsupported raise opportunity projection version; preserve the database.";
inline constexpr const char* GENERATION_REFUSAL =
    "Invalid raise opportunity projection generation; preserve the database.";
inline constexpr const char* INSTALL_OUTSIDE = "Raise opportunity installation requires a transaction";
inline constexpr const char* PUBLISH_OUTSIDE = "Raise opportunity publication requires a transaction";
inline constexpr const char* DIGEST_UNVERIFIED = "Raise opportunity source digest could not be verified";
inline constexpr const char* EXHAUSTED =
    "Raise opportunity or HUD context revision is exhausted; preserve the database.";
// What the removal trigger aborts with.
inline constexpr const char* GENERATION_EXHAUSTED = "Raise opportunity generation is unavailable or exhausted";
inline constexpr const char* CONTEXT_EXHAUSTED = "HUD context revision is unavailable or exhausted";

// Why a player-hand is unavailable.
inline constexpr const char* UNSUPPORTED_CHRONOLOGY = "Unsupported or oversized source chronology.";
inline constexpr const char* INVALID_PAYMENT = "Invalid recorded payment delta.";
inline constexpr const char* DECISION_DISAGREES = "Decision projection disagrees with source chronology.";
inline constexpr const char* PAYMENTS_EXCEED = "Source payments exceed the starting stack.";
inline constexpr const char* SOURCE_TOO_LARGE = "Source exceeds the bounded projection limit.";
inline constexpr const char* MINIMUM_UNKNOWN = "Opening minimum raise is not established.";
inline constexpr const char* FIXED_LIMIT_ROOM = "Room-specific fixed-limit raise rules are not established.";
inline constexpr const char* FIXED_LIMIT_OPENING =
    "Fixed-limit short or oversized opening raise requires room-specific reopening rules.";
inline constexpr const char* RAISE_CONTRADICTS = "Recorded raise contradicts established raise eligibility.";
inline constexpr const char* OPENING_NO_INCREASE = "Opening action does not increase the street price.";
inline constexpr const char* OPENING_SHORT = "Opening raise below minimum is not recorded all-in.";
inline constexpr const char* OPENING_OVER_POT = "Opening raise exceeds the recorded pot-limit maximum.";
inline constexpr const char* OPENING_RETURNED = "Opening wager was returned before the response.";

using Check = std::function<void()>;

struct Row {
    std::string state = "known";        // "known" or "unavailable"
    std::optional<std::string> reason;  // set exactly when unavailable
    int64_t opportunity = 0;
    int64_t hit = 0;
    bool operator==(const Row&) const = default;
};

// Keyed by player; the empty player marks a whole-hand row.
using Rows = std::map<std::string, Row>;

// The rows of one hand (canonical schema 1 or 2) from its decision facts,
// looked up by event index. `check` runs before each event.
Rows project(const nlohmann::json& hand, const std::vector<facts::DecisionFact>& decisions,
             const Check& check = {});

// The single unavailable row that stands for every player of a hand.
Rows whole_hand_unavailable(const std::string& reason);

// The table and its ten triggers, in installation order.
std::vector<sidecar::Object> expected_objects();

// True when everything is present and exact; false when something is
// merely absent; a runtime error when anything is changed.
bool schema_ready(core::Connection& db);

// The generation text, "missing" when the key is absent; a runtime error
// when it is malformed.
std::string generation(core::Connection& db);

// Creates what is missing and resets the rows, inside the caller's
// transaction; a fresh database starts at generation "1" and creates
// `hud_cache_meta` with context revision "0" when that table is absent.
void install_schema(core::Connection& db);

// The four derived participant fields: raise_v2_three_bet and its hybrid
// twin read `hit`, their "_opportunity" forms read `opportunity`.
const std::vector<std::string>& fields();

// The derived column of a field over the participant row `p`: the current
// known row's flag, null when there is none; with `available` false a
// constant null column. A value error for any other name.
std::string expression(std::string_view field, bool available = true);

// The fields of this projection the definition's `opportunity` or `hit`
// predicate references anywhere in its tree.
std::set<std::string> definition_fields(const nlohmann::json& definition);

// Upserts the rows of one hand under `digest` and format 1.
void write_rows(sidecar::Statements& sql, int64_t row_id, std::string_view digest, const Rows& rows);

// Projects and writes one complete hand in the caller's transaction;
// nothing while the table is not ready. Raises no generation: the triggers
// already did when the facts changed.
void publish_hand(sidecar::Statements& sql, int64_t row_id, const nlohmann::json& hand,
                  const std::vector<facts::DecisionFact>& decisions);
void publish_hand(core::Connection& db, int64_t row_id, const nlohmann::json& hand,
                  const std::vector<facts::DecisionFact>& decisions);

// Raises the generation and the HUD context revision by one each; refuses
// when the generation is missing or either is at MAX_REVISION.
void bump(core::Connection& writer);

// ---- Background batches ---------------------------------------------------------

struct Ticket {
    int64_t id = 0;
    std::string digest;
    Rows rows;
};

// Builds the rows of at most 32 pending complete hands of any family in row
// id order, within 2097152 bytes of text and 0.25 seconds; `on_empty` runs
// when the selection found nothing. A text that does not match its digest
// fails the whole batch.
// `after`: only hands with a larger id (the lane's cursor).
std::vector<Ticket> build_batch(core::Connection& snapshot, const Check& check = {},
                                const std::function<void()>& on_empty = {}, int64_t after = 0);

// Writes the tickets whose hand is still complete at the same digest,
// inside the caller's transaction, and bumps once when anything was
// written; true then.
// `served_through` as in digest_projection::publish_current.
bool publish_batch(core::Connection& writer, const std::vector<Ticket>& tickets, const Check& check = {},
                   int64_t* served_through = nullptr);

}  // namespace qm::raise_opportunities
