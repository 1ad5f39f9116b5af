/*
 * Walks a set of history folders in small budgeted batches and returns the paths of supported
 * capture files. Each batch call takes single directory entries from the roots in turn, and a
 * Walker per root keeps its stack of frames between calls, so a long walk resumes where it
 * stopped. Messages and availability errors are kept per root and turned into its outcome. A root
 * is reported "complete" only when one batch walked it from start to end without messages,
 * reopened directories or a change of identity. Public calls share this state under `lock_`.
 */
#include "quill_mark/intake/capture_discovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/text.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/storage/import/import_capture.hpp"

namespace qm::capture_discovery {

namespace {

// O_NOFOLLOW with O_DIRECTORY makes the open fail if the last path component has become a link or
// another kind of file since it was inspected.
constexpr int DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
constexpr const char* SUFFIXES[] = {".txt", ".json", ".hh"};

struct OsError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Takes the error number as an argument so that it is captured before the string building below
// can change errno.
[[noreturn]] void fail(int error, const std::string& name) {
    throw OsError("[Errno " + std::to_string(error) + "] " + std::strerror(error) + ": " + core::quote_text(name));
}

std::string cleaned(std::string text) {
    // File names and system texts end up in these messages; embedded NUL characters become spaces
    // before the length is capped.
    std::replace(text.begin(), text.end(), '\0', ' ');
    return clip(text, MAX_MESSAGE_CHARS);
}

bool supported_name(std::string_view name) {
    std::string lower(name);
    // Matching ignores case, so "HAND.TXT" is accepted. The lambda takes unsigned char because
    // std::tolower is undefined for negative values.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::any_of(std::begin(SUFFIXES), std::end(SUFFIXES),
                       [&](const char* suffix) { return lower.ends_with(suffix); });
}

std::string joined(const std::string& directory, std::string_view name) {
    std::string path;
    path.reserve(directory.size() + 1 + name.size());
    path += directory;
    if (directory != "/") path += '/';
    path += name;
    return path;
}

using Identity = std::pair<int64_t, int64_t>;

}  // namespace

// The limit counts UTF-8 sequences, not bytes, so a cut does not split a character. Advancing by
// at least 1 guarantees progress where the helper reports a length of 0.
std::string clip(std::string_view text, std::size_t limit) {
    std::size_t pos = 0;
    for (std::size_t n = 0; n < limit && pos < text.size(); ++n)
        pos += std::max<std::size_t>(1, core::utf8_sequence_length(text, pos));
    return std::string(text.substr(0, pos));
}

// The separator check keeps siblings apart: "/h/a" contains "/h/a/x" but not "/h/ab". The root "/"
// needs its own case because it already ends in the separator.
bool contains(const std::string& root, const std::string& path) {
    if (path == root) return true;
    if (root == "/") return path.starts_with('/');
    return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

// Counts separators, so "/a/b" gives 2 and "/a" gives 1; the correction brings "/" down to 0,
// above its children.
std::size_t depth_of(const std::string& path) {
    return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) - (path == "/" ? 1 : 0);
}

// One directory on the walk's stack. `consumed` counts the entries already handled and `skip`
// those still to be passed over after reopening. There is no destructor, which lets the vector
// move frames freely but means close() must run before a frame is discarded.
struct Frame {
    std::string path;
    int64_t consumed = 0;
    int64_t skip = 0;
    DIR* listing = nullptr;  // owns its descriptor

    void close() {
        if (listing != nullptr) ::closedir(listing);
        listing = nullptr;
    }
};

struct CaptureDiscovery::Walker {
    std::string root;
    std::set<std::string> excluded;
    // Number of the batch that created this walker; batch compares it at the end to see whether
    // the whole walk fitted into one call.
    int64_t began = 0;
    // Set once a partly read directory is opened again. Its position is restored only by counting
    // entries, which cannot prove that none was missed, so such a walk never ends as "complete".
    bool reopened = false;
    std::optional<Identity> identity;
    std::vector<Frame> frames;
    std::vector<std::string> messages;

