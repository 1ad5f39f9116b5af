#pragma once
// The lifecycle protocol between a launcher and its backend: the strict
// decoder and canonical form its messages share, the health record and its
// challenge-response proof, and the backend's identity record that both sides
// hold (the state file's content).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quill_mark/storage/schema/startup.hpp"

namespace qm::desktop_protocol {

inline constexpr const char* PRODUCT = "quillmark";
inline constexpr int PROTOCOL = 2;
inline constexpr const char* HEALTH_PATH = "/api/desktop/health";
inline constexpr const char* SHUTDOWN_PATH = "/api/desktop/shutdown";
inline constexpr const char* BUILD_IDENTITY_PATH = "/api/desktop/build-identity";
inline constexpr const char* CHALLENGE_HEADER = "X-Quillmark-Challenge";
inline constexpr const char* TOKEN_HEADER = "X-Quillmark-Token";
inline constexpr const char* INSTANCE_HEADER = "X-Quillmark-Instance";
inline constexpr std::size_t MAX_MESSAGE_BYTES = 16384;
inline constexpr int64_t SAFE_INTEGER_MAX = 9007199254740991;

// The program version every lifecycle record carries.
inline constexpr const char* VERSION = QM_VERSION;

// The identity of one running backend: what the state file holds and what
// every lifecycle answer is checked against. `token` keys the proofs and
// authorises shutdown; it is never logged or sent.
struct StateRecord {
    std::string instance_id;    // 32 lowercase hexadecimal characters
    std::string token;          // 64 lowercase hexadecimal characters
    std::string data_identity;  // 64 lowercase hexadecimal characters
    int64_t pid = 0;
    std::string version = VERSION;
    int port = 0;               // 0 until the listener is bound
    // The data folder's access token, which every API request other than
    // health presents. Not part of the state file: it lives in its own
    // owner-only file beside it and outlives the instance.
    std::string access_token;
};

// The state record as the state file writes it: "application", "protocol",
// "instance_id", "token", "data_identity", "pid", "version", "port".
nlohmann::ordered_json state_json(const StateRecord& state);

// True when `text` is exactly `length` characters of "0123456789abcdef".
bool is_hex(std::string_view text, std::size_t length);

// Shape checks shared by the lifecycle readers: an integer (never a
// boolean or a float) within [low, high], and hexadecimal text of `length`.
bool integer_in(const nlohmann::ordered_json& value, int64_t low, int64_t high);
bool is_hex_value(const nlohmann::ordered_json& value, std::size_t length);

// A fresh challenge: 16 random bytes as 32 lowercase hexadecimal characters.
std::string new_challenge();

// The strict lifecycle decoder: at most MAX_MESSAGE_BYTES, no repeated member
// name, no NaN or infinities, bounded nesting; integers and floats stay
// distinct. Raises core::ValueError.
nlohmann::ordered_json decode(std::string_view bytes);

// Canonical UTF-8 bytes of a value: members sorted by code point, "," and
// ":", non-ASCII as itself, floats always with a fraction or an exponent.
std::string canonical(const nlohmann::ordered_json& value);

// The health proof: HMAC-SHA-256 keyed with the token's text over the
// canonical form of {"challenge": challenge, "health": payload}.
std::string proof(std::string_view token, std::string_view challenge, const nlohmann::ordered_json& payload);

// The health record for one challenge: the state's identity members, the
// start-up status and the proof over all of them.
nlohmann::ordered_json health_record(const StateRecord& state, const startup::StartupStatus& status,
                                     std::string_view challenge);

// Checks a decoded health record and returns it; with a state record it also
// authenticates it against `challenge`. Raises core::ValueError.
nlohmann::ordered_json validate_health(const nlohmann::ordered_json& health, int port,
                                       const StateRecord* state = nullptr, std::string_view challenge = {});

// True when "state" is "ready" and "ready" is the boolean true.
bool is_ready(const nlohmann::ordered_json& health);

}  // namespace qm::desktop_protocol
