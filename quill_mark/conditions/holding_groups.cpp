/*
 * Validates and canonicalises three JSON records, then turns them into SQL text with bound
 * arguments: a named set of composition labels, a matrix row axis, and the choice of one matrix
 * cell. A cell embeds its axis and an axis may embed groups, so validation nests in that order,
 * and failures surface as ValueError. Hashes are taken from the normalised forms, and a group's
 * hash becomes its row ID. The row IDs that the axis SQL produces are the ones the row description
 * accepts, so the two sides must change together. SQL builders append to the caller's argument
 * list in placeholder order.
 */
#include "quill_mark/conditions/holding_groups.hpp"

#include <algorithm>
#include <set>

#include "quill_mark/conditions/closed_members.hpp"
#include "quill_mark/conditions/holding_composition.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/text.hpp"
#include "quill_mark/storage/hud_manifest.hpp"

namespace qm::holding_groups {

namespace {

using core::ValueError;

// Leading words of the messages that read_record builds, as in "Holding group requires one closed
// object".
constexpr const char* GROUP = "Holding group";
constexpr const char* AXIS = "Holding row axis";
constexpr const char* SELECTION = "Matrix cell selection";

constexpr const char* GROUP_SHAPE = "Use one version-1 holding group with a bounded plain name";
constexpr const char* GROUP_BUCKETS = "Choose 1 to 64 complete known holding buckets for the exact game";
constexpr const char* GROUP_REPEATS = "Holding group buckets must be unique; duplicate buckets are not a union";
constexpr const char* GROUP_OTHER_GAME = "The holding group must equal the exact pure-draw Research game";
constexpr const char* GROUP_IMMUTABLE = "An immutable holding group cannot be replaced or broadened";
constexpr const char* GROUP_SINGLETON = "An immutable singleton holding condition cannot be replaced by a holding group";
constexpr const char* AXIS_SHAPE = "Choose one closed version-1 class, composition or groups row axis";
constexpr const char* AXIS_PIN = "A holding row axis embeds its exact classifier object";
constexpr const char* AXIS_GROUPS = "Choose 1 to 12 disjoint holding groups for the matrix";
constexpr const char* AXIS_GROUP_PIN = "Every matrix group must use the exact same holding classifier game";
constexpr const char* AXIS_TOTAL = "A matrix axis supports at most 128 total group buckets";
constexpr const char* AXIS_NAMES = "Matrix holding groups require distinct names";
// Ends in a colon and a space because normalize_axis appends the shared labels to it.
constexpr const char* AXIS_OVERLAP = "Matrix holding groups overlap on: ";
constexpr const char* AXIS_OTHER_GAME = "The holding row axis must equal the exact pure-draw Research game";
constexpr const char* ROW_BOUNDS = "Choose one bounded exact matrix row ID";
constexpr const char* ROW_CLASS = "Class matrix cells use their unchanged legacy intersection contract";
constexpr const char* ROW_FOREIGN = "The matrix row does not belong to its pinned holding axis";
constexpr const char* CELL_SHAPE = "Use one closed version-1 exact matrix cell selection";
constexpr const char* CELL_HASH = "The exact matrix holding axis changed or its hash is invalid";
constexpr const char* CELL_ACTION = "Choose one exact recorded betting or draw action";

// One row for holdings that have no usable composition; `state` is the part of the row ID after
// "state:", `label` the text shown.
struct StateRow {
    std::string_view state;
    std::string_view label;
};
// These five states match the 'state:' literals written by axis_row_sql. A state emitted there but
// absent here would give a row that row_descriptor refuses.
constexpr StateRow STATE_ROWS[] = {{"unknown", "Unknown holding"},
                                   {"partial", "Partial holding"},
                                   {"pending", "Pending replacements"},
                                   {"unavailable", "Unavailable holding"},
                                   {"calculating", "Calculating projection"}};

// The three reading steps every record shares: optional JSON text within
// the byte bound, a map, canonical text within the bound.
json read_record(const json& value, bool allow_json, std::size_t bound, const std::string& label) {
    // Works on a copy, so parsing text replaces the string without touching the caller's value.
    // When allow_json is false a string stays a string and fails the object test below.
    json record = value;
    if (allow_json && value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        const std::string refused = label + " requires one bounded closed JSON object";
        // The raw text is measured in bytes before parsing, so oversized input costs no parse.
        if (text.size() > bound) throw ValueError(refused);
        try {
            record = core::parse_strict_json(text);
        } catch (const ValueError&) {
            throw ValueError(refused);
        }
    }
    if (!record.is_object()) throw ValueError(label + " requires one closed object");
    try {
        // The size test is repeated on the canonical text because a map had no raw text to
        // measure. The empty error is caught just below, so too large and not serialisable end in
        // the same message.
        if (core::canonical_json(record).size() > bound) throw ValueError("");
    } catch (const ValueError&) {
        throw ValueError(label + " is too large or contains invalid JSON values");
    }
    return record;
}

// A name must have nothing for trim to remove, so two names cannot differ merely by outer blanks.
bool plain_name(const json& name) {
    if (!name.is_string()) return false;
    const std::string& text = name.get_ref<const std::string&>();
    return holding_composition::plain_text(text, MAX_NAME) && core::trim(text).size() == text.size();
}

bool is_version_1(const json& value) { return closed_members::integer_in(value, 1, 1); }

// Throws a JSON type error unless the value is a string. The reference points into `value`, so it
// must not outlive it.
const std::string& text_of(const json& value) { return value.get_ref<const std::string&>(); }

// Used when the caller names no state column; the query must then expose the context and game
// columns under the alias d.
std::string default_state_call() {
    return holding_composition::state_sql("d.context", "d.family", "d.variant", "d.ruleset_id");
}

// The IN list of a normalised group's labels.
std::string in_list(const json& group, std::vector<core::SqlValue>& args, std::string_view column) {
    // Adds one placeholder and one argument per label, in the same order. The last comma is
    // overwritten by the closing bracket: two labels give "(c IN (?,?," and then "(c IN (?,?))".
    // This needs at least one label, which normalize ensures.
    std::string out = "(";
    out += column;
    out += " IN (";
    for (const json& label : group["buckets"]) {
        out += "?,";
        args.emplace_back(text_of(label));
    }
    out.back() = ')';
    out += ')';
    return out;
}

}  // namespace

// Returns the canonical group: version, name, normalised pin and labels in sorted order. Two
// groups that list the same labels in different order therefore compare and hash equal, while a
// different name makes a different group.
json normalize(const json& value, bool allow_json) {
    const json record = read_record(value, allow_json, MAX_GROUP_BYTES, GROUP);
    // The member check has to come first: operator[] on a const json requires the key to exist,
    // and the later operands rely on the short circuit.
    if (!closed_members::exact_members(record, {"schema_version", "name", "holding_classifier", "buckets"}) ||
        !is_version_1(record["schema_version"]) || !plain_name(record["name"]) ||
        !record["holding_classifier"].is_object()) {
        throw ValueError(GROUP_SHAPE);
    }
    json pin = holding_composition::normalize_pin(record["holding_classifier"]);
    const json& buckets = record["buckets"];
    if (!buckets.is_array() || buckets.empty() || buckets.size() > MAX_BUCKETS) throw ValueError(GROUP_BUCKETS);
    for (const json& label : buckets) {
        if (!holding_composition::known_bucket(label, pin)) throw ValueError(GROUP_BUCKETS);
    }
    std::vector<std::string> sorted;
    for (const json& label : buckets) sorted.push_back(text_of(label));
    // One sort serves two ends: it fixes the stored order and puts equal labels side by side, so
    // B, A, B becomes A, B, B and the repeat is found.
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) throw ValueError(GROUP_REPEATS);
    return {{"schema_version", 1}, {"name", record["name"]}, {"holding_classifier", std::move(pin)}, {"buckets", sorted}};
}

