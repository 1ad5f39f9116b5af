/*
 * Runs one pass over a watched history file: picks the start from the stored cursor, hands records
 * to the import callback and saves a new cursor after accepted imports. A Scan object holds the
 * pass's state, and scan() drives it in fixed order: construct, open_and_run, fail if that throws,
 * publish. Text is streamed in chunks and cut at headers, while JSON is read whole. stable()
 * compares descriptor, path and, where needed, bytes around an import; a mismatch raises Retry,
 * which leaves the last saved cursor in force. The free functions judge text alone: headers,
 * UTF-8, finished hands and provisional prefixes.
 */
#include "quill_mark/intake/capture_scan.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/hands/history_knowledge.hpp"
#include "quill_mark/hands/import_sources.hpp"
#include "quill_mark/hands/parser.hpp"
#include "quill_mark/storage/import/import_capture.hpp"

namespace qm::capture_scan {

namespace {

using capture_reader::CaptureReader;
using capture_reader::ImportCall;
using capture_reader::ImportCallback;
using capture_reader::Limits;
using capture_reader::ScanOptions;
using nlohmann::json;
using ordered = nlohmann::ordered_json;

constexpr const char* CHANGED = "Capture source changed during import; retrying from the last durable cursor";
constexpr const char* REVIEW_WAITING =
    "Source review replay is waiting for this file to be readable; its earlier checkpoint is retained.";
// Doubles as a marker: without_source_bytes leaves a message that starts with this text as it is,
// so stored entries can pass through it repeatedly.
constexpr const char* NOT_A_HAND_HISTORY = "A record did not read as a hand history";
constexpr const char* CONSUMED_OMITTED =
    "Additional rejected histories are omitted from this capture summary; review recent import jobs.";
// Takes the fiftieth place in a merged list that would otherwise run past MAX_MESSAGES.
constexpr const char* REPLAY_OMITTED =
    "Additional replay diagnostics are omitted here; retained import jobs and the prior checkpoint remain available.";

// A decoding failure: blocks the file (never an import failure).
struct DecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The scan ended blocked; its checkpoint is written.
struct Stopped {};

// Size and times of the file at one moment. Two signatures match only when all three fields are
// equal, and to_json gives the form stored in the cursor, so renaming a key would make stored
// cursors look changed.
struct Signature {
    int64_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    bool operator==(const Signature&) const = default;
    json to_json() const { return {{"size", size}, {"mtime_ns", mtime_ns}, {"ctime_ns", ctime_ns}}; }
};

Signature signature_of(const struct stat& status) {
    // Times become whole nanoseconds, so 2 s and 5 ns is stored as 2000000005. A rewrite that
    // keeps the size still shows through either time.
    return {static_cast<int64_t>(status.st_size),
            static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec,
            static_cast<int64_t>(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec};
}

// Reads an integer of either JSON signedness. Strings, floats and null give the fallback instead
// of throwing, which lets callers pass optional result fields directly.
int64_t as_int(const json& value, int64_t fallback = 0) {
    if (!value.is_number_integer()) return fallback;
    return value.is_number_unsigned() ? static_cast<int64_t>(value.get<uint64_t>()) : value.get<int64_t>();
}

std::string thousands(int64_t value) {
    std::string digits = std::to_string(value);
    std::string out;
    // The length of the short first group. 2097152 has seven digits, so lead is 1 and commas go
    // before indexes 1 and 4, giving 2,097,152. With six digits lead is 0, and the i != 0 test
    // prevents a leading comma.
    const int lead = static_cast<int>(digits.size() % 3);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (static_cast<int>(i) - lead) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// The three byte order mark bytes are accepted one by one, in any order, along with blanks and
// line ends. It decides what may stand before the first header or the first JSON bracket.
bool skippable(unsigned char c) { return c == 0xEF || c == 0xBB || c == 0xBF || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool word_char(unsigned char c) { return std::isalnum(c) != 0 || c == '_'; }

// The header pattern at a line start.
bool header_at(std::string_view buffer, std::size_t at) {
    std::string_view rest = buffer.substr(at);
    if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
    if (!rest.starts_with("PokerStars")) return false;
    rest.remove_prefix(10);
    if (rest.starts_with(" Zoom ")) {
        // Five of the six matched characters are removed, so the space stays behind for the " Game
        // #" or " Hand #" test below.
        rest.remove_prefix(5);
    } else if (rest.starts_with('.')) {
        std::size_t n = 1;
        while (n < rest.size() && word_char(static_cast<unsigned char>(rest[n]))) ++n;
        // A dot must be followed by at least one word character; a bare dot is no header.
        if (n == 1) return false;
        rest.remove_prefix(n);
    }
    if (!(rest.starts_with(" Game #") || rest.starts_with(" Hand #"))) return false;
    rest.remove_prefix(7);
    std::size_t n = 0;
    while (n < rest.size() && rest[n] != ':' && rest[n] != '\r' && rest[n] != '\n') ++n;
    // The number must be non-empty and its colon must stand on the same line. "PokerStars Hand
    // #12:" matches, while "PokerStars Hand #12" does not, so a header still being written is not
    // taken as a record boundary.
    return n > 0 && n < rest.size() && rest[n] == ':';
}

// The first malformed byte and the decoder's reason; `allow_cut_end` admits
// an incomplete sequence at the very end.
std::optional<std::pair<std::size_t, std::string>> utf8_problem(std::string_view text, bool allow_cut_end) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto c = static_cast<unsigned char>(text[pos]);
        if (c < 0x80) {
            ++pos;
            continue;
        }
        const std::size_t length = core::utf8_sequence_length(text, pos);
        // A length of zero from the helper means no valid sequence starts here; the rest of the
        // loop only works out which reason to report.
        if (length != 0) {
            pos += length;
            continue;
        }
        // Bytes 0x80 to 0xC1 and 0xF5 to 0xFF cannot start a UTF-8 sequence.
        if (c < 0xC2 || c > 0xF4) return std::make_pair(pos, std::string("invalid start byte"));
        const std::size_t need = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        // Continuation bytes that are present and valid so far.
        std::size_t have = 1;
        while (have < need && pos + have < text.size() &&
               (static_cast<unsigned char>(text[pos + have]) & 0xC0) == 0x80) {
            ++have;
        }
        // The text ended before the sequence did. E2 82 at the end has two of three bytes, so it
        // is a cut: accepted when allow_cut_end is set, because the writer may be in the middle of
        // a character, and reported otherwise.
        if (pos + have >= text.size() && have < need) {
            if (allow_cut_end) return std::nullopt;
            return std::make_pair(pos, std::string("unexpected end of data"));
        }
        // E2 followed by the letter A ends here, as the second byte is present but is no
        // continuation. The position reported is that of the lead byte, not of the offending one.
        return std::make_pair(pos, std::string("invalid continuation byte"));
    }
    return std::nullopt;
}

std::string lower_sha(std::string_view bytes) { return core::sha256_hex(bytes); }

// An error of a record the import refused (it carries the record's index):
// the record did not read as a hand history, and the parser's message may
// quote its lines or its header. A watched file is not necessarily a hand
// history at all, so only the reason and the line number are kept.
json without_source_bytes(const json& entry) {
    // Entries without an index did not come from a refused record and pass through unchanged.
    if (!entry.is_object() || !entry.contains("index")) return entry;
    std::string reason = NOT_A_HAND_HISTORY;
    const std::string message = entry.value("message", json("")).is_string() ? entry["message"].get<std::string>() : "";
    if (message.starts_with(reason)) return entry;  // already shown this way
    // The parser's own "Line N: " prefix locates the problem without repeating it.
    if (message.starts_with("Line ")) {
        const std::size_t digits = message.find_first_not_of("0123456789", 5);
        if (digits != std::string::npos && digits > 5 && message.compare(digits, 2, ": ") == 0)
            reason += " (line " + message.substr(5, digits - 5) + " of the record)";
    }
    json safe = entry;
    // The identifier is dropped along with the message, since it too may be text taken from the
    // file.
    safe["hand_id"] = nullptr;
    safe["message"] = reason;
    return safe;
}

// Copies at most limit entries from the front of a list, each passed through without_source_bytes.
// Anything but an array gives an empty array, so callers need not check fields that may be
// missing.
json first_messages(const json& list, std::size_t limit = capture_reader::MAX_MESSAGES) {
    json out = json::array();
    if (!list.is_array()) return out;
    for (const auto& entry : list) {
        if (out.size() >= limit) break;
        out.push_back(without_source_bytes(entry));
    }
    return out;
}

// Two diagnostic lists joined without repeating an equal entry, cut to 50.
json merge(const json& first, const json& second, bool as_objects) {
    json out = json::array();
    // Entries of the first list keep their place ahead of the second. Equality is on the whole
    // JSON value, so two objects that differ in one field both stay.
    for (const json* list : {&first, &second}) {
        if (!list->is_array()) continue;
        for (const auto& entry : *list) {
            if (std::find(out.begin(), out.end(), entry) == out.end()) out.push_back(entry);
        }
    }
    // A list of 60 becomes its first 49 entries and one notice. A list of exactly 50 is left
    // whole.
    if (out.size() > capture_reader::MAX_MESSAGES) {
        json cut = json::array();
        for (std::size_t i = 0; i + 1 < capture_reader::MAX_MESSAGES; ++i) cut.push_back(out[i]);
        // Error lists hold objects and issue lists hold plain strings, so the notice takes the
        // shape of its list.
        cut.push_back(as_objects ? json{{"message", REPLAY_OMITTED}} : json(REPLAY_OMITTED));
        out = std::move(cut);
    }
    return out;
}

// Tests what follows "Seat N: " in a summary line: the exact player name, optional position tags,
// then a known outcome. Anything else is refused, which keeps a half-written line from counting as
// final.
bool summary_line_ok(std::string_view rest, const std::string& name) {
    if (!rest.starts_with(name + " ")) return false;
    rest.remove_prefix(name.size() + 1);
    // Repeats until a pass strips no tag, so one player may carry several tags in either order, as
    // in "(button) (small blind) folded".
    for (bool tagged = true; tagged;) {
        tagged = false;
        for (std::string_view tag : {"(button)", "(small blind)", "(big blind)"}) {
            if (rest.starts_with(tag)) {
                rest.remove_prefix(tag.size());
                while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
                tagged = true;
            }
        }
    }
    const auto space_after = [&](std::size_t n) { return rest.size() > n && (rest[n] == ' ' || rest[n] == '\t'); };
    // These outcomes may end the line or be followed by a blank, so "folded before Flop" passes
    // and "foldedx" does not.
    for (std::string_view word : {"folded", "mucked"}) {
        if (rest.starts_with(word) && (rest.size() == word.size() || space_after(word.size()))) return true;
    }
    for (std::string_view word : {"won", "collected"}) {
        if (!rest.starts_with(word) || !space_after(word.size())) continue;
        std::string_view after = rest.substr(word.size());
        while (!after.empty() && (after.front() == ' ' || after.front() == '\t')) after.remove_prefix(1);
        // An amount has to have been started: "collected (50)" passes, while "collected" alone may
        // still be growing.
        if (after.starts_with('(')) return true;
    }
    if (rest.starts_with("showed") && space_after(6)) {
        std::string_view after = rest.substr(6);
        while (!after.empty() && (after.front() == ' ' || after.front() == '\t')) after.remove_prefix(1);
        const auto close = after.find(']');
        if (!after.starts_with('[') || close == std::string_view::npos) return false;
        // Only text after the closing bracket is searched, so the cards themselves cannot supply
        // the outcome.
        const std::string_view tail = after.substr(close + 1);
        for (std::string_view word : {"won", "lost"}) {
            // Each occurrence is tried until one stands as a whole word; "wonder" is passed over
            // because a word character follows.
            for (std::size_t at = tail.find(word); at != std::string_view::npos; at = tail.find(word, at + 1)) {
                const bool left = at == 0 || !word_char(static_cast<unsigned char>(tail[at - 1]));
                const bool right =
                    at + word.size() == tail.size() || !word_char(static_cast<unsigned char>(tail[at + word.size()]));
                if (left && right) return true;
            }
        }
    }
    return false;
}

// The one hand a text parses to, when it parses to exactly one complete
// hand without parse error.
std::optional<json> one_complete_hand(std::string_view buffer, const json& selection) {
    try {
        auto results = parser::parse_text(buffer, "", selection);
        // A buffer that parses to two hands is refused as firmly as one that parses to none,
        // because callers treat the text as a single record.
        if (results.size() != 1) return std::nullopt;
        const json* hand = std::get_if<json>(&results.front());
        if (hand == nullptr || !hand->is_object()) return std::nullopt;
        // A parse_error that is null or an empty string counts as no error.
        if (const auto error = hand->find("parse_error"); error != hand->end() && !error->is_null() && *error != "") {
            return std::nullopt;
        }
        if (hand->value("complete", json()) != true) return std::nullopt;
        return *hand;
    } catch (const std::exception&) {
        // Text from a growing file may fail to parse at any point, so a parser exception means
        // "not complete yet" here and does not end the scan.
        return std::nullopt;
    }
}

// A seat line: "Seat N: name (... in chips)", optionally sitting out. Real
// histories end these lines with a space, which is allowed.
std::optional<int64_t> seat_number(std::string_view line) {
    if (!line.starts_with("Seat ")) return std::nullopt;
    std::size_t n = 5;
    int64_t seat = 0;
    // The bound on n admits at most seven digits, so seat cannot overflow. With an eighth digit
    // the ": " test below fails and the line is refused.
    while (n < line.size() && std::isdigit(static_cast<unsigned char>(line[n])) != 0 && n < 12) {
        seat = seat * 10 + (line[n] - '0');
        ++n;
    }
    if (n == 5 || !line.substr(n).starts_with(": ")) return std::nullopt;
    std::string_view rest = line.substr(n + 2);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
    // Fifteen is the length of " is sitting out".
    if (rest.ends_with(" is sitting out")) rest.remove_suffix(15);
    if (!rest.ends_with(" in chips)")) return std::nullopt;
    // The search runs from the right because a player name may itself contain " (". A position of
    // zero would mean an empty name.
    const auto open = rest.rfind(" (");
    if (open == std::string_view::npos || open == 0) return std::nullopt;
    return seat;
}

}  // namespace

// Accepts exactly length characters of 0-9 and a-f. Capitals are refused because digests and
// generations are compared as text, where the same value in capitals would not match.
bool lower_hex(const json& value, std::size_t length) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == length &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Returns the part of an unfinished hand that can be imported provisionally, or an empty string
// when there is too little. It ends after the last line feed, so a line still being written is
// left out, and it needs a table line and two different seats.
std::string provisional_prefix(std::string_view buffer) {
    const auto last = buffer.rfind('\n');
    if (last == std::string_view::npos) return {};
    const std::string_view prefix = buffer.substr(0, last + 1);
    std::string_view head = prefix;
    // The table and seat lines are looked for ahead of the summary only; the returned prefix still
    // includes the summary lines.
    if (const auto summary = head.find("*** SUMMARY ***"); summary != std::string_view::npos) {
        head = head.substr(0, summary);
    }
    bool table = false;
    // A set, so the same seat listed twice does not pass the two-seat test.
    std::set<int64_t> seats;
    std::size_t start = 0;
    while (start < head.size()) {
        auto end = head.find('\n', start);
        if (end == std::string_view::npos) end = head.size();
        const std::string_view line = head.substr(start, end - start);
        if (line.starts_with("Table ")) table = true;
        if (const auto seat = seat_number(line)) seats.insert(*seat);
        start = end + 1;
    }
    if (!table || seats.size() < 2) return {};
    return std::string(prefix);
}

// Decides whether the last record can be sealed although no further header follows. It needs both
// a blank line at the end and a text that parses as one complete hand.
bool terminated(std::string_view buffer, const json& selection) {
    // A line feed, a blank line, then only white space.
    std::size_t end = buffer.size();
    while (end > 0 && (buffer[end - 1] == ' ' || buffer[end - 1] == '\t' || buffer[end - 1] == '\r' ||
                       buffer[end - 1] == '\n')) {
        --end;
    }
    const std::string_view tail = buffer.substr(end);
    const auto first = tail.find('\n');
    // Two line feeds are needed in the trailing white space: a hand ending in "\n\n" or "\r\n\r\n"
    // qualifies, one ending in a single "\n" does not.
    if (first == std::string_view::npos || tail.find('\n', first + 1) == std::string_view::npos) return false;
    return one_complete_hand(buffer, selection).has_value();
}

// A stricter test for a hand that lacks the closing blank line. The parsed players must match the
// summary seat by seat and the source validation must agree, because the client may still add
// lines and last_record imports such a hand as unsealed.
bool semantically_complete(std::string_view buffer, const json& selection) {
    if (!buffer.ends_with('\n')) return false;
    const auto hand = one_complete_hand(buffer, selection);
    if (!hand || hand->value("room", json()) != "PokerStars") return false;
    const auto summary = buffer.find("*** SUMMARY ***");
    // Exactly one summary marker is allowed; a second one would mean the text is not a single
    // ordinary record.
    if (summary == std::string_view::npos || buffer.find("*** SUMMARY ***", summary + 1) != std::string_view::npos) {
        return false;
    }
    // Seat number to player name, as parsed. Players without an integer seat or a string name are
    // left out.
    std::map<int64_t, std::string> roster;
    for (const auto& player : hand->value("players", json::array())) {
        if (player.is_object() && player.value("seat", json()).is_number_integer() && player.value("name", json()).is_string()) {
            roster[as_int(player["seat"])] = player["name"].get<std::string>();
        }
    }
    std::set<int64_t> seen;
    std::size_t start = summary;
    while (start < buffer.size()) {
        auto end = buffer.find('\n', start);
        if (end == std::string_view::npos) end = buffer.size();
        std::string_view line = buffer.substr(start, end - start);
        start = end + 1;
        if (!line.starts_with("Seat ")) continue;
        std::size_t n = 5;
        int64_t seat = 0;
        while (n < line.size() && std::isdigit(static_cast<unsigned char>(line[n])) != 0 && n < 12) {
            seat = seat * 10 + (line[n] - '0');
            ++n;
        }
        // Lines that only resemble a seat line are skipped, not refused.
        if (n == 5 || !line.substr(n).starts_with(": ")) continue;
        if (line.ends_with('\r')) line.remove_suffix(1);
        const auto found = roster.find(seat);
        // Refuses a seat the roster lacks, a seat listed twice, and a line whose name or outcome
        // does not fit.
        if (found == roster.end() || !seen.insert(seat).second || !summary_line_ok(line.substr(n + 2), found->second)) {
            return false;
        }
    }
    // With six players in the roster all six need a summary line; five mean the summary is still
    // being written. An empty roster proves nothing and is refused.
    if (seen.size() != roster.size() || roster.empty()) return false;
    try {
        const auto checked = history_knowledge::validate_source_hand(*hand, buffer);
        return checked.validation.valid && checked.validation.complete;
    } catch (const std::exception&) {
        // A validator exception counts as not complete, so the hand stays pending.
        return false;
    }
}

namespace {

// The state of one pass over one file, meant to be used once. It holds references to the reader
// and the callback, so both must outlive it. After open_and_run, and fail if that threw, publish
// must run before report_ is read, since it fills in the fallback and replay fields.
class Scan {
public:
    Scan(CaptureReader& reader, const std::string& key, const ImportCallback& callback, const ScanOptions& options,
         json selection)
        : reader_(reader),
          limits_(reader.limits()),
          key_(key),
          callback_(callback),
          context_on_(options.include_source_context),
          selection_(std::move(selection)),
          requested_review_(options.review_fingerprint),
          root_(options.root) {
        // Every basic field gets a value here, so the report has the same shape even when the file
        // cannot be opened.
        report_["path"] = key;
        report_["path_key"] = key;
        report_["source_key"] = import_capture::source_key_of(key);
        report_["source_generation"] = nullptr;
        report_["identity"] = nullptr;
        report_["observed_size"] = 0;
        for (const char* counter : {"imported", "duplicates", "pending", "invalid"}) report_[counter] = 0;
        report_["errors"] = json::array();
        report_["issues"] = json::array();
        report_["callback_count"] = 0;
        report_["bytes_read"] = 0;
        report_["stream_bytes"] = 0;
        report_["max_read"] = 0;
        report_["max_buffer_bytes"] = 0;
        report_["offset"] = 0;
        report_["pending_bytes"] = 0;
        report_["remaining_bytes"] = 0;
        report_["has_more"] = false;
        report_["changed"] = false;
        report_["reset_reason"] = nullptr;
        report_["blocked"] = false;
        report_["format"] = "unknown";
        // Loaded before the file is opened, so that publish and fail can still describe the
        // earlier state when opening fails.
        prev_ = reader_.load_cursor(key_);
    }

