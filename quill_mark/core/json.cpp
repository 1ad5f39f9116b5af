/*
 * Writes JSON values in one fixed text form and reads JSON text under rules that nlohmann's own
 * parser does not apply. Writing goes through write_value, which recurses through arrays and
 * objects and appends to one string; a JsonWriteError can leave that string partly written.
 * Reading goes through parse_with, which refuses a byte order mark, swaps accepted non-finite
 * constants for marker numbers and lets the library's SAX parser drive StrictSax. That handler
 * builds the tree and checks depth, value count, duplicates and number range as events arrive.
 * Both directions share JSON_MAX_DEPTH.
 */
#include "quill_mark/core/json.hpp"

#include "quill_mark/core/utf8.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

namespace qm::core {

namespace {

std::string describe_position(const std::string& description, std::size_t line, std::size_t column,
                              std::size_t char_offset) {
    return description + ": line " + std::to_string(line) + " column " + std::to_string(column) + " (char " +
           std::to_string(char_offset) + ")";
}

// ---------------------------------------------------------------- writing

// For each byte below 0x80: 0 when written as itself, else the letter of its
// short escape, or 'u' for a \u00xx escape.
constexpr std::array<char, 128> make_escape_table() {
    std::array<char, 128> table{};
    // All control characters get 'u' first, then the five with a short escape are overwritten, so
    // this loop has to precede the assignments. 0x7F keeps 0 and is written as itself.
    for (int c = 0; c < 0x20; ++c) table[c] = 'u';
    table['"'] = '"';
    table['\\'] = '\\';
    table['\b'] = 'b';
    table['\f'] = 'f';
    table['\n'] = 'n';
    table['\r'] = 'r';
    table['\t'] = 't';
    return table;
}
constexpr std::array<char, 128> ESCAPES = make_escape_table();

constexpr char HEX[] = "0123456789abcdef";

// Writes exactly four digits, one UTF-16 unit; a code point above 0xFFFF has to be split into two
// calls by the caller.
void append_u_escape(std::string& out, unsigned code) {
    out += "\\u";
    out.push_back(HEX[(code >> 12) & 0xF]);
    out.push_back(HEX[(code >> 8) & 0xF]);
    out.push_back(HEX[(code >> 4) & 0xF]);
    out.push_back(HEX[code & 0xF]);
}

void append_string(std::string& out, std::string_view s, const JsonTextOptions& options) {
    out.push_back('"');
    const char* data = s.data();
    const std::size_t n = s.size();
    // Bytes from `run` up to `i` need no change and are copied in one append when an escape
    // interrupts them or the text ends. Each escape must therefore flush the run before writing
    // and then move `run` past the character it replaced.
    std::size_t run = 0;  // start of the bytes not yet copied
    std::size_t i = 0;
    while (i < n) {
        // Plain ASCII is by far the most common: skip it in a tight loop.
        while (i < n && static_cast<unsigned char>(data[i]) < 0x80 && ESCAPES[static_cast<unsigned char>(data[i])] == 0) {
            ++i;
        }
        if (i == n) break;
        const auto c = static_cast<unsigned char>(data[i]);
        if (c < 0x80) {
            const char escape = ESCAPES[c];
            out.append(data + run, i - run);
            if (escape == 'u') {
                append_u_escape(out, c);
            } else {
                out.push_back('\\');
                out.push_back(escape);
            }
            run = ++i;
            continue;
        }
        // A length of 0 marks a malformed sequence. Multi-byte characters that stay as they are
        // only advance `i`, remaining part of the run.
        const std::size_t length = utf8_sequence_length(s, i);
        if (length == 0) {
            throw JsonWriteError(JsonWriteError::Reason::InvalidUtf8, "JSON strings must be valid UTF-8");
        }
        if (options.ensure_ascii) {
            out.append(data + run, i - run);
            // The lead byte holds 5, 4 or 3 payload bits depending on the sequence length, and
            // each continuation byte adds 6. For C3 A9 that is 3 shifted left by 6, plus 0x29,
            // giving 0xE9.
            unsigned code = length == 2 ? (c & 0x1F) : length == 3 ? (c & 0x0F) : (c & 0x07);
            for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(data[i + k]) & 0x3F);
            if (code > 0xFFFF) {
                // Splits the code point into a surrogate pair of 10 bits each. U+1F600 leaves
                // 0xF600, whose upper part 0x3D gives D83D and whose lower part 0x200 gives DE00.
                code -= 0x10000;
                append_u_escape(out, 0xD800 + (code >> 10));
                append_u_escape(out, 0xDC00 + (code & 0x3FF));
            } else {
                append_u_escape(out, code);
            }
            run = i + length;
        }
        i += length;
    }
    out.append(data + run, n - run);
    out.push_back('"');
}

// Splits the shortest round-trip text into sign, digits and decimal exponent, then lays the digits
// out again. The result always shows a point or an exponent, so a double is read back as a double
// and not as an integer: 1500.0 stays "1500.0". Negative zero keeps its sign and becomes "-0.0".
void append_double(std::string& out, double value, const JsonTextOptions& options) {
    if (!std::isfinite(value)) {
        if (!options.allow_nan) {
            throw JsonWriteError(JsonWriteError::Reason::NonFinite,
                                 "Out of range float values are not JSON compliant");
        }
        out += std::isnan(value) ? "NaN" : value > 0 ? "Infinity" : "-Infinity";
        return;
    }
    // Scientific form gives the shortest round-trip digits and the exponent.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    if (text.front() == '-') {
        out.push_back('-');
        text.remove_prefix(1);
    }
    const std::size_t e = text.find('e');
    std::string digits;
    digits.reserve(e);
    for (std::size_t k = 0; k < e; ++k) {
        if (text[k] != '.') digits.push_back(text[k]);
    }
    int exponent = 0;
    const char* exponent_start = text.data() + e + 1;
    // std::from_chars accepts a minus sign but not a plus sign, so the plus of "e+03" has to be
    // stepped over.
    if (*exponent_start == '+') ++exponent_start;
    std::from_chars(exponent_start, text.data() + text.size(), exponent);

