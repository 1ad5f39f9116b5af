#pragma once
// Internals of the hybrid replay shared by its three source files: the
// replay state (copied whole before every event, so it holds only fixed-size
// values; anything that grows lives in append-only logs outside it, of which
// the state keeps only the lengths) and the replay driver.

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/hands/hybrid_engine.hpp"
#include "quill_mark/hands/hybrid_knowledge.hpp"
#include "quill_mark/hands/hybrid_rules.hpp"

namespace qm::hybrid_engine::detail {

using nlohmann::json;

inline constexpr int MAX_PLAYERS = 10;
inline constexpr int HOLDING = 5;
inline constexpr int DECK = 52;
inline constexpr int NO_OFFER = -1;

// Award components: the Omaha half, the draw half, or none named (a scoop).
enum Component : uint8_t { OMAHA = 0, DRAW = 1, ANY = 2 };

struct PlayerState {
    int64_t stack = 0;
    int64_t contributed = 0;
    int64_t street_contributed = 0;
    int64_t dead_contributed = 0;
    int64_t paid = 0;
    std::array<int64_t, 3> awards{};  // open awards by Component
    CardList cards;
    CardList public_cards;
    CardList before_draw;  // known cards before the latest draw
    int8_t unknown_count = HOLDING;
    int8_t pending_replacements = 0;
    int8_t draw_count = -1;  // -1: none declared
    int8_t constraint_count = -1;  // -1: no draw declared yet
    int8_t offer = NO_OFFER;  // index of the player's public offer
    uint8_t trace_length = 0;
    bool folded = false;
    bool sitting_out = false;
    bool pat = false;
    bool responded = false;
    bool declared = false;
    bool initially_dealt = false;
    bool dealt = false;
};

struct OfferState {
    OfferStatus status = OfferStatus::pending;
    bool followed = false;  // its private replacement has been delivered
};

struct State {
    std::array<PlayerState, MAX_PLAYERS> players{};
    CardList board;
    int64_t pot = 0;
    int betting_round = 0;
    int completed_draw_rounds = 0;
    int active_draw_round = 0;  // 0: no draw open
    int physical_dealt = 0;
    bool closed = false;
    bool draw_started = false;
    bool draw_due = false;
    bool replacement_started = false;
    bool payout_started = false;
    std::array<int8_t, DECK> seen_private{};  // holder + 1; 0 never known privately
    uint64_t discarded = 0;
    uint8_t offer_count = 0;
    std::array<OfferState, MAX_PLAYERS> offers{};
    uint16_t allocation_count = 0;
};

struct RosterEntry {
    std::string name;
    int seat = 0;
    bool sitting_out = false;
};

// One replay of one hand.
class Replay {
public:
    Replay(const json& hand, const json* terminal_observations);
    HybridValidation run();

    // -- hybrid_engine.cpp: hand checks, dispatch, betting, invariants
    bool check_hand();
    void process(State& s, const json& event, int64_t event_round);
    void betting(State& s, int actor, const std::string& kind, const json& event);
    void give_back(State& s, int actor, const json& event);
    void round_end(State& s);
    void draw_end(State& s, const json& event);
    void check_known(const State& s) const;

    // -- hybrid_engine_board.cpp: board, draws, deals, offers, shows
    void board(State& s, const json& event, int64_t event_round);
    void declare(State& s, int actor, const json& event);
    void deal(State& s, int actor, const json& event);
    void offer(State& s, int actor, const json& event);
    void offer_decision(State& s, int actor, const json& event);
    void show(State& s, int actor, const json& event);
    void observe(State& s, int player, std::span<const Card> cards);

    // -- hybrid_engine_pots.cpp: collections, frames, closing steps, result
    void collect(State& s, int actor, const json& event);
    void check_collection_eligibility(const State& s) const;
    std::vector<engine::SidePot> side_pots(const State& s) const;
    void append_frame(const State& s, int index, std::optional<int64_t> source_order, std::string label,
                      const json* event);
    void close_hand(size_t event_count);
    HybridValidation finish();

    // -- shared helpers
    int player_count() const { return static_cast<int>(roster_.size()); }
    int active_count(const State& s) const;
    bool funded(const State& s, int p) const { return !s.players[p].folded && s.players[p].stack > 0; }
    int64_t street_price(const State& s) const;
    int64_t owed(const State& s, int p) const;
    bool all_active_declared(const State& s) const;
    bool triple() const { return rule_->draw_rounds == 3; }
    int draw_betting_round(int draw_number) const;
    void count_as_dealt(State& s, int p) const;
    bool offered(const State& s, Card card) const;
    bool pending_or_rejected_offer(const State& s, Card card) const;
    void append_trace(State& s, int p, const hybrid_knowledge::KnowledgeOp& op);
    std::optional<Component> component_of(std::string_view name) const;
    std::string_view component_name(Component c) const;
    int find_actor(const json& event) const;

    const json& hand_;
    const json* terminal_argument_;
    const hybrid_rules::HybridRule* rule_ = nullptr;
    std::string_view draw_component_;
    int64_t big_blind_ = 0;
    int64_t rake_ = 0;
    std::vector<RosterEntry> roster_;
    std::vector<uint8_t> by_seat_;
    State state_;

    // Append-only logs; the state records how much of each is current.
    std::array<std::vector<hybrid_knowledge::KnowledgeOp>, MAX_PLAYERS> traces_;
    std::vector<PublicOffer> offer_log_;
    struct Allocation {
        int actor;
        int64_t amount;
        Component component;
        int pot_index;
    };
    std::vector<Allocation> allocation_log_;

    // Evaluations of the last frame, reused while cards and board stay put.
    struct CachedEvaluation {
        CardList cards;
        CardList board;
        std::optional<hybrid_eval::HybridEvaluation> value;
    };
    mutable std::array<CachedEvaluation, MAX_PLAYERS> evaluation_cache_{};

    std::vector<std::string> errors_;
    std::vector<std::string> warnings_;
    std::vector<std::string> terminal_errors_;
    history_knowledge::TerminalEnvelope envelope_;
    bool evidence_applied_ = false;
    HybridValidation result_;
};

// Small readers of event members.
const json* member(const json& object, std::string_view key);
std::optional<int64_t> integer(const json& value);
std::optional<int64_t> integer_member(const json& object, std::string_view key);
// Normalised cards of an event member; an absent optional member is empty.
std::vector<Card> card_list(const json& event, std::string_view key, bool required);
template <typename List>
bool contains(const List& cards, Card card) {
    for (Card c : cards) {
        if (c == card) return true;
    }
    return false;
}

}  // namespace qm::hybrid_engine::detail
