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

// The stored members of the hand for a read of `room`/`player` under
// `binding` (bound in full mode), or the conflict that says why it cannot
// be cited. `expected_digest` null: any current digest.
nlohmann::json resolve(const note_contexts::Environment& env, const std::string& room, const std::string& player,
                       int64_t hand_row_id, const nlohmann::json& expected_digest,
                       const note_contexts::Binding& binding);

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
