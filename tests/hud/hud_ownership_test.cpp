// Own accounts, source reviews, the policy fence and bump, and tickets.

#include <string>

#include <gtest/gtest.h>

#include "hud/hud_fixture.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/storage/ownership/hud_ownership.hpp"
#include "support/error_text.hpp"

using nlohmann::json;
using qm::testing::error_text;
namespace own = qm::hud_ownership;

namespace {

// Passed as the time of each write below, so no expected value depends on the clock.
const std::string STAMP = "2026-01-01T00:00:00Z";
// One text answers four situations below: a wrong expected version, a wrong expected policy
// revision, a new record for a key that already exists, and a ticket that no longer matches its
// review. A test that expects it must therefore get the other inputs right, or it passes for the
// wrong reason.
const std::string STALE = "Ownership settings or reviewed input changed; refresh before trying again.";

// Each test builds one of these as a local object. account() and review() put together a record
// and send it through write(), because the save functions refuse to run unless the caller has
// opened a transaction. Versions and policy revisions are passed by the test, so it can hand in a
// stale one on purpose.
struct Ownership : qm::testing::HudStorage {
    // One write in its own transaction, rolled back when it fails.
    template <typename F>
    json write(F&& body) {
        // SQLite takes the write lock here rather than at the first write. The statement stands
        // before the try, so a BEGIN that fails is not followed by a ROLLBACK with nothing to roll
        // back. SQLite has no nested BEGIN, so body must not open a transaction itself.
        db.exec("BEGIN IMMEDIATE");
        try {
            json out = body();
            // COMMIT sits inside the try so that a failure of the commit itself also reaches the
            // ROLLBACK.
            db.exec("COMMIT");
            return out;
        } catch (...) {
            // The rollback comes before the rethrow: the test then reads the state from before the
            // write, the next write can open its own transaction, and error_text still receives
            // the original exception.
            db.exec("ROLLBACK");
            throw;
        }
    }
    // A null id with version 0 asks for a new account; an existing id must come with the version
    // now stored. policy is the policy revision the caller believes is current, and a mismatch in
    // either number gives STALE.
    json account(const json& id, const std::string& player, bool enabled, int64_t version, int64_t policy) {
        return write([&] {
            return own::save_account(db, {{"id", id}, {"room", "PokerStars"}, {"player", player}, {"enabled", enabled}},
                                     version, policy, STAMP);
        });
    }
    // The kind is fixed to input, so target has to be a lower-case SHA256 digest. Watch roots need
    // an extra flag on the save call and are therefore written directly in their own test.
    json review(const json& id, const std::string& target, const std::string& purpose, bool enabled, int64_t version,
                int64_t policy) {
        const json record = {
            {"id", id}, {"kind", "input"}, {"target", target}, {"enabled", enabled}, {"purpose", purpose}};
        return write([&] { return own::save_source_review(db, record, version, policy, STAMP); });
    }
    // Read afresh from the database on each call, so it shows what a rolled back write left
    // behind.
    int64_t policy() { return qm::hud_eligibility::policy_revision(db); }
};

// Sixty-four equal characters have the length of a hexadecimal SHA256. digest('a') is accepted as
// a target, while digest('A') is refused for its case.
std::string digest(char c) { return std::string(64, c); }

}  // namespace

