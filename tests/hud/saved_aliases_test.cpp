// Saved player aliases through the store: revisions recomputed on every read,
// the one-person-alias-per-account rule, and the compare-and-set save and
// delete.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "quill_mark/core/json.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "quill_mark/store/store.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

using nlohmann::json;
using qm::alias_scope::AliasScopeConflict;
using qm::store::Store;
using qm::testing::error_text;

namespace {

// The default room lets a test vary just the player name. Passing another room gives a different
// account even when the player name is the same, which the "Club" case below relies on.
json member(const std::string& player, const std::string& room = "PokerStars") {
    return {{"room", room}, {"player", player}};
}

class SavedAliases : public ::testing::Test {
protected:
    void SetUp() override { store = std::make_unique<Store>(dir.file("hands.sqlite3"), nullptr, false); }

    // Leaves kind out of the body when it is null, so the store has to choose one: an alias that
    // is already stored keeps its kind, and a new one becomes a group.
    json save(const std::string& id, const std::string& name, const json& members, const json& kind = nullptr) {
        json body = {{"id", id}, {"name", name}, {"members", members}};
        if (!kind.is_null()) body["kind"] = kind;
        return store->save_alias(body);
    }
    // Reads the row itself rather than going through aliases(), so a test sees what was written
    // and not what is computed on reading. A missing row gives a null json.
    json stored(const std::string& id) {
        auto statement = store->db->prepare("SELECT data FROM player_aliases WHERE id = ?1");
        statement.bind(1, id);
        return statement.step() ? qm::core::parse_strict_json(statement.column_text(0)) : json();
    }

    // Declared before the store because members are destroyed in reverse order: the store goes
    // first, while the directory that holds its database file still has its owner.
    qm::testing::TempDir dir;
    std::unique_ptr<Store> store;
};

}  // namespace

TEST_F(SavedAliases, RevisionsAndMembers) {
    // The padded name is trimmed, and a repeated member keeps its first place: b, a, b is returned
    // as b, a.
    const json first = save("me", " Me ", json::array({member("b"), member("a"), member("b")}), "person");
    EXPECT_EQ(first["name"], "Me");
    EXPECT_EQ(first["members"], json::array({member("b"), member("a")}));
    const json record = stored("me");
    EXPECT_FALSE(record.contains("revision"));
    EXPECT_EQ(record["members"], first["members"]);
    // The revision does not depend on the members' order.
    json reordered = record;
    // The record is a copy of the stored row, so the order of the two members is the only thing
    // that differs from the first save.
    reordered["members"] = json::array({member("a"), member("b")});
    EXPECT_EQ(qm::alias_scope::normalize_alias(reordered)["revision"], first["revision"]);

    // Name, members and kind all end up as they were, yet the revision must change. A second save
    // therefore makes an earlier revision stale even when the content is equal.
    const json second = save("me", "Me", json::array({member("b"), member("a")}));
    EXPECT_NE(second["revision"], first["revision"]);
    EXPECT_EQ(second["kind"], "person");  // kept from the stored alias
    EXPECT_EQ(save("crowd", "Crowd", json::array({member("x")}))["kind"], "group");
    const json listed = store->aliases();
    ASSERT_EQ(listed.size(), 2u);
    // "crowd" is listed ahead of "me" although it was saved later, so index 1 is the alias that
    // was saved twice.
    EXPECT_EQ(listed[0]["id"], "crowd");
    EXPECT_EQ(listed[1]["revision"], second["revision"]);
    // An empty id makes the store assign one, 38 characters long.
    EXPECT_EQ(save("", "Fresh", json::array({member("y")}))["id"].get<std::string>().size(), 6u + 32u);
}

TEST_F(SavedAliases, PersonAliasesDoNotShareAccounts) {
    save("hero", "Hero", json::array({member("a")}), "person");
    // One shared account is enough for a refusal: "c" is free, but "a" belongs to Hero, and the
    // message names that owner.
    EXPECT_EQ(error_text([&] { save("other", "Other", json::array({member("c"), member("a")}), "person"); }),
              "A player identity already belongs to person alias Hero");
    // The rule binds person aliases alone, so a group may hold an account that a person alias
    // already has.
    EXPECT_EQ(save("cohort", "Cohort", json::array({member("a")}), "group")["kind"], "group");
    EXPECT_EQ(save("other", "Other", json::array({member("a", "Club")}), "person")["kind"], "person");
    // Deleting the owner frees its account, so the next person alias can take "a".
    store->delete_preference("player_aliases", "hero");
    EXPECT_EQ(save("again", "Again", json::array({member("a")}), "person")["kind"], "person");
}

TEST_F(SavedAliases, RefusalsAndStaleRevisions) {
    const json saved = save("me", "Me", json::array({member("a")}));
    const std::string loaded = saved["revision"].get<std::string>();
    // The fourth case needs "me" to be stored already. A malformed revision such as "abc" gets its
    // own message, while a well-formed one for an id that was never saved counts as a changed
    // alias.
    const struct {
        json body;
        std::string message;
    } cases[] = {
        {json::array(), "Alias must be an object"},
        {{{"id", "bad id"}, {"name", "X"}, {"members", json::array({member("a")})}}, "Invalid saved item id"},
        {{{"id", "x"}, {"name", std::string(101, 'n')}, {"members", json::array({member("a")})}},
         "Alias name must be a nonempty string up to 100 characters"},
        {{{"id", "me"}, {"name", "Me"}, {"members", json::array({member("a")})}, {"expected_revision", "abc"}},
         "Provide the current alias revision"},
        {{{"id", "new"}, {"name", "New"}, {"members", json::array({member("a")})}, {"expected_revision", loaded}},
         "Alias changed since it was loaded; reload before saving"},
    };
    for (const auto& item : cases) EXPECT_EQ(error_text([&] { store->save_alias(item.body); }), item.message);

    // Without an expected revision the save is not compared with anything. It goes through and
    // moves the revision on, which makes the loaded one stale for the next two checks.
    save("me", "Me", json::array({member("a")}));
    EXPECT_THROW(store->save_alias({{"id", "me"}, {"name", "Me"}, {"members", json::array({member("a")})},
                                    {"expected_revision", loaded}}),
                 AliasScopeConflict);
    EXPECT_EQ(error_text([&] { store->delete_preference("player_aliases", "me", {{"expected_revision", loaded}}); }),
              "Alias changed since it was loaded; reload before deleting");
    // The refused delete left the alias in place, so its present revision can still be read here
    // and used for a delete that succeeds.
    const std::string current = store->aliases()[0]["revision"].get<std::string>();
    EXPECT_EQ(store->delete_preference("player_aliases", "me", {{"expected_revision", current}}),
              json({{"deleted", true}, {"id", "me"}}));
    // Deleting a second time is an error and not a silent success.
    EXPECT_EQ(error_text([&] { store->delete_preference("player_aliases", "me"); }), "Saved item not found");
    EXPECT_TRUE(store->aliases().empty());
    // A stale-revision save of a deleted alias is refused; a plain one revives it.
    EXPECT_THROW(store->save_alias({{"id", "me"}, {"name", "Me"}, {"members", json::array({member("a")})},
                                    {"expected_revision", current}}),
                 AliasScopeConflict);
    save("me", "Me", json::array({member("a")}));
    EXPECT_EQ(store->aliases().size(), 1u);
}
