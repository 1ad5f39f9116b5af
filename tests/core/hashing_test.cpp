/*
 * Checks the digest, comparison and random helpers by two means: fixed known answers where the
 * output is determined, and shape and distinctness where it is random. The one-shot SHA-256 is
 * pinned to known vectors first, and the incremental digest is then compared with it. Several
 * inputs carry embedded zero bytes, so code that treats text as zero-terminated would fail.
 */
#include <gtest/gtest.h>

#include <set>

#include "quill_mark/core/hashing.hpp"

using namespace qm::core;

TEST(Hashing, Sha256KnownVectors) {
    struct Case { std::string input, hex; };
    const std::vector<Case> cases{
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"null", "74234e98afe7498fb5daf1f36ac2d78acc339464f950703b8c019892f982b90b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sha256_hex(c.input), c.hex) << c.input;
        // The raw digest turned into hex must give the same text, which ties the two forms
        // together.
        const auto raw = sha256_bytes(c.input);
        EXPECT_EQ(hex_lower(raw.data(), raw.size()), c.hex);
    }
}

TEST(Hashing, IncrementalDigestEqualsOneShot) {
    // The text is 14 + 5000 bytes, with the zero at index 8. The pieces of 7, 3000 and 2007 bytes
    // are not multiples of the 64-byte block, so partial blocks have to be carried from one update
    // to the next.
    const std::string text = std::string("embedded\0zero ", 14) + std::string(5000, 'x');
    Sha256 digest;
    digest.update(text.substr(0, 7));
    digest.update(text.substr(7, 3000));
    digest.update(text.substr(3007));
    EXPECT_EQ(digest.finish_hex(), sha256_hex(text));
    // Leaving out just the zero byte must change the digest.
    EXPECT_NE(sha256_hex(text), sha256_hex(text.substr(0, 8) + text.substr(9)));
}

TEST(Hashing, HmacSha256Rfc4231) {
    EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(hmac_sha256_hex(std::string(20, '\x0b'), "Hi There"),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    // A key longer than the block is hashed first.
    EXPECT_EQ(hmac_sha256_hex(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(Hashing, ConstantTimeEquals) {
    struct Case { std::string a, b; bool equal; };
    // The last pair differs only after a zero byte, so a comparison that stops there would wrongly
    // call the two equal.
    const std::vector<Case> cases{
        {"", "", true}, {"abc", "abc", true}, {"abc", "abd", false}, {"abc", "ab", false},
        {"", "a", false}, {std::string("a\0b", 3), std::string("a\0c", 3), false},
    };
    for (const auto& c : cases) EXPECT_EQ(constant_time_equals(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(Hashing, RandomHexAndUuidHaveTheirShape) {
    // The argument counts hex digits and not bytes, so odd lengths such as 1 and 31 must come out
    // exact too.
    for (const std::size_t n : {0u, 1u, 31u, 32u, 64u}) {
        const std::string text = random_hex(n);
        EXPECT_EQ(text.size(), n);
        EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
    }
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) seen.insert(random_hex(32));
    EXPECT_EQ(seen.size(), 50u);

    const std::string uuid = random_uuid();
    // Stops the test on a wrong length, because the checks below index into fixed positions.
    ASSERT_EQ(uuid.size(), 36u);
    for (const std::size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ(uuid[dash], '-') << uuid;
    EXPECT_EQ(uuid[14], '4') << uuid;
    // Index 19 holds the variant digit. Its top two bits are 10, which leaves only 8, 9, a and b.
    EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << uuid;
    EXPECT_NE(random_uuid(), uuid);
}