// Three numbers are followed through create, repeat and disable: the account's version, the policy
// revision and the HUD context revision. A real change moves them by one and drops cached counters
// of the account's room; a repeat leaves them alone.
TEST(OwnAccounts, ChangingWritesBumpOnceAndUnchangedWritesMoveNothing) {
    Ownership s;
    s.counter("Hero");
    // The Club row is the control: after the PokerStars account is saved, that room's cache must
    // be empty and this row must still be there.
    s.counter("Hero", "Club");
    // Kept as a starting point because the later checks compare against context + 1, not against a
    // fixed number.
    const int64_t context = s.revision();

    const json created = s.account(nullptr, "Hero", true, 0, 0);
    EXPECT_TRUE(created["changed"]);
    EXPECT_EQ(created["policy_revision"], 1);
    EXPECT_EQ(created["account"]["version"], 1);
    EXPECT_EQ(s.revision(), context + 1);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM hud_statistic_cache WHERE room='PokerStars'"), 0);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM hud_statistic_cache WHERE room='Club'"), 1);

    // The same flag again: nothing moves.
    s.counter("Hero");
    // The version and policy are current and the flag is already true, so nothing changes. The
    // counter added just before survives beside the Club one, which makes the two rows expected
    // below.
    const json same = s.account(created["account"]["id"], "Hero", true, 1, 1);
    EXPECT_FALSE(same["changed"]);
    EXPECT_EQ(same["policy_revision"], 1);
    EXPECT_EQ(s.revision(), context + 1);
    EXPECT_EQ(s.counters(), 2);

    // Version 1 and policy 1 are still the right expectations because the repeat did not move
    // them. Turning the flag off takes both to 2.
    const json disabled = s.account(created["account"]["id"], "Hero", false, 1, 1);
    EXPECT_TRUE(disabled["changed"]);
    EXPECT_EQ(disabled["account"]["version"], 2);
    EXPECT_EQ(disabled["account"]["enabled"], false);
    EXPECT_EQ(s.policy(), 2);

    // An existing room/player at version 0, a stale version, a stale policy.
    EXPECT_EQ(error_text([&] { s.account(nullptr, "Hero", true, 0, 2); }), STALE);
    // The stored version is 2 by now, so 1 is stale even though the policy revision is right.
    EXPECT_EQ(error_text([&] { s.account(created["account"]["id"], "Hero", true, 1, 2); }), STALE);
    // Here the policy is the stale part: 1 is passed while 2 is stored.
    EXPECT_EQ(error_text([&] { s.account(nullptr, "Villain", true, 0, 1); }), STALE);
    // The same call once more, because error_text compares the message and this line pins the
    // exception type.
    EXPECT_THROW(s.account(nullptr, "Villain", true, 0, 1), qm::hud_eligibility::HudOwnershipConflict);
    // Version 2 and policy 2 are both current, so the refusal comes from the changed player name
    // and not from staleness.
    EXPECT_EQ(error_text([&] { s.account(created["account"]["id"], "Other", true, 2, 2); }),
              "Room account identity cannot be changed");
    EXPECT_EQ(s.policy(), 2);
}

// The context revision is put at its upper end, so a create that has to raise it cannot finish.
// The account, the policy revision and the cached counter must then look as if the write had never
// begun.
TEST(OwnAccounts, ExhaustedContextRevisionRollsTheWholeWriteBack) {
    Ownership s;
    s.counter("Hero");
    s.set_revision("9007199254740991");
    EXPECT_EQ(error_text([&] { s.account(nullptr, "Hero", true, 0, 0); }), "HUD context revision is exhausted");
    // These three checks hold whatever the save had done before it threw, since write() rolls the
    // transaction back.
    EXPECT_EQ(s.policy(), 0);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM hud_own_accounts"), 0);
    EXPECT_EQ(s.counters(), 1);
}

