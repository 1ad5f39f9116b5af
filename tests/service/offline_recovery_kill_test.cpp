// An apply killed with SIGKILL at each durable step: the database stays
// guarded or is the candidate whole, and the next apply finishes the same
// recovery with every original kept byte for byte.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "offline_recovery_fixture.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/recovery/offline_recovery.hpp"
#include "quill_mark/service/offline_recovery_engine.hpp"
#include "quill_mark/store/store.hpp"
#include "support/killed_child.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qm::testing::RecoveryFolder;
using qm::testing::read_file;

// Kills an apply at eight points of its work and checks that a second apply completes the same
// recovery. Each point gets a fresh folder and one preview, whose job, fingerprint and
// confirmation serve both runs. A forked child applies with hooks that halt it at the chosen
// point, and the parent then kills it. The parent inspects what was left behind, applies again
// without hooks, and compares the receipt, the preserved originals and the recovered hands.
struct StopPoint {
    const char* label;
    const char* phase;  // the progress event to stop after; nullptr: the written receipt
    // Counted from 1 among events of that phase, because "preserved" is reported for each moved
    // original: 2 stops after the second. It plays no part when phase is nullptr.
    int occurrence;
};

TEST(OfflineRecoveryKill, EveryKilledApplyIsFinishedByTheNext) {
    const std::vector<StopPoint> points = {
        {"after the intent", "intent_durable", 1}, {"after the first moved original", "preserved", 1},
        {"after the second moved original", "preserved", 2}, {"after the last moved original", "preserved", 3},
        {"after the install", "installed", 1},     {"after the commit", "committed", 1},
        {"after the marker", "marker_retired", 1}, {"after the receipt", nullptr, 1},
    };
    for (const auto& point : points) {
        RecoveryFolder f;
        // Work files of the refused database: moved and kept as they are.
        std::ofstream(f.db + "-wal", std::ios::binary) << "refused write-ahead log";
        std::ofstream(f.db + "-shm", std::ios::binary) << "refused shared memory";
        // Read before the preview, so the later comparison is with the bytes as they were before
        // any recovery step. These three files are also why "preserved" occurs three times above.
        std::map<std::string, std::string> originals;
        for (const char* name : {"hands.sqlite3", "hands.sqlite3-wal", "hands.sqlite3-shm"}) {
            originals[name] = read_file(f.root + "/" + name);
        }
        f.write_marker();
        const json preview = qm::offline_recovery_engine::preview_recovery(f.root, "user");
        const std::string job = f.job_folder(preview);
        const std::string fingerprint = preview["fingerprint"];
        const json plan = json::parse(read_file(job + "/plan-" + fingerprint + ".json"));
        const std::string receipt = job + "/completed-" + fingerprint + ".json";

        const pid_t child = qm::testing::fork_until_ready([&](int ready) {
            int seen = 0;
            // Never returns once it has signalled, so the child is still at this step when the
            // kill arrives.
            const auto hold = [&] {
                qm::testing::signal_ready(ready);
                while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
            };
            qm::offline_recovery_engine::Hooks hooks;
            hooks.progress = [&](const json& event) {
                // The counter moves only for events of the wanted phase, since the comparison
                // before it short-circuits. For occurrence 3, two "preserved" events pass and the
                // third holds.
                if (point.phase != nullptr && event["phase"] == point.phase && ++seen == point.occurrence) hold();
            };
            // The written receipt is recognised by its file, not by a progress event, so this hook
            // looks for it each time it is called.
            hooks.check = [&] {
                if (point.phase == nullptr && fs::exists(receipt)) hold();
            };
            qm::offline_recovery_engine::apply_recovery(f.root, "user", preview["job_id"], fingerprint,
                                                        preview["confirmation"], hooks);
        });
        ASSERT_GT(child, 0) << point.label;
        ASSERT_TRUE(qm::testing::kill_and_reap(child)) << point.label;

        bool refused = false;
        try {
            qm::store::Store opened(f.db);
        } catch (const std::runtime_error&) {
            refused = true;
        }
        // When the store does open, the file must hash to the candidate named in the plan; a
        // partly installed database would match neither case.
        const bool whole_candidate =
            fs::exists(f.db) && qm::core::sha256_hex(read_file(f.db)) == plan["candidate"]["sha256"];
        EXPECT_TRUE(refused || whole_candidate) << point.label;
        // Expected at every stop point, even the one after the receipt.
        EXPECT_TRUE(fs::exists(f.db + qm::offline_recovery::CONTROL_SUFFIX)) << point.label;

        const json done = qm::offline_recovery_engine::apply_recovery(f.root, "user", preview["job_id"], fingerprint,
                                                                      preview["confirmation"]);
        // False even when the killed run had already written its receipt: the second apply still
        // had work to finish.
        EXPECT_EQ(done["already_completed"], false) << point.label;
        // The receipt follows from the plan, fingerprint and job alone, so its bytes must be the
        // same whichever run wrote it.
        EXPECT_EQ(read_file(receipt), qm::offline_recovery::canonical(qm::offline_recovery::receipt(plan, fingerprint, job)))
            << point.label;
        for (const auto& [name, bytes] : originals) EXPECT_EQ(read_file(job + "/original/" + name), bytes) << point.label;
        {
            qm::store::Store opened(f.db);
            opened.close();
        }
        EXPECT_EQ(qm::testing::stored_digests(f.db), f.backup_hands) << point.label;
    }
}

}  // namespace