    // Also working state: build_cursor takes the issues and the blocked flag from here, so they
    // must be set before a checkpoint is written.
    ordered report_;

    // Steps 4 to 9 of a scan and the scan of the file.
    void open_and_run() {
        struct stat status {};
        // With an observed root the file is reached through that root, and stable() later checks
        // it the same way; otherwise the path is opened directly.
        if (root_) {
            rooted_ = rooted_files::rooted_path(key_, *root_);
            fd_ = rooted_files::open_rooted(*rooted_, status);
        } else {
            fd_ = rooted_files::open_direct(key_, status);
        }
        // Device and inode name the file itself, so a different file put at the same path is
        // noticed.
        identity_ = {static_cast<int64_t>(status.st_dev), static_cast<int64_t>(status.st_ino)};
        // sig0_ stays fixed and sets the end of this pass. last_sig_ moves on as stable() accepts
        // growth.
        sig0_ = last_sig_ = signature_of(status);
        // The generation is kept while the stored cursor describes the same device and inode and
        // holds a well-formed value. Otherwise a fresh one is drawn, and run() draws another if it
        // resets for a different reason.
        generation_ = prev_.is_object() && lower_hex(prev_.value("source_generation", json()), 32) &&
                              prev_.value("identity", json()) == identity_json()
                          ? prev_["source_generation"].get<std::string>()
                          : core::random_hex(32);
        report_["identity"] = identity_json();
        report_["observed_size"] = sig0_.size;
        report_["source_generation"] = generation_;
        opened_ = true;
        // Set before run() so that a failure during its first checks reports the stored offset and
        // not zero.
        durable_offset_ = previous_offset();
        try {
            // Stopped comes from block(), which has already saved its checkpoint and filled the
            // report, so it ends the pass without going through fail().
            run();
        } catch (const Stopped&) {
        }
    }

