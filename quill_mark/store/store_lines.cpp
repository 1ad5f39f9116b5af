// The line explorer's Store forms: the same reports as the snapshot road,
// read on the shared connection under the store lock.

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/lines/line_explorer.hpp"
#include "quill_mark/lines/line_explorer_details.hpp"
#include "quill_mark/store/store.hpp"

namespace qm::store {

using nlohmann::json;

namespace {

// `report` is called with the source and the untouched request, and must return a JSON object,
// because erasing by key throws on other non-object values. The lock is taken before the savepoint
// opens and released after it ends, so no other holder of this lock can use the shared connection
// in between.
template <typename Report>
json read_line(Store& store, const json& request, std::string_view savepoint, Report report) {
    std::lock_guard guard(store.lock);
    store.assert_available();
    return core::with_savepoint(*store.db, savepoint, [&] {
        // `value()` throws on a non-object, hence the guard. A missing or non-string
        // `expected_dataset`, such as 5, reads as "user"; a string is passed on unchanged.
        const json sent = request.is_object() ? request.value("expected_dataset", json()) : json();
        const line_explorer::Source source{*store.db, sent.is_string() ? sent.get<std::string>() : "user",
                                           store.read_revision(), [&store] { store.assert_available(); }};
        json result = report(source, request);
        // This key is dropped so that it doesn't reach the caller; erasing it when absent does
        // nothing.
        result.erase("_alias_publication_guard");
        return result;
    });
}

}  // namespace

json Store::line_explorer(const json& request) {
    return read_line(*this, request, "line_explorer_",
                     [](const line_explorer::Source& source, const json& body) { return line_explorer::detail(source, body); });
}

json Store::line_explorer_details(const json& request) {
    return read_line(*this, request, "line_details_", line_explorer_details::detail);
}

}  // namespace qm::store
