// The store's HUD answer over real stored hands: draw rounds from counted
// decisions, person-alias sums, reviewed-only rooms without money totals,
// and the result cache around it.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "quill_mark/hud/hud_manifests.hpp"
#include "quill_mark/hud/hud_pins.hpp"
#include "quill_mark/hud/hud_populations.hpp"
#include "quill_mark/store/hud_values.hpp"
#include "quill_mark/store/store.hpp"
#include "storage/stored_hands.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

using nlohmann::json;
using qm::testing::error_text;
namespace hud_values = qm::hud_values;

namespace {

// The replayable three-handed hand with Ann drawing `cards` in round 1.
json drawing_hand(const std::string& id, int cards, const std::string& room = "Club",
                  const std::string& table = "Alpha") {
    // The ID also supplies the last digit of the minute, so it has to be a single digit: "3" gives
    // 12:03, while "10" would give the malformed 12:010. Higher IDs are later hands.
    json hand = qm::testing::replayable_hand(id);
    hand["room"] = room;
    hand["table_name"] = table;
    hand["timestamp"] = "2024-05-01T12:0" + id + ":00Z";
    // Only Ann's draws are changed. The other players keep the draw counts of the base hand.
    for (auto& event : hand["events"])
        if (event.value("kind", "") == "draw" && event.value("actor", "") == "Ann") event["draw_count"] = cards;
    return hand;
}

// Returns a reference into `answer`, so a temporary answer may be used only within the same full
// expression. An unknown name throws, so a missing seat fails the test with its name.
const json& seat(const json& answer, const std::string& name, std::size_t table = 0) {
    for (const auto& player : answer["tables"][table]["players"])
        if (player["name"] == name) return player;
    throw std::runtime_error("no seat " + name);
}

const json PLAIN = {{"profile", "plain"}};

// Works on a copy and removes the time of the answer, which may differ between two otherwise equal
// reads.
json without_time(json answer) {
    answer.erase("updated_at");
    return answer;
}

class HudValues : public ::testing::Test {
protected:
    void SetUp() override {
        store = std::make_unique<qm::store::Store>(dir.file("hands.sqlite3"), nullptr, false);
        // The built-in profile reads recorded 3-bet evidence these stored
        // hands lack; the tests name a plain one.
        store->save_profile({{"id", "plain"},
                             {"name", "Plain"},
                             {"family", "draw"},
                             {"stats", json::array({"vpip", "pfr", "pat_draw_1"})},
                             {"popup_stats", json::array({"rfi"})}});
    }

    // The hand goes straight into the database, past the store's own write path, so the revision
    // has to be raised by hand. Otherwise a later read could be served the answer cached before
    // this write.
    void write(const json& hand) {
        qm::testing::write_stored_hand(*store->db, hand);
        ++store->revision;
    }

    // Declared before the store because members are destroyed in reverse order: the database
    // closes before its directory is removed.
    qm::testing::TempDir dir;
    std::unique_ptr<qm::store::Store> store;
};

}  // namespace

