/*
 * Turns a compiled filter scope into JSON reports of playing sessions, money totals and running
 * results. A scope is the opening of a SQL WITH clause, ending in the relation `eligible`, plus
 * its values; the builders append further relations to that text, so values must be bound in the
 * order their placeholders appear, the scope's first. `session_query` cuts the selected rows into
 * numbered sessions, the page builders choose and sample a page of them, and the row readers turn
 * columns into JSON by position. `sessions` picks between one materialised statement, stored
 * partitions joined with live ones, and live segmentation alone. A session id carries its room,
 * player, table and lowest hand row id, from which `session_hands` finds the session again.
 */
#include "quill_mark/statistics/money_sessions.hpp"

#include <optional>

#include "quill_mark/statistics/session_projection.hpp"
#include "quill_mark/storage/schema/session_partitions.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <set>
#include <vector>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/hands/variants.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/statistics/statistic_errors.hpp"
#include "quill_mark/statistics/statistic_evaluation.hpp"
#include "quill_mark/statistics/study_filters.hpp"

namespace qm::money_sessions {

namespace {

using core::AnalyticsError;
using nlohmann::json;
using query_filters::QueryFilters;

// Shared by all the refusals in `session_identity`, so a caller learns that the id is bad but not
// which test it failed.
constexpr const char* INVALID_ID = "Invalid session id";

// The columns asked of the scope's projection. `study_sessions_in` copies exactly this set into
// `study_rows`, so a query here that needs another column of the scope must have it added here
// first. The set is sorted by name, which does no harm because the SQL refers to these columns by
// name and not by position.
const std::set<std::string>& result_columns() {
    static const std::set<std::string> columns = {
        "net",       "won",       "hero",       "room",       "family",     "player",
        "betting",   "variant",   "currency",   "invested",   "showdown",   "big_blind",
        "timestamp", "ruleset_id", "table_name", "unit_scale", "hand_row_id"};
    return columns;
}

// The callback may be unset, hence the test. Its result is dropped, so a check can stop a report
// only by throwing. Several readers call it again after their last row, in addition to the call
// made before each statement that `prepared` builds.
void run_check(analytics::Analytics& engine) {
    if (engine.check) engine.check();
}

// The statement with the scope's values, then `after`; the caller's check
// runs first.
core::Statement prepared(analytics::Analytics& engine, const std::string& sql, const std::vector<core::SqlValue>& values,
                         std::initializer_list<core::SqlValue> after = {}) {
    run_check(engine);
    auto statement = engine.db().prepare(sql);
    // SQLite numbers parameters from 1, and one counter runs through both lists. With three scope
    // values and an `after` of limit and offset, the limit becomes parameter 4 and the offset
    // parameter 5, so appended SQL must place its placeholders after the scope's.
    int index = 1;
    for (const auto& value : values) statement.bind(index++, value);
    for (const auto& value : after) statement.bind(index++, value);
    return statement;
}

// Keeps SQL NULL apart from zero: SUM over nothing but NULLs is NULL in SQLite, and showing it as
// 0 would claim a break-even result.
json optional_integer(const core::Statement& row, int column) {
    if (row.column_is_null(column)) return nullptr;
    return row.column_int64(column);
}

// A character's index is its six-bit value, for encoding and decoding alike: A is 0 and the
// underscore is 63. Reordering the string would make ids already handed out decode to different
// bytes.
constexpr std::string_view BASE64URL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs three bytes into a 24-bit number and writes it as four digits, with a shorter tail and no
// padding. The single byte M (0x4D) becomes TQ: its top six bits are 19, and its last two bits
// followed by four zeros are 16.
std::string base64url(std::string_view bytes) {
    std::string out;
    // The exact output length, four thirds of the input rounded up: 1 byte needs 2 characters, 2
    // bytes need 3 and 3 bytes need 4.
    out.reserve((bytes.size() * 4 + 2) / 3);
    size_t at = 0;
    // Written as an addition because the size is unsigned; subtracting 2 from it would wrap around
    // for an input shorter than two bytes and run the loop past the end.
    for (; at + 2 < bytes.size(); at += 3) {
        // The step through uint8_t matters where char is signed: a byte such as 0xC3 would
        // otherwise be widened as a negative number and set the bits of its neighbours.
        const uint32_t v = (uint32_t(uint8_t(bytes[at])) << 16) | (uint32_t(uint8_t(bytes[at + 1])) << 8) |
                           uint8_t(bytes[at + 2]);
        for (int shift : {18, 12, 6, 0}) out += BASE64URL[(v >> shift) & 63];
    }
    const size_t rest = bytes.size() - at;
    // One leftover byte holds 8 bits and needs two digits, two leftover bytes hold 16 bits and
    // need three. The unused low bits of the last digit are zero because the missing bytes are
    // left out of the shifted value.
    if (rest == 1) {
        const uint32_t v = uint32_t(uint8_t(bytes[at])) << 16;
        out += BASE64URL[(v >> 18) & 63];
        out += BASE64URL[(v >> 12) & 63];
    } else if (rest == 2) {
        const uint32_t v = (uint32_t(uint8_t(bytes[at])) << 16) | (uint32_t(uint8_t(bytes[at + 1])) << 8);
        for (int shift : {18, 12, 6}) out += BASE64URL[(v >> shift) & 63];
    }
    return out;
}

// Unpadded base64url; false for a character outside the alphabet or a
// length no padding can complete.
bool from_base64url(std::string_view token, std::string& out) {
    // The result is appended to `out`, which can hold a partial decode when a later character is
    // refused, so callers should pass an empty string and ignore it on false.
    if (token.size() % 4 == 1) return false;
    uint32_t buffer = 0;
    int bits = 0;
    for (const char c : token) {
        const size_t digit = BASE64URL.find(c);
        if (digit == std::string_view::npos) return false;
        // The buffer is not cleared between digits. Old bits move up and fall off the 32-bit
        // value, while `bits` counts the low ones still unread, at most 12, so stale bits are not
        // read again.
        buffer = (buffer << 6) | uint32_t(digit);
        bits += 6;
        if (bits >= 8) {
            // After two digits there are 12 bits: the upper 8 leave as a byte and 4 wait for the
            // next digit. Bits still waiting at the end of the token are too few for a byte and
            // are dropped.
            bits -= 8;
            out += char((buffer >> bits) & 0xFF);
        }
    }
    return true;
}

// Counts the bytes that do not have the form 10xxxxxx, which in UTF-8 marks a continuation byte.
// An accented letter stored as 0xC3 0xA9 therefore counts once, so the id limit is measured in
// characters and not in bytes.
size_t code_points(const std::string& text) {
    size_t count = 0;
    for (const char c : text) count += (uint8_t(c) & 0xC0) != 0x80;
    return count;
}

// A relation name cannot be a bound parameter, so it is pasted into the SQL text. Accepting just
// these two names keeps other text out of the statement; a new caller with its own relation must
// name it `session_eligible` or extend this test.
std::string identity_relation(std::string_view relation) {
    if (relation != "eligible" && relation != "session_eligible") {
        throw AnalyticsError("Unknown internal session relation");
    }
    return std::string(relation);
}

}  // namespace

// Pages hold from 1 to PAGE_MAX entries. Offsets start at 0 and are given no upper bound here, so
// the page queries must cope with an offset beyond the last row.
int64_t page_limit(const json& value) { return statistic_errors::integer(value, "limit", 1, PAGE_MAX); }
int64_t page_offset(const json& value) { return statistic_errors::integer(value, "offset", 0); }

// Takes the summed net in big blinds and the number of rows that had a big blind. 4.5 big blinds
// over 30 rows give 15.0. Without samples there is no rate, so the answer is null and the division
// by zero is avoided.
json bb_per_100(double bb_net, int64_t samples) {
    if (samples <= 0) return nullptr;
    // printf rounds the exact binary value, ties to even, as the reports'
    // two-decimal rounding requires.
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", 100.0 * bb_net / double(samples));
    const double rounded = std::strtod(text, nullptr);
    // A small loss such as -0.001 prints as -0.00 and reads back as negative zero. That compares
    // equal to 0.0, so it is replaced by plain zero and no minus sign reaches the JSON.
    return rounded == 0.0 ? 0.0 : rounded;
}

namespace {

// The recorded hero's rows unless a player or an alias is named.
QueryFilters results_filters(const json& filters, const json& identities) {
    QueryFilters parsed = QueryFilters::parse(filters);
    // This asks whether a hero choice was made, not what it was. An explicit false is left as
    // given and still selects without the hero restriction, even with no player named.
    if (identities.is_null() && parsed.player.empty() && !parsed.hero_only) parsed.hero_only = true;
    return parsed;
}

// Takes filters that are already parsed, because `session_hands` narrows them between parsing and
// compiling; `results_scope` is the path for raw filters.
CompiledScope parsed_results_scope(analytics::Analytics& engine, const QueryFilters& parsed, const json& identities) {
    scope_compiler::ScopeOptions options;
    options.projection = result_columns();
    options.identities = identities;
    // No reader of these rows selects the chain's hand id; a materialised
    // chain would otherwise read each row's wide hand row for it.
    options.hand_id = false;
    return statistic_evaluation::scope(engine, parsed, options);
}

}  // namespace

CompiledScope results_scope(analytics::Analytics& engine, const json& filters, const json& identities) {
    return parsed_results_scope(engine, results_filters(filters, identities), identities);
}

namespace {

// The counts of a results relation: distinct hands, rows, hero rows,
// showdowns, the big-blind sum and its samples.
std::string counts_select(const std::string& relation) {
    // `counts` and its callers read these six columns by position, so their order is part of the
    // contract: the big-blind sum is the fifth and its sample count the sixth. A row without a
    // positive big blind adds to neither of them. TOTAL and COALESCE turn an empty relation into
    // zeros instead of NULLs.
    return "SELECT COUNT(DISTINCT hand_row_id) AS hands, COUNT(*) AS player_hands, COALESCE(SUM(hero),0) AS hero_hands,"
           " COALESCE(SUM(showdown),0) AS showdowns,"
           " TOTAL(CASE WHEN big_blind>0 THEN CAST(net AS REAL)/big_blind END) AS bb_net,"
           " COALESCE(SUM(big_blind>0),0) AS bb_samples FROM " +
           relation;
}

// Money groups of a results relation. Rake belongs to the hand, so it is
// taken once per hand of a group however many of its players are selected.
std::string money_ctes(const std::string& relation) {
    // Amounts and rake are summed apart and then joined per currency and scale. If two selected
    // players sat in a hand with a rake of 50, a sum over rows would give 100; the DISTINCT
    // subquery first reduces them to one row, giving 50. The LEFT JOIN keeps hands that have no
    // summary row and counts their rake as 0.
    return ", money_sums AS (SELECT currency, unit_scale, SUM(net) AS net, SUM(won) AS won,"
           " SUM(invested) AS invested, COUNT(DISTINCT hand_row_id) AS hands, COUNT(*) AS player_hands FROM " +
           relation +
           " GROUP BY currency, unit_scale),"
           " money_rake AS (SELECT currency, unit_scale, SUM(rake) AS table_rake FROM"
           " (SELECT DISTINCT e.currency, e.unit_scale, e.hand_row_id, COALESCE(s.rake,0) AS rake FROM " +
           relation +
           " e LEFT JOIN hand_summaries s ON s.hand_row_id=e.hand_row_id) GROUP BY currency, unit_scale),"
           " money_groups AS (SELECT m.currency, m.unit_scale, m.net, m.won, m.invested, m.hands, m.player_hands,"
           " r.table_rake FROM money_sums m JOIN money_rake r ON r.currency=m.currency AND r.unit_scale=m.unit_scale)";
}

// Reads eight columns starting at `at`, in the order `money_groups` lists them. `at` is 0 when the
// groups have their own statement and 8 in the combined study statement, where sort keys come
// first.
json money_group(const core::Statement& row, int at) {
    return {{"currency", row.column_text(at)},         {"unit_scale", row.column_int64(at + 1)},
            {"net", row.column_int64(at + 2)},         {"won", row.column_int64(at + 3)},
            {"invested", row.column_int64(at + 4)},    {"hands", row.column_int64(at + 5)},
            {"player_hands", row.column_int64(at + 6)}, {"table_rake", row.column_int64(at + 7)}};
}

// The single-or-mixed rule, bb/100 and the basis over counts and groups.
json summarise(json summary, double bb_net, json money_groups) {
    // Exactly one group means all amounts share a currency and a scale, so its sums can stand for
    // the whole selection.
    if (money_groups.size() == 1) {
        // This refers into `money_groups`, so its values must be copied out before that array is
        // moved into the summary further down.
        const json& only = money_groups[0];
        summary.update({{"currency", only["currency"]},
                        {"unit_scale", only["unit_scale"]},
                        {"net", only["net"]},
                        {"invested", only["invested"]},
                        {"won", only["won"]},
                        {"rake", only["table_rake"]}});
    } else if (summary["hands"].get<int64_t>() > 0) {
        // There are hands, but not in a single group. Adding amounts of two currencies, or of one
        // currency at two scales, would give a number without a unit, so the totals are null and
        // the figures are left to `money_groups`.
        summary.update({{"currency", "MIXED"},
                        {"unit_scale", nullptr},
                        {"net", nullptr},
                        {"invested", nullptr},
                        {"won", nullptr},
                        {"rake", nullptr}});
    } else {
        // Nothing was selected: the amounts are true zeros, while currency and scale stay null
        // because no row supplies them.
        summary.update(
            {{"currency", nullptr}, {"unit_scale", nullptr}, {"net", 0}, {"invested", 0}, {"won", 0}, {"rake", 0}});
    }
    summary["money_groups"] = std::move(money_groups);
    // The rate is given for mixed money too, since each net was divided by its own row's big blind
    // before summing and so no longer has a currency.
    summary["bb_per_100"] = bb_per_100(bb_net, summary["bb_samples"].get<int64_t>());
    summary["money_basis"] = MONEY_BASIS;
    return summary;
}

// Reads the columns of `counts_select` from `at` on, and leaves out the one at `at + 4`: that is
// the big-blind sum, a real number the caller fetches itself and turns into the rate.
json counts(const core::Statement& row, int at) {
    return {{"hands", row.column_int64(at)},
            {"player_hands", row.column_int64(at + 1)},
            {"hero_hands", row.column_int64(at + 2)},
            {"showdowns", row.column_int64(at + 3)},
            {"bb_samples", row.column_int64(at + 5)}};
}

// The page of sessions over the segmentation relations, the total and the
// samples of the page's sessions only; two placeholders: limit, offset.
std::string page_ctes() {
    // The total counts `session_groups` and not the page, so it is right even when the offset lies
    // past the end. The anchor closes the sort order to separate sessions that end at the same
    // time for the same room, player and table; without it, neighbouring pages could repeat or
    // miss one.
    std::string sql =
        ", session_total AS (SELECT COUNT(*) AS total FROM session_groups),"
        " session_page AS (SELECT * FROM session_groups"
        " ORDER BY end_jd DESC, room ASC, player ASC, table_name ASC, anchor DESC LIMIT ? OFFSET ?),"
        " session_samples AS (SELECT n.room, n.player, n.table_name, n.session_number,"
        " json_group_array(n.hand_row_id) AS hand_ids FROM (SELECT s.room, s.player, s.table_name,"
        " s.session_number, s.hand_row_id FROM session_numbering s JOIN session_page p ON p.room=s.room"
        " AND p.player=s.player AND p.table_name=s.table_name AND p.session_number=s.session_number"
        " WHERE s.live_position - s.live_first_position < ";
    // The limit goes in as text and so takes no placeholder. It is compared with the distance from
    // the session's first position: if a session begins at position 40, the hand at position 42
    // has distance 2 and is sampled when the limit is above 2.
    sql += std::to_string(SAMPLE_LIMIT);
    // The subquery is sorted so that `json_group_array` collects the hand ids in playing order;
    // the outer GROUP BY alone asks for no order inside the array.
    sql +=
        " ORDER BY s.room, s.player, s.table_name, s.session_number, s.live_position) n"
        " GROUP BY n.room, n.player, n.table_name, n.session_number)";
    return sql;
}

// The 21 values of a page row, read back by `session_row`.
constexpr const char* PAGE_VALUES =
    "p.room, p.player, p.table_name, p.family, p.variant, p.ruleset_id, p.currency, p.unit_scale, p.betting,"
    " p.hands, p.net, p.invested, p.won, p.rake, p.start, p.\"end\", p.duration_seconds, p.bb_samples, p.anchor,"
    " p.bb_net, x.hand_ids";
// Must equal the number of columns in PAGE_VALUES. The study statement fills its shorter count and
// money rows with NULLs up to this width, and a UNION ALL whose parts differ in width is rejected
// by SQLite.
constexpr int PAGE_WIDTH = 21;
// Expects the page under the alias `p` and gives the samples the alias `x`, as PAGE_VALUES does.
// The LEFT JOIN keeps a session that has no sample row; `session_row` then reports an empty list.
constexpr const char* PAGE_JOIN =
    " LEFT JOIN session_samples x ON x.room=p.room AND x.player=p.player AND x.table_name=p.table_name"
    " AND x.session_number=p.session_number";

// Reads PAGE_VALUES by position, so a column inserted there shifts the offsets here. `at` is 1
// behind the total of a page statement and 8 behind the sort keys of the study statement.
json session_row(const core::Statement& select, int at) {
    SessionIdentity identity{select.column_text(at), select.column_text(at + 1), select.column_text(at + 2),
                             select.column_int64(at + 18)};
    const int64_t hands = select.column_int64(at + 9);
    const int64_t samples = select.column_int64(at + 17);
    // The samples arrive as JSON text built by SQLite and are parsed so that the report holds a
    // real array and not a string.
    json hand_ids =
        select.column_is_null(at + 20) ? json::array() : core::parse_strict_json(select.column_text(at + 20));
    json row = {{"room", identity.room},
                {"player", identity.player},
                {"table_name", identity.table_name},
                {"family", select.column_text(at + 3)},
                {"variant", select.column_text(at + 4)},
                {"ruleset_id", select.column_text(at + 5)},
                {"currency", select.column_text(at + 6)},
                {"unit_scale", select.column_int64(at + 7)},
                {"betting", select.column_text(at + 8)},
                {"hands", hands},
                {"net", optional_integer(select, at + 10)},
                {"invested", optional_integer(select, at + 11)},
                {"won", optional_integer(select, at + 12)},
                {"rake", optional_integer(select, at + 13)},
                {"start", select.column_text(at + 14)},
                {"end", select.column_text(at + 15)},
                {"duration_seconds", select.column_int64(at + 16)},
                {"bb_samples", samples},
                {"id", session_id(identity)},
                {"bb_per_100", bb_per_100(select.column_double(at + 19), samples)},
                {"hand_ids_truncated", hands > int64_t(hand_ids.size())}};
    // The array is moved in last because the truncation flag above compares its size with the
    // session's full hand count.
    row["hand_ids"] = std::move(hand_ids);
    return row;
}

// Adds the session facts to a finished money summary and wraps it with the page, so that the live,
// stored and study routes return the same shape.
json report(json page, int64_t total, json summary, int64_t limit, int64_t offset) {
    summary["sessions"] = total;
    summary["idle_gap_minutes"] = analytics::SESSION_GAP_MINUTES;
    summary["definition"] = SESSIONS_DEFINITION;
    // Truncated means that the page is not the whole list, on either side: an offset above 0
    // leaves out earlier sessions, and a total of 80 with 50 on the page leaves out later ones. It
    // has to be worked out before the page is moved into the result.
    const bool truncated = offset > 0 || total > int64_t(page.size());
    return {{"sessions", std::move(page)}, {"summary", std::move(summary)}, {"total", total},
            {"limit", limit},              {"offset", offset},              {"truncated", truncated}};
}

}  // namespace

json money_summary(analytics::Analytics& engine, const CompiledScope& scope) {
    // The scope's text is an open WITH clause. A further relation is joined on with a leading
    // comma, as in `money_ctes`, while a closing SELECT such as this one needs just a space.
    auto totals = prepared(engine, scope.sql + " " + counts_select("eligible"), scope.values);
    // An aggregate without GROUP BY yields one row even over an empty relation, so the first step
    // has a row to read and its result is not tested.
    totals.step();
    json summary = counts(totals, 0);
    const double bb_net = totals.column_double(4);
    // A second statement, because the counts are one row for the whole selection while money comes
    // as one row per currency and scale. The values are bound again, as bindings belong to a
    // single statement.
    auto groups = prepared(engine,
                           scope.sql + money_ctes("eligible") +
                               " SELECT * FROM money_groups ORDER BY currency, unit_scale",
                           scope.values);
    json money_groups = json::array();
    while (groups.step()) money_groups.push_back(money_group(groups, 0));
    run_check(engine);
    return summarise(std::move(summary), bb_net, std::move(money_groups));
}

// Builds a chain of relations: rows are ordered and numbered per room, player and table, each is
// flagged 1 if it starts a session, and a running sum of the flags is the session number. Flags
// 1,0,1,0 give sessions 1,1,2,2 with first positions 1,1,3,3. The gap is measured to the previous
// row of the input, so a filter that drops hands can split a session. A gap of exactly 1800
// seconds continues the session, and 1800.001 starts a new one.
std::string session_query(std::string_view relation) {
    const std::string input = identity_relation(relation);
    const std::string hint(study_filters::materialized_hint());
    // Must name the same columns as the window `w`. The positions restart for each room, player
    // and table, and the running sum has to restart with them, or sessions would be numbered
    // across tables. The comparisons with IS NOT treat two NULLs as equal, so a missing fact on
    // both hands does not start a session. Because a changed fact does, the final GROUP BY over
    // those facts still gives one row per session.
    const std::string partition = "PARTITION BY room, player, table_name";
    // A row starts a session when it opens its partition, follows a gap of
    // more than 1800 s (to the millisecond) or changes the game or money of
    // its fact row.
    return ", session_ordered AS " + hint +
           "(SELECT i.hand_row_id AS hand_row_id, i.room AS room, i.player AS player, i.table_name AS table_name,"
           " i.timestamp AS timestamp, ROW_NUMBER() OVER w AS live_position,"
           " julianday(i.timestamp) - LAG(julianday(i.timestamp)) OVER w AS gap_days,"
           " LAG(i.hand_row_id) OVER w AS previous_hand FROM " +
           input +
           " i WINDOW w AS (PARTITION BY i.room, i.player, i.table_name ORDER BY julianday(i.timestamp), i.hand_row_id)),"
           " session_starts AS (SELECT o.hand_row_id, o.room, o.player, o.table_name, o.timestamp, o.live_position,"
           " CASE WHEN o.previous_hand IS NULL THEN 1 WHEN round(o.gap_days*86400.0, 3) > 1800 THEN 1"
           " WHEN f.family IS NOT p.family OR f.ruleset_id IS NOT p.ruleset_id OR f.variant IS NOT p.variant"
           " OR f.currency IS NOT p.currency OR f.unit_scale IS NOT p.unit_scale OR f.betting IS NOT p.betting"
           " THEN 1 ELSE 0 END AS starts FROM session_ordered o"
           " LEFT JOIN participant_facts f ON f.hand_row_id=o.hand_row_id AND f.player=o.player"
           " LEFT JOIN participant_facts p ON p.hand_row_id=o.previous_hand AND p.player=o.player),"
           " session_numbering AS (SELECT hand_row_id, room, player, table_name, timestamp, live_position,"
           " SUM(starts) OVER s AS session_number,"
           " MAX(CASE WHEN starts=1 THEN live_position END) OVER s AS live_first_position FROM session_starts"
           " WINDOW s AS (" +
           partition +
           " ORDER BY live_position ROWS UNBOUNDED PRECEDING)),"
           " session_numbered AS (SELECT n.hand_row_id, n.room, n.player, n.table_name, n.timestamp, f.family,"
           " f.variant, f.ruleset_id, f.currency, f.unit_scale, f.betting, f.net, f.invested, f.won, f.big_blind,"
           " n.session_number, n.live_position, n.live_first_position FROM session_numbering n"
           " JOIN participant_facts f ON f.hand_row_id=n.hand_row_id AND f.player=n.player),"
           " session_groups AS (SELECT b.room AS room, b.player AS player, b.table_name AS table_name,"
           " b.session_number AS session_number, b.family AS family, b.variant AS variant,"
           " b.ruleset_id AS ruleset_id, b.currency AS currency, b.unit_scale AS unit_scale, b.betting AS betting,"
           " MIN(b.hand_row_id) AS anchor, COUNT(*) AS hands, SUM(b.net) AS net, SUM(b.invested) AS invested,"
           " SUM(b.won) AS won, SUM(COALESCE(h.rake,0)) AS rake,"
           " strftime('%Y-%m-%dT%H:%M:%fZ', MIN(julianday(b.timestamp))) AS start,"
           " strftime('%Y-%m-%dT%H:%M:%fZ', MAX(julianday(b.timestamp))) AS \"end\","
           " MAX(julianday(b.timestamp)) AS end_jd,"
           " CAST(round((MAX(julianday(b.timestamp)) - MIN(julianday(b.timestamp)))*86400.0) AS INTEGER)"
           " AS duration_seconds,"
           " TOTAL(CASE WHEN b.big_blind>0 THEN CAST(b.net AS REAL)/b.big_blind END) AS bb_net,"
           " COALESCE(SUM(b.big_blind>0),0) AS bb_samples"
           " FROM session_numbered b LEFT JOIN hand_summaries h ON h.hand_row_id=b.hand_row_id"
           " GROUP BY b.room, b.player, b.table_name, b.session_number, b.family, b.variant, b.ruleset_id,"
           " b.currency, b.unit_scale, b.betting)";
}

// The id is the identity itself in encoded form, so it can be resolved without a lookup table.
// `session_identity` reads the four members by position, so their order must not change. The
// anchor is the lowest hand row id of the session as it was segmented.
std::string session_id(const SessionIdentity& identity) {
    const json members = json::array({identity.room, identity.player, identity.table_name, identity.anchor});
    return SESSION_ID_PREFIX + base64url(core::canonical_json(members));
}

// Reverses `session_id` and accepts nothing of unexpected shape: prefix, alphabet, strict JSON,
// four members, three bounded strings and a positive integer. It checks the form alone; whether
// such a session exists is found out by the query.
SessionIdentity session_identity(const json& id) {
    if (!id.is_string()) throw AnalyticsError(INVALID_ID);
    const std::string& text = id.get_ref<const std::string&>();
    const std::string_view prefix = SESSION_ID_PREFIX;
    // The length is tested before anything is decoded, which bounds the work that an oversized id
    // can cause.
    if (text.size() > SESSION_ID_LIMIT || text.compare(0, prefix.size(), prefix) != 0) {
        throw AnalyticsError(INVALID_ID);
    }
    std::string bytes;
    if (!from_base64url(std::string_view(text).substr(prefix.size()), bytes)) throw AnalyticsError(INVALID_ID);
    json members;
    try {
        // A parser failure is turned into the same error as the other refusals, so callers do not
        // have to handle the parser's own exception types.
        members = core::parse_strict_json(bytes);
    } catch (const std::exception&) {
        throw AnalyticsError(INVALID_ID);
    }
    if (!members.is_array() || members.size() != 4) throw AnalyticsError(INVALID_ID);
    for (size_t k = 0; k < 3; ++k) {
        if (!members[k].is_string() || code_points(members[k].get_ref<const std::string&>()) > SESSION_MEMBER_LIMIT) {
            throw AnalyticsError(INVALID_ID);
        }
    }
    const json& anchor = members[3];
    // A JSON integer may be held as unsigned and exceed the signed range. 9223372036854775808 is
    // one too many and would turn negative when read as int64_t, so unsigned values are compared
    // as unsigned first.
    const bool fits = anchor.is_number_integer() &&
                      (anchor.is_number_unsigned()
                           ? anchor.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())
                           : anchor.get<int64_t>() >= 1);
    // The second test is needed for zero: an unsigned 0 is below the upper bound and passes
    // `fits`, but an anchor must be at least 1.
    if (!fits || anchor.get<int64_t>() < 1) throw AnalyticsError(INVALID_ID);
    return {members[0].get<std::string>(), members[1].get<std::string>(), members[2].get<std::string>(),
            anchor.get<int64_t>()};
}

