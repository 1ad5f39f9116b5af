// Golden digests of everything a replay produces: the canonical JSON of each
// validation and its stored text, over real histories, a generated file of
// every draw game, odd canonical hands (members the replay never reads,
// numbers and cards in unusual spellings, refused events) and schema-2
// hands. Any change to a frame, a snapshot, an event copy or the stored
// layout changes a digest.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/stars_generator.hpp"
#include "hands/hybrid_hands.hpp"
#include "hands/replay_hands.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/hands/engine.hpp"
#include "quill_mark/hands/history_knowledge.hpp"
#include "quill_mark/hands/parser.hpp"
#include "quill_mark/storage/schema/validation_storage.hpp"
#include "support/shared_fixture.hpp"

namespace {

using nlohmann::json;

// Both texts of every validation, one line each, hashed per kind.
class ValidationDigests {
public:
    // Each text ends with a line feed, which keeps neighbouring validations apart in the joined
    // string. The digest covers that whole string, so it depends on the order of the calls as well
    // as on their content.
    void add(const qm::engine::HandValidation& validation) {
        canonical_ += qm::core::canonical_json(qm::engine::to_json(validation));
        canonical_ += '\n';
        stored_ += qm::validation_storage::dumps_replay_text(validation);
        stored_ += '\n';
        ++count_;
    }
    std::string canonical() const { return qm::core::sha256_hex(canonical_); }
    std::string stored() const { return qm::core::sha256_hex(stored_); }
    size_t count() const { return count_; }

private:
    std::string canonical_;
    std::string stored_;
    size_t count_ = 0;
};

// Every hand of a PokerStars text, validated from its source as an import does.
void add_source_hands(ValidationDigests& digests, const std::string& text, const std::string& filename) {
    // Parse errors are skipped without a failure, so the callers check count() to notice a hand
    // that stopped parsing. item_hand throws on an unsupported native record, which would end the
    // test.
    for (const auto& item : qm::parser::parse_text(text, filename)) {
        const json& hand = qm::parser::item_hand(item);
        if (qm::parser::is_parse_error(hand)) continue;
        // This is a reference into the hand's own string and not a copy, so it is valid only while
        // hand is.
        const std::string& raw = hand["_raw_text"].get_ref<const std::string&>();
        digests.add(qm::history_knowledge::validate_parsed_source_hand(hand, raw, hand).validation);
    }
}

TEST(ReplayDigests, RealHistories) {
    const std::filesystem::path folder = std::filesystem::path(QM_SHARED_FIXTURES) / "pokerstars-draw";
    if (!std::filesystem::exists(folder)) GTEST_SKIP() << ::qm::testing::SHARED_FIXTURES_ABSENT;
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() == ".txt") files.push_back(entry.path().filename().string());
    }
    // A directory is listed in no fixed order, and the digests depend on the order of the hands.
    std::sort(files.begin(), files.end());
    // A missing or added history file stops the test here with a plain count, before it can show
    // up as an unexplained digest mismatch.
    ASSERT_EQ(files.size(), 5u);
    ValidationDigests digests;
    for (const auto& file : files) {
        add_source_hands(digests, *qm::testing::read_shared_fixture("pokerstars-draw/" + file), file);
    }
    EXPECT_EQ(digests.count(), 52u);
    EXPECT_EQ(digests.canonical(), "e4933a77a0bb6761f6a2319fbcaae5e5907113603b3f0be1f9087c70c270dcdc");
    EXPECT_EQ(digests.stored(), "cb3f1ada89f8909227dfadc5f5af35d93c6cc9d6fec32646e5fc521ea0b97b6b");
}

TEST(ReplayDigests, GeneratedHandsOfEveryGame) {
    std::string text;
    // The fixed seed makes the generated text repeatable. The writer draws from this one generator
    // for the whole run, so an extra or missing draw in one hand can change the hands after it.
    std::mt19937 random(7);
    stars_bench::Writer writer(random);
    for (int i = 0; i < 210; ++i) {
        // The index runs through the GAMES table and wraps round. The numbers step by 13 from
        // 61000000000, up to 61000002717 for the last hand, beyond what 32 bits hold.
        writer.hand(text, 61000000000 + i * 13, stars_bench::GAMES[static_cast<size_t>(i) % stars_bench::GAMES.size()],
                    i);
    }
    ValidationDigests digests;
    add_source_hands(digests, text, "generated.txt");
    // A count of 210 shows that no generated hand was dropped as a parse error.
    EXPECT_EQ(digests.count(), 210u);
    EXPECT_EQ(digests.canonical(), "7a23d24666f026fd26c3fed09d882d283acdcf26df9d8a4de37f1feb3792b15f");
    EXPECT_EQ(digests.stored(), "d4b92f015fd80b82743aae580a2725537ad7f1db0cc1ea2552edb647904c7b48");
}

