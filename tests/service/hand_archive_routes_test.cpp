// Portable hand archives and the reviewed support summary over HTTP against
// a running backend: prepare, poll, verified download with its headers, the
// import of a part into another database, the route refusals, withdrawal at
// a dataset switch, and the support preview whose exact bytes download.

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "quill_mark/core/hashing.hpp"
#include "quill_mark/hands/hand_archive.hpp"
#include "service/bootstrap_fixture.hpp"
#include "support/stars_hands.hpp"

using nlohmann::json;
using qm::testing::HttpReply;

namespace {

// Runs a real backend for each test and drives its hand archive and support report routes over
// HTTP, while reaching into the same backend's stores directly to seed hands and read database
// epochs. Requests carry a context of dataset, epoch and, for archives, selection generation,
// which ties them to the database they were meant for. An archive is prepared, polled until it
// leaves "preparing", downloaded in parts and then imported or cancelled. Switching the dataset
// raises the generation, so the tests use it to make earlier archives and previews stale.
class HandArchiveRoutes : public ::testing::Test {
protected:
    // The fatal assertion matters here: if the backend never reaches "ready", GoogleTest skips the
    // test body, so no test touches a store that is not there yet.
    void SetUp() override {
        backend.start();
        ASSERT_TRUE(backend.wait_for_state("ready"));
    }

    qm::store::Store& store(const std::string& dataset = "user") { return backend.bootstrap->app()->store_of(dataset); }
    // The epoch is read from the store at each call, but the generation is the caller's to supply.
    // The default 0 fits a backend that has not switched datasets; after one switch the tests pass
    // 1.
    json context(const std::string& dataset = "user", int64_t generation = 0) {
        return {{"expected_dataset", dataset},
                {"expected_database_epoch", store(dataset).database_epoch},
                {"expected_selection_generation", generation}};
    }
    // The same three controls as context(), for the GET routes, which take them in the URL instead
    // of a JSON body.
    std::string query(const std::string& dataset = "user", int64_t generation = 0) {
        return "expected_dataset=" + dataset + "&expected_database_epoch=" + store(dataset).database_epoch +
               "&expected_selection_generation=" + std::to_string(generation);
    }
    HttpReply post(const std::string& path, json body) {
        return qm::testing::http_request(backend.port(), "POST", path, {{"Content-Type", "application/json"}},
                                         body.dump());
    }
    HttpReply get(const std::string& target) { return qm::testing::http_request(backend.port(), "GET", target); }
    HttpReply job(const std::string& id, const std::string& dataset = "user", int64_t generation = 0) {
        return get("/api/hand-archives/job?id=" + id + "&" + query(dataset, generation));
    }
    HttpReply part(const std::string& id, const std::string& which) {
        return get("/api/hand-archives/part?id=" + id + "&part=" + which + "&" + query());
    }
    // Imports three hands, prepares an archive and polls it to "ready".
    json ready_archive() {
        // The hands go straight into the store, so the archive's content does not depend on an
        // import route. The three different IDs make three separate hands, the number the import
        // checks count on.
        for (const char* id : {"501", "502", "503"}) store().import_text(qm::testing::stars_fold_hand(id));
        const HttpReply prepared = post("/api/hand-archives/prepare", context());
        EXPECT_EQ(prepared.status, 202) << prepared.body;
        json view = json(prepared.json())["job"];
        EXPECT_EQ(view["status"], "preparing");
        const std::string id = view["id"];
        // The wait ends on any status other than "preparing", so a failed job stops the polling at
        // once and the check below prints its whole view. EXPECT is used throughout because the
        // ASSERT macros need a function returning void.
        EXPECT_TRUE(qm::testing::eventually([&] {
            view = json(job(id).json())["job"];
            return view["status"] != "preparing";
        }));
        EXPECT_EQ(view["status"], "ready") << view.dump();
        return view;
    }
    HttpReply switch_to(const std::string& dataset) { return post("/api/dataset", {{"dataset", dataset}}); }

