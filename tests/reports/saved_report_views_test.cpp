// Saved report views: compare-and-save versions, tombstones that keep their
// ids, the active and total limits, the schema rules, stored rows read back
// strictly, and the in-place upgrade of the older layouts.

#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/reports/saved_report_views.hpp"
#include "quill_mark/storage/schema/report_library_schema.hpp"
#include "support/error_text.hpp"

using nlohmann::json;
using qm::testing::error_text;
namespace views = qm::saved_report_views;
namespace layouts = qm::report_library_schema;

namespace {

// Exercises saving, deleting, listing and installing saved report views against in-memory SQLite
// databases. Most tests open a fresh Views store, send it variations of request() and compare the
// returned JSON or the exact refusal text caught by error_text. Each accepted write raises a
// view's version, and the next write must name that version. States the calls themselves would not
// produce are written with direct SQL. The upgrade test skips Views because it has to start from
// an older table.
constexpr const char* CHANGED =
    "This saved report view changed, was deleted, or its id is already in use. Reload the saved views before saving "
    "your draft.";
constexpr const char* PRESERVE =
    "A saved report view has unsupported or invalid content. Preserve this database and use the matching Quillmark "
    "version.";

// Each instance owns its own in-memory database, which ends with the connection, so no rows carry
// over between tests or loop passes.
struct Views {
    qm::core::Connection db{":memory:"};
    Views() {
        // The caller owns the transaction around install_views; every call in these tests opens
        // one first.
        db.exec("BEGIN");
        layouts::install_views(db);
        db.exec("COMMIT");
    }
    // Counts tombstones as well, since nothing filters on deleted. COUNT(*) yields a row even for
    // an empty table, so the dereference holds.
    int64_t rows() { return *db.query_int64("SELECT COUNT(*) FROM saved_report_views"); }
};

// A valid creation: no id, and expected_version 0. An update must set both. The padded player and
// query and the text "100" are there so that normalisation shows in the result.
json request(const std::string& name = "Recent", int64_t schema = 2) {
    json out{{"name", name},
             {"page", "hands"},
             {"hands", {{"player", " Hero "}, {"query", " badugi "}, {"status", ""}}},
             {"filters", {{"room", "PokerStars"}, {"unit_scale", "100"}}},
             {"schema_version", schema},
             {"expected_version", 0}};
    // Only schema 3 carries results; the "extra field" case below shows schema 2 refusing it.
    if (schema == 3) out["results"] = {{"by", "blind"}};
    return out;
}

}  // namespace

TEST(SavedReportViews, CreateUpdateDeleteWithVersions) {
    Views v;
    const json created = views::save_report_view(v.db, request());
    // regex_match must cover the whole id, so a longer suffix or uppercase hex fails.
    EXPECT_TRUE(std::regex_match(created["id"].get<std::string>(), std::regex("view_[0-9a-f]{32}")));
    EXPECT_EQ(created["version"], 1);
    EXPECT_EQ(created["filters"]["unit_scale"], 100);  // stored as the filter parser normalises it
    // The player keeps its surrounding spaces while the query is trimmed.
    EXPECT_EQ(created["hands"]["player"], " Hero ");
    EXPECT_EQ(created["hands"]["query"], "badugi");
    EXPECT_FALSE(created.contains("results"));

    // An update may raise a view from schema 2 to 3; the reverse is refused further down.
    json update = request("Renamed", 3);
    update["id"] = created["id"];
    update["expected_version"] = 1;
    const json updated = views::save_report_view(v.db, update);
    EXPECT_EQ(updated["version"], 2);
    EXPECT_EQ(updated["results"], (json{{"by", "blind"}}));
    // Stale version, and a schema-2 save over a schema-3 view even with the
    // right version.
    EXPECT_EQ(error_text([&] { views::save_report_view(v.db, update); }), CHANGED);
    json downgrade = request("Again", 2);
    downgrade["id"] = created["id"];
    downgrade["expected_version"] = 2;
    EXPECT_THROW(views::save_report_view(v.db, downgrade), views::SavedReportViewConflict);

    // Deleting is a versioned write too: it names version 2 and leaves the tombstone at 3.
    const json deleted = views::delete_report_view(v.db, {{"id", created["id"]}, {"expected_version", 2}});
    EXPECT_EQ(deleted, (json{{"id", created["id"]}, {"deleted", true}, {"version", 3}}));
    EXPECT_EQ(views::report_views(v.db), json::array());
    // This still carries expected_version 0, so it is a creation with an id the tombstone already
    // holds.
    json revive = request();
    revive["id"] = created["id"];
    EXPECT_EQ(error_text([&] { views::save_report_view(v.db, revive); }), CHANGED);
    // Version 3 is the tombstone's current version, so the refusal comes from the deletion and not
    // from a stale number.
    EXPECT_EQ(error_text([&] { views::delete_report_view(v.db, {{"id", created["id"]}, {"expected_version", 3}}); }),
              CHANGED);
    EXPECT_EQ(v.rows(), 1);

    // 9007199254740991 is 2^53 - 1. The row is made live again and the request names the same
    // version, so only the limit is left to refuse it.
    v.db.exec("UPDATE saved_report_views SET deleted=0, version=9007199254740991");
    EXPECT_EQ(error_text([&] {
                  views::delete_report_view(v.db, {{"id", created["id"]}, {"expected_version", 9007199254740991}});
              }),
              "This saved report view reached its safe version limit and cannot be changed again");
}

