// Depth and holding note reads on the real snapshot road: a counted write
// between a read's execution and its publication refuses it, a draft save
// does not, and the private publication members never reach the client.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "notes/note_research_fixture.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/service/server_snapshot.hpp"
#include "service/route_application.hpp"
#include "support/opponent_group_captures.hpp"

namespace note_depth_routes_test {

using nlohmann::json;

// Runs a read in its two steps, execution and publication, and lets a test change the store
// between them. Each test gets its own app and store, so a write in one cannot move the revision
// seen by another.
class NoteDepthRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed assertion here keeps the test body from running, so the tests can rely on a
        // filled store and a cited account with a hand.
        ASSERT_TRUE(qm::testing::prepare_research_store(app.store()));
        cited = qm::testing::cited_account(app.store());
        ASSERT_NE(cited.hand, 0);
    }

    qm::store::Store& store() { return app.store(); }

    // "published" (the answer in `out`) or "<status> <message>"; `between`
    // runs after the execution and before the publication.
    std::string run(const std::string& path, const json& params, const std::function<void()>& between,
                    json* out = nullptr) {
        // Built once, before the execution, and handed to both steps, so the publication works
        // with the state admitted at the start and not with one read after the write in between.
        qm::server::SnapshotAdmission admission{&store(), app.dataset(), app.dataset_generation()};
        admission.post = true;
        admission.controls = params;
        try {
            auto execution =
                qm::server::execute_snapshot_report(app, path, params, admission, store().report_reader_request());
            if (between) between();
            // The lease is still held by `execution` during this call; only the reply is moved out
            // of it.
            const auto reply =
                qm::server::publish_snapshot_report(app, std::move(execution.reply), *execution.lease, admission);
            // Parsed from the serialized reply, so the tests see the members that a client would
            // receive.
            if (out != nullptr) *out = json::parse(reply.data.dump());
        } catch (const qm::core::ReportReadError& error) {
            // Only this error carries its own status; the two handlers below put 409 and 400 in
            // front themselves. Any other exception type passes through and fails the test.
            return std::to_string(error.status()) + " " + error.what();
        } catch (const qm::core::ConflictError& error) {
            return std::string("409 ") + error.what();
        } catch (const qm::core::ValueError& error) {
            return std::string("400 ") + error.what();
        }
        return "published";
    }

    // Saves a note entry for the cited account. This moves the revision that a publication
    // compares, so a read executed before it is refused.
    void counted_write() {
        store().save_note_library("/api/note-library/entries",
                                  {{"room", cited.room}, {"player", cited.player}, {"body", "Other read"}, {"version", 0}},
                                  "user");
    }
    // Saves only a draft for the same account, which leaves the read revision as it was.
    void draft_write() {
        store().save_note_library(
            "/api/note-library/drafts",
            {{"id", std::string(32, 'd')},
             {"owner_id", std::string(32, 'e')},
             {"revision", 0},
             {"payload", {{"id", std::string(32, '1')}, {"room", cited.room}, {"player", cited.player}, {"version", 0}}}},
            "user");
    }

    qm::testing::RouteApp app;
    qm::testing::CitedAccount cited;
};

// The same request is run twice: with a draft saved in between it is published, with an entry
// saved in between it is refused.
TEST_F(NoteDepthRoutes, ARootDepthContextIsPublishedOnlyAtItsSourceRevision) {
    const std::string path = "/api/note-library/root-depth-context";
    const json request = cited.depth_request(store().database_epoch, cited.statistic(store(), "deep_raises"));
    json out;
    ASSERT_EQ(run(path, request, [&] { draft_write(); }, &out), "published");
    EXPECT_EQ(out["kind"], "note_root_depth_context");
    EXPECT_EQ(out["database_epoch"], store().database_epoch);
    EXPECT_FALSE(out.contains("_note_root_depth_source_revision"));
    // The revision is read here after the draft was saved, so equality also shows that the draft
    // did not move it.
    EXPECT_EQ(out["root_depth"]["source_revision"], store().read_revision());

    EXPECT_EQ(run(path, request, [&] { counted_write(); }),
              "409 The original note source changed before publication; refresh its exact question.");
}

