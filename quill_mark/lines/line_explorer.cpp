// The observed choice tree: one chain of SQL stages proves each source
// hand's choice stream, matches the path (bound once as JSON, so its length
// never changes the text) and takes the next choice; two statements read
// coverage and the grouped next choices, and a selection adds its page.

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <numeric>

#include "quill_mark/conditions/analysis_depth.hpp"
#include "quill_mark/conditions/analysis_holding_conditions.hpp"
#include "quill_mark/conditions/analysis_size_ranges.hpp"
#include "quill_mark/conditions/depth_witness.hpp"
#include "quill_mark/conditions/holding_predicate.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/lines/line_explorer.hpp"
#include "quill_mark/statistics/replay_targets.hpp"
#include "quill_mark/prior_lines/prior_wager.hpp"
#include "quill_mark/projections/line_prefix_projection.hpp"
#include "quill_mark/projections/line_stream_verdicts.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "quill_mark/statistics/queries.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/statistics/scope_compiler.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/storage/import/facts.hpp"
#include "quill_mark/storage/recorded_stakes.hpp"

namespace qm::line_explorer {

using core::AnalyticsError;
using core::SqlValue;

namespace {

// Returned unchanged under "boundaries" in every result. The limit of 4096 choices named here is
// the one chain_sql applies to decision_count, so the two have to change together.
const char* const BOUNDARIES[] = {
    "Every path step is the next recorded voluntary choice at the table, in exact chronological order. Forced "
    "payments, deals, shows and payouts are omitted.",
    "One source hand contributes at most one next choice. Selected profile accounts and opponents have separate "
    "frequencies using the same node context; percentages are never averaged across accounts.",
    "Only current digest-bound complete typed choice streams contribute. Pending or unavailable source hands are "
    "counted separately; displayed rates describe the known observed subset.",
    "Draw counts are observed declarations. The prefix contains only choices already made before the next decision; "
    "later draws are not information available to an earlier player.",
    "The path supports the full accepted recorded source, up to 4096 source choices. Observed branches are not a "
    "complete legal-action tree, a strategy recommendation, or EV.",
    "Optional sizing is the exact amount paid at the action divided by the recorded big blind, not raise-to or pot "
    "percentage. Unknown blinds remain unknown.",
};

// The hint goes between AS and the opening bracket of a stage. Stages such as line_proof are read
// from several places in one statement, which is where computing a stage once pays off.
std::string materialized() { return std::string(core::materialized_hint()); }

// Builds a quoted, comma-separated list for an SQL IN test. The labels are quoted as they stand,
// so none of them may contain an apostrophe.
std::string position_list() {
    std::string out;
    for (const auto& label : facts::POSITION_LABELS) {
        if (!out.empty()) out += ",";
        out += "'" + label + "'";
    }
    return out;
}

// Real numbers and text are not converted: they give no value, which paid_bb turns into "unknown".
const std::optional<int64_t> as_integer(const SqlValue& value) {
    if (const auto* number = std::get_if<int64_t>(&value)) return *number;
    return std::nullopt;
}

// SQL NULL, and a value that is neither integer, real nor text, becomes JSON null.
json sql_json(const SqlValue& value) {
    if (const auto* number = std::get_if<int64_t>(&value)) return *number;
    if (const auto* real = std::get_if<double>(&value)) return *real;
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    return nullptr;
}

// The step test of stream row `s` against requested step `q`.
std::string step_test(bool sizes) {
    // The draw columns are compared with IS because they are null for choices other than draws; a
    // plain equals would give NULL there and reject the row. The aliases s and q are fixed, so
    // each statement that uses this text must name its stream row and its requested step that way.
    std::string test =
        "s.actor_position=q.position AND s.round=q.round AND s.choice_draw_round IS q.draw_round AND "
        "s.facing=q.facing AND s.kind=q.kind AND s.choice_draw_count IS q.draw_count AND "
        "(q.cohort='all' OR q.cohort=s.cohort)";
    // Size counts for wagers and calls only, so a fold or a draw passes whatever the step's size
    // holds. The comparison is between texts such as "5/2", and a step that asks for "unknown"
    // matches rows whose blind is not recorded.
    if (sizes) {
        test += " AND (s.kind NOT IN ('bet','raise','call') OR " + std::string(SIZE_FUNCTION) +
                "(s.amount,s.big_blind)=q.size)";
    }
    return test;
}

// The choice columns of line_prefix_events row `e` in a hand of room `room`.
std::string choice_columns(const std::string& room) {
    // These columns define what one choice is, for the path test and the grouping alike. A
    // position outside the known labels becomes UNKNOWN, a null facing bet becomes "unknown"
    // rather than "none", and the draw fields stay null for other kinds. A player counts as
    // selected when room and player together are in line_members. The room argument is an SQL
    // expression, not a value.
    return "coalesce(e.phase,e.betting_round) AS round,CASE WHEN e.position IN (" + position_list() +
           ") THEN e.position ELSE 'UNKNOWN' END AS actor_position,CASE WHEN e.kind='draw' THEN e.draw_round END AS "
           "choice_draw_round,CASE WHEN e.kind='draw' THEN e.draw_count END AS choice_draw_count,CASE WHEN "
           "e.kind='draw' THEN 'draw' WHEN e.facing_bet>0 THEN 'positive' WHEN e.facing_bet=0 THEN 'none' ELSE "
           "'unknown' END AS facing,CASE WHEN EXISTS(SELECT 1 FROM line_members x WHERE x.room=" + room +
           " AND x.player=e.player) THEN 'selected' ELSE 'opponents' END AS cohort";
}

// A left join keeps an event whose player has no participant row; its big blind is then null and
// its size reads "unknown".
const char* const PARTICIPANT_JOIN = " LEFT JOIN participant_facts p ON p.hand_row_id=e.hand_row_id AND p.player=e.player";

// The wide stream columns the condition stages from schema 2 measure.
std::string wide_columns(const std::string& room) {
    // The text ends in a comma, so the caller has to add at least one more column. The two
    // constant flags can be 1 because both users of this text read events of hands in proof_state
    // 'known' only.
    return "e.*," + room + " AS room,p.big_blind AS big_blind,p.betting AS betting,p.currency AS currency,"
           "p.unit_scale AS unit_scale,1 AS _range_choice_known,1 AS _range_target_available,"
           "coalesce(e.phase,e.betting_round) AS decision_round,";
}

// Reference road: the first path-length + 1 events of every known hand.
std::string prefix_stream(int version) {
    // The LIMIT takes one bound value, path length plus one, which chain_sql adds only for this
    // road. A path of 3 steps thus reads 4 events per hand, numbered from 1 as in the walk. From
    // schema 2 the stage is named line_stream_raw, because condition_stages builds line_stream
    // from it.
    const std::string name = version >= 2 ? "line_stream_raw" : "line_stream";
    return "," + name + " AS " + materialized() + "(SELECT " + wide_columns("k.room") +
           "row_number() OVER (PARTITION BY e.hand_row_id ORDER BY e.event_index) AS ordinal," +
           choice_columns("k.room") +
           " FROM line_proof k JOIN line_prefix_events e ON e.hand_row_id=k.hand_row_id AND e.event_index IN (SELECT "
           "f.event_index FROM line_prefix_events f WHERE f.hand_row_id=k.hand_row_id ORDER BY f.event_index LIMIT ?)" +
           PARTICIPANT_JOIN + " WHERE k.proof_state='known')";
}

// The walk: a hand's next event is fetched only while its choices so far
// pass the path's action tests, so hands that left the path early cost
// nothing more. The conditions of a step are tested later, on the rows the
// walk kept; a row it drops is one no condition could reach, so every
// stage downstream sees the same reached rows as over the whole prefix.
// The queue is taken in hand order, so a hand is walked to its end before
// the next: its stream and participant pages are read while still cached,
// not once per step across every hand. The joins are written CROSS so the
// step test runs before the next event is searched: left to itself the
// planner searches it first, for every hand, on the path or not.
std::string walked_stream(int version, bool sizes, bool stream_indexes, bool conditioned) {
    // Where conditions are named, the stream rows take their big blind from
    // the second read, so the walk needs it only for a sized step test.
    const bool blind = version < 2 || sizes || !conditioned;
    // Without this join the alias p does not exist, so the column list below has to put NULL where
    // the big blind would stand.
    const std::string participant = blind ? PARTICIPANT_JOIN : "";
    // The order must follow the line_walk column list after hand, room and ordinal, because a
    // recursive stage matches its columns by position.
    const auto narrow = [blind](const std::string& room) {
        return "e.event_index,e.player,e.kind,e.amount,e.pot_before,e.stack_before,e.source_order," +
               std::string(blind ? "p.big_blind," : "NULL,") + choice_columns(room);
    };
    // Every column the walk reads of an event is in the proof's entries.
    const std::string events =
        stream_indexes ? "line_prefix_events e INDEXED BY line_stream_proof" : "line_prefix_events e";
    // The first arm takes each known hand's lowest event as ordinal 1. The second arm fetches the
    // following event only when the current row passes the step with the same ordinal. With a
    // two-step path, row 2 needs step 1 to pass and row 3 needs step 2; there is no step 3 to
    // join, so the walk ends with at most path length plus one rows. An empty path leaves just the
    // first event.
    std::string out =
        ",line_walk(hand_row_id,room,ordinal,event_index,player,kind,amount,pot_before,stack_before,source_order,"
        "big_blind,round,actor_position,choice_draw_round,choice_draw_count,facing,cohort) AS (SELECT k.hand_row_id,"
        "k.room,1," + narrow("k.room") + " FROM line_proof k JOIN " + events + " ON e.hand_row_id=k.hand_row_id "
        "AND e.event_index=(SELECT min(f.event_index) FROM line_prefix_events f WHERE f.hand_row_id=k.hand_row_id)" +
        participant + " WHERE k.proof_state='known' UNION ALL SELECT s.hand_row_id,s.room,s.ordinal+1," +
        narrow("s.room") + " FROM line_walk s CROSS JOIN line_requested q ON q.ordinal=s.ordinal CROSS JOIN " + events +
        " ON e.hand_row_id=s.hand_row_id AND e.event_index=(SELECT min(f.event_index) FROM line_prefix_events f WHERE "
        "f.hand_row_id=s.hand_row_id AND f.event_index>s.event_index)" + participant + " WHERE " +
        step_test(sizes) + " ORDER BY 1)";
    // Schema 1 has no condition stages, so the walk itself has to carry the name line_stream that
    // the later stages read.
    if (version < 2) return out + ",line_stream AS " + materialized() + "(SELECT * FROM line_walk)";
    // Without conditions nothing reads more of a row than the walk holds.
    if (!conditioned) return out + ",line_stream_raw AS " + materialized() + "(SELECT * FROM line_walk)";
    // Nothing the conditions measure is in the walk: their rows are read
    // again, for the walked events only.
    const char* derived[] = {"round", "ordinal", "actor_position", "choice_draw_round", "choice_draw_count", "facing",
                             "cohort"};
    // The second read brings the full event and participant columns, while the columns listed in
    // derived are copied from the walk. The ordinal in particular exists nowhere else, since the
    // walk assigned it.
    out += ",line_stream_raw AS " + materialized() + "(SELECT " + wide_columns("w.room");
    // wide_columns already ends in a comma, so the first name gets none. The test compares
    // pointers, not text, which works because column is read from that same array.
    for (const char* column : derived) out += std::string(column == derived[0] ? "" : ",") + "w." + column;
    return out + " FROM line_walk w JOIN line_prefix_events e ON e.hand_row_id=w.hand_row_id AND "
                 "e.event_index=w.event_index" + PARTICIPANT_JOIN + ")";
}

// Every condition of one kind named by the path and the selection, each
// once, in first-seen order.
json union_of(const json& path, const json& selection, const char* member) {
    // Canonical text serves as the identity, so two conditions that differ only in key order count
    // as one. A null selection, or a step without this member, adds nothing.
    json out = json::array();
    std::set<std::string> seen;
    const auto add = [&](const json& owner) {
        if (!owner.is_object() || !owner.contains(member)) return;
        for (const json& item : owner[member]) {
            if (seen.insert(core::canonical_json(item)).second) out.push_back(item);
        }
    };
    for (const json& step : path) add(step);
    add(selection);
    return out;
}

// From schema 2 the raw stream gains, stage by stage, the size-range
// measurements, then (schema 3 on) the holding envelope, then (schema 4)
// the depth envelope; a kind nobody names passes the rows through.
std::string condition_stages(int version, const json& path, const json& selection, const json& ready) {
    // The last stage of each schema must be called line_stream, because line_checked and line_next
    // read that name. Schema 2 goes from raw straight to line_stream, schema 3 passes through
    // line_stream_sized, and schema 4 also through line_stream_holding.
    if (version < 2) return {};
    const std::string m = materialized();
    std::string out;
    const std::string sized = version == 2 ? "line_stream" : "line_stream_sized";
    std::set<std::string> dimensions;
    // Just the distinct sizing dimensions are passed on, so two ranges over the same dimension
    // cause one measurement.
    for (const json& range : union_of(path, selection, "size_ranges")) {
        dimensions.insert(range["dimension"].get<std::string>());
    }
    // The pass-through branch still adds the measurement column, as NULL, so that later SQL can
    // name it whether or not a range was requested. The holding and depth stages below do the same
    // with their envelopes.
    out += dimensions.empty()
               ? "," + sized + " AS " + m + "(SELECT *,NULL AS _range_measurements FROM line_stream_raw)"
               : analysis_size_ranges::tree_measurements_sql(json::object(), "line_stream_raw", sized, dimensions);
    if (version < 3) return out;
    const std::string held = version == 3 ? "line_stream" : "line_stream_holding";
    out += union_of(path, selection, "holding_conditions").empty()
               ? "," + held + " AS " + m + "(SELECT *,NULL AS _holding_envelope FROM " + sized + ")"
               : analysis_holding_conditions::tree_context_sql(sized, held, ready.value("holding", false));
    if (version < 4) return out;
    const json depths = union_of(path, selection, "depth_conditions");
    out += depths.empty() ? ",line_stream AS " + m + "(SELECT *,NULL AS _depth_envelope FROM " + held + ")"
                          : depth_witness::tree_context_sql(held, "line_stream", depths, ready.value("depth", json()));
    return out;
}

// A label missing from the list gets the list's length as its rank and so sorts behind all listed
// positions. kind_rank treats an unlisted kind the same way.
int position_rank(const std::string& label) {
    const auto found = std::find(facts::POSITION_LABELS.begin(), facts::POSITION_LABELS.end(), label);
    return static_cast<int>(found - facts::POSITION_LABELS.begin());
}

int kind_rank(const json& kind) {
    const auto found = std::find(KINDS.begin(), KINDS.end(), kind.get_ref<const std::string&>());
    return static_cast<int>(found - KINDS.begin());
}

// Lets nullable numbers take part in the sort tuples of read_tree; get would throw on null.
// or_empty does this for texts.
int64_t or_zero(const json& value) { return value.is_null() ? 0 : value.get<int64_t>(); }

std::string or_empty(const json& value) { return value.is_null() ? std::string() : value.get<std::string>(); }

// A percentage rounded to six decimals: 1 of 3 gives 33.333333. A total of zero gives null,
// because a cohort without choices at a node has no rate, which is different from a rate of 0.
json frequency(int64_t count, int64_t total) {
    if (total == 0) return nullptr;
    return std::round(100.0 * static_cast<double>(count) / static_cast<double>(total) * 1e6) / 1e6;
}

json cohort_counts() { return {{"all", 0}, {"selected", 0}, {"opponents", 0}}; }

// Runs one statement and calls source.check, when it is set, before preparing and after each row,
// so that a long read keeps handing control back to the caller. Binds are numbered from 1 in the
// order of the vector. The source is held by reference and has to outlive the Run.
struct Run {
    const Source& source;
    core::Statement statement;
    Run(const Source& from, const std::string& sql, const std::vector<SqlValue>& binds) : source(from) {
        if (source.check) source.check();
        statement = source.db.prepare(sql);
        for (std::size_t i = 0; i < binds.size(); ++i) statement.bind(static_cast<int>(i) + 1, binds[i]);
    }
    bool step() {
        const bool row = statement.step();
        if (row && source.check) source.check();
        return row;
    }
};

}  // namespace

// Gives the amount in big blinds as an exact fraction in lowest terms, so equal sizes have equal
// text across stakes: 250 at a blind of 100 and 500 at 200 both give "5/2". Zero is divided by the
// blind and gives "0/1". A missing or non-integer value, a negative amount or a blind below 1
// gives "unknown".
std::string paid_bb(const SqlValue& amount, const SqlValue& big_blind) {
    const auto paid = as_integer(amount);
    const auto blind = as_integer(big_blind);
    if (!paid || !blind || *paid < 0 || *blind < 1) return "unknown";
    const int64_t divisor = *paid == 0 ? *blind : std::gcd(*paid, *blind);
    return std::to_string(*paid / divisor) + "/" + std::to_string(*blind / divisor);
}

std::string key(const json& value) { return core::canonical_json(value); }

// Has to run on the connection before a statement that names these functions is prepared, since
// SQLite resolves function names at that point; detail calls it ahead of building the chain.
void register_functions(core::Connection& db, int version) {
    db.create_function(SIZE_FUNCTION, 2, [](const std::vector<SqlValue>& args) -> SqlValue {
        return paid_bb(args[0], args[1]);
    });
    if (version < 2) return;
    db.create_function(SIZE_RANGES_FUNCTION, 2, [](const std::vector<SqlValue>& args) -> SqlValue {
        const auto* ranges = std::get_if<std::string>(&args[0]);
        const auto* measured = std::get_if<std::string>(&args[1]);
        // A null here means that a range was tested on a row that was never measured. Throwing
        // keeps that from being counted as an ordinary state.
        if (ranges == nullptr || measured == nullptr) {
            throw AnalyticsError("Line size-range measurements lack the range's sizing quantity");
        }
        // The constructor wraps both texts as JSON strings and does not parse them, so tree_state
        // receives the list as text here but as an array from ConditionKind::state.
        return analysis_size_ranges::tree_state(json(*ranges), json(*measured));
    });
}

// Both indexes have to exist, hence the comparison with 2. chain_sql names them with INDEXED BY,
// and SQLite refuses to prepare a statement whose named index is missing.
bool has_stream_indexes(core::Connection& db) {
    return db.query_int64("SELECT count(*) FROM sqlite_schema WHERE type='index' AND name IN ('line_stream_proof',"
                          "'line_stream_faults') AND tbl_name='line_prefix_events'") == 2;
}

json condition_union(const json& path, const json& selection, const char* member) {
    return union_of(path, selection, member);
}

// Keeps the parts that say which line and which choice is meant. Population, filters, limit,
// offset and inspections are left out, so turning a page does not alter the hashes built from this
// object. The holding and depth conditions are added only for schemas that have them.
json semantic(const json& body) {
    const int version = body["schema_version"].get<int>();
    const json& selection = body["selection"];
    json semantic_selection = nullptr;
    if (!selection.is_null()) {
        semantic_selection = {{"context", selection["context"]},
                              {"action", selection["action"]},
                              {"cohort", selection["cohort"]},
                              {"size_ranges", selection["size_ranges"]}};
        if (version >= 3) semantic_selection["holding_conditions"] = selection["holding_conditions"];
        if (version == 4) semantic_selection["depth_conditions"] = selection["depth_conditions"];
    }
    json out = {{"schema_version", version}, {"path", body["path"]}, {"selection", semantic_selection}};
    if (version == 4) out["depth_contract"] = body["depth_contract"];
    return out;
}

// Ties the stakes revision to the hash of the path and selection, so the context changes when
// either does. holding_context does the same with the generation of the holding projection.
json sizing_context(const json& body, int64_t revision) {
    return {{"schema_version", 1},
            {"dimension", nullptr},
            {"stakes_revision", revision},
            {"selection_hash", hud_manifest::canonical_hash(semantic(body))}};
}

json holding_context(const json& body, const std::string& generation) {
    return {{"schema_version", 1},
            {"contract", holding_predicates::contract_pin()},
            {"projection_generation", generation},
            {"selection_hash", hud_manifest::canonical_hash(semantic(body))}};
}

// The order matters twice. The position in this array is the index into the evaluated flags and
// the envelope arrays used for sample pages, and the ascending schema numbers let loops stop at
// the first kind above the request's version. The depth entry names two different SQL functions
// where the others repeat one. The array is static, so pointers to its entries stay valid.
const std::array<ConditionKind, 3>& condition_kinds() {
    static const std::array<ConditionKind, 3> kinds = {{
        {2, "size_ranges", "_range_measurements", SIZE_RANGES_FUNCTION, SIZE_RANGES_FUNCTION, "line_range_inputs",
         "range_state", "size_range_coverage", "size_range_inspection", "line_explorer_size_ranges"},
        {3, "holding_conditions", "_holding_envelope", analysis_holding_conditions::TREE_FUNCTION,
         analysis_holding_conditions::TREE_FUNCTION, "line_holding_inputs", "holding_state",
         "holding_condition_coverage", "holding_condition_inspection", "line_explorer_holding_conditions"},
        {4, "depth_conditions", "_depth_envelope", depth_witness::TREE_FUNCTION, depth_witness::TREE_COVERAGE_FUNCTION,
         "line_depth_inputs", "depth_state", "depth_condition_coverage", "depth_condition_inspection",
         "line_explorer_depth_conditions"},
    }};
    return kinds;
}

// stage is the zero-based path index, or the path length for the selection itself. states holds
// one entry per counted hand, with repeats, not one per distinct state.
json ConditionKind::coverage(int64_t stage, const json& list, const std::vector<std::string>& states) const {
    if (schema == 2) return analysis_size_ranges::coverage(stage, list, states);
    if (schema == 3) return analysis_holding_conditions::coverage(stage, list, states);
    return depth_witness::coverage(stage, list, json(states));
}

// A missing envelope is passed on as JSON null and a present one as a JSON string, leaving the
// parsing to the condition's own module.
json ConditionKind::witnesses(const json& list, const std::optional<std::string>& envelope) const {
    const json read = envelope ? json(*envelope) : json(nullptr);
    if (schema == 2) return analysis_size_ranges::tree_witnesses(list, read);
    if (schema == 3) return analysis_holding_conditions::tree_witnesses(list, read);
    return depth_witness::tree_witnesses(list, read);
}

// The holding state is combined from the same witnesses that witnesses() returns, so the state and
// the displayed measurements come from one evaluation rule.
std::string ConditionKind::state(const json& list, const std::optional<std::string>& envelope) const {
    const json read = envelope ? json(*envelope) : json(nullptr);
    if (schema == 2) return analysis_size_ranges::tree_state(list, read);
    if (schema == 3) return analysis_holding_conditions::combined(analysis_holding_conditions::tree_witnesses(list, read));
    return depth_witness::tree_coverage_state(list, read);
}

// Gives a function for testing many rows against one list. For the holding and depth kinds, the
// list is read once and the reader reused, where state() hands the list over again for each row.
std::function<std::string(const std::optional<std::string>&)> ConditionKind::state_reader(const json& list) const {
    const auto text = [](const std::optional<std::string>& envelope) { return envelope ? &*envelope : nullptr; };
    // Readers are made on the first row, as the per-row road would first
    // read the list there.
    if (schema == 3) {
        // std::function needs a copyable target and a unique_ptr is not copyable, so the holder is
        // shared; copies of the returned function use the same reader.
        auto reader = std::make_shared<std::unique_ptr<analysis_holding_conditions::TreeReader>>();
        return [list, reader, text](const std::optional<std::string>& envelope) {
            if (!*reader) *reader = std::make_unique<analysis_holding_conditions::TreeReader>(list);
            return (*reader)->state(text(envelope));
        };
    }
    if (schema == 4) {
        auto reader = std::make_shared<std::unique_ptr<depth_witness::EnvelopeReader>>();
        return [list, reader, text](const std::optional<std::string>& envelope) {
            if (!*reader) {
                *reader = std::make_unique<depth_witness::EnvelopeReader>(
                    depth_witness::normalize(list.is_string() ? depth_witness::decode(list) : list, true));
            }
            return depth_witness::coverage_state((*reader)->decide(text(envelope)));
        };
    }
    // Size ranges have no reader and go through state() for each row. The lambda keeps a pointer
    // to this kind, which therefore has to outlive it, as the static entries of condition_kinds
    // do.
    return [this, list](const std::optional<std::string>& envelope) { return state(list, envelope); };
}

// The context describes the decision point, and the action repeats those fields and adds what was
// chosen, so an action's key also fixes its node. Columns are looked up by name through the
// callback, which keeps this function independent of a statement's column order.
std::pair<json, json> descriptor(const std::function<SqlValue(std::string_view)>& column, bool sizes) {
    json context = {{"position", sql_json(column("actor_position"))},
                    {"round", sql_json(column("round"))},
                    {"draw_round", sql_json(column("choice_draw_round"))},
                    {"facing", sql_json(column("facing"))}};
    json action = context;
    const json kind = sql_json(column("kind"));
    action["kind"] = kind;
    action["draw_count"] = sql_json(column("choice_draw_count"));
    // A null size means that size does not apply, either because sizes are off or because the kind
    // is no wager or call. "unknown" means that it applies but could not be computed.
    const bool sized = sizes && (kind == "bet" || kind == "call" || kind == "raise");
    action["size"] = sized ? json(paid_bb(column("amount"), column("big_blind"))) : json(nullptr);
    return {std::move(context), std::move(action)};
}

// An account gives exactly one pair and leaves alias unset. An alias is resolved at the revision
// named in the request, and its record is kept because detail returns it as a publication guard.
Members members(core::Connection& db, const json& population) {
    Members out;
    if (population.value("kind", json()) == "account") {
        out.pairs.push_back({{"room", population["room"]}, {"player", population["player"]}});
        return out;
    }
    const auto resolved =
        alias_scope::resolve_alias(db, population["id"], "report", nullptr, nullptr, population["revision"]);
    for (const json& member : resolved.members) {
        out.pairs.push_back({{"room", member["room"]}, {"player", member["player"]}});
    }
    out.alias = resolved.alias;
    return out;
}

// Builds the shared WITH text and its binds; readers append further stages, a SELECT and their own
// binds. The order is scope, proof, members, requested steps, stream, step checks, matched hands
// and next choice. In the proof, a hand without a projection row is 'pending'. A wrong state,
// digest or format, more than 4096 decisions or disagreeing rows make it 'unavailable'. IS NOT
// makes a null digest or format count as different instead of giving NULL.
Chain chain_sql(const json& filters, const json& members, const json& path, bool sizes, int version,
                const json& selection, const json& ready, bool walk, bool stream_indexes, bool verdicts) {
    scope_compiler::ScopeOptions options;
    options.identities = members;
    options.projection = std::set<std::string>{"net", "room", "player", "timestamp", "hand_row_id"};
    const auto scope = scope_compiler::compile_scope(filters, options);
    const std::string m = materialized();
    // The same test that the walk uses to continue, repeated on the stored rows, so both roads
    // judge a step by one rule and rows from the prefix road are filtered as well.
    const std::string action_pass = "(" + step_test(sizes) + ")";
    // The CASE keeps the function away from steps without ranges and rows whose action failed.
    // This matters because the function throws when measurements are missing. An empty list is
    // recognised by its text '[]', which is also what line_requested puts in place of an absent
    // list.
    const std::string range_state =
        version >= 2 ? "CASE WHEN q.size_ranges<>'[]' AND " + action_pass + " THEN " + SIZE_RANGES_FUNCTION +
                           "(q.size_ranges,s._range_measurements) END"
                     : std::string("NULL");
    // Each kind is tested only where the earlier ones passed.
    const std::string holding_state =
        version >= 3 ? "CASE WHEN c0.holding_conditions<>'[]' AND c0.range_pass THEN " +
                           std::string(analysis_holding_conditions::TREE_FUNCTION) +
                           "(c0.holding_conditions,c0._holding_envelope) END"
                     : std::string("NULL");
    // holding_pass already includes range_pass and action_pass, so the depth function runs only on
    // rows that passed the three earlier tests.
    const std::string depth_state =
        version == 4 ? "CASE WHEN c2.depth_conditions<>'[]' AND c2.holding_pass THEN " +
                           std::string(depth_witness::TREE_COVERAGE_FUNCTION) +
                           "(c2.depth_conditions,c2._depth_envelope) END"
                     : std::string("NULL");
    // The hands' room, status and digest come from a narrow read index: the
    // wide row keeps the digest behind the canonical texts, so reading it
    // there walks every hand's overflow pages. The row-by-row proof walks
    // the stream in event order, so each next decision row is the neighbour
    // of the last rather than a fresh search (the planner's own pick,
    // `line_prefix_actor`, visits them by player), from the entries holding
    // every compared field where the file has them. Rows that are no
    // readable choice are one search per hand in their (empty) read index,
    // not a test of every event.
    const std::string proof_events = stream_indexes ? "line_stream_proof" : "sqlite_autoindex_line_prefix_events_1";
    // Tells the walk whether the wide event columns are needed. The selection counts as well as
    // the path, because its conditions are measured on the next choice, which comes from the same
    // stream.
    const bool conditioned = std::any_of(condition_kinds().begin(), condition_kinds().end(), [&](const ConditionKind& kind) {
        return kind.schema <= version && !union_of(path, selection, kind.member).empty();
    });
    const line_stream_verdicts::Reads reads{
        "line_prefix_events e INDEXED BY " + proof_events,
        stream_indexes ? "line_prefix_events e INDEXED BY line_stream_faults" : "line_prefix_events e"};
    // A hand's kept verdict stands for the comparison of its rows; a hand
    // without one is compared row by row.
    const std::string disagree =
        verdicts ? line_stream_verdicts::disagree("c.hand_row_id", "l.decision_count", "v", reads)
                 : line_stream_verdicts::rows_disagree("c.hand_row_id", "l.decision_count", reads);
    // line_hits counts the passed steps of a hand, and line_matched keeps the known hands whose
    // count equals the number of requested steps. With an empty path both sides are 0, so every
    // known hand matches and line_next holds its first choice. A hand that passed 2 of 3 steps has
    // 2 hits and drops out.
    Chain chain;
    chain.sql = scope.sql;
    // Grouping by hand makes a hand count once even when several selected accounts took part in
    // it; it then carries the latest timestamp. The stage reads eligible, which has to be defined
    // by the scope text placed before it.
    chain.sql +=
        ",line_scope AS " + m +
        "(SELECT g.hand_row_id,max(g.timestamp) AS timestamp FROM eligible g JOIN hands h INDEXED BY "
        "hands_context_scope ON h.id=g.hand_row_id "
        "WHERE h.status='complete' GROUP BY g.hand_row_id)"
        ",line_proof AS " + m +
        "(SELECT c.hand_row_id,c.timestamp,h.room AS room,CASE WHEN l.hand_row_id IS NULL THEN 'pending' "
        "WHEN l.state<>'known' OR l.source_digest IS NOT h.digest OR l.format_version IS NOT 1 OR "
        "l.research_format IS NOT 3 OR l.decision_count>4096 OR " + disagree + " THEN 'unavailable' "
        "ELSE 'known' END AS proof_state FROM line_scope c JOIN hands h INDEXED BY hands_context_scope ON "
        "h.id=c.hand_row_id "
        "LEFT JOIN line_prefix_hands l ON l.hand_row_id=c.hand_row_id" +
        (verdicts ? " LEFT JOIN line_stream_verdicts v ON v.hand_row_id=c.hand_row_id" : "") + ")"
        ",line_members AS " + m +
        "(SELECT json_extract(value,'$.room') AS room,json_extract(value,'$.player') AS player FROM json_each(?))"
        ",line_requested AS " + m +
        "(SELECT CAST(j.key AS INTEGER)+1 AS ordinal,j.value AS value,json_extract(j.value,'$.action.position') AS "
        "position,json_extract(j.value,'$.action.round') AS round,json_extract(j.value,'$.action.draw_round') AS "
        "draw_round,json_extract(j.value,'$.action.facing') AS facing,json_extract(j.value,'$.action.kind') AS "
        "kind,json_extract(j.value,'$.action.draw_count') AS draw_count,json_extract(j.value,'$.action.size') AS "
        "size,json_extract(j.value,'$.cohort') AS cohort,coalesce(json_extract(j.value,'$.size_ranges'),'[]') AS "
        "size_ranges,coalesce(json_extract(j.value,'$.holding_conditions'),'[]') AS holding_conditions,"
        "coalesce(json_extract(j.value,'$.depth_conditions'),'[]') AS depth_conditions FROM json_each(?) j)" +
        (walk ? walked_stream(version, sizes, stream_indexes, conditioned) : prefix_stream(version))
        + condition_stages(version, path, selection, ready) +
        ",line_checked AS " + m +
        "(SELECT c3.*,c3.holding_pass AND (c3.depth_conditions='[]' OR c3.depth_state IS 'match') AS step_pass FROM "
        "(SELECT c2.*," + depth_state + " AS depth_state FROM (SELECT c1.*,c1.range_pass AND "
        "(c1.holding_conditions='[]' OR c1.holding_state IS 'match') AS holding_pass FROM (SELECT c0.*," +
        holding_state + " AS holding_state FROM (SELECT c.*,c.action_pass AND (c.size_ranges='[]' OR c.range_state "
        "IS 'match') AS range_pass FROM (SELECT s.hand_row_id,s.ordinal,q.size_ranges,q.holding_conditions,"
        "q.depth_conditions," + std::string(version >= 3 ? "s._holding_envelope" : "NULL") +
        " AS _holding_envelope," + std::string(version == 4 ? "s._depth_envelope" : "NULL") +
        " AS _depth_envelope," + action_pass + " AS action_pass," + range_state +
        " AS range_state FROM line_stream s JOIN line_requested q ON q.ordinal=s.ordinal) c) c0) c1) c2) c3)"
        ",line_hits AS " + m +
        "(SELECT hand_row_id,count(*) AS hits FROM line_checked WHERE step_pass GROUP BY hand_row_id)"
        ",line_matched AS " + m +
        "(SELECT k.hand_row_id,k.timestamp FROM line_proof k LEFT JOIN line_hits x ON x.hand_row_id=k.hand_row_id "
        "WHERE k.proof_state='known' AND coalesce(x.hits,0)=(SELECT count(*) FROM line_requested))"
        ",line_next AS " + m +
        "(SELECT s.*,m.timestamp AS timestamp FROM line_matched m JOIN line_stream s ON "
        "s.hand_row_id=m.hand_row_id AND s.ordinal=?)";
    // The running sum counts the steps passed before the current one. At ordinal 3 it has to be 2;
    // a hand that failed step 1 reaches 1 at most and is left out. At ordinal 1 there are no
    // earlier rows, and coalesce turns the null sum into the required 0.
    if (version >= 2) {
        // A step's condition state counts only where the hand reached it:
        // its earlier kinds pass and every earlier step passed whole.
        chain.sql += ",line_reached AS " + m +
                     "(SELECT c.*,coalesce(sum(c.step_pass) OVER (PARTITION BY c.hand_row_id ORDER BY c.ordinal ROWS "
                     "BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING),0)=c.ordinal-1 AS reached FROM line_checked c)"
                     ",line_range_inputs AS (SELECT hand_row_id,ordinal,range_state FROM line_reached WHERE reached AND "
                     "action_pass AND size_ranges<>'[]')";
        // A kind's inputs take only rows that passed the kinds before it, so a hand rejected by
        // its size range does not also appear in the holding coverage. A step without ranges has
        // range_pass equal to its action_pass and is not held back. path_coverage reads these
        // stages through the names in condition_kinds.
        if (version >= 3) {
            chain.sql += ",line_holding_inputs AS (SELECT hand_row_id,ordinal,holding_state FROM line_reached WHERE "
                         "reached AND range_pass AND holding_conditions<>'[]')";
        }
        if (version == 4) {
            chain.sql += ",line_depth_inputs AS (SELECT hand_row_id,ordinal,depth_state FROM line_reached WHERE "
                         "reached AND holding_pass AND depth_conditions<>'[]')";
        }
    }
    // Placeholders are filled in the order they appear in the text: scope values, members, path,
    // the optional prefix limit and the next ordinal. A new placeholder in a stage needs its bind
    // at the matching place here.
    chain.binds = scope.values;
    chain.binds.emplace_back(core::canonical_json(members));
    chain.binds.emplace_back(core::canonical_json(path));
    // Only the path's ordinals and the next one are ever read: the stream
    // stops there, so a short path never reads whole hands.
    if (!walk) chain.binds.emplace_back(static_cast<int64_t>(path.size()) + 1);
    // Ordinals start at 1, so after a path of 3 steps the next choice is ordinal 4.
    chain.binds.emplace_back(static_cast<int64_t>(path.size()) + 1);
    return chain;
}

namespace {

struct Tree {
    json coverage;
    json nodes = json::array();
};

// The arms of a UNION ALL need equally many columns, so each arm is filled up to FOLD_WIDTH. The
// coverage row uses 8 columns itself and a grouped choice 11.
std::string nulls(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += ",NULL";
    return out;
}

// The first result column tells the parts apart: 0 is coverage, 1 a grouped choice, and other
// numbers go to the fold's row callback. Without sizes, amount and blind are selected as NULL, so
// choices that differ only in money fall into one group.
Tree read_tree(const Source& source, const Chain& chain, bool sizes, const Fold* fold = nullptr) {
    Tree tree;
    // One statement: the coverage row first (part 0), then the grouped next
    // choices (part 1), then what a caller folded in.
    const std::string sized = sizes ? "amount,big_blind" : "NULL,NULL";
    // The fold's stages and selects follow the chain in the text, so its binds follow the chain's.
    std::vector<SqlValue> binds = chain.binds;
    if (fold != nullptr) binds.insert(binds.end(), fold->binds.begin(), fold->binds.end());
    Run run(source,
            chain.sql + (fold != nullptr ? fold->stages : std::string()) +
                " SELECT 0,(SELECT count(*) FROM line_proof),(SELECT count(*) FROM line_proof WHERE "
                "proof_state='known'),(SELECT count(*) FROM line_proof WHERE proof_state='unavailable'),(SELECT "
                "count(*) FROM line_proof WHERE proof_state='pending'),(SELECT count(*) FROM line_matched),(SELECT "
                "count(*) FROM line_next),(SELECT count(*) FROM line_matched m WHERE NOT EXISTS(SELECT 1 FROM line_next "
                "n WHERE n.hand_row_id=m.hand_row_id))" + nulls(FOLD_WIDTH - 8) + " UNION ALL SELECT * FROM "
                "(SELECT 1,actor_position,round,choice_draw_round,facing,kind,choice_draw_count," + sized +
                ",cohort,count(*)" + nulls(FOLD_WIDTH - 11) + " FROM line_next GROUP BY 2,3,4,5,6,7,8,9,10)" +
                (fold != nullptr ? fold->selects : std::string()),
            binds);
    // The coverage arm has no GROUP BY or WHERE and gives one row even for an empty scope, so a
    // missing first row is an error and not an empty result.
    if (!run.step() || run.statement.column_int64(0) != 0) {
        throw AnalyticsError("The line explorer coverage could not be read");
    }
    // The names follow the subqueries of the coverage row, columns 1 to 7. The stream has one row
    // per hand and ordinal, so matched hands split into next_hands and terminal_hands, the latter
    // being those whose recorded choices end with the path.
    const char* names[] = {"source_hands",  "known_hands", "unavailable_hands", "pending_hands",
                           "matched_hands", "next_hands",  "terminal_hands"};
    tree.coverage = json::object();
    for (int i = 0; i < 7; ++i) tree.coverage[names[i]] = run.statement.column_int64(i + 1);
    // Column numbers in the part 1 rows. They have to move together with the SELECT list above;
    // cohort and count follow at 9 and 10 and are read directly.
    static const std::map<std::string_view, int> POSITIONS = {
        {"actor_position", 1}, {"round", 2},  {"choice_draw_round", 3}, {"facing", 4},
        {"kind", 5},           {"choice_draw_count", 6}, {"amount", 7}, {"big_blind", 8}};
    // Nodes and actions keyed by identity, counted per cohort.
    std::map<std::string, json> nodes;
    std::map<std::string, std::map<std::string, json>> actions;
    while (run.step()) {
        if (run.statement.column_int64(0) != 1) {
            if (fold == nullptr) throw AnalyticsError("The line explorer coverage could not be read");
            fold->row(run.statement);
            continue;
        }
        const auto column = [&](std::string_view name) { return run.statement.column_value(POSITIONS.at(name)); };
        // SQL groups by raw amount and blind, while the keys use the reduced fraction. 200 at a
        // blind of 100 and 400 at 200 arrive as two rows and are added up under the size "2/1".
        auto [context, action] = descriptor(column, sizes);
        const std::string cohort = run.statement.column_text(9);
        const int64_t count = run.statement.column_int64(10);
        const std::string node_key = key(context);
        json& node = nodes[node_key];
        if (node.is_null()) node = {{"context", context}, {"counts", cohort_counts()}};
        json& entry = actions[node_key][key(action)];
        if (entry.is_null()) entry = {{"action", action}, {"counts", cohort_counts()}};
        // The row's count goes to "all" and to its own cohort, on the node and on the action. The
        // cohort column holds 'selected' or 'opponents', so "all" is not counted twice, and a
        // node's counts equal the sums over its actions.
        for (json* counts : {&node["counts"], &entry["counts"]}) {
            (*counts)["all"] = (*counts)["all"].get<int64_t>() + count;
            (*counts)[cohort] = (*counts)[cohort].get<int64_t>() + count;
        }
    }
    std::vector<json> ordered;
    for (auto& [node_key, node] : nodes) {
        std::vector<json> listed;
        for (auto& [action_key, entry] : actions[node_key]) {
            json frequencies = json::object();
            // The divisor is the node's count for the same cohort: 1 of 4 selected choices gives
            // 25, however many opponents chose at that node.
            for (const auto cohort : COHORTS) {
                const std::string name(cohort);
                frequencies[name] = frequency(entry["counts"][name].get<int64_t>(), node["counts"][name].get<int64_t>());
            }
            entry["frequencies"] = std::move(frequencies);
            listed.push_back(std::move(entry));
        }
        // Nulls are replaced by 0 and empty text in the sort key, so folds and other choices
        // without a draw count or size can be compared with the rest.
        std::sort(listed.begin(), listed.end(), [](const json& a, const json& b) {
            const json& x = a["action"];
            const json& y = b["action"];
            return std::make_tuple(kind_rank(x["kind"]), or_zero(x["draw_count"]), or_empty(x["size"])) <
                   std::make_tuple(kind_rank(y["kind"]), or_zero(y["draw_count"]), or_empty(y["size"]));
        });
        node["actions"] = listed;
        ordered.push_back(std::move(node));
    }
    // The maps are ordered by canonical text; this sort puts nodes into order of play instead:
    // round, draw round, position and then facing.
    std::sort(ordered.begin(), ordered.end(), [](const json& a, const json& b) {
        const json& x = a["context"];
        const json& y = b["context"];
        return std::make_tuple(x["round"].get<int64_t>(), or_zero(x["draw_round"]),
                               position_rank(x["position"].get<std::string>()), x["facing"].get<std::string>()) <
               std::make_tuple(y["round"].get<int64_t>(), or_zero(y["draw_round"]),
                               position_rank(y["position"].get<std::string>()), y["facing"].get<std::string>());
    });
    for (auto& node : ordered) tree.nodes.push_back(std::move(node));
    return tree;
}

}  // namespace

// Gives one coverage entry per step that carries this kind of condition, and skips the query when
// no step does. The counts come from the kind's inputs stage, so they cover hands that reached the
// step and not the whole scope.
json path_coverage(const Source& source, const Chain& chain, const json& path, const ConditionKind& kind) {
    json out = json::array();
    const auto conditioned = [&](const json& step) { return !step[kind.member].empty(); };
    if (std::none_of(path.begin(), path.end(), conditioned)) return out;
    std::map<int64_t, std::vector<std::string>> states;
    Run run(source, chain.sql + " SELECT ordinal," + kind.state_column + ",count(*) FROM " + kind.inputs +
                        " GROUP BY 1,2",
            chain.binds);
    while (run.step()) {
        auto& listed = states[run.statement.column_int64(0)];
        // The coverage functions take one state per hand, so a group of 5 is spread into 5 equal
        // entries. A null state is counted as "unavailable".
        listed.insert(listed.end(), static_cast<std::size_t>(run.statement.column_int64(2)),
                      run.statement.column_optional_text(1).value_or("unavailable"));
    }
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (!conditioned(path[i])) continue;
        // Path index 0 corresponds to stream ordinal 1. For a step that no hand reached, the map
        // lookup creates an empty list, so the step still gets its entry.
        out.push_back(kind.coverage(static_cast<int64_t>(i), path[i][kind.member], states[static_cast<int64_t>(i) + 1]));
    }
    return out;
}

