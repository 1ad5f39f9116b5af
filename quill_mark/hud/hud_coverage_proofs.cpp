/*
 * Keeps JSON coverage results reusable between reads for as long as the database position can be
 * accounted for. open() records a starting guard and hands out a Snapshot; proof(), stage() and
 * write() then work on that shared session, and the outermost Snapshot's destructor runs close().
 * Staged text reaches the lasting store only in close(), once the final guard equals the start
 * plus the session's own counted changes. The lineage number extends the same validity to values
 * that callers keep elsewhere.
 */
#include "quill_mark/hud/hud_coverage_proofs.hpp"

#include <algorithm>
#include <atomic>
#include <exception>

#include "quill_mark/hud/hud_counter_keys.hpp"

namespace qm::hud_coverage_proofs {

using nlohmann::json;

namespace {

bool count(const json& value) {
    // Unsigned values are tested first because is_number_integer() is true for them too, and
    // reading a huge one as int64_t would wrap.
    if (value.is_number_unsigned()) return value.get<uint64_t>() <= static_cast<uint64_t>(MAX_COUNT);
    if (value.is_number_integer()) {
        const int64_t n = value.get<int64_t>();
        return n >= 0 && n <= MAX_COUNT;
    }
    return false;
}

bool complete(const json& coverage, const std::string& unit) {
    const auto at = [&](const char* prefix) -> const json& {
        // Static because the lambda returns a reference; its null value fails count(), so an
        // absent field makes the coverage incomplete.
        static const json missing;
        const auto found = coverage.find(prefix + unit);
        return found == coverage.end() ? missing : *found;
    };
    const json& total = at("total_");
    const json& known = at("known_");
    const json& pending = at("pending_");
    const json& unavailable = at("unavailable_");
    return count(total) && count(known) && count(pending) && count(unavailable) && total == known && pending == 0 &&
           unavailable == 0;
}

std::string proof_text(const json& coverage) {
    return hud_counter_keys::fingerprint_text(coverage);
}

}  // namespace

std::string identity_text(const json& scope, const json& members) {
    json pairs = nullptr;
    if (!members.is_null()) {
        // Sorting makes the text independent of member order: b/y, a/x and a/x, b/y both give a/x
        // first. Duplicates stay, and an empty list yields [] rather than null.
        std::vector<std::pair<std::string, std::string>> sorted;
        for (const json& member : members) sorted.emplace_back(member.at("room"), member.at("player"));
        std::sort(sorted.begin(), sorted.end());
        pairs = json::array();
        for (const auto& [room, player] : sorted) pairs.push_back(json::array({room, player}));
    }
    return proof_text(json::array({scope, pairs}));
}

Guard database_guard(core::Connection& db) {
    Guard guard;
    guard.total_changes = db.total_changes();
    guard.data_version = db.query_int64("PRAGMA data_version").value_or(0);
    return guard;
}

bool ready_context_coverage(const json& coverage) {
    return coverage.is_object() && coverage.value("kind", json()) == "decision_context" &&
           coverage.value("state", json()) == "ready" && complete(coverage, "decisions") &&
           complete(coverage, "player_hands");
}

Snapshot::Snapshot(Proofs* owner, bool outermost)
    : owner_(owner), outermost_(outermost), exceptions_(std::uncaught_exceptions()) {}

Snapshot::Snapshot(Snapshot&& other) noexcept
    : owner_(other.owner_), outermost_(other.outermost_), exceptions_(other.exceptions_) {
    // Clearing the source's owner leaves one destructor to end the session.
    other.owner_ = nullptr;
}

Snapshot::~Snapshot() {
    if (owner_ == nullptr) return;
    // Comparing with the count at construction ignores exceptions already in flight when the
    // snapshot was made.
    const bool failed = std::uncaught_exceptions() > exceptions_;
    if (!outermost_) {
        // The mark outlasts the exception, so a caller that catches it before the outermost
        // snapshot ends still gets nothing published.
        if (failed) owner_->fail();
        return;
    }
    // A destructor must not throw: a session that cannot close cleanly
    // simply publishes nothing.
    try {
        owner_->close(failed);
    } catch (...) {
        // close() sets published_ before it stores the staged proofs, so a throw in between must
        // withdraw it; the next open() then starts a new lineage.
        owner_->session_.reset();
        owner_->published_.reset();
    }
}

Snapshot Proofs::open() {
    if (session_) return Snapshot(this, false);
    Session session;
    // Rows written inside a caller's transaction may still be undone while
    // every generation stays the same, so such a session never uses proofs.
    session.allowed = !db_->in_transaction();
    session.start = database_guard(*db_);
    // DDL moves neither part of the guard, so the lineage also ends when
    // the schema cookie moved.
    session.schema = db_->query_int64("PRAGMA schema_version").value_or(0);
    // If the last session ended at 103 total changes and this one starts at 103, the lineage
    // continues; a start at 104 gets a new number.
    if (lineage_ == 0 || !session.allowed || published_ != std::pair{session.start, session.schema}) {
        static std::atomic<uint64_t> lineages{0};
        lineage_ = ++lineages;
        published_.reset();
    }
    // Assigned last, so a query that throws above leaves no session open.
    session_ = std::move(session);
    return Snapshot(this, true);
}

std::optional<uint64_t> Proofs::lineage() {
    if (!guard_current()) return std::nullopt;
    return lineage_;
}

std::pair<Guard, int64_t> Proofs::position() const {
    return {database_guard(*db_), db_->query_int64("PRAGMA schema_version").value_or(0)};
}

std::optional<uint64_t> Proofs::published_lineage() const {
    if (session_ || !published_ || published_ != position()) return std::nullopt;
    return lineage_;
}

std::optional<Guard> Proofs::guard_current() {
    if (!session_ || !session_->allowed) return std::nullopt;
    const Guard current = database_guard(*db_);
    // With a start of 100 total changes and 3 owned ones, only 103 passes; data_version must not
    // have moved at all.
    const Guard expected{session_->start.total_changes + session_->owned_changes, session_->start.data_version};
    if (current != expected) {
        session_->allowed = false;
        return std::nullopt;
    }
    return current;
}

std::optional<json> Proofs::proof(const ProofKey& key) {
    if (!guard_current()) return std::nullopt;
    if (const std::string* staged = session_->staged.find(key)) return json::parse(*staged);
    StoredProof* stored = stored_.find(key);
    // Compared with the start guard, not the current one, because the session's own writes move
    // the latter while stored proofs stay valid.
    if (stored == nullptr || stored->guard != session_->start) return std::nullopt;
    json copy = json::parse(stored->proof);
    stored_.touch(key);
    return copy;
}

void Proofs::stage(const ProofKey& key, const json& coverage) {
    if (!ready_context_coverage(coverage) || !guard_current()) return;
    session_->staged.put(key, proof_text(coverage));
}

int64_t Proofs::write(std::string_view sql, const std::vector<core::SqlValue>& args) {
    const int64_t before = db_->total_changes();
    int64_t own = 0;
    try {
        auto statement = db_->prepare(sql);
        for (std::size_t i = 0; i < args.size(); ++i) statement.bind(static_cast<int>(i + 1), args[i]);
        statement.run();
        own = db_->changes();
    } catch (...) {
        if (session_) {
            session_->allowed = false;
            // Changes made before the failure are still charged, though the session can no longer
            // use or publish proofs.
            session_->owned_changes += db_->total_changes() - before;
        }
        throw;
    }
    if (session_) {
        const int64_t difference = db_->total_changes() - before;
        // One updated row whose trigger changes two more gives a difference of 3 against 1 of its
        // own, which revokes permission.
        if (difference != own) session_->allowed = false;
        session_->owned_changes += difference;
    }
    return own;
}

void Proofs::close(bool failed) {
    // Session and published position are both cleared first, so each early return below leaves
    // nothing published.
    Session session = std::move(*session_);
    session_.reset();
    published_.reset();
    if (failed || session.failed || !session.allowed || db_->in_transaction()) return;
    const Guard final_guard = database_guard(*db_);
    if (final_guard != Guard{session.start.total_changes + session.owned_changes, session.start.data_version}) return;
    published_.emplace(final_guard, session.schema);
    for (auto& [key, stored] : stored_.entries()) {
        // Proofs valid at the start move along with the owned writes, say from 100 to 103, so the
        // next session starting at 103 finds them. Others keep their old guard.
        if (stored.guard == session.start) stored.guard = final_guard;
    }
    for (auto& [key, text] : session.staged.entries()) stored_.put(key, StoredProof{final_guard, std::move(text)});
}

}  // namespace qm::hud_coverage_proofs
