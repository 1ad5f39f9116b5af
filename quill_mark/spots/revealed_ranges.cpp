/*
 * Narrows a research query over draw-game decisions to those whose stored evidence classifies the
 * holding as shown complete and unchanged, and counts how the other decisions fall out. `defaults`
 * admits a request, with `matrix_admission` adding stricter checks for comparisons.
 * `rename_stages` then frees two stage names in the SQL chain, and `retrospective_stages` appends
 * the evidence join and defines those names again over the narrowed rows, so a query that reads
 * `research` needs no change. `partition` counts over the same evidence join without the
 * narrowing. Appended SQL and appended binds must stay in the same order, since the placeholders
 * are positional.
 */
#include "quill_mark/spots/revealed_ranges.hpp"

#include <algorithm>
#include <optional>

#include "quill_mark/conditions/holding_composition.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/sql_rewrite.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/hands/variants.hpp"
#include "quill_mark/projections/stack_depth_projection.hpp"
#include "quill_mark/statistics/query_filters.hpp"

namespace qm::revealed_ranges {

namespace {

using core::AnalyticsError;
using core::member;

// An explicit null counts as absent, but an empty string counts as present. A `population` of ""
// is therefore not defaulted in `defaults` and is refused there.
bool present(const json& params, std::string_view key) {
    const auto found = params.find(std::string(key));
    return found != params.end() && !found->is_null();
}

bool empty_text(const json& value) { return value.is_null() || value == ""; }

// The limit of 2000 applies to the decoded text, not to its bytes, so text with multi-byte
// characters is not cut short. Text that does not decode is refused.
bool bounded_text(const json& value) {
    if (!value.is_string()) return false;
    const auto decoded = core::decode_utf8(value.get_ref<const std::string&>());
    return decoded && !decoded->empty() && decoded->size() <= 2000;
}

bool is_control(std::string_view key) { return std::find(CONTROLS.begin(), CONTROLS.end(), key) != CONTROLS.end(); }

// A missing column or a non-integer value reads as 0. `partition_evidence` relies on this: its
// running total starts as an empty row, and `cell` is absent when no cell was chosen.
int64_t count_of(const Row& row, const std::string& name) {
    const auto found = row.find(name);
    if (found == row.end()) return 0;
    const auto* number = std::get_if<int64_t>(&found->second);
    return number ? *number : 0;
}

// One count per partition state and per reveal source, named as the envelope
// names them.
std::string counts_sql() {
    // The first entry of PARTITION is skipped here and in `reconciles`, where the remaining
    // entries must add up to this COUNT(*). COALESCE is needed because SUM over nothing but NULL
    // terms is NULL, not 0.
    std::string out = "COUNT(*) AS selected_decisions";
    for (std::size_t i = 1; i < PARTITION.size(); ++i) {
        const std::string state(PARTITION[i]);
        out += ",COALESCE(SUM(revealed_classification='" + state + "'),0) AS " + state;
    }
    // json_extract raises an error on malformed JSON, so the CASE turns such an observation into
    // NULL. That row then counts under neither source, and `reconciles` fails instead of the whole
    // statement.
    for (const char* kind : {"show", "terminal_summary"}) {
        out += ",COALESCE(SUM(revealed_classification='unchanged_complete' AND (CASE WHEN "
               "json_valid(revealed_observation) THEN json_extract(revealed_observation,'$.source_kind') END)='" +
               std::string(kind) + "'),0) AS " + kind;
    }
    return out;
}

// Two equalities must hold. For example, 10 selected decisions may split into states of 6, 2, 1
// and 1, and the 6 unchanged ones into 4 `show` and 2 `terminal_summary`. An unchanged row with
// another or unreadable source kind breaks the second equality.
bool reconciles(const Row& row) {
    int64_t states = 0;
    for (std::size_t i = 1; i < PARTITION.size(); ++i) states += count_of(row, std::string(PARTITION[i]));
    return states == count_of(row, "selected_decisions") &&
           count_of(row, "show") + count_of(row, "terminal_summary") == count_of(row, "unchanged_complete");
}

// Columns that `retrospective_stages` carries over whatever the grouping. Each must exist in the
// original research stage, or the statement fails to prepare. `holding` is not listed because it
// is replaced by the shown one when it is a dimension.
constexpr const char* FIXED_COLUMNS[] = {
    "hand_row_id", "player",     "event_index", "stat_hit",     "room",          "family",
    "variant",     "ruleset_id", "currency",    "unit_scale",   "betting",       "timestamp",
    "net",         "position",   "game_kind",   "tournament_id", "hand_hero",    "prior_bettor",
    "opponent_class", "remaining_net", "cashflow_big_blind", "kind", "amount",    "pot_before",
    "stack_before", "facing_bet", "draw_count", "decision_round"};

}  // namespace

// Null or "" means no cell and gives null, which later code tests with `is_null`. Otherwise the
// cell may be an object or its JSON text, and the result is rebuilt from the checked fields.
json selection(const json& value) {
    if (value.is_null() || value == "") return nullptr;
    json parsed = value;
    if (value.is_string()) {
        try {
            parsed = core::parse_strict_json(value.get_ref<const std::string&>());
        } catch (const std::exception&) {
            throw AnalyticsError("Provide a closed retrospective cell selection");
        }
    }
    const json& version = member(parsed, "schema_version");
    // The size test refuses extra keys. The integer test is needed because the JSON library
    // compares 1.0 and 1 as equal.
    const bool closed = parsed.is_object() && parsed.size() == 3 && version.is_number_integer() && version == 1 &&
                        bounded_text(member(parsed, "holding")) && bounded_text(member(parsed, "action"));
    if (!closed) throw AnalyticsError("Provide the exact retrospective holding and action");
    return {{"schema_version", 1}, {"holding", parsed["holding"]}, {"action", parsed["action"]}};
}

json without_controls(const json& params) {
    json out = json::object();
    for (const auto& [key, value] : params.items())
        if (!is_control(key)) out[key] = value;
    return out;
}

// Checks the request and returns a copy with the two defaults filled in. `grouped` says that the
// actor comes from a saved group instead of the `player` filter.
json defaults(const json& params, bool grouped) {
    if (member(params, "holding_basis") != BASIS) throw AnalyticsError("Unknown retrospective holding basis");
    // `component` is refused by the mere presence of its key, even with a null value, while an
    // empty `scope` or `situation` is accepted.
    if (!empty_text(member(params, "scope")) || !empty_text(member(params, "situation")) ||
        params.contains("component")) {
        throw AnalyticsError(
            "Shown unchanged research is historical only; no HUD, formula or actor-situation admission");
    }
    json values = json::object();
    for (const auto& [key, value] : params.items())
        if (query_filters::is_filter_key(key)) values[key] = value;
    const auto filters = query_filters::QueryFilters::parse(values);
    const bool profile = present(params, "profile_selection");
    // These pointers refer to fields of `filters`, so it must outlive them. With a profile
    // selection, room, betting and game kind may stay empty.
    std::vector<const std::string*> required = {&filters.family, &filters.variant, &filters.ruleset_id,
                                                &filters.currency};
    if (!profile) {
        for (const std::string* text : {&filters.room, &filters.betting, &filters.game_kind}) required.push_back(text);
    }
    const bool scoped = std::none_of(required.begin(), required.end(), [](const std::string* text) { return text->empty(); });
    if (!scoped || !filters.unit_scale || filters.family != "draw") {
        throw AnalyticsError("Shown unchanged research requires one exact pure-draw game and money scope");
    }
    // The ruleset must be derived from the variant itself: a variant `x` is accepted only with
    // `legacy.x.v1`.
    if (variants::VARIANTS.find(filters.variant) == nullptr ||
        filters.ruleset_id != "legacy." + filters.variant + ".v1") {
        throw AnalyticsError("Shown unchanged research supports exact schema1 pure-draw variants only");
    }
    // Refuses both wrong combinations at once: no player and no group, or a player together with a
    // group. A profile selection skips this test.
    if (!profile && filters.player.empty() == !grouped) {
        throw AnalyticsError("Choose one exact account or saved group, without combining actor scopes");
    }
    json out = params;
    // Only an absent or null value is defaulted. A different explicit value is kept, so the checks
    // below refuse it instead of silently answering another question.
    if (!present(out, "population")) out["population"] = "opportunities";
    if (!present(out, "decision")) out["decision"] = "betting";
    if (out["population"] != "opportunities") {
        throw AnalyticsError("Shown unchanged ranges require the full opportunity population");
    }
    if (out["decision"] != "betting") {
        throw AnalyticsError("Shown unchanged ranges require betting decisions, not draw decisions");
    }
    return out;
}

// Makes room for the stages that `retrospective_stages` adds under the old names. Every other
// `context_population` token follows its renamed head, whereas for `research` only the head
// changes.
std::string rename_stages(std::string_view sql) {
    using Kind = sql_rewrite::Rule::Kind;
    // The heads as markers, tried before the plain token at the same place,
    // so each head is counted on its own.
    const auto renamed = sql_rewrite::rewrite(
        sql, {{Kind::marker, ",context_population AS (", ",causal_context_population AS ("},
              {Kind::marker, ",research AS (", ",original_research AS ("},
              {Kind::identifier, "context_population", "causal_context_population"}});
    // Exactly one head must match. With none, the appended stages would clash with the old name or
    // read a stage that does not exist. The markers include the leading comma, so neither stage
    // may come first in the WITH list.
    if (renamed.counts[0] != 1) throw AnalyticsError("Research stage contract changed: context_population");
    if (renamed.counts[1] != 1) throw AnalyticsError("Research stage contract changed: research");
    return renamed.sql;
}

// Appends one stage to an open WITH chain, and the caller must still add the final SELECT.
// `source` names the stage that supplies the decisions.
std::string evidence_sql(std::string_view sql, std::string_view source, bool compositions) {
    // A stored classification counts only while its head is known, has the expected formats and
    // carries the hand's current digest. A missing head or row makes the comparisons NULL and
    // falls to ELSE, so each row gets exactly one state.
    const std::string classification =
        "(CASE WHEN revealed_head.source_digest=revealed_hand.digest AND revealed_head.format_version=1 AND "
        "revealed_head.research_format=3 AND revealed_head.state='known' AND revealed_row.classification IN "
        "('unchanged_complete','exchanged_before_reveal','no_complete_reveal','chronology_unavailable') THEN "
        "revealed_row.classification ELSE 'chronology_unavailable' END)";
    std::string out(sql);
    // Holding, rank pattern and observation are passed on even when the classification was
    // replaced by `chronology_unavailable`. Readers must filter on `revealed_classification`
    // before using them.
    out += ",revealed_evidence AS (SELECT revealed_source.*," + classification +
           " AS revealed_classification,revealed_row.holding AS revealed_holding,revealed_row.rank_pattern AS "
           "revealed_rank_pattern,revealed_row.observation AS revealed_observation";
    // The column exists only with this flag, so a caller that selects
    // `revealed_holding_composition` must have set it.
    if (compositions) {
        // The classifier reads the shown cards as the holding's snapshot.
        out += "," +
               holding_composition::dimension_sql(
                   "(CASE WHEN json_valid(revealed_row.observation) THEN json_object('cards',json(json_extract("
                   "revealed_row.observation,'$.cards'))) END)",
                   "revealed_source.family", "revealed_source.variant", "revealed_source.ruleset_id") +
               " AS revealed_holding_composition";
    }
    // The digest is read from the covering index: in the table it lies
    // past the hand's texts, on overflow pages.
    out += " FROM " + std::string(source) +
           " revealed_source JOIN hands revealed_hand INDEXED BY hands_row_identity ON "
           "revealed_hand.id=revealed_source.hand_row_id LEFT JOIN "
           "revealed_range_hands revealed_head ON revealed_head.hand_row_id=revealed_source.hand_row_id LEFT JOIN "
           "revealed_range_decisions revealed_row ON revealed_row.hand_row_id=revealed_source.hand_row_id AND "
           "revealed_row.player=revealed_source.player AND revealed_row.event_index=revealed_source.event_index)";
    return out;
}

// Expects a chain already passed through `rename_stages`, because the evidence is read from
// `original_research`. `args` must hold the chain's binds on entry, and the cell's binds are added
// to it.
std::string retrospective_stages(std::string_view renamed, std::vector<core::SqlValue>& args, const json& cell,
                                 const Columns& columns, std::string_view sample_mode) {
    std::string chosen;
    if (sample_mode == "hits") {
        chosen = " WHERE stat_hit=1";
    } else if (sample_mode == "misses") {
        chosen = " WHERE stat_hit=0";
    } else if (sample_mode != "opportunities") {
        throw AnalyticsError("Choose an exact retrospective sample mode");
    }
    std::vector<std::string> names(std::begin(FIXED_COLUMNS), std::end(FIXED_COLUMNS));
    for (const auto& dimension : columns.dimensions) names.push_back(dimension);
    for (const char* name : {"context_known", "projection_state", "holding_state", "context"}) names.push_back(name);
    std::string select;
    std::vector<std::string> seen;
    // The first use of an output name wins, so a dimension that repeats a fixed column is selected
    // once. An alias is written only where the names differ: `ev.room` stays as it is, while
    // `ev.revealed_holding` becomes `holding`.
    const auto add = [&](const std::string& expression, const std::string& name) {
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) return;
        seen.push_back(name);
        select += (select.empty() ? "" : ",") + expression + (expression == "ev." + name ? "" : " AS " + name);
    };
    for (const auto& name : names) {
        // The shown holding takes over the plain name, so grouping by `holding` downstream groups
        // by the revealed cards.
        if (name == "holding") {
            add("ev.revealed_holding", name);
        } else if (name == holding_composition::DIMENSION) {
            add("ev.revealed_holding_composition", name);
        } else {
            add("ev." + name, name);
        }
    }
    if (columns.stack_depth) {
        for (const auto column : stack_depth_projection::COLUMNS) {
            const std::string name = "_depth_" + std::string(column);
            add("ev." + name, name);
        }
        add("ev._depth_state", "_depth_state");
    }
    // The original values stay readable under `causal_` names, since `holding` may now carry the
    // shown cards.
    add("ev.holding", "causal_holding");
    add("ev.holding_state", "causal_holding_state");
    add("ev.revealed_observation", "revealed_observation");
    if (columns.compositions) add("ev." + std::string(holding_composition::DIMENSION), "causal_holding_composition");

