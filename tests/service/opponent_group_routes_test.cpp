// The captured-group status through a running backend: saved aliases are
// written as the preference store writes them, and the status answers the
// receipt of the pinned groups, or refuses in order.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "quill_mark/prior_lines/prior_opponent_groups.hpp"
#include "service/bootstrap_fixture.hpp"
#include "support/opponent_group_captures.hpp"

using nlohmann::json;
using qm::testing::HttpReply;

namespace {

// Checks that the opponent-group status endpoint admits current pins and refuses bad ones in a
// fixed order. Setup saves 1025 aliases and keeps a full capture of each; the tests cut captures
// down to pins, wrap the pins in a request body and post it to a running backend. Captures stay as
// they were at setup, so when a test later edits or deletes a saved alias, its old pin no longer
// matches the store. The store lock is held around the tests' direct database writes and released
// before the next request goes out.
class OpponentGroupStatus : public ::testing::Test {
protected:
    void SetUp() override {
        backend.start();
        ASSERT_TRUE(backend.wait_for_state("ready"));
        std::lock_guard guard(store().lock);
        // 1025 aliases are one more than the 1024 pins the endpoint accepts, so both sides of the
        // limit can be tested. The zero-padded ids, g0000 to g1024, sort as text in the order they
        // are created, so any leading run of captures is already in canonical order.
        for (int i = 0; i < 1025; ++i) {
            char id[32];
            std::snprintf(id, sizeof id, "g%04d", i);
            const json alias = qm::testing::group_alias(id, {{"PokerStars", "Villain"}, {"PokerStars", "Ann"}});
            qm::testing::save_alias(*store().db, alias);
            captures.push_back(qm::testing::capture_of(alias));
        }
    }
    qm::store::Store& store() { return backend.bootstrap->app()->store_of("user"); }

    // A pin carries the id, revision and membership hash only; the members themselves stay behind
    // in the capture's snapshot.
    static json pin(const json& capture) {
        return {{"alias_id", capture["alias_id"]},
                {"alias_revision", capture["alias_revision"]},
                {"membership_hash", capture["membership_hash"]}};
    }
    json body(const std::vector<json>& pins) {
        return {{"schema_version", 1},
                {"expected_dataset", "user"},
                {"expected_database_epoch", store().database_epoch},
                {"group_pins", pins}};
    }
    std::vector<json> pins(std::size_t count) {
        std::vector<json> out;
        for (std::size_t i = 0; i < count; ++i) out.push_back(pin(captures[i]));
        return out;
    }
    HttpReply post(const json& value, const std::string& method = "POST") {
        return qm::testing::http_request(backend.port(), method, "/api/stat-research/opponent-group-status",
                                         {{"Content-Type", "application/json"}}, value.dump());
    }

    qm::testing::RunningBackend backend;
    std::vector<json> captures;
};

TEST_F(OpponentGroupStatus, AnswersTheReceiptOfUpTo1024CurrentPins) {
    const HttpReply reply = post(body(pins(1024)));
    ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 300);
    const json packet = json::parse(reply.body);
    EXPECT_EQ(packet["kind"], "opponent_group_authority");
    EXPECT_EQ(packet["dataset"], "user");
    EXPECT_EQ(packet["database_epoch"], store().database_epoch);
    // The request held pins alone, so a receipt equal to the one computed from the full captures
    // shows that the backend found the same groups in its own store.
    const std::vector<json> admitted(captures.begin(), captures.begin() + 1024);
    EXPECT_EQ(packet["opponent_group_receipt"], qm::prior_opponent_groups::receipt(admitted));
    for (const auto& [key, value] : packet.items()) EXPECT_NE(key.front(), '_') << key;
}

TEST_F(OpponentGroupStatus, RefusesInOrder) {
    std::vector<json> repeated = pins(3);
    // The list becomes g0000, g0001, g0002, g0001, which is both repeated and out of order. The
    // expected error names the repeat, so uniqueness is checked before order.
    repeated.push_back(repeated[1]);
    std::vector<json> descending = pins(3);
    std::reverse(descending.begin(), descending.end());
    // Same id and members as the saved g0001, differing only in the last argument. It is built
    // here but saved only after the table of cases has run against unchanged aliases.
    json renamed_alias = qm::testing::group_alias("g0001", {{"PokerStars", "Villain"}, {"PokerStars", "Ann"}}, "New");
    json extra = body(pins(1));
    extra["player"] = "Ann";
    json boolean_schema = body(pins(1));
    // A JSON true must not pass for the number 1.
    boolean_schema["schema_version"] = true;
    const struct {
        const char* name;
        json value;
        int status;
        std::string error;
    } cases[] = {
        {"1025 pins", body(pins(1025)), 400, "Choose a bounded unique group pin inventory"},
        {"no pins", body({}), 400, "Choose a bounded unique group pin inventory"},
        {"a repeated id", body(repeated), 400, "Current group pins require unique ordered IDs"},
        {"descending ids", body(descending), 400, "Current group pins must use canonical alias ID order"},
        {"an extra member", extra, 400, "Opponent group status requires the closed schema 1 database and group pins"},
        {"schema_version true", boolean_schema, 400,
         "Opponent group status requires the closed schema 1 database and group pins"},
    };
    for (const auto& c : cases) {
        const HttpReply reply = post(c.value);
        EXPECT_EQ(reply.status, c.status) << c.name << " " << reply.body.substr(0, 200);
        if (reply.status == c.status) {
            EXPECT_EQ(reply.error(), c.error) << c.name;
        }
    }
    EXPECT_EQ(post(body(pins(1)), "GET").status, 405);

    // A changed or removed alias is reported before the order of the pins.
    {
        std::lock_guard guard(store().lock);
        qm::testing::save_alias(*store().db, renamed_alias);
    }
    // The same descending pins got the order error in the table above. With g0001 now saved
    // differently, the conflict wins and the status is 409 instead of 400.
    HttpReply changed = post(body(descending));
    EXPECT_EQ(changed.status, 409);
    EXPECT_EQ(changed.error(), "A captured opponent group changed");
    {
        std::lock_guard guard(store().lock);
        // Putting g0001 back to its captured snapshot leaves the deletion of g0000 as the only
        // difference, so the next reply must report a removal and not a change.
        qm::testing::save_alias(*store().db, captures[1]["snapshot"]);
        store().db->exec("UPDATE player_aliases SET deleted=1 WHERE id='g0000'");
    }
    HttpReply removed = post(body(descending));
    EXPECT_EQ(removed.status, 409);
    EXPECT_EQ(removed.error(), "A captured opponent group was removed");
}

}  // namespace
