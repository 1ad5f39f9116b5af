/*
 * Answers a research question from the point where one chosen, certified response ended. A request
 * is validated and split into the plain episode question and its branch. Matching certificates
 * become seeds, a copy of the prepared view gets new population stages over them, and the
 * navigation walk starts from those seeds. The report or hand-sample engine then reads that view,
 * and its result is nested with a receipt inside the episode report. View members must be
 * rewritten before the SQL that reads them is built, and the walk must finish before a bucket can
 * narrow its lineages.
 */
#include "quill_mark/research/response_branch_reports.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "quill_mark/conditions/analysis_depth.hpp"
#include "quill_mark/conditions/analysis_holding_conditions.hpp"
#include "quill_mark/conditions/analysis_size_ranges.hpp"
#include "quill_mark/conditions/decision_sizing.hpp"
#include "quill_mark/conditions/holding_composition.hpp"
#include "quill_mark/conditions/navigation_lineages.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/sql_rewrite.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/research/event_context.hpp"
#include "quill_mark/research/profile_research.hpp"
#include "quill_mark/research/research_navigation.hpp"
#include "quill_mark/research/research_report.hpp"
#include "quill_mark/research/research_samples.hpp"
#include "quill_mark/research/response_episode_reports.hpp"
#include "quill_mark/spots/response_episodes.hpp"
#include "quill_mark/spots/spot_analysis.hpp"
#include "quill_mark/spots/spot_navigation.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/storage/queries/table_replays.hpp"
#include "quill_mark/storage/recorded_stakes.hpp"

namespace qm::response_branch_reports {

using core::AnalyticsError;
using table_replays::HudManifestConflict;
namespace episodes = response_episode_reports;
namespace lineages_ns = navigation_lineages;

namespace {

// Each of these keys must be present, as there are no defaults; a null value passes the presence
// test and is then judged by the key's own check. The same list also serves as part of the
// whitelist of known keys.
constexpr std::array<std::string_view, 11> FIELDS = {"schema_version", "family", "outcome", "analysis_selection",
                                                     "dimension", "bucket", "group_offset", "group_limit",
                                                     "group_search", "limit", "offset"};
// Optional keys, of which a branch may carry at most one.
constexpr std::array<std::string_view, 3> INSPECTIONS = {"size_range_inspection", "holding_condition_inspection",
                                                         "depth_condition_inspection"};

constexpr std::array<std::string_view, 3> BOUNDARIES = {
    "This future response selection is descriptive historical research, not a causal statistic or a saved HUD "
    "condition.",
    "The response end moves only the navigation cursor. Holdings, actions and decision-forward cashflow remain at "
    "the selected subject decision until Next own explicitly advances it.",
    "Original statistic counters remain unchanged. Selected original lineages and deduplicated current subject "
    "choices have separate counts."};

// The branch keeps its own values of these; the rest of the next-response
// context keys are the original question's.
const std::set<std::string_view> OWN_CONTEXT = {
    "spot_analysis",          "population",           "profile_original_inventory", "analysis_sizing_context",
    "analysis_holding_context", "holding_condition_inspection", "analysis_depth_context", "depth_generation",
    "depth_condition_inspection"};

// Returns a shared null for a non-object or an absent key, because operator[] on a const json with
// a missing key is undefined behaviour. Absent and explicit null look the same here, so code that
// must tell them apart uses contains. The reference points into the object and must not outlive
// it.
const json& member(const json& object, std::string_view key) {
    static const json none;
    if (!object.is_object()) return none;
    const auto found = object.find(key);
    return found == object.end() ? none : *found;
}

// Accepts whole numbers from low to high inclusive; 5.0 is stored as a float and fails. The upper
// bound must not be negative, since it is cast to unsigned below.
bool exact_integer(const json& value, int64_t low, int64_t high) {
    if (value.is_boolean() || !value.is_number_integer()) return false;
    // Large unsigned values are refused before the signed read: 18446744073709551615 would
    // otherwise become -1 and be compared as a negative number.
    if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(high)) return false;
    const int64_t number = value.get<int64_t>();
    return number >= low && number <= high;
}

// The bounds are inclusive and count bytes, not characters, so text outside ASCII reaches the
// limit sooner.
bool short_text(const json& value, std::size_t low, std::size_t high) {
    if (!value.is_string()) return false;
    const std::size_t size = value.get_ref<const std::string&>().size();
    return size >= low && size <= high;
}

// A selection without this key makes get throw a JSON type error instead of an AnalyticsError, so
// call it on a normalized selection.
int64_t schema_of(const json& selection) { return member(selection, "schema_version").get<int64_t>(); }

}  // namespace

