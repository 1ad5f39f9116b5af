#pragma once
// The short labels research groups decisions by (holding before the action,
// community board shape, amount against the pot) and the per-hand index of
// each player's later reveal. Labels are stored data: their wording,
// spacing and punctuation ("–", "·", "≤" as themselves) are the format.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/hands/hybrid_rules.hpp"
#include "quill_mark/hands/variants.hpp"

namespace qm::research_labels {

// The game a hand is labelled in.
struct Game {
    bool hybrid = false;
    const variants::VariantRecord* variant = nullptr;  // pure draw
    const hybrid_rules::HybridRule* rule = nullptr;    // hybrid
    int complete_size = 5;                             // cards of a complete holding
};
// Value errors for an unknown variant or rule set.
Game game_of(const nlohmann::json& hand);

// "not applicable", "unknown pot", "0% pot", "≤L% pot" or ">200% pot".
std::string size_bucket(std::optional<int64_t> amount, std::optional<int64_t> pot, bool applicable = true);

struct Holding {
    std::string state;  // "known", "partial" or "unknown"
    std::string holding;
    std::string rank_pattern;
    std::vector<std::string> cards;
    int64_t unknown_count = 0;
    int64_t pending_replacements = 0;
};

// The holding record of a snapshot (any object with `cards`,
// `unknown_count` and `pending_replacements`; absent counts are 0).
Holding holding(const nlohmann::json& snapshot, const Game& game);
// The same for fully known cards.
Holding known_holding(const std::vector<std::string>& cards, const Game& game);

// "no community board" or "<n> cards · paired|unpaired · max <m> of one suit".
std::string board(const nlohmann::json& cards);

using Check = std::function<void()>;

// Every player's later reveals of one hand, built in one pass.
class RevealIndex {
public:
    // The later-reveal object of the decision of `actor` at `event_index`.
    nlohmann::ordered_json lookup(const std::string& actor, int64_t event_index) const;

private:
    friend RevealIndex reveal_index(const nlohmann::json&, const Game&, const nlohmann::json*,
                                    const std::optional<std::string>&, const Check&);
    struct Observation {
        Holding holding;
        std::string source_kind;
        std::optional<int64_t> source_event;
        nlohmann::ordered_json source_line;
        int64_t draw_round = 0;
        nlohmann::ordered_json betting_round;
    };
    struct Player {
        std::vector<Observation> shows;  // by event index
        std::optional<Observation> summary;
        std::vector<int64_t> draws;     // event indexes
        std::vector<int64_t> positive;  // of draws of at least one card
    };
    std::map<std::string, Player> players_;
    int64_t event_count_ = 0;
    std::optional<std::string> unavailable_reason_;
};

// `validation` (stored form) supplies the terminal knowledge; may be null.
RevealIndex reveal_index(const nlohmann::json& hand, const Game& game, const nlohmann::json* validation,
                         const std::optional<std::string>& unavailable_reason, const Check& check = {});

inline constexpr const char* DEFAULT_REVEAL_BASIS =
    "No later explicit complete show or validated terminal observation; no holding inferred";
inline constexpr const char* KNOWN_REVEAL_BASIS =
    "Retrospective later source observation; never cards known at the selected decision. Draw counts start at "
    "its pre-action snapshot";

}  // namespace qm::research_labels
