#pragma once
// Two read routes over captured opponent groups: the status of the groups a
// client holds (each saved alias still exactly the captured one), and the
// evidence behind one witness of a line with captured groups, found again
// by re-running its research sample for exactly that anchor. Neither
// decodes hand text, repairs projections or writes.

#include <cstddef>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/prior_lines/prior_wager_proof.hpp"

namespace qm::prior_opponent_group_proof {

using nlohmann::json;

inline constexpr std::size_t STATUS_BYTES = 524288;
inline constexpr std::size_t PROOF_BYTES = 8388608;
inline constexpr std::size_t MAX_PINS = 1024;

inline constexpr const char* OVER_BUDGET =
    "Captured opponent evidence exceeds its byte budget; no partial evidence was published";

// `value` when its JSON with ", " and ": " fits `limit` UTF-8 bytes, else
// `over`; `unwritable` when it has no JSON text.
const json& bounded(const json& value, std::size_t limit, const char* over = OVER_BUDGET,
                    const char* unwritable = OVER_BUDGET);

// The authority packet of the pinned groups of the selected database,
// admitted in authoring mode (and handed to an open publication collector
// for the re-checks before publishing).
json status(core::Connection& db, const std::string& dataset, const json& params);

// The inner research question and the clean selected witness of a proof
// wrapper.
std::pair<json, json> request(const json& value);

// The proof packet of one selected witness of a line with captured groups.
json detail(prior_wager_proof::ProofService& service, const json& value);

}  // namespace qm::prior_opponent_group_proof
