#pragma once
// The money step at the end of a pure-draw replay: main and side pots, the
// feasibility of the recorded collections against them, and the totals kept
// with every validation. Winners are never worked out here; the recorded
// collections are facts that must merely fit the pots.

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::engine {

struct SidePot {
    int64_t amount = 0;
    // Names of the unfolded players who may receive it, roster order.
    std::vector<std::string> eligible;
    bool operator==(const SidePot&) const = default;
};

// Maps from player name, kept in roster order.
using MoneyByPlayer = std::vector<std::pair<std::string, int64_t>>;

struct ReplayTotals {
    MoneyByPlayer contributed;
    MoneyByPlayer collected;
    MoneyByPlayer net;
    int64_t total_contributed = 0;
    int64_t total_collected = 0;
    int64_t rake = 0;
    int64_t remaining_pot = 0;
    // The main pot first, then side pots by rising contribution level.
    std::vector<SidePot> side_pots;
};

// One player's end-of-hand money, roster order.
struct PotPlayer {
    std::string_view name;
    int64_t contributed = 0;
    bool folded = false;
    int64_t paid = 0;         // collected from the pot
    int64_t dead_blinds = 0;  // dead posts of type "dead blind"
};

std::vector<SidePot> build_side_pots(std::span<const PotPlayer> players);

// True when all collections together can be paid out of the nested pots.
bool joint_payouts_feasible(const std::vector<SidePot>& side_pots, const MoneyByPlayer& paid);

// Fills the totals (all but `rake`, set when the replay starts) and appends
// the reconciliation errors of a complete hand, or the warning of an
// incomplete one. `reported_total` is the hand's member, or null when absent.
void settle_money(std::span<const PotPlayer> players, int64_t remaining_pot, bool complete,
                  const nlohmann::json* reported_total, ReplayTotals& totals, std::vector<std::string>& errors,
                  std::vector<std::string>& warnings);

nlohmann::ordered_json to_json(const SidePot& pot);
nlohmann::ordered_json to_json(const ReplayTotals& totals);

}  // namespace qm::engine
