/*
 * Finds the accounts whose results on one pinned percentage statistic, or on one to four joined by
 * "and", fall within given count and rate bounds. A request is admitted first: its fields,
 * database, exact game, statistic revision and bounds are checked and gathered into one record per
 * condition. Selection::run then evaluates the population once, classifies each account, pools the
 * matching ones and builds a preview document. Admission and evaluation run inside one
 * configuration snapshot, so both read the same database state. The preview carries hashes of the
 * question, result and membership, and a later request can send the preview hash back to be
 * refused if anything it covers has changed.
 */
#include "quill_mark/notes/player_cohorts.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "quill_mark/core/json.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/hands/variants.hpp"
#include "quill_mark/notes/note_fields.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"
#include "quill_mark/statistics/analytics.hpp"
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
#include "quill_mark/storage/schema/layout.hpp"

namespace qm::player_cohorts {

using core::AnalyticsError;
using query_filters::QueryFilters;

namespace {

constexpr std::array<std::string_view, 13> V1_CONTROLS = {
    "statistic_id", "version",       "expected_definition_hash", "min_opportunities",       "min_hits",
    "max_hits",     "min_rate_bps",  "max_rate_bps",             "limit",                   "offset",
    "expected_dataset", "expected_database_epoch", "expected_preview_hash"};
// Apart from conditions, each of these is also in V1_CONTROLS, so the common part of a
// multi-condition request passes admit once a condition is joined to it. Bounds at the top level
// of such a request are refused as unknown.
constexpr std::array<std::string_view, 6> V2_CONTROLS = {"conditions",       "limit",
                                                         "offset",           "expected_dataset",
                                                         "expected_database_epoch", "expected_preview_hash"};
// Inside a condition these must be JSON integers; a numeric text is refused before admit sees it.
constexpr std::array<std::string_view, 6> CONDITION_INTEGERS = {"version",  "min_opportunities", "min_hits",
                                                                "max_hits", "min_rate_bps",      "max_rate_bps"};
// In the order an account's overall classification takes the first.
constexpr std::array<std::string_view, 5> CLASSES = {"matched", "coverage_unknown", "no_opportunities",
                                                     "below_minimum", "outside_bounds"};

constexpr const char* EXACT_FIELDS =
    "Choose one exact room, game family, variant, ruleset, currency, source unit scale, betting structure and game "
    "context";
constexpr const char* SITUATION =
    "Cohort discovery cannot reinterpret an actor-specific study. Choose a pinned conditional percentage statistic "
    "instead";
constexpr const char* CONDITION_SHAPE =
    "Each condition requires an exact statistic revision/hash and minimum opportunities, with only literal "
    "count/rate bounds";

const json& value_of(const json& params, std::string_view key) { return note_fields::member(params, key); }

// An empty result means that every key is allowed, which is what both callers test for.
std::string sorted_unknown(const json& params, const std::set<std::string_view>& allowed) {
    std::vector<std::string> unknown;
    for (const auto& [key, value] : params.items()) {
        if (!allowed.contains(key)) unknown.push_back(key);
    }
    std::sort(unknown.begin(), unknown.end());
    std::string out;
    for (const auto& key : unknown) out += (out.empty() ? "" : ", ") + key;
    return out;
}

std::string digest(const json& value, std::string_view label) {
    if (!note_fields::lower_hex(value, 64)) throw AnalyticsError(std::string(label) + " must be a lowercase SHA-256 digest");
    return value.get<std::string>();
}

// Unsigned values are compared before any conversion to signed, so a number above the int64_t
// range is judged by its real size.
int64_t safe_count(const json& value, const std::string& label) {
    if (!value.is_number_integer() || (value.is_number_unsigned() ? value.get<uint64_t>() > uint64_t(MAX_SAFE)
                                                                   : value.get<int64_t>() < 0 ||
                                                                         value.get<int64_t>() > MAX_SAFE)) {
        throw AnalyticsError(label + " is not a nonnegative safe integer");
    }
    return value.get<int64_t>();
}

// verified_coverage takes its texts and count reader from the caller; this is the set used for
// each record evaluated here.
const EngineRefusals COHORT_REFUSALS = {"Statistic coverage could not be verified for cohort selection",
                                        "Statistic coverage counts do not reconcile",
                                        "Statistic coverage state does not match its counts", safe_count};

std::string identity(const json& value, std::string_view label) {
    if (!exact_identity(value)) throw AnalyticsError(std::string(label) + " must be an exact nonempty account identity");
    return value.get<std::string>();
}

// The bounds of one admitted question: inclusive, in exact integers.
struct Bounds {
    // The defaults other than min_opportunities bound nothing: no upper hit limit, and 0 to 10000
    // basis points is 0% to 100%.
    int64_t min_opportunities = 1;
    int64_t min_hits = 0;
    std::optional<int64_t> max_hits;
    int64_t min_rate_bps = 0;
    int64_t max_rate_bps = 10000;

