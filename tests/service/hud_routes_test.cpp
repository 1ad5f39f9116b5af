// GET "/api/hud/manifest" and "/api/hud" through a running backend: the
// admission order and its messages, the published revision and capture
// state, pins that moved, and seat counts against the engine's own totals.

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/hud/hud_pins.hpp"
#include "quill_mark/projections/causal_wager_projection.hpp"
#include "quill_mark/service/hud_routes.hpp"
#include "quill_mark/statistics/statistic_batches.hpp"
#include "bench/stars_generator.hpp"
#include "service/bootstrap_fixture.hpp"

using nlohmann::json;
using qm::testing::HttpReply;

namespace {

// Binary mode passes the bytes on unchanged. A file that cannot be opened yields an empty string
// and no error here, so SetUp has to check the import count.
std::string demo_text() {
    std::ifstream in(std::string(QM_TEST_FIXTURES) + "/demo_hands.json", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each test gets its own backend, filled through the store and not over HTTP. Targets are then put
// together from context(), which names the profile, dataset and epoch, and from pins(), which adds
// the manifests a client has admitted.
class HudRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        backend.start();
        ASSERT_TRUE(backend.wait_for_state("ready"));
        const auto imported = store().import_text(demo_text(), "demo.json");
        ASSERT_GT(imported.imported, 0) << imported.errors.dump();
        // The length of this list matters later: the round trip expects three profile_stats for
        // each seat.
        store().save_profile({{"id", "plain"}, {"name", "Plain"}, {"family", "draw"}, {"stats", {"vpip", "pfr", "pat"}}});
    }

    qm::store::Store& store() { return backend.bootstrap->app()->store_of("user"); }
    std::string epoch() { return store().database_epoch; }
    // The extra text is appended as it is, so it must start with "&" and already be escaped. An
    // empty epoch_value means the current epoch, so this helper cannot produce a request with an
    // empty one.
    std::string context(const std::string& extra = "", const std::string& epoch_value = "") {
        return "?profile=plain&variant=five_card_draw&expected_dataset=user&expected_database_epoch=" +
               (epoch_value.empty() ? epoch() : epoch_value) + extra;
    }
    HttpReply get(const std::string& target) { return qm::testing::http_request(backend.port(), "GET", target); }
    // The pins of every current table, as the client admits them.
    std::string pins(const json& manifest_answer) {
        // Maps each binding id to its manifest id, for example {"b1":"m1"}, and sends the object
        // as one parameter. Its quotes and braces are why the dumped text goes through query_text.
        json map = json::object();
        for (const auto& table : manifest_answer["tables"])
            map[table["binding_id"].get<std::string>()] = table["hud_manifest"]["manifest_id"];
        return "&expected_hud_manifests=" + qm::testing::query_text(map.dump());
    }

    qm::testing::RunningBackend backend;
};

}  // namespace

TEST_F(HudRoutes, AdmissionOrderAndMessages) {
    // Repeats a letter that differs from the first character of the current epoch, so the two can
    // never be equal: an epoch starting with "a" gives 32 times "b", any other gives 32 times "a".
    const std::string other(32, epoch()[0] == 'a' ? 'b' : 'a');
    struct Case {
        std::string target;
        int status;
        std::string error;
    };
    // Several targets carry two faults at once, and the message that wins shows the order. A wrong
    // epoch with "stake" answers 409, so the epoch comes before the field check; "stake" without
    // pins answers with the field message, so fields come before pins.
    const Case cases[] = {
        {"/api/hud", 400, "HUD requests require the selected user or demo database"},
        {"/api/hud" + context("", other) + "&stake=1", 409,
         "The HUD database changed. Select the table and admit its configuration again."},
        {"/api/hud/manifest" + context("", other), 409,
         "The HUD database changed. Select the table and admit its configuration again."},
        {"/api/hud" + context("&stake=1"), 400, "Unsupported HUD table fields: stake"},
        {"/api/hud" + context(), 400, "Admit the HUD configuration before requesting statistic values"},
        {"/api/hud/manifest" + context("&stake=1"), 400, "Unsupported HUD table fields: stake"},
    };
    for (const auto& c : cases) {
        const HttpReply reply = get(c.target);
        EXPECT_EQ(reply.status, c.status) << c.target << " " << reply.body;
        EXPECT_EQ(reply.error(), c.error) << c.target;
    }
    // The HUD context, not the generic dataset rule, answers another dataset.
    EXPECT_EQ(get("/api/hud/manifest?expected_dataset=demo&expected_database_epoch=" + epoch()).status, 409);

    auto& app = *backend.bootstrap->app();
    // The flag is raised by hand for this one request. The target also carries the unsupported
    // "stake", so the 409 shows that a running restore is reported ahead of the field check.
    app.restoring.set();
    const HttpReply restoring = get("/api/hud/manifest" + context("&stake=1"));
    app.restoring.clear();
    EXPECT_EQ(restoring.status, 409);
    EXPECT_EQ(restoring.error(), "A database restore is in progress. Admit the HUD configuration when it finishes.");
}

