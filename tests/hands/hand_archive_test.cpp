#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/hands/hand_archive.hpp"
#include "quill_mark/hands/parser.hpp"
#include "quill_mark/hands/canonical_identity.hpp"
#include "support/error_text.hpp"
#include "support/stars_hands.hpp"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using qm::core::sha256_hex;
using qm::hand_archive::ArchiveRecord;
using qm::hand_archive::ExportTag;
using qm::hand_archive::MAX_ARCHIVE_BYTES;
using qm::hand_archive::parse_archive;

// A retained hand: normalised variant, filled phases, "+00:00" offset.
json stored_hand(const std::string& hand_id = "501", const std::string& room = "Club") {
    return json::parse(R"({"schema_version": 1, "hand_id": ")" + hand_id + R"(", "room": ")" + room + R"(",
        "variant": "deuce_triple", "timestamp": "2024-05-01T12:00:00+00:00", "table_name": "Tëst",
        "betting": "limit", "currency": "USD", "unit_scale": 100, "small_blind": 5, "big_blind": 10,
        "button_seat": 1, "players": [{"name": "a", "seat": 1, "stack": 1000}, {"name": "b", "seat": 2, "stack": 1000}],
        "events": [{"kind": "post", "actor": "a", "amount": 5, "post_type": "small blind", "phase": 0},
                   {"kind": "phase", "phase": 1}, {"kind": "check", "actor": "a", "phase": 1}],
        "complete": false})");
}

// The same hand as a user first supplied it: a label, no phases after the
// explicit phase event, a "Z" timestamp and a complete summary.
std::string json_source(const std::string& hand_id = "501", const std::string& table = "Tëst",
                        const std::string& timestamp = "2024-05-01T12:00:00Z", bool complete = true) {
    return R"({"schema_version": 1, "hand_id": ")" + hand_id + R"(", "room": "Club", "variant": "Triple Draw 2-7 Lowball",
        "timestamp": ")" + timestamp + R"(", "table_name": ")" + table + R"(", "betting": "limit", "currency": "USD",
        "unit_scale": 100, "small_blind": 5, "big_blind": 10, "button_seat": 1,
        "players": [{"name": "a", "seat": 1, "stack": 1000}, {"name": "b", "seat": 2, "stack": 1000}],
        "events": [{"kind": "post", "actor": "a", "amount": 5, "post_type": "small blind"},
                   {"kind": "phase", "phase": 1}, {"kind": "check", "actor": "a"}],
        "complete": )" + (complete ? "true" : "false") + "}";
}

std::string literal_of(const json& hand) { return qm::canonical_identity::stable_canonical(hand); }

ordered_json record_object(const std::string& literal, const std::string& raw_text) {
    ordered_json record = ordered_json::object();
    record["canonical_json"] = literal;
    record["canonical_sha256"] = sha256_hex(literal);
    record["raw_text"] = raw_text;
    record["raw_sha256"] = sha256_hex(raw_text);
    return record;
}

ordered_json record_object(const json& hand, const std::string& raw_text) {
    return record_object(literal_of(hand), raw_text);
}

std::string part_text(const std::vector<ordered_json>& records) {
    std::string text(qm::hand_archive::ARCHIVE_PART_PREFIX);
    for (size_t i = 0; i < records.size(); ++i) {
        if (i) text += ',';
        text += qm::parser::json_text(records[i], {.compact = true});
    }
    return text + std::string(qm::hand_archive::ARCHIVE_PART_SUFFIX);
}

std::string part_refusal(const std::string& text, const json& selection = nullptr) {
    return qm::testing::error_text([&] { parse_archive(text, selection); });
}

std::string record_refusal(const ordered_json& record) { return part_refusal(part_text({record})); }

const json CANONICAL_CLUB = {{"schema_version", 1}, {"format", "canonical_json"}, {"format_version", 1}, {"room", "Club"}};

