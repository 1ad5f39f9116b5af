/*
 * Compares one room account with a saved research group on one pinned percentage statistic, and
 * pages through the hands behind either side. Both entry points check the request in admit, then
 * take the report from built, which reuses a memoized copy or calls build. build walks the two
 * sides' hands in step, evaluates the statistic once per side and hashes the whole report. hands
 * requires that hash from the caller, so a page is served only while the report still comes out
 * identical. Malformed requests raise AnalyticsError, while stale pins raise
 * PlayerComparisonConflict.
 */
#include "quill_mark/notes/player_comparison.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/hands/variants.hpp"
#include "quill_mark/notes/note_fields.hpp"
#include "quill_mark/notes/player_cohorts.hpp"
#include "quill_mark/projections/draw_continuation.hpp"
#include "quill_mark/projections/raise_opportunities.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/statistics/scope_compiler.hpp"
#include "quill_mark/statistics/statistic_batches.hpp"
#include "quill_mark/statistics/statistic_errors.hpp"
#include "quill_mark/statistics/statistic_evaluation.hpp"
#include "quill_mark/statistics/statistic_expressions.hpp"
#include "quill_mark/statistics/statistic_predicates.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/storage/queries/queries_sql.hpp"
#include "quill_mark/storage/schema/hud_storage.hpp"

