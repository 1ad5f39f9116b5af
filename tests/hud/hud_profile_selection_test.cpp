// Per-game HUD profile selection through the store: the two actions fenced
// by the document hash, their refusals, the starter-copy family guard and
// the resolution of one table's profile.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/hud/hud_presets.hpp"
#include "quill_mark/hud/hud_profile_selection.hpp"
#include "quill_mark/hud/hud_profiles.hpp"
#include "quill_mark/store/store.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

using nlohmann::json;
using qm::hud_profile_selection::HudProfileSelectionConflict;
using qm::store::Store;
using qm::testing::error_text;

namespace {

// Two games of one family. A check that compared only the family would treat them as the same, so
// the tests use this pair to show that a starter copy and a game default depend on the whole
// scope.
const json TRIPLE = {{"family", "draw"}, {"variant", "deuce_triple"}, {"ruleset_id", "legacy.deuce_triple.v1"}};
const json BADUGI = {{"family", "draw"}, {"variant", "badugi"}, {"ruleset_id", "legacy.badugi.v1"}};

// Each test runs against a store file in its own temporary directory. The helpers read the hashes
// from the store at the moment of the call, so a chain of actions keeps passing the hash checks. A
// test that wants a stale or malformed hash has to send it itself.
class ProfileSelection : public ::testing::Test {
protected:
    void SetUp() override { store = std::make_unique<Store>(dir.file("hands.sqlite3"), nullptr, false); }

    json selection() { return qm::hud_profile_selection::profile_selection(*store->db); }
    std::string selection_hash() { return selection()["profile_selection_hash"].get<std::string>(); }
    std::string profile_hash(const std::string& id) { return store->profile_hashes()[id].get<std::string>(); }

    // An empty hash argument means "use the current one", read just before the save. Pass a hash
    // only to act as a window that loaded the selection earlier.
    json copy(const std::string& preset, int revision, bool make_default = false, const std::string& hash = "") {
        return store->save_profile({{"action", "copy_preset"},
                                    {"preset_id", preset},
                                    {"preset_revision", revision},
                                    {"make_default", make_default},
                                    {"expected_selection_hash", hash.empty() ? selection_hash() : hash}});
    }
    // This action is fenced twice, by the hash of the profile and by the hash of the selection
    // document. Both are fresh here, so a refusal can only come from the profile or the scope.
    json set_default(const std::string& id, const json& scope) {
        return store->save_profile({{"action", "set_game_default"},
                                    {"id", id},
                                    {"scope", scope},
                                    {"expected_profile_hash", profile_hash(id)},
                                    {"expected_selection_hash", selection_hash()}});
    }
    // A null profile_id asks for the game's saved default or, without one, the first applicable
    // profile. A given id is an explicit choice. Refusals are thrown and reach the caller's
    // error_text.
    json resolve(const json& scope, const json& profile_id = nullptr) {
        auto chosen = qm::hud_profile_selection::profile_for_game(
            store->profiles(), scope, selection()["profile_selection"], profile_id);
        return chosen ? (*chosen)["id"] : json();
    }

    // Declared before the store, so it is destroyed after it and the directory outlives the open
    // database.
    qm::testing::TempDir dir;
    std::unique_ptr<Store> store;
};

}  // namespace