// ---- Request --------------------------------------------------------------------------

json branch(const json& value) {
    // Shared by the shape checks: not an object, a required key missing, or an unknown key
    // present.
    const char* incomplete = "Choose the complete certified response branch and its presentation controls";
    if (!value.is_object()) throw AnalyticsError(incomplete);
    for (const auto field : FIELDS) {
        if (!value.contains(std::string(field))) throw AnalyticsError(incomplete);
    }
    // Unknown keys are refused rather than ignored, so a misspelled optional control such as
    // sizing_dimension cannot silently drop out of the question.
    for (const auto& [key, _] : value.items()) {
        const bool known = std::find(FIELDS.begin(), FIELDS.end(), key) != FIELDS.end() ||
                           std::find(INSPECTIONS.begin(), INSPECTIONS.end(), key) != INSPECTIONS.end() ||
                           key == "sizing_dimension" || key == "expected_depth_generation";
        if (!known) throw AnalyticsError(incomplete);
    }
    if (!exact_integer(value["schema_version"], 1, 1)) throw AnalyticsError("Unsupported response-branch schema");
    const json& family = value["family"];
    const json& outcome = value["outcome"];
    // The type tests come first because get<std::string> throws a JSON type error on any other
    // type; short-circuiting keeps such input on the AnalyticsError path.
    if (!family.is_string() || !outcome.is_string() ||
        !response_episodes::is_outcome(family.get<std::string>(), outcome.get<std::string>())) {
        throw AnalyticsError("Choose one exact certified response outcome");
    }
    json out = value;
    // The copy takes the normalized selection, and the later checks read it from there rather than
    // from the raw input. The caller gets this copy back, so hashes made from the branch cover the
    // normalized form.
    out["analysis_selection"] = spot_navigation::normalize(value["analysis_selection"]);
    if (out["analysis_selection"]["population"] != "opportunities") {
        throw AnalyticsError("Response branches retain original hit bits separately; current decisions use opportunities");
    }
    const json& dimension = value["dimension"];
    if (!dimension.is_string() || !event_context::is_dimension(dimension.get<std::string>())) {
        throw AnalyticsError("Choose one existing Research dimension");
    }
    // Null means that no bucket is chosen, while an empty string is rejected.
    if (!value["bucket"].is_null() && !short_text(value["bucket"], 1, 2000)) {
        throw AnalyticsError("Choose one returned response-branch bucket");
    }
    // Both ends are inclusive: a group_limit of 60 passes, 61 throws "Invalid response-episode
    // group_limit".
    const std::tuple<const char*, int64_t, int64_t> bounds[] = {
        {"group_offset", 0, 100000000}, {"group_limit", 1, 60}, {"limit", 1, 100}, {"offset", 0, 100000000}};
    for (const auto& [key, low, high] : bounds) {
        if (!exact_integer(value[key], low, high)) throw AnalyticsError(std::string("Invalid response-episode ") + key);
    }
    // An empty search is valid, but the key still has to hold a string.
    if (!short_text(value["group_search"], 0, 160)) {
        throw AnalyticsError("Response-branch group search must be a short literal");
    }
    const json& sizing = member(value, "sizing_dimension");
    // Absent and null both pass here, yet they differ later: absent keeps the sizing dimension of
    // the original question and null removes it.
    if (!sizing.is_null() &&
        (!sizing.is_string() || decision_sizing::find_dimension(sizing.get<std::string>()) == nullptr)) {
        throw AnalyticsError("Choose one supported current response-branch sizing quantity");
    }
    const json& selection = out["analysis_selection"];
    // Tested with contains because the mere presence of the key, even as null, requires a
    // selection of schema version 5. Null is accepted at this point; a request for hands demands
    // real text afterwards.
    if (value.contains("expected_depth_generation")) {
        const json& depth = value["expected_depth_generation"];
        if (schema_of(selection) != 5 || (!depth.is_null() && !short_text(depth, 1, 2000))) {
            throw AnalyticsError("Choose the exact current response-depth generation");
        }
    }
    // Counts the inspection keys that are present, whatever their value, so the second one throws
    // before it is normalized.
    int inspections = 0;
    for (const auto key : INSPECTIONS) {
        const std::string name(key);
        if (!value.contains(name)) continue;
        if (++inspections > 1) throw AnalyticsError("Inspect one exact condition partition at a time");
        if (key == "size_range_inspection") {
            out[name] = analysis_size_ranges::normalize_inspection(value[name], selection);
        } else if (key == "holding_condition_inspection") {
            out[name] = analysis_holding_conditions::normalize_inspection(value[name], selection);
        } else {
            out[name] = analysis_depth_conditions::normalize_inspection(value[name], selection);
        }
    }
    return out;
}

