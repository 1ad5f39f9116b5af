// Table line-ups of imported history: the initial roster of each table's
// current head hand, as kept by the presentation writer. A line-up
// describes an imported history, never a table that is being played now.

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/storage/game_context.hpp"
#include "quill_mark/storage/queries/game_filters.hpp"
#include "quill_mark/storage/queries/queries.hpp"
#include "quill_mark/storage/queries/queries_sql.hpp"

namespace qm::queries {

namespace {

using core::ValueError;
using detail::bind_all;
using detail::column_json;
using detail::entry;
using nlohmann::json;

// Checks the characters from offset on and says nothing about length: a text that ends at or
// before offset passes. Callers therefore test the size first. Upper-case digits are refused, so
// one id has a single accepted spelling.
bool lower_hex(const std::string& text, size_t offset) {
    for (size_t i = offset; i < text.size(); ++i) {
        const char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The size of 38 is the six characters of "table_" plus 32 hex digits, which is why the digit
// check starts at offset 6. The type test comes first because get_ref throws on a JSON value that
// is not a string.
bool binding_id_valid(const json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == 38 && text.rfind("table_", 0) == 0 && lower_hex(text, 6);
}

// The columns of one current table row, in the order tabled below.
constexpr const char* TABLE_COLUMNS =
    "SELECT h.id, h.room, h.family, h.variant, h.ruleset_id, h.table_name, h.hero, h.hand_id, h.timestamp, "
    "h.updated_at, h.status, h.currency, h.unit_scale, h.digest, h.filename, p.binding_id, p.max_seats, "
    "p.capacity_evidence, p.capacity_issue, p.button_seat, p.hero_seat, p.roster, p.roster_digest, "
    "p.lineup_revision, p.betting, "
    "COALESCE((SELECT gc.game_kind FROM hand_game_context gc WHERE gc.hand_row_id=h.id AND gc.context_version=? AND "
    "gc.canonical_digest=h.digest AND gc.issue IS NULL AND gc.game_kind IN ('cash','tournament')),'unknown') "
    "FROM table_presentations p JOIN hands h ON h.id=p.hand_row_id "
    "WHERE h.status IN ('complete','pending') AND p.hand_digest=h.digest AND p.hand_status=h.status AND "
    "p.room=h.room AND p.table_name=h.table_name";

// The roster stays apart from the line-up so that table_lineups can drop it, while table_lookup
// turns it into the players entry.
struct TableRow {
    json lineup;
    json roster;
};

// Presentation rows whose head hand is current, filtered by the request.
std::vector<TableRow> latest_table_rows(core::Connection& db, const json& params) {
    game_context::assert_schema(db);
    const json request = normalized(params);
    if (request.contains("replay_hand_id") || request.contains("expected_replay_hand_digest")) {
        // A replay line-up is computed from one exact earlier hand under the
        // HUD configuration checks; that read comes with the HUD work.
        throw ValueError("Replay table line-ups are not supported by this version of Quillmark");
    }
    // The first bound value belongs to the placeholder inside the game_kind subquery of the column
    // list, which precedes the placeholders of the WHERE clause. Each filter below appends its SQL
    // and its value together, so the values stay in placeholder order.
    Selection where{TABLE_COLUMNS, {int64_t{game_context::CONTEXT_VERSION}}};
    const bool by_binding = request.contains("binding_id");
    if (by_binding) {
        // table_lookup has already tested its id, but a request given to table_lineups arrives
        // here untested.
        if (!binding_id_valid(request["binding_id"])) throw ValueError("An exact table binding_id is required");
        where.sql += " AND p.binding_id=?";
        where.values.emplace_back(request["binding_id"].get<std::string>());
    }
    // The revision lets a caller insist that the line-up it showed earlier is still the stored
    // one. It belongs to one table, hence the demand for a binding_id; an explicit null means no
    // expectation.
    if (request.contains("expected_lineup_revision")) {
        if (!by_binding) throw ValueError("expected_lineup_revision requires an exact binding_id");
        const json& expected = request["expected_lineup_revision"];
        if (!expected.is_null()) {
            if (!expected.is_string() || expected.get_ref<const std::string&>().size() != 64 ||
                !lower_hex(expected.get<std::string>(), 0)) {
                throw ValueError("expected_lineup_revision must be an exact imported lineup revision");
            }
            // A binding without a stored row passes this test. The main read then finds nothing,
            // and the caller gets an empty result instead of a changed line-up error.
            auto current = db.prepare("SELECT lineup_revision FROM table_presentations WHERE binding_id=?1");
            current.bind(1, request["binding_id"].get<std::string>());
            if (current.step() && current.column_text(0) != expected.get<std::string>()) {
                throw ValueError("The imported table lineup changed. Refresh the table before continuing.");
            }
        }
    }
    // The column names come from this fixed list and can be joined into the SQL, while the
    // request's values are bound. An entry that is absent, empty or not a string becomes an empty
    // text and adds no filter.
    for (const char* column : {"family", "variant", "ruleset_id", "room", "currency"}) {
        const std::string value = detail::text_of(entry(request, column));
        if (value.empty()) continue;
        where.sql += std::string(" AND h.") + column + "=?";
        where.values.emplace_back(value);
    }
    // Null and the empty string mean no filter on the scale; anything else must get through
    // positive before it is bound.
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
    // An empty clause means that the game kind restricts nothing. Otherwise its values go in at
    // the end, in step with the SQL just added.
    if (!game.sql.empty()) {
        where.sql += " AND " + game.sql;
        where.values.insert(where.values.end(), game.values.begin(), game.values.end());
    }
    // The entry "table" wins over "table_name", which counts just when the first gives no text.
    std::string table = detail::text_of(entry(request, "table"));
    if (table.empty()) table = detail::text_of(entry(request, "table_name"));
    if (!table.empty()) {
        where.sql += " AND h.table_name=?";
        where.values.emplace_back(table);
    }
    where.sql += " ORDER BY julianday(h.timestamp) DESC, h.id DESC LIMIT " +
                 std::to_string(by_binding ? size_t{1} : MAX_TABLES);

    // With an exact binding the limit is one row, otherwise MAX_TABLES. The newest hand comes
    // first, and the higher row id decides between equal times.
    auto statement = db.prepare(where.sql);
    bind_all(statement, where.values);
    // Prepared once and reset for each row. It finds the variants stored for a room and table
    // name, which may be more than the variant of the current head hand.
    auto variants = db.prepare("SELECT DISTINCT variant FROM table_heads WHERE room=?1 AND table_name=?2 ORDER BY variant");
    std::vector<TableRow> rows;
    while (statement.step()) {
        const std::string binding = statement.column_text(15);
        const std::string room = statement.column_text(1);
        const std::string name = statement.column_text(5);
        // The binding id comes first, followed by one name::room::variant key for each variant. A
        // table Oak in room r1 with variants a and b gets its id, then Oak::r1::a and Oak::r1::b.
        json keys = json::array({binding});
        variants.reset().bind(1, room).bind(2, name);
        while (variants.step()) keys.push_back(name + "::" + room + "::" + variants.column_text(0));
        const json observed = column_json(statement, 9);
        TableRow row;
        // The numbers are zero-based positions in TABLE_COLUMNS: 0 is h.id, 15 is p.binding_id and
        // 25 is the game kind. A column inserted in the middle of that list shifts every later
        // number here and in the reads above.
        row.lineup = {{"binding_id", binding},
                      {"binding_keys", keys},
                      {"name", name},
                      {"room", room},
                      {"family", column_json(statement, 2)},
                      {"variant", column_json(statement, 3)},
                      {"ruleset_id", column_json(statement, 4)},
                      {"hero", column_json(statement, 6)},
                      {"last_hand", column_json(statement, 7)},
                      {"hand_row_id", statement.column_int64(0)},
                      {"hand_digest", column_json(statement, 13)},
                      {"timestamp", column_json(statement, 8)},
                      {"status", column_json(statement, 10)},
                      {"observed_at", observed},
                      {"currency", column_json(statement, 11)},
                      {"unit_scale", column_json(statement, 12)},
                      {"betting", column_json(statement, 24)},
                      {"game_kind", column_json(statement, 25)},
                      {"max_seats", column_json(statement, 16)},
                      {"capacity_evidence", column_json(statement, 17)},
                      {"capacity_issue", column_json(statement, 18)},
                      {"button_seat", column_json(statement, 19)},
                      {"hero_seat", column_json(statement, 20)},
                      {"lineup_revision", column_json(statement, 23)},
                      {"roster_digest", column_json(statement, 22)},
                      {"roster_initial_state", true},
                      {"source",
                       {{"filename", column_json(statement, 14)},
                        {"observed_at", observed},
                        {"kind", "imported_history"},
                        {"live", false}}}};
        row.roster = core::parse_strict_json(statement.column_text(21));
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace

// Returns the line-ups without players, newest head hand first, and an empty array when no table
// matches.
nlohmann::json table_lineups(core::Connection& db, const nlohmann::json& params) {
    json out = json::array();
    for (auto& row : latest_table_rows(db, params)) out.push_back(std::move(row.lineup));
    return out;
}

// Returns one line-up with its players, or null when no current row matches. The other filters in
// params still apply, so a stored table is also null when, say, its room differs from the
// requested one.
nlohmann::json table_lookup(core::Connection& db, const nlohmann::json& binding_id, const nlohmann::json& params) {
    if (!binding_id_valid(binding_id)) throw ValueError("An exact table binding_id is required");
    // Works on a copy, and params that are not an object count as no filters. The binding_id
    // argument replaces one inside params, so the id checked above is the id that is read.
    json request = params.is_object() ? params : json::object();
    request["binding_id"] = binding_id;
    auto rows = latest_table_rows(db, request);
    if (rows.empty()) return nullptr;
    // Just the line-up is moved out; the roster in the same row stays intact for the loop below.
    json lineup = std::move(rows.front().lineup);
    json players = json::array();
    for (const auto& seat : rows.front().roster) {
        json player = seat;
        // The flag is set by comparing the seat's name with the hand's recorded hero. When the
        // hand records no hero, the value is null and every player gets false.
        player["hero"] = lineup["hero"].is_string() && seat.value("name", std::string()) == lineup["hero"];
        players.push_back(std::move(player));
    }
    lineup["players"] = std::move(players);
    return lineup;
}

}  // namespace qm::queries
