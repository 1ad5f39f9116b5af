/*
 * Tests how validation text is stored: short or poorly compressible text stays plain, other text
 * becomes a blob with a header and a zlib stream, and decoding must give back the exact text or
 * refuse with a fixed message. The JSON functions are tested on top of that, and so is the audit
 * that reads every stored earlier validation in a database. The helpers build streams and blobs
 * with zlib and a hash directly, so the encoder and decoder are not merely checked against each
 * other.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include <optional>
#include <random>

#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/storage/schema/validation_storage.hpp"
#include "support/error_text.hpp"

using namespace qm::validation_storage;
using qm::core::Blob;
using qm::core::SqlValue;
using qm::testing::error_text;

namespace {

bool is_blob(const SqlValue& value) { return std::holds_alternative<Blob>(value); }
// Throws when the value holds no blob, so tests check is_blob first. The reference points into the
// value and must not outlive it.
const std::string& bytes_of(const SqlValue& value) { return std::get<Blob>(value).bytes; }

// Printable and control ASCII from a fixed generator: compresses poorly.
std::string noisy_ascii(std::size_t size) {
    std::mt19937 generator(7);
    std::string text(size, ' ');
    // Yields 1 to 127: no zero byte, and all ASCII, so the noise is valid UTF-8 and can only be
    // kept as text for reasons of size.
    for (auto& c : text) c = static_cast<char>(1 + generator() % 127);
    return text;
}

std::string zlib_stream(std::string_view raw) {
    // size goes in as the capacity, here zlib's upper bound, and comes back as the length actually
    // written. Without the resize the stream would carry trailing zero bytes.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
              static_cast<uLong>(raw.size()), Z_DEFAULT_COMPRESSION);
    out.resize(size);
    return out;
}

// A blob assembled here, independently of the encoder.
std::string make_blob(std::string_view raw, std::uint64_t declared, std::string_view stream) {
    // The header takes 4 bytes of magic, 1 version byte, 8 length bytes and a 32-byte digest, 45
    // in all. The length is passed separately from the text so that a test can declare a wrong
    // one.
    std::string blob = "QMVS";
    blob.push_back('\x01');
    for (int shift = 56; shift >= 0; shift -= 8) blob.push_back(static_cast<char>((declared >> shift) & 0xFF));
    // The digest covers the uncompressed text, not the stream, so different compressions of one
    // text share the same header.
    const auto digest = qm::core::sha256_bytes(raw);
    blob.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    blob.append(stream);
    return blob;
}

std::string decode_error(std::string bytes) {
    return error_text([&] { decode_text(Blob{std::move(bytes)}); });
}

}  // namespace

TEST(ValidationStorage, EncodesOnlyLargeCompressibleTexts) {
    // The threshold is 1024 bytes: one byte less stays text even though a run of one letter would
    // compress very well.
    EXPECT_FALSE(is_blob(encode_text(std::string(1023, 'a'))));
    EXPECT_TRUE(is_blob(encode_text(std::string(1024, 'a'))));
    // Bytes, not characters, are measured.
    std::string accents;
    // 511 two-byte letters make 1022 bytes. One more "a" gives 1023 and stays text, one more
    // accent gives 1024 and becomes a blob, although both have 512 characters.
    for (int i = 0; i < 511; ++i) accents += "\xC3\xA9";
    EXPECT_FALSE(is_blob(encode_text(accents + "a")));
    EXPECT_TRUE(is_blob(encode_text(accents + "\xC3\xA9")));
    // A blob that would save less than 128 bytes is not worth it.
    const std::string noise = noisy_ascii(1024);
    // Checks the sample itself: stream, header and minimum saving together must exceed the 1024
    // bytes, or the next line would prove nothing.
    ASSERT_GT(zlib_stream(noise).size() + HEADER_SIZE + MIN_NET_SAVING, noise.size());
    EXPECT_EQ(std::get<std::string>(encode_text(noise)), noise);
    // The same kind of noise pays off at 64 KiB: about seven bits per byte are needed, which saves
    // roughly 8 KiB, far more than the header costs.
    EXPECT_TRUE(is_blob(encode_text(noisy_ascii(1 << 16))));
    // Beyond the blob limit a text simply stays TEXT.
    EXPECT_FALSE(is_blob(encode_text(std::string(MAX_BLOB_BYTES + 1, 'a'))));

    EXPECT_EQ(error_text([] { encode_text("ok\xFF"); }), "Validation storage text is not valid UTF-8.");
    // These bytes encode the surrogate U+D800, which UTF-8 forbids even though the bit pattern
    // looks like a three-byte character.
    EXPECT_THROW(encode_text("\xED\xA0\x80"), ValidationStorageError);
}

// Inflates a whole zlib stream with zlib itself; nullopt unless the stream
// ends exactly at the end of its bytes.
std::optional<std::string> zlib_inflate(std::string_view stream, std::size_t size) {
    // The spare byte lets a stream that inflates to one byte too many return its longer text, so
    // the comparison fails visibly.
    std::string out(size + 1, '\0');
    uLongf produced = static_cast<uLongf>(out.size());
    uLong consumed = static_cast<uLong>(stream.size());
    // Both lengths go in as limits and come back as the amounts used. A success with unread bytes
    // left over still counts as a failure, because zlib itself ignores what follows the stream.
    if (uncompress2(reinterpret_cast<Bytef*>(out.data()), &produced, reinterpret_cast<const Bytef*>(stream.data()),
                    &consumed) != Z_OK ||
        consumed != stream.size()) {
        return std::nullopt;
    }
    out.resize(produced);
    return out;
}

TEST(ValidationStorage, BlobLayoutIsTheAgreedFormat) {
    std::string validation_like;
    for (int i = 0; validation_like.size() < 40000; ++i) {
        validation_like += "{\"index\": " + std::to_string(i) + ", \"label\": \"Seat " + std::to_string(i % 6) +
                           ": raises " + std::to_string(i * 37 % 1000) + "\", \"pot\": " + std::to_string(i * 13) +
                           "}, ";
    }
    // Three kinds of input: one long run, repetitive JSON-like text with changing numbers, and
    // noise with little to match.
    for (const std::string& text : {std::string(3000, 'v'), validation_like, noisy_ascii(1 << 16)}) {
        const SqlValue encoded = encode_text(text);
        ASSERT_TRUE(is_blob(encoded));
        const std::string& blob = bytes_of(encoded);
        const std::string_view stream = std::string_view(blob).substr(HEADER_SIZE);
        EXPECT_EQ(blob.substr(0, HEADER_SIZE), make_blob(text, text.size(), "")) << text.size();
        // zlib's header for deflate with a 32 KiB window at the default level.
        EXPECT_EQ(stream.substr(0, 2), "\x78\x9c") << text.size();
        EXPECT_EQ(zlib_inflate(stream, text.size()), text) << text.size();
        // A blob whose stream zlib's own writer made reads back the same.
        EXPECT_EQ(decode_text(Blob{make_blob(text, text.size(), zlib_stream(text))}), text) << text.size();
        EXPECT_EQ(decode_text(encoded), text) << text.size();
    }
    // Declared length 3000 = 0x0BB8, big-endian in bytes 5 to 12.
    EXPECT_EQ(bytes_of(encode_text(std::string(3000, 'v'))).substr(5, 8), std::string("\0\0\0\0\0\0\x0b\xb8", 8));
}

TEST(ValidationStorage, DecodingGivesBackExactlyTheText) {
    std::string mixed = "{\"frames\": [";
    for (int i = 0; i < 400; ++i) mixed += "{\"seat\": " + std::to_string(i % 9) + ", \"name\": \"J\xC3\xBCrgen \xF0\x9F\x98\x80\"}, ";
    mixed += "null]}";
    // The samples lie on both sides of the 1024-byte threshold, so plain text and blobs are both
    // read back, along with the empty string and multibyte characters.
    for (const std::string& text : {std::string(), std::string(1023, 'x'), std::string(1024, 'x'), mixed,
                                    noisy_ascii(5000), std::string("not json at all \x01")}) {
        EXPECT_EQ(decode_text(encode_text(text)), text);
    }
    // TEXT passes through whatever it holds.
    EXPECT_EQ(decode_text(std::string("[broken")), "[broken");
}

TEST(ValidationStorage, RefusesDamagedBlobs) {
    const std::string text(2048, 'q');
    const std::string stream = zlib_stream(text);
    const std::string good = make_blob(text, text.size(), stream);
    // The undamaged blob must decode first; only then does each refusal below follow from its own
    // change.
    ASSERT_EQ(decode_text(Blob{good}), text);
    const auto changed = [&](std::size_t at, char byte) {
        std::string blob = good;
        blob[at] = byte;
        return blob;
    };
    struct Case { std::string blob; std::string message; };
    // Offsets follow the header: byte 3 is magic, byte 4 the version, byte 20 lies in the digest.
    // Cutting 8 bytes removes the 4-byte trailer and some compressed data, so the text comes out
    // short; cutting 4 removes only the trailer, so all 2048 bytes appear but the stream never
    // ends. The last case has a correct length and digest, leaving only the UTF-8 check to fail.
    const std::vector<Case> cases{
        {good.substr(0, 44), "Validation storage blob header is incomplete."},
        {std::string(), "Validation storage blob header is incomplete."},
        {changed(3, 'X'), "Validation storage blob format is unsupported."},
        {changed(4, '\x02'), "Validation storage blob version is unsupported."},
        {make_blob(text, MAX_BLOB_BYTES + 1ull, stream), "Validation storage blob declares an invalid size."},
        {changed(HEADER_SIZE, '\x00'), "Validation storage compressed payload is invalid."},  // zlib header
        {changed(good.size() - 1, static_cast<char>(good.back() ^ 1)),
         "Validation storage compressed payload is invalid."},  // Adler-32 trailer
        {make_blob(text, text.size() - 1, stream), "Validation storage blob length does not match its declaration."},
        {make_blob(text, text.size() + 1, stream), "Validation storage blob length does not match its declaration."},
        {good.substr(0, good.size() - 8), "Validation storage blob length does not match its declaration."},
        {good.substr(0, good.size() - 4), "Validation storage blob payload is incomplete or has trailing data."},
        {good + '\0', "Validation storage blob payload is incomplete or has trailing data."},
        {changed(20, static_cast<char>(good[20] ^ 0x40)), "Validation storage blob checksum does not match."},
        {make_blob("\xFF\xFE", 2, zlib_stream("\xFF\xFE")), "Validation storage blob is not valid UTF-8."},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_error(c.blob), c.message) << c.message;

    // These bytes are no valid header either, so the message shows that the total size is checked
    // before the format.
    EXPECT_EQ(decode_error(std::string(MAX_BLOB_BYTES + 1, 'Q')), "Validation storage blob exceeds its size limit.");
    for (const SqlValue& value : {SqlValue(nullptr), SqlValue(std::int64_t{5}), SqlValue(1.5)}) {
        EXPECT_EQ(error_text([&] { decode_text(value); }), "Validation storage requires text or a versioned blob.");
    }
    EXPECT_THROW(decode_text(Blob{"QMVS"}), ValidationStorageError);
}

TEST(ValidationStorage, ValidationObjectsRoundTrip) {
    const auto ordered = nlohmann::ordered_json::parse(R"({"z": 1, "a": [1.5, null], "name": "\u00e9\ud83d\ude00"})");
    // The ordered type keeps z before a, and characters outside ASCII are written as escapes, the
    // emoji as a surrogate pair.
    EXPECT_EQ(dumps_text(ordered), R"({"z": 1, "a": [1.5, null], "name": "\u00e9\ud83d\ude00"})");
    EXPECT_EQ(std::get<std::string>(dumps(ordered)), dumps_text(ordered));
    nlohmann::json with_nan = {{"b", std::nan("")}, {"a", -std::numeric_limits<double>::infinity()}};
    // The plain json type sorts its members, so a comes first although b was added first.
    // Non-finite numbers are written as words that strict JSON does not allow.
    EXPECT_EQ(dumps_text(with_nan), R"({"a": -Infinity, "b": NaN})");

    nlohmann::json large = {{"frames", nlohmann::json::array()}};
    for (int i = 0; i < 200; ++i) large["frames"].push_back({{"seat", i % 6}, {"stack", 1000 - i}});
    const SqlValue stored = dumps(large);
    ASSERT_TRUE(is_blob(stored));
    EXPECT_EQ(decode_text(stored), dumps_text(large));
    EXPECT_EQ(loads(stored), large);

    // Older texts may repeat members or hold the non-finite words.
    const nlohmann::json old = loads(std::string(R"({"a": 1, "a": 2, "b": NaN, "c": -Infinity})"));
    // Of repeated members the last one wins.
    EXPECT_EQ(old["a"], 2);
    EXPECT_TRUE(std::isnan(old["b"].get<double>()));

    // Anything but an object gives the same message, and so does an integer too large for 64 bits,
    // which is refused instead of being rounded.
    for (const char* text : {"[]", "{bad", "", "\"text\"", "{\"a\": 123456789012345678901234567}"}) {
        EXPECT_EQ(error_text([&] { loads(std::string(text)); }), "Stored validation must be a JSON object.") << text;
    }
    // Extreme nesting has to end in the ordinary error as well.
    EXPECT_EQ(error_text([] { loads(std::string(5000, '[') + std::string(5000, ']')); }),
              "Stored validation must be a JSON object.");
    EXPECT_EQ(error_text([] { dumps(nlohmann::json::array()); }), "Validation serialization requires a JSON object.");
    EXPECT_EQ(error_text([] { dumps(nlohmann::json{{"s", "\xFF"}}); }), "Validation object cannot be serialized as JSON.");
    EXPECT_THROW(loads(std::string("[]")), ValidationStorageError);
}

TEST(ValidationStorageAudit, ReadsEveryPreimageOrRefusesTheDatabase) {
    qm::core::Connection db(":memory:");
    db.exec("CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    const auto audit_error = [&] { return error_text([&] { audit_storage(db); }); };
    const std::string UNAVAILABLE = "Historical validation storage is unavailable; preserve the database.";

    // Without a validation_audits table the audit relies on the schema version. 20 and 26 mean
    // there is nothing to read and return 0; 30, the non-canonical "020", a blob value and a
    // missing meta table are all refused.
    db.exec("INSERT INTO meta VALUES('schema_version', '20')");
    EXPECT_EQ(audit_storage(db), 0);
    db.exec("UPDATE meta SET value = '26'");
    EXPECT_EQ(audit_storage(db), 0);
    db.exec("UPDATE meta SET value = '30'");
    EXPECT_EQ(audit_error(), UNAVAILABLE);
    db.exec("UPDATE meta SET value = '020'");
    EXPECT_EQ(audit_error(), UNAVAILABLE);
    db.exec("UPDATE meta SET value = X'3230'");  // the bytes of "20" as a blob, not text
    EXPECT_EQ(audit_error(), UNAVAILABLE);
    db.exec("DROP TABLE meta");
    EXPECT_EQ(audit_error(), UNAVAILABLE);

    // The name must belong to a real table: a view is refused although it offers the expected
    // column.
    db.exec("CREATE VIEW validation_audits AS SELECT 1 AS validation_before");
    EXPECT_EQ(audit_error(), "Historical validation storage layout is unsupported; preserve the database.");
    db.exec("DROP VIEW validation_audits");

    db.exec("CREATE TABLE validation_audits(id INTEGER PRIMARY KEY, validation_before TEXT NOT NULL)");
    // The meta table is gone by now, yet the audit passes: with the table present, the version is
    // not required.
    EXPECT_EQ(audit_storage(db), 0);
    auto insert = db.prepare("INSERT INTO validation_audits(validation_before) VALUES(?)");
    // The audit decodes the text but does not parse it as JSON.
    insert.bind(1, std::string("not JSON, still fine")).step();
    insert.reset().bind(1, std::get<Blob>(encode_text(std::string(4096, 'z')))).step();
    int checks = 0;
    // The result is the number of rows read. The callback must run several times during the audit,
    // so that a long one can be interrupted.
    EXPECT_EQ(audit_storage(db, [&] { ++checks; }), 2);
    EXPECT_GE(checks, 4);

    // A local type with no base class: whatever the callback throws must reach the caller
    // unchanged, not turned into a storage error.
    struct Cancelled {};
    EXPECT_THROW(audit_storage(db, [] { throw Cancelled{}; }), Cancelled);

    std::string damaged = std::get<Blob>(encode_text(std::string(4096, 'y'))).bytes;
    // Byte 30 lies in the digest, so the stream still inflates in full and only the checksum can
    // fail.
    damaged[30] = static_cast<char>(damaged[30] ^ 1);
    insert.reset().bind(1, Blob{damaged}).step();
    EXPECT_EQ(audit_error(), "Validation storage blob checksum does not match.");
}
