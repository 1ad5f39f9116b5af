/*
 * Turns one PokerStars draw-hand block into a JSON hand record. A StarsReader lends its buffers to
 * a new StarsParser for each block; the header fixes variant, currency, scale and stakes, then
 * read_line tries the line grammars in a set order, appends to a flat event list and keeps running
 * sums per player. finish() compares the summary with those sums, and after that events and
 * players are written to JSON by copying prototypes. Lines, names and amounts are views into the
 * block, which must stay alive until run() returns.
 */
#include "quill_mark/hands/parser_stars.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <date/tz.h>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/text.hpp"
#include "quill_mark/core/time.hpp"
#include "quill_mark/hands/engine_cards.hpp"
#include "quill_mark/hands/import_sources.hpp"
#include "quill_mark/hands/variants.hpp"

namespace qm::parser {

namespace {

// Running sums of one hand's amounts. Each amount fits 64 bits, but a
// crafted history can push their sums past the range; pinned at its ends
// they still compare as they must (beyond any stack) instead of wrapping.
int64_t saturating_add(int64_t a, int64_t b) {
    int64_t sum = 0;
    // An addition overflows only when both operands have the same sign, so the sign of b tells
    // which end was passed.
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
    return sum;
}

int64_t saturating_sub(int64_t a, int64_t b) {
    int64_t difference = 0;
    // Going past the top here means that a negative b was subtracted, so the two ends are the
    // other way round than in saturating_add.
    if (__builtin_sub_overflow(a, b, &difference)) return b > 0 ? INT64_MIN : INT64_MAX;
    return difference;
}

using nlohmann::json;
using qm::core::ValueError;

constexpr std::string_view EURO = "\u20ac";
constexpr std::string_view POUND = "\u00a3";
constexpr const char* INVALID_STAMP = "PokerStars header timestamp is not a valid date and time";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ascii_space(char c) { return c == ' ' || c == '\t'; }

// Word characters for whole-word tests: ASCII letters, digits and "_", and
// every byte of a non-ASCII character (letters of other scripts).
bool is_word_byte(char c) {
    // Plain char may be signed, and then bytes from 0x80 up would compare as negative numbers; the
    // cast puts them above ASCII.
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || c == '_' || is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// `text` with its ASCII letters in lower case, written over `out`.
void assign_lowered(std::string& out, std::string_view text) {
    // Bytes outside A-Z stay as they are, so positions and lengths in the copy equal those in
    // `text`.
    out.assign(text);
    for (char& c : out) c = ascii_lower(c);
}

// A `pos` at or past the end gives 0, so callers may ask for the digits after a separator without
// a bounds test of their own.
size_t digit_run(std::string_view text, size_t pos = 0) {
    size_t end = pos;
    while (end < text.size() && is_digit(text[end])) ++end;
    return end - pos;
}

bool all_digits(std::string_view text) { return !text.empty() && digit_run(text) == text.size(); }

// Tests against literals, sized at compile time so that they reduce to a few
// word compares: every line meets dozens of them.
template <size_t N>
bool starts(std::string_view text, const char (&prefix)[N]) {
    // N counts the zero byte that closes a literal, so N - 1 is the number of characters to
    // compare.
    return text.size() >= N - 1 && std::memcmp(text.data(), prefix, N - 1) == 0;
}

template <size_t N>
bool ends(std::string_view text, const char (&suffix)[N]) {
    return text.size() >= N - 1 && std::memcmp(text.data() + text.size() - (N - 1), suffix, N - 1) == 0;
}

template <size_t N>
bool equals(std::string_view text, const char (&literal)[N]) {
    return text.size() == N - 1 && std::memcmp(text.data(), literal, N - 1) == 0;
}

// The first occurrence of a literal of two or more characters at or after
// `from`, or npos. Candidates are found with memchr on the literal's first
// character that is not a space (spaces are the commonest byte of a line).
template <size_t N>
size_t find_literal(std::string_view text, const char (&needle)[N], size_t from = 0) {
    static_assert(N >= 3);
    constexpr size_t length = N - 1;
    // The length test must come first: for a text shorter than the literal the subtraction would
    // wrap to a huge number.
    if (text.size() < length || from > text.size() - length) return std::string_view::npos;
    const size_t anchor = needle[0] == ' ' ? 1 : 0;
    const char* p = text.data();
    // One past the last place where the anchor can stand. For " [" in a 10-byte text the starts
    // are 0 to 8 and the anchor "[" can be at 1 to 9, so the end is p + 10.
    const char* end = p + (text.size() - length) + 1 + anchor;
    for (const char* s = p + from + anchor; s < end;) {
        const auto* hit = static_cast<const char*>(std::memchr(s, needle[anchor], static_cast<size_t>(end - s)));
        if (hit == nullptr) break;
        const size_t at = static_cast<size_t>(hit - p) - anchor;
        if (std::memcmp(p + at, needle, length) == 0) return at;
        // Goes on one byte after the failed candidate and not a whole literal further, so an
        // occurrence that overlaps the miss is still found.
        s = hit + 1;
    }
    return std::string_view::npos;
}

// The last occurrence of a literal of two or more characters that starts at
// or before `from`, or npos. Candidates are found backwards with memrchr on
// the literal's first character that is not a space.
template <size_t N>
size_t rfind_literal(std::string_view text, const char (&needle)[N], size_t from = std::string_view::npos) {
    static_assert(N >= 3);
    constexpr size_t length = N - 1;
    // Guards the subtraction in the loop header, as in find_literal.
    if (text.size() < length) return std::string_view::npos;
    const size_t anchor = needle[0] == ' ' ? 1 : 0;
    const char* p = text.data();
    // Candidates start at 0 .. count - 1.
    for (size_t count = std::min(from, text.size() - length) + 1; count > 0;) {
        const auto* hit = static_cast<const char*>(memrchr(p + anchor, needle[anchor], count));
        if (hit == nullptr) break;
        const size_t at = static_cast<size_t>(hit - p) - anchor;
        if (std::memcmp(p + at, needle, length) == 0) return at;
        // count is one more than the largest start still open, so setting it to the failed start
        // makes the next search look strictly before it.
        count = at;
    }
    return std::string_view::npos;
}

// Length of the currency sign ("$", "\u20ac" or "\u00a3") that starts the text, or 0.
size_t currency_sign_length(std::string_view text) {
    // The sign takes one byte for the dollar, three for the euro and two for the pound; callers
    // step over it by this length.
    if (starts(text, "$")) return 1;
    if (starts(text, "\u20ac")) return EURO.size();
    if (starts(text, "\u00a3")) return POUND.size();
    return 0;
}

// The amount of the shape nearly every line writes ("$0.10", "1500",
// "\u20ac2.5"): a sign, up to 18 digits without group commas, and then
// nothing, or at a scale of 100 a point and one or two digits. Anything
// else, overflow included, is left to money(), which reads these shapes to
// the same value.
std::optional<int64_t> plain_amount(std::string_view text, int64_t scale) {
    // A scale of zero or less is left to money(), which reports it.
    if (scale <= 0) return std::nullopt;
    size_t i = currency_sign_length(text);
    const size_t first = i;
    int64_t whole = 0;
    while (i < text.size() && i - first < 18 && is_digit(text[i])) whole = whole * 10 + (text[i++] - '0');
    // A sign without digits is no amount, and neither is a text that starts with a point.
    if (i == first) return std::nullopt;
    int64_t fraction = 0;
    if (i < text.size()) {
        // The point itself is not counted: in "$0.10" the point stands at index 2 of 5, which
        // leaves 2 decimals. After 18 digits a further digit stands here instead of a point and is
        // turned away by the next test.
        const size_t decimals = text.size() - i - 1;
        if (scale != 100 || text[i] != '.' || decimals < 1 || decimals > 2) return std::nullopt;
        for (size_t k = 0; k < 2; ++k) {
            // A single decimal is filled up with a zero: "2.5" at scale 100 gives whole 2,
            // fraction 50 and the amount 250.
            const char c = k < decimals ? text[i + 1 + k] : '0';
            if (!is_digit(c)) return std::nullopt;
            fraction = fraction * 10 + (c - '0');
        }
    }
    int64_t amount = 0;
    // Eighteen digits fit 64 bits, but the product with the scale may not; nullopt then leaves the
    // error message to money().
    if (__builtin_mul_overflow(whole, scale, &amount) || __builtin_add_overflow(amount, fraction, &amount)) {
        return std::nullopt;
    }
    return amount;
}

// Occurrences of `word` in `text` that stand as a whole word.
bool contains_word(std::string_view text, std::string_view word) {
    for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
        // Both neighbours must be outside the word: "USD" is found in "$2 USD)" but not in "USDT",
        // where the T belongs to the same word.
        const bool left = at == 0 || !is_word_byte(text[at - 1]);
        const size_t end = at + word.size();
        const bool right = end == text.size() || !is_word_byte(text[end]);
        if (left && right) return true;
    }
    return false;
}

[[noreturn]] void fail_line(int line, std::string_view message) {
    throw ValueError("Line " + std::to_string(line) + ": " + std::string(message));
}

// A decimal count from a line (seat numbers, capacities, draw counts).
int64_t read_count(std::string_view digits, int line, std::string_view text) {
    int64_t value = 0;
    for (char c : digits) {
        // c - '0' relies on the caller having measured a run of digits first; a run that is too
        // long for 64 bits fails with the line's text instead of wrapping.
        if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, c - '0', &value)) {
            fail_line(line, "number out of range: " + std::string(text));
        }
    }
    return value;
}

// ---------------------------------------------------------------------------
// Timestamps

struct Stamp {
    // The numbers as written; whether they form a real date and time is decided later by
    // make_local_time.
    int year, month, day, hour, minute, second;
    std::string_view zone;  // empty when the stamp names none
};

// The New York offset of the last ET stamp read, with the span of UTC
// instants it holds for. A wall time whose reading by that offset lies two
// days or more inside the span has no other reading (no two offsets of a
// zone differ by a day or more), so it is read without a zone lookup.
struct NewYorkSpan {
    bool known = false;
    qm::core::UtcSeconds begin{};
    qm::core::UtcSeconds end{};
    std::chrono::seconds offset{};
};

std::string timestamp_of(std::string_view header, NewYorkSpan& new_york);

// Reads a four-digit year, month and day with "/" or "-", then a space or "T", then the time,
// moving i past each part once it is checked. On failure *stamp may be partly filled, so the
// caller offers a fresh one for each try.
bool stamp_at(std::string_view s, size_t pos, Stamp* stamp, size_t* end) {
    auto num = [&](size_t at, size_t len) {
        int v = 0;
        for (size_t i = at; i < at + len; ++i) v = v * 10 + (s[i] - '0');
        return v;
    };
    auto sep = [](char c) { return c == '/' || c == '-'; };
    size_t i = pos;
    // Ten bytes cover the date part, so the separator after the year can be read without another
    // bounds test.
    if (i + 10 > s.size() || digit_run(s, i) < 4) return false;
    stamp->year = num(i, 4);
    i += 4;
    if (!sep(s[i]) || digit_run(s, i + 1) < 2) return false;
    stamp->month = num(i + 1, 2);
    i += 3;
    if (i >= s.size() || !sep(s[i]) || digit_run(s, i + 1) < 2) return false;
    stamp->day = num(i + 1, 2);
    i += 3;
    if (i >= s.size() || (s[i] != ' ' && s[i] != 'T')) return false;
    ++i;
    // The hour may have one digit: "9:05:00" reads as 9. With three digits two are taken and the
    // ":" test then fails on the third.
    const size_t hour_len = std::min<size_t>(digit_run(s, i), 2);
    if (hour_len == 0) return false;
    stamp->hour = num(i, hour_len);
    i += hour_len;
    if (i >= s.size() || s[i] != ':' || digit_run(s, i + 1) < 2) return false;
    stamp->minute = num(i + 1, 2);
    i += 3;
    if (i >= s.size() || s[i] != ':' || digit_run(s, i + 1) < 2) return false;
    stamp->second = num(i + 1, 2);
    i += 3;
    stamp->zone = {};
    // Optional zone: white space, then a zone name that ends the line or is
    // followed by white space, "]" or ")".
    size_t j = i;
    size_t ws = 0;
    while (j < s.size() && qm::core::white_space_at(s, j, &ws)) j += ws;
    // A zone needs white space before it; without any, the stamp ends at its seconds and has no
    // zone.
    if (j > i) {
        static constexpr std::array<std::string_view, 6> ZONES = {"UTC", "ET", "EST", "EDT", "CET", "CEST"};
        for (std::string_view zone : ZONES) {
            if (s.substr(j, zone.size()) != zone) continue;
            const size_t after = j + zone.size();
            if (after == s.size() || s[after] == ']' || s[after] == ')' ||
                qm::core::white_space_at(s, after, &ws)) {
                stamp->zone = zone;
                i = after;
            }
            // None of these names begins with another one, so once one has matched no other can,
            // even if what follows it was refused. In that case the zone stays empty and *end
            // stays before the white space.
            break;
        }
    }
    *end = i;
    return true;
}

// ---------------------------------------------------------------------------
// Small line grammars

// "<amount>" optionally followed by " and is all-in", ending the text.
struct AmountTail {
    std::string_view token;
    bool all_in = false;
};

