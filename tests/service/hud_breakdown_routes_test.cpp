// The positional HUD breakdown routes through a running backend: the
// request check before anything else, then the database and HUD context,
// then the breakdown and its history page on the report snapshot.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "projections/line_explorer_fixture.hpp"
#include "quill_mark/hud/hud_populations.hpp"
#include "quill_mark/hud/hud_scope.hpp"
#include "quill_mark/store/hud_values.hpp"
#include "service/bootstrap_fixture.hpp"

using nlohmann::json;
using qm::testing::HttpReply;

namespace {

// Gives each test its own backend with two imported hands, a saved profile and the manifest entry
// of one table. request() turns that entry into a complete set of parameters, which the tests then
// damage or extend one step at a time.
class HudBreakdownRoutes : public ::testing::Test {
protected:
    // Ann, Bob and Cy at the club's table Alpha, VPIP admitted on its HUD.
    void SetUp() override {
        backend.start();
        ASSERT_TRUE(backend.wait_for_state("ready"));
        namespace lines = qm::testing::lines;
        json hands = json::array();
        // Taken by value because the elements of a braced list are const: the copy can get its
        // room changed and then be moved into the array.
        for (json hand : {lines::limped("9101"), lines::raised("9102")}) {
            hand["room"] = "Club";
            hands.push_back(std::move(hand));
        }
        // The hands travel as JSON serialised to a string inside the "text" field, so the posted
        // body holds JSON within JSON.
        const HttpReply imported = backend.post_in_context("/api/import", {{"text", json{{"hands", hands}}.dump()}});
        ASSERT_EQ(imported.status, 200) << imported.body;
        store().save_profile({{"id", "plain"}, {"name", "plain"}, {"family", "draw"}, {"stats", json::array({"vpip"})}});
        // The manifest comes straight from the store, not over HTTP. The profile has to be saved
        // first, since the question names it.
        const json answer = qm::hud_values::manifest_answer(store(), {{"profile", "plain"}, {"table", "Alpha"}}, "user",
                                                            qm::hud_populations::populations);
        ASSERT_EQ(answer["tables"].size(), 1u) << answer.dump();
        table = answer["tables"][0];
        // Pages pin the source revision; the maintenance worker's late
        // publications after the import must not move it mid-test.
        ASSERT_TRUE(backend.wait_until_settled());
    }

    qm::store::Store& store() { return backend.bootstrap->app()->store_of("user"); }

    // Bob's VPIP cell as the client admitted it, every value as text.
    json request() {
        const json& manifest = table["hud_manifest"];
        // Values are text so that the same object can serve as a query string and as a POST body.
        // The epoch is read anew on each call, while the manifest values stay those of SetUp.
        json out = {{"scope", "hud"},
                    {"binding_id", table["binding_id"]},
                    {"expected_hud_manifest", manifest["manifest_id"]},
                    {"expected_dataset", "user"},
                    {"expected_database_epoch", store().database_epoch},
                    {"player", "Bob"},
                    {"profile", "plain"},
                    {"id", "vpip"},
                    {"version", "1"},
                    {"dimension", "position_vs_opponent"}};
        // Scope fields are flattened to the top level. A string is copied as it is, because dump()
        // would add quotes around it; other values are dumped, so a number 100 becomes "100". The
        // const lookup inserts nothing, so each listed field must be present in the scope.
        for (const auto field : qm::hud_scope::HUD_SCOPE_FIELDS) {
            const json& value = manifest["scope"][std::string(field)];
            out[std::string(field)] = value.is_string() ? value.get<std::string>() : value.dump();
        }
        return out;
    }
    // Builds "?a=x%20y&b=1" from {"a": "x y", "b": "1"}. Only values are escaped, not keys, and
    // each value must be a JSON string: a number would make get<std::string>() throw.
    static std::string query(const json& params) {
        std::string out;
        for (const auto& [key, value] : params.items()) {
            std::string encoded;
            // Unsigned matters twice: std::isalnum is undefined for negative values, and a
            // sign-extended byte would print more than two hex digits. The bytes C3 A9 become
            // %C3%A9.
            for (const unsigned char c : value.get<std::string>()) {
                if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
                    encoded += static_cast<char>(c);
                } else {
                    // Room for the percent sign, two hex digits and the terminating null.
                    char escape[4];
                    std::snprintf(escape, sizeof escape, "%%%02X", c);
                    encoded += escape;
                }
            }
            out += (out.empty() ? "?" : "&") + key + "=" + encoded;
        }
        return out;
    }
    HttpReply get(const std::string& path, const json& params) {
        return qm::testing::http_request(backend.port(), "GET", path + query(params));
    }

    qm::testing::RunningBackend backend;
    json table;
};

}  // namespace

