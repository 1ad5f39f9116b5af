#pragma once
// Time stamps: the UTC "now" stamp every writer records, ISO-8601 reading and
// writing, and wall times of a named zone resolved to UTC.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qm::core {

using UtcMicros = std::chrono::sys_time<std::chrono::microseconds>;
using UtcSeconds = std::chrono::sys_seconds;
using LocalSeconds = std::chrono::local_seconds;

// The current UTC time as "YYYY-MM-DDTHH:MM:SS.ffffff+00:00"; the point and
// the microseconds are left out when the microseconds are zero.
std::string now();

// `instant` in the layout of now().
std::string format_utc(UtcMicros instant);
// `instant` with exactly six fractional digits and "+00:00".
std::string format_utc_micros(UtcMicros instant);
// `instant` as "YYYY-MM-DDTHH:MM:SSZ".
std::string format_utc_z(UtcSeconds instant);

// One ISO-8601 date and time as read: the wall time as written and the
// offset, when one was given ("Z" reads as +00:00).
struct IsoDateTime {
    UtcMicros wall;  // the written date and time, not yet shifted by the offset
    std::optional<std::chrono::seconds> offset;

    // The instant; only meaningful when an offset was given.
    UtcMicros instant() const { return wall - offset.value_or(std::chrono::seconds{0}); }
};

// Reads "YYYY-MM-DD", optionally followed by "T" or a space and
// "HH:MM[:SS[.f{1,6}]]", optionally followed by "Z" or "+HH:MM[:SS]" /
// "-HH:MM[:SS]". Impossible dates and times are refused. nullopt when the
// text is not such a stamp.
std::optional<IsoDateTime> parse_iso_datetime(std::string_view text);

// A calendar date and time of day, checked: month 1-12, a real day of that
// month, hour 0-23, minute and second 0-59. nullopt when impossible.
std::optional<LocalSeconds> make_local_time(int year, int month, int day, int hour, int minute, int second);

// How a wall time of a zone maps to UTC.
enum class LocalTimeResolution { Unique, Nonexistent, Ambiguous };

struct ResolvedLocalTime {
    LocalTimeResolution resolution;
    UtcSeconds instant{};  // set only for Unique
};

// Resolves `wall` in the IANA zone `zone` (system tz database). A wall time
// skipped by a clock change is Nonexistent; one that occurs twice with two
// different instants is Ambiguous. Throws std::runtime_error for an unknown
// zone.
ResolvedLocalTime resolve_local_time(std::string_view zone, LocalSeconds wall);

}  // namespace qm::core
