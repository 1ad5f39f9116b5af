/*
 * Gives a hand object one canonical text and a digest of it, and checks a supplied literal against
 * both. stable_canonical is the base: hand_digest hashes its result, and bind_canonical compares
 * hands through it after reading a differing literal with parse_canonical. Top-level names
 * starting with "_" are refused when a literal is read but merely left out when a hand is written.
 */
#include "quill_mark/hands/canonical_identity.hpp"

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"

namespace qm::canonical_identity {

using nlohmann::json;
using qm::core::ValueError;

namespace {

constexpr const char* NOT_STRICT = "Canonical JSON must be strict, finite UTF-8 JSON";

bool is_private(std::string_view name) { return !name.empty() && name.front() == '_'; }

}  // namespace

json parse_canonical(std::string_view literal) {
    json hand;
    // Only these three failures are given the common message; any other exception from the strict
    // reader passes through unchanged.
    try {
        hand = qm::core::parse_strict_json(literal);
    } catch (const qm::core::JsonSyntaxError&) {
        throw ValueError(NOT_STRICT);
    } catch (const qm::core::JsonTooDeep&) {
        throw ValueError(NOT_STRICT);
    } catch (const qm::core::JsonIntegerTooLarge&) {
        throw ValueError(NOT_STRICT);
    }
    if (!hand.is_object()) throw ValueError("Canonical JSON must be an object without private override fields");
    for (const auto& [name, value] : hand.items()) {
        if (is_private(name)) throw ValueError("Canonical JSON must be an object without private override fields");
    }
    return hand;
}

json parse_canonical_value(const json& literal) {
    if (!literal.is_string()) throw ValueError("Canonical JSON must be a string");
    return parse_canonical(literal.get_ref<const std::string&>());
}

std::string stable_canonical(const json& hand) {
    if (!hand.is_object()) throw ValueError("Canonical hand must be an object with string fields");
    try {
        return qm::core::canonical_json_omitting(hand, is_private);
    } catch (const qm::core::JsonWriteError& error) {
        // A non-finite number keeps its original exception; the other write failures become a
        // ValueError.
        if (error.reason() == qm::core::JsonWriteError::Reason::NonFinite) throw;
        throw ValueError("Canonical hand must contain finite UTF-8 JSON values");
    }
}

// Hands that differ only in their private top-level members share a digest.
std::string hand_digest(const json& hand) { return qm::core::sha256_hex(stable_canonical(hand)); }

std::string bind_canonical(const json& hand, std::string_view digest, std::optional<std::string_view> literal) {
    const bool lowercase_sha256 =
        digest.size() == 64 && digest.find_first_not_of("0123456789abcdef") == std::string_view::npos;
    if (!lowercase_sha256) throw ValueError("Canonical digest must be a lowercase SHA256");
    const std::string canonical = stable_canonical(hand);
    const std::string_view text = literal ? *literal : std::string_view(canonical);
    // The hand's own canonical text spells it; only another literal needs
    // reading back.
    if (text != canonical && stable_canonical(parse_canonical(text)) != canonical) {
        throw ValueError("Literal canonical JSON does not match the supplied hand");
    }
    // The hash covers the literal's own bytes, so for a differently spaced literal `digest` is not
    // hand_digest(hand).
    if (qm::core::sha256_hex(text) != digest) throw ValueError("Literal canonical JSON does not match its SHA256");
    return std::string(text);
}

}  // namespace qm::canonical_identity
