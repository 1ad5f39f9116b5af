/*
 * Pins down four building blocks of HUD configuration identity: the canonical JSON hash, the
 * digest check, the savepoint scope around configuration reads and writes, and the reference that
 * ties a statistic to one definition. The hash comes first because the reference tests recompute
 * definition hashes with it. The savepoint tests each open their own in-memory database and judge
 * the outcome by its row count and by whether a transaction is still open.
 */
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/statistics/statistic_expressions.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "support/error_text.hpp"
#include "support/shared_fixture.hpp"

using nlohmann::json;
using qm::core::Connection;
using qm::core::sha256_hex;
using namespace qm::hud_manifest;
using qm::statistic_expressions::definition_reference;

TEST(CanonicalHash, MatchesTheIndependentVectorsAndKeepsPrivateKeys) {
    const auto text = qm::testing::read_shared_fixture("canonical-json/vectors.json");
    // Without the shared fixture the test is skipped rather than failed, so a skip here says
    // nothing about the hash.
    if (!text) GTEST_SKIP() << ::qm::testing::SHARED_FIXTURES_ABSENT;
    const auto vectors = qm::core::parse_strict_json(*text);
    ASSERT_FALSE(vectors.empty());
    int private_vectors = 0;
    for (const auto& vector : vectors) {
        const std::string name = vector.at("name").get<std::string>();
        const std::string expected = vector.at("sha256").get<std::string>();
        // An unflagged vector must hash to its digest as it stands; only a flagged one goes on to
        // the comparison below.
        if (!vector.value("drops_top_level_private", false)) {
            EXPECT_EQ(canonical_hash(vector.at("value")), expected) << name;
            continue;
        }
        ++private_vectors;
        // The vector's digest is a hand's stable text, which leaves out
        // top-level "_" members; canonical_hash keeps them, and they are the
        // only difference.
        json stable = vector.at("value");
        // erase returns the iterator after the removed member, so the loop steps forward itself
        // only when a member is kept.
        for (auto it = stable.begin(); it != stable.end();) {
            it = it.key().starts_with("_") ? stable.erase(it) : std::next(it);
        }
        // This fails if a flagged vector has no top-level "_" member, since both hashes would then
        // be equal.
        EXPECT_NE(canonical_hash(vector.at("value")), expected) << name;
        EXPECT_EQ(canonical_hash(stable), expected) << name;
    }
    // The count proves that the private branch ran, which a fixture without a flagged vector would
    // otherwise hide.
    EXPECT_EQ(private_vectors, 1);
}

// Each case is compared with the hash of a literal text, which fixes the spelling byte by byte:
// keys sort by byte value, so "A" precedes "a", non-ASCII text stays raw UTF-8, and the integer 1
// and the double 1.0 hash differently.
TEST(CanonicalHash, WritesTheTextItHashes) {
    struct Case { json value; std::string text; };
    const Case cases[] = {
        {json::object(), "{}"},
        {"\xC3\xA9", "\"\xC3\xA9\""},
        {json{{"b", 1}, {"A", 2}, {"a", 3}}, R"({"A":2,"a":3,"b":1})"},
        {json::array({0.0001, 0.00001, 1e16, 1, 1.0}), "[0.0001,1e-05,1e+16,1,1.0]"},
        {json{{"_private", true}}, R"({"_private":true})"},
    };
    for (const auto& c : cases) EXPECT_EQ(canonical_hash(c.value), sha256_hex(c.text)) << c.text;
}

// JSON has no spelling for NaN or infinity, so they must throw instead of being hashed as some
// substitute such as null.
TEST(CanonicalHash, RefusesNonFiniteNumbersAndBrokenText) {
    EXPECT_THROW(canonical_hash(json::array({std::nan("")})), qm::core::ValueError);
    EXPECT_THROW(canonical_hash(json{{"x", std::numeric_limits<double>::infinity()}}), qm::core::ValueError);
    EXPECT_THROW(canonical_hash("\xED\xA0\x80"), qm::core::ValueError);  // a lone surrogate
}

TEST(Digest, AcceptsOnlyExactLowercaseHex) {
    const std::string good(64, 'a');
    EXPECT_EQ(digest(good), good);
    // Each value breaks one rule: one character short, one too long, upper case, a non-hex letter,
    // and two that are not strings. All get the same message.
    for (const json& bad : {json(std::string(63, 'a')), json(std::string(65, 'a')), json(std::string(64, 'A')),
                            json(std::string(63, 'a') + "g"), json(1), json(nullptr)}) {
        EXPECT_EQ(qm::testing::error_text([&] { digest(bad); }),
                  "expected_hud_manifest must be an exact HUD configuration digest");
    }
    // The second argument replaces the field name at the start of the message.
    EXPECT_EQ(qm::testing::error_text([] { digest(json(1), "expected_profile_hash"); }),
              "expected_profile_hash must be an exact HUD configuration digest");
}

namespace {

// An in-memory database lives only as long as its connection, so each test starts with an empty
// table.
Connection table_db() {
    Connection db(":memory:");
    db.exec("CREATE TABLE t (v INTEGER)");
    return db;
}

// count(*) yields a row even for an empty table, so the result is dereferenced unchecked.
int64_t rows(Connection& db) { return *db.query_int64("SELECT count(*) FROM t"); }

}  // namespace

