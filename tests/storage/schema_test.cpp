/*
 * Checks the hand database schema against in-memory SQLite databases, from the constructor's
 * tables through the migration steps to the validators that judge a stored layout. Tests mostly
 * build a database with the schema functions or with DDL altered by text replacement, then read
 * the result back through the catalogue, the layout helpers or a validator. Two kinds of refusal
 * appear: some validators return false, while others throw a runtime error whose exact text is
 * compared. Order matters in the altered cases, because the changed table has to exist before the
 * create step runs, which then leaves it as it stands. Connections are not shared between tests,
 * so no test depends on another.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/storage/schema/layout.hpp"
#include "quill_mark/storage/schema/schema.hpp"
#include "storage/schema_fixture.hpp"

namespace {

using qm::core::Connection;
namespace layout = qm::layout;
namespace schema = qm::schema;

// Keeps the order reported by table_columns, which lets callers use back() and fixed positions to
// prove that a column was appended last.
std::vector<std::string> column_names(Connection& db, const char* table) {
    std::vector<std::string> names;
    for (const auto& column : layout::table_columns(db, table)) names.push_back(column.name);
    return names;
}

// Yields entries such as "index:hands_table_time", sorted by type and then name, so a whole schema
// can be compared with one literal list. The name filter drops SQLite's own objects, including the
// automatic indexes behind primary keys and unique constraints.
std::vector<std::string> user_objects(Connection& db) {
    std::vector<std::string> names;
    auto stmt = db.prepare(
        "SELECT type || ':' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name");
    while (stmt.step()) names.push_back(stmt.column_text(0));
    return names;
}

TEST(SchemaTest, ConstructorScriptCreatesSchemaOneAndIsIdempotent) {
    Connection db(":memory:");
    schema::create_core_tables(db);
    EXPECT_EQ(user_objects(db),
              (std::vector<std::string>{"index:hands_table_time", "index:hands_variant_time", "table:hands",
                                        "table:imports", "table:meta", "table:notes", "table:sources"}));
    EXPECT_EQ(db.query_text("SELECT value FROM meta WHERE key = 'schema_version'"), "1");
    EXPECT_TRUE(schema::startup_core_matches(db));

    // A version other than the initial one shows whether the second run overwrites the row. It
    // must still read 47 afterwards, or reopening a database would reset its recorded version.
    db.exec("UPDATE meta SET value = '47' WHERE key = 'schema_version'");
    // An unchanged counter proves that the second run altered no schema object, which is stronger
    // than comparing object names.
    auto cookie = db.query_int64("PRAGMA schema_version");
    schema::create_core_tables(db);
    EXPECT_EQ(db.query_int64("PRAGMA schema_version"), cookie);
    EXPECT_EQ(db.query_text("SELECT value FROM meta WHERE key = 'schema_version'"), "47");
}

TEST(SchemaTest, MigrationAppendsIdentityAndVersionColumnsLast) {
    Connection db(":memory:");
    schema::create_core_tables(db);
    // The row goes in before the migration and names neither family nor ruleset_id, so the values
    // read later must come from the migration's backfill.
    db.exec(
        "INSERT INTO hands(room, hand_id, variant, timestamp, table_name, currency, unit_scale, status, canonical,"
        " raw_text, validation, digest, filename, created_at, updated_at) VALUES ('PokerStars', '1',"
        " 'deuce_triple', 't', 'Alpha', 'USD', 100, 'complete', '{}', 'raw', '{}', 'd', 'f', 'c', 'u')");
    // The hand inserted into the empty table above received row id 1, which this note refers to.
    // The note carries no version, so the later value 1 also has to come from the migration.
    db.exec("INSERT INTO notes(hand_row_id, note, tags, updated_at) VALUES (1, 'n', '[]', 'u')");
    qm::testing::install_hand_schema(db);

    auto hands = column_names(db, "hands");
    // With 19 columns, positions 17 and 18 are the last two. The assertion stops the test before
    // the indexing below could run past the end of the vector.
    ASSERT_EQ(hands.size(), 19u);
    EXPECT_EQ(hands[17], "family");
    EXPECT_EQ(hands[18], "ruleset_id");
    EXPECT_EQ(column_names(db, "notes").back(), "version");
    // The backfill derives both values from the stored variant: deuce_triple becomes family draw
    // and ruleset legacy.deuce_triple.v1.
    EXPECT_EQ(db.query_text("SELECT family || '|' || ruleset_id FROM hands"), "draw|legacy.deuce_triple.v1");
    EXPECT_EQ(db.query_int64("SELECT version FROM notes"), 1);
    EXPECT_EQ(column_names(db, "table_presentations").back(), "betting");
    EXPECT_TRUE(schema::notes_version_present(db));
    EXPECT_TRUE(schema::hands_identity_layout_valid(db));
    EXPECT_TRUE(schema::fact_identity_layout_valid(db));
    EXPECT_TRUE(schema::sources_layout_matches(db));

    // A second pass finds everything present and changes no layout.
    auto cookie = db.query_int64("PRAGMA schema_version");
    qm::testing::install_hand_schema(db);
    EXPECT_EQ(db.query_int64("PRAGMA schema_version"), cookie);
}

TEST(SchemaTest, PresentationBettingIsAddedToAnOlderTable) {
    Connection db(":memory:");
    schema::create_core_tables(db);
    std::string older(schema::TABLE_PRESENTATIONS_DDL);
    // Cuts the text from the start of the betting line up to the UNIQUE constraint, leaving the
    // DDL as it was without that column. The length is the difference of the two positions, so
    // betting must stand directly before UNIQUE in the constant.
    older.replace(older.find("    betting TEXT"), older.find("    UNIQUE") - older.find("    betting TEXT"), "");
    db.exec(older);
    // The result tells whether the column was added: true on the older table, false once it is
    // there.
    EXPECT_TRUE(schema::add_presentation_betting(db));
    EXPECT_FALSE(schema::add_presentation_betting(db));
    EXPECT_EQ(column_names(db, "table_presentations").back(), "betting");
    // The altered table's stored text must equal the current DDL under the stripped comparison, so
    // later layout checks need not tell a migrated table from a new one.
    EXPECT_TRUE(layout::same_stripped(*layout::kept_definition(db, "table", "table_presentations"),
                                      schema::TABLE_PRESENTATIONS_DDL));
}

TEST(SchemaTest, KeptFormMatchesWhatSqliteKeeps) {
    Connection db(":memory:");
    qm::testing::install_hand_schema(db);
    // Pairs a catalogue name with the DDL that produced it. Templated tables are rendered with
    // their own name first, since the catalogue holds the final name; the last two entries are
    // indexes.
    const std::pair<const char*, std::string> objects[] = {
        {"sources", std::string(schema::SOURCES_DDL)},
        {"meta", std::string(schema::META_DDL)},
        {"validation_audits", std::string(schema::VALIDATION_AUDITS_DDL)},
        {"hand_rosters", std::string(schema::HAND_ROSTERS_DDL)},
        {"participant_facts", std::string(schema::PARTICIPANT_FACTS_DDL)},
        {"decision_facts", layout::render_template(schema::DECISION_DDL, "decision_facts")},
        {"player_totals", layout::render_template(schema::TOTALS_DDL, "player_totals")},
        {"table_heads", layout::render_template(schema::HEAD_DDL, "table_heads")},
        {"hands_julian_time", std::string(schema::HANDS_JULIAN_TIME_INDEX)},
        {"participant_scope", std::string(schema::PARTICIPANT_SCOPE_INDEX)},
    };
    for (const auto& [name, ddl] : objects) {
        auto entry = layout::catalogue_entry(db, name);
        // The sql column of the catalogue can be null, as it is for automatic indexes, so both the
        // entry and its text are checked before being dereferenced.
        ASSERT_TRUE(entry && entry->sql) << name;
        // Compares exact text, because kept_form has to predict what SQLite writes to its
        // catalogue and not just something equivalent.
        EXPECT_EQ(*entry->sql, layout::kept_form(ddl)) << name;
    }
    EXPECT_EQ(layout::collapse_blanks(*layout::kept_definition(db, "table", "sources")),
              "CREATE TABLE sources (digest TEXT PRIMARY KEY,filename TEXT NOT NULL,raw_text TEXT NOT "
              "NULL,created_at TEXT NOT NULL)");
}

TEST(SchemaTest, NormalisationRules) {
    // Runs of spaces and newlines become one space, and the closing semicolon and blanks go. A
    // blank is never added or fully removed inside the text, as "( a TEXT )" shows.
    EXPECT_EQ(layout::collapse_blanks("CREATE  TABLE t (\n  a  TEXT\n) ;\n"), "CREATE TABLE t ( a TEXT )");
    // The stripped form goes further: blanks vanish altogether, letters are lowered and, with true
    // passed here, the double quotes around the name disappear.
    EXPECT_EQ(layout::strip_fold("CREATE TABLE T (\n  \"A\" Text\n)", true), "createtablet(atext)");
    // Only the head of the statement is rewritten: its keywords are raised to upper case and IF
    // NOT EXISTS is dropped. The text from the index name on stays as written, apart from the
    // semicolon.
    EXPECT_EQ(layout::kept_form("create unique index if not exists i ON t(a);"), "CREATE UNIQUE INDEX i ON t(a)");
    // The search ignores case but respects word boundaries, so collated_at does not count as
    // COLLATE. A blank in the searched phrase matches a run of blanks, including a line break.
    EXPECT_TRUE(layout::contains_word("x TEXT collate nocase", "COLLATE"));
    EXPECT_FALSE(layout::contains_word("collated_at TEXT", "COLLATE"));
    EXPECT_TRUE(layout::contains_word("(a) without\n  rowid", "WITHOUT ROWID"));
}

TEST(SchemaTest, SourcesLayoutUsesTheBlanksRule) {
    struct Case {
        const char* ddl;
        bool accepted;
    };
    // The number of blanks between words may differ, and so may a newline in place of a space. A
    // blank where the expected text has none, as after the first comma, is refused, and so is
    // "text" for "TEXT", because this rule does not fold case.
    const Case cases[] = {
        {"CREATE TABLE sources (digest TEXT PRIMARY KEY,filename TEXT NOT NULL,raw_text TEXT NOT "
         "NULL,created_at TEXT NOT NULL)",
         true},
        {"CREATE TABLE sources (digest  TEXT\nPRIMARY KEY,filename TEXT NOT NULL,raw_text TEXT NOT "
         "NULL,created_at TEXT NOT NULL)",
         true},
        {"CREATE TABLE sources (digest TEXT PRIMARY KEY, filename TEXT NOT NULL,raw_text TEXT NOT "
         "NULL,created_at TEXT NOT NULL)",
         false},
        {"CREATE TABLE sources (digest text PRIMARY KEY,filename TEXT NOT NULL,raw_text TEXT NOT "
         "NULL,created_at TEXT NOT NULL)",
         false},
    };
    for (const auto& c : cases) {
        Connection db(":memory:");
        db.exec(c.ddl);
        EXPECT_EQ(schema::sources_layout_matches(db), c.accepted) << c.ddl;
    }
}

TEST(SchemaTest, StartupCoreRefusesChangedTypesAndKeys) {
    struct Case {
        const char* name;
        const char* from;
        const char* to;
    };
    // Each row changes one thing in the hands DDL: a declared type, a missing column or a lost
    // primary key. An empty replacement deletes the matched text.
    const Case cases[] = {
        {"unit_scale declared TEXT", "unit_scale INTEGER NOT NULL", "unit_scale TEXT NOT NULL"},
        {"hero column missing", "    hero TEXT,\n", ""},
        {"room declared BLOB", "room TEXT NOT NULL", "room BLOB NOT NULL"},
        {"primary key moved", "id INTEGER PRIMARY KEY", "id INTEGER"},
    };
    for (const auto& c : cases) {
        Connection db(":memory:");
        std::string hands(schema::HANDS_DDL);
        auto at = hands.find(c.from);
        // Without this assertion a fragment that no longer occurs in the DDL would leave nothing
        // altered to test.
        ASSERT_NE(at, std::string::npos) << c.name;
        hands.replace(at, std::string(c.from).size(), c.to);
        db.exec(hands);
        // Adds the other core tables and leaves the altered hands table alone, so the refusal can
        // only stem from hands.
        schema::create_core_tables(db);
        EXPECT_FALSE(schema::startup_core_matches(db)) << c.name;
        try {
            schema::assert_startup_core(db);
            ADD_FAILURE() << c.name;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Unrecognized hand database core; preserve the original database");
        }
    }

    Connection lower_case(":memory:");
    std::string hands(schema::HANDS_DDL);
    // The length 18 covers exactly "unit_scale INTEGER": ten letters and underscore, one space and
    // seven letters. Unlike the changes above, a type that differs only in case is accepted.
    hands.replace(hands.find("unit_scale INTEGER"), 18, "unit_scale integer");
    lower_case.exec(hands);
    schema::create_core_tables(lower_case);
    EXPECT_TRUE(schema::startup_core_matches(lower_case));

    Connection view(":memory:");
    schema::create_core_tables(view);
    // The view answers the same version query as the table would, yet it is refused: the check
    // looks at what kind of object meta is, not only at what it returns.
    view.exec("DROP TABLE meta; CREATE VIEW meta AS SELECT 'schema_version' AS key, '1' AS value");
    EXPECT_FALSE(schema::startup_core_matches(view));
}

TEST(SchemaTest, IdentityLayoutRulesRefuseChangedIdentity) {
    struct Case {
        const char* name;
        const char* statement;
        bool hands_valid;
        bool facts_valid;
    };
    // Uniqueness is what makes an added index harmful, since it would reject rows that the real
    // identity allows. The same columns under a plain index are accepted. NOCASE and partial
    // unique indexes are refused even though they cover room and hand_id. The two flags show that
    // the hands check ignores fact tables and the reverse.
    const Case cases[] = {
        {"unique index on room and timestamp", "CREATE UNIQUE INDEX odd ON hands(room, timestamp)", false, true},
        {"plain index on room and timestamp", "CREATE INDEX fine ON hands(room, timestamp)", true, true},
        {"unique index with nocase", "CREATE UNIQUE INDEX odd ON hands(room COLLATE NOCASE, hand_id)", false, true},
        {"partial unique index", "CREATE UNIQUE INDEX odd ON hands(room, hand_id) WHERE status = 'complete'", false,
         true},
        {"unique decision index", "CREATE UNIQUE INDEX odd ON decision_facts(hand_row_id, player, kind)", true,
         false},
        {"unique participant index", "CREATE UNIQUE INDEX odd ON participant_facts(player, hand_row_id)", true,
         false},
    };
    for (const auto& c : cases) {
        Connection db(":memory:");
        qm::testing::install_hand_schema(db);
        db.exec(c.statement);
        EXPECT_EQ(schema::hands_identity_layout_valid(db), c.hands_valid) << c.name;
        EXPECT_EQ(schema::fact_identity_layout_valid(db), c.facts_valid) << c.name;
    }

    struct Replace {
        const char* name;
        std::string_view ddl;
        const char* table;
        const char* from;
        const char* to;
    };
    // These changes sit in the table definition itself: collation, nullability, type, rowid
    // storage, a generated column or a wider key. Adding player to the decision key, for example,
    // would let two rows share one hand and event_index.
    const Replace replaced[] = {
        {"collated participant player", schema::PARTICIPANT_FACTS_DDL, "participant_facts", "player TEXT NOT NULL",
         "player TEXT NOT NULL COLLATE NOCASE"},
        {"nullable decision amount", schema::DECISION_DDL, "decision_facts", "amount INTEGER NOT NULL",
         "amount INTEGER"},
        {"decision kind as integer", schema::DECISION_DDL, "decision_facts", "kind TEXT NOT NULL",
         "kind INTEGER NOT NULL"},
        {"participant without rowid", schema::PARTICIPANT_FACTS_DDL, "participant_facts",
         "PRIMARY KEY(hand_row_id,player)\n)", "PRIMARY KEY(hand_row_id,player)\n) WITHOUT ROWID"},
        {"generated decision column", schema::DECISION_DDL, "decision_facts", "position TEXT NOT NULL,",
         "position TEXT NOT NULL, twice INTEGER GENERATED ALWAYS AS (amount * 2),"},
        {"decision key widened", schema::DECISION_DDL, "decision_facts", "PRIMARY KEY(hand_row_id,event_index)",
         "PRIMARY KEY(hand_row_id,event_index,player)"},
    };
    for (const auto& c : replaced) {
        Connection db(":memory:");
        std::string ddl = layout::render_template(c.ddl, c.table);
        auto at = ddl.find(c.from);
        ASSERT_NE(at, std::string::npos) << c.name;
        ddl.replace(at, std::string(c.from).size(), c.to);
        // The altered fact table is created between the core tables and the full install. The
        // install then finds it present and keeps it, while supplying the tables and indexes
        // around it.
        schema::create_core_tables(db);
        db.exec(ddl);
        qm::testing::install_hand_schema(db);
        EXPECT_FALSE(schema::fact_identity_layout_valid(db)) << c.name;
    }
}

TEST(SchemaTest, ServiceTablesUseTheStrippedRule) {
    Connection db(":memory:");
    // An absent table is an ordinary false, not an error; the exception is kept for a table that
    // exists with another layout.
    EXPECT_FALSE(schema::service_table_present(db, "player_notes"));
    // Keyword case, the name ROOM and the blanks are varied on purpose. The stripped rule folds
    // these differences, so the table still counts as present.
    db.exec(
        "create table player_notes(\n  ROOM text not null collate binary,player TEXT NOT NULL COLLATE BINARY,"
        "note TEXT NOT NULL,tags TEXT NOT NULL,version INTEGER NOT NULL CHECK(version >= 1),updated_at TEXT NOT "
        "NULL,PRIMARY KEY(room, player))");
    EXPECT_TRUE(schema::service_table_present(db, "player_notes"));

    // This layout differs by more than case and blanks, so the call must throw, and the message
    // has to end with the table's name.
    db.exec(
        "CREATE TABLE statistic_definitions (id TEXT NOT NULL, version INTEGER NOT NULL, name TEXT NOT NULL, "
        "definition TEXT, created_at TEXT NOT NULL, PRIMARY KEY(id,version))");
    try {
        schema::service_table_present(db, "statistic_definitions");
        ADD_FAILURE();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(),
                     "Unsupported startup service layout; preserve the database: statistic_definitions");
    }

    Connection exact(":memory:");
    exact.exec(schema::STATISTIC_DEFINITIONS_DDL);
    EXPECT_TRUE(schema::service_table_present(exact, "statistic_definitions"));
}

TEST(SchemaTest, NotesVersionMustBeIntegerAndNotNull) {
    Connection db(":memory:");
    schema::create_core_tables(db);
    // The core script creates notes without a version column, which is reported as false rather
    // than as an unsupported layout.
    EXPECT_FALSE(schema::notes_version_present(db));
    schema::ensure_notes(db);
    EXPECT_TRUE(schema::notes_version_present(db));

    Connection loose(":memory:");
    schema::create_core_tables(loose);
    // The type is right but NOT NULL is missing. Such a column could hold null versions, so the
    // check throws instead of answering true or false.
    loose.exec("ALTER TABLE notes ADD COLUMN version INTEGER DEFAULT 1");
    try {
        schema::notes_version_present(loose);
        ADD_FAILURE();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Unsupported note version layout; preserve the database");
    }

    Connection missing(":memory:");
    // Only meta exists here, so ensure_notes has to create the whole table and not just add a
    // column; version must come last on that path too.
    missing.exec(schema::META_DDL);
    schema::ensure_notes(missing);
    EXPECT_EQ(column_names(missing, "notes").back(), "version");
}

}  // namespace
