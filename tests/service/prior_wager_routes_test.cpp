// The retained-price routes through a running backend: the capability
// status, the proof's checks, and the legacy byte budget of holding reads.

#include <gtest/gtest.h>

#include <string>

#include "quill_mark/prior_lines/prior_lines.hpp"
#include "quill_mark/projections/causal_wager_projection.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "service/bootstrap_fixture.hpp"
#include "support/prior_wager_request.hpp"

using nlohmann::json;
using qm::testing::HttpReply;

namespace {

// Tests the prior-wager status and proof endpoints against a running backend. The status reports a
// capability and a generation number tied to the selected database, and it must answer damaged
// storage with a specific refusal and recover after repair. A size rule is applied to request
// bodies on some research paths, and the proof endpoint has checks of its own that run before its
// costly sample. Tests that touch the database directly hold the store lock only for that step and
// let it go before sending a request.
class PriorWagerRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        backend.start();
        ASSERT_TRUE(backend.wait_for_state("ready"));
    }
    qm::store::Store& store() { return backend.bootstrap->app()->store_of("user"); }
    // The query is appended as given, so callers include the leading question mark. The method is
    // a parameter because the same path must answer GET and refuse POST.
    HttpReply request(const std::string& method, const std::string& query, const std::string& body = "") {
        return qm::testing::http_request(backend.port(), method, "/api/stat-research/prior-wager-status" + query,
                                         {{"Content-Type", "application/json"}}, body);
    }
    qm::testing::RunningBackend backend;
};

TEST_F(PriorWagerRoutes, AnswersTheCapabilityAndGenerationOfTheSelectedDatabase) {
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
        // The expected generation is read from the store itself under the lock, so the test does
        // not depend on a fixed number.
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
        // The POST body carries a valid database context, put together from a raw string, the
        // epoch and a closing quote and brace. The 404 is therefore due to the method, not to a
        // missing context.
        const HttpReply refused = request(
            c.method, c.query,
            c.method == "POST" ? R"({"expected_dataset":"user","expected_database_epoch":")" + epoch + "\"}" : "");
        EXPECT_EQ(refused.status, c.status) << c.method << c.query << " " << refused.body;
        if (refused.status == c.status) {
            EXPECT_EQ(refused.error(), c.error) << c.method << c.query;
        }
    }
}

// Storage that exists but is damaged is refused with the projection's own
// message, never answered as a failure of the server; once repaired the
// status answers again.
TEST_F(PriorWagerRoutes, DamagedCausalStorageIsRefusedWithItsOwnMessage) {
    const std::string query = "?expected_dataset=user&expected_database_epoch=" + store().database_epoch;
    std::string trigger_sql;
    {
        std::lock_guard guard(store().lock);
        // The trigger's own SQL is saved before it is dropped, because running that text again is
        // how the first case repairs the storage.
        trigger_sql = store().db->query_text(
            "SELECT sql FROM sqlite_master WHERE name = 'causal_wager_header_insert'").value_or("");
    }
    // An empty text would make the repair do nothing and leave the trigger missing for the cases
    // that follow.
    ASSERT_FALSE(trigger_sql.empty());
    // Each damage has an exact inverse. Prefixing a character turns a generation such as 12 into
    // 012, and substr from position 2, which SQLite counts from 1, removes that character again.
    // The cases share one database, so each repair must be complete before the next damage is
    // applied.
    const struct {
        const char* what;
        std::string damage, repair, message;
    } cases[] = {
        {"a missing trigger", "DROP TRIGGER causal_wager_header_insert", trigger_sql,
         "Unsupported or partial causal wager namespace; preserve the database"},
        {"a non-canonical generation",
         "UPDATE meta SET value = '0' || value WHERE key = 'causal_wager_generation'",
         "UPDATE meta SET value = substr(value, 2) WHERE key = 'causal_wager_generation'",
         "Causal wager generation unavailable; preserve the database"},
        {"a cursor that is no number", "UPDATE meta SET value = 'x' || value WHERE key = 'causal_wager_scan_cursor'",
         "UPDATE meta SET value = substr(value, 2) WHERE key = 'causal_wager_scan_cursor'",
         "Causal wager cursor unavailable; preserve the database"},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard guard(store().lock);
            store().db->exec(c.damage);
        }
        // The damage was made while the backend was running, so the status has to inspect the
        // storage on each request and not rely on a check made at startup.
        const HttpReply refused = request("GET", query);
        EXPECT_EQ(refused.status, 400) << c.what << ": " << refused.body;
        EXPECT_EQ(refused.error(), c.message) << c.what;
        {
            std::lock_guard guard(store().lock);
            store().db->exec(c.repair);
        }
        // Asking again after each repair shows that the refusal is not remembered, and that the
        // next case starts from sound storage.
        const HttpReply repaired = request("GET", query);
        EXPECT_EQ(repaired.status, 200) << c.what << ": " << repaired.body;
    }
}

