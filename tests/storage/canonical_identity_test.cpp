/*
 * Pins down the canonical text of a hand and the digest taken from it. One group of tests covers
 * writing, where stable_canonical drops top-level members that start with an underscore and
 * hand_digest hashes the remaining text. Another covers strict reading through parse_canonical,
 * and the last covers bind_canonical, which ties a literal to both its own SHA-256 and the
 * supplied hand. The exact bytes matter throughout, since a change in key order, number format or
 * escaping would change the digests.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/hands/canonical_identity.hpp"
#include "support/error_text.hpp"
#include "support/shared_fixture.hpp"

using nlohmann::json;
using namespace qm::canonical_identity;
using qm::core::sha256_hex;

namespace {

// Reading reports NOT_STRICT for text that fails to parse and NOT_OBJECT for well-formed JSON of
// the wrong shape or with private members. BAD_VALUES belongs to the writing side.
const std::string NOT_STRICT = "Canonical JSON must be strict, finite UTF-8 JSON";
const std::string NOT_OBJECT = "Canonical JSON must be an object without private override fields";
const std::string BAD_VALUES = "Canonical hand must contain finite UTF-8 JSON values";

}  // namespace

TEST(StableCanonical, DropsTopLevelPrivateMembersOnly) {
    const json hand = {{"b", 1}, {"_raw_text", "raw"}, {"a", {{"_x", 1}, {"c", "caf\xC3\xA9"}}}};
    EXPECT_EQ(stable_canonical(hand), "{\"a\":{\"_x\":1,\"c\":\"caf\xC3\xA9\"},\"b\":1}");
    EXPECT_EQ(hand_digest(hand), sha256_hex(stable_canonical(hand)));
    // Private members never change the digest.
    json other = hand;
    other["_raw_text"] = "something else";
    // NaN has no canonical form, so an equal digest also shows that private members are removed
    // before values are checked.
    other["_extra"] = json::array({std::nan("")});
    EXPECT_EQ(hand_digest(other), hand_digest(hand));
}

TEST(StableCanonical, MatchesTheSharedPrivateKeyVector) {
    const auto text = qm::testing::read_shared_fixture("canonical-json/vectors.json");
    if (!text) GTEST_SKIP() << ::qm::testing::SHARED_FIXTURES_ABSENT;
    int checked = 0;
    for (const auto& vector : qm::core::parse_strict_json(*text)) {
        // The shared file also serves other rules, so vectors without this flag are passed over.
        if (!vector.value("drops_top_level_private", false)) continue;
        EXPECT_EQ(stable_canonical(vector.at("value")), vector.at("canonical").get<std::string>());
        EXPECT_EQ(hand_digest(vector.at("value")), vector.at("sha256").get<std::string>());
        ++checked;
    }
    // Without this count the test would pass unnoticed if no vector carried the flag.
    EXPECT_GT(checked, 0);
}

TEST(StableCanonical, WritesEscapesNumbersAndRefusals) {
    // The integers sit at the two ends of the 64-bit range and must not pass through a double,
    // which would round UINT64_MAX. The exponents keep a sign and at least two digits, as in 1e+16
    // and 1e-05.
    const json hand = {{"s", "line\nnext\x01"}, {"d", {0.5, 1e16, 1e-05}}, {"i", INT64_MIN}, {"u", UINT64_MAX}};
    EXPECT_EQ(stable_canonical(hand),
              R"({"d":[0.5,1e+16,1e-05],"i":-9223372036854775808,"s":"line\nnext\u0001","u":18446744073709551615})");

    EXPECT_EQ(qm::testing::error_text([] { stable_canonical(json::array()); }),
              "Canonical hand must be an object with string fields");
    EXPECT_EQ(qm::testing::error_text([] { stable_canonical("text"); }), "Canonical hand must be an object with string fields");
    // These three bytes encode a surrogate, U+D800, which UTF-8 does not allow.
    EXPECT_EQ(qm::testing::error_text([] { stable_canonical(json{{"s", "\xED\xA0\x80"}}); }), BAD_VALUES);
    json deep = json::array();
    // json::array wraps the previous value in a new level on each pass, so the nesting ends above
    // JSON_MAX_DEPTH and must be refused with an error.
    for (int i = 0; i < qm::core::JSON_MAX_DEPTH + 5; ++i) deep = json::array({deep});
    EXPECT_EQ(qm::testing::error_text([&] { stable_canonical(json{{"deep", deep}}); }), BAD_VALUES);
    EXPECT_THROW(stable_canonical(json{{"x", std::numeric_limits<double>::infinity()}}), qm::core::ValueError);
}

TEST(ParseCanonical, ReadsStrictObjectsWithoutPrivateMembers) {
    EXPECT_EQ(parse_canonical(R"({"b":{"_x":1},"a":1.0})"), json({{"a", 1.0}, {"b", {{"_x", 1}}}}));
    struct Case { std::string literal; std::string message; };
    // The nested duplicate shows that the field check reaches every level. 1e999 is valid syntax
    // but overflows a double, so it gets the finite-number message, while the 24-digit integer
    // exceeds 64 bits and counts as not strict. The deep array is refused for its depth, not for
    // failing to be an object.
    const std::vector<Case> cases{
        {"[1]", NOT_OBJECT},
        {"\"x\"", NOT_OBJECT},
        {R"({"_raw_text":"x","a":1})", NOT_OBJECT},
        {R"({"a":1,"a":2})", "Source JSON contains duplicate fields: a"},
        {R"({"a":{"b":[{"a":1,"a":1}]}})", "Source JSON contains duplicate fields: a"},
        {R"({"a":NaN})", "Source JSON numbers must be finite"},
        {R"({"a":1e999})", "Source JSON numbers must be finite"},
        {"{", NOT_STRICT},
        {"", NOT_STRICT},
        {"{\"a\":\"\xFF\"}", NOT_STRICT},
        {"{\"a\":\"\\udc00\"}", NOT_STRICT},
        {"{\"a\":123456789012345678901234}", NOT_STRICT},
        {std::string(1500, '[') + std::string(1500, ']'), NOT_STRICT},
    };
    for (const auto& c : cases) {
        // The cut to 60 characters keeps the 3000-character nested literal out of a failure
        // message.
        EXPECT_EQ(qm::testing::error_text([&] { parse_canonical(c.literal); }), c.message) << c.literal.substr(0, 60);
    }
    EXPECT_EQ(qm::testing::error_text([] { parse_canonical_value(5); }), "Canonical JSON must be a string");
    EXPECT_THROW(parse_canonical("{"), qm::core::ValueError);
    EXPECT_THROW(parse_canonical("[]"), qm::core::ValueError);
    EXPECT_THROW(stable_canonical(json::array()), qm::core::ValueError);
    EXPECT_THROW(bind_canonical(json::object(), "x"), qm::core::ValueError);
    EXPECT_EQ(parse_canonical_value("{\"a\":1}"), json({{"a", 1}}));
}

TEST(BindCanonical, AcceptsOnlyTheSameHandUnderItsOwnDigest) {
    const json hand = {{"a", 1}, {"b", {1, 2}}, {"_raw_text", "source"}};
    // The same members as the hand without its private one, in another order and spacing, so the
    // digest differs from hand_digest(hand).
    const std::string spaced = R"({"b": [1, 2], "a": 1})";
    // A literal from another writer binds to its own SHA-256 and comes back unchanged.
    EXPECT_EQ(bind_canonical(hand, sha256_hex(spaced), spaced), spaced);
    // Without a literal, the canonical text is bound.
    EXPECT_EQ(bind_canonical(hand, hand_digest(hand)), R"({"a":1,"b":[1,2]})");

    const std::string MISMATCH = "Literal canonical JSON does not match the supplied hand";
    struct Case { std::string literal; std::string message; };
    // nlohmann's own == treats 1 and 1.0 as equal, so the refusal of 1.0 needs a stricter
    // comparison than that operator.
    const std::vector<Case> cases{
        {R"({"b": [1, 2], "a": 2})", MISMATCH},
        {R"({"b": [1, 2], "a": 1.0})", MISMATCH},  // an integer and a double differ
        {R"({"b": [2, 1], "a": 1})", MISMATCH},
        {R"({"b": [1, 2], "a": 1, "c": null})", MISMATCH},
        {R"({"b": [1, 2], "a": 1, "_raw_text": "source"})", NOT_OBJECT},
        {R"([1, 2])", NOT_OBJECT},
    };
    for (const auto& c : cases) {
        // Each literal comes with its own correct digest, so the digest check passes and the
        // message must come from the content.
        EXPECT_EQ(qm::testing::error_text([&] { bind_canonical(hand, sha256_hex(c.literal), c.literal); }), c.message)
            << c.literal;
    }
    // Here the literal does match the hand, but the digest is that of the compact spelling.
    EXPECT_EQ(qm::testing::error_text([&] { bind_canonical(hand, sha256_hex(R"({"a":1,"b":[1,2]})"), spaced); }),
              "Literal canonical JSON does not match its SHA256");

    std::string upper = sha256_hex(spaced);
    // The cast to unsigned char is needed because std::toupper is undefined for negative char
    // values.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Besides upper case, the list tries 63 and 65 characters and a right-length string of non-hex
    // letters.
    for (const std::string& digest : {upper, sha256_hex(spaced).substr(1), sha256_hex(spaced) + "0",
                                      std::string(64, 'g'), std::string()}) {
        EXPECT_EQ(qm::testing::error_text([&] { bind_canonical(hand, digest, spaced); }),
                  "Canonical digest must be a lowercase SHA256") << digest;
    }
}
