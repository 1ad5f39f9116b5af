#pragma once
// English PokerStars draw histories: one trimmed hand block in, one canonical
// hand record out.

#include <string_view>

#include <nlohmann/json.hpp>

namespace qm::parser {

// Parses one trimmed PokerStars hand block (header first) into a schema-1
// canonical hand record with `_raw_text` set to the block. A malformed line
// raises qm::core::ValueError with its line-numbered message; parse_text
// turns that into a parse-error record for this hand only.
nlohmann::json parse_stars(std::string_view block);

}  // namespace qm::parser