TEST(OwnAccounts, RecordsAndInventoryAreValidated) {
    Ownership s;
    // Version and policy are taken as JSON, unlike in account(), so that values of the wrong type
    // such as true can be passed in.
    const auto refusal = [&](const json& record, const json& version, const json& policy) {
        return error_text([&] { s.write([&] { return own::save_account(s.db, record, version, policy, STAMP); }); });
    };
    // Each bad record is a copy of this one with a single field altered, so the message can be
    // traced to that field.
    const json good = {{"id", nullptr}, {"room", "PokerStars"}, {"player", "Hero"}, {"enabled", true}};
    json extra = good;
    // An unknown key is refused, not ignored: the record must have exactly the expected fields.
    extra["note"] = 1;
    json flag = good;
    // The number 1 does not count as true.
    flag["enabled"] = 1;
    json player = good;
    // A tab inside the name is enough to refuse it.
    player["player"] = "a\tb";
    json id = good;
    id["id"] = "ABC";
    EXPECT_EQ(refusal(extra, 0, 0), "Provide an exact room account record");
    EXPECT_EQ(refusal(flag, 0, 0), "Provide an exact room account record");
    EXPECT_EQ(refusal(player, 0, 0), "Invalid exact player");
    EXPECT_EQ(refusal(id, 0, 0), "Invalid account ID");
    // A boolean is not accepted as a revision number, though many conversions would turn true into
    // 1.
    EXPECT_EQ(refusal(good, 0, true), "Invalid expected policy revision");
    EXPECT_EQ(refusal(good, -1, 0), "Invalid version");
    // Called without write(), so no transaction is open and the save refuses before storing the
    // otherwise good record.
    EXPECT_EQ(error_text([&] { own::save_account(s.db, good, 0, 0, STAMP); }),
              qm::hud_eligibility::CALLER_TRANSACTION);

    s.account(nullptr, "Zed", true, 0, 0);
    // Expects policy 1 because saving Zed has just raised it from 0.
    s.account(nullptr, "Hero", false, 0, 1);
    // Zed was saved first and still turns up at offset 1, so the page does not follow the order of
    // saving. total counts both accounts although the page holds one. Limit and offset may be
    // given as digit strings.
    const json page = own::read_accounts(s.db, {{"limit", "1"}, {"offset", "1"}});
    EXPECT_EQ(page["total"], 2);
    ASSERT_EQ(page["accounts"].size(), 1u);
    EXPECT_EQ(page["accounts"][0]["player"], "Zed");
    EXPECT_EQ(own::read_accounts(s.db, {{"player", "Hero"}})["total"], 1);
    // The string "100" comes back as the number 100.
    EXPECT_EQ(own::read_accounts(s.db, {{"limit", "100"}})["limit"], 100);
    // A leading zero, a value that is too large, zero, a negative string and a fraction all get
    // the same refusal. The limit is streamed into the failure output to show which value broke.
    for (const json& limit : {json("0100"), json(501), json(0), json("-1"), json(1.5)}) {
        EXPECT_EQ(error_text([&] { own::read_accounts(s.db, {{"limit", limit}}); }), "Invalid limit") << limit;
    }
    // kind is no filter for accounts, and an unknown field is refused instead of being dropped
    // silently.
    EXPECT_EQ(error_text([&] { own::read_accounts(s.db, {{"kind", "input"}}); }),
              "Unsupported ownership inventory fields");
}

// One review for digest('a') is created first, and the batches after it are played against that
// row. After the create, no batch may move the policy revision from 1.
TEST(SourceReviews, BatchesAreValidatedWholeBeforeAnyWrite) {
    Ownership s;
    const json created = s.review(nullptr, digest('a'), "own_history", true, 0, 0);
    EXPECT_TRUE(created["changed"]);
    EXPECT_EQ(created["ticket"]["source_review_version"], 1);
    EXPECT_EQ(created["source"]["target_label"], digest('a'));
    const json id = created["source"]["id"];

    // The expected policy is read at call time, so it is current in each case and cannot cause a
    // refusal. allow is the flag that lets watch roots through, and renew lists review ids whose
    // version should move without a change of content.
    const auto batch = [&](const json& updates, const json& allow = false, const json& renew = json::array()) {
        return s.write([&] { return own::save_source_reviews(s.db, updates, s.policy(), STAMP, allow, renew); });
    };
    // Builds one batch item, a record with its expected version. enabled stays true, so a case
    // differs by id, kind, target, purpose or version.
    const auto update = [](const json& rid, const std::string& kind, const std::string& target,
                           const std::string& purpose, int64_t version) {
        return json{{"record",
                     {{"id", rid}, {"kind", kind}, {"target", target}, {"enabled", true}, {"purpose", purpose}}},
                    {"version", version}};
    };
    // Unchanged re-save: nothing moves.
    const json unchanged = batch(json::array({update(id, "input", digest('a'), "own_history", 1)}));
    // Same purpose, same flag and the current version: the item counts as unchanged, and the
    // policy stays at the 1 that the create produced.
    EXPECT_EQ(unchanged["changed_count"], 0);
    EXPECT_EQ(unchanged["policy_revision"], 1);

    // A later bad item refuses the whole batch, the earlier new one included.
    const json bad = json::array({update(nullptr, "input", digest('b'), "reference", 0),
                                  update(nullptr, "input", "ABC", "reference", 0)});
    EXPECT_EQ(error_text([&] { batch(bad); }), "Source review target must be a lower-case SHA256");
    // The single row left is the review of digest('a'); the valid digest('b') item was not kept.
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM hud_source_reviews"), 1);

    // Each entry pairs a batch with its message. digest('a') under a null id collides with the
    // stored review and is stale, as is version 2 against a stored 1. The batch of 501 repeats one
    // target, yet the size message is expected, so the size is checked before duplicates.
    const std::vector<std::pair<json, std::string>> refusals = {
        {json::array({update(nullptr, "input", digest('b'), "x", 0)}), "Invalid source purpose"},
        {json::array({update(nullptr, "folder", digest('b'), "unknown", 0)}), "Invalid source review kind"},
        {json::array({update(nullptr, "watch_root", "/home/me", "unknown", 0)}),
         "Watch reviews must use the capture configuration coordinator"},
        {json::array({update(nullptr, "stored_batch", digest('b'), "unknown", 0)}),
         "Stored source batches are created only by reviewed apply"},
        {json::array({update(id, "input", digest('c'), "unknown", 1)}), "Source review kind and target are immutable"},
        {json::array({update(nullptr, "input", digest('b'), "unknown", 0),
                      update(nullptr, "input", digest('b'), "reference", 0)}),
         "Duplicate source target in review batch"},
        {json::array({update(nullptr, "input", digest('a'), "unknown", 0)}), STALE},
        {json::array({update(id, "input", digest('a'), "unknown", 2)}), STALE},
        {json(std::vector<json>(501, update(nullptr, "input", digest('b'), "unknown", 0))),
         "Provide a bounded source review batch"},
        {json::array(), "Provide a bounded source review batch"},
    };
    for (const auto& [updates, message] : refusals) EXPECT_EQ(error_text([&] { batch(updates); }), message) << message;
    // A renew list without the allow flag is refused, whatever the ids in it.
    EXPECT_EQ(error_text([&] { batch(json::array({update(id, "input", digest('a'), "unknown", 1)}), false, json::array({id})); }),
              "Only watch configuration can renew format reviews");
    // With the flag set the refusal has a different cause: the id belongs to an input review, and
    // renewal is for watch roots.
    EXPECT_EQ(error_text([&] { batch(json::array({update(id, "input", digest('a'), "unknown", 1)}), true, json::array({id})); }),
              "Only watch source formats may be renewed");
    // Neither the unchanged batch nor any refusal above has moved the policy revision.
    EXPECT_EQ(s.policy(), 1);
}

