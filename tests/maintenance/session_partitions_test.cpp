// Stored Sessions partitions: trigger marking, the compare-and-set
// publication, the Sessions turn, and readers that answer from clean stored
// partitions exactly as live segmentation does.

#include "maintenance/maintenance_fixture.hpp"
#include "quill_mark/maintenance/session_lane.hpp"
#include "quill_mark/statistics/session_projection.hpp"
#include "quill_mark/storage/schema/session_partitions.hpp"

namespace {

using namespace qm::testing;
namespace partitions = qm::session_partitions;
using J = nlohmann::json;

// Hands at two tables, with gaps that split sessions.
J spread_hands(int count, int first_id = 8000) {
    J hands = J::array();
    for (int i = 0; i < count; ++i) {
        J hand = replayable_hand(std::to_string(first_id + i));
        // Every third hand goes to Beta, so six hands give two at Beta and four at Alpha.
        hand["table_name"] = i % 3 == 0 ? "Beta" : "Alpha";
        char stamp[32];
        // Each block of ten hands gets its own hour, with steps of two and five minutes in turn.
        // Hands 0 to 9 run from 08:00 to 08:18, hands 10 to 19 from 09:00 to 09:45, and hand 20
        // starts at 10:00. The hour stays valid up to 160 hands.
        std::snprintf(stamp, sizeof stamp, "2024-05-01T%02d:%02d:00Z", 8 + i / 10, (i % 10) * (i % 20 < 10 ? 2 : 5));
        hand["timestamp"] = stamp;
        hands.push_back(std::move(hand));
    }
    return hands;
}

void drain(MaintenanceStore& s) {
    for (int turns = 0;; ++turns) {
        // The cap turns a lane that never becomes idle into a failure instead of a hang. A failed
        // assertion leaves only this helper, not the test that called it.
        ASSERT_LT(turns, 1000);
        const std::string outcome = s.turn(qm::session_lane::maintenance_cycle);
        if (outcome == "idle") return;
        ASSERT_EQ(outcome, "published");
    }
}

int64_t generation_of(MaintenanceStore& s, const std::string& mode, const std::string& player,
                      const std::string& table = "Alpha") {
    auto select = s.db().prepare(
        "SELECT source_generation FROM session_projection_partitions WHERE mode=?1 AND "
        "partition_key=json_array('PokerStars',?2,?3)");
    select.bind(1, mode).bind(2, player).bind(3, table);
    // A partition without a row reads as 0, which is below the generation of any partition that
    // has been marked.
    return select.step() ? select.column_int64(0) : 0;
}

// Swaps the stored hands at two positions of every stored session that has
// both: damage a page read from storage shows and live segmentation never
// does.
void swap_members(MaintenanceStore& s, int a, int b) {
    // Both positions are copied aside first, because the update below overwrites the very rows it
    // would otherwise have to read from.
    s.db().exec("CREATE TEMP TABLE swapped AS SELECT mode, partition_key, session_number, position, hand_row_id"
                " FROM session_projection_members WHERE position IN (" + std::to_string(a) + "," + std::to_string(b) +
                ")");
    // Subtracting a position from the sum of both gives the other one: for 1 and 2, 3-1 is 2 and
    // 3-2 is 1. A session that has only one of the two finds no partner row and stays as it was.
    s.db().exec("UPDATE session_projection_members SET hand_row_id=w.hand_row_id FROM swapped w"
                " WHERE w.mode=session_projection_members.mode"
                " AND w.partition_key=session_projection_members.partition_key"
                " AND w.session_number=session_projection_members.session_number"
                " AND w.position=" + std::to_string(a + b) + "-session_projection_members.position");
    s.db().exec("DROP TABLE temp.swapped");
}

TEST(SessionPartitions, FactWritesMarkPartitionsOfBothRoles) {
    MaintenanceStore s(0);
    ASSERT_TRUE(partitions::installed(s.db()));
    ASSERT_EQ(import_hands(*s.store, J::array({replayable_hand("9000")})).imported, 1);
    const auto rows = query(s.db(),
                            "SELECT mode, source_generation, ready_generation FROM session_projection_partitions "
                            "WHERE player='Bob' ORDER BY mode");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(text_of(rows[0][0]), "all");
    EXPECT_EQ(text_of(rows[1][0]), "hero");
    // A source generation of 1 with no ready generation is a partition that was marked by the
    // import and has not been built yet.
    for (const auto& row : rows) {
        EXPECT_EQ(text_of(row[1]), "1");
        EXPECT_EQ(text_of(row[2]), "<null>");
    }
    // A validation-only update marks nothing; any other column does.
    s.db().exec("UPDATE hands SET validation=validation");
    EXPECT_EQ(generation_of(s, "hero", "Bob"), 1);
    s.db().exec("UPDATE hands SET timestamp=timestamp");
    // The timestamp keeps its value, but SQLite fires update triggers for the columns named, not
    // for values that differ. The test asks only for growth, so an update may mark a partition
    // more than once.
    EXPECT_GT(generation_of(s, "hero", "Bob"), 1);
    EXPECT_GT(generation_of(s, "all", "Bob"), 1);
    // The stored trigger texts are the installer's.
    for (const auto& [name, text] : partitions::expected_triggers(s.db())) {
        // A missing trigger reads as an empty text here and so fails the comparison as well.
        EXPECT_EQ(s.db().query_text("SELECT sql FROM sqlite_schema WHERE name='" + name + "'").value_or(""), text);
    }
    EXPECT_FALSE(partitions::needs_repair(s.db()));
}

TEST(SessionPartitions, ALongSessionStoresItsFirstFiveHundredHands) {
    MaintenanceStore s(600, 20000);
    drain(s);
    const auto group = query(s.db(),
                             "SELECT hands, anchor FROM session_projection_groups WHERE mode='all' AND "
                             "player='Cy'");
    // All 600 hands form one session, and its group counts every one of them although fewer
    // members are stored.
    ASSERT_EQ(group.size(), 1u);
    EXPECT_EQ(text_of(group[0][0]), "600");
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM session_projection_members WHERE mode='all' AND "
                      "partition_key=json_array('PokerStars','Cy','Alpha')"),
              500);
    // Positions count from 1, so the last of 500 stored members is at 500.
    EXPECT_EQ(s.count("SELECT MAX(position) FROM session_projection_members"), 500);
    // Hero partitions of other players are clean and empty.
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM session_projection_groups WHERE mode='hero' AND player!='Ann'"), 0);
    // IS NOT also compares nulls, so a partition that was never built counts as unready here. A
    // plain inequality would pass over it.
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM session_projection_partitions WHERE ready_generation IS NOT "
                      "source_generation"),
              0);
}

