// The retained-price reads on the store's own connection, and the saved
// group a proof read through, re-resolved before its answer is published.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/prior_lines/prior_wager_proof.hpp"
#include "quill_mark/projections/causal_wager_projection.hpp"
#include "quill_mark/service/server_snapshot.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "service/route_application.hpp"
#include "support/prior_wager_request.hpp"

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Calls the two retained-price reads directly on a store and follows a saved group from the moment
// a guard is taken to the moment an answer is published. A read is reduced to a string, so a
// refusal is matched by its exact message. For the groups, add_population_guards freezes the
// resolved members into the answer, the alias row is then rewritten underneath it, and
// check_population_guards or the publication itself decides whether that frozen copy still holds.
// The helpers take store.lock for their own database access.
constexpr const char* PROOF_PATH = "/api/stat-research/prior-wager-proof";

// "answered" or the refusal's message; the connection must be left without
// an open transaction either way.
template <class Read>
std::string store_answer(qm::store::Store& store, Read&& read, json* out = nullptr) {
    std::string said = "answered";
    try {
        json answer = read();
        // Assigned after the read has returned, so a refused read leaves the caller's json as it
        // was.
        if (out != nullptr) *out = std::move(answer);
    } catch (const std::exception& error) {
        said = error.what();
    }
    // The lock is taken once the read has finished or thrown, so the read itself runs without this
    // helper holding it.
    std::lock_guard guard(store.lock);
    // The suffix spoils the string comparison: a read that returned normally but kept its
    // transaction gives "answered (a transaction was left open)", which no longer equals
    // "answered".
    if (store.db->in_transaction()) return said + " (a transaction was left open)";
    return said;
}

TEST(PriorWagerStoreForms, StatusNamesTheRevisionReadBeforeIt) {
    qm::testing::RouteApp app;
    qm::store::Store& store = app.store();
    const json context = {{"expected_dataset", "user"}, {"expected_database_epoch", store.database_epoch}};
    // Nothing may write to the store between this read and the status call, because the two
    // revisions are compared for equality.
    const std::string revision = store.read_revision();
    json status;
    ASSERT_EQ(store_answer(store, [&] { return store.prior_wager_status(context); }, &status), "answered");
    EXPECT_EQ(status["kind"], "prior_wager_status");
    EXPECT_EQ(status["source_revision"], revision);
    EXPECT_EQ(status["dataset"], "user");
    EXPECT_EQ(status["available"], true);
    {
        // The projection is queried straight on the store's connection, so the test has to hold
        // the lock that guards it.
        std::lock_guard guard(store.lock);
        EXPECT_EQ(status["causal_wager_generation"], qm::causal_wager_projection::generation(*store.db));
    }
    // The dataset handed in is the one the request must name.
    EXPECT_EQ(store_answer(store, [&] { return store.prior_wager_status(context, "demo"); }),
              "The prior4 database changed; refresh its capability");
    // Both required fields are still correct here; the third one alone causes the refusal, so the
    // request is a closed set.
    json extra = context;
    extra["player"] = "Ann";
    EXPECT_EQ(store_answer(store, [&] { return store.prior_wager_status(extra); }),
              "Prior4 capability requires the selected database and epoch");
}

TEST(PriorWagerStoreForms, TheProofChecksItsRequestBeforeTheSample) {
    qm::testing::RouteApp app;
    qm::store::Store& store = app.store();
    // The base request for the table below. The other rows copy it and break one field, so a row's
    // message can be traced to that field.
    const json complete = qm::testing::priced_proof_request(store);
    json unselected = complete;
    unselected.erase("selected_anchor");
    json stale = complete;
    // One appended character keeps the pin a string yet guarantees that it differs from the
    // current generation.
    stale["expected_causal_wager_generation"] = complete["expected_causal_wager_generation"].get<std::string>() + "0";
    json later = complete;
    later["prior_line"] = {{"schema_version", 5}};
    const struct {
        const char* what;
        json sent;
        std::string said;
    } cases[] = {
        {"no selection", unselected, qm::prior_wager_proof::SELECT_WITNESS},
        {"a stale causal pin", stale, "Causal wager proof changed; refresh the exact question"},
        {"a schema-5 line", later, "The selected prior4 question changed; refresh its exact sample"},
        // The re-run sample holds the question to the source it was built on.
        {"complete", complete, "The saved-group source changed; reopen the exact matrix"},
    };
    // The message shows how far a request got: the complete one passes the selection, pin and line
    // checks and is stopped later, by the source check.
    for (const auto& c : cases) {
        EXPECT_EQ(store_answer(store, [&] { return store.prior_wager_proof(c.sent); }), c.said) << c.what;
    }
    // A closed store refuses before anything is read.
    store.close();
    EXPECT_THROW(store.prior_wager_proof(complete), std::exception);
    EXPECT_THROW(store.prior_wager_status(complete), std::exception);
}

// A saved group `me` of one player; returns its revision.
std::string save_group(qm::store::Store& store, const json& members, const char* kind = "group") {
    const json record = {{"id", "me"}, {"name", "Me"}, {"kind", kind}, {"members", members}};
    // Held across the write and the resolve, so the returned revision belongs to the row just
    // written.
    std::lock_guard guard(store.lock);
    // On conflict only data is replaced. The name, updated_at and deleted columns keep their first
    // values, so saving again does not bring back a row marked deleted.
    store.db->prepare("INSERT INTO player_aliases(id, name, data, updated_at, deleted) VALUES ('me','Me',?1,'t',0) "
                      "ON CONFLICT(id) DO UPDATE SET data=excluded.data")
        .bind(1, record.dump())
        .run();
    return qm::alias_scope::resolve_alias(*store.db, "me").revision;
}

