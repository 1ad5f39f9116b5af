/*
 * Checks how a HUD population key is normalised and how the stored context revision is guarded.
 * The scope tests call normalize_scope directly, with no database. The others go through
 * HudStorage, where a write to hand_game_context fires triggers that delete counters in
 * hud_statistic_cache and advance the revision text in hud_cache_meta. A test therefore writes to
 * the context row and then reads the counters and the revision to see what the triggers did. The
 * last test covers installing those triggers, which needs an open transaction and refuses a
 * definition that differs in substance.
 */
#include <cctype>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hud/hud_fixture.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/hud/hud_scope.hpp"
#include "quill_mark/storage/schema/layout.hpp"
#include "support/error_text.hpp"

using nlohmann::json;
using qm::hud_scope::normalize_scope;
using qm::testing::error_text;
using qm::testing::HudStorage;

namespace {

// Must match the field list in the error message exactly, order included. The form that also
// requires a player appends ", player" to it.
const char* const FIELDS = "room, family, variant, ruleset_id, betting, game_kind, currency, unit_scale";

// A valid scope that the tests vary. Its ruleset ID embeds the variant name, so changing the
// variant alone makes the two disagree.
json scope() {
    return {{"room", "PokerStars"}, {"family", "draw"},    {"variant", "five_card_draw"},
            {"ruleset_id", "legacy.five_card_draw.v1"},  {"betting", "no_limit"}, {"game_kind", "cash"},
            {"currency", "USD"},     {"unit_scale", 100}};
}

// Takes the scope by value and returns the changed copy, so calls can be nested to change several
// fields at once.
json with(json value, const std::string& key, const json& member) {
    value[key] = member;
    return value;
}

}  // namespace

TEST(HudScope, NormalisesTheExactPopulationKey) {
    // Two inputs that are accepted but rewritten: the text "100" becomes the number 100, and the
    // currency loses its surrounding spaces.
    json given = with(with(scope(), "unit_scale", "100"), "currency", "  USD ");
    given["room"] = " PokerStars";  // rooms are exact identities, never trimmed
    const json normal = normalize_scope(given);
    EXPECT_EQ(normal["unit_scale"], 100);
    EXPECT_EQ(normal["currency"], "USD");
    EXPECT_EQ(normal["room"], " PokerStars");
    EXPECT_FALSE(normal.contains("player"));
    // The player key is accepted only when the second argument asks for it. By default it counts
    // as an extra field and is refused.
    EXPECT_EQ(normalize_scope(with(scope(), "player", "Ann"), true)["player"], "Ann");

    // For the draw_community family the ruleset ID names a hybrid rule profile instead of the
    // legacy form built from the variant.
    json hybrid = scope();
    hybrid["family"] = "draw_community";
    hybrid["variant"] = "drawmaha_high";
    hybrid["ruleset_id"] = "drawmaha_high.barge.qm1";
    EXPECT_EQ(normalize_scope(hybrid)["ruleset_id"], "drawmaha_high.barge.qm1");
}

