#pragma once
// Text helpers shared by every module: line splitting with the full set of
// Unicode line boundaries, white-space trimming, and the quoting of values in
// user-facing messages.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qm::core {

// Splits UTF-8 text at every line boundary: LF, CR, CR LF, VT, FF, the file,
// group and record separators (0x1C-0x1E), NEL (U+0085), LINE SEPARATOR
// (U+2028) and PARAGRAPH SEPARATOR (U+2029). The breaks are not kept and a
// final break does not open an empty last line.
std::vector<std::string_view> split_lines(std::string_view text);
// The same lines appended to `lines`, for callers that size the vector.
void split_lines(std::string_view text, std::vector<std::string_view>& lines);

// The items of a comma-separated list (a column list, a `group_concat`), as
// they stand between the commas; an empty text has none.
std::vector<std::string_view> split_list(std::string_view text);

namespace detail {
bool non_ascii_white_space_at(std::string_view text, size_t pos, size_t* length);
std::string_view trim_non_ascii(std::string_view text);
inline bool ascii_white_space(unsigned char c) { return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20); }
}  // namespace detail

// True when the UTF-8 sequence at text[pos] is a Unicode white-space
// character; its byte length goes to *length. ASCII is answered inline: the
// parsers ask at nearly every byte.
inline bool white_space_at(std::string_view text, size_t pos, size_t* length) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c >= 0x80) return detail::non_ascii_white_space_at(text, pos, length);
    *length = 1;
    return detail::ascii_white_space(c);
}

// Removes leading and trailing Unicode white space. ASCII ends are trimmed
// inline; only an end that is not ASCII goes to the decoding path.
inline std::string_view trim(std::string_view text) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    while (begin < end && detail::ascii_white_space(static_cast<unsigned char>(*begin))) ++begin;
    while (end > begin && detail::ascii_white_space(static_cast<unsigned char>(end[-1]))) --end;
    const std::string_view rest(begin, static_cast<size_t>(end - begin));
    if (begin < end && (static_cast<unsigned char>(*begin) >= 0x80 || static_cast<unsigned char>(end[-1]) >= 0x80)) {
        return detail::trim_non_ascii(rest);
    }
    return rest;
}

// Renders a value the way messages quote it: a text between single quotes
// (double quotes when it holds a single quote and no double quote), with
// backslash escapes for the backslash, the chosen quote and control
// characters; null, booleans and numbers as None, True/False and digits;
// arrays and objects with the same rules inside.
std::string quote_value(const nlohmann::json& value);
std::string quote_text(std::string_view text);

}  // namespace qm::core
