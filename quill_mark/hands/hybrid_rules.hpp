#pragma once
// The ten draw/community ("hybrid") rule profiles. Every profile is an
// immutable constant, identified by its exact rule set id; nothing here is
// matched by room, label or name.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qm::hybrid_rules {

// Where the draw sits among board reveals and betting.
inline constexpr std::string_view BEFORE_TURN = "after_flop_betting_before_turn";
inline constexpr std::string_view TURN_BEFORE_REPLACEMENT = "after_flop_betting_turn_before_replacements";
inline constexpr std::string_view EACH_STREET_BEFORE_BETTING = "after_each_board_reveal_before_betting";

// Publishers' rule pages.
inline constexpr std::string_view BARGE = "https://www.barge.org/rulebook/";
inline constexpr std::string_view SWC = "https://www.swcpoker.club/poker-rules/draw-poker-games/drawmaha-sviten-poker";
inline constexpr std::string_view WSOP_2026 = "https://www.wsop.com/wsop/853ee602-e1e9-4019-a0cf-381419d805c6.pdf";
inline constexpr std::string_view LOWBALL_SCALES = "https://www.barge.org/rulebook/lowball-scales.html";

struct HybridRule {
    std::string_view id;
    std::string_view variant;
    std::string_view name;
    // "high", "deuce", "ace_five", "badugi", "points49" or "points21".
    std::string_view draw_ranking;
    std::string_view source_name;
    std::span<const std::string_view> source_urls;
    int draw_rounds = 1;
    int max_draw = 5;
    std::string_view draw_timing;
    bool one_open = false;
    std::optional<std::string_view> one_open_policy = std::nullopt;
    std::span<const std::string_view> betting_structures;
    std::optional<std::string_view> source_edition = std::nullopt;
    int application_revision = 1;
    std::string_view family = "draw_community";
    std::string_view deck = "standard_52";
    int hole_cards = 5;
    int board_cards = 5;
    int board_count = 1;
    int omaha_hole_cards = 2;
    int omaha_board_cards = 3;
    std::optional<int> low_qualifier = std::nullopt;
    std::string_view source_reviewed_on = "2026-10-16";
    std::string_view integration_status = "showdown_foundation_only";

    // The display name of the profile's game: the name cut before its first " (".
    std::string_view variant_display_name() const;
};

// Every field under its own name; lists as arrays, absent optionals as null.
nlohmann::json to_json(const HybridRule& rule);

// Read-only registry in its fixed listing order, looked up by exact id.
class HybridRuleTable {
public:
    static constexpr size_t SIZE = 10;
    constexpr explicit HybridRuleTable(const std::array<HybridRule, SIZE>& rules) : rules_(rules) {}
    constexpr auto begin() const { return rules_.begin(); }
    constexpr auto end() const { return rules_.end(); }
    constexpr size_t size() const { return SIZE; }
    // nullptr when `id` is not exactly one of the rule set ids.
    const HybridRule* find(std::string_view id) const;

private:
    std::array<HybridRule, SIZE> rules_;
};

extern const HybridRuleTable HYBRID_RULES;

// The rule set ids that schema-2 replay supports. It lives with the profiles
// rather than in the replay module so that the game list can be built
// without depending on replay.
extern const std::array<std::string_view, 10> SUPPORTED_HYBRID_RULE_IDS;
bool is_supported_hybrid_rule(std::string_view id);

// The profile with exactly this id; anything else (including a value that is
// not text) raises qm::core::ValueError "Unknown hybrid rule profile: <value>".
const HybridRule& get_hybrid_rule(std::string_view rule_id);
const HybridRule& get_hybrid_rule(const char* rule_id);
const HybridRule& get_hybrid_rule(const std::string& rule_id);
const HybridRule& get_hybrid_rule(const nlohmann::json& rule_id);

// One record per profile, in registry order.
nlohmann::json hybrid_rule_list();

}  // namespace qm::hybrid_rules
