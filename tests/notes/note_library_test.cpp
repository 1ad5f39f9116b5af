// The note library's storage, compare-and-save entries, templates and
// per-editor drafts on a real store.

#include <gtest/gtest.h>

#include <algorithm>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/notes/note_fields.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/storage/schema/migrations.hpp"
#include "quill_mark/storage/schema/note_library_schema.hpp"
#include "notes/note_library_fixture.hpp"
#include "support/error_text.hpp"

using nlohmann::json;
using qm::testing::error_text;
using qm::testing::note_payload;

namespace {

// One message covers every way a save can miss its row: a stale version, an id that already
// exists, an id of another account and a deleted read.
constexpr const char* CHANGED_READ =
    "This read changed since it was loaded. Your draft is preserved; reload the current read";
// Given both for a foreign owner and for the right owner with an old revision.
constexpr const char* OTHER_EDITOR = "Draft branch changed; recover a copy instead of replacing another editor";
// Given when either the text or the revision differs from the stored draft.
constexpr const char* DRAFT_MISMATCH = "The saved draft no longer matches this submission; its text is preserved";

// Editor ids must be 32 lowercase hex digits, so the repeated letter has to come from a to f.
const std::string EDITOR_A(32, 'a');
const std::string EDITOR_B(32, 'b');

// Turns the library's ordered answer into plain json, so that it can be compared with json values
// whatever the key order.
json as_json(const nlohmann::ordered_json& value) { return json::parse(value.dump()); }

// Counts rows in the table itself, including those marked deleted, which the list totals leave
// out. The name is pasted into the SQL, so pass fixed table names only.
int64_t rows(qm::core::Connection& db, const std::string& table) {
    return *db.query_int64("SELECT COUNT(*) FROM " + table);
}

struct NoteLibraryEntries : ::testing::Test, qm::testing::NoteLibraryStore {};

}  // namespace

// Absent tables can be repaired, unlike a layout that differs. The plan only reports the repair;
// opening the store carries it out, and the library refuses to work until then.
TEST(NoteLibraryStorage, MissingTablesAreAnUpgradeRepairedByTheMigration) {
    qm::testing::TempDir dir;
    const std::string path = dir.file("hands.sqlite3");
    { qm::store::Store store(path, nullptr, false); }
    {
        // The store above has already gone out of scope, so the tables are dropped with no other
        // connection open on the file.
        qm::core::Connection db(path);
        EXPECT_TRUE(qm::note_library_schema::schema_ready(db));
        EXPECT_EQ(qm::migrations::startup_plan(db).kind, "current");
        // The entries table stays, which makes this a partly installed library and not a database
        // that lacks it altogether.
        db.exec("DROP TABLE player_note_templates; DROP TABLE player_note_drafts");
        const auto plan = qm::migrations::startup_plan(db);
        EXPECT_EQ(plan.kind, "upgrade");
        EXPECT_EQ(plan.reasons, std::vector<std::string>{"note_library_repair"});
        // The constructor checks the schema and refuses; it does not create the missing tables on
        // its own.
        EXPECT_EQ(error_text([&] { qm::note_library::NoteLibrary library(db); }), "Note library is not installed");
    }
    // Opened after the block has closed the raw connection, so the migration has the file to
    // itself.
    qm::store::Store reopened(path, nullptr, false);
    EXPECT_TRUE(qm::note_library_schema::schema_ready(*reopened.db));
    // The count needs the table to exist, so zero shows that it was created again and is empty.
    EXPECT_EQ(rows(*reopened.db, "player_note_drafts"), 0);
}

