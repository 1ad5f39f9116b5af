/*
 * Cuts UTF-8 text into lines or list items, trims white space and renders JSON values for
 * messages. Splitting and trimming return views into the caller's text, which must outlive them.
 * Line splitting scans bytes and asks for a boundary's length only at candidate bytes, while
 * trimming and quoting go through one decoder that reports malformed bytes one at a time. Values
 * are quoted recursively, with strings and object keys taking the same path as plain text.
 */
#include "quill_mark/core/text.hpp"

#include "quill_mark/core/json.hpp"

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

namespace qm::core {

namespace {

// Length of a line boundary starting at text[pos], or 0.
size_t line_break_at(std::string_view text, size_t pos) {
    const auto c = static_cast<unsigned char>(text[pos]);
    switch (c) {
        case '\r':
            // CR LF counts as one boundary of two bytes, so it does not produce an empty line in
            // between.
            return (pos + 1 < text.size() && text[pos + 1] == '\n') ? 2 : 1;
        case '\n': case 0x0B: case 0x0C: case 0x1C: case 0x1D: case 0x1E:
            return 1;
        case 0xC2:
            // 0xC2 also leads ordinary characters such as the no-break space (0xC2 0xA0); only
            // 0xC2 0x85 is a boundary. A sequence cut off by the end of the text is none.
            return (pos + 1 < text.size() && static_cast<unsigned char>(text[pos + 1]) == 0x85) ? 2 : 0;
        case 0xE2:
            if (pos + 2 < text.size() && static_cast<unsigned char>(text[pos + 1]) == 0x80) {
                const auto d = static_cast<unsigned char>(text[pos + 2]);
                if (d == 0xA8 || d == 0xA9) return 3;
            }
            return 0;
        default:
            return 0;
    }
}

// Decodes one UTF-8 code point; invalid bytes decode as themselves (length 1).
char32_t decode_at(std::string_view text, size_t pos, size_t* length) {
    const auto b0 = static_cast<unsigned char>(text[pos]);
    // Gives the six payload bits of a continuation byte, or -1 when the byte is of another kind or
    // lies past the end, so a truncated sequence is never read beyond the text.
    auto cont = [&](size_t i) -> int {
        if (pos + i >= text.size()) return -1;
        const auto b = static_cast<unsigned char>(text[pos + i]);
        return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
    };
    if (b0 < 0x80) { *length = 1; return b0; }
    if ((b0 & 0xE0) == 0xC0) {
        int c1 = cont(1);
        if (c1 >= 0) { *length = 2; return static_cast<char32_t>(((b0 & 0x1F) << 6) | c1); }
    } else if ((b0 & 0xF0) == 0xE0) {
        int c1 = cont(1), c2 = cont(2);
        // For example, 0xE2 0x80 0xA8 gives 0x2000, 0 and 0x28, together U+2028.
        if (c1 >= 0 && c2 >= 0) { *length = 3; return static_cast<char32_t>(((b0 & 0x0F) << 12) | (c1 << 6) | c2); }
    } else if ((b0 & 0xF8) == 0xF0) {
        int c1 = cont(1), c2 = cont(2), c3 = cont(3);
        if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
            *length = 4;
            return static_cast<char32_t>(((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3);
        }
    }
    *length = 1;
    // The length tells a malformed byte from a real U+FFFD, which is valid UTF-8 and comes back
    // with length 3. quote_text relies on this.
    return 0xFFFD;
}

bool is_white_space(char32_t c) {
    // Python's str.isspace set.
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_printable(char32_t c) {
    // Control and separator characters are escaped; everything else is shown.
    if (c < 0x20 || c == 0x7F) return false;
    if (c >= 0x80 && c < 0xA0) return false;
    if (c == 0xAD || c == 0x2028 || c == 0x2029) return false;
    // Surrogates can get here because decode_at does not reject their three-byte form.
    if (c >= 0xD800 && c <= 0xDFFF) return false;
    // Zero-width characters, direction marks and the byte order mark would be invisible in a
    // message or reorder it.
    if (c == 0xFEFF || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
        (c >= 0x2060 && c <= 0x2064)) {
        return false;
    }
    // White space other than the plain space looks like one, so a no-break space is shown as \xa0.
    if (is_white_space(c) && c != 0x20) return false;
    return true;
}

void append_escape(std::string& out, char32_t c) {
    char buffer[16];
    if (c < 0x100) {
        std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(c));
    } else if (c < 0x10000) {
        std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
    } else {
        std::snprintf(buffer, sizeof buffer, "\\U%08x", static_cast<unsigned>(c));
    }
    out += buffer;
}

}  // namespace

void split_lines(std::string_view text, std::vector<std::string_view>& lines) {
    static constexpr std::uint64_t ONES = 0x0101010101010101ULL;
    static constexpr std::uint64_t HIGH = 0x8080808080808080ULL;
    static_assert(std::endian::native == std::endian::little, "the first byte in memory is the lowest");
    size_t start = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        // Every boundary begins with a byte below a space or with a lead byte
        // (0xC2 for U+0085, 0xE2 for U+2028 and U+2029): skip eight bytes at
        // a time while none is either. The lowest flagged byte is exact.
        if (pos + 8 <= text.size()) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + pos, sizeof word);
            // Subtracting 0x20 from each byte sets the top bit of those below it: 0x0A becomes
            // 0xEA, while 0x41 becomes 0x21. Or-ing the word itself adds bytes from 0x80 up. A
            // borrow can wrongly flag a byte, as with a space right after a newline, but it starts
            // at a smaller byte that is flagged too, so the lowest flag holds.
            const std::uint64_t flagged = ((word - 0x20 * ONES) | word) & HIGH;
            if (flagged == 0) {
                pos += 8;
                continue;
            }
            // A byte's flag is its top bit, so a newline in the third byte gives bit 23, and 23 /
            // 8 skips two bytes.
            pos += static_cast<size_t>(__builtin_ctzll(flagged)) / 8;
        }
        const auto c = static_cast<unsigned char>(text[pos]);
        // Needed after the word test, which flags other non-ASCII bytes as well, and for the last
        // bytes of the text, too few to fill a word.
        if (c >= 0x20 && c != 0xC2 && c != 0xE2) { ++pos; continue; }
        const size_t brk = line_break_at(text, pos);
        // A tab or a character that merely shares a lead byte stays inside the line; start does
        // not move.
        if (brk == 0) { ++pos; continue; }
        // Two breaks in a row give an empty line: "a\n\nb" yields "a", "" and "b".
        lines.push_back(text.substr(start, pos - start));
        pos += brk;
        start = pos;
    }
    // Holds only when text follows the last break, so "a\n" yields just "a".
    if (start < text.size()) lines.push_back(text.substr(start));
}