// Nothing but these two endings is taken. Other text after the amount gives nullopt, and the
// calling grammar then fails as a whole instead of dropping the rest.
std::optional<AmountTail> amount_tail(std::string_view text) {
    const size_t len = money_token_length(text);
    if (len == 0) return std::nullopt;
    const std::string_view rest = text.substr(len);
    if (rest.empty()) return AmountTail{text.substr(0, len), false};
    if (rest == " and is all-in") return AmountTail{text.substr(0, len), true};
    return std::nullopt;
}

// A bracket list "[...]" at the start of `text`: its inner text and length.
bool bracket_at(std::string_view text, size_t pos, std::string_view* inner, size_t* end) {
    if (pos >= text.size() || text[pos] != '[') return false;
    // The first "]" closes the list; a nested bracket is not understood and becomes part of the
    // inner text.
    const size_t close = text.find(']', pos + 1);
    if (close == std::string_view::npos) return false;
    *inner = text.substr(pos + 1, close - pos - 1);
    *end = close + 1;
    return true;
}

// One or more bracket lists separated by optional white space, ending the
// text. Only when the whole text is such lists is `each` called, with each
// list's inner text in turn.
template <class Each>
bool bracket_groups(std::string_view text, Each&& each) {
    // The same walk is made twice. The first round only checks the form, so a text whose second
    // list is broken is refused before the first list has been handed out. Empty text gives false,
    // because at least one list is required.
    for (const bool reading : {false, true}) {
        size_t pos = 0;
        bool any = false;
        while (pos < text.size()) {
            std::string_view inner;
            size_t end = 0;
            if (!bracket_at(text, pos, &inner, &end)) return false;
            if (reading) each(inner);
            any = true;
            pos = end;
            size_t ws = 0;
            while (pos < text.size() && qm::core::white_space_at(text, pos, &ws)) pos += ws;
        }
        if (!any) return false;
    }
    return true;
}

// The cards of a bracket list's inner text, split at white space, each
// normalised and checked against the holding read so far.
template <class Add>
void read_cards(std::string_view text, qm::engine::HoldingReader& holding, Add&& add) {
    size_t pos = 0;
    size_t ws = 0;
    while (pos < text.size()) {
        while (pos < text.size() && qm::core::white_space_at(text, pos, &ws)) pos += ws;
        const size_t start = pos;
        while (pos < text.size() && !qm::core::white_space_at(text, pos, &ws)) ++pos;
        // Trailing white space leaves an empty piece at the end, which must not reach the card
        // reader. Several lists may share one `holding`, so that cards of a later list are checked
        // against the earlier ones.
        if (pos > start) add(qm::engine::card_text(holding.add(text.substr(start, pos - start))));
    }
}

// The cards of one bracket list as a JSON array of card texts.
json card_array(std::string_view text) {
    json cards(json::value_t::array);
    auto& items = cards.get_ref<json::array_t&>();
    items.reserve(5);
    // A new holding for each call, so the cards are checked against this list alone and not
    // against earlier lines.
    qm::engine::HoldingReader holding;
    read_cards(text, holding, [&items](std::string card) { items.emplace_back(std::move(card)); });
    return cards;
}

// the_ante and ante differ only in the phrase they are found by; forced_post treats both as dead
// money.
enum class PostKind { small_blind, big_blind, the_ante, ante, combined, dead_blind };

struct PostAction {
    PostKind kind;
    std::string_view type;  // as written
    AmountTail amount;
};

std::optional<PostAction> post_action(std::string_view action) {
    if (!starts(action, "posts ")) return std::nullopt;
    // The static storage matters: PostAction::type, and through it Event::post_type, are views of
    // these names and are read long after this function has returned.
    static constexpr std::array<std::pair<std::string_view, PostKind>, 6> KINDS = {{
        {"small blind", PostKind::small_blind},
        {"big blind", PostKind::big_blind},
        {"the ante", PostKind::the_ante},
        {"ante", PostKind::ante},
        {"small & big blinds", PostKind::combined},
        {"dead blind", PostKind::dead_blind},
    }};
    const std::string_view rest = action.substr(6);
    for (const auto& [type, kind] : KINDS) {
        if (rest.empty() || rest[0] != type[0]) continue;
        // The type must be followed by a space and then by a full amount_tail. "posts big blind"
        // without an amount is therefore no post, and player_action ends in its
        // unrecognized-action error.
        if (!rest.starts_with(type) || rest.size() <= type.size() || rest[type.size()] != ' ') continue;
        if (auto amount = amount_tail(rest.substr(type.size() + 1))) return PostAction{kind, type, *amount};
    }
    return std::nullopt;
}

bool ends_with_phrase_after_space(std::string_view line, std::string_view phrase) {
    // Something must stand before the phrase, at least the space, so a line that is the phrase
    // alone does not count. The size test also keeps the index from wrapping.
    return line.size() > phrase.size() && line.ends_with(phrase) && line[line.size() - phrase.size() - 1] == ' ';
}

// Lines about players (seated or not) that carry nothing for the record.
bool ignored_line(std::string_view line) {
    static constexpr std::array<std::string_view, 9> PHRASES = {
        "leaves the table", "sits out", "is sitting out", "has timed out", "has returned", "is connected",
        "is disconnected", "will be allowed to play after the button",
        "was removed from the table for failing to post"};
    for (std::string_view phrase : PHRASES) {
        if (ends_with_phrase_after_space(line, phrase)) return true;
    }
    static constexpr std::string_view JOINS = "joins the table at seat #";
    if (const size_t at = rfind_literal(line, "joins the table at seat #"); at != std::string_view::npos && at > 0 && line[at - 1] == ' ') {
        // The seat number must run to the end of the line; other text after the digits leaves the
        // line unrecognized.
        if (all_digits(line.substr(at + JOINS.size()))) return true;
    }
    if (const size_t at = line.find(" said, \""); at != std::string_view::npos) {
        // The needle has 8 bytes with the quote last, so the opening quote is at + 7. The closing
        // quote must be a later one, which the size test below sees to.
        const size_t open = at + 7;
        if (line.size() - 1 > open && line.back() == '"') return true;
    }
    if (ends_with_phrase_after_space(line, "has timed out while disconnected")) return true;
    static constexpr std::string_view FINISHED = " finished the tournament in ";
    // Tries each occurrence, because a player's name may hold the phrase too. "finished the
    // tournament in 12th place" passes: the digits 12, then "th", then " place" with nothing or a
    // prize after it.
    for (size_t at = line.find(FINISHED); at != std::string_view::npos; at = line.find(FINISHED, at + 1)) {
        std::string_view rest = line.substr(at + FINISHED.size());
        const size_t digits = digit_run(rest);
        if (digits == 0) continue;
        rest.remove_prefix(digits);
        const std::string_view suffix = rest.substr(0, 2);
        if (suffix != "st" && suffix != "nd" && suffix != "rd" && suffix != "th") continue;
        rest.remove_prefix(2);
        if (!starts(rest, " place")) continue;
        rest.remove_prefix(6);
        if (rest.empty() || starts(rest, " and received ")) return true;
    }
    return false;
}

bool tournament_winner_line(std::string_view line) {
    static constexpr std::string_view WINS = " wins the tournament and receives ";
    static constexpr std::string_view TAIL = " - congratulations!";
    const size_t at = line.find(WINS);
    // WINS ends in a space and TAIL begins with one, so without the length test a single space
    // could serve both.
    return at != std::string_view::npos && line.ends_with(TAIL) &&
           line.size() >= at + WINS.size() + TAIL.size();
}

// ---------------------------------------------------------------------------
// The per-hand parser

enum class Outcome { none, folded, lost };

// The running state of one seat. `remaining` is not held at zero: a history that pays more than
// the stack drives it below, which is why the tests on it read > 0 or <= 0. `contribution` starts
// again with each later phase, the other sums run through the whole hand.
struct Player {
    std::string_view name;
    int64_t seat = 0;
    int64_t stack = 0;
    bool sitting_out = false;
    int64_t contribution = 0;  // this street: live posts, bets, calls, raise targets, less returns
    int64_t remaining = 0;     // stack less payments, plus returns and collections
    bool folded = false;
    bool auto_fold = false;    // seated as sitting out and not active yet
    bool collected = false;
    int64_t collected_sum = 0;
    int ordinary_posts = 0;    // small and big blinds
    int dead_posts = 0;
    int combined_posts = 0;
};

// Held back until finish(), because the recorded collections and folds are needed to judge it. The
// line number is kept so that an error found then can still name the summary line.
struct SummarySeat {
    int line;
    size_t player;
    std::optional<int64_t> award;
    Outcome outcome;
};

struct StakeTokens {
    std::string_view first;
    std::string_view second;
};

// A reader's own copy of a prototype whose variable members are written in
// place, through pointers kept from its making; an output object is then
// one copy of it. A value member (an array made elsewhere) stays null here
// and is moved into the copy at its position.
struct LivePrototype {
    // `slots` points into this tree, so its values may be overwritten but no member may be added
    // or removed, and a copied LivePrototype would write into the tree of the one it was copied
    // from.
    json object;               // null until first used
    std::vector<json*> slots;  // text, integer and boolean members, in member-list order
    size_t value_at = 0;       // position of the value member, if the list has one
};

// The output objects are made the way std::map is cheapest to fill: a copy
// of a prototype of the same members (a copy clones the tree without one
// key comparison or rebalancing step), whose values are then overwritten in
// key order. A member list is written once, as a function that calls
// text/integer/boolean/value/fixed for each member in ascending key order;
// ObjectBuilder runs it to make a prototype and ObjectFiller to fill a copy.
// Events and players, made many times a hand, are copies of a reader's live
// prototype instead (SlotCollector, SlotWriter): its values are written
// before the copy, without walking the tree.

// Makes the object of a member list. Members must come in ascending key
// order: each one then lands at the end of the map without a search, and a
// filler meets them in the same order. In a prototype, a value member (an
// array or any made value) is null: its copy then costs nothing and the
// filler's value replaces nothing that needs freeing.
class ObjectBuilder {
public:
    enum class Use { object, prototype };
    explicit ObjectBuilder(Use use = Use::object) : value_(json::value_t::object), use_(use) {}
    void text(std::string_view key, std::string_view value) { add(key, value); }
    void integer(std::string_view key, int64_t value) { add(key, value); }
    void boolean(std::string_view key, bool value) { add(key, value); }
    void value(std::string_view key, json&& value) {
        // The value is left untouched here, not moved from, so building a prototype does not
        // consume what the caller passed.
        if (use_ == Use::prototype) {
            add(key, nullptr);
        } else {
            add(key, std::move(value));
        }
    }
    template <class T>
    void fixed(std::string_view key, const T& value) {
        add(key, value);
    }
    json take() { return std::move(value_); }

private:
    template <class T>
    void add(std::string_view key, T&& value) {
        auto& members = value_.get_ref<json::object_t&>();
        // Equal keys are caught as well: emplace_hint would drop the second member without a word,
        // and the filler would then be one member out of step.
        if (!members.empty() && std::string_view(members.rbegin()->first) >= key) {
            throw std::logic_error("object members out of key order at " + std::string(key));
        }
        members.emplace_hint(members.end(), key, std::forward<T>(value));
    }
    json value_;
    Use use_;
};

// Writes a member list's values over a copy of its prototype, member by
// member in key order; fixed members keep the prototype's value.
class ObjectFiller {
public:
    // Walks the map of `object` in place, so that object must not be moved or changed by others
    // while the filler is at work.
    explicit ObjectFiller(json& object)
        : at_(object.get_ref<json::object_t&>().begin()), end_(object.get_ref<json::object_t&>().end()) {}
    void text(std::string_view, std::string_view value) { slot<json::string_t>().assign(value); }
    void integer(std::string_view, int64_t value) { slot<json::number_integer_t>() = value; }
    void boolean(std::string_view, bool value) { slot<json::boolean_t>() = value; }
    void value(std::string_view, json&& value) { next() = std::move(value); }
    template <class T>
    void fixed(std::string_view, const T&) {
        next();
    }
    // Every member of the prototype was visited.
    bool done() const { return at_ == end_; }

private:
    json& next() { return (at_++)->second; }
    // The next member's value, which the prototype gave type T.
    template <class T>
    T& slot() {
        T* value = next().get_ptr<T*>();
        // A different type shows that the list and the prototype are out of step. Keys are not
        // compared, so two neighbours of the same type that changed places would go unnoticed; the
        // order of the list has to be right by itself.
        if (value == nullptr) throw std::logic_error("object prototype does not match its member list");
        return *value;
    }
    json::object_t::iterator at_;
    json::object_t::iterator end_;
};

// Fills `object`, a copy of a prototype, with the values `members` gives.
template <class Members>
void fill(json& object, Members&& members) {
    ObjectFiller filler(object);
    members(filler);
    // A list that stops early would leave values of the prototype in the result, so it is refused.
    if (!filler.done()) throw std::logic_error("object prototype does not match its member list");
}

// A copy of `prototype` filled with the values `members` gives.
template <class Members>
json filled_copy(const json& prototype, Members&& members) {
    json object = prototype;
    fill(object, std::forward<Members>(members));
    return object;
}

