// The statistic definition routes through a running backend.

#include <gtest/gtest.h>

#include <string>

#include "bench/stars_generator.hpp"
#include "service/bootstrap_fixture.hpp"
#include "support/error_text.hpp"
#include "support/recorded_opponents.hpp"

using nlohmann::json;
using qm::testing::HttpReply;

namespace {

// Hash of revision 1 of the built-in "vpip" definition. It is compared with the answers of the
// revision and operand routes and also serves as an anchor's pin, so a change to that definition
// shows up as a failure in these tests.
constexpr const char* VPIP_HASH = "d7fca39ca98589266e14274519e414cfac2e543ced237d9e43538dad122cbb96";

// Each test has its own backend, so counts and revisions start afresh. Code that works on the
// store's connection takes the store's lock in a short scope and lets go of it before the next
// request; a request made while the test held that lock could wait on it for ever.
class DefinitionRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        backend.start();
        ASSERT_TRUE(backend.wait_for_state("ready"));
    }

    HttpReply post(const std::string& path, const json& body) {
        return qm::testing::http_request(backend.port(), "POST", path, {{"Content-Type", "application/json"}},
                                         body.dump());
    }
    HttpReply get(const std::string& target) { return qm::testing::http_request(backend.port(), "GET", target); }

    qm::store::Store& store() { return backend.bootstrap->app()->store_of("user"); }
    std::string epoch() { return store().database_epoch; }
    std::string read_revision() {
        std::lock_guard guard(store().lock);
        return store().read_revision();
    }
    // `extra` is appended as it stands, so it has to bring its own "&". The epoch is read from the
    // store at each call, which keeps the context valid for the backend in use.
    std::string revision_target(const std::string& id, const std::string& version, const std::string& extra = "") {
        return "/api/definitions/revision?id=" + id + "&version=" + version +
               "&expected_dataset=user&expected_database_epoch=" + epoch() + extra;
    }

    // A copy of VPIP under another id. It carries no version, because the save assigns one and
    // answers with 1 for a first revision.
    static json custom(const std::string& id) {
        return {{"id", id},
                {"name", "My VPIP"},
                {"opportunity", {{"field", "vpip_opportunity"}, {"op", "eq"}, {"value", 1}}},
                {"hit", {{"field", "vpip"}, {"op", "eq"}, {"value", 1}}}};
    }

    qm::testing::RunningBackend backend;
};

}  // namespace

TEST_F(DefinitionRoutes, ListingSaveAndExactRevision) {
    const HttpReply listing = get("/api/definitions");
    ASSERT_EQ(listing.status, 200) << listing.body;
    // Nothing has been saved yet, so these 196 are the built-in definitions. A saved one is listed
    // after them, which is why the later check looks at the back of the list.
    EXPECT_EQ(listing.json()["definitions"].size(), 196u);
    EXPECT_EQ(listing.json()["definitions"][0]["id"], "vpip");
    EXPECT_EQ(listing.json()["statistic_expressions_version"], 2);
    EXPECT_EQ(listing.json()["database_epoch"], epoch());

    const std::string before = read_revision();
    const HttpReply saved = post("/api/definitions", custom("my_vpip"));
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(saved.json()["definition"]["version"], 1);
    EXPECT_EQ(saved.json()["definition"]["builtin"], false);
    EXPECT_TRUE(saved.json()["definition"]["updated_at"].is_string());
    EXPECT_EQ(saved.json()["database_epoch"], epoch());
    EXPECT_NE(read_revision(), before);
    EXPECT_EQ(get("/api/definitions").json()["definitions"].back()["id"], "my_vpip");

    const HttpReply exact = get(revision_target("vpip", "1"));
    ASSERT_EQ(exact.status, 200) << exact.body;
    EXPECT_EQ(exact.json()["definition_hash"], VPIP_HASH);
    EXPECT_EQ(exact.json()["definition"]["id"], "vpip");
    EXPECT_EQ(exact.json()["stat_versions_version"], 1);
    EXPECT_EQ(exact.json()["dataset"], "user");
    EXPECT_EQ(exact.json()["database_epoch"], epoch());
    // Read back by its exact revision, the record equals the one the save returned, so the save's
    // answer can stand for the stored definition.
    EXPECT_EQ(get(revision_target("my_vpip", "1")).json()["definition"], saved.json()["definition"]);
    EXPECT_EQ(get(revision_target("three_bet", "4")).error(), "Unknown statistic version");
}

