/*
 * Turns submitted JSON predicates into SQL conditions with bound values, and checks whole
 * statistic definitions before they are used. A definition is rebuilt member by member into a
 * clean body; its two predicates go through the same compiler that produces query SQL, so a
 * predicate it refuses cannot enter a definition. Field names are then collected and compared with
 * the chosen game families. Separate helpers give the family filter, the grouping fields and the
 * final value from hit and opportunity counts. Bad input raises AnalyticsError, and field lookups
 * share one set of registries built on first use.
 */
#include "quill_mark/statistics/statistic_predicates.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/text.hpp"
#include "quill_mark/statistics/decision_contexts.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/statistics/statistic_catalogue.hpp"
#include "quill_mark/hands/metadata_text.hpp"

namespace qm::statistic_predicates {

namespace {

using core::AnalyticsError;
using nlohmann::json;

constexpr const char* SHAPE = "Predicates must be objects with at most 64 nodes and 6 nesting levels";

// The closed field registries of both sources, as sets for lookups.
struct FieldSets {
    std::set<std::string, std::less<>> participant_text;
    std::set<std::string, std::less<>> decision_text;
    std::set<std::string, std::less<>> participant_numbers;
    std::set<std::string, std::less<>> decision_numbers;
    // Consulted only for a field already found in decision_numbers, so an entry here alone does
    // not make a field usable in a predicate.
    std::set<std::string, std::less<>> decision_derived;
};

// Built once, on the first call, and kept for the life of the program. Compiler stores pointers
// into these sets, so they must not be rebuilt or replaced while a predicate is being compiled.
const FieldSets& field_sets() {
    static const FieldSets sets = [] {
        const auto& registries = statistic_catalogue::registries();
        FieldSets out;
        for (auto field : query_filters::TEXT_FIELDS) {
            out.participant_text.emplace(field);
            out.decision_text.emplace(field);
        }
        // Accepted for decisions only: a participant predicate that names "kind" fails as an
        // unknown field.
        out.decision_text.emplace("kind");
        out.participant_numbers.insert(registries.participant_numbers.begin(), registries.participant_numbers.end());
        out.decision_numbers.insert(registries.decision_numbers.begin(), registries.decision_numbers.end());
        for (const auto& [field, sql] : registries.decision_derived_columns) out.decision_derived.insert(field);
        return out;
    }();
    return sets;
}

// Characters of submitted text; malformed UTF-8 counts as too long.
std::size_t characters(const std::string& text) {
    // The largest size_t exceeds every length limit, so callers need no separate branch for
    // malformed text.
    return metadata_text::code_points(text).value_or(std::numeric_limits<std::size_t>::max());
}

bool within(std::string_view value, const auto& values) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

struct Operator {
    std::string_view name;
    std::string_view sql;
};
// In SQL a comparison with NULL is neither true nor false, so "ne" and "not_in" skip rows whose
// field is NULL. A predicate that wants those rows too must join an is_null test through "any".
constexpr std::array<Operator, 10> OPERATORS = {{{"eq", "="},
                                                 {"ne", "!="},
                                                 {"gt", ">"},
                                                 {"gte", ">="},
                                                 {"lt", "<"},
                                                 {"lte", "<="},
                                                 {"in", "IN"},
                                                 {"not_in", "NOT IN"},
                                                 {"is_null", "IS NULL"},
                                                 {"not_null", "IS NOT NULL"}}};

// The returned pointer refers to the static table and stays valid. Only the table's own SQL text
// reaches the query, never the submitted operator name.
const Operator* find_operator(std::string_view name) {
    for (const auto& op : OPERATORS)
        if (op.name == name) return &op;
    return nullptr;
}

// Walks one predicate recursively, returning SQL text while appending values to the caller's
// vector. Use a new instance for each predicate, because the node count is never reset. The vector
// must outlive the compiler, which holds it by reference.
class Compiler {
public:
    Compiler(std::string_view source, std::vector<core::SqlValue>& args) : args_(args) {
        const auto& sets = field_sets();
        if (source == "participant") {
            text_ = &sets.participant_text;
            numbers_ = &sets.participant_numbers;
        } else if (source == "decision") {
            text_ = &sets.decision_text;
            numbers_ = &sets.decision_numbers;
            derived_ = &sets.decision_derived;
        } else {
            throw AnalyticsError("source must be participant or decision");
        }
    }

