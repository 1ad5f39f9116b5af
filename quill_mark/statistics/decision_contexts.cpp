/*
 * Keeps one process-wide slot per interface, each an atomic pointer that starts at a static
 * base-class object. Callers reach the current object through decision_contexts() or
 * context_lines() and use it without a null test. An install swaps the pointer, and a derived
 * class that leaves a method out inherits the refusal, an AnalyticsError with a fixed message.
 * Definitions without a context still pass through condition and fingerprint, so ordinary
 * statistics work while the defaults are in place.
 */
#include "quill_mark/statistics/decision_contexts.hpp"

#include <atomic>

#include "quill_mark/core/analytics_errors.hpp"
#include "quill_mark/core/errors.hpp"

namespace qm::decision_contexts {

namespace {

using core::AnalyticsError;

constexpr const char* NO_LINES = "Prior lines are not available in this version of Quillmark";

DecisionContexts refusing_contexts;
ContextLines refusing_lines;
// The slots borrow their objects: nothing here deletes one, so an implementation must outlive the
// callers that may still hold the reference they loaded.
std::atomic<DecisionContexts*> installed_contexts{&refusing_contexts};
std::atomic<ContextLines*> installed_lines{&refusing_lines};

}  // namespace

json DecisionContexts::normalize(const json&) { throw AnalyticsError(NOT_SAVED); }
json DecisionContexts::validate_definition(const json&) { throw AnalyticsError(NOT_SAVED); }
std::string DecisionContexts::condition(core::Connection&, const json& definition, std::vector<core::SqlValue>&,
                                        std::string_view, const std::optional<std::string>&) {
    // Without a context the conjunct is true for every row and args stays untouched, so a caller
    // can AND it in with no special case.
    if (!has_context(definition)) return "1=1";
    throw AnalyticsError(NOT_EVALUATED);
}
std::string DecisionContexts::anchor_index(const json&, std::string_view) { throw AnalyticsError(NOT_EVALUATED); }
// Readiness is a question, so the default answers it instead of throwing.
bool DecisionContexts::available(core::Connection&) { return false; }
std::optional<json> DecisionContexts::fingerprint(core::Connection&, const json& definition) {
    if (!has_context(definition)) return std::nullopt;
    throw AnalyticsError(NOT_COUNTED);
}
void DecisionContexts::coverage(analytics::Analytics&, json&, const json&, const json&, const CoverageOptions&) {
    throw AnalyticsError(NOT_EVALUATED);
}
std::vector<std::pair<Account, json>> DecisionContexts::account_coverage(analytics::Analytics&, const json&,
                                                                         const json&, const std::vector<Account>&,
                                                                         const CoverageOptions&) {
    throw AnalyticsError(NOT_EVALUATED);
}

void ContextLines::assert_storage(core::Connection&) { throw AnalyticsError(NO_LINES); }
std::string ContextLines::compile(const json&, std::vector<core::SqlValue>&) { throw AnalyticsError(NO_LINES); }
std::string ContextLines::causal_wager_generation(core::Connection&) { throw AnalyticsError(NO_LINES); }
json ContextLines::definition_coverage(analytics::Analytics&, const json&, const json&, const CoverageOptions&) {
    throw AnalyticsError(NO_LINES);
}
std::vector<std::pair<Account, json>> ContextLines::account_coverage(analytics::Analytics&, const json&, const json&,
                                                                     const std::vector<Account>&,
                                                                     const CoverageOptions&) {
    throw AnalyticsError(NO_LINES);
}

DecisionContexts& decision_contexts() { return *installed_contexts.load(); }

DecisionContexts* install_decision_contexts(DecisionContexts* implementation) {
    // Null is mapped to the default before the exchange, which keeps the slot non-null for the
    // unchecked dereference in decision_contexts().
    DecisionContexts* previous = installed_contexts.exchange(implementation ? implementation : &refusing_contexts);
    // The default is reported as null, so handing the returned value back to install restores the
    // earlier state exactly.
    return previous == &refusing_contexts ? nullptr : previous;
}

ContextLines& context_lines() { return *installed_lines.load(); }

ContextLines* install_context_lines(ContextLines* implementation) {
    ContextLines* previous = installed_lines.exchange(implementation ? implementation : &refusing_lines);
    return previous == &refusing_lines ? nullptr : previous;
}

bool has_context(const json& definition) {
    // The order matters: contains guards the const operator[], which must not be used on an absent
    // key.
    return definition.is_object() && definition.contains("decision_context") &&
           !definition["decision_context"].is_null();
}

}  // namespace qm::decision_contexts