    const int count = static_cast<int>(digits.size());
    // Exponents from -4 to 15 are written without an exponent. 0.00015 has digits 15 and exponent
    // -4, so point is -3 and three zeros follow "0.". 123.45 has point 3 and is cut after the
    // third digit. 1500 has digits 15 and point 4, so two zeros and ".0" are added.
    if (exponent >= -4 && exponent <= 15) {
        const int point = exponent + 1;  // digits before the decimal point
        if (point <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-point), '0');
            out += digits;
        } else if (point < count) {
            out.append(digits, 0, static_cast<std::size_t>(point));
            out.push_back('.');
            out.append(digits, static_cast<std::size_t>(point));
        } else {
            out += digits;
            out.append(static_cast<std::size_t>(point - count), '0');
            out += ".0";
        }
        return;
    }
    // Outside that range one digit stands before the point and the exponent has a sign and at
    // least two digits: 1e16 gives "1e+16" and 1.5e-7 gives "1.5e-07".
    out.push_back(digits[0]);
    if (count > 1) {
        out.push_back('.');
        out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out.push_back('0');
    out += std::to_string(magnitude);
}

template <class Integer>
void append_integer(std::string& out, Integer value) {
    // The longest 64-bit values take 20 characters including a sign, so to_chars cannot run out of
    // room and its error code is not examined.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void append_separator(std::string& out, char separator, const JsonTextOptions& options) {
    out.push_back(separator);
    if (options.spaced) out.push_back(' ');
}

void check_depth(int depth) {
    // Depth counts the containers around and including the current one: a scalar root is at 0 and
    // a root array or object at 1. Exactly JSON_MAX_DEPTH levels are accepted.
    if (depth > JSON_MAX_DEPTH) {
        throw JsonWriteError(JsonWriteError::Reason::TooDeep, "JSON nesting is too deep to write");
    }
}

template <class J>
void write_value(std::string& out, const J& value, int depth, const JsonTextOptions& options);

