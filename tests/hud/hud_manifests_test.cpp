// HUD manifests on a real store: identity, schema versions, the built-in
// configuration, the size bound, the manifest answer and report admission.

#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "quill_mark/conditions/analysis_depth.hpp"
#include "quill_mark/conditions/contract_pins.hpp"
#include "quill_mark/conditions/event_depth.hpp"
#include "quill_mark/hud/hud_admission.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/storage/ownership/hud_eligibility.hpp"
#include "quill_mark/hud/hud_manifests.hpp"
#include "quill_mark/storage/ownership/hud_ownership.hpp"
#include "quill_mark/statistics/statistic_expressions.hpp"
#include "quill_mark/store/hud_values.hpp"
#include "quill_mark/store/store.hpp"
#include "storage/stored_hands.hpp"
#include "support/error_text.hpp"
#include "support/stars_hands.hpp"
#include "support/temp_dir.hpp"

using nlohmann::json;
using qm::hud_pins::HudManifestConflict;
using qm::store::Store;
using qm::testing::error_text;
namespace manifests = qm::hud_manifests;
namespace admission = qm::hud_admission;

namespace {

// Replaces every occurrence of `from`. The search resumes after the inserted text, so a
// replacement that contains the search text is not matched again: "a" to "aa" turns "aba" into
// "aabaa". `from` must not be empty, because an empty string matches at every position.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// A stars hand at `table`, in `currency`.
std::string stars_hand(const std::string& id, const std::string& table, const std::string& currency = "USD") {
    // The leading space and closing parenthesis limit the second replacement to a currency code
    // that ends a bracketed group, so other uses of the letters stay as they are.
    return replaced(replaced(qm::testing::stars_fold_hand(id), "Table 'Alpha'", "Table '" + table + "'"), " USD)",
                    " " + currency + ")");
}

// Stands in for the alias lookup that a combined profile needs. It ignores both arguments, so one
// test can also call it directly for the expected value.
json empty_populations(qm::core::Connection&, const json&) { return {{"version", 1}, {"players", json::array()}}; }

// Gives each test its own store with three imported hands. Alpha and Beta share a currency and
// differ by table, while Gamma is in EUR, so comparing their manifests separates what belongs to
// the identity from what does not.
class HudManifests : public ::testing::Test {
protected:
    void SetUp() override {
        store = std::make_unique<Store>(dir.file("hands.sqlite3"), nullptr, false);
        store->import_text(stars_hand("101", "Alpha"));
        store->import_text(stars_hand("102", "Beta"));
        store->import_text(stars_hand("103", "Gamma", "EUR"));
    }

    // Takes the store's lock for the length of the call and fixes the dataset to "user". Tests
    // that need the lock themselves call this helper, and by_table and id_of which rest on it,
    // before taking it.
    manifests::TableConfigurations configure(const json& params = json::object(),
                                             const manifests::Populations& populations = {}) {
        std::lock_guard guard(store->lock);
        return manifests::table_configurations(*store->db, params, "user", populations);
    }
    // Table name to manifest.
    json by_table(const json& params = json::object(), const manifests::Populations& populations = {}) {
        json out = json::object();
        // Keyed by name, so two tables of the same name would collapse into one entry; the size
        // checks rely on the names being distinct.
        for (const json& table : configure(params, populations).tables) out[table["name"].get<std::string>()] = table["hud_manifest"];
        return out;
    }
    // A table that is not configured reads as null here, and converting that to a string throws,
    // so a wrong name ends the test instead of comparing empty identities.
    std::string id_of(const std::string& table) { return by_table()[table]["manifest_id"]; }
    // Derives the id from the room and table name alone, so a test can ask for one table before it
    // has seen any configuration.
    std::string binding(const std::string& table) { return qm::facts::table_binding_id("PokerStars", table); }

