/*
 * Checks the SQL condition that lets a stored hand feed the live HUD, along with the triggers,
 * account hash and schema checks around it. OwnHand stores one hand that meets the condition;
 * tests then break it in one respect, or write to its tables and watch two numbers, the hand's
 * witness revision and the cache's context revision. Setup order counts, because inputs and
 * receipts refer to a stored hand and the triggers respond to what is already there. The schema
 * tests alter the layout inside a savepoint or transaction and compare the error text.
 */
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hud/hud_fixture.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/storage/ownership/hud_eligibility.hpp"
#include "quill_mark/hands/canonical_identity.hpp"
#include "support/error_text.hpp"

using nlohmann::json;
using qm::core::sha256_hex;
using qm::testing::error_text;
using qm::testing::HudStorage;
using namespace qm::hud_eligibility;

namespace {

// Serves as the review's id: the constructor stores it in the review row and receipt() points to
// it, so both have to use this constant.
const std::string REVIEWED_DIGEST(32, 'b');
// Stored as the hand's raw text and hashed into both the input and the receipt; the three agree
// because they share this constant.
const std::string RAW_HISTORY = "raw history";

// One PokerStars hand that feeds a live HUD: Ann is an enabled own account,
// participated, and her hand carries a receipt on the current version of an
// enabled own-history review that matches its current input.
struct OwnHand : HudStorage {
    int64_t row = 0;
    std::string digest;

    // The input is bound before the receipt is written, and each step raises the witness revision
    // by one, so a new OwnHand stands at 2.
    OwnHand() {
        const json hand = qm::testing::three_player_hand("1");
        row = add(hand, "complete", RAW_HISTORY);
        digest = qm::canonical_identity::hand_digest(hand);
        db.exec("INSERT INTO hud_own_accounts VALUES ('" + std::string(32, 'a') +
                "', 'PokerStars', 'Ann', 1, 1, 't')");
        db.exec("INSERT INTO hud_source_reviews VALUES ('" + REVIEWED_DIGEST + "', 'input', '" + std::string(64, 'c') +
                "', 'own_history', 1, 1, 't', 't')");
        bind_input();
        receipt(row);
    }

    // Uses the digest kept from construction and the hash of RAW_HISTORY, not whatever the row
    // holds now. It can be called again once a change to the hand has removed the old input row,
    // which is how some defect cases restore it.
    void bind_input() {
        auto insert = db.prepare("INSERT INTO hud_current_hand_inputs VALUES (?1, 1, ?2, ?3)");
        insert.bind(1, row).bind(2, digest).bind(3, sha256_hex(RAW_HISTORY)).run();
    }

    // The digest is read from the hand row itself, so this works for any stored hand, but the raw
    // hash is that of RAW_HISTORY and the hand must have been added with that text.
    void receipt(int64_t hand_row) {
        auto insert = db.prepare(
            "INSERT INTO hud_hand_eligibility_receipts(hand_row_id, canonical_digest, retained_raw_sha256,"
            " source_review_id, source_review_version, purpose_at_receipt, basis, created_at)"
            " VALUES (?1, (SELECT digest FROM hands WHERE id=?1), ?2, ?3, 1, 'own_history', 'import', 't')");
        insert.bind(1, hand_row).bind(2, sha256_hex(RAW_HISTORY)).bind(3, REVIEWED_DIGEST).run();
    }

    // The predicate is SQL text that refers to the hand by its alias, so the FROM clause has to
    // use the same alias that was passed to compile_predicate.
    int64_t eligible(const std::string& hand_alias = "h", const std::string& participant_alias = "p") {
        const auto predicate = compile_predicate("PokerStars", hand_alias, participant_alias);
        return count("SELECT COUNT(*) FROM hands " + hand_alias + " WHERE " + predicate.sql);
    }

    // Gives -1 when the hand has no revision row, through the fallback in count().
    int64_t witness(int64_t hand_row) {
        return count("SELECT witness_revision FROM hud_hand_eligibility_revisions WHERE hand_row_id=" +
                     std::to_string(hand_row));
    }
};

}  // namespace

