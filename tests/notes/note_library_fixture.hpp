#pragma once
// A real store with a few stored hands of the worked three-player hand
// (Ann, Bob and Cy at PokerStars), and note-library helpers over its write
// connection.

#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/hands/canonical_identity.hpp"
#include "quill_mark/notes/note_library.hpp"
#include "quill_mark/store/store.hpp"
#include "storage/stored_hands.hpp"
#include "support/temp_dir.hpp"

namespace qm::testing {

struct NoteLibraryStore {
    TempDir dir;
    store::Store store{dir.file("hands.sqlite3"), nullptr, false};

    note_library::NoteLibrary library(std::function<void()> check = nullptr) {
        return note_library::NoteLibrary(*store.db, {.dataset = "user", .check = std::move(check)});
    }
    // A stored hand and its digest.
    std::pair<int64_t, std::string> hand(const nlohmann::json& body, const std::string& status = "complete") {
        const int64_t row = write_stored_hand(*store.db, body, status);
        return {row, canonical_identity::hand_digest(body)};
    }
    std::string epoch() { return store.database_epoch; }
};

inline nlohmann::json note_payload(nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json out = {{"room", "PokerStars"}, {"player", "Ann"}, {"body", "Raises light"}, {"version", 0}};
    for (auto& [key, value] : extra.items()) out[key] = value;
    return out;
}

}  // namespace qm::testing
