/*
 * Builds a cumulative profit graph for one account group and lists the hands behind a stretch of
 * it. SQL stages select the rows, attach each hand's digest and game kind, and work out from
 * roster evidence how the hand ended; one cursor then delivers the rows in time order. Report and
 * hand list run that same stream and feed each row to a SHA-256. The report returns the digest as
 * its selection token; the hand list recomputes it and refuses to answer if it differs, so a hand
 * index means the same row in both. The optional check callback can stop the work by throwing.
 */
#include "quill_mark/reports/result_series.hpp"

#include <array>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"
#include "quill_mark/reports/results.hpp"
#include "quill_mark/reports/results_stages.hpp"
#include "quill_mark/storage/account_money.hpp"
#include "quill_mark/storage/game_context.hpp"
#include "quill_mark/storage/queries/game_filters.hpp"
#include "quill_mark/storage/queries/hand_review.hpp"
#include "quill_mark/statistics/queries.hpp"

namespace qm::result_series {

using core::AnalyticsError;
using nlohmann::json;
using results::detail::IDENTITY;

namespace {

constexpr int64_t MAX_SAFE = results::MAX_SAFE_INTEGER;
constexpr std::size_t CLASSES = 3;
// The last entry doubles as the fallback in class_index, so unknown must stay at the end. The
// order also decides which slot of the classes array a name belongs to.
constexpr const char* CLASS_NAMES[CLASSES] = {"showdown", "non_showdown", "unknown"};
// Column list shared by the SELECT, GROUP BY and ORDER BY of the inventory read from rows.
// Grouping and ordering by the same columns gives each account one ordinal, which the paging
// relies on.
constexpr const char* GROUP_FIELDS = "room,player,family,variant,ruleset_id,currency,unit_scale,betting,game_kind";
constexpr const char* CHANGED_WHILE_DRAWN = "Results changed while this graph was prepared. Refresh profit analysis.";
constexpr const char* OUTCOME_BASIS =
    "Recorded show with multiple surviving roster members; recorded own fold or all other roster members folded "
    "(including a voluntary winner show); insufficient or contradictory evidence remains unknown. Whole-hand "
    "historical net, no all-in EV.";
// Who was still present at the final decision, as the research projection
// records it.
constexpr const char* PRESENCE_BASIS =
    "initially active or prior accepted deal/decision/draw; future enrollment excluded";

// The defaults are what an absent parameter means. For a report request, read_params leaves token
// and the members after it untouched.
struct Params {
    query_filters::QueryFilters filters;
    json group;  // null when none was sent
    int64_t points = MAX_POINTS;
    int64_t group_limit = 100;
    int64_t group_offset = 0;
    // The hand request's own.
    std::string token;
    std::string outcome = "all";
    int64_t from_index = 1;
    int64_t through_index = MAX_SAFE;
    int64_t limit = 30;
    int64_t offset = 0;
};

// The bounds apply to a value that was sent; the fallback is returned as it is.
int64_t read_integer(const json& params, const char* key, int64_t fallback, int64_t low, int64_t high) {
    const auto found = params.find(key);
    return found == params.end() ? fallback : query_filters::integer(*found, key, low, high);
}

// Reads and checks the request for both methods. Hand controls are accepted only when hands is
// set, so a report request carrying limit or outcome is refused as unknown instead of having them
// ignored.
Params read_params(const json& params, bool hands) {
    if (!params.is_object()) throw AnalyticsError("Profit series parameters must be an object");
    // expected_dataset and expected_database_epoch are let through but not read here.
    static const std::set<std::string> controls{"expected_dataset", "expected_database_epoch", "group", "points",
                                                "group_limit", "group_offset"};
    static const std::set<std::string> hand_controls{"selection_token", "outcome", "from_index", "through_index",
                                                     "limit", "offset", "include_review"};
    for (const auto& [key, value] : params.items())
        if (!query_filters::is_filter_key(key) && !controls.count(key) && !(hands && hand_controls.count(key)))
            throw AnalyticsError("Unknown profit series parameters");
    Params out;
    out.filters = results::detail::report_filters(params);
    out.points = read_integer(params, "points", MAX_POINTS, 2, MAX_POINTS);
    out.group_limit = read_integer(params, "group_limit", 100, 1, 100);
    out.group_offset = read_integer(params, "group_offset", 0, 0, MAX_SAFE);
    if (const auto found = params.find("group"); found != params.end())
        out.group = ResultsSeries::group(*found);
    if (!hands) return out;
    // A report without a group falls back to the first listed one. A hand request cannot, because
    // its token was computed for one particular group.
    if (out.group.is_null()) throw AnalyticsError("Choose an exact profit series group");
    const json token = params.value("selection_token", json());
    const auto hex = [](const std::string& text) {
        return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
    };
    // The string test runs first, as get<std::string> throws on another type. The form is that of
    // a SHA-256 in lowercase hex.
    if (!token.is_string() || !hex(token.get<std::string>()))
        throw AnalyticsError("Choose a current profit graph before opening its hands");
    out.token = token.get<std::string>();
    const json outcome = params.value("outcome", json("all"));
    if (outcome != "all" && outcome != "showdown" && outcome != "non_showdown" && outcome != "unknown")
        throw AnalyticsError("Choose a recorded profit outcome");
    out.outcome = outcome.get<std::string>();
    out.from_index = read_integer(params, "from_index", 1, 1, MAX_SAFE);
    // from_index serves as the lower bound, so a reversed range such as 50 to 49 lies outside the
    // limits.
    out.through_index = read_integer(params, "through_index", MAX_SAFE, out.from_index, MAX_SAFE);
    out.limit = read_integer(params, "limit", 30, 1, 100);
    out.offset = read_integer(params, "offset", 0, 0, MAX_SAFE);
    // The result is dropped here; a refusal it throws comes before any row is read.
    // decorate_result receives the same params at the end of the hand list.
    hand_review::review_requested(params);
    return out;
}

// Maps a selector field to a value for binding. Anything but a string or an integer becomes SQL
// NULL.
core::SqlValue sql_value(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_integer()) return value.get<int64_t>();
    return nullptr;
}

// The classified stages: `series_rows` (every selected row with its hand's
// digest and game kind) and, for a group, `classified` (its rows with their
// outcome class).
scope_compiler::CompiledScope series_scope(core::Connection& db, const query_filters::QueryFilters& filters,
                                           const json& group, const std::function<void()>& check) {
    // The stages below are appended as text, each with a leading comma, to the stages that
    // result_rows begins. Their placeholders are positional, so values must be pushed in the order
    // the question marks appear in the text.
    game_filters::assert_game_filter_storage(db, filters.to_json(), check);
    game_context::assert_schema(db);
    // A group's rows are sought through its account rather than every
    // selected row read and most dropped.
    auto scope = results::detail::result_rows(group.is_null() ? filters : results::detail::group_filters(filters, group),
                                              {.position = true, .extra = {"showdown"}});
    // INDEXED BY makes the statement fail to prepare if that index does not exist, instead of
    // falling back to another plan. The LEFT JOIN keeps a hand that has no context row.
    scope.sql += ", series_rows AS (SELECT r.hand_row_id,r.room,r.player,r.family,r.variant,r.ruleset_id,r.currency,"
                 "r.unit_scale,r.betting,r.net,r.big_blind,r.timestamp,r.showdown,sh.digest AS digest," +
                 game_context::kind_sql("gc", "sh.digest") +
                 " AS game_kind FROM result_rows r JOIN hands AS sh INDEXED BY hands_row_identity ON sh.id=r.hand_row_id LEFT JOIN hand_game_context "
                 "gc ON gc.hand_row_id=r.hand_row_id)";
    if (group.is_null()) return scope;
    // MATERIALIZED has SQLite compute the group once as its own table and not fold the selection
    // into the roster query.
    scope.sql += ", grouped_rows AS MATERIALIZED (SELECT * FROM series_rows WHERE 1=1";
    for (const auto field : IDENTITY) {
        // IS, unlike =, is true for two NULLs, so a group whose field is null still finds its
        // rows.
        scope.sql += " AND " + std::string(field) + " IS ?";
        scope.values.push_back(sql_value(group[std::string(field)]));
    }
    scope.sql += " AND game_kind IS ?)";
    scope.values.push_back(sql_value(group["game_kind"]));

    // A member that only sat out counts as inactive when the research
    // projection proves he was not among the opponents still present at the
    // hand's final decision; without that projection nobody is.
    std::string proof = "0";
    // The proof needs a research row in a known state whose source digest equals the hand's. It
    // then takes the hand's last decision, made by someone other than the roster member, whose
    // context must name the expected basis and list the opponents. One malformed entry, or one
    // naming the member, defeats the proof, and the member then stays unconfirmed without counting
    // as inactive.
    if (stat_research_projection::schema_ready(db)) {
        proof = "(EXISTS (SELECT 1 FROM stat_research_hands rh WHERE rh.hand_row_id=g.hand_row_id AND "
                "rh.format_version=3 AND rh.state='known' AND rh.source_digest=g.digest) AND EXISTS (SELECT 1 FROM "
                "decision_facts ld JOIN stat_research_decisions rd ON rd.hand_row_id=ld.hand_row_id AND "
                "rd.player=ld.player AND rd.event_index=ld.event_index WHERE ld.hand_row_id=g.hand_row_id AND "
                "ld.event_index=(SELECT MAX(md.event_index) FROM decision_facts md WHERE md.hand_row_id=g.hand_row_id) "
                "AND ld.player<>hr.player AND json_valid(rd.context) AND "
                "json_type(rd.context,'$.opponent_prior_draws')='array' AND "
                "json_type(rd.context,'$.source_event')='integer' AND "
                "json_extract(rd.context,'$.source_event')=ld.event_index AND "
                "json_type(rd.context,'$.opponent_presence_basis')='text' AND "
                "json_extract(rd.context,'$.opponent_presence_basis')=? AND NOT EXISTS (SELECT 1 FROM "
                "json_each(rd.context,'$.opponent_prior_draws') o WHERE o.type<>'object' OR "
                "json_type(o.value,'$.player') IS NOT 'text' OR json_extract(o.value,'$.player')=hr.player)))";
        // The proof text holds one question mark and is used once, after the group's placeholders,
        // so its value goes in last.
        scope.values.emplace_back(std::string(PRESENCE_BASIS));
    }
    // json_type returns the text 'true' for a JSON true, so a string or a 1 does not confirm. A
    // roster member with no participant row, or with invalid JSON in it, counts as unconfirmed.
    const std::string confirmed =
        "(pf.data IS NOT NULL AND json_valid(pf.data) AND json_type(pf.data,'$.participated')='true')";
    // Each row with its roster counted beside it, in one pass over the group:
    // joining the group to a separately counted roster by hand scans one of
    // them for every row whenever the planner judges them too small for an
    // automatic index. A hand without roster rows keeps its row with zero
    // counts. The group holds one row per hand, so its columns are constant
    // within each hand's group.
    scope.sql += ", roster AS (SELECT g.*, COUNT(hr.hand_row_id) AS roster_count, COUNT(pf.hand_row_id) AS projected, "
                 "SUM(CASE WHEN hr.hand_row_id IS NULL OR " + confirmed + " THEN 0 ELSE 1 END) AS unconfirmed, "
                 "SUM(CASE WHEN pf.data IS NOT NULL AND json_valid(pf.data) AND "
                 "json_type(pf.data,'$.participated')='false' AND " + proof + " THEN 1 ELSE 0 END) AS inactive, "
                 "SUM(CASE WHEN hr.hand_row_id IS NULL OR EXISTS (SELECT 1 FROM decision_facts fd WHERE "
                 "fd.hand_row_id=hr.hand_row_id AND fd.player=hr.player AND fd.kind='fold') THEN 0 ELSE 1 END) AS "
                 "survivors FROM (SELECT gr.*, EXISTS (SELECT 1 FROM decision_facts od WHERE "
                 "od.hand_row_id=gr.hand_row_id AND od.player=gr.player AND od.kind='fold') AS own_folded FROM "
                 "grouped_rows gr) g LEFT JOIN hand_rosters hr ON hr.hand_row_id=g.hand_row_id LEFT JOIN "
                 "participant_facts pf ON pf.hand_row_id=hr.hand_row_id AND pf.player=hr.player GROUP BY g.hand_row_id)";
    // Each roster member must have a participant row, and their number must equal the summary's
    // player_count. Without a summary row player_count is NULL, the condition is not true, and the
    // branches that need it are passed over.
    const std::string complete_roster =
        "ro.roster_count>1 AND ro.roster_count=ro.projected AND ro.roster_count=hs.player_count";
    // Branches are tried in order. A show combined with an own fold is contradictory, so unknown;
    // an own fold alone is non_showdown. Six members with four folds and one proven sit-out give
    // survivors 2, unconfirmed 1, inactive 1: 1-1=0 and 2-1=1, so one player was left and the hand
    // is non_showdown. Six confirmed members with four folds and a show give 2-0>1, a showdown.
    // Subtracting the unconfirmed there means at least two survivors are known to have taken part.
    scope.sql += ", classified AS (SELECT ro.*, CASE WHEN ro.showdown=1 AND ro.own_folded THEN 'unknown' "
                 "WHEN ro.own_folded THEN 'non_showdown' WHEN " + complete_roster +
                 " AND ro.unconfirmed-ro.inactive=0 AND ro.survivors-ro.inactive=1 THEN 'non_showdown' "
                 "WHEN ro.showdown=1 AND " + complete_roster + " AND ro.survivors-ro.unconfirmed>1 THEN 'showdown' "
                 "ELSE 'unknown' END AS outcome FROM roster ro "
                 "LEFT JOIN hand_summaries hs ON hs.hand_row_id=ro.hand_row_id)";
    return scope;
}

// Whether the inventory can be read from the money sums: they stand for the
// selection's rows, and every complete hand is a current cash hand, so the
// game kind the sums lack is "cash" for each of their groups. Any other hand
// sends the inventory to the rows.
bool summed_inventory(core::Connection& db, const query_filters::QueryFilters& filters,
                      const std::function<void()>& check) {
    // The cheaper tests come first; a failure here sends the caller to the rows before the scan
    // over hands below is started.
    if (!results::detail::summable(filters) || !account_money::current(db)) return false;
    game_filters::assert_game_filter_storage(db, filters.to_json(), check);
    game_context::assert_schema(db);
    if (check) check();
    // The query answers 1 when no complete hand has a kind other than cash, which includes a
    // database with no complete hands.
    return db.query_int64("SELECT NOT EXISTS (SELECT 1 FROM hands AS h INDEXED BY hands_row_identity LEFT JOIN "
                          "hand_game_context gc ON gc.hand_row_id=h.id WHERE h.status='complete' AND " +
                          game_context::kind_sql("gc", "h.digest") + "<>'cash')") == 1;
}

// The token's head: the filter record and the group selector.
std::unique_ptr<core::Sha256> start_token(const query_filters::QueryFilters& filters, const json& group) {
    // With filters and group in the head, equal rows reached through another filter record still
    // give a different token.
    auto digest = std::make_unique<core::Sha256>();
    digest->update(core::json_text(json::array({filters.to_json(), group}), {}));
    return digest;
}

// One selected row of a group in series order.
struct Row {
    int64_t hand_row_id = 0;
    std::string player;
    // Empty when the stored digest is NULL; the token line then carries a bare null.
    std::optional<std::string> digest;
    // Empty when the net is unknown, which is not the same as a net of 0.
    std::optional<int64_t> net;
    // Empty when no integer is stored; the row can still count towards net, but not towards the
    // big-blind figures.
    std::optional<int64_t> big_blind;
    std::string outcome;
    std::string timestamp;
};

// Feeds one row to the token as a line of JSON, for instance [17,"P1",null,-250,100,"showdown"]
// and a newline. Both methods go through here, so a change to the format makes tokens already
// handed out stale. Writing the strings as JSON keeps a quote or comma in a player name from
// blurring the fields. The timestamp takes part only through the order of the lines.
void add_token(core::Sha256& digest, const Row& row) {
    std::string line = "[" + std::to_string(row.hand_row_id) + ",";
    core::append_json_string(line, row.player, {});
    line += ",";
    if (row.digest) {
        core::append_json_string(line, *row.digest, {});
    } else {
        line += "null";
    }
    line += "," + (row.net ? std::to_string(*row.net) : std::string("null")) + "," +
            (row.big_blind ? std::to_string(*row.big_blind) : std::string("null")) + ",";
    core::append_json_string(line, row.outcome, {});
    line += "]\n";
    digest.update(line);
}

// Streams the group's rows in series order through one cursor.
void stream(core::Connection& db, const scope_compiler::CompiledScope& scope, const std::function<void()>& check,
            const std::function<void(const Row&)>& each) {
    // Ordering by timestamp alone would leave hands of the same time in no fixed order;
    // hand_row_id settles ties, so unchanged data gives the same indexes and token on each run.
    results::detail::overflow_guarded([&] {
        auto statement = db.prepare(scope.sql +
                                    " SELECT hand_row_id, player, digest, net, big_blind, outcome, timestamp FROM "
                                    "classified ORDER BY timestamp, hand_row_id");
        results::detail::bind_all(statement, scope.values);
        // One Row is reused for the whole cursor, so a callback must copy what it wants to keep
        // beyond its call.
        Row row;
        while (statement.step()) {
            if (check) check();
            row.hand_row_id = statement.column_int64(0);
            row.player = statement.column_text(1);
            row.digest = statement.column_optional_text(2);
            // The storage type is tested because SQLite silently converts a real or text that is
            // read as an integer. NULL means an unknown net; the check that follows refuses the
            // other types.
            row.net = statement.column_type(3) == core::ColumnType::Integer
                          ? std::optional<int64_t>(statement.column_int64(3))
                          : std::nullopt;
            if (statement.column_type(3) != core::ColumnType::Integer && statement.column_type(3) != core::ColumnType::Null)
                throw AnalyticsError("Results money must use exact integer source units");
            // Unlike net, a big blind of another type does not stop the stream; it is treated as
            // absent.
            row.big_blind = statement.column_type(4) == core::ColumnType::Integer
                                ? std::optional<int64_t>(statement.column_int64(4))
                                : std::nullopt;
            row.outcome = statement.column_text(5);
            row.timestamp = statement.column_text(6);
            each(row);
        }
    });
}

// Signed overflow is undefined in C++, so the compiler builtin detects it and the request fails
// instead of showing a wrapped total.
int64_t add_exact(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        throw AnalyticsError("Results totals exceed the exact supported integer range");
    return sum;
}

// Running totals of one class (or of every row).
struct Totals {
    int64_t hands = 0;
    int64_t known_net_hands = 0;
    // Stays empty until the first known net, so that no known result can be told from a result of
    // 0.
    std::optional<int64_t> net;
    // Rows with a known net and a positive big blind; the divisor of the per-100 rate.
    int64_t bb_samples = 0;
    std::optional<double> bb_net;

