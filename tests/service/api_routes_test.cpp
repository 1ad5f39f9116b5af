// The API routes through a running backend and real sockets.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "quill_mark/service/server_writes.hpp"
#include "quill_mark/storage/import/import_retries.hpp"
#include "service/bootstrap_fixture.hpp"
#include "support/shared_fixture.hpp"
#include "support/stars_hands.hpp"

using nlohmann::json;
using qm::testing::HttpReply;

namespace {

// Has the length of an epoch but does not match the running store, so requests that carry it are
// refused for the mismatch and not for their form.
constexpr const char* OTHER_EPOCH = "00000000000000000000000000000000";
// Shared by the import, hand list and note routes, which must all answer an outdated epoch with
// this sentence.
constexpr const char* RESTORED =
    "The hand database was restored or replaced. Refresh before continuing; unsaved drafts remain on this device.";

// Runs a fresh backend per test and reaches it in two ways: over HTTP for the behaviour under
// test, and through store() in the same process to look at or change what the routes do not
// expose.
class ApiRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        backend.start();
        ASSERT_TRUE(backend.wait_for_state("ready"));
    }

    // Sends the text unchanged, so a test can post a body that a json value cannot hold, such as
    // one with a repeated key. The overload below serializes ordinary bodies.
    HttpReply post(const std::string& path, const std::string& body) {
        return qm::testing::http_request(backend.port(), "POST", path, {{"Content-Type", "application/json"}}, body);
    }
    HttpReply post(const std::string& path, const json& body) { return post(path, body.dump()); }
    HttpReply get(const std::string& target) { return qm::testing::http_request(backend.port(), "GET", target); }

    qm::store::Store& store(const std::string& dataset) { return backend.bootstrap->app()->store_of(dataset); }
    std::string epoch(const std::string& dataset = "user") { return store(dataset).database_epoch; }

    // Reads the epoch on each call, so the body matches the user database as it is at that moment.
    json import_body(const std::string& text) {
        return {{"text", text}, {"expected_dataset", "user"}, {"expected_database_epoch", epoch()}};
    }

    // Takes the store lock because the backend's threads use the same database connection. The
    // highest id is the latest import, and an empty string means there is none.
    std::string last_filename() {
        auto& user = store("user");
        std::lock_guard guard(user.lock);
        return user.db->query_text("SELECT filename FROM imports ORDER BY id DESC LIMIT 1").value_or("");
    }

    qm::testing::RunningBackend backend;
};

// Two hands with different ids, separated by a blank line as in an exported history.
const std::string TWO_HANDS = qm::testing::stars_fold_hand("1001") + "\n\n" + qm::testing::stars_fold_hand("1002");

}  // namespace

TEST_F(ApiRoutes, ImportedHandsAreListedAndRepeatsCountAsDuplicates) {
    const HttpReply first = post("/api/import", import_body(TWO_HANDS));
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.json()["imported"], 2);
    EXPECT_GT(first.json()["job_id"].get<int64_t>(), 0);
    EXPECT_EQ(first.json()["database_epoch"], epoch());
    // The body names no file, so the import is recorded under this default name.
    EXPECT_EQ(last_filename(), "pasted history");

    // The same text is accepted with status 200 and counted as two duplicates, so repeating an
    // import is harmless and adds no hands to the list.
    const HttpReply again = post("/api/import", import_body(TWO_HANDS));
    EXPECT_EQ(again.json()["imported"], 0);
    EXPECT_EQ(again.json()["duplicates"], 2);

    const HttpReply hands = get("/api/hands");
    ASSERT_EQ(hands.status, 200) << hands.body;
    EXPECT_EQ(hands.json()["total"], 2);
    EXPECT_EQ(hands.json()["hands"].size(), 2u);
    EXPECT_EQ(hands.json()["database_epoch"], epoch());
    EXPECT_EQ(get("/api/hands?expected_database_epoch=" + std::string(OTHER_EPOCH)).error(), RESTORED);

    const auto status = get("/api/status").json();
    EXPECT_EQ(status["name"], "Quillmark");
    EXPECT_EQ(status["dataset"], "user");
    EXPECT_EQ(status["hand_count"], 2);
    EXPECT_EQ(status["complete_count"], 2);
    EXPECT_EQ(status["pending_count"], 0);
    EXPECT_EQ(status["recovery_required"], false);
    // The revision starts with the dataset and epoch, so it changes when either does, even if the
    // remaining part were equal.
    EXPECT_TRUE(status["revision"].get<std::string>().starts_with("user:" + epoch() + ":")) << status["revision"];
    EXPECT_EQ(status["database_epoch"], epoch());
}

