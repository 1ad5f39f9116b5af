// Legacy per-account statistics, the player directory and the drilldown
// behind one legacy statistic. Counters of two account identities are never
// added into one row, except in the directory, which pools one room account
// across its games and keeps money per currency and unit scale.

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/storage/queries/hand_review.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/storage/import/facts.hpp"
#include "quill_mark/storage/queries/game_filters.hpp"
#include "quill_mark/statistics/queries.hpp"
#include "quill_mark/storage/queries/queries_sql.hpp"

namespace qm::queries {

namespace {

using core::ValueError;
using detail::bind_all;
using detail::entry;
using nlohmann::json;

// Attached by stats_for_selection to rows whose family is "draw_community", because their vpip and
// pfr figures come from the decision tests below and not from the stored columns that other
// families use.
constexpr const char* OPENING_STATISTICS =
    "Observed preflop decisions in betting_round 0; one opportunity per player-hand.";

// The hybrid first-round counters of the participant row `f`.
std::string hybrid_counter(std::string_view kinds, bool positive_amount) {
    // EXISTS gives 0 or 1 per participant row, so SUM over it counts hands, not decisions: a
    // player who raises twice in betting round 0 adds 1. The kinds are spliced in as SQL text, so
    // pass a constant list of quoted literals, never a request value.
    return "EXISTS (SELECT 1 FROM decision_facts d WHERE d.hand_row_id=f.hand_row_id AND d.player=f.player AND "
           "d.betting_round=0 AND d.kind IN (" +
           std::string(kinds) + ")" + (positive_amount ? " AND d.amount>0" : "") + ")";
}
// Checks and folds make an opportunity but not a hit, and a hit also needs a positive amount. A
// lone check therefore counts 0 of 1, and a call for 5 counts 1 of 1.
const std::string HYBRID_VPIP_OPPORTUNITY = hybrid_counter("'bet','raise','call','check','fold'", false);
const std::string HYBRID_VPIP = hybrid_counter("'bet','raise','call'", true);
const std::string HYBRID_PFR = hybrid_counter("'bet','raise'", true);
// Any first-round decision is a PFR opportunity as well.
const std::string& HYBRID_PFR_OPPORTUNITY = HYBRID_VPIP_OPPORTUNITY;

// Column order is shared with the Identity tuple and identity_at, and the seven columns put the
// first counter at index 7. Change all of them together, along with the hand-written column lists
// of the player_totals queries.
constexpr const char* IDENTITY = "f.room, f.family, f.variant, f.ruleset_id, f.player, f.currency, f.unit_scale";
// A hand shown without a showdown opportunity counts as 0, which keeps hits from exceeding
// eligible hands. The recount in read_totals_path and the showdown case in drilldown apply the
// same rule.
constexpr const char* SHOWDOWN_HIT = "CASE WHEN f.showdown<>0 AND f.showdown_opportunity<>0 THEN 1 ELSE 0 END";

using Identity = std::tuple<std::string, std::string, std::string, std::string, std::string, std::string, int64_t>;

// Reads seven consecutive columns starting at first: six texts, then the unit scale as an integer.
// Since the texts share one type, a query that swaps two of them still compiles and silently
// yields keys that match nothing in the other maps.
Identity identity_at(const core::Statement& row, int first = 0) {
    return {row.column_text(first),     row.column_text(first + 1), row.column_text(first + 2),
            row.column_text(first + 3), row.column_text(first + 4), row.column_text(first + 5),
            row.column_int64(first + 6)};
}

// The member order matters: stats_for_selection fills this with positional braces, hits first and
// opportunities second.
struct Counts {
    int64_t hits = 0;
    int64_t opportunities = 0;
};

// Sums for one identity. Net, invested and won are in that identity's currency and unit scale, so
// two of these may be added only when both agree. On the totals path showdown.hits is provisional
// until the recount at the end of read_totals_path.
struct AccountTotals {
    int64_t hands = 0, net = 0, invested = 0, won = 0, aggressive = 0, calls = 0, draws = 0, drawn_cards = 0;
    Counts vpip, pfr, showdown, pat;
    facts::DrawRounds rounds;
};

json counts_json(const Counts& counts) {
    return {{"hits", counts.hits}, {"opportunities", counts.opportunities}};
}

// Only formats: it runs no query and changes no counter, so corrections to the totals must be made
// before the call. The plain vpip, pfr, showdown and pat keys hold rates; the raw hits behind them
// appear only under counts.
json statistics_row(const Identity& id, const AccountTotals& t) {
    const auto& [room, family, variant, ruleset, player, currency, unit_scale] = id;
    json rounds = json::object();
    for (const auto& [number, round] : t.rounds) {
        // JSON object keys are text, so both the round number and the number of cards drawn appear
        // as strings.
        json distribution = json::object();
        for (const auto& [drawn, n] : round.distribution) distribution[drawn] = n;
        rounds[number] = {{"opportunities", round.opportunities},
                          {"pat_hits", round.pat_hits},
                          {"cards", round.cards},
                          {"distribution", distribution},
                          {"pat", rate(round.pat_hits, round.opportunities, 1)},
                          {"average_cards", rate(round.cards, round.opportunities, 2, 1.0)}};
    }
    return {{"room", room},
            {"family", family},
            {"variant", variant},
            {"ruleset_id", ruleset},
            {"currency", currency},
            {"unit_scale", unit_scale},
            {"name", player},
            {"hands", t.hands},
            {"net", t.net},
            {"invested", t.invested},
            {"won", t.won},
            {"aggressive", t.aggressive},
            {"calls", t.calls},
            {"draws", t.draws},
            {"drawn_cards", t.drawn_cards},
            {"vpip_opportunity", t.vpip.opportunities},
            {"pfr_opportunity", t.pfr.opportunities},
            {"showdown_opportunity", t.showdown.opportunities},
            {"pat_opportunity", t.pat.opportunities},
            {"vpip", rate(t.vpip.hits, t.vpip.opportunities, 1)},
            {"pfr", rate(t.pfr.hits, t.pfr.opportunities, 1)},
            {"showdown", rate(t.showdown.hits, t.showdown.opportunities, 1)},
            {"pat", rate(t.pat.hits, t.pat.opportunities, 1)},
            {"counts",
             {{"vpip", counts_json(t.vpip)},
              {"pfr", counts_json(t.pfr)},
              {"showdown", counts_json(t.showdown)},
              {"pat", counts_json(t.pat)}}},
            {"aggression", rate(t.aggressive, t.calls, 2, 1.0)},
            {"draw_rounds", rounds}};
}

// The sixteen summed counters that follow the identity columns, in the
// order both statistics paths select them.
AccountTotals counters_at(const core::Statement& row) {
    AccountTotals t;
    // Columns 0 to 6 are the identity, so the sixteen counters occupy 7 to 22; the totals query
    // puts its data text right after them at 23.
    int i = 7;
    // The position in this list is the whole contract with the SELECT lists. Each pair has
    // opportunities before hits, the reverse of the order player_directory selects, so its rows
    // cannot be read with this function.
    for (int64_t* field : {&t.hands, &t.net, &t.invested, &t.won, &t.aggressive, &t.calls, &t.draws, &t.drawn_cards,
                           &t.vpip.opportunities, &t.vpip.hits, &t.pfr.opportunities, &t.pfr.hits,
                           &t.showdown.opportunities, &t.showdown.hits, &t.pat.opportunities, &t.pat.hits}) {
        *field = row.column_int64(i++);
    }
    return t;
}

// Turns on for JSON true and for the texts "true" (in any ASCII case) and "1". Everything else
// reads as off, including null and the number 1.
bool truthy_hero_only(const json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (!value.is_string()) return false;
    std::string lower = value.get<std::string>();
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return lower == "true" || lower == "1";
}

// Conditions on the participant row `f` itself (not an existence test).
Selection participant_restrictions(const json& filters, const std::optional<std::string>& player,
                                   const std::vector<std::string>& players) {
    // The text is either empty or starts with " AND", so it has to follow an existing condition.
    // Values are added in the order of their placeholders and must be bound after those of the
    // selection that precedes it.
    Selection out;
    if (player && !player->empty()) {
        out.sql += " AND f.player=?";
        out.values.emplace_back(*player);
    }
    // One placeholder per name: three names give "f.player IN (?,?,?)". An empty list adds no
    // condition at all, and a single player given together with a list narrows to their
    // intersection.
    if (!players.empty()) {
        out.sql += " AND f.player IN (";
        for (size_t i = 0; i < players.size(); ++i) {
            out.sql += i ? ",?" : "?";
            out.values.emplace_back(players[i]);
        }
        out.sql += ")";
    }
    // Only these two fixed names are concatenated into the SQL; the request's values are bound.
    for (const char* column : {"position", "betting"}) {
        const std::string value = detail::text_of(entry(filters, column));
        if (value.empty()) continue;
        out.sql += std::string(" AND f.") + column + "=?";
        out.values.emplace_back(value);
    }
    if (truthy_hero_only(entry(filters, "hero_only"))) out.sql += " AND f.hero=1";
    return out;
}

// Null, empty text, false and zero all mean "not set". This lets a request that spells out a
// default, such as hero_only false, still use the totals.
bool empty_filter_value(const json& value) {
    return value.is_null() || value == "" || value == false || (value.is_number() && value == 0);
}

// The running per-identity totals answer only filters on identity columns.
bool totals_path(const json& filters, const json& players) {
    // A player list, even an empty one, rules the totals out, because totals_filter can match one
    // player at most.
    if (!filters.is_object() || !players.is_null()) return false;
    // Every name added here needs matching handling in the totals queries, or the filter would be
    // accepted and then ignored. Seven are matched by totals_filter; min_hands is left to the
    // callers, which test it themselves.
    static const std::set<std::string> allowed = {"room",     "family",    "player",     "variant",
                                                  "currency", "min_hands", "ruleset_id", "unit_scale"};
    for (const auto& [key, value] : filters.items()) {
        // Paging keys and unset filters do not decide the path. A request with a room and
        // hero_only false is answered from the totals, while one with a position set is not, since
        // the totals are not split by position.
        if (key == "limit" || key == "offset" || empty_filter_value(value)) continue;
        if (!allowed.contains(key)) return false;
    }
    return true;
}

// Null and an empty array both give an empty result here, so a caller that must tell "no list"
// from "nobody chosen" has to look at the JSON itself, as stats_for_selection does.
std::vector<std::string> player_list(const json& players) {
    if (players.is_null()) return {};
    const char* message = "Choose at most ten exact current roster players";
    if (!players.is_array() || players.size() > MAX_STAT_PLAYERS) throw ValueError(message);
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& name : players) {
        // The tests run left to right: the type check must come first because get_ref throws its
        // own error on a non-string, and insert reports false for a repeated name. One bad entry
        // rejects the whole list.
        if (!name.is_string() || name.get_ref<const std::string&>().empty() || !seen.insert(name.get<std::string>()).second) {
            throw ValueError(message);
        }
        out.push_back(name.get<std::string>());
    }
    return out;
}

// Conditions on a player_totals row `t` for the identity filters.
Selection totals_filter(const json& filters, const std::optional<std::string>& player) {
    // Same form as participant_restrictions, an empty text or a run of " AND" conditions, but on
    // the alias t. The minimum is left out on purpose of the callers: one tests it per identity,
    // the other after adding an account's games.
    Selection out;
    for (const char* column : {"room", "family", "variant", "ruleset_id", "currency"}) {
        const std::string value = detail::text_of(entry(filters, column));
        if (value.empty()) continue;
        out.sql += std::string(" AND t.") + column + "=?";
        out.values.emplace_back(value);
    }
    if (const json& scale = entry(filters, "unit_scale"); !empty_filter_value(scale)) {
        out.sql += " AND t.unit_scale=?";
        out.values.emplace_back(query_filters::integer(scale, "unit_scale", 1));
    }
    // A non-empty player argument takes precedence over the one in the filters; player_directory
    // passes none and so relies on the filters.
    const std::string name = player && !player->empty() ? *player : detail::text_of(entry(filters, "player"));
    if (!name.empty()) {
        out.sql += " AND t.player=?";
        out.values.emplace_back(name);
    }
    return out;
}

// The four hybrid first-round counters (VPIP opportunities and hits, PFR
// opportunities and hits) of every "draw_community" identity under the
// selection.
std::map<Identity, std::array<int64_t, 4>> hybrid_counters(core::Connection& db, const Selection& selected,
                                                           const Selection& restrictions) {
    // Identities without a matching participant row are absent from the map, and both readers
    // treat a missing entry as four zeros.
    std::map<Identity, std::array<int64_t, 4>> out;
    auto statement = db.prepare(std::string("SELECT ") + IDENTITY + ", SUM(" + HYBRID_VPIP_OPPORTUNITY + "), SUM(" +
                                HYBRID_VPIP + "), SUM(" + HYBRID_PFR_OPPORTUNITY + "), SUM(" + HYBRID_PFR +
                                ") FROM participant_facts f JOIN hands h ON h.id=f.hand_row_id WHERE "
                                "f.family='draw_community' AND " +
                                selected.sql + restrictions.sql + " GROUP BY " + IDENTITY);
    // The inner bind_all runs first and returns the next free position, so the selection's values
    // land before those of the restrictions, just as their placeholders stand in the text.
    bind_all(statement, restrictions.values, bind_all(statement, selected.values));
    while (statement.step()) {
        // Opportunities sit at 0 and 2 and hits at 1 and 3, which is why readers pick the elements
        // crosswise when filling Counts.
        out[identity_at(statement)] = {statement.column_int64(7), statement.column_int64(8), statement.column_int64(9),
                                       statement.column_int64(10)};
    }
    return out;
}

bool hybrid_identity(const Identity& id) { return std::get<1>(id) == "draw_community"; }

// Appends one row per identity straight from player_totals, then replaces the showdown hits of the
// rows that have any. The selection is not consulted, so call it only when totals_path has
// accepted the filters.
void read_totals_path(core::Connection& db, const json& filters, const std::optional<std::string>& player,
                      int64_t minimum, std::vector<std::pair<Identity, AccountTotals>>& rows) {
    std::string sql =
        "SELECT t.room, t.family, t.variant, t.ruleset_id, t.player, t.currency, t.unit_scale, t.hands, t.net, "
        "t.invested, t.won, t.aggressive, t.calls, t.draws, t.drawn_cards, t.vpip_opportunity, t.vpip, "
        "t.pfr_opportunity, t.pfr, t.showdown_opportunity, t.showdown, t.pat_opportunity, t.pat, "
        "t.data FROM player_totals t WHERE t.hands>=?";
    const Selection filter = totals_filter(filters, player);
    sql += filter.sql;
    // The minimum goes first because its placeholder precedes the filter text.
    std::vector<core::SqlValue> values{minimum};
    values.insert(values.end(), filter.values.begin(), filter.values.end());
    // The sort keys match those of read_general_path, so both paths list rows in the same order,
    // with ties on hands settled by the rest of the identity.
    auto statement = db.prepare(sql + " ORDER BY t.hands DESC, t.player, t.room, t.family, t.variant, t.ruleset_id, "
                                      "t.currency, t.unit_scale");
    bind_all(statement, values);
    std::vector<size_t> shown;  // rows whose showdown total needs its eligible count
    while (statement.step()) {
        AccountTotals t = counters_at(statement);
        t.rounds = facts::parse_draw_rounds(statement.column_text(23));
        // Taken before the append, so the size is the index of the row about to be added. Indexes
        // are kept instead of pointers because growing the vector may move its rows.
        if (t.showdown.hits != 0) shown.push_back(rows.size());
        rows.emplace_back(identity_at(statement), std::move(t));
    }
    // A show counts as a hit only with a showdown opportunity. The partial
    // index of such rows (participant_showdowns) holds each identity's
    // hits as one range of narrow entries.
    auto count = db.prepare(
        "SELECT COUNT(*) FROM participant_facts f WHERE f.room=?1 AND f.family=?2 AND f.variant=?3 AND "
        "f.ruleset_id=?4 AND f.player=?5 AND f.currency=?6 AND f.unit_scale=?7 AND f.showdown<>0 AND "
        "f.showdown_opportunity<>0");
    for (size_t index : shown) {
        const auto& [room, family, variant, ruleset, name, currency, unit_scale] = rows[index].first;
        // One prepared statement serves every row: it is reset first, then all seven parameters
        // are replaced. COUNT(*) without grouping yields exactly one row, so the single step below
        // needs no test for an empty result.
        count.reset().bind(1, room).bind(2, family).bind(3, variant).bind(4, ruleset).bind(5, name);
        count.bind(6, currency).bind(7, unit_scale);
        count.step();
        rows[index].second.showdown.hits = count.column_int64(0);
    }
}

// Runs two grouped queries and joins them in memory by identity. Joining the draws into the first
// query would repeat each participant row once per draw, so a hand with three draws would add its
// net three times.
void read_general_path(core::Connection& db, const Selection& selected, const Selection& restrictions,
                       int64_t minimum, std::vector<std::pair<Identity, AccountTotals>>& rows) {
    auto statement = db.prepare(
        std::string("SELECT ") + IDENTITY +
        ", COUNT(*), SUM(f.net), SUM(f.invested), SUM(f.won), SUM(f.aggressive), SUM(f.calls), SUM(f.draws), "
        "SUM(f.drawn_cards), SUM(f.vpip_opportunity), SUM(f.vpip), SUM(f.pfr_opportunity), SUM(f.pfr), "
        "SUM(f.showdown_opportunity), SUM(" + SHOWDOWN_HIT + "), SUM(f.pat_opportunity), SUM(f.pat) "
        "FROM participant_facts f JOIN hands h ON h.id=f.hand_row_id WHERE " + selected.sql + restrictions.sql +
        " GROUP BY " + IDENTITY + " HAVING COUNT(*)>=? ORDER BY COUNT(*) DESC, f.player, f.room, f.family, "
        "f.variant, f.ruleset_id, f.currency, f.unit_scale");
    // The HAVING placeholder is the last in the text, so the minimum takes the position that the
    // nested binds return.
    statement.bind(bind_all(statement, restrictions.values, bind_all(statement, selected.values)), minimum);
    std::map<Identity, size_t> index;
    while (statement.step()) {
        AccountTotals t = counters_at(statement);
        // Remembers where this identity's row will be, so that the draw query below can find it
        // whatever order its groups arrive in.
        index[identity_at(statement)] = rows.size();
        rows.emplace_back(identity_at(statement), std::move(t));
    }
    if (rows.empty()) return;

    auto rounds = db.prepare(std::string("SELECT ") + IDENTITY +
                             ", d.draw_round, d.draw_count, COUNT(*) FROM decision_facts d JOIN participant_facts f "
                             "ON f.hand_row_id=d.hand_row_id AND f.player=d.player JOIN hands h ON h.id=d.hand_row_id "
                             "WHERE d.kind='draw' AND d.draw_count>=0 AND " +
                             selected.sql + restrictions.sql + " GROUP BY " + IDENTITY + ", d.draw_round, d.draw_count");
    bind_all(rounds, restrictions.values, bind_all(rounds, selected.values));
    while (rounds.step()) {
        const auto found = index.find(identity_at(rounds));
        if (found == index.end()) continue;  // below the minimum
        const auto round_number = rounds.column_optional_int64(7);
        // A draw without a recorded round number has no key to be filed under and is left out of
        // the rounds.
        if (!round_number) continue;
        const int64_t drawn = rounds.column_int64(8);
        const int64_t n = rounds.column_int64(9);
        // Groups of one round are added up here. With 3 draws of no cards and 1 draw of two,
        // opportunities become 4, pat_hits 3 and cards 0*3 + 2*1 = 2, and the distribution is
        // {"0": 3, "2": 1}. The distribution is assigned, not added to, because the grouping gives
        // each identity, round and card count a single row.
        auto& round = rows[found->second].second.rounds[std::to_string(*round_number)];
        round.opportunities += n;
        if (drawn == 0) round.pat_hits += n;
        round.cards += drawn * n;
        round.distribution[std::to_string(drawn)] = n;
    }
}

}  // namespace