    // Counts the row, then stops at the first thing it lacks, so bb_samples cannot exceed
    // known_net_hands, nor that exceed hands. A net of -250 at a big blind of 100 adds -2.5 to
    // bb_net; with a big blind of 0 it is added to net alone.
    void add(const Row& row) {
        ++hands;
        if (!row.net) return;
        ++known_net_hands;
        net = add_exact(net.value_or(0), *row.net);
        if (row.big_blind && *row.big_blind > 0) {
            ++bb_samples;
            bb_net = bb_net.value_or(0.0) + static_cast<double>(*row.net) / static_cast<double>(*row.big_blind);
        }
    }
};

json optional_json(const std::optional<int64_t>& value) { return value ? json(*value) : json(); }
json optional_json(const std::optional<double>& value) { return value ? json(*value) : json(); }

// A class's nets are 0 before its first hand, then null until a known value.
json class_net(const Totals& totals) { return totals.hands == 0 ? json(0) : optional_json(totals.net); }
// The 0.0 keeps the value of an empty class a real, like the sums it stands beside.
json class_bb_net(const Totals& totals) { return totals.hands == 0 ? json(0.0) : optional_json(totals.bb_net); }

// A name outside the list falls into the last class, so each row lands in exactly one class and
// the class counts add up to the hands.
std::size_t class_index(const std::string& outcome) {
    for (std::size_t i = 0; i < CLASSES; ++i)
        if (outcome == CLASS_NAMES[i]) return i;
    return CLASSES - 1;
}

// Big blinds won per 100 sampled hands: 12.5 over 250 samples gives 5.0. Without samples the rate
// is null, which also avoids dividing by zero.
json unrounded_rate(const json& bb_net, const json& bb_samples) {
    if (!bb_samples.is_number_integer() || bb_samples.get<int64_t>() == 0 || bb_net.is_null()) return nullptr;
    return bb_net.get<double>() / static_cast<double>(bb_samples.get<int64_t>()) * 100.0;
}

// Null bounds mean no value has been seen yet, so the first value becomes both low and high. An
// empty value leaves the bounds alone.
template <class T>
void widen(json& low, json& high, const std::optional<T>& value) {
    if (!value) return;
    if (low.is_null() || *value < low.get<T>()) low = *value;
    if (high.is_null() || *value > high.get<T>()) high = *value;
}

}  // namespace

