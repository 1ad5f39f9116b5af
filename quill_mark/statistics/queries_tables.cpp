// Table line-ups of imported history: the initial roster of each table's
// current head hand, as kept by the presentation writer. A line-up
// describes an imported history, never a table that is being played now.

#include <algorithm>
#include <map>
#include <optional>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/storage/import/facts.hpp"
#include "quill_mark/storage/game_context.hpp"
#include "quill_mark/storage/queries/game_filters.hpp"
#include "quill_mark/statistics/queries.hpp"
#include "quill_mark/storage/queries/queries_sql.hpp"
#include "quill_mark/storage/queries/table_replays.hpp"

namespace qm::queries {

namespace {

using core::ValueError;
using detail::bind_all;
using detail::column_json;
using detail::entry;
using nlohmann::json;

// Checks from offset to the end and accepts digits and lowercase a to f, so uppercase hex fails.
// With nothing left to check it returns true, which is why both callers test the length first.
bool lower_hex(const std::string& text, size_t offset) {
    for (size_t i = offset; i < text.size(); ++i) {
        const char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The prefix takes 6 characters, so a total of 38 leaves exactly 32 lowercase hex digits. A value
// that is not a string is refused before its text is read.
bool binding_id_valid(const json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == 38 && text.rfind("table_", 0) == 0 && lower_hex(text, 6);
}

// The hand columns of a table row, in the order tabled below, then its
// game kind.
constexpr const char* HAND_COLUMNS =
    "SELECT h.id, h.room, h.family, h.variant, h.ruleset_id, h.table_name, h.hero, h.hand_id, h.timestamp, "
    "h.updated_at, h.status, h.currency, h.unit_scale, h.digest, h.filename, ";
// Holds one bare placeholder, the context version. It stands in the select list, ahead of any
// WHERE placeholder, so its value must be bound first. A missing, outdated or flagged context
// gives 'unknown' rather than null.
constexpr const char* GAME_KIND_COLUMN =
    "COALESCE((SELECT gc.game_kind FROM hand_game_context gc WHERE gc.hand_row_id=h.id AND gc.context_version=? AND "
    "gc.canonical_digest=h.digest AND gc.issue IS NULL AND gc.game_kind IN ('cash','tournament')),'unknown') ";
// Follows the 15 hand columns, so these are columns 15 to 24 and the game kind after them is
// column 25. Readers use those fixed indexes; adding or moving a column here means changing them
// too.
constexpr const char* PRESENTATION_COLUMNS =
    "p.binding_id, p.max_seats, p.capacity_evidence, p.capacity_issue, p.button_seat, p.hero_seat, p.roster, "
    "p.roster_digest, p.lineup_revision, p.betting, ";
// One presentation per table: driving the join from them (CROSS JOIN keeps
// SQLite from scanning every hand by status instead) reads a row per table.
constexpr const char* CURRENT_ROWS =
    "FROM table_presentations p CROSS JOIN hands h ON h.id=p.hand_row_id "
    "WHERE h.status IN ('complete','pending') AND p.hand_digest=h.digest AND p.hand_status=h.status AND "
    "p.room=h.room AND p.table_name=h.table_name";

constexpr const char* REPLAY_SOURCE_CHANGED =
    "The replay hand source changed or is no longer a valid imported history";

constexpr const char* HYBRID_OPENING_STATISTICS =
    "Observed preflop decisions in betting_round 0; one opportunity per player-hand.";
constexpr const char* HUD_SCOPE_TEXT =
    "Historical samples from imported data, scoped to the latest recorded table game, betting structure, "
    "cash/tournament/unknown context, currency and units. Tournament samples span matching events. Source "
    "timestamps and capture configuration do not establish live-client freshness.";
constexpr const char* REPLAY_SCOPE_TEXT =
    "Current historical samples from completed imported data, scoped to the replay hand recorded game, betting "
    "structure, cash/tournament/unknown context, currency and units. Tournament samples span matching events. This "
    "is not a sample cutoff at the replay hand or proof of live-client freshness.";

// The parsed roster is kept beside the line-up rather than in it, so each caller decides whether
// and how to turn seats into players.
struct TableRow {
    json lineup;
    json roster;
};

// The presentation values of one row: as stored, or computed for a replay.
struct Presentation {
    // Filled by position in two places, nine JSON values and then the roster text. Reordering the
    // fields would silently swap values of the same type, so change both initialisers with it.
    json binding_id, max_seats, capacity_evidence, capacity_issue, button_seat, hero_seat, roster_digest,
        lineup_revision, betting;
    std::string roster;
};

// Tests whether a value is present, not what it is: a present 0 stays 0, and only an absent one
// becomes null.
json optional_json(const auto& value) { return value ? json(*value) : json(nullptr); }

// Gives a computed record the same shape as a stored row, so table_row can serve both the replay
// path and the ordinary query.
Presentation presentation_of(const facts::PresentationRecord& record) {
    return {record.binding_id,        optional_json(record.max_seats), record.capacity_evidence,
            optional_json(record.capacity_issue), optional_json(record.button_seat),
            optional_json(record.hero_seat), record.roster_digest, record.lineup_revision,
            optional_json(record.betting), record.roster};
}

// A row selected with HAND_COLUMNS (and game kind at `game_kind_column`)
// with its presentation.
TableRow table_row(core::Connection& db, const core::Statement& hand, const Presentation& presentation,
                   int game_kind_column) {
    // A binding that is not a JSON string throws here, before anything is built.
    const std::string binding = presentation.binding_id.get<std::string>();
    const std::string room = hand.column_text(1);
    const std::string name = hand.column_text(5);
    // The binding comes first, followed by one name::room::variant key for each distinct variant
    // in table_heads. A table "Oak" in room "r1" with variants "a" and "b" yields the binding,
    // "Oak::r1::a" and "Oak::r1::b".
    json keys = json::array({binding});
    auto variants = db.prepare("SELECT DISTINCT variant FROM table_heads WHERE room=?1 AND table_name=?2 ORDER BY variant");
    variants.bind(1, room).bind(2, name);
    while (variants.step()) keys.push_back(name + "::" + room + "::" + variants.column_text(0));
    // The row's updated_at, reported both at the top level and under source. It is when the hand
    // row was last updated, distinct from the timestamp column.
    const json observed = column_json(hand, 9);
    TableRow row;
    row.lineup = {{"binding_id", binding},
                  {"binding_keys", keys},
                  {"name", name},
                  {"room", room},
                  {"family", column_json(hand, 2)},
                  {"variant", column_json(hand, 3)},
                  {"ruleset_id", column_json(hand, 4)},
                  {"hero", column_json(hand, 6)},
                  {"last_hand", column_json(hand, 7)},
                  {"hand_row_id", hand.column_int64(0)},
                  {"hand_digest", column_json(hand, 13)},
                  {"timestamp", column_json(hand, 8)},
                  {"status", column_json(hand, 10)},
                  {"observed_at", observed},
                  {"currency", column_json(hand, 11)},
                  {"unit_scale", column_json(hand, 12)},
                  {"betting", presentation.betting},
                  {"game_kind", column_json(hand, game_kind_column)},
                  {"max_seats", presentation.max_seats},
                  {"capacity_evidence", presentation.capacity_evidence},
                  {"capacity_issue", presentation.capacity_issue},
                  {"button_seat", presentation.button_seat},
                  {"hero_seat", presentation.hero_seat},
                  {"lineup_revision", presentation.lineup_revision},
                  {"roster_digest", presentation.roster_digest},
                  {"roster_initial_state", true},
                  {"source",
                   {{"filename", column_json(hand, 14)},
                    {"observed_at", observed},
                    {"kind", "imported_history"},
                    {"live", false}}}};
    row.roster = core::parse_strict_json(presentation.roster);
    return row;
}

// Copies each seat whole and adds a hero flag, keeping roster order. When the line-up's hero is
// null the string test fails first, so no seat is flagged.
json seated_players(const json& lineup, const json& roster) {
    json players = json::array();
    for (const auto& seat : roster) {
        json player = seat;
        player["hero"] = lineup["hero"].is_string() && seat.value("name", std::string()) == lineup["hero"];
        players.push_back(std::move(player));
    }
    return players;
}

// The text form a request value and a row value are compared in.
std::string text_form(const json& value) {
    // Numbers are dumped as JSON text, so a request's "100" equals a stored 100. Null and the
    // empty string both become "", which the replay checks read as no constraint.
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return "";
    return value.dump();
}

// The line-up of one exact stored hand, computed as the fact writers compute
// a presentation; the stored head of its table is not touched.
std::vector<TableRow> replay_table_rows(core::Connection& db, const json& params, const json& anchor) {
    // The bare placeholder in the game kind column takes number 1, so the hand id is written as
    // ?2. Without the presentation columns, the game kind is column 15 and the canonical text
    // column 16.
    auto hand = db.prepare(std::string(HAND_COLUMNS) + GAME_KIND_COLUMN + ", h.canonical FROM hands h WHERE h.id=?2");
    hand.bind(1, int64_t{game_context::CONTEXT_VERSION}).bind(2, anchor["hand_row_id"].get<int64_t>());
    // The step must succeed before any column is read. The digest has to equal the anchor's, so a
    // hand whose content was replaced under the same row id is refused instead of being shown as
    // the old one.
    if (!hand.step() || hand.column_text(13) != anchor["hand_digest"].get<std::string>() ||
        (hand.column_text(10) != "complete" && hand.column_text(10) != "pending")) {
        throw table_replays::HudManifestConflict(REPLAY_SOURCE_CHANGED);
    }
    const facts::HandRowIdentity identity{hand.column_int64(0), hand.column_text(1), hand.column_text(5),
                                          hand.column_text(13), hand.column_text(10), hand.column_text(14)};
    // The presentation is recomputed from the hand's own canonical text, because the stored one
    // describes the table's head hand, which may be a later hand than the one replayed.
    const auto record = facts::presentation_record(identity, core::parse_strict_json(hand.column_text(16)));
    TableRow row = table_row(db, hand, presentation_of(record), 15);
    // Request fields do not search here; they are assertions about a hand already chosen by id. An
    // empty value is skipped, while a named value against a null in the row is a conflict.
    for (const char* field :
         {"binding_id", "family", "variant", "ruleset_id", "room", "currency", "unit_scale", "betting", "game_kind"}) {
        const std::string wanted = text_form(entry(params, field));
        if (!wanted.empty() && wanted != text_form(row.lineup[field])) {
            throw table_replays::HudManifestConflict("The replay hand differs from the requested HUD table or game scope");
        }
    }
    // "table" wins over "table_name", which is consulted only when the first is empty. The
    // ordinary query applies the same preference.
    std::string table = text_form(entry(params, "table"));
    if (table.empty()) table = text_form(entry(params, "table_name"));
    if (!table.empty() && table != row.lineup["name"]) {
        throw table_replays::HudManifestConflict("The replay hand differs from the requested table");
    }
    // Compared as JSON, not through text_form: null means no expectation, but an empty string is
    // still compared and does not count as absent.
    if (const json& expected = entry(params, "expected_lineup_revision");
        !expected.is_null() && expected != row.lineup["lineup_revision"]) {
        throw table_replays::HudManifestConflict("The replay hand initial lineup changed");
    }
    row.lineup["replay_anchor"] = anchor;
    // Players are filled in here already, so table_rows leaves them alone, while table_lookup and
    // hud build their own list over them.
    row.lineup["players"] = seated_players(row.lineup, row.roster);
    return {std::move(row)};
}

// Presentation rows whose head hand is current, filtered by the request; or
// the replay row of a replay request.
std::vector<TableRow> latest_table_rows(core::Connection& db, const json& params) {
    // The game kind column reads hand_game_context, so the schema check comes before either path
    // runs its query.
    game_context::assert_schema(db);
    const json request = normalized(params);
    // A replay leaves here with the raw params, not the normalized request. None of the filters,
    // ordering or limit below apply to it.
    if (const json anchor = table_replays::replay_anchor(params); !anchor.is_null()) return replay_table_rows(db, params, anchor);
    // The context version is the first value because its placeholder comes first in the SQL. From
    // here on each added condition must append its values in the same order, or later ones bind to
    // the wrong placeholder.
    Selection where{std::string(HAND_COLUMNS) + PRESENTATION_COLUMNS + GAME_KIND_COLUMN + CURRENT_ROWS,
                    {int64_t{game_context::CONTEXT_VERSION}}};
    // Tests for the key, not its value, so a binding_id that is present but null is rejected below
    // rather than widening the query to all tables.
    const bool by_binding = request.contains("binding_id");
    if (by_binding) {
        if (!binding_id_valid(request["binding_id"])) throw ValueError("An exact table binding_id is required");
        where.sql += " AND p.binding_id=?";
        where.values.emplace_back(request["binding_id"].get<std::string>());
    }
    if (request.contains("expected_lineup_revision")) {
        // A revision belongs to one table, so it is refused without a binding, even when the
        // revision itself is null.
        if (!by_binding) throw ValueError("expected_lineup_revision requires an exact binding_id");
        const json& expected = request["expected_lineup_revision"];
        if (!expected.is_null()) {
            // The length is checked before the digits: exactly 64 lowercase hex characters from
            // offset 0.
            if (!expected.is_string() || expected.get_ref<const std::string&>().size() != 64 ||
                !lower_hex(expected.get<std::string>(), 0)) {
                throw ValueError("expected_lineup_revision must be an exact imported lineup revision");
            }
            // Reads the stored revision without the other filters, so a changed line-up raises an
            // error instead of looking like an empty result. If the binding has no row, nothing is
            // thrown here and the main query finds no table.
            auto current = db.prepare("SELECT lineup_revision FROM table_presentations WHERE binding_id=?1");
            current.bind(1, request["binding_id"].get<std::string>());
            if (current.step() && current.column_text(0) != expected.get<std::string>()) {
                throw ValueError("The imported table lineup changed. Refresh the table before continuing.");
            }
        }
    }
    // The column names come from this fixed list and go into the SQL directly; the request's
    // values are always bound. A blank value adds no condition.
    for (const char* column : {"family", "variant", "ruleset_id", "room", "currency"}) {
        const std::string value = detail::text_of(entry(request, column));
        if (value.empty()) continue;
        where.sql += std::string(" AND h.") + column + "=?";
        where.values.emplace_back(value);
    }
    if (const json& scale = entry(request, "unit_scale"); !detail::blank(scale)) {
        where.sql += " AND h.unit_scale=?";
        where.values.emplace_back(positive(scale, "unit_scale"));
    }
    if (const std::string betting = detail::text_of(entry(request, "betting")); !betting.empty()) {
        where.sql += " AND p.betting=?";
        where.values.emplace_back(betting);
    }
    // Every tournament of the room counts: no tournament id applies here.
    const auto game = game_filters::compile_game_filter(
        game_filters::GameFilter{detail::text_of(entry(request, "game_kind")), ""});
    // An empty filter adds neither SQL nor values. Otherwise both are appended together, which
    // keeps the placeholders and values in step.
    if (!game.sql.empty()) {
        where.sql += " AND " + game.sql;
        where.values.insert(where.values.end(), game.values.begin(), game.values.end());
    }
    std::string table = detail::text_of(entry(request, "table"));
    if (table.empty()) table = detail::text_of(entry(request, "table_name"));
    if (!table.empty()) {
        where.sql += " AND h.table_name=?";
        where.values.emplace_back(table);
    }
    where.sql += " ORDER BY julianday(h.timestamp) DESC, h.id DESC LIMIT " +
                 std::to_string(by_binding ? size_t{1} : MAX_TABLES);

    // Newest hand first, with the higher row id breaking ties. A binding gets at most one row,
    // other requests at most MAX_TABLES. A timestamp SQLite cannot parse gives a null julianday
    // and sorts last.
    auto statement = db.prepare(where.sql);
    bind_all(statement, where.values);
    std::vector<TableRow> rows;
    while (statement.step()) {
        // The roster is column 21 in the query but the last field of the struct, so it is read as
        // text after columns 22 to 24.
        Presentation presentation{column_json(statement, 15), column_json(statement, 16), column_json(statement, 17),
                                  column_json(statement, 18), column_json(statement, 19), column_json(statement, 20),
                                  column_json(statement, 22), column_json(statement, 23), column_json(statement, 24),
                                  statement.column_text(21)};
        rows.push_back(table_row(db, statement, presentation, 25));
    }
    return rows;
}

}  // namespace

// Returns bare line-ups and drops the separate roster. Ordinary rows therefore carry no players,
// while a replay row keeps the list it was given earlier.
nlohmann::json table_lineups(core::Connection& db, const nlohmann::json& params) {
    json out = json::array();
    for (auto& row : latest_table_rows(db, params)) out.push_back(std::move(row.lineup));
    return out;
}

// Returns null when no current row matches. The other filters in params still apply, so a valid
// binding can give null when, say, the requested room differs.
nlohmann::json table_lookup(core::Connection& db, const nlohmann::json& binding_id, const nlohmann::json& params) {
    if (!binding_id_valid(binding_id)) throw ValueError("An exact table binding_id is required");
    json request = params.is_object() ? params : json::object();
    // The explicit argument replaces any binding_id in params. Params that are not an object count
    // as empty, leaving the binding as the sole filter.
    request["binding_id"] = binding_id;
    auto rows = latest_table_rows(db, request);
    if (rows.empty()) return nullptr;
    json lineup = std::move(rows.front().lineup);
    // The roster is a separate member, so it is still intact after the line-up has been moved out.
    json players = seated_players(lineup, rows.front().roster);
    lineup["players"] = std::move(players);
    return lineup;
}

nlohmann::json table_rows(core::Connection& db, const nlohmann::json& params) {
    json out = json::array();
    for (auto& row : latest_table_rows(db, params)) {
        // Skips a replay row, whose players are already set.
        if (!row.lineup.contains("players")) row.lineup["players"] = seated_players(row.lineup, row.roster);
        out.push_back(std::move(row.lineup));
    }
    return out;
}

// For each table, takes its line-up, gathers statistics in that table's own scope, then merges
// them seat by seat. The given revision is passed through unchanged into the result.
nlohmann::json hud(core::Connection& db, const nlohmann::json& params, const nlohmann::json& revision,
                   const std::vector<std::string>& review_rooms) {
    const json anchor = table_replays::replay_anchor(params);
    json tables = json::array();
    for (auto& row : latest_table_rows(db, params)) {
        json& lineup = row.lineup;
        // A reference into the line-up, not a copy. It is read again while players are built, so
        // the line-up must not be moved before that loop ends.
        const json& betting = lineup["betting"];
        // A null or other value throws and ends the whole request, not just this table, because
        // statistics are scoped by betting structure.
        if (betting != "limit" && betting != "pot_limit" && betting != "no_limit") {
            throw ValueError("The current table betting structure is unavailable; refresh its accepted history");
        }
        // The scope comes from the row rather than the request, so two tables with different games
        // or units in one answer each get their own sample.
        json scope = json::object();
        for (const char* field :
             {"room", "family", "variant", "ruleset_id", "betting", "game_kind", "currency", "unit_scale"}) {
            scope[field] = lineup[field];
        }
        // Samples are taken from complete hands, although the head hand that supplied the line-up
        // may still be pending.
        const Selection selected = selection(scope, "complete");
        const std::string room = lineup["room"].get<std::string>();
        // Rooms in review_rooms skip the statistics read, so their players fall through to the
        // zero-hand entry below.
        const bool reviewed = std::find(review_rooms.begin(), review_rooms.end(), room) != review_rooms.end();

        std::map<std::string, json> statistics;
        if (!reviewed) {
            // Asked ten players at a time, the bound of one statistics read.
            for (size_t first = 0; first < row.roster.size(); first += MAX_STAT_PLAYERS) {
                // With a bound of ten, a roster of 12 is read as seats 0 to 9 and then 10 to 11;
                // std::min stops the last batch at the roster's end.
                json names = json::array();
                for (size_t i = first; i < std::min(row.roster.size(), first + MAX_STAT_PLAYERS); ++i) {
                    names.push_back(row.roster[i]["name"]);
                }
                for (auto& stats : stats_for_selection(db, selected, std::nullopt, 0, scope, names)) {
                    // The name is copied out before the entry is moved into the map. emplace keeps
                    // the first entry if a name comes back twice.
                    const std::string name = stats["name"].get<std::string>();
                    statistics.emplace(name, std::move(stats));
                }
            }
        }
        // Prepared once per table and reused for each seat. It stays empty unless the room is
        // under review and the family is draw_community.
        std::optional<core::Statement> participates;
        if (reviewed && lineup["family"] == "draw_community") {
            // The selection's placeholders come first, then player and betting; the binding below
            // follows that order. LIMIT 1 suffices since just the existence of a matching fact
            // matters.
            participates = db.prepare("SELECT 1 FROM participant_facts f JOIN hands h ON h.id=f.hand_row_id WHERE " +
                                      selected.sql + " AND f.player=? AND f.betting=? LIMIT 1");
        }
        json players = json::array();
        for (const auto& seat : row.roster) {
            const std::string name = seat["name"].get<std::string>();
            json player;
            if (const auto found = statistics.find(name); found != statistics.end()) {
                player = std::move(found->second);
            } else {
                // Stands in for a player without statistics, so each seat still appears, with 0
                // hands and the table's game and units.
                player = {{"name", name},
                          {"room", lineup["room"]},
                          {"family", lineup["family"]},
                          {"variant", lineup["variant"]},
                          {"ruleset_id", lineup["ruleset_id"]},
                          {"hands", 0},
                          {"currency", lineup["currency"]},
                          {"unit_scale", lineup["unit_scale"]},
                          {"draw_rounds", json::object()}};
            }
            // Seat facts are written after the statistics, so they replace any field of the same
            // name and describe this hand rather than the sample.
            player["seat"] = seat["seat"];
            player["hero"] = lineup["hero"].is_string() && lineup["hero"] == name;
            player["starting_stack"] = seat["starting_stack"];
            player["initial_sitting_out"] = seat["initial_sitting_out"];
            player["betting"] = lineup["betting"];
            player["game_kind"] = lineup["game_kind"];
            if (participates) {
                // SQLite refuses new bindings on a statement that has been stepped and not reset,
                // so the reset must come first for each seat.
                participates->reset();
                // bind_all returns the next free placeholder number, which takes the player's
                // name; the betting structure goes right after it.
                const int next = bind_all(*participates, selected.values);
                participates->bind(next, name).bind(next + 1, betting.get<std::string>());
                if (participates->step()) {
                    player["opening_statistics"] = HYBRID_OPENING_STATISTICS;
                    // Points the generic statistic names to their hybrid versions, and is added
                    // only when the player has a matching participant fact in this scope.
                    player["statistic_ids"] = {{"vpip", "hybrid_vpip"},
                                               {"pfr", "hybrid_pfr"},
                                               {"pat", "hybrid_pat"},
                                               {"showdown", "hybrid_showdown"}};
                }
            }
            players.push_back(std::move(player));
        }
        lineup["players"] = std::move(players);
        tables.push_back(std::move(lineup));
    }
    json out = {{"tables", std::move(tables)}, {"revision", revision}};
    // The anchor was read from the same params that picked the rows, so the scope text matches the
    // path taken: table heads without an anchor, one fixed hand with it.
    if (anchor.is_null()) {
        out["scope"] = HUD_SCOPE_TEXT;
    } else {
        out["scope"] = REPLAY_SCOPE_TEXT;
        out["replay_anchor"] = anchor;
    }
    return out;
}

}  // namespace qm::queries
