// The spot comparison through a running backend: GET with each control
// once, POST as a holding question within its byte budgets, and a stale
// saved-group source pin refused before any read.

#include <gtest/gtest.h>

#include <string>

#include "quill_mark/service/server_snapshot.hpp"
#include "quill_mark/spots/spot_comparison.hpp"
#include "service/bootstrap_fixture.hpp"
#include "support/error_text.hpp"

using nlohmann::json;
using qm::testing::HttpReply;

namespace {

constexpr const char* SPOT_PATH = "/api/statistics/spot-comparison";
// The plain POST below must be refused with exactly this text, and that is what gives meaning to
// the later check that a POST with a holding selector is refused with some other text.
constexpr const char* HOLDING_RULE =
    "POST holding research requires an explicit holding selector or versioned earlier-holding condition";

class SpotComparisonHttp : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the requests below are sent only
    // to a backend that has reported the ready state.
    void SetUp() override {
        backend.start();
        ASSERT_TRUE(backend.wait_for_state("ready"));
    }
    // Read from the running app on each call, so it is usable only after SetUp has started the
    // backend.
    std::string epoch() { return backend.bootstrap->app()->store_of("user").database_epoch; }
    // The adjacent literals join into the ruleset id legacy.deuce_triple.v1. The result has no
    // leading question mark and no trailing ampersand, so callers extend it with "&name=value",
    // and repeating a name that is already there makes a duplicate control.
    std::string context() {
        return "statistic_id=vpip&version=1&room=PokerStars&player=Hero&variant=deuce_triple&ruleset_id=legacy."
               "deuce_triple.v1&expected_dataset=user&expected_database_epoch=" +
               epoch();
    }
    HttpReply get(const std::string& query) {
        return qm::testing::http_request(backend.port(), "GET", std::string(SPOT_PATH) + "?" + query);
    }
    HttpReply post(const std::string& body) {
        return qm::testing::http_request(backend.port(), "POST", SPOT_PATH, {{"Content-Type", "application/json"}},
                                         body);
    }
    // The same question as context(), but with version as a JSON number. It holds no holding
    // selector on purpose: posted as it is, it must run into HOLDING_RULE, and the tests add a
    // selector to get past that.
    json question() {
        return {{"statistic_id", "vpip"},          {"version", 1},           {"room", "PokerStars"},
                {"player", "Hero"},                {"variant", "deuce_triple"}, {"ruleset_id", "legacy.deuce_triple.v1"},
                {"expected_dataset", "user"},      {"expected_database_epoch", epoch()}};
    }
    // GoogleTest builds a new fixture object for each test, so each test gets its own backend and
    // nothing one test does reaches the next.
    qm::testing::RunningBackend backend;
};

TEST_F(SpotComparisonHttp, GetAnswersTheComparisonWithEachControlOnce) {
    const HttpReply answered = get(context() + "&row_limit=24");
    ASSERT_EQ(answered.status, 200) << answered.body.substr(0, 400);
    const json report = answered.json();
    EXPECT_EQ(report["kind"], "draw_spot_comparison");
    EXPECT_EQ(report["database_epoch"], epoch());
    // The fixture imports no hands, so the comparison is a well-formed report over nothing: status
    // 200 with zero opportunities, not an error.
    EXPECT_EQ(report["totals"]["opportunities"], 0);
    EXPECT_EQ(report["limits"]["row_limit"], 24);
    // Keys with a leading underscore are notes between the report and its publication, such as
    // _group_publication_revision in the last test, and must be gone before the answer reaches a
    // client.
    for (const auto& [key, value] : report.items()) EXPECT_FALSE(key.starts_with("_")) << key;

    // The 400 cases are malformed questions and the 409 cases are well-formed ones whose pins no
    // longer hold. The fixture never saves a group called friends, yet the last case expects the
    // source message, so the source pin has to be compared before a missing group could be
    // reported.
    const struct {
        const char* name;
        std::string query;
        int status;
        std::string error;
    } cases[] = {
        {"a repeated control", context() + "&row_limit=24&row_limit=30", 400,
         "Report controls must occur exactly once: row_limit"},
        {"hits", context() + "&population=hits", 400,
         "Compare actions within one opportunity population, not hits or misses"},
        {"a stale epoch", "statistic_id=vpip&version=1&expected_dataset=user&expected_database_epoch=" +
                              std::string(32, '0'),
         409, "The report belongs to a different database. Refresh before continuing."},
        {"a stale group source", context() + "&alias_id=friends&alias_revision=" + std::string(64, 'a') +
                                     "&expected_source_revision=stale",
         409, "The saved-group source changed; reopen the exact matrix"},
    };
    for (const auto& c : cases) {
        const HttpReply reply = get(c.query);
        EXPECT_EQ(reply.status, c.status) << c.name << " " << reply.body.substr(0, 300);
        // A wrong status has already been reported with the start of its body, so the error text
        // is compared only when the reply is of the expected kind.
        if (reply.status == c.status) {
            EXPECT_EQ(reply.error(), c.error) << c.name;
        }
    }
}