    // Maps a failure of the scan into the report.
    void fail(const std::exception& error, bool retry) {
        // A retry sets has_more and falls back to the last saved offset. Another failure sets
        // blocked in the report only; no cursor is written here, so the stored one is unchanged.
        add_issue(error.what());
        if (retry) {
            report_["has_more"] = true;
            report_["offset"] = opened_ ? durable_offset_ : previous_offset();
        } else {
            report_["blocked"] = true;
        }
    }

    void publish() {
        // The file was not opened, so only the stored cursor can be described. Its errors are
        // shown when a replay was under way or the requested review differs from the stored one;
        // otherwise the report keeps its defaults.
        if (!opened_) {
            const json replay = prev_.is_object() ? prev_.value("review_replay", json()) : json();
            const json review = prev_.is_object() ? prev_.value("review_fingerprint", json()) : json();
            if (prev_.is_object() && (!replay.is_null() || review != requested_review_)) {
                json errors = json::array();
                for (const auto& entry : first_messages(prev_.value("errors", json::array()))) {
                    // Older entries may be plain strings; they are wrapped so that the error list
                    // holds objects.
                    errors.push_back(entry.is_string() ? json{{"message", entry}} : entry);
                }
                report_["errors"] = errors;
                add_issue(REVIEW_WAITING);
                report_["has_more"] = true;
                report_["review_replay"] = {{"waiting_for_source", true}};
            }
            return;
        }
        // fallback_ is set only while reset_reason() runs, so a value here means that check threw.
        // The report then repeats the stored cursor's diagnostics, as nothing new was established.
        if (!fallback_.is_null()) {
            report_["errors"] = first_messages(fallback_.value("errors", json::array()));
            report_["issues"] = merge(fallback_.value("issues", json::array()), json(report_["issues"]), false);
            report_["offset"] = fallback_.value("offset", 0);
            report_["pending_bytes"] = fallback_.value("pending_bytes", 0);
            report_["format"] = fallback_.value("format", "unknown");
            const json replay = fallback_.value("review_replay", json());
            if (!replay.is_null() || fallback_.value("review_fingerprint", json()) != requested_review_) {
                report_["has_more"] = true;
                report_["review_replay"] = {
                    {"waiting_for_source", true},
                    {"offset", fallback_.value("offset", 0)},
                    {"cutoff_offset", replay.is_null() ? fallback_.value("offset", json(0)) : replay["cutoff_offset"]},
                    {"tail_pending", replay.is_null() ? fallback_.value("provisional_digest", "") != ""
                                                      : replay["tail_required"] == true}};
            }
            return;
        }
        // A replay still held here has not reached its cutoff. The earlier diagnostics stay
        // visible beside the new ones, and has_more asks for another pass.
        if (!replay_.is_null()) {
            report_["errors"] = merge(replay_["previous_errors"], active_errors_, true);
            report_["issues"] = merge(replay_["previous_issues"], json(report_["issues"]), false);
            report_["has_more"] = true;
            report_["review_replay"] = {{"offset", cursor_},
                                        {"cutoff_offset", replay_["cutoff_offset"]},
                                        {"tail_pending", replay_["tail_required"] == true && replay_["tail_checked"] != true}};
        }
    }

private:
    // Used before the cursor has been validated, so each step tolerates wrong types; a missing,
    // non-integer or negative offset counts as 0.
    int64_t previous_offset() const {
        if (!prev_.is_object()) return 0;
        const json& offset = prev_.value("offset", json());
        return offset.is_number_integer() && as_int(offset) >= 0 ? as_int(offset) : 0;
    }

