// The note library through a running backend: every route once, the
// request bounds, the closed delete controls, the revision a save advances,
// and the refusal of writes while a restore runs.

#include <gtest/gtest.h>

#include <mutex>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/service/server_routes.hpp"
#include "notes/note_hud_fixture.hpp"
#include "notes/note_research_fixture.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "support/opponent_group_captures.hpp"
#include "service/bootstrap_fixture.hpp"
#include "service/route_application.hpp"
#include "support/error_text.hpp"
#include "support/stars_hands.hpp"

using nlohmann::json;
using qm::testing::HttpReply;

namespace {

// Runs the note library's routes against a live backend and compares each answer with the state of
// the store behind it. SetUp starts the backend and waits for it to be ready. Most requests then
// go through post and get, while store() reaches the user store of that same process, so a test
// can seed data or watch the revision directly. Refusals that depend on exact bytes or on a wrong
// epoch spell out the dataset and epoch in the body instead. The last two tests start no server:
// they call post_api and get_api on a RouteApp, which lets them steer the restoring answer and
// look at the reply data itself.
class NoteLibraryRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        backend.start();
        // A fatal failure here makes GoogleTest skip the test body, so no test runs against a
        // backend that never became ready.
        ASSERT_TRUE(backend.wait_for_state("ready"));
    }

    // This is the store the backend itself is using, not a second connection to its file, so work
    // on its database belongs under the store's lock.
    qm::store::Store& store() { return backend.bootstrap->app()->store_of("user"); }
    std::string epoch() { return store().database_epoch; }
    // Takes the store's lock for the read because the backend can be using the store at the same
    // moment. Callers only compare the returned text for equal or different; they draw no order
    // from it.
    std::string read_revision() {
        std::lock_guard guard(store().lock);
        return store().read_revision();
    }
    HttpReply post(const std::string& path, const json& body) { return backend.post_in_context(path, body); }
    HttpReply get(const std::string& target) { return backend.get_in_context(target); }

    qm::testing::RunningBackend backend;
};

// The draft save and its discard both send this owner id, so they act for the same editor.
const std::string EDITOR(32, 'e');

}  // namespace

