// Next responses of an ordinary Research question over the small response
// hands: the request's closed controls, the summary pinned by its two
// hashes, and the histories page of one selected outcome with its members,
// original roots and replay targets; then two roots walked onto one
// decision, which the summary counts once and a branch seeds twice.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/hud/hud_populations.hpp"
#include "quill_mark/hud/hud_scope.hpp"
#include "quill_mark/hud/hud_admission.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/research/held_population.hpp"
#include "quill_mark/research/research_conditions.hpp"
#include "quill_mark/research/response_branch_reports.hpp"
#include "quill_mark/research/response_episode_reports.hpp"
#include "quill_mark/research/research_routes.hpp"
#include "quill_mark/research/research_samples.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/store/hud_values.hpp"
#include "spots/response_hands.hpp"
#include "support/error_text.hpp"
#include "support/statement_trace.hpp"

namespace response_episode_reports_test {

using nlohmann::json;
namespace reports = qm::response_episode_reports;

// Runs the two-step exchange that the tests share: summary() answers a question, and histories()
// sends the same question again with the summary's revision and hash and one selection. The
// service holds the revision it was built with, so a test that changes the store in the ordinary
// way calls renew() afterwards. read() goes around the service, to compare plain SQL results. The
// service is declared after the store whose connection it uses, and so is destroyed first.
class NextResponses : public ::testing::Test {
protected:
    void SetUp() override {
        (void)qm::testing::sidecars_registered;
        store = std::make_unique<qm::store::Store>(dir.file("hands.sqlite3"), nullptr, false);
        ASSERT_EQ(qm::testing::import_hands(*store, qm::testing::response_hands()).imported, 7);
        renew();
    }

    void renew() {
        // A new service also starts without anything the old one may have kept, so a repeated
        // question has to be answered from the database.
        service = std::make_unique<qm::report_service::ReportService>(
            *store->db, qm::report_service::ReportServiceOptions{.source_revision = store->read_revision()});
    }

    json question() {
        const json definition = store->analytics->definition("bet_no_bet_draw_1");
        // Epoch and generation are read at the time of the call, so a question built before a
        // change to the store keeps the old pins. Tests build a new one after such a change.
        return {{"statistic_id", "bet_no_bet_draw_1"},
                {"version", definition["version"]},
                {"family", "draw"},
                {"expected_dataset", "user"},
                {"expected_database_epoch", store->database_epoch},
                {"expected_generation", qm::stat_research_projection::generation(*store->db)},
                {"episode_definition_hash", qm::hud_manifest::canonical_hash(definition)}};
    }

    // The question narrowed to Ann's exact game, as connected Research needs.
    json anns_game() {
        json params = question();
        params.update(qm::testing::response_game("Ann", store->db->query_text("SELECT ruleset_id FROM hands LIMIT 1").value_or("")));
        return params;
    }

    nlohmann::ordered_json summary(const json& params) { return reports::report(*service, params, false); }

    // A statement's rows read straight from the connection, past the
    // engine's rewrite.
    std::vector<std::vector<qm::core::SqlValue>> read(const std::string& sql,
                                                      const std::vector<qm::core::SqlValue>& args) {
        qm::core::Statement statement = store->db->prepare(sql);
        // SQLite numbers bound parameters from 1, hence the shift from the vector's index.
        for (std::size_t i = 0; i < args.size(); ++i) statement.bind(static_cast<int>(i + 1), args[i]);
        std::vector<std::vector<qm::core::SqlValue>> out;
        while (statement.step()) {
            out.emplace_back();
            for (int i = 0; i < static_cast<int>(statement.column_names().size()); ++i) {
                out.back().push_back(statement.column_value(i));
            }
        }
        return out;
    }

    json histories(const json& summary_answer, json selection, json params = nullptr) {
        // Null stands for the plain question. A summary of any other question needs its own params
        // passed here: the report computes the summary again, and its hash would not match the one
        // given as a pin.
        if (params.is_null()) params = question();
        params["expected_episode_source_revision"] = summary_answer["source_revision"];
        params["expected_episode_hash"] = summary_answer["episode_hash"];
        params["episode_selection"] = std::move(selection);
        // The report gives ordered_json and this returns json, so the members are sorted and the
        // tests can compare whole objects without regard to order.
        return reports::report(*service, params, true);
    }