// Keeps pointers to the variable members of a live prototype as a member
// list meets them.
class SlotCollector {
public:
    explicit SlotCollector(LivePrototype& live)
        : live_(live), at_(live.object.get_ref<json::object_t&>().begin()) {}
    void text(std::string_view, std::string_view) { keep(); }
    void integer(std::string_view, int64_t) { keep(); }
    void boolean(std::string_view, bool) { keep(); }
    void value(std::string_view, json&&) {
        // A position is kept and not a pointer, because the value goes into the copy, whose map
        // nodes are different ones. There is room for one value member per list.
        live_.value_at = position_;
        skip();
    }
    template <class T>
    void fixed(std::string_view, const T&) {
        skip();
    }

private:
    void keep() {
        live_.slots.push_back(&at_->second);
        skip();
    }
    void skip() {
        ++at_;
        ++position_;
    }
    LivePrototype& live_;
    json::object_t::iterator at_;
    size_t position_ = 0;
};

// Writes a member list's values into a live prototype through its kept
// pointers; a value member is only noted, to be moved into the copy.
class SlotWriter {
public:
    explicit SlotWriter(const LivePrototype& live) : at_(live.slots.data()), end_(at_ + live.slots.size()) {}
    void text(std::string_view, std::string_view value) { slot<json::string_t>().assign(value); }
    void integer(std::string_view, int64_t value) { slot<json::number_integer_t>() = value; }
    void boolean(std::string_view, bool value) { slot<json::boolean_t>() = value; }
    // Only the address is kept, and append_live moves from it after the list has run. The json
    // must therefore live outside the list; a temporary made inside it would be gone by then.
    void value(std::string_view, json&& value) { moved_ = &value; }
    template <class T>
    void fixed(std::string_view, const T&) {}
    bool done() const { return at_ == end_; }
    json* moved() const { return moved_; }

private:
    template <class T>
    T& slot() {
        T* value = at_ == end_ ? nullptr : (*at_++)->get_ptr<T*>();
        if (value == nullptr) throw std::logic_error("live prototype does not match its member list");
        return *value;
    }
    json* const* at_;
    json* const* end_;
    json* moved_ = nullptr;
};

// Appends to `objects` one object of a member list through a live
// prototype, made on first use from the prototype `prototype()` gives.
template <class Prototype, class Members>
void append_live(json::array_t& objects, LivePrototype& live, Prototype&& prototype, Members&& members) {
    // The first object of a shape sets up the reader's own copy of the shared prototype; later
    // ones go straight to the writer.
    if (live.object.is_null()) {
        live.object = prototype();
        SlotCollector collector(live);
        // The collector ignores the values and does not move from a json&& it is given, so the
        // same list can run again for the writer just below.
        members(collector);
    }
    SlotWriter writer(live);
    members(writer);
    if (!writer.done()) throw std::logic_error("live prototype does not match its member list");
    // The copy is made after the scalar values are written into the live prototype, and the array
    // is put in last, so the array is moved once and not cloned with the tree.
    json& object = objects.emplace_back(live.object);
    if (json* moved = writer.moved()) {
        auto at = object.get_ref<json::object_t&>().begin();
        std::advance(at, static_cast<std::ptrdiff_t>(live.value_at));
        at->second = std::move(*moved);
    }
}


// The values index KIND_NAMES and enter event_shape, so both lists must keep the same order and
// length.
enum class Kind : uint8_t { phase, post, bet, call, raise, check, fold, deal, draw, show, give_back, collect };

// give_back is written as "return", which could not be an enumerator because it is a C++ keyword.
constexpr std::array<std::string_view, 12> KIND_NAMES = {"phase", "post", "bet",  "call", "raise",  "check",
                                                         "fold",  "deal", "draw", "show", "return", "collect"};

// One recorded event, turned into its JSON object once the hand is read.
struct Event {
    // Compact facts of one line. Which JSON members come out of them is decided in event_members,
    // and which prototype is used in event_shape.
    Kind kind;
    int phase;
    int line;
    // An index stays valid when the player vector grows, where a pointer would not.
    int actor;                   // index of the player, or -1
    int64_t amount = 0;          // paid or received; a draw's count
    int64_t raise_to = 0;
    std::string_view post_type;  // as written
    bool dead = false;
    bool combined = false;       // one half of "small & big blinds"
    bool automatic = false;      // fold of a player seated as sitting out
    bool inferred = false;       // phase opened by the first draw action
    bool discarded = false;      // a draw's listed cards are its discards
    int cards = -1;              // the line's card list in StarsReaderBuffers::card_lists, or -1
};


}  // namespace

// Working vectors kept from hand to hand by a StarsReader.
struct StarsReaderBuffers {
    // These are views into the block of the current hand. Once that text is gone they must not be
    // read, and the next parser clears them before use.
    std::vector<std::string_view> lines;
    std::vector<Event> events;
    std::vector<Player> players;
    std::string case_copy;  // a case-folded copy of a header or section line
    // Not cleared between hands: it describes the zone, not a hand, and so saves a lookup for each
    // later stamp inside the same span.
    NewYorkSpan new_york;
    std::vector<nlohmann::json> card_lists;  // the events' card lists, until they move into the record
    std::vector<StakeTokens> header_stakes;
    std::vector<SummarySeat> summary_seats;
    std::vector<int64_t> summary_seat_numbers;
    // Also kept between hands. The vector stays empty until the first event is written and then
    // has one entry for each possible shape.
    std::vector<LivePrototype> event_prototypes;  // by event shape
    LivePrototype player_prototype;
};

namespace {

// Reads one block and is made anew for each hand, so its plain members start from their
// initialisers while the vectors are borrowed. run() serves once, since it moves timestamp_ and
// source_messages_ into the record. Two parsers must not share one set of buffers at the same
// time.
class StarsParser {
public:
    StarsParser(std::string_view block, StarsReaderBuffers& buffers);

    json run();

private:
    // Up to this many players names are compared one by one; beyond it they
    // are looked up in by_name_.
    static constexpr size_t LINEAR_SEATS = 16;

    std::string_view block_;
    std::vector<std::string_view>& lines_;  // trimmed
    std::string& case_buffer_;

    // Header facts.
    std::string_view hand_id_;
    std::string timestamp_;
    std::string_view variant_;
    int variant_draws_ = 0;
    std::string_view currency_;
    // Smallest units in one unit of the currency: 100 for money, 1 for CHIPS and PLAY. read_header
    // sets it before the first amount is read.
    int64_t scale_ = 1;
    std::string_view betting_;
    std::vector<StakeTokens>& header_stakes_;
    // Stays empty when the header states no stakes, or when the first amount of a limit header is
    // odd and has no exact half.
    std::optional<int64_t> nominal_small_;
    std::optional<int64_t> nominal_big_;
    int64_t small_blind_ = 0;
    int64_t big_blind_ = 0;

    // Table evidence.
    bool table_seen_ = false;
    std::string_view table_name_;
    int64_t button_seat_ = 0;
    std::optional<int64_t> max_seats_;

    std::vector<Player>& players_;
    // While it is empty, lookups compare names one by one; that emptiness is the switch which
    // seated(), seated_prefix() and summary_player() test.
    std::unordered_map<std::string_view, size_t> by_name_;  // filled beyond LINEAR_SEATS players

    int phase_ = 0;
    bool summary_ = false;
    bool total_seen_ = false;
    // The least price that a raise before the first draw must build on. Empty means that no price
    // is known, and a raise is then refused; entering a later phase sets it to 0.
    std::optional<int64_t> price_floor_;
    // Set by section lines, the quiet ones included. From then on no combined missed-blind post is
    // accepted.
    bool posts_closed_ = false;
    bool non_post_event_ = false;
    // Worked out once, at the first combined post, then used for further ones and compared in
    // finish() with the blinds recorded last.
    std::optional<std::pair<int64_t, int64_t>> combined_nominal_;
    bool combined_posted_ = false;
    std::vector<SummarySeat>& summary_seats_;
    std::vector<int64_t>& summary_seat_numbers_;

    std::optional<std::string_view> hero_;
    int64_t rake_ = 0;
    std::optional<int64_t> reported_total_;
    std::vector<Event>& events_;
    std::vector<json>& card_lists_;
    NewYorkSpan& new_york_;
    std::vector<LivePrototype>& live_events_;
    LivePrototype& live_player_;
    json source_messages_;  // null until the first message

    void read_header(std::string_view header);
    void read_line(int number, std::string_view line);
    void finish();
    void append_event(json::array_t& objects, const Event& event);
    // Keeps a card list for the event; null means the line listed none.
    void attach_cards(Event& event, json&& cards);
    // The members of the hand record; events and players come made.
    template <class Visitor>
    void hand_members(json&& events, json&& players, Visitor& v);
    static const json& hand_prototype(bool max_seats, bool reported_total, bool source_messages);

    // Finds a player by exact name. The linear search serves usual tables, the map larger ones.
    std::optional<size_t> seated(std::string_view name) const {
        if (by_name_.empty()) {
            for (size_t i = 0; i < players_.size(); ++i) {
                if (players_[i].name == name) return i;
            }
            return std::nullopt;
        }
        const auto it = by_name_.find(name);
        if (it == by_name_.end()) return std::nullopt;
        return it->second;
    }
    size_t require_seated(std::string_view name, int line) const {
        if (auto index = seated(name)) return *index;
        fail_line(line, "action by unseated player " + qm::core::quote_text(name));
    }
    void add_player(const Player& player);
    // The longest seated name that the line begins with, followed by ": ".
    std::optional<size_t> seated_prefix(std::string_view line) const;
    // The longest seated name that a summary seat's text equals or begins
    // with, followed by a space.
    std::optional<size_t> summary_player(std::string_view body) const;

    Event& record(Kind kind, int line, std::optional<size_t> actor);
    void enter_phase(int phase, int line, bool inferred);
    void reset_street();
    void source_message(std::string_view kind, int line);