// The steps form one chain: the import supplies the hand, the attachment read supplies the digest
// the entry cites, and the saved ids and versions feed the deletes near the end. Reordering them
// breaks the row ids, totals and versions expected later.
TEST_F(NoteLibraryRoutes, EveryRouteOnce) {
    const HttpReply imported = post("/api/import", {{"text", qm::testing::stars_fold_hand("88001")}});
    ASSERT_EQ(imported.status, 200) << imported.body;
    // Row id 1 relies on the import above having stored the first hand of this database.
    const HttpReply attachment = get("/api/note-library/attachment?room=PokerStars&player=p1&hand_row_id=1");
    ASSERT_EQ(attachment.status, 200) << attachment.body;
    const json cited = json::parse(attachment.body);
    EXPECT_EQ(cited["attachment"]["hand_id"], "88001");
    EXPECT_EQ(cited["database_epoch"], epoch());

    // Taken after the import, so that the entry save alone has to account for the changed revision
    // below.
    const std::string before = read_revision();
    // The body is empty, so this note consists of its attachment alone. Version 0 stands for an
    // entry not saved before; the saved one is then deleted as version 1. The digest is handed
    // back exactly as the attachment read gave it.
    const HttpReply saved = post("/api/note-library/entries",
                                 {{"room", "PokerStars"}, {"player", "p1"}, {"body", ""}, {"version", 0},
                                  {"attachments", {{{"hand_row_id", 1}, {"digest", cited["attachment"]["digest"]}}}}});
    ASSERT_EQ(saved.status, 200) << saved.body;
    const json entry = json::parse(saved.body)["entry"];
    EXPECT_EQ(entry["attachments"][0]["available"], true);
    EXPECT_EQ(json::parse(saved.body)["database_epoch"], epoch());
    const std::string after_entry = read_revision();
    EXPECT_NE(after_entry, before);

    // Revision 0 creates the draft, and the discard further down names revision 1.
    const HttpReply draft = post("/api/note-library/drafts",
                                 {{"id", std::string(32, 'd')}, {"owner_id", EDITOR}, {"revision", 0},
                                  {"payload", {{"id", std::string(32, '1')}, {"room", "PokerStars"}, {"player", "p1"},
                                               {"body", "half written"}, {"version", 0}}}});
    ASSERT_EQ(draft.status, 200) << draft.body;
    // Saving a draft must leave the read revision where the entry save put it, since a
    // half-written text changes nothing that readers of saved notes see.
    EXPECT_EQ(read_revision(), after_entry);

    const HttpReply templ = post("/api/note-library/templates", {{"name", "Opener"}, {"body", "Opens {x}"}, {"version", 0}});
    ASSERT_EQ(templ.status, 200) << templ.body;
    const json stored_template = json::parse(templ.body)["template"];

    // The total of 1 also shows that the draft saved above is not listed as an entry.
    const HttpReply entries = get("/api/note-library/entries?room=PokerStars&player=p1&include_general=1&limit=5&offset=0");
    ASSERT_EQ(entries.status, 200) << entries.body;
    EXPECT_EQ(json::parse(entries.body)["total"], 1);
    EXPECT_EQ(json::parse(entries.body)["database_epoch"], epoch());
    EXPECT_EQ(json::parse(get("/api/note-library/templates?q=Open").body)["total"], 1);
    EXPECT_EQ(json::parse(get("/api/note-library/drafts?room=PokerStars&player=p1").body)["total"], 1);

    const json query = {{"room", "PokerStars"}, {"player", "p1"}, {"statistic", nullptr}, {"schema_version", 1}};
    const HttpReply queried = post("/api/note-library/entries/query", query);
    ASSERT_EQ(queried.status, 200) << queried.body;
    // The query answer leaves the epoch out, whereas the GET listing above carries it.
    EXPECT_FALSE(json::parse(queried.body).contains("database_epoch"));
    // The answer is the size the page measured: members in their documented order.
    EXPECT_EQ(queried.json().begin().key(), "schema_version");
    // The drafts question has no statistic member at all, so it is removed rather than sent as
    // null.
    json drafts_query = query;
    drafts_query.erase("statistic");
    EXPECT_EQ(json::parse(post("/api/note-library/drafts/query", drafts_query).body)["total"], 1);
    // The query path answers only POST; a GET must get 405 and not fall through to the entries
    // listing.
    EXPECT_EQ(qm::testing::http_request(backend.port(), "GET", "/api/note-library/entries/query").status, 405);

    // A discard is held to the same rule as a draft save: the read revision before and after must
    // be equal.
    const std::string before_discard = read_revision();
    const HttpReply discarded = post("/api/note-library/drafts/delete",
                                     {{"id", std::string(32, 'd')}, {"owner_id", EDITOR}, {"revision", 1}});
    ASSERT_EQ(discarded.status, 200) << discarded.body;
    EXPECT_EQ(read_revision(), before_discard);
    EXPECT_EQ(post("/api/note-library/templates/delete", {{"id", stored_template["id"]}, {"version", 1}}).status, 200);
    const HttpReply deleted = post("/api/note-library/entries/delete",
                                   {{"id", entry["id"]}, {"room", "PokerStars"}, {"player", "p1"}, {"version", 1}});
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    // The delete names version 1 and answers 2, so a deletion counts as a version step of its own.
    EXPECT_EQ(json::parse(deleted.body)["version"], 2);

    // The POST attachment serves only questions the GET transport cannot
    // carry; the root-depth context is one closed question.
    const json statistic = {{"id", "vpip"},
                            {"version", 1},
                            {"definition_hash", std::string(64, 'a')},
                            {"filters", {{"room", "PokerStars"}, {"player", "p1"}}}};
    const json attach = {{"room", "PokerStars"}, {"player", "p1"}, {"hand_row_id", 1}, {"statistic", statistic}};
    // The same question is sent twice, first with the statistic as JSON text, the form the GET
    // route takes, and then as an object. The text form fails the check of the closed shape. The
    // object form passes that check and is refused later, because it names neither a historical
    // note nor a contextual statistic, hence the two different messages.
    json as_text = attach;
    as_text["statistic"] = statistic.dump();
    const HttpReply text = post("/api/note-library/attachment", as_text);
    EXPECT_EQ(text.status, 400);
    EXPECT_EQ(text.error(), "Note 9 attachments require the closed exact note account, hand, statistic and database context");
    const HttpReply historical = post("/api/note-library/attachment", attach);
    EXPECT_EQ(historical.status, 400);
    EXPECT_EQ(historical.error(), "Attachment POST requires an explicit historical note or immutable contextual statistic");
    // The added limit is the member that breaks the closed shape here.
    const HttpReply extra = post("/api/note-library/root-depth-context",
                                 {{"room", "PokerStars"}, {"player", "p1"}, {"statistic", statistic},
                                  {"schema_version", 1}, {"limit", 1}});
    EXPECT_EQ(extra.status, 400);
    EXPECT_EQ(extra.error(), "Root-depth note context requires its closed schema 1 account and question");
}