TEST_F(ProfileSelection, FirstCopyInsertsRevisionOneAndCanSetTheDefault) {
    // Before any action the selection reads as the empty document, which gives the first action a
    // hash to send.
    EXPECT_EQ(selection()["profile_selection"], qm::hud_profile_selection::empty_document());
    EXPECT_EQ(selection_hash(), qm::hud_profiles::profile_hash(qm::hud_profile_selection::empty_document()));
    const json copied = copy("draw_starter_deuce_triple_v1", 1, true);
    const std::string id = copied["id"].get<std::string>();
    EXPECT_EQ(id.substr(0, 8), "profile_");
    EXPECT_EQ(copied["name"], "2\u20137 Triple Draw starter");
    // The copy keeps the pins of the revision it was made from. Revision 1 pins three_bet at 1,
    // while the newer built-in profile pins it at 3.
    EXPECT_EQ(copied["stat_versions"]["three_bet"], 1);
    const json document = selection()["profile_selection"];
    // Recording the copy and making it the default is one change: the revision is 1 afterwards,
    // not 2.
    EXPECT_EQ(document["revision"], 1);
    EXPECT_EQ(document["profiles"][id],
              json({{"preset_id", "draw_starter_deuce_triple_v1"}, {"preset_revision", 1}, {"scope", TRIPLE}}));
    // Defaults are keyed by the scope written as a JSON array of family, variant and ruleset id,
    // the same text game_key returns.
    EXPECT_EQ(document["defaults"]["[\"draw\",\"deuce_triple\",\"legacy.deuce_triple.v1\"]"], id);
    EXPECT_EQ(resolve(TRIPLE), id);
    EXPECT_EQ(resolve(BADUGI), "default");  // a starter copy applies only to its own game
}

TEST_F(ProfileSelection, ActionRefusalsChangeNothing) {
    const std::string before = selection_hash();
    // The later check compares an optional with this number. An absent count never equals -1
    // there, so a query without a result fails the test instead of passing it.
    const int64_t rows = store->db->query_int64("SELECT COUNT(*) FROM hud_profiles").value_or(-1);
    // A request that would be accepted as it stands. Each case built from it breaks one field, so
    // the message belongs to that field. The hash stays current through the loop only because no
    // case writes anything; a save that slipped through would turn the later messages into the
    // "changed; reload" one.
    const json base = {{"action", "copy_preset"},
                       {"preset_id", "draw_starter_badugi_v1"},
                       {"preset_revision", 1},
                       {"expected_selection_hash", before}};
    const auto with = [&](const char* key, const json& value) {
        json body = base;
        body[key] = value;
        return body;
    };
    // The hash "x" fails on its form, while 64 letters have the right form and reach the
    // comparison. Preset id and revision must agree, so 3 is refused for a v1 id. The "no such"
    // case borrows the hash of "default" because that id has none of its own. The last case sends
    // an existing profile with its correct hash, so only its family stands in the way.
    const struct {
        json body;
        std::string message;
    } cases[] = {
        {with("action", "rename"), "Unknown HUD profile action"},
        {with("expected_dataset", "user"), "Unknown HUD preset or default request field"},
        {with("expected_selection_hash", "x"), "Provide the current HUD game selection hash"},
        {with("expected_selection_hash", std::string(64, 'a')),
         "HUD game selections changed; reload before choosing a preset or default"},
        {with("preset_revision", 3), "Choose a current HUD starter template revision"},
        {with("preset_id", "draw_starter_stud_v1"), "Choose a current HUD starter template revision"},
        {with("make_default", "yes"), "Make default must be a boolean"},
        {with("name", " "), "Profile name must be a nonempty string up to 100 characters"},
        {{{"action", "set_game_default"}, {"id", "default"}, {"scope", {{"family", "draw"}}},
          {"expected_profile_hash", profile_hash("default")}, {"expected_selection_hash", before}},
         "Choose an exact supported game scope"},
        {{{"action", "set_game_default"}, {"id", "no such"}, {"scope", TRIPLE},
          {"expected_profile_hash", profile_hash("default")}, {"expected_selection_hash", before}},
         "Choose an existing saved HUD profile"},
        {{{"action", "set_game_default"}, {"id", "default"}, {"scope", TRIPLE}, {"expected_selection_hash", before}},
         "Provide the current HUD profile hash"},
        {{{"action", "set_game_default"}, {"id", "default_hybrid"}, {"scope", TRIPLE},
          {"expected_profile_hash", profile_hash("default_hybrid")}, {"expected_selection_hash", before}},
         "The selected HUD profile is incompatible with this game default"},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(error_text([&] { store->save_profile(item.body); }), item.message) << item.body.dump();
    }
    EXPECT_EQ(selection_hash(), before);
    EXPECT_EQ(store->db->query_int64("SELECT COUNT(*) FROM hud_profiles"), rows);
    // The hash alone could not tell a stored empty document from an absent row, so the row itself
    // is checked.
    EXPECT_FALSE(store->db->query_int64("SELECT 1 FROM meta WHERE key = 'hud_profile_selection_v1'").has_value());
}

