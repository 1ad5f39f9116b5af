#include "quill_mark/statistics/scope_compiler.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/projections/draw_continuation.hpp"
#include "quill_mark/projections/draw_line_flags.hpp"
#include "quill_mark/storage/ownership/hud_eligibility.hpp"
#include "quill_mark/statistics/statistic_catalogue.hpp"
#include "quill_mark/statistics/statistic_predicates.hpp"
#include "quill_mark/statistics/statistic_source_events.hpp"
#include "quill_mark/statistics/study_filters.hpp"
#include "quill_mark/storage/queries/game_filters.hpp"

namespace qm::scope_compiler {

namespace {

// Whether every column the scope reads of the hand row `h` is in the
// narrow entry hands_row_identity: then that entry answers the join instead
// of the wide row, whose texts (canonical form, raw history) would cost a
// page read per player-hand. Any other reference, or a quoted one, keeps
// the row.
bool identity_only(std::string_view text) {
    static constexpr std::string_view COVERED[] = {"id", "status", "digest", "currency", "unit_scale"};
    for (std::size_t at = text.find("h."); at != std::string_view::npos; at = text.find("h.", at + 2)) {
        if (at > 0) {
            const unsigned char before = static_cast<unsigned char>(text[at - 1]);
            if (std::isalnum(before) || before == '_' || before == '"' || before == '.') continue;
        }
        std::size_t end = at + 2;
        while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) ++end;
        const std::string_view name = text.substr(at + 2, end - at - 2);
        if (std::find(std::begin(COVERED), std::end(COVERED), name) == std::end(COVERED)) return false;
    }
    return true;
}

using core::AnalyticsError;
using nlohmann::json;
using query_filters::QueryFilters;

std::string identifier(std::string_view name) {
    std::string out(1, '"');
    out += name;
    out += '"';
    return out;
}

bool is_set_based(std::string_view name) {
    return std::find(std::begin(SET_BASED_FIELDS), std::end(SET_BASED_FIELDS), name) != std::end(SET_BASED_FIELDS);
}

void check_derived(const std::set<std::string>& derived) {
    for (const auto& name : derived)
        if (statistic_catalogue::derived_column(name) == nullptr) throw AnalyticsError("Unknown derived scope fields");
}

bool base_field(const std::string& name) {
    if (name == "hand_row_id" || name == "timestamp") return true;
    const auto& texts = query_filters::TEXT_FIELDS;
    if (std::find(texts.begin(), texts.end(), name) != texts.end()) return true;
    const auto& numbers = statistic_catalogue::stored_participant_numbers();
    return std::find(numbers.begin(), numbers.end(), name) != numbers.end();
}

void check_projection(const std::optional<std::set<std::string>>& projection) {
    if (!projection) return;
    for (const auto& name : *projection)
        if (!base_field(name)) throw AnalyticsError("Unknown report projection fields");
}

bool identity_text(const json& value) {
    if (!value.is_string()) return false;
    const auto points = core::decode_utf8(value.get_ref<const std::string&>());
    return points && !points->empty() && points->size() <= IDENTITY_TEXT_LIMIT;
}

// One compact JSON array of the distinct pairs, sorted by room, then player,
// so that any order or repetition binds the same text.
std::string identity_list(const json& identities, bool reviewed) {
    const std::size_t maximum = reviewed ? MAX_PERSON_MEMBERS : MAX_GROUP_MEMBERS;
    const std::string refused =
        "Internal identity selection requires at most " + std::to_string(maximum) + " exact room/player pairs";
    if (!identities.is_array() || identities.size() > maximum) throw AnalyticsError(refused);
    std::set<std::pair<std::string, std::string>> pairs;
    for (const json& member : identities) {
        if (!member.is_object() || member.size() != 2 || !member.contains("room") || !member.contains("player") ||
            !identity_text(member["room"]) || !identity_text(member["player"])) {
            throw AnalyticsError(refused);
        }
        pairs.emplace(member["room"].get<std::string>(), member["player"].get<std::string>());
    }
    json list = json::array();
    for (const auto& [room, player] : pairs) list.push_back({{"room", room}, {"player", player}});
    return core::canonical_json(list);
}

std::string hand_id_list(const json& ids) {
    const char* refused = "Internal hand selection requires at most 64 positive integer row ids";
    if (!ids.is_array() || ids.size() > MAX_HAND_IDS) throw AnalyticsError(refused);
    for (const json& id : ids) {
        if (!id.is_number_integer() || (!id.is_number_unsigned() && id.get<int64_t>() < 1) ||
            (id.is_number_unsigned() && id.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
            throw AnalyticsError(refused);
        }
    }
    return core::canonical_json(ids);
}

// Clauses and their values, written left to right.
struct Clauses {
    std::vector<std::string> sql;
    std::vector<core::SqlValue> values;
    bool hand_row = false;  // some clause reads the hand row `h`
    std::size_t account_tests = 0;  // equalities on an account's own columns

    // Whether every clause only names the account a row belongs to.
    bool accounts_only() const { return account_tests == sql.size(); }

    void add(std::string clause) { sql.push_back(std::move(clause)); }
    void add(std::string clause, core::SqlValue value) {
        sql.push_back(std::move(clause));
        values.push_back(std::move(value));
    }
    void add(const stakes_filters::SqlPredicate& predicate) {
        if (predicate.sql.empty()) return;
        sql.push_back(predicate.sql);
        values.insert(values.end(), predicate.values.begin(), predicate.values.end());
    }
    std::string joined() const {
        if (sql.empty()) return "1=1";
        std::string out;
        for (std::size_t i = 0; i < sql.size(); ++i) {
            if (i) out += " AND ";
            out += sql[i];
        }
        return out;
    }
};

Clauses where_clauses(const QueryFilters& filters, const ScopeOptions& options) {
    Clauses out;
    if (!options.identities.is_null()) {
        out.add("(p.room,p.player) IN (SELECT json_extract(value,'$.room'),json_extract(value,'$.player') FROM "
                "json_each(?))",
                identity_list(options.identities, options.reviewed_ownership));
    }
    if (options.participated_only) {
        out.add("EXISTS (SELECT 1 FROM participant_facts own WHERE own.hand_row_id=p.hand_row_id AND own.hero=1 AND "
                "json_extract(own.data,'$.participated')=1)");
    }
    if (options.reviewed_ownership) {
        if (filters.room.empty()) throw AnalyticsError("Reviewed HUD selection requires an explicit exact room");
        const auto predicate = hud_eligibility::compile_predicate(filters.room, "h", "p");
        if (!predicate.sql.empty()) {
            out.hand_row = true;
            out.sql.push_back(predicate.sql);
            out.values.insert(out.values.end(), predicate.args.begin(), predicate.args.end());
        }
    }
    if (!options.hand_ids.is_null()) {
        const std::string list = hand_id_list(options.hand_ids);
        // One hand (an import's counting) is an equality: an IN list would be
        // built into a temporary table on every run of the statement.
        if (options.hand_ids.size() == 1) {
            out.add("p.hand_row_id=?", options.hand_ids[0].get<int64_t>());
        } else {
            out.add("p.hand_row_id IN (SELECT value FROM json_each(?))", list);
        }
    }
    // A few chosen hands are found by their row ids; without statistics the
    // planner would rather walk a scope index over the whole room, so the
    // other equalities are kept off the indexes.
    const std::string column = options.hand_ids.is_null() ? "p." : "+p.";
    struct Equality {
        const char* name;
        const std::string* value;
        bool account;
    };
    for (const auto& [name, value, account] :
         {Equality{"room", &filters.room, true}, {"family", &filters.family, true},
          {"player", &filters.player, true}, {"betting", &filters.betting, false},
          {"variant", &filters.variant, true}, {"currency", &filters.currency, true},
          {"position", &filters.position, false}, {"ruleset_id", &filters.ruleset_id, true},
          {"table_name", &filters.table_name, false}}) {
        if (value->empty()) continue;
        out.add(column + name + "=?", *value);
        if (account) ++out.account_tests;
    }
    if (filters.unit_scale) {
        out.add(column + "unit_scale=?", *filters.unit_scale);
        ++out.account_tests;
    }
    const std::size_t before = out.sql.size();
    out.add(game_filters::compile_game_filter(game_filters::GameFilter{filters.game_kind, filters.tournament_id}, "h"));
    out.add(stakes_filters::compile_stakes_filter(filters.stakes, "h", "p"));
    if (out.sql.size() != before) out.hand_row = true;
    if (filters.hero_only == true) out.add("p.hero=1");
    if (!filters.situation.is_null()) {
        const auto situation = study_filters::compile_situation(filters.situation, "p");
        out.sql.push_back(situation.sql);
        out.values.insert(out.values.end(), situation.values.begin(), situation.values.end());
    }
    if (!filters.date_from.empty()) out.add("julianday(p.timestamp)>=julianday(?)", filters.date_from);
    if (!filters.date_to.empty()) out.add("julianday(p.timestamp)<=julianday(?)", filters.date_to);
    if (!filters.tag.empty()) {
        out.add("EXISTS (SELECT 1 FROM notes n, json_each(n.tags) t WHERE n.hand_row_id=p.hand_row_id AND "
                "t.type='text' AND t.value=?)",
                filters.tag);
    }
    if (!filters.q.empty()) {
        out.hand_row = true;
        const TextSearch search(filters.q);
        out.add("(" + search.test("p.player") + " OR " + search.test("p.table_name") + " OR " + search.test("p.room") +
                " OR " + search.test("h.hand_id") + " OR EXISTS (SELECT 1 FROM notes n WHERE " +
                "n.hand_row_id=p.hand_row_id AND " + search.test("n.note") + "))");
        for (int i = 0; i < 5; ++i) out.values.emplace_back(search.pattern);
    }
    return out;
}

// The first decision of the first betting round per player-hand, joined
// once for both fields of a prefix.
struct OpeningPrefix {
    const char* prefix;
    const char* clock;
};
constexpr OpeningPrefix OPENING_PREFIXES[] = {{"rfi", "phase"}, {"hybrid_rfi", "betting_round"}};

std::string set_based_eligible(const std::set<std::string>& asked) {
    std::string joins, columns;
    for (const auto& [prefix, clock] : OPENING_PREFIXES) {
        const std::string plain = prefix, opportunity = plain + "_opportunity";
        if (!asked.contains(plain) && !asked.contains(opportunity)) continue;
        const std::string first = plain + "_first";
        const std::string c(clock);
        joins += " LEFT JOIN decision_facts " + first + " ON " + first + ".hand_row_id=p.hand_row_id AND " + first +
                 ".event_index=(SELECT MIN(x.event_index) FROM decision_facts x WHERE x.hand_row_id=p.hand_row_id "
                 "AND x.player=p.player AND x." + c + "=0 AND x.kind IN ('fold','check','call','bet','raise'))";
        const std::string condition =
            first + ".stack_before>0 AND NOT EXISTS (SELECT 1 FROM decision_facts v WHERE v.hand_row_id=p.hand_row_id"
            " AND v." + c + "=0 AND v.event_index<" + first + ".event_index AND v.kind IN ('call','bet','raise') AND "
            "v.amount>0)";
        // Name order: the plain field sorts before its opportunity.
        if (asked.contains(plain)) {
            columns += ",CASE WHEN " + condition + " AND " + first + ".kind IN ('raise','bet') THEN 1 ELSE 0 END AS " +
                       identifier(plain);
        }
        if (asked.contains(opportunity)) {
            columns += ",CASE WHEN " + condition + " THEN 1 ELSE 0 END AS " + identifier(opportunity);
        }
    }
    return ", eligible AS " + std::string(study_filters::materialized_hint()) + "(SELECT p.*" + columns +
           " FROM eligible_base p" + joins + ")";
}

}  // namespace

TextSearch::TextSearch(const std::string& q) : nul(q.find('\0') != std::string::npos) {
    if (nul) {
        pattern = q;
        for (char& c : pattern)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return;
    }
    pattern = "%";
    for (char c : q) {
        if (c == '\\' || c == '%' || c == '_') pattern += '\\';
        pattern += c;
    }
    pattern += "%";
}

std::string TextSearch::test(std::string_view column) const {
    const std::string c(column);
    return nul ? "instr(lower(" + c + "), ?)>0" : c + " LIKE ? ESCAPE '\\'";
}

CompiledScope compile_plain(const QueryFilters& filters, const ScopeOptions& options) {
    check_derived(options.derived);
    check_projection(options.projection);
    const Clauses clauses = where_clauses(filters, options);

    std::set<std::string> set_based, correlated;
    for (const auto& name : options.derived) (is_set_based(name) ? set_based : correlated).insert(name);

    std::string columns;
    if (!options.projection) {
        columns = "p.*";
    } else {
        std::set<std::string> names = *options.projection;
        names.insert("hand_row_id");
        names.insert("player");
        for (const auto& name : names) {
            columns += columns.empty() ? "p." : ",p.";
            columns += identifier(name);
        }
    }
    // A continuation round's fields read one joined row: as correlated
    // columns each field looked the same row up again.
    std::set<int64_t> continuation_rounds;
    for (const auto& name : correlated) {
        const auto round = draw_continuation::joined_round(name);
        if (!round) {
            columns += "," + *statistic_catalogue::derived_column(name);
            continue;
        }
        continuation_rounds.insert(*round);
        columns += "," + draw_continuation::joined_expression(name);
    }
    std::string continuation_joins;
    for (const int64_t round : continuation_rounds) {
        continuation_joins += draw_continuation::round_join(round);
        if (options.continuation_states) columns += draw_continuation::round_state_columns(round);
    }
    // A round's row, its hand's digest and the whole-hand row are looked up
    // per selected row; in hand order each lookup lands on pages just read,
    // where an account's rows (by variant, then time) scatter them over the
    // whole file. An entry in hand order spares the sort where a file has
    // one.
    const std::string in_hand_order = continuation_rounds.empty() ? "" : " ORDER BY p.hand_row_id";
    const bool floor = filters.min_hands > 0;
    // Every participant row belongs to a stored hand (cascading foreign
    // key), so the wide hand row is joined only when a clause reads it;
    // otherwise its hand id is looked up only where a reader selects it.
    if (!options.hand_id) columns += ",";
    else columns += clauses.hand_row ? ",h.hand_id," : ",(SELECT h.hand_id FROM hands h WHERE h.id=p.hand_row_id) AS hand_id,";
    // A situation's correlated tests would run twice with the accounts
    // counted first, so its floor stays a window over the selected rows.
    const bool counted_first = floor && filters.situation.is_null();
    columns += counted_first ? "floor_accounts.sample_hands AS sample_hands"
               : floor       ? "COUNT(*) OVER (PARTITION BY p.room,p.family,p.variant,p.ruleset_id,p.currency,"
                               "p.unit_scale,p.player) AS sample_hands"
                             : "0 AS sample_hands";

    const auto& continuation = statistic_catalogue::registries().continuation_fields;
    const bool hinted = options.projection && std::any_of(correlated.begin(), correlated.end(), [&](const auto& name) {
                            return continuation.contains(name);
                        });
    // Chosen hands lead the join too, or the ownership test's status would
    // walk every complete hand.
    const char* hand_join = options.hand_ids.is_null() ? " JOIN" : " CROSS JOIN";
    CompiledScope out;
    const bool folded = options.folded && set_based.empty() && !hinted;
    const std::string fold = folded ? std::string(core::not_materialized_hint()) : "";
    const std::string where = clauses.joined();
    const std::string hand_row =
        clauses.hand_row ? hand_join + std::string(" hands h") +
                               (identity_only(columns + " " + where) ? " INDEXED BY hands_row_identity" : "") +
                               " ON h.id=p.hand_row_id"
                         : "";
    const std::string from = " FROM participant_facts p" + hand_row;
    out.sql = "WITH ";
    if (counted_first) {
        // The accounts that reach the floor within the selection are counted
        // first over the selected rows' account columns alone, then looked up
        // per row: a window over every selected row sorted the wide rows by
        // account. The names are NOT NULL, so equality is the partition's.
        static constexpr const char* ACCOUNT[] = {"room", "family", "variant", "ruleset_id",
                                                  "currency", "unit_scale", "player"};
        std::string keys, matched;
        for (const char* name : ACCOUNT) {
            keys += std::string(keys.empty() ? "" : ",") + "p." + name;
            matched += std::string(matched.empty() ? "" : " AND ") + "floor_accounts." + name + "=p." + name;
        }
        out.sql += "floor_accounts AS " + std::string(core::materialized_hint()) + "(SELECT " + keys +
                   ",COUNT(*) AS sample_hands" + from + " WHERE " + where + " GROUP BY " + keys +
                   " HAVING sample_hands>=?), ";
        out.values = clauses.values;
        out.values.emplace_back(filters.min_hands);
        // Each row finds its account after its own tests, never the reverse.
        // The hand list, where its only tests name the account, reads each
        // counted account's rows instead, one range of an account-ordered
        // entry each: over a whole store every row searched the accounts
        // for its own. Grouping the rows by hand then sorts them once.
        const std::string joined =
            clauses.accounts_only() && options.folded
                ? " FROM floor_accounts CROSS JOIN participant_facts p ON " + matched + hand_row
                : from + " CROSS JOIN floor_accounts ON " + matched;
        out.sql += "scoped AS " + fold + "(SELECT " + columns + joined + continuation_joins + " WHERE " + where +
                   in_hand_order + "), ";
    } else {
        out.sql += "scoped AS " + fold + "(SELECT " + columns + from + continuation_joins + " WHERE " + where +
                   in_hand_order + "), ";
    }
    out.values.insert(out.values.end(), clauses.values.begin(), clauses.values.end());
    out.sql += set_based.empty() ? "eligible AS " : "eligible_base AS ";
    if (set_based.empty() && hinted) out.sql += study_filters::materialized_hint();
    out.sql += fold;
    out.sql += "(SELECT * FROM scoped";
    if (floor && !counted_first) {
        out.sql += " WHERE sample_hands>=?";
        out.values.emplace_back(filters.min_hands);
    }
    out.sql += ")";
    if (!set_based.empty()) out.sql += set_based_eligible(set_based);
    return out;
}

CompiledScope with_source_events(const CompiledScope& scope, const QueryFilters& filters,
                                 const ScopeOptions& options) {
    ScopeOptions selection;
    selection.hand_ids = options.hand_ids;
    selection.participated_only = options.participated_only;
    selection.reviewed_ownership = options.reviewed_ownership;
    selection.identities = options.identities;
    selection.projection = std::set<std::string>{"hand_row_id", "player"};
    const CompiledScope selected = compile_plain(filters, selection);
    auto bound = statistic_source_events::bind_source_events(scope.sql, scope.values, selected.sql, selected.values);
    return {std::move(bound.sql), std::move(bound.values)};
}

CompiledScope compile_scope(const QueryFilters& filters, const ScopeOptions& options) {
    return with_source_events(compile_plain(filters, options), filters, options);
}

CompiledScope compile_scope(const json& filters, const ScopeOptions& options) {
    return compile_scope(QueryFilters::parse(filters), options);
}

std::set<std::string> referenced_fields(const json& predicate) {
    std::set<std::string> out;
    const auto fields = statistic_predicates::predicate_fields(predicate);
    out.insert(fields.begin(), fields.end());
    return out;
}

std::string source_sql(std::string_view source, const json* definition, const std::set<std::string>* decision_fields,
                       bool stored_lines) {
    std::string sql;
    if (source == "decision") {
        std::set<std::string> needed;
        if (decision_fields != nullptr) {
            needed = *decision_fields;
        } else if (definition != nullptr) {
            for (const char* key : {"opportunity", "hit"}) {
                if (definition->contains(key)) needed.merge(referenced_fields((*definition)[key]));
            }
        }
        sql = "SELECT e.room, e.family, e.variant, e.ruleset_id, e.currency, e.unit_scale, e.player, e.table_name, "
              "e.betting, e.hero, e.seat, e.timestamp, d.*";
        bool joined = false;
        for (const auto& name : needed) {
            for (const auto& [field, text] : statistic_catalogue::registries().decision_derived_columns) {
                if (field != name) continue;
                const bool read = stored_lines && draw_line_flags::stored(field);
                joined = joined || read;
                sql += ", " + (read ? draw_line_flags::column(field, text) : text) + " AS " + identifier(field);
            }
        }
        sql += " FROM eligible e JOIN decision_facts d ON d.hand_row_id=e.hand_row_id AND d.player=e.player";
        if (joined) sql += draw_line_flags::join();
        // Only the closed family set is ever written into the text.
        if (definition != nullptr) sql += " WHERE " + statistic_predicates::family_predicate(*definition, "e");
        return sql;
    }
    if (source != "participant") throw AnalyticsError("Unknown statistic source");
    sql = "SELECT * FROM eligible";
    if (definition != nullptr) sql += " WHERE " + statistic_predicates::family_predicate(*definition, "eligible");
    return sql;
}

std::set<std::string> report_projection(std::string_view source, const std::set<std::string>& referenced,
                                        const std::vector<std::string>& groups) {
    if (source == "decision") {
        return {"hero",     "room",      "seat",       "family",     "player",     "betting",    "variant",
                "currency", "timestamp", "ruleset_id", "table_name", "unit_scale", "hand_row_id"};
    }
    std::set<std::string> out(groups.begin(), groups.end());
    out.insert(referenced.begin(), referenced.end());
    for (const char* name : {"family", "player", "timestamp", "hand_row_id"}) out.insert(name);
    for (const auto& [field, sql] : statistic_catalogue::registries().derived_columns) out.erase(field);
    return out;
}

}  // namespace qm::scope_compiler