TEST(ExportTags, Discriminants) {
    struct Case {
        std::string document;
        ExportTag tag;
        std::string message;
    };
    const std::string unsupported = "Unsupported hand export format/version; use a matching Quillmark version";
    const std::vector<Case> cases{
        {R"([1])", ExportTag::none, ""},
        {R"({"hands": []})", ExportTag::none, ""},
        {R"({"export_format": "quillmark.hand_archive", "export_format_version": 1, "schema_version": 1})",
         ExportTag::archive, ""},
        {R"({"export_format": "quillmark.canonical_bundle", "export_format_version": 1, "schema_version": 1, "hands": 0})",
         ExportTag::canonical_bundle, ""},
        {R"({"export_format": "quillmark.canonical_bundle", "export_format_version": 1, "schema_version": 1})",
         ExportTag::none, "Canonical bundle version 1 requires hands"},
        {R"({"export_format_version": 1})", ExportTag::none, unsupported},
        {R"({"export_format": "quillmark.hand_archive", "export_format_version": 2, "schema_version": 1})",
         ExportTag::none, unsupported},
        {R"({"export_format": "quillmark.hand_archive", "export_format_version": true, "schema_version": 1})",
         ExportTag::none, unsupported},
        {R"({"export_format": "quillmark.hand_archive", "export_format_version": 1, "schema_version": 1.0})",
         ExportTag::none, unsupported},
        {R"({"export_format": "quillmark.hand_archive_index", "export_format_version": 1, "schema_version": 1})",
         ExportTag::none, unsupported},
    };
    for (const auto& c : cases) {
        const json value = json::parse(c.document);
        if (c.message.empty()) {
            EXPECT_EQ(qm::hand_archive::validate_export_discriminants(value), c.tag) << c.document;
            EXPECT_EQ(qm::hand_archive::validate_export_discriminants(ordered_json::parse(c.document)), c.tag);
        } else {
            EXPECT_EQ(qm::testing::error_text([&] { qm::hand_archive::validate_export_discriminants(value); }),
                      c.message)
                << c.document;
        }
    }
    EXPECT_TRUE(qm::hand_archive::is_archive_document(json::parse(R"({"export_format": "quillmark.hand_archive", "x": 1})")));
    EXPECT_FALSE(qm::hand_archive::is_archive_document(json::parse(R"({"export_format": "quillmark.hand_archive_index"})")));
    EXPECT_FALSE(qm::hand_archive::is_archive_document(json::parse(R"(["quillmark.hand_archive"])")));
}

TEST(ParseArchive, EmptyPartIsValid) {
    EXPECT_TRUE(parse_archive(part_text({})).empty());
    EXPECT_TRUE(parse_archive("\xEF\xBB\xBF\n" + part_text({}) + "\n", CANONICAL_CLUB).empty());
}

TEST(ParseArchive, ByteLimitCountsTheTextAsReceived) {
    const std::string part = part_text({record_object(stored_hand(), json_source())});
    const std::string exact = part + std::string(MAX_ARCHIVE_BYTES - part.size(), ' ');
    ASSERT_EQ(exact.size(), MAX_ARCHIVE_BYTES);
    EXPECT_EQ(parse_archive(exact).size(), 1u);
    const std::string limit = "Hand archive part exceeds the 7 MiB UTF-8 limit";
    EXPECT_EQ(part_refusal(exact + "\n"), limit);
    EXPECT_EQ(part_refusal("\xEF\xBB\xBF" + exact.substr(0, exact.size() - 2)), limit);
    // Through the JSON path the limit still counts the bytes as received.
    EXPECT_EQ(qm::parser::parse_text(exact).size(), 1u);
    EXPECT_EQ(qm::testing::error_text([&] { qm::parser::parse_text(exact + "\n"); }), limit);
}