    qm::testing::TempDir dir;
    std::unique_ptr<qm::store::Store> store;
    std::unique_ptr<qm::report_service::ReportService> service;
};

// Checks the request and the selection as pure input, with no report run. Every row departs from
// an acceptable request, and the message shows which rule caught it. The histories cases need all
// three of revision, hash and selection before the content of the selection is looked at.
TEST_F(NextResponses, RequestsCarryExactlyTheirControls) {
    const json base = question();
    // Merges first and erases second, so a key named in both places ends up absent. Each call
    // works on a fresh copy of the base question, which keeps the cases independent.
    const auto with = [&](const json& extra, const std::vector<std::string>& removed = {}) {
        json out = base;
        if (extra.is_object()) out.update(extra);
        for (const auto& key : removed) out.erase(key);
        return out;
    };
    const json page = {{"family", "wager"}, {"outcome", nullptr}, {"state", nullptr}, {"limit", 25}, {"offset", 0}};
    const struct {
        const char* name;
        json params;
        bool hands;
        const char* message;
    } cases[] = {
        {"a summary with a selection", with({{"episode_selection", page}}), false,
         "Choose response histories to select an outcome"},
        {"no definition hash", with({}, {"episode_definition_hash"}), false,
         "Next responses require the original immutable Research definition hash"},
        {"a revision with a control character", with({{"expected_episode_source_revision", "a\nb"}}), false,
         "Choose the captured response-episode source revision"},
        {"an upper-case hash", with({{"expected_episode_hash", std::string(64, 'A')}}), false,
         "Choose the captured response-episode hash"},
        {"histories without their summary", with({{"episode_selection", page}}), true,
         "Response histories require their exact summary, source and selection"},
        {"no generation pin", with({}, {"expected_generation"}), false,
         "Next responses require the current exact Research expected_generation"},
        {"a component", with({{"component", "left"}}), false,
         "Certified next responses require an ordinary causal Research question"},
        {"a wager outcome of the check family",
         with({{"expected_episode_source_revision", "r1"},
               {"expected_episode_hash", std::string(64, 'a')},
               {"episode_selection",
                {{"family", "wager"}, {"outcome", "faced_bet"}, {"state", "known"}, {"limit", 5}, {"offset", 0}}}}),
         true, "A response outcome requires its exact family and known state"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qm::testing::error_text([&] { reports::request(c.params, c.hands); }), c.message) << c.name;
    }

    // A selection may arrive as an object or as JSON text. The repeated member must be given as
    // text, since an object cannot hold it, and nlohmann's ordinary parse would keep one of the
    // two without complaint. The text of 2001 blanks is refused for its length, before it is
    // judged as JSON.
    const struct {
        const char* name;
        json value;
        const char* message;
    } selections[] = {
        {"a long text", std::string(2001, ' '), "Response-episode selection is too large"},
        {"a repeated member",
         R"({"family":null,"family":null,"outcome":null,"state":null,"limit":1,"offset":0})",
         "Choose a closed response-episode selection"},
        {"a missing page", {{"family", nullptr}, {"outcome", nullptr}, {"state", nullptr}, {"limit", 1}},
         "Choose the complete response family, outcome/state and page"},
        {"an unknown state", {{"family", nullptr}, {"outcome", nullptr}, {"state", "lost"}, {"limit", 1}, {"offset", 0}},
         "Choose a supported recorded response family and state"},
        {"an outcome of another state",
         {{"family", "check"}, {"outcome", "faced_bet"}, {"state", nullptr}, {"limit", 1}, {"offset", 0}},
         "A response outcome requires its exact family and known state"},
        {"a page of 26", {{"family", nullptr}, {"outcome", nullptr}, {"state", nullptr}, {"limit", 26}, {"offset", 0}},
         "Invalid response-episode hand limit"},
        {"a float offset",
         {{"family", nullptr}, {"outcome", nullptr}, {"state", nullptr}, {"limit", 1}, {"offset", 1.0}},
         "Invalid response-episode hand offset"},
    };
    for (const auto& c : selections) {
        EXPECT_EQ(qm::testing::error_text([&] { reports::selection(c.value); }), c.message) << c.name;
    }
    // The accepted form uses the text variant and a limit of 25, the largest page, as 26 is
    // refused above. An outcome is valid only together with its own family and the state "known".
    const json accepted = reports::selection(
        R"({"family":"check","outcome":"faced_bet","state":"known","limit":25,"offset":0})");
    EXPECT_EQ(accepted["outcome"], "faced_bet");
}

// Establishes what the pins protect. An unchanged database gives the same hash from a new service,
// and a request that repeats the right pins is answered. A stale source, another definition or a
// changed certificate is a ConflictError each time, which tells the client to refresh.
TEST_F(NextResponses, TheSummaryIsPinnedByItsHashes) {
    const nlohmann::ordered_json answer = summary(question());
    EXPECT_EQ(answer["kind"], "research_response_episodes");
    EXPECT_EQ(answer["database_epoch"], store->database_epoch);
    // A summary has the shape of a histories answer with its page left empty: no hands, a null
    // limit and a null selection.
    EXPECT_EQ(answer["hands"], nlohmann::ordered_json::array());
    EXPECT_TRUE(answer["limit"].is_null());
    EXPECT_TRUE(answer["selection"].is_null());
    const auto& episodes = answer["episodes"];
    EXPECT_EQ(episodes["kind"], "recorded_response_episodes");
    EXPECT_EQ(episodes["families"][0]["applies_to"], "recorded_bet_or_raise");
    EXPECT_EQ(episodes["families"][1]["applies_to"], "post_draw_check");
    EXPECT_EQ(episodes["boundaries"].size(), 7u);
    // The certificates are worked out for the summary but not sent with it. Clients see them hand
    // by hand, through the histories.
    EXPECT_FALSE(episodes.contains("certificates"));
    // Ten round-1 roots: four bets, six checks; one certificate each.
    EXPECT_EQ(answer["decision_total"], episodes["roots"]);
    EXPECT_EQ(answer["root_decision_total"], episodes["roots"]);
    json asked = question();
    // The request hash covers the question without its definition hash, so the expected value is
    // computed from the params after that member is removed.
    asked.erase("episode_definition_hash");
    EXPECT_EQ(answer["request_hash"], qm::hud_manifest::canonical_hash(asked));

    // The same question on the unchanged database repeats the hash.
    renew();
    EXPECT_EQ(summary(question())["episode_hash"], answer["episode_hash"]);
    json pinned = question();
    pinned["expected_episode_hash"] = answer["episode_hash"];
    pinned["expected_episode_source_revision"] = answer["source_revision"];
    EXPECT_EQ(summary(pinned)["episode_hash"], answer["episode_hash"]);

    json stale_source = pinned;
    stale_source["expected_episode_source_revision"] = "another revision";
    json other_definition = question();
    other_definition["episode_definition_hash"] = std::string(64, 'b');
    // Both requests are well formed and fail only against the present state, so they have to be
    // conflicts. The pairs name the pin that is wrong together with the message that belongs to
    // it.
    for (const auto& [params, message] :
         {std::pair{stale_source, "The response source changed; refresh this Research question"},
          std::pair{other_definition, "The immutable response question changed; reopen its statistic"}}) {
        try {
            summary(params);
            ADD_FAILURE() << message;
        } catch (const qm::core::ConflictError& error) {
            EXPECT_STREQ(error.what(), message);
        }
    }

    // A changed certificate changes the summary: its histories are refused.
    // The checked hand queued again for its wager ledger is pending.
    store->db->exec("INSERT INTO causal_wager_pending(hand_row_id,revision) VALUES(" +
                    std::to_string(qm::testing::row_id_of(*store, "checked")) + ",1)");
    try {
        // The service still has the revision from the last renew(), so the source pin matches.
        // What fails is the summary hash, because the pending row changes the certificate of that
        // hand when the summary is computed again.
        histories(answer, {{"family", nullptr}, {"outcome", nullptr}, {"state", nullptr}, {"limit", 5}, {"offset", 0}});
        ADD_FAILURE() << "a changed summary opened its histories";
    } catch (const qm::core::ConflictError& error) {
        EXPECT_STREQ(error.what(), "The response summary changed; refresh before opening its histories");
    }
}

// Pages through the two hands of one outcome with a limit of one. The totals describe the whole
// selection and not the page, so they stay at 2 while one hand is listed. The hand then ties its
// parts together: certificate, original root, walk and replay target all point at the same bet.
TEST_F(NextResponses, HistoriesListTheSelectedOutcomesHands) {
    const nlohmann::ordered_json answer = summary(question());
    const json page = histories(answer, {{"family", "wager"},
                                         {"outcome", "called_without_raise"},
                                         {"state", "known"},
                                         {"limit", 1},
                                         {"offset", 0}});
    EXPECT_EQ(page["total"], 2);
    EXPECT_EQ(page["decision_total"], 2);
    EXPECT_EQ(page["root_decision_total"], 2);
    EXPECT_EQ(page["limit"], 1);
    ASSERT_EQ(page["hands"].size(), 1u);
    const json& hand = page["hands"][0];
    // Equal times: the larger id first, so the later import.
    EXPECT_EQ(hand["id"], qm::testing::row_id_of(*store, "short-call"));
    EXPECT_EQ(page["ids"], json::array({hand["id"]}));
    ASSERT_EQ(hand["response_episodes"].size(), 1u);
    const json& certificate = hand["response_episodes"][0];
    EXPECT_EQ(certificate["outcome"], "called_without_raise");
    EXPECT_EQ(certificate["original_roots"],
              json::array({{{"player", "Ann"}, {"event_index", certificate["subject"]["event_index"]}, {"stat_hit", 1}}}));
    // The digest ties the certificate to the content of the stored hand, and it is compared with
    // the value in the hands table.
    EXPECT_EQ(certificate["digest"], store->db->query_text("SELECT digest FROM hands WHERE hand_id='short-call'"));
    EXPECT_EQ(hand["members"], json::array({{{"room", "PokerStars"}, {"player", "Ann"}, {"net", 8}}}));
    EXPECT_EQ(hand["net"], 8);
    EXPECT_EQ(hand["overlap"], false);
    EXPECT_EQ(hand["navigation_roots"][0]["state"], "active");
    // Without a walk the subject's position is the certificate's root itself. The replay target
    // below is the same event, seen from the replay side.
    EXPECT_EQ(hand["navigation_roots"][0]["subject_anchor"], certificate["root"]);
    const json& targets = hand["replay_targets"];
    EXPECT_EQ(targets["complete"], true);
    ASSERT_EQ(targets["targets"].size(), 1u);
    EXPECT_EQ(targets["targets"][0]["event_index"], certificate["root"]["event_index"]);
    EXPECT_EQ(targets["targets"][0]["kind"], "bet");

    // Offset 1 with the same pins gives the other hand, so the order is stable between requests
    // and no hand is shown twice or left out.
    const json next = histories(answer, {{"family", "wager"},
                                         {"outcome", "called_without_raise"},
                                         {"state", "known"},
                                         {"limit", 1},
                                         {"offset", 1}});
    EXPECT_EQ(next["hands"][0]["id"], qm::testing::row_id_of(*store, "two-calls"));
}

// A connected question keeps two identities for each decision: the root that the statistic counted
// and the subject that the walk arrived at. The single empty stage makes them coincide, which
// allows exact comparison of every field; the tests with converging roots cover the case where
// they part.
TEST_F(NextResponses, AConnectedWalkKeepsItsOriginalRootsApart) {
    // Connected Research is source-pinned to one account's exact game.
    json params = anns_game();
    // The definition hash is needed twice, once for the connected walk and once for the episodes.
    // Both members have to name the same definition.
    params.update({{"expected_source_revision", store->read_revision()},
                   {"expected_definition_hash", params["episode_definition_hash"]}});
    params["analysis_selection"] = {
        {"schema_version", 2}, {"population", "opportunities"}, {"stages", json::array({{{"path", json::array()}}})}};
    const nlohmann::ordered_json answer = summary(params);
    // One stage with an empty path: every root is its own current subject.
    EXPECT_EQ(answer["decision_total"], answer["episodes"]["roots"]);
    EXPECT_EQ(answer["root_decision_total"], answer["episodes"]["roots"]);
    EXPECT_NE(answer["episode_hash"], summary(question())["episode_hash"]);

    const json page = histories(answer,
                                {{"family", "check"}, {"outcome", "checked_through"}, {"state", "known"}, {"limit", 1},
                                 {"offset", 0}},
                                params);
    EXPECT_EQ(page["total"], 1);
    EXPECT_EQ(page["decision_total"], 1);
    ASSERT_EQ(page["hands"].size(), 1u);
    const json& hand = page["hands"][0];
    EXPECT_EQ(hand["id"], qm::testing::row_id_of(*store, "checked"));
    const json& roots = hand["navigation_roots"];
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0]["root"]["player"], "Ann");
    // The root is a check, which the statistic counts as an opportunity and not as a hit. The bit
    // comes along unchanged into the certificate's original roots.
    EXPECT_EQ(roots[0]["root"]["stat_hit"], 0);
    EXPECT_EQ(roots[0]["state"], "active");
    const json& certificate = hand["response_episodes"][0];
    EXPECT_EQ(roots[0]["root"]["event_index"], certificate["subject"]["event_index"]);
    EXPECT_EQ(certificate["original_roots"],
              json::array({{{"player", "Ann"}, {"event_index", certificate["subject"]["event_index"]}, {"stat_hit", 0}}}));
}

