/*
 * Compares one pinned statistic between a selected profile and a saved research group, either as a
 * summary packet or with one page of the contributing hands. The two database entry points run
 * inside a configuration snapshot: the request is checked, both member lists are resolved, each
 * side's matching rows are selected, then counted and hashed, and the finished packet gets a hash
 * of its own. A page reads from the same Side objects, so selection must come before counting, and
 * both before paging. A caller may send back an earlier comparison hash; a different result is
 * then refused rather than mixed with older figures.
 */
#include "quill_mark/research/profile_comparison.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "quill_mark/conditions/closed_members.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/sqlite_held_rows.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/research/held_population.hpp"
#include "quill_mark/research/profile_research.hpp"
#include "quill_mark/research/profile_statistic_breakdown.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"
#include "quill_mark/statistics/queries.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/statistics/replay_targets.hpp"
#include "quill_mark/statistics/statistic_batches.hpp"
#include "quill_mark/statistics/statistic_predicates.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/storage/queries/queries_sql.hpp"

namespace qm::profile_comparison {

using core::AnalyticsError;
using core::member;
using queries::detail::column_json;

namespace {

// Thrown alike for a body that is no object, an unknown key and a missing key.
constexpr const char* INCOMPLETE = "Provide one complete schema2 profile-versus-group comparison";
// These stand both at the top level of a request and inside its profile selection. request refuses
// a body where the two differ, prepare hands them to the research admission, and admission returns
// just these.
constexpr std::array<std::string_view, 3> PINNED = {"expected_dataset", "expected_database_epoch",
                                                    "expected_source_revision"};
// The texts go into the packet before comparison_hash is taken, so changing even one word changes
// the hash and makes hashes that callers still hold mismatch.
constexpr std::array<const char*, 7> BOUNDARIES = {
    "Both sides reuse the original immutable hit/opportunity equation and canonical position selection; each has "
    "its own denominator.",
    "Research group rates pool raw hits and opportunities; account percentages are never averaged.",
    "Person aliases retain every exact room/account identity. Exclusion removes exact selected profile members, "
    "never a same-name account in another room.",
    "Histories are deduplicated in each sample; actor-hands and decisions retain each contributing selected account.",
    "Unknown anchors and incomplete source coverage withhold rates and differences. Empty position allocations "
    "retain zero counts with no invented value.",
    "Results are selected-account whole-hand net, not action profit or counterfactual EV. Differences do not "
    "establish significance, optimal strategy or a leak.",
    "This is historical research and grants no HUD or live-source authority."};

// Upper-case digits are refused as well as a wrong length, because hashes are later compared as
// plain text.
bool lower_hex(const json& value, std::size_t length) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == length &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Sorted by room, then player.
json sorted_members(json members) {
    // Each item must hold both keys as strings, since looking up a missing key on a const json
    // object is undefined. The fixed order makes the membership hash independent of the order in
    // which members arrive.
    std::sort(members.begin(), members.end(), [](const json& left, const json& right) {
        return std::tie(left["room"].get_ref<const std::string&>(), left["player"].get_ref<const std::string&>()) <
               std::tie(right["room"].get_ref<const std::string&>(), right["player"].get_ref<const std::string&>());
    });
    return members;
}

using Account = std::pair<std::string, std::string>;

// The room is part of the identity, so the same player name in two rooms gives two different
// accounts.
Account account_of(const json& item) { return {item["room"].get<std::string>(), item["player"].get<std::string>()}; }

// One side: its members and filters, the allocation text and, once read,
// its record and the distinct hands of its selection.
struct Side {
    json members;
    json filters;
    // An unfinished WITH clause that defines comparison_selected. Users append either a SELECT or
    // a comma and a further table expression.
    std::string sql;
    // Values for the placeholders in sql, in text order; empty once the rows are held.
    std::vector<core::SqlValue> args;
    json record;
    // Ascending and without duplicates, which the intersection of both sides depends on.
    std::vector<int64_t> hands;
    // The selected rows, computed once: every later read of the side takes
    // them from here instead of running the positional chain again.
    std::unique_ptr<core::HeldRows> held;
};

// Everything both routes share, read on one snapshot.
struct Prepared {
    // The validated request, with its profile selection in normalized form.
    json body;
    json pin;
    json definition;
    // Complete after prepare; sample_page moves it out, so it can be used for one page only.
    json packet;
    Side profile;
    Side group;
};

// The side's SQL opens each statement, so its values take the first placeholders and the caller's
// extras follow. With three side values, a limit and an offset land on placeholders 4 and 5.
void bind_all(core::Statement& statement, const Side& side, const std::vector<core::SqlValue>& extra = {}) {
    int index = 1;
    for (const auto& value : side.args) statement.bind(index++, value);
    for (const auto& value : extra) statement.bind(index++, value);
}

// The positional chain of the side followed by the pinned bucket's rows.
void allocate(const report_service::ReportService& service, const json& definition, const json& pin, Side& side) {
    const auto chain = profile_statistic_breakdown::query(
        service, definition, query_filters::QueryFilters::parse(side.filters), side.members);
    // The chain text must itself be an open WITH list, as a comma and the next table expression
    // are added to it. WHERE 1=1 lets each bucket axis be appended as a plain AND.
    side.sql = chain.sql + ",comparison_selected AS MATERIALIZED (SELECT * FROM profile_context WHERE 1=1";
    side.args = chain.values;
    // A null bucket adds no condition and keeps every row of the chain.
    if (!pin["bucket"].is_null()) {
        // The key's members come back in sorted order; values are bound.
        const json key = core::parse_strict_json(pin["bucket"].get<std::string>());
        // The key "position" filters the own position and a key of any other name filters the
        // opponent's. Placeholder and value are added in the same pass, so the text and the
        // argument list cannot get out of step.
        for (const auto& [axis, value] : key.items()) {
            side.sql += axis == "position" ? " AND profile_position=?" : " AND profile_opponent=?";
            side.args.emplace_back(value.get<std::string>());
        }
    }
    side.sql += ")";
    // On this route sql keeps the whole chain with its values, and each later statement computes
    // the selection again. A column that a later query needs must also be in the list below, or
    // the held route fails while this one still works.
    if (held_population::recomputing()) return;
    // Only the columns the record, the row stream and a page read.
    side.held = std::make_unique<core::HeldRows>(
        service.db(), held_population::fresh_name("held_comparison_"),
        side.sql + " SELECT hand_row_id,room,player,event_index,kind,profile_position,profile_opponent,anchor_state,"
                   "hit,timestamp,replay_round,replay_amount,replay_draw_count,replay_source_order FROM "
                   "comparison_selected",
        side.args, [&service] { service.check(); });
    // The same table name now stands for a plain read of the held rows, so later queries need not
    // know which route was taken. The new text has no placeholders, hence the values must be
    // cleared or they would shift those of the caller.
    side.sql = "WITH comparison_selected AS (SELECT * FROM " + side.held->name() + ")";
    side.args.clear();
}

// SUM over no rows gives NULL in SQLite, which counts as zero here. Negative values and values
// above MAX_SAFE are refused, with the name in the message.
int64_t safe_count(const core::Statement& row, int column, const char* name) {
    const int64_t value = row.column_is_null(column) ? 0 : row.column_int64(column);
    if (value < 0 || value > MAX_SAFE) throw AnalyticsError(std::string("Invalid profile comparison ") + name);
    return value;
}

// Fills side.record and side.hands from the rows that allocate selected. The counts must reconcile
// first; then the ordinary evaluation supplies the base counts and coverage, and a last pass
// hashes the rows.
void record(const report_service::ReportService& service, const json& definition, const json& pin, Side& side) {
    service.check();
    // Counts on three levels: rows, distinct hand and account pairs, and distinct hands. If hand 7
    // holds two rows of account A and one of account B, that is 3 opportunities, 2 player hands, 1
    // unique hand, 1 overlap hand and 1 extra player hand.
    auto statement = service.db().prepare(
        side.sql +
        " SELECT COUNT(*),SUM(hit=1),COUNT(DISTINCT hand_row_id),(SELECT COUNT(*) FROM (SELECT DISTINCT "
        "hand_row_id,room,player FROM comparison_selected)),(SELECT COUNT(*) FROM (SELECT DISTINCT room,player FROM "
        "comparison_selected)),MIN(timestamp),MAX(timestamp),SUM(anchor_state='known'),"
        "SUM(anchor_state='unavailable'),SUM(anchor_state='not_applicable'),(SELECT COUNT(*) FROM (SELECT "
        "hand_row_id FROM (SELECT DISTINCT hand_row_id,room,player FROM comparison_selected) GROUP BY hand_row_id "
        "HAVING COUNT(*)>1)) FROM comparison_selected");
    bind_all(statement, side);
    if (!statement.step()) throw AnalyticsError("The exact comparison allocation does not reconcile");
    const int64_t opportunities = safe_count(statement, 0, "opportunities");
    const int64_t hits = safe_count(statement, 1, "hits");
    const int64_t unique_hands = safe_count(statement, 2, "unique_hands");
    const int64_t player_hands = safe_count(statement, 3, "player_hands");
    const int64_t accounts = safe_count(statement, 4, "accounts_with_hands");
    // Both are null when nothing was selected, since MIN and MAX over no rows give NULL.
    const json first = column_json(statement, 5), last = column_json(statement, 6);
    const int64_t known = safe_count(statement, 7, "known");
    const int64_t unavailable = safe_count(statement, 8, "unavailable");
    const int64_t not_applicable = safe_count(statement, 9, "not_applicable");
    const int64_t overlap = safe_count(statement, 10, "overlap_hands");
    statement.reset();
    // The anchor sum finds rows whose state is null or none of the three names. Ten rows with 7
    // known, 2 unavailable and 1 not applicable pass; if one of them had a fourth state, the sum
    // would be 9 and the comparison is refused.
    if (hits > opportunities || unique_hands > player_hands || player_hands > opportunities ||
        known + unavailable + not_applicable != opportunities) {
        throw AnalyticsError("The exact comparison allocation does not reconcile");
    }
    service.check();

    // The ordinary evaluation over the same members and filters.
    const std::string id = pin["statistic"]["id"].get<std::string>();
    // The evaluation is tied to this side's accounts and to the pinned version of the statistic,
    // so that a different version cannot supply the base counts.
    statistic_batches::ManyOptions options;
    options.identities = side.members;
    options.versions = {{id, pin["statistic"]["version"]}};
    // No bucket is passed, so these counts cover the whole filtered scope, whereas the counts
    // above cover the pinned bucket alone.
    const json evaluated = statistic_batches::evaluate_many(service.analytics(), json::array({id}), side.filters,
                                                            options)[id];
    json base = statistic_predicates::statistic_counts(definition, evaluated.value("hits", int64_t{0}),
                                                       evaluated.value("opportunities", int64_t{0}));
    const json coverage = evaluated.value("coverage", json());
    // A statistic without a coverage record counts as ready; with one, any state other than
    // "ready" withholds the value.
    const bool ready = coverage.is_null() || member(coverage, "state") == "ready";
    if (!coverage.is_null()) base["coverage"] = coverage;
    // Just the value is withheld; the raw counts stay visible.
    if (!ready) base["value"] = nullptr;

    json statistics = statistic_predicates::statistic_counts(definition, hits, opportunities);
    if (!coverage.is_null()) statistics["coverage"] = coverage;
    // A single row without a known anchor is enough to withhold the rate: 199 known and 1
    // unavailable still give null. The base value above does not depend on anchors.
    if (!ready || unavailable + not_applicable > 0) statistics["value"] = nullptr;

    // Rows in their fixed order, one compact JSON line each.
    core::Sha256 digest;
    // Hashing the rows themselves tells apart two selections with equal totals but different
    // hands. Column order and sort order are both part of the hash. The left join keeps a selected
    // row even if its hand has no entry in hands, with a null digest in the line.
    auto rows = service.db().prepare(
        side.sql +
        " SELECT s.hand_row_id,s.room,s.player,h.digest,s.event_index,s.kind,s.profile_position,s.profile_opponent,"
        "s.anchor_state,s.hit FROM comparison_selected s LEFT JOIN hands h ON h.id=s.hand_row_id ORDER BY "
        "s.hand_row_id,s.room,s.player,s.event_index");
    bind_all(rows, side);
    // Without this, a second call on the same Side would append to the earlier list and break its
    // order.
    side.hands.clear();
    while (rows.step()) {
        service.check();
        json line = json::array();
        // Ten is the number of columns in the SELECT above; a column added there needs this bound
        // raised, or it stays out of the hash.
        for (int i = 0; i < 10; ++i) line.push_back(column_json(rows, i));
        digest.update(line.dump() + "\n");
        const int64_t hand = rows.column_int64(0);
        // Rows arrive sorted by hand, so comparing with the last entry removes all duplicates: 1,
        // 1, 4 becomes 1, 4.
        if (side.hands.empty() || side.hands.back() != hand) side.hands.push_back(hand);
    }
    rows.reset();

    side.record = {{"statistics", std::move(statistics)},
                   {"base_counts", std::move(base)},
                   {"anchors", {{"known", known}, {"unavailable", unavailable}, {"not_applicable", not_applicable}}},
                   {"population",
                    {{"unique_hands", unique_hands},
                     {"player_hands", player_hands},
                     {"accounts_with_hands", accounts},
                     {"first_hand", first},
                     {"last_hand", last},
                     {"overlap_hands", overlap},
                     {"extra_player_hands", player_hands - unique_hands}}},
                   {"membership_hash", hud_manifest::canonical_hash({{"members", sorted_members(side.members)}})},
                   {"allocation_hash", digest.finish_hex()}};
}

// Profile minus group in percentage points, rounded to two decimals and computed from the raw
// counts. 30 of 120 is 25 and 20 of 90 is 22.222, so the result is 2.78. There is no separate test
// for zero opportunities, so such a side must arrive with a null value.
json rate_difference(const json& left, const json& right) {
    if (left["value"].is_null() || right["value"].is_null()) return nullptr;
    const auto rate = [](const json& counts) {
        return 100.0 * counts["hits"].get<double>() / counts["opportunities"].get<double>();
    };
    return std::round((rate(left) - rate(right)) * 100.0) / 100.0;
}

// Both sides of a validated request, their packet and its hash.
Prepared prepare(const report_service::ReportService& service, const json& body, bool page) {
    Prepared out;
    out.body = request(body, page);
    service.check();
    core::Connection& db = service.db();
    out.pin = out.body["profile_selection"];
    const json& pin = out.pin;

    // The filters form the base of the admission request. The statistic's identity, the selection
    // and the pinned values are laid over them and replace any filter of the same name.
    json research = pin["filters"];
    research["statistic_id"] = pin["statistic"]["id"];
    research["version"] = pin["statistic"]["version"];
    research["expected_definition_hash"] = pin["statistic"]["definition_hash"];
    research["profile_selection"] = pin;
    for (const auto field : PINNED) research[std::string(field)] = pin[std::string(field)];
    // The result is not used, so a refusal can reach this code only as an exception. It stands
    // ahead of member resolution and counting, which then do not start.
    profile_research::admit(service, research);
    out.definition = service.analytics().definition(pin["statistic"]["id"], pin["statistic"]["version"]);

    // The profile side.
    const json& population = pin["population"];
    // Passed by address to members, and read further down only when the population is an alias.
    json alias_record;
    out.profile.members = profile_statistic_breakdown::members(db, population, &alias_record);
    const bool alias = population["kind"] == "alias";
    out.profile.filters = pin["filters"];

    // The group side: a saved research group at its revision.
    const json& group = out.body["group"];
    // The revision from the request is passed along with the id, so the group is asked for at the
    // state the caller chose.
    const auto resolved =
        alias_scope::resolve_alias(db, group["alias_id"], "report", nullptr, nullptr, group["alias_revision"]);
    // A record without a kind reads as null and is refused like one of the wrong kind.
    if (resolved.alias.value("kind", json()) != "group") {
        throw AnalyticsError("The comparison population must be a saved research group, not a person alias");
    }
    out.group.filters = pin["filters"];
    // The copied filter would otherwise narrow the group to the profile's own player name.
    out.group.filters["player"] = "";
    // An empty room means that members of every room remain eligible.
    const std::string room = out.group.filters.value("room", std::string());
    const bool exclude = out.body["exclude_profile_members"].get<bool>();
    std::set<Account> profile_accounts;
    for (const json& item : out.profile.members) profile_accounts.insert(account_of(item));
    json effective = json::array(), excluded = json::array();
    int64_t other_room = 0;
    // The room test comes first, so a profile member in another room counts as other-room and is
    // not listed as excluded. Each saved member falls into exactly one class: of 10 saved, 3 in
    // other rooms and 1 excluded leave 6 effective.
    for (const json& item : resolved.members) {
        if (!room.empty() && item["room"] != room) {
            ++other_room;
        } else if (exclude && profile_accounts.contains(account_of(item))) {
            excluded.push_back(item);
        } else {
            effective.push_back(item);
        }
    }
    // Stops before any rows are selected, because a group with no accounts has nothing to set
    // against the profile.
    if (effective.empty()) {
        throw AnalyticsError(
            "No comparison accounts remain in the exact room scope after profile-member exclusion; choose another "
            "group or include the profile");
    }
    out.group.members = sorted_members(std::move(effective));

    const auto dependencies = opponent_group_consumers::dependencies(service.analytics(), {out.definition});
    const auto scoped_room = room.empty() ? std::nullopt : std::optional<std::string>(room);
    // Both sides are selected and counted within one execution call, under the same statistic
    // dependencies and room. Within each side allocate must run before record, which reads the SQL
    // it leaves behind.
    opponent_group_consumers::execution(db, dependencies, scoped_room, [&](const opponent_group_consumers::Resolved&) {
        for (Side* side : {&out.profile, &out.group}) {
            allocate(service, out.definition, pin, *side);
            record(service, out.definition, pin, *side);
        }
    });
    std::vector<int64_t> shared;
    // Needs both lists ascending, as record builds them. Hands 1, 4, 9 and 4, 9, 12 share two.
    std::set_intersection(out.profile.hands.begin(), out.profile.hands.end(), out.group.hands.begin(),
                          out.group.hands.end(), std::back_inserter(shared));

    json target = {{"name", alias ? alias_record["name"] : population["player"]},
                   {"kind", alias ? alias_record["kind"] : json("account")},
                   {"selector", population},
                   {"members", out.profile.members},
                   {"filters", out.profile.filters}};
    // Merges the side's statistics, anchors, population and hashes into the same object as its
    // description.
    target.update(out.profile.record);
    if (alias) target["alias"] = alias_record;

    // Starts from the counted record and adds how the group was formed. The saved members stay
    // listed in full, next to those that were really counted.
    json group_doc = out.group.record;
    group_doc.update({{"alias_id", group["alias_id"]},
                      {"alias_revision", group["alias_revision"]},
                      {"name", resolved.alias["name"]},
                      {"kind", "group"},
                      {"saved_members", resolved.members},
                      {"effective_members", out.group.members},
                      {"excluded_profile_members", excluded},
                      {"saved_member_count", resolved.members.size()},
                      {"effective_member_count", out.group.members.size()},
                      {"excluded_other_room_members", other_room},
                      {"exclude_profile_members", exclude},
                      {"filters", out.group.filters}});

    const std::string& source_revision = *service.source_revision();
    json packet = {
        {"schema_version", 2},
        {"kind", "player_group_comparison"},
        {"dataset", service.dataset()},
        {"database_epoch", pin["expected_database_epoch"]},
        {"source_revision", source_revision},
        {"profile_selection", pin},
        {"definition", out.definition},
        {"definition_hash", pin["statistic"]["definition_hash"]},
        {"shared_filters", out.group.filters},
        {"common_room", room.empty() ? json(nullptr) : json(room)},
        {"scope_basis",
         "The original room and every game, date and money filter are shared; only the profile subject-name binding "
         "is cleared on the group side."},
        {"target", std::move(target)},
        {"group", std::move(group_doc)},
        {"shared_histories",
         {{"unique_hands", shared.size()},
          {"basis",
           "Exact matching source histories shared by both selected opportunity allocations; observations may be "
           "correlated."}}},
        {"descriptive_difference_pp",
         rate_difference(out.profile.record["statistics"], out.group.record["statistics"])},
        {"boundaries", json(std::vector<std::string>(BOUNDARIES.begin(), BOUNDARIES.end()))}};
    // Depends on the selected rows, the memberships and the source revision alone, so a change to
    // the packet's wording leaves it as it was.
    packet["population_revision"] = hud_manifest::canonical_hash({{"target", out.profile.record["allocation_hash"]},
                                                                   {"group", out.group.record["allocation_hash"]},
                                                                   {"target_members", out.profile.record["membership_hash"]},
                                                                   {"group_members", out.group.record["membership_hash"]},
                                                                   {"source_revision", source_revision}});
    // Covers everything added so far, including the population revision, but neither itself nor
    // the keys added later. The page keys come later too, so a report and every page of the same
    // comparison share one hash.
    packet["comparison_hash"] = hud_manifest::canonical_hash(packet);
    // The expected hash is optional; without it the current result is returned with no comparison
    // to an earlier one.
    if (out.body.contains("expected_comparison_hash") &&
        out.body["expected_comparison_hash"] != packet["comparison_hash"]) {
        throw ProfileComparisonConflict(
            "The comparison source, profile, group or exact position selection changed; refresh both sides");
    }
    // This and the guards below are added after the hash and therefore do not influence it.
    packet["_comparison_publication_revision"] = source_revision;
    // The guard holds the group's members as resolved, before the room and exclusion rules removed
    // any, so it describes the saved group and not the counted part.
    packet["_population_publication_guards"] = json::array(
        {{{"selector", {{"kind", "group"}, {"alias_id", group["alias_id"]}, {"alias_revision", group["alias_revision"]}}},
          {"members", resolved.members}}});
    if (alias) packet["_alias_publication_guard"] = alias_record;
    out.packet = std::move(packet);
    return out;
}

// Serializes the packet once just to measure it. A size of exactly MAX_BYTES still passes; a
// larger packet is refused whole and never cut short.
json bounded(json packet) {
    if (packet.dump().size() > MAX_BYTES) {
        throw AnalyticsError("Profile comparison exceeds 8 MiB; request a smaller history page");
    }
    return packet;
}

// A replay clock member that must be a non-negative integer.
int64_t replay_clock(const core::Statement& row, int column) {
    // The type is tested before the value, because SQLite converts on read: a stored 3.7 would
    // otherwise pass as 3.
    if (row.column_is_null(column) || row.column_type(column) != core::ColumnType::Integer ||
        row.column_int64(column) < 0) {
        throw AnalyticsError("A profile comparison anchor lost its exact source replay clock");
    }
    return row.column_int64(column);
}

// Pages by hand, not by decision: it counts the sample, picks one page of hand ids, collects the
// rows of those hands and builds one entry for each. The finished page is laid over the comparison
// packet.
json sample_page(const report_service::ReportService& service, Prepared& prepared) {
    const json& body = prepared.body;
    const Side& side = body["side"] == "profile" ? prepared.profile : prepared.group;
    const std::string mode = body["mode"].get<std::string>();
    const int64_t limit = body["limit"].get<int64_t>(), offset = body["offset"].get<int64_t>();
    core::Connection& db = service.db();
    // The mode "opportunities" adds no condition. A row whose hit is null appears there, but in
    // neither hits nor misses.
    const std::string picked = side.sql + ",comparison_picked AS MATERIALIZED (SELECT * FROM comparison_selected" +
                               (mode == "hits" ? " WHERE hit=1" : mode == "misses" ? " WHERE hit=0" : "") + ")";

    service.check();
    // Both totals cover the whole sample, whatever the limit and offset. A hand with three
    // decisions adds 1 to the first and 3 to the second.
    auto totals = db.prepare(picked + " SELECT COUNT(DISTINCT hand_row_id),COUNT(*) FROM comparison_picked");
    bind_all(totals, side);
    totals.step();
    const int64_t total = totals.column_int64(0), decision_total = totals.column_int64(1);
    totals.reset();

    std::vector<int64_t> ids;
    // Newest hands first. The hand id settles equal times, so neighbouring pages neither repeat
    // nor skip a hand. A time that julianday cannot read becomes NULL and sorts last.
    auto page = db.prepare(picked +
                           " SELECT hand_row_id FROM comparison_picked GROUP BY hand_row_id ORDER BY "
                           "MAX(julianday(timestamp)) DESC,hand_row_id DESC LIMIT ? OFFSET ?");
    // The order must match LIMIT and then OFFSET in the text above.
    bind_all(page, side, {core::SqlValue(limit), core::SqlValue(offset)});
    while (page.step()) {
        service.check();
        ids.push_back(page.column_int64(0));
    }
    page.reset();

    json hands = json::array();
    // An offset past the end gives an empty page that still carries the totals.
    if (!ids.empty()) {
        // The ids travel as one JSON text that json_each unpacks, so the number of placeholders
        // does not depend on the page size.
        const std::string id_list = core::canonical_json(json(ids));
        std::map<int64_t, json> rows = queries::rows_by_id(db, ids);
        // One account's share in one hand. Net is kept as json because it may be null.
        struct Contributor {
            json net;
            int64_t hits = 0, opportunities = 0;
        };
        // Everything found for one hand: accounts ordered by room and player, an anchor for each
        // joined row, and a replay target for each known anchor.
        struct Evidence {
            std::map<Account, Contributor> accounts;
            json anchors = json::array();
            std::vector<replay_targets::Target> targets;
        };
        std::map<int64_t, Evidence> evidence;
        // An inner join, so rows without participant facts drop out. A hand that loses all its
        // rows this way has no evidence and is refused below.
        auto selected = db.prepare(
            picked +
            " SELECT p.hand_row_id,p.room,p.player,p.event_index,p.kind,p.profile_position,p.profile_opponent,"
            "p.anchor_state,p.hit,f.net,p.replay_round,p.replay_amount,p.replay_draw_count,p.replay_source_order FROM "
            "comparison_picked p JOIN participant_facts f ON f.hand_row_id=p.hand_row_id AND f.room=p.room AND "
            "f.player=p.player WHERE p.hand_row_id IN (SELECT value FROM json_each(?)) ORDER BY p.hand_row_id,"
            "p.event_index,p.player");
        bind_all(selected, side, {core::SqlValue(id_list)});
        while (selected.step()) {
            service.check();
            Evidence& hand = evidence[selected.column_int64(0)];
            const Account account{selected.column_text(1), selected.column_text(2)};
            Contributor& contributor = hand.accounts[account];
            // Assigned and not added, because the join repeats the account's net on each of its
            // decisions. Three decisions in a hand with net 50 must give 50, not 150.
            contributor.net = column_json(selected, 9);
            contributor.opportunities += 1;
            // A null hit reads as 0 and adds to the opportunities alone.
            contributor.hits += selected.column_int64(8) == 1 ? 1 : 0;
            hand.anchors.push_back({{"room", account.first},
                                    {"player", account.second},
                                    {"event_index", column_json(selected, 3)},
                                    {"kind", column_json(selected, 4)},
                                    {"position", column_json(selected, 5)},
                                    {"opponent_position", column_json(selected, 6)},
                                    {"anchor_state", column_json(selected, 7)}});
            // The anchor is already listed at this point; it merely yields no replay target, which
            // later marks the targets as incomplete.
            if (selected.column_is_null(7) || selected.column_text(7) != "known") continue;
            replay_targets::Target target;
            target.player = account.second;
            // Event index, round and amount must be present for a known anchor, or the whole page
            // fails. Draw count and source order may be absent.
            target.event_index = replay_clock(selected, 3);
            target.kind = selected.column_text(4);
            target.round = replay_clock(selected, 10);
            target.amount = replay_clock(selected, 11);
            target.draw_count = selected.column_optional_int64(12);
            target.source_order = selected.column_optional_int64(13);
            hand.targets.push_back(std::move(target));
        }
        selected.reset();
        // Walks the page's ids and not the evidence map, which is sorted by id, so that the
        // newest-first order survives.
        for (const int64_t id : ids) {
            service.check();
            // The lookup creates an empty entry for a hand without rows, and the test below then
            // refuses it.
            Evidence& found = evidence[id];
            if (found.accounts.empty() || found.anchors.empty()) {
                throw AnalyticsError("A contributing comparison history lost its selected actor evidence");
            }
            // A hand missing from the fetched rows still appears, as an object with just its id.
            json hand = rows.contains(id) ? rows[id] : json{{"id", id}};
            json members = json::array();
            // Starts at zero and turns null for good at the first net that cannot be used. Nets of
            // 120 and -40 give 80; 120, null and -40 give null, since a partial sum would look
            // like a full result.
            json net = 0;
            int64_t sum = 0;
            for (const auto& [account, contributor] : found.accounts) {
                json value = contributor.net;
                // A net that is no integer or lies beyond MAX_SAFE is shown as null, the same as a
                // missing one.
                if (!value.is_number_integer() || std::llabs(value.get<int64_t>()) > MAX_SAFE) value = nullptr;
                if (value.is_null()) {
                    net = nullptr;
                } else if (!net.is_null()) {
                    sum += value.get<int64_t>();
                    net = std::llabs(sum) > MAX_SAFE ? json(nullptr) : json(sum);
                }
                members.push_back({{"room", account.first},
                                   {"player", account.second},
                                   {"net", value},
                                   {"hits", contributor.hits},
                                   {"opportunities", contributor.opportunities}});
            }
            // Each anchor yields at most one target, so equal sizes mean that every anchor was
            // known.
            const bool complete = found.targets.size() == found.anchors.size();
            std::sort(found.targets.begin(), found.targets.end(), [](const auto& left, const auto& right) {
                return std::pair(left.event_index, left.player) < std::pair(right.event_index, right.player);
            });
            // Despite its name this holds the members of the requested side, so on the group side
            // it lists the group.
            hand["profile_accounts"] = side.members;
            // Both sizes must be read before members is moved into the hand below.
            hand["selected_player_hands"] = members.size();
            hand["overlap"] = members.size() > 1;
            hand["members"] = std::move(members);
            // The same sum goes under three keys, and net replaces any value that came with the
            // hand row. A consumer of net therefore sees the selected accounts' result.
            hand["side_net"] = net;
            hand["profile_net"] = net;
            hand["net"] = net;
            hand["profile_anchors"] = std::move(found.anchors);
            // Refers to the anchors, which are read without a row limit; whether each has a replay
            // target is passed separately in the packet below.
            hand["profile_anchors_complete"] = true;
            hand["replay_targets"] = replay_targets::packet(id, std::move(found.targets), complete);
            hands.push_back(std::move(hand));
        }
    }
    // Moves out the packet alone. body refers to another member of prepared and is still read
    // below.
    json packet = std::move(prepared.packet);
    packet.update({{"side", body["side"]},
                   {"mode", mode},
                   {"limit", limit},
                   {"offset", offset},
                   {"total", total},
                   {"decision_total", decision_total},
                   {"ids", ids},
                   {"hands", std::move(hands)},
                   {"decision_details_truncated", false},
                   {"sample_basis",
                    "Each source history appears once. Members and exact certified anchors retain only the selected "
                    "side and sample mode; side_net sums those contributing accounts once per history."}});
    return packet;
}

}  // namespace

// Key presence is settled before any value is read, because the later lookups on a const object
// need the key to exist. The checks use no database, and the result is a copy of the body.
json request(const json& body, bool hands) {
    if (!body.is_object()) throw AnalyticsError(INCOMPLETE);
    std::set<std::string_view> allowed(FIELDS.begin(), FIELDS.end());
    // Allowed but not added to the required set, which makes it the one optional key.
    allowed.insert("expected_comparison_hash");
    std::set<std::string_view> required(FIELDS.begin(), FIELDS.end());
    // On the page route the SAMPLE keys become mandatory; for a report they are not added to the
    // allowed set.
    if (hands) {
        allowed.insert(SAMPLE.begin(), SAMPLE.end());
        required.insert(SAMPLE.begin(), SAMPLE.end());
    }
    for (const auto& [key, value] : body.items()) {
        if (!allowed.contains(key)) throw AnalyticsError(INCOMPLETE);
    }
    for (const auto key : required) {
        if (!body.contains(key)) throw AnalyticsError(INCOMPLETE);
    }
    // The type test matters because a json 2.0 compares equal to 2.
    if (!body["schema_version"].is_number_integer() || body["schema_version"] != 2) {
        throw AnalyticsError("Unsupported profile comparison schema");
    }
    // Normalized first, so that the pinned values are compared with the form that is actually used
    // afterwards.
    const json pin = profile_research::normalize(body["profile_selection"]);
    for (const auto field : PINNED) {
        const std::string name(field);
        // Uses the conflict type, as a changed comparison hash does, and not the error for a
        // malformed request.
        if (body[name] != pin[name]) {
            throw ProfileComparisonConflict("The comparison " + name + " differs from the selected profile");
        }
    }
    static const std::regex ALIAS_ID("[A-Za-z0-9_-]{1,100}");
    const json& group = body["group"];
    // The exact size shuts out extra keys, and presence is tested before the values are read. The
    // id must match as a whole, with 1 to 100 letters, digits, underscores or hyphens.
    if (!group.is_object() || group.size() != 2 || !group.contains("alias_id") || !group.contains("alias_revision") ||
        !group["alias_id"].is_string() || !std::regex_match(group["alias_id"].get<std::string>(), ALIAS_ID)) {
        throw AnalyticsError("Choose one exact saved research group");
    }
    if (!lower_hex(group["alias_revision"], 64)) throw AnalyticsError("Provide the current alias revision");
    if (!body["exclude_profile_members"].is_boolean()) {
        throw AnalyticsError("Choose explicitly whether to exclude the profile accounts");
    }
    // Checks the form alone; whether the hash still matches is decided in prepare, once the packet
    // exists.
    if (body.contains("expected_comparison_hash") && !lower_hex(body["expected_comparison_hash"], 64)) {
        throw AnalyticsError("Profile comparison requires the exact comparison hash");
    }
    if (hands) {
        // Both values are compared as json, so one that is not a string matches none of the names
        // and is refused.
        const json& side = body["side"];
        const json& mode = body["mode"];
        if ((side != "profile" && side != "group") || (mode != "hits" && mode != "opportunities" && mode != "misses")) {
            throw AnalyticsError("Choose the exact comparison side and opportunity sample");
        }
        if (!closed_members::integer_in(body["limit"], 1, 100)) {
            throw AnalyticsError("Invalid profile comparison sample limit");
        }
        if (!closed_members::integer_in(body["offset"], 0, 100000000)) {
            throw AnalyticsError("Invalid profile comparison sample offset");
        }
    }
    // The caller's body stays untouched; in the copy just the profile selection is replaced by its
    // normalized form.
    json copy = body;
    copy["profile_selection"] = pin;
    return copy;
}

// Applies the full request check and then returns the three pinned values alone. It takes no
// service, so it can run before a snapshot is opened.
json admission(const json& body, bool hands) {
    const json admitted = request(body, hands);
    json context = json::object();
    for (const auto field : PINNED) context[std::string(field)] = admitted[std::string(field)];
    return context;
}

// The snapshot keeps the group, the definition and both sides on one state of the database;
// otherwise an import between the two counts could set different data against each other.
json report(const report_service::ReportService& service, const json& body) {
    return hud_manifest::configuration_snapshot(service.db(), [&service] { service.check(); }, [&] {
        return bounded(prepare(service, body, false).packet);
    });
}

// Each page prepares the entire comparison again. That supplies the selected rows, and it also
// checks an expected hash on every page, so a source that changed between two pages is noticed.
json hands(const report_service::ReportService& service, const json& body) {
    return hud_manifest::configuration_snapshot(service.db(), [&service] { service.check(); }, [&] {
        Prepared prepared = prepare(service, body, true);
        return bounded(sample_page(service, prepared));
    });
}

}  // namespace qm::profile_comparison
