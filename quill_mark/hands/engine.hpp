#pragma once
// Event-by-event replay of one pure-draw canonical hand: whether the recorded
// history is internally consistent and complete, its errors and warnings, one
// frame per accepted event with a snapshot of every player, the money totals
// with main and side pots, and the terminal card knowledge.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/time.hpp"
#include "quill_mark/hands/draw_knowledge.hpp"
#include "quill_mark/hands/engine_events.hpp"
#include "quill_mark/hands/engine_pots.hpp"
#include "quill_mark/hands/terminal_evidence.hpp"

namespace qm::engine {

inline constexpr int VALIDATION_VERSION = 6;

inline constexpr std::string_view CERTIFICATION_WARNING =
    "Action order, minimum raises and room-specific betting caps are not certified by this reconstruction "
    "validator";

// The replay state of one player; members in their stored order.
struct PlayerSnapshot {
    std::string name;
    int seat = 0;
    int64_t stack = 0;
    int64_t contributed = 0;
    int64_t street_contributed = 0;
    bool folded = false;
    draw_knowledge::CardList cards;  // known with certainty now
    std::optional<int> draw_count;   // of the latest draw
    bool pat = false;
    int unknown_count = 0;
    int pending_replacements = 0;
    draw_knowledge::CardList public_cards;
    bool sitting_out = false;
    int64_t dead_contributed = 0;
    bool operator==(const PlayerSnapshot&) const = default;
};

struct ReplayFrame {
    int index = 0;  // 0 initial, event position (1-based), events + 1 terminal
    int phase = 0;
    std::string label;
    int64_t pot = 0;
    std::vector<PlayerSnapshot> players;  // by seat
    FrameEvent event;                     // the accepted source event; null when none
    // Terminal-evidence frame only ("history_summary").
    bool history_summary = false;
    history_knowledge::Basis basis = history_knowledge::Basis::none;
    int64_t source_line = 0;
    std::vector<history_knowledge::TerminalObservation> terminal_observations;
};

}  // namespace qm::engine

namespace qm::hybrid_engine {
struct HybridValidation;
}

namespace qm::engine {

struct HandValidation {
    bool valid = false;
    bool complete = false;
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
    std::vector<ReplayFrame> frames;
    ReplayTotals totals;
    int reconstruction_version = VALIDATION_VERSION;
    history_knowledge::HistoryKnowledge history_knowledge;
    // Schema-2 hands keep their own frames and totals here; the members above
    // mirror its verdict so that status and knowledge read the same way.
    std::shared_ptr<const hybrid_engine::HybridValidation> hybrid;
};

// Replays one parsed hand; schema-2 hands go to the hybrid validator. `terminal_observations` is an already resolved
// evidence envelope (JSON form) or null. Input faults become errors or
// warnings; nothing is raised for them.
HandValidation validate_hand(const nlohmann::json& hand, const nlohmann::json* terminal_observations = nullptr);
// The same with an envelope that history_knowledge already normalised for
// this hand, which is not read back from JSON.
HandValidation validate_hand(const nlohmann::json& hand, const history_knowledge::TerminalEnvelope& resolved);

// "invalid", "complete" or "pending".
std::string_view hand_status(const HandValidation& validation);

// The stored form, members in the order of the records above.
nlohmann::ordered_json to_json(const PlayerSnapshot& snapshot);
nlohmann::ordered_json to_json(const ReplayFrame& frame);
nlohmann::ordered_json to_json(const HandValidation& validation);

namespace detail {

// An integer member (never a boolean) that fits the signed 64-bit range.
std::optional<int64_t> int_value(const nlohmann::json& value);

// Reads an ISO 8601 date and time after each "Z" in it is replaced by
// "+00:00"; nothing when it cannot be read.
std::optional<core::IsoDateTime> read_timestamp(std::string_view text);

}  // namespace detail

}  // namespace qm::engine