    bool table_line(int number, std::string_view line);
    bool seat_line(int number, std::string_view line);
    void section_line(int number, std::string_view line);
    void total_pot_line(int number, std::string_view line);
    void summary_line(int number, std::string_view line);
    bool dealt_line(int number, std::string_view line);
    bool uncalled_line(int number, std::string_view line);
    bool collected_line(int number, std::string_view line);
    void player_action(int number, std::string_view line, size_t player, std::string_view action);
    void forced_post(int number, size_t player, const PostAction& post);
    void combined_post(int number, size_t player, const PostAction& post);
    void raise(int number, size_t player, std::string_view increment, std::string_view target);
    void implicit_draw(int number);
    std::pair<int64_t, int64_t> combined_stakes(int number);
};

StarsParser::StarsParser(std::string_view block, StarsReaderBuffers& buffers)
    : block_(block),
      lines_(buffers.lines),
      case_buffer_(buffers.case_copy),
      header_stakes_(buffers.header_stakes),
      players_(buffers.players),
      summary_seats_(buffers.summary_seats),
      summary_seat_numbers_(buffers.summary_seat_numbers),
      events_(buffers.events),
      card_lists_(buffers.card_lists),
      new_york_(buffers.new_york),
      live_events_(buffers.event_prototypes),
      live_player_(buffers.player_prototype) {
    // Clearing keeps the memory of earlier hands. The New York span and the live prototypes are
    // left alone, as they hold facts that are not tied to one hand.
    card_lists_.clear();
    header_stakes_.clear();
    summary_seats_.clear();
    summary_seat_numbers_.clear();
    lines_.clear();
    players_.clear();
    events_.clear();
}

void StarsParser::add_player(const Player& player) {
    players_.push_back(player);
    // The 17th player fills the map with all names so far, and from then on a new player is added
    // one at a time. Both branches keep the map complete, which the lookups rely on once it is not
    // empty.
    if (!by_name_.empty()) {
        by_name_.emplace(player.name, players_.size() - 1);
    } else if (players_.size() > LINEAR_SEATS) {
        for (size_t i = 0; i < players_.size(); ++i) by_name_.emplace(players_[i].name, i);
    }
}

std::optional<size_t> StarsParser::seated_prefix(std::string_view line) const {
    if (by_name_.empty()) {
        // Names are distinct, so the longest one that fits is the answer.
        std::optional<size_t> best;
        size_t best_size = 0;
        for (size_t i = 0; i < players_.size(); ++i) {
            const std::string_view name = players_[i].name;
            const size_t n = name.size();
            // The size test makes the two reads after the name possible, and the ": " test turns
            // most names away before their bytes are compared.
            if (n + 2 > line.size() || line[n] != ':' || line[n + 1] != ' ') continue;
            if (std::memcmp(line.data(), name.data(), n) != 0) continue;
            // With players "Al" and "Al: B", the line "Al: B: folds" fits both; the longer name
            // wins and the action is "folds".
            if (!best || best_size < n) {
                best = i;
                best_size = n;
            }
        }
        return best;
    }
    std::optional<size_t> best;
    for (size_t at = find_literal(line, ": "); at != std::string_view::npos; at = find_literal(line, ": ", at + 1)) {
        // The candidates grow from left to right, so the last hit is the longest name.
        if (auto index = seated(line.substr(0, at))) best = index;
    }
    return best;
}

std::optional<size_t> StarsParser::summary_player(std::string_view body) const {
    if (by_name_.empty()) {
        std::optional<size_t> best;
        for (size_t i = 0; i < players_.size(); ++i) {
            const std::string_view name = players_[i].name;
            // A space or the end must follow, so "Al" does not match the text "Alan folded".
            if (body.size() < name.size() || (body.size() > name.size() && body[name.size()] != ' ')) continue;
            if (std::memcmp(body.data(), name.data(), name.size()) != 0) continue;
            if (!best || players_[*best].name.size() < name.size()) best = i;
        }
        return best;
    }
    std::optional<size_t> player = seated(body);
    // Cuts the text at its spaces from the right, so the first hit is the longest name: for "Al B
    // folded" it tries the whole text, then "Al B", then "Al".
    for (size_t at = body.rfind(' '); !player && at != std::string_view::npos && at > 0; at = body.rfind(' ', at - 1)) {
        player = seated(body.substr(0, at));
    }
    return player;
}

// Returns a reference into events_ for the caller to fill in; it is valid until the next event is
// appended, so a caller that records two events takes two references.
Event& StarsParser::record(Kind kind, int line, std::optional<size_t> actor) {
    if (actor && (kind == Kind::deal || kind == Kind::bet || kind == Kind::raise || kind == Kind::call ||
                  kind == Kind::check || kind == Kind::draw)) {
        // One of these actions shows that the player takes part, so a later fold is no longer
        // marked automatic. Posts, shows, returns and collections do not count as such a sign.
        players_[*actor].auto_fold = false;
    }
    // Phase events count here too, so an opened draw closes the stretch in which a combined post
    // may stand.
    if (kind != Kind::post) non_post_event_ = true;
    Event& event = events_.emplace_back();
    event.kind = kind;
    // The event takes the phase open at this moment. Whoever changes phase_ has to do so before
    // recording, as enter_phase does.
    event.phase = phase_;
    event.line = line;
    event.actor = actor ? static_cast<int>(*actor) : -1;
    return event;
}

template <class Visitor>
void event_members(const Event& event, std::string_view actor, json* cards, Visitor& v) {
    // This list runs for the builder, the collector and the writer, so the members it gives may
    // depend only on what event_shape tells apart; a new optional member needs its own shape
    // there. The calls must keep ascending key order, or ObjectBuilder throws.
    const Kind kind = event.kind;
    const bool paid = kind == Kind::post || kind == Kind::bet || kind == Kind::call || kind == Kind::raise ||
                      kind == Kind::give_back || kind == Kind::collect;
    const bool has_cards = cards != nullptr;
    if (event.actor >= 0) v.text("actor", actor);
    if (paid) v.integer("amount", event.amount);
    if (event.automatic) v.fixed("automatic", true);
    if (has_cards && !event.discarded) v.value("cards", std::move(*cards));
    if (kind == Kind::post) v.boolean("dead", event.dead);
    // This and the "cards" member exclude each other through `discarded`, so a list holds at most
    // one value member, as LivePrototype requires.
    if (has_cards && event.discarded) v.value("discard_cards", std::move(*cards));
    // A draw that stands pat leaves amount at its initial 0, which is the right count.
    if (kind == Kind::draw) v.integer("draw_count", event.amount);
    if (event.inferred) v.fixed("inferred_from", "first_recorded_draw_action");
    v.fixed("kind", KIND_NAMES[static_cast<size_t>(kind)]);
    v.integer("phase", event.phase);
    if (kind == Kind::post) v.text("post_type", event.post_type);
    if (kind == Kind::raise) v.integer("raise_to", event.raise_to);
    if (event.automatic) v.fixed("reason", "sitting_out");
    v.integer("source_line", event.line);
    if (event.combined) v.fixed("source_post_type", "small & big blinds");
}

// Events of one shape have the same members: the kind, whether there is an
// actor, and the optional members that kind can have.
constexpr size_t EVENT_SHAPES = KIND_NAMES.size() * 2 * 3;

size_t event_shape(const Event& event) {
    size_t variant = 0;
    if (event.inferred || event.combined || event.automatic) variant = 1;
    // Overrules the line above without conflict: cards come with deals, shows and draws, while the
    // three flags belong to phases, posts and folds.
    if (event.cards >= 0) variant = event.discarded ? 2 : 1;
    // A draw is kind 8; with an actor and listed discards it gives (16 + 1) * 3 + 2 = 53, out of
    // the 72 places from 0 to 71.
    return (static_cast<size_t>(event.kind) * 2 + (event.actor >= 0 ? 1 : 0)) * 3 + variant;
}

const json& event_prototype(size_t shape) {
    // Built on first use and then only read; a reader copies an entry into its own live prototype
    // before writing values.
    static const std::array<json, EVENT_SHAPES> prototypes = [] {
        std::array<json, EVENT_SHAPES> out;
        for (size_t kind = 0; kind < KIND_NAMES.size(); ++kind) {
            for (int actor = -1; actor <= 0; ++actor) {
                for (int variant = 0; variant < 3; ++variant) {
                    Event shape{};
                    shape.kind = static_cast<Kind>(kind);
                    shape.actor = actor;
                    // Deals and shows carry cards in each round, so their three variants write the
                    // same place again. Places that no event can have stay null.
                    const bool cards = shape.kind == Kind::deal || shape.kind == Kind::show ||
                                       (shape.kind == Kind::draw && variant > 0);
                    if (cards) shape.cards = 0;
                    shape.discarded = shape.kind == Kind::draw && variant == 2;
                    shape.inferred = shape.kind == Kind::phase && variant == 1;
                    shape.combined = shape.kind == Kind::post && variant == 1;
                    shape.automatic = shape.kind == Kind::fold && variant == 1;
                    json no_cards;
                    ObjectBuilder builder(ObjectBuilder::Use::prototype);
                    // The empty actor name is a placeholder of the right type: the writer needs to
                    // find a string there that it can overwrite.
                    event_members(shape, "", cards ? &no_cards : nullptr, builder);
                    const size_t index = event_shape(shape);
                    out[index] = builder.take();
                }
            }
        }
        return out;
    }();
    return prototypes[shape];
}

template <class Visitor>
void player_members(const Player& player, Visitor& v) {
    // Like the event list, these calls are in ascending key order, and an addition has to go to
    // its sorted place.
    v.text("name", player.name);
    v.integer("seat", player.seat);
    v.boolean("sitting_out", player.sitting_out);
    v.integer("stack", player.stack);
}

const json& player_prototype() {
    static const json prototype = [] {
        ObjectBuilder builder(ObjectBuilder::Use::prototype);
        player_members(Player{}, builder);
        return builder.take();
    }();
    return prototype;
}

void StarsParser::append_event(json::array_t& objects, const Event& event) {
    const std::string_view actor = event.actor >= 0 ? players_[static_cast<size_t>(event.actor)].name : "";
    json* cards = event.cards >= 0 ? &card_lists_[static_cast<size_t>(event.cards)] : nullptr;
    // Sized while still empty and not again, so the slots gathered for earlier hands stay in use.
    if (live_events_.empty()) live_events_.resize(EVENT_SHAPES);
    const size_t shape = event_shape(event);
    append_live(objects, live_events_[shape], [shape]() -> const json& { return event_prototype(shape); },
                [&](auto& visitor) { event_members(event, actor, cards, visitor); });
}

void StarsParser::attach_cards(Event& event, json&& cards) {
    if (cards.is_null()) return;
    // An index is stored because card_lists_ may move its elements as it grows. The list itself is
    // moved out when the event is turned into JSON.
    event.cards = static_cast<int>(card_lists_.size());
    card_lists_.push_back(std::move(cards));
}

void StarsParser::reset_street() {
    for (Player& p : players_) p.contribution = 0;
    // Zero and not empty: after a draw the price is known to be nothing, so a raise on the new
    // street can be checked.
    price_floor_ = 0;
}

void StarsParser::enter_phase(int phase, int line, bool inferred) {
    // Only a move to a later phase starts a new street. A "*** DRAW ***" line after an inferred
    // phase 1 records its event but leaves the contributions as they are.
    if (phase > phase_) reset_street();
    phase_ = phase;
    // Recorded after phase_ has changed, so the event carries the phase it opens.
    record(Kind::phase, line, std::nullopt).inferred = inferred;
}

void StarsParser::source_message(std::string_view kind, int line) {
    ObjectBuilder message;
    message.text("kind", kind);
    message.integer("phase", phase_);
    message.integer("source_line", line);
    // push_back turns the null value into an array at the first message, and a hand without
    // messages keeps null, which empty() reports as true.
    source_messages_.push_back(message.take());
}

void StarsParser::read_header(std::string_view header) {
    const auto id = qm::import_sources::match_stars_header(header);
    if (!id) throw ValueError("Unsupported PokerStars header");
    hand_id_ = *id;
    // The game part follows the ":" that ends the id.
    const std::string_view game = header.substr(static_cast<size_t>(id->data() - header.data()) + id->size() + 1);
    // Words are searched in the lowered copy, while `game` keeps its letter case for the currency
    // codes and the "Tournament #" mark.
    assign_lowered(case_buffer_, game);
    const std::string& lowered = case_buffer_;

    // Hold'em in any spelling ("Hold", one character or none, "em").
    for (size_t at = lowered.find("hold"); at != std::string::npos; at = lowered.find("hold", at + 1)) {
        const size_t next = at + 4;
        // One byte is skipped for a plain apostrophe. The typographic one is E2 80 99: its lead
        // byte gives 3, so "em" is looked for right after it.
        size_t skip = 1;
        if (next < lowered.size() && static_cast<unsigned char>(lowered[next]) >= 0x80) {
            const auto lead = static_cast<unsigned char>(lowered[next]);
            skip = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        }
        // A truncated character at the end of the text is skipped only as far as the text goes.
        skip = std::min(skip, lowered.size() - next);
        // The first comparison finds "holdem", the second "hold'em". compare() throws for a
        // position beyond the end, which the limit on `skip` rules out.
        if (lowered.compare(next, 2, "em") == 0 || lowered.compare(next + skip, 2, "em") == 0) {
            throw ValueError("Only draw-game histories are supported");
        }
    }
    for (std::string_view other : {"omaha", "razz", "stud", "courchevel"}) {
        if (lowered.find(other) != std::string::npos) throw ValueError("Only draw-game histories are supported");
    }

    variant_ = qm::variants::normalize_variant(game);
    // Relies on normalize_variant giving a name that VARIANTS lists. The number of draws is needed
    // by implicit_draw.
    variant_draws_ = qm::variants::VARIANTS.find(variant_)->draws;

    // "no limit" and "pot limit" both contain the word "limit", so the plain test must come last.
    if (contains_word(lowered, "no limit")) {
        betting_ = "no_limit";
    } else if (contains_word(lowered, "pot limit")) {
        betting_ = "pot_limit";
    } else if (contains_word(lowered, "limit")) {
        betting_ = "limit";
    } else {
        throw ValueError("Header has no supported betting structure");
    }

    // Tested before the currencies, because a tournament header may state its buy-in in money
    // while the table plays for chips.
    if (game.find("Tournament #") != std::string_view::npos) {
        currency_ = "CHIPS";
    } else {
        // A written code goes before the signs, since other currencies use "$" as well: "($1/$2
        // CAD)" is read as CAD.
        for (std::string_view code : {"USD", "EUR", "GBP", "CAD"}) {
            if (contains_word(game, code)) {
                currency_ = code;
                break;
            }
        }
        if (currency_.empty()) {
            if (game.find(EURO) != std::string_view::npos) {
                currency_ = "EUR";
            } else if (game.find(POUND) != std::string_view::npos) {
                currency_ = "GBP";
            } else if (game.find('$') != std::string_view::npos) {
                currency_ = "USD";
            } else {
                currency_ = "PLAY";
            }
        }
    }
    // Must be settled before the stakes below are read, since money() multiplies by it.
    scale_ = (currency_ == "CHIPS" || currency_ == "PLAY") ? 1 : 100;

    timestamp_ = timestamp_of(header, new_york_);

    // Every "(<amount>/<amount>" occurrence; the last one states the stakes.
    for (size_t at = game.find('('); at != std::string_view::npos; at = game.find('(', at + 1)) {
        const std::string_view rest = game.substr(at + 1);
        const size_t first = money_token_length(rest);
        // A bracket that does not open with an amount and a slash is passed over, so other remarks
        // in brackets do no harm.
        if (first == 0 || first >= rest.size() || rest[first] != '/') continue;
        const size_t second = money_token_length(rest.substr(first + 1));
        if (second == 0) continue;
        header_stakes_.push_back({rest.substr(0, first), rest.substr(first + 1, second)});
    }
    if (!header_stakes_.empty()) {
        const int64_t first = money(header_stakes_.back().first, scale_);
        const int64_t second = money(header_stakes_.back().second, scale_);
        // A limit header names the bets, not the blinds: "$2/$4" gives a big blind of 200 and a
        // small blind of 100, and the second amount is not used here.
        if (betting_ == "limit") {
            big_blind_ = first;
            small_blind_ = first / 2;
            // With a first amount of 5 the integer half is 2, which small_blind_ keeps, but an
            // inexact half must not serve as a nominal blind.
            if (first % 2 == 0) nominal_small_ = first / 2;
            nominal_big_ = first;
        } else {
            small_blind_ = first;
            big_blind_ = second;
            nominal_small_ = first;
            nominal_big_ = second;
        }
        // Stakes of zero say nothing about the price, so the floor then stays unknown until a full
        // big blind is posted.
        if (*nominal_big_ > 0) price_floor_ = *nominal_big_;
    }
}

bool StarsParser::table_line(int number, std::string_view line) {
    static constexpr std::string_view BUTTON = " is the button";
    if (!starts(line, "Table '") || !ends(line, " is the button")) return false;
    const std::string_view head = line.substr(0, line.size() - BUTTON.size());
    // Steps back over the button's seat number. In "Table 'Vega' 6-max Seat #3" it finds the index
    // of the 3, and the six bytes before it must read "Seat #".
    const size_t digits_start = head.find_last_not_of("0123456789") + 1;
    if (digits_start == head.size() || digits_start < 6 || head.substr(digits_start - 6, 6) != "Seat #") return false;
    const std::string_view before_seat = head.substr(0, digits_start - 6);
    // The name runs to the last "' " before the seat text.
    const size_t close = rfind_literal(before_seat, "' ");
    // The name starts at 7, after "Table '". A close at 6 would be the opening quote itself and
    // one at 7 an empty name; both are refused.
    if (close == std::string_view::npos || close <= 7) return false;
    const std::string_view name = before_seat.substr(7, close - 7);
    const std::string_view middle = before_seat.substr(close + 2);
    const int64_t button = read_count(head.substr(digits_start), number, line);

    std::optional<int64_t> capacity;
    for (size_t at = middle.find("-max"); at != std::string_view::npos; at = middle.find("-max", at + 1)) {
        const size_t end = at + 4;
        // "-max" must end its word, so "6-maxi" is no statement of capacity, and neither is a
        // "-max" without digits before it.
        if (end < middle.size() && is_word_byte(middle[end])) continue;
        size_t start = at;
        while (start > 0 && is_digit(middle[start - 1])) --start;
        if (start == at) continue;
        const int64_t value = read_count(middle.substr(start, at - start), number, line);
        if (capacity && *capacity != value) fail_line(number, "conflicting table capacity evidence");
        capacity = value;
    }
    // A repeated table line is accepted when it says the same as the first, including a missing
    // capacity.
    if (table_seen_ && (table_name_ != name || button_seat_ != button || max_seats_ != capacity)) {
        fail_line(number, "conflicting table/seat metadata");
    }
    table_seen_ = true;
    table_name_ = name;
    button_seat_ = button;
    max_seats_ = capacity;
    return true;
}

bool StarsParser::seat_line(int number, std::string_view line) {
    // A false result means that the line has another form, and read_line goes on with its other
    // grammars. Once the form fits, a problem is an error and is thrown.
    if (!starts(line, "Seat ")) return false;
    const size_t digits = digit_run(line, 5);
    if (digits == 0 || line.substr(5 + digits, 2) != ": ") return false;
    // Five bytes of "Seat ", the digits and two bytes of ": " come before the name.
    const size_t name_start = 7 + digits;
    static constexpr std::string_view SITTING = " is sitting out";
    static constexpr std::string_view CHIPS = " in chips)";
    std::string_view body = line.substr(name_start);
    bool sitting_out = false;
    if (ends(body, " is sitting out")) {
        body.remove_suffix(SITTING.size());
        sitting_out = true;
    }
    if (!ends(body, " in chips)")) return false;
    body.remove_suffix(CHIPS.size());
    // The last " (" opens the stack, so a name may contain brackets itself: in "Al (x) ($10 in
    // chips)" the name is "Al (x)".
    const size_t open = rfind_literal(body, " (");
    if (open == std::string_view::npos || open == 0) return false;
    const std::string_view token = body.substr(open + 2);
    // The whole bracket must be one amount; anything extra in it makes this no seat line.
    if (token.empty() || money_token_length(token) != token.size()) return false;
    const std::string_view name = body.substr(0, open);

    // Distinct names are what the lookups by longest name build on, so a second seat with the same
    // name cannot be let in.
    if (seated(name)) fail_line(number, "duplicate player " + std::string(name));
    Player player;
    player.name = name;
    player.seat = read_count(line.substr(5, digits), number, line);
    player.stack = money(token, scale_);
    player.remaining = player.stack;
    player.sitting_out = sitting_out;
    // Starts equal to sitting_out but is cleared by activity, while sitting_out goes into the
    // record as the seat line wrote it.
    player.auto_fold = sitting_out;
    add_player(player);
    return true;
}

enum class Section { summary, first_draw, second_draw, third_draw, quiet, unsupported };

// What a "***" line opens. Section names count in any letter case; the
// lines as PokerStars writes them are answered without a search. `upper`
// is a working buffer.
Section section_of(std::string_view line, std::string& upper) {
    static constexpr std::array<std::pair<std::string_view, Section>, 9> WRITTEN = {{
        {"*** HOLE CARDS ***", Section::quiet},
        {"*** DEALING HANDS ***", Section::quiet},
        {"*** FIRST DRAW ***", Section::first_draw},
        {"*** SECOND DRAW ***", Section::second_draw},
        {"*** THIRD DRAW ***", Section::third_draw},
        {"*** DRAW ***", Section::first_draw},
        {"*** SHOW DOWN ***", Section::quiet},
        {"*** SHOWDOWN ***", Section::quiet},
        {"*** SUMMARY ***", Section::summary},
    }};
    for (const auto& [text, section] : WRITTEN) {
        if (line == text) return section;
    }
    upper.assign(line);
    for (char& c : upper) c = ascii_upper(c);
    const auto has = [&upper](std::string_view word) { return upper.find(word) != std::string::npos; };
    if (has("SUMMARY")) return Section::summary;
    // "DRAW" cannot be searched for by itself, since SECOND DRAW and THIRD DRAW contain it; the
    // bare form counts only as the opening of the line.
    if (has("FIRST DRAW") || starts(upper, "*** DRAW ***")) return Section::first_draw;
    if (has("SECOND DRAW")) return Section::second_draw;
    if (has("THIRD DRAW")) return Section::third_draw;
    if (has("DEALING HANDS") || has("HOLE CARDS") || has("SHOW DOWN") || has("SHOWDOWN")) return Section::quiet;
    return Section::unsupported;
}

void StarsParser::section_line(int number, std::string_view line) {
    // Done before the section is known, so it holds for quiet sections as well: the first "***"
    // line ends the run of forced posts.
    posts_closed_ = true;
    // The buffer held the lowered header, which is no longer needed once read_header has returned.
    switch (section_of(line, case_buffer_)) {
        case Section::summary:
            // A second summary would mix its seats with those of the first, so it is an error,
            // whereas a repeated draw section is recorded.
            if (summary_) fail_line(number, "duplicate summary section");
            summary_ = true;
            summary_seats_.reserve(players_.size());
            summary_seat_numbers_.reserve(players_.size());
            return;
        case Section::first_draw: return enter_phase(1, number, false);
        case Section::second_draw: return enter_phase(2, number, false);
        case Section::third_draw: return enter_phase(3, number, false);
        case Section::quiet: return;
        case Section::unsupported: break;
    }
    fail_line(number, "unsupported section " + std::string(line));
}

void StarsParser::total_pot_line(int number, std::string_view line) {
    // Always throws, so the code after each test may take the tested form for granted.
    const auto unsupported = [&] { fail_line(number, "unsupported or incomplete total pot/rake summary"); };
    std::string_view rest = line;
    if (!starts(rest, "Total pot ")) unsupported();
    rest.remove_prefix(10);
    const size_t total_len = money_token_length(rest);
    if (total_len == 0) unsupported();
    const std::string_view total_token = rest.substr(0, total_len);
    rest.remove_prefix(total_len);

    struct Component {
        std::string_view label;
        std::string_view token;
    };
    std::vector<Component> components;
    // Reads pots until the rake begins. "Total pot $21 Main pot $15. Side pot $5. | Rake $1" gives
    // two components; a text that is neither a pot nor the rake ends in unsupported(), so the loop
    // cannot run on.
    while (!starts(rest, " | Rake ")) {
        Component part;
        if (starts(rest, " Main pot ")) {
            part.label = rest.substr(1, 8);
            rest.remove_prefix(10);
        } else if (starts(rest, " Side pot")) {
            size_t label_end = 9;
            // " Side pot" is 9 bytes long. In " Side pot-2 " the digits start at 10 and the label
            // ends at 11, which gives the label "Side pot-2".
            if (rest.size() > 10 && rest[9] == '-' && is_digit(rest[10])) label_end = 10 + digit_run(rest, 10);
            if (label_end >= rest.size() || rest[label_end] != ' ') unsupported();
            part.label = rest.substr(1, label_end - 1);
            rest.remove_prefix(label_end + 1);
        } else {
            unsupported();
        }
        const size_t len = money_token_length(rest);
        // Each pot closes with a point. money_token_length leaves it outside the amount, because a
        // point belongs to the amount only when a digit follows.
        if (len == 0 || len >= rest.size() || rest[len] != '.') unsupported();
        part.token = rest.substr(0, len);
        rest.remove_prefix(len + 1);
        components.push_back(part);
    }
    rest.remove_prefix(8);
    if (rest.empty() || money_token_length(rest) != rest.size()) unsupported();
    // The form is checked before the position, so a malformed line gets the message about its form
    // even when it also comes too early.
    if (!summary_) fail_line(number, "total pot appears before the summary section");
    if (total_seen_) fail_line(number, "duplicate summary total pot");
    total_seen_ = true;

    const int64_t total = money(total_token, scale_);
    rake_ = money(rest, scale_);
    reported_total_ = total;
    if (!components.empty()) {
        bool consistent = components.front().label == "Main pot";
        // The recorded total includes the rake: pots of 1500 and 500 with a rake of 100 must give
        // 2100. Without listed pots there is nothing to compare and the total is taken as written.
        int64_t sum = rake_;
        for (size_t i = 0; i < components.size(); ++i) {
            for (size_t j = 0; j < i; ++j) {
                // A label that appears twice is treated like a wrong sum, as the same pot would be
                // counted double.
                if (components[j].label == components[i].label) consistent = false;
            }
            if (__builtin_add_overflow(sum, money(components[i].token, scale_), &sum)) consistent = false;
        }
        if (!consistent || sum != total) fail_line(number, "main/side-pot summary does not match the recorded total");
    }
}

void StarsParser::summary_line(int number, std::string_view line) {
    if (starts(line, "Seat ")) {
        const size_t digits = digit_run(line, 5);
        if (digits > 0 && line.size() >= 7 + digits && line[5 + digits] == ':' && line[6 + digits] == ' ') {
            const std::string_view body(line.data() + 7 + digits, line.size() - 7 - digits);
            // The name has no closing mark in a summary line, so the longest seated name that fits
            // is taken and the rest of the line is read as the outcome.
            const std::optional<size_t> player = summary_player(body);
            if (!player) fail_line(number, "summary player is not seated");
            const std::string_view name = players_[*player].name;
            const int64_t seat = read_count(line.substr(5, digits), number, line);
            if (players_[*player].seat != seat) fail_line(number, "summary seat does not match the seated player");
            // Seat numbers are compared and not players, since two summary lines for one seat
            // would otherwise add its award twice.
            if (std::find(summary_seat_numbers_.begin(), summary_seat_numbers_.end(), seat) !=
                summary_seat_numbers_.end()) {
                fail_line(number, "duplicate summary seat " + std::to_string(seat));
            }
            summary_seat_numbers_.push_back(seat);

            const std::string_view suffix = qm::core::trim(body.substr(name.size()));
            // An award is "won (<amount>)" or "collected (<amount>)" anywhere
            // in the text; both are found at their "(".
            std::optional<std::string_view> award_token;
            for (size_t open = suffix.find('('); open != std::string_view::npos; open = suffix.find('(', open + 1)) {
                const std::string_view before = suffix.substr(0, open);
                // Other brackets, such as "(button)", are passed over, because the word right
                // before the bracket decides.
                if (!ends(before, "won ") && !ends(before, "collected ")) continue;
                const std::string_view rest = suffix.substr(open + 1);
                const size_t len = money_token_length(rest);
                if (len == 0 || len >= rest.size() || rest[len] != ')') continue;
                // A second award is refused, not added, so that the one amount can be compared
                // with the collections.
                if (award_token) fail_line(number, "multiple awards in one summary seat are unsupported");
                award_token = rest.substr(0, len);
            }
            SummarySeat entry{number, *player, std::nullopt, Outcome::none};
            if (award_token) entry.award = money(*award_token, scale_);

            std::string_view outcome = suffix;
            // Repeats until a round strips nothing, so the markers may come in whatever order and
            // number: "(button) (small blind) folded" leaves "folded".
            for (bool stripped = true; stripped;) {
                stripped = false;
                const auto strip = [&](const auto& marker) {
                    if (!starts(outcome, marker)) return;
                    // `marker` is a reference to the character array, so sizeof includes its
                    // closing zero byte.
                    outcome.remove_prefix(sizeof marker - 1);
                    while (!outcome.empty() && is_ascii_space(outcome.front())) outcome.remove_prefix(1);
                    stripped = true;
                };
                strip("(button)");
                strip("(small blind)");
                strip("(big blind)");
            }
            size_t ws = 0;
            // "folded" must stand as a whole word at the start; what follows it, such as when the
            // fold happened, is not read.
            if (starts(outcome, "folded") &&
                (outcome.size() == 6 || qm::core::white_space_at(outcome, 6, &ws))) {
                entry.outcome = Outcome::folded;
            } else {
                // Searched from the right, so the last word decides: "showed [..] and lost with a
                // pair" counts as lost, while "lost" inside a longer word or followed by other
                // text is passed over.
                size_t at = rfind_literal(outcome, "lost");
                // "lost" as the last word, or followed by " with " and any text.
                for (; at != std::string_view::npos; at = at == 0 ? std::string_view::npos : rfind_literal(outcome, "lost", at - 1)) {
                    if (at > 0 && is_word_byte(outcome[at - 1])) continue;
                    const std::string_view after = outcome.substr(at + 4);
                    if (after.empty() || starts(after, " with ")) {
                        entry.outcome = Outcome::lost;
                        break;
                    }
                }
            }
            summary_seats_.push_back(entry);
            return;
        }
    }
    // Other unknown lines fail as well; these beginnings merely get a more exact message.
    for (std::string_view prefix : {"Board ", "Hand was run", "No low hand", "No high hand"}) {
        if (line.starts_with(prefix)) fail_line(number, "unsupported summary " + std::string(line));
    }
    fail_line(number, "unrecognized summary line: " + std::string(line));
}

bool StarsParser::dealt_line(int number, std::string_view line) {
    static constexpr std::string_view DEALT = "Dealt to ";
    if (!starts(line, "Dealt to ")) return false;
    const std::string_view rest = line.substr(DEALT.size());
    // A name may contain " [" itself, so each occurrence is tried until the rest of the line
    // consists of bracket lists alone.
    for (size_t at = find_literal(rest, " ["); at != std::string_view::npos; at = find_literal(rest, " [", at + 1)) {
        if (at == 0) continue;
        // The lists are checked whole before the name and the cards are read.
        std::optional<size_t> player;
        json cards(json::value_t::array);
        auto& items = cards.get_ref<json::array_t&>();
        // Shared by the lists of this line, so in "[As Kd] [7c]" the new card is checked against
        // the kept ones.
        qm::engine::HoldingReader holding;
        const bool listed = bracket_groups(rest.substr(at + 1), [&](std::string_view inner) {
            // Runs for the first list only, after the whole text has passed the form check.
            // Looking the name up earlier would report an unseated player for a wrong split of the
            // line.
            if (!player) {
                player = require_seated(rest.substr(0, at), number);
                items.reserve(5);
            }
            read_cards(inner, holding, [&items](std::string card) { items.emplace_back(std::move(card)); });
        });
        if (!listed) continue;
        // The first deal before any draw names the hero; later deals, and those after a draw, do
        // not change it.
        if (phase_ == 0 && !hero_) hero_ = players_[*player].name;
        attach_cards(record(Kind::deal, number, *player), std::move(cards));
        return true;
    }
    return false;
}

bool StarsParser::uncalled_line(int number, std::string_view line) {
    static constexpr std::string_view UNCALLED = "Uncalled bet (";
    static constexpr std::string_view RETURNED = ") returned to ";
    // The line reads "Uncalled bet (<amount>) returned to <name>", and the name runs to the end of
    // the line, so no search for its end is needed.
    if (!starts(line, "Uncalled bet (")) return false;
    const std::string_view rest = line.substr(UNCALLED.size());
    const size_t len = money_token_length(rest);
    if (len == 0 || rest.substr(len, RETURNED.size()) != RETURNED) return false;
    const std::string_view name = rest.substr(len + RETURNED.size());
    if (name.empty()) return false;
    const size_t player = require_seated(name, number);
    const int64_t amount = money(rest.substr(0, len), scale_);
    // The returned part was not matched, so it leaves the street's price too: a contribution of
    // 500 with 300 returned goes on as 200.
    players_[player].contribution = saturating_sub(players_[player].contribution, amount);
    players_[player].remaining = saturating_add(players_[player].remaining, amount);
    record(Kind::give_back, number, player).amount = amount;
    return true;
}

bool StarsParser::collected_line(int number, std::string_view line) {
    static constexpr char COLLECTED[] = " collected ";
    // Every collection names a pot; most lines hold no "pot" at all.
    if (find_literal(line, "pot") == std::string_view::npos) return false;
    for (size_t at = find_literal(line, COLLECTED); at != std::string_view::npos;
         at = find_literal(line, COLLECTED, at + 1)) {
        // A line that begins with " collected " has no name; a later occurrence may still have
        // one.
        if (at == 0) continue;
        const std::string_view rest = line.substr(at + sizeof COLLECTED - 1);
        const size_t len = money_token_length(rest);
        if (len == 0 || !starts(rest.substr(len), " from ")) continue;
        const std::string_view pot = rest.substr(len + 6);
        // Only the beginning of the pot's name is tested, which lets numbered side pots through.
        if (!starts(pot, "pot") && !starts(pot, "main pot") && !starts(pot, "side pot")) continue;
        const size_t player = require_seated(line.substr(0, at), number);
        const int64_t amount = money(rest.substr(0, len), scale_);
        Player& p = players_[player];
        p.remaining = saturating_add(p.remaining, amount);
        // finish() uses this flag to compare the summary award with the sum and not to record it a
        // second time.
        p.collected = true;
        p.collected_sum = saturating_add(p.collected_sum, amount);
        record(Kind::collect, number, player).amount = amount;
        return true;
    }
    return false;
}

void StarsParser::implicit_draw(int number) {
    // In a variant with one draw, a draw action ahead of a section line can only belong to phase
    // 1. With more draws the phase is left to the section lines. The call must come before the
    // draw is recorded, so that the phase event precedes it.
    if (phase_ == 0 && variant_draws_ == 1) enter_phase(1, number, true);
}

// Works out the full small and big blind for a combined post by reading the opening lines of the
// block again, from the start to the first section, deal or betting action. Blinds posted after
// the combined post therefore count too, which the running state could not yet show.
std::pair<int64_t, int64_t> StarsParser::combined_stakes(int number) {
    std::vector<int64_t> running;
    running.reserve(players_.size());
    for (const Player& p : players_) running.push_back(p.stack);
    std::vector<int64_t> small_amounts, big_amounts;
    std::optional<int64_t> full_small, full_big;
    bool small_conflict = false, big_conflict = false;

    for (size_t i = 1; i < lines_.size(); ++i) {
        const std::string_view line = lines_[i];
        if (line.empty()) continue;
        // The forced posts are over here; what follows cannot tell anything about the blinds.
        if (starts(line, "***") || starts(line, "Dealt to ") || starts(line, "Uncalled bet ")) break;
        const auto player = seated_prefix(line);
        if (!player) continue;
        const std::string_view action = line.substr(players_[*player].name.size() + 2);
        if (starts(action, "bets ") || starts(action, "calls ") || starts(action, "raises ") ||
            starts(action, "discards ") || starts(action, "stands pat") || action == "folds" ||
            starts(action, "folds ") || action == "checks") {
            break;
        }
        const auto post = post_action(action);
        if (!post) continue;
        const int64_t amount = money(post->amount.token, scale_);
        // Antes, dead blinds and combined posts lower this stack as well, so that the test below
        // sees what was truly left after a blind.
        running[*player] = saturating_sub(running[*player], amount);
        if (post->kind != PostKind::small_blind && post->kind != PostKind::big_blind) continue;
        const bool small = post->kind == PostKind::small_blind;
        (small ? small_amounts : big_amounts).push_back(amount);
        // A blind marked all-in may be short, so it does not set the full amount; it is still held
        // to the upper bound at the end.
        if (post->amount.all_in) continue;
        if (amount <= 0) fail_line(number, "combined missed blinds need positive unmarked ordinary blind posts");
        // A blind that leaves chips behind must be the full one. One that uses up the stack may be
        // short even without the all-in mark.
        if (running[*player] > 0) {
            auto& full = small ? full_small : full_big;
            if (full && *full != amount) (small ? small_conflict : big_conflict) = true;
            full = amount;
        }
    }
    if (small_conflict || big_conflict) fail_line(number, "conflicting ordinary blinds for a combined missed-blind post");
    std::optional<std::pair<int64_t, int64_t>> header_pair;
    for (const StakeTokens& stakes : header_stakes_) {
        const std::pair<int64_t, int64_t> pair{money(stakes.first, scale_), money(stakes.second, scale_)};
        // If the header states several pairs, they must agree, although read_header takes the last
        // one for the ordinary blinds.
        if (header_pair && *header_pair != pair) {
            fail_line(number, "conflicting header stakes for a combined missed-blind post");
        }
        header_pair = pair;
    }
    std::optional<int64_t> small = full_small, big = full_big;
    if (header_pair) {
        // In a limit game the small blind posted is not compared, because the header gives it only
        // as half of the first bet.
        if ((big && big != nominal_big_) || (betting_ != "limit" && small && small != nominal_small_)) {
            fail_line(number, "ordinary blinds conflict with combined missed-blind header stakes");
        }
        // Blinds that nobody posted in full are taken from the header; blinds seen in full go
        // first, having passed the comparison above.
        if (!small) small = nominal_small_;
        if (!big) big = nominal_big_;
    }
    // Also catches a small blind still unknown, as when a limit header's first amount is odd and
    // nobody posted the small blind in full.
    if (!small || !big || !(0 < *small && *small <= *big)) {
        fail_line(number, "combined missed blinds need unambiguous positive nominal small and big blinds");
    }
    for (int64_t amount : small_amounts) {
        // A short blind may lie below the nominal one but not above it: with a nominal small blind
        // of 50, a post of 30 passes and 60 fails.
        if (amount > *small) fail_line(number, "ordinary blind exceeds combined missed-blind nominal allocation");
    }
    for (int64_t amount : big_amounts) {
        if (amount > *big) fail_line(number, "ordinary blind exceeds combined missed-blind nominal allocation");
    }
    return {*small, *big};
}

// Splits a "small & big blinds" post into a live big blind and a dead small one. The conditions
// below are strict because the split is only clear while nothing but forced posts has happened.
void StarsParser::combined_post(int number, size_t player, const PostAction& post) {
    const Player& poster = players_[player];
    bool listed_twice = false;
    // Looks at the whole table: when some player has posted two ordinary or two dead blinds, the
    // posts cannot be told apart well enough to go on.
    for (const Player& p : players_) listed_twice = listed_twice || p.ordinary_posts > 1 || p.dead_posts > 1;
    if (posts_closed_ || phase_ != 0 || non_post_event_ || poster.combined_posts > 0 || poster.ordinary_posts > 0 ||
        poster.dead_posts > 0 || listed_twice) {
        fail_line(number, "combined missed blinds must be a single forced post before dealing or betting");
    }
    if (!combined_nominal_) combined_nominal_ = combined_stakes(number);
    const auto [small, big] = *combined_nominal_;
    // With nominal blinds of 50 and 100 the post must be 150; a shorter one could not be divided
    // between the two parts.
    if (money(post.amount.token, scale_) != small + big) {
        fail_line(number,
                  "combined missed-blind amount must equal the full nominal small plus big blind; "
                  "short allocations are unsupported");
    }
    small_blind_ = small;
    big_blind_ = big;
    // Two events come from one line. Both carry its number and the combined mark, so a reader of
    // the record can join them again.
    for (const auto& [amount, type, dead] :
         {std::tuple{big, "big blind", false}, std::tuple{small, "dead blind", true}}) {
        Event& event = record(Kind::post, number, player);
        event.amount = amount;
        event.post_type = type;
        event.dead = dead;
        event.combined = true;
        players_[player].remaining = saturating_sub(players_[player].remaining, amount);
    }
    // Only the live big blind counts toward the street's price. In the example of 50 and 100 the
    // stack falls by 150 and the contribution rises by 100.
    players_[player].contribution = saturating_add(players_[player].contribution, big);
    players_[player].combined_posts += 1;
    combined_posted_ = true;
}

void StarsParser::forced_post(int number, size_t player, const PostAction& post) {
    if (post.kind == PostKind::combined) return combined_post(number, player, post);
    Player& poster = players_[player];
    const bool ordinary = post.kind == PostKind::small_blind || post.kind == PostKind::big_blind;
    if (ordinary || post.kind == PostKind::dead_blind) {
        const int already = ordinary ? poster.ordinary_posts : poster.dead_posts;
        // This strict order holds once a combined post has been read; in a hand without one, a
        // repeated or late blind is let through here.
        if (combined_nominal_ &&
            (posts_closed_ || phase_ != 0 || non_post_event_ || poster.combined_posts > 0 || already > 0)) {
            fail_line(number, "ordinary blind conflicts with the combined missed-blind forced-post prefix");
        }
        (ordinary ? poster.ordinary_posts : poster.dead_posts) += 1;
    }
    const int64_t amount = money(post.amount.token, scale_);
    const bool dead = post.kind == PostKind::the_ante || post.kind == PostKind::ante || post.kind == PostKind::dead_blind;
    Event& event = record(Kind::post, number, player);
    event.amount = amount;
    event.post_type = post.type;
    event.dead = dead;
    // Antes and dead blinds leave the stack but do not count toward a call or raise, so they stay
    // out of the contribution.
    if (!dead) poster.contribution = saturating_add(poster.contribution, amount);
    poster.remaining = saturating_sub(poster.remaining, amount);
    // Judged after the payment, so a blind that takes the last chips counts as short even without
    // the all-in mark.
    const bool short_post = post.amount.all_in || poster.remaining <= 0;
    if (post.kind == PostKind::small_blind) {
        // A short post must not lower a blind already known: with 50 from the header and 30 posted
        // short, 50 stays. A full post replaces the header's value.
        small_blind_ = short_post ? std::max(small_blind_, amount) : amount;
    } else if (post.kind == PostKind::big_blind) {
        // A full big blind is independent evidence of the price, so it must equal a floor already
        // known: with 100 from the header, a full post of 200 is a contradiction.
        if (phase_ == 0 && amount > 0 && !short_post && price_floor_ && *price_floor_ > 0 && *price_floor_ != amount) {
            fail_line(number, "full big blind conflicts with independently known prior street price");
        }
        big_blind_ = short_post ? std::max(big_blind_, amount) : amount;
        // After the test above the floor is unknown, zero or already equal, so this sets it to the
        // blind just posted.
        if (phase_ == 0 && amount > 0 && !short_post) price_floor_ = std::max(price_floor_.value_or(amount), amount);
    }
}

// Checks the "raises <increment> to <target>" form against the state of the street. With 100
// already in and a price of 200, "raises $2 to $4" gives target 400, delta 300 and increment 400 -
// 200 = 200.
void StarsParser::raise(int number, size_t player, std::string_view increment_token, std::string_view target_token) {
    const int64_t increment = money(increment_token, scale_);
    const int64_t target = money(target_token, scale_);
    Player& raiser = players_[player];
    const int64_t delta = saturating_sub(target, raiser.contribution);
    // delta is what the player pays now; a target below the contribution would mean getting money
    // back.
    if (delta < 0) fail_line(number, "raise-to below prior contribution");
    if (increment <= 0) fail_line(number, "raise increment must be positive");
    if (!price_floor_) fail_line(number, "prior street price unavailable for raise increment");
    int64_t price = 0;
    int live = 0;
    for (const Player& p : players_) {
        price = std::max(price, p.contribution);
        if (!p.folded && p.remaining > 0) ++live;
    }
    // Before the first draw a short big blind does not lower the price: with 60 posted of 100, the
    // raise builds on 100 as long as at least two players who have not folded still have chips.
    if (phase_ == 0 && live > 1) price = std::max(price, *price_floor_);
    if (increment != saturating_sub(target, price)) fail_line(number, "raise increment does not match prior street price");
    // Set to the target and not added to: the text states the whole amount of the street.
    raiser.contribution = target;
    raiser.remaining = saturating_sub(raiser.remaining, delta);
    Event& event = record(Kind::raise, number, player);
    event.amount = delta;
    event.raise_to = target;
}

void StarsParser::player_action(int number, std::string_view line, size_t player, std::string_view action) {
    if (auto post = post_action(action)) return forced_post(number, player, *post);

    const bool bet = starts(action, "bets ");
    if (bet || starts(action, "calls ")) {
        // The all-in mark is accepted but not recorded. When the amount does not fit, the action
        // falls through to the error at the end of the function.
        if (const auto amount_text = amount_tail(action.substr(bet ? 5 : 6))) {
            const int64_t amount = money(amount_text->token, scale_);
            players_[player].contribution = saturating_add(players_[player].contribution, amount);
            players_[player].remaining = saturating_sub(players_[player].remaining, amount);
            // After a bet the highest contribution gives the price, so an unknown floor may become
            // 0 and later raises can be checked.
            if (bet && amount > 0 && !price_floor_) price_floor_ = 0;
            record(bet ? Kind::bet : Kind::call, number, player).amount = amount;
            return;
        }
    }

    if (starts(action, "raises ")) {
        const std::string_view rest = action.substr(7);
        const size_t len = money_token_length(rest);
        // The text must read "<amount> to <amount>", so the first amount is measured to find where
        // the second one starts.
        if (len > 0 && rest.substr(len, 4) == " to ") {
            if (const auto target = amount_tail(rest.substr(len + 4))) {
                return raise(number, player, rest.substr(0, len), target->token);
            }
        }
    }

    if (equals(action, "checks")) {
        record(Kind::check, number, player);
        return;
    }
    if (equals(action, "folds") || starts(action, "folds [")) {
        Player& p = players_[player];
        // Cards shown after "folds" are not read; the fold itself is all that enters the record.
        const bool automatic = p.auto_fold;
        p.folded = true;
        record(Kind::fold, number, player).automatic = automatic;
        return;
    }

    if (starts(action, "discards ")) {
        std::string_view rest = action.substr(9);
        const size_t digits = digit_run(rest);
        const std::string_view count = rest.substr(0, digits);
        rest.remove_prefix(digits);
        if (digits > 0 && starts(rest, " card")) {
            // " card" is cut first and then an optional "s", so "discards 1 card" and "discards 2
            // cards [As Kd]" take the same path.
            rest.remove_prefix(5);
            if (starts(rest, "s")) rest.remove_prefix(1);
            std::string_view inner;
            size_t end = 0;
            const bool listed = starts(rest, " ") && bracket_at(rest, 1, &inner, &end) && end == rest.size();
            if (rest.empty() || listed) {
                const int64_t draw_count = read_count(count, number, line);
                json cards;
                if (listed) cards = card_array(inner);
                // Comes before the draw is recorded, so that an inferred phase event stands ahead
                // of it and the draw carries phase 1.
                implicit_draw(number);
                Event& event = record(Kind::draw, number, player);
                event.amount = draw_count;
                attach_cards(event, std::move(cards));
                // Set even when no cards are listed; event_shape and event_members look at it only
                // together with a card list.
                event.discarded = true;
                return;
            }
        }
    }

    if (starts(action, "stands pat")) {
        std::string_view rest = action.substr(10);
        std::string_view inner;
        size_t end = 0;
        bool listed = false;
        // " on [...]", " [...]" or "  [...]" (the word "on" left out).
        for (std::string_view lead : {" on ", " ", "  "}) {
            // For "  [" the single-space lead matches too, but finds a space where the bracket
            // should be; the two-space lead then succeeds. Once a list is found the remaining
            // leads are skipped.
            if (!listed && rest.starts_with(lead)) {
                listed = bracket_at(rest, lead.size(), &inner, &end) && end == rest.size();
            }
        }
        if (rest.empty() || listed) {
            json cards;
            if (listed) cards = card_array(inner);
            implicit_draw(number);
            // No count is set, so the draw is recorded with 0 cards changed; the listed cards are
            // the ones kept and go under "cards".
            attach_cards(record(Kind::draw, number, player), std::move(cards));
            return;
        }
    }

    if (starts(action, "shows ")) {
        std::string_view inner;
        size_t end = 0;
        // Text after the closing bracket, such as the name of the hand, is not looked at.
        if (bracket_at(action, 6, &inner, &end)) {
            json cards = card_array(inner);
            attach_cards(record(Kind::show, number, player), std::move(cards));
            return;
        }
    }

    static constexpr std::array<std::string_view, 10> QUIET = {
        "doesn't show hand", "mucks hand", "is disconnected", "is connected", "has timed out", "sits out",
        "is sitting out", "has returned", "said, ", "will be allowed to play after the button"};
    // Only the beginning is compared, so what a player said may follow. These lines leave no event
    // and change no state.
    for (std::string_view quiet : QUIET) {
        if (action.starts_with(quiet)) return;
    }
    fail_line(number, "unrecognized player action: " + std::string(line));
}

// The order of the tests matters: a grammar that returns false lets the next one try, and a line
// that none accepts is an error, so unknown text cannot slip by unnoticed.
void StarsParser::read_line(int number, std::string_view line) {
    if (line.empty()) return;
    // The fixed lines and grammars below are tried only after their first byte.
    const char first = line[0];
    if (first == 'H' && equals(line, "Hand cancelled")) fail_line(number, "cancelled hand has no completed result");
    if (first == 'B' && equals(line, "Betting is capped")) return source_message("betting_capped", number);
    if (first == 'T' && equals(line, "The deck is reshuffled")) return source_message("deck_reshuffled", number);

    // A player moved in from another table: nothing happens in this hand.
    if (first == 'S' && starts(line, "Seat ")) {
        const size_t digits = digit_run(line, 5);
        if (digits > 0 && line.substr(5 + digits, 2) == ": ") {
            const std::string_view body = line.substr(7 + digits);
            static constexpr char SMALL[] = " (moved from another table into small blind)";
            static constexpr char BIG[] = " (moved from another table into big blind)";
            // Each ending must leave at least one byte for the name. The test stands before
            // seat_line, so such a player is not added to the table.
            if ((body.size() > sizeof SMALL - 1 && ends(body, SMALL)) ||
                (body.size() > sizeof BIG - 1 && ends(body, BIG))) {
                return;
            }
        }
    }
    // Each grammar is tried only on the lines its first word allows.
    if (first == 'T' && starts(line, "Table '") && table_line(number, line)) return;
    // After the summary has begun, "Seat" lines tell outcomes and belong to summary_line.
    if (!summary_ && first == 'S' && starts(line, "Seat ") && seat_line(number, line)) return;

    // Both endings share " has returned".
    if (ends(line, " has returned")) {
        // "Ann: has returned" fits the first ending as well, but leaves the name "Ann:", which is
        // normally not seated; the second ending then finds "Ann".
        for (std::string_view tail : {" has returned", ": has returned"}) {
            if (line.size() > tail.size() && line.ends_with(tail)) {
                if (auto player = seated(line.substr(0, line.size() - tail.size()))) {
                    // The player is active again, so a later fold is the player's own. For an
                    // unseated name the line goes on to ignored_line.
                    players_[*player].auto_fold = false;
                    return;
                }
            }
        }
    }

    if (first == '*' && starts(line, "***")) return section_line(number, line);
    if (first == 'T' && starts(line, "Total pot")) return total_pot_line(number, line);
    // Sections and the total pot are tried before this, because summary_line throws on whatever it
    // does not know and would refuse them.
    if (summary_) return summary_line(number, line);
    if (first == 'D' && starts(line, "Dealt to ") && dealt_line(number, line)) return;
    if (first == 'U' && starts(line, "Uncalled bet (") && uncalled_line(number, line)) return;
    if (collected_line(number, line)) return;
    // Comes before ignored_line, so a seated player's line with ": " is judged as an action, with
    // its own list of quiet phrases.
    if (auto player = seated_prefix(line)) {
        return player_action(number, line, *player, line.substr(players_[*player].name.size() + 2));
    }
    if (ignored_line(line)) return;
    if (tournament_winner_line(line)) return source_message("tournament_finished", number);
    fail_line(number, "unrecognized line: " + std::string(line));
}

// Compares the summary seats with what the hand's lines recorded. It has to run after the last
// line, since a collection or fold may have been read from any earlier one.
void StarsParser::finish() {
    for (const SummarySeat& seat : summary_seats_) {
        if (!seat.award) continue;
        const Player& p = players_[seat.player];
        const int64_t award = *seat.award;
        // An award is at odds with a fold from either source: the fold action or the summary's own
        // word.
        if (award > 0 && (p.folded || seat.outcome == Outcome::folded)) {
            fail_line(seat.line, "summary award conflicts with a recorded fold");
        }
        if (award > 0 && seat.outcome == Outcome::lost) {
            fail_line(seat.line, "summary award conflicts with final lost outcome");
        }
        // Collections already read must add up to the award, and no further event is made.
        // Otherwise the award itself becomes the collect event, in the phase reached last.
        if (p.collected) {
            if (p.collected_sum != award) fail_line(seat.line, "summary award does not match recorded collections");
        } else {
            // Written without touching the player's sums, so the loop below still compares against
            // the collections that lines recorded.
            Event& event = events_.emplace_back();
            event.kind = Kind::collect;
            event.phase = phase_;
            event.line = seat.line;
            event.actor = static_cast<int>(seat.player);
            event.amount = award;
        }
    }
    // Covers seats without an award too: a player the summary calls folded or lost must not have
    // collected anything.
    for (const SummarySeat& seat : summary_seats_) {
        if (seat.outcome == Outcome::none || players_[seat.player].collected_sum <= 0) continue;
        fail_line(seat.line, std::string("summary ") + (seat.outcome == Outcome::folded ? "folded" : "lost") +
                                 " outcome conflicts with recorded collections");
    }
    if (!table_seen_ || players_.size() < 2) throw ValueError("Incomplete table/seat metadata");
    // An ordinary blind read after the combined post may have changed the blinds; the split was
    // made from the nominal pair, so both must still be equal.
    if (combined_posted_ && std::pair{small_blind_, big_blind_} != *combined_nominal_) {
        throw ValueError("Combined missed blinds conflict with later recorded ordinary blinds");
    }
}

json StarsParser::run() {
    // A guess at the length of a line; a wrong one costs at most another allocation.
    lines_.reserve(block_.size() / 24 + 8);
    qm::core::split_lines(block_, lines_);
    // Blank lines stay in the vector, so an index still gives the line number. The grammars rely
    // on trimmed lines when they test endings.
    for (auto& line : lines_) line = qm::core::trim(line);
    events_.reserve(lines_.size() + 10);
    // Room for usual tables; larger ones make the vector grow, which is why events refer to
    // players by index.
    players_.reserve(10);
    const std::string_view header = lines_.empty() ? std::string_view{} : lines_.front();
    read_header(header);
    for (size_t i = 1; i < lines_.size(); ++i) read_line(static_cast<int>(i + 1), lines_[i]);
    finish();

    json events(json::value_t::array);
    auto& event_objects = events.get_ref<json::array_t&>();
    event_objects.reserve(events_.size());
    // Runs after finish(), which may have appended collect events from the summary and refuses
    // contradictory hands before any JSON is made.
    for (const Event& event : events_) append_event(event_objects, event);

    json players(json::value_t::array);
    auto& player_objects = players.get_ref<json::array_t&>();
    player_objects.reserve(players_.size());
    for (const Player& p : players_) {
        append_live(player_objects, live_player_, player_prototype, [&](auto& v) { player_members(p, v); });
    }
    // Moves both arrays, so the list may run only once; filled_copy calls it exactly that often.
    const auto members = [&](auto& v) { hand_members(std::move(events), std::move(players), v); };
    // The three flags are read before the list runs and moves the messages away, so the prototype
    // chosen has the members that hand_members will visit.
    return filled_copy(hand_prototype(max_seats_.has_value(), reported_total_.has_value(), !source_messages_.empty()),
                       members);
}

template <class Visitor>
void StarsParser::hand_members(json&& events, json&& players, Visitor& v) {
    // "_" sorts before the lower-case letters, so this key comes first. The optional members
    // depend on three conditions, the same three that choose the prototype; a fourth would need
    // more prototypes.
    v.text("_raw_text", block_);
    v.text("betting", betting_);
    v.integer("big_blind", big_blind_);
    v.integer("button_seat", button_seat_);
    // A hand counts as complete when it has both a summary section and its total pot line.
    v.boolean("complete", summary_ && total_seen_);
    v.text("currency", currency_);
    v.value("events", std::move(events));
    v.text("hand_id", hand_id_);
    // Passed as a value and not as text because it may be null, and a text slot accepts only
    // strings.
    v.value("hero", hero_ ? json(*hero_) : json(nullptr));
    if (max_seats_) v.integer("max_seats", *max_seats_);
    v.value("players", std::move(players));
    v.integer("rake", rake_);
    if (reported_total_) v.integer("reported_total", *reported_total_);
    v.fixed("room", "PokerStars");
    v.fixed("schema_version", 1);
    v.integer("small_blind", small_blind_);
    if (!source_messages_.empty()) v.value("source_messages", std::move(source_messages_));
    v.text("table_name", table_name_);
    v.value("timestamp", json(std::move(timestamp_)));
    v.integer("unit_scale", scale_);
    v.text("variant", variant_);
}

const json& StarsParser::hand_prototype(bool max_seats, bool reported_total, bool source_messages) {
    static const std::array<json, 8> prototypes = [] {
        std::array<json, 8> out;
        // The bits stand for max_seats, reported_total and messages: a hand with a table size and
        // messages but no total uses shape 1 + 4 = 5.
        for (size_t shape = 0; shape < out.size(); ++shape) {
            StarsReaderBuffers buffers;
            StarsParser parser("", buffers);
            if (shape & 1) parser.max_seats_ = 0;
            if (shape & 2) parser.reported_total_ = 0;
            // One null element is enough to make the array nonempty, which is what hand_members
            // tests; the content is not kept in a prototype.
            if (shape & 4) parser.source_messages_.push_back(nullptr);
            ObjectBuilder builder(ObjectBuilder::Use::prototype);
            parser.hand_members(json(), json(), builder);
            out[shape] = builder.take();
        }
        return out;
    }();
    return prototypes[(max_seats ? 1 : 0) + (reported_total ? 2 : 0) + (source_messages ? 4 : 0)];
}

}  // namespace

