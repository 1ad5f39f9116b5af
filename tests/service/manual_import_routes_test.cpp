// Resumable manual imports driven over HTTP against a running backend: the
// whole road of a real PokerStars file, the refusals made before any store
// call, a retry of a rejected range, and the pause at a dataset switch.

#include <gtest/gtest.h>

#include <string>

#include "quill_mark/core/hashing.hpp"
#include "quill_mark/storage/import/import_retries.hpp"
#include "quill_mark/storage/import/manual_imports.hpp"
#include "service/bootstrap_fixture.hpp"
#include "support/base64.hpp"
#include "support/shared_fixture.hpp"
#include "support/stars_hands.hpp"

using nlohmann::json;
using qm::testing::HttpReply;

namespace {

// The source format sent with both preflight and start. Sharing one constant keeps the two
// selections identical, so the start asks for the format that was checked.
const json STARS = {{"schema_version", 1}, {"format", "pokerstars_english_draw"}, {"format_version", 1},
                    {"room", "PokerStars"}};
// The refusal expected for any request that quotes an old selection generation, compared word for
// word.
const std::string MOVED = "The database selection changed. Resume this import explicitly in its original database.";

using qm::testing::base64;

// Twenty-nine Five Card Draw hands, the four Badugi hands and the cancelled
// Triple Draw hand, which is rejected: 34 records.
std::optional<std::string> thirty_four_hands() {
    // The count works out as 29 + 4 + 1 = 34. The order matters too: the cancelled hand comes
    // last, so its zero-based ordinal is 33, which the tests rely on.
    std::string text;
    for (const char* name : {"pokerstars-draw/5-Carddraw-USD-0.10-0.20-200911.txt",
                             "pokerstars-draw/Badugi-USD-0.25-0.50-201009.txt",
                             "pokerstars-draw/3-Draw-Limit-USD-1-2-200809.Hand.cancelled.txt"}) {
        auto part = qm::testing::read_shared_fixture(name);
        // A missing fixture gives nullopt, not an empty text, so the caller can skip the test
        // instead of importing nothing.
        if (!part) return std::nullopt;
        // Strips the UTF-8 byte order mark of each file. Left in place, the marks of the second
        // and third file would end up in the middle of the joined text.
        if (part->starts_with("\xEF\xBB\xBF")) part->erase(0, 3);
        // The text is empty only for the first file, so only that one loses its last hand:
        // everything from its final header onward is cut.
        if (text.empty()) part->erase(part->rfind("PokerStars Game #"));
        // The blank lines keep the last hand of one file apart from the first header of the next.
        text += *part + "\n\n";
    }
    return text;
}

// Runs a backend with no hands imported, since each test creates its own session. The helpers add
// the database context that every manual import request must carry.
class ManualImportRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        backend.start();
        ASSERT_TRUE(backend.wait_for_state("ready"));
    }

    qm::store::Store& store(const std::string& dataset = "user") { return backend.bootstrap->app()->store_of(dataset); }
    // The generation counts dataset switches and starts at 0. Tests that never switch can use the
    // default; after two switches the valid value is 2.
    json context(int64_t generation = 0) {
        return {{"expected_dataset", "user"},
                {"expected_database_epoch", store().database_epoch},
                {"expected_selection_generation", generation}};
    }
    // The same three controls as context(), written as a query string because GET requests carry
    // them in the URL while writes carry them in the body.
    std::string query(int64_t generation = 0) {
        return "expected_dataset=user&expected_database_epoch=" + store().database_epoch +
               "&expected_selection_generation=" + std::to_string(generation);
    }
    // The context is merged last and overwrites members of the same name, so a test cannot send a
    // wrong context through this helper. The suffix is only for adding a query string to a write.
    HttpReply post(const std::string& route, json body, int64_t generation = 0, const std::string& suffix = "") {
        body.update(context(generation));
        return qm::testing::http_request(backend.port(), "POST", "/api/manual-imports/" + route + suffix,
                                         {{"Content-Type", "application/json"}}, body.dump());
    }
    HttpReply get(const std::string& target) { return qm::testing::http_request(backend.port(), "GET", target); }
    HttpReply job(const std::string& id, int64_t generation = 0) {
        return get("/api/manual-imports/job?id=" + id + "&" + query(generation));
    }
    // Polls the job until it leaves "working".
    json settled(const std::string& id) {
        // Gives up after 120 seconds and returns the last view seen, without reporting a failure.
        // Callers must therefore check the state or phase they expect.
        json view;
        qm::testing::eventually(
            [&] {
                view = json(job(id).json())["job"];
                return view["state"] != "working";
            },
            std::chrono::seconds(120));
        return view;
    }
    // Checks the context echoed by a reply, so that a client can tell which database and which
    // selection the answer belongs to.
    void expect_envelope(const HttpReply& reply, int64_t generation = 0) {
        const json body = json(reply.json());
        EXPECT_EQ(body["schema_version"], 1);
        EXPECT_EQ(body["dataset"], "user");
        EXPECT_EQ(body["database_epoch"], store().database_epoch);
        EXPECT_EQ(body["selection_generation"], generation);
    }
    // Reads the current ownership policy revision just before a start, which has to quote it.
    int64_t policy() { return json(get("/api/status").json())["ownership_policy_revision"]; }

    // Created, uploaded in one chunk, sealed, framed and started; returns the
    // start reply.
    HttpReply started(const std::string& id, const std::string& text) {
        EXPECT_EQ(post("create", {{"id", id}, {"filename", "hands.txt"}, {"total_bytes", text.size()}}).status, 201);
        // Cuts the text into pieces of at most 524,288 bytes. For example, 600,000 bytes would go
        // up as 524,288 at offset 0 and 75,712 at offset 524,288. Each piece carries the hash of
        // its raw bytes, not of the base64. Every chunk and the seal quote revision 1, so
        // uploading must not advance the revision.
        for (size_t at = 0; at < text.size(); at += 524288) {
            const std::string_view piece = std::string_view(text).substr(at, 524288);
            const HttpReply chunk = post("chunk", {{"id", id},
                                                   {"offset", at},
                                                   {"sha256", qm::core::sha256_hex(piece)},
                                                   {"data_base64", base64(piece)},
                                                   {"expected_revision", 1}});
            EXPECT_EQ(chunk.status, 200) << chunk.body;
        }
        // Sealing answers 202 and finishes in the background. The session has to be polled until
        // it is ready before its source hash and new revision can be read.
        EXPECT_EQ(post("seal", {{"id", id}, {"expected_revision", 1}}).status, 202);
        json view = settled(id);
        EXPECT_EQ(view["state"], "ready") << view.dump();
        // Preflight quotes the hash and revision from the sealed view, which binds the check to
        // exactly these bytes.
        EXPECT_EQ(post("preflight", {{"id", id},
                                     {"selection", STARS},
                                     {"source_sha256", view["source_sha256"]},
                                     {"expected_revision", view["revision"]}})
                      .status,
                  202);
        // The view is read again because preflight supplies the index token and may move the
        // revision. The start below needs the values from after that step.
        view = settled(id);
        EXPECT_EQ(view["phase"], "preflight") << view.dump();
        // The reply is returned unchecked, so each test asserts the 202 itself. At that point the
        // import has only been accepted and may still be running.
        return post("start", {{"id", id},
                              {"purpose", "own_history"},
                              {"selection", STARS},
                              {"index_token", view["index_token"]},
                              {"source_sha256", view["source_sha256"]},
                              {"expected_revision", view["revision"]},
                              {"expected_policy_revision", policy()}});
    }

    qm::testing::RunningBackend backend;
};

