#include "quill_mark/conditions/holding_snapshot.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "quill_mark/core/json.hpp"

namespace qm::holding_snapshot {

namespace {

using nlohmann::json;

enum class Member { Other, Cards, Unknown, Pending };

Member member_of(std::string_view name) {
    if (name == "cards") return Member::Cards;
    if (name == "unknown_count") return Member::Unknown;
    if (name == "pending_replacements") return Member::Pending;
    return Member::Other;
}

int64_t capped(int64_t value) { return std::min(value, Snapshot::COUNT_CAP); }

// Adds one card token; false when it is not canonical, repeats or overflows.
bool add_card(Snapshot& out, uint64_t& seen, std::string_view text) {
    const auto card = engine::parse_card(text);
    if (!card || out.card_count >= static_cast<int>(out.cards.size())) return false;
    const uint64_t bit = uint64_t{1} << *card;
    if (seen & bit) return false;
    seen |= bit;
    out.cards[static_cast<size_t>(out.card_count++)] = *card;
    return true;
}

// The strict reading rules of the system's JSON reader (duplicate names at
// any depth, integers beyond 64 bits, non-finite numbers, nesting bound),
// keeping only the three top-level members. Any refusal stops the parse.
class Scan {
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    explicit Scan(Snapshot& out) : out_(out) {
        names_.clear();
        spans_.clear();
        frames_.clear();
    }

    bool null() { return scalar(false, 0); }
    bool boolean(bool) { return scalar(false, 0); }
    bool number_integer(number_integer_t value) { return scalar(value >= 0, value); }
    bool number_unsigned(number_unsigned_t value) {
        return scalar(true, value > static_cast<number_unsigned_t>(Snapshot::COUNT_CAP) ? Snapshot::COUNT_CAP
                                                                                          : static_cast<int64_t>(value));
    }
    bool number_float(number_float_t, const string_t& literal) {
        // The library reads an integer beyond 64 bits as a double.
        if (literal.find_first_of(".eE") == string_t::npos) return false;
        return scalar(false, 0);
    }
    bool string(string_t& value) {
        if (in_cards()) return add_card(out_, seen_, value) || fail_cards();
        return scalar(false, 0);
    }
    bool binary(binary_t&) { return false; }

    bool start_object(std::size_t) {
        if (in_cards()) fail_cards();
        if (!open(true)) return false;
        if (frames_.size() == 1) out_.valid = true;
        return true;
    }
    bool start_array(std::size_t) {
        const bool cards = frames_.size() == 1 && current_ == Member::Cards;
        if (in_cards()) fail_cards();
        if (!open(false)) return false;
        if (cards) {
            out_.has_cards = true;
            cards_depth_ = frames_.size();
        }
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& name) {
        const Frame& frame = frames_.back();
        for (size_t i = frame.first_span; i < spans_.size(); ++i) {
            if (std::string_view(names_).substr(spans_[i].first, spans_[i].second) == name) return false;
        }
        spans_.emplace_back(names_.size(), name.size());
        names_ += name;
        if (frames_.size() == 1) current_ = member_of(name);
        return true;
    }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&) {
        return false;
    }

private:
    struct Frame {
        size_t first_span;
    };

    bool in_cards() const { return cards_depth_ != 0 && frames_.size() == cards_depth_; }

    bool fail_cards() {
        cards_ok_ = false;
        return true;
    }

    // A value directly inside the top-level object, or a card entry.
    bool scalar(bool non_negative, int64_t value) {
        if (in_cards()) return fail_cards();
        if (frames_.size() != 1 || current_ == Member::Other) return true;
        if (current_ == Member::Cards) {
            cards_ok_ = false;  // not a list
        } else if (current_ == Member::Unknown) {
            out_.has_unknown = true;
            unknown_ok_ = non_negative;
            out_.unknown_count = capped(value);
        } else {
            out_.has_pending = true;
            pending_ok_ = non_negative;
            out_.pending_replacements = capped(value);
        }
        return true;
    }

    bool open(bool object) {
        if (frames_.size() >= static_cast<size_t>(core::JSON_MAX_DEPTH)) return false;
        if (frames_.size() == 1 && !object && current_ != Member::Cards) scalar(false, 0);
        if (frames_.size() == 1 && object && current_ != Member::Other) scalar(false, 0);
        frames_.push_back({spans_.size()});
        return true;
    }

    bool close() {
        spans_.resize(frames_.back().first_span);
        frames_.pop_back();
        if (cards_depth_ != 0 && frames_.size() < cards_depth_) cards_depth_ = 0;
        return true;
    }

public:
    bool members_ok() const { return cards_ok_ && unknown_ok_ && pending_ok_; }

private:
    Snapshot& out_;
    uint64_t seen_ = 0;
    Member current_ = Member::Other;
    size_t cards_depth_ = 0;
    bool cards_ok_ = true;
    bool unknown_ok_ = true;
    bool pending_ok_ = true;
    // Names of the open objects, reused by the thread's next scan.
    static thread_local std::string names_;
    static thread_local std::vector<std::pair<size_t, size_t>> spans_;
    static thread_local std::vector<Frame> frames_;
};

thread_local std::string Scan::names_;
thread_local std::vector<std::pair<size_t, size_t>> Scan::spans_;
thread_local std::vector<Scan::Frame> Scan::frames_;

bool count_member(const json& value, int64_t& out) {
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
    if (text.size() <= limit) return false;
    const size_t continuation = static_cast<size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }));
    return text.size() - continuation > limit;
}

Snapshot read_text(std::string_view text, std::size_t max_chars) {
    Snapshot out;
    // A leading byte-order mark is no part of a JSON document.
    if (characters_exceed(text, max_chars) || text.starts_with("\xEF\xBB\xBF")) return out;
    Scan scan(out);
    const bool parsed = json::sax_parse(text.begin(), text.end(), &scan, nlohmann::detail::input_format_t::json, true,
                                        false);
    if (!parsed || !scan.members_ok()) return Snapshot{};
    return out;
}

Snapshot read(const json& value, std::size_t max_chars) {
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
    out.valid = true;
    return out;
}

}  // namespace qm::holding_snapshot