    // GoogleTest builds a new fixture for each test, so every test gets its own backend, with the
    // generation back at 0 and no archive left from another test.
    qm::testing::RunningBackend backend;
};

TEST_F(HandArchiveRoutes, APreparedArchiveDownloadsVerifiedAndImportsIntoAnotherDatabase) {
    const json view = ready_archive();
    const std::string id = view["id"];
    const json& manifest = view["manifest"];
    std::string part_text;
    // Part numbers in the URL start at 1 while the manifest's array starts at 0, so part "1" is
    // described by parts[0].
    for (const auto& [which, entry] : {std::pair{std::string("index"), manifest["index"]},
                                       std::pair{std::string("1"), manifest["parts"][0]}}) {
        const HttpReply reply = part(id, which);
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.headers.at("content-type"), "application/json; charset=utf-8");
        EXPECT_EQ(reply.headers.at("content-disposition"),
                  "attachment; filename=\"" + entry["filename"].get<std::string>() + "\"");
        EXPECT_EQ(reply.headers.at("etag"), "\"" + entry["sha256"].get<std::string>() + "\"");
        EXPECT_EQ(reply.headers.at("content-length"), std::to_string(entry["bytes"].get<int64_t>()));
        EXPECT_EQ(reply.headers.at("cache-control"), "no-store");
        EXPECT_EQ(reply.headers.at("x-content-type-options"), "nosniff");
        // Hashing the received body links three things: the manifest's digest, the ETag checked
        // above and the bytes actually delivered.
        EXPECT_EQ(qm::core::sha256_hex(reply.body), entry["sha256"]);
        // Kept now because the switch below withdraws the archive, and the import needs this text
        // afterwards.
        if (which == "1") part_text = reply.body;
    }
    // 7 is an acceptable part number that this archive lacks, hence 404; a malformed number gets a
    // different message in the next test.
    EXPECT_EQ(json(part(id, "7").json())["error"], "The requested archive part does not exist.");
    EXPECT_EQ(part(id, "7").status, 404);

    // A switch withdraws the ready archive; the old target can still cancel it.
    ASSERT_EQ(switch_to("demo").status, 200);
    EXPECT_EQ(job(id).status, 409);
    // Builds the body from the original context, user at generation 0, even though demo is active
    // by the time it runs.
    const auto cancel = [&] {
        json body = context();
        body["id"] = id;
        return post("/api/hand-archives/cancel", body);
    };
    ASSERT_EQ(cancel().status, 202);
    json cancelled;
    // The job route now answers 409 for this context, so progress is polled by repeating the
    // cancel, which must therefore stay acceptable after the first one.
    EXPECT_TRUE(qm::testing::eventually([&] {
        cancelled = json(cancel().json())["job"];
        return cancelled["status"] == "cancelled";
    }));
    // The recorded reason remains the dataset switch, not the cancel requests that came after it.
    EXPECT_EQ(cancelled["error"], "The active database changed. Prepare a new hand archive.");
    EXPECT_EQ(cancelled["manifest"], nullptr);

    // The one switch moved the generation from 0 to 1, so the import into demo has to name 1.
    json body = context("demo", 1);
    body["filename"] = "quillmark-hands-0001.json";
    body["text"] = part_text;
    HttpReply imported = post("/api/import/archive", body);
    ASSERT_EQ(imported.status, 200) << imported.body;
    json result = json(imported.json());
    EXPECT_EQ(result["imported"], 3);
    EXPECT_EQ(result["dataset"], "demo");
    EXPECT_EQ(result["selection_generation"], 1);
    EXPECT_EQ(result["database_epoch"], store("demo").database_epoch);
    EXPECT_EQ(result["hand_archive_transport_version"], 1);
    // The identical body is accepted again, context included, but all three hands are now known: 3
    // duplicates, 0 imported.
    imported = post("/api/import/archive", body);
    EXPECT_EQ(json(imported.json())["duplicates"], 3);
    EXPECT_EQ(json(imported.json())["imported"], 0);
}

TEST_F(HandArchiveRoutes, RefusalsComeBeforeAnyWork) {
    const json view = ready_archive();
    const std::string id = view["id"];
    // Covers zero, a number that is too large, leading zeros, trailing letters and an empty value.
    // The archive is ready, so the refusal is due to the part value alone.
    for (const char* which : {"0", "513", "007", "1a", ""})
        EXPECT_EQ(part(id, which).error(), "Choose a numbered hand archive part or its index") << which;
    // Written out by hand because query() formats an integer and could never produce the leading
    // zero in "01".
    EXPECT_EQ(get("/api/hand-archives/job?id=" + id + "&expected_dataset=user&expected_database_epoch=" +
                  store().database_epoch + "&expected_selection_generation=01")
                  .error(),
              "Hand archive selection generation must be a canonical nonnegative safe integer");
    EXPECT_EQ(job(std::string(64, 'A')).error(), "Choose the original hand archive job ID");
    // The body is complete and correct, leaving the extra URL parameter as the one thing to
    // refuse.
    EXPECT_EQ(qm::testing::http_request(backend.port(), "POST", "/api/hand-archives/prepare?x=1",
                                        {{"Content-Type", "application/json"}}, context().dump())
                  .error(),
              "Hand archive POST controls belong in the JSON body only");
    // An archive already exists, yet the answer concerns the fields: the body's shape is checked
    // before the existing job. The next request, with a proper body, reaches that second refusal.
    json extra = context();
    extra["id"] = id;
    EXPECT_EQ(post("/api/hand-archives/prepare", extra).error(),
              "Provide exactly the hand archive fields and its original database context");
    EXPECT_EQ(post("/api/hand-archives/prepare", context()).error(),
              "Cancel or finish the existing hand archive before preparing another.");

    const std::string part_text = part(id, "1").body;
    const std::string index_text = part(id, "index").body;
    const auto import = [&](const std::string& text) {
        json body = context();
        body["filename"] = "part.json";
        body["text"] = text;
        return post("/api/import/archive", body);
    };
    // 7340032 is 7 * 1024 * 1024, the limit itself. Trailing spaces are legal JSON whitespace, so
    // the padded part still holds the same three hands, already in this database and so counted as
    // duplicates. One more space crosses the limit, which shows that padding counts too.
    const std::string exact = part_text + std::string(7340032 - part_text.size(), ' ');
    const HttpReply accepted = import(exact);
    EXPECT_EQ(accepted.status, 200) << accepted.body.substr(0, 300);
    EXPECT_EQ(json(accepted.json())["duplicates"], 3);
    EXPECT_EQ(import(exact + " ").error(), "A hand archive part exceeds the 7 MiB physical UTF-8 limit");
    EXPECT_EQ(import(index_text).error(), "Choose a hand archive part; an index or ordinary hand JSON is not a part");
    EXPECT_EQ(import("{not json").error(), "Choose a JSON hand archive part; keep its original file for review");
    // dump() escapes the newline, so the request is valid JSON and the refusal comes from the
    // decoded filename.
    json unnamed = context();
    unnamed["filename"] = "bad\nname";
    unnamed["text"] = part_text;
    EXPECT_EQ(post("/api/import/archive", unnamed).error(), "Choose an archive part with its filename and UTF-8 text");
    EXPECT_EQ(json(get("/api/status").json())["hand_archive_transport_version"], 1);
}

