// The upload framer: refusals with their code and byte offset, the spans of
// each container, PokerStars hand boundaries, windows of 64 KiB crossed by
// records and lines, the seal and the re-read of one record.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/hands/hand_archive.hpp"
#include "quill_mark/hands/import_framing.hpp"
#include "tests/support/stars_hands.hpp"

namespace {

using nlohmann::json;
using namespace qm::import_framing;

// The result of one pass: the seal that preflight returns at the end and the spans it handed to
// the callback, in the order they arrived.
struct Framed {
    PreflightSeal seal;
    std::vector<RecordSpan> spans;
};

// A null selection lets the framer work out the format itself. If preflight throws, the spans
// gathered so far are lost with the local result, so a test sees either a full framing or the
// error.
Framed frame(std::string_view text, const json& selection = nullptr, const Check& check = {}) {
    MemoryByteSource source(text);
    Framed out;
    out.seal = preflight(source, selection, [&](const RecordSpan& span) { out.spans.push_back(span); }, check);
    return out;
}

// A null room chooses a format without tying the records to one room.
json selection(const char* format, const json& room) {
    return {{"schema_version", 1}, {"format", format}, {"format_version", 1}, {"room", room}};
}

// Offsets count bytes from zero, not characters, so a three-byte BOM moves what follows by 3.
struct Refusal {
    const char* name;
    std::string input;
    json selection;
    const char* code;
    int64_t offset;
};

TEST(ImportFraming, RefusesWithCodeAndByteOffset) {
    // The shared prefix leaves the document open; "]}" closes it. The expected offset is that last
    // brace.
    const std::string archive = std::string(qm::hand_archive::ARCHIVE_PART_PREFIX) + "]}";
    // The tag comes after the hands here, so the format can be judged only once the root object
    // closes; hence the offset of the last byte.
    const std::string unknown_tag = R"({"hands":[{"a":1}],"export_format":"other"})";
    // Syntax faults point at the place where reading failed: in "[1,]" byte 3 is the bracket that
    // stands where a value should be. Faults in a record's content point at its first byte, so NaN
    // in the first element gives 1. The room mismatch gives 23, since the first record fills bytes
    // 1 to 21 and a comma takes 22. The input of BOMs and white space gives 12, its full length:
    // 3+3+1+1+1+3.
    const std::vector<Refusal> cases = {
        {"only BOMs and white space", "\xEF\xBB\xBF\xEF\xBB\xBF \n\t\xE2\x80\x83", nullptr, "empty_source", 12},
        {"lone 0xFF", "\xFF", nullptr, "utf8", 0},
        {"ends inside a character", "[1] \xE2\x82", nullptr, "utf8", 4},
        {"overlong form", "ab\xC0\xAF", nullptr, "utf8", 2},
        {"empty array", "[]", nullptr, "json_container", 0},
        {"empty hands", R"({"hands": []})", nullptr, "json_container", 10},
        {"hands not an array", R"({"hands": 1})", nullptr, "json_container", 10},
        {"trailing comma", "[1,]", nullptr, "json_syntax", 3},
        {"missing comma", "[1 2]", nullptr, "json_syntax", 3},
        {"unterminated array", "[1, 2", nullptr, "json_syntax", 5},
        {"content after document", "[1] x", nullptr, "json_syntax", 3},
        {"control in string", "[\"a\nb\"]", nullptr, "json_syntax", 3},
        {"bad literal", "[tru]", nullptr, "json_syntax", 4},
        {"mismatched bracket", "[[1}]", nullptr, "json_syntax", 3},
        {"unknown export format", unknown_tag, nullptr, "export_discriminant",
         static_cast<int64_t>(unknown_tag.size()) - 1},
        {"archive part", archive, nullptr, "archive_route", static_cast<int64_t>(archive.size()) - 1},
        {"repeated root key", R"({"a":1,"a":2})", nullptr, "json_document", 7},
        {"NaN in a record", R"([{"a":NaN}])", nullptr, "json_document", 1},
        {"repeated key in a record", R"([{"a":1,"a":2}])", nullptr, "json_document", 1},
        {"repeated key spelled with an escape", R"([{"b":[{"\u0061":1,"a":2}]}])", nullptr, "json_document", 1},
        {"number beyond a double", R"([{"a":1e400}])", nullptr, "json_document", 1},
        {"integer beyond 64 bits", "[123456789012345678901234]", nullptr, "json_document", 1},
        {"leading zero", "[01]", nullptr, "json_syntax", 2},
        {"lone surrogate escape", R"(["\udc00"])", nullptr, "json_syntax", 7},
        {"another room at record 2", R"([{"room":"PokerStars"},{"room":"Other"}])",
         selection("canonical_json", "PokerStars"), "selected_room", 23},
        {"1001 open brackets", std::string(1001, '['), nullptr, "json_depth", 1000},
        {"PokerStars selection on JSON", "{}", selection("pokerstars_english_draw", "PokerStars"), "source_format", 0},
        {"canonical selection on text", "PokerStars Hand #1: x\n", selection("canonical_json", nullptr),
         "json_container", 0},
        {"no header", "\n  Hello\n", nullptr, "source_format", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            frame(c.input, c.selection);
            // Reached only if nothing was thrown; without it a row that frames by mistake would
            // pass unnoticed.
            ADD_FAILURE() << "framed";
        } catch (const FramingError& error) {
            EXPECT_EQ(error.code(), c.code) << error.what();
            EXPECT_EQ(error.offset(), c.offset) << error.what();
            // Callers can show what() as it is, or use text() and offset() apart.
            EXPECT_EQ(std::string(error.what()), error.text() + " (byte " + std::to_string(c.offset) + ")");
        }
    }
}

TEST(ImportFraming, MessagesOfTheEnvelopeAndRecordChecks) {
    // Returns a marker and does not fail when the text frames, so a wrong acceptance shows up in
    // the comparison as "<framed>".
    const auto message = [](std::string_view text, const json& chosen = nullptr) {
        try {
            frame(text, chosen);
        } catch (const FramingError& error) {
            return std::string(error.what());
        }
        return std::string("<framed>");
    };
    EXPECT_EQ(message(R"({"a":1,"a":2})"), "Source JSON contains duplicate fields: a (byte 7)");
    EXPECT_EQ(message(R"([{"room":"PokerStars"},{"room":"Other"}])", selection("canonical_json", "PokerStars")),
              "Canonical source room does not match the selected room at record 2; no hands from this input were "
              "imported (byte 23)");
    EXPECT_EQ(message("[1,]"), "JSON array has a trailing comma or missing value (byte 3)");
    // With nothing but white space the offset is the end of the input.
    EXPECT_EQ(message("  "), "No hand-history text supplied (byte 2)");
    EXPECT_EQ(message(R"({"schema_version":1,"export_format":"quillmark.hand_archive","export_format_version":1,)"
                      R"("records":[]})"),
              "Portable hand archives require the existing manual archive import path and its 7 MiB part limit; no "
              "ordinary hand ranges are authorized (byte 99)");
}

TEST(ImportFraming, JsonContainersFrameTheirRecords) {
    {
        const auto f = frame(" [1]\n");
        EXPECT_EQ(f.seal.container, "array");
        ASSERT_EQ(f.spans.size(), 1u);
        // The span covers the value alone: the 1 in " [1]\n" is byte 2, and the end, 3, is
        // exclusive. The digest is taken over those bytes, without brackets or white space.
        EXPECT_EQ(f.spans[0], (RecordSpan{0, 2, 3, qm::core::sha256_hex("1"), ADAPTER_JSON}));
    }
    {
        // Escapes, exponents and wide objects take the strict reader's road.
        std::string wide = "{";
        // Builds k0 to k99 and leaves the object open; the text added below puts the room behind
        // them and closes it, so the room is the last of 101 keys.
        for (int i = 0; i < 100; ++i) wide += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
        const auto f = frame(R"([{"room":"P\u006fkerStars","x":2.5e3},)" + wide + R"(,"room":"PokerStars"}])",
                             selection("canonical_json", "PokerStars"));
        EXPECT_EQ(f.spans.size(), 2u);
    }
    {
        // A lone object with no hands key is itself the record, so its span is the whole text.
        const auto f = frame("{}");
        EXPECT_EQ(f.seal.container, "single");
        ASSERT_EQ(f.spans.size(), 1u);
        EXPECT_EQ(f.spans[0].start, 0);
        EXPECT_EQ(f.spans[0].end, 2);
    }
    {
        // The array inside "note" must not be taken for the list of hands. White space around the
        // elements stays outside their spans, and a plain string is framed like an object when no
        // selection asks for more.
        const std::string text = R"({"note": {"x": [1]}, "hands": [ {"a":1} , "b" ]})";
        const auto f = frame(text);
        EXPECT_EQ(f.seal.container, "hands");
        ASSERT_EQ(f.spans.size(), 2u);
        EXPECT_EQ(text.substr(f.spans[0].start, f.spans[0].end - f.spans[0].start), R"({"a":1})");
        EXPECT_EQ(text.substr(f.spans[1].start, f.spans[1].end - f.spans[1].start), R"("b")");
        // Ordinals start at 0, whereas the room mismatch message counts records from 1.
        EXPECT_EQ(f.spans[1].ordinal, 1);
    }
    {
        // The export tag changes the container name, but the records are still the elements of
        // "hands", and the selected room is checked against them.
        const auto f = frame(R"({"schema_version":1,"export_format":"quillmark.canonical_bundle",)"
                             R"("export_format_version":1,"hands":[{"room":"X"}]})",
                             selection("canonical_json", "X"));
        EXPECT_EQ(f.seal.container, "canonical_bundle");
        EXPECT_EQ(f.spans.size(), 1u);
    }
}

TEST(ImportFraming, PokerStarsHandsTileTheFile) {
    const std::string first = qm::testing::stars_fold_hand("1");
    // The indented line looks like a hand header but must not start a new hand, since only three
    // spans are expected.
    const std::string second = qm::testing::stars_fold_hand("2", " PokerStars Hand #9: indented\n");
    const std::string third = qm::testing::stars_fold_hand("3");
    // Leading bytes are a BOM of 3, a newline of 1 and a CRLF of 2, which is the 6 in the first
    // span's end.
    const std::string text = "\xEF\xBB\xBF\n\r\n" + first + "\n\n" + second + third;
    const auto f = frame(text, selection("pokerstars_english_draw", "PokerStars"));
    ASSERT_EQ(f.spans.size(), 3u);
    EXPECT_EQ(f.seal.container, "pokerstars_text");
    EXPECT_EQ(f.seal.adapter, ADAPTER_STARS);
    // Blank lines and the BOM belong to a hand and are not dropped: the leading ones go to the
    // first hand, and the two newlines after it also stay with it. The spans therefore cover the
    // file without gaps, and joining them gives back the source.
    EXPECT_EQ(f.spans[0].start, 0);
    EXPECT_EQ(f.spans[0].end, static_cast<int64_t>(6 + first.size() + 2));
    EXPECT_EQ(f.spans[1].end, f.spans[2].start);
    EXPECT_EQ(f.spans[2].end, static_cast<int64_t>(text.size()));
    for (const auto& span : f.spans) {
        EXPECT_EQ(span.sha256, qm::core::sha256_hex(text.substr(span.start, span.end - span.start)));
    }

    // The seal: whole-file digest, the index of compact sorted lines, and its
    // token over the canonical seal.
    std::string index;
    // Written out by hand to pin the exact bytes that are hashed: keys in alphabetical order, no
    // spaces, and a newline after each line, the last included. Any change in that layout changes
    // the index digest.
    for (const auto& span : f.spans) {
        index += R"({"adapter":"pokerstars_english_draw","end":)" + std::to_string(span.end) + R"(,"ordinal":)" +
                 std::to_string(span.ordinal) + R"(,"sha256":")" + span.sha256 + R"(","start":)" +
                 std::to_string(span.start) + "}\n";
    }
    EXPECT_EQ(f.seal.source_sha256, qm::core::sha256_hex(text));
    EXPECT_EQ(f.seal.index_sha256, qm::core::sha256_hex(index));
    EXPECT_EQ(f.seal.record_count, 3);
    // The token depends on every field that to_json gives, so adding or renaming one changes the
    // tokens of unchanged files.
    EXPECT_EQ(f.seal.token(), qm::core::sha256_hex(qm::core::canonical_json(f.seal.to_json())));
    EXPECT_EQ(f.seal.to_json().size(), 10u);
}

// Records and lines that cross 64 KiB windows frame exactly as a plain split
// of the whole text does.
TEST(ImportFraming, WindowsDoNotMoveBoundaries) {
    std::string text;
    std::vector<size_t> starts;
    // The text grows past five read windows. The padding of 0, 37, 74 and so on up to 899 bytes
    // varies the hand lengths, so that headers and line ends fall at different distances from the
    // window edges.
    for (int i = 0; text.size() < 5 * READ_BYTES; ++i) {
        // Taken before the hand is appended, this is the expected start, found without the framer.
        starts.push_back(text.size());
        text += qm::testing::stars_fold_hand(std::to_string(i + 1), std::string(static_cast<size_t>(i * 37 % 900), 'x') + "\n");
    }
    const auto f = frame(text);
    ASSERT_EQ(f.spans.size(), starts.size());
    for (size_t i = 0; i < starts.size(); ++i) {
        // A hand ends where the next one starts, and the last one ends with the text.
        const size_t end = i + 1 < starts.size() ? starts[i + 1] : text.size();
        EXPECT_EQ(f.spans[i].start, static_cast<int64_t>(starts[i]));
        EXPECT_EQ(f.spans[i].end, static_cast<int64_t>(end));
        EXPECT_EQ(f.spans[i].sha256, qm::core::sha256_hex(text.substr(starts[i], end - starts[i])));
    }

    std::string array = "[";
    std::vector<std::string> values;
    // The same idea for json: pads of 0 to 699 bytes shift the records against the windows, and
    // the separator of comma, newline and space must stay outside every span.
    for (int i = 0; array.size() < 3 * READ_BYTES; ++i) {
        values.push_back(R"({"room":"R","n":)" + std::to_string(i) + R"(,"pad":")" + std::string(i % 700, 'y') + "\"}");
        array += (i ? ",\n " : "") + values.back();
    }
    array += "]";
    const auto g = frame(array, selection("canonical_json", "R"));
    ASSERT_EQ(g.spans.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        // Compares the cut-out text and not only offsets, so a span that is off by one byte fails.
        EXPECT_EQ(array.substr(g.spans[i].start, g.spans[i].end - g.spans[i].start), values[i]);
    }
}