// The closing select of a session page: the total on every row, then the
// page newest first (one row of nulls when the page is empty).
std::string page_select() {
    // Joining on a condition that is true for any pair puts the total beside each session, and the
    // LEFT JOIN keeps it when there is none: an offset of 100 into 80 sessions returns one row
    // with 80 and NULLs. The order is repeated here because sorting inside `session_page` chooses
    // the rows but does not bind the order of the outer result.
    return std::string(" SELECT t.total, ") + PAGE_VALUES + " FROM session_total t LEFT JOIN session_page p ON 1" +
           PAGE_JOIN + " ORDER BY p.end_jd DESC, p.room ASC, p.player ASC, p.table_name ASC, p.anchor DESC";
}

// Works for the live and the combined page alike, since both end in `page_select` and give the
// total in column 0 and the session from column 1.
std::pair<json, int64_t> read_page(analytics::Analytics& engine, core::Statement& select) {
    json page = json::array();
    int64_t total = 0;
    while (select.step()) {
        total = select.column_int64(0);
        // Column 1 is the session's room. NULL there marks the lone row of an empty page, which
        // carries a total but no session.
        if (!select.column_is_null(1)) page.push_back(session_row(select, 1));
    }
    run_check(engine);
    return {std::move(page), total};
}

std::pair<json, int64_t> session_rows(analytics::Analytics& engine, const CompiledScope& scope, int64_t limit,
                                      int64_t offset) {
    // Page, samples and total in one statement: the samples are read only
    // for the page's sessions, never a statement per session.
    const std::string sql = scope.sql + session_query() + page_ctes() + page_select();
    // Limit and offset are the last two placeholders of the text, in that order, behind the
    // scope's values.
    auto select = prepared(engine, sql, scope.values, {limit, offset});
    return read_page(engine, select);
}

