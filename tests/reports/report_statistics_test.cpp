// The HUD reads of the report facade: a value, batch or sample behind one
// cell of an admitted table, held to its manifest, counted over the seat's
// account (or its person alias in the table's room), carrying its lineage;
// and the refusals that keep HUD reads inside what was admitted.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/hud/hud_manifests.hpp"
#include "quill_mark/hud/hud_pins.hpp"
#include "quill_mark/hud/hud_populations.hpp"
#include "quill_mark/hud/hud_scope.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/statistics/statistic_evaluation.hpp"
#include "quill_mark/statistics/statistic_expressions.hpp"
#include "quill_mark/store/hud_values.hpp"
#include "quill_mark/store/store.hpp"
#include "reports/heads_up_hands.hpp"
#include "statistics/recorded_funding.hpp"
#include "storage/stored_hands.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

using nlohmann::json;
using qm::report_service::ReportService;
using qm::testing::error_text;

namespace {

// The hand is taken by value, so the edits land on a copy and the caller's hand keeps its own room
// and table.
json in_room(json hand, const std::string& room, const std::string& table) {
    hand["room"] = room;
    hand["table_name"] = table;
    return hand;
}

// Ann and Bob at the club's table Alpha; Ann's second club account Annie at
// Beta; Ann again in another room. The person alias "ann" holds all three
// accounts of Ann.
class HudStatisticReads : public ::testing::Test {
protected:
    // The order of the steps matters: the expression must exist before a profile can list its id,
    // and the profiles and the alias before the manifests are asked for. The services come last,
    // once the file holds everything they read. A fatal assertion here makes GoogleTest skip the
    // test body, so no test runs on a half-built fixture.
    void SetUp() override {
        // Four hands belong to the club and one to another room. Ann plays three of the club hands
        // at Alpha, and the fourth is renamed to Annie and moved to Beta. The counts expected in
        // the tests, 3 for Ann alone and 4 for the pooled alias, follow from this layout.
        json hands = json::array({in_room(qm::testing::heads_up("1", 0, true), "Club", "Alpha"),
                                  in_room(qm::testing::heads_up("2", 5, false), "Club", "Alpha"),
                                  in_room(qm::testing::folded_blind("3", 7), "Club", "Alpha"),
                                  in_room(qm::testing::renamed(qm::testing::heads_up("4", 1, true), "Ann", "Annie"), "Club", "Beta"),
                                  in_room(qm::testing::heads_up("5", 2, true), "Other", "Gamma")});
        qm::store::Store store(path);
        ASSERT_EQ(store.import_text(hands.dump(), "hands.json").to_json()["imported"], 5);
        // Builds one operand of the expression. The reference and coverage requirement are copied
        // from the metadata of version 1 of the definition, so the pin agrees with what the store
        // holds instead of repeating it by hand.
        const auto pin = [&](const char* id) {
            const json metadata = qm::statistic_expressions::metadata(*store.analytics, id, 1);
            return json{{"reference", metadata["reference"]},
                        {"metric", "rate"},
                        {"coverage_requirement", metadata["coverage_requirement"]}};
        };
        // The left operand is vpip and the right one pfr, which is why a read of component "right"
        // must answer with pfr. The stored id is kept because the profiles and requests name the
        // expression by it.
        expression = store.save_definition(
            {{"kind", "expression"},
             {"name", "VPIP less PFR"},
             {"expression",
              {{"schema_version", 1}, {"operation", "rate_difference"}, {"left", pin("vpip")}, {"right", pin("pfr")}}}})["id"];
        // The two profiles list the same statistics and differ, apart from their id and name, only
        // in whether person aliases are combined. A difference between their answers for one seat
        // therefore comes from that flag.
        for (const auto& [id, combine] : {std::pair{"plain", false}, std::pair{"sum", true}}) {
            store.save_profile({{"id", id},
                                {"name", id},
                                {"family", "draw"},
                                {"stats", json::array({"vpip", "pfr", expression})},
                                {"combine_person_aliases", combine}});
        }
        // The alias deliberately spans two rooms, so a read at a club table has to leave one
        // member out. It is saved before the manifests are requested, so they are built from the
        // same state that the reads meet later.
        store.save_alias({{"id", "ann"},
                          {"name", "Ann"},
                          {"kind", "person"},
                          {"members", json::array({{{"room", "Club"}, {"player", "Ann"}},
                                                   {{"room", "Club"}, {"player", "Annie"}},
                                                   {{"room", "Other"}, {"player", "Ann"}}})}});
        // Each profile gets its own manifest for table Alpha. The answer must hold exactly one
        // table, since its first entry is taken as the binding and scope for that profile's
        // requests.
        for (const char* profile : {"plain", "sum"}) {
            const json answer = qm::hud_values::manifest_answer(store, {{"profile", profile}, {"table", "Alpha"}},
                                                                   "user", qm::hud_populations::populations);
            ASSERT_EQ(answer["tables"].size(), 1u) << answer.dump();
            tables[profile] = answer["tables"][0];
        }
        // Read while the store is still open; each pinned request sends it back as the expected
        // epoch.
        epoch = store.database_epoch;
        store.close();
        // The funding tables are added through a separate connection after the store has closed,
        // and before either service is built.
        qm::core::Connection writer(path);
        qm::testing::install_funding_tables(writer);
        db = std::make_unique<qm::core::Connection>(path);
        // Both services share one connection and one file and differ only in the manifest flag, so
        // a request that one refuses and the other answers shows the effect of that flag.
        reports = std::make_unique<ReportService>(*db, qm::report_service::ReportServiceOptions{.require_hud_manifest = true});
        loose = std::make_unique<ReportService>(*db);
    }

