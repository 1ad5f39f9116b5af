// The dashboard: money per currency and unit scale (never pooled), games,
// the running result series and the player reads over one selection.
//
// Hand rows are large (canonical and source text, validation), so the
// queries over every selected hand read the hand's identity from its
// perspective participant row where one is joined and leave the hands table
// to its indexes; only the 500 series points read their hand rows.

#include <algorithm>
#include <map>
#include <tuple>

#include "quill_mark/hands/variants.hpp"
#include "quill_mark/storage/facts.hpp"
#include "quill_mark/storage/game_filters.hpp"
#include "quill_mark/storage/queries.hpp"
#include "quill_mark/storage/queries_sql.hpp"

namespace qm::queries {

namespace {

using detail::bind_all;
using detail::column_json;
using detail::entry;
using nlohmann::json;

// The join of each selected hand to its perspective participant row: the
// selected player's, else the recorded hero's, narrowed by position, betting
// and hero_only.
Selection perspective(const json& request) {
    // The fragment goes into an ON clause, and the order of the values must follow the order of
    // the question marks. A named player replaces the hero condition, so the row read may belong
    // to someone other than the hero.
    Selection out{"f.hand_row_id=h.id", {}};
    const std::string player = request.value("player", std::string());
    if (!player.empty()) {
        out.sql += " AND f.player=?";
        out.values.emplace_back(player);
    } else {
        out.sql += " AND f.hero=1";
    }
    // The column names come from this fixed list and may be joined into the SQL text; the
    // request's values are only bound. An empty value adds no condition.
    for (const char* column : {"position", "betting"}) {
        const std::string value = detail::text_of(entry(request, column));
        if (value.empty()) continue;
        out.sql += std::string(" AND f.") + column + "=?";
        out.values.emplace_back(value);
    }
    // Together with a named player this keeps only the hands where that player is also the hero;
    // without one it repeats the condition already set.
    if (entry(request, "hero_only") == true) out.sql += " AND f.hero=1";
    return out;
}

// Perspective values first (they sit in the JOIN), then the condition's.
core::Statement prepare_joined(core::Connection& db, const std::string& sql, const Selection& join,
                               const Selection& selected) {
    auto statement = db.prepare(sql);
    // The inner call runs first and its result is the position at which the outer one goes on.
    // Swapping the two would put the condition's values into the placeholders of the join.
    bind_all(statement, selected.values, bind_all(statement, join.values));
    return statement;
}

}  // namespace

// All reads below share one selection of complete hands; those about results add the perspective
// join. The order matters in one respect: the totals gathered from the money groups feed the
// summary and later the series counters.
nlohmann::json dashboard(core::Connection& db, const nlohmann::json& params) {
    const json request = normalized(params);
    game_filters::assert_game_filter_storage(db, request);
    const Selection selected = selection(request, "complete");
    const Selection join = perspective(request);

    int64_t hands = 0;
    {
        // Counted without the perspective join, so hands lacking such a row are included and this
        // figure can exceed hero_hands.
        auto statement = db.prepare("SELECT COUNT(*) FROM hands h WHERE " + selected.sql);
        bind_all(statement, selected.values);
        statement.step();
        hands = statement.column_int64(0);
    }

    json groups = json::array();
    int64_t hero_hands = 0, showdowns = 0, bb_samples = 0;
    double bb_net = 0;
    {
        // Both joins are inner: a hand without a perspective row or without a summary row adds
        // nothing to the groups. The big blind columns take only rows with a known net and a
        // positive big blind; a net of 250 at a big blind of 100 adds 2.5. TOTAL gives 0.0 where
        // SUM would give NULL, so the column reads as a plain double.
        auto statement = prepare_joined(
            db,
            "SELECT f.currency, f.unit_scale, COUNT(*), SUM(f.net), SUM(f.invested), SUM(f.won), SUM(s.rake), "
            "SUM(CASE WHEN f.showdown<>0 AND f.showdown_opportunity<>0 THEN 1 ELSE 0 END), "
            "TOTAL(CASE WHEN f.net IS NOT NULL AND f.big_blind>0 THEN CAST(f.net AS REAL)/f.big_blind END), "
            "SUM(CASE WHEN f.net IS NOT NULL AND f.big_blind>0 THEN 1 ELSE 0 END) "
            "FROM hands h JOIN participant_facts f ON " + join.sql +
                " JOIN hand_summaries s ON s.hand_row_id=h.id WHERE " + selected.sql +
                " GROUP BY f.currency, f.unit_scale",
            join, selected);
        while (statement.step()) {
            json group = {{"currency", column_json(statement, 0)},  {"unit_scale", column_json(statement, 1)},
                          {"hands", statement.column_int64(2)},      {"net", column_json(statement, 3)},
                          {"invested", column_json(statement, 4)},   {"won", column_json(statement, 5)},
                          {"rake", column_json(statement, 6)},       {"showdowns", statement.column_int64(7)},
                          {"bb_net", statement.column_double(8)},    {"bb_samples", statement.column_int64(9)}};
            // Counts and big blinds may be added up across the groups. The money columns stay
            // inside their group, since their units can differ.
            hero_hands += statement.column_int64(2);
            showdowns += statement.column_int64(7);
            bb_net += statement.column_double(8);
            bb_samples += statement.column_int64(9);
            groups.push_back(std::move(group));
        }
    }

    // The divisor is the number of rows that entered the big blind sum, not hero_hands: 7.5 big
    // blinds over 50 samples give 15.0. Without samples the rate is null, which also avoids
    // dividing by zero.
    json summary = {{"hands", hands},
                    {"hero_hands", hero_hands},
                    {"showdowns", showdowns},
                    // The one figure pooled across currencies: big blinds are unit-free.
                    {"bb_per_100", bb_samples ? json(round_half_even(bb_net / static_cast<double>(bb_samples) * 100.0, 2))
                                              : json(nullptr)},
                    {"money_groups", groups},
                    {"money_basis",
                     "Selected player or recorded hero; rake is table rake without guessed personal allocation."}};
    // A total is given only when one group holds all the money. Several groups give null, as do
    // selected hands without any group; an empty selection gives 0.
    for (const char* key : {"net", "won", "invested", "rake"}) {
        summary[key] = groups.size() == 1 ? groups[0][key] : (hands > 0 ? json(nullptr) : json(0));
    }
    // A participant row has its hand's currency and unit scale, so several
    // groups mean several money identities among the selected hands; only
    // without any group must the hands themselves be asked.
    std::vector<std::pair<json, json>> money_pairs;
    if (groups.empty() && hands > 0) {
        // Two rows are enough to tell a single money identity from several, so the query stops
        // there.
        auto statement = db.prepare("SELECT DISTINCT h.currency, h.unit_scale FROM hands h WHERE " + selected.sql +
                                    " LIMIT 2");
        bind_all(statement, selected.values);
        while (statement.step()) money_pairs.emplace_back(column_json(statement, 0), column_json(statement, 1));
    }
    // The sources are tried in order: the single group, then the single pair found on the hands,
    // then a fallback. With several groups money_pairs was never filled, so they reach the
    // fallback.
    if (groups.size() == 1) {
        summary["currency"] = groups[0]["currency"];
        summary["unit_scale"] = groups[0]["unit_scale"];
    } else if (money_pairs.size() == 1) {
        summary["currency"] = money_pairs[0].first;
        summary["unit_scale"] = money_pairs[0].second;
    } else {
        // "MIXED" here also covers hands whose rows carry more than one pair; "USD" is merely the
        // default of an empty selection.
        summary["currency"] = hands > 0 ? "MIXED" : "USD";
        summary["unit_scale"] = 100;
    }

    json by_variant = json::array();
    {
        // The LEFT JOIN keeps hands without a perspective row, and COALESCE then takes their
        // labels from the hand itself. COUNT(*) therefore counts hands, while COUNT(f.net) counts
        // only those with a known net. The numbers in GROUP BY are positions in the select list,
        // so reordering the first five columns changes the grouping.
        auto statement = prepare_joined(
            db,
            "SELECT COALESCE(f.family, h.family), COALESCE(f.variant, h.variant), "
            "COALESCE(f.ruleset_id, h.ruleset_id), COALESCE(f.currency, h.currency), "
            "COALESCE(f.unit_scale, h.unit_scale), COUNT(*), COUNT(f.net), SUM(f.net) "
            "FROM hands h LEFT JOIN participant_facts f ON " + join.sql + " WHERE " + selected.sql +
                " GROUP BY 1, 2, 3, 4, 5",
            join, selected);
        while (statement.step()) {
            const std::string variant = statement.column_text(1);
            const std::string ruleset = statement.column_text(2);
            by_variant.push_back({{"family", column_json(statement, 0)},
                                  {"variant", variant},
                                  {"ruleset_id", ruleset},
                                  {"currency", column_json(statement, 3)},
                                  {"unit_scale", column_json(statement, 4)},
                                  {"hands", statement.column_int64(5)},
                                  {"hero_hands", statement.column_int64(6)},
                                  {"net", column_json(statement, 7)},
                                  {"name", variants::variant_name(variant, ruleset)}});
        }
    }

    // The running sum covers every perspective row, also those older than
    // the returned window.
    json series = json::array();
    {
        // SQLite computes the window sum before it applies LIMIT, so nets of 10, -4 and 7 give 10,
        // 6 and 13, and a window of two would still show 6 and 13. Each currency and unit scale
        // has its own running sum. The hand id breaks ties between equal times, and the inner and
        // outer order must agree. The hands table is joined a second time only after the limit, to
        // fetch hand_id.
        auto statement = prepare_joined(
            db,
            "SELECT w.id AS id, n.hand_id AS hand_id, w.family AS family, w.variant AS variant, "
            "w.ruleset_id AS ruleset_id, w.timestamp AS timestamp, w.currency AS currency, "
            "w.unit_scale AS unit_scale, w.net AS net, w.cumulative AS cumulative FROM "
            "(SELECT h.id AS id, f.family AS family, f.variant AS variant, f.ruleset_id AS ruleset_id, "
            "h.timestamp AS timestamp, f.currency AS currency, f.unit_scale AS unit_scale, f.net AS net, "
            "julianday(h.timestamp) AS moment, "
            "SUM(f.net) OVER (PARTITION BY f.currency, f.unit_scale ORDER BY julianday(h.timestamp), h.id "
            "ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) AS cumulative "
            "FROM hands h JOIN participant_facts f ON " + join.sql + " WHERE " + selected.sql +
                " ORDER BY moment DESC, id DESC LIMIT " + std::to_string(MAX_SERIES) +
                ") w JOIN hands n ON n.id=w.id ORDER BY w.moment DESC, w.id DESC",
            join, selected);
        std::vector<json> newest;
        while (statement.step()) {
            json point = json::object();
            // The field names of a point are the AS names of the query, so renaming one there
            // changes the result document.
            for (int i = 0; i < statement.column_count(); ++i) point[statement.column_name(i)] = column_json(statement, i);
            newest.push_back(std::move(point));
        }
        // The query had to run newest first for the limit to keep the latest points; the reversal
        // returns them oldest first, as the running sum grows.
        for (auto it = newest.rbegin(); it != newest.rend(); ++it) series.push_back(std::move(*it));
    }

    const json& minimum = entry(request, "min_hands");
    const std::string player = request.value("player", std::string());
    // With 1200 hero hands and 500 points the offset is 700 and the series counts as truncated.
    // The clamp at zero is needed because hero_hands also requires a summary row, which the series
    // query does not.
    json result = {{"summary", summary},
                   {"series", series},
                   {"series_total", hero_hands},
                   {"series_truncated", hero_hands > static_cast<int64_t>(series.size())},
                   {"series_offset", std::max<int64_t>(0, hero_hands - static_cast<int64_t>(series.size()))},
                   {"by_variant", by_variant}};
    // A missing min_hands is passed as 0 without the check by positive(). An empty player is
    // passed as no player at all.
    result["players"] = stats_for_selection(db, selected, player.empty() ? std::nullopt : std::optional(player),
                                            minimum.is_null() ? 0 : positive(minimum, "min_hands"), request);
    result["player_directory"] = player_directory(db, request);
    return result;
}

// A JSON object of this type sorts its keys, so the order of the definitions table does not carry
// over to the result.
json stat_definitions() {
    json definitions = json::object();
    for (const auto& definition : facts::STAT_DEFINITIONS)
        definitions[std::string(definition.key)] = std::string(definition.text);
    return definitions;
}

}  // namespace qm::queries