// The older selection form has one path and no stages. With an empty path it must give the same
// roots as the question without a selection, and with a path it may only take roots away.
TEST_F(NextResponses, ASchemaOneCohortSelectsItsRootsFromTheContextPopulation) {
    json params = anns_game();
    // Taken before the connected members are added, as the measure for both later summaries.
    const json plain = summary(params)["episodes"];
    // Connected Research is source-pinned.
    params["expected_source_revision"] = store->read_revision();
    params["expected_definition_hash"] = params["episode_definition_hash"];
    params["analysis_selection"] = {
        {"schema_version", 1}, {"population", "opportunities"}, {"path", json::array()}};
    const nlohmann::ordered_json everything = summary(params);
    EXPECT_EQ(everything["episodes"]["roots"], plain["roots"]);
    // A recorded-action path narrows the roots to Ann's checks.
    params["analysis_selection"]["path"] = json::array({{{"dimension", "action"}, {"bucket", "check"}}});
    const nlohmann::ordered_json checks = summary(params);
    EXPECT_LT(checks["episodes"]["roots"].get<int64_t>(), plain["roots"].get<int64_t>());
    // With only checks left the wager family is still listed, but with no opportunities. The
    // families in the answer do not depend on the selection.
    for (const auto& family : checks["episodes"]["families"]) {
        if (family["family"] == "wager") {
            EXPECT_EQ(family["opportunities"], 0);
        }
    }
    // The path stays as it was and only the population changes, so the refusal is about selecting
    // hits. A sample cut down to hits would no longer hold the roots that the connected question
    // started from.
    params["analysis_selection"]["population"] = "hits";
    EXPECT_EQ(qm::testing::error_text([&] { summary(params); }),
              "Response sample must retain its connected root population");
}