    // A HUD report of Alpha's seat p1 pinned to `manifest`.
    json report_request(const json& manifest, const std::string& profile) {
        // Builds a request that matches `manifest` in every pinned value, so that a test can
        // change one field and know which check refuses it. The caller still adds the statistic id
        // where it matters.
        json report = {{"scope", "hud"},
                       {"binding_id", binding("Alpha")},
                       {"profile", profile},
                       {"expected_hud_manifest", manifest["manifest_id"]},
                       {"expected_dataset", "user"},
                       {"expected_database_epoch", store->database_epoch},
                       {"player", "p1"}};
        // The scope fields move to the top level of the request, where admission compares them
        // with the current table. The eligibility policy is part of the manifest's scope but is
        // not sent.
        for (const auto& [field, value] : manifest["scope"].items()) {
            if (field != "eligibility_policy") report[field] = value;
        }
        return report;
    }

    // Takes the body by value, so filling in the family leaves the caller's object alone. The
    // tests that save over an existing profile first set expected_profile_hash to its current
    // hash.
    json save_profile(json body) {
        body["family"] = "draw";
        return store->save_profile(body);
    }
    json profile_hash(const std::string& id) { return store->profile_hashes()[id]; }
    // Builds one operand of an expression. The reference and coverage requirement come from the
    // store's metadata for that exact revision, so the operand names a definition that exists
    // instead of a hash copied by hand.
    json pin(const std::string& id, int64_t version, const std::string& metric) {
        const json metadata = qm::statistic_expressions::metadata(*store->analytics, id, version);
        return {{"reference", metadata["reference"]}, {"metric", metric},
                {"coverage_requirement", metadata["coverage_requirement"]}};
    }

    // Members are destroyed in reverse order, so the store closes its database before the
    // directory holding the file goes away. Keep the directory declared first.
    qm::testing::TempDir dir;
    std::unique_ptr<Store> store;
};

}  // namespace

TEST_F(HudManifests, IdentityFollowsScopeProfileAndOwnershipButNotImports) {
    json manifests_now = by_table();
    ASSERT_EQ(manifests_now.size(), 3u);
    const json& alpha = manifests_now["Alpha"];
    // The table name is not part of the identity: equal scope, profile and ownership give one
    // shared id, whereas Gamma's other currency gives a different one.
    EXPECT_EQ(alpha["manifest_id"], manifests_now["Beta"]["manifest_id"]);
    EXPECT_NE(alpha["manifest_id"], manifests_now["Gamma"]["manifest_id"]);
    json rest = alpha;
    // The id is the canonical hash of everything else in the manifest, so it has to be taken out
    // before the hash is recomputed.
    rest.erase("manifest_id");
    EXPECT_EQ(alpha["manifest_id"], qm::hud_manifest::canonical_hash(rest));
    EXPECT_EQ(alpha["schema_version"], 3);
    EXPECT_EQ(alpha["dataset"], "user");
    EXPECT_EQ(alpha["database_epoch"], store->database_epoch);
    EXPECT_EQ(alpha["scope"]["eligibility_policy"], "pokerstars_reviewed_own_participated_v2");
    EXPECT_EQ(alpha["profile"]["id"], "default");
    EXPECT_EQ(alpha["profile"]["profile_hash"], qm::hud_manifest::canonical_hash(alpha["profile"]["configuration"]));
    EXPECT_EQ(alpha["observed_hand_definition"]["id"], "observed_hands");
    // The member is left out entirely, not set to null, when the profile does not combine aliases.
    EXPECT_FALSE(alpha.contains("alias_populations"));

    const std::string before = alpha["manifest_id"];
    // Another hand at the same table adds data but changes no configuration, so reports pinned to
    // the earlier id stay valid.
    store->import_text(stars_hand("104", "Alpha"));
    EXPECT_EQ(id_of("Alpha"), before);

    store->ownership_write([&](auto& db, const std::string& stamp, auto& check) {
        // The policy revision is read on the same connection inside the write, so the account is
        // saved against the revision current at that moment.
        return qm::hud_ownership::save_account(
            db, {{"id", nullptr}, {"room", "PokerStars"}, {"player", "Hero"}, {"enabled", true}}, 0,
            qm::hud_eligibility::policy_revision(db), stamp, check);
    });
    const std::string owned = id_of("Alpha");
    EXPECT_NE(owned, before);

    json shown = store->profiles()[0];
    // Guards the index above: the edit that follows must land on the profile that Alpha uses, or
    // the id would have no reason to move.
    ASSERT_EQ(shown["id"], "default");
    shown["opacity"] = 0.5;
    shown["expected_profile_hash"] = profile_hash("default");
    save_profile(shown);
    // Compared with the id taken after the ownership change, not with the first one, so that the
    // difference can come only from the profile edit.
    EXPECT_NE(id_of("Alpha"), owned);
}