// Holds the connection by pointer, so the connection must outlive this object.
ResultsSeries::ResultsSeries(core::Connection& db, std::function<void()> check) : db_(&db), check_(std::move(check)) {}

// Accepts a selector as an object or as its JSON text and returns the object form, or throws.
// Saved comparisons and incoming requests both pass through here, so the two accept the same
// selectors.
json ResultsSeries::group(const json& value) {
    json parsed = value;
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        // The size is tested before parsing, so oversized text costs no parse.
        if (text.size() > results::MAX_GROUP_BYTES) throw AnalyticsError("Profit series group is too large");
        try {
            parsed = core::parse_strict_json(text);
        } catch (const std::exception&) {
            throw AnalyticsError("Choose an exact profit series group");
        }
    }
    std::set<std::string> expected{"schema_version", "game_kind"}, keys;
    for (const auto field : IDENTITY) expected.emplace(field);
    if (parsed.is_object())
        for (const auto& [key, item] : parsed.items()) keys.insert(key);
    const json kind = parsed.is_object() ? parsed.value("game_kind", json()) : json();
    // Comparing the key sets first is what allows the reads after it: the conditions
    // short-circuit, so schema_version is known to exist when it is examined. A value that is not
    // an object has no keys and fails at once.
    if (keys != expected || !parsed["schema_version"].is_number_integer() || parsed["schema_version"] != 1 ||
        (kind != "cash" && kind != "tournament" && kind != "unknown"))
        throw AnalyticsError("Choose an exact profit series group");
    // Wraps the identity fields in a position selector so that group_selector can check them. Its
    // result is dropped; only a throw matters.
    json position{{"schema_version", 1}, {"by", "position"}, {"position", "UNKNOWN"}};
    for (const auto field : IDENTITY) position[std::string(field)] = parsed[std::string(field)];
    results::detail::group_selector(position, "position");
    // An object skipped the length test above, so the limit is applied to its text here.
    if (core::json_text(parsed, {}).size() > results::MAX_GROUP_BYTES)
        throw AnalyticsError("Profit series group is too large");
    return parsed;
}

