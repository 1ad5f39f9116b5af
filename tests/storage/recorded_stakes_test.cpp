/*
 * Checks how stakes are derived from a hand and its raw source, and how the result is stored, read
 * back, compared and backfilled. The derivation tests call derive_stakes without a database and
 * compare whole records through expect_outcome. The other tests mostly insert a hand first and
 * then write, read or backfill against its row id, since a stakes row is tied to the stored digest
 * and raw text. Two kinds of source recur: a PokerStars header line, and the hand's own JSON
 * dumped to text. Amounts in the expected records are whole units, so with a scale of 100 a
 * header's $0.25 appears as 25.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quill_mark/core/hashing.hpp"
#include "quill_mark/storage/recorded_stakes.hpp"
#include "quill_mark/storage/queries/stakes_sql.hpp"
#include "storage/metadata_fixture.hpp"
#include "support/error_text.hpp"

namespace qm {
namespace {

using nlohmann::json;
using recorded_stakes::derive_stakes;
using recorded_stakes::RecordedStakes;
using testing::error_text;
using testing::MetadataDatabase;

const char* const INVALID = recorded_stakes::INVALID_ISSUE;

// The hand number and the time match the hand_id and timestamp that stars_hand sets, so a refusal
// in these cases comes from the game text or from the hand being altered.
std::string stars_header(const std::string& game) {
    return "PokerStars Hand #1002: " + game + " - 2024/05/01 12:00:00 UTC";
}

json stars_hand(const char* variant, const char* betting, const char* currency = "USD", int64_t scale = 100) {
    return {{"schema_version", 1}, {"room", "PokerStars"}, {"hand_id", "1002"}, {"variant", variant},
            {"timestamp", "2024-05-01T12:00:00Z"}, {"betting", betting}, {"currency", currency},
            {"unit_scale", scale}};
}

// The blinds are integers already counted in units, unlike the decimal amounts in a header.
// Betting is "limit", yet the declared values are expected back as blinds and not as bets.
json json_hand() {
    return {{"schema_version", 1}, {"room", "Club"}, {"hand_id", "7"}, {"variant", "deuce_triple"},
            {"timestamp", "2024-05-01T12:00:00Z"}, {"betting", "limit"}, {"currency", "EUR"}, {"unit_scale", 100},
            {"small_blind", 1}, {"big_blind", 2}};
}

// Takes the object by value and returns the changed copy, so calls can be nested and the shared
// base hand stays as it was. It sets any key, not just stakes.
json with_stake(json base, const std::string& key, json value) {
    base[key] = std::move(value);
    return base;
}

// Expected stakes for one case. A null issue means that no issue may be reported, which differs
// from an unknown basis: a source that simply names no stakes is unknown without an issue.
struct Outcome {
    std::optional<int64_t> small_blind, big_blind, small_bet, big_bet;
    const char* basis;
    const char* issue;
};

void expect_outcome(const RecordedStakes& record, const Outcome& outcome, const std::string& name) {
    EXPECT_EQ(record.small_blind, outcome.small_blind) << name;
    EXPECT_EQ(record.big_blind, outcome.big_blind) << name;
    EXPECT_EQ(record.small_bet, outcome.small_bet) << name;
    EXPECT_EQ(record.big_bet, outcome.big_bet) << name;
    EXPECT_EQ(record.basis, outcome.basis) << name;
    // Both sides fall back to "-", so a missing issue matches a null expectation and an unexpected
    // issue shows up as text in the failure.
    EXPECT_EQ(record.issue.value_or("-"), outcome.issue ? outcome.issue : "-") << name;
    // The ante is checked here for all cases alike, since none of these sources states one.
    EXPECT_EQ(record.ante_mode, "unknown") << name;
    EXPECT_FALSE(record.ante_amount) << name;
}

TEST(RecordedStakesDerivation, PokerStarsHeaders) {
    const auto none = std::nullopt;
    std::string oversized_game = "5 Card Draw Limit ($0.10/$0.25 USD)";
    // The text in front of the padding is the same as in the accepted fixed limit case, so length
    // is the sole reason for the refusal.
    oversized_game.append(8200, ' ');
    struct Case {
        const char* name;
        json hand;
        std::string raw;
        Outcome outcome;
    };
    // The betting structure decides where a pair goes: $0.10/$0.25 at scale 100 becomes blinds 10
    // and 25 for no limit, but bets 10 and 25 for limit. Play chips use scale 1 and grouped
    // digits, so 1,000 stays 1000. An amount must be a positive whole number of units; $0.105
    // would be 10.5 units and is refused. One bad amount discards the pair, so the valid $0.25
    // beside it is not kept either. A header without a pair, or text of another kind, is unknown
    // without an issue.
    const std::vector<Case> cases = {
        {"no limit blinds", stars_hand("five_card_draw", "no_limit"),
         stars_header("5 Card Draw No Limit ($0.10/$0.25 USD)"), {10, 25, none, none, "stars_header", nullptr}},
        {"fixed limit bets", stars_hand("five_card_draw", "limit"),
         stars_header("5 Card Draw Limit ($0.10/$0.25 USD)"), {none, none, 10, 25, "stars_header", nullptr}},
        {"grouped play chips", stars_hand("badugi", "limit", "PLAY", 1), stars_header("Badugi Limit (1,000/2,000)"),
         {none, none, 1000, 2000, "stars_header", nullptr}},
        {"no pair", stars_hand("five_card_draw", "limit"), stars_header("5 Card Draw Limit USD"),
         {none, none, none, none, "unknown", nullptr}},
        {"zero amount", stars_hand("five_card_draw", "limit"), stars_header("5 Card Draw Limit ($0/$0.25 USD)"),
         {none, none, none, none, "unknown", INVALID}},
        {"fraction of a unit", stars_hand("five_card_draw", "limit"),
         stars_header("5 Card Draw Limit ($0.105/$0.25 USD)"), {none, none, none, none, "unknown", INVALID}},
        {"header disagrees with hand", stars_hand("five_card_draw", "no_limit"),
         stars_header("5 Card Draw Limit ($0.10/$0.25 USD)"), {none, none, none, none, "unknown", INVALID}},
        {"oversized header", stars_hand("five_card_draw", "limit"),
         stars_header(oversized_game),
         {none, none, none, none, "unknown", INVALID}},
        {"hand without a currency", with_stake(stars_hand("five_card_draw", "limit"), "currency", ""),
         stars_header("5 Card Draw Limit ($0.10/$0.25 USD)"), {none, none, none, none, "unknown", INVALID}},
        {"other text", stars_hand("five_card_draw", "limit"), "#12: Limit Badugi - 1/2",
         {none, none, none, none, "unknown", nullptr}},
    };
    for (const Case& c : cases) expect_outcome(derive_stakes(c.hand, c.raw), c.outcome, c.name);
    // The amounts themselves are refused, not the header around them.
    for (const char* game : {"5 Card Draw Limit ($0/$0.25 USD)", "5 Card Draw Limit ($0.105/$0.25 USD)"}) {
        EXPECT_EQ(game_context::derive_context(stars_hand("five_card_draw", "limit"), stars_header(game)).basis,
                  "stars_header")
            << game;
    }
    // The source "x" yields no stakes, but betting, currency and scale are still filled in,
    // because they come from the hand and not from the raw text.
    const RecordedStakes identity = derive_stakes(stars_hand("five_card_draw", "limit"), "x");
    EXPECT_EQ(identity.betting, "limit");
    EXPECT_EQ(identity.currency, "USD");
    EXPECT_EQ(identity.unit_scale, 100);
}

TEST(RecordedStakesDerivation, CanonicalJsonSources) {
    const auto none = std::nullopt;
    const json hand = json_hand();
    // Only the schema number really changes, as the variant already has this value. Schema 1
    // sources may name the game by a label that is normalised before comparison; schema 2 sources
    // must carry the same id as the hand.
    json schema_2 = with_stake(with_stake(hand, "schema_version", 2), "variant", "deuce_triple");
    struct Case {
        const char* name;
        json hand;
        json source;
        Outcome outcome;
    };
    // The stakes are accepted only when hand and source agree. A blind written as 2.0 is refused
    // although it equals 2, because dumping keeps the fraction and it is then no integer. A null
    // small blind leaves a usable big blind of 2, and two zero blinds mean nothing was declared,
    // so no issue is raised. A negative blind is refused even when both sides hold it, so
    // agreement alone is not enough.
    const std::vector<Case> cases = {
        {"declared blinds", hand, hand, {1, 2, none, none, "canonical_blinds", nullptr}},
        {"only a big blind", with_stake(hand, "small_blind", nullptr), with_stake(hand, "small_blind", nullptr),
         {none, 2, none, none, "canonical_blinds", nullptr}},
        {"blinds zero", with_stake(with_stake(hand, "small_blind", 0), "big_blind", 0),
         with_stake(with_stake(hand, "small_blind", 0), "big_blind", 0), {none, none, none, none, "unknown", nullptr}},
        {"big blind written as a fraction", hand, with_stake(hand, "big_blind", 2.0),
         {none, none, none, none, "unknown", INVALID}},
        {"negative blind on both sides", with_stake(hand, "big_blind", -2), with_stake(hand, "big_blind", -2),
         {none, none, none, none, "unknown", INVALID}},
        {"other room", hand, with_stake(hand, "room", "Other"), {none, none, none, none, "unknown", INVALID}},
        {"source names its game by a label", hand, with_stake(hand, "variant", "Triple Draw 2-7 Lowball"),
         {1, 2, none, none, "canonical_blinds", nullptr}},
        {"label of another game", hand, with_stake(hand, "variant", "Badugi"), {none, none, none, none, "unknown", INVALID}},
        {"label that does not normalise", hand, with_stake(hand, "variant", "Triple Stud"),
         {none, none, none, none, "unknown", INVALID}},
        {"game that is not text", hand, with_stake(hand, "variant", 27), {none, none, none, none, "unknown", INVALID}},
        {"schema 2 ids compared as they are", schema_2, schema_2, {1, 2, none, none, "canonical_blinds", nullptr}},
        {"schema 2 label is not normalised", schema_2, with_stake(schema_2, "variant", "Triple Draw 2-7 Lowball"),
         {none, none, none, none, "unknown", INVALID}},
    };
    for (const Case& c : cases) expect_outcome(derive_stakes(c.hand, c.source.dump()), c.outcome, c.name);
    // Written as text because a json object cannot hold the same key twice.
    expect_outcome(derive_stakes(hand, R"({"room":"Club","room":"Club"})"), {none, none, none, none, "unknown", INVALID},
                   "duplicate keys");
    // Text that opens like JSON but does not parse gets an issue, whereas the unrelated line in
    // the header cases was merely unknown.
    expect_outcome(derive_stakes(hand, "  {not json"), {none, none, none, none, "unknown", INVALID}, "malformed");
    std::string huge = hand.dump();
    // The blanks go in right after the opening brace, where JSON allows them. The source stays
    // well formed and differs from an accepted one in size alone, which is reported as unavailable
    // rather than invalid.
    huge.insert(1, std::string(recorded_stakes::SOURCE_LIMIT_BYTES, ' '));
    expect_outcome(derive_stakes(hand, huge),
                   {none, none, none, none, "unknown", recorded_stakes::UNAVAILABLE_ISSUE}, "over the bound");
}

TEST(RecordedStakesWriter, StoresBoundRowsAndRewritesOnlyOnChange) {
    MetadataDatabase fixture;
    const json hand = json_hand();
    // The source names its game by a label that the reader normalised.
    const std::string raw = with_stake(hand, "variant", "Triple Draw 2-7 Lowball").dump();
    // The stored hand has the normalised game id while the raw text keeps the label, so the writer
    // must compare by meaning and still hash the raw text exactly as given.
    const int64_t row = fixture.insert_hand(hand, raw);
    const std::string digest = fixture.digest_of(row);
    recorded_stakes::StakesWriter writer(fixture.db);
    const RecordedStakes record = writer.write(row, hand, digest, raw);
    EXPECT_EQ(record.basis, "canonical_blinds");
    EXPECT_EQ(fixture.revision(), 1);
    writer.write(row, hand, digest, raw);
    EXPECT_EQ(fixture.revision(), 1) << "an identical rewrite does not advance the counter";
    EXPECT_EQ(*fixture.db.query_text("SELECT raw_sha256 FROM hand_recorded_stakes"), core::sha256_hex(raw));
    EXPECT_EQ(*fixture.db.query_text("SELECT data FROM hand_recorded_stakes"), record.data());

    // The row, the hand, the digest and the raw text must all belong together. The three calls
    // below break one of them at a time: a trailing blank in the raw text, a foreign digest, and a
    // hand whose big blind is not the one stored.
    const std::string mismatch = "Recorded stakes must use the stored canonical digest and original raw text";
    EXPECT_EQ(error_text([&] { writer.write(row, hand, digest, raw + " "); }), mismatch);
    EXPECT_EQ(error_text([&] { writer.write(row, hand, std::string(64, '0'), raw); }), mismatch);
    EXPECT_EQ(error_text([&] { writer.write(row, with_stake(hand, "big_blind", 3), digest, raw); }), mismatch);
    // A row id of zero and a hand that is not an object are turned down with a message of their
    // own, apart from the comparison with the stored source.
    EXPECT_EQ(error_text([&] { writer.write(0, hand, digest, raw); }), "Invalid recorded stakes source binding");
    EXPECT_EQ(error_text([&] { writer.write(row, json::array(), digest, raw); }),
              "Invalid recorded stakes source binding");

    fixture.db.exec("UPDATE recorded_stakes_revision SET revision=9007199254740991");
    fixture.db.exec("UPDATE hands SET raw_text='changed' WHERE id=" + std::to_string(row) + " AND 0");
    // The context writer meets the same limit as the stakes writer, because its new row would have
    // to advance the shared counter.
    EXPECT_EQ(error_text([&] { game_context::write_context(fixture.db, row, hand, digest, raw); }),
              recorded_stakes::REVISION_EXHAUSTED);
    // Ends the transaction that the fixture holds open. This has to be the last step, as the
    // writer refuses everything afterwards; the arguments are the ones that succeeded above, so
    // the missing transaction is the reason.
    fixture.db.exec("COMMIT");
    EXPECT_EQ(error_text([&] { writer.write(row, hand, digest, raw); }), "Recorded stakes writing requires a transaction");
}

TEST(RecordedStakesWriter, GameContextChangeAdvancesTheCounter) {
    MetadataDatabase fixture;
    json hand = with_stake(json_hand(), "game_context",
                     {{"schema_version", 1}, {"kind", "cash"}, {"tournament_id", nullptr}, {"level", nullptr}});
    const int64_t row = fixture.insert_hand(hand, "{}");
    game_context::write_context(fixture.db, row, hand, fixture.digest_of(row), "{}");
    // Taken after the first context write, so the checks below count just the changes that follow
    // and do not depend on what the setup added.
    const int64_t before = fixture.revision();
    game_context::write_context(fixture.db, row, hand, fixture.digest_of(row), "{}");
    EXPECT_EQ(fixture.revision(), before);
    hand["game_context"]["kind"] = "unknown";
    // The canonical text and its digest are replaced together, since the context write below
    // passes the new digest along with the new hand.
    const std::string canonical = core::canonical_json(hand);
    auto update = fixture.db.prepare("UPDATE hands SET canonical=?1, digest=?2 WHERE id=?3");
    update.bind(1, canonical).bind(2, core::sha256_hex(canonical)).bind(3, row);
    update.run();
    // No stakes row exists in this test, so the source change counts once; with a stakes row its
    // removal would add another advance.
    EXPECT_EQ(fixture.revision(), before + 1) << "the source change itself";
    game_context::write_context(fixture.db, row, hand, core::sha256_hex(canonical), "{}");
    EXPECT_EQ(fixture.revision(), before + 2) << "the changed context row";
}

TEST(RecordedStakesDuplicates, ConflictingHeaderStakesAreRefused) {
    MetadataDatabase fixture;
    const json hand = stars_hand("five_card_draw", "limit");
    const std::string stored = stars_header("5 Card Draw Limit ($0.10/$0.25 USD)");
    const int64_t row = fixture.insert_hand(hand, stored);
    recorded_stakes::assert_duplicate_compatible(fixture.db, row, hand, stored);
    // A header without stakes contradicts nothing, so a repeated import that knows less than the
    // stored hand is accepted.
    recorded_stakes::assert_duplicate_compatible(fixture.db, row, hand, stars_header("5 Card Draw Limit USD"));
    // The new text gives bets of 25 and 50 where the stored one gives 10 and 25. Both are readable
    // and they differ, which makes this a conflict.
    EXPECT_EQ(error_text([&] {
                  recorded_stakes::assert_duplicate_compatible(fixture.db, row, hand,
                                                               stars_header("5 Card Draw Limit ($0.25/$0.50 USD)"));
              }),
              "Conflicting recorded stakes for the same hand. Existing hand and original source metadata preserved.");
    // No hand has this id. The text would conflict as well, but the vanished hand is what gets
    // reported.
    EXPECT_EQ(error_text([&] {
                  recorded_stakes::assert_duplicate_compatible(fixture.db, row + 1, hand,
                                                               stars_header("5 Card Draw Limit ($0.25/$0.50 USD)"));
              }),
              "Retained hand disappeared while comparing recorded stakes");
}

TEST(RecordedStakesRead, ReportsHealthyRowsAndTheReasonForUnknownValues) {
    MetadataDatabase fixture;
    const json hand = json_hand();
    const int64_t healthy = fixture.insert_hand(hand, hand.dump());
    recorded_stakes::write_stakes(fixture.db, healthy, hand, fixture.digest_of(healthy), hand.dump());
    // This hand never gets a stakes row, while the next one gets a row that itself carries the
    // unavailable issue. The two must read back differently.
    const int64_t missing = fixture.insert_hand(with_stake(hand, "hand_id", "8"), "x");
    const int64_t unavailable = fixture.insert_hand(with_stake(hand, "hand_id", "9"), "x");
    RecordedStakes stored = recorded_stakes::unknown_record(hand, std::string(recorded_stakes::UNAVAILABLE_ISSUE));
    auto upsert = fixture.db.prepare(stakes_sql::upsert_sql("hand_recorded_stakes"));
    stakes_sql::bind_upsert(upsert, unavailable, 1, fixture.digest_of(unavailable), "sha", stored);
    upsert.run();

    const RecordedStakes read = recorded_stakes::read_stakes(fixture.db, healthy);
    EXPECT_EQ(read.to_json(), derive_stakes(hand, hand.dump()).to_json());
    const RecordedStakes none = recorded_stakes::read_stakes(fixture.db, missing);
    EXPECT_EQ(none.issue, recorded_stakes::UNAVAILABLE_ISSUE);
    // The currency is still known from the stored hand, whereas betting stays empty when no stakes
    // row supplies it.
    EXPECT_EQ(none.currency, "EUR");
    EXPECT_FALSE(none.betting);
    // The stored issue is not passed on: a row claiming to be unavailable counts as invalid.
    EXPECT_EQ(recorded_stakes::read_stakes(fixture.db, unavailable).issue, INVALID);
    // An unknown but positive id gives an empty record built without a hand, not an error. Zero is
    // a misuse by the caller and throws.
    EXPECT_EQ(recorded_stakes::read_stakes(fixture.db, 999).to_json(),
              recorded_stakes::unknown_record(nullptr, std::string(recorded_stakes::UNAVAILABLE_ISSUE)).to_json());
    EXPECT_EQ(error_text([&] { recorded_stakes::read_stakes(fixture.db, 0); }), "Choose a positive hand ID");

    // A changed canonical text removes the rows; the hand reads as
    // unavailable until the rows are derived again.
    fixture.db.exec("UPDATE hands SET digest='changed' WHERE id=" + std::to_string(healthy));
    EXPECT_EQ(recorded_stakes::read_stakes(fixture.db, healthy).issue, recorded_stakes::UNAVAILABLE_ISSUE);
}

TEST(RecordedStakesProjection, AliasesMustBeDistinctIdentifiers) {
    // Aliases become part of the SQL text and cannot be bound as parameters, so a blank or a
    // leading digit is refused. SQLite ignores case in identifiers, so "H" and "h" would name the
    // same thing. The native alias is the stakes alias with "_native" added: "rs" gives
    // "rs_native", which collides with a hand alias of "RS_NATIVE".
    const std::vector<std::tuple<const char*, const char*, const char*>> cases = {
        {"h x", "rs", "Invalid internal recorded stakes alias"},
        {"h", "1rs", "Invalid internal recorded stakes alias"},
        {"H", "h", "Recorded stakes aliases must be distinct"},
        {"RS_NATIVE", "rs", "Native recorded stakes aliases must be distinct"},
    };
    for (const auto& [hand, stakes, message] : cases) {
        EXPECT_EQ(error_text([&] { recorded_stakes::projection_sql(hand, stakes); }), message) << hand;
    }
    EXPECT_EQ(recorded_stakes::projection_sql("hh", "s").native_alias, "s_native");
}

TEST(RecordedStakesBackfill, FillsMissingAndStaleRows) {
    MetadataDatabase fixture;
    const json hand = json_hand();
    const int64_t current = fixture.insert_hand(hand, hand.dump());
    recorded_stakes::write_stakes(fixture.db, current, hand, fixture.digest_of(current), hand.dump());
    const int64_t missing = fixture.insert_hand(
        with_stake(hand, "hand_id", "8"), with_stake(with_stake(hand, "hand_id", "8"), "variant", "Triple Draw 2-7 Lowball").dump());
    const int64_t damaged = fixture.insert_hand(with_stake(hand, "hand_id", "9"), "x");
    // The canonical text no longer fits the stored digest, so nothing derived from this hand can
    // be accepted.
    fixture.db.exec("UPDATE hands SET canonical='{\"a\":1}' WHERE id=" + std::to_string(damaged));
    int checks = 0;
    // Two rows are written, for the missing and the damaged hand; the one with a current row is
    // left alone. The callback must run more than six times for three hands, so calling it once
    // before and once after each hand would not be enough.
    EXPECT_EQ(recorded_stakes::backfill(fixture.db, [&] { ++checks; }), 2);
    EXPECT_GT(checks, 6);
    EXPECT_EQ(recorded_stakes::read_stakes(fixture.db, missing).basis, "canonical_blinds");
    EXPECT_EQ(*fixture.db.query_text("SELECT issue FROM hand_recorded_stakes WHERE hand_row_id=" +
                                     std::to_string(damaged)),
              INVALID);
    // The hash is that of the real raw text even though the canonical text is broken, which ties
    // the invalid row to its source.
    EXPECT_EQ(*fixture.db.query_text("SELECT raw_sha256 FROM hand_recorded_stakes WHERE hand_row_id=" +
                                     std::to_string(damaged)),
              core::sha256_hex("x"));
    // A hand stored with an issue counts as done. If it did not, the damaged hand would be derived
    // again on each run and the result would never reach zero.
    EXPECT_EQ(recorded_stakes::backfill(fixture.db), 0);
}

TEST(RecordedStakesRead, PrefersAHealthyNativeRow) {
    MetadataDatabase fixture;
    const json hand = with_stake(json_hand(), "betting", "no_limit");
    const int64_t row = fixture.insert_hand(hand, "#12: No Limit 2-7 Single Draw - 0.50/1");
    recorded_stakes::write_stakes(fixture.db, row, hand, fixture.digest_of(row), "#12: No Limit 2-7 Single Draw - 0.50/1");
    // Copies the identity fields from the hand and sets no issue, leaving the version, amounts and
    // basis to be filled in. At scale 100 the header's 0.50/1 is 50 and 100.
    RecordedStakes native = recorded_stakes::unknown_record(hand, std::nullopt);
    native.schema_version = 2;
    native.small_blind = 50;
    native.big_blind = 100;
    native.basis = "native_header";
    auto upsert = fixture.db.prepare(stakes_sql::upsert_sql("hand_native_recorded_stakes"));
    stakes_sql::bind_upsert(upsert, row, 2, fixture.digest_of(row), "sha", native);
    upsert.run();
    EXPECT_EQ(recorded_stakes::read_stakes(fixture.db, row).to_json(), native.to_json());
    // A native row that no longer fits the hand hides the legacy row.
    fixture.db.exec("UPDATE hands SET unit_scale=1 WHERE id=" + std::to_string(row));
    // The scale is now 1 while the native record still says 100. The answer is invalid and not
    // unavailable, so the native row is still there and there is no fallback to the plain one.
    EXPECT_EQ(recorded_stakes::read_stakes(fixture.db, row).issue, INVALID);
}

TEST(RecordedStakesBackfill, DecodesChunkedSourcesInTheDatabaseEncoding) {
    // A source longer than one read chunk whose multi-byte characters fall
    // across chunk boundaries.
    std::string source = json_hand().dump();
    // Drops the closing brace so that a long text member can be appended; the brace is put back
    // once the source fills three chunks.
    source.pop_back();
    source += ",\"note\":\"";
    while (source.size() < 3 * recorded_stakes::READ_CHUNK_BYTES) source += "\u20ac\u00e9x";
    source += "\"}";
    for (const char* encoding : {"UTF-8", "UTF-16le", "UTF-16be"}) {
        // The encoding goes to the constructor because SQLite fixes it when the database is
        // created and ignores a later change.
        MetadataDatabase fixture(true, encoding);
        EXPECT_EQ(fixture.db.query_text("PRAGMA encoding"), encoding);
        const json hand = json_hand();
        const int64_t row = fixture.insert_hand(hand, source);
        EXPECT_EQ(recorded_stakes::backfill(fixture.db), 1) << encoding;
        // The source string is UTF-8, so the hash must be taken over UTF-8 bytes whatever the
        // database uses. One character broken at a chunk boundary, or hashing the UTF-16 bytes,
        // would give another value.
        EXPECT_EQ(*fixture.db.query_text("SELECT raw_sha256 FROM hand_recorded_stakes"), core::sha256_hex(source))
            << encoding;
        EXPECT_EQ(recorded_stakes::read_stakes(fixture.db, row).basis, "canonical_blinds") << encoding;
    }
}

}  // namespace
}  // namespace qm
