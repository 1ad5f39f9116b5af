/*
 * Checks how a record of what a hand's source shows about cards is kept beside the stored hand,
 * and how it stops counting once the two part ways. A hand row is stored first with its validation
 * text; write_knowledge then ties the record to that row, its canonical digest and its source
 * bytes. Reading turns a damaged or absent record into an invalid one with a reason, while refused
 * writes, layout checks and audits throw. Installing and writing both need an open transaction.
 * The audit tests store replayed hands, whose validation can be computed again from the source.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "hands/replay_hands.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/hands/engine.hpp"
#include "quill_mark/hands/history_knowledge.hpp"
#include "quill_mark/hands/canonical_identity.hpp"
#include "quill_mark/storage/import/history_knowledge_store.hpp"
#include "quill_mark/storage/schema/validation_storage.hpp"
#include "storage/hand_fixture.hpp"
#include "storage/schema_fixture.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;
using qm::testing::error_text;
namespace store = qm::history_knowledge_store;

json mucked(const char* actor, std::vector<std::string> cards, int line) {
    return {{"kind", "mucked"}, {"actor", actor}, {"cards", std::move(cards)}, {"source_line", line}};
}

// The status follows from the errors, so a record made here agrees with itself; a test that wants
// a contradiction has to overwrite the status afterwards.
json knowledge(const char* basis, json observations, json errors = json::array()) {
    return {{"schema_version", 1},
            {"status", errors.empty() ? "valid" : "invalid"},
            {"basis", basis},
            {"observations", std::move(observations)},
            {"errors", std::move(errors)}};
}

// The record travels inside the validation, and the same validation must already be in the hand's
// row when the record is written.
json validation_with(const json& record) {
    return {{"valid", true}, {"complete", true}, {"errors", json::array()}, {"history_knowledge", record}};
}

class KnowledgeStoreTest : public ::testing::Test {
protected:
    // The transaction is opened before the install because the install requires one, and it stays
    // open so that the tests can write at once.
    void SetUp() override {
        qm::testing::install_hand_schema(db);
        db.exec("BEGIN");
        store::install_schema(db);
    }
    void TearDown() override {
        // A test may have committed already, and SQLite reports an error for a ROLLBACK with no
        // transaction open.
        if (db.in_transaction()) db.exec("ROLLBACK");
    }

    // Stores the hand with this validation and writes its knowledge.
    int64_t stored(const json& hand, const json& validation, const std::string& raw = "raw history") {
        // The row comes first: write_knowledge compares the hand, digest, source text and
        // validation it is given with what the row holds, and refuses if one of them differs.
        int64_t row = qm::testing::store_hand_row(db, hand, "complete", raw,
                                                  qm::validation_storage::dumps_text(validation));
        store::write_knowledge(db, row, hand, qm::canonical_identity::hand_digest(hand), raw, validation);
        return row;
    }

    // A query that yields no value gives -1, which cannot be taken for a count of 0.
    int64_t count(const std::string& sql) { return db.query_int64(sql).value_or(-1); }

    qm::core::Connection db = qm::testing::open_memory_database();
    json hand = qm::testing::three_player_hand();
    json retained = knowledge("canonical_terminal", json::array({mucked("Bob", {"7c", "5d", "4h", "3s", "2c"}, 4)}));
};

TEST_F(KnowledgeStoreTest, WritesAndReadsBackBoundRecords) {
    int64_t row = stored(hand, validation_with(retained));
    EXPECT_EQ(store::read_knowledge(db, row), retained);
    // The stored text itself is compared, since the record is kept as canonical JSON and not
    // merely as an equal value.
    EXPECT_EQ(db.query_text("SELECT data FROM hand_history_knowledge"), qm::core::canonical_json(retained));
    EXPECT_EQ(db.query_text("SELECT raw_sha256 FROM hand_history_knowledge"), qm::core::sha256_hex("raw history"));
    EXPECT_EQ(db.query_text("SELECT canonical_digest FROM hand_history_knowledge"),
              qm::canonical_identity::hand_digest(hand));

    // total_changes counts the rows written over the life of the connection, so an unchanged
    // figure shows that a repeated write left the table alone. Replacing the row by an equal one
    // would raise it.
    auto before = db.total_changes();
    store::write_knowledge(db, row, hand, qm::canonical_identity::hand_digest(hand), "raw history",
                           validation_with(retained));
    EXPECT_EQ(db.total_changes(), before);
    store::assert_schema(db, {}, true);
}

TEST_F(KnowledgeStoreTest, LongLivedWriterNoticesALayoutChange) {
    json validation = validation_with(retained);
    int64_t row = qm::testing::store_hand_row(db, hand, "complete", "raw history",
                                              qm::validation_storage::dumps_text(validation));
    const std::string digest = qm::canonical_identity::hand_digest(hand);
    store::KnowledgeWriter writer(db);
    EXPECT_EQ(writer.write_knowledge(row, hand, digest, "raw history", validation), retained);
    db.exec("DROP TRIGGER history_knowledge_taint");
    // The new trigger has the old name and table but does nothing, so a check by name would miss
    // it. The second write repeats the first and would have nothing to store, yet the writer still
    // has to notice the changed layout.
    db.exec("CREATE TRIGGER history_knowledge_taint AFTER UPDATE OF raw_text ON hands BEGIN SELECT 1; END");
    EXPECT_EQ(error_text([&] { writer.write_knowledge(row, hand, digest, "raw history", validation); }),
              store::UNSUPPORTED_LAYOUT);
}

TEST_F(KnowledgeStoreTest, WritingRefusesUnboundInput) {
    json validation = validation_with(retained);
    int64_t row = stored(hand, validation);
    const std::string digest = qm::canonical_identity::hand_digest(hand);
    const std::string unbound = "Terminal knowledge must use the retained canonical digest and original source";
    json other_hand = hand;
    // The digest passed with this hand is still that of the original, so the two no longer belong
    // together.
    other_hand["rake"] = 1;
    json other_validation = validation;
    other_validation["valid"] = false;
    // The five refusals each change one point of a write that was accepted: the digest, the source
    // text, the hand, the validation or the row id. They share one message, so it does not tell
    // which point failed.
    EXPECT_EQ(error_text([&] { store::write_knowledge(db, row, hand, std::string(64, 'a'), "raw history", validation); }),
              unbound);
    EXPECT_EQ(error_text([&] { store::write_knowledge(db, row, hand, digest, "other text", validation); }), unbound);
    EXPECT_EQ(error_text([&] { store::write_knowledge(db, row, other_hand, digest, "raw history", validation); }),
              unbound);
    EXPECT_EQ(error_text([&] { store::write_knowledge(db, row, hand, digest, "raw history", other_validation); }),
              unbound);
    // Only one hand is stored so far, so row + 1 names no row.
    EXPECT_EQ(error_text([&] { store::write_knowledge(db, row + 1, hand, digest, "raw history", validation); }),
              unbound);

    // A private carrier on the incoming hand is not part of the binding.
    json carried = hand;
    carried["_raw_text"] = "raw history";
    store::write_knowledge(db, row, carried, digest, "raw history", validation);

    json wrong_status = validation_with(knowledge("none", json::array(), json::array({"why"})));
    // knowledge() made the record invalid because it has an error; forcing valid makes it
    // contradict itself. The same text goes into the hand row below, so the binding holds and the
    // write gets as far as the status check.
    wrong_status["history_knowledge"]["status"] = "valid";
    int64_t second = qm::testing::store_hand_row(db, qm::testing::three_player_hand("2"), "complete", "raw",
                                                 qm::validation_storage::dumps_text(wrong_status));
    EXPECT_EQ(error_text([&] {
                  store::write_knowledge(db, second, qm::testing::three_player_hand("2"),
                                         qm::canonical_identity::hand_digest(qm::testing::three_player_hand("2")),
                                         "raw", wrong_status);
              }),
              "Stored terminal source knowledge status does not match its observations");

    // The same arguments were accepted above, so after the commit the lack of a transaction is the
    // one thing left to refuse.
    db.exec("COMMIT");
    EXPECT_EQ(error_text([&] { store::write_knowledge(db, row, hand, digest, "raw history", validation); }),
              "Terminal knowledge writing requires a transaction");
}

TEST_F(KnowledgeStoreTest, ChangedSourceBytesTaintTheRow) {
    int64_t row = stored(hand, validation_with(retained));
    int64_t other = stored(qm::testing::three_player_hand("2"), validation_with(knowledge("none", json::array())));

    // SQLite fires an UPDATE OF trigger when the column is named in SET, even if its value stays
    // the same. Both records survive this, so the trigger has to compare old and new values, and a
    // change of status alone does not count.
    db.exec("UPDATE hands SET status = 'pending', raw_text = raw_text WHERE id = " + std::to_string(row));
    EXPECT_EQ(count("SELECT COUNT(*) FROM hand_history_knowledge"), 2);

    // Different bytes remove the record at once, so none is left that describes the old text.
    db.exec("UPDATE hands SET raw_text = 'edited' WHERE id = " + std::to_string(row));
    EXPECT_EQ(count("SELECT COUNT(*) FROM hand_history_knowledge WHERE hand_row_id = " + std::to_string(row)), 0);
    EXPECT_EQ(error_text([&] { store::assert_schema(db, {}, true); }),
              "Terminal source knowledge is missing or stale; preserve the database for reconstruction");
    // Without the last argument the check does not ask for a record for the stored hand, so the
    // same database passes.
    store::assert_schema(db);

    // Reading does not throw here: the caller gets a record of the usual form, with status invalid
    // and the reason as its error.
    auto unavailable = store::read_knowledge(db, row);
    EXPECT_EQ(unavailable, knowledge("none", json::array(),
                                     json::array({"Terminal source knowledge is unavailable for this retained hand"})));

    // The edited hand lost its record above, so a count of 0 now means that this delete took the
    // other hand's record with it.
    db.exec("DELETE FROM hands WHERE id = " + std::to_string(other));
    EXPECT_EQ(count("SELECT COUNT(*) FROM hand_history_knowledge"), 0);
}

TEST_F(KnowledgeStoreTest, DamagedRowsReadBackAsInvalidKnowledge) {
    int64_t row = stored(hand, validation_with(retained));
    struct Case {
        const char* data;
        const char* reason;
    };
    // The records go wrong in different ways: a repeated member, then NaN, which is not a JSON
    // number, then an extra member x, then an unknown basis. The last is well formed but is not
    // the record in the retained validation, whose basis is canonical_terminal.
    const Case cases[] = {
        {R"({"basis":"none","basis":"none","errors":[],"observations":[],"schema_version":1,"status":"valid"})",
         "Duplicate terminal knowledge JSON field"},
        {R"({"basis":"none","errors":[],"observations":[],"schema_version":NaN,"status":"valid"})",
         "Nonfinite terminal knowledge JSON"},
        {R"({"basis":"none","errors":[],"observations":[],"schema_version":1,"status":"valid","x":1})",
         "Stored terminal source knowledge is malformed"},
        {R"({"basis":"guess","errors":[],"observations":[],"schema_version":1,"status":"valid"})",
         "Stored terminal source knowledge has an unsupported basis or observations"},
        {R"({"basis":"none","errors":[],"observations":[],"schema_version":1,"status":"valid"})",
         "Terminal source knowledge does not match the retained validation"},
    };
    // The history_summary frame stands or falls with the knowledge and the plain frame does not:
    // with a damaged record only the frame with index 0 may remain, with the good record both do.
    json detail = {{"validation",
                    {{"frames", json::array({{{"index", 0}}, {{"frame_kind", "history_summary"}, {"index", 9}}})}}}};
    for (const auto& c : cases) {
        // No WHERE is needed, as the table holds a single record here.
        auto update = db.prepare("UPDATE hand_history_knowledge SET data = ?1");
        update.bind(1, c.data).run();
        EXPECT_EQ(store::read_knowledge(db, row), knowledge("none", json::array(), json::array({c.reason})))
            << c.data;
        json decorated = store::decorate_detail(db, row, detail);
        EXPECT_EQ(decorated["history_knowledge_version"], 1);
        EXPECT_EQ(decorated["validation"]["frames"], json::array({{{"index", 0}}})) << c.data;
        EXPECT_EQ(decorated["validation"]["history_knowledge"]["status"], "invalid");
    }

    // Putting the canonical text back is enough for the record to count again, because the loop
    // changed nothing but the data column.
    auto restore = db.prepare("UPDATE hand_history_knowledge SET data = ?1");
    restore.bind(1, qm::core::canonical_json(retained)).run();
    EXPECT_EQ(store::decorate_detail(db, row, detail)["validation"]["frames"].size(), 2u);

    // Only the version number changes. The layout check throws even without its last argument,
    // while the read reports the mismatch as an error inside the record.
    db.exec("UPDATE hand_history_knowledge SET knowledge_version = 2");
    EXPECT_EQ(error_text([&] { store::assert_schema(db); }),
              "Terminal source knowledge version is unsupported; use the matching Quillmark version");
    EXPECT_EQ(store::read_knowledge(db, row)["errors"][0],
              "Terminal source knowledge does not match the retained canonical and raw bytes");
}

TEST_F(KnowledgeStoreTest, DuplicatesMayRepeatButNotAddObservations) {
    int64_t row = stored(hand, validation_with(retained));
    const std::string conflict =
        "Conflicting terminal source knowledge for the same hand; original history and receipts preserved";
    struct Case {
        const char* name;
        json knowledge;
        std::string error;
    };
    // A duplicate may say less than the retained record, or the same in another form: card order,
    // source line and basis are free. 8c in place of 7c is a conflict, and so are cards for Cy, of
    // whom the retained record says nothing. The errors of an invalid incoming record are joined
    // with "; " into the message.
    const Case cases[] = {
        {"no evidence", knowledge("none", json::array()), "(no error)"},
        {"same cards reordered",
         knowledge("pokerstars_summary", json::array({mucked("Bob", {"2c", "3s", "4h", "5d", "7c"}, 20)})),
         "(no error)"},
        {"other cards", knowledge("pokerstars_summary", json::array({mucked("Bob", {"2c", "3s", "4h", "5d", "8c"}, 20)})),
         conflict},
        {"new actor", knowledge("pokerstars_summary", json::array({mucked("Cy", {"2c", "3s", "4h", "5d", "8c"}, 20)})),
         conflict},
        {"invalid incoming", knowledge("none", json::array(), json::array({"bad summary", "worse"})),
         "Conflicting or malformed terminal source knowledge: bad summary; worse"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_text([&] {
                      store::assert_duplicate_compatible(db, row, hand, "text", validation_with(c.knowledge));
                  }),
                  c.error)
            << c.name;
    }

    // An invalid record can be stored, as its status agrees with its errors, but it cannot vouch
    // for a duplicate: even incoming knowledge without evidence, which passed above, is refused.
    json broken = knowledge("none", json::array(), json::array({"summary unreadable"}));
    int64_t invalid_row = stored(qm::testing::three_player_hand("2"), validation_with(broken));
    EXPECT_EQ(error_text([&] {
                  store::assert_duplicate_compatible(db, invalid_row, hand, "text",
                                                     validation_with(knowledge("none", json::array())));
              }),
              "Retained terminal source knowledge is invalid; original history preserved");
}

TEST(KnowledgeLayoutTest, InstallAdmitsOnlyTheExactLayout) {
    // Gives a new database with the hand schema only, so that no case meets the knowledge table or
    // trigger of another.
    auto fresh = [] {
        auto db = qm::testing::open_memory_database();
        qm::testing::install_hand_schema(db);
        return db;
    };
    {
        auto db = fresh();
        EXPECT_EQ(error_text([&] { store::install_schema(db); }),
                  "Terminal knowledge installation requires a transaction");
        db.exec("BEGIN");
        store::install_schema(db);
        // The second install meets the layout that the first one made and has to accept it.
        store::install_schema(db);
        store::assert_schema(db, {}, true);
        db.exec("ROLLBACK");
    }
    struct Case {
        const char* name;
        std::string table;    // empty: absent
        std::string trigger;  // empty: absent
        bool admitted;
    };
    std::string table(store::TABLE_DDL);
    std::string trigger(store::TRIGGER_DDL);
    // Everything after the first parenthesis stays as it is, while the keywords turn to lower case
    // and the name gets quotes. The quoted name remains in the text SQLite stores, so the layout
    // cannot be compared character by character.
    std::string respaced_table = "create table \"hand_history_knowledge\"(" + table.substr(table.find('(') + 1);
    std::string looser_trigger = trigger;
    // 31 is the length of the searched phrase. If the trigger text no longer has it, find gives
    // npos and replace throws std::out_of_range, so the case cannot quietly test the full trigger
    // instead.
    looser_trigger.replace(looser_trigger.find("OR OLD.digest IS NOT NEW.digest"), 31, "");
    const Case cases[] = {
        {"trigger without table", "", trigger, false},
        {"table without trigger", table, "", false},
        {"respaced and quoted", respaced_table, trigger, true},
        {"trigger ignoring digest", table, looser_trigger, false},
    };
    for (const auto& c : cases) {
        auto db = fresh();
        db.exec("BEGIN");
        if (!c.table.empty()) db.exec(c.table);
        if (!c.trigger.empty()) db.exec(c.trigger);
        EXPECT_EQ(error_text([&] { store::install_schema(db); }),
                  c.admitted ? "(no error)" : std::string(store::UNSUPPORTED_LAYOUT))
            << c.name;
        db.exec("ROLLBACK");
    }
}

TEST(KnowledgeAuditTest, AuditComparesWithAFreshValidation) {
    auto db = qm::testing::open_memory_database();
    qm::testing::install_hand_schema(db);
    db.exec("BEGIN");
    store::install_schema(db);
    json hand = replay_hands::showdown_hand();
    // The hand's own canonical JSON serves as its source text, so the validation, the row and the
    // record are all given the same bytes.
    const std::string raw = qm::core::canonical_json(hand);
    auto result = qm::history_knowledge::validate_source_hand(hand, std::string_view(raw));
    ASSERT_EQ(qm::engine::hand_status(result.validation), "complete");
    json validation = json::parse(qm::engine::to_json(result.validation).dump());
    int64_t row = qm::testing::store_hand_row(db, hand, "complete", raw, qm::validation_storage::dumps_text(validation));
    store::write_knowledge(db, row, hand, qm::canonical_identity::hand_digest(hand), raw, validation);
    EXPECT_EQ(store::audit_knowledge(db), 1);

    int checks = 0;
    // One hand alone brings more than three calls, so the check runs more often than once a hand.
    store::audit_knowledge(db, [&] { ++checks; });
    EXPECT_GT(checks, 3);

    // A change of status leaves the record in place, so the failure has to come from the
    // comparison: the source still validates as complete while the row now says pending.
    db.exec("UPDATE hands SET status = 'pending'");
    EXPECT_EQ(error_text([&] { store::audit_knowledge(db); }),
              "Terminal knowledge/validation audit failed; preserve the original database");
    db.exec("ROLLBACK");
}

// Hands stored as the import stores them (the validation as its replay
// writes it), then one part of the middle hand changed at a time: each change
// fails the audit with the message of the part that no longer agrees.
TEST(KnowledgeAuditTest, HandsStoredAsImportedPassOnlyWhileEveryPartAgrees) {
    auto db = qm::testing::open_memory_database();
    qm::testing::install_hand_schema(db);
    db.exec("BEGIN");
    store::install_schema(db);
    for (int i = 0; i < 3; ++i) {
        json hand = replay_hands::showdown_hand();
        // The ids 81000, 81001 and 81002 give each hand a source text of its own.
        hand["hand_id"] = "8" + std::to_string(1000 + i);
        const std::string raw = qm::core::canonical_json(hand);
        const auto result = qm::history_knowledge::validate_source_hand(hand, std::string_view(raw));
        // The row gets the replay's text form while the write below gets a JSON value; the two
        // must still count as the same validation.
        const int64_t row = qm::testing::store_hand_row(db, hand, "complete", raw,
                                                        qm::validation_storage::dumps_replay_text(result.validation));
        store::write_knowledge(db, row, hand, qm::canonical_identity::hand_digest(hand), raw,
                               json(qm::engine::to_json(result.validation)));
    }
    // Committed so that each case below can open a transaction of its own and roll it back.
    db.exec("COMMIT");
    ASSERT_EQ(store::audit_knowledge(db), 3);

    // Relies on the three hands having consecutive ids.
    const std::string middle = "(SELECT MIN(id) + 1 FROM hands)";
    const std::string failed = "Terminal knowledge/validation audit failed; preserve the original database";
    struct Case {
        const char* label;
        std::string change;
        std::string error;
    };
    // The pot case puts a 9 in front of the first pot. The key with its colon and space is 7
    // characters, so the copy runs to instr + 6 and goes on from instr + 7: a pot of 3 would
    // become 93. The text still parses and only the number is wrong. The repeated member has the
    // value true, like the one it repeats in a valid hand, so it is the repetition that is
    // refused.
    const std::vector<Case> cases = {
        {"status", "UPDATE hands SET status = 'pending' WHERE id = " + middle, failed},
        {"a frame's pot",
         "UPDATE hands SET validation = substr(validation, 1, instr(validation, '\"pot\": ') + 6) || '9' || "
         "substr(validation, instr(validation, '\"pot\": ') + 7) WHERE id = " + middle,
         failed},
        {"a repeated member", "UPDATE hands SET validation = '{\"valid\": true, ' || substr(validation, 2) WHERE id = " + middle,
         "Duplicate terminal knowledge JSON field"},
        // The table's trigger marks the knowledge of a changed source stale.
        {"the source text", "UPDATE hands SET raw_text = raw_text || ' ' WHERE id = " + middle,
         "Terminal source knowledge is missing or stale; preserve the database for reconstruction"},
        {"the knowledge record",
         "UPDATE hand_history_knowledge SET data = replace(data, '\"basis\":\"none\"', "
         "'\"basis\":\"canonical_terminal\"') WHERE hand_row_id = " + middle,
         "Terminal source knowledge does not match the retained validation"},
    };
    for (const auto& c : cases) {
        db.exec("BEGIN");
        db.exec(c.change);
        // An UPDATE that matches no row is no error in SQLite, so the count shows that the change
        // took place. Rows changed by a trigger are not included, which keeps it at 1 when the
        // source text changes.
        ASSERT_EQ(db.changes(), 1) << c.label;
        EXPECT_EQ(error_text([&] { store::audit_knowledge(db); }), c.error) << c.label;
        db.exec("ROLLBACK");
    }
    // Passes only if the rollbacks brought back the hands together with their records.
    EXPECT_EQ(store::audit_knowledge(db), 3);
}

TEST(KnowledgeAuditTest, ParallelAuditMatchesTheSerialAuditAndStopsOnTheFirstFailure) {
    qm::testing::TempDir dir;
    // A file is needed because a plain :memory: database belongs to one connection, and the
    // parallel audit opens others.
    const std::string path = dir.file("knowledge.sqlite3");
    qm::core::Connection db(path);
    qm::testing::install_hand_schema(db);
    db.exec("BEGIN");
    store::install_schema(db);
    db.exec("COMMIT");
    // Makes a new read-only connection on each call, so threads need not share one and cannot
    // write through it.
    const auto open = [&] {
        return std::make_unique<qm::core::Connection>(qm::core::file_uri(path, "mode=ro"),
                                                      qm::core::OpenOptions{.read_only = true, .uri = true});
    };
    // An empty table is a valid input: the result is 0, not an error.
    EXPECT_EQ(store::audit_knowledge_parallel(db, {}, open, 4, 8), 0);

    // Hands for several of the ranges the threads take in turn.
    db.exec("BEGIN");
    for (int i = 0; i < 45; ++i) {
        json hand = replay_hands::showdown_hand();
        hand["hand_id"] = "9" + std::to_string(1000 + i);
        const std::string raw = qm::core::canonical_json(hand);
        const json validation =
            json::parse(qm::engine::to_json(qm::history_knowledge::validate_source_hand(hand, raw).validation).dump());
        const int64_t row =
            qm::testing::store_hand_row(db, hand, "complete", raw, qm::validation_storage::dumps_text(validation));
        store::write_knowledge(db, row, hand, qm::canonical_identity::hand_digest(hand), raw, validation);
    }
    // The audit's other connections see only committed rows, so the hands have to be committed
    // before it starts.
    db.exec("COMMIT");
    EXPECT_EQ(store::audit_knowledge(db), 45);
    EXPECT_EQ(store::audit_knowledge_parallel(db, {}, open, 4, 8), 45);

    const std::string failed = "Terminal knowledge/validation audit failed; preserve the original database";
    // The first and the last row are tried in turn, so a failure must be found at either end of
    // the table and not just where reading begins.
    for (const char* where : {"MIN", "MAX"}) {
        SCOPED_TRACE(where);
        const std::string row = std::string("(SELECT ") + where + "(id) FROM hands)";
        db.exec("UPDATE hands SET status = 'pending' WHERE id = " + row);
        EXPECT_EQ(error_text([&] { store::audit_knowledge_parallel(db, {}, open, 4, 8); }), failed);
        // Restores the row before the next pass; otherwise the MAX pass could fail because of the
        // first row and prove nothing.
        db.exec("UPDATE hands SET status = 'complete' WHERE id = " + row);
    }

    // A raise of the check (a cancellation) on any thread is passed on.
    std::atomic<int> checks{0};
    EXPECT_EQ(error_text([&] {
                  store::audit_knowledge_parallel(
                      db,
                      [&] {
                          // Throws from the 61st call on, so the audit is already under way. Later
                          // calls throw too and more than one thread may fail, yet the caller must
                          // get one error with this message.
                          if (++checks > 60) throw std::runtime_error("Startup was cancelled.");
                      },
                      open, 4, 8);
              }),
              "Startup was cancelled.");
}

}  // namespace
