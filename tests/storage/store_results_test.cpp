// The Store's results reads on its own connection: each in its read
// savepoint, closed afterwards, with the same answers as the report facade.

#include <gtest/gtest.h>

#include "quill_mark/statistics/alias_scope.hpp"
#include "quill_mark/store/store.hpp"
#include "support/error_text.hpp"
#include "support/stars_hands.hpp"
#include "support/temp_dir.hpp"

using nlohmann::json;

// Both hands are dealt to p2 at the same stakes, so they fall into one group, and each read must
// find the same two hands by its own route.
TEST(StoreResults, ReadsRunInTheirOwnSavepointsAndLeaveNoneOpen) {
    qm::testing::TempDir dir;
    qm::store::Store store(dir.file("hands.sqlite3"));
    const std::string hero = "Dealt to p2 [2c 3d 4h 5s 7c]\n";
    store.import_text(qm::testing::stars_fold_hand("1", hero) + "\n\n" + qm::testing::stars_fold_hand("2", hero));

    const json report = store.results(json::object());
    ASSERT_EQ(report["total"], 1);
    EXPECT_EQ(store.results_hands({{"group", report["groups"][0]["group"]}})["total"], 2);
    EXPECT_EQ(store.stakes_inventory(json::object())["total"], 1);
    const json series = store.results_series(json::object());
    EXPECT_EQ(series["points"].size(), 2u);
    // Group and token both come from the series just read, which ties the list of hands to the
    // selection the points were drawn from.
    EXPECT_EQ(store.results_series_hands({{"group", series["group"]}, {"selection_token", series["selection_token"]}})["total"], 2);
    EXPECT_EQ(store.player_overview({{"room", "PokerStars"}, {"player", "p2"}})["summary"]["hands"], 2);

    const json record = {{"id", "me"}, {"name", "Me"}, {"kind", "person"},
                         {"members", {{{"room", "PokerStars"}, {"player", "p2"}}}}};
    // The alias is written directly to its table. The overview asks for a revision, so the test
    // derives it from the same record with normalize_alias; a made-up value would not belong to
    // the stored data.
    store.db->prepare("INSERT INTO player_aliases(id, name, data, updated_at, deleted) VALUES ('me','Me',?1,'t',0)")
        .bind(1, record.dump())
        .run();
    const json alias = store.alias_overview(
        {{"id", "me"}, {"alias_revision", qm::alias_scope::normalize_alias(record)["revision"]}});
    EXPECT_EQ(alias["dataset"], "user");
    EXPECT_EQ(alias["database_epoch"], store.database_epoch);
    EXPECT_TRUE(alias["source_revision"].is_string());
    EXPECT_EQ(alias["summary"]["unique_hands"], 2);

    // A refusal leaves no savepoint behind either.
    EXPECT_EQ(qm::testing::error_text([&] { store.results({{"by", "seat"}}); }),
              "Results by must be position, blind or stakes");
    // An outermost SAVEPOINT opens a transaction in SQLite, so this is false only once the
    // savepoints of the reads above, the refused one included, are gone.
    EXPECT_FALSE(store.db->in_transaction());
    store.close();
}
