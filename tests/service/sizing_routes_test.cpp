// The sizing category library through a running backend over a real
// database file: append-only revisions with optimistic versions, the
// validation refusals that store nothing, expansion into predicate terms,
// the library's limits and its conflicts, which keep the client's draft.

#include <gtest/gtest.h>

#include <mutex>

#include "quill_mark/conditions/sizing_categories.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "service/bootstrap_fixture.hpp"
#include "service/route_application.hpp"
#include "support/error_text.hpp"

using nlohmann::json;
using qm::testing::HttpReply;

namespace {

// Drives the sizing category library, mostly over HTTP against a running backend. Its helpers add
// the current dataset and epoch to each request, and save doubles as create and edit depending on
// the id and expected version. The tests lean on one model: a save or delete appends a revision,
// the highest version is the head, and a conflict answers 409 with that head, or null when there
// is none. The SizingRoads tests call the route functions or the store directly instead, where
// they can set the restoring flag, hold a competing lock and catch typed exceptions.
class SizingRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        backend.start();
        ASSERT_TRUE(backend.wait_for_state("ready"));
    }

    qm::store::Store& store() { return backend.bootstrap->app()->store_of("user"); }
    std::string epoch() { return store().database_epoch; }
    // The body is taken by value so the context can be written into a copy. It overwrites context
    // the caller has set, so tests that need a wrong or missing epoch go to backend.post_json
    // directly.
    HttpReply post(const std::string& path, json body) {
        body["expected_dataset"] = "user";
        body["expected_database_epoch"] = epoch();
        return backend.post_json(path, body);
    }
    HttpReply get(const std::string& target) {
        // The context is joined with & when the target already has a query, as in ?limit=5, and
        // with ? otherwise.
        const char* join = target.find('?') == std::string::npos ? "?" : "&";
        return qm::testing::http_request(backend.port(), "GET",
                                         target + join + "expected_dataset=user&expected_database_epoch=" + epoch());
    }
    // Expected version 0 without an id creates a category; version n with an id edits head n and
    // appends n+1. An empty id is left out of the body instead of being sent as a blank string.
    // The bounds are json so that tests can pass null, a float or a boolean.
    HttpReply save(const std::string& name, const std::string& field, json lower, json upper, int64_t expected,
                   const std::string& id = "") {
        json body = {{"name", name},         {"unit", "percent_of_preaction_pot"},
                     {"field", field},       {"lower_bps", lower},
                     {"upper_bps", upper},   {"schema_version", 1},
                     {"expected_version", expected}};
        if (!id.empty()) body["id"] = id;
        return post("/api/sizing-categories", body);
    }
    // Counts revisions, not categories: superseded ones and deletions are included. COUNT(*)
    // yields a row even for an empty table, so the result can be dereferenced.
    int64_t rows() {
        std::lock_guard guard(store().lock);
        return *store().db->query_int64("SELECT COUNT(*) FROM sizing_category_revisions");
    }

    qm::testing::RunningBackend backend;
};

// A reply without a category makes at throw, so an unexpected refusal stops the test here and does
// not travel on as a null value.
json category(const HttpReply& reply) { return json::parse(reply.body).at("category"); }