// The final true in the save calls stands for the coordinator that may write watch roots. A
// renewal must then replace the version of an unchanged review, so that tickets given out earlier
// stop resolving.
TEST(SourceReviews, WatchRootsAreWrittenOnlyByTheCoordinatorAndRenewable) {
    Ownership s;
    const json record = {
        {"id", nullptr}, {"kind", "watch_root"}, {"target", "/home/me/hands"}, {"enabled", true}, {"purpose", "own_history"}};
    const json created = s.write([&] { return own::save_source_review(s.db, record, 0, 0, STAMP, true); });
    const json id = created["source"]["id"];
    const json old_ticket = created["ticket"];
    // The original record has a null id, which would ask for a second review of the same root; the
    // copy carries the stored id.
    json same = record;
    same["id"] = id;
    // No field differs from what is stored, so an ordinary save would change nothing. Listing the
    // id as renewed takes the version from 1 to 2 and the policy from 1 to 2.
    const json renewed = s.write([&] {
        return own::save_source_reviews(s.db, json::array({{{"record", same}, {"version", 1}}}), 1, STAMP, true,
                                        json::array({id}));
    });
    EXPECT_EQ(renewed["changed_count"], 1);
    EXPECT_EQ(renewed["sources"][0]["version"], 2);
    EXPECT_EQ(renewed["policy_revision"], 2);
    // The old ticket names version 1 while the review stands at 2, so it fails even though kind
    // and root still match.
    EXPECT_EQ(error_text([&] { own::resolve_ticket(s.db, old_ticket, "watch_root", "/home/me/hands"); }), STALE);
    EXPECT_EQ(own::resolve_ticket(s.db, renewed["tickets"][0], "watch_root", "/home/me/hands")["purpose"],
              "own_history");

    // The answer is keyed by root, and a root with no review appears as null instead of being left
    // out.
    const json found = own::watch_source_reviews(s.db, {"/home/me/hands", "/elsewhere"});
    EXPECT_EQ(found["/home/me/hands"]["id"], id);
    EXPECT_TRUE(found["/elsewhere"].is_null());
    json many = json::array();
    // /r0 to /r40 are 41 distinct roots, one more than the limit.
    for (int i = 0; i < 41; ++i) many.push_back("/r" + std::to_string(i));
    EXPECT_EQ(error_text([&] { own::watch_source_reviews(s.db, many); }), "Choose at most 40 unique exact watch roots");
    EXPECT_EQ(error_text([&] { own::watch_source_reviews(s.db, {"/a", "/a"}); }),
              "Choose at most 40 unique exact watch roots");
    EXPECT_EQ(error_text([&] { own::watch_source_reviews(s.db, {"relative"}); }),
              "Watch review target must be an exact absolute root");
}

