/*
 * Runs recovery sessions between a scripted child process and a stub engine, then checks the
 * recorded frames, the error and the receipt. Commands go from the script to the session, which
 * calls StubEngine; progress events and results come back as frames that the child writes to a
 * file. Most tests go through run_recovery_script, while those that need raw input lines start the
 * child themselves. The number after "@" in a script is the generation the command carries. The
 * last test leaves the session out and counts the pending frames of a RecoveryChannel that was not
 * started.
 */
#include "quill_mark/recovery/native_recovery.hpp"

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "fake_shell.hpp"
#include "quill_mark/recovery/offline_recovery.hpp"
#include "support/temp_dir.hpp"

namespace qm::native_recovery {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Both values go to the shell on its command line and to the session as arguments, so the two
// sides agree on them; a frame with another session id fails the first test.
const std::string SESSION_ID = "0123456789abcdef0123456789abcdef";
const std::string DATA_IDENTITY(64, 'd');

// Length matters as much as the digit: job ids, fingerprints and hashes here have 64 characters,
// while epochs, request ids and operation ids have 32.
std::string repeated_hex(char c, std::size_t size) { return std::string(size, c); }

// An engine that answers from fixed plans. A "slow" preparation copies
// pages until it is cancelled.
class StubEngine : public Engine {
public:
    // Read only by prepare(), so it slows both kinds of preview and leaves the catalog and apply
    // calls untouched.
    bool slow = false;
    // Makes both kinds of preview throw before their first progress event, so no copying status
    // comes from the engine.
    bool fail_preview = false;
    int burst = 0;  // progress events sent at once at the start of a copy
    // Atomic so that the test can read the counts even if the session calls the engine on another
    // thread.
    std::atomic<int> remembered{0};
    std::atomic<int> applied{0};

