/*
 * Checks how a draw holding is turned into a label, a state and per-half components, and how that
 * labelling is pinned to one exact game. A context of cards, unknown slots and pending
 * replacements goes through classify, and the same answers are then expected from bucket, state,
 * detail and the SQL functions. Pins made by pin_for decide which labels known_bucket accepts and
 * which conditions request_pin admits. The SQL functions must be registered on a connection before
 * a statement there can use them.
 */
#include "quill_mark/conditions/holding_composition.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/sqlite.hpp"

namespace hc = qm::holding_composition;
using nlohmann::json;

namespace {

json composition_context(std::vector<std::string> cards, int unknown = 0, int pending = 0) {
    return {{"cards", cards}, {"unknown_count", unknown}, {"pending_replacements", pending}};
}

// Builds the version 1 ruleset id. Family, variant and ruleset have to agree: badugi with
// legacy.badugi.v2 is classified as unsupported below.
std::string ruleset_of(const std::string& variant) { return "legacy." + variant + ".v1"; }

json classify_in(const std::string& variant, const json& context) {
    return hc::classify(context, "draw", variant, ruleset_of(variant));
}

json pin_of(const std::string& variant) { return hc::pin_for("draw", variant, ruleset_of(variant)); }

// Labels use a real en dash between ranks and a middle dot with blanks around it. Plain hyphens
// are refused by known_bucket, so these constants keep the expected texts exact.
const std::string EN = "\u2013";
const std::string DOT = " \u00b7 ";

}  // namespace

// A label keeps the ranks that name the hand and drops the rest: a pair of kings with 7, 4 and 2
// is just Pair and K, and a flush shows its top two ranks. Split games join two labels with a
// slash, and the archie games add whether each half qualifies.
TEST(HoldingComposition, LabelsKnownHoldingsByTheirGame) {
    struct Case {
        const char* variant;
        std::vector<std::string> cards;
        std::string label;
    };
    // The ace changes place with the game. A-2-3-4-5 is a 5-high straight in five_card_draw, but
    // an A–5 low in deuce_triple, where the ace is high. In ace_single the ace is low, so two pair
    // reads K–A. A full house names the triple first, hence 9–K. Badugi keeps one card per rank
    // and suit: Kh Kd 7c As leaves three cards, and four hearts leave just the ace. In badacey 7d
    // and 2d share a suit, so the 7 goes and 4–3–2–A remains.
    const Case cases[] = {
        {"five_card_draw", {"Kh", "Kd", "7c", "4s", "2d"}, "Pair" + DOT + "K"},
        {"five_card_draw", {"Ah", "2d", "3c", "4s", "5d"}, "Straight" + DOT + "5-high"},
        {"five_card_draw", {"9h", "9d", "9c", "Ks", "Kd"}, "Full house" + DOT + "9" + EN + "K"},
        {"five_card_draw", {"Ah", "Kh", "7h", "4h", "2h"}, "Flush" + DOT + "A" + EN + "K"},
        {"deuce_triple", {"Ah", "2d", "3c", "4s", "5d"}, "2" + EN + "7 A" + EN + "5 low"},
        {"deuce_single", {"3h", "4d", "5c", "6s", "7d"}, "2" + EN + "7 Straight" + DOT + "7-high"},
        {"ace_single", {"7h", "5d", "4c", "3s", "Ad"}, "A" + EN + "5 7" + EN + "5 low"},
        {"ace_single", {"Kh", "Ad", "7c", "Ks", "Ah"}, "A" + EN + "5 Two pair" + DOT + "K" + EN + "A"},
        {"badugi", {"Kh", "Kd", "7c", "As"}, "3-card Badugi" + DOT + "K" + EN + "7" + EN + "A"},
        {"badugi", {"Ah", "2h", "3h", "4h"}, "1-card Badugi" + DOT + "A"},
        {"badacey", {"Ah", "7d", "4c", "3s", "2d"},
         "A" + EN + "5 7" + EN + "4 low / 4-card Badugi" + DOT + "4" + EN + "3" + EN + "2" + EN + "A"},
        {"badeucey", {"Ah", "7d", "4c", "3s", "2d"},
         "2" + EN + "7 A" + EN + "7 low / 4-card Badugi" + DOT + "A" + EN + "4" + EN + "3" + EN + "2"},
        {"archie_66", {"6h", "6d", "Kc", "9s", "2d"},
         "Pair" + DOT + "6 (qualifies) / A" + EN + "5 Pair" + DOT + "6 (does not qualify)"},
        {"archie_99", {"6h", "6d", "Kc", "9s", "2d"},
         "Pair" + DOT + "6 (does not qualify) / A" + EN + "5 Pair" + DOT + "6 (does not qualify)"},
        {"archie", {"8h", "6d", "4c", "3s", "2d"},
         "High card" + DOT + "8" + EN + "6 (does not qualify) / A" + EN + "5 8" + EN + "6 low (qualifies)"},
    };
    for (const Case& c : cases) {
        const json result = classify_in(c.variant, composition_context(c.cards));
        EXPECT_EQ(result["label"], c.label) << c.variant;
        EXPECT_EQ(result["state"], "known") << c.variant;
        // Round trip: a label that classify produces must also pass the label grammar under the
        // same game's pin.
        EXPECT_TRUE(hc::known_bucket(c.label, pin_of(c.variant))) << c.label;
    }
}

