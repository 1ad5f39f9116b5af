/*
 * Splits the players' contributions into pots and tests the recorded payouts against them.
 * settle_money drives the step: it refills the totals, calls build_side_pots, and for a complete
 * hand adds an error for each check that fails, first the overall balance, then each player's
 * payout, then all payouts together, then the reported total. The checks read the side pots and
 * collections just stored in `totals`, so those must be filled first. An incomplete hand gets its
 * totals too, but a warning in place of the checks.
 */
#include "quill_mark/hands/engine_pots.hpp"

#include <algorithm>

namespace qm::engine {

namespace {

bool is_eligible(const SidePot& pot, std::string_view name) {
    return std::find(pot.eligible.begin(), pot.eligible.end(), name) != pot.eligible.end();
}

}  // namespace

// Each distinct matched amount is one level, and a pot holds the slice between two levels. With A
// and B at 100 and C at 60, none folded, the levels are 60 and 100: the first pot is 60 * 3 = 180
// for all three, the second (100 - 60) * 2 = 80 for A and B.
std::vector<SidePot> build_side_pots(std::span<const PotPlayer> players) {
    // Dead blinds form a pool of their own and never set a level.
    std::vector<int64_t> levels;
    levels.reserve(players.size());
    for (const auto& p : players) {
        const int64_t matched = p.contributed - p.dead_blinds;
        if (matched > 0) levels.push_back(matched);
    }
    std::sort(levels.begin(), levels.end());
    // unique drops only neighbouring repeats, so it depends on the sort above.
    levels.erase(std::unique(levels.begin(), levels.end()), levels.end());

    std::vector<SidePot> pots;
    pots.reserve(levels.size() + 1);
    int64_t previous = 0;
    for (int64_t level : levels) {
        SidePot pot;
        int64_t contributors = 0;
        for (const auto& p : players) {
            if (p.contributed - p.dead_blinds < level) continue;
            ++contributors;
            // A folded player's money counts in the pot, but the name is left out of those who may
            // receive it.
            if (!p.folded) pot.eligible.emplace_back(p.name);
        }
        pot.amount = (level - previous) * contributors;
        previous = level;
        pots.push_back(std::move(pot));
    }

    int64_t dead_pool = 0;
    for (const auto& p : players) dead_pool += p.dead_blinds;
    if (dead_pool > 0) {
        SidePot pool{dead_pool, {}};
        for (const auto& p : players) {
            if (!p.folded) pool.eligible.emplace_back(p.name);
        }
        // Dead money joins the first pot when the same players may win both. Otherwise, as when an
        // unfolded player matched nothing, or no level exists, it stands as its own pot in front.
        if (!pots.empty() && pots.front().eligible == pool.eligible) {
            pots.front().amount += dead_pool;
        } else {
            pots.insert(pots.begin(), std::move(pool));
        }
    }
    return pots;
}

bool joint_payouts_feasible(const std::vector<SidePot>& side_pots, const MoneyByPlayer& paid) {
    // The eligible sets are nested, so a player outside a pot can only have
    // been paid from the pots before it.
    int64_t capacity = 0;
    for (const auto& pot : side_pots) {
        int64_t outside = 0;
        for (const auto& [name, amount] : paid) {
            if (!is_eligible(pot, name)) outside += amount;
        }
        // Tested before this pot's amount is added. With pots of 180 and 80, a player outside the
        // second who was paid 200 fails here, since 200 > 180.
        if (outside > capacity) return false;
        capacity += pot.amount;
    }
    int64_t total = 0;
    for (const auto& entry : paid) total += entry.second;
    return total <= capacity;
}

void settle_money(std::span<const PotPlayer> players, int64_t remaining_pot, bool complete,
                  const nlohmann::json* reported_total, ReplayTotals& totals, std::vector<std::string>& errors,
                  std::vector<std::string>& warnings) {
    totals.contributed.clear();
    totals.collected.clear();
    totals.net.clear();
    totals.total_contributed = 0;
    totals.total_collected = 0;
    for (const auto& p : players) {
        totals.contributed.emplace_back(std::string(p.name), p.contributed);
        totals.collected.emplace_back(std::string(p.name), p.paid);
        totals.net.emplace_back(std::string(p.name), p.paid - p.contributed);
        totals.total_contributed += p.contributed;
        totals.total_collected += p.paid;
    }
    totals.remaining_pot = remaining_pot;
    totals.side_pots = build_side_pots(players);

    if (!complete) {
        warnings.emplace_back(
            "Incomplete source: excluded from results and statistics until a complete hand is imported");
        return;
    }
    // Written as a difference so that a huge recorded rake cannot overflow.
    if (totals.total_contributed - totals.rake != totals.total_collected) {
        errors.push_back("Payout reconciliation failed: contributions " + std::to_string(totals.total_contributed) +
                         " != payouts " + std::to_string(totals.total_collected) + " + rake " +
                         std::to_string(totals.rake));
    }
    for (const auto& p : players) {
        int64_t eligible_sum = 0;
        for (const auto& pot : totals.side_pots) {
            if (is_eligible(pot, p.name)) eligible_sum += pot.amount;
        }
        if (p.paid > eligible_sum) errors.push_back(std::string(p.name) + ": payout exceeds eligible main/side pots");
    }
    // Catches what the single-player test lets pass: two players eligible only for a pot of 150
    // and paid 100 each are both under 150, but together take 200.
    if (!joint_payouts_feasible(totals.side_pots, totals.collected)) {
        errors.emplace_back("Combined payouts exceed jointly eligible main/side pots");
    }
    if (reported_total != nullptr) {
        // An unsigned value above INT64_MAX would change its value in get<int64_t>, so it counts
        // as a mismatch without being converted.
        const bool fits = reported_total->is_number_integer() &&
                          !(reported_total->is_number_unsigned() &&
                            reported_total->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX));
        const bool matches = fits && reported_total->get<int64_t>() == totals.total_contributed;
        if (!matches) errors.emplace_back("Reported total pot differs from reconstructed contributions");
    }
}

nlohmann::ordered_json to_json(const SidePot& pot) {
    nlohmann::ordered_json out;
    out["amount"] = pot.amount;
    out["eligible"] = pot.eligible;
    return out;
}

nlohmann::ordered_json to_json(const ReplayTotals& totals) {
    auto money = [](const MoneyByPlayer& values) {
        // Starting from object() makes an empty roster come out as {} and not null.
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        for (const auto& [name, amount] : values) out[name] = amount;
        return out;
    };
    nlohmann::ordered_json out;
    out["contributed"] = money(totals.contributed);
    out["collected"] = money(totals.collected);
    out["net"] = money(totals.net);
    out["total_contributed"] = totals.total_contributed;
    out["total_collected"] = totals.total_collected;
    out["rake"] = totals.rake;
    out["remaining_pot"] = totals.remaining_pot;
    nlohmann::ordered_json pots = nlohmann::ordered_json::array();
    for (const auto& pot : totals.side_pots) pots.push_back(to_json(pot));
    out["side_pots"] = std::move(pots);
    return out;
}

}  // namespace qm::engine