    json identity_json() const { return json::array({identity_[0], identity_[1]}); }

    // Skips a message that is already listed, so a condition met several times in one pass appears
    // once.
    void add_issue(const std::string& message) {
        auto& issues = report_["issues"];
        if (std::find(issues.begin(), issues.end(), message) == issues.end()) issues.push_back(message);
    }

    // ----- reading primitives -----

    std::string read(int64_t start, int64_t length) {
        // New bytes are about to be relied on, so the last stability check no longer covers the
        // state and the next checkpoint has to repeat it.
        checked_ = false;
        std::string out;
        out.resize(static_cast<std::size_t>(length));
        int64_t done = 0;
        while (done < length) {
            // With 65536-byte chunks a request for 100000 bytes asks for 65536 and then for 34464.
            // A short read only advances done, and the loop asks again.
            const int64_t want = std::min(limits_.chunk_bytes, length - done);
            const ssize_t got = ::pread(fd_.get(), out.data() + done, static_cast<std::size_t>(want), start + done);
            if (got < 0) {
                // A signal interrupted the call before it read anything; the same range is tried
                // again.
                if (errno == EINTR) continue;
                throw rooted_files::FileError(std::string("Capture source could not be read: ") + std::strerror(errno));
            }
            report_["bytes_read"] = report_["bytes_read"].get<int64_t>() + got;
            if (want > report_["max_read"].get<int64_t>()) report_["max_read"] = want;
            // Callers ask for ranges below a size they have seen, so an early end of file means
            // that it shrank.
            if (got == 0) {
                throw Retry("Capture source changed or shrank while being read; retrying from the last durable cursor");
            }
            done += got;
        }
        return out;
    }

    // The SHA-256 of a range, read once per scan; its bytes are kept so that
    // re-checking it compares bytes instead of hashing again.
    std::string sample(int64_t start, int64_t length) {
        const auto key = std::make_pair(start, length);
        // Within a pass the first reading of a range stands. build_cursor therefore records what
        // was seen at the start, and stable() can detect a later difference against the kept
        // bytes.
        if (const auto found = samples_.find(key); found != samples_.end()) return found->second.sha256;
        std::string bytes = read(start, length);
        std::string sha = lower_sha(bytes);
        samples_[key] = {std::move(bytes), sha};
        return sha;
    }

    // Reads a range again and compares it chunk by chunk, so memory use stays near one chunk
    // beyond the bytes already held. An empty range reads nothing and passes.
    void verify(int64_t start, std::string_view bytes) {
        int64_t done = 0;
        const int64_t total = static_cast<int64_t>(bytes.size());
        while (done < total) {
            const int64_t n = std::min(limits_.chunk_bytes, total - done);
            if (read(start + done, n) != bytes.substr(static_cast<std::size_t>(done), static_cast<std::size_t>(n))) {
                throw Retry("Capture source bytes changed during import; retrying from the last durable cursor");
            }
            done += n;
        }
    }

    Signature descriptor_signature() {
        struct stat status {};
        if (::fstat(fd_.get(), &status) != 0) throw Retry(CHANGED);
        return signature_of(status);
    }

    void check_signature(const Signature& now) const {
        if (now == last_sig_) return;
        // Text may be appended to during a pass, so a larger size is accepted for it. JSON is
        // imported as a whole and may not grow, and new times with the same size raise Retry for
        // both.
        if (kind_ != "json" && now.size > last_sig_.size) return;  // text files only grow
        throw Retry(CHANGED);
    }

    // Checks that the open file and the path still show the source this pass began with. It must
    // run both before and after the callback: the first stops changed bytes from being imported,
    // the second stops the cursor from moving over them.
    void stable() {
        check_signature(descriptor_signature());
        // Without growth and without a record in hand the signature alone decides. Otherwise bytes
        // are read again, because an appended file has new times anyway and these cannot tell an
        // append from an edit.
        if (grown_ || record_bytes_) {
            for (const auto& [range, sampled] : samples_) verify(range.first, sampled.bytes);
            verify(cursor_ - static_cast<int64_t>(window_.size()), window_);
            if (record_bytes_) verify(record_start_, *record_bytes_);
        }
        // Taken a second time because the file may have changed while its bytes were being
        // compared.
        Signature now = descriptor_signature();
        check_signature(now);
        struct stat status {};
        if (rooted_) {
            try {
                rooted_files::status_rooted(*rooted_, status);
            } catch (const std::exception&) {
                throw Retry("Capture source path or root changed; retrying from the last durable cursor");
            }
        } else if (::lstat(key_.c_str(), &status) != 0) {
            throw Retry("Capture source was moved or replaced; retrying from the last durable cursor");
        }
        if (static_cast<int64_t>(status.st_dev) != identity_[0] || static_cast<int64_t>(status.st_ino) != identity_[1] ||
            !S_ISREG(status.st_mode)) {
            throw Retry(CHANGED);
        }
        check_signature(signature_of(status));
        // Accepted growth becomes the new baseline only after every check has passed.
        last_sig_ = now;
        checked_ = !grown_ && !record_bytes_;
        // Growth is remembered for the rest of the pass. It keeps the cursor from claiming the end
        // of file and asks for another scan, while this pass still stops at sig0_.size.
        if (now.size > sig0_.size) {
            grown_ = true;
            report_["observed_size"] = std::max<int64_t>(report_["observed_size"].get<int64_t>(), now.size);
            report_["has_more"] = true;
            report_["remaining_bytes"] = std::max<int64_t>(0, now.size - stream_pos_);
        }
    }

    // ----- the cursor -----

    json fingerprint(int64_t start, int64_t length) { return {{"start", start}, {"length", length}, {"sha256", sample(start, length)}}; }

    // Assembles the durable record from the current members. It stores nothing itself; checkpoint
    // does that.
    json build_cursor(int64_t offset, bool eof, int64_t pending) {
        const int64_t window = std::min(limits_.fingerprint_bytes, sig0_.size);
        json cursor = json::object();
        cursor["version"] = capture_reader::STATE_VERSION;
        cursor["source_generation"] = generation_;
        cursor["identity"] = identity_json();
        // The starting signature is stored even after growth, so the next scan sees a different
        // one and reads the appended part.
        cursor["signature"] = sig0_.to_json();
        cursor["offset"] = offset;
        cursor["prefix"] = fingerprint(0, window);
        // The last bytes as of sig0_.size. After an append they are still at the same position,
        // which lets reset_reason compare them. With 10000 bytes and a 4096-byte window the range
        // is 5904 to 10000.
        cursor["previous_end"] = fingerprint(sig0_.size - window, window);
        cursor["anchor"] = {{"start", offset - static_cast<int64_t>(window_.size())},
                            {"length", static_cast<int64_t>(window_.size())},
                            {"sha256", lower_sha(window_)}};
        cursor["format"] = kind_;
        cursor["eof"] = eof && !grown_;
        cursor["pending_bytes"] = pending;
        cursor["provisional_digest"] = provisional_digest_;
        cursor["errors"] = first_messages(active_errors_);
        cursor["consumed_errors"] = consumed_errors_;
        cursor["issues"] = first_messages(json(report_["issues"]));
        cursor["blocked"] = report_["blocked"].get<bool>();
        // The limits are stored so that a change of configuration makes run() look again at a file
        // it would otherwise skip, such as one blocked for its size.
        cursor["hand_limit"] = limits_.max_hand_bytes;
        cursor["json_limit"] = limits_.json_limit;
        if (!selection_.is_null()) cursor["selection_fingerprint"] = import_sources::selection_fingerprint(selection_);
        if (!open_record_.is_null()) cursor["open_record"] = open_record_;
        cursor["review_fingerprint"] = requested_review_;
        if (!replay_.is_null()) {
            // A replay is finished once the offset reaches the old cutoff and any provisional tail
            // from before has been checked. With a cutoff of 900, offset 900 is enough only if no
            // tail was required or it was seen.
            const bool finished = offset >= as_int(replay_["cutoff_offset"]) &&
                                  (replay_["tail_required"] != true || replay_["tail_checked"] == true);
            if (!finished) {
                // Until the replay ends the cursor keeps the earlier review fingerprint and
                // carries the replay state, so an interrupted replay resumes instead of passing
                // for done.
                cursor["review_fingerprint"] = replay_["previous_checkpoint"].value("review_fingerprint", json());
                json stored = replay_;
                stored["current_errors"] = first_messages(active_errors_);
                cursor["review_replay"] = std::move(stored);
            }
        }
        return cursor;
    }

