#pragma once
// Decision-context coverage is costly, so the HUD counter cache keeps ready
// coverages as proofs in memory, valid only while nothing but the cache's own
// counter writes changed the database. Validity is a database guard: the
// connection's total change count (triggers included) and "PRAGMA
// data_version" (moved by other connections' commits). A coverage session
// spans one outermost read: it stages proofs and, when it ends cleanly
// outside any transaction with the guard intact, publishes them. Counted
// writes add their own changes to the session so they never break it.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"

namespace qm::hud_coverage_proofs {

inline constexpr std::size_t COVERAGE_PROOF_LIMIT = 1024;
inline constexpr int64_t MAX_COUNT = 9007199254740991;

struct Guard {
    int64_t total_changes = 0;
    int64_t data_version = 0;
    bool operator==(const Guard&) const = default;
};

// The connection's current guard.
Guard database_guard(core::Connection& db);

// What a proof is valid for: definition fingerprint, identity text (scope
// and member list), HUD context revision and ownership policy revision.
struct ProofKey {
    std::string fingerprint;
    std::string identity;
    int64_t context_revision = 0;
    int64_t policy_revision = 0;
    auto operator<=>(const ProofKey&) const = default;
};

// The identity a proof is bound to: [scope, the sorted [room, player] pairs
// of a combined read's members, or null for a single account], as text.
std::string identity_text(const nlohmann::json& scope, const nlohmann::json& members);

// A ready decision-context coverage: kind "decision_context", state
// "ready", and for decisions and player hands every count exact with
// total = known and nothing pending or unavailable.
bool ready_context_coverage(const nlohmann::json& coverage);

// An insertion-ordered map bounded at COVERAGE_PROOF_LIMIT, oldest first.
template <typename Value>
class Ordered {
public:
    Value* find(const ProofKey& key) {
        const auto at = index_.find(key);
        return at == index_.end() ? nullptr : &at->second->second;
    }
    // Moves an entry to the most recent end.
    void touch(const ProofKey& key) {
        const auto at = index_.find(key);
        if (at != index_.end()) entries_.splice(entries_.end(), entries_, at->second);
    }
    // Inserts or replaces at the most recent end, dropping the oldest
    // entries beyond the limit.
    void put(const ProofKey& key, Value value) {
        erase(key);
        entries_.emplace_back(key, std::move(value));
        index_[key] = std::prev(entries_.end());
        while (entries_.size() > COVERAGE_PROOF_LIMIT) {
            index_.erase(entries_.front().first);
            entries_.pop_front();
        }
    }
    void erase(const ProofKey& key) {
        const auto at = index_.find(key);
        if (at == index_.end()) return;
        entries_.erase(at->second);
        index_.erase(at);
    }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    void clear() {
        entries_.clear();
        index_.clear();
    }
    std::list<std::pair<ProofKey, Value>>& entries() { return entries_; }

private:
    std::list<std::pair<ProofKey, Value>> entries_;
    std::map<ProofKey, typename std::list<std::pair<ProofKey, Value>>::iterator> index_;
};

struct StoredProof {
    Guard guard;
    std::string proof;  // the coverage as fingerprint JSON text
};

// Values derived from the database alone, kept for one lineage (see
// Proofs::lineage) and dropped whole when the lineage moves or the bound is
// reached.
template <typename Key, typename Value>
class LineageMemo {
public:
    explicit LineageMemo(std::size_t limit = COVERAGE_PROOF_LIMIT) : limit_(limit) {}
    // The value kept for `key` in `lineage`, or null.
    const Value* find(std::optional<uint64_t> lineage, const Key& key) const {
        if (!lineage || *lineage != lineage_) return nullptr;
        const auto found = entries_.find(key);
        return found == entries_.end() ? nullptr : &found->second;
    }
    Value* find(std::optional<uint64_t> lineage, const Key& key) {
        return const_cast<Value*>(std::as_const(*this).find(lineage, key));
    }
    // Keeps a value made in `lineage`; without one nothing is kept.
    void keep(std::optional<uint64_t> lineage, const Key& key, Value value) {
        if (!lineage) return;
        if (*lineage != lineage_ || entries_.size() >= limit_) {
            entries_.clear();
            lineage_ = *lineage;
        }
        entries_.insert_or_assign(key, std::move(value));
    }
    void clear() { entries_.clear(); }
    std::size_t size() const { return entries_.size(); }
    uint64_t lineage() const { return lineage_; }
    // Every entry kept in `lineage`, in key order.
    template <typename Visit>
    void each(std::optional<uint64_t> lineage, Visit visit) {
        if (!lineage || *lineage != lineage_) return;
        for (auto& [key, value] : entries_) visit(key, value);
    }
    // Moves what is kept to `lineage`, keeping the entries `carried` accepts
    // (it may change them) and dropping the rest.
    template <typename Carried>
    void carry(uint64_t lineage, Carried carried) {
        lineage_ = lineage;
        for (auto at = entries_.begin(); at != entries_.end();) {
            if (carried(at->first, at->second)) {
                ++at;
            } else {
                at = entries_.erase(at);
            }
        }
    }

private:
    std::size_t limit_;
    uint64_t lineage_ = 0;
    std::map<Key, Value> entries_;
};

class Proofs;

// A scoped coverage session: the outermost snapshot opens it, nested ones
// join. Leaving by an exception (at any depth) publishes nothing.
class [[nodiscard]] Snapshot {
public:
    Snapshot(Snapshot&& other) noexcept;
    Snapshot& operator=(Snapshot&&) = delete;
    Snapshot(const Snapshot&) = delete;
    ~Snapshot();

private:
    friend class Proofs;
    Snapshot(Proofs* owner, bool outermost);
    Proofs* owner_;
    bool outermost_;
    int exceptions_;
};

// The proof cache of one HUD counter cache and its coverage session. No
// lock of its own: the store lock serialises every read.
class Proofs {
public:
    explicit Proofs(core::Connection& db) : db_(&db) {}
    Proofs(const Proofs&) = delete;
    Proofs& operator=(const Proofs&) = delete;

