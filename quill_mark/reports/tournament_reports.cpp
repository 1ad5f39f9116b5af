/*
 * Answers read-only questions about one player's tournaments by setting two sources side by side:
 * hands observed in the database and results entered in the journal. A request is parsed and
 * bounded first, then SQL rows are folded into maps keyed by tournament, and the maps are turned
 * into JSON with paging fields. Chip results come from the hands and money from the journal's
 * stored finances, and the two are not added together. Sums are checked for 64-bit overflow while
 * they grow. The constructor must accept both schemas before a report can run, and it fixes
 * whether the queries name their indexes.
 */
#include "quill_mark/reports/tournament_reports.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/time.hpp"
#include "quill_mark/storage/game_context.hpp"
#include "quill_mark/statistics/queries.hpp"
#include "quill_mark/reports/tournament_journal.hpp"

namespace qm::tournament_reports {

using core::ValueError;
using nlohmann::json;
namespace journal = tournament_journal;

namespace {

constexpr int64_t SAFE_MAX = journal::SAFE_MAX;
// Caps the chip groups and the money groups written to an answer. The matching total field still
// gives the full number of groups, so a reader can tell how many were cut.
constexpr size_t MAX_GROUPS = 200;
// Raised where a sum leaves 64 bits, in C++ or inside SQLite. A sum that fits 64 bits but passes
// SAFE_MAX is caught later by walk_exact, which has its own wording.
constexpr const char* INTEGER_RANGE = "Tournament totals exceed the exact integer range";

// The observed tournament hands of one account, as a fragment over hands h,
// hand_game_context c and (with the net) participant_facts pf; binds room
// ?1 and player ?2. With the read indexes present the hands are read from
// their narrow entries (the planner would otherwise seek each wide row).
std::string observed_from(bool with_net, bool indexed, bool whole_account = false) {
    // One tournament is found through the layout's own (kind, tournament)
    // index; the whole account walks the narrow current-context entries.
    std::string sql = std::string("FROM hand_game_context c ") +
                      (indexed && whole_account ? "INDEXED BY hand_game_context_current " : "") + "JOIN hands h " +
                      (indexed ? "INDEXED BY hands_context_scope " : "") + "ON h.id=c.hand_row_id ";
    // The left join keeps hands that have no fact row for the player. They still count in COUNT(*)
    // while COUNT(pf.net) passes over them, which is how known_net_hands can be lower than hands.
    if (with_net) {
        sql += std::string("LEFT JOIN participant_facts pf ") + (indexed ? "INDEXED BY participant_net " : "") +
               "ON pf.hand_row_id=h.id AND pf.player=?2 ";
    }
    // A context row counts only while its digest equals the hand's present digest, so a context
    // written for an earlier form of the hand drops out. The roster is tested with EXISTS rather
    // than joined, so a roster match cannot multiply a hand and inflate the counts and sums.
    return sql +
           "WHERE c.game_kind='tournament' AND c.context_version=1 AND c.issue IS NULL AND "
           "c.canonical_digest=h.digest AND h.room=?1 AND (h.hero=?2 OR EXISTS (SELECT 1 FROM hand_rosters r WHERE "
           "r.hand_row_id=h.id AND r.player=?2)) ";
}

// SQLite refuses to prepare a statement whose INDEXED BY names a missing index, so the hints may
// be used only when all three exist. With two of the three present this returns false and the
// planner chooses freely.
bool read_indexes_present(core::Connection& db) {
    return db.query_int64("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name IN "
                          "('hand_game_context_current','hands_context_scope','participant_net')")
               .value_or(0) == 3;
}

// The parsed form shared by the four reports. A field that the report does not accept keeps its
// default, since parse_request rejects the unknown key before reading it.
struct Request {
    std::string room, tournament_id, player, q;
    std::optional<std::string> date_from, date_before;
    bool archived = false;
    std::string status = "all";
    int64_t limit = 50, offset = 0;
};

// Accepts a JSON integer or a string of decimal digits, so 50 and "50" give the same result, while
// 50.0, "+5" and null are refused. With a maximum of 100, a limit of 0 fails the first test and
// 101 fails the second, each with its own message.
int64_t paging_value(const json& value, const char* field, int64_t minimum, int64_t maximum) {
    std::optional<int64_t> number;
    if (value.is_number_integer()) {
        // Unsigned values are compared before the conversion because a number above the int64
        // range would otherwise wrap, perhaps to a negative one. A refused value leaves the
        // optional empty and falls to the common error below.
        if (!value.is_number_unsigned() || value.get<uint64_t>() <= static_cast<uint64_t>(SAFE_MAX)) {
            number = value.get<int64_t>();
        }
    } else if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        // Sixteen digits hold at most 9999999999999999, which fits in 64 bits, so stoll cannot
        // overflow here. Values between SAFE_MAX and that figure are turned away by the range test
        // that follows.
        if (!text.empty() && text.size() <= 16 &&
            std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            number = std::stoll(text);
        }
    }
    if (!number || *number < minimum || *number > SAFE_MAX) {
        throw ValueError(std::string(field) + " must be an exact bounded integer");
    }
    if (*number > maximum) throw ValueError(std::string(field) + " exceeds its bound");
    return *number;
}

// A missing field, null and the empty string all mean no bound. Anything else must normalise to a
// UTC time, and the normalised text is what the list echoes back in its filters.
std::optional<std::string> date_field(const json& params, const char* field) {
    const auto it = params.find(field);
    if (it == params.end() || it->is_null() || *it == "") return std::nullopt;
    auto normalized = journal::normalize_utc(*it);
    if (!normalized) throw ValueError(std::string(field) + " must be UTC or null");
    return normalized;
}

// Dereferences the parse result without a test, so the text must already be a valid time: a
// normalised request date, a stored start or a time formatted by SQLite in observe. Instants are
// compared rather than texts because the fraction may be present in one text and absent in
// another.
core::UtcMicros instant(const std::string& text) { return core::parse_iso_datetime(text)->instant(); }

// Checks a request against the fields its report accepts, then fills in the defaults. Null
// parameters count as an empty object, which passes only if the report has no required fields.
// max_limit is the report's own page bound, but the default limit of 50 applies to all of them.
Request parse_request(const json& raw, std::initializer_list<const char*> required,
                      std::initializer_list<const char*> optional, int64_t max_limit) {
    const json params = raw.is_null() ? json::object() : raw;
    if (!params.is_object()) throw ValueError("Unknown tournament request fields");
    // These four keys are accepted for all reports. The two expected_ keys are let through here
    // but not read, so they have no effect on the answer.
    std::set<std::string, std::less<>> allowed{"limit", "offset", "expected_dataset", "expected_database_epoch"};
    allowed.insert(required.begin(), required.end());
    allowed.insert(optional.begin(), optional.end());
    for (const auto& item : params.items())
        if (!allowed.count(item.key())) throw ValueError("Unknown tournament request fields");
    Request out;
    for (const char* field : required) {
        // A missing required field reaches identity_text as null, so the error for it comes from
        // the same rule that judges a present value and carries the field's name.
        const std::string value = journal::identity_text(params.value(field, json()), field);
        if (std::string_view(field) == "room") out.room = value;
        if (std::string_view(field) == "tournament_id") out.tournament_id = value;
        if (std::string_view(field) == "player") out.player = value;
    }
    if (const auto q = params.find("q"); q != params.end()) out.q = journal::free_text(*q, "q", 200);
    out.date_from = date_field(params, "date_from");
    out.date_before = date_field(params, "date_before");
    if (const auto it = params.find("archived"); it != params.end()) {
        if (it->is_boolean()) {
            // Takes a real boolean or one of four exact strings. The number 1 is refused, because
            // a JSON number does not compare equal to the string "1", and so is null.
            out.archived = it->get<bool>();
        } else if (*it == "true" || *it == "1" || *it == "false" || *it == "0") {
            out.archived = *it == "true" || *it == "1";
        } else {
            throw ValueError("archived must be boolean");
        }
    }
    if (const auto it = params.find("status"); it != params.end()) {
        if (!(*it == "all" || *it == "complete" || *it == "pending" || *it == "invalid")) {
            throw ValueError("Unknown hand status");
        }
        out.status = it->get<std::string>();
    }
    // Equal dates pass this test. Since the start is inclusive and the end exclusive in the list,
    // such a range is valid but selects nothing.
    if (out.date_from && out.date_before && instant(*out.date_from) > instant(*out.date_before)) {
        throw ValueError("Start date follows end date");
    }
    if (const auto it = params.find("limit"); it != params.end()) out.limit = paging_value(*it, "limit", 1, max_limit);
    if (const auto it = params.find("offset"); it != params.end()) {
        out.offset = paging_value(*it, "offset", 0, SAFE_MAX);
    }
    return out;
}

// Here truncated means that the page is not the whole answer, not that more rows follow. With
// total 12, limit 5 and offset 10 the last page shows 2 rows and is still marked true; with total
// 5, offset 0 and 5 rows shown it is false.
void paging(json& result, const Request& request, int64_t total, size_t shown) {
    result["total"] = total;
    result["limit"] = request.limit;
    result["offset"] = request.offset;
    result["truncated"] = request.offset > 0 || total > static_cast<int64_t>(shown);
}

// Every number of a finished answer within the exact range.
void walk_exact(const json& value) {
    // The unsigned test must come first, because the JSON library also reports unsigned numbers as
    // integers, and reading a very large one as int64_t would wrap before the comparison.
    if (value.is_number_unsigned()) {
        if (value.get<uint64_t>() > static_cast<uint64_t>(SAFE_MAX)) {
            throw ValueError("Tournament totals exceed the exact supported range");
        }
    } else if (value.is_number_integer()) {
        const int64_t n = value.get<int64_t>();
        if (n > SAFE_MAX || n < -SAFE_MAX) throw ValueError("Tournament totals exceed the exact supported range");
    } else if (value.is_number_float()) {
        if (!std::isfinite(value.get<double>())) throw ValueError("Tournament result is not finite");
    } else if (value.is_structured()) {
        for (const auto& item : value) walk_exact(item);
    }
}

int64_t checked_add(int64_t a, int64_t b) {
    int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) throw ValueError(INTEGER_RANGE);
    return out;
}

