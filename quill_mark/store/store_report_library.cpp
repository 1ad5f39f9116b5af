// The Store's report library wrappers: saved report views and the result
// comparison library on the shared connection, under the store lock after
// the availability check. A successful write advances `revision`.

#include "quill_mark/reports/result_comparisons.hpp"
#include "quill_mark/reports/saved_report_views.hpp"
#include "quill_mark/store/store.hpp"

namespace qm::store {

nlohmann::json Store::report_views() {
    std::lock_guard guard(lock);
    assert_available();
    return saved_report_views::report_views(*db);
}

nlohmann::json Store::save_report_view(const nlohmann::json& request) {
    std::lock_guard guard(lock);
    assert_available();
    nlohmann::json saved = saved_report_views::save_report_view(*db, request);
    ++revision;
    return saved;
}

nlohmann::json Store::delete_report_view(const nlohmann::json& request) {
    std::lock_guard guard(lock);
    assert_available();
    nlohmann::json deleted = saved_report_views::delete_report_view(*db, request);
    ++revision;
    return deleted;
}

nlohmann::json Store::result_comparisons(const std::string& dataset) {
    std::lock_guard guard(lock);
    assert_available();
    return result_comparisons::ResultComparisons(*db, dataset, database_epoch, [this] { assert_available(); }).read();
}

nlohmann::json Store::save_result_comparisons(const nlohmann::json& request, const std::string& dataset, bool adopt) {
    std::lock_guard guard(lock);
    assert_available();
    nlohmann::json saved =
        result_comparisons::ResultComparisons(*db, dataset, database_epoch, [this] { assert_available(); })
            .save(request, adopt);
    ++revision;
    return saved;
}

}  // namespace qm::store