TEST_F(DefinitionRoutes, BuiltInIdentifiersAreNeverStored) {
    const std::string before = read_revision();
    const HttpReply refused = post("/api/definitions", custom("vpip"));
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(refused.error(), "Built-in definitions are immutable; save a copy with a new id");
    // The revision has not moved and the table below is empty, although the listing shows the
    // built-ins: they do not come from this table.
    EXPECT_EQ(read_revision(), before);
    std::lock_guard guard(store().lock);
    EXPECT_EQ(store().db->query_text("SELECT COUNT(*) FROM statistic_definitions").value_or(""), "0");
}

TEST_F(DefinitionRoutes, RevisionRouteHoldsItsControlsAndContext) {
    const std::string fields = "Choose an exact statistic id, version and database context";
    // Three inexact requests: a control that the route does not take, no database context, and no
    // version. They share one message, and a missing version is refused and not replaced with the
    // latest.
    for (const std::string& target :
         {revision_target("vpip", "1", "&scope=hud"), std::string("/api/definitions/revision?id=vpip&version=1"),
          "/api/definitions/revision?id=vpip&expected_dataset=user&expected_database_epoch=" + epoch()}) {
        const HttpReply reply = get(target);
        EXPECT_EQ(reply.status, 400) << target;
        EXPECT_EQ(reply.error(), fields) << target;
    }
    // An epoch in the wrong form is a bad request, 400. One in the right form that belongs to
    // another database is a conflict, 409, as the next request shows.
    const HttpReply malformed =
        get("/api/definitions/revision?id=vpip&version=1&expected_dataset=user&expected_database_epoch=ABC");
    EXPECT_EQ(malformed.status, 400);
    EXPECT_EQ(malformed.error(), "HUD requests require the current database epoch");

    // Makes a well-formed epoch that cannot equal the current one, because the first letter
    // differs: if the current epoch starts with "a" the result is 32 times "b", otherwise it is 32
    // times "a".
    const std::string other(32, epoch()[0] == 'a' ? 'b' : 'a');
    const HttpReply stale = get("/api/definitions/revision?id=vpip&version=1&expected_dataset=user"
                                "&expected_database_epoch=" + other);
    EXPECT_EQ(stale.status, 409);
    EXPECT_EQ(stale.error(), "The HUD database changed. Select the table and admit its configuration again.");
    // The first "user" in the target is the value of `expected_dataset`, so this swaps the dataset
    // alone. The epoch is still right, and the mismatch is a conflict all the same.
    EXPECT_EQ(get(revision_target("vpip", "1").replace(revision_target("vpip", "1").find("user"), 4, "demo")).status,
              409);

    auto& app = *backend.bootstrap->app();
    // The flag is up for a single, otherwise valid request and is lowered before the checks, so
    // the backend is not torn down while marked as restoring.
    app.restoring.set();
    const HttpReply restoring = get(revision_target("vpip", "1"));
    app.restoring.clear();
    EXPECT_EQ(restoring.status, 409);
    EXPECT_EQ(restoring.error(), "The database is being restored. Reopen the statistic version chooser when it finishes.");
}

TEST_F(DefinitionRoutes, StoreFacadeNeedsAnExactRevisionAndOnlySavesAdvance) {
    auto& user = store();
    const std::string message = "Choose a statistic and an explicit definition revision";
    // Version missing, version null, empty id, id missing, and a request that is not a map. The
    // facade needs both parts and does not fall back to some default revision.
    for (const json& request : {json{{"id", "vpip"}}, json{{"id", "vpip"}, {"version", nullptr}},
                                json{{"id", ""}, {"version", 1}}, json{{"version", 1}}, json::array()}) {
        EXPECT_EQ(qm::testing::error_text([&] { user.definition_revision(request); }), message) << request.dump();
    }
    const std::string before = read_revision();
    // The version may arrive as text, as it does in a query string; "2" is read as the number 2.
    EXPECT_EQ(user.definition_revision({{"id", "three_bet"}, {"version", "2"}})["version"], 2);
    EXPECT_EQ(user.definitions().size(), 196u);
    // Reads leave the revision alone, so a reader's pin on it survives them. The save below has to
    // move it.
    EXPECT_EQ(read_revision(), before);
    EXPECT_EQ(user.save_definition(custom("my_vpip"))["version"], 1);
    EXPECT_NE(read_revision(), before);
}

