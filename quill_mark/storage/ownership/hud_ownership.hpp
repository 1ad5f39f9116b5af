#pragma once
// The user's inventory of own room accounts and reviewed sources, the write
// fence every ownership change passes (the ownership policy revision) and
// the source review tickets an import carries.
//
// Every write runs inside the caller's transaction, names the policy
// revision it was based on and, when it changed anything, raises that
// revision, empties the PokerStars HUD counters and advances the HUD context
// revision, so answers built under the old settings read as stale.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/storage/statement_cache.hpp"

namespace qm::hud_ownership {

using Check = std::function<void()>;

inline constexpr size_t MAX_BATCH = 500;
inline constexpr size_t MAX_WATCH_ROOTS = 40;

// ---- Small validators shared by the ownership modules --------------------------

// An integer from `minimum` to 9007199254740991 (never a boolean or a float).
bool is_counter(const nlohmann::json& value, int64_t minimum = 0);
// Exactly `size` lower-case hexadecimal characters.
bool lower_hex(const nlohmann::json& value, size_t size);
// The stamp of a write: an exact identity of at most 160 characters.
std::string stamp_text(const nlohmann::json& stamp);
// A purpose of the three ("Invalid source purpose" otherwise).
std::string purpose_text(const nlohmann::json& purpose);
// The target rules by kind; returns the target.
std::string review_target(const nlohmann::json& kind, const nlohmann::json& target);

// ---- Fence and bump --------------------------------------------------------------

// Asserts the schema and refuses a write based on another policy revision.
int64_t policy_fence(core::Connection& db, const nlohmann::json& expected_policy_revision);
// After a write: when something changed, policy plus one, every PokerStars
// counter row deleted and the HUD context revision plus one. Returns the
// policy revision now stored.
int64_t finish_policy(core::Connection& db, int64_t expected, bool changed);

// ---- Accounts ----------------------------------------------------------------------

nlohmann::json read_accounts(core::Connection& db, const nlohmann::json& params, const Check& check = {});
nlohmann::json save_account(core::Connection& db, const nlohmann::json& record, const nlohmann::json& version,
                            const nlohmann::json& expected_policy_revision, const nlohmann::json& stamp,
                            const Check& check = {});

// ---- Source reviews -----------------------------------------------------------------

nlohmann::json read_sources(core::Connection& db, const nlohmann::json& params, const Check& check = {});
nlohmann::json save_source_reviews(core::Connection& db, const nlohmann::json& updates,
                                   const nlohmann::json& expected_policy_revision, const nlohmann::json& stamp,
                                   const nlohmann::json& allow_watch = false,
                                   const nlohmann::json& renew_ids = nlohmann::json::array(),
                                   const Check& check = {});
nlohmann::json save_source_review(core::Connection& db, const nlohmann::json& record, const nlohmann::json& version,
                                  const nlohmann::json& expected_policy_revision, const nlohmann::json& stamp,
                                  const nlohmann::json& allow_watch = false, const Check& check = {});
// Each of at most 40 distinct watch roots mapped to its stored review or null.
nlohmann::json watch_source_reviews(core::Connection& db, const nlohmann::json& roots, const Check& check = {});

// One stored review by id, or by kind and target, as returned (null when
// absent).
nlohmann::json review_by_id(core::Connection& db, std::string_view id);
// The same on a writer's kept statements (read once per imported hand).
nlohmann::json review_by_id(statement_cache::StatementCache& sql, std::string_view id);
nlohmann::json review_by_target(core::Connection& db, std::string_view kind, std::string_view target);
// Every stored account and review validated as it would be read back.
void audit_inventory(core::Connection& db, const Check& check = {});
// The ticket naming a review's current version.
nlohmann::json ticket_of(const nlohmann::json& review);

// ---- Tickets ---------------------------------------------------------------------------

// Null stays null; anything else must be an exact version-1 ticket.
nlohmann::json normalize_ticket(const nlohmann::json& value);
// The ticket with its review's kind, target, purpose and flag, when the review
// still has that version, kind and target; otherwise the stale conflict.
nlohmann::json resolve_ticket(core::Connection& db, const nlohmann::json& value, const nlohmann::json& expected_kind,
                              const nlohmann::json& expected_target, const Check& check = {});
// The same for a caller that asserted the ownership layout earlier in its own
// transaction (an import binds one job per record of an upload batch).
nlohmann::json resolve_admitted_ticket(core::Connection& db, const nlohmann::json& value,
                                       const nlohmann::json& expected_kind, const nlohmann::json& expected_target,
                                       const Check& check = {});
// Enabled "input" reviews of one purpose for up to 500 input digests, saved
// in one batch; their tickets in input order.
nlohmann::json resolve_input_sources(core::Connection& db, const nlohmann::json& inputs, const nlohmann::json& purpose,
                                     const nlohmann::json& expected_policy_revision, const nlohmann::json& stamp,
                                     const Check& check = {});

}  // namespace qm::hud_ownership
