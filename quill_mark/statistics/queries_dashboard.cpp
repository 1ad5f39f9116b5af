// The dashboard: money per currency and unit scale (never pooled), games,
// the running result series and the player reads over one selection.
//
// Hand rows are large (canonical and source text, validation), so the
// passes over every selected hand touch the hands table only through its
// indexes and read money from the participant rows; the series walks the
// time index from the newest hand and stops after 500 points.

#include <algorithm>
#include <map>
#include <tuple>

#include "quill_mark/hands/variants.hpp"
#include "quill_mark/storage/import/facts.hpp"
#include "quill_mark/storage/queries/game_filters.hpp"
#include "quill_mark/statistics/queries.hpp"
#include "quill_mark/storage/queries/queries_sql.hpp"

namespace qm::queries {

namespace {

using detail::bind_all;
using detail::column_json;
using detail::entry;
using nlohmann::json;

// The condition that makes participant row `f` the perspective row of its
// hand: the selected player's, else the recorded hero's, narrowed by
// position, betting and hero_only.
Selection perspective(const json& request) {
    Selection out;
    const std::string player = request.value("player", std::string());
    if (!player.empty()) {
        out.sql += "f.player=?";
        out.values.emplace_back(player);
    } else {
        out.sql += "f.hero=1";
    }
    for (const char* column : {"position", "betting"}) {
        const std::string value = detail::text_of(entry(request, column));
        if (value.empty()) continue;
        out.sql += std::string(" AND f.") + column + "=?";
        out.values.emplace_back(value);
    }
    if (entry(request, "hero_only") == true) out.sql += " AND f.hero=1";
    return out;
}

// Perspective values first (they come first in the text), then the
// condition's.
core::Statement prepare_joined(core::Connection& db, const std::string& sql, const Selection& join,
                               const Selection& selected) {
    auto statement = db.prepare(sql);
    bind_all(statement, selected.values, bind_all(statement, join.values));
    return statement;
}

}  // namespace

nlohmann::json dashboard(core::Connection& db, const nlohmann::json& params) {
    // The player table's floor is range-checked first, so a floor out of
    // range is named as such rather than by the filter parser's wording.
    const json& floor = entry(params, "min_hands");
    const int64_t minimum = detail::blank(floor) ? 0 : positive(floor, "min_hands");
    const json request = normalized(params);
    game_filters::assert_game_filter_storage(db, request);
    const Selection selected = selection(request, "complete");
    const Selection mine = perspective(request);

    // The selected hands per game, grouped in the order of a game index
    // (room first, so the rooms of one game are added up here).
    using Game = std::tuple<std::string, std::string, std::string, std::string, int64_t>;
    struct GameSums {
        int64_t hands = 0, hero_hands = 0, showdowns = 0, bb_samples = 0;
        json net, invested, won, rake;
        double bb_net = 0;
    };
    std::map<Game, GameSums> games;
    int64_t hands = 0;
    {
        auto statement = db.prepare(
            "SELECT h.family, h.variant, h.ruleset_id, h.currency, h.unit_scale, COUNT(*) FROM hands h WHERE " +
            selected.sql + " GROUP BY h.room, h.family, h.variant, h.ruleset_id, h.currency, h.unit_scale");
        bind_all(statement, selected.values);
        while (statement.step()) {
            games[{statement.column_text(0), statement.column_text(1), statement.column_text(2),
                   statement.column_text(3), statement.column_int64(4)}]
                .hands += statement.column_int64(5);
            hands += statement.column_int64(5);
        }
    }
    // The perspective rows of the selected hands, per game; a participant
    // row carries its hand's game and money identity. When only complete
    // hands of given games are selected, the rows answer alone (the hero's
    // from their own narrow index). Otherwise, when most hands are
    // selected, reading the hero rows in one sequential pass beats a seek
    // into the facts for every selected hand; the unary plus keeps SQLite
    // from driving the read by the hand list. (A player perspective is read
    // through the player's own rows either way.)
    const auto alone = facts_selection(request);
    const bool most_hands = request.value("player", std::string()).empty() && hands > 0 &&
                            hands * 3 >= db.query_int64("SELECT COALESCE(MAX(id),0) FROM hands").value_or(0);
    {
        const std::string membership =
            alone ? " AND " + alone->sql
                  : (most_hands ? " AND +f.hand_row_id" : " AND f.hand_row_id") +
                        std::string(" IN (SELECT h.id FROM hands h WHERE ") + selected.sql + ")";
        auto statement = prepare_joined(
            db,
            "SELECT f.family, f.variant, f.ruleset_id, f.currency, f.unit_scale, COUNT(*), SUM(f.net), "
            "SUM(f.invested), SUM(f.won), SUM((SELECT s.rake FROM hand_summaries s WHERE s.hand_row_id=f.hand_row_id)), "
            "SUM(CASE WHEN f.showdown<>0 AND f.showdown_opportunity<>0 THEN 1 ELSE 0 END), "
            "TOTAL(CASE WHEN f.big_blind>0 THEN CAST(f.net AS REAL)/f.big_blind END), "
            "SUM(CASE WHEN f.big_blind>0 THEN 1 ELSE 0 END) FROM participant_facts f WHERE " + mine.sql + membership +
                " GROUP BY 1, 2, 3, 4, 5",
            mine, alone ? *alone : selected);
        while (statement.step()) {
            auto& game = games[{statement.column_text(0), statement.column_text(1), statement.column_text(2),
                                statement.column_text(3), statement.column_int64(4)}];
            game.hero_hands = statement.column_int64(5);
            game.net = column_json(statement, 6);
            game.invested = column_json(statement, 7);
            game.won = column_json(statement, 8);
            game.rake = column_json(statement, 9);
            game.showdowns = statement.column_int64(10);
            game.bb_net = statement.column_double(11);
            game.bb_samples = statement.column_int64(12);
        }
    }

    const auto add = [](json& total, const json& part) {
        if (!part.is_null()) total = total.is_null() ? part : json(total.get<int64_t>() + part.get<int64_t>());
    };
    std::map<std::pair<std::string, int64_t>, GameSums> money;
    json by_variant = json::array();
    for (const auto& [game, sums] : games) {
        const auto& [family, variant, ruleset, currency, unit_scale] = game;
        by_variant.push_back({{"family", family},
                              {"variant", variant},
                              {"ruleset_id", ruleset},
                              {"currency", currency},
                              {"unit_scale", unit_scale},
                              {"hands", sums.hands},
                              {"hero_hands", sums.hero_hands},
                              {"net", sums.net},
                              {"name", variants::variant_name(variant, ruleset)}});
        if (sums.hero_hands == 0) continue;
        auto& group = money[{currency, unit_scale}];
        group.hands += sums.hero_hands;
        add(group.net, sums.net);
        add(group.invested, sums.invested);
        add(group.won, sums.won);
        add(group.rake, sums.rake);
        group.showdowns += sums.showdowns;
        group.bb_net += sums.bb_net;
        group.bb_samples += sums.bb_samples;
    }

    json groups = json::array();
    int64_t hero_hands = 0, showdowns = 0, bb_samples = 0;
    double bb_net = 0;
    for (const auto& [identity, group] : money) {
        groups.push_back({{"currency", identity.first}, {"unit_scale", identity.second}, {"hands", group.hands},
                          {"net", group.net},           {"invested", group.invested},   {"won", group.won},
                          {"rake", group.rake},         {"showdowns", group.showdowns}, {"bb_net", group.bb_net},
                          {"bb_samples", group.bb_samples}});
        hero_hands += group.hands;
        showdowns += group.showdowns;
        bb_net += group.bb_net;
        bb_samples += group.bb_samples;
    }

    json summary = {{"hands", hands},
                    {"hero_hands", hero_hands},
                    {"showdowns", showdowns},
                    // The one figure pooled across currencies: big blinds are unit-free.
                    {"bb_per_100", bb_samples ? json(round_half_even(bb_net / static_cast<double>(bb_samples) * 100.0, 2))
                                              : json(nullptr)},
                    {"money_groups", groups},
                    {"money_basis",
                     "Selected player or recorded hero; rake is table rake without guessed personal allocation."}};
    for (const char* key : {"net", "won", "invested", "rake"}) {
        summary[key] = groups.size() == 1 ? groups[0][key] : (hands > 0 ? json(nullptr) : json(0));
    }
    // A participant row has its hand's currency and unit scale, so several
    // groups mean several money identities among the selected hands; only
    // without any group must the hands themselves be asked.
    std::vector<std::pair<json, json>> money_pairs;
    if (groups.empty() && hands > 0) {
        auto statement = db.prepare("SELECT DISTINCT h.currency, h.unit_scale FROM hands h WHERE " + selected.sql +
                                    " LIMIT 2");
        bind_all(statement, selected.values);
        while (statement.step()) money_pairs.emplace_back(column_json(statement, 0), column_json(statement, 1));
    }
    if (groups.size() == 1) {
        summary["currency"] = groups[0]["currency"];
        summary["unit_scale"] = groups[0]["unit_scale"];
    } else if (money_pairs.size() == 1) {
        summary["currency"] = money_pairs[0].first;
        summary["unit_scale"] = money_pairs[0].second;
    } else {
        summary["currency"] = hands > 0 ? "MIXED" : "USD";
        summary["unit_scale"] = 100;
    }

    // The newest 500 perspective rows, walked from the hands' time index.
    // Each running sum (per currency and unit scale, over every perspective
    // row, older ones included) is the group's total less the newer rows.
    json series = json::array();
    {
        auto statement = prepare_joined(
            db,
            "SELECT h.id AS id, h.hand_id AS hand_id, f.family AS family, f.variant AS variant, "
            "f.ruleset_id AS ruleset_id, h.timestamp AS timestamp, f.currency AS currency, "
            "f.unit_scale AS unit_scale, f.net AS net FROM hands h INDEXED BY hands_julian_time JOIN participant_facts f "
            "ON f.hand_row_id=h.id "
            "AND " + mine.sql + " WHERE " + selected.sql +
                " ORDER BY julianday(h.timestamp) DESC, h.id DESC LIMIT " + std::to_string(MAX_SERIES),
            mine, selected);
        std::map<std::pair<std::string, int64_t>, int64_t> running;
        for (const auto& [identity, group] : money) running[identity] = group.net.is_null() ? 0 : group.net.get<int64_t>();
        std::vector<json> newest;
        while (statement.step()) {
            json point = json::object();
            for (int i = 0; i < statement.column_count(); ++i) point[statement.column_name(i)] = column_json(statement, i);
            int64_t& sum = running[{statement.column_text(6), statement.column_int64(7)}];
            point["cumulative"] = sum;
            sum -= statement.column_int64(8);
            newest.push_back(std::move(point));
        }
        for (auto it = newest.rbegin(); it != newest.rend(); ++it) series.push_back(std::move(*it));
    }

    json result = {{"summary", summary},
                   {"series", series},
                   {"series_total", hero_hands},
                   {"series_truncated", hero_hands > static_cast<int64_t>(series.size())},
                   {"series_offset", std::max<int64_t>(0, hero_hands - static_cast<int64_t>(series.size()))},
                   {"by_variant", by_variant}};
    const std::string player = request.value("player", std::string());
    result["players"] = stats_for_selection(db, selected, player.empty() ? std::nullopt : std::optional(player),
                                            minimum, request);
    result["player_directory"] = player_directory(db, request);
    return result;
}

json stat_definitions() {
    json definitions = json::object();
    for (const auto& definition : facts::STAT_DEFINITIONS)
        definitions[std::string(definition.key)] = std::string(definition.text);
    return definitions;
}

}  // namespace qm::queries
