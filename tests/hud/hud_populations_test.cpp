// Person-alias populations of a HUD table: which seated accounts combine
// with which saved accounts, and the refusals that keep a manifest honest.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "quill_mark/hud/hud_populations.hpp"
#include "quill_mark/store/store.hpp"
#include "storage/stored_hands.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

using nlohmann::json;
using qm::testing::error_text;
namespace pops = qm::hud_populations;

namespace {

// The default room is that of the seated players, so a test names a room just for accounts that
// must be left out.
json population_member(const std::string& player, const std::string& room = "PokerStars") {
    return {{"room", room}, {"player", player}};
}

// Each test gets a new store with one stored hand and takes its table from there. The tests then
// save aliases and ask for the populations of that table.
class HudPopulations : public ::testing::Test {
protected:
    void SetUp() override {
        store = std::make_unique<qm::store::Store>(dir.file("hands.sqlite3"), nullptr, false);
        qm::testing::write_stored_hand(*store->db, qm::testing::variant_of("1", "2024-05-01T12:00:00Z"));
        // With one hand stored, the first table is the one it produced, including its current
        // line-up.
        table = store->tables(json::object())["tables"][0];
    }

    // The saved record is returned because the expected populations need the revision the store
    // gave it.
    json alias(const std::string& id, const json& members, const std::string& kind = "person") {
        return store->save_alias({{"id", id}, {"name", id + " name"}, {"kind", kind}, {"members", members}});
    }

    // Members are destroyed in reverse order, so the store goes before the directory that holds
    // its database file.
    qm::testing::TempDir dir;
    std::unique_ptr<qm::store::Store> store;
    json table;
};

}  // namespace

// Four aliases each test one rule: accounts of another room are dropped, groups are not combined,
// a person with nobody seated gives no entry, and two seats of one person each get their own.
TEST_F(HudPopulations, SeatedPersonAccountsOfThisRoomOnly) {
    // Seated: Ann, Bob, Cy at PokerStars.
    const json zed = alias("zed", json::array({population_member("Ann"), population_member("Ann2", "Club"), population_member("Zed"), population_member("Bob")}));
    // Cy is also in the person alias below, and the expected result names that one. Dee belongs to
    // this group alone and must not be found later.
    alias("group", json::array({population_member("Cy"), population_member("Dee")}), "group");
    // The Club account of the same name has to disappear, which leaves Cy with a single member.
    const json cy = alias("cy", json::array({population_member("Cy"), population_member("Cy", "Club")}));
    // Eve is not at the table, so this alias must leave no trace in the block.
    alias("away", json::array({population_member("Eve")}));

    const json block = pops::populations(*store->db, table);
    // The alias order is kept. Ann2 is missing because she plays at Club, while Zed stays although
    // he is not seated.
    const json zed_members = json::array({population_member("Ann"), population_member("Zed"), population_member("Bob")});
    // Ann and Bob belong to the same person, so both entries carry the same alias, revision and
    // members.
    EXPECT_EQ(block, json({{"version", 1},
                           {"players",
                            {{{"player", "Ann"},
                              {"alias_id", "zed"},
                              {"alias_revision", zed["revision"]},
                              {"name", "zed name"},
                              {"members", zed_members}},
                             {{"player", "Bob"},
                              {"alias_id", "zed"},
                              {"alias_revision", zed["revision"]},
                              {"name", "zed name"},
                              {"members", zed_members}},
                             {{"player", "Cy"},
                              {"alias_id", "cy"},
                              {"alias_revision", cy["revision"]},
                              {"name", "cy name"},
                              {"members", json::array({population_member("Cy")})}}}}}));

    // Lookup goes by the player's name. A player without an entry, a manifest without the block
    // and a null manifest each give null and raise no error.
    const json manifest = {{"alias_populations", block}};
    EXPECT_EQ(pops::population(manifest, "Cy")["alias_id"], "cy");
    EXPECT_TRUE(pops::population(manifest, "Dee").is_null());
    EXPECT_TRUE(pops::population(json{{"profile", nullptr}}, "Cy").is_null());
    EXPECT_TRUE(pops::population(nullptr, "Cy").is_null());

    // A replay table brings its own players and skips the current line-up.
    json replay = table;
    // This revision does not match the current line-up and would be refused on a live table; the
    // players list is what turns the check off. With Cy as the sole player, one entry remains.
    replay["lineup_revision"] = std::string(64, '0');
    replay["players"] = json::array({{{"name", "Cy"}}});
    EXPECT_EQ(pops::populations(*store->db, replay)["players"].size(), 1u);
}

TEST_F(HudPopulations, Refusals) {
    // No aliases yet: the result is an empty but complete block, not a refusal.
    EXPECT_EQ(pops::populations(*store->db, table), json({{"version", 1}, {"players", json::array()}}));

    json moved = table;
    // The same revision passes on a replay table; without players of its own, the table must match
    // the current line-up.
    moved["lineup_revision"] = std::string(64, '0');
    EXPECT_EQ(error_text([&] { pops::populations(*store->db, moved); }), pops::LINEUP_CHANGED);
    json gone = table;
    // A binding that matches no table gets the same message as a changed line-up.
    gone["binding_id"] = "table_" + std::string(32, '0');
    EXPECT_EQ(error_text([&] { pops::populations(*store->db, gone); }), pops::LINEUP_CHANGED);

    // Two seats of 60 accounts each: more than 100 accounts summed.
    json first = json::array({population_member("Ann")});
    json second = json::array({population_member("Bob")});
    // Each alias ends with 1 + 59 = 60 accounts, which is under 100. Together they make 120, so
    // the bound applies to the sum over the seats.
    for (int i = 0; i < 59; ++i) {
        first.push_back(population_member("a" + std::to_string(i)));
        second.push_back(population_member("b" + std::to_string(i)));
    }
    alias("first", first);
    alias("second", second);
    EXPECT_EQ(error_text([&] { pops::populations(*store->db, table); }), pops::TOO_MANY);
}

TEST_F(HudPopulations, TextBoundCountsUtf8Bytes) {
    // 80 accounts of 152 characters, most of them four UTF-8 bytes each: under
    // 100 accounts but over 45,000 bytes.
    json members = json::array({population_member("Ann")});
    std::string wide;
    // 150 characters of four bytes make 600 bytes, and two digits bring a name to 602.
    for (int i = 0; i < 150; ++i) wide += "\U0001F600";
    // 10 to 88 gives 79 names whose suffix is two digits long. They come to 79 × 602 = 47,558
    // bytes, above the bound, but to 79 × 152 = 12,008 characters, so a count of characters would
    // let them pass.
    for (int i = 10; i < 89; ++i) members.push_back(population_member(wide + std::to_string(i)));
    alias("wide", members);
    EXPECT_EQ(error_text([&] { pops::populations(*store->db, table); }), pops::TOO_MANY);
    // The same count of short names passes.
    json short_members = json::array({population_member("Ann")});
    for (int i = 10; i < 89; ++i) short_members.push_back(population_member("p" + std::to_string(i)));
    // This replaces the existing alias, so it has to name the revision being replaced. alias()
    // sends none, which is why the store is called directly.
    store->save_alias({{"id", "wide"}, {"name", "wide name"}, {"kind", "person"}, {"members", short_members},
                       {"expected_revision", store->aliases()[0]["revision"]}});
    // Ann plus 79 short names: the count of 80 was never the problem, the text size was.
    EXPECT_EQ(pops::populations(*store->db, table)["players"][0]["members"].size(), 80u);
}
