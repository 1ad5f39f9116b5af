// Later-reveal ranges on their own: the stage rename that replaces the
// causal population (whole tokens, each head exactly once), the closed cell
// selection, the request defaults, and the partition of a small chain whose
// hands carry every kind of later-reveal evidence.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/spots/revealed_ranges.hpp"
#include "support/error_text.hpp"

namespace revealed_ranges_test {

using nlohmann::json;
namespace rr = qm::revealed_ranges;

// Both heads must be present for the rename: the expected text turns `context_population` into
// `causal_context_population` and `research` into `original_research`, in each head and in the
// later reference. `research_base` keeps its name although it begins with `research`, because a
// name is matched as a whole token.
TEST(RevealedRangeStages, RenameIsTokenWiseAndEachHeadExactlyOnce) {
    // The engine's shape: a head for each stage, references in later stages.
    const std::string chain =
        "WITH scope AS (SELECT 1),context_population AS (SELECT * FROM research_base),"
        "research AS (SELECT * FROM context_population WHERE 1=1)";
    // This cuts the opening `WITH scope AS (SELECT 1)` off `chain` by its length and puts `s` in
    // its place, so the remainder starts at the comma before `context_population`. The two
    // literals must stay in step, or the cut falls in the wrong place.
    const std::string engine = "WITH s AS (SELECT 1)" + chain.substr(std::string("WITH scope AS (SELECT 1)").size());
    EXPECT_EQ(rr::rename_stages(engine),
              "WITH s AS (SELECT 1),causal_context_population AS (SELECT * FROM research_base),"
              "original_research AS (SELECT * FROM causal_context_population WHERE 1=1)");

    // Other names, literals and comments stay as they are.
    const std::string mixed =
        "WITH s AS (SELECT 1 AS my_context_population_x),context_population AS (SELECT 'context_population' AS t,"
        "my_context_population_x FROM s /* context_population */),research AS (SELECT * FROM context_population)";
    // `context_population` occurs in several guises here, but only two change: the head and the
    // reference in `FROM context_population`. The longer identifier, the quoted value and the
    // block comment survive, which a plain text replacement would not manage.
    EXPECT_EQ(rr::rename_stages(mixed),
              "WITH s AS (SELECT 1 AS my_context_population_x),causal_context_population AS (SELECT "
              "'context_population' AS t,my_context_population_x FROM s /* context_population */),original_research "
              "AS (SELECT * FROM causal_context_population)");

    // Each entry gives one of the two heads a count of zero or two, and the message names the head
    // whose count is wrong. In the literal case the text `,research AS (` does occur in the SQL,
    // but inside quotes, so it counts as zero heads.
    const struct {
        const char* name;
        std::string sql;
        const char* message;
    } refused[] = {
        {"two research heads", engine + ",research AS (SELECT 2)", "Research stage contract changed: research"},
        {"no research head", "WITH s AS (SELECT 1),context_population AS (SELECT 1)",
         "Research stage contract changed: research"},
        {"a research head only in a literal",
         "WITH s AS (SELECT ',research AS ('),context_population AS (SELECT 1)",
         "Research stage contract changed: research"},
        {"no population head", "WITH s AS (SELECT 1),research AS (SELECT 1)",
         "Research stage contract changed: context_population"},
        {"two population heads", engine + ",context_population AS (SELECT 3)",
         "Research stage contract changed: context_population"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        try {
            // Reaching the next statement means no exception was thrown, hence the explicit
            // failure there. An exception of another type passes the handler below and fails the
            // test as well.
            rr::rename_stages(c.sql);
            ADD_FAILURE() << "renamed";
        } catch (const qm::core::AnalyticsError& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

// A selection may be absent (null or empty text), a JSON object or the same object as JSON text,
// and the last two must give the same result. There are two refusals: text that does not parse, or
// that repeats a key, gets the "closed" message, while a value that parses but has the wrong shape
// gets the "exact" one.
TEST(RevealedRangeStages, CellSelectionIsClosed) {
    EXPECT_TRUE(rr::selection(nullptr).is_null());
    EXPECT_TRUE(rr::selection("").is_null());
    const json cell = {{"schema_version", 1}, {"holding", "Pair \u00b7 K"}, {"action", "bet"}};
    EXPECT_EQ(rr::selection(cell), cell);
    EXPECT_EQ(rr::selection(cell.dump()), cell);
    const std::string closed = "Provide a closed retrospective cell selection";
    const std::string exact = "Provide the exact retrospective holding and action";
    // The message member is a reference, so `closed` and `exact` must be declared before this
    // table and outlive it. The shape cases cover a missing key, an extra key, a wrong version, a
    // boolean where the number 1 belongs, an empty holding, a holding of 2001 characters and an
    // array instead of an object.
    const struct {
        json value;
        const std::string& message;
    } cases[] = {
        {"{not json", closed},
        {R"({"schema_version":1,"holding":"a","holding":"b","action":"bet"})", closed},
        {json{{"schema_version", 1}, {"holding", "a"}}, exact},
        {json{{"schema_version", 2}, {"holding", "a"}, {"action", "bet"}}, exact},
        {json{{"schema_version", true}, {"holding", "a"}, {"action", "bet"}}, exact},
        {json{{"schema_version", 1}, {"holding", ""}, {"action", "bet"}}, exact},
        {json{{"schema_version", 1}, {"holding", std::string(2001, 'x')}, {"action", "bet"}}, exact},
        {json{{"schema_version", 1}, {"holding", "a"}, {"action", "bet"}, {"extra", 1}}, exact},
        {json::array({1}), exact},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qm::testing::error_text([&] { rr::selection(c.value); }), c.message) << c.value.dump();
    }
    // 2000 characters are counted as characters, not bytes.
    std::string wide;
    // Each middle dot takes two bytes in UTF-8, so the string is 4000 bytes but 2000 characters
    // long. It must pass, while the 2001 one-byte letters above are refused; together they fix the
    // limit at exactly 2000.
    for (int i = 0; i < 2000; ++i) wide += "\u00b7";
    EXPECT_EQ(rr::selection(json{{"schema_version", 1}, {"holding", wide}, {"action", "bet"}})["holding"], wide);
}

// Builds a request that `defaults` admits as it stands, so a test can spoil one field and know
// which one caused the refusal. A null in `extra` is stored as a null value and does not remove
// the key; tests that need a key to be missing erase it themselves.
json shown_request(json extra = json::object()) {
    json out = {{"holding_basis", "later_reveal_unchanged"},
                {"room", "Club"},
                {"player", "Dee"},
                {"family", "draw"},
                {"variant", "deuce_triple"},
                {"ruleset_id", "legacy.deuce_triple.v1"},
                {"currency", "USD"},
                {"unit_scale", 100},
                {"betting", "limit"},
                {"game_kind", "cash"}};
    out.update(extra);
    return out;
}

// The second argument of `defaults` says whether a saved group is in play. Exactly one actor scope
// is allowed: a player without a group passes, and so does a group without a player, while both
// together or neither are refused. An omitted population and decision are filled in as
// `opportunities` and `betting`.
TEST(RevealedRangeStages, DefaultsAdmitOnlyOneExactDrawQuestion) {
    const json admitted = rr::defaults(shown_request(), false);
    EXPECT_EQ(admitted["population"], "opportunities");
    EXPECT_EQ(admitted["decision"], "betting");
    json without_player = shown_request();
    without_player.erase("player");
    EXPECT_EQ(rr::defaults(without_player, true)["player"], nullptr);
    json profile = without_player;
    // With `profile_selection` present, a request with neither room nor player is admitted even
    // though the group flag is false. The same request without it would run into the room and
    // actor refusals listed below.
    profile.erase("room");
    profile["profile_selection"] = json::object();
    EXPECT_NO_THROW(rr::defaults(profile, false));

    // The component case carries a null value and is still refused, so the presence of that key
    // decides and not its content. Room and money scale work the other way: an empty or null value
    // counts as missing. The ruleset case differs from the admitted request only in ending in v2
    // instead of v1.
    const struct {
        const char* name;
        json request;
        bool grouped;
        const char* message;
    } cases[] = {
        {"another basis", shown_request({{"holding_basis", "later_reveal"}}), false,
         "Unknown retrospective holding basis"},
        {"a HUD scope", shown_request({{"scope", "hud"}}), false,
         "Shown unchanged research is historical only; no HUD, formula or actor-situation admission"},
        {"a component", shown_request({{"component", nullptr}}), false,
         "Shown unchanged research is historical only; no HUD, formula or actor-situation admission"},
        {"no room", shown_request({{"room", ""}}), false,
         "Shown unchanged research requires one exact pure-draw game and money scope"},
        {"no money scale", shown_request({{"unit_scale", nullptr}}), false,
         "Shown unchanged research requires one exact pure-draw game and money scope"},
        {"a later rule set", shown_request({{"ruleset_id", "legacy.deuce_triple.v2"}}), false,
         "Shown unchanged research supports exact schema1 pure-draw variants only"},
        {"an account and a group", shown_request(), true,
         "Choose one exact account or saved group, without combining actor scopes"},
        {"neither", without_player, false, "Choose one exact account or saved group, without combining actor scopes"},
        {"hits only", shown_request({{"population", "hits"}}), false,
         "Shown unchanged ranges require the full opportunity population"},
        {"draw decisions", shown_request({{"decision", "draw"}}), false,
         "Shown unchanged ranges require betting decisions, not draw decisions"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qm::testing::error_text([&] { rr::defaults(c.request, c.grouped); }), c.message) << c.name;
    }
}

// `matrix_admission` fills in the same default population as `defaults` and also compares the
// request's source pin with the revision passed as second argument. It has no group flag:
// replacing `player` with `alias_id` is enough to make the request a group one.
TEST(RevealedRangeStages, TheMatrixIsTheCompleteShownRangeOfThePinnedSnapshot) {
    const json pins = {{"expected_source_revision", "r1"}, {"expected_definition_hash", std::string(64, 'a')}};
    const json admitted = rr::matrix_admission(shown_request(pins), "r1");
    EXPECT_EQ(admitted["population"], "opportunities");
    json grouped = shown_request(pins);
    grouped.erase("player");
    grouped["alias_id"] = "regs";
    EXPECT_NO_THROW(rr::matrix_admission(grouped, "r1"));

    const json cell = {{"schema_version", 1}, {"holding", "a"}, {"action", "bet"}};
    const json composition = json::array({{{"dimension", "holding_composition"}, {"bucket", "Pair \u00b7 K"}}});
    // Only the definition hash is removed; the source pin stays and matches "r1", so the refusal
    // can come from nothing but the missing hash.
    json unpinned = shown_request(pins);
    unpinned.erase("expected_definition_hash");
    // `conflict` records which exception type is due. A source pin that differs from the admitted
    // revision, or a null revision, is a conflict; an unsupported grouping, a cell selection or a
    // missing hash is a value error.
    const struct {
        const char* name;
        json request;
        json revision;
        bool conflict;
        const char* message;
    } cases[] = {
        {"a composition grouping", shown_request({{"constraints", composition}}), "r1", false,
         "Holding composition comparison matrices are not available; open Research to study this grouping"},
        {"a cell selection", shown_request({{"retrospective_selection", cell}}), "r1", false,
         "Open the complete shown range; a cell selection is for exact Research and histories"},
        {"a stale source pin", shown_request(pins), "r2", true,
         "Shown unchanged comparison requires the admitted exact source snapshot"},
        {"no admitted snapshot", shown_request(pins), nullptr, true,
         "Shown unchanged comparison requires the admitted exact source snapshot"},
        {"no definition hash", unpinned, "r1", false,
         "Shown unchanged comparison requires the immutable statistic body hash"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            rr::matrix_admission(c.request, c.revision);
            ADD_FAILURE() << "admitted";
        } catch (const qm::core::ConflictError& error) {
            // Each handler checks the flag as well as the text, so the right message thrown as the
            // wrong type still fails.
            EXPECT_TRUE(c.conflict);
            EXPECT_EQ(std::string(error.what()), c.message);
        } catch (const qm::core::ValueError& error) {
            EXPECT_FALSE(c.conflict);
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

// A causal `research` stage over five decisions of four hands: hand 1 is
// certified and current, hand 2 has no later-reveal row, hand 3's row is
// bound to an older digest and hand 4's header is not "known".
class RevealedPartition : public ::testing::Test {
protected:
    // The database lives in memory and belongs to the fixture object. GoogleTest builds a new
    // fixture for each test, so the UPDATE in the last test cannot reach the others.
    qm::core::Connection db{":memory:"};
    // `column1` to `column4` are the names SQLite gives to the columns of a bare VALUES list. The
    // list holds six decisions: three of hand 1 and one each of hands 2, 3 and 4.
    const std::string chain =
        "WITH research AS (SELECT column1 AS hand_row_id,column2 AS player,column3 AS event_index,column4 AS action "
        "FROM (VALUES (1,'Dee',13,'bet'),(1,'Dee',19,'check'),(1,'Dee',2,'call'),(2,'Dee',5,'bet'),(3,'Dee',6,'bet'),"
        "(4,'Dee',7,'check')))";

    // Hands 3 and 4 have decisions marked `unchanged_complete` although their headers do not
    // qualify. That is deliberate input for the counts: a partition that looked at the decision
    // rows alone would find four unchanged decisions instead of two.
    void SetUp() override {
        db.exec(
            "CREATE TABLE hands(id INTEGER PRIMARY KEY,digest TEXT);"
            "CREATE INDEX hands_row_identity ON hands(id,digest);"
            "CREATE TABLE revealed_range_hands(hand_row_id INTEGER PRIMARY KEY,source_digest TEXT,format_version "
            "INTEGER,research_format INTEGER,state TEXT,reason TEXT);"
            "CREATE TABLE revealed_range_decisions(hand_row_id INTEGER,player TEXT,event_index INTEGER,classification "
            "TEXT,holding TEXT,rank_pattern TEXT,observation TEXT);"
            "INSERT INTO hands VALUES (1,'d1'),(2,'d2'),(3,'d3'),(4,'d4');"
            "INSERT INTO revealed_range_hands VALUES (1,'d1',1,3,'known',NULL),(3,'old',1,3,'known',NULL),"
            "(4,'d4',1,3,'pending',NULL);"
            "INSERT INTO revealed_range_decisions VALUES "
            "(1,'Dee',13,'unchanged_complete','7 low','7-5','{\"source_kind\":\"show\"}'),"
            "(1,'Dee',19,'unchanged_complete','7 low','7-5','{\"source_kind\":\"terminal_summary\"}'),"
            "(1,'Dee',2,'exchanged_before_reveal',NULL,NULL,'{}'),"
            "(3,'Dee',6,'unchanged_complete','8 low','8-6','{\"source_kind\":\"show\"}'),"
            "(4,'Dee',7,'unchanged_complete','9 low','9-7','{\"source_kind\":\"show\"}');");
    }

    // Adapts the fixture's connection to the callback through which `partition` runs its SQL,
    // returning each row keyed by column name. The lambda captures `this`, so it must not be used
    // after the fixture is gone.
    rr::Reader reader() {
        return [this](std::string_view sql, const std::vector<qm::core::SqlValue>& args) {
            auto statement = db.prepare(std::string(sql));
            // SQLite numbers bound parameters from 1 but result columns from 0, hence the shift
            // here and none in the column loop below.
            for (std::size_t i = 0; i < args.size(); ++i) statement.bind(static_cast<int>(i + 1), args[i]);
            std::vector<rr::Row> out;
            while (statement.step()) {
                rr::Row row;
                for (int i = 0; i < statement.column_count(); ++i) row[statement.column_name(i)] = statement.column_value(i);
                out.push_back(std::move(row));
            }
            return out;
        };
    }
};

// The four classes must add up to the selected decisions: 2 unchanged, 1 exchanged, 0 without a
// complete reveal and 3 with unavailable chronology make 6. A header that is missing, stale or not
// "known" takes precedence over whatever the decision row says.
TEST_F(RevealedPartition, UncertifiedEvidenceIsChronologyUnavailable) {
    const auto part = rr::partition(reader(), chain, {}, nullptr, "7");
    const json& envelope = part.envelope;
    EXPECT_EQ(envelope["generation"], "7");
    EXPECT_EQ(envelope["basis"], "later_reveal_unchanged");
    EXPECT_EQ(envelope["selected_decisions"], 6);
    EXPECT_EQ(envelope["unchanged_complete"], 2);
    EXPECT_EQ(envelope["exchanged_before_reveal"], 1);
    // Hand 2 has no later-reveal row at all, yet it is not counted here. Missing evidence goes to
    // `chronology_unavailable`, so this class stays at zero.
    EXPECT_EQ(envelope["no_complete_reveal"], 0);
    EXPECT_EQ(envelope["chronology_unavailable"], 3);  // no row, older digest, header not known
    // The sources are counted over the unchanged decisions only, events 13 and 19 of hand 1. The
    // stale hand 3 also says "show" but adds nothing.
    EXPECT_EQ(envelope["reveal_source_counts"], (json{{"show", 1}, {"terminal_summary", 1}}));
    EXPECT_EQ(envelope["selection"], nullptr);
    // Without a cell selection every unchanged decision is eligible, so this equals
    // `unchanged_complete`.
    EXPECT_EQ(envelope["eligible_selected_decisions"], 2);
    // Per action, most selected first.
    ASSERT_EQ(part.actions.size(), 3u);
    // The bets are events 13, 5 and 6 of hands 1, 2 and 3. Only the first has a valid header,
    // which gives 1 unchanged and 2 unavailable. Checks follow with two decisions and the call
    // with one.
    EXPECT_EQ(part.actions[0]["action"], "bet");
    EXPECT_EQ(part.actions[0]["selected_decisions"], 3);
    EXPECT_EQ(part.actions[0]["unchanged_complete"], 1);
    EXPECT_EQ(part.actions[0]["chronology_unavailable"], 2);
    EXPECT_EQ(part.actions[1]["action"], "check");
    EXPECT_EQ(part.actions[2]["action"], "call");

    // The cell matches event 19 alone, because event 13 has the same holding but is a bet. Only
    // the eligible count shrinks to 1; the class counts still describe the whole population.
    const json cell = {{"schema_version", 1}, {"holding", "7 low"}, {"action", "check"}};
    const auto narrowed = rr::partition(reader(), chain, {}, cell, "7");
    EXPECT_EQ(narrowed.envelope["selection"], cell);
    EXPECT_EQ(narrowed.envelope["eligible_selected_decisions"], 1);
    EXPECT_EQ(narrowed.envelope["unchanged_complete"], 2);
}

// Event 19 stays `unchanged_complete` but its source is no longer a recognised kind. That leaves
// two eligible decisions against one counted source, and `partition` must throw instead of
// returning totals that disagree.
TEST_F(RevealedPartition, AnEligibleRevealOfNoKnownSourceDoesNotReconcile) {
    db.exec("UPDATE revealed_range_decisions SET observation='{\"source_kind\":\"guess\"}' WHERE event_index=19");
    EXPECT_EQ(qm::testing::error_text([&] { rr::partition(reader(), chain, {}, nullptr, "7"); }),
              "Retrospective eligibility counts do not reconcile");
}

}  // namespace revealed_ranges_test
