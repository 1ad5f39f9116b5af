/*
 * Pins the registry of draw games and the reading of free-form game labels to exact ids, names and
 * refusal texts. Registry records are read as JSON through variant_list and
 * canonical_variant_list, whose first twelve entries must agree field by field, and directly
 * through VARIANTS. Labels go through normalize_variant, which returns an id or throws a message
 * quoting the label, while detail::variant_label exposes the text left once the wrappers are cut.
 * Tables of cases drive most tests, and error_of turns a thrown message into a string to compare.
 * Several checks address records by bare index, so they depend on registry order.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hands/error_of.hpp"
#include "quill_mark/hands/variants.hpp"

namespace v = qm::variants;

using qm::testing::error_of;

namespace {

// The label follows this prefix exactly as it was passed in, so tests build the expected message
// by plain concatenation.
const std::string DRAW_REFUSED = "Unsupported or ambiguous draw variant: ";

}  // namespace

// Compares the JSON records with a table by position, then spot-checks names, qualifiers and rule
// texts by index.
TEST(VariantRegistry, TwelveGamesInOrderWithTheirShape) {
    struct Case {
        const char* id;
        int cards;
        int draws;
        const char* ranking;
        bool split;
    };
    // Row i is compared with list[i], so row order is part of the expectation. A game inserted in
    // the middle also shifts the bare indexes used after the loop: 1, 3, 7, 9, 10 and 11.
    const std::vector<Case> cases{
        {"five_card_draw", 5, 1, "high", false},  {"deuce_single", 5, 1, "deuce", false},
        {"deuce_triple", 5, 3, "deuce", false},   {"ace_single", 5, 1, "ace_five", false},
        {"ace_triple", 5, 3, "ace_five", false},  {"badugi", 4, 3, "badugi", false},
        {"badugi_single", 4, 1, "badugi", false}, {"badeucey", 5, 3, "badeucey", true},
        {"badacey", 5, 3, "badacey", true},       {"archie", 5, 3, "archie", true},
        {"archie_66", 5, 3, "archie", true},      {"archie_99", 5, 3, "archie", true},
    };
    const nlohmann::json list = v::variant_list();
    // A size mismatch has to stop the test here, because the loop indexes a const JSON array,
    // where reading past the end is undefined.
    ASSERT_EQ(list.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].id);
        const nlohmann::json& record = list[i];
        EXPECT_EQ(record["id"], cases[i].id);
        EXPECT_EQ(record["cards"], cases[i].cards);
        EXPECT_EQ(record["draws"], cases[i].draws);
        EXPECT_EQ(record["ranking"], cases[i].ranking);
        EXPECT_EQ(record["split"], cases[i].split);
        EXPECT_EQ(record["deck"], "standard_52");
        EXPECT_EQ(record["wild_cards"], false);
        // Comparing two booleans checks presence and absence at once: the archie rows must have
        // the field, and a badugi row passes because both sides are false.
        EXPECT_EQ(record.contains("high_min_pair"), std::string(cases[i].ranking) == "archie");
        EXPECT_EQ(record.contains("low_max"), std::string(cases[i].ranking) == "archie");
    }
    // Indexes 10 and 11 are archie_66 and archie_99, whose pair minimum is the number in the id.
    // Index 9 is plain archie.
    EXPECT_EQ(list[10]["high_min_pair"], 6);
    EXPECT_EQ(list[11]["high_min_pair"], 9);
    EXPECT_EQ(list[9]["low_max"], 8);
    EXPECT_EQ(list[1]["name"], "2\u20137 Single Draw");
    EXPECT_EQ(list[3]["short_name"], "A\u20135 SD");
    // The 99 text is the 66 text with the qualifier swapped.
    std::string text66 = list[10]["rules_description"];
    // The 15 is the length of "a pair of sixes". If that phrase leaves the text, find returns npos
    // and replace throws std::out_of_range, which fails the test.
    text66.replace(text66.find("a pair of sixes"), 15, "a pair of nines");
    EXPECT_EQ(list[11]["rules_description"], text66);
    EXPECT_EQ(list[7]["rules_description"],
              "Three draws; split between five-card 2\u20137 low and best four-card Badugi subset, with aces HIGH in "
              "both halves.");
}

// Changes a returned list, then looks at both a fresh list and the registry record, since a shared
// object could leak the edit through either.
TEST(VariantRegistry, ListIsACopy) {
    nlohmann::json list = v::variant_list();
    list[0]["name"] = "changed";
    EXPECT_EQ(v::variant_list()[0]["name"], "Five Card Draw");
    EXPECT_EQ(v::VARIANTS.find("five_card_draw")->name, "Five Card Draw");
}

// Covers spelling variants first, then the limit, stakes, date and tournament text that surrounds
// a game name in headers.
TEST(NormalizeVariant, AcceptedLabels) {
    struct Case {
        std::string label;
        std::string id;
    };
    // Several rows are one detail away from a refused label in the next test. "Badugi (1/2) USD"
    // passes but "Badugi (1/2)" does not, and "Tournament #1, 5 CHIPS Badugi" passes but
    // "Tournament #1, 5 Badugi" does not. Change such pairs together.
    const std::vector<Case> cases{
        {"five_card_draw", "five_card_draw"},
        {"Five Card Draw", "five_card_draw"},
        {"5CD", "five_card_draw"},
        {" 5 Card Draw ", "five_card_draw"},
        {"FIVE-CARD-DRAW", "five_card_draw"},
        {"Five_Card_Draw", "five_card_draw"},
        {"Badugi Limit (1/2)", "badugi"},
        {"Triple Draw 2-7 Lowball", "deuce_triple"},
        {" Triple Draw 2-7 Lowball Limit ($0.10/$0.20 USD) - 2024/01/01 12:00:00 ET", "deuce_triple"},
        {"Single Draw A to 5", "ace_single"},
        {"2 to 7 Single Draw", "deuce_single"},
        {"Deuce to Seven Triple Draw", "deuce_triple"},
        {"A-5 Lowball Triple Draw", "ace_triple"},
        {"Triple Draw Ace to Five Lowball", "ace_triple"},
        {"Single Draw 2\u22127", "deuce_single"},
        {"Badugi SD", "badugi_single"},
        {"Baduci", "badeucey"},
        {"badacy", "badacey"},
        {"Archie66", "archie_66"},
        {"archie_66", "archie_66"},
        {"Archie 66 High Hand Qualifier", "archie_66"},
        {"Archie with 66 high hand qualifier", "archie_66"},
        {"Archie 99 high qualifier", "archie_99"},
        {"ARCHIE", "archie"},
        {"Archie Limit (1/2)", "archie"},
        // Wrappers of PokerStars headers.
        {"Badugi Limit (\u20ac1/\u20ac2 EUR) - 2024/03/01 01:00:00 EET [2024/02/29 18:00:00 ET]", "badugi"},
        {"Badugi Limit (1/2) - 2024-03-01T01:00:00 UTC", "badugi"},
        {"5 Card Draw No Limit (1,000/2,000 PLAY)", "five_card_draw"},
        {"Pot Limit 5 Card Draw ($1/$2)", "five_card_draw"},
        {"Triple Draw 2-7 Lowball Fixed Limit", "deuce_triple"},
        {"Badugi (1/2) USD", "badugi"},
        {"Tournament #123456, $1.00+$0.10 USD Badugi Limit - Match Round I, Level IV (10/20) - 2024/01/01 "
         "12:00:00 ET",
         "badugi"},
        {"Tournament #1, 100+10 Triple Draw 2-7 Lowball Limit - Level 3 (10/20)", "deuce_triple"},
        {"Tournament #1, Badugi (10/20)", "badugi"},
        {"Tournament #1, 5 CHIPS Badugi", "badugi"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string_view id;
        // On a throw id stays empty, so the comparison below fails as well and the loop still goes
        // on to the remaining labels.
        EXPECT_NO_THROW(id = v::normalize_variant(c.label));
        EXPECT_EQ(id, c.id);
    }
    // Every display name and short name normalises to its own id.
    for (const auto& record : v::VARIANTS) {
        // Names such as "2–7 Triple Draw" hold an en dash, so this also requires that dash to read
        // like the hyphen in "2-7".
        EXPECT_EQ(v::normalize_variant(record.name), record.id) << record.name;
        EXPECT_EQ(v::normalize_variant(record.short_name), record.id) << record.short_name;
    }
}

// Near misses of the accepted labels. Word order counts ("A to 5 Single Draw" fails, "Single Draw
// A to 5" passes), and a date in EET or PT, or without a zone, is refused unless a bracketed ET
// time follows it.
TEST(NormalizeVariant, RefusedLabels) {
    const std::string long_label(8193, 'x');
    const std::vector<std::string> refused{
        "Badugi (1/2)",
        "A to 5 Single Draw",
        "ato5tripledraw",
        "No Limit 2-7 Single Draw NL",
        "Badugi Limit - 2024/03/01 01:00:00",
        "Badugi Limit - 2024/03/01 01:00:00 EET",
        "Badugi Limit - 2024/03/01 01:00:00 PT",
        "Badugi Limit (1/2 USD) USD",
        "Xarchie 66",
        "Archies",
        "Badugi\nLimit",
        "",
        "   ",
        "Badugi!",
        "Five Card Stud",
        "Five\tCard Draw",
        "Tournament #1, 5 Badugi",
        "Badugi 5",
        long_label,
        "   " + std::string(8193, 'b') + "   ",
    };
    for (const auto& label : refused) {
        // Cuts the trace to 80 characters, as some labels run to more than 8000.
        SCOPED_TRACE(label.substr(0, 80));
        // The message must quote the whole input, with its outer blanks, tab or newline and at
        // full length, not a trimmed or stripped form.
        EXPECT_EQ(error_of([&] { v::normalize_variant(label); }), DRAW_REFUSED + label);
    }
    // Exactly at the bound the label is only refused by its key.
    const std::string longest = std::string(8190, ' ') + "badugi";
    // This label is accepted: 8190 blanks and six letters make 8196 characters, more than
    // long_label has, yet it reads as badugi. Raw length alone therefore does not refuse a label.
    EXPECT_EQ(v::normalize_variant(longest), "badugi");
}

// An Archie label with an unknown addition gets its own message instead of the general draw
// refusal, and a JSON value that is not a string gets a third one.
TEST(NormalizeVariant, ArchieQualifiersAndNonText) {
    EXPECT_EQ(error_of([] { v::normalize_variant("Archie 77"); }), "Unsupported or ambiguous Archie qualifier: Archie 77");
    // "<no error>" is what error_of gives when nothing is thrown, so this row shows acceptance but
    // does not check the id.
    EXPECT_EQ(error_of([] { v::normalize_variant("Archie 66 Limit ($1/$2) - 2024/01/01 12:00:00 ET"); }), "<no error>");
    // Unlike the general refusal, this message quotes the label after stripping: " Limit ($1/$2)"
    // is gone and "Archie_66 Special" remains.
    EXPECT_EQ(error_of([] { v::normalize_variant("Archie_66 Special Limit ($1/$2)"); }),
              "Unsupported or ambiguous Archie qualifier: Archie_66 Special");
    EXPECT_EQ(error_of([] { v::normalize_variant(nlohmann::json(5)); }), "Variant must be a string");
    EXPECT_EQ(error_of([] { v::normalize_variant(nlohmann::json(nullptr)); }), "Variant must be a string");
    EXPECT_EQ(v::normalize_variant(nlohmann::json("2-7 TD")), "deuce_triple");
    // Punctuation is a word boundary; the separators then fold away.
    EXPECT_EQ(v::normalize_variant("\u2013Archie \u2212 66"), "archie_66");
    // The dot ends the word, so the label counts as Archie, but it does not fold away as dashes
    // and blanks do, which leaves the qualifier unreadable.
    EXPECT_EQ(error_of([] { v::normalize_variant("Archie.66"); }),
              "Unsupported or ambiguous Archie qualifier: Archie.66");
}

TEST(VariantLabel, StripsWrappersAtTheEdgesOnly) {
    struct Case {
        std::string text;
        std::string label;
    };
    // What may be cut depends on the neighbours. In "Badugi NL - Level 3 (10/20)" the limit marker
    // lets the stakes go. Without it they stay, unless a tournament prefix is present. In
    // "Tournament #7, 5 Card Draw" the 5 belongs to the game and is not taken as a buy-in.
    const std::vector<Case> cases{
        {" Triple Draw 2-7 Lowball Limit ($0.10/$0.20 USD) - 2024/01/01 12:00:00 ET", "Triple Draw 2-7 Lowball"},
        {"Badugi (1/2)", "Badugi (1/2)"},
        {"Badugi Limit (1/2)", "Badugi"},
        {"Limit Badugi (1/2)", "Badugi"},
        {"Badugi NL - Level 3 (10/20)", "Badugi"},
        // Plain stakes stay; only a marker next to them lets them go.
        {"Badugi - Level 3 (10/20)", "Badugi (10/20)"},
        {"Tournament #7, Badugi - Level 3 (10/20)", "Badugi"},
        {"Tournament #7, \u20ac5+\u20ac0.50 Badugi", "Badugi"},
        {"Tournament #7, 5 Card Draw", "5 Card Draw"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(v::detail::variant_label(c.text), c.label) << c.text;
    }
}

TEST(VariantLabel, DateTailIsTheEarliestCompleteOne) {
    struct Case {
        std::string text;
        std::string label;
    };
    // A tail has to reach the end of the text. With two dates in a row, the first is followed by
    // more text, so just the second is cut. The zone is not judged here: a lone CEST is cut,
    // although normalize_variant refuses a lone EET.
    const std::vector<Case> cases{
        {"Badugi - 2024/01/01 12:00:00 et", "Badugi"},
        {"Badugi  -\t2024-01-01t12:00:00\tCEST  ", "Badugi"},
        {"Badugi - 2024/01/01 12:00:00 ET [2024/01/01 07:00:00 et]", "Badugi"},
        {"Badugi - 2024/01/01 1:00:00 PT [2024/01/01 4:00:00 ET]", "Badugi"},
        {"Badugi - 2024/01/01 12:00:00 [2024/01/01 12:00:00 UTC]", "Badugi"},
        {"A - B - 2024/01/01 12:00:00 ET", "A - B"},
        {"A - 2024/01/01 12:00:00 ET - 2024/01/01 12:00:00 ET", "A - 2024/01/01 12:00:00 ET"},
        // Not a tail: the label keeps the text.
        {"Badugi - 2024/01/01 12:00:00 ETX", "Badugi - 2024/01/01 12:00:00 ETX"},
        {"Badugi - 2024/01/01 123:00:00 ET", "Badugi - 2024/01/01 123:00:00 ET"},
        {"Badugi - 2024/01/01 12:00:00 ET [2024/01/01 12:00:00 PT]",
         "Badugi - 2024/01/01 12:00:00 ET [2024/01/01 12:00:00 PT]"},
        {"Badugi -2024/01/01 12:00:00 ET", "Badugi -2024/01/01 12:00:00 ET"},
        {"Badugi - 2024/01/01 12:00 ET", "Badugi - 2024/01/01 12:00 ET"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(v::detail::variant_label(c.text), c.label) << c.text;
    }
    // A label read once is refused again when its tail's zone is ambiguous,
    // and a refusal names the input it was given.
    EXPECT_EQ(v::normalize_variant("Badugi Limit - 2024/03/01 01:00:00 ET"), "badugi");
    for (const std::string label : {"Badugi Limit - 2024/03/01 01:00:00 eet", "Badugi Limit - 2024/03/01 01:00:00"}) {
        EXPECT_EQ(error_of([&] { v::normalize_variant(label); }), DRAW_REFUSED + label);
    }
    // The two labels differ only in the day, so a message kept from the first refusal would show
    // up in the second.
    for (const std::string label : {"Foo - 2024/03/01 01:00:00 ET", "Foo - 2024/03/02 01:00:00 ET"}) {
        EXPECT_EQ(error_of([&] { v::normalize_variant(label); }), DRAW_REFUSED + label);
    }
}

// A ruleset name is used only when the ruleset belongs to the given game. With
// "drawmadugi.barge.qm1", drawmaha_high falls back to its own name, and an unknown id comes back
// unchanged.
TEST(VariantName, PrefersMatchingRulesetThenRegistryThenHybridGame) {
    EXPECT_EQ(v::variant_name("badugi"), "Badugi");
    EXPECT_EQ(v::variant_name("deuce_triple"), "2\u20137 Triple Draw");
    EXPECT_EQ(v::variant_name("drawmaha_high"), "Dramaha high");
    EXPECT_EQ(v::variant_name("drawmaha_high", "drawmaha_high.swc.qm1"), "Drawmaha high (SwC rules)");
    EXPECT_EQ(v::variant_name("drawmaha_high", "drawmadugi.barge.qm1"), "Dramaha high");
    EXPECT_EQ(v::variant_name("badugi", "drawmadugi.barge.qm1"), "Badugi");
    EXPECT_EQ(v::variant_name("drawmaha_badugi"), "Dramadugi");
    EXPECT_EQ(v::variant_name("mystery_game"), "mystery_game");
}

TEST(CanonicalVariantList, DrawGamesThenHybridGames) {
    const nlohmann::json list = v::canonical_variant_list();
    ASSERT_EQ(list.size(), 20u);
    for (size_t i = 0; i < 12; ++i) {
        const nlohmann::json& entry = list[i];
        const std::string id = entry["id"];
        EXPECT_EQ(entry["family"], "draw");
        EXPECT_EQ(entry["ruleset_id"], "legacy." + id + ".v1");
        EXPECT_EQ(entry["canonical_schema_version"], 1);
        // Works on a copy and removes the three added fields. What remains must equal the plain
        // record, so a further field added to canonical entries alone fails here.
        nlohmann::json record = entry;
        record.erase("family");
        record.erase("ruleset_id");
        record.erase("canonical_schema_version");
        EXPECT_EQ(record, v::variant_list()[i]);
    }
    const std::vector<std::pair<std::string, std::string>> hybrids{
        {"drawmaha_badugi", "Dramadugi"},       {"drawmaha_21", "Dramaha 21"},
        {"drawmaha_49", "Dramaha 49"},          {"drawmaha_ace_five", "Drawmaha A\u20135"},
        {"drawmaha_deuce", "Drawmaha 2\u20137"}, {"drawmaha_high", "Dramaha high"},
        {"drawmaha_high_triple", "Triple-draw Dramaha"}, {"sviten_high", "Sviten Special"},
    };
    // Summed over the eight hybrid games. Of the expected ten, drawmaha_high has three, which
    // leaves seven for the other seven games.
    size_t rulesets = 0;
    for (size_t i = 0; i < hybrids.size(); ++i) {
        const nlohmann::json& entry = list[12 + i];
        SCOPED_TRACE(hybrids[i].first);
        EXPECT_EQ(entry["id"], hybrids[i].first);
        EXPECT_EQ(entry["name"], hybrids[i].second);
        EXPECT_EQ(entry["short_name"], hybrids[i].second);
        EXPECT_EQ(entry["ranking"], "hybrid");
        EXPECT_EQ(entry["family"], "draw_community");
        EXPECT_EQ(entry["canonical_schema_version"], 2);
        EXPECT_EQ(entry["cards"], 5);
        EXPECT_EQ(entry["split"], true);
        EXPECT_EQ(entry["wild_cards"], false);
        EXPECT_EQ(entry["deck"], "standard_52");
        rulesets += entry["rulesets"].size();
    }
    EXPECT_EQ(rulesets, 10u);
    // Hybrids start at index 12, so 17 is drawmaha_high, 18 drawmaha_high_triple and 19
    // sviten_high.
    const nlohmann::json& high = list[17];
    ASSERT_EQ(high["rulesets"].size(), 3u);
    EXPECT_EQ(high["rulesets"][0]["id"], "drawmaha_high.barge.qm1");
    EXPECT_EQ(high["rulesets"][1]["id"], "drawmaha_high.swc.qm1");
    EXPECT_EQ(high["rulesets"][2]["id"], "drawmaha_high.wsop2026.qm1");
    EXPECT_EQ(high["rulesets"][2]["max_draw"], 3);
    EXPECT_EQ(high["rulesets"][2]["draw_timing"], "after_flop_betting_turn_before_replacements");
    EXPECT_EQ(list[18]["draws"], 3);
    const nlohmann::json sviten = list[19]["rulesets"][0];
    EXPECT_EQ(sviten["one_open"], true);
    EXPECT_EQ(sviten["name"], "Sviten Special (SwC rules)");
    // The field count catches a field added to or dropped from this ruleset, which the checks by
    // name would miss.
    EXPECT_EQ(sviten.size(), 7u);
}