// The capsule reads its base report without the other dimensions' groups;
// every other member must be the full report's, whatever the question.
TEST_F(NextResponses, TheBaseReportWithoutOtherDimensionsAnswersAsTheFullOne) {
    const json ann = anns_game();
    json walk = ann;
    // The pins are added to walk before cohort is copied from it, so both are connected questions.
    // Each then receives its own form of selection.
    walk.update({{"expected_source_revision", store->read_revision()},
                 {"expected_definition_hash", walk["episode_definition_hash"]}});
    json cohort = walk;
    walk["analysis_selection"] = {
        {"schema_version", 2}, {"population", "opportunities"}, {"stages", json::array({{{"path", json::array()}}})}};
    cohort["analysis_selection"] = {{"schema_version", 1},
                                    {"population", "opportunities"},
                                    {"path", json::array({{{"dimension", "action"}, {"bucket", "check"}}})}};
    json bucketed = question();
    // The two questions with a bucket or population bring a dimension_only flag of their own, as
    // the text "0" here and as false below. The capsule has to replace it with true and still
    // answer as the full report does.
    bucketed.update({{"dimension", "action"}, {"bucket", "check"}, {"dimension_only", "0"}});
    json hits = question();
    hits.update({{"population", "hits"}, {"dimension", "aggressor_position"}, {"dimension_only", false}});
    for (const json& params : {question(), ann, walk, cohort, bucketed, hits}) {
        json asked = params;
        asked.erase("episode_definition_hash");
        const nlohmann::ordered_json full = qm::research_routes::stat_research(*service, asked);
        // The full report must not have the member at all, because its absence is what tells the
        // two reports apart in the comparison below.
        ASSERT_FALSE(full.contains("dimension_only")) << params.dump();
        const reports::Capsule capsule = reports::prepare(*service, params);
        EXPECT_EQ(capsule.base["dimension_only"], true) << params.dump();
        for (const auto& [key, value] : full.items()) {
            if (key == "dimensions") continue;
            ASSERT_TRUE(capsule.base.contains(key)) << key << " of " << params.dump();
            EXPECT_EQ(capsule.base[key], value) << key << " of " << params.dump();
        }
        // The loop above finds members that the capsule lacks or changes. This one goes the other
        // way and finds members that it adds, of which only dimension_only is allowed.
        for (const auto& [key, _] : capsule.base.items()) {
            EXPECT_TRUE(full.contains(key) || key == "dimension_only") << key << " of " << params.dump();
        }
    }
    // A flag the engine refuses is still refused.
    json refused = question();
    // The capsule sets the flag to true itself, so a bad value could be overwritten unseen. The
    // message shows that the client's value is examined first.
    refused["dimension_only"] = "maybe";
    EXPECT_EQ(qm::testing::error_text([&] { summary(refused); }), "dimension_only must be a boolean or 0/1 flag");
}

// Computes each capsule twice, once with the held copy of the view and once with the copy switched
// off, and compares base, episodes, certificates and hash. The counts of traced statements prove
// that the two runs really took different ways; without them, equal results could mean that the
// copy was not used in either.
TEST_F(NextResponses, ReadingTheHeldViewAnswersAsRecomputingItInEveryStatement) {
    json bucketed = question();
    bucketed.update({{"dimension", "action"}, {"bucket", "check"}});
    json hits = question();
    hits.update({{"population", "hits"}, {"dimension", "aggressor_position"}});
    json misses = anns_game();
    misses["population"] = "misses";
    for (const json& params : {question(), anns_game(), bucketed, hits, misses}) {
        // Declared outside the inner block, so the capsule outlives the trace. The first trace has
        // to end before the second run, or it would record those statements too.
        reports::Capsule held;
        {
            const qm::testing::StatementTrace trace(*store->db);
            held = reports::prepare(*service, params);
            // The base report, the root statement and the forced coverage,
            // whose unconditioned chain has the view's stage.
            EXPECT_EQ(trace.count("FROM held_base_"), 3u) << params.dump();
        }
        // The switch works through the lifetime of this object. It lasts until the end of the loop
        // body, so the next question starts with the copy allowed again.
        const qm::held_population::RecomputeEveryStatement recompute;
        const qm::testing::StatementTrace trace(*store->db);
        const reports::Capsule recomputed = reports::prepare(*service, params);
        // The pattern is shorter than the one above on purpose: any statement that names the copy
        // counts here, and not just a read from it.
        EXPECT_EQ(trace.count("held_base_"), 0u) << params.dump();
        EXPECT_EQ(held.base, recomputed.base) << params.dump();
        EXPECT_EQ(held.episodes, recomputed.episodes) << params.dump();
        EXPECT_EQ(held.certificates, recomputed.certificates) << params.dump();
        EXPECT_EQ(held.episode_hash, recomputed.episode_hash) << params.dump();
        // Two empty lists would compare as equal, so each question must yield at least one
        // certificate.
        EXPECT_GT(held.certificates.size(), 0u) << params.dump();
    }
}