// Tickets are checked first for shape, then against the stored review. A ticket is tied to one
// kind, one target and one version, so changing any of these makes it stale.
TEST(Tickets, NormalizeResolveAndInputSources) {
    Ownership s;
    const json ticket = {{"schema_version", 1}, {"source_review_id", std::string(32, 'a')}, {"source_review_version", 1}};
    // A null ticket is allowed and stays null, so having no ticket is not an error.
    EXPECT_TRUE(own::normalize_ticket(nullptr).is_null());
    EXPECT_EQ(own::normalize_ticket(ticket), ticket);
    // Not an object, the wrong schema, an upper-case id and a missing version share one message
    // because the shape itself is wrong.
    for (const json& bad : {json(1), json{{"schema_version", 2}, {"source_review_id", std::string(32, 'a')},
                                          {"source_review_version", 1}},
                            json{{"schema_version", 1}, {"source_review_id", std::string(32, 'A')},
                                 {"source_review_version", 1}},
                            json{{"schema_version", 1}, {"source_review_id", std::string(32, 'a')}}}) {
        EXPECT_EQ(error_text([&] { own::normalize_ticket(bad); }), "Provide an exact version 1 source review ticket");
    }
    json version = ticket;
    // The shape is right here but versions start at 1, so 0 gets a message of its own.
    version["source_review_version"] = 0;
    EXPECT_EQ(error_text([&] { own::normalize_ticket(version); }), "Invalid source review version");

    json inputs = json::array();
    // Hashing "0" to "499" gives 500 distinct targets, which is the largest batch accepted.
    for (int i = 0; i < 500; ++i) inputs.push_back(qm::core::sha256_hex(std::to_string(i)));
    // Creates 500 reviews in one call. The policy revision moves once per batch and not once per
    // review, so it goes from 0 to 1.
    const json resolved = s.write([&] { return own::resolve_input_sources(s.db, inputs, "own_history", 0, STAMP); });
    EXPECT_EQ(resolved["changed_count"], 500);
    EXPECT_EQ(resolved["policy_revision"], 1);
    ASSERT_EQ(resolved["tickets"].size(), 500u);
    // Tickets come back in the order of the inputs, which lets a caller match them by position.
    EXPECT_EQ(resolved["tickets"][7]["input_sha256"], inputs[7]);
    const json first = resolved["tickets"][0]["hud_source"];
    const json back = own::resolve_ticket(s.db, first, "input", inputs[0]);
    EXPECT_EQ(back["purpose"], "own_history");
    EXPECT_EQ(back["enabled"], true);
    // Another text's ticket, another kind: stale.
    EXPECT_EQ(error_text([&] { own::resolve_ticket(s.db, first, "input", inputs[1]); }), STALE);
    // Resolving again with another purpose moves the version; the old ticket goes stale.
    const json again =
        s.write([&] { return own::resolve_input_sources(s.db, json::array({inputs[0]}), "reference", 1, STAMP); });
    // The new purpose is a real change to the existing review, so its version goes from 1 to 2.
    EXPECT_EQ(again["tickets"][0]["hud_source"]["source_review_version"], 2);
    // first still carries version 1 and is refused although its text is unchanged.
    EXPECT_EQ(error_text([&] { own::resolve_ticket(s.db, first, "input", inputs[0]); }), STALE);
    const std::string refusal = "Choose 1..500 unique input text SHA256 values";
    // Two successful batches have brought the policy to 2, so passing 2 keeps staleness out of
    // these refusals.
    const auto resolve = [&](const json& values) {
        return error_text([&] { s.write([&] { return own::resolve_input_sources(s.db, values, "unknown", 2, STAMP); }); });
    };
    // A repeated hash, an upper-case hash and an empty list are covered by the same message.
    EXPECT_EQ(resolve(json::array({inputs[0], inputs[0]})), refusal);
    EXPECT_EQ(resolve({digest('A')}), refusal);
    EXPECT_EQ(resolve(json::array()), refusal);
}