TEST_F(NoteLibraryRoutes, ACapturedGroupReadIsBoundedByItsCanonicalSize) {
    // Filled under the lock but declared outside it, so the lock is released before any request
    // goes out. Holding it across the request could leave the route waiting for this thread while
    // this thread waits for the reply.
    std::string hash;
    {
        // The maintenance worker writes on this connection too.
        std::lock_guard guard(store().lock);
        store().analytics->save_definition(qm::testing::raise_statistic("raises", false));
        // Hashes the definition as read back from the store, version 1 being the one just saved,
        // so the hash describes what the route will find.
        hash = qm::hud_manifest::canonical_hash(store().analytics->definition("raises", 1));
    }
    const json statistic = {
        {"id", "raises"},
        {"version", 1},
        {"definition_hash", hash},
        {"filters", {{"room", "PokerStars"}, {"player", "p1"}}},
        {"research",
         qm::testing::selection9(qm::testing::opening_raiser_line(qm::testing::capture("regs", {{"PokerStars", "p2"}})))}};
    json read = {{"room", "PokerStars"}, {"player", "p1"}, {"body", "x"}, {"version", 0}, {"statistic", statistic},
                 {"expected_dataset", "user"}, {"expected_database_epoch", epoch()}};
    // Exponent numbers are short as sent and long written canonically: the
    // body passes the HTTP bound and fails the canonical one.
    std::string numbers;
    // Each number takes 4 bytes with its comma, so 200000 of them take 799999 bytes as sent.
    // Written out as 1000000000 they need at least 11 bytes each, 2199999 in total, which is over
    // the limit of 2097152.
    for (int i = 0; i < 200000; ++i) numbers += i ? ",1e9" : "1e9";
    std::string text = read.dump();
    // Spliced in as text just before the closing brace, because going through a json value and
    // dump() would rewrite the exponents. The leading comma is right only because the object
    // already has members.
    text.insert(text.size() - 1, ",\"attachments\":[" + numbers + "]");
    ASSERT_LT(text.size(), 2097152u);
    // Sent as a raw request so that the spliced bytes reach the server unchanged.
    const HttpReply bounded = qm::testing::http_request(backend.port(), "POST", "/api/note-library/entries",
                                                         {{"Content-Type", "application/json"}}, text);
    EXPECT_EQ(bounded.status, 400);
    EXPECT_EQ(bounded.error(), "Opponent note request exceeds 2097152 UTF-8 bytes");
}

TEST_F(NoteLibraryRoutes, RefusalsOverHttp) {
    // A write body one byte over 2 MiB reaches the route's own bound.
    json big = {{"room", "PokerStars"}, {"player", "p1"}, {"version", 0}, {"expected_dataset", "user"},
                {"expected_database_epoch", epoch()}};
    big["body"] = "";
    // Measured with an empty body, so each x then adds exactly one byte and the whole request
    // comes to 2097153 bytes. The body has to stay free of characters that JSON escapes for this
    // sum to hold.
    const std::size_t base = big.dump().size();
    big["body"] = std::string(2097153 - base, 'x');
    ASSERT_EQ(big.dump().size(), 2097153u);
    const HttpReply oversized = backend.post_json("/api/note-library/entries", big);
    EXPECT_EQ(oversized.status, 400);
    EXPECT_EQ(oversized.error(), "Note requests exceed 2 MiB");

    // The id, account and version are well formed; the extra body member alone makes the delete
    // fail.
    const HttpReply with_body = post("/api/note-library/entries/delete", {{"id", std::string(32, '1')}, {"room", "PokerStars"},
                                                                          {"player", "p1"}, {"version", 1}, {"body", "x"}});
    EXPECT_EQ(with_body.status, 400);
    EXPECT_EQ(with_body.error(), "Delete requires the exact captured revision controls");

    // Both rooms have the same value, and the repeat is refused all the same.
    const HttpReply repeated =
        get("/api/note-library/entries?room=PokerStars&room=PokerStars&player=p1");
    EXPECT_EQ(repeated.status, 400);
    EXPECT_EQ(repeated.error(), "Report controls must occur exactly once: room");
    // The statistic decodes to {"id":1,"id":2}. An ordinary parse would quietly keep one of the
    // two ids, so the duplicate has to be noticed while the text is being read.
    const HttpReply duplicate =
        get("/api/note-library/entries?room=PokerStars&player=p1&statistic=%7B%22id%22%3A1%2C%22id%22%3A2%7D");
    EXPECT_EQ(duplicate.status, 400);
    EXPECT_EQ(duplicate.error(), "Source JSON contains duplicate fields: id");

    // An epoch other than that of the open database is a conflict, 409, and not a malformed
    // request, 400.
    const HttpReply stale = backend.post_json("/api/note-library/entries",
                                              {{"room", "PokerStars"}, {"player", "p1"}, {"body", "x"}, {"version", 0},
                                               {"expected_dataset", "user"}, {"expected_database_epoch", std::string(32, '0')}});
    EXPECT_EQ(stale.status, 409);
    // No entry with this id was ever saved, and the delete reports that as a conflict too.
    const HttpReply conflict = post("/api/note-library/entries/delete", {{"id", std::string(32, '1')}, {"room", "PokerStars"},
                                                                         {"player", "p1"}, {"version", 1}});
    EXPECT_EQ(conflict.status, 409);
    EXPECT_EQ(conflict.error(), "Read changed or was removed; reload before deleting");
}