// `depth` is the level of this object itself, already raised by the caller, and members are
// written from that same level. `omit` applies to this object's own names only, because nested
// objects are reached through write_value, which passes a filter that keeps everything. The
// separator is written after the filter has run, so a skipped first member leaves no stray comma.
template <class J, class Filter>
void write_object(std::string& out, const J& value, int depth, const JsonTextOptions& options, Filter omit) {
    check_depth(depth);
    out.push_back('{');
    bool first = true;
    const auto write_member = [&](const std::string& key, const J& member) {
        if (omit(key)) return;
        if (!first) append_separator(out, ',', options);
        first = false;
        append_string(out, key, options);
        append_separator(out, ':', options);
        write_value(out, member, depth, options);
    };
    const auto& members = value.template get_ref<const typename J::object_t&>();
    if constexpr (std::is_same_v<J, nlohmann::json>) {
        // std::map with std::less<std::string>: byte order, which for UTF-8
        // is code-point order.
        for (const auto& [key, member] : members) write_member(key, member);
    } else if (!options.sort_keys) {
        for (const auto& [key, member] : members) write_member(key, member);
    } else {
        // Sorts pointers to the members, leaving the caller's value and its insertion order
        // untouched. std::string compares bytes as unsigned, so the result has the same order as
        // the std::map branch.
        std::vector<const typename J::object_t::value_type*> sorted;
        sorted.reserve(members.size());
        for (const auto& entry : members) sorted.push_back(&entry);
        std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
        for (const auto* entry : sorted) write_member(entry->first, entry->second);
    }
    out.push_back('}');
}

template <class J>
void write_value(std::string& out, const J& value, int depth, const JsonTextOptions& options) {
    switch (value.type()) {
        case nlohmann::detail::value_t::null:
            out += "null";
            return;
        case nlohmann::detail::value_t::boolean:
            out += value.template get<bool>() ? "true" : "false";
            return;
        case nlohmann::detail::value_t::number_integer:
            append_integer(out, value.template get<std::int64_t>());
            return;
        case nlohmann::detail::value_t::number_unsigned:
            append_integer(out, value.template get<std::uint64_t>());
            return;
        case nlohmann::detail::value_t::number_float:
            append_double(out, value.template get<double>(), options);
            return;
        case nlohmann::detail::value_t::string:
            append_string(out, value.template get_ref<const std::string&>(), options);
            return;
        case nlohmann::detail::value_t::array: {
            check_depth(depth + 1);
            out.push_back('[');
            bool first = true;
            for (const auto& item : value) {
                if (!first) append_separator(out, ',', options);
                first = false;
                write_value(out, item, depth + 1, options);
            }
            out.push_back(']');
            return;
        }
        case nlohmann::detail::value_t::object:
            write_object(out, value, depth + 1, options, [](const std::string&) { return false; });
            return;
        default:
            throw JsonWriteError(JsonWriteError::Reason::Unsupported, "Value is not JSON serializable");
    }
}

// ---------------------------------------------------------------- reading

std::size_t code_points(std::string_view text) {
    // Counts the bytes that do not have the continuation form 10xxxxxx, which is one per character
    // in well-formed UTF-8.
    std::size_t count = 0;
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    }
    return count;
}

[[noreturn]] void throw_syntax_error(std::string_view text, std::string description, std::size_t offset) {
    // Lines and columns start at 1, while the offsets start at 0, and columns and char offsets
    // count characters, not bytes. For an error at the x in "[", newline, "1 x]", the byte offset
    // is 4, the line is 2 and the column is 3. An offset past the end is drawn back to the end.
    offset = std::min(offset, text.size());
    const std::string_view before = text.substr(0, offset);
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t line_start = before.rfind('\n');
    const std::size_t column =
        1 + code_points(line_start == std::string_view::npos ? before : before.substr(line_start + 1));
    throw JsonSyntaxError(std::move(description), line, column, code_points(before), offset);
}

