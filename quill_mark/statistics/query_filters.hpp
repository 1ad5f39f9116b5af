#pragma once
// The one filter record that narrows stored hands for every report, HUD,
// research and statistic request. `parse` is its only constructor, so every
// consumer may rely on the normalised forms: trimmed short texts, closed
// family and betting values, integers in range, UTC time stamps, parsed game
// and stakes selectors, a canonical situation selector. Turning the record
// into SQL is the readers' work.

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quill_mark/storage/queries/stakes_filters.hpp"

namespace qm::query_filters {

// Text fields that statistic predicates may compare as well.
inline constexpr std::array<std::string_view, 9> TEXT_FIELDS = {
    "room", "family", "player", "betting", "variant", "currency", "position", "ruleset_id", "table_name"};

// The twenty filter keys, in the record's field order.
inline constexpr std::array<std::string_view, 20> FILTER_KEYS = {
    "variant",  "family",    "ruleset_id", "room",      "player",  "currency", "betting",
    "table_name", "position", "unit_scale", "date_from", "date_to", "min_hands", "hero_only",
    "tag",      "q",         "situation",  "game_kind", "tournament_id", "stakes"};

// Request controls that `parse` tolerates beside the filters and ignores.
inline constexpr std::array<std::string_view, 4> CONTROL_KEYS = {"id", "stat", "limit", "offset"};

inline constexpr int64_t INTEGER_MAX = std::numeric_limits<int64_t>::max();

bool is_filter_key(std::string_view key);

struct QueryFilters {
    std::string variant;
    std::string family;
    std::string ruleset_id;
    std::string room;
    std::string player;
    std::string currency;
    std::string betting;
    std::string table_name;
    std::string position;
    std::optional<int64_t> unit_scale;
    std::string date_from;
    std::string date_to;
    int64_t min_hands = 0;
    std::optional<bool> hero_only;
    std::string tag;
    std::string q;
    nlohmann::json situation;  // null, or the parsed situation selector
    std::string game_kind;
    std::string tournament_id;
    std::optional<stakes_filters::StakesSelector> stakes;

    // `values` is a map of request values or null (no filters); AnalyticsError
    // on any refusal.
    static QueryFilters parse(const nlohmann::json& values);
    static QueryFilters parse(const QueryFilters& filters) { return parse(filters.to_json()); }

    // The map of the twenty fields; parsing it yields an equal record.
    nlohmann::json to_json() const;
    bool operator==(const QueryFilters&) const = default;
};

// The entries of a request map whose keys are filter keys.
nlohmann::json filter_subset(const nlohmann::json& request);

// An integer, or a text of ASCII digits, within [minimum, maximum]; a
// boolean never is one. Otherwise "<label> must be an integer between
// <minimum> and <maximum>".
int64_t integer(const nlohmann::json& value, std::string_view label, int64_t minimum = 0,
                int64_t maximum = INTEGER_MAX);

// An ISO-8601 time stamp with an explicit zero offset, normalised to
// "YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00".
std::string utc(const nlohmann::json& value, std::string_view label);

}  // namespace qm::query_filters