TEST_F(ProfileSelection, StaleWindowsAndIncompatibleDefaults) {
    // Taken before the copy below. That copy sets no default but is still recorded in the
    // document, which is enough to make this hash stale.
    const std::string first_window = selection_hash();
    const std::string badugi_copy = copy("draw_starter_badugi_v1", 1)["id"].get<std::string>();
    // Caught by type rather than through error_text, because callers must be able to tell a
    // conflict from an ordinary refusal. The text is checked as well.
    try {
        copy("draw_starter_deuce_triple_v1", 1, false, first_window);
        ADD_FAILURE() << "a stale selection hash was accepted";
    } catch (const HudProfileSelectionConflict& error) {
        EXPECT_STREQ(error.what(), "HUD game selections changed; reload before choosing a preset or default");
    }
    // Both games are draw games, but a starter copy is tied to the exact scope it was recorded
    // with.
    EXPECT_EQ(error_text([&] { set_default(badugi_copy, TRIPLE); }),
              "The selected HUD profile is incompatible with this game default");
    set_default(badugi_copy, BADUGI);
    // The copy made revision 1 and the accepted default made revision 2. The two refused actions
    // in between counted for nothing.
    EXPECT_EQ(selection()["profile_selection"]["revision"], 2);

    // A starter copy keeps its family on an ordinary save.
    json body = {{"id", badugi_copy}, {"name", "Mine"}, {"stats", {"hybrid_vpip"}}, {"family", "draw_community"}};
    // The statistic sent suits the family sent, so the request agrees with itself and only the
    // starter-copy guard can refuse it.
    EXPECT_EQ(error_text([&] { store->save_profile(body); }), "A starter copy must retain its recorded game family");
    // With no family in the body the save keeps the recorded one. The statistic has to change too,
    // since hybrid_vpip is not compatible with draw.
    body.erase("family");
    body["stats"] = {"vpip"};
    EXPECT_EQ(store->save_profile(body)["family"], "draw");
}

TEST_F(ProfileSelection, ResolutionNeverReplacesADeletedDefault) {
    const std::string id = copy("draw_starter_badugi_v1", 1, true)["id"].get<std::string>();
    EXPECT_EQ(resolve(BADUGI), id);
    // An explicit profile id wins over the game's saved default.
    EXPECT_EQ(resolve(BADUGI, "default"), "default");
    // Deleting the profile leaves the game's default pointing at it. Resolution must then fail
    // instead of falling back to another profile, or a table would silently change its HUD.
    store->delete_preference("hud_profiles", id);
    EXPECT_EQ(error_text([&] { resolve(BADUGI); }),
              "The saved default HUD profile is unavailable or incompatible. Choose a new game default; it was not "
              "replaced.");
    EXPECT_EQ(resolve(TRIPLE), "default");  // other games are unaffected
    // An explicit choice of the deleted profile is refused too, with a message of its own, even
    // though this game would resolve without it.
    EXPECT_EQ(error_text([&] { resolve(TRIPLE, id); }),
              "The selected HUD profile is unavailable or incompatible. Choose and admit a compatible profile.");
    EXPECT_EQ(error_text([&] { resolve({{"family", "stud"}}); }), "Unknown game family");

    // Without a default, the first applicable profile by name then id.
    store->save_profile({{"id", "b"}, {"name", "A first"}, {"stats", {"vpip"}}});
    // Saved second but chosen first: the names tie, so the id decides, and "a" sorts before "b".
    // Both names sort before the built-in "Draw fundamentals".
    store->save_profile({{"id", "a"}, {"name", "A first"}, {"stats", {"vpip"}}});
    EXPECT_EQ(resolve(TRIPLE), "a");
    // The two profiles just saved are draw profiles, so they do not apply to this hybrid game
    // although their names sort first.
    const json hybrid = {{"family", "draw_community"}, {"variant", "drawmaha_49"}, {"ruleset_id", "drawmaha_49.barge.qm1"}};
    EXPECT_EQ(resolve(hybrid), "default_hybrid");
}