TEST_F(HudBreakdownRoutes, RefusesBeforeAnyReportAndNamesWhatIsMissing) {
    const std::string summary = "/api/statistics/hud-breakdown";
    const std::string hands = "/api/statistics/hud-breakdown/hands";
    json body = request();
    // The padding alone is 65537 bytes, one more than 64 KiB (65536), so the body is over the
    // limit whatever the other fields add.
    body["padding"] = std::string(65537, 'x');
    const HttpReply large = backend.post_json(summary, body);
    EXPECT_EQ(large.status, 413);
    EXPECT_EQ(large.json()["error"], "HUD position request exceeds 64 KiB");

    struct Case {
        json change;
        std::string message;
    };
    // The variants start from a complete request, so the message can be traced to what was
    // changed. The third sets two fields because its message is about their combination.
    json no_binding = request();
    no_binding.erase("binding_id");
    json no_dimension = request();
    no_dimension.erase("dimension");
    json live_by_position = request();
    live_by_position["opponent_basis"] = "only_live";
    live_by_position["dimension"] = "position";
    for (const auto& [params, message] : std::vector<std::pair<json, std::string>>{
             {no_binding, "HUD breakdown requires only its exact HUD authority and positional controls"},
             {no_dimension, "Choose a HUD position breakdown dimension"},
             {live_by_position, "A by-position split does not select an opponent basis"},
         }) {
        // Each variant goes through both methods, as a query string and as a JSON body, and has to
        // get the same status and message.
        for (const HttpReply& reply : {get(summary, params), backend.post_json(summary, params)}) {
            EXPECT_EQ(reply.status, 400) << reply.body;
            EXPECT_EQ(reply.json()["error"], message);
        }
    }
    // The hands page needs its summary pins.
    const HttpReply page = get(hands, request());
    // request() carries neither expected_generation nor expected_source_revision; the other test
    // adds them before it opens the hands page.
    EXPECT_EQ(page.status, 400);
    EXPECT_EQ(page.json()["error"], "HUD position hands require their exact summary and source revision");

    // An admitted request is held to the database context.
    json stale = request();
    // The request is otherwise complete and the epoch keeps its 32 characters, so the answer is a
    // conflict (409) and not a malformed request (400).
    stale["expected_database_epoch"] = std::string(32, '0');
    EXPECT_EQ(get(summary, stale).status, 409);
    EXPECT_EQ(backend.post_json(summary, stale).status, 409);
}

TEST_F(HudBreakdownRoutes, AnswersTheSummaryAndItsHistoriesOnBothMethods) {
    const std::string summary = "/api/statistics/hud-breakdown";
    const HttpReply posted = backend.post_json(summary, request());
    ASSERT_EQ(posted.status, 200) << posted.body;
    const json published = posted.json();
    EXPECT_EQ(published["kind"], "hud_statistic_breakdown");
    EXPECT_EQ(published["database_epoch"], store().database_epoch);
    EXPECT_EQ(published["hud_manifest"]["manifest_id"], table["hud_manifest"]["manifest_id"]);
    // Two imported hands give Bob two opportunities. The first group holds one of them, which the
    // page total of 1 further down confirms.
    EXPECT_EQ(published["counts"]["opportunities"], 2);
    // The bucket is itself JSON text and is compared as a string, so key order and spacing count.
    // The page request sends it back unchanged.
    EXPECT_EQ(published["groups"][0]["bucket"], R"({"opponent_position":"BTN","position":"SB"})");
    // The publication keys are checked and stripped.
    for (const char* key : {"_hud_publication_params", "_hud_publication_context_revision"}) {
        EXPECT_FALSE(published.contains(key)) << key;
    }
    const HttpReply fetched = get(summary, request());
    ASSERT_EQ(fetched.status, 200) << fetched.body;
    // Compares the whole document, generation and source revision included, so any publication
    // between the two calls would fail the test.
    EXPECT_EQ(fetched.json(), published);

    json page = request();
    // Ties the page to the summary just read. Limit and offset are text here because query()
    // accepts nothing else.
    page.update({{"expected_generation", published["generation"]},
                 {"expected_source_revision", published["source_revision"]},
                 {"bucket", published["groups"][0]["bucket"]},
                 {"mode", "opportunities"},
                 {"limit", "5"},
                 {"offset", "0"}});
    const std::string hands = "/api/statistics/hud-breakdown/hands";
    json body = page;
    // The POST body carries them as numbers instead; both forms must come back as the number 5 in
    // the selection.
    body["limit"] = 5;
    body["offset"] = 0;
    for (const HttpReply& reply : {get(hands, page), backend.post_json(hands, body)}) {
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.json()["total"], 1);
        EXPECT_EQ(reply.json()["hands"].size(), 1u);
        EXPECT_EQ(reply.json()["selection"]["limit"], 5);
    }
    // Only the generation changes, and the same page was answered a moment ago, so the 409 comes
    // from this pin alone.
    page["expected_generation"] = std::string(64, 'a');
    const HttpReply moved = get(hands, page);
    EXPECT_EQ(moved.status, 409) << moved.body;
    EXPECT_EQ(moved.json()["error"], "The HUD position summary changed. Refresh before opening its histories.");
}