TEST(HoldingComposition, ComponentsNameEachHalfInEvaluatorOrder) {
    // One pair of sixes feeds both halves: it meets the bar for high in archie_66, but a pair does
    // not qualify for low.
    const json archie = classify_in("archie_66", composition_context({"6h", "6d", "Kc", "9s", "2d"}));
    ASSERT_EQ(archie["components"].size(), 2u);
    EXPECT_EQ(archie["components"][0]["half"], "high");
    EXPECT_EQ(archie["components"][0]["category"], "pair");
    EXPECT_EQ(archie["components"][0]["ranks"], json({6}));
    EXPECT_EQ(archie["components"][0]["qualifies"], true);
    EXPECT_EQ(archie["components"][1]["half"], "low");
    EXPECT_EQ(archie["components"][1]["qualifies"], false);
    EXPECT_EQ(archie["schema_version"], 1);

    const json badacey = classify_in("badacey", composition_context({"Ah", "7d", "4c", "3s", "2d"}));
    ASSERT_EQ(badacey["components"].size(), 2u);
    EXPECT_EQ(badacey["components"][0]["category"], "low");
    // The low component lists the top two ranks, as its label does, while the badugi component
    // lists all the cards it uses. The ace counts as 1 in this game.
    EXPECT_EQ(badacey["components"][0]["ranks"], json({7, 4}));
    EXPECT_EQ(badacey["components"][1]["half"], "badugi");
    EXPECT_EQ(badacey["components"][1]["card_count"], 4);
    EXPECT_EQ(badacey["components"][1]["ranks"], json({4, 3, 2, 1}));
    // The score starts with minus the card count, followed by the ranks from high to low. A
    // four-card badugi therefore compares below a three-card one, as -4 is less than -3, before a
    // rank is looked at.
    EXPECT_EQ(badacey["components"][1]["score"], json({-4, 4, 3, 2, 1}));
    // card_count belongs to the badugi half and is left out of the low half, not set to null.
    EXPECT_FALSE(badacey["components"][0].contains("card_count"));
}

