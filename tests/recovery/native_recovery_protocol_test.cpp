/*
 * Pins down the recovery protocol by feeding it small JSON records and comparing the exact refusal
 * text. Builder functions make a valid command, frame or handoff, a table of edits spoils one rule
 * at a time, and refusal() turns the outcome into a string, with "accepted" standing for no
 * exception. Commands travel as text through decode_command, frames are checked by encode_frame
 * before a line comes out, and handoffs go to validate_handoff as parsed values. Where a record
 * breaks two rules at once, the expected text shows which check runs first, so reordering checks
 * in the protocol changes these results.
 */
#include "quill_mark/recovery/native_recovery_protocol.hpp"

#include <functional>
#include <gtest/gtest.h>

#include "quill_mark/core/json.hpp"

namespace qm::native_recovery_protocol {
namespace {

using nlohmann::ordered_json;

// The session and data identity that decode_command is told to expect. A command with other values
// of the right form is refused as foreign, so the builders must use these same constants.
const std::string SESSION(32, 'a');
const std::string IDENTITY(64, 'b');

// The smallest valid command. The other command builders start from it and add members, so a
// change here reaches the apply and backup cases too.
ordered_json close_command() {
    return ordered_json{{"format", FORMAT},       {"schema_version", 1}, {"session_id", SESSION},
                        {"data_identity", IDENTITY}, {"request_id", std::string(32, 'c')},
                        {"generation", 1},        {"dataset", "user"},   {"action", "close"}};
}

// Adds the four members an apply needs beyond a close. Erasing one of them, as the confirmation
// case does, gives "Unexpected recovery fields."
ordered_json apply_command() {
    auto command = close_command();
    command["action"] = "apply";
    command["job_id"] = std::string(64, 'd');
    command["fingerprint"] = std::string(64, 'e');
    // Ends in the first twelve characters of the fingerprint, but the decoder does not compare the
    // two: the tables below also get 80 times 'x' accepted here.
    command["confirmation"] = "RECOVER user eeeeeeeeeeee";
    command["operation_id"] = std::string(32, 'f');
    return command;
}

// Adds a filename with text between "quillmark-" and ".sqlite3", and a selection_id of 64
// characters. Digits pass the identity rule, while the uppercase 'C' in the member rules test does
// not.
ordered_json backup_command() {
    auto command = close_command();
    command["action"] = "preview_backup";
    command["filename"] = "quillmark-manual_2026-12-16.sqlite3";
    command["selection_id"] = std::string(64, '1');
    command["operation_id"] = std::string(32, '2');
    return command;
}

// Writes a command as the single line the decoder reads. Sorting is switched off so that members
// stay in the order the builders inserted them.
std::string line_of(const ordered_json& value) {
    core::JsonTextOptions layout;
    layout.sort_keys = false;
    return core::json_text(value, layout);
}

// The message a refusal carries, with its cause after " / " when it has one.
std::string refusal(const std::function<void()>& action) {
    // Only protocol refusals become text. An exception of another type leaves this function and
    // fails the test, so a wrong error type cannot pass as a refusal.
    try {
        action();
    } catch (const RecoveryProtocolError& error) {
        return error.cause().empty() ? error.what() : std::string(error.what()) + " / " + error.cause();
    }
    return "accepted";
}

// Decodes against the fixed session and identity and drops the result, since the table cases
// compare just the outcome text.
std::string command_refusal(const std::string& line) {
    return refusal([&] { decode_command(line, SESSION, IDENTITY); });
}

TEST(RecoveryCommands, FramingAndDecodingRefusals) {
    // A close command padded with blanks to an exact byte count.
    const auto padded = [](std::size_t size) {
        std::string line = line_of(close_command());
        // The blanks go in right after the opening brace, where JSON allows whitespace, so the
        // length changes but the command does not. The requested size must not be below the
        // unpadded length, because the unsigned subtraction would wrap to a huge count.
        line.insert(1, size - line.size(), ' ');
        return line;
    };
    struct Case {
        std::string line;
        // Either the whole refusal text or, when it ends in " / ", a prefix after which some cause
        // must follow.
        std::string expected;
    };
    // The length limit is tested from both sides: 4095 bytes pass and 4096 are refused, with the
    // same command inside. An empty line and a trailing carriage return count as framing errors,
    // not JSON errors. The empty array is valid JSON, so it gets past the reader and fails on the
    // missing action instead.
    const std::vector<Case> cases = {
        {padded(4095), "accepted"},
        {padded(4096), "Invalid recovery record framing."},
        {"", "Invalid recovery record framing."},
        {line_of(close_command()) + "\r", "Invalid recovery record framing."},
        {"{\"action\":\"close\",\"action\":\"close\"}", "Invalid recovery JSON. / Duplicate recovery field."},
        {"{\"generation\":NaN}", "Invalid recovery JSON. / Nonfinite recovery number."},
        {"{\"dataset\":\"\xff\"}", "Invalid recovery JSON. / "},
        {"{\"action\":", "Invalid recovery JSON. / "},
        {"[]", "Unknown recovery action."},
    };
    for (const auto& c : cases) {
        const std::string got = command_refusal(c.line);
        // Causes of grammar errors come from the reader; only their presence is fixed.
        if (c.expected.ends_with(" / "))
            EXPECT_TRUE(got.starts_with(c.expected) && got.size() > c.expected.size()) << got;
        else
            EXPECT_EQ(got, c.expected) << c.line.substr(0, 60);
    }
}

// Each case builds a fresh command, applies one edit, writes it as a line and decodes it. Since
// the edit happens before writing, the decoder sees the JSON type the edit chose: 1.0 arrives as a
// float and true as a boolean, and neither counts as an integer.
TEST(RecoveryCommands, MemberRulesInTheirOrder) {
    using Edit = std::function<void(ordered_json&)>;
    struct Case {
        // A function rather than a stored value, so an edit cannot carry over into another case.
        std::function<ordered_json()> base;
        Edit edit;
        std::string expected;
    };
    // Several rules are tested at their edge. The largest integer accepted is 9007199254740991,
    // which is 2^53 - 1, and one more is refused. A confirmation may have 80 characters but not
    // 81, and may not be empty. The bytes c2 85 are valid UTF-8 for the control character U+0085,
    // so that case is refused by the text rule and not by the reader.
    const std::vector<Case> cases = {
        {close_command, [](ordered_json&) {}, "accepted"},
        {apply_command, [](ordered_json&) {}, "accepted"},
        {backup_command, [](ordered_json&) {}, "accepted"},
        {close_command, [](ordered_json& c) { c["action"] = "delete"; }, "Unknown recovery action."},
        {close_command, [](ordered_json& c) { c["operation_id"] = std::string(32, '0'); },
         "Unexpected recovery fields."},
        {apply_command, [](ordered_json& c) { c.erase("confirmation"); }, "Unexpected recovery fields."},
        // Members are checked before the format, the format before the schema.
        {close_command, [](ordered_json& c) { c["format"] = "x"; c["schema_version"] = 2; }, "Unknown recovery format."},
        {close_command, [](ordered_json& c) { c["schema_version"] = 2; }, "Unsupported recovery schema."},
        {close_command, [](ordered_json& c) { c["schema_version"] = true; }, "Unsupported recovery schema."},
        {close_command, [](ordered_json& c) { c["generation"] = 1.0; }, "Invalid recovery integer."},
        {close_command, [](ordered_json& c) { c["generation"] = true; }, "Invalid recovery integer."},
        {close_command, [](ordered_json& c) { c["generation"] = 9007199254740992ULL; }, "Invalid recovery integer."},
        {close_command, [](ordered_json& c) { c["generation"] = -1; }, "Invalid recovery integer."},
        {close_command, [](ordered_json& c) { c["generation"] = 9007199254740991ULL; }, "accepted"},
        {close_command, [](ordered_json& c) { c["request_id"] = std::string(32, 'C'); }, "Invalid recovery identity."},
        {apply_command, [](ordered_json& c) { c["job_id"] = std::string(63, 'd'); }, "Invalid recovery identity."},
        // Identities' forms come before the foreign check.
        {close_command, [](ordered_json& c) { c["session_id"] = std::string(32, '9'); }, "Foreign recovery command."},
        {close_command, [](ordered_json& c) { c["data_identity"] = std::string(64, '9'); },
         "Foreign recovery command."},
        {close_command, [](ordered_json& c) { c["session_id"] = std::string(31, '9'); }, "Invalid recovery identity."},
        {close_command, [](ordered_json& c) { c["dataset"] = "other"; }, "Unknown recovery dataset."},
        {apply_command, [](ordered_json& c) { c["confirmation"] = std::string(80, 'x'); }, "accepted"},
        {apply_command, [](ordered_json& c) { c["confirmation"] = std::string(81, 'x'); }, "Invalid recovery text."},
        {apply_command, [](ordered_json& c) { c["confirmation"] = "RECOVER\tuser"; }, "Invalid recovery text."},
        {apply_command, [](ordered_json& c) { c["confirmation"] = "RECOVER \xc2\x85"; }, "Invalid recovery text."},
        {apply_command, [](ordered_json& c) { c["confirmation"] = ""; }, "Invalid recovery text."},
        {backup_command, [](ordered_json& c) { c["filename"] = "../hands.sqlite3"; }, "Invalid backup filename."},
        {backup_command, [](ordered_json& c) { c["filename"] = "quillmark-.sqlite3"; }, "Invalid backup filename."},
        {backup_command, [](ordered_json& c) { c["filename"] = "quillmark-a/b.sqlite3"; }, "Invalid backup filename."},
        {backup_command, [](ordered_json& c) { c["selection_id"] = "x"; }, "Invalid recovery identity."},
    };
    // The rows have no labels, so the index in the failure message is the way to find one.
    // Inserting a row shifts the numbers after it.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto command = cases[i].base();
        cases[i].edit(command);
        EXPECT_EQ(command_refusal(line_of(command)), cases[i].expected) << "case " << i;
    }
    // A command is returned as it was received.
    EXPECT_EQ(decode_command(line_of(apply_command()), SESSION, IDENTITY), apply_command());
}

// A valid status frame that the other frame builders reuse. Sequence 2, generation 3 and
// work_sequence 4 differ, so a mix-up between them would show in the exact text compared later.
// Progress is consistent as well: 2 of 3 pages are completed.
ordered_json status_frame() {
    return ordered_json{{"format", FORMAT},
                        {"schema_version", 1},
                        {"session_id", SESSION},
                        {"data_identity", IDENTITY},
                        {"sequence", 2},
                        {"request_id", std::string(32, 'c')},
                        {"generation", 3},
                        {"dataset", "demo"},
                        {"operation_id", std::string(32, 'f')},
                        {"kind", "status"},
                        {"body", ordered_json{{"state", "preparing"},
                                              {"phase", "copying_backup"},
                                              {"progress_unit", "pages"},
                                              {"completed", 2},
                                              {"total", 3},
                                              {"work_sequence", 4},
                                              {"can_cancel", true},
                                              {"cleanup_pending", false}}}};
}

// Builds a counts object from the first `size` names, with the index as the value. The order of
// names matters: 14 stops just before the three manual_import names and 17 includes them, and both
// are accepted, while 15 takes one of the three and is refused. A size above 17 would read past
// the array.
ordered_json counts(std::size_t size) {
    const char* names[] = {"hand_count", "complete_count", "pending_count", "invalid_count",
                           "tournament_outcome_count", "tournament_revision_count", "hud_ownership_meta_count",
                           "hud_own_accounts_count", "hud_source_reviews_count", "hud_current_hand_inputs_count",
                           "hud_hand_eligibility_revisions_count", "hud_import_ownership_count",
                           "hud_hand_eligibility_receipts_count", "hud_import_hand_links_count",
                           "manual_import_sessions", "manual_import_chunks", "manual_import_raw_bytes"};
    ordered_json out = ordered_json::object();
    for (std::size_t i = 0; i < size; ++i) out[names[i]] = i;
    return out;
}

// Swaps the kind and body of the status frame and keeps the rest. Assigning to existing keys
// leaves them in place, so the member order does not change.
ordered_json result_frame(const std::string& kind, ordered_json body) {
    auto frame = status_frame();
    frame["kind"] = kind;
    frame["body"] = std::move(body);
    return frame;
}

// Uses all 17 counts, a paused capture and an empty folder list. The last two are fixed by the
// protocol: "running" or a listed folder is refused.
ordered_json preview_body() {
    return ordered_json{{"job_id", std::string(64, 'd')},
                        {"fingerprint", std::string(64, 'e')},
                        {"database_epoch", std::string(32, '3')},
                        {"backup_sha256", std::string(64, '4')},
                        {"backup", "quillmark-manual.sqlite3"},
                        {"scope", "Recover the backup."},
                        {"counts", counts(17)},
                        {"capture_after_recovery", "paused"},
                        {"confirmation", "RECOVER demo eeeeeeeeeeee"},
                        {"resume", false},
                        {"capture_folders_after_recovery", ordered_json::array()}};
}

// Numbers the filenames because a repeated one is refused. The sha256 and selection_id are the
// same in all rows, which the catalog check accepts.
ordered_json catalog_body(std::size_t rows) {
    ordered_json list = ordered_json::array();
    for (std::size_t i = 0; i < rows; ++i)
        list.push_back(ordered_json{{"filename", "quillmark-b" + std::to_string(i) + ".sqlite3"},
                                    {"sha256", std::string(64, '5')},
                                    {"selection_id", std::string(64, '6')},
                                    {"bytes", 4096}});
    return ordered_json{{"truncated", false}, {"verified", false}, {"backups", list}};
}

// Frames are built in memory and handed to encode_frame, so bad values reach its checks without a
// JSON reader stopping them first. That is how the lone ff byte in a backup name gets as far as
// the UTF-8 refusal.
TEST(RecoveryFrames, FramesThatFailTheirCheckAreNeverWritten) {
    using Edit = std::function<void(ordered_json&)>;
    struct Case {
        std::function<ordered_json()> base;
        Edit edit;
        std::string expected;
    };
    const auto status = [] { return status_frame(); };
    const auto preview = [] { return result_frame("preview", preview_body()); };
    const auto catalog = [] { return result_frame("catalog", catalog_body(24)); };
    // A completion shares most members with a preview but drops the three that concern confirming
    // and resuming, and gains two of its own. Putting "resume" back is refused as an unexpected
    // field.
    const auto completed = [] {
        auto body = preview_body();
        body.erase("confirmation");
        body.erase("resume");
        body.erase("capture_folders_after_recovery");
        body["evidence_directory"] = "/data/.restore-recovery/x";
        body["already_completed"] = false;
        return result_frame("completed", body);
    };
    const auto error = [] {
        return result_frame("error", ordered_json{{"code", "cancelled"}, {"message", "Stopped."}, {"resume_required", true}});
    };
    // The first five rows prove that the unedited bases pass, so a later refusal comes from its
    // edit. Progress must agree with itself: completed 5 exceeds total 3, a null total cannot go
    // with completed 2, and the unit "none" cannot go with numbers. A catalog may hold 24 rows but
    // not 25.
    const std::vector<Case> cases = {
        {status, [](ordered_json&) {}, "accepted"},
        {preview, [](ordered_json&) {}, "accepted"},
        {catalog, [](ordered_json&) {}, "accepted"},
        {completed, [](ordered_json&) {}, "accepted"},
        {error, [](ordered_json&) {}, "accepted"},
        {status, [](ordered_json& f) { f["body"]["completed"] = 5; }, "Invalid recovery progress."},
        {status, [](ordered_json& f) { f["body"]["total"] = nullptr; }, "Invalid recovery progress."},
        {status, [](ordered_json& f) { f["body"]["progress_unit"] = "none"; }, "Incomplete recovery progress."},
        {status, [](ordered_json& f) { f["body"]["progress_unit"] = "rows"; }, "Unknown recovery unit."},
        {status, [](ordered_json& f) { f["body"]["phase"] = "preparing_copy"; }, "Unknown recovery state."},
        {status, [](ordered_json& f) { f["body"]["can_cancel"] = 1; }, "Invalid recovery boolean."},
        {status, [](ordered_json& f) { f["sequence"] = 0; }, "Invalid recovery integer."},
        {status, [](ordered_json& f) { f["kind"] = "catalogue"; }, "Unknown recovery result."},
        {status, [](ordered_json& f) { f["request_id"] = nullptr; }, "Missing recovery intent."},
        {status, [](ordered_json& f) { f["operation_id"] = nullptr; }, "Incomplete recovery intent."},
        {status,
         [](ordered_json& f) {
             // With both ids null and the generation 0, the frame names no request at all, yet its
             // state is still "preparing". That combination has its own refusal, distinct from
             // clearing a single id.
             f["request_id"] = f["operation_id"] = nullptr;
             f["generation"] = 0;
         },
         "Missing initial recovery intent."},
        {status,
         [](ordered_json& f) {
             // Here request_id stays set while the operation and generation are cleared and the
             // state is "closed", which leads to the refusal for closed frames.
             f["operation_id"] = nullptr;
             f["generation"] = 0;
             f["body"]["state"] = "closed";
         },
         "Missing closed recovery intent."},
        {catalog, [](ordered_json& f) { f["body"] = catalog_body(25); }, "Too many backup choices."},
        {catalog, [](ordered_json& f) { f["body"]["backups"][1]["filename"] = "quillmark-b0.sqlite3"; },
         "Invalid or repeated backup filename."},
        {catalog, [](ordered_json& f) { f["body"]["verified"] = true; }, "A catalog does not verify SQLite contents."},
        {catalog, [](ordered_json& f) { f["body"]["backups"][0]["path"] = "/x"; }, "Unexpected recovery fields."},
        {preview, [](ordered_json& f) { f["body"]["counts"] = counts(14); }, "accepted"},
        {preview, [](ordered_json& f) { f["body"]["counts"] = counts(15); }, "Unexpected recovery count fields."},
        {preview, [](ordered_json& f) { f["body"]["counts"]["hand_count"] = -1; }, "Invalid recovery integer."},
        {preview, [](ordered_json& f) { f["body"]["capture_after_recovery"] = "running"; }, "Capture must remain paused."},
        {preview, [](ordered_json& f) { f["body"]["capture_folders_after_recovery"].push_back("/in"); },
         "Capture folders must require review."},
        {preview, [](ordered_json& f) { f["body"]["backup"] = std::string("\xff"); }, "Invalid recovery UTF8."},
        {completed, [](ordered_json& f) { f["body"]["resume"] = false; }, "Unexpected recovery fields."},
        {error, [](ordered_json& f) { f["body"]["code"] = std::string(81, 'c'); }, "Invalid recovery text."},
        {error, [](ordered_json& f) { f["body"]["message"] = std::string(2000, 'm'); }, "Invalid recovery text."},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // A fresh frame for each row, for the same reason as with commands: the edits change it in
        // place.
        auto frame = cases[i].base();
        cases[i].edit(frame);
        EXPECT_EQ(refusal([&] { encode_frame(frame); }), cases[i].expected) << "case " << i;
    }
}

// Compares the whole line byte for byte, so member order, spacing and the final newline are all
// part of the contract. The second half finds the size limit by building a frame that fits it
// exactly.
TEST(RecoveryFrames, EncodingKeepsOrderAndBoundsTheLine) {
    const auto frame = status_frame();
    const std::string line = encode_frame(frame);
    EXPECT_EQ(line,
              "{\"format\":\"quillmark.native_restore_recovery\",\"schema_version\":1,\"session_id\":\"" + SESSION +
                  "\",\"data_identity\":\"" + IDENTITY + "\",\"sequence\":2,\"request_id\":\"" + std::string(32, 'c') +
                  "\",\"generation\":3,\"dataset\":\"demo\",\"operation_id\":\"" + std::string(32, 'f') +
                  "\",\"kind\":\"status\",\"body\":{\"state\":\"preparing\",\"phase\":\"copying_backup\","
                  "\"progress_unit\":\"pages\",\"completed\":2,\"total\":3,\"work_sequence\":4,\"can_cancel\":true,"
                  "\"cleanup_pending\":false}}\n");
    // decode_frame takes the line without its newline, so the last byte is cut off before the
    // round trip.
    EXPECT_EQ(decode_frame(std::string_view(line).substr(0, line.size() - 1)), frame);

    // A completion whose texts each fit their rule: its scope is sized so
    // that the line is exactly 16,384 bytes, then one byte more.
    const std::string card = "\xf0\x9f\x82\xa1";  // one character, four bytes
    const auto repeat = [](const std::string& unit, std::size_t times) {
        std::string out;
        for (std::size_t i = 0; i < times; ++i) out += unit;
        return out;
    };
    // Starts from the preview body and turns it into a completion by hand, because a completion
    // has two long texts, backup and evidence_directory, that can fill the line.
    auto done = result_frame("preview", preview_body());
    done["kind"] = "completed";
    done["body"].erase("confirmation");
    done["body"].erase("resume");
    done["body"].erase("capture_folders_after_recovery");
    // 1024 characters of four bytes make 4096 bytes, so this text and the next fill 8192 of the
    // 16,384 bytes. Multibyte characters are used to reach the line limit before a limit on the
    // length of a text.
    done["body"]["backup"] = repeat(card, 1024);
    done["body"]["evidence_directory"] = repeat(card, 1024);
    done["body"]["already_completed"] = true;
    done["body"]["scope"] = "s";
    // The added 1 gives back the byte of the placeholder "s", which the new scope replaces. If the
    // frame encoded to 10,000 bytes, room would be 6385: 1596 cards take 6384 bytes and one "s"
    // the last, and 9999 + 6385 is 16,384.
    const std::size_t room = MAX_FRAME_BYTES - encode_frame(done).size() + 1;
    done["body"]["scope"] = repeat(card, room / 4) + repeat("s", room % 4);
    EXPECT_EQ(encode_frame(done).size(), MAX_FRAME_BYTES);
    // One ASCII character adds exactly one byte, so the line would be 16,385 bytes. The expected
    // message shows that the line limit refuses it and not the rule for the scope text.
    done["body"]["scope"] = done["body"]["scope"].get<std::string>() + "s";
    EXPECT_EQ(refusal([&] { encode_frame(done); }), "Recovery frame is too large.");
    // Without a newline the longest line is 16,383 bytes, so 16,384 is one too many. Blanks alone
    // are not valid JSON either, and the framing message shows that the length is checked before
    // parsing.
    EXPECT_EQ(refusal([&] { decode_frame(std::string(16384, ' ')); }), "Invalid recovery record framing.");
}

// The rows follow the order of the checks: the set of fields, the format, the schema version, the
// form of the identities, whether they are foreign, and last the dataset.
TEST(RecoveryHandoffs, ChecksRunInOrder) {
    const std::string instance(32, '7');
    // Returns a new valid handoff on each call. SESSION serves as the request_id just because it
    // has the right form; the validator is not given a request to compare it with.
    const auto handoff = [&] {
        return ordered_json{{"format", HANDOFF_FORMAT}, {"schema_version", 1},    {"instance_id", instance},
                            {"data_identity", IDENTITY}, {"request_id", SESSION}, {"dataset", "demo"}};
    };
    using Edit = std::function<void(ordered_json&)>;
    // The schema version can fail in two ways: 0 is not an acceptable integer at all, while 2 is a
    // valid integer for a version that is not supported.
    const std::vector<std::pair<Edit, std::string>> cases = {
        {[](ordered_json&) {}, "accepted"},
        {[](ordered_json& h) { h["extra"] = 1; }, "Unexpected recovery fields."},
        {[](ordered_json& h) { h["format"] = FORMAT; }, "Unknown recovery handoff."},
        {[](ordered_json& h) { h["schema_version"] = 0; }, "Invalid recovery integer."},
        {[](ordered_json& h) { h["schema_version"] = 2; }, "Unsupported recovery handoff."},
        {[](ordered_json& h) { h["request_id"] = "x"; }, "Invalid recovery identity."},
        {[](ordered_json& h) { h["instance_id"] = std::string(32, '8'); }, "Foreign recovery handoff."},
        {[](ordered_json& h) { h["data_identity"] = std::string(64, '8'); }, "Foreign recovery handoff."},
        {[](ordered_json& h) {
             // Both the data identity and the dataset are wrong here. The foreign refusal must
             // win, which fixes the order of those two checks.
             h["data_identity"] = std::string(64, '8');
             h["dataset"] = "x";
         },
         "Foreign recovery handoff."},
        {[](ordered_json& h) { h["dataset"] = "x"; }, "Unknown recovery dataset."},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto value = handoff();
        cases[i].first(value);
        // The instance and identity passed in are the expected values, so a handoff is foreign
        // when either one differs.
        EXPECT_EQ(refusal([&] { validate_handoff(value, instance, IDENTITY); }), cases[i].second) << "case " << i;
    }
}

}  // namespace
}  // namespace qm::native_recovery_protocol
