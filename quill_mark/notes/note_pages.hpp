#pragma once
// Answers bounded by their size as sent: a page of records is cut at the
// last record that keeps the whole JSON answer within the response budget,
// and requests are bounded by the size of their canonical JSON.

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"

namespace qm::note_pages {

inline constexpr std::size_t MAX_REQUEST_BYTES = 2097152;
inline constexpr std::size_t MAX_QUERY_RESPONSE_BYTES = 8388608;

// UTF-8 bytes of the value as the HTTP layer writes answers: members in
// their order, ", " and ": ", non-ASCII as itself. "Opponent note response
// requires valid JSON" for a value that cannot be written.
std::size_t wire_size(const nlohmann::ordered_json& value);

// The canonical JSON of `value` within `maximum` UTF-8 bytes, else "<label>
// exceeds <maximum> UTF-8 bytes" ("<label> requires bounded valid JSON" when
// it cannot be written).
void bounded(const nlohmann::json& value, std::size_t maximum, std::string_view label);

// The answer for the records kept so far: `count` records, `records` empty
// while only the envelope is measured.
using Packet = std::function<nlohmann::ordered_json(std::vector<nlohmann::ordered_json> records, std::size_t count)>;
using Decode = std::function<nlohmann::ordered_json(core::Statement& row)>;

// The packet of the longest prefix of the cursor's rows that fits the
// response budget. Each record is decoded and measured once; no row after
// the first one that does not fit is fetched. The cursor is reset on every
// path. `check` runs before each row and once at the end.
nlohmann::ordered_json page_rows(core::Statement& cursor, const Packet& packet, const Decode& decode,
                                 const std::function<void()>& check);

}  // namespace qm::note_pages
