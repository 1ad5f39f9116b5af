// Captured opponent groups: the capture and schema-5 line records, the
// dependency union and its bounds, and admission against saved alias rows
// on a real database file.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"
#include "quill_mark/conditions/decision_context.hpp"
#include "quill_mark/prior_lines/prior_opponent_groups.hpp"
#include "quill_mark/storage/schema/schema.hpp"
#include "prior_line_lines.hpp"
#include "support/opponent_group_captures.hpp"
#include "support/temp_dir.hpp"

using nlohmann::json;
namespace og = qm::prior_opponent_groups;
using qm::testing::betting_step;
using qm::testing::capture;
using qm::testing::capture_of;
using qm::testing::group_alias;
using qm::testing::Members;
using qm::testing::save_alias;

namespace {

// Numbers are padded to four digits, so names sort as text in the order they are made: p0009 comes
// before p0010. That holds up to 10000 seats. The prefix must be short enough for the name to fit
// the 32-byte buffer; snprintf would cut a longer one.
Members seats(const std::string& room, int count, const std::string& prefix = "p") {
    Members out;
    char name[32];
    for (int i = 0; i < count; ++i) {
        std::snprintf(name, sizeof name, "%s%04d", prefix.c_str(), i);
        out.emplace_back(room, name);
    }
    return out;
}

// The message of the error `body` raises, prefixed by its kind.
template <typename Body>
std::string outcome(Body&& body) {
    // The body's result is dropped. The conflict type is caught ahead of the general types, so its
    // 409 prefix cannot be lost to a broader handler. An exception of another type is not turned
    // into text and fails the test.
    try {
        body();
        return "ok";
    } catch (const qm::opponent_group_consumers::OpponentGroupConflict& error) {
        return std::string("409 ") + error.what();
    } catch (const qm::core::AnalyticsError& error) {
        return std::string("400 ") + error.what();
    } catch (const qm::core::ValueError& error) {
        return std::string("value ") + error.what();
    }
}

json role_binding(const std::string& role, const std::string& basis = "opening_first_raiser",
                  const std::string& relation = "prior") {
    return {{"role", role}, {"basis", basis}, {"anchor_relation", relation}};
}

// A draw step gets the null holding but no occurrence, since normalising refuses that field on a
// draw.
json with_occurrence(json step) {
    step["holding"] = nullptr;
    if (step["mode"] == "betting") step["occurrence"] = "any";
    return step;
}

// A schema-5 line: opponent_1 (and opponent_2 when two groups are given)
// raised in the opening round before the anchor.
json line5(const std::vector<std::pair<std::string, json>>& inclusions, const std::string& basis = "recorded_actor_v3") {
    // The lists are filled in the order of inclusions, so a caller chooses the order of the roles.
    // Each entry adds a binding, a bet or raise in round 0 and a group; two entries give two steps
    // with one gap.
    json bindings = json::array();
    json steps = json::array();
    json gaps = json::array();
    json groups = json::array();
    for (const auto& [role, group] : inclusions) {
        bindings.push_back(role_binding(role));
        // Tested before this entry's step is added, so the first step brings no gap.
        if (!steps.empty()) gaps.push_back("later");
        steps.push_back(with_occurrence(betting_step(role, 0, {"bet", "raise"})));
        groups.push_back({{"role", role}, {"group", group}});
    }
    return {{"schema_version", 5},      {"family", "draw"},        {"actor_basis", basis},
            {"bindings", bindings},     {"steps", steps},          {"gaps", gaps},
            {"anchor_gap", "later"},    {"holding_classifier", nullptr}, {"opponent_groups", groups}};
}

}  // namespace

