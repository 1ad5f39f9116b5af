/*
 * Splits a text archive of hands into records at its "#" header lines, separates the records whose
 * game label matches a supported game from the rest, and writes the matching bytes with JSON
 * reports. scan checks the input and cuts it up; inventory classifies each record and builds the
 * report and filtered text. extract does this for each input, plans its outputs in memory and
 * checks them before writing, and run wraps it as a command. Records point into the input, so its
 * bytes must outlive them.
 */
#include "quill_mark/hands/club_archive_inventory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <unordered_map>

#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/text.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/hands/variants.hpp"

namespace qm::club_archive_inventory {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Views into the header line; scan copies them into strings when it builds the records.
struct HeaderParts {
    std::string_view hand_id, game, stakes;
};

// "#", 1-100 digits, ": ", a game label of 1-300 bytes, " - ", a stakes label
// of 1-200 bytes, to the end of the body; the game label is the longest that
// leaves a valid stakes label.
std::optional<HeaderParts> match_header(std::string_view body) {
    if (body.empty() || body[0] != '#') return std::nullopt;
    std::size_t pos = 1;
    while (pos < body.size() && is_digit(body[pos])) ++pos;
    const std::size_t digits = pos - 1;
    if (digits < 1 || digits > 100 || body.substr(pos, 2) != ": ") return std::nullopt;
    const std::string_view rest = body.substr(pos + 2);
    if (rest.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
    const std::size_t last = std::min<std::size_t>(300, rest.size());
    // Going from long to short keeps a " - " inside the game label: for "#7: A - B - 1/2" the
    // split is found at length 5, giving "A - B" and "1/2". `game` never exceeds the size of
    // `rest`, so substr cannot throw, and a found separator means the subtraction below cannot
    // wrap.
    for (std::size_t game = last; game >= 1; --game) {
        if (rest.substr(game, 3) != " - ") continue;
        const std::size_t stakes = rest.size() - game - 3;
        if (stakes >= 1 && stakes <= 200) return HeaderParts{body.substr(1, digits), rest.substr(0, game), rest.substr(game + 3)};
        // A shorter game label only lengthens the stakes label.
        if (stakes > 200) break;
    }
    return std::nullopt;
}

// Offsets count bytes from the start of the input. `end` is where the line after the header
// begins, and `line` counts from one.
struct Header {
    std::size_t start, end, line;
    HeaderParts parts;
};

bool blank_or_tab(char c) { return c == ' ' || c == '\t'; }

// A record other than the last closes with a line break, optional blanks
// and tabs, and a final line break.
bool separator_closed(std::string_view raw) {
    if (!raw.ends_with('\n')) return false;
    // What remains after the last break and the blanks must itself end in a break, so the record
    // closes with a blank line. "x\n \t\n" shrinks to "x\n" and passes; "x\n" shrinks to "x" and
    // fails.
    raw.remove_suffix(1);
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    while (!raw.empty() && blank_or_tab(raw.back())) raw.remove_suffix(1);
    return raw.ends_with('\n') || raw.ends_with('\r');
}

// The body of the line starting at `pos` (without its break) and the offset
// of the next line; lines end at LF, CR LF or a lone CR.
std::pair<std::string_view, std::size_t> line_at(std::string_view text, std::size_t pos) {
    std::size_t stop = pos;
    while (stop < text.size() && text[stop] != '\n' && text[stop] != '\r') ++stop;
    if (stop == text.size()) return {text.substr(pos), text.size()};
    // CR LF is taken as one break. Counting it as two would add an empty line each time and upset
    // the line numbers in scan and the line index in has_complete_summary.
    const std::size_t next = text[stop] == '\r' && stop + 1 < text.size() && text[stop + 1] == '\n' ? stop + 2 : stop + 1;
    return {text.substr(pos, stop - pos), next};
}

bool has_complete_summary(std::string_view raw) {
    std::size_t count = 0, index = 0, summary_index = 0;
    bool content_after = false;
    for (std::size_t pos = 0; pos < raw.size(); ++index) {
        const auto [line, next] = line_at(raw, pos);
        // The whole line must equal a marker; trailing blanks or added text make it ordinary
        // content.
        if (line == SUMMARY_SPACED || line == SUMMARY_PLAIN) {
            ++count;
            summary_index = index;
        } else if (count > 0 && !core::trim(line).empty()) {
            content_after = true;
        }
        pos = next;
    }
    // The index counts from zero with the header at 0, so at least one line must stand between
    // header and marker. A second marker fails the record, and blank lines after the marker do not
    // count as content.
    return count == 1 && summary_index >= 2 && content_after;
}

}  // namespace

std::vector<Record> scan(std::string_view input, std::string_view source_label) {
    const std::string prefix = std::string(source_label) + ": ";
    // Throws on each call, so the code after a fail() can rely on the condition just tested, as
    // with the dereference of `parts` below.
    auto fail = [&](const std::string& message) { throw ArchiveError(prefix + message); };
    if (input.empty() || input.size() > MAX_INPUT_BYTES) {
        fail("input must be nonempty bytes within " + std::to_string(MAX_INPUT_BYTES) + " bytes");
    }
    // One pass for both byte checks; the UTF-8 failure is reported first, so
    // a control byte only counts once the whole input has decoded.
    bool control = false;
    for (std::size_t pos = 0; pos < input.size();) {
        const auto byte = static_cast<unsigned char>(input[pos]);
        if (byte < 0x80) {
            control = control || (byte < 32 && byte != '\t' && byte != '\n' && byte != '\r');
            ++pos;
            continue;
        }
        const std::size_t length = core::utf8_sequence_length(input, pos);
        if (length == 0) fail("invalid UTF-8 at byte " + std::to_string(pos));
        pos += length;
    }
    if (control) fail("unsupported binary/control bytes");

    std::vector<Header> headers;
    std::size_t line_number = 0;
    for (std::size_t pos = 0; pos < input.size();) {
        ++line_number;
        const auto [body, next] = line_at(input, pos);
        std::size_t lead = 0;
        while (lead < body.size() && blank_or_tab(body[lead])) ++lead;
        // A line whose first character after blanks is "#" has to be a valid header. match_header
        // gets the body with its blanks, so an indented header is an error here and not quietly
        // part of the record before it.
        if (lead < body.size() && body[lead] == '#') {
            const auto parts = match_header(body);
            if (!parts) {
                fail("malformed header/boundary at byte " + std::to_string(pos) + ", line " +
                     std::to_string(line_number));
            }
            headers.push_back({pos, next, line_number, *parts});
        }
        pos = next;
    }
    // With a header at byte 0 there is no text ahead of the first record that would belong to
    // none.
    if (headers.empty() || headers.front().start != 0) fail("unreceipted preamble or missing first header");

    std::vector<Record> records;
    records.reserve(headers.size());
    for (std::size_t i = 0; i < headers.size(); ++i) {
        const Header& header = headers[i];
        // A record runs up to the next header, so the blank lines between two records belong to
        // the earlier one.
        const std::size_t end = i + 1 < headers.size() ? headers[i + 1].start : input.size();
        Record record;
        record.start = header.start;
        record.end = end;
        record.header_end = header.end;
        record.line = header.line;
        record.hand_id = std::string(header.parts.hand_id);
        record.game = std::string(header.parts.game);
        record.stakes = std::string(header.parts.stakes);
        record.raw = input.substr(header.start, end - header.start);
        records.push_back(std::move(record));
    }
    // Separators are checked for all records before any summary is, so a bad separator late in the
    // input is reported ahead of a missing summary near its start. The last record needs only its
    // final line feed.
    for (std::size_t i = 0; i < records.size(); ++i) {
        const std::string_view raw = records[i].raw;
        const bool last = i + 1 == records.size();
        if (!raw.ends_with('\n') || (!last && !separator_closed(raw))) {
            fail("unterminated/malformed record separator at byte " + std::to_string(records[i].start));
        }
    }
    for (const Record& record : records) {
        if (!has_complete_summary(record.raw)) {
            fail("record at byte " + std::to_string(record.start) + " needs one complete summary section");
        }
    }
    // The keys view the hand_id strings inside `records` and the values point at its elements, so
    // the vector must not grow or move while this map is in use.
    std::unordered_map<std::string_view, const Record*> seen;
    for (const Record& record : records) {
        const auto [it, fresh] = seen.emplace(record.hand_id, &record);
        if (!fresh) {
            // The hashes only choose the wording; a repeated hand ID is refused either way.
            const bool identical = core::sha256_hex(it->second->raw) == core::sha256_hex(record.raw);
            fail(std::string(identical ? "identical duplicate" : "conflicting duplicate") + " hand ID " +
                 record.hand_id + "; nothing was extracted");
        }
    }
    std::size_t covered = 0;
    for (const Record& record : records) {
        // Comparing addresses shows that each record starts where the one before it ended.
        // Together with the final size test this proves that the records cover each input byte
        // exactly once.
        if (record.raw.data() != input.data() + covered) fail("byte partition failed");
        covered += record.raw.size();
    }
    if (covered != input.size()) fail("byte partition failed");
    return records;
}


namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

struct Prefix {
    std::string_view text, betting;
};
constexpr Prefix BETTING_PREFIXES[] = {{"No Limit ", "no_limit"}, {"Pot Limit ", "pot_limit"}, {"Limit ", "limit"}};

// Supplies the wording for names that classify could not match. A name listed here does not become
// supported, and the lookup is exact and made after the betting prefix has been removed.
const std::map<std::string_view, std::string_view>& outside_reasons() {
    static const std::map<std::string_view, std::string_view> reasons = {
        {"Omaha Hi-Lo", "Omaha community-only game; no draw procedure declared"},
        {"Omaha", "Omaha community-only game; no draw procedure declared"},
        {"Big O", "Omaha community-only game; no draw procedure declared"},
        {"Holdem", "Holdem is outside the quill mark game families"},
        {"Seven Card Stud Hi-Lo", "Stud is outside the quill mark game families"},
        {"Seven Card Stud", "Stud is outside the quill mark game families"},
        {"Super Stud Hi-Lo", "Stud is outside the quill mark game families"},
        {"Razz", "Stud/Razz is outside the quill mark game families"},
        {"2-7 Razz", "Stud/Razz is outside the quill mark game families"},
        {"Taiwanese", "Taiwanese has no supported explicit procedure in the current registry"},
    };
    return reasons;
}

// Keys made only of decimal counts are ordered as numbers (the player-count
// histogram); all other keys in code-point order.
bool numeric_key(const std::string& key) {
    // Without leading zeros a shorter key is a smaller number, which lets ordered() compare length
    // first. The size limit bounds which keys count as numeric.
    return !key.empty() && key.size() < 19 && std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
           (key.size() == 1 || key[0] != '0');
}

ordered_json ordered(const json& value) {
    if (value.is_array()) {
        ordered_json out = ordered_json::array();
        for (const json& item : value) out.push_back(ordered(item));
        return out;
    }
    // A scalar moves between the two JSON types by being written out and parsed again.
    if (!value.is_object()) return ordered_json::parse(value.dump());
    std::vector<std::string> keys;
    for (const auto& item : value.items()) keys.push_back(item.key());
    // Plain text order would put "10" before "2", so an object whose keys are all counts is sorted
    // by length, then text. A single other key leaves the whole object in text order, which
    // items() already yields.
    if (!keys.empty() && std::all_of(keys.begin(), keys.end(), numeric_key)) {
        std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
            return a.size() != b.size() ? a.size() < b.size() : a < b;
        });
    }
    ordered_json out = ordered_json::object();
    for (const std::string& key : keys) out[key] = ordered(value[key]);
    return out;
}