TEST_F(ManualImportRoutes, ARealFileImportsInTheBackgroundAndPagesItsRejection) {
    const auto text = thirty_four_hands();
    if (!text) GTEST_SKIP() << ::qm::testing::SHARED_FIXTURES_ABSENT;
    const std::string id(32, 'a');
    const HttpReply start = started(id, *text);
    ASSERT_EQ(start.status, 202) << start.body;
    expect_envelope(start);
    // Waits for the background work to end, because the counters and rejections below are only
    // final in the completed state.
    const json done = settled(id);
    ASSERT_EQ(done["state"], "completed") << done.dump();
    EXPECT_EQ(done["progress"]["records_done"], 34);
    {
        std::lock_guard guard(store().lock);
        // Adds up the import rows bound to this session, so the counters in the view are compared
        // with the stored rows and not with themselves. The lock is held for this block only and
        // is free again before the next request.
        auto sums = store().db->prepare(
            "SELECT COUNT(*), SUM(i.imported), SUM(i.duplicates), SUM(i.pending), SUM(i.invalid) "
            "FROM manual_import_job_sources b JOIN imports i ON i.id = b.job_id");
        sums.step();
        // Each of the 34 records has its own import row, including the one that was rejected.
        EXPECT_EQ(sums.column_int64(0), 34);
        EXPECT_EQ(done["counters"], json({{"imported", sums.column_int64(1)}, {"duplicates", sums.column_int64(2)},
                                          {"pending", sums.column_int64(3)}, {"invalid", sums.column_int64(4)}}));
    }
    // The cancelled Triple Draw hand is the single invalid record, which leaves 34 - 1 = 33
    // imported.
    EXPECT_EQ(done["counters"]["invalid"], 1);
    EXPECT_EQ(done["counters"]["imported"], 33);

    const HttpReply page = get("/api/manual-imports/rejections?id=" + id + "&limit=20&offset=0&" + query());
    ASSERT_EQ(page.status, 200) << page.body;
    expect_envelope(page);
    const json rejections = json(page.json());
    EXPECT_EQ(rejections["total"], 1);
    ASSERT_EQ(rejections["items"].size(), 1u);
    const json& item = rejections["items"][0];
    // Ordinals count from zero: the 33 hands before it take 0 to 32, so the last record is 33.
    EXPECT_EQ(item["ordinal"], 33);
    // The range must not be empty, since it marks where the rejected text lies in the uploaded
    // source.
    EXPECT_LT(item["start"], item["end"]);
    EXPECT_FALSE(item["messages"][0].get<std::string>().empty());

    const HttpReply listing = get("/api/manual-imports?offset=0&limit=20&" + query());
    ASSERT_EQ(listing.status, 200) << listing.body;
    expect_envelope(listing);
    EXPECT_EQ(json(listing.json())["total"], 1);
    const HttpReply chunks = get("/api/manual-imports/chunks?id=" + id + "&offset=0&limit=64&" + query());
    ASSERT_EQ(chunks.status, 200) << chunks.body;
    // The whole text fits into one chunk, so there is exactly one receipt.
    EXPECT_EQ(json(chunks.json())["receipts"].size(), 1u);

    // A retry of the rejected range is a second binding, listed after the
    // first job and left out of the cursor count.
    const int64_t rejected = item["job_id"];
    json capability;
    {
        // The retry token is read directly from the store under its lock. The scope ends before
        // the HTTP request, which works on the same store.
        std::lock_guard guard(store().lock);
        capability = qm::import_retries::job_retry(*store().db, rejected);
    }
    // Sent without the post() helper because this route lies outside /api/manual-imports and its
    // body carries no selection generation.
    const HttpReply retry = qm::testing::http_request(
        backend.port(), "POST", "/api/import/retry", {{"Content-Type", "application/json"}},
        json({{"job_id", rejected},
              {"retry_token", capability["retry"]["token"]},
              {"expected_dataset", "user"},
              {"expected_database_epoch", store().database_epoch}})
            .dump());
    ASSERT_EQ(retry.status, 200) << retry.body;
    const json after = json(get("/api/manual-imports/rejections?id=" + id + "&limit=20&offset=0&" + query()).json());
    // The retried text is still rejected, so both attempts are listed. They have different job ids
    // but share ordinal 33, because they cover the same record of the source.
    ASSERT_EQ(after["items"].size(), 2u);
    EXPECT_EQ(after["items"][0]["job_id"], rejected);
    EXPECT_EQ(after["items"][1]["job_id"], json(retry.json())["job_id"]);
    EXPECT_EQ(after["items"][1]["ordinal"], 33);
    std::lock_guard guard(store().lock);
    // The audit must still accept the stored metadata after a retry has added a second binding for
    // one record.
    EXPECT_NO_THROW(qm::manual_imports::audit_metadata(*store().db));
}

