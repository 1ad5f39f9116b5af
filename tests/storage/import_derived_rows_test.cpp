// The rows an import derives for each hand must not depend on how the
// import was cut: one big pasted text prepared on worker threads, with
// running totals kept in memory for the whole text, must leave exactly the
// rows that importing the same hands one call at a time leaves, and the
// checking writers (which read the stored hand back) must find nothing to
// change in what the import wrote.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/stars_generator.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/hands/canonical_identity.hpp"
#include "quill_mark/storage/game_context.hpp"
#include "quill_mark/storage/import/history_knowledge_store.hpp"
#include "quill_mark/storage/import/import_transaction.hpp"
#include "quill_mark/storage/recorded_stakes.hpp"
#include "quill_mark/store/store.hpp"
#include "quill_mark/storage/schema/validation_storage.hpp"
#include "support/shared_fixture.hpp"
#include "support/temp_dir.hpp"

using qm::store::Store;
using qm::testing::TempDir;

namespace {

using Rows = std::vector<std::vector<qm::core::SqlValue>>;

Rows rows(Store& store, const std::string& sql) {
    auto select = store.db->prepare(sql);
    Rows out;
    while (select.step()) {
        std::vector<qm::core::SqlValue> row;
        for (int i = 0; i < select.column_count(); ++i) row.push_back(select.column_value(i));
        out.push_back(std::move(row));
    }
    return out;
}

// Every derived row keyed by the hand it belongs to, never by row ids or
// import stamps, which differ between the two roads by design.
const std::vector<std::string>& derived_queries() {
    static const std::vector<std::string> queries = {
        "SELECT room, hand_id, status, digest, canonical, raw_text, validation, family, ruleset_id, timestamp,"
        " table_name, hero, currency, unit_scale, variant FROM hands ORDER BY room, hand_id",
        "SELECT h.hand_id, k.knowledge_version, k.canonical_digest, k.raw_sha256, k.data FROM hand_history_knowledge k"
        " JOIN hands h ON h.id = k.hand_row_id ORDER BY h.hand_id",
        "SELECT h.hand_id, c.context_version, c.canonical_digest, c.raw_sha256, c.game_kind, c.tournament_id, c.level,"
        " c.basis, c.issue, c.data FROM hand_game_context c JOIN hands h ON h.id = c.hand_row_id ORDER BY h.hand_id",
        "SELECT h.hand_id, s.* FROM hand_recorded_stakes s JOIN hands h ON h.id = s.hand_row_id ORDER BY h.hand_id",
        "SELECT * FROM player_totals ORDER BY room, family, variant, ruleset_id, player, currency, unit_scale",
        "SELECT h.hand_id, p.player, p.net, p.invested, p.won, p.data FROM participant_facts p"
        " JOIN hands h ON h.id = p.hand_row_id ORDER BY h.hand_id, p.player",
        "SELECT COUNT(*) FROM decision_facts",
    };
    return queries;
}

// Generated hands of every draw game and, when the shared fixtures are
// there, real histories.
std::vector<std::string> generated_texts() {
    std::vector<std::string> texts;
    std::mt19937 random(7);
    stars_bench::Writer writer(random);
    int64_t id = 48000000000;
    for (int i = 0; i < 70; ++i) {
        std::string text;
        writer.hand(text, id, stars_bench::GAMES[static_cast<size_t>(i) % stars_bench::GAMES.size()], i);
        id += 1 + static_cast<int64_t>(random() % 900);
        texts.push_back(std::move(text));
    }
    for (const char* name : {"5-Carddraw-USD-0.10-0.20-200911.txt", "Badugi-USD-0.25-0.50-201009.txt"}) {
        if (auto fixture = qm::testing::read_shared_fixture(std::string("pokerstars-draw/") + name)) {
            // Pasted between other hands, a file's byte order mark would be
            // text inside the previous hand.
            if (fixture->starts_with("\xEF\xBB\xBF")) fixture->erase(0, 3);
            texts.push_back(*fixture);
        }
    }
    return texts;
}

std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& text : texts) out += text + "\n\n\n";
    return out;
}

