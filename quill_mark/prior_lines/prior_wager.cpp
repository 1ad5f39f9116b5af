/*
 * Guards the use of retained prices: it turns damaged-storage errors of the causal wager
 * projection into AnalyticsErrors and compares a request's generation pin with the current one.
 * request_generation goes through assert_storage, so storage is judged before the pin.
 * normalize_line reuses the role grammar for schema 4.
 */
#include "quill_mark/prior_lines/prior_wager.hpp"

#include "quill_mark/core/errors.hpp"
#include "quill_mark/prior_lines/prior_roles.hpp"
#include "quill_mark/projections/causal_wager_projection.hpp"

namespace qm::prior_wager {

using core::AnalyticsError;

bool capability(core::Connection& db) {
    try {
        return causal_wager_projection::capability(db);
    } catch (const causal_wager_projection::StorageDamaged& damaged) {
        throw AnalyticsError(damaged.what());
    }
}

std::string generation(core::Connection& db) {
    try {
        return causal_wager_projection::generation(db);
    } catch (const causal_wager_projection::StorageDamaged& damaged) {
        throw AnalyticsError(damaged.what());
    }
}

std::string assert_storage(core::Connection& db) {
    if (!capability(db)) throw AnalyticsError(STORAGE_REFUSED);
    return generation(db);
}

std::string request_generation(core::Connection& db, const json& expected, bool required) {
    std::string current = assert_storage(db);
    // An absent pin is accepted unless required, and the caller then works with the generation
    // just read.
    if (expected.is_null()) {
        if (required) throw AnalyticsError(GENERATION_REQUIRED);
        return current;
    }
    // A number of the right value is not the pin: the pin is the text.
    if (!expected.is_string() || expected.get_ref<const std::string&>() != current) {
        throw AnalyticsError(GENERATION_CHANGED);
    }
    return current;
}

json normalize_line(const json& value) {
    json clean = prior_roles::normalize_role_line(value, 4);
    // The shared grammar checks the received basis but leaves it out of its result, so it is set
    // again here.
    clean["wager_basis"] = BASIS;
    return clean;
}

}  // namespace qm::prior_wager
