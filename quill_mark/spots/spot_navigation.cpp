/*
 * Walks recorded hands from the admitted opportunities through a selection's stages and reports
 * where the surviving lineages end. normalize admits the selection; prepare then runs one SQL
 * statement for the roots and one per hop, handing lineages from statement to statement as JSON
 * and leaving roots, proof and final lineages in the view. compile and aggregate_sql build the
 * report statement from those view members, so prepare has to come first, and packet shapes the
 * resulting rows. A lineage keeps its root, its cursor and its subject decision apart, so a hop
 * can move the last two while the root stays fixed. The SQL is assembled as chained common-table
 * expressions, and bound values must be appended in the order their placeholders appear in the
 * text. install_research has to run before any statement that reads decision context is built.
 */
#include "quill_mark/spots/spot_navigation.hpp"

#include <algorithm>
#include <map>
#include <initializer_list>
#include <set>
#include <utility>

#include "quill_mark/conditions/analysis_holding_conditions.hpp"
#include "quill_mark/conditions/analysis_size_ranges.hpp"
#include "quill_mark/conditions/decision_sizing.hpp"
#include "quill_mark/conditions/depth_witness.hpp"
#include "quill_mark/conditions/navigation_lineages.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/conditions/event_depth.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"
#include "quill_mark/spots/navigation_sizing.hpp"

