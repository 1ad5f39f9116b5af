/*
 * Decides which source files to work on next, sharing each turn between files already known and
 * files newly discovered. A discovery batch is fed into the pending queue, begin_turn fixes a
 * budget and a snapshot of known paths, and next_work hands out work until the budget or both
 * pools run dry. The caller moves a file into the known pool with remember or drops it with
 * discard. Another batch is refused until pending work is drained, and outcomes reports a root as
 * complete only once its pending work is gone.
 */
#include "quill_mark/intake/capture_schedule.hpp"

#include <algorithm>

#include "quill_mark/core/errors.hpp"

namespace qm::capture_schedule {

using core::ValueError;

namespace {

bool plain_text(const std::string& text) { return !text.empty() && text.find('\0') == std::string::npos; }

// The result indexes Turn::quota and Turn::used, so begin_turn must fill the quotas in this same
// order.
int index_of(CaptureSchedule::Pool pool) { return pool == CaptureSchedule::Pool::Known ? 0 : 1; }

CaptureSchedule::Pool other(CaptureSchedule::Pool pool) {
    return pool == CaptureSchedule::Pool::Known ? CaptureSchedule::Pool::Pending : CaptureSchedule::Pool::Known;
}

}  // namespace

// feed relies on this throw to reject a path whose root has no observation.
SourceWork source_work(std::string folder, std::string path, std::optional<RootObservation> observation) {
    if (!plain_text(folder) || !plain_text(path) || !observation) {
        throw ValueError("Source work needs folder, path, and root observation");
    }
    return {std::move(folder), std::move(path), std::move(*observation)};
}

// The path must not be in the pool yet: a second push would leave two list entries with the index
// naming just the later one. feed and remember check first.
void CaptureSchedule::Pool_::push_back(const SourceWork& work) {
    order.push_back(work);
    index[work.path] = std::prev(order.end());
}

// Splicing relinks the node without copying it, so the iterator held in index stays valid.
void CaptureSchedule::Pool_::move_to_back(const std::string& path) {
    const auto it = index.find(path);
    if (it != index.end()) order.splice(order.end(), order, it->second);
}

// The path argument may refer to the string inside the entry being removed, as it does when
// remember evicts, so it is not read after the lookup.
std::optional<SourceWork> CaptureSchedule::Pool_::erase(const std::string& path) {
    const auto it = index.find(path);
    if (it == index.end()) return std::nullopt;
    SourceWork work = std::move(*it->second);
    order.erase(it->second);
    index.erase(it);
    return work;
}

CaptureSchedule::CaptureSchedule(int64_t max_sources, int64_t max_pending)
    : max_sources_(max_sources), max_pending_(max_pending) {
    if (max_sources < 1) throw ValueError("Known source limit must be a positive integer");
    if (max_pending < 1) throw ValueError("Pending source limit must be a positive integer");
}

// Advancing the epoch makes next_work return nothing for a Turn begun earlier.
void CaptureSchedule::reset() {
    epoch_ += 1;
    turn_ += 1;
    known_.clear();
    pending_.clear();
    outcomes_.clear();
    fed_ticket_.reset();
    first_ = Pool::Known;
}

// Validation runs against a local queue, so a rejected batch leaves the schedule as it was.
void CaptureSchedule::feed(const DiscoveryBatch& batch, const HealthTicket& ticket) {
    if (pending_.size() > 0) throw ValueError("Finish pending discovery work before feeding another batch");
    if (static_cast<int64_t>(batch.paths.size()) > max_pending_) {
        throw ValueError("Discovery batch exceeds the pending source limit");
    }
    for (const auto& [root, outcome] : batch.outcomes) {
        const bool state = outcome.state == "complete" || outcome.state == "capped" || outcome.state == "error";
        if (!plain_text(root) || !state) throw ValueError("Invalid discovery root outcome");
    }
    Pool_ queue;
    for (const auto& [root, path] : batch.paths) {
        if (!plain_text(root) || !plain_text(path)) throw ValueError("Invalid discovery source path");
        if (!batch.outcomes.count(root)) throw ValueError("Discovery source must name an observed root");
        if (queue.has(path)) throw ValueError("Discovery batch contains a duplicate source path");
        const auto observation = batch.root_observations.find(root);
        queue.push_back(source_work(root, path,
                                    observation == batch.root_observations.end()
                                        ? std::nullopt
                                        : std::optional<RootObservation>(observation->second)));
    }
    // Known entries take the new observation in place and keep their position. next_work can then
    // serve the known entry and drop its pending twin without losing the update.
    for (const auto& work : queue.order) {
        if (const auto known = known_.index.find(work.path); known != known_.index.end()) *known->second = work;
    }
    // The queue must be moved, not copied, because index holds iterators into the nodes of order.
    pending_ = std::move(queue);
    outcomes_ = batch.outcomes;
    fed_ticket_ = ticket;
}

CaptureSchedule::Turn CaptureSchedule::begin_turn(int64_t file_limit) {
    if (file_limit < 1) throw ValueError("Capture file limit must be a positive integer");
    turn_ += 1;
    Turn turn;
    turn.epoch = epoch_;
    turn.number = turn_;
    turn.remaining = file_limit;
    // Paths remembered later in this turn are not in the snapshot, so they wait for a later one.
    for (const auto& work : known_.order) turn.snapshot.push_back(work.path);
    const bool known = known_.size() > 0;
    const bool pending = pending_.size() > 0;
    // The starting pool alternates between turns, but only turns where both pools have work use up
    // the alternation.
    if (known && pending) {
        turn.next = first_;
        first_ = other(first_);
    } else {
        turn.next = pending ? Pool::Pending : Pool::Known;
    }
    int64_t known_quota = 0;
    // Known files get a quarter, at least one: a limit of 8 splits 2 and 6, a limit of 3 splits 1
    // and 2. A limit of 1 goes wholly to the starting pool.
    if (file_limit >= 2) {
        known_quota = std::max<int64_t>(1, file_limit / 4);
    } else {
        known_quota = turn.next == Pool::Known ? 1 : 0;
    }
    turn.quota[0] = known_quota;
    turn.quota[1] = file_limit - known_quota;
    return turn;
}

std::optional<SourceWork> CaptureSchedule::next_work(Turn& turn) {
    if (turn.epoch != epoch_ || turn.number != turn_ || turn.remaining <= 0) return std::nullopt;
    std::optional<std::string> known;
    // Skips snapshot paths already handed out or no longer known.
    while (!turn.snapshot.empty()) {
        const std::string& path = turn.snapshot.front();
        if (!turn.handed.count(path) && known_.has(path)) {
            known = path;
            break;
        }
        turn.snapshot.pop_front();
    }
    std::optional<std::string> pending;
    while (!pending_.order.empty()) {
        // A copy is needed, since erase destroys the entry that holds the string.
        const std::string path = pending_.order.front().path;
        if (!turn.handed.count(path)) {
            pending = path;
            break;
        }
        pending_.erase(path);
    }
    if (!known && !pending) return std::nullopt;
    const auto candidate = [&](Pool pool) { return pool == Pool::Known ? known.has_value() : pending.has_value(); };
    const Pool order[2] = {turn.next, other(turn.next)};
    std::optional<Pool> chosen;
    for (const Pool pool : order)
        if (!chosen && candidate(pool) && turn.used[index_of(pool)] < turn.quota[index_of(pool)]) chosen = pool;
    // With no candidate inside its quota, the unused share of one pool goes to the other.
    for (const Pool pool : order)
        if (!chosen && candidate(pool)) chosen = pool;
    SourceWork work;
    if (*chosen == Pool::Known) {
        turn.snapshot.pop_front();
        work = *known_.index.at(*known);
    } else {
        work = *pending_.index.at(*pending);
    }
    // A path served from either pool leaves the pending queue, so it is not handed out twice.
    pending_.erase(work.path);
    turn.handed.insert(work.path);
    turn.remaining -= 1;
    turn.used[index_of(*chosen)] += 1;
    turn.next = other(*chosen);
    known_.move_to_back(work.path);
    return work;
}

std::optional<SourceWork> CaptureSchedule::remember(const SourceWork& work) {
    if (known_.has(work.path)) {
        *known_.index.at(work.path) = work;
        known_.move_to_back(work.path);
    } else {
        known_.push_back(work);
    }
    // The new entry sits at the back and the limit is at least 1, so the evicted front entry is
    // always a different file. The caller receives it.
    if (static_cast<int64_t>(known_.size()) > max_sources_) return known_.erase(known_.order.front().path);
    return std::nullopt;
}

// A path that was just pending is removed too, but yields an empty result.
std::optional<SourceWork> CaptureSchedule::discard(const std::string& path) {
    pending_.erase(path);
    return known_.erase(path);
}

std::optional<SourceWork> CaptureSchedule::get_known(const std::string& path) const {
    const auto it = known_.index.find(path);
    if (it == known_.index.end()) return std::nullopt;
    return *it->second;
}

std::vector<std::string> CaptureSchedule::known_paths() const {
    std::vector<std::string> out;
    for (const auto& work : known_.order) out.push_back(work.path);
    return out;
}

std::map<std::string, RootOutcome> CaptureSchedule::outcomes(const HealthTicket& ticket) const {
    std::map<std::string, RootOutcome> out = outcomes_;
    for (auto& [root, outcome] : out) {
        if (outcome.state != "complete") continue;
        // Results fed under a different ticket do not count as complete for this one.
        bool waiting = !fed_ticket_ || !(*fed_ticket_ == ticket);
        // Trailing slashes are cut so that the separator added below matches whole folder names:
        // root "/a/" covers "/a/b" but not "/ab".
        std::string prefix = root;
        while (prefix.size() > 1 && prefix.ends_with('/')) prefix.pop_back();
        for (const auto& work : pending_.order) {
            if (waiting) break;
            waiting = work.folder == root || work.folder.starts_with(prefix + "/");
        }
        if (waiting) outcome = {"capped", std::nullopt};
    }
    return out;
}

}  // namespace qm::capture_schedule