TEST(ImportFraming, CheckAndCallbacksEndThePassUnchanged) {
    // Unrelated to any exception type of the library, so it arrives as Stop only if preflight lets
    // foreign exceptions through without wrapping them.
    struct Stop {};
    int calls = 0;
    const std::string text = qm::testing::stars_fold_hand("1") + qm::testing::stars_fold_hand("2");
    // Throwing on the third call needs at least three calls of the check in one pass, even for two
    // short hands.
    EXPECT_THROW(frame(text, nullptr, [&] {
                     if (++calls == 3) throw Stop{};
                 }),
                 Stop);
    MemoryByteSource source(text);
    EXPECT_THROW(preflight(source, nullptr, [](const RecordSpan&) { throw Stop{}; }), Stop);

    // A source that returns short reads.
    struct Short : ByteSource {
        int64_t size() const override { return 10; }
        std::string read_at(int64_t, int64_t) override { return "[1]"; }
    } short_source;
    try {
        preflight(short_source, nullptr, [](const RecordSpan&) {});
        ADD_FAILURE();
    } catch (const FramingError& error) {
        EXPECT_EQ(error.code(), "source_read");
    }
}

TEST(ImportFraming, ReadRecordVerifiesItsDigest) {
    const std::string text = R"([{"a":1},{"b":2}])";
    const auto f = frame(text);
    MemoryByteSource source(text);
    // The record comes back as its raw bytes, found from the span's json form alone.
    EXPECT_EQ(read_record(source, f.spans[1].to_json()), R"({"b":2})");
    std::string changed = text;
    // Byte 12 lies inside the second record, which fills bytes 9 to 15. The length stays the same,
    // so only the digest can reveal the change.
    changed[12] = 'c';
    MemoryByteSource other(changed);
    try {
        read_record(other, f.spans[1].to_json());
        ADD_FAILURE();
    } catch (const FramingError& error) {
        EXPECT_EQ(error.code(), "source_changed");
    }
    json beyond = f.spans[1].to_json();
    // The source has 17 bytes, so the range runs past its end. That is a bad argument and gives a
    // ValueError, not a FramingError about the source.
    beyond["end"] = 99;
    EXPECT_THROW(read_record(source, beyond), qm::core::ValueError);
    json extra = f.spans[1].to_json();
    // The span's json must have exactly the known keys; an extra one is refused and not ignored.
    extra["x"] = 1;
    EXPECT_THROW(read_record(source, extra), qm::core::ValueError);
}

}  // namespace