// Digests are read once per hand and original roots taken from the root
// rows: each certificate must still carry its own hand's digest and its own
// root, also where a hand holds several certificates.
TEST_F(NextResponses, EveryCertificateCarriesItsOwnHandsDigestAndRoot) {
    bool shared = false;
    for (const json& params : {question(), anns_game()}) {
        const reports::Capsule capsule = reports::prepare(*service, params);
        // Counts certificates by hand. The test needs a hand with two or more of them, because a
        // digest or root taken from the wrong row could go unnoticed if each hand held only one.
        std::map<int64_t, int> per_hand;
        int64_t hits = 0;
        for (const json& certificate : capsule.certificates) {
            const json& subject = certificate["subject"];
            const int64_t hand = subject["hand_row_id"].get<int64_t>();
            ++per_hand[hand];
            // The digest is read again with a query for this one hand, independent of the way the
            // capsule fetched it.
            EXPECT_EQ(certificate["digest"],
                      store->db->query_text("SELECT digest FROM hands WHERE id=" + std::to_string(hand)))
                << certificate.dump();
            const json& roots = certificate["original_roots"];
            ASSERT_EQ(roots.size(), 1u) << certificate.dump();
            EXPECT_EQ(roots[0]["player"], subject["player"]);
            EXPECT_EQ(roots[0]["event_index"], subject["event_index"]);
            // Adds up the hit bits so that they can be held against the base report. A bit
            // attached to the wrong root may pass the checks above, but the total would then
            // usually be off.
            hits += roots[0]["stat_hit"].get<int64_t>();
        }
        EXPECT_GT(per_hand.size(), 1u);
        shared = shared || std::any_of(per_hand.begin(), per_hand.end(), [](const auto& hand) { return hand.second > 1; });
        // One certificate for each opportunity: none is dropped and none is made twice. Both sides
        // are wrapped in json to compare values of the same type.
        EXPECT_EQ(json(static_cast<int64_t>(capsule.certificates.size())), json(capsule.base["counts"]["opportunities"]));
        EXPECT_EQ(json(hits), json(capsule.base["counts"]["hits"])) << params.dump();
    }
    // Some hand holds several players' roots.
    EXPECT_TRUE(shared);
}

// A statement over the held view reads the copy only where it provably
// answers as the chain: same chain and bound values up to the stage, every
// named column held, nothing that could see an unnamed one.
TEST_F(NextResponses, AStatementReadsTheHeldViewOnlyWhereItAnswersAlike) {
    json asked = question();
    asked.erase("episode_definition_hash");
    qm::research_routes::Prepared prepared = qm::research_routes::prepare(*service, asked);
    // A reference into prepared, which therefore has to stay alive for as long as the view is
    // used.
    const qm::stat_research::ResearchView& view = prepared.view;
    // The list of statements tells HeldBase which columns its readers name, here hand_row_id,
    // player and kind. Statements are later judged by those columns, so one that asks for stat_hit
    // or amount goes back to the chain.
    qm::held_population::HeldBase held(*store->db, view, {view.sql + " SELECT hand_row_id,player,kind FROM research"});
    const std::string& chain = view.sql;
    std::vector<qm::core::SqlValue> other_values = view.args;
    ASSERT_FALSE(other_values.empty());
    // Only the first bound value changes and the statement's text stays the same. The copy was
    // filled with the old value, so a match on the text alone would return the wrong rows.
    other_values.front() = std::string("another value");
    std::string other_inline = qm::research_samples::inlined_stages(chain);
    // 30 is the length of ",anchors AS NOT MATERIALIZED (", so one blank goes in right behind the
    // bracket. The SQL means the same, yet the stage's text is no longer equal, and the comparison
    // is by text.
    other_inline.replace(other_inline.find(",anchors AS NOT MATERIALIZED (") + 30, 0, " ");
    std::string other_stage = chain;
    // The same edit for the stage research_base, whose opening ",research_base AS (" is 19
    // characters long.
    other_stage.replace(other_stage.find(",research_base AS (") + 19, 0, " ");
    // The served flag says whether rewrite may answer from the copy. COUNT(*) is allowed because
    // it depends on the rows and on no column. A star, DISTINCT over a star and UNION depend on
    // all columns, including those that the copy does not hold, and an ordinal names its column
    // only by position.
    const struct {
        const char* name;
        std::string sql;
        std::vector<qm::core::SqlValue> args;
        bool served;
    } cases[] = {
        {"named columns", chain + " SELECT hand_row_id,player,kind FROM research ORDER BY hand_row_id,player,kind",
         view.args, true},
        {"its stages asked to stay inline",
         qm::research_samples::inlined_stages(chain) + " SELECT hand_row_id,player,kind FROM research ORDER BY "
                                                        "hand_row_id,player,kind",
         view.args, true},
        {"another inline stage before it", other_inline + " SELECT hand_row_id FROM research", view.args, false},
        {"an ordinal", chain + " SELECT hand_row_id,player FROM research ORDER BY 2", view.args, false},
        {"a column no reader named before the copy", chain + " SELECT SUM(stat_hit),MAX(amount) FROM research",
         view.args, false},
        {"counted rows", chain + " SELECT COUNT(*) FROM research", view.args, true},
        {"its own result columns", chain + " SELECT * FROM research", view.args, false},
        {"a star in a distinct set", chain + " SELECT COUNT(*) FROM (SELECT DISTINCT * FROM research)", view.args,
         false},
        {"a qualified star in a distinct set",
         chain + " SELECT COUNT(*) FROM (SELECT DISTINCT r.* FROM research r)", view.args, false},
        {"a union", chain + " SELECT COUNT(*) FROM (SELECT * FROM research UNION SELECT * FROM research)", view.args,
         false},
        {"other bound values", chain + " SELECT hand_row_id FROM research", other_values, false},
        {"another stage text", other_stage + " SELECT hand_row_id FROM research", view.args, false},
    };
    for (const auto& c : cases) {
        const auto rewritten = held.rewrite(c.sql, c.args);
        EXPECT_EQ(rewritten.has_value(), c.served) << c.name;
        // A refusal is a complete result: the caller runs the original statement, so there is
        // nothing more to compare.
        if (!rewritten) continue;
        EXPECT_NE(rewritten->find("held_base_"), std::string::npos) << c.name;
        const auto original = read(c.sql, c.args);
        // The rewritten statement takes the same bound values as the original. Both run directly
        // on the connection, and the rows must agree in content and order.
        EXPECT_EQ(read(*rewritten, c.args), original) << c.name;
        EXPECT_GT(original.size(), 0u) << c.name;
    }
    // The counter rises only when a rewrite is given. Three of the cases are marked as served.
    EXPECT_EQ(held.served(), 3u);
}

