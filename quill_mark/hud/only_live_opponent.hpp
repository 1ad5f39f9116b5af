#pragma once
// The only-live opponent basis of the positional HUD breakdown: the opponent
// of a certified decision is the one player still live at that decision's
// own clock, read from the digest-bound pair-depth rows. Multiway, no-live
// and unproved decisions keep buckets of their own; a later action never
// picks the opponent. The same-clock evidence (generation, receipt,
// envelope relation and counterparty rule) belongs to the decision
// conditions and is reached through `opponent_group_consumers::decision_depth()`.

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"

namespace qm::only_live_opponent {

using nlohmann::json;

inline constexpr const char* BASIS = "only_live";
inline constexpr const char* FUNCTION = "quillmark_hud_only_live_opponent_v1";
inline constexpr const char* RELATION = "hud_opponent_context";

// {id, version, contract_hash} of the basis.
json contract();

// True exactly when `opponent_basis` is "only_live".
bool requested(const json& params);

// The dependency generation: research context plus pair depth, as decimal
// text; it moves whenever either projection publishes or removes rows.
std::string generation(core::Connection& db);

// For one breakdown request: when enabled, begins a read transaction if the
// connection has none and reads the dependency generation at once, so every
// later read sees one snapshot; a transaction it began is rolled back when
// the scope ends. Disabled, it does nothing.
class Snapshot {
public:
    Snapshot(core::Connection& db, bool enabled);
    ~Snapshot();
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;

private:
    core::Connection& db_;
    bool owned_ = false;
};

// The opponent evidence for the answer ({opponent_basis, opponent_generation,
// opponent_context}), or an empty object when the basis is not requested.
// `hands`: the history-page route, which requires the generation pin.
json prepare(core::Connection& db, const json& params, const json& definition, bool hands);

// The witness of one depth envelope (JSON text or decoded).
json witness(const json& envelope);

// Registers FUNCTION on `db` and extends `sql`, whose WITH chain ends with
// the allocation relation `profile_context`, by the relations that replace
// its `profile_opponent` with the witness position and add the witness text
// as `opponent_witness`. Returns the text and the relation to group.
std::pair<std::string, std::string> allocate(core::Connection& db, const std::string& sql);

// Adds to each history of a breakdown page (`result["hands"]`, keyed by
// `id`) its kept witnesses from `details`, the page's selected rows
// ({hand_row_id, player, event_index, profile_opponent, opponent_witness}).
json attach_hands(json result, const json& details);

}  // namespace qm::only_live_opponent