namespace qm::spot_navigation {

namespace {

using core::AnalyticsError;
using core::member;
namespace lineages_ns = navigation_lineages;

// Spliced as it stands into IN lists. Draws are left out, so a draw neither starts nor extends an
// opponent episode. routed_sql packs these kinds with '+' and ':' as separators, so a kind added
// here must contain neither.
constexpr std::string_view BETTING = "('bet','raise','call','check','fold')";
// The refusal text in normalize spells this number out as "six", so the two have to change
// together.
constexpr std::size_t MAX_PATH = 6;
// Counted in decoded code points by bounded_text, not in bytes.
constexpr std::size_t MAX_BUCKET = 2000;
// A reference to the shared registry, so a facet added there is admitted in navigation paths as
// well. Sizing dimensions are not in it; validate_path looks them up separately.
constexpr const auto& PATH_FACETS = spot_analysis::FACETS;

// Placed after AS in a stage. Most stages that use it also end in LIMIT -1, which in SQLite drops
// no row but restricts how the planner may merge the subquery into its reader.
std::string m() { return std::string(core::materialized_hint()); }

// Doubles single quotes, so a'b becomes 'a''b'. It is used for text from the closed registries,
// such as routes, stop labels and facet ids; buckets taken from a request are bound as values
// instead.
std::string sql_text(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

// The phase wins and betting_round fills in when it is null. The result is null when both are, and
// the episode test in routed_sql compares with IS so that two unnamed rounds still match.
std::string round_of(std::string_view alias) {
    const std::string a(alias);
    return "COALESCE(" + a + ".phase," + a + ".betting_round)";
}

// json_each gives no rows for a null list, so an event without recorded live players counts as not
// including the player.
std::string live_includes(std::string_view event, std::string_view player) {
    return "EXISTS(SELECT 1 FROM json_each(" + std::string(event) + ".live_players) live WHERE live.value=" +
           std::string(player) + ")";
}

// Floats are refused, so a schema_version of 2.0 is not taken for 2.
bool integer_value(const json& value) { return value.is_number_integer() || value.is_number_unsigned(); }

// What is neither integer, real nor text, SQL null included, becomes JSON null. Columns that hold
// JSON, such as steps, stay text here and are not parsed.
json value_of(const core::SqlValue& value) {
    if (const auto* i = std::get_if<int64_t>(&value)) return *i;
    if (const auto* d = std::get_if<double>(&value)) return *d;
    if (const auto* s = std::get_if<std::string>(&value)) return *s;
    return nullptr;
}

// read_lineages names result columns by position, so a statement it runs must select exactly these
// fields in this order.
std::string lineage_columns(std::string_view alias) {
    std::string out;
    for (const auto field : lineages_ns::LINEAGE_FIELDS) {
        out += (out.empty() ? "" : ",") + std::string(alias) + "." + std::string(field);
    }
    return out;
}

// Runs one statement on the walk's snapshot, the check before it and each
// row, and returns its rows as lineage objects.
json read_lineages(const Engine& engine, const std::string& sql, const std::vector<core::SqlValue>& args) {
    if (engine.check) engine.check();
    auto statement = engine.db.prepare(sql);
    // Bound parameters count from 1, while the result columns read below count from 0.
    for (std::size_t i = 0; i < args.size(); ++i) statement.bind(static_cast<int>(i + 1), args[i]);
    json out = json::array();
    while (statement.step()) {
        if (engine.check) engine.check();
        json lineage = json::object();
        for (std::size_t i = 0; i < lineages_ns::LINEAGE_FIELDS.size(); ++i) {
            lineage[std::string(lineages_ns::LINEAGE_FIELDS[i])] = value_of(statement.column_value(static_cast<int>(i)));
        }
        out.push_back(std::move(lineage));
    }
    return out;
}

// While set, walk_proof returns null and each statement proves its hands for itself. Being
// thread_local, it affects just the thread that holds a ProveEveryStatement.
thread_local bool prove_every_statement = false;

// The choice-stream proof of every hand the walk starts from, as the JSON
// object from hand id to known that later statements bind (null on the old
// road or when the choice projection is not ready, where each statement
// works out its own). A hop never leaves its lineage's hand, so these are
// all the hands a walk reads.
core::SqlValue walk_proof(const Engine& engine, const json& view, const json& lineages) {
    if (prove_every_statement || view.value("_analysis_choice_ready", false) != true) return nullptr;
    json hands = json::array();
    // One entry per lineage, so a hand with three roots is listed three times. The object filled
    // below is keyed by hand id and ends up with one entry for it.
    for (const json& lineage : lineages) hands.push_back(member(lineage, "hand_row_id"));
    const std::string sql = "WITH nav_walk_hands AS (SELECT value AS hand_row_id FROM json_each(?1))" +
                            lineages_ns::proof_sql(view, "nav_walk_hands", lineages_ns::verdicts(engine.db)) +
                            " SELECT hand_row_id,known FROM nav_proof";
    if (engine.check) engine.check();
    auto statement = engine.db.prepare(sql);
    statement.bind(1, core::canonical_json(hands));
    json proofs = json::object();
    while (statement.step()) {
        if (engine.check) engine.check();
        // JSON object keys are text, so hand 42 is stored under "42".
        proofs[std::to_string(statement.column_int64(0))] = statement.column_int64(1);
    }
    return core::canonical_json(proofs);
}

// The inspection of one kind and the stage it targets, or -1.
int64_t inspected_stage(const json& view, std::string_view key) {
    const json& inspection = member(view, key);
    // A missing inspection, a non-object and a non-integer index all give -1, which matches no
    // stage position. active_inspection treats other negative indexes the same way.
    if (!inspection.is_object()) return -1;
    const json& stage = member(inspection, "stage_index");
    return integer_value(stage) ? stage.get<int64_t>() : -1;
}

// The default value, an empty kind and stage -1, means nothing is being inspected. The kind views
// a string literal in active_inspection, so it stays valid after that call returns.
struct Inspection {
    std::string_view kind;  // the member that names it, or empty
    int64_t stage = -1;
};

// Tries the kinds in the order in which filter_stage applies them. If a view carries several
// inspections, the first with a stage of 0 or more wins and the others have no effect on the walk.
Inspection active_inspection(const json& view) {
    for (const std::string_view key :
         {std::string_view("size_range_inspection"), std::string_view("holding_condition_inspection"),
          std::string_view("depth_condition_inspection")}) {
        const int64_t stage = inspected_stage(view, key);
        if (stage >= 0) return {key, stage};
    }
    return {};
}

// A path that is not an array names nothing.
bool path_names(const json& path, std::string_view dimension) {
    if (!path.is_array()) return false;
    return std::any_of(path.begin(), path.end(),
                       [&](const json& item) { return member(item, "dimension") == dimension; });
}

// The stage's three lineage filters, in order; receipts go to the view's
// coverage lists. An inspection aimed at this stage keeps its rejected
// partition and silences the filters after it.
json filter_stage(const Engine& engine, json& view, const json& stage, int64_t index, bool witnesses,
                  json lineages) {
    const int64_t schema = member(view, "analysis_selection")["schema_version"].get<int64_t>();
    const Inspection inspection = active_inspection(view);
    const bool here = inspection.stage == index;
    // Hands over the inspection when it targets this stage and this kind, else null, so a filter
    // never receives an inspection meant for another one.
    auto aimed = [&](std::string_view kind) { return here && inspection.kind == kind ? view[std::string(kind)] : json(); };
    // A filter that leaves no receipt adds nothing to its coverage list. prepare creates the three
    // lists before the first stage is filtered.
    auto keep = [&](const char* list, analysis_size_ranges::Filtered filtered) {
        if (!filtered.receipt.is_null()) view[list].push_back(std::move(filtered.receipt));
        return std::move(filtered.lineages);
    };
    // The schema tests here mirror closed_stage: a condition list is read just for the schemas
    // that require the stage to carry it.
    if (schema >= 3) {
        lineages = keep("_range_coverage",
                        analysis_size_ranges::filter_lineages(engine.db, engine.check, view, lineages,
                                                              member(stage, "size_ranges"), index, witnesses,
                                                              aimed("size_range_inspection")));
    }
    if (schema >= 4 && !(here && inspection.kind == "size_range_inspection")) {
        lineages = keep("_holding_coverage",
                        analysis_holding_conditions::filter_lineages(engine.db, engine.check, view, lineages,
                                                                     member(stage, "holding_conditions"), index,
                                                                     witnesses, aimed("holding_condition_inspection")));
    }
    // Skipped when this stage is inspected for sizes or holdings, but run when it is inspected for
    // depth. With schema 5 and a holding inspection here, the size and holding filters run and the
    // depth filter does not.
    if (schema == 5 && !(here && inspection.kind != "depth_condition_inspection")) {
        lineages = keep("_depth_coverage",
                        depth_witness::filter_lineages(engine.db, engine.check, view, lineages,
                                                       member(stage, "depth_conditions"), index, witnesses,
                                                       aimed("depth_condition_inspection")));
    }
    return lineages;
}

// Refuses non-strings, empty text and text that does not decode. The length limit applies to code
// points, so 2000 two-byte characters, 4000 bytes, still pass.
bool bounded_text(const json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty()) return false;
    const auto points = core::decode_utf8(text);
    return points && points->size() <= MAX_BUCKET;
}

// With the sizes equal and each name present there is no room for an extra member. This holds as
// long as the names passed in are distinct.
bool exact_members(const json& value, std::initializer_list<std::string_view> names) {
    if (!value.is_object() || value.size() != names.size()) return false;
    return std::all_of(names.begin(), names.end(), [&](std::string_view name) { return value.contains(name); });
}

// The stage's members: a path always, a `via` after the root stage, and the
// condition lists the schema carries.
bool closed_stage(const json& stage, std::size_t index, int64_t schema) {
    if (!stage.is_object()) return false;
    std::size_t wanted = 1;
    // For a member the schema or position does not call for, the answer is true when it is absent.
    // For a required one it is true when present, and the expected member count goes up by one.
    auto has = [&](const char* key, bool required) {
        if (!required) return !stage.contains(key);
        ++wanted;
        return stage.contains(key);
    };
    // A second stage of schema 4 needs path, via, size_ranges and holding_conditions, so wanted
    // reaches 4. A depth_conditions member there fails its own test.
    const bool ok = stage.contains("path") && has("via", index > 0) && has("size_ranges", schema >= 3) &&
                    has("holding_conditions", schema >= 4) && has("depth_conditions", schema == 5);
    // The && chain above stops at the first failure and may leave wanted too low, so ok is tested
    // first. The size comparison then catches members with unknown names.
    return ok && stage.size() == wanted;
}

// A condition list must already be what its normalizer returns.
template <typename Normalize>
void canonical(const json& list, Normalize normalize, const char* message) {
    // Refuses a list that differs instead of rewriting it, which lets normalize return the
    // caller's value unchanged. Errors thrown by the normalizer itself pass through with their own
    // message.
    if (normalize(list) != list) throw AnalyticsError(message);
}

void validate_path(const json& path) {
    std::set<std::string> seen;
    for (const json& item : path) {
        const bool shaped = exact_members(item, {"dimension", "bucket"}) && item["dimension"].is_string() &&
                            bounded_text(item["bucket"]);
        const std::string dimension = shaped ? item["dimension"].get<std::string>() : std::string();
        const bool sized = shaped && decision_sizing::find_dimension(dimension) != nullptr;
        const bool known = sized || std::find(PATH_FACETS.begin(), PATH_FACETS.end(), dimension) != PATH_FACETS.end();
        // filter_sql joins a path's buckets with AND, so two different buckets of one dimension
        // could match no row; hence the uniqueness test. The registry test matters there too,
        // because the dimension name is written into the SQL text as a column name.
        if (!shaped || !known || !seen.insert(dimension).second) {
            throw AnalyticsError("Current-decision paths need unique bounded consequence buckets");
        }
        // Facet buckets are checked just for length, whereas a sizing bucket must also pass the
        // test of its own dimension.
        if (sized && !decision_sizing::validate_path(item)) {
            throw AnalyticsError("Choose one exact current-decision sizing bucket");
        }
    }
}

void validate_via(const json& via, bool last) {
    // The order matters: the member types are established first, and the route lookup at the end
    // can then read operation and scope as strings.
    const bool shaped = exact_members(via, {"operation", "scope", "bucket"}) && via["operation"].is_string() &&
                        via["scope"].is_string() && bounded_text(via["bucket"]) &&
                        find_route(via["operation"].get<std::string>(), via["scope"].get<std::string>()) != nullptr;
    if (!shaped) throw AnalyticsError("Use a bounded recorded navigation operation and exact bucket");
    // A walk may end in a stop bucket but not go on from one. Root then folded is accepted; root,
    // folded and a further stage is refused.
    if (!last && is_stop_bucket(via["bucket"].get<std::string>())) {
        throw AnalyticsError("A stopped navigation branch cannot advance; return to an earlier stage");
    }
}

// A function-local static, so it exists by the time any installer calls in, whatever the order of
// static initialisation. A later install replaces the earlier one, and no lock guards the slot, so
// installation belongs before concurrent use.
ResearchSql& research_slot() {
    static ResearchSql slot;
    return slot;
}

// Refuses until both the context builder and the remaining_net expression are present, so no
// statement is assembled with an empty expression inside.
const ResearchSql& research() {
    const ResearchSql& sql = research_slot();
    if (!sql.context || sql.remaining_net.empty()) {
        throw AnalyticsError("Successive navigation needs the research engine's context");
    }
    return sql;
}

}  // namespace

void install_research(ResearchSql sql) { research_slot() = std::move(sql); }

// Checks the outer shape first and then each stage, so the stage loop can read members without
// testing for them again. Nothing is rewritten: the returned value equals the input.
json normalize(const json& value) {
    const char* unsupported = "Use a supported successive spot analysis selection";
    if (!value.is_object()) throw AnalyticsError(unsupported);
    const json& version = member(value, "schema_version");
    if (!integer_value(version) || version.get<int64_t>() < 2 || version.get<int64_t>() > 5) {
        throw AnalyticsError(unsupported);
    }
    const int64_t schema = version.get<int64_t>();
    // depth_contract is required by schema 5 and refused as an extra member by schemas 2 to 4.
    const bool members = schema == 5 ? exact_members(value, {"schema_version", "population", "stages", "depth_contract"})
                                     : exact_members(value, {"schema_version", "population", "stages"});
    const json& population = member(value, "population");
    const bool known_population =
        population == "opportunities" || population == "hits" || population == "misses";
    const json& stages = member(value, "stages");
    // The root stage takes no hop, so a walk may have one stage more than MAX_HOPS. An empty list
    // is refused because prepare reads stages[0] without asking.
    if (!members || !known_population || !stages.is_array() || stages.empty() ||
        stages.size() > static_cast<std::size_t>(MAX_HOPS + 1)) {
        throw AnalyticsError(unsupported);
    }
    if (schema == 5) {
        try {
            // A ValueError from the contract check is turned into the refusal type that the rest
            // of this function throws.
            event_depth_conditions::validate_contract(value["depth_contract"]);
        } catch (const core::ValueError&) {
            throw AnalyticsError("Use the exact immutable event-depth contract");
        }
    }
    for (std::size_t index = 0; index < stages.size(); ++index) {
        const json& stage = stages[index];
        // Subscripting a const JSON object requires the key to exist. closed_stage has established
        // that for the members read below, so it has to stay first.
        if (!closed_stage(stage, index, schema)) throw AnalyticsError("Use closed successive navigation stages");
        if (!stage["path"].is_array() || stage["path"].size() > MAX_PATH) {
            throw AnalyticsError("Choose at most six current-decision consequence buckets");
        }
        if (schema >= 3) {
            canonical(stage["size_ranges"], [](const json& list) { return analysis_size_ranges::normalize(list); },
                      "Use canonical ordered event size ranges");
        }
        if (schema >= 4) {
            canonical(stage["holding_conditions"],
                      [](const json& list) { return analysis_holding_conditions::normalize(list); },
                      "Use canonical ordered causal holding conditions");
        }
        if (schema == 5) {
            canonical(stage["depth_conditions"], [](const json& list) { return depth_witness::normalize(list); },
                      "Use canonical ordered event-depth conditions");
        }
        validate_path(stage["path"]);
        if (index > 0) validate_via(stage["via"], index + 1 == stages.size());
    }
    return value;
}

// Returns null for an unknown pair. The pointer refers to an entry of ROUTES itself, so callers
// neither own nor free it.
const Route* find_route(std::string_view operation, std::string_view scope) {
    for (const Route& route : ROUTES) {
        if (route.operation == operation && route.scope == scope) return &route;
    }
    return nullptr;
}

// These are the labels routed_sql gives to rows whose state is not 'found', which have no new
// cursor to continue from. The absent label of any route counts, not just that of the route taken.
bool is_stop_bucket(std::string_view bucket) {
    if (bucket == UNAVAILABLE || bucket == OVERFLOW || bucket == FOLDED) return true;
    return std::any_of(ROUTES.begin(), ROUTES.end(), [&](const Route& route) { return route.absent == bucket; });
}

namespace {

// The hop's inputs, the same for every route: whether the hand's stream is
// proven, whether the subject folded by the cursor and the subject's next
// betting event. Every stage carries its input rows whole: a join of two
// stored stages has no index to probe. The proof is read by a scalar
// subquery, for which SQLite builds an automatic index; as a LEFT JOIN the
// planner scanned nav_proof for every lineage.
std::string input_sql(std::string_view source, std::string_view name) {
    // A hand missing from nav_proof gets 0 and is treated as unproven. The fold test includes the
    // cursor event and the next-event search excludes it: with the cursor at 12 and a subject fold
    // at 12, subject_folded is 1 and self_next starts looking at 13.
    return "," + std::string(name) + " AS " + m() +
           "(SELECT k.*,COALESCE((SELECT pr.known FROM nav_proof pr WHERE pr.hand_row_id=k.hand_row_id),0) "
           "AS continuation_known,EXISTS(SELECT 1 FROM decision_facts f "
           "WHERE f.hand_row_id=k.hand_row_id AND f.player=k.player AND f.kind='fold' AND "
           "f.event_index<=k.cursor_event) AS subject_folded,(SELECT MIN(e.event_index) FROM "
           "line_prefix_events e WHERE e.hand_row_id=k.hand_row_id AND e.player=k.player AND "
           "e.event_index>k.cursor_event AND e.kind IN " + std::string(BETTING) + ") AS self_next FROM " +
           std::string(source) + " k LIMIT -1)";
}

// The stages after the inputs, reading them from `input`.
std::string routed_sql(std::string_view input, std::string_view name, std::string_view operation,
                       std::string_view scope) {
    // Appends a chain: `_first` finds the event the hop starts on, `_scan` and `_episode` follow
    // for faced next, `_classified` names state and bucket, and the stage called `name` adds the
    // new subject decision. Each stage carries the columns of the one before.
    const Route* route = find_route(operation, scope);
    if (route == nullptr) throw core::ValueError("Unknown recorded navigation route");
    const bool faced = operation == "faced_next";
    const std::string n(name);
    const std::string in(input);
    const std::string betting(BETTING);
    std::string sql;
    // Opponent events count until the subject acts again. With the cursor at 10 and self_next at
    // 14, events 11 to 13 are eligible; with no later betting event by the subject there is no
    // upper limit from this test.
    const std::string before_self = "(i.self_next IS NULL OR e.event_index<i.self_next)";
    if (faced) {
        // An unproven hand gets a null first_event without a search. That null is not read as
        // absence, because the classification tests continuation_known before it looks at
        // first_event. The live test drops opponent events at which the subject is no longer
        // listed as a live player.
        sql += "," + n + "_first AS " + m() +
               "(SELECT i.*,CASE WHEN i.continuation_known=1 THEN (SELECT MIN(e.event_index) FROM line_prefix_events e "
               "WHERE e.hand_row_id=i.hand_row_id AND e.player<>i.player AND e.event_index>i.cursor_event AND " +
               before_self + " AND e.kind IN " + betting + " AND " + live_includes("e", "i.player") +
               ") END AS first_event FROM " + in + " i LIMIT -1)";
        // The episode's events, read from the indexed stream of the row's
        // hand; the window keeps the pattern in event order.
        const std::string episode = "FROM line_prefix_events e WHERE i.first_event IS NOT NULL AND "
                                    "e.hand_row_id=i.hand_row_id AND e.player<>i.player AND "
                                    "e.event_index>=i.first_event AND " + before_self + " AND e.kind IN " + betting +
                                    " AND " + round_of("e") + " IS (SELECT " + round_of("s") +
                                    " FROM line_prefix_events s WHERE s.hand_row_id=i.hand_row_id AND "
                                    "s.event_index=i.first_event) AND " + live_includes("e", "i.player");
        // One scan of the episode gives its last event and its pattern as
        // "end:kind+kind..."; the count is the pattern's length in kinds
        // (no betting kind holds '+' or ':').
        const std::string packed = "(SELECT MAX(w.event_index) OVER ()||':'||group_concat(w.kind,'+') OVER (ORDER BY "
                                   "w.event_index ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING) FROM "
                                   "(SELECT e.kind,e.event_index " + episode + ") w LIMIT 1)";
        // The scan is a stage of its own: inlined, SQLite copies the
        // subquery into every expression that unpacks it and ran it ten
        // times per row.
        sql += "," + n + "_scan AS " + m() + "(SELECT i.*," + packed + " AS _episode FROM " + n +
               "_first i LIMIT -1)";
        // Unpacks "17:bet+call+raise": the colon is character 3, so end_event is 17 and the
        // pattern is bet+call+raise. Its length is 14, or 12 without the plus signs, which gives 2
        // + 1 = 3 events. A null scan is set to 0 explicitly, since the length arithmetic would
        // yield null.
        sql += "," + n + "_episode AS " + m() + "(SELECT p.*,CASE WHEN p._episode IS NULL THEN 0 ELSE "
               "length(p.pattern)-length(replace(p.pattern,'+',''))+1 END AS episode_count FROM (SELECT i.*,CAST("
               "substr(i._episode,1,instr(i._episode,':')-1) AS INTEGER) AS end_event,substr(i._episode,instr("
               "i._episode,':')+1) AS pattern FROM " + n + "_scan i) p LIMIT -1)";
    } else {
        // A scope other than betting or draw leaves the kind open, so the subject's next recorded
        // event of whatever kind is taken.
        std::string kinds;
        if (scope == "betting") kinds = " AND e.kind IN " + betting;
        if (scope == "draw") kinds = " AND e.kind='draw'";
        // The constant episode columns give this branch the same row shape as the faced one.
        // self_next is not used as a bound here, because the event searched for is the subject's
        // own.
        sql += "," + n + "_first AS " + m() +
               "(SELECT i.*,(SELECT MIN(e.event_index) FROM line_prefix_events e WHERE e.hand_row_id=i.hand_row_id AND "
               "e.player=i.player AND e.event_index>i.cursor_event" + kinds +
               ") AS first_event,0 AS episode_count,NULL AS end_event,NULL AS pattern FROM " + in + " i LIMIT -1)";
    }
    // For a round value of 2 this gives "round 2 · bet+call" for faced next, and "round 2 draw 3"
    // or "round 2 raise" for the subject's own event. A request's via bucket is compared with this
    // text exactly, so changing the wording breaks saved selections.
    const std::string found_bucket =
        faced ? "'round '||COALESCE(" + round_of("fe") + ",'unknown')||' \u00b7 '||x.pattern"
              : "'round '||COALESCE(" + round_of("fe") + ",'unknown')||' '||CASE WHEN fe.kind='draw' THEN 'draw '||"
                "COALESCE(fe.draw_count,'unknown') ELSE fe.kind END";
    // An opponent episode longer than MAX_EPISODE is reported as unavailable instead of being
    // labelled with its whole pattern. State and bucket put this test at the same place in their
    // CASE, so they cannot disagree about a row.
    const std::string overflow_state =
        faced ? " WHEN x.episode_count>" + std::to_string(MAX_EPISODE) + " THEN 'unavailable'" : std::string();
    const std::string overflow_bucket =
        faced ? " WHEN x.episode_count>" + std::to_string(MAX_EPISODE) + " THEN " + sql_text(OVERFLOW) : std::string();
    const std::string tests = "WHEN x.continuation_known IS NOT 1 THEN ";
    // The order of the tests decides the label. Proof comes first, since without it a missing
    // event shows nothing. The fold comes before absence, because a folded subject usually has no
    // later event either and would otherwise get the route's absent label.
    const std::string state = "CASE " + tests + "'unavailable' WHEN x.subject_folded THEN 'none' WHEN x.first_event IS "
                              "NULL THEN 'none'" + overflow_state + " ELSE 'found' END";
    const std::string bucket = "CASE " + tests + sql_text(UNAVAILABLE) + " WHEN x.subject_folded THEN " +
                               sql_text(FOLDED) + " WHEN x.first_event IS NULL THEN " + sql_text(route->absent) +
                               overflow_bucket + " ELSE " + found_bucket + " END";
    // Faced next moves to the last event of the episode, so a following hop starts after the whole
    // exchange. The other routes move to the single event they found.
    const std::string moved = faced ? "x.end_event" : "x.first_event";
    // A row that found nothing keeps its old cursor event and player, so the child columns are
    // usable in each state. The LEFT JOIN keeps rows with a null first_event, which still need
    // their stop bucket.
    sql += "," + n + "_classified AS " + m() + "(SELECT y.*,CASE WHEN y.transition_state='found' THEN y.moved_to ELSE "
           "y.cursor_event END AS child_cursor,CASE WHEN y.transition_state='found' THEN (SELECT c.player FROM "
           "line_prefix_events c WHERE c.hand_row_id=y.hand_row_id AND c.event_index=y.moved_to) ELSE y.cursor_player "
           "END AS child_player FROM (SELECT x.*," + state + " AS transition_state," + bucket +
           " AS transition_bucket," + moved + " AS moved_to FROM " + n + (faced ? "_episode" : "_first") +
           " x LEFT JOIN line_prefix_events fe ON fe.hand_row_id=x.hand_row_id AND fe.event_index=x.first_event) y "
           "LIMIT -1)";
    // Faced next keeps the current decision; actor next moves it to the
    // subject's new event.
    const std::string subject = faced ? "c.subject_event" : "c.first_event";
    // Needs a stage of its own because transition_state is a column alias of the stage before and
    // cannot be read in the SELECT that defines it.
    sql += "," + n + " AS " + m() + "(SELECT c.*,CASE WHEN c.transition_state='found' THEN " + subject +
           " ELSE c.subject_event END AS child_subject FROM " + n + "_classified c LIMIT -1)";
    return sql;
}

}  // namespace

// The form for a single hop: the route is checked first, then the inputs go into `<name>_input`
// and the route reads them there. compile calls the two halves itself, so that several routes can
// share one input stage.
std::string transition_sql(std::string_view source, std::string_view name, std::string_view operation,
                           std::string_view scope) {
    if (find_route(operation, scope) == nullptr) throw core::ValueError("Unknown recorded navigation route");
    const std::string input = std::string(name) + "_input";
    return input_sql(source, input) + routed_sql(input, name, operation, scope);
}

std::string context_read_guard(const json& view, std::string_view hand,
                               std::string_view player, std::string_view event) {
    // Builds an expression whose value is 0: both CASE arms are 0 and COALESCE covers a missing
    // row. Its use is that testing remaining_net for null makes SQLite evaluate it, so an error in
    // it fails the statement. The hand, player and event expressions passed in must not use the
    // aliases p, d, gm, gh or gr, which would bind to the inner tables.
    const std::string h(hand), p(player), e(event);
    std::string guard = "(SELECT COALESCE(MAX(CASE WHEN " + research().remaining_net +
                        " IS NULL THEN 0 ELSE 0 END),0) FROM participant_facts p JOIN decision_facts d ON "
                        "d.hand_row_id=p.hand_row_id AND d.player=p.player AND d.event_index=" + e +
                        " WHERE p.hand_row_id=" + h + " AND p.player=" + p + ")";
    const json& selection = member(view, "analysis_selection");
    const json& schema = selection.is_object() ? member(selection, "schema_version") : json();
    // A missing or non-integer version leaves this false, and so do schemas 4 and 5. In those
    // cases the guard consists of the remaining_net part alone.
    const bool loose = integer_value(schema) && schema.get<int64_t>() <= 3;
    // The filter picks just those stored contexts that are not valid JSON. With none, the count is
    // 0 and the term adds nothing to the sum.
    if (member(view, "ready") == true && loose) {
        // json() of a malformed text raises, which fails the statement.
        guard += "+(SELECT COUNT(json(gr.context))*0 FROM stat_research_hands gm JOIN hands gh INDEXED BY "
                 "hands_row_identity ON gh.id=gm.hand_row_id "
                 "AND gh.digest=gm.source_digest JOIN stat_research_decisions gr ON gr.hand_row_id=gm.hand_row_id AND "
                 "gr.player=" + p + " AND gr.event_index=" + e + " WHERE gm.hand_row_id=" + h +
                 " AND gm.state='known' AND gm.format_version=" +
                 std::to_string(stat_research_projection::FORMAT_VERSION) +
                 " AND gr.context IS NOT NULL AND json_valid(gr.context) IS NOT 1)";
    }
    return guard;
}

// Copies a lineage stage column by column and adds the guard for the current subject decision to
// root_hit. The guard is worth 0, so the hit bit keeps its value, but reading it makes the guard
// run for that lineage.
std::string checked_lineages_sql(const json& view, std::string_view source,
                                 std::string_view name) {
    std::string columns;
    for (const auto field : lineages_ns::LINEAGE_FIELDS) {
        if (!columns.empty()) columns += ",";
        columns += field == "root_hit" ? "s.root_hit+" +
                                             context_read_guard(view, "s.hand_row_id", "s.player",
                                                                "s.subject_event") +
                                             " AS root_hit"
                                       : "s." + std::string(field);
    }
    return "," + std::string(name) + " AS " + m() + "(SELECT " + columns + " FROM " + std::string(source) +
           " s LIMIT -1)";
}

// There are two ways through. When the caller wants keys alone and no path item needs a label
// worked out by the cohort, a single WHERE over the source is enough. Otherwise the sizing buckets
// are tested first and the remaining facets go to the schema-1 cohort.
Sql filter_sql(const json& view, std::string_view source, const json& path, std::string_view prefix,
               std::string_view population, bool selection_only) {
    Sql out;
    const std::string p(prefix);
    // cohort_sql_for calls its last stage `<prefix>_rows` too, so callers find the result under
    // this name whichever way was taken.
    out.relation = p + "_rows";
    const bool labelled = path_names(path, "next_betting_action") || path_names(path, "terminal_outcome");
    std::vector<std::string> sized;
    json facets = json::array();
    for (const json& item : path) {
        const std::string dimension = item["dimension"].get<std::string>();
        if (decision_sizing::find_dimension(dimension) != nullptr) {
            sized.push_back(dimension);
        } else {
            facets.push_back(item);
        }
    }
    std::string from(source);
    if (!sized.empty()) {
        // Sorted so that the enrichment text does not depend on the order in which the path lists
        // its dimensions.
        std::sort(sized.begin(), sized.end());
        out.text += decision_sizing::enrich_sql(view, source, p + "_sizing", sized);
        from = p + "_sizing";
    }
    // Dimensions come from the closed facet and sizing registries.
    const auto equal = [&](const json& item, std::string& where) {
        where += " AND \"" + item["dimension"].get<std::string>() + "\"=?";
        // The placeholder and its value are added in the same call, which keeps the nth value with
        // the nth placeholder of the clause.
        out.args.emplace_back(item["bucket"].get<std::string>());
    };
    if (selection_only && !labelled) {
        std::string where = "1=1";
        // "opportunities" adds no test. A null stat_hit satisfies neither comparison, so such a
        // row is in neither hits nor misses.
        if (population == "hits") where += " AND stat_hit=1";
        if (population == "misses") where += " AND stat_hit=0";
        for (const json& item : path) equal(item, where);
        out.text += "," + out.relation + " AS " + m() + "(SELECT hand_row_id,player,event_index,stat_hit FROM " +
                    from + " WHERE " + where + " LIMIT -1)";
        return out;
    }
    // The schema-1 cohort names its own stages after the prefix; sizing
    // buckets are tested before it.
    if (!sized.empty()) {
        // The population is not tested here; it travels to the cohort inside the selection below.
        std::string where = "1=1";
        for (const json& item : path) {
            if (decision_sizing::find_dimension(item["dimension"].get<std::string>()) != nullptr) equal(item, where);
        }
        out.text += "," + p + "_sized AS " + m() + "(SELECT * FROM " + from + " WHERE " + where + " LIMIT -1)";
        from = p + "_sized";
    }
    const json selection = {{"schema_version", 1}, {"population", population}, {"path", facets}};
    spot_analysis::Sql cohort = spot_analysis::cohort_sql_for(view, selection, from, selection_only, p);
    out.text += cohort.text;
    // The sizing values were added first and their stage stands first in the text, so appending
    // the cohort's values keeps both in step.
    out.args.insert(out.args.end(), cohort.args.begin(), cohort.args.end());
    return out;
}

// Relies on nav_input and nav_proof being in the WITH chain already; prepare puts them there.
// Moves each input lineage by one hop, keeps those that land in the chosen transition bucket and,
// if the stage has a path, those whose current decision passes it.
Sql stage_sql(const json& view, const json& stage, bool witnesses) {
    const json& via = stage["via"];
    const std::string operation = via["operation"].get<std::string>();
    const std::string scope = via["scope"].get<std::string>();
    const bool faced = operation == "faced_next";
    Sql out;
    out.text = transition_sql("nav_input", "nav_hop", operation, scope);
    const std::string found = "t.transition_state='found'";
    // Without witnesses the step history is an empty array, which keeps the lineage columns the
    // same while the JSON passed between statements stays small.
    std::string steps = "'[]'";
    if (witnesses) {
        // Stores event indexes, not whole events; expanded_steps_sql looks the events up when a
        // witness is shown.
        const std::string events =
            faced ? "(SELECT json_group_array(w.event_index) FROM (SELECT e.event_index FROM line_prefix_events e WHERE "
                    "e.hand_row_id=t.hand_row_id AND e.player<>t.player AND e.kind IN " + std::string(BETTING) +
                    " AND e.event_index BETWEEN t.first_event AND t.child_cursor ORDER BY e.event_index) w)"
                  : "json_array(t.first_event)";
        // '$[#]' addresses the place after the last element, so the hop is appended: a lineage
        // with two steps gets this one at index 2. The COALESCE lets a lineage without a history
        // start from an empty array.
        steps = "json_insert(COALESCE(t.steps,'[]'),'$[#]',json_object('operation'," + sql_text(operation) +
                ",'scope'," + sql_text(scope) + ",'state',t.transition_state,'bucket',t.transition_bucket,"
                "'from_cursor',json_object('player',t.cursor_player,'event_index',t.cursor_event),'cursor',"
                "json_object('player',t.child_player,'event_index',t.child_cursor),'subject_anchor',json_object("
                "'player',t.player,'event_index',t.child_subject),'events',CASE WHEN " + found + " THEN " + events +
                " ELSE json_array() END))";
    }
    // A faced hop overwrites the lineage's faced span, with nulls and 0 if it found none. A hop to
    // the subject's own event carries the earlier span along unchanged.
    const std::string episode = faced ? "CASE WHEN " + found + " THEN t.first_event END AS faced_start,CASE WHEN " +
                                            found + " THEN t.child_cursor END AS faced_end,CASE WHEN " + found +
                                            " THEN 1 ELSE 0 END AS faced_known"
                                      : "t.faced_start,t.faced_end,t.faced_known";
    // The hop's child columns become the lineage's cursor and subject decision, while the root
    // columns are copied as they are. A row in a state other than 'found' can be kept when its
    // stop bucket was asked for, and is then marked as stopped.
    out.text += ",nav_selected AS " + m() + "(SELECT t.hand_row_id,t.player,t.root_event,t.root_hit,t.child_player AS "
                "cursor_player,t.child_cursor AS cursor_event,t.child_subject AS subject_event,CASE WHEN " + found +
                " THEN 0 ELSE 1 END AS stopped," + steps + " AS steps," + episode +
                ",t.range_witnesses,t.holding_witnesses,t.depth_witnesses FROM nav_hop t WHERE t.transition_bucket=? "
                "LIMIT -1)";
    // The transition text binds nothing, so this bucket is the first value of the hop.
    out.args.emplace_back(via["bucket"].get<std::string>());
    std::string kept = "nav_selected";
    const json& path = member(stage, "path");
    if (path.is_array() && !path.empty()) {
        // Context and path are read once per distinct current decision.
        out.text += ",nav_hop_keys AS " + m() + "(SELECT DISTINCT hand_row_id,player,subject_event AS event_index,0 AS "
                    "stat_hit FROM nav_selected LIMIT -1)";
        out.text += research().context(view, "nav_hop_keys", "nav_hop_context");
        // The keys carry a placeholder stat_hit of 0, so asking for hits here would drop each row.
        // The population was already applied when prepare chose the roots.
        Sql filter = filter_sql(view, "nav_hop_context", path, "nav_hop_filter", "opportunities", true);
        out.text += filter.text;
        out.args.insert(out.args.end(), filter.args.begin(), filter.args.end());
        // Several lineages can share one current decision. EXISTS brings the verdict back to each
        // of them without merging or multiplying rows.
        out.text += ",nav_kept AS " + m() + "(SELECT l.* FROM nav_selected l WHERE EXISTS(SELECT 1 FROM " +
                    filter.relation + " f WHERE f.hand_row_id=l.hand_row_id AND f.player=l.player AND "
                    "f.event_index=l.subject_event) LIMIT -1)";
        kept = "nav_kept";
    }
    // Added over the lineages the stage keeps, so the guard covers the subject decisions that go
    // on to the next statement.
    out.text += checked_lineages_sql(view, kept, "nav_checked");
    out.relation = "nav_checked";
    return out;
}

// Runs the whole walk once for a view: the root statement, the shared proof, the root stage's
// condition filters, then one hop statement and its filters per further stage. A view that already
// holds its lineages is left untouched.
void prepare(const Engine& engine, json& view, bool root_bucket, bool witnesses, const json* seeds) {
    if (view.contains("_navigation_lineages_json")) return;
    const json& selection = member(view, "analysis_selection");
    const json& stages = selection["stages"];
    const std::string population = selection["population"].get<std::string>();
    // Emptied at the start, so a call repeated after a failed one does not list receipts twice.
    view["_range_coverage"] = json::array();
    view["_holding_coverage"] = json::array();
    view["_depth_coverage"] = json::array();

    // Roots: the admitted opportunities, narrowed by the root path.
    std::string sql = engine.sql;
    // The engine's own statement comes first in the text, so its values stay first and later ones
    // are appended behind them. That statement is expected to define the stage context_population.
    std::vector<core::SqlValue> args = engine.args;
    std::string roots = "context_population";
    const json& bucket = member(view, "bucket");
    const json& dimension = member(view, "dimension");
    if (root_bucket && bucket.is_string() && !bucket.get<std::string>().empty() && dimension.is_string()) {
        // The dimension was admitted against the closed research registry.
        sql += ",nav_root_sample_scope AS (SELECT * FROM context_population WHERE \"" + dimension.get<std::string>() +
               "\"=?)";
        args.emplace_back(bucket.get<std::string>());
        roots = "nav_root_sample_scope";
    }
    const json& root_path = stages[0]["path"];
    // This sizing dimension makes the root statement carry a proof stage of its own. The shared
    // proof cannot serve here, because walk_proof needs the hands that this statement is about to
    // return.
    if (path_names(root_path, "size_prior_raises")) {
        sql += lineages_ns::proof_sql(view, roots, lineages_ns::verdicts(engine.db));
    }
    Sql filter = filter_sql(view, roots, root_path, "nav_root_filter", population, true);
    sql += filter.text;
    args.insert(args.end(), filter.args.begin(), filter.args.end());
    if (seeds != nullptr) {
        // Given lineages keep their own cursor and hit; the root path tests
        // their subject decision.
        sql += lineages_ns::inputs_sql("nav_given_seed", "?", "nav_given", "_nav_index") + " SELECT " +
               lineage_columns("s") + " FROM nav_given s WHERE EXISTS(SELECT 1 FROM " + filter.relation +
               " r WHERE r.hand_row_id=s.hand_row_id AND r.player=s.player AND r.event_index=s.subject_event) ORDER "
               "BY s._nav_index";
        // The placeholder for the seeds stands after those of the root filter, so its value goes
        // last.
        args.emplace_back(core::canonical_json(*seeds));
    } else {
    // A fresh lineage has its root, cursor and subject on the same decision and an empty history.
    // The columns are written out by hand and must follow LINEAGE_FIELDS, since read_lineages
    // names them by position.
    sql += " SELECT r.hand_row_id,r.player,r.event_index AS root_event,r.stat_hit+" +
           context_read_guard(view, "r.hand_row_id", "r.player", "r.event_index") +
           " AS root_hit,r.player AS cursor_player,r.event_index AS cursor_event,r.event_index AS subject_event,0 AS "
           "stopped,'[]' AS steps,NULL AS faced_start,NULL AS faced_end,0 AS faced_known,'[]' AS range_witnesses,'[]' "
           "AS holding_witnesses,'[]' AS depth_witnesses FROM " + filter.relation +
           " r ORDER BY r.hand_row_id,r.player,r.event_index";
    }
    json lineages = read_lineages(engine, sql, args);
    // Stored before the root stage's condition filters run, so the root coverage still counts
    // roots that those conditions go on to drop.
    view["_navigation_roots_json"] = core::canonical_json(lineages);
    const core::SqlValue proofs = walk_proof(engine, view, lineages);
    if (const auto* text = std::get_if<std::string>(&proofs)) view["_navigation_proof_json"] = *text;

    // The inspected stage itself still runs. With stage 1 inspected, the loop handles index 1 and
    // breaks at index 2; with stage 0 it breaks at once.
    const int64_t inspected = active_inspection(view).stage;
    lineages = filter_stage(engine, view, stages[0], 0, witnesses, std::move(lineages));
    for (std::size_t index = 1; index < stages.size(); ++index) {
        // An inspection ends the walk at the stage it looks at.
        if (inspected >= 0 && inspected < static_cast<int64_t>(index)) break;
        if (engine.check) engine.check();
        Sql hop = stage_sql(view, stages[index], witnesses);
        // inputs_sql begins with a comma because it normally continues a chain. Here it opens the
        // WITH clause, so substr(1) removes that comma.
        std::string text = "WITH " + lineages_ns::inputs_sql("nav_seed", "?1", "nav_input", "_nav_index").substr(1) +
                           lineages_ns::proof_sql(view, "nav_input", "?2", lineages_ns::verdicts(engine.db)) +
                           hop.text + " SELECT " + lineage_columns("c") + " FROM " + hop.relation +
                           " c ORDER BY c.hand_row_id,c.player,c.root_event";
        // The lineages and the proof take ?1 and ?2. SQLite numbers a bare ? one above the highest
        // number so far, so the hop's own placeholders start at 3 and its values must follow these
        // two. A null proof is bound as well, which keeps the numbering.
        std::vector<core::SqlValue> bound = {core::canonical_json(lineages), proofs};
        bound.insert(bound.end(), hop.args.begin(), hop.args.end());
        lineages = read_lineages(engine, text, bound);
        lineages = filter_stage(engine, view, stages[index], static_cast<int64_t>(index), witnesses,
                                std::move(lineages));
    }
    // Written last, because its presence is what marks the view as prepared. If a statement throws
    // earlier, the next call starts the walk afresh.
    view["_navigation_lineages_json"] = core::canonical_json(lineages);
}

// Must be destroyed on the thread that created it, since the flag it saves and sets belongs to
// that thread.
ProveEveryStatement::ProveEveryStatement() : before_(prove_every_statement) { prove_every_statement = true; }

// Restores the value found at construction instead of clearing the flag, so leaving an inner guard
// does not switch off an outer one.
ProveEveryStatement::~ProveEveryStatement() { prove_every_statement = before_; }

// Turns a prepared view into the stages of the report statement: the stored roots and lineages,
// their proof, and each current decision once as analysis_rows. With options it also tries the
// routes from the final lineages, which shows what a next hop could choose.
Sql compile(const json& view, bool options) {
    const json& roots = member(view, "_navigation_roots_json");
    const json& lineages = member(view, "_navigation_lineages_json");
    if (!roots.is_string() || !lineages.is_string()) throw AnalyticsError("Successive navigation admission is missing");
    Sql out;
    out.text = lineages_ns::inputs_sql("nav_roots_seed", "?", "nav_roots", "_nav_index") +
               lineages_ns::inputs_sql("nav_lineages_seed", "?", "nav_lineages", "_nav_index") +
               lineages_ns::proof_sql(view, "nav_lineages", "?");
    // One value for each bare placeholder above, in text order: roots, lineages, proof. The
    // cohort's values are appended later because its text follows.
    out.args = {roots.get<std::string>(), lineages.get<std::string>(), lineages_ns::walk_proofs(view)};
    // Three lineages that meet in one decision give one row here, so panels and money count that
    // decision once. The counts per root come from joining back to nav_lineages.
    out.text += ",nav_current_keys AS " + m() + "(SELECT DISTINCT hand_row_id,player,subject_event AS event_index,0 "
                "AS stat_hit FROM nav_lineages LIMIT -1)";
    const json& sizing = member(view, "_sizing_dimension");
    // Both branches end in a stage called nav_current_full, so the labelling below does not have
    // to know whether sizing was asked for.
    if (sizing.is_string()) {
        const std::string dimension = sizing.get<std::string>();
        out.text += research().context(view, "nav_current_keys", "nav_current_unsized");
        out.text += decision_sizing::enrich_sql(view, "nav_current_unsized", "nav_current_full", {dimension}, dimension);
    } else {
        out.text += research().context(view, "nav_current_keys", "nav_current_full");
    }
    // Every current decision once, with all eight panel labels.
    const json everything = {{"schema_version", 1}, {"population", "opportunities"}, {"path", json::array()}};
    // The empty path and the population of opportunities narrow nothing; the cohort is used here
    // for its labels, which is why membership_only is false.
    spot_analysis::Sql labelled =
        spot_analysis::cohort_sql_for(view, everything, "nav_current_full", false, "nav_current_filter");
    out.text += labelled.text + ",analysis_rows AS (SELECT * FROM nav_current_filter_rows)";
    out.args.insert(out.args.end(), labelled.args.begin(), labelled.args.end());
    if (options) {
        // The four routes share their inputs.
        out.text += input_sql("nav_lineages", "nav_option_input");
        // The number in nav_option0, nav_option1 and so on is the route's position in ROUTES.
        // aggregate_sql and packet use the same position, so the three must go through the array
        // alike.
        for (std::size_t r = 0; r < ROUTES.size(); ++r) {
            out.text += routed_sql("nav_option_input", "nav_option" + std::to_string(r), ROUTES[r].operation,
                                   ROUTES[r].scope);
        }
    }
    out.relation = "analysis_rows";
    return out;
}

// The aggressor is written just when both its player and its event index are recorded. Otherwise
// the CASE has no matching arm and the member is null.
std::string event_sql(std::string_view alias) {
    const std::string e(alias);
    return "json_object('player'," + e + ".player,'event_index'," + e + ".event_index,'kind'," + e + ".kind,'round'," +
           round_of(e) + ",'amount'," + e + ".amount,'draw_count'," + e + ".draw_count,'aggressor',CASE WHEN " + e +
           ".aggressor IS NOT NULL AND " + e + ".aggressor_event_index IS NOT NULL THEN json_object('player'," + e +
           ".aggressor,'event_index'," + e + ".aggressor_event_index) END)";
}

std::string pointer_sql(std::string_view hand, std::string_view player, std::string_view event) {
    const std::string h(hand);
    // A subquery's value loses its JSON type; json() gives it back. The
    // proof is looked up by the outer hand: correlated to pd the planner
    // scanned nav_proof for every pointer instead of indexing it.
    return "json((SELECT json_object('player',pd.player,'event_index',pd.event_index,'kind',pd.kind,'round'," +
           round_of("pd") + ",'amount',pd.amount,'draw_count',pd.draw_count,'aggressor',CASE WHEN (SELECT known FROM "
           "nav_proof WHERE hand_row_id=" + h + ") IS 1 AND pe.aggressor IS NOT NULL AND pe.aggressor_event_index "
           "IS NOT NULL THEN json_object('player',pe.aggressor,'event_index',pe.aggressor_event_index) END) FROM "
           "decision_facts pd LEFT JOIN line_prefix_events pe ON pe.hand_row_id=pd.hand_row_id AND "
           "pe.event_index=pd.event_index WHERE pd.hand_row_id=" + h + " AND pd.player=" + std::string(player) +
           " AND pd.event_index=" + std::string(event) + "))";
}

// Replaces the compact cursor and subject pairs of a stored step with the full recorded decisions,
// and its event indexes with whole events. from_cursor keeps its compact form. Without proof of
// the hand the event list is empty.
std::string expanded_steps_sql(std::string_view alias) {
    const std::string l(alias);
    const std::string hand = l + ".hand_row_id";
    // Reads one value from the current step: at("cursor.player") becomes
    // json_extract(st.value,'$.cursor.player'). The alias st is fixed, so the result makes sense
    // just inside the json_each at the end of this expression.
    const auto at = [](const char* path) { return "json_extract(st.value,'$." + std::string(path) + "')"; };
    return "json((SELECT json_group_array(json_object('operation'," + at("operation") + ",'scope'," + at("scope") +
           ",'state'," + at("state") + ",'bucket'," + at("bucket") + ",'from_cursor',json(" + at("from_cursor") +
           "),'cursor'," + pointer_sql(hand, at("cursor.player"), at("cursor.event_index")) + ",'subject_anchor'," +
           pointer_sql(hand, at("subject_anchor.player"), at("subject_anchor.event_index")) +
           ",'events',CASE WHEN (SELECT known FROM nav_proof WHERE hand_row_id=" + hand +
           ") IS 1 THEN json((SELECT json_group_array(json(" + event_sql("se") +
           ")) FROM json_each(st.value,'$.events') ev JOIN line_prefix_events se ON se.hand_row_id=" + hand +
           " AND se.event_index=ev.value)) ELSE json_array() END)) FROM json_each(" + l + ".steps) st))";
}

std::string root_witness_sql(const json& view, std::string_view alias, const std::string& prior_line) {
    const std::string l(alias);
    const int64_t schema = member(view, "analysis_selection")["schema_version"].get<int64_t>();
    // prior_line is an SQL expression that yields JSON text, not the text itself. When it is empty
    // the member is left out altogether instead of being null.
    const std::string prior = prior_line.empty() ? std::string() : ",'prior_line_witness',json(" + prior_line + ")";
    std::string out = "json_object('root',json_object('player'," + l + ".player,'event_index'," + l +
                      ".root_event,'stat_hit'," + l + ".root_hit" + prior + "),'cursor'," +
                      pointer_sql(l + ".hand_row_id", l + ".cursor_player", l + ".cursor_event") + ",'subject_anchor'," +
                      pointer_sql(l + ".hand_row_id", l + ".player", l + ".subject_event") + ",'state',CASE WHEN " + l +
                      ".stopped=1 THEN 'stopped' ELSE 'active' END,'steps'," + expanded_steps_sql(l);
    // The object is still open at this point, so each schema can add its witness lists to those of
    // the schemas below it; the return closes it.
    if (schema >= 3) out += ",'range_witnesses',json(" + l + ".range_witnesses)";
    if (schema >= 4) out += ",'holding_witnesses',json(" + l + ".holding_witnesses)";
    if (schema == 5) out += ",'depth_witnesses',json(" + l + ".depth_witnesses)";
    return out + ")";
}

// Joins compile's stages with the ordinary aggregate, which is told that analysis_rows is already
// prepared, and adds the counts that need lineages instead of distinct decisions.
spot_analysis::Aggregate aggregate_sql(const json& view) {
    const Sql compiled = compile(view, true);
    spot_analysis::Aggregate ordinary = spot_analysis::aggregate_sql(view, true);
    spot_analysis::Aggregate out;
    out.args = compiled.args;
    // compile's text stands before the ordinary stages, so its values have to come first too.
    out.args.insert(out.args.end(), ordinary.args.begin(), ordinary.args.end());
    out.stages = compiled.text + ordinary.stages;
    // Two roots of one player in the same hand count as two anchors, one hand and one player-hand.
    // The COALESCE turns the null sum of an empty set into 0.
    out.stages += ",nav_root_coverage AS (SELECT COUNT(*) AS root_anchors,COALESCE(SUM(root_hit),0) AS "
                  "root_hit_anchors,COUNT(DISTINCT hand_row_id) AS hands,COUNT(DISTINCT json_array(hand_row_id,player)) "
                  "AS player_hands FROM nav_roots)";
    // IS and IS NOT treat a missing proof as not known, so known and unavailable add up to
    // root_anchors. This depends on nav_proof having at most one row per hand; a second one would
    // count a lineage twice.
    out.stages += ",nav_selected_coverage AS (SELECT COUNT(*) AS root_anchors,COALESCE(SUM(l.root_hit),0) AS "
                  "root_hit_anchors,COUNT(DISTINCT json_array(l.hand_row_id,l.cursor_player,l.cursor_event)) AS "
                  "cursor_events,COALESCE(SUM(pr.known IS 1),0) AS known_root_anchors,COALESCE(SUM(pr.known IS NOT "
                  "1),0) AS unavailable_root_anchors FROM nav_lineages l LEFT JOIN nav_proof pr ON "
                  "pr.hand_row_id=l.hand_row_id)";
    // Counts lineages by the label of their current decision. Three roots that meet in a decision
    // labelled "call" add 3 to that bucket, where the panel itself counts one decision.
    std::string groups;
    for (const std::string& facet : spot_analysis::active_facets(view)) {
        // The facet ids come from the closed facet registry.
        groups += std::string(groups.empty() ? "" : " UNION ALL ") + "SELECT " + sql_text(facet) + " AS facet,a." +
                  facet + " AS bucket,COUNT(*) AS root_anchors,COALESCE(SUM(l.root_hit),0) AS root_hit_anchors FROM "
                  "nav_lineages l JOIN analysis_rows a ON a.hand_row_id=l.hand_row_id AND a.player=l.player AND "
                  "a.event_index=l.subject_event GROUP BY a." + facet;
    }
    out.stages += ",nav_root_groups AS (" + groups + ")";
    std::string options;
    for (std::size_t r = 0; r < ROUTES.size(); ++r) {
        const std::string o = "nav_option" + std::to_string(r);
        const std::string found = "transition_state='found'";
        // A faced hop leaves the subject's decision where it is, so it yields no new subject
        // decisions and the count is a plain 0.
        const std::string subjects = ROUTES[r].operation == "faced_next"
                                         ? std::string("0")
                                         : "COUNT(DISTINCT CASE WHEN " + found +
                                               " THEN json_array(hand_row_id,player,child_subject) END)";
        // The window functions see the groups before the rank filter does. With nine buckets,
        // ranks 1 to 6 are kept and total_groups still says 9, from which packet works out that
        // the list was cut. Equal counts are ordered by bucket text, so the choice is repeatable.
        out.stages += "," + o + "_ranked AS (SELECT * FROM (SELECT g.*,COUNT(*) OVER () AS total_groups,ROW_NUMBER() "
                      "OVER (ORDER BY g.root_anchors DESC,g.bucket) AS rank FROM (SELECT transition_bucket AS bucket,"
                      "transition_state AS state,COUNT(*) AS root_anchors,COALESCE(SUM(root_hit),0) AS "
                      "root_hit_anchors,COUNT(DISTINCT hand_row_id) AS hands,COUNT(DISTINCT "
                      "json_array(hand_row_id,player)) AS player_hands,COUNT(DISTINCT CASE WHEN " + found +
                      " THEN json_array(hand_row_id,child_player,child_cursor) END) AS child_events," + subjects +
                      " AS child_subject_decisions FROM " + o + " GROUP BY transition_bucket,transition_state) g) "
                      "WHERE rank<=" + std::to_string(spot_analysis::MAX_FACET_GROUPS) + ")";
        options += " UNION ALL SELECT 'nav_option',rank,json_object('route'," + std::to_string(r) +
                   ",'bucket',bucket,'state',state,'root_anchors',root_anchors,'root_hit_anchors',root_hit_anchors,"
                   "'hands',hands,'player_hands',player_hands,'child_events',child_events,'child_subject_decisions',"
                   "child_subject_decisions,'total_groups',total_groups),NULL,NULL,NULL,NULL,NULL FROM " + o + "_ranked";
    }
    // UNION ALL needs the same number of columns in each SELECT. These rows fill kind, ordinal and
    // value and pad the other five of the report's eight columns with nulls.
    const std::string none = ",NULL,NULL,NULL,NULL,NULL";
    out.tail = ordinary.tail +
               " UNION ALL SELECT 'nav_root_coverage',0,json_object('root_anchors',root_anchors,'root_hit_anchors',"
               "root_hit_anchors,'hands',hands,'player_hands',player_hands)" + none +
               " FROM nav_root_coverage UNION ALL SELECT 'nav_selected_coverage',0,json_object('root_anchors',"
               "root_anchors,'root_hit_anchors',root_hit_anchors,'cursor_events',cursor_events,'known_root_anchors',"
               "known_root_anchors,'unavailable_root_anchors',unavailable_root_anchors)" + none +
               " FROM nav_selected_coverage UNION ALL SELECT 'nav_root_group',0,json_object('facet',facet,'bucket',"
               "bucket,'root_anchors',root_anchors,'root_hit_anchors',root_hit_anchors)" + none +
               " FROM nav_root_groups" + options;
    // No value is added to args for this part, so the sizing text must not contain a placeholder
    // of its own.
    if (member(view, "_sizing_dimension").is_string()) {
        const navigation_sizing::Aggregate sizing = navigation_sizing::aggregate_sql(view);
        out.stages += sizing.stages;
        out.tail += sizing.tail;
    }
    return out;
}

namespace {

constexpr std::array<std::string_view, 7> BOUNDARIES = {
    "The original question, causal conditions and hit rate remain fixed. Root lineages and distinct current subject "
    "decisions have separate counts.",
    "All eight panels and remaining cashflow use the latest actual subject decision. Opponent cursors never supply "
    "the subject\u2019s holding or stack.",
    "Faced next describes the recorded same-round opponent continuation before the subject\u2019s next betting "
    "choice; it need not respond directly to the subject\u2019s last aggression.",
    "Next subject action means the first later recorded choice in the selected scope, never a later action selected "
    "because it matched a desired label.",
    "Complete digest-bound recorded choice coverage can prove recorded absence, not room legality or complete "
    "real-room capture. Missing proof remains unavailable.",
    "Current decisions deduplicate converging roots. Root hit bits remain attached only to the original opportunity. "
    "Whole-hand outcomes deduplicate player-hands inside action buckets.",
    "Unknown cards remain unknown. Remaining cashflow includes current and later transfers and excludes earlier "
    "investments; it is descriptive recorded money, never counterfactual EV.",
};

// A missing, null or non-integer member counts as 0.
int64_t count_of(const json& object, const char* key) {
    const json& value = member(object, key);
    return integer_value(value) ? value.get<int64_t>() : 0;
}

// The navigation block: where the walk stands and, while it may go on, the
// four routes with their transition buckets.
json navigation_block(const json& view, const json& selected, std::vector<std::vector<std::pair<int64_t, json>>>& options) {
    const json& stages = member(view, "analysis_selection")["stages"];
    const Inspection inspection = active_inspection(view);
    // Depth is the position of the last stage that ran: three stages give 2, a lone root gives 0,
    // and an inspection gives the stage it looks at.
    const int64_t depth = inspection.stage >= 0 ? inspection.stage : static_cast<int64_t>(stages.size()) - 1;
    const json& via = depth > 0 ? stages[static_cast<std::size_t>(depth)]["via"] : json();
    const json operation = via.is_object() ? via["operation"] : json();
    const bool stop_bucket = via.is_object() && is_stop_bucket(via["bucket"].get<std::string>());
    // Running out of hops is not part of this test. At MAX_HOPS the state stays active, the reason
    // reads hop_limit and the option list below is empty.
    const bool stopped = inspection.stage >= 0 || stop_bucket;
    json reason = nullptr;
    if (inspection.stage >= 0) {
        reason = std::string(inspection.kind);
    } else if (stop_bucket) {
        reason = via["bucket"];
    } else if (depth == MAX_HOPS) {
        reason = "hop_limit";
    }
    // At the root there is no operation, so cursor_role falls through to "subject", which is right
    // because the cursor still stands on the root decision.
    json block = {{"schema_version", 1},
                  {"depth", depth},
                  {"max_hops", MAX_HOPS},
                  {"max_episode_events", MAX_EPISODE},
                  {"subject_basis", "original_root_player"},
                  {"cursor_basis", "last_selected_source_event"},
                  {"context_basis", "last_actual_subject_decision"},
                  {"last_operation", operation},
                  {"cursor_role", stopped ? "unchanged" : operation == "faced_next" ? "opponent" : "subject"},
                  {"state", stopped ? "stopped" : "active"},
                  {"stop_reason", reason},
                  {"continuation_coverage",
                   {{"root_anchors", count_of(selected, "root_anchors")},
                    {"known_root_anchors", count_of(selected, "known_root_anchors")},
                    {"unavailable_root_anchors", count_of(selected, "unavailable_root_anchors")}}}};
    json listed = json::array();
    if (!stopped && depth < MAX_HOPS) {
        for (std::size_t r = 0; r < ROUTES.size(); ++r) {
            auto& rows = options[r];
            // The rows come from a UNION ALL with no ORDER BY, so their order is not given by the
            // statement and the rank restores it.
            std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            int64_t total = 0;
            json groups = json::array();
            for (auto& [rank, group] : rows) {
                // Each group row of a route carries the same total, so the last one read will do.
                // A route without rows keeps a total of 0 and an empty list. The total and the
                // route number are removed because the route entry already says both.
                total = count_of(group, "total_groups");
                group.erase("total_groups");
                group.erase("route");
                group["label"] = group["bucket"];
                groups.push_back(std::move(group));
            }
            listed.push_back({{"operation", ROUTES[r].operation},
                              {"scope", ROUTES[r].scope},
                              {"label", ROUTES[r].label},
                              {"unit", "root_anchors"},
                              {"denominator", count_of(selected, "root_anchors")},
                              {"total_groups", total},
                              {"truncated", total > spot_analysis::MAX_FACET_GROUPS},
                              {"groups", std::move(groups)}});
        }
    }
    block["options"] = std::move(listed);
    return block;
}

}  // namespace

// Lets the ordinary packet read its own rows first and then reads those whose kind begins with
// "nav_". The root counts replace the hit counts of the panels, and the navigation block and
// condition receipts are added at the end.
json packet(const json& view, const std::vector<spot_analysis::Row>& rows) {
    const json& selection = member(view, "analysis_selection");
    json out = spot_analysis::packet(view, rows, true);
    json root_coverage = nullptr;
    json selected = nullptr;
    std::map<std::pair<std::string, std::string>, json> root_groups;
    std::vector<std::vector<std::pair<int64_t, json>>> options(ROUTES.size());
    for (const spot_analysis::Row& row : rows) {
        const auto found = row.find("kind");
        // Rows without a text kind are passed over, as are those of other kinds, which are not
        // errors here.
        const auto* kind = found == row.end() ? nullptr : std::get_if<std::string>(&found->second);
        if (kind == nullptr || kind->rfind("nav_", 0) != 0) continue;
        const auto* text = std::get_if<std::string>(&row.at("value"));
        if (text == nullptr) throw AnalyticsError("The research report rows changed");
        json value = core::parse_strict_json(*text);
        if (*kind == "nav_root_coverage") {
            root_coverage = std::move(value);
        } else if (*kind == "nav_selected_coverage") {
            selected = std::move(value);
        } else if (*kind == "nav_root_group") {
            // A bucket read as null (no label) keys as its JSON text.
            root_groups[{value["facet"].get<std::string>(), value["bucket"].dump()}] = value;
        } else if (*kind == "nav_option") {
            const auto* rank = std::get_if<int64_t>(&row.at("ordinal"));
            const int64_t route = count_of(value, "route");
            // The number is used as an index into options, so it is checked before use.
            if (route < 0 || route >= static_cast<int64_t>(ROUTES.size())) {
                throw AnalyticsError("The research report rows changed");
            }
            options[static_cast<std::size_t>(route)].emplace_back(rank ? *rank : 0, std::move(value));
        }
    }
    // Both come from aggregates without GROUP BY, which return one row even when there are no
    // lineages. If either is missing, the rows were not produced by aggregate_sql.
    if (root_coverage.is_null() || selected.is_null()) {
        throw AnalyticsError("Successive navigation root coverage is missing");
    }
    json& coverage = out["coverage"];
    // compile gives current decisions a placeholder stat_hit of 0, so hit counts taken from them
    // mean nothing. The counts over lineages take their place.
    coverage.erase("hit_anchors");
    for (const char* key : {"root_anchors", "root_hit_anchors", "cursor_events"}) coverage[key] = selected[key];
    for (json& facet : out["facets"]) {
        const std::string id = facet["id"].get<std::string>();
        for (json& group : facet["groups"]) {
            group.erase("hit_anchors");
            // The bucket is looked up in the same dumped form used as the key, so a null bucket
            // and the text "null" stay distinct: one dumps with quotes, the other without.
            const auto hit = root_groups.find({id, group["bucket"].dump()});
            group["root_anchors"] = hit == root_groups.end() ? 0 : count_of(hit->second, "root_anchors");
            group["root_hit_anchors"] = hit == root_groups.end() ? 0 : count_of(hit->second, "root_hit_anchors");
        }
    }
    out["root_coverage"] = root_coverage;
    out["navigation"] = navigation_block(view, selected, options);
    const int64_t schema = selection["schema_version"].get<int64_t>();
    // Below the schema that introduced a condition the packet has no member for it at all. From
    // that schema on the coverage list is present, empty if nothing was recorded, and the
    // inspection is repeated just when the view has one.
    const auto echo = [&](int64_t from, const char* coverage_key, const char* list, const char* inspection) {
        if (schema < from) return;
        out[coverage_key] = view.contains(list) ? view[list] : json::array();
        if (!member(view, inspection).is_null()) out[inspection] = view[inspection];
    };
    echo(3, "size_range_coverage", "_range_coverage", "size_range_inspection");
    echo(4, "holding_condition_coverage", "_holding_coverage", "holding_condition_inspection");
    echo(5, "depth_condition_coverage", "_depth_coverage", "depth_condition_inspection");
    json boundaries = json::array();
    for (const auto text : BOUNDARIES) boundaries.push_back(text);
    // Replaces whatever list the ordinary packet may have set, since its sentences would not cover
    // roots and cursors.
    out["boundaries"] = std::move(boundaries);
    // update overwrites members of the same name, so the selection and its hash written here are
    // the ones the packet ends up with.
    out.update(spot_analysis::context(selection));
    // The report lifts the sizing packet to its own member.
    if (member(view, "_sizing_dimension").is_string()) out["_analysis_sizing"] = navigation_sizing::packet(view, rows, out);
    return out;
}

}  // namespace qm::spot_navigation