// A view's research_base is read from its unconditioned chain's copy only
// where that stage is the view's without its closing filter: the view then
// reads the marked rows, the unconditioned chain every row, each as its own
// chain answers.
TEST_F(NextResponses, TheUnconditionedChainsCopyServesTheViewOnlyWhereItsStageDerives) {
    // Bets, raises, calls and folds after the first draw; only those facing
    // a bet kept.
    json asked = question();
    asked.erase("episode_definition_hash");
    asked["statistic_id"] = "aggression_frequency_draw_1";
    asked["version"] = store->analytics->definition("aggression_frequency_draw_1")["version"];
    asked["facing"] = "facing";
    qm::research_routes::Prepared prepared = qm::research_routes::prepare(*service, asked);
    const qm::stat_research::ResearchView& view = prepared.view;
    // Derives the chain without the closing filter from the same prepared question. One copy of
    // its rows can then serve both: all rows for this chain and the marked ones for the view.
    const qm::stat_research::ResearchView raw = qm::research_conditions::raw_view(*prepared.engine, view);
    const auto edited = [](qm::stat_research::ResearchView chain, const std::string& from, const std::string& to) {
        // The search starts at research_base, so the same text in an earlier stage is left alone.
        // If the text is missing, the expectation fails and the chain comes back unchanged, where
        // a replace at npos would throw.
        const std::size_t head = chain.sql.find(",research_base AS (");
        const std::size_t at = chain.sql.find(from, head);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) chain.sql.replace(at, from.size(), to);
        return chain;
    };
    std::vector<qm::core::SqlValue> other_values = raw.args;
    ASSERT_FALSE(other_values.empty());
    other_values.front() = std::string("another value");
    qm::stat_research::ResearchView other = raw;
    other.args = other_values;
    qm::stat_research::ResearchView other_prefix = raw;
    // The added stage is never read and cannot change a result. The copy is still refused, because
    // everything before research_base has to be the same text.
    other_prefix.sql.insert(other_prefix.sql.find(",research_base AS ("), ",unread AS (SELECT 1)");
    // A window over all rows depends on where the filter applies: among 10 rows of which 4 pass,
    // it gives 10 or 4. The view's rows could then not be taken from the wider copy, even though
    // both chains carry the same edit.
    const std::string across = "(SELECT a.*,COUNT(*) OVER () AS rows_seen,";
    const struct {
        const char* name;
        qm::stat_research::ResearchView view, wider;
        bool widened;
    } cases[] = {
        {"the unconditioned chain", view, raw, true},
        {"the view itself", view, view, false},
        {"other bound values before the stage", view, other, false},
        {"another text before the stage", view, other_prefix, false},
        {"another projection", view, edited(raw, "(SELECT a.*,", "(SELECT a.*,1 AS extra,"), false},
        {"a projection across rows", edited(view, "(SELECT a.*,", across), edited(raw, "(SELECT a.*,", across), false},
    };
    for (const auto& c : cases) {
        // The wider chain is passed by address and is optional. widened() tells whether the copy
        // was built from it; if not, the object is still usable for the view alone.
        const qm::held_population::HeldBase held(*store->db, c.view, {}, {}, &c.wider);
        EXPECT_EQ(held.widened(), c.widened) << c.name;
    }

    const std::string columns = " SELECT hand_row_id,player,event_index,kind,decision_round FROM research_base ORDER BY "
                                "hand_row_id,player,event_index";
    qm::held_population::HeldBase held(*store->db, view, {view.sql + columns}, {}, &raw);
    ASSERT_TRUE(held.widened());
    std::vector<std::size_t> rows;
    // The order view, unconditioned chain, view shows that serving one chain does not disturb the
    // other. Each result is compared with its own chain, and the row counts are kept for the check
    // at the end.
    for (const qm::stat_research::ResearchView* chain : {&view, &raw, &view}) {
        const std::string sql = chain->sql + columns;
        const auto rewritten = held.rewrite(sql, chain->args);
        ASSERT_TRUE(rewritten.has_value());
        const auto original = read(sql, chain->args);
        EXPECT_EQ(read(*rewritten, chain->args), original);
        rows.push_back(original.size());
    }
    EXPECT_EQ(held.served(), 3u);
    // The condition keeps some of the unconditioned rows, not all.
    EXPECT_GT(rows[0], 0u);
    // If the filter kept every row, reading the copy without regard to the marks would pass as
    // well. The strict difference makes the test sensitive to that mistake.
    EXPECT_LT(rows[0], rows[1]);
}

