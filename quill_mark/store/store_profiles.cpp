// The positional statistic breakdown's Store form: the snapshot road's
// report, read on the shared connection under the store lock.

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/research/profile_statistic_breakdown.hpp"
#include "quill_mark/store/store.hpp"

namespace qm::store {

using nlohmann::json;

json Store::profile_statistic_breakdown(const json& request) {
    std::lock_guard guard(lock);
    assert_available();
    return core::with_savepoint(*db, "profile_breakdown_", [&] {
        const json sent = request.is_object() ? request.value("expected_dataset", json()) : json();
        const std::function<void()> check = [this] { assert_available(); };
        report_service::ReportService service(
            *db, {.check = check, .dataset = sent.is_string() ? sent.get<std::string>() : "user",
                  .source_revision = read_revision()});
        json result =
            service.wrapped(request, [&] { return profile_statistic_breakdown::detail(service, request); });
        // The lock held throughout is the alias guard here.
        result.erase("_alias_publication_guard");
        return result;
    });
}

}  // namespace qm::store