    // This form goes into the question that the preview and membership hashes cover, so renaming
    // or adding a member changes those hashes for unchanged data. An absent upper hit bound is
    // written as null rather than left out.
    json to_json() const {
        return {{"min_opportunities", min_opportunities},
                {"min_hits", min_hits},
                {"max_hits", max_hits ? json(*max_hits) : json(nullptr)},
                {"min_rate_bps", min_rate_bps},
                {"max_rate_bps", max_rate_bps},
                {"bounds", "inclusive"},
                {"rate_unit", "basis_points"}};
    }
};

// For a multi-condition request one of these exists per condition. The filters, epoch, page and
// expected preview come from the common keys, so they are the same in each.
struct Admitted {
    QueryFilters parsed;
    json filters;
    std::string id;
    int64_t version = 0;
    json definition;
    std::string definition_hash;
    Bounds bounds;
    int64_t limit = 50;
    int64_t offset = 0;
    std::string epoch;
    std::optional<std::string> expected_preview;
};

// Integers through the engine's reader; absent means the default.
int64_t integer_or(const json& params, std::string_view key, int64_t minimum, int64_t maximum, int64_t fallback) {
    // Only an absent key takes the default; an explicit null still goes to the reader.
    if (!params.contains(key)) return fallback;
    return statistic_errors::integer(params[std::string(key)], key, minimum, maximum);
}

// The variant and family must match the same record, and the ruleset must be that record's own or
// one in its rulesets list. A failed record does not end the search, since a later one may share
// the variant and family.
bool game_known(const QueryFilters& filters) {
    for (const json& record : variants::canonical_variant_list()) {
        if (record.value("id", std::string()) != filters.variant || record.value("family", std::string()) != filters.family) {
            continue;
        }
        if (record.value("ruleset_id", std::string()) == filters.ruleset_id) return true;
        for (const json& ruleset : record.value("rulesets", json::array())) {
            if (ruleset.value("id", std::string()) == filters.ruleset_id) return true;
        }
    }
    return false;
}

// One single-statistic question (or one condition joined with the common
// keys), admitted in the documented order.
Admitted admit(analytics::Analytics& engine, const json& params, const std::string& dataset) {
    if (!params.is_object()) throw AnalyticsError("Cohort selection requires an object");
    std::set<std::string_view> allowed(query_filters::FILTER_KEYS.begin(), query_filters::FILTER_KEYS.end());
    allowed.insert(V1_CONTROLS.begin(), V1_CONTROLS.end());
    if (const std::string unknown = sorted_unknown(params, allowed); !unknown.empty()) {
        throw AnalyticsError("Unknown cohort fields: " + unknown);
    }
    // A request made for another dataset is a conflict rather than a malformed question, so the
    // caller can tell a changed database from bad input.
    if ((dataset != "user" && dataset != "demo") || value_of(params, "expected_dataset") != dataset) {
        throw CohortConflict("The selected hand database changed; reopen the cohort question");
    }
    Admitted out;
    // Only the shape is tested here, as 32 lowercase hex digits; run compares the value with the
    // stored epoch.
    if (!note_fields::lower_hex(value_of(params, "expected_database_epoch"), 32)) {
        throw AnalyticsError("Cohorts require the selected database epoch");
    }
    out.epoch = params["expected_database_epoch"].get<std::string>();

    // The raw value is tested before the filters are parsed, and the parsed situation again
    // afterwards, so an actor-specific study gets this refusal by either route.
    if (statistic_errors::non_empty(value_of(params, "situation"))) throw AnalyticsError(SITUATION);
    out.parsed = QueryFilters::parse(query_filters::filter_subset(params));
    if (!out.parsed.player.empty()) {
        throw AnalyticsError("Cohort discovery selects accounts; clear the single-player filter first");
    }
    if (!out.parsed.situation.is_null()) throw AnalyticsError(SITUATION);
    const QueryFilters& f = out.parsed;
    // All eight fields are required, so the counts pooled later come from one exact game and one
    // currency and unit scale.
    if (f.room.empty() || f.family.empty() || f.variant.empty() || f.ruleset_id.empty() || f.currency.empty() ||
        !f.unit_scale || f.betting.empty() || f.game_kind.empty()) {
        throw AnalyticsError(EXACT_FIELDS);
    }
    identity(json(f.room), "Room");
    if (!game_known(f)) throw AnalyticsError("The cohort game/ruleset identity is unsupported or inconsistent");
    out.filters = f.to_json();

    out.version = statistic_errors::integer(value_of(params, "version"), "version", 1, MAX_SAFE);
    // The id is then taken from the loaded definition, not from the request, and that id keys the
    // evaluation results and the duplicate test.
    out.definition = engine.definition(value_of(params, "statistic_id"), out.version);
    out.id = out.definition.value("id", std::string());
    // A definition without a source counts as participant, and one without a unit counts as
    // percent. Anything else is refused because the rate bounds and pooling below assume hits out
    // of opportunities.
    const std::string source = out.definition.value("source", std::string("participant"));
    if (statistic_expressions::is_expression(out.definition) ||
        out.definition.value("unit", std::string("percent")) != "percent" ||
        (source != "participant" && source != "decision")) {
        throw AnalyticsError(
            "Choose one ordinary percentage statistic. Ratios and formulas have different denominator/rate units");
    }
    const auto families = statistic_predicates::definition_families(out.definition);
    if (std::find(families.begin(), families.end(), f.family) == families.end()) {
        throw AnalyticsError("The selected statistic does not apply to this game family");
    }
    const std::string expected = digest(value_of(params, "expected_definition_hash"), "expected_definition_hash");
    // The hash is computed again from the loaded body, so a definition that differs under the same
    // id and version is a conflict even though the lookup succeeded.
    out.definition_hash = hud_manifest::canonical_hash(out.definition);
    if (expected != out.definition_hash) {
        throw CohortConflict("The pinned statistic body changed; reopen its exact revision");
    }

    Bounds& b = out.bounds;
    // There is no fallback for this bound, and its minimum is 1, so an account without
    // opportunities cannot match.
    b.min_opportunities = statistic_errors::integer(value_of(params, "min_opportunities"), "min_opportunities", 1, MAX_SAFE);
    b.min_hits = integer_or(params, "min_hits", 0, MAX_SAFE, 0);
    // An empty text from a query means no upper hit bound, like null.
    if (const json& max_hits = value_of(params, "max_hits"); !max_hits.is_null() && max_hits != "") {
        b.max_hits = statistic_errors::integer(max_hits, "max_hits", 0, MAX_SAFE);
    }
    b.min_rate_bps = integer_or(params, "min_rate_bps", 0, 10000, 0);
    b.max_rate_bps = integer_or(params, "max_rate_bps", 0, 10000, 10000);
    // Equal bounds are allowed: min_hits 5 with max_hits 5 asks for exactly five hits.
    if ((b.max_hits && b.min_hits > *b.max_hits) || b.min_rate_bps > b.max_rate_bps) {
        throw AnalyticsError("Cohort lower bounds must not exceed upper bounds");
    }
    // Without an expected hash, run builds the preview and skips the comparison.
    if (const json& preview = value_of(params, "expected_preview_hash"); !preview.is_null()) {
        out.expected_preview = digest(preview, "expected_preview_hash");
    }
    out.limit = integer_or(params, "limit", 1, MAX_PAGE, 50);
    out.offset = integer_or(params, "offset", 0, 100000000, 0);
    return out;
}

// A pinned statistic as a cohort condition.
struct Pinned {
    std::string key;  // id@version
    Admitted admitted;
};

// One account's inventory row and, once evaluated, its results. The conditions array follows the
// order of the pinned list, and the pooling step relies on that to index it.
struct Candidate {
    std::string room, player;
    int64_t player_hands = 0;
    json first_hand, last_hand;
    json conditions = json::array();  // per pinned condition, in order
    std::string_view classification;
};

// The order of the tests decides the class. Coverage that is present but not ready wins over
// everything, so an account with zero opportunities and pending hands is coverage_unknown, not
// no_opportunities. Null coverage is no obstacle by itself, but a null value with opportunities
// above zero also counts as unknown.
std::string_view classify(const Bounds& b, int64_t hits, int64_t opportunities, const json& value, const json& coverage) {
    if ((!coverage.is_null() && coverage.value("state", std::string()) != "ready") ||
        (opportunities > 0 && value.is_null())) {
        return "coverage_unknown";
    }
    if (opportunities == 0) return "no_opportunities";
    if (opportunities < b.min_opportunities) return "below_minimum";
    // Exact integer comparisons keep both rate bounds inclusive; counts are
    // at most 2^53, so the products stay far inside 128 bits.
    const __int128 scaled = static_cast<__int128>(hits) * 10000;
    // With 1 hit in 3 opportunities, scaled is 10000. A minimum of 3333 basis points compares it
    // with 9999 and passes; a maximum of 3333 compares with the same 9999 and fails, although the
    // rounded percentage shows 33.33.
    if (hits < b.min_hits || (b.max_hits && hits > *b.max_hits) ||
        scaled < static_cast<__int128>(b.min_rate_bps) * opportunities ||
        scaled > static_cast<__int128>(b.max_rate_bps) * opportunities) {
        return "outside_bounds";
    }
    return "matched";
}

// The pool is a ratio of sums, not a mean of percentages: 1 of 2 and 1 of 8 give 2 of 10, so 20,
// where the mean would be 31.25. No opportunities gives null instead of a division by zero.
json pooled_value(int64_t hits, int64_t opportunities) {
    if (opportunities == 0) return nullptr;
    return statistic_predicates::round2(static_cast<double>(hits) * 100.0 / static_cast<double>(opportunities));
}

std::string denominator_unit(const json& definition) {
    return definition.value("source", std::string("participant")) == "decision" ? "recorded decisions"
                                                                                : "player hands";
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte letter counts
// once and the text limit applies to characters, not bytes.
std::size_t code_points(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(),
                                                  [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

// The limit of 160 is in code points, not bytes. Control characters from 0 to 31 and 127 to 159
// and surrogates are refused. Nothing is trimmed, so spaces stay part of the identity.
bool exact_identity(const json& value) {
    if (!value.is_string()) return false;
    const auto decoded = core::decode_utf8(value.get_ref<const std::string&>());
    if (!decoded || decoded->empty() || decoded->size() > 160) return false;
    return std::none_of(decoded->begin(), decoded->end(), [](char32_t c) {
        return c < 32 || (c >= 127 && c <= 159) || (c >= 0xD800 && c <= 0xDFFF);
    });
}

// Null coverage passes through as null. Otherwise the version, the state name, the counts and
// their sum must all hold before the same document is returned unchanged.
json verified_coverage(const json& coverage, const EngineRefusals& refusals) {
    if (coverage.is_null()) return nullptr;
    const auto state = coverage.is_object() ? coverage.find("state") : coverage.end();
    const auto version = coverage.is_object() ? coverage.find("version") : coverage.end();
    // The object and end tests come before the dereferences they protect, so their order in this
    // condition matters.
    if (!coverage.is_object() || version == coverage.end() || !version->is_number_integer() || *version != 1 ||
        state == coverage.end() || (*state != "ready" && *state != "calculating" && *state != "unavailable")) {
        throw AnalyticsError(refusals.malformed);
    }
    std::map<std::string, int64_t> counts;
    for (const char* key : {"total_player_hands", "known_player_hands", "pending_player_hands",
                            "unavailable_player_hands"}) {
        counts[key] = refusals.count(value_of(coverage, key), std::string("Coverage ") + key);
    }
    // Known, pending and unavailable hands must add up to the total. With a total of 10, 7 known
    // and 3 pending reconcile, and the state must then be calculating.
    if (counts["known_player_hands"] + counts["pending_player_hands"] + counts["unavailable_player_hands"] !=
        counts["total_player_hands"]) {
        throw AnalyticsError(refusals.unreconciled);
    }
    // One unavailable hand outweighs any number of pending ones, and ready requires both to be
    // zero.
    const char* expected = counts["unavailable_player_hands"] > 0 ? "unavailable"
                           : counts["pending_player_hands"] > 0   ? "calculating"
                                                                  : "ready";
    if (*state != expected) throw AnalyticsError(refusals.state);
    return coverage;
}

// A null value is accepted here, and classify decides what it means. A number needs opportunities
// above zero, which is tested before the division.
void verify_value(const json& value, int64_t hits, int64_t opportunities, const char* refusal) {
    if (value.is_null()) return;
    const bool number = value.is_number_integer() || (value.is_number_float() && std::isfinite(value.get<double>()));
    // Rounding to two decimals moves a percentage by at most 0.005, and the small excess leaves
    // room for floating-point error. For 1 of 3, 33.33 is off by about 0.0033 and passes, while
    // 33.34 is off by about 0.0067 and is refused.
    if (!number || opportunities <= 0 || value.get<double>() < 0 || value.get<double>() > 100 ||
        std::fabs(value.get<double>() - static_cast<double>(hits) * 100.0 / static_cast<double>(opportunities)) >
            0.0051) {
        throw AnalyticsError(refusal);
    }
}

// Rebuilds from a preview the same question that run hashed. The members here must stay in step
// with question_doc there, or hashing this with the members would no longer give membership_hash.
// Full definitions are left out, as their hashes stand for them.
json question(const json& preview) {
    json out = {{"schema_version", preview.at("schema_version")},
                {"dataset", preview.at("dataset")},
                {"database_epoch", preview.at("database_epoch")},
                {"filters", preview.at("filters")}};
    if (preview.at("schema_version") == 2) {
        out["combination"] = "and";
        out["conditions"] = json::array();
        for (const json& pinned : preview.at("conditions")) {
            out["conditions"].push_back({{"key", pinned.at("key")},
                                         {"definition_hash", pinned.at("definition_hash")},
                                         {"condition", pinned.at("condition")}});
        }
    } else {
        out["definition_hash"] = preview.at("definition_hash");
        out["condition"] = preview.at("condition");
    }
    return out;
}

// The connection is borrowed, so it must outlive this object. An empty check becomes a function
// that does nothing, which lets later code call it without testing.
PlayerCohorts::PlayerCohorts(core::Connection& db, std::function<void()> check)
    : db_(&db), check_(check ? std::move(check) : [] {}),
      engine_(std::make_unique<analytics::Analytics>(db, false)) {
    // The engine gets the same check, so it can also be called during the engine's own work.
    engine_->check = check_;
}

PlayerCohorts::~PlayerCohorts() = default;

// The presence of conditions alone chooses the form. A null conditions member still goes to
// select_v2, which refuses it as not being an array.
json PlayerCohorts::select(const json& params, const std::string& dataset) {
    if (!params.is_object()) throw AnalyticsError("Cohort selection requires an object");
    return params.contains("conditions") ? select_v2(params, dataset) : select_v1(params, dataset);
}

namespace {

// The whole evaluation of admitted conditions on the open savepoint.
class Selection {
public:
    // Only references are kept, so the object must not outlive the call that makes it; both
    // callers use it as a temporary.
    Selection(core::Connection& db, analytics::Analytics& engine, const std::function<void()>& check)
        : db_(db), engine_(engine), check_(check) {}

    json run(const std::vector<Pinned>& pinned, int version, const std::string& dataset);

private:
    // Combines the HUD context revision and the research generation, with "missing" standing for
    // either when its table does not exist. The hash enters the preview hash, so a change in
    // either one makes an earlier preview stale even if each account's counts are the same.
    json population_revision() {
        json context = "missing";
        if (layout::table_exists(db_, "hud_cache_meta")) context = hud_storage::context_revision(db_);
        const std::string research =
            layout::table_exists(db_, "meta") ? stat_research_projection::generation(db_) : std::string("missing");
        return hud_manifest::canonical_hash(
            {{"schema_version", 1}, {"hud_context_revision", context}, {"research_generation", research}});
    }

    core::Connection& db_;
    analytics::Analytics& engine_;
    const std::function<void()>& check_;
};

json Selection::run(const std::vector<Pinned>& pinned, int version, const std::string& dataset) {
    // The list must not be empty. The common fields are read from the last entry, which is as good
    // as any other because every condition was joined to the same common keys.
    const Admitted& last = pinned.back().admitted;
    // A missing epoch row is treated like a different epoch, as a conflict.
    const auto stored = db_.query_text("SELECT value FROM meta WHERE key='database_epoch'");
    if (!stored || *stored != last.epoch) {
        throw CohortConflict("The hand database epoch changed; reopen cohort selection");
    }
    const std::string revision = population_revision();

    // The versions are keyed by id alone, so two revisions of one statistic would overwrite each
    // other here. select_v2 refuses repeated ids before this point.
    json ids = json::array();
    json versions = json::object();
    for (const Pinned& p : pinned) {
        ids.push_back(p.admitted.id);
        versions[p.admitted.id] = p.admitted.version;
    }
    // A population past the cap is only counted. One within it is read in
    // one pass that counts it, lists its accounts in binary order with their
    // hands and sums every participant statistic per account; only such a
    // population pays for the decision statements and coverage queries.
    statistic_batches::AccountPopulation read = statistic_batches::evaluate_population_by_account(
        engine_, ids, last.filters, versions, static_cast<std::size_t>(MAX_CANDIDATES));
    const json& totals = read.totals;
    json population = {
        {"candidate_accounts", safe_count(totals["candidate_accounts"], "Population candidate_accounts")},
        {"player_hands", safe_count(totals["player_hands"], "Population player_hands")},
        {"unique_hands", safe_count(totals["unique_hands"], "Population unique_hands")}};
    const int64_t candidate_accounts = population["candidate_accounts"].get<int64_t>();
    // The class counters start as null and stay so when the population is over the cap, which
    // tells "not evaluated" from a real zero.
    population["evaluated_accounts"] = 0;
    for (const char* key : {"ready_accounts", "matched_accounts", "coverage_unknown_accounts",
                            "no_opportunities_accounts", "below_minimum_accounts", "outside_bounds_accounts"}) {
        population[key] = nullptr;
    }

    // Limit and offset are left out of the question, so turning the page leaves the hashes
    // unchanged.
    json question_doc = {{"schema_version", version},
                         {"dataset", dataset},
                         {"database_epoch", last.epoch},
                         {"filters", last.filters}};
    json conditions_doc = json::array();
    if (version == 1) {
        question_doc["definition_hash"] = last.definition_hash;
        question_doc["condition"] = last.bounds.to_json();
    } else {
        question_doc["combination"] = "and";
        question_doc["conditions"] = json::array();
        for (const Pinned& p : pinned) {
            question_doc["conditions"].push_back({{"key", p.key},
                                                  {"definition_hash", p.admitted.definition_hash},
                                                  {"condition", p.admitted.bounds.to_json()}});
            conditions_doc.push_back({{"key", p.key},
                                      {"definition", p.admitted.definition},
                                      {"definition_hash", p.admitted.definition_hash},
                                      {"condition", p.admitted.bounds.to_json()}});
        }
    }

    std::string state = "ready";
    json candidates_doc = json::array();
    json players = json::array();
    json members = nullptr, total = nullptr, pooled = nullptr, membership_hash = nullptr;
    bool selection_complete = false, members_complete = false;
    // Each condition counts its own classes, separately from the account's overall class.
    std::vector<std::map<std::string_view, int64_t>> partitions(pinned.size());

    // Too large a population is not an error. The preview still goes out with its state, totals
    // and hash, but without candidates, members or pooled figures.
    if (candidate_accounts > MAX_CANDIDATES) {
        state = "candidate_limit_exceeded";
    } else {
        // The counted total and the listed accounts must agree, or the preview's totals would
        // describe a different population from its rows.
        if (static_cast<int64_t>(read.accounts.size()) != candidate_accounts) {
            throw CohortConflict("The account inventory changed while selecting the cohort");
        }
        // Candidates keep the order of read.accounts, and the index into read.hands further down
        // depends on it; sorting or skipping a row here would give accounts each other's hands.
        std::vector<Candidate> candidates;
        for (const json& row : read.accounts) {
            // The caller's check runs for each account, so an exception from it ends a long
            // evaluation early.
            check_();
            Candidate c;
            c.room = identity(row["room"], "Room");
            c.player = identity(row["player"], "Player");
            c.player_hands = safe_count(row["player_hands"], "Population player_hands");
            c.first_hand = row["first_hand"];
            c.last_hand = row["last_hand"];
            candidates.push_back(std::move(c));
        }
        const std::map<statistic_batches::Account, json>& evaluated = read.records;

        // A class that no account falls into reads as zero, since the map creates a missing entry
        // with that value.
        std::map<std::string_view, int64_t> counts;
        std::vector<std::pair<int64_t, int64_t>> sums(pinned.size());
        int64_t pooled_player_hands = 0;
        std::vector<int64_t> matched_hands;
        std::vector<json> matched;
        for (std::size_t at = 0; at < candidates.size(); ++at) {
            Candidate& c = candidates[at];
            check_();
            // Results are looked up by room and player together, so the same player name in two
            // rooms remains two accounts.
            const auto found = evaluated.find({c.room, c.player});
            if (found == evaluated.end()) throw AnalyticsError("The statistic evaluation lost an inventory account");
            for (std::size_t k = 0; k < pinned.size(); ++k) {
                check_();
                const Pinned& p = pinned[k];
                const json& result = value_of(found->second, p.admitted.id);
                // The definition that the engine reports using is hashed again for every account,
                // so counts made under another body cannot be judged by the pinned bounds.
                if (hud_manifest::canonical_hash(value_of(result, "definition")) != p.admitted.definition_hash) {
                    throw CohortConflict(version == 1 ? "A statistic evaluation changed the pinned definition"
                                                      : "A statistic evaluation changed its pinned definition");
                }
                const int64_t hits = safe_count(value_of(result, "hits"), "Statistic hits");
                const int64_t opportunities = safe_count(value_of(result, "opportunities"), "Statistic opportunities");
                if (hits > opportunities) throw AnalyticsError("Statistic hits exceed opportunities");
                const json coverage = verified_coverage(value_of(result, "coverage"), COHORT_REFUSALS);
                json value = value_of(result, "value");
                verify_value(value, hits, opportunities, "The statistic percentage does not match its raw counts");
                const std::string_view classification = classify(p.admitted.bounds, hits, opportunities, value, coverage);
                // The value is blanked after classification, so a percentage from incomplete data
                // is not shown. The raw counts and the coverage stay in the record.
                if (classification == "coverage_unknown") value = nullptr;
                ++partitions[k][classification];
                c.conditions.push_back({{"key", p.key},
                                        {"hits", hits},
                                        {"opportunities", opportunities},
                                        {"value", value},
                                        {"coverage", coverage},
                                        {"classification", classification}});
            }
            // The first failing class in the documented order that any
            // condition has; matched only when every condition matched.
            std::string_view overall = "matched";
            // If one condition is below_minimum and another coverage_unknown, the account is
            // coverage_unknown, which comes earlier in the list. The matched class is skipped
            // because one matching condition does not make the account match.
            for (const auto name : CLASSES) {
                if (name == "matched") continue;
                const bool any = std::any_of(c.conditions.begin(), c.conditions.end(),
                                             [&](const json& item) { return item["classification"] == name; });
                if (any) {
                    overall = name;
                    break;
                }
            }
            c.classification = overall;
            ++counts[overall];

            json doc = {{"room", c.room},
                        {"player", c.player},
                        {"player_hands", c.player_hands},
                        {"first_hand", c.first_hand},
                        {"last_hand", c.last_hand}};
            // The single-statistic form puts the one condition's results directly on the account;
            // the other form keeps them as a list.
            if (version == 1) {
                const json& only = c.conditions[0];
                for (const char* key : {"hits", "opportunities", "value", "coverage"}) doc[key] = only[key];
            } else {
                doc["conditions"] = c.conditions;
            }
            doc["classification"] = overall;
            if (overall == "matched") {
                // Only matched accounts are pooled, and each condition keeps its own sums, because
                // the statistics can have different opportunities.
                for (std::size_t k = 0; k < pinned.size(); ++k) {
                    sums[k].first += c.conditions[k]["hits"].get<int64_t>();
                    sums[k].second += c.conditions[k]["opportunities"].get<int64_t>();
                }
                pooled_player_hands += c.player_hands;
                const std::vector<int64_t>& hands = read.hands.at(at);
                matched_hands.insert(matched_hands.end(), hands.begin(), hands.end());
                // The document is copied here because it is moved into the candidate list just
                // below.
                matched.push_back(doc);
            }
            candidates_doc.push_back(std::move(doc));
        }

        population["evaluated_accounts"] = candidates.size();
        // Ready means evaluated with known coverage, not matched: 10 accounts with 2 unknown give
        // 8, including those below the minimum or outside the bounds.
        population["ready_accounts"] = static_cast<int64_t>(candidates.size()) - counts["coverage_unknown"];
        for (const auto name : CLASSES) population[std::string(name) + "_accounts"] = counts[name];
        selection_complete = true;
        total = matched.size();
        // With 70 matches, offset 50 and limit 50 give the last 20. An offset past the end gives
        // an empty page, while total still reports all the matches.
        for (int64_t i = last.offset; i < last.offset + last.limit && i < static_cast<int64_t>(matched.size()); ++i) {
            players.push_back(matched[static_cast<std::size_t>(i)]);
        }
        // Above the member cap the list and its hash stay null rather than being cut short, so a
        // partial group cannot pass for the full one. The page, total and pooled figures are still
        // given.
        if (static_cast<int64_t>(matched.size()) <= MAX_MEMBERS) {
            members_complete = true;
            members = json::array();
            for (const json& doc : matched) members.push_back({{"room", doc["room"]}, {"player", doc["player"]}});
            // The hash covers the question together with the members, so the same accounts found
            // by a different question give a different hash.
            membership_hash = hud_manifest::canonical_hash({{"question", question_doc}, {"members", members}});
        } else {
            state = "member_limit_exceeded";
        }

        int64_t unique_hands = 0;
        // This case needs no sort, because the population pass already counted these distinct
        // hands. It also covers an empty population.
        if (matched.size() == candidates.size()) {
            // Every account matched: the population's own distinct hands.
            unique_hands = population["unique_hands"].get<int64_t>();
        } else {
            // The distinct hands among the matched accounts' eligible rows,
            // from the hands the population pass listed per account.
            std::sort(matched_hands.begin(), matched_hands.end());
            unique_hands = std::unique(matched_hands.begin(), matched_hands.end()) - matched_hands.begin();
        }
        safe_count(pooled_player_hands, "Pooled player hands");
        json pooled_list = json::array();
        // The hand figures repeat in every entry because they describe the matched accounts; only
        // the hits, opportunities, value and unit differ by condition.
        for (std::size_t k = 0; k < pinned.size(); ++k) {
            const int64_t hits = safe_count(sums[k].first, "Pooled hits");
            const int64_t opportunities = safe_count(sums[k].second, "Pooled opportunities");
            json entry = {{"hits", hits},
                          {"opportunities", opportunities},
                          {"value", pooled_value(hits, opportunities)},
                          {"player_hands", pooled_player_hands},
                          {"unique_hands", unique_hands},
                          {"overlap_player_hands", pooled_player_hands - unique_hands},
                          {"denominator_unit", denominator_unit(pinned[k].admitted.definition)}};
            if (version == 2) entry["key"] = pinned[k].key;
            pooled_list.push_back(std::move(entry));
        }
        // Version 1 returns the single entry as an object, and version 2 returns the list even for
        // one condition.
        pooled = version == 1 ? pooled_list[0] : pooled_list;
    }

    // The hash covers every evaluated account, not just the matches, so a changed count on an
    // account that failed the bounds also changes it. The visible page is not part of it.
    const std::string preview_hash = hud_manifest::canonical_hash({{"question", question_doc},
                                                                   {"population_revision", revision},
                                                                   {"state", state},
                                                                   {"population", population},
                                                                   {"candidates", candidates_doc}});
    // The comparison comes after the full evaluation, because the new hash exists only then.
    if (last.expected_preview && *last.expected_preview != preview_hash) {
        throw CohortConflict("The cohort preview changed. Review its current members before freezing the group");
    }

    json preview = {{"schema_version", version},
                    {"kind", "statistic_player_cohort"},
                    {"dataset", dataset},
                    {"database_epoch", last.epoch},
                    {"population_revision", revision},
                    {"filters", last.filters},
                    {"population", population},
                    {"limits", {{"max_candidates", MAX_CANDIDATES}, {"max_members", MAX_MEMBERS}, {"max_page", MAX_PAGE}}},
                    {"candidates", candidates_doc},
                    {"players", players},
                    {"pooled", pooled},
                    {"members", members},
                    {"total", total},
                    {"limit", last.limit},
                    {"offset", last.offset},
                    {"selection_complete", selection_complete},
                    {"members_complete", members_complete},
                    {"membership_hash", membership_hash},
                    {"state", state},
                    {"preview_hash", preview_hash}};
    if (version == 1) {
        preview["definition"] = last.definition;
        preview["definition_hash"] = last.definition_hash;
        preview["condition"] = last.bounds.to_json();
        preview["snapshot_basis"] =
            "One SQLite read snapshot. Evidence revisions are not complete source freshness; the preview hash "
            "identifies the evaluated question and result.";
        preview["freeze_basis"] =
            "A saved group captures the complete explicit room/player membership. It does not merge people or grant "
            "HUD authority. Refreshing the question can select different accounts; a frozen group stays unchanged.";
    } else {
        preview["combination"] = "and";
        preview["conditions"] = conditions_doc;
        preview["limits"]["max_conditions"] = MAX_CONDITIONS;
        json partition_doc = json::array();
        // One account can fall in different classes for different conditions, so these counts need
        // not equal the overall ones in population, though each condition's classes add up to the
        // evaluated accounts.
        for (std::size_t k = 0; k < pinned.size(); ++k) {
            json entry = {{"key", pinned[k].key}};
            for (const auto name : CLASSES) entry[std::string(name) + "_accounts"] = partitions[k][name];
            partition_doc.push_back(std::move(entry));
        }
        preview["condition_partitions"] = std::move(partition_doc);
        preview["snapshot_basis"] =
            "One bounded SQLite snapshot. Each pinned condition keeps its own raw hit/opportunity fraction; "
            "displayed rounded percentages never decide membership.";
        preview["freeze_basis"] =
            "All conditions must match. Unknown coverage in any condition excludes the account. Saving freezes only "
            "exact room/account membership, not a live rule, person identity or HUD authority.";
    }
    // A last check runs before the finished preview is handed back.
    check_();
    return preview;
}

}  // namespace

json PlayerCohorts::select_v1(const json& params, const std::string& dataset) {
    // Admission happens inside the snapshot, so the definition that is hashed and the hands that
    // are counted belong to the same state.
    return hud_manifest::configuration_snapshot(*db_, check_, [&] {
        std::vector<Pinned> pinned;
        Admitted admitted = admit(*engine_, params, dataset);
        // The key is built before admitted is moved into the list.
        const std::string key = admitted.id + "@" + std::to_string(admitted.version);
        pinned.push_back({key, std::move(admitted)});
        return Selection(*db_, *engine_, check_).run(pinned, 1, dataset);
    });
}

// Settles the request's own shape before opening the snapshot, then joins each condition to the
// common fields and admits it as if it were a single-statistic question. The results share one
// evaluation.
json PlayerCohorts::select_v2(const json& params, const std::string& dataset) {
    std::set<std::string_view> allowed(query_filters::FILTER_KEYS.begin(), query_filters::FILTER_KEYS.end());
    allowed.insert(V2_CONTROLS.begin(), V2_CONTROLS.end());
    if (const std::string unknown = sorted_unknown(params, allowed); !unknown.empty()) {
        throw AnalyticsError("Unknown multi-condition cohort fields: " + unknown);
    }
    json conditions = params["conditions"];
    // Conditions may come as a JSON array or as a text holding one. The length is tested before
    // parsing, so an oversized text costs no parse.
    if (conditions.is_string()) {
        const std::string& text = conditions.get_ref<const std::string&>();
        if (code_points(text) > MAX_CONDITIONS_TEXT) throw AnalyticsError("Cohort conditions are too large");
        try {
            conditions = core::parse_strict_json(text);
        } catch (const std::exception&) {
            throw AnalyticsError("Conditions require a closed JSON array");
        }
    }
    if (!conditions.is_array() || conditions.empty() || static_cast<int64_t>(conditions.size()) > MAX_CONDITIONS) {
        throw AnalyticsError("Choose one to four percentage conditions");
    }
    // What remains is the filters, page, dataset, epoch and expected hash that each condition is
    // joined to.
    json common = params;
    common.erase("conditions");
    return hud_manifest::configuration_snapshot(*db_, check_, [&] {
        std::vector<Pinned> pinned;
        std::set<std::string> seen;
        for (const json& condition : conditions) {
            check_();
            // A condition may hold only these eight members, of which four are required. An absent
            // optional bound takes its default in admit.
            if (!condition.is_object() ||
                !note_fields::members_within(condition, {"statistic_id", "version", "expected_definition_hash",
                                                         "min_opportunities", "min_hits", "max_hits", "min_rate_bps",
                                                         "max_rate_bps"}) ||
                !condition.contains("statistic_id") || !condition.contains("version") ||
                !condition.contains("expected_definition_hash") || !condition.contains("min_opportunities")) {
                throw AnalyticsError(CONDITION_SHAPE);
            }
            for (const auto key : CONDITION_INTEGERS) {
                const json& value = value_of(condition, key);
                // An explicit null is accepted only for max_hits, where it means no upper bound.
                if (!condition.contains(key) || value.is_number_integer() || (key == "max_hits" && value.is_null())) {
                    continue;
                }
                throw AnalyticsError("Condition counts, versions and basis-point bounds must be literal integers");
            }
            // Since a condition is limited to its eight members, joining it cannot replace the
            // dataset, epoch, page or expected hash.
            json joined = common;
            for (const auto& [key, value] : condition.items()) joined[key] = value;
            Admitted admitted = admit(*engine_, joined, dataset);
            // Only the id is compared, so two revisions of one statistic are refused as well as an
            // exact repeat.
            if (!seen.insert(admitted.id).second) {
                throw AnalyticsError(
                    "Use each statistic once; combine its bounds instead of duplicate or conflicting revisions");
            }
            // These two ids are refused by name, after admit has already accepted the definition
            // as a percentage.
            if (admitted.id == "observed_hands" || admitted.id == "hybrid_observed_hands") {
                throw AnalyticsError("Observed hand totals are not percentage cohort conditions");
            }
            const std::string key = admitted.id + "@" + std::to_string(admitted.version);
            pinned.push_back({key, std::move(admitted)});
        }
        return Selection(*db_, *engine_, check_).run(pinned, 2, dataset);
    });
}

}  // namespace qm::player_cohorts
