// Literal numeric sizing constraints: the normal form, and the three SQL
// builders evaluated over real decision rows, where a constraint that does
// not apply is a known nonmatch and missing evidence never is.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quill_mark/conditions/numeric_sizing.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "support/error_text.hpp"

using nlohmann::json;
using qm::core::Connection;
using qm::numeric_sizing::normalize_numeric_constraints;

namespace {

// Builds a list holding one constraint. The bounds are json values rather than integers so that a
// test can pass null, a boolean or a float; a null upper bound leaves the range open.
json literal(const char* field, json lower, json upper) {
    return json::array({{{"field", field}, {"lower_bps", lower}, {"upper_bps", upper}}});
}

// The three messages separate three kinds of refusal: a value that is not a list of at most two,
// an entry with a repeated field, an unknown field or an extra member, and a bound that is not
// acceptable. Bounds are judged by JSON type, so 2500.0 and true are refused although they could
// convert to integers. The upper bound is exclusive, so 2500 to 2500 would be an empty range and
// is refused as well.
TEST(NumericSizingForm, RefusesAnythingButTwoDistinctExactLiterals) {
    const json call = {{"field", "call_pot_percent"}, {"lower_bps", 0}, {"upper_bps", nullptr}};
    const json stack = {{"field", "effective_stack_bb"}, {"lower_bps", 100000}, {"upper_bps", 200000}};
    // Valid apart from one additional member, which shows that the set of members is closed.
    json extra = call;
    extra["note"] = 1;
    const struct {
        json value;
        const char* error;
    } refused[] = {
        {json::array({call, stack, {{"field", "actor_spr"}, {"lower_bps", 0}, {"upper_bps", nullptr}}}),
         "Choose at most two distinct numeric sizing fields"},
        {json::object(), "Choose at most two distinct numeric sizing fields"},
        {json::array({call, call}), "Numeric sizing requires unique fields and exact literal bounds"},
        {json::array({extra}), "Numeric sizing requires unique fields and exact literal bounds"},
        {literal("raise_pot_percent", 0, nullptr), "Numeric sizing requires unique fields and exact literal bounds"},
        {literal("bet_pot_percent", 2500.0, nullptr), "Lower bound requires a bounded whole number"},
        {literal("bet_pot_percent", true, nullptr), "Lower bound requires a bounded whole number"},
        {literal("bet_pot_percent", 0, false), "Upper bound requires a bounded whole number"},
        {literal("bet_pot_percent", 2500, 2500), "Upper bound requires a bounded whole number"},
        {literal("bet_pot_percent", 1000000001, nullptr), "Lower bound requires a bounded whole number"},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(qm::testing::error_text([&] { normalize_numeric_constraints(c.value); }), c.error) << c.value;
    }
    // The stack constraint goes in first and comes out second, so the normal form does not depend
    // on the order in which the caller lists these fields.
    EXPECT_EQ(normalize_numeric_constraints(json::array({stack, call})), json::array({call, stack}));
    EXPECT_EQ(normalize_numeric_constraints(nullptr), json::array());
    EXPECT_EQ(normalize_numeric_constraints("[]", true), json::array());

    // Request text: bounded before it is read, then strict JSON.
    const std::string long_text = "[" + std::string(4094, ' ') + "]";
    // One bracket, 4094 spaces and one bracket make 4096 characters, the longest text accepted;
    // the added space in the next check makes 4097.
    EXPECT_EQ(normalize_numeric_constraints(long_text, true), json::array());
    EXPECT_EQ(qm::testing::error_text([&] { normalize_numeric_constraints(long_text + " ", true); }),
              "Numeric sizing constraints are too large");
    // This text is not JSON either, so getting the size message rather than the JSON one proves
    // that the length is checked before parsing.
    EXPECT_EQ(qm::testing::error_text([&] { normalize_numeric_constraints(std::string(4097, '{'), true); }),
              "Numeric sizing constraints are too large");
    // An object, a broken text and a repeated member name share one message. The last needs the
    // strict parser, since an ordinary nlohmann parse accepts repeated names.
    for (const char* text : {"{}", "[", R"([{"field":"actor_spr","field":"actor_spr"}])"}) {
        EXPECT_EQ(qm::testing::error_text([&] { normalize_numeric_constraints(text, true); }),
                  "Numeric sizing constraints require a closed JSON list")
            << text;
    }
    // Without the second argument the string is itself the value, not text to parse, so it is
    // refused for not being a list.
    EXPECT_EQ(qm::testing::error_text([&] { normalize_numeric_constraints("[]"); }),
              "Choose at most two distinct numeric sizing fields");
}

// Decision rows carrying their stack-depth columns, and a depth join whose
// missing header means the projection has not reached the hand yet.
class NumericSizingRows : public ::testing::Test {
protected:
    // The amount, stack, blind and pot columns have no declared type on purpose: SQLite then
    // stores a value as it was bound. With an INTEGER column the text "1000" would turn into a
    // number, and the broken stack case would no longer test anything.
    void SetUp() override {
        db.exec(
            "CREATE TABLE decisions (id INTEGER PRIMARY KEY, hand_row_id INTEGER, kind TEXT, amount, facing_bet,"
            " pot_before, _depth_actor_state TEXT, _depth_effective_state TEXT, _depth_actor_stack,"
            " _depth_effective_stack, _depth_big_blind, _depth_pot_before, _depth_state TEXT);"
            "CREATE TABLE depth_headers (hand_row_id INTEGER PRIMARY KEY);"
            "CREATE TABLE depth_rows (id INTEGER PRIMARY KEY, actor_state TEXT, effective_state TEXT, actor_stack,"
            " effective_stack, big_blind, pot_before)");
    }