// Runs a statement's rows, mapping SQLite's sum overflow to the report's
// message.
template <class Row>
void each_row(core::Statement& statement, const std::function<void()>& check, Row&& row) {
    // The check runs before the first step, on each row and once after the last, so a callback
    // that throws can stop a long read between rows. Exceptions from the check or the row handler
    // pass through unless they are SqliteError with the overflow text.
    check();
    try {
        while (statement.step()) {
            check();
            row(statement);
        }
    } catch (const core::SqliteError& error) {
        if (std::string_view(error.what()).find("integer overflow") != std::string_view::npos) {
            throw ValueError(INTEGER_RANGE);
        }
        throw;
    }
    check();
}

// Keeps NULL and integers as they are stored instead of turning them into text, so that audit_row
// can judge the stored type of a value. Other column types are read as text.
json optional_column(core::Statement& row, int index) {
    if (row.column_is_null(index)) return nullptr;
    if (row.column_type(index) == core::ColumnType::Integer) return row.column_int64(index);
    return row.column_text(index);
}

using ChipKey = std::tuple<std::string, std::string, std::string, std::string, int64_t>;
// net stays empty until some hand has a known result, so an unknown net is reported as null and is
// not confused with a result of exactly 0.
struct ChipGroup {
    int64_t hands = 0, known_net_hands = 0;
    std::optional<int64_t> net;
};

