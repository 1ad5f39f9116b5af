#include "quill_mark/hands/club_archive_inventory.hpp"

#include <optional>
#include <unordered_map>

#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/text.hpp"
#include "quill_mark/core/utf8.hpp"

namespace qm::club_archive_inventory {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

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
    for (std::size_t game = last; game >= 1; --game) {
        if (rest.substr(game, 3) != " - ") continue;
        const std::size_t stakes = rest.size() - game - 3;
        if (stakes >= 1 && stakes <= 200) return HeaderParts{body.substr(1, digits), rest.substr(0, game), rest.substr(game + 3)};
        // A shorter game label only lengthens the stakes label.
        if (stakes > 200) break;
    }
    return std::nullopt;
}

struct Header {
    std::size_t start, end, line;
    HeaderParts parts;
};

bool blank_or_tab(char c) { return c == ' ' || c == '\t'; }

// A record other than the last closes with a line break, optional blanks
// and tabs, and a final line break.
bool separator_closed(std::string_view raw) {
    if (!raw.ends_with('\n')) return false;
    raw.remove_suffix(1);
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    while (!raw.empty() && blank_or_tab(raw.back())) raw.remove_suffix(1);
    return raw.ends_with('\n') || raw.ends_with('\r');
}

// The body of the line starting at `pos` (without its break) and the offset
// of the next line; lines end at LF, CR LF or a lone CR.
std::pair<std::string_view, std::size_t> line_at(std::string_view text, std::size_t pos) {
    const std::size_t stop = text.find_first_of("\r\n", pos);
    if (stop == std::string_view::npos) return {text.substr(pos), text.size()};
    const std::size_t next = text[stop] == '\r' && stop + 1 < text.size() && text[stop + 1] == '\n' ? stop + 2 : stop + 1;
    return {text.substr(pos, stop - pos), next};
}

bool has_complete_summary(std::string_view raw) {
    std::size_t count = 0, index = 0, summary_index = 0;
    bool content_after = false;
    for (std::size_t pos = 0; pos < raw.size(); ++index) {
        const auto [line, next] = line_at(raw, pos);
        if (line == SUMMARY_SPACED || line == SUMMARY_PLAIN) {
            ++count;
            summary_index = index;
        } else if (count > 0 && !core::trim(line).empty()) {
            content_after = true;
        }
        pos = next;
    }
    return count == 1 && summary_index >= 2 && content_after;
}

}  // namespace

std::vector<Record> scan(std::string_view input, std::string_view source_label) {
    const std::string prefix = std::string(source_label) + ": ";
    auto fail = [&](const std::string& message) { throw ArchiveError(prefix + message); };
    if (input.empty() || input.size() > MAX_INPUT_BYTES) {
        fail("input must be nonempty bytes within " + std::to_string(MAX_INPUT_BYTES) + " bytes");
    }
    for (std::size_t pos = 0; pos < input.size();) {
        const std::size_t length = core::utf8_sequence_length(input, pos);
        if (length == 0) fail("invalid UTF-8 at byte " + std::to_string(pos));
        pos += length;
    }
    for (const char c : input) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 32 && byte != '\t' && byte != '\n' && byte != '\r') fail("unsupported binary/control bytes");
    }

    std::vector<Header> headers;
    std::size_t line_number = 0;
    for (std::size_t pos = 0; pos < input.size();) {
        ++line_number;
        const auto [body, next] = line_at(input, pos);
        std::size_t lead = 0;
        while (lead < body.size() && blank_or_tab(body[lead])) ++lead;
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
    if (headers.empty() || headers.front().start != 0) fail("unreceipted preamble or missing first header");

    std::vector<Record> records;
    records.reserve(headers.size());
    for (std::size_t i = 0; i < headers.size(); ++i) {
        const Header& header = headers[i];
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
    std::unordered_map<std::string_view, const Record*> seen;
    for (const Record& record : records) {
        const auto [it, fresh] = seen.emplace(record.hand_id, &record);
        if (!fresh) {
            const bool identical = core::sha256_hex(it->second->raw) == core::sha256_hex(record.raw);
            fail(std::string(identical ? "identical duplicate" : "conflicting duplicate") + " hand ID " +
                 record.hand_id + "; nothing was extracted");
        }
    }
    std::size_t covered = 0;
    for (const Record& record : records) {
        if (record.raw.data() != input.data() + covered) fail("byte partition failed");
        covered += record.raw.size();
    }
    if (covered != input.size()) fail("byte partition failed");
    return records;
}

}  // namespace qm::club_archive_inventory