TEST_F(SizingRoutes, RevisionsAppendWithOptimisticVersionsAndNamesUniquePerField) {
    const HttpReply created = save("Small", "bet_pot_percent", 0, 3300, 0);
    ASSERT_EQ(created.status, 200) << created.body;
    const json small = category(created);
    EXPECT_EQ(small["version"], 1);
    EXPECT_EQ(small["deleted"], false);
    const std::string id = small["id"];
    // 37 characters are the five of "size_" plus 32 lowercase hexadecimal digits.
    ASSERT_EQ(id.size(), 37u);
    EXPECT_EQ(id.substr(0, 5), "size_");
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 5), std::string::npos);
    // The hash covers the record without its own hash field, so that field has to go before the
    // value can be recomputed.
    json hashed = small;
    hashed.erase("record_hash");
    EXPECT_EQ(small["record_hash"], qm::hud_manifest::canonical_hash(hashed));
    const json envelope = json::parse(created.body);
    EXPECT_EQ(envelope["schema_version"], 1);
    EXPECT_EQ(envelope["sizing_categories_version"], 1);
    EXPECT_EQ(envelope["dataset"], "user");
    EXPECT_EQ(envelope["database_epoch"], epoch());

    // The same id as new again: the head comes back so the client can reload.
    const HttpReply again = save("Small", "bet_pot_percent", 0, 3300, 0, id);
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.error(), "Sizing category changed or was deleted. Your draft is preserved; reload the current revision.");
    EXPECT_EQ(json::parse(again.body)["current"], small);

    const char* taken = "This name is already used for that sizing field. Choose another name.";
    // Names are compared without regard to case, but only within one field: "small" clashes with
    // "Small" under bet_pot_percent and is free under call_pot_percent.
    EXPECT_EQ(save("small", "bet_pot_percent", 0, 2500, 0).error(), taken);
    EXPECT_EQ(save("small", "call_pot_percent", 0, 2500, 0).status, 200);
    const HttpReply strasse = save("Straße", "bet_pot_percent", 5000, nullptr, 0);
    ASSERT_EQ(strasse.status, 200) << strasse.body;
    // Full case folding turns ß into ss, so both spellings meet as "strasse". Plain lowercasing
    // would keep them apart and let the second one in.
    EXPECT_EQ(save("STRASSE", "bet_pot_percent", 6000, nullptr, 0).error(), taken);

    // A stale delete answers the newer head; the current one deletes.
    const HttpReply edited = save("Small", "bet_pot_percent", 0, 3000, 1, id);
    ASSERT_EQ(edited.status, 200) << edited.body;
    // The edit moved the head from version 1 to 2, so a delete that still names 1 is out of date.
    const HttpReply stale = post("/api/sizing-categories/delete", {{"id", id}, {"expected_version", 1}});
    EXPECT_EQ(stale.status, 409);
    EXPECT_EQ(json::parse(stale.body)["current"], category(edited));
    const HttpReply deleted = post("/api/sizing-categories/delete", {{"id", id}, {"expected_version", 2}});
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    // A deletion is a further revision, version 3 here. It keeps the last bounds, 3000 from the
    // edit and not 3300, and the creation time of the first revision.
    EXPECT_EQ(category(deleted)["deleted"], true);
    EXPECT_EQ(category(deleted)["upper_bps"], 3000);
    EXPECT_EQ(category(deleted)["created_at"], small["created_at"]);
    // The deletion has released the name, so a new category can take it under a new id.
    EXPECT_EQ(save("small", "bet_pot_percent", 0, 2500, 0).status, 200);
    EXPECT_EQ(save("Small", "bet_pot_percent", 0, 3300, 3, id).status, 409);

    // Every revision stays readable; the list holds only active heads.
    const HttpReply first = get("/api/sizing-categories/revision?id=" + id + "&version=1");
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(category(first), small);
    // Version 9 was not written, and the answer offers the head instead, which here is the
    // deletion itself.
    const HttpReply missing = get("/api/sizing-categories/revision?id=" + id + "&version=9");
    EXPECT_EQ(missing.status, 409);
    EXPECT_EQ(missing.error(), "Sizing category revision is unavailable.");
    EXPECT_EQ(json::parse(missing.body)["current"], category(deleted));
    const json page = json::parse(get("/api/sizing-categories?field=bet_pot_percent").body);
    // The two are the new "small" and "Straße"; the deleted category and the one under
    // call_pot_percent are left out.
    EXPECT_EQ(page["total"], 2);
    ASSERT_EQ(page["categories"].size(), 2u);
    EXPECT_EQ(page["categories"][0]["name"], "small");  // name keys in binary order: "small" < "straße"
    EXPECT_EQ(page["categories"][1]["name"], "Straße");
    const json limited = json::parse(get("/api/sizing-categories?limit=5&offset=1").body);
    // Without a field filter the call_pot_percent category counts too, making three. The total
    // ignores paging: offset 1 leaves two entries on the page while the total stays at 3.
    EXPECT_EQ(limited["total"], 3);
    EXPECT_EQ(limited["limit"], 5);
    EXPECT_EQ(limited["categories"].size(), 2u);
}