TEST(NoteLibraryWrites, ARestoreRefusesTheWriteOnBothSidesOfTheSwitchLock) {
    constexpr const char* RESTORING = "A database restore is in progress. Your note draft is preserved.";
    // With `late_restore`, the restore begins once the first check has passed.
    struct App : qm::testing::RouteApp {
        bool late_restore = false;
        int restoring_checks = 0;
        // With late_restore set, the first call counts to 1 and answers false, and the second
        // counts to 2 and answers true. Otherwise the base class answers from restoring_flag.
        bool restoring() override { return late_restore ? ++restoring_checks > 1 : RouteApp::restoring(); }
    } app;
    // Dataset and epoch are written out because post_api is called directly, without the fixture's
    // helpers.
    const json body = {{"room", "PokerStars"}, {"player", "Ann"}, {"body", "x"}, {"version", 0},
                       {"expected_dataset", "user"}, {"expected_database_epoch", app.store().database_epoch}};
    // Turns each outcome into text so that one comparison covers both kind and message.
    // ConflictError is caught ahead of the general handler, which would otherwise report it as
    // "other".
    const auto status_of = [&] {
        try {
            qm::server::post_api(app, "/api/note-library/entries", body);
        } catch (const qm::core::ConflictError& conflict) {
            return std::string("409 ") + conflict.what();
        } catch (const std::exception& error) {
            return std::string("other ") + error.what();
        }
        return std::string("(saved)");
    };
    app.restoring_flag = true;
    EXPECT_EQ(status_of(), std::string("409 ") + RESTORING);

    // A restore that begins after the first check, while the write waits for the switch lock.
    app.restoring_flag = false;
    app.late_restore = true;
    EXPECT_EQ(status_of(), std::string("409 ") + RESTORING);
    // Exactly two checks show that the first one let the write through and the second one stopped
    // it.
    EXPECT_EQ(app.restoring_checks, 2);
    app.late_restore = false;

    app.restoring_flag = false;
    // The same body is saved once neither switch is set, so the refusals above came from the
    // restore alone.
    EXPECT_EQ(status_of(), "(saved)");
}

TEST(NoteLibraryReads, AHudQuestionCarriesItsAdmittedManifestToPublication) {
    qm::testing::RouteApp app;
    qm::store::Store& store = app.store();
    // The table has to be admitted first, because the statistic's context is built from it.
    const json table = qm::testing::admit_club_table(store);
    const json statistic = qm::testing::club_hud_context(store, table);
    // Looks the row id up by hand id instead of assuming an import order. The dereference needs
    // that hand to exist.
    const int64_t annie_hand = *store.db->query_int64("SELECT id FROM hands WHERE hand_id = '2'");
    // Values arrive as they would from a query string, so the row id and the statistic are passed
    // as text.
    const json params = {{"room", "Club"},
                         {"player", "Ann"},
                         {"hand_row_id", std::to_string(annie_hand)},
                         {"statistic", statistic.dump()},
                         {"expected_dataset", "user"},
                         {"expected_database_epoch", store.database_epoch}};
    const auto reply = qm::server::get_api(app, "/api/note-library/attachment", params);
    EXPECT_EQ(reply.data["attachment"]["hand_row_id"], annie_hand);
    // The manifest in the reply must be the one admitted with the table, not merely some manifest.
    EXPECT_EQ(reply.data["hud_manifest"]["manifest_id"], table["hud_manifest"]["manifest_id"]);
    EXPECT_TRUE(reply.data.contains("hud_context_revision"));
    // The parameters kept for publication must not appear in the reply data.
    EXPECT_FALSE(reply.data.contains("_hud_publication_params"));
    EXPECT_EQ(reply.data["database_epoch"], store.database_epoch);

    // The listing of that question is admitted the same way.
    const auto listed = qm::server::get_api(app, "/api/note-library/entries",
                                            {{"room", "Club"}, {"player", "Ann"}, {"statistic", statistic.dump()},
                                             {"expected_dataset", "user"}, {"expected_database_epoch", store.database_epoch}});
    // The question names the player Ann, and the listing answers with the population resolved to
    // the alias id ann.
    EXPECT_EQ(listed.data["statistic"]["population"]["alias_id"], "ann");
    EXPECT_EQ(listed.data["hud_manifest"]["manifest_id"], table["hud_manifest"]["manifest_id"]);
}