    // Saves the position and then brings the members and the report into line with it. The pending
    // count is the caller's number of bytes seen after offset but not consumed.
    void checkpoint(int64_t offset, bool eof, int64_t pending) {
        // Right after an import's own check nothing was read or called: that
        // check stands for this one.
        if (!checked_) stable();
        checked_ = false;
        const json cursor = build_cursor(offset, eof, pending);
        reader_.save_cursor(key_, cursor);
        // Updated only after the save has returned, so fail() reports an offset that was really
        // stored.
        durable_offset_ = offset;
        cursor_ = offset;
        // build_cursor left the replay out, which means it finished; dropping it here makes
        // publish report an ordinary scan.
        if (!replay_.is_null() && !cursor.contains("review_replay")) replay_ = nullptr;
        report_["offset"] = offset;
        report_["pending_bytes"] = pending;
        report_["format"] = kind_;
        report_["errors"] = cursor["errors"];
    }

    // ----- imports -----

    json capture_source(const std::string& generation, const std::string& format) const {
        return {{"source_key", import_capture::source_key_of(key_)},
                {"path_key", key_},
                {"source_generation", generation},
                {"identity", identity_json()},
                {"format", format}};
    }

    void count(const json& result) {
        for (const char* counter : {"imported", "duplicates", "pending", "invalid"}) {
            // A counter missing from the result adds nothing.
            report_[counter] = report_[counter].get<int64_t>() + as_int(result.value(counter, json(0)));
        }
    }

    // Errors of a sealed record must last, because the cursor moves past it and it is not read
    // again; they join consumed_errors_. Errors of an open record live in active_errors_ only and
    // are replaced by the next import, which may read the same hand in fuller form.
    void note_errors(const json& result, bool sealed_stars) {
        json fresh = first_messages(result.value("errors", json::array()));
        if (sealed_stars) {
            // A rejection without any message still leaves a trace, located by the record's byte
            // offset.
            if (as_int(result.value("invalid", json(0))) > 0 && fresh.empty()) {
                fresh.push_back("History rejected at byte " + std::to_string(cursor_) + "; review recent import jobs.");
            }
            for (const auto& entry : fresh) {
                if (consumed_errors_.size() >= capture_reader::MAX_MESSAGES) break;
                // The fiftieth place goes to the omission notice, and later errors are dropped
                // because the list is then full.
                if (consumed_errors_.size() + 1 == capture_reader::MAX_MESSAGES) {
                    consumed_errors_.push_back(CONSUMED_OMITTED);
                    break;
                }
                consumed_errors_.push_back(entry);
            }
            active_errors_ = consumed_errors_;
        } else {
            // Starts again from the lasting errors, which discards those of the previous
            // provisional import.
            active_errors_ = consumed_errors_;
            for (const auto& entry : fresh) {
                if (active_errors_.size() >= capture_reader::MAX_MESSAGES) break;
                active_errors_.push_back(entry);
            }
        }
        report_["errors"] = replay_.is_null() ? active_errors_ : merge(replay_["previous_errors"], active_errors_, true);
    }

    // Called when the open record is sealed, since the notice only holds while that record is
    // pending.
    void remove_limit_notice() {
        auto& issues = report_["issues"];
        ordered kept = ordered::array();
        for (const auto& issue : issues) {
            if (issue != capture_reader::LIMIT_NOTICE) kept.push_back(issue);
        }
        issues = kept;
    }

    // Imports `data` (observed as `observed`, itself by default) and
    // checkpoints; `final_eof` marks the checkpoint past a sealed last record.
    json emit(const std::string& data, bool provisional, const char* requested_mode = nullptr,
              const std::string* observed_bytes = nullptr, bool final_eof = false) {
        // The imported text may be shorter than what was seen: a provisional prefix drops an
        // unfinished last line, while observed still has it for the revision frame and the
        // stability check.
        const std::string& observed = observed_bytes != nullptr ? *observed_bytes : data;
        const bool stars = kind_ == "pokerstars";
        if (stars) {
            record_start_ = cursor_;
            // Setting this makes both stable() calls around the callback read the record again,
            // not just compare signatures.
            record_bytes_ = observed;
        }
        stable();
        if (const auto problem = utf8_problem(data, false)) {
            // Raised outside the callback's try block, so it is not turned into a retry; scan()
            // reports the file as blocked.
            throw DecodeError("'utf-8' codec can't decode byte at position " + std::to_string(problem->first) + ": " +
                              problem->second);
        }
        ImportCall call;
        call.text = data;
        call.filename = key_;
        call.provisional = provisional;
        call.selection = selection_;
        if (context_on_) call.capture_source = capture_source(generation_, kind_);
        const bool reconcile = limits_.reconcile_eof && stars;
        std::string mode;
        bool framed = false;
        if (reconcile) {
            // Without an explicit mode a provisional import is withdrawn and a full one is sealed.
            mode = requested_mode != nullptr ? requested_mode : provisional ? "withdrawn" : "sealed";
            // A replay restarts at zero without the open record. Once it is back at the old
            // cutoff, the record kept in the earlier checkpoint applies again and is taken up
            // here.
            if (open_record_.is_null() && !replay_.is_null() && cursor_ == as_int(replay_["cutoff_offset"])) {
                open_record_ = replay_["previous_checkpoint"].value("open_record", json());
            }
            // A provisional import with no open record gets no frame, as there is no revision for
            // it to change.
            if (!provisional || !open_record_.is_null()) {
                capture_revisions::CaptureRevision frame;
                frame.source_key = import_capture::source_key_of(key_);
                frame.generation = generation_;
                frame.start = cursor_;
                frame.observed = observed;
                frame.mode = mode;
                if (!open_record_.is_null()) {
                    // The end and digest last noted in the cursor go along, naming the revision
                    // this frame follows.
                    frame.expected_end = as_int(open_record_["end"]);
                    frame.expected_sha256 = open_record_["sha256"].get<std::string>();
                }
                call.frame = std::move(frame);
                framed = true;
            }
        }
        json result;
        try {
            result = callback_(call);
            if (!result.is_object()) throw core::ValueError("Import callback must return a Store-style result object");
        } catch (const std::exception& error) {
            // A callback failure, including a result that is not an object, becomes a retry: the
            // cursor has not moved, so the same record is offered again by a later scan.
            throw Retry("Import failed at byte " + std::to_string(cursor_) + "; cursor retained: " + error.what());
        }
        // Must come before the cursor moves. If the file changed during the import, the saved
        // position stays ahead of this record and it is read again.
        stable();
        record_bytes_.reset();
        checked_ = !grown_;
        count(result);
        note_errors(result, stars && !provisional && (!reconcile || mode == "sealed"));
        if (!replay_.is_null()) {
            const int64_t start = cursor_;
            const int64_t end = start + static_cast<int64_t>(observed.size());
            const int64_t cutoff = as_int(replay_["cutoff_offset"]);
            // Decides whether this import covered the old unfinished tail. With a cutoff offset of
            // 900 and size 1000, a record from 900 to 1040 does, a sealed one from 900 to 950 does
            // not, and a provisional one starting at 900 does.
            if (start <= cutoff && (end >= as_int(replay_["cutoff_size"]) || (provisional && start == cutoff))) {
                replay_["tail_checked"] = true;
            }
        }
        report_["callback_count"] = report_["callback_count"].get<int64_t>() + 1;
        std::string accepted = mode;
        if (framed) {
            const json revision = result.value("capture_revision", json());
            // The store may settle on another mode than the one requested, and its answer wins. An
            // external revision leaves the requested mode in place.
            if (revision.is_object() && revision.value("mode", json()).is_string() && revision["mode"] != "external") {
                accepted = revision["mode"].get<std::string>();
            }
            if (accepted == "sealed") {
                open_record_ = nullptr;
                remove_limit_notice();
            } else {
                const json end = revision.is_object() ? revision.value("record_end", json()) : json();
                const json sha = revision.is_object() ? revision.value("raw_sha256", json()) : json();
                // Where the store names no end or digest, they are taken from the observed bytes.
                open_record_ = {{"end", end.is_number_integer() ? as_int(end) : cursor_ + static_cast<int64_t>(observed.size())},
                                {"sha256", sha.is_string() ? sha.get<std::string>() : lower_sha(observed)},
                                {"mode", accepted}};
                // A limited record is always kept as withdrawn: the store
                // imported it provisionally whatever mode it named.
                if (revision.is_object() && revision.value("limited", false) == true) {
                    accepted = "withdrawn";
                    open_record_["mode"] = "withdrawn";
                    open_record_["limited"] = true;
                    add_issue(capture_reader::LIMIT_NOTICE);
                }
            }
        }
        // The record may still change, so the cursor stays at its start and all bytes up to the
        // observed end count as pending. The digest lets last_record skip an identical prefix next
        // time.
        if (provisional || (reconcile && (accepted == "unsealed" || accepted == "withdrawn"))) {
            provisional_digest_ = lower_sha(data);
            checkpoint(cursor_, true, sig0_.size - cursor_);
        } else {
            std::string joined = window_ + data;
            const auto keep = static_cast<std::size_t>(std::min<int64_t>(limits_.fingerprint_bytes, joined.size()));
            // Keeps the last fingerprint_bytes of what has been consumed. With a 4096-byte window
            // and 1000 new bytes, 3096 old bytes and the 1000 new ones remain.
            window_ = joined.substr(joined.size() - keep);
            provisional_digest_.clear();
            checkpoint(cursor_ + static_cast<int64_t>(data.size()), final_eof, 0);
        }
        return result;
    }