TEST_F(SizingRoutes, MalformedRequestsAreRefusedAndStoreNothing) {
    const std::string sixty_one(61, 'a');
    // The second name is 1 + 58 + 2 = 61 characters and is refused although it would fit once
    // trimmed, so length is measured before trimming. The third shows that the ideographic and
    // no-break spaces count as blank. Among the bounds, equal ones are refused because the upper
    // must lie above the lower, and 2500.0 and true are refused for their JSON type, whatever
    // their numeric value.
    const struct {
        json name;
        json lower;
        json upper;
        const char* message;
    } saves[] = {
        {sixty_one, 0, nullptr, "Sizing category name requires plain Unicode text up to 60 characters"},
        {" " + std::string(58, 'a') + "  ", 0, nullptr, "Sizing category name requires plain Unicode text up to 60 characters"},
        {"\u3000 \u00a0", 0, nullptr, "Sizing category name must not be empty"},
        {"Tab\there", 0, nullptr, "Sizing category name requires plain Unicode text up to 60 characters"},
        {"Equal", 2500, 2500, "Upper bound requires a bounded whole number"},
        {"Huge", 1000000001, nullptr, "Lower bound requires a bounded whole number"},
        {"Float", 2500.0, nullptr, "Lower bound requires a bounded whole number"},
        {"Flag", true, nullptr, "Lower bound requires a bounded whole number"},
    };
    for (const auto& c : saves) {
        const HttpReply reply = save(c.name, "bet_pot_percent", c.lower, c.upper, 0);
        EXPECT_EQ(reply.status, 400) << c.name;
        EXPECT_EQ(reply.error(), c.message) << c.name;
    }
    // The expected version is absent here. The context that post adds does not count towards the
    // exact fields a delete needs.
    const HttpReply extra = post("/api/sizing-categories/delete", {{"id", "size_" + std::string(32, 'a')}});
    EXPECT_EQ(extra.error(), "Delete requires exact category id and expected revision");
    EXPECT_EQ(post("/api/sizing-categories", {{"name", "x"}}).error(),
              "Save requires the complete versioned sizing category");
    // This delete has its required fields, so the one unknown control is the sole reason for the
    // refusal, and the message names it.
    json watch = {{"id", "size_" + std::string(32, 'a')}, {"expected_version", 1}, {"expected_watch_epoch", epoch()}};
    EXPECT_EQ(post("/api/sizing-categories/delete", watch).error(),
              "Unknown sizing category control: expected_watch_epoch");
    EXPECT_EQ(rows(), 0);

    // 0 and 101 lie just outside the range. "05" has the numeric value 5, which is accepted below,
    // so the spelling is checked as well as the number.
    for (const char* limit : {"0", "101", "05", "-1", "x"}) {
        const HttpReply reply = get(std::string("/api/sizing-categories?limit=") + limit);
        EXPECT_EQ(reply.status, 400) << limit;
        EXPECT_EQ(reply.error(), "Category page size requires a bounded whole number") << limit;
    }
    EXPECT_EQ(get("/api/sizing-categories?limit=5").status, 200);
    EXPECT_EQ(get("/api/sizing-categories?scope=all").error(), "Unknown sizing category list controls");
    EXPECT_EQ(get("/api/sizing-categories?field=raise_pot_percent").error(), "Unknown sizing percentage field");
}