// A situation is parsed with the filters and applied by the hand list.
TEST_F(ApiRoutes, HandListAppliesAStudySituation) {
    // Percent-encoded JSON for a situation with schema_version 1, evaluation_version 1, mode draw
    // and round 1.
    const std::string draw = "%7B%22schema_version%22%3A1%2C%22evaluation_version%22%3A1%2C%22mode%22%3A%22draw%22%2C"
                             "%22round%22%3A1%7D";
    const HttpReply applied = get("/api/hands?situation=" + draw);
    ASSERT_EQ(applied.status, 200) << applied.body;
    EXPECT_EQ(applied.json()["total"], 0);
    EXPECT_EQ(applied.json()["hands"], json::array());
    // A repeated parameter is refused even though both copies are equal; picking one silently
    // could hide a client error.
    const HttpReply twice = get("/api/hands?situation=" + draw + "&situation=" + draw);
    EXPECT_EQ(twice.status, 400);
    EXPECT_EQ(twice.error(), "Study situation must occur exactly once");
    // This situation has a mode but no schema_version, and the missing version is what the message
    // reports. A JSON null, further down, is accepted.
    const HttpReply invalid = get("/api/hands?situation=%7B%22mode%22%3A%22draw%22%7D");
    EXPECT_EQ(invalid.status, 400);
    EXPECT_EQ(invalid.error(), "Situation schema_version must be 1");
    EXPECT_EQ(get("/api/hands?situation=null").status, 200);
}

TEST_F(ApiRoutes, StatusCarriesTheHudGenerationsOfTheActiveDatabase) {
    const auto status = get("/api/status").json();
    EXPECT_EQ(status["hud_manifest_schema_version"], 3);
    EXPECT_EQ(status["hud_context_revision"], 0);
    EXPECT_EQ(status["hud_ownership_version"], 1);
    EXPECT_EQ(status["ownership_policy_revision"], 0);
    {
        auto& user = store("user");
        std::lock_guard guard(user.lock);
        // Changes the stored generations behind the routes' back, which shows that status reads
        // them from the database on each request. The text '9' must come back as the number 9.
        user.db->exec("UPDATE hud_cache_meta SET value='9' WHERE key='context_revision';"
                      " UPDATE hud_ownership_meta SET policy_revision=2");
    }
    const auto moved = get("/api/status").json();
    EXPECT_EQ(moved["hud_context_revision"], 9);
    EXPECT_EQ(moved["ownership_policy_revision"], 2);

    // The lock is released when the lambda returns, before the next status request is sent, so the
    // backend can take it.
    const auto set_recovery = [&](bool required) {
        auto& user = store("user");
        std::lock_guard guard(user.lock);
        user.recovery_required = required;
    };
    set_recovery(true);
    const auto recovering = get("/api/status").json();
    set_recovery(false);
    // While recovery is required the two values read from the database are null, not outdated
    // numbers, but the fixed ownership version is still reported.
    EXPECT_TRUE(recovering["hud_context_revision"].is_null()) << recovering;
    EXPECT_TRUE(recovering["ownership_policy_revision"].is_null()) << recovering;
    EXPECT_EQ(recovering["hud_ownership_version"], 1);
}