    std::string out = evidence_sql(renamed, "original_research", columns.compositions);
    out += ",context_population AS (SELECT " + select +
           " FROM revealed_evidence ev WHERE ev.revealed_classification='unchanged_complete'";
    // These two placeholders come after those of the chain, so holding and action are appended to
    // `args` in just this order.
    if (!cell.is_null()) {
        out += " AND ev.revealed_holding=? AND ev.action=?";
        args.emplace_back(cell["holding"].get<std::string>());
        args.emplace_back(cell["action"].get<std::string>());
    }
    out += ")";
    // The hit or miss filter applies only to `research`. `context_population` keeps both, so it
    // can still serve as the full set of opportunities.
    out += ",research AS (SELECT * FROM context_population" + chosen + ")";
    return out;
}

json matrix_admission(const json& params, const json& source_revision) {
    if (holding_composition::uses(params)) {
        throw AnalyticsError(
            "Holding composition comparison matrices are not available; open Research to study this grouping");
    }
    if (!selection(member(params, "retrospective_selection")).is_null()) {
        throw AnalyticsError("Open the complete shown range; a cell selection is for exact Research and histories");
    }
    // The presence of either key marks a group request, even when its value is null.
    const bool grouped = params.contains("alias_id") || params.contains("alias_revision");
    json request = defaults(params, grouped);
    // The revision must be a non-empty string before it is compared. Otherwise a missing revision
    // on both sides could pass as a match.
    const bool pinned = source_revision.is_string() && !source_revision.get_ref<const std::string&>().empty() &&
                        member(request, "expected_source_revision") == source_revision;
    if (!pinned) {
        throw RevealedRangeConflict("Shown unchanged comparison requires the admitted exact source snapshot");
    }
    // Only presence is tested here; the hash is not compared with anything.
    if (!present(request, "expected_definition_hash")) {
        throw AnalyticsError("Shown unchanged comparison requires the immutable statistic body hash");
    }
    return request;
}