namespace qm::player_comparison {

using core::AnalyticsError;
using query_filters::QueryFilters;
using queries::detail::column_json;

namespace {

// Request fields that are not common filters. admit refuses a key that is in neither this list nor
// the permitted filters, so a new control has to be added here before it can be read.
constexpr std::array<std::string_view, 10> CONTROLS = {
    "target_player", "statistic_id", "version",          "expected_definition_hash", "alias_id",
    "alias_revision", "exclude_target", "expected_dataset", "expected_database_epoch", "expected_comparison_hash"};
// Used twice: admit accepts these keys only for hands, and built strips them from the memo key so
// that different pages of one question share a report. A new paging field left out of this list
// would be refused by admit.
constexpr std::array<std::string_view, 4> SAMPLE = {"side", "mode", "limit", "offset"};
// These sentences are part of the hashed report, so rewording one changes every comparison_hash
// and makes hashes that clients already hold conflict.
constexpr std::array<const char*, 5> BOUNDARIES = {
    "Historical complete matching sources only; no live-HUD admission or player identity merging.",
    "Each side uses the same immutable statistic and common filters, with its own opportunities and unknown coverage.",
    "Group percentages pool raw hits and opportunities; member percentages are never averaged.",
    "Shared histories and multiple decisions can correlate observations. Differences do not establish significance, "
    "a leak, optimal strategy or EV.",
    "Target exclusion is exact room/account membership, not a person identity or automatic alias expansion."};
constexpr const char* GROUP_GONE = "The frozen group changed or was removed; reopen it";
constexpr const char* CHANGED =
    "The comparison source population or question changed; refresh both sides before reviewing histories";

const json& value_of(const json& params, std::string_view key) { return note_fields::member(params, key); }

int64_t safe_count(const json& value, const std::string& label) {
    // The unsigned case is compared as uint64_t because converting a huge unsigned value to
    // int64_t first could turn it negative. Floating values are refused even when whole, so 3
    // passes and 3.0 does not.
    const bool safe = value.is_number_integer() &&
                      (value.is_number_unsigned() ? value.get<uint64_t>() <= uint64_t(MAX_SAFE)
                                                  : value.get<int64_t>() >= 0 && value.get<int64_t>() <= MAX_SAFE);
    if (!safe) throw AnalyticsError(label + " is not a safe nonnegative count");
    return value.get<int64_t>();
}

// An integer net within the safe range, else null.
json safe_net(const json& value) {
    if (!value.is_number_integer() || value.is_number_unsigned()) return nullptr;
    const int64_t net = value.get<int64_t>();
    return net >= -MAX_SAFE && net <= MAX_SAFE ? json(net) : json(nullptr);
}

std::string hash_control(const json& value, std::string_view key) {
    if (!note_fields::lower_hex(value, 64)) throw AnalyticsError(std::string(key) + " requires an exact SHA-256 digest");
    return value.get<std::string>();
}

// An omitted flag means the target is excluded. Booleans, the numbers 0 and 1 and the texts "0"
// and "1" are accepted; other values, such as "true" as text, are refused rather than guessed at.
bool exclusion(const json& value) {
    if (value.is_null()) return true;
    if (value.is_boolean()) return value.get<bool>();
    if (value == 0 || value == "0") return false;
    if (value == 1 || value == "1") return true;
    throw AnalyticsError("exclude_target must be 0 or 1");
}

using Account = std::pair<std::string, std::string>;

// Keeps the order it is given. The result is both passed to the engine as identities and hashed as
// the group's membership, so callers sort first when the order must be stable.
json accounts_json(const std::vector<Account>& accounts) {
    json out = json::array();
    for (const auto& [room, player] : accounts) out.push_back({{"room", room}, {"player", player}});
    return out;
}

// Every row as a list of column values, the check before the statement and
// before each row.
std::vector<json> rows(core::Connection& db, const std::function<void()>& check, const std::string& sql,
                       const std::vector<core::SqlValue>& args) {
    check();
    auto statement = db.prepare(sql);
    // SQLite numbers its parameters from 1, hence the shift. The arguments must follow the order
    // of the question marks in the text.
    for (std::size_t i = 0; i < args.size(); ++i) statement.bind(static_cast<int>(i + 1), args[i]);
    std::vector<json> out;
    while (true) {
        check();
        if (!statement.step()) break;
        json row = json::array();
        for (int i = 0; i < statement.column_count(); ++i) row.push_back(column_json(statement, i));
        out.push_back(std::move(row));
    }
    return out;
}

}  // namespace

// The checked form of a request, filled once by admit and then only read. The group is held twice:
// saved_members as stored, and effective as actually measured, which is sorted and not empty once
// admit returns.
struct PlayerComparison::Admitted {
    QueryFilters parsed;
    json filters;
    Account target;
    json alias;
    json saved_members;
    std::vector<Account> effective;
    bool exclude = true;
    // True only if the target really was a saved member and was dropped. exclude records the
    // request, so exclude can be true while this stays false.
    bool target_excluded = false;
    int64_t other_room = 0;
    json definition;
    std::string definition_hash;
    std::string id;
    int64_t version = 0;
    std::string epoch;
    // Empty only when report is asked without a hash; admit insists on one for hands.
    std::optional<std::string> expected_hash;
    // The page controls.
    std::string side, mode;
    int64_t limit = 25, offset = 0;
};

// An empty check becomes a function that does nothing, so the rest of the class can call check_
// without testing it. The engine gets the same callback, which lets a cancellation reach its work
// too.
PlayerComparison::PlayerComparison(core::Connection& db, std::function<void()> check)
    : db_(&db), check_(check ? std::move(check) : [] {}),
      engine_(std::make_unique<analytics::Analytics>(db, false)) {
    engine_->check = check_;
}

// Defaulted here because the unique_ptr can only delete Analytics where that type is complete.
PlayerComparison::~PlayerComparison() = default;

// Turns raw parameters into an Admitted or throws. The order goes from cheap to costly: field
// names, page controls, dataset and epoch, filters, statistic, then the group. Later steps lean on
// earlier ones, for example the target account takes its room from the parsed filters.
PlayerComparison::Admitted PlayerComparison::admit(const json& params, const std::string& dataset, bool hands) {
    if (!params.is_object()) throw AnalyticsError("Player comparison requires an object");
    std::set<std::string_view> allowed(query_filters::FILTER_KEYS.begin(), query_filters::FILTER_KEYS.end());
    // These two are ordinary filter keys but are not accepted here. The accounts of a comparison
    // come from target_player and from the saved group, not from a player filter.
    allowed.erase("player");
    allowed.erase("situation");
    allowed.insert(CONTROLS.begin(), CONTROLS.end());
    if (hands) allowed.insert(SAMPLE.begin(), SAMPLE.end());
    std::vector<std::string> unknown;
    for (const auto& [key, value] : params.items()) {
        if (!allowed.contains(key)) unknown.push_back(key);
    }
    if (!unknown.empty()) {
        // Sorted so that the message is the same however the caller ordered the fields.
        std::sort(unknown.begin(), unknown.end());
        std::string listed;
        for (const auto& key : unknown) listed += (listed.empty() ? "" : ", ") + key;
        throw AnalyticsError("Unknown player comparison fields: " + listed);
    }
    Admitted out;
    if (hands) {
        const json& side = value_of(params, "side");
        const json& mode = value_of(params, "mode");
        if ((side != "player" && side != "group") || (mode != "hits" && mode != "opportunities")) {
            throw AnalyticsError("Choose player or group and hits or opportunities");
        }
        out.side = side.get<std::string>();
        out.mode = mode.get<std::string>();
        if (params.contains("limit")) out.limit = statistic_errors::integer(params["limit"], "limit", 1, MAX_PAGE);
        if (params.contains("offset")) out.offset = statistic_errors::integer(params["offset"], "offset", 0, 100000000);
    }
    // The client states which dataset it was looking at. A mismatch is a conflict and not a bad
    // request, because the question itself may be well formed but belong to the other database.
    if ((dataset != "user" && dataset != "demo") || value_of(params, "expected_dataset") != dataset) {
        throw PlayerComparisonConflict("The selected hand database changed; reopen the comparison");
    }
    // Form and freshness are told apart: an epoch that is not 32 lowercase hex digits is a bad
    // request, while a well-formed one that differs from the stored meta value is a conflict the
    // client can cure by reopening.
    if (!note_fields::lower_hex(value_of(params, "expected_database_epoch"), 32)) {
        throw AnalyticsError("Comparison requires the current database epoch");
    }
    out.epoch = params["expected_database_epoch"].get<std::string>();
    if (db_->query_text("SELECT value FROM meta WHERE key='database_epoch'") != out.epoch) {
        throw PlayerComparisonConflict("The database epoch changed; reopen the comparison");
    }

    out.parsed = QueryFilters::parse(query_filters::filter_subset(params));
    const QueryFilters& f = out.parsed;
    // Every one of these must be fixed, otherwise hits and nets from different games, currencies
    // or scales would be pooled into one figure.
    if (f.room.empty() || f.family != "draw" || f.variant.empty() || f.ruleset_id.empty() || f.currency.empty() ||
        !f.unit_scale || f.betting.empty() || f.game_kind.empty()) {
        throw AnalyticsError(
            "Choose one exact pure-draw room, game, ruleset, currency, source scale, betting structure and game "
            "context");
    }
    const json games = variants::canonical_variant_list();
    // Variant, family and ruleset have to match within a single catalogue entry. A real variant
    // combined with another game's ruleset is refused.
    const bool known = std::any_of(games.begin(), games.end(), [&](const json& game) {
        return game.value("id", std::string()) == f.variant && game.value("family", std::string()) == "draw" &&
               game.value("ruleset_id", std::string()) == f.ruleset_id;
    });
    if (!known) throw AnalyticsError("The exact pure-draw game and ruleset do not match");
    // The filters as parsed, not as sent. This form goes into the hashed report and into the
    // statistic evaluation, while out.parsed drives the row queries, so both must come from the
    // same parse.
    out.filters = f.to_json();
    if (!player_cohorts::exact_identity(json(f.room))) {
        throw AnalyticsError("Room requires an exact nonempty account identity");
    }
    const json& target = value_of(params, "target_player");
    if (!player_cohorts::exact_identity(target)) {
        throw AnalyticsError("Target player requires an exact nonempty account identity");
    }
    out.target = {f.room, target.get<std::string>()};

    out.version = statistic_errors::integer(value_of(params, "version"), "version", 1, MAX_SAFE);
    out.definition = engine_->definition(value_of(params, "statistic_id"), out.version);
    out.id = out.definition.value("id", std::string());
    const std::string source = out.definition.value("source", std::string("participant"));
    // Only statistics whose value is hits over opportunities can go on, since side_statistics and
    // difference recompute the percentage from those two counts. A missing source counts as
    // participant and a missing unit as percent.
    if (out.id == "observed_hands" || out.id == "hybrid_observed_hands" ||
        statistic_expressions::is_expression(out.definition) ||
        out.definition.value("unit", std::string("percent")) != "percent" ||
        (source != "participant" && source != "decision")) {
        throw AnalyticsError("Choose one ordinary percentage statistic; ratios and formulas use different denominators");
    }
    const auto families = statistic_predicates::definition_families(out.definition);
    if (std::find(families.begin(), families.end(), "draw") == families.end()) {
        throw AnalyticsError("The statistic does not apply to pure draw");
    }
    // The caller names both a version and the hash of the body it saw. Checking the hash catches a
    // definition whose content differs although its id and version still match.
    const std::string expected = hash_control(value_of(params, "expected_definition_hash"), "expected_definition_hash");
    out.definition_hash = hud_manifest::canonical_hash(out.definition);
    if (expected != out.definition_hash) {
        throw PlayerComparisonConflict("The immutable statistic body changed; reopen its exact revision");
    }

    // Validated outside the try block, so a malformed revision keeps its own error instead of
    // being reported as a group that changed.
    const std::string revision = alias_scope::validate_revision(value_of(params, "alias_revision"));
    alias_scope::ResolvedAlias resolved;
    try {
        resolved = alias_scope::resolve_alias(*db_, value_of(params, "alias_id"), "report", nullptr, nullptr, revision);
    } catch (const alias_scope::AliasScopeConflict&) {
        throw;
    } catch (const core::ValueError&) {
        throw PlayerComparisonConflict(GROUP_GONE);
    }
    if (resolved.alias.value("kind", std::string("group")) != "group") {
        throw AnalyticsError("Comparison requires a saved research group, not a person alias");
    }
    out.alias = resolved.alias;
    out.saved_members = resolved.members;

    out.exclude = exclusion(value_of(params, "exclude_target"));
    for (const json& item : out.saved_members) {
        const Account account{item.value("room", std::string()), item.value("player", std::string())};
        // The room is tested first, so a foreign account is counted there and nowhere else. With
        // target A/x excluded and members A/x, A/y and B/z, effective becomes A/y, other_room is 1
        // and target_excluded is true.
        if (account.first != f.room) {
            ++out.other_room;
        } else if (out.exclude && account == out.target) {
            out.target_excluded = true;
        } else {
            out.effective.push_back(account);
        }
    }
    // The order feeds membership_hash and the effective_members list, so sorting keeps the
    // comparison hash independent of the order in which the group was stored.
    std::sort(out.effective.begin(), out.effective.end());
    if (out.effective.empty()) {
        throw AnalyticsError(
            "The effective group is empty after the exact room and target exclusion; choose another group");
    }
    // The test is on the key's presence, not its value: a field that is sent goes through the
    // digest check, and only an absent one counts as not given.
    if (const json& hash = value_of(params, "expected_comparison_hash"); params.contains("expected_comparison_hash")) {
        out.expected_hash = hash_control(hash, "expected_comparison_hash");
    } else if (hands) {
        throw AnalyticsError("Contributing histories require the original comparison hash");
    }
    return out;
}

namespace {

// What build gathers for one side. SideRows::finish fills population and proof, and
// side_statistics supplies the rest, so the record is complete only after both.
struct SideRecord {
    json population;
    std::string proof;
    json statistics;
};

scope_compiler::ScopeOptions side_scope(const std::vector<Account>& accounts) {
    scope_compiler::ScopeOptions options;
    options.identities = accounts_json(accounts);
    // SideRows selects hand_row_id, room, player and timestamp from the eligible stage, so
    // removing one of those names here would break its statement.
    options.projection = std::set<std::string>{"net", "room", "player", "timestamp", "hand_row_id"};
    options.hand_id = false;
    return options;
}

// A side's eligible rows in hand order, each hashed into its source proof
// and counted as it passes, so nothing of the side is held in memory. The
// digest comes from the narrow identity index, never from the wide hand row.
class SideRows {
public:
    // The check is kept by reference and must outlive this object. The ORDER BY matters three
    // times: it makes the digest repeatable, puts rows of one hand next to each other for the
    // counters, and allows the merge in build. SQLite refuses to prepare the statement if the
    // index named by INDEXED BY is absent.
    SideRows(core::Connection& db, analytics::Analytics& engine, const std::function<void()>& check,
             const QueryFilters& filters, const std::vector<Account>& accounts)
        : check_(check) {
        const auto scope = statistic_evaluation::scope(engine, filters, side_scope(accounts));
        check_();
        statement_ = db.prepare(scope.sql +
                                " SELECT e.hand_row_id,e.room,e.player,h.digest,e.timestamp FROM eligible e JOIN hands h "
                                "INDEXED BY hands_row_identity ON h.id=e.hand_row_id ORDER BY e.hand_row_id,e.room,"
                                "e.player");
        for (std::size_t i = 0; i < scope.values.size(); ++i) statement_.bind(static_cast<int>(i + 1), scope.values[i]);
    }

