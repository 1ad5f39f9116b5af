#pragma once
// The price each betting choice of a complete pure-draw hand faced and the
// earlier voluntary bet or raise that set it, worked out from the replay
// frames around every event and the hand's decision facts alone. Per player
// and for the current round it keeps a stack of contribution layers; a
// refund shrinks the refunded player's top layers and never becomes a new
// raise. It certifies recorded money provenance only, never turn order,
// legality or round closure. Pure: equal inputs give equal output, and bad
// data gives an "unavailable" result, never an exception.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/storage/import/facts.hpp"

namespace qm::causal_wager_ledger {

inline constexpr int64_t MAX_SAFE = 9007199254740991;
inline constexpr int64_t MAX_EVENTS = 4096;
inline constexpr int64_t MAX_PLAYERS = 64;

// The refusal reasons, in their order.
inline constexpr std::array<std::string_view, 9> REASONS = {
    "unsupported_source_contract", "source_limit",     "source_invalid_or_incomplete",
    "source_digest_mismatch",      "fact_bag_mismatch", "frame_mismatch",
    "ledger_mismatch",             "return_split_unproved", "price_origin_ambiguous"};

struct DecisionRow {
    std::string player;
    int64_t event_index = 0;
    int64_t round = 0;
    std::string state;  // "known", "no_voluntary_wager" or "unavailable"
    std::optional<std::string> reason;
    int64_t actor_contribution = 0;
    int64_t actor_stack = 0;
    int64_t effective_price = 0;
    int64_t facing_amount = 0;
    int64_t required_payment = 0;
    int64_t price_floor = 0;
    std::optional<std::string> wager_actor;
    std::optional<int64_t> wager_event_index;
    std::optional<std::string> wager_kind;
    std::optional<int64_t> wager_original_low, wager_original_high, wager_retained_low, wager_retained_high;
    std::optional<int64_t> wager_actor_folded, wager_actor_funded;
    int64_t transition_end = -1;
    bool operator==(const DecisionRow&) const = default;
};

struct TransitionRow {
    int64_t event_index = 0;
    std::string player;
    int64_t round = 0;
    std::string kind;
    int64_t amount = 0;
    int64_t contribution_before = 0, contribution_after = 0;
    int64_t dead_before = 0, dead_after = 0;
    int64_t price_before = 0, price_after = 0;
    int64_t live_return = 0, dead_return = 0;
    std::optional<int64_t> new_increase_low, new_increase_high;
    bool operator==(const TransitionRow&) const = default;
};

struct Ledger {
    std::string state = "unavailable";
    std::optional<std::string> reason;
    std::vector<DecisionRow> rows;
    std::vector<TransitionRow> transitions;
};

// The safe-amount test: an integer (never a boolean or a fraction) from 0
// to MAX_SAFE.
bool safe(const nlohmann::json& value);

// The refusal result; a reason outside REASONS is the value error "Choose
// an exact wager refusal".
Ledger unavailable(std::string_view reason);

// The whole ledger of one hand. `check` runs at the start of every event;
// what it raises passes through.
Ledger project(const nlohmann::json& hand, const std::vector<facts::DecisionFact>& decisions,
               const nlohmann::json& validation, const std::function<void()>& check = {});

}  // namespace qm::causal_wager_ledger