// Works in two passes: first one page of the account inventory, then the graph of a single group.
// If no group can be chosen, the answer keeps its full shape, with group, summary and token null
// and no points.
json ResultsSeries::report(const json& params) const {
    check();
    const Params parsed = read_params(params, false);
    // Chooses between two sources that must produce the same inventory columns, since the paging
    // query below reads either one by name.
    const bool summed = summed_inventory(*db_, parsed.filters, check_);
    const auto inventory_scope =
        summed ? results::detail::summed_rows(parsed.filters) : series_scope(*db_, parsed.filters, nullptr, check_);
    std::string sql = inventory_scope.sql;
    if (summed) {
        // Each sum row adds `hands` rows of one big blind, every net known;
        // won and invested are left out, as the rows' road sums neither.
        sql += std::string(", inventory AS (SELECT ") + results::detail::IDENTITY_COLUMNS +
               ", 'cash' AS game_kind, SUM(hands) AS hands, SUM(hands) AS known_net_hands, SUM(net) AS net, "
               "SUM(CASE WHEN big_blind>0 THEN hands ELSE 0 END) AS bb_samples, SUM(CASE WHEN big_blind>0 THEN "
               "CAST(net AS REAL)/big_blind END) AS bb_net, row_number() OVER (ORDER BY " +
               results::detail::IDENTITY_COLUMNS + ") AS ordinal FROM summed_rows GROUP BY " +
               results::detail::IDENTITY_COLUMNS + ")";
    } else {
        sql += std::string(", inventory AS (SELECT ") + GROUP_FIELDS +
               ", COUNT(*) AS hands, COUNT(net) AS known_net_hands, SUM(net) AS net, SUM(CASE WHEN net IS NOT NULL "
               "AND big_blind>0 THEN 1 ELSE 0 END) AS bb_samples, SUM(CASE WHEN net IS NOT NULL AND big_blind>0 "
               "THEN CAST(net AS REAL)/big_blind END) AS bb_net, row_number() OVER (ORDER BY " + GROUP_FIELDS +
               ") AS ordinal FROM series_rows GROUP BY " + GROUP_FIELDS + ")";
    }
    // The total travels as a row with ordinal 0, so total and page come from one statement and
    // cannot disagree. ORDER BY 1 puts it first, and it is present even when the page is empty.
    sql += " SELECT 0 AS ordinal, json_object('total',(SELECT COUNT(*) FROM inventory)) UNION ALL SELECT ordinal, "
           "json_object('room',room,'player',player,'family',family,'variant',variant,'ruleset_id',ruleset_id,"
           "'currency',currency,'unit_scale',unit_scale,'betting',betting,'game_kind',game_kind,'hands',hands,"
           "'known_net_hands',known_net_hands,'net',net,'bb_samples',bb_samples,'bb_net',bb_net) FROM inventory "
           "WHERE ordinal>? AND ordinal<=? ORDER BY 1";
    auto values = inventory_scope.values;
    values.emplace_back(parsed.group_offset);
    // The window is exclusive below and inclusive above: offset 100 with limit 100 yields ordinals
    // 101 to 200. A huge offset is cut to MAX_SAFE instead of being added past it.
    values.emplace_back(parsed.group_offset > MAX_SAFE - parsed.group_limit ? MAX_SAFE
                                                                             : parsed.group_offset + parsed.group_limit);
    const auto read = results::detail::rows(*db_, sql, values, check_);
    const int64_t groups_total = read.at(0)["total"];
    json groups = json::array();
    for (std::size_t i = 1; i < read.size(); ++i) {
        json row = read[i];
        // SQLite's SUM returns an integer only if each non-null input was one, so a real total
        // reveals a source amount that was not an exact integer.
        if (!row["net"].is_null() && !row["net"].is_number_integer())
            throw AnalyticsError("Results money must use exact integer source units");
        // Keeps bb_net a real even when its value was read back as an integer.
        if (row["bb_net"].is_number_integer()) row["bb_net"] = row["bb_net"].get<double>();
        row["bb_per_100"] = unrounded_rate(row["bb_net"], row["bb_samples"]);
        // The selector goes through group, so what is listed can be sent back unchanged as the
        // group parameter.
        json selector{{"schema_version", 1}, {"game_kind", row["game_kind"]}};
        for (const auto field : IDENTITY) selector[std::string(field)] = row[std::string(field)];
        row["group"] = group(selector);
        groups.push_back(std::move(row));
    }

    // groups_truncated tells that the page is not the whole inventory: 3 accounts listed from
    // offset 0 of 3 give false, while a page with an offset above 0 gives true.
    json out{{"schema_version", 1},
             {"series_version", 1},
             {"filters", parsed.filters.to_json()},
             {"perspective", parsed.filters.player.empty() ? "recorded_hero" : "selected_player"},
             {"groups", groups},
             {"groups_total", groups_total},
             {"group_limit", parsed.group_limit},
             {"group_offset", parsed.group_offset},
             {"groups_truncated", parsed.group_offset > 0 || groups_total > static_cast<int64_t>(groups.size())},
             {"group", nullptr},
             {"points", json::array()},
             {"summary", nullptr},
             {"point_limit", parsed.points},
             {"sampling", "full_selection_bucket_endpoints"},
             {"selection_token", nullptr},
             {"outcome_basis", OUTCOME_BASIS}};
    // An explicit group wins even if it is not on this page; otherwise the first listed account is
    // drawn.
    const json chosen = !parsed.group.is_null() ? parsed.group : (groups.empty() ? json() : groups[0]["group"]);
    if (chosen.is_null()) {
        results::safe(out);
        check();
        return out;
    }

    const auto scope = series_scope(*db_, parsed.filters, chosen, check_);
    std::optional<int64_t> expected;
    for (const auto& listed : groups)
        if (listed["group"] == chosen) expected = listed["hands"].get<int64_t>();
    // The number of rows is needed before the stream starts, to size the buckets. A group on the
    // page has it in its hands count; another one is counted separately, from grouped_rows, which
    // spares the roster work.
    if (!expected) {
        check();
        auto count = db_->prepare(scope.sql + " SELECT COUNT(*) FROM grouped_rows");
        results::detail::bind_all(count, scope.values);
        expected = count.step() ? count.column_int64(0) : 0;
        check();
    }

    auto token = start_token(parsed.filters, chosen);
    Totals overall;
    std::array<Totals, CLASSES> classes;
    json points = json::array();
    json point;
    // -1 matches no bucket, so the first row opens a point.
    int64_t index = 0, bucket = -1;
    // Writes the running totals into a point; called after each row, it overwrites the values of
    // the row before.
    const auto cumulative = [&](json& target) {
        target["known_net_hands"] = overall.known_net_hands;
        target["net"] = optional_json(overall.net);
        target["bb_samples"] = overall.bb_samples;
        target["bb_net"] = optional_json(overall.bb_net);
        for (std::size_t i = 0; i < CLASSES; ++i) {
            target[std::string(CLASS_NAMES[i]) + "_net"] = class_net(classes[i]);
            target[std::string(CLASS_NAMES[i]) + "_bb_net"] = class_bb_net(classes[i]);
        }
    };
    stream(*db_, scope, check_, [&](const Row& row) {
        add_token(*token, row);
        // Stops when more rows arrive than were counted. This comes before the division below, so
        // an expected count of 0 is not divided by.
        if (++index > *expected) throw AnalyticsError(CHANGED_WHILE_DRAWN);
        overall.add(row);
        classes[class_index(row.outcome)].add(row);
        // Spreads the rows evenly over at most parsed.points buckets: 10 rows over 4 points give
        // buckets of 3, 2, 3 and 2. With no more rows than points, each row gets its own. The
        // product is taken in 128 bits so that it cannot overflow.
        const int64_t this_bucket =
            static_cast<int64_t>(static_cast<__int128>(index - 1) * parsed.points / *expected);
        // A new bucket closes the pending point and opens the next one right after the previous
        // hand_index, which gives the unbroken stretches that validate_points demands.
        if (this_bucket != bucket) {
            if (!point.is_null()) points.push_back(std::move(point));
            point = json{{"from_index", index}, {"min_net", nullptr}, {"max_net", nullptr},
                         {"min_bb_net", nullptr}, {"max_bb_net", nullptr}};
            bucket = this_bucket;
        }
        point["hand_index"] = index;
        point["hand_row_id"] = row.hand_row_id;
        point["timestamp"] = row.timestamp;
        cumulative(point);
        // Extrema follow the running total, not single hands. Totals of 100, -50 and 20 within a
        // bucket leave the endpoint 20, a low of -50 and a high of 100, so a swing between sampled
        // points stays visible.
        widen(point["min_net"], point["max_net"], overall.net);
        widen(point["min_bb_net"], point["max_bb_net"], overall.bb_net);
    });
    // Fewer rows than counted means the buckets were sized for another selection; the graph is
    // refused rather than drawn short.
    if (index != *expected) throw AnalyticsError(CHANGED_WHILE_DRAWN);
    // The last bucket has no successor to push it.
    if (!point.is_null()) points.push_back(std::move(point));

    // Built from the same accumulators as the final point, so the two agree exactly, as a saved
    // comparison requires.
    json summary{{"hands", overall.hands},
                 {"known_net_hands", overall.known_net_hands},
                 {"net", optional_json(overall.net)},
                 {"bb_samples", overall.bb_samples},
                 {"bb_net", optional_json(overall.bb_net)}};
    summary["bb_per_100"] = unrounded_rate(summary["bb_net"], summary["bb_samples"]);
    for (std::size_t i = 0; i < CLASSES; ++i) {
        const std::string name = CLASS_NAMES[i];
        summary[name + "_hands"] = classes[i].hands;
        summary[name + "_known_net_hands"] = classes[i].known_net_hands;
        summary[name + "_net"] = class_net(classes[i]);
        summary[name + "_bb_samples"] = classes[i].bb_samples;
        summary[name + "_bb_net"] = class_bb_net(classes[i]);
    }
    out["group"] = chosen;
    out["points"] = std::move(points);
    out["summary"] = std::move(summary);
    // Taken after the last row; a later hand request must arrive at the same digest.
    out["selection_token"] = token->finish_hex();
    results::safe(out);
    check();
    return out;
}

