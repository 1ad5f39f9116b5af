// The root holding predicate: the schema-13 record over an unchanged base,
// the seven-argument witness function with its shared program cache, and
// bounded witness reads.

#include "quill_mark/conditions/root_holding_predicate.hpp"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quill_mark/conditions/holding_predicate.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "support/anchor_pins.hpp"

namespace root_holding_predicate_test {

namespace rh = qm::holding_predicate_context;
using nlohmann::json;

// Builds a predicate that asks for one exact card. The variant goes into both the game and its
// ruleset id so that the two agree, and the contract pin is taken from the library instead of
// being written out here.
json expression(const std::string& variant = "five_card_draw", const std::string& card = "Ah") {
    return {{"schema_version", 1},
            {"contract", qm::holding_predicates::contract_pin()},
            {"game", {{"family", "draw"}, {"variant", variant}, {"ruleset_id", "legacy." + variant + ".v1"}}},
            {"predicate", {{"op", "pattern"}, {"mode", "contains"}, {"suit_mode", "literal"}, {"cards", {card}}}}};
}

using qm::testing::anchor_of;

// Turns a base context into a version 13 record. The base's own version must be saved before it is
// overwritten, or base_schema_version would also read 13. The base is taken by value, so the
// caller's copy keeps its version.
json context13(json base, const json& predicate = expression()) {
    base["base_schema_version"] = base["schema_version"];
    base["schema_version"] = 13;
    base["holding_predicate"] = predicate;
    return base;
}

// The families can be replaced so that a test can break the rule of one pure-draw family while the
// rest of the definition stays the same.
json decision_definition(const json& context, json families = {"draw"}) {
    return {{"id", "raises"},
            {"name", "raises"},
            {"version", 1},
            {"source", "decision"},
            {"families", std::move(families)},
            {"opportunity", {{"field", "kind"}, {"op", "eq"}, {"value", "raise"}}},
            {"hit", {{"field", "kind"}, {"op", "eq"}, {"value", "raise"}}},
            {"decision_context", context}};
}

// Turns the outcome into text: the message of an AnalyticsError, or "accepted" when nothing is
// thrown. An exception of another type passes through and fails the test.
std::string refusal(const std::function<void()>& body) {
    try {
        body();
    } catch (const qm::core::AnalyticsError& error) {
        return error.what();
    }
    return "accepted";
}

// The parentheses matter: they make 64 copies of the letter, whereas braces would make a string of
// two characters.
const std::string DIGEST(64, 'a');

// The stored context of a decision: its event, order and the cards held.
std::string raw_context(int64_t event, const json& cards, int unknown = 0) {
    // Known and unknown cards together should make the five cards of the hand, as in 2 + 3 or 1 +
    // 4. The result is JSON text, the form in which evaluate and the SQL function receive it.
    return json{{"source_event", event},
                {"source_order", nullptr},
                {"cards", cards},
                {"unknown_count", unknown},
                {"pending_replacements", 0}}
        .dump();
}

TEST(RootHoldingContext, TheRecordKeepsItsBaseAndRefusesForeignGames) {
    const json anchored = {{"schema_version", 2}, {"constraints", json::array()}, {"anchor", anchor_of("rfi", 1)}};
    const json clean = rh::normalize_context13(context13(anchored));
    EXPECT_EQ(clean["schema_version"], 13);
    EXPECT_EQ(clean["base_schema_version"], 2);
    // The base had no selection, and normalizing must not add one.
    EXPECT_FALSE(clean.contains("selection"));
    EXPECT_EQ(clean["anchor"], anchored["anchor"]);
    EXPECT_EQ(clean["holding_predicate"], qm::holding_predicates::normalize(expression()));

    const json held = {{"dimension", "holding"}, {"bucket", "Pair"}};
    struct Case {
        const char* label;
        std::function<void()> body;
        std::string refusal;
    };
    // Each case expects the exact message, so a refusal for some other reason does not pass. The
    // last one passes text, marked by the second argument, and repeats a member name with the same
    // value, which is still refused.
    const std::vector<Case> cases = {
        {"not schema 13", [] { rh::normalize_context13({{"schema_version", 2}, {"constraints", json::array()}}); },
         "Holding conditions require explicit context13 and its unchanged base version"},
        {"base version 13",
         [] {
             rh::normalize_context13(
                 {{"schema_version", 13}, {"base_schema_version", 13}, {"constraints", json::array()}, {"holding_predicate", expression()}});
         },
         "Holding conditions require explicit context13 and its unchanged base version"},
        {"round beyond a single draw",
         [&] {
             rh::normalize_context13(context13(
                 {{"schema_version", 2}, {"constraints", {held}}, {"selection", {{"round", 2}}}}));
         },
         "The root condition exceeds this draw game"},
        {"two families",
         [&] {
             rh::validate_definition(
                 decision_definition(context13({{"schema_version", 2}, {"constraints", {held}}}), {"draw", "draw_community"}));
         },
         "Exact holding predicates require one pure-draw definition"},
        {"unreadable expression text",
         [] { rh::normalize_expression("{\"schema_version\":1,\"schema_version\":1}", true); },
         "Use one bounded closed holding expression"},
    };
    for (const Case& c : cases) EXPECT_EQ(refusal(c.body), c.refusal) << c.label;
    // The same round is inside a triple-draw game.
    EXPECT_EQ(refusal([&] {
                  // Only the variant differs from the refused round case above, so that refusal
                  // came from the game's number of draws and not from the constraint or the
                  // selection.
                  rh::normalize_context13(context13({{"schema_version", 2}, {"constraints", {held}}, {"selection", {{"round", 2}}}},
                                                    expression("deuce_triple")));
              }),
              "accepted");
}

TEST(RootHoldingContext, TheWitnessReadsOnlyTheAdmittedBeforeEventCards) {
    const json held = expression();  // holds the ace of hearts
    struct Case {
        const char* label;
        json raw;
        int64_t event;
        const char* source_state;
        const char* state;
        const char* knowledge;
    };
    // Suits are literal, so the ace of spades is a miss. With Kd, 7c and three unknown cards the
    // ace of hearts may still be held, so the answer stays indeterminate. The context of event 3
    // does contain the card, but the question is about event 4, so it is not used.
    const std::vector<Case> cases = {
        {"complete match", raw_context(4, {"Ah", "Kd", "7c", "4s", "2d"}), 4, "known", "match", "complete"},
        {"complete miss", raw_context(4, {"As", "Kd", "7c", "4s", "2d"}), 4, "known", "nonmatch", "complete"},
        {"partial, unproved", raw_context(4, {"Kd", "7c"}, 3), 4, "known", "indeterminate", "partial"},
        {"another event's context", raw_context(3, {"Ah", "Kd", "7c", "4s", "2d"}), 4, "known", "unavailable", nullptr},
        {"queued hand", nullptr, 4, "calculating", "unavailable", "calculating"},
    };
    for (const Case& c : cases) {
        const json witness = rh::evaluate(held, c.raw, "Ann", c.event, nullptr, DIGEST, c.source_state);
        EXPECT_EQ(witness["state"], c.state) << c.label;
        // A null entry means that the case makes no claim about the knowledge state.
        if (c.knowledge) {
            EXPECT_EQ(witness["evaluation"]["knowledge"]["state"], c.knowledge) << c.label;
        }
        // The snapshot is null exactly when the witness is unavailable. The source checked next
        // still names the requested event, even then.
        EXPECT_EQ(witness["snapshot"].is_null(), std::string(c.state) == "unavailable") << c.label;
        EXPECT_EQ(witness["source"]["event_index"], c.event) << c.label;
    }
    // A malformed key has no source at all.
    EXPECT_TRUE(rh::evaluate(held, raw_context(4, {"Ah"}, 4), "", 4, nullptr, DIGEST, "known")["source"].is_null());
}

TEST(RootHoldingContext, TheSqlFunctionAnswersTheCanonicalWitness) {
    qm::core::Connection db(":memory:");
    rh::register_function(db);
    rh::register_function(db);  // repeating it is harmless
    std::vector<qm::core::SqlValue> args;
    const std::string state = rh::state_sql(expression(), args,
                                            {.raw = "?", .player = "'Ann'", .event = "4", .order = "NULL",
                                             .digest = "'" + DIGEST + "'", .state = "'known'"});
    // Parameters are bound by position. This value belongs to the "?" given as raw above, so it
    // must be added after state_sql has appended its own values and before witness_sql appends
    // more.
    args.emplace_back(raw_context(4, {"Ah", "Kd", "7c", "4s", "2d"}));
    auto select = db.prepare("SELECT " + state + "," +
                             rh::witness_sql(expression(), args, {.raw = "NULL", .player = "'Ann'", .event = "4",
                                                                  .order = "NULL", .digest = "'" + DIGEST + "'",
                                                                  .state = "'calculating'"}));
    for (std::size_t i = 0; i < args.size(); ++i) select.bind(static_cast<int>(i + 1), args[i]);
    ASSERT_TRUE(select.step());
    EXPECT_EQ(select.column_text(0), "match");
    const std::string queued = select.column_text(1);
    const json witness = json::parse(queued);
    // Parsing the column and encoding it again must give the same bytes, so the function's text is
    // already in canonical form.
    EXPECT_EQ(queued, rh::encoded(witness));
    // SQL NULL for the raw context and the order corresponds to nullptr in the direct call, and
    // both routes must give the same witness.
    EXPECT_EQ(witness, rh::evaluate(expression(), nullptr, "Ann", 4, nullptr, DIGEST, "calculating"));
}

TEST(RootHoldingContext, TheProgramCacheKeepsTheMostRecent128AcrossThreads) {
    // 13 ranks x 4 suits x 5 variants: 260 distinct programs, from 4 threads.
    std::vector<json> expressions;
    for (const char* variant : {"five_card_draw", "deuce_single", "ace_single", "deuce_triple", "ace_triple"})
        for (const char rank : std::string("23456789TJQKA"))
            for (const char suit : std::string("cdhs")) expressions.push_back(expression(variant, {rank, suit}));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Thread t takes entries t, t + 4, t + 8 and so on, 65 of the 260. The step must equal
            // the number of threads, or entries would be skipped or evaluated twice.
            for (std::size_t i = static_cast<std::size_t>(t); i < expressions.size(); i += 4) {
                const std::string card = expressions[i]["predicate"]["cards"][0];
                // The hand holds the very card its predicate asks for, and the four unknown cards
                // cannot undo that, so a partly known hand is already a match.
                const json witness = rh::evaluate(expressions[i], raw_context(1, {card}, 4), "Ann", 1, nullptr, DIGEST, "known");
                EXPECT_EQ(witness["state"], "match");
            }
        });
    }
    // The threads use expressions by reference and fill the cache, so they must finish before the
    // count is read; destroying an unjoined thread would end the program.
    for (auto& thread : threads) thread.join();
    // The distinct programs outnumber the limit, so the cache ends up full whatever the thread
    // order and whatever earlier tests left in it.
    EXPECT_EQ(rh::cached_programs(), rh::PROGRAM_CACHE);
}

TEST(RootHoldingContext, WitnessPagesAreBounded) {
    qm::core::Connection db(":memory:");
    std::vector<rh::Anchor> anchors;
    // The same 501 anchors serve both checks. With one expression they are refused, and with none
    // the result is empty, so having nothing to evaluate is settled before the page size is.
    for (int64_t i = 0; i < 501; ++i) anchors.emplace_back(i, "Ann", 1);
    // The database has no tables, so getting this message shows that the bound is enforced before
    // a query is tried.
    EXPECT_EQ(refusal([&] { rh::witnesses(db, {expression()}, anchors); }),
              "Root holding witnesses require a bounded source page");
    // Nothing to read: no statement runs, so no table is needed.
    EXPECT_TRUE(rh::witnesses(db, {}, anchors).empty());
}

}  // namespace root_holding_predicate_test
