/*
 * Checks event size ranges, turns them into SQL that measures recorded decisions, and sorts the
 * results into match, nonmatch, not_applicable or unavailable. Ranges are meant to pass through
 * normalize first, because the later functions read their members without checking them again. SQL
 * supplies a state with integer numerators, denominators and counts; the comparison with the
 * bounds happens in C++, in decided, which both evaluate and filter_lineages use. Two paths lead
 * there: the tree functions pack measurements into a JSON column and judge them afterwards, while
 * filter_lineages runs one statement and keeps the lineages in the wanted state.
 */
#include "quill_mark/conditions/analysis_size_ranges.hpp"

#include <algorithm>
#include <array>
#include <map>

#include "quill_mark/conditions/closed_members.hpp"
#include "quill_mark/conditions/decision_sizing.hpp"
#include "quill_mark/conditions/navigation_lineages.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/storage/hud_manifest.hpp"

namespace qm::analysis_size_ranges {

namespace {

using closed_members::exact_members;
using closed_members::integer_in;
using core::AnalyticsError;

// The wording names the limit, so it has to change together with MAX_RANGES. normalize also gives
// this text for a value that is not an array at all.
constexpr const char* TOO_MANY = "Choose at most twelve exact event sizing ranges per stage";
constexpr const char* NO_DIMENSION = "Choose a supported event sizing quantity";
constexpr const char* NO_TARGET = "Choose the subject or an exact action in the last selected faced episode";
constexpr const char* NOT_TYPED = "Event size ranges require their exact typed literal bounds";
constexpr const char* BAD_BOUNDS = "Use a bounded inclusive lower and exclusive upper size range";
constexpr const char* REPEATED = "Each target and sizing quantity may appear only once per stage";
constexpr const char* BAD_INSPECTION = "Choose one exact range rejection partition";
constexpr const char* NO_MEASUREMENT = "Line size-range measurements lack the range's sizing quantity";
constexpr const char* LOST = "Event sizing range lost an original lineage";

using core::member;

// This one dimension is bounded by a plain count; the others use ratio bounds in bps. The answer
// selects the member names, the upper limit and the comparison, so the three stay in step.
bool counted(const json& item) { return member(item, "dimension") == "size_prior_raises"; }

// The bound member names of the range's kind.
std::pair<const char*, const char*> bound_names(const json& item) {
    return counted(item) ? std::pair{"lower_count", "upper_count"} : std::pair{"lower_bps", "upper_bps"};
}

// Identity of a range within a stage: its target and dimension, without the bounds. normalize uses
// it both to find repeats and to order the list, so changing the format changes the canonical
// order and the hash that coverage takes of it.
std::string key_of(const json& item) {
    return core::canonical_json(item.at("target")) + "|" + item.at("dimension").get<std::string>();
}

// There is an upper limit too: versions 3, 4 and 5 pass, while 6 or a version that is not an
// integer does not.
bool schema_at_least_three(const json& selection) {
    const json& schema = member(selection, "schema_version");
    return schema.is_number_integer() && schema.get<int64_t>() >= 3 && schema.get<int64_t>() <= 5;
}

}  // namespace

// The order of checks matters. The dimension comes first because it decides which bound names are
// expected, and exact_members must pass before the bounds are read, since indexing a const JSON
// object by an absent key is undefined. A single bad item rejects the whole list.
json normalize(const json& value, bool subject_only) {
    if (!value.is_array() || value.size() > MAX_RANGES) throw AnalyticsError(TOO_MANY);
    std::map<std::string, json> sorted;
    for (const json& item : value) {
        const json& dimension = member(item, "dimension");
        if (!dimension.is_string() || decision_sizing::find_dimension(dimension.get_ref<const std::string&>()) == nullptr) {
            throw AnalyticsError(NO_DIMENSION);
        }
        if (!event_depth_conditions::valid_target(member(item, "target"), subject_only)) throw AnalyticsError(NO_TARGET);
        const auto [lower, upper] = bound_names(item);
        if (!exact_members(item, {"target", "dimension", lower, upper})) throw AnalyticsError(NOT_TYPED);
        const int64_t most = counted(item) ? MAX_COUNT : MAX_BPS;
        const json& low = item[lower];
        const json& high = item[upper];
        // The lower bound is tested first, so reading it as an integer on the right is sound. The
        // upper bound must exceed it by at least 1, which rules out empty ranges: with lower 5000,
        // an upper of 5000 is refused and 5001 accepted. A null upper leaves the range open, and
        // is the only choice when the lower bound equals the limit.
        if (!integer_in(low, 0, most) || !(high.is_null() || integer_in(high, low.get<int64_t>() + 1, most))) {
            throw AnalyticsError(BAD_BOUNDS);
        }
        // Because the key leaves out the bounds, two different ranges on the same target and
        // dimension are refused as well as exact copies.
        if (!sorted.emplace(key_of(item), item).second) throw AnalyticsError(REPEATED);
    }
    // The map walks its keys in sorted order, so the same ranges given in another order produce
    // the same list.
    json out = json::array();
    for (auto& [key, item] : sorted) out.push_back(std::move(item));
    return out;
}

// Looks up each saved range by target and dimension and compares bounds. Saved 5000 to 10000 is
// kept by 6000 to 9000, but not by 4000 to 9000 or by an open upper end. Ranges found only in
// `current` are ignored, so adding one still extends, and an empty `saved` is always extended.
bool extends(const json& current, const json& saved) {
    for (const json& old : saved) {
        const auto [lower, upper] = bound_names(old);
        const auto same = std::find_if(current.begin(), current.end(), [&](const json& item) {
            return item["target"] == old["target"] && item["dimension"] == old["dimension"];
        });
        if (same == current.end()) return false;
        if ((*same)[lower].get<int64_t>() < old[lower].get<int64_t>()) return false;
        // A null saved upper bound has no limit, so whatever the current one is counts as equal or
        // narrower. The null test on the current bound must precede the integer read.
        if (!old[upper].is_null() && ((*same)[upper].is_null() || (*same)[upper].get<int64_t>() > old[upper].get<int64_t>())) {
            return false;
        }
    }
    return true;
}

// Reads leniently: another schema, absent stages or malformed entries contribute nothing instead
// of raising an error. The set removes repeats and fixes the order in which tree_measurements_sql
// numbers its stages.
std::set<std::string> dimensions(const json& selection) {
    std::set<std::string> out;
    if (!schema_at_least_three(selection) || !member(selection, "stages").is_array()) return out;
    for (const json& stage : selection["stages"]) {
        const json& ranges = member(stage, "size_ranges");
        if (!ranges.is_array()) continue;
        for (const json& item : ranges) {
            if (member(item, "dimension").is_string()) out.insert(item["dimension"].get<std::string>());
        }
    }
    return out;
}

// The partition must point to a stage with at least one size range, and "match" is refused as a
// state because only rejected lineages can be inspected.
json normalize_inspection(const json& value, const json& selection) {
    if (!schema_at_least_three(selection)) throw AnalyticsError(BAD_INSPECTION);
    return closed_members::stage_partition(value, member(selection, "stages"), "size_ranges", BAD_INSPECTION);
}

// Returns SQL expressions, not values, to be placed in a query where `alias` is a lineage row. A
// subject target is marked available with the constant 1; the two faced targets depend on the
// row's faced_known.
Target target_event(const json& item, std::string_view alias) {
    const std::string a(alias);
    const json& target = member(item, "target");
    if (member(target, "kind") == "subject") return {a + ".subject_event", a + ".player", "1"};
    const std::string available = a + ".faced_known";
    if (member(target, "event") == "cursor") {
        return {a + ".faced_end",
                "(SELECT e.player FROM line_prefix_events e WHERE e.hand_row_id=" + a + ".hand_row_id AND e.event_index=" +
                    a + ".faced_end)",
                available};
    }
    const json& index = member(target, "index");
    // The index is checked before it is written into the SQL text as a number.
    if (!integer_in(index, 0, 63)) throw AnalyticsError(NO_TARGET);
    // Finds the betting event by someone other than the subject at a zero-based position in the
    // faced episode, so index 2 skips two and takes the third. Event and player come from the same
    // subquery with only the column changed, which keeps them on the same row. If the episode has
    // too few such events both are NULL, and the range ends up unavailable.
    const auto nth = [&](const char* column) {
        return "(SELECT e." + std::string(column) + " FROM line_prefix_events e WHERE e.hand_row_id=" + a +
               ".hand_row_id AND e.event_index BETWEEN " + a + ".faced_start AND " + a + ".faced_end AND e.player<>" +
               a + ".player AND e.kind IN " + std::string(decision_sizing::BETTING) +
               " ORDER BY e.event_index LIMIT 1 OFFSET " + std::to_string(index.get<int64_t>()) + ")";
    };
    return {nth("event_index"), nth("player"), available};
}

namespace {

// The measured columns of one dimension over a row `q`, and whether they
// read the recorded stakes.
struct Measured {
    // Starts with a comma, so it can be appended straight after a select list such as `q.*`.
    std::string columns;
    bool stakes;
};

// Works on a copy, leaving the caller's view without the extra flag.
json scalar_view(const json& view) {
    json scalar = view;
    scalar["_range_scalar_proof"] = true;
    return scalar;
}

// Builds the six measured columns for one dimension. All six are present whatever the dimension,
// with NULL for the stakes pair where it does not apply, so readers can rely on a fixed layout.
Measured measured_columns(const json& scalar, std::string_view dimension, std::string_view prefix,
                          std::string_view only) {
    const auto t = decision_sizing::terms(scalar, dimension);
    const std::string p(prefix);
    // `IS 1` yields 0 for NULL where `= 1` would yield NULL, so a missing flag makes the negated
    // test below true and the row unavailable. The parentheses around `only` keep an OR inside it
    // from escaping the AND.
    const std::string located =
        (only.empty() ? std::string() : "(" + std::string(only) + ") AND ") +
        "q._range_target_available IS 1 AND q.event_index IS NOT NULL AND q._range_choice_known IS 1";
    const std::string known = located + " AND COALESCE((" + t.applicable + "),0) AND COALESCE((" + t.evidence + "),0)";
    // The first true branch wins: a row without a located decision is unavailable even if the
    // dimension would not apply, and missing evidence counts only once the dimension applies.
    // COALESCE turns a NULL term into 0, so it cannot slip through to 'known'.
    std::string columns = ",CASE WHEN NOT (" + located + ") THEN 'unavailable' WHEN NOT COALESCE((" + t.applicable +
                          "),0) THEN 'not_applicable' WHEN NOT COALESCE((" + t.evidence +
                          "),0) THEN 'unavailable' ELSE 'known' END AS " + p + "state";
    const auto when = [&](const std::string& value) { return decision_sizing::when_known(known, value); };
    columns += "," + when(t.numerator) + " AS " + p + "numerator," + when(t.denominator) + " AS " + p +
               "denominator," + when(t.count) + " AS " + p + "count";
    // The digest is read through alias `h`, which comes from the joins and not from the source
    // rows. The flag is returned so that the caller requests the matching join.
    const bool stakes = decision_sizing::native_unit(dimension);
    columns += "," + (stakes ? when("'" + std::string(decision_sizing::stakes_field(dimension)) + "'") : "NULL") +
               " AS " + p + "stakes_field," + (stakes ? when("h.digest") : "NULL") + " AS " + p + "stakes_digest";
    return {std::move(columns), stakes};
}

}  // namespace

std::string measurement_sql(const json& view, std::string_view source, std::string_view name,
                            std::string_view dimension, std::string_view prefix, std::string_view only) {
    const json scalar = scalar_view(view);
    const Measured m = measured_columns(scalar, dimension, prefix, only);
    return decision_sizing::stage(name, source, m.columns, decision_sizing::joins(m.stakes));
}

namespace {

// A range's state over a measured row's state and values, as its witness
// carries it.
std::string decided(const json& item, const json& measured, const json& numerator, const json& denominator,
                    const json& count) {
    // A missing or non-text state counts as unavailable, and anything but "known" is passed on
    // unchanged before the numbers are touched, since they may be null.
    std::string state = measured.is_string() ? measured.get<std::string>() : "unavailable";
    if (state != "known") return state;
    if (counted(item)) {
        const int64_t n = count.get<int64_t>();
        return n >= item["lower_count"].get<int64_t>() &&
                       (item["upper_count"].is_null() || n < item["upper_count"].get<int64_t>())
                   ? "match"
                   : "nonmatch";
    }
    // Products reach about 9e22: beyond 64 bits, so 128-bit integers.
    const __int128 chips = static_cast<__int128>(numerator.get<int64_t>()) * 10000;
    const __int128 divisor = denominator.get<int64_t>();
    // Cross-multiplying compares the ratio without division or rounding, given a positive
    // denominator. For 150 over 200 and a lower bound of 7500, both sides are 1500000, so it
    // matches; with 7500 as the upper bound the same ratio is a nonmatch.
    return chips >= static_cast<__int128>(item["lower_bps"].get<int64_t>()) * divisor &&
                   (item["upper_bps"].is_null() ||
                    chips < static_cast<__int128>(item["upper_bps"].get<int64_t>()) * divisor)
               ? "match"
               : "nonmatch";
}

}  // namespace

// Builds a witness from one measured row. The numbers and stakes appear only for a known
// measurement, but the source event is given whenever one was found, so a not_applicable witness
// still shows which decision was examined.
json evaluate(const json& item, const json& row) {
    const json& measured = member(row, "state");
    const bool known = measured == "known";
    const std::string state =
        decided(item, measured, member(row, "numerator"), member(row, "denominator"), member(row, "count"));
    const json& event = member(row, "event_index");
    json stakes = nullptr;
    // Stakes are attached only when the measurement named a stakes field; the amount is then the
    // same figure as the denominator.
    if (known && member(row, "stakes_field").is_string()) {
        stakes = {{"stakes_version", 1},
                  {"basis", "stars_header"},
                  {"field", row["stakes_field"]},
                  {"amount", row.at("denominator")},
                  {"canonical_digest", member(row, "stakes_digest")}};
    }
    const auto value = [&](const char* key) { return known ? member(row, key) : json(nullptr); };
    return {{"range", item},
            {"state", state},
            {"source", event.is_null() ? json(nullptr) : json{{"player", member(row, "player")}, {"event_index", event}}},
            {"numerator", value("numerator")},
            {"denominator", value("denominator")},
            {"count", value("count")},
            {"stakes", std::move(stakes)}};
}

// The input total is the number of states given, and the four counts add up to it as long as no
// other state word appears. The hash ties the receipt to this exact list of ranges, order
// included.
json coverage(int64_t stage, const json& ranges, const std::vector<std::string>& states) {
    const auto count = [&](std::string_view state) { return std::count(states.begin(), states.end(), state); };
    return {{"stage_index", stage},
            {"range_hash", hud_manifest::canonical_hash(ranges)},
            {"unit", "root_anchors"},
            {"input_root_anchors", states.size()},
            {"matching_root_anchors", count("match")},
            {"nonmatching_root_anchors", count("nonmatch")},
            {"not_applicable_root_anchors", count("not_applicable")},
            {"unavailable_root_anchors", count("unavailable")}};
}

// Chains the stages so that each reads the one before, and the last therefore carries the columns
// of all dimensions. Two dimensions give line_range_scalar0 and line_range_scalar1, then `name`.
// With no dimensions, `name` reads the source directly and the quantities object is empty.
std::string tree_measurements_sql(const json& view, std::string_view source, std::string_view name,
                                  const std::set<std::string>& dimensions) {
    std::string sql, previous(source), quantities;
    std::size_t position = 0;
    for (const auto& dimension : dimensions) {
        const std::string stage = "line_range_scalar" + std::to_string(position++);
        const std::string p = "_range_" + dimension + "_";
        sql += measurement_sql(view, previous, stage, dimension, p);
        previous = stage;
        // The array is positional: tree_witnesses reads these six entries by index, so a change of
        // order or length must be made in both places.
        quantities += std::string(quantities.empty() ? "" : ",") + "'" + dimension + "',json_array(" + p + "state," + p +
                      "numerator," + p + "denominator," + p + "count," + p + "stakes_field," + p + "stakes_digest)";
    }
    return sql + decision_sizing::stage(name, previous,
                                        ",json_object('player',q.player,'event_index',q.event_index,'quantities',"
                                        "json_object(" + quantities + ")) AS _range_measurements",
                                        "");
}

// Normalizes the ranges again, so witnesses come out in canonical order, which may differ from the
// order given, and faced targets are refused.
json tree_witnesses(const json& ranges, const json& measurements) {
    const json list = normalize(ranges.is_string() ? core::parse_strict_json(ranges.get<std::string>()) : ranges, true);
    const json measured =
        measurements.is_string() ? core::parse_strict_json(measurements.get<std::string>()) : measurements;
    json out = json::array();
    for (const json& range : list) {
        const json& values = member(member(measured, "quantities"), range["dimension"].get<std::string>().c_str());
        // A dimension that was never measured is an error here, not an unavailable result, because
        // the measurements and the ranges then do not belong together.
        if (!values.is_array() || values.size() != 6) throw AnalyticsError(NO_MEASUREMENT);
        out.push_back(evaluate(range, {{"state", values[0]},
                                       {"numerator", values[1]},
                                       {"denominator", values[2]},
                                       {"count", values[3]},
                                       {"stakes_field", values[4]},
                                       {"stakes_digest", values[5]},
                                       {"player", member(measured, "player")},
                                       {"event_index", member(measured, "event_index")}}));
    }
    return out;
}

std::string tree_state(const json& ranges, const json& measurements) {
    return combined(tree_witnesses(ranges, measurements));
}

// Works in four steps: reduce the ranges to distinct targets, build one statement that measures
// them, place its rows by lineage and range, then decide each lineage in input order. Expects
// ranges already normalized.
Filtered filter_lineages(core::Connection& db, const std::function<void()>& check, const json& view,
                         const json& lineages, const json& ranges, int64_t stage, bool witnesses,
                         const json& inspection) {
    Filtered out;
    // Without ranges every lineage passes, the receipt stays null and an inspection has no effect.
    if (!ranges.is_array() || ranges.empty()) {
        out.lineages = lineages;
        return out;
    }
    // Ranges on one target read one decision: one row per lineage and
    // distinct target, measured in every dimension its ranges ask for.
    std::set<std::string> measured;
    std::vector<json> targets;
    // Maps each range to its target's position, which is also `_range_number` in the SQL; the name
    // hides the key_of function inside this one. Ranges on targets A, A, B give targets [A, B] and
    // the mapping [0, 0, 1].
    std::vector<std::size_t> key_of;
    std::string keys;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        measured.insert(ranges[i]["dimension"].get<std::string>());
        const auto found = std::find(targets.begin(), targets.end(), ranges[i]["target"]);
        key_of.push_back(static_cast<std::size_t>(found - targets.begin()));
        if (found != targets.end()) continue;
        targets.push_back(ranges[i]["target"]);
        const Target t = target_event(ranges[i], "a");
        keys += std::string(targets.size() > 1 ? " UNION ALL " : "") +
                "SELECT a.hand_row_id,a._range_input_index AS _range_index," + std::to_string(targets.size() - 1) +
                " AS _range_number," + t.event + " AS target_event," + t.player + " AS target_player," + t.available +
                " AS _range_target_available,a._range_choice_known FROM range_proved a";
    }
    const std::string materialized(core::materialized_hint());
    // The first fragment loses its leading character so that its table name follows WITH directly.
    // In SQLite `LIMIT -1` removes no rows. The LEFT JOINs keep a row for a target without a
    // decision; its event_index is NULL, so it is measured as unavailable instead of disappearing.
    std::string sql = "WITH " +
                      navigation_lineages::target_inputs_sql("range_seed", "?1", "range_inputs", "_range_input_index")
                          .substr(1) +
                      navigation_lineages::proved_sql(view, "range_inputs", "range_proved", "_range_input_index",
                                                      "_range_choice_known", navigation_lineages::verdicts(db)) +
                      ",range_keys AS " + materialized + "(" +
                      keys +
                      " LIMIT -1),range_events AS (SELECT k.*,d.event_index,d.player,d.phase,d.betting_round,"
                      "d.draw_round,d.source_order,d.kind,d.amount,d.pot_before,d.stack_before,d.facing_bet,"
                      "d.prior_aggressor,d.draw_count,d.pat,d.position,COALESCE(d.phase,d.betting_round) AS "
                      "decision_round,p.room,p.betting,p.currency,p.unit_scale FROM range_keys k LEFT JOIN "
                      "decision_facts d ON d.hand_row_id=k.hand_row_id AND d.player=k.target_player AND "
                      "d.event_index=k.target_event LEFT JOIN participant_facts p ON p.hand_row_id=k.hand_row_id AND "
                      "p.player=k.target_player)";
    // One stage measures every row, each only in the dimension of its own
    // range.
    const json scalar = scalar_view(view);
    std::string columns;
    bool stakes = false;
    for (const auto& dimension : measured) {
        // Collects the targets that ask for this dimension. On other targets' rows its columns say
        // 'unavailable', which does no harm because those rows are never read for it.
        std::set<std::size_t> wanted;
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            if (ranges[i]["dimension"] == dimension) wanted.insert(key_of[i]);
        }
        std::string numbers;
        for (const std::size_t key : wanted) numbers += (numbers.empty() ? "" : ",") + std::to_string(key);
        const Measured m = measured_columns(scalar, dimension, "_range_" + dimension + "_",
                                            "q._range_number IN (" + numbers + ")");
        columns += m.columns;
        // All dimensions share one select, so a single one that needs stakes is enough to add the
        // join.
        stakes = stakes || m.stakes;
    }
    sql += ",range_measured AS (SELECT q.*" + columns + " FROM range_events q" +
           decision_sizing::joins(stakes) + ")";
    const std::string previous = "range_measured";
    // Each range's columns are its dimension's on its target's row.
    constexpr std::array<const char*, 6> MEASURES = {"state", "numerator", "denominator", "count", "stakes_field",
                                                     "stakes_digest"};
    // Four leading columns are followed by six for each range, in range order. The reading loop
    // below computes positions from this layout.
    sql += " SELECT _range_index,_range_number,player,event_index";
    for (const json& range : ranges) {
        for (const char* column : MEASURES) sql += ",_range_" + range["dimension"].get<std::string>() + "_" + column;
    }
    sql += " FROM " + previous;

    auto statement = navigation_lineages::stage_statement(db, check, sql, navigation_lineages::target_fields(lineages),
                                                          navigation_lineages::walk_proofs(view));
    // Rows are kept as their columns: states decide, and a row becomes a
    // witness only for a survivor that carries them.
    constexpr std::size_t COLUMNS = 10;
    // One slot for each pair of lineage and distinct target, whereas `found` has one for each pair
    // of lineage and range.
    navigation_lineages::Places places(lineages.size(), targets.size(), LOST);
    std::vector<std::array<json, COLUMNS>> found(lineages.size() * ranges.size());
    // Integers and text are kept; other column values, NULL among them, become JSON null.
    const auto value_at = [&](int column) -> json {
        auto read = statement.column_value(column);
        if (const auto* n = std::get_if<int64_t>(&read)) return *n;
        if (auto* t = std::get_if<std::string>(&read)) return std::move(*t);
        return nullptr;
    };
    while (statement.step()) {
        if (check) check();
        // The statement has no ORDER BY, so a row is placed by its own lineage and target numbers,
        // not by arrival. With 3 targets, slot 7 is lineage 2, target 1.
        const std::size_t at = places.place(statement.column_value(0), statement.column_value(1));
        const std::size_t lineage = at / targets.size();
        for (std::size_t n = 0; n < ranges.size(); ++n) {
            // One row serves all ranges on its target, so the loop goes on after a hit.
            if (key_of[n] != at % targets.size()) continue;
            auto& row = found[lineage * ranges.size() + n];
            // Stores the range's position, not the target number from column 1.
            row[0] = value_at(0);
            row[1] = static_cast<int64_t>(n);
            row[2] = value_at(2);
            row[3] = value_at(3);
            for (std::size_t c = 0; c < MEASURES.size(); ++c) {
                // With six measures, the count (c = 3) of range 2 is in column 4 + 12 + 3 = 19.
                row[4 + c] = value_at(static_cast<int>(4 + n * MEASURES.size() + c));
            }
        }
    }
    places.complete();
    const auto row_object = [](const std::array<json, COLUMNS>& row) {
        return json{{"index", row[0]},     {"number", row[1]},      {"player", row[2]},
                    {"event_index", row[3]}, {"state", row[4]},     {"numerator", row[5]},
                    {"denominator", row[6]}, {"count", row[7]},     {"stakes_field", row[8]},
                    {"stakes_digest", row[9]}};
    };
    // Only the inspection's state is used here; the stage comes from the `stage` argument.
    const std::string wanted = inspection.is_object() ? inspection.value("state", std::string("match")) : "match";
    std::vector<std::string> states;
    std::vector<std::string> decisions(ranges.size());
    for (std::size_t i = 0; i < lineages.size(); ++i) {
        for (std::size_t n = 0; n < ranges.size(); ++n) {
            const auto& row = found[i * ranges.size() + n];
            decisions[n] = decided(ranges[n], row[4], row[5], row[6], row[7]);
        }
        // Recorded before the filter below, so the receipt covers dropped lineages too and its
        // totals do not depend on the inspection.
        states.push_back(event_depth_conditions::combined_states(decisions));
        if (states.back() != wanted) continue;
        // Without witnesses the lineage is passed on as it came, and no witness objects are built.
        if (!witnesses) {
            out.lineages.push_back(lineages[i]);
            continue;
        }
        json measurements = json::array();
        for (std::size_t n = 0; n < ranges.size(); ++n) {
            measurements.push_back(evaluate(ranges[n], row_object(found[i * ranges.size() + n])));
        }
        out.lineages.push_back(
            navigation_lineages::with_witnesses(lineages[i], "range_witnesses", stage, std::move(measurements)));
    }
    out.receipt = coverage(stage, ranges, states);
    return out;
}

}  // namespace qm::analysis_size_ranges
