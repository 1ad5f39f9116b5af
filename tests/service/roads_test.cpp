/*
 * Drives the server's GET and POST entry points, and the steps beneath them, in process against a
 * RouteApp whose dataset and flags the tests move by hand. A write passes its fences under a
 * shared hold of the dataset switch and the store's lock. A report is admitted, executed on a
 * reader lease and published, and the later two steps check the selection again, so a switch in
 * between is refused. Tests with threads hold the store's lock to stop a request at a known point,
 * then poll until the state they need is visible.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/hands/variants.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"
#include "quill_mark/service/server_routes.hpp"
#include "quill_mark/service/server_snapshot.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"
#include "service/route_application.hpp"
#include "storage/hand_fixture.hpp"
#include "storage/schema_fixture.hpp"
#include "support/error_text.hpp"
#include "support/wait.hpp"

using nlohmann::json;
using qm::core::ReportReadError;
using qm::server::ApiReply;
using qm::testing::error_text;
using qm::testing::RouteApp;

namespace {

// Has the form of a real epoch but belongs to no store used here, so a check gets past the form
// and refuses it as another database.
constexpr const char* OTHER_EPOCH = "00000000000000000000000000000000";
constexpr const char* RESTORED =
    "The hand database was restored or replaced. Refresh before continuing; unsaved drafts remain on this device.";
constexpr const char* OTHER_WINDOW = "The active database changed in another window. Refresh before continuing.";

// Turns the outcome of a call into a status: a ReportReadError brings its own, a ValueError counts
// as 400 and a normal return as 200. Another exception type passes through and fails the test.
int status_of(const std::function<void()>& body) {
    try {
        body();
    } catch (const ReportReadError& error) {
        return error.status();
    } catch (const qm::core::ValueError&) {
        return 400;
    }
    return 200;
}

// Admission as the road captures it, for tests that move the application
// between the road's steps.
qm::server::SnapshotAdmission admit(RouteApp& app) {
    // Takes no locks, so it suits tests in which nothing else changes the application meanwhile.
    // The generation is a snapshot; a later set_dataset makes it out of date, which is what
    // execution and publication look for.
    return {&app.store(), app.dataset(), app.dataset_generation()};
}

}  // namespace

TEST(RouteMap, UnknownPathsAnswer404WithTheActiveEpoch) {
    RouteApp app;
    const auto epoch = app.store().database_epoch;
    for (const bool post : {false, true}) {
        const ApiReply reply = post ? qm::server::post_api(app, "/api/nothing", json::object())
                                    : qm::server::get_api(app, "/api/nothing", json::object());
        EXPECT_EQ(reply.status, 404);
        EXPECT_EQ(json(reply.data), (json{{"error", "Unknown API endpoint"}, {"database_epoch", epoch}}));
    }
    // A GET-only route does not answer POST, and the reverse.
    EXPECT_EQ(qm::server::post_api(app, "/api/variants", json::object()).status, 404);
    EXPECT_EQ(qm::server::get_api(app, "/api/dataset", json::object()).status, 404);
}

TEST(RouteMap, VariantsAndStatusAnswerOnTheirRoads) {
    RouteApp app;
    const auto variants = qm::server::get_api(app, "/api/variants", json::object());
    EXPECT_EQ(variants.data["variants"].size(), qm::variants::canonical_variant_list().size());
    EXPECT_EQ(variants.data["database_epoch"], app.store().database_epoch);
    // Status is answered before any fence: no epoch is added, even while closing.
    app.closing_flag = true;
    EXPECT_EQ(qm::server::get_api(app, "/api/status", json::object()).data, app.status());
}

TEST(DatasetSwitch, MovesTheGenerationOnceAndAnswersTheNewStoresEpoch) {
    RouteApp app;
    const auto demo_epoch = app.store_for("demo").database_epoch;
    // With equal epochs the check on the switched reply could not tell which store answered.
    ASSERT_NE(demo_epoch, app.store_for("user").database_epoch);
    // The second pass asks for the dataset that is already active: it succeeds too, but the
    // generation stays at 1.
    for (int repeat = 0; repeat < 2; ++repeat) {
        const auto reply = qm::server::post_api(app, "/api/dataset", {{"dataset", "demo"}});
        EXPECT_EQ(reply.data["dataset"], "demo");
        EXPECT_EQ(reply.data["dataset_generation"], 1);
        EXPECT_EQ(reply.data["database_epoch"], demo_epoch);
    }
    // An unknown name, a missing key and a number all end in the same message, and none of them
    // moves the generation.
    for (const json& body : {json{{"dataset", "other"}}, json::object(), json{{"dataset", 1}}}) {
        EXPECT_EQ(error_text([&] { qm::server::post_api(app, "/api/dataset", body); }), "Choose user or demo dataset");
    }
    EXPECT_EQ(app.dataset_generation(), 1);
}

TEST(WriteRoad, FencesRefuseBeforeTheWrite) {
    RouteApp app;
    const auto epoch = app.store().database_epoch;
    struct Case {
        json body;
        bool restoring;
        std::string error;
    };
    // Null counts as not given, while a value of the wrong type, the number 7, counts as a wrong
    // epoch and is refused with the restore message.
    const std::vector<Case> cases{
        {json::object(), true, "A database restore is in progress. Wait for it to finish before editing."},
        {{{"expected_dataset", "demo"}}, false, OTHER_WINDOW},
        {{{"expected_database_epoch", OTHER_EPOCH}}, false, RESTORED},
        {{{"expected_database_epoch", 7}}, false, RESTORED},
        {{{"expected_dataset", "user"}, {"expected_database_epoch", epoch}}, false, "(no error)"},
        {{{"expected_dataset", nullptr}, {"expected_database_epoch", nullptr}}, false, "(no error)"},
    };
    for (const auto& c : cases) {
        app.restoring_flag = c.restoring;
        // The path has no route, so a body that passes the fences ends in a 404 reply without an
        // exception, which shows here as "(no error)".
        EXPECT_EQ(error_text([&] { qm::server::post_api(app, "/api/nothing", c.body); }), c.error) << c.body;
    }
    // The dataset switch runs without the epoch check.
    app.restoring_flag = false;
    EXPECT_EQ(qm::server::post_api(app, "/api/dataset", {{"dataset", "demo"}, {"expected_database_epoch", OTHER_EPOCH}})
                  .data["dataset"],
              "demo");
}

// A write waiting for a busy store holds the dataset switch shared: a read
// is still admitted, and a switch asked for meanwhile waits for the write
// (keeping new readers out while it waits), then runs.
TEST(WriteRoad, AWriteWaitingForTheStoreAdmitsReadsAndASwitchWaitsForIt) {
    RouteApp app;
    const std::string epoch = app.store().database_epoch;
    std::unique_lock busy(app.store().lock);  // a long import holds the store
    auto write = std::async(std::launch::async, [&] {
        return error_text([&] {
            qm::server::post_api(app, "/api/nothing", {{"expected_dataset", "user"}, {"expected_database_epoch", epoch}});
        });
    });
    // Tries the switch lock in one mode, on a thread of its own, and gives it back at once:
    // exclusive stands for a switch, shared for a read. The answer is true when the lock could be
    // taken at that moment.
    const auto admitted = [&](bool exclusive) {
        return std::async(std::launch::async, [&] {
                   auto& lock = app.switch_lock();
                   if (exclusive ? !lock.try_lock() : !lock.try_lock_shared()) return false;
                   exclusive ? lock.unlock() : lock.unlock_shared();
                   return true;
               }).get();
    };
    // The write holds the switch once a switch could not take it.
    ASSERT_TRUE(qm::testing::eventually([&] { return !admitted(true); }));
    EXPECT_TRUE(admitted(false)) << "a read must be admitted while a write waits for the store";

    auto switched = std::async(std::launch::async, [&] { app.set_dataset("demo"); });
    ASSERT_TRUE(qm::testing::eventually([&] { return app.switch_requests == 1; }));
    // The counter shows that the switch was asked for, not yet that it is waiting on the lock, so
    // this polls until a new reader is turned away.
    ASSERT_TRUE(qm::testing::eventually([&] { return !admitted(false); }));
    EXPECT_EQ(switched.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    // Freeing the store unblocks the write, which then frees the switch lock for the waiting
    // switch. The write still finds the user dataset it expects, because the switch cannot run
    // before it ends.
    busy.unlock();
    EXPECT_EQ(write.get(), "(no error)");
    switched.get();
    EXPECT_EQ(app.dataset(), "demo");
    EXPECT_TRUE(admitted(false));
}

// A batch writer about to take the store lets a read already in flight
// through all its lock turns (admission, reader, publication) first, and
// waits no longer than its bound for one that never ends.
TEST(SnapshotRoad, ABatchWriterLetsAReadInFlightPublishFirst) {
    RouteApp app;
    auto& store = app.store();
    std::unique_lock batch(store.lock);  // the batch in progress
    auto read = std::async(std::launch::async,
                           [&] { return qm::server::get_api(app, "/api/hands/1", json::object()).status; });
    ASSERT_TRUE(qm::testing::eventually([&] { return store.reads_in_flight() == 1; }));
    std::atomic<bool> writer_waiting{false};
    auto next_batch = std::async(std::launch::async, [&] {
        writer_waiting = true;
        // Five minutes is far beyond what the read takes, so a return from here means that the
        // read is done, not that the bound ran out. The store's lock is taken afterwards, because
        // the read needs it to finish.
        store.let_reads_finish(std::chrono::minutes(5));
        std::lock_guard guard(store.lock);
        // Evaluated while the lock is held: a count above 0 would mean that the batch got in
        // between two lock turns of the read.
        return store.reads_in_flight() == 0;
    });
    ASSERT_TRUE(qm::testing::eventually([&] { return writer_waiting.load(); }));
    batch.unlock();
    EXPECT_EQ(read.get(), 404);
    EXPECT_TRUE(next_batch.get()) << "the next batch took the store before the read published";

    EXPECT_EQ(store.reads_in_flight(), 0);
    // Counts as a read for as long as it lives, and nothing ends it while this thread waits, so
    // the next call can return by its bound alone.
    qm::database::Database::ReadInFlight endless(store);
    store.let_reads_finish(std::chrono::milliseconds(1));  // returns at its bound
}

TEST(SnapshotRoad, PublishesWithTheSnapshotEpochAfterClosingItsLease) {
    RouteApp app;
    const auto reply = qm::server::get_api(app, "/api/hands/1", json::object());
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(json(reply.data), (json{{"error", "Hand not found"}, {"database_epoch", app.store().database_epoch}}));
    // Deeper paths under the detail are no route at all.
    EXPECT_EQ(qm::server::get_api(app, "/api/hands/1/x", json::object()).data["error"], "Unknown API endpoint");
}

TEST(SnapshotRoad, AdmissionRefusals) {
    RouteApp app;
    struct Case {
        json params;
        bool closing, restoring;
        int status;
        std::string error;
    };
    // A context that does not match is the caller's mistake and gives 400 on this road, while
    // closing and restoring are states of the server and give 503.
    const std::vector<Case> cases{
        {{{"expected_database_epoch", OTHER_EPOCH}}, false, false, 400, RESTORED},
        {{{"expected_dataset", "demo"}}, false, false, 400, OTHER_WINDOW},
        {json::object(), true, false, 503, "Quillmark is closing. The report was cancelled."},
        {json::object(), false, true, 503, "A database restore is in progress. Retry the report when it finishes."},
    };
    for (const auto& c : cases) {
        app.closing_flag = c.closing;
        app.restoring_flag = c.restoring;
        // Called twice for each case, once for the text and once for the status, so a refusal must
        // leave the application as it was.
        const auto run = [&] { qm::server::get_api(app, "/api/hands/1", c.params); };
        EXPECT_EQ(error_text(run), c.error) << c.params;
        EXPECT_EQ(status_of(run), c.status);
    }
}

TEST(SnapshotRoad, DatasetSwitchBeforeExecutionOrPublicationIsRefused) {
    RouteApp app;
    {
        // Admitted on user and switched to demo before execution starts, so the refusal comes from
        // execution itself, with the "waiting" text; the next block gets the "running" text from
        // publication.
        const auto admission = admit(app);
        const auto request = app.store().report_reader_request();
        app.set_dataset("demo");
        const auto run = [&] { qm::server::execute_snapshot_report(app, "/api/hands/1", json::object(), admission, request); };
        EXPECT_EQ(error_text(run), "The active database changed while this report was waiting. Refresh before continuing.");
        EXPECT_EQ(status_of(run), 409);
    }
    {
        const auto admission = admit(app);
        const auto request = app.store().report_reader_request();
        auto execution = qm::server::execute_snapshot_report(app, "/api/hands/1", json::object(), admission, request);
        // The reader is given back when execution ends, so publication works without occupying a
        // reader slot.
        EXPECT_TRUE(execution.lease->closed());
        // The block above left demo selected, so the switch goes back to user here: what counts is
        // that the selection has moved since admission.
        app.set_dataset("user");
        const auto publish = [&] {
            qm::server::publish_snapshot_report(app, execution.reply, *execution.lease, admission);
        };
        EXPECT_EQ(error_text(publish),
                  "The active database changed while this report was running. Refresh before continuing.");
        EXPECT_EQ(status_of(publish), 409);
    }
    {
        // A restore that begins while the report runs.
        const auto admission = admit(app);
        const auto request = app.store().report_reader_request();
        auto execution = qm::server::execute_snapshot_report(app, "/api/hands/1", json::object(), admission, request);
        app.restoring_flag = true;
        EXPECT_EQ(error_text([&] {
                      qm::server::publish_snapshot_report(app, execution.reply, *execution.lease, admission);
                  }),
                  "A database restore started while this report was running. Refresh when it finishes.");
    }
}

TEST(SnapshotRoad, PublicationRemovesExactlyThePrivateKeys) {
    RouteApp app;
    // The keys "_kept" and "_note_query_exactly" look private but are not in the list, so they
    // must survive: keys are removed by full name, neither by the underscore nor by a shared
    // beginning.
    json data = {{"rows", json::array({1, 2})}, {"_kept", true}, {"_note_query_exactly", 1}};
    // Every private key gets a value first; several are then replaced or erased below, because
    // publication reads them as real revisions or receipts.
    for (auto key : qm::server::PRIVATE_PUBLICATION_KEYS) data[std::string(key)] = "private";
    // A null opponent revision is not re-checked (the opponent-group status).
    data["_opponent_publication_revision"] = nullptr;
    // A result naming a HUD context revision is re-admitted as a HUD report
    // first (hud_values_test); its parameters alone are only stripped.
    data.erase("_hud_publication_context_revision");
    // A note's holding receipt is checked against the research generation
    // and its source revision first, a depth note's against its revision.
    data["_note_holding_context"] = {
        {"projection_generation", qm::stat_research_projection::generation(*app.store().db)},
        {"source_revision", app.store().read_revision()}};
    data["_note_root_depth_source_revision"] = app.store().read_revision();
    for (const bool exact_note_query : {false, true}) {
        json sent = data;
        if (!exact_note_query) sent.erase("_note_query_exact");
        // Alias metadata is published only at the read revision it was read at.
        sent["_alias_metadata_revision"] = app.store().read_revision();
        // So is a saved group's answer.
        sent["_group_publication_revision"] = app.store().read_revision();
        // And a pinned Saved Research run's, and a study read's.
        sent["_workbook_publication_revision"] = app.store().read_revision();
        sent["_study_publication_revision"] = app.store().read_revision();
        const auto admission = admit(app);
        const auto request = app.store().report_reader_request();
        auto execution = qm::server::execute_snapshot_report(app, "/api/hands/1", json::object(), admission, request);
        // The lease comes from a real execution, but the prepared data takes the place of its
        // reply, so what is published starts from just the keys set above.
        const json published =
            qm::server::publish_snapshot_report(app, ApiReply{sent}, *execution.lease, admission).data;
        json expected = {{"rows", json::array({1, 2})}, {"_kept", true}, {"_note_query_exactly", 1}};
        // An exact note query gets no epoch added, so its answer must match the rows and the two
        // kept keys alone.
        if (!exact_note_query) expected["database_epoch"] = app.store().database_epoch;
        EXPECT_EQ(published, expected);
    }
}

TEST(SnapshotRoad, RequiredContext) {
    RouteApp app;
    const auto epoch = app.store().database_epoch;
    std::string upper = epoch;
    // The same epoch in upper case, "ab" becoming "AB", is malformed and not merely different, so
    // it gives 400 and not 409. The cast to unsigned char is needed because toupper is undefined
    // for negative values other than EOF.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string malformed = "This report requires the selected database and current database epoch";
    const std::string other = "The report belongs to a different database. Refresh before continuing.";
    struct Case {
        json controls;
        int status;
        std::string error;
    };
    // A dataset name other than user or demo is malformed, 400; demo is a valid name that is not
    // the active one, 409.
    const std::vector<Case> cases{
        {{{"expected_dataset", "user"}, {"expected_database_epoch", epoch}}, 200, "(no error)"},
        {{{"expected_dataset", "user"}}, 400, malformed},
        {{{"expected_dataset", "user"}, {"expected_database_epoch", upper}}, 400, malformed},
        {{{"expected_dataset", "other"}, {"expected_database_epoch", epoch}}, 400, malformed},
        {{{"expected_dataset", "demo"}, {"expected_database_epoch", epoch}}, 409, other},
        {{{"expected_dataset", "user"}, {"expected_database_epoch", OTHER_EPOCH}}, 409, other},
    };
    for (const auto& c : cases) {
        const auto run = [&] { qm::server::require_context_report(c.controls, app.store(), "user"); };
        EXPECT_EQ(error_text(run), c.error) << c.controls;
        EXPECT_EQ(status_of(run), c.status);
    }
}

TEST(SnapshotRoad, HandListAndDrilldownRunOnASnapshot) {
    RouteApp app;
    {
        auto& store = app.store();
        std::lock_guard guard(store.lock);
        qm::testing::store_hand_row(*store.db, qm::testing::three_player_hand("1001"));
        qm::testing::store_hand_row(*store.db, qm::testing::three_player_hand("1002"));
    }
    const auto epoch = app.store().database_epoch;
    const auto all = qm::server::get_api(app, "/api/hands", json::object());
    EXPECT_EQ(all.data["total"], 2);
    EXPECT_EQ(all.data["hands"].size(), 2u);
    EXPECT_EQ(all.data["database_epoch"], epoch);
    // The limit cuts the page to 1 hand while total still counts both. It is passed as text, the
    // form a query string gives.
    const auto page = qm::server::get_api(app, "/api/hands", {{"limit", "1"}, {"expected_database_epoch", epoch}});
    EXPECT_EQ(page.data["total"], 2);
    EXPECT_EQ(page.data["hands"].size(), 1u);
    // The other store is its own database.
    qm::server::post_api(app, "/api/dataset", {{"dataset", "demo"}});
    EXPECT_EQ(qm::server::get_api(app, "/api/hands", json::object()).data["total"], 0);
    EXPECT_EQ(error_text([&] { qm::server::get_api(app, "/api/hands", {{"limit", "x"}}); }), "limit must be an integer");

    // The application is still on demo, so the epoch wanted is that of the demo store, and a
    // player without hands gets a normal 200.
    const auto drilldown = qm::server::get_api(app, "/api/stats/hands", {{"player", "Nobody"}, {"stat", "vpip"}});
    EXPECT_EQ(drilldown.status, 200);
    EXPECT_EQ(drilldown.data["database_epoch"], app.store().database_epoch);
}

TEST(SnapshotRoad, WaitsForAReaderWithoutHoldingTheLocks) {
    RouteApp app;
    auto& store = app.store();
    // Occupy every reader slot.
    std::vector<std::shared_ptr<qm::readers::ReportReader>> held;
    // The loop must open as many leases as there are slots; with one fewer the report would not
    // wait and the test would prove nothing. The store's lock is dropped after each lease and is
    // free when the report starts.
    for (int i = 0; i < 4; ++i) {
        std::lock_guard guard(store.lock);
        held.push_back(store.open_report_reader(store.reserve_report_reader(store.report_reader_request())));
    }
    std::string outcome;
    // Admission reads the generation, so a count above this one shows that the report has got that
    // far. It is taken before the thread starts, or that read could be missed.
    const int reads_before = app.generation_reads;
    std::thread waiting([&] { outcome = error_text([&] { qm::server::get_api(app, "/api/hands", json::object()); }); });
    // Once admitted, the report waits for a slot; the switch needs
    // switch_lock, which the waiting report must not hold.
    ASSERT_TRUE(qm::testing::eventually([&] { return app.generation_reads > reads_before; }, std::chrono::seconds(10)));
    app.set_dataset("demo");
    // One free slot is enough to let the report go on, and it then finds the selection changed.
    // The switch must come first, or the report could finish normally.
    held.back()->close();
    waiting.join();
    EXPECT_EQ(outcome, "The active database changed while this report was waiting. Refresh before continuing.");
    for (auto& lease : held) lease->close();
}

namespace {

// Stands for the prior-line subsystem's currency check.
class CurrencyRecorder : public qm::opponent_group_consumers::PriorLines {
public:
    std::vector<json> dependencies(const std::vector<json>&) override { return {}; }
    qm::opponent_group_consumers::ResolvedGroups preflight(qm::core::Connection&, const std::vector<json>&,
                                                           const std::optional<std::string>&, bool) override {
        // The test hands in a group it resolved itself, so nothing should ask for a preflight; a
        // call would fail the test.
        throw std::logic_error("not admitted here");
    }
    json assert_current(qm::core::Connection&, const qm::opponent_group_consumers::ResolvedGroups& resolved) override {
        // Recorded before the stale check, so a refused check leaves an entry too.
        checked.push_back(resolved.to_json());
        if (stale) throw qm::opponent_group_consumers::OpponentGroupConflict("Opponent group database epoch changed");
        return json::object();
    }
    json receipt(const std::vector<json>&) override { return json::object(); }
    json normalize(const json& value, bool) override { return value; }
    std::string causal_wager_generation(qm::core::Connection&) override { return "0"; }

    std::vector<json> checked;
    bool stale = false;
};

}  // namespace

TEST(SnapshotRoad, AdmittedOpponentGroupsAreRecheckedAtPublication) {
    RouteApp app;
    CurrencyRecorder recorder;
    // Whatever the running application installed comes back afterwards.
    auto* const installed = qm::opponent_group_consumers::install_prior_lines(&recorder);
    auto resolved = std::make_shared<qm::opponent_group_consumers::ResolvedGroups>();
    resolved->groups = {json{{"alias_id", "regs"}}};
    resolved->epoch = "e";
    resolved->room = "PokerStars";

    // Without an admitted union nothing is added, so nothing is re-checked.
    nlohmann::ordered_json plain = {{"rows", 1}};
    qm::server::add_opponent_guards(plain, {}, "any");
    EXPECT_EQ(json(plain), json({{"rows", 1}}));

    const auto publish = [&](bool move_revision) {
        const auto admission = admit(app);
        const auto request = app.store().report_reader_request();
        auto execution = qm::server::execute_snapshot_report(app, "/api/hands/1", json::object(), admission, request);
        nlohmann::ordered_json data = {{"rows", 1}};
        qm::server::add_opponent_guards(data, {resolved}, app.store().read_revision());
        EXPECT_EQ(data["_opponent_publication_guards"].size(), 1u);
        // Stands for a change to the store after the report was read and its guards were recorded.
        // The lock is given back before publication, which needs it for its own checks.
        if (move_revision) {
            std::lock_guard guard(app.store().lock);
            ++app.store().revision;
        }
        return json(qm::server::publish_snapshot_report(app, ApiReply{data}, *execution.lease, admission).data);
    };
    EXPECT_EQ(publish(false), json({{"rows", 1}, {"database_epoch", app.store().database_epoch}}));
    ASSERT_EQ(recorder.checked.size(), 1u);
    EXPECT_EQ(recorder.checked[0], resolved->to_json());

    bool conflict = false;
    try {
        publish(true);
    } catch (const qm::opponent_group_consumers::OpponentGroupConflict& error) {
        conflict = true;
        EXPECT_STREQ(error.what(), "The captured opponent source changed during publication");
    }
    EXPECT_TRUE(conflict);
    // Still 1: a moved revision is refused before the groups are checked for currency.
    EXPECT_EQ(recorder.checked.size(), 1u);

    // The revision stays put this time, so publication gets as far as the recorder, and its
    // exception comes out with its text unchanged.
    recorder.stale = true;
    EXPECT_EQ(error_text([&] { publish(false); }), "Opponent group database epoch changed");
    // The recorder is a local object, so the earlier pointer must go back before it is destroyed.
    qm::opponent_group_consumers::install_prior_lines(installed);
}

// Reads share the dataset switch: three reads that all wait for a busy store
// get through admission together instead of queueing behind each other,
// while a switch asked for meanwhile waits for all of them, keeps new
// readers out, and then each read sees it and refuses.
TEST(SnapshotRoad, ReadsWaitingForTheStoreShareTheSwitchAndASwitchWaitsForThem) {
    RouteApp app;
    std::unique_lock busy(app.store().lock);  // a long write holds the store
    std::vector<std::future<std::string>> reads;
    for (int i = 0; i < 3; ++i) {
        reads.push_back(std::async(std::launch::async, [&] {
            return error_text([&] { qm::server::get_api(app, "/api/hands", json::object()); });
        }));
    }
    // Each read takes the selection generation before the store's lock.
    ASSERT_TRUE(qm::testing::eventually([&] { return app.generation_reads >= 3; }, std::chrono::seconds(10)));

    auto switched = std::async(std::launch::async, [&] { app.set_dataset("demo"); });
    ASSERT_TRUE(qm::testing::eventually([&] { return app.switch_requests == 1; }));
    // The waiting switch turns new readers away while the three hold it.
    const auto reader_admitted = [&] {
        return std::async(std::launch::async, [&] {
                   if (!app.switch_lock().try_lock_shared()) return false;
                   app.switch_lock().unlock_shared();
                   return true;
               }).get();
    };
    ASSERT_TRUE(qm::testing::eventually([&] { return !reader_admitted(); }));
    EXPECT_EQ(switched.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    // The reads hold the switch shared until they are admitted. As the waiting switch keeps new
    // holders out, it runs before a read can take the lock again for execution, and the read then
    // finds the generation it noted out of date.
    busy.unlock();
    switched.get();
    for (auto& read : reads) {
        EXPECT_EQ(read.get(), "The active database changed while this report was waiting. Refresh before continuing.");
    }
    EXPECT_EQ(app.dataset(), "demo");
    EXPECT_TRUE(reader_admitted());
}