TEST_F(HudManifests, AnUnpinnedSavedStatisticFollowsItsNewestRevision) {
    const json first = store->save_definition({{"id", "my_open"}, {"name", "Open"},
                                               {"opportunity", {{"field", "vpip_opportunity"}, {"op", "eq"}, {"value", 1}}},
                                               {"hit", {{"field", "vpip"}, {"op", "eq"}, {"value", 1}}}});
    // The two profiles differ in name and in stat_versions: this one names no revision and follows
    // the newest, the next one holds my_open at revision 1.
    save_profile({{"id", "free"}, {"name", "A free"}, {"stats", {"my_open"}}, {"popup_stats", json::array()}});
    save_profile({{"id", "pinned"}, {"name", "B pinned"}, {"stats", {"my_open"}}, {"popup_stats", json::array()},
                  {"stat_versions", {{"my_open", 1}}}});
    const std::string free_before = by_table({{"profile", "free"}})["Alpha"]["manifest_id"];
    const std::string pinned_before = by_table({{"profile", "pinned"}})["Alpha"]["manifest_id"];
    // Saving the returned definition under a new name creates revision 2, which the lookup of
    // my_open at 2 below confirms. The free profile's id moves and the pinned one's stays.
    json next = first;
    next["name"] = "Open again";
    store->save_definition(next);
    EXPECT_NE(by_table({{"profile", "free"}})["Alpha"]["manifest_id"], free_before);
    EXPECT_EQ(by_table({{"profile", "pinned"}})["Alpha"]["manifest_id"], pinned_before);

    // The requested profile is the one shown, and its statistic is among the definitions.
    const auto configured = configure({{"profile", "free"}});
    EXPECT_EQ(configured.tables[0]["profile"]["id"], "free");
    EXPECT_TRUE(configured.definitions.contains({"my_open", 2}));
    // The profile does not list observed_hands; its definition is included because the manifest
    // also names an observed-hand definition.
    EXPECT_TRUE(configured.definitions.contains({"observed_hands", 1}));
}

TEST_F(HudManifests, SchemaVersionFollowsPopupsExpressionsAndCombinedAliases) {
    store->save_definition({{"kind", "expression"},
                            {"id", "open_ratio"},
                            {"name", "Open ratio"},
                            {"expression",
                             {{"schema_version", 1}, {"operation", "count_ratio"},
                              {"left", pin("vpip", 1, "hits")}, {"right", pin("pfr", 1, "hits")}}}});
    // Routes the vpip statistic to a popup group that shows pfr. The binding refers to the group
    // by its id, so the two "open" strings must agree.
    const json popup = {{"schema_version", 1},
                        {"groups", json::array({{{"id", "open"}, {"name", "Open"},
                                                 {"panels", json::array({{{"name", ""}, {"stats", {"pfr"}}}})}}})},
                        {"bindings", {{"vpip", "open"}}}};
    json profile = {{"id", "routed"}, {"name", "Routed"}, {"stats", {"vpip", "open_ratio"}},
                    {"popup_stats", json::array()}, {"popup_configuration", popup}};
    save_profile(profile);
    // A plain profile gives version 3, as the identity test shows; popup routing together with an
    // expression statistic gives 7.
    EXPECT_EQ(by_table({{"profile", "routed"}})["Alpha"]["schema_version"], 7);

    // Combining aliases raises the same profile to version 8. The profile already exists by now,
    // so the save has to carry its current hash.
    profile["combine_person_aliases"] = true;
    profile["expected_profile_hash"] = profile_hash("routed");
    save_profile(profile);
    const json combined = by_table({{"profile", "routed"}}, empty_populations)["Alpha"];
    EXPECT_EQ(combined["schema_version"], 8);
    // The callback's answer goes into the manifest unchanged, which makes the populations part of
    // what the id covers.
    EXPECT_EQ(combined["alias_populations"], empty_populations(*store->db, nullptr));

    // Too large a manifest refuses the whole request.
    const auto large = [](qm::core::Connection&, const json&) {
        return json{{"version", 1}, {"players", json::array({{{"name", std::string(70000, 'x')}}})}};
    };
    EXPECT_EQ(error_text([&] { configure({{"profile", "routed"}}, large); }), manifests::TOO_LARGE);
    const auto near = [](qm::core::Connection&, const json&) {
        return json{{"version", 1}, {"players", json::array({{{"name", std::string(50000, 'x')}}})}};
    };
    EXPECT_EQ(configure({{"profile", "routed"}}, near).tables.size(), 3u);
}

