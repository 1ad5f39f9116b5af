// The manual-import worker pool over a real store: its threads, admission
// bound, stop signals by database identity, and the durable pause of every
// admitted session.

#include <gtest/gtest.h>

#include <condition_variable>
#include <dirent.h>
#include <fstream>
#include <mutex>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/intake/manual_import_worker.hpp"
#include "quill_mark/storage/import/manual_imports.hpp"
#include "quill_mark/store/store.hpp"
#include "tests/support/stars_hands.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace {

using nlohmann::json;
using qm::manual_import_worker::Identity;
using qm::manual_import_worker::ManualImportWorkers;
using qm::store::Store;

// Repeats one character 32 times, so different letters give different session ids of equal length.
std::string sid(char c) { return std::string(32, c); }

// Names of this process's threads as the kernel keeps them.
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    DIR* tasks = ::opendir("/proc/self/task");
    // An unreadable task directory gives an empty list, which pool_threads then counts as zero
    // threads.
    if (tasks == nullptr) return names;
    while (const dirent* entry = ::readdir(tasks)) {
        // Skips the "." and ".." entries; the others are numeric thread ids.
        if (entry->d_name[0] == '.') continue;
        // A thread can exit between the directory read and this open. The name then stays empty
        // and is still pushed, but it cannot match the pool's name.
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    ::closedir(tasks);
    return names;
}

long pool_threads() {
    const auto names = thread_names();
    // The kernel keeps at most 15 characters of a thread name, so the comparison uses exactly 15
    // and a longer literal would never match.
    return std::count(names.begin(), names.end(), std::string("quillmark-manua"));
}

// A gate the pool's current-context check waits at until opened.
struct Gate {
    // Guards both open and waiting; the pool's threads and the test thread share the one condition
    // variable.
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int waiting = 0;

    void pass() {
        std::unique_lock lock(mutex);
        // Counts arrivals and is not lowered when a thread leaves, so wait_for_waiters asks how
        // many have ever reached the gate.
        ++waiting;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
    }
    void wait_for_waiters(int n) {
        std::unique_lock lock(mutex);
        // The wait gives up after ten seconds and its result is dropped, so a stuck pool shows up
        // in the expectations that follow instead of hanging the test here.
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return waiting >= n; });
    }
    void release() {
        std::lock_guard lock(mutex);
        // Set under the lock so that a thread about to sleep cannot miss the change. The gate does
        // not close again, so a job that arrives later passes straight through.
        open = true;
        changed.notify_all();
    }
};

struct Workers : ::testing::Test {
    // Member order matters: the store needs the directory, and epoch and identity need the store.
    // Destruction runs in reverse, and a pool local to a test body dies before the fixture, so the
    // raw store pointer in identity outlives the pool.
    qm::testing::TempDir dir;
    std::unique_ptr<Store> store = std::make_unique<Store>(dir.file("hands.sqlite3"), nullptr, false);
    std::string epoch = store->database_epoch;
    Identity identity{store.get(), "user", epoch, 0, 0, {}};

    // A session whose seal was requested: "working", waiting for a worker.
    void sealing(const std::string& id) {
        // The same text supplies the declared size, the digest and the chunk body, so the three
        // agree.
        const std::string text = qm::testing::stars_fold_hand("11") + "\n" + qm::testing::stars_fold_hand("12");
        store->manual_import_create(id, "hands.txt", static_cast<int64_t>(text.size()), epoch);
        store->manual_import_chunk(id, 1, 0, qm::core::sha256_hex(text), text, epoch);
        store->manual_import_seal(id, 1, epoch);
    }
};

TEST_F(Workers, TheFirstWakeStartsTwoNamedThreadsAndSealsInTheBackground) {
    // The check returns without throwing, so it refuses no job here.
    ManualImportWorkers pool([](const Identity&) {});
    EXPECT_EQ(pool.diagnostics(), json({{"closing", false}, {"admitted_jobs", 0}, {"running_threads", 0},
                                        {"errors", json::array()}}));
    // Constructing a pool starts no thread; the first wake does, and it starts both although only
    // one job has been admitted.
    EXPECT_EQ(pool_threads(), 0);
    sealing(sid('a'));
    sealing(sid('b'));
    pool.wake(identity, sid('a'));
    // Each thread names itself when it starts.
    EXPECT_TRUE(qm::testing::eventually([] { return pool_threads() == 2; }));
    pool.wake(identity, sid('b'));
    EXPECT_EQ(pool_threads(), 2);
    EXPECT_EQ(pool.diagnostics()["running_threads"], 2);
    EXPECT_TRUE(pool.wait_idle(10));
    EXPECT_EQ(store->manual_import_job(sid('a'))["state"], "ready");
    EXPECT_EQ(store->manual_import_job(sid('b'))["state"], "ready");
    pool.close();
    // There is no polling here, unlike at the start, so close has to return only after its threads
    // have ended.
    EXPECT_EQ(pool_threads(), 0);
    EXPECT_EQ(pool.diagnostics()["closing"], true);
    try {
        pool.wake(identity, sid('a'));
        ADD_FAILURE();
    } catch (const qm::core::ReportReadError& error) {
        EXPECT_STREQ(error.what(), "Quillmark is closing; resume the retained import after reopening.");
        EXPECT_EQ(error.status(), 503);
    }
}