std::pair<std::string_view, std::size_t> next_line(std::string_view text, std::size_t pos) { return line_at(text, pos); }

std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw core::ValueError(path + ": not a bounded regular file");
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// What identifies a file and its state. extract compares one taken before reading with one taken
// after: a replaced file shows in device or inode, a rewritten one in size or modification time.
struct Snapshot {
    dev_t device;
    ino_t inode;
    off_t size;
    int64_t mtime_ns;
    bool regular;
    bool operator==(const Snapshot&) const = default;
};

std::optional<Snapshot> snapshot(const std::string& path) {
    // stat follows symbolic links, so `regular` describes the file a link leads to. Any failure
    // gives nullopt, whatever its cause.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return Snapshot{st.st_dev, st.st_ino, st.st_size,
                    static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, S_ISREG(st.st_mode)};
}

void write_exclusively(const std::string& path, std::string_view bytes) {
    // O_EXCL makes the creation itself fail if the name exists, so a file that appears after the
    // check in extract is refused and not overwritten.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST) throw core::ValueError(OUTPUT_EXISTS);
        throw core::ValueError(path + ": " + std::strerror(errno));
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            // An interrupted write is tried again from the same place. A short write is no error
            // either: `done` advances by what was taken and the loop sends the rest.
            if (errno == EINTR) continue;
            // The message is saved first because close may change errno.
            const std::string reason = std::strerror(errno);
            ::close(fd);
            throw core::ValueError(path + ": " + reason);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) throw core::ValueError(path + ": " + std::strerror(errno));
}

