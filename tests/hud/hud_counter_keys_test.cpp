/*
 * Checks the three parts of a HUD counter's identity: the scope it belongs to, the fingerprint of
 * its definition, and the statistics selected for it. Scopes and selections run through tables of
 * cases, where a refusal must match its exact message. Fingerprints are followed from canonical
 * text to hash, then compared before and after the projection schemas are installed in the same
 * database. Each test that needs storage builds its own HudStorage, so schema changes in one don't
 * reach another.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hud/hud_fixture.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/hud/hud_counter_keys.hpp"
#include "quill_mark/projections/draw_continuation.hpp"
#include "quill_mark/projections/raise_opportunities.hpp"
#include "quill_mark/statistics/statistic_errors.hpp"
#include "support/error_text.hpp"

namespace keys = qm::hud_counter_keys;
using nlohmann::json;
using qm::testing::error_text;
using qm::testing::HudStorage;

namespace {

// A complete nine-field scope that the scope tests trim or alter. It is also the expected key for
// a full scope, so changing a value here changes both sides of those comparisons.
json full_scope() {
    return {{"room", "PokerStars"}, {"family", "draw"},  {"variant", "deuce_triple"},
            {"ruleset_id", "legacy.deuce_triple.v1"}, {"betting", "limit"}, {"game_kind", "cash"},
            {"currency", "USD"},      {"unit_scale", 100}, {"player", "Hero"}};
}

// Works on its own copy, so the caller's constant stays intact. Erasing a name the object lacks
// does nothing, so a misspelt name would leave the shape unchanged without an error.
json without(json value, std::initializer_list<const char*> names) {
    for (const char* name : names) value.erase(name);
    return value;
}

// Replaces the field if present and adds it otherwise, which lets the same helper build both wrong
// values and surplus fields.
json with(json value, const char* name, json field) {
    value[name] = std::move(field);
    return value;
}

json condition(const std::string& field) { return {{"field", field}, {"op", "eq"}, {"value", 1}}; }

}  // namespace

TEST(HudCounterKeys, EachScopeShapeGivesItsNineFieldKey) {
    // Shapes are told apart by which fields are present: nine less betting and game_kind leaves
    // seven, and dropping family and ruleset_id as well leaves five.
    const json old_shape = without(full_scope(), {"betting", "game_kind"});
    const json legacy = without(old_shape, {"family", "ruleset_id"});
    // Fields an older shape can't supply appear in the key as empty strings, so every accepted
    // shape still gives nine fields.
    const json open_key = with(with(full_scope(), "betting", ""), "game_kind", "");
    struct Case {
        const char* name;
        json scope;
        json key;
    };
    // The text "100" must come back as the number 100, since the two are unequal in JSON and would
    // split one scope into two keys. In the five-field cases the ruleset follows the variant:
    // five_card_draw gives legacy.five_card_draw.v1.
    const std::vector<Case> cases = {
        {"full", full_scope(), full_scope()},
        {"full with digit unit scale", with(full_scope(), "unit_scale", "100"), full_scope()},
        {"old seven fields", old_shape, open_key},
        {"legacy five fields", legacy, open_key},
        {"legacy five card draw", with(legacy, "variant", "five_card_draw"),
         with(with(open_key, "variant", "five_card_draw"), "ruleset_id", "legacy.five_card_draw.v1")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(keys::scope(c.scope), c.key) << c.name;
    }
}

TEST(HudCounterKeys, ScopesOutsideTheShapesAreRefusedWithTheirMessages) {
    const json old_shape = without(full_scope(), {"betting", "game_kind"});
    const json legacy = without(old_shape, {"family", "ruleset_id"});
    struct Case {
        const char* name;
        json scope;
        std::string message;
    };
    // Adding betting to the seven-field shape makes eight fields, which fits no shape, so it is
    // refused and not completed. Empty betting is refused in a nine-field scope, although the key
    // of a seven-field scope carries exactly that value.
    const std::vector<Case> cases = {
        {"array", json::array({full_scope()}), keys::SCOPE_NOT_OBJECT},
        {"text", "PokerStars", keys::SCOPE_NOT_OBJECT},
        {"null", nullptr, keys::SCOPE_NOT_OBJECT},
        {"legacy hybrid variant", with(legacy, "variant", "drawmaha_high"), keys::LEGACY_HYBRID},
        {"legacy unknown variant", with(legacy, "variant", "omaha"), keys::LEGACY_HYBRID},
        {"legacy variant not text", with(legacy, "variant", 5), keys::LEGACY_HYBRID},
        {"old shape wrong ruleset", with(old_shape, "ruleset_id", "legacy.five_card_draw.v1"),
         "Legacy HUD ruleset identity does not match the draw variant"},
        {"old shape without player", with(old_shape, "player", ""), "Every HUD scope identity must be explicit"},
        {"full without player", without(full_scope(), {"player"}),
         "HUD scope requires exactly room, family, variant, ruleset_id, betting, game_kind, currency, unit_scale, "
         "player"},
        {"old shape plus betting", with(old_shape, "betting", "limit"),
         "HUD scope requires exactly room, family, variant, ruleset_id, betting, game_kind, currency, unit_scale, "
         "player"},
        {"full with empty betting", with(full_scope(), "betting", ""),
         "HUD betting must be limit, no_limit or pot_limit"},
    };
    for (const auto& c : cases) {
        // This text stays in place when nothing is thrown, so a wrongly accepted scope shows up as
        // a readable mismatch. Exceptions of other types aren't caught here and fail the test by
        // themselves.
        std::string kind = "(no error)";
        try {
            keys::scope(c.scope);
        } catch (const qm::core::AnalyticsError& error) {
            kind = error.what();
        }
        EXPECT_EQ(kind, c.message) << c.name;
    }
}

TEST(HudCounterKeys, OnlyPokerStarsRequiresParticipation) {
    EXPECT_TRUE(keys::requires_participation("PokerStars"));
    // The room is matched exactly: a change of case or a trailing space is enough to make it a
    // different room.
    for (const char* room : {"pokerstars", "PokerStars ", "Club", ""}) {
        EXPECT_FALSE(keys::requires_participation(room)) << room;
    }
}

TEST(HudCounterKeys, FingerprintTextIsSortedCompactAndPureAscii) {
    // U+00E9 and U+1D11E (an astral character, written as a surrogate pair).
    const json value = {{"b", {1, "\u00e9", 2.5}}, {"a", "\U0001D11E"}, {"c", {{"z", nullptr}, {"y", true}}}};
    // In a raw string the backslashes are literal, so this expects escape sequences and not the
    // characters themselves. For U+1D11E, subtracting 0x10000 leaves 0xD11E; its top ten bits,
    // 0x34, give d834 and its low ten, 0x11E, give dd1e.
    const std::string expected = R"({"a":"\ud834\udd1e","b":[1,"\u00e9",2.5],"c":{"y":true,"z":null}})";
    EXPECT_EQ(keys::fingerprint_text(value), expected);
    // A fixed digest catches a change in the text format or the hashing that comparing two fresh
    // results would miss.
    EXPECT_EQ(keys::fingerprint_hash(value), "951aef9f84bfa2a59dd59335a9b65b9ee222699dfc023c3cef23436c90633c97");

    // JSON has no spelling for these numbers, and nlohmann's own dump writes them as null, which
    // would give different values the same fingerprint. They have to be refused instead.
    for (double bad : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
        EXPECT_THROW(keys::fingerprint_text(json{{"x", bad}}), qm::core::ValueError) << bad;
    }
}

TEST(HudCounterKeys, FingerprintBindsDefinitionPolicyAndTheGenerationsItReads) {
    HudStorage hud;
    // Neither field here belongs to a projection, so this definition is the control: its hash must
    // survive the schema installation below.
    const json plain = {{"id", "plain"}, {"opportunity", condition("vpip")}, {"hit", condition("pfr")}};
    const json continuation = {{"id", "cb"}, {"opportunity", condition("cbet_draw_1_opportunity")},
                               {"hit", condition("cbet_draw_1")}};
    const json raise = {{"id", "three"}, {"opportunity", condition("raise_v2_three_bet_opportunity")},
                        {"hit", condition("raise_v2_three_bet")}};

    keys::Fingerprints before(hud.db);
    // Comparing the whole record also proves that no generation field is present for a definition
    // that reads no projection.
    EXPECT_EQ(before.record(plain, "PokerStars"),
              (json{{"definition", plain}, {"eligibility", "pokerstars_reviewed_own_participated_v2"}}));
    EXPECT_EQ(before.record(plain, "Club"), (json{{"definition", plain}, {"eligibility", "unrestricted_v1"}}));
    // The room reaches the hash only through the eligibility text, so the same definition hashes
    // differently for the two rooms.
    EXPECT_NE(before(plain, "PokerStars"), before(plain, "Club"));
    // A projection without its storage has no generation yet.
    EXPECT_EQ(before.record(continuation, "Club").value("continuation_projection_generation", ""), "missing");
    EXPECT_FALSE(before.record(continuation, "Club").contains("raise_opportunity_projection_generation"));
    EXPECT_EQ(before.record(raise, "Club").value("raise_opportunity_projection_generation", ""), "missing");
    EXPECT_FALSE(before.record(raise, "Club").contains("continuation_projection_generation"));
    // Hashes are taken before the installation so they can be compared with those computed
    // afterwards.
    const std::string plain_hash = before(plain, "Club");
    const std::string continuation_hash = before(continuation, "Club");
    const std::string raise_hash = before(raise, "Club");

    hud.db.exec("BEGIN");
    qm::draw_continuation::install_schema(hud.db);
    qm::raise_opportunities::install_schema(hud.db);
    hud.db.exec("COMMIT");
    // A new object is built on the changed database, so the test doesn't settle whether the
    // earlier one would notice the new generations.
    keys::Fingerprints after(hud.db);
    EXPECT_EQ(after.record(continuation, "Club")["continuation_projection_generation"],
              qm::draw_continuation::generation(hud.db));
    EXPECT_EQ(after.record(raise, "Club")["raise_opportunity_projection_generation"],
              qm::raise_opportunities::generation(hud.db));
    EXPECT_EQ(after(plain, "Club"), plain_hash);
    // The generation went from "missing" to an actual value, so the hash changes although the
    // definition text is the same.
    EXPECT_NE(after(continuation, "Club"), continuation_hash);
    EXPECT_NE(after(raise, "Club"), raise_hash);
    EXPECT_EQ(after(plain, "Club"), qm::core::sha256_hex(keys::fingerprint_text(after.record(plain, "Club"))));
}

TEST(HudCounterKeys, ADecisionContextDefinitionIsRefusedAsAStatisticsError) {
    HudStorage hud;
    keys::Fingerprints fingerprints(hud.db);
    // Apart from the context this matches the definition accepted below, so the refusal can only
    // come from the context.
    const json definition = {{"id", "ctx"}, {"decision_context", {{"schema_version", 1}}}};
    EXPECT_THROW(fingerprints(definition, "Club"), qm::core::AnalyticsError);
    // A null context is no context.
    EXPECT_NO_THROW(fingerprints(json{{"id", "ctx"}, {"decision_context", nullptr}}, "Club"));
}

TEST(HudCounterKeys, SelectionKeepsFirstSeenOrderAndResolvesPinnedOrDefaultRevisions) {
    HudStorage hud;
    // The repeated three_bet collapses into its first position, giving three_bet then vpip. Only
    // three_bet is pinned, to revision 2, so vpip falls back to revision 1.
    const auto selected = keys::definitions(*hud.analytics, json{"three_bet", "vpip", "three_bet"}, "draw",
                                            json{{"three_bet", 2}});
    // Stops the test on a wrong size, because the lines below index both elements.
    ASSERT_EQ(selected.size(), 2u);
    EXPECT_EQ(selected[0].first, "three_bet");
    EXPECT_EQ(selected[0].second, hud.analytics->definition("three_bet", 2));
    EXPECT_EQ(selected[1].first, "vpip");
    EXPECT_EQ(selected[1].second, hud.analytics->definition("vpip", 1));
    // Without a pin the result is revision 1 even though revision 2 exists, so the default is not
    // the newest one.
    EXPECT_EQ(keys::definitions(*hud.analytics, json{"three_bet"}, "draw")[0].second["version"], 1);
    EXPECT_TRUE(keys::definitions(*hud.analytics, json::array(), "draw").empty());
    EXPECT_THROW(keys::definitions(*hud.analytics, json{"no_such_statistic"}, "draw"),
                 qm::statistic_errors::UnknownStatisticDefinition);
}

TEST(HudCounterKeys, SelectionRefusalsCarryTheirMessages) {
    HudStorage hud;
    json many = json::array();
    // All 65 entries are the same id, which shows that the limit counts the list as given, before
    // duplicates collapse.
    for (int i = 0; i < 65; ++i) many.push_back("vpip");
    struct Case {
        const char* name;
        json ids;
        json versions;
        std::string family;
        std::string message;
    };
    // Null versions mean nothing is pinned. A pin must name a selected id and be a positive JSON
    // integer, so true and 1.0 are refused despite comparing like 1 in C++. The upper bound
    // excludes 9007199254740992, which is 2^53.
    const std::vector<Case> cases = {
        {"65 ids", many, nullptr, "draw", keys::TOO_MANY_IDS},
        {"not a list", "vpip", nullptr, "draw", keys::TOO_MANY_IDS},
        {"id not text", json{"vpip", 3}, nullptr, "draw", keys::TOO_MANY_IDS},
        {"versions not a map", json{"vpip"}, json{1}, "draw", keys::BAD_VERSIONS},
        {"version of an unselected id", json{"vpip"}, json{{"pfr", 1}}, "draw", keys::BAD_VERSIONS},
        {"version zero", json{"vpip"}, json{{"vpip", 0}}, "draw", keys::BAD_VERSIONS},
        {"version boolean", json{"vpip"}, json{{"vpip", true}}, "draw", keys::BAD_VERSIONS},
        {"version fraction", json{"vpip"}, json{{"vpip", 1.0}}, "draw", keys::BAD_VERSIONS},
        {"version text", json{"vpip"}, json{{"vpip", "1"}}, "draw", keys::BAD_VERSIONS},
        {"version past safe", json{"vpip"}, json{{"vpip", 9007199254740992}}, "draw", keys::BAD_VERSIONS},
        {"draw statistic in hybrid game", json{"three_bet"}, nullptr, "draw_community", keys::WRONG_FAMILY},
        {"hybrid statistic in draw game", json{"hybrid_three_bet"}, nullptr, "draw", keys::WRONG_FAMILY},
    };
    for (const auto& c : cases) {
        std::string kind = "(no error)";
        try {
            keys::definitions(*hud.analytics, c.ids, c.family, c.versions);
        } catch (const qm::core::AnalyticsError& error) {
            kind = error.what();
        }
        EXPECT_EQ(kind, c.message) << c.name;
    }
    // 64 ids and the largest safe version are accepted.
    json sixty_four = json::array();
    for (int i = 0; i < 64; ++i) sixty_four.push_back("vpip");
    // The 64 copies pass the limit and then reduce to one definition.
    EXPECT_EQ(keys::definitions(*hud.analytics, sixty_four, "draw").size(), 1u);
    // At 2^53 - 1 the version passes validation and fails only at lookup, because no such revision
    // exists. The exception type tells this apart from a BAD_VERSIONS refusal.
    EXPECT_THROW(keys::definitions(*hud.analytics, json{"vpip"}, "draw", json{{"vpip", 9007199254740991}}),
                 qm::statistic_errors::UnknownStatisticDefinition);
}