namespace {

// The request's role among the stored partitions.
std::string projection_mode(const QueryFilters& parsed) {
    // An explicit hero choice wins, whether true or false. Without one, naming a player means all
    // rows and naming none means the hero's, which is the same default `results_filters` applies
    // to the scope.
    const bool hero = parsed.hero_only ? *parsed.hero_only : parsed.player.empty();
    return hero ? "hero" : "all";
}

// The clean partitions of `mode` (the seal bound here, the filters' room,
// player and table name in `where`), and a page over their stored groups
// together with the live `session_groups`: session_total, session_page and
// session_samples as `page_ctes` gives them. Placeholders in order: mode,
// seal, the `where` values, mode, limit, offset, mode.
std::string stored_page_ctes(const std::string& clean_where) {
    // A partition counts as clean when its ready generation has caught up with its source
    // generation and its seal is the one bound. One that fails either test is left out here and so
    // gets segmented live. `clean_where` is pasted behind the seal, so its values are bound right
    // after the seal's.
    return ", clean_partitions AS (SELECT c.partition_key FROM session_projection_partitions c WHERE c.mode=?"
           " AND c.ready_generation=c.source_generation AND c.seal=?" +
           clean_where + ")";
}

std::string combined_page_ctes() {
    // UNION ALL matches columns by position, so `stored_groups` must list its columns in the order
    // `session_groups` does. Callers must also keep clean partitions out of the live input, or
    // their sessions would appear twice and raise the total. The `stored` flag travels with each
    // page row and decides whether its samples come from the live numbering or from the member
    // table.
    std::string sql =
        ", stored_groups AS (SELECT g.room, g.player, g.table_name, g.session_number, g.family, g.variant,"
        " g.ruleset_id, g.currency, g.unit_scale, g.betting, g.anchor, g.hands, g.net, g.invested, g.won, g.rake,"
        " g.start, g.\"end\", g.end_jd, g.duration_seconds, g.bb_net, g.bb_samples FROM session_projection_groups g"
        " JOIN clean_partitions c ON c.partition_key=g.partition_key WHERE g.mode=?),"
        " combined_groups AS (SELECT *, 0 AS stored FROM session_groups UNION ALL SELECT *, 1 FROM stored_groups),"
        " session_total AS (SELECT COUNT(*) AS total FROM combined_groups),"
        " session_page AS (SELECT * FROM combined_groups"
        " ORDER BY end_jd DESC, room ASC, player ASC, table_name ASC, anchor DESC LIMIT ? OFFSET ?),"
        " session_samples AS (SELECT n.room, n.player, n.table_name, n.session_number,"
        " json_group_array(n.hand_row_id) AS hand_ids FROM (SELECT s.room AS room, s.player AS player,"
        " s.table_name AS table_name, s.session_number AS session_number, s.hand_row_id AS hand_row_id,"
        " s.live_position - s.live_first_position AS at FROM session_numbering s JOIN session_page p ON p.stored=0"
        " AND p.room=s.room AND p.player=s.player AND p.table_name=s.table_name"
        " AND p.session_number=s.session_number WHERE s.live_position - s.live_first_position < ";
    sql += std::to_string(SAMPLE_LIMIT);
    // Stored members are found by the partition key, rebuilt as a JSON array of room, player and
    // table. Position and hand id order the rows within a session before they are collected.
    sql +=
        " UNION ALL SELECT p.room, p.player, p.table_name, p.session_number, m.hand_row_id, m.position"
        " FROM session_page p JOIN session_projection_members m ON p.stored=1 AND m.mode=?"
        " AND m.partition_key=json_array(p.room,p.player,p.table_name) AND m.session_number=p.session_number"
        " ORDER BY room, player, table_name, session_number, at, hand_row_id) n"
        " GROUP BY n.room, n.player, n.table_name, n.session_number)";
    return sql;
}

// The page from whole clean stored partitions plus live segmentation of the
// rest, for filters that select whole partitions (room, player, table name,
// hero choice); nothing when the stored partitions cannot be used.
std::optional<std::pair<json, int64_t>> projected_session_rows(analytics::Analytics& engine,
                                                                const CompiledScope& scope,
                                                                const QueryFilters& parsed, int64_t limit,
                                                                int64_t offset) {
    // The filters that select whole partitions are cleared on a copy. If the copy then equals
    // empty filters, nothing in the request cuts into a partition. Any other filter, such as
    // stakes, remains in the copy and sends the caller to another route.
    QueryFilters rest = parsed;
    rest.room.clear();
    rest.player.clear();
    rest.table_name.clear();
    rest.hero_only.reset();
    if (!(rest == QueryFilters::parse(json(nullptr))) || !session_projection::readable(engine.db())) {
        return std::nullopt;
    }
    const std::string mode = projection_mode(parsed);
    // The values follow the text: the scope's, mode and seal for the clean partitions, the
    // optional room, player and table, then mode, limit, offset and mode for the combined page.
    // Moving a piece of the SQL means moving its value too.
    std::vector<core::SqlValue> values = scope.values;
    values.emplace_back(mode);
    values.emplace_back(session_projection::projection_seal(engine));
    std::string where;
    for (const auto& [column, value] : {std::pair{"room", &parsed.room}, std::pair{"player", &parsed.player},
                                        std::pair{"table_name", &parsed.table_name}}) {
        // An empty filter adds neither a condition nor a value, which keeps the two in step. The
        // column names come from the fixed list above and the filter's value is bound, not pasted.
        if (value->empty()) continue;
        where += std::string(" AND c.") + column + "=?";
        values.emplace_back(*value);
    }
    values.emplace_back(mode);
    values.emplace_back(limit);
    values.emplace_back(offset);
    values.emplace_back(mode);
    // Whole clean partitions come from storage; the rest is segmented live
    // in the same statement, so a page never mixes two database states.
    const std::string sql =
        scope.sql + stored_page_ctes(where) +
        ", session_eligible AS (SELECT * FROM eligible WHERE json_array(room,player,table_name) NOT IN"
        " (SELECT partition_key FROM clean_partitions))" +
        session_query("session_eligible") + combined_page_ctes() + page_select();
    auto select = prepared(engine, sql, values);
    return read_page(engine, select);
}

}  // namespace

