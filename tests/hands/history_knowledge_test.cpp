/*
 * Checks how the cards of players who mucked at showdown get from a PokerStars summary, or from a
 * hand's own declaration, into the replayed hand. Text is parsed into a JSON hand, the resolver
 * reads the text again for evidence and compares it with that hand, the normaliser enforces the
 * evidence format, and the replay appends one closing frame with the cards. Failures at each stage
 * are pinned by their exact message and by what survives them. The tests share one small showdown
 * text and two builders for evidence JSON, and refusals are made by editing a single line or
 * member of a good input.
 */
#include <gtest/gtest.h>

#include "hands/error_of.hpp"
#include "hands/replay_hands.hpp"
#include "quill_mark/core/text.hpp"
#include "quill_mark/hands/history_knowledge.hpp"
#include "quill_mark/hands/parser.hpp"
#include "quill_mark/hands/parser_stars.hpp"
#include "hands/validation_text.hpp"
#include "support/shared_fixture.hpp"

using namespace replay_hands;
using namespace qm::history_knowledge;
using qm::engine::hand_status;
using qm::testing::error_of;
using Texts = std::vector<std::string>;

namespace {

// The canonical hands (or parse-error records) of a PokerStars file.
std::vector<json> parsed_hands(const std::string& text) {
    std::vector<json> hands;
    for (const auto& item : qm::parser::parse_text(text)) hands.push_back(std::get<json>(item));
    return hands;
}

}  // namespace

TEST(RealHistories, EveryCompleteHandReplaysComplete) {
    const std::vector<std::pair<std::string, size_t>> files{
        {"5-Carddraw-USD-0.10-0.20-200911.txt", 30},
        {"5-Carddraw-FL-USD-0.10-0.20-201106.sidepot.txt", 1},
        {"3-Draw-Limit-USD-0.10-0.20-200911.txt", 17},
        {"Badugi-USD-0.25-0.50-201009.txt", 4},
    };
    // Summed over all four files, so a reader that quietly stops recognising some summary lines
    // fails the total even though each hand still replays as complete.
    size_t mucked = 0;
    for (const auto& [file, count] : files) {
        const auto text = qm::testing::read_shared_fixture("pokerstars-draw/" + file);
        // A missing file ends the whole test here, so the total of 27 is not compared with a
        // partial sum.
        if (!text) GTEST_SKIP() << ::qm::testing::SHARED_FIXTURES_ABSENT;
        const auto hands = parsed_hands(*text);
        ASSERT_EQ(hands.size(), count) << file;
        for (const auto& hand : hands) {
            // Without this assertion a parse-error record would go on to the lookups below, which
            // expect the members of a real hand.
            ASSERT_FALSE(qm::parser::is_parse_error(hand)) << file << ": " << hand["parse_error"];
            const auto result = validate_source_hand(hand, hand["_raw_text"].get<std::string>());
            // The message is evaluated only when the assertion fails, so the issue is dereferenced
            // only if there is no envelope.
            ASSERT_TRUE(result.envelope.has_value()) << file << " " << hand["hand_id"] << ": " << *result.issue;
            EXPECT_EQ(hand_status(result.validation), "complete")
                << file << " " << hand["hand_id"] << ": "
                << (result.validation.errors.empty() ? "" : result.validation.errors.front());
            mucked += result.envelope->observations.size();
            // A hand without mucked cards gets no closing summary frame, so the frame and the
            // basis are checked only where something was observed.
            if (!result.envelope->observations.empty()) {
                EXPECT_TRUE(result.validation.frames.back().history_summary);
                EXPECT_EQ(result.validation.history_knowledge.basis, Basis::pokerstars_summary);
            }
        }
    }
    EXPECT_EQ(mucked, 27u);
}