TEST_F(DefinitionRoutes, NewerTransportBodiesAreReadStrictlyAndBounded) {
    // Sends the text as written. A `json` object keeps one value per name, so a body that repeats
    // "name" cannot be built with `post`.
    const auto raw = [&](const std::string& text) {
        return qm::testing::http_request(backend.port(), "POST", "/api/definitions",
                                         {{"Content-Type", "application/json"}}, text);
    };
    // Returns the count as text, or "" if the query gives no row, which then matches neither "0"
    // nor "1".
    const auto stored = [&](const std::string& id) {
        std::lock_guard guard(store().lock);
        return store().db->query_text("SELECT COUNT(*) FROM statistic_definitions WHERE id = '" + id + "'").value_or("");
    };
    const std::string predicates = R"("opportunity": {"field": "vpip_opportunity", "op": "eq", "value": 1},)"
                                   R"( "hit": {"field": "vpip", "op": "eq", "value": 1})";
    const std::string opponent = R"("note": {"schema_version": 6, "opponent_groups": []})";

    // A schema-6 opponent-group object makes the body a newer-transport one.
    const HttpReply strict = raw(R"({"id": "dup", "name": "A", "name": "B", )" + predicates + ", " + opponent + "}");
    EXPECT_EQ(strict.status, 400) << strict.body;
    EXPECT_EQ(strict.error(), "Source JSON contains duplicate fields: name");
    // A refused body must leave no row behind, so the table is checked as well as the answer.
    EXPECT_EQ(stored("dup"), "0");

    // Without it the repeated member keeps its last value.
    const HttpReply lenient = raw(R"({"id": "dup", "name": "A", "name": "B", )" + predicates + "}");
    ASSERT_EQ(lenient.status, 200) << lenient.body;
    EXPECT_EQ(lenient.json()["definition"]["name"], "B");
    EXPECT_EQ(stored("dup"), "1");

    // Fills the body with "x" up to `total` bytes. `total` must be no less than head and tail
    // together, because the subtraction is unsigned and would wrap round to a huge length.
    // `inside_definition` puts the padding under a "definition" member with the opponent-group
    // note beside it, so that the definition itself is large and not merely the request.
    const auto padded = [&](const std::string& id, std::size_t total, bool inside_definition) {
        const std::string head = inside_definition ? R"({"definition": {"id": ")" + id + R"(", "pad": ")"
                                                   : R"({"id": ")" + id + R"(", "pad": ")";
        const std::string tail = inside_definition ? "\"}, " + opponent + "}" : "\", " + opponent + "}";
        return head + std::string(total - head.size() - tail.size(), 'x') + tail;
    };
    // 2 MiB is 2 * 1024 * 1024 = 2097152 bytes, so this body is one byte over. The size is
    // asserted before sending, because a slip in the padding would test some other length.
    const std::string over = padded("big", 2097153, false);
    ASSERT_EQ(over.size(), 2097153u);
    const HttpReply large = raw(over);
    EXPECT_EQ(large.status, 400) << large.body.substr(0, 200);
    EXPECT_EQ(large.error(), "Context 10 authoring requests exceed 2 MiB");
    EXPECT_EQ(stored("big"), "0");

    // 1100000 lies between 1 MiB (1048576) and 2 MiB (2097152): the request limit lets this body
    // through, and the definition limit is the one that answers.
    const HttpReply definition = raw(padded("wide", 1100000, true));
    EXPECT_EQ(definition.status, 400) << definition.body.substr(0, 200);
    EXPECT_EQ(definition.error(), "Context 10 definitions exceed 1 MiB");
    EXPECT_EQ(stored("wide"), "0");

    // An ordinary body of the same size is only bounded by the route's 16 MiB.
    const HttpReply ordinary = raw(R"({"id": "plain", "name": "P", "pad": ")" + std::string(2097153, 'x') + "\", " +
                                   predicates + "}");
    // This rules out the 2 MiB message and leaves the rest of the answer open, since the question
    // is which limit applies to an ordinary body.
    EXPECT_NE(ordinary.error(), "Context 10 authoring requests exceed 2 MiB");
}