// Segments all rows of the scope and does not consult stored partitions, which makes it the
// fallback when they cannot be used. The money summary runs as separate statements over the same
// scope.
json live_sessions(analytics::Analytics& engine, const CompiledScope& scope, int64_t limit, int64_t offset) {
    auto [page, total] = session_rows(engine, scope, limit, offset);
    return report(std::move(page), total, money_summary(engine, scope), limit, offset);
}

namespace {

// The study report; with a role ("hero" or "all") whole clean stored
// partitions of which the filters select every hand are reused.
json study_sessions_in(analytics::Analytics& engine, const CompiledScope& scope, int64_t limit, int64_t offset,
                       const std::optional<std::string>& mode) {
    // The whole scope is one materialised relation, so an expensive filter
    // is evaluated once for segmentation, counts and money. Rows come in
    // three kinds: 0 the counts, 1 the money groups, 2 the page.
    std::string columns;
    // Lists the columns by name from the same set that the scope was asked to project, so the
    // materialised copy carries what the later relations read.
    for (const std::string& column : result_columns()) columns += (columns.empty() ? "" : ", ") + column;
    const std::string hint(study_filters::materialized_hint());
    const auto nulls = [](int count) {
        std::string out;
        for (int k = 0; k < count; ++k) out += ", NULL";
        return out;
    };
    // With a role, a clean stored partition of which the filters select
    // every hand is taken from storage; the rest is segmented live. Counts
    // and money always read every selected row.
    const bool stored = mode && session_projection::readable(engine.db());
    // A copy, because the two branches below append different values to the scope's.
    std::vector<core::SqlValue> values = scope.values;
    std::string segmented;
    if (stored) {
        const std::string seal = session_projection::projection_seal(engine);
        // Seven values in the order of the text: mode for the stored counts, mode and seal for the
        // clean partitions, mode for the stored groups, limit, offset, and mode for the stored
        // members.
        for (const core::SqlValue& value : {core::SqlValue(*mode), core::SqlValue(*mode), core::SqlValue(seal),
                                            core::SqlValue(*mode), core::SqlValue(limit), core::SqlValue(offset),
                                            core::SqlValue(*mode)}) {
            values.push_back(value);
        }
        // Equal counts show that the filters dropped no hand of a partition. One with 120 stored
        // hands is reused when 120 of its rows are selected, but with 119 it is segmented live,
        // since the missing hand may widen a gap. Money and counts are taken from `study_rows`,
        // because `session_eligible` no longer holds the reused partitions.
        segmented = ", selected_counts AS (SELECT json_array(room,player,table_name) AS partition_key,"
                    " COUNT(*) AS n FROM study_rows GROUP BY room, player, table_name),"
                    " stored_counts AS (SELECT partition_key, SUM(hands) AS n FROM session_projection_groups"
                    " WHERE mode=? GROUP BY partition_key)" +
                    stored_page_ctes(" AND c.partition_key IN (SELECT s.partition_key FROM selected_counts s"
                                     " JOIN stored_counts t ON t.partition_key=s.partition_key AND t.n=s.n)") +
                    ", session_eligible AS (SELECT * FROM study_rows WHERE json_array(room,player,table_name) NOT IN"
                    " (SELECT partition_key FROM clean_partitions))" +
                    session_query("session_eligible") + money_ctes("study_rows") + combined_page_ctes() +
                    ", study_counts AS (" + counts_select("study_rows") + ")";
    } else {
        // This form has just the two page placeholders. Here `session_eligible` holds all the
        // study rows, so counts and money can be read from it as well.
        values.emplace_back(limit);
        values.emplace_back(offset);
        segmented = ", session_eligible AS (SELECT * FROM study_rows)" + session_query("session_eligible") +
                    money_ctes("session_eligible") + page_ctes() + ", study_counts AS (" +
                    counts_select("session_eligible") + ")";
    }
    // The three kinds of rows share one layout: eight sort keys, then PAGE_WIDTH values, padded
    // with NULLs where a kind has fewer. The keys are repeated as columns of their own because the
    // ORDER BY of a UNION has to refer to result columns. An empty page just has no rows of kind
    // 2; the total is still there, on the counts row.
    const std::string sql =
        "WITH study_rows AS " + hint + "(" + scope.sql + " SELECT " + columns + " FROM eligible)" + segmented +
        " SELECT 0 AS kind, NULL AS k_end, NULL AS k_room, NULL AS k_player, NULL AS k_table, NULL AS k_anchor,"
        " NULL AS k_currency, NULL AS k_scale, c.hands, c.player_hands, c.hero_hands, c.showdowns, c.bb_net,"
        " c.bb_samples, t.total" +
        nulls(PAGE_WIDTH - 7) +
        " FROM study_counts c, session_total t"
        " UNION ALL SELECT 1, NULL, NULL, NULL, NULL, NULL, g.currency, g.unit_scale, g.currency, g.unit_scale,"
        " g.net, g.won, g.invested, g.hands, g.player_hands, g.table_rake" +
        nulls(PAGE_WIDTH - 8) +
        " FROM money_groups g"
        " UNION ALL SELECT 2, p.end_jd, p.room, p.player, p.table_name, p.anchor, NULL, NULL, " +
        PAGE_VALUES + " FROM session_page p" + PAGE_JOIN +
        " ORDER BY kind, k_end DESC, k_room, k_player, k_table, k_anchor DESC, k_currency, k_scale";
    auto select = prepared(engine, sql, values);
    // The number of sort keys ahead of the values, `kind` included. It has to change together with
    // the key columns of the statement.
    constexpr int VALUES = 8;
    json summary;
    double bb_net = 0;
    int64_t total = 0;
    json money_groups = json::array();
    json page = json::array();
    while (select.step()) {
        switch (select.column_int64(0)) {
            case 0:
                summary = counts(select, VALUES);
                bb_net = select.column_double(VALUES + 4);
                // The total follows the six columns of the counts, hence offset 6.
                total = select.column_int64(VALUES + 6);
                break;
            case 1:
                money_groups.push_back(money_group(select, VALUES));
                break;
            default:
                page.push_back(session_row(select, VALUES));
        }
    }
    run_check(engine);
    // The page, the counts and the money come from one statement, so the summary describes the
    // same database state as the sessions listed beside it.
    return report(std::move(page), total, summarise(std::move(summary), bb_net, std::move(money_groups)), limit,
                  offset);
}

}  // namespace

