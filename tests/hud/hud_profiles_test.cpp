// Saved HUD profiles through the store: the save's order and defaults, the
// compare-and-set and soft delete, the built-in profiles at open, and the
// starter catalogue and game scopes.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "quill_mark/core/json.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/hud/hud_presets.hpp"
#include "quill_mark/hud/hud_profiles.hpp"
#include "quill_mark/store/store.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

using nlohmann::json;
using qm::store::Store;
using qm::testing::error_text;

namespace {

// Shared by saves and deletes, and also given when a hash is sent for a profile that does not
// exist or is deleted.
constexpr const char* PROFILE_STALE = "HUD profile changed since it was loaded; reload before saving or removing it";

// Tests go through the store for saves and listings, and use SQL directly to look at what was
// written or to plant records that a save would not produce.
class HudProfiles : public ::testing::Test {
protected:
    void SetUp() override { open(); }

    // Also called in the middle of a test to reopen the same file, which is how the writing of
    // built-in profiles at open is checked.
    void open() {
        // The assignment below builds the new store before it destroys the old one, so without
        // this close both would have the file open.
        if (store) store->close();
        store = std::make_unique<Store>(dir.file("hands.sqlite3"), nullptr, false);
    }

    json save(const json& body) { return store->save_profile(body); }
    std::string hash(const std::string& id) { return store->profile_hashes()[id].get<std::string>(); }
    // Counts soft-deleted rows as well, because the query does not filter on the deleted column.
    int64_t rows() { return store->db->query_int64("SELECT COUNT(*) FROM hud_profiles").value_or(-1); }
    // Returns the JSON text as it lies in the table, without what the listing fills in. An id
    // without a row gives an empty string.
    std::string stored(const std::string& id) {
        auto statement = store->db->prepare("SELECT data FROM hud_profiles WHERE id = ?1");
        statement.bind(1, id);
        return statement.step() ? statement.column_text(0) : "";
    }

    // A small valid body without family or expected hash. Tests add one field at a time, and what
    // is left out shows the defaults.
    static json basic(const std::string& id = "mine") {
        return {{"id", id}, {"name", "Mine"}, {"stats", {"vpip", "pfr"}}, {"popup_stats", {"rfi"}}};
    }

    qm::testing::TempDir dir;
    std::unique_ptr<Store> store;
};

}  // namespace

TEST_F(HudProfiles, SaveFillsDefaultsAndCarriesOptionalFields) {
    json first = basic();
    // Surrounding spaces are trimmed from the name, and below the repeated vpip is dropped with
    // the order kept.
    first["name"] = "  Name ";
    first["stats"] = {"vpip", "vpip", "pfr"};
    first["opacity"] = 0.5;
    first["layout"] = "compact";
    first["preferred_seat"] = 3;
    first["stat_versions"] = {{"vpip", 1}};
    first["combine_person_aliases"] = true;
    // The panels arrange the statistics chosen above: the main panel lists vpip and pfr once each,
    // as they stand after the duplicate is removed, and the popup panel lists rfi.
    first["presentation"] = {{"schema_version", 1},
                             {"columns", 2},
                             {"font_size", 12},
                             {"main_panels", json::array({{{"name", ""}, {"stats", {"vpip", "pfr"}}}})},
                             {"popup_panels", json::array({{{"name", ""}, {"stats", {"rfi"}}}})},
                             {"statistics", json::object()}};
    // A binding maps a statistic to the id of a group, here vpip to "open". The three_bet in that
    // group is in neither the main nor the popup list.
    first["popup_configuration"] = {
        {"schema_version", 1},
        {"groups", json::array({{{"id", "open"}, {"name", "Open"}, {"panels", json::array({{{"name", ""}, {"stats", {"three_bet"}}}})}}})},
        {"bindings", {{"vpip", "open"}}}};
    // A plain save drops a field it does not know. The preset and default actions refuse one
    // instead.
    first["unrelated"] = "ignored";
    const json saved = save(first);
    EXPECT_EQ(saved["name"], "Name");
    EXPECT_EQ(saved["stats"], json({"vpip", "pfr"}));
    EXPECT_EQ(saved["family"], "draw");
    EXPECT_FALSE(saved.contains("unrelated"));
    EXPECT_EQ(qm::core::parse_strict_json(stored("mine")), saved);
    // The hash covers the whole stored profile, so a change to any field makes an earlier hash
    // stale.
    EXPECT_EQ(hash("mine"), qm::hud_manifest::canonical_hash(saved));

    // Popups are carried only by a save that proves what it loaded.
    EXPECT_EQ(error_text([&] { save(basic()); }), "Reload the HUD profile before changing statistic popup assignments");
    // The body now proves what it loaded but still leaves out the optional fields. These fall into
    // two groups: opacity, layout and preferred seat go back to their defaults, while the fields
    // in the loop keep their stored values. A client that wants to keep an opacity of 0.5 must
    // send it again.
    json second = basic();
    second["expected_profile_hash"] = hash("mine");
    const json again = save(second);
    EXPECT_EQ(again["opacity"], 1);
    EXPECT_EQ(again["layout"], "grid");
    EXPECT_EQ(again["preferred_seat"], nullptr);
    for (const char* carried : {"family", "stat_versions", "combine_person_aliases", "popup_configuration", "presentation"}) {
        EXPECT_EQ(again[carried], saved[carried]) << carried;
    }
}

