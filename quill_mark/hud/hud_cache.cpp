/*
 * Construction asks the storage planner whether the counter tables need building, and both the
 * build and a full invalidation run inside a savepoint, so each takes effect whole or not at all.
 */
#include "quill_mark/hud/hud_cache.hpp"

#include <stdexcept>
#include <vector>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/storage/ownership/hud_eligibility.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/hud/hud_scope.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/storage/schema/layout.hpp"

namespace qm::hud_cache {

using core::Connection;


void atomic(Connection& db, const std::function<void()>& body) {
    auto savepoint = core::Savepoint::named(db, hud_manifest::savepoint_name(SAVEPOINT_PREFIX));
    body();
    // Skipped when body throws, which leaves the savepoint to undo the writes.
    savepoint.release();
}

HudCache::HudCache(Connection& db, analytics::Analytics& analytics) : db_(&db), analytics_(&analytics) {
    // Compares addresses, so a second connection to the same database file is refused too.
    if (&analytics.db() != &db) {
        throw core::ValueError("HUD cache and analytics must share one transactional connection");
    }
    if (plan_storage(db) == StoragePlan::Build) build();
}

void HudCache::invalidate_all() {
    atomic(*db_, [&] { hud_storage::mark_complete_hands(*db_); });
}

void HudCache::build() {
    Connection& db = *db_;
    atomic(db, [&] {
        // Older layouts keyed without betting or game kind are discarded,
        // never converted.
        hud_storage::create_cache_objects(db);
        // Opens a savepoint nested in this one; its release commits nothing by itself, so a
        // failure in the finishing step still undoes it.
        invalidate_all();
        hud_storage::finish_cache_storage(db);
    });
}

}  // namespace qm::hud_cache