// Gives "published", or "409 " plus the conflict's message; the number is added here, not read
// from a reply. Another exception type would escape and fail the test.
std::string population_check(qm::store::Store& store, const ordered_json& data) {
    try {
        std::lock_guard guard(store.lock);
        qm::server::check_population_guards(store, data);
        return "published";
    } catch (const qm::alias_scope::ResearchComparisonConflict& conflict) {
        return std::string("409 ") + conflict.what();
    }
}

TEST(ProofPopulationGuards, AFrozenGroupMustStillResolveToItsMembers) {
    qm::testing::RouteApp app;
    qm::store::Store& store = app.store();
    const json ann = {{"room", "PokerStars"}, {"player", "Ann"}};
    const json bob = {{"room", "PokerStars"}, {"player", "Bob"}};
    const std::string revision = save_group(store, json::array({ann, bob}));
    const json sent = {{"alias_id", "me"}, {"alias_revision", revision}};

    // Only a proof or research answer with both controls is guarded.
    const struct {
        const char* path;
        json params;
        bool guarded;
    } admitted[] = {
        {PROOF_PATH, sent, true},
        {PROOF_PATH, {{"alias_id", "me"}}, false},
        {"/api/stat-research/prior-wager-status", sent, false},
        // A grouped research answer is held to its frozen group too.
        {"/api/statistics/research", sent, true},
        {"/api/statistics/research-comparison", sent, false},
    };
    for (const auto& c : admitted) {
        // A fresh answer for each row, so a guard added for one path cannot be mistaken for one
        // added by the next.
        ordered_json data = {{"kind", "prior_wager_proof"}};
        qm::server::add_population_guards(c.path, c.params, *store.db, data);
        EXPECT_EQ(data.contains("_population_publication_guards"), c.guarded) << c.path << c.params;
    }

    ordered_json data = {{"kind", "prior_wager_proof"}};
    qm::server::add_population_guards(PROOF_PATH, sent, *store.db, data);
    const ordered_json& guard = data["_population_publication_guards"][0];
    // Converting to json sorts the keys, so the comparison does not depend on the order in which
    // the guard was built.
    EXPECT_EQ(json(guard["selector"]), json({{"kind", "group"}, {"alias_id", "me"}, {"alias_revision", revision}}));
    EXPECT_EQ(json(guard["members"]), json::array({ann, bob}));
    EXPECT_EQ(population_check(store, data), "published");

    // A stale revision is refused when the guard is taken.
    EXPECT_THROW(qm::server::add_population_guards(PROOF_PATH, {{"alias_id", "me"}, {"alias_revision", std::string(64, 'f')}},
                                                   *store.db, data),
                 qm::alias_scope::AliasScopeConflict);

    const std::string CHANGED = "409 A frozen comparison population changed during the read";
    // The guard in data is not taken again from here on; the same frozen copy is checked against
    // each rewritten row.
    save_group(store, json::array({ann}));
    EXPECT_EQ(population_check(store, data), CHANGED) << "a member left";
    // The members match the frozen ones again, so the changed kind is the sole reason for this
    // refusal.
    save_group(store, json::array({ann, bob}), "person");
    EXPECT_EQ(population_check(store, data), CHANGED) << "no longer a group";
    // With kind and members restored the old guard passes, so the check compares what the group
    // resolves to, not whether it was rewritten in between.
    save_group(store, json::array({ann, bob}));
    EXPECT_EQ(population_check(store, data), "published") << "the same group again";
    {
        std::lock_guard lock(store.lock);
        // This step comes last because save_group leaves the deleted flag alone and could not undo
        // it.
        store.db->exec("UPDATE player_aliases SET deleted=1 WHERE id='me'");
    }
    EXPECT_EQ(population_check(store, data), CHANGED) << "deleted";
}

// The guard is checked on the snapshot road's publication, and never sent.
TEST(ProofPopulationGuards, PublicationRefusesAChangedGroupAndStripsTheGuard) {
    qm::testing::RouteApp app;
    qm::store::Store& store = app.store();
    const json ann = {{"room", "PokerStars"}, {"player", "Ann"}};
    const std::string revision = save_group(store, json::array({ann}));
    ordered_json data = {{"kind", "prior_wager_proof"}};
    qm::server::add_population_guards(PROOF_PATH, {{"alias_id", "me"}, {"alias_revision", revision}}, *store.db,
                                      data);
    // Runs an ordinary hand report to obtain a reader lease, then publishes the guarded answer on
    // that lease in place of the report's own.
    const auto publish = [&] {
        const qm::server::SnapshotAdmission admission{&store, app.dataset(), app.dataset_generation()};
        auto execution = qm::server::execute_snapshot_report(app, "/api/hands/1", json::object(), admission,
                                                             store.report_reader_request());
        // The reply is built from data on each call, and data keeps its guard after the first
        // publication; the second call relies on that.
        return qm::server::publish_snapshot_report(app, qm::server::ApiReply{data}, *execution.lease, admission);
    };
    const auto reply = publish();
    EXPECT_FALSE(reply.data.contains("_population_publication_guards"));
    EXPECT_EQ(reply.data["kind"], "prior_wager_proof");
    // Adding a member counts as a change just as losing one does. The answer and the publishing
    // steps stay the same, so the group alone turns success into a conflict.
    save_group(store, json::array({ann, {{"room", "PokerStars"}, {"player", "Cy"}}}));
    EXPECT_THROW(publish(), qm::alias_scope::ResearchComparisonConflict);
}

}  // namespace