// Reads the complete group again, not just the requested stretch, because the token covers each of
// its rows. Details are then loaded for one page of matches.
json ResultsSeries::hands(const json& params) const {
    check();
    const Params parsed = read_params(params, true);
    const auto scope = series_scope(*db_, parsed.filters, parsed.group, check_);
    auto token = start_token(parsed.filters, parsed.group);
    int64_t index = 0, total = 0;
    std::vector<int64_t> collected;
    stream(*db_, scope, check_, [&](const Row& row) {
        add_token(*token, row);
        ++index;
        // These exits come after the row was hashed and counted; leaving earlier would change the
        // token or shift the indexes.
        if (index < parsed.from_index || index > parsed.through_index) return;
        if (parsed.outcome != "all" && row.outcome != parsed.outcome) return;
        // total holds the matches passed so far, so offset 30 and limit 30 collect the 31st to the
        // 60th. Counting goes on after the page is full, to give the total of the stretch.
        if (total >= parsed.offset && total - parsed.offset < parsed.limit) collected.push_back(row.hand_row_id);
        ++total;
    });
    // Compared before any hand detail is loaded, so a stale graph gets no hands.
    if (token->finish_hex() != parsed.token)
        throw AnalyticsError(
            "Results changed since this graph was captured. Refresh profit analysis before opening its hands.");

    json ids = json::array(), hands = json::array();
    // An empty page needs no query and returns empty lists.
    if (!collected.empty()) {
        check();
        json wanted = json::array();
        for (const int64_t id : collected) wanted.push_back(id);
        auto statement = db_->prepare(queries::row_sql(true) +
                                      "WHERE h.id IN (SELECT value FROM json_each(?)) ORDER BY h.timestamp, h.id");
        // The player fills the placeholder inside row_sql, which comes first in the text. The ids
        // travel as one JSON array, so the statement is the same for any page size.
        statement.bind(1, parsed.group["player"].get<std::string>());
        statement.bind(2, wanted.dump());
        while (statement.step()) {
            json row = queries::row_view(statement);
            ids.push_back(row["id"]);
            hands.push_back(std::move(row));
            check();
        }
        // Both queries order by timestamp and then id, so the lists must match element by element.
        // A hand that vanished or changed places in between makes them differ.
        if (ids != wanted) throw AnalyticsError("Results changed while this sample was prepared. Refresh profit analysis.");
    }
    json out{{"schema_version", 1},
             {"series_version", 1},
             {"filters", parsed.filters.to_json()},
             {"group", parsed.group},
             {"outcome", parsed.outcome},
             {"selection_token", parsed.token},
             {"from_index", parsed.from_index},
             {"through_index", parsed.through_index},
             {"limit", parsed.limit},
             {"offset", parsed.offset},
             {"total", total},
             {"ids", ids},
             {"hands", hands}};
    // out is moved in and replaced by what comes back, so the numeric guard below sees the
    // decorated result.
    out = hand_review::decorate_result(*db_, std::move(out), params, parsed.group["player"].get<std::string>(), check_);
    results::safe(out);
    check();
    return out;
}

}  // namespace qm::result_series