TEST(HoldingComposition, UnclassifiedHoldingsCarryTheirReason) {
    struct Case {
        const char* name;
        json context;
        std::string variant;
        std::string ruleset;
        const char* state;
        const char* reason;
    };
    const std::string five = "five_card_draw";
    // Cards, unknown slots and pending replacements together may not exceed the hand size: 2 + 3 +
    // 1 makes 6 for a five-card game and is unavailable. Below that, a pending replacement gives
    // pending, some known cards give partial, and none give unknown. Malformed cards such as kh or
    // 10h, and repeated ones, make the whole context unavailable. Text with a repeated key is
    // refused even when the repeat sits in a nested member that has no part in the holding.
    const Case cases[] = {
        {"pending", composition_context({"Kh", "Kd", "7c", "4s"}, 0, 1), five, ruleset_of(five), "pending",
         "pending replacements"},
        {"short", composition_context({"Kh", "Kd", "7c", "4s"}), five, ruleset_of(five), "partial", "partial holding"},
        {"unknown slot", composition_context({"Kh"}, 4), five, ruleset_of(five), "partial", "partial holding"},
        {"nothing known", composition_context({}, 5), five, ruleset_of(five), "unknown", "unknown holding"},
        {"six cards", composition_context({"Kh", "Kd", "7c", "4s", "2d", "3d"}), five, ruleset_of(five), "unavailable",
         "unavailable"},
        {"lower case", composition_context({"kh", "Kd", "7c", "4s", "2d"}), five, ruleset_of(five), "unavailable",
         "unavailable"},
        {"repeated", composition_context({"Kh", "Kh", "7c", "4s", "2d"}), five, ruleset_of(five), "unavailable",
         "unavailable"},
        {"ten", composition_context({"10h", "Kd", "7c", "4s", "2d"}), five, ruleset_of(five), "unavailable",
         "unavailable"},
        {"too many slots", composition_context({"Kh", "Kd"}, 3, 1), five, ruleset_of(five), "unavailable",
         "unavailable"},
        {"negative", composition_context({"Kh"}, -1), five, ruleset_of(five), "unavailable", "unavailable"},
        {"no cards", json{{"unknown_count", 5}}, five, ruleset_of(five), "unavailable", "unavailable"},
        {"not a map", json::array(), five, ruleset_of(five), "unavailable", "unavailable"},
        {"duplicate key text", "{\"cards\":[],\"cards\":[],\"unknown_count\":5}", five, ruleset_of(five),
         "unavailable", "unavailable"},
        {"nested duplicate key", "{\"cards\":[],\"unknown_count\":5,\"x\":{\"a\":1,\"a\":2}}", five, ruleset_of(five),
         "unavailable", "unavailable"},
        {"bad text", "{\"cards\":", five, ruleset_of(five), "unavailable", "unavailable"},
        {"old rules", composition_context({"Kh", "Kd", "7c", "As"}), "badugi", "legacy.badugi.v2", "unsupported",
         "unsupported rules"},
        {"hybrid", composition_context({"Kh"}), "hybrid_holdem", "legacy.hybrid_holdem.v1", "unsupported",
         "unsupported rules"},
    };
    for (const Case& c : cases) {
        const json result = hc::classify(c.context, "draw", c.variant, c.ruleset);
        EXPECT_EQ(result["state"], c.state) << c.name;
        // The label spells out the reason, which can be longer than the state: state partial reads
        // as partial holding. Components stay an empty array, never null, so callers can loop over
        // them.
        EXPECT_EQ(result["label"], std::string("Unclassified \u00b7 ") + c.reason) << c.name;
        EXPECT_EQ(result["components"], json::array()) << c.name;
    }
    // The context is well formed for a draw game, so the family alone makes this unsupported.
    EXPECT_EQ(hc::state(composition_context({"Kh"}), "stud", five, ruleset_of(five)), "unsupported");
    // A missing count means none, so a complete text context is classified.
    EXPECT_EQ(hc::bucket("{\"cards\":[\"Kh\",\"Kd\",\"7c\",\"4s\",\"2d\"],\"later_reveal\":{\"state\":null}}", "draw",
                         five, ruleset_of(five)),
              "Pair" + DOT + "K");
    // Without the padding this context would be unknown, with five unknown slots. The padding
    // alone is 1048576 characters and the rest takes the text past that, so its size is what makes
    // it unavailable.
    const std::string huge = "{\"cards\":[],\"unknown_count\":5,\"pad\":\"" + std::string(1048576, 'x') + "\"}";
    EXPECT_EQ(hc::state(huge, "draw", five, ruleset_of(five)), "unavailable");
}