std::vector<std::string_view> split_list(std::string_view text) {
    std::vector<std::string_view> items;
    while (!text.empty()) {
        const auto comma = text.find(',');
        items.push_back(text.substr(0, comma));
        // An empty item between commas is kept, but a final comma opens none: "a,,b" gives three
        // items and "a," gives one. Without a comma, substr above has already taken the whole
        // rest.
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
    return items;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    split_lines(text, lines);
    return lines;
}

namespace detail {

bool non_ascii_white_space_at(std::string_view text, size_t pos, size_t* length) {
    const char32_t c = decode_at(text, pos, length);
    return is_white_space(c);
}

// Decides byte by byte between ASCII and decoded characters, since both kinds of white space may
// alternate at an end. Once the front has passed over everything, the back loop does not run and
// the result is empty.
std::string_view trim_non_ascii(std::string_view text) {
    size_t begin = 0;
    size_t length = 0;
    while (begin < text.size()) {
        const auto c = static_cast<unsigned char>(text[begin]);
        if (c < 0x80) {
            if (!is_white_space(c)) break;
            ++begin;
        } else {
            if (!detail::non_ascii_white_space_at(text, begin, &length)) break;
            begin += length;
        }
    }
    size_t end = text.size();
    while (end > begin) {
        const auto c = static_cast<unsigned char>(text[end - 1]);
        if (c < 0x80) {
            if (!is_white_space(c)) break;
            --end;
            continue;
        }
        // Step back to the start of the previous code point.
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        // The character must end exactly at `end`. With a stray continuation byte after U+2028,
        // stepping back reaches 0xE2 but the decoded length is one short, so trimming stops there.
        if (!white_space_at(text, start, &length) || start + length != end) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace detail

std::string quote_text(std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    // With both kinds of quote in the text the single one is chosen, and the single quotes inside
    // are escaped below.
    const char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, quote);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t length = 0;
        const char32_t c = decode_at(text, pos, &length);
        // A malformed byte is shown by its own value, 0xFF as \xff, so the output never carries
        // broken input through.
        const bool invalid = (c == 0xFFFD && length == 1 && static_cast<unsigned char>(text[pos]) >= 0x80);
        if (invalid) {
            append_escape(out, static_cast<unsigned char>(text[pos]));
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == static_cast<char32_t>(quote)) {
            out += '\\';
            out += quote;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (!is_printable(c)) {
            append_escape(out, c);
        } else {
            // Copies the original bytes, so nothing has to be encoded again.
            out.append(text.substr(pos, length));
        }
        pos += length;
    }
    out += quote;
    return out;
}

std::string quote_value(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "None";
        case nlohmann::json::value_t::boolean: return value.get<bool>() ? "True" : "False";
        case nlohmann::json::value_t::string: return quote_text(value.get_ref<const std::string&>());
        // Kept apart from floats so that large integers do not pass through a double and lose
        // digits.
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
            return value.dump();
        case nlohmann::json::value_t::number_float: {
            const double d = value.get<double>();
            // Only NaN differs from itself. The three non-finite values are handled here because
            // JSON has no notation for them.
            if (d != d) return "nan";
            if (d == std::numeric_limits<double>::infinity()) return "inf";
            if (d == -std::numeric_limits<double>::infinity()) return "-inf";
            return format_double(d);
        }
        case nlohmann::json::value_t::array: {
            std::string out = "[";
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += ", ";
                first = false;
                // Nested values recurse with the same rules: {"a": [1, null]} is rendered as {'a':
                // [1, None]}.
                out += quote_value(item);
            }
            return out + "]";
        }
        case nlohmann::json::value_t::object: {
            std::string out = "{";
            bool first = true;
            for (const auto& [key, item] : value.items()) {
                if (!first) out += ", ";
                first = false;
                out += quote_text(key) + ": " + quote_value(item);
            }
            return out + "}";
        }
        // Reached for the library's remaining kinds, binary and discarded values.
        default:
            return value.dump();
    }
}

}  // namespace qm::core
