#pragma once
// The records exchanged with the desktop shell during guided offline
// recovery: commands the shell writes on its standard output, frames the
// launcher writes on the shell's standard input, and the handoff a normal
// window sends on its lifecycle pipe to ask for recovery. Every record is
// closed and bounded; commands carry identities only, never a path.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"

namespace qm::native_recovery_protocol {

inline constexpr const char* FORMAT = "quillmark.native_restore_recovery";
inline constexpr const char* HANDOFF_FORMAT = "quillmark.offline_recovery_handoff";
inline constexpr std::size_t MAX_COMMAND_BYTES = 4096;
inline constexpr std::size_t MAX_FRAME_BYTES = 16384;
inline constexpr int64_t MAX_INTEGER = 9007199254740991;
inline constexpr std::size_t MAX_BACKUP_CHOICES = 24;

// Every refusal of a record; `cause` names the reader's finding behind
// "Invalid recovery JSON." (empty otherwise).
class RecoveryProtocolError : public core::ValueError {
public:
    explicit RecoveryProtocolError(const std::string& message, std::string cause = {})
        : core::ValueError(message), cause_(std::move(cause)) {}
    const std::string& cause() const noexcept { return cause_; }

private:
    std::string cause_;
};

inline constexpr const char* STATES[] = {"awaiting_choice", "preparing", "review_ready", "applying",
                                         "cancelling",      "paused_resume_required", "completed",
                                         "failed",          "reopening", "closed"};
inline constexpr const char* PHASES[] = {
    "idle",       "preparing",      "copying_backup", "opening",         "schema",    "reconstructing",
    "verifying",  "preferences",    "finishing",      "applying",        "intent_durable", "preserved",
    "installed",  "committed",      "marker_retired", "guards_settled", "cleanup_pending", "cancelled",
    "failed",     "completed",      "closed"};
bool known_phase(std::string_view phase);

// The JSON of one line (no line feed), refused as framing when empty, longer
// than `limit` bytes or holding a carriage return or line feed.
nlohmann::ordered_json decode_line(std::string_view line, std::size_t limit);

nlohmann::ordered_json validate_handoff(const nlohmann::ordered_json& value, const std::string& instance_id,
                                        const std::string& data_identity);

nlohmann::ordered_json validate_command(const nlohmann::ordered_json& value, const std::string& session_id,
                                        const std::string& data_identity);
// One command line without its line feed (at most 4,095 bytes).
nlohmann::ordered_json decode_command(std::string_view line, const std::string& session_id,
                                      const std::string& data_identity);

nlohmann::ordered_json validate_frame(const nlohmann::ordered_json& value);
// The checked frame as one line of compact JSON in its members' order,
// with its line feed.
std::string encode_frame(const nlohmann::ordered_json& value);
// One frame line without its line feed (at most 16,383 bytes).
nlohmann::ordered_json decode_frame(std::string_view line);

// "quillmark-" + letters, digits, "_" or "-" + ".sqlite3".
bool backup_filename(std::string_view name);

}  // namespace qm::native_recovery_protocol
