/*
 * Answers what was recorded after the decisions of a Research population, as a summary or as a
 * page of histories. A request is first split into control fields and the Research question.
 * Preparation then runs the base report, reads the root decisions, has them classified into
 * certificates and hashes the result into a capsule. The report step filters the capsule's
 * certificates by the selection, groups them by hand and adds replay targets, accounts and
 * navigation roots. A histories request must repeat the source revision and episode hash of its
 * summary, so both describe the same population.
 */
#include "quill_mark/research/response_episode_reports.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/hud/hud_admission.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/research/held_population.hpp"
#include "quill_mark/research/research_conditions.hpp"
#include "quill_mark/research/research_navigation.hpp"
#include "quill_mark/research/research_samples.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"
#include "quill_mark/spots/response_episodes.hpp"
#include "quill_mark/spots/spot_analysis.hpp"
#include "quill_mark/spots/spot_navigation.hpp"
#include "quill_mark/statistics/queries.hpp"
#include "quill_mark/statistics/replay_targets.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/storage/queries/table_replays.hpp"

namespace qm::response_episode_reports {

using core::AnalyticsError;
using core::SqlValue;
using table_replays::HudManifestConflict;
namespace episodes = response_episodes;

namespace {

// This is 2^53 - 1, the top of the range in which a double holds every integer exactly. Net
// results outside it are published as null rather than rounded by a JSON reader.
constexpr int64_t MAX_SAFE = 9007199254740991;

constexpr std::array<std::string_view, 3> BOUNDARIES = {
    "Certified later recorded consequences of this exact selected Research population; no decision-time knowledge, "
    "action EV or strategy recommendation is implied.",
    "Source histories preserve current episode subjects and separate original opportunity roots. Current decisions "
    "deduplicate converging original roots.",
    "Certified known outcomes can open a separate historical response branch without changing this original "
    "statistic or its source authority."};

// Appended to the episode packet before that packet is hashed, so a change of wording changes
// every episode hash and makes previously captured ones conflict.
constexpr const char* CHECK_SENTENCE =
    "The check family currently applies only after a draw. Pre-draw big-blind option checks are not applicable to "
    "this proof contract.";

// Returns a shared null for a missing key or a non-object, so lookups can be nested without
// checks. The result is a reference into the object passed in and must not outlive it.
const json& member(const json& object, std::string_view key) {
    static const json none;
    if (!object.is_object()) return none;
    const auto found = object.find(key);
    return found == object.end() ? none : *found;
}

bool present(const json& object, std::string_view key) { return object.is_object() && object.contains(key); }

// Only lowercase digits pass. The hashes are compared as plain strings later, so an uppercase
// spelling is refused here instead of failing as a conflict.
bool hex64(const json& value) {
    if (!value.is_string()) return false;
    const std::string& text = value.get_ref<const std::string&>();
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The length is counted in bytes. Taking each one as unsigned char matters: UTF-8 bytes from 128
// up would be negative as signed char and would be refused as control characters.
bool revision_text(const json& value) {
    if (!value.is_string()) return false;
    const std::string& text = value.get_ref<const std::string&>();
    return !text.empty() && text.size() <= 2000 &&
           std::none_of(text.begin(), text.end(), [](unsigned char c) { return c < 32; });
}

// Floats are refused even when whole, so 5.0 is not 5. The upper bound must not be negative,
// because it is cast to unsigned for the first comparison.
bool exact_integer(const json& value, int64_t low, int64_t high) {
    if (value.is_boolean() || !value.is_number_integer()) return false;
    // Large unsigned values are caught before the signed read. 18446744073709551615 would
    // otherwise turn into -1 and be judged as that number.
    if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(high)) return false;
    const int64_t number = value.get<int64_t>();
    return number >= low && number <= high;
}

// Only null and the empty string count as missing. Zero and false are given values, so an expected
// generation of 0 passes.
bool non_empty(const json& value) {
    if (value.is_null()) return false;
    if (value.is_string()) return !value.get_ref<const std::string&>().empty();
    return true;
}

}  // namespace

// ---- Request ------------------------------------------------------------------------

json selection(const json& value) {
    // The selection may arrive as an object or as JSON text holding one. Both forms go through the
    // same checks below.
    json parsed = value;
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        // The size is tested before parsing, so oversized text costs no parse.
        if (text.size() > 2000) throw AnalyticsError("Response-episode selection is too large");
        try {
            parsed = core::parse_strict_json(text);
        } catch (const core::ValueError&) {
            throw AnalyticsError("Choose a closed response-episode selection");
        }
    }
    if (!parsed.is_object()) throw AnalyticsError("Choose a closed response-episode selection");
    // The key set must match exactly. A field that is not wanted has to be sent as null, and
    // leaving it out is refused just like an extra key.
    static const std::set<std::string> FIELDS = {"family", "outcome", "state", "limit", "offset"};
    std::set<std::string> keys;
    for (const auto& [key, _] : parsed.items()) keys.insert(key);
    if (keys != FIELDS) throw AnalyticsError("Choose the complete response family, outcome/state and page");
    const json& family = parsed["family"];
    const json& state = parsed["state"];
    const json& outcome = parsed["outcome"];
    // Null means no restriction on that field. A family that passes here is either null or a
    // string, which the outcome test below relies on.
    const bool family_ok = family.is_null() || family == "wager" || family == "check";
    const bool state_ok = state.is_null() || state == "known" || state == "calculating" || state == "unavailable" ||
                          state == "not_applicable";
    if (!family_ok || !state_ok) throw AnalyticsError("Choose a supported recorded response family and state");
    // The order of these tests protects the string reads: the outcome and family are known to be
    // strings before is_outcome sees them. An outcome with a null family, or with the state
    // calculating, is refused.
    if (!outcome.is_null() && (!outcome.is_string() || !family.is_string() || state != "known" ||
                               !episodes::is_outcome(family.get<std::string>(), outcome.get<std::string>()))) {
        throw AnalyticsError("A response outcome requires its exact family and known state");
    }
    if (!exact_integer(parsed["limit"], 1, 25)) throw AnalyticsError("Invalid response-episode hand limit");
    if (!exact_integer(parsed["offset"], 0, 100000000)) throw AnalyticsError("Invalid response-episode hand offset");
    // Rebuilt from the checked values, so later code can read the limit and offset as integers
    // without testing them again.
    return {{"family", family},
            {"outcome", outcome},
            {"state", state},
            {"limit", parsed["limit"].get<int64_t>()},
            {"offset", parsed["offset"].get<int64_t>()}};
}

