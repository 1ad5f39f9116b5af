/*
 * Builds a support report from database counts and a reduced view of the folder watcher, and keeps
 * its text for a later download. capture_summary first cuts the watcher state down to counts,
 * flags and fixed words; build_report filters that result again and adds figures read from the
 * database. SupportReportPreviews then stores the serialized text under a random id, so that
 * resolve returns the same bytes the user was shown. One lock guards the stored previews, and
 * stored entries are bound to a context identity, an expiry time and limits on number and size.
 */
#include "quill_mark/storage/queries/support_report.hpp"

#include <sqlite3.h>
#include <sys/utsname.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <iterator>

#include "quill_mark/core/hashing.hpp"
#include "quill_mark/storage/schema/hud_storage.hpp"

namespace qm::support_report {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// This is 2^53 - 1, the top of the range in which a double holds each integer exactly, so JSON
// readers that use doubles see the same number.
constexpr int64_t SAFE_INTEGER_MAX = 9007199254740991;
// The fact projection's version as status and the summary report it.
constexpr int64_t FACT_PROJECTION_VERSION = 10;
constexpr const char* UNSUPPORTED_DATABASE = "Choose a supported report database";

// Process-wide and false until set_packaged_build is called; atomic, so it may be set while
// another thread builds a report.
std::atomic<bool> packaged_build{false};

// An allowlist used by both capture_summary and capture_member. A name added here appears in both
// outputs, and a name the input lacks comes out as 0.
const char* const SCAN_COUNTS[] = {"files_scanned",   "bytes_read",           "imported",
                                   "backlog_files",   "pending_files",        "discovery_steps",
                                   "discovery_entry_budget", "deferred_roots", "untracked_issue_observations",
                                   "retained_source_issues", "absence_checks"};
// Works like the list above, except that a missing flag comes out as false.
const char* const SCAN_FLAGS[] = {"discovery_partial", "progress_metadata_truncated", "issue_metadata_overflow"};

// An integer from 0 to the safe ceiling stays; anything else becomes 0.
int64_t count(const json& value) {
    // A float is refused even when it is whole, so 3.0 becomes 0.
    if (!value.is_number_integer()) return 0;
    // Large values are compared as unsigned before the cast; read directly as int64, one above
    // that type's range could turn negative or wrap.
    if (value.is_number_unsigned()) {
        const auto number = value.get<uint64_t>();
        return number <= static_cast<uint64_t>(SAFE_INTEGER_MAX) ? static_cast<int64_t>(number) : 0;
    }
    const auto number = value.get<int64_t>();
    return number >= 0 && number <= SAFE_INTEGER_MAX ? number : 0;
}

// The number 1 and the text "true" do not count as true.
bool exactly_true(const json& value) { return value.is_boolean() && value.get<bool>(); }

// Answers null for a missing key and also for a value that is not an object, so lookups can be
// chained without testing each level.
json member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? json(nullptr) : *it;
}

int64_t list_length(const json& value) { return value.is_array() ? static_cast<int64_t>(value.size()) : 0; }

// Calling an empty std::function throws, hence the test.
void run(const std::function<void()>& check) {
    if (check) check();
}