TEST(HudScope, RefusesEveryInexactScope) {
    json missing = scope();
    missing.erase("betting");
    // Only the variant changes, so the ruleset ID still names five_card_draw.
    json other_variant = with(scope(), "variant", "deuce_single");
    // The family and ruleset ID fit each other here, but the variant is still five_card_draw,
    // which that hybrid profile does not describe.
    json hybrid_variant = scope();
    hybrid_variant["family"] = "draw_community";
    hybrid_variant["ruleset_id"] = "drawmaha_high.barge.qm1";
    // Each case gives the scope, whether a player is required, and the full message. The
    // blank-player case shows that a key which is present but empty gets past the field-list check
    // and fails the identity check instead.
    const struct {
        json scope;
        bool player;
        std::string message;
    } cases[] = {
        {with(scope(), "extra", 1), false, std::string("HUD scope requires exactly ") + FIELDS},
        {missing, false, std::string("HUD scope requires exactly ") + FIELDS},
        {with(scope(), "player", "Ann"), false, std::string("HUD scope requires exactly ") + FIELDS},
        {scope(), true, std::string("HUD scope requires exactly ") + FIELDS + ", player"},
        {json::array(), false, std::string("HUD scope requires exactly ") + FIELDS},
        {with(scope(), "betting", "fixed"), false, "HUD betting must be limit, no_limit or pot_limit"},
        {with(scope(), "game_kind", "sng"), false, "HUD game_kind must be cash, tournament or unknown"},
        {with(scope(), "currency", ""), false, "Every HUD scope identity must be explicit"},
        {with(scope(), "currency", "   "), false, "Every HUD scope identity must be explicit"},
        {with(with(scope(), "player", ""), "room", "PokerStars"), true, "Every HUD scope identity must be explicit"},
        {with(scope(), "unit_scale", "0"), false, "unit_scale must be an integer between 1 and 9223372036854775807"},
        {other_variant, false, "Legacy HUD ruleset identity does not match the draw variant"},
        {with(with(scope(), "variant", "drawmaha_high"), "ruleset_id", "legacy.drawmaha_high.v1"), false,
         "Legacy HUD ruleset identity does not match the draw variant"},
        {hybrid_variant, false, "Hybrid HUD ruleset identity does not match the variant"},
        {with(with(hybrid_variant, "variant", "drawmaha_high"), "ruleset_id", "nope"), false,
         "Unknown hybrid rule profile: 'nope'"},
        {with(scope(), "family", "stud"), false, "family must be draw or draw_community"},
    };
    // Every case runs twice because error_text compares only the message, while the second call
    // pins the exception type.
    for (const auto& c : cases) {
        EXPECT_EQ(error_text([&] { normalize_scope(c.scope, c.player); }), c.message) << c.scope.dump();
        EXPECT_THROW(normalize_scope(c.scope, c.player), qm::core::AnalyticsError) << c.scope.dump();
    }
}

TEST(ContextRevision, ReadsOnlyCanonicalText) {
    HudStorage hud;
    EXPECT_EQ(hud.revision(), 0);
    // 9007199254740991 is 2^53 - 1, the highest revision accepted and the largest integer a double
    // holds without ambiguity.
    for (const char* good : {"7", "9007199254740991"}) {
        hud.set_revision(good);
        EXPECT_EQ(hud.revision(), std::stoll(good));
    }
    // Text that a lenient integer parser might accept is refused: a leading zero, a sign, a space,
    // an exponent. So are empty text, a 17-digit number, and 2^53, one past the ceiling.
    for (const char* bad : {"00", "-1", " 1", "", "12345678901234567", "9007199254740992", "1e3"}) {
        hud.set_revision(bad);
        EXPECT_EQ(error_text([&] { hud.revision(); }), "HUD context revision is unavailable or invalid") << bad;
    }
    hud.db.exec("UPDATE hud_cache_meta SET value=X'33' WHERE key='context_revision'");  // the byte of "3", not text
    EXPECT_EQ(error_text([&] { hud.revision(); }), "HUD context revision is unavailable or invalid");
    // A missing row is an error and does not read as revision 0, so lost metadata cannot pass for
    // a new database.
    hud.db.exec("DELETE FROM hud_cache_meta WHERE key='context_revision'");
    EXPECT_EQ(error_text([&] { hud.revision(); }), "HUD context revision is unavailable or invalid");
}

// Two counted hands in different currencies and five planted counters, one for each of four
// players plus a second for Ann under no_limit. The revision starts at 0, so each test can read
// the number of advances directly.
class ContextTriggers : public ::testing::Test {
protected:
    void SetUp() override {
        counted = hud.add(qm::testing::three_player_hand("1"));
        other = hud.add(qm::testing::variant_of("2", "2024-05-01T13:00:00Z", "Beta", "EUR"));
        // Enters both hands in the ledger of counted hands. The triggers leave hands outside it
        // alone, so without this call no correction would have an effect.
        hud.count_all();
        for (const char* player : {"Ann", "Bob", "Cy", "Dee"}) hud.counter(player);
        hud.counter("Ann", "PokerStars", "no_limit");
    }

    void update_context(int64_t row, const std::string& assignment) {
        hud.db.exec("UPDATE hand_game_context SET " + assignment + " WHERE hand_row_id=" + std::to_string(row));
    }

    HudStorage hud;
    int64_t counted = 0;
    int64_t other = 0;
};

