#pragma once
// A small heads-up PokerStars five-card draw hand (small blind folds), written
// for tests; `extra_line` is inserted after the deal marker.

#include <string>

namespace qm::testing {

inline std::string stars_fold_hand(const std::string& hand_id, const std::string& extra_line = "") {
    return "PokerStars Game #" + hand_id +
           ":  5 Card Draw Limit ($0.10/$0.20 USD) - 2009/11/25 14:13:19 ET\n"
           "Table 'Alpha' 6-max Seat #1 is the button\n"
           "Seat 1: p1 ($1 in chips)\n"
           "Seat 2: p2 ($1 in chips)\n"
           "p1: posts small blind $0.05\n"
           "p2: posts big blind $0.10\n"
           "*** DEALING HANDS ***\n" +
           extra_line +
           "p1: folds\n"
           "Uncalled bet ($0.05) returned to p2\n"
           "p2 collected $0.10 from pot\n"
           "p2: doesn't show hand\n"
           "*** SUMMARY ***\n"
           "Total pot $0.10 | Rake $0\n"
           "Seat 1: p1 (button) (small blind) folded before the Draw\n"
           "Seat 2: p2 (big blind) collected ($0.10)\n";
}

}  // namespace qm::testing