TEST(RealHistories, CancelledHandIsRefused) {
    const auto text = qm::testing::read_shared_fixture("pokerstars-draw/3-Draw-Limit-USD-1-2-200809.Hand.cancelled.txt");
    if (!text) GTEST_SKIP() << ::qm::testing::SHARED_FIXTURES_ABSENT;
    const auto hands = parsed_hands(*text);
    ASSERT_EQ(hands.size(), 1u);
    // The refusal may come from the parser or from the replay. Both end up in one string, so the
    // test does not depend on which stage rejects the hand.
    std::string outcome;
    if (qm::parser::is_parse_error(hands.front())) {
        outcome = "parse error: " + hands.front()["parse_error"].get<std::string>();
    } else {
        const auto result = validate_source_hand(hands.front(), hands.front()["_raw_text"].get<std::string>());
        outcome = std::string(hand_status(result.validation)) + ": " +
                  (result.validation.errors.empty() ? "" : result.validation.errors.front());
    }
    // With start position 0, rfind can match only at index 0, so this is a "does not start with"
    // test. A parse-error outcome passes it as well as an invalid one.
    EXPECT_EQ(outcome.rfind("complete", 0), std::string::npos) << outcome;
}

namespace {

const std::string SHOWDOWN_TEXT =
    "PokerStars Game #40000001:  5 Card Draw Limit ($0.10/$0.20 USD) - 2024/03/05 20:15:00 ET\n"
    "Table 'Test I' 6-max Seat #3 is the button\n"
    "Seat 1: Bob ($2 in chips) \n"
    "Seat 2: Bob Smith ($2 in chips) \n"
    "Seat 3: Ann ($2 in chips) \n"
    "Bob: posts small blind $0.05\n"
    "Bob Smith: posts big blind $0.10\n"
    "*** DEALING HANDS ***\n"
    "Dealt to Ann [6d 8s 2c Td 5c]\n"
    "Ann: folds \n"
    "Bob: calls $0.05\n"
    "Bob Smith: checks \n"
    "Bob: discards 3 cards\n"
    "Bob Smith: discards 3 cards\n"
    "Bob: checks \n"
    "Bob Smith: checks \n"
    "*** SHOW DOWN ***\n"
    "Bob: shows [Th Qc 7c 5h Ah] (high card Ace)\n"
    "Bob Smith: mucks hand \n"
    "Bob collected $0.19 from pot\n"
    "*** SUMMARY ***\n"
    "Total pot $0.20 | Rake $0.01 \n"
    "Seat 1: Bob (small blind) showed [Th Qc 7c 5h Ah] and won ($0.19) with high card Ace\n"
    "Seat 2: Bob Smith (big blind) mucked [4h Ks 3s Jc 7h]\n"
    "Seat 3: Ann (button) folded before the Draw (didn't bet)";

// Replaces the first occurrence only. It throws when the text is missing, because an edit that did
// nothing would leave a valid history and make the test check the wrong thing.
std::string with_line(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error("fixture line not found: " + from);
    return text.replace(at, from.size(), to);
}

// Builds exactly the three members the normaliser accepts. Cases that need a wrong version or an
// extra member write out their JSON by hand instead.
json envelope(const char* basis, json rows) {
    return {{"schema_version", 1}, {"basis", basis}, {"observations", std::move(rows)}};
}
// Builds a row with exactly the four members a row must have. The cards are not checked here, so
// tests can pass holdings that are too short.
json mucked(const char* actor, std::vector<std::string> held, long long line) {
    return {{"kind", "mucked"}, {"actor", actor}, {"cards", held}, {"source_line", line}};
}

}  // namespace