TEST_F(DefinitionRoutes, ExpressionLeafMetadataPinsAnExpressionOfExactRevisions) {
    const auto leaf = [&](const std::string& id, const std::string& extra = "") {
        return get("/api/definitions/expression-leaf?id=" + id +
                   "&version=1&expected_dataset=user&expected_database_epoch=" + epoch() + extra);
    };
    const HttpReply vpip = leaf("vpip");
    ASSERT_EQ(vpip.status, 200) << vpip.body;
    EXPECT_EQ(vpip.json()["schema_version"], 1);
    // The operand route reports 1 here while the listing reports 2 under the same name, so the two
    // answers cannot be checked against one shared constant.
    EXPECT_EQ(vpip.json()["statistic_expressions_version"], 1);
    EXPECT_EQ(vpip.json()["reference"]["definition_hash"], VPIP_HASH);
    EXPECT_EQ(vpip.json()["coverage_requirement"], "not_required");
    EXPECT_EQ(vpip.json()["definition"]["id"], "vpip");
    EXPECT_EQ(vpip.json()["dataset"], "user");
    EXPECT_EQ(vpip.json()["database_epoch"], epoch());
    const HttpReply pfr = leaf("pfr");
    ASSERT_EQ(pfr.status, 200) << pfr.body;

    const std::string before = read_revision();
    // The references are passed on just as the operand route returned them, hash included. The
    // left side leaves out `coverage_requirement` and the right side sends it, so both forms of a
    // request are tried.
    const json body = {
        {"id", "vpip_per_raise"},
        {"kind", "expression"},
        {"name", "VPIP hands per raise"},
        {"expression",
         {{"schema_version", 1},
          {"operation", "count_ratio"},
          {"left", {{"reference", vpip.json()["reference"]}, {"metric", "hits"}}},
          {"right",
           {{"reference", pfr.json()["reference"]},
            {"metric", "hits"},
            {"coverage_requirement", pfr.json()["coverage_requirement"]}}}}}};
    const HttpReply saved = post("/api/definitions", body);
    ASSERT_EQ(saved.status, 200) << saved.body;
    const json& definition = saved.json()["definition"];
    EXPECT_EQ(definition["version"], 1);
    // The unit was not sent and is supplied on saving, as is the coverage requirement missing from
    // the left side.
    EXPECT_EQ(definition["unit"], "ratio");
    EXPECT_EQ(definition["expression"]["left"]["coverage_requirement"], "not_required");
    EXPECT_NE(read_revision(), before);
    EXPECT_EQ(get(revision_target("vpip_per_raise", "1")).json()["definition"], definition);
    // The saved expression is itself refused as an operand, so expressions do not nest.
    EXPECT_EQ(leaf("vpip_per_raise").error(), "Expression operands must be ordinary non-expression statistics");

    // The revision route's controls and context.
    const HttpReply extra = leaf("vpip", "&scope=hud");
    EXPECT_EQ(extra.status, 400);
    EXPECT_EQ(extra.error(), "Choose an exact statistic id, version and database context");
    const std::string other(32, epoch()[0] == 'a' ? 'b' : 'a');
    const HttpReply stale =
        get("/api/definitions/expression-leaf?id=vpip&version=1&expected_dataset=user&expected_database_epoch=" + other);
    EXPECT_EQ(stale.status, 409);
    EXPECT_EQ(stale.error(), "The HUD database changed. Select the table and admit its configuration again.");

    // An invalid expression stores nothing.
    json invalid = body;
    invalid["id"] = "broken";
    // Changes the name inside the reference and leaves its hash as it was. A matching hash does
    // not excuse a different name: the reference has to agree with the definition in that field
    // too.
    invalid["expression"]["left"]["reference"]["name"] = "Renamed";
    const std::string unchanged = read_revision();
    const HttpReply refused = post("/api/definitions", invalid);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.error(), "Expression operand reference differs from its immutable definition");
    EXPECT_EQ(read_revision(), unchanged);
    std::lock_guard guard(store().lock);
    EXPECT_EQ(store().db->query_text("SELECT COUNT(*) FROM statistic_definitions WHERE id = 'broken'").value_or(""), "0");
}

