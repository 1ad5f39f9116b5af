/*
 * Turns a stored holding context, given as JSON text or as an already parsed object, into a
 * Snapshot of cards and two counts. Text goes through Scan, a recursive descent whose depth and
 * member arguments tell a top-level member from the same name nested deeper, and which writes into
 * the caller's Snapshot as it goes. Grammar errors stop the scan at once, while a member of the
 * wrong type merely clears a flag and the rest is still checked. So document() has to run before
 * members_ok() means anything, and a failure of either makes read_text discard the partly filled
 * result. The name and decoding buffers are shared by all scans on a thread.
 */
#include "quill_mark/conditions/holding_snapshot.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "quill_mark/conditions/flat_json.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/utf8.hpp"

namespace qm::holding_snapshot {

namespace {

using nlohmann::json;

// Other stands for unrecognised names and for everything below the top level, so marking it bad
// has no effect.
enum class Member { Other, Cards, Unknown, Pending };

Member member_of(std::string_view name) {
    if (name == "cards") return Member::Cards;
    if (name == "unknown_count") return Member::Unknown;
    if (name == "pending_replacements") return Member::Pending;
    return Member::Other;
}

// Bounds from above only: a negative value passes through unchanged, so callers test the sign
// themselves.
int64_t capped(int64_t value) { return std::min(value, Snapshot::COUNT_CAP); }

// Adds one card token; false when it is not canonical, repeats or overflows.
bool add_card(Snapshot& out, uint64_t& seen, std::string_view text) {
    const auto card = engine::parse_card(text);
    // The count is checked before the write, so a sixth card is refused rather than stored past
    // the array's end.
    if (!card || out.card_count >= static_cast<int>(out.cards.size())) return false;
    const uint64_t bit = uint64_t{1} << *card;
    if (seen & bit) return false;
    seen |= bit;
    out.cards[static_cast<size_t>(out.card_count++)] = *card;
    return true;
}

// One pass over a context text under the strict reading rules of the
// system's JSON reader (well-formed UTF-8, names unique in every object,
// integers within 64 bits, finite numbers, nesting bounded), keeping only the
// three top-level members. A generic parser spent most of a row building
// tokens; this reads the bytes in place.
class Scan {
public:
    Scan(std::string_view text, Snapshot& out) : text_(text), out_(out) {}

    // False when the text is not one strict JSON document.
    bool document() {
        // A scan that failed inside an object returns without dropping its names, so leftovers on
        // this thread must go before the first add_name.
        names_.clear();
        spans_.clear();
        skip_space();
        if (!value(0, Member::Other)) return false;
        skip_space();
        // Anything but whitespace after the value, such as a second document, makes the text
        // invalid.
        return at_ == text_.size();
    }

    // The flags start true, so a member that is absent counts as well typed.
    bool members_ok() const { return cards_ok_ && unknown_ok_ && pending_ok_; }

private:
    enum class Kind { Invalid, Other, Integer };

    void skip_space() {
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
            ++at_;
        }
    }

