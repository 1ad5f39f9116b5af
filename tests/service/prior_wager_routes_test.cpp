// GET "/api/stat-research/prior-wager-status" through a running backend: the
// retained-price capability of the selected database and its generation.

#include <gtest/gtest.h>

#include <string>

#include "quill_mark/projections/causal_wager_projection.hpp"
#include "service/bootstrap_fixture.hpp"

using nlohmann::json;
using qm::testing::HttpReply;

namespace {

class PriorWagerStatus : public ::testing::Test {
protected:
    void SetUp() override {
        backend.start();
        ASSERT_TRUE(backend.wait_for_state("ready"));
    }
    qm::store::Store& store() { return backend.bootstrap->app()->store_of("user"); }
    HttpReply request(const std::string& method, const std::string& query, const std::string& body = "") {
        return qm::testing::http_request(backend.port(), method, "/api/stat-research/prior-wager-status" + query,
                                         {{"Content-Type", "application/json"}}, body);
    }
    qm::testing::RunningBackend backend;
};

TEST_F(PriorWagerStatus, AnswersTheCapabilityAndGenerationOfTheSelectedDatabase) {
    const std::string epoch = store().database_epoch;
    const HttpReply reply = request("GET", "?expected_dataset=user&expected_database_epoch=" + epoch);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json packet = json::parse(reply.body);
    EXPECT_EQ(packet["kind"], "prior_wager_status");
    EXPECT_EQ(packet["available"], true);
    EXPECT_EQ(packet["basis"], "causal_retained_price_v1");
    EXPECT_EQ(packet["dataset"], "user");
    EXPECT_EQ(packet["database_epoch"], epoch);
    std::string generation;
    {
        std::lock_guard guard(store().lock);
        generation = qm::causal_wager_projection::generation(*store().db);
    }
    EXPECT_EQ(packet["causal_wager_generation"], generation);

    const struct {
        std::string method, query;
        int status;
        std::string error;
    } cases[] = {
        {"POST", "", 404, "Unknown API endpoint"},
        {"GET", "", 400, "This report requires the selected database and current database epoch"},
        {"GET", "?expected_dataset=user&expected_database_epoch=" + epoch + "&player=Ann", 400,
         "Prior4 capability requires the selected database and epoch"},
    };
    for (const auto& c : cases) {
        const HttpReply refused = request(
            c.method, c.query,
            c.method == "POST" ? R"({"expected_dataset":"user","expected_database_epoch":")" + epoch + "\"}" : "");
        EXPECT_EQ(refused.status, c.status) << c.method << c.query << " " << refused.body;
        if (refused.status == c.status) {
            EXPECT_EQ(refused.error(), c.error) << c.method << c.query;
        }
    }
}

// Holding reads over 256 KiB must use the newer transport; the rule is
// applied to the parsed body before any route is chosen.
TEST_F(PriorWagerStatus, LegacyHoldingReadsKeepTheirByteBudget) {
    const auto post = [&](const std::string& path, std::size_t pad, bool newer) {
        json body = {{"expected_dataset", "user"}, {"pad", std::string(pad, 'x')}};
        if (newer) body["question"] = {{"decision_context", {{"schema_version", 10}, {"prior_line", nullptr}}}};
        return qm::testing::http_request(backend.port(), "POST", path, {{"Content-Type", "application/json"}},
                                         body.dump());
    };
    const std::string LEGACY = "Legacy Research requests retain their 256 KiB byte budget";
    const struct {
        const char* path;
        std::size_t pad;
        bool newer;
        bool refused;
    } cases[] = {
        {"/api/stat-research/prior-wager-proof", 300000, false, true},
        {"/api/statistics/research-comparison", 300000, false, true},
        {"/api/stat-research/prior-holdings", 300000, false, true},
        {"/api/stat-research/prior-wager-proof", 300000, true, false},
        {"/api/stat-research/prior-wager-proof", 200000, false, false},
        {"/api/stat-research/opponent-group-proof", 300000, false, false},
    };
    for (const auto& c : cases) {
        const HttpReply reply = post(c.path, c.pad, c.newer);
        const bool legacy = reply.status == 400 && reply.error() == LEGACY;
        EXPECT_EQ(legacy, c.refused) << c.path << " " << c.pad << " " << reply.status << " "
                                     << reply.body.substr(0, 200);
    }
}

}  // namespace
