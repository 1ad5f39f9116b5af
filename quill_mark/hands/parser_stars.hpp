#pragma once
// English PokerStars draw histories: one trimmed hand block in, one canonical
// hand record out.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::parser {

// Parses one trimmed PokerStars hand block (header first) into a schema-1
// canonical hand record with `_raw_text` set to the block. A malformed line
// raises qm::core::ValueError with its line-numbered message; parse_text
// turns that into a parse-error record for this hand only.
nlohmann::json parse_stars(std::string_view block);

struct StarsReaderBuffers;

// parse_stars for hand after hand: the working buffers are kept between
// hands. One reader serves one thread.
class StarsReader {
public:
    StarsReader();
    ~StarsReader();
    StarsReader(const StarsReader&) = delete;
    StarsReader& operator=(const StarsReader&) = delete;
    nlohmann::json parse(std::string_view block);

private:
    std::unique_ptr<StarsReaderBuffers> buffers_;
};

// Reads a PokerStars amount strictly ("$1,234.50", "1500", "€0.05") into
// minor units at `scale` (minor units per currency unit). Refuses malformed
// text, precision finer than the scale allows, and amounts beyond int64.
int64_t money(std::string_view text, int64_t scale);

// Length of the amount token at the start of `text` (an optional "$", "€" or
// "£", digits and commas, optionally "." and digits), or 0 when none starts
// there. The token is found loosely here and read strictly by money().
size_t money_token_length(std::string_view text);

// The UTC instant of a PokerStars header line as "YYYY-MM-DDTHH:MM:SSZ":
// the last UTC stamp, else the last zoned stamp, else the last stamp.
std::string stars_timestamp(std::string_view header);

// The cards of one bracket list's inner text, split at white space and
// normalised.
std::vector<std::string> stars_cards(std::string_view text);

}  // namespace qm::parser
