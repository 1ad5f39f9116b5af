// Saved player aliases: normalisation, revision, reading, resolution for one
// use and the person bindings of a table's seated players. Rows are written
// directly, as the preference store would.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "quill_mark/storage/schema/schema.hpp"
#include "support/error_text.hpp"

using nlohmann::json;
using qm::testing::error_text;
namespace alias_scope = qm::alias_scope;

namespace {

// Expected verbatim for both the sessions and the hud use of a group alias; resolving a group for
// a report is allowed.
constexpr const char* GROUP_REFUSED =
    "Research groups cannot combine Sessions or HUD player identities; select a single-person alias";

// Builds exactly the two keys that normalisation demands of a member; a third key such as seat is
// refused.
json member(const std::string& room, const std::string& player) { return {{"room", room}, {"player", player}}; }

// The valid baseline that the tests copy and then change in one place. The stamp goes into the
// revision, so changing it here breaks the digest pinned in RevisionIsIndependentOfMemberOrder.
// alice_2 stands before Alice, so a result that had sorted the members would show.
json hero() {
    return {{"id", "hero"},
            {"name", "Me"},
            {"kind", "person"},
            {"members", {member("PokerStars", "alice_2"), member("PokerStars", "Alice")}},
            {"updated_at", "2024-03-01T12:00:00+00:00"}};
}

class Aliases : public ::testing::Test {
protected:
    // Only the alias table is created, from the schema's own DDL, so the columns named in put must
    // match it.
    void SetUp() override { db.exec(std::string(qm::schema::PLAYER_ALIASES_DDL)); }

    // Stores the record as dumped, without normalising it, so a test can plant a record that
    // reading must refuse. The updated_at column gets a fixed stamp whatever the JSON says, and
    // deleted = 1 marks the row as removed while its data stays.
    void put(const json& data, int deleted = 0) {
        db.prepare("INSERT OR REPLACE INTO player_aliases(id, name, data, updated_at, deleted) "
                   "VALUES (?1, ?2, ?3, '2024-03-01T12:00:00+00:00', ?4)")
            .bind(1, data["id"].get<std::string>())
            .bind(2, data.value("name", std::string("x")))
            .bind(3, data.dump())
            .bind(4, deleted)
            .run();
    }

    // googletest builds a new fixture for each test, and an in-memory database ends with its
    // connection, so no row reaches another test.
    qm::core::Connection db{":memory:"};
};

}  // namespace

TEST(AliasRecord, RevisionIsIndependentOfMemberOrder) {
    const json alias = alias_scope::normalize_alias(hero());
    // The literal digest pins the hash input itself. Comparing freshly computed revisions with
    // each other would still pass if the hashing changed, while revisions held by callers would
    // stop matching.
    EXPECT_EQ(alias["revision"], "41abdc7b30a5015557541183d5df16b7cb060f8987f98d8e614f90acc9f04fec");
    // The members come back in the order given; only the digest disregards order.
    EXPECT_EQ(alias["members"], json({member("PokerStars", "alice_2"), member("PokerStars", "Alice")}));

    json reordered = hero();
    // Three entries, two distinct: the repeated Alice is dropped, which leaves 2 members and the
    // same digest as the list without the repeat.
    reordered["members"] = {member("PokerStars", "Alice"), member("PokerStars", "alice_2"),
                            member("PokerStars", "Alice")};
    EXPECT_EQ(alias_scope::normalize_alias(reordered)["revision"], alias["revision"]);
    EXPECT_EQ(alias_scope::normalize_alias(reordered)["members"].size(), 2u);

    // Membership is the same here, yet a new stamp gives a new revision, so a revision held from
    // before a resave no longer matches.
    json resaved = hero();
    resaved["updated_at"] = "2024-03-02T12:00:00+00:00";
    EXPECT_NE(alias_scope::normalize_alias(resaved)["revision"], alias["revision"]);
    // A missing stamp is neither filled in nor treated as equal to a present one.
    json without_stamp = hero();
    without_stamp.erase("updated_at");
    EXPECT_NE(alias_scope::normalize_alias(without_stamp)["revision"], alias["revision"]);
    EXPECT_FALSE(alias_scope::normalize_alias(without_stamp).contains("updated_at"));

    // Without a kind the record counts as a group, the reading that sessions and hud refuse.
    json untyped = hero();
    untyped.erase("kind");
    EXPECT_EQ(alias_scope::normalize_alias(untyped)["kind"], "group");
}

