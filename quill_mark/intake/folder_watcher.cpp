/*
 * Watches chosen folders for hand-history files and imports their text in short, bounded turns on
 * one worker thread. load reads the saved settings from the meta table; configure and
 * review_source change them in two steps, retire (stop capture, raise configuration_) and commit
 * (write, publish, perhaps resume). A scan copies the published settings, lets discovery fill the
 * schedule, reads files through reader_ and imports their frames through import_captured. Work
 * under way compares configuration_ and its health ticket to notice that it is outdated. Where
 * this code locks both mutexes itself, store_.lock comes before lock_.
 */
#include "quill_mark/intake/folder_watcher.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/hands/import_sources.hpp"
#include "quill_mark/storage/ownership/hud_eligibility.hpp"
#include "quill_mark/storage/ownership/hud_ownership.hpp"
#include "quill_mark/storage/import/import_capture.hpp"
#include "quill_mark/storage/import/import_transaction.hpp"
#include "quill_mark/storage/database.hpp"

namespace qm::folder_watcher {

using core::ValueError;
using hud_eligibility::HudOwnershipConflict;
using nlohmann::json;

namespace {

constexpr const char* WATCH_KEY = "watch";
constexpr const char* PURPOSES[] = {"own_history", "reference", "unknown"};
// commit leaves this in last_error_ when a save throws; watching is already off by then, because
// retire ran first.
constexpr const char* SAVE_FAILED =
    "Capture settings could not be saved. Watching is paused; reload or retry the preserved draft.";

// Accepts whole numbers from 0 to SAFE_INTEGER_MAX. Unsigned values are compared as unsigned,
// since one such as 2^63 does not fit int64_t.
bool safe_integer(const json& value) {
    if (!value.is_number_integer()) return false;
    if (value.is_number_unsigned()) return value.get<uint64_t>() <= static_cast<uint64_t>(SAFE_INTEGER_MAX);
    return value.get<int64_t>() >= 0 && value.get<int64_t>() <= SAFE_INTEGER_MAX;
}

// A float such as 3.0 is refused as well, because is_number_integer is false for it. The label
// opens the message, so the caller learns which field failed.
int64_t safe_value(const json& value, const std::string& label) {
    if (!safe_integer(value)) throw ValueError(label + " must be a nonnegative safe integer");
    return value.get<int64_t>();
}

// Returns an empty string when HOME is unset or empty, which callers take as having no home folder
// to guard. Symlinks are followed; if that fails, the normalized text of HOME stands in.
std::string home_folder() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return {};
    std::error_code error;
    const auto resolved = std::filesystem::weakly_canonical(home, error);
    return error ? import_capture::normalized_absolute(home) : resolved.string();
}

// A root as settings keep it: absolute, normalized, no NUL, never "/" nor
// the home folder.
bool valid_root(const json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty() || text.find('\0') != std::string::npos || !text.starts_with('/')) return false;
    // Text that normalization would change is refused, not repaired, so roots can be compared and
    // used as map keys by plain string equality.
    if (import_capture::normalized_absolute(text) != text || text == "/") return false;
    const std::string home = home_folder();
    // Refuses the home folder both in its symlink-resolved form and in its plain normalized
    // spelling. A non-empty home implies that HOME is set, so the short circuit also keeps a null
    // getenv result away from the string conversion.
    return home.empty() || (text != home && text != import_capture::normalized_absolute(std::getenv("HOME")));
}

// Gives a folder one spelling: symlinks are followed for the part that exists, and a missing tail
// is kept as text. A trailing slash is cut, so "/data/hands/" becomes "/data/hands", while "/"
// stays whole.
std::string resolved(const std::string& path) {
    std::error_code error;
    const auto real = std::filesystem::weakly_canonical(path, error);
    const std::string out = error ? import_capture::normalized_absolute(path) : real.string();
    return out.size() > 1 && out.ends_with('/') ? out.substr(0, out.size() - 1) : out;
}

json normalized_selection(const json& value) {
    json selection = import_sources::normalize_selection(value);
    // The format is judged after normalization, so the check sees the same form that gets saved. A
    // result that is not an object, such as null, passes through unchanged.
    if (selection.is_object() && selection.value("format", json()) == import_sources::NATIVE_FORMAT) {
        throw ValueError("Native archives are manual historical imports, not watched/live sources");
    }
    return selection;
}

// Equal size plus the presence of each name rules out extra members, provided that names holds no
// repeats.
bool exact_members(const json& value, std::initializer_list<const char*> names) {
    if (!value.is_object() || value.size() != names.size()) return false;
    return std::all_of(names.begin(), names.end(), [&](const char* name) { return value.contains(name); });
}

// A missing row gives JSON null; a present one gives its text as an unparsed JSON string. commit
// relies on this when it compares the stored row with raw_, where null equals null for a row that
// does not exist yet.
json read_meta(core::Connection& db, const char* key) {
    auto select = db.prepare("SELECT value FROM meta WHERE key=?1");
    select.bind(1, std::string(key));
    return select.step() ? json(select.column_text(0)) : json(nullptr);
}

void write_meta(core::Connection& db, const std::string& key, const std::string& value) {
    auto insert = db.prepare("INSERT OR REPLACE INTO meta(key, value) VALUES (?1, ?2)");
    insert.bind(1, key).bind(2, value).run();
}

// Joins at most count messages: seven messages with a count of 5 give the first five, with four
// separators between them.
std::string joined(const std::vector<std::string>& messages, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < std::min(count, messages.size()); ++i) out += (i ? "; " : "") + messages[i];
    return out;
}

// A missing or non-integer member counts as 0, so a report may omit a counter without upsetting
// the sums in scan.
int64_t integer_of(const json& report, const char* key) {
    const auto it = report.find(key);
    return it != report.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// The report of a file that is not read: blocked with one issue.
json blocked_report(const std::string& path, const std::string& issue) {
    json report = {{"path", path},
                   {"path_key", path},
                   {"source_key", import_capture::source_key_of(path)},
                   {"source_generation", nullptr},
                   {"identity", nullptr},
                   {"observed_size", 0},
                   {"errors", json::array()},
                   {"issues", json::array({issue})},
                   {"has_more", false},
                   {"changed", false},
                   {"reset_reason", nullptr},
                   {"blocked", true},
                   {"format", "unknown"}};
    // Zero counters mean that a blocked file adds nothing to the turn's totals, while its one
    // issue still reaches record_issue by the same path as the issues of a reader report.
    for (const char* counter : {"imported", "duplicates", "pending", "invalid", "callback_count", "bytes_read",
                                "stream_bytes", "max_read", "max_buffer_bytes", "offset", "pending_bytes",
                                "remaining_bytes"}) {
        report[counter] = 0;
    }
    return report;
}

// Picks the innermost folder when roots nest: with roots /a and /a/b, the file /a/b/c.txt belongs
// to /a/b. The result is empty when no root contains the path. scan and absence_checks share this
// rule, so they agree on which root a file belongs to.
std::optional<std::string> deepest_root(const std::vector<std::string>& folders, const std::string& path) {
    std::optional<std::string> best;
    for (const auto& root : folders) {
        if (capture_discovery::contains(root, path) &&
            (!best || capture_discovery::depth_of(root) > capture_discovery::depth_of(*best))) {
            best = root;
        }
    }
    return best;
}

}  // namespace

