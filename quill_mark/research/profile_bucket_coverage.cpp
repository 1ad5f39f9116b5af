/*
 * Splits the unresolved player hands of a statistic's coverage by the positions that stored
 * evidence can prove. collect() finds each unresolved first response, has EvidenceReader load the
 * hand's rows, and lets positions() prove the player's own position and the opener's, with null
 * for what stays unproved. The grouped counts must add up to the base coverage exactly, or
 * collect() throws. apply_counts() and local_coverage() then take that allocation and work out the
 * coverage of one bucket, while unresolved_buckets() lists the buckets the unresolved hands point
 * to. Doubtful evidence about a hand gives a null position and not an error, so the hand still
 * counts.
 */
#include "quill_mark/research/profile_bucket_coverage.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <string_view>
#include <tuple>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/projections/line_prefix_projection.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/statistics/recorded_three_bet.hpp"
#include "quill_mark/statistics/statistic_evaluation.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/storage/import/facts.hpp"

namespace qm::profile_bucket_coverage {

namespace {

using core::AnalyticsError;
using core::SqlValue;

// This is 2^53 - 1, the top of the range in which a double holds integers exactly.
constexpr int64_t MAX_SAFE = 9007199254740991;
// As a count, 4096 is still allowed, but an event index must stay below it. Indexes 0 to 4095 are
// just enough for a full hand.
constexpr int64_t MAX_EVENTS = 4096;
constexpr int64_t MAX_PLAYERS = 64;
// The same list builds both event queries and drives the comparison in events_match_facts(). A
// name added here must exist as a column in line_prefix_events and in decision_facts.
constexpr std::array<std::string_view, 13> FACT_FIELDS = {
    "player",       "event_index", "kind",       "phase",      "betting_round", "draw_round", "source_order",
    "amount",       "pot_before",  "stack_before", "facing_bet", "draw_count",  "position"};

using Check = std::function<void()>;

// The callback is optional, and calling an empty std::function would throw.
void run(const Check& check) {
    if (check) check();
}

// ---- typed values ------------------------------------------------------------

const SqlValue* field(const Row& row, std::string_view name) {
    // A null pointer means the column is not in the row, which differs from a column that holds
    // SQL null. The pointer looks into the row and is good only as long as the row is.
    const auto found = row.find(std::string(name));
    return found == row.end() ? nullptr : &found->second;
}

// Nothing is converted: text such as "3" or a real number gives nullopt, just like a missing
// column.
std::optional<int64_t> integer(const SqlValue* value) {
    if (value == nullptr) return std::nullopt;
    if (const auto* number = std::get_if<int64_t>(value)) return *number;
    return std::nullopt;
}

std::optional<int64_t> safe(const SqlValue* value) {
    const auto number = integer(value);
    if (!number || *number < 0 || *number > MAX_SAFE) return std::nullopt;
    return number;
}

const std::string* text(const SqlValue* value) {
    return value == nullptr ? nullptr : std::get_if<std::string>(value);
}

bool text_is(const SqlValue* value, std::string_view expected) {
    const std::string* found = text(value);
    return found != nullptr && *found == expected;
}

bool integer_is(const SqlValue* value, int64_t expected) {
    const auto number = integer(value);
    return number && *number == expected;
}

// Only listed labels count as positions. label_or_null() turns the rest into null, so rank() and
// the bucket keys never meet an unlisted label.
bool label(const std::string& value) {
    return std::find(facts::POSITION_LABELS.begin(), facts::POSITION_LABELS.end(), value) !=
           facts::POSITION_LABELS.end();
}

json label_or_null(const SqlValue* value) {
    const std::string* found = text(value);
    return found != nullptr && label(*found) ? json(*found) : json();
}

// Text that does not parse is treated like a missing value, so one damaged document leaves its
// hand unproved and does not stop the whole collection.
std::optional<json> parsed(const SqlValue* value) {
    const std::string* found = text(value);
    if (found == nullptr) return std::nullopt;
    try {
        return core::parse_strict_json(*found);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// ---- the seven reads ---------------------------------------------------------

std::string columns(std::string_view extra = {}) {
    std::string out;
    for (std::string_view name : FACT_FIELDS) {
        if (!out.empty()) out += ",";
        out += name;
    }
    if (!extra.empty()) out += "," + std::string(extra);
    return out;
}

// The values are copied out under their column names, so a row outlives the statement's next step
// or reset.
Row row_of(const core::Statement& select) {
    Row row;
    for (int i = 0; i < select.column_count(); ++i) row[select.column_name(i)] = select.column_value(i);
    return row;
}

// ---- the proof ---------------------------------------------------------------

using Proved = std::pair<json, json>;
// Own position first, opener's position second, both null. positions() returns it whenever the
// evidence as a whole cannot be relied on.
const Proved UNPROVED{json(), json()};

// The caller must have checked that all three rows exist, since they are dereferenced at once.
// Both projections have to be known and carry the hand's present digest; a projection built from
// an earlier state of the hand fails here.
bool headers_current(const Evidence& evidence) {
    const Row& hand = *evidence.hand;
    const Row& header = *evidence.header;
    const Row& parent = *evidence.parent;
    const SqlValue* digest = field(hand, "digest");
    if (text(digest) == nullptr || !text_is(field(hand, "status"), "complete")) return false;
    for (const Row* row : {&header, &parent}) {
        if (!text_is(field(*row, "state"), "known") || !text_is(field(*row, "source_digest"), *text(digest))) {
            return false;
        }
    }
    // The line-prefix header records two formats, its own and that of the research projection, and
    // both must be current.
    return integer_is(field(header, "format_version"), line_prefix_projection::FORMAT_VERSION) &&
           integer_is(field(header, "research_format"), stat_research_projection::FORMAT_VERSION) &&
           integer_is(field(parent, "format_version"), stat_research_projection::FORMAT_VERSION);
}

// The readers stop one row past the bound, so too many rows always show up as a mismatch: with
// 5000 stored events, 4097 are read, and no accepted count can equal that.
bool counts_agree(const Evidence& evidence) {
    const auto count = safe(field(*evidence.header, "decision_count"));
    if (!count || *count > MAX_EVENTS || static_cast<std::size_t>(*count) != evidence.events.size()) return false;
    if (evidence.facts.size() != evidence.events.size()) return false;
    const auto parent = safe(field(*evidence.parent, "decision_count"));
    return parent && *parent == *count;
}

// Variant equality compares type and value: 0 never equals "0" or null.
bool events_match_facts(const Evidence& evidence) {
    // Call this after counts_agree(), because the facts are indexed by the position of the event.
    // Both lists are read in event_index order, so equal positions should describe the same event.
    std::set<int64_t> seen;
    for (std::size_t i = 0; i < evidence.events.size(); ++i) {
        const Row& event = evidence.events[i];
        const auto index = safe(field(event, "event_index"));
        // The insert also refuses a repeated index, so an event can later be found by its index
        // without ambiguity.
        if (!index || *index >= MAX_EVENTS || !seen.insert(*index).second) return false;
        for (std::string_view name : FACT_FIELDS) {
            const SqlValue* a = field(event, name);
            const SqlValue* b = field(evidence.facts[i], name);
            // A column missing on either side fails, while two SQL nulls count as equal.
            if (a == nullptr || b == nullptr || !(*a == *b)) return false;
        }
    }
    return true;
}

// An empty, oversized or repeated roster proves nothing, and every event's player must be on it.
// Later steps rely on this and dereference the player text without testing it again.
std::optional<std::set<std::string>> roster_names(const Evidence& evidence) {
    if (evidence.roster.empty() || evidence.roster.size() > static_cast<std::size_t>(MAX_PLAYERS)) return std::nullopt;
    std::set<std::string> names;
    for (const SqlValue& value : evidence.roster) {
        const std::string* name = text(&value);
        if (name == nullptr || name->empty() || !names.insert(*name).second) return std::nullopt;
    }
    for (const Row& event : evidence.events) {
        const std::string* player = text(field(event, "player"));
        if (player == nullptr || !names.contains(*player)) return std::nullopt;
    }
    return names;
}

// The live list of the candidate event, checked against the roster and the
// research context's opponents; nullopt on any defect.
std::optional<std::vector<std::string>> live_players(const Row& event, const Row& context,
                                                     const std::set<std::string>& roster, int64_t index) {
    const auto document = parsed(field(context, "context"));
    if (!document || !document->is_object()) return std::nullopt;
    const json& source_event = core::member(*document, "source_event");
    // The document must name the candidate's own event, so a context recorded for another decision
    // is not accepted.
    if (!source_event.is_number_integer() || source_event.get<int64_t>() != index) return std::nullopt;
    const auto source_order = document->find("source_order");
    if (source_order == document->end()) return std::nullopt;
    const SqlValue* order = field(event, "source_order");
    // The pointer is not tested because events_match_facts() has already shown the column to be
    // present. SQL null matches only an explicit JSON null; a document without the key was refused
    // above.
    if (std::holds_alternative<std::nullptr_t>(*order)) {
        if (!source_order->is_null()) return std::nullopt;
    } else if (!source_order->is_number_integer() || !integer(order) ||
               source_order->get<int64_t>() != *integer(order)) {
        return std::nullopt;
    }

    const auto live = parsed(field(event, "live_players"));
    if (!live || !live->is_array()) return std::nullopt;
    const std::string& actor = *text(field(event, "player"));
    std::vector<std::string> names;
    for (const json& name : *live) {
        if (!name.is_string()) return std::nullopt;
        const auto& value = name.get_ref<const std::string&>();
        // The actor cannot be its own opponent, and a name off the roster or listed twice spoils
        // the whole list.
        if (value == actor || !roster.contains(value)) return std::nullopt;
        if (std::find(names.begin(), names.end(), value) != names.end()) return std::nullopt;
        names.push_back(value);
    }

    const json& opponents = core::member(*document, "opponent_prior_draws");
    if (!opponents.is_array()) return std::nullopt;
    std::vector<std::string> drawn;
    for (const json& opponent : opponents) {
        const json& player = core::member(opponent, "player");
        if (!opponent.is_object() || !player.is_string()) return std::nullopt;
        drawn.push_back(player.get<std::string>());
    }
    // The two lists may differ in order, so sorted copies are compared and the live list is
    // returned in its stored order. As the live names are unique, a repeated opponent fails: [A,
    // A] does not equal [A, B].
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    std::sort(drawn.begin(), drawn.end());
    if (drawn != sorted) return std::nullopt;
    return names;
}

}  // namespace

// The whole definition must equal one of the first two published ones; a matching id alone is not
// enough. The order in which the provider publishes them therefore matters here.
std::optional<std::string> supported(const json& definition) {
    const auto published = recorded_three_bet::provider().definitions();
    for (std::size_t i = 0; i < 2 && i < published.size(); ++i) {
        if (definition == published[i]) return published[i]["id"].get<std::string>();
    }
    return std::nullopt;
}

EvidenceReader::EvidenceReader(core::Connection& db) {
    // Each list is read one row past its bound, so an oversized hand is
    // seen without reading it whole.
    const std::string cap = " LIMIT " + std::to_string(MAX_EVENTS + 1);
    // read() addresses these statements by number, 0 to 6, so their order here is part of the
    // contract. Each takes the hand's row id as its only parameter.
    for (const std::string& sql : {
             std::string("SELECT id,room,digest,status,family FROM hands WHERE id=?1"),
             std::string("SELECT source_digest,format_version,research_format,state,decision_count FROM "
                         "line_prefix_hands WHERE hand_row_id=?1"),
             std::string("SELECT source_digest,format_version,state,decision_count FROM stat_research_hands WHERE "
                         "hand_row_id=?1"),
             "SELECT " + columns("live_players,aggressor,aggressor_event_index,aggressor_position") +
                 " FROM line_prefix_events WHERE hand_row_id=?1 ORDER BY event_index" + cap,
             "SELECT " + columns() + " FROM decision_facts WHERE hand_row_id=?1 ORDER BY event_index" + cap,
             "SELECT player,event_index,context FROM stat_research_decisions WHERE hand_row_id=?1 ORDER BY "
             "event_index,player" + cap,
             "SELECT player FROM hand_rosters WHERE hand_row_id=?1 ORDER BY player LIMIT " +
                 std::to_string(MAX_PLAYERS + 1)}) {
        statements_.push_back(db.prepare(sql));
    }
}

// Single rows may be absent and lists may be empty. Neither is an error here; positions() judges
// what was found.
Evidence EvidenceReader::read(int64_t hand, const Check& check) {
    Evidence out;
    out.hand = one(0, hand, check);
    out.header = one(1, hand, check);
    out.parent = one(2, hand, check);
    out.events = list(3, hand, check);
    out.facts = list(4, hand, check);
    out.contexts = list(5, hand, check);
    for (Row& row : list(6, hand, check)) out.roster.push_back(std::move(row["player"]));
    return out;
}

core::Statement& EvidenceReader::start(std::size_t index, int64_t hand, const Check& check) {
    run(check);
    core::Statement& select = statements_[index];
    // SQLite rejects a new binding on a statement that has been stepped and not reset. Resetting
    // first also clears a read that an exception cut short.
    select.reset();
    select.bind(1, hand);
    return select;
}

std::optional<Row> EvidenceReader::one(std::size_t index, int64_t hand, const Check& check) {
    core::Statement& select = start(index, hand, check);
    std::optional<Row> out;
    if (select.step()) out = row_of(select);
    select.reset();  // no cursor stays open between hands
    return out;
}

// The loop runs until no row is left, so it needs no closing reset of the kind one() makes after
// stopping at its first row. The callback runs for every row, which keeps long hands
// interruptible.
std::vector<Row> EvidenceReader::list(std::size_t index, int64_t hand, const Check& check) {
    core::Statement& select = start(index, hand, check);
    std::vector<Row> out;
    while (select.step()) {
        run(check);
        out.push_back(row_of(select));
    }
    return out;
}

// There are three kinds of result: both null when the evidence fails, the own position with a null
// opponent when no single opener can be shown, and both positions. Even a proved position may be
// null if its stored label is not a listed one. The steps must keep their order, because later
// ones dereference values that earlier ones have checked.
std::pair<json, json> positions(const Candidate& candidate, const Evidence& evidence) {
    // 1. The candidate, the three headers and their bindings.
    const auto index = safe(&candidate.event_index);
    if (!index || !evidence.hand || !evidence.header || !evidence.parent || !headers_current(evidence)) {
        return UNPROVED;
    }
    // 2, 3. Bounded, equal counts and one stream agreeing with the facts.
    if (!counts_agree(evidence) || !events_match_facts(evidence)) return UNPROVED;
    // 4. A bounded roster naming every actor.
    const auto roster = roster_names(evidence);
    if (!roster) return UNPROVED;
    // 5. The candidate's own event, in its own room.
    const auto own = std::find_if(evidence.events.begin(), evidence.events.end(), [&](const Row& event) {
        return integer_is(field(event, "event_index"), *index) && text_is(field(event, "player"), candidate.player);
    });
    if (own == evidence.events.end() || !text_is(field(*evidence.hand, "room"), candidate.room)) return UNPROVED;
    const Row& event = *own;
    // 6. An opening-round response facing a bet.
    const std::string clock = text_is(field(*evidence.hand, "family"), "draw_community") ? "betting_round" : "phase";
    const std::string* kind = text(field(event, "kind"));
    const auto facing = integer(field(event, "facing_bet"));
    // Hands of the draw_community family are timed by betting_round and the others by phase. Both
    // columns are in FACT_FIELDS, so whichever is used has already been matched against the facts.
    if (!integer_is(field(event, clock), 0) || kind == nullptr ||
        (*kind != "fold" && *kind != "call" && *kind != "raise") || !facing || *facing <= 0) {
        return UNPROVED;
    }
    // 7. Its research context and the live opponents both record.
    const auto context = std::find_if(evidence.contexts.begin(), evidence.contexts.end(), [&](const Row& row) {
        return integer_is(field(row, "event_index"), *index) && text_is(field(row, "player"), candidate.player);
    });
    if (context == evidence.contexts.end()) return UNPROVED;
    const auto live = live_players(event, *context, *roster, *index);
    if (!live) return UNPROVED;

    // From here on the player's own position stands, and doubts about the opener only remove the
    // second half of the result.
    const json position = label_or_null(field(event, "position"));
    std::vector<const Row*> aggressions;
    for (const Row& earlier : evidence.events) {
        const auto at = integer(field(earlier, "event_index"));
        const auto amount = integer(field(earlier, "amount"));
        if (integer_is(field(earlier, clock), 0) && at && *at < *index && amount && *amount > 0 &&
            (text_is(field(earlier, "kind"), "bet") || text_is(field(earlier, "kind"), "raise"))) {
            aggressions.push_back(&earlier);
        }
    }
    // The opener is clear only if exactly one bet or raise came before the decision in this round.
    // With a raise at event 3 and another at event 4, a response at event 5 keeps its own position
    // and gets no opponent.
    if (aggressions.size() != 1) return {position, nullptr};

    const Row& opener = *aggressions.front();
    const std::string& player = *text(field(opener, "player"));
    const int64_t opened_at = *integer(field(opener, "event_index"));
    // The stored aggressor must be the same player and the same event as the one found by the
    // search, so two independent records agree on the opener.
    const bool pointed = integer_is(field(event, "aggressor_event_index"), opened_at) &&
                         text_is(field(event, "aggressor"), player);
    const bool folded = std::any_of(evidence.events.begin(), evidence.events.end(), [&](const Row& other) {
        const auto at = integer(field(other, "event_index"));
        return text_is(field(other, "player"), player) && text_is(field(other, "kind"), "fold") && at && *at < *index;
    });
    // The opener must be someone else, still on the live list, named by the event itself and not
    // folded earlier in any round.
    if (player == candidate.player || std::find(live->begin(), live->end(), player) == live->end() || !pointed ||
        folded) {
        return {position, nullptr};
    }
    // The label must also agree with the aggressor position stored on the candidate's event; if
    // they differ, the opponent's position is dropped.
    json opponent = label_or_null(field(opener, "position"));
    if (!opponent.is_null() && !text_is(field(event, "aggressor_position"), opponent.get<std::string>())) {
        opponent = nullptr;
    }
    return {position, opponent};
}

namespace {

// Index of a label in the position order, null first.
int rank(const json& value) {
    // Null ranks at -1, below the first label at 0, so unproved positions sort first in the
    // output.
    if (value.is_null()) return -1;
    const auto found = std::find(facts::POSITION_LABELS.begin(), facts::POSITION_LABELS.end(), value.get<std::string>());
    return static_cast<int>(found - facts::POSITION_LABELS.begin());
}

struct Tally {
    int64_t pending = 0;
    int64_t unavailable = 0;
};

// A coverage count that is not an integer or is negative ends in the same error as totals that do
// not agree.
int64_t counted(const json& coverage, const char* key) {
    const json& value = core::member(coverage, key);
    if (!value.is_number_integer() || value.get<int64_t>() < 0) throw AnalyticsError(MISMATCH);
    return value.get<int64_t>();
}

std::vector<std::string> axes(const std::string& dimension) {
    if (dimension == "position") return {"position"};
    if (dimension == "opponent_position") return {"opponent_position"};
    if (dimension == "position_vs_opponent") return {"opponent_position", "position"};
    throw AnalyticsError("Unknown positional breakdown dimension");
}

}  // namespace

json collect(const report_service::ReportService& service, const json& definition,
             const query_filters::QueryFilters& filters, const std::vector<statistic_coverage::Account>& members,
             const std::string& dimension, const json& base_coverage, const statistic_coverage::CoverageOptions& options) {
    // A definition outside the supported two gives null, not an error, and apply_counts() then
    // leaves its counts unchanged.
    const auto ident = supported(definition);
    if (!ident) return nullptr;
    axes(dimension);  // an unknown dimension is refused before any read
    core::Connection& db = service.db();
    const Check& check = service.check_callable();
    recorded_three_bet::require_evidence(db);

    // Keyed by rank, so the groups come out in position order, whatever order the hands were read
    // in. The pair itself is kept beside the tally because the output needs the labels.
    std::map<std::tuple<int, int>, std::pair<Proved, Tally>> found;
    // With no members nothing is queried and both totals stay 0, which still has to agree with the
    // base coverage below.
    if (!members.empty()) {
        scope_compiler::ScopeOptions scope_options;
        scope_options.projection = std::set<std::string>{"room", "family", "player", "hand_row_id"};
        scope_options.participated_only = options.participated_only;
        scope_options.reviewed_ownership = options.reviewed_ownership;
        scope_options.hand_ids = options.hand_ids;
        scope_options.identities = json::array();
        for (const auto& [room, player] : members) scope_options.identities.push_back({{"room", room}, {"player", player}});
        scope_compiler::CompiledScope compiled = statistic_evaluation::scope(service.analytics(), filters, scope_options);

        // The same first qualifying response the statistic's coverage counts,
        // with its event index beside its state.
        const std::string c = "v3_choice";
        const recorded_three_bet::Parts p = recorded_three_bet::parts(*ident, "e", c, false);
        // This is the value for the e.family placeholder. Values are bound in order, so it has to
        // follow those of the compiled scope.
        compiled.values.emplace_back(std::string(recorded_three_bet::family(*ident)));
        // The inner select finds a player's earliest candidate event in the hand and packs state
        // and index into one JSON array, since a scalar subquery returns a single column. With no
        // such event the array is null, the state falls back to 'known', and the row is filtered
        // out. Ordering by hand brings the players of one hand together, which the cache below
        // depends on.
        const std::string sql =
            compiled.sql + ",bucket_first AS (SELECT e.hand_row_id AS hand_row_id,e.room AS room,e.player AS player,"
            "(SELECT json_array(" + p.state + "," + c + ".event_index) FROM decision_facts " + c + p.joins + " WHERE " +
            p.candidate + " ORDER BY " + c + ".event_index LIMIT 1) AS first FROM eligible e WHERE e.family=?)"
            ",bucket_uncertainty AS " + std::string(core::materialized_hint()) +
            "(SELECT hand_row_id,room,player,COALESCE(json_extract(first,'$[0]'),'known') AS state,"
            "json_extract(first,'$[1]') AS event_index FROM bucket_first) SELECT hand_row_id,room,player,state,"
            "event_index FROM bucket_uncertainty WHERE state<>'known' ORDER BY hand_row_id,player";

        // If either projection's schema is not ready, each candidate is still counted, but under
        // two null positions.
        const bool provable = line_prefix_projection::schema_ready(db) && stat_research_projection::schema_ready(db);
        run(check);
        auto select = db.prepare(sql);
        for (std::size_t i = 0; i < compiled.values.size(); ++i) select.bind(static_cast<int>(i + 1), compiled.values[i]);
        // The reader is made at the first candidate that needs it, so its seven statements are not
        // prepared when the schema is not ready or nothing is unresolved.
        std::optional<EvidenceReader> reader;
        std::optional<int64_t> cached_hand;
        Evidence cached;
        while (select.step()) {
            run(check);
            // The event index is passed on as a raw value, so that a null or a value of another
            // type is refused by safe() in positions() and not read as 0.
            Candidate candidate{select.column_int64(0), select.column_text(1), select.column_text(2),
                                select.column_value(4)};
            const std::string state = select.column_text(3);
            Proved proved = UNPROVED;
            if (provable) {
                // Several unresolved players of one hand share a single read of its evidence.
                if (cached_hand != candidate.hand_row_id) {
                    if (!reader) reader.emplace(db);
                    cached = reader->read(candidate.hand_row_id, check);
                    cached_hand = candidate.hand_row_id;
                }
                proved = positions(candidate, cached);
            }
            auto& entry = found[{rank(proved.first), rank(proved.second)}];
            entry.first = proved;
            (state == "pending" ? entry.second.pending : entry.second.unavailable) += 1;
        }
    }

    json unresolved = json::array();
    int64_t pending = 0, unavailable = 0;
    for (const auto& [order, entry] : found) {
        unresolved.push_back({{"position", entry.first.first},
                              {"opponent_position", entry.first.second},
                              {"pending_player_hands", entry.second.pending},
                              {"unavailable_player_hands", entry.second.unavailable}});
        pending += entry.second.pending;
        unavailable += entry.second.unavailable;
    }
    // Each unresolved player hand must fall into exactly one group. With a base of 3 pending and 1
    // unavailable, groups of 2 and 1 pending and 1 unavailable pass; any other sums mean the two
    // queries saw different hands, and no allocation is returned.
    if (pending != counted(base_coverage, "pending_player_hands") ||
        unavailable != counted(base_coverage, "unavailable_player_hands")) {
        throw AnalyticsError(MISMATCH);
    }
    run(check);
    nlohmann::json out = json::object();
    out["schema_version"] = 1;
    out["kind"] = KIND;
    out["definition_hash"] = hud_manifest::canonical_hash(definition);
    out["dimension"] = dimension;
    out["source_revision"] = service.source_revision() ? json(*service.source_revision()) : json();
    out["unresolved"] = std::move(unresolved);
    return out;
}

// An unproved position could belong to any bucket, so null on the pattern's side fits every value.
// A pattern of BB with a null opponent fits the bucket BB versus BTN but not SB versus BTN. The
// bucket value "unknown" is fitted only by a null.
bool compatible(const json& pattern, const json& key) {
    for (const auto& [axis, value] : key.items()) {
        const json& proved = core::member(pattern, axis);
        if (!proved.is_null() && proved != value) return false;
    }
    return true;
}

json local_coverage(const json& base, const json& allocation, const std::string& bucket, int64_t known) {
    const json& base_known = core::member(base, "known_player_hands");
    // A bucket is a part of the whole, so it cannot have more known hands than the base coverage.
    if (known < 0 || known > MAX_SAFE || !base_known.is_number_integer() || known > base_known.get<int64_t>()) {
        throw AnalyticsError(TOO_MANY_KNOWN);
    }
    json key;
    try {
        key = core::parse_strict_json(bucket);
    } catch (const std::exception&) {
        key = nullptr;
    }
    if (!key.is_object()) throw AnalyticsError("Choose an exact returned positional bucket");
    // A hand is counted in each bucket it might belong to. Two pending hands with an unproved
    // opponent add 2 to the BTN bucket and 2 to the CO bucket, so local totals must not be summed
    // across buckets.
    int64_t pending = 0, unavailable = 0;
    for (const json& pattern : core::member(allocation, "unresolved")) {
        if (!compatible(pattern, key)) continue;
        pending += pattern["pending_player_hands"].get<int64_t>();
        unavailable += pattern["unavailable_player_hands"].get<int64_t>();
    }
    json out = base;
    out["basis"] = LOCAL_BASIS;
    out["known_player_hands"] = known;
    out["pending_player_hands"] = pending;
    out["unavailable_player_hands"] = unavailable;
    out["total_player_hands"] = known + pending + unavailable;
    // Unavailable outranks pending: 10 known, 2 pending and 1 unavailable give a total of 13 and
    // the state "unavailable". Only a bucket with neither is ready.
    out["state"] = unavailable > 0 ? "unavailable" : pending > 0 ? "calculating" : "ready";
    return out;
}

json apply_counts(json counts, const json& base, const json& allocation, const json& bucket, int64_t known) {
    if (allocation.is_null() || !bucket.is_string()) return counts;
    counts["coverage"] = local_coverage(core::member(base, "coverage"), allocation, bucket.get<std::string>(), known);
    // The value is withheld until no unresolved hand could still fall into the bucket and change
    // it.
    if (counts["coverage"]["state"] != "ready") counts["value"] = nullptr;
    return counts;
}

// Patterns that differ only on an axis outside the dimension become one key: for "position", BB
// versus BTN and BB versus null both give BB. Canonical text makes equal keys equal strings, so
// the set removes the repeats.
std::set<std::string> unresolved_buckets(const json& allocation) {
    const auto names = axes(core::member(allocation, "dimension").get<std::string>());
    std::set<std::string> out;
    for (const json& pattern : core::member(allocation, "unresolved")) {
        json key = json::object();
        for (const std::string& axis : names) {
            const json& value = core::member(pattern, axis);
            key[axis] = value.is_null() ? json("unknown") : value;
        }
        out.insert(core::canonical_json(key));
    }
    return out;
}

}  // namespace qm::profile_bucket_coverage