TEST_F(HudProfiles, RefusalsWriteNothing) {
    const auto with = [](const char* key, const json& value) {
        json body = basic();
        body[key] = value;
        return body;
    };
    // One more than the limit of 40. None of these ids exists, yet the message is about the limit
    // and not the engine's error for an unknown id, so the count is checked first.
    json forty_one = json::array();
    for (int i = 0; i < 41; ++i) forty_one.push_back("s" + std::to_string(i));
    // The same appearance that the test above saves, except for schema_version 2, so the version
    // alone causes the refusal.
    json appearance2 = {{"schema_version", 2},
                        {"columns", 2},
                        {"font_size", 12},
                        {"main_panels", json::array({{{"name", ""}, {"stats", {"vpip", "pfr"}}}})},
                        {"popup_panels", json::array({{{"name", ""}, {"stats", {"rfi"}}}})},
                        {"statistics", json::object()}};
    // The long name is 101 characters with its leading space and 100 without it, so length is
    // measured before trimming. A JSON true is not taken as the number 1 for a version, an opacity
    // or a seat. The steal pin is valid in form but steal is not among the selected statistics,
    // and hybrid_vpip belongs to the other family.
    const struct {
        json body;
        std::string message;
    } cases[] = {
        {json::array(), "Profile must be an object"},
        {with("id", "bad id"), "Invalid saved item id"},
        {with("name", " " + std::string(100, 'n')), "Profile name must be a nonempty string up to 100 characters"},
        {with("name", "   "), "Profile name must be a nonempty string up to 100 characters"},
        {with("expected_profile_hash", "abc"), "Expected profile hash must be a SHA256 string"},
        {with("expected_profile_hash", std::string(64, 'a')), PROFILE_STALE},
        {with("family", "stud"), "Unknown HUD profile game family"},
        {with("stats", forty_one), "Choose at most 40 existing statistics compatible with draw for stats"},
        {with("popup_stats", {1}), "Choose at most 40 existing statistics compatible with draw for popup_stats"},
        {with("stats", json::array()), "Choose at least one main HUD statistic"},
        {with("stat_versions", {{"vpip", true}}), "Statistic versions must map selected ids to positive integer revisions"},
        {with("stat_versions", {{"vpip", 0}}), "Statistic versions must map selected ids to positive integer revisions"},
        {with("stat_versions", {{"steal", 1}}), "Only selected HUD statistics may have pinned versions"},
        {with("stats", {"hybrid_vpip"}), "Choose existing statistics compatible with draw"},
        {with("combine_person_aliases", "yes"), "Person-alias HUD combination must be enabled or disabled explicitly"},
        {with("presentation", appearance2), "HUD appearance 2 requires an expression profile"},
        {with("opacity", true), "Opacity must be between 0.2 and 1"},
        {with("opacity", 0.1), "Opacity must be between 0.2 and 1"},
        {with("layout", "list"), "Layout must be grid or compact"},
        {with("preferred_seat", true), "Preferred seat must be between 1 and 10"},
        {with("preferred_seat", 11), "Preferred seat must be between 1 and 10"},
    };
    const int64_t before = rows();
    // Compared after the loop, since a refused save must not move the store's read revision
    // either.
    const std::string revision = store->read_revision();
    for (const auto& item : cases) EXPECT_EQ(error_text([&] { save(item.body); }), item.message) << item.body.dump();
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(store->read_revision(), revision);
    // An unknown id or revision fails with the engine's own error.
    EXPECT_NE(error_text([&] { save(with("stats", {"no_such_statistic"})); }), "(no error)");
    EXPECT_NE(error_text([&] { save(with("stat_versions", {{"vpip", 99}})); }), "(no error)");
    EXPECT_EQ(rows(), before);
}