// The default value stands for a root nobody has reviewed; load accepts no other value for a root
// whose ticket is null.
struct Review {
    std::string purpose = "unknown";
    bool enabled = false;
    bool operator==(const Review&) const = default;
};

// In-memory form of the saved watch document. folders fixes the order and the set of valid roots,
// and the maps are keyed by those same strings. enabled here is the saved wish; the watcher's own
// enabled_ tells whether capture may run now, and any entry in pending holds that off.
struct FolderWatcher::Settings {
    std::vector<std::string> folders;
    bool enabled = false;
    std::map<std::string, json> selections;
    std::vector<std::string> pending;
    int64_t revision = 0;
    std::map<std::string, json> tickets;
    std::map<std::string, Review> reviews;

    bool has(const std::string& root) const { return std::find(folders.begin(), folders.end(), root) != folders.end(); }
    // This lookup and the two below return a default (null, or an unknown and disabled Review) for
    // a root without an entry, so configure can ask about a folder that is only now being added.
    json selection(const std::string& root) const {
        const auto it = selections.find(root);
        return it == selections.end() ? json() : it->second;
    }
    json ticket(const std::string& root) const {
        const auto it = tickets.find(root);
        return it == tickets.end() ? json() : it->second;
    }
    Review review(const std::string& root) const {
        const auto it = reviews.find(root);
        return it == reviews.end() ? Review{} : it->second;
    }
};

// Hashing gives keys of one length, 8 characters of prefix plus 64 hex digits, however long the
// path is.
std::string cursor_key(const std::string& path_key) { return "capture:" + core::sha256_hex(path_key); }

FolderWatcher::FolderWatcher(database::Database& store, Limits limits, WorkClock work_clock, Now now)
    : store_(store),
      limits_(limits),
      work_clock_(std::move(work_clock)),
      now_(now ? std::move(now) : Now(database::now)),
      published_(std::make_unique<Settings>()),
      reader_(
          [this](const std::string& key) {
              // The reader's load and save callbacks lock the store themselves, which is one
              // reason scan must not hold lock_ while it calls the reader. Null tells the reader
              // that no cursor is stored for this key.
              std::lock_guard guard(store_.lock);
              store_.assert_available();
              const json text = read_meta(*store_.db, cursor_key(key).c_str());
              return text.is_null() ? json() : core::parse_strict_json(text.get<std::string>());
          },
          [this](const std::string& key, const json& cursor) {
              std::lock_guard guard(store_.lock);
              store_.assert_available();
              core::JsonTextOptions layout;
              layout.spaced = true;
              const std::string text = core::json_text(cursor, layout);
              // A savepoint can nest inside a transaction that is already open, where a plain
              // BEGIN would fail.
              core::with_savepoint(*store_.db, "capture_cursor_", [&] { write_meta(*store_.db, cursor_key(key), text); });
          },
          [] {
              capture_reader::Limits reader_limits;
              reader_limits.reconcile_eof = true;
              return reader_limits;
          }()),
      schedule_(static_cast<int64_t>(MAX_ENTRIES), static_cast<int64_t>(MAX_ENTRIES)),
      health_(now_) {
    // scan takes the smallest of its file limits as its budget, so a zero in either of them would
    // give a turn that attempts nothing.
    if (limits_.scan_files < 1) throw ValueError("Capture scan limit must be a positive integer");
    if (limits_.discovery_entries < 1) throw ValueError("Capture discovery entry limit must be a positive integer");
    if (limits_.turn_files < 1) throw ValueError("Capture turn file limit must be a positive integer");
    // The negated comparison refuses NaN as well as zero and negatives. Infinity is refused
    // separately, since it would give scan a deadline that is never reached.
    if (!(limits_.turn_seconds > 0) || !std::isfinite(limits_.turn_seconds)) {
        throw ValueError("Capture turn requires a positive finite time limit and a work clock");
    }
    if (!work_clock_) {
        // A steady clock is used because the deadline and the elapsed time must not jump when the
        // system time is changed.
        work_clock_ = [] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        };
    }
    // load has to run first: health and discovery are set up from the published folders and the
    // enabled_ value it leaves. Discovery gets no roots while watching is off.
    load();
    health_.configure(published_->folders, enabled_, false);
    discovery_.reset(enabled_ ? published_->folders : std::vector<std::string>{}, 0);
}

FolderWatcher::~FolderWatcher() {
    try {
        // Destroying a std::thread that is still joinable terminates the process, so the worker
        // must be joined before the members go away.
        stop();
    } catch (...) {
        // Destruction only joins the thread; stop's bookkeeping cannot matter.
    }
}

// ---- Loading ---------------------------------------------------------------------

