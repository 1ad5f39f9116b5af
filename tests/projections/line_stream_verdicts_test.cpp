// The kept verdicts of the line explorer's stream proof: a report read from
// them must equal the one that compares every hand's rows, whatever the rows
// hold, and every writer leaves them as the rows say.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "projections/disposable_rows.hpp"
#include "projections/line_explorer_fixture.hpp"
#include "quill_mark/conditions/navigation_lineages.hpp"
#include "quill_mark/lines/line_explorer.hpp"
#include "quill_mark/lines/line_explorer_details.hpp"
#include "quill_mark/projections/line_stream_verdicts.hpp"
#include "quill_mark/storage/schema/rebuild.hpp"

namespace line_stream_verdicts_test {

using nlohmann::json;
namespace lx = qm::line_explorer;
namespace verdicts = qm::line_stream_verdicts;
using qm::testing::lines::action;
using qm::testing::lines::context;
using qm::testing::lines::step;

// Damages or rewrites the stored rows of a few imported hands and checks that answers read from
// line_stream_verdicts equal those worked out from decision_facts and line_prefix_events. The
// fixture supplies the report queries, the two roads to them and a list of damages; the tests
// apply a damage, compare the roads, let backfill write the verdict anew and compare again. The
// fixture's tests work on one shared connection, so the damages are nested in savepoints and
// rolled back before the next. Further tests follow the verdicts through import, deletion,
// rebuild, their own triggers and the repair at start-up.
class LineStreamVerdicts : public qm::testing::lines::LineExplorerStore {
protected:
    // The empty path has to stay first: expect_roads_agree reads the coverage from report 0, and
    // it pairs reports with names by position.
    std::vector<Case> cases() {
        const json btn = context("BTN", "positive");
        const json at = {{"context", btn}, {"action", nullptr}, {"cohort", "all"}, {"limit", 10}, {"offset", 0}};
        json own = at;
        own["cohort"] = "selected";
        return {{"empty path", body()},
                {"two steps", body({step(action(btn, "call")), step(action(context("SB", "positive"), "call"))})},
                {"page", body(json::array(), false, at)},
                {"details", body(json::array(), false, own), true}};
    }

    // Both roads give the same reports, none refused, with `unavailable`
    // hands left out of the tree.
    void expect_roads_agree(const std::string& label, int unavailable) {
        // A fatal check returns from this helper alone, so the calling test goes on with its next
        // step.
        ASSERT_TRUE(verdicts::admitted(*store->db)) << label;
        const auto kept = reports(cases(), false);
        const auto compared = reports(cases(), true);
        const auto names = cases();
        for (std::size_t i = 0; i < kept.size(); ++i) {
            // Needed beside the equality below, since two roads that refuse with the same text
            // would compare as equal.
            EXPECT_FALSE(kept[i].starts_with("refused")) << label << ": " << kept[i];
            EXPECT_EQ(kept[i], compared[i]) << label << ", " << names[i].name;
        }
        EXPECT_EQ(json::parse(kept[0])["coverage"]["unavailable_hands"], unavailable) << label;
    }

    qm::testing::Rows kept() {
        // The fixed order lets two results be compared as whole vectors, row against row.
        return qm::testing::query(*store->db, "SELECT * FROM line_stream_verdicts ORDER BY hand_row_id");
    }

    // What the stored rows say now, the kept rows left as they were.
    qm::testing::Rows recomputed() {
        // ROLLBACK TO undoes the backfill but leaves the savepoint open, so the RELEASE must
        // follow or savepoints would pile up on the connection.
        store->db->exec("SAVEPOINT recompute");
        verdicts::backfill(*store->db);
        auto out = kept();
        store->db->exec("ROLLBACK TO recompute; RELEASE recompute");
        return out;
    }

    // The tests read this as a flag: 1 while the hand has its verdict, 0 once it was cleared.
    int64_t verdict_rows(int64_t hand) {
        return qm::testing::row_count(*store->db,
                                      "SELECT count(*) FROM line_stream_verdicts WHERE hand_row_id=" + std::to_string(hand));
    }

    // Every stream has its verdict, and each is what its rows say.
    void expect_kept_as_the_rows_say(const std::string& label) {
        const auto rows = kept();
        EXPECT_EQ(static_cast<int64_t>(rows.size()), qm::testing::row_count(*store->db, "SELECT count(*) FROM line_prefix_hands"))
            << label;
        // Pins the fixture's five hands; with all the tables empty the other two checks would pass
        // as well.
        EXPECT_EQ(rows.size(), 5u) << label;
        EXPECT_EQ(rows, recomputed()) << label;
    }