// Separates the control fields from the Research question and validates both. Nothing is looked up
// here: the hashes and revisions are checked for form only, and prepare compares them with current
// values.
Request request(const json& params, bool hands) {
    if (!params.is_object()) throw AnalyticsError("Choose an exact Research response question");
    Request out;
    out.question = params;
    out.controls = json::object();
    // Each control is removed from the question as well as copied. The remaining question is
    // hashed and compared with the capsule's, so a control left inside would make a summary and
    // its histories look like different questions.
    for (const auto control : CONTROLS) {
        const std::string key(control);
        if (params.contains(key)) out.controls[key] = params[key];
        out.question.erase(key);
    }
    const json& controls = out.controls;
    if (!hands && present(controls, "episode_selection")) {
        throw AnalyticsError("Choose response histories to select an outcome");
    }
    // This control is mandatory for summaries too: a missing key reads as null, which is not a
    // hash.
    if (!hex64(member(controls, "episode_definition_hash"))) {
        throw AnalyticsError("Next responses require the original immutable Research definition hash");
    }
    if (present(controls, "expected_episode_source_revision") &&
        !revision_text(controls["expected_episode_source_revision"])) {
        throw AnalyticsError("Choose the captured response-episode source revision");
    }
    if (present(controls, "expected_episode_hash") && !hex64(controls["expected_episode_hash"])) {
        throw AnalyticsError("Choose the captured response-episode hash");
    }
    if (hands) {
        // In a summary request the revision and episode hash are optional. Opening histories
        // requires both, because the page must belong to the summary the reader already saw.
        if (!present(controls, "expected_episode_source_revision") || !present(controls, "expected_episode_hash") ||
            !present(controls, "episode_selection")) {
            throw AnalyticsError("Response histories require their exact summary, source and selection");
        }
        out.selection = selection(controls["episode_selection"]);
    }
    for (const char* key : {"expected_dataset", "expected_database_epoch", "expected_generation", "statistic_id",
                            "version"}) {
        if (!non_empty(member(out.question, key))) {
            throw AnalyticsError(std::string("Next responses require the current exact Research ") + key);
        }
    }
    // Presence alone refuses the request, even when the value is null.
    if (present(out.question, "component") || present(out.question, "holding_basis")) {
        throw AnalyticsError("Certified next responses require an ordinary causal Research question");
    }
    return out;
}

json admission(const json& params, bool hands) { return request(params, hands).question; }

// A null field in the selection matches anything, and a null selection matches every certificate.
// With family wager, outcome null and state known, a known wager certificate passes whatever its
// outcome, while a calculating one does not.
bool matches(const json& certificate, const json& selection) {
    for (const char* key : {"family", "outcome", "state"}) {
        const json& wanted = member(selection, key);
        if (!wanted.is_null() && wanted != member(certificate, key)) return false;
    }
    return true;
}

// ---- Capsule ------------------------------------------------------------------------