TEST(ParseArchive, EnvelopeRefusals) {
    const std::string prefix = R"({"schema_version": 1, "export_format": "quillmark.hand_archive", "export_format_version": )";
    struct Case {
        std::string text;
        std::string message;
    };
    const std::vector<Case> cases{
        {prefix + R"(1, "records": [], "note": 1})", "Hand archive requires its exact version 1 envelope fields"},
        {prefix + R"(1})", "Hand archive requires its exact version 1 envelope fields"},
        {R"({"records": []})", "Hand archive requires its exact version 1 envelope fields"},
        {R"({"export_format": "quillmark.canonical_bundle", "export_format_version": 1, "schema_version": 1, "hands": []})",
         "Hand archive requires its exact version 1 envelope fields"},
        {prefix + R"(2, "records": []})", "Unsupported hand export format/version; use a matching Quillmark version"},
        {prefix + R"(1, "records": {}})", "Hand archive records must be an array"},
        {prefix + R"(1, "records": [], "records": []})", "Source JSON contains duplicate fields: records"},
        {std::string(1200, '[') + std::string(1200, ']'), "Hand archive JSON nesting is too deep"},
        {"\xFF" + part_text({}), "Hand archive must be valid UTF-8 text"},
    };
    for (const auto& c : cases) EXPECT_EQ(part_refusal(c.text), c.message) << c.text.substr(0, 90);

    const json stars = {{"schema_version", 1}, {"format", "pokerstars_english_draw"}, {"format_version", 1},
                        {"room", "PokerStars"}};
    EXPECT_EQ(part_refusal(part_text({}), stars), "A hand archive requires the canonical JSON source container");
}

