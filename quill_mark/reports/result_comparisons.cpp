/*
 * Checks captured profit reports field by field and keeps them as one versioned JSON library per
 * dataset. A snapshot's envelope is checked first, then its report, whose account rows, summary
 * and graph points must agree with one another. The same checks run on submitted snapshots and on
 * the stored library whenever it is loaded. A save reads the current version, compares each
 * snapshot's hash with the ledger and writes the next version, all inside one savepoint. Two text
 * forms are in play: canonical text is what gets stored, while identity text serves comparison and
 * hashing.
 */
#include "quill_mark/reports/result_comparisons.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <string_view>

#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/text.hpp"
#include "quill_mark/core/time.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/reports/result_series.hpp"
#include "quill_mark/reports/results.hpp"

namespace qm::result_comparisons {

using core::ValueError;
using nlohmann::json;

namespace {

// This is 2^53 - 1: up to here every integer has an exact double, so a count survives a JSON
// reader that holds numbers as doubles.
constexpr int64_t SAFE_MAX = 9007199254740991;
constexpr const char* CHANGED_ELSEWHERE =
    "Saved comparisons changed in another window. Reload the library before retrying; this window is preserved.";
// The nine fields that name an account and its money terms. They must agree between an inventory
// row and its group selector, and a filter set on one of them must agree with the graph's group.
constexpr std::string_view GROUP_FIELDS[] = {"room",     "player",     "family",  "variant",  "ruleset_id",
                                             "currency", "unit_scale", "betting", "game_kind"};
// Prefixes of the per-outcome keys in summaries and points, such as showdown_net. The counts of
// the three classes must add up to the hands.
constexpr const char* CLASSES[] = {"showdown", "non_showdown", "unknown"};

// Uppercase digits are refused, so a digest or epoch has a single spelling and plain string
// equality can compare it. The size is the exact digit count: 64 for the selection token, 32 for
// an epoch.
bool lower_hex(const json& value, size_t size) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == size && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Equal size plus the presence of each expected key rules out extras, since object keys are
// unique. Callers rely on this before reading fields with the const operator[], which nlohmann
// leaves undefined for an absent key.
bool exact_keys(const json& value, const std::set<std::string>& keys) {
    if (!value.is_object() || value.size() != keys.size()) return false;
    for (const auto& key : keys)
        if (!value.contains(key)) return false;
    return true;
}

// The limit counts decoded code points, not bytes: 80 two-byte letters take 160 bytes and still
// pass a limit of 80. Invalid UTF-8, control characters (tab and newline among them) and
// surrogates are refused, and text that trims to nothing is refused unless allow_blank is set.
std::string bounded_text(const json& value, const std::string& label, size_t limit, bool allow_blank = false) {
    const std::string refusal = label + " requires bounded valid text";
    if (!value.is_string()) throw ValueError(refusal);
    const auto decoded = core::decode_utf8(value.get_ref<const std::string&>());
    if (!decoded || decoded->size() > limit) throw ValueError(refusal);
    for (char32_t c : *decoded) {
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0xD800 && c <= 0xDFFF)) throw ValueError(refusal);
    }
    if (!allow_blank && core::trim(value.get_ref<const std::string&>()).empty()) throw ValueError(refusal);
    return value.get<std::string>();
}

// Returns nothing for reals, even 3.0, and for integers outside minimum to SAFE_MAX, leaving the
// wording of the refusal to the caller.
std::optional<int64_t> safe_integer(const json& value, int64_t minimum = 0) {
    if (!value.is_number_integer()) return std::nullopt;
    // The unsigned test comes before the conversion, which would turn 2^64 - 1 into -1.
    if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(SAFE_MAX)) return std::nullopt;
    const int64_t number = value.get<int64_t>();
    if (number < minimum || number > SAFE_MAX) return std::nullopt;
    return number;
}

int64_t labelled_integer(const json& value, const std::string& label, int64_t minimum = 0) {
    const auto number = safe_integer(value, minimum);
    if (!number) throw ValueError(label + " requires a safe integer");
    return *number;
}

