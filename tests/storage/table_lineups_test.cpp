#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quill_mark/storage/import/facts.hpp"
#include "quill_mark/storage/queries/queries.hpp"
#include "storage/stored_hands.hpp"
#include "support/error_text.hpp"

namespace {

using nlohmann::json;
using qm::testing::error_text;
using qm::testing::variant_of;
namespace queries = qm::queries;

std::vector<std::string> names(const json& tables) {
    std::vector<std::string> out;
    for (const auto& table : tables) out.push_back(table["name"].get<std::string>());
    return out;
}

class TableLineupTest : public ::testing::Test {
protected:
    void SetUp() override {
        alpha = hands.add(variant_of("1", "2024-05-01T12:00:00Z", "Alpha"));
        beta = hands.add(variant_of("2", "2024-05-02T12:00:00Z", "Beta"), "pending");
    }

    qm::testing::StoredHands hands;
    int64_t alpha = 0, beta = 0;
    const std::string alpha_binding = qm::facts::table_binding_id("PokerStars", "Alpha");
};

TEST_F(TableLineupTest, CurrentHeadsNewestFirst) {
    const json tables = queries::table_lineups(hands.db, json::object());
    EXPECT_EQ(names(tables), (std::vector<std::string>{"Beta", "Alpha"}));
    EXPECT_EQ(tables[0]["status"], "pending");
    const json& a = tables[1];
    EXPECT_EQ(a["binding_id"], alpha_binding);
    EXPECT_EQ(a["binding_keys"], (json{alpha_binding, "Alpha::PokerStars::deuce_triple"}));
    EXPECT_EQ(a["hand_row_id"], alpha);
    EXPECT_EQ(a["last_hand"], "1");
    EXPECT_EQ(a["hero"], "Ann");
    EXPECT_EQ(a["game_kind"], "unknown");
    EXPECT_EQ(a["betting"], "limit");
    EXPECT_EQ(a["button_seat"], 1);
    EXPECT_EQ(a["roster_initial_state"], true);
    EXPECT_EQ(a["source"], (json{{"filename", "upload.txt"},
                                 {"observed_at", "2026-01-01T00:00:00+00:00"},
                                 {"kind", "imported_history"},
                                 {"live", false}}));
    EXPECT_EQ(a["lineup_revision"].get<std::string>().size(), 64u);
    EXPECT_FALSE(a.contains("players"));

    EXPECT_EQ(names(queries::table_lineups(hands.db, {{"table", "Alpha"}})), std::vector<std::string>{"Alpha"});
    EXPECT_EQ(names(queries::table_lineups(hands.db, {{"game_kind", "unknown"}, {"betting", "limit"}})).size(), 2u);
    EXPECT_EQ(queries::table_lineups(hands.db, {{"game_kind", "cash"}}), json::array());
    EXPECT_EQ(queries::table_lineups(hands.db, {{"currency", "EUR"}}), json::array());

    // A head whose hand is no longer what the presentation describes is not shown.
    hands.db.exec("UPDATE hands SET status='invalid' WHERE id=" + std::to_string(beta));
    EXPECT_EQ(names(queries::table_lineups(hands.db, json::object())), std::vector<std::string>{"Alpha"});
}

TEST_F(TableLineupTest, LookupWithPlayersAndRevisionCheck) {
    const json found = queries::table_lookup(hands.db, alpha_binding);
    ASSERT_TRUE(found.is_object());
    ASSERT_EQ(found["players"].size(), 3u);
    EXPECT_EQ(found["players"][0]["name"], "Ann");
    EXPECT_EQ(found["players"][0]["hero"], true);
    EXPECT_EQ(found["players"][1]["hero"], false);
    EXPECT_EQ(found["players"][1]["seat"], 2);
    const std::string revision = found["lineup_revision"];
    EXPECT_TRUE(queries::table_lookup(hands.db, "table_" + std::string(32, '0')).is_null());
    EXPECT_EQ(queries::table_lookup(hands.db, alpha_binding, {{"expected_lineup_revision", revision}})["hand_row_id"],
              alpha);

    // A newer hand at the table with another line-up moves the revision on.
    json later = qm::testing::draw_hand({{"Ann", 1}, {"Bob", 2}},
                                        {qm::testing::ev("post", "Ann", 1), qm::testing::ev("post", "Bob", 2),
                                         qm::testing::ev("fold", "Ann"), qm::testing::ev("collect", "Bob", 3)},
                                        "3");
    later["timestamp"] = "2024-05-03T12:00:00Z";
    hands.add(later);
    EXPECT_EQ(error_text([&] {
                  queries::table_lookup(hands.db, alpha_binding, {{"expected_lineup_revision", revision}});
              }),
              "The imported table lineup changed. Refresh the table before continuing.");
    const json current = queries::table_lookup(hands.db, alpha_binding, {{"expected_lineup_revision", nullptr}});
    EXPECT_EQ(current["last_hand"], "3");
    EXPECT_EQ(current["players"].size(), 2u);
}

TEST_F(TableLineupTest, RotatedVariantsShareOneTable) {
    json other = variant_of("9", "2024-05-04T12:00:00Z", "Alpha");
    other["variant"] = "ace_triple";
    hands.add(other);
    const json tables = queries::table_lineups(hands.db, {{"table_name", "Alpha"}});
    ASSERT_EQ(tables.size(), 1u);
    EXPECT_EQ(tables[0]["variant"], "ace_triple");
    EXPECT_EQ(tables[0]["binding_keys"],
              (json{alpha_binding, "Alpha::PokerStars::ace_triple", "Alpha::PokerStars::deuce_triple"}));
}

TEST_F(TableLineupTest, Refusals) {
    struct Case {
        json params;
        std::string message;
    };
    const std::string exact = "An exact table binding_id is required";
    std::string upper = alpha_binding;
    upper[10] = 'A';
    if (upper == alpha_binding) upper[10] = 'B';
    for (const auto& c : std::vector<Case>{
             {{{"binding_id", ""}}, exact},
             {{{"binding_id", upper}}, exact},
             {{{"binding_id", alpha_binding.substr(0, 37)}}, exact},
             {{{"expected_lineup_revision", nullptr}}, "expected_lineup_revision requires an exact binding_id"},
             {{{"binding_id", alpha_binding}, {"expected_lineup_revision", "abc"}},
              "expected_lineup_revision must be an exact imported lineup revision"},
             {{{"unit_scale", "x"}}, "unit_scale must be an integer between 1 and 9223372036854775807"},
             {{{"replay_hand_id", 1}}, "Replay table line-ups are not supported by this version of Quillmark"},
         }) {
        EXPECT_EQ(error_text([&] { queries::table_lineups(hands.db, c.params); }), c.message) << c.params;
    }
    EXPECT_EQ(error_text([&] { queries::table_lookup(hands.db, "table_x"); }), exact);
}

}  // namespace
