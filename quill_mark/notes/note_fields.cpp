/*
 * Checks the JSON values of note requests and returns them typed, or throws ValueError with a
 * message naming the field. The tests `lower_hex`, `members_within` and `exact_members` answer
 * with a bool instead, so the caller chooses the message. `page` and `tags` are built from the
 * single-value checks.
 */
#include "quill_mark/notes/note_fields.hpp"

#include <algorithm>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/text.hpp"
#include "quill_mark/core/utf8.hpp"

namespace qm::note_fields {

using core::ValueError;
using nlohmann::json;

namespace {

// Limits count characters, not bytes; invalid UTF-8 gives `npos`.
std::size_t code_points(std::string_view text) {
    const auto decoded = core::decode_utf8(text);
    return decoded ? decoded->size() : std::string::npos;
}

// Any 18 digits fit in int64_t, so the `std::stoll` in `page_value` cannot overflow.
bool digits(const std::string& text) {
    return !text.empty() && text.size() <= 18 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An integer or a text of ASCII digits; booleans refused with the page message.
json page_value(const json& value) {
    if (value.is_boolean()) throw ValueError("Pagination requires bounded integers");
    // "25" becomes 25, while "-1" or "" stays text and is refused by `bounded_integer`.
    if (value.is_string() && digits(value.get<std::string>())) return json(std::stoll(value.get<std::string>()));
    return value;
}

}  // namespace

bool lower_hex(const json& value, std::size_t size) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    // Uppercase is refused, so one digest has one spelling and plain comparison is enough.
    return text.size() == size &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string identifier(const json& value, std::string_view label) {
    if (!lower_hex(value, 32)) throw ValueError(std::string(label) + " requires an exact identifier");
    return value.get<std::string>();
}

int64_t bounded_integer(const json& value, std::string_view label, int64_t minimum, int64_t maximum) {
    const bool integral = value.is_number_integer();
    // Unsigned values are compared with the maximum before the cast, since one above the int64_t
    // range would turn negative. `maximum` must not be negative.
    const bool within = integral && (value.is_number_unsigned()
                                         ? value.get<uint64_t>() <= static_cast<uint64_t>(maximum) &&
                                               static_cast<int64_t>(value.get<uint64_t>()) >= minimum
                                         : value.get<int64_t>() >= minimum && value.get<int64_t>() <= maximum);
    if (!within) throw ValueError(std::string(label) + " must be a bounded integer");
    return value.get<int64_t>();
}

std::string bounded_text(const json& value, std::string_view label, std::size_t limit, bool empty) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        const std::size_t size = code_points(text);
        // Returns the text untrimmed; trimming only decides whether it is blank.
        if (size != std::string::npos && size <= limit && text.find('\0') == std::string::npos &&
            (empty || !core::trim(text).empty())) {
            return text;
        }
    }
    throw ValueError(std::string(label) + " must contain valid bounded text");
}

std::vector<std::string> tags(const json& value) {
    // Counted before duplicates are removed, so repeated tags use up the limit.
    if (!value.is_array() || value.size() > MAX_TAGS) throw ValueError("Choose at most 20 tags");
    std::vector<std::string> kept;
    for (const auto& tag : value) {
        // The length limit applies before trimming. [" a", "a "] yields one tag, "a", and
        // first-seen order is kept.
        const std::string trimmed(core::trim(bounded_text(tag, "Tag", MAX_TAG)));
        if (std::find(kept.begin(), kept.end(), trimmed) == kept.end()) kept.push_back(trimmed);
    }
    return kept;
}

Page page(const json& limit, const json& offset) {
    const json limit_value = page_value(limit);
    const json offset_value = page_value(offset);
    return {bounded_integer(limit_value, "Page size", 1, 100), bounded_integer(offset_value, "Page offset", 0, MAX_VERSION)};
}

bool members_within(const json& object, std::initializer_list<std::string_view> allowed) {
    if (!object.is_object()) return false;
    for (const auto& item : object.items()) {
        if (std::find(allowed.begin(), allowed.end(), item.key()) == allowed.end()) return false;
    }
    return true;
}

bool exact_members(const json& object, std::initializer_list<std::string_view> exact) {
    // Object keys are unique, so equal size plus no foreign key means none is missing, provided
    // `exact` has no repeats.
    return members_within(object, exact) && object.size() == exact.size();
}

const json& member(const json& object, std::string_view key) { return core::member(object, key); }

}  // namespace qm::note_fields
