// The canonical export bundle: every status in timestamp then row-id order,
// the byte bound with its reserve measured exactly (a bundle that just fits
// is whole, one byte less refuses it whole), and the counts by status.

#include <gtest/gtest.h>

#include "quill_mark/core/json.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/storage/queries/hand_export.hpp"
#include "support/error_text.hpp"

using nlohmann::json;
using qm::testing::error_text;
namespace hand_export = qm::hand_export;

namespace {

// The rows are set so that id order alone gives the wrong answer: ids 2 and 3 share 2024-01-01 and
// id 1 is a day later, so the export must come out as 2, 3, 1. Each status occurs once.
struct Hands {
    qm::core::Connection db{":memory:"};
    Hands() {
        db.exec("CREATE TABLE hands(id INTEGER PRIMARY KEY, canonical TEXT NOT NULL, timestamp TEXT, status TEXT)");
        // Non-ASCII text counts in UTF-8 bytes, as it is sent.
        const char* rows[][4] = {
            {"1", R"({"hand_id":"late","table":"Zoë"})", "2024-01-02T00:00:00+00:00", "complete"},
            {"2", R"({"hand_id":"pending","players":[]})", "2024-01-01T00:00:00+00:00", "pending"},
            {"3", R"({"hand_id":"invalid"})", "2024-01-01T00:00:00+00:00", "invalid"},
        };
        auto insert = db.prepare("INSERT INTO hands VALUES (?1, ?2, ?3, ?4)");
        for (const auto& row : rows) {
            // SQLite refuses new bindings on a statement that has been stepped until it is reset,
            // so the reset comes before the binds of the next row.
            insert.reset().clear_bindings();
            insert.bind(1, static_cast<int64_t>(std::stoll(row[0]))).bind(2, row[1]).bind(3, row[2]).bind(4, row[3]).run();
        }
    }
};

}  // namespace

TEST(HandExport, EveryStatusInTimestampThenIdOrder) {
    Hands h;
    const auto bundle = hand_export::canonical_bundle(h.db, "demo", "2024-05-01T00:00:00+00:00");
    std::vector<std::string> keys;
    // The keys are collected in the order the bundle holds them, so the comparison covers the
    // order of the members as well as their names.
    for (const auto& item : bundle.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "export_format", "export_format_version", "exported_at",
                                              "dataset", "hands"}));
    EXPECT_EQ(bundle["export_format"], "quillmark.canonical_bundle");
    EXPECT_EQ(bundle["dataset"], "demo");
    ASSERT_EQ(bundle["hands"].size(), 3u);
    EXPECT_EQ(bundle["hands"][0]["hand_id"], "pending");
    EXPECT_EQ(bundle["hands"][1]["hand_id"], "invalid");
    EXPECT_EQ(bundle["hands"][2]["hand_id"], "late");

    const auto counts = hand_export::counts(h.db);
    EXPECT_EQ(counts, (nlohmann::ordered_json{
                          {"hand_count", 3}, {"complete_count", 1}, {"pending_count", 1}, {"invalid_count", 1}}));
}

TEST(HandExport, BoundCountsTheSentDocumentAndItsReserve) {
    Hands h;
    const auto whole = hand_export::canonical_bundle(h.db, "user", "2024-05-01T00:00:00+00:00");
    // The size is taken from unsorted, spaced text; compact text would be shorter and put the
    // bound in the wrong place.
    const int64_t sent = static_cast<int64_t>(qm::core::json_text(whole, {.sort_keys = false, .spaced = true}).size());
    // The limit covers the document plus the reserve: for 400 bytes of text, 400 plus the reserve
    // passes and 399 plus the reserve is refused. Dataset and time stay the same in these calls,
    // as both are part of the measured text.
    const int64_t fits = sent + hand_export::CANONICAL_EXPORT_CONTEXT_RESERVE;
    EXPECT_EQ(hand_export::canonical_bundle(h.db, "user", "2024-05-01T00:00:00+00:00", {}, fits)["hands"].size(), 3u);
    EXPECT_EQ(error_text([&] { hand_export::canonical_bundle(h.db, "user", "2024-05-01T00:00:00+00:00", {}, fits - 1); }),
              hand_export::EXPORT_TOO_LARGE);

    h.db.exec("DELETE FROM hands");
    const auto empty = hand_export::canonical_bundle(h.db, "user", std::nullopt);
    EXPECT_EQ(empty["hands"], nlohmann::ordered_json::array());
    // With no time given the export supplies one itself, so only its ending can be checked.
    EXPECT_TRUE(empty["exported_at"].get<std::string>().ends_with("+00:00"));
    EXPECT_LT(qm::core::json_text(empty, {.sort_keys = false, .spaced = true}).size(), 1000u);
}

TEST(HandExport, AStoredHandThatDoesNotParseFailsTheExport) {
    Hands h;
    // The repeated member is the point: nlohmann's default parser would accept it and keep one
    // value, while the export has to throw.
    h.db.exec("UPDATE hands SET canonical='{\"a\":1,\"a\":2}' WHERE id=3");
    EXPECT_THROW(hand_export::canonical_bundle(h.db, "user", std::nullopt), qm::core::ValueError);
}
