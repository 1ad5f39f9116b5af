/*
 * Finds how completely a statistic is covered for each requested account by handing the question
 * to one provider. Specialised providers are tried in a fixed order, and the first that matches
 * returns the whole answer. If none matches, the definition becomes a scalar plan that is counted
 * in one call for the accounts together and then split back into one record per account.
 */
#include "quill_mark/statistics/account_coverage.hpp"

#include "quill_mark/statistics/blind_statistics.hpp"
#include "quill_mark/statistics/decision_contexts.hpp"
#include "quill_mark/statistics/recorded_three_bet.hpp"

namespace qm::account_coverage {

using nlohmann::json;

std::optional<std::vector<std::pair<Account, json>>> coverage(analytics::Analytics& engine, const json& definition,
                                                                const json& filters,
                                                                const std::vector<Account>& accounts,
                                                                const statistic_coverage::CoverageOptions& options) {
    // A decision context answers first and alone; then the blind and
    // recorded 3-bet providers with their own per-account coverage;
    // draw-outcome fields alone, or composed with the projections, share
    // the scalar plan.
    if (decision_contexts::has_context(definition)) {
        return decision_contexts::decision_contexts().account_coverage(engine, definition, filters, accounts, options);
    }
    if (blind_statistics::uses(definition)) {
        return blind_statistics::account_coverage(engine, query_filters::QueryFilters::parse(filters), accounts, options);
    }
    if (!recorded_three_bet::used(definition).empty()) {
        return recorded_three_bet::coverage(engine, definition, query_filters::QueryFilters::parse(filters), accounts,
                                            options);
    }
    const statistic_coverage::Plan plan = statistic_coverage::plan(definition);
    // Decided before the account list is looked at: nullopt means the plan has nothing to count,
    // while an empty vector means it does but no accounts were asked for.
    if (!plan.concerns()) return std::nullopt;
    std::map<Account, statistic_coverage::Counts> counts;
    if (!accounts.empty()) {
        statistic_coverage::CoverageOptions scoped = options;
        // Replaces identities the caller may have set, on a copy, so the count covers exactly the
        // requested accounts and the other options still apply.
        scoped.identities = json::array();
        for (const auto& [room, player] : accounts) scoped.identities.push_back({{"room", room}, {"player", player}});
        counts = statistic_coverage::count(engine, plan, query_filters::QueryFilters::parse(filters), scoped, true);
    }
    std::vector<std::pair<Account, json>> out;
    // Walking the request instead of the counts keeps the caller's order. For accounts A, B, A
    // with counts for A alone, the result is A's record, a record from default Counts for B, then
    // A's again.
    for (const auto& account : accounts) {
        const auto found = counts.find(account);
        out.emplace_back(account,
                         statistic_coverage::record(found == counts.end() ? statistic_coverage::Counts{} : found->second,
                                                    plan));
    }
    return out;
}

}  // namespace qm::account_coverage
