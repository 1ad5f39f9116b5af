#pragma once
// The hand page of sampled decisions that the line tendency and sizing
// reports share: each sampled hand's list row once, in first-seen order,
// with its replay targets, the nets of its sampled players and their safe
// sum, and the initial-card preview. What a report writes about its own
// decisions on the row is the report's.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"

namespace qm::sampled_hands {

// One sampled decision: its hand, acting player, decision record and replay
// target {player, event_index, kind, round, amount, draw_count,
// source_order} (a non-integer round or amount reads as 0).
struct Pick {
    int64_t hand;
    const std::string& player;
    const nlohmann::json& decision;
    const nlohmann::json& target;
};

// Called once per hand, before the preview, with its list row (`net` and
// `replay_targets` set), its decisions in sample order, its first pick, and
// its sampled players [{room, player, net}] in first-seen order.
using Decorate = std::function<void(nlohmann::json& row, nlohmann::json decisions, const Pick& first,
                                    nlohmann::json members)>;

struct Page {
    nlohmann::json ids = nlohmann::json::array();
    nlohmann::json hands = nlohmann::json::array();
};

// The page of `picks`; `check` runs before the rows are read and inside the
// preview. A sampled hand without a list row fails with AnalyticsError
// `missing` (the report's snapshot should still hold it).
Page page(core::Connection& db, const std::function<void()>& check, const std::vector<Pick>& picks,
          const char* missing, const Decorate& decorate);

}  // namespace qm::sampled_hands