// A layout that differs might hold data in a form the code does not know, so both the startup plan
// and the library refuse it, and neither tries a repair.
TEST(NoteLibraryStorage, ADifferentLayoutRefusesTheDatabase) {
    // The first change keeps the index name and alters its columns, which a check by name alone
    // would miss. The second leaves the known objects intact and adds one.
    const std::vector<std::string> changes = {
        // An index with other columns.
        "DROP INDEX player_note_entries_account; CREATE INDEX player_note_entries_account ON "
        "player_note_entries(room, player, updated_at)",
        // An object the layout does not name.
        "CREATE INDEX player_note_drafts_owner ON player_note_drafts(owner_id)",
    };
    for (const auto& change : changes) {
        // A new database for each change, so the second case is not refused because of the first.
        qm::testing::TempDir dir;
        const std::string path = dir.file("hands.sqlite3");
        { qm::store::Store store(path, nullptr, false); }
        qm::core::Connection db(path);
        db.exec(change);
        // The plan throws here, whereas for missing tables it returns an upgrade. Startup
        // therefore stops before anything is changed.
        EXPECT_EQ(error_text([&] { qm::migrations::startup_plan(db); }),
                  "Unsupported note library layout; preserve the database.")
            << change;
        EXPECT_EQ(error_text([&] { qm::note_library::NoteLibrary library(db); }),
                  "Unsupported note library layout; preserve the database.");
    }
}

TEST(NoteLibraryStorage, InstallationNeedsATransactionAndKeepsStatementsExact) {
    qm::core::Connection db(":memory:");
    // An empty database is simply not ready: the check answers false and does not throw.
    EXPECT_FALSE(qm::note_library_schema::schema_ready(db));
    // Installation runs several statements. Without a transaction, a failure halfway could leave
    // part of the schema behind.
    EXPECT_EQ(error_text([&] { qm::note_library_schema::install_schema(db); }),
              "Note library installation requires a transaction");
    db.exec("BEGIN");
    qm::note_library_schema::install_schema(db);
    // The second call must succeed without changing anything, so that installing over a complete
    // schema is harmless.
    qm::note_library_schema::install_schema(db);
    db.exec("COMMIT");
    EXPECT_TRUE(qm::note_library_schema::schema_ready(db));
    // The stored statement keeps the DESC of the ordering column.
    EXPECT_EQ(db.query_text("SELECT sql FROM sqlite_master WHERE name = 'player_note_drafts_account'"),
              "CREATE INDEX player_note_drafts_account ON player_note_drafts(room, player, deleted, updated_at DESC, id)");
}

// The caller sends the version it last saw, and the write goes through only if the row still has
// it. Here the version goes from 0 to 1 on creation, 2 on update and 3 on deletion.
TEST_F(NoteLibraryEntries, CompareAndSaveCreatesUpdatesAndSoftDeletes) {
    auto notes = library();
    // Tags are trimmed before duplicates are removed, so the padded and the plain loose become one
    // and two tags remain of three.
    const json created = as_json(notes.save_entry(note_payload({{"tags", {" loose ", "loose", "tilt"}}})));
    const std::string id = created["id"];
    // The payload had no id, so the library allocated one.
    EXPECT_TRUE(qm::note_fields::lower_hex(created["id"], 32));
    EXPECT_EQ(created["version"], 1);
    // The flag is the number 0 and not false; the two are unequal as json values.
    EXPECT_EQ(created["deleted"], 0);
    EXPECT_EQ(created["tags"], json({"loose", "tilt"}));
    EXPECT_EQ(created["statistic"], nullptr);
    EXPECT_EQ(created["created_at"], created["updated_at"]);

    // Version 0 again with that id: someone else created it meanwhile.
    EXPECT_EQ(error_text([&] { notes.save_entry(note_payload({{"id", id}})); }), CHANGED_READ);
    // Another account cannot take the id over.
    EXPECT_EQ(error_text([&] { notes.save_entry(note_payload({{"id", id}, {"player", "Bob"}, {"version", 1}})); }),
              CHANGED_READ);
    const json updated = as_json(notes.save_entry(note_payload({{"id", id}, {"version", 1}, {"body", "Folds a lot"}})));
    EXPECT_EQ(updated["version"], 2);
    EXPECT_EQ(updated["body"], "Folds a lot");
    EXPECT_EQ(updated["created_at"], created["created_at"]);
    // Version 1 was right for the previous save, which moved the row to 2. Sending it again must
    // not overwrite that newer text.
    EXPECT_EQ(error_text([&] { notes.save_entry(note_payload({{"id", id}, {"version", 1}})); }), CHANGED_READ);

    // Deleting is a versioned write too: it takes the current version 2 and answers with 3.
    EXPECT_EQ(as_json(notes.delete_entry(id, "PokerStars", "Ann", 2)), (json{{"deleted", true}, {"id", id}, {"version", 3}}));
    // Version 3 is the row's current one, so the refusal comes from the deletion mark.
    EXPECT_EQ(error_text([&] { notes.delete_entry(id, "PokerStars", "Ann", 3); }),
              "Read changed or was removed; reload before deleting");
    // A save with the right version cannot bring a deleted read back either.
    EXPECT_EQ(error_text([&] { notes.save_entry(note_payload({{"id", id}, {"version", 3}})); }), CHANGED_READ);
    EXPECT_EQ(notes.list_entries("PokerStars", "Ann")["total"], 0);
    EXPECT_EQ(rows(*store.db, "player_note_entries"), 1);  // kept, marked deleted
}