std::string group_hash(const json& value) { return hud_manifest::canonical_hash(normalize(value)); }

// Without `supplied` the result is empty and neither the value nor the saved context is examined.
// Otherwise the group must name the request's exact game and agree with what the context already
// holds.
std::optional<json> request_group(const json& value, std::string_view family, std::string_view variant,
                                  std::string_view ruleset_id, bool supplied,
                                  const std::optional<json>& saved_context) {
    if (!supplied) return std::nullopt;
    json group = normalize(value, true);
    const json& pin = group["holding_classifier"];
    if (pin["family"] != family || pin["variant"] != variant || pin["ruleset_id"] != ruleset_id) {
        throw ValueError(GROUP_OTHER_GAME);
    }
    if (saved_context && saved_context->is_object()) {
        const auto saved = saved_context->find("holding_group");
        // Both sides are normalised, so a mere reordering of labels passes, but a changed name,
        // pin or label set is refused. A null saved group counts as none.
        if (saved != saved_context->end() && !saved->is_null() && normalize(*saved) != group) {
            throw ValueError(GROUP_IMMUTABLE);
        }
        const auto singleton = saved_context->find("holding_classifier");
        // A context already pinned by a single-label condition cannot take a group, even one whose
        // pin is identical.
        if (singleton != saved_context->end() && !singleton->is_null()) throw ValueError(GROUP_SINGLETON);
    }
    return group;
}

