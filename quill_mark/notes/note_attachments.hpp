#pragma once
// The stored hands a read cites: each bound to one exact version of one hand
// (row id and digest). Resolution checks that the read's account (or its HUD
// person population) played the hand and, for a statistic question, that the
// hand is in that question's sample. Availability is recomputed whenever a
// read is served; a changed or removed hand stays cited, marked unavailable.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/notes/note_contexts.hpp"

namespace qm::note_attachments {

inline constexpr std::size_t MAX_ATTACHMENTS = 8;
inline constexpr const char* UNAVAILABLE = "Attached hand is unavailable for this exact room/player";

// One attachment as an editor sends it: the row and the digest it saw.
struct Citation {
    int64_t hand_row_id = 0;
    std::string digest;
    nlohmann::json root_target = nullptr;  // null when absent
};

// At most eight, each exactly `hand_row_id` and `digest` plus an optional
// `root_target`, each hand once.
std::vector<Citation> citations(const nlohmann::json& attachments);

// A source action cited inside a hand: exactly {player, event_index,
// source_order, canonical_digest} for this account and this digest, else
// "Choose the exact original source action for this note account and hand".
void check_root_target(const nlohmann::json& target, const std::string& player, const std::string& digest);

// A fresh depth receipt of a bound historical depth context: the source
// snapshot's revision and the definition's depth receipt. A `supplied`
// receipt (not null) must equal it exactly, else the refresh conflict.
nlohmann::json depth_execution(const note_contexts::Environment& env, const note_contexts::Binding& binding,
                               const nlohmann::json& supplied = nullptr);

struct Controls {
    nlohmann::json expected_digest = nullptr;  // null: any current digest
    nlohmann::json root_depth = nullptr;       // the depth receipt
    nlohmann::json root_target = nullptr;      // the chosen original action
};

// The hand cited by a read of `room`/`player` under `binding` (bound in full
// mode): its stored members, and for a depth context the cited action with
// its depth proofs and replay target; or the conflict that says why it
// cannot be cited. Nothing is written.
nlohmann::json resolve(const note_contexts::Environment& env, const std::string& room, const std::string& player,
                       int64_t hand_row_id, const note_contexts::Binding& binding, const Controls& controls = {});

// The same without depth controls; `expected_digest` null: any current
// digest.
inline nlohmann::json resolve(const note_contexts::Environment& env, const std::string& room,
                              const std::string& player, int64_t hand_row_id, const nlohmann::json& expected_digest,
                              const note_contexts::Binding& binding) {
    return resolve(env, room, player, hand_row_id, binding, {.expected_digest = expected_digest});
}

// The resolved attachment as it is stored: without witnesses and replay
// targets.
nlohmann::json stored(nlohmann::json resolved);

// Availability of the stored attachments of one served read. The HUD
// context is bound again once per read; any failure only makes an
// attachment unavailable.
class Availability {
public:
    explicit Availability(const note_contexts::Environment& env);
    // `attachments` as stored; returns each in its served member order with
    // `available` added. `check` runs before each.
    nlohmann::ordered_json served(const nlohmann::json& attachments, const std::string& room,
                                  const std::string& player, const nlohmann::json& statistic,
                                  const std::function<void()>& check);

private:
    note_contexts::Environment env_;
    core::Statement current_;
};

}  // namespace qm::note_attachments