Request request(const json& params, bool hands) {
    if (!params.is_object() || !params.contains("episode_branch") || params.contains("episode_selection")) {
        throw AnalyticsError("Choose one exact response-branch question");
    }
    Request out;
    // The remaining params form the plain episode question. They are kept without the branch
    // because the episode code is later called with them again.
    out.params = params;
    out.params.erase("episode_branch");
    if (member(params, "scope") == "hud") {
        throw AnalyticsError(
            "Response-branch research is historical only; HUD response summaries and exact histories remain "
            "available");
    }
    const json& revision = member(params, "expected_episode_source_revision");
    const json& hash = member(params, "expected_episode_hash");
    // Only type and length are tested: the revision must be non-empty and the hash exactly 64
    // bytes.
    if (!short_text(revision, 1, SIZE_MAX) || !short_text(hash, 64, 64)) {
        throw AnalyticsError("Response branches require their exact captured source and response summary");
    }
    // Validates the stripped params as an episode question, with false passed even when hands are
    // wanted; the hands flag affects only the branch rule below.
    out.question = episodes::request(out.params, false).question;
    out.branch = branch(params["episode_branch"]);
    // Stricter than the branch check, which lets a null or absent generation through: a hands
    // request with schema version 5 must name one.
    if (hands && schema_of(out.branch["analysis_selection"]) == 5 &&
        !short_text(member(out.branch, "expected_depth_generation"), 1, 2000)) {
        throw AnalyticsError("Exact response-depth histories require their captured generation");
    }
    return out;
}

// Runs the full validation, so a bad branch throws here as well, but hands back only the episode
// question.
json admission(const json& params, bool hands) { return request(params, hands).question; }

// ---- Seeding --------------------------------------------------------------------------

json seeds(const std::vector<json>& certificates, const std::string& family, const std::string& outcome) {
    // Turns each known certificate of the chosen family and outcome into one seed per original
    // root. No match gives an empty array, not an error.
    json out = json::array();
    std::set<std::string> seen;
    for (const json& certificate : certificates) {
        if (certificate["state"] != "known" || certificate["family"] != family || certificate["outcome"] != outcome) {
            continue;
        }
        const json& subject = certificate["subject"];
        const json& root = certificate["root"];
        const json& end = certificate["end"];
        // Both clocks must be integers, and the end may equal the root but not precede it: root 5
        // with end 5 is accepted, end 4 throws.
        if (!root.is_object() || !end.is_object() || !end["event_index"].is_number_integer() ||
            !root["event_index"].is_number_integer() ||
            end["event_index"].get<int64_t>() < root["event_index"].get<int64_t>()) {
            throw AnalyticsError("A known response lost its certified subject/end clock");
        }
        const json& responses = member(certificate["proof"], "responses");
        // A faced span exists only when the proof lists responses and the end belongs to another
        // player. With responses at events 7 and 9 and an end at 9 by someone else, the seed gets
        // 7, 9 and known 1; if the subject made the end event, it gets null, null and 0.
        const bool faced = responses.is_array() && !responses.empty() && end["player"] != subject["player"];
        for (const json& original : certificate["original_roots"]) {
            if (original["player"] != subject["player"]) {
                throw AnalyticsError("A response branch cannot replace its original subject identity");
            }
            // The cursor starts at the response end while subject_event stays on the subject's own
            // decision; keeping the two apart lets navigation move without moving the decision
            // under study. Steps and witnesses start as JSON arrays in text form.
            json seed = {{"hand_row_id", subject["hand_row_id"]},
                         {"player", subject["player"]},
                         {"root_event", original["event_index"]},
                         {"root_hit", original["stat_hit"]},
                         {"cursor_player", end["player"]},
                         {"cursor_event", end["event_index"]},
                         {"subject_event", subject["event_index"]},
                         {"stopped", 0},
                         {"steps", "[]"},
                         {"faced_start", faced ? responses[0]["event_index"] : json(nullptr)},
                         {"faced_end", faced ? end["event_index"] : json(nullptr)},
                         {"faced_known", faced ? 1 : 0},
                         {"range_witnesses", "[]"},
                         {"holding_witnesses", "[]"},
                         {"depth_witnesses", "[]"}};
            // Duplicates are judged on the whole seed. Two identical seeds become one, but seeds
            // differing only in root_hit both stay, so seeds may outnumber subject decisions.
            if (seen.insert(hud_manifest::canonical_hash(seed)).second) out.push_back(std::move(seed));
        }
    }
    return out;
}

