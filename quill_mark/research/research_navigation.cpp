/*
 * Supplies spot navigation with the SQL it needs from Research and runs the walk for views that
 * carry a successive selection. The install step hands over the context stage builder and the
 * remaining-net expression; prepare checks the selection schema, installs, then passes the
 * engine's connection, its check callback and the view's SQL, arguments and members to the walk.
 */
#include "quill_mark/research/research_navigation.hpp"

#include "quill_mark/core/json.hpp"
#include "quill_mark/research/event_context.hpp"
#include "quill_mark/research/research_cashflow.hpp"
#include "quill_mark/spots/spot_navigation.hpp"

namespace qm::research_navigation {

using core::member;
using nlohmann::json;

namespace {

// The current decisions are described exactly as the view's roots were;
// schemas 4 and 5 read only well-formed snapshots of their own decision.
std::string context_stage(const json& view, std::string_view keys, std::string_view name) {
    event_context::Options options;
    options.anchors = std::string(keys);
    options.name = std::string(name);
    options.stack_depth = member(view, "stack_depth") == true;
    options.composition = member(view, "composition") == true;
    options.causal_composition = member(view, "causal_composition") == true;
    // Any value other than "live" falls back to the aggressor basis.
    options.opponent_basis =
        member(view, "opponent_basis") == "live" ? event_context::OpponentBasis::live : event_context::OpponentBasis::aggressor;
    const json& schema = member(member(view, "analysis_selection"), "schema_version");
    // The integer test guards the read, so a selection with no usable schema is simply not strict.
    options.strict_context = schema.is_number_integer() && schema.get<int64_t>() >= 4;
    return event_context::event_context_sql(member(view, "ready") == true, options);
}

}  // namespace

void install() {
    // The static initialiser runs once per process, so prepare can call this on every walk.
    static const bool installed = [] {
        spot_navigation::install_research({context_stage, research_cashflow::remaining_net_sql("p", "d")});
        return true;
    }();
    (void)installed;
}

bool navigated(const stat_research::ResearchView& view) {
    const json& schema = member(member(view.members, "analysis_selection"), "schema_version");
    return schema.is_number_integer() && schema.get<int64_t>() >= 2 && schema.get<int64_t>() <= 5;
}

void prepare(stat_research::StatResearch& research, stat_research::ResearchView& view, bool root_bucket,
             bool witnesses, const json* seeds) {
    // A view without a schema from 2 to 5 is left untouched.
    if (!navigated(view)) return;
    install();
    spot_navigation::prepare({research.db(), [&research] { research.check(); }, view.sql, view.args}, view.members,
                             root_bucket, witnesses, seeds);
}

std::string context_sql(const json& view, std::string_view keys, std::string_view name) {
    return context_stage(view, keys, name);
}

}  // namespace qm::research_navigation
