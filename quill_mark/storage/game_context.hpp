#pragma once
// Whether a stored hand was played at a cash game or in a tournament, as its
// retained source says: the PokerStars header line or an explicit, versioned
// `game_context` declaration of a canonical JSON hand. Nothing else (room,
// currency, chips) decides it. One row per hand, bound to its digest.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/storage/import/source_binding.hpp"

namespace qm::game_context {

inline constexpr int CONTEXT_VERSION = 1;
inline constexpr size_t TOURNAMENT_ID_LIMIT = 160;
inline constexpr size_t LEVEL_LIMIT = 80;
inline constexpr size_t HEADER_LIMIT = 8192;

inline constexpr const char* INVALID_ISSUE = "Game context metadata is invalid or contradicts the recorded source.";
inline constexpr const char* NOT_A_HAND_ISSUE = "Recorded canonical data is not a valid hand object.";
inline constexpr const char* UNSUPPORTED_LAYOUT = "Game context storage has an unsupported layout";
inline constexpr const char* MISSING_LAYOUT = "Game context storage is missing or has an unsupported layout";

extern const std::string TABLE_SQL;
extern const std::string INDEX_SQL;

// The `game_context` record.
struct GameContext {
    std::string kind = "unknown";  // "cash", "tournament" or "unknown"
    std::optional<std::string> tournament_id;
    std::optional<std::string> level;
    std::string basis = "unknown";  // "stars_header", "canonical" or "unknown"
    std::optional<std::string> issue;

    nlohmann::json to_json() const;
    bool operator==(const GameContext&) const = default;
};

// A refused declaration raises ValueError(INVALID_ISSUE).
GameContext parse_declaration(const nlohmann::json& value);

// Never raises for bad input: refused evidence becomes a record with an issue.
GameContext derive_context(const nlohmann::json& hand, std::string_view raw_text);

// derive_context computed ahead of the write (on another thread, say).
using DerivedContext = source_binding::Derived<GameContext>;
DerivedContext derive_ahead(const nlohmann::json& hand, std::string_view raw_text);

// Writes context rows of stored hands with cached statements.
class ContextWriter {
public:
    explicit ContextWriter(core::Connection& db);
    // Checks the hand against its stored row, derives and upserts; inside the
    // caller's transaction.
    GameContext write(int64_t row_id, const nlohmann::json& hand, std::string_view canonical_digest,
                      std::string_view raw_text);
    // Upserts for a hands row the caller has just written in this
    // transaction from exactly the hand and source text `derived` was
    // derived from, under `canonical_digest` (`raw_sha256` being the
    // SHA-256 of that source): nothing is read back.
    GameContext write_trusted(int64_t row_id, const DerivedContext& derived, std::string_view canonical_digest,
                              std::string_view raw_sha256);
    // Upserts a derived record without the binding checks (the backfill
    // derives from the stored row itself).
    void store(int64_t row_id, const GameContext& context, std::string_view canonical_digest,
               std::string_view raw_text);

private:
    void upsert(int64_t row_id, const GameContext& context, std::string_view canonical_digest,
                std::string_view raw_sha256);

    core::Connection* db_;
    core::Statement read_hand_;
    core::Statement upsert_;
};

GameContext write_context(core::Connection& db, int64_t row_id, const nlohmann::json& hand,
                          std::string_view canonical_digest, std::string_view raw_text);

// Rewrites every missing or stale row inside the caller's transaction;
// returns the number written.
int64_t backfill(core::Connection& db, const std::function<void()>& check = {});

void install_schema(core::Connection& db);
void assert_schema(core::Connection& db);

}  // namespace qm::game_context
