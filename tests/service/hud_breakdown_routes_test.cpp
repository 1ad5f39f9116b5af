// The positional HUD breakdown routes through a running backend: the
// request check before anything else, then the database and HUD context.

#include <gtest/gtest.h>

#include <string>

#include "service/bootstrap_fixture.hpp"

using nlohmann::json;
using qm::testing::HttpReply;

namespace {

class HudBreakdownRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        backend.start();
        ASSERT_TRUE(backend.wait_for_state("ready"));
    }

    std::string epoch() { return backend.bootstrap->app()->store_of("user").database_epoch; }

    json request() {
        return {{"room", "PokerStars"},
                {"family", "draw"},
                {"variant", "five_card_draw"},
                {"ruleset_id", "legacy.five_card_draw.v1"},
                {"betting", "limit"},
                {"game_kind", "cash"},
                {"currency", "USD"},
                {"unit_scale", "100"},
                {"scope", "hud"},
                {"binding_id", "table_" + std::string(32, 'a')},
                {"expected_hud_manifest", std::string(64, 'b')},
                {"expected_dataset", "user"},
                {"expected_database_epoch", epoch()},
                {"player", "Hero"},
                {"profile", ""},
                {"id", "vpip"},
                {"version", "1"},
                {"dimension", "position"}};
    }
    static std::string query(const json& params) {
        std::string out;
        for (const auto& [key, value] : params.items()) {
            out += (out.empty() ? "?" : "&") + key + "=" + value.get<std::string>();
        }
        return out;
    }
    HttpReply get(const std::string& path, const json& params) {
        return qm::testing::http_request(backend.port(), "GET", path + query(params));
    }

    qm::testing::RunningBackend backend;
};

}  // namespace

TEST_F(HudBreakdownRoutes, RefusesBeforeAnyReportAndNamesWhatIsMissing) {
    const std::string summary = "/api/statistics/hud-breakdown";
    const std::string hands = "/api/statistics/hud-breakdown/hands";
    json body = request();
    body["padding"] = std::string(65537, 'x');
    const HttpReply large = backend.post_json(summary, body);
    EXPECT_EQ(large.status, 413);
    EXPECT_EQ(large.json()["error"], "HUD position request exceeds 64 KiB");

    struct Case {
        json change;
        std::string message;
    };
    json no_binding = request();
    no_binding.erase("binding_id");
    json no_dimension = request();
    no_dimension.erase("dimension");
    json live_by_position = request();
    live_by_position["opponent_basis"] = "only_live";
    for (const auto& [params, message] : std::vector<std::pair<json, std::string>>{
             {no_binding, "HUD breakdown requires only its exact HUD authority and positional controls"},
             {no_dimension, "Choose a HUD position breakdown dimension"},
             {live_by_position, "A by-position split does not select an opponent basis"},
         }) {
        for (const HttpReply& reply : {get(summary, params), backend.post_json(summary, params)}) {
            EXPECT_EQ(reply.status, 400) << reply.body;
            EXPECT_EQ(reply.json()["error"], message);
        }
    }
    // The hands page needs its summary pins.
    const HttpReply page = get(hands, request());
    EXPECT_EQ(page.status, 400);
    EXPECT_EQ(page.json()["error"], "HUD position hands require their exact summary and source revision");

    // An admitted request is held to the database context, then told plainly
    // that the breakdown is not available.
    json stale = request();
    stale["expected_database_epoch"] = std::string(32, '0');
    EXPECT_EQ(get(summary, stale).status, 409);
    for (const HttpReply& reply : {get(summary, request()), backend.post_json(summary, request())}) {
        EXPECT_EQ(reply.status, 400) << reply.body;
        EXPECT_EQ(reply.json()["error"], "The HUD position breakdown is not available in this version of Quillmark");
    }
}
