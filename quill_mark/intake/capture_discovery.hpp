#pragma once
// Finds candidate history files below the watched roots in bounded batches
// that resume where the last one stopped. The roots take turns entry by
// entry; only the top directory of each root's walk is open, and a walk
// position is never an import cursor. Only a walk that began and ended in
// one batch, cleanly and without reopening a parent, proves that a root
// holds nothing more ("complete").

#include <dirent.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quill_mark/intake/rooted_files.hpp"

namespace qm::capture_discovery {

inline constexpr std::size_t MAX_ROOTS = 20;
inline constexpr std::size_t MAX_DEPTH = 64;
inline constexpr std::size_t MAX_ROOT_MESSAGES = 3;
inline constexpr std::size_t MAX_MESSAGE_CHARS = 1000;

using rooted_files::RootObservation;

struct RootOutcome {
    std::string state;  // "complete", "capped" or "error"
    std::optional<std::string> message;
    bool operator==(const RootOutcome&) const = default;
};

struct DiscoveryBatch {
    int64_t generation = 0;
    std::vector<std::pair<std::string, std::string>> paths;  // root, file path
    std::map<std::string, RootObservation> root_observations;
    std::map<std::string, RootOutcome> outcomes;
    int64_t steps = 0;
    bool partial = false;
    int64_t deferred_roots = 0;
};

// The first `limit` characters (code points) of UTF-8 text.
std::string clip(std::string_view text, std::size_t limit);

// True when `path` is `root` or lies below it, component-wise.
bool contains(const std::string& root, const std::string& path);
// Number of path components.
std::size_t depth_of(const std::string& path);

class CaptureDiscovery {
public:
    CaptureDiscovery();
    ~CaptureDiscovery();
    CaptureDiscovery(const CaptureDiscovery&) = delete;
    CaptureDiscovery& operator=(const CaptureDiscovery&) = delete;

    void reset(const std::vector<std::string>& roots, int64_t generation);
    void close();
    DiscoveryBatch batch(int64_t file_limit, int64_t entry_limit, const std::function<bool()>& cancelled = {});

    int64_t generation();
    // Diagnostics: frames with an open listing, and frames kept.
    int64_t open_directories();
    int64_t retained_frames();

    struct Walker;

private:
    RootOutcome outcome(const std::string& root) const;

    std::recursive_mutex lock_;
    std::vector<std::string> roots_;
    int64_t generation_ = 0;
    std::map<std::string, std::unique_ptr<Walker>> walkers_;
    std::map<std::string, std::vector<std::string>> errors_;
    std::map<std::string, std::string> availability_;
    std::size_t position_ = 0;
    int64_t batch_counter_ = 0;
};

}  // namespace qm::capture_discovery