// Canonical hands whose events carry what a compact frame must still give
// back exactly: members the replay never reads, numbers held unsigned or as
// floats, nested values, card texts in source spelling, long names, and
// events the replay refuses.
std::vector<json> odd_hands() {
    using namespace replay_hands;
    std::vector<json> hands;
    // Each edit starts from a fresh showdown_hand, so changes never add up. The edits address
    // events by position: 0 and 1 are the blinds, 2 Ann's deal, 3 her call, 4 Bob's call, 5 Cy's
    // check, 6 the first phase, 9 Ann's draw and 13 Bob's fold. Inserting an event into that hand
    // would shift them all.
    auto edited = [&](auto edit) {
        json hand = showdown_hand();
        edit(hand);
        hands.push_back(std::move(hand));
    };
    // The return type is spelled out because a plain lambda would return a copy, and the edits
    // would be lost.
    auto events_of = [](json& hand) -> json& { return hand["events"]; };
    hands.push_back(showdown_hand());
    edited([&](json& h) { events_of(h)[3]["note"] = {{"ratio", 0.1}, {"list", {1, -2, nullptr, true}}}; });
    edited([&](json& h) { events_of(h)[4]["amount"] = json(std::uint64_t{20}); });
    edited([&](json& h) { events_of(h)[5]["amount"] = 2.5; });  // a check never reads its amount
    // This is the largest unsigned 64-bit value, which no signed 64-bit integer can hold.
    edited([&](json& h) { events_of(h)[5]["amount"] = json(std::uint64_t{18446744073709551615u}); });
    edited([&](json& h) { events_of(h)[2]["cards"] = {"7C", "5d", "4h", "3s", "9c"}; });
    edited([&](json& h) { events_of(h)[2]["cards"] = {"7c", "5d", "4h", "3s", "9c", "Ah"}; });
    edited([&](json& h) { events_of(h)[9]["cards"] = {" 7c", "5d", "4h", "3s", "2d"}; });
    edited([&](json& h) { events_of(h)[9]["discard_cards"] = {"9C"}; });
    edited([&](json& h) { events_of(h)[6]["actor"] = nullptr; });  // a phase names no actor
    // The same value as before, but held as an unsigned number instead of a signed one.
    edited([&](json& h) { events_of(h)[6]["phase"] = json(std::uint64_t{1}); });
    edited([&](json& h) { events_of(h)[13]["reason"] = {{"why", "tired"}}; });
    edited([&](json& h) { events_of(h)[0]["dead"] = false; });
    edited([&](json& h) { events_of(h)[0]["post_type"] = 7; });
    edited([&](json& h) { events_of(h)[0]["source_post_type"] = "small & big blinds, both of them"; });
    edited([&](json& h) { events_of(h)[1]["text"] = "Cy: posts big blind $0.20 \u00e9\U0001F0A1"; });
    // Bob has posted 10 against a big blind of 20, so he owes 10 and 7 falls short.
    edited([&](json& h) { events_of(h)[4]["amount"] = 7; });  // refused
    edited([&](json& h) { events_of(h)[4]["kind"] = "wink"; });
    edited([&](json& h) { events_of(h)[4] = "call"; });
    edited([&](json& h) { events_of(h)[6]["automatic"] = true; });
    edited([&](json& h) { events_of(h)[9]["cards"] = {"7c", "7c", "4h", "3s", "2d"}; });
    edited([&](json& h) { h["complete"] = false; });
    edited([&](json& h) {
        const std::string long_name = "A name well beyond sixteen bytes \u00e9";
        h["players"][0]["name"] = long_name;
        h["hero"] = long_name;
        // The name has to change in the players, the hero and every event together, or the events
        // would name someone who is not seated. Phase events have no actor, so value() supplies
        // null for them.
        for (auto& e : events_of(h)) {
            if (e.value("actor", json()) == "Ann") e["actor"] = long_name;
        }
    });
    edited([&](json& h) {
        h["terminal_observations"] = {
            {"schema_version", 1},
            {"basis", "canonical_terminal"},
            {"observations", {{{"kind", "mucked"}, {"actor", "Bob"}, {"cards", {"Kc", "Kd", "Qs", "Jh", "Td"}},
                               {"source_line", 40}}}}};
    });
    // An array is not a hand at all, yet validate_hand must still return a validation for it,
    // which is the last of the 25 counted below.
    hands.push_back(json::array());
    return hands;
}