TEST(HoldingComposition, KnownBucketChecksGrammarNotReachability) {
    struct Case {
        std::string label;
        const char* variant;  // null: any game
        bool known;
    };
    // The grammar rules on form, not on whether a deal can produce the label: A–5 2–A low passes
    // although five different ranks cannot top out at 2. Ranks that must differ may not repeat, so
    // 8–8 low and 9–9 fail. The named shape must exist in the game, so ace_single has no flush. A
    // verdict must fit the bar: sixes cannot qualify for high in archie_99, nor a pair or a 9–6
    // for low in archie_66.
    const Case cases[] = {
        {"Pair" + DOT + "K", "deuce_triple", false},
        {"2" + EN + "7 8" + EN + "8 low", "deuce_triple", false},
        {"2" + EN + "7 8" + EN + "6 low", "deuce_triple", true},
        {"Two pair" + DOT + "9" + EN + "9", "five_card_draw", false},
        {"Straight" + DOT + "9", "five_card_draw", false},
        {"Straight" + DOT + "9-high", "five_card_draw", true},
        {"A" + EN + "5 Flush" + DOT + "8" + EN + "6", "ace_single", false},
        {"A" + EN + "5 2" + EN + "A low", "ace_single", true},
        {"2" + EN + "7 High card" + DOT + "9" + EN + "6", "deuce_single", false},
        {"Pair" + DOT + "6 / A" + EN + "5 Pair" + DOT + "6", "archie_66", false},
        {"Pair" + DOT + "6 (qualifies) / A" + EN + "5 Pair" + DOT + "6 (does not qualify)", "archie_99", false},
        {"Pair" + DOT + "6 (qualifies) / A" + EN + "5 Pair" + DOT + "6 (qualifies)", "archie_66", false},
        {"Pair" + DOT + "6 (qualifies) / A" + EN + "5 9" + EN + "6 low (qualifies)", "archie_66", false},
        {"2-7 8-6 low", "deuce_triple", false},
        {"4-card Badugi" + DOT + "8-5-3-2", "badugi", false},
        {"4-card Badugi" + DOT + "8" + EN + "5" + EN + "3", "badugi", false},
        {"Full house" + DOT + "9" + EN + "9", "five_card_draw", false},
        {"Unclassified \u00b7 unavailable", nullptr, false},
        {"Pair" + DOT + "K", nullptr, true},
        {"Pair" + DOT + "K\n", nullptr, false},
        {"", nullptr, false},
    };
    for (const Case& c : cases) {
        // No pin means that a label of any supported game will do. This is why the pair of kings
        // passes here but fails under deuce_triple, whose labels start with 2–7.
        const auto pin = c.variant ? std::optional<json>(pin_of(c.variant)) : std::nullopt;
        EXPECT_EQ(hc::known_bucket(c.label, pin), c.known) << c.label << " in " << (c.variant ? c.variant : "any");
    }
    // A label that is not text is just not known and gives false, while a malformed pin is a
    // caller's error and throws.
    EXPECT_FALSE(hc::known_bucket(json(7)));
    EXPECT_THROW(hc::known_bucket("Pair" + DOT + "K", json{{"id", "x"}}), qm::core::ValueError);
}

