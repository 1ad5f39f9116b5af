/*
 * Hashes JSON values through their canonical text, checks digests handed in as text, and wraps
 * work in SQLite savepoints. A ConfigurationSnapshot opens its savepoint on construction; release
 * keeps the block's writes, while destruction without release undoes them.
 */
#include "quill_mark/storage/hud_manifest.hpp"

#include <algorithm>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"

namespace qm::hud_manifest {

std::string canonical_hash(const nlohmann::json& value) {
    return core::sha256_hex(core::canonical_json(value));
}

std::string digest(const nlohmann::json& value, std::string_view label) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        // Uppercase hex is refused, not folded, so digests can be compared as plain text.
        const bool exact = text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
                               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                           });
        if (exact) return text;
    }
    throw core::ValueError(std::string(label) + " must be an exact HUD configuration digest");
}

std::string savepoint_name(std::string_view prefix) {
    std::string uuid = core::random_uuid();
    // The name goes unquoted into the SAVEPOINT statements, where a hyphen would be a syntax
    // error.
    uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
    return std::string(prefix) + uuid;
}

ConfigurationSnapshot::ConfigurationSnapshot(core::Connection& db, const std::function<void()>& check)
    : db_(&db) {
    if (check) check();
    name_ = savepoint_name(SNAPSHOT_PREFIX);
    db_->exec("SAVEPOINT " + name_);
    // Set only after the SAVEPOINT succeeded, so open_ means there is something to end.
    open_ = true;
}

void ConfigurationSnapshot::release() {
    if (!open_) return;
    open_ = false;
    db_->exec("RELEASE " + name_);
}

ConfigurationSnapshot::~ConfigurationSnapshot() {
    if (!open_) return;
    try {
        // ROLLBACK TO undoes the writes but leaves the savepoint on the stack; the RELEASE after
        // it removes it.
        db_->exec("ROLLBACK TO " + name_);
        db_->exec("RELEASE " + name_);
    } catch (...) {
        // SQLite ends the whole transaction on some errors; the savepoint is
        // gone with it then.
    }
}

nlohmann::ordered_json in_manifest_order(const nlohmann::json& manifest) {
    return core::in_order(manifest, {"schema_version", "evaluation_version", "fact_projection_version", "dataset",
                                     "database_epoch", "scope", "ownership", "profile", "main_stat_ids",
                                     "popup_stat_ids", "definitions", "observed_hand_definition", "alias_populations",
                                     "manifest_id"});
}

}  // namespace qm::hud_manifest
