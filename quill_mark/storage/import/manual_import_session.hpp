#pragma once
// What the request commands and the worker quanta of manual imports share:
// the checked session row, its save, its public view, the command
// transaction and the lease check. Internal to the manual-import module.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/storage/import/manual_imports.hpp"

namespace qm::manual_imports::detail {

struct Session {
    std::string id;
    int64_t revision = 0;
    int64_t progress_revision = 0;
    nlohmann::json body;  // the twenty stored fields

    const nlohmann::json& operator[](const char* key) const { return body.at(key); }
    nlohmann::json& operator[](const char* key) { return body.at(key); }
};

// Loads and checks the row; refuses anything it would have to repair.
Session load(core::Connection& db, const std::string& id);
// Saves with the row's loaded revisions as the fence: `command` raises
// `revision`; `progress_revision` always rises.
void save(core::Connection& db, Session& session, bool command);
// The public fields with the row's id and revisions; a session left
// "working" by another owner reads as paused.
nlohmann::json public_view(const Session& session, const std::string& owner);
// The state commands act on (the public view's).
std::string effective_state(const Session& session, const std::string& owner);
// Releases the worker lease.
void release(Session& session);
// "The manual import worker is no longer current" unless the session is
// working under this owner and lease.
void check_lease(const Session& session, const std::string& owner, const std::string& lease);

std::string session_id(const nlohmann::json& id);

// Under the store lock, with the epoch required, outside any transaction:
// runs `body` in one immediate transaction (commit on return, rollback on
// failure).
void command(database::Database& store, const nlohmann::json& expected_epoch, const std::function<void()>& body);
// The same with a stored epoch.
void command(database::Database& store, const std::string& epoch, const std::function<void()>& body);

std::string owner_of(database::Database& store);

// The session's stored review ticket resolved against the current reviews;
// ManualImportReviewRequired when it is missing, disabled, changed or of
// another purpose.
void review_current(core::Connection& db, const Session& session, const Check& check);

// The shared value checks of stored rows.
bool lower_hex(const nlohmann::json& value, size_t size);
int64_t integer(const nlohmann::json& value, int64_t low, int64_t high);
// Cuts a text to at most `limit` characters (code points).
std::string cut(const std::string& text, size_t limit);

// Runs the caller's cancellation check, when there is one.
inline void run(const Check& check) {
    if (check) check();
}

// The module's tables, in creation order, with their exact stored forms.
inline constexpr std::array<std::string_view, 4> TABLES = {"manual_import_sessions", "manual_import_chunks",
                                                           "manual_import_ranges", "manual_import_job_sources"};
inline constexpr std::array<std::string_view, 4> TABLE_SQL = {SESSIONS_SQL, CHUNKS_SQL, RANGES_SQL,
                                                              JOB_SOURCES_SQL};

}  // namespace qm::manual_imports::detail