TEST_F(ContextTriggers, ACorrectionOfACountedHandDropsItsAccountsAndAdvances) {
    // Assigning the columns to themselves is still an UPDATE, but no value changes, so all five
    // counters stay and the revision remains 0.
    update_context(counted, "game_kind=game_kind, issue=issue, data=data");
    EXPECT_EQ(hud.counters(), 5);
    EXPECT_EQ(hud.revision(), 0);

    // Of the five counters, Ann loses two and Bob and Cy one each, which leaves Dee's.
    update_context(counted, "issue='corrected'");
    // Every betting structure of Ann, Bob and Cy goes; Dee never sat there.
    EXPECT_EQ(hud.db.query_text("SELECT group_concat(player) FROM hud_statistic_cache"), "Dee");
    EXPECT_EQ(hud.revision(), 1);

    // A hand in another currency shares no counter key with what is left.
    update_context(other, "issue='x'");
    EXPECT_EQ(hud.counters(), 1);
    // The revision advances even when no counter was dropped, because a counted hand changed all
    // the same.
    EXPECT_EQ(hud.revision(), 2);
}

TEST_F(ContextTriggers, UncountedHandsChangeNothing) {
    const int64_t fresh = hud.add(qm::testing::three_player_hand("3"));  // not in the ledger
    update_context(fresh, "issue='x'");
    // Deleting the context row of an uncounted hand is as harmless as updating it: that hand never
    // contributed to a counter.
    hud.db.exec("DELETE FROM hand_game_context WHERE hand_row_id=" + std::to_string(fresh));
    EXPECT_EQ(hud.counters(), 5);
    EXPECT_EQ(hud.revision(), 0);
}

TEST_F(ContextTriggers, TheCeilingAbortsTheCorrectingWrite) {
    // One below the ceiling, so the first correction reaches it exactly and the second has no
    // revision left to take.
    hud.set_revision("9007199254740990");
    update_context(counted, "issue='first'");
    EXPECT_EQ(hud.revision(), 9007199254740991);
    // The first correction left only Dee's counter. Planting two more gives the refused write rows
    // it would otherwise delete, so an incomplete abort would show as fewer than three.
    for (const char* player : {"Ann", "Bob"}) hud.counter(player);
    const int64_t before = hud.counters();
    EXPECT_EQ(qm::testing::error_text([&] { update_context(counted, "issue='second'"); }),
              "HUD context revision is unavailable or exhausted");
    EXPECT_EQ(hud.counters(), before);
    // The abort undoes the whole statement, the correction included, so the issue text is still
    // the one from the first write. Row 1 is the hand stored first.
    EXPECT_EQ(hud.db.query_text("SELECT issue FROM hand_game_context WHERE hand_row_id=1"), "first");

    hud.set_revision("01");  // damaged: refused like the ceiling
    EXPECT_EQ(qm::testing::error_text([&] { update_context(counted, "issue='third'"); }),
              "HUD context revision is unavailable or exhausted");
}

TEST(ContextInvalidation, InstallsOnlyInATransactionAndNeverReplaces) {
    HudStorage hud;
    // No BEGIN has run yet, so the install is refused before it looks at any trigger.
    EXPECT_EQ(error_text([&] { qm::hud_scope::install_context_invalidation(hud.db); }),
              "HUD context setup requires a transaction");

    // Whitespace and letter case are free; any other change is refused.
    const std::string expected = qm::hud_scope::context_trigger_sql("delete");
    std::string relaxed = expected;
    // The cast to unsigned char is required because std::tolower is undefined for negative char
    // values.
    for (char& c : relaxed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    hud.db.exec("DROP TRIGGER hud_context_delete");
    hud.db.exec(relaxed + "\n");
    hud.db.exec("BEGIN");
    // Accepts the lower-case trigger already in place. A throw here would fail the test.
    qm::hud_scope::install_context_invalidation(hud.db);
    hud.db.exec("DROP TRIGGER hud_context_delete");
    std::string changed = expected;
    // The replacement has the same length, so the definition differs from the expected one by a
    // single digit.
    changed.replace(changed.find("+1"), 2, "+2");
    hud.db.exec(changed);
    EXPECT_EQ(error_text([&] { qm::hud_scope::install_context_invalidation(hud.db); }),
              "HUD context invalidation storage has an unsupported layout");
    // A table that holds the trigger's name is refused as well, and is not taken for a missing
    // trigger.
    hud.db.exec("DROP TRIGGER hud_context_delete; CREATE TABLE hud_context_delete (x)");
    EXPECT_EQ(error_text([&] { qm::hud_scope::install_context_invalidation(hud.db); }),
              "HUD context invalidation storage has an unsupported layout");
    hud.db.exec("ROLLBACK");
}