TEST(OpponentGroupCapture, CapturesAreCheckedForTheirOwnConsistency) {
    const json good = capture("regs", {{"Stars", "ann"}, {"Stars", "bob"}});
    EXPECT_EQ(og::normalize_group(good), good);
    // The membership hash is the hash of the sorted members alone.
    EXPECT_EQ(good["membership_hash"],
              qm::core::sha256_hex(R"({"members":[{"player":"ann","room":"Stars"},{"player":"bob","room":"Stars"}]})"));
    // The alias id and the name differ but the members do not, so the membership hash is the same.
    // The SQL membership function is given this hash, not the alias id.
    EXPECT_EQ(capture("other", {{"Stars", "ann"}, {"Stars", "bob"}}, "Other name")["membership_hash"],
              good["membership_hash"]);

    const auto changed = [&](auto edit) {
        json value = good;
        edit(value);
        return value;
    };
    const std::string pins = "value Opponent group capture does not match its exact immutable pins";
    const std::string order = "value Capture complete unique group members in Unicode scalar room/player order";
    // The boundary pair: 1000 members pass, and one more is refused. The extra player "z" sorts
    // after p0999, so the order is still right, and the pins are left as they were, so the count
    // must be checked before the pins.
    json thousand = capture("big", seats("Stars", 1000));
    json too_many = thousand;
    too_many["snapshot"]["members"].push_back({{"room", "Stars"}, {"player", "z"}});
    // The pins cover more than the members. A new name, another alias id or an added timestamp no
    // longer agrees with the stored revision, though the membership hash is still right. An
    // uppercase revision is refused for its form, with a message of its own. Repeating a member
    // gives the order message, because the order must be strictly increasing.
    const struct {
        const char* name;
        json value;
        std::string expected;
    } cases[] = {
        {"1000 members", thousand, "ok"},
        {"1001 members", too_many, "value Opponent groups require 1\u20131000 unique exact identities"},
        {"no members", changed([](json& v) { v["snapshot"]["members"] = json::array(); }),
         "value Opponent groups require 1\u20131000 unique exact identities"},
        {"unsorted members", changed([](json& v) { std::swap(v["snapshot"]["members"][0], v["snapshot"]["members"][1]); }),
         order},
        {"repeated member", changed([](json& v) { v["snapshot"]["members"][1] = v["snapshot"]["members"][0]; }), order},
        {"tab in a player", changed([](json& v) { v["snapshot"]["members"][1]["player"] = "b\tob"; }),
         "value Player requires a bounded exact Unicode scalar identity"},
        {"C1 in a room", changed([](json& v) { v["snapshot"]["members"][1]["room"] = "Stars\u0085"; }),
         "value Room requires a bounded exact Unicode scalar identity"},
        {"long name", changed([](json& v) { v["snapshot"]["name"] = std::string(101, 'n'); }),
         "value Group name requires a bounded exact Unicode scalar identity"},
        {"member with a seat", changed([](json& v) { v["snapshot"]["members"][0]["seat"] = 1; }),
         "value Each opponent group member requires exactly room and player"},
        {"person kind", changed([](json& v) { v["snapshot"]["kind"] = "person"; }),
         "value Opponent membership requires a complete explicit GROUP snapshot"},
        {"missing hash", changed([](json& v) { v.erase("membership_hash"); }),
         "value Opponent inclusion requires exact alias, revision, membership hash and full capture"},
        {"uppercase revision",
         changed([](json& v) { v["alias_revision"] = std::string(64, 'A'); }), "value Provide the current alias revision"},
        {"revision of another name", changed([](json& v) { v["snapshot"]["name"] = "Renamed"; }), pins},
        {"another alias id", changed([](json& v) { v["alias_id"] = "other"; }), pins},
        {"hash of other members",
         changed([&](json& v) { v["membership_hash"] = capture("regs", {{"Stars", "ann"}})["membership_hash"]; }), pins},
        {"timestamp added after capture", changed([](json& v) { v["snapshot"]["updated_at"] = "2026-01-01"; }), pins},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome([&] { og::normalize_group(c.value); }), c.expected) << c.name;
    }
}

