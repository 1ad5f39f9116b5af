/*
 * Pins down how scan cuts an archive's bytes into hand records and when it refuses the input. The
 * block helper builds one minimal record without a trailing separator, and the tests join such
 * blocks with blank lines, since scan wants one between a record and the next header. The accepted
 * inputs are checked against offsets computed from the same strings. The refused ones run scan
 * inside error_of and compare the full message, whose prefix is the source name passed to scan.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quill_mark/hands/club_archive_inventory.hpp"
#include "hands/error_of.hpp"

namespace {

using qm::club_archive_inventory::scan;
using qm::testing::error_of;

// A record that frames: header, two lines, the summary and one ending line.
std::string block(const std::string& id, const std::string& summary = "*** SUMMARY * **",
                  const std::string& game = "Limit Badugi") {
    // Five lines, each ended by a newline, with no blank line after them: a test that appends
    // another record must add the separator itself. The line numbers expected below count on those
    // five lines.
    return "#" + id + ": " + game + " - 10/20\n2024-03-09 21:07:45\nTable 'T' Seat 1 is the button\n" + summary +
           "\nSeat 1: Ann (100)\n";
}

TEST(NativeFraming, PartitionsTheInputByteExactly) {
    const std::string first = block("7") + "\r\n \t\n\n";
    const std::string second = "#8: No Limit 2-7 Single Draw - A - B - 1/2\r\nline\rline\n*** SUMMARY ***\nx\n";
    const std::string input = first + second;
    const auto records = scan(input);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].start, 0u);
    EXPECT_EQ(records[0].end, first.size());
    EXPECT_EQ(records[0].raw, first);
    EXPECT_EQ(records[0].header_end, std::string("#7: Limit Badugi - 10/20\n").size());
    EXPECT_EQ(records[0].line, 1u);
    EXPECT_EQ(records[0].game, "Limit Badugi");
    EXPECT_EQ(records[0].stakes, "10/20");
    EXPECT_EQ(records[1].start, first.size());
    EXPECT_EQ(records[1].end, input.size());
    EXPECT_EQ(records[1].raw, second);
    // header_end is an absolute offset just past the header's line ending, so the start is
    // subtracted, and a CRLF counts as two bytes.
    EXPECT_EQ(records[1].header_end - records[1].start, std::string("#8: No Limit 2-7 Single Draw - A - B - 1/2\r\n").size());
    EXPECT_EQ(records[1].line, 9u);
    EXPECT_EQ(records[1].hand_id, "8");
    // The game label is the longest one that leaves a stakes label.
    EXPECT_EQ(records[1].game, "No Limit 2-7 Single Draw - A - B");
    EXPECT_EQ(records[1].stakes, "1/2");
}

TEST(NativeFraming, RefusesTheWholeInputWithTheFirstFailingCheck) {
    const std::string ok = block("1");
    struct Case {
        std::string input, message;
    };
    const std::vector<Case> cases = {
        {"", "input must be nonempty bytes within 134217728 bytes"},
        {ok + "\xC3\x28", "invalid UTF-8 at byte " + std::to_string(ok.size())},
        {ok + std::string(1, '\0'), "unsupported binary/control bytes"},
        {ok + "\f", "unsupported binary/control bytes"},
        {"\n" + ok, "unreceipted preamble or missing first header"},
        {"preamble\n" + ok, "unreceipted preamble or missing first header"},
        {"no header at all\n", "unreceipted preamble or missing first header"},
        {ok + "\n  #2: indented - 1/2\n", "malformed header/boundary at byte " + std::to_string(ok.size() + 1) + ", line 7"},
        {"#x: Limit Badugi - 1/2\n", "malformed header/boundary at byte 0, line 1"},
        {"#1: Limit Badugi\n", "malformed header/boundary at byte 0, line 1"},
        {"#1: " + std::string(301, 'g') + " - 1/2\n", "malformed header/boundary at byte 0, line 1"},
        {"#" + std::string(101, '1') + ": g - 1/2\n", "malformed header/boundary at byte 0, line 1"},
        {ok.substr(0, ok.size() - 1), "unterminated/malformed record separator at byte 0"},
        {ok + block("2"), "unterminated/malformed record separator at byte 0"},
        {ok + "\n" + block("2", "*** SUMMARY ***\n*** SUMMARY * **"),
         "record at byte " + std::to_string(ok.size() + 1) + " needs one complete summary section"},
        {"#1: Limit Badugi - 10/20\n*** SUMMARY * **\nx\ny\n", "record at byte 0 needs one complete summary section"},
        {"#1: Limit Badugi - 10/20\na\nb\nc\n", "record at byte 0 needs one complete summary section"},
        {"#1: Limit Badugi - 10/20\na\nb\n*** SUMMARY * **\n \t\n", "record at byte 0 needs one complete summary section"},
        {ok + "\n" + ok + "\n", "identical duplicate hand ID 1; nothing was extracted"},
        {ok + "\n" + block("1", "*** SUMMARY ***"), "conflicting duplicate hand ID 1; nothing was extracted"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { scan(c.input, "/in/a.txt"); }), "/in/a.txt: " + c.message) << c.input;
    }
    EXPECT_EQ(error_of([&] { scan(""); }), "<authored>: input must be nonempty bytes within 134217728 bytes");
}

TEST(NativeFraming, AcceptsTabsLoneCarriageReturnsAndBothSummarySpellings) {
    const std::string input = block("1") + "\n" + block("007", "*** SUMMARY ***") + "\t\r\n\n" +
                              "#7: Limit Badugi - 1/2\ra\rb\r*** SUMMARY * **\rSeat 1: x (1)\r\n";
    const auto records = scan(input);
    ASSERT_EQ(records.size(), 3u);
    // Ids compare as text: 007 and 7 are different hands.
    EXPECT_EQ(records[1].hand_id, "007");
    EXPECT_EQ(records[2].hand_id, "7");
    EXPECT_EQ(records[2].line, 14u);
}

}  // namespace
