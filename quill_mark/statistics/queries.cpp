#include "quill_mark/statistics/queries.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/hands/variants.hpp"
#include "quill_mark/storage/queries/hand_review.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/statistics/scope_compiler.hpp"
#include "quill_mark/statistics/study_filters.hpp"
#include "quill_mark/storage/queries/game_filters.hpp"
#include "quill_mark/storage/queries/queries_sql.hpp"

namespace qm::queries {

namespace {

using core::ValueError;
using detail::bind_all;
using detail::entry;
using nlohmann::json;
using query_filters::QueryFilters;

// Python-style int(): optional blanks, an optional sign and decimal digits.
std::optional<long double> integer_text(std::string_view text) {
    size_t start = 0, end = text.size();
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (start < end && space(text[start])) ++start;
    while (end > start && space(text[end - 1])) --end;
    if (start < end && (text[start] == '+' || text[start] == '-')) ++start;
    if (start == end) return std::nullopt;
    long double magnitude = 0;
    for (size_t i = start; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        magnitude = magnitude * 10 + (text[i] - '0');
    }
    const bool negative = start > 0 && text[start - 1] == '-';
    return negative ? -magnitude : magnitude;
}

void add(Selection& out, const std::string& clause) { out.sql += " AND " + clause; }

void add(Selection& out, const Selection& predicate) {
    if (predicate.sql.empty()) return;
    out.sql += " AND " + predicate.sql;
    out.values.insert(out.values.end(), predicate.values.begin(), predicate.values.end());
}

bool needs_scope(const QueryFilters& filters) { return filters.min_hands > 0 || !filters.situation.is_null(); }

// The equality filters on the columns a hand and its participant rows share
// (the table name only for hands, where the filter order keeps it).
void add_game_columns(Selection& out, const QueryFilters& filters, std::string_view alias, bool table_name) {
    for (auto [column, value] : {std::pair{"family", &filters.family}, {"variant", &filters.variant},
                                 {"ruleset_id", &filters.ruleset_id}, {"room", &filters.room},
                                 {"currency", &filters.currency}, {"table_name", &filters.table_name}}) {
        if (value->empty() || (!table_name && std::string_view(column) == "table_name")) continue;
        add(out, std::string(alias) + "." + column + "=?");
        out.values.emplace_back(*value);
    }
}

}  // namespace

int64_t positive(const nlohmann::json& value, std::string_view name, int64_t maximum) {
    const std::string range = std::string(name) + " is outside supported range";
    const std::string not_integer = std::string(name) + " must be an integer";
    if (value.is_boolean()) throw ValueError(range);
    long double number = 0;
    if (value.is_number_unsigned()) {
        if (value.get<uint64_t>() > static_cast<uint64_t>(maximum)) throw ValueError(range);
        return static_cast<int64_t>(value.get<uint64_t>());
    } else if (value.is_number_integer()) {
        number = static_cast<long double>(value.get<int64_t>());
    } else if (value.is_number_float()) {
        const double real = value.get<double>();
        if (!std::isfinite(real)) throw ValueError(not_integer);
        number = std::trunc(static_cast<long double>(real));
    } else if (value.is_string()) {
        const auto parsed = integer_text(value.get_ref<const std::string&>());
        if (!parsed) throw ValueError(not_integer);
        number = *parsed;
    } else {
        throw ValueError(not_integer);
    }
    if (number < 0 || number > static_cast<long double>(maximum)) throw ValueError(range);
    return static_cast<int64_t>(number);
}

nlohmann::json normalized(const nlohmann::json& params) {
    const json request = params.is_null() ? json::object() : params;
    const auto filters = QueryFilters::parse(query_filters::filter_subset(request));
    json out = request;
    const json parsed = filters.to_json();
    for (auto it = parsed.begin(); it != parsed.end(); ++it) out[it.key()] = it.value();
    return out;
}

Selection selection(const nlohmann::json& params, std::string_view default_status) {
    const auto filters = QueryFilters::parse(query_filters::filter_subset(params));
    Selection out{"1=1", {}};
    add_game_columns(out, filters, "h", true);
    add(out, game_filters::compile_game_filter(game_filters::GameFilter{filters.game_kind, filters.tournament_id}));
    add(out, stakes_filters::compile_stakes_filter(filters.stakes));
    if (filters.unit_scale) {
        add(out, "h.unit_scale=?");
        out.values.emplace_back(positive(json(*filters.unit_scale), "unit_scale"));
    }

    const json& requested = entry(params, "status");
    const json status = detail::blank(requested) ? json(std::string(default_status)) : requested;
    if (!detail::blank(status)) {
        if (!(status == "complete" || status == "pending" || status == "invalid")) {
            throw ValueError("Unknown hand status");
        }
        add(out, "h.status=?");
        out.values.emplace_back(status.get<std::string>());
    }

    if (!filters.date_from.empty()) {
        add(out, "julianday(h.timestamp)>=julianday(?)");
        out.values.emplace_back(filters.date_from);
    }
    if (!filters.date_to.empty()) {
        add(out, "julianday(h.timestamp)<=julianday(?)");
        out.values.emplace_back(filters.date_to);
    }
    if (!filters.player.empty()) {
        // A probe of the roster key per candidate hand, never the driver of
        // the read: driving by the roster seeks one wide hand row per hand
        // of the player, while the probe lets a narrow hands index drive and
        // stop at the end of a page. (A list of the player's hands built
        // first would cost a row per hand of the player even for one page.)
        add(out, "EXISTS (SELECT 1 FROM hand_rosters r WHERE r.hand_row_id=h.id AND r.player=?)");
        out.values.emplace_back(filters.player);
    }

    // One participant row must satisfy every participant condition together.
    if (!filters.betting.empty() || !filters.position.empty() || filters.hero_only == true) {
        std::string clause = "EXISTS (SELECT 1 FROM participant_facts f WHERE f.hand_row_id=h.id";
        if (!filters.betting.empty()) {
            clause += " AND f.betting=?";
            out.values.emplace_back(filters.betting);
        }
        if (!filters.position.empty()) {
            clause += " AND f.position=?";
            out.values.emplace_back(filters.position);
        }
        if (filters.hero_only == true) clause += " AND f.hero=1";
        if (!filters.player.empty()) {
            clause += " AND f.player=?";
            out.values.emplace_back(filters.player);
        }
        add(out, clause + ")");
    }

    if (!filters.tag.empty()) {
        add(out,
            "EXISTS (SELECT 1 FROM notes n, json_each(n.tags) t WHERE n.hand_row_id=h.id AND t.type='text' AND "
            "t.value=?)");
        out.values.emplace_back(filters.tag);
    }
    if (!filters.q.empty()) {
        // LIKE reads its pattern and its text only up to a NUL, so a text
        // holding one is found byte for byte instead (TextSearch).
        const scope_compiler::TextSearch search(filters.q);
        add(out, "(" + search.test("h.hand_id") + " OR " + search.test("h.table_name") + " OR " +
                     search.test("h.room") + " OR EXISTS (SELECT 1 FROM hand_rosters r WHERE r.hand_row_id=h.id AND " +
                     search.test("r.player") + ") OR EXISTS (SELECT 1 FROM notes n WHERE n.hand_row_id=h.id AND " +
                     search.test("n.note") + "))");
        for (int i = 0; i < 5; ++i) out.values.emplace_back(search.pattern);
    }

    // Minimum account samples and study situations select player-hands:
    // the hand must be one of the statistics scope's selected hands.
    if (needs_scope(filters)) {
        const auto scope = scope_compiler::compile_scope(filters);
        add(out, Selection{"h.id IN (" + scope.sql + " SELECT hand_row_id FROM eligible)", scope.values});
    }

    const json& ids = entry(params, "ids");
    if (!detail::blank(ids)) {
        std::vector<json> elements;
        if (ids.is_string()) {
            const auto& text = ids.get_ref<const std::string&>();
            size_t start = 0;
            while (true) {
                const size_t comma = text.find(',', start);
                elements.emplace_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        } else {
            elements.push_back(ids);
        }
        if (elements.size() > MAX_PAGE) throw ValueError("Select at most 500 hand IDs at a time");
        std::string clause = "h.id IN (";
        for (size_t i = 0; i < elements.size(); ++i) {
            clause += i ? ",?" : "?";
            out.values.emplace_back(positive(elements[i], "hand id"));
        }
        add(out, clause + ")");
    }
    return out;
}

namespace {

// Whether a selection takes exactly the complete hands, nothing else.
bool only_complete(const Selection& selected) {
    const auto* status = selected.values.size() == 1 ? std::get_if<std::string>(&selected.values[0]) : nullptr;
    return selected.sql == "1=1 AND h.status=?" && status != nullptr && *status == "complete";
}

// Without a condition SQLite counts the b-tree's pages instead of stepping
// through every entry. Complete hands are nearly all of a database, so they
// are counted as every hand less the few others (one statement, so one
// snapshot); at worst that steps the other statuses' entries once.
int64_t selection_total(core::Connection& db, const Selection& selected) {
    std::string sql = "SELECT COUNT(*) FROM hands h WHERE " + selected.sql;
    if (selected.sql == "1=1") {
        sql = "SELECT COUNT(*) FROM hands h";
    } else if (only_complete(selected)) {
        sql = "SELECT (SELECT COUNT(*) FROM hands h) - (SELECT COUNT(*) FROM hands h INDEXED BY hands_status_time "
              "WHERE h.status<?1 OR h.status>?1)";
    }
    auto count = db.prepare(sql);
    bind_all(count, selected.values);
    count.step();
    return count.column_int64(0);
}

}  // namespace

std::optional<Selection> facts_selection(const nlohmann::json& params) {
    json others = params.is_object() ? params : json::object();
    for (const char* key : {"family", "variant", "ruleset_id", "room", "currency"}) others[key] = "";
    others["unit_scale"] = nullptr;
    if (!only_complete(selection(others, "complete"))) return std::nullopt;
    const auto filters = QueryFilters::parse(query_filters::filter_subset(params));
    Selection out{"1=1", {}};
    add_game_columns(out, filters, "f", false);
    if (filters.unit_scale) {
        add(out, "f.unit_scale=?");
        out.values.emplace_back(positive(json(*filters.unit_scale), "unit_scale"));
    }
    return out;
}

// The walk covers about wanted/matches of all hands (at most all of
// them) and tests each; collecting a match costs about six such tests (a
// seek into its wide hand row or a sort entry).
bool few_enough_to_sort(core::Connection& db, int64_t matches, int64_t wanted) {
    constexpr int64_t COLLECT_COST = 6;
    const int64_t hands = db.query_int64("SELECT COALESCE(MAX(id),0) FROM hands").value_or(0);
    return matches * COLLECT_COST < hands && matches * matches * COLLECT_COST < wanted * hands;
}

std::string row_sql(bool with_player, bool include_betting) {
    std::string sql =
        "SELECT h.id, h.digest, h.hand_id, h.room, h.family, h.variant, h.ruleset_id, h.timestamp, h.table_name, "
        "h.hero, h.status, h.currency, h.unit_scale, ";
    if (include_betting) sql += "json_extract(h.canonical,'$.betting') AS betting, ";
    sql +=
        "s.player_count, s.event_count, "
        "COALESCE((SELECT n.tags FROM notes n WHERE n.hand_row_id=h.id),'[]') AS saved_review_tags, ";
    sql += with_player
               ? "(SELECT pf.net FROM participant_facts pf WHERE pf.hand_row_id=h.id AND pf.player=?) AS net "
               : "s.hero_net AS net ";
    return sql + "FROM hands h LEFT JOIN hand_summaries s ON s.hand_row_id=h.id ";
}

nlohmann::json row_view(const core::Statement& row) {
    json out = json::object();
    std::optional<std::string> variant, ruleset;
    for (int i = 0; i < row.column_count(); ++i) {
        const std::string name = row.column_name(i);
        if (name == "saved_review_tags") {
            const auto text = row.column_optional_text(i);
            json tags = text ? core::parse_strict_json(*text) : json::array();
            out["tags"] = tags.is_array() ? std::move(tags) : json::array();
            continue;
        }
        json value = detail::column_json(row, i);
        if ((name == "player_count" || name == "event_count") && value.is_null()) value = 0;
        if (name == "variant" && value.is_string()) variant = value.get<std::string>();
        if (name == "ruleset_id" && value.is_string()) ruleset = value.get<std::string>();
        out[name] = std::move(value);
    }
    if (variant) {
        out["variant_name"] = variants::variant_name(*variant, ruleset ? std::optional<std::string_view>(*ruleset)
                                                                       : std::nullopt);
    }
    return out;
}

std::map<int64_t, nlohmann::json> rows_by_id(core::Connection& db, const std::vector<int64_t>& ids,
                                             bool include_betting) {
    std::map<int64_t, nlohmann::json> rows;
    if (ids.empty()) return rows;
    auto select = db.prepare(row_sql(false, include_betting) + "WHERE h.id IN (SELECT value FROM json_each(?))");
    select.bind(1, core::canonical_json(nlohmann::json(ids)));
    while (select.step()) {
        nlohmann::json row = row_view(select);
        const int64_t id = row["id"].get<int64_t>();
        rows[id] = std::move(row);
    }
    return rows;
}

std::optional<int64_t> every_hand_total(core::Connection& db, const std::string& player) {
    // The player's participant rows, summed from his running totals: the
    // totals' key leads with the game identity, so each game's rows are
    // sought by the player and the next game is found past the last one.
    int64_t taken = 0;
    auto first_game = db.prepare(
        "SELECT room, family, variant, ruleset_id FROM player_totals ORDER BY room, family, variant, ruleset_id "
        "LIMIT 1");
    auto next_game = db.prepare(
        "SELECT room, family, variant, ruleset_id FROM player_totals WHERE (room, family, variant, ruleset_id)>"
        "(?, ?, ?, ?) ORDER BY room, family, variant, ruleset_id LIMIT 1");
    auto game_hands = db.prepare(
        "SELECT COALESCE(SUM(hands), 0) FROM player_totals WHERE room=? AND family=? AND variant=? AND "
        "ruleset_id=? AND player=?");
    for (core::Statement* game = &first_game; game->step(); game = &next_game) {
        std::vector<core::SqlValue> key;
        for (int i = 0; i < 4; ++i) key.push_back(game->column_value(i));
        game_hands.reset();
        game_hands.bind(bind_all(game_hands, key), player).step();
        taken += game_hands.column_int64(0);
        next_game.reset();
        bind_all(next_game, key);
    }

    // Each of those rows is a complete hand whose roster names him, and
    // distinct row ids allow at most `span` hands. When the hands that are
    // not complete (the only ones without facts) number exactly
    // span - taken and each names him, every id holds a hand and every hand
    // names him. That walk is never longer than his own roster entries.
    const auto lowest = db.query_int64("SELECT MIN(id) FROM hands");
    const auto highest = db.query_int64("SELECT MAX(id) FROM hands");
    if (!lowest || !highest) return std::nullopt;
    const int64_t span = *highest - *lowest + 1;
    const int64_t missing = span - taken;
    if (missing < 0 || missing > taken) return std::nullopt;
    auto without_facts = db.prepare(
        "SELECT COUNT(*), COUNT(r.player) FROM hands h LEFT JOIN hand_rosters r ON r.hand_row_id=h.id AND "
        "r.player=? WHERE h.status<'complete' OR h.status>'complete'");
    without_facts.bind(1, player).step();
    if (without_facts.column_int64(0) != missing || without_facts.column_int64(1) != missing) return std::nullopt;
    return span;
}

int64_t player_hands(core::Connection& db, const std::string& player) {
    if (const auto total = every_hand_total(db, player)) return *total;
    auto count = db.prepare("SELECT COUNT(*) FROM hand_rosters r WHERE r.player=?");
    count.bind(1, player).step();
    return count.column_int64(0);
}

namespace {

// With a study situation the selected ids, their count and the page come
// from one statement, so the situation scope runs once; the count is joined
// to the page so that an empty page still carries it.
json situation_page(core::Connection& db, const Selection& selected, int64_t limit, int64_t offset,
                    const std::string& player) {
    const std::string hint(study_filters::materialized_hint());
    auto page = db.prepare("WITH list_selected AS " + hint +
                           "(SELECT h.id AS list_id, julianday(h.timestamp) AS list_moment FROM hands h WHERE " +
                           selected.sql + " GROUP BY h.id), list_page AS " + hint +
                           "(SELECT list_id, list_moment FROM list_selected ORDER BY list_moment DESC, list_id DESC "
                           "LIMIT ? OFFSET ?), list_rows AS (" + row_sql(!player.empty()) +
                           "JOIN list_page ON list_page.list_id=h.id) SELECT (SELECT COUNT(*) FROM list_selected) "
                           "AS list_total, list_rows.* FROM (SELECT 1) LEFT JOIN list_rows ON 1 ORDER BY "
                           "julianday(list_rows.timestamp) DESC, list_rows.id DESC");
    int next = bind_all(page, selected.values);
    page.bind(next++, limit);
    page.bind(next++, offset);
    if (!player.empty()) page.bind(next, player);
    json result = {{"hands", json::array()}, {"total", 0}};
    while (page.step()) {
        result["total"] = page.column_int64(0);
        if (page.column_type(1) == core::ColumnType::Null) continue;
        json row = row_view(page);
        row.erase("list_total");
        result["hands"].push_back(std::move(row));
    }
    return result;
}

}  // namespace

nlohmann::json list_hands(core::Connection& db, const nlohmann::json& params) {
    const json request = normalized(params);
    game_filters::assert_game_filter_storage(db, request);
    const Selection selected = selection(request);
    const json& limit_value = entry(request, "limit");
    const json& offset_value = entry(request, "offset");
    const int64_t limit =
        std::clamp<int64_t>(limit_value.is_null() ? 100 : positive(limit_value, "limit", 10000), 1, MAX_PAGE);
    const int64_t offset = offset_value.is_null() ? 0 : positive(offset_value, "offset");
    const std::string player = request.value("player", std::string());

    // With the player as the only filter, the roster answers the total (a
    // roster row exists only for a stored hand and names its player once;
    // player_hands spares counting it when he is in every hand), and a
    // player of few hands is paged from his roster rows instead of walking
    // the time index in search of them.
    if (!entry(request, "situation").is_null()) {
        return hand_review::decorate_result(db, situation_page(db, selected, limit, offset, player), request,
                                            player.empty() ? std::nullopt : std::optional<std::string>(player));
    }

    bool player_only = false;
    if (!player.empty()) {
        json others = request;
        others["player"] = "";
        player_only = selection(others).sql == "1=1";
    }
    int64_t total = 0;
    if (player_only) {
        total = player_hands(db, player);
    } else {
        total = selection_total(db, selected);
    }
    json result = {{"hands", json::array()}, {"total", total}};
    const auto finish = [&] {
        return hand_review::decorate_result(db, std::move(result), request,
                                            player.empty() ? std::nullopt : std::optional<std::string>(player));
    };

    // A page past the last match is empty: searching again for it would
    // test every hand a second time when nothing matches.
    if (offset >= total) return finish();

    // The page's ids are chosen first, so that only the rows of the page
    // read their large hand rows and subqueries. Many matches are found by
    // walking the time index from the newest hand; few are collected (from
    // the roster when the player is the only filter) and sorted.
    Selection source{"hands h INDEXED BY hands_julian_time WHERE " + selected.sql, selected.values};
    if (few_enough_to_sort(db, total, offset + limit)) {
        source = player_only
                     ? Selection{"hand_rosters r CROSS JOIN hands h ON h.id=r.hand_row_id WHERE r.player=?", {player}}
                     : Selection{"hands h WHERE " + selected.sql, selected.values};
    }
    auto page = db.prepare("WITH page AS (SELECT h.id AS page_id, julianday(h.timestamp) AS moment FROM " +
                           source.sql +
                           " ORDER BY julianday(h.timestamp) DESC, h.id DESC LIMIT ? OFFSET ?) " +
                           row_sql(!player.empty()) +
                           "JOIN page ON page.page_id=h.id ORDER BY page.moment DESC, page.page_id DESC");
    int next = bind_all(page, source.values);
    page.bind(next, limit);
    page.bind(next + 1, offset);
    if (!player.empty()) page.bind(next + 2, player);
    while (page.step()) result["hands"].push_back(row_view(page));
    return finish();
}

nlohmann::json session_hand_rows(core::Connection& db, const nlohmann::json& ids, const nlohmann::json& player,
                                 const std::function<void()>& check) {
    const char* bad_ids = "Session page requires at most 500 unique positive hand IDs";
    if (!ids.is_array() || ids.size() > MAX_PAGE) throw ValueError(bad_ids);
    std::vector<int64_t> wanted;
    std::set<int64_t> distinct;
    for (const auto& id : ids) {
        if (!id.is_number_integer() || id.is_boolean()) throw ValueError(bad_ids);
        if (id.is_number_unsigned() && id.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) throw ValueError(bad_ids);
        const int64_t value = id.get<int64_t>();
        if (value < 1 || !distinct.insert(value).second) throw ValueError(bad_ids);
        wanted.push_back(value);
    }
    if (wanted.empty()) return json::array();
    if (!player.is_string() || player.get_ref<const std::string&>().empty()) {
        throw ValueError("The session player is unavailable; refresh its report");
    }
    if (check) check();
    std::string in = "(";
    for (size_t i = 0; i < wanted.size(); ++i) in += i ? ",?" : "?";
    auto rows = db.prepare(row_sql(true) + "WHERE h.status='complete' AND h.id IN " + in + ")");
    rows.bind(1, player.get<std::string>());
    for (size_t i = 0; i < wanted.size(); ++i) rows.bind(static_cast<int>(i) + 2, wanted[i]);
    std::map<int64_t, json> found;
    while (true) {
        if (check) check();
        if (!rows.step()) break;
        const int64_t id = rows.column_int64(0);
        if (!found.emplace(id, row_view(rows)).second) {
            throw ValueError("Session histories could not be verified; refresh the report");
        }
    }
    if (found.size() != wanted.size()) {
        throw ValueError("Session histories changed; refresh the report before reviewing them");
    }
    if (check) check();
    json out = json::array();
    for (int64_t id : wanted) out.push_back(std::move(found.at(id)));
    return out;
}

double round_half_even(double value, int decimals) {
    // printf rounds the exact binary value, ties to even, as Python's round.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return std::strtod(buffer, nullptr);
}

nlohmann::json rate(int64_t hits, int64_t opportunities, int decimals, double scale) {
    if (opportunities == 0) return nullptr;
    return round_half_even(scale * static_cast<double>(hits) / static_cast<double>(opportunities), decimals);
}

}  // namespace qm::queries
