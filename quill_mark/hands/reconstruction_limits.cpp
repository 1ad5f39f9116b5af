/*
 * Checks a hand's JSON against size bounds and answers the refusal text or nothing. Player count
 * and seat numbers come first, then the event count, then players times events, so the first bound
 * passed decides the message. Fields that are absent or of another type are skipped here, not
 * refused.
 */
#include "quill_mark/hands/reconstruction_limits.hpp"

namespace qm::reconstruction_limits {

namespace {

// nlohmann keeps unsigned and signed integers apart. Comparing an unsigned value as uint64_t keeps
// one beyond int64 from turning negative and slipping under the bound; floats and other types
// answer false.
bool integer_above(const nlohmann::json& value, int64_t bound) {
    if (value.is_number_unsigned()) return value.get<uint64_t>() > static_cast<uint64_t>(bound);
    return value.is_number_integer() && value.get<int64_t>() > bound;
}

// A comma goes in where a multiple of three digits is left: 32768 gets one before its third digit,
// giving "32,768".
std::string with_thousands(int64_t value) {
    const std::string digits = std::to_string(value);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

}  // namespace

std::optional<std::string> preflight_error(const nlohmann::json& hand) {
    if (!hand.is_object()) return std::nullopt;
    const auto players = hand.find("players");
    if (players != hand.end() && players->is_array()) {
        if (players->size() > static_cast<size_t>(MAX_PLAYERS)) return "players must contain two through ten players";
        for (const auto& player : *players) {
            if (!player.is_object()) continue;
            const auto seat = player.find("seat");
            if (seat != player.end() && integer_above(*seat, MAX_PLAYERS)) {
                return "Recorded player seats must be integers from one through ten";
            }
        }
    }
    const auto button = hand.find("button_seat");
    if (button != hand.end() && integer_above(*button, MAX_PLAYERS)) {
        return "button_seat must be zero (unknown) or an integer from one through ten";
    }
    const auto events = hand.find("events");
    if (events == hand.end() || !events->is_array()) return std::nullopt;
    const auto event_count = static_cast<int64_t>(events->size());
    if (event_count > MAX_EVENTS_PER_HAND) {
        return std::string(RESOURCE_LIMIT_PREFIX) + "at most " + with_thousands(MAX_EVENTS_PER_HAND) +
               " source events per hand are supported; this is not a room betting-rule ruling";
    }
    // The product is taken in int64_t. Ten players fit with 3274 events (10 * 3276 = 32760) but
    // not with 3275 (32770 > 32768), well before the event limit itself.
    if (players != hand.end() && players->is_array() && players->size() >= 2 &&
        static_cast<int64_t>(players->size()) * (event_count + 2) > MAX_PLAYER_FRAME_ENTRIES) {
        return std::string(RESOURCE_LIMIT_PREFIX) + "at most " + with_thousands(MAX_PLAYER_FRAME_ENTRIES) +
               " player-frame entries per hand are supported; this is not a room betting-rule ruling";
    }
    return std::nullopt;
}

}  // namespace qm::reconstruction_limits
