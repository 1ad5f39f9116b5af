#pragma once
// Which stored hands may feed a live HUD sample: the records of reviewed user
// intent (own accounts, source reviews, current-input fingerprints, witness
// receipts and import links), the triggers that keep the per-hand witness
// revision and drop a changed hand's fingerprint, the cache hooks that
// invalidate counted PokerStars hands whose ownership evidence changed, and
// the one SQL predicate of the live-HUD policy.
//
// Writers never open or close transactions; readers never repair anything.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/storage/statement_cache.hpp"

namespace qm::hud_eligibility {

inline constexpr int OWNERSHIP_VERSION = 1;
inline constexpr const char* STARS_POLICY = "pokerstars_reviewed_own_participated_v2";
inline constexpr const char* OPEN_POLICY = "completed_imported_hands_v1";
inline constexpr int64_t CEILING = 9007199254740991;
inline constexpr std::array<std::string_view, 3> PURPOSES = {"own_history", "reference", "unknown"};
inline constexpr std::array<std::string_view, 3> KINDS = {"input", "watch_root", "stored_batch"};

inline constexpr const char* STORAGE_ERROR =
    "HUD ownership metadata is missing, invalid or unsupported; preserve the database.";
inline constexpr const char* WITNESS_EXHAUSTED = "HUD witness revision is unavailable or exhausted";
inline constexpr const char* CALLER_TRANSACTION = "HUD ownership writing requires the caller transaction";

// A versioned ownership setting or reviewed input that is no longer current
// (answered 409).
class HudOwnershipConflict : public core::ConflictError {
public:
    HudOwnershipConflict()
        : core::ConflictError("Ownership settings or reviewed input changed; refresh before trying again.") {}
    using core::ConflictError::ConflictError;
};

// The namespace: eight tables, two indexes, eight core triggers and eight
// cache triggers, each group in creation order.
inline constexpr std::array<std::string_view, 8> TABLES = {
    "hud_ownership_meta",     "hud_own_accounts",     "hud_source_reviews",
    "hud_current_hand_inputs", "hud_hand_eligibility_revisions", "hud_import_ownership",
    "hud_hand_eligibility_receipts", "hud_import_hand_links"};
inline constexpr std::array<std::string_view, 2> INDEXES = {"hud_receipts_hand", "hud_links_hand"};
inline constexpr std::array<std::string_view, 8> CORE_TRIGGERS = {
    "hud_input_insert",   "hud_input_update",   "hud_input_delete", "hud_witness_insert",
    "hud_witness_update", "hud_witness_delete", "hud_input_taint",  "hud_input_hand_delete"};
inline constexpr std::array<std::string_view, 8> CACHE_TRIGGERS = {
    "hud_ownership_cache_input_insert",   "hud_ownership_cache_input_update",
    "hud_ownership_cache_input_delete",   "hud_ownership_cache_witness_insert",
    "hud_ownership_cache_witness_update", "hud_ownership_cache_witness_delete",
    "hud_ownership_cache_hand_update",    "hud_ownership_cache_hand_delete"};

// The expected statement of one of the objects above.
const std::string& object_sql(std::string_view name);

// Inside the caller's (migration) transaction: refuses a database that holds
// any object of the namespace, else creates everything with the meta row
// (1, 0, 0) and admits it.
void install_schema(core::Connection& db);

// Read-only admission; with `require_cache` also the cache storage and the
// eight cache triggers.
void assert_schema(core::Connection& db, const std::function<void()>& check = {}, bool require_cache = false);
void assert_schema(core::Connection& db, const std::function<void()>& check, const nlohmann::json& require_cache);

// `cache_hooks_version` of the admitted meta row (0 or 1).
int64_t cache_hooks_version(core::Connection& db);
// The same on a writer's kept statements (read once per imported hand).
int64_t cache_hooks_version(statement_cache::StatementCache& sql);

// Inside the caller's transaction: creates or admits the eight cache
// triggers and marks them installed. The HUD counter cache calls it while it
// builds its storage.
void install_cache_invalidation(core::Connection& db);

bool requires_ownership(std::string_view room);

// Refuses to write outside a transaction the caller opened.
void require_caller_transaction(core::Connection& db);

// The stored ownership policy revision of the admitted meta row.
int64_t policy_revision(core::Connection& db);

// The ownership settings a HUD answer is built under.
struct HudOwnershipIdentity {
    int64_t schema_version = OWNERSHIP_VERSION;
    int64_t policy_revision = 0;
    std::string accounts_hash;
    nlohmann::json to_json() const;
};

HudOwnershipIdentity ownership_identity(core::Connection& db, const std::function<void()>& check = {});

// The live-HUD restriction for one room over the caller's hand row alias;
// empty for rooms that need no reviewed ownership. Never any bound value.
struct Predicate {
    std::string sql;
    std::vector<core::SqlValue> args;
};
Predicate compile_predicate(std::string_view room, std::string_view hand_alias = "h",
                            std::string_view participant_alias = "p");

// An exact identity text: 1 to `limit` characters, well-formed UTF-8, no
// control character. Otherwise ValueError "Invalid exact <field>".
std::string exact_label(const nlohmann::json& value, std::string_view field = "identity", size_t limit = 160);

}  // namespace qm::hud_eligibility