TEST_F(ApiRoutes, ImportRefusals) {
    const std::string e = epoch();
    // Bodies are raw text because one of them repeats a key. An empty error means that only the
    // status is checked for that case.
    const struct {
        std::string body;
        int status;
        std::string error;
    } cases[] = {
        {R"({"text": 1})", 400, "Provide hand-history text"},
        {R"({"filename": "x"})", 400, "Provide hand-history text"},
        {R"({"text": "x", "extra": 1})", 400, "Unknown import request fields"},
        {R"({"text": "x", "text": "y"})", 400, "Source JSON contains duplicate fields: text"},
        {R"({"text": "x", "hud_source": {"kind": "x"}})", 400, ""},
        {R"({"text": "x", "expected_database_epoch": ")" + std::string(OTHER_EPOCH) + "\"}", 400, RESTORED},
        {R"({"text": "x", "expected_dataset": "demo"})", 400,
         "The active database changed in another window. Refresh before continuing."},
    };
    for (const auto& c : cases) {
        const HttpReply reply = post("/api/import", c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        if (!c.error.empty()) {
            EXPECT_EQ(reply.error(), c.error) << c.body;
        }
    }
    // After all refusals the database is still empty, so no case stored a hand before it was
    // refused.
    EXPECT_EQ(store("user").counts().at("hand_count"), 0);
}

TEST_F(ApiRoutes, FileNamesAreCutToTheirFirstThousandCharacters) {
    std::string long_name;
    // Each character takes two bytes in UTF-8, so the name is 4000 bytes long and its first
    // thousand characters fill 2000. A cut at 1000 bytes would keep only 500 characters.
    for (int i = 0; i < 2000; ++i) long_name += "\u00e9";
    json body = import_body(qm::testing::stars_fold_hand("1003"));
    body["filename"] = long_name;
    ASSERT_EQ(post("/api/import", body).status, 200);
    EXPECT_EQ(last_filename(), long_name.substr(0, 2000));  // 1000 two-byte characters
    // A number is accepted as a name and stored as its text. The hand is now a duplicate, but the
    // import still gets its own row, which is what last_filename reads.
    body["filename"] = 42;
    ASSERT_EQ(post("/api/import", body).status, 200);
    EXPECT_EQ(last_filename(), "42");
}

TEST_F(ApiRoutes, DatasetSwitchMovesTheGenerationOnce) {
    // The second pass selects the dataset that is already active, and the generation must stay at
    // 1. Clients can therefore take a changed number as a real switch.
    for (int repeat = 0; repeat < 2; ++repeat) {
        const HttpReply reply = post("/api/dataset", json{{"dataset", "demo"}});
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.json()["dataset"], "demo");
        EXPECT_EQ(reply.json()["dataset_generation"], 1);
        EXPECT_EQ(reply.json()["database_epoch"], epoch("demo"));
    }
    const HttpReply other = post("/api/dataset", json{{"dataset", "other"}});
    EXPECT_EQ(other.status, 400);
    EXPECT_EQ(other.error(), "Choose user or demo dataset");
    // The refused name must not have moved the generation either.
    EXPECT_EQ(get("/api/status").json()["dataset_generation"], 1);
}