    // Damages of hand 7002's rows, each with whether it clears the hand's
    // verdict (the header is no input of it).
    std::vector<std::tuple<std::string, std::string, bool>> damages() {
        const std::string h = std::to_string(hand("7002"));
        // A subquery rather than a number, so each statement finds the hand's lowest event when it
        // runs. It reads line_prefix_events even when decision_facts is the table damaged, which
        // makes both sides mean the same event.
        const std::string first = "(SELECT min(event_index) FROM line_prefix_events WHERE hand_row_id=" + h + ")";
        // Changes the value whatever its storage class: text 'call' becomes 'callx', 5 becomes 6
        // and NULL becomes 1. A bare +1 would not do, because NULL+1 stays NULL and SQLite counts
        // a word such as 'call' as 0 in a sum.
        const auto changed = [&](const std::string& table, std::string_view field) {
            const std::string f(field);
            return "UPDATE " + table + " SET " + f + "=CASE typeof(" + f + ") WHEN 'text' THEN " + f +
                   "||'x' ELSE coalesce(" + f + ",0)+1 END WHERE hand_row_id=" + h + " AND event_index=" + first;
        };
        // Goes through a temporary table so that the row can be copied without naming its columns,
        // yet get a new event index before it is inserted: a first event 4 gives a stray 1004. The
        // table is dropped at the end because the next stray uses the same name.
        const auto stray = [&](const std::string& table) {
            return "CREATE TEMP TABLE stray AS SELECT * FROM " + table + " WHERE hand_row_id=" + h +
                   " AND event_index=" + first + "; UPDATE stray SET event_index=event_index+1000; INSERT INTO " +
                   table + " SELECT * FROM stray; DROP TABLE stray";
        };
        std::vector<std::tuple<std::string, std::string, bool>> damages;
        // Both sides get the same damages, since a verdict depends on decisions and stream events
        // alike and a change to either must clear it.
        for (const std::string table : {"decision_facts", "line_prefix_events"}) {
            for (const auto field : verdicts::COMPARED) {
                damages.emplace_back(table + " " + std::string(field), changed(table, field), true);
            }
            damages.emplace_back(table + " row missing",
                                 "DELETE FROM " + table + " WHERE hand_row_id=" + h + " AND event_index=" + first,
                                 true);
            damages.emplace_back(table + " row more", stray(table), true);
        }
        // Both sides keep their number of rows here, so comparing counts cannot show the damage;
        // the events have to be matched one by one.
        damages.emplace_back("a decision moved to another event",
                             "UPDATE decision_facts SET event_index=event_index+1000 WHERE hand_row_id=" + h +
                                 " AND event_index=" + first,
                             true);
        // The two sides still agree, so the reports leave the hand out for its unreadable choice
        // alone. The navigation test looks this damage up by its name, so the two strings must
        // change together.
        damages.emplace_back("no readable choice on both sides alike",
                             "UPDATE line_prefix_events SET phase=7 WHERE hand_row_id=" + h +
                                 " AND event_index=" + first +
                                 "; UPDATE decision_facts SET phase=7 WHERE hand_row_id=" + h + " AND event_index=" +
                                 first,
                             true);
        // With nothing left to compare no row can disagree, but the header in line_prefix_hands
        // stays, and the hand must still be counted as unavailable.
        damages.emplace_back("no rows on either side",
                             "DELETE FROM line_prefix_events WHERE hand_row_id=" + h +
                                 "; DELETE FROM decision_facts WHERE hand_row_id=" + h,
                             true);
        // The verdict survives this one, yet both roads must leave the hand out, so the header's
        // count has to be weighed when the report is read and not when the verdict is written.
        damages.emplace_back("the header counts one more decision",
                             "UPDATE line_prefix_hands SET decision_count=decision_count+1 WHERE hand_row_id=" + h,
                             false);
        return damages;
    }
};

TEST_F(LineStreamVerdicts, DamagedRowsGiveTheComparedReportWithAndWithoutTheirVerdict) {
    store->db->exec("SAVEPOINT whole");
    expect_roads_agree("undamaged", 0);
    ASSERT_EQ(verdict_rows(hand("7002")), 1);
    for (const auto& [name, damage, clears] : damages()) {
        store->db->exec("SAVEPOINT damage");
        unsealed(damage);
        EXPECT_EQ(verdict_rows(hand("7002")), clears ? 0 : 1) << name;
        // One hand is unavailable under each damage, because they all touch hand 7002 and no
        // other.
        expect_roads_agree(name, 1);
        // A verdict written over the damaged rows must say what they say.
        verdicts::backfill(*store->db);
        // Holds for the damage that removes all events and decisions too: backfill must write a
        // verdict for a hand that has a header but no rows.
        EXPECT_EQ(verdict_rows(hand("7002")), 1) << name;
        expect_roads_agree(name + ", verdict kept", 1);
        store->db->exec("ROLLBACK TO damage; RELEASE damage");
    }
    store->db->exec("ROLLBACK TO whole; RELEASE whole");
}

// The navigation proof asks only that a stream agrees with its decisions:
// read from a kept verdict it must say what comparing the rows says, and a
// hand whose verdict a trigger cleared is compared row by row.
TEST_F(LineStreamVerdicts, TheNavigationProofReadsAVerdictAsItsRows) {
    const json ready = {{"_analysis_choice_ready", true}};
    using qm::navigation_lineages::Verdicts;
    // Works out the proof for the hands in id order, with the hand given as a column of the outer
    // query; the `known` helper below gives it as a literal number for hand 7002.
    const auto proofs = [&](Verdicts kept) {
        return qm::testing::query(*store->db, "SELECT l.hand_row_id," +
                                                  qm::navigation_lineages::proof_known_sql(ready, "l.hand_row_id", kept) +
                                                  " FROM line_prefix_hands l ORDER BY 1");
    };
    const std::string h = std::to_string(hand("7002"));
    const auto known = [&](Verdicts kept) {
        return store->db->query_int64("SELECT " + qm::navigation_lineages::proof_known_sql(ready, h, kept));
    };
    store->db->exec("SAVEPOINT whole");
    ASSERT_EQ(qm::navigation_lineages::verdicts(*store->db), Verdicts::kept);
    const auto undamaged = proofs(Verdicts::rows);
    ASSERT_EQ(undamaged.size(), 5u);
    // Every hand proves before the damages, so a 0 seen later comes from the damage applied.
    for (const auto& row : undamaged) EXPECT_EQ(std::get<int64_t>(row[1]), 1);
    EXPECT_EQ(proofs(Verdicts::kept), undamaged);
    for (const auto& [name, damage, clears] : damages()) {
        store->db->exec("SAVEPOINT damage");
        unsealed(damage);
        EXPECT_EQ(verdict_rows(hand("7002")), clears ? 0 : 1) << name;
        // Readable choices are not asked for: rows that agree still prove.
        EXPECT_EQ(known(Verdicts::rows), std::optional<int64_t>(name == "no readable choice on both sides alike")) << name;
        // Compares the proofs of all hands, not just the damaged one. For a cleared verdict this
        // shows that the kept road falls back to the rows instead of taking the gap as an answer.
        EXPECT_EQ(proofs(Verdicts::kept), proofs(Verdicts::rows)) << name;
        verdicts::backfill(*store->db);
        EXPECT_EQ(verdict_rows(hand("7002")), 1) << name;
        EXPECT_EQ(proofs(Verdicts::kept), proofs(Verdicts::rows)) << name << ", verdict kept";
        store->db->exec("ROLLBACK TO damage; RELEASE damage");
    }
    // Over rows that agree, a verdict saying otherwise is what the proof
    // reads; the readable-choice flag is not.
    const std::vector<std::pair<std::string, int64_t>> said = {
        {"events=events+1", 0}, {"decisions=decisions-1", 0}, {"unmatched=1", 0}, {"unreadable=1", 1}};
    for (const auto& [change, expected] : said) {
        store->db->exec("SAVEPOINT said");
        // Only the verdict is altered, so the rows go on proving 1 and any change must come from
        // the kept road. One event too many turns its answer to 0, while unreadable=1 leaves it at
        // 1.
        store->db->exec("UPDATE line_stream_verdicts SET " + change + " WHERE hand_row_id=" + h);
        EXPECT_EQ(known(Verdicts::kept), std::optional<int64_t>(expected)) << change;
        EXPECT_EQ(known(Verdicts::rows), std::optional<int64_t>(1)) << change;
        store->db->exec("ROLLBACK TO said; RELEASE said");
    }
    store->db->exec("ROLLBACK TO whole; RELEASE whole");
}

// The stage filters' proof stage works a proof out once per distinct hand:
// every row must still carry what the proof of its own hand id says, taken
// from the walk's proofs where they hold it, whatever the ids repeat or
// spell (null, text, real, absent hands).
TEST_F(LineStreamVerdicts, TheProvedStageGivesEveryRowItsOwnHandsProof) {
    const json ready = {{"_analysis_choice_ready", true}};
    using qm::navigation_lineages::Verdicts;
    const std::string damaged = std::to_string(hand("7002"));
    const auto others = qm::testing::query(*store->db, "SELECT hand_row_id FROM line_prefix_hands WHERE hand_row_id<>" +
                                                           damaged + " ORDER BY 1");
    ASSERT_GE(others.size(), 2u);
    const std::string a = std::to_string(std::get<int64_t>(others[0][0]));
    const std::string b = std::to_string(std::get<int64_t>(others[1][0]));
    store->db->exec("SAVEPOINT whole");
    // Makes this hand's proof 0 without clearing its verdict, so that both settings of Verdicts
    // have a 0 and a 1 to tell apart.
    store->db->exec("UPDATE line_prefix_hands SET decision_count=decision_count+1 WHERE hand_row_id=" + damaged);
    // Written as SQL text, so the same hand appears as an integer, as quoted text and as a real
    // such as 7.0; 999999 stands for a hand that is absent.
    const std::vector<std::string> ids = {a, damaged, "NULL", a, "'" + a + "'", damaged + ".0", b, "999999",
                                          damaged, "NULL", b + ".0", a};
    std::string values;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // Numbers the rows against their order in VALUES: with twelve ids the first gets index 11
        // and the last 0. A stage that merely passed its input through would fail the order check
        // below.
        values += std::string(i ? "," : "") + "(" + std::to_string(ids.size() - 1 - i) + "," + ids[i] + ")";
    }
    // The walk's proofs hold one hand as proven against its rows and leave
    // the others to the stage.
    const std::vector<std::optional<std::string>> walks = {std::nullopt, "{\"" + damaged + "\":1}",
                                                           "{\"" + a + "\":0,\"" + b + "\":1}"};
    for (const Verdicts kept : {Verdicts::rows, Verdicts::kept}) {
        for (const auto& walk : walks) {
            SCOPED_TRACE(walk.value_or("no walk"));
            // Column 1 is the stage's answer and column 2 the expected one, worked out for each
            // row by itself: the walk's entry for the hand if there is one, else the proof of the
            // row's own id.
            auto statement = store->db->prepare(
                "WITH t_inputs AS (SELECT column1 AS t_index,column2 AS hand_row_id FROM (VALUES " + values + "))" +
                qm::navigation_lineages::proved_sql(ready, "t_inputs", "t_proved", "t_index", "t_known", kept) +
                " SELECT t_index,t_known,COALESCE((SELECT j.value FROM json_each(?2) j WHERE CAST(j.key AS "
                "INTEGER)=p.hand_row_id)," + qm::navigation_lineages::proof_known_sql(ready, "p.hand_row_id", kept) +
                ") FROM t_proved p");
            // Left unbound the parameter is NULL, for which json_each gives no rows, so the
            // expected value falls through to the proof.
            if (walk) statement.bind(2, *walk);
            std::set<int64_t> said;
            int64_t next = 0;
            while (statement.step()) {
                // The outer query has no ORDER BY, so the stage itself has to deliver its rows by
                // ascending index, without gaps or repeats.
                EXPECT_EQ(statement.column_int64(0), next++);
                ASSERT_EQ(statement.column_value(1), statement.column_value(2)) << "row " << next - 1;
                said.insert(statement.column_int64(1));
            }
            EXPECT_EQ(next, static_cast<int64_t>(ids.size()));
            // Under the walk that holds the damaged hand as 1, the ids of `a`, `b` and that hand
            // all prove, so the 0 has to come from ids such as the null or the absent one.
            EXPECT_EQ(said, (std::set<int64_t>{0, 1}));
        }
    }
    store->db->exec("ROLLBACK TO whole; RELEASE whole");
}