// What the hands show of one tournament.
struct Observed {
    // all includes hands of any status, so it can exceed the sum of the other three if a status
    // outside them is stored. The day numbers serve for comparison and the texts for output; each
    // pair is set together and must stay in step.
    int64_t all = 0, complete = 0, pending = 0, invalid = 0;
    std::optional<double> first_day, last_day;
    std::string first_at, last_at;
    std::map<ChipKey, ChipGroup> chips;

    json counts() const { return {{"all", all}, {"complete", complete}, {"pending", pending}, {"invalid", invalid}}; }
    // Writes groups in key order, so the same hands give the same output and the cut falls at the
    // same place. With 230 groups the first 200 are written, the total says 230 and truncated is
    // true.
    void chip_groups(json& into) const {
        json groups = json::array();
        for (const auto& [key, group] : chips) {
            if (groups.size() >= MAX_GROUPS) break;
            groups.push_back({{"family", std::get<0>(key)},
                              {"variant", std::get<1>(key)},
                              {"ruleset_id", std::get<2>(key)},
                              {"currency", std::get<3>(key)},
                              {"unit_scale", std::get<4>(key)},
                              {"hands", group.hands},
                              {"known_net_hands", group.known_net_hands},
                              {"net", group.net ? json(*group.net) : json(nullptr)}});
        }
        into["chip_groups"] = std::move(groups);
        into["chip_groups_total"] = chips.size();
        into["chip_groups_truncated"] = chips.size() > MAX_GROUPS;
    }
};