TEST_F(HudManifests, BuiltInConfigurationsAndUnavailableProfiles) {
    {
        // The block ends the lock before the calls below, since by_table takes it again.
        std::lock_guard guard(store->lock);
        qm::testing::write_stored_hand(*store->db, qm::testing::hybrid_hand());
    }
    // Removing the saved default for this family leaves no stored profile to choose, so the
    // built-in configuration is used and its profile id is null.
    store->delete_preference("hud_profiles", "default_hybrid", {{"expected_profile_hash", profile_hash("default_hybrid")}});
    const json hybrid = by_table({{"room", "Club"}})["T"];
    EXPECT_EQ(hybrid["profile"]["id"], nullptr);
    EXPECT_EQ(hybrid["main_stat_ids"], (json{"hybrid_vpip", "hybrid_pfr", "hybrid_pat"}));
    EXPECT_EQ(hybrid["observed_hand_definition"]["id"], "hybrid_observed_hands");
    EXPECT_EQ(hybrid["scope"]["eligibility_policy"], "completed_imported_hands_v1");
    EXPECT_EQ(hybrid["profile"]["configuration"]["name"], "Default statistics");

    // The type and the message are checked separately: error_text compares only the text and would
    // not notice another exception type.
    EXPECT_THROW(configure({{"profile", "gone"}}), HudManifestConflict);
    EXPECT_EQ(error_text([&] { configure({{"profile", "gone"}}); }), manifests::PROFILE_UNAVAILABLE);
    // A saved profile of another family is a refused choice, as a conflict.
    EXPECT_THROW(configure({{"profile", "default"}, {"room", "Club"}}), HudManifestConflict);
    EXPECT_EQ(error_text([&] { configure({{"profile", "default"}, {"room", "Club"}}); }),
              "The selected HUD profile is unavailable or incompatible. Choose and admit a compatible profile.");
    // configure fixes the dataset to "user", so this case calls the function directly and has to
    // hold the lock itself.
    std::lock_guard guard(store->lock);
    EXPECT_EQ(error_text([&] { manifests::table_configurations(*store->db, json::object(), "other"); }),
              "Unknown HUD dataset");
}

TEST_F(HudManifests, ManifestAnswerAndReplayScope) {
    const json answer = qm::hud_values::manifest_answer(*store, json::object());
    EXPECT_EQ(answer["tables"].size(), 3u);
    EXPECT_EQ(answer["dataset"], "user");
    EXPECT_EQ(answer["hud_ownership_version"], 1);
    EXPECT_TRUE(answer["hud_context_revision"].is_number_integer());
    EXPECT_TRUE(answer["ownership_policy_revision"].is_number_integer());
    EXPECT_FALSE(answer.contains("replay_anchor"));

    // Alpha was imported first yet comes last of the three tables, so the name is asserted before
    // the index is relied on.
    const json alpha = answer["tables"][2];
    ASSERT_EQ(alpha["name"], "Alpha");
    // The row id is sent as decimal text although the answer gives it as an integer. Row id and
    // digest together identify the hand to replay.
    json replay = {{"replay_hand_id", std::to_string(alpha["hand_row_id"].get<int64_t>())},
                   {"expected_replay_hand_digest", alpha["hand_digest"]},
                   {"expected_dataset", "user"},
                   {"expected_database_epoch", store->database_epoch}};
    const json replayed = qm::hud_values::manifest_answer(*store, replay);
    EXPECT_EQ(replayed["replay_anchor"]["hand_row_id"], alpha["hand_row_id"]);
    // Replaying Alpha's own hand gives the same manifest id as the live table, so the anchor does
    // not enter the identity.
    EXPECT_EQ(replayed["tables"][0]["hud_manifest"]["manifest_id"], alpha["hud_manifest"]["manifest_id"]);
    replay["room"] = "Other";
    EXPECT_EQ(error_text([&] { qm::hud_values::manifest_answer(*store, replay); }),
              "The replay hand differs from the requested HUD table or game scope");
    // The matching room is put back so that the epoch is the only mismatch left; otherwise the
    // scope error could hide the one being tested.
    replay["room"] = "PokerStars";
    replay["expected_database_epoch"] = std::string(32, '0');
    EXPECT_EQ(error_text([&] { qm::hud_values::manifest_answer(*store, replay); }), qm::hud_pins::DATABASE_CHANGED);
}

