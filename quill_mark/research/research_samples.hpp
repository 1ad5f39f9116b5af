#pragma once
// The research engine's two other answers and the wrappers of its public
// answers: the sample page (the recorded histories behind a research
// population, newest first, each with its research decisions) and the
// earlier-holding preview (the recorded holdings at one earlier step of the
// request's prior line). Both run on the engine's caller-owned connection,
// inside the request's opponent-group guard; the page also inside the
// navigation snapshot when its question reads successive events.

#include <functional>

#include <nlohmann/json.hpp>

#include "quill_mark/research/stat_research.hpp"

namespace qm::research_samples {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

inline constexpr int64_t MAX_PAGE_HANDS = 100;
// Decision rows attached to one page; one more is read to tell that rows
// were dropped.
inline constexpr int64_t MAX_PAGE_DECISIONS = 500;
inline constexpr int64_t MAX_PREVIEW_BUCKETS = 60;

struct SampleOptions {
    bool reviewed_ownership = false;
    json identities = nullptr;
    // {hand_row_id, player, event_index}: the page narrowed to that root.
    json selected_anchor = nullptr;
};

// The root holding and root depth witnesses of `anchors` ({hand_row_id,
// player, event_index}) under the view's members, as the sample page
// attaches them to its roots: `root_holding_witnesses` and
// `root_depth_witnesses`, one read each.
void attach_roots(core::Connection& db, const json& members, std::vector<json>& anchors);

// The echo of a view's admitted holding selectors and the receipts of what
// they read, in packet order, each only when the view has it: causal wager
// generation, holding group, matrix cell, root depth receipt, root holding
// receipt, the request's own holding predicate (with its coverage once a
// reader kept it as `_root_holding_coverage`), and the stage holding and
// depth contexts with their inspections.
ordered_json holding_extensions(const stat_research::ResearchView& view);

// The chain with its population stages marked NOT MATERIALIZED, for a
// statement that reads them more than once. Left to itself SQLite
// materialises every stage beneath a stage read twice, with every computed
// column of every row, and those wide temporary tables cost several times
// the chain itself; inlined, only the reader's own narrow stage is stored.
std::string inlined_stages(std::string sql);

// Runs `answer` in one read transaction when the request reads successive
// events (a connected selection of schema 2 to 5, or a holding predicate)
// and the connection holds none; that transaction is always rolled back.
json navigation_snapshot(core::Connection& db, const json& params, const std::function<json()>& answer);

// One sample page of the request (wrapped: navigation snapshot, then the
// request's opponent-group guard). A view whose member `_sample_members`
// names one of its stages, holding `hand_row_id` and `timestamp` of exactly
// its `research` rows, has a page of all of them counted and ordered from
// that stage.
json hands(stat_research::StatResearch& research, const json& params, const SampleOptions& options = {});

// The earlier-holding choices at one step of the request's prior line
// (wrapped by the opponent-group guard only).
json prior_holding_preview(stat_research::StatResearch& research, const json& params,
                           const SampleOptions& options = {});

}  // namespace qm::research_samples