// Null, an integer within the exact range (beyond it: the numeric guard's
// refusal), or a finite real where reals are allowed.
void recorded(const json& value, const std::string& name, bool integer) {
    if (value.is_null()) return;
    if (value.is_number_integer()) {
        results::safe(value);
        return;
    }
    // With integer set, a real is refused even when it is whole, so 12.0 does not pass as a net.
    // NaN and infinities are refused in both modes.
    if (!integer && value.is_number_float() && std::isfinite(value.get<double>())) return;
    throw ValueError(name + " requires finite recorded values");
}

// An outcome class with no known value stores null; it adds nothing to the subtotal.
double as_double(const json& value) { return value.is_null() ? 0.0 : value.get<double>(); }

// Position 10 is where the separator follows a YYYY-MM-DD date, so a bare date fails before
// parsing. A date and time without an offset is refused as well, because its instant would depend
// on the reader's time zone.
bool has_offset(const std::string& text) {
    if (text.size() < 11 || (text[10] != 'T' && text[10] != ' ')) return false;
    const auto parsed = core::parse_iso_datetime(text);
    return parsed && parsed->offset.has_value();
}

// Checks one account of the inventory: exactly sixteen keys, a selector that ResultsSeries::group
// accepts, and nine identity fields repeated in the row with the selector's values. A row saying
// one currency while its selector says another is refused.
void validate_group_row(const json& row) {
    std::set<std::string> keys{"hands", "known_net_hands", "net", "bb_samples", "bb_net", "group", "bb_per_100"};
    for (auto field : GROUP_FIELDS) keys.emplace(field);
    if (!exact_keys(row, keys)) throw ValueError("Comparison account inventory schema is invalid");
    const json group = result_series::ResultsSeries::group(row["group"]);
    for (auto field : GROUP_FIELDS) {
        if (group[std::string(field)] != row[std::string(field)]) {
            throw ValueError("Comparison inventory identity differs");
        }
    }
    const auto hands = safe_integer(row["hands"]), known = safe_integer(row["known_net_hands"]),
               samples = safe_integer(row["bb_samples"]);
    // The optionals are tested before they are dereferenced. Counts must nest, because a big-blind
    // sample needs a known net and a known net needs a hand: 10 hands, 8 known and 7 samples pass;
    // 10, 8 and 9 do not.
    if (!hands || !known || !samples || *samples > *known || *known > *hands) {
        throw ValueError("Comparison inventory counts differ");
    }
    recorded(row["net"], "net", true);
    recorded(row["bb_net"], "bb_net", false);
    recorded(row["bb_per_100"], "bb_per_100", false);
}