std::string stem_of(const fs::path& path) { return path.stem().string(); }

}  // namespace

json classify(std::string_view label, const json& registry) {
    json betting = nullptr;
    std::string subject(label);
    // The prefix must open the label, so "Limit " cannot match inside "No Limit Holdem"; that
    // label gives betting "no_limit" and subject "Holdem". Without a prefix betting stays null and
    // the whole label is the subject.
    for (const Prefix& prefix : BETTING_PREFIXES) {
        if (label.starts_with(prefix.text)) {
            betting = std::string(prefix.betting);
            subject = std::string(label.substr(prefix.text.size()));
            break;
        }
    }
    // Starts as an unsupported mapping with each key present; a match below overwrites the nulls.
    // The betting kind is kept even when no game matches.
    json mapping = {{"header_supported", false}, {"family", nullptr},  {"variant", nullptr},
                    {"ruleset_id", nullptr},       {"betting", betting}, {"canonical_schema_version", nullptr}};
    std::string variant;
    // A name the normalizer refuses with a ValueError leaves `variant` empty, which rules out the
    // draw match below and lets the hybrid search go on.
    try {
        variant = std::string(variants::normalize_variant(subject));
    } catch (const core::ValueError&) {
    }
    for (const json& row : registry) {
        if (!variant.empty() && row.value("family", "") == "draw" && row.value("id", "") == variant) {
            mapping.update({{"header_supported", true},
                            {"family", "draw"},
                            {"variant", row["id"]},
                            {"ruleset_id", row.value("ruleset_id", json())},
                            {"canonical_schema_version", row.value("canonical_schema_version", json())},
                            {"reason", "Exact current pure-draw variant normalizer match"}});
            return mapping;
        }
    }
    bool hybrid_name = false;
    for (const json& row : registry) {
        // Hybrid games are matched by the exact name of one of their rulesets, not through the
        // normalizer. The name of the row alone is not enough, since it does not say which ruleset
        // applies; it only changes the reason given at the end.
        if (row.value("family", "") != "draw_community") continue;
        if (row.value("name", "") == subject) hybrid_name = true;
        for (const json& ruleset : row.value("rulesets", json::array())) {
            if (ruleset.value("name", "") == subject) {
                mapping.update({{"header_supported", true},
                                {"family", "draw_community"},
                                {"variant", row["id"]},
                                {"ruleset_id", ruleset.value("id", json())},
                                {"canonical_schema_version", row.value("canonical_schema_version", json())},
                                {"reason", "Exact current explicitly named hybrid procedure match"}});
                return mapping;
            }
        }
    }
    // The hybrid reason takes precedence over the listed ones, and the general sentence covers
    // names found in neither place.
    const auto outside = outside_reasons().find(subject);
    mapping["reason"] = hybrid_name ? "Hybrid label does not explicitly identify its supported procedure"
                        : outside != outside_reasons().end() ? std::string(outside->second)
                                                             : "No exact supported game/procedure mapping";
    return mapping;
}

