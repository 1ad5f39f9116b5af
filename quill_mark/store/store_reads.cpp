// The Store's short reads and its note save: each takes the store lock,
// checks availability and hands the shared connection to its query.

#include "quill_mark/hud/hud_review.hpp"
#include "quill_mark/storage/import/manual_imports.hpp"
#include "quill_mark/storage/import/facts.hpp"
#include "quill_mark/storage/import/history_knowledge_store.hpp"
#include "quill_mark/storage/queries/hand_detail.hpp"
#include "quill_mark/storage/queries/hand_export.hpp"
#include "quill_mark/storage/import/import_provenance.hpp"
#include "quill_mark/storage/schema/migrations.hpp"
#include "quill_mark/statistics/queries.hpp"
#include "quill_mark/store/store.hpp"
#include "quill_mark/reports/tournament_journal.hpp"

namespace qm::store {

// Answers requests against the Store's shared connection: lookups, lists, counts, diagnostics, an
// audit and one write, the saving of a note. A method that uses the connection takes the store
// lock first and calls assert_available second, then leaves the query itself to another module.
// Several pass the availability check on as a callback, and some wrap their work in a named
// savepoint. The dashboard is assembled over two holds of the lock, while hand_row needs neither
// lock nor connection.
nlohmann::ordered_json Store::hand(int64_t row_id) {
    std::lock_guard guard(lock);
    assert_available();
    return hand_detail::hand(*db, row_id, [this] { assert_available(); });
}

// The request is built before the lock is taken, so input that note_request refuses never holds up
// other users of the store.
nlohmann::json Store::save_note(int64_t row_id, const nlohmann::json& note, const nlohmann::json& tags,
                                const nlohmann::json& version, const nlohmann::json& expected_hand_digest) {
    const auto request = hand_detail::note_request(note, tags, version, expected_hand_digest);
    std::lock_guard guard(lock);
    assert_available();
    nlohmann::json result = hand_detail::save_note(*db, row_id, request, now());
    // Reached only when the save returned, so a save that throws leaves the count alone.
    // restore_database compares this count with the one its caller expects: a preview taken at
    // revision 7 is refused once a note has moved it to 8.
    ++revision;
    return result;
}

nlohmann::json Store::list_hands(const nlohmann::json& params) {
    std::lock_guard guard(lock);
    assert_available();
    return queries::list_hands(*db, params);
}

nlohmann::json Store::recent_jobs() {
    std::lock_guard guard(lock);
    assert_available();
    return core::with_savepoint(*db, "recent_jobs_",
                                [this] { return import_provenance::read_recent_jobs(*db, [this] { assert_available(); }); });
}

nlohmann::json Store::recovery_counts() {
    std::lock_guard guard(lock);
    assert_available();
    return core::with_savepoint(*db, "recovery_counts_", [this] {
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [name, n] : counts()) out[name] = n;
        // The tournament journal, HUD ownership and manual-import counts join
        // this map, in that order, with the subsystems that own those tables.
        out.update(tournament_journal::journal_counts(*db));
        // update replaces a key that is already present, so if two sources shared a name, the
        // later one would win.
        out.update(hud_review::ownership_counts(*db));
        out.update(manual_imports::counts(*db));
        return out;
    });
}

int64_t Store::audit_history_knowledge(const std::function<void()>& check) {
    std::lock_guard guard(lock);
    assert_available();
    // A supplied check replaces the availability check instead of adding to it; without one, the
    // audit uses assert_available.
    const std::function<void()> checked = check ? check : std::function<void()>([this] { assert_available(); });
    return core::with_savepoint(*db, "history_knowledge_audit_",
                                [&] { return history_knowledge_store::audit_knowledge(*db, checked); });
}

nlohmann::ordered_json Store::diagnostics() {
    std::lock_guard guard(lock);
    assert_available();
    return core::with_savepoint(*db, "diagnostics_",
                                [this] { return hand_export::diagnostics(*db, path, [this] { assert_available(); }); });
}

nlohmann::json Store::dashboard(const nlohmann::json& params) {
    nlohmann::json result;
    {
        std::lock_guard guard(lock);
        assert_available();
        result = queries::dashboard(*db, params);
    }
    // The jobs are read under their own hold of the lock, so a write may
    // fall between the two parts of the answer.
    result["recent_jobs"] = recent_jobs();
    // No connection is passed here, so this needs no hold of the lock.
    result["stat_definitions"] = queries::stat_definitions();
    return result;
}

nlohmann::json Store::drilldown(const nlohmann::json& params) {
    std::lock_guard guard(lock);
    assert_available();
    return queries::drilldown(*db, params);
}

nlohmann::json Store::players(const nlohmann::json& params) {
    std::lock_guard guard(lock);
    assert_available();
    nlohmann::json page = queries::players_page(*db, params);
    // Read under the same hold as the page, so no other thread can take the store lock between the
    // two.
    page["aliases"] = aliases();
    return page;
}

nlohmann::json Store::tables(const nlohmann::json& params) {
    std::lock_guard guard(lock);
    assert_available();
    // The nested braces build an object with the single key "tables", not an array.
    return {{"tables", queries::table_lineups(*db, params)}};
}

nlohmann::json Store::table_lookup(const nlohmann::json& params) {
    std::lock_guard guard(lock);
    assert_available();
    // Parameters that are not an object, or lack the key, give end(), which the next line turns
    // into null; {"binding_id": 5} passes 5.
    const auto found = params.is_object() ? params.find("binding_id") : params.end();
    return queries::table_lookup(*db, found == params.end() ? nlohmann::json(nullptr) : *found, params);
}

nlohmann::json Store::all_records(const std::string& variant, const std::string& player, const std::string& status,
                                  const std::string& family, const std::string& ruleset_id) {
    std::lock_guard guard(lock);
    assert_available();
    return hand_detail::all_records(*db, variant, player, status, family, ruleset_id);
}

// Works from the record alone, so it can be called without the store lock.
nlohmann::json Store::hand_row(const nlohmann::json& record, const std::string& player) {
    return hand_detail::hand_row(record, player);
}

}  // namespace qm::store
