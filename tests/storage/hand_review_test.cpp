// Review previews of hand pages: the full preview of one hand, the page
// builders and the opt-in rule.

#include <gtest/gtest.h>

#include "quill_mark/storage/queries/hand_review.hpp"
#include "storage/stored_hands.hpp"
#include "support/error_text.hpp"

using nlohmann::json;
using qm::testing::error_text;

namespace {

// With cards left null the event says that a deal took place but not what was dealt. An empty
// array is not null and would be written.
json deal(const std::string& actor, json cards = nullptr, int phase = 0) {
    json event{{"kind", "deal"}, {"actor", actor}, {"phase", phase}};
    if (!cards.is_null()) event["cards"] = std::move(cards);
    return event;
}

// A recorded action with its phase, as stored hands carry it.
json act(const std::string& kind, const std::string& actor, long long amount = -1, int phase = 0) {
    json event = qm::testing::ev(kind, actor, amount);
    event["phase"] = phase;
    return event;
}

// Built on json::array() so that an empty list still gives [] and not null.
json cards(std::initializer_list<const char*> list) {
    json out = json::array();
    for (const char* card : list) out.push_back(card);
    return out;
}

// draw_hand names Ann as the hero, and hers is the view the previews below take when no subject is
// given.
json heads_up(json events) {
    return qm::testing::draw_hand({{"Ann", 1}, {"Bob", 2}}, std::move(events));
}

}  // namespace

TEST(HandReview, FullPreviewRecordsWhatTheHandRecords) {
    // The first deal to the subject before he acts is his initial deal, even
    // without cards; a later deal never is.
    json hand = heads_up({deal("Ann"), act("call", "Ann", 1), deal("Ann", cards({"2c", "3d", "4h", "5s", "7c"})),
                          qm::testing::phase(1),
                          json{{"kind", "draw"}, {"actor", "Ann"}, {"draw_count", 7}, {"phase", 1}},
                          act("bet", "Bob", 2, 1), act("show", "Bob", -1, 1)});
    json preview = qm::hand_review::summarize(hand);
    ASSERT_EQ(preview["available"], true);
    EXPECT_EQ(preview["subject"], "Ann");
    // A deal without cards leaves all five cards unknown. The five cards dealt after Ann's call
    // must not fill them in.
    EXPECT_EQ(preview["initial"], (json{{"cards", json::array()}, {"unknown_count", 5}, {"recorded", true}}));
    // The stages follow the events: betting in phase 0 with Ann's call, then the draw, then
    // betting in phase 1 with Bob's bet.
    ASSERT_EQ(preview["stages"].size(), 3u);
    EXPECT_EQ(preview["stages"][0], (json{{"clock", "betting"}, {"index", 0},
                                          {"actions", {{{"actor", "Ann"}, {"kind", "call"}, {"amount", 1}}}}}));
    // An impossible count becomes null, but the draw itself stays in its stage and the preview
    // stays available.
    EXPECT_TRUE(preview["stages"][1]["actions"][0]["count"].is_null());  // 7 of 5 cards
    EXPECT_EQ(preview["stages"][2]["index"], 1);
    EXPECT_TRUE(preview["reveals"].empty());  // a show without cards reveals nothing
    EXPECT_EQ(preview["truncated"], false);

    // Bob's view: his deal came after nothing he did, but there is none.
    EXPECT_EQ(qm::hand_review::summarize(hand, "Bob")["initial"]["recorded"], false);
    // Cy has no seat in this hand, so there is no view to give.
    EXPECT_EQ(qm::hand_review::summarize(hand, "Cy")["available"], false);

    // Here the draw stands in phase 0, ahead of the first draw round, and this one bad event makes
    // the whole preview unavailable, not just a part of it.
    json bad = heads_up({json{{"kind", "draw"}, {"actor", "Ann"}, {"draw_count", 1}, {"phase", 0}}});
    EXPECT_EQ(qm::hand_review::summarize(bad)["available"], false);
    EXPECT_EQ(qm::hand_review::summarize(heads_up({}), "", "invalid")["available"], false);
}

TEST(HandReview, BoundsCutRevealsAndStopTheWalk) {
    json shows = json::array();
    // Eleven shows against a limit of ten: the last is dropped and the preview is marked
    // truncated.
    for (int i = 0; i < 11; ++i) shows.push_back(json{{"kind", "show"}, {"actor", i % 2 ? "Bob" : "Ann"},
                                                      {"cards", cards({"2c"})}});
    shows.push_back(act("check", "Ann"));
    json preview = qm::hand_review::summarize(heads_up(shows));
    EXPECT_EQ(preview["reveals"].size(), 10u);
    EXPECT_EQ(preview["truncated"], true);
    // The walk went on past the eleventh show.
    EXPECT_EQ(preview["stages"][0]["actions"].size(), 1u);

    json actions = json::array();
    // One action over the limit of 48. Unlike a surplus reveal, a surplus action ends the walk, so
    // the show after it is not reached even though there is room for it.
    for (int i = 0; i < 49; ++i) actions.push_back(act("check", i % 2 ? "Bob" : "Ann"));
    actions.push_back(json{{"kind", "show"}, {"actor", "Ann"}, {"cards", cards({"2c"})}});
    preview = qm::hand_review::summarize(heads_up(actions));
    EXPECT_EQ(preview["stages"][0]["actions"].size(), 48u);
    EXPECT_EQ(preview["truncated"], true);
    EXPECT_TRUE(preview["reveals"].empty());  // the walk stopped at the 49th action
}

