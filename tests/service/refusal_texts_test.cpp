// The refusals people read, each raised by the code that owns it, with the
// exact text it must carry: numbers set apart from their words ("Choose
// 1..500", "at most 40", "the 16 MiB limit"), and the witness refusal of a
// hand whose stored text is not the one the import bound.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "hud/hud_fixture.hpp"
#include "quill_mark/hands/engine.hpp"
#include "quill_mark/hands/hand_archive.hpp"
#include "quill_mark/hands/import_sources.hpp"
#include "quill_mark/storage/ownership/hud_ownership.hpp"
#include "quill_mark/hud/hud_review.hpp"
#include "quill_mark/storage/ownership/hud_witness.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/statistics/recorded_three_bet.hpp"
#include "quill_mark/hands/canonical_identity.hpp"
#include "support/error_text.hpp"

using nlohmann::json;
using qm::testing::error_text;

namespace {

// A fresh HUD database with one stored hand, for refusals that read one.
struct OneHand {
    qm::testing::HudStorage storage;
    int64_t row = qm::testing::write_stored_hand(storage.db, qm::testing::three_player_hand("71"));
};

std::string archive_with(const std::string& records) {
    return R"({"schema_version": 1, "export_format": "quillmark.hand_archive", "export_format_version": 1, )"
           R"("records": )" +
           records + "}";
}

}  // namespace

TEST(RefusalTexts, NumbersStandApartFromTheirWordsAndWitnessesNameTheRetainedText) {
    const struct {
        std::string expected;
        std::function<std::string()> raise;
    } cases[] = {
        {"Choose 1..500 retained hand IDs",
         [] {
             OneHand s;
             return error_text([&] { qm::hud_review::preview_review(s.storage.db, json::array(), "own_history"); });
         }},
        {"Choose 1..500 unique input text SHA256 values",
         [] {
             OneHand s;
             s.storage.db.exec("BEGIN IMMEDIATE");
             const std::string message = error_text([&] {
                 qm::hud_ownership::resolve_input_sources(s.storage.db, json::array(), "unknown", 0,
                                                          "2026-01-01T00:00:00+00:00");
             });
             s.storage.db.exec("ROLLBACK");
             return message;
         }},
        {"Choose at most 40 unique exact watch roots",
         [] {
             OneHand s;
             return error_text([&] { qm::hud_ownership::watch_source_reviews(s.storage.db, {"/a", "/a"}); });
         }},
        {"Provide an exact version 1 source review ticket",
         [] { return error_text([] { qm::hud_ownership::normalize_ticket(json(1)); }); }},
        {"Selected histories exceed the 16 MiB fingerprint limit; review a smaller selection",
         [] {
             OneHand s;
             int64_t budget = 1;
             return error_text([&] { qm::hud_witness::fingerprint(s.storage.db, s.row, &budget, {}); });
         }},
        {"HUD ownership requires admitted cache format 5",
         [] {
             qm::testing::HudStorage storage;
             storage.db.exec("UPDATE hud_cache_meta SET value='4' WHERE key='format_version'");
             return error_text([&] { qm::hud_eligibility::assert_schema(storage.db, {}, true); });
         }},
        {"Accepted hand must use the retained literal canonical record",
         [] {
             // The import bound another hand's text to the stored row.
             OneHand s;
             const json other = qm::testing::three_player_hand("72");
             s.storage.db.exec("BEGIN");
             const std::string message = error_text([&] {
                 qm::hud_witness::record_import_hand(s.storage.db, 1, 0, s.row, other,
                                                     qm::canonical_identity::hand_digest(other), "raw history",
                                                     "2026-01-01T00:00:00+00:00", {}, std::nullopt, false);
             });
             s.storage.db.exec("ROLLBACK");
             return message;
         }},
        {"Choose recorded 3-bet revision 3",
         [] { return error_text([] { qm::recorded_three_bet::opportunity_anchor("squeeze"); }); }},
        {"date_to must be an ISO 8601 UTC timestamp",
         [] { return error_text([] { qm::query_filters::QueryFilters::parse(json{{"date_to", "yesterday"}}); }); }},
        // Replay errors are stored inside each hand's validation text, so
        // theirs keeps the wording databases already hold.
        {"timestamp must be an ISO8601 UTC timestamp",
         [] {
             json hand = qm::testing::three_player_hand("73");
             hand["timestamp"] = "yesterday";
             const auto errors = qm::engine::validate_hand(hand).errors;
             return errors.empty() ? std::string("(no error)") : errors.front();
         }},
        {"Canonical bundle version 1 requires hands",
         [] {
             return error_text([] {
                 qm::hand_archive::validate_export_discriminants(json::parse(
                     R"({"export_format": "quillmark.canonical_bundle", "export_format_version": 1, "schema_version": 1})"));
             });
         }},
        {"Hand archive requires its exact version 1 envelope fields",
         [] { return error_text([] { qm::hand_archive::parse_archive(R"({"records": []})"); }); }},
        {"Hand archive part exceeds the 7 MiB UTF-8 limit",
         [] {
             const std::string text = archive_with("[]") + std::string(qm::hand_archive::MAX_ARCHIVE_BYTES, ' ');
             return error_text([&] { qm::hand_archive::parse_archive(text); });
         }},
        {"Archive record 1 requires exact canonical/source fields",
         [] { return error_text([] { qm::hand_archive::parse_archive(archive_with("[1]")); }); }},
        {"Native source selection 2 requires its exact format, room and explicit "
         "currency/unit_scale/time_zone/hero context",
         [] {
             const json selection = {
                 {"schema_version", 2}, {"format", "club_native_draw"}, {"format_version", 1}, {"room", "Club"}};
             return error_text([&] { qm::import_sources::normalize_selection(selection); });
         }},
    };
    for (const auto& c : cases) EXPECT_EQ(c.raise(), c.expected);
}