TEST_F(HudProfiles, CompareAndSetAndSoftDelete) {
    save(basic());
    // Both the rename and the later stale requests use this hash. The rename is accepted and
    // changes the content, so from then on the hash no longer matches.
    const std::string loaded = hash("mine");
    json renamed = basic();
    renamed["name"] = "Renamed";
    renamed["expected_profile_hash"] = loaded;
    save(renamed);
    json stale = basic();
    stale["expected_profile_hash"] = loaded;
    EXPECT_EQ(error_text([&] { save(stale); }), PROFILE_STALE);
    // A delete makes the same comparison as a save, so a window with an old copy cannot remove a
    // profile that someone else has changed.
    EXPECT_EQ(error_text([&] { store->delete_preference("hud_profiles", "mine", {{"expected_profile_hash", loaded}}); }),
              PROFILE_STALE);
    // An unknown control is refused rather than ignored. Otherwise a misspelled hash field would
    // turn a guarded delete into an unconditional one.
    EXPECT_EQ(error_text([&] { store->delete_preference("hud_profiles", "mine", {{"expected_revision", loaded}}); }),
              "Unknown saved item control");
    EXPECT_EQ(error_text([&] { store->delete_preference("notes", "mine"); }), "Unknown saved item type");

    EXPECT_EQ(store->delete_preference("hud_profiles", "mine", {{"expected_profile_hash", hash("mine")}}),
              json({{"deleted", true}, {"id", "mine"}}));
    // A deleted profile counts as missing for a second delete, although its row is still there.
    EXPECT_EQ(error_text([&] { store->delete_preference("hud_profiles", "mine"); }), "Saved item not found");
    EXPECT_EQ(error_text([&] { store->delete_preference("hud_profiles", ""); }), "Saved item not found");
    // The row stays and is only marked. Hashes are listed for live profiles alone.
    EXPECT_EQ(store->db->query_int64("SELECT deleted FROM hud_profiles WHERE id = 'mine'"), 1);
    EXPECT_FALSE(store->profile_hashes().contains("mine"));

    // A deleted id comes back only through a plain save.
    stale["expected_profile_hash"] = std::string(64, '0');
    EXPECT_EQ(error_text([&] { save(stale); }), PROFILE_STALE);
    // No expected hash this time, so the save takes over the deleted row and clears its mark.
    save(basic());
    EXPECT_EQ(store->db->query_int64("SELECT deleted FROM hud_profiles WHERE id = 'mine'"), 0);
}