namespace {

// The three envelope columns of a stream row, NULL below their schema.
std::string envelope_columns(int version) {
    // All schemas give three columns in the order of condition_kinds, so readers can use fixed
    // positions: 12 to 14 in a page row and 2 to 4 in a stream row.
    return std::string(version >= 2 ? "_range_measurements" : "NULL") + "," +
           (version >= 3 ? "_holding_envelope" : "NULL") + "," + (version == 4 ? "_depth_envelope" : "NULL");
}

// Base rows of the selection: the next choices at its node (and action).
std::string selection_where(bool sizes, const json& selection, std::vector<SqlValue>& binds) {
    // Binds are appended in the order of the placeholders, so each added test has to push its
    // value right away. The draw fields are compared with IS because they may be null.
    const json& context = selection["context"];
    std::string where = "n.actor_position=? AND n.round=? AND n.choice_draw_round IS ? AND n.facing=?";
    binds.emplace_back(context["position"].get<std::string>());
    binds.emplace_back(context["round"].get<int64_t>());
    binds.emplace_back(context["draw_round"].is_null() ? SqlValue(nullptr) : SqlValue(context["draw_round"].get<int64_t>()));
    binds.emplace_back(context["facing"].get<std::string>());
    if (selection["cohort"] != "all") {
        where += " AND n.cohort=?";
        binds.emplace_back(selection["cohort"].get<std::string>());
    }
    const json& action = selection["action"];
    if (!action.is_null()) {
        where += " AND n.kind=? AND n.choice_draw_count IS ?";
        binds.emplace_back(action["kind"].get<std::string>());
        binds.emplace_back(action["draw_count"].is_null() ? SqlValue(nullptr) : SqlValue(action["draw_count"].get<int64_t>()));
        // A null size stands for a choice without one, such as a fold, and adds no test. Otherwise
        // the amount is compared as the same reduced fraction that the tree displays.
        if (sizes && !action["size"].is_null()) {
            where += " AND " + std::string(SIZE_FUNCTION) + "(n.amount,n.big_blind)=?";
            binds.emplace_back(action["size"].get<std::string>());
        }
    }
    return where;
}

// One chosen decision of the page. The fields are filled by position from the part 3 row, so their
// order is tied to the SELECT list in plan_samples; envelopes are indexed like condition_kinds.
struct Next {
    int64_t hand = 0;
    std::string room, player, cohort, position, kind;
    int64_t event_index = 0, round = 0, amount = 0;
    std::optional<int64_t> draw_count, source_order;
    std::array<std::optional<std::string>, 3> envelopes;
};

// The page's stages, planned before the tree is read: one statement per
// condition kind of the selection counts its receipt; the total and the
// page are then read in the tree's statement.
struct SamplePlan {
    // evaluated marks the kinds that were applied to the selection, since samples adds selection
    // witnesses just for those. total counts the kept rows before limit and offset are applied.
    Fold fold;
    json receipts = json::object();  // by coverage key
    std::array<bool, 3> evaluated = {false, false, false};
    int64_t total = 0;
    std::vector<Next> page;
};

// Runs one counting statement per condition kind at once, but merely prepares the text and binds
// for the page itself, which read_tree executes later. With ranges and holding conditions, ranges
// are counted over line_sample, holding conditions over line_kept_0, and the page comes from
// line_kept_1.
void plan_samples(const Source& source, SamplePlan& plan, const Chain& chain, const json& body) {
    const json& selection = body["selection"];
    const bool sizes = body["sizes"].get<bool>();
    const int version = body["schema_version"].get<int>();
    std::vector<SqlValue> binds;
    const std::string where = selection_where(sizes, selection, binds);
    std::string sql = ",line_sample AS " + materialized() + "(SELECT n.* FROM line_next n WHERE " + where + ")";
    // Each kind of the selection stage in turn: its receipt over the rows
    // kept so far, then only the inspected partition (or the matching rows);
    // an inspection shows its own kind's rejections and stops later kinds.
    const int64_t stage = static_cast<int64_t>(body["path"].size());
    std::array<bool, 3>& evaluated = plan.evaluated;
    std::string current = "line_sample";
    for (std::size_t k = 0; k < condition_kinds().size(); ++k) {
        const ConditionKind& kind = condition_kinds()[k];
        if (kind.schema > version) break;
        const json& list = selection[kind.member];
        if (list.empty()) continue;
        const std::string list_text = core::canonical_json(list);
        // binds grows with each filter stage that stays in the text. The counting statement needs
        // one value more, its own list, so it works on a copy.
        std::vector<SqlValue> counted = chain.binds;
        counted.insert(counted.end(), binds.begin(), binds.end());
        counted.emplace_back(list_text);
        Run run(source, chain.sql + sql + " SELECT " + kind.count_function + "(?," + kind.envelope + ") AS state,count(*) FROM " +
                            current + " GROUP BY state",
                counted);
        std::vector<std::string> states;
        while (run.step()) {
            states.insert(states.end(), static_cast<std::size_t>(run.statement.column_int64(1)),
                          run.statement.column_text(0));
        }
        plan.receipts[kind.coverage_key] = kind.coverage(stage, list, states);
        const std::string next = "line_kept_" + std::to_string(k);
        // The kept rows are those in the inspected state, or the matching ones when nothing is
        // inspected. The list is passed to SQL as canonical text, the same form the count used.
        sql += "," + next + " AS " + materialized() + "(SELECT * FROM " + current + " WHERE " + kind.keep_function +
               "(?," + kind.envelope + ")=?)";
        binds.emplace_back(list_text);
        binds.emplace_back(body.contains(kind.inspection) ? body[kind.inspection]["state"].get<std::string>()
                                                           : std::string("match"));
        current = next;
        evaluated[k] = true;
        // An inspected state may be a rejection, so later kinds are not applied to those rows;
        // their evaluated flag stays false and they get no receipt for the selection.
        if (body.contains(kind.inspection)) break;
    }
    // A fixed name for the last stage, so the selects below do not depend on how many kinds ran.
    // Without conditions it is line_sample itself.
    sql += ",line_kept AS (SELECT * FROM " + current + ")";
    // Limit and offset come last because their placeholders stand at the end of the selects, after
    // the stages.
    binds.emplace_back(selection["limit"].get<int64_t>());
    binds.emplace_back(selection["offset"].get<int64_t>());
    plan.fold.stages = std::move(sql);
    plan.fold.binds = std::move(binds);
    // Part 2 is the total and part 3 the page, newest hand first. The hand id decides between
    // equal times, so rows keep one order and do not shift between pages of the same snapshot.
    plan.fold.selects = " UNION ALL SELECT 2,count(*)" + nulls(FOLD_WIDTH - 2) +
                        " FROM line_kept UNION ALL SELECT * FROM (SELECT 3,hand_row_id,room,player,cohort,"
                        "actor_position,kind,event_index,round,amount,choice_draw_count,source_order," +
                        envelope_columns(version) + nulls(FOLD_WIDTH - 15) +
                        " FROM line_kept ORDER BY julianday(timestamp) DESC,hand_row_id DESC LIMIT ? OFFSET ?)";
    // The callback holds a reference to plan, so the plan must not be moved or copied between here
    // and the end of read_tree.
    plan.fold.row = [&plan](const core::Statement& s) {
        if (s.column_int64(0) == 2) {
            plan.total = s.column_int64(1);
            return;
        }
        plan.page.push_back({s.column_int64(1), s.column_text(2), s.column_text(3), s.column_text(4), s.column_text(5),
                             s.column_text(6), s.column_int64(7), s.column_int64(8), s.column_int64(9),
                             s.column_optional_int64(10), s.column_optional_int64(11),
                             {s.column_optional_text(12), s.column_optional_text(13), s.column_optional_text(14)}});
    };
}

// The page's hands, read once the tree found the selected node.
void samples(const Source& source, json& result, const Chain& chain, const json& body, const Members& population,
             const SamplePlan& plan) {
    const json& selection = body["selection"];
    const int version = body["schema_version"].get<int>();
    const int64_t stage = static_cast<int64_t>(body["path"].size());
    const std::array<bool, 3>& evaluated = plan.evaluated;
    const std::vector<Next>& page = plan.page;
    const int64_t total = plan.total;
    // Appends the selection's receipt to the array that path_coverage has already stored under the
    // same key, which puts it behind the path's steps. detail therefore has to fill those arrays
    // first.
    for (const auto& [key_name, receipt] : plan.receipts.items()) result[key_name].push_back(receipt);
    json ids = json::array();
    for (const auto& next : page) ids.push_back(next.hand);
    std::map<int64_t, json> rows;
    std::map<int64_t, json> accounts;
    if (!page.empty()) {
        // The ids travel as one JSON text, so the statement has a single placeholder whatever the
        // page size.
        const std::string id_list = core::canonical_json(ids);
        {
            Run run(source,
                    queries::row_sql(false, version >= 2) + "WHERE h.id IN (SELECT value FROM json_each(?))",
                    {SqlValue(id_list)});
            while (run.step()) {
                json row = queries::row_view(run.statement);
                const int64_t id = row["id"].get<int64_t>();
                rows[id] = std::move(row);
            }
        }
        Run run(source,
                "SELECT p.hand_row_id,p.room,p.player,p.net FROM participant_facts p WHERE p.hand_row_id IN (SELECT "
                "value FROM json_each(?)) ORDER BY p.hand_row_id,p.room,p.player",
                {SqlValue(id_list)});
        while (run.step()) {
            const auto& s = run.statement;
            const json pair = {{"room", s.column_text(1)}, {"player", s.column_text(2)}};
            // Room and player are compared as a pair, so a player of the same name in another room
            // is not taken for a selected account.
            if (std::find(population.pairs.begin(), population.pairs.end(), pair) == population.pairs.end()) continue;
            json& listed = accounts[s.column_int64(0)];
            if (listed.is_null()) listed = json::array();
            listed.push_back({{"room", pair["room"]}, {"player", pair["player"]}, {"net", sql_json(s.column_value(3))}});
        }
    }
    // Schemas 2 on: the stream rows of the page's hands along the path, for
    // the witnesses of every step with conditions.
    const json& path = body["path"];
    // Re-reading the stream is needed only for witnesses of path steps. The selection's own
    // envelopes have already come with the page rows.
    const bool step_conditions = version >= 2 && std::any_of(path.begin(), path.end(), [](const json& step) {
        return std::any_of(condition_kinds().begin(), condition_kinds().end(), [&](const ConditionKind& kind) {
            return step.contains(kind.member) && !step[kind.member].empty();
        });
    });
    std::map<std::pair<int64_t, int64_t>, std::array<std::optional<std::string>, 3>> measured;
    if (step_conditions && !page.empty()) {
        std::vector<SqlValue> stream_binds = chain.binds;
        stream_binds.emplace_back(core::canonical_json(ids));
        // Stops at the last path step; the row after it is the next choice, whose envelopes are
        // already in the page.
        stream_binds.emplace_back(static_cast<int64_t>(path.size()));
        Run run(source, chain.sql + " SELECT hand_row_id,ordinal," + envelope_columns(version) +
                            " FROM line_stream WHERE hand_row_id IN (SELECT value FROM json_each(?)) AND ordinal<=?",
                stream_binds);
        while (run.step()) {
            const auto& st = run.statement;
            measured[{st.column_int64(0), st.column_int64(1)}] = {st.column_optional_text(2),
                                                                    st.column_optional_text(3),
                                                                    st.column_optional_text(4)};
        }
    }
    json hands = json::array();
    for (const auto& next : page) {
        auto found = rows.find(next.hand);
        if (found == rows.end()) throw AnalyticsError("A contributing hand left the recorded source snapshot");
        // The row can be moved out because a hand appears once on a page: line_next holds one row
        // per hand.
        json hand = std::move(found->second);
        hand["line_explorer_actor"] = {
            {"room", next.room}, {"player", next.player}, {"cohort", next.cohort}, {"position", next.position}};
        json listed = accounts.contains(next.hand) ? accounts[next.hand] : json::array();
        // Net stays null when the hand has no selected account or when one of the nets is not an
        // integer, so a partial sum is not shown as the whole. Two accounts with 500 and -200 give
        // 300.
        json net = nullptr;
        if (!listed.empty() && std::all_of(listed.begin(), listed.end(),
                                           [](const json& item) { return item["net"].is_number_integer(); })) {
            int64_t sum = 0;
            for (const json& item : listed) {
                sum += item["net"].get<int64_t>();
                // The bound is tested after each addition, so an intermediate sum beyond it throws
                // even if a later account would bring the total back.
                if (sum > MAX_EXACT || sum < -MAX_EXACT) {
                    throw AnalyticsError("Selected account money exceeds exact display units");
                }
            }
            net = sum;
        }
        // The accounts are moved only after their nets have been added up. The next line then puts
        // that sum in place of the net in the hand's row.
        hand["line_explorer_accounts"] = std::move(listed);
        hand["net"] = net;
        hand["replay_targets"] = replay_targets::packet(
            next.hand,
            {{next.player, next.event_index, next.kind, next.round, next.amount, next.draw_count, next.source_order}},
            true);
        // Witnesses are listed by stage, path steps first. stage_index counts from 0 while the
        // stream's ordinal counts from 1, hence the + 1 in the lookup. With a path of two steps,
        // indexes 0 and 1 are the steps and 2 is the selection.
        for (std::size_t k = 0; k < condition_kinds().size(); ++k) {
            const ConditionKind& kind = condition_kinds()[k];
            if (kind.schema > version) break;
            json witnesses = json::array();
            for (std::size_t i = 0; i < path.size(); ++i) {
                if (path[i][kind.member].empty()) continue;
                const auto found_row = measured.find({next.hand, static_cast<int64_t>(i) + 1});
                // Each hand on the page matched the entire path, so a missing stream row means
                // that the data changed between the statements.
                if (found_row == measured.end()) throw AnalyticsError("A contributing hand left the recorded source snapshot");
                witnesses.push_back({{"stage_index", i},
                                     {"measurements", kind.witnesses(path[i][kind.member], found_row->second[k])}});
            }
            if (evaluated[k]) {
                witnesses.push_back({{"stage_index", stage},
                                     {"measurements", kind.witnesses(selection[kind.member], next.envelopes[k])}});
            }
            // Written even when it is empty, so each hand carries the key for every condition kind
            // of the request's schema.
            hand[kind.witness_key] = std::move(witnesses);
        }
        hands.push_back(std::move(hand));
    }
    result["hands"] = std::move(hands);
    result["ids"] = std::move(ids);
    result["total"] = total;
    result["limit"] = selection["limit"];
    result["offset"] = selection["offset"];
}

}  // namespace