TEST(ParseArchive, RecordRefusals) {
    const json hand = stored_hand();
    const std::string source = json_source();
    auto with = [&](const std::string& member, const json& value) {
        ordered_json record = record_object(hand, source);
        record[member] = value;
        return record;
    };
    ordered_json missing = record_object(hand, source);
    missing.erase("raw_sha256");
    ordered_json extra = record_object(hand, source);
    extra["note"] = "x";
    json unsupported_schema = hand;
    unsupported_schema["schema_version"] = 3;
    json parser_error = hand;
    parser_error["parse_error"] = "x";
    std::string upper_digest = sha256_hex(literal_of(hand));
    for (auto& c : upper_digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    json other_table = hand;
    other_table["table_name"] = "Other";

    struct Case {
        std::string name;
        ordered_json record;
        std::string message;
    };
    const std::vector<Case> cases{
        {"missing member", missing, "Archive record 1 requires exact canonical/source fields"},
        {"extra member", extra, "Archive record 1 requires exact canonical/source fields"},
        {"not an object", ordered_json::array(), "Archive record 1 requires exact canonical/source fields"},
        {"source hash case", with("raw_sha256", upper_digest), "Original source hash must be a lowercase SHA256"},
        {"source hash type", with("raw_sha256", 5), "Original source hash must be a lowercase SHA256"},
        {"source type", with("raw_text", 5), "Original hand source must be text"},
        {"source hash", with("raw_text", source + " "), "Archive record 1 original source hash does not match"},
        {"literal type", with("canonical_json", 5), "Canonical JSON must be a string"},
        {"literal private", record_object(std::string(R"({"_raw_text": "x", "schema_version": 1})"), ""),
         "Canonical JSON must be an object without private override fields"},
        {"schema", record_object(unsupported_schema, ""), "Archive canonical hand schema must be supported version 1 or 2"},
        {"parse error", record_object(parser_error, ""), "A parser error is not a canonical hand record"},
        {"digest case", with("canonical_sha256", upper_digest), "Canonical digest must be a lowercase SHA256"},
        {"digest", with("canonical_sha256", sha256_hex("other")), "Literal canonical JSON does not match its SHA256"},
        {"other table", record_object(other_table, source),
         "Original source does not match the full canonical hand semantics"},
        {"other instant", record_object(hand, json_source("501", "Tëst", "2024-05-01T13:00:00Z")),
         "Original source does not match the full canonical hand semantics"},
        {"source archive", record_object(hand, part_text({})),
         "An original per-hand source cannot itself be a hand archive"},
        {"two hands in source", record_object(hand, "[" + source + "," + source + "]"),
         "Recognized original source does not contain one matching canonical hand"},
        {"source parse error", record_object(hand, R"({"hand_id": "501", "variant": "Omaha"})"),
         "Recognized original source does not contain one matching canonical hand"},
        {"unreadable source", record_object(hand, "[1,"), ""},
    };
    for (const auto& c : cases) {
        const std::string message = record_refusal(c.record);
        if (c.message.empty()) {
            EXPECT_TRUE(message.starts_with("Invalid JSON: ")) << c.name << ": " << message;
        } else {
            EXPECT_EQ(message, c.message) << c.name;
        }
    }
}

TEST(ParseArchive, SourceComparisonAllowsTheRetainedForms) {
    const json hand = stored_hand();
    struct Case {
        std::string name;
        std::string source;
    };
    const std::vector<Case> cases{
        {"label, phases, Z and complete source", json_source()},
        {"same instant written with an offset", json_source("501", "Tëst", "2024-05-01T14:00:00+02:00", false)},
        {"text that is neither JSON nor PokerStars", "native record bytes \x01 of any shape"},
        {"no source", ""},
        {"white space only", " \n\t"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(record_refusal(record_object(hand, c.source)), "(no error)") << c.name;
    }
    // A retained complete hand cannot stand behind an unfinished source.
    json complete = hand;
    complete["complete"] = true;
    EXPECT_EQ(record_refusal(record_object(complete, json_source("501", "Tëst", "2024-05-01T12:00:00Z", false))),
              "Original source does not match the full canonical hand semantics");
}

TEST(ParseArchive, KeepsTheLiteralAsReceived) {
    const json hand = stored_hand();
    // Another writer's literal: spaces after every separator.
    const std::string literal = qm::parser::json_text(ordered_json::parse(literal_of(hand)), {}) ;
    ASSERT_NE(literal, literal_of(hand));
    const std::string source = json_source();
    const auto records = parse_archive(part_text({record_object(literal, source)}), CANONICAL_CLUB);
    ASSERT_EQ(records.size(), 1u);
    const ArchiveRecord& record = records[0];
    EXPECT_EQ(record.canonical_json(), literal);
    EXPECT_EQ(record.canonical_sha256(), sha256_hex(literal));
    EXPECT_EQ(record.raw_text(), source);
    EXPECT_EQ(record.raw_sha256(), sha256_hex(source));
    EXPECT_EQ(record.hand(), hand);
    EXPECT_FALSE(record.hand().contains("_raw_text"));

    // The writer's form reads back to the same records.
    const std::string rewritten = std::string(qm::hand_archive::ARCHIVE_PART_PREFIX) +
                                  qm::hand_archive::archive_record_text(record) +
                                  std::string(qm::hand_archive::ARCHIVE_PART_SUFFIX);
    EXPECT_EQ(rewritten, part_text({record_object(literal, source)}));
    const ordered_json object = qm::hand_archive::archive_record_object(record);
    std::vector<std::string> members;
    for (const auto& [name, value] : object.items()) members.push_back(name);
    EXPECT_EQ(members, (std::vector<std::string>{"canonical_json", "canonical_sha256", "raw_text", "raw_sha256"}));

    // A copy is again a verified record with the same identity.
    const ArchiveRecord copy = record;
    EXPECT_EQ(copy.canonical_json(), literal);
    EXPECT_EQ(qm::hand_archive::archive_record_text(copy), qm::hand_archive::archive_record_text(record));
}

TEST(ParseArchive, IdentityRules) {
    const std::string a = json_source("1"), b = json_source("2");
    json no_id = stored_hand("");
    const std::vector<ordered_json> both{record_object(stored_hand("1"), a), record_object(stored_hand("2"), b)};
    EXPECT_EQ(parse_archive(part_text(both)).size(), 2u);
    EXPECT_EQ(part_refusal(part_text({record_object(stored_hand("1"), a), record_object(stored_hand("1"), "")})),
              "Archive contains duplicate or conflicting room/hand identities");
    EXPECT_EQ(part_refusal(part_text({record_object(no_id, "")})),
              "Archive canonical records require their exact room/hand identity");
    EXPECT_EQ(part_refusal(part_text({record_object(stored_hand("1"), a), record_object(stored_hand("2", "Else"), "")}),
                           CANONICAL_CLUB),
              "Canonical source room does not match the selected room at archive record 2");
}

TEST(ParseArchive, CheckRunsAndItsErrorPassesThrough) {
    struct Cancelled {};
    int calls = 0;
    const std::string part = part_text({record_object(stored_hand(), json_source())});
    parse_archive(part, nullptr, [&] { ++calls; });
    EXPECT_GE(calls, 4);
    int budget = 3;
    EXPECT_THROW(parse_archive(part, nullptr, [&] {
                     if (--budget == 0) throw Cancelled{};
                 }),
                 Cancelled);
}

TEST(ParseText, ArchivePartBecomesArchiveRecords) {
    const json hand = stored_hand();
    const std::string literal = literal_of(hand);
    const auto results = qm::parser::parse_text(part_text({record_object(literal, json_source())}), "part.json",
                                                CANONICAL_CLUB);
    ASSERT_EQ(results.size(), 1u);
    const auto* record = std::get_if<ArchiveRecord>(&results[0]);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->canonical_json(), literal);
    EXPECT_EQ(&qm::parser::item_hand(results[0]), &record->hand());
}

TEST(MakeArchiveRecord, VerifiesARetainedHand) {
    const json hand = stored_hand();
    const std::string literal = literal_of(hand);
    const ArchiveRecord record = qm::hand_archive::make_archive_record(literal, sha256_hex(literal), json_source());
    EXPECT_EQ(record.hand(), hand);
    EXPECT_EQ(record.raw_sha256(), sha256_hex(json_source()));
    for (const std::string bad : {"\xC3(", "\xED\xA0\x80", "\xC0\xAF"}) {
        EXPECT_EQ(qm::testing::error_text([&] {
                      qm::hand_archive::make_archive_record(literal, sha256_hex(literal), bad);
                  }),
                  "Original hand source must be valid UTF-8 text");
    }
}

}  // namespace