TEST_F(SizingRoutes, ExpansionVerifiesTheExactRevisionAndWritesNothing) {
    const json first = category(save("Third", "bet_pot_percent", 2500, nullptr, 0));
    const std::string id = first["id"];
    const json second = category(save("Third", "bet_pot_percent", 0, 7500, 1, id));
    // Both markers are read after the two saves, so a later difference could only come from the
    // expansions.
    const std::string before = store().read_revision();
    const int64_t written = rows();

    const HttpReply old = post("/api/sizing-categories/expand",
                               {{"id", id}, {"version", 1}, {"expected_record_hash", first["record_hash"]}});
    ASSERT_EQ(old.status, 200) << old.body;
    // Basis points become percent, 2500 / 100 = 25.0, and a null upper bound adds no second term.
    EXPECT_EQ(json::parse(old.body)["predicate"],
              json::parse(R"({"all":[{"field":"bet_pot_percent","op":"gte","value":25.0}]})"));
    // Version 1 is no longer the head, yet it still expands with its own bounds when its own hash
    // is sent.
    EXPECT_EQ(category(old), first);
    const HttpReply current = post("/api/sizing-categories/expand",
                                   {{"id", id}, {"version", 2}, {"expected_record_hash", second["record_hash"]}});
    // A lower bound of 0 still produces a term. The upper bound 7500 becomes "lt" 75.0, so the
    // range is half-open and exactly 75 percent falls outside it.
    EXPECT_EQ(json::parse(current.body)["predicate"],
              json::parse(R"({"all":[{"field":"bet_pot_percent","op":"gte","value":0.0},
                                     {"field":"bet_pot_percent","op":"lt","value":75.0}]})"));
    EXPECT_EQ(store().read_revision(), before);
    EXPECT_EQ(rows(), written);

    const char* unverified = "The selected sizing revision could not be verified. Your statistic draft is preserved.";
    // The hash belongs to version 2 but is sent with version 1. Each is genuine, but the pair does
    // not match, and the conflict returns the head.
    const HttpReply wrong_hash = post("/api/sizing-categories/expand",
                                      {{"id", id}, {"version", 1}, {"expected_record_hash", second["record_hash"]}});
    EXPECT_EQ(wrong_hash.error(), unverified);
    EXPECT_EQ(json::parse(wrong_hash.body)["current"], second);
    const json gone = category(post("/api/sizing-categories/delete", {{"id", id}, {"expected_version", 2}}));
    // The deletion does move the read revision, which shows that the equality checked above would
    // have noticed a write.
    EXPECT_NE(store().read_revision(), before);
    // Version and hash both match the deletion's own revision, so the refusal is due to the
    // category being deleted.
    const HttpReply deleting = post("/api/sizing-categories/expand",
                                    {{"id", id}, {"version", 3}, {"expected_record_hash", gone["record_hash"]}});
    EXPECT_EQ(deleting.status, 409);
    EXPECT_EQ(deleting.error(), unverified);
    // A version sent as text is a malformed request and gets 400, not the 409 of a conflict.
    EXPECT_EQ(post("/api/sizing-categories/expand", {{"id", id}, {"version", "1"}, {"expected_record_hash", first["record_hash"]}})
                  .status,
              400);
}

