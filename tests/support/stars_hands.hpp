#pragma once
// Small heads-up PokerStars five-card draw hands written for tests.

#include <string>

namespace qm::testing {

// A cash hand (the small blind folds); `extra_line` is inserted after the
// deal marker.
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

// A heads-up tournament hand: p1 folds the small blind, the hero (p2 unless
// named) wins the 10 chips the blinds put in.
inline std::string stars_tournament_hand(const std::string& hand_id, const std::string& tournament, const std::string& time,
                                   const std::string& hero = "p2") {
    return "PokerStars Game #" + hand_id + ": Tournament #" + tournament +
           ", $1+$0.10 USD 5 Card Draw Limit - Level I (10/20) - " + time +
           " ET\n"
           "Table '" + tournament + " 1' 6-max Seat #1 is the button\n"
           "Seat 1: p1 (1500 in chips)\n"
           "Seat 2: " + hero + " (1500 in chips)\n"
           "p1: posts small blind 5\n" +
           hero + ": posts big blind 10\n"
           "*** DEALING HANDS ***\n"
           "Dealt to " + hero + " [2c 3d 4h 5s 7c]\n"
           "p1: folds\n"
           "Uncalled bet (5) returned to " + hero + "\n" +
           hero + " collected 10 from pot\n" +
           hero + ": doesn't show hand\n"
           "*** SUMMARY ***\n"
           "Total pot 10 | Rake 0\n"
           "Seat 1: p1 (button) (small blind) folded before the Draw\n"
           "Seat 2: " + hero + " (big blind) collected (10)\n";
}

}  // namespace qm::testing