// Passing no role turns stored partitions off, so the whole selection is segmented live in one
// statement.
json study_sessions(analytics::Analytics& engine, const CompiledScope& scope, int64_t limit, int64_t offset) {
    return study_sessions_in(engine, scope, limit, offset, std::nullopt);
}

json sessions(analytics::Analytics& engine, const json& filters, const json& limit_value, const json& offset_value) {
    // Both paging values are checked before the filters are parsed and the scope is compiled.
    const int64_t limit = page_limit(limit_value);
    const int64_t offset = page_offset(offset_value);
    // These are the filters as given. `results_scope` parses them again and adds the hero default
    // itself, so the choices below are made on what the caller asked for and not on the default.
    const QueryFilters parsed = QueryFilters::parse(filters);
    const CompiledScope scope = results_scope(engine, filters);
    // Selections whose filtering is expensive, or that select everything,
    // evaluate their scope once.
    const bool everything = parsed == QueryFilters::parse(json(nullptr));
    // With no filter at all the scope falls back to the recorded hero's rows, so the stored
    // partitions to match are those of the role "hero".
    if (everything) return study_sessions_in(engine, scope, limit, offset, std::string("hero"));
    if (!parsed.situation.is_null()) {
        if (parsed.stakes) return study_sessions(engine, scope, limit, offset);
        // A situation filter may drop hands, but it can also leave some partitions whole. The role
        // lets those be reused, with the count comparison deciding for each partition.
        return study_sessions_in(engine, scope, limit, offset, projection_mode(parsed));
    }
    // A date bound can cut through a partition, so these requests are segmented live in one
    // statement without trying storage.
    if (!parsed.date_from.empty() || !parsed.date_to.empty()) return study_sessions(engine, scope, limit, offset);
    // An empty result means that storage could not answer, not that there are no sessions; an
    // empty page still comes back as a value with its total.
    if (auto stored = projected_session_rows(engine, scope, parsed, limit, offset)) {
        return report(std::move(stored->first), stored->second, money_summary(engine, scope), limit, offset);
    }
    return live_sessions(engine, scope, limit, offset);
}