// Checks a summary's 21 keys from the outside in: counts first, then the null pattern, then the
// sums. The later steps read numbers without testing them again, so they depend on the earlier
// ones.
void validate_summary(const json& summary) {
    std::set<std::string> keys{"hands", "known_net_hands", "net", "bb_samples", "bb_net", "bb_per_100"};
    for (const char* name : CLASSES) {
        for (const char* suffix : {"_hands", "_known_net_hands", "_net", "_bb_samples", "_bb_net"}) {
            keys.insert(std::string(name) + suffix);
        }
    }
    if (!exact_keys(summary, keys)) throw ValueError("Comparison summary schema is invalid");
    const auto hands = safe_integer(summary["hands"]), known = safe_integer(summary["known_net_hands"]),
               samples = safe_integer(summary["bb_samples"]);
    // Zero hands is refused here, though an inventory row may carry it; validate_points needs at
    // least one hand to cover.
    if (!hands || !known || !samples || *hands == 0 || *samples > *known || *known > *hands) {
        throw ValueError("Comparison must contain recorded hands with consistent coverage");
    }
    int64_t sum_hands = 0, sum_known = 0, sum_samples = 0;
    for (const char* name : CLASSES) {
        const std::string prefix = name;
        const auto h = safe_integer(summary[prefix + "_hands"]), k = safe_integer(summary[prefix + "_known_net_hands"]),
                   s = safe_integer(summary[prefix + "_bb_samples"]);
        if (!h || !k || !s || *s > *k || *k > *h) throw ValueError("Comparison outcome coverage is inconsistent");
        // Each count is at most 2^53 - 1, so adding three of them cannot overflow int64_t.
        sum_hands += *h;
        sum_known += *k;
        sum_samples += *s;
    }
    // Nesting within each class is not enough: 10 hands split 4, 3 and 2 would leave one hand in
    // no class.
    if (sum_hands != *hands || sum_known != *known || sum_samples != *samples) {
        throw ValueError("Comparison outcome counts do not partition its hands");
    }
    recorded(summary["net"], "net", true);
    recorded(summary["bb_net"], "bb_net", false);
    recorded(summary["bb_per_100"], "bb_per_100", false);
    for (const char* name : CLASSES) {
        recorded(summary[std::string(name) + "_net"], std::string(name) + "_net", true);
        recorded(summary[std::string(name) + "_bb_net"], std::string(name) + "_bb_net", false);
    }
    // A subtotal is null exactly when nothing was counted towards it. A known result of zero is
    // stored as 0 with a non-zero count, so unknown and break-even stay apart.
    if (summary["net"].is_null() != (*known == 0) || summary["bb_net"].is_null() != (*samples == 0)) {
        throw ValueError("Comparison result coverage does not match its subtotal");
    }
    if (!summary["net"].is_null()) {
        // Money is summed in integers and must match to the unit; a null class counts as zero.
        int64_t total = 0;
        for (const char* name : CLASSES) {
            const json& net = summary[std::string(name) + "_net"];
            total += net.is_null() ? 0 : net.get<int64_t>();
        }
        if (total != summary["net"].get<int64_t>()) {
            throw ValueError("Comparison outcome subtotals do not match its result");
        }
    }
    if (!summary["bb_net"].is_null()) {
        double total = 0.0;
        for (const char* name : CLASSES) total += as_double(summary[std::string(name) + "_bb_net"]);
        const double stored = summary["bb_net"].get<double>();
        const double difference = std::fabs(stored - total);
        // Overall and per-class big-blind sums are accumulated separately, so rounding may set
        // them slightly apart. The absolute allowance governs near zero and the relative one for
        // large totals: at 1,000,000 the difference may reach 0.000001. The negated form also
        // refuses a NaN difference, which fails both comparisons.
        if (!(difference <= 1e-10 || difference <= 1e-12 * std::max(std::fabs(stored), std::fabs(total)))) {
            throw ValueError("Comparison outcome subtotals do not match its result");
        }
    }
}