TEST(SavedReportViews, RefusesInvalidRequests) {
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        const char* message;
    };
    // Each case breaks one thing in a valid request, so its message belongs to that change. The
    // long name is 60 letters plus a space, 61 characters, so length is judged before trimming.
    // False is refused rather than read as 0, and a null stakes filter is refused for being
    // present at all.
    const Case cases[] = {
        {"schema 1", [](json& r) { r["schema_version"] = 1; },
         "Saved report view schema_version must be 2 or 3; reload or update Quillmark before saving"},
        {"extra field", [](json& r) { r["results"] = {{"by", "blind"}}; },
         "Saved report view requires its exact versioned fields; only id is optional on creation"},
        {"boolean version", [](json& r) { r["expected_version"] = false; },
         "Expected version must be a safe integer from 0 through 9007199254740991"},
        {"update without id", [](json& r) { r["expected_version"] = 4; }, "Saved report view id is required for an update"},
        {"long name", [](json& r) { r["name"] = std::string(60, 'a') + " "; },
         "View name must be text up to 60 characters without control characters"},
        {"blank name", [](json& r) { r["name"] = "   "; }, "View name must not be empty"},
        {"page", [](json& r) { r["page"] = "tables"; }, "Choose overview, sessions, players or hands for the saved page"},
        {"unknown filter", [](json& r) { r["filters"]["limit"] = 5; },
         "Saved filters must contain only explicit report filter fields"},
        {"stakes on schema 2", [](json& r) { r["filters"]["stakes"] = nullptr; },
         "Recorded stakes require saved report view schema_version 3"},
        {"hands key", [](json& r) { r["hands"]["table"] = ""; }, "Saved hands selection allows only player, query and status"},
        {"hands status", [](json& r) { r["hands"]["status"] = "all"; },
         "Hands status must be empty, complete, pending or invalid"},
    };
    Views v;
    for (const Case& c : cases) {
        json r = request();
        c.change(r);
        EXPECT_EQ(error_text([&] { views::save_report_view(v.db, r); }), c.message) << c.name;
    }
    // Kept out of the table because it needs a schema 3 request.
    json results = request("Results", 3);
    results["results"] = {{"by", "week"}};
    EXPECT_EQ(error_text([&] { views::save_report_view(v.db, results); }),
              "Saved Results selection requires exactly by: position, blind or stakes");
}