// The rule about empty reads applies to finished entries. A draft may be saved halfway, and its
// two spaces come back as typed, without trimming.
TEST_F(NoteLibraryEntries, AnEmptyReadNeedsAHandYetSavesAsADraft) {
    auto notes = library();
    const std::string id(32, '1');
    EXPECT_EQ(error_text([&] { notes.save_entry(note_payload({{"id", id}, {"body", "  "}})); }),
              "Add a read or attach a source hand");
    EXPECT_EQ(rows(*store.db, "player_note_entries"), 0);
    const json draft = as_json(notes.save_draft(
        {{"id", std::string(32, 'd')}, {"owner_id", EDITOR_A}, {"revision", 0}, {"payload", note_payload({{"id", id}, {"body", "  "}})}}));
    EXPECT_EQ(draft["revision"], 1);
    EXPECT_EQ(draft["payload"]["body"], "  ");
}

TEST_F(NoteLibraryEntries, PayloadRefusals) {
    auto notes = library();
    struct Case {
        json payload;
        std::string message;
    };
    // Each payload breaks one rule. The version is judged by its json type as well as its value,
    // so true and 1.0 are refused although both would convert to 1. Template version 0 is refused
    // while note version 0 is valid, because provenance must point to a template that was saved.
    const std::vector<Case> cases = {
        {note_payload({{"author", "me"}}), "Unknown or malformed opponent note fields"},
        {note_payload({{"id", "ABC"}}), "Note requires an exact identifier"},
        {note_payload({{"version", -1}}), "Note revision must be a bounded integer"},
        {note_payload({{"version", 9007199254740991LL}}), "Note revision must be a bounded integer"},
        {note_payload({{"version", true}}), "Note revision must be a bounded integer"},
        {note_payload({{"version", 1.0}}), "Note revision must be a bounded integer"},
        {note_payload({{"body", std::string("a\0b", 3)}}), "Read must contain valid bounded text"},
        {note_payload({{"body", std::string(16001, 'x')}}), "Read must contain valid bounded text"},
        {note_payload({{"tags", json::array({""})}}), "Tag must contain valid bounded text"},
        {note_payload({{"tags", json::array({std::string(41, 't')})}}), "Tag must contain valid bounded text"},
        {note_payload({{"tags", json(std::vector<std::string>(21, "t"))}}), "Choose at most 20 tags"},
        {note_payload({{"template", {{"id", std::string(32, 'e')}}}}), "Template provenance requires its exact revision"},
        {note_payload({{"template", {{"id", std::string(32, 'e')}, {"version", 0}}}}),
         "Template revision must be a bounded integer"},
        {note_payload({{"room", ""}}), "Room must be a nonempty string up to 160 characters"},
        {note_payload({{"root_depth", {{"schema_version", 1}}}}),
         "Depth execution receipts require an immutable historical context 14 note"},
    };
    // The payload printed on failure is cut to 200 characters, which keeps the body of 16001 out
    // of the test log.
    for (const auto& c : cases) {
        EXPECT_EQ(error_text([&] { notes.save_entry(c.payload); }), c.message) << c.payload.dump().substr(0, 200);
    }
    // One check after all cases is enough: a single refused payload that still wrote a row would
    // make the count nonzero.
    EXPECT_EQ(rows(*store.db, "player_note_entries"), 0);
}