TEST(HoldingComposition, PinsAreClosedAndExact) {
    const json pin = pin_of("archie_66");
    EXPECT_EQ(hc::normalize_pin(pin), pin);
    // A pin may also arrive as its JSON text, and it comes back as the same object.
    EXPECT_EQ(hc::normalize_pin(pin.dump()), pin);
    struct Case {
        json value;
        const char* message;
    };
    json extra = pin;
    extra["note"] = 1;
    json boolean_version = pin;
    boolean_version["version"] = true;
    json other_ruleset = pin;
    // This ruleset id goes with archie, but the variant is still archie_66. Members that are each
    // valid alone must also belong together.
    other_ruleset["ruleset_id"] = "legacy.archie.v1";
    json other_hash = pin;
    other_hash["contract_hash"] = std::string(64, '0');
    // Three stages show in the messages: the length of the text, then whether it parses without
    // repeated keys, then whether it equals a supported contract. An array parses, so it fails at
    // the last stage and not the second.
    const Case cases[] = {
        {std::string(2001, ' '), "Holding classifier pin is too large"},
        {"{\"id\":1,\"id\":2}", "Provide one closed holding classifier pin"},
        {"not json", "Provide one closed holding classifier pin"},
        {extra, "Choose the exact supported pure-draw holding classifier contract"},
        {boolean_version, "Choose the exact supported pure-draw holding classifier contract"},
        {other_ruleset, "Choose the exact supported pure-draw holding classifier contract"},
        {other_hash, "Choose the exact supported pure-draw holding classifier contract"},
        {json::array(), "Choose the exact supported pure-draw holding classifier contract"},
    };
    for (const Case& c : cases) {
        try {
            hc::normalize_pin(c.value);
            ADD_FAILURE() << c.message;
        } catch (const qm::core::ValueError& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
    EXPECT_THROW(hc::pin_for("draw", "hybrid_holdem", "legacy.hybrid_holdem.v1"), qm::core::ValueError);
}

TEST(HoldingComposition, RequestPinAdmitsOnlyMatchingPinAndConditions) {
    const std::string game = "badugi";
    const json pin = pin_of(game);
    const json condition = {{"dimension", "holding_composition_v1"}, {"bucket", "4-card Badugi" + DOT + "8" + EN + "5" + EN + "3" + EN + "2"}};
    const json other = {{"dimension", "holding"}, {"bucket", "x"}};
    // supplied tells whether the request named a pin at all, which a null value alone cannot show.
    // saved is the earlier context, whose holding condition may not change.
    const auto admit = [&](const json& value, const json& constraints, bool supplied = false,
                           const std::optional<json>& saved = std::nullopt) {
        return hc::request_pin(value, constraints, "draw", game, ruleset_of(game), supplied, saved);
    };
    // The unrelated condition is left alone. What ties a request to a pin is the dimension
    // holding_composition_v1.
    EXPECT_EQ(admit(pin, json::array({other, condition})), pin);
    // Neither a pin nor a holding condition is a valid request too, and it gives no value, not an
    // error.
    EXPECT_EQ(admit(nullptr, json::array({other})), std::nullopt);

    const json saved = {{"holding_classifier", pin}, {"constraints", json::array({condition})}};
    EXPECT_EQ(admit(pin, json::array({condition}), false, saved), pin);

    json pair_condition = condition;
    // A well-formed label, but of another game. It shows that the bucket is checked against the
    // pin and not against labels in general.
    pair_condition["bucket"] = "Pair" + DOT + "K";
    json second = condition;
    // Another valid badugi label, so the refusals that use it can come just from its differing
    // from the saved condition.
    second["bucket"] = "3-card Badugi" + DOT + "K" + EN + "7" + EN + "A";
    struct Case {
        const char* name;
        json value;
        json constraints;
        bool supplied;
        std::optional<json> saved;
        const char* message;
    };
    // Pin and condition must come as a couple: either one alone is refused, and so is a null that
    // was explicitly supplied. Once a condition is saved, adding a second one is refused as well
    // as swapping it.
    const Case cases[] = {
        {"no pin", nullptr, json::array({condition}), false, std::nullopt,
         "A causal holding condition requires its exact classifier pin, without an orphan pin"},
        {"orphan pin", pin, json::array({other}), false, std::nullopt,
         "A causal holding condition requires its exact classifier pin, without an orphan pin"},
        {"supplied null", nullptr, json::array(), true, std::nullopt,
         "A causal holding condition requires its exact classifier pin, without an orphan pin"},
        {"other game", pin_of("badugi_single"), json::array({condition}), false, std::nullopt,
         "The holding classifier must equal the exact pure-draw Research game"},
        {"not a label of the game", pin, json::array({pair_condition}), false, std::nullopt,
         "Choose a complete known holding composition"},
        {"replaced condition", pin, json::array({second}), false, saved,
         "An immutable holding-composition condition cannot be replaced"},
        {"added condition", pin, json::array({condition, second}), false, saved,
         "An immutable holding-composition condition cannot be replaced"},
    };
    for (const Case& c : cases) {
        try {
            admit(c.value, c.constraints, c.supplied, c.saved);
            ADD_FAILURE() << c.name;
        } catch (const qm::core::ValueError& error) {
            EXPECT_STREQ(error.what(), c.message) << c.name;
        }
    }
    // Returns the condition together with its pin, the two parts that request_pin wants side by
    // side, and refuses a label from another game.
    const json made = hc::descriptor(condition["bucket"], pin);
    EXPECT_EQ(made["constraint"], condition);
    EXPECT_EQ(made["holding_classifier"], pin);
    EXPECT_THROW(hc::descriptor("Pair" + DOT + "K", pin), qm::core::ValueError);
}

TEST(HoldingComposition, SqlFunctionsEqualClassifyRowByRow) {
    qm::core::Connection db(":memory:");
    // Registration is per connection, so it has to come before the query that calls the functions
    // is prepared on this one.
    hc::register_functions(db);
    db.exec("CREATE TABLE p(family TEXT, variant TEXT, ruleset_id TEXT);"
            "CREATE TABLE r(context);");
    struct Row {
        std::string family;
        std::string variant;
        std::string ruleset;
        json context;  // stored as its text; null stored as NULL
    };
    // The rows cover known labels, a pending one (1 + 2 + 1 fills the four badugi slots), a
    // repeated card, unsupported rules, a NULL context and text that parses to something other
    // than an object.
    const std::vector<Row> rows = {
        {"draw", "five_card_draw", "legacy.five_card_draw.v1", composition_context({"Kh", "Kd", "7c", "4s", "2d"})},
        {"draw", "badeucey", "legacy.badeucey.v1", composition_context({"Ah", "7d", "4c", "3s", "2d"})},
        {"draw", "archie", "legacy.archie.v1", composition_context({"8h", "6d", "4c", "3s", "2d"})},
        {"draw", "badugi", "legacy.badugi.v1", composition_context({"Kh"}, 2, 1)},
        {"draw", "badugi", "legacy.badugi.v1", composition_context({"Kh", "Kh"}, 2)},
        {"draw", "badugi", "legacy.badugi.v2", composition_context({"Kh", "Kd", "7c", "As"})},
        {"draw", "ace_single", "legacy.ace_single.v1", nullptr},
        {"draw", "ace_single", "legacy.ace_single.v1", "[1,2]"},
    };
    auto insert = db.prepare("INSERT INTO p VALUES(?,?,?)");
    auto insert_context = db.prepare("INSERT INTO r(rowid, context) VALUES(?,?)");
    for (size_t i = 0; i < rows.size(); ++i) {
        insert.reset().bind(1, rows[i].family).bind(2, rows[i].variant).bind(3, rows[i].ruleset).run();
        // p is empty at first, so its rows get the ids 1, 2, 3 and on by themselves. Writing i + 1
        // here keeps the join by rowid on the same row.
        insert_context.reset().bind(1, static_cast<int64_t>(i + 1));
        if (rows[i].context.is_null()) {
            insert_context.bind(2, nullptr);
        } else {
            // Text is stored as it stands. Calling dump on it would add quotes and escapes, and
            // the column would then hold a JSON string and not the array.
            insert_context.bind(2, rows[i].context.is_string() ? rows[i].context.get<std::string>()
                                                               : rows[i].context.dump());
        }
        insert_context.run();
    }
    auto query = db.prepare("SELECT " + hc::dimension_sql() + ", " + hc::state_sql() +
                            " FROM p JOIN r ON r.rowid = p.rowid ORDER BY p.rowid");
    for (const Row& row : rows) {
        ASSERT_TRUE(query.step());
        // A stored NULL has to give the same answer as a JSON null passed straight to classify.
        const json expected = hc::classify(row.context.is_null() ? json() : row.context, row.family, row.variant, row.ruleset);
        EXPECT_EQ(query.column_text(0), expected["label"]) << row.variant;
        EXPECT_EQ(query.column_text(1), expected["state"]) << row.variant;
    }
    // The join must yield one row for each input and no more.
    EXPECT_FALSE(query.step());
    // The operands are SQL text, so a column name and quoted literals can stand in for the default
    // columns. With the last argument false the answer is unavailable.
    EXPECT_EQ(db.query_text("SELECT " + hc::dimension_sql("x", "'a'", "'b'", "'c'", false) + " FROM (SELECT 1 AS x)"),
              "Unclassified \u00b7 unavailable");
    EXPECT_EQ(db.query_text("SELECT " + hc::state_sql("x", "'a'", "'b'", "'c'", false) + " FROM (SELECT 1 AS x)"),
              "unavailable");
}

TEST(HoldingComposition, ScopeSqlWritesOnlyTheValidatedGame) {
    // The game is written into the SQL as literals, with no bound arguments, so the pin has to
    // equal a supported contract before a character of it is used.
    EXPECT_EQ(hc::scope_sql(pin_of("deuce_triple")),
              "(context_hand.family='draw' AND context_hand.variant='deuce_triple' AND "
              "context_hand.ruleset_id='legacy.deuce_triple.v1')");
    json injected = pin_of("deuce_triple");
    // The quotes in this value would end the literal early and change the condition. It equals no
    // supported variant, so the pin is refused and no SQL is built.
    injected["variant"] = "x' OR '1'='1";
    EXPECT_THROW(hc::scope_sql(injected), qm::core::ValueError);
}

TEST(HoldingComposition, UsesWalksRequestsWithinItsBounds) {
    const json wanted = {{"dimension", "holding_composition"}};
    EXPECT_TRUE(hc::uses(json{{"stages", json::array({json{{"selection", json{{"constraints", json::array({wanted})}}}}})}}));
    // The value under path is JSON text, and the walk parses it and looks inside.
    EXPECT_TRUE(hc::uses(json{{"path", wanted.dump()}}));
    // The same object under an unlisted key is not found, since the walk does not follow every
    // member.
    EXPECT_FALSE(hc::uses(json{{"other", wanted}}));
    // The second argument replaces the dimension that is searched for.
    EXPECT_TRUE(hc::uses(json{{"cards", json::array({json{{"dimension", "holding_composition_v1"}}})}},
                         "holding_composition_v1"));
    // Depth 32 is still read, one level more is not.
    const auto nested = [&](int depth) {
        // Each turn wraps the value in one more array, so the wanted object ends up exactly depth
        // levels below the root.
        json value = wanted;
        for (int i = 0; i < depth; ++i) value = json::array({value});
        return value;
    };
    EXPECT_TRUE(hc::uses(nested(32)));
    EXPECT_FALSE(hc::uses(nested(33)));
    // The root, 4094 items and the wanted one are 4096 visits; one item more
    // puts the wanted one past the bound.
    json wide = json::array({wanted});  // visited last
    for (int i = 0; i < 4094; ++i) wide.push_back(i);
    EXPECT_TRUE(hc::uses(wide));
    wide.push_back(0);
    EXPECT_FALSE(hc::uses(wide));
}

TEST(HoldingComposition, DetailClassifiesTheDecisionsOwnSnapshot) {
    // The decision holds two views of one hand: one known card with three unknown slots at the
    // time, and all four cards in hindsight.
    json decision = {{"family", "draw"},
                     {"variant", "badugi"},
                     {"ruleset_id", "legacy.badugi.v1"},
                     {"context", composition_context({"Kh"}, 3)},
                     {"retrospective_observation", composition_context({"Kh", "Kd", "7c", "As"})}};
    // detail writes its result into the decision itself. Partial is expected although the complete
    // cards are at hand in the other member, so hindsight does not leak into the decision's own
    // view.
    hc::detail(decision);
    EXPECT_EQ(decision["holding_composition_detail"]["state"], "partial");
    // With the flag set, the hindsight cards are classified under a key of their own. The two
    // kings count once, which leaves K–7–A.
    hc::detail(decision, true);
    EXPECT_EQ(decision["retrospective_holding_composition_detail"]["label"],
              "3-card Badugi" + DOT + "K" + EN + "7" + EN + "A");
}