// The observed hands of the account grouped by tournament; with a
// tournament id only that tournament's.
std::map<std::string, Observed> observe(core::Connection& db, const std::function<void()>& check, bool indexed,
                                        const std::string& room, const std::string& player,
                                        const std::optional<std::string>& tournament_id) {
    // SQL groups by status and chip unit, so one tournament may arrive as several rows and the
    // callback merges them. For example, 3 complete hands of which 2 have nets totalling 1200,
    // plus 1 pending hand, become all 4, complete 3, pending 1 and a chip group with hands 3,
    // known_net_hands 2 and net 1200.
    auto statement = db.prepare(
        std::string("SELECT c.tournament_id, h.family, h.variant, h.ruleset_id, h.currency, h.unit_scale, h.status, "
                    "COUNT(*), COUNT(pf.net), SUM(pf.net), MIN(julianday(h.timestamp)), MAX(julianday(h.timestamp)), "
                    "strftime('%Y-%m-%dT%H:%M:%fZ', MIN(julianday(h.timestamp))), "
                    "strftime('%Y-%m-%dT%H:%M:%fZ', MAX(julianday(h.timestamp))) ") +
        observed_from(true, indexed, !tournament_id) + (tournament_id ? "AND c.tournament_id=?3 " : "") +
        "GROUP BY c.tournament_id, h.family, h.variant, h.ruleset_id, h.currency, h.unit_scale, h.status");
    statement.bind(1, room).bind(2, player);
    if (tournament_id) statement.bind(3, *tournament_id);
    std::map<std::string, Observed> out;
    each_row(statement, check, [&](core::Statement& row) {
        Observed& seen = out[row.column_text(0)];
        const std::string status = row.column_text(6);
        const int64_t hands = row.column_int64(7);
        seen.all = checked_add(seen.all, hands);
        if (status == "complete") seen.complete = checked_add(seen.complete, hands);
        if (status == "pending") seen.pending = checked_add(seen.pending, hands);
        if (status == "invalid") seen.invalid = checked_add(seen.invalid, hands);
        // julianday gives NULL for a timestamp it cannot read, and MIN and MAX skip NULLs. A group
        // without a readable time still adds to the counts but leaves the first and last times
        // alone.
        if (!row.column_is_null(10)) {
            const double first = row.column_double(10), last = row.column_double(11);
            if (!seen.first_day || first < *seen.first_day) {
                seen.first_day = first;
                seen.first_at = row.column_text(12);
            }
            if (!seen.last_day || last > *seen.last_day) {
                seen.last_day = last;
                seen.last_at = row.column_text(13);
            }
        }
        // Hands that are not complete have already been counted and dated above, but they must not
        // reach the chip results.
        if (status != "complete") return;
        const auto text = [&](int i) { return row.column_is_null(i) ? std::string() : row.column_text(i); };
        // NULL texts become empty and a NULL scale becomes 0, so rows that SQL kept apart as NULL
        // and empty can fall into the same key. The sums below therefore add to the group rather
        // than assign.
        ChipGroup& group = seen.chips[{text(1), text(2), text(3), text(4),
                                       row.column_is_null(5) ? 0 : row.column_int64(5)}];
        group.hands = checked_add(group.hands, hands);
        group.known_net_hands = checked_add(group.known_net_hands, row.column_int64(8));
        if (!row.column_is_null(9)) group.net = checked_add(group.net.value_or(0), row.column_int64(9));
    });
    return out;
}

// One current journal row as the list reads it.
struct Saved {
    int64_t version = 0;
    std::string name, status, updated_at;
    bool archived = false;
    std::optional<std::string> started_at;
    json finances;
};

// Reads the copied columns and stored finances directly, without the audit that detail and history
// apply to their rows. The list needs the player's whole set for its summary, not just the rows of
// one page.
std::map<std::string, Saved> saved_records(core::Connection& db, const std::function<void()>& check,
                                           const std::string& room, const std::string& player) {
    auto statement = db.prepare(
        "SELECT tournament_id, version, name, status, archived, started_at, updated_at, financial_projection "
        "FROM tournament_outcomes WHERE room=?1 AND player=?2");
    statement.bind(1, room).bind(2, player);
    std::map<std::string, Saved> out;
    each_row(statement, check, [&](core::Statement& row) {
        Saved saved;
        saved.version = row.column_int64(1);
        saved.name = row.column_text(2);
        saved.status = row.column_text(3);
        saved.archived = row.column_int64(4) != 0;
        saved.started_at = row.column_optional_text(5);
        saved.updated_at = row.column_text(6);
        saved.finances = core::parse_strict_json(row.column_text(7));
        out.emplace(row.column_text(0), std::move(saved));
    });
    return out;
}

// Folds ASCII letters only. Other bytes, including those of UTF-8 letters outside ASCII, must
// match exactly, so an accented capital does not match its small form.
bool contains_folded(const std::string& text, const std::string& q) {
    const auto fold = [](std::string s) {
        for (char& c : s)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return s;
    };
    return fold(text).find(fold(q)) != std::string::npos;
}

