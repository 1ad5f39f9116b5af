#pragma once
// The support summary "quillmark.support": an allowlisted document of named
// counters, versions and flags read from one snapshot plus the capture
// summary taken from the folder watcher at admission, and the process-local
// store of reviewed previews whose exact bytes the user may download.
// Nothing here ever copies a path, name, hand text, time stamp or epoch.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/sqlite.hpp"

namespace qm::support_report {

inline constexpr const char* FORMAT = "quillmark.support";
inline constexpr const char* DOWNLOAD_NAME = "quillmark-support.json";

// A refusal of the previews, with the HTTP status it is answered with.
class SupportReportError : public core::ValueError {
public:
    SupportReportError(const std::string& message, int status) : core::ValueError(message), status_(status) {}
    int status() const noexcept { return status_; }

private:
    int status_;
};

// Whether this executable is a packaged build; the application states it
// once at start (a source build otherwise).
void set_packaged_build(bool packaged);

// The capture summary of a watcher state() record, taken at admission.
// Raises core::ValueError "Choose a supported report database" for a
// dataset other than "user" and "demo". "demo" never reads the state.
nlohmann::ordered_json capture_summary(const nlohmann::json& watch_state, const std::string& dataset);

// The document over the caller's read snapshot; `check` runs between the
// steps and stops the work by raising.
nlohmann::ordered_json build_report(core::Connection& db, const std::string& dataset,
                                    const nlohmann::json& captured = nullptr,
                                    const std::function<void()>& check = {});

// Refuses a request with any control but expected_dataset and
// expected_database_epoch ("Support report accepts only dataset context
// controls").
void require_context_controls(const nlohmann::json& request);

// The reviewed text: two-space indentation, ": " after names, non-ASCII
// characters as themselves, one final line feed.
std::string preview_text(const nlohmann::ordered_json& document);

// The database context a preview belongs to; every part must match again
// for the download.
struct ContextIdentity {
    const void* store = nullptr;
    std::string dataset;
    int64_t selection_generation = 0;
    std::string database_epoch;
    int64_t report_lifecycle_generation = 0;
    bool operator==(const ContextIdentity&) const = default;
};

class SupportReportPreviews {
public:
    using Clock = std::chrono::steady_clock;
    // Refuses limits outside (0, 600] seconds, 1..32 entries and 1..1 MiB
    // ("Invalid support preview limits").
    explicit SupportReportPreviews(double ttl_seconds = 600, int max_entries = 32, int64_t max_bytes = 1048576);

    // Keeps the document's preview bytes for the identity; returns
    // {download_id, preview_text, expires_in_seconds}.
    nlohmann::ordered_json issue(const nlohmann::ordered_json& document, const ContextIdentity& identity);
    // The reviewed bytes of a kept preview of the same identity.
    std::string resolve(const nlohmann::json& download_id, const ContextIdentity& identity);

private:
    struct Entry {
        std::string id;
        Clock::time_point expires;
        ContextIdentity identity;
        std::string bytes;
    };
    void drop_expired_locked(Clock::time_point now);
    void drop_oldest_locked();

    const std::chrono::duration<double> ttl_;
    const int max_entries_;
    const int64_t max_bytes_;
    std::recursive_mutex lock_;
    std::list<Entry> entries_;  // insertion order
    std::map<std::string, std::list<Entry>::iterator> by_id_;
    int64_t total_bytes_ = 0;
};

}  // namespace qm::support_report
