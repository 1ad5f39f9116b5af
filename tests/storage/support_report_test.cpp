// The support summary: the allowlisted document in member order over a real
// database, the capture summary taken from a watcher state, the count
// filter, and the reviewed previews (eviction, expiry, identity).

#include <gtest/gtest.h>

#include <cctype>
#include <regex>
#include <thread>

#include "quill_mark/storage/queries/support_report.hpp"
#include "quill_mark/store/store.hpp"
#include "support/error_text.hpp"
#include "support/stars_hands.hpp"
#include "support/temp_dir.hpp"

using nlohmann::json;
using nlohmann::ordered_json;
using qm::support_report::ContextIdentity;
using qm::support_report::SupportReportPreviews;
using qm::testing::error_text;

namespace {

// An ordered_json iterates in insertion order, so comparing this list checks both the names and
// their order. A plain json sorts its keys, and the order checks would then prove nothing.
std::vector<std::string> keys(const ordered_json& object) {
    std::vector<std::string> out;
    for (const auto& item : object.items()) out.push_back(item.key());
    return out;
}

// A watcher state that names folders, files, players and its epoch.
json watch_state() {
    // Apart from files_scanned and absence_checks, each scan_summary count is unusable in its own
    // way: too large, negative, fractional or a string. The flags mix a real boolean with the
    // integer 1.
    return json::parse(R"({
        "enabled": true,
        "folders": ["/home/someone/PokerStars/HandHistory/p1"],
        "database_epoch": "0123456789abcdef0123456789abcdef",
        "last_scan": "2026-12-15T09:00:00+00:00",
        "last_error": "hands.txt: unreadable",
        "files": [{"path": "/home/someone/PokerStars/HandHistory/p1/hands.txt", "player": "p2"}],
        "issues": [],
        "scan_summary": {"files_scanned": 4, "bytes_read": 9007199254740992, "imported": -1,
                         "backlog_files": 1.5, "pending_files": "3", "absence_checks": 2,
                         "discovery_partial": true, "issue_metadata_overflow": 1}
    })");
}

// The tests share a store holding three hands, imported afresh for each test. `dir` must stay
// declared before `store`: the store's initializer calls it, and reverse destruction closes the
// store before the directory object goes.
class SupportSummary : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* id : {"1", "2", "3"}) store.import_text(qm::testing::stars_fold_hand(id));
    }
    // Takes the store lock itself, so tests that write to the database hold the same lock in an
    // inner block that ends before they call this. The default `captured` is JSON null, meaning no
    // capture summary at all.
    ordered_json report(const std::string& dataset = "user", const json& captured = nullptr) {
        std::lock_guard guard(store.lock);
        return qm::support_report::build_report(*store.db, dataset, captured);
    }

    qm::testing::TempDir dir;
    qm::store::Store store{dir.file("hands.sqlite3")};
};

