#pragma once
// Storage of saved player aliases in `player_aliases`: listing, save and the
// alias part of the soft delete. The record, its normaliser and its revision
// belong to alias_scope; the revision is recomputed on every read and never
// stored, so every save gives a new one.

#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"

namespace qm::saved_aliases {

// Every live alias ordered by name then id, each normalised with its
// revision; a stored row the normaliser refuses fails the call.
nlohmann::json aliases(core::Connection& db);

// Validates and stores one alias (request fields `id`, `name`, `kind`,
// `members`, `expected_revision`; others ignored). Stale revisions and lost
// races raise AliasScopeConflict; a pair already in another person alias is
// a ValueError naming that alias.
nlohmann::json save_alias(core::Connection& db, const nlohmann::json& data, const std::string& now);

// The alias part of the soft delete (controls already checked).
void remove(core::Connection& db, const std::string& id, const nlohmann::json& expected_revision,
            const std::string& now);

}  // namespace qm::saved_aliases