// A HUD answer can go stale between being computed and being published. The summary therefore
// carries the fields and the context revision with which the question can be admitted again at
// that moment. The test builds a real manifest first, asks the summary in its scope, and then
// checks those members and their absence from a plain question.
TEST_F(NextResponses, AHudSummaryCarriesItsPublicationMembers) {
    store->save_profile(
        {{"id", "plain"}, {"name", "plain"}, {"family", "draw"}, {"stats", json::array({"bet_no_bet_draw_1"})}});
    const json answer = qm::hud_values::manifest_answer(*store, {{"profile", "plain"}, {"table", "Alpha"}}, "user",
                                                        qm::hud_populations::populations);
    ASSERT_EQ(answer["tables"].size(), 1u) << answer.dump();
    const json& table = answer["tables"][0];
    const json& manifest = table["hud_manifest"];
    json params = question();
    params.update({{"scope", "hud"},
                   {"player", "Ann"},
                   {"profile", "plain"},
                   {"binding_id", table["binding_id"]},
                   {"expected_hud_manifest", manifest["manifest_id"]}});
    // Copies each scope field from the manifest, so the request describes exactly the scope that
    // the manifest was issued for.
    for (const auto field : qm::hud_scope::HUD_SCOPE_FIELDS) {
        params[std::string(field)] = manifest["scope"][std::string(field)];
    }
    // The service from SetUp was built before the profile was saved. The new one reads the
    // revision as it is now.
    renew();
    const nlohmann::ordered_json hud = summary(params);
    EXPECT_EQ(hud["hud_manifest"], manifest);
    // The publication re-admits the question's HUD report fields under the
    // statistic's id, at the context revision the base report read.
    ASSERT_TRUE(hud.contains("_hud_publication_params"));
    const nlohmann::ordered_json& fields = hud["_hud_publication_params"];
    EXPECT_EQ(fields["id"], "bet_no_bet_draw_1");
    EXPECT_EQ(fields["binding_id"], table["binding_id"]);
    EXPECT_EQ(fields["expected_hud_manifest"], manifest["manifest_id"]);
    // The fields are a closed set: only the id and the report's own admission fields may appear.
    // The definition hash belongs to the episode request and has to be left behind.
    for (const auto& [key, _] : fields.items()) {
        EXPECT_TRUE(key == "id" || qm::hud_admission::REPORT_FIELDS.contains(key)) << key;
    }
    EXPECT_FALSE(fields.contains("episode_definition_hash"));
    EXPECT_TRUE(hud["hud_context_revision"].is_number_integer());
    // The revision to publish at is the one the base report has read. A later revision here would
    // hide a change that happened in between.
    EXPECT_EQ(hud["_hud_publication_context_revision"], hud["hud_context_revision"]);
    // Without a HUD scope there is nothing to re-admit.
    const nlohmann::ordered_json plain = summary(question());
    EXPECT_FALSE(plain.contains("_hud_publication_params"));
    EXPECT_FALSE(plain.contains("_hud_publication_context_revision"));
}

TEST(NextResponseBudget, TheEncodedAnswerIsMeasuredInUtf8Bytes) {
    // {"a": "<text>"} spends nine bytes around its text.
    const int64_t room = reports::MAX_BYTES - 9;
    const auto document = [](std::string text) { return nlohmann::ordered_json{{"a", std::move(text)}}; };
    const char* refusal = "Response episode evidence exceeds 8 MiB; choose a smaller hand page";
    // Exactly MAX_BYTES in total, which is still accepted: the limit is inclusive.
    EXPECT_NO_THROW(reports::require_budget(document(std::string(room, 'x')), refusal));
    // A non-ASCII character counts as its UTF-8 bytes, never as an escape.
    EXPECT_NO_THROW(reports::require_budget(document(std::string(room - 2, 'x') + "\xc3\xa9"), refusal));
    EXPECT_EQ(qm::testing::error_text([&] { reports::require_budget(document(std::string(room + 1, 'x')), refusal); }),
              refusal);
    // The text has room characters, since room - 1 letters and one accented letter add up to that,
    // but it takes room + 1 bytes. Counting characters would let it pass. In the accepted case
    // above, an escape of six characters in place of the two bytes would come to room + 4 and be
    // refused.
    EXPECT_EQ(qm::testing::error_text(
                  [&] { reports::require_budget(document(std::string(room - 1, 'x') + "\xc3\xa9"), refusal); }),
              refusal);
}

// One hand in which Bob calls twice before the draw, draws, then bets after
// it and both opponents fold: walking each call to his draw and on to his
// next betting decision brings both roots to that one bet.
class ConvergingRoots : public ::testing::Test {
protected:
    // Builds one hand, a statistic that counts calls, and a question with three stages. The order
    // matters: the hand must be imported and the definition saved before the generation, the
    // revision and the definition hash are read into params.
    void SetUp() override {
        (void)qm::testing::sidecars_registered;
        store = std::make_unique<qm::store::Store>(dir.file("hands.sqlite3"), nullptr, false);
        using qm::testing::ev;
        // The two calls that matter are Bob's own, one before Cy's raise and one after it. Both
        // are followed by the same draw and the same bet, so the walks that start at them end at
        // one event.
        const json hand = qm::testing::response_hand(
            "converging", {ev("post", "Bob", 1), ev("post", "Cy", 2), ev("call", "Ann", 2), ev("call", "Bob", 1),
                           ev("raise", "Cy", 2), ev("call", "Ann", 2), ev("call", "Bob", 2), qm::testing::phase(1),
                           qm::testing::drew("Bob", 1), qm::testing::drew("Cy", 0), qm::testing::drew("Ann", 0),
                           ev("bet", "Bob", 2), ev("fold", "Cy"), ev("fold", "Ann"), ev("return", "Bob", 2),
                           ev("collect", "Bob", 12)});
        ASSERT_EQ(qm::testing::import_hands(*store, json::array({hand})).imported, 1);
        qm::analytics::Analytics engine(*store->db);
        // Opportunity and hit have the same condition, so every call counts as both. The test is
        // about where the roots lead and needs no misses.
        const json statistic = engine.save_definition({{"name", "Calls"},
                                                       {"source", "decision"},
                                                       {"families", {"draw"}},
                                                       {"opportunity", {{"field", "kind"}, {"op", "eq"}, {"value", "call"}}},
                                                       {"hit", {{"field", "kind"}, {"op", "eq"}, {"value", "call"}}}});
        const json definition = engine.definition(statistic["id"], statistic["version"]);
        const std::string hash = qm::hud_manifest::canonical_hash(definition);
        // One hash fills both definition members, because the connected walk and the episodes ask
        // about the same definition.
        params = {{"statistic_id", statistic["id"]},
                  {"version", statistic["version"]},
                  {"family", "draw"},
                  {"expected_dataset", "user"},
                  {"expected_database_epoch", store->database_epoch},
                  {"expected_generation", qm::stat_research_projection::generation(*store->db)},
                  {"expected_source_revision", store->read_revision()},
                  {"expected_definition_hash", hash},
                  {"episode_definition_hash", hash}};
        params.update(qm::testing::response_game("Bob", store->db->query_text("SELECT ruleset_id FROM hands LIMIT 1").value_or("")));
        // The first stage keeps each call as a root, the second goes to the actor's next draw and
        // the third to his next betting decision. Passing through the draw is what brings the
        // walks together: the next betting decision after the first call would be the second call
        // and not the bet.
        params["analysis_selection"] = {
            {"schema_version", 2},
            {"population", "opportunities"},
            {"stages", json::array({{{"path", json::array()}},
                                    {{"via", {{"operation", "actor_next"}, {"scope", "draw"}, {"bucket", DRAW}}},
                                     {"path", json::array()}},
                                    {{"via", {{"operation", "actor_next"}, {"scope", "betting"}, {"bucket", BET}}},
                                     {"path", json::array()}}})}};
        service = std::make_unique<qm::report_service::ReportService>(
            *store->db, qm::report_service::ReportServiceOptions{.source_revision = store->read_revision()});
    }