json classify(std::string_view label) { return classify(label, variants::canonical_variant_list()); }

std::vector<std::string> procedure_flags(std::string_view record) {
    // Both patterns are compiled once and kept. This one ignores case and allows no space at all,
    // so "run2" matches, while the closing word boundary keeps "Run 20" out.
    static const RE2 run_two(R"((?i)\bRun[ \t]*2\b)");
    static const RE2 board(R"((?m)^\*\*\* BOARD ([1-9][0-9]*)\b)");
    std::vector<std::string> flags;
    const re2::StringPiece text(record.data(), record.size());
    if (RE2::PartialMatch(text, run_two)) {
        flags.emplace_back("observed_multi_run_labels_unsupported_by_current_canonical_adapter");
    }
    // Collects distinct board numbers, so "BOARD 1" seen twice is still one board and raises no
    // flag. FindAndConsume moves `rest` past each match, which ends the loop.
    std::set<std::string> boards;
    re2::StringPiece rest = text, number;
    while (RE2::FindAndConsume(&rest, board, &number)) boards.emplace(number.data(), number.size());
    if (boards.size() > 1) flags.emplace_back("observed_multiple_board_markers_require_explicit_procedure");
    return flags;
}

json declared_roster(std::string_view record) {
    // Without any "***", find returns npos and substr takes the whole record, so all of its lines
    // are searched for seats.
    const std::string_view prefix = record.substr(0, record.find("***"));
    std::set<int64_t> seats;
    int64_t declarations = 0, unrecognized = 0;
    for (std::size_t pos = 0; pos < prefix.size();) {
        const auto [line, next] = next_line(prefix, pos);
        pos = next;
        if (!line.starts_with("Seat ")) continue;
        std::size_t end = 5;
        while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
        int64_t seat = 0;
        // from_chars reports a number too large for int64_t, and that line then counts as
        // unrecognized. The test on `end` below also demands a digit and a colon directly after
        // the number.
        const auto parsed = std::from_chars(line.data() + 5, line.data() + end, seat);
        if (end > 5 && end < line.size() && line[end] == ':' && parsed.ec == std::errc()) {
            seats.insert(seat);
            ++declarations;
        } else {
            ++unrecognized;
        }
    }
    // Repeats are the declarations beyond the distinct seats: lines for seats 1, 2 and 2 give
    // three declarations, two players and one duplicate.
    return {{"declared_player_count", seats.size()},
            {"physical_seats", std::vector<int64_t>(seats.begin(), seats.end())},
            {"duplicate_declarations", declarations - static_cast<int64_t>(seats.size())},
            {"unrecognized_seat_lines", unrecognized},
            {"basis", "Unique Seat N declarations before the first action section; not a live-player count"}};
}

