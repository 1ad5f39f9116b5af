/*
 * Builds one Sessions partition from a live query and computes the digest that ties a partition to
 * the query behind it. The digest covers the SQL text and the bound values of each mode, together
 * with what seal_record takes from the connection. A build first checks that the ticket still
 * carries the current digest and still matches the database, then reads groups and members in one
 * statement, and checks the match again before it returns. It refuses to run outside a
 * transaction.
 */
#include "quill_mark/statistics/session_projection.hpp"

#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/statistics/money_sessions.hpp"
#include "quill_mark/storage/schema/session_partitions.hpp"

namespace qm::session_projection {

namespace {

using nlohmann::json;
namespace partitions = session_partitions;

// Any alternative other than integer, real or text comes out as JSON null.
json sql_value(const core::SqlValue& value) {
    if (const auto* number = std::get_if<int64_t>(&value)) return *number;
    if (const auto* real = std::get_if<double>(&value)) return *real;
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    return nullptr;
}

// Both the seal and the build take their scope from here, so the digest describes the same SQL
// that the build runs. A mode other than "hero" compiles with hero_only false.
money_sessions::CompiledScope role_scope(analytics::Analytics& engine, std::string_view mode) {
    return money_sessions::results_scope(engine, json{{"hero_only", mode == "hero"}});
}

json column_value(const core::Statement& row, int index) { return sql_value(row.column_value(index)); }

}  // namespace

std::string projection_seal(analytics::Analytics& engine) {
    json roles = json::array();
    for (const auto mode : partitions::MODES) {
        const auto scope = role_scope(engine, mode);
        // The SQL text holds only placeholders, so the values must be sealed too. Otherwise two
        // scopes that differ in a value alone would give one digest.
        json args = json::array();
        for (const auto& value : scope.values) args.push_back(sql_value(value));
        roles.push_back({{"mode", mode}, {"sql", scope.sql + money_sessions::session_query()}, {"args", args}});
    }
    return core::sha256_hex(core::canonical_json(partitions::seal_record(engine.db(), roles)));
}

json build_partition(analytics::Analytics& engine, const json& ticket, const std::function<void()>& check) {
    partitions::validate_ticket(ticket);
    auto& db = engine.db();
    if (!db.in_transaction()) throw core::ValueError("Projection building requires a pinned read transaction");
    if (check) check();
    // Both tests come before any row is read: a ticket sealed over another query is refused even
    // when it still matches the database.
    if (projection_seal(engine) != ticket["seal"] || !partitions::ticket_matches(db, ticket)) {
        throw partitions::SessionProjectionStale("Session projection source changed before building");
    }
    const auto scope = role_scope(engine, ticket["mode"].get<std::string>());
    std::string group_columns;
    std::string nulls;
    // The NULLs pad the member arm, because both arms of a UNION ALL need the same number of
    // columns.
    for (const auto column : partitions::GROUP_COLUMNS) {
        group_columns += ", g.\"" + std::string(column) + "\"";
        nulls += ", NULL";
    }
    // Group rows carry kind 0 and member rows kind 1, so the ORDER BY delivers every group before
    // the first member. IS is used instead of = so that a ticket field bound as NULL matches NULL
    // rows. Positions count from 1 within a session: live_first_position 5 and live_position 7
    // give 3. The difference must stay below MEMBER_LIMIT, which keeps positions 1 to
    // MEMBER_LIMIT.
    const std::string sql =
        scope.sql +
        ", session_eligible AS (SELECT * FROM eligible WHERE room IS ? AND player IS ? AND table_name IS ?)" +
        money_sessions::session_query("session_eligible") + " SELECT 0 AS kind, g.session_number AS number, 0 AS at" +
        group_columns +
        ", NULL FROM session_groups g UNION ALL SELECT 1, n.session_number, n.live_position - n.live_first_position "
        "+ 1" +
        nulls + ", n.hand_row_id FROM session_numbered n WHERE n.live_position - n.live_first_position < " +
        std::to_string(partitions::MEMBER_LIMIT) + " ORDER BY kind, number, at";
    auto select = db.prepare(sql);
    // Binding follows the text: the scope's placeholders come first, then room, player and
    // table_name.
    int index = 1;
    for (const auto& value : scope.values) select.bind(index++, value);
    for (const char* key : {"room", "player", "table_name"}) {
        const json& value = ticket[key];
        if (value.is_null()) {
            select.bind(index++, nullptr);
        } else {
            select.bind(index++, value.get<std::string>());
        }
    }
    json groups = json::array();
    json members = json::array();
    // Columns 0 to 2 are kind, number and at, so the group columns start at 3.
    constexpr int FIRST = 3;
    while (select.step()) {
        if (check) check();
        if (select.column_int64(0) == 0) {
            json group = json::object();
            for (size_t i = 0; i < partitions::GROUP_COLUMNS.size(); ++i) {
                group[std::string(partitions::GROUP_COLUMNS[i])] = column_value(select, FIRST + static_cast<int>(i));
            }
            groups.push_back(std::move(group));
        } else {
            // The member's hand_row_id follows the padded group columns, at 3 + 22 = 25, so the 22
            // has to equal the size of GROUP_COLUMNS.
            members.push_back({{"session_number", select.column_int64(1)},
                               {"position", select.column_int64(2)},
                               {"hand_row_id", select.column_int64(FIRST + 22)}});
        }
    }
    if (check) check();
    if (!partitions::ticket_matches(db, ticket)) {
        throw partitions::SessionProjectionStale("Session projection source changed while building");
    }
    json clean = ticket;
    clean.erase("cursor");
    return {{"ticket", clean}, {"groups", std::move(groups)}, {"members", std::move(members)}};
}

bool readable(core::Connection& db) {
    // The schema test comes first because the query below cannot be prepared when its table is
    // absent.
    if (!partitions::installed(db)) return false;
    return db.query_int64("SELECT EXISTS(SELECT 1 FROM session_projection_groups)").value_or(0) != 0;
}

}  // namespace qm::session_projection