TEST_F(HudValues, DrawRoundsAndCoreCountsFromStoredHands) {
    write(drawing_hand("1", 1));
    write(drawing_hand("2", 1));
    write(drawing_hand("3", 3));
    // Ann draws 1, 1 and 3 cards in the three hands, and the numbers below follow from that.
    const json answer = hud_values::hud(*store, PLAIN);
    ASSERT_EQ(answer["tables"].size(), 1u);
    const json& table = answer["tables"][0];
    EXPECT_EQ(table["data_eligibility"], "completed_imported_hands");
    EXPECT_EQ(table["profile"]["id"], "plain");
    EXPECT_EQ(answer["profile"], table["profile"]);
    EXPECT_EQ(answer["hud_ownership_version"], 1);
    EXPECT_TRUE(answer["hud_context_revision"].is_number_integer());
    EXPECT_TRUE(answer["updated_at"].is_string());

    const json& ann = seat(answer, "Ann");
    EXPECT_EQ(ann["hands"], 3);
    EXPECT_EQ(ann["counts"]["vpip"], json({{"hits", 3}, {"opportunities", 3}}));
    ASSERT_TRUE(ann["draw_rounds"].contains("1")) << ann.dump();
    const json& first = ann["draw_rounds"]["1"];
    // The total of cards drawn, 1 + 1 + 3 = 5, not the size of a hand.
    EXPECT_EQ(first["cards"], 5);
    EXPECT_EQ(first["distribution"], json({{"1", 2}, {"3", 1}}));
    // 5 cards over 3 opportunities is 1.666..., rounded to two decimals.
    EXPECT_EQ(first["average_cards"], 1.67);
    EXPECT_EQ(first["opportunities"], 3);
    EXPECT_EQ(first["pat_hits"], 0);
    // Profile records in the profile's order; a statistic read with the
    // implicit ones is the same count.
    const json& main = table["hud_manifest"]["main_stat_ids"];
    // The sizes are asserted first so that the loop below cannot index past the end of the
    // player's records.
    ASSERT_EQ(ann["profile_stats"].size(), main.size());
    for (std::size_t i = 0; i < main.size(); ++i) EXPECT_EQ(ann["profile_stats"][i]["id"], main[i]);
    EXPECT_EQ(ann["profile_stats"][2]["id"], "pat_draw_1");
    // The same three chances and no pat hands that draw_rounds reports for round 1, reached here
    // through the profile's pat_draw_1.
    EXPECT_EQ(ann["profile_stats"][2]["opportunities"], 3);
    EXPECT_EQ(ann["profile_stats"][2]["hits"], 0);
    EXPECT_EQ(ann["popup_stats"].size(), table["hud_manifest"]["popup_stat_ids"].size());
    EXPECT_TRUE(ann.contains("net"));
    // Cy stood pat once per hand; nobody reached a second draw.
    EXPECT_EQ(seat(answer, "Cy")["draw_rounds"]["1"]["pat_hits"], 3);
    EXPECT_FALSE(ann["draw_rounds"].contains("2"));
}

TEST_F(HudValues, ReviewedRoomsCarryNoMoneyTotals) {
    // The same hand as in the other tests, but in a room where only reviewed own hands count. No
    // account or review is set up, so nothing qualifies.
    write(drawing_hand("1", 1, "PokerStars"));
    const json answer = hud_values::hud(*store, PLAIN);
    const json& table = answer["tables"][0];
    EXPECT_EQ(table["data_eligibility"], "reviewed_own_participated_hands");
    // The money and action fields must be absent for every seat, not zero, so a reader cannot take
    // them for a real total. The core counts stay present, with no opportunities.
    for (const auto& player : table["players"]) {
        for (const char* field : {"net", "invested", "won", "aggressive", "calls", "aggression", "draws", "drawn_cards"})
            EXPECT_FALSE(player.contains(field)) << field;
        // No reviewed own history: nothing counts.
        EXPECT_EQ(player["counts"]["vpip"]["opportunities"], 0);
    }
}

TEST_F(HudValues, CombiningProfileSumsThePersonAlias) {
    write(drawing_hand("1", 1));
    // The same player under a second name: Ann plays hands 1 and 3 at Alpha, and Dan plays hand 2
    // at Beta.
    json other = qm::testing::renamed(drawing_hand("2", 1, "Club", "Beta"), "Ann", "Dan");
    write(other);
    write(drawing_hand("3", 1));  // Alpha's head is the newest hand
    // The third member is in another room. It belongs to the alias but not to this population,
    // which is why the answer lists only two members.
    store->save_alias({{"id", "me"},
                       {"name", "Me"},
                       {"kind", "person"},
                       {"members", json::array({{{"room", "Club"}, {"player", "Ann"}},
                                                {{"room", "Club"}, {"player", "Dan"}},
                                                {{"room", "Other"}, {"player", "Ann"}}})}});
    store->save_profile({{"id", "sum"},
                         {"name", "Sum"},
                         {"family", "draw"},
                         {"stats", json::array({"vpip", "pfr", "pat"})},
                         {"combine_person_aliases", true}});
    store->save_profile({{"id", "own"}, {"name", "Own"}, {"family", "draw"}, {"stats", json::array({"vpip"})}});

    const json combined = hud_values::hud(*store, {{"profile", "sum"}, {"table", "Alpha"}});
    const json& ann = seat(combined, "Ann");
    EXPECT_EQ(ann["alias_population"]["alias_id"], "me");
    EXPECT_EQ(ann["alias_population"]["members"].size(), 2u);
    // Two hands as Ann plus one as Dan.
    EXPECT_EQ(ann["counts"]["vpip"]["opportunities"], 3);
    EXPECT_EQ(ann["profile_stats"][0]["opportunities"], 3);
    EXPECT_EQ(seat(combined, "Bob")["counts"]["vpip"]["opportunities"], 3);  // Beta is the same game scope
    EXPECT_EQ(combined["profile"]["id"], "sum");

    // This profile does not ask for combining, so the saved alias has no effect and Ann keeps only
    // her own two hands.
    const json own = hud_values::hud(*store, {{"profile", "own"}, {"table", "Alpha"}});
    EXPECT_FALSE(seat(own, "Ann").contains("alias_population"));
    EXPECT_EQ(seat(own, "Ann")["counts"]["vpip"]["opportunities"], 2);
    ASSERT_EQ(seat(own, "Ann")["profile_stats"].size(), 1u);
}

