// The Store's statistic definition methods: each takes the store lock,
// checks availability and forwards to the statistics engine.

#include <set>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/hud/hud_pins.hpp"
#include "quill_mark/statistics/statistic_expressions.hpp"
#include "quill_mark/store/store.hpp"

namespace qm::store {

nlohmann::json Store::definitions() {
    std::lock_guard guard(lock);
    assert_available();
    return analytics->definitions();
}

// The saved result is held in a local so that `revision` moves only after the engine has returned.
// If the engine throws, the counter keeps its old value and the exception reaches the caller.
nlohmann::json Store::save_definition(const nlohmann::json& definition) {
    std::lock_guard guard(lock);
    assert_available();
    nlohmann::json saved = analytics->save_definition(definition);
    ++revision;
    return saved;
}

nlohmann::json Store::definition_revision(const nlohmann::json& request) {
    // Reads a key without throwing: a request that isn't an object, or one lacking the key, yields
    // null, so a single null test below covers both cases.
    const auto member = [&](const char* key) {
        const auto found = request.is_object() ? request.find(key) : request.end();
        return request.is_object() && found != request.end() ? *found : nlohmann::json();
    };
    const nlohmann::json id = member("id");
    const nlohmann::json version = member("version");
    const bool empty_id = id.is_null() || (id.is_string() && id.get_ref<const std::string&>().empty());
    // There is no fallback to a latest version: `{"id": "a"}` is refused just like an empty id. A
    // non-string id such as 7 passes this test and goes to the engine as it is. The refusal comes
    // before the lock is taken.
    if (!request.is_object() || empty_id || version.is_null()) {
        throw core::ValueError("Choose a statistic and an explicit definition revision");
    }
    std::lock_guard guard(lock);
    assert_available();
    return analytics->definition(id, version);
}

nlohmann::json Store::expression_leaf_metadata(const nlohmann::json& request, const std::string& dataset) {
    static const std::set<std::string, std::less<>> allowed{"id", "version", "expected_dataset",
                                                            "expected_database_epoch"};
    bool exact = request.is_object();
    if (exact) {
        // One unknown key is enough to refuse the request: `{"id": "a", "version": 2, "limit": 5}`
        // ends with `exact` false even though both required members are present.
        for (const auto& item : request.items()) exact = exact && allowed.contains(item.key());
        const auto id = request.find("id");
        const auto version = request.find("version");
        exact = exact && id != request.end() && !id->is_null() && *id != "" && version != request.end() &&
                !version->is_null();
    }
    if (!exact) throw core::ValueError("Choose one exact ordinary expression operand revision");
    std::lock_guard guard(lock);
    assert_available();
    // The request is const, so `request["id"]` and `request["version"]` need keys that exist; the
    // check above guarantees that. The context check runs before the metadata is built, so a
    // mismatch that throws there stops the read, and the result is then stamped with the dataset
    // and epoch it was checked against.
    return hud_manifest::configuration_snapshot(*db, [&] {
        hud_pins::require_context(request, dataset, database_epoch);
        nlohmann::json metadata = statistic_expressions::metadata(*analytics, request["id"], request["version"]);
        metadata["dataset"] = dataset;
        metadata["database_epoch"] = database_epoch;
        return metadata;
    });
}

}  // namespace qm::store