TEST(SessionPartitions, PublicationIsACompareAndSet) {
    MaintenanceStore s(0);
    ASSERT_EQ(import_hands(*s.store, spread_hands(6)).imported, 6);
    auto& db = s.db();
    const std::string seal = qm::session_projection::projection_seal(*s.store->analytics);
    // The ticket carries the source generation it was issued for, and publication later compares
    // that with the current one.
    const J pending = partitions::pending_partitions(db, seal, 1);
    ASSERT_EQ(pending.size(), 1u);
    db.exec("BEGIN");
    const J built = qm::session_projection::build_partition(*s.store->analytics, pending[0]);
    db.exec("COMMIT");
    // There must be something to store, or the zero groups counted at the end would prove nothing.
    EXPECT_FALSE(built["groups"].empty());
    // A fact change between build and publication.
    db.exec("UPDATE participant_facts SET net=net WHERE room='PokerStars' AND json_array(room,player,table_name)='" +
            pending[0]["partition_key"].get<std::string>() + "'");
    // The update wrote equal values, yet its trigger moved the generation past the one in the
    // ticket.
    db.exec("BEGIN");
    // A stale build is an ordinary outcome: it returns false without throwing, and the transaction
    // can still be committed.
    EXPECT_FALSE(partitions::publish_partition(db, built));
    db.exec("COMMIT");
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM session_projection_groups"), 0);

    // The same stale build throws when no transaction is open, so the transaction is checked
    // before the generations are compared.
    EXPECT_EQ(error_text([&] { partitions::publish_partition(db, built); }),
              "Projection publication requires a writer transaction");
    EXPECT_EQ(error_text([&] { partitions::pending_partitions(db, "x", 1); }),
              "Choose an exact session projection seal");
    EXPECT_EQ(error_text([&] { partitions::pending_partitions(db, seal, 0); }),
              "Projection pending limit must be a positive integer");
    EXPECT_EQ(error_text([&] { partitions::pending_partitions(db, seal, 1, J::array({4, "", "", ""})); }),
              "Invalid projection pending cursor");
    // A ticket must have exactly the expected fields; one unknown key is enough to refuse it.
    J extra = pending[0];
    extra["other"] = 1;
    EXPECT_EQ(error_text([&] { partitions::validate_ticket(extra); }), "Invalid session projection ticket");
    EXPECT_EQ(error_text([&] { partitions::install_projection(db); }),
              "Session projection installation requires a transaction");
}