TEST_F(HudRoutes, RoundTripFromManifestToValues) {
    const HttpReply listed = get("/api/hud/manifest" + context());
    ASSERT_EQ(listed.status, 200) << listed.body;
    const json manifest_answer = json::parse(listed.body);
    ASSERT_EQ(manifest_answer["tables"].size(), 1u);
    EXPECT_EQ(manifest_answer["dataset"], "user");
    EXPECT_EQ(manifest_answer["database_epoch"], epoch());
    const std::string revision = manifest_answer["revision"];
    // "user:" is 5 characters, and the 32-character epoch with its closing colon is 33, so the
    // first 38 characters are compared.
    EXPECT_EQ(revision.substr(0, 5 + 33), "user:" + epoch() + ":");
    EXPECT_TRUE(manifest_answer["tables"][0].contains("capture"));

    const HttpReply answered = get("/api/hud" + context(pins(manifest_answer)));
    ASSERT_EQ(answered.status, 200) << answered.body;
    const json answer = json::parse(answered.body);
    EXPECT_EQ(answer["revision"], revision);
    const json& table = answer["tables"][0];
    EXPECT_TRUE(table.contains("capture"));
    EXPECT_EQ(table["data_eligibility"], "completed_imported_hands");
    EXPECT_EQ(table["hud_manifest"], manifest_answer["tables"][0]["hud_manifest"]);
    ASSERT_GE(table["players"].size(), 2u);

    // Every seat's counts are the engine's own totals over its account.
    int64_t opportunities = 0;
    for (const auto& seat : table["players"]) {
        // The backend is still running, so the direct read of the analytics takes the store's
        // lock. It is released at the end of each round and is not held during the HTTP requests
        // below.
        std::lock_guard guard(store().lock);
        // The kind of game comes from the table, while currency, unit scale and name come from the
        // seat, which narrows the totals to one account.
        const json filters = {{"room", table["room"]},      {"family", table["family"]},   {"variant", table["variant"]},
                              {"ruleset_id", table["ruleset_id"]}, {"betting", table["betting"]},
                              {"game_kind", table["game_kind"]},   {"currency", seat["currency"]},
                              {"unit_scale", seat["unit_scale"]},  {"player", seat["name"]}};
        const json totals = qm::statistic_batches::evaluate_many(
            *store().analytics, json::array({"vpip", "pfr", "showdown", "pat"}), filters);
        // "showdown" is not in the profile, yet the seat's counts must carry it; profile_stats
        // holds just the three profile entries.
        for (const char* id : {"vpip", "pfr", "showdown", "pat"}) {
            EXPECT_EQ(seat["counts"][id]["hits"], totals[id]["hits"]) << seat["name"] << id;
            EXPECT_EQ(seat["counts"][id]["opportunities"], totals[id]["opportunities"]) << seat["name"] << id;
        }
        opportunities += seat["counts"]["vpip"]["opportunities"].get<int64_t>();
        EXPECT_EQ(seat["profile_stats"].size(), 3u);
    }
    // Zero on both sides would also compare equal, so the sum proves that the loop has compared
    // real hands.
    EXPECT_GT(opportunities, 0);

    // A profile edit moves the manifest the client admitted.
    const HttpReply saved = backend.post_json(
        "/api/profiles", {{"id", "plain"},
                          {"name", "Plain"},
                          {"family", "draw"},
                          {"stats", json::array({"vpip", "pfr"})},
                          {"expected_profile_hash", store().profile_hashes()["plain"]}});
    ASSERT_EQ(saved.status, 200) << saved.body;
    const HttpReply stale = get("/api/hud" + context(pins(manifest_answer)));
    EXPECT_EQ(stale.status, 409) << stale.body;
    EXPECT_EQ(stale.error(), "The HUD configuration changed. Review and admit the updated profile before continuing.");
}

