// The research report through a running backend: GET and POST on the
// snapshot road with the database context, the holding rule of a POST body,
// the legacy byte budget, and a stale context refused before any read.

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "quill_mark/storage/hud_manifest.hpp"
#include "service/bootstrap_fixture.hpp"

using nlohmann::json;
using qm::testing::HttpReply;

namespace {

// Drives the single-population research report and its sample page over HTTP, with a backend
// started for every test. Requests carry the dataset name and the epoch read from the running
// store; the tests then alter or drop one part and compare the status and message. No hands are
// imported, so accepted requests answer with zero counts. The connected-selection test first saves
// a statistic through the API, because its query needs the hash of the definition that comes back.
constexpr const char* RESEARCH_REPORT_PATH = "/api/statistics/research";

class ResearchHttp : public ::testing::Test {
protected:
    void SetUp() override {
        backend.start();
        ASSERT_TRUE(backend.wait_for_state("ready"));
    }
    // Read from the live store on each call, since a request whose epoch does not match is
    // answered with 409.
    std::string epoch() { return backend.bootstrap->app()->store_of("user").database_epoch; }
    // The query is appended as it stands, so a caller must encode reserved characters first, as
    // the connected selection does with encoded().
    HttpReply get(const std::string& query) {
        return qm::testing::http_request(backend.port(), "GET", std::string(RESEARCH_REPORT_PATH) + "?" + query);
    }
    HttpReply post(const std::string& body) {
        return qm::testing::http_request(backend.port(), "POST", RESEARCH_REPORT_PATH, {{"Content-Type", "application/json"}}, body);
    }
    // Holds a valid database context but no holding selector. A POST of this body alone is refused
    // with 400, so tests add the field they want to examine.
    json question() {
        return {{"statistic_id", "vpip"}, {"version", 1}, {"expected_dataset", "user"},
                {"expected_database_epoch", epoch()}};
    }
    qm::testing::RunningBackend backend;
};

TEST_F(ResearchHttp, TheReportAnswersOnTheSnapshotRoad) {
    const std::string context = "statistic_id=vpip&version=1&expected_dataset=user&expected_database_epoch=" + epoch();
    const HttpReply answered = get(context + "&dimension_only=1");
    ASSERT_EQ(answered.status, 200) << answered.body.substr(0, 400);
    const json report = answered.json();
    EXPECT_EQ(report["database_epoch"], epoch());
    // An empty database is a valid population: the report answers 200 with zero opportunities
    // instead of an error.
    EXPECT_EQ(report["counts"]["opportunities"], 0);
    // The query sends the flag as 1 and the report gives it back as a JSON boolean.
    EXPECT_EQ(report["dimension_only"], true);
    EXPECT_EQ(report["outcome_dimension"], "holding");
    for (const auto& [key, value] : report.items()) EXPECT_FALSE(key.starts_with("_")) << key;

    // Every case spoils one thing in an otherwise good query. The stale case is written out in
    // full because context already holds an epoch, and appending another would send the key twice.
    const struct {
        const char* name;
        std::string query;
        int status;
        std::string error;
    } cases[] = {
        {"an unknown key", context + "&colour=red", 400, "Unknown research parameters: colour"},
        {"no context", "statistic_id=vpip&version=1", 400,
         "This report requires the selected database and current database epoch"},
        {"a stale epoch", "statistic_id=vpip&version=1&expected_dataset=user&expected_database_epoch=" +
                              std::string(32, '0'),
         409, "The report belongs to a different database. Refresh before continuing."},
    };
    for (const auto& c : cases) {
        const HttpReply reply = get(c.query);
        EXPECT_EQ(reply.status, c.status) << c.name << " " << reply.body.substr(0, 300);
        // The message is compared only when the status is right, so one wrong reply gives one
        // failure, and the loop still goes on to the remaining cases.
        if (reply.status == c.status) {
            EXPECT_EQ(reply.error(), c.error) << c.name;
        }
    }
}

// The sample page shares the report's route checks and road.
TEST_F(ResearchHttp, TheSamplePageAnswersOnTheSnapshotRoad) {
    // get() is tied to the report path, so the requests to the page are built by hand here.
    const std::string hands = std::string(RESEARCH_REPORT_PATH) + "/hands";
    const std::string context = "statistic_id=vpip&version=1&expected_dataset=user&expected_database_epoch=" + epoch();
    const HttpReply answered = qm::testing::http_request(backend.port(), "GET", hands + "?" + context + "&limit=25");
    ASSERT_EQ(answered.status, 200) << answered.body.substr(0, 400);
    const json page = answered.json();
    EXPECT_EQ(page["database_epoch"], epoch());
    EXPECT_EQ(page["total"], 0);
    // No matches must give an empty array, not null or a missing key.
    EXPECT_EQ(page["hands"], json::array());
    for (const auto& [key, value] : page.items()) EXPECT_FALSE(key.starts_with("_")) << key;

    const HttpReply unknown = qm::testing::http_request(backend.port(), "GET", hands + "?" + context + "&colour=red");
    EXPECT_EQ(unknown.status, 400) << unknown.body;
    EXPECT_EQ(unknown.error(), "Unknown research parameters: colour");
    // The body has a valid context, so what is refused is the lack of a holding selector, with the
    // same text as on the report path.
    const HttpReply plain = qm::testing::http_request(backend.port(), "POST", hands,
                                                      {{"Content-Type", "application/json"}}, question().dump());
    EXPECT_EQ(plain.status, 400) << plain.body;
    EXPECT_EQ(plain.error(),
              "POST holding research requires an explicit holding selector or versioned earlier-holding condition");
    const HttpReply stale = qm::testing::http_request(
        backend.port(), "GET",
        hands + "?statistic_id=vpip&version=1&expected_dataset=user&expected_database_epoch=" + std::string(32, '0'));
    EXPECT_EQ(stale.status, 409) << stale.body;
}

TEST_F(ResearchHttp, APostIsAHoldingQuestionWithinItsBudget) {
    const HttpReply plain = post(question().dump());
    EXPECT_EQ(plain.status, 400) << plain.body;
    EXPECT_EQ(plain.error(),
              "POST holding research requires an explicit holding selector or versioned earlier-holding condition");

    // A holding selector passes the rule; the engine answers for itself.
    json grouped = question();
    // The value is deliberately meaningless. The reply is still 400, so the status cannot show
    // which check refused; only the different message proves that the holding rule was passed.
    grouped["holding_group"] = "not a group";
    const HttpReply admitted = post(grouped.dump());
    EXPECT_EQ(admitted.status, 400) << admitted.body;
    EXPECT_NE(admitted.error(),
              "POST holding research requires an explicit holding selector or versioned earlier-holding condition");

    // Over 256 KiB without the newer transport.
    json large = grouped;
    // 256 KiB is 262,144 bytes, so 300,000 characters exceed it whatever the other fields add. The
    // meaningless group is still in the body, yet the budget message is the one returned, so size
    // is judged before the group's value.
    large["group_search"] = std::string(300000, 'x');
    const HttpReply legacy = post(large.dump());
    EXPECT_EQ(legacy.status, 400) << legacy.body.substr(0, 300);
    EXPECT_EQ(legacy.error(), "Legacy Research requests retain their 256 KiB byte budget");

    // This body also keeps the meaningless group; getting 409 instead of 400 shows that the epoch
    // is checked ahead of it.
    json stale = grouped;
    stale["expected_database_epoch"] = std::string(32, '0');
    EXPECT_EQ(post(stale.dump()).status, 409);
}

// Query text as a browser sends it: every byte outside the unreserved set
// percent-encoded.
std::string encoded(const std::string& text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    // Bytes are read as unsigned because std::isalnum is undefined for negative values other than
    // EOF, and because a negative value shifted right would index outside HEX.
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // The high four bits give the first digit and the low four the second: '{' is 0x7B, so
            // 7 and 11 pick '7' and 'B' and the output is %7B.
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

TEST_F(ResearchHttp, AConnectedSelectionAnswersItsPanels) {
    // The id is chosen here so that the query below can name the statistic, together with version
    // 1, without reading them from the reply.
    const HttpReply saved = qm::testing::http_request(
        backend.port(), "POST", "/api/definitions", {{"Content-Type", "application/json"}},
        json{{"id", "every_decision"},
             {"name", "Every decision"},
             {"source", "decision"},
             {"families", {"draw"}},
             {"opportunity", {{"field", "kind"}, {"op", "ne"}, {"value", "none"}}},
             {"hit", {{"field", "kind"}, {"op", "eq"}, {"value", "raise"}}}}
            .dump());
    ASSERT_EQ(saved.status, 200) << saved.body;
    const std::string selection =
        R"({"schema_version":1,"population":"hits","path":[{"dimension":"action","bucket":"bet"}]})";
    // The player is left out on purpose. The same string serves the accepted request, which
    // appends one, and the refused request, which does not, so the player is their only
    // difference. The selection is JSON text and must be encoded to survive in a query string.
    const std::string game = "statistic_id=every_decision&version=1&expected_dataset=user&expected_database_epoch=" +
                             epoch() +
                             "&room=PokerStars&family=draw&variant=deuce_triple&ruleset_id=legacy.deuce_triple.v1"
                             "&currency=USD&unit_scale=100&betting=limit&game_kind=cash&analysis_selection=" +
                             encoded(selection) + "&expected_definition_hash=" +
                             qm::hud_manifest::canonical_hash(saved.json()["definition"]);
    const HttpReply answered = get(game + "&player=Dee");
    ASSERT_EQ(answered.status, 200) << answered.body.substr(0, 400);
    const json report = answered.json();
    EXPECT_EQ(report["spot_analysis_supported"], true);
    const json& spot = report["spot_analysis"];
    // A literal hash pins how the selection is hashed, so a change to the selection text or to the
    // hashing can break this line.
    EXPECT_EQ(spot["selection_hash"], "8e1b2130f3fd753c21ae7642d6251b9715fb4d44afaaa5a6498f0afbc8bc354f");
    EXPECT_EQ(spot["coverage"]["decisions"], 0);
    // The panels are present in full even though no decision was counted.
    EXPECT_EQ(spot["facets"].size(), 8u);
    EXPECT_EQ(spot["boundaries"].size(), 7u);
    for (const auto& [key, value] : report.items()) EXPECT_FALSE(key.starts_with("_")) << key;

    // One account or one frozen group: without a player the question is
    // refused before any panel is read.
    const HttpReply unanchored = get(game);
    EXPECT_EQ(unanchored.status, 400) << unanchored.body.substr(0, 300);
    EXPECT_EQ(unanchored.error(),
              "Connected spot analysis requires one exact historical pure-draw account or frozen group and a "
              "certified causal percentage question; HUD, shown holdings and unanchored hand statistics are not "
              "supported");

    // A later-schema POST is judged by the connected selection's own
    // admission, not by the holding-selector rule.
    json navigation = question();
    // Without this field the body would be the plain question that the holding rule refuses. The
    // stages are empty and the reply is still 400, so the test fixes only which message must not
    // appear and leaves the actual one open.
    navigation["analysis_selection"] = {{"schema_version", 3}, {"population", "hits"}, {"stages", json::array()}};
    const HttpReply walked = post(navigation.dump());
    EXPECT_EQ(walked.status, 400) << walked.body;
    EXPECT_NE(walked.error(),
              "POST holding research requires an explicit holding selector or versioned earlier-holding condition");
}

}  // namespace
