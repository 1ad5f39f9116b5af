#pragma once
// The before-event holding snapshot that the holding languages read: the
// known cards, the unknown slots and the pending replacements. A stored
// context text is read by one strict pass that keeps only these members, so
// a row costs no tree and no allocation per card.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quill_mark/hands/engine_cards.hpp"

namespace qm::holding_snapshot {

struct Snapshot {
    // A map read by the strict rules, whose members here have their types:
    // `cards` a list of at most five distinct canonical card tokens, the two
    // counts integers of at least 0.
    bool valid = false;
    bool has_cards = false;
    bool has_unknown = false;
    bool has_pending = false;
    std::array<engine::Card, 5> cards{};
    int card_count = 0;
    // Counts above this cap are all too large for any holding.
    static constexpr int64_t COUNT_CAP = 1000;
    int64_t unknown_count = 0;
    int64_t pending_replacements = 0;

    std::span<const engine::Card> cards_view() const { return {cards.data(), static_cast<size_t>(card_count)}; }
    uint64_t card_mask() const;
};

// A map, or the JSON text of one (longer than `max_chars` characters, or not
// strict JSON: not valid).
Snapshot read(const nlohmann::json& value, std::size_t max_chars);
Snapshot read_text(std::string_view text, std::size_t max_chars);

// True when `text` holds more than `limit` characters (code points).
bool characters_exceed(std::string_view text, std::size_t limit);

}  // namespace qm::holding_snapshot