    bool take(char c) {
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    bool literal(std::string_view word) {
        // Matches a prefix only; for "truex" the position stops at the x, which the enclosing
        // list, object or document() then refuses.
        if (text_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }

    // A string after its opening quote. Its text is in place when it has no
    // escape, otherwise decoded into `decoded_`.
    bool string(std::string_view& result) {
        bool escaped = false;
        return flat_json::read_string(text_, at_, decoded_, result, escaped);
    }

    // A number; its value when it is an integer.
    Kind number(int64_t& value, bool& non_negative) {
        std::string_view token;
        const flat_json::Number kind = flat_json::read_number(text_, at_, token);
        if (kind == flat_json::Number::Invalid) return Kind::Invalid;
        if (kind == flat_json::Number::Real) return Kind::Other;
        const bool negative = token.starts_with('-');
        if (negative) {
            // Negative integers are still read in full, because one below the 64-bit range makes
            // the whole text invalid, even in a member that is not kept.
            int64_t read = 0;
            const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), read);
            if (error != std::errc()) return Kind::Invalid;
            value = read;
            non_negative = read >= 0;
            return Kind::Integer;
        }
        // Reading unsigned accepts values up to 18446744073709551615. The clamp to COUNT_CAP comes
        // before the cast, so such a value becomes 1000 and cannot turn negative.
        uint64_t read = 0;
        const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), read);
        if (error != std::errc()) return Kind::Invalid;
        value = static_cast<int64_t>(std::min<uint64_t>(read, Snapshot::COUNT_CAP));
        non_negative = true;
        return Kind::Integer;
    }

    // Compares the name with those of the same object only, which begin at first_span. In
    // {"a":{"a":1}} the inner object starts at span 1, so its "a" does not clash with the outer
    // one at span 0.
    bool add_name(size_t first_span, std::string_view name) {
        for (size_t i = first_span; i < spans_.size(); ++i) {
            if (std::string_view(names_).substr(spans_[i].first, spans_[i].second) == name) return false;
        }
        // Spans hold offsets, not views, because appending to names_ may move its storage. The
        // name is copied since it may point into decoded_, which a later string can overwrite.
        spans_.emplace_back(names_.size(), name.size());
        names_ += name;
        return true;
    }

    // One value at `depth` containers deep; `member` names the top-level
    // member it is the value of.
    bool value(size_t depth, Member member) {
        if (at_ >= text_.size()) return false;
        const char c = text_[at_];
        // Elements of a top-level list also have depth 1, but they carry Member::Other, so they
        // touch neither the counts nor the flags.
        const bool top = depth == 1;
        if (c == '{' || c == '[') {
            // Checked before descending, so the recursion is bounded as well as the accepted
            // nesting.
            if (depth >= static_cast<size_t>(core::JSON_MAX_DEPTH)) return false;
            ++at_;
            // Set on the opening brace, long before the object is known to be well formed; it
            // holds only if read_text keeps the result. A top-level list or scalar leaves it
            // false.
            if (depth == 0 && c == '{') out_.valid = true;
            if (top && member != Member::Other && !(member == Member::Cards && c == '[')) mark_bad(member);
            if (c == '[') {
                if (top && member == Member::Cards) out_.has_cards = true;
                return array(depth + 1, top && member == Member::Cards);
            }
            return object(depth + 1);
        }
        if (c == '"') {
            ++at_;
            std::string_view text;
            if (!string(text)) return false;
            // Tested before top because the items of the cards list sit at depth 2. A bad card
            // clears the flag but returns true, since the JSON itself is still well formed.
            if (in_cards_) {
                if (!add_card(out_, seen_, text)) cards_ok_ = false;
            } else if (top) {
                mark_bad(member);
            }
            return true;
        }
        bool ok = false;
        int64_t number_value = 0;
        bool non_negative = false;
        Kind kind = Kind::Other;
        if (c == 't') ok = literal("true");
        else if (c == 'f') ok = literal("false");
        else if (c == 'n') ok = literal("null");
        else {
            kind = number(number_value, non_negative);
            ok = kind != Kind::Invalid;
        }
        if (!ok) return false;
        // A number, true, false or null inside the cards list is well-formed JSON but no card.
        if (in_cards_) {
            cards_ok_ = false;
        } else if (top) {
            if (kind == Kind::Integer && non_negative && member == Member::Unknown) {
                out_.unknown_count = capped(number_value);
            } else if (kind == Kind::Integer && non_negative && member == Member::Pending) {
                out_.pending_replacements = capped(number_value);
            } else {
                mark_bad(member);
            }
        }
        return true;
    }

    void mark_bad(Member member) {
        if (member == Member::Cards) cards_ok_ = false;
        if (member == Member::Unknown) unknown_ok_ = false;
        if (member == Member::Pending) pending_ok_ = false;
    }

    bool array(size_t depth, bool cards) {
        const bool outer_cards = in_cards_;
        // Only the direct items of the top-level cards list are cards.
        if (outer_cards) cards_ok_ = false;
        // Saved and restored around the items, so that after a nested list closes, the strings
        // that follow are judged by the outer list's rule again.
        in_cards_ = cards;
        skip_space();
        bool ok = true;
        if (!take(']')) {
            while (true) {
                skip_space();
                if (!value(depth, Member::Other)) {
                    ok = false;
                    break;
                }
                skip_space();
                if (take(']')) break;
                if (!take(',')) {
                    ok = false;
                    break;
                }
            }
        }
        in_cards_ = outer_cards;
        return ok;
    }

    bool object(size_t depth) {
        const bool outer_cards = in_cards_;
        if (outer_cards) cards_ok_ = false;
        // Strings inside an object nested in the cards list must not be added as cards; the list
        // is already marked bad.
        in_cards_ = false;
        const size_t first_span = spans_.size();
        skip_space();
        if (take('}')) {
            in_cards_ = outer_cards;
            return true;
        }
        while (true) {
            skip_space();
            std::string_view name;
            // Demanding a quote here also refuses a trailing comma, as in {"a":1,}. The early
            // returns skip the restoring below, which is harmless because false travels up through
            // every caller and ends the scan.
            if (!take('"') || !string(name) || !add_name(first_span, name)) return false;
            // Depth is 1 only for the outermost object, so a "cards" name further down is an
            // ordinary member.
            const Member member = depth == 1 ? member_of(name) : Member::Other;
            // Presence is recorded from the name alone, before the value's type is checked,
            // whereas has_cards waits until the value proves to be a list.
            if (depth == 1 && member == Member::Unknown) out_.has_unknown = true;
            if (depth == 1 && member == Member::Pending) out_.has_pending = true;
            skip_space();
            if (!take(':')) return false;
            skip_space();
            if (!value(depth, member)) return false;
            skip_space();
            if (take('}')) break;
            if (!take(',')) return false;
        }
        // Drops this object's names so that the enclosing object goes on comparing with its own;
        // the characters stay in names_ until the next scan.
        spans_.resize(first_span);
        in_cards_ = outer_cards;
        return true;
    }

    std::string_view text_;
    size_t at_ = 0;
    Snapshot& out_;
    uint64_t seen_ = 0;
    bool in_cards_ = false;
    bool cards_ok_ = true;
    bool unknown_ok_ = true;
    bool pending_ok_ = true;
    // Reused by the thread's next scan, so a row allocates nothing here.
    static thread_local std::string names_;
    static thread_local std::vector<std::pair<size_t, size_t>> spans_;
    static thread_local std::string decoded_;
};

