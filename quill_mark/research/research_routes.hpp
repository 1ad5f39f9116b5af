#pragma once
// The research routes of the report service: before the engine sees a
// request, every pin that ties the question to the snapshot is checked
// (database, epoch, source revision, definition hash, saved group revision,
// HUD manifest) and the population authorities (a frozen saved group, a HUD
// table's population, an expression component) become engine inputs; after
// the answer, the pins and lineage the client sends back are added. Runs
// inside the service's report wrapper on the caller's snapshot.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/research/stat_research.hpp"
#include "quill_mark/statistics/analytics.hpp"

namespace qm::report_service {
class ReportService;
}

namespace qm::research_routes {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

inline constexpr const char* RESEARCH_GROUP_BASIS =
    "Pool recorded opportunities and hits across these exact frozen room/accounts; never average account "
    "percentages. Decision/player-hand anchors count each selected account; history lists deduplicate hands. "
    "Members can have played one another. The group does not merge player identities or grant HUD admission.";

// Whether a source-pinned question may research `definition`: an ordinary
// percentage of participant or decision source in `family`, a participant
// one only with a certified opportunity anchor.
bool ordinary_percentage(const json& definition, const std::string& family);

// The research report (`hands` false) or sample page (`hands` true) of one
// request. `selected_anchor` ({hand_row_id, player, event_index}) narrows a
// page to that root, as the selected-witness proofs re-run their sample.
ordered_json stat_research(const report_service::ReportService& service, const json& params, bool hands = false,
                           const json& selected_anchor = nullptr);

// The earlier-holding preview of a request whose source, definition,
// generation and database pins and admitted line the caller has required:
// the same checks and authorities, then the engine's preview with the pins
// sent back.
ordered_json prior_holding_preview(const report_service::ReportService& service, const json& params);

// A research question admitted by the same checks and prepared into a view
// on the service's snapshot, for readers that build their own statements
// over it. Profile roots are not part of this version, so no profile pin.
struct Prepared {
    std::unique_ptr<stat_research::StatResearch> engine;
    stat_research::ResearchView view;
    json question;        // the engine request
    json manifest;        // the admitted HUD manifest, or null
    json hud_population;  // the seat's alias population, or null
    json research_group;  // the saved group packet, or null
};
// ValueError "Prepared Research facets require an ordinary current-source
// root" for a shown-unchanged basis or a component.
Prepared prepare(const report_service::ReportService& service, const json& params);

// Admits a request as the research report would (a profile root by its own
// pins) and prepares its view without running it: the dry admission of a
// saved exact study. Refusals pass through.
void dry_admission(const report_service::ReportService& service, const json& params);

// The frozen members' accounts in each hand of a sample page: per hand
// `research_group_accounts` ({room, player, net}) and `research_group_net`
// (their exact sum, or null when any net is unknown or beyond the safe
// integer range). At most 100 distinct positive hand ids, else a ValueError
// with `refused`.
void attach_group_accounts(analytics::Analytics& engine, ordered_json& page, const json& filters,
                           const json& members,
                           const char* refused = "Grouped Research money requires a bounded exact hand page");

}  // namespace qm::research_routes