namespace {

// A session's page from its clean stored partition, for the plain room /
// player / table / hero choices: the stored group gives the session's hand
// count and its first 500 hands by position, which is every page those
// positions cover. Nothing when the live segmentation must answer.
std::optional<std::pair<json, int64_t>> stored_session_hands(analytics::Analytics& engine,
                                                               const SessionIdentity& identity,
                                                               const QueryFilters& narrowed, const json& identities,
                                                               int64_t limit, int64_t offset) {
    // The same test as in `projected_session_rows`: once the partition filters are cleared,
    // nothing may be left. In addition, the three names must be exactly those of the id, as the
    // stored session covers that one partition alone.
    QueryFilters rest = narrowed;
    rest.room.clear();
    rest.player.clear();
    rest.table_name.clear();
    rest.hero_only.reset();
    if (!identities.is_null() || !(rest == QueryFilters::parse(json(nullptr))) || narrowed.room != identity.room ||
        narrowed.player != identity.player || narrowed.table_name != identity.table_name ||
        !session_projection::readable(engine.db())) {
        return std::nullopt;
    }
    const std::string mode = projection_mode(narrowed);
    const json key = json::array({identity.room, identity.player, identity.table_name});
    // Finds the stored session by its anchor, in a partition that passes the same clean test as in
    // `stored_page_ctes`. An anchor that no longer heads a stored session gives no row, and the
    // live query answers instead.
    auto group = engine.db().prepare(
        "SELECT g.session_number, g.hands FROM session_projection_partitions c JOIN session_projection_groups g"
        " ON g.mode=c.mode AND g.partition_key=c.partition_key AND g.anchor=?"
        " WHERE c.mode=? AND c.partition_key=? AND c.ready_generation=c.source_generation AND c.seal=?");
    group.bind(1, identity.anchor);
    group.bind(2, mode);
    // The key is compared as text, so this dump must match the stored key character for character,
    // including the order room, player, table.
    group.bind(3, key.dump());
    group.bind(4, session_projection::projection_seal(engine));
    if (!group.step()) return std::nullopt;
    const int64_t number = group.column_int64(0);
    const int64_t hands = group.column_int64(1);
    // The last position wanted, counted from 1. With 120 hands, an offset of 100 and a limit of 50
    // it is 120, so positions 101 to 120 are read. If the offset is past the end, no position fits
    // and the page is empty, with the true total.
    const int64_t last = std::min(hands, offset + limit);
    // Positions beyond the stored members cannot be read from storage, so a page that reaches past
    // them goes to the live query as a whole and is not cut short.
    if (last > session_partitions::MEMBER_LIMIT) return std::nullopt;
    auto members = engine.db().prepare(
        "SELECT hand_row_id FROM session_projection_members WHERE mode=? AND partition_key=? AND session_number=?"
        " AND position>? AND position<=? ORDER BY position");
    members.bind(1, mode);
    members.bind(2, key.dump());
    members.bind(3, number);
    members.bind(4, offset);
    members.bind(5, last);
    json ids = json::array();
    while (members.step()) ids.push_back(members.column_int64(0));
    // A partition is stored whole, so a short read is damage, not a page.
    if (last > offset && int64_t(ids.size()) != last - offset) return std::nullopt;
    return std::pair{std::move(ids), hands};
}

}  // namespace