TEST_F(ProfileSelection, BadStoredDocumentIsReportedAndKept) {
    // Written with SQL, past the store's own checks. The value parses as JSON but is not a
    // document the store accepts.
    store->db->exec("INSERT INTO meta(key, value) VALUES ('hud_profile_selection_v1', '{\"schema_version\": 2}')");
    constexpr const char* INVALID = "Saved HUD game selections are invalid; preserve them and reload";
    EXPECT_EQ(error_text([&] { store->profile_packet(); }), INVALID);
    // selection_hash() would throw here, so a made-up hash of the right form is sent. Getting the
    // "invalid" message rather than the "changed" one shows that the stored document is checked
    // before the hash is compared.
    EXPECT_EQ(error_text([&] {
                  store->save_profile({{"action", "copy_preset"},
                                       {"preset_id", "draw_starter_badugi_v1"},
                                       {"preset_revision", 1},
                                       {"expected_selection_hash", std::string(64, 'a')}});
              }),
              INVALID);
    // Compared as text, so even a rewrite with the same meaning would fail.
    EXPECT_EQ(store->db->query_text("SELECT value FROM meta WHERE key = 'hud_profile_selection_v1'"),
              "{\"schema_version\": 2}");
}

TEST_F(ProfileSelection, BusyDatabaseIsAConflict) {
    qm::core::Connection own(store->path);
    // With no timeout SQLite reports a locked database at once instead of waiting for the other
    // connection.
    own.busy_timeout(0);
    qm::core::Connection other(store->path);
    // BEGIN IMMEDIATE takes the write lock straight away, without needing a write, so the save on
    // the first connection cannot get it.
    other.exec("BEGIN IMMEDIATE");
    qm::analytics::Analytics engine(own, false);
    // Nothing has been selected yet, so this is the current hash. That rules out a stale hash as
    // the cause of the conflict, which has the same type.
    const std::string hash = qm::hud_profiles::profile_hash(qm::hud_profile_selection::empty_document());
    const json body = {{"action", "copy_preset"},
                       {"preset_id", "draw_starter_badugi_v1"},
                       {"preset_revision", 1},
                       {"expected_selection_hash", hash}};
    EXPECT_THROW(qm::hud_profile_selection::save_profile(own, engine, body, "2026-01-01T00:00:00+00:00"),
                 HudProfileSelectionConflict);
    other.exec("ROLLBACK");
    // A failed save must not leave its transaction open, or the next BEGIN on this connection
    // would fail.
    EXPECT_FALSE(own.in_transaction());
}

// Every current starter and both built-ins name statistics the catalogue
// resolves at their pins (three_bet 3 and the hybrid ids included).
TEST_F(ProfileSelection, CurrentStartersAndBuiltInsValidate) {
    for (const json& id : qm::hud_presets::preset_catalog()["current_preset_ids"]) {
        const json* preset = qm::hud_presets::find_preset(id);
        ASSERT_NE(preset, nullptr);
        // Each copy changes the selection document, so copy() has to read the hash again on every
        // pass. The current starters are all at revision 3.
        EXPECT_EQ(error_text([&] { copy(id.get<std::string>(), 3); }), "(no error)") << id;
    }
    // One entry for each of the 22 copies, since every copy gets a profile id of its own.
    EXPECT_EQ(selection()["profile_selection"]["profiles"].size(), 22u);
    for (const char* builtin : {"default", "default_hybrid"}) {
        json body;
        for (const json& profile : store->profiles()) {
            if (profile["id"] == builtin) body = profile;
        }
        // The listed profile is sent back as it was read, with the hash added, so whatever the
        // listing returns must also be accepted by a save.
        body["expected_profile_hash"] = profile_hash(builtin);
        EXPECT_EQ(error_text([&] { store->save_profile(body); }), "(no error)") << builtin;
    }
}