TEST(ResolveTerminal, ReadsMuckedHoldingsFromTheSummary) {
    const json hand = qm::parser::parse_stars(SHOWDOWN_TEXT);
    // Leading white space of the whole text does not shift line numbers.
    const auto found = resolve_terminal_observations(hand, "\n  " + SHOWDOWN_TEXT + "\n");
    EXPECT_EQ(found.basis, Basis::pokerstars_summary);
    ASSERT_EQ(found.observations.size(), 1u);
    EXPECT_EQ(found.observations[0],
              (TerminalObservation{"Bob Smith", {"4h", "Ks", "3s", "Jc", "7h"}, 24}));

    const auto source = validate_source_hand(hand, SHOWDOWN_TEXT);
    EXPECT_EQ(hand_status(source.validation), "complete");
    const auto& frame = source.validation.frames.back();
    EXPECT_TRUE(frame.history_summary);
    EXPECT_EQ(frame.label, "Source summary: recorded mucked cards");
    // The actions alone give one frame more than there are events. Counting from zero, the
    // appended summary frame therefore has index events + 1.
    EXPECT_EQ(frame.index, static_cast<int>(hand["events"].size()) + 1);
    EXPECT_EQ(frame.source_line, 24);
    const auto stored = qm::engine::to_json(frame);
    EXPECT_EQ(stored["frame_kind"], "history_summary");
    EXPECT_EQ(stored["basis"], "pokerstars_summary");
    // The summary frame comes from no action, so its event is written as an explicit null and
    // readers can tell it apart by frame_kind.
    EXPECT_TRUE(stored["event"].is_null());
    for (const auto& p : frame.players) {
        if (p.name == "Bob Smith") {
            EXPECT_EQ(p.cards.texts(), (Texts{"4h", "Ks", "3s", "Jc", "7h"}));
        }
    }
    // Comparing the dumped string also fixes the member order and number types of the stored form,
    // which a member-by-member check would miss.
    EXPECT_EQ(to_json(source.validation.history_knowledge).dump(),
              R"({"schema_version":1,"status":"valid","basis":"pokerstars_summary","observations":)"
              R"([{"kind":"mucked","actor":"Bob Smith","cards":["4h","Ks","3s","Jc","7h"],"source_line":24}],"errors":[]})");
}

TEST(ResolveTerminal, SummaryRefusals) {
    const json hand = qm::parser::parse_stars(SHOWDOWN_TEXT);
    const std::string line = "Seat 2: Bob Smith (big blind) mucked [4h Ks 3s Jc 7h]";
    struct Case {
        std::string replacement;
        std::string error;
    };
    // A summary seat that names the wrong seat or nobody is refused (by the
    // parser's own summary checks or by the evidence reader) at its line.
    for (const std::string wrong : {"Seat 3: Bob Smith (big blind) mucked [4h Ks 3s Jc 7h]",
                                    "Seat 2: Zed mucked [4h Ks 3s Jc 7h]"}) {
        const std::string text = with_line(SHOWDOWN_TEXT, line, wrong);
        EXPECT_EQ(error_of([&] { resolve_terminal_observations(hand, text); }).rfind("Line 24: ", 0), 0u) << wrong;
    }
    // The second bracket group is a format error and is reported with its line, while a wrong card
    // count or an unknown card is reported without one. A muck that shows no cards is simply no
    // evidence, and text after the closing bracket is allowed. "<no error>" is what error_of gives
    // when the call does not throw.
    const std::vector<Case> cases{
        {"Seat 2: Bob Smith (big blind) mucked [4h Ks 3s Jc 7h] [Qd]", "Line 24: malformed summary mucked cards"},
        {"Seat 2: Bob Smith (big blind) mucked [4h Ks 3s Jc]", "Terminal mucked holding must contain exactly 5 cards"},
        {"Seat 2: Bob Smith (big blind) mucked [4h Ks 3s Jc 1x]", "Illegal card: '1x'"},
        {"Seat 2: Bob Smith (big blind) mucked", "<no error>"},
        {"Seat 2: Bob Smith (big blind) mucked [4h Ks 3s Jc 7h] and lost", "<no error>"},
        {"Seat 2: Bob Smith (big blind) folded before the Draw", "<no error>"},
    };
    for (const auto& c : cases) {
        const std::string text = with_line(SHOWDOWN_TEXT, line, c.replacement);
        EXPECT_EQ(error_of([&] { resolve_terminal_observations(hand, text); }), c.error) << c.replacement;
    }
    // "Bob" is tried after "Bob Smith", so this line belongs to Bob.
    const std::string bob = with_line(SHOWDOWN_TEXT, "Seat 1: Bob (small blind) showed [Th Qc 7c 5h Ah] and won",
                                      "Seat 1: Bob (small blind) mucked [Th Qc 7c 5h Ah] and won");
    const auto both = resolve_terminal_observations(hand, bob);
    ASSERT_EQ(both.observations.size(), 2u);
    EXPECT_EQ(both.observations[0].actor, "Bob");
    EXPECT_EQ(both.observations[0].source_line, 23);
}