    [[noreturn]] void block(const std::string& message, int64_t pending) {
        // An unsealed revision presents the hand as complete, which no longer holds once the
        // source is blocked. It is withdrawn with the bytes it covered, before the blocking
        // checkpoint is written.
        if (limits_.reconcile_eof && open_record_.is_object() && open_record_["mode"] == "unsealed") {
            const int64_t end = as_int(open_record_["end"]);
            const std::string text = read(cursor_, end - cursor_);
            const std::string observed =
                read(cursor_, std::min<int64_t>(capture_revisions::MAX_BYTES, sig0_.size - cursor_));
            emit(text, true, "withdrawn", &observed);
        }
        add_issue(message);
        // Set before the checkpoint so the cursor stores it; an unchanged file is then reported as
        // blocked again without being parsed.
        report_["blocked"] = true;
        checkpoint(cursor_, true, pending);
        // Unwinds to open_and_run, so no caller goes on importing after the block.
        throw Stopped{};
    }

    std::string hand_limit_message() const {
        return "PokerStars hand at byte " + std::to_string(cursor_) + " exceeds the " +
               thousands(limits_.max_hand_bytes) + "-byte hand limit; cursor retained";
    }

    // Tells the store that the generation of the old checkpoint has ended, before a reset starts
    // from zero. run() must already have drawn the new generation, because the frame names both.
    void retire(const json& old, const std::string& reason) {
        if (!old.is_object()) return;
        const json replay = old.value("review_replay", json());
        // During a replay the open record is kept in the earlier checkpoint, so that one is
        // retired and not the partial replay cursor.
        const json checkpoint = replay.is_object() ? replay.value("previous_checkpoint", json()) : old;
        if (!checkpoint.is_object()) return;
        const bool open = checkpoint.contains("open_record");
        const bool generation = lower_hex(checkpoint.value("source_generation", json()), 32);
        // Without an open record, only a PokerStars cursor with a well-formed generation has
        // something to retire.
        if (!open && !(checkpoint.value("format", json()) == "pokerstars" && generation)) return;
        if (!generation || !capture_reader::valid_cursor(checkpoint, limits_.fingerprint_bytes)) {
            // Not a Retry, so the scan ends blocked and the stored cursor is left as it is. Going
            // on would lose the link to a revision that may still be open.
            throw core::ValueError(
                "The open capture checkpoint is damaged; preserve it and restore its durable cursor before continuing");
        }
        capture_revisions::CaptureRetirement frame;
        frame.source_key = import_capture::source_key_of(key_);
        frame.generation = checkpoint["source_generation"].get<std::string>();
        frame.start = as_int(checkpoint["offset"]);
        if (open) {
            frame.expected_end = as_int(checkpoint["open_record"]["end"]);
            frame.expected_sha256 = checkpoint["open_record"]["sha256"].get<std::string>();
        }
        frame.current_generation = generation_;
        frame.reason = reason;
        stable();
        ImportCall call;
        // The call carries no text; the retirement frame is its whole content.
        call.filename = key_;
        call.provisional = true;
        call.selection = selection_;
        call.capture_source = capture_source(generation_, "pokerstars");
        call.frame = std::move(frame);
        try {
            const json result = callback_(call);
            if (!result.is_object()) throw core::ValueError("Import callback must return a Store-style result object");
        } catch (const std::exception& error) {
            // Raised before any new cursor is saved, so the next scan meets the same reset and
            // attempts the retirement again.
            throw Retry(std::string("Open capture retirement failed; prior cursor retained: ") + error.what());
        }
        stable();
        report_["callback_count"] = report_["callback_count"].get<int64_t>() + 1;
    }

    // ----- the start of a scan -----

    std::optional<std::string> reset_reason() {
        // Tells why the stored offset can no longer be used, or nothing if it can. It needs a
        // cursor that passed valid_cursor, and the first matching reason wins. Metadata is
        // compared first, so that bytes are read only when it leaves the question open.
        const json& prev = prev_;
        if (prev["identity"] != identity_json()) return "file_replaced";
        const int64_t size = as_int(prev["signature"]["size"]);
        if (sig0_.size < size) return "file_truncated";
        const Signature stored{size, as_int(prev["signature"]["mtime_ns"]), as_int(prev["signature"]["ctime_ns"])};
        // With a stored size of 1000, a file of 800 is truncated, one of 1000 with new times is
        // rewritten, and one of 1200 goes on to the fingerprint checks.
        if (sig0_.size == size && !(stored == sig0_)) return "file_rewritten";
        // The three ranges lie in the part already seen, so a plain append leaves them equal.
        for (const char* name : {"prefix", "anchor", "previous_end"}) {
            const json& print = prev[name];
            if (sample(as_int(print["start"]), as_int(print["length"])) != print["sha256"]) {
                return "file_prefix_or_suffix_changed";
            }
        }
        const json replay = prev.value("review_replay", json());
        const json& checkpoint = replay.is_object() ? replay["previous_checkpoint"] : prev;
        if (checkpoint.contains("open_record")) {
            const int64_t start = as_int(checkpoint["offset"]);
            const int64_t end = as_int(checkpoint["open_record"]["end"]);
            // The size test comes first: reading past the end would raise a retry, where a reset
            // is the right answer.
            if (end > sig0_.size || lower_sha(read(start, end - start)) != checkpoint["open_record"]["sha256"]) {
                return "open_record_bytes_changed";
            }
        }
        // Such a cursor does not tell lasting errors from temporary ones, so the file is read
        // again from the start.
        if (prev["format"] == "pokerstars" && !prev["errors"].empty() && !prev.contains("consumed_errors")) {
            return "legacy_rejection_state";
        }
        return std::nullopt;
    }

    bool selection_changed() const {
        // No selection is compared as null, which is also what a cursor without the field yields.
        const json now = selection_.is_null() ? json() : json(import_sources::selection_fingerprint(selection_));
        return prev_.value("selection_fingerprint", json()) != now;
    }

    // Prepares a rereading of the whole file under a new review fingerprint while keeping what is
    // needed to report and resume. Only members change here; the stored cursor stays until a
    // checkpoint replaces it.
    void start_replay() {
        const json running = prev_.value("review_replay", json());
        json checkpoint = prev_;
        checkpoint.erase("review_replay");
        const bool has_running = running.is_object();
        json replay = json::object();
        replay["version"] = 1;
        replay["target_fingerprint"] = requested_review_;
        // If an unfinished replay is replaced by another, the further cutoff is kept. With offset
        // 300 in a replay whose cutoff is 900 the new cutoff is 900, so nothing imported earlier
        // is skipped.
        replay["cutoff_offset"] = std::max(as_int(prev_["offset"]), has_running ? as_int(running["cutoff_offset"]) : 0);
        replay["cutoff_size"] =
            std::max(as_int(prev_["signature"]["size"]), has_running ? as_int(running["cutoff_size"]) : 0);
        replay["tail_required"] = prev_.value("provisional_digest", "") != "" ||
                                  (has_running && running["tail_required"] == true);
        replay["tail_checked"] = false;
        // The checkpoint from before the first replay is carried along, not the partial one, since
        // it holds the open record and the last completed review fingerprint.
        replay["previous_checkpoint"] = has_running ? running["previous_checkpoint"] : checkpoint;
        replay["previous_errors"] = has_running ? merge(running["previous_errors"], running["current_errors"], true)
                                                : prev_.value("errors", json::array());
        replay["previous_issues"] = has_running ? merge(running["previous_issues"], prev_.value("issues", json::array()), false)
                                                : prev_.value("issues", json::array());
        replay["current_errors"] = json::array();
        // The working cursor restarts at zero with empty diagnostics. The open record is removed
        // because it belongs to the old cutoff; emit takes it up again there.
        working_ = prev_;
        working_.erase("review_replay");
        working_.erase("open_record");
        working_["offset"] = 0;
        working_["eof"] = false;
        working_["pending_bytes"] = 0;
        working_["provisional_digest"] = "";
        working_["errors"] = json::array();
        working_["consumed_errors"] = json::array();
        working_["issues"] = json::array();
        working_["blocked"] = false;
        replay_ = std::move(replay);
    }