// The library's description without its prefix and without the echo of the
// input ("last read: '...'"), which may be as long as the input itself.
std::string library_description(const std::string& what) {
    std::string description = what;
    // The library puts its position before the description; everything through the colon after ",
    // column " is dropped, since throw_syntax_error supplies its own position. Messages without
    // that part are kept from their start.
    const std::size_t column = description.find(", column ");
    if (column != std::string::npos) {
        const std::size_t colon = description.find(": ", column);
        if (colon != std::string::npos) description.erase(0, colon + 2);
    }
    const std::size_t echo = description.find("; last read: '");
    if (echo != std::string::npos) {
        // Searches from the end because the echoed input may itself contain "; expected ". Only
        // the echo is removed, so the list of expected tokens after it survives.
        const std::size_t expected = description.rfind("; expected ");
        if (expected != std::string::npos && expected > echo) {
            description.erase(echo, expected - echo);
        } else {
            description.erase(echo);
        }
    }
    return description;
}

bool starts_value(std::string_view text, std::size_t at) {
    // True when a value may begin at `at`: after a separator or white space.
    if (at == 0) return true;
    const char before = text[at - 1];
    return before == '[' || before == ',' || before == ':' || before == ' ' || before == '\t' || before == '\n' ||
           before == '\r';
}

// True when the failed token is one of the constants NaN, Infinity and
// -Infinity in a value position: those are refused as non-finite numbers,
// not as grammar errors.
bool is_non_finite_constant(std::string_view text, std::size_t last, const std::string& description) {
    if (description.find("while parsing value") == std::string::npos || last >= text.size()) return false;
    const std::string_view rest = text.substr(last);
    if (rest.starts_with("NaN")) return starts_value(text, last);
    if (rest.starts_with("Infinity")) {
        // With "-Infinity" the parser has already taken the minus as the start of a number and
        // fails on the I, so the character to test is the one before the minus.
        if (last > 0 && text[last - 1] == '-') return starts_value(text, last - 1);
        return starts_value(text, last);
    }
    return false;
}

// The library cannot read the constants NaN, Infinity and -Infinity. Where
// they are accepted, each is replaced by a number literal that occurs
// nowhere in the original text, and the reader turns those back.
struct ConstantMarkers {
    std::string_view original;
    std::string text;  // the text with the constants replaced
    std::string nan, infinity, negative_infinity;
    std::vector<std::pair<std::size_t, std::ptrdiff_t>> shifts;  // (end in `text`, original minus new offset)

    // Maps an offset in the replaced text back to the original by using the last replacement that
    // ended at or before it. In "[NaN,x]" the marker "0E-1" is one character longer than NaN, so
    // its entry is (5, -1) and the x at offset 6 maps to 5. The loop relies on `shifts` being in
    // ascending order, which substitute_constants ensures by working from left to right.
    std::size_t original_offset(std::size_t offset) const {
        std::ptrdiff_t shift = 0;
        for (const auto& [end, delta] : shifts) {
            if (end > offset) break;
            shift = delta;
        }
        return static_cast<std::size_t>(static_cast<std::ptrdiff_t>(offset) + shift);
    }
};