// Lists the hand row ids of one session in playing order. The session is worked out again under
// the given filters, so it is the run of selected hands that contains the anchor, and it can be
// shorter than the one listed when the id was made.
json session_hands(analytics::Analytics& engine, const json& id, const json& filters, const json& limit_value,
                   const json& offset_value, const json& identities) {
    const int64_t limit = page_limit(limit_value);
    const int64_t offset = page_offset(offset_value);
    const SessionIdentity identity = session_identity(id);
    // A session lies within one room, player and table, and the segmentation
    // partitions by them, so naming them in the scope selects the same rows
    // of that table without materialising every other table's. Not under a
    // hand floor, which counts an account's rows across its tables.
    QueryFilters narrowed = results_filters(filters, identities);
    if (narrowed.min_hands == 0) {
        for (auto [field, value] : {std::pair{&narrowed.room, &identity.room}, {&narrowed.player, &identity.player},
                                    {&narrowed.table_name, &identity.table_name}}) {
            // A name the caller gave is left alone, even if it differs from the id's. The live
            // query then finds no row matching both, and the session comes back empty.
            if (field->empty()) *field = *value;
        }
    }
    if (auto stored = stored_session_hands(engine, identity, narrowed, identities, limit, offset)) {
        run_check(engine);
        const int64_t total = stored->second;
        // Worked out before the ids are moved into the result, as it needs their count.
        const bool truncated = offset > 0 || total > int64_t(stored->first.size());
        return {{"id", id}, {"ids", std::move(stored->first)}, {"total", total}, {"limit", limit},
                {"offset", offset}, {"truncated", truncated}};
    }
    const CompiledScope scope = parsed_results_scope(engine, narrowed, identities);
    // The anchor's session number under these filters; an anchor they no
    // longer select leaves the session empty.
    const std::string sql =
        scope.sql +
        ", session_eligible AS (SELECT * FROM eligible WHERE room=? AND player=? AND table_name=?)" +
        session_query("session_eligible") +
        ", session_members AS (SELECT n.hand_row_id, n.live_position FROM session_numbering n"
        " WHERE n.session_number=(SELECT a.session_number FROM session_numbering a WHERE a.hand_row_id=?)),"
        " session_total AS (SELECT COUNT(*) AS total FROM session_members),"
        " session_page AS (SELECT hand_row_id, live_position FROM session_members ORDER BY live_position"
        " LIMIT ? OFFSET ?)"
        " SELECT t.total, p.hand_row_id FROM session_total t LEFT JOIN session_page p ON 1"
        " ORDER BY p.live_position";
    // The values go in the order room, player, table, anchor, limit, offset. Restricting the input
    // to one partition is essential, because session numbers restart in each and the number looked
    // up for the anchor would otherwise match other tables too. If the filters drop the anchor,
    // the lookup yields NULL, which equals no number, so the total is 0.
    auto select =
        prepared(engine, sql, scope.values,
                 {identity.room, identity.player, identity.table_name, identity.anchor, limit, offset});
    json ids = json::array();
    int64_t total = 0;
    while (select.step()) {
        total = select.column_int64(0);
        // The hand id is NULL on the single row that an empty page returns; that row supplies the
        // total but no id.
        if (const auto hand = select.column_optional_int64(1)) ids.push_back(*hand);
    }
    run_check(engine);
    const bool truncated = offset > 0 || total > int64_t(ids.size());
    return {{"id", id}, {"ids", std::move(ids)}, {"total", total}, {"limit", limit}, {"offset", offset},
            {"truncated", truncated}};
}