    // A HUD read of `player`'s cell at Alpha, pinned as the client admitted it.
    json pinned(const std::string& profile, const std::string& player, const json& controls) const {
        // Looking the profile up with at() makes a mistyped name throw; the subscript operator
        // could not insert a missing key here, as the method is const.
        const json& table = tables.at(profile);
        const json& manifest = table["hud_manifest"];
        json params = {{"scope", "hud"},
                       {"player", player},
                       {"profile", profile},
                       {"binding_id", table["binding_id"]},
                       {"expected_dataset", "user"},
                       {"expected_database_epoch", epoch},
                       {"expected_hud_manifest", manifest["manifest_id"]}};
        // The request must repeat the scope that was admitted, so each scope field is copied from
        // the manifest rather than written out in the tests.
        for (const auto field : qm::hud_scope::HUD_SCOPE_FIELDS) {
            params[std::string(field)] = manifest["scope"][std::string(field)];
        }
        // Applied last so that a test can overwrite a pin as well as add controls. The refusal
        // tests use this to replace the expected manifest id with one that matches nothing.
        params.update(controls);
        return params;
    }
    // Finds the version that the manifest admitted for a statistic. An id the manifest does not
    // list gives a JSON null, and reading that as an integer would throw.
    json version_of(const std::string& profile, const std::string& id) const {
        for (const json& reference : tables.at(profile)["hud_manifest"]["definitions"])
            if (reference["id"] == id) return reference["version"];
        return nullptr;
    }
    // The engine's own count over one account of the club's game.
    json evaluated(const std::string& id, const std::string& player) const {
        // Calls the evaluation directly, without the request handling of the report service, to
        // give an independent count. The scope comes from the plain profile's manifest, and
        // game_kind is removed before evaluating. The scope is not tied to table Alpha: Annie's
        // only hand is at Beta and is still counted.
        json filters = {{"player", player}};
        for (const auto field : qm::hud_scope::HUD_SCOPE_FIELDS) {
            filters[std::string(field)] = tables.at("plain")["hud_manifest"]["scope"][std::string(field)];
        }
        filters.erase("game_kind");
        return qm::statistic_evaluation::evaluate(reports->analytics(), id, filters);
    }

    // Members are destroyed in reverse order, so the services go before the connection they read
    // through, and the connection goes before the directory that holds its file. Keep that order
    // when adding members.
    qm::testing::TempDir dir;
    std::string path = dir.file("hands.sqlite3");
    std::string epoch;
    json expression;  // the id of VPIP less PFR
    json tables = json::object();
    // Held by pointer because the connection and the services can only be made in SetUp, after the
    // file has been filled.
    std::unique_ptr<qm::core::Connection> db;
    std::unique_ptr<ReportService> reports;  // demands admitted manifests, as the snapshot road does
    std::unique_ptr<ReportService> loose;    // answers unpinned HUD requests too
};

}  // namespace