    std::string node(const json& predicate, int depth) {
        // The count rises on every visit, groups and "not" included, so it limits the whole tree
        // and not just its leaves. Depth starts at 0 for the root. Testing before descending also
        // bounds the recursion on deeply nested input.
        if (++nodes_ > MAX_NODES || depth > MAX_DEPTH || !predicate.is_object()) throw AnalyticsError(SHAPE);
        if (predicate.size() == 1) {
            const auto only = predicate.begin();
            if (only.key() == "all" || only.key() == "any") return junction(only.key(), only.value(), depth);
            // NOT of an unknown result stays unknown in SQL, so negating a comparison still leaves
            // out rows where the field is NULL.
            if (only.key() == "not") return "(NOT " + node(only.value(), depth + 1) + ")";
        }
        // An object with one key that is not a group word also lands here and is refused, since
        // even a null test needs both "field" and "op".
        return leaf(predicate);
    }

private:
    // Children are compiled from left to right and each leaf appends its values as it is reached,
    // so the order of values matches the order of the question marks. The outer brackets keep AND
    // and OR apart when groups nest: an "any" inside an "all" gives (a AND (b OR c)).
    std::string junction(const std::string& key, const json& children, int depth) {
        if (!children.is_array() || children.empty() || children.size() > MAX_CHILDREN) {
            throw AnalyticsError(key + " requires 1 to 32 predicates");
        }
        const char* glue = key == "all" ? " AND " : " OR ";
        std::string sql = "(";
        for (std::size_t i = 0; i < children.size(); ++i) {
            if (i) sql += glue;
            sql += node(children[i], depth + 1);
        }
        return sql + ")";
    }

    std::string leaf(const json& predicate) {
        const auto field_member = predicate.find("field");
        const json field_value = field_member == predicate.end() ? json(nullptr) : *field_member;
        const std::string field = field_value.is_string() ? field_value.get<std::string>() : std::string();
        const bool text = field_value.is_string() && text_->contains(field);
        const bool numeric = field_value.is_string() && numbers_->contains(field);
        // The name is later placed in the SQL text itself, where a parameter cannot stand, so it
        // must match a registry entry exactly before going further.
        if (!text && !numeric) {
            throw AnalyticsError("Unknown predicate field: " +
                                 (field_value.is_string() ? field : field_value.dump()));
        }
        const auto op_member = predicate.find("op");
        const Operator* op =
            op_member != predicate.end() && op_member->is_string() ? find_operator(op_member->get<std::string>()) : nullptr;
        if (op == nullptr) throw AnalyticsError("Unsupported predicate operator");
        const bool null_test = op->name == "is_null" || op->name == "not_null";
        // A null test has exactly "field" and "op"; other operators have exactly those two and
        // "value". Counting the keys catches extras: {"field", "op", "value", "note"} has four and
        // is refused.
        const bool exact = predicate.size() == (null_test ? 2u : 3u) && (null_test || predicate.contains("value"));
        if (!exact) throw AnalyticsError("Predicate contains missing or unexpected keys");

        // The query that uses this condition must give its row source the alias s.
        const std::string reference = "s.\"" + field + "\"";
        if (null_test) return reference + " " + std::string(op->sql);

        const json& value = predicate["value"];
        if (value.is_null()) throw AnalyticsError("Use is_null/not_null for unknown values");
        const bool list = op->name == "in" || op->name == "not_in";
        // A single value is wrapped so that both forms share one path. For "eq" with [1,2] the
        // wrapped list is [[1,2]], whose only item is an array, and checked() then refuses it.
        const json values = list ? value : json::array({value});
        if (!values.is_array() || values.empty() || values.size() > MAX_VALUES) {
            throw AnalyticsError("in/not_in requires 1 to 64 values");
        }
        // Values are gathered apart and appended only when the whole list has passed, so a bad
        // third item does not leave the first two behind in args_.
        std::vector<core::SqlValue> bound;
        for (const json& item : values) bound.push_back(checked(field, text, item));
        args_.insert(args_.end(), bound.begin(), bound.end());
        if (!list) return reference + " " + std::string(op->sql) + " ?";
        std::string placeholders;
        // Builds one mark for each value: three values give "?,?,?".
        for (std::size_t i = 0; i < values.size(); ++i) placeholders += i ? ",?" : "?";
        return reference + " " + std::string(op->sql) + " (" + placeholders + ")";
    }

