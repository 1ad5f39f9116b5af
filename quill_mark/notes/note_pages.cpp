/*
 * Measures JSON by its serialized size and cuts a page of database rows where the next record
 * would push the whole answer over the response budget. Paging steps the caller's cursor, decodes
 * each row through one callback and lets the other wrap the records in their envelope. A running
 * byte sum spares accepted records from being serialized again for each test.
 */
#include "quill_mark/notes/note_pages.hpp"

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"

namespace qm::note_pages {

using core::ValueError;
using nlohmann::ordered_json;

namespace {

// Resets the cursor however paging ends.
struct CursorGuard {
    core::Statement& cursor;
    ~CursorGuard() {
        try {
            cursor.reset();
        } catch (...) {
            // The statement's error was already raised by step().
        }
    }
};

}  // namespace

std::size_t wire_size(const ordered_json& value) {
    core::JsonTextOptions layout;
    layout.sort_keys = false;
    layout.spaced = true;
    try {
        return core::json_text(value, layout).size();
    } catch (const core::JsonWriteError&) {
        throw ValueError("Opponent note response requires valid JSON");
    }
}

void bounded(const nlohmann::json& value, std::size_t maximum, std::string_view label) {
    std::size_t size = 0;
    try {
        size = core::canonical_json(value).size();
    } catch (const std::exception&) {
        throw ValueError(std::string(label) + " requires bounded valid JSON");
    }
    if (size > maximum) throw ValueError(std::string(label) + " exceeds " + std::to_string(maximum) + " UTF-8 bytes");
}

ordered_json page_rows(core::Statement& cursor, const Packet& packet, const Decode& decode,
                       const std::function<void()>& check) {
    constexpr std::size_t budget = MAX_QUERY_RESPONSE_BYTES;
    CursorGuard guard{cursor};
    // An envelope too large without records can never hold a page, so this fails before the first
    // row is fetched.
    if (wire_size(packet({}, 0)) > budget) {
        throw ValueError("The complete note query envelope exceeds 8388608 UTF-8 bytes");
    }
    std::vector<ordered_json> records;
    std::size_t record_bytes = 0;
    while (true) {
        if (check) check();
        if (!cursor.step()) break;
        ordered_json record = decode(cursor);
        const std::size_t n = records.size() + 1;
        const std::size_t size = wire_size(record);
        // The envelope is measured again for each n because its count can gain digits; 2 * (n - 1)
        // covers the ", " between records. With a 60-byte envelope and records of 100 and 50
        // bytes, n = 2 gives 60 + 100 + 50 + 2 = 212.
        const std::size_t whole = wire_size(packet({}, n)) + record_bytes + size + 2 * (n - 1);
        if (whole > budget) {
            // An empty page would look like the end of the rows, so an oversized first record is
            // an error; a later one just ends the page.
            if (records.empty()) throw ValueError("The first remaining complete note exceeds 8388608 UTF-8 bytes");
            break;
        }
        record_bytes += size;
        records.push_back(std::move(record));
    }
    const std::size_t count = records.size();
    ordered_json answer = packet(std::move(records), count);
    if (check) check();
    return answer;
}

}  // namespace qm::note_pages