TEST_F(DefinitionRoutes, StoreFacadeNeedsOneExactOperandRevisionBeforeTheLock) {
    auto& user = store();
    const std::string message = "Choose one exact ordinary expression operand revision";
    const json context = {{"expected_dataset", "user"}, {"expected_database_epoch", epoch()}};
    // Adds the correct context to a request, so in the rows that use it the refusal is due to the
    // id, the version or the extra member. The array in the last row goes in bare.
    const auto with = [&](json request) {
        request.update(context);
        return request;
    };
    for (const json& request : {with({{"id", "vpip"}}), with({{"id", "vpip"}, {"version", nullptr}}),
                                with({{"id", ""}, {"version", 1}}), with({{"id", "vpip"}, {"version", 1}, {"scope", "hud"}}),
                                json::array()}) {
        EXPECT_EQ(qm::testing::error_text([&] { user.expression_leaf_metadata(request); }), message) << request.dump();
    }
    // The context is checked inside the snapshot, against this dataset.
    EXPECT_EQ(qm::testing::error_text([&] { user.expression_leaf_metadata(with({{"id", "vpip"}, {"version", 1}}), "demo"); }),
              "The HUD database changed. Select the table and admit its configuration again.");
    // A continuation-bet statistic depends on coverage and VPIP does not, so this answer says
    // "required" where the one for VPIP says "not_required".
    const json metadata = user.expression_leaf_metadata(with({{"id", "cbet_draw_1"}, {"version", 1}}));
    EXPECT_EQ(metadata["coverage_requirement"], "required");
    EXPECT_EQ(metadata["dataset"], "user");
    // After the refusals and the successful read no transaction may be left open, because later
    // work on the same connection would run inside it.
    EXPECT_FALSE(user.db->in_transaction());
}

TEST_F(DefinitionRoutes, APriorLinePassesTheStorageFenceBeforeTheContextRefusal) {
    // This body is refused in both states of the storage tried below. Which of the two messages
    // comes back tells how far the request got, and so in which order the checks run.
    json body = custom("after_a_raise");
    const json step = {{"mode", "betting"},      {"actor", "self"},        {"round", 0},
                       {"actions", {"call"}},    {"facing", "positive"},   {"facing_actor", "any"},
                       {"constraints", json::array()}, {"numeric_constraints", nullptr}};
    body["decision_context"] = {{"schema_version", 4},
                                {"prior_line",
                                 {{"schema_version", 1},
                                  {"family", "draw"},
                                  {"bindings", json::array()},
                                  {"steps", {step}},
                                  {"gaps", json::array()},
                                  {"anchor_gap", "later"}}}};
    const std::string before = read_revision();
    // A query without a result gives -1, which no real count can equal.
    const auto stored = [&] {
        std::lock_guard guard(store().lock);
        return store().db->query_int64("SELECT COUNT(*) FROM statistic_definitions").value_or(-1);
    };
    const int64_t rows = stored();

    // Past the fence the record itself is read, and refused: it has no
    // `constraints` member.
    const HttpReply current = post("/api/definitions", body);
    EXPECT_EQ(current.status, 400) << current.body;
    EXPECT_EQ(current.error(), "Unsupported decision context schema or fields");

    {
        std::lock_guard guard(store().lock);
        // Makes the database name a prior-line version that the fence does not accept. The body is
        // the same as before, so the changed message shows that the fence answers before the
        // context is read.
        store().db->exec("UPDATE meta SET value='2' WHERE key='prior_line_version'");
    }
    const HttpReply older = post("/api/definitions", body);
    EXPECT_EQ(older.status, 400) << older.body;
    EXPECT_EQ(older.error(), "Prior lines require the current database format and certified prefix projection");
    {
        std::lock_guard guard(store().lock);
        store().db->exec("UPDATE meta SET value='1' WHERE key='prior_line_version'");
    }
    // Neither refusal may store a definition or move the revision, whichever check it came from.
    EXPECT_EQ(stored(), rows);
    EXPECT_EQ(read_revision(), before);
}

