/*
 * Checks the filter that selects hands by their recorded stakes, from reading a selector to
 * running the SQL compiled from it. A selector arrives as a JSON object or as JSON text, is parsed
 * into an optional value and is then compiled into a predicate with bound values. The parsing
 * tests need no database; the matching tests use a fixture whose hands differ in which stakes rows
 * they have. Parsing must come first, since an absent selector compiles to empty SQL and skips the
 * storage check.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quill_mark/storage/recorded_stakes.hpp"
#include "quill_mark/storage/queries/stakes_filters.hpp"
#include "quill_mark/storage/queries/stakes_sql.hpp"
#include "storage/metadata_fixture.hpp"
#include "support/error_text.hpp"

namespace qm {
namespace {

using nlohmann::json;
using recorded_stakes::RecordedStakes;
using stakes_filters::parse_stakes_selector;
using testing::error_text;
using testing::MetadataDatabase;

// The valid base that other cases vary one field at a time. The selector needs exactly these
// eleven keys, so an unknown value is written as null and not left out. The null ante_amount goes
// with ante_mode unknown.
json selector_map() {
    return {{"schema_version", 1}, {"room", "PokerStars"}, {"betting", "no_limit"}, {"currency", "USD"},
            {"unit_scale", 100}, {"small_blind", 10}, {"big_blind", 25}, {"small_bet", nullptr},
            {"big_bet", nullptr}, {"ante_amount", nullptr}, {"ante_mode", "unknown"}};
}

// Works on its own copy of base, so calls can be nested to change two fields, such as ante_mode
// and ante_amount, without disturbing other cases.
json with_filter(json base, const std::string& key, json value) {
    base[key] = std::move(value);
    return base;
}

TEST(StakesSelector, NullEmptyTextAndJsonNullMeanNoFilter) {
    // The last two values are strings whose content is the JSON word null, with and without blanks
    // around it. They must end up like a real null.
    for (const json& value : {json(nullptr), json(""), json("null"), json(" null ")}) {
        EXPECT_FALSE(parse_stakes_selector(value)) << value.dump();
        EXPECT_TRUE(stakes_filters::compile_stakes_filter(parse_stakes_selector(value)).sql.empty());
    }
    // Here the whole filter object is passed; having no stakes entry also means no filter.
    EXPECT_FALSE(stakes_filters::selector(json::object()));
}

TEST(StakesSelector, RefusalsNameTheFaultyField) {
    json missing = selector_map();
    missing.erase("ante_mode");
    const std::string exact = "Recorded stakes selector requires exactly its versioned identity and value fields";
    const std::string inconsistent = "Recorded stakes ante_mode and ante_amount are inconsistent";
    std::string padded = selector_map().dump();
    // Trailing spaces keep the text valid JSON with the right fields, so at 8193 bytes only its
    // length can be the reason for refusal.
    padded.append(8193 - padded.size(), ' ');
    // The 2200 brackets stay well below the size refused above, so this case reaches the parser
    // and fails on nesting depth.
    std::string deep(1100, '[');
    deep.append(1100, ']');
    // Objects are checked as given, while strings are parsed as JSON text first, which is how
    // duplicate keys, NaN and bad UTF-8 can occur at all. Types are strict: true is not version 1,
    // and 1.0 is not an integer scale. The big_bet value is 2 to the power 53, one more than the
    // largest safe integer. Mode none with a null amount and per_player with 0 are both
    // inconsistent.
    const std::vector<std::pair<json, std::string>> cases = {
        {missing, exact},
        {with_filter(selector_map(), "extra", 1), exact},
        {json("[]"), exact},
        {json::array(), exact},
        {json(5), exact},
        {with_filter(selector_map(), "schema_version", true), "Recorded stakes selector schema_version must be 1"},
        {with_filter(selector_map(), "schema_version", 2), "Recorded stakes selector schema_version must be 1"},
        {with_filter(selector_map(), "room", ""),
         "Stakes room must be exact nonempty text up to 160 characters without controls"},
        {with_filter(selector_map(), "room", std::string(161, 'r')),
         "Stakes room must be exact nonempty text up to 160 characters without controls"},
        {with_filter(selector_map(), "currency", "U\tSD"),
         "Stakes currency must be exact nonempty text up to 160 characters without controls"},
        {with_filter(selector_map(), "betting", "fixed"), "Recorded stakes betting must be limit, pot_limit or no_limit"},
        {with_filter(selector_map(), "unit_scale", 1.0), "Recorded stakes unit_scale must be a positive safe integer"},
        {with_filter(selector_map(), "unit_scale", 0), "Recorded stakes unit_scale must be a positive safe integer"},
        {with_filter(selector_map(), "small_blind", -1),
         "Recorded stakes small_blind must be null or a nonnegative safe integer"},
        {with_filter(selector_map(), "big_bet", 9007199254740992LL),
         "Recorded stakes big_bet must be null or a nonnegative safe integer"},
        {with_filter(selector_map(), "ante_amount", false),
         "Recorded stakes ante_amount must be null or a nonnegative safe integer"},
        {with_filter(selector_map(), "ante_mode", "none"), inconsistent},
        {with_filter(with_filter(selector_map(), "ante_mode", "per_player"), "ante_amount", 0), inconsistent},
        {with_filter(selector_map(), "ante_amount", 5), inconsistent},
        {with_filter(selector_map(), "ante_mode", "sometimes"), inconsistent},
        {json(padded), "Recorded stakes selector is too large"},
        {json(R"({"room":"a","room":"b"})"), "Recorded stakes selector has duplicate fields"},
        {json(R"({"x":NaN})"), "Invalid recorded stakes number"},
        {json("{\"room\":\"\xff\"}"), "Recorded stakes selector must be bounded valid Unicode JSON"},
        {json(deep), "Recorded stakes selector must be bounded valid Unicode JSON"},
    };
    for (const auto& [value, message] : cases) {
        EXPECT_EQ(error_text([&] { parse_stakes_selector(value); }), message) << value.dump().substr(0, 80);
    }
}

TEST(StakesSelector, AcceptedSelectorsParseToThemselves) {
    // Shows the consistent ante pairs: unknown with null, none with 0 and button with a positive
    // amount. A big blind of 0 is a recorded value and differs from null.
    const std::vector<json> accepted = {
        selector_map(),
        with_filter(with_filter(selector_map(), "ante_mode", "none"), "ante_amount", 0),
        with_filter(with_filter(selector_map(), "ante_mode", "button"), "ante_amount", 5),
        with_filter(with_filter(selector_map(), "small_blind", nullptr), "big_blind", 0),
    };
    for (const json& value : accepted) {
        const auto parsed = parse_stakes_selector(value);
        ASSERT_TRUE(parsed);
        // Parsing must neither add nor lose a field. The two checks after it confirm that the
        // output can be parsed again and that the text form gives the same selector.
        EXPECT_EQ(parsed->to_json(), value);
        EXPECT_EQ(parse_stakes_selector(parsed->to_json()), parsed);
        EXPECT_EQ(parse_stakes_selector(json(value.dump())), parsed);
    }
}

// Hands of one room and currency with every kind of recorded stakes row.
struct StakesHands : MetadataDatabase {
    // Row ids named after the kind of stakes data each hand carries. They are assigned in
    // insertion order, and the expected lists below follow that order.
    int64_t known, reports_none, no_row, big_blind_only, native, unhealthy_native, other_currency;

    StakesHands() {
        known = hand("1", "no_limit");
        upsert(known, 1, stakes(10, 25));
        reports_none = hand("2", "no_limit");
        upsert(reports_none, 1, stakes(std::nullopt, std::nullopt));
        no_row = hand("3", "no_limit");
        big_blind_only = hand("4", "no_limit");
        upsert(big_blind_only, 1, stakes(std::nullopt, 2));
        // The version 1 row says unknown, while the version 2 row says 10/25. The hand is expected
        // to match 10/25, so the native row takes precedence.
        native = hand("5", "no_limit");
        upsert(native, 1, stakes(std::nullopt, std::nullopt));
        RecordedStakes native_record = stakes(10, 25);
        native_record.schema_version = 2;
        native_record.basis = "native_header";
        upsert(native, 2, native_record);
        unhealthy_native = hand("6", "no_limit");
        upsert(unhealthy_native, 1, stakes(10, 25));
        // Reuses the native record with a currency that contradicts the USD hand. Its version 1
        // row still says 10/25, yet the hand must count as unknown: a bad native row is not
        // replaced by the older one.
        native_record.currency = "EUR";
        upsert(unhealthy_native, 2, native_record);
        other_currency = hand("7", "no_limit", "EUR");
        upsert(other_currency, 1, stakes(10, 25, "EUR"));
    }

    int64_t hand(const std::string& id, const std::string& betting, const std::string& currency = "USD") {
        const int64_t row = insert_hand({{"room", "PokerStars"}, {"hand_id", id}, {"currency", currency},
                                         {"unit_scale", 100}, {"betting", betting}},
                                        "raw " + id);
        // The summary supplies the betting structure, but its big_blind is fixed at 0. A match on
        // 25 therefore proves that the blinds come from the stakes rows.
        auto summary = db.prepare(
            "INSERT INTO hand_summaries(hand_row_id,player_count,event_count,big_blind,betting,total_pot,rake,"
            "hero_net) VALUES(?1,2,0,0,?2,0,0,NULL)");
        summary.bind(1, row).bind(2, betting);
        summary.run();
        return row;
    }

    static RecordedStakes stakes(std::optional<int64_t> small, std::optional<int64_t> big,
                                 const std::string& currency = "USD") {
        RecordedStakes record;
        record.betting = "no_limit";
        record.currency = currency;
        record.unit_scale = 100;
        record.small_blind = small;
        record.big_blind = big;
        // Tests whether the optionals hold a value, not whether the value is nonzero, so a
        // recorded blind of 0 would still give canonical_blinds.
        record.basis = small || big ? "canonical_blinds" : "unknown";
        return record;
    }

    // The version chooses the table as well as the stored number, so a hand can hold one row of
    // each kind. The hand's digest is stored with the row.
    void upsert(int64_t row, int version, const RecordedStakes& record) {
        auto statement = db.prepare(
            stakes_sql::upsert_sql(version == 1 ? "hand_recorded_stakes" : "hand_native_recorded_stakes"));
        stakes_sql::bind_upsert(statement, row, version, digest_of(row), "sha", record);
        statement.run();
    }

    // Uses the same alias to compile the predicate and to run the surrounding query; if they
    // differed, the predicate would refer to a table name the query lacks.
    std::vector<int64_t> matching(const json& selector, const std::string& outer = "h") {
        const auto predicate = stakes_filters::compile_stakes_filter(parse_stakes_selector(selector), outer);
        return matching_ids(predicate.sql, predicate.values, outer);
    }
};

TEST(StakesFilter, MatchesExactlyAndNullMeansRecordedUnknown) {
    StakesHands fixture;
    const json unknown_values = with_filter(with_filter(selector_map(), "small_blind", nullptr), "big_blind", nullptr);
    EXPECT_EQ(fixture.matching(selector_map()), (std::vector<int64_t>{fixture.known, fixture.native}));
    // Only the EUR hand is found. The hand with the mismatched EUR native row stays out, because
    // the hand itself is in USD.
    EXPECT_EQ(fixture.matching(with_filter(selector_map(), "currency", "EUR")), std::vector<int64_t>{fixture.other_currency});
    // Room names are compared exactly, including case.
    EXPECT_EQ(fixture.matching(with_filter(selector_map(), "room", "pokerstars")), std::vector<int64_t>{});
    EXPECT_EQ(fixture.matching(with_filter(selector_map(), "betting", "limit")), std::vector<int64_t>{});
    // Unknown values match hands that report none and hands whose stakes are
    // unavailable (no row, or a native row that no longer fits the hand).
    EXPECT_EQ(fixture.matching(unknown_values),
              (std::vector<int64_t>{fixture.reports_none, fixture.no_row, fixture.unhealthy_native}));
    EXPECT_EQ(fixture.matching(with_filter(unknown_values, "big_blind", 2)), std::vector<int64_t>{fixture.big_blind_only});
    // A null small blind asks for an unknown value and is not a wildcard, so hands recorded as
    // 10/25 do not match null/25.
    EXPECT_EQ(fixture.matching(with_filter(selector_map(), "small_blind", nullptr)), std::vector<int64_t>{});
}

TEST(StakesFilter, InnerAliasesNeverHideTheCallersAliases) {
    StakesHands fixture;
    const auto predicate =
        stakes_filters::compile_stakes_filter(parse_stakes_selector(selector_map()), "stakes_hand");
    // Only the inner alias that equals the caller's gets an underscore in front; the others keep
    // their plain names. Without the change, the inner hands table would hide the outer one, and
    // the link between them would compare a row with itself.
    EXPECT_NE(predicate.sql.find("FROM hands _stakes_hand "), std::string::npos);
    EXPECT_NE(predicate.sql.find("hand_recorded_stakes stakes_meta "), std::string::npos);
    EXPECT_NE(predicate.sql.find("hand_summaries stakes_summary "), std::string::npos);
    // SQLite compares aliases without regard to case, so the upper-case spelling has to be treated
    // as a clash too.
    for (const std::string outer : {"stakes_hand", "STAKES_META", "stakes_meta_native"}) {
        EXPECT_EQ(fixture.matching(selector_map(), outer), (std::vector<int64_t>{fixture.known, fixture.native}))
            << outer;
    }
    // Aliases are put into the SQL text and cannot be bound as values, so one that is not a plain
    // name, such as p.x, is refused.
    EXPECT_EQ(error_text([&] {
                  stakes_filters::compile_stakes_filter(parse_stakes_selector(selector_map()), "h", "p.x");
              }),
              "Invalid internal stakes alias");
}

TEST(StakesFilter, StorageIsAdmittedOnlyForASelector) {
    MetadataDatabase bare(false);
    // No selector means no error on the very database that the next call refuses, so queries
    // without this filter do not depend on the stakes tables.
    stakes_filters::assert_stakes_filter_storage(bare.db, std::nullopt);
    int checks = 0;
    EXPECT_EQ(error_text([&] {
                  stakes_filters::assert_stakes_filter_storage(bare.db, parse_stakes_selector(selector_map()),
                                                               [&] { ++checks; });
              }),
              recorded_stakes::STORAGE_ERROR);
    // The callback has to run exactly once even though the check ends in an error.
    EXPECT_EQ(checks, 1);
}

}  // namespace
}  // namespace qm