    static constexpr const char* DRAW = "round 1 draw 1";
    static constexpr const char* BET = "round 1 bet";
    qm::testing::TempDir dir;
    std::unique_ptr<qm::store::Store> store;
    std::unique_ptr<qm::report_service::ReportService> service;
    json params;
};

// The two totals answer different questions. decision_total counts decisions reached, which is one
// bet, and root_decision_total counts the calls that led there, which is two. The certificate
// exists once for the bet and lists both calls as its original roots.
TEST_F(ConvergingRoots, OneDecisionCountsOnceAndItsRootsApart) {
    const nlohmann::ordered_json answer = reports::report(*service, params, false);
    EXPECT_EQ(answer["total"], 1) << answer["episodes"].dump();
    EXPECT_EQ(answer["decision_total"], 1);
    EXPECT_EQ(answer["root_decision_total"], 2);

    // The page is asked with the same params, walk included, and adds only the pins and the
    // selection. Without the walk the summary hash would be a different one.
    json page = params;
    page["expected_episode_source_revision"] = answer["source_revision"];
    page["expected_episode_hash"] = answer["episode_hash"];
    page["episode_selection"] = {
        {"family", "wager"}, {"outcome", "all_opponents_folded"}, {"state", "known"}, {"limit", 25}, {"offset", 0}};
    const json histories = reports::report(*service, page, true);
    EXPECT_EQ(histories["decision_total"], 1);
    EXPECT_EQ(histories["root_decision_total"], 2);
    ASSERT_EQ(histories["hands"].size(), 1u);
    const json& hand = histories["hands"][0];
    ASSERT_EQ(hand["response_episodes"].size(), 1u);
    const json& certificate = hand["response_episodes"][0];
    EXPECT_EQ(certificate["root"]["kind"], "bet");
    const json& roots = certificate["original_roots"];
    ASSERT_EQ(roots.size(), 2u);
    // Original roots come in the order of their events. The loop below relies on this, since it
    // pairs them with the navigation roots by index.
    EXPECT_LT(roots[0]["event_index"].get<int64_t>(), roots[1]["event_index"].get<int64_t>());
    // Each original root keeps its own witness of the walk to the bet.
    ASSERT_EQ(hand["navigation_roots"].size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(hand["navigation_roots"][i]["root"]["event_index"], roots[i]["event_index"]);
    }
    // One replay target: the one current decision.
    EXPECT_EQ(hand["replay_targets"]["targets"].size(), 1u);
}

// Seeding goes by root and not by certificate, so the one certified bet gives two seeds that share
// a subject. If they were merged, the branch would lose a root of the original statistic, and its
// root counts would no longer agree with those of the summary.
TEST_F(ConvergingRoots, ABranchSeedsEachRootOfTheConvergedDecision) {
    const nlohmann::ordered_json answer = reports::report(*service, params, false);
    // Begins from the walked question, so the three stages belong to the summary. The branch has a
    // single empty stage of its own and stays where the response ended.
    json branch_params = params;
    branch_params["expected_episode_source_revision"] = answer["source_revision"];
    branch_params["expected_episode_hash"] = answer["episode_hash"];
    branch_params["episode_branch"] = {
        {"schema_version", 1},
        {"family", "wager"},
        {"outcome", "all_opponents_folded"},
        {"analysis_selection",
         {{"schema_version", 2}, {"population", "opportunities"}, {"stages", json::array({{{"path", json::array()}}})}}},
        {"dimension", "action"},
        {"bucket", nullptr},
        {"group_offset", 0},
        {"group_limit", 10},
        {"group_search", ""},
        {"limit", 10},
        {"offset", 0}};
    const nlohmann::ordered_json page = qm::response_branch_reports::report(*service, branch_params, true);
    const nlohmann::ordered_json& receipt = page["branch_receipt"];
    // Two anchors and one subject decision, both before and after the branch's own stage. The
    // empty path neither joins the roots nor drops one.
    EXPECT_EQ(receipt["selected_root_anchors"], 2);
    EXPECT_EQ(receipt["selected_subject_decisions"], 1);
    EXPECT_EQ(receipt["current_root_anchors"], 2);
    EXPECT_EQ(receipt["current_subject_decisions"], 1);
    ASSERT_EQ(page["branch_research"]["hands"].size(), 1u);
    const nlohmann::ordered_json& hand = page["branch_research"]["hands"][0];
    EXPECT_EQ(hand["navigation_roots"].size(), 2u);
    // Both shown roots lead back to one certificate, listed once with the
    // summary walk of each of its roots.
    ASSERT_EQ(hand["response_branch_witnesses"].size(), 1u);
    // One entry for each call, so the walk of either root to the bet can still be shown although
    // the certificate itself is listed only once.
    EXPECT_EQ(hand["response_branch_witnesses"][0]["prior_navigation"].size(), 2u);
    EXPECT_EQ(hand["replay_targets"]["targets"].size(), 1u);
}

}  // namespace response_episode_reports_test