TEST_F(DefinitionRoutes, ADecisionContextIsSavedCleanOrNotAtAll) {
    const auto rows = [&] {
        std::lock_guard guard(store().lock);
        return store().db->query_int64("SELECT COUNT(*) FROM statistic_definitions").value_or(-1);
    };
    // The context carries an empty `selection`, and the saved record must come back without it.
    // The order of `bucket` and `dimension` does not matter, since `json` compares objects by
    // name.
    json body = {{"id", "heads_up_raises"},
                 {"name", "Raises heads-up"},
                 {"source", "decision"},
                 {"opportunity", {{"field", "kind"}, {"op", "ne"}, {"value", "draw"}}},
                 {"hit", {{"field", "kind"}, {"op", "eq"}, {"value", "raise"}}},
                 {"decision_context",
                  {{"schema_version", 2},
                   {"constraints", {{{"bucket", "1 opponent"}, {"dimension", "opponent_count"}}}},
                   {"selection", json::object()}}}};
    const int64_t before = rows();
    const HttpReply saved = post("/api/definitions", body);
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(saved.json()["definition"]["decision_context"],
              json({{"schema_version", 2}, {"constraints", {{{"dimension", "opponent_count"}, {"bucket", "1 opponent"}}}}}));
    EXPECT_EQ(rows(), before + 1);

    // `source` is sent with the request and also picks the base definition that the context is
    // placed in.
    struct Refused {
        const char* what;
        json context;
        std::string source;
        std::string message;
    };
    // Each context breaks a rule that depends on its setting: schema 1 refuses an empty list of
    // constraints, a decision statistic refuses an anchor, and a participant statistic is refused
    // for lacking one.
    const std::vector<Refused> refused = {
        {"schema 1 without conditions", {{"schema_version", 1}, {"constraints", json::array()}}, "decision",
         "Choose up to 9 causal decision-context conditions"},
        {"a decision statistic with an anchor",
         {{"schema_version", 2}, {"constraints", json::array()}, {"selection", {{"decision", "betting"}}},
          {"anchor", {{"base_id", "vpip"}, {"base_version", 1}, {"definition_hash", VPIP_HASH}, {"contract_version", 2}}}},
         "decision", "Individual-decision statistics cannot use participant anchors"},
        {"a player-hand statistic without one", {{"schema_version", 2}, {"constraints", {{{"dimension", "holding"}, {"bucket", "Pair"}}}}},
         "participant", "Participant context requires a certified opportunity anchor"},
    };
    for (const Refused& c : refused) {
        // Starts from a fresh copy for each row, so nothing carries over from the row before. The
        // `custom` body names no source, which is why the source is set afterwards for both kinds.
        // The id can be shared because no row is stored.
        json other = c.source == "decision" ? body : custom("refused_context");
        other["id"] = "refused_context";
        other["source"] = c.source;
        other["decision_context"] = c.context;
        const HttpReply reply = post("/api/definitions", other);
        EXPECT_EQ(reply.status, 400) << c.what << ": " << reply.body;
        EXPECT_EQ(reply.error(), c.message) << c.what;
    }
    EXPECT_EQ(rows(), before + 1);
}