// The known sums take in unfinished records, the complete_ fields only complete ones, and the roi_
// fields a still narrower set. They cover different records, so one cannot be derived from
// another.
struct MoneyGroup {
    int64_t costs_known = 0, returns_known = 0, complete_events = 0, roi_costs = 0, roi_returns = 0, roi_events = 0;
    std::optional<int64_t> complete_net;
};

json money_summary(const std::vector<const Saved*>& records) {
    std::map<std::pair<std::string, int64_t>, MoneyGroup> groups;
    for (const Saved* saved : records) {
        const json& finances = saved->finances;
        const bool complete = finances.value("complete", false);
        const json& money = finances.value("money_groups", json::array());
        // A record with money in several currencies or scales is left out of the return on
        // investment, since its returns in one group may stem from costs in another. It still
        // counts in the known sums and, when complete, in complete_net.
        const bool single = money.size() == 1;
        for (const json& g : money) {
            MoneyGroup& group = groups[{g["currency"].get<std::string>(), g["unit_scale"].get<int64_t>()}];
            const int64_t costs = g["costs_known"].get<int64_t>(), returns = g["returns_known"].get<int64_t>();
            group.costs_known = checked_add(group.costs_known, costs);
            group.returns_known = checked_add(group.returns_known, returns);
            if (!complete) continue;
            group.complete_events += 1;
            if (g["net"].is_number_integer()) group.complete_net = checked_add(group.complete_net.value_or(0), g["net"].get<int64_t>());
            if (single) {
                group.roi_costs = checked_add(group.roi_costs, costs);
                group.roi_returns = checked_add(group.roi_returns, returns);
                group.roi_events += 1;
            }
        }
    }
    json out = json::array();
    for (const auto& [key, group] : groups) {
        if (out.size() >= MAX_GROUPS) break;
        json roi = nullptr;
        // The percentage is taken from pooled sums, not averaged over records. Costs of 1000 with
        // returns of 0 and costs of 3000 with returns of 6000 pool to 4000 and 6000, so net 2000
        // gives 50.00, whereas averaging -100 and 100 would give 0. Without costs the ratio has no
        // value and stays null.
        if (group.roi_costs != 0) {
            int64_t net = 0;
            if (__builtin_sub_overflow(group.roi_returns, group.roi_costs, &net)) throw ValueError(INTEGER_RANGE);
            roi = journal::roi_percent(net, group.roi_costs);
        }
        out.push_back({{"currency", key.first},
                       {"unit_scale", key.second},
                       {"costs_known", group.costs_known},
                       {"returns_known", group.returns_known},
                       {"complete_net", group.complete_net ? json(*group.complete_net) : json(nullptr)},
                       {"complete_events", group.complete_events},
                       {"roi_costs", group.roi_costs},
                       {"roi_returns", group.roi_returns},
                       {"roi_events", group.roi_events},
                       {"roi_percent", roi}});
    }
    return {{"money_groups", out}, {"money_groups_total", groups.size()}, {"money_groups_truncated", groups.size() > MAX_GROUPS}};
}

// AuditedRow does not carry the source column, so the view writes the constant. The stored source
// is handed to audit_row before this is called.
json revision_view(const journal::AuditedRow& row) {
    return {{"version", row.version},
            {"record", row.record},
            {"finances", row.finances},
            {"source", "manual"},
            {"updated_at", row.updated_at}};
}

}  // namespace

// Keeps a pointer to the connection, which must outlive this object. An empty check is replaced by
// one that does nothing, so the reports can call it without testing. The indexes are looked up
// once; if one were dropped later, the statements that name it would fail to prepare.
TournamentReports::TournamentReports(core::Connection& db, std::function<void()> check)
    : db_(&db), check_(check ? std::move(check) : std::function<void()>([] {})) {
    journal::assert_schema(db);
    game_context::assert_schema(db);
    indexed_ = read_indexes_present(db);
}

