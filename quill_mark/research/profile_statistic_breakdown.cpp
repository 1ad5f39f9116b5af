/*
 * Splits the hit and opportunity counters of one pinned statistic by the position held, the
 * position faced or both, for an account or a saved alias, and can list a page of the hands behind
 * a group. `detail` drives it: `request` checks the body, the snapshot, alias and definition pins
 * are compared, the base statistic is evaluated, and one SQL statement returns group rows and page
 * rows together. The groups must add up to the base counters or the report is refused. SQL rows
 * carry a kind number in column 0 and share one column layout, so the select lists and the code
 * reading them have to change together.
 */
#include "quill_mark/research/profile_statistic_breakdown.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quill_mark/conditions/closed_members.hpp"
#include "quill_mark/conditions/decision_context.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/reports/alias_reports.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/research/positional_allocation.hpp"
#include "quill_mark/research/profile_bucket_coverage.hpp"
#include "quill_mark/statistics/blind_statistics.hpp"
#include "quill_mark/statistics/core_opening_anchors.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"
#include "quill_mark/statistics/queries.hpp"
#include "quill_mark/statistics/replay_targets.hpp"
#include "quill_mark/statistics/statistic_evaluation.hpp"
#include "quill_mark/statistics/statistic_coverage.hpp"
#include "quill_mark/statistics/statistic_predicates.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/storage/import/facts.hpp"
#include "quill_mark/storage/queries/queries_sql.hpp"