TEST_F(DefinitionRoutes, ASavedContextStatisticIsReadWithItsCoverage) {
    for (const auto& text : stars_bench::pasted_batches(60, 30, 65, 700000)) store().import_text(text, "generated.txt");
    json body = {{"id", "heads_up_raises"},
                 {"name", "Raises heads-up"},
                 {"source", "decision"},
                 {"families", {"draw"}},
                 {"opportunity", {{"field", "kind"}, {"op", "ne"}, {"value", "draw"}}},
                 {"hit", {{"field", "kind"}, {"op", "eq"}, {"value", "raise"}}},
                 {"decision_context",
                  {{"schema_version", 2}, {"constraints", {{{"dimension", "opponent_count"}, {"bucket", "1 opponent"}}}}}}};
    ASSERT_EQ(post("/api/definitions", body).status, 200);

    // Betting decisions whose known research row records exactly one live
    // opponent; the hand of the first betting decision.
    int64_t opportunities = 0, hits = 0, all = 0, first_hand = 0;
    {
        std::lock_guard guard(store().lock);
        // Works out the expected figures from the tables, apart from the route. The left joins
        // keep decisions without research rows, so `all` counts each betting decision in a draw
        // hand. A research header is matched by the hand's digest and by format version 3; one
        // that fails either test is treated as absent.
        auto select = store().db->prepare(
            "SELECT ctx.player,ctx.kind,m.state,r.context,ctx.hand_row_id FROM decision_facts ctx JOIN hands h ON "
            "h.id=ctx.hand_row_id LEFT JOIN stat_research_hands m ON m.hand_row_id=h.id AND m.source_digest=h.digest "
            "AND m.format_version=3 LEFT JOIN stat_research_decisions r ON m.state='known' AND "
            "r.hand_row_id=ctx.hand_row_id AND r.player=ctx.player AND r.event_index=ctx.event_index WHERE "
            "h.family='draw' AND ctx.kind<>'draw' ORDER BY ctx.hand_row_id,ctx.event_index");
        while (select.step()) {
            // Rows come ordered by hand and event, so the first of them names the hand whose
            // research header is removed later.
            if (all++ == 0) first_hand = select.column_int64(4);
            const auto context = select.column_optional_text(3);
            // The context is looked into after the test for its presence, as it can be null. A
            // decision without known evidence is passed over; it is not taken as one without
            // opponents.
            if (select.column_optional_text(2) != "known" || !context ||
                qm::testing::recorded_opponents(*context, select.column_text(0)) != 1) {
                continue;
            }
            ++opportunities;
            hits += select.column_text(1) == "raise" ? 1 : 0;
        }
    }
    ASSERT_GT(opportunities, 0);
    // Together with the check above, this makes the comparison meaningful. With no opportunities
    // it would be 0 against 0, and if the condition dropped nothing, a route that ignored it would
    // give the same count.
    ASSERT_LT(opportunities, all);

    const HttpReply read = get("/api/statistics?id=heads_up_raises");
    ASSERT_EQ(read.status, 200) << read.body;
    const auto ready = read.json();
    EXPECT_EQ(ready["coverage"]["kind"], "decision_context");
    EXPECT_EQ(ready["coverage"]["state"], "ready");
    EXPECT_EQ(ready["opportunities"], opportunities);
    EXPECT_EQ(ready["hits"], hits);
    EXPECT_TRUE(ready["value"].is_number()) << ready["value"];

    // One hand's research rows retired: its anchors are pending again.
    {
        std::lock_guard guard(store().lock);
        // The hand and its decisions stay, so this hand still belongs to the statistic but has
        // lost the evidence for its opponent count.
        store().db->exec("DELETE FROM stat_research_hands WHERE hand_row_id=" + std::to_string(first_hand));
    }
    const HttpReply retired = get("/api/statistics?id=heads_up_raises");
    ASSERT_EQ(retired.status, 200) << retired.body;
    const auto withheld = retired.json();
    EXPECT_EQ(withheld["coverage"]["state"], "calculating");
    // One pending hand withholds the value of the whole statistic, and of its groups below,
    // instead of publishing a figure over the hands that remain.
    EXPECT_TRUE(withheld["value"].is_null());
    // The loop that follows would pass on an empty list, so there has to be at least one group.
    ASSERT_FALSE(withheld["groups"].empty());
    for (const auto& group : withheld["groups"]) EXPECT_TRUE(group["value"].is_null());
}

