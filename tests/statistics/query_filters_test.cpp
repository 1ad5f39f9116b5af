/*
 * Checks how a request's JSON becomes a QueryFilters record. Accepted values are compared with the
 * normalised record; refused ones go through a helper that turns the thrown error into text, so
 * tables of input and exact message can cover both outcomes. Parsing takes an object, null or an
 * existing record, and parsing a record again must give an equal one. Situation filters are also
 * weighed against the player, the hero setting and the game family in the same request. The last
 * tests call the integer reader and the key filter directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/statistics/study_filters.hpp"
#include "statistics/situation_selectors.hpp"
#include "support/error_text.hpp"

namespace {

using nlohmann::json;
using qm::query_filters::QueryFilters;
using qm::testing::error_text;

// Returns the refusal text, or "(no error)" when parsing succeeds, so accepted inputs can sit in
// the same table as refused ones.
std::string parse_error(const json& values) {
    try {
        QueryFilters::parse(values);
    } catch (const qm::core::AnalyticsError& error) {
        return error.what();
    } catch (const std::exception& error) {
        // The prefix keeps an exception of another type from passing, even if its message happens
        // to be the expected one.
        return std::string("wrong kind: ") + error.what();
    }
    return "(no error)";
}

// Going through a vector gives a JSON array for whatever count is asked. The children are equal
// copies, so only their number can be at fault: 9 is one over the group limit of 8.
json repeated_children(size_t count) {
    return json(std::vector<json>(count, qm::testing::draw_atom(1)));
}

// A complete stakes record. The test below sends it as dumped text, so the filter has to parse
// JSON held inside a string.
const json STAKES = {{"schema_version", 1}, {"room", "PokerStars"}, {"betting", "limit"}, {"currency", "USD"},
                     {"unit_scale", 100},   {"small_blind", 5},      {"big_blind", 10},    {"small_bet", 10},
                     {"big_bet", 20},       {"ante_amount", nullptr}, {"ante_mode", "unknown"}};

// An empty object, null and a default record must all give the same result as a freshly built
// record.
TEST(QueryFilters, EmptyInputsGiveTheDefaultRecord) {
    const QueryFilters defaults;
    EXPECT_EQ(QueryFilters::parse(json::object()), defaults);
    EXPECT_EQ(QueryFilters::parse(json(nullptr)), defaults);
    EXPECT_EQ(QueryFilters::parse(defaults), defaults);
    // Paging and statistic keys may travel in the same request; they are accepted and leave no
    // trace in the record. A near miss such as "limits" is refused below.
    EXPECT_EQ(QueryFilters::parse(json{{"limit", 50}, {"offset", 0}, {"id", "vpip"}, {"stat", "pfr"}}), defaults);
    EXPECT_FALSE(defaults.unit_scale.has_value());
    EXPECT_FALSE(defaults.hero_only.has_value());
    EXPECT_TRUE(defaults.situation.is_null());
    EXPECT_EQ(defaults.min_hands, 0);
}

// Nearly every value arrives in an untidy but acceptable form: padded text, a number as text,
// upper-case "TRUE", stakes as a string.
TEST(QueryFilters, NormalisesEveryField) {
    const json request = {{"room", " PokerStars "},   {"player", " Ann"},        {"table_name", "Alpha "},
                          {"variant", "  deuce_triple "}, {"currency", " USD"},    {"position", "BTN "},
                          {"tag", " review "},        {"q", "  50% "},           {"family", "draw"},
                          {"betting", "limit"},       {"unit_scale", "100"},     {"min_hands", 3},
                          {"hero_only", "TRUE"},      {"date_from", "2024-03-01T12:00:00Z"},
                          {"date_to", "2024-03-01T12:00:00.250+00:00"}, {"stakes", STAKES.dump()},
                          {"game_kind", "cash"},      {"ruleset_id", " legacy.deuce_triple.v1 "}};
    const auto filters = QueryFilters::parse(request);
    // Room, player and table name keep their spaces exactly as sent, while variant, currency,
    // position, tag, q and ruleset_id are trimmed. Trimming the first three would change which
    // stored names they equal.
    EXPECT_EQ(filters.room, " PokerStars ");
    EXPECT_EQ(filters.player, " Ann");
    EXPECT_EQ(filters.table_name, "Alpha ");
    EXPECT_EQ(filters.variant, "deuce_triple");
    EXPECT_EQ(filters.currency, "USD");
    EXPECT_EQ(filters.position, "BTN");
    EXPECT_EQ(filters.tag, "review");
    EXPECT_EQ(filters.q, "50%");
    EXPECT_EQ(filters.ruleset_id, "legacy.deuce_triple.v1");
    EXPECT_EQ(filters.unit_scale, 100);
    EXPECT_EQ(filters.min_hands, 3);
    EXPECT_EQ(filters.hero_only, true);
    // Both spellings of UTC end as +00:00, and a fraction is widened to six digits: .250 becomes
    // .250000.
    EXPECT_EQ(filters.date_from, "2024-03-01T12:00:00+00:00");
    EXPECT_EQ(filters.date_to, "2024-03-01T12:00:00.250000+00:00");
    ASSERT_TRUE(filters.stakes.has_value());
    EXPECT_EQ(filters.stakes->big_blind, 10);
    EXPECT_EQ(filters.game_kind, "cash");
    // The record's own map parses to the same record.
    EXPECT_EQ(QueryFilters::parse(filters.to_json()), filters);
    EXPECT_EQ(QueryFilters::parse(filters), filters);
}

// Text is read without regard to case, and "1" and "0" count as booleans. Empty text and null
// leave the setting unset, which is not the same as false.
TEST(QueryFilters, HeroOnlyReadings) {
    struct Case {
        json value;
        std::optional<bool> expected;
    };
    for (const auto& c : std::vector<Case>{{"TRUE", true}, {"1", true}, {"0", false}, {"False", false},
                                           {true, true}, {false, false}, {"", std::nullopt},
                                           {nullptr, std::nullopt}}) {
        EXPECT_EQ(QueryFilters::parse(json{{"hero_only", c.value}}).hero_only, c.expected) << c.value;
    }
    // The number 1 is refused although the text "1" is accepted: only JSON booleans and the known
    // words pass.
    for (const json& bad : {json(1), json(0), json("yes"), json::array()}) {
        EXPECT_EQ(parse_error({{"hero_only", bad}}), "hero_only must be a boolean") << bad;
    }
}

// The full message is compared, so a change of wording, bounds or name order fails here.
TEST(QueryFilters, Refusals) {
    const std::string scale = "unit_scale must be an integer between 1 and 9223372036854775807";
    const std::string minimum = "min_hands must be an integer between 0 and 9223372036854775807";
    struct Case {
        json values;
        std::string message;
    };
    // Unknown names are listed in alphabetical order and without the known ones: zeta, alpha and
    // room give "alpha, zeta". A room of 161 characters is one over the limit. A date alone, a
    // time without a zone and a +01:00 offset each fail for lacking explicit UTC, while text that
    // is no date gets the other message.
    const std::vector<Case> cases = {
        {json::array(), "Filters must be an object"},
        {{{"limits", 5}}, "Unknown filters: limits"},
        {{{"zeta", 1}, {"alpha", 2}, {"room", "R"}}, "Unknown filters: alpha, zeta"},
        {{{"room", std::string(161, 'r')}}, "room must be a short string"},
        {{{"q", std::string(301, 'q')}}, "q must be a short string"},
        {{{"variant", 5}}, "variant must be a short string"},
        {{{"family", "stud"}}, "family must be draw or draw_community"},
        {{{"betting", "spread"}}, "betting must be limit, pot_limit or no_limit"},
        {{{"unit_scale", "0"}}, scale},
        {{{"unit_scale", true}}, scale},
        {{{"unit_scale", 1.5}}, scale},
        {{{"unit_scale", "-3"}}, scale},
        {{{"unit_scale", "99999999999999999999"}}, scale},
        {{{"min_hands", -1}}, minimum},
        {{{"date_from", "2024-03-01T12:00:00"}}, "date_from must include an explicit UTC timezone"},
        {{{"date_from", "2024-03-01T13:00:00+01:00"}}, "date_from must include an explicit UTC timezone"},
        {{{"date_to", "2024-03-01"}}, "date_to must include an explicit UTC timezone"},
        {{{"date_to", "yesterday"}}, "date_to must be an ISO 8601 UTC timestamp"},
        {{{"date_to", 20240301}}, "date_to must be an ISO 8601 UTC timestamp"},
        {{{"date_from", "2024-03-02T00:00:00Z"}, {"date_to", "2024-03-01T23:59:59Z"}},
         "date_from must not be after date_to"},
        {{{"game_kind", "ring"}}, "game_kind must be cash, tournament, unknown or empty"},
        {{{"tournament_id", "T1"}, {"game_kind", "cash"}}, "tournament_id requires game_kind=tournament"},
        {{{"stakes", "[]"}}, "Recorded stakes selector requires exactly its versioned identity and value fields"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.values), c.message) << c.values;
}

// Values right on a boundary must pass: the largest 64-bit integer, and a date range whose two
// ends are the same instant.
TEST(QueryFilters, EdgeValuesAccepted) {
    EXPECT_FALSE(QueryFilters::parse(json{{"unit_scale", ""}}).unit_scale.has_value());
    EXPECT_EQ(QueryFilters::parse(json{{"min_hands", "9223372036854775807"}}).min_hands, INT64_MAX);
    const auto same = QueryFilters::parse(json{{"date_from", "2024-03-01T12:00:00Z"}, {"date_to", "2024-03-01T12:00:00Z"}});
    EXPECT_EQ(same.date_from, same.date_to);
    // Length limits count characters, not bytes.
    EXPECT_EQ(QueryFilters::parse(json{{"room", std::string(80, 'a') + [] {
                                             // Each pair of bytes is one UTF-8 character, so 80
                                             // plain letters and 80 of these make 160 characters,
                                             // the most allowed, but 80 + 160 = 240 bytes.
                                             std::string wide;
                                             for (int i = 0; i < 80; ++i) wide += "\xc3\xa9";
                                             return wide;
                                         }()}})
                  .room.size(),
              240u);
}

TEST(QueryFilters, SituationsAreCanonicalAndCheckedAgainstTheFilters) {
    using namespace qm::testing;
    EXPECT_TRUE(QueryFilters::parse(json{{"situation", nullptr}}).situation.is_null());
    // The text "null" is parsed as JSON null, so no situation is set and hero_only is not switched
    // on.
    EXPECT_FALSE(QueryFilters::parse(json{{"situation", "null"}}).hero_only.has_value());

    const json bet = betting_atom("draw", 1, {"raise", "bet"});
    const QueryFilters hero = QueryFilters::parse(json{{"situation", bet.dump()}});
    // With no player chosen, a situation turns hero_only on by itself. An explicit false is
    // refused below, but a named player lifts the rule and leaves the setting as sent, or unset.
    EXPECT_EQ(hero.hero_only, true);
    EXPECT_EQ(hero.situation, qm::study_filters::parse_situation(bet));
    EXPECT_EQ(QueryFilters::parse(hero), hero);
    EXPECT_EQ(parse_error({{"situation", bet}, {"hero_only", "false"}}),
              "A situation without a selected player requires recorded hero perspective");
    const QueryFilters player = QueryFilters::parse(json{{"situation", bet}, {"player", "Ann"}, {"hero_only", false}});
    EXPECT_EQ(player.hero_only, false);
    EXPECT_EQ(QueryFilters::parse(json{{"situation", bet}, {"player", "Ann"}}).hero_only, std::nullopt);

    const json hybrid_bet = betting_atom("draw_community", 1, {"bet"});
    const json draw_sequence = situation_sequence("draw", {draw_atom(1), betting_atom("draw", 1, {"bet"})}, {"later"});
    // Each row pairs a situation with a selected family; an empty family selects none, so nothing
    // can conflict. Sequences are checked even inside a group or a difference, whereas a betting
    // atom inside a group is not. The last row needs its own check because an ordinary JSON parse
    // would quietly accept a repeated key.
    const struct {
        json situation;
        std::string family;
        std::string message;
    } cases[] = {
        {hybrid_bet, "draw", "Betting situation family conflicts with the selected family"},
        {ordered_atom("draw", 1, 1, {"bet"}), "draw_community", "Betting situation family conflicts with the selected family"},
        {situation_group("any", {draw_atom(2), draw_sequence}), "draw_community",
         "Sequence situation family conflicts with the selected family"},
        {situation_difference(nullptr, opponent_draw_atom("draw_community", 1, 1, {"bet"})), "draw",
         "Sequence situation family conflicts with the selected family"},
        // A group declares no betting family of its own; draw atoms none at all.
        {situation_group("any", {draw_atom(2), hybrid_bet}), "draw", "(no error)"},
        {draw_atom(1), "draw_community", "(no error)"},
        {hybrid_bet, "draw_community", "(no error)"},
        {draw_sequence, "", "(no error)"},
        {situation_group("all", repeated_children(9)), "", "Situation group children must contain 2 through 8 selectors"},
        {json("{\"mode\":1,\"mode\":2}"), "", "Invalid situation JSON: Situation JSON contains a duplicate key: mode"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_error({{"situation", c.situation}, {"family", c.family}}), c.message) << c.situation;
    }
}

// Digits as text are read, but a leading space is refused. Without explicit bounds the range is 0
// to the signed 64-bit maximum, so 18446744073709551615 must be refused rather than wrap to -1.
TEST(QueryFilters, IntegerReaderBounds) {
    using qm::query_filters::integer;
    EXPECT_EQ(integer(json("7"), "version", 1, 9007199254740991), 7);
    EXPECT_EQ(error_text([] { integer(json(0), "version", 1, 9007199254740991); }),
              "version must be an integer between 1 and 9007199254740991");
    EXPECT_EQ(error_text([] { integer(json(" 7"), "version", 1, 10); }), "version must be an integer between 1 and 10");
    EXPECT_EQ(error_text([] { integer(json(18446744073709551615ull), "n"); }),
              "n must be an integer between 0 and 9223372036854775807");
}

TEST(QueryFilters, FilterSubsetKeepsOnlyFilterKeys) {
    const json request = {{"room", "R"}, {"limit", 5}, {"status", "complete"}, {"stakes", nullptr}};
    // A present key is kept even when its value is null. The extra parentheses are needed because
    // the macro would otherwise split the braces at their commas.
    EXPECT_EQ(qm::query_filters::filter_subset(request), (json{{"room", "R"}, {"stakes", nullptr}}));
}

}  // namespace
