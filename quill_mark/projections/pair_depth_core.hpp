#pragma once
// Same-clock pair depth of one validated, complete hand: for every recorded
// choice and every other declared seat, what stood between the actor and
// that opponent just before the choice (both stacks, both live commitments
// of the round, the pot, the big blind, the smaller stack and what the actor
// could still commit against that one opponent, a call included). Each
// quantity carries its own state; what cannot be certified is null with a
// reason, never zero. Pure: no storage, no source parsing, no cards.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/storage/import/facts.hpp"

namespace qm::pair_depth_core {

inline constexpr int64_t MAX_SAFE = 9007199254740991;
inline constexpr int64_t MAX_PLAYERS = 64;
inline constexpr int64_t MAX_EVENTS = 4096;
inline constexpr int64_t MAX_DECISIONS = 4096;
inline constexpr std::string_view CONTRACT_ID = "same_clock_pair_depth";
inline constexpr int64_t CONTRACT_VERSION = 1;
inline constexpr std::array<std::string_view, 8> VALUE_FIELDS = {
    "actor_stack",    "opponent_stack", "actor_live_commitment", "opponent_live_commitment",
    "pot_before",     "big_blind",      "simple_min_remaining",  "call_inclusive_pair_cap"};

// The 68 labels a position may be certified as, in order.
const std::vector<std::string>& positions();

// The versioned contract record and its hash (SHA-256 of its canonical
// JSON), computed once.
const nlohmann::json& contract();
const std::string& contract_hash();

struct PairRow {
    std::string player;
    int64_t actor_seat = 0;
    int64_t event_index = 0;
    std::optional<int64_t> source_order;
    std::optional<int64_t> round;
    std::string opponent;
    int64_t opponent_seat = 0;
    std::string opponent_state = "unavailable";
    std::optional<int64_t> position_version;
    std::optional<std::string> actor_position, opponent_position;
    std::array<std::optional<int64_t>, 8> values;  // VALUE_FIELDS order
    std::map<std::string, std::string> states;
    std::map<std::string, std::string> reasons;

    const std::optional<int64_t>& value(std::string_view field) const;
};

struct Envelope {
    std::string state = "unavailable";
    std::optional<std::string> reason;
    int64_t decision_count = 0;
    std::vector<PairRow> rows;
};

bool safe(const nlohmann::json& value);

using Check = std::function<void()>;

// `position_by_player` (name to a label or "UNKNOWN") and its version are
// the fact projection's mapping; absent when not supplied.
Envelope project(const nlohmann::json& hand, const std::vector<facts::DecisionFact>& decisions,
                 const nlohmann::json& validation, const Check& check = {},
                 const std::optional<std::map<std::string, std::string>>& position_by_player = std::nullopt,
                 std::optional<int64_t> position_version = std::nullopt);

}  // namespace qm::pair_depth_core
