/*
 * Builds, encodes and checks the records that a launcher and its backend exchange. The answering
 * side calls health_record, which lays out identity and start-up status and signs them through
 * proof. The asking side gives a decoded record to validate_health, which checks its shape first
 * and, when it has a state record, computes the same proof again over the received members. The
 * two results can agree because canonical gives equal values one byte form, whatever order their
 * members arrived in. Nothing here keeps state between calls.
 */
#include "quill_mark/service/desktop_protocol.hpp"

#include <array>
#include <cmath>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/utf8.hpp"

namespace qm::desktop_protocol {

using nlohmann::ordered_json;

namespace {

constexpr std::array<const char*, 5> STATES = {"starting", "ready", "cancelling", "failed", "stopping"};
constexpr std::array<const char*, 11> PHASES = {"starting",  "opening",   "schema", "reconstructing",
                                                "verifying", "preferences", "finishing", "ready",
                                                "cancelling", "failed",   "stopping"};
constexpr std::array<const char*, 15> HEALTH_FIELDS = {
    "application", "protocol", "instance_id", "data_identity", "version",  "port",
    "state",       "ready",    "phase",       "dataset",       "completed", "total",
    "progress_sequence", "progress_age_seconds", "proof"};

[[noreturn]] void refuse(const char* message) { throw core::ValueError(message); }

// A value that is not a string counts as no match, so unchecked members can be passed in; get_ref
// would throw on another type, which is why the test comes first.
template <std::size_t N>
bool one_of(const ordered_json& value, const std::array<const char*, N>& choices) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    for (const char* choice : choices)
        if (text == choice) return true;
    return false;
}

// Integers from 0 to 2^53 - 1 are exact in a double, so a reader that keeps all numbers as doubles
// still sees the same count.
bool safe_integer(const ordered_json& value) { return integer_in(value, 0, SAFE_INTEGER_MAX); }

// Lengths count code points, not bytes: "é" is one character although UTF-8 spends two bytes on
// it. Malformed UTF-8 fails like a wrong length, and so does a character below U+0020, such as a
// newline.
bool text_without_controls(const ordered_json& value, std::size_t min_chars, std::size_t max_chars) {
    if (!value.is_string()) return false;
    const auto decoded = core::decode_utf8(value.get_ref<const std::string&>());
    if (!decoded || decoded->size() < min_chars || decoded->size() > max_chars) return false;
    for (char32_t c : *decoded)
        if (c < 0x20) return false;
    return true;
}

// A proof cannot cover itself, so it is taken out before the HMAC is computed again; the members
// left are the ones health_record signed.
ordered_json without_proof(const ordered_json& record) {
    ordered_json payload = ordered_json::object();
    for (const auto& [name, value] : record.items())
        if (name != "proof") payload[name] = value;
    return payload;
}

}  // namespace

// The record carries token but not access_token, so a new StateRecord field stays out of it until
// it is added here by name.
nlohmann::ordered_json state_json(const StateRecord& state) {
    ordered_json record = ordered_json::object();
    record["application"] = PRODUCT;
    record["protocol"] = PROTOCOL;
    record["instance_id"] = state.instance_id;
    record["token"] = state.token;
    record["data_identity"] = state.data_identity;
    record["pid"] = state.pid;
    record["version"] = state.version;
    record["port"] = state.port;
    return record;
}

