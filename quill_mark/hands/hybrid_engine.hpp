#pragma once
// Event-by-event replay of one draw/community ("hybrid", schema 2) hand under
// its exact rule profile: the money ledger, board reveals with each profile's
// draw timing, draws, deals and public offers, what is known of every
// player's five private cards, and the feasibility of the recorded
// collections against the pots and their two halves. Winners are never
// computed; collections are facts that must merely fit.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/hands/engine.hpp"
#include "quill_mark/hands/hybrid_eval.hpp"

namespace qm::hybrid_engine {

using draw_knowledge::Card;
using draw_knowledge::CardList;
using engine::PlayerSnapshot;

inline constexpr int64_t MAX_INTEGER = INT64_MAX;

inline constexpr std::string_view CERTIFICATION_WARNING =
    "Position/action order, minimum raises, reopening and room betting caps are not certified; source payouts are "
    "never computed from ranks";
inline constexpr std::string_view INCOMPLETE_WARNING =
    "Incomplete source: excluded from results and statistics until complete";
inline constexpr std::string_view UNKNOWN_CARDS_WARNING =
    "Some cards are unknown; winner correctness cannot be established";

enum class OfferStatus : uint8_t { pending, accepted, rejected };
std::string_view offer_status_text(OfferStatus status);

// A one-card public offer of the one-open profile.
struct PublicOffer {
    std::string offer_id;
    std::string actor;
    Card card = 0;
    OfferStatus status = OfferStatus::pending;
};

// One allocation of a collection to a pot half.
struct SourceAllocation {
    std::string actor;
    int64_t amount = 0;
    std::string_view component;
    int pot_index = 0;
};

struct HybridTotals : engine::ReplayTotals {
    std::vector<SourceAllocation> source_allocations;
};

struct HybridFrame {
    int index = 0;  // 0 initial, n after the n-th event, events + 1 summary
    std::optional<int64_t> source_order;
    int betting_round = 0;
    std::optional<int> draw_round;  // the open draw
    int completed_draw_rounds = 0;
    std::string_view stage;
    CardList board;
    int64_t pot = 0;
    std::vector<PlayerSnapshot> players;  // by seat
    std::vector<std::pair<std::string, hybrid_eval::HybridEvaluation>> evaluations;
    nlohmann::json event;  // null in the initial and summary frames
    std::string label;
    bool one_open = false;  // public_offers is part of the frame
    std::vector<PublicOffer> public_offers;
    // Summary frame of terminal evidence only.
    bool history_summary = false;
    history_knowledge::Basis basis = history_knowledge::Basis::none;
    int64_t source_line = 0;
    std::vector<history_knowledge::TerminalObservation> terminal_observations;
};

struct HybridValidation {
    bool valid = false;
    bool complete = false;
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
    std::vector<HybridFrame> frames;
    HybridTotals totals;
    history_knowledge::HistoryKnowledge history_knowledge;
    // Set by the schema-1 entry that delegates here; 0 leaves it out of the
    // stored form.
    int reconstruction_version = 0;
};

// Replays one schema-2 hand. `terminal_observations` is a resolved evidence
// envelope (JSON form) or null. Every fault of the hand, its events or its
// evidence becomes an error text; nothing is raised for bad input.
HybridValidation validate_hybrid_hand(const nlohmann::json& hand,
                                      const nlohmann::json* terminal_observations = nullptr);

nlohmann::ordered_json to_json(const PublicOffer& offer);
nlohmann::ordered_json to_json(const HybridFrame& frame);
nlohmann::ordered_json to_json(const HybridTotals& totals);
nlohmann::ordered_json to_json(const HybridValidation& validation);

}  // namespace qm::hybrid_engine
