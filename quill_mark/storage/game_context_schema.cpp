// Stored layout of the game context: its table and index, and the record
// form kept in the `data` column.
#include "quill_mark/core/errors.hpp"
#include "quill_mark/storage/game_context.hpp"
#include "quill_mark/storage/schema/metadata_schema.hpp"
#include "quill_mark/hands/metadata_text.hpp"

namespace qm::game_context {

// The last CHECK ties the columns together: a tournament needs an id, and other kinds may have
// neither id nor level. Existing tables are compared with this text, so editing it affects
// databases that already have the table.
const std::string TABLE_SQL =
    "CREATE TABLE hand_game_context(\n"
    "    hand_row_id INTEGER PRIMARY KEY REFERENCES hands(id) ON DELETE CASCADE,\n"
    "    context_version INTEGER NOT NULL CHECK(context_version=1),\n"
    "    canonical_digest TEXT NOT NULL,\n"
    "    raw_sha256 TEXT NOT NULL,\n"
    "    game_kind TEXT NOT NULL CHECK(game_kind IN ('cash','tournament','unknown')),\n"
    "    tournament_id TEXT,\n"
    "    level TEXT,\n"
    "    basis TEXT NOT NULL CHECK(basis IN ('stars_header','canonical','unknown')),\n"
    "    issue TEXT,\n"
    "    data TEXT NOT NULL,\n"
    "    CHECK((game_kind='tournament' AND tournament_id IS NOT NULL) OR (game_kind!='tournament' AND "
    "tournament_id IS NULL AND level IS NULL))\n"
    ")";

// Kind and id lead, so the hands of one tournament are found together, in row id order.
const std::string INDEX_SQL =
    "CREATE INDEX hand_game_context_tournament ON hand_game_context(game_kind,tournament_id,hand_row_id)";

namespace {

using metadata_schema::Found;

// The table must precede its index, because install_schema creates them in this order.
const metadata_schema::SchemaObject OBJECTS[] = {
    {"hand_game_context", "table", &TABLE_SQL},
    {"hand_game_context_tournament", "index", &INDEX_SQL},
};

}  // namespace

void install_schema(core::Connection& db) {
    if (!db.in_transaction()) throw core::ValueError("Game context installation requires a transaction");
    for (const auto& object : OBJECTS) {
        // A matching object is left alone, so installing twice does no harm. If the index fails
        // after the table was created, the caller's rollback removes both.
        const Found found = metadata_schema::find_by_blanks(db, object);
        if (found == Found::Absent) db.exec(*object.sql);
        if (found == Found::Different) throw std::runtime_error(UNSUPPORTED_LAYOUT);
    }
    assert_schema(db);
}

void assert_schema(core::Connection& db) {
    for (const auto& object : OBJECTS) {
        // Absent and different layouts are reported alike here, and nothing is created.
        if (metadata_schema::find_by_blanks(db, object) != Found::Matching) throw std::runtime_error(MISSING_LAYOUT);
    }
}

}  // namespace qm::game_context
