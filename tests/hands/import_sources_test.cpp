/*
 * These tests pin down how import_sources checks a source selection and derives a provenance
 * record from it. Small builders make a valid selection, each refusal case spoils one part of it,
 * and the resulting error text is compared whole, so rewording a message breaks the tests. The
 * provenance tests go one step further: provenance_for combines input text with a selection, and
 * its record is fed back through normalize_provenance, which must return it unchanged. The JSON
 * hooks, room check, header matcher and text trimming are tested on their own. The tests share
 * only constants and builders that return fresh values, so they can run in any order.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/hands/import_sources.hpp"
#include "support/error_text.hpp"

using nlohmann::json;
using namespace qm::import_sources;

namespace {

// Both parameters are json rather than strings, so a case can pass null or a number where a name
// belongs. The two versions are fixed at 1; a case about versions has to overwrite them
// afterwards.
json format_selection(const json& format, const json& room) {
    return json{{"schema_version", 1}, {"format", format}, {"format_version", 1}, {"room", room}};
}

// Version 2 differs from version 1 by its fifth field, context, which must hold these four keys. A
// null hero is valid and means that none was declared. Each call builds a new value, so a test may
// edit the result freely.
json native_selection() {
    return json{{"schema_version", 2},
                {"format", "club_native_draw"},
                {"format_version", 1},
                {"room", "Club"},
                {"context", {{"currency", "USD"}, {"unit_scale", 100}, {"time_zone", "Europe/Paris"}, {"hero", nullptr}}}};
}

// The piece may be longer than one byte, which lets a test separate characters from bytes: 160
// copies of the two-byte \xC3\xA9 make 320 bytes but 160 characters.
std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// Expected for a missing or additional field, and also when the selection is not an object at all.
const std::string FOUR_FIELDS = "Source selection requires exactly schema_version, format, format_version and room";
const std::string SCHEMA_VERSION_REFUSAL = "Unsupported source selection schema_version; choose version 1";
const std::string FORMAT_VERSION = "Unsupported history format_version; choose version 1";
const std::string FORMAT = "Choose canonical_json or pokerstars_english_draw; no other room-format adapter is installed";
const std::string ROOM = "Selected source room must be null or a nonempty string up to 160 characters";
const std::string STARS_ROOM =
    "The English PokerStars adapter requires source room PokerStars; other rooms, including Phenom, need their own "
    "verified adapter or correctly labeled canonical JSON";
// NATIVE_SHAPE covers wrong keys, a context that is no object, and a wrong format or version.
// NATIVE_BOUNDS, below, covers values of the right layout whose type, length or characters are not
// accepted.
const std::string NATIVE_SHAPE =
    "Native source selection 2 requires its exact format, room and explicit currency/unit_scale/time_zone/hero context";
const std::string NATIVE_BOUNDS = "Native archives require an explicit exact room and bounded IANA timezone";

// One framed native record of a supported game.
const std::string NATIVE_RECORD =
    "#1: Limit Badugi - 10/20\n2024-03-09 21:07:45\nTable 'T' Seat 1 is the button\n*** SUMMARY * **\nx\n";

}  // namespace

TEST(SourceSelection, NormalisesValidSelections) {
    // Null stands for "nothing selected". It is a valid input and stays null instead of turning
    // into a default object.
    EXPECT_TRUE(normalize_selection(nullptr).is_null());
    const json stars = format_selection("pokerstars_english_draw", "PokerStars");
    EXPECT_EQ(normalize_selection(stars), stars);
    // A null room is accepted for canonical_json, while the PokerStars format refuses it in the
    // next test.
    EXPECT_EQ(normalize_selection(format_selection("canonical_json", nullptr)), format_selection("canonical_json", nullptr));
    // A version-1 room is kept as given, surrounding spaces included.
    EXPECT_EQ(normalize_selection(format_selection("canonical_json", " Club "))["room"], " Club ");
    // Characters, not bytes, are counted.
    EXPECT_EQ(normalize_selection(format_selection("canonical_json", repeat("\xC3\xA9", 160)))["room"], repeat("\xC3\xA9", 160));
}

TEST(SourceSelection, RefusesInvalidSelectionsWithTheirMessages) {
    // The added key is the one version 2 uses, yet a version 1 selection must still refuse it.
    json extra = format_selection("canonical_json", nullptr);
    extra["context"] = json::object();
    json missing = format_selection("canonical_json", nullptr);
    missing.erase("room");
    // Starts from a selection that passes and overwrites one field, so the expected message can
    // only come from that field.
    const auto with = [](const char* field, const json& value) {
        json s = format_selection("canonical_json", "Club");
        s[field] = value;
        return s;
    };
    struct Case { json value; std::string message; };
    // The version cases turn on the stored JSON type: nlohmann compares 1.0 and 1 as equal, so a
    // plain equality test would let the 1.0 case through. The "a\0b" room is built with an
    // explicit length of 3, because a bare literal would stop at the NUL and become the valid room
    // "a". The 161-character rooms sit one past the limit, once with one-byte and once with
    // two-byte characters.
    const std::vector<Case> cases{
        {format_selection("pokerstars_english_draw", "Phenom"), STARS_ROOM},
        {format_selection("pokerstars_english_draw", nullptr), STARS_ROOM},
        {extra, FOUR_FIELDS},
        {missing, FOUR_FIELDS},
        {json::array(), FOUR_FIELDS},
        {"canonical_json", FOUR_FIELDS},
        {with("schema_version", true), SCHEMA_VERSION_REFUSAL},
        {with("schema_version", 1.0), SCHEMA_VERSION_REFUSAL},
        {with("schema_version", "1"), SCHEMA_VERSION_REFUSAL},
        {with("format_version", 2), FORMAT_VERSION},
        {with("format_version", true), FORMAT_VERSION},
        {format_selection("club_native_draw", "Club"), FORMAT},
        {format_selection(nullptr, "Club"), FORMAT},
        {format_selection("canonical_json", repeat("a", 161)), ROOM},
        {format_selection("canonical_json", repeat("\xC3\xA9", 161)), ROOM},
        {format_selection("canonical_json", "   "), ROOM},
        {format_selection("canonical_json", "\xE3\x80\x80"), ROOM},  // ideographic space only
        {format_selection("canonical_json", ""), ROOM},
        {format_selection("canonical_json", std::string("a\0b", 3)), ROOM},
        {format_selection("canonical_json", 5), ROOM},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qm::testing::error_text([&] { normalize_selection(c.value); }), c.message) << c.value.dump();
    }
    // The accepted side of the limit: 160 one-byte characters pass, while 161 are refused above.
    EXPECT_EQ(normalize_selection(format_selection("canonical_json", repeat("a", 160)))["room"].get<std::string>().size(), 160u);
    // The loop compares only message text. These three lines fix the exception type, which callers
    // may catch, for the selection, room and provenance checks.
    EXPECT_THROW(normalize_selection(json::array()), qm::core::ValueError);
    EXPECT_THROW(assert_json_room(json::array(), format_selection("canonical_json", "Club")), qm::core::ValueError);
    EXPECT_THROW(normalize_provenance(json::object()), qm::core::ValueError);
}

TEST(SourceSelection, NativeSelectionsAreCheckedAndRebuilt) {
    // Applies the edit to a fresh native selection and returns the copy, so edits never add up
    // from one case to the next.
    const auto changed = [](auto&& edit) {
        json s = native_selection();
        edit(s);
        return s;
    };
    struct Case { json value; std::string message; };
    // Native rooms are stricter than version 1 rooms: "Club " is refused here, although version 1
    // keeps " Club " as given. Time zones and heroes fail at two levels. A zone of 101 characters
    // breaks the length bound, while "Mars/Olympus" fits it but is not an available name; a hero
    // of 5 has the wrong type, while " me" is a string with a leading space.
    const std::vector<Case> cases{
        {changed([](json& s) { s.erase("context"); }), NATIVE_SHAPE},
        {changed([](json& s) { s["context"]["extra"] = 1; }), NATIVE_SHAPE},
        {changed([](json& s) { s["context"] = json::array(); }), NATIVE_SHAPE},
        {changed([](json& s) { s["format"] = "canonical_json"; }), NATIVE_SHAPE},
        {changed([](json& s) { s["format_version"] = true; }), NATIVE_SHAPE},
        {changed([](json& s) { s["room"] = "Club "; }), NATIVE_BOUNDS},
        {changed([](json& s) { s["room"] = ""; }), NATIVE_BOUNDS},
        {changed([](json& s) { s["room"] = "Cl\xC2\x85ub"; }), NATIVE_BOUNDS},  // U+0085
        {changed([](json& s) { s["room"] = "Cl\x7Fub"; }), NATIVE_BOUNDS},
        {changed([](json& s) { s["context"]["time_zone"] = std::string(101, 'Z'); }), NATIVE_BOUNDS},
        {changed([](json& s) { s["context"]["time_zone"] = ""; }), NATIVE_BOUNDS},
        {changed([](json& s) { s["context"]["hero"] = 5; }), NATIVE_BOUNDS},
        {changed([](json& s) { s["context"]["currency"] = "usd"; }),
         "An explicit source currency/chip label is required"},
        {changed([](json& s) { s["context"]["time_zone"] = "Mars/Olympus"; }),
         "Source timezone must be an explicit available IANA name"},
        {changed([](json& s) { s["context"]["unit_scale"] = 0; }), "An explicit integral source unit scale is required"},
        {changed([](json& s) { s["context"]["hero"] = " me"; }),
         "Optional hero must be an exact nonempty plain account name"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qm::testing::error_text([&] { normalize_selection(c.value); }), c.message) << c.value.dump();
    }
    // The unedited selection must pass unchanged; otherwise the refusals above could come from the
    // builder and not from the edits.
    EXPECT_EQ(normalize_selection(native_selection()), native_selection());
    json with_hero = changed([](json& s) { s["context"]["hero"] = "me"; });
    EXPECT_EQ(normalize_selection(with_hero)["context"]["hero"], "me");
    // A boolean version is not version 2: the version-1 field rule applies.
    EXPECT_EQ(qm::testing::error_text([] {
                  json s = native_selection();
                  // This selection has five fields, so the field rule answers first. The same true
                  // in a four-field selection gives SCHEMA_VERSION_REFUSAL instead.
                  s["schema_version"] = true;
                  normalize_selection(s);
              }),
              FOUR_FIELDS);
}

// Literal digests are used because comparing two computed ones would not notice a change in the
// canonical form that affected both alike.
TEST(SourceSelection, FingerprintIsTheDigestOfTheCanonicalSelection) {
    // A null selection has a fingerprint of its own and is not refused.
    EXPECT_EQ(selection_fingerprint(nullptr), "74234e98afe7498fb5daf1f36ac2d78acc339464f950703b8c019892f982b90b");
    // Two texts hold the same four fields in different orders. json::parse reads each into the
    // default json type, which keeps object keys sorted, so both reach selection_fingerprint as
    // equal values.
    const auto a = qm::core::parse_strict_json_ordered(
        R"({"room":"Club","format_version":1,"format":"canonical_json","schema_version":1})");
    const auto b = qm::core::parse_strict_json_ordered(
        R"({"schema_version":1,"format":"canonical_json","format_version":1,"room":"Club"})");
    EXPECT_EQ(selection_fingerprint(json::parse(a.dump())), selection_fingerprint(json::parse(b.dump())));
    EXPECT_EQ(selection_fingerprint(format_selection("canonical_json", "Club")),
              "90be36c2fa74c73cef5e91cea1297c5093025f3456a18b2707a81c5f04d325aa");
    // The room is part of the digest: choosing "Club" and choosing no room must stay
    // distinguishable.
    EXPECT_NE(selection_fingerprint(format_selection("canonical_json", "Club")),
              selection_fingerprint(format_selection("canonical_json", nullptr)));
    // An invalid selection is refused, not hashed as it stands.
    EXPECT_THROW(selection_fingerprint(json::object()), qm::core::ValueError);
}

TEST(StrictJsonHooks, RefuseDuplicatesAndNonFiniteNumbers) {
    // The pairs arrive as b, then a; the canonical text lists a first, so the order of arrival
    // does not show in the output.
    const json object = strict_json_object({{"b", 1}, {"a", json::array()}});
    EXPECT_EQ(qm::core::canonical_json(object), R"({"a":[],"b":1})");
    // The two values for a differ, so keeping either one would silently lose data. The message
    // names the repeated key, not the one between them.
    EXPECT_EQ(qm::testing::error_text([] { strict_json_object({{"a", 1}, {"b", 2}, {"a", 3}}); }),
              "Source JSON contains duplicate fields: a");
    EXPECT_EQ(strict_json_float("2.5e1"), 25.0);
    // Underflow is accepted: 1e-999 is too small for a double and becomes 0, which is still
    // finite. Only overflow is refused, as the next loop shows.
    EXPECT_EQ(strict_json_float("1e-999"), 0.0);
    // The largest double is about 1.8e308, so both texts overflow to an infinity, one of each
    // sign.
    for (const char* text : {"1e999", "-1e400"}) {
        EXPECT_EQ(qm::testing::error_text([&] { strict_json_float(text); }), "Source JSON numbers must be finite") << text;
    }
    for (const char* name : {"NaN", "Infinity", "-Infinity"}) {
        EXPECT_EQ(qm::testing::error_text([&] { strict_json_constant(name); }), "Source JSON numbers must be finite");
    }
}

TEST(JsonRoom, EveryRecordMustNameTheSelectedRoom) {
    const json club = format_selection("canonical_json", "Club");
    const std::string EMPTY = "JSON must contain a hand or a nonempty array of hands";
    // Records are counted from 1, so a mismatch in the second array element reads "record 2".
    const auto at = [](int record) {
        std::string message = "Canonical source room does not match the selected room at record ";
        message += std::to_string(record);
        message += "; no hands from this input were imported";
        return message;
    };
    struct Case { const char* data; std::string message; };
    // The input may be an array of hands, an object whose "hands" is an array, or a single hand.
    // Only the exact key "hands" makes an object a wrapper: "hands_played" leaves it a single
    // hand. In a wrapper the outer "room" is ignored, so the last case passes. A hand without a
    // room, or an element that is no object, counts as a mismatch, and the comparison respects
    // case and trailing spaces.
    const std::vector<Case> cases{
        {R"([{"room":"Club"},{"room":"Other"}])", at(2)},
        {R"({"hands":[{"room":"Club"},{"room":"Club "}]})", at(2)},
        {R"({"room":"Other"})", at(1)},
        {R"([{"hand_id":"1"}])", at(1)},
        {R"([{"room":"Club"},5])", at(2)},
        {R"([{"room":"club"}])", at(1)},
        {R"([])", EMPTY},
        {R"({"hands":[]})", EMPTY},
        {R"({"hands":{"room":"Club"}})", EMPTY},
        {R"("Club")", EMPTY},
        {R"([{"room":"Club"},{"room":"Club"}])", "(no error)"},
        {R"({"room":"Club","hands_played":1})", "(no error)"},
        {R"({"hands":[{"room":"Club"}],"room":"Other"})", "(no error)"},
    };
    for (const auto& c : cases) {
        const json data = qm::core::parse_strict_json(c.data);
        // error_text gives "(no error)" when nothing is thrown, so accepted and refused inputs can
        // share one table.
        EXPECT_EQ(qm::testing::error_text([&] { assert_json_room(data, club); }), c.message) << c.data;
        // Without a selected room nothing is checked.
        EXPECT_NO_THROW(assert_json_room(data, nullptr)) << c.data;
        // A selection with a null room skips the check entirely: even the empty array, refused for
        // "Club", passes here.
        EXPECT_NO_THROW(assert_json_room(data, format_selection("canonical_json", nullptr))) << c.data;
    }
}

TEST(StarsHeader, MatchesAtTheGivenPosition) {
    struct Case { std::string text; std::size_t pos; std::optional<std::string> id; };
    // The match is tied to pos and does not search ahead: a leading space fails at 0 but matches
    // at 1, and in "abc\nPokerStars..." the header begins at byte 4. The id is whatever stands
    // between # and the colon, line breaks and spaces included, but it must not be empty. A dotted
    // suffix and " Zoom" are alternatives, so ".FR Zoom" does not match, and neither does a
    // doubled space.
    const std::vector<Case> cases{
        {"PokerStars Hand #12345: Triple Draw 2-7", 0, "12345"},
        {"PokerStars Game #9: x", 0, "9"},
        {"PokerStars.FR Hand #7: x", 0, "7"},
        {"PokerStars.\xC3\xA9t\xC3\xA9 Hand #7: x", 0, "7"},  // \w is Unicode
        {"PokerStars Zoom Hand #1: x", 0, "1"},
        {"PokerStars Home Game #1: x", 0, std::nullopt},
        {"PokerStars Hand 1: x", 0, std::nullopt},
        {"PokerStars Hand #: x", 0, std::nullopt},
        {"Pokerstars Hand #1: x", 0, std::nullopt},
        {"PokerStars.FR-x Hand #1: x", 0, std::nullopt},
        {"PokerStars Hand #1 no colon", 0, std::nullopt},
        {" PokerStars Hand #1: x", 0, std::nullopt},
        {" PokerStars Hand #1: x", 1, "1"},
        {"abc\nPokerStars Hand #55: x", 4, "55"},
        {"PokerStars Hand #1\n2: x", 0, "1\n2"},
        {"PokerStars.FR_2 Game #8: x", 0, "8"},
        {"PokerStars. Hand #1: x", 0, std::nullopt},
        {"PokerStars.FR Zoom Hand #1: x", 0, std::nullopt},
        {"PokerStars Zoom Game #3: x", 0, "3"},
        {"PokerStars Zoom  Hand #3: x", 0, std::nullopt},
        {"PokerStarsHand #1: x", 0, std::nullopt},
        {"PokerStars Hand #\xC3\xA9 1: x", 0, "\xC3\xA9 1"},
        {"PokerStars.x\xC3\xA9 Hand #4: x", 0, "4"},
        {"PokerStars Hand #1", 0, std::nullopt},
        {"PokerStars Hand #", 0, std::nullopt},
        {"PokerStars", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto id = match_stars_header(c.text, c.pos);
        // ASSERT ends the test on a mismatch. With EXPECT, an unexpected match would go on to
        // dereference the empty c.id below.
        ASSERT_EQ(id.has_value(), c.id.has_value()) << c.text;
        if (id) {
            EXPECT_EQ(std::string(*id), *c.id) << c.text;
        }
    }
}

TEST(SignificantText, DropsLeadingByteOrderMarksThenWhiteSpace) {
    // Both byte order marks go first, then the white space around the text. The trailing \xC2\xA0
    // is a no-break space, so trimming covers more than ASCII.
    EXPECT_EQ(significant_text("\xEF\xBB\xBF\xEF\xBB\xBF \n {x} \xC2\xA0\n"), "{x}");
    // The order matters: once a space comes first, the byte order mark is no longer leading and
    // stays in the result.
    EXPECT_EQ(significant_text("  \xEF\xBB\xBF{"), "\xEF\xBB\xBF{");
    EXPECT_EQ(significant_text(" \t\n"), "");
}

TEST(Provenance, ResolvesAdapterAndRoomAuthority) {
    const json club = format_selection("canonical_json", "Club");
    const json any_room = format_selection("canonical_json", nullptr);
    const json stars = format_selection("pokerstars_english_draw", "PokerStars");
    struct Case { std::string text; json selection; std::string adapter, authority; };
    // Without a selection the text decides. An opening brace or bracket means canonical JSON, a
    // PokerStars header at the start of a line, after indentation or further down, means the
    // PokerStars adapter, and a header in mid-line counts for nothing. With a selection the text
    // has no say: "hello" still resolves to canonical_json, and "[]" to the PokerStars adapter.
    // For canonical JSON the authority depends on whether a room was named.
    const std::vector<Case> cases{
        {R"({"hands":[]})", nullptr, "canonical_json", "canonical_record"},
        {"\xEF\xBB\xBF \n [1]", nullptr, "canonical_json", "canonical_record"},
        {"junk\nmore\nPokerStars Hand #1: Triple Draw", nullptr, "pokerstars_english_draw", "inferred_from_format"},
        {"  PokerStars Zoom Hand #1: x", nullptr, "pokerstars_english_draw", "inferred_from_format"},
        {"x PokerStars Hand #1: x", nullptr, "unrecognized", "unknown"},
        {"", nullptr, "unrecognized", "unknown"},
        {"hello", club, "canonical_json", "asserted_canonical_room"},
        {"[]", any_room, "canonical_json", "canonical_record"},
        {"[]", stars, "pokerstars_english_draw", "explicit_room"},
    };
    for (const auto& c : cases) {
        const json record = provenance_for(c.text, c.selection);
        const json expected_selection = normalize_selection(c.selection);
        // The expected record is derived from the case: a null selection gives the mode
        // legacy_auto, and only an unrecognized input has adapter version 0.
        const json expected{{"schema_version", 1},
                            {"selection", expected_selection},
                            {"selection_mode", c.selection.is_null() ? "legacy_auto" : "explicit"},
                            {"resolved_adapter", c.adapter},
                            {"adapter_version", c.adapter == "unrecognized" ? 0 : 1},
                            {"room_authority", c.authority}};
        EXPECT_EQ(record, expected) << c.text;
        // Whatever provenance_for produces must be accepted by normalize_provenance without
        // change, so the two have to be altered together.
        EXPECT_EQ(normalize_provenance(record), record) << c.text;
    }
    // A bad selection is reported with the selection's own message, not with a provenance one.
    EXPECT_EQ(qm::testing::error_text([] { provenance_for("x", json::object()); }), FOUR_FIELDS);
}

TEST(Provenance, NativeInputsRecordTheirDeclaredContextAndHeaderSummary) {
    const json record = provenance_for(NATIVE_RECORD, native_selection());
    // Version 2 adds native_summary, counted from the record headers. NATIVE_RECORD holds one
    // Limit Badugi record, so the total of 1 splits into 1 supported and 0 unsupported.
    const json expected = {
        {"schema_version", 2},
        {"selection", native_selection()},
        {"selection_mode", "explicit"},
        {"resolved_adapter", "club_native_draw"},
        {"adapter_version", 1},
        {"room_authority", "declared_archive_context"},
        {"native_summary",
         {{"state", "ready"},
          {"total_records", 1},
          {"supported_records", 1},
          {"unsupported_records", 0},
          {"game_counts", json::array({{{"game", "Limit Badugi"}, {"count", 1}, {"supported", true}}})}}}};
    EXPECT_EQ(record, expected);
    EXPECT_EQ(normalize_provenance(record), record);
    // Text that does not frame still records its provenance, as unavailable.
    EXPECT_EQ(provenance_for("not an archive", native_selection())["native_summary"]["state"], "unavailable");

    const auto changed = [&](const char* field, const json& value) {
        json copy = record;
        copy[field] = value;
        return copy;
    };
    // The total becomes 2 while supported and unsupported still add up to 1, so the summary
    // contradicts itself.
    json bad_summary = record;
    bad_summary["native_summary"]["total_records"] = 2;
    struct Case { json value; std::string message; };
    const std::vector<Case> cases{
        {changed("room_authority", "explicit_room"), "Native provenance requires exact declared import context"},
        {changed("adapter_version", true), "Native provenance requires exact declared import context"},
        {changed("selection", format_selection("canonical_json", nullptr)), "Native provenance requires exact declared import context"},
        {bad_summary, "Native source counts are inconsistent"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qm::testing::error_text([&] { normalize_provenance(c.value); }), c.message) << c.value.dump();
    }
}

TEST(Provenance, RefusesInconsistentRecords) {
    // The base record names a room, so it carries the authority asserted_canonical_room. The cases
    // below each depart from this consistent state.
    const json good = provenance_for("[]", format_selection("canonical_json", "Club"));
    const auto changed = [&](const char* field, const json& value) {
        json record = good;
        record[field] = value;
        return record;
    };
    // native_summary belongs to version 2 alone, so a version 1 record that carries it fails on
    // its field set. The native record below is the reverse: version 2 without that field.
    json extra = good;
    extra["native_summary"] = json::object();
    json native = changed("schema_version", 2);
    struct Case { json value; std::string message; };
    // Several cases use values that are valid elsewhere but do not fit this record.
    // "canonical_record" is right when no room was selected, not for "Club"; "legacy_auto" needs a
    // null selection; "pokerstars_english_draw" is a known adapter, but not the selected one.
    // Versions are again checked by type, so true and 1.0 do not count as 1.
    const std::vector<Case> cases{
        {extra, "Invalid source provenance fields"},
        {json::array(), "Invalid source provenance fields"},
        {changed("schema_version", 3), "Unsupported source provenance version"},
        {changed("schema_version", true), "Unsupported source provenance version"},
        {changed("selection", json::object()), FOUR_FIELDS},
        {changed("resolved_adapter", "phenom"), "Unknown source provenance adapter"},
        {changed("resolved_adapter", 1), "Unknown source provenance adapter"},
        {changed("resolved_adapter", "pokerstars_english_draw"), "Inconsistent source provenance selection/adapter"},
        {changed("selection_mode", "legacy_auto"), "Inconsistent source provenance selection/adapter"},
        {changed("adapter_version", true), "Inconsistent source provenance selection/adapter"},
        {changed("adapter_version", 1.0), "Inconsistent source provenance selection/adapter"},
        {changed("adapter_version", 0), "Inconsistent source provenance selection/adapter"},
        {changed("room_authority", "canonical_record"), "Inconsistent source provenance room authority"},
        {native, "Native provenance requires its exact version 2 fields"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qm::testing::error_text([&] { normalize_provenance(c.value); }), c.message) << c.value.dump();
    }
    // An unrecognised input has adapter version 0 and no selection.
    json unknown = provenance_for("?", nullptr);
    EXPECT_EQ(normalize_provenance(unknown), unknown);
    // Version 1 is right for a recognized adapter but contradicts "unrecognized", which requires
    // 0.
    unknown["adapter_version"] = 1;
    EXPECT_EQ(qm::testing::error_text([&] { normalize_provenance(unknown); }), "Inconsistent source provenance selection/adapter");
}
