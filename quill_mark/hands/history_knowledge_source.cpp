/*
 * Derives mucked cards from the retained Stars summary text of a hand, and validates the hand
 * together with that evidence. The text must first prove to describe the same hand: its parse is
 * compared with the recorded hand, timestamps as instants and the other public members one by one.
 * Seat lines after the summary marker are then matched to the roster and become observations,
 * normalized by the same function as declared ones. Text that is absent or lacks a Stars header
 * leaves the declared observations, or an empty envelope. The resolving entry lets a mismatch
 * escape as ValueError, while the validating entries record it in their result.
 */
#include "quill_mark/hands/history_knowledge.hpp"

#include <algorithm>
#include <array>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/text.hpp"
#include "quill_mark/core/time.hpp"
#include "quill_mark/hands/import_sources.hpp"
#include "quill_mark/hands/parser_stars.hpp"

// Resolution of terminal evidence from a hand's retained source text, and the
// validation entry built on it.

namespace qm::history_knowledge {

using core::ValueError;
using nlohmann::json;

namespace {

using engine::detail::int_value;


// Counts every byte that is not a UTF-8 continuation byte (binary 10xxxxxx), so "é", stored as C3
// A9, counts as 1.
size_t code_points(std::string_view text) {
    size_t count = 0;
    for (unsigned char c : text) count += (c & 0xC0) != 0x80;
    return count;
}

std::string_view trim_ascii_front(std::string_view text) {
    size_t length = 0;
    while (!text.empty() && core::white_space_at(text, 0, &length)) text.remove_prefix(length);
    return text;
}

// A seat line of the summary, fully "Seat (\d+): (.+)".
bool seat_line(std::string_view line, int64_t* seat, std::string_view* rest) {
    constexpr std::string_view prefix = "Seat ";
    if (line.substr(0, prefix.size()) != prefix) return false;
    size_t at = prefix.size();
    const size_t digits_begin = at;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
    // Eighteen digits always fit int64_t, so the conversion below cannot go out of range; a longer
    // run means the line is not taken as a seat line.
    if (at == digits_begin || at - digits_begin > 18) return false;
    // The second test demands at least one character after the separator, so "Seat 3: " with
    // nothing behind it is refused.
    if (line.substr(at, 2) != ": " || at + 2 >= line.size()) return false;
    *seat = std::stoll(std::string(line.substr(digits_begin, at - digits_begin)));
    *rest = line.substr(at + 2);
    return true;
}

// Removes the leading run of "(button)", "(small blind)" and "(big blind)"
// markers, each followed by optional white space.
std::string_view strip_position_markers(std::string_view suffix) {
    static constexpr std::array<std::string_view, 3> markers{"(button)", "(small blind)", "(big blind)"};
    // Each removal restarts the scan at the first marker, so the markers may come in any order:
    // "(button) (small blind) mucked" becomes "mucked" after two removals.
    for (bool removed = true; removed;) {
        removed = false;
        for (auto marker : markers) {
            if (suffix.substr(0, marker.size()) == marker) {
                suffix = trim_ascii_front(suffix.substr(marker.size()));
                removed = true;
                break;
            }
        }
    }
    return suffix;
}

// Cards of a suffix fully matching "mucked \[([^\[\]]*)\](?:\s+[^\[\]]*)?".
std::optional<std::vector<std::string>> mucked_cards(std::string_view suffix) {
    constexpr std::string_view head = "mucked [";
    if (suffix.substr(0, head.size()) != head) return std::nullopt;
    // The first bracket of either kind after the opening one must be the closing one, which
    // refuses both an unclosed list and a nested "[".
    const size_t close = suffix.find_first_of("[]", head.size());
    if (close == std::string_view::npos || suffix[close] != ']') return std::nullopt;
    const std::string_view inside = suffix.substr(head.size(), close - head.size());
    std::string_view tail = suffix.substr(close + 1);
    // Text behind the list must be set off by white space and hold no bracket: "mucked [Ah Kd] x"
    // passes, "mucked [Ah Kd]x" does not.
    if (!tail.empty()) {
        size_t length = 0;
        if (!core::white_space_at(tail, 0, &length)) return std::nullopt;
        if (tail.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    }
    // Splits on runs of white space; empty brackets give an empty list, which differs from the
    // nullopt of a malformed suffix.
    std::vector<std::string> cards;
    size_t at = 0;
    while (at < inside.size()) {
        size_t length = 0;
        if (core::white_space_at(inside, at, &length)) {
            at += length;
            continue;
        }
        size_t end = at;
        while (end < inside.size() && !core::white_space_at(inside, end, &length)) ++end;
        cards.emplace_back(inside.substr(at, end - at));
        at = end;
    }
    return cards;
}

json envelope_json(const TerminalEnvelope& envelope) { return json(to_json(envelope)); }

// True when both values write the same JSON text, decided without writing
// it: strings compare byte for byte (writing refuses malformed UTF-8), an
// integer never equals a float, and integers compare by value whether they
// are held signed or unsigned.
bool same_json(const json& a, const json& b) {
    // This must precede the type test below, since a signed 5 and an unsigned 5 have different
    // types but write the same text.
    if (a.is_number_integer() && b.is_number_integer()) {
        if (a.is_number_unsigned() == b.is_number_unsigned()) return a == b;
        const json& held_signed = a.is_number_unsigned() ? b : a;
        const json& held_unsigned = a.is_number_unsigned() ? a : b;
        const auto value = held_signed.get<int64_t>();
        // The sign is tested before the cast, because -1 would otherwise turn into the largest
        // uint64_t and could equal an unsigned value.
        return value >= 0 && static_cast<uint64_t>(value) == held_unsigned.get<uint64_t>();
    }
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case json::value_t::object: {
            if (a.size() != b.size()) return false;
            // Objects keep their keys sorted, so two equal objects can be walked in step without
            // lookups.
            for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
                if (x.key() != y.key() || !same_json(*x, *y)) return false;
            }
            return true;
        }
        case json::value_t::array: {
            if (a.size() != b.size()) return false;
            for (size_t i = 0; i < a.size(); ++i) {
                if (!same_json(a[i], b[i])) return false;
            }
            return true;
        }
        // Comparing the written text keeps 0.0 and -0.0 apart, which the operator == would treat
        // as equal.
        case json::value_t::number_float: return a.dump() == b.dump();
        default: return a == b;
    }
}

bool private_key(const std::string& key) { return !key.empty() && key[0] == '_'; }

// same_json of two objects with their private members left out and two
// members of `parsed` replaced first: its timestamp by the canonical one,
// and its "complete" true by false when the canonical hand says false.
bool same_recorded_semantics(const json& parsed, const json& canonical, bool incomplete) {
    auto x = parsed.begin(), y = canonical.begin();
    const auto skip = [](json::const_iterator& it, const json& object) {
        while (it != object.end() && private_key(it.key())) ++it;
    };
    // Both iterators stop at the next public key. As keys are sorted, the first pair that differs
    // proves that one side has a member the other lacks, and equality needs both sides to run out
    // together.
    for (;;) {
        skip(x, parsed);
        skip(y, canonical);
        if (x == parsed.end() || y == canonical.end()) return x == parsed.end() && y == canonical.end();
        const std::string& key = x.key();
        if (key != y.key()) return false;
        if (key == "timestamp") {
            // Replaced by the canonical value: equal by construction.
        } else if (key == "complete" && incomplete) {
            // The parse says true here, so the canonical value is compared with false instead of
            // with the parsed one.
            if (!same_json(json(false), *y)) return false;
        } else if (!same_json(*x, *y)) {
            return false;
        }
        ++x;
        ++y;
    }
}

// `parsed_source`, when given, is parse_stars of the trimmed source text.
TerminalEnvelope resolve_observations(const json& hand, const std::optional<std::string_view>& raw_text,
                                      const Check& check, const json* parsed_source) {
    if (check) check();
    std::optional<TerminalEnvelope> declared;
    if (hand.is_object() && hand.contains("terminal_observations")) {
        declared = normalize_terminal_observations(hand, hand["terminal_observations"], true);
    }
    // Used when there is no Stars text to check the hand against; declared observations then stand
    // as normalized.
    auto fallback = [&] { return declared ? *declared : empty_terminal_observations(); };
    if (!raw_text) return fallback();
    const std::string_view text = core::trim(*raw_text);
    const auto lines = core::split_lines(text);
    if (lines.empty() || !import_sources::match_stars_header(core::trim(lines.front()))) return fallback();
    // Stars text is the sole source of evidence once present, so declared observations are refused
    // even if they agree with it.
    if (declared) throw ValueError("Explicit canonical terminal observations cannot relabel Stars source evidence");

    // Declared at function scope because parsed_source, and the reference taken from it, may point
    // here until the function returns.
    json reparsed;
    if (parsed_source == nullptr) {
        reparsed = parser::parse_stars(text);
        parsed_source = &reparsed;
    }
    const json& parsed = *parsed_source;
    const json& canonical = hand;

    const auto member = [](const json& object, const char* name) -> const json* {
        const auto it = object.find(name);
        return it == object.end() ? nullptr : &*it;
    };
    const json* our_stamp = canonical.is_object() ? member(canonical, "timestamp") : nullptr;
    const json* their_stamp = member(parsed, "timestamp");
    const bool stamps = our_stamp != nullptr && our_stamp->is_string() && their_stamp != nullptr &&
                        their_stamp->is_string();
    if (!stamps) throw ValueError("Original Stars summary requires its canonical timestamp");
    const auto ours = engine::detail::read_timestamp(our_stamp->get_ref<const std::string&>());
    // A hand checked against its own parse shares the stamp: read it once.
    const auto theirs = their_stamp == our_stamp
                            ? ours
                            : engine::detail::read_timestamp(their_stamp->get_ref<const std::string&>());
    if (!ours || !theirs) throw ValueError("Original Stars summary timestamp is not an ISO 8601 date and time");
    // Stamps are compared by instant and not by spelling, but one with an offset never matches one
    // without.
    if (ours->offset.has_value() != theirs->offset.has_value() || ours->instant() != theirs->instant()) {
        throw ValueError("Original Stars summary timestamp does not match canonical hand");
    }
    const json* our_complete = member(canonical, "complete");
    const json* their_complete = member(parsed, "complete");
    // Only this direction is tolerated: a hand marked complete whose parse says incomplete still
    // fails the comparison below.
    const bool incomplete = our_complete != nullptr && *our_complete == false && their_complete != nullptr &&
                            *their_complete == true;
    // When the caller passes the hand as its own parse, both references name one object and the
    // comparison is skipped.
    if (&parsed != &canonical && !same_recorded_semantics(parsed, canonical, incomplete)) {
        throw ValueError("Original Stars summary does not match canonical recorded semantics");
    }

    // Seat lines of the summary: "Seat N: <name> ... mucked [cards]".
    // Longest names first, so that a name that begins another never takes
    // its line.
    struct Seated {
        // The name is a view into the hand's own JSON string, so the hand must stay unchanged
        // while the roster is in use.
        std::string_view name;
        const json* seat;
        size_t length;
    };
    std::vector<Seated> roster;
    if (const json* players = member(canonical, "players")) {
        roster.reserve(players->size());
        for (const json& player : *players) {
            const std::string& name = player["name"].get_ref<const std::string&>();
            roster.push_back({name, member(player, "seat"), code_points(name)});
        }
    }
    // With "Al" and "Al Bo" seated, the line "Al Bo mucked [Ah Kd]" also begins with "Al" and a
    // space; sorting by length tries "Al Bo" first. Names of equal length keep their player order.
    std::stable_sort(roster.begin(), roster.end(),
                     [](const Seated& a, const Seated& b) { return a.length > b.length; });
    json rows = json::array();
    bool in_summary = false;
    int64_t number = 0;
    for (std::string_view raw_line : lines) {
        // Incremented before any line is skipped, so source_line counts from 1 over all lines of
        // the trimmed text.
        ++number;
        if (check) check();
        if (!in_summary) {
            // Only a line holding the marker can be it once trimmed.
            constexpr std::string_view marker = "*** SUMMARY ***";
            in_summary = raw_line.find(marker) != std::string_view::npos && core::trim(raw_line) == marker;
            continue;
        }
        const std::string_view line = core::trim(raw_line);
        int64_t seat = 0;
        std::string_view rest;
        if (!seat_line(line, &seat, &rest)) continue;
        const Seated* actor = nullptr;
        for (const Seated& seated : roster) {
            const std::string_view name = seated.name;
            // The name must end at a space or at the end of the line, which keeps "Al" from
            // matching "Alan".
            if (rest.substr(0, name.size()) == name && (rest.size() == name.size() || rest[name.size()] == ' ')) {
                actor = &seated;
                break;
            }
        }
        // Named only for a refusal: most seat lines are fine.
        const auto where = [number] { return "Line " + std::to_string(number); };
        // Inside the summary a seat line that fits no player is an error and is not skipped. A
        // recorded seat that is not an integer gives an empty optional, which differs from every
        // number and is refused too.
        if (actor == nullptr || actor->seat == nullptr || int_value(*actor->seat) != seat) {
            throw ValueError(where() + ": summary seat does not match its exact actor");
        }
        const std::string_view name = actor->name;
        const std::string_view suffix = strip_position_markers(core::trim(rest.substr(name.size())));
        // A suffix without brackets reveals no cards and yields no row; one that starts with
        // "mucked" and has a bracket must parse completely.
        if (suffix.substr(0, 6) != "mucked" || suffix.find_first_of("[]") == std::string_view::npos) continue;
        auto cards = mucked_cards(suffix);
        if (!cards) throw ValueError(where() + ": malformed summary mucked cards");
        json row;
        row["kind"] = "mucked";
        row["actor"] = name;
        row["cards"] = *cards;
        row["source_line"] = number;
        rows.push_back(std::move(row));
    }
    json envelope;
    envelope["schema_version"] = HISTORY_KNOWLEDGE_VERSION;
    envelope["basis"] = "pokerstars_summary";
    envelope["observations"] = std::move(rows);
    return normalize_terminal_observations(hand, envelope);
}

SourceValidation validate_with(const json& hand, const std::optional<std::string_view>& raw_text,
                               const Check& check, const json* parsed_source) {
    std::optional<TerminalEnvelope> envelope;
    std::string issue;
    // A ValueError becomes the reported issue, while exceptions of unrelated types pass through to
    // the caller.
    try {
        envelope = resolve_observations(hand, raw_text, check, parsed_source);
    } catch (const ValueError& error) {
        issue = error.what();
    }
    // Braced initializers are evaluated from left to right, so the envelope is read by
    // validate_hand before it is moved into the result.
    if (envelope) return {engine::validate_hand(hand, *envelope), std::move(envelope), std::nullopt};
    // The rest of the hand is still validated, on a copy without its declared observations and
    // with an explicit empty envelope, so that the refused evidence has no part in it.
    json stripped = hand;
    if (stripped.is_object()) stripped.erase("terminal_observations");
    const json empty = envelope_json(empty_terminal_observations());
    SourceValidation out{engine::validate_hand(stripped, &empty), std::nullopt, issue};
    // The failed evidence makes the hand invalid whatever the engine found; the engine's own
    // errors are kept and the issue is appended to them.
    out.validation.valid = false;
    out.validation.complete = false;
    out.validation.errors.push_back("Terminal source evidence: " + issue);
    out.validation.history_knowledge = knowledge_result(nullptr, {issue});
    return out;
}

}  // namespace

// Throws ValueError when the text and the hand disagree; validate_source_hand reports the same
// case in its result.
TerminalEnvelope resolve_terminal_observations(const json& hand, const std::optional<std::string_view>& raw_text,
                                               const Check& check) {
    return resolve_observations(hand, raw_text, check, nullptr);
}

SourceValidation validate_source_hand(const json& hand, const std::optional<std::string_view>& raw_text,
                                      const Check& check) {
    return validate_with(hand, raw_text, check, nullptr);
}

// Spares a second parse for a caller that already holds one; parsed_source may be the very object
// passed as hand.
SourceValidation validate_parsed_source_hand(const json& hand, std::string_view raw_text, const json& parsed_source,
                                             const Check& check) {
    return validate_with(hand, raw_text, check, &parsed_source);
}

}  // namespace qm::history_knowledge