TEST(ResolveTerminal, SourceMustMatchTheCanonicalHand) {
    const json parsed = qm::parser::parse_stars(SHOWDOWN_TEXT);
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        std::string error;
    };
    // The resolver compares the hand with what the text itself says. Timestamps are compared as
    // instants, so "+00:00" equals "Z" while one second later is refused. The complete flag and
    // _raw_text do not count as differences. Numbers must also agree in type: the $0.10 big blind
    // is the integer 10, and 10.0 is refused although the JSON library's own == would call them
    // equal.
    const std::vector<Case> cases{
        {"same instant, other spelling", [](json& h) { h["timestamp"] = "2024-03-06T01:15:00+00:00"; }, "<no error>"},
        {"stored while open", [](json& h) { h["complete"] = false; }, "<no error>"},
        {"private keys", [](json& h) { h["_raw_text"] = "other"; }, "<no error>"},
        {"other instant", [](json& h) { h["timestamp"] = "2024-03-06T01:15:01Z"; },
         "Original Stars summary timestamp does not match canonical hand"},
        {"no timestamp", [](json& h) { h.erase("timestamp"); }, "Original Stars summary requires its canonical timestamp"},
        {"other semantics", [](json& h) { h["rake"] = 2; }, "Original Stars summary does not match canonical recorded semantics"},
        {"integer as float", [](json& h) { h["big_blind"] = 10.0; },
         "Original Stars summary does not match canonical recorded semantics"},
        {"declared evidence",
         [](json& h) { h["terminal_observations"] = envelope("canonical_terminal", json::array()); },
         "Explicit canonical terminal observations cannot relabel Stars source evidence"},
        {"declared stars basis",
         [](json& h) { h["terminal_observations"] = envelope("pokerstars_summary", json::array()); },
         "Terminal observations have an unsupported basis"},
    };
    // 20:15 Eastern time on 5 March is UTC-5, so it becomes 01:15 UTC on the next day. The
    // timestamp cases below are built around this value.
    ASSERT_EQ(parsed["timestamp"], "2024-03-06T01:15:00Z");
    for (const auto& c : cases) {
        // Each case starts from a fresh copy, so one change cannot leak into the next.
        json hand = parsed;
        c.change(hand);
        EXPECT_EQ(error_of([&] { resolve_terminal_observations(hand, SHOWDOWN_TEXT); }), c.error) << c.name;
        // Handing over the parsed source instead of its text decides the same.
        EXPECT_EQ(qm::testing::validation_text(validate_parsed_source_hand(hand, SHOWDOWN_TEXT, parsed)),
                  qm::testing::validation_text(validate_source_hand(hand, SHOWDOWN_TEXT)))
            << c.name;
    }
    // Text that is not a PokerStars history gives the declaration or nothing.
    json declared = parsed;
    // The same declaration that is refused next to PokerStars text is accepted here, because there
    // is no summary for it to compete with.
    declared["terminal_observations"] = envelope("canonical_terminal", json::array());
    EXPECT_EQ(resolve_terminal_observations(declared, "{\"hand_id\": \"1\"}").basis, Basis::canonical_terminal);
    EXPECT_EQ(resolve_terminal_observations(parsed, "{\"hand_id\": \"1\"}").basis, Basis::none);
    EXPECT_EQ(resolve_terminal_observations(parsed).basis, Basis::none);
}