namespace {

// The arguments are positional, so their order must follow the placeholders in the text. Whoever
// appends SQL must append its arguments in the same step.
struct Roots {
    std::string sql;
    std::vector<SqlValue> args;
};

// The root statement over the prepared view (step 5): the original roots
// with their hit bit, narrowed as the Research question narrows them.
Roots root_query(stat_research::StatResearch& engine, stat_research::ResearchView& view, json& lineages) {
    json& m = view.members;
    Roots out{view.sql, view.args};
    const json& selection = member(m, "analysis_selection");
    const std::string fields = "hand_row_id,room,player,event_index,kind,decision_round,amount,stat_hit";
    // A navigated view reads the decisions its walk has reached instead of the research rows. The
    // view is passed by reference and prepared before compile works from its members, so these two
    // calls cannot be swapped.
    if (research_navigation::navigated(view)) {
        research_navigation::prepare(engine, view, true, true);
        const spot_navigation::Sql compiled = spot_navigation::compile(m);
        out.sql += compiled.text;
        out.args.insert(out.args.end(), compiled.args.begin(), compiled.args.end());
        // The event index is compared with IS because it can be null, and an equals sign would
        // drop such rows. The statement continues the view's open WITH chain, which is why it
        // starts with a plain SELECT.
        out.sql += " SELECT " + fields +
                   " FROM nav_current_full c WHERE EXISTS(SELECT 1 FROM analysis_rows a WHERE "
                   "a.hand_row_id=c.hand_row_id AND a.player=c.player AND a.event_index IS c.event_index)";
        lineages = core::parse_strict_json(member(m, "_navigation_lineages_json").get<std::string>());
        return out;
    }
    // The neutral first condition lets each later one be added with a leading AND, whichever of
    // them apply.
    std::string condition = "1=1";
    // The bucket argument is kept apart until the end. Its placeholder is the last in the text,
    // after those of the cohort, so pushing it early would shift every binding.
    std::vector<SqlValue> tail;
    std::string source = "research";
    if (!selection.is_null()) {
        if (member(selection, "population") != member(m, "population")) {
            throw AnalyticsError("Response sample must retain its connected root population");
        }
        const spot_analysis::Sql cohort = spot_analysis::cohort_sql(m, "context_population", true);
        out.sql += cohort.text;
        out.args.insert(out.args.end(), cohort.args.begin(), cohort.args.end());
        source = "context_population";
        condition += " AND EXISTS(SELECT 1 FROM analysis_rows a WHERE a.hand_row_id=r.hand_row_id AND "
                     "a.player=r.player AND a.event_index IS r.event_index)";
    }
    const json& bucket = member(m, "bucket");
    // A column name cannot be bound, so the dimension is spliced into the text, while the bucket
    // value is bound as a string.
    if (!bucket.is_null()) {
        // The dimension is one of the engine's closed dimension ids.
        condition += " AND r." + m["dimension"].get<std::string>() + "=?";
        tail.emplace_back(bucket.get<std::string>());
    }
    out.sql += " SELECT " + fields + " FROM " + source + " r WHERE " + condition;
    out.args.insert(out.args.end(), tail.begin(), tail.end());
    // Null lineages mark a plain view. The later steps use this to choose between the root rows
    // and the lineages as the source of original roots.
    lineages = nullptr;
    return out;
}

// The question in the base report's selected form: what the summary and its
// branches copy (counts, coverage, context and lineage fields) does not
// depend on the groups of the other dimensions, which were most of the
// report's time. A value the engine would refuse is left for it to refuse.
json selected_form(json question) {
    // The question is taken by value, so the caller's copy keeps its own dimension_only value.
    // That copy is what gets hashed and compared later.
    const json& only = member(question, "dimension_only");
    // Example: the text "0" is accepted and replaced by true, while "yes" is passed on unchanged
    // so that the engine gives its own refusal.
    const bool accepted = only.is_null() || only.is_boolean() ||
                          (only.is_number_integer() && (only == 0 || only == 1)) ||
                          (only.is_string() && (only == "0" || only == "1" || only == "true" || only == "false"));
    if (accepted) question["dimension_only"] = true;
    return question;
}

// Where the root rows hold `name` (the first column of a repeated name),
// or none.
std::optional<std::size_t> root_column(const episodes::RootRows& read, std::string_view name) {
    const auto found = std::find(read.names.begin(), read.names.end(), name);
    if (found == read.names.end()) return std::nullopt;
    return static_cast<std::size_t>(found - read.names.begin());
}

json original_root(const json& player, const json& event_index, const json& hit) {
    return {{"player", player}, {"event_index", event_index}, {"stat_hit", hit}};
}

// Sorted by player, then event index (null first), each once.
json sorted_roots(std::vector<json> roots) {
    // Most subjects have one root: nothing to deduplicate or order.
    if (roots.size() < 2) return json(std::move(roots));
    // Roots are equal only when player, event index and hit all agree, since the hash covers the
    // three. Moving the root in the same call is fine: std::move is only a cast here, and the hash
    // is taken before emplace builds the entry.
    std::map<std::string, json> unique;
    for (json& root : roots) unique.emplace(hud_manifest::canonical_hash(root), std::move(root));
    std::vector<json> list;
    for (auto& [_, root] : unique) list.push_back(std::move(root));
    // Event indexes compare as numbers: for one player, null, 2 and 10 stay in that order, because
    // null gives the key (player, false, 0) and 2 gives (player, true, 2).
    std::sort(list.begin(), list.end(), [](const json& a, const json& b) {
        const auto key = [](const json& r) {
            const json& e = r["event_index"];
            return std::make_tuple(r["player"].get<std::string>(), !e.is_null(), e.is_null() ? int64_t{0} : e.get<int64_t>());
        };
        return key(a) < key(b);
    });
    return json(list);
}

// The held research_base of a plain view (no connected selection, no
// walk), with the columns of the root statement and the forced coverage.
// The coverage counts over the unconditioned chain: where that chain's
// stage is the view's without its round filter, one copy of it serves both.
std::unique_ptr<held_population::HeldBase> held_base(const report_service::ReportService& service,
                                                     research_routes::Prepared& prepared) {
    // Works on a copy of the view, because building the root statement may change its members. The
    // held base itself is built from the untouched original.
    stat_research::ResearchView view = prepared.view;
    // No held copy is made in these cases. The caller then runs the root statement as it stands,
    // so a null result changes the cost and not the answer.
    if (held_population::recomputing() || research_navigation::navigated(view) ||
        !member(view.members, "analysis_selection").is_null()) {
        return nullptr;
    }
    json lineages;
    stat_research::StatResearch& engine = *prepared.engine;
    // These are the statements expected to read the held rows: the root statement first, then the
    // coverage statement if one can be built.
    std::vector<std::string> readers{root_query(engine, view, lineages).sql};
    // A coverage that cannot be prepared refuses in its own turn, later.
    std::optional<stat_research::ResearchView> raw;
    try {
        raw = research_conditions::raw_view(engine, view);
        readers.push_back(research_conditions::coverage_statement(engine, view, *raw));
    } catch (const std::exception&) {
        raw.reset();
    }
    return std::make_unique<held_population::HeldBase>(service.db(), prepared.view, readers, service.check_callable(),
                                                       raw ? &*raw : nullptr);
}

}  // namespace