TEST(SessionPartitions, PendingWorkWrapsAroundTheCursor) {
    MaintenanceStore s(0);
    ASSERT_EQ(import_hands(*s.store, spread_hands(6)).imported, 6);
    const std::string seal = qm::session_projection::projection_seal(*s.store->analytics);
    const J all = partitions::pending_partitions(s.db(), seal, 100);
    ASSERT_EQ(all.size(), 12u);  // three players at two tables, two roles
    const J after = partitions::pending_partitions(s.db(), seal, 100, all[4]["cursor"]);
    ASSERT_EQ(after.size(), all.size());
    // The list starts behind the cursor's entry and wraps around. With the cursor of entry 4 among
    // 12, the result begins at entry 5, reaches entry 11 at index 6, goes on with entry 0 and ends
    // with entry 4 itself. No partition is lost or starved by where the cursor stands.
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(after[i]["partition_key"], all[(i + 5) % all.size()]["partition_key"]);
}

TEST(SessionPartitions, StoredPagesEqualLivePages) {
    MaintenanceStore s(0);
    ASSERT_EQ(import_hands(*s.store, spread_hands(90)).imported, 90);
    const std::vector<J> requests = {J::object(),
                                     {{"room", "PokerStars"}},
                                     {{"hero_only", false}, {"limit", 7}},
                                     {{"player", "Bob"}},
                                     {{"table_name", "Beta"}, {"hero_only", false}, {"offset", 2}, {"limit", 3}},
                                     {{"player", "Cy"}, {"table_name", "Nowhere"}}};
    std::vector<J> live;
    // Collected before the drain: no partition is ready yet, so these answers come from live
    // segmentation and serve as the reference.
    for (const auto& request : requests) live.push_back(s.store->sessions(request));
    drain(s);
    ASSERT_TRUE(qm::session_projection::readable(s.db()));
    for (size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(s.store->sessions(requests[i]), live[i]) << i;

    // One partition dirty again: segmented live beside the stored ones.
    s.db().exec("UPDATE participant_facts SET net=net WHERE player='Bob' AND table_name='Alpha'");
    // The update changed no value, only the partition's state, so the mixed answer must still
    // match the first one.
    for (size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(s.store->sessions(requests[i]), live[i]) << i;

    // The stored groups are what the pages read: the plain page, and the
    // study report over everything (hero role).
    s.db().exec("UPDATE session_projection_groups SET net=net+1000 WHERE mode='all' AND player='Cy'");
    // Equal pages alone would not show where they came from. Changing the stored groups and seeing
    // the change in the answer does: this request covers all roles, so Cy's groups are in it.
    EXPECT_NE(s.store->sessions(requests[2]), live[2]);
    s.db().exec("UPDATE session_projection_groups SET duration_seconds=duration_seconds+7 WHERE mode='hero'");
    EXPECT_NE(s.store->sessions(requests[0]), live[0]);
}

// Every session's hand pages read from clean stored partitions equal the
// live segmentation's, and a page past the stored first 500 hands is still
// segmented live.
TEST(SessionPartitions, StoredSessionHandPagesEqualLivePages) {
    MaintenanceStore s(0);
    ASSERT_EQ(import_hands(*s.store, spread_hands(90)).imported, 90);
    std::vector<J> requests;
    for (const J& listing : {J::object(), J{{"hero_only", false}}}) {
        J list = listing;
        // The large limit fetches the whole list of sessions. It stays out of the page requests
        // below, which start from the plain listing.
        list["limit"] = 500;
        const J sessions = s.store->sessions(list)["sessions"];
        ASSERT_GT(sessions.size(), 3u);
        for (const J& session : sessions) {
            // For each session: the default page, a small page from its middle, and one that
            // starts at offset 40.
            for (const J& page : {J::object(), J{{"limit", 2}, {"offset", 1}}, J{{"offset", 40}}}) {
                J request = listing;
                request.update(page);
                request["id"] = session["id"];
                requests.push_back(std::move(request));
            }
        }
    }
    // A session named under another role's filters, and an alias-free filter
    // the stored partitions cannot answer.
    requests.push_back({{"id", requests.back()["id"]}});
    // This request has to stay the last one, because the final check takes it from the back of the
    // list as the page still segmented live.
    requests.push_back({{"id", requests.front()["id"]}, {"date_from", "2024-05-01T09:00:00Z"}});
    std::vector<J> live;
    for (const auto& request : requests) live.push_back(s.store->session_hands(request));
    drain(s);
    ASSERT_TRUE(qm::session_projection::readable(s.db()));
    for (size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(s.store->session_hands(requests[i]), live[i]) << i;

    // The plain pages come from the stored members: damage shows in them,
    // never in a page the live segmentation answers.
    swap_members(s, 1, 2);
    // Not every page has to change: one that lies beyond the first two hands, or a session with a
    // single hand, shows no swap. The test therefore asks for at least one difference.
    size_t changed = 0;
    for (size_t i = 0; i < requests.size(); ++i) changed += s.store->session_hands(requests[i]) != live[i];
    EXPECT_GT(changed, 0u);
    EXPECT_EQ(s.store->session_hands(requests.back()), live.back());
}

TEST(SessionPartitions, PagesPastTheStoredHandsOfALongSessionAreSegmentedLive) {
    MaintenanceStore s(600, 20000);
    const J listing = {{"hero_only", false}, {"player", "Cy"}};
    const J id = s.store->sessions(listing)["sessions"].at(0)["id"];
    // The pages would end at 500, 550 and 690: the first lies within the stored hands, the second
    // crosses their limit and the third starts beyond it.
    const std::vector<J> pages = {{{"offset", 400}, {"limit", 100}}, {{"offset", 450}, {"limit", 100}},
                                  {{"offset", 590}, {"limit", 100}}};
    std::vector<J> live;
    // Taken by value, so that adding the filters and the id leaves the list of pages as it was for
    // the second round.
    for (J page : pages) {
        page.update(listing);
        page["id"] = id;
        live.push_back(s.store->session_hands(page));
    }
    // The total counts the whole session, not just the 500 hands that can be stored.
    ASSERT_EQ(live[0]["total"], 600);
    ASSERT_EQ(live[1]["ids"].size(), 100u);
    drain(s);
    // Damage the stored members at positions 449 and 450: only the page
    // that ends within the stored 500 reads them.
    swap_members(s, 449, 450);
    for (size_t i = 0; i < pages.size(); ++i) {
        J page = pages[i];
        page.update(listing);
        page["id"] = id;
        // Offset 400 with limit 100 covers positions 401 to 500, so both swapped hands are on this
        // page and their new order shows.
        if (i == 0) {
            EXPECT_NE(s.store->session_hands(page), live[i]);
        } else {
            EXPECT_EQ(s.store->session_hands(page), live[i]) << i;
        }
    }
}

}  // namespace