TEST_F(ApiRoutes, DemoHandsLoadIntoTheDemoDatabaseAndSwitchToIt) {
    const HttpReply first = post("/api/demo", json::object());
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.json()["imported"], 72);
    EXPECT_EQ(first.json()["dataset"], "demo");
    EXPECT_EQ(first.json()["synthetic"], true);
    EXPECT_EQ(first.json()["database_epoch"], epoch("demo"));
    EXPECT_EQ(get("/api/status").json()["dataset"], "demo");
    {
        // The block limits the lock to these two queries, so it is free again when the next
        // request needs the store.
        auto& demo = store("demo");
        std::lock_guard guard(demo.lock);
        EXPECT_EQ(demo.db->query_text("SELECT filename FROM imports"), "Quillmark synthetic examples");
        EXPECT_EQ(demo.db->query_int64("SELECT COUNT(*) FROM hands WHERE status = 'complete'"), 72);
    }

    // Loading the examples again is harmless: all 72 are recognised as duplicates. The total also
    // stays 72 with limit=5, because it counts matches and not the rows of one page.
    const HttpReply again = post("/api/demo", json::object());
    EXPECT_EQ(again.json()["imported"], 0);
    EXPECT_EQ(again.json()["duplicates"], 72);
    EXPECT_EQ(get("/api/hands?limit=5").json()["total"], 72);
    // The examples must stay out of the user's own database.
    EXPECT_EQ(store("user").counts().at("hand_count"), 0);
}

TEST_F(ApiRoutes, RetryChecksItsExactFieldsAndContext) {
    const std::string token(64, 'a');
    // Takes json values rather than typed ones, so a case can put a boolean, a fraction or a wrong
    // string into any field while the others stay valid.
    const auto body = [&](json job, json retry_token, json dataset, json db_epoch) {
        return json{{"job_id", job},
                    {"retry_token", retry_token},
                    {"expected_dataset", dataset},
                    {"expected_database_epoch", db_epoch}};
    };
    // Malformed fields give 400 and a well-formed but outdated context gives 409. Job ids must be
    // real positive integers: true, 0 and 1.0 fail, and so does 9007199254740992, which is 2^53
    // and one above the largest safe integer. No import has run, so the context refusals come
    // before any complaint about a missing job.
    const struct {
        json body;
        int status;
        std::string error;
    } cases[] = {
        {json{{"job_id", 1}}, 400, "Retry requires exactly job_id, retry_token, expected_dataset and expected_database_epoch"},
        {body(true, token, "user", epoch()), 400, "Choose a valid import job ID"},
        {body(0, token, "user", epoch()), 400, "Choose a valid import job ID"},
        {body(1.0, token, "user", epoch()), 400, "Choose a valid import job ID"},
        {body(9007199254740992, token, "user", epoch()), 400, "Choose a valid import job ID"},
        {body(1, "ABC", "user", epoch()), 400, "Provide the current retry token"},
        {body(1, token, "other", epoch()), 400, "Retry requires the current database selection"},
        {body(1, token, "user", "x"), 400, "Retry requires the current database epoch"},
        {body(1, token, "demo", epoch()), 409, "The active database changed. Refresh import jobs before retrying."},
        {body(1, token, "user", OTHER_EPOCH), 409,
         "The database was restored or replaced. Refresh import jobs before retrying."},
    };
    for (const auto& c : cases) {
        const HttpReply reply = post("/api/import/retry", c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_EQ(reply.error(), c.error) << c.body;
    }
}

TEST_F(ApiRoutes, RetryImportsTheRejectedRecordsOfAJobAgain) {
    // The second hand gets a show line with cards that cannot be read, so the job contains one
    // good and one rejected record.
    const std::string text = qm::testing::stars_fold_hand("1004") + "\n\n" +
                             qm::testing::stars_fold_hand("1005", "p1: shows [Zz Qq]\n");
    const HttpReply first = post("/api/import", import_body(text));
    ASSERT_EQ(first.status, 200) << first.body;
    // The rejected record may be counted as invalid or listed among the errors; the retry needs
    // just one of the two.
    ASSERT_GT(first.json()["invalid"].get<int64_t>() + first.json()["errors"].size(), 0u) << first.body;
    const int64_t job = first.json()["job_id"];
    json offer;
    {
        auto& user = store("user");
        std::lock_guard guard(user.lock);
        // The token comes from the job's own retry offer. It is read under the lock, which is
        // released before the request that uses it.
        offer = qm::import_retries::job_retry(*user.db, job)["retry"];
    }
    ASSERT_EQ(offer["allowed"], true) << offer;
    const HttpReply retried = post("/api/import/retry", json{{"job_id", job},
                                                              {"retry_token", offer["token"]},
                                                              {"expected_dataset", "user"},
                                                              {"expected_database_epoch", epoch()}});
    ASSERT_EQ(retried.status, 200) << retried.body;
    // The retry is tied to the job it repeats by this id.
    EXPECT_EQ(retried.json()["retry_of_job_id"], job);
    EXPECT_EQ(retried.json()["dataset"], "user");
    EXPECT_EQ(retried.json()["database_epoch"], epoch());
}

TEST_F(ApiRoutes, RealHistoriesImportCompleteExceptTheCancelledHand) {
    const std::string folder = std::string(QM_SHARED_FIXTURES) + "/pokerstars-draw";
    // The histories are optional test data, so the test is skipped, not failed, when the folder is
    // absent.
    if (!std::filesystem::exists(folder)) GTEST_SKIP() << ::qm::testing::SHARED_FIXTURES_ABSENT;
    int64_t imported = 0, invalid = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() != ".txt") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        const HttpReply reply = post("/api/import", import_body(text.str()));
        ASSERT_EQ(reply.status, 200) << entry.path() << reply.body;
        imported += reply.json()["imported"].get<int64_t>();
        invalid += reply.json()["invalid"].get<int64_t>();
        // The file name decides the expectation: one invalid hand if it contains "cancelled", none
        // otherwise. The sum checked after the loop then requires exactly one such hand in the
        // folder.
        const bool cancelled = entry.path().filename().string().find("cancelled") != std::string::npos;
        EXPECT_EQ(reply.json()["invalid"], cancelled ? 1 : 0) << entry.path() << reply.body;
        EXPECT_EQ(reply.json()["pending"], 0) << entry.path();
    }
    EXPECT_EQ(invalid, 1);
    const auto counts = store("user").counts();
    EXPECT_EQ(counts.at("complete_count"), imported);
    // The cancelled hand is refused before it is stored.
    EXPECT_EQ(counts.at("hand_count"), imported);
    // The hand list must agree with the store's own count. The total covers all matches, so it
    // does not depend on the page limit.
    EXPECT_EQ(get("/api/hands?limit=500").json()["total"], counts.at("hand_count"));
}

