// The Store's HUD profile, game-selection and saved-alias methods: each
// takes the store lock and checks availability; writes run in one store
// transaction and advance `revision` once committed.

#include "quill_mark/core/errors.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/hud/hud_presets.hpp"
#include "quill_mark/hud/hud_profile_selection.hpp"
#include "quill_mark/hud/hud_profiles.hpp"
#include "quill_mark/hud/saved_aliases.hpp"
#include "quill_mark/hud/saved_items.hpp"
#include "quill_mark/store/store.hpp"

namespace qm::store {

namespace {

// Runs `body` with the connection and a single time stamp, so everything one call writes can share
// the same time. If a transaction is already open, the body joins it, and both commit and rollback
// are left to whoever began it. Otherwise BEGIN IMMEDIATE claims SQLite's write lock up front,
// rather than at the first write.
template <typename F>
nlohmann::json store_transaction(Store& store, F&& body) {
    std::lock_guard guard(store.lock);
    store.assert_available();
    core::Connection& db = *store.db;
    const bool own = !db.in_transaction();
    if (own) db.exec("BEGIN IMMEDIATE");
    try {
        nlohmann::json out = body(db, now());
        if (own) db.exec("COMMIT");
        // Reached only when the body and any COMMIT issued here have succeeded; an exception skips
        // it and leaves the counter as it was.
        ++store.revision;
        return out;
    } catch (...) {
        // The second test matters because SQLite may already have rolled back after an error;
        // another ROLLBACK would throw and replace the first exception.
        if (own && db.in_transaction()) db.exec("ROLLBACK");
        throw;
    }
}

}  // namespace

nlohmann::json Store::profiles() {
    std::lock_guard guard(lock);
    assert_available();
    return hud_profiles::profiles(*db);
}

nlohmann::json Store::profile_hashes() {
    std::lock_guard guard(lock);
    assert_available();
    return hud_profiles::profile_hashes(*db);
}

nlohmann::json Store::profile_packet() {
    std::lock_guard guard(lock);
    assert_available();
    // Profiles, their hashes and the selection are read inside one snapshot callback with the lock
    // held, so that the hashes belong to the profiles sent beside them. Calling the separate
    // methods in turn would release the lock between reads.
    return hud_manifest::configuration_snapshot(*db, [this] { assert_available(); }, [this] {
        nlohmann::json packet = {{"profiles", hud_profiles::profiles(*db)},
                                 {"profile_hashes", hud_profiles::profile_hashes(*db)},
                                 {"stat_versions_version", 1},
                                 {"popup_configuration_version", 1},
                                 {"statistic_expressions_version", 2},
                                 {"preset_catalog", hud_presets::preset_catalog()},
                                 {"supported_game_scopes", hud_presets::supported_game_scopes()}};
        // `update` overwrites keys that already exist, so a selection member named like one of the
        // packet's own would win.
        packet.update(hud_profile_selection::profile_selection(*db));
        return packet;
    });
}

nlohmann::json Store::save_profile(const nlohmann::json& request) {
    return store_transaction(*this, [&](core::Connection& connection, const std::string& stamp) {
        return hud_profile_selection::save_profile(connection, *analytics, request, stamp);
    });
}

// The profile is taken from the argument, not looked up: its hash is computed from exactly the
// JSON passed in, and only the selection comes from the database.
nlohmann::json Store::profile_answer(const nlohmann::json& profile) {
    std::lock_guard guard(lock);
    assert_available();
    return hud_manifest::configuration_snapshot(*db, [this] { assert_available(); }, [&] {
        nlohmann::json answer = {{"profile", profile}, {"profile_hash", hud_profiles::profile_hash(profile)}};
        answer.update(hud_profile_selection::profile_selection(*db));
        return answer;
    });
}

nlohmann::json Store::aliases() {
    std::lock_guard guard(lock);
    assert_available();
    return saved_aliases::aliases(*db);
}

nlohmann::json Store::save_alias(const nlohmann::json& request) {
    return store_transaction(*this, [&](core::Connection& connection, const std::string& stamp) {
        return saved_aliases::save_alias(connection, request, stamp);
    });
}

// `kind` and `id` go to `saved_items::remove` unexamined, and the removal gets the same
// transaction, stamp and `revision` step as a save.
nlohmann::json Store::delete_preference(const nlohmann::json& kind, const nlohmann::json& id,
                                        const nlohmann::json& controls) {
    return store_transaction(*this, [&](core::Connection& connection, const std::string& stamp) {
        return saved_items::remove(connection, kind, id, controls, stamp);
    });
}

}  // namespace qm::store