    Snapshot open();
    bool session_open() const { return session_.has_value(); }

    // The current guard while the session is open, allowed and untouched by
    // foreign writes; a mismatch revokes the session's permission for good.
    std::optional<Guard> guard_current();
    // A copy of the proof for `key`: staged in this session first, else a
    // stored one made under this session's start guard.
    std::optional<nlohmann::json> proof(const ProofKey& key);
    // Stages a ready coverage while the guard holds; anything else is ignored.
    void stage(const ProofKey& key, const nlohmann::json& coverage);

    // The one way HUD reads change counter rows: runs the statement and
    // charges its changes to the open session, revoking its permission when
    // the statement failed or its triggers changed other rows. Returns the
    // statement's own change count.
    int64_t write(std::string_view sql, const std::vector<core::SqlValue>& args);

    std::size_t stored() const { return stored_.size(); }

    // What a read derives from the database alone (resolved definitions,
    // fingerprints, coverage, manifests) may be kept across reads exactly as
    // long as a stored proof: the lineage numbers a run of sessions that
    // ended cleanly, each starting where the last one ended on the same
    // schema. Null while the open session may not use proofs. Numbers are
    // unique in the process, so a memo never outlives its cache unnoticed.
    std::optional<uint64_t> lineage();

    // Where the database stands: its guard and schema cookie.
    std::pair<Guard, int64_t> position() const;
    // The lineage of the last clean session while the database still stands
    // where that session ended, outside any session.
    std::optional<uint64_t> published_lineage() const;
    // Whether the open session started at `at`.
    bool session_started_at(const std::pair<Guard, int64_t>& at) const {
        return session_ && session_->start == at.first && session_->schema == at.second;
    }

private:
    friend class Snapshot;
    struct Session {
        bool allowed = false;
        bool failed = false;
        Guard start;
        int64_t schema = 0;
        int64_t owned_changes = 0;
        Ordered<std::string> staged;
    };
    void close(bool failed);
    void fail() {
        if (session_) session_->failed = true;
    }

    core::Connection* db_;
    Ordered<StoredProof> stored_;
    std::optional<Session> session_;
    uint64_t lineage_ = 0;  // 0: none yet
    // The final guard and schema cookie of the last clean session.
    std::optional<std::pair<Guard, int64_t>> published_;
};

}  // namespace qm::hud_coverage_proofs