std::string lower(std::string text) {
    // The cast to unsigned char is needed because tolower is undefined for negative char values
    // other than EOF.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Folds the different spellings of one machine type into one word. A failed uname call and an
// unlisted machine both give "other", so the raw name does not reach the report.
std::string architecture() {
    utsname name{};
    if (::uname(&name) != 0) return "other";
    const std::string machine = lower(name.machine);
    if (machine == "arm64" || machine == "aarch64") return "arm64";
    if (machine == "x86_64" || machine == "amd64") return "x86_64";
    if (machine == "i386" || machine == "i686") return "x86";
    return "other";
}

// Chosen by the preprocessor, so it names the system the program was built for.
const char* platform() {
#if defined(__APPLE__)
    return "darwin";
#elif defined(_WIN32)
    return "win32";
#elif defined(__linux__)
    return "linux";
#else
    return "other";
#endif
}

// The C++ runtime library the program runs on, named after itself, with its
// version as three numbers.
std::pair<std::string, std::string> cxx_runtime() {
#if defined(_LIBCPP_VERSION)
    const int v = _LIBCPP_VERSION;
    // The macro packs two digits each for the minor and patch parts: 120304 gives 12.3.4.
    return {"libc++", std::to_string(v / 10000) + "." + std::to_string(v / 100 % 100) + "." + std::to_string(v % 100)};
#elif defined(__GNUC__)
    return {"libstdc++",
            std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." + std::to_string(__GNUC_PATCHLEVEL__)};
#else
    return {"cxx", "0.0.0"};
#endif
}

// The first key is the library's own name, so a reader cannot count on one fixed key for it.
ordered_json runtime() {
    const auto [name, version] = cxx_runtime();
    ordered_json out = ordered_json::object();
    out[name] = version;
    // Asked of the loaded library at run time, so it can differ from the version of the header
    // used in the build.
    out["sqlite"] = sqlite3_libversion();
    out["platform"] = platform();
    out["architecture"] = architecture();
    out["packaged"] = packaged_build.load();
    return out;
}

// The capture member rebuilt through the allowlist; values of another type
// are replaced, never copied.
ordered_json capture_member(const std::string& dataset, const json& captured) {
    if (dataset == "demo") return {{"applicable", false}, {"state", "not_applicable"}};
    const json state = member(captured, "state");
    // A missing state is null and equals neither word, so it ends here as well. Past this test the
    // state is one of two known words and can be copied.
    if (state != "enabled" && state != "disabled") return {{"applicable", true}, {"state", "unavailable"}};
    ordered_json out = ordered_json::object();
    out["applicable"] = true;
    out["state"] = state;
    out["transport"] = "local_history_files";
    // Read separately from the state, whereas capture_summary derives both from a single flag.
    out["enabled"] = exactly_true(member(captured, "enabled"));
    for (const char* key : {"configured_folder_count", "displayed_file_count", "displayed_issue_count"})
        out[key] = count(member(captured, key));
    out["scan_observed"] = exactly_true(member(captured, "scan_observed"));
    out["error_present"] = exactly_true(member(captured, "error_present"));
    // If this member is missing, the lookups below work on null and each listed count becomes 0.
    const json counts = member(captured, "scan_counts");
    ordered_json scan_counts = ordered_json::object();
    for (const char* key : SCAN_COUNTS) scan_counts[key] = count(member(counts, key));
    out["scan_counts"] = std::move(scan_counts);
    const json flags = member(captured, "scan_flags");
    ordered_json scan_flags = ordered_json::object();
    for (const char* key : SCAN_FLAGS) scan_flags[key] = exactly_true(member(flags, key));
    out["scan_flags"] = std::move(scan_flags);
    return out;
}

// The stored schema version: text of one to six ASCII digits, else null.
json stored_schema_version(core::Connection& db) {
    auto select = db.prepare("SELECT value FROM meta WHERE key = 'schema_version'");
    // A version stored as an SQL integer gives null too, because only the text type is accepted.
    if (!select.step() || select.column_type(0) != core::ColumnType::Text) return nullptr;
    const std::string text = select.column_text(0);
    // The digit test keeps stoll from throwing and the length cap keeps it from overflowing.
    // Leading zeros are allowed, so "007" reads as 7.
    if (text.empty() || text.size() > 6 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return nullptr;
    return std::stoll(text);
}

// SQLite's SUM gives NULL when there are no rows to add, which becomes null here and 0 once it
// goes through count.
json column_count(core::Statement& row, int index) {
    return row.column_type(index) == core::ColumnType::Integer ? json(row.column_int64(index)) : json(nullptr);
}

}  // namespace

// Accepts null, an empty object, or an object holding only the two context keys. Just the key
// names are tested; their values are not looked at here.
void require_context_controls(const json& request) {
    bool context_only = request.is_null() || request.is_object();
    if (request.is_object()) {
        for (const auto& item : request.items())
            context_only = context_only && (item.key() == "expected_dataset" || item.key() == "expected_database_epoch");
    }
    if (!context_only) throw core::ValueError("Support report accepts only dataset context controls");
}

void set_packaged_build(bool packaged) { packaged_build.store(packaged); }

ordered_json capture_summary(const json& watch_state, const std::string& dataset) {
    // The dataset is tested before the watcher state, so an unknown name throws whatever the state
    // holds.
    if (dataset != "user" && dataset != "demo") throw core::ValueError(UNSUPPORTED_DATABASE);
    if (dataset == "demo") return {{"applicable", false}, {"state", "not_applicable"}};
    if (!watch_state.is_object()) return {{"applicable", true}, {"state", "unavailable"}};
    // A value that is not a boolean reads as disabled, not as an error.
    const bool enabled = exactly_true(member(watch_state, "enabled"));
    const json summary = member(watch_state, "scan_summary");
    const json last_error = member(watch_state, "last_error");
    ordered_json out = ordered_json::object();
    out["applicable"] = true;
    out["state"] = enabled ? "enabled" : "disabled";
    out["transport"] = "local_history_files";
    out["enabled"] = enabled;
    // Folders, files and issues enter the summary as list lengths only, so their contents stay out
    // of the report.
    out["configured_folder_count"] = list_length(member(watch_state, "folders"));
    // Anything other than null counts as a scan having been seen.
    out["scan_observed"] = !member(watch_state, "last_scan").is_null();
    // Null and the empty text mean no error; another value sets the flag, and the error text
    // itself is not copied.
    out["error_present"] = !last_error.is_null() && !(last_error.is_string() && last_error.get<std::string>().empty());
    out["displayed_file_count"] = list_length(member(watch_state, "files"));
    out["displayed_issue_count"] = list_length(member(watch_state, "issues"));
    ordered_json scan_counts = ordered_json::object();
    for (const char* key : SCAN_COUNTS) scan_counts[key] = count(member(summary, key));
    out["scan_counts"] = std::move(scan_counts);
    ordered_json scan_flags = ordered_json::object();
    for (const char* key : SCAN_FLAGS) scan_flags[key] = exactly_true(member(summary, key));
    out["scan_flags"] = std::move(scan_flags);
    return out;
}

// Runs the caller's check before, between and after the database steps, so an exception from it
// can end a long report early. The captured value should be the output of capture_summary, since
// capture_member looks up the keys written there.
ordered_json build_report(core::Connection& db, const std::string& dataset, const json& captured,
                          const std::function<void()>& check) {
    if (dataset != "user" && dataset != "demo") throw core::ValueError(UNSUPPORTED_DATABASE);
    run(check);
    const json schema_version = stored_schema_version(db);
    run(check);
    int64_t total = 0, complete = 0, pending = 0, invalid = 0, other = 0;
    {
        // Each group adds to the total and to exactly one bucket, so the four buckets sum to the
        // total. A NULL status equals none of the words: 5 complete and 2 NULL rows give total 7,
        // complete 5 and other 2.
        auto statuses = db.prepare("SELECT status, COUNT(*) FROM hands GROUP BY status");
        while (statuses.step()) {
            const int64_t n = statuses.column_int64(1);
            total += n;
            const auto status = statuses.column_optional_text(0);
            if (status == "complete") {
                complete += n;
            } else if (status == "pending") {
                pending += n;
            } else if (status == "invalid") {
                invalid += n;
            } else {
                other += n;
            }
        }
    }
    run(check);
    ordered_json imports = ordered_json::object();
    {
        // A value that is not JSON is never handed to json_type, which
        // would raise on it.
        auto totals = db.prepare(
            "SELECT COUNT(*), SUM(imported), SUM(duplicates), SUM(pending), SUM(invalid), "
            "SUM(CASE WHEN json_valid(errors) THEN CASE WHEN json_type(errors) = 'array' "
            "THEN json_array_length(errors) ELSE 0 END ELSE 0 END), "
            "SUM(CASE WHEN json_valid(errors) THEN CASE WHEN json_type(errors) = 'array' THEN 0 ELSE 1 END "
            "ELSE 1 END) FROM imports");
        // An aggregate without GROUP BY yields one row even for an empty table, so there is always
        // a row to read.
        totals.step();
        // The names follow the order of the selected columns. An errors value of [1,2] adds 2 to
        // issues and nothing to the malformed count; {} , broken JSON or NULL adds nothing to
        // issues and 1 to the malformed count.
        const char* names[] = {"jobs", "imported", "duplicates", "pending", "invalid", "issues",
                               "malformed_issue_records"};
        for (int i = 0; i < 7; ++i) imports[names[i]] = count(column_count(totals, i));
    }
    run(check);
    // ordered_json keeps insertion order, so the order of these assignments is the order in the
    // preview text.
    ordered_json document = ordered_json::object();
    document["format"] = FORMAT;
    document["schema_version"] = 1;
    document["application"] = {{"product", "Quillmark"}, {"version", QM_VERSION}, {"runtime", runtime()}};
    ordered_json database = ordered_json::object();
    database["dataset"] = dataset;
    database["schema_version"] = schema_version;
    database["fact_projection_version"] = FACT_PROJECTION_VERSION;
    // The constant is text and has to stay numeric, because stoll throws when it finds no number
    // at the start.
    database["hud_cache_version"] = std::stoll(hud_storage::CACHE_FORMAT_VERSION);
    // A fixed word: this function runs no integrity check.
    database["integrity_check"] = "not_run";
    database["hands"] = {{"total", count(total)},
                         {"complete", count(complete)},
                         {"pending", count(pending)},
                         {"invalid", count(invalid)},
                         {"other_status", count(other)}};
    database["imports"] = std::move(imports);
    document["database"] = std::move(database);
    document["capture"] = capture_member(dataset, captured);
    // Both values are fixed labels. No transaction is opened here, so the caller must already hold
    // one read snapshot on the connection, and must have captured the watcher state at admission,
    // for them to be true.
    document["consistency"] = {{"database", "single_read_snapshot"}, {"capture", "captured_at_admission"}};
    run(check);
    return document;
}

std::string preview_text(const ordered_json& document) {
    try {
        // The strict handler makes dump throw on text that is not valid UTF-8 instead of replacing
        // or dropping bytes; that becomes a 400 error.
        return document.dump(2, ' ', false, json::error_handler_t::strict) + "\n";
    } catch (const json::exception&) {
        throw SupportReportError("The support report could not be prepared.", 400);
    }
}

SupportReportPreviews::SupportReportPreviews(double ttl_seconds, int max_entries, int64_t max_bytes)
    : ttl_(ttl_seconds), max_entries_(max_entries), max_bytes_(max_bytes) {
    // The lifetime test is written as a negated range so that NaN, which fails both comparisons,
    // is refused too.
    if (!(ttl_seconds > 0 && ttl_seconds <= 600) || max_entries < 1 || max_entries > 32 || max_bytes < 1 ||
        max_bytes > 1048576)
        throw core::ValueError("Invalid support preview limits");
}

// The caller must hold lock_. An entry whose expiry equals the current time is already dropped.
// The byte total, the id map and the list have to change together, because the map stores
// iterators into the list.
void SupportReportPreviews::drop_expired_locked(Clock::time_point now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->expires > now) {
            ++it;
            continue;
        }
        total_bytes_ -= static_cast<int64_t>(it->bytes.size());
        by_id_.erase(it->id);
        it = entries_.erase(it);
    }
}