// Refuses the game context of one hand: its savepoint is rolled back after
// the hand's facts and running totals were written.
void refuse_context_of(Store& store, const std::string& hand_id) {
    store.db->exec(
        "CREATE TEMP TRIGGER refuse_context BEFORE INSERT ON main.hand_game_context WHEN (SELECT hand_id FROM "
        "main.hands WHERE id = NEW.hand_row_id) = '" +
        hand_id + "' BEGIN SELECT RAISE(ABORT, 'context refused'); END");
}

std::string first_hand_id(const std::string& text) {
    const auto start = text.find('#') + 1;
    return text.substr(start, text.find(':', start) - start);
}

class ImportDerivedRows : public ::testing::Test {
protected:
    TempDir dir;
};

TEST_F(ImportDerivedRows, OnePasteLeavesTheRowsOfOneCallPerHand) {
    const auto texts = generated_texts();
    const std::string refused = first_hand_id(texts[20]);
    Store batch(dir.file("batch.sqlite3"), nullptr, false);
    Store single(dir.file("single.sqlite3"), nullptr, false);
    refuse_context_of(batch, refused);
    refuse_context_of(single, refused);
    // A hand captured before its end is stored pending; the paste upgrades
    // its row in place.
    for (Store* store : {&batch, &single}) {
        qm::import_transaction::ImportRequest capture;
        capture.text = texts[5];
        capture.provisional = true;
        ASSERT_EQ(qm::import_transaction::import_text(*store, capture).pending, 1);
    }

    qm::import_transaction::ImportRequest request;
    const std::string text = joined(texts);
    request.text = text;
    const auto result = qm::import_transaction::import_text(batch, request, {.workers = 4});
    ASSERT_EQ(result.invalid, 1) << result.to_json().dump();
    EXPECT_EQ(result.errors[0]["hand_id"], refused);
    // The same hands again: all duplicates, the totals unchanged.
    EXPECT_EQ(qm::import_transaction::import_text(batch, request, {.workers = 4}).duplicates, result.imported);

    int64_t imported = 0;
    for (const auto& one : texts) {
        request.text = one;
        imported += qm::import_transaction::import_text(single, request, {.workers = 0}).imported;
    }
    EXPECT_EQ(imported, result.imported);
    ASSERT_GT(rows(batch, "SELECT * FROM player_totals").size(), 10u);
    for (const auto& sql : derived_queries()) EXPECT_EQ(rows(batch, sql), rows(single, sql)) << sql;
}

TEST_F(ImportDerivedRows, CheckingWritersFindNothingToChange) {
    Store store(dir.file("hands.sqlite3"), nullptr, false);
    qm::import_transaction::ImportRequest request;
    const std::string text = joined(generated_texts());
    request.text = text;
    ASSERT_GT(qm::import_transaction::import_text(store, request, {.workers = 4}).imported, 60);

    std::vector<Rows> before;
    for (const auto& sql : derived_queries()) before.push_back(rows(store, sql));
    auto& db = *store.db;
    db.exec("BEGIN");
    auto hands = db.prepare("SELECT id, canonical, digest, raw_text, validation FROM hands ORDER BY id");
    int written = 0;
    while (hands.step()) {
        const int64_t id = hands.column_int64(0);
        const auto hand = qm::canonical_identity::parse_canonical(hands.column_text(1));
        const std::string digest = hands.column_text(2);
        const std::string raw_text = hands.column_text(3);
        const auto validation = qm::validation_storage::loads(hands.column_value(4));
        qm::history_knowledge_store::write_knowledge(db, id, hand, digest, raw_text, validation);
        qm::game_context::write_context(db, id, hand, digest, raw_text);
        qm::recorded_stakes::write_stakes(db, id, hand, digest, raw_text);
        ++written;
    }
    db.exec("COMMIT");
    EXPECT_GT(written, 60);
    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(rows(store, derived_queries()[i]), before[i]) << derived_queries()[i];
    }
}

}  // namespace
