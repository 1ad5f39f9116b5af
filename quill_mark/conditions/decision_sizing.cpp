/*
 * Sorts the size of a betting decision into named buckets by generating SQLite text over rows
 * aliased q, and turns one result row into a JSON account of its bucket. prepare_request comes
 * first: it checks the request and stores the chosen dimension and stakes revision under private
 * keys of the view, which context and sample_witness read later. enrich_sql asks terms for the SQL
 * pieces of a dimension, has bucket_case build the bucket column from them, and wraps the result
 * as a further CTE through stage. When a witness dimension is given, that CTE also carries _size_
 * columns, which sample_witness folds into one object and removes from the row.
 */
#include "quill_mark/conditions/decision_sizing.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/storage/recorded_stakes.hpp"
#include "quill_mark/storage/schema/hud_storage.hpp"

namespace qm::decision_sizing {

namespace {

using core::AnalyticsError;

constexpr const char* UNSUPPORTED_DIMENSION = "Choose one supported current-decision sizing quantity";
constexpr const char* REVISION_WITHOUT_STUDY = "A sizing revision requires an active v2 sizing study";
constexpr const char* NOT_SUCCESSIVE = "Current-decision sizing requires successive v2 analysis";
constexpr const char* BAD_REVISION = "Provide the exact recorded-stakes sizing revision";
constexpr const char* STAKES_CHANGED = "Recorded stakes changed; refresh the sizing study before continuing";
constexpr const char* UNSUPPORTED_MAPPING = "Unsupported sizing SQL mapping";
constexpr const char* UNSUPPORTED_QUANTITY = "Unsupported current sizing quantity";

// Selects the test bucket_case writes: Equals compares the numerator with zero, Ratio compares
// numerator over denominator in ten-thousandths, and Count compares a whole number. None marks
// buckets without limits, which bucket_case skips because its fixed branches already give those
// ids.
enum class Bound { Equals, Ratio, Count, None };

// Ranges are half-open: lower is included and upper is not, so a ratio of exactly 2500 belongs to
// 25–<50% and not to the bucket below.
struct Bucket {
    std::string_view id;
    std::string_view label;
    Bound kind;
    int64_t lower = 0;
    // Empty means no upper limit; bounds_json then reports null and bucket_case leaves out the
    // upper test.
    std::optional<int64_t> upper;
    // Keeps a zero numerator out of a range whose lower limit is 0, so that it lands only in the
    // zero bucket.
    bool exclude_zero = false;
};

// Limits are in ten-thousandths of the pot. Each upper limit repeats the next lower one, so a
// known ratio meets exactly one bucket; a gap would send rows to the ELSE branch as unavailable.
// The ids are also what validate_path accepts, so renaming one makes selections that name it
// invalid.
constexpr std::array<Bucket, 10> POT_BUCKETS = {{
    {"zero", "0", Bound::Equals, 0, std::nullopt, false},
    {"positive_lt25", ">0–<25%", Bound::Ratio, 0, 2500, true},
    {"pct25_50", "25–<50%", Bound::Ratio, 2500, 5000, false},
    {"pct50_75", "50–<75%", Bound::Ratio, 5000, 7500, false},
    {"pct75_100", "75–<100%", Bound::Ratio, 7500, 10000, false},
    {"pct100_150", "100–<150%", Bound::Ratio, 10000, 15000, false},
    {"pct150_200", "150–<200%", Bound::Ratio, 15000, 20000, false},
    {"pct200_plus", "200%+", Bound::Ratio, 20000, std::nullopt, false},
    {"not_applicable", "Not applicable", Bound::None, 0, std::nullopt, false},
    {"unavailable", "Unavailable", Bound::None, 0, std::nullopt, false},
}};

// Here 10000 stands for one whole unit: facing 250 with a unit of 100 is 25000, which falls in
// units2_3.
constexpr std::array<Bucket, 9> UNIT_BUCKETS = {{
    {"zero", "0", Bound::Equals, 0, std::nullopt, false},
    {"positive_lt1", ">0–<1", Bound::Ratio, 0, 10000, true},
    {"units1_2", "1–<2", Bound::Ratio, 10000, 20000, false},
    {"units2_3", "2–<3", Bound::Ratio, 20000, 30000, false},
    {"units3_4", "3–<4", Bound::Ratio, 30000, 40000, false},
    {"units4_6", "4–<6", Bound::Ratio, 40000, 60000, false},
    {"units6_plus", "6+", Bound::Ratio, 60000, std::nullopt, false},
    {"not_applicable", "Not applicable", Bound::None, 0, std::nullopt, false},
    {"unavailable", "Unavailable", Bound::None, 0, std::nullopt, false},
}};

// Limits are plain counts, with zero expressed as the range 0 to below 1, so no Equals bucket is
// needed.
constexpr std::array<Bucket, 7> COUNT_BUCKETS = {{
    {"count0", "0", Bound::Count, 0, 1, false},
    {"count1", "1", Bound::Count, 1, 2, false},
    {"count2", "2", Bound::Count, 2, 3, false},
    {"count3", "3", Bound::Count, 3, 4, false},
    {"count4_plus", "4+", Bound::Count, 4, std::nullopt, false},
    {"not_applicable", "Not applicable", Bound::None, 0, std::nullopt, false},
    {"unavailable", "Unavailable", Bound::None, 0, std::nullopt, false},
}};

// A view over one of the constant tables, owning nothing, so that tables of different lengths can
// share one return type and still work in a range-for.
struct Buckets {
    const Bucket* first;
    std::size_t size;
    const Bucket* begin() const { return first; }
    const Bucket* end() const { return first + size; }
};

// Any unit other than pot_fraction and count falls through to the unit table, so a dimension with
// a new kind of unit needs its own branch here.
Buckets buckets_of(const Dimension& dimension) {
    if (dimension.unit == "pot_fraction") return {POT_BUCKETS.data(), POT_BUCKETS.size()};
    if (dimension.unit == "count") return {COUNT_BUCKETS.data(), COUNT_BUCKETS.size()};
    return {UNIT_BUCKETS.data(), UNIT_BUCKETS.size()};
}

json bounds_json(const Bucket& bucket) {
    const json upper = bucket.upper ? json(*bucket.upper) : json(nullptr);
    switch (bucket.kind) {
        case Bound::Equals: return {{"equals", 0}};
        case Bound::Ratio: return {{"lower_bps", bucket.lower}, {"upper_bps", upper}, {"exclude_zero", bucket.exclude_zero}};
        case Bound::Count: return {{"lower_count", bucket.lower}, {"upper_count", upper}};
        case Bound::None: break;
    }
    // Reached for the None buckets, whose bounds are reported as null.
    return nullptr;
}

using core::member;

// SQL truth that x is an integer from 0 to 2^53-1, the largest range a double holds exactly.
// typeof gives 'null' for a NULL, so the first test is 0 and the whole expression is 0 rather than
// NULL; this lets a caller negate it with NOT and still catch missing values.
std::string safe(const std::string& x) {
    return "(typeof(" + x + ")='integer' AND " + x + " BETWEEN 0 AND 9007199254740991)";
}

// The same test without zero, for values used as divisors or that must be real payments.
std::string safe_positive(const std::string& x) {
    return "(typeof(" + x + ")='integer' AND " + x + " BETWEEN 1 AND 9007199254740991)";
}

// A raise whose paid amount exceeds the price it faced.
std::string well_formed_raise(const std::string& alias) {
    return safe_positive(alias + ".amount") + " AND " + safe(alias + ".facing_bet") + " AND " + alias + ".amount>" +
           alias + ".facing_bet";
}

const Dimension& mapped(std::string_view id) {
    const Dimension* dimension = find_dimension(id);
    if (dimension == nullptr) throw AnalyticsError(UNSUPPORTED_MAPPING);
    return *dimension;
}

// Builds the CASE column named after the dimension. Applicability is tested before evidence, so a
// row of the wrong kind is not_applicable even when its numbers are missing. COALESCE turns a NULL
// truth into 0; without it NOT NULL would stay NULL and the row would slip past both guards. The
// numeric tests run only after the evidence holds, which is what keeps the divisor positive.
std::string bucket_case(const json& view, const Dimension& dimension) {
    const Terms t = terms(view, dimension.id);
    std::string sql = "CASE WHEN NOT COALESCE((" + t.applicable + "),0) THEN 'not_applicable' WHEN NOT COALESCE((" +
                      t.evidence + "),0) THEN 'unavailable'";
    for (const Bucket& bucket : buckets_of(dimension)) {
        std::string test;
        switch (bucket.kind) {
            case Bound::Equals: test = "(" + t.numerator + ")=0"; break;
            case Bound::Count:
                test = t.count + ">=" + std::to_string(bucket.lower);
                if (bucket.upper) test += " AND " + t.count + "<" + std::to_string(*bucket.upper);
                break;
            case Bound::Ratio:
                test = ratio_ge(t.numerator, t.denominator, bucket.lower);
                // A lower limit of 0 is met by a zero numerator too, so this extra test is what
                // separates >0–<25% from 0.
                if (bucket.exclude_zero) test += " AND (" + t.numerator + ")>0";
                if (bucket.upper) test += " AND NOT " + ratio_ge(t.numerator, t.denominator, *bucket.upper);
                break;
            case Bound::None: continue;
        }
        sql += " WHEN " + test + " THEN '" + std::string(bucket.id) + "'";
    }
    return sql + " ELSE 'unavailable' END AS " + std::string(dimension.id);
}

// Accepts ASCII-style names only, because CTE names are spliced into the SQL and cannot be bound
// as parameters. The casts matter: passing a negative char to the ctype functions is undefined.
bool identifier(std::string_view text) {
    if (text.empty() || !(std::isalpha(static_cast<unsigned char>(text[0])) || text[0] == '_')) return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// An integer JSON value or a decimal text without leading zeros, within
// 0..MAX_SAFE; booleans and fractions are not integers.
std::optional<int64_t> revision_pin(const json& value) {
    // Must come before the signed test: is_number_integer is also true for unsigned values, and
    // reading one above the int64 range as int64_t would change its value.
    if (value.is_number_unsigned()) {
        const auto number = value.get<uint64_t>();
        if (number <= static_cast<uint64_t>(MAX_SAFE)) return static_cast<int64_t>(number);
        return std::nullopt;
    }
    if (value.is_number_integer()) {
        const auto number = value.get<int64_t>();
        if (number >= 0 && number <= MAX_SAFE) return number;
        return std::nullopt;
    }
    if (!value.is_string() || !hud_storage::canonical_revision(value.get_ref<const std::string&>())) return std::nullopt;
    return std::stoll(value.get_ref<const std::string&>());
}

}  // namespace

// Returns a pointer into DIMENSIONS, or null for an unknown id. Equal ids give the same pointer,
// which enrich_sql relies on to spot duplicates.
const Dimension* find_dimension(std::string_view id) {
    for (const Dimension& dimension : DIMENSIONS) {
        if (dimension.id == id) return &dimension;
    }
    return nullptr;
}

json registry(const json& dimension) {
    const Dimension* found = dimension.is_string() ? find_dimension(dimension.get_ref<const std::string&>()) : nullptr;
    if (found == nullptr) throw AnalyticsError(UNSUPPORTED_DIMENSION);
    json buckets = json::array();
    for (const Bucket& bucket : buckets_of(*found)) {
        // A bucket without limits uses its own id as its state; the others are all "known".
        const std::string_view state = bucket.kind == Bound::None ? bucket.id : "known";
        buckets.push_back(
            {{"bucket", bucket.id}, {"label", bucket.label}, {"state", state}, {"bounds", bounds_json(bucket)}});
    }
    return {{"id", found->id}, {"label", found->label}, {"unit", found->unit}, {"buckets", std::move(buckets)}};
}

// Collects the sizing dimensions named in the stages of a selection, without duplicates and in
// DIMENSIONS order whatever order the stages use. Ids that are not sizing dimensions are passed
// over, and a schema outside 2 to 5 gives an empty list.
std::vector<std::string> path_dimensions(const json& selection) {
    const json& schema = member(selection, "schema_version");
    if (!schema.is_number_integer() || schema.get<int64_t>() < 2 || schema.get<int64_t>() > 5) return {};
    const bool ranges = schema.get<int64_t>() >= 3;
    // Holds views of the registry's ids, not of the JSON strings.
    std::set<std::string_view> named;
    const auto note = [&](const json& item) {
        const json& id = member(item, "dimension");
        if (!id.is_string()) return;
        if (const Dimension* dimension = find_dimension(id.get_ref<const std::string&>())) named.insert(dimension->id);
    };
    const json& stages = member(selection, "stages");
    if (!stages.is_array()) return {};
    for (const json& stage : stages) {
        for (const char* key : {"path", "size_ranges"}) {
            // Size ranges count only from schema 3; under schema 2 such a key is ignored.
            if (!ranges && std::string_view(key) == "size_ranges") continue;
            const json& items = member(stage, key);
            if (!items.is_array()) continue;
            for (const json& item : items) note(item);
        }
    }
    std::vector<std::string> out;
    for (const Dimension& dimension : DIMENSIONS) {
        if (named.count(dimension.id)) out.emplace_back(dimension.id);
    }
    return out;
}

// A bucket must belong to its dimension's own table, so count2 is refused for a pot-based
// dimension, while not_applicable and unavailable are valid choices. Bad input gives false rather
// than an exception.
bool validate_path(const json& step) {
    const json& id = member(step, "dimension");
    const json& bucket = member(step, "bucket");
    if (!id.is_string() || !bucket.is_string()) return false;
    const Dimension* dimension = find_dimension(id.get_ref<const std::string&>());
    if (dimension == nullptr) return false;
    const auto& text = bucket.get_ref<const std::string&>();
    const Buckets all = buckets_of(*dimension);
    return std::any_of(all.begin(), all.end(), [&](const Bucket& b) { return b.id == text; });
}

void prepare_request(core::Connection& db, json& view) {
    const json& params = member(view, "params");
    const json& selection = member(view, "analysis_selection");
    const json& named = member(params, "sizing_dimension");
    const json& expected = member(params, "expected_sizing_revision");
    // A sizing dimension in the selection is enough to activate sizing. The requested dimension
    // then stays null, and sample_witness leaves rows as they are.
    const bool active = !named.is_null() || !path_dimensions(selection).empty();
    if (!active) {
        if (!expected.is_null()) throw AnalyticsError(REVISION_WITHOUT_STUDY);
        return;
    }
    const json& schema = member(selection, "schema_version");
    if (!schema.is_number_integer() || schema.get<int64_t>() < 2 || schema.get<int64_t>() > 5) {
        throw AnalyticsError(NOT_SUCCESSIVE);
    }
    if (!named.is_null() && !(named.is_string() && find_dimension(named.get_ref<const std::string&>()))) {
        throw AnalyticsError(UNSUPPORTED_DIMENSION);
    }
    // One reading serves both the comparison with the caller's pin and the value stored in the
    // view, so the two cannot differ.
    const int64_t revision = recorded_stakes::metadata_revision(db);
    if (!expected.is_null()) {
        const auto pin = revision_pin(expected);
        if (!pin) throw AnalyticsError(BAD_REVISION);
        if (*pin != revision) throw AnalyticsError(STAKES_CHANGED);
    }
    // Written only after every check has passed, so a rejected request leaves the view unchanged.
    view["_sizing_active"] = true;
    view["_sizing_dimension"] = named;
    view["_sizing_revision"] = revision;
}

// Reads the keys that prepare_request stores, so it must run after it. The hash ties the result to
// the exact selection and the revision to the stakes it was computed from.
json context(const json& view) {
    return {{"schema_version", 1},
            {"dimension", member(view, "_sizing_dimension")},
            {"stakes_revision", member(view, "_sizing_revision")},
            {"selection_hash", hud_manifest::canonical_hash(member(view, "analysis_selection"))}};
}

// Tests numerator/denominator >= bps/10000 in integers. Multiplying a numerator near 2^53 by 10000
// would overflow 64 bits, so it compares the whole quotient first and then the remainder with the
// denominator's share rounded up. For 50 over 200 at 2500 the quotient is 0, the share is
// (200*2500+9999)/10000 = 50, and remainder 50 passes while 49 fails. The denominator must be
// positive, since SQLite yields NULL on division by zero.
std::string ratio_ge(std::string_view numerator, std::string_view denominator, int64_t bps) {
    const std::string n = "(" + std::string(numerator) + ")", d = "(" + std::string(denominator) + ")";
    const std::string whole = std::to_string(bps / 10000), rest = std::to_string(bps % 10000);
    const std::string quotient = "(" + n + "/" + d + ")";
    return "(" + quotient + ">" + whole + " OR (" + quotient + "=" + whole + " AND (" + n + "%" + d + ")>=((" + d +
           "/10000)*" + rest + "+((" + d + "%10000)*" + rest + "+9999)/10000)))";
}

// Gives the SQL pieces for one dimension. The text refers to q, and for the recorded units also to
// h and rs, so the surrounding query must include joins(true) for those.
Terms terms(const json& view, std::string_view id) {
    const Dimension* dimension = find_dimension(id);
    if (dimension == nullptr) throw AnalyticsError(UNSUPPORTED_QUANTITY);
    const std::string betting = "q.kind IN " + std::string(BETTING);
    // The defaults fail closed: evidence "0" makes each applicable row unavailable until a branch
    // supplies a real proof.
    Terms t{betting, "0", "NULL", "NULL", "NULL"};
    if (id == "size_bet_pot") {
        t.applicable = "q.kind='bet'";
        // A bet is measured against the pot before it and must face nothing. For example, 50 into
        // 200 is 2500 and falls in pct25_50.
        t.evidence = safe_positive("q.amount") + " AND " + safe("q.facing_bet") + " AND q.facing_bet=0 AND " +
                     safe_positive("q.pot_before");
        t.numerator = "q.amount";
        t.denominator = "q.pot_before";
    } else if (id == "size_raise_increment_pot") {
        t.applicable = "q.kind='raise'";
        t.evidence = well_formed_raise("q") + " AND " + safe_positive("q.pot_before");
        // Only the part above the price faced counts. Raising to an amount of 300 when facing 100,
        // with 400 in the pot, gives 200/400, or pct50_75.
        t.numerator = "q.amount-q.facing_bet";
        t.denominator = "q.pot_before";
    } else if (id == "size_facing_pot") {
        t.evidence = safe("q.facing_bet") + " AND " + safe_positive("q.pot_before");
        t.numerator = "q.facing_bet";
        t.denominator = "q.pot_before";
    } else if (native_unit(dimension->id)) {
        const std::string field = "rs." + std::string(stakes_field(dimension->id));
        t.applicable = betting + " AND q.betting='limit'";
        // Only the legacy header row of the hand's own source counts: a
        // native row, a row with an issue or a row bound elsewhere does not.
        const auto p = recorded_stakes::projection_sql("h", "rs");
        // IS treats two NULLs as equal, so a hand and row that both lack a room still match; with
        // = the result would be NULL and the row unavailable. When the left join finds no stakes
        // row, the rs comparisons are not true and the row is unavailable as well.
        t.evidence = safe("q.facing_bet") + " AND " + p.legacy_healthy +
                     " AND rs.basis='stars_header' AND rs.betting='limit' AND rs.betting=q.betting AND h.room IS "
                     "q.room AND h.currency IS q.currency AND h.unit_scale IS q.unit_scale AND " +
                     safe_positive(field);
        t.numerator = "q.facing_bet";
        t.denominator = field;
    } else {
        // Size ranges carry each row's own proof; navigation reads nav_proof
        // by a scalar subquery, which SQLite indexes (a LEFT JOIN of the two
        // stored stages scanned nav_proof for every row).
        const bool scalar = member(view, "_range_scalar_proof") == true;
        const bool ready = scalar || member(view, "_analysis_choice_ready") == true;
        const std::string proof = scalar ? "q._range_choice_known=1"
                                         : "(SELECT np.known FROM nav_proof np WHERE np.hand_row_id=q.hand_row_id)=1";
        // Earlier raises of the same round. The strict event_index comparison leaves out the
        // decision itself, so raises at events 3 and 5 before a decision at event 7 count as 2.
        const std::string same_round =
            "FROM line_prefix_events e WHERE e.hand_row_id=q.hand_row_id AND e.event_index<q.event_index AND "
            "COALESCE(e.phase,e.betting_round)=q.decision_round AND e.kind='raise'";
        // One malformed earlier raise makes the count unavailable instead of being skipped, which
        // would understate it. Without a ready proof the evidence is plain "0".
        t.evidence = ready ? proof + " AND " + safe("q.decision_round") + " AND NOT EXISTS(SELECT 1 " +
                                 same_round + " AND NOT (" + well_formed_raise("e") + "))"
                           : "0";
        t.count = "(SELECT count(*) " + same_round + ")";
    }
    return t;
}

// Returns text starting with a comma, so it must follow another CTE in a WITH clause. Unknown
// dimension ids and names that are not plain identifiers throw.
std::string enrich_sql(const json& view, std::string_view source, std::string_view name,
                       const std::vector<std::string>& dimensions, std::optional<std::string_view> witness_dimension) {
    if (!identifier(source) || !identifier(name)) throw AnalyticsError(UNSUPPORTED_MAPPING);
    std::vector<const Dimension*> wanted;
    for (const auto& id : dimensions) {
        const Dimension* dimension = &mapped(id);
        // Repeats are dropped because each dimension becomes a column named after it, and two
        // columns of one name would be ambiguous to later stages.
        if (std::find(wanted.begin(), wanted.end(), dimension) == wanted.end()) wanted.push_back(dimension);
    }
    const Dimension* witness = witness_dimension ? &mapped(*witness_dimension) : nullptr;
    // The witness dimension needs its bucket column too, as sample_witness reads the bucket by
    // that name.
    if (witness && std::find(wanted.begin(), wanted.end(), witness) == wanted.end()) wanted.push_back(witness);
    // With nothing to add, the stage still exists under its name, so later SQL can refer to it
    // either way.
    if (wanted.empty()) return "," + std::string(name) + " AS (SELECT * FROM " + std::string(source) + ")";
    std::string columns;
    bool stakes = false;
    for (const Dimension* dimension : wanted) {
        columns += "," + bucket_case(view, *dimension);
        stakes = stakes || native_unit(dimension->id);
    }
    if (witness) {
        const Terms t = terms(view, witness->id);
        // The same two guards as in bucket_case, so the raw terms are non-null only where the row
        // is applicable and proved.
        const std::string known = "COALESCE((" + t.applicable + "),0) AND COALESCE((" + t.evidence + "),0)";
        const auto when = [&](const std::string& value) { return when_known(known, value); };
        columns += "," + when(t.numerator) + " AS _size_numerator," + when(t.denominator) + " AS _size_denominator," +
                   when(t.count) + " AS _size_count";
        // The digest comes from h, which is joined here because the witness is among the wanted
        // dimensions and has already set stakes.
        if (native_unit(witness->id)) {
            columns += "," + when("'" + std::string(stakes_field(witness->id)) + "'") + " AS _size_stakes_field," +
                       when("h.digest") + " AS _size_stakes_digest";
        }
    }
    return stage(name, source, columns, joins(stakes));
}

// The CASE has no ELSE, so a row that fails the condition gets NULL.
std::string when_known(const std::string& known, const std::string& value) {
    // A term the dimension does not have is null without testing anything.
    if (value == "NULL") return value;
    return "CASE WHEN " + known + " THEN " + value + " END";
}

// The aliases h and rs must match those used in terms. Left joins keep decisions without a stakes
// row, which then read as unavailable instead of disappearing.
std::string joins(bool stakes) {
    std::string out;
    // The hand's room, money identity and digest from a narrow read index,
    // not behind the wide row's texts.
    if (stakes) {
        // INDEXED BY is binding in SQLite: if that index is missing or cannot serve the query,
        // preparing the statement fails.
        out += " LEFT JOIN hands h INDEXED BY hands_context_scope ON h.id=q.hand_row_id" +
               recorded_stakes::projection_sql("h", "rs").join;
    }
    return out;
}

// Both fragments are inserted as given: columns must be empty or begin with a comma, and joins
// must be empty or begin with a space. A negative LIMIT means no limit in SQLite, so no row is
// lost.
std::string stage(std::string_view name, std::string_view source, const std::string& columns, const std::string& joins) {
    if (!identifier(source) || !identifier(name)) throw AnalyticsError(UNSUPPORTED_MAPPING);
    return "," + std::string(name) + " AS " + std::string(core::materialized_hint()) + "(SELECT q.*" + columns +
           " FROM " + std::string(source) + " q" + joins + " LIMIT -1)";
}

bool native_unit(std::string_view dimension) {
    const Dimension* found = find_dimension(dimension);
    return found != nullptr && found->unit.starts_with("recorded_");
}

// Every id but the small-bet one maps to big_bet, so callers test native_unit first.
std::string_view stakes_field(std::string_view dimension) {
    return dimension == "size_facing_small_bet" ? "small_bet" : "big_bet";
}

// Replaces a row's sizing columns with one decision_sizing object. Without a requested dimension,
// or for a row that is not an object, it changes nothing.
void sample_witness(const json& view, json& row) {
    const json& requested = member(view, "_sizing_dimension");
    if (!requested.is_string() || !row.is_object()) return;
    const Dimension& dimension = mapped(requested.get_ref<const std::string&>());
    const json& bucket = member(row, std::string(dimension.id).c_str());
    const bool known = bucket.is_string() && bucket != "not_applicable" && bucket != "unavailable";
    // Unknown buckets get null values, and a count dimension fills only the count while the others
    // fill only numerator and denominator.
    const auto value = [&](const char* column, bool kept) { return known && kept ? member(row, column) : json(nullptr); };
    const bool count = dimension.unit == "count";
    json stakes = nullptr;
    if (known && native_unit(dimension.id)) {
        stakes = {{"stakes_version", 1},
                  {"basis", "stars_header"},
                  {"field", member(row, "_size_stakes_field")},
                  {"amount", member(row, "_size_denominator")},
                  {"canonical_digest", member(row, "_size_stakes_digest")}};
    }
    // Must be built before the erasures below, because bucket refers to a value inside row.
    json witness = {{"schema_version", 1},
                    {"dimension", dimension.id},
                    {"source_event", member(row, "event_index")},
                    {"state", known ? json("known") : bucket},
                    {"bucket", bucket},
                    {"numerator", value("_size_numerator", !count)},
                    {"denominator", value("_size_denominator", !count)},
                    {"count", value("_size_count", count)},
                    {"stakes", std::move(stakes)}};
    for (const Dimension& each : DIMENSIONS) row.erase(std::string(each.id));
    for (auto it = row.begin(); it != row.end();) {
        if (it.key().starts_with("_size_")) {
            // erase returns the next iterator; advancing the old one would be invalid.
            it = row.erase(it);
        } else {
            ++it;
        }
    }
    row["decision_sizing"] = std::move(witness);
}

}  // namespace qm::decision_sizing