    // The two rows differ only in filename; hash, selection id and size are equal, so the name
    // alone tells the backups apart.
    json managed_backup_choices(const std::string& dataset, const Hooks&) override {
        json rows = json::array();
        for (const char* name : {"quillmark-manual_a.sqlite3", "quillmark-manual_b.sqlite3"})
            rows.push_back({{"filename", name}, {"sha256", repeated_hex('5', 64)}, {"selection_id", repeated_hex('6', 64)},
                            {"bytes", 8192}});
        return {{"dataset", dataset}, {"backups", rows}, {"truncated", false}, {"verified", false}};
    }
    // The chosen backup's arguments are ignored and both previews give the same plan. A refusal of
    // an unlisted backup therefore has to come from the session, not from this engine.
    json preview_managed_backup(const std::string& dataset, const std::string&, const std::string&,
                                const Hooks& hooks) override {
        return prepare(dataset, hooks);
    }
    json preview_recovery(const std::string& dataset, const Hooks& hooks) override { return prepare(dataset, hooks); }
    // The stub keeps nothing between calls, so there is no saved review to inspect and each call
    // throws.
    json inspect_reviewed_recovery(const std::string&, const Hooks&) override {
        throw offline_recovery::OfflineRecoveryError("No saved review.", "invalid_request");
    }
    // Storing a reviewed plan is reduced to a count: 1 after a full apply, 0 in each refused
    // script.
    json remember_reviewed_recovery(const std::string&, const std::string&, const std::string&, const std::string&,
                                    const Hooks&) override {
        ++remembered;
        return {{"recovered", false}};
    }
    // Builds the result from the same plan as the preview, so job id, fingerprint and epoch agree
    // with what was reviewed. The erased members belong to the review alone, and the added ones
    // describe the outcome.
    json apply_recovery(const std::string& dataset, const std::string&, const std::string&, const std::string&,
                        const Hooks& hooks) override {
        ++applied;
        hooks.progress({{"phase", "intent_durable"}});
        json out = plan(dataset);
        out.erase("status");
        out.erase("confirmation");
        out.erase("resume");
        out.erase("capture_folders_after_recovery");
        out["recovered"] = true;
        out["evidence_directory"] = "/data/.restore-recovery/job";
        out["already_completed"] = false;
        return out;
    }

private:
    // Each identifier repeats its own digit (a for the job, f for the fingerprint, e for the
    // epoch), so a receipt that mixed up two fields would not compare equal. The confirmation ends
    // in twelve f's, the same characters the fingerprint starts with.
    static json plan(const std::string& dataset) {
        json counts = json::object();
        for (const char* name : {"hand_count", "complete_count", "pending_count", "invalid_count",
                                 "tournament_outcome_count", "tournament_revision_count", "hud_ownership_meta_count",
                                 "hud_own_accounts_count", "hud_source_reviews_count", "hud_current_hand_inputs_count",
                                 "hud_hand_eligibility_revisions_count", "hud_import_ownership_count",
                                 "hud_hand_eligibility_receipts_count", "hud_import_hand_links_count"})
            counts[name] = 1;
        return {{"status", "ready"},
                {"dataset", dataset},
                {"job_id", repeated_hex('a', 64)},
                {"fingerprint", repeated_hex('f', 64)},
                {"confirmation", "RECOVER " + dataset + " ffffffffffff"},
                {"backup", "quillmark-manual_a.sqlite3"},
                {"backup_sha256", repeated_hex('5', 64)},
                {"counts", counts},
                {"database_epoch", repeated_hex('e', 32)},
                {"capture_after_recovery", "paused"},
                {"capture_folders_after_recovery", json::array()},
                {"resume", false},
                {"scope", "Recover the backup."}};
    }
    json prepare(const std::string& dataset, const Hooks& hooks) {
        // The control character \x01 is there to be removed: the error frame must read "The backup
        // changed." without it.
        if (fail_preview) throw offline_recovery::OfflineRecoveryError("The backup changed\x01.", "stale_backup");
        // Progress is given as pages remaining, while the frames show pages completed: 10
        // remaining of 10 becomes 0 completed.
        hooks.progress({{"phase", "preparing_copying_backup"}, {"remaining", 10}, {"total", 10}});
        // Sends without sleeping or checking for cancellation, so events can come faster than the
        // shell reads them. The remaining count runs from 10 down to 1 and starts again: i = 9
        // gives 1, i = 10 gives 10.
        for (int i = 0; i < burst; ++i)
            hooks.progress({{"phase", "preparing_copying_backup"}, {"remaining", 10 - i % 10}, {"total", 10}});
        // A slow copy runs until cancelled (bounded, so that a fault ends the test).
        for (int step = 0; slow && step < 3000; ++step) {
            // Cancellation leaves the loop through an exception from this call; nothing else ends
            // it early. If no cancel arrives, 3000 steps of at least 2 ms end it after some 6
            // seconds, and the preview then succeeds, which the cancelling tests report as a
            // failure.
            hooks.check();
            hooks.progress({{"phase", "preparing_copying_backup"}, {"remaining", 9}, {"total", 10}});
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // The last event before the plan. The first test looks for exactly these numbers, 4 of 4,
        // in the status just before the preview frame.
        hooks.progress({{"phase", "preparing_reconstructing"}, {"completed", 4}, {"total", 4}});
        return plan(dataset);
    }
};

// What one script left behind. An error of "none" means that the session returned without
// throwing; the receipt can still be empty then, as after a plain close. The exit value -1000
// stays only if the shell gave no exit code.
struct SessionRun {
    std::optional<ReopenReceipt> receipt;
    std::string error = "none";
    std::vector<ordered_json> frames;
    int shell_exit = -1000;
};

// Starts the fake shell with the script, runs the session to its end in this thread, and then
// reads back the recorded frames. The temporary directory is declared first so that it is
// destroyed last, after the shell that writes into it.
SessionRun run_recovery_script(const std::string& script, StubEngine& engine, const SessionOptions& options = {}) {
    testing::TempDir dir;
    const std::string record = dir.file("frames");
    core::ChildProcess shell(testing::fake_shell_spec(
        script,
        {"--offline-recovery-stdin", "--data-identity", DATA_IDENTITY, "--recovery-session-id", SESSION_ID,
         "--recovery-dataset", "user"},
        record));
    SessionRun run;
    try {
        run.receipt = run_recovery_session("user", shell, SESSION_ID, DATA_IDENTITY, engine, options);
    } catch (const std::exception& error) {
        // Failures are kept as text instead of being rethrown, so a test can compare the message
        // and still look at the frames written before it.
        run.error = error.what();
        // A cause is added after " / " only if there is one. An expected text without that part
        // therefore also asserts that the session error had no cause.
        if (const auto* session = dynamic_cast<const RecoverySessionError*>(&error); session && !session->cause().empty())
            run.error += " / " + session->cause();
    }
    // The session returns only after the shell has exited.
    EXPECT_TRUE(shell.poll().has_value());
    run.shell_exit = shell.poll().value_or(-1000);
    // Read only after the shell has ended, when its record is complete. Each line is one frame; a
    // broken line makes the parser throw outside the try block above, which fails the test instead
    // of filling in the error field.
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) run.frames.push_back(ordered_json::parse(line));
    return run;
}

// Gives one entry per frame in the order received: "state/phase" for a status, such as
// "closed/closed", and the bare kind for the rest, such as "error".
std::vector<std::string> recovery_kinds_and_states(const SessionRun& run) {
    std::vector<std::string> out;
    for (const auto& frame : run.frames)
        out.push_back(frame["kind"] == "status"
                          ? frame["body"]["state"].get<std::string>() + "/" + frame["body"]["phase"].get<std::string>()
                          : frame["kind"].get<std::string>());
    return out;
}

// The pointer refers into run.frames, so the run must outlive it. Callers assert that it is not
// null before they use it, because a kind that was not sent gives nullptr.
const ordered_json* first_recovery_frame(const SessionRun& run, const std::string& kind) {
    for (const auto& frame : run.frames)
        if (frame["kind"] == kind) return &frame;
    return nullptr;
}

// The catalog uses generation 1 and the backup preview generation 2. Apply and reopen stay at 2
// because they act on the preview already reviewed instead of starting a new intent.
TEST(RecoverySession, CatalogPreviewApplyAndReopen) {
    StubEngine engine;
    const SessionRun run = run_recovery_script(
        "until-kind=status;send=catalog@1;until-kind=catalog;send=preview_backup@2;until-kind=preview;"
        "send=apply@2;until-kind=completed;send=reopen@2;eof",
        engine);
    ASSERT_EQ(run.error, "none");
    EXPECT_EQ(run.shell_exit, 0);
    // Job id, fingerprint and epoch must be those of the engine's plan, which ties the receipt to
    // the recovery that was reviewed and applied.
    EXPECT_EQ(run.receipt, (ReopenReceipt{"user", repeated_hex('a', 64), repeated_hex('f', 64), repeated_hex('e', 32)}));
    EXPECT_EQ(engine.remembered, 1);
    EXPECT_EQ(engine.applied, 1);
    // A lower bound, since the number of statuses depends on how many were replaced before they
    // were written. It also keeps front() and back() below from reading an empty list.
    ASSERT_GE(run.frames.size(), 6u);
    EXPECT_EQ(recovery_kinds_and_states(run).front(), "awaiting_choice/idle");
    EXPECT_EQ(recovery_kinds_and_states(run).back(), "reopening/completed");
    // Statuses not yet written are replaced by newer ones of the same work,
    // so numbers may skip but never repeat or go back.
    for (std::size_t i = 0; i < run.frames.size(); ++i) {
        if (i > 0) {
            EXPECT_GT(run.frames[i]["sequence"], run.frames[i - 1]["sequence"]);
        }
        EXPECT_EQ(run.frames[i]["session_id"], SESSION_ID);
    }
    // The last progress of a preparation, without its "preparing_" prefix and
    // counted in hands, is the status written just before its result.
    for (std::size_t i = 1; i < run.frames.size(); ++i) {
        // The loop starts at 1 because it looks at the frame before the preview.
        if (run.frames[i]["kind"] != "preview") continue;
        const auto& body = run.frames[i - 1]["body"];
        EXPECT_EQ(body["phase"], "reconstructing");
        EXPECT_EQ(body["progress_unit"], "hands");
        EXPECT_EQ(body["completed"], 4);
        EXPECT_EQ(body["total"], 4);
    }
    const auto* preview = first_recovery_frame(run, "preview");
    ASSERT_NE(preview, nullptr);
    EXPECT_EQ((*preview)["generation"], 2);
    EXPECT_EQ((*preview)["body"]["confirmation"], "RECOVER user ffffffffffff");
    const auto* completed = first_recovery_frame(run, "completed");
    ASSERT_NE(completed, nullptr);
    // Applying continues the operation of the preview, so both results carry the same operation
    // id.
    EXPECT_EQ((*completed)["operation_id"], (*preview)["operation_id"]);
}

// Each script breaks one rule of the session, and the session must throw the given message without
// a cause. That the shell has also exited by then is checked inside run_recovery_script.
TEST(RecoverySession, RefusedCommandsEndTheSessionAfterAnOrderlyShutdown) {
    struct Case {
        std::string script;
        bool slow, fail;
        std::string expected;
    };
    // A second preview is refused while the first is still copying, even with the next generation.
    // A close must match the current context, so 0 is accepted before any intent but 3 is not. The
    // last two cases show that exit code 0 without an acknowledgement is not enough, and neither
    // is an accepted close followed by exit code 1.
    const std::vector<Case> cases = {
        {"send=preview@1;until-phase=copying_backup;send=preview@2;eof", true, false,
         "Recovery intent is not current."},
        {"send=catalog@2;until-kind=catalog;send=preview@2;eof", false, false, "Recovery intent is not current."},
        {"send=catalog@1;until-kind=catalog;send=preview_backup-unlisted@2;eof", false, false,
         "Select a backup from the current dataset catalog."},
        // A catalog replaced by another intent lists nothing any more.
        {"send=catalog@1;until-kind=catalog;send=preview@2;until-kind=preview;send=preview_backup@3;eof", false,
         false, "Select a backup from the current dataset catalog."},
        {"send=preview@1;until-kind=preview;send=apply-typo@1;eof", false, false,
         "Type the exact reviewed confirmation."},
        {"send=preview@1;until-kind=preview;send=apply-forged@1;eof", false, false,
         "The reviewed recovery plan changed."},
        {"send=preview@1;until-phase=copying_backup;send=cancel-foreign@1;eof", true, false,
         "Recovery operation changed."},
        {"send=preview@1;until-kind=error;send=reopen-forged@1;eof", false, true,
         "No current completed recovery can reopen."},
        // A command after the accepted close stays unread: the closure is unclean.
        {"send=close@0;send=close@0;eof", false, false, "Recovery pipe closure was not clean."},
        {"send=close@3;eof", false, false, "Recovery context changed."},
        {"frames=1;exit=0", false, false, "The native shell closed without a recovery acknowledgement."},
        {"send=close@0;eof;exit=1", false, false, "The captured recovery shell did not exit successfully."},
    };
    for (const auto& c : cases) {
        // A new engine for each case starts the counters at zero.
        StubEngine engine;
        engine.slow = c.slow;
        engine.fail_preview = c.fail;
        const SessionRun run = run_recovery_script(c.script, engine);
        EXPECT_EQ(run.error, c.expected) << c.script;
        // No refusal may come after the intent was stored. For the mistyped confirmation and the
        // forged plan this shows that they are stopped before the engine hears of them.
        EXPECT_EQ(engine.remembered, 0) << c.script;
        EXPECT_FALSE(run.receipt.has_value());
    }
}

// Sends a line that is valid JSON but has only an action. The shell is started by hand because the
// raw line is an extra argument that run_recovery_script does not take.
TEST(RecoverySession, MalformedCommandFailsTheChannel) {
    StubEngine engine;
    testing::TempDir dir;
    core::ChildProcess shell(testing::fake_shell_spec(
        "raw;eof", {"--data-identity", DATA_IDENTITY, "--recovery-session-id", SESSION_ID}, dir.file("frames"),
        "{\"action\":\"close\"}\n"));
    try {
        run_recovery_session("user", shell, SESSION_ID, DATA_IDENTITY, engine);
        FAIL() << "accepted";
    } catch (const RecoverySessionError& error) {
        // The outer message is general, and the parser's own reason is kept apart in cause().
        EXPECT_STREQ(error.what(), "The private recovery channel failed.");
        EXPECT_EQ(error.cause(), "Unexpected recovery fields.");
    }
}

// Sends two complete catalog commands that share a request id; the second must end the session.
TEST(RecoverySession, ARequestIdIsAdmittedOnce) {
    StubEngine engine;
    testing::TempDir dir;
    const ordered_json catalog = {{"format", native_recovery_protocol::FORMAT}, {"schema_version", 1},
                                  {"session_id", SESSION_ID}, {"data_identity", DATA_IDENTITY},
                                  {"request_id", repeated_hex('7', 32)}, {"generation", 1}, {"dataset", "user"},
                                  {"action", "catalog"}, {"operation_id", repeated_hex('8', 32)}};
    // Generation and operation id are renewed, so the repeated request id is the only thing left
    // to refuse.
    auto again = catalog;
    again["generation"] = 2;
    again["operation_id"] = repeated_hex('9', 32);
    core::ChildProcess shell(testing::fake_shell_spec(
        "raw;eof", {"--data-identity", DATA_IDENTITY, "--recovery-session-id", SESSION_ID}, dir.file("frames"),
        catalog.dump() + "\n" + again.dump() + "\n"));
    try {
        run_recovery_session("user", shell, SESSION_ID, DATA_IDENTITY, engine);
        FAIL() << "accepted";
    } catch (const RecoveryProtocolError& error) {
        EXPECT_STREQ(error.what(), "Repeated recovery request.");
    }
}

// Work can be stopped by a cancel or directly by a close. Either way the shell must get an error
// frame for the stopped work before the final closed status.
TEST(RecoverySession, CancelAndCloseStopRunningWork) {
    struct Case {
        std::string script;
        std::string error_code;
        // Expected to be true after a plain preview and false after a preview of a backup chosen
        // from the catalog.
        bool resume_required;
        std::vector<std::string> tail;  // last kinds and states, in order
    };
    const std::vector<Case> cases = {
        {"send=preview@1;until-phase=copying_backup;send=cancel@1;until-kind=error;send=close@1;eof", "cancelled",
         true, {"error", "closed/closed"}},
        {"send=catalog@1;until-kind=catalog;send=preview_backup@2;until-phase=copying_backup;send=cancel@2;"
         "until-kind=error;send=close@2;eof",
         "cancelled", false, {"error", "closed/closed"}},
        {"send=preview@1;until-phase=copying_backup;send=close@1;eof", "cancelled", true, {"error", "closed/closed"}},
    };
    for (const auto& c : cases) {
        StubEngine engine;
        engine.slow = true;
        const SessionRun run = run_recovery_script(c.script, engine);
        ASSERT_EQ(run.error, "none") << c.script;
        EXPECT_FALSE(run.receipt.has_value());
        const auto seen = recovery_kinds_and_states(run);
        // Without this check, taking the tail below could step back past the first element.
        ASSERT_GE(seen.size(), c.tail.size());
        EXPECT_EQ(std::vector<std::string>(seen.end() - static_cast<long>(c.tail.size()), seen.end()), c.tail)
            << c.script;
        const auto* error = first_recovery_frame(run, "error");
        ASSERT_NE(error, nullptr);
        EXPECT_EQ((*error)["body"]["code"], c.error_code);
        EXPECT_EQ((*error)["body"]["resume_required"], c.resume_required);
        // The copy the shell waited for shows pages copied of the total.
        for (const auto& frame : run.frames)
            if (frame["kind"] == "status" && frame["body"]["phase"] == "copying_backup" &&
                frame["body"]["state"] == "preparing") {
                EXPECT_EQ(frame["body"]["progress_unit"], "pages");
                EXPECT_EQ(frame["body"]["total"], 10);
                // Completed is total minus remaining: the first event gives 10 - 10 = 0 and the
                // slow loop 10 - 9 = 1, so no higher value can appear.
                EXPECT_LE(frame["body"]["completed"], 1);
            }
        // Only an explicit cancel is held to show the cleanup status; the script that closes
        // during the copy is checked by its tail alone.
        if (c.script.find("cancel@") != std::string::npos) {
            const bool cleanup = std::find(seen.begin(), seen.end(), "cancelling/cleanup_pending") != seen.end();
            EXPECT_TRUE(cleanup) << c.script;
        }
    }
}

// An exception from the engine does not end the session: it becomes an error frame with the
// engine's code, and the shell can still close normally.
TEST(RecoverySession, EngineFailuresBecomeCleanedErrorFrames) {
    StubEngine engine;
    engine.fail_preview = true;
    const SessionRun run = run_recovery_script("send=preview@1;until-kind=error;send=close@1;eof", engine);
    ASSERT_EQ(run.error, "none");
    const auto* error = first_recovery_frame(run, "error");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ((*error)["body"]["code"], "stale_backup");
    EXPECT_EQ((*error)["body"]["message"], "The backup changed.");
    // The limit cuts 100 letters to 80. Text made only of control characters leaves nothing, and
    // the byte \xff cannot occur in UTF-8, so both of the following calls give the fallback.
    EXPECT_EQ(clean_text(std::string(100, 'x') + "\x7f\xc2\x85", 80, "fallback"), std::string(80, 'x'));
    EXPECT_EQ(clean_text("\x01\x02", 80, "fallback"), "fallback");
    EXPECT_EQ(clean_text("\xff", 80, "fallback"), "fallback");
}

TEST(RecoverySession, HeartbeatRepeatsTheStatusAfterASecondOfSilence) {
    StubEngine engine;
    SessionOptions options;
    // Every reading of the clock is 1.5 seconds after the previous one.
    auto clock = std::make_shared<std::atomic<int64_t>>(0);
    // fetch_add returns the old value, so the readings are 0, 1500, 3000 and so on, and more than
    // a second seems to pass between any two. The shared pointer keeps one counter alive for all
    // copies of the function.
    options.now = [clock] {
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clock->fetch_add(1500)));
    };
    // The script sends nothing until it has three frames, so the second and third can only be
    // repeats of the first status.
    const SessionRun run = run_recovery_script("frames=3;send=close@0;eof", engine, options);
    ASSERT_EQ(run.error, "none");
    ASSERT_GE(run.frames.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(run.frames[i]["body"]["state"], "awaiting_choice");
        // No command has been sent yet, so there is no request to name and the field is JSON null.
        EXPECT_EQ(run.frames[i]["request_id"], nullptr);
    }
    EXPECT_EQ(recovery_kinds_and_states(run).back(), "closed/closed");
}

