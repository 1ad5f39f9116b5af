/*
 * Cleans draw lines whose steps carry holding selectors, and registers the SQL function that
 * classifies one stored holding. The line normaliser takes the selectors and the classifier pin
 * off, passes the remaining shell through the schema 1 normaliser, checks it against the pinned
 * game and then puts both back. The SQL function answers through a memo shared by its calls, which
 * keeps results for one token at a time and drops them when another token arrives. The two halves
 * share no state.
 */
#include "quill_mark/prior_lines/prior_holding.hpp"

#include <list>
#include <memory>
#include <unordered_map>
#include <variant>

#include "quill_mark/conditions/closed_members.hpp"
#include "quill_mark/conditions/holding_groups.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/hands/variants.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"
#include "quill_mark/storage/hud_manifest.hpp"

namespace qm::prior_holding {

using core::AnalyticsError;

namespace {

// The texts for type, bucket, group and fields leave normalize_selector as a ValueError, and
// normalize_line rewraps them with the same words; the remaining texts are thrown directly as an
// AnalyticsError.
constexpr const char* SELECTOR_TYPE = "Choose an exact earlier holding composition or named group";
constexpr const char* SELECTOR_BUCKET =
    "Earlier holding composition requires a complete known bucket for the pinned game";
constexpr const char* SELECTOR_GROUP = "Every earlier holding group must use the exact prior-line classifier";
constexpr const char* SELECTOR_FIELDS = "Earlier holding selectors require their exact mode-specific fields";
constexpr const char* ENVELOPE = "Prior-line schema 2 requires pure draw and its exact classifier pin";
constexpr const char* TOO_LARGE = "Prior-line schema 2 exceeds 65536 UTF-8 bytes";
constexpr const char* STEPS = "Choose bounded earlier steps";
constexpr const char* STEP_HOLDING = "Every schema 2 step requires an explicit holding selector or null";
constexpr const char* SELECTOR_COUNT =
    "Choose one or two earlier holding conditions; an unconditioned line remains schema 1";

using closed_members::exact_members;

// Runs `body`, turning a value error into an AnalyticsError with its text.
template <typename Body>
auto analytics(Body&& body) {
    try {
        return body();
    } catch (const AnalyticsError&) {
        // An AnalyticsError passes through unchanged, so only other value errors are wrapped
        // again.
        throw;
    } catch (const core::ValueError& error) {
        throw AnalyticsError(error.what());
    }
}

}  // namespace

json normalize_selector(const json& value, const json& pin) {
    if (value.is_null()) return nullptr;
    if (!value.is_object()) throw core::ValueError(SELECTOR_TYPE);
    // The member test must come before the mode is read, because operator[] on a const json has
    // undefined behaviour for an absent key.
    if (exact_members(value, {"mode", "bucket"}) && value["mode"] == "composition") {
        if (!holding_composition::known_bucket(value["bucket"], pin)) throw core::ValueError(SELECTOR_BUCKET);
        return {{"mode", "composition"}, {"bucket", value["bucket"]}};
    }
    if (exact_members(value, {"mode", "holding_group"}) && value["mode"] == "group") {
        json group = holding_groups::normalize(value["holding_group"]);
        // The group is normalised before its classifier is compared, so `pin` must already be in
        // its clean form too.
        if (group["holding_classifier"] != pin) throw core::ValueError(SELECTOR_GROUP);
        return {{"mode", "group"}, {"holding_group", std::move(group)}};
    }
    throw core::ValueError(SELECTOR_FIELDS);
}

std::string selector_hash(const json& selector) { return hud_manifest::canonical_hash(selector); }

// Expects a clean selector. Null and composition selectors give 0, a group of three buckets gives
// 3; a bucket named by two selectors counts once for each.
std::size_t group_memberships(const json& selector) {
    if (!selector.is_object() || selector.value("mode", json()) != "group") return 0;
    return selector["holding_group"]["buckets"].size();
}

// Reads round, mode and count without testing that they exist, so the steps must be normalised
// first. Only upper limits are tested, and they are inclusive: with three draws, round 3 passes
// and round 4 is refused, for betting and draw steps alike. A null count skips the card test.
void assert_fits_pin(const json& steps, const json& pin) {
    const variants::VariantRecord* game = variants::VARIANTS.find(pin["variant"].get<std::string>());
    if (game == nullptr) throw AnalyticsError(PINNED_GAME);
    for (const json& step : steps) {
        if (step["round"].get<int64_t>() > game->draws) throw AnalyticsError(PINNED_GAME);
        if (step["mode"] == "draw" && step["count"].is_number_integer() && step["count"].get<int64_t>() > game->cards) {
            throw AnalyticsError(PINNED_GAME);
        }
    }
}

void assert_bounded(const json& value, const char* refusal) {
    // Size is measured in bytes of the canonical text, so the spacing of the received JSON does
    // not matter. Exactly 65536 bytes still passes.
    const std::string text = analytics([&] { return core::canonical_json(value); });
    if (text.size() > MAX_BYTES) throw AnalyticsError(refusal);
}

json normalize_line(const json& value) {
    // The integer test is separate because json compares 2.0 equal to 2, and a floating version
    // must be refused.
    if (!exact_members(value,
                       {"schema_version", "family", "bindings", "steps", "gaps", "anchor_gap", "holding_classifier"}) ||
        !value["schema_version"].is_number_integer() || value["schema_version"] != 2 || value["family"] != "draw" ||
        !value["holding_classifier"].is_object()) {
        throw AnalyticsError(ENVELOPE);
    }
    assert_bounded(value, TOO_LARGE);
    const json pin = analytics([&] { return holding_composition::normalize_pin(value["holding_classifier"]); });
    const json& steps = value["steps"];
    if (!steps.is_array()) throw AnalyticsError(STEPS);
    json selectors = json::array();
    json shell_steps = json::array();
    std::size_t conditioned = 0;
    std::size_t memberships = 0;
    for (const json& step : steps) {
        // A missing holding is refused while an explicit null is accepted as an unconditioned
        // step.
        if (!step.is_object() || !step.contains("holding")) throw AnalyticsError(STEP_HOLDING);
        json selector = analytics([&] { return normalize_selector(step["holding"], pin); });
        conditioned += selector.is_null() ? 0 : 1;
        memberships += group_memberships(selector);
        selectors.push_back(std::move(selector));
        json bare = step;
        bare.erase("holding");
        shell_steps.push_back(std::move(bare));
    }
    // Holdings of null, composition and group give a count of 2 and pass; all null, or three
    // selectors, are refused. Memberships are summed over the line, so two groups of 70 buckets
    // make 140 and exceed 128 together.
    if (conditioned < 1 || conditioned > MAX_HOLDING_STEPS) throw AnalyticsError(SELECTOR_COUNT);
    if (memberships > MAX_GROUP_MEMBERSHIPS) throw AnalyticsError(GROUPS_TOO_MANY);
    json shell = value;
    shell.erase("holding_classifier");
    shell["schema_version"] = 1;
    shell["steps"] = std::move(shell_steps);
    json clean = prior_lines::normalize_v1(shell);
    assert_fits_pin(clean["steps"], pin);
    // Selectors return by position, which relies on normalize_v1 keeping the number and order of
    // the steps.
    for (std::size_t i = 0; i < selectors.size(); ++i) clean["steps"][i]["holding"] = std::move(selectors[i]);
    clean["schema_version"] = 2;
    clean["holding_classifier"] = pin;
    return clean;
}

namespace {

// One registration's memo: least recently used first, bounded by entries
// and by the summed cost of keys and results.
class Memo {
public:
    explicit Memo(Classify classify) : classify_(std::move(classify)) {}

