#pragma once
// One stored hand read back whole (canonical record, decoded validation,
// source text, note, recorded stakes, ante evidence and terminal knowledge)
// and the compare-and-save of its note and tags. Both run on the caller's
// connection; the Store wraps them in its lock, availability check and
// write counter.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/sqlite.hpp"

namespace qm::hand_detail {

inline constexpr int64_t MAX_NOTE_VERSION = 9007199254740991;
inline constexpr size_t MAX_NOTE_LENGTH = 20000;
inline constexpr size_t MAX_TAGS = 30;
inline constexpr size_t MAX_TAG_LENGTH = 60;

// A note save that lost a race with another change (answered 409).
class HandNoteConflict : public core::ConflictError {
public:
    using ConflictError::ConflictError;
};

// The detail of hand `row_id` inside a read savepoint "hand_report_", or
// null when no hand has that id. Unreadable recorded stakes degrade to
// `recorded_stakes` null with `recorded_stakes_error`; report read errors,
// undecodable validation and knowledge failures fail the read. `check`
// runs around the stakes and knowledge reads. Members in documented order.
nlohmann::ordered_json hand(core::Connection& db, int64_t row_id, const std::function<void()>& check = {});

// A note save request with its bounds checked.
struct NoteRequest {
    std::string note;
    std::vector<std::string> tags;
    std::optional<int64_t> version;  // null: the last write wins
    std::optional<std::string> expected_hand_digest;
};

// "Note or tags too large", the version message or the digest message.
NoteRequest note_request(const nlohmann::json& note, const nlohmann::json& tags,
                         const nlohmann::json& version = nullptr, const nlohmann::json& expected_hand_digest = nullptr);

// Writes the note in a savepoint "hand_note_" when the stored version is the
// expected one (0: no note yet) and returns the saved note read back.
nlohmann::json save_note(core::Connection& db, int64_t row_id, const NoteRequest& request, const std::string& stamp);

// Every stored hand as a record (all hands columns, `canonical` replaced by
// the parsed `hand`, `validation` as its decoded text), oldest first; each
// non-empty argument is an exact filter, `player` one exact roster name.
nlohmann::json all_records(core::Connection& db, const std::string& variant = "", const std::string& player = "",
                           const std::string& status = "", const std::string& family = "",
                           const std::string& ruleset_id = "");

// One compact row of such a record; `net` is that of `player`, or of the
// hero when `player` is empty, for complete hands only.
nlohmann::json hand_row(const nlohmann::json& record, const std::string& player = "");

}  // namespace qm::hand_detail