// Scans outside strings for the three constants, picks marker literals and then builds the
// replaced text. Returns nullopt when there is nothing to replace, so that the caller parses the
// original text without a copy.
std::optional<ConstantMarkers> substitute_constants(std::string_view text) {
    struct Found { std::size_t at; std::size_t length; int kind; };
    std::vector<Found> found;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                // Skips the character after a backslash, so an escaped quote does not end the
                // string.
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if ((c == 'N' || c == 'I' || c == '-') && starts_value(text, i)) {
            const std::string_view rest = text.substr(i);
            Found f{i, 0, 0};
            if (rest.starts_with("NaN")) f = {i, 3, 0};
            else if (rest.starts_with("Infinity")) f = {i, 8, 1};
            else if (rest.starts_with("-Infinity")) f = {i, 9, 2};
            // A constant run into number characters stays as it is and fails
            // as a grammar error: its replacement would read as one number.
            const bool joined = i + f.length < text.size() &&
                                std::string_view("0123456789.eE+-").find(text[i + f.length]) != std::string_view::npos;
            if (f.length > 0 && !joined) found.push_back(f);
        }
    }
    if (found.empty()) return std::nullopt;
    ConstantMarkers markers;
    markers.original = text;
    for (std::size_t zeros = 0;; ++zeros) {
        // Each marker has an exponent, so the library reports it as a float together with its
        // literal text. Zeros are added until none of the three occurs anywhere in the input: if
        // the text contains "0E-1", the set "0E-01", "0E-02", "0E-03" is tried next. Without this
        // a genuine number with the same spelling would turn into NaN or Infinity.
        const std::string prefix = "0E-" + std::string(zeros, '0');
        markers.nan = prefix + "1";
        markers.infinity = prefix + "2";
        markers.negative_infinity = prefix + "3";
        if (text.find(markers.nan) == std::string_view::npos && text.find(markers.infinity) == std::string_view::npos &&
            text.find(markers.negative_infinity) == std::string_view::npos) {
            break;
        }
    }
    std::size_t copied = 0;
    for (const auto& f : found) {
        markers.text.append(text.substr(copied, f.at - copied));
        markers.text += f.kind == 0 ? markers.nan : f.kind == 1 ? markers.infinity : markers.negative_infinity;
        copied = f.at + f.length;
        // Recorded after the marker is appended, so the entry holds the marker's end and the
        // difference applies to everything up to the next replacement.
        markers.shifts.emplace_back(markers.text.size(),
                                    static_cast<std::ptrdiff_t>(copied) - static_cast<std::ptrdiff_t>(markers.text.size()));
    }
    markers.text.append(text.substr(copied));
    return markers;
}

// Receives the parser's events and builds the tree in place. A container event pushes a frame
// pointing at the new container, and its end event pops that frame; key picks the slot that the
// next value fills. Violations are thrown as exceptions from inside the callbacks instead of being
// signalled by returning false.
template <class J>
class StrictSax {
public:
    using number_integer_t = typename J::number_integer_t;
    using number_unsigned_t = typename J::number_unsigned_t;
    using number_float_t = typename J::number_float_t;
    using string_t = typename J::string_t;
    using binary_t = typename J::binary_t;
    using object_t = typename J::object_t;

    // Options, markers and check are held by reference or pointer and the text as a view, so all
    // of them have to outlive the parse.
    StrictSax(std::string_view text, J& root, const JsonReadOptions& options, const ConstantMarkers* markers,
              const std::function<void()>& check)
        : text_(text), root_(root), options_(options), markers_(markers), check_(check) {}

    bool null() { return place(J(nullptr)); }
    bool boolean(bool value) { return place(J(value)); }
    bool number_integer(number_integer_t value) { return place(J(value)); }
    bool number_unsigned(number_unsigned_t value) { return place(J(value)); }
    bool number_float(number_float_t value, const string_t& literal) {
        if (markers_) {
            // Compares the literal and not the value, since all three markers would be read as
            // plain zero.
            if (literal == markers_->nan) return place(J(std::numeric_limits<double>::quiet_NaN()));
            if (literal == markers_->infinity) return place(J(std::numeric_limits<double>::infinity()));
            if (literal == markers_->negative_infinity) return place(J(-std::numeric_limits<double>::infinity()));
        }
        // The library falls back to a double for integers beyond 64 bits.
        // (',' in case a locale has replaced the decimal point.)
        if (literal.find_first_of(".,eE") == string_t::npos && !options_.wide_integers_as_double)
            throw JsonIntegerTooLarge();
        if (!std::isfinite(value)) throw JsonNonFinite();
        if (check_) check_();
        return place(J(value));
    }
    bool string(string_t& value) { return place(J(std::move(value))); }
    bool binary(binary_t&) { return false; }  // JSON text has no binary values

    bool start_object(std::size_t) { return open(J::value_t::object); }
    bool start_array(std::size_t) { return open(J::value_t::array); }

