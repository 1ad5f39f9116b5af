// The HUD position breakdown's pins and history-page proofs: the summary
// generation, the alias guard and the root-depth proofs of a page.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/hud/hud_breakdown.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"
#include "quill_mark/store/store.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

namespace qm {
namespace {

using nlohmann::json;
using Anchor = opponent_group_consumers::DecisionDepth::Anchor;

// Root-depth witnesses from a table the test fills; anything else refuses.
class RecordedDepth final : public opponent_group_consumers::DecisionDepth {
public:
    // Keyed by hand row id, player and event index, in that order. A test damages a page's
    // evidence by changing or erasing an entry here.
    std::map<Anchor, json> proofs;
    std::vector<std::size_t> asked;  // anchors per read

    // Runs the body directly and opens no transaction, so nothing in these tests may rely on the
    // fake for a consistent read.
    void snapshot(core::Connection&, analytics::Analytics&, const std::vector<json>&, bool,
                  const std::function<void()>& body) override {
        body();
    }
    void validate_root_depth(const json&) override { refuse(); }
    json prepare_root_depth(core::Connection&, const json&, const json&) override { refuse(); }
    json event_depth_contract_pin() override { refuse(); }
    json holding_predicate_contract_pin() override { refuse(); }
    std::string depth_generation(core::Connection&) override { refuse(); }
    json depth_context(core::Connection&, const json&) override { refuse(); }
    std::string depth_inputs(core::Connection&, std::string_view, std::string_view) override { refuse(); }
    json only_live_counterparty(const json&) override { refuse(); }
    std::map<Anchor, json> root_depth_witnesses(core::Connection&, const json&,
                                                const std::vector<Anchor>& anchors) override {
        // Recorded before the lookup, so a read is listed with the number of anchors asked for,
        // including those without a proof.
        asked.push_back(anchors.size());
        std::map<Anchor, json> out;
        for (const Anchor& anchor : anchors) {
            const auto found = proofs.find(anchor);
            // An anchor without a recorded proof is left out of the answer instead of getting an
            // empty list. The case of an anchor without witnesses depends on that gap.
            if (found != proofs.end()) out[anchor] = found->second;
        }
        return out;
    }

private:
    // Being marked noreturn lets the overrides above end in this call without returning a value.
    // Reaching one of them fails the test with an exception instead of feeding it an invented
    // answer.
    [[noreturn]] static void refuse() { throw std::logic_error("not recorded"); }
};

// Puts the recorded depth in place of the installed one for the length of a test. Installing
// returns the earlier pointer, which has to go back in TearDown: the fake is a member of the
// fixture, and the installed pointer would otherwise outlive it.
class DepthPages : public ::testing::Test {
protected:
    RecordedDepth depth;
    opponent_group_consumers::DecisionDepth* previous = nullptr;
    // An empty in-memory database. The fake ignores the connection it is given, so the tests
    // create no tables in it.
    core::Connection db{":memory:"};

    void SetUp() override { previous = opponent_group_consumers::install_decision_depth(&depth); }
    void TearDown() override { opponent_group_consumers::install_decision_depth(previous); }

    // A list with one witness whose state is "match", the form in which a proof is accepted. The
    // refusal case uses the same form with "mismatch".
    static json matched() { return json::array({{{"state", "match"}}}); }