TEST_F(SizingRoutes, LimitsCountActiveCategoriesAndNeverLockTheLibrary) {
    std::vector<std::string> ids;
    // Creating 200 categories reaches the active limit exactly; the next one is the first to be
    // refused.
    for (int i = 0; i < 200; ++i) {
        const HttpReply reply = save("Range " + std::to_string(i), "call_pot_percent", i, nullptr, 0);
        ASSERT_EQ(reply.status, 200) << reply.body;
        ids.push_back(category(reply)["id"]);
    }
    const HttpReply full = save("One more", "call_pot_percent", 0, nullptr, 0);
    EXPECT_EQ(full.status, 409);
    EXPECT_EQ(full.error(),
              "The library already has 200 active sizing categories. Remove an unused category first.");
    // The refused category is new and has no stored head, so there is nothing for the client to
    // reload.
    EXPECT_TRUE(json::parse(full.body)["current"].is_null());
    EXPECT_EQ(rows(), 200);

    // Fill the library to 10,000 rows of active categories: 49 more
    // revisions behind each of the 200 heads.
    {
        // The rows are written by SQL under the store lock, which avoids 9,800 edits over HTTP. A
        // single transaction spans all the steps, so they are committed together.
        std::lock_guard guard(store().lock);
        auto& db = *store().db;
        db.exec("BEGIN");
        // Selecting only version 1 keeps the source at 200 rows while the table grows; each run
        // adds one later version for every category.
        auto insert = db.prepare(
            "INSERT INTO sizing_category_revisions SELECT id, version+?1, name, name_key, field, unit, lower_bps,"
            " upper_bps, 0, created_at, updated_at FROM sizing_category_revisions WHERE version=1");
        // Steps 1 to 49 write versions 2 to 50, so 200 + 49 × 200 = 10,000 rows and each head is
        // at 50. The statement is reset before each bind because SQLite does not allow binding to
        // one that has been stepped and not reset.
        for (int step = 1; step <= 49; ++step) insert.reset().bind(1, step).run();
        db.exec("COMMIT");
    }
    ASSERT_EQ(rows(), 10000);
    // Version 50 is the correct head, so the revision limit is what refuses this edit.
    const HttpReply edit = save("Range 0", "call_pot_percent", 1, nullptr, 50, ids[0]);
    EXPECT_EQ(edit.status, 409);
    EXPECT_EQ(edit.error(), "Sizing library revision limit reached; preserve the database.");
    EXPECT_EQ(rows(), 10000);
    // A delete always fits, and frees its category's rows for a new one.
    const HttpReply removed = post("/api/sizing-categories/delete", {{"id", ids[0]}, {"expected_version", 50}});
    ASSERT_EQ(removed.status, 200) << removed.body;
    EXPECT_EQ(save("Fresh", "call_pot_percent", 0, nullptr, 0).status, 200);
    // The deletion adds a row and the new category another, 10,000 + 2. The table itself may
    // therefore pass 10,000, because the revisions of a deleted category stay stored but no longer
    // count towards the limit.
    EXPECT_EQ(rows(), 10002);
}

TEST_F(SizingRoutes, ContextAndRestoreRefusalsAreSizingConflicts) {
    const std::string stale = std::string(32, '0');
    // The request is built by hand because the get helper would append the current epoch.
    const HttpReply read = qm::testing::http_request(
        backend.port(), "GET", "/api/sizing-categories?expected_dataset=user&expected_database_epoch=" + stale);
    EXPECT_EQ(read.status, 409);
    // The key is checked first because operator[] on a mutable json inserts null for an absent
    // key, so the next check alone would pass without it.
    EXPECT_TRUE(json::parse(read.body).contains("current"));
    EXPECT_TRUE(json::parse(read.body)["current"].is_null());
    json body = {{"id", "size_" + std::string(32, 'a')}, {"expected_version", 1}, {"expected_dataset", "user"},
                 {"expected_database_epoch", stale}};
    const HttpReply write = backend.post_json("/api/sizing-categories/delete", body);
    EXPECT_EQ(write.status, 409);
    EXPECT_TRUE(json::parse(write.body)["current"].is_null());
    // A missing epoch is a malformed request and gets 400, while a well-formed but outdated one is
    // a conflict.
    body.erase("expected_database_epoch");
    EXPECT_EQ(backend.post_json("/api/sizing-categories/delete", body).status, 400);
    EXPECT_EQ(rows(), 0);
}

