/*
 * Holds the rule profiles as constant data and serves them by id, as references, yes/no answers or
 * JSON. The lookups funnel into one linear search of the table, and a miss ends in one shared
 * error that quotes the value given. Returned references point into the table itself, so they stay
 * valid for the whole program and can be compared by address. Whether replay supports an id is
 * answered from a separate list, not from the table, so the two must be kept in step by hand.
 */
#include "quill_mark/hands/hybrid_rules.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/text.hpp"

namespace qm::hybrid_rules {

namespace {

// A macro because adjacent string literals join at compile time, which the header's string_view
// base address cannot do. The base is therefore repeated here and must change together with BARGE.
#define QM_BARGE_PAGE(page) "https://www.barge.org/rulebook/" page

// The profiles store spans over this array and the ones below, not copies, so the arrays need
// static storage. Their element order is the order shown in the JSON lists.
constexpr std::string_view LIMIT_ONLY[] = {"limit"};
constexpr std::string_view LIMIT_POT[] = {"limit", "pot_limit"};
constexpr std::string_view ALL_STRUCTURES[] = {"limit", "pot_limit", "no_limit"};

constexpr std::string_view URLS_DRAMAHA[] = {QM_BARGE_PAGE("dramaha.html")};
constexpr std::string_view URLS_SWC[] = {SWC};
constexpr std::string_view URLS_SWC_LOWBALL[] = {SWC, LOWBALL_SCALES};
constexpr std::string_view URLS_WSOP[] = {WSOP_2026};
constexpr std::string_view URLS_WSOP_LOWBALL[] = {WSOP_2026, LOWBALL_SCALES};
constexpr std::string_view URLS_DRAMADUGI[] = {QM_BARGE_PAGE("dramadugi.html"), LOWBALL_SCALES};
constexpr std::string_view URLS_DRAMAHA_49[] = {QM_BARGE_PAGE("dramaha-49.html")};
constexpr std::string_view URLS_DRAMAHA_21[] = {QM_BARGE_PAGE("dramaha-21.html")};
constexpr std::string_view URLS_TRIPLE[] = {QM_BARGE_PAGE("triple-draw-dramaha.html")};

#undef QM_BARGE_PAGE

// The escape is an en dash, which takes three bytes in UTF-8, so the view is longer than its
// visible characters.
constexpr std::string_view WSOP_EDITION = "2026 live-action rules, pages 16\u201317";

}  // namespace

// Constant initialisation makes the table ready before any dynamic initialiser runs, so other
// static objects may use it. Designated initialisers must follow the field order of HybridRule,
// and omitted fields take its defaults, such as application_revision 1. Ids must be unique because
// the search stops at the first match; variants need not be, and "drawmaha_high" occurs in three
// profiles. Adding a profile also means raising SIZE.
constinit const HybridRuleTable HYBRID_RULES{std::array<HybridRule, HybridRuleTable::SIZE>{{
    {.id = "drawmaha_high.barge.qm1", .variant = "drawmaha_high", .name = "Dramaha high (BARGE)",
     .draw_ranking = "high", .source_name = "BARGE", .source_urls = URLS_DRAMAHA, .draw_rounds = 1,
     .max_draw = 5, .draw_timing = BEFORE_TURN, .betting_structures = LIMIT_ONLY},
    {.id = "drawmaha_high.swc.qm1", .variant = "drawmaha_high", .name = "Drawmaha high (SwC rules)",
     .draw_ranking = "high", .source_name = "SwC Poker", .source_urls = URLS_SWC, .draw_rounds = 1,
     .max_draw = 5, .draw_timing = BEFORE_TURN, .betting_structures = ALL_STRUCTURES},
    {.id = "drawmaha_deuce.swc.qm1", .variant = "drawmaha_deuce", .name = "Drawmaha 2\u20137 (SwC rules)",
     .draw_ranking = "deuce", .source_name = "SwC Poker", .source_urls = URLS_SWC_LOWBALL, .draw_rounds = 1,
     .max_draw = 5, .draw_timing = BEFORE_TURN, .betting_structures = ALL_STRUCTURES},
    {.id = "drawmaha_ace_five.wsop2026.qm1", .variant = "drawmaha_ace_five",
     .name = "Drawmaha A\u20135 (WSOP 2026 rules)", .draw_ranking = "ace_five", .source_name = "WSOP",
     .source_urls = URLS_WSOP_LOWBALL, .draw_rounds = 1, .max_draw = 3, .draw_timing = TURN_BEFORE_REPLACEMENT,
     .betting_structures = ALL_STRUCTURES, .source_edition = WSOP_EDITION},
    {.id = "drawmadugi.barge.qm1", .variant = "drawmaha_badugi", .name = "Dramadugi (BARGE)",
     .draw_ranking = "badugi", .source_name = "BARGE", .source_urls = URLS_DRAMADUGI, .draw_rounds = 1,
     .max_draw = 3, .draw_timing = BEFORE_TURN, .betting_structures = LIMIT_POT},
    {.id = "drawmaha_49.barge.qm1", .variant = "drawmaha_49", .name = "Dramaha 49 (BARGE)",
     .draw_ranking = "points49", .source_name = "BARGE", .source_urls = URLS_DRAMAHA_49, .draw_rounds = 1,
     .max_draw = 3, .draw_timing = BEFORE_TURN, .betting_structures = LIMIT_ONLY},
    {.id = "drawmaha_21.barge.qm1", .variant = "drawmaha_21", .name = "Dramaha 21 (BARGE)",
     .draw_ranking = "points21", .source_name = "BARGE", .source_urls = URLS_DRAMAHA_21, .draw_rounds = 1,
     .max_draw = 3, .draw_timing = BEFORE_TURN, .betting_structures = LIMIT_ONLY},
    {.id = "sviten_high.swc.qm1", .variant = "sviten_high", .name = "Sviten Special (SwC rules)",
     .draw_ranking = "high", .source_name = "SwC Poker", .source_urls = URLS_SWC, .draw_rounds = 1,
     .max_draw = 5, .draw_timing = BEFORE_TURN, .one_open = true,
     .one_open_policy = "single_card_public_offer_accept_or_reject_for_one_forced_private_replacement",
     .betting_structures = ALL_STRUCTURES},
    {.id = "drawmaha_high.wsop2026.qm1", .variant = "drawmaha_high", .name = "Drawmaha high (WSOP 2026 rules)",
     .draw_ranking = "high", .source_name = "WSOP", .source_urls = URLS_WSOP, .draw_rounds = 1, .max_draw = 3,
     .draw_timing = TURN_BEFORE_REPLACEMENT, .betting_structures = ALL_STRUCTURES,
     .source_edition = WSOP_EDITION},
    {.id = "drawmaha_high.barge_triple.qm1", .variant = "drawmaha_high_triple",
     .name = "Triple-draw Dramaha (BARGE)", .draw_ranking = "high", .source_name = "BARGE",
     .source_urls = URLS_TRIPLE, .draw_rounds = 3, .max_draw = 5, .draw_timing = EACH_STREET_BEFORE_BETTING,
     .betting_structures = LIMIT_ONLY},
}}};

// Currently the same ids in the same order as the table. A profile added only to the table can be
// looked up but is not reported as supported.
constinit const std::array<std::string_view, 10> SUPPORTED_HYBRID_RULE_IDS = {
    "drawmaha_high.barge.qm1",        "drawmaha_high.swc.qm1", "drawmaha_deuce.swc.qm1",
    "drawmaha_ace_five.wsop2026.qm1", "drawmadugi.barge.qm1",  "drawmaha_49.barge.qm1",
    "drawmaha_21.barge.qm1",          "sviten_high.swc.qm1",   "drawmaha_high.wsop2026.qm1",
    "drawmaha_high.barge_triple.qm1",
};

std::string_view HybridRule::variant_display_name() const {
    // "Dramaha 49 (BARGE)" gives "Dramaha 49"; a name without " (" is returned whole. The result
    // is a view into the name, so nothing is allocated.
    const size_t cut = name.find(" (");
    return cut == std::string_view::npos ? name : name.substr(0, cut);
}

// The comparison is exact, including case. The pointer refers to the table's own element and must
// not be freed.
const HybridRule* HybridRuleTable::find(std::string_view id) const {
    for (const HybridRule& rule : rules_) {
        if (rule.id == id) return &rule;
    }
    return nullptr;
}

// Consults only the list of supported ids, so a true answer does not by itself prove that the
// table has the profile.
bool is_supported_hybrid_rule(std::string_view id) {
    return std::find(SUPPORTED_HYBRID_RULE_IDS.begin(), SUPPORTED_HYBRID_RULE_IDS.end(), id) !=
           SUPPORTED_HYBRID_RULE_IDS.end();
}

namespace {

// Takes JSON so that unknown text and values of another type are quoted by the same code. Being
// noreturn, it lets the lookups end without a return statement.
[[noreturn]] void unknown_rule(const nlohmann::json& value) {
    throw core::ValueError("Unknown hybrid rule profile: " + core::quote_value(value));
}

// Starting from an explicit array makes an empty list come out as [] and not as null.
nlohmann::json text_list(std::span<const std::string_view> items) {
    nlohmann::json out = nlohmann::json::array();
    for (std::string_view item : items) out.push_back(std::string(item));
    return out;
}

// Both branches are wrapped as JSON because the conditional operator needs a common type.
nlohmann::json optional_text(const std::optional<std::string_view>& value) {
    return value ? nlohmann::json(std::string(*value)) : nlohmann::json(nullptr);
}

}  // namespace

const HybridRule& get_hybrid_rule(std::string_view rule_id) {
    if (const HybridRule* rule = HYBRID_RULES.find(rule_id)) return *rule;
    unknown_rule(std::string(rule_id));
}

// Without this overload and the std::string one, such arguments would convert equally well to
// string_view and to JSON, and the call would be ambiguous. The pointer must not be null, since
// string_view measures its length.
const HybridRule& get_hybrid_rule(const char* rule_id) { return get_hybrid_rule(std::string_view(rule_id)); }

const HybridRule& get_hybrid_rule(const std::string& rule_id) { return get_hybrid_rule(std::string_view(rule_id)); }

// The type test must come first, because get_ref throws the JSON library's own exception on a
// value that is not a string. The text is viewed without a copy and is needed only during the
// call, as the result refers to the table.
const HybridRule& get_hybrid_rule(const nlohmann::json& rule_id) {
    if (!rule_id.is_string()) unknown_rule(rule_id);
    return get_hybrid_rule(std::string_view(rule_id.get_ref<const std::string&>()));
}

// The braces become an object only because each entry is a pair that starts with a string; one
// entry of another shape would turn the whole result into an array. Plain nlohmann::json sorts its
// keys, so the order written here does not reach the output.
nlohmann::json to_json(const HybridRule& rule) {
    return {
        {"id", rule.id},
        {"variant", rule.variant},
        {"name", rule.name},
        {"draw_ranking", rule.draw_ranking},
        {"source_name", rule.source_name},
        {"source_urls", text_list(rule.source_urls)},
        {"draw_rounds", rule.draw_rounds},
        {"max_draw", rule.max_draw},
        {"draw_timing", rule.draw_timing},
        {"one_open", rule.one_open},
        {"one_open_policy", optional_text(rule.one_open_policy)},
        {"betting_structures", text_list(rule.betting_structures)},
        {"source_edition", optional_text(rule.source_edition)},
        {"application_revision", rule.application_revision},
        {"family", rule.family},
        {"deck", rule.deck},
        {"hole_cards", rule.hole_cards},
        {"board_cards", rule.board_cards},
        {"board_count", rule.board_count},
        {"omaha_hole_cards", rule.omaha_hole_cards},
        {"omaha_board_cards", rule.omaha_board_cards},
        {"low_qualifier", rule.low_qualifier ? nlohmann::json(*rule.low_qualifier) : nlohmann::json(nullptr)},
        {"source_reviewed_on", rule.source_reviewed_on},
        {"integration_status", rule.integration_status},
    };
}

// Built afresh on each call, so a caller may change the result without touching the table.
nlohmann::json hybrid_rule_list() {
    nlohmann::json out = nlohmann::json::array();
    for (const HybridRule& rule : HYBRID_RULES) out.push_back(to_json(rule));
    return out;
}

}  // namespace qm::hybrid_rules