TEST_F(NoteDepthRoutes, AHoldingAttachmentIsPublishedOnlyAtItsSourceRevision) {
    const json request = qm::testing::holding_attachment_request(store());
    ASSERT_TRUE(request.is_object()) << "no betting decision with a known first card";
    const int64_t hand = request["hand_row_id"].get<int64_t>();
    json out;
    // The null argument becomes an empty function, which run() skips, so nothing happens between
    // the two steps.
    ASSERT_EQ(run("/api/note-library/attachment", request, nullptr, &out), "published");
    EXPECT_EQ(out["attachment"]["hand_row_id"], hand);
    EXPECT_FALSE(out.contains("_note_holding_context"));

    EXPECT_EQ(run("/api/note-library/attachment", request, [&] { counted_write(); }),
              "409 The source hand changed while its holding note was being checked; reopen the attachment.");
}

// The query only proposes hands. Whether the statistic admits one is found out by running the
// read, so up to 20 candidates are tried in turn.
TEST_F(NoteDepthRoutes, ACapturedGroupThatChangedBeforePublicationIsAConflict) {
    // A hand where an opponent raised first in the opening round before the
    // account's own betting decision: a group of that opponent admits it.
    auto select = store().db->prepare(
        "SELECT DISTINCT d.hand_row_id,d.player,o.player,p.variant,p.ruleset_id,p.currency,p.unit_scale,h.room FROM "
        "decision_facts d JOIN participant_facts p ON p.hand_row_id=d.hand_row_id AND p.player=d.player JOIN hands h "
        "ON h.id=d.hand_row_id JOIN decision_facts o ON o.hand_row_id=d.hand_row_id AND o.player<>d.player AND "
        "o.kind='raise' AND o.phase=0 AND o.event_index<d.event_index WHERE d.kind<>'draw' AND "
        "p.family='draw' AND NOT EXISTS (SELECT 1 FROM decision_facts e WHERE e.hand_row_id=o.hand_row_id AND "
        "e.kind IN ('bet','raise') AND e.event_index<o.event_index) ORDER BY 1,2 LIMIT 20");
    // Declared outside the loop because the candidate that was published is used again below, with
    // the group as it was captured.
    json request;
    json alias;
    std::string answer = "no candidate";
    // The answer is tested before step(), so the loop stops on the first published candidate
    // without moving to another row. With no rows at all, the text "no candidate" shows up in the
    // assertion.
    while (answer != "published" && select.step()) {
        const std::string room = select.column_text(7);
        alias = qm::testing::group_alias("regs", {{room, select.column_text(2)}});
        qm::testing::save_alias(*store().db, alias);
        json statistic = cited.statistic(store(), "raises");
        statistic["filters"] = {{"room", room},
                                {"player", select.column_text(1)},
                                {"family", "draw"},
                                {"variant", select.column_text(3)},
                                {"ruleset_id", select.column_text(4)},
                                {"currency", select.column_text(5)},
                                {"unit_scale", select.column_int64(6)}};
        // The group is captured into the request at this point, which is what a later change of
        // the saved group is compared with.
        statistic["research"] = qm::testing::selection9(qm::testing::opening_raiser_line(qm::testing::capture_of(alias)));
        request = {{"room", room},
                   {"player", select.column_text(1)},
                   {"statistic", statistic},
                   {"hand_row_id", select.column_int64(0)},
                   {"expected_dataset", "user"},
                   {"expected_database_epoch", store().database_epoch}};
        answer = run("/api/note-library/attachment", request, nullptr);
    }
    // An early stop leaves the statement open on a row; resetting it ends that read before the
    // group is saved again through the same database.
    select.reset();
    ASSERT_EQ(answer, "published");
    json renamed = alias;
    renamed["name"] = "Renamed";
    // Only the name differs and the members stay the same, yet the captured revision is no longer
    // current and the publication is refused.
    const std::string changed =
        run("/api/note-library/attachment", request, [&] { qm::testing::save_alias(*store().db, renamed); });
    EXPECT_EQ(changed, "409 Opponent group changed; explicitly adopt the current revision");
}

}  // namespace note_depth_routes_test