TEST(RecoverySession, AShellThatDoesNotReadKeepsOnlyTheNewestStatus) {
    StubEngine engine;
    // After the burst the copy goes on in the slow loop, so there is still running work to cancel
    // when the shell wakes up.
    engine.slow = true;
    // Far more progress than the pipe holds while the shell sleeps: without
    // replacement the 32 pending frames would overflow and fail the session.
    engine.burst = 5000;
    const SessionRun run = run_recovery_script(
        "send=preview@1;pause=300;until-phase=copying_backup;send=cancel@1;until-kind=error;send=close@1;eof",
        engine);
    ASSERT_EQ(run.error, "none");
    std::size_t copying = 0;
    for (const auto& frame : run.frames)
        copying += frame["kind"] == "status" && frame["body"]["phase"] == "copying_backup";
    // The engine reported at least 5000 copying events, so a smaller number of frames proves that
    // pending ones were replaced.
    EXPECT_LT(copying, 5000u);
    EXPECT_EQ(recovery_kinds_and_states(run).back(), "closed/closed");
}

// Checks the queue rules by counting: a status replaces a pending one with the same key, while
// results are kept one by one.
TEST(RecoveryChannel, StatusesCoalesceAndResultsQueue) {
    testing::TempDir dir;
    core::ChildProcess shell(testing::fake_shell_spec("eof", {}, dir.file("frames")));
    RecoveryChannel channel(shell, SESSION_ID, DATA_IDENTITY);
    // Not started: nothing is written, so every frame stays pending.
    const auto frame = [&](int64_t generation, const std::string& kind) {
        ordered_json body = kind == "status"
                                ? ordered_json{{"state", "preparing"}, {"phase", "copying_backup"},
                                               {"progress_unit", "pages"}, {"completed", 1}, {"total", 2},
                                               {"work_sequence", 1}, {"can_cancel", true}, {"cleanup_pending", false}}
                                : ordered_json{{"code", "cancelled"}, {"message", "Stopped."},
                                               {"resume_required", true}};
        // Apart from the body that goes with the kind, only generation and kind vary, so a new
        // generation is what makes another key below.
        return ordered_json{{"format", native_recovery_protocol::FORMAT}, {"schema_version", 1},
                            {"session_id", SESSION_ID}, {"data_identity", DATA_IDENTITY}, {"sequence", 1},
                            {"request_id", repeated_hex('1', 32)}, {"generation", generation}, {"dataset", "user"},
                            {"operation_id", repeated_hex('2', 32)}, {"kind", kind}, {"body", body}};
    };
    for (int i = 0; i < 100; ++i) channel.send(frame(1, "status"));
    EXPECT_EQ(channel.pending_frames(), 1u);
    channel.send(frame(1, "error"));
    channel.send(frame(1, "error"));
    channel.send(frame(1, "status"));  // not merged across a result
    channel.send(frame(2, "status"));  // another key
    // One merged status, two errors, the status after them and the status of generation 2 make
    // five.
    EXPECT_EQ(channel.pending_frames(), 5u);
    // With the limit of 32, 27 more frames fit, which takes the generation from 2 to 29.
    // Generation 50 below is therefore a new key that has nothing to replace.
    int generation = 2;
    while (channel.pending_frames() < MAX_PENDING_FRAMES) channel.send(frame(++generation, "status"));
    channel.send(frame(generation, "status"));  // replaces the newest even when full
    EXPECT_EQ(channel.pending_frames(), MAX_PENDING_FRAMES);
    try {
        channel.send(frame(50, "status"));
        FAIL() << "queued";
    } catch (const RecoverySessionError& error) {
        EXPECT_STREQ(error.what(), "Recovery output was not consumed.");
    }
    // The overflow is both thrown to the sender and kept in the channel's list, once.
    EXPECT_EQ(channel.errors(), std::vector<std::string>{"Recovery output was not consumed."});
    // The script waits for the end of its input, so the pipes must be closed before wait(), or the
    // wait would not end.
    shell.close_pipes();
    shell.wait();
}

}  // namespace
}  // namespace qm::native_recovery
