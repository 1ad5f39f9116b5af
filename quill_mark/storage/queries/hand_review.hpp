#pragma once
// Review previews on hand pages: the subject's recorded initial cards, the
// recorded actions grouped by betting and draw stage, and later shows, for
// the hands of the returned page only. Recorded facts only: nothing is
// replayed, and initial cards are never filled from a later show.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"

namespace qm::hand_review {

inline constexpr std::size_t MAX_PAGE = 500;
inline constexpr std::size_t MAX_CANONICAL_CHARS = 2097152;
inline constexpr std::size_t MAX_ACTIONS = 48;
inline constexpr std::size_t MAX_STAGES = 16;
inline constexpr std::size_t MAX_REVEALS = 10;
inline constexpr std::size_t MAX_EVENTS = 4096;

using Check = std::function<void()>;

// False without `include_review`; "1" or the integer 1 asks (anything else
// is refused with a ValueError); never in the HUD scope.
bool review_requested(const nlohmann::json& params);

// Adds `review_summary` to every row of `result["hands"]` when the request
// asks for previews, and returns the result.
nlohmann::json decorate_result(core::Connection& db, nlohmann::json result, const nlohmann::json& params,
                               const std::optional<std::string>& player, const Check& check = {});

// Full previews of a page of hand list rows (one statement over their ids).
nlohmann::json& enrich_page(core::Connection& db, nlohmann::json& rows, const std::string& player = "",
                            const Check& check = {});

// Initial-cards-only previews, read with SQLite's JSON functions: no hand is
// decoded here. `subjects` optionally maps a returned id (as decimal text)
// to the exact subject of that hand.
nlohmann::json& enrich_initial_page(core::Connection& db, nlohmann::json& rows, const Check& check = {},
                                    const nlohmann::json& subjects = nullptr);

// The preview of one decoded canonical hand.
nlohmann::json summarize(const nlohmann::json& hand, const std::string& player = "",
                         const std::string& status = "complete", const Check& check = {});

}  // namespace qm::hand_review