// Builds the state shared by the summary and its histories. The order of the steps decides which
// refusal a caller sees first: source revision, then the base report's own errors, then the
// definition hash, the draw family and finally the episode hash. The parameters are read as a
// summary request, so an episode selection has to be removed beforehand.
Capsule prepare(const report_service::ReportService& service, const json& params) {
    // 1
    Request asked = request(params, false);
    Capsule capsule;
    capsule.question = asked.question;
    const json& controls = asked.controls;
    const std::string revision = service.source_revision().value_or("");
    // 2
    if (present(controls, "expected_episode_source_revision") &&
        controls["expected_episode_source_revision"] != revision) {
        throw HudManifestConflict("The response source changed; refresh this Research question");
    }
    // The view is prepared ahead of the base report so that the two readers
    // of its research_base (the base report and the root statement) share
    // one held copy. A question it refuses is
    // answered in the old order, so the base report's refusal comes first.
    std::optional<research_routes::Prepared> early;
    try {
        early = research_routes::prepare(service, capsule.question);
    } catch (const std::exception&) {
        early.reset();
    }
    // Declared at this level so that the held copy lives until the function returns. Both the base
    // report and the root read below come after it and can use it.
    std::unique_ptr<held_population::HeldBase> held;
    if (early) held = held_base(service, *early);
    // 3
    capsule.base = research_routes::stat_research(service, selected_form(capsule.question));
    // A base report without a definition hash yields null here. The control is already known to be
    // a 64-digit string, so that case also ends in the conflict.
    if (json(capsule.base.value("definition_hash", ordered_json())) != controls["episode_definition_hash"]) {
        throw HudManifestConflict("The immutable response question changed; reopen its statistic");
    }
    // 4
    capsule.prepared = early ? std::move(*early) : research_routes::prepare(service, capsule.question);
    stat_research::ResearchView& view = capsule.prepared.view;
    // Checked only after the base report, so a question the report itself refuses still gets the
    // report's message.
    if (member(member(view.members, "filters"), "family") != "draw") {
        throw AnalyticsError("Certified response episodes currently cover pure draw histories");
    }
    stat_research::StatResearch& engine = *capsule.prepared.engine;
    // 5, 6
    const Roots roots = root_query(engine, view, capsule.lineages);
    // The report classifies the rows read here rather than running the
    // root statement a second time.
    episodes::ReportOptions options;
    // The rewrite may yield nothing, in which case the original text is run. The same arguments
    // serve both texts.
    const std::optional<std::string> held_roots = held ? held->rewrite(roots.sql, roots.args) : std::nullopt;
    options.roots_read = episodes::read_roots(service, held_roots ? *held_roots : roots.sql, roots.args);
    episodes::View facet{view.sql, view.args, view.members};
    // The report is given the original statement next to the rows already read, not the rewritten
    // one.
    options.roots_sql = roots.sql;
    options.roots_args = roots.args;
    options.witnesses = true;
    // Coverage is passed as a callable holding references to the engine and view of this call, so
    // the options must not be kept beyond it.
    options.coverage = [&] { return research_conditions::coverage(engine, view, true); };
    // The report fills this list through the pointer. The loop that adds roots and digests further
    // down depends on it, so it has to run after the report.
    options.certificates = &capsule.certificates;
    ordered_json packet = episodes::report(service, facet, options);
    // 7
    if (packet["causal_wager_generation"].is_null()) packet.erase("causal_wager_generation");
    // Added before the packet is stored and hashed, so these labels are covered by the episode
    // hash.
    for (auto& family : packet["families"]) {
        family["applies_to"] = family["family"] == "wager" ? "recorded_bet_or_raise" : "post_draw_check";
    }
    packet["boundaries"].push_back(CHECK_SENTENCE);
    capsule.episodes = std::move(packet);
    // 8: the original roots of each subject, through one index of the
    // lineages or root rows rather than a scan of them per certificate.
    using Key = std::tuple<json, json, json, json>;
    // The key is hand, room, player and subject event. Lineages are keyed with a null room, so the
    // lookup must also use null for them or it would find nothing.
    std::map<Key, std::vector<json>> by_subject;
    if (!capsule.lineages.is_null()) {
        for (const json& lineage : capsule.lineages) {
            by_subject[Key(member(lineage, "hand_row_id"), nullptr, member(lineage, "player"),
                           member(lineage, "subject_event"))]
                .push_back(original_root(lineage["player"], member(lineage, "root_event"), member(lineage, "root_hit")));
        }
    } else {
        // Straight from the root rows: a JSON object per row, alive through
        // the whole report, cost more than the look-ups it served.
        const episodes::RootRows& read = *options.roots_read;
        // Positions are resolved once for all rows. A column the statement does not return reads
        // as null in each of them.
        const auto hand_at = root_column(read, "hand_row_id"), room_at = root_column(read, "room"),
                   player_at = root_column(read, "player"), event_at = root_column(read, "event_index"),
                   hit_at = root_column(read, "stat_hit");
        for (const auto& values : read.rows) {
            const auto value = [&](std::optional<std::size_t> at) {
                return at ? episodes::value_json(values[*at]) : json(nullptr);
            };
            json player = value(player_at), event_index = value(event_at);
            by_subject[Key(value(hand_at), value(room_at), player, event_index)].push_back(
                original_root(player, event_index, value(hit_at)));
        }
    }
    // SQLite refuses to prepare a statement whose INDEXED BY names a missing index, so the hint is
    // added only when the entries check allows it.
    auto digest = service.db().prepare(std::string("SELECT digest FROM hands") +
                                       (episodes::hand_identity_entries(service.db()) ? " INDEXED BY hands_context_scope"
                                                                                     : "") +
                                       " WHERE id=?1");
    // A hand's roots share its digest: read it once per hand.
    std::map<int64_t, json> digests;
    for (json& certificate : capsule.certificates) {
        service.check();
        const json& subject = certificate["subject"];
        const bool lineages = !capsule.lineages.is_null();
        const auto found = by_subject.find(Key(subject["hand_row_id"], lineages ? json(nullptr) : subject["room"],
                                               subject["player"], subject["event_index"]));
        // Copied rather than moved out of the index, because another certificate with the same
        // subject must still find its roots. A subject without any gets an empty list and is not
        // an error.
        std::vector<json> originals = found == by_subject.end() ? std::vector<json>() : found->second;
        certificate["original_roots"] = sorted_roots(std::move(originals));
        if (!subject["hand_row_id"].is_number_integer()) {
            certificate["digest"] = nullptr;
            continue;
        }
        const int64_t hand = subject["hand_row_id"].get<int64_t>();
        auto known = digests.find(hand);
        if (known == digests.end()) {
            digest.reset().clear_bindings();
            digest.bind(1, hand);
            // A hand that is not stored is remembered as null too, so it is not queried again for
            // its other certificates.
            known = digests.emplace(hand, digest.step() ? json(digest.column_text(0)) : json(nullptr)).first;
        }
        certificate["digest"] = known->second;
    }
    // 9
    capsule.request_hash = hud_manifest::canonical_hash(capsule.question);
    // Ties the question, definition, source revision, classified episodes and lineages into one
    // value. A change in any of them gives a new hash, and histories opened from the older summary
    // are then refused.
    capsule.episode_hash = hud_manifest::canonical_hash({{"request_hash", capsule.request_hash},
                                                         {"definition_hash", json(capsule.base["definition_hash"])},
                                                         {"source_revision", revision},
                                                         {"episodes", json(capsule.episodes)},
                                                         {"original_lineages", capsule.lineages}});
    // This comparison comes last because the hash needs every earlier result. The cheaper revision
    // test at the top catches most of the same staleness sooner.
    if (present(controls, "expected_episode_hash") && controls["expected_episode_hash"] != capsule.episode_hash) {
        throw HudManifestConflict("The response summary changed; refresh before opening its histories");
    }
    return capsule;
}