TEST(OpponentGroupCapture, ALineNormalisesLikeItsBaseAndKeepsItsInclusionsInRoleOrder) {
    const json regs = capture("regs", {{"Stars", "ann"}});
    const json fish = capture("fish", {{"Stars", "cid"}});
    json given = line5({{"opponent_2", fish}, {"opponent_1", regs}});
    std::swap(given["opponent_groups"][0], given["opponent_groups"][1]);
    std::swap(given["bindings"][0], given["bindings"][1]);
    const json clean = qm::prior_lines::normalize(given);
    EXPECT_EQ(clean["schema_version"], 5);
    EXPECT_EQ(clean["actor_basis"], "recorded_actor_v3");
    EXPECT_EQ(clean["bindings"][0], role_binding("opponent_1"));
    EXPECT_EQ(clean["opponent_groups"][0]["role"], "opponent_1");
    EXPECT_EQ(clean["opponent_groups"][0]["group"], regs);
    EXPECT_EQ(clean["steps"][0]["occurrence"], "any");
    EXPECT_EQ(qm::prior_lines::normalize(clean), clean);
    // Without its groups it is the schema-3 line of the same bindings and
    // steps; under the retained basis the schema-4 one.
    EXPECT_EQ(qm::prior_lines::normalize(og::base(clean)), og::base(clean));
    json retained = given;
    retained["actor_basis"] = "causal_retained_price_v1";
    const json priced = og::base(qm::prior_lines::normalize(retained));
    EXPECT_EQ(priced["schema_version"], 4);
    EXPECT_EQ(qm::prior_lines::normalize(priced), priced);
    // One alias may be included for both roles.
    EXPECT_EQ(qm::testing::normalize_outcome(line5({{"opponent_1", regs}, {"opponent_2", regs}})), "ok");
    // The line itself is valid, as the calls above show; the flag for text input is what gets it
    // refused. Schemas 2 and 3 accept text.
    EXPECT_EQ(qm::testing::normalize_outcome(given.dump(), true), "Prior-line schema 5 requires object POST transport");
}

// A schema-10 context checks its roots against the line's schema-4 form but
// stores the whole captured-group line.
TEST(OpponentGroupCapture, AContextKeepsItsWholeCapturedGroupLine) {
    qm::prior_lines::install_prior_lines();
    const json given = line5({{"opponent_1", capture("regs", {{"Stars", "ann"}})}});
    const json clean = qm::decision_context::normalize(
        {{"schema_version", 10},
         {"constraints", json::array({{{"dimension", "holding"}, {"bucket", "Pair"}}})},
         {"prior_line", given}});
    EXPECT_EQ(clean["schema_version"], 10);
    // Compared with a separate normalisation of the full line. If the context stored the schema-4
    // form that it checks against, the groups and the actor basis would be gone and the next
    // expectations would fail.
    EXPECT_EQ(clean["prior_line"], qm::prior_lines::normalize(given));
    EXPECT_EQ(clean["prior_line"]["opponent_groups"], given["opponent_groups"]);
    EXPECT_EQ(clean["prior_line"]["actor_basis"], "recorded_actor_v3");
}