void FolderWatcher::load() {
    std::lock_guard store_guard(store_.lock);
    json doc;
    try {
        // When this read fails, published_ keeps its empty settings and the reason is reported
        // through last_error_.
        raw_ = read_meta(*store_.db, WATCH_KEY);
    } catch (const std::exception& error) {
        last_error_ = std::string(LOAD_ERROR_PREFIX) + error.what();
        return;
    }
    // A missing row means nothing has been saved yet; that is a normal state and sets no error.
    if (raw_.is_null()) return;
    // Filled aside and published only after the last check, so a document that fails halfway is
    // never half applied.
    Settings settings;
    try {
        // doc is declared outside the try block so that the handler can still salvage folders from
        // a document that parsed but failed a later check. After a parse failure it stays null and
        // nothing is salvaged.
        doc = core::parse_strict_json(raw_.get<std::string>());
        if (!doc.is_object()) throw ValueError("Watch settings must be an object");
        const json folders = doc.value("folders", json::array());
        bool folders_ok = folders.is_array() && folders.size() <= MAX_FOLDERS;
        for (const auto& folder : folders_ok ? folders : json::array()) {
            // One invalid or repeated folder rejects the whole document at this point. The handler
            // below is what skips bad entries one at a time.
            if (!valid_root(folder) || settings.has(folder.get<std::string>())) {
                folders_ok = false;
                break;
            }
            settings.folders.push_back(folder.get<std::string>());
        }
        if (!folders_ok) throw ValueError("Saved watch roots must be unique normalized absolute paths");
        const json enabled = doc.value("enabled", json(false));
        if (!enabled.is_boolean()) throw ValueError("Saved watch enabled must be a boolean");
        settings.enabled = enabled.get<bool>();
        if (doc.contains("source_selections")) {
            const json& selections = doc["source_selections"];
            // The roots are already known to be unique, so equal sizes together with a hit for
            // every root prove that the map has no extra keys. The ownership maps further down are
            // checked by the same reasoning.
            if (!selections.is_object() || selections.size() != settings.folders.size()) {
                throw ValueError("source_selections must map every normalized watch root exactly once");
            }
            for (const auto& root : settings.folders) {
                if (!selections.contains(root)) {
                    throw ValueError("source_selections must map every normalized watch root exactly once");
                }
                settings.selections[root] = normalized_selection(selections[root]);
            }
        }
        const bool review_version = doc.contains("source_review_version");
        if (review_version || doc.contains("pending_source_roots")) {
            const json& version = doc.value("source_review_version", json());
            // The version and the pending list must appear together: one without the other is
            // refused, and so is a version other than 1.
            if (!review_version || !doc.contains("pending_source_roots") || !version.is_number_integer() ||
                version != 1) {
                throw ValueError("Saved watch source review version is not supported");
            }
            const json& pending = doc["pending_source_roots"];
            std::set<std::string> named;
            bool ok = pending.is_array();
            for (const auto& root : ok ? pending : json::array()) {
                ok = ok && root.is_string() && settings.has(root.get<std::string>()) &&
                     named.insert(root.get<std::string>()).second;
            }
            if (!ok) throw ValueError("Saved pending source roots must name configured roots exactly once");
            // Pending roots are kept in folder order, not in saved order: folders A, B, C with a
            // saved list of C, A give A, C.
            for (const auto& root : settings.folders)
                if (named.count(root)) settings.pending.push_back(root);
        }
        const char* ownership[] = {"watch_settings_version", "watch_revision", "hud_sources", "hud_reviews"};
        // The document must hold all four ownership keys or none. With none it still loads, at
        // revision 0, without tickets and with each root counted as unreviewed.
        const auto present = std::count_if(std::begin(ownership), std::end(ownership),
                                           [&](const char* name) { return doc.contains(name); });
        if (present != 0) {
            const json& version = doc.value("watch_settings_version", json());
            if (present != 4 || !version.is_number_integer() || version != 2) {
                throw ValueError("Saved ownership watch settings version is unsupported");
            }
            settings.revision = safe_value(doc["watch_revision"], "Saved watch revision");
            const json& reviews = doc["hud_reviews"];
            if (!reviews.is_object() || reviews.size() != settings.folders.size()) {
                throw ValueError("hud_reviews must map every normalized root exactly once");
            }
            for (const auto& root : settings.folders) {
                if (!reviews.contains(root)) throw ValueError("hud_reviews must map every normalized root exactly once");
                const json& review = reviews[root];
                if (!exact_members(review, {"purpose", "enabled"}) || !review["enabled"].is_boolean() ||
                    !review["purpose"].is_string() ||
                    std::none_of(std::begin(PURPOSES), std::end(PURPOSES),
                                 [&](const char* p) { return review["purpose"] == p; })) {
                    throw ValueError("Every HUD source review requires an explicit purpose and enabled boolean");
                }
                settings.reviews[root] = {review["purpose"].get<std::string>(), review["enabled"].get<bool>()};
            }
            const json& sources = doc["hud_sources"];
            bool match = sources.is_object() && sources.size() == settings.folders.size();
            for (const auto& root : settings.folders) match = match && sources.contains(root);
            if (!match) throw ValueError("Saved HUD sources do not match the selected roots");
            for (const auto& root : settings.folders) {
                const json ticket = hud_ownership::normalize_ticket(sources[root]);
                const Review review = settings.reviews[root];
                if (ticket.is_null()) {
                    // Without a ticket no stored review stands behind the root, so a purpose or an
                    // enabled flag saved for it cannot be accepted.
                    if (!(review == Review{})) throw ValueError("An unreviewed root cannot claim an active source review");
                } else {
                    // The ticket is resolved against the database, and the stored review must
                    // still have the purpose and enabled flag that the settings recorded. If
                    // either differs, the throw below hands the document to the handler, and all
                    // salvaged roots wait for review, not just this one.
                    const json resolved_ticket = core::with_savepoint(*store_.db, "watch_load_", [&] {
                        return hud_ownership::resolve_ticket(*store_.db, ticket, "watch_root", root);
                    });
                    if (resolved_ticket["purpose"] != review.purpose || resolved_ticket["enabled"] != review.enabled) {
                        throw ValueError("Saved source review changed; review this folder again");
                    }
                }
                settings.tickets[root] = ticket;
            }
        }
        *published_ = std::move(settings);
        // The saved enabled flag stays in published_ as it was, but a single pending root is
        // enough to keep capture off.
        enabled_ = published_->enabled && published_->pending.empty();
    } catch (const std::exception& error) {
        // A damaged document never stops the backend: its usable roots wait
        // for review with watching off.
        Settings fallback;
        if (doc.is_object()) {
            const json folders = doc.value("folders", json::array());
            const json selections = doc.value("source_selections", json::object());
            for (const auto& folder : folders.is_array() ? folders : json::array()) {
                if (fallback.folders.size() >= MAX_FOLDERS) break;
                // Bad and repeated folders are skipped here, so one damaged entry does not cost
                // the user the others.
                if (!valid_root(folder) || fallback.has(folder.get<std::string>())) continue;
                const std::string root = folder.get<std::string>();
                fallback.folders.push_back(root);
                json selection;
                if (selections.is_object() && selections.contains(root)) {
                    try {
                        // A selection is kept if normalization leaves it exactly as saved. One
                        // that changes or throws becomes null and has to be chosen again.
                        if (normalized_selection(selections[root]) == selections[root]) selection = selections[root];
                    } catch (const std::exception&) {
                    }
                }
                fallback.selections[root] = selection;
            }
            const json revision = doc.value("watch_revision", json());
            // Keeping the saved revision lets later saves count on from it: commit stores this
            // value plus one, and retire compares it with the revision the caller expects.
            if (safe_integer(revision)) fallback.revision = revision.get<int64_t>();
        }
        // Every salvaged root becomes pending and fallback.enabled stays false, so watching cannot
        // resume until a new configuration is saved. Tickets and reviews are not carried over.
        fallback.pending = fallback.folders;
        *published_ = std::move(fallback);
        enabled_ = false;
        last_error_ = std::string(LOAD_ERROR_PREFIX) + error.what();
    }
}

// ---- State -------------------------------------------------------------------------

json FolderWatcher::settings_json(const Settings& settings) const {
    // Each map gets an entry for every folder, null or unreviewed where nothing is known, because
    // load demands that the maps match the folders exactly. commit stores this document, and
    // state_locked uses it as its base.
    json selections = json::object();
    json sources = json::object();
    json reviews = json::object();
    for (const auto& root : settings.folders) {
        selections[root] = settings.selection(root);
        sources[root] = settings.ticket(root);
        const Review review = settings.review(root);
        reviews[root] = {{"purpose", review.purpose}, {"enabled", review.enabled}};
    }
    return {{"folders", settings.folders},
            {"enabled", settings.enabled},
            {"source_selections", selections},
            {"source_review_version", 1},
            {"pending_source_roots", settings.pending},
            {"watch_settings_version", 2},
            {"watch_revision", settings.revision},
            {"hud_sources", sources},
            {"hud_reviews", reviews}};
}

// Call with lock_ held, which guards enabled_. A live thread alone does not count as running,
// because the worker keeps looping while capture is switched off.
bool FolderWatcher::running_locked() { return enabled_ && !stopping() && thread_alive_.load(); }

json FolderWatcher::state() {
    // Same order as in commit and import_captured: the store first, then the watcher. Taking them
    // the other way round could deadlock against either.
    std::lock_guard store_guard(store_.lock);
    std::lock_guard guard(lock_);
    return state_locked();
}

