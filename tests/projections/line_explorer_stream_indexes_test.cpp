// The line explorer reads the choice streams through their two read indexes
// (every compared field in event order; the rows that are no readable
// choice) where the file has them. A file without them must give the same
// reports, damaged streams included.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "projections/line_explorer_fixture.hpp"
#include "quill_mark/lines/line_explorer.hpp"
#include "quill_mark/lines/line_explorer_details.hpp"

namespace line_explorer_stream_indexes_test {

using nlohmann::json;
namespace lx = qm::line_explorer;
using qm::testing::lines::action;
using qm::testing::lines::context;
using qm::testing::lines::step;

class LineExplorerStreamIndexes : public qm::testing::lines::LineExplorerStore {
protected:
    std::string plan(const std::string& sql, const std::vector<qm::core::SqlValue>& binds) {
        auto statement = store->db->prepare("EXPLAIN QUERY PLAN " + sql);
        for (std::size_t i = 0; i < binds.size(); ++i) statement.bind(static_cast<int>(i) + 1, binds[i]);
        std::string out;
        while (statement.step()) out += statement.column_text(3) + "\n";
        return out;
    }

    static json selection(const json& at, const char* cohort) {
        return {{"context", at}, {"action", nullptr}, {"cohort", cohort}, {"limit", 10}, {"offset", 0}};
    }
};

const json BTN = context("BTN", "positive");

TEST_F(LineExplorerStreamIndexes, ReportsMatchAFileWithoutThem) {
    // One stream without its header (pending), one whose decision row
    // disagrees with it, and one whose round is out of range on both sides
    // alike, so that only the test of readable choices refuses it.
    store->db->exec("DELETE FROM line_prefix_hands WHERE hand_row_id=" + std::to_string(hand("7001")));
    unsealed("UPDATE decision_facts SET amount=amount+1 WHERE kind='raise' AND hand_row_id=" +
             std::to_string(hand("7003")));
    const std::string last = "(SELECT max(event_index) FROM line_prefix_events WHERE hand_row_id=" +
                             std::to_string(hand("7004")) + ")";
    for (const char* table : {"line_prefix_events", "decision_facts"}) {
        unsealed("UPDATE " + std::string(table) + " SET phase=7 WHERE hand_row_id=" + std::to_string(hand("7004")) +
                 " AND event_index=" + last);
    }
    const std::vector<Case> cases = {
        {"empty path", body()},
        {"two steps", body({step(action(BTN, "call")), step(action(context("SB", "positive"), "call"))})},
        {"page of the first node", body(json::array(), false, selection(BTN, "all"))},
        {"details of the first node", body(json::array(), false, selection(BTN, "selected")), true},
    };
    ASSERT_TRUE(lx::has_stream_indexes(*store->db));
    const std::vector<std::string> indexed = reports(cases);
    const json coverage = json::parse(indexed[0])["coverage"];
    EXPECT_EQ(coverage["pending_hands"], 1);
    EXPECT_EQ(coverage["unavailable_hands"], 2);
    EXPECT_EQ(coverage["known_hands"], 2);
    for (const auto& report : indexed) EXPECT_FALSE(report.starts_with("refused")) << report;

    store->db->exec("DROP INDEX line_stream_faults");
    EXPECT_FALSE(lx::has_stream_indexes(*store->db));
    store->db->exec("DROP INDEX line_stream_proof");
    const std::vector<std::string> plain = reports(cases);
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(indexed[i], plain[i]) << cases[i].name;
}

// The point of the indexes: the proof and the walk read entries, never the
// wide stream rows, and the readable-choice test seeks its own index.
TEST_F(LineExplorerStreamIndexes, TheProofAndTheWalkReadThem) {
    const json filters = body()["filters"];
    const json members = json::array({{{"room", "PokerStars"}, {"player", "Ann"}}});
    const json path = json::array({step(action(BTN, "call"))});
    const lx::Chain chain = lx::chain_sql(filters, members, path, false, 1, nullptr, json::object(), true, true);
    const std::string read = plan(chain.sql + " SELECT count(*) FROM line_next", chain.binds);
    EXPECT_NE(read.find("COVERING INDEX line_stream_proof"), std::string::npos) << read;
    EXPECT_NE(read.find("INDEX line_stream_faults"), std::string::npos) << read;
    // Every search of the stream rows is answered from an index alone.
    std::size_t at = 0;
    while ((at = read.find("SEARCH e USING", at)) != std::string::npos) {
        const std::string line = read.substr(at, read.find('\n', at) - at);
        EXPECT_TRUE(line.find("COVERING INDEX") != std::string::npos || line.find("line_stream_faults") != std::string::npos)
            << line;
        ++at;
    }
}

// A hand that fails a step is walked no further: the step test (the search
// of the requested step) comes before the search of its next event, on
// either file.
TEST_F(LineExplorerStreamIndexes, TheWalkTestsTheStepBeforeReadingTheNextEvent) {
    const json filters = body()["filters"];
    const json members = json::array({{{"room", "PokerStars"}, {"player", "Ann"}}});
    const json path = json::array({step(action(BTN, "call")), step(action(context("SB", "positive"), "call"))});
    for (const bool indexed : {true, false}) {
        const lx::Chain chain = lx::chain_sql(filters, members, path, false, 1, nullptr, json::object(), true, indexed);
        const std::string read = plan(chain.sql + " SELECT count(*) FROM line_next", chain.binds);
        const std::size_t recursive = read.find("RECURSIVE STEP");
        ASSERT_NE(recursive, std::string::npos) << read;
        const std::size_t requested = read.find("SEARCH q ", recursive);
        const std::size_t next_event = read.find("SEARCH e ", recursive);
        ASSERT_NE(requested, std::string::npos) << read;
        ASSERT_NE(next_event, std::string::npos) << read;
        EXPECT_LT(requested, next_event) << (indexed ? "indexed\n" : "plain\n") << read;
    }
}

}  // namespace line_explorer_stream_indexes_test
