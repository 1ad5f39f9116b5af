#pragma once
// Event-depth conditions: literal half-open bounds (ratio × 10000) on one
// stack or stack-to-pot quantity measured at one exact recorded event,
// optionally against one chosen opponent. Pure: the caller measures the
// scalar, this module decides membership with exact integers, orders and
// narrows condition lists and pins the language by its contract hash.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::event_depth_conditions {

using nlohmann::json;

inline constexpr int VERSION = 1;
inline constexpr int64_t MAX_SAFE = 9007199254740991;
inline constexpr int64_t MAX_BPS = 1000000000;
inline constexpr std::size_t MAX_CONDITIONS = 12;
inline constexpr std::array<std::string_view, 4> STATES = {"match", "nonmatch", "not_applicable", "unavailable"};

// "UTG", "UTG+1" ... "UTG+60", "MP", "LJ", "HJ", "CO", "BTN", "SB", "BB".
const std::array<std::string, 68>& positions();

// The canonical hash of a value, as the HUD writes it.
std::string canonical_hash(const json& value);
// The semantic record the pin hashes, and a fresh copy of the pin.
json semantics();
json contract_pin();
// A fresh copy of the pin, or "Use the exact immutable event-depth contract".
json validate_contract(const json& value);

// A StageTarget: {kind "subject"}, or unless `subject_only` the faced
// cursor or an ordinal action 0..63 of the last selected faced episode.
bool valid_target(const json& value, bool subject_only);

// The semantic key of a condition, bounds left out.
std::string identity(const json& condition);
// The canonical condition list, or core::ValueError.
json normalize(const json& value, bool subject_only = false);
// Whether `current` keeps every restriction of `saved`, equal or narrower.
bool extends(const json& current, const json& saved);
// The membership witness of one condition for one depth scalar
// {state, numerator, denominator}.
json evaluate(const json& condition, const json& scalar);
// The state evaluate gives a normalised condition for a valid scalar's
// knowledge and values, without the witness.
std::string_view membership(const json& condition, const json& knowledge, const json& numerator,
                            const json& denominator);
// "nonmatch", then "not_applicable", then "unavailable", else "match".
std::string combined(const json& witnesses);
// The same over the witnesses' states alone.
std::string combined_states(const std::vector<std::string>& states);

}  // namespace qm::event_depth_conditions
