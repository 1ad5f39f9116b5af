#include <gtest/gtest.h>

#include "quill_mark/core/utf8.hpp"

using qm::core::decode_utf8;
using qm::core::utf8_sequence_length;

TEST(Utf8, DecodesWellFormedTextOnly) {
    EXPECT_EQ(decode_utf8("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), std::u32string(U"a\u00e9\u20ac\U0001F600"));
    EXPECT_EQ(decode_utf8(std::string("\0x", 2)), std::u32string(U"\0x", 2));
    EXPECT_EQ(decode_utf8("\xEF\xBF\xBF\xF4\x8F\xBF\xBF"), std::u32string(U"\uffff\U0010FFFF"));
    const char* malformed[] = {
        "\xC0\xAF",          // overlong slash
        "\xE0\x80\xAF",      // overlong
        "\xED\xA0\x80",      // encoded surrogate
        "\xF4\x90\x80\x80",  // beyond U+10FFFF
        "\xF0\x8F\xBF\xBF",  // overlong
        "\x80",              // lone continuation
        "\xE2\x82",          // cut short
        "\xFF",
    };
    for (const char* text : malformed) {
        EXPECT_FALSE(decode_utf8(text).has_value()) << text;
        EXPECT_FALSE(qm::core::is_utf8(std::string("ok") + text)) << text;
    }
    EXPECT_TRUE(qm::core::is_utf8("a\xC3\xA9\xF0\x9F\x98\x80"));
    EXPECT_TRUE(qm::core::is_utf8(""));
    EXPECT_EQ(utf8_sequence_length("ab\xE2\x82\xAC", 2), 3u);
    EXPECT_EQ(utf8_sequence_length("ab", 2), 0u);
}

// Long ASCII runs are checked in blocks: a fault or a sequence anywhere
// relative to a block, including one that straddles two, is judged alike.
TEST(Utf8, EveryPositionInLongText) {
    const std::string ascii(40, 'a');
    for (size_t at = 0; at <= ascii.size(); ++at) {
        for (const char* bad : {"\x80", "\xE2\x82", "\xED\xA0\x80", "\xFF"}) {
            EXPECT_FALSE(qm::core::is_utf8(std::string(ascii).insert(at, bad))) << at << " " << bad;
        }
        for (const char* good : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
            EXPECT_TRUE(qm::core::is_utf8(std::string(ascii).insert(at, good))) << at << " " << good;
        }
    }
}
