/*
 * Parses, checks and serializes single-line JSON records, answering any deviation with a
 * RecoveryProtocolError. An incoming line passes decode_line for framing and strict JSON, then
 * validate_command or validate_frame; encode_frame runs the same frame check before it writes, so
 * both directions obey one set of rules. Validators settle the exact member set first, because the
 * lookups that follow use operator[] on const JSON, which requires the key to exist. Nothing is
 * remembered between calls, so a record's sequence or generation is checked for range and never
 * against an earlier record.
 */
#include "quill_mark/recovery/native_recovery_protocol.hpp"

#include <algorithm>
#include <initializer_list>
#include <set>

#include "quill_mark/core/json.hpp"
#include "quill_mark/core/utf8.hpp"

namespace qm::native_recovery_protocol {

namespace {

using nlohmann::ordered_json;
using Names = std::initializer_list<const char*>;

// The cause stays empty here; only the handlers in decode_line fill it in.
[[noreturn]] void refuse(const char* message) { throw RecoveryProtocolError(message); }

// Exactly these members, in any order.
void exact(const ordered_json& value, Names names) {
    // Equal size plus the presence of each name leaves no room for an extra member. This holds as
    // long as the names in the list are distinct.
    if (!value.is_object() || value.size() != names.size()) refuse("Unexpected recovery fields.");
    for (const char* name : names)
        if (!value.contains(name)) refuse("Unexpected recovery fields.");
}

bool is_integer(const ordered_json& value, int64_t minimum) {
    // nlohmann stores parsed non-negative integers as unsigned. The upper bound is tested before
    // the cast, since a value such as 2^63 would turn negative as int64_t.
    if (value.is_number_unsigned()) {
        const auto number = value.get<uint64_t>();
        return number <= static_cast<uint64_t>(MAX_INTEGER) && static_cast<int64_t>(number) >= minimum;
    }
    // A number held as floating point is refused here, even a whole one such as 1.0.
    if (!value.is_number_integer()) return false;
    const auto number = value.get<int64_t>();
    return number >= minimum && number <= MAX_INTEGER;
}

void integer(const ordered_json& value, int64_t minimum = 0) {
    if (!is_integer(value, minimum)) refuse("Invalid recovery integer.");
}

// The size counts hex digits, so 64 stands for 32 bytes. Uppercase digits are refused, which
// leaves one spelling per identity and lets callers compare identities as plain strings.
bool is_hex(const ordered_json& value, std::size_t size) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == size &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void hex(const ordered_json& value, std::size_t size) {
    if (!is_hex(value, size)) refuse("Invalid recovery identity.");
}

// Null is accepted as a value, but the member itself must already be known to exist.
void nullable_hex(const ordered_json& value, std::size_t size) {
    if (!value.is_null()) hex(value, size);
}

// The limit counts decoded characters, not bytes: 80 three-byte characters take 240 bytes and
// still pass a limit of 80.
void text(const ordered_json& value, std::size_t limit) {
    if (!value.is_string()) refuse("Invalid recovery text.");
    const auto decoded = core::decode_utf8(value.get_ref<const std::string&>());
    if (!decoded) refuse("Invalid recovery UTF8.");
    if (decoded->empty() || decoded->size() > limit) refuse("Invalid recovery text.");
    // Refuses the control ranges 0 to 31 and 127 to 159, so tabs and line breaks cannot appear
    // inside a text member.
    for (char32_t c : *decoded)
        if (c < 32 || (c >= 127 && c <= 159)) refuse("Invalid recovery text.");
}

void boolean(const ordered_json& value) {
    if (!value.is_boolean()) refuse("Invalid recovery boolean.");
}

void dataset(const ordered_json& value) {
    // A value that is not a string compares unequal to both names, so no separate type check is
    // needed.
    if (value != "user" && value != "demo") refuse("Unknown recovery dataset.");
}

bool one_of(const ordered_json& value, const auto& choices) {
    // get_ref throws nlohmann's own type error on a mismatch, so the type is tested first and the
    // caller keeps control of the refusal message.
    if (!value.is_string()) return false;
    const auto& given = value.get_ref<const std::string&>();
    return std::any_of(std::begin(choices), std::end(choices), [&](const char* choice) { return given == choice; });
}

void backup_name(const ordered_json& value, const char* message) {
    // This also proves the value is a string before get_ref below. Its refusals carry the messages
    // of text(); the caller's message covers only the filename pattern.
    text(value, 128);
    if (!backup_filename(value.get_ref<const std::string&>())) refuse(message);
}

// The order matters: counts() takes the first 14 names as the basic set and the last three as a
// group that is present as a whole or not at all.
constexpr const char* COUNT_NAMES[] = {"hand_count",
                                       "complete_count",
                                       "pending_count",
                                       "invalid_count",
                                       "tournament_outcome_count",
                                       "tournament_revision_count",
                                       "hud_ownership_meta_count",
                                       "hud_own_accounts_count",
                                       "hud_source_reviews_count",
                                       "hud_current_hand_inputs_count",
                                       "hud_hand_eligibility_revisions_count",
                                       "hud_import_ownership_count",
                                       "hud_hand_eligibility_receipts_count",
                                       "hud_import_hand_links_count",
                                       "manual_import_sessions",
                                       "manual_import_chunks",
                                       "manual_import_raw_bytes"};

void counts(const ordered_json& value) {
    // Only the two complete sets are possible sizes: 14 names, or 17 with the manual import group.
    if (!value.is_object() || (value.size() != 14 && value.size() != 17))
        refuse("Unexpected recovery count fields.");
    // The object's own size decides how many names are required. With 14 members, one of them
    // manual_import_chunks, some name among the first 14 must be missing and the record is
    // refused.
    for (std::size_t i = 0; i < value.size(); ++i)
        if (!value.contains(COUNT_NAMES[i])) refuse("Unexpected recovery count fields.");
    for (const auto& [name, number] : value.items()) integer(number);
}

// The eight members a preview and a completion share.
void reviewed_plan(const ordered_json& body) {
    // Callers run exact() first, so these members are known to exist.
    hex(body["job_id"], 64);
    hex(body["fingerprint"], 64);
    hex(body["database_epoch"], 32);
    hex(body["backup_sha256"], 64);
    text(body["backup"], 1024);
    text(body["scope"], 2048);
    counts(body["counts"]);
    // No other value passes, so neither a preview nor a completion can announce that capture is
    // running.
    if (body["capture_after_recovery"] != "paused") refuse("Capture must remain paused.");
}

// Takes the whole frame as well as the body, because the states allowed at the end depend on which
// of the frame's identities are null.
void status_body(const ordered_json& frame, const ordered_json& body) {
    exact(body, {"state", "phase", "progress_unit", "completed", "total", "work_sequence", "can_cancel",
                 "cleanup_pending"});
    // State and phase are looked up separately; apart from the two null-identity cases below,
    // their combination is not restricted.
    if (!one_of(body["state"], STATES) || !one_of(body["phase"], PHASES)) refuse("Unknown recovery state.");
    if (!one_of(body["progress_unit"], std::initializer_list<const char*>{"none", "bytes", "pages", "hands"}))
        refuse("Unknown recovery unit.");
    const auto& completed = body["completed"];
    const auto& total = body["total"];
    // Without a unit both numbers must be null; with one, both must be integers and completed may
    // not exceed total. So 0 of 0 and 3 of 3 pass, while 5 of 3 is refused.
    if (body["progress_unit"] == "none") {
        if (!completed.is_null() || !total.is_null()) refuse("Incomplete recovery progress.");
    } else if (!is_integer(completed, 0) || !is_integer(total, 0) ||
               completed.get<int64_t>() > total.get<int64_t>()) {
        refuse("Invalid recovery progress.");
    }
    integer(body["work_sequence"]);
    boolean(body["can_cancel"]);
    boolean(body["cleanup_pending"]);
    // No request has been made yet, so the only status that fits is the initial one, waiting in
    // the idle phase.
    if (frame["request_id"].is_null()) {
        if (body["state"] != "awaiting_choice" || body["phase"] != "idle") refuse("Missing initial recovery intent.");
    } else if (frame["operation_id"].is_null()) {
        // A request without an operation matches the close command, the one action that carries no
        // operation_id.
        if (body["state"] != "closed" || body["phase"] != "closed") refuse("Missing closed recovery intent.");
    }
}

void catalog_body(const ordered_json& body) {
    exact(body, {"truncated", "verified", "backups"});
    boolean(body["truncated"]);
    // The comparison also refuses null or 0, since JSON values of those types never equal false.
    if (body["verified"] != false) refuse("A catalog does not verify SQLite contents.");
    const auto& rows = body["backups"];
    if (!rows.is_array()) refuse("Unexpected recovery fields.");
    // Checked before the loop, so an oversized list is refused without examining its rows.
    if (rows.size() > MAX_BACKUP_CHOICES) refuse("Too many backup choices.");
    // Filenames must be unique within one catalog, compared case by case. Two rows may share the
    // same sha256.
    std::set<std::string> seen;
    for (const auto& row : rows) {
        exact(row, {"filename", "sha256", "selection_id", "bytes"});
        backup_name(row["filename"], "Invalid or repeated backup filename.");
        // The second part of insert's result is false when the name was already in the set.
        if (!seen.insert(row["filename"].get<std::string>()).second) refuse("Invalid or repeated backup filename.");
        hex(row["sha256"], 64);
        hex(row["selection_id"], 64);
        integer(row["bytes"]);
    }
}

void preview_body(const ordered_json& body) {
    exact(body, {"job_id", "fingerprint", "database_epoch", "backup_sha256", "backup", "scope", "counts",
                 "capture_after_recovery", "confirmation", "resume", "capture_folders_after_recovery"});
    reviewed_plan(body);
    text(body["confirmation"], 80);
    boolean(body["resume"]);
    const auto& folders = body["capture_folders_after_recovery"];
    // The member must be present as an empty array; null or a list of folders is refused.
    if (!folders.is_array() || !folders.empty()) refuse("Capture folders must require review.");
}

void completed_body(const ordered_json& body) {
    // Shares eight members with the preview but carries neither a confirmation nor a resume flag.
    exact(body, {"job_id", "fingerprint", "database_epoch", "backup_sha256", "backup", "scope", "counts",
                 "capture_after_recovery", "evidence_directory", "already_completed"});
    reviewed_plan(body);
    text(body["evidence_directory"], 1024);
    boolean(body["already_completed"]);
}

void error_body(const ordered_json& body) {
    exact(body, {"code", "message", "resume_required"});
    // The code is bounded text and is not checked against a list, so a new code needs no change
    // here.
    text(body["code"], 80);
    text(body["message"], 1024);
    boolean(body["resume_required"]);
}

}  // namespace

bool known_phase(std::string_view phase) {
    // Comparing a string_view with a C string compares characters, not pointers.
    return std::any_of(std::begin(PHASES), std::end(PHASES), [&](const char* known) { return phase == known; });
}

bool backup_filename(std::string_view name) {
    constexpr std::string_view prefix = "quillmark-";
    constexpr std::string_view suffix = ".sqlite3";
    // The prefix has 10 characters and the suffix 8, so a name needs at least 19:
    // "quillmark-.sqlite3" fails and "quillmark-a.sqlite3" passes. The length test also keeps
    // prefix and suffix from overlapping and the subtraction below from wrapping.
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
        return false;
    const auto middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // Neither a slash nor a further dot passes, so an accepted name is a single path component.
    return std::all_of(middle.begin(), middle.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

ordered_json decode_line(std::string_view line, std::size_t limit) {
    if (line.empty() || line.size() > limit || line.find_first_of("\r\n") != std::string_view::npos)
        refuse("Invalid recovery record framing.");
    // Callers see one message for all three failures, with the detail kept in cause. Handlers are
    // tried in order, so the two specific ones stand before the general ValueError.
    try {
        return core::parse_strict_json_ordered(line);
    } catch (const core::JsonDuplicateField&) {
        throw RecoveryProtocolError("Invalid recovery JSON.", "Duplicate recovery field.");
    } catch (const core::JsonNonFinite&) {
        throw RecoveryProtocolError("Invalid recovery JSON.", "Nonfinite recovery number.");
    } catch (const core::ValueError& error) {
        throw RecoveryProtocolError("Invalid recovery JSON.", error.what());
    }
}

ordered_json validate_handoff(const ordered_json& value, const std::string& instance_id,
                              const std::string& data_identity) {
    exact(value, {"format", "schema_version", "instance_id", "data_identity", "request_id", "dataset"});
    if (value["format"] != HANDOFF_FORMAT) refuse("Unknown recovery handoff.");
    integer(value["schema_version"], 1);
    // integer() above has already refused 1.0, which JSON comparison would treat as equal to 1.
    if (value["schema_version"] != 1) refuse("Unsupported recovery handoff.");
    hex(value["instance_id"], 32);
    hex(value["data_identity"], 64);
    hex(value["request_id"], 32);
    // Runs after the format checks, so a malformed identity and a well-formed one of another
    // instance give different messages.
    if (value["instance_id"] != instance_id || value["data_identity"] != data_identity)
        refuse("Foreign recovery handoff.");
    dataset(value["dataset"]);
    return value;
}

ordered_json validate_command(const ordered_json& value, const std::string& session_id,
                              const std::string& data_identity) {
    static const Names common = {"format", "schema_version", "session_id", "data_identity",
                                 "request_id", "generation", "dataset", "action"};
    // Works like exact(), but joins the common members with those of one action, so each action
    // has its own closed set of fields.
    const auto with = [&](Names further) {
        std::vector<const char*> all(common);
        all.insert(all.end(), further);
        if (!value.is_object() || value.size() != all.size()) refuse("Unexpected recovery fields.");
        for (const char* name : all)
            if (!value.contains(name)) refuse("Unexpected recovery fields.");
    };
    // The action must be found before the expected member set is known, so these two checks come
    // ahead of the full one.
    if (!value.is_object() || !value.contains("action")) refuse("Unknown recovery action.");
    const auto& action = value["action"];
    if (action == "catalog" || action == "preview" || action == "inspect_saved" || action == "cancel")
        with({"operation_id"});
    else if (action == "preview_backup")
        with({"filename", "selection_id", "operation_id"});
    else if (action == "apply")
        with({"job_id", "fingerprint", "confirmation", "operation_id"});
    else if (action == "close")
        with({});
    else if (action == "reopen")
        with({"job_id", "fingerprint", "database_epoch", "operation_id"});
    else
        refuse("Unknown recovery action.");
    if (value["format"] != FORMAT) refuse("Unknown recovery format.");
    // The integer test is needed because nlohmann compares numbers across types, so 1.0 == 1 would
    // be true.
    if (!is_integer(value["schema_version"], 1) || value["schema_version"] != 1)
        refuse("Unsupported recovery schema.");
    const std::pair<const char*, std::size_t> identities[] = {
        {"session_id", 32}, {"data_identity", 64}, {"request_id", 32},     {"operation_id", 32},
        {"job_id", 64},     {"fingerprint", 64},   {"database_epoch", 32}};
    // Membership was settled by with(), so a name absent here simply does not belong to this
    // action and no required identity is skipped.
    for (const auto& [name, size] : identities)
        if (value.contains(name)) hex(value[name], size);
    if (value["session_id"] != session_id || value["data_identity"] != data_identity)
        refuse("Foreign recovery command.");
    dataset(value["dataset"]);
    integer(value["generation"]);
    if (action == "preview_backup") {
        backup_name(value["filename"], "Invalid backup filename.");
        hex(value["selection_id"], 64);
    }
    // Only the form is checked; whether the phrase matches the reviewed plan is not decided here.
    if (value.contains("confirmation")) text(value["confirmation"], 80);
    return value;
}

ordered_json decode_command(std::string_view line, const std::string& session_id, const std::string& data_identity) {
    // The limit includes the line feed, which the line no longer has, hence one byte less.
    return validate_command(decode_line(line, MAX_COMMAND_BYTES - 1), session_id, data_identity);
}

ordered_json validate_frame(const ordered_json& value) {
    exact(value, {"format", "schema_version", "session_id", "data_identity", "sequence", "request_id", "generation",
                  "dataset", "operation_id", "kind", "body"});
    if (value["format"] != FORMAT) refuse("Unknown recovery format.");
    if (!is_integer(value["schema_version"], 1) || value["schema_version"] != 1)
        refuse("Unsupported recovery schema.");
    hex(value["session_id"], 32);
    hex(value["data_identity"], 64);
    // Sequences start at 1, whereas generation may be 0.
    integer(value["sequence"], 1);
    nullable_hex(value["request_id"], 32);
    integer(value["generation"]);
    dataset(value["dataset"]);
    nullable_hex(value["operation_id"], 32);
    const auto& kind = value["kind"];
    if (!one_of(kind, std::initializer_list<const char*>{"status", "catalog", "preview", "completed", "error"}))
        refuse("Unknown recovery result.");
    // Identities fill up in steps. Without a request there can be no operation, and without an
    // operation the generation must be 0 and the kind status. Only a frame with both may carry a
    // catalog, preview, completion or error.
    if (value["request_id"].is_null()) {
        if (value["generation"] != 0 || !value["operation_id"].is_null() || kind != "status")
            refuse("Missing recovery intent.");
    } else if (value["operation_id"].is_null()) {
        if (value["generation"] != 0 || kind != "status") refuse("Incomplete recovery intent.");
    }
    const auto& body = value["body"];
    // The kind was checked against the list above, so the last branch can only be an error.
    if (kind == "status")
        status_body(value, body);
    else if (kind == "catalog")
        catalog_body(body);
    else if (kind == "preview")
        preview_body(body);
    else if (kind == "completed")
        completed_body(body);
    else
        error_body(body);
    return value;
}

std::string encode_frame(const ordered_json& value) {
    validate_frame(value);
    core::JsonTextOptions layout;
    // Keeps the members in the order the caller inserted them.
    layout.sort_keys = false;
    std::string line;
    try {
        line = core::json_text(value, layout);
    } catch (const core::ValueError&) {
        refuse("Invalid recovery frame.");
    }
    line.push_back('\n');
    // Valid frames can still be too large, because text limits count characters. Four-byte
    // characters filling scope, backup and evidence_directory take at least (2048 + 1024 + 1024) *
    // 4 = 16384 bytes before anything else is added.
    if (line.size() > MAX_FRAME_BYTES) refuse("Recovery frame is too large.");
    return line;
}

// Accepts exactly the sizes encode_frame can produce, once the line feed is removed.
ordered_json decode_frame(std::string_view line) { return validate_frame(decode_line(line, MAX_FRAME_BYTES - 1)); }

}  // namespace qm::native_recovery_protocol
