// Pages cut by the size of the answer as sent, and the closed queries that
// use them.

#include <gtest/gtest.h>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/notes/note_pages.hpp"
#include "notes/note_library_fixture.hpp"
#include "support/error_text.hpp"

using nlohmann::json;
using nlohmann::ordered_json;
using qm::note_pages::MAX_QUERY_RESPONSE_BYTES;
using qm::testing::error_text;
using qm::testing::note_payload;

namespace {

// A cursor over texts whose sizes the test chooses; it counts decoded rows.
struct TextRows {
    // The database lives in memory and belongs to this object, so every TextRows starts with its
    // own empty schema.
    qm::core::Connection db{":memory:"};
    // Counts runs of the row callback, which shows how far the cursor was really read and not just
    // how many rows came back.
    int decoded = 0;
    int checks = 0;

    // The integer primary key numbers rows from 1 in the order of sizes, which is why tests can
    // delete the third size with n = 3.
    explicit TextRows(const std::vector<std::size_t>& sizes) {
        db.exec("CREATE TABLE rows(n INTEGER PRIMARY KEY, text TEXT NOT NULL)");
        auto insert = db.prepare("INSERT INTO rows(text) VALUES (?1)");
        for (const std::size_t size : sizes) insert.reset().bind(1, std::string(size, 'x')).run();
    }
    // Builds the page around its records; page_rows gets it as a callback, and two_rows_totalling
    // calls it with no records to measure the bare envelope. The count is written as "limit", so
    // its digits are part of the size.
    static ordered_json packet(std::vector<ordered_json> records, std::size_t count) {
        ordered_json out = ordered_json::object();
        out["rows"] = ordered_json::array();
        for (auto& record : records) out["rows"].push_back(std::move(record));
        out["limit"] = count;
        return out;
    }
    // Works once per object, because it drops the table at the end. If page_rows throws, the drop
    // is skipped and the caller can do it instead.
    ordered_json page() {
        auto cursor = db.prepare("SELECT text FROM rows ORDER BY n");
        ordered_json out = qm::note_pages::page_rows(
            cursor, packet,
            [&](qm::core::Statement& row) {
                // Incremented before the text is read, so a row that is decoded and then left out
                // of the page still counts.
                ++decoded;
                ordered_json record = ordered_json::object();
                record["text"] = row.column_text(0);
                return record;
            },
            [&] { ++checks; });
        // The cursor was reset: the table can be dropped.
        db.exec("DROP TABLE rows");
        return out;
    }
};

// The record {"text": "x…"} of `size` characters is size + 12 bytes.
constexpr std::size_t RECORD_OVERHEAD = 12;

// Sizes of two records whose page is exactly `total` bytes.
std::vector<std::size_t> two_rows_totalling(std::size_t total) {
    // The envelope {"rows": [], "limit": 2} is 24 bytes. A count of 1 has the same width, so a
    // shorter page does not change it.
    const std::size_t envelope = qm::note_pages::wire_size(TextRows::packet({}, 2));
    const std::size_t first = 1000;
    // Subtracts the envelope, the two bytes of ", " between the records, the whole first record
    // and the second one's overhead. That leaves total - 1050, so total must be larger than 1050
    // or the unsigned subtraction wraps.
    const std::size_t second = total - envelope - 2 - (first + RECORD_OVERHEAD) - RECORD_OVERHEAD;
    // The third row of 10 characters gives the cursor something to reach after the second. Tests
    // that want exactly two rows delete it.
    return {first, second, 10};
}

}  // namespace

TEST(NotePages, AnswerSizeIsTheSentLayout) {
    ordered_json value = ordered_json::object();
    value["b"] = json::array({1, 2});
    value["a"] = "é";
    // The size counts a space after each comma and colon, and é as its two UTF-8 bytes: 24 bytes
    // here, where a compact dump would give 20.
    EXPECT_EQ(qm::note_pages::wire_size(value), std::string(R"({"b": [1, 2], "a": "é"})").size());
    ordered_json record = ordered_json::object();
    record["text"] = "xyz";
    EXPECT_EQ(qm::note_pages::wire_size(record), 3 + RECORD_OVERHEAD);
    // The JSON library dumps NaN as null without complaint, so the refusal has to come from
    // wire_size itself.
    EXPECT_EQ(error_text([] { qm::note_pages::wire_size(ordered_json(std::nan(""))); }),
              "Opponent note response requires valid JSON");
}