TEST_F(Workers, AdmissionIsBoundedAndSignalsStopOnlyTheirOwnDatabase) {
    Gate gate;
    // The closed gate keeps both admitted jobs unfinished, so the refusal of the third does not
    // depend on timing. The limit of two covers running jobs as well as queued ones.
    ManualImportWorkers pool([&](const Identity&) { gate.pass(); }, {.max_workers = 2, .max_jobs = 2});
    for (char c : {'a', 'b', 'c'}) sealing(sid(c));
    pool.wake(identity, sid('a'));
    pool.wake(identity, sid('b'));
    try {
        pool.wake(identity, sid('c'));
        ADD_FAILURE();
    } catch (const qm::manual_imports::ManualImportConflict& error) {
        EXPECT_STREQ(error.what(), "The import worker queue is full. Pause an unfinished import before continuing.");
        EXPECT_EQ(error.code(), "manual_import_conflict");
    }
    // Both jobs must have reached the check before the signals are sent, so that the signals meet
    // running jobs.
    gate.wait_for_waiters(2);
    // Each foreign identity differs from the real one in a single field, first the generation and
    // then the dataset. Neither signal may stop session a, which therefore still ends as ready.
    Identity other = identity;
    other.selection_generation = 1;
    pool.signal(other, sid('a'), "Import pause requested.");
    other = identity;
    other.dataset = "demo";
    pool.signal(other, sid('a'), "Import pause requested.");
    // This identity matches, so b stops once the gate opens and the signal's text becomes its
    // stored error message.
    pool.signal(identity, sid('b'), "Import cancel requested.");
    gate.release();
    EXPECT_TRUE(pool.wait_idle(10));
    EXPECT_EQ(store->manual_import_job(sid('a'))["state"], "ready");
    const json stopped = store->manual_import_job(sid('b'));
    EXPECT_EQ(stopped["state"], "paused");
    EXPECT_EQ(stopped["error"]["message"], "Import cancel requested.");
    EXPECT_THROW(ManualImportWorkers([](const Identity&) {}, {.max_workers = 5}), qm::core::ValueError);
    EXPECT_THROW(ManualImportWorkers([](const Identity&) {}, {.max_jobs = 17}), qm::core::ValueError);
}

TEST_F(Workers, PauseAllLeavesEverySessionDurablyPausedWithItsReason) {
    Gate gate;
    // The default pool runs two threads, so two of the three sessions wait at the gate while the
    // third stays queued. pause_all is thus tested on both kinds.
    ManualImportWorkers pool([&](const Identity&) { gate.pass(); });
    const std::vector<std::string> ids = {sid('a'), sid('b'), sid('c')};
    for (const auto& id : ids) {
        sealing(id);
        pool.wake(identity, id);
    }
    gate.wait_for_waiters(2);
    EXPECT_EQ(pool.diagnostics()["admitted_jobs"], 3);
    // pause_all takes no argument, so this text has to come from the pool itself.
    const std::string reason = "The database selection changed. Resume the retained import explicitly.";
    // Pausing comes before the release; with the gate opened first, a session could finish as
    // ready.
    pool.pause_all();
    gate.release();
    EXPECT_TRUE(pool.wait_idle(5));
    for (const auto& id : ids) {
        SCOPED_TRACE(id);
        const json view = store->manual_import_job(id);
        EXPECT_EQ(view["state"], "paused");
        EXPECT_EQ(view["error"], json({{"code", "interrupted"}, {"message", reason}, {"retryable", true}}));
    }
    EXPECT_EQ(pool.diagnostics()["admitted_jobs"], 0);
}

TEST_F(Workers, ACurrentContextRefusalPausesTheSessionWithItsMessage) {
    const std::string moved = "The database selection changed. Resume this import explicitly in its original database.";
    // The check throws on the worker's thread. The pool has to catch it there and store its
    // message, because an exception that escapes a thread function ends the process.
    ManualImportWorkers pool([&](const Identity&) { throw qm::manual_imports::ManualImportConflict(moved); });
    sealing(sid('a'));
    pool.wake(identity, sid('a'));
    EXPECT_TRUE(pool.wait_idle(10));
    const json view = store->manual_import_job(sid('a'));
    EXPECT_EQ(view["state"], "paused");
    EXPECT_EQ(view["error"]["message"], moved);
}

}  // namespace