TEST(OwnershipPredicate, OneEligibleHandAndEachSingleDefect) {
    // The baseline of 1 gives the zeros below their meaning: without it a broken setup would pass
    // all the defect cases.
    ASSERT_EQ(OwnHand().eligible(), 1);
    const struct {
        const char* defect;
        std::function<void(OwnHand&)> apply;
    } cases[] = {
        {"review disabled", [](OwnHand& h) { h.db.exec("UPDATE hud_source_reviews SET enabled=0"); }},
        {"review for reference", [](OwnHand& h) { h.db.exec("UPDATE hud_source_reviews SET purpose='reference'"); }},
        {"newer review version", [](OwnHand& h) { h.db.exec("UPDATE hud_source_reviews SET version=2"); }},
        {"null hero",
         [](OwnHand& h) {
             h.db.exec("UPDATE hands SET hero=NULL");
             h.bind_input();  // the change dropped the fingerprint; restore it to isolate the hero
         }},
        {"hero not an enabled account", [](OwnHand& h) { h.db.exec("UPDATE hud_own_accounts SET enabled=0"); }},
        {"hero of another account", [](OwnHand& h) { h.db.exec("UPDATE hud_own_accounts SET player='Bob'"); }},
        {"hero did not participate",
         [](OwnHand& h) {
             // json('false') stores a JSON boolean; a bare 'false' would be stored as a string.
             h.db.exec("UPDATE participant_facts SET data=json_set(data,'$.participated',json('false'))"
                       " WHERE player='Ann'");
         }},
        {"raw text changed", [](OwnHand& h) { h.db.exec("UPDATE hands SET raw_text='edited'"); }},
        {"pending",
         [](OwnHand& h) {
             h.db.exec("UPDATE hands SET status='pending'");
             // A status change drops the input as well, so it is bound again to leave the status
             // as the one defect.
             h.bind_input();
         }},
        {"receipt for reference",
         [](OwnHand& h) { h.db.exec("UPDATE hud_hand_eligibility_receipts SET purpose_at_receipt='reference'"); }},
    };
    for (const auto& c : cases) {
        // Each case gets a new database, so defects do not add up.
        OwnHand hand;
        c.apply(hand);
        EXPECT_EQ(hand.eligible(), 0) << c.defect;
    }
}

TEST(OwnershipPredicate, RoomsAndAliases) {
    // Room names match by exact case: the lower-case spelling yields no SQL at all.
    EXPECT_TRUE(compile_predicate("pokerstars").sql.empty());
    EXPECT_TRUE(compile_predicate("Club").args.empty());
    // Aliases become part of the SQL text, so one that starts with a digit or holds a space is
    // refused instead of being quoted.
    EXPECT_EQ(error_text([] { compile_predicate("PokerStars", "1h"); }), "Invalid internal HUD ownership alias");
    EXPECT_EQ(error_text([] { compile_predicate("Club", "h", "p q"); }), "Invalid internal HUD ownership alias");

    // SQLite compares aliases without regard to case, so OWN_INPUT takes the predicate's own name
    // own_input. Adding one x gives own_inputx, which the participant alias own_inputX takes too,
    // so a second x is added. The name own_receipt is free and stays as it is.
    const std::string sql = compile_predicate("PokerStars", "OWN_INPUT", "own_inputX").sql;
    EXPECT_NE(sql.find("hud_current_hand_inputs own_inputxx "), std::string::npos) << sql;
    // The trailing space makes this match a whole alias; without it the search would find
    // own_inputx inside own_inputxx.
    EXPECT_EQ(sql.find("own_inputx "), std::string::npos) << sql;
    EXPECT_NE(sql.find("hud_hand_eligibility_receipts own_receipt "), std::string::npos) << sql;

    OwnHand hand;
    // The renamed SQL must also run and still find the hand, not just look right.
    EXPECT_EQ(hand.eligible("OWN_INPUT", "own_inputX"), 1);
    EXPECT_EQ(hand.eligible("own_receipt", "OWN_REVIEW"), 1);
}