TEST(SavedReportViews, ActiveAndTotalLimits) {
    Views v;
    // These saves run inside a transaction that is already open, while the other tests save
    // without one; both must work.
    v.db.exec("BEGIN");
    json last;
    for (int i = 0; i < 200; ++i) last = views::save_report_view(v.db, request("View " + std::to_string(i)));
    v.db.exec("COMMIT");
    const std::string limit =
        "Saved report view limit reached (200 active, 10,000 total including deleted views). Delete an active view or "
        "choose another hand database; deleted identities are retained.";
    EXPECT_EQ(error_text([&] { views::save_report_view(v.db, request("One more")); }), limit);
    // One delete and one save bring the active count from 200 to 199 and back to 200, while the
    // rows grow to 201.
    views::delete_report_view(v.db, {{"id", last["id"]}, {"expected_version", 1}});
    EXPECT_NO_THROW(views::save_report_view(v.db, request("One more")));
    EXPECT_EQ(v.rows(), 201);  // the tombstone still counts
    const json listed = views::report_views(v.db);
    ASSERT_EQ(listed.size(), 200u);
    EXPECT_EQ(listed[0]["name"], "One more");  // byte order: "O" before "V"

    // Outside editing beyond the limit: the list refuses instead of shortening.
    v.db.exec("UPDATE saved_report_views SET deleted=0");
    // With the tombstone cleared, 201 views are active, one over the limit.
    EXPECT_EQ(error_text([&] { views::report_views(v.db); }),
              "The database exceeds the saved report view limit; no views were discarded");
}

TEST(SavedReportViews, StoredRowsAreReadStrictly) {
    // Wrongly typed filter content, a repeated key that an ordinary JSON parse would accept, and
    // an array where an object belongs. Schema 1 alone is not the fault, since the upgrade test
    // lists such a row.
    const char* damages[] = {
        "UPDATE saved_report_views SET schema_version=1, filters='{\"tournament_id\":\"5\"}'",
        "UPDATE saved_report_views SET filters='{\"room\":\"a\",\"room\":\"b\"}'",
        "UPDATE saved_report_views SET hands='[]'",
    };
    for (const char* damage : damages) {
        // A new store each pass keeps one damage from hiding the next.
        Views v;
        views::save_report_view(v.db, request());
        v.db.exec(damage);
        EXPECT_EQ(error_text([&] { views::report_views(v.db); }), PRESERVE) << damage;
    }
}

TEST(SavedReportViews, OlderLayoutsAreRebuiltKeepingEveryRow) {
    qm::core::Connection db(":memory:");
    db.exec(layouts::VIEWS_V2_SQL);
    // Rowid 7 for the first row exposes a rebuild that renumbers from 1; the deleted second row
    // shows that tombstones are carried over.
    db.exec("INSERT INTO saved_report_views(rowid,id,name,page,filters,hands,schema_version,version,created_at,"
            "updated_at,deleted) VALUES (7,'a','Alpha','hands','{}','{}',1,1,'t','t',0),"
            "(9,'b','Beta','players','{\"game_kind\":\"cash\"}','{}',2,4,'t','t',1)");
    db.exec("BEGIN");
    layouts::install_views(db);
    db.exec("COMMIT");
    auto rows = db.prepare("SELECT rowid, id, deleted, version, results FROM saved_report_views ORDER BY rowid");
    ASSERT_TRUE(rows.step());
    EXPECT_EQ(rows.column_int64(0), 7);
    EXPECT_TRUE(rows.column_is_null(4));
    ASSERT_TRUE(rows.step());
    EXPECT_EQ(rows.column_text(1), "b");
    EXPECT_EQ(rows.column_int64(2), 1);
    EXPECT_EQ(rows.column_int64(3), 4);
    // Releases the SELECT, which has not run to its end, before the table is used again.
    rows = qm::core::Statement();
    const json listed = views::report_views(db);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["schema_version"], 1);
    EXPECT_FALSE(listed[0].contains("results"));
    // The current layout is accepted as it is.
    db.exec("BEGIN");
    EXPECT_NO_THROW(layouts::install_views(db));
    db.exec("COMMIT");

    qm::core::Connection indexed(":memory:");
    indexed.exec(layouts::VIEWS_V2_SQL);
    // The table itself is a layout the upgrade accepts, so the index alone causes the refusal.
    indexed.exec("CREATE INDEX views_by_name ON saved_report_views(name)");
    indexed.exec("BEGIN");
    EXPECT_EQ(error_text([&] { layouts::install_views(indexed); }),
              "Saved report view storage has unmanaged objects; preserve the database");
    // The refusal leaves the transaction open; SQLite would reject this ROLLBACK if none were
    // active.
    indexed.exec("ROLLBACK");
    qm::core::Connection other(":memory:");
    other.exec("CREATE TABLE saved_report_views(id TEXT)");
    other.exec("BEGIN");
    EXPECT_EQ(error_text([&] { layouts::install_views(other); }),
              "Saved report view storage has an unsupported layout; preserve the database");
    other.exec("ROLLBACK");
}
