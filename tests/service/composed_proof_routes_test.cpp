// The composed-line proof through a running backend: its wrapper admitted
// by the opponent-group proof's check, its inner question held to the
// database context and to the saved-group source it was opened on, and the
// store side road answering the proof's own refusals.

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "quill_mark/prior_lines/composed_line_proof.hpp"
#include "service/bootstrap_fixture.hpp"

using nlohmann::json;
using qm::testing::HttpReply;

namespace {

constexpr const char* PATH = "/api/stat-research/composed-proof";

// Each test starts its own backend and waits until it reports ready, because the helpers below go
// through its bootstrap to the store of the "user" dataset.
class ComposedProofRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        backend.start();
        ASSERT_TRUE(backend.wait_for_state("ready"));
    }
    qm::store::Store& store() { return backend.bootstrap->app()->store_of("user"); }
    // Reads the revision under the store's lock, since the running backend shares this store. The
    // first test sends the result back as the one pin that must be admitted.
    std::string revision() {
        std::lock_guard guard(store().lock);
        return store().read_revision();
    }
    // Builds a well-formed wrapper around the given pin. A null argument leaves
    // `expected_source_revision` out, while an empty string still sends the member, so the two get
    // different answers below: the first reaches the proof and the second is refused as a pin. The
    // three hashes are repeated letters of the right length that match no recorded line.
    json body(const json& source_revision) {
        json question = {{"expected_dataset", "user"},
                         {"expected_database_epoch", store().database_epoch},
                         {"statistic_id", "vpip"}};
        if (!source_revision.is_null()) question["expected_source_revision"] = source_revision;
        return {{"schema_version", 1},
                {"request", question},
                {"selected_anchor",
                 {{"player", "Ann"},
                  {"event_index", 3},
                  {"hand_row_id", 1},
                  {"source_digest", std::string(64, 'b')},
                  {"line_hash", std::string(64, 'c')},
                  {"witness_hash", std::string(64, 'd')}}}};
    }
    HttpReply post(const json& sent) {
        return qm::testing::http_request(backend.port(), "POST", PATH, {{"Content-Type", "application/json"}},
                                         sent.dump());
    }
    qm::testing::RunningBackend backend;
};

TEST_F(ComposedProofRoutes, TheWrapperAndItsSourcePinAreAdmittedFirst) {
    json extra = body(nullptr);
    extra["limit"] = 1;
    json without_context = body(nullptr);
    without_context["request"].erase("expected_database_epoch");
    // Each of the first four rows departs from an admissible body in one respect, so its message
    // names the check that stopped it. A stale pin is a conflict, 409; the other refusals are 400.
    const struct {
        const char* name;
        json sent;
        int status;
        std::string error;
    } cases[] = {
        {"an extra wrapper member", extra, 400,
         "Selected opponent evidence requires one closed schema 1 question and witness"},
        {"an inner question without its context", without_context, 400,
         "This report requires the selected database and current database epoch"},
        {"another source revision", body("stale-revision"), 409,
         "The saved-group source changed; reopen the exact matrix"},
        {"an empty source revision", body(""), 400, "Source snapshot pins require one explicit historical saved group"},
        // Admitted: the proof itself runs on the snapshot and finds no line.
        {"the current source revision", body(revision()), 400, "The selected composed question changed"},
        {"no source revision", body(nullptr), 400, "The selected composed question changed"},
    };
    for (const auto& c : cases) {
        const HttpReply reply = post(c.sent);
        EXPECT_EQ(reply.status, c.status) << c.name << " " << reply.body.substr(0, 300);
        // The message is compared once the status agrees, so a wrong status is reported one time,
        // with the start of the body.
        if (reply.status == c.status) {
            EXPECT_EQ(reply.error(), c.error) << c.name;
        }
    }
}

TEST_F(ComposedProofRoutes, TheStoreSideRoadAnswersTheProofsOwnChecks) {
    // The query holds a correct context, yet the GET is answered with the wrapper message: context
    // alone does not make a wrapper.
    const std::string context = "expected_dataset=user&expected_database_epoch=" + store().database_epoch;
    const HttpReply get = qm::testing::http_request(backend.port(), "GET", std::string(PATH) + "?" + context);
    EXPECT_EQ(get.status, 400) << get.body;
    EXPECT_EQ(get.error(), qm::composed_line_proof::WRAPPER);

    // The store's own form leaves its connection without a transaction.
    const auto answer = [&](const json& sent) {
        // A call that returns without throwing yields "answered", which equals neither expected
        // message, so a missing refusal fails the comparison.
        std::string said = "answered";
        try {
            store().composed_line_proof(sent);
        } catch (const std::exception& error) {
            said = error.what();
        }
        // The lock is taken after the call has ended. The check then covers the refusal path,
        // where an open transaction would stay on the store's connection.
        std::lock_guard guard(store().lock);
        EXPECT_FALSE(store().db->in_transaction());
        return said;
    };
    json extra = body(nullptr);
    extra["limit"] = 1;
    EXPECT_EQ(answer(extra), qm::composed_line_proof::WRAPPER);
    EXPECT_EQ(answer(body(nullptr)), "The selected composed question changed");
}

}  // namespace
