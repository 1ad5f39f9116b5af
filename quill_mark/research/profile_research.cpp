/*
 * Validates a saved positional selection (a "pin"), turns it into SQL over its selected roots, and
 * adds the matching counts and hand evidence to a research result. `normalize` checks the pin
 * alone, `validate_params` checks it against the outer request, and `admit` checks both against
 * the live source, database and definition. `prepare` returns SQL text whose WITH list is still
 * open, plus its binds in order, so a caller must append its own SELECT. `attach` runs the whole
 * path: admit, recompute the breakdown, prepare, count, then page the unanchored hands and
 * decorate the result's hands when hands are wanted.
 */
#include "quill_mark/research/profile_research.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <tuple>

#include "quill_mark/conditions/decision_context.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/sql_rewrite.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/research/positional_allocation.hpp"
#include "quill_mark/research/profile_bucket_coverage.hpp"
#include "quill_mark/research/profile_statistic_breakdown.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "quill_mark/statistics/blind_statistics.hpp"
#include "quill_mark/statistics/queries.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/statistics/replay_targets.hpp"
#include "quill_mark/statistics/scope_compiler.hpp"
#include "quill_mark/statistics/statistic_errors.hpp"
#include "quill_mark/statistics/statistic_evaluation.hpp"
#include "quill_mark/statistics/statistic_predicates.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/storage/import/facts.hpp"
#include "quill_mark/storage/queries/queries_sql.hpp"