    // A page of `hands` histories with `anchors` known selected decisions
    // each, every one proved, and a replay target per decision.
    std::pair<json, json> page(int hands, int anchors) {
        // The result holds the histories and the rows hold the selected decisions, tied together
        // by the hand id. For example, page(2, 2) gives two histories and four rows, with hand 1's
        // rows first.
        json result = {{"hands", json::array()}};
        json rows = json::array();
        for (int64_t hand = 1; hand <= hands; ++hand) {
            json targets = json::array();
            for (int64_t event = 0; event < anchors; ++event) {
                rows.push_back({{"hand_row_id", hand}, {"player", "Ann"}, {"event_index", event}, {"anchor_state", "known"}});
                targets.push_back({{"player", "Ann"}, {"event_index", event}});
                // Proofs go straight into the fixture's fake, so a second call writes them again
                // for the hands and events it covers and leaves other entries as they were.
                depth.proofs[{hand, "Ann", event}] = matched();
            }
            result["hands"].push_back(
                {{"id", hand}, {"replay_targets", {{"version", 1}, {"hand_id", hand}, {"targets", targets}, {"complete", true}}}});
        }
        return {result, rows};
    }
};

TEST_F(DepthPages, AHundredHistoriesOfEightAnchorsKeepTheirFirstFive) {
    const auto [result, rows] = page(100, 8);
    const json out = hud_breakdown::depth_hands(db, result, json::object(), rows);
    // Of the 800 decisions, 100 histories times 5 kept ones are asked for, in a single read. One
    // read per history would show up as a hundred entries.
    EXPECT_EQ(depth.asked, std::vector<std::size_t>{500});  // one read for the kept anchors
    for (const json& history : out["hands"]) {
        ASSERT_EQ(history["root_depth_decisions"].size(), 5u);
        // The kept decisions are the earliest by event index, 0 to 4, so events 5, 6 and 7 are the
        // ones cut.
        EXPECT_EQ(history["root_depth_decisions"][0]["event_index"], 0);
        EXPECT_EQ(history["root_depth_decisions"][4]["event_index"], 4);
        EXPECT_EQ(history["root_depth_decisions"][0]["root_depth_witnesses"], matched());
        EXPECT_TRUE(history["root_depth_details_truncated"]);
        EXPECT_EQ(history["replay_targets"]["targets"].size(), 5u);
        // The page came in with complete set to true. Cutting the targets from 8 to 5 has to turn
        // it off, or a reader would take the short list for the whole.
        EXPECT_FALSE(history["replay_targets"]["complete"]);
    }
    // Two anchors are below the limit of five, so nothing is cut and both flags keep the meaning
    // of a full list.
    const auto [small, small_rows] = page(3, 2);
    const json whole = hud_breakdown::depth_hands(db, small, json::object(), small_rows);
    EXPECT_FALSE(whole["hands"][2]["root_depth_details_truncated"]);
    EXPECT_TRUE(whole["hands"][2]["replay_targets"]["complete"]);
}

TEST_F(DepthPages, LostProofsRefuseTheWholePage) {
    // The damage may touch the result, the rows or, through the captured fixture, the recorded
    // proofs. The first text names the case when a check fails.
    struct Case {
        const char* what;
        std::function<void(json& result, json& rows)> damage;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"an unavailable selected row", [](json&, json& rows) { rows[1]["anchor_state"] = "unavailable"; },
         "A root-depth HUD opportunity lost its original selected action"},
        {"a row without an event", [](json&, json& rows) { rows[0]["event_index"] = nullptr; },
         "A root-depth HUD opportunity lost its original selected action"},
        {"a history without selected rows",
         [](json&, json& rows) { rows.erase(rows.begin(), rows.begin() + 2); },
         "A root-depth HUD history lost every selected opportunity"},
        {"a witness that no longer matches",
         [this](json&, json&) { depth.proofs[{2, "Ann", 1}] = json::array({{{"state", "mismatch"}}}); },
         "A selected HUD history lost its exact root-depth membership proof"},
        {"an anchor without witnesses", [this](json&, json&) { depth.proofs.erase({1, "Ann", 0}); },
         "A selected HUD history lost its exact root-depth membership proof"},
        {"a first replay target outside the anchors",
         [](json& result, json&) {
             // The rows know only Ann's decisions, so a target for Bob at the front has no
             // selected opportunity behind it.
             result["hands"][0]["replay_targets"]["targets"].insert(
                 result["hands"][0]["replay_targets"]["targets"].begin(), json{{"player", "Bob"}, {"event_index", 0}});
         },
         "A root-depth HUD replay target lost its selected opportunity proof"},
    };
    for (const Case& c : cases) {
        // A fresh page for each case also records its proofs again. That repairs what an earlier
        // case erased or overwrote in the shared fake, so the cases do not affect one another.
        auto [result, rows] = page(2, 2);
        c.damage(result, rows);
        // One damaged entry is enough to refuse the call as a whole; no page with the remaining
        // histories is returned.
        EXPECT_EQ(testing::error_text([&] { hud_breakdown::depth_hands(db, result, json::object(), rows); }), c.message)
            << c.what;
    }
}

TEST(HudBreakdownPins, SummaryGenerationBindsTheHistoriesToWhatWasShown) {
    hud_breakdown::Summary summary{"m-1", "rev-3", {{"room", "PokerStars"}, {"player", "Ann"}},
                                   {{"id", "vpip"}, {"version", 1}}, "position",
                                   {{"hits", 3}, {"opportunities", 4}}, json::array({{{"bucket", R"({"position":"BTN"})"}, {"hits", 3}}}),
                                   {{"kind", "account"}}, json::object()};
    const std::string shown = hud_breakdown::generation(summary);
    EXPECT_EQ(shown.size(), 64u);
    // The generation that was shown is accepted again, and a request that names none passes as
    // well.
    hud_breakdown::require_generation({{"expected_generation", shown}}, shown);
    hud_breakdown::require_generation(json::object(), shown);
    // One bucket's hits go from 3 to 2 while the overall counts stay at 3 of 4. The generation has
    // to move all the same, because the histories are opened from the buckets.
    summary.groups[0]["hits"] = 2;
    const std::string moved = hud_breakdown::generation(summary);
    EXPECT_NE(moved, shown);
    EXPECT_EQ(testing::error_text([&] { hud_breakdown::require_generation({{"expected_generation", shown}}, moved); }),
              "The HUD position summary changed. Refresh before opening its histories.");
}

TEST(HudBreakdownPins, AliasGuardRequiresTheAdmittedMembers) {
    testing::TempDir dir;
    // Declared after the directory, so it is destroyed first and the database file is no longer in
    // use when the directory object goes.
    store::Store store(dir.file("hands.sqlite3"), nullptr, false);
    const auto member = [](const char* player, const char* room = "PokerStars") {
        return json{{"room", room}, {"player", player}};
    };
    // Three members in two rooms: a and b in PokerStars, c in Club.
    const json alias = store.save_alias({{"id", "me"},
                                         {"name", "Me"},
                                         {"kind", "person"},
                                         {"members", json::array({member("a"), member("b"), member("c", "Club")})}});
    // The admitted population names only the PokerStars members. Leaving out c is no mismatch,
    // because the guard is asked about that room.
    const json admitted = {{"kind", "person_alias"},
                           {"id", "me"},
                           {"revision", alias["revision"]},
                           {"name", "Me"},
                           {"members", json::array({member("a"), member("b")})}};
    // The guard hands back the stored alias, here known by its revision.
    EXPECT_EQ(hud_breakdown::alias_guard(*store.db, admitted, "PokerStars", "a")["revision"], alias["revision"]);
    json fewer = admitted;
    // Removes b. The requested player a is still listed, so the refusal comes from comparing the
    // whole population and not from a missing player.
    fewer["members"].erase(1);
    EXPECT_EQ(testing::error_text([&] { hud_breakdown::alias_guard(*store.db, fewer, "PokerStars", "a"); }),
              "The admitted HUD alias population changed");
}

}  // namespace
}  // namespace qm
