#pragma once
// What every digest-bound side table shares: the generation counter in
// `meta` (canonical decimal text, 1 to 9007199254740991, only ever raised),
// the research family's queue, the stored-layout comparison (all white
// space removed, letters folded), and the two compact JSON forms of stored
// documents.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/storage/import/fact_events.hpp"
#include "quill_mark/storage/import/facts.hpp"
#include "quill_mark/storage/schema/layout.hpp"
#include "quill_mark/storage/statement_cache.hpp"

namespace qm::sidecar {

inline constexpr int64_t MAX_REVISION = 9007199254740991;
inline constexpr std::string_view RESEARCH_GENERATION_KEY = "stat_research_generation";

// The writers' prepared statements on one connection: the import keeps one
// set for a whole batch, other callers one per call.
using Statements = statement_cache::StatementCache;

// Side-table rows go in many per statement, as the fact rows do.
using facts::INSERT_BATCH;
using facts::insert_batched;

// A stored generation: text of ASCII digits that is the decimal form of its
// value ("01" and "+1" are not), from 1 to MAX_REVISION.
bool valid_generation(const core::SqlValue& value);

// The raw `meta` value of `key`, or nullopt when `meta` or the key is absent.
std::optional<core::SqlValue> meta_raw(core::Connection& db, std::string_view key);

// The generation text, "missing" when absent; `invalid` (a runtime error
// message) when the stored value is not valid.
std::string read_generation(core::Connection& db, std::string_view key, const std::string& invalid);

// Raises the generation by one; a runtime error with `exhausted` when it is
// absent, invalid or already at MAX_REVISION.
void raise_generation(Statements& sql, std::string_view key, const std::string& exhausted);
void raise_generation(core::Connection& db, std::string_view key, const std::string& exhausted);

// The guard and the raise a header's removal trigger runs, as trigger text.
std::string trigger_generation_raise(std::string_view key, std::string_view message);
// The same over any key-value `table` whose counter starts at `minimum`:
// abort with `message` unless the value is canonical text from `minimum` to
// below MAX_REVISION, then add one.
std::string trigger_counter_raise(std::string_view table, std::string_view key, int64_t minimum,
                                  std::string_view message);

// A value error with `message` unless a transaction is open.
void require_transaction(core::Connection& db, const std::string& message);

// One expected stored object.
struct Object {
    std::string type;  // "table", "index" or "trigger"
    std::string name;
    std::string ddl;
};

// One stored object whose name starts with a prefix.
struct Stored {
    std::string type;
    std::string name;
    std::optional<std::string> sql;
};
// Every catalogue object whose name starts with `prefix` ("_" matched
// literally), by name.
std::vector<Stored> stored_with_prefix(core::Connection& db, std::string_view prefix);

// The expected object of that name, or null.
const Object* find_object(const std::vector<Object>& expected, std::string_view name);
// Same type, a stored text, and equal texts once white space is removed and
// letters are folded.
bool matches(const Stored& stored, const Object& expected);

// The insert, update and delete forms of a watch trigger, with the hand ids
// each names.
struct TriggerAction {
    const char* suffix;
    const char* action;
    const char* ids;
};
inline constexpr TriggerAction TRIGGER_ACTIONS[] = {{"_insert", "INSERT", "NEW.hand_row_id"},
                                                    {"_update", "UPDATE", "OLD.hand_row_id,NEW.hand_row_id"},
                                                    {"_delete", "DELETE", "OLD.hand_row_id"}};

// The triggers of a research side table whose known header is sealed, in
// their order: for each (name, table) of `parents`, "<prefix>_<name>" plus
// the action suffix, removing the hand's header on any change there; then
// "<prefix>_child_*" (a change to the rows under a known header removes
// it), "<prefix>_marker_update" (so does any update of a known header) and
// "<prefix>_removed" (the rows go, the hand is queued again and the research
// generation raised).
std::vector<Object> sealed_triggers(std::string_view prefix, std::string_view header, std::string_view rows,
                                    const std::vector<std::pair<std::string_view, std::string_view>>& parents);

// Readiness of a side table whose stored layout admits nothing partial:
// false when neither an object of its namespace nor its format key exists,
// true when every object and the format are exact, else a runtime error
// with `refusal`.
bool exact_layout(core::Connection& db, std::string_view prefix, std::string_view format_key,
                  std::string_view format, const std::vector<Object>& expected, const std::string& refusal);

// Creates the objects that are not triggers, then the `meta` rows, then the
// triggers, each in its order.
void create_objects(core::Connection& db, const std::vector<Object>& objects,
                    const std::vector<std::pair<std::string_view, std::string_view>>& meta);

// Each event's round: its `clock` member, else the previous event's round
// (0 before the first).
std::vector<int64_t> event_rounds(const nlohmann::json& events, const char* clock);

// Compact JSON (",", ":"): non-ASCII as \u escapes, or written as itself.
std::string compact_ascii(const nlohmann::ordered_json& value);
// Appends one string as compact_ascii writes it.
void append_compact_ascii(std::string& out, std::string_view text);
std::string compact_literal(const nlohmann::ordered_json& value);

// Whether a sidecar's storage is ready, remembered per connection while the
// database schema is unchanged (`compute` runs on a miss and may raise).
bool cached_ready(Statements& sql, std::string_view sidecar, const std::function<bool()>& compute);

// A table of rows derived from a hand's facts that a read may replace by
// computing them again: each `ClearedBy` source gets an insert, an update
// (only of the `read` columns) and a delete trigger named
// "<table>_<stem>_<event>" that removes the hand's rows.
struct ClearedBy {
    const char* table;
    const char* stem;
    const char* read;
};
std::vector<Object> clearing_triggers(std::string_view table, const std::vector<ClearedBy>& sources);
// Whether the table (its text compared blank for blank) and every trigger
// (exactly) are present.
bool disposable_ready(core::Connection& db, std::string_view table, std::string_view ddl,
                      const std::vector<Object>& triggers);
// Makes them again where any differs or is missing (the rows are then gone)
// and, unless `leave_empty`, refills them with `backfill`. Inside the
// caller's transaction (`what` names the table in the refusal); true when
// it made anything.
bool install_disposable(core::Connection& db, std::string_view table, std::string_view ddl,
                        const std::vector<Object>& triggers, bool leave_empty, const layout::Check& check,
                        const std::function<void(core::Connection&, const layout::Check&)>& backfill,
                        const std::string& what);

// Whether a read may take such rows, remembered per connection while the
// schema version holds.
struct AdmissionCache {
    std::optional<int64_t> schema_version;
    bool ready = false;
};
// Only inside a transaction (the check and the read see the same rows) and
// once `ready` holds.
bool admitted(core::Connection& db, AdmissionCache& cache, const std::function<bool(core::Connection&)>& ready);

// The stored facts of every hand, hand by hand in row order, for a refill:
// `participant` reads each row of the `participants` statement (its first
// column the hand), then `hand` receives the hand's decision rows (in event
// order) and source events.
struct StoredHands {
    std::string participants;
    std::function<void(core::Statement&)> participant;
    std::function<void(int64_t, const std::vector<facts::DecisionFact>&, const std::vector<fact_events::SourceEvent>&)>
        hand;
};
void for_each_stored_hand(core::Connection& db, const StoredHands& stream, const layout::Check& check);

// The queue statement every research-family invalidation runs, for the
// hands selected by `selection` (the text after "SELECT id,1 FROM hands").
std::string enqueue_sql(std::string_view selection);
inline constexpr std::string_view CONFLICT_BUMP = " ON CONFLICT(hand_row_id) DO UPDATE SET revision=revision+1;";

// Removes a hand's research queue entry, whatever its revision.
void acknowledge(Statements& sql, int64_t row_id);

// One decision row of the research projection, as the derived side tables
// read it.
struct ResearchRow {
    std::string player;
    int64_t event_index = 0;
    std::string holding_state;
    std::string holding;
    std::string rank_pattern;
    std::string draw_pattern;
    std::string opponent_draw;
    std::string response;
    std::string actor_response;
    std::string next_round_action;
    std::string action_size;
    std::string facing_size;
    std::string board_pattern;
    std::string context;
    // What the side tables read of `context`, kept by the projection that
    // wrote it so that they need not parse it again; absent for rows read
    // back from storage.
    std::optional<nlohmann::json> later_reveal;
    std::optional<std::vector<std::string>> opponents;
};

// Members of a stored JSON record read strictly: an integer that fits 64
// signed bits (never a boolean), a text, a boolean that is exactly true.
std::optional<int64_t> int_of(const nlohmann::json& value);
std::optional<int64_t> int_member(const nlohmann::json& object, const char* key);
std::string text_member(const nlohmann::json& object, const char* key);
bool true_member(const nlohmann::json& object, const char* key);

// Whether an event of this kind, when not automatic, shows its actor taking
// part (a deal, a betting decision or a draw).
bool enrols(std::string_view kind);

// Text of a JSON integer, or of null.
nlohmann::ordered_json optional_json(const std::optional<int64_t>& value);

}  // namespace qm::sidecar