// ---- Report -------------------------------------------------------------------------

namespace {

// The three totals count different things: hands, matching certificates and distinct original root
// decisions. One hand with two matching certificates that share a single root gives 1, 2 and 1.
struct Page {
    json hands = json::array();
    std::vector<int64_t> ids;
    int64_t total = 0, decisions = 0, root_decisions = 0;
};

// The root decision of a certificate from the stored facts, which must be
// the certified root event; nullopt without a certified root.
std::optional<replay_targets::Target> root_target(core::Statement& fact, const json& certificate) {
    // A certificate without a root is an expected case and yields no target. A root that no longer
    // agrees with the stored facts is an error instead.
    const json& root = certificate["root"];
    if (!root.is_object()) return std::nullopt;
    const char* lost = "A certified episode root lost its source replay clock";
    const auto target = fact_target(fact, certificate["subject"]["hand_row_id"].get<int64_t>(),
                                    root["player"].get<std::string>(), root["event_index"].get<int64_t>());
    // Kind, round, amount and source order must all agree. Values are compared as JSON so that a
    // missing source order equals a certified null.
    if (!target || json(target->kind) != root["kind"] || json(target->round) != root["round"] ||
        json(target->amount) != root["amount"] ||
        (target->source_order ? json(*target->source_order) : json(nullptr)) != root["source_order"]) {
        throw AnalyticsError(lost);
    }
    return target;
}

}  // namespace

// The round is the phase when one is stored and the betting round otherwise. The column positions
// are read by number in fact_target, so the two must change together.
core::Statement fact_statement(core::Connection& db) {
    return db.prepare(
        "SELECT player,kind,COALESCE(phase,betting_round),amount,draw_count,source_order FROM decision_facts WHERE "
        "hand_row_id=?1 AND player=?2 AND event_index=?3");
}