namespace qm::profile_statistic_breakdown {

using core::AnalyticsError;
using core::member;
using core::SqlValue;
using query_filters::QueryFilters;

namespace {

// This is 2^53 - 1; up to it a double holds each integer exactly, so a money sum within this bound
// survives a JSON reader that stores numbers as doubles.
constexpr int64_t MAX_EXACT = 9007199254740991;

// `detail` copies these by index and then overwrites some: entries 1 and 2 for blind-versus-blind
// statistics, entry 3 when a coverage allocation exists. Reordering the texts would replace the
// wrong statement.
const char* const BOUNDARIES[] = {
    "Rates pool immutable hit and opportunity counters; account percentages are never averaged. Group counters sum "
    "exactly to the base statistic.",
    "The opponent axis is the recorded live bettor or raiser faced before the certified opportunity event. It is not "
    "an arbitrary opponent position.",
    "Unopened opportunities, draw choices and whole-hand statistics without a certified event have no applicable "
    "facing opponent. Missing position/context remains unknown.",
    "History lists deduplicate source hands; player-hand and decision counters retain every contributing selected "
    "account. Unknown base coverage remains explicit."};
const char* const BVB_OPPONENT =
    "For this blind-versus-blind statistic the opponent axis is the other blind, proven live immediately before the "
    "selected choice; it is not limited to a prior raiser.";
const char* const BVB_ENTRY =
    "The BvB entry requires only SB and BB live before the first SB choice and no earlier voluntary payment. Earlier "
    "limpers, isolation pots and third all-in players are excluded. Heads-up button/SB remains SB.";
// Takes the place of entry 3, and only under schema 2 with a non-null allocation, because only
// then do groups carry coverage of their own.
const char* const ALLOCATED_BOUNDARY =
    "Bucket coverage counts certified opportunity account-hands plus unresolved opening responses with compatible "
    "proved positions. Missing positions remain compatible with every matching bucket; global player-hand coverage "
    "is unchanged.";

// Has to run before the fields are read: callers index const json with `[]`, which is undefined
// for a missing key.
void complete(const json& value, std::initializer_list<const char*> names, const char* label) {
    if (!value.is_object() || !closed_members::exact_members(value, names)) {
        throw AnalyticsError(std::string("Choose the complete ") + label);
    }
}

// A non-empty text of at most `most` characters.
bool bounded_text(const json& value, std::size_t most) {
    if (!value.is_string()) return false;
    // The limit applies to the decoded text, not to its bytes, and a failed decode counts as
    // invalid input rather than raising.
    const auto decoded = core::decode_utf8(value.get_ref<const std::string&>());
    return decoded && !decoded->empty() && decoded->size() <= most;
}

// Upper-case digits fail, since the pins are compared as plain text and the same hash in another
// case would not match.
bool lower_hex(const json& value, std::size_t length) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == length &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Length is counted in bytes, which equals characters here because only ASCII letters, digits,
// underscore and hyphen pass. The empty text fails.
bool alias_id(const json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return !text.empty() && text.size() <= 100 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// Null and the empty text both mean that no filter was sent. A value of another type, such as 0 or
// false, is not empty and takes part in the comparison.
bool empty_filter(const json& value) {
    return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

// Works on its own copy of the filters and returns them in parsed form. An account writes its room
// and player into the filters; an alias leaves the player blank, because its members are resolved
// separately.
json population_filters(const json& population, json filters) {
    if (!population.is_object()) throw AnalyticsError("Choose one exact profile population");
    // An absent kind becomes null, matches neither branch and ends at the final refusal.
    const json kind = population.value("kind", json());
    if (kind == "account") {
        complete(population, {"kind", "room", "player"}, "account population");
        if (!bounded_text(population["room"], 160) || !bounded_text(population["player"], 160)) {
            throw AnalyticsError("Choose one exact room and player");
        }
        // A blank filter adopts the population's value, an equal one is kept and a different one
        // is refused. With population room "A", a room filter of "" becomes "A", while "B" raises.
        for (const char* field : {"room", "player"}) {
            const json sent = filters.value(field, json());
            if (!empty_filter(sent) && sent != population[field]) {
                throw AnalyticsError("Account population and report filters disagree");
            }
            filters[field] = population[field];
        }
        return QueryFilters::parse(filters).to_json();
    }
    if (kind == "alias") {
        complete(population, {"kind", "id", "revision"}, "saved alias population");
        if (!alias_id(population["id"])) throw AnalyticsError("Choose a saved alias");
        if (!lower_hex(population["revision"], 64)) throw AnalyticsError("Provide the current alias revision");
        // The player is tested after parsing, so the test sees the value that later queries use. A
        // room filter is not refused here and may narrow the alias.
        json parsed = QueryFilters::parse(filters).to_json();
        if (!parsed.value("player", std::string()).empty()) {
            throw AnalyticsError("A saved alias cannot substitute a single-player filter");
        }
        return parsed;
    }
    throw AnalyticsError("Choose an account or saved alias population");
}

// The cast to unsigned matters: where char is signed, the bytes of non-ASCII text would be
// negative, fall below 32 and be refused as control characters.
bool source_revision_text(const json& value) {
    if (!bounded_text(value, 2000)) return false;
    const auto& text = value.get_ref<const std::string&>();
    return std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 32; });
}

// Relies on `request` having proved that `selection` and `expected_source_revision` exist. A null
// selection asks for the groups alone; a null bucket inside a selection asks for hands from the
// whole report.
void check_selection(const json& body) {
    const json& selection = body["selection"];
    if (selection.is_null()) return;
    complete(selection, {"bucket", "mode", "limit", "offset"}, "contributing hand selection");
    if (!selection["bucket"].is_null() && !bounded_text(selection["bucket"], 200)) {
        throw AnalyticsError("Choose an exact returned positional bucket");
    }
    const json& mode = selection["mode"];
    if (mode != "hits" && mode != "opportunities" && mode != "denominator") {
        throw AnalyticsError("Unknown contributing hand mode");
    }
    if (!closed_members::integer_in(selection["limit"], 1, 100)) throw AnalyticsError("Invalid hand page limit");
    if (!closed_members::integer_in(selection["offset"], 0, 100000000)) {
        throw AnalyticsError("Invalid hand page offset");
    }
    // A null revision skips the comparison in `detail`, so a page request without one could mix
    // hands from a newer source with groups the user already has on screen.
    if (body["expected_source_revision"].is_null()) {
        throw AnalyticsError("Contributing histories require the report source revision");
    }
}

// ---- Groups -----------------------------------------------------------------

bool uses_position(std::string_view dimension) { return dimension != "opponent_position"; }
// Both tests are negative, so a dimension that is neither of the two single names uses both axes.
// An unknown name would do so too, which is why `request` checks it against DIMENSIONS first.
bool uses_opponent(std::string_view dimension) { return dimension != "position"; }

// Rank in the group order: the labels, then "not_applicable", then
// "unknown", then anything else.
int axis_rank(const json& value) {
    // An axis the dimension does not use is null in each group, so it ranks equal everywhere and
    // leaves the order to the other axis.
    if (value.is_null()) return 0;
    const auto& text = value.get_ref<const std::string&>();
    const auto& labels = facts::POSITION_LABELS;
    const auto found = std::find(labels.begin(), labels.end(), text);
    if (found != labels.end()) return static_cast<int>(found - labels.begin());
    if (text == "not_applicable") return static_cast<int>(labels.size());
    if (text == "unknown") return static_cast<int>(labels.size()) + 1;
    return static_cast<int>(labels.size()) + 2;
}

// Missing counters count as zero. The value is taken from the evaluator's result in place of the
// one derived from the two counters, so the report shows the same figure as the base statistic.
json base_counts(const json& definition, const json& base) {
    json counts = statistic_predicates::statistic_counts(definition, base.value("hits", int64_t{0}),
                                                         base.value("opportunities", int64_t{0}));
    // Null coverage is left out, so that `counts.contains("coverage")` in `detail` means there is
    // a real state to read.
    if (base.contains("coverage") && !base["coverage"].is_null()) counts["coverage"] = base["coverage"];
    counts["value"] = base.value("value", json());
    return counts;
}

// The position-scoped coverage allocation of the two recorded 3-bet
// statistics; null for every other statistic.
json bucket_coverage_allocation(const report_service::ReportService& service, const json& definition,
                                const QueryFilters& filters, const json& members, const std::string& dimension,
                                const json& counts) {
    std::vector<statistic_coverage::Account> accounts;
    for (const json& item : members) accounts.emplace_back(item["room"].get<std::string>(), item["player"].get<std::string>());
    return profile_bucket_coverage::collect(service, definition, filters, accounts, dimension,
                                            counts.value("coverage", json()));
}

// The raw counters are kept beside the document so that the closing sum check uses what SQL
// returned, whatever the coverage step does to `doc`.
struct Group {
    json doc;
    int64_t hits = 0;
    int64_t opportunities = 0;
};

// ---- The page -----------------------------------------------------------------

using Picked = PageRow;
using Net = MemberNet;

using queries::detail::column_json;

// Texts for the shared page helpers, in the order of a missing replay clock, conflicting targets
// and a money overflow.
const PageMessages PROFILE_PAGE = {"A certified profile opportunity lost its source replay clock",
                                   "Profile replay opportunity references conflict",
                                   "Selected account money exceeds exact display units"};

// The rows a page statement returns before its hands are read.
struct PageRows {
    // `ids` holds the page's hands in display order, while `total` counts distinct hands over the
    // whole selection. `picked` and `nets` are keyed by hand row id.
    std::vector<int64_t> ids;
    int64_t total = 0;
    std::map<int64_t, std::vector<Picked>> picked;
    std::map<int64_t, std::vector<Net>> nets;
};

// Reads one row of a page kind; false for any other row.
bool read_page_row(core::Statement& statement, PageRows& rows) {
    // Kind 0 is the total, 1 a page hand, 2 a contributing opportunity and 3 a member's net. Kind
    // 4 is a group row and is left to the caller.
    const int64_t kind = statement.column_int64(0);
    if (kind == 0) {
        rows.total = statement.column_int64(1);
    } else if (kind == 1) {
        // Column 1 of this kind is the hand's place on the page and column 3 its row id. The
        // statement sorts by kind and then column 1, so appending is enough to keep the page
        // order.
        rows.ids.push_back(statement.column_int64(3));
    } else if (kind == 3) {
        // The initialiser order is room, player, net, taken from columns 4, 2 and 14 of the kind 3
        // select.
        rows.nets[statement.column_int64(1)].push_back(
            {column_json(statement, 4), column_json(statement, 2), column_json(statement, 14)});
    } else if (kind == 2) {
        Picked row = read_page_pick(statement);
        rows.picked[statement.column_int64(1)].push_back(std::move(row));
    } else {
        return false;
    }
    return true;
}

// Turns the collected rows into hand documents. The counters and anchors come from the statement
// already run; only the hand records themselves are read here.
void finish_page(const report_service::ReportService& service, json& packet, PageRows& page_rows,
                 const json& selection, bool alias) {
    core::Connection& db = service.db();
    const std::vector<int64_t>& ids = page_rows.ids;
    auto& picked_rows = page_rows.picked;
    auto& nets = page_rows.nets;
    json hands = json::array();
    if (!ids.empty()) {
        std::map<int64_t, json> rows = queries::rows_by_id(db, ids);
        for (const int64_t id : ids) {
            // A hand without a stored record is kept as a bare id, so `hands` and `ids` stay
            // aligned.
            json hand = rows.contains(id) ? rows[id] : json{{"id", id}};
            const auto& contributing = picked_rows[id];
            json accounts = json::array();
            for (const Picked& row : contributing) {
                // Picks arrive sorted by hand, player and event index, so a player's picks in a
                // hand are adjacent and comparing with the last entry is enough to merge them.
                // Picks P hit, P miss, Q hit give P 1 of 2 and Q 1 of 1. An unsorted list would
                // produce repeated accounts.
                if (accounts.empty() || accounts.back()["player"] != row.player ||
                    accounts.back()["room"] != row.room) {
                    accounts.push_back({{"room", row.room}, {"player", row.player}, {"hits", 0},
                                        {"opportunities", 0}, {"anchors", json::array()}});
                }
                json& account = accounts.back();
                // Only the value 1 is a hit, the same rule as `SUM(hit=1)` in the group query, so
                // page and group figures agree.
                account["hits"] = account["hits"].get<int64_t>() + (row.hit == 1 ? 1 : 0);
                account["opportunities"] = account["opportunities"].get<int64_t>() + 1;
                account["anchors"].push_back({{"event_index", row.event_index},
                                              {"kind", row.kind},
                                              {"position", row.position},
                                              {"opponent_position", row.opponent},
                                              {"anchor_state", row.state}});
            }
            hand["breakdown_accounts"] = std::move(accounts);
            hand["replay_targets"] = page_replay_targets(id, contributing, PROFILE_PAGE);
            // These are the nets of the selected members found in the hand, including members who
            // contributed no opportunity to the bucket.
            const auto& seated = nets[id];
            hand["net"] = page_net_sum(seated, PROFILE_PAGE);
            // An alias may have several members in one hand. With two seated members,
            // `alias_player_hands` is 2 and `overlap` is true, while the hand is still listed
            // once.
            if (alias) {
                json present = json::array();
                for (const Net& entry : seated) {
                    present.push_back({{"room", entry.room}, {"player", entry.player}, {"net", entry.net}});
                }
                hand["alias_net"] = hand["net"];
                hand["members"] = std::move(present);
                hand["alias_player_hands"] = seated.size();
                hand["overlap"] = seated.size() > 1;
            }
            hands.push_back(std::move(hand));
        }
    }
    packet["hands"] = std::move(hands);
    packet["ids"] = ids;
    // The total covers the whole selection, not the page: 45 matching hands with a limit of 20
    // still report 45.
    packet["total"] = page_rows.total;
    packet["limit"] = selection["limit"].get<int64_t>();
    packet["offset"] = selection["offset"].get<int64_t>();
}

// Null, text and fractional numbers fail as well as negative ones, so a passing value can be read
// as an integer.
bool non_negative(const json& value) { return value.is_number_integer() && value.get<int64_t>() >= 0; }

}  // namespace

// Builds one target per player and event index. Rows that repeat a target collapse into it, and
// the map's order makes the list run by player and then by event.
json page_replay_targets(int64_t hand, const std::vector<PageRow>& rows, const PageMessages& messages) {
    std::map<std::pair<std::string, int64_t>, replay_targets::Target> targets;
    // No rows at all means incomplete, not trivially complete.
    bool complete = !rows.empty();
    for (const PageRow& row : rows) {
        // A row without a known anchor has no place to replay from. It is dropped, but the packet
        // is marked incomplete so the reader can tell that something is absent.
        if (row.state != "known") {
            complete = false;
            continue;
        }
        // A row marked known must have these three values; a gap is treated as broken data and
        // raises instead of skipping the row. Draw count and source order are optional below.
        if (!non_negative(row.event_index) || !non_negative(row.round) || !non_negative(row.amount)) {
            throw AnalyticsError(messages.lost_clock);
        }
        replay_targets::Target target;
        target.player = row.player;
        target.event_index = row.event_index.get<int64_t>();
        target.kind = row.kind.is_string() ? row.kind.get<std::string>() : std::string();
        target.round = row.round.get<int64_t>();
        target.amount = row.amount.get<int64_t>();
        if (row.draw_count.is_number_integer()) target.draw_count = row.draw_count.get<int64_t>();
        if (row.source_order.is_number_integer()) target.source_order = row.source_order.get<int64_t>();
        // `emplace` keeps the first target for a key. Two rows for one player at event 7 with
        // equal details give one target; if their amounts differ, no single replay point is right
        // and the page is refused.
        const auto [at, added] = targets.emplace(std::pair(target.player, target.event_index), target);
        if (!added && !(at->second == target)) throw AnalyticsError(messages.conflict);
    }
    std::vector<replay_targets::Target> list;
    for (auto& [key, target] : targets) list.push_back(std::move(target));
    return replay_targets::packet(hand, std::move(list), complete);
}

// Returns the extra CTEs, which start with a comma and so must follow an existing WITH chain, and
// the select that reads them. Bind values are appended in the order of their placeholders, so the
// caller must already have added those of the chain. Prefix, relation and witness become SQL text
// and must come from code, never from a request.
std::pair<std::string, std::string> page_statement(const PageStatement& page, std::vector<SqlValue>& binds) {
    const std::string picked_name = page.prefix + "picked", page_name = page.prefix + "page";
    // `WHERE 1=1` lets each condition below begin with AND. The picked rows are opportunities, but
    // the page groups them by hand, so a limit of 20 means 20 hands however many picks each has.
    // Hands run from the latest timestamp down, with ties broken by the larger row id, which keeps
    // offsets repeatable.
    std::string picked = "," + picked_name + " AS (SELECT * FROM " + page.relation + " WHERE 1=1";
    // An axis that is not text adds no condition, so empty axes select the whole report.
    if (page.bucket.position.is_string()) {
        picked += " AND profile_position=?";
        binds.emplace_back(page.bucket.position.get<std::string>());
    }
    if (page.bucket.opponent.is_string()) {
        picked += " AND profile_opponent=?";
        binds.emplace_back(page.bucket.opponent.get<std::string>());
    }
    // Hit 1 selects the hits and hit 0 the misses; without a value both stay, which gives the
    // opportunities.
    if (page.hit) picked += " AND hit=" + std::to_string(*page.hit);
    picked += ")";
    // Limit and offset are bound after the bucket texts, because their placeholders stand in the
    // second CTE.
    binds.emplace_back(page.limit);
    binds.emplace_back(page.offset);
    // A witness adds one more column to the picks. The other selects then need a trailing NULL,
    // since UNION ALL demands the same number of columns in each part.
    const std::string wide = page.witness ? "," : "";
    const std::string blank = page.witness ? ",NULL" : "";
    // The members' nets are looked up from the page's hands (CROSS JOIN
    // keeps that order): filtering `eligible` by the page would read every
    // selected player row again.
    return {picked + "," + page_name +
                " AS MATERIALIZED (SELECT hand_row_id AS page_hand,row_number() OVER (ORDER BY latest DESC,"
                "hand_row_id DESC) AS ord FROM (SELECT hand_row_id,MAX(julianday(timestamp)) AS latest FROM " +
                picked_name + " GROUP BY hand_row_id) ORDER BY ord LIMIT ? OFFSET ?)",
            "SELECT 0,COUNT(DISTINCT hand_row_id),NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL" +
                blank + " FROM " + picked_name +
                " UNION ALL SELECT 1,ord,NULL,page_hand,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL" + blank +
                " FROM " + page_name +
                " UNION ALL SELECT 2,hand_row_id,player,event_index,room,hit,kind,replay_round,replay_amount,"
                "replay_draw_count,replay_source_order,profile_position,profile_opponent,anchor_state,NULL" +
                wide + page.witness.value_or("") + " FROM " + picked_name + " WHERE hand_row_id IN (SELECT page_hand FROM " +
                page_name +
                ") UNION ALL SELECT 3,e.hand_row_id,e.player,NULL,e.room,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,"
                "e.net" + blank + " FROM " + page_name + " CROSS JOIN eligible e ON e.hand_row_id=page_hand"};
}

// The indexes follow the kind 2 select in `page_statement`. Columns 0 and 1, the kind and the hand
// row id, are left for the caller, which uses the id as its key.
PageRow read_page_pick(core::Statement& statement) {
    PageRow row;
    row.player = statement.column_text(2);
    row.event_index = column_json(statement, 3);
    row.room = statement.column_text(4);
    row.hit = statement.column_int64(5);
    row.kind = column_json(statement, 6);
    row.round = column_json(statement, 7);
    row.amount = column_json(statement, 8);
    row.draw_count = column_json(statement, 9);
    row.source_order = column_json(statement, 10);
    row.position = column_json(statement, 11);
    row.opponent = column_json(statement, 12);
    row.state = column_json(statement, 13);
    return row;
}

// One unknown net makes the whole sum null, because a partial sum would look like a real result.
// Nets 250 and -100 give 150; 250 and null give null; an empty list gives null, not 0.
json page_net_sum(const std::vector<MemberNet>& nets, const PageMessages& messages) {
    if (nets.empty()) return nullptr;
    int64_t sum = 0;
    for (const MemberNet& entry : nets) {
        if (!entry.net.is_number_integer()) return nullptr;
        const int64_t net = entry.net.get<int64_t>();
        // Checking each entry and then the running sum keeps both operands within 2^53, so the
        // 64-bit addition cannot overflow. The running check also refuses a sum that later entries
        // would bring back into range.
        if (net > MAX_EXACT || net < -MAX_EXACT) throw AnalyticsError(messages.money);
        sum += net;
        if (sum > MAX_EXACT || sum < -MAX_EXACT) throw AnalyticsError(messages.money);
    }
    return sum;
}

// ---- Request ----------------------------------------------------------------------

json request(const json& body) {
    // Equal size together with the presence of each listed field rules out unknown keys, as long
    // as FIELDS has no repeats. The code below can then index the body directly.
    if (!body.is_object() || body.size() != FIELDS.size() ||
        !std::all_of(FIELDS.begin(), FIELDS.end(), [&](std::string_view field) { return body.contains(field); })) {
        throw AnalyticsError("Choose the complete profile statistic breakdown request");
    }
    // Version 2 adds the coverage allocation per bucket; version 1 keeps the base coverage on each
    // group.
    if (!closed_members::integer_in(body["schema_version"], 1, 2)) {
        throw AnalyticsError("Unsupported profile breakdown schema");
    }
    const json& filters_value = body["filters"];
    if (!filters_value.is_object() ||
        !std::all_of(filters_value.items().begin(), filters_value.items().end(),
                     [](const auto& item) { return query_filters::is_filter_key(item.key()); })) {
        throw AnalyticsError("Unknown profile breakdown filters");
    }
    // From here on the merged and parsed filters are used, not the ones sent, so an account's room
    // and player are already in them.
    const json filters = population_filters(body["population"], filters_value);
    // The report adds up integer counters and nets, which only makes sense within one game,
    // ruleset, currency and unit scale, so none of these may be left open.
    const std::string family = filters.value("family", std::string());
    if ((family != "draw" && family != "draw_community") || filters.value("variant", std::string()).empty() ||
        filters.value("ruleset_id", std::string()).empty() || filters.value("currency", std::string()).empty() ||
        filters.value("unit_scale", json()).is_null()) {
        throw AnalyticsError("Choose one exact family, game, ruleset, currency and source unit scale");
    }
    const json& statistic = body["statistic"];
    complete(statistic, {"id", "version", "definition_hash"}, "immutable statistic pin");
    if (!statistic["id"].is_string() || statistic["id"].get_ref<const std::string&>().empty()) {
        throw AnalyticsError("Choose a statistic identity");
    }
    if (!closed_members::integer_in(statistic["version"], 1, 2147483647)) {
        throw AnalyticsError("Invalid statistic version");
    }
    if (!lower_hex(statistic["definition_hash"], 64)) {
        throw AnalyticsError("Choose the exact statistic definition hash");
    }
    // The type test comes first because `get_ref` throws on a value that is not a string.
    if (!body["dimension"].is_string() ||
        std::find(DIMENSIONS.begin(), DIMENSIONS.end(), body["dimension"].get_ref<const std::string&>()) ==
            DIMENSIONS.end()) {
        throw AnalyticsError("Unknown positional breakdown dimension");
    }
    // Null is accepted for a first report, which then returns the current revision for later
    // requests to pin. `check_selection` withdraws this freedom when a page is asked for.
    const json& revision = body["expected_source_revision"];
    if (!revision.is_null() && !source_revision_text(revision)) throw AnalyticsError("Invalid profile source revision");
    check_selection(body);
    return filters;
}

// Adds the snapshot pins to the parsed filters. An unpinned source revision is left out entirely
// instead of being passed on as null.
json admission(const json& body) {
    json admitted = request(body);
    admitted["expected_dataset"] = body["expected_dataset"];
    admitted["expected_database_epoch"] = body["expected_database_epoch"];
    if (!body["expected_source_revision"].is_null()) {
        admitted["expected_source_revision"] = body["expected_source_revision"];
    }
    return admitted;
}

// An alias is resolved against its pinned revision, and its record is handed back only if the
// caller passes a place for it. An account needs no lookup and gives a one-element list of the
// same shape, so later steps treat both alike.
json members(core::Connection& db, const json& population, json* alias) {
    if (population["kind"] == "alias") {
        const auto resolved =
            alias_scope::resolve_alias(db, population["id"], "report", nullptr, nullptr, population["revision"]);
        if (alias != nullptr) *alias = resolved.alias;
        return resolved.members;
    }
    return json::array({{{"room", population["room"]}, {"player", population["player"]}}});
}

// The allocation gets its evaluated rows through a callback into the alias reports, for a single
// account as well, since both kinds arrive as a member list. The callback refers to an object held
// by the service, which must outlive it.
scope_compiler::CompiledScope query(const report_service::ReportService& service, const json& definition,
                                    const QueryFilters& filters, const json& members) {
    const alias_reports::AliasReports& reports = service.alias_reports();
    const positional_allocation::Source source{
        service.db(), [&reports](const json& selected, const json& evaluated_definition, const QueryFilters& scope) {
            return reports.evaluated(selected, evaluated_definition, scope, false);
        }};
    return positional_allocation::query(source, definition, filters, members);
}

// Only the axes in use enter the key. The canonical text serves as the bucket's identity and is
// compared as a string, so a change in its form would make buckets already held by clients
// unknown.
std::string bucket_text(std::string_view dimension, const json& position, const json& opponent) {
    json key = json::object();
    if (uses_position(dimension)) key["position"] = position;
    if (uses_opponent(dimension)) key["opponent_position"] = opponent;
    return core::canonical_json(key);
}

// Three outcomes must stay apart: a null bucket gives empty axes and selects everything, a valid
// key gives its axes, and anything else gives no value, so that no page is read.
std::optional<BucketAxes> bucket_axes(std::string_view dimension, const json& bucket) {
    if (bucket.is_null()) return BucketAxes{};
    if (!bucket.is_string()) return std::nullopt;
    json key;
    // A parse error is not raised here; `detail` compares the text with its groups afterwards and
    // reports the bucket as no longer present.
    try {
        key = core::parse_strict_json(bucket.get<std::string>());
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!key.is_object()) return std::nullopt;
    BucketAxes axes{key.value("position", json()), key.value("opponent_position", json())};
    // The axes must match the dimension exactly. For the dimension "position", a key that also
    // names an opponent position is rejected, as it would narrow the page below its group.
    if (axes.position.is_string() != uses_position(dimension) || axes.opponent.is_string() != uses_opponent(dimension)) {
        return std::nullopt;
    }
    return axes;
}

// ---- The report -----------------------------------------------------------------

json detail(const report_service::ReportService& service, const json& body) {
    // Everything that can be refused from the body alone is refused before the database is read.
    const json filters = request(body);
    const QueryFilters parsed = QueryFilters::parse(filters);
    service.check();
    core::Connection& db = service.db();

    // A missing epoch row becomes null, which matches only a request that also carries null.
    const auto stored_epoch = db.query_text("SELECT value FROM meta WHERE key='database_epoch'");
    const json epoch = stored_epoch ? json(*stored_epoch) : json(nullptr);
    if (body["expected_dataset"] != service.dataset() || body["expected_database_epoch"] != epoch) {
        throw BreakdownConflict("The profile database changed; reopen its statistic");
    }
    // Needed even if the request pins no revision, because the packet publishes it and later page
    // requests depend on it.
    const auto& source_revision = service.source_revision();
    if (!source_revision || source_revision->empty()) {
        throw AnalyticsError("A bounded source snapshot is required for profile breakdowns");
    }
    if (!body["expected_source_revision"].is_null() && body["expected_source_revision"] != *source_revision) {
        throw BreakdownConflict("The profile source changed; refresh the statistic breakdown");
    }

    const json& population = body["population"];
    const bool alias = population["kind"] == "alias";
    json alias_record;
    const json selected = members(db, population, &alias_record);

    const json& pin = body["statistic"];
    const json definition = service.analytics().definition(pin["id"], pin["version"]);
    // Id and version only find the definition; the hash proves that its content is still what the
    // user saw.
    if (hud_manifest::canonical_hash(definition) != pin["definition_hash"]) {
        throw BreakdownConflict("The immutable statistic changed; reopen its exact revision");
    }
    // The counters must be plain hits and opportunities that can be split and added again, so
    // expressions and other units are refused.
    const json unit = definition.value("unit", json("percent"));
    const json source = definition.value("source", json());
    if (definition.value("kind", json()) == "expression" || (unit != "percent" && unit != "ratio") ||
        (source != "participant" && source != "decision")) {
        throw AnalyticsError("Choose an ordinary percentage or action ratio; expressions retain separate component "
                             "evidence");
    }
    const json families = definition.value("families", json::array({"draw"}));
    if (!families.is_array() ||
        std::find(families.begin(), families.end(), filters["family"]) == families.end()) {
        throw AnalyticsError("The statistic belongs to another game family");
    }
    const json& selection = body["selection"];
    // This waits until the definition is loaded, since the request alone does not tell the unit.
    if (!selection.is_null() && selection["mode"] == "denominator" && unit != "ratio") {
        throw AnalyticsError("Denominator samples belong to action ratios");
    }

    // The base figures come from the ordinary evaluators, independent of the positional query,
    // which makes them a real reference for the sum check below. A sample limit of 1 is enough
    // because only counters, coverage and value are used.
    json base;
    if (alias) {
        alias_reports::StatisticRequest statistic;
        statistic.alias_id = population["id"];
        statistic.definition_id = pin["id"];
        statistic.version = pin["version"];
        statistic.filters = filters;
        statistic.limit = 1;
        // Repeats the pin already used by `members`, so the base counters and the positional split
        // rest on the same alias revision.
        statistic.expected_alias_revision = population["revision"];
        base = service.alias_reports().statistic(statistic);
    } else {
        statistic_evaluation::EvaluationOptions options;
        options.version = pin["version"];
        options.sample_limit = 1;
        base = statistic_evaluation::evaluate(service.analytics(), pin["id"], filters, options);
    }
    const json counts = base_counts(definition, base);
    const int schema = body["schema_version"].get<int>();
    const std::string dimension = body["dimension"].get<std::string>();
    const json allocation =
        schema == 2 ? bucket_coverage_allocation(service, definition, parsed, selected, dimension, counts)
                    : json(nullptr);

    const bool own = uses_position(dimension), faced = uses_opponent(dimension);
    // The page shares the summary's statement, so the chain runs once. A
    // bucket that names no group reads no page: the lookup below refuses it.
    std::optional<BucketAxes> page_bucket;
    // An empty optional here means either that no page was requested or that the bucket was
    // unreadable; in both cases the statement returns group rows only.
    if (!selection.is_null()) page_bucket = bucket_axes(dimension, selection["bucket"]);
    std::vector<Group> groups;
    PageRows page_rows;
    const auto room = parsed.to_json().value("room", std::string());
    const auto dependencies = opponent_group_consumers::dependencies(service.analytics(), {definition});
    opponent_group_consumers::execution(
        db, dependencies, room.empty() ? std::nullopt : std::optional<std::string>(room),
        [&](const opponent_group_consumers::Resolved&) {
            const scope_compiler::CompiledScope chain = query(service, definition, parsed, selected);
            std::string axes;
            if (own) axes += "profile_position";
            if (faced) axes += std::string(axes.empty() ? "" : ",") + "profile_opponent";
            // Gives two columns, rank and text, even for an unused axis, so the position text
            // stays in column 2 and the opponent text in column 4 for each dimension.
            const auto rank = [](bool used, const char* column) {
                return used ? facts::position_sort_sql(column) + "," + column : std::string("NULL,NULL");
            };
            // Per account-hand first, so the distinct counts need no
            // DISTINCT over pairs. Group rows are kind 4, ordered by each
            // axis's position rank and then its text.
            const std::string grouped =
                "SELECT 4," + rank(own, "profile_position") + "," + rank(faced, "profile_opponent") +
                ",SUM(n),SUM(hits),COUNT(DISTINCT hand_row_id),COUNT(*),NULL,NULL,NULL,NULL,NULL,NULL FROM (SELECT " +
                axes + ",hand_row_id,player,COUNT(*) AS n,SUM(hit=1) AS hits FROM profile_context GROUP BY " + axes +
                ",hand_row_id,player) GROUP BY " + axes;
            // The chain stands first in the statement, so its values are bound first. The group
            // select has no placeholders, and the page's values can simply follow.
            std::vector<SqlValue> binds = chain.values;
            // A page reads `eligible` a second time, for the members' nets;
            // kept inline, those are looked up by hand instead of SQLite
            // storing every selected player row.
            std::string sql = page_bucket ? statistic_evaluation::inline_chain(chain.sql) : chain.sql;
            if (page_bucket) {
                auto [ctes, rows] = page_statement(
                    {.prefix = "profile_",
                     .relation = "profile_context",
                     .bucket = *page_bucket,
                     .hit = selection["mode"] == "hits"          ? std::optional<int64_t>(1)
                            : selection["mode"] == "denominator" ? std::optional<int64_t>(0)
                                                                 : std::nullopt,
                     .limit = selection["limit"].get<int64_t>(),
                     .offset = selection["offset"].get<int64_t>(),
                     .witness = std::nullopt},
                    binds);
                sql += ctes + " " + grouped + " UNION ALL " + rows;
            } else {
                sql += " " + grouped;
            }
            // Sorting by kind first brings the total, page hands, picks, nets and groups in that
            // order. The further columns give the page order, the adjacency of a player's picks
            // and the position order of the groups.
            auto statement = db.prepare(sql + " ORDER BY 1,2,3,4,5");
            for (std::size_t i = 0; i < binds.size(); ++i) statement.bind(static_cast<int>(i + 1), binds[i]);
            while (statement.step()) {
                service.check();
                if (read_page_row(statement, page_rows)) continue;
                Group group;
                const json position = own ? json(statement.column_text(2)) : json(nullptr);
                const json opponent = faced ? json(statement.column_text(4)) : json(nullptr);
                // A hand where P has 3 decisions with 2 hits and Q has 1 miss yields two inner
                // rows. They add 4 opportunities and 2 hits to the group, but 1 unique hand and 2
                // account hands.
                group.opportunities = statement.column_int64(5);
                group.hits = statement.column_int64(6);
                group.doc = statistic_predicates::statistic_counts(definition, group.hits, group.opportunities);
                group.doc["bucket"] = bucket_text(dimension, position, opponent);
                group.doc["position"] = position;
                group.doc["opponent_position"] = opponent;
                group.doc["unique_hands"] = statement.column_int64(7);
                group.doc["account_hands"] = statement.column_int64(8);
                if (!allocation.is_null()) {
                    // Bucket and count are copied out first because the document is moved into the
                    // call below and must not be read in the same argument list.
                    const json bucket = group.doc["bucket"];
                    const int64_t known = group.doc["account_hands"].get<int64_t>();
                    group.doc = profile_bucket_coverage::apply_counts(std::move(group.doc), counts, allocation,
                                                                      bucket, known);
                } else if (counts.contains("coverage")) {
                    // This coverage describes the whole statistic, not the group. Unless it is
                    // ready, the rate is withheld while the counters remain visible.
                    group.doc["coverage"] = counts["coverage"];
                    if (member(counts["coverage"], "state") != "ready") group.doc["value"] = nullptr;
                }
                groups.push_back(std::move(group));
            }
        });
    // Buckets only unresolved responses name: zero counters, their own
    // coverage.
    if (!allocation.is_null()) {
        // Buckets already returned by SQL are skipped, so a bucket with both counted and
        // unresolved hands appears once.
        std::set<std::string> produced;
        for (const Group& group : groups) produced.insert(group.doc["bucket"].get<std::string>());
        for (const std::string& bucket : profile_bucket_coverage::unresolved_buckets(allocation)) {
            if (produced.contains(bucket)) continue;
            const json key = core::parse_strict_json(bucket);
            Group group;
            group.doc = statistic_predicates::statistic_counts(definition, 0, 0);
            group.doc["bucket"] = bucket;
            group.doc["position"] = key.value("position", json());
            group.doc["opponent_position"] = key.value("opponent_position", json());
            group.doc["unique_hands"] = 0;
            group.doc["account_hands"] = 0;
            group.doc = profile_bucket_coverage::apply_counts(std::move(group.doc), counts, allocation, bucket, 0);
            groups.push_back(std::move(group));
        }
    }
    // The buckets appended above are out of order, so the list is sorted again. Stability keeps
    // the SQL order by text for labels that share a rank.
    std::stable_sort(groups.begin(), groups.end(), [](const Group& left, const Group& right) {
        return std::pair(axis_rank(left.doc["position"]), axis_rank(left.doc["opponent_position"])) <
               std::pair(axis_rank(right.doc["position"]), axis_rank(right.doc["opponent_position"]));
    });
    // Groups of 3 hits in 10 and 2 in 5 must meet base counters of 5 in 15. The added zero buckets
    // do not affect the sums, and a row lost or counted twice by the allocation stops the report
    // here.
    int64_t hits = 0, opportunities = 0;
    for (const Group& group : groups) {
        hits += group.hits;
        opportunities += group.opportunities;
    }
    if (hits != counts["hits"].get<int64_t>() || opportunities != counts["opportunities"].get<int64_t>()) {
        throw AnalyticsError("The positional allocation does not match the immutable base counters");
    }

    // Without a selection the page fields keep these empty values, so the packet has the same keys
    // either way; `finish_page` overwrites them.
    json packet = {{"schema_version", schema},
                   {"kind", "player_statistic_breakdown"},
                   {"dataset", service.dataset()},
                   {"database_epoch", epoch},
                   {"source_revision", *source_revision},
                   {"population", population},
                   {"filters", filters},
                   {"statistic", pin},
                   {"definition", definition},
                   {"definition_hash", pin["definition_hash"]},
                   {"dimension", dimension},
                   {"counts", counts},
                   {"counting_unit", source == "decision" ? "recorded decisions" : "player hands"},
                   {"selection", selection},
                   {"hands", json::array()},
                   {"ids", json::array()},
                   {"total", nullptr},
                   {"limit", nullptr},
                   {"offset", nullptr}};
    json group_docs = json::array();
    for (const Group& group : groups) group_docs.push_back(group.doc);
    packet["groups"] = std::move(group_docs);
    json boundaries = json::array({BOUNDARIES[0], BOUNDARIES[1], BOUNDARIES[2], BOUNDARIES[3]});
    // Under schema 2 the key is present even when the allocation is null, while schema 1 packets
    // never contain it.
    if (schema == 2) {
        packet["coverage_allocation"] = allocation;
        if (!allocation.is_null()) boundaries[3] = ALLOCATED_BOUNDARY;
    }
    if (blind_statistics::bvb_base_id(definition)) {
        boundaries[1] = BVB_OPPONENT;
        boundaries[2] = BVB_ENTRY;
    }
    packet["boundaries"] = std::move(boundaries);
    if (const auto capability = decision_context::authoring(definition)) packet["context_authoring"] = *capability;
    core_opening_anchors::attach(packet, &definition);
    if (alias) {
        packet["alias"] = alias_record;
        packet["_alias_publication_guard"] = alias_record;
    }

    if (!selection.is_null()) {
        const json& bucket = selection["bucket"];
        // Unresolved-only buckets count as present too; their page is simply empty with a total of
        // 0. The test must come before `finish_page`, or an unreadable bucket would pass for a
        // page without hands.
        if (!bucket.is_null() && std::none_of(groups.begin(), groups.end(),
                                              [&](const Group& group) { return group.doc["bucket"] == bucket; })) {
            throw BreakdownConflict("The selected position bucket is no longer in this report");
        }
        finish_page(service, packet, page_rows, selection, alias);
    }
    service.check();
    return packet;
}

}  // namespace qm::profile_statistic_breakdown
