/*
 * Checks what can be known of a card holding across draws, and the feasibility and flow routines
 * in the neighbouring headers. The first tests chain observations and draws, where each call
 * yields a new value, and compare the known cards or the error text. Feasibility is then compared
 * with an exhaustive search over random small cases, for the general method, the shortcut and the
 * combined entry point alike. The last tests give the flow solver small graphs whose answers can
 * be worked out by hand.
 */
#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "hands/error_of.hpp"
#include "quill_mark/hands/draw_knowledge.hpp"
#include "quill_mark/hands/max_flow.hpp"

namespace dk = qm::draw_knowledge;
using dk::DrawKnowledge;
using Cards = std::vector<std::string>;
using qm::testing::error_of;

namespace {

// Five cards fill every slot of a five-card holding, so tests that observe them start with nothing
// unknown.
const Cards ROYAL{"Ah", "Kh", "Qh", "Jh", "Th"};

}  // namespace

TEST(DrawKnowledge, ConstructionBounds) {
    EXPECT_EQ(error_of([] { DrawKnowledge(3, 1); }), "Draw knowledge requires four or five card slots");
    EXPECT_EQ(error_of([] { DrawKnowledge(6, 1); }), "Draw knowledge requires four or five card slots");
    EXPECT_EQ(error_of([] { DrawKnowledge(5, 4); }), "Draw knowledge supports zero through three draws");
    EXPECT_EQ(error_of([] { DrawKnowledge(4, -1); }), "Draw knowledge supports zero through three draws");
    const DrawKnowledge fresh(4, 0);
    EXPECT_EQ(fresh.unknown_count(), 4);
    EXPECT_TRUE(fresh.cards().empty());
}

TEST(DrawKnowledge, ExchangesAgainstLaterHoldings) {
    struct Case {
        const char* name;
        Cards dealt;
        int count;
        // An empty value means that only the number of discards is known, not which cards went.
        std::optional<Cards> discards;
        Cards shown;
        bool feasible;
    };
    // A draw of m cards from five leaves 5 - m in place. Replacing one must keep four, but the
    // second case shares none with the royal; replacing four keeps one, and Ah is enough. With Jh
    // and Th named, Ah, Kh and Qh must all stay, so a later holding without Ah fails even though
    // Kh and Qh are there.
    const std::vector<Case> cases{
        {"discarded jack comes back", ROYAL, 2, Cards{"Jh", "Th"}, {"Ah", "Kh", "Qh", "Jh", "2c"}, true},
        {"one card replaced cannot change five", ROYAL, 1, std::nullopt, {"2c", "3c", "4c", "5c", "6c"}, false},
        {"pat keeps the holding", ROYAL, 0, std::nullopt, {"2c", "3c", "4c", "5c", "6c"}, false},
        {"four replaced keeps one", ROYAL, 4, std::nullopt, {"Ah", "3c", "4c", "5c", "6c"}, true},
        {"named discards must go", ROYAL, 2, Cards{"Jh", "Th"}, {"2d", "Kh", "Qh", "Jh", "Th"}, false},
        {"kept cards must stay", ROYAL, 2, Cards{"Jh", "Th"}, {"Ah", "Kh", "2c", "3c", "4c"}, false},
    };
    for (const auto& c : cases) {
        // The draw is recorded outside error_of, so the message caught below can come only from
        // the later holding.
        const DrawKnowledge drawn = DrawKnowledge(5, 3).observe_texts(c.dealt).draw_texts(c.count, c.discards, std::nullopt);
        const auto message = error_of([&] { drawn.observe_texts(c.shown, true); });
        EXPECT_EQ(message, c.feasible ? "<no error>" : "Observed cards cannot follow the recorded draws") << c.name;
    }
}