TEST(AliasRecord, NormalisationRefusesInOrder) {
    // A person alias may list up to 100 members, so this list sits exactly on the limit.
    std::vector<json> hundred;
    for (int i = 0; i < 100; ++i) hundred.push_back(member("PokerStars", "p" + std::to_string(i)));
    json full = hero();
    full["members"] = hundred;
    EXPECT_EQ(alias_scope::normalize_alias(full)["members"].size(), 100u);

    // Takes p0 to p98 and then repeats p0 and p1. The refusal below therefore shows that the limit
    // is applied to the listed entries, before duplicates are dropped.
    std::vector<json> listed(hundred.begin(), hundred.begin() + 99);
    listed.push_back(hundred[0]);
    listed.push_back(hundred[1]);  // 101 listed, 99 distinct

    // Copies the valid record and replaces one field, so a refusal can come from that field alone.
    const auto with = [](const char* key, const json& value) {
        json alias = hero();
        alias[key] = value;
        return alias;
    };
    const std::string person_count = "A person alias needs 1 to 100 exact room/player identities";
    // Texts are compared in full because several fields share one sentence and differ only in its
    // subject. U+0085 is a control character above the ASCII range, so a check for bytes below
    // 0x20 would let it through. One-member lists are written with json::array, since a brace list
    // around a single json value may be taken as a copy of that value.
    const struct {
        json value;
        std::string message;
    } cases[] = {
        {json::array(), "Saved alias must be an object"},
        {with("id", "he ro"), "Choose a saved player alias"},
        {with("id", std::string(101, 'a')), "Choose a saved player alias"},
        {with("name", ""), "Alias name must be an exact nonempty identity without control characters"},
        {with("name", std::string(101, 'n')), "Alias name must be an exact nonempty identity without control characters"},
        {with("name", "a\u0085b"), "Alias name must be an exact nonempty identity without control characters"},
        {with("kind", "team"), "Choose person or group alias semantics"},
        {with("members", listed), person_count},
        {with("members", json::array()), person_count},
        {with("members", "Alice"), person_count},
        {with("members", json::array({{{"room", "PokerStars"}, {"player", "Alice"}, {"seat", 1}}})),
         "Each alias member requires exactly room and player"},
        {with("members", json::array({member("PokerStars", "Al\tice")})),
         "Player must be an exact nonempty identity without control characters"},
        {with("members", json::array({member(std::string(161, 'r'), "Alice")})),
         "Room must be an exact nonempty identity without control characters"},
        {with("updated_at", 5), "Alias timestamp must be an exact nonempty identity without control characters"},
        // the id is checked before everything else
        {json{{"id", ""}, {"kind", "team"}}, "Choose a saved player alias"},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(error_text([&] { alias_scope::normalize_alias(item.value); }), item.message) << item.value.dump();
    }

    json group = with("kind", "group");
    std::vector<json> thousand_and_one;
    for (int i = 0; i < 1001; ++i) thousand_and_one.push_back(member("PokerStars", "p" + std::to_string(i)));
    // 1001 distinct members exceed the group limit by one. Dropping the last entry below leaves
    // 1000, which passes, so the count alone caused the refusal.
    group["members"] = thousand_and_one;
    EXPECT_EQ(error_text([&] { alias_scope::normalize_alias(group); }),
              "A group alias needs 1 to 1000 exact room/player identities");
    group["members"].erase(group["members"].size() - 1);
    EXPECT_EQ(alias_scope::normalize_alias(group)["members"].size(), 1000u);
}

