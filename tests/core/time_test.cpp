/*
 * Checks the writing and reading of UTC stamps and the resolution of wall times in named zones.
 * Expected instants are mostly built from calendar fields by one helper, which relies on the same
 * make_local_time that the last test checks for refusals. Parsed stamps keep the written wall time
 * apart from its offset, and zone lookups report whether a wall time occurs once, twice or not at
 * all.
 */
#include <gtest/gtest.h>

#include <regex>

#include "quill_mark/core/time.hpp"

using namespace std::chrono;
using qm::core::LocalTimeResolution;

namespace {

// The local fields are taken as UTC by reusing their count since the epoch. The result is
// dereferenced unchecked, so callers must pass a date and time that exist.
qm::core::UtcMicros at(int y, int mo, int d, int h, int mi, int s, int us = 0) {
    return qm::core::UtcMicros{qm::core::make_local_time(y, mo, d, h, mi, s)->time_since_epoch()} + microseconds{us};
}

}  // namespace

TEST(UtcFormat, MicrosecondsOnlyWhenNonZero) {
    EXPECT_EQ(qm::core::format_utc(at(2024, 5, 1, 12, 0, 0)), "2024-05-01T12:00:00+00:00");
    EXPECT_EQ(qm::core::format_utc(at(2024, 5, 1, 12, 0, 0, 7)), "2024-05-01T12:00:00.000007+00:00");
    EXPECT_EQ(qm::core::format_utc_micros(at(2024, 5, 1, 12, 0, 0)), "2024-05-01T12:00:00.000000+00:00");
    EXPECT_EQ(qm::core::format_utc_z(time_point_cast<seconds>(at(1999, 12, 31, 23, 59, 59))), "1999-12-31T23:59:59Z");
    // The fraction is optional in the pattern because the current time may fall on a whole second,
    // where none is written.
    EXPECT_TRUE(std::regex_match(qm::core::now(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)")));
}

TEST(UtcFormat, PadsEveryFieldAndWritesYearsBeyondFourDigitsAsPrintfDoes) {
    struct Case {
        qm::core::UtcMicros instant;
        const char* utc;
        const char* micros;
        const char* z;
    };
    // The year is padded to four characters with the sign included, so -1 becomes -001, while
    // 10000 simply grows wider. A fraction keeps its trailing zeros: 100000 microseconds are
    // written as .100000. Year 0 is a leap year, so its 29 February exists.
    const Case cases[] = {
        {at(5, 1, 2, 3, 4, 5), "0005-01-02T03:04:05+00:00", "0005-01-02T03:04:05.000000+00:00", "0005-01-02T03:04:05Z"},
        {at(999, 9, 9, 9, 9, 9, 1), "0999-09-09T09:09:09.000001+00:00", "0999-09-09T09:09:09.000001+00:00",
         "0999-09-09T09:09:09Z"},
        {at(0, 2, 29, 0, 0, 0, 100000), "0000-02-29T00:00:00.100000+00:00", "0000-02-29T00:00:00.100000+00:00",
         "0000-02-29T00:00:00Z"},
        {at(2024, 12, 31, 23, 59, 59, 999999), "2024-12-31T23:59:59.999999+00:00",
         "2024-12-31T23:59:59.999999+00:00", "2024-12-31T23:59:59Z"},
        {at(9999, 12, 31, 23, 59, 59), "9999-12-31T23:59:59+00:00", "9999-12-31T23:59:59.000000+00:00",
         "9999-12-31T23:59:59Z"},
        {at(10000, 1, 1, 0, 0, 0), "10000-01-01T00:00:00+00:00", "10000-01-01T00:00:00.000000+00:00",
         "10000-01-01T00:00:00Z"},
        {at(-1, 12, 31, 18, 30, 0, 42), "-001-12-31T18:30:00.000042+00:00", "-001-12-31T18:30:00.000042+00:00",
         "-001-12-31T18:30:00Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qm::core::format_utc(c.instant), c.utc);
        EXPECT_EQ(qm::core::format_utc_micros(c.instant), c.micros);
        // Rounding must go down, not toward zero. Instants before 1970 have negative counts, and
        // truncating the year -1 case would turn 18:30:00.000042 into 18:30:01.
        EXPECT_EQ(qm::core::format_utc_z(floor<seconds>(c.instant)), c.z);
    }
}

TEST(IsoParse, ReadsDateTimesWithAndWithoutOffsets) {
    struct Case {
        const char* text;
        qm::core::UtcMicros wall;
        // An empty value means the text named no offset, which is distinct from an offset of zero.
        std::optional<seconds> offset;
    };
    // Offsets are signed seconds: -04:30 is -(4 * 3600 + 30 * 60) = -16200. A fraction is scaled
    // by its position, so .5 means 500000 microseconds.
    const Case cases[] = {
        {"2024-05-01T12:00:00Z", at(2024, 5, 1, 12, 0, 0), seconds{0}},
        {"2024-05-01T12:00:00+00:00", at(2024, 5, 1, 12, 0, 0), seconds{0}},
        {"2024-05-01T14:00:00+02:00", at(2024, 5, 1, 14, 0, 0), seconds{7200}},
        {"2024-05-01 09:30:00.5-04:30", at(2024, 5, 1, 9, 30, 0, 500000), seconds{-16200}},
        {"2024-05-01T12:00:00.123456", at(2024, 5, 1, 12, 0, 0, 123456), std::nullopt},
        {"2024-05-01T12:00", at(2024, 5, 1, 12, 0, 0), std::nullopt},
        {"2024-02-29", at(2024, 2, 29, 0, 0, 0), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = qm::core::parse_iso_datetime(c.text);
        // The assertion ends the test before an empty result could be dereferenced below.
        ASSERT_TRUE(parsed.has_value()) << c.text;
        EXPECT_EQ(parsed->wall, c.wall) << c.text;
        EXPECT_EQ(parsed->offset, c.offset) << c.text;
    }
    // The instant is the wall time minus the offset: 14:00 less 7200 seconds is 12:00.
    EXPECT_EQ(qm::core::parse_iso_datetime("2024-05-01T14:00:00+02:00")->instant(), at(2024, 5, 1, 12, 0, 0));
}

TEST(IsoParse, RefusesMalformedAndImpossibleStamps) {
    // Each text breaks one rule, among them a fraction with no digits or with seven, hour 24, a
    // one-digit offset hour and text left over after the Z.
    for (const char* text : {"", "2024-5-01T12:00:00Z", "2023-02-29T00:00:00Z", "2024-05-01T24:00:00Z",
                             "2024-05-01T12:60:00Z", "2024-05-01T12:00:00.Z", "2024-05-01T12:00:00.1234567Z",
                             "2024-05-01T12:00:00+2:00", "2024-05-01T12:00:00Zjunk", "2024-05-01X12:00:00"}) {
        EXPECT_FALSE(qm::core::parse_iso_datetime(text).has_value()) << text;
    }
}

TEST(ZoneResolution, NewYorkWallTimesAcrossClockChanges) {
    struct Case {
        int y, mo, d, h, mi;
        LocalTimeResolution resolution;
        int utc_hour;  // for Unique, the UTC hour on the same or next day
    };
    // New York is five hours behind UTC in winter and four in summer. On 3 November 01:30 occurs
    // twice, but 02:30 comes only after the change back, so it is 07:30 UTC.
    const Case cases[] = {
        {2024, 1, 15, 12, 0, LocalTimeResolution::Unique, 17},      // EST
        {2024, 7, 15, 12, 0, LocalTimeResolution::Unique, 16},      // EDT
        {2024, 3, 10, 2, 30, LocalTimeResolution::Nonexistent, 0},  // skipped hour
        {2024, 11, 3, 1, 30, LocalTimeResolution::Ambiguous, 0},    // repeated hour
        {2024, 11, 3, 2, 30, LocalTimeResolution::Unique, 7},
    };
    for (const auto& c : cases) {
        const auto wall = qm::core::make_local_time(c.y, c.mo, c.d, c.h, c.mi, 0).value();
        const auto resolved = qm::core::resolve_local_time("America/New_York", wall);
        EXPECT_EQ(resolved.resolution, c.resolution) << c.mo << "/" << c.d << " " << c.h;
        // The instant is compared only where the wall time is unique; the other rows carry an hour
        // of 0 that is never read.
        if (c.resolution == LocalTimeResolution::Unique) {
            // Characters 11 and 12 of the stamp are the hour, so a one-digit hour needs its
            // leading zero to match.
            EXPECT_EQ(qm::core::format_utc_z(resolved.instant).substr(11, 2), (c.utc_hour < 10 ? "0" : "") + std::to_string(c.utc_hour));
        }
    }
    // Other zones are looked up by their own name, before and after New York's.
    const auto summer = qm::core::make_local_time(2024, 7, 15, 12, 0, 0).value();
    // Noon in July is 10:00 UTC in Berlin at +2, 16:00 in New York at -4 and 03:00 in Tokyo at +9,
    // so an answer for the wrong zone would show.
    EXPECT_EQ(qm::core::format_utc_z(qm::core::resolve_local_time("Europe/Berlin", summer).instant),
              "2024-07-15T10:00:00Z");
    EXPECT_EQ(qm::core::format_utc_z(qm::core::resolve_local_time("America/New_York", summer).instant),
              "2024-07-15T16:00:00Z");
    EXPECT_EQ(qm::core::format_utc_z(qm::core::resolve_local_time("Asia/Tokyo", summer).instant),
              "2024-07-15T03:00:00Z");
    EXPECT_THROW(qm::core::resolve_local_time("Nowhere/Atlantis", qm::core::make_local_time(2024, 1, 1, 0, 0, 0).value()),
                 std::runtime_error);
}

TEST(LocalTime, RefusesImpossibleCalendarFields) {
    EXPECT_FALSE(qm::core::make_local_time(2023, 2, 29, 0, 0, 0));
    EXPECT_FALSE(qm::core::make_local_time(2024, 13, 1, 0, 0, 0));
    EXPECT_FALSE(qm::core::make_local_time(2024, 4, 31, 0, 0, 0));
    // Second 60 is refused, so leap seconds cannot be expressed.
    EXPECT_FALSE(qm::core::make_local_time(2024, 1, 1, 0, 0, 60));
    EXPECT_TRUE(qm::core::make_local_time(2024, 2, 29, 23, 59, 59));
}