    // Inserts one decision and returns its id.
    int64_t decision(const char* kind, json amount, json facing, json pot, const char* effective_state = "known",
                     json effective_stack = 1000, json big_blind = 100) {
        // Parameter ?4 appears twice, so the pot fills both pot_before and _depth_pot_before. The
        // hand number is fixed at 1, which lets one depth_headers row cover the decisions of a
        // test.
        auto insert = db.prepare(
            "INSERT INTO decisions(hand_row_id, kind, amount, facing_bet, pot_before, _depth_actor_state,"
            " _depth_effective_state, _depth_actor_stack, _depth_effective_stack, _depth_big_blind,"
            " _depth_pot_before, _depth_state) VALUES (1, ?1, ?2, ?3, ?4, 'known', ?5, 5000, ?6, ?7, ?4, 'known')");
        insert.bind(1, kind).bind(2, value(amount)).bind(3, value(facing)).bind(4, value(pot)).bind(5, effective_state);
        insert.bind(6, value(effective_stack)).bind(7, value(big_blind)).run();
        const int64_t id = db.last_insert_rowid();
        // Copies the carried depth columns into depth_rows under the same id, so both ways of
        // reading start from equal evidence. It is a one-time copy: a test that later updates
        // decisions must update depth_rows itself if the two are to stay alike.
        db.exec("INSERT INTO depth_rows SELECT id, _depth_actor_state, _depth_effective_state, _depth_actor_stack,"
                " _depth_effective_stack, _depth_big_blind, _depth_pot_before FROM decisions WHERE id=" +
                std::to_string(id));
        return id;
    }
    // Keeps the JSON type when binding, so a string stays text and a float stays a double. Floats
    // must be tested before the last line, which would cut them to integers; an array or object
    // throws there.
    static qm::core::SqlValue value(const json& v) {
        if (v.is_null()) return nullptr;
        if (v.is_string()) return v.get<std::string>();
        if (v.is_number_float()) return v.get<double>();
        return v.get<int64_t>();
    }