TEST(OpponentGroupCapture, ALineIsRefusedInOrder) {
    const json regs = capture("regs", {{"Stars", "ann"}});
    const json good = line5({{"opponent_1", regs}});
    const auto changed = [&](auto edit) {
        json value = good;
        edit(value);
        return value;
    };
    const std::string envelope =
        "Prior-line schema 5 requires pure draw, an explicit actor basis and captured opponent groups";
    const std::string inclusion = "Group inclusion requires a unique already-bound opponent role";
    // Some cases hold two faults and so fix the order. The oversized line also has an unknown gap
    // name, but its size is reported: 524288 letters alone reach the limit, and the JSON around
    // them goes over it. The classifier {"id": "x"} is no valid pin, yet the complaint is that no
    // step has a selector. The last case holds two captures that are each valid, but "regs" has
    // different members in them.
    const struct {
        const char* name;
        json value;
        std::string expected;
    } cases[] = {
        {"no basis", changed([](json& v) { v.erase("actor_basis"); }), envelope},
        {"basis of schema 4", changed([](json& v) { v["actor_basis"] = "causal_wager"; }), envelope},
        {"community family", changed([](json& v) { v["family"] = "draw_community"; }), envelope},
        {"oversized", changed([](json& v) { v["gaps"] = json::array({std::string(524288, 'g')}); }),
         "Prior-line schema 5 exceeds 524288 UTF-8 bytes"},
        {"schema-1 binding", changed([](json& v) { v["bindings"][0].erase("anchor_relation"); }),
         "Opponent roles require an exact recorded identity basis and anchor relation"},
        {"step without holding", changed([](json& v) { v["steps"][0].erase("holding"); }),
         "Every schema 5 step retains its earlier holding selector or null"},
        {"betting step without occurrence", changed([](json& v) { v["steps"][0].erase("occurrence"); }),
         "Every betting step requires an explicit occurrence"},
        {"classifier without selector",
         changed([](json& v) { v["holding_classifier"] = {{"id", "x"}}; }),
         "Use an exact classifier only with one or two earlier holding conditions"},
        {"schema-1 step error", changed([](json& v) { v["steps"][0]["round"] = 7; }),
         "Prior-line step has unsupported fields, actor or round"},
        {"no inclusion", changed([](json& v) { v["opponent_groups"] = json::array(); }),
         "Choose one or two opponent role group inclusions"},
        {"three inclusions",
         changed([&](json& v) { v["opponent_groups"] = json::array({v["opponent_groups"][0], v["opponent_groups"][0],
                                                                     v["opponent_groups"][0]}); }),
         "Choose one or two opponent role group inclusions"},
        {"unbound role", changed([](json& v) { v["opponent_groups"][0]["role"] = "opponent_2"; }), inclusion},
        {"role included twice",
         changed([](json& v) { v["opponent_groups"].push_back(v["opponent_groups"][0]); }), inclusion},
        {"bad capture", changed([](json& v) { v["opponent_groups"][0]["group"]["alias_id"] = "other"; }),
         "Opponent group capture does not match its exact immutable pins"},
        {"two captures of one alias", line5({{"opponent_1", regs}, {"opponent_2", capture("regs", {{"Stars", "bob"}})}}),
         "Conflicting captures of one opponent group cannot execute together"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qm::testing::normalize_outcome(c.value), c.expected) << c.name;
    }
}

TEST(OpponentGroupUnion, TheUnionIsOrderedByAliasAndBounded) {
    const json b = capture("b", {{"Stars", "ann"}});
    const json a = capture("a", {{"Stars", "bob"}});
    // b is met first and twice, a last, so the result a, b shows both the removal of duplicates
    // and the sort by alias id.
    const json a_lines[] = {line5({{"opponent_1", b}}), line5({{"opponent_1", a}, {"opponent_2", b}})};
    const std::vector<json> lines = {nullptr, a_lines[0], json{{"schema_version", 3}}, a_lines[1]};
    const std::vector<json> deps = og::dependencies(lines);
    ASSERT_EQ(deps.size(), 2u);
    EXPECT_EQ(deps[0], a);
    EXPECT_EQ(deps[1], b);
    // The receipt keeps the three pins of each group and leaves out the snapshots, so no member
    // names are in it.
    EXPECT_EQ(og::receipt(deps),
              json({{"schema_version", 1},
                    {"group_pins",
                     {{{"alias_id", "a"}, {"alias_revision", a["alias_revision"]}, {"membership_hash", a["membership_hash"]}},
                      {{"alias_id", "b"}, {"alias_revision", b["alias_revision"]}, {"membership_hash", b["membership_hash"]}}}}}));

    // 1024 groups pass, 1025 do not.
    std::vector<json> many;
    // Indexes 0 to 1024 give 1025 distinct ids; the same members may repeat, since groups are told
    // apart by alias. Schema 6 records contribute their opponent_groups as schema 5 ones do.
    for (int i = 0; i < 1025; ++i) {
        char id[32];
        std::snprintf(id, sizeof id, "g%04d", i);
        many.push_back({{"schema_version", 6}, {"opponent_groups", {{{"role", "x"}, {"group", capture(id, {{"Stars", "ann"}})}}}}});
    }
    EXPECT_EQ(og::dependencies({many.begin(), many.end() - 1}).size(), 1024u);
    EXPECT_EQ(outcome([&] { og::dependencies(many); }), "400 Opponent dependency union exceeds 1024 selected groups");
}

