#pragma once
// Native club archive records: the line grammar of one record, translated
// into a schema-1 canonical hand with the proofs that justify its money, and
// the check of the caller-supplied context that the archive cannot state.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"

namespace qm::club_archive_parser {

// Native amount: plain digits or comma-grouped thousands, optional fraction;
// no currency sign and no sign.
inline constexpr const char* MONEY = R"((?:[0-9]{1,3}(?:,[0-9]{3})+|[0-9]+)(?:\.[0-9]+)?)";
inline constexpr const char* HEADER = "^#([0-9]+): ([^\r\n]+)\r?$";

struct SupportedGame {
    std::string_view title;
    std::string_view variant;
    std::string_view betting;
    int cards;
    int draws;
};

// The admitted titles; every other title is reported as unsupported.
const SupportedGame* supported_game(std::string_view title);

// The parts of a native first line "#N: TITLE - A/B", the title being the
// shortest that lets the amounts follow; nullopt when it has another shape.
struct NativeHeader {
    std::string_view hand_id, title, first_amount, second_amount;
};
std::optional<NativeHeader> parse_header_line(std::string_view line);

// One record's refusal, reported as a diagnostic.
class Rejected : public core::ValueError {
public:
    Rejected(std::string code, const std::string& message, std::optional<int> line)
        : core::ValueError(message), code_(std::move(code)), line_(line) {}
    const std::string& code() const noexcept { return code_; }
    std::optional<int> line() const noexcept { return line_; }

private:
    std::string code_;
    std::optional<int> line_;
};

// Checks a native context (room, currency, time_zone, unit_scale and an
// optional hero) and returns its time zone name; raises ValueError.
std::string validate_metadata(const nlohmann::json& context);

// Parses one framed record (its exact bytes) under a context. Context errors
// are raised; every fault inside the record becomes the result's single
// diagnostic.
nlohmann::json parse_hand(std::string_view record, const nlohmann::json& context);

// Frames and parses a whole archive without any database.
nlohmann::json parse_archive(std::string_view input, const nlohmann::json& room, const nlohmann::json& currency,
                             const nlohmann::json& timezone_name, const nlohmann::json& unit_scale,
                             const nlohmann::json& hero = nullptr);

}  // namespace qm::club_archive_parser
