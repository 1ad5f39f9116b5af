#pragma once
// The closed registry of the twelve standard-deck draw games, the label
// normaliser that maps any accepted game label to a registry id, display
// names and the importable game list. Everything here is constant or pure.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qm::variants {

// How hand evaluation ranks a game.
enum class Ranking : uint8_t { High, Deuce, AceFive, Badugi, Badeucey, Badacey, Archie };

std::string_view ranking_text(Ranking ranking);

struct VariantRecord {
    std::string_view id;
    std::string_view name;
    std::string_view short_name;
    int cards = 5;
    int draws = 1;
    Ranking ranking = Ranking::High;
    bool split = false;
    std::string_view rules_description;
    std::string_view deck = "standard_52";
    bool wild_cards = false;
    // Archie games only: lowest qualifying pair rank (ace 14) and highest
    // rank of a qualifying ace-to-five low (ace 1).
    std::optional<int> high_min_pair = std::nullopt;
    std::optional<int> low_max = std::nullopt;
};

// The record as a JSON map; the Archie fields appear only on Archie games.
nlohmann::json to_json(const VariantRecord& record);

// Read-only registry in its fixed order, looked up by exact id.
class VariantTable {
public:
    static constexpr size_t SIZE = 12;
    constexpr explicit VariantTable(const std::array<VariantRecord, SIZE>& records) : records_(records) {}
    constexpr auto begin() const { return records_.begin(); }
    constexpr auto end() const { return records_.end(); }
    constexpr size_t size() const { return SIZE; }
    // nullptr when `id` is not exactly a registry id.
    const VariantRecord* find(std::string_view id) const;

private:
    std::array<VariantRecord, SIZE> records_;
};

extern const VariantTable VARIANTS;

// Independent JSON copies of the twelve records in registry order.
nlohmann::json variant_list();

// Any accepted game label to its registry id (a view of static storage).
// Refusals raise qm::core::ValueError with "Variant must be a string",
// "Unsupported or ambiguous draw variant: <input>" or
// "Unsupported or ambiguous Archie qualifier: <core label>".
std::string_view normalize_variant(std::string_view text);
std::string_view normalize_variant(const char* text);
std::string_view normalize_variant(const std::string& text);
std::string_view normalize_variant(const nlohmann::json& value);

// Display text of a game id, preferring the full name of `ruleset_id` when
// that hybrid profile belongs to `variant`; unknown ids come back unchanged.
std::string variant_name(std::string_view variant, std::optional<std::string_view> ruleset_id = std::nullopt);

// The importable game list: twelve draw games, then one entry per hybrid game.
nlohmann::json canonical_variant_list();
// The same list as replies write it: each entry, and each ruleset of a hybrid
// entry, with its members in their documented order.
nlohmann::ordered_json canonical_variant_list_in_order();

namespace detail {
// The core game label of a header remainder or user label, with date,
// tournament, currency, stakes and betting wrappers removed.
std::string variant_label(std::string_view text);
}  // namespace detail

}  // namespace qm::variants