TEST_F(HudProfiles, LegacyRecordWithoutFamily) {
    // Has neither family nor stat_versions. It is inserted with SQL because a save would add the
    // family.
    const json legacy = {{"id", "old"}, {"name", "Old"}, {"stats", {"vpip"}}, {"popup_stats", json::array()},
                         {"opacity", 1}, {"layout", "grid"}, {"preferred_seat", nullptr}, {"updated_at", "2020"}};
    auto insert = store->db->prepare("INSERT INTO hud_profiles(id, name, data, updated_at) VALUES ('old', 'Old', ?1, '2020')");
    insert.bind(1, qm::core::canonical_json(legacy)).run();
    json listed;
    for (const json& profile : store->profiles()) {
        if (profile["id"] == "old") listed = profile;
    }
    // The family is filled in while listing and is not written back. The hash still covers the
    // stored record without it, so clients must send the hash from profile_hashes and not one
    // computed from the listed profile.
    EXPECT_EQ(listed["family"], "draw");
    EXPECT_EQ(hash("old"), qm::hud_manifest::canonical_hash(legacy));
    EXPECT_EQ(qm::core::parse_strict_json(stored("old")), legacy);

    // Puts an unknown family in front of the id key, turning "id":"old" into
    // "family":"stud","id":"old" inside the stored text.
    store->db->exec("UPDATE hud_profiles SET data = replace(data, '\"id\"', '\"family\":\"stud\",\"id\"') WHERE id = 'old'");
    // One such record makes the whole listing fail; it is not skipped.
    EXPECT_EQ(error_text([&] { store->profiles(); }), "HUD profile has an unsupported game family");
}

TEST_F(HudProfiles, BuiltInsWrittenOnlyForAFamilyWithoutProfiles) {
    const json profiles = store->profiles();
    // Opening an empty database writes one built-in for each of the two families.
    ASSERT_EQ(profiles.size(), 2u);
    EXPECT_EQ(profiles[0]["id"], "default");
    EXPECT_EQ(profiles[0]["name"], "Draw fundamentals");
    EXPECT_EQ(profiles[0]["popup_stats"], json({"rfi", "three_bet", "pat_draw_1", "pat_draw_2", "pat_draw_3"}));
    // Pins are set for each statistic separately: three_bet is at 3 while pat stays at 1.
    EXPECT_EQ(profiles[0]["stat_versions"]["three_bet"], 3);
    EXPECT_EQ(profiles[0]["stat_versions"]["pat"], 1);
    EXPECT_EQ(profiles[1]["id"], "default_hybrid");
    EXPECT_EQ(profiles[1]["name"], "Hybrid fundamentals");
    EXPECT_EQ(profiles[1]["stats"], json({"hybrid_vpip", "hybrid_pfr", "hybrid_pat"}));
    EXPECT_EQ(profiles[1]["stat_versions"]["hybrid_three_bet"], 3);
    EXPECT_EQ(profiles[1]["opacity"], 0.96);

    // Every draw profile deleted: reopening writes no new one.
    store->delete_preference("hud_profiles", "default");
    open();
    // Only the hybrid profile is listed, but two rows remain. The deleted draw row still counts as
    // a profile of its family, which keeps the built-in from coming back after a user removes it.
    EXPECT_EQ(store->profiles().size(), 1u);
    EXPECT_EQ(rows(), 2);

    // The draw built-in id taken by a profile of the other family.
    store->db->exec("DELETE FROM hud_profiles WHERE id = 'default_hybrid'");
    // Together with the delete above, this leaves a single row: id "default", live again, but now
    // of family draw_community. The draw family has no row at all, so the next open must write its
    // built-in. The closing quote in the search text keeps it from matching a longer family name.
    store->db->exec("UPDATE hud_profiles SET deleted = 0, data = replace(data, '\"family\":\"draw\"', "
                    "'\"family\":\"draw_community\"') WHERE id = 'default'");
    open();
    // The usual id is taken, so the built-in gets a longer one instead of overwriting the other
    // profile: "default_" and 32 more characters, 40 in all.
    const auto fresh = store->db->query_text("SELECT id FROM hud_profiles WHERE name = 'Draw fundamentals' AND id <> 'default'");
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(fresh->size(), std::string("default_").size() + 32);
    // The draw_community profile under the draw id counts for its family.
    EXPECT_EQ(store->db->query_int64("SELECT COUNT(*) FROM hud_profiles WHERE id = 'default_hybrid'"), 0);
}

