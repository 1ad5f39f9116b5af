/*
 * Exercises the two-way pipe between a launcher and its shell, with a scripted fake shell at the
 * far end. Statuses offered to the channel are checked, numbered and written to the shell as JSON
 * lines, which the shell records in a file the tests read back. In the other direction the shell
 * sends action lines, either a cancel or a recovery hand-over, and the channel accepts them only
 * in their exact form. Reading and writing run beside the test, so results are polled for. Actions
 * can be drained only once the shell has exited.
 */
#include "quill_mark/service/native_channel.hpp"

#include <fstream>
#include <gtest/gtest.h>

#include "fake_shell.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/service/desktop_protocol.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace qm::native_channel {
namespace {

using nlohmann::ordered_json;

// Both sides must quote these two values: 32 hexadecimal characters for the instance and 64 for
// the data folder. The refused cases use other values of the same length, so it is the value that
// fails and not the format.
const std::string INSTANCE = "0123456789abcdef0123456789abcdef";
const std::string IDENTITY = std::string(64, 'a');

// A file that does not exist yet gives an empty list, so polling can begin before the shell has
// recorded anything.
std::vector<std::string> lines_of(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A ready status needs both the state and the flag. The flag is set here because the channel
// refuses statuses in which the two disagree.
ordered_json status(const std::string& state, int64_t progress) {
    ordered_json s = launcher_status(state, INSTANCE, IDENTITY, desktop_protocol::VERSION, progress);
    if (state == "ready") s["ready"] = true;
    return s;
}

// A fake shell on the other end of a channel.
struct ShellPipe {
    // The order of these members matters. The shell is started with a path inside the directory,
    // and the channel takes over the shell's pipes. Destruction runs the other way, so the channel
    // goes first and the directory last.
    testing::TempDir dir;
    std::string record = dir.file("frames");
    core::ChildProcess shell;
    NativeChannel channel;

    // The channel becomes the owner of both pipe ends through the release calls. The last argument
    // is the raw text that the "raw" scripts send back as action lines.
    ShellPipe(const std::string& script, bool allow_recovery = false, const std::string& lines = {})
        : shell(testing::fake_shell_spec(script, {"--instance-id", INSTANCE, "--data-identity", IDENTITY},
                                         dir.file("frames"), lines)),
          channel(shell.release_stdin(), shell.release_stdout(), INSTANCE, IDENTITY, allow_recovery) {}

    std::vector<std::string> frames() const { return lines_of(record); }
};

TEST(NativeChannel, WritesCanonicalNumberedFramesAndDrainsACleanEnd) {
    ShellPipe pipe("until-state=ready;exit=0");
    ASSERT_TRUE(pipe.channel.offer(status("starting", 0)));
    // Waits until the first frame is recorded before offering the second. A status that is still
    // unwritten can be replaced by a newer one, which would leave one frame instead of two.
    ASSERT_TRUE(testing::eventually([&] { return pipe.frames().size() == 1; }));
    ordered_json ready = status("ready", 3);
    ready["dataset"] = "user";
    ready["completed"] = 4;
    ready["total"] = 9;
    ready["progress_age_seconds"] = 1.5;
    ASSERT_TRUE(pipe.channel.offer(ready));
    ASSERT_EQ(pipe.shell.wait_for(std::chrono::seconds(10)), 0);

    const auto frames = pipe.frames();
    ASSERT_EQ(frames.size(), 2u);
    const std::string version = desktop_protocol::VERSION;
    // Compared as text, not as parsed JSON, because the byte form is part of the contract: sorted
    // members, no spaces, and null for values not yet known.
    EXPECT_EQ(frames[0], "{\"data_identity\":\"" + IDENTITY + "\",\"instance_id\":\"" + INSTANCE +
                             "\",\"protocol\":2,\"sequence\":1,\"status\":{\"application\":\"quillmark\",\"completed\":"
                             "null,\"data_identity\":\"" +
                             IDENTITY + "\",\"dataset\":null,\"instance_id\":\"" + INSTANCE +
                             "\",\"phase\":\"starting\",\"progress_age_seconds\":0,\"progress_sequence\":0,"
                             "\"protocol\":2,\"ready\":false,\"state\":\"starting\",\"total\":null,\"version\":\"" +
                             version + "\"}}");
    const auto second = nlohmann::json::parse(frames[1]);
    EXPECT_EQ(second["sequence"], 2);
    EXPECT_EQ(second["status"]["completed"], 4);
    // A fractional age must arrive as a number with its fraction, while the first frame writes a
    // zero age as plain 0.
    EXPECT_TRUE(second["status"]["progress_age_seconds"].is_number_float());
    // The optional values fill members that were null before, so the status keeps the same 13
    // members as in the first frame.
    EXPECT_EQ(second["status"].size(), 13u);

    // After a clean exit without any action the drain returns nothing. The closed pipe is still
    // recorded as the problem, so that message alone does not mean a failure.
    EXPECT_EQ(pipe.channel.drain_actions(pipe.shell), std::nullopt);
    EXPECT_EQ(pipe.channel.problem(), std::string(ACTION_PIPE_CLOSED));
    EXPECT_TRUE(pipe.channel.close());
    EXPECT_FALSE(pipe.channel.offer(status("ready", 4)));
}

TEST(NativeChannel, StatusesOfferedFasterThanWrittenKeepSequenceAndNewest) {
    ShellPipe pipe("eof");
    // All ten offers succeed without waiting for the writer. Intermediate statuses may be dropped,
    // but the last one must get through.
    for (int progress = 1; progress <= 10; ++progress) ASSERT_TRUE(pipe.channel.offer(status("starting", progress)));
    ASSERT_TRUE(testing::eventually([&] {
        const auto frames = pipe.frames();
        return !frames.empty() && nlohmann::json::parse(frames.back())["status"]["progress_sequence"] == 10;
    }));
    const auto frames = pipe.frames();
    int64_t previous = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        const auto frame = nlohmann::json::parse(frames[i]);
        // Numbers are given to frames actually written, not to offers. If only progress 1 and 10
        // were written, they would carry sequence 1 and 2 with no gap.
        EXPECT_EQ(frame["sequence"], i + 1);
        // Strictly rising progress shows that no status is written twice and that no older one
        // follows a newer one.
        EXPECT_GT(frame["status"]["progress_sequence"].get<int64_t>(), previous);
        previous = frame["status"]["progress_sequence"].get<int64_t>();
    }
    EXPECT_TRUE(pipe.channel.close());
    EXPECT_EQ(pipe.shell.wait_for(std::chrono::seconds(10)), 0);
}

TEST(NativeChannel, RefusedStatusesFailTheChannel) {
    struct Case {
        const char* label;
        // A function instead of a finished status, so each case starts from a valid one and
        // changes a single thing.
        std::function<ordered_json()> make;
    };
    const std::vector<Case> refused = {
        {"another instance", [] { auto s = status("starting", 0); s["instance_id"] = std::string(32, 'b'); return s; }},
        {"missing member", [] { auto s = status("starting", 0); s.erase("total"); return s; }},
        {"unavailable shown ready", [] { auto s = status("unavailable", 0); s["ready"] = true; return s; }},
        {"stopped with another phase", [] { auto s = status("stopped", 0); s["phase"] = "starting"; return s; }},
        {"unknown state", [] { return status("paused", 0); }},
        {"ready flag without ready state", [] { auto s = status("starting", 0); s["ready"] = true; return s; }},
        {"completed without total", [] { auto s = status("starting", 0); s["completed"] = 5; return s; }},
    };
    for (const auto& c : refused) {
        // A new pipe for each case, so the problem that is checked comes from this refusal and not
        // from an earlier one.
        ShellPipe pipe("eof");
        EXPECT_FALSE(pipe.channel.offer(c.make())) << c.label;
        EXPECT_EQ(pipe.channel.problem(), std::string(STATUS_UNVERIFIED)) << c.label;
    }

    ShellPipe pipe("eof");
    EXPECT_TRUE(pipe.channel.offer(status("unavailable", 5)));
    // Progress may stay the same between two statuses: 5 followed by 5 is accepted. The next offer
    // goes back to 4 after the stop and is refused.
    EXPECT_TRUE(pipe.channel.offer(status("stopped", 5)));
    EXPECT_FALSE(pipe.channel.offer(status("starting", 4)));
    EXPECT_EQ(pipe.channel.problem(), std::string(STATUS_UNVERIFIED));
}

// A complete hand-over request. It serves both as the line that is sent and as the value the drain
// should return.
ordered_json handoff() {
    return ordered_json{{"format", HANDOFF_FORMAT}, {"schema_version", 1},   {"dataset", "demo"},
                        {"request_id", std::string(32, 'c')}, {"instance_id", INSTANCE}, {"data_identity", IDENTITY}};
}

// Written by hand instead of dumped, so the refused cases can vary the exact text. The newline is
// part of the action, because a line without it counts as partial.
std::string cancel_line(const std::string& identity = IDENTITY) {
    return "{\"action\":\"cancel\",\"protocol\":2,\"instance_id\":\"" + INSTANCE + "\",\"data_identity\":\"" +
           identity + "\"}\n";
}

TEST(NativeChannel, OnlyExactActionLinesAreAccepted) {
    struct Case {
        const char* label;
        std::string lines;
        bool allow_recovery;
    };
    const std::string handoff_line = handoff().dump() + "\n";
    std::string carriage = handoff().dump();
    // Puts the carriage return after the opening brace, where JSON allows white space. The line
    // would still parse, so the refusal shows that the raw text is checked as well.
    carriage.insert(1, "\r");
    // Several of these would pass a lenient parser: 2.0 equals 2, and a repeated member usually
    // keeps one value. Others are sound lines in the wrong order: a hand-over must be the only
    // action, with nothing before or after it. The flag is true in those cases, so the refusal is
    // not due to missing recovery admission.
    const std::vector<Case> refused = {
        {"cancel for another folder", cancel_line(std::string(64, 'b')), false},
        {"protocol as a float",
         "{\"action\":\"cancel\",\"protocol\":2.0,\"instance_id\":\"" + INSTANCE + "\",\"data_identity\":\"" +
             IDENTITY + "\"}\n",
         false},
        {"protocol as a boolean",
         "{\"action\":\"cancel\",\"protocol\":true,\"instance_id\":\"" + INSTANCE + "\",\"data_identity\":\"" +
             IDENTITY + "\"}\n",
         false},
        {"extra member",
         "{\"action\":\"cancel\",\"protocol\":2,\"x\":1,\"instance_id\":\"" + INSTANCE + "\",\"data_identity\":\"" +
             IDENTITY + "\"}\n",
         false},
        {"repeated member",
         "{\"action\":\"cancel\",\"action\":\"cancel\",\"protocol\":2,\"instance_id\":\"" + INSTANCE +
             "\",\"data_identity\":\"" + IDENTITY + "\"}\n",
         false},
        {"5000-byte line", "{\"action\":\"cancel\",\"pad\":\"" + std::string(5000, 'x') + "\"}\n", false},
        {"partial line at the end", cancel_line().substr(0, 20), false},
        {"not JSON", "cancel\n", false},
        {"hand-over without recovery admission", handoff_line, false},
        {"hand-over after a cancel", cancel_line() + handoff_line, true},
        {"anything after a hand-over", handoff_line + cancel_line(), true},
        {"second hand-over", handoff_line + handoff_line, true},
        {"hand-over with a carriage return", carriage + "\n", true},
    };
    for (const auto& c : refused) {
        ShellPipe pipe("raw;exit=0", c.allow_recovery, c.lines);
        ASSERT_EQ(pipe.shell.wait_for(std::chrono::seconds(10)), 0) << c.label;
        // The shell may have exited before the channel has read its last line, so the problem is
        // waited for.
        ASSERT_TRUE(testing::eventually([&] { return pipe.channel.problem().has_value(); })) << c.label;
        EXPECT_EQ(pipe.channel.problem(), std::string(ACTION_UNVERIFIED)) << c.label;
        try {
            // A clean exit code does not make up for an unverified action. The drain throws
            // instead of returning nothing, so the caller cannot take it for a normal end.
            pipe.channel.drain_actions(pipe.shell);
            ADD_FAILURE() << c.label;
        } catch (const core::LifecycleError& error) {
            EXPECT_STREQ(error.what(), DRAIN_UNVERIFIED) << c.label;
        }
    }

    // Cancels may repeat, unlike hand-overs, and are reported through a flag, so the drain itself
    // returns nothing.
    ShellPipe accepted("raw;exit=0", true, cancel_line() + cancel_line());
    ASSERT_EQ(accepted.shell.wait_for(std::chrono::seconds(10)), 0);
    EXPECT_EQ(accepted.channel.drain_actions(accepted.shell), std::nullopt);
    EXPECT_TRUE(accepted.channel.cancel_requested());

    ShellPipe handed("raw;exit=0", true, handoff_line);
    ASSERT_EQ(handed.shell.wait_for(std::chrono::seconds(10)), 0);
    // The drained value is the full request as it was sent, so the caller can act on its dataset
    // and request id.
    EXPECT_EQ(handed.channel.drain_actions(handed.shell), handoff());
    EXPECT_TRUE(handed.channel.recovery_requested());
    EXPECT_EQ(handed.channel.problem(), std::string(ACTION_PIPE_CLOSED));
}

TEST(NativeChannel, CancelArrivesWhileTheShellRuns) {
    ShellPipe pipe("cancel;eof");
    ASSERT_TRUE(testing::eventually([&] { return pipe.channel.cancel_requested(); }));
    // A valid cancel is not a problem: the channel stays usable while the shell keeps running.
    EXPECT_EQ(pipe.channel.problem(), std::nullopt);
    try {
        // The shell is still waiting for its input to end, so more actions could follow. Draining
        // now must throw instead of giving an incomplete answer.
        pipe.channel.drain_actions(pipe.shell);
        ADD_FAILURE();
    } catch (const core::LifecycleError& error) {
        EXPECT_STREQ(error.what(), DRAIN_BEFORE_EXIT);
    }
    // Closing ends the shell's input, so it leaves.
    EXPECT_TRUE(pipe.channel.close());
    EXPECT_EQ(pipe.shell.wait_for(std::chrono::seconds(10)), 0);
}

TEST(NativeChannel, NeedsBothPipes) {
    try {
        // -1 stands for a missing pipe. The constructor throws, so no channel object exists with
        // only part of its connection.
        NativeChannel channel(-1, -1, INSTANCE, IDENTITY, false);
        FAIL();
    } catch (const core::LifecycleError& error) {
        EXPECT_STREQ(error.what(), PIPES_REQUIRED);
    }
}

}  // namespace
}  // namespace qm::native_channel