json TournamentReports::accounts(const json& params) const {
    const Request request = parse_request(params, {}, {"q"}, 100);
    // UNION removes duplicates, so an account with both hands and saved outcomes appears once.
    // Accounts known from the journal alone are listed too.
    auto statement = db_->prepare(
        "SELECT room, player FROM (SELECT h.room AS room, h.hero AS player FROM hand_game_context c JOIN hands h ON "
        "h.id=c.hand_row_id WHERE c.game_kind='tournament' AND c.context_version=1 AND c.issue IS NULL AND "
        "c.canonical_digest=h.digest AND h.hero IS NOT NULL AND h.hero<>'' UNION SELECT room, player FROM "
        "tournament_outcomes) ORDER BY room, player");
    json page = json::array();
    int64_t total = 0;
    each_row(statement, check_, [&](core::Statement& row) {
        const std::string room = row.column_text(0), player = row.column_text(1);
        if (!request.q.empty() && !contains_folded(room + " " + player, request.q)) return;
        // Before its increment total is the zero-based position among the matches, which makes it
        // the paging index. With offset 2, limit 2 and 5 matches, positions 2 and 3 are kept, and
        // the loop runs on so that total ends at 5.
        if (total >= request.offset && static_cast<int64_t>(page.size()) < request.limit) {
            page.push_back({{"room", room}, {"player", player}});
        }
        ++total;
    });
    // Covers all hands in the database, whatever q says. The version and digest tests stand in the
    // join condition, so a hand with an outdated context stays in the result and counts as
    // unknown; in a WHERE clause it would vanish. A hand with an issue counts both as unknown and
    // as a metadata issue. COALESCE turns the NULL sums of an empty table into 0.
    auto coverage = db_->prepare(
        "SELECT COUNT(*), "
        "COALESCE(SUM(c.hand_row_id IS NOT NULL AND c.issue IS NULL AND c.game_kind='tournament'),0), "
        "COALESCE(SUM(c.hand_row_id IS NOT NULL AND c.issue IS NULL AND c.game_kind='cash'),0), "
        "COALESCE(SUM(c.hand_row_id IS NULL OR c.issue IS NOT NULL OR c.game_kind='unknown'),0), "
        "COALESCE(SUM(c.hand_row_id IS NOT NULL AND c.issue IS NOT NULL),0) "
        "FROM hands h LEFT JOIN hand_game_context c ON c.hand_row_id=h.id AND c.context_version=1 AND "
        "c.canonical_digest=h.digest");
    json context_coverage;
    each_row(coverage, check_, [&](core::Statement& row) {
        context_coverage = {{"known_tournament_hands", row.column_int64(1)},
                            {"known_cash_hands", row.column_int64(2)},
                            {"unknown_hands", row.column_int64(3)},
                            {"metadata_issue_hands", row.column_int64(4)}};
    });
    walk_exact(context_coverage);
    json result{{"schema_version", 1}, {"accounts", page}, {"context_coverage", context_coverage}};
    paging(result, request, total, page.size());
    return result;
}