// A read belongs to a question by its whole bound context, so adding a variant filter makes a
// separate question even for the same statistic.
TEST_F(NoteLibraryEntries, ListingOrdersByUpdateThenIdAndSelectsContexts) {
    auto notes = library();
    notes.save_entry(note_payload());  // a general read
    const json definition = store.analytics->definition("vpip", 1);
    const json context = {{"id", "vpip"},
                          {"version", 1},
                          {"definition_hash", qm::hud_manifest::canonical_hash(definition)},
                          {"filters", {{"room", "PokerStars"}, {"player", "Ann"}}}};
    // Differs from context in the variant alone, which is enough to keep its read out of the first
    // question's list.
    json other = context;
    other["filters"]["variant"] = "deuce_triple";
    notes.save_entry(note_payload({{"statistic", context}, {"body", "bound"}}));
    notes.save_entry(note_payload({{"statistic", other}, {"body", "other question"}}));
    notes.save_entry(note_payload({{"player", "Bob"}, {"body", "another account"}}));

    // Sorted before comparing, because reads saved in quick succession may share a time stamp and
    // then follow their random ids.
    const auto bodies = [&](const json& statistic, bool general) {
        std::vector<std::string> out;
        const auto listed = notes.list_entries("PokerStars", "Ann", statistic, general);
        for (const auto& entry : listed["entries"]) out.push_back(entry["body"]);
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(bodies(context, false), std::vector<std::string>{"bound"});
    // The flag adds reads that have no statistic, not those bound to other questions.
    EXPECT_EQ(bodies(context, true), (std::vector<std::string>{"Raises light", "bound"}));
    // With no question given, the list holds all of Ann's reads and still leaves out Bob's.
    EXPECT_EQ(bodies(nullptr, true), (std::vector<std::string>{"Raises light", "bound", "other question"}));
    EXPECT_EQ(notes.list_entries("PokerStars", "Ann", context, true)["statistic"]["filters"],
              (json{{"room", "PokerStars"}, {"player", "Ann"}}));

    // Equal stamps order by id.
    store.db->exec("UPDATE player_note_entries SET updated_at = '2024-01-01T00:00:00+00:00'");
    // Skips one read and takes at most two: of three, the page holds the second and third. The
    // limit may arrive as text.
    const auto page = notes.list_entries("PokerStars", "Ann", nullptr, true, "2", 1);
    const auto all = notes.list_entries("PokerStars", "Ann");
    ASSERT_EQ(all["entries"].size(), 3u);
    // The stamps were just made equal, so the order can only come from the id.
    EXPECT_LT(all["entries"][0]["id"].get<std::string>(), all["entries"][1]["id"].get<std::string>());
    EXPECT_LT(all["entries"][1]["id"].get<std::string>(), all["entries"][2]["id"].get<std::string>());
    EXPECT_EQ(page["entries"].size(), 2u);
    EXPECT_EQ(page["entries"][0]["id"], all["entries"][1]["id"]);
    // The total counts the matches before paging, so it stays 3 on a page of two.
    EXPECT_EQ(page["total"], 3);
    // Text is accepted for the limit but not for this flag, so "1" is an error and is not read as
    // true.
    EXPECT_EQ(error_text([&] { notes.list_entries("PokerStars", "Ann", nullptr, "1"); }),
              "General-note selection must be boolean");
}

TEST_F(NoteLibraryEntries, PageControls) {
    auto notes = library();
    // A whole number and its decimal text are both accepted at the upper bound, and the answer
    // gives the number in either case.
    for (const json& limit : {json(100), json("100")}) {
        EXPECT_EQ(notes.list_templates("", limit)["limit"], 100) << limit;
    }
    // 101 and 0 lie just outside the range. 1e2 equals 100 but is a floating-point value, and its
    // text form is not plain digits, so both fail. The boolean has its own message and is not
    // taken as 1.
    const std::vector<std::pair<json, std::string>> refused = {
        {json(101), "Page size must be a bounded integer"},  {json(0), "Page size must be a bounded integer"},
        {json("1e2"), "Page size must be a bounded integer"}, {json(1e2), "Page size must be a bounded integer"},
        {json(true), "Pagination requires bounded integers"},
    };
    // Uses the draft list where the accepted sizes used the template list, so both are held to the
    // same limits.
    for (const auto& [limit, message] : refused) {
        EXPECT_EQ(error_text([&] { notes.list_drafts("PokerStars", "Ann", limit); }), message) << limit;
    }
    EXPECT_EQ(error_text([&] { notes.list_templates("", 10, -1); }), "Page offset must be a bounded integer");
}

// In an SQL LIKE pattern, % matches any text and _ any one character. The name pairs are chosen so
// that an unescaped search would find both names where one is expected.
TEST_F(NoteLibraryEntries, TemplatesSearchLiterallyAndKeepNamesBounded) {
    auto notes = library();
    for (const char* name : {"50% pots", "500 pots", "under_score", "underXscore", "Plain"}) {
        // Saved with spaces around the name; the searches below expect it back without them.
        notes.save_template({{"name", std::string("  ") + name + " "}, {"body", "text"}, {"version", 0}});
    }
    const auto names = [&](const std::string& q) {
        std::vector<std::string> out;
        const auto listed = notes.list_templates(q);
        for (const auto& item : listed["templates"]) out.push_back(item["name"]);
        // The total must agree with the filtered names, so the count has to use the same search as
        // the list.
        EXPECT_EQ(listed["total"], out.size());
        return out;
    };
    EXPECT_EQ(names("%"), std::vector<std::string>{"50% pots"});
    EXPECT_EQ(names("_"), std::vector<std::string>{"under_score"});
    // Letter case is ignored, although the wildcard characters are taken literally.
    EXPECT_EQ(names("PLAIN"), std::vector<std::string>{"Plain"});
    EXPECT_EQ(names("").size(), 5u);

    const std::string name120(120, 'n');
    // The name has 122 characters with its two spaces and 120 without. It is refused, so the
    // length is measured before trimming; 120 exactly is accepted next.
    EXPECT_EQ(error_text([&] { notes.save_template({{"name", " " + name120 + " "}, {"body", "b"}, {"version", 0}}); }),
              "Template name must contain valid bounded text");
    EXPECT_EQ(notes.save_template({{"name", name120}, {"body", "b"}, {"version", 0}})["name"], name120);
    // A body of white space counts as empty.
    EXPECT_EQ(error_text([&] { notes.save_template({{"name", "x"}, {"body", " \n"}, {"version", 0}}); }),
              "Template must contain valid bounded text");
    EXPECT_EQ(error_text([&] { notes.save_template({{"name", "x"}, {"body", "b"}, {"version", 0}, {"tag", 1}}); }),
              "Unknown template fields");

    const json saved = as_json(notes.save_template({{"name", "Mine"}, {"body", "b"}, {"version", 0}}));
    const json next = as_json(notes.save_template({{"id", saved["id"]}, {"name", "Mine"}, {"body", "c"}, {"version", 1}}));
    EXPECT_EQ(next["version"], 2);
    // The template is at version 2 after the save above, so version 1 is stale. The message
    // reassures the editor because reloading a template leaves the note draft alone.
    EXPECT_EQ(error_text([&] { notes.save_template({{"id", saved["id"]}, {"name", "M"}, {"body", "c"}, {"version", 1}}); }),
              "Template changed; reload it without replacing your note draft");
    EXPECT_EQ(as_json(notes.delete_template(saved["id"], 2))["version"], 3);
    // Version 3 is current, but the template is already deleted, so a second delete is refused.
    EXPECT_EQ(error_text([&] { notes.delete_template(saved["id"], 3); }), "Template changed; reload before deleting");
    EXPECT_EQ(names("Mine").size(), 0u);
}

// A draft is one editor's branch: saving needs both the owner and the last revision. Two editors
// may hold drafts of the same note at once, each under its own draft id.
TEST_F(NoteLibraryEntries, DraftsBelongToTheirEditor) {
    auto notes = library();
    const std::string draft_id(32, 'd');
    const json payload = note_payload({{"id", std::string(32, '1')}});
    // The payload stays the same throughout, so the outcome of each call depends on id, owner and
    // revision alone.
    const auto save = [&](const std::string& id, const std::string& owner, int64_t revision) {
        return as_json(notes.save_draft({{"id", id}, {"owner_id", owner}, {"revision", revision}, {"payload", payload}}));
    };
    EXPECT_EQ(save(draft_id, EDITOR_A, 0)["revision"], 1);
    // The revision is right and the owner is wrong; the next line has the right owner and an old
    // revision. Both must leave the stored draft as it was.
    EXPECT_EQ(error_text([&] { save(draft_id, EDITOR_B, 1); }), OTHER_EDITOR);
    EXPECT_EQ(error_text([&] { save(draft_id, EDITOR_A, 0); }), OTHER_EDITOR);
    // An unknown draft can only start at revision 0. Claiming revision 3 means that the branch is
    // gone, hence the advice to keep a copy.
    EXPECT_EQ(error_text([&] { save(std::string(32, 'c'), EDITOR_B, 3); }), "Draft branch is unavailable; preserve a new copy");
    // The same id now succeeds with revision 0, so the refused attempt left no row behind.
    EXPECT_EQ(save(std::string(32, 'c'), EDITOR_B, 0)["owner_id"], EDITOR_B);
    EXPECT_EQ(save(draft_id, EDITOR_A, 1)["revision"], 2);
    EXPECT_EQ(notes.list_drafts("PokerStars", "Ann")["total"], 2);

    // All four use the current revision 2, so the refusals come from the body. In the last one,
    // root_depth is refused for being there at all, even as an empty object.
    const std::vector<std::pair<json, std::string>> refused = {
        {{{"id", draft_id}, {"owner_id", EDITOR_A}, {"revision", 2}}, "Malformed read draft"},
        {{{"id", draft_id}, {"owner_id", "A"}, {"revision", 2}, {"payload", payload}}, "Editor requires an exact identifier"},
        {{{"id", draft_id}, {"owner_id", EDITOR_A}, {"revision", 2}, {"payload", note_payload()}},
         "A durable draft requires its allocated note identifier"},
        {{{"id", draft_id}, {"owner_id", EDITOR_A}, {"revision", 2},
          {"payload", note_payload({{"id", std::string(32, '1')}, {"root_depth", json::object()}})}},
         "Drafts retain the poker question and source action, never live execution receipts"},
    };
    for (const auto& [body, message] : refused) EXPECT_EQ(error_text([&] { notes.save_draft(body); }), message);

    // The revision matches and only the owner is wrong, so one editor cannot discard another's
    // draft.
    EXPECT_EQ(error_text([&] { notes.delete_draft(draft_id, EDITOR_B, 2); }),
              "Draft changed; reload recovery before discarding it");
    EXPECT_EQ(as_json(notes.delete_draft(draft_id, EDITOR_A, 2)), (json{{"id", draft_id}, {"deleted", true}}));
    // What remains is the other editor's draft, although it concerns the same note.
    EXPECT_EQ(notes.list_drafts("PokerStars", "Ann")["total"], 1);
}

// Saving an entry may name the draft it came from. The entry is written and the draft retired
// together, or neither happens, so text that was not submitted is not lost.
TEST_F(NoteLibraryEntries, ASubmissionRetiresOnlyTheDraftItMatches) {
    auto notes = library();
    const std::string entry_id(32, '1');
    const std::string draft_id(32, 'd');
    const json payload = note_payload({{"id", entry_id}, {"tags", {"loose"}}});
    notes.save_draft({{"id", draft_id}, {"owner_id", EDITOR_A}, {"revision", 0}, {"payload", payload}});
    // Revision 1 is what the draft has after its first save.
    const json reference = {{"id", draft_id}, {"owner_id", EDITOR_A}, {"revision", 1}};

    // One more tag than the draft holds: nothing is written.
    json differing = payload;
    differing["tags"] = {"loose", "tilt"};
    differing["draft_ref"] = reference;
    // Sent through the routed write, while the cases below call save_entry directly; both must
    // compare the draft.
    EXPECT_EQ(error_text([&] { notes.dispatch_write("/api/note-library/entries", differing); }), DRAFT_MISMATCH);
    EXPECT_EQ(rows(*store.db, "player_note_entries"), 0);
    EXPECT_EQ(notes.list_drafts("PokerStars", "Ann")["total"], 1);

    json stale = payload;
    // The text matches this time and only the revision is wrong, so equal content alone does not
    // retire a draft.
    stale["draft_ref"] = {{"id", draft_id}, {"owner_id", EDITOR_A}, {"revision", 2}};
    EXPECT_EQ(error_text([&] { notes.save_entry(stale); }), DRAFT_MISMATCH);
    // A reference without a revision is malformed, which is reported differently from one that
    // does not match.
    stale["draft_ref"] = {{"id", draft_id}, {"owner_id", EDITOR_A}};
    EXPECT_EQ(error_text([&] { notes.save_entry(stale); }), "Malformed submitted draft reference");

    json matching = payload;
    matching["draft_ref"] = reference;
    // Tags are compared after trimming, as the draft kept them.
    matching["tags"] = {" loose"};
    EXPECT_EQ(notes.save_entry(matching)["version"], 1);
    EXPECT_EQ(notes.list_drafts("PokerStars", "Ann")["total"], 0);
    // The row is kept and its revision moves from 1 to 2, so retiring counts as a change of the
    // draft. The query needs no filter because this test stores a single draft.
    EXPECT_EQ(*store.db->query_int64("SELECT revision FROM player_note_drafts"), 2);
}

// A cancellation that arrives after the insert must still undo it, and the connection must be free
// for the next write.
TEST_F(NoteLibraryEntries, ACancelledWriteLeavesNothing) {
    // Has no cancellation check; it serves the two refusals at the end, which must not depend on
    // the counter.
    auto notes = library();
    // The check after the routed call runs inside the write's savepoint.
    int calls = 0;
    // The counter is captured by reference and the third call throws. The number is tied to how
    // often a write runs its check: adding or moving a check would make this test cancel at
    // another point.
    auto counted = library([&] {
        if (++calls == 3) throw qm::core::ReportReadError("cancelled", 503);
    });
    EXPECT_EQ(error_text([&] { counted.dispatch_write("/api/note-library/entries", note_payload()); }), "cancelled");
    EXPECT_EQ(rows(*store.db, "player_note_entries"), 0);
    // Rolling back the savepoint is not enough if an outer transaction stays open, as that would
    // hold up later writes.
    EXPECT_FALSE(store.db->in_transaction());
    // The body is empty but present. Delete accepts an exact set of fields, so a payload meant for
    // saving cannot be taken for a deletion.
    const json with_body = {{"id", std::string(32, '1')}, {"room", "PokerStars"}, {"player", "Ann"}, {"version", 1},
                            {"body", ""}};
    EXPECT_EQ(error_text([&] { notes.dispatch_write("/api/note-library/entries/delete", with_body); }),
              "Delete requires the exact captured revision controls");
    EXPECT_EQ(error_text([&] { notes.dispatch_write("/api/note-library/nothing", json::object()); }),
              "Unknown note library route");
}