TEST_F(HudValues, ResultCacheServesRepeatsOnly) {
    write(drawing_hand("1", 1));
    const json first = hud_values::hud(*store, PLAIN);
    // The first read leaves one entry, the baseline for the size checks below.
    EXPECT_EQ(store->hud_results.size(), 1u);
    // Counter rows written by the first read are not a change of the answer.
    store->db->exec("DELETE FROM hud_statistic_cache");
    const json second = hud_values::hud(*store, PLAIN);
    EXPECT_EQ(without_time(second), without_time(first));
    // Still empty: had the second answer been computed again, it would have written counter rows,
    // as the read inside the transaction does.
    EXPECT_EQ(store->db->query_int64("SELECT COUNT(*) FROM hud_statistic_cache"), 0);  // served from the cache
    EXPECT_EQ(store->hud_results.size(), 1u);

    // Inside a caller transaction the answer is assembled afresh and the
    // cache is left alone.
    store->db->exec("BEGIN");
    const json inside = hud_values::hud(*store, {{"profile", "plain"}, {"table", "Alpha"}});
    // Counter rows appear here because this answer was really computed. The rollback removes them
    // again.
    EXPECT_GT(store->db->query_int64("SELECT COUNT(*) FROM hud_statistic_cache").value_or(0), 0);
    store->db->exec("ROLLBACK");
    EXPECT_EQ(store->hud_results.size(), 1u);
    // The freshly computed counts equal the first answer's, so bypassing the cache changes the
    // path but not the result.
    EXPECT_EQ(seat(inside, "Ann")["counts"], seat(first, "Ann")["counts"]);

    // A write makes the old entry unreachable.
    write(drawing_hand("2", 3));
    EXPECT_EQ(seat(hud_values::hud(*store, PLAIN), "Ann")["hands"], 2);
    // The old entry is not removed at once. It stays under its old key next to the new one, so the
    // size becomes 2.
    EXPECT_EQ(store->hud_results.size(), 2u);
}

// A finished report is checked again before it is published: its manifest must still be the one
// the current profile gives, and the context revision must not have moved since the report ran.
TEST_F(HudValues, ReportPublicationRechecksItsManifestAndContext) {
    write(drawing_hand("1", 1));
    const json listed =
        qm::hud_values::manifest_answer(*store, PLAIN, "user", qm::hud_populations::populations);
    const json& manifest = listed["tables"][0]["hud_manifest"];
    // The controls of a report request. They pin the dataset, the database epoch, the table
    // binding and the manifest it was admitted with.
    json params = {{"scope", "hud"},
                   {"player", "Ann"},
                   {"id", "vpip"},
                   {"profile", "plain"},
                   {"binding_id", listed["tables"][0]["binding_id"]},
                   {"expected_dataset", "user"},
                   {"expected_database_epoch", store->database_epoch},
                   {"expected_hud_manifest", manifest["manifest_id"]}};
    // The request carries the full population key, copied from the manifest's scope so that the
    // two agree.
    for (const char* field : {"room", "family", "variant", "ruleset_id", "betting", "game_kind", "currency", "unit_scale"})
        params[field] = manifest["scope"][field];
    const int64_t context = listed["hud_context_revision"];
    const json result = {{"hud_manifest", manifest}, {"hud_context_revision", context}, {"_hud_publication_params", params}};

    std::lock_guard guard(store->lock);
    hud_values::check_publication(*store, result, json::object(), "user");
    // Without its own parameters the request's controls are re-admitted.
    json by_controls = result;
    by_controls.erase("_hud_publication_params");
    hud_values::check_publication(*store, by_controls, params, "user");
    // Results without HUD lineage are not HUD reports.
    hud_values::check_publication(*store, {{"value", 1}}, {{"scope", "hud"}}, "user");

    json moved = result;
    // A context revision recorded at publication that is one ahead of the report's own is enough
    // to refuse it, even though the manifest still matches.
    moved["_hud_publication_context_revision"] = context + 1;
    EXPECT_EQ(error_text([&] { hud_values::check_publication(*store, moved, json::object(), "user"); }),
              "The HUD sample context changed while the report was running. Refresh its statistics.");
    // Shortening the statistics list changes the manifest. The expected hash names the profile
    // version being replaced.
    store->save_profile({{"id", "plain"},
                         {"name", "Plain"},
                         {"family", "draw"},
                         {"stats", json::array({"vpip"})},
                         {"expected_profile_hash", store->profile_hashes()["plain"]}});
    json stale = params;
    // The very parameters accepted above are refused now, with a conflict type that callers can
    // tell from other errors.
    EXPECT_THROW(hud_values::check_publication(*store, {{"hud_manifest", manifest}, {"hud_context_revision", context},
                                                        {"_hud_publication_params", stale}},
                                               json::object(), "user"),
                 qm::hud_pins::HudManifestConflict);
}

