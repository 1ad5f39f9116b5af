/*
 * Refuses a composed line that asks more of a draw game than its variant record offers: a round
 * beyond its number of draws, a draw history longer than that, or a drawn count beyond its number
 * of cards. Rounds and counts that are absent or not integers pass unchecked.
 */
#include "quill_mark/conditions/professional_context.hpp"

#include "quill_mark/core/errors.hpp"
#include "quill_mark/hands/variants.hpp"

namespace qm::professional_context {

using nlohmann::json;

namespace {

// An integer member above `limit`; absent, null or non-integer values are
// left to the line's own normaliser.
bool above(const json& value, int limit) { return value.is_number_integer() && value.get<int64_t>() > limit; }

// Gives null for a missing member or a value that is not an object, so lookups can be chained and
// the loops below run zero times over null.
const json& member(const json& value, const char* name) {
    static const json missing;
    if (!value.is_object()) return missing;
    const auto found = value.find(name);
    return found == value.end() ? missing : *found;
}

}  // namespace

void validate_game(const json& line, std::string_view variant) {
    const json& schema = member(line, "schema_version");
    if (!schema.is_number_integer() || (schema != 6 && schema != 7)) return;
    const variants::VariantRecord* game = variants::VARIANTS.find(variant);
    if (game == nullptr) return;
    const auto refuse = [] { throw core::AnalyticsError(GAME_EXCEEDED); };
    for (const json& step : member(line, "steps")) {
        if (above(member(step, "round"), game->draws)) refuse();
        if (member(step, "mode") == "draw" && above(member(step, "count"), game->cards)) refuse();
    }
    for (const json& clause : member(line, "bound_context")) {
        const json& history = member(clause, "draw_history");
        if (!history.is_array()) continue;
        // With two draws, a history of two counts passes and one of three is refused.
        if (history.size() > static_cast<std::size_t>(game->draws)) refuse();
        for (const json& count : history) {
            if (above(count, game->cards)) refuse();
        }
    }
    for (const json& round : member(member(line, "sequence"), "checked_through_rounds")) {
        if (above(round, game->draws)) refuse();
    }
}

}  // namespace qm::professional_context