json FolderWatcher::state_locked() {
    json out = settings_json(*published_);
    // Replaces the saved wish with the effective value, so a configuration that is saved as
    // enabled but has pending roots shows as false.
    out["enabled"] = enabled_;
    const bool running = running_locked();
    health_.observe_worker(running);
    out["database_epoch"] = store_.database_epoch;
    out["hud_ownership_version"] = 1;
    out["ownership_policy_revision"] = nullptr;
    // The database is asked only while it is open and not waiting for recovery; otherwise the
    // revision stays null.
    if (!store_.recovery_required && !store_.closed()) {
        try {
            out["ownership_policy_revision"] = hud_eligibility::ownership_identity(*store_.db).policy_revision;
        } catch (const std::exception&) {
            // A store that cannot answer shows no revision; saving will say why.
        }
    }
    out["running"] = running;
    out["last_scan"] = last_scan_;
    out["last_import_at"] = last_import_at_;
    out["last_result"] = last_result_;
    out["scan_summary"] = scan_summary_;
    out["last_error"] = last_error_;
    // Reported when capture should be running but the thread is not alive and no other error is
    // set. It goes into this answer only; last_error_ itself is left alone, so the message
    // disappears once the worker runs.
    if (last_error_.is_null() && enabled_ && !stopping() && !running) {
        out["last_error"] = capture_health::WORKER_STOPPED_ISSUE;
    }
    out["capture_revision"] = health_.revision(store_.database_epoch);
    json files = json::array();
    for (const auto& [path, entry] : progress_) {
        // progress_ is ordered by last attempt, oldest first, so a cut at the cap keeps the files
        // that have waited longest for a recheck.
        if (files.size() >= SHOWN_ENTRIES) break;
        json shown = entry;
        shown["file"] = path;
        files.push_back(std::move(shown));
    }
    json issues = json::array();
    for (const auto& [path, message] : issues_) {
        if (issues.size() >= SHOWN_ENTRIES) break;
        issues.push_back({{"file", path}, {"message", message}});
    }
    out["files"] = std::move(files);
    out["issues"] = std::move(issues);
    return out;
}

bool FolderWatcher::enabled() {
    std::lock_guard guard(lock_);
    return enabled_;
}

json FolderWatcher::last_error() {
    std::lock_guard guard(lock_);
    return last_error_;
}

// Switches capture off in memory and leaves the published settings and the stored row as they are,
// so the folders and the saved enabled wish survive. A scan under way cannot import another frame,
// because import_captured checks enabled_ first. Without an error argument the earlier last_error_
// stays.
void FolderWatcher::pause_after_restore(const std::optional<std::string>& error) {
    std::lock_guard guard(lock_);
    enabled_ = false;
    if (error) last_error_ = *error;
    health_.configure(published_->folders, false, true);
    discovery_.reset({}, configuration_);
    schedule_.reset();
}

// ---- Settings changes --------------------------------------------------------------

namespace {

// Called inside commit's transaction, this check and the writes that follow see the same policy
// revision. Called from check_policy it is only an early refusal.
void fence_policy(core::Connection& db, int64_t expected) {
    if (hud_eligibility::ownership_identity(db).policy_revision != expected) {
        throw HudOwnershipConflict("Source policy changed. Reload watched folders before saving; your choices are preserved.");
    }
}

}  // namespace

// The policy fence once before retire too, so that a stale draft is refused
// while capture keeps running; the commit fences again in its transaction.
void FolderWatcher::check_policy(int64_t expected) {
    std::lock_guard store_guard(store_.lock);
    store_.assert_available();
    fence_policy(*store_.db, expected);
}

// First half of a settings change: stops capture, clears what the old configuration had gathered,
// and returns the new number that commit must be given. The published settings stay, since commit
// builds on them. If the commit then fails, watching remains off.
int64_t FolderWatcher::retire(const json& expected_watch_revision, bool pause) {
    std::lock_guard guard(lock_);
    store_.assert_available();
    // Tested before anything is altered, so a stale draft is refused while capture goes on.
    // Pausing skips the test, which lets it work whatever revision the caller last saw.
    if (!pause && expected_watch_revision != published_->revision) {
        throw HudOwnershipConflict(
            "Watched-folder settings changed. Reload their saved configuration; your draft is preserved.");
    }
    // The raised number outdates a scan turn under way, whose checks compare it with the number
    // they copied, and also an earlier retire whose commit has not started yet.
    configuration_ += 1;
    enabled_ = false;
    last_scan_ = last_error_ = last_result_ = scan_summary_ = last_import_at_ = nullptr;
    progress_.clear();
    progress_index_.clear();
    issues_.clear();
    issue_index_.clear();
    progress_truncated_ = issue_overflow_ = false;
    untracked_issues_ = 0;
    absence_position_ = 0;
    health_.configure(published_->folders, false, true);
    // scan drops a discovery batch whose generation differs from configuration_, so the reset has
    // to be given the number after it was raised.
    discovery_.reset({}, configuration_);
    schedule_.reset();
    return configuration_;
}

void FolderWatcher::commit(int64_t number, const Builder& builder) {
    // Second half of a settings change. The store stays locked throughout, but lock_ is held only
    // to copy the base and later to publish, so enabled() and last_error() need not wait for the
    // database. A newer retire can therefore slip in during the write, which is why the number is
    // compared both before and after it. The builder edits a copy, and nothing is published until
    // the database has committed.
    std::lock_guard store_guard(store_.lock);
    Settings base;
    json raw;
    {
        std::lock_guard guard(lock_);
        // Thrown ahead of the try block, so the state of the newer action, including its
        // last_error_, is not touched.
        if (configuration_ != number) throw HudOwnershipConflict("A newer watched-folder action superseded this request.");
        // Retire raised the number and nothing else publishes, so the
        // published settings are still retire's base.
        base = *published_;
        raw = raw_;
    }
    Settings candidate;
    std::string text;
    core::Connection& db = *store_.db;
    try {
        store_.assert_available();
        if (db.in_transaction()) throw ValueError("Finish the database transaction before saving watched folders");
        // One more step would pass the largest revision that load accepts, and the saved document
        // could no longer be read back.
        if (base.revision >= SAFE_INTEGER_MAX) throw ValueError("Watched-folder revision is exhausted");
        // Takes SQLite's write lock at once, so no other connection can change the row between the
        // comparison below and the write.
        db.exec("BEGIN IMMEDIATE");
        // Compares the stored text with the text this watcher last read or wrote. A difference
        // means that something else saved settings meanwhile, and writing now would overwrite
        // them.
        if (read_meta(db, WATCH_KEY) != raw) {
            throw HudOwnershipConflict("Durable watched-folder settings changed. Restart Quillmark before saving.");
        }
        candidate = base;
        builder(db, candidate, now_());
        // Set after the builder has run, so each commit moves the revision by exactly one whatever
        // the builder did to its copy.
        candidate.revision = base.revision + 1;
        text = core::canonical_json(settings_json(candidate));
        write_meta(db, WATCH_KEY, text);
        db.exec("COMMIT");
    } catch (...) {
        if (db.in_transaction()) db.exec("ROLLBACK");
        std::lock_guard guard(lock_);
        // A superseded request must not put its failure over the state of the newer action.
        if (configuration_ == number) last_error_ = SAVE_FAILED;
        throw;
    }
    std::lock_guard guard(lock_);
    // False if another action raised the number during the write. The row is committed all the
    // same, so published_ and raw_ must still follow it; only capture stays off, and the caller
    // gets the conflict thrown at the end.
    const bool current = configuration_ == number;
    *published_ = candidate;
    // Must be the exact text just written, or the comparison in the next commit would take this
    // watcher's own save for a foreign one.
    raw_ = text;
    enabled_ = current && candidate.enabled && candidate.pending.empty();
    const bool active = enabled_ && !stopping();
    health_.configure(candidate.folders, active, true);
    discovery_.reset(active ? candidate.folders : std::vector<std::string>{}, configuration_);
    schedule_.reset();
    if (!current) {
        throw HudOwnershipConflict(
            "This configuration committed before a newer action. Capture stays paused; reload the committed settings.");
    }
}