    // Chooses where the coming value goes and stores it in member_slot_. A repeated name has three
    // outcomes: with duplicates allowed the value replaces the earlier one, otherwise the first
    // repeated name is noted and parsing goes on until the object closes.
    bool key(string_t& name) {
        Frame& frame = frames_.back();
        auto& members = frame.container->template get_ref<object_t&>();
        J* slot = nullptr;
        if constexpr (std::is_same_v<J, nlohmann::json>) {
            // On a repeated name emplace leaves the existing entry in place and returns it, so the
            // next value overwrites it and the last one wins.
            auto [it, inserted] = members.emplace(name, nullptr);
            if (!inserted && !options_.allow_duplicates) record_duplicate(frame, name);
            slot = &it->second;
        } else {
            // Insertion-ordered members: a hash set once the object is large
            // keeps duplicate detection linear.
            constexpr std::size_t LINEAR_LIMIT = 32;
            // Small objects are searched member by member. When the 32nd distinct name arrives,
            // the 31 stored names and the new one go into a hash set, and from then on the set
            // alone decides.
            bool duplicate = false;
            if (frame.seen) {
                duplicate = !frame.seen->insert(name).second;
            } else {
                for (const auto& entry : members) {
                    if (entry.first == name) {
                        duplicate = true;
                        break;
                    }
                }
                if (!duplicate && members.size() + 1 >= LINEAR_LIMIT) {
                    frame.seen = std::make_unique<std::unordered_set<std::string>>();
                    for (const auto& entry : members) frame.seen->insert(entry.first);
                    // The new name is not yet among the members, so it is added separately, and
                    // before it is moved from below.
                    frame.seen->insert(name);
                }
            }
            if (duplicate && options_.allow_duplicates) {
                // The last value wins, in the place of the first.
                for (auto& entry : members) {
                    if (entry.first == name) slot = &entry.second;
                }
            } else if (duplicate) {
                // The document fails when the object closes; until then the
                // repeated member's value is read into a spare slot.
                record_duplicate(frame, name);
                // A deque keeps references to its elements valid when it grows at the end. That
                // matters because the spare value may be a container with an open frame while
                // further duplicates inside it add more slots.
                slot = &spare_.emplace_back();
            } else {
                using Base = std::vector<typename object_t::value_type, typename object_t::allocator_type>;
                // Appends through the underlying vector because ordered_map's own emplace would
                // search all members again, making large objects quadratic. The name is already
                // known to be new at this point.
                static_cast<Base&>(members).emplace_back(std::move(name), nullptr);
                slot = &members.back().second;
            }
        }
        // One slot is enough even with nesting: the value that follows a key claims it at once,
        // before another key can arrive.
        member_slot_ = slot;
        return true;
    }

    bool end_object() {
        Frame& frame = frames_.back();
        // Like an object hook, the duplicate is reported when the object is
        // complete, so that errors inside it come first.
        if (frame.has_duplicate) throw JsonDuplicateField(frame.duplicate);
        frames_.pop_back();
        if (check_) check_();
        return true;
    }

    bool end_array() {
        frames_.pop_back();
        return true;
    }

    template <class Exception>
    bool parse_error(std::size_t position, const std::string&, const Exception& error) {
        // The library reports how many characters it has read, so the last one read is at that
        // count minus one.
        std::size_t last = position == 0 ? 0 : position - 1;
        std::string description = library_description(error.what());
        // 406: a fractional number that overflows a double.
        if (error.id == 406 || (!options_.allow_non_finite && is_non_finite_constant(text_, last, description))) {
            throw JsonNonFinite();
        }
        std::string_view text = text_;
        if (markers_) {
            // Both the offset and the text switch to the original, so that the reported line and
            // column match what the caller passed in and not the version with markers.
            last = markers_->original_offset(last);
            text = markers_->original;
        }
        throw_syntax_error(text, std::move(description), last);
    }

private:
    // One open container. `seen` stays null for arrays, for small objects and for the map-based
    // JSON type, which finds duplicates by itself.
    struct Frame {
        J* container = nullptr;
        bool has_duplicate = false;
        std::string duplicate;
        std::unique_ptr<std::unordered_set<std::string>> seen;
    };

