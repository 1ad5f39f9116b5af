/*
 * Turns a version 2 question into the filters of `line_tendencies`, and supplies the pieces
 * specific to this version: the prefix projection, the source leaf and the definition text. The
 * round and grouping are checked here but stay in the body, because the returned filters come from
 * a copy without them. The definition is built once and hashed once per process, and a result
 * passes the publication check only while it carries that hash and the live generations. Reporting
 * itself is handed to the shared engine with version number 2.
 */
#include "quill_mark/lines/line_tendencies_v2.hpp"

#include <algorithm>

#include "quill_mark/conditions/closed_members.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/lines/line_commitments.hpp"
#include "quill_mark/spots/response_episodes.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "quill_mark/storage/hud_manifest.hpp"

namespace qm::line_tendencies_v2 {

using core::AnalyticsError;
namespace lt = line_tendencies;

json request(const json& body, bool hands) {
    // The count and presence checks must come before the lookups below: `operator[]` on a const
    // json does not insert a missing key, and reading one is undefined.
    if (!body.is_object() || body.size() != 17) lt::incomplete("version 2 historical line question");
    for (const auto name : lt::FIELDS) {
        if (!body.contains(std::string(name))) lt::incomplete("version 2 historical line question");
    }
    if (!body.contains("round") || !body.contains("grouping")) lt::incomplete("version 2 historical line question");
    if (!closed_members::integer_in(body["schema_version"], 2, 2)) {
        throw AnalyticsError("Unsupported version 2 line-tendency schema");
    }
    // Dropping the two new members and setting the version to 1 leaves a 15-member question that
    // the first report's own validator can take, so both versions share one set of filter rules.
    json legacy = body;
    legacy.erase("round");
    legacy.erase("grouping");
    legacy["schema_version"] = 1;
    json filters = lt::request(legacy, hands);
    // The catalog depends on the variant, so the filters must be validated before the upper limit
    // for the round can be known.
    const json catalog = lt::catalog(filters["variant"].get<std::string>());
    const int64_t final_round = catalog["final_round"].get<int64_t>();
    const int64_t round = lt::whole(body["round"], 0, final_round, "selected betting round");
    const json& grouping = body["grouping"];
    if (!grouping.is_string() ||
        std::find(GROUPINGS.begin(), GROUPINGS.end(), grouping.get_ref<const std::string&>()) == GROUPINGS.end()) {
        throw AnalyticsError("Choose round_line or full_line grouping");
    }
    // With a final round of 3, a bluffs question for round 3 passes and one for round 2 throws.
    if (body["mode"] == "bluffs" && round != final_round) {
        throw AnalyticsError("Bluff frequencies require the final betting round");
    }
    return filters;
}

// The raw body goes along with the filters because only it still holds the round and the grouping.
json admission(const json& body, bool hands) { return lt::admitted(request(body, hands), body); }

// Filters the prior line in its original order and never rewrites a step. For round 1, a round 0
// raise is dropped, a round 1 bet is kept, and a draw with `draw_round` 1 is kept only if its
// position is the actor's or a live opponent's. Each step must hold an `action`.
json project_prefix(const json& full_prefix, std::string_view grouping, int64_t round, const json& current,
                    const json& table_context) {
    // Any other grouping value is treated as round_line, so the name has to be validated
    // beforehand, as `request` does.
    if (grouping == "full_line") return full_prefix;
    std::vector<json> live = {current.value("position", json())};
    for (const json& opponent : table_context.value("live_opponents", json::array())) {
        live.push_back(opponent.value("position", json()));
    }
    json kept = json::array();
    for (const json& step : full_prefix) {
        const json& action = step["action"];
        const bool draw = action.value("kind", json()) == "draw";
        if (!draw) {
            // A missing round reads as null, which never equals an integer, so such a step is
            // dropped.
            if (action.value("round", json()) == round) kept.push_back(step);
            continue;
        }
        const bool current_player =
            std::find(live.begin(), live.end(), action.value("position", json())) != live.end();
        // Round 0 comes before any draw, so the lower bound keeps draws out of its key whatever
        // their `draw_round` says.
        if (round >= 1 && action.value("draw_round", json()) == round && current_player) kept.push_back(step);
    }
    return kept;
}

// Builds the nine members named in `LEAF_FIELDS`, which the contract publishes, so the two must
// change together. The hash covers the full prefix and not the projection, so decisions pooled
// under one round_line key still commit to their own earlier history.
json source_leaf(const lt::CandidateRow& row, const std::string& line_id, const std::string& classification,
                 const json& full_prefix) {
    auto value = [&](const char* name) { return response_episodes::value_json(row.at(name)); };
    json leaf = {{"line_id", line_id},
                 {"hand_id", value("hand_row_id")},
                 {"source_digest", value("digest")},
                 {"actor", value("player")},
                 {"event_index", value("event_index")},
                 {"source_order", value("source_order")},
                 {"round", value("phase")},
                 {"classification", classification},
                 {"full_prefix_hash", hud_manifest::canonical_hash(full_prefix)}};
    line_commitments::source_leaf_hash(leaf);
    return leaf;
}

// Starts from the first report's contract and overwrites or adds entries. The text is hashed as
// data: even a wording change gives a new definition hash, and results carrying the old one then
// fail `assert_publication`.
const json& contract() {
    static const json record = [] {
        json out = lt::contract();
        out["version"] = 2;
        // Ties this definition to the first one, so a change there changes this hash too.
        out["legacy_definition_hash"] = lt::definition_hash();
        out["folds"] =
            "Recorded profile fold/call/raise facing a positive certified voluntary bet or raise in one explicit "
            "selected betting round 0..catalog.draws. The measured action never enters its grouping prefix.";
        out["rounds"] =
            "Fold round0 is pre-draw and requires no draw event; selected round>=1 requires exactly one explicit "
            "selected-round draw before the anchor for the actor and every current live opponent. Bluff mode remains "
            "final-round only. Round and grouping are required; no implicit wire default.";
        out["grouping"] =
            "full_line retains every prior voluntary choice. round_line filters the full certified prior prefix in "
            "original order: non-draw action.round equals selected round, or draw action.draw_round equals selected "
            "round and position belongs to the measured actor or a current live opponent. Round0 retains no draws. "
            "Earlier-round choices and draws of no-longer-live players are not grouping keys.";
        out["source"] =
            "Each selected source decision retains full_prefix with its original chronology; prefix is exactly the "
            "chosen projection. Source identity, full typed binding, table context and pre-action replay target "
            "remain unchanged.";
        out["line_key"] =
            "Exact keys schema_version:2,mode,variant,ruleset_id,grouping,prefix,current,table_context,anchor_kind. "
            "Selected round is current.round, not a second line-key round field. Names, event indices, amounts and "
            "full_prefix are not pooled-line keys.";
        out["admission"] =
            "Full-prior certified source admission is intentionally retained for both groupings; unknown irrelevant "
            "earlier choice context can still leave a source unallocated. Pooling changes grouping, never weakens "
            "evidence admission.";
        // By the tree rule, three leaves give two parents, the second made from the third leaf's
        // hash paired with itself, and then the root, so each proof holds two siblings.
        out["source_commitment"] = {
            {"leaf_domain", line_commitments::SOURCE_LEAF_DOMAIN},
            {"node_domain", line_commitments::SOURCE_NODE_DOMAIN},
            {"leaf_fields", LEAF_FIELDS},
            {"leaf",
             "canonical_hash({domain:leaf_domain,leaf:closed_leaf}); full_prefix_hash=canonical_hash(full_prefix). "
             "hand_id is numeric source row ID; source_order binds the exact nullable replay-target clock."},
            {"order",
             "Sort hand_id ascending, actor Unicode codepoint ascending, event_index ascending, source_order null=-1 "
             "ascending. Reject duplicate(hand_id,actor,event_index)."},
            {"tree",
             "Parent canonical_hash({domain:node_domain,left:left_hash,right:right_hash}); duplicate last hash at "
             "each odd width. Root/count cover every allocated original choice including unknown holdings, not only "
             "displayed/page/hit subsets."},
            {"proof",
             "source_commitment={root,leaf_count}; prefix_proof={leaf_index,siblings}. Bottom-up sibling hashes, side "
             "by index parity; odd-last sibling must equal current hash; exact path length from leaf_count to1, "
             "maximum53. leaf_count equals line opportunities. Verify against the captured original summary "
             "root/count, not a self-declared source hash."},
            {"summary",
             "Commitment is included in all_lines and summary_hash; semantic line_id remains unchanged. Source "
             "decision supplies exact source_order, full_prefix and inclusion proof."}};
        return out;
    }();
    return record;
}

const std::string& definition_hash() {
    static const std::string hash = hud_manifest::canonical_hash(contract());
    return hash;
}

// Compares the result with generations read from the database now, so evidence that changed after
// the report was built raises the conflict. Missing members read as null and fail the comparison.
void assert_publication(core::Connection& db, const json& result) {
    static const char* CHANGED =
        "Version 2 line decision, wager or holding evidence changed; refresh the exact question";
    const json expected = lt::live_generations(db, result.value("mode", json()) == "bluffs");
    const json definition = result.value("definition", json());
    // The integer test is needed because json compares numbers by value, so 2.0 would equal 2. The
    // object test must precede the hash lookup, since `value` throws a type error on anything but
    // an object.
    if (result.value("schema_version", json()) != 2 || !result.value("schema_version", json()).is_number_integer() ||
        result.value("kind", json()) != lt::KIND || result.value("generations", json()) != expected ||
        !definition.is_object() || definition.value("hash", json()) != definition_hash()) {
        throw alias_scope::AliasScopeConflict(CHANGED);
    }
}

ordered_json report(const report_service::ReportService& service, const json& body, bool hands,
                    const lt::Hooks& hooks) {
    // The literal 2 selects this version in the engine; the body is passed on as received, with no
    // check at this point.
    return lt::detail::run(service, body, hands, 2, hooks);
}

}  // namespace qm::line_tendencies_v2