    core::SqlValue call(const std::vector<core::SqlValue>& args) {
        const std::string* token = std::get_if<std::string>(&args[0]);
        const std::string active = token ? *token : std::string();
        // Entries belong to one token, so a change empties list, index and byte total together.
        // Calls alternating between two tokens would therefore start afresh each time. A token
        // that is not text counts as empty.
        if (active != token_) {
            entries_.clear();
            index_.clear();
            stored_ = 0;
            token_ = active;
        }
        std::string key;
        std::size_t cost = 0;
        // The token is left out of the key. The type index separates the integer 1 from the text
        // "1", and the length prefix separates "ab","c" from "a","bc".
        for (std::size_t i = 1; i < 5; ++i) {
            key += std::to_string(args[i].index());
            if (const auto* text = std::get_if<std::string>(&args[i])) {
                key += std::to_string(text->size()) + ':' + *text;
                cost += text->size();
            } else if (const auto* blob = std::get_if<core::Blob>(&args[i])) {
                key += std::to_string(blob->bytes.size()) + ':' + blob->bytes;
                cost += blob->bytes.size();
            } else if (const auto* whole = std::get_if<int64_t>(&args[i])) {
                key += std::to_string(*whole) + ';';
                cost += 8;
            } else if (const auto* real = std::get_if<double>(&args[i])) {
                key += core::format_double(*real) + ';';
                cost += 8;
            } else {
                key += ';';
                cost += 8;
            }
        }
        const auto found = index_.find(key);
        if (found != index_.end()) {
            // Splicing marks the entry as most recently used without invalidating the iterator
            // held in the index.
            entries_.splice(entries_.end(), entries_, found->second);
            return found->second->result;
        }
        // Classification comes before any eviction, so if it throws, the stored entries stay as
        // they were.
        std::string result = classify_text(args);
        cost += result.size();
        // A result too large for the whole budget is returned unstored; otherwise the loop below
        // would empty the memo for nothing.
        if (cost > MAX_MEMO_BYTES) return result;
        // With 128 entries the oldest goes, leaving 127 before the new one. With 4194000 bytes
        // stored and a cost of 500, the sum 4194500 exceeds 4194304, so entries leave from the
        // front until it fits.
        while (!entries_.empty() && (entries_.size() >= MAX_MEMO_ENTRIES || stored_ + cost > MAX_MEMO_BYTES)) {
            stored_ -= entries_.front().cost;
            index_.erase(entries_.front().key);
            entries_.pop_front();
        }
        entries_.push_back({key, result, cost});
        index_[key] = std::prev(entries_.end());
        stored_ += cost;
        return result;
    }

private:
    struct Entry {
        std::string key;
        std::string result;
        // The same amount that was added to the byte total, so eviction subtracts exactly that.
        std::size_t cost;
    };

