/*
 * Keeps one recorded event as a short list of typed members and writes it back as ordered JSON.
 * Both assign calls end in the one taking a span, which sends the values through read_member; the
 * first value or name without a typed form drops the list, and a copy of the full JSON is held
 * instead. A present event therefore lives either in members_ or in whole_, and the readers and
 * to_json look at whole_ first. Keys and names are converted through one table, indexed by the
 * enumerator's value.
 */
#include "quill_mark/hands/engine_events.hpp"

#include <algorithm>
#include <array>

#include "quill_mark/hands/engine.hpp"
#include "quill_mark/hands/engine_cards.hpp"

namespace qm::engine {

using nlohmann::json;

namespace {

// The order must match EventKey, because a position is cast to a key and back: "cards" is at index
// 3 and EventKey::cards is 3. The static_assert in member_key checks the count but not the order.
constexpr std::array<std::string_view, 15> KEY_NAMES = {
    "actor", "amount", "automatic", "cards", "dead", "discard_cards", "draw_count", "inferred_from",
    "kind",  "phase",  "post_type", "raise_to", "reason", "source_line", "source_post_type",
};

// Cards held as codes only when their texts are exactly the codes' texts,
// which are the only texts parse_card reads.
bool read_cards(const json& value, draw_knowledge::CardList& cards) {
    const auto& items = value.get_ref<const json::array_t&>();
    // Checked before the first push_back, so the list cannot be filled past its capacity.
    if (items.size() > draw_knowledge::CardList::CAPACITY) return false;
    for (const json& item : items) {
        if (!item.is_string()) return false;
        const auto& text = item.get_ref<const std::string&>();
        const auto card = parse_card(text);
        if (!card) return false;
        cards.push_back(*card);
    }
    return true;
}

// One member value in typed form; false when it has none.
bool read_member(const json& value, FrameEvent::Member& member) {
    using Type = FrameEvent::Type;
    switch (value.type()) {
        case json::value_t::null: member.type = Type::null; return true;
        case json::value_t::boolean:
            member.type = Type::boolean;
            member.number = *value.get_ptr<const json::boolean_t*>();
            return true;
        case json::value_t::number_integer:
            member.type = Type::integer;
            member.number = *value.get_ptr<const json::number_integer_t*>();
            return true;
        case json::value_t::number_unsigned: {
            const auto number = *value.get_ptr<const json::number_unsigned_t*>();
            // A value above INT64_MAX, such as 9223372036854775808, has no typed form and makes
            // assign keep the event whole.
            if (number > static_cast<uint64_t>(INT64_MAX)) return false;
            member.type = Type::unsigned_integer;
            member.number = static_cast<int64_t>(number);
            return true;
        }
        case json::value_t::string:
            member.type = Type::text;
            member.text = value.get_ref<const std::string&>();
            return true;
        case json::value_t::array: member.type = Type::cards; return read_cards(value, member.cards);
        default: return false;
    }
}

const FrameEvent::Member* find(const FrameEvent::Members& members, EventKey key) {
    for (const auto& member : members) {
        if (member.key == key) return &member;
    }
    return nullptr;
}

}  // namespace

EventKey event_key(std::string_view name) { return member_key<EventKey>(name, KEY_NAMES); }

std::string_view event_key_name(EventKey key) {
    // `other` is 15, one past the last entry of the table, so it must not be used as an index.
    return key == EventKey::other ? std::string_view() : KEY_NAMES[static_cast<size_t>(key)];
}

// `event` must be an object, as get_ref throws on another type. The collected pointers lead into
// `event`, which outlives their use in this call.
void FrameEvent::assign(const json& event) {
    const auto& object = event.get_ref<const json::object_t&>();
    boost::container::small_vector<Recorded, 8> members;
    members.reserve(object.size());
    for (const auto& [name, value] : object) members.push_back({event_key(name), &value});
    assign(event, members);
}

void FrameEvent::assign(const json& event, std::span<const Recorded> members) {
    present_ = true;
    members_.clear();
    whole_.reset();
    members_.reserve(members.size());
    for (const Recorded& recorded : members) {
        // The member is added before it is read, so a failed read leaves it half filled; clearing
        // the list removes it along with the ones before.
        auto& member = members_.emplace_back();
        if (recorded.key == EventKey::other || !read_member(*recorded.value, member)) {
            members_.clear();
            whole_ = std::make_shared<const json>(event);
            return;
        }
        member.key = recorded.key;
    }
}

std::optional<std::string_view> FrameEvent::text_of(EventKey key) const {
    if (whole_) {
        const auto it = whole_->find(event_key_name(key));
        if (it == whole_->end() || !it->is_string()) return std::nullopt;
        return std::string_view(it->get_ref<const std::string&>());
    }
    const Member* member = find(members_, key);
    if (member == nullptr || member->type != Type::text) return std::nullopt;
    return std::string_view(member->text);
}

std::optional<int64_t> FrameEvent::int_of(EventKey key) const {
    if (whole_) {
        const auto it = whole_->find(event_key_name(key));
        if (it == whole_->end()) return std::nullopt;
        return detail::int_value(*it);
    }
    const Member* member = find(members_, key);
    // Booleans share `number` with the integers, so the type is tested to keep a true from reading
    // as 1.
    if (member == nullptr || (member->type != Type::integer && member->type != Type::unsigned_integer)) {
        return std::nullopt;
    }
    return member->number;
}

// Converting to plain json sorts the names, so the order in which members were recorded does not
// affect equality.
bool operator==(const FrameEvent& event, const json& value) { return json(to_json(event)) == value; }

nlohmann::ordered_json to_json(const FrameEvent& event) {
    using OrderedJson = nlohmann::ordered_json;
    using Type = FrameEvent::Type;
    if (event.is_null()) return OrderedJson();
    if (const json* whole = event.whole()) return OrderedJson(*whole);
    OrderedJson out = OrderedJson::object();
    auto& members = out.get_ref<OrderedJson::object_t&>();
    members.reserve(event.members().size());
    for (const auto& m : event.members()) {
        OrderedJson value;
        switch (m.type) {
            case Type::null: break;
            case Type::boolean: value = m.number != 0; break;
            case Type::integer: value = m.number; break;
            // The cast restores the unsigned JSON type; it loses nothing, since read_member
            // refused values above INT64_MAX.
            case Type::unsigned_integer: value = static_cast<uint64_t>(m.number); break;
            case Type::text: value = m.text; break;
            case Type::cards:
                value = OrderedJson::array();
                for (auto card : m.cards) value.push_back(card_text(card));
                break;
        }
        members.emplace_back(std::string(event_key_name(m.key)), std::move(value));
    }
    return out;
}

}  // namespace qm::engine