// Walks the points as consecutive stretches of hands and then ties the last one to the summary.
// The summary must have passed validate_summary already, since its hand count is read here without
// a test.
void validate_points(const json& points, const json& summary, int64_t point_limit) {
    if (!points.is_array() || points.empty() || static_cast<int64_t>(points.size()) > point_limit) {
        throw ValueError("Comparison has invalid bounded graph points");
    }
    const std::set<std::string> keys{"from_index",   "min_net",         "max_net",          "min_bb_net",
                                     "max_bb_net",   "hand_index",      "hand_row_id",      "timestamp",
                                     "known_net_hands", "net",          "bb_samples",       "bb_net",
                                     "showdown_net", "showdown_bb_net", "non_showdown_net", "non_showdown_bb_net",
                                     "unknown_net",  "unknown_bb_net"};
    constexpr const char* NOT_COVERED = "Comparison graph does not cover its recorded hands";
    const int64_t hands = summary["hands"].get<int64_t>();
    int64_t previous = 0;
    for (const json& point : points) {
        if (!exact_keys(point, keys)) throw ValueError("Comparison graph point schema is invalid");
        const auto from = safe_integer(point["from_index"], 1), row = safe_integer(point["hand_row_id"], 1),
                   index = safe_integer(point["hand_index"], 1), known = safe_integer(point["known_net_hands"]),
                   samples = safe_integer(point["bb_samples"]);
        // Each stretch starts right after the previous one ended and ends at or after its own
        // start. For seven hands, 1-3 followed by 4-7 passes; 1-3 followed by 5-7 leaves a gap and
        // is refused. The counts are running totals, so known_net_hands cannot exceed the hand
        // index reached.
        if (!from || !row || !index || !known || !samples || *from != previous + 1 || *index <= previous ||
            *index > hands || *samples > *known || *known > *index) {
            throw ValueError(NOT_COVERED);
        }
        previous = *index;
        // A blank timestamp is allowed here, unlike the capture time of the snapshot.
        bounded_text(point["timestamp"], "Hand timestamp", 80, true);
        for (const auto& [key, value] : point.items()) {
            if (key == "timestamp" || key == "from_index" || key == "hand_row_id" || key == "hand_index" ||
                key == "known_net_hands" || key == "bb_samples") {
                continue;
            }
            // Sorts the remaining keys into integer money and big-blind reals by suffix: min_net
            // and showdown_net are money, min_bb_net and bb_net are not. Plain net lacks the
            // underscore and is named separately in the call below.
            const bool money = key.ends_with("_net") && !key.ends_with("bb_net");
            recorded(value, key, money || key == "net");
        }
        for (const char* kind : {"net", "bb_net"}) {
            const json& low = point[std::string("min_") + kind];
            const json& high = point[std::string("max_") + kind];
            const json& value = point[kind];
            if (low.is_null() != high.is_null()) throw ValueError("Comparison graph extrema are inconsistent");
            // The extrema cover the running total after each hand of the stretch, its last hand
            // included, so the endpoint must lie between them.
            if (!low.is_null() && (value.is_null() || low.get<double>() > high.get<double>() ||
                                   value.get<double>() < low.get<double>() || value.get<double>() > high.get<double>())) {
                throw ValueError("Comparison graph extrema are inconsistent");
            }
        }
    }
    const json& last = points.back();
    // nlohmann compares an integer and a real by value, so 12 and 12.0 count as equal here. A
    // hand_index equal to hands also proves that the stretches reach the end of the selection.
    bool same = last["hand_index"] == summary["hands"];
    for (const char* field : {"net", "bb_net", "known_net_hands", "bb_samples"}) same = same && last[field] == summary[field];
    for (const char* name : CLASSES) {
        for (const char* suffix : {"_net", "_bb_net"}) {
            const std::string field = std::string(name) + suffix;
            same = same && last[field] == summary[field];
        }
    }
    if (!same) throw ValueError("Comparison graph endpoint does not match its summary");
}

// Checks the report from its header down to its points. The seventeen keys are those
// ResultsSeries::report returns plus database_epoch; a key added to the report has to be added
// here too, or new captures are refused.
void validate_result(const json& result, const json& epoch) {
    const std::set<std::string> keys{"group",         "groups",          "points",        "filters",
                                     "summary",       "sampling",        "group_limit",   "perspective",
                                     "point_limit",   "group_offset",    "groups_total",  "outcome_basis",
                                     "database_epoch", "schema_version", "series_version", "selection_token",
                                     "groups_truncated"};
    // The integer test is needed beside the comparison because nlohmann treats 1.0 as equal to 1.
    if (!exact_keys(result, keys) || !result["schema_version"].is_number_integer() || result["schema_version"] != 1 ||
        !result["series_version"].is_number_integer() || result["series_version"] != 1) {
        throw ValueError("Comparison requires the supported complete profit report schema");
    }
    if (result["database_epoch"] != epoch || result["sampling"] != "full_selection_bucket_endpoints" ||
        (result["perspective"] != "selected_player" && result["perspective"] != "recorded_hero")) {
        throw ValueError("Comparison report does not match its capture context");
    }
    // The length is that of a SHA-256 in hex, as the report's token is. The rows behind it are not
    // part of the snapshot, so the value itself is not recomputed.
    if (!lower_hex(result["selection_token"], 64)) {
        throw ValueError("Comparison requires an exact graph selection identity");
    }
    bounded_text(result["outcome_basis"], "Outcome basis", 1000);
    const json& filters = result["filters"];
    bool exact = filters.is_object() && filters.size() == query_filters::FILTER_KEYS.size();
    for (auto key : query_filters::FILTER_KEYS) exact = exact && filters.contains(std::string(key));
    // Parsing the filters and writing them back must reproduce them, so a record that the parser
    // would normalise or complete is refused.
    if (!exact || query_filters::QueryFilters::parse(filters).to_json() != filters) {
        throw ValueError("Comparison filters must be the exact recorded report scope");
    }
    const json group = result_series::ResultsSeries::group(result["group"]);
    for (auto field : GROUP_FIELDS) {
        // A null or empty filter leaves the field open. A set one must match the group: currency
        // EUR in the filters with a USD group is refused.
        const json& wanted = filters.value(std::string(field), json());
        if (!wanted.is_null() && wanted != "" && wanted != group[std::string(field)]) {
            throw ValueError("Comparison account or money scope does not match its graph");
        }
    }
    const int64_t total = labelled_integer(result["groups_total"], "groups_total");
    labelled_integer(result["group_offset"], "group_offset");
    const auto group_limit = safe_integer(result["group_limit"], 1);
    const auto point_limit = safe_integer(result["point_limit"], 2);
    // A page holds 1 to 100 accounts and a graph 2 to 500 points. The actual sizes are held
    // against these declared limits, below for groups and in validate_points for points.
    if (!group_limit || *group_limit > 100 || !point_limit || *point_limit > 500 ||
        !result["groups_truncated"].is_boolean()) {
        throw ValueError("Comparison has invalid graph bounds");
    }
    const json& groups = result["groups"];
    // The page may be shorter than the total, as when 100 of 250 accounts are listed, but not
    // longer.
    if (!groups.is_array() || static_cast<int64_t>(groups.size()) > *group_limit ||
        total < static_cast<int64_t>(groups.size())) {
        throw ValueError("Comparison account inventory is invalid");
    }
    for (const json& row : groups) validate_group_row(row);
    validate_summary(result["summary"]);
    validate_points(result["points"], result["summary"], *point_limit);
}