TEST_F(LineStreamVerdicts, ImportDeletionReimportAndRebuildKeepThemAsTheRowsSay) {
    expect_kept_as_the_rows_say("imported");
    // Taken before the deletion, because afterwards the hand can no longer be looked up by its
    // name, and the reimport need not give it the same row id.
    const int64_t removed = hand("7002");
    store->db->exec("DELETE FROM hands WHERE id=" + std::to_string(removed));
    EXPECT_EQ(verdict_rows(removed), 0);
    ASSERT_EQ(qm::testing::import_hands(*store, json::array({qm::testing::lines::limped("7002")})).imported, 1);
    expect_kept_as_the_rows_say("reimported");
    // Undoes whatever the two roads leave in the database, so that the rebuild starts from the
    // rows as imported.
    store->db->exec("SAVEPOINT read");
    expect_roads_agree("reimported", 0);
    store->db->exec("ROLLBACK TO read; RELEASE read");

    qm::rebuild::rebuild(*store->db, "test");
    expect_kept_as_the_rows_say("rebuilt");
    store->db->exec("SAVEPOINT read");
    expect_roads_agree("rebuilt", 0);
    store->db->exec("ROLLBACK TO read; RELEASE read");
}

// Their own triggers clear them, the seals of the stream lifted; a column
// the proof does not compare keeps them.
TEST_F(LineStreamVerdicts, TheirTriggersClearAHandWhoseComparedRowsChange) {
    ASSERT_EQ(qm::testing::import_hands(*store, json::array({qm::testing::lines::raised("7006")})).imported, 1);
    std::vector<int64_t> hands;
    for (const char* id : {"7001", "7002", "7003", "7004", "7005", "7006"}) hands.push_back(hand(id));
    auto& db = *store->db;
    // With all other triggers gone, a cleared verdict can only be the work of the table's own. The
    // underscores are escaped because LIKE takes a bare one for any character. The names are read
    // into a list first, so no query on sqlite_master is open while triggers are dropped.
    for (const auto& row : qm::testing::query(db, "SELECT name FROM sqlite_master WHERE type='trigger' AND name NOT "
                                                  "LIKE 'line\\_stream\\_verdicts\\_%' ESCAPE '\\'")) {
        db.exec("DROP TRIGGER " + qm::testing::text_of(row[0]));
    }
    // Each statement is paired with whether it must clear the verdict. 1-prior_aggressor turns 0
    // into 1 and 1 into 0, so the row does change and a verdict that stays was not kept for want
    // of a change.
    qm::testing::expect_changes_clear(
        db, "line_stream_verdicts", hands,
        {{"UPDATE decision_facts SET amount=amount+1 WHERE hand_row_id=?", true},
         {"UPDATE decision_facts SET prior_aggressor=1-prior_aggressor WHERE hand_row_id=?", false},
         {"DELETE FROM decision_facts WHERE hand_row_id=?", true},
         {"UPDATE line_prefix_events SET position='CO' WHERE hand_row_id=?", true},
         {"UPDATE line_prefix_events SET holding=holding||'x' WHERE hand_row_id=?", false}});
}