// Reads the rows by the cheaper path the filters allow, then overrides the opening counters of
// hybrid rows. On the totals path the main counters come from participant_filters and not from
// selected, so both must describe the same request. Passing filters that are not an object forces
// the general path.
nlohmann::json stats_for_selection(core::Connection& db, const Selection& selected,
                                   const std::optional<std::string>& player, int64_t minimum,
                                   const nlohmann::json& participant_filters, const nlohmann::json& players) {
    const auto names = player_list(players);
    // An empty array means nobody was chosen. Without this return the empty name list would add no
    // condition and every player would come back.
    if (players.is_array() && names.empty()) return json::array();
    const json filters = participant_filters.is_object() ? participant_filters : json::object();
    if (participant_filters.is_object()) game_filters::assert_game_filter_storage(db, filters);
    const Selection restrictions = participant_restrictions(filters, player, names);

    std::vector<std::pair<Identity, AccountTotals>> rows;
    if (participant_filters.is_object() && totals_path(filters, players)) {
        read_totals_path(db, filters, player, minimum, rows);
    } else {
        read_general_path(db, selected, restrictions, minimum, rows);
    }

    // Hybrid games count their opening statistics from betting-round-0
    // decisions instead of the legacy first-phase columns.
    std::map<Identity, std::array<int64_t, 4>> hybrid;
    // The hybrid query tests the decisions of each participant row it reads, so it is skipped when
    // no row needs it.
    if (std::any_of(rows.begin(), rows.end(), [](const auto& row) { return hybrid_identity(row.first); })) {
        hybrid = hybrid_counters(db, selected, restrictions);
    }

    json out = json::array();
    for (auto& [id, totals] : rows) {
        const bool is_hybrid = hybrid_identity(id);
        if (is_hybrid) {
            const auto found = hybrid.find(id);
            const std::array<int64_t, 4> sums = found == hybrid.end() ? std::array<int64_t, 4>{} : found->second;
            // For sums of {40, 12, 40, 7} this gives vpip 12 of 40 and pfr 7 of 40. It has to
            // happen before statistics_row, which computes the rates.
            totals.vpip = {sums[1], sums[0]};
            totals.pfr = {sums[3], sums[2]};
        }
        json row = statistics_row(id, totals);
        if (is_hybrid) {
            row["opening_statistics"] = OPENING_STATISTICS;
            // All four statistics get their own ids, but only vpip and pfr were recounted above;
            // pat and showdown keep the numbers the chosen path read.
            row["statistic_ids"] = {{"vpip", "hybrid_vpip"},
                                    {"pfr", "hybrid_pfr"},
                                    {"pat", "hybrid_pat"},
                                    {"showdown", "hybrid_showdown"}};
        }
        out.push_back(std::move(row));
    }
    return out;
}

