#pragma once
// Native club records written for the tests.

#include <string>

namespace qm::testing {

// Heads-up limit triple draw: a raise and call, an exchange and a blind draw,
// an uncalled bet returned at the summary, a collection and a show.
inline const std::string TRIPLE =
    "#1001: Limit 2-7 Triple Draw - 10/20\n"
    "2024-03-09 21:07:45\n"
    "Table 'Ann's 'Table'' Seat 1 is the button\n"
    "Seat 1: Ann (100)\n"
    "Seat 2: Bob Jr (100)\n"
    "*** 1ST BETTING ROUND ***\n"
    "Ann: posts the small blind 5\n"
    "Bob Jr: posts the big blind 10\n"
    "Dealt to Ann: [2c 3d 4h 5s Kc]\n"
    "Dealt to Bob Jr: [X X X X X]\n"
    "Ann: raises to 20\n"
    "Bob Jr: calls 20\n"
    "*** 1ST DRAW ***\n"
    "Ann: discards [Kc] draws [7d]\n"
    "Bob Jr: draws 2\n"
    "*** 2ND BETTING ROUND ***\n"
    "Ann: bets 10\n"
    "Bob Jr: folds\n"
    "*** SUMMARY * **\n"
    "Seat 1: Ann (120) +20\n"
    "Seat 2: Bob Jr (80)\n"
    "Ann wins pot (40)\n"
    "Ann: shows [2c 3d 4h 5s 7d]\n";

}  // namespace qm::testing