TEST_F(DefinitionRoutes, ARetainedPriceContextIsSavedOnlyOverCompleteCausalStorage) {
    // Makes one step of the line; what varies is who acts, how, and whose price is faced. In the
    // line below the second step names "opponent_1" as `facing_actor`, which ties the call to that
    // player's raise and not to some other bet.
    const auto step = [](const char* actor, json actions, const char* facing, const char* facing_actor) {
        return json{{"mode", "betting"},        {"actor", actor},          {"round", 0},
                    {"actions", actions},       {"facing", facing},        {"facing_actor", facing_actor},
                    {"constraints", json::array()}, {"numeric_constraints", nullptr}, {"holding", nullptr},
                    {"occurrence", "any"}};
    };
    // An opponent raises and the anchor's player calls the price that
    // opponent set: a line proved from retained prices.
    const json line = {{"schema_version", 4},
                       {"family", "draw"},
                       {"wager_basis", "causal_retained_price_v1"},
                       {"bindings", {{{"role", "opponent_1"}, {"basis", "prior_opponent"}, {"anchor_relation", "live"}}}},
                       {"steps", {step("opponent_1", {"raise"}, "any", "any"), step("self", {"call"}, "positive", "opponent_1")}},
                       {"gaps", {"later"}},
                       {"anchor_gap", "later"},
                       {"holding_classifier", nullptr}};
    json body = {{"id", "called_raises"},
                 {"name", "Calls after a raise"},
                 {"source", "decision"},
                 {"opportunity", {{"field", "kind"}, {"op", "ne"}, {"value", "draw"}}},
                 {"hit", {{"field", "kind"}, {"op", "eq"}, {"value", "call"}}},
                 {"decision_context", {{"schema_version", 9}, {"constraints", json::array()}, {"prior_line", line}}}};
    const auto rows = [&] {
        std::lock_guard guard(store().lock);
        return store().db->query_int64("SELECT COUNT(*) FROM statistic_definitions").value_or(-1);
    };
    const int64_t before = rows();
    // The storage is still complete, so this save is the baseline. The two refusals further down
    // send the same context and differ in the id and in the state of the tables.
    const HttpReply saved = post("/api/definitions", body);
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(saved.json()["definition"]["decision_context"]["schema_version"], 9);
    EXPECT_EQ(saved.json()["definition"]["decision_context"]["prior_line"]["wager_basis"], "causal_retained_price_v1");
    EXPECT_EQ(rows(), before + 1);

    // Damaged storage is refused with the projection's message, not failed.
    std::string trigger_sql;
    {
        std::lock_guard guard(store().lock);
        // The trigger's own SQL is kept so that it can be recreated exactly. An empty string would
        // mean that the name was not found, and the restore below would then do nothing.
        trigger_sql = store().db->query_text(
            "SELECT sql FROM sqlite_master WHERE name = 'causal_wager_header_insert'").value_or("");
        ASSERT_FALSE(trigger_sql.empty());
        // With one trigger gone the namespace is present but not whole, which the save has to tell
        // apart from one that is absent.
        store().db->exec("DROP TRIGGER causal_wager_header_insert");
    }
    // A new id keeps this attempt apart from the definition already saved, so a row stored by
    // mistake would raise the count.
    body["id"] = "called_raises_damaged";
    const HttpReply damaged = post("/api/definitions", body);
    EXPECT_EQ(damaged.status, 400) << damaged.body;
    EXPECT_EQ(damaged.error(), "Unsupported or partial causal wager namespace; preserve the database");
    EXPECT_EQ(rows(), before + 1);
    {
        std::lock_guard guard(store().lock);
        // Makes the namespace whole again, so that the next stage starts from complete storage and
        // tests absence and not damage.
        store().db->exec(trigger_sql);
    }

    // Without the causal wager storage the same context is refused once its
    // record is clean, and nothing is stored.
    {
        std::lock_guard guard(store().lock);
        auto& db = *store().db;
        std::vector<std::pair<std::string, std::string>> objects;
        // An underscore matches any single character in LIKE, so it is escaped to be taken
        // literally. `type='table'` evaluates to 0 or 1, which puts triggers and views ahead of
        // the tables they are built on.
        auto select = db.prepare(
            "SELECT type, name FROM sqlite_master WHERE name LIKE 'causal\\_wager\\_%' ESCAPE '\\' "
            "AND type IN ('trigger', 'view', 'table') ORDER BY type='table'");
        while (select.step()) objects.emplace_back(select.column_text(0), select.column_text(1));
        ASSERT_FALSE(objects.empty());
        // The names were read to the end before this loop, because SQLite refuses to drop a table
        // while a query is still running on the same connection.
        for (const auto& [type, name] : objects) db.exec("DROP " + type + " IF EXISTS \"" + name + "\"");
        // The metadata goes together with the objects. Rows left here would be a remnant of the
        // namespace, and this stage is about its complete absence.
        db.exec("DELETE FROM meta WHERE key LIKE 'causal\\_wager\\_%' ESCAPE '\\'");
    }
    body["id"] = "called_raises_again";
    const HttpReply refused = post("/api/definitions", body);
    EXPECT_EQ(refused.status, 400) << refused.body;
    // Absent storage has a message of its own that names what is needed, while the damaged
    // namespace above was reported as partial.
    EXPECT_EQ(refused.error(), "Causal retained-price proof requires complete schema 45 sidecar storage");
    EXPECT_EQ(rows(), before + 1);
}
