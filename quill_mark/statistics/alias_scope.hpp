#pragma once
// Saved player aliases: the record's normalisation and revision, and its
// resolution for one use. An alias is an explicit user assertion over exact
// (room, player) pairs; nothing here guesses identities. Pure validation plus
// single-statement reads on the caller's connection, inside the caller's
// transaction or snapshot.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/sqlite.hpp"

namespace qm::alias_scope {

inline constexpr std::size_t MAX_PERSON_MEMBERS = 100;
inline constexpr std::size_t MAX_GROUP_MEMBERS = 1000;

// A selected alias changed (or person bindings conflict); the user reloads
// it instead of silently adopting new members. Answered 409.
class AliasScopeConflict : public core::ConflictError {
public:
    using core::ConflictError::ConflictError;
};

// A frozen research population (a saved group a read used) changed before
// its answer was published. Answered 409.
class ResearchComparisonConflict : public core::ConflictError {
public:
    using core::ConflictError::ConflictError;
};

struct ResolvedAlias {
    nlohmann::json alias;    // the normalised record with its revision
    nlohmann::json members;  // copies of the members this use may combine, in the alias's order
    std::string revision;
    std::string usage;  // "report", "sessions" or "hud"
};

// Exactly 64 lowercase hexadecimal characters, else ValueError "Provide the
// current alias revision"; returns the text.
std::string validate_revision(const nlohmann::json& value);

// A saved alias id: 1 to 100 of letters, digits, "_" and "-", else
// ValueError "Choose a saved player alias"; returns the text.
std::string validate_id(const nlohmann::json& value);

// The record {id, name, kind, members, updated_at?, revision}; duplicates of a
// member are dropped keeping the first. ValueError on the first failure.
nlohmann::json normalize_alias(const nlohmann::json& value);

// The stored, non-deleted alias with that id, normalised (a stored alias that
// no longer normalises fails with the same message; nothing is repaired).
nlohmann::json read_alias(core::Connection& db, const nlohmann::json& alias_id);
// The stored text `read_alias` parses for a live alias, or none: what a
// caller compares to tell whether an alias it resolved has moved since.
std::optional<std::string> alias_text(core::Connection& db, const nlohmann::json& alias_id);

// One use of an alias. `room` and `player` are needed for "hud"; a null
// `expected_revision` means none was given.
ResolvedAlias resolve_alias(core::Connection& db, const nlohmann::json& alias_id, std::string_view usage = "report",
                            const nlohmann::json& room = nullptr, const nlohmann::json& player = nullptr,
                            const nlohmann::json& expected_revision = nullptr);

// The person aliases that bind the players seated at one table in `room`: a
// map from each bound player to {alias_id, name, revision, kind, members}
// with the alias's members in that room. Grants no other authority.
nlohmann::json person_aliases_for_players(core::Connection& db, const nlohmann::json& room,
                                          const nlohmann::json& players);

}  // namespace qm::alias_scope
