#pragma once
// Well-formedness of UTF-8 text: no overlong forms, no encoded surrogates,
// nothing beyond U+10FFFF.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qm::core {

// Byte length of the well-formed UTF-8 sequence that starts at text[pos]
// (1 for ASCII), or 0 when it is malformed or cut short.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);

// True when the whole text is well-formed UTF-8.
bool is_utf8(std::string_view text);

// The code points of well-formed UTF-8 text, or nullopt when it is malformed.
std::optional<std::u32string> decode_utf8(std::string_view text);

// Appends the UTF-8 encoding of one code point.
void append_utf8(std::string& out, char32_t code);

}  // namespace qm::core