TEST(ResolveTerminal, CheckCancelsAndItsErrorsPassThrough) {
    const json hand = qm::parser::parse_stars(SHOWDOWN_TEXT);
    int calls = 0;
    resolve_terminal_observations(hand, SHOWDOWN_TEXT, [&] { ++calls; });
    // The text has 25 lines, so 26 calls in all. Calling before each line lets a long text be
    // abandoned partway through.
    EXPECT_EQ(calls, 1 + 25) << "once at the start and before every line";
    const auto cancel = [] { throw qm::core::ReportReadError("cancelled", 503); };
    // Bad evidence is turned into an issue on the result, but an exception from the callback must
    // reach the caller; otherwise a cancelled request would look like an invalid hand.
    EXPECT_THROW(validate_source_hand(hand, SHOWDOWN_TEXT, cancel), qm::core::ReportReadError);
}

TEST(ValidateSourceHand, ResolutionFailureKeepsTheReplay) {
    const json hand = qm::parser::parse_stars(SHOWDOWN_TEXT);
    const std::string bad = with_line(SHOWDOWN_TEXT, "[4h Ks 3s Jc 7h]", "[4h Ks 3s Jc 7h] [Qd]");
    const auto result = validate_source_hand(hand, bad);
    EXPECT_FALSE(result.envelope.has_value());
    // The issue and the knowledge record hold the bare message, while the validation errors carry
    // it behind the prefix "Terminal source evidence: ", which sets it apart from errors in the
    // actions.
    EXPECT_EQ(result.issue, "Line 24: malformed summary mucked cards");
    EXPECT_EQ(hand_status(result.validation), "invalid");
    EXPECT_EQ(result.validation.errors, Texts{"Terminal source evidence: Line 24: malformed summary mucked cards"});
    EXPECT_EQ(result.validation.frames.size(), hand["events"].size() + 1) << "the action frames are kept";
    const auto& knowledge = result.validation.history_knowledge;
    EXPECT_FALSE(knowledge.valid);
    // Resolution failed before there was an envelope, so no basis can be named. Evidence that
    // resolves but then collides in the replay keeps its basis, as the Collisions test shows.
    EXPECT_EQ(knowledge.basis, Basis::none);
    EXPECT_TRUE(knowledge.observations.empty());
    EXPECT_EQ(knowledge.errors, Texts{"Line 24: malformed summary mucked cards"});

    json hybrid = hand;
    // Only the schema number changes and no source text is passed. The refusal comes back as an
    // invalid result, not as an exception.
    hybrid["schema_version"] = 2;
    EXPECT_EQ(hand_status(validate_source_hand(hybrid).validation), "invalid");
}