TEST(SizingRoads, RestoreAndBusyDatabaseRefuseWithoutWriting) {
    qm::testing::RouteApp app;
    qm::store::Store& store = app.store();
    const json context = {{"expected_dataset", "user"}, {"expected_database_epoch", store.database_epoch}};
    json body = {{"name", "Big"},       {"unit", "percent_of_preaction_pot"}, {"field", "bet_pot_percent"},
                 {"lower_bps", 7500},   {"upper_bps", nullptr},               {"schema_version", 1},
                 {"expected_version", 0}};
    body.update(context);
    const char* restoring = "The database is being restored. Your sizing draft is preserved; reload when it finishes.";
    app.restoring_flag = true;
    // The same save body goes to all three paths, though it does not have the shape of a delete or
    // an expansion. Getting the restore message each time shows that the restore check comes
    // before the body is examined.
    for (const char* path : {"/api/sizing-categories", "/api/sizing-categories/delete", "/api/sizing-categories/expand"}) {
        EXPECT_EQ(qm::testing::error_text([&] { qm::server::post_api(app, path, body); }), restoring) << path;
    }
    EXPECT_EQ(qm::testing::error_text([&] { qm::server::get_api(app, "/api/sizing-categories", context); }), restoring);
    app.restoring_flag = false;

    // Another connection holds the write lock.
    qm::core::Connection other(store.path);
    // BEGIN IMMEDIATE reserves the write lock at once, without needing a write, so the store's own
    // write finds the database busy.
    other.exec("BEGIN IMMEDIATE");
    {
        // The short timeout lets the blocked write give up after about 20 milliseconds. The guard
        // has its own scope so that the store lock is free again before the route is called.
        std::lock_guard guard(store.lock);
        store.db->busy_timeout(20);
    }
    // Only the conflict type is caught. A raw database error would escape and fail the test, so
    // this also checks that the busy state is translated for the client.
    try {
        qm::server::post_api(app, "/api/sizing-categories", body);
        ADD_FAILURE() << "a locked database accepted the write";
    } catch (const qm::sizing_categories::SizingCategoryConflict& conflict) {
        EXPECT_STREQ(conflict.what(),
                     "Sizing categories changed or are busy. Your draft is preserved; reload before saving.");
        EXPECT_TRUE(conflict.current().is_null());
    }
    other.exec("ROLLBACK");
    std::lock_guard guard(store.lock);
    // The failed save must not leave a transaction open on the store's connection, or later
    // statements would run inside it.
    EXPECT_FALSE(store.db->in_transaction());
    EXPECT_EQ(store.db->query_int64("SELECT COUNT(*) FROM sizing_category_revisions"), 0);
}

TEST(SizingRoads, TheStoreChecksTheContextOfEveryRead) {
    qm::testing::RouteApp app;
    qm::store::Store& store = app.store();
    // Calls the store without going through the routes, so a refusal here comes from the store's
    // own check. error_text gives "(no error)" when nothing is thrown.
    const auto read = [&](json epoch) {
        return qm::testing::error_text([&] {
            store.sizing_categories("/api/sizing-categories",
                                    {{"expected_dataset", "user"}, {"expected_database_epoch", epoch}});
        });
    };
    EXPECT_EQ(read(store.database_epoch), "(no error)");
    // An epoch of the wrong form is refused with a plain message; the well-formed but outdated one
    // below raises the conflict type instead.
    EXPECT_EQ(read("ABC"), "HUD requests require the current database epoch");
    try {
        store.sizing_categories("/api/sizing-categories",
                                {{"expected_dataset", "user"}, {"expected_database_epoch", std::string(32, 'f')}});
        ADD_FAILURE() << "a stale epoch was accepted";
    } catch (const qm::sizing_categories::SizingCategoryConflict& conflict) {
        EXPECT_STREQ(conflict.what(), "The HUD database changed. Select the table and admit its configuration again.");
    }
}

}  // namespace