TEST_F(HudManifests, ReportAdmissionAgainstTheCurrentManifest) {
    // Runs before the lock is taken, and the binding id narrows the answer so that the first table
    // is Alpha.
    const json table = configure({{"binding_id", binding("Alpha")}}).tables[0];
    const json& manifest = table["hud_manifest"];
    json report = report_request(manifest, "default");
    report["id"] = "vpip";
    std::lock_guard guard(store->lock);
    auto& db = *store->db;
    // The defaults describe an ordinary report for vpip. `required` decides whether a HUD report
    // without a table binding is refused or passes with no manifest.
    const auto admit = [&](const json& params, std::vector<std::string> ids = {"vpip"}, bool required = false) {
        return admission::report_manifest(db, params, "user", ids, required);
    };
    EXPECT_EQ(admit(report), manifest);
    // Null means that there is nothing to pin: neither a history report nor an unpinned, optional
    // HUD report is compared with a manifest.
    EXPECT_TRUE(admit({{"scope", "history"}, {"id", "vpip"}}).is_null());
    EXPECT_TRUE(admit({{"scope", "hud"}, {"id", "vpip"}}).is_null());
    // A pin outside the HUD scope is refused, not ignored, so a caller cannot believe that it was
    // checked.
    EXPECT_EQ(error_text([&] { admit({{"scope", "history"}, {"expected_hud_manifest", manifest["manifest_id"]}}); }),
              "HUD manifest controls require scope=hud");
    EXPECT_EQ(error_text([&] { admit({{"scope", "hud"}}, {"vpip"}, true); }),
              "A HUD report requires an exact table binding_id");

    json version = report;
    // Versions are compared as numbers: "01" reads as 1 and matches the admitted revision. "07" is
    // well formed but names revision 7, which is not admitted, and "0" fails the positive range
    // before any comparison.
    version["version"] = "01";
    EXPECT_EQ(admit(version), manifest);
    version["version"] = "07";
    EXPECT_EQ(error_text([&] { admit(version); }),
              "The HUD statistic definition changed. Reopen its admitted configuration.");
    version["version"] = "0";
    EXPECT_EQ(error_text([&] { admit(version); }), "HUD statistic version must be a positive safe integer");

    struct Case {
        json change;
        std::vector<std::string> ids;
        std::string message;
    };
    // Each row departs from the admitted report in one respect, so its message identifies a single
    // check. An empty statistic list is refused with the same message as a statistic that the
    // configuration does not show.
    for (const auto& c : std::vector<Case>{
             {{{"stake", "1"}}, {"vpip"}, "Unsupported HUD report fields: stake"},
             {{{"profile", ""}}, {"vpip"}, "The selected HUD profile changed. Admit its current configuration."},
             {{{"currency", "EUR"}}, {"vpip"}, "The HUD room or game scope changed. Review its current configuration."},
             {{{"expected_hud_manifest", std::string(64, 'f')}}, {"vpip"}, admission::CONFIGURATION_CHANGED},
             {{{"binding_id", "table_" + std::string(32, '0')}}, {"vpip"},
              "The HUD table is no longer available. Select and admit its current configuration."},
             {json::object(), {"vpip", "not_shown"}, "Choose only statistics in the admitted HUD configuration"},
             {json::object(), {}, "Choose only statistics in the admitted HUD configuration"},
         }) {
        json params = report;
        // update overwrites matching fields and adds new ones on a copy, so no change carries over
        // into the next row.
        params.update(c.change);
        EXPECT_EQ(error_text([&] { admit(params, c.ids); }), c.message) << c.change;
    }
}