TEST(NotePages, APageExactlyAtTheBudgetIsWholeAndOneByteMoreEndsItEarly) {
    {
        // Five bytes under the budget, the page is whole and its measured size also confirms the
        // arithmetic of two_rows_totalling.
        TextRows rows(two_rows_totalling(MAX_QUERY_RESPONSE_BYTES - 5));
        // Limit the cursor to the two rows through the table itself.
        rows.db.exec("DELETE FROM rows WHERE n = 3");
        const ordered_json page = rows.page();
        EXPECT_EQ(page["rows"].size(), 2u);
        EXPECT_EQ(qm::note_pages::wire_size(page), MAX_QUERY_RESPONSE_BYTES - 5);
    }
    {
        // The limit is inclusive: a page of exactly the maximum still carries both rows.
        TextRows rows(two_rows_totalling(MAX_QUERY_RESPONSE_BYTES));
        rows.db.exec("DELETE FROM rows WHERE n = 3");
        const ordered_json page = rows.page();
        EXPECT_EQ(page["rows"].size(), 2u);
        EXPECT_EQ(qm::note_pages::wire_size(page), MAX_QUERY_RESPONSE_BYTES);
    }
    // The 10-character row stays in the table here. It would fit beside the first record, so a
    // page of one row shows that paging stops at the first record that does not fit and does not
    // skip ahead.
    TextRows rows(two_rows_totalling(MAX_QUERY_RESPONSE_BYTES + 1));
    const ordered_json page = rows.page();
    EXPECT_EQ(page["rows"].size(), 1u);
    // The packet was built with the number of rows returned, not the number stored.
    EXPECT_EQ(page["limit"], 1);
    // The row that did not fit was decoded once; the one after it never.
    EXPECT_EQ(rows.decoded, 2);
    // The check callback ran once more than the row callback, so the two counts must not be
    // assumed equal.
    EXPECT_EQ(rows.checks, 3);
}

TEST(NotePages, ARecordThatCannotFitAloneIsRefused) {
    // The text alone fills the budget and its record adds 12 bytes, so no envelope could hold it.
    // The small second row is not offered in its place, as the decoded count of 1 shows.
    TextRows rows({MAX_QUERY_RESPONSE_BYTES, 5});
    EXPECT_EQ(error_text([&] { rows.page(); }), "The first remaining complete note exceeds 8388608 UTF-8 bytes");
    EXPECT_EQ(rows.decoded, 1);
    // The cursor is closed on the refusal too.
    rows.db.exec("DROP TABLE rows");
}

struct NoteQueries : ::testing::Test, qm::testing::NoteLibraryStore {
    // A complete valid body for the current epoch, with extra laid over it. Extra can replace or
    // add keys but not remove them, so tests that need a key gone erase it afterwards.
    json query(json extra = json::object()) {
        json body = {{"room", "PokerStars"},  {"player", "Ann"},           {"statistic", nullptr},
                     {"schema_version", 1},   {"expected_dataset", "user"}, {"expected_database_epoch", epoch()}};
        for (auto& [key, value] : extra.items()) body[key] = value;
        return body;
    }
};

TEST_F(NoteQueries, PagesReportTheReturnedCountAndWhereToContinue) {
    auto notes = library();
    for (int i = 0; i < 3; ++i) notes.save_entry(note_payload({{"body", "read " + std::to_string(i)}}));
    // Three notes with a limit of 2 give a full page and next_offset 2; the read from there
    // returns the last note and a null next_offset.
    const auto first = notes.query_entries(query({{"limit", 2}}));
    EXPECT_EQ(first["schema_version"], 1);
    EXPECT_EQ(first["entries"].size(), 2u);
    EXPECT_EQ(first["total"], 3);
    EXPECT_EQ(first["limit"], 2);
    EXPECT_EQ(first["requested_limit"], 2);
    EXPECT_EQ(first["next_offset"], 2);
    EXPECT_FALSE(first.contains("database_epoch"));
    const auto last = notes.query_entries(query({{"limit", 2}, {"offset", 2}}));
    EXPECT_EQ(last["entries"].size(), 1u);
    EXPECT_TRUE(last["next_offset"].is_null());
    // Offset 3 is just past the last note and 7 well beyond it; both give an empty page, not an
    // error.
    for (const int offset : {3, 7}) {
        const auto beyond = notes.query_entries(query({{"offset", offset}}));
        EXPECT_TRUE(beyond["entries"].empty());
        EXPECT_EQ(beyond["limit"], 0);
        EXPECT_TRUE(beyond["next_offset"].is_null());
    }
}

