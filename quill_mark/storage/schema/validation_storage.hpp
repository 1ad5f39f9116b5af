#pragma once
// Lossless storage of validation texts: short or incompressible texts stay
// SQLite TEXT, larger ones become a "QMVS" blob (magic, version byte, 8-byte
// big-endian raw length, SHA-256 of the raw bytes, one zlib stream).
// Encoding and decoding treat the value as opaque text.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/sqlite.hpp"

namespace qm::engine {
struct HandValidation;
}

namespace qm::validation_storage {

inline constexpr int STORAGE_VERSION = 1;
inline constexpr const char* META_KEY = "validation_storage_version";
inline constexpr std::string_view MAGIC = "QMVS";
inline constexpr std::size_t HEADER_SIZE = 45;
inline constexpr std::size_t MAX_BLOB_BYTES = 67108864;
inline constexpr std::size_t COMPRESS_MIN_BYTES = 1024;
inline constexpr std::size_t MIN_NET_SAVING = 128;

// Every refusal of this module; its messages never contain stored content.
class ValidationStorageError : public qm::core::ValueError {
public:
    using ValueError::ValueError;
};

// The text unchanged (a std::string, stored as TEXT) or its blob.
qm::core::SqlValue encode_text(std::string_view text);

// The exact text of a stored value: TEXT as it is, a blob verified and
// inflated.
std::string decode_text(const qm::core::SqlValue& value);

// A stored validation decoded and read as one JSON object. Repeated members
// keep their last value and NaN and the infinities are accepted, as older
// writers may have stored them.
nlohmann::json loads(const qm::core::SqlValue& value);

// The stored text of a validation object, before encoding: members in the
// object's order, ", " and ": ", non-ASCII as \u escapes, NaN, Infinity and
// -Infinity as bare words. Re-validations compare this text literally.
std::string dumps_text(const nlohmann::ordered_json& value);
std::string dumps_text(const nlohmann::json& value);

// encode_text(dumps_text(value)).
qm::core::SqlValue dumps(const nlohmann::ordered_json& value);
qm::core::SqlValue dumps(const nlohmann::json& value);

// dumps_text(engine::to_json(validation)) and dumps(engine::to_json(validation)),
// byte for byte, written straight from the replay result: a long hand's
// frames are never built as a JSON tree first.
std::string dumps_replay_text(const qm::engine::HandValidation& validation);
qm::core::SqlValue dumps_replay(const qm::engine::HandValidation& validation);

// Decodes every audit preimage of the database, in id order, one at a time,
// and returns how many it read; the first undecodable one raises. Read-only:
// the caller supplies any transaction and progress handler. `check` is
// called between steps and for every row; its exception passes through.
std::int64_t audit_storage(qm::core::Connection& db, const std::function<void()>& check = {});

}  // namespace qm::validation_storage
