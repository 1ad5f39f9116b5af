#pragma once
// Whether an incoming version of a stored pending hand (same room and hand
// id, other content) is a later state of it, an older snapshot, or a
// contradiction. A pending hand gives way only to a record that provably
// continues it.

#include <string_view>

#include <nlohmann/json.hpp>

namespace qm::pending_imports {

inline constexpr const char* CONFLICT =
    "Conflicting pending hand: incoming history changes recorded metadata or actions. Existing record preserved.";

enum class Upgrade { upgrade, stale };

// `previous` is the stored hand read back from its canonical text;
// `following` the incoming hand (its private keys are ignored);
// `stars_source` is true only for an incoming PokerStars-text hand that is
// not from an archive. Raises qm::core::ValueError(CONFLICT) otherwise.
Upgrade pending_upgrade(const nlohmann::json& previous, const nlohmann::json& following,
                        std::string_view retained_raw, std::string_view incoming_raw, bool stars_source = false);

// `shorter` begins with a PokerStars hand header and `longer` is it, or
// continues it with a line break right after it.
bool line_prefix(std::string_view shorter, std::string_view longer);

// Every recorded field of `previous` (private keys and "complete" aside) is
// kept by `following`; lists of events, players and source messages and the
// terminal observations may only grow at their ends, and a null hero or a
// rake of 0 may take any value.
bool canonical_extension(const nlohmann::json& previous, const nlohmann::json& following);

}  // namespace qm::pending_imports