    static void record_duplicate(Frame& frame, const std::string& name) {
        // Only the first repeated name of an object is kept, and that is the one the exception
        // names.
        if (frame.has_duplicate) return;
        frame.has_duplicate = true;
        frame.duplicate = name;
    }

    // Returns the root before any container is open, a new last element inside an array, and the
    // slot chosen by key inside an object. Growing the array may move its earlier elements, but
    // their frames have already been popped, so no open frame points at them.
    J* slot_for_value() {
        if (frames_.empty()) return &root_;
        J* container = frames_.back().container;
        if (container->is_array()) {
            auto& items = container->template get_ref<typename J::array_t&>();
            items.emplace_back();
            return &items.back();
        }
        return member_slot_;
    }

    void count_value() {
        // A limit of 0 means no limit. Containers count as well as scalars, but names do not: with
        // a limit of 3, "[1,2]" passes and "[1,2,3]" fails at its last number.
        if (options_.max_values != 0 && ++values_ > options_.max_values) throw JsonTooManyValues();
    }

    bool place(J&& value) {
        count_value();
        *slot_for_value() = std::move(value);
        return true;
    }

    bool open(typename J::value_t type) {
        // Tested before the push, so exactly JSON_MAX_DEPTH containers can be open at once, the
        // same bound check_depth applies when writing.
        if (frames_.size() >= static_cast<std::size_t>(JSON_MAX_DEPTH)) throw JsonTooDeep();
        count_value();
        J* slot = slot_for_value();
        *slot = J(type);
        frames_.emplace_back();
        // Points at the value inside the tree, so it stays valid when the vector of frames itself
        // reallocates.
        frames_.back().container = slot;
        return true;
    }

    std::string_view text_;
    J& root_;
    const JsonReadOptions& options_;
    const ConstantMarkers* markers_;
    const std::function<void()>& check_;
    std::vector<Frame> frames_;
    J* member_slot_ = nullptr;
    std::deque<J> spare_;
    std::size_t values_ = 0;
};

template <class J>
J parse_with(std::string_view text, const JsonReadOptions& options, const std::function<void()>& check) {
    if (text.starts_with("\xEF\xBB\xBF")) {
        // The library would skip it silently; a document never starts with one.
        throw_syntax_error(text, "Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
    }
    J root;
    // Declared outside the branch because `parsed` may view the text held in it, and the handler
    // keeps a pointer to it until parsing ends.
    std::optional<ConstantMarkers> markers;
    if (options.allow_non_finite) markers = substitute_constants(text);
    const std::string_view parsed = markers ? std::string_view(markers->text) : text;
    StrictSax<J> handler(parsed, root, options, markers ? &*markers : nullptr, check);
    // The two flags demand that nothing but white space follows the value and that comments are
    // not skipped. The returned bool is ignored because the handler reports failures by throwing.
    J::sax_parse(parsed.begin(), parsed.end(), &handler, nlohmann::detail::input_format_t::json, true, false);
    return root;
}

}  // namespace

// The base class is initialised first, so the message is built from `description` before the
// member initialiser moves it away.
JsonSyntaxError::JsonSyntaxError(std::string description, std::size_t line, std::size_t column,
                                 std::size_t char_offset, std::size_t byte_offset)
    : ValueError(describe_position(description, line, column, char_offset)),
      description_(std::move(description)),
      line_(line),
      column_(column),
      char_offset_(char_offset),
      byte_offset_(byte_offset) {}

JsonDuplicateField::JsonDuplicateField(std::string field)
    : ValueError(DUPLICATE_FIELDS_MESSAGE + field), field_(std::move(field)) {}

std::string canonical_json(const nlohmann::json& value) {
    std::string out;
    append_canonical_json(out, value);
    return out;
}

std::string canonical_json(const nlohmann::ordered_json& value) { return json_text(value, JsonTextOptions{}); }

void append_canonical_json(std::string& out, const nlohmann::json& value) {
    write_value(out, value, 0, JsonTextOptions{});
}

std::string json_text(const nlohmann::json& value, const JsonTextOptions& options) {
    std::string out;
    write_value(out, value, 0, options);
    return out;
}