TEST_F(HandArchiveRoutes, TheSupportPreviewDownloadsItsExactBytesInItsOwnContext) {
    store().import_text(qm::testing::stars_fold_hand("601"));
    // Support routes take no generation. This string is built once and reused after the switches,
    // so the last request repeats the first download exactly.
    const std::string controls = "expected_dataset=user&expected_database_epoch=" + store().database_epoch;
    const HttpReply reply = get("/api/support-report?" + controls);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json published = json(reply.json());
    EXPECT_EQ(published["dataset"], "user");
    EXPECT_EQ(published["report"]["format"], "quillmark.support");
    EXPECT_EQ(published["report"]["database"]["hands"]["total"], 1);
    EXPECT_EQ(published["report"]["capture"]["applicable"], true);
    EXPECT_EQ(published["expires_in_seconds"], 600);
    EXPECT_FALSE(published.contains("_support_report"));
    const std::string preview = published["preview_text"];
    EXPECT_EQ(json::parse(preview), published["report"]);
    // The epoch was sent in the request but must not appear anywhere in the text a user may pass
    // on.
    EXPECT_EQ(preview.find(store().database_epoch), std::string::npos);
    EXPECT_EQ(preview.find("p1"), std::string::npos);

    const std::string id = published["download_id"];
    const HttpReply download = get("/api/support-report/download?id=" + id + "&" + controls);
    ASSERT_EQ(download.status, 200) << download.body;
    // Compares bytes, which is stricter than the parsed comparison above: a change in spacing or
    // key order would fail here.
    EXPECT_EQ(download.body, preview);
    EXPECT_EQ(download.headers.at("content-disposition"), "attachment; filename=\"quillmark-support.json\"");
    EXPECT_EQ(download.headers.at("content-length"), std::to_string(preview.size()));

    // Changes nothing but letter case, so the 400 shows that IDs are matched exactly.
    std::string upper = id;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const HttpReply wrong = get("/api/support-report/download?id=" + upper + "&" + controls);
    EXPECT_EQ(wrong.status, 400);
    EXPECT_EQ(wrong.error(), "Choose a current support report preview.");
    EXPECT_EQ(get("/api/support-report?" + controls + "&limit=5").error(),
              "Support reports accept only their database context");
    EXPECT_EQ(get("/api/support-report/download?" + controls).error(),
              "Choose one reviewed support report and its database context");

    // Back on the same database after two switches: the preview's context
    // (the selection generation) no longer holds.
    ASSERT_EQ(switch_to("demo").status, 200);
    const HttpReply demo = get("/api/support-report?expected_dataset=demo&expected_database_epoch=" +
                               store("demo").database_epoch);
    ASSERT_EQ(demo.status, 200) << demo.body;
    EXPECT_EQ(json(demo.json())["report"]["capture"], json({{"applicable", false}, {"state", "not_applicable"}}));
    ASSERT_EQ(switch_to("user").status, 200);
    const HttpReply stale = get("/api/support-report/download?id=" + id + "&" + controls);
    // 409 marks a preview whose context has gone stale, as distinct from the 400 given above for
    // an ID that matches no preview.
    EXPECT_EQ(stale.status, 409);
    EXPECT_EQ(stale.error(), "This support report preview expired or its database changed. Review a new report.");
}

}  // namespace
