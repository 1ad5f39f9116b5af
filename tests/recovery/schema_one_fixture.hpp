#pragma once
// A hand database as the first schema left it, for upgrade and restore tests.

#include <string>

#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/storage/schema/schema.hpp"
#include "storage/hand_fixture.hpp"

namespace qm::testing {

// A database as the first schema left it: the five core tables and two hands.
inline void create_schema_one(const std::string& path) {
    qm::core::Connection db(path);
    db.exec("BEGIN");
    qm::schema::create_core_tables(db);
    for (const char* id : {"1", "2"}) {
        const auto hand = qm::testing::three_player_hand(id);
        auto insert = db.prepare(
            "INSERT INTO hands(room, hand_id, variant, timestamp, table_name, hero, currency, unit_scale, status,"
            " canonical, raw_text, validation, digest, filename, created_at, updated_at) VALUES ('PokerStars', ?1,"
            " 'deuce_triple', '2024-05-01T12:00:00.000000+00:00', 'Alpha', 'Ann', 'USD', 100, 'complete', ?2, 'raw',"
            " '{}', ?3, 'old.txt', '2020-01-01T00:00:00+00:00', '2020-01-01T00:00:00+00:00')");
        insert.bind(1, id).bind(2, qm::core::canonical_json(hand)).bind(3, qm::core::sha256_hex(qm::core::canonical_json(hand))).run();
    }
    db.exec("COMMIT");
}

}  // namespace qm::testing
