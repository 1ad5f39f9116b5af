// The Store's statistic definition methods: each takes the store lock,
// checks availability and forwards to the statistics engine.

#include "quill_mark/core/errors.hpp"
#include "quill_mark/storage/store.hpp"

namespace qm::store {

nlohmann::json Store::definitions() {
    std::lock_guard guard(lock);
    assert_available();
    return analytics->definitions();
}

nlohmann::json Store::save_definition(const nlohmann::json& definition) {
    std::lock_guard guard(lock);
    assert_available();
    nlohmann::json saved = analytics->save_definition(definition);
    // Bumped only after the save has returned, so a definition that the engine rejects with an
    // exception leaves the revision unchanged.
    ++revision;
    return saved;
}

nlohmann::json Store::definition_revision(const nlohmann::json& request) {
    // Yields null both for an absent key and for a request that is not an object, so the check
    // below covers all these cases at once.
    const auto member = [&](const char* key) {
        const auto found = request.is_object() ? request.find(key) : request.end();
        return request.is_object() && found != request.end() ? *found : nlohmann::json();
    };
    const nlohmann::json id = member("id");
    const nlohmann::json version = member("version");
    // An id of "" counts as missing, while a number gets past this check.
    const bool empty_id = id.is_null() || (id.is_string() && id.get_ref<const std::string&>().empty());
    if (!request.is_object() || empty_id || version.is_null()) {
        throw core::ValueError("Choose a statistic and an explicit definition revision");
    }
    // Taken after validation, so a malformed request fails without waiting for the store.
    std::lock_guard guard(lock);
    assert_available();
    return analytics->definition(id, version);
}

}  // namespace qm::store
