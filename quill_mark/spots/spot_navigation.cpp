#include "quill_mark/spots/spot_navigation.hpp"

#include "quill_mark/core/errors.hpp"

namespace qm::spot_navigation {

namespace {

// Navigation is not built yet: every schema 2 to 5 selection is refused
// here, at admission, so no view ever carries one.
[[noreturn]] void not_available() {
    throw core::AnalyticsError(
        "Successive recorded-event navigation is not available in this version of Quillmark");
}

}  // namespace

nlohmann::json normalize(const nlohmann::json&) { not_available(); }

spot_analysis::Aggregate aggregate_sql(const nlohmann::json&) { not_available(); }

nlohmann::json packet(const nlohmann::json&, const std::vector<spot_analysis::Row>&) { not_available(); }

}  // namespace qm::spot_navigation