// The plain request: no folded-in statement, and the chain measures the conditions of the
// request's own selection.
json detail(const Source& source, const json& body) { return detail(source, body, nullptr, body["selection"]); }

// Checks the request against the current data first, then registers the SQL functions, builds the
// chain and reads the tree, the path coverage and the page. chain_selection decides which
// conditions the chain measures and may differ from the request's selection. The caller's fold is
// used only when the request selects nothing, because a selection puts its page in that place.
json detail(const Source& source, const json& body, const Fold* fold, const json& chain_selection) {
    const json filters = request(body);
    if (source.check) source.check();
    core::Connection& db = source.db;
    const auto stored_epoch = db.query_text("SELECT value FROM meta WHERE key='database_epoch'");
    const json epoch = stored_epoch ? json(*stored_epoch) : json(nullptr);
    // Both values are compared as JSON, so a database without a stored epoch matches a request
    // that expects null.
    if (body["expected_dataset"] != source.dataset || body["expected_database_epoch"] != epoch) {
        throw alias_scope::AliasScopeConflict("The profile database changed; reopen Line explorer");
    }
    if (!source.source_revision || source.source_revision->empty()) {
        throw AnalyticsError("Line explorer requires a bounded source snapshot");
    }
    const json& expected_source = body["expected_source_revision"];
    // A null expectation accepts the current revision. The sizing, causal, holding and depth pins
    // below follow the same rule, and a pin that no longer fits raises a conflict asking for a
    // refresh.
    if (!expected_source.is_null() && expected_source != *source.source_revision) {
        throw alias_scope::AliasScopeConflict("The source changed; refresh Line explorer");
    }
    const int version = body["schema_version"].get<int>();
    const Members population = members(db, body["population"]);
    if (!line_prefix_projection::schema_ready(db)) {
        throw AnalyticsError("The certified recorded-choice projection is unavailable");
    }
    register_functions(db, version);
    int64_t stakes_revision = 0;
    std::string causal_generation;
    // Both values are read even when the request pins nothing, since they are returned in the
    // result and can serve as pins for the next request.
    if (version >= 2) {
        stakes_revision = recorded_stakes::metadata_revision(db);
        causal_generation = prior_wager::assert_storage(db);
        const json& sizing_pin = body["expected_sizing_revision"];
        const json& causal_pin = body["expected_causal_wager_generation"];
        if ((!sizing_pin.is_null() && sizing_pin.get<int64_t>() != stakes_revision) ||
            (!causal_pin.is_null() && causal_pin != causal_generation)) {
            throw alias_scope::AliasScopeConflict("Table sizing or causal source evidence changed; refresh the exact line");
        }
    }
    json ready = json::object();
    std::string holding_generation;
    if (version >= 3) {
        // Readiness and generation are separate: readiness goes into the SQL stages, while the
        // generation is compared with the pin and returned.
        ready["holding"] = stat_research_projection::schema_ready(db);
        holding_generation = stat_research_projection::generation(db);
        const json& pin = body["expected_holding_generation"];
        if (!pin.is_null() && pin != holding_generation) {
            throw alias_scope::AliasScopeConflict("Causal holding snapshots changed; refresh the exact line");
        }
        // The function is registered with the conditions of path and selection together, because
        // the chain tests the path's lists and plan_samples the selection's through the same SQL
        // function.
        analysis_holding_conditions::register_tree(db, condition_union(body["path"], chain_selection,
                                                                       "holding_conditions"));
    }
    std::string depth_generation;
    if (version == 4) {
        ready["depth"] = analysis_depth_conditions::readiness(db);
        depth_generation = analysis_depth_conditions::generation(db);
        const json& pin = body["expected_depth_generation"];
        if (!pin.is_null() && pin != depth_generation) {
            throw alias_scope::AliasScopeConflict("Event-depth snapshots changed; refresh the exact line");
        }
        depth_witness::register_tree(db, condition_union(body["path"], chain_selection, "depth_conditions"));
    }
    const bool sizes = body["sizes"].get<bool>();
    // Three switches change how the chain reads, not what it asks for: whole_prefix takes the
    // prefix stream instead of the walk, the stream indexes are named only if they exist, and
    // compare_rows makes the proof compare rows even where kept verdicts are admitted.
    const Chain chain =
        chain_sql(filters, population.pairs, body["path"], sizes, version, chain_selection, ready, !source.whole_prefix,
                  has_stream_indexes(db), !source.compare_rows && line_stream_verdicts::admitted(db));
    // A page is planned first so that its rows come with the tree's.
    SamplePlan plan;
    const bool paged = !body["selection"].is_null();
    if (paged) plan_samples(source, plan, chain, body);
    Tree tree = read_tree(source, chain, sizes, paged ? &plan.fold : fold);

    // total, limit and offset stay null and the lists empty unless a selection is made; samples
    // then overwrites them.
    json result = {{"schema_version", version},
                   {"kind", "player_line_explorer"},
                   {"dataset", source.dataset},
                   {"database_epoch", epoch},
                   {"source_revision", *source.source_revision},
                   {"population", body["population"]},
                   {"filters", filters},
                   {"path", body["path"]},
                   {"sizes", sizes},
                   {"coverage", std::move(tree.coverage)},
                   {"nodes", std::move(tree.nodes)},
                   {"selection", body["selection"]},
                   {"hands", json::array()},
                   {"ids", json::array()},
                   {"total", nullptr},
                   {"limit", nullptr},
                   {"offset", nullptr},
                   {"boundaries", std::vector<std::string>(std::begin(BOUNDARIES), std::end(BOUNDARIES))}};
    if (version >= 2) {
        result["sizing_revision"] = stakes_revision;
        result["causal_wager_generation"] = causal_generation;
        result["analysis_sizing_context"] = sizing_context(body, stakes_revision);
    }
    if (version >= 3) {
        result["holding_generation"] = holding_generation;
        result["analysis_holding_context"] = holding_context(body, holding_generation);
    }
    if (version == 4) {
        result["depth_contract"] = body["depth_contract"];
        result["depth_generation"] = depth_generation;
        result["analysis_depth_context"] = analysis_depth_conditions::tree_context(db, semantic(body));
    }
    // Fills the coverage array for every kind of this schema, empty when the path has no such
    // condition. An inspection in the request is echoed unchanged.
    for (const ConditionKind& kind : condition_kinds()) {
        if (kind.schema > version) break;
        result[kind.coverage_key] = path_coverage(source, chain, body["path"], kind);
        if (body.contains(kind.inspection)) result[kind.inspection] = body[kind.inspection];
    }
    if (!population.alias.is_null()) result["_alias_publication_guard"] = population.alias;

    const json& selection = body["selection"];
    // The selection has to exist in the tree just read. Contexts are compared by canonical text,
    // so key order does not matter, and a miss is reported as a conflict because the request names
    // a node that this snapshot lacks.
    if (!selection.is_null()) {
        const json* node = nullptr;
        const std::string wanted = key(selection["context"]);
        for (const json& item : result["nodes"]) {
            if (key(item["context"]) == wanted) node = &item;
        }
        if (node == nullptr) throw alias_scope::AliasScopeConflict("The selected node is not in this source snapshot");
        // The action key includes the context fields, as descriptor builds it, so the requested
        // action has to carry them too. A null action selects every choice at the node.
        if (!selection["action"].is_null()) {
            const std::string action = key(selection["action"]);
            const bool present = std::any_of((*node)["actions"].begin(), (*node)["actions"].end(),
                                             [&](const json& entry) { return key(entry["action"]) == action; });
            if (!present) throw alias_scope::AliasScopeConflict("The selected action is not in this source snapshot");
        }
        // Runs after both checks, so no hand rows are read for a node or action that is absent.
        // The page can still be empty if the conditions reject all of its choices.
        samples(source, result, chain, body, population, plan);
    }
    // One last check after the final read, before the assembled result is returned.
    if (source.check) source.check();
    return result;
}

}  // namespace qm::line_explorer