// Looks up one decision through a prepared statement that the caller reuses across hands. No row,
// or a row without an integer round and amount, gives no target rather than an error.
std::optional<replay_targets::Target> fact_target(core::Statement& fact, int64_t hand, const std::string& player,
                                                  int64_t event_index) {
    // The statement still holds the row and bindings of the previous call, so it must be reset
    // before binding again.
    fact.reset().clear_bindings();
    fact.bind(1, hand).bind(2, player).bind(3, event_index);
    if (!fact.step()) return std::nullopt;
    const json round = episodes::value_json(fact.column_value(2));
    const json amount = episodes::value_json(fact.column_value(3));
    // A pointer the replay cannot open (no round or amount) is no target.
    if (!round.is_number_integer() || !amount.is_number_integer()) return std::nullopt;
    replay_targets::Target target;
    target.player = fact.column_text(0);
    target.event_index = event_index;
    target.kind = fact.column_text(1);
    target.round = round.get<int64_t>();
    target.amount = amount.get<int64_t>();
    // The draw count is set for draw decisions only; for other kinds it stays empty even if the
    // column has a value.
    if (target.kind == "draw") target.draw_count = fact.column_optional_int64(4);
    target.source_order = fact.column_optional_int64(5);
    return target;
}

core::Statement account_statement(core::Connection& db) {
    return db.prepare("SELECT room,net FROM participant_facts WHERE hand_row_id=?1 AND player=?2");
}

// Writes the accounts of the given players and their joint net into the row, and returns how many
// accounts were found. Nets of 120 and -45 give 75. Nets of 120 and null list both members but
// leave the joint net null.
std::size_t attach_accounts(core::Statement& accounts, int64_t hand, const std::set<std::string>& players,
                            json& row) {
    json members = json::array();
    bool exact = true;
    // The wider type keeps the running sum from overflowing, so the range test can be made once,
    // after the loop.
    __int128 sum = 0;
    for (const std::string& player : players) {
        accounts.reset().clear_bindings();
        accounts.bind(1, hand).bind(2, player);
        // A player without a stored account is skipped: no member is listed, and the returned
        // count does not include them.
        if (!accounts.step()) continue;
        const json value = episodes::value_json(accounts.column_value(1));
        members.push_back({{"room", accounts.column_text(0)}, {"player", player}, {"net", value}});
        if (value.is_number_integer() && !value.is_number_unsigned() && value.get<int64_t>() >= -MAX_SAFE &&
            value.get<int64_t>() <= MAX_SAFE) {
            sum += value.get<int64_t>();
        } else {
            exact = false;
        }
    }
    // With no accounts at all the net is null and not 0, since zero would read as a real
    // break-even result.
    exact = exact && !members.empty() && sum >= -MAX_SAFE && sum <= MAX_SAFE;
    const std::size_t count = members.size();
    row["members"] = std::move(members);
    row["net"] = exact ? json(static_cast<int64_t>(sum)) : json(nullptr);
    return count;
}

// Reads one witness per lineage of the given certificates. A plain view has no lineages and
// returns an empty list, as does an empty certificate list.
std::vector<RootWitness> navigation_witnesses(const report_service::ReportService& service, const Capsule& capsule,
                                              const std::vector<const json*>& certificates) {
    std::vector<RootWitness> out;
    if (capsule.lineages.is_null() || certificates.empty()) return out;
    const stat_research::ResearchView& view = capsule.prepared.view;
    const json& m = view.members;
    // Each key is an array of hand, player and event. The SQL below takes them apart by position,
    // so the order here must match its json_extract paths.
    json keys = json::array();
    for (const json* certificate : certificates) {
        const json& subject = (*certificate)["subject"];
        keys.push_back({subject["hand_row_id"], subject["player"], subject["event_index"]});
    }
    // Arguments are gathered in the order of the statement text: the view, the navigation chain,
    // the page keys, then the prior line, whose text stands in the final SELECT.
    std::vector<SqlValue> args = view.args;
    const spot_navigation::Sql compiled = spot_navigation::compile(m);
    args.insert(args.end(), compiled.args.begin(), compiled.args.end());
    args.emplace_back(core::canonical_json(keys));
    // The added stages begin with a comma because they extend the WITH chain the view has opened.
    // Limiting the lineages to the page's keys here keeps the witness expression from being worked
    // out for the whole population.
    std::string sql = view.sql + compiled.text +
                      ",episode_page_keys AS (SELECT json_extract(value,'$[0]') AS hand_row_id,json_extract(value,"
                      "'$[1]') AS player,json_extract(value,'$[2]') AS subject_event FROM json_each(?))"
                      ",episode_page_lineages AS (SELECT l.* FROM nav_lineages l WHERE EXISTS(SELECT 1 FROM "
                      "episode_page_keys k WHERE k.hand_row_id=l.hand_row_id AND k.player=l.player AND "
                      "k.subject_event IS l.subject_event))";
    // The prior line is witnessed at each root's own decision.
    const json& line = member(m, "prior_line");
    const std::string prior =
        line.is_null() ? std::string() : prior_lines::compile(line, args, "sample_event", "h", true);
    // The aliases sample_event and h are the ones given to the prior line's compile, so these
    // joins are needed exactly when there is such a line. They are left joins so that a lineage
    // without a stored root decision keeps its row.
    const std::string joins = line.is_null() ? std::string()
                                             : " LEFT JOIN decision_facts sample_event ON sample_event.hand_row_id="
                                               "l.hand_row_id AND sample_event.player=l.player AND "
                                               "sample_event.event_index=l.root_event LEFT JOIN hands h ON "
                                               "h.id=l.hand_row_id";
    sql += " SELECT l.hand_row_id AS hand_row_id,l.player AS player,l.root_event AS root_event,l.subject_event AS "
           "subject_event," +
           spot_navigation::root_witness_sql(m, "l", prior) + " AS witness FROM episode_page_lineages l" + joins +
           " ORDER BY l.hand_row_id,l.root_event,l.player";
    // Runs parallel to the result: both lists get one entry per row, in the same pass. The copy
    // back below pairs them by index, so skipping a row in only one of them would attach facts to
    // the wrong root.
    std::vector<json> anchors;
    for (const auto& row : capsule.prepared.engine->rows(sql, args)) {
        const json text = episodes::value_json(row.at("witness"));
        RootWitness item;
        // The hand id is read as an integer directly, and std::get throws if the column holds
        // another type.
        item.hand = std::get<int64_t>(row.at("hand_row_id"));
        item.player = episodes::value_json(row.at("player"));
        item.subject_event = episodes::value_json(row.at("subject_event"));
        item.witness = text.is_string() ? core::parse_strict_json(text.get<std::string>()) : json();
        anchors.push_back(
            {{"hand_row_id", item.hand}, {"player", item.player}, {"event_index", episodes::value_json(row.at("root_event"))}});
        out.push_back(std::move(item));
    }
    research_samples::attach_roots(service.db(), m, anchors);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Only these two witness lists are carried over, and only where the anchor has them, so an
        // absent list stays absent.
        for (const char* key : {"root_holding_witnesses", "root_depth_witnesses"}) {
            if (anchors[i].contains(key)) out[i].witness["root"][key] = anchors[i][key];
        }
    }
    return out;
}

