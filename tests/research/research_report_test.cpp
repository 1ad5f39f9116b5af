// The research report over written projection rows: the group lists of the
// full form, the selected page and its literal search, the hit-only
// population against the context rate, and the selected form agreeing with
// the full one; then the report on real PokerStars histories, checked
// against the statistics engine and against sums taken independently.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/research/research_report.hpp"
#include "quill_mark/statistics/statistic_evaluation.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/storage/import/facts.hpp"
#include "quill_mark/storage/queries/participant_cashflow_reads.hpp"
#include "quill_mark/storage/schema/rebuild.hpp"
#include "research/research_fixture.hpp"

namespace research_report_test {

using nlohmann::json;
using qm::stat_research::StatResearch;

// Scans the dimension list in order and returns a reference into the report it was given, so that
// report has to outlive the result; the tests pass named locals and not temporaries. An absent id
// throws, which ends the test with the name of the missing dimension.
const json& entry(const json& report, const std::string& id) {
    for (const json& item : report["dimensions"])
        if (item["id"] == id) return item;
    throw std::runtime_error("no dimension " + id);
}

// Each test calls import_decisions first: it fills the store and sets the statistic that params
// pins. Tests then reshape the stored rows with set_holdings or exec, and ask through report,
// which takes its request from params.
class ResearchReport : public qm::testing::ResearchStore {
protected:
    // The definition as save_definition returned it. It is null until import_decisions has run,
    // and params would then send a null id and version.
    json decisions_statistic;

    // Ten four-player hands; every decision is an opportunity of a decision
    // statistic whose hits are the raises.
    void import_decisions() {
        json hands = json::array();
        for (int i = 0; i < 10; ++i) hands.push_back(qm::testing::four_player_hand(std::to_string(3000 + i)));
        // A failed ASSERT leaves this helper but not the test that called it, so the lines after
        // it in the test would still run, with no statistic saved.
        ASSERT_EQ(qm::testing::import_hands(*store, hands).imported, 10);
        qm::analytics::Analytics engine(db());
        // The opportunity holds for a decision of whatever kind, because no kind equals the
        // made-up text. Coverage therefore counts all the projected decisions, while the hits are
        // a smaller set that the population test can tell apart from it.
        decisions_statistic =
            engine.save_definition({{"name", "Every decision"},
                                    {"source", "decision"},
                                    {"families", {"draw"}},
                                    {"opportunity", {{"field", "kind"}, {"op", "ne"}, {"value", "no such kind"}}},
                                    {"hit", {{"field", "kind"}, {"op", "eq"}, {"value", "raise"}}}});
    }

    // Rewrites the stored holding class of every projected decision.
    void set_holdings(const std::string& expression) {
        // The expression is spliced into the statement as SQL and evaluated once per row. It may
        // use rowid, and a plain text value has to bring its own quotes, as in "'one bucket'".
        exec("UPDATE stat_research_decisions SET holding=" + expression);
    }

    // Pins the statistic by id and version, then lays the extra fields over them; a key present in
    // both takes the value from extra.
    json params(json extra = json::object()) {
        json out = {{"statistic_id", decisions_statistic["id"]}, {"version", decisions_statistic["version"]}};
        out.update(extra);
        return out;
    }

    // A new StatResearch is built for each question, so two reports share nothing but the
    // database. The result is turned into plain json, whose objects compare by content and not by
    // the order of their keys.
    json report(const json& request) {
        StatResearch research(db());
        return json(qm::research_report::report(research, request));
    }