    ~Walker() {
        for (auto& frame : frames) frame.close();
    }

    void note(const std::string& message) {
        if (messages.size() < MAX_ROOT_MESSAGES) messages.push_back(cleaned(message));
    }

    // The root's status without following a link; its identity must not
    // change while this walk lives.
    void check_root() {
        struct stat status {};
        if (::lstat(root.c_str(), &status) != 0) fail(errno, root);
        if (!S_ISDIR(status.st_mode)) throw OsError("History root is no longer a regular directory: " + root);
        const Identity seen{static_cast<int64_t>(status.st_dev), static_cast<int64_t>(status.st_ino)};
        // The device and inode pair identifies the directory itself, so another one put at the
        // same path is noticed even though the name is unchanged.
        if (identity && *identity != seen) throw OsError("History root was replaced during discovery: " + root);
        identity = seen;
    }

    void open(Frame& frame) {
        if (frame.consumed > 0) reopened = true;
        int fd = ::open(root.c_str(), DIRECTORY_FLAGS);
        if (fd < 0) fail(errno, root);
        try {
            struct stat status {};
            if (::fstat(fd, &status) != 0) fail(errno, root);
            // Compares the opened descriptor with the identity from check_root, closing the gap
            // between the lstat by name and the open.
            if (!identity || Identity{static_cast<int64_t>(status.st_dev), static_cast<int64_t>(status.st_ino)} !=
                                 *identity) {
                throw OsError("History root changed while opening discovery: " + root);
            }
            // Descends one component at a time from the verified root, so a link at any level
            // below it makes the open fail. For root "/h" and path "/h/a/b" the part walked is
            // "/a/b"; for root "/" the whole path is used.
            for (const auto& part : rooted_files::components_of(frame.path.substr(root == "/" ? 0 : root.size()))) {
                const int child = ::openat(fd, part.c_str(), DIRECTORY_FLAGS);
                if (child < 0) fail(errno, part);
                ::close(fd);
                fd = child;
            }
            // On success the stream owns the descriptor and closedir releases it. Until then it is
            // a bare descriptor that the catch block must close.
            frame.listing = ::fdopendir(fd);
            if (frame.listing == nullptr) fail(errno, frame.path);
        } catch (...) {
            ::close(fd);
            throw;
        }
        frame.skip = frame.consumed;
    }

    void drop_top() {
        frames.back().close();
        frames.pop_back();
    }