TEST(ConfigurationSnapshot, CommitsWithoutACallerTransactionAndLeavesNoSavepoint) {
    Connection db = table_db();
    const int got = configuration_snapshot(db, [&] {
        EXPECT_TRUE(db.in_transaction());
        db.exec("INSERT INTO t VALUES (1)");
        return 7;
    });
    EXPECT_EQ(got, 7);
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(rows(db), 1);
}

// Traces two nested levels: the inner block's row 2 is undone while the outer block's row 1 stays,
// giving a count of 1. The caller's own ROLLBACK then removes row 1 as well, giving 0.
TEST(ConfigurationSnapshot, AFailingBlockUndoesOnlyItsOwnLevel) {
    Connection db = table_db();
    db.exec("BEGIN");
    configuration_snapshot(db, [&] {
        db.exec("INSERT INTO t VALUES (1)");
        EXPECT_THROW(configuration_snapshot(db, [&] {
                         db.exec("INSERT INTO t VALUES (2)");
                         throw std::out_of_range("inner");
                     }),
                     std::out_of_range);
        EXPECT_EQ(rows(db), 1);  // the outer block's earlier write is kept
    });
    // The caller's transaction is neither committed nor rolled back.
    EXPECT_TRUE(db.in_transaction());
    db.exec("ROLLBACK");
    EXPECT_EQ(rows(db), 0);

    // The same failure without a caller's BEGIN: the block's own level is the outermost, so
    // undoing it must also end the transaction.
    EXPECT_THROW(configuration_snapshot(db, [&] {
                     db.exec("INSERT INTO t VALUES (3)");
                     throw qm::core::ConflictError("changed");
                 }),
                 qm::core::ConflictError);
    EXPECT_FALSE(db.in_transaction());  // no savepoint left open
    EXPECT_EQ(rows(db), 0);
}

TEST(ConfigurationSnapshot, AFailedCheckOpensNothing) {
    Connection db = table_db();
    bool ran = false;
    // In the three-argument form the first callable is a check; when it throws, the block must not
    // run.
    EXPECT_THROW(configuration_snapshot(db, [] { throw qm::core::ReportReadError("closing", 503); },
                                        [&] { ran = true; }),
                 qm::core::ReportReadError);
    EXPECT_FALSE(ran);
    EXPECT_FALSE(db.in_transaction());
}

TEST(ConfigurationSnapshot, NamesEachLevelWithAFreshVersionFourUuid) {
    Connection db = table_db();
    ConfigurationSnapshot outer(db);
    ConfigurationSnapshot inner(db);
    for (const auto* s : {&outer, &inner}) {
        const auto& name = s->name();
        ASSERT_EQ(name.size(), SNAPSHOT_PREFIX.size() + 32);
        EXPECT_EQ(name.substr(0, SNAPSHOT_PREFIX.size()), SNAPSHOT_PREFIX);
        // With the hyphens left out, the version digit of a UUID is its thirteenth hex digit, at
        // index 12 after the prefix.
        EXPECT_EQ(name[SNAPSHOT_PREFIX.size() + 12], '4');
        EXPECT_EQ(name.find_first_not_of("0123456789abcdef", SNAPSHOT_PREFIX.size()), std::string::npos);
    }
    EXPECT_NE(outer.name(), inner.name());
    // Savepoints form a stack, and releasing an outer one in SQLite also ends those inside it, so
    // the inner one goes first.
    inner.release();
    outer.release();
    EXPECT_FALSE(db.in_transaction());
}

TEST(DefinitionReference, PinsARevisionByItsWholeDefinition) {
    const json plain = {{"id", "vpip"}, {"version", 2}, {"source", "participant"}, {"name", "VPIP"},
                        {"families", {"draw"}}, {"unit", "percent"}};
    const json reference = definition_reference(plain);
    // Whole-object equality also shows what is absent: families and the percent unit reach the
    // reference only through the hash.
    EXPECT_EQ(reference, json({{"id", "vpip"}, {"version", 2}, {"source", "participant"}, {"name", "VPIP"},
                               {"definition_hash", canonical_hash(plain)}}));
    json edited = plain;
    edited["families"] = {"draw", "draw_community"};
    EXPECT_NE(definition_reference(edited)["definition_hash"], reference["definition_hash"]);

    // Unlike percent, a ratio unit is written out in the reference.
    json ratio = plain;
    ratio["unit"] = "ratio";
    EXPECT_EQ(definition_reference(ratio)["unit"], "ratio");

    // An expression is pinned by its expression reference.
    json expression = plain;
    expression["kind"] = "expression";
    expression["unit"] = "ratio";
    expression["expression"] = {{"schema_version", 1}, {"operation", "count_ratio"}};
    const json pinned = definition_reference(expression);
    EXPECT_EQ(pinned["kind"], "expression");
    EXPECT_EQ(pinned["definition_hash"], canonical_hash(expression));
    EXPECT_EQ(pinned["expression"], expression["expression"]);
    EXPECT_EQ(pinned["equation_hash"].get<std::string>().size(), 64u);
    // Both erasures come last because they break the object: an expression without its body, or a
    // definition without a name, is refused.
    expression.erase("expression");
    EXPECT_THROW(definition_reference(expression), qm::core::ValueError);
    json unnamed = plain;
    unnamed.erase("name");
    EXPECT_THROW(definition_reference(unnamed), qm::core::ValueError);
}
