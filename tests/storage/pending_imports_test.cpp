/*
 * Checks the decision whether a newly read copy of a pending hand replaces the stored one, is
 * merely older, or contradicts it. Two kinds of evidence are tried: the canonical records, where
 * the newer one may only add to the older, and the raw PokerStars texts, where one must continue
 * the other at a line boundary. A contradiction is reported by an exception, which a helper turns
 * into text so that all three results fit one table of expected strings.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/storage/import/pending_imports.hpp"
#include "support/stars_hands.hpp"

using nlohmann::json;
using qm::pending_imports::pending_upgrade;
using qm::pending_imports::Upgrade;

namespace {

// Compared with the exception text character by character, so a change of wording in the import
// code has to be repeated here.
constexpr const char* CONFLICT =
    "Conflicting pending hand: incoming history changes recorded metadata or actions. Existing record preserved.";

// Events differ only in their actor, which is enough for a replaced event to be noticed.
json event(const char* name) { return {{"kind", "check"}, {"actor", name}}; }

// The null hero and the rake of 0 act as values not known yet: the cases below let a later copy
// fill them in, but not change them once set.
json hand(std::vector<json> events, bool complete = false) {
    return {{"schema_version", 1}, {"room", "Club"},       {"hand_id", "7"},
            {"hero", nullptr},     {"rake", 0},            {"players", json::array({{{"name", "e"}}})},
            {"events", events},    {"complete", complete}, {"variant", "deuce_triple"}};
}

// Only ValueError is turned into text; another exception type escapes and fails the test. The
// defaults pass empty texts and no PokerStars flag, so the record cases are decided by the
// records.
std::string outcome(const json& stored, const json& incoming, const std::string& stored_raw = "",
                    const std::string& incoming_raw = "", bool stars = false) {
    try {
        // Any result other than upgrade is reported as stale.
        return pending_upgrade(stored, incoming, stored_raw, incoming_raw, stars) == Upgrade::upgrade ? "upgrade"
                                                                                                      : "stale";
    } catch (const qm::core::ValueError& error) {
        return error.what();
    }
}

TEST(PendingUpgrade, CanonicalRecordsMayOnlyGrowAtTheirEnds) {
    const json e1 = event("e1"), e2 = event("e2"), e3 = event("e3");
    // Takes the base by value, so the shared stored record is not altered between cases.
    auto with = [](json base, const char* key, json value) {
        base[key] = std::move(value);
        return base;
    };
    auto without = [](json base, const char* key) {
        base.erase(key);
        return base;
    };
    const json stored = hand({e1, e2});
    struct Case {
        const char* name;
        json stored;
        json incoming;
        std::string expected;
    };
    // An unfinished copy that holds less is stale, but the same copy marked complete is a
    // conflict: with e1, e2 stored, a finished hand of only e1 cannot be an earlier view of it.
    // The rake cases follow the same rule. Dropping a key conflicts even when its stored value was
    // null, as the hero's is here. A copy that differs only in a field with a leading underscore
    // counts as an upgrade.
    const std::vector<Case> cases = {
        {"appended event", stored, hand({e1, e2, e3}), "upgrade"},
        {"appended event, complete", stored, hand({e1, e2, e3}, true), "upgrade"},
        {"replaced event", stored, hand({e1, e3}), CONFLICT},
        {"shorter and unfinished", stored, hand({e1}), "stale"},
        {"shorter and complete", stored, hand({e1}, true), CONFLICT},
        {"hero named later", stored, with(hand({e1, e2, e3}), "hero", "Ann"), "upgrade"},
        {"hero renamed", with(stored, "hero", "Ann"), with(hand({e1, e2, e3}), "hero", "Bob"), CONFLICT},
        {"rake found later", stored, with(hand({e1, e2}), "rake", 5), "upgrade"},
        {"rake 5 then 0, complete", with(stored, "rake", 5), hand({e1, e2}, true), CONFLICT},
        {"rake 5 then 0, unfinished", with(stored, "rake", 5), hand({e1, e2}), "stale"},
        {"field dropped", stored, without(hand({e1, e2, e3}), "hero"), CONFLICT},
        {"new field", stored, with(hand({e1, e2}), "table_name", "T"), "upgrade"},
        {"private fields ignored", with(stored, "_raw_text", "x"), with(hand({e1, e2}), "_raw_text", "y"), "upgrade"},
        {"seat added", stored, with(hand({e1, e2}), "players", json::array({{{"name", "e"}}, {{"name", "f"}}})),
         "upgrade"},
        {"observations extended",
         with(stored, "terminal_observations",
              {{"schema_version", 1}, {"basis", "canonical_terminal"}, {"observations", json::array({1})}}),
         with(hand({e1, e2}), "terminal_observations",
              {{"schema_version", 1}, {"basis", "canonical_terminal"}, {"observations", json::array({1, 2})}}),
         "upgrade"},
        {"observation basis changed",
         with(stored, "terminal_observations",
              {{"schema_version", 1}, {"basis", "canonical_terminal"}, {"observations", json::array()}}),
         with(hand({e1, e2}), "terminal_observations",
              {{"schema_version", 1}, {"basis", "pokerstars_summary"}, {"observations", json::array()}}),
         CONFLICT},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.stored, c.incoming), c.expected) << c.name;
}

TEST(PendingUpgrade, PokerStarsLinesProveTheOrderOfSnapshots) {
    const std::string full = qm::testing::stars_fold_hand("55");
    // The minus one leaves out the line break before the summary marker, so the text stops after
    // the last character of a line and the break is the next thing in the full text.
    const std::string head = full.substr(0, full.find("*** SUMMARY ***") - 1);  // ends at a line end
    // Adding 3 keeps just "col" of the word, which leaves a broken last line.
    const std::string mid_line = full.substr(0, full.find("collected") + 3);   // ends inside a line
    // The parsed records differ in what the parser derived; only the texts
    // decide here.
    const json stored = hand({event("a")});
    // Event a against event z would be a conflict by the record rule, as the replaced event above
    // shows. An upgrade or stale result can therefore come only from the texts.
    const json unrelated = hand({event("z")});
    struct Case {
        const char* name;
        std::string stored_raw;
        std::string incoming_raw;
        bool stars;
        std::string expected;
    };
    // The last two cases keep the prefix relation of the first and still conflict: one lacks the
    // PokerStars flag, the other has lost the first character of its header.
    const std::vector<Case> cases = {
        {"more lines", head, full, true, "upgrade"},
        {"fewer lines", full, head, true, "stale"},
        {"cut inside a line", full, mid_line, true, CONFLICT},
        {"continues inside a line", mid_line, full, true, CONFLICT},
        {"not read as PokerStars text", head, full, false, CONFLICT},
        {"no header", head.substr(1), full.substr(1), true, CONFLICT},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(stored, unrelated, c.stored_raw, c.incoming_raw, c.stars), c.expected) << c.name;
    }
    // CR LF line ends continue a line just as well.
    EXPECT_TRUE(qm::pending_imports::line_prefix("PokerStars Hand #1: x", "PokerStars Hand #1: x\r\ny"));
    // The shorter text is a plain character prefix here too, but the next character is y and not a
    // line end, so the line itself has changed.
    EXPECT_FALSE(qm::pending_imports::line_prefix("PokerStars Hand #1: x", "PokerStars Hand #1: xy"));
}

}  // namespace
