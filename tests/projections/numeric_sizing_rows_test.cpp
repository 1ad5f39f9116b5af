// Literal numeric sizing ranges over the decision and stack-depth rows an
// import really stores, read through the depth tables' own joins.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "projections/projection_fixture.hpp"
#include "quill_mark/conditions/numeric_sizing.hpp"
#include "quill_mark/projections/stack_depth_projection.hpp"

using nlohmann::json;
using qm::store::Store;
using namespace qm::testing;

namespace {

// Checks the SQL built for a numeric range against a second calculation in C++ over the same
// stored columns. `answers` runs the match, known and unavailable expressions on each decision of
// one hand, `ratio` and `in_range` work out the expected match, and the tests compare the two row
// by row. Bounds are in ten-thousandths of the ratio, so 2500 is a quarter of the pot and 100000
// is ten big blinds; a null upper bound leaves the range open. Hands must be imported into the
// test's own store before `answers` is called.
json one_range(const char* field, int64_t lower, std::optional<int64_t> upper) {
    return json::array({{{"field", field}, {"lower_bps", lower}, {"upper_bps", upper ? json(*upper) : json(nullptr)}}});
}

// One stored decision with the inputs of every numeric field and the three
// answers of the literal's SQL.
struct Answer {
    std::string player, kind;
    int64_t event_index = 0;
    std::optional<int64_t> amount, facing_bet, pot_before, effective_stack, big_blind;
    // Filled with an empty string and 'pending' by the query when the depth tables have no row, so
    // neither is ever read as NULL.
    std::string effective_state, depth_state;
    int64_t match = 0, known = 0, unavailable = 0;
};

// Anything but an integer comes back empty, a NULL as well as text or a real.
std::optional<int64_t> integer(const qm::core::SqlValue& value) {
    if (const auto* number = std::get_if<int64_t>(&value)) return *number;
    return std::nullopt;
}

std::vector<Answer> answers(Store& store, int64_t row_id, const json& literals) {
    std::vector<qm::core::SqlValue> args;
    // Puts the values for its placeholders into `args`, so it must run before the binding below.
    // The other two expressions take no argument list, and the row id is written into the text so
    // as not to shift the numbering.
    const std::string match = qm::numeric_sizing::numeric_match_sql(literals, args, "ctx", "depth");
    const std::string sql =
        "SELECT ctx.player, ctx.kind, ctx.event_index, ctx.amount, ctx.facing_bet, ctx.pot_before,"
        " depth.effective_stack, depth.big_blind, COALESCE(depth.effective_state, ''),"
        " COALESCE(depth_hand.state, 'pending'), " +
        match + ", " + qm::numeric_sizing::numeric_known_sql(literals, "ctx", "depth") + ", " +
        qm::numeric_sizing::numeric_unavailable_sql(literals, "ctx", "depth") +
        " FROM decision_facts AS ctx JOIN hands AS context_hand ON context_hand.id = ctx.hand_row_id " +
        qm::stack_depth_projection::joins() + " WHERE ctx.hand_row_id = " + std::to_string(row_id) +
        " ORDER BY ctx.event_index";
    // The names `depth` and `depth_hand` in this text are declared by the fragment from joins(),
    // so they must stay as that fragment spells them.
    auto select = store.db->prepare(sql);
    for (std::size_t i = 0; i < args.size(); ++i) select.bind(static_cast<int>(i + 1), args[i]);
    std::vector<Answer> out;
    while (select.step()) {
        // Columns are read by position and must follow the order of the SELECT list.
        Answer a;
        a.player = select.column_text(0);
        a.kind = select.column_text(1);
        a.event_index = select.column_int64(2);
        a.amount = integer(select.column_value(3));
        a.facing_bet = integer(select.column_value(4));
        a.pot_before = integer(select.column_value(5));
        a.effective_stack = integer(select.column_value(6));
        a.big_blind = integer(select.column_value(7));
        a.effective_state = select.column_text(8);
        a.depth_state = select.column_text(9);
        a.match = select.column_int64(10);
        a.known = select.column_int64(11);
        a.unavailable = select.column_int64(12);
        out.push_back(a);
    }
    return out;
}

// The range test on whole numbers: lower <= 10000 * n / d < upper.
bool in_range(int64_t n, int64_t d, int64_t lower, std::optional<int64_t> upper) {
    // Multiplies out instead of dividing, so nothing is rounded; `d` must be positive or the
    // comparisons would turn round. For 20 chips at a big blind of 2 and a bound of 100000 both
    // sides are 200000: the value lies in the range that starts there and not in the one that ends
    // there.
    return n * 10000 >= lower * d && (!upper || n * 10000 < *upper * d);
}

// The value each field takes on a decision, or nullopt where it does not
// apply (a known nonmatch), from the stored columns alone.
std::optional<std::pair<int64_t, int64_t>> ratio(const Answer& a, const std::string& field) {
    // Rules out a pot of zero, which would be the divisor of the three pot fields.
    const bool priced = a.pot_before && *a.pot_before > 0 && a.facing_bet && *a.facing_bet >= 0;
    if (field == "bet_pot_percent") {
        if (a.kind != "bet" || !priced || *a.facing_bet != 0 || !a.amount || *a.amount < 0) return std::nullopt;
        return std::pair{*a.amount, *a.pot_before};
    }
    if (field == "call_pot_percent") {
        // The price applies to all five choices, not just calls. A check facing 0 into a pot of 10
        // has the ratio 0/10 and so falls in the range from 0 to 1.
        const bool acts = a.kind == "fold" || a.kind == "check" || a.kind == "call" || a.kind == "bet" || a.kind == "raise";
        if (!acts || !priced) return std::nullopt;
        return std::pair{*a.facing_bet, *a.pot_before};
    }
    if (field == "raise_increment_pot_percent") {
        // Measures what is added beyond the bet faced: 12 over a bet of 4 into a pot of 16 is
        // 8/16, or 5000. An amount that does not exceed the bet has no increment.
        if (a.kind != "raise" || !priced || !a.amount || *a.amount <= *a.facing_bet) return std::nullopt;
        return std::pair{*a.amount - *a.facing_bet, *a.pot_before};
    }
    // Any other field name ends up here and is taken as stack depth. The state 'known' must mean
    // that both columns hold integers, since they are read without a further check.
    if (a.effective_state != "known") return std::nullopt;
    return std::pair{*a.effective_stack, *a.big_blind};
}

class NumericSizingRows : public ::testing::Test {
protected:
    // Outlives the Store, which is a local of the test body, so the database is closed before the
    // directory goes.
    TempDir dir;
};

// Four-handed, Ann holding 20 chips at a big blind of 2: ten big blinds.
json short_ann_hand() {
    json hand = four_player_hand("3001");
    for (auto& player : hand["players"]) {
        if (player["name"] == "Ann") player["stack"] = 20;
    }
    return hand;
}

TEST_F(NumericSizingRows, StoredDecisionsAnswerAsTheirStoredValues) {
    Store store(dir.file("hands.sqlite3"), nullptr, false);
    ASSERT_EQ(import_hands(store, json::array({four_player_hand(), short_ann_hand()})).imported, 2);
    // Two stack ranges meet at 100000, exactly Ann's depth in the short hand, to test which side
    // owns the boundary. As the upper bound is exclusive, 460001 is needed to let in a depth of
    // exactly 46 big blinds.
    const struct {
        const char* field;
        int64_t lower;
        std::optional<int64_t> upper;
    } ranges[] = {
        {"bet_pot_percent", 0, std::nullopt},         {"bet_pot_percent", 0, 1000},
        {"bet_pot_percent", 900, 1000},               {"call_pot_percent", 0, 1},
        {"call_pot_percent", 2500, 5000},             {"call_pot_percent", 1000, std::nullopt},
        {"raise_increment_pot_percent", 2500, std::nullopt}, {"raise_increment_pot_percent", 0, 2500},
        {"effective_stack_bb", 100000, std::nullopt}, {"effective_stack_bb", 0, 100000},
        {"effective_stack_bb", 450000, 460001},
    };
    int matches = 0, nonmatches = 0;
    for (const char* id : {"2001", "3001"}) {
        const int64_t row = row_id_of(store, id);
        for (const auto& r : ranges) {
            const auto found = answers(store, row, one_range(r.field, r.lower, r.upper));
            ASSERT_FALSE(found.empty());
            for (const auto& a : found) {
                const auto value = ratio(a, r.field);
                // A field that does not apply gives no value and so expects no match, but the row
                // must still be known: not applying is an answer.
                const bool expected = value && in_range(value->first, value->second, r.lower, r.upper);
                EXPECT_EQ(a.known, 1) << r.field << " " << a.player << "@" << a.event_index;
                EXPECT_EQ(a.unavailable, 0) << r.field << " " << a.player << "@" << a.event_index;
                EXPECT_EQ(a.match, expected ? 1 : 0) << r.field << " " << a.player << "@" << a.event_index;
                (expected ? matches : nonmatches) += 1;
            }
        }
    }
    // The ranges reach both answers on real rows, not only nonmatches.
    EXPECT_GT(matches, 20);
    EXPECT_GT(nonmatches, 20);

    // Ann's first decision at ten big blinds; a call is never a bet.
    for (const auto& a : answers(store, row_id_of(store, "3001"), one_range("effective_stack_bb", 100000, std::nullopt))) {
        if (a.player != "Ann") continue;
        EXPECT_EQ(a.effective_stack, 20);
        EXPECT_EQ(a.match, 1);
        // Rows come in event order, so this stops after Ann's first decision, the one at which her
        // full 20 chips are still behind.
        break;
    }
    for (const auto& a : answers(store, row_id_of(store, "2001"), one_range("bet_pot_percent", 0, std::nullopt))) {
        if (a.kind != "call") continue;
        EXPECT_EQ(a.known, 1) << a.player << "@" << a.event_index;
        EXPECT_EQ(a.match, 0) << a.player << "@" << a.event_index;
    }
}

TEST_F(NumericSizingRows, AHandTheDepthProjectionHasNotReachedIsPendingNotUnavailable) {
    Store store(dir.file("hands.sqlite3"), nullptr, false);
    ASSERT_EQ(import_hands(store, json::array({four_player_hand()})).imported, 1);
    const int64_t row = row_id_of(store, "2001");
    // Without this row the state falls back to 'pending' through the COALESCE in `answers`.
    store.db->exec("DELETE FROM stack_depth_hands WHERE hand_row_id = " + std::to_string(row));
    const auto found = answers(store, row, one_range("effective_stack_bb", 0, std::nullopt));
    ASSERT_FALSE(found.empty());
    for (const auto& a : found) {
        EXPECT_EQ(a.depth_state, "pending");
        // The range from 0 upwards would take in any known depth, so the 0 here comes from the
        // missing projection and not from the bounds.
        EXPECT_EQ(a.match, 0);
        EXPECT_EQ(a.known, 0);
        EXPECT_EQ(a.unavailable, 0);
    }
    // A pot-relative field does not wait for the depth tables.
    const auto bets = answers(store, row, one_range("bet_pot_percent", 0, std::nullopt));
    int bet_matches = 0;
    for (const auto& a : bets) {
        EXPECT_EQ(a.known, 1);
        // Match is 0 or 1, so the sum counts the matching decisions.
        bet_matches += static_cast<int>(a.match);
    }
    EXPECT_EQ(bet_matches, 1);  // Dee's one bet after the first draw
}

}  // namespace