// Combines four views of one scope: the money summary, the newest sessions, the results per game
// and the newest points of the running net. Each list has its own limit and its own truncation
// flag.
json overview(analytics::Analytics& engine, const json& filters, const json& series_limit_value,
              const json& session_limit_value) {
    const int64_t series_limit = statistic_errors::integer(series_limit_value, "series_limit", 1, SERIES_MAX);
    const int64_t session_limit = statistic_errors::integer(session_limit_value, "session_limit", 1, PAGE_MAX);
    const CompiledScope scope = results_scope(engine, filters);
    json summary = money_summary(engine, scope);
    auto [page, total] = session_rows(engine, scope, session_limit, 0);
    summary["sessions"] = total;
    // Serves as select list, grouping, sort order and window partition, so by-game rows and series
    // lines split the results alike. With currency and unit scale among the columns, amounts are
    // added only where they share a unit. The readers below fetch these seven by position.
    const std::string identity = "room, family, variant, ruleset_id, currency, unit_scale, player";

    // Asks for one group more than is reported, so that truncation shows without a separate count.
    auto groups = prepared(engine,
                           scope.sql + " SELECT " + identity +
                               ", COUNT(*) AS hands, SUM(hero), SUM(net) FROM eligible GROUP BY " + identity +
                               " ORDER BY hands DESC, " + identity + " LIMIT " + std::to_string(GAME_GROUPS_MAX + 1),
                           scope.values);
    json by_variant = json::array();
    bool groups_truncated = false;
    while (groups.step()) {
        // Reached when the list is full and yet another group has arrived; that extra row sets the
        // flag and is not reported.
        if (int64_t(by_variant.size()) == GAME_GROUPS_MAX) {
            groups_truncated = true;
            break;
        }
        const std::string variant = groups.column_text(2);
        by_variant.push_back({{"room", groups.column_text(0)},
                              {"family", groups.column_text(1)},
                              {"variant", variant},
                              {"ruleset_id", groups.column_text(3)},
                              {"currency", groups.column_text(4)},
                              {"unit_scale", groups.column_int64(5)},
                              {"player", groups.column_text(6)},
                              {"hands", groups.column_int64(7)},
                              {"hero_hands", groups.column_int64(8)},
                              {"net", groups.column_int64(9)},
                              {"name", variants::variant_name(variant)}});
    }

    // The newest points, returned oldest first, each with the running net
    // of its identity group.
    auto points = prepared(
        engine,
        scope.sql + ", overview_series AS (SELECT " + identity +
            ", hand_row_id, timestamp, net, julianday(timestamp) AS jd, SUM(net) OVER (PARTITION BY " + identity +
            " ORDER BY julianday(timestamp), hand_row_id ROWS UNBOUNDED PRECEDING) AS cumulative FROM eligible)"
            " SELECT s.room, s.family, s.variant, s.ruleset_id, s.currency, s.unit_scale, s.player, h.hand_id,"
            " s.hand_row_id, s.timestamp, s.net, s.cumulative FROM (SELECT * FROM overview_series"
            " ORDER BY jd DESC, hand_row_id DESC, player ASC LIMIT ?) s JOIN hands h ON h.id=s.hand_row_id"
            " ORDER BY s.jd ASC, s.hand_row_id ASC, s.player DESC",
        scope.values, {series_limit});
    // The running net is computed over all selected rows before the limit applies. For nets 10, -4
    // and 6 with a limit of 2, the points are -4 at 6 and 6 at 12, so the line does not begin
    // again at zero. The outer sort is the exact reverse of the one that picks the points, down to
    // the player. The hand id is joined in for the chosen points, since the scope was compiled
    // without it.
    json series = json::array();
    while (points.step()) {
        series.push_back({{"room", points.column_text(0)},
                          {"family", points.column_text(1)},
                          {"variant", points.column_text(2)},
                          {"ruleset_id", points.column_text(3)},
                          {"currency", points.column_text(4)},
                          {"unit_scale", points.column_int64(5)},
                          {"player", points.column_text(6)},
                          {"hand_id", points.column_text(7)},
                          {"id", points.column_int64(8)},
                          {"timestamp", points.column_text(9)},
                          {"net", points.column_int64(10)},
                          {"cumulative", points.column_int64(11)}});
    }
    run_check(engine);
    // Read before the summary is moved into the result. It counts player rows and not distinct
    // hands, as each selected row would give one point; a hand with two selected players counts
    // twice.
    const int64_t player_hands = summary["player_hands"].get<int64_t>();
    // The page was read from offset 0, so comparing sizes is enough to tell whether sessions are
    // missing.
    const bool sessions_truncated = total > int64_t(page.size());
    const bool series_truncated = player_hands > int64_t(series.size());
    return {{"summary", std::move(summary)},
            {"sessions", std::move(page)},
            {"sessions_truncated", sessions_truncated},
            {"by_variant", std::move(by_variant)},
            {"by_variant_truncated", groups_truncated},
            {"series", std::move(series)},
            {"series_truncated", series_truncated},
            {"series_total", player_hands}};
}

}  // namespace qm::money_sessions