// Works in three ways. pause_only turns the saved enabled flag off and keeps everything else.
// require_source_review saves a folder list with watching off and marks new roots as pending. The
// full form needs a format selection and a review for every folder, saves the reviews to the
// database and leaves nothing pending, so watching may start. All input is checked before retire,
// so a malformed request does not interrupt capture.
json FolderWatcher::configure(const json& folders, const json& enabled, const ConfigureOptions& options) {
    if (!options.pause_only.is_boolean()) throw ValueError("pause_only must be a boolean");
    if (options.pause_only.get<bool>()) {
        if (!folders.is_null() || enabled != false || options.source_selections || options.hud_reviews ||
            options.require_source_review != false) {
            throw ValueError("Pause preserves the saved folders and review choices; omit replacement maps");
        }
        // No revision is expected here, and the builder below touches a single field, so folders,
        // selections, tickets and pending roots are saved as they were.
        const int64_t number = retire(nullptr, true);
        commit(number, [](core::Connection&, Settings& candidate, const std::string&) {
            candidate.enabled = false;
        });
        return state();
    }
    const int64_t expected_watch = safe_value(options.expected_watch_revision, "Expected watch revision");
    const int64_t expected_policy = safe_value(options.expected_policy_revision, "Expected ownership policy revision");
    if (!folders.is_array() || folders.size() > MAX_FOLDERS || !enabled.is_boolean()) {
        throw ValueError("Provide at most 20 folders and an enabled boolean");
    }
    if (!options.require_source_review.is_boolean()) throw ValueError("require_source_review must be a boolean");
    const bool review_only = options.require_source_review.get<bool>();
    if (review_only && (enabled != false || options.source_selections || options.hud_reviews)) {
        throw ValueError("New folder normalization is paused and omits source/review maps");
    }
    std::vector<std::string> roots;
    const std::string home = home_folder();
    for (const auto& folder : folders) {
        // A NUL would cut the path where the system reads it: another folder
        // than the one named.
        if (!folder.is_string() || !folder.get_ref<const std::string&>().starts_with('/') ||
            folder.get_ref<const std::string&>().find('\0') != std::string::npos) {
            throw ValueError("Watch folders must be absolute paths");
        }
        // Comparing resolved paths makes two spellings of one folder meet: "/data/hands" and
        // "/data/hands/" end up as a single root, and a symlink to the home folder is caught
        // below.
        const std::string root = resolved(folder.get<std::string>());
        std::error_code error;
        // With an error_code this returns false instead of throwing, so an unreadable path is
        // refused in the same way as a missing one.
        if (!std::filesystem::is_directory(root, error)) throw ValueError("Folder does not exist: " + root);
        if (root == "/" || root == home) {
            throw ValueError("Choose a hand-history subfolder rather than the disk or home folder");
        }
        if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(root);
    }
    // A map names each root once, by any spelling that resolves to it.
    const auto by_root = [&](const json& map, const char* refusal) {
        std::map<std::string, json> out;
        if (!map.is_object()) throw ValueError(refusal);
        for (const auto& [key, value] : map.items()) {
            if (key.find('\0') != std::string::npos) throw ValueError(refusal);
            // A relative key is left as it is; it cannot equal a root, since those start with a
            // slash, and so it is refused below.
            const std::string root = key.starts_with('/') ? resolved(key) : key;
            // emplace fails when a second key resolves to a root already named. Both "/data/hands"
            // and "/data/hands/" in one map are therefore refused, so neither value silently wins.
            if (std::find(roots.begin(), roots.end(), root) == roots.end() || !out.emplace(root, value).second) {
                throw ValueError(refusal);
            }
        }
        // Unknown and repeated keys are already excluded, so a different size can only mean that a
        // root has no entry.
        if (out.size() != roots.size()) throw ValueError(refusal);
        return out;
    };
    std::map<std::string, json> selections;
    std::vector<std::string> pending;
    std::map<std::string, Review> reviews;
    {
        std::lock_guard guard(lock_);
        const Settings& current = *published_;
        if (options.source_selections) {
            for (auto& [root, value] : by_root(*options.source_selections,
                                               "source_selections must map every normalized watch root exactly once")) {
                selections[root] = normalized_selection(value);
            }
        } else {
            // Known folders keep their saved selection and new ones get null. Only a review-only
            // request gets past this branch; the full form is refused further down when it brings
            // no selections.
            for (const auto& root : roots) selections[root] = current.selection(root);
        }
        if (review_only) {
            for (const auto& root : roots) {
                // A root needs review if it is new or was still waiting. With A reviewed and B
                // pending, a request for A, B and C leaves B and C pending.
                const bool was_pending =
                    std::find(current.pending.begin(), current.pending.end(), root) != current.pending.end();
                if (was_pending || !current.has(root)) pending.push_back(root);
            }
        } else {
            const char* refusal = "hud_reviews must map every normalized root exactly once";
            if (!options.hud_reviews) throw ValueError(refusal);
            for (auto& [root, value] : by_root(*options.hud_reviews, refusal)) {
                if (!exact_members(value, {"purpose", "enabled"}) || !value["enabled"].is_boolean()) {
                    throw ValueError("Every HUD source review requires an explicit purpose and enabled boolean");
                }
                reviews[root] = {hud_ownership::purpose_text(value["purpose"]), value["enabled"].get<bool>()};
            }
            if (!options.source_selections) throw ValueError("Review a format selection for every normalized folder");
        }
    }
    const bool enable = enabled.get<bool>();
    // The order matters: the policy check can refuse while capture still runs, retire then stops
    // it, and commit saves under the number retire returned.
    check_policy(expected_policy);
    const int64_t number = retire(expected_watch, false);
    commit(number, [&](core::Connection& db, Settings& candidate, const std::string& stamp) {
        fence_policy(db, expected_policy);
        // Holds the old settings while the candidate is rebuilt. Roots that stay keep their ticket
        // and review, new ones start without either, and dropped ones vanish because only the
        // requested roots are copied back.
        const Settings previous = candidate;
        candidate.tickets.clear();
        candidate.reviews.clear();
        for (const auto& root : roots) {
            candidate.tickets[root] = previous.ticket(root);
            candidate.reviews[root] = previous.review(root);
        }
        if (!review_only && !roots.empty()) {
            const json stored = hud_ownership::watch_source_reviews(db, json(roots));
            json updates = json::array();
            json renew = json::array();
            for (const auto& root : roots) {
                const json& existing = stored[root];
                const Review& wanted = reviews.at(root);
                // A root without a stored record is sent with a null id and version 0. A known one
                // carries its stored id and version.
                updates.push_back({{"record",
                                    {{"id", existing.is_null() ? json() : existing["id"]},
                                     {"kind", "watch_root"},
                                     {"target", root},
                                     {"purpose", wanted.purpose},
                                     {"enabled", wanted.enabled}}},
                                   {"version", existing.is_null() ? json(0) : existing["version"]}});
                // A review is renewed when its folder is newly added here, its format selection
                // changed, or no ticket was held for it. A root without a stored record is not
                // listed, as it has no id to renew yet.
                const bool renewed = !previous.has(root) || previous.selection(root) != selections.at(root) ||
                                     previous.ticket(root).is_null();
                if (!existing.is_null() && renewed) renew.push_back(existing["id"]);
            }
            const json saved =
                hud_ownership::save_source_reviews(db, updates, expected_policy, stamp, true, renew);
            // The results are matched by position, so updates must stay in the order of roots,
            // with one update for each.
            for (std::size_t i = 0; i < roots.size(); ++i) {
                candidate.tickets[roots[i]] = saved["tickets"][i];
                const json& source = saved["sources"][i];
                // The review is taken from the saved record and not from the request, so the
                // settings repeat what the database now holds; load compares the two.
                candidate.reviews[roots[i]] = {source["purpose"].get<std::string>(), source["enabled"].get<bool>()};
            }
        }
        candidate.folders = roots;
        candidate.enabled = enable;
        candidate.selections = selections;
        candidate.pending = pending;
    });
    return state();
}

