#pragma once
// The evidence behind one witness of a composed prior line (named bound
// opponents, sequence guards): the research sample is re-run for exactly
// the selected anchor, and when the line depends on recorded money the
// hand's whole certified ledger is verified before the prefixes of the
// selected frames are published. Reads only; never decodes hand text.

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "quill_mark/prior_lines/prior_wager_proof.hpp"

namespace qm::composed_line_proof {

using nlohmann::json;

// The bound on the request body and on the proof packet.
inline constexpr std::size_t MAX_BYTES = 8388608;
inline constexpr std::string_view STACK_BASIS = "initial_stack_plus_certified_earlier_money_transitions";
inline constexpr std::array<std::string_view, 10> STACK_COMMON = {
    "stack",          "player",          "frame_player",      "prefix_sha256",     "roster_sha256",
    "starting_stack", "transition_end",  "frame_event_index", "proof_rows_sha256", "fact_binding_sha256"};

inline constexpr const char* WRAPPER = "Selected composed evidence requires one closed schema 1 question and witness";

// The inner research question and the clean selection of a proof body.
std::pair<json, json> request(const json& value);

// True when the line's witnesses carry money evidence: the retained-price
// basis, a bound all-in or actionable clause, or checked-through rounds.
bool needs_money(const json& line);

// The proof packet for a body; all or nothing.
json detail(prior_wager_proof::ProofService& service, const json& value);

// The same for a body whose active clean line was already found: `line`
// must still be the selected composed question.
json prove(prior_wager_proof::ProofService& service, const json& question, const json& selected, const json& line);

}  // namespace qm::composed_line_proof