    // The next row, or false once every row was read.
    bool next() {
        check_();
        if (!statement_.step()) return false;
        json line = json::array();
        // Only the hand row id, room, player and digest enter the proof; the timestamp in column 4
        // is used for the date range alone. The newline after each array keeps neighbouring rows
        // apart in the hashed text.
        for (int i = 0; i < 4; ++i) line.push_back(column_json(statement_, i));
        digest_.update(line.dump() + "\n");
        ++player_hands_;
        const int64_t id = statement_.column_int64(0);
        // Relies on the rows of a hand being adjacent. If they were not, a hand would be counted
        // as unique again each time it reappeared.
        if (hand_ != id) {
            hand_ = id;
            in_hand_ = 0;
            ++unique_hands_;
        }
        // Counts a hand once, at its second row. A hand with three accounts of the side adds 1 to
        // overlap_hands and 2 to extra_player_hands.
        if (++in_hand_ == 2) ++overlap_hands_;
        // The player name alone is enough as a key because admit leaves only accounts of one room
        // on either side.
        players_.insert(statement_.column_text(2));
        std::string moment = statement_.column_text(4);
        if (!first_ || moment < *first_) first_ = moment;
        // The string is moved only here, after the first_ test has finished with it.
        if (!last_ || moment > *last_) last_ = std::move(moment);
        return true;
    }