// validate_revision hands back well-formed text unchanged and answers the other inputs, whatever
// their JSON type, with one message. The digest of hero contains letters, which is what makes the
// upper-case copy differ from it; cutting the first character leaves 63 of 64.
TEST(AliasRecord, RevisionTextMustBeExactLowerHex) {
    const std::string current = alias_scope::normalize_alias(hero())["revision"];
    EXPECT_EQ(alias_scope::validate_revision(current), current);
    std::string upper = current;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const json& bad : {json(upper), json(current.substr(1)), json(nullptr), json(7)}) {
        EXPECT_EQ(error_text([&] { alias_scope::validate_revision(bad); }), "Provide the current alias revision");
    }
}

// Takes one table of four rows through read_alias and resolve_alias: a person, a record without a
// kind, a deleted one and one with a tab in a player name.
TEST_F(Aliases, ReadingAndResolving) {
    put(hero());
    json untyped = hero();
    untyped["id"] = "regs";
    untyped.erase("kind");
    put(untyped);
    json gone = hero();
    gone["id"] = "gone";
    put(gone, 1);
    json damaged = hero();
    damaged["id"] = "damaged";
    damaged["members"][0]["player"] = "tab\there";
    put(damaged);

    const std::string revision = alias_scope::normalize_alias(hero())["revision"];
    EXPECT_EQ(alias_scope::read_alias(db, "hero")["revision"], revision);
    EXPECT_EQ(error_text([&] { alias_scope::read_alias(db, "gone"); }),
              "Player alias no longer exists; refresh the alias list");
    // The slash fails the id format, so the answer differs from the one for the deleted row, whose
    // id is well formed.
    EXPECT_EQ(error_text([&] { alias_scope::read_alias(db, "no/such"); }), "Choose a saved player alias");
    // A stored alias that no longer normalises fails, and stays as stored.
    EXPECT_EQ(error_text([&] { alias_scope::read_alias(db, "damaged"); }),
              "Player must be an exact nonempty identity without control characters");
    EXPECT_EQ(db.query_text("SELECT data FROM player_aliases WHERE id = 'damaged'").value_or(""), damaged.dump());

    // With no use given the alias resolves for a report, which needs no current room or player.
    const auto report = alias_scope::resolve_alias(db, "hero");
    EXPECT_EQ(report.usage, "report");
    EXPECT_EQ(report.revision, revision);
    EXPECT_EQ(report.members.size(), 2u);
    EXPECT_EQ(alias_scope::resolve_alias(db, "regs").alias["kind"], "group");
    // Alice is listed in regs, so the refusal comes from the missing kind being read as group and
    // not from membership.
    for (const char* usage : {"sessions", "hud"}) {
        EXPECT_EQ(error_text([&] { alias_scope::resolve_alias(db, "regs", usage, "PokerStars", "Alice"); }),
                  GROUP_REFUSED);
    }
    EXPECT_EQ(error_text([&] { alias_scope::resolve_alias(db, "hero", "notes"); }), "Unknown alias use");

    std::string upper = revision;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(error_text([&] { alias_scope::resolve_alias(db, "hero", "report", nullptr, nullptr, upper); }),
              "Provide the current alias revision");
    // 64 letters a are well-formed hex, so this text passes the form check that stopped the
    // upper-case copy and gets as far as the comparison, which reports a conflict.
    const std::string stale(64, 'a');
    EXPECT_THROW(alias_scope::resolve_alias(db, "hero", "report", nullptr, nullptr, stale),
                 alias_scope::AliasScopeConflict);
    EXPECT_EQ(error_text([&] { alias_scope::resolve_alias(db, "hero", "report", nullptr, nullptr, stale); }),
              "Alias membership or semantics changed; reload the selected alias");
    EXPECT_EQ(alias_scope::resolve_alias(db, "hero", "sessions", nullptr, nullptr, revision).revision, revision);
}