// Rebuilds the value recursively with whole reals turned into integers. -0.0 becomes 0 as well,
// and 12.5 stays as it is.
json integral_reals(const json& value) {
    if (value.is_object()) {
        json out = json::object();
        for (const auto& [key, item] : value.items()) out[key] = integral_reals(item);
        return out;
    }
    if (value.is_array()) {
        json out = json::array();
        for (const auto& item : value) out.push_back(integral_reals(item));
        return out;
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // The bound sits just under 2^63, about 9.22e18; casting a double beyond int64_t would be
        // undefined. Larger whole numbers stay reals.
        if (std::isfinite(number) && number == std::trunc(number) && std::fabs(number) < 9.2e18) {
            return static_cast<int64_t>(number);
        }
    }
    return value;
}

std::string canonical_text(const json& value) {
    // Turns a writer failure into the ValueError that the other refusals here use.
    try {
        return core::canonical_json(value);
    } catch (const core::JsonWriteError&) {
        throw ValueError("Comparison contains invalid JSON text");
    }
}

}  // namespace

// Used for comparing and hashing only. Stored payloads go through canonical_text on the value
// itself, which keeps its reals as reals.
std::string identity_json(const json& value) { return canonical_text(integral_reals(value)); }

std::string identity_hash(const json& value) { return core::sha256_hex(identity_json(value)); }

// Checks the envelope, then the report against the envelope's epoch. The epoch is tested for form
// alone: comparing it with the open database is left to save, which does so for ids new to the
// ledger, so captures from another epoch stay readable.
json validate_snapshot(const json& item) {
    if (!exact_keys(item, {"id", "name", "capturedAt", "dataset", "epoch", "result"})) {
        throw ValueError("Choose a complete recorded comparison snapshot");
    }
    bounded_text(item["id"], "Comparison ID", 80);
    bounded_text(item["name"], "Comparison name", 80);
    if (!has_offset(bounded_text(item["capturedAt"], "Capture timestamp", 40))) {
        throw ValueError("Capture timestamp must be timezone-qualified");
    }
    if ((item["dataset"] != "user" && item["dataset"] != "demo") || !lower_hex(item["epoch"], 32)) {
        throw ValueError("Comparison requires an exact capture database");
    }
    validate_result(item["result"], item["epoch"]);
    results::safe(item);
    return item;
}