namespace qm::profile_research {

using alias_scope::AliasScopeConflict;
using core::AnalyticsError;
using core::member;

namespace {

// Identity fields that an outer request may repeat next to the pin. `validate_params` compares the
// ones that are there; `admit` also insists that each is there and not null.
constexpr std::array<std::string_view, 4> PINS = {"expected_dataset", "expected_database_epoch",
                                                  "expected_source_revision", "expected_definition_hash"};

// A key holding null counts as absent, and so does any key when `params` is not an object.
bool present(const json& params, std::string_view key) {
    return params.is_object() && params.contains(key) && !params[std::string(key)].is_null();
}

// Upper-case digits fail, so an identity has one accepted spelling and can be compared as plain
// text.
bool lower_hex(const json& value, std::size_t length) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == length &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "unknown" is accepted on both axes, "not_applicable" only for the opponent. Other text must be
// one of the shared position labels.
bool admissible(const std::string& key, const json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    if (text == "unknown" || (key == "opponent_position" && text == "not_applicable")) return true;
    return std::find(facts::POSITION_LABELS.begin(), facts::POSITION_LABELS.end(), text) !=
           facts::POSITION_LABELS.end();
}

// A null bucket means the whole profile and passes. Otherwise the bucket is a string that itself
// holds a JSON object, with exactly the axes its dimension calls for and in canonical spelling.
void check_bucket(const json& bucket, const std::string& dimension) {
    if (bucket.is_null()) return;
    json parsed;
    try {
        // The empty messages here never leave the function: the handler below turns a wrong type,
        // bad UTF-8, overlong text or a parse failure into one refusal. The limit of 200 is
        // measured on the decoded text.
        if (!bucket.is_string()) throw AnalyticsError("");
        const auto& text = bucket.get_ref<const std::string&>();
        const auto decoded = core::decode_utf8(text);
        if (!decoded || decoded->size() > 200) throw AnalyticsError("");
        parsed = core::parse_strict_json(text);
    } catch (const std::exception&) {
        throw AnalyticsError("Choose one exact profile position bucket");
    }
    // Dimension "position" needs only `position`, "opponent_position" needs only
    // `opponent_position`, and any other dimension needs both. For example, {"position":"unknown"}
    // fits the first and fails the other two.
    std::set<std::string> keys;
    if (dimension != "opponent_position") keys.insert("position");
    if (dimension != "position") keys.insert("opponent_position");
    // Equal size plus presence of each key rules out extra axes. The && chain also stops
    // `parsed[key]` from running on a missing key, where it would insert a null, or on a value
    // that is not an object.
    bool exact = parsed.is_object() && parsed.size() == keys.size();
    for (const auto& key : keys) exact = exact && parsed.contains(key) && admissible(key, parsed[key]);
    if (!exact) throw AnalyticsError("Choose one exact returned profile position bucket");
    // `attach` finds the bucket's group by comparing this string as it stands, so a different key
    // order or spacing has to be refused here even though it parses to the same object.
    if (core::canonical_json(parsed) != bucket.get_ref<const std::string&>()) {
        throw AnalyticsError("Profile position buckets must retain their exact canonical identity");
    }
}

// A blind-versus-blind bucket names its actor and the other blind only.
void blind_roles(const json& pin, const json& definition) {
    // Statistics without a blind-versus-blind base id, and pins without a bucket, have no role to
    // check.
    const auto base = blind_statistics::bvb_base_id(definition);
    if (!base || pin["bucket"].is_null()) return;
    std::string_view rest(*base);
    // Consumes the prefix only when it matches, so a failed attempt leaves `rest` untouched for
    // the next one. `rest` is a view into `base`, which must stay alive and unchanged.
    const auto take = [&](std::string_view prefix) {
        if (!rest.starts_with(prefix)) return false;
        rest.remove_prefix(prefix.size());
        return true;
    };
    std::string actor;
    // The actor is read from the id. "bvb_hu_sb_x" loses "bvb_", "hu_" and "sb_", giving actor SB
    // with "x" left over; "bvb_folded_bb_x" gives BB. The "hu_" or "folded_" part may be missing.
    if (take("bvb_")) {
        if (!take("hu_")) take("folded_");
        if (take("sb_")) actor = "SB";
        else if (take("bb_")) actor = "BB";
    }
    // An id that ends right after the role, such as "bvb_sb_", is refused too, because nothing is
    // left to name the statistic.
    if (actor.empty() || rest.empty()) throw AnalyticsError("The blind-versus-blind actor role is unavailable");
    const std::string counterpart = actor == "SB" ? "BB" : "SB";
    const json key = core::parse_strict_json(pin["bucket"].get<std::string>());
    // For actor SB, `position` must be SB and `opponent_position` must be BB; for BB the two swap.
    // "unknown" passes on either axis, but "not_applicable" is refused as an opponent here
    // although `admissible` accepts it.
    for (const auto& [axis, value] : key.items()) {
        if (value == "unknown") continue;
        if ((axis == "position" && value == actor) || (axis == "opponent_position" && value == counterpart)) continue;
        throw AnalyticsError(
            "This blind-versus-blind statistic requires its defined actor and the other blind; a different "
            "counterpart cannot substitute that role");
    }
}

// A missing row gives null. A validated pin holds a 32-character epoch, so null can't equal it and
// the callers report a conflict.
json stored_epoch(core::Connection& db) {
    const auto epoch = db.query_text("SELECT value FROM meta WHERE key='database_epoch'");
    return epoch ? json(*epoch) : json(nullptr);
}

// The breakdown request the pin was taken from, without a page.
json breakdown_body(const json& pin) {
    // Without the bucket, the breakdown covers the whole profile, and `attach` can then look up
    // the pinned bucket among its groups.
    json body = pin;
    body.erase("bucket");
    body["selection"] = nullptr;
    return body;
}

// The definition hash sits inside the pin's `statistic` object, while the other pinned fields are
// at its top level.
json pin_value(const json& pin, std::string_view field) {
    return field == "expected_definition_hash" ? pin["statistic"]["definition_hash"] : pin[std::string(field)];
}

using queries::detail::column_json;

// A selected root read from `first` on: room, player, event index, kind,
// both positions and the anchor state.
json root_row(const core::Statement& row, int first) {
    // `first` lets selects with different leading columns share this layout: `decorate` starts at
    // 1, after the hand id, and the inventory query in `attach` at 2, after its row tag and hand
    // id.
    return {{"room", column_json(row, first)},
            {"player", column_json(row, first + 1)},
            {"event_index", column_json(row, first + 2)},
            {"kind", column_json(row, first + 3)},
            {"position", column_json(row, first + 4)},
            {"opponent_position", column_json(row, first + 5)},
            {"anchor_state", column_json(row, first + 6)}};
}

// Runs the root text followed by `select` with the root's binds and then
// `extra`, calling `each` per row.
void read_root(const report_service::ReportService& service, const Root& root, const std::string& select,
               const std::vector<core::SqlValue>& extra, const std::function<void(const core::Statement&)>& each) {
    // The root text ends inside an open WITH list, so `select` may begin with SELECT or with a
    // comma and a further stage. Root placeholders come first in the text, so their values must be
    // bound before `extra`.
    auto statement = service.db().prepare(root.sql + " " + select);
    int index = 1;
    for (const auto& value : root.args) statement.bind(index++, value);
    for (const auto& value : extra) statement.bind(index++, value);
    while (statement.step()) {
        service.check();
        each(statement);
    }
}

// The summed nets of the accounts, null unless every one is an exact
// integer and so is the sum.
json exact_net(const json& accounts) {
    // This is 2^53 - 1, the end of the range in which a double holds each integer exactly.
    constexpr int64_t MAX_EXACT = 9007199254740991;
    // No accounts gives null, not 0, so an unknown net can't be taken for breaking even.
    if (accounts.empty()) return nullptr;
    int64_t sum = 0;
    for (const json& account : accounts) {
        const json& net = account["net"];
        if (!net.is_number_integer()) return nullptr;
        const int64_t value = net.get<int64_t>();
        if (value > MAX_EXACT || value < -MAX_EXACT) return nullptr;
        // Both operands are already within the limit, so this addition can't overflow 64 bits, and
        // the sum is checked before the next one. Nets 500 and -200 give 300; 500 and null give
        // null.
        sum += value;
        if (sum > MAX_EXACT || sum < -MAX_EXACT) return nullptr;
    }
    return sum;
}

// JSON equality treats two nulls as equal, so a root without an event index matches a key without
// one.
bool same_event(const json& left, const json& right) { return left == right; }

// Each sample hand's profile evidence: its selected roots at the page's
// decisions, the accounts behind them and the replay targets of those
// decisions.
void decorate(const report_service::ReportService& service, const Root& root, json& result) {
    json& hands = result["hands"];
    if (!hands.is_array() || hands.empty()) return;
    // The page's ids travel as one bound JSON array that `json_each` unpacks, so the SQL text and
    // its number of placeholders don't depend on the page size.
    json ids = json::array();
    for (const json& hand : hands) ids.push_back(hand["id"]);
    const std::string id_list = core::canonical_json(ids);
    std::map<int64_t, std::vector<json>> selected;
    read_root(service, root,
              "SELECT hand_row_id,room,player,event_index,kind,profile_position,profile_opponent,anchor_state FROM "
              "profile_selected WHERE hand_row_id IN (SELECT value FROM json_each(?)) ORDER BY hand_row_id,"
              "event_index,player",
              {core::SqlValue(id_list)}, [&](const core::Statement& row) {
                  selected[row.column_int64(0)].push_back(root_row(row, 1));
              });
    std::map<int64_t, std::vector<json>> accounts;
    std::map<std::tuple<int64_t, std::string, int64_t>, replay_targets::Target> facts;
    {
        auto statement = service.db().prepare(
            "SELECT hand_row_id,room,player,net FROM participant_facts WHERE hand_row_id IN (SELECT value FROM "
            "json_each(?)) ORDER BY hand_row_id,player,room");
        statement.bind(1, id_list);
        while (statement.step()) {
            accounts[statement.column_int64(0)].push_back(
                {{"room", column_json(statement, 1)}, {"player", column_json(statement, 2)}, {"net", column_json(statement, 3)}});
        }
        auto events = service.db().prepare(
            "SELECT hand_row_id,player,event_index,kind,COALESCE(phase,betting_round),amount,draw_count,source_order "
            "FROM decision_facts WHERE hand_row_id IN (SELECT value FROM json_each(?))");
        events.bind(1, id_list);
        while (events.step()) {
            // A fact without a round or an amount can't form a target. Its decision then has no
            // match further down, which marks the hand's target list as incomplete.
            if (events.column_is_null(4) || events.column_is_null(5)) continue;
            replay_targets::Target target;
            target.player = events.column_text(1);
            target.event_index = events.column_int64(2);
            target.kind = events.column_text(3);
            target.round = events.column_int64(4);
            target.amount = events.column_int64(5);
            // The draw count is filled only for draws; other kinds keep the target's default.
            if (target.kind == "draw") target.draw_count = events.column_optional_int64(6);
            target.source_order = events.column_optional_int64(7);
            facts[{events.column_int64(0), target.player, target.event_index}] = target;
        }
    }
    // Truncation is reported for the whole result, so when either flag is set no hand on the page
    // can claim complete anchors.
    const bool truncated = result.value("decision_details_truncated", json(false)) == true ||
                           member(member(result, "navigation_details"), "truncated") == true;
    for (json& hand : hands) {
        service.check();
        const int64_t id = hand["id"].get<int64_t>();
        const json& decisions = member(hand, "research_decisions");
        json keys = json::array();
        // Navigation roots take precedence over research decisions as the source of keys. An array
        // here wins even when it is empty, because the decisions are read only in the other
        // branch.
        if (hand.contains("navigation_roots") && hand["navigation_roots"].is_array()) {
            for (const json& item : hand["navigation_roots"]) {
                keys.push_back({member(member(item, "root"), "player"), member(member(item, "root"), "event_index")});
            }
        } else if (decisions.is_array()) {
            for (const json& decision : decisions) keys.push_back({decision["player"], decision["event_index"]});
        }
        json anchors = json::array();
        // Completeness means that each key has a selected root. With keys at events 4 and 9 of one
        // player and a selected root only at 4, the hand gets one anchor and false. A hand without
        // keys stays complete unless the result was truncated.
        bool complete = !truncated;
        for (const json& key : keys) {
            bool found = false;
            for (const json& row : selected[id]) {
                if (row["player"] == key[0] && same_event(row["event_index"], key[1])) found = true;
            }
            complete = complete && found;
        }
        // Walking the selected rows, not the keys, keeps the query's order by event and player and
        // adds a root once even if its key is repeated.
        for (const json& row : selected[id]) {
            const bool matched = std::any_of(keys.begin(), keys.end(), [&](const json& key) {
                return row["player"] == key[0] && same_event(row["event_index"], key[1]);
            });
            if (matched) anchors.push_back(row);
        }
        hand["profile_anchors"] = std::move(anchors);
        hand["profile_anchors_complete"] = complete;

        std::set<std::string> players;
        std::vector<replay_targets::Target> targets;
        // Starts false when the hand has no decision array, so an empty target list is not passed
        // on as a full one.
        bool every = decisions.is_array();
        if (decisions.is_array()) {
            for (const json& decision : decisions) {
                if (decision["player"].is_string()) players.insert(decision["player"].get<std::string>());
                const json& event = member(decision, "event_index");
                // The types are tested before the lookup because `get` throws on a mismatch. A
                // decision without a string player or an integer event index counts as having no
                // fact.
                const auto fact = event.is_number_integer() && decision["player"].is_string()
                                      ? facts.find({id, decision["player"].get<std::string>(), event.get<int64_t>()})
                                      : facts.end();
                if (fact == facts.end()) {
                    every = false;
                } else {
                    targets.push_back(fact->second);
                }
            }
        }
        json present = json::array();
        // Only players who act in this page's decisions contribute. One of their accounts without
        // an exact net makes the hand's net null, not a partial sum.
        for (const json& account : accounts[id]) {
            if (players.contains(account["player"].get<std::string>())) present.push_back(account);
        }
        hand["profile_net"] = exact_net(present);
        // Replaces any net the hand already carried, so both fields describe the profile's
        // accounts.
        hand["net"] = hand["profile_net"];
        hand["profile_accounts"] = std::move(present);
        // Targets were collected in decision order; they are put in event order, with the player
        // name breaking ties.
        std::sort(targets.begin(), targets.end(), [](const auto& left, const auto& right) {
            return std::pair(left.event_index, left.player) < std::pair(right.event_index, right.player);
        });
        hand["replay_targets"] = replay_targets::packet(id, std::move(targets), every);
    }
}

}  // namespace

json normalize(const json& value) {
    // The same size plus presence of each field means the pin has exactly these fields: an unknown
    // extra one is refused like a missing one.
    if (!value.is_object() || value.size() != FIELDS.size() ||
        !std::all_of(FIELDS.begin(), FIELDS.end(), [&](std::string_view field) { return value.contains(field); })) {
        throw AnalyticsError("Provide one complete immutable profile Research selection");
    }
    // The breakdown's own validator returns the filters in canonical form. Requiring them to equal
    // the pin's copy means later comparisons can use plain equality.
    const json filters = profile_statistic_breakdown::request(breakdown_body(value));
    if (filters != value["filters"]) throw AnalyticsError("Profile Research requires the original complete canonical filters");
    if ((value["expected_dataset"] != "user" && value["expected_dataset"] != "demo") ||
        !lower_hex(value["expected_database_epoch"], 32)) {
        throw AnalyticsError("Profile Research requires its exact database identity");
    }
    if (value["expected_source_revision"].is_null()) {
        throw AnalyticsError("Profile Research requires the captured source revision");
    }
    if (!filters["situation"].is_null()) {
        throw AnalyticsError("Profile Research cannot reinterpret an actor-specific situation");
    }
    check_bucket(value["bucket"], value["dimension"].get<std::string>());
    // Returned unchanged, so `attach` hashes the selection exactly as the client sent it.
    return value;
}

// Parameters that are not an object become a null pin, which `normalize` refuses; the code below
// can therefore rely on an object. Nothing here reads the database.
json validate_params(const json& params) {
    const json pin = normalize(params.is_object() ? params.value("profile_selection", json()) : json());
    // An authority key set to null is let through, since `present` treats null as absent.
    for (const auto key : AUTHORITIES) {
        if (present(params, key)) {
            throw AnalyticsError("Profile Research is historical and cannot borrow another population authority");
        }
    }
    // The outer filter keys are gathered and parsed into the same canonical form as the pin's, so
    // the two are compared by meaning and not by how the request spelled them.
    json filters = json::object();
    for (const auto& [key, value] : params.items())
        if (query_filters::is_filter_key(key)) filters[key] = value;
    if (query_filters::QueryFilters::parse(filters).to_json() != pin["filters"]) {
        throw AliasScopeConflict("The profile Research filters changed; reopen its exact positional selection");
    }
    json version = params.value("version", json());
    // A version may arrive as text. "12" becomes the number 12, while "012", "-1" and an empty
    // string stay text and can't equal a numeric pinned version. Ten digits at most keep `stoll`
    // within range.
    if (version.is_string()) {
        const auto& text = version.get_ref<const std::string&>();
        const bool decimal = !text.empty() && text.size() <= 10 && (text == "0" || text[0] != '0') &&
                             std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (decimal) version = std::stoll(text);
    }
    if (params.value("statistic_id", json()) != pin["statistic"]["id"] || version != pin["statistic"]["version"]) {
        throw AliasScopeConflict("The profile Research statistic changed; reopen its immutable revision");
    }
    // A field that is left out passes here, but one given as null is compared and fails against a
    // pinned value. `prepare` relies on this looser check, while `admit` demands all of them.
    for (const auto field : PINS) {
        if (params.contains(field) && params[std::string(field)] != pin_value(pin, field)) {
            throw AliasScopeConflict("The profile Research " + std::string(field) +
                                     " changed; reopen the original selection");
        }
    }
    return pin;
}

// Checks the request first, then source and database identity, then the definition, so a stale
// selection is reported as a conflict before the statistic itself is judged.
json admit(const report_service::ReportService& service, const json& params) {
    const json pin = validate_params(params);
    for (const auto field : PINS) {
        if (!present(params, field)) throw AnalyticsError("Profile Research requires matching outer " + std::string(field));
    }
    // The source revision is tested for presence before it is dereferenced; a service without one
    // is answered as a conflict.
    if (pin["expected_dataset"] != service.dataset() || !service.source_revision() ||
        pin["expected_source_revision"] != *service.source_revision()) {
        throw AliasScopeConflict("The profile Research source changed; reopen its statistic breakdown");
    }
    if (pin["expected_database_epoch"] != stored_epoch(service.db())) {
        throw AliasScopeConflict("The profile Research database changed; reopen its statistic breakdown");
    }
    const json definition = service.analytics().definition(pin["statistic"]["id"], pin["statistic"]["version"]);
    // Id and version alone don't settle the match: the definition's content must also hash to the
    // pinned value.
    if (hud_manifest::canonical_hash(definition) != pin["statistic"]["definition_hash"]) {
        throw AliasScopeConflict("The profile Research definition changed; reopen its immutable revision");
    }
    blind_roles(pin, definition);
    // A definition with no capability entry is accepted; one with an entry must be marked
    // supported. Expressions and units other than percent are refused in either case.
    const auto capability = decision_context::authoring(definition);
    if (definition.value("kind", json()) == "expression" || definition.value("unit", json("percent")) != "percent" ||
        (capability && member(*capability, "supported") != true)) {
        throw AnalyticsError("Profile Research requires an ordinary percentage with a certified opportunity anchor");
    }
    // The member list is dropped here; `prepare` reads it again for its own query.
    if (pin["population"]["kind"] == "alias") profile_statistic_breakdown::members(service.db(), pin["population"]);
    return pin;
}

// Takes a connection and an engine instead of the service, so it doesn't pass through `admit` and
// repeats the definition, blind-role and epoch checks itself. Callers may append stages that use
// `profile_selected`, `evaluated` and `anchors`.
Root prepare(core::Connection& db, analytics::Analytics& engine, const json& params, const json& definition) {
    Root root;
    root.pin = validate_params(params);
    const json& pin = root.pin;
    if (hud_manifest::canonical_hash(definition) != pin["statistic"]["definition_hash"]) {
        throw AliasScopeConflict("The profile Research definition no longer matches its pinned revision");
    }
    blind_roles(pin, definition);
    if (pin["expected_database_epoch"] != stored_epoch(db)) {
        throw AliasScopeConflict("The profile Research database changed");
    }
    root.members = profile_statistic_breakdown::members(db, pin["population"]);

    const std::string source = definition.value("source", std::string("participant"));
    // The projection is built from the fields that the opportunity and hit conditions refer to, so
    // a condition can't name a column that the source query left out.
    std::set<std::string> referenced = scope_compiler::referenced_fields(member(definition, "opportunity"));
    referenced.merge(scope_compiler::referenced_fields(member(definition, "hit")));
    std::set<std::string> columns = scope_compiler::report_projection(source, referenced);
    // These are added whatever the statistic refers to. Later stages depend on some of them:
    // `room` and `player` join the selected roots, and `timestamp` orders the inventory page.
    for (const char* column : {"room", "family", "variant", "ruleset_id", "player", "currency", "unit_scale",
                               "timestamp", "net", "position"}) {
        columns.insert(column);
    }
    // The callback holds `columns` and `engine` by reference, so it is usable only while this
    // function runs.
    const positional_allocation::Source chain_source{
        db, [&](const json& members, const json& evaluated, const query_filters::QueryFilters& filters) {
            return statistic_evaluation::evaluation_query(engine, evaluated, filters, false, false, members, columns,
                                                          false);
        }};
    const auto chain = positional_allocation::query(chain_source, definition,
                                                    query_filters::QueryFilters::parse(pin["filters"]), root.members);
    // The engine's own `evaluated` is the bucket's; the shared one is renamed
    // throughout, its stage head exactly once.
    const std::string refusal = "Shared source evaluation contract changed";
    // The marker is replaced by itself and the result is dropped. The call is there for its count
    // check, which refuses a chain whose stage head doesn't occur exactly once.
    sql_rewrite::replace_marker(chain.sql, "evaluated AS", "evaluated AS", 1, refusal);
    // The rename frees the name `evaluated` for the narrowed stage added below. It changes
    // identifiers only, so the chain's values still fit its placeholders.
    const auto renamed =
        sql_rewrite::rewrite(chain.sql, {{sql_rewrite::Rule::Kind::identifier, "evaluated", "profile_evaluated"}});
    root.sql = renamed.sql;
    root.args = chain.values;

    // `WHERE 1=1` lets each axis add a plain AND, and a null bucket selects the whole context.
    root.sql += ",profile_selected AS (SELECT * FROM profile_context WHERE 1=1";
    if (!pin["bucket"].is_null()) {
        // Keys in sorted order, values bound.
        const json key = core::parse_strict_json(pin["bucket"].get<std::string>());
        // With both axes, "opponent_position" sorts first, so the text gains the
        // `profile_opponent` test and then the `profile_position` test, and the values are
        // appended in that same order. "unknown" is bound like any other label.
        for (const auto& [axis, value] : key.items()) {
            root.sql += axis == "position" ? " AND profile_position=?" : " AND profile_opponent=?";
            root.args.emplace_back(value.get<std::string>());
        }
    }
    root.sql += ")";
    // Keeps only opportunity rows whose hand, room and player have a selected root, so later
    // stages that read `evaluated` see the pinned bucket and not the whole profile.
    root.sql += ",evaluated AS (SELECT e.* FROM profile_evaluated e WHERE e.opportunity=1 AND EXISTS (SELECT 1 FROM "
                "profile_selected s WHERE s.hand_row_id=e.hand_row_id AND s.room=e.room AND s.player=e.player";
    // A decision source has a row per event, so the event must match too. IS also matches two
    // nulls, where = would yield null and drop the row.
    if (source == "decision") root.sql += " AND s.event_index IS e.event_index";
    root.sql += "))";
    root.sql += ",anchors AS (SELECT hand_row_id,player,event_index,hit AS stat_hit FROM profile_selected)";
    return root;
}

namespace {

// A pinned bucket's coverage replaces the copied global coverage of the
// research result; a refinement's own coverage stays.
void local_counters(json& result, const json& base, const json& bucket_counts, const json& definition) {
    // The result's hits, opportunities and unit must agree with the bucket's before its counts are
    // replaced; a difference means the two were not computed over the same selection.
    if (result.contains("counts")) {
        const json& counts = result["counts"];
        for (const char* key : {"hits", "opportunities", "denominator_unit"}) {
            if (member(counts, key) != member(bucket_counts, key)) {
                throw AnalyticsError("The selected profile counters no longer match their positional allocation");
            }
        }
        result["counts"] = bucket_counts;
    }
    const json& global = member(base, "coverage");
    // Coverage equal to the profile-wide one is taken as the copy to replace. Any other coverage
    // belongs to a refinement and is left alone.
    if (!result.contains("context_counts") || !result["context_counts"].is_object() ||
        member(result["context_counts"], "coverage") != global) {
        return;
    }
    json& context = result["context_counts"];
    const json& local = member(bucket_counts, "coverage");
    context["coverage"] = local;
    // The bucket's coverage and any prior-line or numeric coverage in the result must all be
    // "ready". Otherwise the value is null, while the context's hits and opportunities stay as
    // they are.
    bool ready = member(local, "state") == "ready";
    for (const char* key : {"prior_line_coverage", "numeric_coverage"}) {
        if (result.contains(key) && member(result[key], "state") != "ready") ready = false;
    }
    context["value"] = ready ? statistic_predicates::statistic_counts(definition, context.value("hits", int64_t{0}),
                                                                      context.value("opportunities", int64_t{0}))["value"]
                             : json(nullptr);
}

}  // namespace

// Takes `result` by value and returns the extended copy. Totals are attached in both modes; hand
// pages and per-hand evidence only when `hands` is true.
json attach(const report_service::ReportService& service, const json& params, json result, bool hands) {
    const json pin = admit(service, params);
    const json breakdown = profile_statistic_breakdown::detail(service, breakdown_body(pin));
    const json& base = breakdown["counts"];
    // Only schema version 2 carries a coverage allocation; for other versions it stays null, which
    // selects the older fallback below.
    const json allocation = pin["schema_version"] == 2 ? breakdown.value("coverage_allocation", json()) : json();
    json counts = base;
    if (!pin["bucket"].is_null()) {
        const auto group = std::find_if(breakdown["groups"].begin(), breakdown["groups"].end(),
                                        [&](const json& item) { return item["bucket"] == pin["bucket"]; });
        if (group != breakdown["groups"].end()) {
            counts = *group;
            // These keys identify the group or count its hands. Removing them leaves counters of
            // the same kind as the base counts.
            for (const char* key : {"bucket", "position", "opponent_position", "unique_hands", "account_hands"}) {
                counts.erase(key);
            }
        } else if (!allocation.is_null()) {
            // A bucket nobody reached still has its own coverage: the
            // unresolved responses it may hold.
            counts = profile_bucket_coverage::apply_counts(
                statistic_predicates::statistic_counts(breakdown["definition"], 0, 0), base, allocation, pin["bucket"],
                0);
        } else {
            // Without an allocation, an unreached bucket gets zero counts and the profile-wide
            // coverage. If that coverage isn't ready the value becomes null, since unresolved
            // responses might belong here.
            counts = statistic_predicates::statistic_counts(breakdown["definition"], 0, 0);
            if (base.contains("coverage")) {
                counts["coverage"] = base["coverage"];
                if (member(base["coverage"], "state") != "ready") counts["value"] = nullptr;
            }
        }
    }

    // A missing population means "opportunities". A value that is not a string becomes an empty
    // mode, which the next check refuses.
    const std::string mode = params.value("population", json("opportunities")).is_string()
                                 ? params.value("population", std::string("opportunities"))
                                 : std::string();
    if (mode != "opportunities" && mode != "hits" && mode != "misses") {
        throw AnalyticsError("Unknown original profile inventory population");
    }
    const Root root = prepare(service.db(), service.analytics(), params, breakdown["definition"]);
    // Contains only ANDs, so it can be placed in WHERE, CASE and SUM and extended with a further
    // AND without parentheses. For "misses" it reads anchor_state<>'known' AND hit=0.
    const std::string unanchored = std::string("anchor_state<>'known'") +
                                   (mode == "hits" ? " AND hit=1" : mode == "misses" ? " AND hit=0" : "");
    // The first five totals cover all selected roots: hands, hand and player pairs, and the three
    // anchor states. The last four cover only unanchored roots that fit the mode: hands, roots,
    // then unavailable and not applicable. The column order must match the `totals` indexes used
    // below.
    auto statement = service.db().prepare(
        root.sql + " SELECT COUNT(DISTINCT hand_row_id),(SELECT COUNT(*) FROM (SELECT DISTINCT hand_row_id,player FROM "
                   "profile_selected)),SUM(anchor_state='known'),SUM(anchor_state='unavailable'),"
                   "SUM(anchor_state='not_applicable'),COUNT(DISTINCT CASE WHEN " + unanchored +
                   " THEN hand_row_id END),SUM(" + unanchored + "),SUM(" + unanchored +
                   " AND anchor_state='unavailable'),SUM(" + unanchored +
                   " AND anchor_state='not_applicable') FROM profile_selected");
    for (std::size_t i = 0; i < root.args.size(); ++i) statement.bind(static_cast<int>(i + 1), root.args[i]);
    std::array<int64_t, 9> totals{};
    if (statement.step()) {
        // SUM over no rows is null in SQL, so an empty selection is stored as zeros.
        for (int i = 0; i < 9; ++i) totals[i] = statement.column_is_null(i) ? 0 : statement.column_int64(i);
    }
    service.check();

    // `counts` describes the pinned bucket and `base_counts` the whole profile; they are equal
    // when no bucket is pinned.
    json receipt = {{"schema_version", pin["schema_version"]},
                    {"selection_hash", hud_manifest::canonical_hash(pin)},
                    {"counts", counts},
                    {"base_counts", base},
                    {"unique_hands", totals[0]},
                    {"account_hands", totals[1]},
                    {"anchors", {{"known", totals[2]}, {"unavailable", totals[3]}, {"not_applicable", totals[4]}}}};
    if (pin["schema_version"] == 2) {
        receipt["coverage_allocation"] = allocation;
        if (!pin["bucket"].is_null() && !allocation.is_null()) local_counters(result, base, counts, breakdown["definition"]);
    }
    result["profile_selection"] = pin;
    result["profile_selection_receipt"] = std::move(receipt);
    result["dataset"] = service.dataset();
    result["database_epoch"] = pin["expected_database_epoch"];
    result["source_revision"] = *service.source_revision();
    // Without `hands`, the ids and hands stay empty and limit and offset stay null, which tells a
    // totals-only answer from an empty page.
    json inventory_ids = json::array(), inventory_hands = json::array(), inventory_limit = nullptr,
         inventory_offset = nullptr;
    if (hands) {
        const int64_t limit =
            statistic_errors::integer(params.value("limit", json(25)), "original inventory limit", 1, 100);
        const int64_t offset =
            statistic_errors::integer(params.value("offset", json(0)), "original inventory offset", 0, 100000000);
        inventory_limit = limit;
        inventory_offset = offset;
        std::vector<int64_t> ids;
        std::map<int64_t, std::vector<json>> roots;
        // One query returns two kinds of row. Tag 0 gives the page's hands in order, newest first
        // with the id breaking ties; tag 1 gives the roots of those hands, ordered by hand, event,
        // room and player. With limit 25 and offset 50 the page holds ranks 51 to 75. The nulls
        // pad tag 0 to the ten columns UNION ALL needs, and MATERIALIZED lets both halves share
        // one page result.
        read_root(service, root,
                  ",profile_unanchored AS (SELECT * FROM profile_selected WHERE " + unanchored +
                      "),profile_inventory_page AS MATERIALIZED (SELECT hand_row_id AS page_hand,row_number() OVER "
                      "(ORDER BY latest DESC,hand_row_id DESC) AS ord FROM (SELECT hand_row_id,MAX(julianday("
                      "timestamp)) AS latest FROM profile_unanchored GROUP BY hand_row_id) ORDER BY ord LIMIT ? "
                      "OFFSET ?) SELECT 0,ord,page_hand,NULL,NULL,NULL,NULL,NULL,NULL,NULL FROM "
                      "profile_inventory_page UNION ALL SELECT 1,hand_row_id,room,player,event_index,kind,"
                      "profile_position,profile_opponent,anchor_state,hit FROM profile_unanchored WHERE hand_row_id "
                      "IN (SELECT page_hand FROM profile_inventory_page) ORDER BY 1,2,5,3,4",
                  {core::SqlValue(limit), core::SqlValue(offset)}, [&](const core::Statement& row) {
                      // The hand id is in column 2 for a page row but in column 1 for a root row,
                      // because a page row holds its rank in column 1.
                      if (row.column_int64(0) == 0) {
                          ids.push_back(row.column_int64(2));
                          return;
                      }
                      json root_fields = root_row(row, 2);
                      root_fields["hit"] = column_json(row, 9);
                      roots[row.column_int64(1)].push_back(std::move(root_fields));
                  });
        if (!ids.empty()) {
            const std::string id_list = core::canonical_json(json(ids));
            std::map<int64_t, json> rows = queries::rows_by_id(service.db(), ids);
            std::map<int64_t, std::map<std::pair<std::string, std::string>, json>> nets;
            auto facts = service.db().prepare(
                "SELECT hand_row_id,room,player,net FROM participant_facts WHERE hand_row_id IN (SELECT value FROM "
                "json_each(?))");
            facts.bind(1, id_list);
            while (facts.step()) {
                nets[facts.column_int64(0)][{facts.column_text(1), facts.column_text(2)}] = column_json(facts, 3);
            }
            // Walks `ids`, not the maps, because maps are sorted by hand id and would lose the
            // newest-first order. A hand without a stored row still appears, with only its id to
            // start from.
            for (const int64_t id : ids) {
                json hand = rows.contains(id) ? rows[id] : json{{"id", id}};
                std::set<std::pair<std::string, std::string>> seen;
                json accounts = json::array();
                for (const json& item : roots[id]) {
                    std::pair<std::string, std::string> account{item["room"].get<std::string>(),
                                                                item["player"].get<std::string>()};
                    // An account with several roots is counted once: a net of 500 with two roots
                    // stays 500, not 1000. Room and player together form the account, so one name
                    // in two rooms is two accounts.
                    if (!seen.insert(account).second) continue;
                    const auto net = nets[id].find(account);
                    // An account without a net is kept with null, which makes the hand's combined
                    // net null as well.
                    accounts.push_back({{"room", account.first},
                                        {"player", account.second},
                                        {"net", net == nets[id].end() ? json(nullptr) : net->second}});
                }
                hand["profile_net"] = exact_net(accounts);
                hand["net"] = hand["profile_net"];
                hand["profile_accounts"] = std::move(accounts);
                hand["profile_original_roots"] = roots[id];
                // These roots have no known anchor, so the packet gets no targets and is marked as
                // incomplete.
                hand["replay_targets"] = replay_targets::packet(id, {}, false);
                inventory_hands.push_back(std::move(hand));
            }
            inventory_ids = ids;
        }
    }
    // The totals cover the whole unanchored selection for this mode, whatever page was asked for;
    // only `ids` and `hands` depend on limit and offset.
    result["profile_original_inventory"] = {{"schema_version", 1},
                                            {"kind", "unanchored_original_profile_sources"},
                                            {"basis", "original_profile_selection"},
                                            {"refinements_applied", false},
                                            {"mode", mode},
                                            {"total", totals[5]},
                                            {"root_total", totals[6]},
                                            {"anchors", {{"unavailable", totals[7]}, {"not_applicable", totals[8]}}},
                                            {"ids", inventory_ids},
                                            {"hands", inventory_hands},
                                            {"limit", inventory_limit},
                                            {"offset", inventory_offset}};
    if (breakdown.contains("alias")) {
        result["profile_alias"] = breakdown["alias"];
        result["_alias_publication_guard"] = breakdown["alias"];
    }
    // Works on the result's own `hands`, a separate list from the inventory just built, and reuses
    // the same prepared root.
    if (hands) decorate(service, root, result);
    return result;
}

}  // namespace qm::profile_research