// The caller must hold lock_ and make sure the list is not empty. New entries are appended at the
// back, so the front is the oldest.
void SupportReportPreviews::drop_oldest_locked() {
    total_bytes_ -= static_cast<int64_t>(entries_.front().bytes.size());
    by_id_.erase(entries_.front().id);
    entries_.pop_front();
}

ordered_json SupportReportPreviews::issue(const ordered_json& document, const ContextIdentity& identity) {
    // Serializing and the size test happen before the lock is taken, which keeps the locked
    // section short.
    std::string text = preview_text(document);
    const auto size = static_cast<int64_t>(text.size());
    // A text larger than the whole budget could not fit even in an empty store, so it is refused
    // before other previews are evicted for it.
    if (size > max_bytes_) throw SupportReportError("The support report is too large to download.", 413);
    std::lock_guard guard(lock_);
    const auto now = Clock::now();
    drop_expired_locked(now);
    // Evicts oldest first until both limits hold. With a budget of 100 bytes, 90 in use and 20 to
    // add, entries go until at most 80 remain in use.
    while (!entries_.empty() &&
           (static_cast<int>(entries_.size()) >= max_entries_ || total_bytes_ + size > max_bytes_))
        drop_oldest_locked();
    // resolve accepts only ids of 64 lowercase hex characters, so the two must change together.
    std::string id = core::random_hex(64);
    while (by_id_.contains(id)) id = core::random_hex(64);
    // The text is copied here and moved into the answer only later, so the stored bytes equal the
    // preview.
    entries_.push_back({id, now + std::chrono::duration_cast<Clock::duration>(ttl_), identity, text});
    by_id_[id] = std::prev(entries_.end());
    total_bytes_ += size;
    ordered_json out = ordered_json::object();
    out["download_id"] = id;
    out["preview_text"] = std::move(text);
    const double ttl = ttl_.count();
    // A whole lifetime is written as an integer, so 300.0 appears as 300, while 0.5 stays a
    // fraction.
    out["expires_in_seconds"] = ttl == static_cast<double>(static_cast<int64_t>(ttl)) ? json(static_cast<int64_t>(ttl))
                                                                                       : json(ttl);
    return out;
}

// Does not use up the entry: the same id works again until the preview expires or is evicted.
std::string SupportReportPreviews::resolve(const json& download_id, const ContextIdentity& identity) {
    const bool well_formed =
        download_id.is_string() && download_id.get_ref<const std::string&>().size() == 64 &&
        std::all_of(download_id.get_ref<const std::string&>().begin(), download_id.get_ref<const std::string&>().end(),
                    [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    // The shape is tested before the lock and the map lookup; a malformed id gives 400, a
    // well-formed one that does not match gives 409.
    if (!well_formed) throw SupportReportError("Choose a current support report preview.", 400);
    std::lock_guard guard(lock_);
    drop_expired_locked(Clock::now());
    const auto found = by_id_.find(download_id.get<std::string>());
    // An unknown id, an expired one and one issued for another context get the same answer, so the
    // caller cannot tell them apart.
    if (found == by_id_.end() || !(found->second->identity == identity)) {
        throw SupportReportError("This support report preview expired or its database changed. Review a new report.",
                                 409);
    }
    // The result is a copy made while the lock is still held, so a later eviction cannot affect
    // it.
    return found->second->bytes;
}

}  // namespace qm::support_report