    // "match", "nonmatch", "unavailable" or "pending" of one decision,
    // through the carried columns (alias d) and through the depth join
    // (alias ctx), which must agree.
    std::string state(int64_t id, const json& literals) {
        // No depth alias is given here, so the builders read the _depth_ columns of the decision
        // row itself.
        std::string carried = evaluate(id, literals, "d", std::nullopt,
                                       "FROM decisions AS d WHERE d.id=");
        // The depth row joins only when the hand has a header. A row already present in depth_rows
        // therefore stays hidden until the header is inserted, which is how the pending case
        // arises.
        std::string joined = evaluate(id, literals, "ctx", "depth",
                                      "FROM decisions AS ctx LEFT JOIN depth_headers AS depth_hand ON"
                                      " depth_hand.hand_row_id=ctx.hand_row_id LEFT JOIN depth_rows AS depth ON"
                                      " depth.id=ctx.id AND depth_hand.hand_row_id IS NOT NULL WHERE ctx.id=");
        EXPECT_EQ(carried, joined) << literals;
        return joined;
    }
    std::string evaluate(int64_t id, const json& literals, const char* alias, std::optional<std::string_view> depth,
                         const std::string& from) {
        std::vector<qm::core::SqlValue> args;
        // Only the match expression adds bound values. It comes first in the SELECT, and args
        // holds its values in placeholder order.
        const std::string match = qm::numeric_sizing::numeric_match_sql(literals, args, alias, depth);
        const std::string sql = "SELECT " + match + ", " + qm::numeric_sizing::numeric_known_sql(literals, alias, depth) +
                                ", " + qm::numeric_sizing::numeric_unavailable_sql(literals, alias, depth) + " " +
                                from + std::to_string(id);
        auto row = db.prepare(sql);
        for (std::size_t i = 0; i < args.size(); ++i) row.bind(static_cast<int>(i + 1), args[i]);
        EXPECT_TRUE(row.step());
        // The order of these tests gives the answer its meaning: a row that is known but did not
        // match is a nonmatch, and a row that is neither known nor unavailable is still pending.
        if (row.column_int64(0) == 1) return "match";
        if (row.column_int64(1) == 1) return "nonmatch";
        return row.column_int64(2) == 1 ? "unavailable" : "pending";
    }