TEST_F(ApiRoutes, HandDetailNotesAndDashboard) {
    ASSERT_EQ(post("/api/import", import_body(TWO_HANDS)).status, 200);
    // Row ids are assigned by the database, so the test takes one from the list instead of
    // assuming a value.
    const int64_t id = get("/api/hands").json()["hands"][0]["id"];
    const std::string detail_path = "/api/hands/" + std::to_string(id);

    const HttpReply detail = get(detail_path);
    ASSERT_EQ(detail.status, 200) << detail.body;
    const auto body = detail.json();
    EXPECT_EQ(body["id"], id);
    EXPECT_EQ(body["status"], "complete");
    EXPECT_EQ(body["validation"]["valid"], true);
    EXPECT_FALSE(body["validation"]["frames"].empty());  // the replay, event by event
    EXPECT_NE(body["raw_text"].get<std::string>().find("PokerStars Game #"), std::string::npos);
    EXPECT_EQ(body["note"], "");
    EXPECT_EQ(body["tags"], json::array());
    EXPECT_EQ(body["note_version"], 0);
    EXPECT_EQ(body["database_epoch"], epoch());

    // An unknown number is 404 and still carries the epoch, so a client can tell a missing hand
    // from a replaced database. An id that is not a number is 400.
    const HttpReply missing = get("/api/hands/999999");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.error(), "Hand not found");
    EXPECT_EQ(missing.json()["database_epoch"], epoch());
    EXPECT_EQ(get("/api/hands/x").status, 400);

    const std::string note_path = "/api/notes/" + std::to_string(id);
    // Version 0 stands for a hand without a saved note. A successful save moves it to 1, and the
    // next writer must send that number.
    const HttpReply saved = post(note_path, json{{"note", "Folded early"}, {"tags", {"fold"}}, {"version", 0}});
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(saved.json()["database_epoch"], epoch());
    EXPECT_EQ(get(detail_path).json()["note"], "Folded early");
    EXPECT_EQ(get(detail_path).json()["note_version"], 1);
    // The first case repeats version 0 after the save made it 1, so it is a conflict, 409, that
    // keeps a second window from overwriting newer text. The digest and epoch cases send the
    // correct version 1, so the named field is their only fault.
    const struct {
        json body;
        int status;
        std::string error;
    } refusals[] = {
        {json{{"note", "stale"}, {"version", 0}}, 409, ""},
        {json{{"note", "x"}}, 400, "Hand note version must be a nonnegative safe integer"},
        {json{{"note", "x"}, {"version", nullptr}}, 400, "Hand note version must be a nonnegative safe integer"},
        {json{{"version", 1}, {"expected_hand_digest", nullptr}}, 400,
         "Expected hand digest must be a lowercase SHA-256 digest"},
        {json{{"version", 1}, {"expected_database_epoch", OTHER_EPOCH}}, 400, RESTORED},
    };
    for (const auto& r : refusals) {
        const HttpReply reply = post(note_path, r.body);
        EXPECT_EQ(reply.status, r.status) << r.body << reply.body;
        if (!r.error.empty()) {
            EXPECT_EQ(reply.error(), r.error);
        }
    }
    // None of the refused requests may have changed the saved note.
    EXPECT_EQ(get(detail_path).json()["note"], "Folded early");

    const HttpReply dashboard = get("/api/dashboard");
    ASSERT_EQ(dashboard.status, 200) << dashboard.body;
    EXPECT_EQ(dashboard.json()["recent_jobs"].size(), 1u);
    EXPECT_EQ(dashboard.json()["stat_definitions"].size(), 4u);
    EXPECT_EQ(dashboard.json()["database_epoch"], epoch());
}

