// The folder watcher over real folders and a real store, its turns driven
// directly with an injected work clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/storage/ownership/hud_eligibility.hpp"
#include "quill_mark/intake/capture_health.hpp"
#include "quill_mark/intake/folder_watcher.hpp"
#include "quill_mark/store/store.hpp"
#include "support/error_text.hpp"
#include "support/stars_hands.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

using nlohmann::json;
using qm::folder_watcher::ConfigureOptions;
using qm::folder_watcher::FolderWatcher;
using qm::store::Store;
using qm::testing::error_text;
using qm::testing::stars_fold_hand;
using qm::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Runs the folder watcher on temporary folders with a real SQLite store and checks its settings,
// its import turns and the state it shows. Settings come in through configure() or are written
// straight into the store's "watch" row, which a new watcher reads. Most tests call scan()
// themselves, so each turn runs on the test's own thread; only the table test starts the worker.
// The fixture shares one store, one HOME and one work clock among the watchers of a test, which
// lets a second watcher show what outlives the first.
const json STARS = {{"schema_version", 1}, {"format", "pokerstars_english_draw"}, {"format_version", 1},
                    {"room", "PokerStars"}};

void write_watched(const std::string& path, const std::string& text, bool append = false) {
    // Binary mode keeps the bytes as given on every platform.
    std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    out << text;
}

class Watcher : public ::testing::Test {
protected:
    TempDir dir;
    // The watcher reports roots with symlinks resolved, so the base is resolved too; otherwise
    // expected paths would differ wherever the temporary folder is reached through a link. Members
    // initialize in declaration order, so dir must stay above base, and base above home.
    std::string base = fs::canonical(dir.path()).string();
    std::string home = base + "/home";
    // Read while the fixture is constructed, before SetUp() replaces HOME. The check is needed
    // because getenv() returns null for an unset variable, and a string must not be built from
    // null.
    std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    std::unique_ptr<Store> store;
    // With the step at 0 this clock stands still, so turns are bounded by their counts and not by
    // the speed of the machine.
    double clock = 0;
    double clock_step = 0;  // work seconds that pass on every reading
    // Raised before each use, so the first generated hand is 1001 and no two generated files hold
    // the same hand. That lets the tests compare the hand count with the file count.
    int hand_id = 1000;

    void SetUp() override {
        fs::create_directory(home);
        ::setenv("HOME", home.c_str(), 1);
        store = std::make_unique<Store>(base + "/hands.sqlite3", nullptr, false);
    }
    // The watchers are locals of the test body and are already destroyed here, so none still
    // refers to the store when it closes.
    void TearDown() override {
        ::setenv("HOME", saved_home.c_str(), 1);
        store->close();
    }

    std::unique_ptr<FolderWatcher> watcher() {
        // The lambda reads the fixture's members at each call, so a test can change clock_step
        // after the watcher is built, and all watchers of a test share one clock.
        return std::make_unique<FolderWatcher>(*store, qm::folder_watcher::Limits{}, [this] {
            clock += clock_step;
            return clock;
        });
    }
    // Each file holds one hand; with the default of 0 the folder exists but is empty.
    std::string folder(const std::string& name, int hands = 0) {
        const std::string path = base + "/" + name;
        fs::create_directories(path);
        for (int i = 0; i < hands; ++i) write_watched(path + "/t" + std::to_string(i) + ".txt", stars_fold_hand(std::to_string(++hand_id)));
        return path;
    }
    // Goes around configure() and its checks, so a test can plant settings that configure() would
    // refuse. Only a watcher built afterwards is expected to pick them up.
    void save_watch(const std::string& text) {
        auto insert = store->db->prepare("INSERT OR REPLACE INTO meta(key, value) VALUES ('watch', ?1)");
        insert.bind(1, text).run();
    }
    std::string stored_watch() { return store->db->query_text("SELECT value FROM meta WHERE key='watch'").value_or(""); }
    // A query without a result gives -1, which cannot be mistaken for an empty table.
    int64_t hands() { return store->db->query_int64("SELECT COUNT(*) FROM hands").value_or(-1); }