    // Works in three stages: choose between continuing, replaying and resetting; return early if
    // nothing changed; otherwise find the format and hand over to run_json or run_text.
    void run() {
        std::optional<std::string> reason;
        const bool had_cursor = !prev_.is_null();
        const bool valid = had_cursor && capture_reader::valid_cursor(prev_, limits_.fingerprint_bytes);
        if (had_cursor && !valid) {
            reason = "invalid_cursor_state";
        } else if (valid) {
            kind_ = prev_["format"].get<std::string>();
            // Held only for the length of the call, so that publish can tell a failure inside
            // reset_reason from a later one.
            fallback_ = prev_;
            reason = reset_reason();
            fallback_ = nullptr;
        }
        working_ = valid ? prev_ : json();
        bool replay_started = false;
        if (valid && !reason) {
            const json stored = prev_.value("review_replay", json());
            // The same review is still being replayed, so it resumes from the stored offset.
            if (stored.is_object() && stored["target_fingerprint"] == requested_review_) {
                replay_ = stored;
            } else if (stored.is_object() || prev_.value("review_fingerprint", json()) != requested_review_) {
                start_replay();
                replay_started = true;
            } else if (selection_changed()) {
                reason = "source_selection_changed";
            }
        }
        report_["reset_reason"] = replay_started ? json("source_review_changed") : reason ? json(*reason) : json();
        const bool previous_generation = valid && prev_.contains("source_generation") && !reason;
        if (reason) {
            const json old = prev_;
            generation_ = core::random_hex(32);
            report_["source_generation"] = generation_;
            // Runs before the working state is cleared and before any new cursor is saved, so a
            // failed retirement leaves the old checkpoint in place.
            if (limits_.reconcile_eof) retire(old, *reason);
            working_ = nullptr;
            replay_ = nullptr;
        }
        kind_ = working_.is_object() ? working_["format"].get<std::string>() : "unknown";
        consumed_errors_ = working_.is_object() ? working_.value("consumed_errors", json::array()) : json::array();
        active_errors_ = !replay_.is_null()          ? replay_.value("current_errors", json::array())
                         : working_.is_object() ? working_["errors"]
                                                : json::array();
        report_["errors"] = active_errors_;
        cursor_ = working_.is_object() ? as_int(working_["offset"]) : 0;
        durable_offset_ = cursor_;
        provisional_digest_ = working_.is_object() ? working_["provisional_digest"].get<std::string>() : "";
        open_record_ = working_.is_object() ? working_.value("open_record", json()) : json();

        // Counts as changed also when the last pass stopped short of the end, when a limit differs
        // or when a replay is held. An equal signature alone is not enough to skip the file.
        const bool changed = !working_.is_object() || working_["signature"] != sig0_.to_json() ||
                             working_["eof"] != true || as_int(working_["hand_limit"]) != limits_.max_hand_bytes ||
                             as_int(working_["json_limit"]) != limits_.json_limit || !replay_.is_null();
        report_["changed"] = changed;
        // Nothing to import: the stored outcome is repeated and the callback is not called.
        if (!changed) {
            report_["errors"] = working_["errors"];
            report_["issues"] = working_["issues"];
            report_["pending_bytes"] = working_["pending_bytes"];
            report_["blocked"] = working_["blocked"];
            report_["format"] = working_["format"];
            report_["offset"] = cursor_;
            stable();
            // The cursor is rewritten only to add a generation, raise its version or clear eof
            // after growth; otherwise an idle file costs no write.
            if (!previous_generation || grown_ || as_int(working_["version"]) != capture_reader::STATE_VERSION) {
                json again = working_;
                again["version"] = capture_reader::STATE_VERSION;
                again["review_fingerprint"] = requested_review_;
                again["source_generation"] = generation_;
                again["eof"] = working_["eof"] == true && !grown_;
                reader_.save_cursor(key_, again);
            }
            return;
        }
        const int64_t window = std::min(limits_.fingerprint_bytes, sig0_.size);
        // Both samples are taken before the first import, so every cursor of this pass is built on
        // bytes seen at its start, and stable() has something to compare with.
        sample(0, window);
        sample(sig0_.size - window, window);
        // At offset 1000 the window is those 1000 bytes, at 10000 the last 4096 under the default
        // limit, and at 0 it is empty.
        const int64_t before = std::min(limits_.fingerprint_bytes, cursor_);
        window_ = read(cursor_ - before, before);
        if (!selection_.is_null()) {
            // A selection settles the format; only without one are the file name and the first
            // bytes consulted.
            kind_ = selection_.value("format", json()) == "canonical_json" ? "json" : "pokerstars";
        } else {
            std::string lower = key_;
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
            kind_ = "pokerstars";
            if (lower.ends_with(".json")) {
                kind_ = "json";
            } else {
                const std::string head = read(0, std::min<int64_t>(window, sig0_.size));
                std::size_t at = 0;
                while (at < head.size() && skippable(static_cast<unsigned char>(head[at]))) ++at;
                // A leading brace or bracket marks JSON under any file name. An empty or blank
                // file stays with the text reader.
                if (at < head.size() && (head[at] == '{' || head[at] == '[')) kind_ = "json";
            }
        }
        report_["format"] = kind_;
        // Makes the new generation durable before a callback can see it. Otherwise a stop after
        // the first import would leave the store with a generation that no cursor knows.
        if (context_on_ && !previous_generation) {
            checkpoint(cursor_, false, working_.is_object() ? as_int(working_["pending_bytes"]) : 0);
        }
        if (kind_ == "json") {
            run_json();
        } else {
            run_text();
        }
    }

    void run_json() {
        // Tested before reading, since the whole file is held in memory at once.
        if (sig0_.size > limits_.json_limit) {
            block("JSON capture exceeds the " + thousands(limits_.json_limit) +
                      "-byte full-file limit; split the export or import a smaller file",
                  sig0_.size);
        }
        if (sig0_.size == 0) {
            checkpoint(0, true, 0);
            return;
        }
        // The whole file counts as streamed, so if stable() reports remaining bytes they are those
        // added later.
        stream_pos_ = sig0_.size;
        const std::string text = read(0, sig0_.size);
        report_["stream_bytes"] = sig0_.size;
        report_["max_buffer_bytes"] = sig0_.size;
        if (const auto problem = utf8_problem(text, false)) {
            block("Invalid UTF-8 in JSON capture at byte " + std::to_string(problem->first) + ": " + problem->second,
                  sig0_.size);
        }
        // A JSON source is imported whole, whatever offset was stored, so position and window
        // start empty and emit moves the cursor to the end in one step.
        cursor_ = 0;
        window_.clear();
        emit(text, false, nullptr, nullptr, true);
    }

    // Imports every sealed record in the buffer (records end at the next
    // header) and drops them from its front.
    void cut_records(std::string& buffer, const std::vector<std::size_t>& headers) {
        // Without a header there is no record start, so the buffer stays as it is and waits for
        // more bytes.
        if (headers.empty()) return;
        // Only a byte order mark and white space may precede the first header; anything else
        // blocks the file instead of being dropped.
        for (std::size_t i = 0; i < headers.front(); ++i) {
            if (!skippable(static_cast<unsigned char>(buffer[i]))) {
                block("Unexpected content before a PokerStars header at byte " + std::to_string(cursor_) +
                          "; cursor retained",
                      static_cast<int64_t>(buffer.size()));
            }
        }
        // Starts at 0 and not at the first header, so leading blanks travel with the first record
        // and the cursor accounts for every byte.
        std::size_t from = 0;
        // With headers at 0, 500 and 900 the records 0 to 500 and 500 to 900 are imported. The
        // bytes from 900 stay, because nothing has yet closed that record.
        for (std::size_t i = 1; i < headers.size(); ++i) {
            const std::size_t to = headers[i];
            const std::string record = buffer.substr(from, to - from);
            if (static_cast<int64_t>(record.size()) > limits_.max_hand_bytes) {
                block(hand_limit_message(), static_cast<int64_t>(buffer.size() - from));
            }
            if (const auto problem = utf8_problem(record, false)) {
                // cursor_ is the start of this record in the file, so adding the local position
                // gives the absolute byte.
                block("Invalid UTF-8 at byte " + std::to_string(cursor_ + static_cast<int64_t>(problem->first)) + ": " +
                          problem->second + "; cursor retained",
                      static_cast<int64_t>(buffer.size() - from));
            }
            emit(record, false);
            from = to;
        }
        buffer.erase(0, from);
    }

    // Header positions at line starts from `from`; only lines already ended
    // unless `all`.
    static void find_headers(const std::string& buffer, std::size_t& from, std::vector<std::size_t>& headers, bool all) {
        while (from < buffer.size()) {
            const auto end = buffer.find('\n', from);
            // An unfinished line is left for the next chunk, with from still at its start, because
            // a header cut in half would not match now and must be tested again.
            if (end == std::string::npos && !all) return;
            if (header_at(buffer, from)) headers.push_back(from);
            if (end == std::string::npos) {
                from = buffer.size();
                return;
            }
            from = end + 1;
        }
    }

