/*
 * Routes both coverage calls through one process-wide atomic pointer. It starts at a static
 * default object whose methods throw, and install puts that object back when given null, so the
 * forwarding functions can dereference the pointer without a check.
 */
#include "quill_mark/conditions/context_coverage.hpp"

#include <atomic>

#include "quill_mark/core/errors.hpp"

namespace qm::context_coverage {

namespace {

class Refusing final : public ComposedCoverage {
public:
    json definition_coverage(analytics::Analytics&, const json&, const json&,
                             const statistic_coverage::CoverageOptions&) override {
        throw core::AnalyticsError(UNAVAILABLE);
    }
    std::vector<std::pair<Account, json>> account_coverage(analytics::Analytics&, const json&, const json&,
                                                           const std::vector<Account>&,
                                                           const statistic_coverage::CoverageOptions&) override {
        throw core::AnalyticsError(UNAVAILABLE);
    }
};

Refusing refusing;
std::atomic<ComposedCoverage*> installed{&refusing};

}  // namespace

ComposedCoverage* install(ComposedCoverage* implementation) {
    ComposedCoverage* previous = installed.exchange(implementation ? implementation : &refusing);
    // Reporting the default as null lets a caller undo its own install by passing the returned
    // value back in. The pointer is not owned here, so an implementation has to outlive the calls
    // made through it.
    return previous == &refusing ? nullptr : previous;
}

json definition_coverage(analytics::Analytics& engine, const json& definition, const json& filters,
                         const statistic_coverage::CoverageOptions& options) {
    return installed.load()->definition_coverage(engine, definition, filters, options);
}

std::vector<std::pair<Account, json>> account_coverage(analytics::Analytics& engine, const json& definition,
                                                       const json& filters, const std::vector<Account>& accounts,
                                                       const statistic_coverage::CoverageOptions& options) {
    return installed.load()->account_coverage(engine, definition, filters, accounts, options);
}

}  // namespace qm::context_coverage