TEST_F(ManualImportRoutes, ContextAndChunkRefusalsComeBeforeAnyStoreCall) {
    const std::string id(32, 'b');
    const std::string page_query = "/api/manual-imports?offset=0&limit=";
    // Holds a reply already received and the message it should carry. The requests are sent while
    // the vector below is being built, so the loop only compares.
    struct Case {
        HttpReply reply;
        std::string message;
    };
    // Here the generation is the string "0" instead of a number. It has to be posted directly,
    // because post() would overwrite it with a valid integer.
    json text_generation = context();
    text_generation["expected_selection_generation"] = "0";
    text_generation.update({{"id", id}, {"filename", "x.txt"}, {"total_bytes", 3}});
    // Each case breaks one rule. 9007199254740992 is 2^53, one above the largest safe integer, and
    // "01" has a leading zero. A page size of 21 is one over the limit and 0 is below it. "QUI" is
    // not a multiple of four characters, while "QR==" has a valid length but leaves nonzero bits
    // under its padding. 699,056 characters is one group of four more than the largest chunk
    // needs.
    const std::vector<Case> cases = {
        {get("/api/manual-imports?offset=0&limit=20&expected_dataset=user&expected_database_epoch=" +
             store().database_epoch + "&expected_selection_generation=9007199254740992"),
         "Import selection generation must be a nonnegative safe integer"},
        {get("/api/manual-imports?offset=0&limit=20&expected_dataset=user&expected_database_epoch=" +
             store().database_epoch + "&expected_selection_generation=01"),
         "Import selection generation must be a canonical safe integer"},
        {qm::testing::http_request(backend.port(), "POST", "/api/manual-imports/create",
                                   {{"Content-Type", "application/json"}}, text_generation.dump()),
         "Import selection generation must be a nonnegative safe integer"},
        {get(page_query + "21&" + query()), "Import page size exceeds the supported limit"},
        {get(page_query + "0&" + query()), "Import page size must be positive"},
        {get("/api/manual-imports/job?id=ABC&" + query()), "Choose the original import session ID"},
        {get("/api/manual-imports/job?" + query()), "Provide exactly the import controls and original database context"},
        {post("chunk", {{"id", id}, {"offset", 0}, {"sha256", std::string(64, 'a')}, {"data_base64", "QUI"},
                        {"expected_revision", 1}}),
         "Upload chunk must use canonical base64"},
        {post("chunk", {{"id", id}, {"offset", 0}, {"sha256", std::string(64, 'a')}, {"data_base64", "QR=="},
                        {"expected_revision", 1}}),
         "Upload chunk must use canonical bounded base64"},
        {post("chunk", {{"id", id}, {"offset", 0}, {"sha256", std::string(64, 'a')},
                        {"data_base64", std::string(699056, 'A')}, {"expected_revision", 1}}),
         "Choose one bounded upload chunk"},
        {post("seal", {{"id", id}, {"expected_revision", 1}}, 0, "?x=1"),
         "Import write controls belong in the JSON body only"},
        {post("preflight", {{"id", id}, {"selection", nullptr}, {"source_sha256", std::string(64, 'a')},
                            {"expected_revision", 1}}),
         "Choose the installed history source format before checking this file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // All cases share status 400, so the exact message is what shows which rule refused the
        // request.
        EXPECT_EQ(c.reply.status, 400) << c.reply.body;
        EXPECT_EQ(c.reply.error(), c.message);
    }
    {
        std::lock_guard guard(store().lock);
        // No session row may exist after the refusals, including the create request with the bad
        // generation.
        EXPECT_EQ(store().db->query_int64("SELECT COUNT(*) FROM manual_import_sessions"), 0);
    }

    // The largest chunk, 524,288 bytes in 699,052 characters, is accepted.
    std::string bytes(524288, '\0');
    // Fills the buffer with repeating letters so that the chunk has varied content.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
    // Base64 turns each three bytes, or a started group of three, into four characters: 524,288
    // bytes make 174,763 groups, and 174,763 * 4 = 699,052.
    ASSERT_EQ(base64(bytes).size(), 699052u);
    // Reuses the id from the refused requests. A 201 shows that none of them had claimed it.
    ASSERT_EQ(post("create", {{"id", id}, {"filename", "x.txt"}, {"total_bytes", bytes.size()}}).status, 201);
    const HttpReply chunk = post("chunk", {{"id", id}, {"offset", 0}, {"sha256", qm::core::sha256_hex(bytes)},
                                           {"data_base64", base64(bytes)}, {"expected_revision", 1}});
    ASSERT_EQ(chunk.status, 200) << chunk.body;
    expect_envelope(chunk);
    EXPECT_EQ(json(chunk.json())["job"]["uploaded_bytes"], 524288);
    // A pause of a session that is not working answers 200.
    const HttpReply paused = post("control", {{"id", id}, {"action", "pause"}, {"expected_revision", 1}});
    EXPECT_EQ(paused.status, 200) << paused.body;
    // The pause takes effect at once, since no worker has to stop first, and it still quotes
    // revision 1 after the chunk.
    EXPECT_EQ(json(paused.json())["job"]["state"], "paused");
}

TEST_F(ManualImportRoutes, ASwitchPausesTheRunningImportAndRefusesItsOldGeneration) {
    std::string text;
    // Builds 1,600 hands with the distinct numbers 10000 to 11599. The quantity matters: the
    // import must still be running when the switch arrives, or there would be nothing to pause.
    for (int i = 0; i < 1600; ++i) text += qm::testing::stars_fold_hand(std::to_string(10000 + i)) + "\n";
    const std::string id(32, 'c');
    ASSERT_EQ(started(id, text).status, 202);
    // Sent straight after the start, without waiting for the job to settle. The first switch moves
    // the selection generation from 0 to 1.
    const HttpReply switched = qm::testing::http_request(backend.port(), "POST", "/api/dataset",
                                                         {{"Content-Type", "application/json"}},
                                                         json({{"dataset", "demo"}}).dump());
    ASSERT_EQ(switched.status, 200) << switched.body;
    EXPECT_EQ(json(switched.json())["dataset_generation"], 1);

    // Still quotes generation 0, so even reading the job is refused once the selection has moved.
    const HttpReply refused = job(id);
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(json(refused.json()), json({{"error", MOVED}, {"code", "manual_import_conflict"}}));
    // The worker stops on its own thread. Waiting until it is idle keeps the state and progress
    // from changing while they are checked.
    ASSERT_TRUE(backend.bootstrap->app()->manual_imports().wait_idle(30));
    // Read from the user store directly, because demo is selected now and the HTTP route would
    // refuse the request.
    const json view = store().manual_import_job(id);
    EXPECT_EQ(view["state"], "paused") << view.dump();
    // Fewer than 1,600 records shows that the import was stopped partway, and the error code tells
    // an interruption from a failure.
    EXPECT_LT(view["progress"]["records_done"], 1600);
    EXPECT_EQ(view["error"]["code"], "interrupted");

    // Switching back is a second move, so the generation becomes 2 and does not return to 0.
    qm::testing::http_request(backend.port(), "POST", "/api/dataset", {{"Content-Type", "application/json"}},
                              json({{"dataset", "user"}}).dump());
    // The dataset name and epoch match again, yet generation 0 stays refused. A client has to take
    // up the new selection explicitly before it can go on.
    EXPECT_EQ(job(id).status, 409);
    EXPECT_EQ(job(id).error(), MOVED);
    // With generation 2 the same job can be read again, so the session itself survived both
    // switches.
    const HttpReply current = job(id, 2);
    ASSERT_EQ(current.status, 200) << current.body;
    expect_envelope(current, 2);
    const json status = json(get("/api/status").json());
    EXPECT_EQ(status["manual_import_transport_version"], 1);
    // The worker threads are still running after the pause: a switch stops the job, not the
    // workers.
    EXPECT_EQ(status["manual_import_workers"]["running_threads"], 2);
    EXPECT_EQ(status["manual_import_limits"]["chunk_bytes"], 524288);
}

}  // namespace
