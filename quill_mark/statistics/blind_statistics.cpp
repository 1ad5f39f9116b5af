/*
 * Builds SQL predicate text for the two blinds' decisions in the first betting round, and counts
 * how far the proofs behind the blind-versus-blind predicates are known. Small string builders
 * nest into opportunity conditions, which table() pairs with a hit test and a name once per
 * process; ids, definitions, participant columns and anchors are derived from that table. A
 * separate query sorts the selected player-hands into known, pending and unavailable, and
 * coverage() and account_coverage() turn those counts into records. The predicates expect the
 * aliases d and p from the enclosing statement, so helpers that open a subquery bring aliases of
 * their own.
 */
#include "quill_mark/statistics/blind_statistics.hpp"

#include <set>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"
#include "quill_mark/statistics/decision_rules.hpp"
#include "quill_mark/statistics/scope_compiler.hpp"
#include "quill_mark/statistics/statistic_evaluation.hpp"
#include "quill_mark/statistics/statistic_predicates.hpp"

namespace qm::blind_statistics {

namespace {

using nlohmann::json;
using statistic_predicates::condition;

using decision_rules::ACTIONS;
// Shared by opportunity_anchor() and counterpart_sql(), which throw it before a refused alias can
// become part of any SQL text.
constexpr const char* REFUSED = "Choose an exact blind statistic opportunity";
// Completes a test on a position column. A NULL position makes NOT IN yield NULL and not true, so
// the users of this text also state IS NOT NULL.
constexpr const char* NON_BLIND = "NOT IN ('SB','BB','UNKNOWN','')";

// The first betting round: pure draw phase zero, or hybrid betting round
// zero where the phase is null.
std::string opening_clock(const std::string& x) { return "COALESCE(" + x + ".phase," + x + ".betting_round)=0"; }

// Row x is an opening-round row of the blind at `position`. The read index
// decision_blind_openings holds exactly the opening rows of both blinds;
// its condition is repeated here as it states it (the clock above implies
// it), so that a search of a blind's rows reads those narrow entries.
std::string seated(const std::string& x, const char* position) {
    // The OR is wider than the opening clock: a row with phase 1 and betting_round 0 passes here,
    // while COALESCE yields 1 and fails. It narrows the search and does not replace the clock. The
    // position is pasted in as a literal, so pass fixed strings only.
    return x + ".position='" + position + "' AND (" + x + ".phase=0 OR " + x + ".betting_round=0)";
}

// Binds the shared decision rules to the opening clock, once. The wrappers below that take a
// decision alias go through this instance, so that order, first choice and earlier aggression are
// all judged on the same round.
const decision_rules::Rules& rules() {
    static const decision_rules::Rules first_round{opening_clock};
    return first_round;
}

std::string before(const std::string& x, const std::string& t) { return rules().before(x, t); }
std::string rows(const std::string& alias, const std::string& where) { return decision_rules::Rules::rows(alias, where); }
std::string first(const std::string& t) { return rules().first(t); }
std::string aggressions(int n, const std::string& t) { return rules().aggressions(n, t); }
std::string unopened(const std::string& t) { return rules().unopened(t); }

// Judges t against what came before t itself, so it can be applied to an earlier row such as the
// opener. A NULL or zero amount fails the comparison, and the row is then no raise.
std::string first_in_raise(const std::string& t) {
    return t + ".kind IN ('bet','raise') AND " + t + ".amount>0 AND " + first(t) + " AND " + aggressions(0, t) +
           " AND " + unopened(t);
}

// The snapshot of research row `r` (the decision of `r.player`) is known
// and `also` holds: a bounded array of distinct live opponents, each an
// object with a non-empty text player other than the actor and an array of
// draws. Every JSON function runs only on valid text (the CASE guards it;
// AND does not order its terms), so a damaged row is merely unknown.
std::string known_snapshot(const std::string& r, const std::string& also = "1") {
    const std::string context = r + ".context";
    const std::string list = "'$.opponent_prior_draws'";
    // Builds the JSON path of one field of a json_each item. For the first opponent, fullkey is
    // $.opponent_prior_draws[0], and the appended key gives $.opponent_prior_draws[0].player.
    const auto member = [&](const std::string& item, const char* key) {
        return context + "," + item + ".fullkey||'." + key + "'";
    };
    // A missing key has a NULL type, and IS turns that into false, so the inner NOT finds the
    // damaged item; with = the NULL would let it slip through. Two entries naming one player give
    // a distinct count of 1 against a length of 2 and fail. An empty array passes. The extra
    // condition sits inside THEN, so it may use JSON functions on the context too.
    return "CASE WHEN json_valid(" + context + ") THEN json_type(" + context + "," + list + ") IS 'array' AND " +
           "json_array_length(" + context + "," + list + ")<=63 AND NOT EXISTS (SELECT 1 FROM json_each(" + context +
           "," + list + ") live_item WHERE NOT (json_type(" + member("live_item", "player") +
           ") IS 'text' AND json_extract(" + member("live_item", "player") + ")<>'' AND json_extract(" +
           member("live_item", "player") + ")<>" + r + ".player AND json_type(" + member("live_item", "draws") +
           ") IS 'array')) AND (SELECT COUNT(DISTINCT json_extract(" + member("live_unique", "player") +
           ")) FROM json_each(" + context + "," + list + ") live_unique)=json_array_length(" + context + "," + list +
           ") AND " + also + " ELSE 0 END";
}

// Just before T, the research context of T's hand at its present digest
// shows exactly one live opponent: the player seated at blind `other`.
std::string only_other_blind(const std::string& t, const char* other) {
    // Element 0 can be read directly because the length is required to be 1. The seat is taken
    // from participant_facts, matched by player within the same hand.
    const std::string one_other =
        "json_array_length(blind_context.context,'$.opponent_prior_draws')=1 AND EXISTS (SELECT 1 FROM "
        "participant_facts blind_other WHERE blind_other.hand_row_id=" + t + ".hand_row_id AND blind_other.player="
        "json_extract(blind_context.context,'$.opponent_prior_draws[0].player') AND blind_other.player<>" + t +
        ".player AND blind_other.position='" + other + "')";
    // The digest comparison rejects a proof made from different hand contents. The snapshot is
    // matched by hand, player and event index, so each decision needs a snapshot of its own, and a
    // missing one makes EXISTS false, not NULL. INDEXED BY makes SQLite refuse the statement if
    // hands_row_identity is absent, so that index cannot be dropped or renamed without changing
    // this text.
    return "EXISTS (SELECT 1 FROM stat_research_hands blind_proof JOIN hands blind_hand INDEXED BY "
           "hands_row_identity ON blind_hand.id=blind_proof.hand_row_id JOIN stat_research_decisions blind_context ON "
           "blind_context.hand_row_id=blind_proof.hand_row_id AND blind_context.player=" + t +
           ".player AND blind_context.event_index=" + t + ".event_index WHERE blind_proof.hand_row_id=" + t +
           ".hand_row_id AND blind_proof.source_digest=blind_hand.digest AND blind_proof.format_version=3 AND "
           "blind_proof.state='known' AND " + known_snapshot("blind_context", one_other) + ")";
}

// The small blind's first choice in a pot folded to it, with only the big
// blind live.
std::string entry(const std::string& t) {
    // Applied both to the tested decision d and to the earlier row sb_entry, so the later nodes of
    // a tree rest on the same entry rule that counts the entry itself. Loosening it here changes
    // the denominators of every blind-versus-blind row.
    return seated(t, "SB") + " AND " + t + ".kind IN ('fold','call','raise') AND " + t + ".stack_before>0 AND " + t +
           ".facing_bet>0 AND " + opening_clock(t) + " AND " + first(t) + " AND " + aggressions(0, t) + " AND " +
           unopened(t) + " AND " + only_other_blind(t, "BB");
}

// Requires an earlier small blind entry of the given kind: "raise" leads to bb_open(), "call" to
// bb_limp(). The positive amount is added here because entry() does not test it.
std::string entry_before(const char* kind) {
    return rows("sb_entry", before("sb_entry", "d") + " AND sb_entry.kind='" + kind + "' AND sb_entry.amount>0 AND " +
                                entry("sb_entry"));
}

std::string base() { return opening_clock("d") + " AND d.stack_before>0"; }

// Every sibling choice of one situation shares this denominator.
std::string response() {
    // A fold needs no amount, but a call or raise with a NULL or zero amount drops out, as does a
    // decision whose facing_bet is NULL. This keeps unknown prices out of the denominator for all
    // siblings alike.
    return base() + " AND d.kind IN ('fold','call','raise') AND (d.kind='fold' OR d.amount>0) AND d.facing_bet>0";
}

// The blind must be making its first choice after one aggression, and that aggression must be a
// non-blind's first-in raise. The caller test covers only events after the opener: with a raise at
// event 4 and a paid call at event 6, a blind acting at event 7 has no opportunity. What happened
// before the raise is judged by first_in_raise() on the opener's own row.
std::string blind_response(const char* position) {
    return response() + " AND " + seated("d", position) + " AND " + first("d") + " AND " + aggressions(1, "d") +
           " AND " +
           rows("opener", before("opener", "d") + " AND opener.player<>d.player AND opener.position IS NOT NULL AND "
                                                  "opener.position " + NON_BLIND + " AND " + first_in_raise("opener") +
                              " AND NOT " +
                              rows("caller", before("caller", "d") + " AND caller.event_index>opener.event_index AND "
                                                                     "caller.kind='call' AND caller.amount>0"));
}

std::string sb_entry() { return response() + " AND " + entry("d"); }

// The live opponent is proved twice: at the small blind's entry, where only the big blind may
// remain, and again at d, where only the small blind may remain.
std::string bb_open() {
    return response() + " AND " + seated("d", "BB") + " AND " + first("d") + " AND " + aggressions(1, "d") + " AND " +
           entry_before("raise") + " AND " + only_other_blind("d", "SB");
}

// Cannot be built on response(), which demands a positive facing_bet, since a big blind facing a
// limp has nothing to pay. The test is for exactly 0, so a NULL price still fails. A check needs
// no amount, a raise does.
std::string bb_limp() {
    return base() + " AND " + seated("d", "BB") +
           " AND d.kind IN ('check','raise') AND d.facing_bet=0 AND (d.kind='check' OR d.amount>0) AND " + first("d") +
           " AND " + aggressions(0, "d") + " AND " + entry_before("call") + " AND " + only_other_blind("d", "SB");
}

// The small blind answers the big blind's raise over its own entry.
std::string sb_response(const char* initial, int raises) {
    // Stands inside the sb_entry subquery, so it can refer to sb_entry.event_index and fix the
    // order entry, raise, answer. The big blind's raise sees one aggression fewer than d does: 0
    // after a limp, 1 after an open. The answered test keeps only the first reply: with the raise
    // at event 5 and a reply at event 6, a small blind choice at event 9 is not counted.
    const std::string bb_raise =
        rows("bb_raise", before("bb_raise", "d") + " AND bb_raise.event_index>sb_entry.event_index AND "
                                                   "bb_raise.player<>d.player AND " + seated("bb_raise", "BB") +
                             " AND bb_raise.kind='raise' AND bb_raise.amount>0 AND " +
                             first("bb_raise") + " AND " + aggressions(raises - 1, "bb_raise") + " AND " +
                             only_other_blind("bb_raise", "SB") + " AND NOT " +
                             rows("answered", before("answered", "d") +
                                                  " AND answered.event_index>bb_raise.event_index AND "
                                                  "answered.player=d.player AND answered.kind IN " + ACTIONS));
    // There is no first-choice test on d, because the small blind has already acted with its
    // entry. The raise count identifies the node instead: 1 for a limp then raised, 2 for an open
    // then raised again.
    return response() + " AND " + seated("d", "SB") + " AND " + aggressions(raises, "d") + " AND " +
           rows("sb_entry", before("sb_entry", "d") + " AND sb_entry.player=d.player AND sb_entry.kind='" + initial +
                                "' AND sb_entry.amount>0 AND " + entry("sb_entry") + " AND " + bb_raise) +
           " AND " + only_other_blind("d", "BB");
}

// A recorded non-blind position at the table.
std::string folded_table() {
    // Looks at the hand's roster, not at its actions. It is only joined to tree conditions, which
    // already establish that just the two blinds were live. One matching participant is enough.
    return "EXISTS (SELECT 1 FROM participant_facts table_position WHERE table_position.hand_row_id=d.hand_row_id AND "
           "table_position.position IS NOT NULL AND table_position.position " + std::string(NON_BLIND) + ")";
}

// One statistic. The opportunity is a complete condition on d, while the hit is only the test of
// the action's kind, so a hit means something only together with its opportunity.
struct Row {
    std::string id;
    std::string name;
    std::string opportunity;
    std::string hit;
};

// Built on first use and constant afterwards, which keeps the references and the pointers from
// find() valid. The order here is the order of ids(), definitions and fields. The rows are 2
// blinds with 3 actions, 14 tree rows, and those 14 again in 2 scopes: 6 + 14 + 28 = 48.
const std::vector<Row>& table() {
    static const std::vector<Row> rows_ = [] {
        const std::string fold = "d.kind='fold'", call = "d.kind='call'", raise = "d.kind='raise'",
                          check = "d.kind='check'";
        std::vector<Row> out;
        // The upper-case text serves both as the position value in the SQL and as the label. The
        // three rows share one opportunity that admits only fold, call and raise, so their hits
        // split it without overlap.
        for (const auto& [blind, sibling] : {std::pair{"sb", "SB"}, std::pair{"bb", "BB"}}) {
            const std::string seat(sibling), stem(blind), opportunity = blind_response(sibling);
            out.push_back({stem + "_fold_vs_open", seat + " Fold vs first-in raise", opportunity, fold});
            out.push_back({stem + "_call_vs_open", seat + " Call vs first-in raise", opportunity, call});
            out.push_back(
                {stem + "_three_bet_vs_open", seat + " 3-bet \u00b7 response % vs first-in raise", opportunity, raise});
        }
        const std::string entered = sb_entry(), opened = bb_open(), limped = bb_limp(),
                          limp_response = sb_response("call", 1), open_response = sb_response("raise", 2);
        // Siblings must take the same opportunity string, or their rates would no longer share a
        // denominator. The limped group has only check and raise because bb_limp() admits no other
        // kind.
        const std::vector<Row> trees = {
            {"bvb_sb_open", "SB Open raise \u00b7 folded to SB", entered, raise},
            {"bvb_sb_limp", "SB Limp \u00b7 folded to SB", entered, call},
            {"bvb_sb_fold", "SB Fold \u00b7 folded to SB", entered, fold},
            {"bvb_bb_fold_vs_open", "BB Fold vs SB open", opened, fold},
            {"bvb_bb_call_vs_open", "BB Call vs SB open", opened, call},
            {"bvb_bb_three_bet_vs_open", "BB 3-bet \u00b7 response % vs SB open", opened, raise},
            {"bvb_bb_check_vs_limp", "BB Check vs SB limp", limped, check},
            {"bvb_bb_raise_vs_limp", "BB Raise \u00b7 response % vs SB limp", limped, raise},
            {"bvb_sb_limp_fold_vs_raise", "SB limp then Fold vs BB raise", limp_response, fold},
            {"bvb_sb_limp_call_vs_raise", "SB limp then Call vs BB raise", limp_response, call},
            {"bvb_sb_limp_reraise", "SB limp then Re-raise \u00b7 response % vs BB raise", limp_response, raise},
            {"bvb_sb_open_fold_vs_three_bet", "SB open then Fold vs BB 3-bet", open_response, fold},
            {"bvb_sb_open_call_vs_three_bet", "SB open then Call vs BB 3-bet", open_response, call},
            {"bvb_sb_open_four_bet", "SB open then 4-bet \u00b7 response % vs BB 3-bet", open_response, raise},
        };
        out.insert(out.end(), trees.begin(), trees.end());
        const std::string folded = folded_table();
        // Each tree row is repeated per scope, with the leading "bvb_" replaced: bvb_sb_open
        // becomes bvb_hu_sb_open and bvb_folded_sb_open. EXISTS is either 0 or 1, so the two modes
        // are exact complements and each opportunity of the unscoped row falls into one of them.
        for (const auto& [prefix, label, mode] :
             {std::tuple{"bvb_hu_", "heads-up table", "NOT " + folded},
              std::tuple{"bvb_folded_", "3+ players, folded to blinds", folded}}) {
            for (const Row& tree : trees) {
                out.push_back({prefix + tree.id.substr(4), tree.name + " \u00b7 " + label,
                               tree.opportunity + " AND " + mode, tree.hit});
            }
        }
        return out;
    }();
    return rows_;
}

// Scans the table in order and returns a pointer into it, or null for an unknown id, which the
// caller has to test.
const Row* find(std::string_view id) {
    for (const Row& row : table())
        if (row.id == id) return &row;
    return nullptr;
}

bool is_bvb(std::string_view id) { return id.starts_with("bvb_"); }

// The text is chosen by id prefix alone, so a new scope in table() also needs its sentence here.
// An unscoped tree row gets the shared blind-versus-blind text without a scope sentence.
std::string description(const std::string& id) {
    std::string text =
        "Pure draw phase zero or hybrid betting round zero. First recorded response in this exact situation. All "
        "sibling action rates share the same observed-choice denominator, including calls for the remaining stack; "
        "a recorded raise response is not a funded/legal re-raise opportunity. Unknown prices are excluded. ";
    if (is_bvb(id)) {
        text +=
            "True blind versus blind: immediately before the first SB choice only SB and BB were live, no earlier "
            "player voluntarily paid. Digest-bound pre-action snapshots prove entry and the live other blind at the "
            "selected response. Earlier limpers, isolation pots and third all-in opponents are excluded. Heads-up "
            "button/SB remains SB. ";
        if (id.starts_with("bvb_hu_")) {
            text += "This scope is heads-up tables: the recorded position roster has only SB and BB. ";
        } else if (id.starts_with("bvb_folded_")) {
            text += "This scope is tables with a recorded non-blind position that folded before the SB entry. ";
        }
    } else {
        text +=
            "A first SB or BB response faces a non-blind first-in raise with no intervening positive caller. SB/BB "
            "raisers, isolation raises and previously limped pots are excluded. ";
    }
    return text + "At most one opportunity per selected account-hand.";
}

using decision_rules::owned;

// Opens the subquery that supplies d, while p must come from the enclosing statement. EXISTS gives
// 1 however many decisions match, which limits a player-hand to one opportunity. Other families
// get 0 without searching decision_facts.
std::string column(const std::string& predicate, const std::string& field) {
    return "CASE WHEN p.family IN ('draw','draw_community') THEN EXISTS (SELECT 1 FROM decision_facts d WHERE " +
           owned(predicate) + ") ELSE 0 END AS \"" + field + "\"";
}

// The counting statement of the blind proofs: per selected player-hand of
// either draw family, 0 known, 1 pending, 2 unavailable. A blind needs a
// proof only where the pot may have been folded to the small blind.
std::map<statistic_coverage::Account, statistic_coverage::Counts> count(
    analytics::Analytics& engine, const query_filters::QueryFilters& filters,
    const statistic_coverage::CoverageOptions& options, bool by_account) {
    scope_compiler::ScopeOptions scope_options;
    // Asks only for what the query below reads: family to filter, position and hand_row_id to
    // classify, room and player to group.
    scope_options.projection = std::set<std::string>{"room", "family", "player", "position", "hand_row_id"};
    scope_options.participated_only = options.participated_only;
    scope_options.reviewed_ownership = options.reviewed_ownership;
    scope_options.hand_ids = options.hand_ids;
    scope_options.identities = options.identities;
    scope_options.hand_id = false;
    const scope_compiler::CompiledScope compiled = statistic_evaluation::scope(engine, filters, scope_options);

    // Repeats the conditions of entry() except the proof of the live big blind. That omission is
    // deliberate in effect: with the proof included, a hand lacking it would fail the candidate
    // test and be classed 0, known, instead of pending or unavailable.
    const std::string candidate =
        "EXISTS (SELECT 1 FROM decision_facts entry WHERE entry.hand_row_id=e.hand_row_id AND " +
        seated("entry", "SB") + " AND " + opening_clock("entry") +
        " AND entry.kind IN ('fold','call','raise') AND entry.stack_before>0 AND entry.facing_bet>0 AND " +
        first("entry") + " AND " + aggressions(0, "entry") + " AND " + unopened("entry") + ")";
    // The hand's proof and digest are looked up only for a blind's hand that
    // may have been folded to the small blind: joined to every selected row,
    // they cost two searches a row where most rows need neither.
    std::string classes;
    // The order of the branches matters. A hand with no research row is pending; one whose row is
    // not known, has another format or carries a different digest is unavailable. Only then are
    // the snapshots checked, and one opening action of either blind without a usable snapshot
    // makes the player-hand unavailable.
    if (research_ready(engine.db())) {
        classes = " WHEN NOT EXISTS (SELECT 1 FROM stat_research_hands r WHERE r.hand_row_id=e.hand_row_id) THEN 1 "
                  "WHEN NOT EXISTS (SELECT 1 FROM stat_research_hands r JOIN hands h INDEXED BY hands_row_identity ON "
                  "h.id=r.hand_row_id WHERE r.hand_row_id=e.hand_row_id AND r.state='known' AND r.format_version=3 "
                  "AND r.source_digest=h.digest) THEN 2 WHEN EXISTS (SELECT 1 FROM decision_facts blind WHERE "
                  "blind.hand_row_id=e.hand_row_id AND " + opening_clock("blind") +
                  " AND (blind.position='SB' OR blind.position='BB') AND (blind.phase=0 OR blind.betting_round=0) "
                  "AND blind.kind IN " + ACTIONS +
                  " AND NOT EXISTS (SELECT 1 FROM stat_research_decisions snapshot WHERE "
                  "snapshot.hand_row_id=blind.hand_row_id AND snapshot.player=blind.player AND "
                  "snapshot.event_index=blind.event_index AND " + known_snapshot("snapshot") + ")) THEN 2 ELSE 0";
    } else {
        classes = " ELSE 1";  // no research rows can exist yet
    }
    const std::string account = by_account ? "e.room AS room,e.player AS player," : "";
    // The compiled text must supply the eligible rows and end where another table expression can
    // follow. Without grouping, the aggregate returns a row even over no hands, and COALESCE turns
    // its NULL sums into 0. Pending is not selected: with 10 hands, 7 known and 1 unavailable, the
    // other 2 are pending.
    const std::string sql =
        compiled.sql + ", blind_classes AS (SELECT " + account + "CASE WHEN e.position NOT IN ('SB','BB') OR NOT " +
        candidate + " THEN 0" + classes +
        " END AS class FROM eligible e WHERE e.family IN ('draw','draw_community')) SELECT " +
        (by_account ? "room,player," : "'','',") +
        "COUNT(*),COALESCE(SUM(class=0),0),COALESCE(SUM(class=2),0) FROM blind_classes" +
        (by_account ? " GROUP BY room,player" : "");
    // The optional hook runs before the statement is prepared and again after the last row; if it
    // throws, no counts are returned.
    if (engine.check) engine.check();
    auto select = engine.db().prepare(sql);
    // SQLite numbers parameters from 1, so value 0 is bound to parameter 1.
    for (std::size_t i = 0; i < compiled.values.size(); ++i) select.bind(static_cast<int>(i + 1), compiled.values[i]);
    std::map<statistic_coverage::Account, statistic_coverage::Counts> out;
    while (select.step()) {
        // Without grouping, both key columns are empty strings, and that is the key coverage()
        // looks up.
        out[{select.column_text(0), select.column_text(1)}] = {
            .total = select.column_int64(2), .known = select.column_int64(3), .unavailable = select.column_int64(4)};
    }
    if (engine.check) engine.check();
    return out;
}

}  // namespace

const std::vector<std::string>& ids() {
    static const std::vector<std::string> out = [] {
        std::vector<std::string> list;
        for (const Row& row : table()) list.push_back(row.id);
        return list;
    }();
    return out;
}

// Filters ids(), so catalogue order is kept; the six rows against a non-blind raise fall away.
const std::vector<std::string>& bvb_ids() {
    static const std::vector<std::string> out = [] {
        std::vector<std::string> list;
        for (const auto& id : ids())
            if (is_bvb(id)) list.push_back(id);
        return list;
    }();
    return out;
}

// Two names per id, the opportunity first: bvb_sb_open_opportunity, then bvb_sb_open.
const std::vector<std::string>& bvb_fields() {
    static const std::vector<std::string> out = [] {
        std::vector<std::string> list;
        for (const auto& id : bvb_ids()) {
            list.push_back(id + "_opportunity");
            list.push_back(id);
        }
        return list;
    }();
    return out;
}

std::vector<json> BlindStatistics::definitions() const {
    std::vector<json> out;
    for (const Row& row : table()) {
        // The definition refers to the opportunity through its column name, not its SQL, so that
        // name must match the one participant_columns() emits.
        out.push_back(decision_rules::body(row.id, row.name, description(row.id), condition(row.id + "_opportunity"),
                                           json::array({"draw", "draw_community"})));
    }
    return out;
}

statistic_catalogue::Columns BlindStatistics::participant_columns() const {
    return decision_rules::participant_columns(table(), column);
}

std::vector<std::string> BlindStatistics::fields() const { return decision_rules::fields(table()); }

const BlindStatistics& provider() {
    static const BlindStatistics instance;
    return instance;
}

// Both aliases are checked before they are written into the SQL, and the id is looked up first, so
// an unknown id throws as well.
std::string opportunity_anchor(std::string_view ident, std::string_view actor, std::string_view event) {
    const Row* row = find(ident);
    if (row == nullptr || !decision_rules::internal_alias(actor) || !decision_rules::internal_alias(event)) throw core::ValueError(REFUSED);
    return decision_rules::rebound(owned(row->opportunity), actor, event);
}

// Collects the field names from both expressions; either may be absent. The six rows against a
// non-blind raise do not count, since their predicates need no snapshot proof.
bool uses(const json& definition) {
    std::set<std::string> named;
    for (const char* key : {"opportunity", "hit"}) {
        if (const auto found = definition.find(key); found != definition.end()) {
            named.merge(scope_compiler::referenced_fields(*found));
        }
    }
    for (const auto& field : bvb_fields())
        if (named.contains(field)) return true;
    return false;
}

// An anchor that is an object decides alone: if its base id or version does not fit, the result is
// empty even for a built-in definition. The version must be stored as an integer, so 1.0 is
// refused.
std::optional<std::string> bvb_base_id(const json& definition) {
    const auto bvb_at_one = [](const json& id, const json& version) -> std::optional<std::string> {
        if (!id.is_string() || !version.is_number_integer() || version.get<int64_t>() != 1) return std::nullopt;
        const auto& known = bvb_ids();
        const std::string text = id.get<std::string>();
        if (std::find(known.begin(), known.end(), text) == known.end()) return std::nullopt;
        return text;
    };
    // Static because member() returns references; a missing key or a non-object yields this null
    // value, which lets lookups be chained without checks between them.
    static const json none;
    const auto member = [](const json& object, const char* key) -> const json& {
        if (!object.is_object()) return none;
        const auto found = object.find(key);
        return found == object.end() ? none : *found;
    };
    const json& anchor = member(member(definition, "decision_context"), "anchor");
    if (anchor.is_object()) return bvb_at_one(member(anchor, "base_id"), member(anchor, "base_version"));
    if (member(definition, "builtin") != true) return std::nullopt;
    return bvb_at_one(member(definition, "id"), member(definition, "version"));
}

// The definition is tested before the alias, so a definition outside these trees returns nullopt
// without throwing. The resulting SQL gives 'unknown' when the decision is not a blind's or the
// other blind is not proved to be the only live opponent.
std::optional<std::string> counterpart_sql(const json& definition, std::string_view event) {
    if (!bvb_base_id(definition)) return std::nullopt;
    if (!decision_rules::internal_alias(event)) throw core::ValueError(REFUSED);
    const std::string e(event);
    return "CASE WHEN " + e + ".position='SB' AND " + only_other_blind(e, "BB") + " THEN 'BB' WHEN " + e +
           ".position='BB' AND " + only_other_blind(e, "SB") + " THEN 'SB' ELSE 'unknown' END";
}

bool research_ready(core::Connection& db) { return stat_research_projection::schema_ready(db); }

// Changes the result passed in: the record is always attached, and the value is withheld for any
// state other than ready. The same record is returned to the caller.
json coverage(json& result, analytics::Analytics& engine, const query_filters::QueryFilters& filters,
              const statistic_coverage::CoverageOptions& options) {
    const auto counts = count(engine, filters, options, false);
    const auto found = counts.find({"", ""});
    const json record =
        statistic_coverage::record(found == counts.end() ? statistic_coverage::Counts{} : found->second, {});
    result["coverage"] = record;
    if (record["state"] != "ready") statistic_coverage::withhold(result);
    return record;
}

std::vector<std::pair<statistic_coverage::Account, json>> account_coverage(
    analytics::Analytics& engine, const query_filters::QueryFilters& filters,
    const std::vector<statistic_coverage::Account>& accounts, const statistic_coverage::CoverageOptions& options) {
    std::map<statistic_coverage::Account, statistic_coverage::Counts> counts;
    // The accounts replace any identities in the given options. An empty list runs no query at
    // all.
    if (!accounts.empty()) {
        statistic_coverage::CoverageOptions scoped = options;
        scoped.identities = json::array();
        for (const auto& [room, player] : accounts) scoped.identities.push_back({{"room", room}, {"player", player}});
        counts = count(engine, filters, scoped, true);
    }
    std::vector<std::pair<statistic_coverage::Account, json>> out;
    // Walks the requested accounts, not the map, so the caller's order is kept, a repeated account
    // gets a repeated entry, and an account without rows gets zero counts.
    for (const auto& account : accounts) {
        const auto found = counts.find(account);
        out.emplace_back(account, statistic_coverage::record(
                                      found == counts.end() ? statistic_coverage::Counts{} : found->second, {}));
    }
    return out;
}

}  // namespace qm::blind_statistics