TEST(DrawKnowledge, InputRefusals) {
    const DrawKnowledge five(5, 3);
    const DrawKnowledge four(4, 3);
    EXPECT_EQ(error_of([&] { five.observe_texts(Cards{}); }), "Observed holding must contain one through 5 cards");
    EXPECT_EQ(error_of([&] { four.observe_texts(Cards{}); }), "Observed holding must contain one through 4 cards");
    EXPECT_EQ(error_of([&] { four.observe_texts(Cards{"2c", "3c", "4c", "5c", "6c"}); }),
              "Observed holding must contain one through 4 cards");
    EXPECT_EQ(error_of([&] { five.observe_texts(Cards{"ah"}); }), "Observed cards must use normalized card identities");
    // This input has both a duplicate and a malformed card. The expected message shows that
    // identities are checked before duplicates.
    EXPECT_EQ(error_of([&] { five.observe_texts(Cards{"Ah", "Ah", "x"}); }),
              "Observed cards must use normalized card identities");
    EXPECT_EQ(error_of([&] { five.observe_texts(Cards{"Ah", "Ah"}); }), "Duplicate card in holding");
    const auto dealt = five.observe_texts(ROYAL);
    EXPECT_EQ(error_of([&] { dealt.draw_texts(3, Cards{"Ah", "Kh"}, std::nullopt); }), "Discard count differs from draw count");
    EXPECT_EQ(error_of([&] { dealt.draw_texts(6, std::nullopt, std::nullopt); }), "Draw count is outside the holding size");
    EXPECT_EQ(error_of([&] { dealt.draw_texts(-1, std::nullopt, std::nullopt); }), "Draw count is outside the holding size");
    // A holding passed along with a draw must be complete, while observe_texts accepts part of
    // one.
    EXPECT_EQ(error_of([&] { dealt.draw_texts(1, std::nullopt, Cards{"2c"}); }), "Full observed holding must contain 5 cards");
    // A draw of zero cards uses up a round like any other, so these three exhaust the limit and
    // even a further pat draw is refused.
    const auto thrice = dealt.draw_texts(0, std::nullopt, std::nullopt).draw_texts(1, std::nullopt, std::nullopt).draw_texts(2, std::nullopt, std::nullopt);
    EXPECT_EQ(error_of([&] { thrice.draw_texts(0, std::nullopt, std::nullopt); }),
              "Draw observations exceed the variant draw rounds");
    EXPECT_EQ(error_of([&] { DrawKnowledge(5, 0).draw_texts(0, std::nullopt, std::nullopt); }),
              "Draw observations exceed the variant draw rounds");
    // A named discard that was never held is a card of the holding before the
    // draw all the same; it must fit beside the known ones.
    EXPECT_EQ(error_of([&] { dealt.draw_texts(1, Cards{"2c"}, std::nullopt); }),
              "Observed cards cannot follow the recorded draws");
}

TEST(DrawKnowledge, PendingReplacementsAndSettle) {
    const auto drawn = DrawKnowledge(5, 3).observe_texts(ROYAL, true).draw_texts(2, Cards{"Jh", "Th"}, std::nullopt);
    EXPECT_EQ(drawn.cards().texts(), (Cards{"Ah", "Kh", "Qh"}));
    EXPECT_EQ(drawn.public_cards().texts(), (Cards{"Ah", "Kh", "Qh"}));
    EXPECT_EQ(drawn.pending_replacements(), 2);
    // Slots awaiting a replacement are not counted as unknown: three known and two pending make up
    // the five.
    EXPECT_EQ(drawn.unknown_count(), 0);
    // Settling turns the two pending slots into unknown ones, giving three known and two unknown.
    const auto settled = drawn.settle();
    EXPECT_EQ(settled.pending_replacements(), 0);
    EXPECT_EQ(settled.unknown_count(), 2);
    EXPECT_EQ(drawn.pending_replacements(), 2) << "the original value is unchanged";

    // Without named discards nothing stays known, shown or not.
    const auto blind = DrawKnowledge(5, 3).observe_texts(ROYAL, true).draw_texts(2, std::nullopt, std::nullopt);
    EXPECT_TRUE(blind.cards().empty());
    EXPECT_TRUE(blind.public_cards().empty());
    // Three of the five old cards are still held, but nobody can tell which, so they count as
    // unknown beside the two replacements.
    EXPECT_EQ(blind.unknown_count(), 3);

    // A pat draw keeps everything; a new full holding replaces the known cards.
    const auto pat = DrawKnowledge(4, 3).observe_texts(Cards{"Ac", "2d", "3h", "4s"}, true).draw_texts(0, std::nullopt, std::nullopt);
    EXPECT_EQ(pat.cards().texts(), (Cards{"Ac", "2d", "3h", "4s"}));
    EXPECT_EQ(pat.public_cards().size(), 4u);
    const auto redrawn = pat.draw_texts(1, Cards{"4s"}, Cards{"Ac", "2d", "3h", "5s"});
    EXPECT_EQ(redrawn.cards().texts(), (Cards{"Ac", "2d", "3h", "5s"}));
    // The 5s is known but not public, because it came with the draw and not through an observation
    // marked as shown. The three kept cards remain public.
    EXPECT_EQ(redrawn.public_cards().texts(), (Cards{"Ac", "2d", "3h"}));
    EXPECT_EQ(redrawn.pending_replacements(), 0);
}

