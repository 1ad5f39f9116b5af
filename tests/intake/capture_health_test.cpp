// Capture health: what one process observed, and the capture state of a
// table built from its receipt.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/intake/capture_health.hpp"
#include "support/error_text.hpp"

using nlohmann::json;
using qm::capture_health::CaptureHealth;
using qm::capture_health::HealthTicket;
using qm::testing::error_text;

namespace {

// FILE_PATH is built from ROOT, and constants in one file are initialized in the order they are
// written, so ROOT has to stay first.
const std::string ROOT = "/hh/watched";
const std::string FILE_PATH = ROOT + "/table.txt";
const std::string GENERATION(32, 'a');
const std::string EPOCH(32, 'e');

// The defaults match the path, source key and generation in report(), so the table is tied to that
// observation unless a test changes one of them.
json receipt(const std::string& path = FILE_PATH, const std::string& generation = GENERATION) {
    return {{"path_key", path}, {"source_key", "file:k"}, {"source_generation", generation}};
}

// Describes a file that was read to its end without trouble. The changes replace whole top-level
// values, so a case lists just the fields that differ.
json report(json changes = json::object()) {
    json out = {{"path", FILE_PATH},      {"path_key", FILE_PATH}, {"source_key", "file:k"},
                {"source_generation", GENERATION}, {"format", "pokerstars"}, {"offset", 100},
                {"remaining_bytes", 0},   {"pending_bytes", 0},    {"has_more", false},
                {"blocked", false},       {"callback_count", 1},   {"errors", json::array()},
                {"issues", json::array()}};
    out.update(changes);
    return out;
}

class Health : public ::testing::Test {
protected:
    int ticks = 0;
    // The clock returns t1, t2 and so on, never the same text twice. Two equal times in a test
    // therefore prove that a value was kept and not taken again.
    CaptureHealth health{[this] { return "t" + std::to_string(++ticks); }};

