/*
 * Reads and writes sizing categories through a SizingCategories object built for each call on the
 * shared connection, under the store lock. Reads run in a configuration snapshot and first match
 * the request's context against this dataset and epoch.
 */
#include <mutex>

#include "quill_mark/conditions/sizing_categories.hpp"
#include "quill_mark/hud/hud_pins.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/store/store.hpp"

namespace qm::store {

using sizing_categories::SizingCategories;
using sizing_categories::SizingCategoryConflict;

nlohmann::json Store::sizing_categories(std::string_view path, const nlohmann::json& request,
                                        const std::string& dataset) {
    std::lock_guard guard(lock);
    const auto check = [this] { assert_available(); };
    return hud_manifest::configuration_snapshot(*db, check, [&] {
        try {
            hud_pins::require_context(request, dataset, database_epoch);
        } catch (const hud_pins::HudManifestConflict& error) {
            // Callers of this page see one conflict type, with the original message kept.
            throw SizingCategoryConflict(error.what());
        }
        nlohmann::json params = request;
        // The context members have served their purpose; the dispatcher receives the remaining
        // parameters.
        params.erase("expected_dataset");
        params.erase("expected_database_epoch");
        return SizingCategories(*db, dataset, check).dispatch_read(path, params);
    });
}

nlohmann::json Store::save_sizing_categories(std::string_view path, const nlohmann::json& request,
                                             const std::string& dataset) {
    std::lock_guard guard(lock);
    assert_available();
    nlohmann::json written = SizingCategories(*db, dataset, [this] { assert_available(); }).dispatch_write(path, request);
    // An "/expand" call goes through the write dispatcher but does not advance the revision.
    if (!path.ends_with("/expand")) ++revision;
    return written;
}

}  // namespace qm::store