TEST_F(HudStatisticReads, AdmittedReadsCarryTheSeatCountsAndTheirLineage) {
    const json& manifest = tables["plain"]["hud_manifest"];
    const json bob = evaluated("vpip", "Bob");
    // Without this check, the comparisons below could pass with zero on both sides.
    ASSERT_GT(bob["opportunities"].get<int64_t>(), 0);

    const json value = reports->statistic(pinned("plain", "Bob", {{"id", "vpip"}}));
    EXPECT_EQ(value["hits"], bob["hits"]);
    EXPECT_EQ(value["opportunities"], bob["opportunities"]);
    EXPECT_EQ(value["hud_manifest"], manifest);
    EXPECT_EQ(value["definition"]["version"], version_of("plain", "vpip"));
    EXPECT_TRUE(value["definition_hash"].is_string());
    // Computed on the connection the service itself reads from, so both sides describe the same
    // state of the database.
    EXPECT_EQ(value["hud_context_revision"], qm::hud_scope::context_revision(*db));
    EXPECT_EQ(value["hud_ownership_version"], 1);
    EXPECT_EQ(value["ownership_policy_revision"], manifest["ownership"]["policy_revision"]);
    EXPECT_FALSE(value.contains("alias"));

    // A component is read through its pinned leaf, bound to the admitted root.
    const json leaf = reports->statistic(pinned("plain", "Ann", {{"id", expression}, {"component", "right"}}));
    EXPECT_EQ(leaf["definition"]["id"], "pfr");
    EXPECT_EQ(leaf["expression_context"]["component"], "right");
    // The hash is that of the leaf that was actually counted, not that of the expression it was
    // reached through.
    EXPECT_EQ(leaf["definition_hash"], leaf["expression_context"]["leaf"]["definition_hash"]);
    EXPECT_EQ(leaf["hud_manifest"], manifest);

    // The batch answers in request order, each statistic bound to the manifest.
    const json batch = reports->statistic_batch(pinned("plain", "Ann", {{"ids", "pfr,vpip"}}));
    ASSERT_EQ(batch["statistics"].size(), 2u);
    EXPECT_EQ(batch["statistics"][0]["definition"]["id"], "pfr");
    EXPECT_EQ(batch["statistics"][1]["hits"], evaluated("vpip", "Ann")["hits"]);
    for (const json& item : batch["statistics"]) EXPECT_TRUE(item["definition_hash"].is_string());
    // Counts Ann's three hands at Alpha. Annie's hand at Beta and the one in the other room stay
    // out, because this profile does not combine aliases.
    EXPECT_EQ(batch["observed_hands"], 3);
    EXPECT_EQ(batch["hud_manifest"], manifest);

    // Sample pages get the initial cards only, never a full preview.
    const json sample = reports->statistic_hands(
        pinned("plain", "Ann", {{"id", "vpip"}, {"version", version_of("plain", "vpip")}, {"mode", "opportunities"}}));
    // In opportunities mode the page lists each hand that gave Ann a chance, whether or not it was
    // a hit, so its three rows match her three opportunities.
    ASSERT_EQ(sample["hands"].size(), 3u);
    EXPECT_EQ(sample["hud_manifest"], manifest);
    for (const json& row : sample["hands"]) {
        EXPECT_EQ(row["review_summary"]["truncated"], true) << row.dump();
        EXPECT_EQ(row["review_summary"]["stages"], json::array());
    }
}