size_t money_token_length(std::string_view text) {
    const size_t i = currency_sign_length(text);
    size_t j = i;
    while (j < text.size() && (is_digit(text[j]) || text[j] == ',')) ++j;
    if (j == i) return 0;
    // A point counts only with a digit after it, so "$15.00." at the end of a sentence gives
    // "$15.00". Group commas are taken without a check here; money() judges them.
    if (j + 1 < text.size() && text[j] == '.' && is_digit(text[j + 1])) j += 1 + digit_run(text, j + 1);
    return j;
}

int64_t money(std::string_view text, int64_t scale) {
    // The short way for the usual shapes; what it declines, errors included, is handled by the
    // full reading below.
    if (const auto amount = plain_amount(text, scale)) return *amount;
    const auto invalid = [&] { return ValueError("Invalid monetary amount " + qm::core::quote_text(text)); };
    const auto imprecise = [&] { return ValueError("Amount has unsupported precision: " + std::string(text)); };
    std::string_view s = qm::core::trim(text);
    // Must come before the factor loops: a scale of 0 is divisible by 2 without end.
    if (scale <= 0) throw invalid();
    s.remove_prefix(currency_sign_length(s));
    const size_t dot = s.find('.');
    const std::string_view whole = s.substr(0, dot);
    std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : s.substr(dot + 1);
    // "5." is refused, since a point must have digits after it, while a text without a point is
    // fine.
    if (dot != std::string_view::npos && !all_digits(fraction)) throw invalid();
    // Plain digits, or one to three digits followed by groups of ",ddd".
    if (whole.find(',') == std::string_view::npos) {
        if (!all_digits(whole)) throw invalid();
    } else {
        const size_t lead = whole.find(',');
        if (lead == 0 || lead > 3 || !all_digits(whole.substr(0, lead))) throw invalid();
        // Each step covers a comma and three digits: in "1,250" the only group starts at 1 and
        // ends at 5, the end of the text. "12,50" fails the length test.
        for (size_t at = lead; at < whole.size(); at += 4) {
            if (whole[at] != ',' || at + 4 > whole.size() || !all_digits(whole.substr(at + 1, 3))) throw invalid();
        }
    }
    while (fraction.ends_with('0')) fraction.remove_suffix(1);

    int twos = 0, fives = 0;
    for (int64_t rest = scale; rest % 2 == 0; rest /= 2) ++twos;
    for (int64_t rest = scale; rest % 5 == 0; rest /= 5) ++fives;
    // The larger count of factors bounds the decimals: a scale of 100 has two 2s and two 5s, so
    // two decimals are the most. Zeros at the end are gone by now, so "1.500" passes and "1.255"
    // fails.
    if (fraction.size() > static_cast<size_t>(std::max(twos, fives))) throw imprecise();

    int64_t result = 0;
    for (char c : whole) {
        if (c == ',') continue;
        if (__builtin_mul_overflow(result, 10, &result) || __builtin_add_overflow(result, c - '0', &result)) {
            throw invalid();
        }
    }
    if (__builtin_mul_overflow(result, scale, &result)) throw invalid();
    if (!fraction.empty()) {
        // fraction * scale / 10^len: cancel the 2s and 5s the scale shares
        // with 10^len; what is left of 10^len must divide the fraction.
        const size_t len = fraction.size();
        // Thirty-eight decimal digits fit into 128 bits; more could overflow the sums below.
        if (len > 38) throw imprecise();
        unsigned __int128 value = 0;
        for (char c : fraction) value = value * 10 + static_cast<unsigned>(c - '0');
        int64_t reduced_scale = scale;
        unsigned __int128 rest = 1;
        // At scale 100, "0.25" uses up the scale and leaves rest 1, giving 25. At scale 4, "0.5"
        // leaves rest 5 and reduced scale 2, giving 5 / 5 * 2 = 2.
        for (size_t i = 0; i < len; ++i) {
            if (reduced_scale % 2 == 0) reduced_scale /= 2; else rest *= 2;
            if (reduced_scale % 5 == 0) reduced_scale /= 5; else rest *= 5;
        }
        // A remainder means that the fraction falls between two units, so it is refused and not
        // rounded.
        if (value % rest != 0) throw imprecise();
        // The quotient is below the scale, so the product fits.
        const int64_t part = static_cast<int64_t>(value / rest) * reduced_scale;
        if (__builtin_add_overflow(result, part, &result)) throw invalid();
    }
    return result;
}