TEST(OwnershipTriggers, WitnessRevisionsTrackInputsAndReceipts) {
    OwnHand hand;
    EXPECT_EQ(hand.witness(hand.row), 2);  // the input, then the receipt
    // Assigning a column to itself changes no value, and the revision stays at 2.
    hand.db.exec("UPDATE hud_current_hand_inputs SET raw_sha256=raw_sha256");
    EXPECT_EQ(hand.witness(hand.row), 2);
    // A changed hand drops its fingerprint: the taint and the input's delete.
    hand.db.exec("UPDATE hands SET digest=digest");
    EXPECT_EQ(hand.witness(hand.row), 2);
    hand.db.exec("UPDATE hands SET raw_text='edited'");
    // The 2 from setup, one for the changed hand and one for its deleted input make 4.
    EXPECT_EQ(hand.witness(hand.row), 4);
    EXPECT_EQ(hand.count("SELECT COUNT(*) FROM hud_current_hand_inputs"), 0);

    // This is 2 to the 53rd minus 1, the top of the range. The next raise fails instead of going
    // past it, and the error also undoes the INSERT that fired the trigger, so no input row
    // remains.
    hand.db.exec("UPDATE hud_hand_eligibility_revisions SET witness_revision=9007199254740991");
    EXPECT_EQ(error_text([&] { hand.bind_input(); }), "HUD witness revision is unavailable or exhausted");
    EXPECT_EQ(hand.count("SELECT COUNT(*) FROM hud_current_hand_inputs"), 0);

    // The revision outlives its hand, so a reused row id continues from it;
    // the hand's deletion and its receipt's cascade each raise it.
    hand.db.exec("UPDATE hud_hand_eligibility_revisions SET witness_revision=5");
    hand.db.exec("DELETE FROM hands");
    EXPECT_EQ(hand.count("SELECT COUNT(*) FROM hud_hand_eligibility_receipts"), 0);
    // No input row exists at this point, so two events count: 5 + 1 + 1 = 7.
    EXPECT_EQ(hand.witness(hand.row), 7);
}

TEST(OwnershipIdentity, HashesTheEnabledAccountsInByteOrder) {
    HudStorage hud;
    auto identity = ownership_identity(hud.db);
    // With no enabled account the hash is that of an empty JSON list, not of an empty string.
    EXPECT_EQ(identity.accounts_hash, sha256_hex("[]"));
    EXPECT_EQ(identity.to_json(), json({{"schema_version", 1}, {"policy_revision", 0}, {"accounts_hash", sha256_hex("[]")}}));

    // Account 3 is disabled and stays out of the hash. The other two sort by byte, so Zed (Z is
    // 0x5A) comes before ann (a is 0x61), whatever the insertion order.
    hud.db.exec(
        "INSERT INTO hud_own_accounts VALUES ('1', 'PokerStars', 'ann', 1, 1, 't'), ('2', 'PokerStars', 'Zed', 1, 1, 't'),"
        " ('3', 'Club', 'X', 0, 1, 't'); UPDATE hud_ownership_meta SET policy_revision=4");
    identity = ownership_identity(hud.db);
    EXPECT_EQ(identity.accounts_hash, sha256_hex(R"([["PokerStars","Zed"],["PokerStars","ann"]])"));
    EXPECT_EQ(identity.policy_revision, 4);

    // The newline makes one stored name invalid, and the whole identity is refused instead of
    // leaving that account out.
    hud.db.exec("UPDATE hud_own_accounts SET player='bad' || char(10) WHERE id='1'");
    EXPECT_EQ(error_text([&] { ownership_identity(hud.db); }), "Invalid exact identity");
    EXPECT_EQ(exact_label(json("\xC3\xA9"), "player"), "\xC3\xA9");
    // In turn: empty, 161 bytes long, holding the DEL control character, a surrogate encoded as
    // UTF-8 (which is not valid UTF-8), and not a string.
    for (const json& bad : {json(""), json(std::string(161, 'x')), json("a\x7f"), json("\xED\xA0\x80"), json(1)}) {
        EXPECT_EQ(error_text([&] { exact_label(bad, "player"); }), "Invalid exact player") << bad.dump();
    }
}

