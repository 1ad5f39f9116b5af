/*
 * Covers the game filter from request to result: parsing and refusing filter objects, compiling
 * them to an SQL predicate with bound values, and running that predicate over stored hands.
 * ContextHands stores one hand for each state a context row can be in, and its matching method
 * compiles a filter and returns the row ids it selects. The last test shows that an inactive
 * filter adds no SQL and needs no context table.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quill_mark/storage/game_context.hpp"
#include "quill_mark/storage/queries/game_filters.hpp"
#include "storage/metadata_fixture.hpp"
#include "support/error_text.hpp"

namespace qm {
namespace {

using game_filters::parse_game_filters;
using nlohmann::json;
using testing::error_text;
using testing::MetadataDatabase;

TEST(GameFilterParsing, RefusalsCarryTheirMessages) {
    // Shared by three faults: an id that is not a string, one of 161 characters and one of spaces
    // only. "7\t7" is neither blank nor too long, so it reaches the separate message about control
    // characters.
    const std::string blank_id = "tournament_id must be a nonblank string up to 160 characters or empty";
    const std::vector<std::pair<json, std::string>> cases = {
        {json::array(), "Game filters must be a filter object"},
        {json("cash"), "Game filters must be a filter object"},
        {{{"game_kind", "Cash"}}, "game_kind must be cash, tournament, unknown or empty"},
        {{{"game_kind", 1}}, "game_kind must be cash, tournament, unknown or empty"},
        {{{"game_kind", "tournament"}, {"tournament_id", 77}, {"room", "R"}}, blank_id},
        {{{"game_kind", "tournament"}, {"tournament_id", std::string(161, '7')}, {"room", "R"}}, blank_id},
        {{{"game_kind", "tournament"}, {"tournament_id", "   "}, {"room", "R"}}, blank_id},
        {{{"game_kind", "tournament"}, {"tournament_id", "7\t7"}, {"room", "R"}},
         "tournament_id cannot contain control or surrogate characters"},
        {{{"tournament_id", "77"}, {"room", "R"}}, "tournament_id requires game_kind=tournament"},
        {{{"game_kind", "cash"}, {"tournament_id", "77"}, {"room", "R"}},
         "tournament_id requires game_kind=tournament"},
        {{{"game_kind", "tournament"}, {"tournament_id", "77"}, {"room", ""}},
         "tournament_id requires an explicit exact room"},
        {{{"game_kind", "tournament"}, {"tournament_id", "77"}}, "tournament_id requires an explicit exact room"},
    };
    // The dumped filter is attached because several cases expect the same message and could not be
    // told apart otherwise.
    for (const auto& [value, message] : cases) {
        EXPECT_EQ(error_text([&] { parse_game_filters(value); }), message) << value.dump();
    }
}

TEST(GameFilterParsing, IdsAreKeptAsReceivedAndEmptyMeansNoFilter) {
    EXPECT_EQ(parse_game_filters(nullptr), game_filters::GameFilter{});
    // A null game_kind counts as no filter, and a room alone does not activate one.
    EXPECT_FALSE(game_filters::game_filter_active(parse_game_filters({{"game_kind", nullptr}, {"room", "R"}})));
    const auto parsed = parse_game_filters({{"game_kind", "tournament"}, {"tournament_id", " 77"}, {"room", "R"}});
    // The leading space survives, since ids are compared exactly and " 77" and "77" are different
    // tournaments.
    EXPECT_EQ(parsed.tournament_id, " 77");
}

// One hand per way a context row can stand.
struct ContextHands : MetadataDatabase {
    int64_t cash, tournament_77, tournament_78, refused, stale, no_row, unknown_kind;

    // The insertion order matters: the ids grow with it, and the expected lists below are written
    // in the same order.
    ContextHands() {
        cash = context_hand("1", "cash", nullptr);
        tournament_77 = context_hand("2", "tournament", "77");
        tournament_78 = context_hand("3", "tournament", "78");
        refused = context_hand("4", "unknown", nullptr, game_context::INVALID_ISSUE);
        stale = context_hand("5", "cash", nullptr);
        // The hard-coded 5 relies on stale being the fifth hand in a fresh database. Changing the
        // digest leaves a row that says cash but no longer belongs to the stored hand.
        db.exec("UPDATE hand_game_context SET canonical_digest='older' WHERE hand_row_id=5");
        // This hand gets no context row at all, unlike the others.
        no_row = insert_hand({{"hand_id", "6"}}, "raw");
        unknown_kind = context_hand("7", "unknown", nullptr);
    }

    // Inserts the context row directly instead of going through the writer, so states can be set
    // up that the bare hand would not yield by derivation. The digest is the hand's real one,
    // which makes the row current until a test changes it.
    int64_t context_hand(const std::string& id, const std::string& kind, const char* tournament_id,
                         const char* issue = nullptr) {
        const int64_t row = insert_hand({{"hand_id", id}}, "raw");
        auto statement = db.prepare(
            "INSERT INTO hand_game_context(hand_row_id,context_version,canonical_digest,raw_sha256,game_kind,"
            "tournament_id,level,basis,issue,data) VALUES(?1,1,?2,'x',?3,?4,NULL,'canonical',?5,'{}')");
        statement.bind(1, row).bind(2, digest_of(row)).bind(3, kind);
        // A null pointer is bound as SQL NULL, not as an empty string, so a missing id stays
        // distinct from a blank one.
        statement.bind(4, tournament_id ? core::SqlValue(std::string(tournament_id)) : core::SqlValue(nullptr));
        statement.bind(5, issue ? core::SqlValue(std::string(issue)) : core::SqlValue(nullptr));
        statement.run();
        return row;
    }

    // The alias goes to both the compiler and the query, because the predicate refers to the hand
    // table by that name.
    std::vector<int64_t> matching(const json& filters, const std::string& alias = "h") {
        const auto predicate = game_filters::compile_game_filter(filters, alias);
        return matching_ids(predicate.sql, predicate.values, alias);
    }
};

TEST(GameFilter, SelectsByTheOneReadRule) {
    ContextHands fixture;
    using ids = std::vector<int64_t>;
    // The stale row also says cash but is not returned, since its digest no longer matches.
    EXPECT_EQ(fixture.matching({{"game_kind", "cash"}}), ids{fixture.cash});
    EXPECT_EQ(fixture.matching({{"game_kind", "tournament"}}), (ids{fixture.tournament_77, fixture.tournament_78}));
    EXPECT_EQ(fixture.matching({{"game_kind", "tournament"}, {"tournament_id", "77"}, {"room", "R"}}),
              ids{fixture.tournament_77});
    // Unknown collects whatever cannot be relied on: a refused context, an outdated one, an absent
    // one and one stored as unknown. With the two filters above, each of the seven hands falls
    // under exactly one kind.
    EXPECT_EQ(fixture.matching({{"game_kind", "unknown"}}),
              (ids{fixture.refused, fixture.stale, fixture.no_row, fixture.unknown_kind}));
}

TEST(GameFilter, ContextAliasAvoidsAHandAliasNamedGc) {
    ContextHands fixture;
    // SQL aliases ignore case, so "GC" would clash with an inner alias gc. The compiler has to
    // pick another name, here context_row.
    const auto predicate = game_filters::compile_game_filter(json{{"game_kind", "cash"}}, "GC");
    EXPECT_NE(predicate.sql.find("hand_game_context context_row "), std::string::npos);
    EXPECT_EQ(fixture.matching({{"game_kind", "cash"}}, "GC"), std::vector<int64_t>{fixture.cash});
    // The alias is placed in the SQL as text and cannot be bound as a value, so anything but a
    // plain name is refused.
    EXPECT_EQ(error_text([&] { game_filters::compile_game_filter(json{{"game_kind", "cash"}}, "h x"); }),
              "Invalid internal hand alias");
}

TEST(GameFilter, WithoutFilterNothingIsCompiledOrChecked) {
    MetadataDatabase bare(false);
    const auto predicate = game_filters::compile_game_filter(json::object());
    EXPECT_TRUE(predicate.sql.empty());
    EXPECT_TRUE(predicate.values.empty());
    int checks = 0;
    // The database has no context table, yet this passes. The callback still runs twice, so a
    // caller can interrupt even when there is nothing to check.
    game_filters::assert_game_filter_storage(bare.db, json::object(), [&] { ++checks; });
    EXPECT_EQ(checks, 2);
    // With an active filter the same database fails, because the predicate would need the absent
    // table.
    EXPECT_EQ(error_text([&] { game_filters::assert_game_filter_storage(bare.db, {{"game_kind", "cash"}}); }),
              game_context::MISSING_LAYOUT);
}

}  // namespace
}  // namespace qm