TEST(OpponentGroupUnion, SnapshotBytesAreBoundedAtExactly8388608) {
    // 1024 groups of 60 members; the players' padding fills the union up to
    // the bound exactly.
    std::vector<Members> members(1024);
    std::vector<json> lines;
    // Builds the 1024 groups afresh with extra padding characters spread over the players, at most
    // 150 for each. For extra = 200 the first player gets 150, the second 50 and the rest none. In
    // total 1024 * 60 * 150 = 9216000 characters fit, more than the whole 8388608-byte bound, so
    // no remainder is lost.
    const auto union_of = [&](std::size_t extra) {
        std::vector<json> out;
        std::size_t left = extra;
        for (std::size_t g = 0; g < members.size(); ++g) {
            // A copy is padded, so each call starts from the short names again. The lambda holds
            // members by reference and sees the seats that are filled in below, before the first
            // call.
            Members padded = members[g];
            for (auto& [room, player] : padded) {
                const std::size_t pad = std::min<std::size_t>(left, 150);
                // An x takes one byte in the canonical JSON, so the union grows by exactly extra
                // bytes. The padding follows a fixed-width number, so the players stay unique and
                // in order.
                player += std::string(pad, 'x');
                left -= pad;
            }
            char id[32];
            std::snprintf(id, sizeof id, "g%04zu", g);
            out.push_back({{"schema_version", 5}, {"opponent_groups", {{{"role", "opponent_1"}, {"group", capture(id, padded)}}}}});
        }
        return out;
    };
    for (auto& group : members) group = seats("Stars", 60);
    std::size_t bytes = 0;
    // Just the snapshots are counted, in canonical form; the revisions and hashes beside them are
    // not part of the bound.
    for (const json& group : og::dependencies(union_of(0))) bytes += qm::core::canonical_json(group["snapshot"]).size();
    // The subtraction below is unsigned: without this check a base already over the bound would
    // wrap to a huge value.
    ASSERT_LT(bytes, og::MAX_SNAPSHOT_UNION_BYTES);
    const std::size_t room = og::MAX_SNAPSHOT_UNION_BYTES - bytes;
    EXPECT_EQ(og::dependencies(union_of(room)).size(), 1024u);
    EXPECT_EQ(outcome([&] { og::dependencies(union_of(room + 1)); }),
              "400 Opponent group snapshot union exceeds 8388608 UTF-8 bytes");
}

namespace {

// A database file with the alias table and an epoch, written as the
// preference store and the restore would.
class GroupAdmission : public ::testing::Test {
protected:
    void SetUp() override {
        db.exec(std::string(qm::schema::PLAYER_ALIASES_DDL));
        db.exec(std::string(qm::schema::META_DDL));
        set_epoch("epoch-1");
    }
    void set_epoch(const std::string& epoch) {
        db.prepare("INSERT OR REPLACE INTO meta(key, value) VALUES ('database_epoch', ?1)").bind(1, epoch).run();
    }
    // 1 or 0, or the error text of the statement.
    std::string member(const json& group, const std::string& room, const std::string& player) {
        try {
            // SQLite resolves the function when the statement is prepared, so a connection on
            // which nothing was registered gives "no such function" here. An error raised by the
            // function itself comes from step(). Tests tell the two apart by the text.
            auto statement = db.prepare("SELECT qm_prior_opponent_group_member_v1(?1, ?2, ?3)");
            statement.bind(1, group["membership_hash"].get<std::string>()).bind(2, room).bind(3, player);
            statement.step();
            return std::to_string(statement.column_int64(0));
        } catch (const std::exception& error) {
            return error.what();
        }
    }