TEST(NormalizeTerminal, EnvelopeRefusals) {
    const json hand = table();
    // The canonical flag narrows the accepted bases: "none" passes without it but is refused with
    // it.
    struct Case {
        const char* name;
        json envelope;
        bool canonical;
        std::string error;
    };
    const json full = {"2c", "3c", "4c", "5c", "7d"};
    // Several inputs break more than one rule, so the expected message also fixes the order of the
    // checks. Eleven rows exceed both the array bound and the number of seats, and the bound is
    // reported. Four rows for three seats also repeat Ann, and the row count is reported. The
    // version given as true is refused, since a boolean is not the number one. The large source
    // line is 2^53, the first integer past the range in which a double represents every integer
    // exactly.
    const std::vector<Case> cases{
        {"extra member", {{"schema_version", 1}, {"basis", "none"}, {"observations", json::array()}, {"x", 1}}, false,
         "Terminal observations require exact schema_version/basis/observations fields"},
        {"not a map", json::array(), false, "Terminal observations require exact schema_version/basis/observations fields"},
        {"schema", {{"schema_version", true}, {"basis", "none"}, {"observations", json::array()}}, false,
         "Terminal observations schema_version must be one"},
        {"basis", envelope("summary", json::array()), false, "Terminal observations have an unsupported basis"},
        {"canonical basis", envelope("none", json::array()), true, "Terminal observations have an unsupported basis"},
        {"unbounded", envelope("canonical_terminal", json::object()), false, "Terminal observations must be a bounded array"},
        {"eleven rows", envelope("canonical_terminal", json(std::vector<json>(11, mucked("Ann", full, 1)))), false,
         "Terminal observations must be a bounded array"},
        {"absent with rows", envelope("none", {mucked("Ann", full, 1)}), false,
         "Absent terminal evidence cannot contain observations"},
        {"more rows than players",
         envelope("canonical_terminal", {mucked("Ann", full, 1), mucked("Bob", full, 2), mucked("Cy", full, 3),
                                         mucked("Ann", full, 4)}),
         false, "Terminal observations allow at most one row per player"},
        {"row members", envelope("canonical_terminal", {{{"kind", "mucked"}, {"actor", "Ann"}, {"cards", full}}}), false,
         "Terminal card observation requires exact kind/actor/cards/source_line fields"},
        {"row kind", envelope("canonical_terminal", {{{"kind", "shown"}, {"actor", "Ann"}, {"cards", full}, {"source_line", 1}}}),
         false, "Terminal card observation kind must be mucked"},
        {"unseated", envelope("canonical_terminal", {mucked("Zed", full, 1)}), false,
         "Terminal card actor must be an exact, unique seated player"},
        {"twice", envelope("canonical_terminal", {mucked("Ann", full, 1), mucked("Ann", full, 2)}), false,
         "Terminal card actor must be an exact, unique seated player"},
        {"same line", envelope("canonical_terminal", {mucked("Ann", full, 5), mucked("Bob", {"2d", "3d", "4d", "5d", "7s"}, 5)}),
         false, "Terminal source_line must be strictly increasing positive safe integers"},
        {"unsafe line", envelope("canonical_terminal", {mucked("Ann", full, 9007199254740992LL)}), false,
         "Terminal source_line must be strictly increasing positive safe integers"},
        {"cards", envelope("canonical_terminal", {{{"kind", "mucked"}, {"actor", "Ann"}, {"cards", "2c"}, {"source_line", 1}}}),
         false, "Terminal cards must be an array"},
        {"short holding", envelope("canonical_terminal", {mucked("Ann", {"2c", "3c", "4c", "5c"}, 1)}), false,
         "Terminal mucked holding must contain exactly 5 cards"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { normalize_terminal_observations(hand, c.envelope, c.canonical); }), c.error) << c.name;
    }
    // The required count follows the game of the hand: the same five cards that fit the default
    // table are one too many for badugi.
    json badugi = table({{"Ann", 1, 100}, {"Bob", 2, 100}}, "badugi");
    EXPECT_EQ(error_of([&] {
                  normalize_terminal_observations(badugi, envelope("canonical_terminal", {mucked("Ann", full, 1)}));
              }),
              "Terminal mucked holding must contain exactly 4 cards");
    json broken = table();
    // Seat names are read from player objects, so a bare string in their place must give a clear
    // refusal, not a JSON type error.
    broken["players"][0] = "Ann";
    EXPECT_EQ(error_of([&] {
                  normalize_terminal_observations(broken, envelope("canonical_terminal", {mucked("Ann", full, 1)}));
              }),
              "Terminal observations require seated player identities");
    // Card spelling is made uniform on the way in: " 10h" loses its space and becomes "Th", and
    // "2C" becomes "2c". Later collision checks can then compare cards in a single form.
    const auto normalized = normalize_terminal_observations(
        hand, envelope("canonical_terminal", {mucked("Ann", {" 10h", "2C", "3c", "4c", "5s"}, 3)}), true);
    EXPECT_EQ(to_json(normalized).dump(),
              R"({"schema_version":1,"basis":"canonical_terminal","observations":)"
              R"([{"kind":"mucked","actor":"Ann","cards":["Th","2c","3c","4c","5s"],"source_line":3}]})");
}

namespace {

// The showdown hand with Cy mucking instead of showing, and an explicit
// declaration of Cy's mucked holding.
json mucked_showdown(const std::vector<std::string>& cy_cards) {
    json hand = showdown_hand();
    auto& events = hand["events"];
    // The show is removed by position, third from the end, so this depends on how showdown_hand
    // ends its event list. If events are added there, this index must move too.
    events.erase(events.size() - 3);  // Cy's show
    hand["terminal_observations"] = envelope("canonical_terminal", {mucked("Cy", cy_cards, 40)});
    return hand;
}

}  // namespace