json FolderWatcher::review_source(const json& record, const json& version, const json& expected_policy_revision,
                                  const json& expected_watch_revision) {
    // Changes the review of one existing watched folder. A record without an id is refused,
    // because a new root also needs a format selection, which only configure collects.
    if (!record.is_object() || record.value("kind", json()) != "watch_root" || record.value("id", json()).is_null()) {
        throw ValueError("Create a watched source through watched-folder configuration first");
    }
    safe_value(expected_policy_revision, "Expected ownership policy revision");
    safe_value(expected_watch_revision, "Expected watch revision");
    check_policy(expected_policy_revision.get<int64_t>());
    // Capture stops even for this small change, so no turn goes on importing under the old ticket.
    // commit resumes it if the saved settings are enabled and no root is pending.
    const int64_t number = retire(expected_watch_revision, false);
    json mutation;
    commit(number, [&](core::Connection& db, Settings& candidate, const std::string& stamp) {
        mutation = hud_ownership::save_source_review(db, record, version, expected_policy_revision, stamp, true);
        const json& source = mutation["source"];
        const std::string target = source["target"].get<std::string>();
        // The record may name a folder that is no longer configured. Its review is saved all the
        // same, and the watch settings then change in nothing but their revision.
        if (candidate.has(target)) {
            candidate.tickets[target] = mutation["ticket"];
            candidate.reviews[target] = {source["purpose"].get<std::string>(), source["enabled"].get<bool>()};
        }
    });
    mutation["watch"] = state();
    return mutation;
}

// Hashes what the review of a root rests on: format selection, review id and version, and purpose.
// A change in any of these gives a new value, which scan passes to the reader. The enabled flag is
// not part of the hash. A root without a ticket has no fingerprint and yields null.
json FolderWatcher::review_fingerprint(const Settings& settings, const std::string& root) const {
    const json ticket = settings.ticket(root);
    if (ticket.is_null()) return nullptr;
    const json body = {{"version", 1},
                       {"format_selection_fingerprint", import_sources::selection_fingerprint(settings.selection(root))},
                       {"source_review_id", ticket["source_review_id"]},
                       {"source_review_version", ticket["source_review_version"]},
                       {"purpose", settings.review(root).purpose}};
    return core::sha256_hex(core::canonical_json(body));
}

// ---- Tables ------------------------------------------------------------------------

json FolderWatcher::decorate_tables(const json& tables, database::Database& store, const std::string& dataset) {
    {
        // This lock is released before the store is queried below, which keeps to the rule that
        // lock_ is not held while waiting for the database.
        std::lock_guard guard(lock_);
        health_.observe_worker(running_locked());
    }
    json receipts = json::object();
    if (dataset == "user") {
        std::vector<std::string> ids;
        for (const auto& row : tables) {
            const auto binding = row.find("binding_id");
            // Rows with a replay_anchor are left out here and in the second loop, so they reach
            // health_.table with a null receipt.
            if (!row.contains("replay_anchor") && binding != row.end() && binding->is_string() &&
                !binding->get_ref<const std::string&>().empty()) {
                ids.push_back(binding->get<std::string>());
            }
        }
        // Several rows can share a binding; sorting and removing repeats means each id is looked
        // up once.
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        // Queries in slices no larger than the limit: were it 100, then 250 ids would take three
        // calls of 100, 100 and 50. The slices do not overlap, so merging the answers overwrites
        // nothing.
        for (std::size_t start = 0; start < ids.size(); start += import_capture::MAX_LINK_BINDINGS) {
            const auto end = std::min(ids.size(), start + import_capture::MAX_LINK_BINDINGS);
            const json found = import_capture::capture_links(
                store, json(std::vector<std::string>(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                                     ids.begin() + static_cast<std::ptrdiff_t>(end))));
            receipts.update(found);
        }
    }
    json out = json::array();
    for (const auto& row : tables) {
        json copy = row;
        json receipt;
        if (dataset == "user" && !row.contains("replay_anchor")) {
            const auto binding = row.find("binding_id");
            if (binding != row.end() && binding->is_string() && receipts.contains(binding->get<std::string>())) {
                receipt = receipts[binding->get<std::string>()];
            }
        }
        copy["capture"] = health_.table(receipt, store.database_epoch, dataset);
        out.push_back(std::move(copy));
    }
    return out;
}

// ---- The capture turn -------------------------------------------------------------

json FolderWatcher::import_captured(const capture_reader::ImportCall& call, const capture_health::HealthTicket& ticket,
                                    const json& hud_source, const std::string& root) {
    // Each captured frame is a batch: short reads already started go first.
    store_.let_reads_finish(std::chrono::milliseconds(40));
    // The wait above comes before this lock, so that reads needing the store can finish. From here
    // to the end of the import the store stays locked, which means no settings commit can land
    // between the check below and the write.
    std::lock_guard store_guard(store_.lock);
    {
        std::lock_guard guard(lock_);
        // The reader calls this once for each frame, possibly long after the turn began, so
        // pausing or reconfiguring stops the imports at the next frame and not just at the next
        // file.
        if (stopping() || !enabled_ || !health_.accepts(ticket)) throw ValueError(PAUSED_IMPORT);
    }
    import_transaction::ImportRequest request;
    request.text = call.text;
    request.filename = call.filename;
    request.provisional = call.provisional;
    request.capture_source = call.capture_source;
    request.selection = call.selection;
    // The ticket and root come from the settings copied at the start of the turn, not from
    // whatever is published now.
    request.hud_source = hud_source;
    request.hud_capture_root = root;
    request.capture_frame = call.frame;
    return json(import_transaction::import_text(store_, request).to_json());
}

