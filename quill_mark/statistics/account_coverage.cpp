#include "quill_mark/statistics/account_coverage.hpp"

#include "quill_mark/statistics/recorded_three_bet.hpp"

namespace qm::account_coverage {

using nlohmann::json;

std::optional<std::vector<std::pair<Account, json>>> coverage(analytics::Analytics& engine, const json& definition,
                                                                const json& filters,
                                                                const std::vector<Account>& accounts,
                                                                const statistic_coverage::CoverageOptions& options) {
    // Decision-context and blind definitions go to their own per-account
    // coverage first, and draw-outcome fields compose with the projections
    // below, as those providers are built.
    if (!recorded_three_bet::used(definition).empty()) {
        return recorded_three_bet::coverage(engine, definition, query_filters::QueryFilters::parse(filters), accounts,
                                            options);
    }
    const statistic_coverage::Plan plan = statistic_coverage::plan(definition);
    if (plan.parts.empty()) return std::nullopt;
    std::map<Account, statistic_coverage::Counts> counts;
    if (!accounts.empty()) {
        statistic_coverage::CoverageOptions scoped = options;
        scoped.identities = json::array();
        for (const auto& [room, player] : accounts) scoped.identities.push_back({{"room", room}, {"player", player}});
        counts = statistic_coverage::count(engine, plan, query_filters::QueryFilters::parse(filters), scoped, true);
    }
    std::vector<std::pair<Account, json>> out;
    for (const auto& account : accounts) {
        const auto found = counts.find(account);
        out.emplace_back(account,
                         statistic_coverage::record(found == counts.end() ? statistic_coverage::Counts{} : found->second,
                                                    plan));
    }
    return out;
}

}  // namespace qm::account_coverage