void require_budget(const ordered_json& document, const char* refusal) {
    // The size is that of the spaced, unescaped text in bytes, so an é counts as two bytes and not
    // as the six of its escape. A document exactly at the limit passes.
    const std::string encoded = core::json_text(document, {.sort_keys = false, .spaced = true, .ensure_ascii = false});
    if (static_cast<int64_t>(encoded.size()) > MAX_BYTES) throw AnalyticsError(refusal);
}

namespace {

// Counts all certificates that match the selection, then builds the requested page of hands only
// if it is to be listed. The totals therefore describe the whole selection and not the page.
Page history_page(const report_service::ReportService& service, const Capsule& capsule, const json& selection,
                  bool listed) {
    core::Connection& db = service.db();
    Page page;
    // Holds pointers into the capsule's certificates, so that list must not be changed or
    // destroyed while a page is being built.
    std::map<int64_t, std::vector<const json*>> by_hand;
    // The hit is not part of this key. A root decision that leads to several subjects in a hand is
    // counted once.
    std::set<std::tuple<int64_t, json, json>> root_decisions;
    for (const json& certificate : capsule.certificates) {
        if (!matches(certificate, selection)) continue;
        const int64_t hand = certificate["subject"]["hand_row_id"].get<int64_t>();
        by_hand[hand].push_back(&certificate);
        ++page.decisions;
        for (const json& root : certificate["original_roots"]) {
            root_decisions.insert({hand, root["player"], root["event_index"]});
        }
    }
    page.total = static_cast<int64_t>(by_hand.size());
    page.root_decisions = static_cast<int64_t>(root_decisions.size());
    if (by_hand.empty() || !listed) return page;
    std::vector<int64_t> hands;
    for (const auto& [hand, _] : by_hand) hands.push_back(hand);
    {
        service.check();
        // Newest hands come first, and the id settles equal timestamps, so consecutive pages
        // neither repeat nor skip a hand. A limit of 25 with offset 50 returns the 51st to the
        // 75th.
        auto order = db.prepare(
            "SELECT id FROM hands WHERE id IN (SELECT value FROM json_each(?1)) ORDER BY julianday(timestamp) DESC,"
            "id DESC LIMIT ?2 OFFSET ?3");
        order.bind(1, core::canonical_json(json(hands)))
            .bind(2, selection["limit"].get<int64_t>())
            .bind(3, selection["offset"].get<int64_t>());
        while (order.step()) page.ids.push_back(order.column_int64(0));
    }
    // An offset past the end gives an empty page whose totals are still filled in.
    if (page.ids.empty()) return page;
    const json& analysis = member(capsule.prepared.view.members, "analysis_selection");
    const bool betting = member(analysis, "schema_version") == 5;
    service.check();
    std::map<int64_t, json> rows = queries::rows_by_id(db, page.ids, betting);
    std::map<int64_t, json> witnesses;
    if (!capsule.lineages.is_null()) {
        std::vector<const json*> shown;
        for (const int64_t id : page.ids) shown.insert(shown.end(), by_hand[id].begin(), by_hand[id].end());
        // Every hand on the page starts with an empty list, so one without a witness row still
        // shows an array.
        for (const int64_t id : page.ids) witnesses[id] = json::array();
        for (RootWitness& item : navigation_witnesses(service, capsule, shown)) {
            witnesses[item.hand].push_back(std::move(item.witness));
        }
    }
    auto fact = fact_statement(db);
    auto accounts = account_statement(db);
    for (const int64_t id : page.ids) {
        service.check();
        const auto found = rows.find(id);
        // The id was just read from the same database, so a missing row means the data is
        // inconsistent. Skipping it would leave the ids and the hands out of step.
        if (found == rows.end()) throw AnalyticsError("A response source history disappeared inside its snapshot");
        json hand = found->second;
        json certificates = json::array();
        json navigation = json::array();
        std::vector<replay_targets::Target> targets;
        bool complete = true;
        std::set<std::string> players;
        for (const json* certificate : by_hand[id]) {
            certificates.push_back(*certificate);
            // A set, so a player with several certificates in the hand has their account read and
            // added only once.
            players.insert((*certificate)["subject"]["player"].get<std::string>());
            const json& anchor = (*certificate)["root"];
            for (const json& root : (*certificate)["original_roots"]) {
                // One entry per original root, each paired with the certified root as its anchor.
                // Without that anchor the entry remains but is marked unavailable.
                navigation.push_back({{"root", root},
                                      {"subject_anchor", anchor},
                                      {"state", anchor.is_null() ? "unavailable" : "active"}});
            }
            if (const auto target = root_target(fact, *certificate)) {
                targets.push_back(*target);
            } else {
                // One certificate without a root is enough to mark the hand's replay targets as
                // incomplete; the targets that were found are still sent.
                complete = false;
            }
        }
        std::sort(targets.begin(), targets.end(), [](const auto& a, const auto& b) {
            return std::tie(a.event_index, a.player) < std::tie(b.event_index, b.player);
        });
        hand["response_episodes"] = std::move(certificates);
        // Plain views use the entries assembled above, while navigated views use the witnesses
        // read from their lineages.
        hand["navigation_roots"] = capsule.lineages.is_null() ? std::move(navigation) : witnesses[id];
        // The call also writes the members and net into the hand. Overlap means that accounts of
        // more than one selected player were found there.
        hand["overlap"] = attach_accounts(accounts, id, players, hand) > 1;
        hand["replay_targets"] = replay_targets::packet(id, std::move(targets), complete && !by_hand[id].empty());
        page.hands.push_back(std::move(hand));
    }
    return page;
}

}  // namespace

