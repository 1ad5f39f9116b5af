#pragma once
// A hand database with the game-context and recorded-stakes storage
// installed, inside an open transaction, and a helper that stores one hand
// row the way the import does (canonical text, digest, raw text).

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/storage/game_context.hpp"
#include "quill_mark/storage/recorded_stakes.hpp"
#include "storage/schema_fixture.hpp"

namespace qm::testing {

struct MetadataDatabase {
    core::Connection db = open_memory_database();

    // `encoding` ("UTF-16le", ...) is the text encoding of the new database.
    explicit MetadataDatabase(bool install_metadata = true, const std::string& encoding = "UTF-8") {
        db.exec("PRAGMA encoding='" + encoding + "'");
        db.exec("BEGIN");
        install_hand_schema(db);
        if (install_metadata) {
            game_context::install_schema(db);
            recorded_stakes::install_schema(db);
        }
    }

    int64_t revision() { return *db.query_int64("SELECT revision FROM recorded_stakes_revision WHERE id=1"); }

    // Stores `hand` with its canonical text and digest; returns the row id.
    int64_t insert_hand(const nlohmann::json& hand, const std::string& raw_text) {
        const std::string canonical = core::canonical_json(hand);
        auto statement = db.prepare(
            "INSERT INTO hands(room,hand_id,variant,timestamp,table_name,hero,currency,unit_scale,status,canonical,"
            "raw_text,validation,digest,filename,created_at,updated_at) "
            "VALUES(?1,?2,?3,?4,'T',NULL,?5,?6,'complete',?7,?8,'{}',?9,'f.txt','now','now')");
        statement.bind(1, hand.value("room", std::string("R")))
            .bind(2, hand.value("hand_id", std::string("1")))
            .bind(3, hand.value("variant", std::string("deuce_triple")))
            .bind(4, hand.value("timestamp", std::string("")))
            .bind(5, hand.value("currency", std::string("UNKNOWN")))
            .bind(6, hand.value("unit_scale", int64_t{100}))
            .bind(7, canonical)
            .bind(8, raw_text)
            .bind(9, core::sha256_hex(canonical));
        statement.run();
        return db.last_insert_rowid();
    }

    // Ids of the hands under `alias` that satisfy an SQL condition.
    std::vector<int64_t> matching_ids(const std::string& condition, const std::vector<core::SqlValue>& values,
                                      const std::string& alias) {
        auto statement = db.prepare("SELECT " + alias + ".id FROM hands " + alias + " WHERE " + condition +
                                    " ORDER BY " + alias + ".id");
        for (size_t i = 0; i < values.size(); ++i) statement.bind(static_cast<int>(i + 1), values[i]);
        std::vector<int64_t> ids;
        while (statement.step()) ids.push_back(statement.column_int64(0));
        return ids;
    }

    std::string digest_of(int64_t row_id) {
        auto statement = db.prepare("SELECT digest FROM hands WHERE id=?1");
        statement.bind(1, row_id);
        statement.step();
        return statement.column_text(0);
    }
};

}  // namespace qm::testing