// Limits rows by the group's pin alone; the labels are applied separately by match_sql.
std::string scope_sql(const json& group, std::string_view family, std::string_view variant, std::string_view ruleset) {
    return holding_composition::scope_sql(normalize(group)["holding_classifier"], family, variant, ruleset);
}

std::string match_sql(const json& group, std::vector<core::SqlValue>& args, std::string_view column) {
    return in_list(normalize(group), args, column);
}

std::string known_sql(const json& group, std::string_view context, std::string_view family, std::string_view variant,
                      std::string_view ruleset) {
    // Called only for its exception on an invalid group; the SQL below depends on the columns, not
    // on the group.
    normalize(group);
    std::string out = "(";
    out += holding_composition::state_sql(context, family, variant, ruleset);
    out += "='known')";
    return out;
}

// Each mode has its own closed member list, so a class axis carrying a pin, or a composition axis
// carrying groups, is refused.
json normalize_axis(const json& value, bool allow_json) {
    const json record = read_record(value, allow_json, MAX_AXIS_BYTES, AXIS);
    const auto mode = record.find("mode");
    // Equality with one of these strings also proves that mode is a string, which text_of needs
    // below.
    const bool known_mode =
        mode != record.end() && (*mode == "class" || *mode == "composition" || *mode == "groups");
    if (!known_mode) throw ValueError(AXIS_SHAPE);
    const std::string kind = text_of(*mode);
    const bool exact = kind == "class"         ? closed_members::exact_members(record, {"schema_version", "mode"})
                       : kind == "composition" ? closed_members::exact_members(
                                                     record, {"schema_version", "mode", "holding_classifier"})
                                               : closed_members::exact_members(
                                                     record, {"schema_version", "mode", "holding_classifier", "groups"});
    if (!exact || !is_version_1(record["schema_version"])) throw ValueError(AXIS_SHAPE);
    if (kind == "class") return {{"schema_version", 1}, {"mode", "class"}};
    if (!record["holding_classifier"].is_object()) throw ValueError(AXIS_PIN);
    json pin = holding_composition::normalize_pin(record["holding_classifier"]);
    if (kind == "composition") return {{"schema_version", 1}, {"mode", "composition"}, {"holding_classifier", pin}};

    const json& listed = record["groups"];
    if (!listed.is_array() || listed.empty() || listed.size() > MAX_GROUPS) throw ValueError(AXIS_GROUPS);
    std::vector<std::pair<std::string, json>> groups;
    for (const json& item : listed) {
        json group = normalize(item);
        // Both pins are already normalised, so this compares content and not the way they were
        // written.
        if (group["holding_classifier"] != pin) throw ValueError(AXIS_GROUP_PIN);
        // The hash is computed before the group is emptied: std::move is only a cast, and the pair
        // is built once both arguments have been evaluated.
        groups.emplace_back(hud_manifest::canonical_hash(group), std::move(group));
    }
    // The per-group limit is not enough: by the limits in the messages, 12 groups of 64 labels
    // would reach 768, against 128 for the whole axis.
    std::size_t total = 0;
    for (const auto& [hash, group] : groups) total += group["buckets"].size();
    if (total > MAX_AXIS_BUCKETS) throw ValueError(AXIS_TOTAL);
    std::set<std::string> names;
    for (const auto& [hash, group] : groups) {
        if (!names.insert(text_of(group["name"])).second) throw ValueError(AXIS_NAMES);
    }
    // Labels are unique within a group, so a repeat here comes from another group. Overlap must be
    // refused because the CASE in axis_row_sql stops at the first match, which would make a row's
    // content depend on group order. The set lists each shared label once, sorted.
    std::set<std::string> seen, shared;
    for (const auto& [hash, group] : groups) {
        for (const json& label : group["buckets"]) {
            if (!seen.insert(text_of(label)).second) shared.insert(text_of(label));
        }
    }
    if (!shared.empty()) {
        std::string listed_labels;
        for (const std::string& label : shared) listed_labels += (listed_labels.empty() ? "" : ", ") + label;
        throw ValueError(AXIS_OVERLAP + listed_labels);
    }
    // Ordering by hash makes the axis, and so its own hash, independent of the order in which
    // groups were given.
    std::sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    json stored = json::array();
    for (auto& [hash, group] : groups) stored.push_back(std::move(group));
    return {{"schema_version", 1}, {"mode", "groups"}, {"holding_classifier", std::move(pin)}, {"groups", stored}};
}

