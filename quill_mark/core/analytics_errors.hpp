#pragma once
// Normalisers raise plain value errors; a statistics or research request
// reports them as its own kind with the same wording.

#include "quill_mark/core/errors.hpp"

namespace qm::core {

// Runs `body`; a plain ValueError it raises is re-raised as an
// AnalyticsError with the same text.
template <class Body>
auto as_analytics(Body&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const AnalyticsError&) {
        throw;
    } catch (const ValueError& error) {
        throw AnalyticsError(error.what());
    }
}

}  // namespace qm::core