    // Follows the order a cycle needs: roots configured, worker seen alive, then a ticket for that
    // root. The check is an EXPECT because the ASSERT macros cannot be used in a function that
    // returns a value.
    HealthTicket begin() {
        health.configure({ROOT}, true);
        health.observe_worker(true);
        const auto ticket = health.begin({ROOT});
        EXPECT_TRUE(ticket);
        return *ticket;
    }
    json state(const json& table_receipt = receipt(), const std::string& dataset = "user") {
        return health.table(table_receipt, EPOCH, dataset);
    }
};

TEST_F(Health, TableStateFromTheLatestObservation) {
    struct Case {
        const char* name;
        json changes;
        const char* state;
        json issue;
    };
    // An unread remainder outranks nothing here but stands apart from an open last hand: has_more
    // or remaining_bytes gives "backlog", pending_bytes alone gives "pending". A blocked file
    // shows its own issue, while import errors give a general text.
    const Case cases[] = {
        {"read to the end", json::object(), "idle", nullptr},
        {"open last hand", {{"pending_bytes", 40}}, "pending", nullptr},
        {"over the scan budget", {{"has_more", true}}, "backlog", nullptr},
        {"bytes remain", {{"remaining_bytes", 5}}, "backlog", nullptr},
        {"blocked", {{"blocked", true}, {"issues", {"Capture source is not a regular file"}}}, "error",
         "Capture source is not a regular file"},
        {"failed import", {{"errors", {{{"line", 3}}}}}, "error", "Source import failed"},
        {"format unknown", {{"format", "unknown"}}, "checking", nullptr},
        {"replaced", {{"source_generation", std::string(32, 'b')}}, "historical_only",
         qm::capture_health::REPLACED_ISSUE},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        // Opens a new cycle on the same object, so each case is judged by its own report and not
        // by the one before.
        const auto ticket = begin();
        health.observe(ticket, report(item.changes));
        const json table = state();
        EXPECT_EQ(table["state"], item.state);
        EXPECT_EQ(table["issue"], item.issue);
        // Even a file read to its end is not called live.
        EXPECT_EQ(table["live"], false);
        EXPECT_EQ(table["version"], 1);
        EXPECT_EQ(table["source_key"], "file:k");
    }
    const auto ticket = begin();
    health.observe(ticket, report({{"pending_bytes", 40}}));
    const json detailed = state();
    EXPECT_EQ(detailed["offset"], 100);
    EXPECT_EQ(detailed["pending_bytes"], 40);
    EXPECT_TRUE(detailed["checked_at"].is_string());
    EXPECT_TRUE(detailed["progress_at"].is_string());
    // The revision starts with the epoch passed in and the id of this run, so values from another
    // epoch or run do not compare equal.
    EXPECT_TRUE(detailed["revision"].get<std::string>().starts_with(EPOCH + ":" + health.run_id() + ":"));
}

TEST_F(Health, TableStateWithoutAnObservation) {
    // A demo table and a table without a receipt are historical even though nothing is configured
    // yet; only a user table with a receipt gets "disabled" at this point.
    EXPECT_EQ(state(receipt(), "demo")["state"], "historical_only");
    EXPECT_EQ(state(json())["state"], "historical_only");
    EXPECT_EQ(state(receipt())["state"], "disabled");  // nothing configured
    auto ticket = begin();
    // Capture is on, but the path lies outside the watched root, so nothing would ever read this
    // file.
    EXPECT_EQ(state(receipt("/elsewhere/t.txt"))["state"], "disabled");
    EXPECT_EQ(state()["state"], "checking");
    // A complete walk that brought no report of the file turns "checking" into an error. Before
    // the walk ended, the same silence proved nothing.
    health.root_done(ticket, ROOT, "complete", nullptr);
    EXPECT_EQ(state()["state"], "error");
    EXPECT_EQ(state()["issue"], qm::capture_health::NOT_FOUND_ISSUE);
    ticket = begin();
    health.root_done(ticket, ROOT, "error", "History root unavailable: gone");
    EXPECT_EQ(state()["issue"], "History root unavailable: gone");
    // The root error from the current cycle is still recorded, yet the stopped worker is the issue
    // that is shown.
    health.observe_worker(false);
    EXPECT_EQ(state()["state"], "error");
    EXPECT_EQ(state()["issue"], qm::capture_health::WORKER_STOPPED_ISSUE);
    // Switching capture off outranks both the stopped worker and the root error.
    health.configure({ROOT}, false);
    EXPECT_EQ(state()["state"], "disabled");
}

TEST_F(Health, RecordsCountOnlyInTheirCycle) {
    auto ticket = begin();
    health.observe(ticket, report({{"pending_bytes", 40}}));
    // Finishing a cycle does not discard its observations; they hold until the next one begins.
    health.finish(ticket);
    EXPECT_EQ(state()["state"], "pending");
    const std::string before = health.revision(EPOCH);
    ticket = *health.begin({ROOT});
    EXPECT_NE(health.revision(EPOCH), before);
    EXPECT_EQ(state()["state"], "checking");  // the new turn has not attempted it yet
    // No root outcome was given in this cycle, so the missing report does not become a "not found"
    // error.
    health.finish(ticket);
    EXPECT_EQ(state()["state"], "checking");
    // A reconfiguration ends the cycle: its ticket is no longer accepted.
    health.configure({ROOT}, true, true);
    EXPECT_FALSE(health.accepts(ticket));
    // The late report is dropped without an error. Had it counted, the state would be "idle".
    health.observe(ticket, report());
    EXPECT_EQ(state()["state"], "checking");
    // No ticket is given for a root that is not configured.
    EXPECT_FALSE(health.begin({"/other"}));
    // The integer 1 is not taken as true.
    EXPECT_EQ(error_text([&] { health.observe_worker(1); }), "Capture worker liveness must be a boolean");
    // The ticket is already stale, but an unknown outcome name is still refused and not ignored
    // with it.
    EXPECT_EQ(error_text([&] { health.root_done(ticket, ROOT, "done", nullptr); }), "Unknown source scan outcome");
}

TEST_F(Health, ProgressTimeFollowsImportCallbacksOfOneSource) {
    auto ticket = begin();
    health.observe(ticket, report());
    const json first = state()["progress_at"];
    ticket = *health.begin({ROOT});
    // The file was checked again but no import callback ran, so the time of the last progress
    // stays.
    health.observe(ticket, report({{"callback_count", 0}}));
    EXPECT_EQ(state()["progress_at"], first);  // same source: kept
    ticket = *health.begin({ROOT});
    // Progress of the old generation is not carried over to the new one, and no callback has run
    // for it yet, so there is no time to show.
    health.observe(ticket, report({{"callback_count", 0}, {"source_generation", std::string(32, 'c')}}));
    EXPECT_TRUE(health.table(receipt(FILE_PATH, std::string(32, 'c')), EPOCH, "user")["progress_at"].is_null());
}

TEST(HealthIssues, CleanedAndCut) {
    // The tab, the DEL byte and the two-byte character U+0085 each become one space. The literal
    // is split because a hex escape would otherwise take the following "c" or "d" as another
    // digit.
    EXPECT_EQ(qm::capture_health::clean_issue("a\tb\x7f" "c\xc2\x85" "d"), "a b c d");
    EXPECT_TRUE(qm::capture_health::clean_issue("").is_null());
    // Cut to 1000 characters, which equals 1000 bytes for this plain text.
    EXPECT_EQ(qm::capture_health::clean_issue(std::string(1500, 'x')).get<std::string>().size(), 1000u);
}

}  // namespace
