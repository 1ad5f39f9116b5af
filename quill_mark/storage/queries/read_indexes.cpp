// Indexes that answer the reads from narrow entries instead of wide rows.
// None is unique, so the layout rules on unique indexes are untouched.

#include <array>
#include <string_view>

#include "quill_mark/storage/queries/read_indexes.hpp"

namespace qm::read_indexes {

namespace {

constexpr std::array<std::string_view, 19> READ_INDEXES = {
    // Status first: the default "complete" selection, alone or with game
    // filters, is one range of entries that hold every game column, for the
    // list total, a filtered page and the dashboard's games.
    "CREATE INDEX IF NOT EXISTS hands_status_scope ON hands(status, room, family, variant, ruleset_id, currency, "
    "unit_scale, timestamp, id)",
    // The showdown hits of account statistics: only rows that showed with an
    // opportunity, by account identity (the two flags close the entry so
    // that it covers the condition).
    "CREATE INDEX IF NOT EXISTS participant_showdowns ON participant_facts(room, family, variant, ruleset_id, "
    "player, currency, unit_scale, showdown, showdown_opportunity) WHERE showdown<>0 AND showdown_opportunity<>0",
    // The dashboard's money of the recorded hero per game, one narrow entry
    // per hand (hero closes the entry so that it covers the condition).
    "CREATE INDEX IF NOT EXISTS participant_hero_money ON participant_facts(family, variant, ruleset_id, currency, "
    "unit_scale, hand_row_id, net, invested, won, showdown, showdown_opportunity, big_blind, hero) WHERE hero=1",
    // The text search's own columns of a hand: a search that must test every
    // hand reads these narrow entries instead of the first page of each wide
    // hand row.
    "CREATE INDEX IF NOT EXISTS hands_search ON hands(room, hand_id, table_name)",
    // A hand's status, digest and money identity by its id: the results
    // reads test every selected hand for them (the digest binds its game
    // context and recorded stakes) and the digest lies behind the wide texts.
    "CREATE INDEX IF NOT EXISTS hands_row_identity ON hands(id, status, digest, currency, unit_scale)",
    // The tournament pages: current tournament contexts, each hand's account
    // and game identity, and one player's net, all from narrow entries.
    "CREATE INDEX IF NOT EXISTS hand_game_context_current ON hand_game_context(game_kind, context_version, "
    "hand_row_id, tournament_id, canonical_digest) WHERE issue IS NULL",
    "CREATE INDEX IF NOT EXISTS hands_context_scope ON hands(id, room, hero, digest, status, family, variant, "
    "ruleset_id, currency, unit_scale, timestamp)",
    "CREATE INDEX IF NOT EXISTS participant_net ON participant_facts(hand_row_id, player, net)",
    // The draw statistics test, for each decision, the earlier and later
    // decisions of the same hand by phase, player, kind and amounts: these
    // entries answer those tests without reading the decision rows.
    "CREATE INDEX IF NOT EXISTS decision_sequence ON decision_facts(hand_row_id, event_index, phase, player, kind, "
    "amount, draw_count, stack_before, facing_bet)",
    // One player's statements: the player's participant rows in hand order
    // with the account, the grouping and the stored flags the built-ins
    // read, so a player's hands are one narrow range instead of a row
    // lookup per hand spread over the whole table.
    "CREATE INDEX IF NOT EXISTS participant_player_reads ON participant_facts(player, hand_row_id, room, family, "
    "variant, ruleset_id, currency, unit_scale, betting, hero, seat, table_name, position, timestamp, "
    "vpip_opportunity, vpip, pfr_opportunity, pfr, pat_opportunity, pat, showdown_opportunity, showdown)",
    // One player's hands newest first (the hand breaks ties of time): a
    // page of that player's hands walks these entries and stops at the
    // page's end, where the player's hand order above would sort them all.
    "CREATE INDEX IF NOT EXISTS participant_player_moments ON participant_facts(player, julianday(timestamp), "
    "hand_row_id)",
    // One account's hands newest first, by betting: a results group's hand
    // page walks these entries and stops at the page's end. Position, big
    // blind and the hero flag follow, so the rows of the account's other
    // groups are passed over without reading them; the money and counter
    // columns close the entry, so the player overview (and results of a named
    // player) read the account from it instead of a wide row per hand spread
    // over the whole table. It replaces the narrower entry of the same order,
    // which the install drops.
    "DROP INDEX IF EXISTS participant_account_moments",
    "CREATE INDEX IF NOT EXISTS participant_account_reads ON participant_facts(player, room, family, variant, "
    "ruleset_id, currency, unit_scale, betting, julianday(timestamp), hand_row_id, position, big_blind, hero, "
    "timestamp, net, won, invested, vpip_opportunity, vpip, pfr_opportunity, pfr, aggressive, calls)",
    // The same player's decisions hand by hand, with what the decision
    // statistics test, for the join from those participant rows.
    "CREATE INDEX IF NOT EXISTS decision_player_reads ON decision_facts(player, hand_row_id, event_index, phase, "
    "betting_round, draw_round, kind, draw_count, amount, facing_bet, stack_before, pat)",
    // The round-0 decisions that face one raise: a participant's 3-bet
    // anchor counts them for each player-hand, and prior_aggressor is in no
    // other entry, so without these the count reads a wide row per hand
    // spread over the whole table. The condition repeats the anchor's own
    // terms (so its statement can use the index) and keeps it to a fraction
    // of the decisions.
    "CREATE INDEX IF NOT EXISTS decision_raise_anchors ON decision_facts(player, hand_row_id, event_index, phase, "
    "betting_round, kind, facing_bet, prior_aggressor) WHERE prior_aggressor=1 AND facing_bet>0 AND "
    "kind IN ('fold','call','raise') AND (phase=0 OR betting_round=0)",
    // The blinds' opening-round decisions, by hand, blind and order: the
    // blind statistics look up a blind's opening rows for every player-hand
    // (its own, or the other blind's before or after a decision; their
    // coverage the small blind's of every hand), and position and
    // prior_aggressor are in no other entry, so each lookup read the wide
    // rows of every opening decision of the hand. About one entry in nine.
    "CREATE INDEX IF NOT EXISTS decision_blind_openings ON decision_facts(hand_row_id, position, event_index, "
    "player, phase, betting_round, kind, amount, facing_bet, stack_before, prior_aggressor) WHERE "
    "(position='SB' OR position='BB') AND (phase=0 OR betting_round=0)",
    // A family's recorded game fields hand by hand: the context inventory
    // reads each history's distinct fields as they stream from these
    // entries, where any other entry holding the fields is in account order
    // and needs every row sorted first. The condition holds for every row
    // (the column is NOT NULL) and only that reader states it: without
    // statistics SQLite would walk a whole family's entries for one
    // player's rows. (It is not "IS NOT NULL": SQLite drops that test of a
    // NOT NULL column read through a view, and then cannot use the entries.)
    "CREATE INDEX IF NOT EXISTS participant_family_games ON participant_facts(family, hand_row_id, room, variant, "
    "ruleset_id, currency, unit_scale, betting) WHERE typeof(betting)<>'null'",
    // Every participant row's hand and money identity in hand order: the
    // stakes inventory reads all rows down to their distinct hands, which
    // these entries give already grouped, instead of a wide row each.
    "CREATE INDEX IF NOT EXISTS participant_hand_money ON participant_facts(hand_row_id, room, betting, currency, "
    "unit_scale)",
    // A game population's player-hands in hand order: counting a population
    // past the cohort cap reads each row's account and hand from these
    // entries, and then each hand's identity and game context in order,
    // where the account-ordered entries leave a wide row and two lookups per
    // player-hand scattered over the whole file. The condition holds for
    // every row (the column is NOT NULL) and only the cohort population
    // reads state it: without statistics SQLite would take these entries
    // over a few named accounts' own for any read that names every game
    // column.
    "CREATE INDEX IF NOT EXISTS participant_population_hands ON participant_facts(room, family, variant, ruleset_id, "
    "currency, unit_scale, betting, hand_row_id, player) WHERE typeof(player)<>'null'",
};

}  // namespace

void install_read_indexes(core::Connection& db, const std::function<void()>& check) {
    for (const auto statement : READ_INDEXES) {
        if (check) check();
        db.exec(std::string(statement));
    }
}

}  // namespace qm::read_indexes