TEST_F(HudRoutes, MovedSampleContextIsRefused) {
    // Read before the trigger exists, so the pins are valid and the later refusal comes from the
    // sample context, not from the manifest.
    const json manifest_answer = json::parse(get("/api/hud/manifest" + context()).body);
    {
        // Counting the first seat's statistics moves the sample context.
        std::lock_guard guard(store().lock);
        // Makes the move happen inside the request without a second thread: each row added to the
        // cache raises the stored revision by one, from text "7" through the integer 8 to text
        // "8". A temporary trigger belongs to the connection that created it, so it fires for
        // writes on this one and goes away with it.
        store().db->exec(
            "CREATE TEMP TRIGGER move_context AFTER INSERT ON main.hud_statistic_cache BEGIN "
            "UPDATE hud_cache_meta SET value=CAST(CAST(value AS INTEGER)+1 AS TEXT) WHERE key='context_revision'; END");
    }
    const HttpReply moved = get("/api/hud" + context(pins(manifest_answer)));
    EXPECT_EQ(moved.status, 409) << moved.body;
    EXPECT_EQ(moved.error(), "The HUD sample context changed while the cards were loading. Refresh their statistics.");
}

// Causal-wager generations anywhere in a HUD answer must all be the current
// one; a stale one, however deep, is a HUD conflict and never sent.
TEST_F(HudRoutes, CausalGenerationsMustBeCurrent) {
    qm::core::Connection& db = *store().db;
    const std::string current = qm::causal_wager_projection::generation(db);
    // The generation is decimal text, so adding one gives a well-formed value that cannot be the
    // current one: "7" becomes "8".
    const std::string later = std::to_string(std::stoll(current) + 1);
    // Buries the generation under 40 layers, an object for even i and an array for odd i, so the
    // check has to descend through both kinds. The innermost steps give {"inner": {...}} and then
    // [{"inner": {...}}].
    const auto deep = [](const json& generation) {
        json value = {{"causal_wager_generation", generation}};
        for (int i = 0; i < 40; ++i) value = i % 2 ? json::array({value}) : json{{"inner", value}};
        return json{{"tables", json::array({value})}};
    };
    // Holds no generation at any depth, which has to pass: the check concerns values that are
    // present, not their absence.
    const json plain = {{"tables", json::array({{{"players", json::array({{{"statistics", {{"vpip", {{"value", 1}}}}}}})}}})}};
    EXPECT_NO_THROW(qm::hud_routes::check_causal_generations(db, plain));
    EXPECT_NO_THROW(qm::hud_routes::check_causal_generations(db, deep(current)));
    // Written out instead of EXPECT_THROW because the message is checked too. ADD_FAILURE records
    // the failure without throwing, and an exception of another type escapes the handler and fails
    // the test.
    try {
        qm::hud_routes::check_causal_generations(db, deep(later));
        ADD_FAILURE() << "a stale causal generation passed";
    } catch (const qm::hud_pins::HudManifestConflict& error) {
        EXPECT_STREQ(error.what(), qm::hud_routes::CAUSAL_MOVED);
    }
    // EXPECT_THROW also accepts types derived from AnalyticsError and does not look at the
    // message.
    EXPECT_THROW(qm::hud_routes::check_causal_generations(db, deep("0")), qm::core::AnalyticsError);
}