TEST(ReplayDigests, OddCanonicalHands) {
    ValidationDigests digests;
    for (const json& hand : odd_hands()) digests.add(qm::engine::validate_hand(hand));
    EXPECT_EQ(digests.count(), 25u);
    EXPECT_EQ(digests.canonical(), "cb6ec4e81cb0821b957cd9d81e9a5461623432a0c1bb16ac52b207f1ef7843a3");
    EXPECT_EQ(digests.stored(), "ca9c5d9b575401d49ba4734a4447dcd5c2ab94a2e6bd067f64a8080336078dec");
}

TEST(ReplayDigests, SchemaTwoHands) {
    using hybrid_hands::Hand;
    std::vector<json> hands;
    {
        Hand h("drawmaha_high.barge.qm1");
        h.opening().board(1, {"As", "Kd", "7c"}).pay("bet", 1, "Bob", 99).pay("call", 1, "Ann", 99).round_end(1);
        // The listed cards and the final count of a replace add up to the declared number: Bob
        // declares 2 and receives no named card and 2 unnamed ones. Ann declares 0 and has no
        // replace.
        h.declare(1, "Bob", 2).declare(1, "Ann", 0).replace(1, "Bob", json::array(), 2).draw_end(1);
        h.board(2, {"2h"}).checks(2).board(3, {"9s"}).checks(3);
        // The 202 collected is the two payments of 99 plus 4, the same 4 that the next hand
        // collects after nothing but checks.
        h.show(3, "Ann", {"Ah", "Ac", "Kh", "Qs", "Js"}).collect(3, "Ann", 202);
        hands.push_back(h.hand);
    }
    {
        Hand h("drawmaha_high.barge_triple.qm1");
        h.act("deal", 0, "Ann", {{"reason", "initial"}, {"cards", {"Ah", "Ac", "Kh", "Qs", "Js"}}, {"unknown_count", 0}});
        h.opening().board(1, {"As", "Kd", "7c"});
        h.declare(1, "Bob", 2, 1).declare(1, "Ann", 0, 1).replace(1, "Bob", json::array(), 2, 1).draw_end(1, 1);
        // Here the exchanged cards are named: Bob declares 1 with 3d and receives 4d, so the
        // unnamed count in his replace is 0.
        h.checks(1).board(2, {"2h"}).declare(2, "Bob", 1, 2, {"3d"}).declare(2, "Ann", 0, 2);
        h.replace(2, "Bob", {"4d"}, 0, 2).draw_end(2, 2).checks(2).board(3, {"9s"});
        h.declare(3, "Bob", 0, 3).declare(3, "Ann", 0, 3).draw_end(3, 3).checks(3).collect(3, "Ann", 4);
        hands.push_back(h.hand);
    }
    {
        // This hand stops after an opening bet, so an unfinished replay is part of the digest too.
        Hand h("sviten_high.swc.qm1");
        h.opening().pay("bet", 1, "Bob", 3);
        hands.push_back(h.hand);
    }
    ValidationDigests digests;
    for (const json& hand : hands) {
        const auto validation = qm::engine::validate_hand(hand);
        // Without this check, a hand that fell back to the ordinary replay would show up only as a
        // changed digest.
        ASSERT_TRUE(validation.hybrid);
        digests.add(validation);
    }
    EXPECT_EQ(digests.canonical(), "7aac58ba83b6a7be34f8e5d2f7dc9773a844a10a3ff42fed732f00d11620cb33");
    EXPECT_EQ(digests.stored(), "5bce6c7b2f14cc5ae1d5fe68a065c87cf0c940c679b5ea903e72d0a13636bc13");
}

}  // namespace