    // One entry of the top frame; a supported regular file is returned.
    std::optional<std::string> step() {
        if (frames.empty()) return std::nullopt;
        Frame& top = frames.back();
        dirent* entry = nullptr;
        try {
            // Directories are opened only when they reach the top. As a parent is closed before
            // its child is pushed, a walker holds at most one open listing, however deep it is.
            if (top.listing == nullptr) open(top);
            do {
                // readdir returns null both at the end and on failure; only errno, cleared
                // beforehand, tells them apart.
                errno = 0;
                entry = ::readdir(top.listing);
            } while (entry != nullptr && (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0));
            if (entry == nullptr && errno != 0) fail(errno, top.path);
        } catch (const std::exception& error) {
            note("History discovery failed for " + top.path + ": " + error.what());
            // A failure gives up this directory alone, and the walk goes on with its parent. The
            // note keeps the root from being reported as complete.
            drop_top();
            return std::nullopt;
        }
        if (entry == nullptr) {
            drop_top();
            return std::nullopt;
        }
        // Passing over an entry handled earlier takes a whole step, so resuming a large directory
        // also counts against the entry budget.
        if (top.skip > 0) {
            top.skip -= 1;
            return std::nullopt;
        }
        // Counted before inspection, so an entry that fails or is descended into is not tried
        // again when the directory is reopened.
        top.consumed += 1;
        const std::string path = joined(top.path, entry->d_name);
        struct stat status {};
        if (::fstatat(::dirfd(top.listing), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            const int error = errno;
            note("History discovery could not inspect " + path + ": [Errno " + std::to_string(error) + "] " +
                 std::strerror(error) + ": " + core::quote_text(path));
            return std::nullopt;
        }
        // Links are passed over without a note, so they neither lead outside the root nor affect
        // its outcome.
        if (S_ISLNK(status.st_mode)) return std::nullopt;
        if (S_ISDIR(status.st_mode)) {
            // Another chosen root lies here; its own walker covers it, and descending as well
            // would report its files twice.
            if (excluded.count(path)) return std::nullopt;
            // The root's frame is included in the size, so directories up to MAX_DEPTH levels
            // below the root are still entered.
            if (frames.size() > MAX_DEPTH) {
                note("History discovery nesting exceeds " + std::to_string(MAX_DEPTH) + " levels at " + path +
                     "; choose a shallower history folder");
                return std::nullopt;
            }
            top.close();
            // The push may reallocate the vector, so `top` must not be used after it.
            frames.push_back(Frame{path});
            return std::nullopt;
        }
        if (S_ISREG(status.st_mode) && supported_name(entry->d_name)) return path;
        return std::nullopt;
    }
};

CaptureDiscovery::CaptureDiscovery() = default;
CaptureDiscovery::~CaptureDiscovery() = default;

void CaptureDiscovery::reset(const std::vector<std::string>& roots, int64_t generation) {
    std::vector<std::string> unique;
    for (const auto& root : roots) {
        // Duplicates are judged after normalisation, so two spellings that normalise alike count
        // as one root. The checks run before any state is touched, leaving the old walks intact if
        // they throw.
        std::string absolute = import_capture::normalized_absolute(root);
        if (std::find(unique.begin(), unique.end(), absolute) == unique.end()) unique.push_back(std::move(absolute));
    }
    if (unique.size() > MAX_ROOTS) throw core::ValueError("Choose at most 20 history folders");
    std::lock_guard guard(lock_);
    // Destroying the walkers closes their open directories.
    walkers_.clear();
    errors_.clear();
    availability_.clear();
    roots_ = std::move(unique);
    position_ = 0;
    generation_ = generation;
}

void CaptureDiscovery::close() {
    std::lock_guard guard(lock_);
    reset({}, generation_ + 1);
}

int64_t CaptureDiscovery::generation() {
    std::lock_guard guard(lock_);
    return generation_;
}

int64_t CaptureDiscovery::open_directories() {
    std::lock_guard guard(lock_);
    int64_t count = 0;
    for (const auto& [root, walker] : walkers_)
        for (const auto& frame : walker->frames) count += frame.listing != nullptr ? 1 : 0;
    return count;
}

int64_t CaptureDiscovery::retained_frames() {
    std::lock_guard guard(lock_);
    int64_t count = 0;
    for (const auto& [root, walker] : walkers_) count += static_cast<int64_t>(walker->frames.size());
    return count;
}

RootOutcome CaptureDiscovery::outcome(const std::string& root) const {
    std::vector<std::string> messages;
    // The availability message goes first so that it survives the cap on messages. With no
    // messages the answer is "capped", meaning not proven complete; only batch raises it to
    // "complete".
    if (const auto it = availability_.find(root); it != availability_.end()) messages.push_back(it->second);
    if (const auto it = errors_.find(root); it != errors_.end())
        messages.insert(messages.end(), it->second.begin(), it->second.end());
    if (messages.empty()) return {"capped", std::nullopt};
    std::string text;
    for (std::size_t i = 0; i < std::min<std::size_t>(messages.size(), MAX_ROOT_MESSAGES); ++i)
        text += (i ? "; " : "") + messages[i];
    return {"error", text};
}

DiscoveryBatch CaptureDiscovery::batch(int64_t file_limit, int64_t entry_limit, const std::function<bool()>& cancelled) {
    if (file_limit < 1 || entry_limit < 1) throw core::ValueError("Discovery budgets must be positive integers");
    std::lock_guard guard(lock_);
    batch_counter_ += 1;
    DiscoveryBatch out;
    out.generation = generation_;
    // Roots that get no turn in this batch still appear, with the state left by earlier calls.
    for (const auto& root : roots_) out.outcomes[root] = outcome(root);
    std::set<std::string> finished;
    std::set<std::string> checked;
    const std::size_t count = roots_.size();
    while (count > 0 && out.steps < entry_limit && static_cast<int64_t>(out.paths.size()) < file_limit &&
           !(cancelled && cancelled())) {
        std::optional<std::size_t> chosen;
        // Round-robin search for an unfinished root. With three roots, `position_` 2 and root 2
        // finished, it tries 2, then picks 0 and sets `position_` to 1. The position outlives the
        // call, so small budgets do not keep favouring the first root.
        for (std::size_t i = 0; i < count && !chosen; ++i) {
            const std::size_t index = (position_ + i) % count;
            if (!finished.count(roots_[index])) chosen = index;
        }
        if (!chosen) break;
        position_ = (*chosen + 1) % count;
        const std::string& root = roots_[*chosen];
        auto& walker = walkers_[root];
        if (!walker) {
            walker = std::make_unique<Walker>();
            walker->root = root;
            for (const auto& other : roots_)
                if (other != root) walker->excluded.insert(other);
            walker->began = batch_counter_;
            walker->frames.push_back(Frame{root});
        }
        // The root is checked once per batch before its first step, which catches a replacement
        // made between calls and sets the identity that open and the observations rely on.
        if (checked.insert(root).second) {
            try {
                walker->check_root();
            } catch (const std::exception& error) {
                // A failed check costs a step too. The walker is dropped, so the next batch starts
                // this root from the beginning.
                out.steps += 1;
                availability_[root] = cleaned(std::string("History root unavailable: ") + error.what());
                errors_[root] = walker->messages;
                out.outcomes[root] = outcome(root);
                finished.insert(root);
                walkers_.erase(root);
                continue;
            }
        }
        out.steps += 1;
        if (auto path = walker->step()) {
            out.paths.emplace_back(root, std::move(*path));
            out.root_observations[root] = RootObservation{root, walker->identity->first, walker->identity->second};
        }
        const bool ended = walker->frames.empty();
        if (ended) {
            try {
                // Checks the root again at the end, since a folder swapped during the walk would
                // make the result describe a different directory. An earlier availability error is
                // cleared only here, after a full walk.
                walker->check_root();
                availability_.erase(root);
            } catch (const std::exception& error) {
                availability_[root] =
                    cleaned(std::string("History root changed before discovery completed: ") + error.what());
            }
        }
        errors_[root] = walker->messages;
        out.outcomes[root] = outcome(root);
        if (ended) {
            finished.insert(root);
            if (walker->messages.empty() && !walker->reopened) {
                errors_.erase(root);
                RootOutcome result = outcome(root);
                // A walk spread over several batches stays "capped", because entries may have
                // changed between the calls.
                if (result.state != "error" && walker->began == batch_counter_) result = {"complete", std::nullopt};
                out.outcomes[root] = result;
            }
            walkers_.erase(root);
        }
    }
    // An outer root proves nothing while a root inside it is unfinished.
    std::vector<std::string> by_depth = roots_;
    // Deepest roots come first, so the states of roots inside an outer one are settled before it
    // is judged. With "/h" and "/h/a" both chosen, "/h" falls back to "capped" if "/h/a" is not
    // complete.
    std::stable_sort(by_depth.begin(), by_depth.end(),
                     [](const std::string& a, const std::string& b) { return depth_of(a) > depth_of(b); });
    for (const auto& root : by_depth) {
        if (out.outcomes[root].state != "complete") continue;
        for (const auto& inner : roots_) {
            if (inner != root && contains(root, inner) && out.outcomes[inner].state != "complete") {
                out.outcomes[root] = {"capped", std::nullopt};
                break;
            }
        }
    }
    // Roots in error count as deferred as well, so `partial` is false only when every root is
    // complete or there are none.
    for (const auto& [root, result] : out.outcomes) out.deferred_roots += result.state != "complete" ? 1 : 0;
    out.partial = out.deferred_roots > 0;
    return out;
}

}  // namespace qm::capture_discovery
