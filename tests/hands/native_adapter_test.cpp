/*
 * These tests follow a native archive through club_native_adapter, from splitting the text into
 * records, through counting their headers, to parsing them into import items. Small builders write
 * synthetic archives of a chosen size, so limits can be met exactly and then passed by one.
 * Splitting and parsing throw on text that cannot be framed, whereas header_summary reports the
 * same trouble as an "unavailable" state. Summaries are also altered field by field to show what
 * normalize_summary refuses.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "hands/error_of.hpp"
#include "hands/native_records.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/hands/club_native_adapter.hpp"
#include "quill_mark/hands/canonical_identity.hpp"

namespace {

using nlohmann::json;
using namespace qm::club_native_adapter;
using qm::testing::error_of;
using qm::testing::TRIPLE;

const std::string LIMIT_MESSAGE =
    "Native archive exceeds 10000 records or 128 distinct game labels; split the original input explicitly";

// The hero is null unless a test passes one, so the default selection declares none.
json selection(json hero = nullptr) {
    return {{"schema_version", 2},
            {"format", "club_native_draw"},
            {"format_version", 1},
            {"room", "Club"},
            {"context", {{"currency", "CHIPS"}, {"unit_scale", 1}, {"time_zone", "America/New_York"}, {"hero", hero}}}};
}

// A record that frames but is never parsed here.
std::string framed(int id, const std::string& game) {
    // This text has just enough structure to be split: a numbered header, two filler lines, the
    // summary marker and a closing blank line.
    return "#" + std::to_string(id) + ": " + game + " - 1/2\na\nb\n*** SUMMARY * **\nx\n\n";
}

// Labels repeat through the modulus: archive(10000, 128) cycles from "Game 0" to "Game 127", so
// record and label counts can be set separately.
std::string archive(int records, int labels) {
    std::string out;
    for (int i = 0; i < records; ++i) out += framed(i, "Game " + std::to_string(i % labels));
    return out;
}

TEST(NativeAdapter, BoundsRecordsAndLabels) {
    // Both limits are inclusive and are reached here together. Each of the next two lines passes
    // only one of them: 10001 records with a single label, then 129 records with 129 labels.
    EXPECT_EQ(records(archive(10000, 128)).size(), 10000u);
    EXPECT_EQ(error_of([] { records(archive(10001, 1)); }), LIMIT_MESSAGE);
    EXPECT_EQ(error_of([] { records(archive(129, 129)); }), LIMIT_MESSAGE);
    const std::string plain = "Native archive game labels require 1\u2013300 plain characters";
    // A tab, DEL and the two-byte control character U+009F: control characters outside ASCII are
    // refused as well.
    for (const std::string label : {"Ga\tme", "Ga\x7Fme", "Ga\xC2\x9Fme"}) {
        EXPECT_EQ(error_of([&] { records(framed(1, label)); }), plain) << label;
    }
    EXPECT_EQ(error_of([] { records("x"); }), "<authored>: unreceipted preamble or missing first header");
}

TEST(NativeAdapter, SummarisesHeadersOnly) {
    // Razz appears twice and is merged into one row with count 2. Rows come out sorted by label,
    // so Limit Badugi leads although it was second in the input.
    const std::string input = framed(1, "Razz") + framed(2, "Limit Badugi") + framed(3, "Razz");
    const json summary = header_summary(input);
    EXPECT_EQ(summary, json::parse(R"({"state":"ready","total_records":3,"supported_records":1,"unsupported_records":2,
        "game_counts":[{"game":"Limit Badugi","count":1,"supported":true},{"game":"Razz","count":2,"supported":false}]})"));
    EXPECT_EQ(normalize_summary(summary), summary);
    // records() throws for this same archive. The summary instead gives null counts and no rows,
    // so no partial count can pass for a complete one.
    EXPECT_EQ(header_summary(archive(10001, 1)),
              json::parse(R"({"state":"unavailable","total_records":null,"supported_records":null,
                              "unsupported_records":null,"game_counts":[]})"));
    EXPECT_EQ(normalize_summary(header_summary("")), header_summary("junk"));
}

TEST(NativeAdapter, ChecksStoredSummaries) {
    const json ready = json::parse(R"({"state":"ready","total_records":3,"supported_records":1,"unsupported_records":2,
        "game_counts":[{"game":"Razz","count":2,"supported":false},{"game":"Limit Badugi","count":1,"supported":true}]})");
    // Unsorted rows come back sorted.
    EXPECT_EQ(normalize_summary(ready)["game_counts"][0]["game"], "Limit Badugi");
    // A JSON pointer reaches nested values, such as "/game_counts/0/count", which the plain field
    // names of a flat helper could not.
    const auto changed = [&](const std::string& pointer, json value) {
        json copy = ready;
        copy[json::json_pointer(pointer)] = std::move(value);
        return copy;
    };
    json extra = ready;
    extra["more"] = 1;
    json unavailable = header_summary("junk");
    unavailable["total_records"] = 1;
    struct Case {
        json value;
        std::string message;
    };
    // The counts have to agree on two levels. The total must equal supported plus unsupported, so
    // 4 against 1 + 2 fails. The rows must add up too: lowering Razz from 2 to 1 leaves each row
    // valid, but they no longer reconcile with the totals.
    const std::vector<Case> cases = {
        {extra, "Native source summary requires its exact bounded fields"},
        {json::array(), "Native source summary requires its exact bounded fields"},
        {unavailable, "Unavailable native source boundaries cannot assert record counts"},
        {changed("/state", "partial"), "Unsupported native source boundary state"},
        {changed("/total_records", 0), "Native source counts are inconsistent"},
        {changed("/total_records", 4), "Native source counts are inconsistent"},
        {changed("/supported_records", true), "Native source counts are inconsistent"},
        {changed("/unsupported_records", 10001), "Native source counts are inconsistent"},
        {changed("/game_counts", json::array()), "Native source game counts are bounded"},
        {changed("/game_counts/1/game", "Razz"), "Native source game counts require unique exact labels and consistent support"},
        {changed("/game_counts/1/supported", false), "Native source game counts require unique exact labels and consistent support"},
        {changed("/game_counts/0/count", 0), "Native source game counts require unique exact labels and consistent support"},
        {changed("/game_counts/0/game", "Ra\tzz"), "Native source game counts require unique exact labels and consistent support"},
        {changed("/game_counts/0/count", 1), "Native source game counts do not reconcile"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { normalize_summary(c.value); }), c.message) << c.value.dump();
}

TEST(NativeAdapter, ParsesEachRecordIntoItsImportItem) {
    // Header and date are in order, but the table line is not, so this record frames correctly and
    // fails only when parsed.
    const std::string refused = "#1002: Limit Badugi - 10/20\n2024-03-09 21:07:45\nno table\n*** SUMMARY * **\nx\n";
    const std::string other = framed(1003, "Razz");
    const std::string first = TRIPLE + "\n";
    const std::string input = first + refused + "\n" + other;
    // One item comes back per record, in input order. A record that fails or whose game is
    // unsupported takes its own place in the list and does not stop the others.
    const auto items = parse_text(input, selection());
    ASSERT_EQ(items.size(), 3u);

    // get_if yields null when the item holds another alternative. The ASSERT then ends the test
    // before the pointer is used.
    const auto* accepted = std::get_if<qm::hand_archive::ArchiveRecord>(&items[0]);
    ASSERT_NE(accepted, nullptr);
    EXPECT_EQ(accepted->raw_text(), first);
    EXPECT_FALSE(accepted->hand().contains("hero"));  // the inferred hero is not imported
    EXPECT_EQ(accepted->hand()["hand_id"], "1001");
    // The stored JSON and its hash are recomputed here from the hand, so the three must stay in
    // step.
    EXPECT_EQ(accepted->canonical_json(), qm::canonical_identity::stable_canonical(accepted->hand()));
    EXPECT_EQ(accepted->canonical_sha256(), qm::core::sha256_hex(accepted->canonical_json()));

    const auto* error = std::get_if<json>(&items[1]);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ((*error)["parse_error"], "malformed_table: Missing exact table/button declaration");
    EXPECT_EQ((*error)["hand_id"], "1002");

    const auto* skipped = std::get_if<UnsupportedRecord>(&items[2]);
    ASSERT_NE(skipped, nullptr);
    EXPECT_EQ(skipped->hand_id(), "1003");
    EXPECT_EQ(skipped->game(), "Razz");
    EXPECT_EQ(skipped->raw_text(), other);
    EXPECT_EQ(skipped->raw_sha256(), qm::core::sha256_hex(other));
    // The offsets are byte positions in the whole input, with the end exclusive. This record is
    // last, so it starts its own length before the end of the input.
    EXPECT_EQ(skipped->source_start(), input.size() - other.size());
    EXPECT_EQ(skipped->source_end(), input.size());

    // A hero declared in the selection does reach the hand, unlike one merely inferred from the
    // text.
    const auto with_hero = parse_text(TRIPLE, selection("Ann"));
    EXPECT_EQ(std::get<qm::hand_archive::ArchiveRecord>(with_hero[0]).hand()["hero"], "Ann");
    // Text that cannot be framed has no records to attach an error to, so the whole call throws.
    EXPECT_EQ(error_of([] { parse_text("junk", selection()); }), "<authored>: unreceipted preamble or missing first header");
}

}  // namespace
