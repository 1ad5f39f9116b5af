#pragma once
// Reads one watched hand-history file at a time while the poker client
// appends to it: from the file's durable cursor to the end observed in this
// scan, in bounded chunks, handing each record to an import callback and
// moving the cursor only after that import returned. The path is re-checked
// at every step and never trusted twice; the cursor keeps byte positions
// and short fingerprints of the file, never the consumed text.

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/intake/rooted_files.hpp"
#include "quill_mark/storage/import/capture_revisions.hpp"

namespace qm::database {
class Database;
}

namespace qm::capture_reader {

inline constexpr int64_t STATE_VERSION = 2;
inline constexpr std::size_t MAX_MESSAGES = 50;
inline constexpr const char* LIMIT_NOTICE =
    "Open capture revision limit reached; this hand stays pending until its next record boundary.";

using rooted_files::RootObservation;
using rooted_files::root_observation;

// One call of the import callback. The callback must have accepted the text
// durably before it returns the store's import result (an object).
struct ImportCall {
    std::string text;
    std::string filename;
    bool provisional = false;
    nlohmann::json selection;       // null without a selection
    nlohmann::json capture_source;  // null without source context
    std::optional<capture_revisions::CaptureFrame> frame;
};
using ImportCallback = std::function<nlohmann::json(const ImportCall&)>;

// The store's import of one call, as a callback gives it: its result as an
// object.
nlohmann::json import_into(database::Database& store, const ImportCall& call);

// Durable cursors: load returns the stored cursor or null; save stores one
// durably before it returns.
using LoadState = std::function<nlohmann::json(const std::string& path_key)>;
using SaveState = std::function<void(const std::string& path_key, const nlohmann::json& cursor)>;

struct Limits {
    int64_t chunk_bytes = 65536;
    int64_t max_hand_bytes = 2097152;
    int64_t max_scan_bytes = 8388608;
    int64_t json_limit = 16777216;
    int64_t fingerprint_bytes = 4096;
    int64_t max_cached_cursors = 2048;
    bool reconcile_eof = false;
};

struct ScanOptions {
    bool include_source_context = false;
    nlohmann::json selection;  // a source selection or null
    std::optional<RootObservation> root;
    nlohmann::json review_fingerprint;  // null or 64 lowercase hex
};

// Whether a cursor keeps every rule of the durable format for a reader with
// this fingerprint window.
bool valid_cursor(const nlohmann::json& cursor, int64_t fingerprint_bytes);

class CaptureReader {
public:
    CaptureReader(LoadState load_state, SaveState save_state, Limits limits = {});

    // One scan of one file; returns the capture report.
    nlohmann::json scan(const std::string& path, const ImportCallback& import_text, const ScanOptions& options = {});

    // True only when the file is proved absent below the observed root.
    bool rooted_source_absent(const std::string& path, const RootObservation& observation);

    const Limits& limits() const { return limits_; }

    // The scan's access to the cursor cache (copies in and out).
    nlohmann::json load_cursor(const std::string& key);
    void save_cursor(const std::string& key, const nlohmann::json& cursor);

private:
    LoadState load_state_;
    SaveState save_state_;
    Limits limits_;
    std::recursive_mutex lock_;
    // Least recently used first.
    std::list<std::pair<std::string, nlohmann::json>> cache_;
    std::unordered_map<std::string, std::list<std::pair<std::string, nlohmann::json>>::iterator> index_;
};

}  // namespace qm::capture_reader
