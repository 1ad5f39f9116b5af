#pragma once
// A hand database with every table the read queries touch, filled the way
// the import road writes a hand: the hands row, then terminal knowledge,
// roster, facts with running totals, table head, game context and recorded
// stakes through the real writers.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/hands/canonical_identity.hpp"
#include "quill_mark/storage/import/facts.hpp"
#include "quill_mark/storage/game_context.hpp"
#include "quill_mark/storage/import/history_knowledge_store.hpp"
#include "quill_mark/statistics/queries.hpp"
#include "quill_mark/storage/recorded_stakes.hpp"
#include "quill_mark/storage/schema/validation_storage.hpp"
#include "storage/hand_fixture.hpp"
#include "storage/schema_fixture.hpp"

namespace qm::testing {

inline nlohmann::json stored_validation(bool valid, bool complete) {
    return {{"valid", valid},
            {"complete", complete},
            {"errors", nlohmann::json::array()},
            {"history_knowledge",
             {{"schema_version", 1},
              {"status", "valid"},
              {"basis", "none"},
              {"observations", nlohmann::json::array()},
              {"errors", nlohmann::json::array()}}}};
}

// `three_player_hand` with its identity changed.
inline nlohmann::json variant_of(const std::string& hand_id, const std::string& timestamp,
                                 const std::string& table = "Alpha", const std::string& currency = "USD") {
    nlohmann::json hand = three_player_hand(hand_id);
    hand["timestamp"] = timestamp;
    hand["table_name"] = table;
    hand["currency"] = currency;
    return hand;
}

// `hand` with every mention of the player `from` (a whole string value or
// object key) naming `to` instead. A walk of the tree: the generators call it
// for every hand, and printing and parsing each hand was most of their time.
inline void rename_player(nlohmann::json& value, const std::string& from, const std::string& to) {
    if (value.is_string()) {
        if (value.get_ref<const std::string&>() == from) value = to;
    } else if (value.is_array()) {
        for (auto& item : value) rename_player(item, from, to);
    } else if (value.is_object()) {
        for (auto& [key, item] : value.items()) rename_player(item, from, to);
        if (const auto found = value.find(from); found != value.end()) {
            nlohmann::json moved = std::move(*found);
            value.erase(found);
            value[to] = std::move(moved);
        }
    }
}

inline nlohmann::json renamed(const nlohmann::json& hand, const std::string& from, const std::string& to) {
    nlohmann::json out = hand;
    rename_player(out, from, to);
    return out;
}

// Writes one hand in its own transaction and returns its row id.
inline int64_t write_stored_hand(core::Connection& db, const nlohmann::json& hand, const std::string& status = "complete",
                             const std::string& raw_text = "raw history") {
    const nlohmann::json validation = stored_validation(status != "invalid", status == "complete");
    db.exec("BEGIN");
    const int64_t row = store_hand_row(db, hand, status, raw_text, validation_storage::dumps_text(validation));
    const std::string digest = canonical_identity::hand_digest(hand);
    history_knowledge_store::write_knowledge(db, row, hand, digest, raw_text, validation);
    facts::FactWriter writer(db);
    writer.write_roster(row, hand);
    writer.write_facts(row, status == "complete" ? &hand : nullptr, &validation);
    writer.write_table_head(row, &hand);
    game_context::write_context(db, row, hand, digest, raw_text);
    recorded_stakes::write_stakes(db, row, hand, digest, raw_text);
    db.exec("COMMIT");
    return row;
}

struct StoredHands {
    core::Connection db = open_memory_database();

    StoredHands() {
        install_hand_schema(db);
        db.exec("BEGIN");
        history_knowledge_store::install_schema(db);
        game_context::install_schema(db);
        recorded_stakes::install_schema(db);
        queries::install_read_indexes(db);
        db.exec("COMMIT");
    }

    int64_t add(const nlohmann::json& hand, const std::string& status = "complete",
                const std::string& raw_text = "raw history") {
        return write_stored_hand(db, hand, status, raw_text);
    }

    void note(int64_t row, const std::string& text, const std::string& tags_json) {
        auto insert = db.prepare("INSERT INTO notes(hand_row_id, note, tags, updated_at, version) VALUES (?1,?2,?3,'t',1)");
        insert.bind(1, row).bind(2, text).bind(3, tags_json).run();
    }
};

}  // namespace qm::testing
