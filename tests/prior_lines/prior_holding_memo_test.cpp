// The earlier-holding SQL function: its answer text, and its memo, which
// classifies each distinct snapshot once per compiled statement within its
// entry and byte bounds.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/prior_lines/prior_holding.hpp"

namespace qm {
namespace {

// A classifier that knows every snapshot as its own text and counts calls
// per snapshot.
struct CountingClassifier {
    std::map<std::string, int> calls;

    prior_holding::Classify function() {
        return [this](std::string_view context, std::string_view, std::string_view, std::string_view) {
            ++calls[std::string(context.substr(0, 32))];
            return holding_composition::Summary{"known", "Pair \u00b7 " + std::string(context.substr(0, 16))};
        };
    }
    int total() const {
        int sum = 0;
        for (const auto& [context, count] : calls) sum += count;
        return sum;
    }
};

struct MemoFixture : ::testing::Test {
    core::Connection db{":memory:"};
    CountingClassifier classifier;

    void SetUp() override { prior_holding::register_function(db, classifier.function()); }

    std::string call(const std::string& token, const std::string& context) {
        auto statement =
            db.prepare("SELECT quillmark_prior_holding_v1(?,?,'draw','five_card_draw','legacy.five_card_draw.v1')");
        statement.bind(1, token).bind(2, context);
        EXPECT_TRUE(statement.step());
        return statement.column_text(0);
    }
};

std::string snapshot(int i) { return "snapshot-" + std::to_string(1000 + i); }

TEST(PriorHoldingFunction, AnswersStateAndBucketAsCompactText) {
    core::Connection db(":memory:");
    prior_holding::register_function(db);
    // The real classifier: a snapshot that is not a map is not known.
    const auto unknown = db.query_text(
        "SELECT quillmark_prior_holding_v1('t','not a map','draw','five_card_draw','legacy.five_card_draw.v1')");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->rfind("{\"state\":\"", 0), 0u) << *unknown;
    EXPECT_NE(unknown->find("\",\"bucket\":null}"), std::string::npos) << *unknown;
    EXPECT_EQ(unknown->find("known\""), std::string::npos) << *unknown;

    CountingClassifier counting;
    prior_holding::register_function(db, counting.function());
    EXPECT_EQ(db.query_text("SELECT quillmark_prior_holding_v1('t','abcdefgh','draw','v','r')"),
              "{\"state\":\"known\",\"bucket\":\"Pair \u00b7 abcdefgh\"}");
}

TEST_F(MemoFixture, EachDistinctSnapshotIsClassifiedOncePerStatement) {
    db.exec(
        "CREATE TABLE snapshots(context TEXT); WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n "
        "WHERE i<299) INSERT INTO snapshots SELECT 'context-' || (i % 3) FROM n");
    const auto distinct = db.query_int64(
        "SELECT COUNT(DISTINCT quillmark_prior_holding_v1('token-1',context,'draw','five_card_draw',"
        "'legacy.five_card_draw.v1')) FROM snapshots");
    EXPECT_EQ(distinct, 3);
    EXPECT_EQ(classifier.total(), 3);
    EXPECT_EQ(classifier.calls["context-1"], 1);
}

TEST_F(MemoFixture, ANewTokenEmptiesTheMemo) {
    call("token-1", snapshot(0));
    call("token-1", snapshot(0));
    EXPECT_EQ(classifier.calls[snapshot(0)], 1);
    call("token-2", snapshot(0));
    call("token-2", snapshot(0));
    EXPECT_EQ(classifier.calls[snapshot(0)], 2);
    // Back to the first token: its entries were dropped when the second came.
    call("token-1", snapshot(0));
    EXPECT_EQ(classifier.calls[snapshot(0)], 3);
}

TEST_F(MemoFixture, The129thSnapshotEvictsTheLeastRecentlyUsed) {
    for (int i = 0; i < 128; ++i) call("t", snapshot(i));
    call("t", snapshot(0));  // a hit: snapshot 1 is now the least recent
    EXPECT_EQ(classifier.total(), 128);
    call("t", snapshot(128));
    EXPECT_EQ(classifier.total(), 129);
    call("t", snapshot(0));
    EXPECT_EQ(classifier.calls[snapshot(0)], 1);
    call("t", snapshot(1));
    EXPECT_EQ(classifier.calls[snapshot(1)], 2);
    for (int i = 3; i < 128; ++i) call("t", snapshot(i));
    EXPECT_EQ(classifier.total(), 130);
}

TEST_F(MemoFixture, TheByteBoundEvictsAndACostlierResultIsNotStored) {
    const std::size_t limit = prior_holding::MAX_MEMO_BYTES;
    // Over the bound on its own: answered every time, never stored.
    const std::string huge = "huge-" + std::string(limit, 'x');
    EXPECT_EQ(call("t", huge), call("t", huge));
    EXPECT_EQ(classifier.calls[huge.substr(0, 32)], 2);

    // Three snapshots of 40% of the bound: the third evicts the first only.
    const auto big = [&](char c) { return std::string(1, c) + std::string(limit * 2 / 5, c); };
    call("t", big('a'));
    call("t", big('b'));
    call("t", big('c'));
    call("t", big('b'));
    call("t", big('c'));
    EXPECT_EQ(classifier.calls[big('b').substr(0, 32)], 1);
    EXPECT_EQ(classifier.calls[big('c').substr(0, 32)], 1);
    call("t", big('a'));
    EXPECT_EQ(classifier.calls[big('a').substr(0, 32)], 2);
}

}  // namespace
}  // namespace qm