// Search text matches every character literally, the LIKE wildcards and a
// NUL (which would otherwise end the pattern) included.
TEST_F(ApiRoutes, SearchTextMatchesEveryCharacterLiterally) {
    const std::string hands = TWO_HANDS + "\n\n" + qm::testing::stars_fold_hand("1003");
    ASSERT_EQ(post("/api/import", import_body(hands)).json()["imported"], 3);
    std::map<std::string, int64_t> ids;  // room hand id -> row id
    // Kept in a variable because the loop refers to an element inside it; a temporary reply could
    // be destroyed before the first row is read.
    const auto listed = get("/api/hands").json();
    for (const auto& row : listed["hands"]) ids[row["hand_id"]] = row["id"];
    // The third note is built with an explicit length of 8, because a plain literal would end at
    // the NUL and leave just "nul".
    const std::map<std::string, std::string> notes = {
        {"1001", "50% fold"}, {"1002", "a_b"}, {"1003", std::string("nul\0here", 8)}};
    for (const auto& [hand, note] : notes) {
        const HttpReply saved = post("/api/notes/" + std::to_string(ids[hand]), json{{"note", note}, {"version", 0}});
        ASSERT_EQ(saved.status, 200) << saved.body;
    }
    // As wildcards, "%" and "_" would match every noted hand, but here each finds one. "A_B" finds
    // "a_b", so case is ignored. "%00x" must find nothing; a pattern cut at the NUL would be empty
    // and match everything. "100" finds all three hands, whose notes lack it, so the search also
    // covers other hand text.
    const struct {
        std::string q;  // percent-encoded
        std::set<std::string> found;
    } cases[] = {
        {"%25", {"1001"}},         {"_", {"1002"}},      {"%00", {"1003"}},   {"50%25", {"1001"}},
        {"A_B", {"1002"}},         {"NUL%00H", {"1003"}}, {"%00x", {}},        {"%5C", {}},
        {"100", {"1001", "1002", "1003"}},
    };
    for (const auto& c : cases) {
        const HttpReply reply = get("/api/hands?q=" + c.q);
        ASSERT_EQ(reply.status, 200) << c.q << " " << reply.body;
        const auto page = reply.json();
        std::set<std::string> found;
        for (const auto& row : page["hands"]) found.insert(row["hand_id"].get<std::string>());
        EXPECT_EQ(found, c.found) << c.q;
        // The count must use the same literal matching as the rows, or the pages and the total
        // would disagree.
        EXPECT_EQ(reply.json()["total"], c.found.size()) << c.q;
    }
}