    // Keeps the order of the page. The names are copied as std::string, so a bucket with a zero
    // byte inside keeps its full length.
    static std::vector<std::string> buckets(const json& entry) {
        std::vector<std::string> out;
        for (const json& group : entry["groups"]) out.push_back(group["bucket"].get<std::string>());
        return out;
    }
};

// Holding is looked at twice here: first as a dimension that was not selected, which gets the
// fixed limit, then as the selected one, which follows the offset and limit of the request.
TEST_F(ResearchReport, TheFullFormKeepsSixtyGroupsPerDimensionAndPagesTheSelectedOne) {
    import_decisions();
    const int64_t rows = db().query_int64("SELECT COUNT(*) FROM stat_research_decisions").value_or(0);
    // 122 is twice 61: with consecutive row ids each of the 61 buckets then gets at least two
    // decisions, and none of them can be empty.
    ASSERT_GE(rows, 122);
    // 61 buckets, "h00" the largest.
    set_holdings("printf('h%02d',rowid%61)");

    // Another dimension is selected, so holding falls under the limit of sixty: 60 of its 61
    // groups are listed, while total_groups still says 61 and truncated is set.
    const json full = report(params({{"dimension", "round_label"}}));
    const json& holding = entry(full, "holding");
    EXPECT_EQ(holding["groups"].size(), 60u);
    EXPECT_EQ(holding["total_groups"], 61);
    EXPECT_EQ(holding["truncated"], true);
    // The group left out holds decisions too, so the listed ones must add up to less than the
    // coverage, which is counted over the rows and not over the listed groups.
    int64_t listed = 0;
    for (const json& group : holding["groups"]) listed += group["decisions"].get<int64_t>();
    EXPECT_LT(listed, full["coverage"]["decisions"].get<int64_t>());
    // Largest first, ties by bucket text.
    for (std::size_t i = 1; i < holding["groups"].size(); ++i) {
        // Both comparisons are strict, so a bucket listed twice would fail as well. The two-digit
        // padding of the names makes their text order the same as their number order, h02 before
        // h10.
        const json& a = holding["groups"][i - 1];
        const json& b = holding["groups"][i];
        EXPECT_TRUE(a["decisions"].get<int64_t>() > b["decisions"].get<int64_t>() ||
                    (a["decisions"] == b["decisions"] && a["bucket"].get<std::string>() < b["bucket"].get<std::string>()));
    }

    // The selected dimension is its page; an offset page is truncated even
    // when it reaches the last group.
    for (const bool only : {false, true}) {
        // Skipping 10 of 61 groups leaves 51, fewer than the limit of 100, so the page runs to the
        // end of the list. It still counts as truncated because the first ten are missing from it.
        const json page = report(params({{"dimension", "holding"}, {"group_offset", 10}, {"group_limit", 100},
                                         {"dimension_only", only}}));
        const json& selected = entry(page, "holding");
        EXPECT_EQ(selected["groups"].size(), 51u) << only;
        EXPECT_EQ(selected["total_groups"], 61) << only;
        // No search was sent, so the count after the search and the count before it are the same.
        EXPECT_EQ(selected["unfiltered_groups"], 61) << only;
        EXPECT_EQ(selected["truncated"], true) << only;
        // The page starts at index 10 of the order used by the full form, which ties the paging to
        // the same sort.
        EXPECT_EQ(selected["groups"][0]["bucket"], holding["groups"][10]["bucket"]) << only;
        // With no offset, a limit of 100 takes in all 61 groups. This is the case where truncated
        // must be false.
        const json whole = report(params({{"dimension", "holding"}, {"group_limit", 100}, {"dimension_only", only}}));
        EXPECT_EQ(entry(whole, "holding")["groups"].size(), 61u) << only;
        EXPECT_EQ(entry(whole, "holding")["truncated"], false) << only;
    }
}

// Each search is asked in the full and in the selected form, and three things must agree with the
// expected set: the groups, their total and the buckets of the outcomes.
TEST_F(ResearchReport, TheGroupSearchIsLiteralInBothForms) {
    import_decisions();
    // Six buckets are dealt out by row id. Five of them differ only in the character between a and
    // b, and AXB adds the upper case. The zero byte is made with char(0) in SQL because it cannot
    // be written into the statement text itself.
    set_holdings("CASE rowid%6 WHEN 0 THEN 'a%b' WHEN 1 THEN 'a_b' WHEN 2 THEN 'axb' WHEN 3 THEN 'a\\b' WHEN 4 THEN "
                 "'AXB' ELSE 'a'||char(0)||'b' END");
    // Read as a pattern, a single % or _ would match far more than one bucket; a literal search
    // finds just the one that contains the character. The names with a zero byte are built with an
    // explicit length of 3, since a plain C string would end after the a.
    const struct {
        std::string search;
        std::set<std::string> expected;
    } cases[] = {
        {"%", {"a%b"}},
        {"_", {"a_b"}},
        {"\\", {"a\\b"}},
        {"x", {"axb", "AXB"}},  // the usual LIKE case rule for ASCII letters
        {"a", {"a%b", "a_b", "axb", "a\\b", "AXB", std::string("a\0b", 3)}},
        {std::string("a\0b", 3), {std::string("a\0b", 3)}},
    };
    for (const auto& c : cases) {
        for (const bool only : {false, true}) {
            const json page =
                report(params({{"dimension", "holding"}, {"group_search", c.search}, {"dimension_only", only}}));
            const json& selected = entry(page, "holding");
            const auto found = buckets(selected);
            // The order of the page does not matter here, so sets are compared. A bucket listed
            // twice would vanish in the set, but the total on the next line would then be too
            // high.
            EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), c.expected) << c.search << " " << only;
            EXPECT_EQ(selected["total_groups"], c.expected.size()) << c.search;
            // The search lowers total_groups but not this count: for x they are 2 and 6.
            EXPECT_EQ(selected["unfiltered_groups"], 6) << c.search;
            // Outcomes are given for the buckets on the selected page, so a search has to narrow
            // them in the same way as the groups.
            std::set<std::string> outcome_buckets;
            for (const json& row : page["outcomes"]) outcome_buckets.insert(row["bucket"].get<std::string>());
            EXPECT_EQ(outcome_buckets, c.expected) << c.search << " " << only;
        }
    }
}

