#pragma once
// Line explorer: after a chronological path of recorded voluntary choices,
// which choice came next, for one exact game and one profile population.
// The request is a closed record validated without any read; the tree is
// one chain of SQL stages over the certified choice stream, which the
// sample page and the node details extend.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/projections/line_prefix_projection.hpp"

namespace qm::line_explorer {

using nlohmann::json;

inline constexpr std::size_t MAX_CHOICES = 4096;
inline constexpr std::array<std::string_view, 4> CONTEXT_FIELDS = {"round", "facing", "position", "draw_round"};
inline constexpr std::array<std::string_view, 7> ACTION_FIELDS = {"round", "facing",     "position", "draw_round",
                                                                  "kind",  "draw_count", "size"};
inline constexpr const auto& KINDS = line_prefix_projection::CHOICE_KINDS;
inline constexpr std::array<std::string_view, 3> COHORTS = {"all", "selected", "opponents"};
inline constexpr const char* SIZE_FUNCTION = "quillmark_line_explorer_paid_bb_v1";
inline constexpr const char* PATH = "/api/players/line-explorer";
inline constexpr int64_t MAX_EXACT = 9007199254740991;

// The normalised filter map of a valid request (every filter field; an
// account population's room and player set), or AnalyticsError / ValueError
// with the refusal. Reads nothing.
json request(const json& body);
// The record checks saved exact studies reuse on stored recipes: a recorded
// choice context, an action descriptor (sizes on or off), and a depth
// condition list that must already be canonical (the normaliser's own
// refusal as a value error, else `refusal`).
void check_context(const json& context);
void check_action(const json& action, bool sizes);
void canonical_depths(const json& list, const char* refusal);

// `request(body)` plus expected_dataset, expected_database_epoch and a
// non-null expected_source_revision.
json admission(const json& body);

// The canonical paid/BB text of an amount over a big blind, "unknown" unless
// the amount is an integer >= 0 and the big blind an integer >= 1.
std::string paid_bb(const core::SqlValue& amount, const core::SqlValue& big_blind);

// Compact, key-sorted JSON: the identity of a context or an action.
std::string key(const json& value);

// The report's snapshot: its connection, dataset and source revision, and
// the cancellation check that raises to stop the read.
struct Source {
    core::Connection& db;
    std::string dataset;
    std::optional<std::string> source_revision;
    std::function<void()> check;
    // Read every known hand's whole path prefix rather than walk only the
    // hands still on the path: the reference road the walk must agree with.
    bool whole_prefix = false;
    // Compare every hand's stream with its decisions row by row, even where
    // a verdict of that comparison is kept: the reference road the kept
    // verdicts must agree with.
    bool compare_rows = false;
};

// The stage chain of one validated request ("WITH ..." without a final
// SELECT) and its binds; callers append ",name AS (...)" stages and one
// SELECT, with their binds after these. From schema 2 every stream row
// carries `_range_measurements` of the size-range dimensions named by the
// path and the selection, and `line_range_inputs` the range state of each
// step with ranges that the hand reached.
struct Chain {
    std::string sql;
    std::vector<core::SqlValue> binds;
};
// `selection` is the request's (null for none); `ready` {holding: bool,
// depth: readiness} says which projections the envelope stages may read;
// `walk` false reads the whole prefix (see `Source::whole_prefix`);
// `stream_indexes` reads the stream through its read indexes (the covering
// one and the faults), which the file must then hold (`has_stream_indexes`);
// `verdicts` takes each hand's kept verdict of its stream where it has one
// (`line_stream_verdicts::admitted`).
Chain chain_sql(const json& filters, const json& members, const json& path, bool sizes, int version = 1,
                const json& selection = nullptr, const json& ready = json::object(), bool walk = true,
                bool stream_indexes = false, bool verdicts = false);

// Whether the file holds both read indexes of the stream rows; without
// them the chain reads the same rows from the table.
bool has_stream_indexes(core::Connection& db);

inline constexpr const char* SIZE_RANGES_FUNCTION = "quillmark_line_size_ranges_v1";

// Every condition of one kind (`member` of a step and of the selection)
// named by the path and the selection, each once, in first-seen order.
json condition_union(const json& path, const json& selection, const char* member);

// The semantic record the receipts hash: the request's schema, path and
// selection without its paging members (schema 4 also the depth contract).
json semantic(const json& body);
// The sizing receipt {schema_version 1, dimension null, stakes_revision,
// selection_hash}, and the holding receipt {schema_version 1, contract,
// projection_generation, selection_hash}.
json sizing_context(const json& body, int64_t revision);
json holding_context(const json& body, const std::string& generation);

// One kind of step condition: where a step and a selection name it, the
// stream column it reads, its SQL functions (the state that keeps a row,
// and the one the coverage counts), its inputs stage and report members.
struct ConditionKind {
    int schema;
    const char* member;
    const char* envelope;
    const char* keep_function;
    const char* count_function;
    const char* inputs;
    const char* state_column;
    const char* coverage_key;
    const char* inspection;
    const char* witness_key;
    json coverage(int64_t stage, const json& list, const std::vector<std::string>& states) const;
    json witnesses(const json& list, const std::optional<std::string>& envelope) const;
    // The state the details test a decision by ("calculating" possible for
    // depth, which then counts as "unavailable").
    std::string state(const json& list, const std::optional<std::string>& envelope) const;
    // The same for one list over many rows: holding and depth envelopes are
    // read on the typed road, without a JSON tree per row.
    std::function<std::string(const std::optional<std::string>&)> state_reader(const json& list) const;
};
// Size ranges, holding conditions, depth conditions, in that order.
const std::array<ConditionKind, 3>& condition_kinds();

// The stage receipts of one kind for every path step that names it, over
// the states of the hands that reached the step: one statement.
json path_coverage(const Source& source, const Chain& chain, const json& path, const ConditionKind& kind);

// The player_line_explorer report; with a selection, its sample page.
json detail(const Source& source, const json& body);

// Stages and rows a caller reads in the tree's own statement, so that the
// chain is worked out once: `stages` follow the chain, `selects` follow the
// tree's rows (each row FOLD_WIDTH columns, the first its part, 2 or more),
// `binds` are theirs in text order and `row` takes each of their rows.
inline constexpr int FOLD_WIDTH = 25;
struct Fold {
    std::string stages;
    std::vector<core::SqlValue> binds;
    std::string selects;
    std::function<void(const core::Statement&)> row;
};
// The report for a body without a selection, with `fold` read in its
// statement and the chain built for `chain_selection`'s conditions.
json detail(const Source& source, const json& body, const Fold* fold, const json& chain_selection);

// The members of a report's population, [{room, player}], resolved on the
// snapshot (an alias at its expected revision), and the alias record
// (null for an account).
struct Members {
    json pairs = json::array();
    json alias = nullptr;
};
Members members(core::Connection& db, const json& population);

// Registers the paid/BB function on `db`, and from schema 2 the size-range
// tree function.
void register_functions(core::Connection& db, int version = 1);

// The (context, action) of a line_stream or line_next row given as a map
// with actor_position, round, choice_draw_round, facing, kind,
// choice_draw_count, amount and big_blind.
std::pair<json, json> descriptor(const std::function<core::SqlValue(std::string_view)>& column, bool sizes);

}  // namespace qm::line_explorer
