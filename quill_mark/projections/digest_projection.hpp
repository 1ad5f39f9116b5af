#pragma once
// What the per-player projections bound to a hand's digest share (the
// continuation-bet and raise-opportunity tables): the nine triggers that
// delete a hand's rows when its facts or identity change, the layout check
// of a table's namespace, and the background batch that reads pending
// hands' texts on a snapshot, verifies them against their digests and is
// published only for hands whose digest is still the same.

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/projections/sidecar.hpp"
#include "quill_mark/storage/import/facts.hpp"

namespace qm::digest_projection {

using Check = std::function<void()>;

inline constexpr int64_t MAX_HAND_BYTES = 524288;
inline constexpr int64_t MAX_BATCH_BYTES = 2097152;
inline constexpr int64_t MAX_BATCH_HANDS = 32;
inline constexpr size_t MAX_EVENTS = 4096;

// "CREATE TRIGGER <name> <event> BEGIN <statements> END"; a single
// statement gets its semicolon here.
sidecar::Object trigger(const std::string& name, const std::string& event, const std::string& statements);

// The nine triggers "<table>_participant_*", "_decision_*" and "_hand_*"
// that delete the affected hands' rows from `table`.
std::vector<sidecar::Object> invalidation_triggers(std::string_view table);

// The objects named `table` or "<table>_..." (names compared without
// letter case, "_" literal), names lower-cased.
std::vector<sidecar::Stored> namespace_objects(core::Connection& db, std::string_view table);

struct Layout {
    std::string_view table;
    std::string_view format_key;
    std::string_view generation_key;
    const char* layout_refusal;
    const char* version_refusal;
    const char* generation_refusal;
};

// True when every expected object, the format marker "1" and a valid
// generation are present; false when something is merely absent; a runtime
// error for any other object, a changed text, another format or an invalid
// generation.
bool layout_ready(core::Connection& db, const Layout& layout, const std::vector<sidecar::Object>& expected);

// Creates the expected triggers (every object after the table) that are
// not stored yet.
void create_missing_triggers(core::Connection& db, const Layout& layout,
                             const std::vector<sidecar::Object>& expected);

// Every field name the definition's `opportunity` or `hit` predicate names,
// at any depth of `all`, `any` and `not`.
std::set<std::string> predicate_fields(const nlohmann::json& definition);

// One pending hand as the snapshot holds it: its text is absent when it is
// longer than MAX_HAND_BYTES; otherwise it was verified against `digest`
// and parsed.
struct Pending {
    int64_t id = 0;
    std::string digest;
    const nlohmann::json* hand = nullptr;
};

// Runs `pending_sql` (columns id, digest, and the text or null; ?1 the
// per-hand byte limit, ?2 the hand limit, ?3 the hand id the lane's cursor
// stands at) and calls `build` for each hand,
// within MAX_BATCH_BYTES of text and 0.25 seconds; a text whose SHA-256
// differs from its digest fails with `unverified`. `on_empty` runs when
// nothing was selected.
void build_batch(core::Connection& snapshot, const std::string& pending_sql, const char* unverified,
                 const Check& check, const std::function<void()>& on_empty,
                 const std::function<void(const Pending&)>& build, int64_t after = 0);

// Test hook: told the virtual-machine steps of each pending selection, which
// grow with every hand the selection walks.
extern std::function<void(int64_t)> scan_steps_hook;

// The decision facts of a batch hand, none for a hand of more than
// MAX_EVENTS events or `max_players` players: those are not expanded, and
// the projection answers unavailable for them.
std::vector<facts::DecisionFact> batch_decisions(const nlohmann::json& hand, int64_t row_id, size_t max_players);

// Whether `current_sql` (?1 the hand row id) still reads `digest`.
bool still_current(sidecar::Statements& sql, const char* current_sql, int64_t row_id, std::string_view digest);

// Writes each ticket whose hand still reads its digest; true when any was.
// `served_through`, when given, receives the id below which every ticket
// was written: a skipped hand must be selected again.
template <class Ticket, class Write>
bool publish_current(sidecar::Statements& sql, const std::vector<Ticket>& tickets, const char* current_sql,
                     const Check& check, Write write, int64_t* served_through = nullptr) {
    bool written = false;
    bool skipped = false;
    for (const auto& ticket : tickets) {
        if (check) check();
        if (!still_current(sql, current_sql, ticket.id, ticket.digest)) {
            if (served_through && !skipped) *served_through = ticket.id - 1;
            skipped = true;
            continue;
        }
        write(ticket);
        written = true;
        if (served_through && !skipped) *served_through = ticket.id;
    }
    return written;
}

// The byte length of a hand's stored text and its digest; false when the
// hand is gone.
bool stored_size(sidecar::Statements& sql, int64_t row_id, std::string& digest, int64_t& bytes);

}  // namespace qm::digest_projection
