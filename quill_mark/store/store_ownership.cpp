// The Store's HUD ownership wrappers: reads inside a read savepoint, writes
// inside their own immediate transaction, both under the store lock.

#include "quill_mark/core/errors.hpp"
#include "quill_mark/storage/ownership/hud_eligibility.hpp"
#include "quill_mark/hud/hud_review.hpp"
#include "quill_mark/store/store.hpp"

namespace qm::store {

// The body receives the connection and a callback that repeats the availability check, so a long
// read can test again midway. A savepoint, unlike BEGIN, also works when a transaction is already
// open.
nlohmann::json Store::ownership_read(const OwnershipRead& body) {
    std::lock_guard guard(lock);
    assert_available();
    return core::with_savepoint(*db, "ownership_read_", [&] { return body(*db, [this] { assert_available(); }); });
}

nlohmann::json Store::ownership_write(const OwnershipWrite& body) {
    std::lock_guard guard(lock);
    assert_available();
    // SQLite can't nest BEGIN, and joining an open transaction would leave the commit of this
    // change to someone else.
    if (db->in_transaction()) {
        throw core::ConflictError("Finish the current database transaction before changing ownership settings");
    }
    db->exec("BEGIN IMMEDIATE");
    try {
        nlohmann::json out = body(*db, now(), [this] { assert_available(); });
        db->exec("COMMIT");
        return out;
    } catch (...) {
        // COMMIT sits inside the try, so its failure lands here too. SQLite ends the transaction
        // by itself on some errors, and a ROLLBACK then would fail and hide the original
        // exception.
        if (db->in_transaction()) db->exec("ROLLBACK");
        throw;
    }
}

void Store::audit_hud_ownership(const std::function<void()>& caller_check) {
    std::lock_guard guard(lock);
    assert_available();
    core::with_savepoint(*db, "ownership_audit_", [&] {
        // An empty `caller_check` is replaced by the store's own availability check, so both audit
        // steps get something callable.
        const std::function<void()> check = caller_check ? caller_check : std::function<void()>([this] {
            assert_available();
        });
        hud_eligibility::assert_schema(*db, check, true);
        hud_review::audit_metadata(*db, check);
    });
}

}  // namespace qm::store