TEST_F(HudStatisticReads, ASeatMappedToAPersonAliasAnswersItsPooledValueInThisRoom) {
    // The alias pools Ann and Annie of the club; its Other-room account stays out.
    const int64_t club = evaluated("vpip", "Ann")["opportunities"].get<int64_t>() +
                         evaluated("vpip", "Annie")["opportunities"].get<int64_t>();
    // Three opportunities from Ann and one from Annie. Fixing the sum as a number keeps the later
    // comparisons from passing on two equally wrong counts.
    ASSERT_EQ(club, 4);

    const json pooled = reports->statistic(pinned("sum", "Ann", {{"id", "vpip"}}));
    EXPECT_EQ(pooled["opportunities"], club);
    // Three hits in four opportunities, so the pooled read really mixes hits and misses.
    EXPECT_EQ(pooled["hits"], 3);
    EXPECT_EQ(pooled["alias"]["id"], "ann");
    // The saved alias has three members, but the answer lists only the two accounts in the table's
    // room, the ones its count was made over.
    EXPECT_EQ(pooled["alias"]["members"].size(), 2u);
    EXPECT_EQ(pooled["hud_manifest"], tables["sum"]["hud_manifest"]);
    EXPECT_TRUE(pooled["definition_hash"].is_string());

    // The same seat under an account-only profile counts Ann alone.
    EXPECT_EQ(reports->statistic(pinned("plain", "Ann", {{"id", "vpip"}}))["opportunities"], 3);

    const json batch = reports->statistic_batch(pinned("sum", "Ann", {{"ids", "vpip"}}));
    EXPECT_EQ(batch["statistics"][0]["opportunities"], club);
    // One more than the 3 hands the plain profile observes for the same seat: Annie's hand at Beta
    // is now included.
    EXPECT_EQ(batch["observed_hands"], 4);
    EXPECT_EQ(batch["filters"]["room"], "Club");

    const json sample = reports->statistic_hands(pinned("sum", "Ann", {{"id", "vpip"}, {"version", version_of("sum", "vpip")}}));
    // No mode is given, so the page lists the hits: 3 hands, against the 4 opportunities of the
    // pooled value.
    EXPECT_EQ(sample["total"], 3);
    ASSERT_EQ(sample["hands"].size(), 3u);
    EXPECT_EQ(sample["hands"][0]["review_summary"]["truncated"], true);
}

TEST_F(HudStatisticReads, RefusalsKeepHudReadsInsideTheAdmission) {
    const json version = version_of("plain", "vpip");
    // One refused request: the service to ask, the method to call, its parameters and the expected
    // message. The service pointer does not own anything; the fixture keeps the services alive.
    struct Case {
        const ReportService* service;
        std::function<json(const ReportService&, const json&)> read;
        json params;
        std::string message;
    };
    // The three wrappers give the methods one common signature, so a single table can mix values,
    // batches and sample pages.
    const auto statistic = [](const ReportService& r, const json& p) { return r.statistic(p); };
    const auto batch = [](const ReportService& r, const json& p) { return r.statistic_batch(p); };
    const auto hands = [](const ReportService& r, const json& p) { return r.statistic_hands(p); };
    // The choice of service is part of each case. With only a room, the strict service stops at
    // the missing binding_id, while the loose one goes on and refuses the expression for lacking
    // an admitted root. In the unknown version case the number is one above the admitted version,
    // and the answer is that the version is unknown rather than that the configuration changed.
    const Case cases[] = {
        // No definition is resolved before the family refusal: "nope" is unknown.
        {loose.get(), batch, {{"ids", "vpip,nope"}, {"scope", "hud"}, {"room", "Club"}},
         "Choose an explicit game family for HUD statistics"},
        {loose.get(), statistic, {{"id", "vpip"}, {"scope", "hud"}, {"room", "Club"}, {"situation", "x"}},
         "Study situations apply to historical reports, not HUD statistics"},
        // Admitted, and the manifest knows the version, but the page must name it.
        {reports.get(), hands, pinned("plain", "Ann", {{"id", "vpip"}}),
         "HUD contributing hands require the admitted statistic version"},
        {reports.get(), statistic, pinned("plain", "Ann", {{"id", "showdown"}}),
         "Choose only statistics in the admitted HUD configuration"},
        {reports.get(), statistic, pinned("plain", "Ann", {{"id", "vpip"}, {"version", version.get<int64_t>() + 1}}),
         "Unknown statistic version"},
        {reports.get(), statistic, {{"id", "vpip"}, {"scope", "hud"}, {"room", "Club"}},
         "A HUD report requires an exact table binding_id"},
        {loose.get(), statistic, {{"id", expression}, {"scope", "hud"}, {"room", "Club"}},
         "HUD expressions require the admitted root configuration"},
        {loose.get(), batch, {{"ids", "vpip," + expression.get<std::string>()}, {"scope", "hud"}, {"room", "Club"}, {"family", "draw"}},
         "HUD expressions require the admitted root configuration"},
        {reports.get(), batch, pinned("plain", "Ann", {{"ids", "vpip"}, {"expected_hud_manifest", std::string(64, 'a')}}),
         "The HUD configuration changed. Review and admit the updated profile before continuing."},
        // A root-depth pin needs a schema-14 statistic among the read's own.
        {loose.get(), statistic, {{"id", "vpip"}, {"expected_depth_generation", "12"}},
         "A root-depth dependency pin requires its immutable context14 statistic"},
        {loose.get(), batch, {{"ids", "vpip,pfr"}, {"family", "draw"}, {"expected_depth_generation", "12"}},
         "A root-depth dependency pin requires its immutable context14 statistic"},
        {loose.get(), hands, {{"id", "vpip"}, {"expected_depth_generation", "12"}},
         "A root-depth dependency pin requires its immutable context14 statistic"},
    };
    // The parameters are printed on failure because several cases share one message, which alone
    // would not tell them apart.
    for (const auto& c : cases) EXPECT_EQ(error_text([&] { c.read(*c.service, c.params); }), c.message) << c.params.dump();
    // The type is checked as well as the message, so that a caller can catch a changed
    // configuration apart from other errors.
    EXPECT_THROW(reports->statistic_batch(pinned("plain", "Ann", {{"ids", "vpip"}, {"expected_hud_manifest", std::string(64, 'a')}})),
                 qm::hud_pins::HudManifestConflict);

    // Without a manifest a HUD read still counts reviewed participation only
    // and needs its game family and room.
    const json unpinned = loose->statistic({{"id", "vpip"}, {"scope", "hud"}, {"room", "Club"}, {"player", "Bob"}});
    // No family is passed here and the single read succeeds with the room alone, whereas the batch
    // in the table above is refused for want of one. Bob's count must equal the one made with the
    // manifest's scope.
    EXPECT_EQ(unpinned["opportunities"], evaluated("vpip", "Bob")["opportunities"]);
    // The key must be absent, not null, so its presence alone tells a reader that the answer was
    // admitted.
    EXPECT_FALSE(unpinned.contains("hud_manifest"));
    EXPECT_EQ(error_text([&] { loose->statistic({{"id", "vpip"}, {"scope", "hud"}}); }),
              "Reviewed HUD selection requires an explicit exact room");
}