TEST(OwnershipSchema, AdmitsTheExactLayoutOnly) {
    HudStorage hud;
    assert_schema(hud.db, {}, true);
    int checks = 0;
    // The callback is run repeatedly during the check, so a caller can act while it is in
    // progress.
    assert_schema(hud.db, [&] { ++checks; });
    EXPECT_GT(checks, 18);
    // The flag arrives as JSON, and a 1 is refused instead of being read as true.
    EXPECT_EQ(error_text([&] { assert_schema(hud.db, {}, json(1)); }), "require_cache must be boolean");

    // Applies a change, records the resulting message and undoes the change, so the next probe
    // starts from the complete schema. ROLLBACK TO leaves the savepoint in place, hence the
    // RELEASE.
    const auto refused = [&](const std::string& change) {
        hud.db.exec("SAVEPOINT probe");
        hud.db.exec(change);
        const std::string message = error_text([&] { assert_schema(hud.db, {}, true); });
        hud.db.exec("ROLLBACK TO probe; RELEASE probe");
        return message;
    };
    const std::string input_insert = object_sql("hud_input_insert");
    std::string lower_begin = input_insert;
    // The 7 is the length of " BEGIN " with its spaces. SQLite treats both spellings alike, but
    // the layout check refuses the lower-case one, while the different whitespace in the next
    // variant is accepted.
    lower_begin.replace(lower_begin.find(" BEGIN "), 7, " begin ");
    std::string spaced = input_insert;
    spaced.replace(spaced.find(" BEGIN "), 7, "\n  BEGIN\t");
    EXPECT_EQ(refused("DROP TRIGGER hud_input_insert; " + spaced + ";"), "(no error)");
    for (const std::string& change : {
             "DROP TRIGGER hud_input_insert; " + lower_begin,
             std::string("DROP TRIGGER hud_input_insert"),
             std::string("DROP INDEX hud_links_hand; CREATE INDEX hud_links_hand ON hud_import_hand_links(job_id)"),
             std::string("DELETE FROM hud_ownership_meta"),
             std::string("DROP TRIGGER hud_ownership_cache_hand_delete"),
         }) {
        EXPECT_EQ(refused(change), STORAGE_ERROR) << change;
    }
    EXPECT_EQ(refused("UPDATE hud_ownership_meta SET cache_hooks_version=0"), "HUD ownership cache setup is incomplete");
    EXPECT_EQ(refused("UPDATE hud_cache_meta SET value='4' WHERE key='format_version'"),
              "HUD ownership requires admitted cache format 5");
    // '01' has the numeric value 1 but is not its plain decimal spelling, and the stored text is
    // held to that.
    EXPECT_EQ(refused("UPDATE hud_cache_meta SET value='01' WHERE key='context_revision'"), STORAGE_ERROR);
}

TEST(OwnershipSchema, InstallsOnlyIntoAnEmptyNamespace) {
    HudStorage hud(false);
    // Without the cache no hooks are installed, so the row reads id 1, policy revision 0 and hooks
    // version 0.
    EXPECT_EQ(hud.db.query_text("SELECT group_concat(id || ',' || policy_revision || ',' || cache_hooks_version)"
                                " FROM hud_ownership_meta"),
              "1,0,0");
    EXPECT_EQ(error_text([&] { install_schema(hud.db); }), CALLER_TRANSACTION);

    qm::testing::StoredHands fresh;
    // A table bearing the name of one of the cache triggers is enough to block installation: the
    // name counts, not the kind of object. The open transaction gets the call past the check
    // tested above.
    fresh.db.exec("BEGIN; CREATE TABLE hud_ownership_cache_input_insert (x)");
    EXPECT_EQ(error_text([&] { install_schema(fresh.db); }),
              "Prior database contains HUD ownership namespace objects; preserve the database before upgrading");
    fresh.db.exec("ROLLBACK");
}