std::string original_stages(std::string_view sql) {
    // Frees the two stage names so that new stages called context_population and research can be
    // appended to the same WITH list, which cannot define a name twice.
    std::string out(sql);
    // Renaming the stage heads through the tokenizer leaves a quoted
    // 'research' alone; a head that is missing or doubled means the chain's
    // contract moved.
    for (const auto& [stage, original] : {std::pair{"context_population", "episode_original_context_population"},
                                          std::pair{"research", "episode_original_research"}}) {
        // The marker rule renames the definition, for example ",research AS (" to
        // ",episode_original_research AS (", and the identifier rule renames the references to it.
        // The second round works on the output of the first.
        const sql_rewrite::Rewritten renamed = sql_rewrite::rewrite(
            out, {{sql_rewrite::Rule::Kind::marker, std::string(",") + stage + " AS (",
                   std::string(",") + original + " AS ("},
                  {sql_rewrite::Rule::Kind::identifier, stage, original}});
        // Index 0 is the marker rule, so this requires exactly one definition; the number of
        // renamed references is not checked.
        if (renamed.counts[0] != 1) throw AnalyticsError(std::string("Research stage contract changed: ") + stage);
        out = renamed.sql;
    }
    return out;
}

namespace {

// The prepared engine of the seeded view: whatever it is asked, it answers
// from that view.
class PreparedResearch : public stat_research::StatResearch {
public:
    // Takes its own copy of the view, so changes the caller makes to its view afterwards do not
    // reach this engine.
    PreparedResearch(const report_service::ReportService& service, stat_research::ResearchView view)
        : StatResearch(service.db(), service.check_callable()), view_(std::move(view)) {}
    // Ignores the question and options and returns a copy, so the engine cannot rebuild the
    // original population from the params it is given.
    stat_research::ResearchView prepare(const json&, const stat_research::PrepareOptions&) override { return view_; }

private:
    stat_research::ResearchView view_;
};

// The dimensions for which the SQL functions of the holding composition must be registered on the
// connection.
bool composition_dimension(const json& dimension) {
    return dimension == stat_research::COMPOSITION_DIMENSION ||
           dimension == stat_research::CAUSAL_COMPOSITION_DIMENSION;
}

// The view holds the lineages after the walk and any bucket narrowing; the seeds stay as they were
// before both, because the receipt counts them separately.
struct Seeded {
    stat_research::ResearchView view;
    json seeds;
};

Seeded seed(const report_service::ReportService& service, const episodes::Capsule& capsule, const json& chosen) {
    // 1
    stat_research::ResearchView view = capsule.prepared.view;
    // A reference into the local copy of the view, as is params below. Writes go straight into
    // that copy and leave the capsule intact for the rest of the report; neither reference may be
    // used once the view is moved out.
    json& m = view.members;
    spot_analysis::require_supported(m);
    // 2
    Seeded out;
    out.seeds = seeds(capsule.certificates, chosen["family"].get<std::string>(), chosen["outcome"].get<std::string>());
    const json& selection = chosen["analysis_selection"];
    // 4 (the members first: the subject context reads them)
    for (const char* key : {"_navigation_roots_json", "_navigation_lineages_json", "_navigation_proof_json",
                            "_range_coverage", "_holding_coverage", "_depth_coverage", "analysis_selection",
                            "size_range_inspection",
                            "holding_condition_inspection", "depth_condition_inspection", "_analysis_choice_ready",
                            "_sizing_active", "_sizing_dimension", "_sizing_revision", "_holding_active",
                            "_holding_generation", "_depth_active", "_depth_generation", "_depth_generations",
                            "_depth_ready", "_depth_schema_cookie", "_root_bucket"}) {
        // Drops the navigation, range, holding, depth and sizing state that the original question
        // may have left. Otherwise the walk from the seeds would start with members describing
        // another selection. Erasing an absent key does nothing.
        m.erase(key);
    }
    m["analysis_selection"] = selection;
    m["dimension"] = chosen["dimension"];
    m["bucket"] = chosen["bucket"];
    m["population"] = "opportunities";
    m["dimension_only"] = true;
    for (const char* key : {"group_offset", "group_limit", "group_search"}) m[key] = chosen[key];
    // An absent flag reads as null and so also counts as not true. When the original question
    // already set it, registration is skipped.
    if (composition_dimension(chosen["dimension"]) && member(m, "composition") != true) {
        m["composition"] = true;
        holding_composition::register_functions(service.db());
    }
    // The choices are stored twice, in the members and in their params, and both have to describe
    // the same branch.
    json& params = m["params"];
    params["analysis_selection"] = selection;
    params["population"] = "opportunities";
    params["dimension_only"] = true;
    for (const char* key :
         {"dimension", "bucket", "group_offset", "group_limit", "group_search", "limit", "offset"}) {
        params[key] = chosen[key];
    }
    // The erase comes first so that an inspection from the original question does not survive when
    // the branch names none or a different one.
    for (const auto key : INSPECTIONS) {
        const std::string name(key);
        params.erase(name);
        if (chosen.contains(name)) params[name] = chosen[name];
    }
    // Here null means the same as absent: the original expectation is removed and nothing replaces
    // it.
    params.erase("expected_depth_generation");
    if (!member(chosen, "expected_depth_generation").is_null()) {
        params["expected_depth_generation"] = chosen["expected_depth_generation"];
    }
    // Three cases: an absent key leaves the original dimension, null removes it, and a string
    // replaces it.
    if (chosen.contains("sizing_dimension")) {
        params.erase("sizing_dimension");
        if (!chosen["sizing_dimension"].is_null()) params["sizing_dimension"] = chosen["sizing_dimension"];
        // The expected sizing revision goes only when nothing sizes any more, that is, the
        // dimension is null and the selection has no path dimensions.
        if (chosen["sizing_dimension"].is_null() && decision_sizing::path_dimensions(selection).empty()) {
            params.erase("expected_sizing_revision");
        }
    }
    // The counts and coverage packets of the original question travel
    // beside the branch; the engine takes them rather than recomputing.
    json original = json::object();
    for (const char* key : {"counts", "context_counts", "prior_line_coverage", "numeric_coverage"}) {
        if (capsule.base.contains(key)) original[key] = json(capsule.base[key]);
    }
    m["_original_counts"] = std::move(original);
    // 3
    view.sql = original_stages(view.sql);
    // The first stage unpacks the seeds from one bound JSON value. DISTINCT then reduces seeds
    // that share a subject to one key, so three roots leading to the same decision give one
    // population row. The closing research stage reads these subject decisions, not the response
    // ends.
    view.sql += lineages_ns::inputs_sql("episode_seed_json", "?", "episode_seed", "_episode_index") +
                ",episode_subject_keys AS (SELECT DISTINCT hand_row_id,player,subject_event AS event_index,0 AS "
                "stat_hit FROM episode_seed)" +
                research_navigation::context_sql(m, "episode_subject_keys", "episode_subject_context") +
                ",context_population AS (SELECT * FROM episode_subject_context),research AS (SELECT * FROM "
                "context_population)";
    // Placeholders bind by position, so this value must be appended last, matching its "?" at the
    // end of the extended SQL.
    view.args.emplace_back(core::canonical_json(out.seeds));
    // 5
    stat_research::admit_stage_conditions(service.db(), m, selection);
    // Size ranges depend on the wager generation, which is taken from the episodes in the capsule
    // so that both describe the same evidence.
    if (!analysis_size_ranges::dimensions(selection).empty()) {
        m["causal_wager_generation"] = member(capsule.episodes, "causal_wager_generation");
    }
    // 6 to 8: the walk from the seeds, stage by stage, with its receipts.
    PreparedResearch walker(service, view);
    // The walk starts from the seeds instead of from the original roots. The walker above holds
    // the view as it stood before this call, whereas the members read below come from the view
    // passed here.
    research_navigation::prepare(walker, view, false, true, &out.seeds);
    // 9
    const json& bucket = chosen["bucket"];
    // Narrows the walked lineages to those whose subject decision falls in the chosen bucket; with
    // a null bucket they stay as the walk left them.
    if (bucket.is_string()) {
        // The dimension is one of the closed research dimension ids.
        const std::string sql =
            view.sql + lineages_ns::inputs_sql("episode_bucket_json", "?", "episode_bucket_lineages", "_episode_index") +
            ",episode_bucket_keys AS (SELECT DISTINCT hand_row_id,player,subject_event AS event_index,0 AS stat_hit "
            "FROM episode_bucket_lineages)" +
            research_navigation::context_sql(m, "episode_bucket_keys", "episode_bucket_context") +
            " SELECT l._episode_index AS i FROM episode_bucket_lineages l WHERE EXISTS(SELECT 1 FROM "
            "episode_bucket_context c WHERE c.hand_row_id=l.hand_row_id AND c.player=l.player AND "
            "c.event_index=l.subject_event AND c.\"" + chosen["dimension"].get<std::string>() + "\"=?) ORDER BY 1";
        // The query returns positions in this array, so the same parsed value must be both bound
        // and indexed. If rows 0 and 2 come back from three lineages, the first and third are kept
        // in their order.
        const json current = core::parse_strict_json(m["_navigation_lineages_json"].get<std::string>());
        // The order follows the placeholders: the arguments of the view, then the lineages, then
        // the bucket value in the last comparison.
        std::vector<core::SqlValue> args = view.args;
        args.emplace_back(core::canonical_json(current));
        args.emplace_back(bucket.get<std::string>());
        json kept = json::array();
        for (const auto& row : walker.rows(sql, args)) kept.push_back(current.at(std::get<int64_t>(row.at("i"))));
        // Writes the narrowed list back, so the receipt's current counts describe the bucket and
        // not the whole branch.
        m["_navigation_lineages_json"] = core::canonical_json(kept);
    }
    // 10: the roots and lineages stay in the view for the engine.
    out.view = std::move(view);
    return out;
}

// What each hand of the branch page adds to the sample page: the selected
// certificates behind its shown roots (with their walk in the summary),
// the accounts of its research decisions, and replay targets for those
// decisions at every schema.
void history_details(const report_service::ReportService& service, const episodes::Capsule& capsule,
                     const std::vector<const json*>& selected, ordered_json& page) {
    using Key = std::tuple<int64_t, std::string, json>;
    // The maps hold pointers into the capsule's certificates, which must therefore stay alive and
    // unmoved throughout this function.
    std::map<int64_t, std::vector<const json*>> by_hand;
    for (const json* certificate : selected) {
        by_hand[(*certificate)["subject"]["hand_row_id"].get<int64_t>()].push_back(certificate);
    }
    // The certificates whose original roots the page shows, per hand.
    std::map<int64_t, std::vector<const json*>> shown;
    // Navigation witnesses are then requested for the shown certificates alone, not for the whole
    // branch.
    std::vector<const json*> all_shown;
    for (const auto& hand : page["hands"]) {
        const int64_t id = hand["id"].get<int64_t>();
        std::set<std::string> roots;
        for (const auto& witness : hand.value("navigation_roots", ordered_json::array())) {
            const ordered_json& root = witness.at("root");
            // Roots are compared as canonical text, so key order does not matter, but an original
            // root matches only if it has exactly these three fields with equal values.
            roots.insert(core::canonical_json(json{{"player", json(root.at("player"))},
                                                   {"event_index", json(root.at("event_index"))},
                                                   {"stat_hit", json(root.at("stat_hit"))}}));
        }
        const auto found = by_hand.find(id);
        if (found == by_hand.end()) continue;
        for (const json* certificate : found->second) {
            const json& originals = (*certificate)["original_roots"];
            // One matching root is enough, and a certificate is added once even if several of its
            // roots are on the page.
            if (std::any_of(originals.begin(), originals.end(),
                            [&](const json& root) { return roots.contains(core::canonical_json(root)); })) {
                shown[id].push_back(certificate);
                all_shown.push_back(certificate);
            }
        }
    }
    // Collects the witnesses under hand, player and subject event, the same key that the
    // certificates' subjects are looked up with below.
    std::map<Key, json> prior;
    for (episodes::RootWitness& item : episodes::navigation_witnesses(service, capsule, all_shown)) {
        json& list = prior[Key{item.hand, item.player.get<std::string>(), item.subject_event}];
        if (list.is_null()) list = json::array();
        // The witness is moved out of the returned item, which is why the loop takes a non-const
        // reference.
        list.push_back(std::move(item.witness));
    }
    core::Connection& db = service.db();
    // Both statements are prepared once and reused for each hand of the page.
    auto fact = episodes::fact_statement(db);
    auto accounts = episodes::account_statement(db);
    const bool truncated = page.value("decision_details_truncated", ordered_json(false)) == true;
    for (auto& hand : page["hands"]) {
        service.check();
        const int64_t id = hand["id"].get<int64_t>();
        json witnesses = json::array();
        // A hand without a matching certificate gets an empty list here, so it still carries an
        // empty witness array.
        for (const json* certificate : shown[id]) {
            const json& subject = (*certificate)["subject"];
            const auto found = prior.find(Key{id, subject["player"].get<std::string>(), subject["event_index"]});
            witnesses.push_back({{"certificate", *certificate},
                                 {"prior_navigation", found == prior.end() ? json::array() : found->second}});
        }
        std::set<std::string> players;
        std::vector<replay_targets::Target> targets;
        // Starts as false for each hand when the page's decision details were truncated, since
        // targets built from a partial list cannot be complete.
        bool complete = !truncated;
        for (const auto& decision : hand.value("research_decisions", ordered_json::array())) {
            const ordered_json& player = decision.value("player", ordered_json());
            const ordered_json& event = decision.value("event_index", ordered_json());
            if (player.is_string()) players.insert(player.get<std::string>());
            const auto target = player.is_string() && event.is_number_integer()
                                    ? episodes::fact_target(fact, id, player.get<std::string>(), event.get<int64_t>())
                                    : std::nullopt;
            // A decision without a text player, an integer event or a found target is left out and
            // clears the flag. Three decisions with one unresolved give two targets and complete =
            // false.
            if (target) {
                targets.push_back(*target);
            } else {
                complete = false;
            }
        }
        // Filled by the call below; a key it leaves unset reads as null through operator[].
        json accounts_row = json::object();
        episodes::attach_accounts(accounts, id, players, accounts_row);
        hand["response_branch_witnesses"] = ordered_json(witnesses);
        hand["members"] = ordered_json(accounts_row["members"]);
        hand["net"] = ordered_json(accounts_row["net"]);
        hand["replay_targets"] = ordered_json(replay_targets::packet(id, std::move(targets), complete));
    }
}

// Counts distinct combinations of the named fields. Two lineages with the same hand, player and
// subject event but different roots count once for those three keys.
json distinct_count(const json& rows, std::initializer_list<const char*> keys) {
    std::set<std::string> seen;
    for (const json& row : rows) {
        json key = json::array();
        for (const char* name : keys) key.push_back(row[name]);
        seen.insert(core::canonical_json(key));
    }
    return static_cast<int64_t>(seen.size());
}

}  // namespace