thread_local std::string Scan::names_;
thread_local std::vector<std::pair<size_t, size_t>> Scan::spans_;
thread_local std::string Scan::decoded_;

// Takes integers only, so 2.0 is refused. On a negative value out is still written, and the caller
// must discard the snapshot when this returns false.
bool count_member(const json& value, int64_t& out) {
    // Comes first because the library also reports unsigned values as integers, and reading a very
    // large one as int64_t would wrap to a negative number.
    if (value.is_number_unsigned()) {
        out = capped(static_cast<int64_t>(std::min<uint64_t>(value.get<uint64_t>(), Snapshot::COUNT_CAP)));
        return true;
    }
    if (!value.is_number_integer()) return false;
    const int64_t read = value.get<int64_t>();
    out = capped(read);
    return read >= 0;
}

}  // namespace

uint64_t Snapshot::card_mask() const {
    uint64_t mask = 0;
    for (int i = 0; i < card_count; ++i) mask |= uint64_t{1} << cards[static_cast<size_t>(i)];
    return mask;
}

bool characters_exceed(std::string_view text, std::size_t limit) {
    // A character takes at least one byte, so a text of no more than limit bytes needs no
    // counting.
    if (text.size() <= limit) return false;
    // Continuation bytes have the form 10xxxxxx and start no character. With limit 3, two two-byte
    // characters make 4 bytes less 2 continuation bytes, which is 2 and within the limit.
    const size_t continuation = static_cast<size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }));
    return text.size() - continuation > limit;
}

Snapshot read_text(std::string_view text, std::size_t max_chars) {
    Snapshot out;
    // A leading byte-order mark is no part of a JSON document.
    if (characters_exceed(text, max_chars) || text.starts_with("\xEF\xBB\xBF")) return out;
    Scan scan(text, out);
    // A fresh Snapshot is returned because out may already hold cards, counts and valid set to
    // true.
    if (!scan.document() || !scan.members_ok()) return Snapshot{};
    return out;
}

Snapshot read(const json& value, std::size_t max_chars) {
    // max_chars applies to this text form only; a parsed object is not measured.
    if (value.is_string()) return read_text(value.get_ref<const std::string&>(), max_chars);
    Snapshot out;
    if (!value.is_object()) return out;
    uint64_t seen = 0;
    if (const auto cards = value.find("cards"); cards != value.end()) {
        if (!cards->is_array()) return out;
        out.has_cards = true;
        for (const json& card : *cards) {
            if (!card.is_string() || !add_card(out, seen, card.get_ref<const std::string&>())) return Snapshot{};
        }
    }
    if (const auto unknown = value.find("unknown_count"); unknown != value.end()) {
        out.has_unknown = true;
        if (!count_member(*unknown, out.unknown_count)) return Snapshot{};
    }
    if (const auto pending = value.find("pending_replacements"); pending != value.end()) {
        out.has_pending = true;
        if (!count_member(*pending, out.pending_replacements)) return Snapshot{};
    }
    // Set last, so every earlier return yields a snapshot that is not valid.
    out.valid = true;
    return out;
}

}  // namespace qm::holding_snapshot
