// Research over a prior line that names a captured opponent group: the
// request admits the group union for its room before any SQL runs, so the
// line's membership test answers from the admitted capture, and a missing,
// changed or roomless admission is refused with the admission's own message.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/conditions/holding_composition.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"
#include "quill_mark/prior_lines/prior_opponent_groups.hpp"
#include "quill_mark/research/stat_research.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"
#include "prior_lines/prior_line_lines.hpp"
#include "research/research_fixture.hpp"
#include "support/opponent_group_captures.hpp"

namespace research_opponent_groups_test {

using nlohmann::json;
namespace ogc = qm::opponent_group_consumers;
using qm::stat_research::StatResearch;
using qm::testing::Members;

// "ok", or the refusal with its HTTP class: a 409 conflict, a 400 value error.
template <typename Body>
std::string answer(Body&& body) {
    // The conflict handler comes first, so a conflict gets its 409 prefix even if its type is also
    // an AnalyticsError. An exception of another kind passes through and fails the test.
    try {
        body();
        return "ok";
    } catch (const ogc::OpponentGroupConflict& error) {
        return std::string("409 ") + error.what();
    } catch (const qm::core::AnalyticsError& error) {
        return std::string("400 ") + error.what();
    }
}

class ResearchGroups : public qm::testing::ResearchStore {
protected:
    json statistic;

    void SetUp() override {
        // The base set-up has to run first, because the import and the engine below use the store
        // it prepares.
        ResearchStore::SetUp();
        // Ann opens with the first raise and later folds; Dee's bet in round 1
        // is the only root.
        ASSERT_EQ(qm::testing::import_hands(*store, json::array({qm::testing::four_player_hand()})).imported, 1);
        qm::analytics::Analytics engine(db());
        // Opportunity and hit share one condition, so each recorded bet is both. The saved id and
        // version are what request() later sends.
        statistic = engine.save_definition({{"name", "Bets"},
                                            {"source", "decision"},
                                            {"families", {"draw"}},
                                            {"opportunity", {{"field", "kind"}, {"op", "eq"}, {"value", "bet"}}},
                                            {"hit", {{"field", "kind"}, {"op", "eq"}, {"value", "bet"}}}});
    }

    // The opening first raiser raised before the root and belongs to the
    // group; without a group, the same line with no membership test.
    static json raiser_line(const std::optional<json>& group) {
        json step = qm::testing::betting_step("opponent_1", 0, {"bet", "raise"});
        step["holding"] = nullptr;
        step["occurrence"] = "any";
        json line = {{"schema_version", 5},
                     {"family", "draw"},
                     {"actor_basis", "recorded_actor_v3"},
                     {"bindings", {{{"role", "opponent_1"}, {"basis", "opening_first_raiser"}, {"anchor_relation", "prior"}}}},
                     {"steps", {step}},
                     {"gaps", json::array()},
                     {"anchor_gap", "later"},
                     {"holding_classifier", nullptr}};
        // base() is handed a complete line with a placeholder capture and returns the form without
        // the membership test. The placeholder therefore never decides which roots match.
        if (!group) {
            line["opponent_groups"] = json::array({{{"role", "opponent_1"}, {"group", qm::testing::capture("x", {{"PokerStars", "x"}})}}});
            return qm::prior_opponent_groups::base(line);
        }
        line["opponent_groups"] = {{{"role", "opponent_1"}, {"group", *group}}};
        return line;
    }

    // An empty room leaves the member out of the request altogether, which is how the test reaches
    // the refusal for a missing execution room.
    json request(const json& line, const std::string& room = "PokerStars") {
        json params = {{"statistic_id", statistic["id"]}, {"version", statistic["version"]}, {"prior_line", line}};
        if (!room.empty()) params["room"] = room;
        return params;
    }

