// Whole inputs that once broke the import-side validation: each goes through
// parse_text and validate_source_hand exactly as an import does, and must
// end in an exact status and first error instead of an escaped exception or
// a sanitizer report.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/hands/engine.hpp"
#include "quill_mark/hands/history_knowledge.hpp"
#include "quill_mark/hands/parser.hpp"

namespace {

using nlohmann::json;

std::string fixture(const char* name) {
    std::ifstream in(std::filesystem::path(QM_TEST_FIXTURES) / "stars" / name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string replaced_once(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at == std::string::npos) throw std::logic_error("fixture lacks '" + from + "'");
    return text.replace(at, from.size(), to);
}

const json& canonical_selection() {
    static const json selection = {
        {"schema_version", 1}, {"format", "canonical_json"}, {"format_version", 1}, {"room", nullptr}};
    return selection;
}

// "status: first error" of every hand the input yields, in order ("parse
// error: message" for a failed hand).
std::vector<std::string> outcomes(const std::string& input, bool canonical) {
    std::vector<std::string> out;
    qm::parser::ParseResults results;
    try {
        results = qm::parser::parse_text(input, "", canonical ? canonical_selection() : json());
    } catch (const qm::core::ValueError& error) {
        return {std::string("refused: ") + error.what()};
    }
    for (const auto& item : results) {
        std::optional<std::string_view> raw;
        if (const auto* record = std::get_if<qm::hand_archive::ArchiveRecord>(&item)) raw = record->raw_text();
        const json& hand = qm::parser::item_hand(item);
        if (qm::parser::is_parse_error(hand)) {
            out.push_back("parse error: " + hand["parse_error"].get<std::string>());
            continue;
        }
        if (const auto it = hand.find("_raw_text"); !raw && it != hand.end() && it->is_string()) {
            raw = it->get_ref<const std::string&>();
        }
        const auto checked = qm::history_knowledge::validate_source_hand(hand, raw);
        const auto& errors = checked.validation.errors;
        out.push_back(std::string(qm::engine::hand_status(checked.validation)) +
                      (errors.empty() ? "" : ": " + errors.front()));
    }
    return out;
}

struct Case {
    const char* name;
    std::string input;
    bool canonical;
    std::vector<std::string> expected;
};

TEST(SourceValidationInputs, EndInAnExactStatus) {
    const std::string stars = fixture("triple_draw_hand.txt");
    const std::vector<Case> cases = {
        {"the clean PokerStars hand", stars, false, {"complete"}},
        // The source comparison once wrote both hands as JSON text, which
        // refuses malformed UTF-8 with a non-value error.
        {"malformed UTF-8 in a PokerStars table name", replaced_once(stars, "Vega II", "Vega \xff\xff II"), false,
         {"complete"}},
        // A game name ending in "hold" and a cut-off character once read past
        // the header while the source was parsed.
        {"a cut-off character after 'hold' in a header",
         std::string("PokerStars Hand #2000000011Pta\":z 1, \"i011Pta\":z 1# \"hand : 1, \"hold\xff\xff\xff"), false,
         {"parse error: Unsupported or ambiguous draw variant: z 1, \"i011Pta\":z 1# \"hand : 1, \"hold\xff\xff\xff"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        EXPECT_NO_THROW(got = outcomes(c.input, c.canonical)) << c.name;
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

}  // namespace