    void run_text() {
        // Issues start empty in each pass, so the notice is repeated while the stored open record
        // is still limited.
        if (open_record_.is_object() && open_record_.value("limited", false) == true) add_issue(capture_reader::LIMIT_NOTICE);
        std::string buffer;
        std::vector<std::size_t> headers;
        std::size_t searched = 0;
        stream_pos_ = cursor_;
        int64_t streamed = 0;
        // Stops at the size seen on opening, even if the file grows, and at the scan budget, so
        // one busy file cannot hold the reader for long.
        while (stream_pos_ < sig0_.size && streamed < limits_.max_scan_bytes) {
            const int64_t n =
                std::min({limits_.chunk_bytes, sig0_.size - stream_pos_, limits_.max_scan_bytes - streamed});
            buffer += read(stream_pos_, n);
            stream_pos_ += n;
            streamed += n;
            report_["stream_bytes"] = streamed;
            report_["max_buffer_bytes"] =
                std::max<int64_t>(report_["max_buffer_bytes"].get<int64_t>(), static_cast<int64_t>(buffer.size()));
            find_headers(buffer, searched, headers, false);
            const std::size_t before = buffer.size();
            cut_records(buffer, headers);
            const std::size_t dropped = before - buffer.size();
            if (dropped > 0) {
                // What remains starts at the last header found, so that header is now at 0. The
                // search position shifts with it: with 900 bytes dropped, 950 becomes 50.
                headers = {0};
                searched -= dropped;
            }
            // The buffer now holds at most one unfinished record plus leading blanks, so this
            // limits memory even when no further header arrives.
            if (static_cast<int64_t>(buffer.size()) > limits_.max_hand_bytes) {
                block(hand_limit_message(), static_cast<int64_t>(buffer.size()));
            }
        }
        report_["remaining_bytes"] = sig0_.size - stream_pos_;
        if (stream_pos_ < sig0_.size) {
            report_["has_more"] = true;
            // The budget ran out before the end. Buffered bytes are not consumed, so the next scan
            // reads them again from cursor_.
            checkpoint(cursor_, false, static_cast<int64_t>(buffer.size()));
            return;
        }
        // Searched anew with the last line included, since no more bytes will come in this pass.
        // This finds a header whose line has no line feed yet.
        headers.clear();
        searched = 0;
        find_headers(buffer, searched, headers, true);
        cut_records(buffer, headers);
        last_record(buffer, !headers.empty());
    }

    // Decides what to do with the bytes after the last boundary. In order of strength they are
    // sealed, imported as unsealed, left withdrawn, imported as a provisional prefix, or only
    // counted as pending.
    void last_record(const std::string& buffer, bool has_header) {
        const auto pending = static_cast<int64_t>(buffer.size());
        // A character cut at the very end is accepted, as its remaining bytes may still be
        // written.
        if (const auto problem = utf8_problem(buffer, true)) {
            block("Invalid UTF-8 at byte " + std::to_string(cursor_ + static_cast<int64_t>(problem->first)) + ": " +
                      problem->second + "; cursor retained",
                  pending);
        }
        if (!buffer.empty() && !has_header) {
            std::string_view rest = buffer;
            while (!rest.empty() && skippable(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
            // "Poker" or an unfinished "PokerStars Ha" line may still become a header and waits.
            // "Hello" cannot, and blocks the file.
            const bool fragment = rest.empty() || std::string_view("PokerStars").starts_with(rest) ||
                                  (rest.starts_with("PokerStars") && rest.find('\n') == std::string_view::npos);
            if (!fragment) {
                block("Unrecognized history source at byte " + std::to_string(cursor_) +
                          "; expected an English PokerStars hand or canonical JSON",
                      pending);
            }
        }
        const bool reconcile = limits_.reconcile_eof;
        if (has_header && terminated(buffer, selection_)) {
            emit(buffer, false, "sealed", nullptr, true);
            return;
        }
        if (reconcile && has_header && semantically_complete(buffer, selection_)) {
            const bool limited = open_record_.is_object() && open_record_.value("limited", false) == true;
            // The same bytes are not sent twice, and a limited record is not sent again before its
            // next boundary.
            if (!limited && !(open_record_.is_object() && open_record_["sha256"] == lower_sha(buffer))) {
                emit(buffer, false, "unsealed");
            }
            checkpoint(cursor_, true, pending);
            return;
        }
        // Once withdrawn, the open record waits until it is sealed or semantically complete;
        // further growth alone triggers no new import.
        if (reconcile && open_record_.is_object() && open_record_["mode"] == "withdrawn") {
            checkpoint(cursor_, true, pending);
            return;
        }
        const std::string prefix = provisional_prefix(buffer);
        // An unchanged prefix is skipped. It is sent all the same when the open record is
        // unsealed, because the hand no longer reads as complete and that revision has to be
        // withdrawn.
        if (!prefix.empty() && (lower_sha(prefix) != provisional_digest_ ||
                                (reconcile && open_record_.is_object() && open_record_["mode"] == "unsealed"))) {
            emit(prefix, true, "withdrawn", &buffer);
        }
        checkpoint(cursor_, true, pending);
    }

    CaptureReader& reader_;
    Limits limits_;
    std::string key_;
    // A reference, not a copy: the callback passed to scan() must stay alive for the whole pass.
    const ImportCallback& callback_;
    bool context_on_;
    json selection_;
    json requested_review_;
    std::optional<capture_reader::RootObservation> root_;
    std::optional<rooted_files::RootedPath> rooted_;
    rooted_files::Fd fd_;
    bool opened_ = false;
    bool checked_ = false;  // the last stability check is still current
    std::array<int64_t, 2> identity_{};
    // As observed on opening; it bounds what this pass reads and is what the cursor stores.
    Signature sig0_;
    Signature last_sig_;
    std::string generation_;
    // The cursor as loaded, left unmodified for fallbacks and retirement; working_ is the version
    // this pass starts from.
    json prev_;
    json working_;
    struct Sampled {
        std::string bytes;
        std::string sha256;
    };
    // Keyed by start and length. Entries stay for the whole pass, so their memory is bounded by
    // the few fingerprint windows.
    std::map<std::pair<int64_t, int64_t>, Sampled> samples_;
    // File offset of the first byte not yet consumed; callback frames and error messages take
    // their positions from it.
    int64_t cursor_ = 0;
    std::string window_;
    std::string kind_ = "unknown";
    // Digest of the text last imported without moving the cursor, empty after a record has been
    // consumed.
    std::string provisional_digest_;
    // Errors of records the cursor has passed. active_errors_ holds these plus those of the record
    // still open.
    json consumed_errors_ = json::array();
    json active_errors_ = json::array();
    bool grown_ = false;
    int64_t stream_pos_ = 0;
    int64_t durable_offset_ = 0;
    int64_t record_start_ = 0;
    // Present only while a text record is being imported; its presence makes stable() compare
    // bytes.
    std::optional<std::string> record_bytes_;
    // Null unless a replay is running. It holds the cutoffs, the earlier checkpoint and the
    // diagnostics to merge.
    json replay_;
    json fallback_;
    // Null, or the end, digest and mode of the revision that starts at the cursor and is not yet
    // sealed.
    json open_record_;
};

}  // namespace

json scan(CaptureReader& reader, const std::string& path, const ImportCallback& import_text, const ScanOptions& options) {
    // These argument checks stand outside the try block below, so wrong options reach the caller
    // as exceptions, while trouble with the file ends up in the report.
    if (reader.limits().reconcile_eof && !options.include_source_context) {
        throw core::ValueError("EOF reconciliation requires checked reader source context");
    }
    // Normalized first, so that the format test and the fingerprint stored in the cursor work on
    // one form of the selection.
    const json selection = import_sources::normalize_selection(options.selection);
    if (selection.is_object() && selection.value("format", json()) == import_sources::NATIVE_FORMAT) {
        throw core::ValueError(
            "Native archives are manual historical imports; no watched/live native reader is installed");
    }
    if (!options.review_fingerprint.is_null() && !lower_hex(options.review_fingerprint, 64)) {
        throw core::ValueError("Source review fingerprint must be null or 64 lowercase hexadecimal characters");
    }
    const std::string key = import_capture::normalized_absolute(path);
    Scan scan(reader, key, import_text, options, selection);
    try {
        scan.open_and_run();
    } catch (const Retry& error) {
        scan.fail(error, true);
    } catch (const std::exception& error) {
        scan.fail(error, false);
    }
    // Runs after success and failure alike, because it adds the stored diagnostics and the replay
    // state to the report.
    scan.publish();
    return json(scan.report_);
}

}  // namespace qm::capture_scan
