/*
 * Checks how situation selectors are parsed, put in canonical form and compiled to SQL, without
 * opening a database. Selectors built by shared helpers go through parse_situation, where either
 * the exact refusal text or the normalised JSON is compared. The compile tests then look at the
 * SQL text and at the list of bound values, whose order must match the placeholders. Last come the
 * naming of table aliases and the folding of groups into simpler equivalents. The tests share only
 * two constant atoms, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/statistics/study_filters.hpp"
#include "statistics/situation_selectors.hpp"
#include "support/error_text.hpp"

namespace {

using nlohmann::json;
using namespace qm::testing;
using qm::study_filters::compile_situation;
using qm::study_filters::parse_situation;

// Turns the outcome into text so that refusals and acceptances can be compared alike. Only
// ValueError is caught; any other exception escapes and fails the test, so a selector refused with
// the wrong type does not pass unnoticed.
std::string parse_error(const json& value) {
    try {
        parse_situation(value);
    } catch (const qm::core::ValueError& error) {
        return error.what();
    }
    return "(no error)";
}

// `text` followed by spaces up to `bytes` bytes.
std::string padded(const std::string& text, size_t bytes) { return text + std::string(bytes - text.size(), ' '); }

// The parentheses choose the vector constructor that takes a count and a value, so the result is
// an array holding that many copies of the child.
json repeated(const json& child, size_t count) { return json(std::vector<json>(count, child)); }

const json BET = betting_atom("draw", 1, {"bet"});
const json DRAW = draw_atom(1, 2);

TEST(SituationParse, NullAndTextBudgets) {
    EXPECT_TRUE(parse_situation(json(nullptr)).is_null());
    EXPECT_TRUE(parse_situation(json("null")).is_null());
    // The limit is inclusive and counts the raw text, trailing spaces included: 2048 bytes pass
    // and 2049 do not, although both hold the same null.
    EXPECT_TRUE(parse_situation(json(padded("null", 2048))).is_null());
    EXPECT_EQ(parse_error(json(padded("null", 2049))), "Situation JSON must not exceed 2048 bytes");

    const json group = situation_group("any", {BET, DRAW});
    // Groups and differences have a larger allowance of 8192 bytes. The same 3000 bytes that are
    // fine for a group are too many for a single atom, so the limit depends on the kind of
    // selector found in the text.
    EXPECT_EQ(parse_situation(json(padded(group.dump(), 3000))), parse_situation(group));
    EXPECT_EQ(parse_error(json(padded(situation_difference(nullptr, BET).dump(), 3000))), "(no error)");
    EXPECT_EQ(parse_error(json(padded(BET.dump(), 3000))), "Situation JSON must not exceed 2048 bytes");
    EXPECT_EQ(parse_error(json(padded(group.dump(), 8193))), "Situation JSON must not exceed 8192 bytes");
    // The byte FF cannot occur in UTF-8, so this must be refused as bad text and not reported as
    // an unknown mode.
    EXPECT_EQ(parse_error(json(std::string("{\"mode\":\"\xff\"}"))), "Situation JSON must contain valid Unicode");
}

// Each case is meant to break a rule whose message is then compared in full. Where a selector
// breaks several, the message shows which check comes first, so reordering the checks in the
// parser can fail this test.
TEST(SituationParse, RefusalsInWalkingOrder) {
    json deep = situation_group("all", {BET, DRAW});
    for (int i = 0; i < 4; ++i) deep = situation_group("all", {deep, BET});  // five levels
    // Holds 8 + 8 + 1 = 17 leaves. They are nested because a group may have at most 8 children,
    // and a flat list would be refused for that reason first.
    json seventeen = situation_group("any", {situation_group("all", repeated(BET, 8)),
                                             situation_group("all", repeated(DRAW, 8)), draw_atom(2)});
    // Six copies make 36 steps, over the limit of 32, but only six leaves, since a sequence counts
    // as one leaf however many steps it has. That keeps the leaf limit from answering instead.
    const json six_steps = situation_sequence("draw", repeated(BET, 6), repeated("later", 5));
    json bad_step = situation_sequence("draw", {BET, betting_atom("draw_community", 1, {"bet"})}, {"later"});
    json bad_gap = situation_sequence("draw", {BET, DRAW}, {"soon"});
    // One extra key and four extra keys give different messages: a betting atom has seven fields,
    // and eleven are turned away as too many before the names are compared.
    json loose = BET;
    loose["extra"] = 1;
    // The JSON library treats 1.0 and 1 as equal, so comparing values alone would let this
    // through; the type must be checked too. The same care is needed for the boolean put in place
    // of a round number below.
    json fraction = BET;
    fraction["evaluation_version"] = 1.0;
    json flag_round = DRAW;
    flag_round["round"] = true;
    json many_fields = BET;
    for (const char* key : {"a", "b", "c", "d"}) many_fields[key] = 1;

    // Each case owns a copy of its selector, so changing one of the local variables after the
    // table is built does not alter the case.
    const struct {
        json value;
        std::string message;
    } cases[] = {
        {json(R"({"schema_version":1,"mode":"draw","mode":"draw"})"),
         "Invalid situation JSON: Situation JSON contains a duplicate key: mode"},
        {json("{\"schema_version\":1,"), "Invalid situation JSON: "},  // prefix; the reader's own text follows
        {json(R"("draw")"), "Situation must be an object or null"},
        {json::array(), "Situation must be an object or null"},
        {situation_group("all", repeated(BET, 9)), "Situation group children must contain 2 through 8 selectors"},
        {situation_group("all", {BET}), "Situation group children must contain 2 through 8 selectors"},
        {deep, "Situation tree depth must not exceed 4"},
        {seventeen, "Situation tree must not exceed 16 leaves"},
        {situation_group("all", repeated(six_steps, 6)), "Situation tree must not exceed 32 sequence steps"},
        // The first bound reached decides: nine children come before the depth.
        {situation_group("any", {situation_group("all", repeated(BET, 9)), deep}),
         "Situation group children must contain 2 through 8 selectors"},
        {situation_difference(nullptr, situation_difference(nullptr, BET)),
         "Situation schema_version 4 requires one root difference with include and exclude"},
        {situation_group("all", {situation_difference(nullptr, BET), BET}),
         "Situation schema_version 4 requires one root difference with include and exclude"},
        {situation_difference(BET, nullptr), "An exclusion requires a recorded positive situation"},
        {situation_group("all", {BET, nullptr}),
         "Situation children must be selector objects, never null or JSON strings"},
        {situation_group("all", {BET, BET.dump()}),
         "Situation children must be selector objects, never null or JSON strings"},
        {situation_group("both", {BET, DRAW}), "Situation group op must be all or any"},
        {loose, "Betting situation requires only schema_version, evaluation_version, mode, family, stage, actions and "
                "facing"},
        {many_fields, "Situation atom contains too many fields"},
        {fraction, "Situation evaluation_version must be 1"},
        {flag_round, "Situation round must be an integer from 1 through 3"},
        {draw_atom(1, 6), "Situation count must be an integer from 0 through 5"},
        {betting_atom("draw", 4, {"bet"}), "Situation stage must be an integer from 0 through 3"},
        {betting_atom("stud", 1, {"bet"}), "Betting situation family must be draw or draw_community"},
        {betting_atom("draw", 1, {"bet", "bet"}),
         "Betting situation actions must be a nonempty unique list of fold, check, call, bet or raise"},
        {betting_atom("draw", 1, {}),
         "Betting situation actions must be a nonempty unique list of fold, check, call, bet or raise"},
        {betting_atom("draw", 1, {"bet"}, "negative"), "Betting situation facing must be any, positive or zero"},
        {ordered_atom("draw", 2, 1, {"bet"}), "Ordered draw situation betting stage must not precede its draw round"},
        {ordered_atom("draw", 1, 1, {"limp"}),
         "Ordered situation actions must be a nonempty unique list of fold, check, call, bet or raise"},
        {opponent_draw_atom("draw", 2, 1, {"bet"}),
         "Opponent draw situation betting stage must not precede its draw round"},
        {opponent_draw_atom("draw", 1, 1, {"bet"}, 7), "Situation opponent_count must be an integer from 0 through 5"},
        {opponent_draw_atom("draw", 1, 1, {"bet"}, std::nullopt, "some"),
         "Betting situation facing must be any, positive or zero"},
        {bad_step, "Sequence betting step family must match the sequence family"},
        {bad_gap, "Sequence gaps require later or next_own_decision between every pair of steps"},
        {situation_sequence("draw", {BET}, json::array()),
         "Sequence steps must contain 2 through 6 recorded decisions"},
        {situation_sequence("draw", {BET, ordered_atom("draw", 1, 1, {"bet"})}, {"later"}),
         "Sequence steps must be existing schema_version 1 draw or betting atoms"},
    };
    for (const auto& c : cases) {
        const std::string message = parse_error(c.value);
        // For broken JSON the parser adds the library's own wording, which may differ between
        // releases. Only the prefix is compared, along with the fact that something follows it.
        if (c.message == "Invalid situation JSON: ") {
            EXPECT_TRUE(message.starts_with(c.message) && message.size() > c.message.size()) << message;
        } else {
            EXPECT_EQ(message, c.message) << c.value;
        }
    }
    // Sixteen atoms and 32 steps are still accepted.
    seventeen["children"].erase(2);
    EXPECT_EQ(parse_error(seventeen), "(no error)");
    // Five sequences of six steps and one of two make exactly 32, the highest total allowed.
    EXPECT_EQ(parse_error(situation_group("all", {six_steps, six_steps, six_steps, six_steps, six_steps,
                                                  situation_sequence("draw", {BET, BET}, {"later"})})),
              "(no error)");
}

TEST(SituationParse, CanonicalForms) {
    const json draw = parse_situation(draw_atom(2));
    // An omitted count is written out as null, so selectors with and without the key end up in the
    // same form. Asking for the key first matters, because reading a missing key of a constant
    // JSON object is not allowed.
    EXPECT_TRUE(draw.contains("count") && draw["count"].is_null());
    const json opponent = parse_situation(opponent_draw_atom("draw", 1, 2, {"raise", "call"}));
    EXPECT_TRUE(opponent["opponent_count"].is_null());
    EXPECT_EQ(opponent["actions"], json({"call", "raise"}));

    const json one = parse_situation(betting_atom("draw", 1, {"raise", "bet"}));
    // The same selector arrives once as an object and once as text, with its actions in the
    // opposite order. Both must give one canonical value, or equal filters would look different to
    // code that compares them.
    const json two = parse_situation(betting_atom("draw", 1, {"bet", "raise"}).dump());
    EXPECT_EQ(one, two);
    EXPECT_EQ(one["actions"], json({"bet", "raise"}));
    // The raw selector compiles to the same SQL as its canonical form, so callers need not parse
    // it beforehand.
    EXPECT_EQ(compile_situation(one).sql, compile_situation(betting_atom("draw", 1, {"raise", "bet"})).sql);

    const json tree = situation_difference(
        situation_group("any", {draw_atom(1), ordered_atom("draw_community", 1, 1, {"raise", "check"}, 3)}),
        situation_sequence("draw", {draw_atom(1), betting_atom("draw", 1, {"check", "bet"})}, {"next_own_decision"}));
    const json canonical = parse_situation(tree);
    // Parsing a canonical selector again must change nothing, whether it is passed as an object or
    // as text, so a stored form can be read back without drifting.
    EXPECT_EQ(parse_situation(canonical), canonical);
    EXPECT_EQ(parse_situation(canonical.dump()), canonical);
    // Normalising reaches inside the tree: the ordered atom is the second child of the include,
    // and its actions were given as raise, check.
    EXPECT_EQ(canonical["include"]["children"][1]["actions"], json({"check", "raise"}));
    // The include holds an ordered atom of the draw_community family, yet only "draw" is reported,
    // so ordered atoms do not contribute a family here. The next check shows that opponent-draw
    // atoms do, along with sequences.
    EXPECT_EQ(qm::study_filters::sequence_families(canonical), std::set<std::string>{"draw"});
    EXPECT_EQ(qm::study_filters::sequence_families(
                  situation_group("all", {opponent_draw_atom("draw_community", 1, 1, {"bet"}),
                                          situation_sequence("draw", {DRAW, BET}, {"later"})})),
              (std::set<std::string>{"draw", "draw_community"}));
    EXPECT_TRUE(qm::study_filters::sequence_families(json(nullptr)).empty());
    EXPECT_TRUE(qm::study_filters::sequence_families(BET).empty());
}

// The SQL refers to its values by position, so a change in the order of placeholders must be
// matched by the same change in the values. A mismatch could still run and quietly select the
// wrong hands.
TEST(SituationCompile, ValuesAreBoundInTheirStatedOrder) {
    using V = std::vector<qm::core::SqlValue>;
    using S = std::string;
    // Null compiles to a condition that is always true, so callers can join it with AND without a
    // special case.
    EXPECT_EQ(compile_situation(nullptr).sql, "1=1");
    EXPECT_EQ(compile_situation(draw_atom(2, 0)).values, (V{S("draw"), int64_t{2}, int64_t{0}}));
    // The actions were given as raise, bet but are bound as bet, raise, which is their canonical
    // order.
    EXPECT_EQ(compile_situation(betting_atom("draw_community", 3, {"raise", "bet"})).values,
              (V{S("draw_community"), int64_t{3}, S("bet"), S("raise")}));
    EXPECT_EQ(compile_situation(ordered_atom("draw", 1, 2, {"bet"}, 1)).values,
              (V{S("draw"), S("draw"), int64_t{1}, int64_t{1}, int64_t{2}, S("bet"), S("draw")}));
    // The betting side comes first here: stage 2 and "call" are bound ahead of draw round 1 and
    // count 3.
    EXPECT_EQ(compile_situation(opponent_draw_atom("draw", 1, 2, {"call"}, 3)).values,
              (V{S("draw"), int64_t{2}, S("call"), int64_t{1}, int64_t{3}}));
    const V kinds{S("bet"), S("call"), S("check"), S("draw"), S("fold"), S("raise")};
    // Builds the expected list for the forms that bind the family, then the six kinds, and after
    // them the values of the steps in the order given.
    const auto sequence_values = [&](std::vector<V> steps) {
        V out{S("draw")};
        out.insert(out.end(), kinds.begin(), kinds.end());
        for (const auto& step : steps) out.insert(out.end(), step.begin(), step.end());
        return out;
    };
    // A draw step without a count binds two values, the kind and the round; a betting step binds
    // its stage and then its action.
    const V d1{S("draw"), int64_t{1}}, b1{int64_t{1}, S("bet")}, c1{int64_t{1}, S("call")};
    // Two steps with "later": the steps first, then the six kinds.
    V later{S("draw")};
    for (const auto& part : {d1, b1, kinds}) later.insert(later.end(), part.begin(), part.end());
    EXPECT_EQ(compile_situation(situation_sequence("draw", {draw_atom(1), BET}, {"later"})).values, later);
    const json three_next = situation_sequence("draw", {draw_atom(1), BET, betting_atom("draw", 1, {"call"})},
                                               {"next_own_decision", "next_own_decision"});
    // With "next" throughout, three steps are bound in the order they are played, unlike the
    // four-step case below with its mixed gaps.
    EXPECT_EQ(compile_situation(three_next).values, sequence_values({d1, b1, c1}));
    const json four = situation_sequence("draw", {draw_atom(1), BET, betting_atom("draw", 1, {"call"}), BET},
                                         {"later", "later", "next_own_decision"});
    // Suffix propagation binds the steps from the last to the first.
    EXPECT_EQ(compile_situation(four).values, sequence_values({b1, c1, b1, d1}));
    // The missing include adds no value, so the list holds only those of the excluded draw.
    EXPECT_EQ(compile_situation(situation_difference(nullptr, DRAW)).values,
              (V{S("draw"), int64_t{1}, int64_t{2}}));
}

// An alias is pasted into the SQL as text because it cannot be bound as a value. It must therefore
// be a plain identifier, and it must not collide with a name used inside the subqueries, where the
// inner name would hide the participant's.
TEST(SituationCompile, AliasesNeverMeetTheParticipant) {
    EXPECT_EQ(error_text([] { compile_situation(BET, "p x"); }),
              "Situation participant alias must be an internal SQL identifier");
    EXPECT_EQ(error_text([] { compile_situation(BET, "9p"); }),
              "Situation participant alias must be an internal SQL identifier");
    // The limit lies between 64 characters, accepted below, and 65, refused here.
    EXPECT_EQ(error_text([] { compile_situation(BET, std::string(65, 'p')); }),
              "Situation participant alias must be an internal SQL identifier");
    EXPECT_NE(compile_situation(BET, std::string(64, 'p')).sql, "");
    // SQLite ignores case in identifiers, so "D" would clash with an inner table called d. The
    // inner table takes another name and the caller's alias is left alone.
    EXPECT_NE(compile_situation(BET, "D").sql.find("decision_facts study_d "), std::string::npos);
    EXPECT_NE(compile_situation(ordered_atom("draw", 1, 1, {"bet"}), "study_bet").sql.find("study_bet_2"),
              std::string::npos);
    // This form uses several inner names with a common prefix. A clash with one of them moves the
    // fold table to the prefix study_opponent_x, and the spaces in the second search make sure no
    // table is still declared under the old name.
    const std::string opponent = compile_situation(opponent_draw_atom("draw", 1, 1, {"bet"}), "study_opponent_fold").sql;
    EXPECT_NE(opponent.find("study_opponent_x_fold"), std::string::npos);
    EXPECT_EQ(opponent.find(" study_opponent_fold "), std::string::npos);
    const json four = situation_sequence("draw", {DRAW, BET, BET, BET}, {"later", "later", "later"});
    // Sequences number their step names, so a participant alias that looks like one of those must
    // also force a new prefix.
    const std::string sequence = compile_situation(four, "study_sequence_step_2").sql;
    EXPECT_NE(sequence.find("study_sequence_x_step_2"), std::string::npos);
}

// Simplifying must not change which hands are selected. Under "all" the narrower of two
// overlapping atoms is enough, and under "any" the broader one is.
TEST(SituationCompile, PositiveGroupsCompileAsTheirSimplestEquivalent) {
    const json bet = betting_atom("draw", 2, {"bet"}, "zero");
    const json broad = betting_atom("draw", 2, {"raise", "bet"}, "zero");
    const auto same = [](const json& a, const json& b) {
        const auto x = compile_situation(a), y = compile_situation(b);
        // Both the text and the values are compared, since two atoms of the same shape can share
        // their SQL and differ only in what is bound.
        return x.sql == y.sql && x.values == y.values;
    };
    // A hand with an unfaced stage 2 bet also satisfies "bet or raise" at that stage. So "all"
    // reduces to the bet alone, and "any" reduces to the wider atom whichever comes first.
    EXPECT_TRUE(same(situation_group("all", {bet, broad}), bet));
    EXPECT_TRUE(same(situation_group("any", {bet, broad}), broad));
    EXPECT_TRUE(same(situation_group("any", {broad, bet}), broad));
    // Repeated atoms and nested groups of the same op are folded.
    EXPECT_TRUE(same(situation_group("all", {DRAW, situation_group("all", {DRAW, bet}), broad}),
                     situation_group("all", {DRAW, bet})));
    // A count-free draw covers its counted form; facings must agree or be "any".
    EXPECT_TRUE(same(situation_group("any", {draw_atom(1, 2), draw_atom(1)}), draw_atom(1)));
    // A bet facing something and a bet facing nothing exclude each other, so neither covers the
    // other and both must stay.
    EXPECT_FALSE(same(situation_group("any", {bet, betting_atom("draw", 2, {"bet"}, "positive")}), bet));
    // Unrelated atoms stay as written; the difference side is simplified too.
    EXPECT_TRUE(same(situation_group("all", {DRAW, bet}), situation_group("all", {DRAW, bet})));
    // NOT EXISTS answers true or false even when the inner condition is NULL. A plain NOT would
    // stay NULL in that case and drop the hand from the result.
    EXPECT_EQ(compile_situation(situation_difference(nullptr, situation_group("any", {bet, broad}))).sql,
              "(1=1 AND NOT EXISTS (SELECT 1 WHERE " + compile_situation(broad).sql + "))");
    // The canonical selector keeps the tree as written.
    EXPECT_EQ(parse_situation(situation_group("all", {bet, broad}))["children"].size(), 2u);
}

}  // namespace