TEST_F(Aliases, HudKeepsOnlyTheCurrentRoom) {
    json multi = hero();
    multi["members"] = {member("PokerStars", "Alice"), member("PartyPoker", "Alice"), member("PokerStars", "alice_2"),
                        member("PartyPoker", "Bob")};
    put(multi);
    // Of the four members two are in the current room. members holds those two in stored order,
    // while alias still carries all four.
    const auto kept = alias_scope::resolve_alias(db, "hero", "hud", "PokerStars", "alice_2");
    EXPECT_EQ(kept.members, json({member("PokerStars", "Alice"), member("PokerStars", "alice_2")}));
    EXPECT_EQ(kept.alias["members"].size(), 4u);
    // Bob is a member only in the other room.
    EXPECT_EQ(error_text([&] { alias_scope::resolve_alias(db, "hero", "hud", "PokerStars", "Bob"); }),
              "The current exact room/player is not a member of this person alias");
    // The message is about the room, although Bob would not match either: the current identity is
    // checked as text before membership is looked up.
    EXPECT_EQ(error_text([&] { alias_scope::resolve_alias(db, "hero", "hud", nullptr, "Bob"); }),
              "Current room must be an exact nonempty identity without control characters");
    EXPECT_EQ(error_text([&] { alias_scope::resolve_alias(db, "hero", "hud", "PokerStars", ""); }),
              "Current player must be an exact nonempty identity without control characters");
}

TEST_F(Aliases, SeatedPlayersFindTheirPersonAliases) {
    put(hero());
    json other_room = hero();
    other_room["id"] = "party";
    // Bob is listed here for the other room and Carol for the current one, so only Carol can bind
    // to this alias.
    other_room["members"] = {member("PartyPoker", "Bob"), member("PokerStars", "Carol")};
    put(other_room);
    json group = hero();
    // The group overlaps hero on Alice. As groups are skipped, that is no conflict.
    group["id"] = "regs";
    group["kind"] = "group";
    group["members"] = {member("PokerStars", "Alice"), member("PokerStars", "Bob")};
    put(group);

    const json bound = alias_scope::person_aliases_for_players(db, "PokerStars", {"Alice", "Bob", "Carol", "Dave"});
    ASSERT_EQ(bound.size(), 2u) << bound.dump();  // Bob only through the group, which is skipped
    EXPECT_EQ(bound["Alice"]["alias_id"], "hero");
    EXPECT_EQ(bound["Alice"]["kind"], "person");
    EXPECT_EQ(bound["Alice"]["revision"], alias_scope::normalize_alias(hero())["revision"]);
    EXPECT_EQ(bound["Alice"]["members"].size(), 2u);
    EXPECT_EQ(bound["Carol"]["alias_id"], "party");
    // Bob's entry is absent because the returned members are narrowed to the room asked for.
    EXPECT_EQ(bound["Carol"]["members"], json::array({member("PokerStars", "Carol")}));

    std::vector<std::string> eleven;
    // Eleven distinct names, so it is the limit of ten that refuses them and not the rule on
    // repeats.
    for (int i = 0; i < 11; ++i) eleven.push_back("p" + std::to_string(i));
    EXPECT_EQ(error_text([&] { alias_scope::person_aliases_for_players(db, "PokerStars", eleven); }),
              "Provide at most ten distinct current player names");
    EXPECT_EQ(error_text([&] { alias_scope::person_aliases_for_players(db, "PokerStars", {"Alice", "Alice"}); }),
              "Provide distinct current player names");

    // Alice is now in two person aliases, hero and twin, in the same room, which leaves no single
    // answer for her.
    json second = hero();
    second["id"] = "twin";
    second["members"] = json::array({member("PokerStars", "Alice")});
    put(second);
    EXPECT_THROW(alias_scope::person_aliases_for_players(db, "PokerStars", {"Alice"}),
                 alias_scope::AliasScopeConflict);
    EXPECT_EQ(error_text([&] { alias_scope::person_aliases_for_players(db, "PokerStars", {"Alice"}); }),
              "A player belongs to more than one person alias; resolve the conflicting identities");
    // The conflict is only among the seated players.
    EXPECT_EQ(alias_scope::person_aliases_for_players(db, "PokerStars", {"Carol"}).size(), 1u);
}