// Unlike `retrospective_stages`, this takes a chain whose decisions are still in the stage named
// `research`.
Partition partition(const Reader& rows, std::string_view sql, const std::vector<core::SqlValue>& args,
                    const json& cell, const std::string& generation, bool compositions) {
    return partition_evidence(rows, evidence_sql(sql, "research", compositions), args, cell, generation);
}

Partition partition_evidence(const Reader& rows, std::string_view evidence, const std::vector<core::SqlValue>& args,
                             const json& cell, const std::string& generation) {
    // One statement: the totals are the sums of the per-action counts, and
    // every statement over the chain builds it again.
    std::string select = "SELECT action," + counts_sql();
    // The chain's text precedes the count expressions, so the cell's binds go after the chain's.
    // The caller's `args` stay unchanged.
    std::vector<core::SqlValue> bound = args;
    if (!cell.is_null()) {
        select += ",COALESCE(SUM(revealed_classification='unchanged_complete' AND revealed_holding=? AND action=?),0) "
                  "AS cell";
        bound.emplace_back(cell["holding"].get<std::string>());
        bound.emplace_back(cell["action"].get<std::string>());
    }
    const auto per_action = rows(std::string(evidence) + " " + select +
                                     " FROM revealed_evidence GROUP BY action ORDER BY selected_decisions DESC,action",
                                 bound);
    Row total;
    json actions = json::array();
    for (const Row& row : per_action) {
        // Checked for each action, so that a surplus in one cannot hide a shortfall in another.
        // With no rows at all, the counts are 0 and the action list is empty.
        if (!reconciles(row)) throw AnalyticsError("Retrospective eligibility counts do not reconcile");
        for (const char* name : {"selected_decisions", "unchanged_complete", "exchanged_before_reveal",
                                 "no_complete_reveal", "chronology_unavailable", "show", "terminal_summary", "cell"}) {
            total[name] = count_of(total, name) + count_of(row, name);
        }
        const auto* action = std::get_if<std::string>(&row.at("action"));
        json item = {{"action", action ? json(*action) : json(nullptr)}};
        for (const auto state : PARTITION) item[std::string(state)] = count_of(row, std::string(state));
        actions.push_back(std::move(item));
    }
    json envelope = {{"schema_version", 1}, {"basis", BASIS}, {"generation", generation}};
    for (const auto state : PARTITION) envelope[std::string(state)] = count_of(total, std::string(state));
    envelope["reveal_source_counts"] = {{"show", count_of(total, "show")},
                                        {"terminal_summary", count_of(total, "terminal_summary")}};
    envelope["selection"] = cell;
    // Without a cell all unchanged decisions are eligible, say 6. With a cell only those matching
    // its holding and action are, say 2 of the 6, while the partition counts still cover the whole
    // selection.
    envelope["eligible_selected_decisions"] = count_of(total, cell.is_null() ? "unchanged_complete" : "cell");
    return {std::move(envelope), std::move(actions)};
}

}  // namespace qm::revealed_ranges