json TournamentReports::list(const json& params) const {
    const Request request =
        parse_request(params, {"room", "player"}, {"q", "date_from", "date_before", "archived"}, 100);
    // Candidates hold pointers into these two maps and into the keys of the candidates map below.
    // All three must stay alive and unchanged until the items are built; copying a candidate into
    // selected copies just the pointers.
    const auto observed = observe(*db_, check_, indexed_, request.room, request.player, std::nullopt);
    const auto saved = saved_records(*db_, check_, request.room, request.player);

    struct Candidate {
        const std::string* id;
        const Observed* seen = nullptr;
        const Saved* record = nullptr;
        std::optional<std::string> date;
        std::optional<core::UtcMicros> moment;
        std::string basis = "unknown";
    };
    std::map<std::string, Candidate> candidates;
    for (const auto& [id, seen] : observed) candidates[id].seen = &seen;
    for (const auto& [id, record] : saved) candidates[id].record = &record;
    std::vector<Candidate> selected;
    for (auto& [id, candidate] : candidates) {
        candidate.id = &id;
        // A start entered in the journal wins over the first observed hand, and basis tells the
        // reader which was used. Filtering and sorting both rely on the date chosen here.
        if (candidate.record && candidate.record->started_at) {
            candidate.date = candidate.record->started_at;
            candidate.basis = "declared_start";
        } else if (candidate.seen && candidate.seen->first_day) {
            candidate.date = candidate.seen->first_at;
            candidate.basis = "first_observed_hand";
        }
        if (candidate.date) candidate.moment = instant(*candidate.date);
        // Asking for archived entries adds them to the others rather than showing them alone. A
        // tournament without a saved record cannot be archived and passes.
        if (!request.archived && candidate.record && candidate.record->archived) continue;
        if (!request.q.empty() && !contains_folded(id, request.q) &&
            !(candidate.record && contains_folded(candidate.record->name, request.q))) {
            continue;
        }
        // With either bound set, an undated tournament is dropped. This must come before the two
        // comparisons, which dereference moment.
        if ((request.date_from || request.date_before) && !candidate.moment) continue;
        if (request.date_from && *candidate.moment < instant(*request.date_from)) continue;
        if (request.date_before && !(*candidate.moment < instant(*request.date_before))) continue;
        selected.push_back(candidate);
    }
    // Newest first, undated last, and equal times ordered by id so that pages do not shift between
    // calls on the same data. Comparing presence first keeps the ordering consistent and ensures
    // both moments exist, or neither, at the next line.
    std::stable_sort(selected.begin(), selected.end(), [](const Candidate& a, const Candidate& b) {
        if (a.moment.has_value() != b.moment.has_value()) return a.moment.has_value();
        if (a.moment && *a.moment != *b.moment) return *a.moment > *b.moment;
        return *a.id < *b.id;
    });

    std::vector<const Saved*> records;
    int64_t complete = 0;
    for (const auto& candidate : selected) {
        if (!candidate.record) continue;
        records.push_back(candidate.record);
        complete += candidate.record->finances.value("complete", false) ? 1 : 0;
    }
    // The summary covers the whole filtered selection, not the page, so it stays the same while
    // the reader pages. Tournaments known from hands alone count in tournaments but not in the
    // saved, complete or incomplete outcomes.
    json summary{{"tournaments", selected.size()},
                 {"saved_outcomes", records.size()},
                 {"complete_outcomes", complete},
                 {"incomplete_outcomes", static_cast<int64_t>(records.size()) - complete}};
    summary.update(money_summary(records));
    walk_exact(summary);

    json items = json::array();
    const Observed nothing;
    // Built once and shared by all rows without a record. The placeholder id is harmless because
    // finances come from the entered legs, not from the identity.
    const json empty_finances =
        journal::finances_of_normalized(journal::empty_record(request.room, "-", request.player));
    // The offset may be as large as SAFE_MAX, so it is clamped to the end of the selection before
    // the cast. With 3 selected and offset 10 the loop starts at 3 and gives an empty page, while
    // total still says 3.
    for (size_t i = static_cast<size_t>(std::min<int64_t>(request.offset, static_cast<int64_t>(selected.size())));
         i < selected.size() && static_cast<int64_t>(items.size()) < request.limit; ++i) {
        check_();
        const Candidate& candidate = selected[i];
        const Observed& seen = candidate.seen ? *candidate.seen : nothing;
        const Saved* record = candidate.record;
        json item{{"room", request.room},
                  {"tournament_id", *candidate.id},
                  {"player", request.player},
                  {"name", record ? record->name : ""},
                  {"status", record ? record->status : "unknown"},
                  {"archived", record && record->archived},
                  {"version", record ? record->version : 0},
                  {"updated_at", record ? json(record->updated_at) : json(nullptr)},
                  {"date", candidate.date ? json(*candidate.date) : json(nullptr)},
                  {"date_basis", candidate.basis},
                  {"hand_counts", seen.counts()},
                  {"finances", record ? record->finances : empty_finances}};
        seen.chip_groups(item);
        walk_exact(item);
        items.push_back(std::move(item));
    }
    json result{{"schema_version", 1},
                {"account", {{"room", request.room}, {"player", request.player}}},
                {"filters",
                 {{"q", request.q},
                  {"date_from", request.date_from ? json(*request.date_from) : json(nullptr)},
                  {"date_before", request.date_before ? json(*request.date_before) : json(nullptr)},
                  {"archived", request.archived}}},
                {"tournaments", items},
                {"summary", summary}};
    paging(result, request, static_cast<int64_t>(selected.size()), items.size());
    return result;
}

