/*
 * Keeps the paths a capture scan may try, together with what discovery reported for each root. A
 * scan feeds in a discovery batch, opens a Turn, draws work with next_work until none comes back
 * or its own budget ends, and returns attempted work through remember. The caller holds the Turn
 * between those calls, while the two pools stay here from one turn to the next. Both feed and
 * outcomes take the health ticket of the scan that asks.
 */
#pragma once
// Which files one capture turn attempts: a pending queue of newly
// discovered paths and a known pool of attempted files rechecked oldest
// first, mixed so that neither starves the other. Touches no file; the
// watcher serializes every call.

#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "quill_mark/intake/capture_discovery.hpp"
#include "quill_mark/intake/capture_health.hpp"

namespace qm::capture_schedule {

using capture_discovery::DiscoveryBatch;
using capture_discovery::RootObservation;
using capture_discovery::RootOutcome;
using capture_health::HealthTicket;

struct SourceWork {
    std::string folder;
    std::string path;
    RootObservation observation;
};
SourceWork source_work(std::string folder, std::string path, std::optional<RootObservation> observation);

class CaptureSchedule {
public:
    enum class Pool { Known, Pending };
    struct Turn {
        int64_t epoch = 0;
        int64_t number = 0;
        int64_t remaining = 0;
        std::list<std::string> snapshot;
        std::set<std::string> handed;
        Pool next = Pool::Known;
        int64_t quota[2] = {0, 0};
        int64_t used[2] = {0, 0};
    };

    explicit CaptureSchedule(int64_t max_sources = 2000, int64_t max_pending = 2000);

    void reset();
    int64_t pending_count() const { return static_cast<int64_t>(pending_.size()); }
    int64_t known_count() const { return static_cast<int64_t>(known_.size()); }
    void feed(const DiscoveryBatch& batch, const HealthTicket& ticket);
    Turn begin_turn(int64_t file_limit);
    std::optional<SourceWork> next_work(Turn& turn);
    std::optional<SourceWork> remember(const SourceWork& work);
    std::optional<SourceWork> discard(const std::string& path);
    std::optional<SourceWork> get_known(const std::string& path) const;
    std::vector<std::string> known_paths() const;
    std::map<std::string, RootOutcome> outcomes(const HealthTicket& ticket) const;

private:
    // Insertion-ordered path to work.
    struct Pool_ {
        std::list<SourceWork> order;
        // Maps a path to its node in order, so a lookup needs no walk, and erasing one list node
        // leaves the other iterators valid. A copied Pool_ would carry iterators into the source's
        // list, so do not copy a schedule.
        std::unordered_map<std::string, std::list<SourceWork>::iterator> index;
        std::size_t size() const { return order.size(); }
        bool has(const std::string& path) const { return index.count(path) > 0; }
        void push_back(const SourceWork& work);
        void move_to_back(const std::string& path);
        std::optional<SourceWork> erase(const std::string& path);
        // Both containers must empty together: an index entry that outlived its node would dangle.
        void clear() {
            order.clear();
            index.clear();
        }
    };

    int64_t max_sources_;
    int64_t max_pending_;
    Pool_ known_;
    Pool_ pending_;
    std::map<std::string, RootOutcome> outcomes_;
    std::optional<HealthTicket> fed_ticket_;
    Pool first_ = Pool::Known;
    int64_t epoch_ = 0;
    int64_t turn_ = 0;
};

}  // namespace qm::capture_schedule