// Importing hands never changes an admitted configuration: a HUD pinned to
// one table keeps answering while new hands arrive, at new tables and at
// the pinned one. What does refuse: a map pin over a scope that gained a
// table, and an edited profile.
TEST_F(HudRoutes, ImportedHandsKeepTheAdmittedConfiguration) {
    // Uses EXPECT because ASSERT returns without a value, which does not compile in a lambda that
    // returns JSON.
    const auto admitted = [&] {
        const HttpReply listed = get("/api/hud/manifest" + context());
        EXPECT_EQ(listed.status, 200) << listed.body;
        return json::parse(listed.body);
    };
    // Pins a single table by its binding id and manifest id, where pins() sends a map of all
    // tables in the answer.
    const auto one_table = [&](const json& table) {
        return "&binding_id=" + table["binding_id"].get<std::string>() +
               "&expected_hud_manifest=" + table["hud_manifest"]["manifest_id"].get<std::string>();
    };
    // An ASSERT in here leaves only the lambda, not the test. The two calls differ in seed and
    // first id, and each text must bring in at least one hand.
    const auto import = [&](int hands, uint32_t seed, int64_t first_id) {
        for (const auto& text : stars_bench::pasted_batches(hands, hands, seed, first_id)) {
            const auto imported = store().import_text(text, "more.txt");
            ASSERT_GT(imported.imported, 0) << imported.errors.dump();
        }
    };
    const json before = admitted();
    ASSERT_EQ(before["tables"].size(), 1u);
    const json demo = before["tables"][0];
    ASSERT_EQ(get("/api/hud" + context(one_table(demo))).status, 200);

    import(70, 7, 54000000000);
    const json after = admitted();
    ASSERT_GT(after["tables"].size(), 1u) << "the generated hands add five-card draw tables";
    const HttpReply pinned = get("/api/hud" + context(one_table(demo)));
    EXPECT_EQ(pinned.status, 200) << pinned.body;
    // This map names the one table known before the import, while the scope now has more. The map
    // taken from the later answer names them all and is accepted.
    const HttpReply stale_map = get("/api/hud" + context(pins(before)));
    EXPECT_EQ(stale_map.status, 409) << stale_map.body;
    EXPECT_EQ(stale_map.error(), "The HUD configuration changed. Review and admit the updated profile before continuing.");
    EXPECT_EQ(get("/api/hud" + context(pins(after))).status, 200);

    // More hands at the tables already admitted, a generated one included.
    json generated;
    // A null value stands for "not found yet", so the first table outside the DEMO room is kept
    // and later ones are passed over.
    for (const json& table : after["tables"])
        if (table["room"] != "DEMO" && generated.is_null()) generated = table;
    ASSERT_FALSE(generated.is_null());
    import(70, 8, 55000000000);
    // Both manifests were read before the second import, so a 200 shows that new hands leave the
    // manifest id of a table valid.
    for (const json& table : {demo, generated}) {
        const HttpReply again = get("/api/hud" + context(one_table(table)));
        EXPECT_EQ(again.status, 200) << table["name"] << ": " << again.body;
    }
    // The revision does move with the hands, so the pins above held although the data had changed.
    EXPECT_NE(admitted()["revision"], after["revision"]);

    // The edit starts from the configuration and hash inside the admitted manifest. That hash
    // still fits because the imports did not touch the profile.
    json edited = demo["hud_manifest"]["profile"]["configuration"];
    edited["stats"] = {"vpip", "pfr"};
    edited["expected_profile_hash"] = demo["hud_manifest"]["profile"]["profile_hash"];
    store().save_profile(edited);
    // The same pin was answered with 200 above, so the profile edit is what turns it into a
    // conflict.
    const HttpReply changed = get("/api/hud" + context(one_table(demo)));
    EXPECT_EQ(changed.status, 409) << changed.body;
    EXPECT_EQ(changed.error(), "The HUD configuration changed. Review and admit the updated profile before continuing.");
}
