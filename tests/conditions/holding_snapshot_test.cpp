/*
 * Runs sample texts through three readers, the strict JSON parser, the flat document reader and
 * the in-place snapshot reader, and requires them to agree. The strict parser sets the standard:
 * its verdict decides what the flat reader must answer, and its tree, read into a snapshot, gives
 * the fields the in-place reading must reproduce. A second part builds deeply nested texts to find
 * the exact depth at which the in-place reader stops accepting.
 */
#include "quill_mark/conditions/holding_snapshot.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quill_mark/conditions/flat_json.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"

using nlohmann::json;

// The in-place reading of a context text accepts exactly what the system's
// strict reader accepts, and reads the same three members from it.
TEST(HoldingSnapshot, TextReadingAgreesWithTheStrictReader) {
    const std::vector<std::string> texts = {
        R"({"cards":["Kh","2d"],"unknown_count":3,"pending_replacements":0})",
        R"( { "cards" : [ "Kh" ] , "unknown_count" : 4 , "x" : [ {"a":[1,2.5e3,-0,true,null]} ] } )",
        R"({"cards":[],"unknown_count":5,"note":"caf\u00e9 \ud83d\ude00 \"q\" \\ \/ \b\f\n\r\t","n":"é"})",
        R"({"cards":["K\u0068"],"unknown_count":4})",
        R"({"c\u0061rds":["Kh"],"unknown_count":4})",
        R"({"cards":["Kh"],"unknown_count":4,"a":{"b":1,"b":2}})",
        R"({"cards":["Kh"],"cards":["Kh"]})",
        R"({"cards":["Kh"],"unknown_count":4,"a":{"b":1},"b":{"b":1}})",
        R"({"cards":["Kh"],"unknown_count":18446744073709551616})",
        R"({"cards":["Kh"],"unknown_count":4,"big":-9223372036854775809})",
        R"({"cards":["Kh"],"unknown_count":4,"big":1e400})",
        R"({"cards":["Kh"],"unknown_count":4,"small":1e-400})",
        R"({"cards":["Kh"],"unknown_count":4.0})",
        R"({"cards":["Kh"],"unknown_count":-1})",
        R"({"cards":["Kh"],"unknown_count":true})",
        R"({"cards":["Kh",["2d"]],"unknown_count":3})",
        R"({"cards":["Kh",{"a":1}],"unknown_count":3})",
        R"({"cards":"Kh","unknown_count":4})",
        R"({"cards":["Kh"],"unknown_count":4,"bad":"\ud800"})",
        R"({"cards":["Kh"],"unknown_count":4,"bad":"\x"})",
        R"({"cards":["Kh"],"unknown_count":4,"bad":01})",
        R"({"cards":["Kh"],"unknown_count":4,"bad":NaN})",
        R"({"cards":["Kh"],"unknown_count":4,} )",
        R"({"cards":["Kh"],"unknown_count":4} x)",
        "{\"cards\":[\"Kh\"],\"bad\":\"\xff\"}",
        "{\"cards\":[\"Kh\"],\"bad\":\"a\tb\"}",
        "\xEF\xBB\xBF{\"cards\":[]}",
        R"([{"cards":["Kh"]}])",
        R"("text")",
        "",
    };
    for (const std::string& text : texts) {
        // Stays null when the parser throws, so it is read further down only if the text was
        // accepted.
        json strict;
        bool accepted = true;
        try {
            strict = qm::core::parse_strict_json(text);
        } catch (const qm::core::ValueError&) {
            accepted = false;
        }
        // The flat reader shares the lexer and accepts exactly the same texts.
        qm::flat_json::Document flat;
        EXPECT_EQ(flat.parse(text), accepted) << text;
        const auto scanned = qm::holding_snapshot::read_text(text, 1 << 20);
        // A refused text is compared with a default Snapshot, so read_text must not leave cards or
        // counts gathered before it met the error.
        const auto from_tree = accepted ? qm::holding_snapshot::read(strict, 1 << 20) : qm::holding_snapshot::Snapshot{};
        EXPECT_EQ(scanned.valid, from_tree.valid) << text;
        EXPECT_EQ(scanned.has_cards, from_tree.has_cards) << text;
        EXPECT_EQ(scanned.has_unknown, from_tree.has_unknown) << text;
        EXPECT_EQ(scanned.card_count, from_tree.card_count) << text;
        EXPECT_EQ(scanned.card_mask(), from_tree.card_mask()) << text;
        EXPECT_EQ(scanned.unknown_count, from_tree.unknown_count) << text;
    }
    // Nesting is bounded as the strict reader bounds it.
    const auto nested = [](int depth) {
        // The enclosing object is a level too: depth 999 makes 1000 levels, which pass, and depth
        // 1000 makes 1001, which do not.
        return "{\"cards\":[],\"unknown_count\":5,\"x\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    EXPECT_TRUE(qm::holding_snapshot::read_text(nested(999), 1 << 20).valid);
    EXPECT_FALSE(qm::holding_snapshot::read_text(nested(1000), 1 << 20).valid);
}