// Both parts share one request but apply the minimum differently: players tests each identity
// alone, the directory tests the account's sum. With a minimum of 50, an account with 30 hands in
// each of two games is in the directory and has no row among the players.
json players_page(core::Connection& db, const json& params) {
    const json request = normalized(params);
    const auto selected = selection(request, "complete");
    const std::string player = request.value("player", std::string());
    return {{"players", stats_for_selection(db, selected, player.empty() ? std::nullopt : std::optional(player),
                                            request.value("min_hands", int64_t{0}), request)},
            {"player_directory", player_directory(db, request)}};
}

nlohmann::json player_directory(core::Connection& db, const nlohmann::json& params) {
    json request = normalized(params);
    // Read before the request's own floor is set to zero below; from then on only this copy holds
    // it.
    const int64_t minimum = request.value("min_hands", int64_t{0});
    // The account's sum is tested after folding, so a small game of an
    // account is never dropped before it is added.
    request["min_hands"] = 0;
    const Selection selected = selection(request, "complete");
    const std::string player = detail::text_of(entry(request, "player"));
    const Selection restrictions =
        participant_restrictions(request, player.empty() ? std::nullopt : std::optional(player), {});

    // Identity filters alone are answered from the running totals; hybrid
    // games still count their opening statistics from their decisions.
    const bool from_totals = totals_path(request, nullptr);
    // Either branch fills this with the same fifteen columns in the same order, so one loop can
    // read both: identity at 0 to 6, then hands, net, aggressive, calls, and hits before
    // opportunities for vpip and pfr.
    core::Statement statement;
    if (from_totals) {
        const Selection filter = totals_filter(request, std::nullopt);
        statement = db.prepare(
            "SELECT t.room, t.family, t.variant, t.ruleset_id, t.player, t.currency, t.unit_scale, t.hands, t.net, "
            "t.aggressive, t.calls, t.vpip, t.vpip_opportunity, t.pfr, t.pfr_opportunity FROM player_totals t "
            "WHERE 1=1" + filter.sql);
        bind_all(statement, filter.values);
    } else {
        // The CASE expressions choose the hybrid counters inside the query, so rows from this
        // branch need no later correction.
        statement = db.prepare(
            std::string("SELECT ") + IDENTITY +
            ", COUNT(*), SUM(f.net), SUM(f.aggressive), SUM(f.calls), "
            "SUM(CASE WHEN f.family='draw_community' THEN " + HYBRID_VPIP + " ELSE f.vpip END), "
            "SUM(CASE WHEN f.family='draw_community' THEN " + HYBRID_VPIP_OPPORTUNITY + " ELSE f.vpip_opportunity END), "
            "SUM(CASE WHEN f.family='draw_community' THEN " + HYBRID_PFR + " ELSE f.pfr END), "
            "SUM(CASE WHEN f.family='draw_community' THEN " + HYBRID_PFR_OPPORTUNITY + " ELSE f.pfr_opportunity END) "
            "FROM participant_facts f JOIN hands h ON h.id=f.hand_row_id WHERE " + selected.sql + restrictions.sql +
            " GROUP BY " + IDENTITY);
        bind_all(statement, restrictions.values, bind_all(statement, selected.values));
    }
    // Filled at the first hybrid row and then reused. The optional separates "not queried yet"
    // from a query that found nothing; testing for an empty map would repeat the query for every
    // such row.
    std::optional<std::map<Identity, std::array<int64_t, 4>>> hybrid;

    // Hands and action counts can be added across games, but net amounts cannot, so money stays
    // split by currency and unit scale.
    struct Account {
        int64_t hands = 0, aggressive = 0, calls = 0;
        Counts vpip, pfr;
        json games = json::array();
        std::map<std::pair<std::string, int64_t>, std::pair<int64_t, int64_t>> money;  // net, hands
    };
    std::map<std::pair<std::string, std::string>, Account> accounts;  // (room, player)
    while (statement.step()) {
        const Identity id = identity_at(statement);
        const auto& [room, family, variant, ruleset, name, currency, unit_scale] = id;
        auto& account = accounts[{room, name}];
        const int64_t hands = statement.column_int64(7);
        account.hands += hands;
        account.aggressive += statement.column_int64(9);
        account.calls += statement.column_int64(10);
        // Only rows from the totals need this replacement. The identity must match in full, since
        // one account may have several hybrid games, each adding its own counts.
        if (from_totals && hybrid_identity(id)) {
            if (!hybrid) hybrid = hybrid_counters(db, selected, restrictions);
            const auto found = hybrid->find(id);
            const auto sums = found == hybrid->end() ? std::array<int64_t, 4>{} : found->second;
            account.vpip.hits += sums[1];
            account.vpip.opportunities += sums[0];
            account.pfr.hits += sums[3];
            account.pfr.opportunities += sums[2];
        } else {
            account.vpip.hits += statement.column_int64(11);
            account.vpip.opportunities += statement.column_int64(12);
            account.pfr.hits += statement.column_int64(13);
            account.pfr.opportunities += statement.column_int64(14);
        }
        auto& money = account.money[{currency, unit_scale}];
        money.first += statement.column_int64(8);
        money.second += hands;
        account.games.push_back({{"family", family},
                                 {"variant", variant},
                                 {"ruleset_id", ruleset},
                                 {"currency", currency},
                                 {"unit_scale", unit_scale},
                                 {"hands", hands}});
    }

    std::vector<json> rows;
    for (auto& [key, account] : accounts) {
        // Tested here, after every game of the account has been added.
        if (account.hands < minimum) continue;
        std::sort(account.games.begin(), account.games.end(), [](const json& a, const json& b) {
            // Negating the hands puts the largest game first in an ascending comparison; the other
            // fields settle ties, so the order does not depend on how the query returned the rows.
            const auto rank = [](const json& g) {
                return std::make_tuple(-g["hands"].get<int64_t>(), g["family"].get<std::string>(),
                                       g["variant"].get<std::string>(), g["ruleset_id"].get<std::string>(),
                                       g["currency"].get<std::string>(), g["unit_scale"].get<int64_t>());
            };
            return rank(a) < rank(b);
        });
        json money = json::array();
        for (const auto& [identity, sums] : account.money) {
            money.push_back({{"currency", identity.first},
                             {"unit_scale", identity.second},
                             {"net", sums.first},
                             {"hands", sums.second}});
        }
        // With 100 hands in one currency and 50 in another, hands is 150 but no single net exists,
        // so net, currency and unit_scale are null and the two money entries carry the amounts.
        const bool single = money.size() == 1;
        rows.push_back({{"name", key.second},
                        {"room", key.first},
                        {"hands", account.hands},
                        {"counts", {{"vpip", counts_json(account.vpip)}, {"pfr", counts_json(account.pfr)}}},
                        {"vpip", rate(account.vpip.hits, account.vpip.opportunities, 1)},
                        {"pfr", rate(account.pfr.hits, account.pfr.opportunities, 1)},
                        {"aggressive", account.aggressive},
                        {"calls", account.calls},
                        {"aggression", rate(account.aggressive, account.calls, 2, 1.0)},
                        {"games", account.games},
                        {"money", money},
                        {"net", single ? money[0]["net"] : json(nullptr)},
                        {"currency", single ? money[0]["currency"] : json(nullptr)},
                        {"unit_scale", single ? money[0]["unit_scale"] : json(nullptr)}});
    }
    // Most hands first, then name, then room. Accounts are keyed by room and name, so no two rows
    // compare equal and the order is fixed.
    std::sort(rows.begin(), rows.end(), [](const json& a, const json& b) {
        return std::make_tuple(-a["hands"].get<int64_t>(), a["name"].get<std::string>(), a["room"].get<std::string>()) <
               std::make_tuple(-b["hands"].get<int64_t>(), b["name"].get<std::string>(), b["room"].get<std::string>());
    });
    return rows;
}

