/*
 * Checks how the stakes of a native club hand are read from the header line of its raw text and
 * how they are stored. Derivation is a plain call on a canonical hand and its text: the two must
 * agree on hand id, variant and betting, and the result is empty otherwise. Storage runs inside
 * the fixture's open transaction, where the hand row has to exist first, because the writer takes
 * its row id and digest. A successful write also moves the stakes revision on by one.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hands/native_records.hpp"
#include "quill_mark/hands/club_archive_parser.hpp"
#include "quill_mark/storage/import/native_recorded_stakes.hpp"
#include "storage/metadata_fixture.hpp"

namespace {

using nlohmann::json;
using namespace qm;
using native_recorded_stakes::derive;

// Runs the real parser, so the header and the canonical record under test come from one text. With
// unit_scale 1 the stored amounts are whole chips.
json parsed_triple() {
    const json context = {{"room", "Club"}, {"currency", "CHIPS"}, {"time_zone", "UTC"}, {"unit_scale", 1}};
    return club_archive_parser::parse_hand(qm::testing::TRIPLE, context)["canonical"];
}

// The scale is passed as json, not as an integer, so that a case can hand over a boolean. No
// blinds are set here; expected amounts can come only from the raw text.
json hand(const std::string& id, const std::string& variant, const std::string& betting, json scale,
          json currency = "CHIPS") {
    return {{"hand_id", id}, {"variant", variant}, {"betting", betting}, {"unit_scale", scale}, {"currency", currency}};
}

TEST(NativeRecordedStakes, DerivesTheHeaderAmountsOfAgreeingHands) {
    const json limit = parsed_triple();
    // The canonical hand does carry blinds of 5 and 10. The null blinds expected below are
    // therefore a choice of derive for limit games, not a sign of missing input.
    ASSERT_EQ(limit["small_blind"], 5);
    ASSERT_EQ(limit["big_blind"], 10);
    const auto bets = derive(limit, qm::testing::TRIPLE);
    ASSERT_TRUE(bets);
    EXPECT_EQ(bets->to_json(), json::parse(R"({"schema_version":2,"betting":"limit","currency":"CHIPS","unit_scale":1,
        "small_blind":null,"big_blind":null,"small_bet":10,"big_bet":20,"ante_amount":null,"ante_mode":"unknown",
        "basis":"native_header","issue":null})"));

    // At scale 100 the header's 0.50/1 becomes 50 and 100. In a no-limit game the pair is read as
    // blinds and both bets stay empty, while the limit hand above fills the bets instead.
    const std::string single = "#9: No Limit 2-7 Single Draw - 0.50/1\r\nrest";
    const auto blinds = derive(hand("9", "deuce_single", "no_limit", 100), single);
    ASSERT_TRUE(blinds);
    EXPECT_EQ(blinds->betting, "no_limit");
    EXPECT_EQ(blinds->small_blind, 50);
    EXPECT_EQ(blinds->big_blind, 100);
    EXPECT_EQ(blinds->small_bet, std::nullopt);
    EXPECT_EQ(blinds->big_bet, std::nullopt);
}

TEST(NativeRecordedStakes, DerivesNothingForHandsThatDisagreeWithTheirHeader) {
    struct Case {
        const char* name;
        json hand;
        std::string raw;
    };
    const std::string header = "#9: No Limit 2-7 Single Draw - 0.50/1\n";
    // Apart from the array, each case changes one thing in the accepted no-limit hand above. In
    // the first, 0.50 at scale 1 would be half a unit, which no integer can hold.
    const std::vector<Case> cases = {
        {"finer than the scale", hand("9", "deuce_single", "no_limit", 1), header},
        {"other hand id", hand("10", "deuce_single", "no_limit", 100), header},
        {"other variant", hand("9", "deuce_triple", "no_limit", 100), header},
        {"other betting", hand("9", "deuce_single", "pot_limit", 100), header},
        {"boolean scale", hand("9", "deuce_single", "no_limit", true), header},
        {"zero scale", hand("9", "deuce_single", "no_limit", 0), header},
        {"empty currency", hand("9", "deuce_single", "no_limit", 100, ""), header},
        {"zero amount", hand("9", "deuce_single", "no_limit", 100), "#9: No Limit 2-7 Single Draw - 0/1\n"},
        {"unsupported title", hand("9", "deuce_single", "no_limit", 100), "#9: Limit Razz - 1/2\n"},
        {"currency sign", hand("9", "deuce_single", "no_limit", 100), "#9: No Limit 2-7 Single Draw - $1/$2\n"},
        {"not a native header", hand("9", "deuce_single", "no_limit", 100), "PokerStars Hand #9: ...\n"},
        {"not a map", json::array(), header},
    };
    for (const auto& c : cases) EXPECT_FALSE(derive(c.hand, c.raw)) << c.name;
}

TEST(NativeRecordedStakes, WriterStoresTheNativeRow) {
    qm::testing::MetadataDatabase fixture;
    if (!native_recorded_stakes::schema_ready(fixture.db)) native_recorded_stakes::install_schema(fixture.db);
    const json limit = parsed_triple();
    const int64_t row = fixture.insert_hand(limit, qm::testing::TRIPLE);
    // Read after the hand row is stored, so the difference checked at the end belongs to the
    // stakes write alone.
    const int64_t before = fixture.revision();
    const auto written = native_recorded_stakes::write(fixture.db, row, limit, fixture.digest_of(row), qm::testing::TRIPLE);
    ASSERT_TRUE(written);
    // IS NULL is selected as its own column, so an absent blind can be told from a stored 0.
    auto statement = fixture.db.prepare(
        "SELECT small_bet, big_bet, small_blind IS NULL, betting, basis FROM hand_native_recorded_stakes WHERE hand_row_id=?1");
    statement.bind(1, row);
    ASSERT_TRUE(statement.step());
    EXPECT_EQ(statement.column_int64(0), 10);
    EXPECT_EQ(statement.column_int64(1), 20);
    EXPECT_EQ(statement.column_int64(2), 1);
    EXPECT_EQ(statement.column_text(3), "limit");
    EXPECT_EQ(statement.column_text(4), "native_header");
    EXPECT_EQ(fixture.revision(), before + 1);
    // A hand that is not a native club hand gets no row.
    EXPECT_FALSE(native_recorded_stakes::write(fixture.db, row, limit, fixture.digest_of(row), "not native"));
}

}  // namespace
