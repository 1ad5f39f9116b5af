#pragma once
// Stack-depth evidence written by hand for the recorded 3-bet statistics:
// the two tables with the columns readers use, and a known row for every
// decision of a hand (the actor's own stack and pot, and an effective
// opponent stack equal to the actor's) that each case then damages.

#include <cstdint>
#include <string>

#include "quill_mark/core/sqlite.hpp"

namespace qm::testing {

inline void install_funding_tables(core::Connection& db) {
    db.exec(
        "CREATE TABLE IF NOT EXISTS stack_depth_hands(hand_row_id INTEGER PRIMARY KEY,source_digest TEXT NOT NULL,"
        "format_version INTEGER NOT NULL,research_format INTEGER NOT NULL,state TEXT NOT NULL,reason TEXT,"
        "decision_count INTEGER NOT NULL);"
        "CREATE TABLE IF NOT EXISTS stack_depth_decisions(hand_row_id INTEGER NOT NULL,player TEXT NOT NULL,"
        "event_index INTEGER NOT NULL,actor_state TEXT NOT NULL,effective_state TEXT NOT NULL,actor_stack INTEGER,"
        "effective_stack INTEGER,big_blind INTEGER,pot_before INTEGER,live_opponents INTEGER,reason TEXT,"
        "PRIMARY KEY(hand_row_id,player,event_index))");
}

inline void fund(core::Connection& db, int64_t row) {
    const std::string id = std::to_string(row);
    db.exec("INSERT INTO stack_depth_hands SELECT id,digest,1,3,'known',NULL,(SELECT COUNT(*) FROM decision_facts "
            "WHERE hand_row_id=id) FROM hands WHERE id=" + id);
    db.exec("INSERT INTO stack_depth_decisions SELECT hand_row_id,player,event_index,'known','known',stack_before,"
            "stack_before,2,pot_before,1,NULL FROM decision_facts WHERE hand_row_id=" + id);
}

}  // namespace qm::testing