// Sets or clears the one issue kept for a path; an empty list means that the file is fine again.
// issues_ holds the text in order of first report, and issue_index_ finds the entry, so the two
// must change together. Call with lock_ held.
void FolderWatcher::record_issue(const std::string& path, const std::vector<std::string>& messages) {
    const auto found = issue_index_.find(path);
    if (messages.empty()) {
        if (found != issue_index_.end()) {
            issues_.erase(found->second);
            issue_index_.erase(found);
        }
        return;
    }
    const std::string text = capture_discovery::clip(joined(messages, 5), MAX_ISSUE_CHARS);
    if (found != issue_index_.end()) {
        // Through the index entry to the list node, then to its text. Updating in place keeps the
        // issue's position and does not count against the cap.
        found->second->second = text;
    } else if (issues_.size() < MAX_ENTRIES) {
        issues_.emplace_back(path, text);
        issue_index_[path] = std::prev(issues_.end());
    } else {
        // With the table full, new paths are counted but not stored. The count covers reports and
        // not distinct files, so one file failing in three turns adds 3. retire resets both
        // values.
        issue_overflow_ = true;
        untracked_issues_ = std::min(untracked_issues_ + 1, SAFE_INTEGER_MAX);
    }
}

// Removes every trace of a path: issue, progress entry and scheduled work. Call with lock_ held.
void FolderWatcher::forget(const std::string& path) {
    record_issue(path, {});
    if (const auto it = progress_index_.find(path); it != progress_index_.end()) {
        progress_.erase(it->second);
        progress_index_.erase(it);
    }
    schedule_.discard(path);
}

// Looks for files that have disappeared, a few in each turn, and forgets them. Candidates are the
// paths with an issue followed by those with only a progress entry. absence_position_ carries over
// between turns: with 10 candidates and 4 checks, a turn starting at 8 looks at 8, 9, 0 and 1, and
// the next starts at 2. Call with lock_ held.
void FolderWatcher::absence_checks(const std::vector<std::string>& folders, int64_t& made) {
    std::vector<std::string> candidates;
    std::set<std::string> seen;
    for (const auto& [path, message] : issues_)
        if (seen.insert(path).second) candidates.push_back(path);
    for (const auto& [path, entry] : progress_)
        if (seen.insert(path).second) candidates.push_back(path);
    const std::size_t count = std::min(ABSENCE_CHECKS, candidates.size());
    for (std::size_t i = 0; i < count; ++i) {
        // The list may have shrunk since the last turn, so the position is wrapped before use: 8
        // among 5 candidates reads entry 3. With no candidates count is 0, and the modulo is not
        // reached.
        const std::string path = candidates[absence_position_ % candidates.size()];
        absence_position_ = (absence_position_ + 1) % candidates.size();
        made += 1;
        if (const auto progress = progress_index_.find(path);
            progress != progress_index_.end() && !progress->second->second.value("review_replay", json()).is_null()) {
            continue;  // a running review replay is never forgotten
        }
        const auto work = schedule_.get_known(path);
        const auto root = deepest_root(folders, path);
        // Absence is judged only against the root that was observed for this file and still owns
        // it. After any mismatch the entry is kept.
        if (!work || !root || work->folder != *root || work->observation.root != *root) continue;
        if (reader_.rooted_source_absent(path, work->observation)) forget(path);
    }
}