// ---- Report ---------------------------------------------------------------------------

ordered_json report(const report_service::ReportService& service, const json& params, bool hands) {
    // 1
    const Request asked = request(params, hands);
    // The capsule is built once, from the params without the branch, and lent to the outer episode
    // report at the end, so both parts rest on the same certificates and hash.
    episodes::Capsule capsule = episodes::prepare(service, asked.params);
    // 2
    const json& chosen = asked.branch;
    Seeded seeded = seed(service, capsule, chosen);
    const json& m = seeded.view.members;
    // 3
    json inner = capsule.prepared.question;
    // The prepared question is copied and then overridden, so filters the branch does not mention
    // still apply.
    inner["analysis_selection"] = chosen["analysis_selection"];
    inner["population"] = "opportunities";
    for (const char* key :
         {"dimension", "bucket", "limit", "offset", "group_offset", "group_limit", "group_search"}) {
        inner[key] = chosen[key];
    }
    // Follows the same rule as the seeding: absent keeps the original dimension and null removes
    // it. Were the two to differ, the question and its view would disagree.
    if (chosen.contains("sizing_dimension")) {
        inner.erase("sizing_dimension");
        if (!chosen["sizing_dimension"].is_null()) inner["sizing_dimension"] = chosen["sizing_dimension"];
    }
    // The expected revision and generations are copied from the seeded view, so the inner question
    // names the evidence the walk used and not what the caller sent.
    if (member(m, "_sizing_active") == true) inner["expected_sizing_revision"] = member(m, "_sizing_revision");
    if (!analysis_size_ranges::dimensions(chosen["analysis_selection"]).empty()) {
        inner["expected_causal_wager_generation"] = member(m, "causal_wager_generation");
    }
    if (member(m, "_depth_active") == true) inner["expected_depth_generation"] = member(m, "_depth_generation");
    // 4
    const json current = core::parse_strict_json(m["_navigation_lineages_json"].get<std::string>());
    // This engine gets the finished view, including the narrowed lineages, unlike the walker used
    // during seeding.
    PreparedResearch engine(service, seeded.view);
    ordered_json nested = hands ? ordered_json(research_samples::hands(engine, inner))
                                : research_report::report(engine, inner);
    // A profile root keeps its receipt beside the branch, and the branch's
    // histories their profile anchors.
    if (!member(capsule.question, "profile_selection").is_null()) {
        nested = ordered_json(profile_research::attach(service, capsule.question, json(nested), hands));
    }
    // 5
    const ordered_json& base = capsule.base;
    // Removes underscore keys and the profile inventory before context is merged in. The iterator
    // returned by erase is already the next one, so it must not be advanced again.
    for (auto it = nested.begin(); it != nested.end();) {
        it = it.key().starts_with("_") || it.key() == "profile_original_inventory" ? nested.erase(it) : std::next(it);
    }
    nested["dataset"] = service.dataset();
    nested["database_epoch"] = capsule.question["expected_database_epoch"];
    nested["source_revision"] = service.source_revision().value_or("");
    nested["definition_hash"] = base["definition_hash"];
    // Overwrites whatever counts the engine returned with those of the original statistic; the
    // branch's own sizes appear in the receipt instead.
    nested["counts"] = base["counts"];
    nested["context_counts"] = base["context_counts"];
    nested["counts_basis"] = "original_statistic_before_response_selection";
    nested["spot_analysis_supported"] = true;
    // Copies the original question's context over the nested result, except for keys where the
    // branch has its own values. A key the base lacks leaves the nested value as it is.
    for (const auto key : episodes::OPTIONAL_CONTEXT) {
        const std::string name(key);
        if (OWN_CONTEXT.contains(key) || !base.contains(name)) continue;
        nested[name] = base[name];
    }
    nested["original_population"] = base.value("population", ordered_json());
    std::vector<const json*> selected;
    std::set<int64_t> hands_seen;
    // Applies the same three conditions as the seed builder, but keeps one entry per certificate
    // rather than one per root.
    for (const json& certificate : capsule.certificates) {
        if (certificate["state"] != "known" || certificate["family"] != chosen["family"] ||
            certificate["outcome"] != chosen["outcome"]) {
            continue;
        }
        selected.push_back(&certificate);
        hands_seen.insert(certificate["subject"]["hand_row_id"].get<int64_t>());
    }
    // The selected counts describe the certificates and seeds, the current ones the lineages after
    // the walk and bucket. selection_hash covers the whole branch with its paging, while
    // branch_hash leaves paging out: changing offset from 0 to 100 alters the first but not the
    // second.
    const json receipt = {
        {"schema_version", 1},
        {"family", chosen["family"]},
        {"outcome", chosen["outcome"]},
        {"episode_hash", capsule.episode_hash},
        {"source_revision", service.source_revision().value_or("")},
        {"selection_hash", hud_manifest::canonical_hash(chosen)},
        {"branch_hash", hud_manifest::canonical_hash({{"episode_hash", capsule.episode_hash},
                                                      {"family", chosen["family"]},
                                                      {"outcome", chosen["outcome"]},
                                                      {"analysis_selection", chosen["analysis_selection"]}})},
        {"cursor_basis", "certified_response_end"},
        {"subject_basis", "selected_episode_subject"},
        {"selected_root_anchors", seeded.seeds.size()},
        {"selected_subject_decisions", selected.size()},
        {"selected_hands", hands_seen.size()},
        {"current_root_anchors", current.size()},
        {"current_subject_decisions", distinct_count(current, {"hand_row_id", "player", "subject_event"})},
        {"current_cursor_events", distinct_count(current, {"hand_row_id", "cursor_player", "cursor_event"})}};
    nested["response_branch_receipt"] = receipt;
    if (hands) {
        history_details(service, capsule, selected, nested);
    } else if (nested.contains("spot_analysis") && nested["spot_analysis"].is_object()) {
        ordered_json& navigation = nested["spot_analysis"]["navigation"];
        // At depth 0 no navigation step has been taken, so the cursor still stands on the response
        // end and is labelled that way; deeper cursors keep the role they came with.
        if (navigation.is_object() && navigation.value("depth", ordered_json()) == 0) {
            navigation["cursor_role"] = "response_end";
        }
    }
    nested["response_branch_boundaries"] =
        ordered_json(std::vector<std::string>(BOUNDARIES.begin(), BOUNDARIES.end()));

    // The outer report is requested with false even for hands, since the hand page sits in the
    // nested part. Passing the capsule avoids preparing the question a second time.
    ordered_json out = episodes::report(service, asked.params, false, &capsule);
    out["kind"] = KIND;
    out["episode_branch"] = chosen;
    out["branch_receipt"] = receipt;
    out["branch_research"] = std::move(nested);
    // 6
    episodes::require_budget(out, "Response branch exceeds 8 MiB; narrow its displayed hand page");
    // Checked once more after the full result has been assembled and measured, just before it is
    // returned.
    service.check();
    return out;
}

void assert_publication(core::Connection& db, const ordered_json& result) {
    // Reads the generation stored now, to be compared with the one the report was built on.
    const std::string current = stat_research_projection::generation(db);
    const ordered_json& nested = result.value("branch_research", ordered_json::object());
    // Both the outer and the nested part must match. A missing generation reads as null, which
    // never equals a string, so an incomplete result is refused as a conflict too.
    if (result.value("generation", ordered_json()) != current || nested.value("generation", ordered_json()) != current) {
        throw HudManifestConflict("The response-branch context evidence changed; refresh its exact source");
    }
    analysis_depth_conditions::assert_publication(db, nested);
    // Without a sizing context there is no stakes revision to compare. If the context is there but
    // lacks its revision, null is what gets compared.
    if (nested.contains("analysis_sizing_context")) {
        const ordered_json& revision = nested["analysis_sizing_context"].value("stakes_revision", ordered_json());
        if (revision != recorded_stakes::metadata_revision(db)) {
            throw HudManifestConflict("The response-branch sizing evidence changed; refresh its exact source");
        }
    }
}

}  // namespace qm::response_branch_reports