TEST_F(NoteQueries, ClosedBodiesAndTheirContext) {
    auto notes = library();
    struct Case {
        json body;
        std::string message;
    };
    // The statistic key must be present even when its value is null, so erasing it differs from
    // leaving it null.
    json missing = query();
    missing.erase("statistic");
    // Each body breaks one rule, so its message points to one check. In the last, the room alone
    // is as long as the whole allowance, and its quotes and the other fields push the body over.
    const std::vector<Case> cases = {
        {missing, "Note query requires its closed schema1 object selection"},
        {query({{"schema_version", true}}), "Note query requires its closed schema1 object selection"},
        {query({{"statistic", "vpip"}}), "Note query requires its closed schema1 object selection"},
        {query({{"extra", 1}}), "Note query requires its closed schema1 object selection"},
        {query({{"limit", "10"}}), "Requested note page must be a bounded integer"},
        {query({{"limit", 101}}), "Requested note page must be a bounded integer"},
        {query({{"offset", -1}}), "Note offset must be a bounded integer"},
        {query({{"include_general", 1}}), "General-note selection must be boolean"},
        {query({{"expected_database_epoch", std::string(32, '0')}}), "The note database changed; reopen its captured question"},
        {query({{"expected_dataset", "demo"}}), "The note database changed; reopen its captured question"},
        {query({{"room", std::string(2097152, 'r')}}), "Opponent note query exceeds 2097152 UTF-8 bytes"},
    };
    for (const auto& c : cases) {
        // The dump is cut to 120 characters because one body is over two megabytes.
        EXPECT_EQ(error_text([&] { notes.query_entries(c.body); }), c.message) << c.body.dump().substr(0, 120);
    }
    // Draft queries take the same body without the statistic key. With no limit given, 20 is
    // reported, and a null statistic is refused as an extra key.
    json drafts = query();
    drafts.erase("statistic");
    EXPECT_EQ(notes.query_drafts(drafts)["requested_limit"], 20);
    EXPECT_EQ(error_text([&] { notes.query_drafts(query()); }), "Draft query requires its closed schema1 account context");
    drafts["expected_database_epoch"] = std::string(32, '0');
    EXPECT_EQ(error_text([&] { notes.query_drafts(drafts); }), "The draft database changed; reopen its captured account");
}

TEST_F(NoteQueries, AQueryPageIsTheLongestPrefixWithinTheBudget) {
    auto notes = library();
    // Control characters are written as six-byte escapes: each read is about 96 KB as sent.
    const std::string heavy(16000, '\x01');
    // Each body is 96000 bytes as sent, so at most 87 fit in 8388608. The budget therefore ends
    // the page before the 90 notes or the limit of 100 do.
    for (int i = 0; i < 90; ++i) notes.save_entry(note_payload({{"body", heavy}}));
    const auto page = notes.query_entries(query({{"limit", 100}}));
    const std::size_t returned = page["entries"].size();
    ASSERT_GT(returned, 0u);
    ASSERT_LT(returned, 90u);
    EXPECT_EQ(page["limit"], returned);
    EXPECT_EQ(page["requested_limit"], 100);
    EXPECT_EQ(page["total"], 90);
    EXPECT_EQ(page["next_offset"], returned);
    EXPECT_LE(qm::note_pages::wire_size(page), MAX_QUERY_RESPONSE_BYTES);
    // One more read would not have fitted.
    const auto next = notes.query_entries(query({{"limit", 1}, {"offset", returned}}));
    ordered_json longer = page;
    longer["entries"].push_back(next["entries"][0]);
    longer["limit"] = returned + 1;
    longer["next_offset"] = returned + 1;
    EXPECT_GT(qm::note_pages::wire_size(longer), MAX_QUERY_RESPONSE_BYTES);
}