TEST_F(SupportSummary, TheDocumentKeepsItsMemberOrderAndAllowlist) {
    const auto captured = qm::support_report::capture_summary(watch_state(), "user");
    const ordered_json document = report("user", captured);
    EXPECT_EQ(keys(document),
              (std::vector<std::string>{"format", "schema_version", "application", "database", "capture", "consistency"}));
    const auto& runtime = document["application"]["runtime"];
    // The first member's name is read back from the document, so this pins only the four names
    // after it and their order.
    EXPECT_EQ(keys(runtime), (std::vector<std::string>{runtime.begin().key(), "sqlite", "platform", "architecture",
                                                       "packaged"}));
    // regex_match must cover the whole string: "3.45.1" would pass, while "3.45" or a version with
    // a suffix would not.
    EXPECT_TRUE(std::regex_match(runtime.begin().value().get<std::string>(), std::regex(R"(\d+\.\d+\.\d+)")));
    EXPECT_EQ(runtime["platform"], "linux");
    EXPECT_EQ(keys(document["database"]), (std::vector<std::string>{"dataset", "schema_version",
                                                                    "fact_projection_version", "hud_cache_version",
                                                                    "integrity_check", "hands", "imports"}));
    // Literal versions, so raising the schema or cache version means changing these lines too.
    EXPECT_EQ(document["database"]["schema_version"], 47);
    EXPECT_EQ(document["database"]["hud_cache_version"], 5);
    // Comparing the dumped text checks names, order and values in one step, and a new member would
    // fail it as well.
    EXPECT_EQ(document["database"]["hands"].dump(),
              R"({"total":3,"complete":3,"pending":0,"invalid":0,"other_status":0})");

    const auto& capture = document["capture"];
    EXPECT_EQ(keys(capture), (std::vector<std::string>{"applicable", "state", "transport", "enabled",
                                                       "configured_folder_count", "displayed_file_count",
                                                       "displayed_issue_count", "scan_observed", "error_present",
                                                       "scan_counts", "scan_flags"}));
    EXPECT_EQ(capture["state"], "enabled");
    EXPECT_EQ(capture["configured_folder_count"], 1);
    EXPECT_EQ(capture["displayed_file_count"], 1);
    // The state carries a scan time and an error text. The report reduces both to booleans, and
    // the search at the end of this test looks for the texts themselves.
    EXPECT_TRUE(capture["scan_observed"].get<bool>() && capture["error_present"].get<bool>());
    // The count filter: only integers from 0 to the safe ceiling survive.
    EXPECT_EQ(capture["scan_counts"]["files_scanned"], 4);
    // A rejected count is reported as 0 instead of being left out: 9007199254740992 (2^53) is
    // above the ceiling, then come -1, 1.5 and the string "3". The state has no deferred_roots,
    // and that also reads as 0.
    for (const char* key : {"bytes_read", "imported", "backlog_files", "pending_files", "deferred_roots"})
        EXPECT_EQ(capture["scan_counts"][key], 0) << key;
    // Only a real boolean sets a flag: true stays true, the absent progress_metadata_truncated is
    // false, and the integer 1 counts as false.
    EXPECT_EQ(capture["scan_flags"].dump(),
              R"({"discovery_partial":true,"progress_metadata_truncated":false,"issue_metadata_overflow":false})");

    const std::string text = qm::support_report::preview_text(document);
    EXPECT_TRUE(text.ends_with("}\n"));
    EXPECT_NE(text.find("\n  \"format\": \"quillmark.support\",\n"), std::string::npos);
    // Short entries such as "p1" match anywhere in the text, so no member name or value in the
    // report may contain them.
    for (const char* secret : {"/home/someone", "HandHistory", "p1", "p2", "hands.txt", "0123456789abcdef",
                               store.database_epoch.c_str(), "2026-", "2009"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST_F(SupportSummary, DemoNeverReportsCaptureAndUnusableStatesAreUnavailable) {
    const json not_applicable = json::parse(R"({"applicable": false, "state": "not_applicable"})");
    // Converting to json drops the insertion order, so these comparisons cover names and values
    // only.
    EXPECT_EQ(json(qm::support_report::capture_summary(watch_state(), "demo")), not_applicable);
    const auto captured = qm::support_report::capture_summary(watch_state(), "user");
    // The summary passed in was taken for "user", yet a demo report discards it: build_report
    // decides by its own dataset argument.
    EXPECT_EQ(json(report("demo", captured)["capture"]), not_applicable);
    const json unavailable = json::parse(R"({"applicable": true, "state": "unavailable"})");
    // The literal becomes a JSON string and is not parsed, so this is a state of the wrong type.
    EXPECT_EQ(json(qm::support_report::capture_summary("not an object", "user")), unavailable);
    EXPECT_EQ(json(report("user", nullptr)["capture"]), unavailable);
    EXPECT_EQ(json(report("user", json::parse(R"({"state": "live"})"))["capture"]), unavailable);
    EXPECT_EQ(error_text([] { qm::support_report::capture_summary(json::object(), "other"); }),
              "Choose a supported report database");
    EXPECT_EQ(error_text([&] { report("other"); }), "Choose a supported report database");
}

TEST_F(SupportSummary, ImportIssuesAndStatusesAreCounted) {
    {
        std::lock_guard guard(store.lock);
        // The fixture has already imported hands, so earlier rows are cleared to make the totals
        // come from the four rows below alone.
        store.db->exec("DELETE FROM imports");
        store.db->exec(
            "INSERT INTO imports (filename, created_at, imported, duplicates, pending, invalid, errors) VALUES "
            "('a', 'x', 2, 1, 0, 0, 'not json'), ('b', 'x', 1, 0, 1, 1, '[1, 2, 3]'), "
            "('c', 'x', 0, 0, 0, 0, '{\"a\": 1}'), ('d', 'x', 0, 5, 0, 0, '[]')");
        store.db->exec("UPDATE hands SET status = 'odd' WHERE hand_id = '3'");
    }
    const ordered_json document = report();
    // Imported is 2+1 and duplicates 1+5. Issues count array entries: '[1, 2, 3]' gives 3 and '[]'
    // gives 0. 'not json' and the object are not arrays, so they are the 2 malformed records.
    EXPECT_EQ(document["database"]["imports"].dump(),
              R"({"jobs":4,"imported":3,"duplicates":6,"pending":1,"invalid":1,"issues":3,"malformed_issue_records":2})");
    EXPECT_EQ(document["database"]["hands"]["complete"], 2);
    EXPECT_EQ(document["database"]["hands"]["other_status"], 1);
    EXPECT_EQ(document["database"]["hands"]["total"], 3);
}

TEST_F(SupportSummary, OnlyAShortDigitTextIsASchemaVersion) {
    // The length limit lies between six and seven digits: "000047" is read as 47, "1234567" gives
    // null. A sign, a space or a point also gives null, even where a lenient number parser would
    // accept the text.
    const std::pair<const char*, json> cases[] = {
        {"47", 47}, {"000047", 47}, {"1234567", nullptr}, {"+47", nullptr}, {" 47", nullptr}, {"4.7", nullptr}};
    for (const auto& [stored, expected] : cases) {
        {
            std::lock_guard guard(store.lock);
            auto update = store.db->prepare("UPDATE meta SET value = ? WHERE key = 'schema_version'");
            update.bind(1, stored).run();
        }
        EXPECT_EQ(json(report()["database"]["schema_version"]), expected) << stored;
    }
}

// Equal arguments give equal contexts. The tests vary only dataset and generation, the rest stays
// fixed.
ContextIdentity identity(const std::string& dataset = "user", int64_t generation = 0) {
    return {nullptr, dataset, generation, "0123456789abcdef0123456789abcdef", 0};
}

TEST(SupportPreviews, DownloadsTheReviewedBytesOfTheSameContextOnly) {
    SupportReportPreviews previews;
    const ordered_json document = ordered_json::parse(R"({"format": "quillmark.support", "text": "é"})");
    const auto issued = previews.issue(document, identity());
    EXPECT_EQ(issued["expires_in_seconds"], 600);
    EXPECT_EQ(issued["preview_text"], "{\n  \"format\": \"quillmark.support\",\n  \"text\": \"é\"\n}\n");
    const json id = issued["download_id"];
    EXPECT_EQ(previews.resolve(id, identity()), issued["preview_text"].get<std::string>());
    // Resolving does not use the entry up.
    EXPECT_EQ(previews.resolve(id, identity()), issued["preview_text"].get<std::string>());  // again within its time
    const std::string changed = "This support report preview expired or its database changed. Review a new report.";
    EXPECT_EQ(error_text([&] { previews.resolve(id, identity("demo")); }), changed);
    EXPECT_EQ(error_text([&] { previews.resolve(id, identity("user", 1)); }), changed);
    std::string upper = id.get<std::string>();
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
    // first.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A malformed id gets a different message from an expired one, and letter case is part of the
    // form.
    EXPECT_EQ(error_text([&] { previews.resolve(upper, identity()); }), "Choose a current support report preview.");
    EXPECT_EQ(error_text([&] { previews.resolve(42, identity()); }), "Choose a current support report preview.");
}

TEST(SupportPreviews, OldestEntriesGiveWayAndEntriesExpire) {
    SupportReportPreviews previews;
    std::vector<std::string> ids;
    // One more than the 32 entries kept, so exactly the first is dropped: ids[0] fails like an
    // expired entry while ids[1] still resolves.
    for (int i = 0; i < 33; ++i) ids.push_back(previews.issue({{"n", i}}, identity())["download_id"]);
    EXPECT_NE(error_text([&] { previews.resolve(ids[0], identity()); }).find("expired"), std::string::npos);
    EXPECT_EQ(previews.resolve(ids[1], identity()), "{\n  \"n\": 1\n}\n");
    EXPECT_EQ(previews.resolve(ids[32], identity()), "{\n  \"n\": 32\n}\n");

    // The last argument limits the bytes held. Each of the two small documents prints as 18 bytes,
    // so one fits in 20 but both together (36) do not.
    SupportReportPreviews small(600, 32, 20);
    const std::string first = small.issue({{"a", "0123"}}, identity())["download_id"];
    small.issue({{"b", "0123"}}, identity());  // the byte total pushes the first one out
    EXPECT_NE(error_text([&] { small.resolve(first, identity()); }).find("expired"), std::string::npos);
    // With 30 characters the text is 44 bytes, over the limit by itself, so it is refused outright
    // since evicting others could not make room.
    EXPECT_EQ(error_text([&] { small.issue({{"c", std::string(30, 'x')}}, identity()); }),
              "The support report is too large to download.");

    // The lifetime is in seconds, so 0.05 is 50 ms and the 100 ms sleep is sure to outlast it.
    SupportReportPreviews brief(0.05);
    const std::string short_lived = brief.issue({{"a", 1}}, identity())["download_id"];
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_NE(error_text([&] { brief.resolve(short_lived, identity()); }).find("expired"), std::string::npos);
}

TEST(SupportPreviews, LimitsAreBounded) {
    struct Case {
        double ttl;
        int entries;
        int64_t bytes;
    };
    // Each row breaks one limit and keeps the others at accepted values, so a failure points to a
    // single check. 601, 33 and 1048577 lie just above the maximums, and zero is refused for both
    // lifetime and entries.
    for (const Case c : {Case{0.0, 32, 1048576}, Case{601.0, 32, 1048576}, Case{600.0, 33, 1048576},
                         Case{600.0, 0, 1048576}, Case{600.0, 32, 1048577}}) {
        EXPECT_EQ(error_text([&] { SupportReportPreviews(c.ttl, c.entries, c.bytes); }),
                  "Invalid support preview limits");
    }
}

}  // namespace
