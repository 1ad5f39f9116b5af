#pragma once
// Identity digests and consistent snapshots shared by the whole system: the
// HUD manifest module's small helpers, kept in the storage layer because
// the projections, the statistics engine and the HUD all use them.

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"

namespace qm::hud_manifest {

// The manifest schema of a configuration without popup routing,
// expressions or combined aliases.
inline constexpr int SCHEMA_VERSION = 3;

// SHA-256 (64 lowercase hex) of the value's canonical JSON text. Non-finite
// numbers, text that is not well-formed UTF-8 (unpaired surrogates included)
// and nesting beyond the writer's bound are refused with core::ValueError.
std::string canonical_hash(const nlohmann::json& value);

// `value` when it is exactly 64 lowercase hex characters; otherwise a
// ValueError "<label> must be an exact HUD configuration digest".
std::string digest(const nlohmann::json& value, std::string_view label = "expected_hud_manifest");

// A table's manifest with its members in their documented order, as replies
// write it (its id hashes the canonical form, which this does not change).
nlohmann::ordered_json in_manifest_order(const nlohmann::json& manifest);

inline constexpr std::string_view SNAPSHOT_PREFIX = "hud_configuration_";

// `prefix` followed by a fresh version-4 UUID as 32 lowercase hex digits:
// the HUD's savepoint names.
std::string savepoint_name(std::string_view prefix);

// A uniquely named savepoint around a block on one connection: without a
// caller transaction it gives the block one snapshot and commits what the
// block wrote on release; inside one it nests and never ends the caller's
// transaction. `check` runs before the savepoint opens. The savepoint is
// always gone afterwards; the block's exception passes through unchanged.
class ConfigurationSnapshot {
public:
    explicit ConfigurationSnapshot(core::Connection& db, const std::function<void()>& check = {});
    ConfigurationSnapshot(const ConfigurationSnapshot&) = delete;
    ConfigurationSnapshot& operator=(const ConfigurationSnapshot&) = delete;
    ~ConfigurationSnapshot();

    void release();  // the block ended normally
    const std::string& name() const { return name_; }

private:
    core::Connection* db_;
    std::string name_;
    bool open_ = false;
};

template <typename F>
auto configuration_snapshot(core::Connection& db, const std::function<void()>& check, F&& block)
    -> decltype(block()) {
    ConfigurationSnapshot snapshot(db, check);
    if constexpr (std::is_void_v<decltype(block())>) {
        block();
        snapshot.release();
    } else {
        auto result = block();
        snapshot.release();
        return result;
    }
}

template <typename F>
auto configuration_snapshot(core::Connection& db, F&& block) -> decltype(block()) {
    return configuration_snapshot(db, {}, std::forward<F>(block));
}

}  // namespace qm::hud_manifest
