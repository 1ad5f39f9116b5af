// The Store's session reads, player notes and note-library writes: thin forwards on the shared
// connection, under the store lock, after the availability check.

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/notes/note_library.hpp"
#include "quill_mark/statistics/session_reports.hpp"
#include "quill_mark/storage/queries/queries_sql.hpp"
#include "quill_mark/store/store.hpp"

namespace qm::store {

nlohmann::json Store::sessions(const nlohmann::json& request) {
    std::lock_guard guard(lock);
    assert_available();
    return session_reports::sessions(*analytics, request);
}

nlohmann::json Store::session_hands(const nlohmann::json& request) {
    session_reports::session_id(request);
    std::lock_guard guard(lock);
    assert_available();
    // Membership, order and list rows read one database state even when
    // another process commits between the statements.
    return core::with_savepoint(*db, "session_review_", [&] {
        return session_reports::session_hands(*analytics, request, [this] { assert_available(); });
    });
}

nlohmann::json Store::get_player_note(const nlohmann::json& request) {
    std::lock_guard guard(lock);
    assert_available();
    return player_notes->get(queries::detail::entry(request, "room"), queries::detail::entry(request, "player")).to_json();
}

nlohmann::json Store::save_player_note(const nlohmann::json& note) {
    std::lock_guard guard(lock);
    assert_available();
    nlohmann::json saved = player_notes->save(note).to_json();
    ++revision;
    return saved;
}

nlohmann::ordered_json Store::save_note_library(const std::string& path, const nlohmann::json& request,
                                               const std::string& dataset) {
    std::lock_guard guard(lock);
    assert_available();
    note_library::NoteLibrary library(*db, {.dataset = dataset, .check = [this] { assert_available(); }});
    nlohmann::ordered_json written = library.dispatch_write(path, request);
    if (path.find("/drafts") == std::string::npos) ++revision;
    return written;
}

}  // namespace qm::store