// One capture turn: copy the settings, get a health ticket, discover if the queue is empty,
// attempt files until the budget or the time runs out, then publish the results. Reading,
// discovery and imports run without lock_; each step that touches shared tables takes it again and
// gives up if the configuration has changed. A turn abandoned that way leaves last_scan_ and
// scan_summary_ alone.
void FolderWatcher::scan() {
    // Allows one turn at a time, and is taken before lock_, which is released and retaken many
    // times during the turn.
    std::lock_guard scan_guard(scan_lock_);
    Settings snapshot;
    int64_t number = 0;
    {
        std::lock_guard guard(lock_);
        if (!enabled_ || stopping()) return;
        snapshot = *published_;
        number = configuration_;
    }
    const auto ticket = health_.begin(snapshot.folders);
    if (!ticket) return;
    const double started = work_clock_();
    const double deadline = started + limits_.turn_seconds;
    // The smallest limit wins: scan_files of 50 and turn_files of 8 give at most 8 attempts,
    // provided MAX_ENTRIES is no smaller.
    const int64_t budget = std::min({limits_.scan_files, limits_.turn_files, static_cast<int64_t>(MAX_ENTRIES)});
    // Every step re-checks, under the watcher lock, that this turn still
    // belongs to the running configuration.
    const auto current = [&] { return configuration_ == number && health_.accepts(*ticket); };

    bool discover = false;
    {
        std::lock_guard guard(lock_);
        if (!current()) return;
        // Discovery waits until the files found earlier have been worked off, so the queue does
        // not grow faster than it is read.
        discover = schedule_.pending_count() == 0;
    }
    int64_t discovery_steps = 0;
    if (discover) {
        // Runs without lock_, as walking folders may take long. The callback lets it end early
        // when the watcher stops, the ticket lapses or the turn's time is used up.
        const auto batch = discovery_.batch(limits_.scan_files, limits_.discovery_entries, [&] {
            return stopping() || !health_.accepts(*ticket) || work_clock_() >= deadline;
        });
        std::lock_guard guard(lock_);
        // The folders may have been replaced while the walk ran. Feeding such a batch would queue
        // files of roots that are no longer chosen.
        if (!current() || batch.generation != number) return;
        schedule_.feed(batch, *ticket);
        discovery_steps = batch.steps;
    }
    capture_schedule::CaptureSchedule::Turn turn;
    {
        std::lock_guard guard(lock_);
        if (!current()) return;
        turn = schedule_.begin_turn(budget);
    }
    int64_t attempted = 0, bytes_read = 0, imported = 0, backlog = 0, pending_files = 0, known_rechecks = 0;
    std::set<std::string> attempted_paths;
    // The first file is attempted even if discovery used up all the time; otherwise slow folders
    // could keep every turn from reading anything. From the second file on, the deadline counts.
    while (attempted < budget && (attempted == 0 || work_clock_() < deadline)) {
        std::optional<capture_schedule::SourceWork> work;
        {
            std::lock_guard guard(lock_);
            if (!current() || stopping()) return;
            work = schedule_.next_work(turn);
            if (!work) break;
            // Counted before remember is called for this file, since afterwards a newly found file
            // would look like a recheck too.
            known_rechecks += schedule_.get_known(work->path) ? 1 : 0;
        }
        attempted += 1;
        const std::string key = import_capture::normalized_absolute(work->path);
        const auto root = deepest_root(snapshot.folders, key);
        json report;
        // The work was queued under one root, but ownership is worked out again here. If another
        // root is now the deepest, or the observation belongs to a different one, the file is
        // reported as blocked and not read under the wrong settings.
        if (!root || work->folder != *root || work->observation.root != *root) {
            report = blocked_report(key, NO_ROOT_OBSERVATION);
        } else {
            capture_reader::ScanOptions options;
            options.include_source_context = true;
            options.selection = snapshot.selection(*root);
            options.root = work->observation;
            options.review_fingerprint = review_fingerprint(snapshot, *root);
            const json hud_source = snapshot.ticket(*root);
            // lock_ must not be held here: the callback takes store_.lock and then lock_, and the
            // cursor callbacks lock the store as well.
            report = reader_.scan(
                work->path,
                [&](const capture_reader::ImportCall& call) { return import_captured(call, *ticket, hud_source, *root); },
                options);
        }
        std::vector<std::string> messages;
        // Errors come as objects with a message or as plain strings; any other shape still yields
        // a generic line, so that no error is lost. Issues that are not strings are skipped.
        for (const auto& error : report.value("errors", json::array())) {
            const auto message = error.is_object() ? error.find("message") : error.end();
            messages.push_back(error.is_object() && message != error.end() && message->is_string()
                                   ? message->get<std::string>()
                                   : error.is_string() ? error.get<std::string>() : "Unknown import issue");
        }
        for (const auto& issue : report.value("issues", json::array()))
            if (issue.is_string()) messages.push_back(issue.get<std::string>());

        std::lock_guard guard(lock_);
        // retire has already cleared the tables that the lines below would fill, so the report of
        // an outdated turn is dropped.
        if (!current() || stopping()) return;
        health_.observe(*ticket, report);
        // Hands the attempted file back to the schedule. This also happens for blocked files, so
        // they come up again for rechecks.
        schedule_.remember(*work);
        attempted_paths.insert(key);
        bytes_read += integer_of(report, "bytes_read");
        imported += integer_of(report, "imported");
        backlog += report.value("has_more", json()) == true ? 1 : 0;
        pending_files += report.value("format", json()) == "pokerstars" && integer_of(report, "pending_bytes") > 0 &&
                                 report.value("blocked", json()) != true
                             ? 1
                             : 0;
        last_result_ = report;
        json entry = {{"offset", report.value("offset", json())},
                      {"pending_bytes", report.value("pending_bytes", json())},
                      {"has_more", report.value("has_more", json())},
                      {"reset_reason", report.value("reset_reason", json())},
                      {"review_replay", report.value("review_replay", json())},
                      {"discovery_deferred", false}};
        // Removing the old entry and appending a new one keeps progress_ ordered by last attempt,
        // which the eviction below depends on.
        if (const auto it = progress_index_.find(key); it != progress_index_.end()) {
            progress_.erase(it->second);
            progress_index_.erase(it);
        }
        progress_.emplace_back(key, std::move(entry));
        progress_index_[key] = std::prev(progress_.end());
        if (progress_.size() > MAX_ENTRIES) {
            // The index entry goes first, because its key is read from the front node that the
            // next line destroys. One insertion can exceed the cap by at most one, so a single
            // eviction is enough.
            progress_index_.erase(progress_.front().first);
            progress_.pop_front();
            progress_truncated_ = true;
        }
        if (integer_of(report, "imported") > 0) last_import_at_ = now_();
        // Called even without messages, since that is what clears an issue once the file reads
        // well again.
        record_issue(key, messages);
    }

    std::lock_guard guard(lock_);
    if (!current()) return;
    std::vector<std::string> root_errors;
    int64_t deferred_roots = 0;
    for (const auto& [root, outcome] : schedule_.outcomes(*ticket)) {
        health_.root_done(*ticket, root, outcome.state, outcome.message ? json(*outcome.message) : json());
        if (outcome.state == "error" && outcome.message) root_errors.push_back(*outcome.message);
        // Every state other than complete counts as deferred, including error, so a failing root
        // also makes the summary report discovery as partial.
        deferred_roots += outcome.state != "complete" ? 1 : 0;
    }
    health_.finish(*ticket);
    // Marks the files this turn did not get to. The flag goes back to false when a later attempt
    // replaces the entry.
    for (auto& [path, entry] : progress_)
        if (!attempted_paths.count(path)) entry["discovery_deferred"] = true;
    int64_t absence = 0;
    // Runs before the issues are gathered, so a file found to be gone no longer appears in
    // last_error_.
    absence_checks(snapshot.folders, absence);
    std::vector<std::string> errors;
    if (issue_overflow_) errors.push_back(ISSUE_OVERFLOW);
    errors.insert(errors.end(), root_errors.begin(), root_errors.end());
    std::size_t shown = 0;
    // File issues come last and joined keeps five messages in all: an overflow notice and two root
    // errors leave room for two files. Only the file name is shown, not its folder.
    for (const auto& [path, message] : issues_) {
        if (shown++ >= 5) break;
        errors.push_back(std::filesystem::path(path).filename().string() + ": " + message);
    }
    last_error_ = errors.empty() ? json() : json(joined(errors, 5));
    last_scan_ = now_();
    // Written only by a turn that reached its end. discovery_steps is 0 when the queue still held
    // work and no discovery took place, and the elapsed time is held at 0 or more in case the
    // supplied clock runs backwards.
    scan_summary_ = {{"files_scanned", attempted},
                     {"bytes_read", bytes_read},
                     {"imported", imported},
                     {"backlog_files", backlog},
                     {"pending_files", pending_files},
                     {"discovery_steps", discovery_steps},
                     {"discovery_entry_budget", limits_.discovery_entries},
                     {"discovery_partial", deferred_roots > 0},
                     {"deferred_roots", deferred_roots},
                     {"file_attempt_budget", budget},
                     {"known_rechecks", known_rechecks},
                     {"pending_source_work", schedule_.pending_count()},
                     {"known_source_count", schedule_.known_count()},
                     {"turn_seconds_budget", limits_.turn_seconds},
                     {"turn_elapsed_seconds", std::max(0.0, work_clock_() - started)},
                     {"progress_metadata_truncated", progress_truncated_},
                     {"issue_metadata_overflow", issue_overflow_},
                     {"untracked_issue_observations", untracked_issues_},
                     {"retained_source_issues", static_cast<int64_t>(issues_.size())},
                     {"absence_checks", absence}};
}

// ---- Thread ------------------------------------------------------------------------

void FolderWatcher::worker() {
    // Body of the watcher thread. It loops even while capture is off, when scan returns at once,
    // so a later configure takes effect without a new thread.
    core::name_current_thread(THREAD_NAME);
    const auto pause = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(limits_.pause_seconds));
    while (!stop_event_.is_set()) {
        // An exception leaving a thread function would end the process. A failed turn is shown
        // through last_error_ instead, and the next turn that completes replaces the message.
        try {
            scan();
        } catch (const std::exception& error) {
            std::lock_guard guard(lock_);
            last_error_ = error.what();
        }
        // Waits on the stop event and not on a plain sleep, so that stop() need not sit out the
        // whole pause.
        stop_event_.wait_for(pause);
    }
    // running_locked reads this flag, so it is cleared once the loop has ended.
    thread_alive_.store(false);
}

void FolderWatcher::start() {
    std::lock_guard guard(lock_);
    // Done even if the thread already exists, so health learns the present folders and state when
    // start is called again.
    health_.configure(published_->folders, enabled_ && !stopping(), false);
    // Assigning to a joinable std::thread would terminate the process, so a second call must not
    // create another worker.
    if (thread_.joinable() || stopping()) return;
    // Set before the thread is created: set afterwards, it could overwrite the false stored by a
    // worker that had already finished.
    thread_alive_.store(true);
    thread_ = std::thread([this] { worker(); });
}

// Ends capture for good: the event stops the loop, and the raised number outdates a turn or a
// pending commit, which then cannot publish as current. The saved settings are not changed, so an
// enabled watcher is enabled again after the next load.
void FolderWatcher::stop() {
    stop_event_.set();
    {
        std::lock_guard guard(lock_);
        configuration_ += 1;
        health_.configure(published_->folders, false, true);
        discovery_.reset({}, configuration_);
        schedule_.reset();
    }
    // Joined without holding lock_, because the worker needs that lock to finish its turn. A
    // thread cannot join itself, so a call from the worker skips this step.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace qm::folder_watcher