TEST(DrawKnowledge, PartialObservationsJoinKeptCards) {
    const auto drawn = DrawKnowledge(5, 3).observe_texts(ROYAL).draw_texts(2, Cards{"Jh", "Th"}, std::nullopt);
    const auto seen = drawn.observe_texts(Cards{"2c", "3c"});
    // The two new cards take the two pending slots and are listed after the kept ones.
    EXPECT_EQ(seen.cards().texts(), (Cards{"Ah", "Kh", "Qh", "2c", "3c"}));
    EXPECT_EQ(seen.pending_replacements(), 0);
    // Three new cards cannot sit beside the three that had to be kept.
    EXPECT_EQ(error_of([&] { drawn.observe_texts(Cards{"2c", "3c", "4c"}); }),
              "Observed cards cannot follow the recorded draws");
    // Seeing a kept card again adds nothing.
    EXPECT_EQ(drawn.observe_texts(Cards{"Kh"}).cards().texts(), (Cards{"Ah", "Kh", "Qh"}));
}

namespace {

// Exhaustive answer over a handful of relevant cards: every other card of the
// deck is an interchangeable filler, and fillers of consecutive holdings may
// overlap as much as needed. Draw k can keep exactly n - m cards when the
// held-in-both, not-discarded cards number at least that.
bool brute_feasible(int n, const std::vector<uint64_t>& layers, const std::vector<int>& counts,
                    const std::vector<uint64_t>& discards, int relevant) {
    // A holding is a bit mask over the relevant cards, so seven cards give 128 subsets and each
    // draw compares at most 128 * 128 pairs.
    const uint64_t all = (uint64_t{1} << relevant);
    std::vector<bool> reachable(all, false);
    for (uint64_t r = 0; r < all; ++r) {
        // A first holding must contain everything seen in layer 0 and fit into n slots; the slots
        // left over are fillers.
        reachable[r] = (r & layers[0]) == layers[0] && std::popcount(r) <= n;
    }
    for (size_t k = 0; k < counts.size(); ++k) {
        // Named discards must already belong to the layer before the draw. The random test merges
        // them in to meet this.
        if ((discards[k] & ~layers[k]) != 0) return false;
        std::vector<bool> next(all, false);
        for (uint64_t a = 0; a < all; ++a) {
            if (!reachable[a] || (a & discards[k]) != discards[k]) continue;
            for (uint64_t b = 0; b < all; ++b) {
                if ((b & layers[k + 1]) != layers[k + 1] || std::popcount(b) > n) continue;
                // Both holdings can share no more fillers than the one with fewer has. With n = 5,
                // three relevant cards in a and four in b, fill is min(2, 1) = 1; a draw of two
                // must keep three, so a and b need two more undiscarded cards in common.
                const int fill = std::min(n - std::popcount(a), n - std::popcount(b));
                if (std::popcount(a & b & ~discards[k]) + fill >= n - counts[k]) next[b] = true;
            }
        }
        // Each draw starts only from holdings the previous one could reach, so the steps have to
        // fit as one chain and not just pair by pair.
        reachable = next;
    }
    for (bool r : reachable) {
        if (r) return true;
    }
    return false;
}

}  // namespace