std::string axis_hash(const json& value) { return hud_manifest::canonical_hash(normalize_axis(value)); }

json request_axis(const json& value, std::string_view family, std::string_view variant, std::string_view ruleset_id,
                  bool allow_json) {
    json axis = normalize_axis(value, allow_json);
    // A class axis has no pin, so it is accepted for any game.
    if (axis["mode"] == "class") return axis;
    const json& pin = axis["holding_classifier"];
    if (pin["family"] != family || pin["variant"] != variant || pin["ruleset_id"] != ruleset_id) {
        throw ValueError(AXIS_OTHER_GAME);
    }
    return axis;
}

// Expects an axis from normalize_axis, since members are read without checks and group IDs are
// compared with hashes of the groups as stored. Returns the row's ID, label and state, or throws
// if the axis cannot have that row.
json row_descriptor(const json& axis, const json& row_id) {
    if (!row_id.is_string()) throw ValueError(ROW_BOUNDS);
    const std::string& id = text_of(row_id);
    std::size_t characters = 0;
    // Counts characters by skipping UTF-8 continuation bytes (binary 10xxxxxx). "composition:Pair
    // · K" takes 21 bytes but counts as 20, as the dot is two bytes.
    for (unsigned char byte : id) characters += (byte & 0xC0) != 0x80;
    if (characters < 1 || characters > MAX_ROW_ID) throw ValueError(ROW_BOUNDS);
    const std::string& mode = text_of(axis.at("mode"));
    if (mode == "class") throw ValueError(ROW_CLASS);
    const auto row = [&](std::string_view label, std::string_view state) {
        return json{{"row_id", id}, {"label", label}, {"holding_state", state}};
    };
    // State rows exist in both composition and groups mode. An unrecognised suffix matches nothing
    // further down and reaches the final throw.
    if (id.starts_with("state:")) {
        const std::string_view state = std::string_view(id).substr(6);
        for (const StateRow& known : STATE_ROWS) {
            if (known.state == state) return row(known.label, known.state);
        }
    }
    if (mode == "composition" && id.starts_with("composition:")) {
        // 12 is the length of "composition:". The row's state is "known" because the SQL emits
        // this prefix only after the state test has passed.
        const json label = id.substr(12);
        if (holding_composition::known_bucket(label, axis["holding_classifier"])) return row(text_of(label), "known");
    }
    if (mode == "groups") {
        // The row for known holdings whose label is in none of the axis's groups.
        if (id == "known:other") return row("Known other", "known");
        if (id.starts_with("group:")) {
            for (const json& group : axis["groups"]) {
                if (id.substr(6) == hud_manifest::canonical_hash(group)) return row(text_of(group["name"]), "known");
            }
        }
    }
    throw ValueError(ROW_FOREIGN);
}

