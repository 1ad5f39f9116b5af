#pragma once
// The pieces of the HUD answer built from counter reads: the 26 implicit
// statistics every seat reads, the core fields and draw-round summary made
// from them, and the statistic records of a profile's statistics.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::hud_answer {

// The core statistics a seat always shows, in the facts catalogue's order.
inline constexpr std::array<std::string_view, 4> CORE_IDS = {"vpip", "pfr", "showdown", "pat"};
inline constexpr int DRAW_ROUNDS = 3;
inline constexpr int MAX_DRAWN = 5;
// Counter reads take at most this many statistics per call.
inline constexpr std::size_t VALUES_BATCH = 64;

// Historical totals a room that shows only reviewed own history never shows.
inline constexpr std::array<std::string_view, 8> MONEY_FIELDS = {
    "net", "invested", "won", "aggressive", "calls", "aggression", "draws", "drawn_cards"};

inline constexpr const char* REVIEWED_ELIGIBILITY = "reviewed_own_participated_hands";
inline constexpr const char* IMPORTED_ELIGIBILITY = "completed_imported_hands";

// "hybrid_" for family "draw_community", else empty.
std::string id_prefix(std::string_view family);

// observed hands, the core statistics, the pat statistic of each draw round
// and the exactly-c-cards statistic of each round and count, prefixed.
std::vector<std::string> implicit_ids(std::string_view prefix);

// The per-round summary ("1".."3") of a seat's implicit values; rounds
// without a pat opportunity are left out.
nlohmann::json draw_rounds(const nlohmann::json& values, std::string_view prefix);

// Sets the core values, their opportunities, `counts`, `hands` and
// `draw_rounds` on a seat from its implicit values.
void fill_seat(nlohmann::json& seat, const nlohmann::json& values, std::string_view prefix);

// One statistic record of `profile_stats` / `popup_stats`: an expression's
// evaluation as is, else the pinned reference's identity with the counts.
nlohmann::json statistic_record(const nlohmann::json& reference, const nlohmann::json& value);

}  // namespace qm::hud_answer