TEST(DrawKnowledge, FeasibilityAgreesWithExhaustiveSearch) {
    std::mt19937 rng(20261214);
    constexpr int relevant = 7;
    int feasible_seen = 0, infeasible_seen = 0;
    for (int round = 0; round < 3000; ++round) {
        const int n = 4 + static_cast<int>(rng() % 2);
        const int draws = 1 + static_cast<int>(rng() % 3);
        // There is one layer more than there are draws: the holding before the first draw and one
        // after each. All masks start at zero, which the filling loops rely on.
        std::vector<uint64_t> layers(draws + 1), discards(draws);
        std::vector<int> counts(draws);
        // A layer asks for at most five of seven bits, so the filling loop can always reach its
        // size; drawing a bit that is already set just repeats the attempt.
        for (auto& layer : layers) {
            // Mostly sparse layers, sometimes a full holding.
            const int size = static_cast<int>(rng() % (n + 1));
            while (std::popcount(layer) < size) layer |= uint64_t{1} << (rng() % relevant);
        }
        for (int k = 0; k < draws; ++k) {
            counts[k] = static_cast<int>(rng() % (n + 1));
            // About a third of the draws try to name their discards; a zero mask means none are
            // named.
            if (rng() % 3 == 0) {
                while (std::popcount(discards[k]) < counts[k] && std::popcount(discards[k] | layers[k]) <= n) {
                    discards[k] |= uint64_t{1} << (rng() % relevant);
                }
                // The attempt is dropped if the discards and the seen cards together need more
                // than n slots. With n = 4 and four cards seen, a discard outside them would make
                // five.
                if (std::popcount(discards[k]) != counts[k] || std::popcount(discards[k] | layers[k]) > n) {
                    discards[k] = 0;
                }
                // Discarded cards were held before the draw, so they become part of that layer.
                layers[k] |= discards[k];
            }
        }
        const bool expected = brute_feasible(n, layers, counts, discards, relevant);
        const bool general = dk::circulation_feasible(n, layers, counts, discards);
        ASSERT_EQ(general, expected) << "round " << round;
        const auto shortcut = dk::forced_chain_feasible(n, layers, counts, discards);
        // The shortcut may leave a case undecided, but any definite answer has to match the
        // search.
        if (shortcut != dk::Shortcut::undecided) {
            ASSERT_EQ(shortcut == dk::Shortcut::feasible, expected) << "round " << round;
        }
        ASSERT_EQ(dk::feasible(n, layers, counts, discards), expected) << "round " << round;
        (expected ? feasible_seen : infeasible_seen)++;
    }
    // Agreement would mean little if nearly all the cases had the same answer, so both must turn
    // up more than 300 times in 3000 rounds.
    EXPECT_GT(feasible_seen, 300);
    EXPECT_GT(infeasible_seen, 300);
}

TEST(MaxFlow, CirculationLowerBounds) {
    // A cycle a -> b -> c -> a whose edges demand 2..3, 1..2 and 0..5 units:
    // two units around the cycle satisfy every bound.
    qm::max_flow::Circulation ok(3);
    ok.add_edge(0, 1, 2, 3);
    ok.add_edge(1, 2, 1, 2);
    ok.add_edge(2, 0, 0, 5);
    EXPECT_TRUE(ok.feasible());
    // Raising a lower bound past another edge's capacity breaks it.
    qm::max_flow::Circulation tight(3);
    // Every edge of a single cycle carries the same amount, and here the first needs three units
    // while the second lets through two.
    tight.add_edge(0, 1, 3, 3);
    tight.add_edge(1, 2, 1, 2);
    tight.add_edge(2, 0, 0, 5);
    EXPECT_FALSE(tight.feasible());
}

TEST(MaxFlow, StopsAtTheLimitAndFindsDetours) {
    // The classic case where a first greedy path must be undone through the
    // residual edge: s->a->b->t blocks s->b and a->t until it is rerouted.
    qm::max_flow::FlowNetwork net(4);
    // Nodes 0 to 3 stand for s, a, b and t, and each edge holds one unit.
    net.add_edge(0, 1, 1);
    net.add_edge(0, 2, 1);
    net.add_edge(1, 2, 1);
    net.add_edge(1, 3, 1);
    net.add_edge(2, 3, 1);
    // Two units would fit, but the limit of one ends the search early.
    EXPECT_EQ(net.max_flow(0, 3, 1), 1);
    // The network keeps the flow of earlier calls, so the order of these checks matters: this call
    // adds the second unit, and the next finds both edges out of s full.
    EXPECT_EQ(net.max_flow(0, 3, 10), 1) << "one more unit fits beside the first";
    EXPECT_EQ(net.max_flow(0, 3, 10), 0);
}