// Manifests are kept between reads while nothing changed; an edit written
// straight to the profile row moves neither the store's revision nor the
// read revision, and must still reach the next read.
TEST_F(HudValues, KeptManifestsFollowAWriteThatMovesNoRevision) {
    write(drawing_hand("1", 1));
    // Builds the request as a client would: list the manifests, then send their IDs back as pins.
    // The pins map each table's binding ID to its manifest ID and travel as JSON text, hence the
    // dump.
    const auto pinned = [&] {
        const json listed = qm::hud_values::manifest_answer(*store, PLAIN, "user", qm::hud_populations::populations);
        json pins = json::object();
        for (const auto& table : listed["tables"]) pins[table["binding_id"].get<std::string>()] = table["hud_manifest"]["manifest_id"];
        json params = PLAIN;
        params.update({{"expected_dataset", "user"},
                       {"expected_database_epoch", store->database_epoch},
                       {"expected_hud_manifests", pins.dump()}});
        return params;
    };
    const json params = pinned();
    const json first = hud_values::hud(*store, params);
    // Repeating the pinned request gives the same answer, so whatever manifests were kept are in
    // use before the profile is edited.
    EXPECT_EQ(without_time(hud_values::hud(*store, params)), without_time(first));

    // Edits the stored JSON directly, so neither save_profile nor the fixture's `write` gets a
    // chance to raise a revision.
    store->db->exec(
        "UPDATE hud_profiles SET data=json_set(data,'$.stats',json_array('vpip','pfr')) WHERE id='plain'");
    // The old pins now name a manifest the profile no longer gives. Had the kept manifest been
    // trusted, this read would have succeeded.
    EXPECT_EQ(error_text([&] { hud_values::hud(*store, params); }),
              "The HUD configuration changed. Review and admit the updated profile before continuing.");
    // Listing again picks up the edited profile, so the new pins differ and the answer carries the
    // two remaining statistics.
    const json fresh = pinned();
    EXPECT_NE(fresh["expected_hud_manifests"], params["expected_hud_manifests"]);
    EXPECT_EQ(seat(hud_values::hud(*store, fresh), "Ann")["profile_stats"].size(), 2u);

    // Inside a caller transaction nothing kept is used: a write there is
    // seen at once, and its rollback too.
    const json before = pinned();
    store->db->exec("BEGIN");
    store->db->exec("UPDATE hud_profiles SET data=json_set(data,'$.stats',json_array('vpip')) WHERE id='plain'");
    // The uncommitted edit leaves one statistic, so the pins conflict at once.
    EXPECT_THROW(hud_values::hud(*store, before), qm::hud_pins::HudManifestConflict);
    store->db->exec("ROLLBACK");
    // After the rollback the same pins are valid again, which shows that nothing read inside the
    // transaction was kept.
    EXPECT_EQ(seat(hud_values::hud(*store, before), "Ann")["profile_stats"].size(), 2u);
}
