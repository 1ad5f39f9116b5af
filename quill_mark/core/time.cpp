/*
 * Turns UTC instants into ISO-8601 text, reads such text back, and maps wall times of a named zone
 * to UTC. The writers share format_fields and differ in how they treat the fraction and in the
 * suffix they pass. The reader takes fields by fixed position, lets make_local_time judge the date
 * and time, and keeps the wall time and offset apart. Zone rules come from the date library while
 * the rest uses std::chrono, so values cross between the two as plain counts since the epoch.
 */
#include "quill_mark/core/time.hpp"

#include <date/tz.h>

#include <cstdio>
#include <stdexcept>

namespace qm::core {

namespace {

using namespace std::chrono;

// Writes `value` as `width` decimal digits, zero-padded, ending just before `end`.
char* put_digits(char* end, unsigned value, int width) {
    // Digits are taken from the right, so the value 7 with width 2 writes '7', then '0', giving
    // "07". A value with more digits than `width` would lose its leading ones. The result points
    // at the first digit, which is why callers add the width back to move on.
    for (int i = 0; i < width; ++i) {
        *--end = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return end;
}

std::string format_fields(UtcMicros instant, bool micros, bool always_micros, std::string_view suffix) {
    // floor rounds towards the past, so the time of day is never negative. One microsecond before
    // the epoch gives 1969-12-31 and 23:59:59.999999, where plain truncation would give 1970-01-01
    // and a negative remainder.
    const auto day = floor<days>(instant);
    const year_month_day ymd{day};
    const hh_mm_ss<microseconds> tod{instant - day};
    const long long fraction = tod.subseconds().count();
    const int year = static_cast<int>(ymd.year());
    // The longest text is 28 bytes: six for a signed five-digit year, 15 up to the seconds and
    // seven for the fraction. The suffix is appended to the string later and takes no room here.
    char buffer[48];
    char* out = buffer;
    if (year >= 0 && year <= 9999) {
        out = put_digits(out + 4, static_cast<unsigned>(year), 4) + 4;
    } else {
        // Outside four digits: a sign and/or more digits, as printf's %04d writes them.
        out += std::snprintf(out, 16, "%04d", year);
    }
    *out++ = '-';
    out = put_digits(out + 2, static_cast<unsigned>(ymd.month()), 2) + 2;
    *out++ = '-';
    out = put_digits(out + 2, static_cast<unsigned>(ymd.day()), 2) + 2;
    *out++ = 'T';
    out = put_digits(out + 2, static_cast<unsigned>(tod.hours().count()), 2) + 2;
    *out++ = ':';
    out = put_digits(out + 2, static_cast<unsigned>(tod.minutes().count()), 2) + 2;
    *out++ = ':';
    out = put_digits(out + 2, static_cast<unsigned>(tod.seconds().count()), 2) + 2;
    if (micros && (always_micros || fraction != 0)) {
        *out++ = '.';
        out = put_digits(out + 6, static_cast<unsigned>(fraction), 6) + 6;
    }
    std::string result;
    result.reserve(static_cast<size_t>(out - buffer) + suffix.size());
    result.append(buffer, out);
    result.append(suffix);
    return result;
}

// Reads exactly `count` digits and leaves `*value` alone on failure. The range check comes first,
// so callers may pass a position near or past the end of the text.
bool digits(std::string_view text, size_t pos, size_t count, int* value) {
    if (pos + count > text.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + count; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    *value = v;
    return true;
}

// Stars histories name New York on every hand, so its lookup is kept; the
// database's zones live as long as the program.
const date::time_zone* new_york() {
    // Set up on the first call only. If locate_zone throws, the static stays uninitialised and the
    // next call tries again.
    static const date::time_zone* const zone = date::locate_zone("America/New_York");
    return zone;
}

}  // namespace

std::string format_utc(UtcMicros instant) { return format_fields(instant, true, false, "+00:00"); }

std::string format_utc_micros(UtcMicros instant) { return format_fields(instant, true, true, "+00:00"); }

std::string format_utc_z(UtcSeconds instant) {
    return format_fields(time_point_cast<microseconds>(instant), false, false, "Z");
}

std::string now() { return format_utc(time_point_cast<microseconds>(system_clock::now())); }

std::optional<LocalSeconds> make_local_time(int year, int month, int day, int hour, int minute, int second) {
    // The upper end of the day depends on month and year, so ok() decides it below: 2023-02-29 is
    // refused, 2024-02-29 passes. Negative months and days must be refused here, before the casts
    // to unsigned.
    if (month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
        second > 59) {
        return std::nullopt;
    }
    const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                             std::chrono::day{static_cast<unsigned>(day)}};
    if (!ymd.ok()) return std::nullopt;
    return local_days{ymd} + hours{hour} + minutes{minute} + seconds{second};
}

std::optional<IsoDateTime> parse_iso_datetime(std::string_view text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The order matters: the first digits call proves only four characters, and the size test must
    // pass before text[4] and text[7] are read.
    if (!digits(text, 0, 4, &year) || text.size() < 10 || text[4] != '-' || !digits(text, 5, 2, &month) ||
        text[7] != '-' || !digits(text, 8, 2, &day)) {
        return std::nullopt;
    }
    size_t pos = 10;
    long long fraction = 0;
    // A bare date skips this block and stands for midnight without an offset. Once a separator
    // follows, hour and minute are both required, so "2024-01-05T10" is refused.
    if (pos < text.size()) {
        if (text[pos] != 'T' && text[pos] != ' ') return std::nullopt;
        ++pos;
        if (!digits(text, pos, 2, &hour) || pos + 2 >= text.size() || text[pos + 2] != ':' ||
            !digits(text, pos + 3, 2, &minute)) {
            return std::nullopt;
        }
        pos += 5;
        if (pos < text.size() && text[pos] == ':') {
            if (!digits(text, pos + 1, 2, &second)) return std::nullopt;
            pos += 3;
            if (pos < text.size() && text[pos] == '.') {
                ++pos;
                size_t count = 0;
                while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
                    if (count >= 6) return std::nullopt;
                    fraction = fraction * 10 + (text[pos] - '0');
                    ++count;
                    ++pos;
                }
                if (count == 0) return std::nullopt;
                // Scales a short fraction to microseconds: ".5" leaves fraction 5 and count 1, and
                // five multiplications by ten make 500000.
                for (; count < 6; ++count) fraction *= 10;
            }
        }
    }
    const auto local = make_local_time(year, month, day, hour, minute, second);
    if (!local) return std::nullopt;
    // The wall time is stored in a UTC type without any shift, so it is a true instant only after
    // instant() has subtracted the offset.
    IsoDateTime result{UtcMicros{local->time_since_epoch()} + microseconds{fraction}, std::nullopt};
    if (pos == text.size()) return result;
    if (text[pos] == 'Z') {
        if (pos + 1 != text.size()) return std::nullopt;
        result.offset = seconds{0};
        return result;
    }
    if (text[pos] != '+' && text[pos] != '-') return std::nullopt;
    const int sign = text[pos] == '-' ? -1 : 1;
    int off_h = 0, off_m = 0, off_s = 0;
    // The digits call proves the text reaches pos + 3 but not that a character stands there, hence
    // the size test before the colon is read.
    if (!digits(text, pos + 1, 2, &off_h) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(text, pos + 4, 2, &off_m)) {
        return std::nullopt;
    }
    pos += 6;
    if (pos < text.size()) {
        if (text[pos] != ':' || !digits(text, pos + 1, 2, &off_s) || pos + 3 != text.size()) return std::nullopt;
    }
    if (off_h > 23 || off_m > 59 || off_s > 59) return std::nullopt;
    // The sign covers hours, minutes and seconds together: "-05:30" gives -19800. Since instant()
    // subtracts it, 10:00-05:30 becomes 15:30 UTC.
    result.offset = seconds{sign * (off_h * 3600 + off_m * 60 + off_s)};
    return result;
}

ResolvedLocalTime resolve_local_time(std::string_view zone, LocalSeconds wall) {
    const date::time_zone* tz = zone == "America/New_York" ? new_york() : date::locate_zone(zone);
    const date::local_seconds local{wall.time_since_epoch()};
    const date::local_info info = tz->get_info(local);
    switch (info.result) {
        case date::local_info::unique:
            // The offset is what the zone adds to UTC, so it is subtracted: 12:00 at an offset of
            // -5 hours gives 17:00 UTC.
            return {LocalTimeResolution::Unique, UtcSeconds{wall.time_since_epoch()} - info.first.offset};
        case date::local_info::nonexistent:
            return {LocalTimeResolution::Nonexistent, {}};
        default:
            // Both readings exist; they differ unless the offsets agree.
            if (info.first.offset == info.second.offset) {
                return {LocalTimeResolution::Unique, UtcSeconds{wall.time_since_epoch()} - info.first.offset};
            }
            return {LocalTimeResolution::Ambiguous, {}};
    }
}

}  // namespace qm::core