TEST(HandReview, PagesReadOnlyTheirHandsAndRefuseBadPages) {
    qm::testing::StoredHands stored;
    json dealt = heads_up({deal("Ann", cards({"2c", "3d", "4h", "5s", "7c"})), act("call", "Ann", 1)});
    const json cardless = heads_up({deal("Ann"), act("call", "Ann", 1)});
    const int64_t complete = stored.add(dealt);
    json other = cardless;
    // Without a hand_id of its own this hand would be stored as 1001, like the first.
    other["hand_id"] = "2";
    const int64_t without_cards = stored.add(other);
    json waiting = dealt;
    waiting["hand_id"] = "3";
    const int64_t pending = stored.add(waiting, "pending");

    // Makes a new page on each call, because the enrich functions write review_summary into the
    // page they are given.
    const auto rows = [&] {
        json page = json::array();
        auto select = stored.db.prepare("SELECT id, digest, hero FROM hands ORDER BY id");
        while (select.step())
            page.push_back({{"id", select.column_int64(0)}, {"digest", select.column_text(1)}, {"hero", select.column_text(2)}});
        return page;
    };
    json full = rows();
    qm::hand_review::enrich_page(stored.db, full);
    json initial = rows();
    qm::hand_review::enrich_initial_page(stored.db, initial);
    // Both pages were read in id order, so the same index means the same hand.
    std::map<int64_t, std::pair<json, json>> by_id;
    for (size_t i = 0; i < full.size(); ++i)
        by_id[full[i]["id"]] = {full[i]["review_summary"], initial[i]["review_summary"]};

    EXPECT_EQ(by_id[complete].first["initial"]["cards"].size(), 5u);
    EXPECT_EQ(by_id[complete].second["initial"], by_id[complete].first["initial"]);
    // The initial preview gives the same cards but marks itself truncated, however short the hand
    // is.
    EXPECT_EQ(by_id[complete].second["truncated"], true);
    // Without cards: the full preview records the deal, the initial page
    // leaves it unrecorded.
    EXPECT_EQ(by_id[without_cards].first["initial"]["recorded"], true);
    EXPECT_EQ(by_id[without_cards].second["initial"]["recorded"], false);
    // A pending hand: a full preview, no initial-cards one.
    EXPECT_EQ(by_id[pending].first["available"], true);
    EXPECT_EQ(by_id[pending].second, (json{{"schema_version", 1}, {"available", false}}));

    json explicit_subject = rows();
    // Subjects are keyed by the hand's id as text. Bob has no deal in this hand, so his view is
    // unrecorded although Ann's five cards are there.
    qm::hand_review::enrich_initial_page(stored.db, explicit_subject, {}, {{std::to_string(complete), "Bob"}});
    EXPECT_EQ(explicit_subject[0]["review_summary"]["subject"], "Bob");
    EXPECT_EQ(explicit_subject[0]["review_summary"]["initial"]["recorded"], false);

    // The same id twice on a page is refused, not merged.
    json twice = json::array({{{"id", complete}}, {{"id", complete}}});
    json many = json::array();
    // 501 is one over the limit. Most of these ids belong to no stored hand, yet the expected
    // message is about the size, so the size has to be checked before the identities.
    for (int i = 1; i <= 501; ++i) many.push_back({{"id", i}});
    json unknown_subject = rows();
    // In the last case the subject key 999 matches no row on the page; a subject that cannot be
    // placed is an error and is not passed over.
    const std::vector<std::pair<std::function<void()>, std::string>> refusals{
        {[&] { qm::hand_review::enrich_page(stored.db, twice); }, "Hand review page identities could not be verified"},
        {[&] { qm::hand_review::enrich_page(stored.db, many); }, "Hand review previews require a page of at most 500 hands"},
        {[&] { qm::hand_review::enrich_initial_page(stored.db, many); },
         "Initial card previews require at most 500 source hands"},
        {[&] { qm::hand_review::enrich_initial_page(stored.db, unknown_subject, {}, {{"999", "Ann"}}); },
         "Initial card subjects require exact returned source identities"},
    };
    for (const auto& [call, message] : refusals) EXPECT_EQ(error_text(call), message);
}

TEST(HandReview, OnlyOneAsksForPreviewsAndNeverInTheHudScope) {
    // The text 1 and the number 1 both ask for previews; the text true and the boolean true are
    // errors, not a quiet no. In the hud scope the answer is false even when previews are asked
    // for.
    const std::vector<std::pair<json, std::string>> cases{
        {{{"include_review", "1"}}, "true"},
        {{{"include_review", 1}}, "true"},
        {{{"include_review", 1}, {"scope", "hud"}}, "false"},
        {json::object(), "false"},
        {{{"include_review", "true"}}, "Hand review previews require include_review=1"},
        {{{"include_review", true}}, "Hand review previews require include_review=1"},
    };
    for (const auto& [params, expected] : cases) {
        std::string answer;
        const std::string error = error_text([&] { answer = qm::hand_review::review_requested(params) ? "true" : "false"; });
        // A throwing call leaves answer empty, so one expected column can hold either the result
        // or the error message.
        EXPECT_EQ(answer.empty() ? error : answer, expected) << params.dump();
    }
}