    // A player without a research row gets no entry, so an empty map means that no root survived.
    std::map<std::string, int> roots(const json& params) {
        std::map<std::string, int> out;
        for (const auto& row : research_rows(params)) ++out[qm::testing::text_of(row.at("player"))];
        return out;
    }
};

TEST_F(ResearchGroups, AGroupLineKeepsTheRootsWhoseBoundOpponentIsAMember) {
    // Without a group, Dee's bet follows Ann's opening raise.
    const std::map<std::string, int> plain = roots(request(raiser_line(std::nullopt)));
    // This has to hold before the cases run, since the first of them expects the same roots as the
    // line without a group.
    ASSERT_EQ(plain, (std::map<std::string, int>{{"Dee", 1}}));

    const struct {
        const char* name;
        Members members;
        std::map<std::string, int> expected;
    } cases[] = {
        {"the raiser is a member", {{"PokerStars", "Ann"}, {"PokerStars", "Cy"}}, plain},
        {"the raiser is not", {{"PokerStars", "Bob"}, {"PokerStars", "Cy"}}, {}},
        {"a namesake in another room", {{"Other", "Ann"}, {"PokerStars", "Bob"}}, {}},
    };
    for (const auto& c : cases) {
        // The pointer difference is the case's index, so the aliases are g_0, g_1 and g_2 and no
        // case overwrites the group of another.
        const json alias = qm::testing::group_alias(std::string("g_") + std::to_string(&c - cases), c.members);
        // The alias is saved before the request, because admission compares the line's capture
        // with the stored group.
        qm::testing::save_alias(db(), alias);
        EXPECT_EQ(roots(request(raiser_line(qm::testing::capture_of(alias)))), c.expected) << c.name;
    }
}

// The steps depend on their order: the group is first unsaved, then saved, changed and restored,
// and each state sets which refusal comes next.
TEST_F(ResearchGroups, AnUnadmittableGroupIsRefusedBeforeAnySql) {
    const json regulars = qm::testing::group_alias("regs", {{"PokerStars", "Ann"}});
    // The capture is built from the alias value itself, so a line can name the group before it is
    // stored.
    const json captured = qm::testing::capture_of(regulars);
    StatResearch research(db());
    const auto prepare = [&](const json& params) { return answer([&] { research.prepare(params); }); };

    EXPECT_EQ(prepare(request(raiser_line(captured))),
              "409 Opponent group was deleted; explicitly choose a current group revision");
    // The groups are admitted before the line's game pin is compared with
    // the filters.
    json pinned = raiser_line(captured);
    pinned["holding_classifier"] = qm::holding_composition::pin_for("draw", "deuce_triple", "legacy.deuce_triple.v1");
    pinned["steps"][0]["holding"] = {{"mode", "composition"}, {"bucket", "2\u20137 7\u20135 low"}};
    EXPECT_EQ(prepare(request(pinned)), "409 Opponent group was deleted; explicitly choose a current group revision");
    // Saving the group removes the first obstacle. The same pinned request then reaches the game
    // check, which shows that admission comes earlier.
    qm::testing::save_alias(db(), regulars);
    EXPECT_EQ(prepare(request(pinned)), "400 Earlier holding conditions require the exact prior-line game pin");
    EXPECT_EQ(prepare(request(raiser_line(captured), "")),
              "400 Opponent groups require one explicit exact execution room");
    // Ann is saved under PokerStars only, so the group has no member for the room "Party".
    EXPECT_EQ(prepare(request(raiser_line(captured), "Party")),
              "400 Every selected opponent group requires at least one saved member in the execution room");
    // The id and the member are unchanged here; the different third argument alone is enough to
    // make the earlier capture stale.
    qm::testing::save_alias(db(), qm::testing::group_alias("regs", {{"PokerStars", "Ann"}}, "Renamed"));
    EXPECT_EQ(prepare(request(raiser_line(captured))),
              "409 Opponent group changed; explicitly adopt the current revision");
    // Storing the original alias again makes the capture acceptable, so the repeated saves in
    // between do not invalidate it by themselves.
    qm::testing::save_alias(db(), regulars);
    EXPECT_EQ(prepare(request(raiser_line(captured))), "ok");
}

TEST_F(ResearchGroups, AnOpenAdmissionIsReusedAndNeverWidened) {
    const json regulars = qm::testing::group_alias("regs", {{"PokerStars", "Ann"}});
    const json others = qm::testing::group_alias("others", {{"PokerStars", "Bob"}});
    qm::testing::save_alias(db(), regulars);
    // Both groups are stored, so the refusal of the second one below comes from the open admission
    // and not from a deleted group.
    qm::testing::save_alias(db(), others);
    const json line = raiser_line(qm::testing::capture_of(regulars));
    StatResearch research(db());

    // No execution is open here, so prepare() has to admit the group itself, and the enclosing
    // publication collects that single admission.
    ogc::publication([&](std::vector<ogc::Resolved>& collected) {
        research.prepare(request(line));
        EXPECT_EQ(collected.size(), 1u);  // a request's own admission is published
    });
    // The dependency list is built from the one line with the regulars, which fixes what the
    // execution below may serve.
    const std::vector<json> deps = ogc::dependencies(research.engine(), {}, {line});
    ogc::publication([&](std::vector<ogc::Resolved>& collected) {
        // Opening the execution puts its one admission into the collection, and the prepare()
        // inside must leave the count at one.
        ogc::execution(db(), deps, std::string("PokerStars"), [&](const ogc::Resolved&) {
            research.prepare(request(line));
            EXPECT_EQ(collected.size(), 1u);  // reused, not admitted again
            // Outside an execution this room would be refused for having no saved member. Inside,
            // the request is measured against the open admission first, so the message is a
            // different one.
            EXPECT_EQ(answer([&] { research.prepare(request(line, "Party")); }),
                      "400 A prepared leaf escaped the admitted opponent dependency union");
            // This group is stored and has a PokerStars member, so it could be admitted on its
            // own. It is refused because the open execution was not given it.
            EXPECT_EQ(answer([&] { research.prepare(request(raiser_line(qm::testing::capture_of(others)))); }),
                      "400 A prepared leaf escaped the admitted opponent dependency union");
        });
    });
}

}  // namespace research_opponent_groups_test
