// The research lane rebuilds what the import writes, tests every ticket
// again at publication, and steps past a hand it cannot project.


#include <sqlite3.h>

#include "maintenance/maintenance_fixture.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/maintenance/research_backfill.hpp"

namespace {

using namespace qm::testing;
namespace backfill = qm::research_backfill;

const std::vector<std::string> FAMILY = {"stat_research_hands", "stat_research_decisions", "revealed_range_hands",
                                         "revealed_range_decisions", "stack_depth_hands", "stack_depth_decisions",
                                         "line_prefix_hands", "line_prefix_events", "pair_depth_hands",
                                         "pair_depth_events", "pair_depth_opponents"};

std::map<std::string, Rows> family_rows(qm::core::Connection& db) {
    std::map<std::string, Rows> out;
    for (const auto& table : FAMILY) {
        const int columns = db.prepare("SELECT * FROM " + table).column_count();
        std::string order;
        for (int i = 1; i <= columns; ++i) {
            if (i > 1) order += ',';
            order += std::to_string(i);
        }
        out[table] = query(db, "SELECT * FROM " + table + " ORDER BY " + order);
    }
    return out;
}

void strip_research(qm::core::Connection& db) {
    db.exec("DELETE FROM stat_research_hands; DELETE FROM stat_research_pending");
}

backfill::Batch build(MaintenanceStore& s, int64_t after = 0, int64_t queue_after = 0, bool queue_first = true) {
    return backfill::build_batch(s.db(), {}, after, queue_after, queue_first);
}

bool publish(MaintenanceStore& s, backfill::Batch& batch) {
    auto savepoint = qm::core::Savepoint::named(s.db(), "lane");
    const bool written = backfill::publish_batch(s.db(), batch, {});
    savepoint.release();
    return written;
}

std::vector<int64_t> query_ids(qm::core::Connection& db, const std::string& sql) {
    std::vector<int64_t> out;
    auto select = db.prepare(sql);
    while (select.step()) out.push_back(select.column_int64(0));
    return out;
}

int64_t revision_of(MaintenanceStore& s, int64_t id) {
    return s.count("SELECT COALESCE((SELECT revision FROM stat_research_pending WHERE hand_row_id=" +
                   std::to_string(id) + "), 0)");
}

TEST(ResearchBackfill, RebuildsRemovedRowsExactlyAsTheImportWroteThem) {
    MaintenanceStore s(1000);
    const auto imported = family_rows(s.db());
    ASSERT_EQ(imported.at("stat_research_hands").size(), 1000u);
    ASSERT_FALSE(imported.at("pair_depth_hands").empty());
    strip_research(s.db());
    ASSERT_EQ(s.count("SELECT COUNT(*) FROM stack_depth_hands"), 0);

    const int64_t revision = s.store->revision;
    // A turn may commit its batch in several transactions; each raises the
    // store revision once.
    int64_t commits = 0;
    sqlite3_commit_hook(
        s.db().handle(),
        [](void* counted) {
            ++*static_cast<int64_t*>(counted);
            return 0;
        },
        &commits);
    int64_t projected = 0;
    int turns = 0;
    for (;; ++turns) {
        ASSERT_LT(turns, 200);
        const std::string outcome = s.turn(backfill::maintenance_cycle);
        const int64_t now = s.count("SELECT COUNT(*) FROM stat_research_hands");
        if (outcome == "idle") break;
        ASSERT_EQ(outcome, "published");
        EXPECT_GT(now, projected);
        EXPECT_LE(now - projected, backfill::MAX_BATCH_HANDS);
        projected = now;
    }
    sqlite3_commit_hook(s.db().handle(), nullptr, nullptr);
    EXPECT_EQ(projected, 1000);
    EXPECT_GE(commits, turns);
    EXPECT_EQ(s.store->revision, revision + commits);
    EXPECT_EQ(family_rows(s.db()), imported);
    EXPECT_TRUE(s.log.empty());
}

TEST(ResearchBackfill, RealHistoriesBindTheirRetainedTerminalKnowledge) {
    MaintenanceStore s(0);
    if (import_shared_stars(*s.store) == 0) GTEST_SKIP() << ::qm::testing::SHARED_FIXTURES_ABSENT;
    const auto imported = family_rows(s.db());
    strip_research(s.db());
    for (int turns = 0; s.turn(backfill::maintenance_cycle) != "idle"; ++turns) ASSERT_LT(turns, 5000);
    EXPECT_EQ(family_rows(s.db()), imported);

    // A knowledge row bound to another source: the causal replay, and the
    // later summary unavailable with the binding reason.
    const int64_t id = s.count("SELECT MIN(hand_row_id) FROM hand_history_knowledge");
    s.db().exec("UPDATE hand_history_knowledge SET raw_sha256=printf('%064d', 0) WHERE hand_row_id=" +
                std::to_string(id));
    auto select = s.db().prepare("SELECT canonical, digest, raw_text FROM hands WHERE id=?1");
    select.bind(1, id);
    ASSERT_TRUE(select.step());
    const auto hand = nlohmann::json::parse(select.column_text(0));
    const auto result = backfill::backfill_validation(s.db(), id, hand, select.column_text(1),
                                                      select.column_optional_text(2), {});
    EXPECT_EQ(result.unavailable_reason, std::optional<std::string>(backfill::BINDING_REASON));
    const auto without_source = backfill::backfill_validation(s.db(), id, hand, select.column_text(1),
                                                              std::nullopt, {});
    EXPECT_EQ(without_source.unavailable_reason, std::optional<std::string>(backfill::NO_SOURCE_REASON));
}

TEST(ResearchBackfill, ArgumentsAreExactHandIds) {
    MaintenanceStore s(0);
    using J = nlohmann::json;
    const std::vector<std::tuple<J, J, J, std::string>> cases = {
        {-1, 0, true, "Research cursor must be a nonnegative hand id"},
        {J(true), 0, true, "Research cursor must be a nonnegative hand id"},
        {1.5, 0, true, "Research cursor must be a nonnegative hand id"},
        {0, "3", true, "Research queue cursor must be a nonnegative hand id"},
        {0, J(18446744073709551615ull), true, "Research queue cursor must be a nonnegative hand id"},
        {0, 0, 1, "Research lane order must be boolean"},
    };
    for (const auto& [after, queue_after, first, message] : cases) {
        EXPECT_EQ(error_text([&] { backfill::build_batch(s.db(), {}, after, queue_after, first); }), message);
    }
}

TEST(ResearchBackfill, PublicationTestsEveryTicketAgain) {
    MaintenanceStore s(4);
    const int64_t first = row_id_of(*s.store, "5000");
    const int64_t second = row_id_of(*s.store, "5001");
    strip_research(s.db());

    // A digest changed between build and publication: skipped and queued.
    auto batch = build(s);
    ASSERT_EQ(batch.tickets.size(), 4u);
    EXPECT_EQ(batch.scanned, 4);
    s.db().exec("UPDATE hands SET digest=printf('%064d', id) WHERE id=" + std::to_string(first));
    s.db().exec("DELETE FROM stat_research_pending");
    EXPECT_TRUE(publish(s, batch));
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM stat_research_hands"), 3);
    EXPECT_EQ(revision_of(s, first), 1);

    // A raised queue revision: skipped, and the entry keeps its revision.
    s.db().exec("DELETE FROM stat_research_hands WHERE hand_row_id=" + std::to_string(second));
    batch = build(s, 0, 0, true);
    const auto queued = std::find_if(batch.tickets.begin(), batch.tickets.end(),
                                     [&](const auto& t) { return t.id == second; });
    ASSERT_NE(queued, batch.tickets.end());
    ASSERT_TRUE(queued->queue_revision.has_value());
    const int64_t raised = *queued->queue_revision + 1;
    s.db().exec("UPDATE stat_research_pending SET revision=revision+1 WHERE hand_row_id=" + std::to_string(second));
    publish(s, batch);
    EXPECT_EQ(revision_of(s, second), raised);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM stat_research_hands WHERE hand_row_id=" + std::to_string(second)), 0);
}

TEST(ResearchBackfill, APublicationInPartsTestsEachTicketWhenItsPartComes) {
    MaintenanceStore s(6);
    strip_research(s.db());
    auto batch = build(s);
    ASSERT_EQ(batch.tickets.size(), 6u);
    const std::string changed = std::to_string(batch.tickets[3].id);
    const std::string digest = s.db().query_text("SELECT digest FROM hands WHERE id=" + changed).value_or("");
    // No time at all: every part publishes one ticket and stops.
    std::vector<size_t> ends;
    std::vector<bool> written;
    while (batch.next < batch.tickets.size() && ends.size() < 7) {
        auto savepoint = qm::core::Savepoint::named(s.db(), "part");
        written.push_back(backfill::publish_batch(s.db(), batch, {}, 0));
        savepoint.release();
        ends.push_back(batch.next);
        // Changed after the first part committed: its own part skips it.
        if (ends.size() == 1) {
            s.db().exec("UPDATE hands SET digest=printf('%064d', id) WHERE id=" + changed);
            s.db().exec("DELETE FROM stat_research_pending");
        }
    }
    EXPECT_EQ(ends, (std::vector<size_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(written, (std::vector<bool>{true, true, true, false, true, true}));
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM stat_research_hands"), 5);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM stat_research_hands WHERE hand_row_id=" + changed), 0);
    EXPECT_EQ(revision_of(s, std::stoll(changed)), 1);

    // Without a time bound one publication takes every ticket left.
    s.db().exec("UPDATE hands SET digest='" + digest + "' WHERE id=" + changed);
    s.db().exec("DELETE FROM stat_research_hands; DELETE FROM stat_research_pending");
    batch = build(s);
    ASSERT_EQ(batch.tickets.size(), 6u);
    EXPECT_TRUE(publish(s, batch));
    EXPECT_EQ(batch.next, 6u);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM stat_research_hands"), 6);
}

TEST(ResearchBackfill, APartStopsBeforeATicketPredictedToOverrunItsBudget) {
    MaintenanceStore s(6);
    strip_research(s.db());
    // (cost per unit known before, its commit's cost per unit, seconds per
    // part, where the parts end)
    const std::vector<std::tuple<double, double, double, std::vector<size_t>>> cases = {
        {0, 0, 1e6, {6}},
        {1e-9, 1e-9, 1e6, {6}},
        // Every ticket is predicted to take far past the budget: each part
        // still publishes its first one.
        {1.0, 0, 1, {1, 2, 3, 4, 5, 6}},
        // The tickets are cheap but the commit of two of them is not.
        {1e-9, 1.0, 1, {1, 2, 3, 4, 5, 6}},
    };
    for (const auto& [per_unit, commit_per_unit, seconds, expected] : cases) {
        SCOPED_TRACE(::testing::Message() << per_unit << " " << commit_per_unit);
        s.db().exec("DELETE FROM stat_research_hands; DELETE FROM stat_research_pending");
        auto batch = build(s);
        ASSERT_EQ(batch.tickets.size(), 6u);
        batch.seconds_per_unit = per_unit;
        batch.commit_seconds_per_unit = commit_per_unit;
        std::vector<size_t> ends;
        while (batch.next < batch.tickets.size() && ends.size() < 7) {
            auto savepoint = qm::core::Savepoint::named(s.db(), "part");
            backfill::publish_batch(s.db(), batch, {}, seconds);
            savepoint.release();
            ends.push_back(batch.next);
        }
        EXPECT_EQ(ends, expected);
        // The units each part wrote, for its commit's measure.
        int64_t last_part = 0;
        for (size_t i = expected.size() == 1 ? 0 : 5; i < 6; ++i) {
            last_part += backfill::publication_units(batch.tickets[i]);
        }
        EXPECT_EQ(batch.part_units, last_part);
        EXPECT_EQ(s.count("SELECT COUNT(*) FROM stat_research_hands"), 6);
        // What the publication measured replaces part of the guess.
        EXPECT_GT(batch.seconds_per_unit, 0);
        if (per_unit == 1.0) {
            EXPECT_LT(batch.seconds_per_unit, 1.0);
        }
    }
    // A ticket's predicted cost grows with the rows it writes.
    s.db().exec("DELETE FROM stat_research_hands; DELETE FROM stat_research_pending");
    auto batch = build(s);
    ASSERT_FALSE(batch.tickets.empty());
    ASSERT_TRUE(batch.tickets[0].research.has_value());
    auto bare = batch.tickets[0];
    bare.research.reset();
    EXPECT_GT(backfill::publication_units(batch.tickets[0]), backfill::publication_units(bare));
}

TEST(ResearchBackfill, TheNextBatchComputedDuringAPublicationIsTestedAgainWhenItsTurnComes) {
    MaintenanceStore s(48);
    strip_research(s.db());
    s.db().exec("INSERT INTO stat_research_pending SELECT id, 1 FROM hands");
    ASSERT_EQ(s.turn(backfill::maintenance_cycle), "published");
    const auto ahead = s.worker->research.ahead;
    ASSERT_NE(ahead, nullptr);
    // Read from where the lane now stands, none of it the published hands.
    EXPECT_EQ(ahead->after, s.worker->research.after);
    EXPECT_EQ(ahead->queue_after, s.worker->research.queue_after);
    EXPECT_EQ(ahead->queue_first, s.worker->research.queue_first);
    ASSERT_GE(ahead->batch.tickets.size(), 3u);
    for (const auto& ticket : ahead->batch.tickets) {
        EXPECT_EQ(s.count("SELECT COUNT(*) FROM stat_research_hands WHERE hand_row_id=" + std::to_string(ticket.id)),
                  0);
    }
    const int64_t invalidated = ahead->batch.tickets[0].id;
    const int64_t deleted = ahead->batch.tickets[1].id;
    const int64_t kept = ahead->batch.tickets[2].id;

    // Changed after the batch was read: a fresh build would publish the
    // first at its new revision; the batch read before must skip it.
    s.db().exec("UPDATE stat_research_pending SET revision=revision+1 WHERE hand_row_id=" +
                std::to_string(invalidated));
    s.db().exec("DELETE FROM hands WHERE id=" + std::to_string(deleted));
    s.db().exec("INSERT OR IGNORE INTO stat_research_pending VALUES (" + std::to_string(deleted) + ", 1)");
    ASSERT_EQ(s.turn(backfill::maintenance_cycle), "published");
    const auto written = [&](int64_t id) {
        return s.count("SELECT COUNT(*) FROM stat_research_hands WHERE hand_row_id=" + std::to_string(id));
    };
    EXPECT_EQ(written(kept), 1);
    EXPECT_EQ(written(invalidated), 0);
    EXPECT_EQ(revision_of(s, invalidated), 2);
    EXPECT_EQ(written(deleted), 0);

    // Later turns serve the skipped hand and acknowledge the deleted one.
    // (The queue cursor passed them: they come after it wraps around.)
    for (int turns = 0, quiet = 0; quiet < 2; ++turns) {
        ASSERT_LT(turns, 40);
        quiet = s.turn(backfill::maintenance_cycle) == "idle" ? quiet + 1 : 0;
    }
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM stat_research_pending"), 0);
    EXPECT_EQ(query_ids(s.db(), "SELECT hand_row_id FROM stat_research_hands ORDER BY 1"),
              query_ids(s.db(), "SELECT id FROM hands ORDER BY 1"));
    EXPECT_TRUE(s.log.empty());

    // What was read ahead is this turn's batch only for the same identity:
    // emptied, it publishes nothing; after a restore it is dropped.
    for (const bool restored : {false, true}) {
        SCOPED_TRACE(restored);
        s.worker->research = {};
        s.db().exec("DELETE FROM stat_research_hands");
        ASSERT_EQ(s.turn(backfill::maintenance_cycle), "published");
        ASSERT_NE(s.worker->research.ahead, nullptr);
        s.worker->research.ahead->batch.tickets.clear();
        if (restored) s.worker->research.identity.reset();
        EXPECT_EQ(s.turn(backfill::maintenance_cycle) == "published", restored);
    }
}

TEST(ResearchBackfill, TicketsComputedTogetherKeepTheirOrderAndTheirFailures) {
    MaintenanceStore s(6);
    strip_research(s.db());
    const int64_t gone = row_id_of(*s.store, "5001");
    const int64_t broken = row_id_of(*s.store, "5002");
    const int64_t later = row_id_of(*s.store, "5004");
    s.db().exec("DELETE FROM hands WHERE id=" + std::to_string(gone));
    s.db().exec("UPDATE hands SET digest=printf('%064d', id) WHERE id=" + std::to_string(broken));
    s.db().exec("INSERT OR IGNORE INTO stat_research_pending SELECT id, 1 FROM hands");
    s.db().exec("INSERT OR IGNORE INTO stat_research_pending VALUES (" + std::to_string(gone) + ", 1)");
    const int64_t broken_revision = revision_of(s, broken);

    auto batch = build(s);
    // Every queue entry in order; the hand that cannot be projected has no
    // ticket, the deleted one a bare acknowledgement.
    std::vector<int64_t> ids;
    for (const auto& ticket : batch.tickets) ids.push_back(ticket.id);
    std::vector<int64_t> expected;
    for (int64_t id : query_ids(s.db(), "SELECT hand_row_id FROM stat_research_pending ORDER BY 1")) {
        if (id != broken) expected.push_back(id);
    }
    EXPECT_EQ(ids, expected);
    ASSERT_EQ(batch.failed.size(), 1u);
    EXPECT_EQ(batch.failed[0].first, broken);
    EXPECT_EQ(batch.failed[0].second, backfill::DIGEST_UNVERIFIED);
    for (const auto& ticket : batch.tickets) {
        SCOPED_TRACE(ticket.id);
        EXPECT_EQ(ticket.research.has_value(), ticket.id != gone);
        EXPECT_EQ(ticket.status.has_value(), ticket.id != gone);
    }

    // Invalidated again after the build: skipped, and still queued.
    s.db().exec("UPDATE stat_research_pending SET revision=revision+1 WHERE hand_row_id=" + std::to_string(later));
    EXPECT_TRUE(publish(s, batch));
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM stat_research_pending WHERE hand_row_id=" + std::to_string(gone)), 0);
    EXPECT_EQ(revision_of(s, broken), broken_revision);
    EXPECT_EQ(revision_of(s, later), 2);
    EXPECT_EQ(query_ids(s.db(), "SELECT hand_row_id FROM stat_research_hands ORDER BY 1"),
              query_ids(s.db(), "SELECT id FROM hands WHERE id NOT IN (" + std::to_string(broken) + "," +
                                    std::to_string(later) + ") ORDER BY 1"));
}

TEST(ResearchBackfill, TurnOutcomesFollowWhatPublicationDid) {
    MaintenanceStore s(3);
    const int64_t id = row_id_of(*s.store, "5001");
    // A queued hand that is already current is acknowledged.
    s.db().exec("INSERT INTO stat_research_pending VALUES (" + std::to_string(id) + ", 1)");
    EXPECT_EQ(s.turn(backfill::maintenance_cycle), "advanced");
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM stat_research_pending"), 0);
    // The window passed the current hands on the way: nothing left.
    EXPECT_EQ(s.turn(backfill::maintenance_cycle), "idle");

    // A hand rewritten after the build: every ticket skipped, "stale".
    s.worker->research = {};
    s.db().exec("DELETE FROM stat_research_hands WHERE hand_row_id=" + std::to_string(id) +
                "; DELETE FROM stat_research_pending");
    s.worker->lanes[2] = [&](qm::session_maintenance::Worker& worker) {
        auto lease = worker.open_lease();
        backfill::Batch batch;
        worker.build(lease, [&](qm::core::Connection& db) { batch = backfill::build_batch(db, {}); });
        s.db().exec("UPDATE hands SET digest=printf('%064d', id) WHERE id=" + std::to_string(id));
        s.db().exec("DELETE FROM stat_research_pending");
        bool written = true;
        const auto outcome = worker.publish(lease, nullptr, [&](qm::core::Connection& writer) {
            written = backfill::publish_batch(writer, batch, {});
        });
        if (outcome) return *outcome;
        return std::string(written ? "published" : batch.acknowledged > 0 ? "advanced" : "stale");
    };
    EXPECT_EQ(s.turn(s.worker->lanes[2]), "stale");
    EXPECT_EQ(revision_of(s, id), 1);
}

TEST(ResearchBackfill, AHandThatCannotBeProjectedIsLoggedAndPassed) {
    MaintenanceStore s(5);
    const int64_t broken = row_id_of(*s.store, "5002");
    strip_research(s.db());
    // Its digest no longer matches its canonical text.
    s.db().exec("UPDATE hands SET digest=printf('%064d', id) WHERE id=" + std::to_string(broken));
    s.db().exec("INSERT OR IGNORE INTO stat_research_pending VALUES (" + std::to_string(broken) + ", 1)");
    const int64_t queued = revision_of(s, broken);
    ASSERT_GE(queued, 1);
    EXPECT_EQ(s.turn(backfill::maintenance_cycle), "published");
    // A turn's batch ends at its time budget, which a loaded machine reaches
    // early; the lane goes on in later turns until it is idle.
    for (int turns = 0; s.turn(backfill::maintenance_cycle) != "idle"; ++turns) ASSERT_LT(turns, 10);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM stat_research_hands"), 4);
    // Logged once, and it keeps its queue entry for a later try.
    ASSERT_EQ(s.log.size(), 1u);
    EXPECT_NE(s.log[0].find("hand " + std::to_string(broken)), std::string::npos) << s.log[0];
    EXPECT_NE(s.log[0].find(backfill::DIGEST_UNVERIFIED), std::string::npos) << s.log[0];
    EXPECT_EQ(revision_of(s, broken), queued);
    EXPECT_EQ(s.worker->state()["errors"], 0);
}

}  // namespace
