#pragma once
// The identity of one exact hand version: its canonical text and that
// text's SHA-256 (the hand digest), and the binding of a hand to a retained
// literal, which is never reformatted or re-hashed.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qm::canonical_identity {

// The hand object that a canonical literal denotes, read strictly. Refuses
// text that is not strict, finite UTF-8 JSON, duplicate members (the strict
// reader's own messages), and anything but an object without top-level
// members whose names begin with "_".
nlohmann::json parse_canonical(std::string_view literal);

// The same for a literal held in a JSON value: a value that is not a string
// is refused with "Canonical JSON must be a string".
nlohmann::json parse_canonical_value(const nlohmann::json& literal);

// The canonical text of a hand: its top-level members whose names begin with
// "_" left out, nested members all kept, written by the canonical writer.
std::string stable_canonical(const nlohmann::json& hand);

// Lower-case hexadecimal SHA-256 of stable_canonical(hand).
std::string hand_digest(const nlohmann::json& hand);

// The literal unchanged (the canonical text of `hand` when no literal is
// given), after checking that it parses to the same hand and that its
// SHA-256 is `digest`.
std::string bind_canonical(const nlohmann::json& hand, std::string_view digest,
                           std::optional<std::string_view> literal = std::nullopt);

}  // namespace qm::canonical_identity
