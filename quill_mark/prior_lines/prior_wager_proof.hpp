#pragma once
// The evidence behind one retained-price witness of a research sample, the
// capability of the selected database, and the generations an answer names
// for the publication fences.

#include <array>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quill_mark/core/sqlite.hpp"

namespace qm::analytics {
class Analytics;
}

namespace qm::prior_wager_proof {

using nlohmann::json;

inline constexpr std::array<std::string_view, 6> SELECTED_FIELDS = {"player",      "line_hash",    "event_index",
                                                                    "hand_row_id", "witness_hash", "source_digest"};
inline constexpr std::array<std::string_view, 6> PIN_FIELDS = {
    "expected_dataset",         "expected_database_epoch", "expected_source_revision",
    "expected_definition_hash", "expected_generation",     "expected_causal_wager_generation"};
inline constexpr std::size_t MAX_RESPONSE_BYTES = 8388608;

inline constexpr const char* SELECT_WITNESS = "Select one exact prior4 root witness";
inline constexpr const char* EXACT_GENERATION = "Causal wager publication requires an exact generation";

// An integer from `low` to `high` (not a boolean), and 64 lower-case hex
// characters: the exact values every witness proof checks.
bool whole_in(const json& value, int64_t low, int64_t high);
bool hex64(const json& value);

// Raises `refused` unless `question` carries every pin as non-empty text,
// the causal wager pin only when `money`.
void require_pins(const json& question, bool money, const char* refused);

// `question` as the one-row sample page that holds the selected witness.
json sample_rerun(const json& question);

// The members every witness proof packet opens with: its kind, the dataset,
// the authority the re-run page reported, and the selection.
json packet_head(const char* kind, const std::string& dataset, const json& page, const json& selected);

// The private members of the HUD publication fence, when the page carries a
// HUD manifest: the re-run request and the page's HUD context revision.
void add_hud_publication(json& packet, const json& page, const json& rerun);

// A clean copy of a selected witness; refusals are AnalyticsErrors.
json normalize_selected(const json& value);

// What the proof needs of the report service on the request's snapshot.
class ProofService {
public:
    virtual ~ProofService() = default;
    virtual core::Connection& db() = 0;
    virtual const std::string& dataset() = 0;
    virtual analytics::Analytics& analytics() = 0;
    virtual void check() = 0;
    // One research hand page for `params`, restricted to the selected anchor.
    virtual json stat_research(const json& params, const json& selected_anchor) = 0;
};

// The witnesses of line schema `schema` at the selected anchor in a re-run
// research page whose hash is the selected witness hash, in page order.
std::vector<json> candidates(const json& page, const json& selected, int schema);

// Each price reference of `witness` re-read from the ledger under
// `generation` with its evidence and `prefix_sha256`; a reference that is
// not known or whose proof hash moved is refused with `changed`.
json price_proofs(ProofService& service, const json& selected, const json& witness, const std::string& generation,
                  const char* changed);

// The proof packet of the selected witness: the research sample re-run for
// exactly that anchor, and every referenced price proof re-read from the
// ledger. All or nothing.
json detail(ProofService& service, const json& params);

// The retained-price capability of the selected database.
json status(core::Connection& db, const std::string& dataset, const std::optional<std::string>& source_revision,
            const json& params);

// Every causal wager generation named anywhere in `value`, at any depth; an
// unavailable status packet's null is skipped, any other malformed value is
// refused.
std::set<std::string> publication_generations(const json& value);
std::set<std::string> publication_generations(const nlohmann::ordered_json& value);

}  // namespace qm::prior_wager_proof