namespace {

// One trimmed PokerStars block.
const std::string STARS_BLOCK = [] {
    std::string block = qm::testing::stars_fold_hand("1001");
    block.pop_back();
    return block;
}();

// The hand the parser reads from the block, as a store would retain it.
json retained_stars_hand() {
    json hand = std::get<json>(qm::parser::parse_text(STARS_BLOCK).at(0));
    hand.erase("_raw_text");
    return hand;
}

TEST(ParseArchive, PokerStarsSourceMustMeanTheRetainedHand) {
    const json parsed = retained_stars_hand();
    ASSERT_EQ(parsed.at("complete"), true);
    std::string timestamp = parsed.at("timestamp").get<std::string>();
    ASSERT_TRUE(timestamp.ends_with("Z"));

    json unfinished_with_offset = parsed;
    unfinished_with_offset["complete"] = false;
    unfinished_with_offset["timestamp"] = timestamp.substr(0, timestamp.size() - 1) + "+00:00";
    EXPECT_EQ(record_refusal(record_object(unfinished_with_offset, STARS_BLOCK)), "(no error)");
    EXPECT_EQ(record_refusal(record_object(parsed, "\n" + STARS_BLOCK + "\n")), "(no error)");

    json other_table = parsed;
    other_table["table_name"] = "Beta";
    EXPECT_EQ(record_refusal(record_object(other_table, STARS_BLOCK)),
              "Original source does not match the full canonical hand semantics");
    // A source whose one hand fails to parse cannot stand behind a hand.
    EXPECT_EQ(record_refusal(record_object(parsed, STARS_BLOCK + "\np1: juggles the chips")),
              "Recognized original source does not contain one matching canonical hand");
}

}  // namespace
