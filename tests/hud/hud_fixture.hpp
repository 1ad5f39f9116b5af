#pragma once
// A hand database with the complete HUD storage, filled through the real
// writers, plus small helpers to count hands and plant counter rows.

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/hud/hud_cache.hpp"
#include "quill_mark/storage/ownership/hud_eligibility.hpp"
#include "quill_mark/hud/hud_scope.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "storage/stored_hands.hpp"

namespace qm::testing {

// The hand tables with ownership storage (as the migration installs it) and,
// unless told otherwise, the counter cache built on top.
struct HudStorage : StoredHands {
    std::unique_ptr<analytics::Analytics> analytics;
    std::unique_ptr<hud_cache::HudCache> cache;

    explicit HudStorage(bool build_cache = true) {
        db.exec("BEGIN");
        hud_eligibility::install_schema(db);
        db.exec("COMMIT");
        analytics = std::make_unique<analytics::Analytics>(db);
        if (build_cache) build();
    }

    void build() { cache = std::make_unique<hud_cache::HudCache>(db, *analytics); }

    // Every complete hand becomes a counted one.
    void count_all() { cache->invalidate_all(); }

    // One counter row for `player` in the scope of the worked hands.
    void counter(const std::string& player, const std::string& room = "PokerStars", const std::string& betting = "limit") {
        auto insert = db.prepare(
            "INSERT INTO hud_statistic_cache(definition_id, definition_version, definition_hash, room, family,"
            " variant, ruleset_id, betting, game_kind, currency, unit_scale, player, hits, opportunities)"
            " VALUES ('vpip', 1, ?1, ?2, 'draw', 'deuce_triple', 'legacy.deuce_triple.v1', ?3, 'cash', 'USD', 100,"
            " ?4, 1, 2)");
        insert.bind(1, std::string(64, 'a')).bind(2, room).bind(3, betting).bind(4, player).run();
    }

    int64_t count(const std::string& sql) { return db.query_int64(sql).value_or(-1); }
    int64_t counters() { return count("SELECT COUNT(*) FROM hud_statistic_cache"); }
    int64_t revision() { return hud_scope::context_revision(db); }
    void set_revision(const std::string& value) {
        auto update = db.prepare("UPDATE hud_cache_meta SET value=?1 WHERE key='context_revision'");
        update.bind(1, value).run();
    }
};

// The worked hand in another room.
inline nlohmann::json other_room_hand(const std::string& hand_id) {
    nlohmann::json hand = three_player_hand(hand_id);
    hand["room"] = "Club";
    return hand;
}

}  // namespace qm::testing