// The store's own forms send pinned, component and HUD-expression requests
// through a report service on the store connection: the admitted answers are
// the snapshot road's, and what it refuses stays refused.
TEST_F(HudStatisticReads, StoreFormsAnswerCheckedRequestsLikeTheReportService) {
    // A second opening of the file while the fixture's connection stays open, so both roads read
    // the same stored data.
    qm::store::Store store(path);
    // The three requests cover one component, the whole expression and a page of hands. The page
    // also names its version, because contributing hands are refused without the admitted one.
    const json component = pinned("plain", "Ann", {{"id", expression}, {"component", "right"}});
    const json whole = pinned("plain", "Ann", {{"id", expression}});
    const json page = pinned("plain", "Ann",
                             {{"id", expression},
                              {"version", version_of("plain", expression.get<std::string>())},
                              {"component", "left"},
                              {"mode", "opportunities"}});
    // Each pair holds the store's answer first and the service's second, both for exactly the same
    // request.
    for (const auto& [stored, snapshot] :
         {std::pair{store.statistic(component), reports->statistic(component)},
          std::pair{store.statistic(whole), reports->statistic(whole)},
          std::pair{store.statistic_hands(page), reports->statistic_hands(page)}}) {
        // One list of keys serves both values and pages, which do not carry the same fields. A key
        // missing from an answer reads as null, so a key that both answers lack compares as equal.
        for (const char* key : {"value", "hits", "opportunities", "definition_hash", "hud_manifest", "ids",
                                "expression_context", "hud_context_revision"}) {
            EXPECT_EQ(stored.value(key, json()), snapshot.value(key, json())) << key << " " << stored.dump();
        }
    }
    // Because missing keys compare as equal above, this check and the next make sure that the
    // compared answers really held a manifest and ids.
    EXPECT_FALSE(store.statistic(component)["hud_manifest"].is_null());
    EXPECT_EQ(store.statistic_hands(page)["ids"].size(), 3u);
    // Going through the store must not loosen the rule: an expression in HUD scope with no
    // admitted manifest is refused with the same message as on the service.
    EXPECT_EQ(error_text([&] { store.statistic({{"id", expression}, {"scope", "hud"}, {"room", "Club"}}); }),
              "HUD expressions require the admitted root configuration");
    store.close();
}
