/*
 * Answers the HUD import calls with fixed values and leaves the database untouched. A null ticket
 * passes through as null and any other raises ValueError, so an import can go on only without one.
 * The remaining functions ignore their arguments, including the check callback, which is not run.
 */
#include "quill_mark/storage/import_hud.hpp"

#include "quill_mark/core/errors.hpp"

namespace qm::import_hud {

nlohmann::json normalize_ticket(const nlohmann::json& ticket) {
    if (ticket.is_null()) return nullptr;
    throw core::ValueError("HUD source review tickets are not available in this version; import without a ticket");
}

nlohmann::json bind_import_job(core::Connection&, int64_t, std::string_view, const nlohmann::json&, std::string_view,
                               std::optional<int64_t>, const Check&) {
    return nullptr;
}

int64_t record_import_hand(core::Connection&, int64_t, int64_t, int64_t, const nlohmann::json&, std::string_view,
                           std::string_view, std::string_view, const Check&, std::optional<std::string_view>, bool) {
    return 0;
}

void add_hand(core::Connection&, int64_t) {}

nlohmann::json job_ownership(core::Connection&, int64_t) { return nullptr; }

RetrySource retry_source(core::Connection&, int64_t) { return {nullptr, nullptr}; }

}  // namespace qm::import_hud
