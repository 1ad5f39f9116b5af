#pragma once
// Whether one player's ordered knowledge operations (named cards of deals,
// shows, declared draws and replacements) fit a single physical history with
// one deck and no card dealt twice. Every card enters the holding once, with
// the first deal or one batch of replacements, and leaves it once, at a draw
// or at the end of the recorded prefix. Decided as a flow problem; the answer
// is yes or no only.

#include <cstdint>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/hands/draw_knowledge.hpp"

namespace qm::hybrid_knowledge {

using draw_knowledge::Card;
using draw_knowledge::CardList;

enum class OpKind : uint8_t { initial, observe, draw, replace };

// One knowledge operation. `cards` for initial, observe and replace;
// `discards` and `retained` for draw.
struct KnowledgeOp {
    OpKind kind = OpKind::observe;
    CardList cards;
    int unknown_count = 0;
    int draw_count = 0;
    CardList discards;
    CardList retained;
};

// The JSON-shaped entry. Raises qm::core::ValueError: "Knowledge trace must be
// an array", "Knowledge deck size must be an integer from five through 52",
// "Knowledge operation <k>: <reason>" for a fault of the k-th operation, the
// deck and identity counts, or "Private observations cannot follow the
// declared draws without card reuse".
void validate_knowledge_trace(const nlohmann::json& trace, const nlohmann::json& deck_size = 52);

// The same decision on typed operations, as the replay builds them.
void validate_knowledge_trace(std::span<const KnowledgeOp> trace, int deck_size = 52);

}  // namespace qm::hybrid_knowledge