    // The full request with every root reviewed as own history.
    json enable(FolderWatcher& w, const std::vector<std::string>& roots, bool enabled = true,
                json selection = nullptr) {
        // Both revisions are read right before the request, because configure() refuses a request
        // based on outdated ones. The stale cases below therefore build their options by hand.
        const json state = w.state();
        ConfigureOptions options;
        json selections = json::object();
        json reviews = json::object();
        for (const auto& root : roots) {
            // A null selection still needs its entry: every root gets a key in both maps.
            selections[root] = selection;
            reviews[root] = {{"purpose", "own_history"}, {"enabled", true}};
        }
        options.source_selections = selections;
        options.hud_reviews = reviews;
        options.expected_watch_revision = state["watch_revision"];
        options.expected_policy_revision = state["ownership_policy_revision"];
        return w.configure(json(roots), enabled, options);
    }
};

TEST_F(Watcher, DamagedSettingsLoadWithWatchingOff) {
    const std::string a = folder("a");
    std::vector<std::string> many;
    // None of these folders is created, so the expected list also shows that loading keeps a root
    // that does not exist.
    for (int i = 0; i < 21; ++i) many.push_back(base + "/r" + std::to_string(i));
    // The roots expected to wait for a review are also the whole expected folder list, so one
    // field serves both checks.
    struct Case {
        const char* name;
        json doc;
        std::vector<std::string> pending;
    };
    // Usable roots survive the damage: {a, a} is reduced to one a, "/" is dropped next to a, and
    // of 21 roots the first 20 stay. What remains must wait for a review, and watching is off
    // although the saved settings say enabled.
    const Case cases[] = {
        {"not an object", json::array({a}), {}},
        {"21 roots", {{"folders", many}, {"enabled", true}}, std::vector<std::string>(many.begin(), many.begin() + 20)},
        {"duplicate root", {{"folders", {a, a}}, {"enabled", true}}, {a}},
        {"disk root", {{"folders", {a, "/"}}, {"enabled", true}}, {a}},
        {"unconfigured pending root",
         {{"folders", {a}}, {"enabled", true}, {"source_review_version", 1}, {"pending_source_roots", {"/x"}}},
         {a}},
        {"half the ownership members", {{"folders", {a}}, {"enabled", true}, {"watch_revision", 3}}, {a}},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        save_watch(item.doc.dump());
        // A new watcher for each case, since the row has just been replaced.
        const json state = watcher()->state();
        EXPECT_EQ(state["enabled"], false);
        EXPECT_EQ(state["pending_source_roots"], json(item.pending));
        EXPECT_EQ(state["folders"], json(item.pending));
        ASSERT_TRUE(state["last_error"].is_string());
        // Only the start of the message is fixed; the rest may differ from case to case.
        EXPECT_TRUE(state["last_error"].get<std::string>().starts_with("Review saved watch source selection: "))
            << state["last_error"];
    }
    const std::string b = folder("b");
    save_watch(json{{"folders", {a, b}}, {"enabled", true}, {"source_review_version", 1},
                    {"pending_source_roots", {b}}}
                   .dump());
    json state = watcher()->state();
    EXPECT_EQ(state["enabled"], false);
    // A well-formed entry with a root still waiting also turns watching off, but it is a normal
    // state and not an error.
    EXPECT_TRUE(state["last_error"].is_null());
    EXPECT_EQ(state["pending_source_roots"], json({b}));
    // The older shape without reviews: enabled, nothing reviewed.
    save_watch(json{{"folders", {a}}, {"enabled", true}}.dump());
    state = watcher()->state();
    EXPECT_EQ(state["enabled"], true);
    EXPECT_EQ(state["hud_reviews"][a], json({{"purpose", "unknown"}, {"enabled", false}}));
    // Settings saved without a revision count as revision 0, so the first accepted request makes
    // it 1.
    EXPECT_EQ(state["watch_revision"], 0);
}