// Keeps a pointer to the connection, which must outlive this object, and copies of the dataset and
// epoch. An empty check is allowed and is then skipped.
ResultComparisons::ResultComparisons(core::Connection& db, const std::string& dataset, const std::string& epoch,
                                     std::function<void()> check)
    : db_(&db), dataset_(dataset), epoch_(epoch), check_(std::move(check)) {
    if ((dataset != "user" && dataset != "demo") || !lower_hex(epoch, 32)) {
        throw ValueError("Current comparison database context is required");
    }
}

// Loads the stored library and reports its version through the parameter. With no row yet the
// version is 0 and the list empty, which is what a first save has to expect. Stored snapshots are
// checked again on each load, so a damaged payload stops both reading and saving.
json ResultComparisons::library_snapshots(int64_t& version) const {
    auto select = db_->prepare("SELECT version, payload FROM result_comparison_libraries WHERE dataset=?1");
    select.bind(1, dataset_);
    json snapshots = json::array();
    version = 0;
    if (select.step()) {
        version = select.column_int64(0);
        snapshots = core::parse_strict_json(select.column_text(1));
    }
    if (!snapshots.is_array() || snapshots.size() > MAX_SNAPSHOTS) {
        throw ValueError("Stored comparison library is invalid; preserve the database");
    }
    for (const json& snapshot : snapshots) {
        validate_snapshot(snapshot);
        if (snapshot["dataset"] != dataset_) {
            throw ValueError("Stored comparison capture belongs to a different dataset; preserve the database");
        }
    }
    return snapshots;
}

// save also calls this before committing; on the same connection it sees the row just written, so
// the answer is the stored payload, loaded and checked again.
json ResultComparisons::read() const {
    check();
    int64_t version = 0;
    json snapshots = library_snapshots(version);
    return {{"schema_version", SCHEMA_VERSION},
            {"dataset", dataset_},
            {"database_epoch", epoch_},
            {"version", version},
            {"snapshots", std::move(snapshots)}};
}