TEST_F(HudManifests, TheEmptyProfileStandsForTheDefaultConfigurationOnly) {
    // With the saved default gone, the manifest comes from the built-in configuration and has a
    // null profile id, which a request expresses as an empty string.
    store->delete_preference("hud_profiles", "default", {{"expected_profile_hash", profile_hash("default")}});
    const json manifest = configure({{"binding_id", binding("Alpha")}}).tables[0]["hud_manifest"];
    ASSERT_TRUE(manifest["profile"]["id"].is_null());
    const json report = report_request(manifest, "");
    {
        std::lock_guard guard(store->lock);
        // The same empty profile is refused in the test above, where the manifest belongs to the
        // saved "default"; here it matches because no saved profile is in use.
        EXPECT_EQ(admission::report_manifest(*store->db, report, "user", {"pfr"}), manifest);
    }
    save_profile({{"id", "mine"}, {"name", "Mine"}, {"stats", {"vpip"}}, {"popup_stats", json::array()}});
    std::lock_guard guard(store->lock);
    // The report itself is unchanged. Saving a profile for the family is enough to turn the
    // earlier admission into a conflict.
    EXPECT_THROW(admission::report_manifest(*store->db, report, "user", {"pfr"}), HudManifestConflict);
}

TEST_F(HudManifests, ARootDepthPinIsComparedWithTheAdmittedRevision) {
    qm::condition_pins::install();
    // Sets the generation that the pins below are compared with, so "7" is current and "8" is not.
    store->db->exec("INSERT OR REPLACE INTO meta(key,value) VALUES('stat_research_generation','7')");
    const json depth = {{"schema_version", 14},
                        {"base_schema_version", 2},
                        {"constraints", json::array({{{"dimension", "holding"}, {"bucket", "Pair"}}})},
                        {"depth_contract", qm::event_depth_conditions::contract_pin()},
                        {"pair_contract", qm::analysis_depth_conditions::pair_contract()},
                        {"depth_conditions", json::array({{{"field", "actor_spr"},
                                                           {"target", {{"kind", "subject"}}},
                                                           {"lower_bps", 0},
                                                           {"upper_bps", nullptr}}})}};
    store->save_definition({{"id", "deep_raises"},
                            {"name", "Deep raises"},
                            {"source", "decision"},
                            {"families", {"draw"}},
                            {"opportunity", {{"field", "kind"}, {"op", "ne"}, {"value", "draw"}}},
                            {"hit", {{"field", "kind"}, {"op", "eq"}, {"value", "raise"}}},
                            {"decision_context", depth}});
    // Lists both statistics, so the refusal for vpip further down concerns the pin and not its
    // membership in the profile.
    save_profile({{"id", "deep"}, {"name", "Deep"}, {"stats", {"deep_raises", "vpip"}}, {"popup_stats", json::array()}});
    const json manifest = configure({{"binding_id", binding("Alpha")}, {"profile", "deep"}}).tables[0]["hud_manifest"];
    json report = report_request(manifest, "deep");
    std::lock_guard guard(store->lock);
    // Varies only the pin and the statistic; everything else in the request keeps matching the
    // manifest.
    const auto admit = [&](const char* pin, const char* id) {
        json params = report;
        params["expected_depth_generation"] = pin;
        return admission::report_manifest(*store->db, params, "user", {id}, false);
    };
    // Without a pair-depth projection the generation is the research one.
    EXPECT_EQ(admit("7", "deep_raises"), manifest);
    EXPECT_EQ(error_text([&] { admit("8", "deep_raises"); }),
              "Root-depth evidence changed; reopen its immutable statistic");
    EXPECT_THROW(admit("8", "deep_raises"), HudManifestConflict);
    // Unlike a statistic version, where "01" is accepted, a generation must be spelled exactly, so
    // "07" is rejected as malformed even though 7 is current.
    EXPECT_EQ(error_text([&] { admit("07", "deep_raises"); }), "Choose the exact root-depth dependency generation");
    // The pin holds the current generation, yet it is refused because vpip has no depth context
    // that it could apply to.
    EXPECT_EQ(error_text([&] { admit("7", "vpip"); }), "Only immutable context 14 admits a root-depth dependency pin");
}