Inventory inventory(std::string_view input, std::string_view source_label, const json& registry) {
    const auto records = scan(input, source_label);
    Inventory out;
    out.excluded = json::array();
    json receipts = json::array();
    // Keyed by the full game label as written, so the same game under two betting prefixes gets
    // two rows.
    std::map<std::string, std::pair<int64_t, json>> per_game;
    std::map<std::string, int64_t> flag_counts;
    std::map<int64_t, int64_t> histogram;
    int64_t supported = 0, flagged = 0, max_seat = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const Record& record = records[i];
        const json mapping = classify(record.game, registry);
        const auto flags = procedure_flags(record.raw);
        const json roster = declared_roster(record.raw);
        // `ordinal` counts from one, while the byte positions count from zero with an exclusive
        // end. The output positions stay null unless the record is copied to the filtered text
        // below.
        json receipt = {{"ordinal", i + 1},
                        {"hand_id", record.hand_id},
                        {"game_label", record.game},
                        {"stakes_label", record.stakes},
                        {"input_byte_start", record.start},
                        {"input_byte_end", record.end},
                        {"input_header_byte_end", record.header_end},
                        {"input_line_start", record.line},
                        {"bytes", record.raw.size()},
                        {"sha256", core::sha256_hex(record.raw)},
                        {"mapping", mapping},
                        {"procedure_flags", flags},
                        {"semantic_import_support", "not_assessed"},
                        {"declared_roster", roster},
                        {"output_byte_start", nullptr},
                        {"output_byte_end", nullptr}};
        auto& game = per_game[record.game];
        ++game.first;
        // The mapping depends only on label and registry, so writing it again for a later record
        // with the same label changes nothing.
        game.second = mapping;
        for (const std::string& flag : flags) ++flag_counts[flag];
        if (mapping["header_supported"].get<bool>()) {
            ++supported;
            // Flags do not exclude a record: it is still copied, and this count tells how many
            // such records the output holds.
            if (!flags.empty()) ++flagged;
            ++histogram[roster["declared_player_count"].get<int64_t>()];
            for (const json& seat : roster["physical_seats"]) max_seat = std::max(max_seat, seat.get<int64_t>());
            // The size before and after the append gives the record's range in the output. A first
            // record of 100 bytes gets 0 to 100, and the next one starts at 100.
            receipt["output_byte_start"] = out.filtered.size();
            out.filtered.append(record.raw);
            receipt["output_byte_end"] = out.filtered.size();
        } else {
            // This copy has to be made before the receipt is moved into `receipts` below.
            out.excluded.push_back(receipt);
        }
        receipts.push_back(std::move(receipt));
    }
    json rows = json::array();
    int64_t counted = 0;
    for (const auto& [label, entry] : per_game) {
        rows.push_back({{"game_label", label}, {"count", entry.first}, {"mapping", entry.second}});
        counted += entry.first;
    }
    const auto excluded = static_cast<int64_t>(out.excluded.size());
    // Each record was counted once under its label and once as supported or excluded, so the two
    // sums must agree.
    if (counted != supported + excluded) throw core::ValueError(std::string(source_label) + ": per-game counts do not reconcile");
    for (const json& receipt : receipts) {
        if (receipt["output_byte_start"].is_null()) continue;
        const auto start = receipt["output_byte_start"].get<std::size_t>();
        const auto end = receipt["output_byte_end"].get<std::size_t>();
        // Compares each copied record byte for byte with its input range, using the positions as
        // stored in the receipts, so wrong positions are caught as well as wrong bytes.
        if (std::string_view(out.filtered).substr(start, end - start) !=
            input.substr(receipt["input_byte_start"].get<std::size_t>(), receipt["bytes"].get<std::size_t>())) {
            throw core::ValueError(std::string(source_label) + ": filtered output does not match its input ranges");
        }
    }
    json histogram_json = json::object();
    // JSON object keys must be strings; ordered() puts them back in numeric order when the report
    // is written.
    for (const auto& [count, records_with] : histogram) histogram_json[std::to_string(count)] = records_with;
    // The output path is null at this point because only extract knows the target directory.
    out.report = {{"schema_version", 1},
                  {"source", std::string(source_label)},
                  {"input", {{"bytes", input.size()}, {"sha256", core::sha256_hex(input)}}},
                  {"total_hand_blocks", records.size()},
                  {"header_supported_blocks", supported},
                  {"excluded_blocks", excluded},
                  {"per_game", std::move(rows)},
                  {"procedure_flag_counts", flag_counts},
                  {"retained_procedure_flagged_blocks", flagged},
                  {"supported_declared_player_count_histogram", std::move(histogram_json)},
                  {"supported_maximum_physical_seat", max_seat},
                  {"output", {{"bytes", out.filtered.size()}, {"sha256", core::sha256_hex(out.filtered)}, {"path", nullptr}}},
                  {"records", std::move(receipts)},
                  {"unknown_context", {{"room", nullptr}, {"timezone", nullptr}, {"currency", nullptr}}},
                  {"classification_basis", CLASSIFICATION_BASIS}};
    return out;
}