// Replaces the whole library if expected_version still matches. A snapshot left out of the
// submission drops out of the library, but its ledger row stays, so its id remains bound to the
// same content. With adopt set, the save needs a library that is at version 0 and empty, apart
// from the repeat handled below.
json ResultComparisons::save(const json& data, bool adopt) const {
    check();
    if (!exact_keys(data, {"schema_version", "expected_version", "snapshots"}) ||
        !data["schema_version"].is_number_integer() || data["schema_version"] != 1) {
        throw ValueError("Comparison save requires schema, reviewed version and snapshots");
    }
    const int64_t expected = labelled_integer(data["expected_version"], "Comparison revision");
    const json& submitted = data["snapshots"];
    if (!submitted.is_array() || submitted.size() > MAX_SNAPSHOTS) {
        throw ValueError("Keep at most six comparison snapshots");
    }
    std::set<std::string> ids;
    // Checking comes first in its own loop, so the ids read below are known to be strings.
    for (const json& snapshot : submitted) validate_snapshot(snapshot);
    for (const json& snapshot : submitted) {
        if (!ids.insert(snapshot["id"].get<std::string>()).second) throw ValueError("Comparison IDs must be distinct");
    }
    // Done before the database is locked. The limit counts bytes of canonical text.
    if (canonical_text(submitted).size() > MAX_BYTES) throw ValueError("Comparison library exceeds 3 MiB");

    // If the caller already has a transaction open, commit and rollback stay with the caller and
    // only the savepoint belongs to this method. Otherwise BEGIN IMMEDIATE takes the write lock
    // before the version is read, so no other connection can change the library between the
    // comparison and the write.
    const bool owned = !db_->in_transaction();
    if (owned) db_->exec("BEGIN IMMEDIATE");
    try {
        core::Savepoint savepoint(*db_, "result_comparisons_");
        int64_t current_version = 0;
        const json current = library_snapshots(current_version);
        json result;
        // Makes an adopt repeatable: if the first request wrote version 1 and its answer was lost,
        // the same request with expected version 0 finds equal content and gets the library back
        // instead of a conflict.
        if (adopt && expected == 0 && current_version == 1 && identity_json(current) == identity_json(submitted)) {
            result = read();
        } else {
            if (current_version != expected || (adopt && (expected != 0 || !current.empty()))) {
                throw ResultComparisonConflict(CHANGED_ELSEWHERE);
            }
            // The next version must itself still be a number that labelled_integer accepts.
            if (expected >= SAFE_MAX) throw ValueError("Comparison revision limit reached");
            const std::string stamp = core::now();
            json kept = json::array();
            auto ledger = db_->prepare(
                "SELECT payload_sha256 FROM result_comparison_snapshots WHERE dataset=?1 AND id=?2");
            for (const json& snapshot : submitted) {
                const std::string id = snapshot["id"];
                const std::string hash = identity_hash(snapshot);
                // Points into current, which is not modified afterwards, so it stays valid until
                // the snapshot is kept.
                const json* stored = nullptr;
                for (const json& item : current)
                    if (item["id"] == id) stored = &item;
                ledger.reset().clear_bindings();
                ledger.bind(1, dataset_).bind(2, id);
                if (ledger.step()) {
                    const std::string recorded_hash = ledger.column_text(0);
                    if (recorded_hash != hash) {
                        // A ledger row may hold the hash of plain canonical text instead of the
                        // identity hash. It is accepted if the submission has that very text, or
                        // if the library's copy has it and shares the submission's identity: a
                        // copy with 12.0 vouches for a submission with 12. The row is then
                        // rewritten to the identity hash. Anything else is changed content under a
                        // known id.
                        const bool earlier_form = recorded_hash == core::sha256_hex(canonical_text(snapshot));
                        const bool library_form = stored && core::sha256_hex(canonical_text(*stored)) == recorded_hash &&
                                                  identity_hash(*stored) == hash;
                        if (!earlier_form && !library_form) {
                            throw ResultComparisonConflict(
                                "A captured snapshot is immutable. Save the changed report as a new snapshot.");
                        }
                        auto update = db_->prepare(
                            "UPDATE result_comparison_snapshots SET payload_sha256=?1 WHERE dataset=?2 AND id=?3");
                        update.bind(1, hash).bind(2, dataset_).bind(3, id).run();
                    }
                } else {
                    // Only an id new to the ledger must come from the open database. A known id
                    // has matched its ledger row, so it may carry another epoch.
                    if (snapshot["dataset"] != dataset_ || snapshot["epoch"] != epoch_) {
                        throw ResultComparisonConflict(
                            "This new comparison belongs to another database capture. Its original bytes were "
                            "preserved.");
                    }
                    auto insert = db_->prepare(
                        "INSERT INTO result_comparison_snapshots(dataset, id, payload_sha256, created_at) VALUES "
                        "(?1, ?2, ?3, ?4)");
                    insert.bind(1, dataset_).bind(2, id).bind(3, hash).bind(4, stamp).run();
                }
                // Keeps the library's own copy when the identities match, so a client that sends
                // 12.0 back as 12 does not alter the stored text.
                kept.push_back(stored && identity_hash(*stored) == hash ? *stored : snapshot);
            }
            const std::string payload = canonical_text(kept);
            // Measured again because kept copies may be longer than the submitted ones that passed
            // the first test.
            if (payload.size() > MAX_BYTES) throw ValueError("Comparison library exceeds 3 MiB");
            // Last chance to stop before the library is written; a throw here goes to the handler
            // below.
            check();
            auto write = db_->prepare(
                "INSERT OR REPLACE INTO result_comparison_libraries(dataset, version, payload, updated_at) VALUES "
                "(?1, ?2, ?3, ?4)");
            write.bind(1, dataset_).bind(2, expected + 1).bind(3, payload).bind(4, stamp).run();
            result = read();
        }
        // Released before COMMIT, which would otherwise end the savepoint itself.
        savepoint.release();
        if (owned) db_->exec("COMMIT");
        return result;
    } catch (...) {
        // SQLite can roll back by itself on errors such as a full disk, and a second ROLLBACK
        // would then fail and hide the first error. The savepoint, local to the try block, is
        // already destroyed here.
        if (owned && db_->in_transaction()) db_->exec("ROLLBACK");
        throw;
    }
}

}  // namespace qm::result_comparisons