json TournamentReports::detail(const json& params) const {
    const Request request = parse_request(params, {"room", "tournament_id", "player"}, {"status"}, 500);
    check_();
    // Audits the stored row, so an inconsistent record raises here instead of being shown. Without
    // a row, the empty record stands in with version 0 and null for the source and update time.
    const auto stored = journal::current_row(*db_, request.room, request.tournament_id, request.player);
    const json record =
        stored ? stored->record : journal::empty_record(request.room, request.tournament_id, request.player);
    const auto observed = observe(*db_, check_, indexed_, request.room, request.player, request.tournament_id);
    const Observed nothing;
    // The query is limited to one tournament id, so the map has at most one entry. The reference
    // may point at nothing, which therefore has to live as long as seen.
    const Observed& seen = observed.empty() ? nothing : observed.begin()->second;
    json observed_view{{"first_hand_at", seen.first_day ? json(seen.first_at) : json(nullptr)},
                       {"last_hand_at", seen.last_day ? json(seen.last_at) : json(nullptr)},
                       {"hand_counts", seen.counts()}};
    seen.chip_groups(observed_view);

    // The value 'all' switches the filter off inside the statement, so one text serves every
    // status. The filter affects the hand list and its total; the counts and chip groups in the
    // observed part ignore it.
    const std::string status_clause = "AND (?4='all' OR h.status=?4) ";
    const std::string ids = "SELECT h.id " + observed_from(false, indexed_) + "AND c.tournament_id=?3 " + status_clause;
    int64_t total = 0;
    {
        auto count = db_->prepare("SELECT COUNT(*) FROM (" + ids + ")");
        count.bind(1, request.room).bind(2, request.player).bind(3, request.tournament_id);
        count.bind(4, request.status);
        each_row(count, check_, [&](core::Statement& row) { total = row.column_int64(0); });
    }
    // The list row's player net (the row's own "?") is bound last.
    auto page = db_->prepare("WITH page_ids AS (SELECT h.id AS page_id, julianday(h.timestamp) AS moment " +
                             observed_from(false, indexed_) + "AND c.tournament_id=?3 " + status_clause +
                             "ORDER BY moment DESC, h.id DESC LIMIT ?5 OFFSET ?6) " +
                             queries::row_sql(true) +
                             "JOIN page_ids ON page_ids.page_id=h.id ORDER BY page_ids.moment DESC, h.id DESC");
    // SQLite numbers a bare "?" one above the largest number used so far, so it is 7 because ?6
    // comes earlier in the text. Adding a numbered parameter to the page query shifts it. The page
    // is cut on ids first, so the wide row query joins at most limit hands, and the order is
    // stated again because a join does not promise to keep it.
    page.bind(1, request.room).bind(2, request.player).bind(3, request.tournament_id);
    page.bind(4, request.status).bind(5, request.limit).bind(6, request.offset).bind(7, request.player);
    json hands = json::array();
    each_row(page, check_, [&](core::Statement& row) { hands.push_back(queries::row_view(row)); });
    json result{{"schema_version", 1},
                {"identity",
                 {{"room", request.room}, {"tournament_id", request.tournament_id}, {"player", request.player}}},
                {"record", record},
                {"version", stored ? stored->version : 0},
                {"updated_at", stored ? json(stored->updated_at) : json(nullptr)},
                {"source", stored ? json("manual") : json(nullptr)},
                {"observed", observed_view},
                {"finances", stored ? stored->finances : journal::finances_of_normalized(record)},
                {"hands", hands},
                {"status", request.status}};
    paging(result, request, total, hands.size());
    // Runs after paging so that total and offset are checked along with the record, finances and
    // hands.
    walk_exact(result);
    return result;
}

json TournamentReports::history(const json& params) const {
    const Request request = parse_request(params, {"room", "tournament_id", "player"}, {}, 100);
    // An identity without revisions is not an error: the count is 0 and the list is empty.
    auto count = db_->prepare(
        "SELECT COUNT(*) FROM tournament_outcome_revisions WHERE room=?1 AND tournament_id=?2 AND player=?3");
    count.bind(1, request.room).bind(2, request.tournament_id).bind(3, request.player);
    int64_t total = 0;
    each_row(count, check_, [&](core::Statement& row) { total = row.column_int64(0); });
    auto select = db_->prepare(
        "SELECT room, tournament_id, player, version, record, financial_projection, source, updated_at FROM "
        "tournament_outcome_revisions WHERE room=?1 AND tournament_id=?2 AND player=?3 ORDER BY version DESC "
        "LIMIT ?4 OFFSET ?5");
    select.bind(1, request.room).bind(2, request.tournament_id).bind(3, request.player);
    select.bind(4, request.limit).bind(5, request.offset);
    json revisions = json::array();
    each_row(select, check_, [&](core::Statement& row) {
        // The initialisers follow the field order of StoredRow, not the column order of the query:
        // version, then updated_at from column 7, then record, projection and source. Several of
        // these fields share the json type, so a swap would compile.
        journal::StoredRow stored{row.column_text(0), row.column_text(1), row.column_text(2),
                                  optional_column(row, 3), optional_column(row, 7), optional_column(row, 4),
                                  optional_column(row, 5), optional_column(row, 6)};
        // Each revision on the page is audited before it is shown. One that fails raises and ends
        // the whole request, so a page is not returned with a revision silently left out.
        revisions.push_back(revision_view(journal::audit_row(stored)));
    });
    json result{{"schema_version", 1},
                {"identity",
                 {{"room", request.room}, {"tournament_id", request.tournament_id}, {"player", request.player}}},
                {"revisions", revisions}};
    paging(result, request, total, revisions.size());
    return result;
}

// Report names must match exactly, including case. Each report checks its own parameters, so an
// unknown name is refused before the parameters are looked at.
json TournamentReports::run(std::string_view report, const json& params) const {
    if (report == "accounts") return accounts(params);
    if (report == "list") return list(params);
    if (report == "detail") return detail(params);
    if (report == "history") return history(params);
    throw ValueError("Unknown tournament report");
}

}  // namespace qm::tournament_reports
