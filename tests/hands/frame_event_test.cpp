// A frame's event gives back exactly the recorded event, whether it is held
// as typed members or kept whole, and reads members as the replay does.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quill_mark/core/json.hpp"
#include "quill_mark/hands/engine.hpp"

namespace {

using nlohmann::json;
using qm::engine::EventKey;
using qm::engine::FrameEvent;

struct Case {
    const char* name;
    json event;
    bool typed;  // held as members rather than kept whole
};

TEST(FrameEvent, GivesBackTheRecordedEvent) {
    const std::vector<Case> cases{
        {"stars post", {{"actor", "Cy"}, {"amount", 20}, {"dead", false}, {"kind", "post"}, {"phase", 0},
                        {"post_type", "big blind"}, {"source_line", 6}, {"source_post_type", "small & big blinds"}},
         true},
        {"draw with cards", {{"actor", "Ann"}, {"discard_cards", {"9c"}}, {"draw_count", 1}, {"kind", "draw"},
                             {"cards", {"7c", "5d", "4h", "3s", "2d"}}},
         true},
        {"empty discards", {{"actor", "Ann"}, {"discard_cards", json::array()}, {"kind", "draw"}}, true},
        {"phase without actor", {{"actor", nullptr}, {"kind", "phase"}, {"phase", std::uint64_t{2}}}, true},
        {"long texts", {{"actor", std::string(40, 'x') + "\u00e9"}, {"kind", "fold"}, {"reason", "sitting_out"}},
         true},
        {"unknown member", {{"kind", "check"}, {"note", "x"}}, false},
        {"float", {{"amount", 2.5}, {"kind", "check"}}, false},
        {"unsigned beyond 63 bits", {{"amount", std::uint64_t{18446744073709551615u}}, {"kind", "fold"}}, false},
        {"nested", {{"kind", "fold"}, {"reason", {{"why", {1, 2}}}}}, false},
        {"cards spelled otherwise", {{"cards", {"7C", "5d"}}, {"kind", "show"}}, false},
        {"cards padded", {{"cards", {" 7c"}}, {"kind", "show"}}, false},
        {"six cards", {{"cards", {"7c", "5d", "4h", "3s", "2d", "Ah"}}, {"kind", "show"}}, false},
        {"texts in a list", {{"cards", {"7c", "x"}}, {"kind", "show"}}, false},
    };
    for (const auto& c : cases) {
        const FrameEvent event(c.event);
        EXPECT_FALSE(event.is_null()) << c.name;
        EXPECT_EQ(event.whole() == nullptr, c.typed) << c.name;
        EXPECT_EQ(qm::core::canonical_json(to_json(event)), qm::core::canonical_json(c.event)) << c.name;
        std::vector<std::string> recorded, given;
        for (const auto& [key, value] : c.event.items()) recorded.push_back(key);
        const auto given_json = to_json(event);
        for (const auto& [key, value] : given_json.items()) given.push_back(key);
        EXPECT_EQ(given, recorded) << c.name << ": members in their recorded order";
    }
    EXPECT_TRUE(to_json(FrameEvent()).is_null());
}

TEST(FrameEvent, ReadsMembersAsTheReplayDoes) {
    for (const json& extra : {json(nullptr), json(2.5)}) {
        json recorded = {{"actor", "Bob"}, {"draw_count", 2}, {"kind", "draw"}, {"phase", std::uint64_t{1}}};
        if (!extra.is_null()) recorded["note"] = extra;  // kept whole
        const FrameEvent event(recorded);
        EXPECT_EQ(event.text_of(EventKey::kind), "draw");
        EXPECT_EQ(event.text_of(EventKey::actor), "Bob");
        EXPECT_EQ(event.int_of(EventKey::draw_count), 2);
        EXPECT_EQ(event.int_of(EventKey::phase), 1);
        EXPECT_EQ(event.text_of(EventKey::draw_count), std::nullopt) << "an integer is no text";
        EXPECT_EQ(event.int_of(EventKey::kind), std::nullopt) << "a text is no integer";
        EXPECT_EQ(event.int_of(EventKey::amount), std::nullopt) << "absent";
    }
}

}  // namespace
