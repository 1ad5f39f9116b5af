#pragma once
// Whether a stored hand was played at a cash game or in a tournament, as its
// retained source says: the PokerStars header line or an explicit, versioned
// `game_context` declaration of a canonical JSON hand. Nothing else (room,
// currency, chips) decides it. One row per hand, bound to its digest.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/hands/game_declaration.hpp"
#include "quill_mark/storage/import/source_binding.hpp"
#include "quill_mark/storage/statement_cache.hpp"

namespace qm::game_context {

// The declaration record and its parser live with the hand formats, which
// check a canonical hand's declaration during replay.
using game_declaration::CONTEXT_VERSION;
using game_declaration::INVALID_ISSUE;
using game_declaration::LEVEL_LIMIT;
using game_declaration::TOURNAMENT_ID_LIMIT;
inline constexpr size_t HEADER_LIMIT = 8192;

inline constexpr const char* NOT_A_HAND_ISSUE = "Recorded canonical data is not a valid hand object.";
inline constexpr const char* UNSUPPORTED_LAYOUT = "Game context storage has an unsupported layout";
inline constexpr const char* MISSING_LAYOUT = "Game context storage is missing or has an unsupported layout";

extern const std::string TABLE_SQL;
extern const std::string INDEX_SQL;

using game_declaration::GameContext;
using game_declaration::parse_declaration;

// Never raises for bad input: refused evidence becomes a record with an issue.
GameContext derive_context(const nlohmann::json& hand, std::string_view raw_text);

// SQL for the game kind of a hand as the reports read it ("cash",
// "tournament" or "unknown"): its context row `context` counts only when it
// is current for the hand's digest `digest` and has no issue.
std::string kind_sql(std::string_view context, std::string_view digest);

// derive_context computed ahead of the write (on another thread, say).
using DerivedContext = source_binding::Derived<GameContext>;
DerivedContext derive_ahead(const nlohmann::json& hand, std::string_view raw_text);

// Writes context rows of stored hands with cached statements.
class ContextWriter {
public:
    explicit ContextWriter(core::Connection& db);
    // On statements kept by the caller (across the jobs of an import batch).
    explicit ContextWriter(statement_cache::StatementCache& statements);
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

    std::unique_ptr<statement_cache::StatementCache> own_;
    statement_cache::StatementCache* statements_;
    core::Connection* db_;
};

GameContext write_context(core::Connection& db, int64_t row_id, const nlohmann::json& hand,
                          std::string_view canonical_digest, std::string_view raw_text);

// Rewrites every missing or stale row inside the caller's transaction;
// returns the number written.
int64_t backfill(core::Connection& db, const std::function<void()>& check = {});

void install_schema(core::Connection& db);
void assert_schema(core::Connection& db);

}  // namespace qm::game_context