namespace {

// Collects the stamps of a header and keeps the last one of each class; the choice among them
// follows after the loop.
std::string timestamp_of(std::string_view header, NewYorkSpan& new_york) {
    std::optional<Stamp> chosen_utc, chosen_zoned, chosen_any;
    for (size_t pos = 0; pos < header.size();) {
        if (!is_digit(header[pos])) {
            ++pos;
            continue;
        }
        // A stamp's year is exactly four digits: within a longer run of
        // digits only the last four can begin one.
        const size_t run = digit_run(header, pos);
        Stamp stamp{};
        size_t end = 0;
        // Whether the run is too short or starts no stamp, pos moves past it, so the loop advances
        // and does not try the same digits again.
        if (run < 4 || !stamp_at(header, pos + run - 4, &stamp, &end)) {
            pos += run;
            continue;
        }
        // Later stamps replace earlier ones, so with several zones the last one wins, unless one
        // is in UTC.
        chosen_any = stamp;
        if (!stamp.zone.empty()) chosen_zoned = stamp;
        if (stamp.zone == "UTC") chosen_utc = stamp;
        pos = end;
    }
    if (!chosen_any) throw ValueError("Header has no supported timestamp");
    // UTC goes first because it needs no conversion, then a stamp with a zone. For "20:15:00 CET
    // [... 14:15:00 ET]" the ET stamp is taken, being the last with a zone.
    const Stamp st = chosen_utc ? *chosen_utc : chosen_zoned ? *chosen_zoned : *chosen_any;
    const auto wall = qm::core::make_local_time(st.year, st.month, st.day, st.hour, st.minute, st.second);
    // An impossible date is reported before a missing zone.
    if (!wall) throw ValueError(INVALID_STAMP);
    if (st.zone.empty()) {
        throw ValueError("PokerStars timestamp needs an explicit supported timezone (UTC/ET/EST/EDT/CET/CEST)");
    }
    qm::core::UtcSeconds instant;
    constexpr std::chrono::hours MARGIN{48};
    // Local time is UTC plus the offset, so the offset is subtracted. It is zero until a span is
    // known, and the reading is not used before that.
    const qm::core::UtcSeconds reading{wall->time_since_epoch() - new_york.offset};
    if (st.zone == "ET" && new_york.known && reading >= new_york.begin + MARGIN && reading + MARGIN < new_york.end) {
        instant = reading;
    } else if (st.zone == "ET") {
        // Needed when no span is known or the time lies near its edge, where a clock change can
        // make a wall time occur twice or not at all.
        const auto resolved = qm::core::resolve_local_time("America/New_York", *wall);
        if (resolved.resolution == qm::core::LocalTimeResolution::Nonexistent) {
            throw ValueError("Nonexistent ET wall time; an explicit UTC timestamp is required");
        }
        if (resolved.resolution == qm::core::LocalTimeResolution::Ambiguous) {
            throw ValueError("Ambiguous ET wall time; an explicit UTC timestamp is required");
        }
        instant = resolved.instant;
        // Looked up once for the process and then kept.
        static const date::time_zone* const zone = date::locate_zone("America/New_York");
        const date::sys_info info = zone->get_info(instant);
        // Stored only after a reading with a single meaning; info gives the span in UTC, which is
        // what the test above compares.
        new_york = {true, info.begin, info.end, info.offset};
    } else {
        // These names state their offset themselves, so it is applied as written, without asking
        // whether the zone used it on that date.
        static constexpr std::array<std::pair<std::string_view, int>, 5> OFFSETS = {
            {{"UTC", 0}, {"EST", -5}, {"EDT", -4}, {"CET", 1}, {"CEST", 2}}};
        int hours = 0;
        for (const auto& [zone, offset] : OFFSETS) {
            if (zone == st.zone) hours = offset;
        }
        // 20:15 CET less one hour is 19:15 UTC; 14:15 EST less minus five hours is 19:15 UTC too.
        instant = qm::core::UtcSeconds{wall->time_since_epoch() - std::chrono::hours{hours}};
    }
    // Shifting the first or last day of the calendar may leave four-digit years.
    const auto day = std::chrono::floor<std::chrono::days>(instant);
    const int year = static_cast<int>(std::chrono::year_month_day{day}.year());
    if (year < 1 || year > 9999) throw ValueError(INVALID_STAMP);
    return qm::core::format_utc_z(instant);
}

}  // namespace

std::string stars_timestamp(std::string_view header) {
    // A new span knows nothing, so an ET stamp goes through the zone lookup on each call.
    NewYorkSpan new_york;
    return timestamp_of(header, new_york);
}

std::vector<std::string> stars_cards(std::string_view text) {
    std::vector<std::string> cards;
    // Each call checks its cards among themselves, by the same rules as the lists inside a hand.
    qm::engine::HoldingReader holding;
    read_cards(text, holding, [&cards](std::string card) { cards.push_back(std::move(card)); });
    return cards;
}

StarsReader::StarsReader() : buffers_(std::make_unique<StarsReaderBuffers>()) {}

// Defined here, where StarsReaderBuffers is a complete type, which unique_ptr needs in order to
// delete it.
StarsReader::~StarsReader() = default;

// The buffers serve one parse at a time. If a hand throws, what it left in them is cleared when
// the next parser is made.
nlohmann::json StarsReader::parse(std::string_view block) { return StarsParser(block, *buffers_).run(); }

// Makes a reader for a single block; for many hands a kept StarsReader saves setting up its
// buffers and prototypes again.
nlohmann::json parse_stars(std::string_view block) { return StarsReader().parse(block); }

}  // namespace qm::parser