// Counts first, then fetches one page of hands in which the player has both a hit and an
// opportunity for the statistic. An unknown statistic or a missing player throws before any of
// that.
nlohmann::json drilldown(core::Connection& db, const nlohmann::json& params) {
    const json request = normalized(params);
    game_filters::assert_game_filter_storage(db, request);
    const json& stat_value = entry(request, "stat");
    const std::string stat = detail::blank(stat_value) ? "vpip" : detail::text_of(stat_value);
    const auto definition = std::find_if(facts::STAT_DEFINITIONS.begin(), facts::STAT_DEFINITIONS.end(),
                                         [&](const auto& d) { return d.key == stat; });
    const std::string player = detail::text_of(entry(request, "player"));
    if (definition == facts::STAT_DEFINITIONS.end() || player.empty()) {
        throw ValueError("Choose a player and known statistic");
    }
    const json& limit_value = entry(request, "limit");
    const json& offset_value = entry(request, "offset");
    // A missing limit means 500, and the outcome is then held between 1 and MAX_PAGE. The result
    // reports this effective limit, which can be lower than the one requested.
    const int64_t limit =
        std::clamp<int64_t>(limit_value.is_null() ? 500 : positive(limit_value, "limit", 10000), 1, MAX_PAGE);
    const int64_t offset = offset_value.is_null() ? 0 : positive(offset_value, "offset");

    Selection selected = selection(request, "complete");
    // Appended without a placeholder, so the binding positions stay as they were. Hands of the
    // "draw_community" family do not match and are not listed.
    selected.sql += " AND h.family='draw'";
    // The statistic's columns come from the closed list of stored statistics.
    const std::string hit_column = "df." + std::string(definition->key);
    const std::string opportunity_column = hit_column + "_opportunity";
    // For statistics other than showdown, hits is the plain sum of the stored column, while total
    // counts the hands where hit and opportunity are both set. Paging must go by total, because
    // the page query filters on that same pair.
    const std::string hit = stat == "showdown"
                                ? "CASE WHEN df.showdown<>0 AND df.showdown_opportunity<>0 THEN 1 ELSE 0 END"
                                : hit_column;
    const std::string both = hit_column + "<>0 AND " + opportunity_column + "<>0";
    // The join stands before WHERE, so its player placeholder is number 1 in both statements and
    // the selection starts at 2.
    const std::string join = "JOIN participant_facts df ON df.hand_row_id=h.id AND df.player=? ";

    auto counts = db.prepare("SELECT COALESCE(SUM(" + hit + "),0), COALESCE(SUM(" + opportunity_column +
                             "),0), COALESCE(SUM(CASE WHEN " + both + " THEN 1 ELSE 0 END),0) FROM hands h " + join +
                             "WHERE " + selected.sql);
    counts.bind(1, player);
    bind_all(counts, selected.values, 2);
    counts.step();
    const int64_t hits = counts.column_int64(0), opportunities = counts.column_int64(1), total = counts.column_int64(2);

    // Many hits are found by walking the time index from the newest hand;
    // few are collected and sorted.
    const std::string source = few_enough_to_sort(db, total, offset + limit)
                                   ? "hands h " + join
                                   : "hands h INDEXED BY hands_julian_time CROSS " + join;
    // Page ids are chosen first, and the row columns are then read for those hands alone. The
    // outer ORDER BY is needed because a join does not promise to keep the order of page; the id
    // settles equal times, so neighbouring pages neither repeat nor skip a hand. In the walking
    // form, CROSS JOIN makes SQLite keep hands as the outer loop, so the index order lets LIMIT
    // stop early.
    auto page = db.prepare("WITH page AS (SELECT h.id AS page_id, julianday(h.timestamp) AS moment FROM " + source +
                           "WHERE " + selected.sql + " AND " + both +
                           " ORDER BY julianday(h.timestamp) DESC, h.id DESC LIMIT ? OFFSET ?) " + row_sql(true) +
                           "JOIN page ON page.page_id=h.id ORDER BY page.moment DESC, page.page_id DESC");
    page.bind(1, player);
    const int next = bind_all(page, selected.values, 2);
    // After limit and offset comes one more player placeholder, which belongs to the text from
    // row_sql(true).
    page.bind(next, limit).bind(next + 1, offset).bind(next + 2, player);
    json hands = json::array();
    while (page.step()) hands.push_back(row_view(page));
    // Taken before hands is moved into the result. With offset 100, 50 rows returned and a total
    // of 200, 150 < 200 marks the list as truncated.
    const auto returned = static_cast<int64_t>(hands.size());
    json result = {{"hands", std::move(hands)},
                   {"total", total},
                   {"hits", hits},
                   {"opportunities", opportunities},
                   {"mode", "hits"},
                   {"explanation", std::string(definition->text)},
                   {"limit", limit},
                   {"offset", offset},
                   {"truncated", offset + returned < total}};
    return hand_review::decorate_result(db, std::move(result), request, player);
}

}  // namespace qm::queries
