// The import of the other inputs: portable hand archives, native club
// archives, schema-2 hands, provisional text, and the inputs refused whole.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "hands/hybrid_hands.hpp"
#include "hands/native_records.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/hands/hand_archive.hpp"
#include "quill_mark/hands/canonical_identity.hpp"
#include "quill_mark/store/store.hpp"
#include "quill_mark/storage/schema/validation_storage.hpp"
#include "storage/hand_fixture.hpp"
#include "support/error_text.hpp"
#include "support/row_count.hpp"
#include "support/stars_hands.hpp"
#include "support/temp_dir.hpp"

using nlohmann::json;
using qm::store::Store;
using qm::testing::error_text;
using qm::testing::TempDir;

namespace {

// Both refusals are compared for equality with the whole text of the raised error, so any change
// of wording in the import has to be repeated here.
constexpr const char* ARCHIVE_REFUSAL =
    "Portable hand archives are manual unreviewed imports; review stored histories separately";
constexpr const char* NATIVE_REFUSAL =
    "Native archives are manual historical imports without HUD ownership or live capture admission";

using qm::testing::row_count;

// One archive part holding the given literals of canonical hands, each with
// an empty source text.
std::string archive_part(const std::vector<std::string>& literals) {
    // The digest is taken over the literal exactly as given, so two spellings of one hand become
    // two records with different digests.
    std::string out(qm::hand_archive::ARCHIVE_PART_PREFIX);
    // Commas go between records only: the first record follows the prefix directly, and an empty
    // list gives the prefix and suffix with nothing between them.
    for (size_t i = 0; i < literals.size(); ++i) {
        const auto record = qm::hand_archive::make_archive_record(literals[i], qm::core::sha256_hex(literals[i]), "");
        if (i) out += ",";
        out += qm::hand_archive::archive_record_text(record);
    }
    return out + std::string(qm::hand_archive::ARCHIVE_PART_SUFFIX);
}

// Passed as the fifth argument of import_text. The currency and unit scale given here are the
// values the test later finds in the stored hand's row, and hero is null because the selection
// names no player.
json native_selection() {
    return {{"schema_version", 2},
            {"format", "club_native_draw"},
            {"format_version", 1},
            {"room", "Club"},
            {"context", {{"currency", "CHIPS"}, {"unit_scale", 1}, {"time_zone", "America/New_York"}, {"hero", nullptr}}}};
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own database
// and the absolute row counts and revisions below hold.
class ImportPaths : public ::testing::Test {
protected:
    TempDir dir;
    // Declared after dir because its path comes from dir. Members are destroyed in reverse order,
    // so the store goes before the directory that holds its file.
    Store store{dir.file("hands.sqlite3"), nullptr, false};
};

TEST_F(ImportPaths, ArchiveHandsKeepTheirLiteralAndArriveOnceFromTwoParts) {
    const json hand = qm::testing::replayable_hand("501");
    // A literal that is not the canonical text but means the same hand.
    const std::string spaced = hand.dump(1);
    // dump(1) put line breaks and one-space indents into the other spelling; the canonical text of
    // the same hand differs from it only as text.
    const std::string compact = qm::canonical_identity::stable_canonical(hand);
    // If the two spellings were equal, the checks below could not tell keeping the literal from
    // rewriting it.
    ASSERT_NE(spaced, compact);

    const auto first = store.import_text(archive_part({spaced}), "quillmark-hands-0001.json");
    EXPECT_EQ(first.imported, 1) << first.errors.dump();
    EXPECT_EQ(*store.db->query_text("SELECT canonical FROM hands"), spaced);
    // The digest column follows the stored literal, not its canonical form, so the two columns
    // still agree with each other.
    EXPECT_EQ(*store.db->query_text("SELECT digest FROM hands"), qm::core::sha256_hex(spaced));
    EXPECT_EQ(*store.db->query_text("SELECT status FROM hands"), "complete");

    // The same hand in another part, spelled canonically: the stored
    // literal means it, so it is the same hand.
    const auto second = store.import_text(archive_part({compact}), "quillmark-hands-0002.json");
    // The two records carry different digests, so equal digests alone cannot make this a
    // duplicate; the meaning of the hands has to be compared.
    EXPECT_EQ(second.imported, 0);
    EXPECT_EQ(second.duplicates, 1) << second.errors.dump();
    EXPECT_EQ(*store.db->query_text("SELECT canonical FROM hands"), spaced);
    // The first import raised the revision from 0 to 1, and an import that brings only duplicates
    // leaves it there.
    EXPECT_EQ(store.revision, 1);

    // Archives are manual imports only.
    EXPECT_EQ(error_text([&] { store.import_text(archive_part({compact}), "part.json", true); }), ARCHIVE_REFUSAL);
    // The two accepted calls each left a row, even the one that stored nothing new, while the
    // refused third call left none.
    EXPECT_EQ(row_count(store, "SELECT COUNT(*) FROM imports"), 2);
}

TEST_F(ImportPaths, NativeClubArchiveCountsUnsupportedGames) {
    const std::string razz = "#1003: Razz - 1/2\na\nb\n*** SUMMARY * **\nx\n";
    const std::string refused = "#1002: Limit Badugi - 10/20\n2024-03-09 21:07:45\nno table\n*** SUMMARY * **\nx\n";
    // The records stand in the order 1001, 1002, 1003: one that imports, one that is invalid and
    // one of an unsupported game.
    const std::string text = qm::testing::TRIPLE + "\n" + refused + "\n" + razz;
    const auto result = store.import_text(text, "club.txt", false, nullptr, native_selection());
    EXPECT_EQ(result.imported, 1) << result.errors.dump();
    EXPECT_EQ(result.unsupported, 1);
    EXPECT_EQ(result.invalid, 1);
    // The unsupported hand is only counted. It gets no entry among the errors, which hold the
    // invalid hand alone.
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_EQ(result.errors[0]["hand_id"], "1002");
    // The index counts records from zero, so the second record of the text has index 1.
    EXPECT_EQ(result.errors[0]["index"], 1);
    EXPECT_EQ(result.source_provenance["schema_version"], 2);
    EXPECT_EQ(result.source_provenance["native_summary"]["unsupported_records"], 1);
    EXPECT_EQ(result.to_json()["unsupported"], 1);

    auto row = store.db->prepare("SELECT room, hand_id, status, currency, unit_scale, raw_text FROM hands");
    ASSERT_TRUE(row.step());
    EXPECT_EQ(row.column_text(0), "Club");
    EXPECT_EQ(row.column_text(1), "1001");
    EXPECT_EQ(row.column_text(2), "complete");
    EXPECT_EQ(row.column_text(3), "CHIPS");
    EXPECT_EQ(row.column_int64(4), 1);
    // The line break joined on after the first record is stored as part of that record's raw text.
    EXPECT_EQ(row.column_text(5), qm::testing::TRIPLE + "\n");
    EXPECT_EQ(row_count(store, "SELECT COUNT(*) FROM hand_native_recorded_stakes"), 1);

    // Native input is refused whole when asked to be provisional, and any
    // other import has no unsupported count.
    EXPECT_EQ(error_text([&] { store.import_text(text, "club.txt", true, nullptr, native_selection()); }),
              NATIVE_REFUSAL);
    // For other imports the key is missing altogether, rather than present with a zero.
    EXPECT_FALSE(store.import_text(qm::testing::stars_fold_hand("9")).to_json().contains("unsupported"));
}

TEST_F(ImportPaths, SchemaTwoHandImportsWithItsHybridValidation) {
    hybrid_hands::Hand h("drawmaha_high.barge.qm1");
    h.opening().board(1, {"As", "Kd", "7c"});
    h.pay("bet", 1, "Bob", 2).act("fold", 1, "Ann").collect(1, "Bob", 6);
    const auto result = store.import_text(h.hand.dump(), "hybrid.json");
    EXPECT_EQ(result.imported, 1) << result.errors.dump();
    auto row = store.db->prepare("SELECT status, family, ruleset_id, variant FROM hands");
    ASSERT_TRUE(row.step());
    EXPECT_EQ(row.column_text(0), "complete");
    EXPECT_EQ(row.column_text(1), "draw_community");
    EXPECT_EQ(row.column_text(2), "drawmaha_high.barge.qm1");
    EXPECT_EQ(row_count(store, "SELECT COUNT(*) FROM hand_summaries"), 1);
    EXPECT_EQ(row_count(store, "SELECT COUNT(*) FROM hand_rosters"), 2);
    // Hybrid decisions have betting and draw rounds but no draw-game phase.
    EXPECT_GT(row_count(store, "SELECT COUNT(*) FROM decision_facts"), 0);
    // The check above proves that decision rows exist, so a zero here means that their phase is
    // null and not that the table is empty.
    EXPECT_EQ(row_count(store, "SELECT COUNT(*) FROM decision_facts WHERE phase IS NOT NULL"), 0);
    // This call gives no file name, and the hand is still recognised as the one already stored.
    EXPECT_EQ(store.import_text(h.hand.dump()).duplicates, 1);
}

TEST_F(ImportPaths, ProvisionalTextIsStoredPendingWithTheBoundaryWarning) {
    const auto result = store.import_text(qm::testing::stars_fold_hand("601"), "open.txt", true);
    EXPECT_EQ(result.imported, 1);
    // A pending hand counts as imported too, so one hand raises both numbers to 1.
    EXPECT_EQ(result.pending, 1) << result.errors.dump();
    EXPECT_EQ(*store.db->query_text("SELECT status FROM hands"), "pending");
    EXPECT_EQ(*store.db->query_text("SELECT provisional FROM import_job_intents"), "1");
    auto stored = store.db->prepare("SELECT validation FROM hands");
    ASSERT_TRUE(stored.step());
    const json validation = qm::validation_storage::loads(stored.column_value(0));
    // Only the last warning is compared, so the validation may put others before it.
    EXPECT_EQ(validation["warnings"].back(),
              "Capture is waiting for the end-of-hand record boundary; results and statistics exclude this hand.");
    // The select has returned its row but has not been run to its end; the reset ends that read
    // before the next import writes through the same connection.
    stored.reset();
    // The finished text later completes it.
    EXPECT_EQ(store.import_text(qm::testing::stars_fold_hand("601")).imported, 1);
    // The finished text counted as imported and not as a duplicate, because the hand stored under
    // that id was still pending.
    EXPECT_EQ(*store.db->query_text("SELECT status FROM hands"), "complete");
}

TEST_F(ImportPaths, InputsRefusedWholeLeaveNoJob) {
    const std::string text = qm::testing::stars_fold_hand("701");
    const json ticket = {{"schema_version", 1}, {"source_review_id", "r"}, {"source_review_version", 1}};
    // The calls capture the store, text and ticket by reference, which is sound because they run
    // before this test body ends.
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string message;
    };
    // The later arguments of import_text are, in order, the provisional flag, capture source,
    // source selection, review ticket and watched root. Each case leaves the ones it does not need
    // false or null, so that one input causes the refusal.
    const std::vector<Case> cases = {
        {"inexact capture source", [&] { store.import_text(text, "a.txt", false, json{{"path_key", "/a.txt"}}); },
         "Capture source must contain the exact internal reader context"},
        {"capture root alone", [&] { store.import_text(text, "a.txt", false, nullptr, nullptr, nullptr, "/w"); },
         "A watched ownership root requires an admitted capture callback"},
        {"review ticket", [&] { store.import_text(text, "a.txt", false, nullptr, nullptr, ticket); },
         "Provide an exact version 1 source review ticket"},
        {"bad selection",
         [&] {
             // The format and the room disagree: a PokerStars format is chosen for hands labelled
             // with another room.
             store.import_text(text, "a.txt", false, nullptr,
                               json{{"schema_version", 1}, {"format", "pokerstars_english_draw"},
                                    {"format_version", 1}, {"room", "Phenom"}});
         },
         "The English PokerStars adapter requires source room PokerStars; other rooms, including Phenom, need their "
         "own verified adapter or correctly labeled canonical JSON"},
    };
    // All cases run against the same store, so the counts after the loop cover every refusal
    // together.
    for (const auto& c : cases) EXPECT_EQ(error_text(c.call), c.message) << c.name;
    // A single bad hand is counted as invalid while its import goes on, but these calls fail as a
    // whole and leave neither an import row nor a source row.
    EXPECT_EQ(row_count(store, "SELECT COUNT(*) FROM imports"), 0);
    EXPECT_EQ(row_count(store, "SELECT COUNT(*) FROM sources"), 0);
    EXPECT_EQ(store.revision, 0);
}

}  // namespace