    // Valid only after next has returned true at least once. After the end it still gives the last
    // hand read, so the caller must look at next's result before using it.
    int64_t hand() const { return *hand_; }

    // Call once, after next has returned false. Called earlier, it would give a proof and counts
    // for only the rows read so far. A side without rows gets zero counts and null dates.
    void finish(SideRecord& side) {
        side.proof = digest_.finish_hex();
        side.population = {
            {"player_hands", safe_count(player_hands_, "player_hands")},
            {"unique_hands", safe_count(unique_hands_, "unique_hands")},
            {"accounts_with_hands", safe_count(static_cast<int64_t>(players_.size()), "accounts_with_hands")},
            {"first_hand", first_ ? json(*first_) : json(nullptr)},
            {"last_hand", last_ ? json(*last_) : json(nullptr)},
            {"overlap_hands", safe_count(overlap_hands_, "overlap_hands")},
            {"extra_player_hands", safe_count(player_hands_ - unique_hands_, "extra_player_hands")}};
    }

private:
    const std::function<void()>& check_;
    core::Statement statement_;
    core::Sha256 digest_;
    int64_t player_hands_ = 0, unique_hands_ = 0, overlap_hands_ = 0, in_hand_ = 0;
    std::optional<int64_t> hand_;
    std::set<std::string> players_;
    // SQLite's MIN and MAX of text: byte order, as std::string compares.
    std::optional<std::string> first_, last_;
};

// The side's pooled statistic: one evaluation over all its accounts,
// checked rather than trusted.
json side_statistics(analytics::Analytics& engine, const json& filters, const std::vector<Account>& accounts,
                     const json& definition, const std::string& definition_hash, const std::string& id,
                     int64_t version) {
    statistic_batches::ManyOptions options;
    options.identities = accounts_json(accounts);
    options.versions = {{id, version}};
    // result is a copy on purpose: value_of returns a reference, and the map from evaluate_many is
    // a temporary that ends with this statement.
    const json result = value_of(statistic_batches::evaluate_many(engine, json::array({id}), filters, options), id);
    // The evaluation looks the definition up by id and version, so the body it used is hashed
    // again and compared with the one admit accepted.
    if (hud_manifest::canonical_hash(value_of(result, "definition")) != definition_hash) {
        throw PlayerComparisonConflict("Statistic evaluation changed the pinned definition");
    }
    const int64_t hits = safe_count(value_of(result, "hits"), "Hits");
    const int64_t opportunities = safe_count(value_of(result, "opportunities"), "Opportunities");
    if (hits > opportunities) throw AnalyticsError("Statistic hits exceed opportunities");
    const json coverage = player_cohorts::verified_coverage(
        value_of(result, "coverage"), {"Comparison statistic coverage could not be verified",
                                       "Comparison coverage counts do not reconcile",
                                       "Comparison coverage state does not match its counts", safe_count});
    json value = value_of(result, "value");
    // A percentage computed on incomplete coverage is withheld, while the raw hits and
    // opportunities are still reported. A null coverage record leaves the value alone.
    if (!coverage.is_null() && coverage["state"] != "ready") value = nullptr;
    // The value is checked against the counts with the tolerance verify_value allows. For 1 hit in
    // 3 opportunities, 33.33 is about 0.0033 off and passes, while 33.3 is about 0.033 off and is
    // refused.
    player_cohorts::verify_value(value, hits, opportunities, "Statistic percentage disagrees with its raw counts");
    return {{"hits", hits},
            {"opportunities", opportunities},
            {"value", value},
            {"coverage", coverage},
            {"denominator_unit", definition.value("source", std::string("participant")) == "decision"
                                     ? "recorded decisions"
                                     : "player hands"}};
}

// From the raw fractions, never from the rounded side values.
json difference(const json& target, const json& group) {
    // Also guards the division: a value that is not null has passed verify_value, which demands
    // positive opportunities.
    if (target["value"].is_null() || group["value"].is_null()) return nullptr;
    const auto rate = [](const json& side) {
        return 100.0 * side["hits"].get<double>() / side["opportunities"].get<double>();
    };
    // With 1 of 3 against 1 of 6 this gives 16.67, whereas subtracting the rounded 33.33 and 16.67
    // would give 16.66. A positive result means the target's rate is the higher one.
    return statistic_predicates::round2(rate(target) - rate(group));
}

}  // namespace

// Assembles the complete report and hashes it last. Anything placed in the report before the hash
// becomes part of what a client must match later, so values that vary between identical requests
// do not belong there.
json PlayerComparison::build(const Admitted& a, const std::string& dataset) {
    const std::vector<Account> target{a.target};
    SideRecord player, group;
    // Both sides are read side by side in hand order: a hand in which the
    // target and an effective member both sat is shared. With the target
    // kept in the group, each of its histories is shared.
    int64_t shared = 0;
    std::optional<int64_t> counted;
    {
        SideRows target_rows(*db_, *engine_, check_, a.parsed, target);
        SideRows group_rows(*db_, *engine_, check_, a.parsed, a.effective);
        // Both sides are advanced once before the loop, because hand may not be called until a
        // first row has been read.
        bool in_target = target_rows.next(), in_group = group_rows.next();
        while (in_target || in_group) {
            // The side with the lower hand id moves forward, and a finished side lets the other
            // run on to its end so that its proof covers every row. For target hands 3, 7 and
            // group hands 3, 3, 9, the match at 3 counts once, the second 3 is passed over, and
            // shared ends at 1.
            if (in_target && (!in_group || target_rows.hand() < group_rows.hand())) {
                in_target = target_rows.next();
            } else if (!in_target || group_rows.hand() < target_rows.hand()) {
                in_group = group_rows.next();
            } else {
                // The guard keeps a hand from being counted again should the target side give more
                // than one row for it.
                if (counted != target_rows.hand()) ++shared;
                counted = target_rows.hand();
                in_target = target_rows.next();
            }
        }
        target_rows.finish(player);
        group_rows.finish(group);
    }
    player.statistics = side_statistics(*engine_, a.filters, target, a.definition, a.definition_hash, a.id, a.version);
    group.statistics = side_statistics(*engine_, a.filters, a.effective, a.definition, a.definition_hash, a.id, a.version);

    // Read once and used both as the report's generation and inside population_revision, so the
    // two agree.
    const std::string research = stat_research_projection::generation(*db_);
    const json effective = accounts_json(a.effective);
    json report = {
        {"schema_version", 1},
        {"kind", "player_group_comparison"},
        {"dataset", dataset},
        {"database_epoch", a.epoch},
        {"definition", a.definition},
        {"definition_hash", a.definition_hash},
        {"filters", a.filters},
        {"generation", research},
        {"population_revision",
         hud_manifest::canonical_hash({{"target_sources", player.proof},
                                       {"group_sources", group.proof},
                                       {"research_generation", research},
                                       {"continuation_generation", draw_continuation::generation(*db_)},
                                       {"raise_generation", raise_opportunities::generation(*db_)},
                                       {"context_revision", hud_storage::context_revision(*db_)}})},
        {"target",
         {{"room", a.target.first},
          {"player", a.target.second},
          {"statistics", player.statistics},
          {"population", player.population}}},
        {"group",
         {{"alias_id", a.alias["id"]},
          {"alias_revision", a.alias["revision"]},
          {"name", a.alias["name"]},
          {"kind", "group"},
          {"saved_members", a.saved_members},
          {"effective_members", effective},
          {"saved_member_count", a.saved_members.size()},
          {"effective_member_count", a.effective.size()},
          {"excluded_other_room_members", a.other_room},
          {"exclude_target", a.exclude},
          {"target_excluded", a.target_excluded},
          {"membership_hash", hud_manifest::canonical_hash({{"members", effective}})},
          {"statistics", group.statistics},
          {"population", group.population}}},
        {"shared_histories",
         {{"unique_hands", safe_count(shared, "Shared histories")},
          {"basis", "Matching source histories shared by the two populations; these are not independent opportunities."}}},
        {"descriptive_difference_pp", difference(player.statistics, group.statistics)},
        {"boundaries", json(std::vector<std::string>(BOUNDARIES.begin(), BOUNDARIES.end()))}};
    // Taken before the comparison_hash key exists, so the hash does not cover itself. The page
    // fields and the publication revision are added by the callers afterwards and stay outside it
    // too.
    report["comparison_hash"] = hud_manifest::canonical_hash(report);
    if (a.expected_hash && *a.expected_hash != report["comparison_hash"]) {
        throw PlayerComparisonConflict(CHANGED);
    }
    return report;
}

// The number of clears so far, serving as a ticket: keep accepts a report only if no clear has
// happened since the ticket was taken.
uint64_t ReportMemo::opened() const {
    std::lock_guard guard(lock_);
    return clears_;
}

// Returns a copy made under the lock, so the caller's report is unaffected when another thread
// evicts or clears the entry.
std::optional<json> ReportMemo::find(const std::string& key) const {
    std::lock_guard guard(lock_);
    for (const auto& [kept, report] : entries_) {
        if (kept == key) return report;
    }
    return std::nullopt;
}

void ReportMemo::keep(uint64_t opened, const std::string& key, const json& report) {
    std::lock_guard guard(lock_);
    // A report begun before a clear may describe data that the clear was meant to drop, so it is
    // discarded quietly. The caller still gets its own result.
    if (opened != clears_) return;
    // Removing an entry with the same key first avoids duplicates and avoids evicting another
    // report needlessly. When the memo is full, the entry kept longest ago goes, whether or not it
    // was read since.
    std::erase_if(entries_, [&](const auto& entry) { return entry.first == key; });
    if (entries_.size() == LIMIT) entries_.erase(entries_.begin());
    entries_.emplace_back(key, report);
}

void ReportMemo::clear() {
    std::lock_guard guard(lock_);
    ++clears_;
    entries_.clear();
}

// Has to be called before report or hands for the memo to be used at all. Only the address is
// stored, so the memo must outlive this object. The ticket is taken here, before any reading, so a
// clear during the build is noticed.
void PlayerComparison::remember(ReportMemo& memo, std::string read_revision) {
    memo_ = &memo;
    read_revision_ = std::move(read_revision);
    opened_ = memo.opened();
}

json PlayerComparison::built(const Admitted& a, const json& params, const std::string& dataset) {
    if (memo_ == nullptr) return build(a, dataset);
    // The question without its sample controls and expected hash, read at
    // one revision with the generations the hash binds besides the rows.
    json question = params;
    // report and hands for the same question therefore meet in one entry. Differently spelled but
    // equal requests, such as exclude_target 0 and "0", get separate keys, which costs a second
    // build but cannot return the wrong report.
    for (const auto key : SAMPLE) question.erase(std::string(key));
    question.erase("expected_comparison_hash");
    const std::string key = read_revision_ + '\n' + dataset + '\n' + stat_research_projection::generation(*db_) + '\n' +
                            draw_continuation::generation(*db_) + '\n' + raise_opportunities::generation(*db_) + '\n' +
                            std::to_string(hud_storage::context_revision(*db_)) + '\n' + question.dump();
    if (std::optional<json> kept = memo_->find(key)) {
        // The expected hash was left out of the key, so a memo hit must make the same comparison
        // that build makes, or a stale hash would be accepted.
        if (a.expected_hash && *a.expected_hash != (*kept)["comparison_hash"]) throw PlayerComparisonConflict(CHANGED);
        return std::move(*kept);
    }
    json report = build(a, dataset);
    // Reached only when build did not throw, so a comparison that ended in a conflict leaves
    // nothing behind.
    memo_->keep(opened_, key, report);
    return report;
}

json PlayerComparison::report(const json& params, const std::string& dataset) {
    check_();
    return hud_manifest::configuration_snapshot(*db_, check_, [&] {
        // Admission runs even when the report is already memoized, so the dataset, epoch,
        // definition and group pins are tested on each request.
        json out = built(admit(params, dataset, false), params, dataset);
        // The route publishes it only at the read revision it was admitted at.
        out["_comparison_publication_revision"] = nullptr;
        return out;
    });
}

json PlayerComparison::hands(const json& params, const std::string& dataset) {
    check_();
    return hud_manifest::configuration_snapshot(*db_, check_, [&] {
        const Admitted a = admit(params, dataset, true);
        json out = built(a, params, dataset);
        // The group side uses the effective members, so the sample comes from the same accounts as
        // the group's percentage.
        const std::vector<Account> accounts = a.side == "player" ? std::vector<Account>{a.target} : a.effective;
        // The side's rows are read through the statistic's own evaluation,
        // so any opponent group it captured is admitted around the page.
        out.update(opponent_group_consumers::guarded("many", *engine_, *db_, std::vector<json>{a.definition}, a.filters,
                                                     [&] { return page(a, accounts); }));
        out["_comparison_publication_revision"] = nullptr;
        return out;
    });
}

// Reads one page of a side's hands, newest first, in up to three steps: the page rows, a separate
// total if the page is empty, and the per-account counters if it is not. Every seated account is
// then checked against the side before it is shown.
json PlayerComparison::page(const Admitted& a, const std::vector<std::pair<std::string, std::string>>& accounts) {
    {
        const std::set<Account> side(accounts.begin(), accounts.end());

        // Each source row of the side with its opportunity and hit flags.
        const auto evaluated = statistic_evaluation::evaluation_query(
            *engine_, a.definition, a.parsed, false, false, accounts_json(accounts),
            {"room", "player", "hand_row_id", "net"}, false);
        // The page reads `eligible` twice (the picked hands, then the page's
        // seated rows), so it is copied once; the stages around it stay
        // inline rather than each being copied whole as well.
        std::string chain = statistic_evaluation::inline_chain(evaluated.sql);
        const std::string inline_eligible = " eligible AS " + std::string(core::not_materialized_hint()) + "(";
        // If the hint is empty or the text is not found, the chain runs as it is. The replacement
        // affects how SQLite carries out the query, not which rows it returns.
        if (const std::size_t at = chain.rfind(inline_eligible);
            !core::not_materialized_hint().empty() && at != std::string::npos) {
            chain.replace(at, inline_eligible.size(), " eligible AS " + std::string(core::materialized_hint()) + "(");
        }
        // DISTINCT makes the hand the unit of the sample: a hand where two members had an
        // opportunity, or one member had several, takes one place on the page and adds one to the
        // total.
        const std::string picked = chain +
                                   ",picked AS MATERIALIZED (SELECT DISTINCT hand_row_id FROM evaluated WHERE "
                                   "opportunity=1" +
                                   (a.mode == "hits" ? " AND hit=1" : "") + ")";
        std::vector<core::SqlValue> page_args = evaluated.values;
        // The limit and offset placeholders come after those of the chain, so their values must be
        // appended last and in this order. The id breaks ties between equal timestamps, which
        // keeps a hand from moving between pages.
        page_args.emplace_back(a.limit);
        page_args.emplace_back(a.offset);
        const std::vector<json> page = rows(
            *db_, check_,
            picked +
                ",page AS MATERIALIZED (SELECT h.id,julianday(h.timestamp) AS moment FROM picked p JOIN hands h "
                "INDEXED BY hands_context_scope ON h.id=p.hand_row_id ORDER BY moment DESC,h.id DESC LIMIT ? OFFSET ?)"
                ",seated AS MATERIALIZED (SELECT hand_row_id,room,player,net FROM eligible WHERE hand_row_id IN "
                "(SELECT id FROM page))"
                " SELECT h.id,h.digest,h.hand_id,h.room,h.family,h.variant,h.ruleset_id,h.timestamp,h.table_name,"
                "h.hero,h.status,h.currency,h.unit_scale,s.player_count,s.event_count,s.hero_net,"
                "(SELECT json_group_array(json_array(m.room,m.player,m.net)) FROM seated m WHERE m.hand_row_id=h.id),"
                "(SELECT COUNT(*) FROM seated m WHERE m.hand_row_id=h.id),(SELECT COUNT(*) FROM picked) FROM page pg "
                "JOIN hands h ON h.id=pg.id "
                "LEFT JOIN hand_summaries s ON s.hand_row_id=h.id ORDER BY pg.moment DESC,h.id DESC",
            page_args);

        // The page's rows carry the total; only a page past the end reads it alone.
        const int64_t total = safe_count(
            page.empty() ? rows(*db_, check_, picked + " SELECT COUNT(*) FROM picked", evaluated.values).at(0)[0]
                         : page[0][18],
            "Sample total");
        std::vector<int64_t> ids;
        for (const json& row : page) ids.push_back(row[0].get<int64_t>());
        // Per (hand, account) counters of the page's hands only.
        std::map<std::pair<int64_t, Account>, std::pair<int64_t, int64_t>> counters;
        if (!ids.empty()) {
            std::vector<core::SqlValue> args = evaluated.values;
            // All ids travel as one JSON array in a single parameter, so the statement has the
            // same number of placeholders for any page size. It is bound last because its
            // placeholder follows those of the evaluation.
            args.emplace_back(core::canonical_json(json(ids)));
            for (const json& row :
                 rows(*db_, check_,
                      evaluated.sql +
                          " SELECT hand_row_id,room,player,SUM(opportunity=1),SUM(opportunity=1 AND hit=1) FROM "
                          "evaluated WHERE hand_row_id IN (SELECT value FROM json_each(?)) GROUP BY hand_row_id,room,"
                          "player",
                      args)) {
                // The stored pair is hits first, then opportunities, the reverse of the column
                // order in the query.
                counters[{row[0].get<int64_t>(), {row[1].get<std::string>(), row[2].get<std::string>()}}] = {
                    safe_count(row[4], "Member hits"), safe_count(row[3], "Member opportunities")};
            }
        }

        // These names match result columns 0 to 15 by position. Columns 16, 17 and 18 hold the
        // seated accounts, their count and the sample total and are read by index, so a change to
        // the SELECT list must be mirrored in both places.
        constexpr std::array<const char*, 16> COLUMNS = {
            "id",       "digest",     "hand_id",    "room",       "family",       "variant",
            "ruleset_id", "timestamp", "table_name", "hero",       "status",       "currency",
            "unit_scale", "player_count", "event_count", "net"};
        json hands = json::array();
        for (const json& row : page) {
            check_();
            json hand = json::object();
            for (std::size_t i = 0; i < COLUMNS.size(); ++i) hand[COLUMNS[i]] = row[i];
            const int64_t id = row[0].get<int64_t>();
            const int64_t selected = safe_count(row[17], "Selected player hands");
            const json seated = core::parse_strict_json(row[16].get<std::string>());
            std::set<Account> seen;
            json members = json::array();
            json side_net = int64_t{0};
            for (const json& entry : seated) {
                const Account account{entry[0].get<std::string>(), entry[1].get<std::string>()};
                // An account may sit only once in a hand. A repeat would count its net twice in
                // side_net, so the request fails instead.
                if (!seen.insert(account).second) throw AnalyticsError("Sample member provenance did not reconcile");
                if (!side.contains(account)) {
                    throw AnalyticsError("Sample member is outside the selected effective population");
                }
                const json net = safe_net(entry[2]);
                // One unusable net makes the sum null for the whole hand, and later accounts
                // cannot bring it back, so a partial sum is not shown as the side's result.
                if (net.is_null()) {
                    side_net = nullptr;
                } else if (!side_net.is_null()) {
                    const int64_t sum = side_net.get<int64_t>() + net.get<int64_t>();
                    // Each operand is already within MAX_SAFE, but two such values can add up to
                    // one outside it, so the sum is tested again.
                    side_net = sum >= -MAX_SAFE && sum <= MAX_SAFE ? json(sum) : json(nullptr);
                }
                const auto found = counters.find({id, account});
                // A seated account without a counter row is still listed, with 0 hits and 0
                // opportunities, because the hand may have been picked through another member.
                const auto [hits, opportunities] =
                    found == counters.end() ? std::pair<int64_t, int64_t>{0, 0} : found->second;
                members.push_back({{"room", account.first},
                                   {"player", account.second},
                                   {"net", net},
                                   {"hits", hits},
                                   {"opportunities", opportunities}});
            }
            if (static_cast<int64_t>(members.size()) != selected) {
                throw AnalyticsError("Sample member provenance did not reconcile");
            }
            // json_group_array was given no order, so the members are sorted here to make the
            // output repeatable.
            std::sort(members.begin(), members.end(), [](const json& left, const json& right) {
                return std::tie(left["room"].get_ref<const std::string&>(), left["player"].get_ref<const std::string&>()) <
                       std::tie(right["room"].get_ref<const std::string&>(), right["player"].get_ref<const std::string&>());
            });
            hand["selected_player_hands"] = selected;
            // Must be read before the next statement moves members away.
            hand["overlap"] = members.size() > 1;
            hand["members"] = std::move(members);
            hand["side_net"] = side_net;
            // The variant and ruleset columns may be null; a null variant is passed on as empty
            // text and a null ruleset as no value.
            hand["variant_name"] = variants::variant_name(row[5].is_string() ? row[5].get<std::string>() : std::string(),
                                                          row[6].is_string() ? std::optional<std::string_view>(
                                                                                   row[6].get_ref<const std::string&>())
                                                                             : std::nullopt);
            hands.push_back(std::move(hand));
        }
        // None of these keys occurs in the report, so merging the page in hands overwrites nothing
        // that comparison_hash covers. ids and hands have the same order.
        return json{{"side", a.side},
                    {"mode", a.mode},
                    {"limit", a.limit},
                    {"offset", a.offset},
                    {"total", total},
                    {"ids", ids},
                    {"hands", std::move(hands)},
                    {"sample_basis",
                     "Each source history appears once. Members retain exact side-account hits/opportunities. "
                     "side_net sums those account outcomes; net remains the recorded hero outcome, not action profit "
                     "or EV."}};
    }
}

}  // namespace qm::player_comparison
