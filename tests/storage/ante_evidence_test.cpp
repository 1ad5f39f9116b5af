/*
 * Checks how ante::derive turns a hand's recorded forced posts and its stakes record into an ante
 * statement that is either known, with amounts and event positions, or unknown, with a single
 * issue text. The helpers build a six-player hand and a stakes record that agree with each other,
 * and the tests alter copies of them to reach one outcome at a time. A two-player hand without
 * antes covers the proof that no ante was posted. The last test goes through decorate_detail,
 * which takes completeness from the detail document instead of a flag.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quill_mark/storage/import/ante_evidence.hpp"

namespace {

using nlohmann::json;
namespace ante = qm::ante_evidence;

// The optional members are written only when asked for, so a plain post has neither a post_type
// nor a dead key. Erasing dead from an ante therefore gives the same event as a live post, which
// the live ante case uses.
json post(const std::string& actor, int64_t amount, const char* type = nullptr, bool dead = false) {
    json event = {{"kind", "post"}, {"actor", actor}, {"amount", amount}};
    if (type) event["post_type"] = type;
    if (dead) event["dead"] = true;
    return event;
}

// The position in this list gives the seat, index plus one, and also the index of that player's
// ante event in ante_hand: p1 has seat 1 and event 0.
const std::vector<std::string> SIX = {"p1", "p2", "p3", "p4", "p5", "p6"};

// Six players each posting a dead ante of 5, then live blinds 10 and 20.
json ante_hand() {
    json players = json::array();
    json events = json::array();
    for (size_t i = 0; i < SIX.size(); ++i) {
        players.push_back({{"name", SIX[i]}, {"seat", i + 1}, {"stack", 1000}});
        events.push_back(post(SIX[i], 5, "ante", true));
    }
    // The deal becomes event 6, followed by the small blind at 7, the big blind at 8 and the fold
    // at 9. The tests address events by these numbers, so a new event placed earlier would shift
    // what they change.
    events.push_back({{"kind", "deal"}, {"actor", "p1"}});
    events.push_back(post("p2", 10, "small blind"));
    events.push_back(post("p3", 20, "big blind"));
    events.push_back({{"kind", "fold"}, {"actor", "p4"}});
    // Forced money adds up to 6 x 5 + 10 + 20 = 60, half of it antes and half blinds. Currency,
    // unit scale, betting and blinds repeat the values in stakes(), so keep the two in step.
    return {{"schema_version", 1}, {"players", players}, {"events", events}, {"betting", "limit"},
            {"currency", "USD"},   {"unit_scale", 100},  {"small_blind", 10}, {"big_blind", 20}};
}

// No ante is declared here: the mode is unknown and the amount null, which leaves the recorded
// posts to establish it.
json stakes(const std::string& basis = "stars_header", int version = 1) {
    return {{"schema_version", version}, {"basis", basis},   {"issue", nullptr},     {"currency", "USD"},
            {"unit_scale", 100},         {"betting", "limit"}, {"small_blind", 10},  {"big_blind", 20},
            {"small_bet", 20},           {"ante_mode", "unknown"}, {"ante_amount", nullptr}};
}

TEST(AnteEvidence, UniformAntesAreKnown) {
    const json record = ante::derive(ante_hand(), stakes(), true);
    EXPECT_EQ(record["state"], "known");
    EXPECT_EQ(record["ante_amount"], 5);
    EXPECT_EQ(record["ante_mode"], "per_player");
    EXPECT_EQ(record["basis"], "uniform_recorded_ante_posts");
    EXPECT_EQ(record["contributor_count"], 6);
    EXPECT_EQ(record["ante_total"], 30);
    EXPECT_EQ(record["forced_post_total"], 60);
    EXPECT_EQ(record["nominal_blind_total"], 30);
    // The parentheses keep the commas inside the braces from being read as further macro
    // arguments.
    EXPECT_EQ(record["ante_event_indices"], (json{0, 1, 2, 3, 4, 5}));
    EXPECT_TRUE(record["issue"].is_null());
    EXPECT_EQ(record["schema_version"], 1);

    // An extra dead blind keeps the ante but proves no nominal blinds.
    json hand = ante_hand();
    // Index 8 puts the extra post between the small and the big blind, still ahead of the fold,
    // because a forced post after the fold would be refused. The forced total rises from 60 to 70.
    hand["events"].insert(hand["events"].begin() + 8, post("p5", 10, "small blind", true));
    const json extra = ante::derive(hand, stakes(), true);
    EXPECT_EQ(extra["state"], "known");
    EXPECT_EQ(extra["forced_post_total"], 70);
    EXPECT_TRUE(extra["nominal_blind_total"].is_null());

    // Declared metadata that agrees is accepted.
    json declared = stakes();
    declared["ante_mode"] = "per_player";
    declared["ante_amount"] = 5;
    EXPECT_EQ(ante::derive(ante_hand(), declared, true)["state"], "known");
}

TEST(AnteEvidence, UnknownCases) {
    struct Case {
        std::string label;
        // A change gets references to the copies made for its case, so it may replace a whole
        // document or edit one member.
        std::function<void(json& hand, json& stakes, bool& complete)> change;
        std::string issue;
    };
    // The issue text shows which check stopped the derivation, so a new case should break one rule
    // and leave the rest of the hand valid, or an earlier check may answer first.
    const std::vector<Case> cases = {
        {"pending", [](json&, json&, bool& c) { c = false; }, "A complete validated hand is required."},
        {"hybrid", [](json& h, json&, bool&) { h["schema_version"] = 2; }, "A complete validated hand is required."},
        {"no stakes", [](json&, json& s, bool&) { s = nullptr; }, "Recorded stakes identity is unavailable."},
        {"stakes issue", [](json&, json& s, bool&) { s["issue"] = "bad"; }, "Recorded stakes identity is unavailable."},
        {"other currency", [](json&, json& s, bool&) { s["currency"] = "EUR"; },
         "Recorded stakes identity is unavailable."},
        {"one player", [](json& h, json&, bool&) { h["players"] = json::array({h["players"][0]}); },
         "The participant roster or events are unavailable."},
        {"sitting out", [](json& h, json&, bool&) { h["players"][5]["sitting_out"] = true; },
         "Every participant must have an explicit ante payment."},
        {"repeated name", [](json& h, json&, bool&) { h["players"][5]["name"] = "p1"; },
         "The participant roster is ambiguous."},
        {"one short ante", [](json& h, json&, bool&) { h["events"][3]["amount"] = 4; },
         "One equal positive recorded ante per participant is required."},
        {"ante twice", [](json& h, json&, bool&) { h["events"][5]["actor"] = "p1"; },
         "Ante payments are short, repeated or ambiguous."},
        {"live ante", [](json& h, json&, bool&) { h["events"][2].erase("dead"); },
         "Ante payments are short, repeated or ambiguous."},
        {"ante after a fold", [](json& h, json&, bool&) { h["events"].push_back(post("p6", 5, "ante", true)); },
         "Forced posts occur outside the initial posting sequence."},
        {"ante in a later phase",
         [](json& h, json&, bool&) { h["events"][1]["phase"] = 1; },
         "Forced posts occur outside the initial posting sequence."},
        {"stranger posts", [](json& h, json&, bool&) { h["events"][7]["actor"] = "zed"; },
         "A forced payment is invalid."},
        {"boolean amount", [](json& h, json&, bool&) { h["events"][7]["amount"] = true; },
         "A forced payment is invalid."},
        {"event not a map", [](json& h, json&, bool&) { h["events"][6] = 3; }, "The recorded events are invalid."},
        {"declared big blind ante",
         [](json&, json& s, bool&) {
             // Both members contradict the ledger: 20 against recorded antes of 5, and a big blind
             // ante against posts from six players.
             s["ante_mode"] = "big_blind";
             s["ante_amount"] = 20;
         },
         "Recorded ante posts conflict with declared ante metadata."},
        {"hand declares another ante", [](json& h, json&, bool&) { h["ante_amount"] = 6; },
         "Recorded ante posts conflict with declared ante metadata."},
        {"near-ante label is no ante",
         [](json& h, json&, bool&) {
             // Only the label changes; the posts stay dead and worth 5 each. They no longer count
             // as antes, yet the answer is unknown, not a proven zero.
             for (int i = 0; i < 6; ++i) h["events"][i]["post_type"] = "the ante";
         },
         "The complete forced-post ledger does not establish no ante."},
    };
    for (const auto& c : cases) {
        json hand = ante_hand();
        json recorded = stakes();
        bool complete = true;
        c.change(hand, recorded, complete);
        const json record = ante::derive(hand, recorded, complete);
        EXPECT_EQ(record["issue"], c.issue) << c.label;
        EXPECT_EQ(record["state"], "unknown") << c.label;
        EXPECT_TRUE(record["ante_amount"].is_null()) << c.label;
        // An unknown result carries no partial findings: the index list is an empty array, not
        // null, even where some ante posts were well formed.
        EXPECT_EQ(record["ante_event_indices"], json::array()) << c.label;
    }
}

TEST(AnteEvidence, NativeBlindsProveNoAnte) {
    // These posts carry no post_type. The forced total is 1 + 2 = 3, because the call of 1 that
    // follows is not a forced post.
    json hand = {{"schema_version", 1},
                 {"players", {{{"name", "a"}, {"seat", 1}}, {{"name", "b"}, {"seat", 2}}}},
                 {"events", {post("a", 1), post("b", 2), {{"kind", "call"}, {"actor", "a"}, {"amount", 1}}}},
                 {"betting", "limit"},
                 {"currency", "USD"},
                 {"unit_scale", 100},
                 {"small_blind", 1},
                 {"big_blind", 2}};
    // The small bet equals the big blind of 2 here, and the nominal blind check below depends on
    // that agreement.
    json native = {{"schema_version", 2},  {"basis", "native_header"}, {"issue", nullptr}, {"currency", "USD"},
                   {"unit_scale", 100},    {"betting", "limit"},       {"small_blind", 1},  {"big_blind", 2},
                   {"small_bet", 2},       {"ante_mode", "unknown"},  {"ante_amount", nullptr}};
    const json record = ante::derive(hand, native, true);
    EXPECT_EQ(record["state"], "known");
    EXPECT_EQ(record["ante_mode"], "none");
    EXPECT_EQ(record["ante_amount"], 0);
    EXPECT_EQ(record["basis"], "recorded_no_ante_posts");
    EXPECT_EQ(record["forced_post_total"], 3);
    EXPECT_EQ(record["nominal_blind_total"], 3);

    // The ledger is the same as above; with the other basis and schema version, the missing antes
    // are no longer proof of no ante.
    json stars = native;
    stars["basis"] = "stars_header";
    stars["schema_version"] = 1;
    EXPECT_EQ(ante::derive(hand, stars, true)["issue"], "The complete forced-post ledger does not establish no ante.");
    // A small bet of 4 no longer fits the recorded big blind of 2.
    json other_bet = native;
    other_bet["small_bet"] = 4;
    EXPECT_EQ(ante::derive(hand, other_bet, true)["issue"], "Nominal blinds do not agree with the native source metadata.");
    json declared = native;
    declared["ante_mode"] = "per_player";
    declared["ante_amount"] = 1;
    EXPECT_EQ(ante::derive(hand, declared, true)["issue"], "Forced posts conflict with declared ante metadata.");
}

TEST(AnteEvidence, DecoratesDetailFromStatusAndValidation) {
    json detail = {{"hand", ante_hand()},
                   {"recorded_stakes", stakes()},
                   {"status", "complete"},
                   {"validation", {{"valid", true}, {"complete", true}}}};
    EXPECT_EQ(ante::decorate_detail(detail)["ante_evidence"]["state"], "known");
    // The status still reads complete, so this shows that it is not enough without the validation
    // flag.
    detail["validation"]["complete"] = false;
    EXPECT_EQ(ante::decorate_detail(detail)["ante_evidence"]["issue"], "A complete validated hand is required.");
    // A missing validation block counts as incomplete and gives an ordinary unknown record, not an
    // exception.
    detail.erase("validation");
    EXPECT_EQ(ante::decorate_detail(detail)["ante_evidence"]["issue"], "A complete validated hand is required.");
}

}  // namespace