TEST_F(ResearchReport, AnEmptyPageHasNoOutcomesAndNoCashflowGroups) {
    import_decisions();
    for (const bool only : {false, true}) {
        // No dimension is named, so holding is the one selected and searched. The text occurs in
        // none of its buckets.
        const json page = report(params({{"group_search", "nothing matches this"}, {"dimension_only", only}}));
        EXPECT_TRUE(entry(page, "holding")["groups"].empty());
        EXPECT_EQ(entry(page, "holding")["total_groups"], 0);
        // Shows that the page is empty because of the search and not because the dimension has no
        // groups.
        EXPECT_GT(entry(page, "holding")["unfiltered_groups"].get<int64_t>(), 0);
        EXPECT_TRUE(page["outcomes"].empty());
        // An empty list must not be reported as one that was cut short.
        EXPECT_EQ(page["outcomes_truncated"], false);
        EXPECT_TRUE(page["cashflow"]["groups"].empty());
        EXPECT_EQ(page["cashflow"]["truncated"], false);
        // The search picks groups to show; it does not take decisions out of the population.
        EXPECT_GT(page["coverage"]["decisions"].get<int64_t>(), 0);
    }
}

// Each decision's remaining net fits, but their exact sum in one cashflow
// group passes 64 bits: the whole answer is refused as out of range, not
// failed as a read.
TEST_F(ResearchReport, ACashflowSumBeyondSixtyFourBitsRefusesTheAnswerInBothForms) {
    import_decisions();
    // One bucket for all rows puts the amounts of all the decisions into a single sum.
    set_holdings("'one bucket'");
    // The stack is 2^62, which fits a signed 64-bit integer by itself. Two of them make 2^63, one
    // more than the largest value, 9223372036854775807, so a few decisions are enough to pass it.
    exec("UPDATE participant_facts SET data=json_set(data,'$.starting_stack',4611686018427387904)");
    for (const bool only : {false, true}) {
        try {
            // The answer itself is not looked at: the call has to throw, and the next line is
            // reached only if it did not.
            report(params({{"dimension_only", only}}));
            ADD_FAILURE() << "accepted " << only;
        } catch (const qm::core::AnalyticsError& error) {
            EXPECT_STREQ(error.what(), "Recorded decision cashflow exceeds the supported exact amount range") << only;
        }
    }
}