    core::SqlValue checked(const std::string& field, bool text, const json& value) const {
        // The caller has already refused a bare null; this catches one inside a list, such as
        // [1,null]. A NULL in NOT IN would keep the test from ever being true.
        if (value.is_null()) throw AnalyticsError("Use is_null/not_null for unknown values");
        if (text) {
            if (!value.is_string() || characters(value.get<std::string>()) > NAME_LIMIT) {
                throw AnalyticsError(field + " requires short string values");
            }
            return value.get<std::string>();
        }
        // Comes before both numeric branches, so true and false bind as 1 and 0 for derived and
        // ordinary number fields alike.
        if (value.is_boolean()) return static_cast<int64_t>(value.get<bool>() ? 1 : 0);
        if (derived_ != nullptr && derived_->contains(field)) {
            // The JSON parser stores non-negative integers as unsigned, and is_number_integer() is
            // true for those too. So -5 is bound here as an integer, while 50 falls through and is
            // bound as the double 50.0.
            if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
            if (value.is_number()) {
                const double number = value.get<double>();
                if (std::isfinite(number) && number >= -1e308 && number <= 1e308) return number;
            }
            throw AnalyticsError(field + " requires finite numeric percentages");
        }
        if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
        // A parsed 5 is unsigned and takes this branch. Values above 9223372036854775807 would not
        // fit SQLite's signed 64-bit integer and are refused, as are fractions and floats such as
        // 5.0.
        if (value.is_number_unsigned() && value.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
            return static_cast<int64_t>(value.get<uint64_t>());
        }
        throw AnalyticsError(field + " requires integer values");
    }

