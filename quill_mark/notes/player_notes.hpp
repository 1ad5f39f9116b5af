#pragma once
// One free-text note with a short list of tags per exact room account,
// saved under a compare-and-save version counter.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"

namespace qm::player_notes {

inline constexpr std::size_t MAX_NOTE_LENGTH = 16000;
inline constexpr std::size_t MAX_TAGS = 20;
inline constexpr std::size_t MAX_TAG_LENGTH = 40;
inline constexpr std::size_t MAX_IDENTITY_LENGTH = 160;
inline constexpr int64_t MAX_VERSION = 9223372036854775806;

struct PlayerNote {
    std::string room;
    std::string player;
    std::string note;
    std::vector<std::string> tags;
    int64_t version = 0;
    std::optional<std::string> updated_at;

    nlohmann::json to_json() const;
};

class PlayerNotes {
public:
    // Creates the table on `db` when it is missing.
    explicit PlayerNotes(core::Connection& db);

    PlayerNote get(const nlohmann::json& room, const nlohmann::json& player);
    PlayerNote save(const nlohmann::json& data);

private:
    core::Connection* db_;
};

// Text with a non-white-space character, at most 160 code points and no NUL,
// returned unchanged; otherwise "<label> must be a nonempty string up to 160
// characters".
std::string identity(const nlohmann::json& value, std::string_view label);

// Runs `body` inside a savepoint "player_notes_" + 32 hex characters.
template <typename F>
auto atomic(core::Connection& db, F&& body) -> decltype(body()) {
    return core::with_savepoint(db, "player_notes_", std::forward<F>(body));
}

}  // namespace qm::player_notes