TEST(LineStreamVerdictsStartUp, ADamagedTableOrTriggerIsMadeAgainAndRefilled) {
    qm::testing::TempDir dir;
    json hands = json::array();
    for (int i = 0; i < 12; ++i) {
        const std::string id = std::to_string(7100 + i);
        hands.push_back(i % 2 == 0 ? qm::testing::lines::limped(id) : qm::testing::lines::raised(id));
    }
    // The reset closes the store, so the start-up checks open the finished file afresh and not
    // beside a live connection.
    qm::testing::store_with_hands(dir, hands).reset();
    // The third damage puts back a table under the right name but with untyped columns and no
    // rows, so finding a table of that name is not enough to call the schema ready.
    qm::testing::expect_start_up_repairs(
        dir.file("hands.sqlite3"), "SELECT * FROM line_stream_verdicts ORDER BY hand_row_id",
        {"DROP TRIGGER line_stream_verdicts_decision_update",
         "DROP TRIGGER line_stream_verdicts_stream_event_delete",
         "DROP TABLE line_stream_verdicts; CREATE TABLE line_stream_verdicts(hand_row_id INTEGER PRIMARY KEY,events,"
         "decisions,unmatched,unreadable)"},
        [](qm::core::Connection& db) { return verdicts::schema_ready(db); });
}

}  // namespace line_stream_verdicts_test