TEST_F(SpotComparisonHttp, APostIsAHoldingQuestionWithinItsBudgets) {
    const HttpReply plain = post(question().dump());
    EXPECT_EQ(plain.status, 400) << plain.body;
    EXPECT_EQ(plain.error(), HOLDING_RULE);

    // A holding selector passes the rule; the comparison answers for itself.
    json grouped = question();
    // The selector is present but its value is invalid, so this request is answered 400 as well.
    // The status cannot tell the two refusals apart; only the message shows that the holding rule
    // was passed.
    grouped["holding_group"] = "not a group";
    const HttpReply admitted = post(grouped.dump());
    EXPECT_EQ(admitted.status, 400) << admitted.body;
    EXPECT_NE(admitted.error(), HOLDING_RULE);

    // Built from the grouped question so that the holding rule cannot be what refuses it. The
    // 300000 characters exceed 256 KiB (262144 bytes) but stay far below the body used in the next
    // request, so the answer is a 400 about the budget and not a 413.
    json large = grouped;
    large["round"] = std::string(300000, 'x');
    const HttpReply legacy = post(large.dump());
    EXPECT_EQ(legacy.status, 400) << legacy.body.substr(0, 300);
    EXPECT_EQ(legacy.error(), "Legacy Research requests retain their 256 KiB byte budget");

    // This is 1024 * 1024 + 1 bytes. Spaces alone are not a JSON document, so a 413 here also
    // shows that the size is judged before the body is parsed.
    const HttpReply oversized = post(std::string(1048577, ' '));
    EXPECT_EQ(oversized.status, 413) << oversized.body.substr(0, 300);
    EXPECT_EQ(oversized.error(), "Holding research request exceeds 256 KiB");
}

// A group source's answer is published only at the read revision it was
// answered at, and only when it names that revision itself.
TEST_F(SpotComparisonHttp, AGroupAnswerFromAnotherRevisionIsNotPublished) {
    qm::store::Store& store = backend.bootstrap->app()->store_of("user");
    const std::string current = store.read_revision();
    // Two values are compared with the store: the pin the answer was read at, and the
    // source_revision the answer itself names. Data without a pin passes untouched. The third case
    // fails on the pin, since the current revision with "-old" appended cannot equal it; the
    // fourth has a good pin but names another revision.
    const struct {
        const char* name;
        nlohmann::ordered_json data;
        bool refused;
    } cases[] = {
        {"no pin", {{"kind", "draw_spot_comparison"}}, false},
        {"the current revision", {{"_group_publication_revision", current}, {"source_revision", current}}, false},
        {"a moved store", {{"_group_publication_revision", current + "-old"}}, true},
        {"an answer of another revision", {{"_group_publication_revision", current}, {"source_revision", "older"}},
         true},
    };
    for (const auto& c : cases) {
        const std::string text = qm::testing::error_text([&] { qm::server::check_group_revision(store, c.data); });
        EXPECT_EQ(text, c.refused ? "The saved-group source changed while it was read; reopen the exact matrix"
                                  : "(no error)")
            << c.name;
    }
    // The loop compares only the message text. This repeats the moved-store case, index 2, to fix
    // the exception type as well.
    EXPECT_THROW(qm::server::check_group_revision(store, cases[2].data), qm::spot_comparison::SpotComparisonConflict);
}

}  // namespace