// Gives equal values equal bytes, on which the registry hash in the manifest relies. A change of
// indentation or key order here changes that hash.
std::string json_file_text(const json& value) { return ordered(value).dump(2, ' ', false) + "\n"; }

json extract(const std::vector<std::string>& inputs, const std::string& destination) {
    // The weak form is needed because the directory may not exist yet; the part that does exist
    // has its links resolved.
    const fs::path target = fs::weakly_canonical(fs::absolute(destination));
    const json registry = variants::canonical_variant_list();

    struct Planned {
        std::string path, bytes;
    };
    struct Input {
        std::string path;
        Inventory result;
    };
    std::vector<Input> read;
    std::map<std::string, std::string> seen_ids;  // hand id -> record SHA-256
    for (const std::string& given : inputs) {
        // With the error code canonical does not throw, so a missing input ends in the same
        // message as a directory or an oversized file, naming the path as given.
        std::error_code error;
        const fs::path resolved = fs::canonical(given, error);
        const std::string path = error ? given : resolved.string();
        const auto before = error ? std::nullopt : snapshot(path);
        if (!before || !before->regular || static_cast<std::size_t>(before->size) > MAX_INPUT_BYTES) {
            throw core::ValueError(path + ": not a bounded regular file");
        }
        const std::string bytes = read_whole(path);
        Inventory result = inventory(bytes, path, registry);
        // Taken after the reading and the inventory, so a change during either is noticed. The
        // byte count also catches a read that returned less than the file's size.
        if (snapshot(path) != before || bytes.size() != static_cast<std::size_t>(before->size)) {
            throw core::ValueError(path + ": source changed while reading");
        }
        // Holds this input's IDs until all have been compared with earlier inputs. scan has
        // already refused repeats within one input, so a hit in `seen_ids` comes from another
        // file.
        std::vector<std::pair<std::string, std::string>> own;
        for (const json& receipt : result.report["records"]) {
            const std::string id = receipt["hand_id"].get<std::string>();
            const std::string sha = receipt["sha256"].get<std::string>();
            const auto earlier = seen_ids.find(id);
            if (earlier != seen_ids.end()) {
                throw core::ValueError(std::string("Cross-input ") + (earlier->second == sha ? "identical" : "conflicting") +
                                       " duplicate ID " + id + "; nothing was extracted");
            }
            own.emplace_back(id, sha);
        }
        seen_ids.insert(own.begin(), own.end());
        read.push_back({path, std::move(result)});
    }
    // Outputs of all inputs share one directory and are named after the input's file name, so
    // files of the same name from different directories would clash. "a.txt" and "a.log" pass the
    // first test but share the stem "a", which the second refuses.
    std::set<std::string> names, stems;
    for (const Input& input : read) {
        if (!names.insert(fs::path(input.path).filename().string()).second) {
            throw core::ValueError("Input basenames must be unique");
        }
    }
    // Names that differ only in their last extension would plan the same
    // outputs: refused here, before anything is written.
    for (const Input& input : read) {
        if (!stems.insert(stem_of(input.path)).second) {
            throw core::ValueError("Input names must differ without their last extension; their outputs would collide");
        }
    }

    std::vector<Planned> plan;
    json manifest_inputs = json::array();
    int64_t total = 0, supported = 0, excluded = 0;
    for (Input& input : read) {
        const std::string stem = stem_of(input.path);
        const json files = {{"filtered", stem + ".header-supported.raw.txt"},
                            {"inventory", stem + ".inventory.json"},
                            {"exclusions", stem + ".excluded.json"}};
        json& report = input.result.report;
        // Must be set before the report is turned into text for the plan and copied for the
        // summary; both would otherwise carry a null path.
        report["output"]["path"] = (target / files["filtered"].get<std::string>()).string();
        const json exclusions = {{"schema_version", 1},
                                 {"source", input.path},
                                 {"input_sha256", report["input"]["sha256"]},
                                 {"excluded_blocks", report["excluded_blocks"]},
                                 {"records", input.result.excluded}};
        plan.push_back({(target / files["filtered"].get<std::string>()).string(), input.result.filtered});
        plan.push_back({(target / files["inventory"].get<std::string>()).string(), json_file_text(report)});
        plan.push_back({(target / files["exclusions"].get<std::string>()).string(), json_file_text(exclusions)});
        // The manifest gets a copy without the per-record receipts. `report` itself stays whole
        // because its input hash is needed again after the writing.
        json summary = report;
        summary.erase("records");
        summary["files"] = files;
        manifest_inputs.push_back(std::move(summary));
        total += report["total_hand_blocks"].get<int64_t>();
        supported += report["header_supported_blocks"].get<int64_t>();
        excluded += report["excluded_blocks"].get<int64_t>();
    }
    const json manifest = {{"schema_version", 1},
                           {"byte_offsets", "Zero-based UTF-8 byte ranges; end is exclusive"},
                           {"original_inputs_read_only", true},
                           {"raw_hand_bytes_in_repo_or_tests", false},
                           {"header_classification_only", true},
                           {"canonical_import_support", "not_assessed"},
                           {"variant_registry_sha256", core::sha256_hex(json_file_text(registry))},
                           {"supported_game_registry", registry},
                           {"total_hand_blocks", total},
                           {"header_supported_blocks", supported},
                           {"excluded_blocks", excluded},
                           {"inputs", std::move(manifest_inputs)}};
    // Placed last so that the manifest is written only after each other output has been written
    // and read back.
    plan.push_back({(target / MANIFEST_NAME).string(), json_file_text(manifest)});

    // The full plan is checked before the first write, so one file already present stops the run
    // with nothing written. symlink_status looks at the link itself, so a dangling link also
    // counts as present.
    for (const Planned& file : plan) {
        std::error_code error;
        if (fs::exists(fs::symlink_status(file.path, error))) throw core::ValueError(OUTPUT_EXISTS);
    }
    for (const Planned& file : plan) {
        // Input paths were made canonical when read; resolving the output the same way lets two
        // spellings of one file compare equal.
        const fs::path resolved = fs::weakly_canonical(file.path);
        for (const Input& input : read) {
            if (resolved == fs::path(input.path)) throw core::ValueError("An output must never replace an original source");
        }
    }
    // The target directory is created only now, so a run refused by an earlier check leaves no
    // empty directory behind.
    fs::create_directories(target);
    for (const Planned& file : plan) {
        write_exclusively(file.path, file.bytes);
        if (core::sha256_hex(read_whole(file.path)) != core::sha256_hex(file.bytes)) {
            throw core::ValueError(file.path + ": output readback failed");
        }
    }
    // Hashes the sources once more and compares them with the hashes taken in inventory. The
    // outputs already exist by then, so a mismatch reports the failure but does not remove them.
    for (const Input& input : read) {
        if (core::sha256_hex(read_whole(input.path)) != input.result.report["input"]["sha256"]) {
            throw core::ValueError(input.path + ": original input changed after extraction");
        }
    }
    return manifest;
}