TEST(TerminalEvidence, DeclaredHoldingsJoinTheReplay) {
    const auto v = qm::engine::validate_hand(mucked_showdown({"8c", "6d", "4c", "3d", "2h"}));
    EXPECT_TRUE(v.errors.empty()) << v.errors.front();
    // The whole warning list is compared, so a leftover warning about unknown cards would fail
    // here.
    EXPECT_EQ(v.warnings, Texts{std::string(qm::engine::CERTIFICATION_WARNING)}) << "Cy's cards are known now";
    const auto& frame = v.frames.back();
    ASSERT_TRUE(frame.history_summary);
    EXPECT_EQ(frame.basis, Basis::canonical_terminal);
    EXPECT_EQ(frame.source_line, 40);
    EXPECT_TRUE(v.history_knowledge.valid);
    ASSERT_EQ(v.history_knowledge.observations.size(), 1u);
    for (const auto& p : frame.players) {
        if (p.name == "Cy") {
            EXPECT_EQ(p.cards.texts(), (Texts{"8c", "6d", "4c", "3d", "2h"}));
            EXPECT_TRUE(p.public_cards.empty()) << "mucked cards are not shown";
        }
    }
    // Ann discarded 9c before Cy's last exchange: Cy may hold it at the end.
    EXPECT_TRUE(qm::engine::validate_hand(mucked_showdown({"9c", "6d", "4c", "3d", "2h"})).valid);
}

TEST(TerminalEvidence, Collisions) {
    // Only the first card differs from the accepted holding, 7c in place of 8c, so that card alone
    // causes the collision.
    const auto held = qm::engine::validate_hand(mucked_showdown({"7c", "6d", "4c", "3d", "2h"}));
    EXPECT_EQ(held.errors, Texts{"Terminal source evidence: Summary cards collide with a simultaneously observed holding"});
    EXPECT_FALSE(held.history_knowledge.valid);
    // The envelope itself was well formed, so its basis is kept even though its rows are dropped.
    EXPECT_EQ(held.history_knowledge.basis, Basis::canonical_terminal);
    EXPECT_TRUE(held.history_knowledge.observations.empty());
    EXPECT_FALSE(held.frames.back().history_summary) << "failed evidence adds no frame";

    // Bob and Cy both reach the end and both muck the same card.
    json hand = table();
    // Nobody shows a hand, so the replay knows no final cards and the only possible clash is
    // between the two declared holdings. The 60 collected is 20 from each of the three players.
    hand["events"] = concat_events({blinds(), {pay("call", "Ann", 20), pay("call", "Bob", 10), ev("check", "Cy"),
                                               phase(1), draw("Bob", 1), draw("Cy", 1), draw("Ann", 1), ev("check", "Bob"),
                                               ev("check", "Cy"), ev("check", "Ann"), phase(2), draw("Bob", 0),
                                               draw("Cy", 0), draw("Ann", 0), ev("check", "Bob"), ev("check", "Cy"),
                                               ev("check", "Ann"), phase(3), draw("Bob", 0), draw("Cy", 0),
                                               draw("Ann", 0), ev("check", "Bob"), ev("check", "Cy"), ev("check", "Ann"),
                                               pay("collect", "Ann", 60)}});
    // The holdings share just the 2h. Changing Cy's to 2s further down makes the same hand valid,
    // which shows that nothing else in it was at fault.
    hand["terminal_observations"] = envelope(
        "canonical_terminal",
        {mucked("Bob", {"8c", "6d", "4c", "3d", "2h"}, 40), mucked("Cy", {"8d", "6c", "4d", "3c", "2h"}, 41)});
    EXPECT_EQ(qm::engine::validate_hand(hand).errors,
              Texts{"Terminal source evidence: Summary cards collide across simultaneous final holdings"});
    hand["terminal_observations"]["observations"][1]["cards"] = {"8d", "6c", "4d", "3c", "2s"};
    EXPECT_TRUE(qm::engine::validate_hand(hand).valid);
}