// The stages read each participant's narrow cashflow row, kept by triggers,
// where the wide row would give the same answer. Rows rewritten in awkward
// ways (no, a negative, a real or an unreadable starting stack, a text net,
// no big blind), a hand whose projection is pending and one that is no
// longer complete, over four accounts: every report equals the wide rows'
// road, and the narrow rows follow every write, a deletion and the full
// rebuild, and are made again where a trigger went missing.
TEST_F(ResearchReport, TheNarrowParticipantRowsAnswerAsTheWideRows) {
    namespace reads = qm::participant_cashflow_reads;
    import_decisions();
    set_holdings("printf('h%d',rowid%5)");
    // Gives the id of the k-th hand still stored, counted at the time of the call. The deletion of
    // hand 8 comes last among the rewrites, so the offsets used before it all count over the same
    // ten hands.
    const auto hand = [&](int k) {
        return std::to_string(*db().query_int64("SELECT id FROM hands ORDER BY id LIMIT 1 OFFSET " + std::to_string(k)));
    };
    // EXCEPT matches columns by position, so this list followed by the starting stack has to stand
    // in the column order of the narrow table, which is read with SELECT *.
    const std::string copied =
        "hand_row_id,player,room,family,variant,ruleset_id,currency,unit_scale,betting,timestamp,position,net,big_blind,";
    // Counts the differences in both directions. The first half finds wide rows with no equal
    // narrow row, the second finds narrow rows with no equal wide row, so one stale row counts as
    // two. EXCEPT treats two nulls as equal, and a missing stack therefore matches a missing
    // stack.
    const auto behind = [&] {
        const std::string wide = "SELECT " + copied + reads::starting_stack_sql("data") + " FROM participant_facts";
        const std::string narrow = "SELECT * FROM participant_cashflow_reads";
        return *db().query_int64("SELECT (SELECT count(*) FROM (" + wide + " EXCEPT " + narrow + "))+(SELECT count(*) "
                                 "FROM (" + narrow + " EXCEPT " + wide + "))");
    };
    exec("UPDATE participant_facts SET data=json_remove(data,'$.starting_stack') WHERE player='Cy' AND hand_row_id=" +
         hand(0));
    exec("UPDATE participant_facts SET data=json_set(data,'$.starting_stack',-5) WHERE player='Bob' AND hand_row_id=" +
         hand(1));
    exec("UPDATE participant_facts SET data=json_set(data,'$.starting_stack',100.0) WHERE player='Ann' AND "
         "hand_row_id=" + hand(2));
    exec("UPDATE participant_facts SET data='not json' WHERE player='Dee' AND hand_row_id=" + hand(3));
    exec("UPDATE participant_facts SET net='lost' WHERE player='Ann' AND hand_row_id=" + hand(4));
    // No player is named, so all four rows of this hand lose their big blind.
    exec("UPDATE participant_facts SET big_blind=0 WHERE hand_row_id=" + hand(5));
    exec("DELETE FROM stat_research_hands WHERE hand_row_id=" + hand(6));
    exec("UPDATE hands SET status='incomplete' WHERE id=" + hand(7));
    exec("DELETE FROM hands WHERE id=" + hand(8));
    // Checked before a report is asked: zero means that the triggers alone have carried over the
    // rewrites and the deletion.
    EXPECT_EQ(behind(), 0);
    // Ten hands of four players make 40 rows, and the deleted hand takes 4 with it. The pending
    // and the incomplete hand keep theirs.
    EXPECT_EQ(db().query_int64("SELECT count(*) FROM participant_cashflow_reads"), 36);
    ASSERT_TRUE(reads::ready(db()));

    // The questions cover the selected and the full form, the hits, a single player and an offset
    // page, so that each of these ways of reading is compared on both roads.
    const std::vector<json> requests = {
        params({{"dimension", "holding"}, {"dimension_only", true}}),
        params({{"dimension", "holding"}}),
        params({{"dimension", "action"}, {"population", "hits"}, {"dimension_only", true}}),
        params({{"dimension", "round_label"}, {"player", "Ann"}}),
        params({{"dimension", "holding"}, {"group_offset", 1}, {"group_limit", 2}, {"dimension_only", true}}),
    };
    // These answers are taken while the narrow rows are in use and kept to be compared with the
    // wide road below.
    std::vector<json> narrow;
    for (const json& request : requests) narrow.push_back(report(request));
    StatResearch research(db());
    EXPECT_NE(research.prepare(requests[0]).sql.find("participant_cashflow_reads"), std::string::npos);
    // Without the trigger, ready turns false and the prepared SQL no longer names the narrow
    // table. No data has changed in between, so the same questions must get the same answers.
    exec("DROP TRIGGER participant_cashflow_update");
    EXPECT_FALSE(reads::ready(db()));
    EXPECT_EQ(research.prepare(requests[0]).sql.find("participant_cashflow_reads"), std::string::npos);
    for (std::size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(report(requests[i]), narrow[i]) << requests[i];
    // The rewritten rows must leave some decisions with a known cashflow and some without. If all
    // were known or none were, the comparison above would prove little.
    int64_t known = 0;
    for (const json& group : narrow[1]["cashflow"]["groups"]) known += group["known_decisions"].get<int64_t>();
    EXPECT_GT(known, 0);
    EXPECT_LT(known, narrow[1]["coverage"]["decisions"].get<int64_t>());

    // Without its update trigger the narrow rows fall behind; opening the
    // file again makes them anew and puts the trigger back.
    exec("UPDATE participant_facts SET net=net+1");
    EXPECT_GT(behind(), 0);
    // Outside a transaction a savepoint opens one, and releasing it commits, so the rows and the
    // trigger come back together.
    exec("SAVEPOINT install");
    reads::install(db());
    exec("RELEASE install");
    EXPECT_TRUE(reads::ready(db()));
    EXPECT_EQ(behind(), 0);
    exec("BEGIN");
    qm::rebuild::rebuild_contents(db(), "test");
    exec("COMMIT");
    EXPECT_EQ(behind(), 0);
    // The comparison above works on sets and would miss a narrow row stored twice; the plain count
    // would not. It is held against participant_facts and not against a fixed number, because a
    // rebuild writes those rows again.
    EXPECT_EQ(db().query_int64("SELECT count(*) FROM participant_cashflow_reads"),
              db().query_int64("SELECT count(*) FROM participant_facts"));
}

TEST_F(ResearchReport, AHitPopulationNarrowsTheRowsButNotTheContextRate) {
    import_decisions();
    const json all = report(params());
    for (const bool only : {false, true}) {
        const json hits = report(params({{"population", "hits"}, {"dimension_only", only}}));
        // Only the raises are rows; the context rate still counts every decision.
        EXPECT_EQ(hits["coverage"]["decisions"], all["counts"]["hits"]) << only;
        // Strictly fewer, so the test cannot pass with a population that was left unchanged.
        EXPECT_LT(hits["coverage"]["decisions"].get<int64_t>(), all["coverage"]["decisions"].get<int64_t>());
        EXPECT_EQ(hits["context_counts"]["opportunities"], all["coverage"]["decisions"]) << only;
        EXPECT_EQ(hits["context_counts"]["hits"], all["counts"]["hits"]) << only;
        EXPECT_EQ(hits["counts"], all["counts"]) << only;
        EXPECT_EQ(hits["population"], "hits");
        // Each row of this population is a hit, so in each group the two counts must be equal.
        for (const json& group : entry(hits, "holding")["groups"]) EXPECT_EQ(group["decisions"], group["hit_anchors"]);
    }
}

TEST_F(ResearchReport, TheSelectedFormLoadsOnlyItsDimensionAndAgreesWithTheFullForm) {
    import_decisions();
    set_holdings("printf('h%d',rowid%7)");
    const json full = report(params({{"dimension", "holding"}}));
    // The flag is sent as the text "1" here, where other tests send a boolean; the answer gives it
    // back as true.
    const json only = report(params({{"dimension", "holding"}, {"dimension_only", "1"}}));
    EXPECT_FALSE(full.contains("dimension_only"));
    EXPECT_EQ(only["dimension_only"], true);
    ASSERT_EQ(only["dimensions"].size(), full["dimensions"].size());
    // The selected form still lists all the dimensions. For those not loaded the totals are null
    // and not zero, so a reader can tell a dimension that was not counted from an empty one.
    for (const json& item : only["dimensions"]) {
        if (item["id"] == "holding") {
            EXPECT_EQ(item["loaded"], true);
            EXPECT_EQ(item["groups"], entry(full, "holding")["groups"]);
            continue;
        }
        EXPECT_EQ(item["loaded"], false) << item["id"];
        EXPECT_TRUE(item["groups"].empty()) << item["id"];
        EXPECT_TRUE(item["total_groups"].is_null()) << item["id"];
        EXPECT_TRUE(item["truncated"].is_null()) << item["id"];
    }
    for (const json& item : full["dimensions"]) EXPECT_FALSE(item.contains("loaded"));
    // These parts do not depend on the other dimensions and must be the same in both forms, the
    // outcomes and the cashflow for the selected dimension included.
    for (const char* key : {"counts", "context_counts", "coverage", "outcomes", "outcomes_truncated", "cashflow"}) {
        EXPECT_EQ(only[key], full[key]) << key;
    }
    // Guards the comparison above against agreeing on two empty lists.
    EXPECT_FALSE(full["cashflow"]["groups"].empty());
    EXPECT_FALSE(full["outcomes"].empty());
}

TEST_F(ResearchReport, ThePacketCarriesItsPinsAndBoundaries) {
    import_decisions();
    const json plain = report(params());
    EXPECT_EQ(plain["schema_version"], 1);
    EXPECT_EQ(plain["projection_version"], 3);
    EXPECT_EQ(plain["definition_hash"], plain["definition_digest"]);
    // The hash is taken again from the definition inside the packet, so a reader can check the
    // packet by itself.
    EXPECT_EQ(plain["definition_hash"], qm::hud_manifest::canonical_hash(plain["definition"]));
    EXPECT_EQ(plain["outcome_dimension"], "holding");
    ASSERT_EQ(plain["boundaries"].size(), 11u);
    EXPECT_EQ(plain["boundaries"][3], qm::research_report::VERSUS_AGGRESSOR);
    EXPECT_NE(plain["boundaries"][1].get<std::string>().find("actor\u2019s position"), std::string::npos);
    // The range starts at 0 and has null for its upper end, which leaves it open above.
    const json live = report(params({{"opponent_basis", "live"},
                                     {"numeric_constraints",
                                      json::array({{{"field", "call_pot_percent"}, {"lower_bps", 0}, {"upper_bps", nullptr}}})}}));
    EXPECT_EQ(live["schema_version"], 2);
    // The opponent basis changes the text at index 3 in place, while the numeric range adds one at
    // the end: 11 texts become 12, the new one at index 11.
    ASSERT_EQ(live["boundaries"].size(), 12u);
    EXPECT_EQ(live["boundaries"][3], qm::research_report::VERSUS_LIVE);
    EXPECT_EQ(live["boundaries"][11], qm::research_report::NUMERIC_RANGES);
    const json& numeric = live["numeric_coverage"];
    // A decision whose value for the range is not available is still counted, so the two parts add
    // up to the total.
    EXPECT_EQ(numeric["total_decisions"].get<int64_t>(),
              numeric["known_decisions"].get<int64_t>() + numeric["unavailable_decisions"].get<int64_t>());
    EXPECT_GT(numeric["total_decisions"].get<int64_t>(), 0);
    EXPECT_FALSE(plain.contains("numeric_coverage"));
}

// ---- real histories --------------------------------------------------------

class ResearchReportOracle : public qm::testing::ResearchStore {};

TEST_F(ResearchReportOracle, CountsGroupsAndMoneyAgreeWithIndependentReads) {
    // Without the shared files there is nothing to compare, and the test is skipped instead of
    // passing on an empty store.
    if (qm::testing::import_shared_stars(*store) == 0) GTEST_SKIP() << "shared PokerStars fixtures are absent";
    qm::analytics::Analytics engine(db());
    const json evaluated = qm::statistic_evaluation::evaluate(engine, "vpip", nullptr);
    StatResearch research(db());
    // The selected dimension gets a limit of 100, so its groups can be checked whole further down.
    const json full = json(qm::research_report::report(research, {{"statistic_id", "vpip"}, {"version", 1},
                                                                  {"dimension", "aggressor_position"},
                                                                  {"group_limit", 100}}));
    EXPECT_EQ(full["counts"]["opportunities"], evaluated["opportunities"]);
    EXPECT_EQ(full["counts"]["hits"], evaluated["hits"]);
    EXPECT_EQ(full["counts"]["value"], evaluated["value"]);
    const int64_t decisions = full["coverage"]["decisions"].get<int64_t>();
    ASSERT_GT(decisions, 100);
    int checked = 0;
    for (const json& item : full["dimensions"]) {
        // A truncated list leaves groups out and could not add up to the coverage. In the other
        // dimensions each decision falls into one group, so the sums must match.
        if (item["truncated"] == true) continue;
        int64_t sum = 0;
        for (const json& group : item["groups"]) sum += group["decisions"].get<int64_t>();
        EXPECT_EQ(sum, decisions) << item["id"];
        ++checked;
    }
    // Makes sure that the loop did not skip most of the dimensions.
    EXPECT_GT(checked, 10);

    // Aggressor positions in first-round order, whatever their counts.
    const json& positions = entry(full, "aggressor_position");
    // The order check compares neighbours and needs several positions to mean anything.
    ASSERT_GT(positions["groups"].size(), 2u);
    ASSERT_EQ(positions["truncated"], false);
    for (std::size_t i = 1; i < positions["groups"].size(); ++i) {
        const std::string a = positions["groups"][i - 1]["bucket"], b = positions["groups"][i]["bucket"];
        EXPECT_LT(qm::facts::position_key(a), qm::facts::position_key(b)) << a << " " << b;
    }

    // Each outcome is the distinct player-hands of its bucket in one money
    // scope, summed within that scope only.
    using Scope = std::tuple<std::string, std::string, std::string>;  // bucket, currency, room
    std::map<Scope, std::pair<int64_t, int64_t>> expected;
    // The prepared SQL defines the rows as research, and the query is appended to it with the same
    // arguments. The inner DISTINCT folds the decisions of one player-hand in a bucket into one
    // row: two decisions in a hand with a net of -50 add -50, not -100.
    for (const auto& row : research.rows(
             research.prepare({{"statistic_id", "vpip"}, {"version", 1}}).sql +
                 " SELECT aggressor_position AS bucket,currency,room,COUNT(*) AS n,SUM(net) AS net FROM (SELECT DISTINCT "
                 "aggressor_position,hand_row_id,player,room,family,variant,ruleset_id,betting,game_kind,"
                 "tournament_id,currency,unit_scale,net FROM research) GROUP BY aggressor_position,currency,room",
             research.prepare({{"statistic_id", "vpip"}, {"version", 1}}).args)) {
        expected[{qm::testing::text_of(row.at("bucket")), qm::testing::text_of(row.at("currency")),
                  qm::testing::text_of(row.at("room"))}] = {qm::testing::int_of(row.at("n")),
                                                            qm::testing::int_of(row.at("net"))};
    }
    ASSERT_FALSE(full["outcomes"].empty());
    ASSERT_EQ(full["outcomes_truncated"], false);
    std::map<Scope, std::pair<int64_t, int64_t>> found;
    for (const json& row : full["outcomes"]) {
        // A null currency gets the spelling used for the keys of the expected map, so that both
        // maps can meet. The entry starts at zero, and the sums below allow several outcome rows
        // to share one scope.
        auto& [hands, net] = found[{row["bucket"].get<std::string>(),
                                    row["currency"].is_null() ? "<null>" : row["currency"].get<std::string>(),
                                    row["room"].get<std::string>()}];
        hands += row["player_hands"].get<int64_t>();
        net += row["net"].get<int64_t>();
    }
    // Comparing the whole maps also catches a scope that is found on one side only.
    EXPECT_EQ(found, expected);
}

}  // namespace research_report_test