// Edge cases of the hand and dashboard routes answer with the routes' own
// sentences.
TEST_F(ApiRoutes, OutOfRangeAndMalformedControlsAnswerTheirRoutesMessages) {
    ASSERT_EQ(post("/api/import", import_body(TWO_HANDS)).status, 200);
    const int64_t id = get("/api/hands").json()["hands"][0]["id"];
    // The note versions have twenty digits and do not fit into 64 bits, so they are sent as raw
    // text and must be refused rather than wrapped or rounded. The hand paths show that an empty
    // id and a non-numeric one fail in the same way.
    const struct {
        std::string method;
        std::string target;
        std::string body;
        std::string error;
    } cases[] = {
        {"GET", "/api/dashboard?min_hands=-1", "", "min_hands is outside supported range"},
        {"GET", "/api/dashboard?min_hands=100000001", "", "min_hands is outside supported range"},
        {"POST", "/api/notes/" + std::to_string(id), R"({"note": "x", "version": 99999999999999999999})",
         "Hand note version must be a nonnegative safe integer"},
        {"POST", "/api/notes/" + std::to_string(id), R"({"note": "x", "version": -99999999999999999999})",
         "Hand note version must be a nonnegative safe integer"},
        {"GET", "/api/hands/", "", "invalid literal for int() with base 10: ''"},
        {"GET", "/api/hands/x1", "", "invalid literal for int() with base 10: 'x1'"},
    };
    for (const auto& c : cases) {
        const HttpReply reply = c.method == "GET" ? get(c.target) : post(c.target, c.body);
        EXPECT_EQ(reply.status, 400) << c.target << " " << c.body;
        EXPECT_EQ(reply.error(), c.error) << c.target << " " << c.body;
    }
    // Zero is inside the range, so -1 above is the first refused value on that side.
    EXPECT_EQ(get("/api/dashboard?min_hands=0").status, 200);
}

// Sets the flag directly, without running a restore, to hold the backend in that state. Writes
// then answer 400 and reports 503, which marks the report as worth retrying.
TEST_F(ApiRoutes, ARunningRestoreRefusesWritesAndReportsUntilItEnds) {
    auto& app = *backend.bootstrap->app();
    app.restoring.set();
    const HttpReply write = post("/api/import", import_body(TWO_HANDS));
    EXPECT_EQ(write.status, 400) << write.body;
    EXPECT_EQ(write.json()["error"], qm::server::RESTORE_IN_PROGRESS);
    const HttpReply report = get("/api/hands");
    EXPECT_EQ(report.status, 503) << report.body;
    EXPECT_EQ(report.json()["error"], "A database restore is in progress. Retry the report when it finishes.");
    // The refused import left no row at all, not even an empty job.
    EXPECT_EQ(last_filename(), "");

    app.restoring.clear();
    // The same hands now import as new, so the earlier attempt stored none of them and clearing
    // the flag is enough to resume.
    EXPECT_EQ(post("/api/import", import_body(TWO_HANDS)).json()["imported"], 2);
    EXPECT_EQ(get("/api/hands").json()["total"], 2);
}