// Uppercase digits fail, so an identity has one accepted spelling and plain string equality is
// enough to compare two of them.
bool is_hex(std::string_view text, std::size_t length) {
    if (text.size() != length) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool is_hex_value(const ordered_json& value, std::size_t length) {
    return value.is_string() && is_hex(value.get_ref<const std::string&>(), length);
}

bool integer_in(const ordered_json& value, int64_t low, int64_t high) {
    if (value.is_number_unsigned()) {
        // Compared as uint64_t because a value above INT64_MAX would turn negative as int64_t. A
        // low of zero or less is met by every unsigned value and must not be cast: -1 would become
        // 18446744073709551615. The cast of high needs it to be zero or more.
        const auto number = value.get<uint64_t>();
        return low <= 0 ? number <= static_cast<uint64_t>(high)
                        : number >= static_cast<uint64_t>(low) && number <= static_cast<uint64_t>(high);
    }
    // Booleans and floats stop here, even a whole one such as 2.0.
    if (!value.is_number_integer()) return false;
    const auto number = value.get<int64_t>();
    return number >= low && number <= high;
}

std::string new_challenge() { return core::random_hex(32); }

nlohmann::ordered_json decode(std::string_view bytes) {
    // Measured before parsing, so an oversized message costs no parse; exactly 16384 bytes still
    // pass.
    if (bytes.size() > MAX_MESSAGE_BYTES) refuse("Lifecycle message is too large");
    // Three parser errors get lifecycle wording; anything else the parser throws passes through
    // unchanged.
    try {
        return core::parse_strict_json_ordered(bytes);
    } catch (const core::JsonDuplicateField&) {
        refuse("Duplicate lifecycle field");
    } catch (const core::JsonNonFinite&) {
        refuse("Non-finite lifecycle number");
    } catch (const core::JsonTooDeep&) {
        refuse("Lifecycle nesting exceeds its limit");
    }
}

std::string canonical(const nlohmann::ordered_json& value) { return core::canonical_json(value); }

// The challenge is part of the signed message, so an answer to one challenge does not verify
// against another.
std::string proof(std::string_view token, std::string_view challenge, const nlohmann::ordered_json& payload) {
    if (!is_hex(challenge, 32)) refuse("Invalid desktop challenge");
    ordered_json message = ordered_json::object();
    message["challenge"] = std::string(challenge);
    message["health"] = payload;
    return core::hmac_sha256_hex(token, canonical(message));
}

nlohmann::ordered_json health_record(const StateRecord& state, const startup::StartupStatus& status,
                                     std::string_view challenge) {
    ordered_json record = ordered_json::object();
    record["application"] = PRODUCT;
    record["protocol"] = PROTOCOL;
    record["instance_id"] = state.instance_id;
    record["data_identity"] = state.data_identity;
    record["version"] = state.version;
    record["port"] = state.port;
    record["state"] = status.state;
    record["ready"] = status.ready;
    record["phase"] = status.phase;
    // Absent values are written as null rather than left out, because validate_health demands
    // every member name.
    record["dataset"] = status.dataset ? ordered_json(*status.dataset) : ordered_json(nullptr);
    record["completed"] = status.completed ? ordered_json(*status.completed) : ordered_json(nullptr);
    record["total"] = status.total ? ordered_json(*status.total) : ordered_json(nullptr);
    record["progress_sequence"] = status.progress_sequence;
    record["progress_age_seconds"] = status.progress_age_seconds;
    // The right side is evaluated before the member is created, so the payload is the fourteen
    // members above, without a proof. Adding a member after this line would leave it unsigned and
    // make verification fail.
    record["proof"] = proof(state.token, challenge, record);
    return record;
}

nlohmann::ordered_json validate_health(const nlohmann::ordered_json& health, int port, const StateRecord* state,
                                       std::string_view challenge) {
    // With the size equal to the list and every listed name present, there is no room for an
    // unknown member.
    if (!health.is_object() || health.size() != HEALTH_FIELDS.size()) refuse("Invalid desktop health fields");
    for (const char* field : HEALTH_FIELDS)
        if (!health.contains(field)) refuse("Invalid desktop health fields");

    // The range from PROTOCOL to PROTOCOL admits only the integer; a plain comparison would also
    // take 2.0 as equal to 2.
    if (health["application"] != PRODUCT || !integer_in(health["protocol"], PROTOCOL, PROTOCOL))
        refuse("Incompatible desktop lifecycle");
    if (!is_hex_value(health["instance_id"], 32) || !is_hex_value(health["data_identity"], 64) ||
        !is_hex_value(health["proof"], 64) || !integer_in(health["port"], 1, 65535) ||
        health["port"].get<int64_t>() != port)
        refuse("Invalid desktop identity");
    if (!text_without_controls(health["version"], 1, 64)) refuse("Invalid desktop version");

    // The flag must agree with the state: "starting" with true is refused, "failed" with false
    // passes.
    const auto& ready = health["ready"];
    if (!one_of(health["state"], STATES) || !ready.is_boolean() ||
        ready.get<bool>() != (health["state"] == "ready") || !one_of(health["phase"], PHASES))
        refuse("Invalid desktop readiness");
    const auto& dataset = health["dataset"];
    if (!(dataset.is_null() || dataset == "user" || dataset == "demo")) refuse("Invalid startup dataset");

    const auto& completed = health["completed"];
    const auto& total = health["total"];
    // Progress is either unknown in both members or a pair of counts: 0 of 0 passes, while 5 of 3,
    // or 3 with a null total, is refused.
    const bool both_null = completed.is_null() && total.is_null();
    const bool both_counts = safe_integer(completed) && safe_integer(total) &&
                             completed.get<int64_t>() <= total.get<int64_t>();
    if (!(both_null || both_counts) || !safe_integer(health["progress_sequence"]))
        refuse("Invalid startup progress");

    const auto& age = health["progress_age_seconds"];
    bool age_ok = false;
    if (age.is_number_float()) {
        const double seconds = age.get<double>();
        age_ok = std::isfinite(seconds) && seconds >= 0 && seconds <= static_cast<double>(SAFE_INTEGER_MAX);
    } else {
        age_ok = safe_integer(age);
    }
    if (!age_ok) refuse("Invalid startup activity");

    // Without a state record only the shape has been checked, and the identity in the result is
    // still unproven.
    if (state != nullptr) {
        if (health["instance_id"] != state->instance_id || health["data_identity"] != state->data_identity)
            refuse("Desktop instance could not be authenticated");
        const std::string expected = proof(state->token, challenge, without_proof(health));
        // The comparison time does not show how much of the proof matched.
        if (!core::constant_time_equals(expected, health["proof"].get_ref<const std::string&>()))
            refuse("Desktop instance could not be authenticated");
    }
    return health;
}

// Works on records that have not been validated: a missing member gives false, where operator[] on
// a const object would be undefined.
bool is_ready(const nlohmann::ordered_json& health) {
    if (!health.is_object()) return false;
    const auto state = health.find("state");
    const auto ready = health.find("ready");
    return state != health.end() && *state == "ready" && ready != health.end() && ready->is_boolean() &&
           ready->get<bool>();
}

}  // namespace qm::desktop_protocol