// Turns a capsule into the published document. A caller that already holds a capsule can pass it
// in to avoid preparing it again; it stays the caller's and must remain alive during the call.
ordered_json report(const report_service::ReportService& service, const json& params, bool hands,
                    Capsule* given) {
    // 1
    const Request asked = request(params, hands);
    // 2
    Capsule own;
    // The selection is removed because prepare reads its input as a summary request and would
    // refuse it. The expected hash stays, so prepare still compares it.
    if (given == nullptr) {
        json summary = params;
        summary.erase("episode_selection");
        own = prepare(service, summary);
    }
    Capsule& capsule = given != nullptr ? *given : own;
    // A capsule passed in must answer the same question. Controls are not part of it, so one
    // capsule can serve several selections and pages.
    if (capsule.question != asked.question) {
        throw AnalyticsError("Prepared response authority does not match its original question");
    }
    // 3
    const ordered_json& base = capsule.base;
    const json selection = hands ? asked.selection : json(nullptr);
    // The summary counts every certificate and lists no histories.
    Page page = history_page(service, capsule, selection, hands);
    ordered_json out;
    out["schema_version"] = 1;
    out["kind"] = "research_response_episodes";
    out["dataset"] = service.dataset();
    out["database_epoch"] = capsule.question["expected_database_epoch"];
    out["source_revision"] = service.source_revision().value_or("");
    // A field the base report lacks is published as null here, whereas the optional context
    // further down is left out entirely.
    for (const char* key : {"generation", "definition", "definition_hash"}) out[key] = base.value(key, ordered_json());
    out["request_hash"] = capsule.request_hash;
    out["episode_hash"] = capsule.episode_hash;
    for (const char* key : {"filters", "counts", "context_counts", "coverage", "research_unit", "anchor_basis"}) {
        out[key] = base.value(key, ordered_json());
    }
    out["episodes"] = capsule.episodes;
    out["selection"] = selection;
    out["hands"] = page.hands;
    out["ids"] = page.ids;
    out["total"] = page.total;
    out["decision_total"] = page.decisions;
    out["root_decision_total"] = page.root_decisions;
    out["limit"] = hands ? selection["limit"] : json(nullptr);
    out["offset"] = hands ? selection["offset"] : json(nullptr);
    out["boundaries"] = ordered_json(std::vector<std::string>(BOUNDARIES.begin(), BOUNDARIES.end()));
    for (const auto key : OPTIONAL_CONTEXT) {
        const std::string name(key);
        if (base.contains(name)) out[name] = base[name];
    }
    // Preparation erases a null generation, so the key's presence alone shows that there is one to
    // publish.
    if (capsule.episodes.contains("causal_wager_generation")) {
        out["causal_wager_generation"] = capsule.episodes["causal_wager_generation"];
    }
    if (base.contains("_alias_publication_guard")) out["_alias_publication_guard"] = base["_alias_publication_guard"];
    if (base.contains("hud_manifest")) {
        // Keeps only those question fields that belong to the report's set, and carries the
        // statistic's id under the key id.
        json fields = json::object();
        for (const auto& [key, value] : capsule.question.items()) {
            if (hud_admission::REPORT_FIELDS.contains(key)) fields[key] = value;
        }
        fields["id"] = capsule.question["statistic_id"];
        out["_hud_publication_params"] = fields;
        out["_hud_publication_context_revision"] = base.value("hud_context_revision", ordered_json());
    }
    // 5
    require_budget(out, "Response episode evidence exceeds 8 MiB; choose a smaller hand page");
    service.check();
    return out;
}

}  // namespace qm::response_episode_reports