    // GoogleTest creates a new fixture object for each test, so each one starts with an empty
    // in-memory database.
    Connection db{":memory:"};
};

TEST_F(NumericSizingRows, DecisionsAreKnownMatchesKnownNonmatchesOrWithheld) {
    // Without this header the joined form would find no depth row while the carried columns say
    // known, and the agreement check in state() would fail for the stack fields.
    db.exec("INSERT INTO depth_headers VALUES (1)");
    // The raise adds 200 - 100 = 100 to a pot of 400, which is 25% or 2500. That meets a lower
    // bound of 2500, but not an upper bound of 2500 or a lower bound of 2501.
    const int64_t quarter_raise = decision("raise", 200, 100, 400);
    // 50 into 100 is 50%, or 5000, which only just fits the range from 5000 up to but not
    // including 5001.
    const int64_t call = decision("call", 50, 50, 100);
    // The call field applies to this row but its pot is missing, so the answer must be unavailable
    // and not a nonmatch.
    const int64_t call_no_pot = decision("call", 50, 50, nullptr);
    const int64_t fold = decision("fold", 0, 0, 300);
    const int64_t third_bet = decision("bet", 100, 0, 300);
    // The default stack of 1000 over a blind of 100 is 10 big blinds, written 100000 in the
    // bounds. Stack ratios are thus scaled by 10000, just as 25% of a pot is 2500.
    const int64_t ten_bb = decision("check", 0, 0, 300);
    // The stack is null here too, but not_applicable makes that a settled answer, hence a
    // nonmatch; the next row claims a known stack and holds text, hence unavailable.
    const int64_t heads_up_all_in = decision("call", 0, 0, 300, "not_applicable", nullptr, 100);
    const int64_t broken_stack = decision("check", 0, 0, 300, "known", "1000", 100);
    // The stack times 10000 is about 9.0e19, beyond the signed 64-bit limit of about 9.2e18, so
    // the comparison has to work without that product. The bound 1000000000 is 100000 big blinds,
    // or 300000 at a blind of 3, far below the stack.
    const int64_t deep = decision("check", 0, 0, 300, "known", 9007199254740991LL, 3);
    // The last two cases combine constraints. One failed constraint among known ones gives a
    // nonmatch, but a missing pot gives unavailable even though the bet constraint alone is a
    // known nonmatch for a call.
    const struct {
        int64_t id;
        json literals;
        const char* expected;
    } cases[] = {
        {quarter_raise, literal("raise_increment_pot_percent", 2500, nullptr), "match"},
        {quarter_raise, literal("raise_increment_pot_percent", 0, 2500), "nonmatch"},
        {quarter_raise, literal("raise_increment_pot_percent", 2501, nullptr), "nonmatch"},
        {call, literal("bet_pot_percent", 0, nullptr), "nonmatch"},
        {call, literal("raise_increment_pot_percent", 0, nullptr), "nonmatch"},
        {call, literal("call_pot_percent", 5000, 5001), "match"},
        {call_no_pot, literal("call_pot_percent", 0, nullptr), "unavailable"},
        {fold, literal("call_pot_percent", 0, 1), "match"},
        {third_bet, literal("bet_pot_percent", 0, 3300), "nonmatch"},  // 33.33...% is not below 33%
        {third_bet, literal("bet_pot_percent", 3300, 3400), "match"},
        {ten_bb, literal("effective_stack_bb", 100000, nullptr), "match"},
        {ten_bb, literal("effective_stack_bb", 10000, 100000), "nonmatch"},
        {heads_up_all_in, literal("effective_stack_bb", 0, nullptr), "nonmatch"},
        {heads_up_all_in, literal("effective_spr", 0, nullptr), "nonmatch"},
        {broken_stack, literal("effective_stack_bb", 0, nullptr), "unavailable"},
        {deep, literal("effective_stack_bb", 1000000000, nullptr), "match"},
        {ten_bb, json::array({{{"field", "call_pot_percent"}, {"lower_bps", 0}, {"upper_bps", nullptr}},
                              {{"field", "effective_stack_bb"}, {"lower_bps", 200000}, {"upper_bps", nullptr}}}),
         "nonmatch"},
        {call_no_pot, json::array({{{"field", "bet_pot_percent"}, {"lower_bps", 0}, {"upper_bps", nullptr}},
                                   {{"field", "call_pot_percent"}, {"lower_bps", 0}, {"upper_bps", nullptr}}}),
         "unavailable"},
    };
    for (const auto& c : cases) EXPECT_EQ(state(c.id, c.literals), c.expected) << c.id << " " << c.literals;
}

TEST_F(NumericSizingRows, AHandWithoutItsDepthRowIsPending) {
    const int64_t waiting = decision("check", 0, 0, 300);
    // Only the carried columns change. The copied depth row still says known, so the joined form
    // reports pending solely because the header is absent.
    db.exec("UPDATE decisions SET _depth_state='pending', _depth_effective_state=NULL, _depth_effective_stack=NULL");
    EXPECT_EQ(state(waiting, literal("effective_stack_bb", 0, nullptr)), "pending");
    // Once the projection wrote an unusable row it is unavailable.
    db.exec("INSERT INTO depth_headers VALUES (1); UPDATE depth_rows SET effective_state=NULL, effective_stack=NULL;"
            " UPDATE decisions SET _depth_state='known'");
    // The carried state column now says known while the effective state is still NULL from the
    // first update. That pairing, not the NULL alone, separates unavailable from pending.
    EXPECT_EQ(state(waiting, literal("effective_stack_bb", 0, nullptr)), "unavailable");
}

// With no constraints, given as null or as an empty list, the expressions are constants that let a
// row through as a known match, and nothing is bound.
TEST(NumericSizingSql, NoConstraintsAndBadAliases) {
    std::vector<qm::core::SqlValue> args;
    EXPECT_EQ(qm::numeric_sizing::numeric_match_sql(json::array(), args), "1");
    EXPECT_EQ(qm::numeric_sizing::numeric_known_sql(nullptr), "1");
    EXPECT_EQ(qm::numeric_sizing::numeric_unavailable_sql(json::array()), "0");
    EXPECT_TRUE(args.empty());
    EXPECT_EQ(qm::testing::error_text([&] {
                  qm::numeric_sizing::numeric_match_sql(literal("actor_spr", 0, nullptr), args, "s");
              }),
              "Numeric sizing requires a recorded decision alias");
    // The ratio test binds whole, whole, rest, rest for each bound.
    args.clear();
    // 12345 splits into 1 whole and 2345 parts of 10000, and 20000 into 2 and 0. The lower bound's
    // four values come before the upper bound's.
    qm::numeric_sizing::numeric_match_sql(literal("actor_spr", 12345, 20000), args);
    std::vector<int64_t> bound;
    // std::get throws if a bound value has another type, so this also proves that the bounds
    // travel as integers.
    for (const auto& arg : args) bound.push_back(std::get<int64_t>(arg));
    EXPECT_EQ(bound, (std::vector<int64_t>{1, 1, 2345, 2345, 2, 2, 0, 0}));
}

}  // namespace