TEST(CacheHooks, OnlyCountedPokerStarsHandsInvalidate) {
    OwnHand hud;  // its receipt came before the hand was counted: nothing fired
    EXPECT_EQ(hud.revision(), 0);
    const int64_t club = hud.add(qm::testing::other_room_hand("2"), "complete", RAW_HISTORY);
    hud.count_all();
    // Three PokerStars rows and two Club rows make 5. Dee does not play in the hand, so her row
    // shows which rows an invalidation spares.
    for (const char* player : {"Ann", "Bob", "Dee"}) hud.counter(player);
    for (const char* player : {"Ann", "Bob"}) hud.counter(player, "Club");

    // Another room's counted hand: its receipts and content changes fire nothing.
    hud.receipt(club);
    hud.db.exec("UPDATE hands SET raw_text='edited' WHERE id=" + std::to_string(club));
    hud.db.exec("DELETE FROM hud_hand_eligibility_receipts WHERE hand_row_id=" + std::to_string(club));
    EXPECT_EQ(hud.counters(), 5);
    EXPECT_EQ(hud.revision(), 0);

    // Rebinding identical values writes nothing and fires nothing.
    hud.db.exec("UPDATE hud_current_hand_inputs SET canonical_digest=canonical_digest");
    EXPECT_EQ(hud.revision(), 0);

    // A counted PokerStars hand's receipt goes: its identities' rows go, once.
    hud.db.exec("DELETE FROM hud_hand_eligibility_receipts WHERE hand_row_id=" + std::to_string(hud.row));
    // Ann and Bob lose their PokerStars rows. Dee stays because she is not in the hand, and the
    // Club rows stay because the room differs even though the names match.
    EXPECT_EQ(hud.db.query_text("SELECT group_concat(room || ':' || player) FROM"
                                " (SELECT room, player FROM hud_statistic_cache ORDER BY id)"),
              "PokerStars:Dee,Club:Ann,Club:Bob");
    EXPECT_EQ(hud.revision(), 1);

    // Two new rows bring the total back to 5. Deleting the hand removes both, as it is still a
    // counted hand although its receipt is gone.
    for (const char* player : {"Ann", "Cy"}) hud.counter(player);
    hud.db.exec("DELETE FROM hands WHERE id=" + std::to_string(hud.row));
    EXPECT_EQ(hud.counters(), 3);
    EXPECT_GT(hud.revision(), 1);

    const int64_t before = hud.revision();
    // This hand was added after count_all(), so its receipt has no counter to outdate.
    hud.receipt(hud.add(qm::testing::three_player_hand("3"), "complete", RAW_HISTORY));  // not counted yet
    EXPECT_EQ(hud.revision(), before);
}

TEST(CacheHooks, InstallOnlyInATransactionAndAdmitWhenMarked) {
    HudStorage hud;
    EXPECT_EQ(error_text([&] { install_cache_invalidation(hud.db); }), CALLER_TRANSACTION);
    hud.db.exec("BEGIN");
    install_cache_invalidation(hud.db);  // marked: only admitted
    // Clears the mark and puts a view under the name of the dropped trigger. The name being taken
    // by another kind of object is refused; once the view is gone, the same call installs the
    // missing trigger beside the remaining ones and sets the mark back to 1.
    hud.db.exec("UPDATE hud_ownership_meta SET cache_hooks_version=0; DROP TRIGGER hud_ownership_cache_input_insert;"
                " CREATE VIEW hud_ownership_cache_input_insert AS SELECT 1");
    EXPECT_EQ(error_text([&] { install_cache_invalidation(hud.db); }), STORAGE_ERROR);
    hud.db.exec("DROP VIEW hud_ownership_cache_input_insert");
    install_cache_invalidation(hud.db);
    EXPECT_EQ(cache_hooks_version(hud.db), 1);
    hud.db.exec("COMMIT");
    assert_schema(hud.db, {}, true);
}