    // Declared ahead of db: members are destroyed in reverse order, so the connection closes
    // before the directory goes. db also takes its path from dir.
    qm::testing::TempDir dir;
    qm::core::Connection db{dir.file("aliases.sqlite3")};
    // Not in sorted order, with two members in Stars and one in Party. regs is built from it, so
    // this has to stay the earlier declaration.
    const json regulars = group_alias("regs", {{"Stars", "bob"}, {"Party", "ann"}, {"Stars", "ann"}});
    const json regs = capture_of(regulars);
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST_F(GroupAdmission, ExecutionRegistersAnInMemoryMembershipForItsRoom) {
    save_alias(db, regulars);  // members stored unsorted still match
    const auto resolved = og::preflight(db, {regs, regs}, std::string("Stars"));
    EXPECT_EQ(resolved.groups, std::vector<json>{regs});
    EXPECT_EQ(resolved.epoch, "epoch-1");
    // Each row keeps the alias id, the stored JSON text as it was saved and the deleted flag, 0
    // here.
    EXPECT_EQ(resolved.rows, json::array({json::array({"regs", regulars.dump(), 0})}));
    EXPECT_EQ(member(regs, "Stars", "ann"), "1");
    // A stranger in the admitted room is an ordinary 0. Another room, or a hash that was not
    // admitted, raises an error instead, so a wrong registration is not mistaken for
    // non-membership.
    EXPECT_EQ(member(regs, "Stars", "cid"), "0");
    EXPECT_TRUE(contains(member(regs, "Party", "ann"), og::ADMISSION_CHANGED));
    EXPECT_TRUE(contains(member(capture("other", {{"Stars", "ann"}}), "Stars", "ann"), og::ADMISSION_CHANGED));
    // Membership never reads the database.
    db.exec("DROP TABLE player_aliases");
    EXPECT_EQ(member(regs, "Stars", "bob"), "1");
}

TEST_F(GroupAdmission, AdmissionChecksInOrderAndRegistersOnlyAfterEveryCheck) {
    save_alias(db, regulars);
    const json fish = capture("fish", {{"Party", "cid"}});  // never saved
    EXPECT_EQ(outcome([&] { og::preflight(db, {regs}); }), "400 Opponent groups require one explicit exact execution room");
    EXPECT_EQ(outcome([&] { og::preflight(db, {regs}, std::string("Sta\tars")); }),
              "400 Execution room requires a bounded exact Unicode scalar identity");
    // A room without members is refused before the rows are read (the
    // unsaved group would be a 409 otherwise).
    EXPECT_EQ(outcome([&] { og::preflight(db, {regs, fish}, std::string("Stars")); }),
              "400 Every selected opponent group requires at least one saved member in the execution room");
    EXPECT_EQ(outcome([&] { og::preflight(db, {fish}, std::string("Party")); }),
              "409 Opponent group was deleted; explicitly choose a current group revision");

    // Authoring needs no room and registers nothing.
    const auto authored = og::preflight(db, {regs}, std::nullopt, true);
    EXPECT_TRUE(authored.authoring);
    // The function does not exist yet on this connection: neither the refused calls above nor the
    // authoring call registered it.
    EXPECT_TRUE(contains(member(regs, "Stars", "ann"), "no such function"));

    og::preflight(db, {regs}, std::string("Stars"));
    EXPECT_EQ(member(regs, "Stars", "ann"), "1");
    // A failed admission leaves the earlier registration in place.
    save_alias(db, group_alias("fish", {{"Party", "cid"}}, "Fish", "person"));
    EXPECT_EQ(outcome([&] { og::preflight(db, {fish}, std::string("Party")); }),
              "409 Current opponent group is invalid or no longer an explicit GROUP");
    EXPECT_EQ(member(regs, "Stars", "ann"), "1");

    db.exec("DELETE FROM meta");
    EXPECT_EQ(outcome([&] { og::preflight(db, {regs}, std::string("Stars")); }),
              "400 Opponent group admission requires the current database epoch");
    // An empty union still needs the epoch, and registers an empty registry.
    EXPECT_EQ(outcome([&] { og::preflight(db, {}, std::string("Stars")); }),
              "400 Opponent group admission requires the current database epoch");
    set_epoch("epoch-1");
    og::preflight(db, {}, std::string("Stars"));
    // The empty admission took the place of the earlier registry. The function still exists, so
    // the answer is the changed-admission error and not "no such function".
    EXPECT_TRUE(contains(member(regs, "Stars", "ann"), og::ADMISSION_CHANGED));
}

TEST_F(GroupAdmission, OnlyAMoveOfCurrentAuthorityIsAConflict) {
    save_alias(db, regulars);
    const auto resolved = og::preflight(db, {regs}, std::string("Stars"));
    EXPECT_EQ(og::assert_current(db, resolved), og::receipt({regs}));

    const std::string changed = "409 Opponent group changed; explicitly adopt the current revision";
    // Members in another order count as the same group, since the capture sorts them. A new name
    // or timestamp does not, because the revision covers those too. For the deleted case the JSON
    // is unchanged and just the flag is 1.
    const struct {
        const char* name;
        json saved;
        int deleted;
        std::string expected;
    } cases[] = {
        {"members reordered", group_alias("regs", {{"Stars", "ann"}, {"Stars", "bob"}, {"Party", "ann"}}), 0, "ok"},
        {"renamed", group_alias("regs", {{"Stars", "bob"}, {"Party", "ann"}, {"Stars", "ann"}}, "Renamed"), 0, changed},
        {"timestamp", [&] { json v = regulars; v["updated_at"] = "2026-02-02"; return v; }(), 0, changed},
        {"member added", group_alias("regs", {{"Stars", "bob"}, {"Party", "ann"}, {"Stars", "ann"}, {"Stars", "cid"}}),
         0, changed},
        {"now a person", group_alias("regs", {{"Stars", "bob"}}, "Regulars", "person"), 0,
         "409 Current opponent group is invalid or no longer an explicit GROUP"},
        {"undecodable", json{{"id", "regs"}, {"broken", true}}, 0,
         "409 Current opponent group is invalid or no longer an explicit GROUP"},
        {"deleted", regulars, 1, "409 Opponent group was deleted; explicitly choose a current group revision"},
    };
    // Each save replaces the row of alias regs. Checking an earlier result and admitting anew must
    // give the same verdict on it.
    for (const auto& c : cases) {
        save_alias(db, c.saved, c.deleted);
        EXPECT_EQ(outcome([&] { og::assert_current(db, resolved); }), c.expected) << c.name;
        EXPECT_EQ(outcome([&] { og::preflight(db, {regs}, std::string("Stars")); }), c.expected) << c.name;
    }
    // The first row is put back and admitted under epoch-1, so the conflicts that follow come from
    // the epoch alone.
    save_alias(db, regulars);
    const auto again = og::preflight(db, {regs}, std::string("Stars"));
    set_epoch("epoch-2");  // a restore: rows unchanged
    EXPECT_EQ(outcome([&] { og::assert_current(db, again); }), "409 Opponent group database epoch changed");
    // An absent epoch counts as a changed one here, a 409, whereas preflight answers it with a
    // 400.
    db.exec("DELETE FROM meta");
    EXPECT_EQ(outcome([&] { og::assert_current(db, again); }), "409 Opponent group database epoch changed");
}

TEST_F(GroupAdmission, RowsAreReadInBatchesAndCheckedInAliasOrder) {
    std::vector<json> groups;
    for (int i = 0; i < 850; ++i) {
        char id[32];
        std::snprintf(id, sizeof id, "g%04d", i);
        const json alias = group_alias(id, {{"Stars", "ann"}});
        // g0801 is left unsaved, far into the list, so its absence is found just if rows beyond
        // the first ones are read too.
        if (i != 801) save_alias(db, alias);
        groups.push_back(capture_of(alias));
    }
    // With the input running from g0849 down to g0000, the ascending rows below must come from
    // sorting.
    std::reverse(groups.begin(), groups.end());
    EXPECT_EQ(outcome([&] { og::preflight(db, groups, std::string("Stars")); }),
              "409 Opponent group was deleted; explicitly choose a current group revision");
    // After the reversal g0849 stands at index 0, so g0801 is at 849 - 801 = 48. Removing it
    // leaves 849 groups that are all saved.
    groups.erase(groups.begin() + (849 - 801));
    const auto resolved = og::preflight(db, groups, std::string("Stars"));
    ASSERT_EQ(resolved.rows.size(), 849u);
    EXPECT_EQ(resolved.rows[0][0], "g0000");
    EXPECT_EQ(resolved.rows[848][0], "g0849");
    EXPECT_EQ(og::assert_current(db, resolved)["group_pins"].size(), 849u);
    // g0845 is near the end of the alias order, at row 844, so the later check also has to cover
    // the last rows.
    save_alias(db, group_alias("g0845", {{"Stars", "bob"}}));
    EXPECT_EQ(outcome([&] { og::assert_current(db, resolved); }),
              "409 Opponent group changed; explicitly adopt the current revision");
}
