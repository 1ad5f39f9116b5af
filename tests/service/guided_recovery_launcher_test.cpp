// Guided recovery through the launcher: the recovery window a pending
// recovery opens before any backend, the acknowledged reopen and the fresh
// normal window, and the hand-over from a normal window.

#include <gtest/gtest.h>

#include "launcher_fixture.hpp"
#include "offline_recovery_fixture.hpp"

namespace qm::launcher {
namespace {

class GuidedRecoveryLauncher : public DesktopLauncherTest {
protected:
    std::string root() const { return fs::canonical(folder).string(); }
};

TEST_F(GuidedRecoveryLauncher, PendingRestoreIsRecoveredReopenedAndServed) {
    const auto before = testing::killed_restore(folder, home.file("prepared.sqlite3"), 4);
    const Outcome result =
        desktop("until-state=ready;exit=0", {"--desktop", "--port", "0"},
                "until-kind=status;send=preview@1;until-kind=preview;send=apply@1;until-kind=completed;"
                "send=reopen@1;eof");
    ASSERT_EQ(result.code, 0) << result.err;

    const auto recovery = frames("frames.recovery");
    ASSERT_GE(recovery.size(), 4u);
    EXPECT_EQ(recovery.front()["body"]["state"], "awaiting_choice");
    EXPECT_EQ(recovery.back()["body"]["state"], "reopening");
    nlohmann::json completed;
    for (const auto& frame : recovery)
        if (frame["kind"] == "completed") completed = frame["body"];
    ASSERT_TRUE(completed.is_object());
    const std::string job = completed["job_id"], fingerprint = completed["fingerprint"];
    EXPECT_TRUE(fs::exists(root() + "/.restore-recovery/" + job + "/acknowledged-review-" + fingerprint + ".json"));
    EXPECT_FALSE(fs::exists(root() + "/hands.sqlite3.restore-state.json"));
    EXPECT_FALSE(fs::exists(root() + "/hands.sqlite3.reviewed-recovery.json"));

    // The normal window that followed reached a ready backend on the
    // recovered database.
    const auto normal = frames();
    ASSERT_FALSE(normal.empty());
    EXPECT_EQ(normal.back()["status"]["state"], "ready");
    EXPECT_FALSE(state());
    EXPECT_EQ(testing::stored_digests(root() + "/hands.sqlite3"), before);
}

TEST_F(GuidedRecoveryLauncher, HandOverStopsTheOwnedBackendOnlyWhenOffered) {
    data_folder::create_data_folder(folder);
    const Outcome handed =
        desktop("until-state=ready;handoff=demo;exit=0", {"--desktop", "--port", "0"}, "frames=1;send=close@0;eof");
    ASSERT_EQ(handed.code, 0) << handed.err;
    EXPECT_FALSE(state());
    EXPECT_TRUE(lifecycle_locks::server_lock_released(folder));
    const auto recovery = frames("frames.recovery");
    ASSERT_EQ(recovery.size(), 2u);
    EXPECT_EQ(recovery.front()["dataset"], "demo");
    EXPECT_EQ(recovery.back()["body"]["state"], "closed");

    // A window started without the offer may not hand over.
    const Outcome refused =
        desktop("until-state=ready;handoff=demo;eof", {"--hud", "--no-browser", "--port", "0"}, "eof");
    EXPECT_EQ(refused.code, 2);
    EXPECT_EQ(refused.err, "Quillmark: The native lifecycle action could not be verified.\n");
    EXPECT_FALSE(fs::exists(home.file("frames.recovery")));
    EXPECT_FALSE(state());
}

}  // namespace
}  // namespace qm::launcher