std::string json_text(const nlohmann::ordered_json& value, const JsonTextOptions& options) {
    std::string out;
    write_value(out, value, 0, options);
    return out;
}

// `depth` is the number of containers the caller has already opened around this value, so that
// text assembled in pieces obeys the same nesting limit as text written in one go.
void append_json_text(std::string& out, const nlohmann::json& value, const JsonTextOptions& options, int depth) {
    write_value(out, value, depth, options);
}

void append_json_text(std::string& out, const nlohmann::ordered_json& value, const JsonTextOptions& options,
                      int depth) {
    write_value(out, value, depth, options);
}

void append_json_string(std::string& out, std::string_view text, const JsonTextOptions& options) {
    append_string(out, text, options);
}

std::string canonical_json_omitting(const nlohmann::json& object, bool (*omit)(std::string_view name)) {
    if (!object.is_object()) {
        throw JsonWriteError(JsonWriteError::Reason::Unsupported, "Canonical object text requires a JSON object");
    }
    std::string out;
    out.reserve(4096);  // a typical hand record; larger ones grow as usual
    // Starts at level 1, the level write_value would give a root object, so the depth limit falls
    // in the same place as in canonical_json.
    write_object(out, object, 1, JsonTextOptions{}, [omit](const std::string& key) { return omit(key); });
    return out;
}

std::string format_double(double value) {
    std::string out;
    append_double(out, value, JsonTextOptions{});
    return out;
}

nlohmann::json parse_strict_json(std::string_view text, const std::function<void()>& check) {
    return parse_with<nlohmann::json>(text, JsonReadOptions{}, check);
}

nlohmann::ordered_json parse_strict_json_ordered(std::string_view text, const std::function<void()>& check) {
    return parse_with<nlohmann::ordered_json>(text, JsonReadOptions{}, check);
}

nlohmann::json parse_json(std::string_view text, const JsonReadOptions& options, const std::function<void()>& check) {
    return parse_with<nlohmann::json>(text, options, check);
}

// Copies the listed names first, in the given order, skipping those the record lacks, and then the
// remaining members in the byte order of their names. {"a":1,"b":2,"c":3} with the order "c" gives
// c, a, b. A value that is not an object comes back with its content unchanged, and nested objects
// are not reordered.
nlohmann::ordered_json in_order(const nlohmann::json& record, std::initializer_list<std::string_view> order) {
    if (!record.is_object()) return record;
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (std::string_view name : order) {
        const std::string key(name);
        const auto found = record.find(key);
        if (found != record.end()) out[key] = *found;
    }
    for (const auto& [name, value] : record.items())
        if (!out.contains(name)) out[name] = value;
    return out;
}

namespace {

// Empties the deepest containers first, so each clear destroys only values that no longer have
// children. Recursion stops at JSON_MAX_DEPTH, and anything below that level is left to the
// library's own destruction.
void release_children(nlohmann::json& value, int depth) {
    if (depth >= JSON_MAX_DEPTH) return;
    if (auto* object = value.get_ptr<nlohmann::json::object_t*>()) {
        for (auto& [name, member] : *object) {
            if (member.is_structured()) release_children(member, depth + 1);
        }
        object->clear();
    } else if (auto* array = value.get_ptr<nlohmann::json::array_t*>()) {
        for (auto& item : *array) {
            if (item.is_structured()) release_children(item, depth + 1);
        }
        array->clear();
    }
}

}  // namespace

// An object or array remains as an empty one of the same type; a scalar is left unchanged.
void release_json(nlohmann::json& value) { release_children(value, 0); }

const nlohmann::json& member(const nlohmann::json& value, std::string_view key) {
    // One shared null stands for every missing member, which lets the function return a reference.
    // Callers cannot tell an absent name from one stored as null, and a found member's reference
    // lasts only as long as `value` does.
    static const nlohmann::json absent;
    if (!value.is_object()) return absent;
    const auto found = value.find(key);
    return found == value.end() ? absent : *found;
}

}  // namespace qm::core