// The selection carries its whole axis as well as the axis hash, so a cell chosen on one axis is
// refused if the embedded axis has since been altered.
json normalize_cell_selection(const json& value, bool allow_json) {
    const json record = read_record(value, allow_json, MAX_SELECTION_BYTES, SELECTION);
    if (!closed_members::exact_members(record, {"schema_version", "axis", "axis_hash", "row_id", "action"}) ||
        !is_version_1(record["schema_version"])) {
        throw ValueError(CELL_SHAPE);
    }
    json axis = normalize_axis(record["axis"]);
    const json& hash = record["axis_hash"];
    const bool hex = hash.is_string() && text_of(hash).size() == 64 &&
                     std::all_of(text_of(hash).begin(), text_of(hash).end(), [](char c) {
                         return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                     });
    // The hash is compared with that of the normalised axis, so reordered groups or labels still
    // match. Testing `hex` first keeps text_of away from a non-string.
    if (!hex || text_of(hash) != hud_manifest::canonical_hash(axis)) throw ValueError(CELL_HASH);
    // Called for its exception; the description is dropped. It also refuses class axes, so a
    // normalised selection has composition or groups mode.
    row_descriptor(axis, record["row_id"]);
    const json& action = record["action"];
    if (!action.is_string() ||
        std::find(std::begin(ACTIONS), std::end(ACTIONS), text_of(action)) == std::end(ACTIONS)) {
        throw ValueError(CELL_ACTION);
    }
    return {{"schema_version", 1},
            {"axis", std::move(axis)},
            {"axis_hash", hash},
            {"row_id", record["row_id"]},
            {"action", action}};
}

// Builds the expression that yields a row ID for each record. Column fields are SQL fragments
// inserted as given, whereas labels and group IDs are bound. Class and composition modes append no
// arguments.
std::string axis_row_sql(const json& value, std::vector<core::SqlValue>& args, const RowColumns& columns) {
    const json axis = normalize_axis(value);
    const std::string& mode = text_of(axis["mode"]);
    if (mode == "class") return "('class:'||" + columns.holding + ")";
    // A NULL state becomes '' and so ends in the 'state:unavailable' branch. Without coalesce,
    // NULL<>'known' would not be true and the row would fall through to the composition branches.
    const std::string state = "coalesce(" + (columns.state.empty() ? default_state_call() : columns.state) + ",'')";
    // Readiness of the projection decides before the composition is looked at.
    std::string out = "CASE WHEN NOT coalesce((" + columns.available + "),0) THEN CASE WHEN " +
                      columns.projection_state +
                      "='unavailable' THEN 'state:unavailable' ELSE 'state:calculating' END WHEN " + state +
                      "<>'known' THEN CASE " + state +
                      " WHEN 'unknown' THEN 'state:unknown' WHEN 'partial' THEN 'state:partial' WHEN 'pending' THEN "
                      "'state:pending' ELSE 'state:unavailable' END ";
    if (mode == "composition") return out + "ELSE 'composition:'||" + columns.composition + " END";
    for (const json& group : axis["groups"]) {
        // in_list appends the labels before the row ID is added, matching the text. Groups of two
        // and one labels give "WHEN (c IN (?,?)) THEN ? WHEN (c IN (?)) THEN ? " with five
        // arguments: two labels, an ID, one label, an ID.
        out += "WHEN " + in_list(group, args, columns.composition) + " THEN ? ";
        args.emplace_back("group:" + hud_manifest::canonical_hash(group));
    }
    return out + "ELSE 'known:other' END";
}

// True for records that fall in the selected row and have the selected action. `action` is an SQL
// expression; the chosen action itself is bound.
std::string cell_sql(const json& selection, std::vector<core::SqlValue>& args, std::string_view action,
                     const RowColumns& columns) {
    const json normalized = normalize_cell_selection(selection);
    // axis_row_sql appends its arguments while this text is built, so the row ID and action must
    // be added afterwards, in that order, to line up with the last two placeholders.
    std::string out = "((" + axis_row_sql(normalized["axis"], args, columns) + ")=? AND ";
    out += action;
    out += "=?)";
    args.emplace_back(text_of(normalized["row_id"]));
    args.emplace_back(text_of(normalized["action"]));
    return out;
}

}  // namespace qm::holding_groups
