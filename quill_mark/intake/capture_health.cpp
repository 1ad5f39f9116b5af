/*
 * Records in memory what the latest capture turn saw of the watched files, and derives from that
 * the state shown for one table's receipt. A turn runs from begin through observe for files and
 * root_done for roots to finish, tied together by the ticket that begin returns. Both configure
 * and begin raise the cycle number, so an older ticket goes stale and calls made with it change
 * nothing. Changes to the shared state happen under one lock and raise the counter that revision
 * exposes, which lets a reader notice that an answer may differ.
 */
#include "quill_mark/intake/capture_health.hpp"

#include <algorithm>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/intake/capture_discovery.hpp"
#include "quill_mark/storage/import/import_capture.hpp"

namespace qm::capture_health {

using nlohmann::json;

namespace {

// 2^53 - 1, the top of the range in which a double holds each integer exactly; safe_count turns
// larger counts into null.
constexpr int64_t SAFE_INTEGER_MAX = 9007199254740991;

// A missing key and a value of another type both give an empty string, so callers need only one
// test for "not known".
std::string text_of(const json& report, const char* key) {
    const auto it = report.find(key);
    return it != report.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool supported_format(const std::string& format) { return format == "pokerstars" || format == "json"; }

// The unsigned case comes first because a uint64_t above the int64_t range could turn negative in
// the signed read below. Anything but an integer from 0 to the limit becomes null, meaning unknown
// rather than zero.
json safe_count(const json& value) {
    if (!value.is_number_integer() || value.is_boolean()) return nullptr;
    if (value.is_number_unsigned()) return value.get<uint64_t>() <= SAFE_INTEGER_MAX ? value : json(nullptr);
    const int64_t number = value.get<int64_t>();
    return number >= 0 && number <= SAFE_INTEGER_MAX ? value : json(nullptr);
}

// Relies on safe_count having left either null or an in-range integer; null counts as not
// positive.
bool positive(const json& value) { return !value.is_null() && value.get<int64_t>() > 0; }

// Gathers messages from "errors" before "issues" and joins the first five, so errors ["a"] and
// issues ["b", "c"] give "a; b; c". An object without a text message still adds a generic one,
// because table shows "error" for a source only if its issue is not null or it is blocked.
json report_issue(const json& report) {
    std::vector<std::string> messages;
    for (const char* key : {"errors", "issues"}) {
        const auto list = report.find(key);
        if (list == report.end() || !list->is_array()) continue;
        for (const auto& entry : *list) {
            if (entry.is_object()) {
                const auto message = entry.find("message");
                messages.push_back(message != entry.end() && message->is_string() ? message->get<std::string>()
                                                                                   : "Source import failed");
            } else if (entry.is_string()) {
                messages.push_back(entry.get<std::string>());
            }
        }
    }
    std::string text;
    for (std::size_t i = 0; i < std::min<std::size_t>(messages.size(), 5); ++i) text += (i ? "; " : "") + messages[i];
    return clean_issue(text);
}

}  // namespace

json clean_issue(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const auto c = static_cast<unsigned char>(text[pos]);
        if (c < 0x20 || c == 0x7F) {
            out += ' ';
            // In UTF-8 these controls take two bytes, 0xC2 and then 0x80 to 0x9F. Both are
            // consumed for one space; replacing just one would leave a broken sequence for clip.
            pos += 1;
        } else if (c == 0xC2 && pos + 1 < text.size() && static_cast<unsigned char>(text[pos + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[pos + 1]) <= 0x9F) {
            out += ' ';  // U+0080 to U+009F
            pos += 2;
        } else {
            out += text[pos];
            pos += 1;
        }
    }
    out = capture_discovery::clip(out, MAX_ISSUE_CHARS);
    return out.empty() ? json(nullptr) : json(out);
}

CaptureHealth::CaptureHealth(Clock clock, int64_t max_progress_sources)
    : clock_(std::move(clock)), run_id_(core::random_hex(32)) {
    // Checked before the cast, since a negative limit would become a huge size_t and the progress
    // list would never be trimmed.
    if (max_progress_sources < 1) throw core::ValueError("max_progress_sources must be a positive integer");
    max_progress_ = static_cast<std::size_t>(max_progress_sources);
}

void CaptureHealth::observe_worker(const json& running) {
    if (!running.is_boolean()) throw core::ValueError("Capture worker liveness must be a boolean");
    std::lock_guard guard(lock_);
    // An empty optional differs from both true and false, so the first report always counts as a
    // change.
    if (worker_running_ != running.get<bool>()) {
        worker_running_ = running.get<bool>();
        counter_ += 1;
    }
}

void CaptureHealth::configure(const std::vector<std::string>& folders, bool enabled, bool force) {
    std::vector<std::string> roots;
    for (const auto& folder : folders) roots.push_back(import_capture::normalized_absolute(folder));
    std::lock_guard guard(lock_);
    // The lists are compared in order, so the same folders in another order count as a change. An
    // unforced call that changes nothing returns here and leaves the running turn's ticket valid.
    if (!force && roots == roots_ && enabled == enabled_) return;
    roots_ = std::move(roots);
    enabled_ = enabled;
    configuration_ += 1;
    // sources_ is not cleared along with the rest: its entries carry an older cycle number, which
    // table ignores, and the next completed turn removes those not seen again.
    cycle_ += 1;
    root_results_.clear();
    observed_.clear();
    progress_.clear();
    progress_index_.clear();
    counter_ += 1;
}

std::optional<HealthTicket> CaptureHealth::begin(const std::vector<std::string>& folders) {
    std::vector<std::string> roots;
    for (const auto& folder : folders) roots.push_back(import_capture::normalized_absolute(folder));
    std::lock_guard guard(lock_);
    // A turn starts only for exactly the configured list, so a caller working from outdated
    // folders gets no ticket. progress_ is kept across turns; only the per-turn results are reset.
    if (!enabled_ || roots != roots_) return std::nullopt;
    cycle_ += 1;
    root_results_.clear();
    for (const auto& root : roots_) root_results_[root] = {"checking", nullptr};
    observed_.clear();
    counter_ += 1;
    return HealthTicket{configuration_, cycle_};
}

// Takes no lock itself; callers must hold lock_ so that the answer stays true while they act on
// it.
bool CaptureHealth::current(const HealthTicket& ticket) const {
    return enabled_ && ticket.configuration == configuration_ && ticket.cycle == cycle_;
}

bool CaptureHealth::accepts(const HealthTicket& ticket) {
    std::lock_guard guard(lock_);
    return current(ticket);
}

// Keeps one entry per path, most recently remembered at the back, and drops from the front past
// the limit. The index stores list iterators, which stay valid while other nodes are erased. An
// entry must leave both containers together, or the index would point at a freed node.
void CaptureHealth::remember_progress(const std::string& path, Progress progress) {
    if (const auto it = progress_index_.find(path); it != progress_index_.end()) {
        progress_.erase(it->second);
        progress_index_.erase(it);
    }
    progress_.emplace_back(path, std::move(progress));
    progress_index_[path] = std::prev(progress_.end());
    while (progress_.size() > max_progress_) {
        progress_index_.erase(progress_.front().first);
        progress_.pop_front();
    }
}

void CaptureHealth::observe(const HealthTicket& ticket, const json& report) {
    std::lock_guard guard(lock_);
    if (!current(ticket)) return;
    std::string path = text_of(report, "path_key");
    if (path.empty()) path = text_of(report, "path");
    // table looks sources up by the receipt's path_key as it stands, so that key has to be in this
    // normalized form to match.
    path = import_capture::normalized_absolute(path);
    const std::string key = text_of(report, "source_key");
    const std::string generation = text_of(report, "source_generation");
    const std::string format = text_of(report, "format");
    std::optional<Progress> remembered;
    if (const auto it = progress_index_.find(path); it != progress_index_.end()) {
        const Progress& old = it->second->second;
        // Only fields the report actually supplies can show that another source now sits at this
        // path. A report that lacks them, for instance after a failure, leaves the remembered
        // progress in place.
        const bool other = (!key.empty() && key != old.source_key) ||
                           (!generation.empty() && generation != old.source_generation) ||
                           (supported_format(format) && format != old.format);
        if (other) {
            progress_.erase(it->second);
            progress_index_.erase(it);
        } else {
            remembered = old;
        }
    }
    const bool known = !key.empty() && !generation.empty() && supported_format(format);
    json progress_at = nullptr;
    // An earlier time is carried over only when key, generation and format all match. At least one
    // callback for a fully identified source replaces it with the current time; either way the
    // path moves to the back of the progress list.
    if (remembered && remembered->source_key == key && remembered->source_generation == generation &&
        remembered->format == format) {
        progress_at = remembered->at;
    }
    const json calls = report.value("callback_count", json(0));
    if (known && calls.is_number_integer() && calls.get<int64_t>() >= 1) progress_at = clock_();
    if (progress_at.is_string()) remember_progress(path, {key, generation, format, progress_at.get<std::string>()});

    Source source;
    source.cycle = cycle_;
    source.source_key = key;
    source.source_generation = generation;
    source.format = format;
    source.checked_at = clock_();
    source.progress_at = progress_at;
    source.offset = safe_count(report.value("offset", json()));
    source.remaining_bytes = safe_count(report.value("remaining_bytes", json()));
    source.pending_bytes = safe_count(report.value("pending_bytes", json()));
    // Comparing with true makes a missing or non-boolean value count as false instead of throwing.
    source.has_more = report.value("has_more", json()) == true;
    source.blocked = report.value("blocked", json()) == true;
    source.issue = report_issue(report);
    sources_[path] = std::move(source);
    observed_.insert(path);
    counter_ += 1;
}

void CaptureHealth::root_done(const HealthTicket& ticket, const std::string& folder, const std::string& state,
                              const json& issue) {
    // Tested before the ticket, so an unknown state throws even when the turn is stale.
    if (state != "complete" && state != "capped" && state != "error") throw core::ValueError("Unknown source scan outcome");
    std::lock_guard guard(lock_);
    if (!current(ticket)) return;
    root_results_[import_capture::normalized_absolute(folder)] = {
        state, issue.is_string() ? clean_issue(issue.get<std::string>()) : json(nullptr)};
    counter_ += 1;
}

void CaptureHealth::finish(const HealthTicket& ticket) {
    std::lock_guard guard(lock_);
    if (!current(ticket)) return;
    // Entries not observed this turn already have an older cycle number and are ignored by table,
    // so this keeps the map from growing rather than changing an answer.
    std::erase_if(sources_, [this](const auto& entry) { return !observed_.count(entry.first); });
    counter_ += 1;
}

std::string CaptureHealth::revision(const std::string& epoch) {
    std::lock_guard guard(lock_);
    // run_id_ keeps equal counter values from two instances apart, as the counter starts at 0 in
    // each. table calls this with lock_ held, which is why the mutex is recursive.
    return epoch + ":" + run_id_ + ":" + std::to_string(counter_);
}

json CaptureHealth::table(const json& receipt, const std::string& epoch, const std::string& dataset) {
    std::lock_guard guard(lock_);
    json out = {{"version", 1},         {"state", "historical_only"}, {"source_key", nullptr},
                {"source_generation", nullptr}, {"checked_at", nullptr}, {"progress_at", nullptr},
                {"offset", nullptr},    {"remaining_bytes", nullptr},  {"pending_bytes", nullptr},
                {"issue", nullptr},     {"revision", revision(epoch)}, {"live", false}};
    const std::string path = receipt.is_object() ? text_of(receipt, "path_key") : std::string();
    const std::string key = receipt.is_object() ? text_of(receipt, "source_key") : std::string();
    const std::string generation = receipt.is_object() ? text_of(receipt, "source_generation") : std::string();
    // Without a user dataset and a full receipt there is nothing to match, so the
    // "historical_only" defaults go out unchanged.
    if (dataset != "user" || path.empty() || key.empty() || generation.empty()) return out;
    out["source_key"] = key;
    out["source_generation"] = generation;
    std::vector<std::string> roots;
    for (const auto& root : roots_)
        if (capture_discovery::contains(root, path)) roots.push_back(root);
    if (roots.empty() || !enabled_) {
        out["state"] = "disabled";
        return out;
    }
    // An empty optional does not equal false: a worker that has not been reported yet is not
    // treated as stopped.
    if (worker_running_ == false) {
        out["state"] = "error";
        out["issue"] = WORKER_STOPPED_ISSUE;
        return out;
    }
    if (const auto it = sources_.find(path); it != sources_.end() && it->second.cycle == cycle_) {
        const Source& source = it->second;
        // An empty observed generation is no mismatch. A different one keeps "historical_only" and
        // adds only the issue, so figures of the new file are not shown for the old table.
        if (!source.source_generation.empty() && source.source_generation != generation) {
            out["issue"] = REPLACED_ISSUE;
            return out;
        }
        if (!source.source_key.empty() && source.source_key != key) return out;
        out["checked_at"] = source.checked_at;
        out["progress_at"] = source.progress_at;
        out["offset"] = source.offset;
        out["remaining_bytes"] = source.remaining_bytes;
        out["pending_bytes"] = source.pending_bytes;
        out["issue"] = source.issue;
        // The first match wins, so an issue hides a backlog. With has_more false, remaining_bytes
        // 0 and pending_bytes 120, a "pokerstars" source is "pending" but a "json" one is "idle".
        if (!source.issue.is_null() || source.blocked) {
            out["state"] = "error";
        } else if (source.source_generation.empty() || !supported_format(source.format)) {
            out["state"] = "checking";
        } else if (source.has_more || positive(source.remaining_bytes)) {
            out["state"] = "backlog";
        } else if (source.format == "pokerstars" && positive(source.pending_bytes)) {
            out["state"] = "pending";
        } else {
            out["state"] = "idle";
        }
        return out;
    }
    // Reached when this cycle has no observation of the file. Watched roots may be nested, so
    // several can contain it. An error with an issue wins whatever the order, as "complete" is
    // acted on only after the loop; a completed root without the file means it was not found.
    bool complete = false;
    for (const auto& root : roots) {
        const auto result = root_results_.find(root);
        if (result == root_results_.end()) continue;
        if (result->second.state == "error" && !result->second.issue.is_null()) {
            out["state"] = "error";
            out["issue"] = result->second.issue;
            return out;
        }
        complete = complete || result->second.state == "complete";
    }
    if (complete) {
        out["state"] = "error";
        out["issue"] = NOT_FOUND_ISSUE;
    } else {
        out["state"] = "checking";
    }
    return out;
}

}  // namespace qm::capture_health
