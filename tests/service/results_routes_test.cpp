// The results and stakes routes through a running backend: their database
// context, the epoch they answer with, and a group's selector carried back
// in a query string.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>

#include "service/bootstrap_fixture.hpp"
#include "support/stars_hands.hpp"

using nlohmann::json;
using qm::testing::HttpReply;

namespace {

std::string query_text(const std::string& text) {
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
            out += static_cast<char>(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        }
    }
    return out;
}

class ResultsRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        backend.start();
        ASSERT_TRUE(backend.wait_for_state("ready"));
        auto& user = backend.bootstrap->app()->store_of("user");
        const std::string hero = "Dealt to p2 [2c 3d 4h 5s 7c]\n";
        const std::string text =
            qm::testing::stars_fold_hand("1001", hero) + "\n\n" + qm::testing::stars_fold_hand("1002", hero);
        ASSERT_EQ(user.import_text(text, "two.txt").to_json()["imported"], 2);
        epoch = user.database_epoch;
    }

    HttpReply get(const std::string& target) { return qm::testing::http_request(backend.port(), "GET", target); }
    std::string context() const { return "expected_dataset=user&expected_database_epoch=" + epoch; }

    qm::testing::RunningBackend backend;
    std::string epoch;
};

TEST_F(ResultsRoutes, AnswerWithTheirContextAndRefuseWithout) {
    const HttpReply report = get("/api/results?" + context());
    ASSERT_EQ(report.status, 200) << report.body;
    EXPECT_EQ(report.json()["database_epoch"], epoch);
    ASSERT_EQ(report.json()["total"], 1);
    const json group = report.json()["groups"][0]["group"];

    const HttpReply page = get("/api/results/hands?" + context() + "&group=" + query_text(group.dump()));
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(page.json()["total"], 2);
    EXPECT_EQ(page.json()["database_epoch"], epoch);

    const HttpReply stakes = get("/api/stakes?" + context());
    ASSERT_EQ(stakes.status, 200) << stakes.body;
    EXPECT_EQ(stakes.json()["total"], 1);
    EXPECT_EQ(get("/api/results?by=stakes&" + context()).json()["total"], 1);

    for (const char* path : {"/api/results", "/api/results/hands", "/api/stakes"}) {
        const HttpReply refused = get(std::string(path) + "?expected_dataset=user");
        EXPECT_EQ(refused.status, 400) << path;
        EXPECT_EQ(refused.error(), "This report requires the selected database and current database epoch");
        const HttpReply other = get(std::string(path) + "?expected_dataset=user&expected_database_epoch=" +
                                    std::string(32, '0'));
        EXPECT_EQ(other.status, 409) << path;
    }
    const HttpReply bad = get("/api/results?by=seat&" + context());
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.error(), "Results by must be position, blind or stakes");
}

}  // namespace