    std::vector<core::SqlValue>& args_;
    const std::set<std::string, std::less<>>* text_ = nullptr;
    const std::set<std::string, std::less<>>* numbers_ = nullptr;
    // Stays null for participants, whose number fields therefore accept only integers and
    // booleans.
    const std::set<std::string, std::less<>>* derived_ = nullptr;
    int nodes_ = 0;
};

// Lists field names in reading order and keeps repeats. It checks nothing and passes over
// malformed parts silently, so the predicate must be compiled first if it has to be valid.
void collect_fields(const json& predicate, std::vector<std::string>& out) {
    if (!predicate.is_object()) return;
    if (predicate.size() == 1) {
        const auto only = predicate.begin();
        if (only.key() == "all" || only.key() == "any") {
            if (only.value().is_array())
                for (const json& item : only.value()) collect_fields(item, out);
            return;
        }
        if (only.key() == "not") return collect_fields(only.value(), out);
    }
    if (const auto field = predicate.find("field"); field != predicate.end() && field->is_string()) {
        out.push_back(field->get<std::string>());
    }
}

// A text member 1 to 160 characters long once trimmed, or nullopt.
std::optional<std::string> short_label(const json& value) {
    if (!value.is_string()) return std::nullopt;
    const std::string& text = value.get_ref<const std::string&>();
    std::string trimmed(core::trim(text));
    // Length is measured on the text as submitted, so outer spaces count towards the limit
    // although they are absent from the returned label.
    if (trimmed.empty() || characters(text) > NAME_LIMIT) return std::nullopt;
    return trimmed;
}

// Returns a pointer into the given object, valid only while that object lives unchanged. An
// explicit JSON null is still a found member, so callers must tell it apart from an absent one.
const json* member(const json& value, const char* key) {
    const auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
}

// The default fields always come first, and a submission can only add to them: an empty array
// gives the same result as no array. Naming a default that GROUP_FIELDS also holds is accepted and
// adds nothing, while naming one field twice in the submission is refused.
json clean_groups(const json* submitted) {
    json groups = json::array();
    for (auto field : DEFAULT_GROUPS) groups.push_back(field);
    if (submitted == nullptr) return groups;
    const char* refused = "group_by contains unsupported or duplicate fields";
    if (!submitted->is_array() || submitted->size() > GROUP_FIELDS.size()) throw AnalyticsError(refused);
    std::set<std::string> seen;
    for (const json& field : *submitted) {
        if (!field.is_string() || !within(field.get<std::string>(), GROUP_FIELDS) ||
            !seen.insert(field.get<std::string>()).second) {
            throw AnalyticsError(refused);
        }
        if (std::find(groups.begin(), groups.end(), field) == groups.end()) groups.push_back(field);
    }
    return groups;
}

// Keeps predicates to fields that fit every chosen family. With both "draw" and "draw_community"
// chosen, draw_only is false while draw and community are true, so draw-only fields, "phase" and
// the hybrid fields are all refused. Each loop covers all fields before the next starts, so which
// error appears depends on the rule order first.
void check_families(const std::vector<std::string>& families, const std::vector<std::string>& fields) {
    const auto& registries = statistic_catalogue::registries();
    const bool draw_only = families == std::vector<std::string>{"draw"};
    const bool draw = within("draw", families);
    const bool community = within("draw_community", families);
    for (const auto& field : fields) {
        if (registries.continuation_fields.contains(field) && !draw_only) {
            throw AnalyticsError("Continuation-bet projection fields require pure draw only");
        }
        const bool draw_field = registries.opening_fields.contains(field) ||
                                registries.draw_outcome_fields.contains(field) ||
                                registries.draw_line_fields.contains(field);
        if (draw_field && !draw_only) {
            throw AnalyticsError("Draw opening, transition and terminal-contest fields require pure draw only");
        }
    }
    for (const auto& field : fields) {
        if (community && field == "phase") {
            throw AnalyticsError("Legacy phase predicates are draw-only; use explicit hybrid clocks");
        }
    }
    for (const auto& field : fields) {
        if (draw && (field.starts_with("hybrid_") || field == "betting_round" || field == "source_order")) {
            throw AnalyticsError("Hybrid clock and preflop fields require draw_community only");
        }
    }
}

}  // namespace

// Always writes a "value" key, so it cannot build a null test: the compiler would refuse is_null
// or not_null with three keys.
json condition(std::string_view field, json value, std::string_view op) {
    return {{"field", field}, {"op", op}, {"value", std::move(value)}};
}

std::string predicate_sql(const json& predicate, std::string_view source, std::vector<core::SqlValue>& args) {
    // Values go to a local vector first, so a predicate that fails halfway leaves the caller's
    // args as they were. On success they are appended, which lets several predicates fill one
    // query if their SQL is joined in the same order.
    std::vector<core::SqlValue> own;
    Compiler compiler(source, own);
    std::string sql = compiler.node(predicate, 0);
    args.insert(args.end(), own.begin(), own.end());
    return sql;
}

std::vector<std::string> predicate_fields(const json& predicate) {
    std::vector<std::string> fields;
    collect_fields(predicate, fields);
    return fields;
}

namespace {

// A group counts as derived if a single leaf anywhere inside it is. Derived names of both sources
// are checked, whichever source the predicate is for.
bool names_derived(const json& predicate) {
    const auto& registries = statistic_catalogue::registries();
    const auto derived = [&](const std::string& field) {
        for (const auto* columns : {&registries.derived_columns, &registries.decision_derived_columns})
            for (const auto& [name, sql] : *columns)
                if (name == field) return true;
        return false;
    };
    const auto fields = predicate_fields(predicate);
    return std::any_of(fields.begin(), fields.end(), derived);
}

// Moves children that name derived columns behind the others, at every level, keeping the order
// within each part: derived A, stored B, derived C, stored D becomes B, D, A, C. AND and OR give
// the same truth value in any order, so the matching rows do not change.
json stored_tests_first(const json& predicate) {
    if (!predicate.is_object() || predicate.size() != 1) return predicate;
    const auto only = predicate.begin();
    if (only.key() == "not") return {{"not", stored_tests_first(only.value())}};
    if ((only.key() != "all" && only.key() != "any") || !only.value().is_array()) return predicate;
    json children = json::array();
    for (const json& child : only.value()) children.push_back(stored_tests_first(child));
    std::stable_partition(children.begin(), children.end(), [](const json& child) { return !names_derived(child); });
    return {{only.key(), std::move(children)}};
}

}  // namespace

std::string evaluation_sql(const json& predicate, std::string_view source, std::vector<core::SqlValue>& args) {
    std::vector<core::SqlValue> checked;
    // Compiles the predicate as submitted purely for its checks, so errors arise in the submitted
    // order; these values are dropped. The second pass must bind its own, because moving tests
    // also moves their question marks.
    predicate_sql(predicate, source, checked);
    return predicate_sql(stored_tests_first(predicate), source, args);
}

json normalize_decision_context(const json& context) { return decision_contexts::decision_contexts().normalize(context); }

json validate_definition(const json& value, const ExpressionNormaliser& expressions) {
    if (!value.is_object()) throw AnalyticsError("Definition must be an object");
    // Expressions follow wholly different rules and are handed over before the key check. Any
    // other "kind" reaches that check and is refused as an unknown key.
    if (const json* kind = member(value, "kind"); kind != nullptr && *kind == "expression") {
        if (!expressions) throw AnalyticsError("Expression validation requires exact stored operand definitions");
        return expressions(value);
    }
    // "builtin", "version", "created_at" and "updated_at" are accepted but never copied into the
    // clean body, so a submitted value for them has no effect on the result.
    static const std::set<std::string, std::less<>> allowed = {
        "id",       "hit",        "name",       "unit",        "source",      "builtin",
        "version",  "families",   "group_by",   "created_at",  "updated_at",  "description",
        "opportunity", "numerator_label", "decision_context", "population_label", "denominator_label"};
    std::vector<std::string> unknown;
    for (const auto& item : value.items())
        if (!allowed.contains(item.key())) unknown.push_back(item.key());
    if (!unknown.empty()) {
        std::string joined;
        for (const auto& key : unknown) joined += (joined.empty() ? "" : ", ") + key;
        throw AnalyticsError("Unknown definition keys: " + joined);
    }

    json clean = json::object();
    const json* name = member(value, "name");
    const auto trimmed_name = name ? short_label(*name) : std::nullopt;
    if (!trimmed_name) throw AnalyticsError("Definition name must contain 1 to 160 characters");
    clean["name"] = *trimmed_name;

    const json* description = member(value, "description");
    const json description_value = description ? *description : json("");
    if (!description_value.is_string() || characters(description_value.get<std::string>()) > DESCRIPTION_LIMIT) {
        throw AnalyticsError("Definition description must be a string of at most 4000 characters");
    }
    clean["description"] = description_value;

    const json* source_member = member(value, "source");
    const json source = source_member ? *source_member : json("participant");
    // A source that is not a string equals neither name and is refused here, which is why reading
    // it as a string further down cannot fail.
    if (source != "participant" && source != "decision") throw AnalyticsError("source must be participant or decision");
    clean["source"] = source;

    if (const json* context = member(value, "decision_context")) {
        clean["decision_context"] = normalize_decision_context(*context);
    }

    const json* unit_member = member(value, "unit");
    const json unit = unit_member ? *unit_member : json("percent");
    if (unit != "percent" && unit != "ratio") {
        throw AnalyticsError("unit must be percent or ratio (hits divided by non-hit opportunities)");
    }
    clean["unit"] = unit;

    for (const char* key : {"numerator_label", "denominator_label", "population_label"}) {
        const json* label = member(value, key);
        if (label == nullptr) continue;
        const auto trimmed = short_label(*label);
        // A label on a percent definition is refused, not ignored, so a clean body with labels
        // always has the unit "ratio".
        if (unit != "ratio" || !trimmed) throw AnalyticsError("Ratio counter labels must contain 1 to 160 characters");
        clean[key] = *trimmed;
    }

    clean["group_by"] = clean_groups(member(value, "group_by"));
    const auto families = definition_families(value);
    clean["families"] = families;

    const std::string source_text = source.get<std::string>();
    std::vector<core::SqlValue> args;
    const json* opportunity = member(value, "opportunity");
    const json* hit = member(value, "hit");
    // A missing predicate is passed as null, which the compiler refuses as a non-object. This must
    // stay ahead of the two copies below, which dereference the pointers without a test. Each call
    // has its own node count, and the SQL and args are discarded.
    predicate_sql(opportunity ? *opportunity : json(nullptr), source_text, args);
    predicate_sql(hit ? *hit : json(nullptr), source_text, args);
    clean["opportunity"] = *opportunity;
    clean["hit"] = *hit;

    std::vector<std::string> fields = predicate_fields(*opportunity);
    const auto hit_fields = predicate_fields(*hit);
    fields.insert(fields.end(), hit_fields.begin(), hit_fields.end());
    check_families(families, fields);

    const json* id_member = member(value, "id");
    std::string id;
    // A missing, null or empty id asks for a generated one. An id of another type, such as 7,
    // leaves the string empty, so the identifier check below refuses it.
    if (id_member == nullptr || id_member->is_null() || (id_member->is_string() && id_member->get_ref<const std::string&>().empty())) {
        id = "custom_" + core::random_hex(32);
    } else if (id_member->is_string()) {
        id = id_member->get<std::string>();
    }
    if (!valid_identifier(id)) throw AnalyticsError("Definition id must be a lowercase identifier (at most 80 characters)");
    if (statistic_catalogue::is_reserved(id)) {
        throw AnalyticsError("Built-in definitions are immutable; save a copy with a new id");
    }
    clean["id"] = id;
    // The context is checked against the whole clean body (source, anchor,
    // families); its clean record is already in place.
    if (clean.contains("decision_context")) decision_contexts::decision_contexts().validate_definition(clean);
    return clean;
}

// The ranges are plain ASCII, independent of locale, so length in bytes equals length in
// characters. "raise_1" passes; "1_raise" and "Raise" do not.
bool valid_identifier(std::string_view id) {
    if (id.empty() || id.size() > 80 || id[0] < 'a' || id[0] > 'z') return false;
    return std::all_of(id.begin(), id.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// An absent member means draw only, but an explicit null or an empty array is an error. The
// submitted order is kept, so the same two families in another order give a different list.
std::vector<std::string> definition_families(const json& definition) {
    const json* families = definition.is_object() ? member(definition, "families") : nullptr;
    if (families == nullptr) return {"draw"};
    const char* refused = "Statistic families must contain draw and/or draw_community once";
    if (!families->is_array() || families->empty() || families->size() > FAMILIES.size()) throw AnalyticsError(refused);
    std::vector<std::string> out;
    for (const json& family : *families) {
        if (!family.is_string() || !within(family.get<std::string>(), FAMILIES) ||
            within(family.get<std::string>(), out)) {
            throw AnalyticsError(refused);
        }
        out.push_back(family.get<std::string>());
    }
    return out;
}

// Keeps the order of the input. One definition with invalid families makes the whole call fail,
// even when the others would match.
std::vector<json> definitions_for_family(const std::vector<json>& definitions, std::string_view family) {
    if (!within(family, FAMILIES)) throw AnalyticsError("Unknown game family");
    std::vector<json> out;
    for (const json& definition : definitions)
        if (within(family, definition_families(definition))) out.push_back(definition);
    return out;
}

// Identity fields always lead, then the definition's own without repeats. An empty group_by leaves
// just the identity fields; a missing one, or one that is not an array, brings in the defaults.
// Unlike clean_groups(), this skips items that are not strings and refuses nothing.
std::vector<std::string> effective_groups(const json& definition) {
    std::vector<std::string> groups(IDENTITY_GROUPS.begin(), IDENTITY_GROUPS.end());
    const json* submitted = definition.is_object() ? member(definition, "group_by") : nullptr;
    std::vector<std::string> extra;
    if (submitted != nullptr && submitted->is_array()) {
        for (const json& field : *submitted)
            if (field.is_string()) extra.push_back(field.get<std::string>());
    } else {
        extra.assign(DEFAULT_GROUPS.begin(), DEFAULT_GROUPS.end());
    }
    for (const auto& field : extra)
        if (!within(field, groups)) groups.push_back(field);
    return groups;
}

std::string family_predicate(const json& definition, std::string_view alias) {
    std::string sql = std::string(alias) + ".family IN (";
    const auto families = definition_families(definition);
    // The names can be quoted directly because definition_families() lets through only entries of
    // FAMILIES. Alias "s" with both families gives s.family IN ('draw','draw_community').
    for (std::size_t i = 0; i < families.size(); ++i) sql += (i ? ",'" : "'") + families[i] + "'";
    return sql + ")";
}

// Rounds through decimal text, so the result is the double nearest to the two printed decimals:
// 33.3333 becomes 33.33. The largest double needs about 313 characters in this format, so the
// buffer holds any value.
double round2(double value) {
    char text[512];
    std::snprintf(text, sizeof text, "%.2f", value);
    return std::strtod(text, nullptr);
}

// Percent divides hits by all opportunities, ratio by the opportunities that were not hits: 3 hits
// in 8 give 37.5 as a percent and 3 / 5 = 0.6 as a ratio. A definition without a unit is treated
// as percent, and that form carries no "unit" key.
json statistic_counts(const json& definition, int64_t hits, int64_t opportunities) {
    const json* unit = definition.is_object() ? member(definition, "unit") : nullptr;
    const json* source = definition.is_object() ? member(definition, "source") : nullptr;
    json counts = {{"hits", hits}, {"opportunities", opportunities}};
    if (unit == nullptr || *unit != "ratio") {
        counts["value"] = opportunities == 0 ? json(nullptr)
                                             : json(round2(static_cast<double>(hits) * 100.0 /
                                                           static_cast<double>(opportunities)));
        counts["denominator_unit"] =
            source != nullptr && *source == "decision" ? "recorded decisions" : "player hands";
        return counts;
    }
    const auto label = [&](const char* key, const char* fallback) {
        const json* given = member(definition, key);
        return given != nullptr && given->is_string() ? *given : json(fallback);
    };
    const int64_t denominator = opportunities - hits;
    // Null when every opportunity was a hit, as with 8 of 8, and also when there were none at all.
    // The counts stay in the result, so a reader can tell the two cases apart.
    counts["value"] = denominator == 0
                          ? json(nullptr)
                          : json(round2(static_cast<double>(hits) / static_cast<double>(denominator)));
    counts["unit"] = "ratio";
    counts["numerator"] = hits;
    counts["denominator"] = denominator;
    counts["numerator_label"] = label("numerator_label", "hits");
    counts["denominator_label"] = label("denominator_label", "non-hit opportunities");
    counts["population_label"] = label("population_label", "evaluated opportunities");
    counts["denominator_unit"] = counts["denominator_label"];
    return counts;
}

}  // namespace qm::statistic_predicates