TEST(HudPresets, CatalogueAndScopes) {
    const json& catalog = qm::hud_presets::preset_catalog();
    EXPECT_EQ(catalog["revision"], 4);
    ASSERT_EQ(catalog["presets"].size(), 66u);
    ASSERT_EQ(catalog["current_preset_ids"].size(), 22u);
    // The current starters are the last 22 of the 66 entries, at index 44 to 65, in the same order
    // as the id list.
    for (std::size_t i = 0; i < 22; ++i) EXPECT_EQ(catalog["current_preset_ids"][i], catalog["presets"][44 + i]["id"]);
    EXPECT_EQ(catalog["presets"][12]["id"], "hybrid_starter_drawmadugi_barge_qm1_v1");
    // A first revision replaces nothing, and the field is left out rather than set to null.
    EXPECT_FALSE(catalog["presets"][12].contains("supersedes"));

    const json* badugi = qm::hud_presets::find_preset("draw_starter_badugi_v3");
    ASSERT_NE(badugi, nullptr);
    EXPECT_EQ((*badugi)["revision"], 3);
    EXPECT_EQ((*badugi)["supersedes"], "draw_starter_badugi_v2");
    EXPECT_EQ((*badugi)["scope"], json({{"family", "draw"}, {"variant", "badugi"}, {"ruleset_id", "legacy.badugi.v1"}}));
    const json& profile = (*badugi)["profile"];
    EXPECT_EQ(profile["name"], "Badugi starter");
    EXPECT_EQ(profile["stats"], json({"vpip", "pfr", "pat_draw_1", "pat_draw_2", "pat_draw_3"}));
    EXPECT_EQ(profile["popup_stats"].size(), 15u);
    // Index 14 is the last of the 15 popup statistics, so this fixes the end of the list as well
    // as its length.
    EXPECT_EQ(profile["popup_stats"][14], "draw_3_cards_4");
    EXPECT_EQ(profile["stat_versions"]["three_bet"], 3);
    EXPECT_EQ(profile["stat_versions"]["draw_1_cards_1"], 1);
    const json* triple = qm::hud_presets::find_preset("hybrid_starter_drawmaha_high_barge_triple_qm1_v2");
    ASSERT_NE(triple, nullptr);
    // Each revision keeps its own pins: 2 in this v2 starter, against 3 for three_bet in the v3
    // starter above.
    EXPECT_EQ((*triple)["profile"]["stat_versions"]["hybrid_three_bet"], 2);
    // 3 + 3 × 5 = 18 popup statistics.
    EXPECT_EQ((*triple)["profile"]["popup_stats"].size(), 3u + 3u * 5u);

    const json scopes = qm::hud_presets::supported_game_scopes();
    ASSERT_EQ(scopes["scopes"].size(), 22u);
    // For this draw game the ruleset id is built from the variant: badugi, for example, would give
    // legacy.badugi.v1.
    EXPECT_EQ(scopes["scopes"][0]["scope"]["ruleset_id"], "legacy." + scopes["scopes"][0]["scope"]["variant"].get<std::string>() + ".v1");
    EXPECT_EQ(scopes["scopes"][12]["scope"]["family"], "draw_community");
    // Every starter names an advertised game.
    for (const json& preset : catalog["presets"]) EXPECT_NO_THROW(qm::hud_presets::game_key(preset["scope"]));
    // The parts stand in a fixed order in compact JSON. Saved game defaults are looked up by this
    // text, so a change of format would orphan them.
    EXPECT_EQ(qm::hud_presets::game_key({{"family", "draw"}, {"variant", "badugi"}, {"ruleset_id", "legacy.badugi.v1"}}),
              "[\"draw\",\"badugi\",\"legacy.badugi.v1\"]");
    // A missing part is refused for its form. The next case has all three parts but names a
    // ruleset that is not offered, and gets a different message.
    EXPECT_EQ(error_text([] { qm::hud_presets::game_key({{"family", "draw"}, {"variant", "badugi"}}); }),
              "Choose an exact supported game scope");
    EXPECT_EQ(error_text([] {
                  qm::hud_presets::game_key({{"family", "draw"}, {"variant", "badugi"}, {"ruleset_id", "legacy.badugi.v2"}});
              }),
              "Choose an advertised exact game scope");
}