    std::string classify_text(const std::vector<core::SqlValue>& args) const {
        const auto text_of = [&](std::size_t i) -> const std::string* { return std::get_if<std::string>(&args[i]); };
        const std::string* family = text_of(2);
        const std::string* variant = text_of(3);
        const std::string* ruleset = text_of(4);
        const std::string* context = text_of(1);
        // A context that is not text is classified as the JSON text null; if family, variant or
        // ruleset is not text, the classifier receives four empty views.
        const holding_composition::Summary summary =
            family && variant && ruleset ? classify_(context ? std::string_view(*context) : std::string_view("null"),
                                                     *family, *variant, *ruleset)
                                         : classify_({}, "", "", "");
        const core::JsonTextOptions canonical;
        std::string out = "{\"state\":";
        core::append_json_string(out, summary.state, canonical);
        out += ",\"bucket\":";
        // The label is written for a known state only; any other state carries a null bucket.
        if (summary.state == "known") {
            core::append_json_string(out, summary.label, canonical);
        } else {
            out += "null";
        }
        return out + "}";
    }

    Classify classify_;
    std::string token_;
    std::list<Entry> entries_;
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
    std::size_t stored_ = 0;
};

}  // namespace

void register_function(core::Connection& db, Classify classify) {
    if (!classify) classify = holding_composition::summarize_text;
    // Copies of the callback share this one memo through the pointer, which also keeps it alive as
    // long as a copy exists.
    auto memo = std::make_shared<Memo>(std::move(classify));
    db.create_function(std::string(SQL_FUNCTION), 5,
                       [memo](const std::vector<core::SqlValue>& args) { return memo->call(args); });
}

}  // namespace qm::prior_holding
