// The Store's support summary: the allowlisted document of its own
// connection, read under the store lock in one "support_" savepoint.

#include "quill_mark/storage/queries/support_report.hpp"
#include "quill_mark/store/store.hpp"

namespace qm::store {

nlohmann::ordered_json Store::support_report(const nlohmann::json& request, const std::string& dataset,
                                             const nlohmann::json& capture) {
    support_report::require_context_controls(request);
    std::lock_guard guard(lock);
    assert_available();
    core::Savepoint savepoint(*db, "support_");
    auto document = support_report::build_report(*db, dataset, capture, [this] { assert_available(); });
    savepoint.release();
    return document;
}

}  // namespace qm::store
