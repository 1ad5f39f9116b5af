#pragma once
// Stakes reported by the first line of a native club record, kept apart from
// the legacy recorded-stakes rows so that those keep their meaning. Moves the
// same revision counter as recorded_stakes.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/storage/recorded_stakes.hpp"

namespace qm::native_recorded_stakes {

inline constexpr const char* META_KEY = "native_stakes_version";
inline constexpr int FORMAT_VERSION = 1;
inline constexpr int VALUE_VERSION = 2;

inline constexpr const char* LAYOUT_ERROR =
    "Native recorded stakes storage is missing or unsupported; preserve the database";
inline constexpr const char* NOT_INSTALLED_ERROR =
    "Native stakes require schema 44; open the database with the current writer before reading";

extern const std::string TABLE_SQL;
extern const std::string INDEX_SQL;
extern const std::string INSERT_TRIGGER_SQL;
extern const std::string UPDATE_TRIGGER_SQL;
extern const std::string DELETE_TRIGGER_SQL;
extern const std::string SOURCE_UPDATE_TRIGGER_SQL;

// False when none of the six objects exists, true when exactly they exist
// with their kept definitions; anything else raises LAYOUT_ERROR.
bool schema_ready(core::Connection& db);
void assert_schema(core::Connection& db);
// Inside the caller's transaction: creates the storage unless it is ready.
void install_schema(core::Connection& db);

// The version-2 record of a native club hand that agrees with its header
// (limit titles report bets, the others blinds); nullopt for any other hand.
std::optional<recorded_stakes::RecordedStakes> derive(const nlohmann::json& hand, std::string_view raw_text);

// Upserts the native row when the storage is ready and derive() gives a
// record; returns that record, else nullopt. Called only by the stakes
// writer, after it checked the transaction and the hand binding.
class NativeWriter {
public:
    explicit NativeWriter(core::Connection& db);
    std::optional<recorded_stakes::RecordedStakes> write(int64_t hand_row_id, const nlohmann::json& hand,
                                                         std::string_view canonical_digest,
                                                         std::string_view raw_text);

private:
    core::Connection* db_;
    core::Statement upsert_;
};

std::optional<recorded_stakes::RecordedStakes> write(core::Connection& db, int64_t hand_row_id,
                                                     const nlohmann::json& hand, std::string_view canonical_digest,
                                                     std::string_view raw_text);

}  // namespace qm::native_recorded_stakes
