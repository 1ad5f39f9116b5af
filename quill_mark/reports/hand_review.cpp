/*
 * Serves as a gate rather than a decorator for now: a missing or null include_review returns the
 * result untouched, "1" or integer 1 passes through unchanged under the "hud" scope and throws
 * elsewhere, and any other value throws.
 */
#include "quill_mark/reports/hand_review.hpp"

#include "quill_mark/core/errors.hpp"

namespace qm::hand_review {

nlohmann::json decorate_result(core::Connection&, nlohmann::json result, const nlohmann::json& params,
                               const std::optional<std::string>&) {
    const auto found = params.find("include_review");
    if (found == params.end() || found->is_null()) return result;
    const bool asked = *found == "1" || (found->is_number_integer() && !found->is_boolean() && *found == 1);
    if (!asked) throw core::ValueError("Hand review previews require include_review=1");
    const auto scope = params.find("scope");
    if (scope != params.end() && *scope == "hud") return result;
    throw core::ValueError("Hand review previews are not available in this version of Quillmark");
}

}  // namespace qm::hand_review