TEST_F(Watcher, ConfigureRefusalsChangeNothing) {
    const std::string a = folder("a");
    auto w = watcher();
    const json enabled = enable(*w, {a});
    ASSERT_EQ(enabled["enabled"], true);
    ASSERT_EQ(enabled["watch_revision"], 1);
    // Kept as text, so that even a rewrite of equal settings in another form would show.
    const std::string saved = stored_watch();

    std::vector<std::string> many;
    // These folders are created, so only their number can be the reason for the refusal.
    for (int i = 0; i < 21; ++i) many.push_back(folder("m" + std::to_string(i)));
    const std::string revision_changed =
        "Watched-folder settings changed. Reload their saved configuration; your draft is preserved.";
    struct Case {
        const char* name;
        // The request is stored, not run, so that error_text() can make the call later and catch
        // its message.
        std::function<void()> call;
        std::string message;
    };
    // Each entry breaks one rule. In the NUL case the explicit length of 9 covers the NUL and the
    // eight characters of "/private"; without it the string would end at the NUL and the path
    // would be plain a.
    const Case cases[] = {
        {"21 folders", [&] { enable(*w, many); }, "Provide at most 20 folders and an enabled boolean"},
        {"home folder", [&] { enable(*w, {home}); },
         "Choose a hand-history subfolder rather than the disk or home folder"},
        {"disk", [&] { enable(*w, {"/"}); }, "Choose a hand-history subfolder rather than the disk or home folder"},
        {"missing", [&] { enable(*w, {base + "/none"}); }, "Folder does not exist: " + base + "/none"},
        {"relative", [&] { enable(*w, {"a"}); }, "Watch folders must be absolute paths"},
        // The system would read the path only up to the NUL: another folder.
        {"NUL in the path", [&] { enable(*w, {a + std::string("\0/private", 9)}); },
         "Watch folders must be absolute paths"},
        {"stale revision",
         [&] {
             ConfigureOptions options;
             options.source_selections = json{{a, nullptr}};
             options.hud_reviews = json{{a, {{"purpose", "reference"}, {"enabled", true}}}};
             // The saved revision is 1. The policy revision below is the current one, so the watch
             // revision alone is out of date.
             options.expected_watch_revision = 0;
             options.expected_policy_revision = w->state()["ownership_policy_revision"];
             w->configure(json({a}), true, options);
         },
         revision_changed},
        {"stale policy",
         [&] {
             ConfigureOptions options;
             options.source_selections = json{{a, nullptr}};
             options.hud_reviews = json{{a, {{"purpose", "reference"}, {"enabled", true}}}};
             options.expected_watch_revision = 1;
             // The reverse of the previous case: the watch revision matches and the policy
             // revision does not.
             options.expected_policy_revision = 0;
             w->configure(json({a}), true, options);
         },
         "Source policy changed. Reload watched folders before saving; your choices are preserved."},
        {"no reviews",
         [&] {
             ConfigureOptions options;
             options.source_selections = json{{a, nullptr}};
             options.expected_watch_revision = 1;
             options.expected_policy_revision = 1;
             w->configure(json({a}), true, options);
         },
         "hud_reviews must map every normalized root exactly once"},
        {"pause with folders",
         [&] {
             ConfigureOptions options;
             options.pause_only = true;
             w->configure(json({a}), false, options);
         },
         "Pause preserves the saved folders and review choices; omit replacement maps"},
        {"unsafe revision",
         [&] {
             ConfigureOptions options;
             // -1 also differs from the saved revision 1, yet the range message is expected, so
             // the range is checked before the comparison.
             options.expected_watch_revision = -1;
             w->configure(json({a}), true, options);
         },
         "Expected watch revision must be a nonnegative safe integer"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        EXPECT_EQ(error_text(item.call), item.message);
        // No refusal may leave a trace in memory or in the store. This also lets every case start
        // from the same revision 1.
        const json state = w->state();
        EXPECT_EQ(state["enabled"], true);
        EXPECT_EQ(state["watch_revision"], 1);
        EXPECT_EQ(state["folders"], json({a}));
        EXPECT_EQ(stored_watch(), saved);
    }
}

TEST_F(Watcher, SpellingsReviewsAndPause) {
    const std::string a = folder("a");
    // A third spelling of the same folder, besides the plain path and the one ending in "/./".
    fs::create_directory_symlink(a, base + "/link");
    auto w = watcher();
    ConfigureOptions review;
    review.require_source_review = true;
    review.expected_watch_revision = 0;
    review.expected_policy_revision = w->state()["ownership_policy_revision"];
    // The three spellings become one root. Since the request asks for a review first, the root is
    // saved as pending and has no ticket yet.
    json state = w->configure(json({a, a + "/./", base + "/link"}), false, review);
    EXPECT_EQ(state["folders"], json({a}));
    EXPECT_EQ(state["pending_source_roots"], json({a}));
    EXPECT_TRUE(state["hud_sources"][a].is_null());

    state = enable(*w, {a}, true, STARS);
    EXPECT_EQ(state["pending_source_roots"], json::array());
    EXPECT_EQ(state["enabled"], true);
    // The pending save was revision 1, this one is 2: accepted saves count up even while watching
    // is off.
    EXPECT_EQ(state["watch_revision"], 2);
    EXPECT_EQ(state["source_selections"][a], STARS);
    EXPECT_EQ(state["hud_reviews"][a], json({{"purpose", "own_history"}, {"enabled", true}}));
    const json ticket = state["hud_sources"][a];
    ASSERT_TRUE(ticket.is_object());
    EXPECT_EQ(ticket["schema_version"], 1);

    ConfigureOptions pause;
    pause.pause_only = true;
    // A null folder list means "keep what is saved"; naming folders in a pause is refused, as the
    // test above shows.
    const json paused = w->configure(nullptr, false, pause);
    EXPECT_EQ(paused["enabled"], false);
    EXPECT_EQ(paused["watch_revision"], 3);
    // A pause changes only the enabled flag and the revision, so watching can resume with the same
    // choices and tickets.
    for (const char* kept : {"folders", "source_selections", "hud_reviews", "hud_sources"}) {
        EXPECT_EQ(paused[kept], state[kept]) << kept;
    }
    const json stored = json::parse(stored_watch());
    EXPECT_EQ(stored["enabled"], false);
    EXPECT_EQ(stored["watch_revision"], 3);
    // Stored canonically, and read back the same by a new watcher.
    EXPECT_EQ(stored_watch(), qm::core::canonical_json(stored));
    EXPECT_EQ(watcher()->state()["hud_sources"], state["hud_sources"]);

    // A review of the watched root through the watcher renews its ticket.
    const json record = {{"id", ticket["source_review_id"]}, {"kind", "watch_root"}, {"target", a},
                         {"purpose", "reference"},           {"enabled", true}};
    // The record id and version come from the ticket issued before the pause, which the pause
    // kept. The policy and watch revisions come from the paused state, because the pause raised
    // the watch revision to 3.
    const json mutation = w->review_source(record, ticket["source_review_version"],
                                           paused["ownership_policy_revision"], paused["watch_revision"]);
    EXPECT_EQ(mutation["watch"]["watch_revision"], 4);
    EXPECT_EQ(mutation["watch"]["hud_reviews"][a], json({{"purpose", "reference"}, {"enabled", true}}));
    EXPECT_EQ(mutation["watch"]["hud_sources"][a], mutation["ticket"]);
    json fresh = record;
    // A null id asks for a new record. That is refused for a watched root even though the watch
    // revision given, 4, is the current one.
    fresh["id"] = nullptr;
    EXPECT_EQ(error_text([&] { w->review_source(fresh, 0, 0, 4); }),
              "Create a watched source through watched-folder configuration first");
}

TEST_F(Watcher, TurnsAreBoundedAndImportIntoTheStore) {
    std::vector<std::string> roots;
    // Twenty roots, the most that configure() accepts, with three files each make 60 files, far
    // more than one turn can attempt.
    for (int i = 0; i < 20; ++i) roots.push_back(folder("r" + std::to_string(i), 3));
    auto w = watcher();
    enable(*w, roots);
    w->scan();
    json summary = w->state()["scan_summary"];
    EXPECT_EQ(summary["file_attempt_budget"], 8);
    EXPECT_EQ(summary["files_scanned"], 8);
    EXPECT_EQ(summary["imported"], 8);
    EXPECT_EQ(summary["discovery_entry_budget"], 20000);
    EXPECT_EQ(summary["discovery_steps"].get<int64_t>() > 0, true);
    EXPECT_EQ(hands(), 8);
    // Eight files a turn need at least 8 turns for 60 files; 13 in all leave room for turns that
    // also look at known files again.
    for (int turn = 0; turn < 12; ++turn) w->scan();
    // Exactly 60, so files looked at again did not add their hands twice.
    EXPECT_EQ(hands(), 60);
    summary = w->state()["scan_summary"];
    EXPECT_LE(summary["files_scanned"].get<int64_t>(), 8);

    // Durable cursors: one per file, its members spaced.
    const std::string key = qm::folder_watcher::cursor_key(roots[0] + "/t0.txt");
    EXPECT_EQ(key, "capture:" + qm::core::sha256_hex(roots[0] + "/t0.txt"));
    const std::string cursor =
        store->db->query_text("SELECT value FROM meta WHERE key='" + key + "'").value_or("");
    EXPECT_NE(cursor.find("\"eof\": "), std::string::npos) << cursor;
    EXPECT_EQ(store->db->query_int64("SELECT COUNT(*) FROM meta WHERE key LIKE 'capture:%'").value_or(0), 60);

    // A slow discovery still lets one file be attempted.
    auto slow = watcher();
    // From here every clock reading costs 0.01 work seconds, so the turn's time runs out during
    // discovery. One file is still attempted, so a slow folder cannot stop imports altogether.
    clock_step = 0.01;
    slow->scan();
    EXPECT_EQ(slow->state()["scan_summary"]["files_scanned"], 1);
}

// A watched file that did not read as a hand history is reported by its
// name and the reason, never by its lines (a watched folder may hold any
// private file).
TEST_F(Watcher, AFileThatIsNoHandHistoryIsReportedWithoutItsBytes) {
    const std::string secret = "my bank password is hunter2";
    const std::string a = folder("a");
    write_file(a + "/diary.txt", stars_fold_hand("901", secret + "\n"));
    // The text is itself the repeated key, so an error that quoted the key would reveal it.
    write_file(a + "/keys.json", "{\"" + secret + "\": 1, \"" + secret + "\": 2}");
    auto w = watcher();
    enable(*w, {a});
    w->scan();
    const json state = w->state();
    EXPECT_EQ(hands(), 0);
    ASSERT_EQ(state["issues"].size(), 2u) << state["issues"];
    const json expected_issues = {
        {{"file", a + "/diary.txt"}, {"message", "A record did not read as a hand history (line 8 of the record)"}},
        {{"file", a + "/keys.json"}, {"message", "A record did not read as a hand history"}},
    };
    // Searched one by one, because the order of the issues is not part of the rule.
    for (const auto& issue : expected_issues)
        EXPECT_NE(std::find(state["issues"].begin(), state["issues"].end(), issue), state["issues"].end()) << issue;
    EXPECT_NE(state["last_error"].get<std::string>().find("diary.txt: A record did not read as a hand history"),
              std::string::npos)
        << state["last_error"];
    // Nowhere in what the watcher shows: issues, last result, files, errors.
    EXPECT_EQ(state.dump().find("hunter2"), std::string::npos) << state.dump();
    // Nor in the cursors it keeps for the next turns.
    EXPECT_EQ(store->db->query_int64("SELECT COUNT(*) FROM meta WHERE key LIKE 'capture:%' AND value LIKE '%hunter2%'")
                  .value_or(-1),
              0);
}

TEST_F(Watcher, DeletedFilesAreForgotten) {
    const std::string a = folder("a");
    write_watched(a + "/gone.txt", stars_fold_hand("501"));
    write_watched(a + "/bad.json", "{not json");
    auto w = watcher();
    enable(*w, {a});
    w->scan();
    json state = w->state();
    // Both files are tracked, the unreadable one as well, but only that one has an issue.
    EXPECT_EQ(state["files"].size(), 2u);
    ASSERT_EQ(state["issues"].size(), 1u);
    EXPECT_EQ(state["issues"][0]["file"], a + "/bad.json");
    EXPECT_TRUE(state["last_error"].get<std::string>().starts_with("bad.json: ")) << state["last_error"];
    fs::remove(a + "/gone.txt");
    fs::remove(a + "/bad.json");
    w->scan();
    EXPECT_EQ(w->state()["scan_summary"]["absence_checks"], 2);  // the issue path, then the other progress path
    // The entries need not vanish in the turn that first finds the files gone, so the lists are
    // checked after two more turns.
    for (int turn = 0; turn < 2; ++turn) w->scan();
    state = w->state();
    EXPECT_EQ(state["files"], json::array());
    EXPECT_EQ(state["issues"], json::array());
    // Nothing left to report but the worker this test never started.
    EXPECT_EQ(state["last_error"], qm::capture_health::WORKER_STOPPED_ISSUE);
    EXPECT_EQ(hands(), 1);  // imported hands stay
}

TEST_F(Watcher, AFormatChangeOfAnUnreviewedRootResetsItsFiles) {
    const std::string a = folder("a");
    write_watched(a + "/t.txt", stars_fold_hand("601"));
    save_watch(json{{"folders", {a}}, {"enabled", true}}.dump());
    // This watcher is gone at the end of the statement; only what it saved in the store can reach
    // the next one.
    watcher()->scan();
    EXPECT_EQ(hands(), 1);
    // The same folder, now with a format selected. The older shape has no reviews, so the root
    // counts as unreviewed.
    save_watch(json{{"folders", {a}}, {"enabled", true}, {"source_selections", {{a, STARS}}}}.dump());
    auto w = watcher();
    w->scan();
    const json result = w->state()["last_result"];
    EXPECT_EQ(result["reset_reason"], "source_selection_changed");
    // The reset makes the file be read from the start again, but hand 601 is already stored and is
    // not added a second time.
    EXPECT_EQ(hands(), 1);
}

TEST_F(Watcher, TablesCarryTheirCaptureState) {
    const std::string a = folder("a");
    write_watched(a + "/t.txt", stars_fold_hand("701"));
    auto w = watcher();
    enable(*w, {a});
    w->scan();
    const json tables = store->tables(json::object())["tables"];
    ASSERT_EQ(tables.size(), 1u);
    // Watching, but this test never started the worker thread.
    json row = w->decorate_tables(tables, *store, "user")[0];
    EXPECT_EQ(row["capture"]["state"], "error");
    EXPECT_EQ(row["capture"]["issue"], qm::capture_health::WORKER_STOPPED_ISSUE);
    EXPECT_EQ(row["capture"]["live"], false);
    // Decorating adds the capture state and leaves the row's own binding in place.
    EXPECT_EQ(row["binding_id"], tables[0]["binding_id"]);
    EXPECT_EQ(w->state()["last_error"], qm::capture_health::WORKER_STOPPED_ISSUE);
    // The same rows in the "demo" scope are historical only: the stopped worker does not matter to
    // them.
    EXPECT_EQ(w->decorate_tables(tables, *store, "demo")[0]["capture"]["state"], "historical_only");
    // A copy, so the checks after start() still use rows without an anchor. A replay anchor makes
    // a row historical even in the "user" scope.
    json anchored = tables;
    anchored[0]["replay_anchor"] = {{"hand_row_id", 1}};
    EXPECT_EQ(w->decorate_tables(anchored, *store, "user")[0]["capture"]["state"], "historical_only");

    w->start();
    // The worker runs on its own thread, so its effects are waited for and not read at once.
    ASSERT_TRUE(qm::testing::eventually([&] { return w->state()["running"] == true; }));
    ASSERT_TRUE(qm::testing::eventually([&] {
        const std::string state = w->decorate_tables(tables, *store, "user")[0]["capture"]["state"];
        // Which of the two shows depends on how far the worker has got, so both are accepted.
        return state == "idle" || state == "pending";
    }));
    ConfigureOptions pause;
    pause.pause_only = true;
    w->configure(nullptr, false, pause);
    // The worker is still running here, so "disabled" comes from the saved setting and not from a
    // stopped thread.
    EXPECT_EQ(w->decorate_tables(tables, *store, "user")[0]["capture"]["state"], "disabled");
    // Ends the worker before the fixture closes the store that it uses.
    w->stop();
    EXPECT_EQ(w->state()["running"], false);
}

}  // namespace