// Holding reads over 256 KiB must use the newer transport; the rule is
// applied to the parsed body before any route is chosen.
TEST_F(PriorWagerRoutes, LegacyHoldingReadsKeepTheirByteBudget) {
    // Builds a body whose size is controlled by the padding. The newer form adds a decision
    // context with schema 10 and a null prior line, which is enough to lift the budget although
    // the rest of the question is absent.
    const auto post = [&](const std::string& path, std::size_t pad, bool newer) {
        json body = {{"expected_dataset", "user"}, {"pad", std::string(pad, 'x')}};
        if (newer) body["question"] = {{"decision_context", {{"schema_version", 10}, {"prior_line", nullptr}}}};
        return qm::testing::http_request(backend.port(), "POST", path, {{"Content-Type", "application/json"}},
                                         body.dump());
    };
    const std::string LEGACY = "Legacy Research requests retain their 256 KiB byte budget";
    // 256 KiB is 262144 bytes, so a pad of 300000 goes over the budget and one of 200000 stays
    // below it. The last row shows that the budget is bound to certain paths: the group proof
    // takes the large body without this refusal.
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
        // These bodies are not complete requests, so one that passes the budget may still fail for
        // another reason. Only status 400 with this exact message counts as a budget refusal.
        const bool legacy = reply.status == 400 && reply.error() == LEGACY;
        EXPECT_EQ(legacy, c.refused) << c.path << " " << c.pad << " " << reply.status << " "
                                     << reply.body.substr(0, 200);
    }
}

// POST "/api/stat-research/prior-wager-proof" runs on the snapshot road with
// the database context, GET on the store; its own checks answer before the
// research sample it re-runs, which holds the question to its source.
TEST_F(PriorWagerRoutes, TheProofChecksItsRequestBeforeTheSample) {
    const std::string epoch = store().database_epoch;
    json body = qm::testing::priced_proof_request(store());
    // The anchor is set aside and removed from the base body, so the plain request fails for want
    // of it. The cases that must get further put it back.
    const json selected = body["selected_anchor"];
    body.erase("selected_anchor");
    const std::string generation = body["expected_causal_wager_generation"];
    const auto post = [&](const json& sent) {
        return qm::testing::http_request(backend.port(), "POST", "/api/stat-research/prior-wager-proof",
                                         {{"Content-Type", "application/json"}}, sent.dump());
    };
    // This copy lacks the anchor as well as the epoch. The expected error speaks of the context,
    // so the context is checked before the anchor.
    json without_context = body;
    without_context.erase("expected_database_epoch");
    json stale = body;
    // Appending a digit always gives a different generation, for example 7 becomes 70. The anchor
    // is restored below, so the missing anchor cannot be what refuses this case.
    stale["expected_causal_wager_generation"] = generation + "0";
    // With the anchor, the context and the generation all in order, the request passes the proof's
    // own checks and reaches the sample. The 409 from the group source shows that it got that far.
    json complete = body;
    complete["selected_anchor"] = selected;
    stale["selected_anchor"] = selected;
    const struct {
        json sent;
        int status;
        std::string error;
    } cases[] = {
        {body, 400, "Select one exact prior4 root witness"},
        {without_context, 400, "This report requires the selected database and current database epoch"},
        {stale, 400, "Causal wager proof changed; refresh the exact question"},
        {complete, 409, "The saved-group source changed; reopen the exact matrix"},
    };
    for (const auto& c : cases) {
        const HttpReply reply = post(c.sent);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (reply.status == c.status) {
            EXPECT_EQ(reply.error(), c.error);
        }
    }
    // A GET of the proof takes the store side road: the store's own form,
    // its query keys each once, its context checked only when sent.
    const std::string context = "expected_dataset=user&expected_database_epoch=" + epoch;
    // The second row sends no context and still gets as far as the anchor error, so a GET may omit
    // it. The last two rows send one wrong half each, and each half is checked without the other.
    // A mismatch here gives 400, not the 409 used by the ownership endpoints.
    const struct {
        std::string query;
        int status;
        std::string error;
    } gets[] = {
        {context, 400, "Select one exact prior4 root witness"},
        {"statistic_id=vpip", 400, "Select one exact prior4 root witness"},
        {context + "&statistic_id=vpip&statistic_id=vpip", 400, "Report controls must occur exactly once: statistic_id"},
        {"expected_dataset=demo", 400, "The active database changed in another window. Refresh before continuing."},
        {"expected_database_epoch=" + std::string(32, '0'), 400,
         "The hand database was restored or replaced. Refresh before continuing; unsaved drafts remain on this device."},
    };
    for (const auto& c : gets) {
        const HttpReply get =
            qm::testing::http_request(backend.port(), "GET", "/api/stat-research/prior-wager-proof?" + c.query);
        EXPECT_EQ(get.status, c.status) << c.query << " " << get.body;
        if (get.status == c.status) {
            EXPECT_EQ(get.error(), c.error) << c.query;
        }
    }
}

}  // namespace
