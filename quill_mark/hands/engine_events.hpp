#pragma once
// The recorded event a replay frame shows, kept compactly: a long hand takes
// one frame per event, and a JSON tree per frame cost more than the replay.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/container/small_vector.hpp>
#include <nlohmann/json.hpp>

#include "quill_mark/hands/draw_knowledge.hpp"

namespace qm::engine {

// The member names the sources write into a pure-draw event, in code-point
// order, and `other` for any name besides.
enum class EventKey : uint8_t {
    actor, amount, automatic, cards, dead, discard_cards, draw_count, inferred_from,
    kind, phase, post_type, raise_to, reason, source_line, source_post_type, other,
};
EventKey event_key(std::string_view name);
std::string_view event_key_name(EventKey key);

// The key of `name` in a table of member names listed in the order of `Key`,
// whose last enumerator `other` stands for any name besides.
template <class Key, std::size_t N>
Key member_key(std::string_view name, const std::array<std::string_view, N>& names) {
    static_assert(N == static_cast<std::size_t>(Key::other));
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == name) return static_cast<Key>(i);
    }
    return Key::other;
}

// One event as its source recorded it: its members in their recorded order,
// each null, a boolean, an integer, a text or a list of cards in normalised
// spelling. An event with anything else (a member name the sources never
// write, a float, a nested value, cards spelled otherwise) is kept whole.
// A frame without an event holds neither.
class FrameEvent {
public:
    enum class Type : uint8_t { null, boolean, integer, unsigned_integer, text, cards };

    struct Member {
        EventKey key = EventKey::other;
        Type type = Type::null;
        draw_knowledge::CardList cards;
        int64_t number = 0;  // the boolean or the integer (unsigned ones fit 63 bits)
        std::string text;
    };
    // The sources write at most seven members for most events.
    using Members = boost::container::small_vector<Member, 7>;

    FrameEvent() = default;
    // The record of one event object.
    explicit FrameEvent(const nlohmann::json& event) { assign(event); }
    // Records `event`, an object, in place of what was held: a frame fills
    // its event where it lies.
    void assign(const nlohmann::json& event);

    // One member of an event with its name already read.
    struct Recorded {
        EventKey key = EventKey::other;
        const nlohmann::json* value = nullptr;
    };
    // The same from all of the event's members, read in their recorded order
    // by the caller, so that the event is not read a second time.
    void assign(const nlohmann::json& event, std::span<const Recorded> members);

    bool is_null() const { return !present_; }
    // The event when it is kept whole; null otherwise.
    const nlohmann::json* whole() const { return whole_.get(); }
    // The members when it is not.
    const Members& members() const { return members_; }

    // A member read as the replay reads it: a string's text, an integer that
    // fits 64 signed bits; nothing for an absent member or another value.
    std::optional<std::string_view> text_of(EventKey key) const;
    std::optional<int64_t> int_of(EventKey key) const;

    // Equal when the event's JSON form equals `value`.
    friend bool operator==(const FrameEvent& event, const nlohmann::json& value);

private:
    bool present_ = false;
    Members members_;
    std::shared_ptr<const nlohmann::json> whole_;
};

// The event's JSON form: its members as recorded; null for no event.
nlohmann::ordered_json to_json(const FrameEvent& event);

}  // namespace qm::engine
