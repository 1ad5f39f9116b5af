/*
 * Fills a hand database in a temporary directory through the import and pairs it with a worker, so
 * tests can run a lane turn and query the store in between. The worker holds on to the store, so
 * it is created second and dropped before the store is closed.
 */
#pragma once
// A store of imported hands and a worker that is never started, so that a
// test drives single turns on its own thread.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "projections/projection_fixture.hpp"
#include "quill_mark/maintenance/session_maintenance.hpp"
#include "storage/hand_fixture.hpp"

namespace qm::testing {

struct MaintenanceStore {
    TempDir dir;
    std::unique_ptr<store::Store> store;
    std::unique_ptr<session_maintenance::Worker> worker;
    std::vector<std::string> log;

    explicit MaintenanceStore(int hands, int first_id = 5000) {
        store = std::make_unique<store::Store>(dir.file("hands.sqlite3"), nullptr, false);
        if (hands > 0) {
            nlohmann::json batch = nlohmann::json::array();
            // With the default first_id, 4 hands get the ids 5000 to 5003.
            for (int i = 0; i < hands; ++i) batch.push_back(replayable_hand(std::to_string(first_id + i)));
            EXPECT_EQ(import_hands(*store, batch, 2).imported, hands);
        }
        worker = std::make_unique<session_maintenance::Worker>(*store);
        // Captures this, so a worker that a test puts in its place no longer fills log.
        worker->log = [this](const std::string& line) { log.push_back(line); };
    }
    ~MaintenanceStore() {
        worker.reset();
        store->close();
    }

    core::Connection& db() { return *store->db; }
    std::string turn(const session_maintenance::Lane& lane) {
        return worker->outcome_of([&] {
            worker->clear_yield();
            return lane(*worker);
        });
    }
    // A query without a value gives -1, which no COUNT(*) can return.
    int64_t count(const std::string& sql) { return db().query_int64(sql).value_or(-1); }
};

}  // namespace qm::testing