// Returns 0 on success, 1 when the extraction fails and 2 for a wrong command line.
int run(int argc, const char* const* argv) {
    static constexpr const char* USAGE =
        "usage: quillmark-club-archive-inventory --output-dir DIR INPUT [INPUT ...]\n";
    std::optional<std::string> output;
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // A second --output-dir, or one without a value, fails both tests and reaches the usage
        // branch because it starts with "-". A lone "-" is taken as an input path.
        if (arg == "--output-dir" && i + 1 < argc && !output) {
            output = argv[++i];
        } else if (arg.starts_with("--output-dir=") && !output) {
            // 13 is the length of "--output-dir=". Nothing after the equals sign gives an empty
            // string, which the check after the loop refuses.
            output = std::string(arg.substr(13));
        } else if (arg.starts_with("-") && arg != "-") {
            std::cerr << USAGE;
            return 2;
        } else {
            inputs.emplace_back(arg);
        }
    }
    if (!output || output->empty() || inputs.empty()) {
        std::cerr << USAGE;
        return 2;
    }
    try {
        const json manifest = extract(inputs, *output);
        // The ordered type keeps insertion order, and sort_keys is off below, so the counts are
        // printed before the manifest path.
        ordered_json line = ordered_json::object();
        line["total_hand_blocks"] = manifest["total_hand_blocks"];
        line["header_supported_blocks"] = manifest["header_supported_blocks"];
        line["excluded_blocks"] = manifest["excluded_blocks"];
        line["manifest"] = (fs::weakly_canonical(fs::absolute(*output)) / MANIFEST_NAME).string();
        std::cout << core::json_text(line, {.sort_keys = false, .spaced = true, .ensure_ascii = true}) << std::endl;
        return 0;
    } catch (const std::exception& failure) {
        std::cerr << failure.what() << std::endl;
        return 1;
    }
}

}  // namespace qm::club_archive_inventory
