#pragma once
// The keys of the HUD counter cache: the scope shapes a counter may be read
// under (full, the old seven-field shape and the legacy five-field shape),
// the room's eligibility policy, the definition fingerprint that decides
// whether a stored count may still be trusted, its pure-ASCII JSON writer,
// and the selection of the statistics one read asks for.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"

namespace qm::analytics {
class Analytics;
}

namespace qm::hud_counter_keys {

inline constexpr std::array<std::string_view, 7> OLD_SCOPE_FIELDS = {"room",   "family",   "variant",   "ruleset_id",
                                                                     "player", "currency", "unit_scale"};
inline constexpr std::array<std::string_view, 5> LEGACY_SCOPE_FIELDS = {"room", "variant", "player", "currency",
                                                                        "unit_scale"};

inline constexpr std::size_t MAX_STATISTICS = 64;
inline constexpr int64_t MAX_VERSION = 9007199254740991;

inline constexpr const char* REVIEWED_POLICY = "pokerstars_reviewed_own_participated_v2";
inline constexpr const char* UNRESTRICTED_POLICY = "unrestricted_v1";

inline constexpr const char* SCOPE_NOT_OBJECT = "HUD cache requires an exact game identity scope";
inline constexpr const char* LEGACY_HYBRID = "Hybrid HUD scopes require explicit family and ruleset_id";
inline constexpr const char* TOO_MANY_IDS = "Choose at most 64 statistic ids";
inline constexpr const char* BAD_VERSIONS = "Choose exact positive safe-integer versions for selected statistics";
inline constexpr const char* WRONG_FAMILY = "A selected HUD statistic is incompatible with this game family";

// The nine-field counter key of an accepted scope shape: the full shape as
// `normalize_scope` with player answers it; the older shapes with betting and
// game kind as empty text, which every betting structure and game kind
// matches. AnalyticsError on refusal.
nlohmann::json scope(const nlohmann::json& value);

// Only "PokerStars" counts reviewed, participated own hands alone.
bool requires_participation(std::string_view room);

// JSON with keys sorted, "," and ":", NaN and infinities refused and every
// non-ASCII character escaped as \u and four lowercase hex digits (a
// surrogate pair above U+FFFF), so the text is pure ASCII.
std::string fingerprint_text(const nlohmann::json& value);
// Lowercase hex SHA-256 of fingerprint_text.
std::string fingerprint_hash(const nlohmann::json& value);

// The decision-context fingerprint record a definition with a
// `decision_context` adds: its pinned members and the research generation
// ("unavailable" while the projection is not ready), so counts made under
// another generation are not reused.
nlohmann::json decision_context_projection(core::Connection& db, const nlohmann::json& definition);

// Definition fingerprints against one connection; each projection
// generation is read at most once per object, so one object serves one call.
class Fingerprints {
public:
    explicit Fingerprints(core::Connection& db) : db_(&db) {}
    // The object that is hashed.
    nlohmann::json record(const nlohmann::json& definition, std::string_view room);
    std::string operator()(const nlohmann::json& definition, std::string_view room);

private:
    core::Connection* db_;
    std::optional<std::string> continuation_;
    std::optional<std::string> raise_;
};

// The selected definitions by id in first-seen order, each at its pinned
// version or the engine's default revision. `versions` is null or a map.
using Definitions = std::vector<std::pair<std::string, nlohmann::json>>;
Definitions definitions(analytics::Analytics& engine, const nlohmann::json& ids, std::string_view family,
                        const nlohmann::json& versions = nullptr);

}  // namespace qm::hud_counter_keys