TEST(TerminalEvidence, OnlyAppliedToACleanHistory) {
    json hand = mucked_showdown({"8c", "6d", "4c", "3d", "2h"});
    // The bad event is the last one and events are numbered from 1 in messages, so its number
    // equals the size of the list.
    hand["events"].push_back(cards("show", "Zed", {"As"}));
    const auto v = qm::engine::validate_hand(hand);
    EXPECT_EQ(v.errors, Texts{"Event " + std::to_string(hand["events"].size()) + ": unknown actor Zed"});
    EXPECT_FALSE(v.history_knowledge.valid);
    // The reason is recorded only with the evidence. The validation errors above still list just
    // the bad event, so the root cause is not buried under a follow-on error.
    EXPECT_EQ(v.history_knowledge.errors, Texts{"Cannot apply source summary to an invalid action history"});

    json empty = showdown_hand();
    empty["terminal_observations"] = envelope("canonical_terminal", json::array());
    const auto quiet = qm::engine::validate_hand(empty);
    EXPECT_TRUE(quiet.valid);
    EXPECT_FALSE(quiet.frames.back().history_summary) << "no observation, no frame";
    EXPECT_EQ(quiet.history_knowledge.basis, Basis::canonical_terminal);

    // A resolved envelope that differs from the hand's own declaration.
    const json other = envelope("canonical_terminal", json::array());
    // Evidence passed by the caller does not override a declaration. Here an empty envelope meets
    // a declared row for Cy, and the mismatch is an error.
    const auto differ = qm::engine::validate_hand(mucked_showdown({"8c", "6d", "4c", "3d", "2h"}), &other);
    EXPECT_EQ(differ.errors.back(),
              "Terminal source evidence: Resolved terminal evidence does not match its explicit canonical declaration");
    EXPECT_FALSE(differ.history_knowledge.valid);

    json stars_basis = showdown_hand();
    // A hand may not claim the summary basis for itself; that basis is for evidence read from
    // PokerStars text.
    stars_basis["terminal_observations"] = envelope("pokerstars_summary", json::array());
    EXPECT_EQ(qm::engine::validate_hand(stars_basis).errors,
              Texts{"Terminal source evidence: Terminal observations have an unsupported basis"});
}

// An envelope already normalised for its hand replays exactly as its JSON
// form does, whether the hand declares the same evidence, other evidence or
// none, and for schema-2 hands.
TEST(TerminalEvidence, NormalisedEnvelopeReplaysAsItsJsonForm) {
    const json declared = mucked_showdown({"8c", "6d", "4c", "3d", "2h"});
    json undeclared = declared;
    undeclared.erase("terminal_observations");
    json hybrid = undeclared;
    hybrid["schema_version"] = 2;
    const json same = declared["terminal_observations"];
    const json none = envelope("canonical_terminal", json::array());
    // The members are references to the locals above, so those must outlive the loop. Two rows can
    // then share one JSON value without copying it.
    const struct {
        const char* name;
        const json& hand;
        const json& evidence;
        const json& normalised_for;  // the hybrid stand-in has no rule profile to normalise against
    } cases[] = {
        {"same as declared", declared, same, declared},
        {"other than declared", declared, none, declared},
        {"nothing declared", undeclared, same, undeclared},
        {"schema 2", hybrid, same, undeclared},
    };
    for (const auto& c : cases) {
        // This local hides the envelope helper inside the loop, so the helper cannot be called
        // from here on.
        const auto envelope = qm::history_knowledge::normalize_terminal_observations(c.normalised_for, c.evidence);
        // Round brackets matter: with braces the JSON library may wrap the value in a one-element
        // array.
        const json given(to_json(envelope));
        // One overload takes the typed envelope by reference, the other its JSON by pointer. The
        // full dumps are compared, so frames and errors must agree too. Only equality is tested:
        // in the "other than declared" case both sides are expected to fail, and to fail alike.
        EXPECT_EQ(qm::engine::to_json(qm::engine::validate_hand(c.hand, envelope)).dump(),
                  qm::engine::to_json(qm::engine::validate_hand(c.hand, &given)).dump())
            << c.name;
    }
}
