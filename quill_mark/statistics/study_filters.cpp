/*
 * Checks a situation selector, given as a JSON value or JSON text, and turns it into one SQL
 * condition over the decision rows of a participant. Parsing rebuilds the input as a canonical
 * tree with fixed keys, sorted actions and null for absent counts; compilation reads that tree
 * without further checks, so it must be parsed first. Groups may pass through a simplifier that
 * drops implied branches before SQL is written. Values go into one shared vector as the text is
 * built, so both must keep the same order. Bad input raises ValueError, while a simplifier that
 * runs out of work leaves the group unchanged.
 */
#include "quill_mark/statistics/study_filters.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/utf8.hpp"

namespace qm::study_filters {

namespace {

using core::ValueError;
using nlohmann::json;

// ---- Parsing ----------------------------------------------------------------

constexpr const char* CHILD_MESSAGE = "Situation children must be selector objects, never null or JSON strings";
constexpr const char* EVALUATION_MESSAGE = "Situation evaluation_version must be 1";
constexpr const char* DIFFERENCE_MESSAGE =
    "Situation schema_version 4 requires one root difference with include and exclude";
// Drawing is absent because it has its own atom; DECISION_KINDS below is this list plus draw.
constexpr std::string_view ACTION_WORDS[] = {"fold", "check", "call", "bet", "raise"};
// The six kinds of a player's own decision stream, bound in this order.
constexpr std::string_view DECISION_KINDS[] = {"bet", "call", "check", "draw", "fold", "raise"};

// Marked noreturn so that functions with a result, such as bounded() and atom(), may end in a call
// to it.
[[noreturn]] void refuse(const std::string& message) { throw ValueError(message); }

// Callers compare with `>`, so a text of exactly `budget` bytes still passes.
[[noreturn]] void too_long(std::string_view what, size_t budget) {
    refuse(std::string(what) + " must not exceed " + std::to_string(budget) + " bytes");
}

// Points into `node`, so the result must not outlive it. An absent key gives a null pointer, while
// a key holding JSON null gives a valid pointer to that null; optional_bounded() tests for both.
const json* member(const json& node, const char* key) {
    const auto found = node.find(key);
    return found == node.end() ? nullptr : &*found;
}

// An exact integer (never a boolean or a fraction) equal to `wanted`.
bool integer_is(const json* value, int64_t wanted) {
    if (value == nullptr || !value->is_number_integer()) return false;
    // Compared as unsigned, since a cast of a huge value to int64_t would wrap:
    // 18446744073709551615 would read as -1.
    if (value->is_number_unsigned()) return wanted >= 0 && value->get<uint64_t>() == static_cast<uint64_t>(wanted);
    return value->get<int64_t>() == wanted;
}

bool text_is(const json* value, std::string_view wanted) {
    return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == wanted;
}

// Every required key present and no key outside required and optional.
bool keys_are(const json& node, std::initializer_list<const char*> required,
              std::initializer_list<const char*> optional = {}) {
    // Two passes: this one finds missing keys, the next finds unknown ones. Parsers call keys_are
    // first, so that later `node["..."]` lookups on the const object meet a key that exists.
    for (const char* key : required) {
        if (!node.contains(key)) return false;
    }
    for (const auto& item : node.items()) {
        const auto known = [&](const char* key) { return item.key() == key; };
        if (std::none_of(required.begin(), required.end(), known) &&
            std::none_of(optional.begin(), optional.end(), known)) {
            return false;
        }
    }
    return true;
}

// Both limits are inclusive. The stored number may be signed or unsigned, and each form is
// compared in its own type.
int64_t bounded(const json& node, const char* field, int64_t minimum, int64_t maximum) {
    const json* value = member(node, field);
    if (value != nullptr && value->is_number_integer()) {
        if (value->is_number_unsigned()) {
            const auto number = value->get<uint64_t>();
            // The upper limit is tested first, so the cast in the second test cannot overflow.
            // This needs a maximum that is not negative, as with the 3 and 5 passed here.
            if (number <= static_cast<uint64_t>(maximum) && static_cast<int64_t>(number) >= minimum) {
                return static_cast<int64_t>(number);
            }
        } else {
            const auto number = value->get<int64_t>();
            if (number >= minimum && number <= maximum) return number;
        }
    }
    // Missing, null, boolean, fractional and out-of-range values all end here, with a text such as
    // "Situation round must be an integer from 1 through 3".
    refuse(std::string("Situation ") + field + " must be an integer from " + std::to_string(minimum) + " through " +
           std::to_string(maximum));
}

// An optional count: absent or null gives null.
json optional_bounded(const json& node, const char* field, int64_t minimum, int64_t maximum) {
    const json* value = member(node, field);
    // Null is stored rather than left out, so a selector without the key and one with an explicit
    // null get the same canonical text. The simplifier relies on that text to recognise equal
    // atoms.
    if (value == nullptr || value->is_null()) return nullptr;
    return bounded(node, field, minimum, maximum);
}

void evaluation_version(const json& node) {
    if (!integer_is(member(node, "evaluation_version"), 1)) refuse(EVALUATION_MESSAGE);
}

std::string family(const json& node, const char* message) {
    const json* value = member(node, "family");
    if (!text_is(value, "draw") && !text_is(value, "draw_community")) refuse(message);
    return value->get<std::string>();
}

// Returns the words sorted. A repeated word is refused, not merged.
json actions(const json& node, const char* message) {
    const json* value = member(node, "actions");
    if (value == nullptr || !value->is_array() || value->empty()) refuse(message);
    std::vector<std::string> words;
    for (const auto& item : *value) {
        // The string test must come first: get_ref throws a library exception on another type, and
        // the caller would lose `message`.
        if (!item.is_string() ||
            std::find(std::begin(ACTION_WORDS), std::end(ACTION_WORDS), item.get_ref<const std::string&>()) ==
                std::end(ACTION_WORDS) ||
            std::find(words.begin(), words.end(), item.get_ref<const std::string&>()) != words.end()) {
            refuse(message);
        }
        words.push_back(item.get<std::string>());
    }
    // Sorting makes ["raise","bet"] and ["bet","raise"] the same canonical atom, and fixes the
    // order in which the words are bound.
    std::sort(words.begin(), words.end());
    return words;
}

// In betting_condition, positive becomes facing_bet>0, zero becomes facing_bet=0, and any adds no
// test.
std::string facing(const json& node, const char* message) {
    const json* value = member(node, "facing");
    if (!text_is(value, "any") && !text_is(value, "positive") && !text_is(value, "zero")) refuse(message);
    return value->get<std::string>();
}

// atom() has already checked both versions, so they are written here as constants.
json draw_atom(const json& node) {
    if (!keys_are(node, {"schema_version", "evaluation_version", "mode", "round"}, {"count"})) {
        refuse("Draw situation requires only schema_version, evaluation_version, mode, round and optional count");
    }
    return {{"schema_version", 1},
            {"evaluation_version", 1},
            {"mode", "draw"},
            {"round", bounded(node, "round", 1, 3)},
            {"count", optional_bounded(node, "count", 0, 5)}};
}

// The betting part shared by betting atoms and opponent-draw atoms, whose
// errors read as betting-situation errors.
void betting_fields(const json& node, json& out) {
    out["family"] = family(node, "Betting situation family must be draw or draw_community");
    // Stages start at 0 while draw rounds start at 1, so a betting stage before the first draw can
    // be named.
    out["stage"] = bounded(node, "stage", 0, 3);
    out["actions"] =
        actions(node, "Betting situation actions must be a nonempty unique list of fold, check, call, bet or raise");
    out["facing"] = facing(node, "Betting situation facing must be any, positive or zero");
}

json betting_atom(const json& node) {
    // The key test runs before the field tests, so an unknown or missing key is reported ahead of
    // a bad value.
    if (!keys_are(node, {"schema_version", "evaluation_version", "mode", "family", "stage", "actions", "facing"})) {
        refuse("Betting situation requires only schema_version, evaluation_version, mode, family, stage, actions and "
               "facing");
    }
    json out = {{"schema_version", 1}, {"evaluation_version", 1}, {"mode", "betting"}};
    betting_fields(node, out);
    return out;
}

json ordered_atom(const json& node) {
    if (!keys_are(node,
                  {"schema_version", "evaluation_version", "mode", "family", "round", "stage", "actions", "facing",
                   "window"},
                  {"count"})) {
        refuse("Ordered situation requires only schema_version, evaluation_version, mode, family, round, optional "
               "count, stage, actions, facing and window");
    }
    // Reached after the key test, so a wrong mode is named here just when the set of keys already
    // fits.
    if (!text_is(member(node, "mode"), "draw_then_betting")) {
        refuse("Situation schema_version 2 requires mode draw_then_betting");
    }
    evaluation_version(node);
    json out = {{"schema_version", 2}, {"evaluation_version", 1}, {"mode", "draw_then_betting"}};
    out["family"] = family(node, "Ordered situation family must be draw or draw_community");
    out["round"] = bounded(node, "round", 1, 3);
    out["count"] = optional_bounded(node, "count", 0, 5);
    out["stage"] = bounded(node, "stage", 0, 3);
    // For family draw the stage is matched with the `phase` column and must not lie before the
    // round: round 2 with stage 1 is refused, round 2 with stage 2 passes. Family draw_community
    // uses `betting_round` instead, and its stage is not compared with the round.
    if (out["family"] == "draw" && out["stage"].get<int64_t>() < out["round"].get<int64_t>()) {
        refuse("Ordered draw situation betting stage must not precede its draw round");
    }
    out["actions"] =
        actions(node, "Ordered situation actions must be a nonempty unique list of fold, check, call, bet or raise");
    out["facing"] = facing(node, "Ordered situation facing must be any, positive or zero");
    // The one accepted window. Compiler::ordered_atom builds this rule into its SQL without
    // reading the field, so a second window would need a branch there.
    if (!text_is(member(node, "window"), "before_next_own_draw")) {
        refuse("Ordered situation window must be before_next_own_draw");
    }
    out["window"] = "before_next_own_draw";
    return out;
}

json opponent_draw_atom(const json& node) {
    // Keys and mode share one test and one message here, unlike ordered_atom, which reports them
    // apart.
    if (!keys_are(node, {"schema_version", "evaluation_version", "mode", "family", "round", "stage", "actions", "facing"},
                  {"opponent_count"}) ||
        !text_is(member(node, "mode"), "betting_vs_draw")) {
        refuse("Situation schema_version 6 requires mode betting_vs_draw, family, round, stage, actions, facing and "
               "optional opponent_count");
    }
    evaluation_version(node);
    json out = {{"schema_version", 6}, {"evaluation_version", 1}, {"mode", "betting_vs_draw"}};
    betting_fields(node, out);
    out["round"] = bounded(node, "round", 1, 3);
    out["opponent_count"] = optional_bounded(node, "opponent_count", 0, 5);
    // The same order rule as in ordered_atom, applied to the opponent's draw round.
    if (out["family"] == "draw" && out["stage"].get<int64_t>() < out["round"].get<int64_t>()) {
        refuse("Opponent draw situation betting stage must not precede its draw round");
    }
    return out;
}

// The schema version picks the parser. Versions 6 and 2 check evaluation_version and mode
// themselves; version 1 has both checked here, before its two parsers look at keys. Groups,
// differences and sequences are handled by walk() and must not arrive here.
json atom(const json& node) {
    const json* schema = member(node, "schema_version");
    if (integer_is(schema, 6)) return opponent_draw_atom(node);
    if (integer_is(schema, 2)) return ordered_atom(node);
    if (!integer_is(schema, 1)) refuse("Situation schema_version must be 1");
    evaluation_version(node);
    const json* mode = member(node, "mode");
    if (text_is(mode, "draw")) return draw_atom(node);
    if (text_is(mode, "betting")) return betting_atom(node);
    refuse("Situation mode must be draw or betting");
}

// One instance is passed by reference through the whole walk, so the limits hold for the tree as a
// whole and not for each branch.
struct Counters {
    int nodes = 0;
    int atoms = 0;
    int steps = 0;
};

json sequence(const json& node, Counters& counters) {
    if (!keys_are(node, {"schema_version", "evaluation_version", "mode", "family", "steps", "gaps"}) ||
        !text_is(member(node, "mode"), "sequence")) {
        refuse("Situation schema_version 5 requires exactly mode sequence, family, steps and gaps");
    }
    evaluation_version(node);
    const std::string own_family = family(node, "Sequence situation family must be draw or draw_community");
    // Safe to index because keys_are has just required the key; operator[] on a const object must
    // not be given a missing one.
    const json& steps = node["steps"];
    if (!steps.is_array() || steps.size() < 2 || steps.size() > MAX_SEQUENCE_STEPS) {
        refuse("Sequence steps must contain 2 through " + std::to_string(MAX_SEQUENCE_STEPS) + " recorded decisions");
    }
    const json& gaps = node["gaps"];
    // Written as gaps+1 == steps to stay clear of unsigned subtraction. Three steps need exactly
    // two gaps, and a gap that is not a string equals neither word.
    const bool gaps_valid = gaps.is_array() && gaps.size() + 1 == steps.size() &&
                            std::all_of(gaps.begin(), gaps.end(), [](const json& gap) {
                                return gap == "later" || gap == "next_own_decision";
                            });
    if (!gaps_valid) refuse("Sequence gaps require later or next_own_decision between every pair of steps");
    // Steps are counted apart from nodes and leaves: a sequence of three steps adds 1 node, 1 leaf
    // and 3 steps. The size was limited above, so the cast to int is exact.
    counters.steps += static_cast<int>(steps.size());
    if (counters.steps > MAX_TREE_SEQUENCE_STEPS) {
        refuse("Situation tree must not exceed " + std::to_string(MAX_TREE_SEQUENCE_STEPS) + " sequence steps");
    }
    json parsed = json::array();
    for (const auto& step : steps) {
        // Version 1 is demanded before atom() is called, since atom() would also accept versions 2
        // and 6, which step_condition cannot compile.
        if (!step.is_object() || !integer_is(member(step, "schema_version"), 1)) {
            refuse("Sequence steps must be existing schema_version 1 draw or betting atoms");
        }
        json one = atom(step);
        // Compilation uses the sequence's family for each step and ignores the step's own, so the
        // two must agree. Draw steps carry no family and fit either one.
        if (one["mode"] == "betting" && one["family"] != own_family) {
            refuse("Sequence betting step family must match the sequence family");
        }
        parsed.push_back(std::move(one));
    }
    return {{"schema_version", 5}, {"evaluation_version", 1}, {"mode", "sequence"},
            {"family", own_family}, {"steps", std::move(parsed)}, {"gaps", gaps}};
}

// One node, depth first: the first bound reached decides.
json walk(const json& node, int level, Counters& counters, bool root) {
    if (!node.is_object()) refuse(CHILD_MESSAGE);
    // The root is level 1, so a group with plain atoms as children has depth 2.
    if (level > MAX_GROUP_DEPTH) refuse("Situation tree depth must not exceed " + std::to_string(MAX_GROUP_DEPTH));
    // Counted before the children are visited, so an oversized tree is refused on the way down
    // instead of being parsed in full first.
    if (++counters.nodes > MAX_GROUP_NODES) {
        refuse("Situation tree must not exceed " + std::to_string(MAX_GROUP_NODES) + " nodes");
    }
    // JSON values here are trees, so the cycle rule cannot arise.
    const json* schema = member(node, "schema_version");
    if (integer_is(schema, 4)) {
        // A difference is accepted at the root alone, because Compiler::root is what compiles it;
        // Compiler::node would take it for a group and look for `children`.
        if (!root || !keys_are(node, {"schema_version", "evaluation_version", "mode", "include", "exclude"}) ||
            !text_is(member(node, "mode"), "difference")) {
            refuse(DIFFERENCE_MESSAGE);
        }
        evaluation_version(node);
        if (node["exclude"].is_null()) refuse("An exclusion requires a recorded positive situation");
        json out = {{"schema_version", 4}, {"evaluation_version", 1}, {"mode", "difference"}};
        // A null include stands for no positive condition and compiles to 1=1. It is not walked,
        // so it does not count as a node.
        out["include"] = node["include"].is_null() ? json(nullptr) : walk(node["include"], level + 1, counters, false);
        out["exclude"] = walk(node["exclude"], level + 1, counters, false);
        return out;
    }
    if (integer_is(schema, 3)) {
        if (!text_is(member(node, "mode"), "group")) {
            refuse("Situation schema_version must be 1 for draw or betting; schema_version 3 requires mode group");
        }
        if (!keys_are(node, {"schema_version", "evaluation_version", "mode", "op", "children"})) {
            refuse("Group situation requires only schema_version, evaluation_version, mode, op and children");
        }
        evaluation_version(node);
        const json* op = member(node, "op");
        if (!text_is(op, "all") && !text_is(op, "any")) refuse("Situation group op must be all or any");
        const json& children = node["children"];
        // The size is checked before recursion, so one group adds at most 8 direct children to the
        // work.
        if (!children.is_array() || children.size() < 2 || children.size() > 8) {
            refuse("Situation group children must contain 2 through 8 selectors");
        }
        json parsed = json::array();
        for (const auto& child : children) parsed.push_back(walk(child, level + 1, counters, false));
        return {{"schema_version", 3}, {"evaluation_version", 1}, {"mode", "group"}, {"op", *op},
                {"children", std::move(parsed)}};
    }
    // Ten is the largest legal atom: an ordered atom with 9 required keys plus `count`. A larger
    // object is refused before its keys are compared one by one.
    if (node.size() > 10) refuse("Situation atom contains too many fields");
    if (++counters.atoms > MAX_GROUP_LEAVES) {
        refuse("Situation tree must not exceed " + std::to_string(MAX_GROUP_LEAVES) + " leaves");
    }
    // Sequences count as one leaf and are parsed here rather than in atom(), because they need the
    // counters and because steps must not nest.
    if (integer_is(schema, 5)) return sequence(node, counters);
    return atom(node);
}

json read_text(const std::string& text) {
    // The size is limited before parsing. The kind of selector is not known yet, so the group
    // budget applies first, and parse_situation tests the text again once it knows which budget
    // holds.
    if (text.size() > MAX_GROUP_JSON_BYTES) too_long("Situation JSON", MAX_GROUP_JSON_BYTES);
    // Checked ahead of the parser, so badly encoded text gets its own message without the "Invalid
    // situation JSON" prefix.
    if (!core::is_utf8(text)) refuse("Situation JSON must contain valid Unicode");
    const std::string prefix = "Invalid situation JSON: ";
    try {
        return core::parse_strict_json(text);
    } catch (const core::JsonDuplicateField& error) {
        refuse(prefix + "Situation JSON contains a duplicate key: " + error.field());
    } catch (const core::JsonNonFinite&) {
        refuse(prefix + "Situation JSON must contain finite values");
    } catch (const ValueError& error) {
        refuse(prefix + error.what());
    }
}

// ---- Compilation ------------------------------------------------------------

bool same_identifier(std::string_view a, std::string_view b) {
    // SQLite compares identifiers without regard to ASCII letter case.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // Written out by hand because std::tolower depends on the locale and could fold
               // letters beyond A to Z.
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// The alias is pasted into the SQL as text, since identifiers cannot be bound. Only 1 to 64 ASCII
// letters, digits and underscores pass, with no digit first, so it needs no quoting. The empty
// test must precede alias[0].
bool valid_alias(std::string_view alias) {
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (alias.empty() || alias.size() > 64 || !letter(alias[0])) return false;
    return std::all_of(alias.begin() + 1, alias.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

// A prefix that no relation name built from it shares with the participant.
std::string free_prefix(std::string prefix, std::string_view participant, const std::vector<std::string>& suffixes) {
    // An inner relation with the participant's name would hide it, and the correlation would
    // compare the inner row with itself. For participant `study_opponent_bet` the prefix becomes
    // `study_opponent_x`, which gives `study_opponent_x_bet`. The loop ends because the prefix
    // grows while the participant stays the same.
    while (std::any_of(suffixes.begin(), suffixes.end(),
                       [&](const std::string& suffix) { return same_identifier(participant, prefix + suffix); })) {
        prefix += "_x";
    }
    return prefix;
}

// The column that holds the betting stage for a family. The name is pasted into SQL and comes from
// these two literals, not from input.
std::string_view clock(const std::string& family) { return family == "draw" ? "phase" : "betting_round"; }

// SQL text built left to right. Values are bound as the text is written, so
// each placeholder's value must be pushed in text order: `<<` sequences its
// operands left to right, `+` would not.
struct Sql {
    std::string text;
    Sql& operator<<(std::string_view part) {
        text += part;
        return *this;
    }
};

// Writes the condition for one canonical selector, correlated with the outer row named by `p_`.
// Methods that bind push their values at once and return text with the matching placeholders, so
// the returned text must be placed after the text that was built before it. Use one instance per
// statement, since the values keep adding up.
class Compiler {
public:
    Compiler(std::string participant, const CompileOptions& options)
        : p_(std::move(participant)), options_(options) {}

    // Public so that compile_situation can move them out, which must wait until root() has
    // returned.
    std::vector<core::SqlValue> values;

    std::string root(const json& selector) {
        if (selector["mode"] == "difference") {
            // Include is compiled in its own statement before exclude, so its values come first,
            // as its text does below.
            const std::string include =
                selector["include"].is_null() ? std::string("1=1") : positive(selector["include"]);
            const std::string exclude = positive(selector["exclude"]);
            // NOT EXISTS is used instead of a plain NOT because the excluded condition can be
            // NULL, for example when the participant's family is NULL. NOT NULL would stay NULL
            // and drop the row; a subquery whose WHERE is NULL yields no row, so NOT EXISTS is
            // true and the row is kept.
            return "(" + include + " AND NOT EXISTS (SELECT 1 WHERE " + exclude + "))";
        }
        return positive(selector);
    }

    // Leaf modes go to their own method; what remains is a group. A difference must not come here,
    // as it has neither `op` nor `children`.
    std::string node(const json& s) {
        const std::string& mode = s["mode"].get_ref<const std::string&>();
        if (mode == "draw") return draw_atom(s);
        if (mode == "betting") return betting_atom(s);
        if (mode == "draw_then_betting") return ordered_atom(s);
        if (mode == "betting_vs_draw") return opponent_atom(s);
        if (mode == "sequence") return sequence(s);
        Sql out;
        // The parentheses keep a nested OR group together when the parent joins its children with
        // AND.
        out << "(";
        const char* join = s["op"] == "all" ? " AND " : " OR ";
        bool first = true;
        for (const auto& child : s["children"]) {
            out << (first ? "" : join) << node(child);
            first = false;
        }
        out << ")";
        return out.text;
    }

private:
    std::string p_;
    CompileOptions options_;

    // Simplifies a group if the options ask for it, then compiles it. Defined below the
    // Simplifier, which it needs complete.
    std::string positive(const json& s);

    // Values are built in place: moving a whole SqlValue trips GCC's
    // maybe-uninitialized analysis of std::variant at -O3.
    std::string bind(const json& value) {
        // Takes integers and strings only. A null count must be tested by the caller, since the
        // string conversion in the other branch would throw on it.
        if (value.is_number_integer()) {
            values.emplace_back(value.get<int64_t>());
        } else {
            values.emplace_back(value.get<std::string>());
        }
        return "?";
    }
    std::string bind_text(std::string_view text) {
        values.emplace_back(std::string(text));
        return "?";
    }

    // Ties row `x` to the participant's hand and player. It binds nothing, so it can stand
    // anywhere in the text without shifting values.
    std::string own(const std::string& x) const {
        return x + ".hand_row_id=" + p_ + ".hand_row_id AND " + x + ".player=" + p_ + ".player";
    }
    // Binds the family, so its place in the text matters: the methods that use it write it first.
    std::string guard(const std::string& family) { return p_ + ".family=" + bind_text(family); }

    std::string draw_condition(const json& s, const std::string& x) {
        Sql out;
        out << x << ".kind=" << bind_text("draw") << " AND " << x << ".draw_round=" << bind(s["round"]);
        // With no count the test is left out, so a row with a NULL draw_count matches too.
        if (!s["count"].is_null()) out << " AND " << x << ".draw_count=" << bind(s["count"]);
        return out.text;
    }
    std::string betting_condition(const json& s, const std::string& x, const std::string& family) {
        Sql out;
        // The stage is bound first, then the sorted actions. For family draw, stage 2, actions bet
        // and raise and facing zero, the text is `x.phase=? AND x.kind IN (?,?) AND
        // x.facing_bet=0` with the values 2, bet, raise.
        out << x << "." << clock(family) << "=" << bind(s["stage"]) << " AND " << x << ".kind IN (";
        bool first = true;
        for (const auto& action : s["actions"]) {
            out << (first ? "" : ",") << bind(action);
            first = false;
        }
        out << ")";
        // A NULL facing_bet passes neither this test nor the next, but it does pass facing any,
        // which adds no test.
        if (s["facing"] == "positive") out << " AND " << x << ".facing_bet>0";
        if (s["facing"] == "zero") out << " AND " << x << ".facing_bet=0";
        return out.text;
    }
    // Draw steps ignore `family`; betting steps need it to choose the stage column.
    std::string step_condition(const json& s, const std::string& x, const std::string& family) {
        return s["mode"] == "draw" ? draw_condition(s, x) : betting_condition(s, x, family);
    }
    // Each call adds six values, so the text must be used exactly once per call.
    std::string decision_kinds(const std::string& x) {
        Sql out;
        out << x << ".kind IN (";
        for (size_t i = 0; i < std::size(DECISION_KINDS); ++i) out << (i ? "," : "") << bind_text(DECISION_KINDS[i]);
        out << ")";
        return out.text;
    }
    // Steps aside when the participant is itself called `d` or `D`; otherwise own() would compare
    // the decision row with itself.
    std::string decision_alias() const { return same_identifier(p_, "d") ? "study_d" : "d"; }

    std::string draw_atom(const json& s) {
        const std::string d = decision_alias();
        Sql out;
        // No family guard here: draw atoms carry no family, so they match draws in either one.
        out << "EXISTS (SELECT 1 FROM decision_facts " << d << " WHERE " << own(d) << " AND " << draw_condition(s, d)
            << ")";
        return out.text;
    }

    std::string betting_atom(const json& s) {
        const std::string d = decision_alias();
        const std::string family = s["family"];
        Sql out;
        // The guard binds the family ahead of the stage and actions, and rejects a participant of
        // the other family before the meaning of the stage column comes into play.
        out << "(" << guard(family) << " AND EXISTS (SELECT 1 FROM decision_facts " << d << " WHERE " << own(d)
            << " AND " << betting_condition(s, d, family) << "))";
        return out.text;
    }

    std::string ordered_atom(const json& s) {
        // The participant can equal at most one of the three names, and the renamed one is longer
        // than the participant, so a single "_2" settles it: for `study_bet` the inner row is
        // `study_bet_2`.
        const auto alias = [&](std::string name) { return same_identifier(p_, name) ? name + "_2" : name; };
        const std::string draw = alias("study_draw"), bet = alias("study_bet"), next = alias("study_next");
        const std::string family = s["family"];
        Sql out;
        // Looks for an own draw, a later matching own decision, and no own draw strictly between
        // them. With draws at events 10 (round 1) and 20 (round 2), a round 1 atom accepts a bet
        // at 15 but not at 25. The bound values are family, draw, round, optional count, stage,
        // actions and draw again.
        out << "(" << guard(family) << " AND EXISTS (SELECT 1 FROM decision_facts " << draw << " WHERE " << own(draw)
            << " AND " << draw_condition(s, draw) << " AND EXISTS (SELECT 1 FROM decision_facts " << bet << " WHERE "
            << own(bet) << " AND " << bet << ".event_index>" << draw << ".event_index AND "
            << betting_condition(s, bet, family) << " AND NOT EXISTS (SELECT 1 FROM decision_facts " << next
            << " WHERE " << own(next) << " AND " << next << ".kind=" << bind_text("draw") << " AND " << next
            << ".event_index>" << draw << ".event_index AND " << next << ".event_index<" << bet << ".event_index))))";
        return out.text;
    }

    std::string opponent_atom(const json& s) {
        // Each suffix used below must be in this list, or its name could clash with the
        // participant unnoticed.
        const std::string prefix = free_prefix("study_opponent", p_,
                                               {"_bet", "_draw", "_next", "_fold", "_source", "_automatic"});
        // `automatic` ranges over the events array, where json_each gives the zero-based position
        // as key. Comparing that key with event_index relies on event_index being the same
        // position.
        const std::string bet = prefix + "_bet", draw = prefix + "_draw", next = prefix + "_next",
                          fold = prefix + "_fold", source = prefix + "_source", automatic = prefix + "_automatic";
        const std::string family = s["family"];
        Sql out;
        // The own decision is the outer row, because the tests on the opponent need its
        // event_index. Kinds inside those tests are literals and bind nothing, so the values are
        // family, stage, actions, round and then the optional opponent count.
        out << "(" << guard(family) << " AND EXISTS (SELECT 1 FROM decision_facts " << bet << " WHERE " << own(bet)
            << " AND " << betting_condition(s, bet, family);
        // The opponent's draw of the round, still his latest draw and not
        // followed by his fold before the own decision.
        out << " AND EXISTS (SELECT 1 FROM decision_facts " << draw << " WHERE " << draw << ".hand_row_id=" << p_
            << ".hand_row_id AND " << draw << ".player<>" << p_ << ".player AND " << draw << ".kind='draw' AND "
            << draw << ".draw_round=" << bind(s["round"]) << " AND typeof(" << draw << ".draw_count)='integer' AND "
            << draw << ".draw_count BETWEEN 0 AND 5";
        // Without a count the draw must still hold an integer from 0 to 5, unlike an own draw
        // atom, which then leaves draw_count untested.
        if (!s["opponent_count"].is_null()) out << " AND " << draw << ".draw_count=" << bind(s["opponent_count"]);
        out << " AND " << draw << ".event_index<" << bet << ".event_index";
        // An opponent who drew in round 1 and again in round 2 before the own decision is no
        // witness for round 1, though another opponent may still be one.
        out << " AND NOT EXISTS (SELECT 1 FROM decision_facts " << next << " WHERE " << next << ".hand_row_id=" << p_
            << ".hand_row_id AND " << next << ".player=" << draw << ".player AND " << next << ".kind='draw' AND "
            << next << ".event_index>" << draw << ".event_index AND " << next << ".event_index<" << bet
            << ".event_index)";
        // There is no lower limit on the fold's position: a recorded fold by this opponent
        // anywhere before the own decision rules him out.
        out << " AND NOT EXISTS (SELECT 1 FROM decision_facts " << fold << " WHERE " << fold << ".hand_row_id=" << p_
            << ".hand_row_id AND " << fold << ".player=" << draw << ".player AND " << fold << ".kind='fold' AND "
            << fold << ".event_index<" << bet << ".event_index)";
        // Automatic sit-out folds are no decision rows: only the hand's own
        // events show them, read last; unreadable text loses the witness. A
        // text that cannot spell "automatic" (not even with \u escapes)
        // needs no walk of its events.
        out << " AND EXISTS (SELECT 1 FROM hands " << source << " WHERE " << source << ".id=" << p_
            << ".hand_row_id AND CASE WHEN json_valid(" << source << ".canonical) AND json_type(" << source
            << ".canonical,'$.events')='array' THEN (instr(" << source << ".canonical,'automatic')=0 AND instr("
            << source << ".canonical,'\\u')=0) OR NOT EXISTS (SELECT 1 FROM json_each(" << source
            << ".canonical,'$.events') " << automatic << " WHERE " << automatic << ".key<" << bet
            << ".event_index AND " << automatic << ".type='object' AND json_extract(" << automatic
            << ".value,'$.kind')='fold' AND json_extract(" << automatic << ".value,'$.actor')=" << draw
            << ".player AND json_type(" << automatic << ".value,'$.automatic')='true') ELSE 0 END))))";
        return out.text;
    }

    // Asks whether rows of the player's decision stream match the steps in order, where `later`
    // permits rows in between and `next_own_decision` demands the very next row. Three special
    // shapes cover two steps with `later`, gaps that are all `next_own_decision`, and three steps
    // with one gap of each kind. The layered form covers the rest, and takes over entirely when
    // fast paths are off.
    std::string sequence(const json& s);
};

// ---- Sequences --------------------------------------------------------------

std::string Compiler::sequence(const json& s) {
    // The suffixes end at _step_5 and so cover six steps; a larger MAX_SEQUENCE_STEPS would need
    // more of them here.
    const std::string prefix = free_prefix("study_sequence", p_,
                                           {"_own", "_fact", "_item", "_bounds", "_matches", "_step_0", "_step_1",
                                            "_step_2", "_step_3", "_step_4", "_step_5"});
    const std::string family = s["family"];
    const std::string clock_column(clock(family));
    const json& steps = s["steps"];
    const json& gaps = s["gaps"];
    const size_t n = steps.size();
    const std::string fact = prefix + "_fact", own_name = prefix + "_own", item = prefix + "_item",
                      bounds = prefix + "_bounds", matches = prefix + "_matches";
    const bool all_next =
        std::all_of(gaps.begin(), gaps.end(), [](const json& g) { return g == "next_own_decision"; });
    // The player's own decision stream of the hand.
    const auto stream = [&](std::string_view hint) {
        Sql out;
        // Other kinds of rows are filtered out here, before LEAD and LAG run, so they cannot come
        // between two neighbouring decisions. Columns are renamed to their plain names, which lets
        // step_condition work on the stream and on the layers alike.
        out << own_name << " AS " << hint << "(SELECT " << fact << ".event_index AS event_index, " << fact
            << ".kind AS kind, " << fact << "." << clock_column << " AS " << clock_column << ", " << fact
            << ".draw_round AS draw_round, " << fact << ".draw_count AS draw_count, " << fact
            << ".facing_bet AS facing_bet FROM decision_facts " << fact << " WHERE " << own(fact) << " AND "
            << decision_kinds(fact) << ")";
        return out.text;
    };
    // Gives the row's event_index when it matches the step, else NULL, which MIN and MAX skip.
    // Each call binds the step's values again, so it must be called once for each place it is
    // written.
    const auto mark = [&](size_t step, const std::string& x) {
        Sql out;
        out << "CASE WHEN " << step_condition(steps[step], x, family) << " THEN " << x << ".event_index END";
        return out.text;
    };
    const std::string order = " OVER (ORDER BY " + own_name + ".event_index)";
    const bool fast = options_.sequence_fast_paths;
    Sql out;
    out << "(" << guard(family) << " AND ";

    // With step 0 at events 4 and 9 and step 1 at 2 and 6, MIN is 4 and MAX is 6, so the pair
    // exists. The strict `<` stops one row from serving as both steps. If a step has no row its
    // aggregate is NULL, the comparison is NULL, and no row comes out.
    if (fast && n == 2 && gaps[0] == "later") {
        // Some step-0 row before some step-1 row: one aggregate.
        out << "EXISTS (SELECT 1 FROM (SELECT MIN(" << mark(0, fact) << ") AS first_start, MAX(" << mark(1, fact)
            << ") AS last_end FROM decision_facts " << fact << " WHERE " << own(fact) << " AND "
            << decision_kinds(fact) << ") " << bounds << " WHERE " << bounds << ".first_start<" << bounds
            << ".last_end)";
    } else if (fast && all_next) {
        // Each row collects the marks of itself and the next n-1 rows, and a row with no NULL
        // among them starts a match. The marks are computed in a relation of their own because SQL
        // does not allow window functions in WHERE.
        out << "EXISTS (WITH " << stream("") << ", " << matches << " AS (SELECT " << mark(0, own_name)
            << " AS marker_0";
        // LEAD evaluates the mark on the row i places further on. Past the end of the stream it
        // gives NULL, so a match cut short fails.
        for (size_t i = 1; i < n; ++i) {
            out << ", LEAD(" << mark(i, own_name) << ", " << std::to_string(i) << ")" << order << " AS marker_"
                << std::to_string(i);
        }
        out << " FROM " << own_name << ") SELECT 1 FROM " << matches << " WHERE ";
        for (size_t i = 0; i < n; ++i) {
            out << (i ? " AND " : "") << matches << ".marker_" << std::to_string(i) << " IS NOT NULL";
        }
        out << " LIMIT 1)";
    } else if (fast && n == 3 && gaps[0] != gaps[1]) {
        out << "EXISTS (WITH " << stream("") << ", " << item << " AS (SELECT ";
        // Suppose step 0 is at 3, step 1 at 5 and 8, and only the row after 5 matches step 2. Then
        // last_end is 5, and 3<5 gives a match. Both branches write the marks in step order 0, 1,
        // 2, so the values are bound in that order either way.
        if (gaps[0] == "later") {
            // Step 0 before a step-1 row whose next own row is step 2.
            out << mark(0, own_name) << " AS first_mark, " << mark(1, own_name) << " AS middle_mark, LEAD("
                << mark(2, own_name) << ", 1)" << order << " AS follow_mark FROM " << own_name
                << ") SELECT 1 FROM (SELECT MIN(" << item << ".first_mark) AS first_start, MAX(CASE WHEN " << item
                << ".follow_mark IS NOT NULL THEN " << item << ".middle_mark END) AS last_end FROM " << item << ") "
                << bounds;
        } else {
            // A step-1 row right after a step-0 row, before a step-2 row.
            out << "LAG(" << mark(0, own_name) << ", 1)" << order << " AS previous_mark, " << mark(1, own_name)
                << " AS middle_mark, " << mark(2, own_name) << " AS last_mark FROM " << own_name
                << ") SELECT 1 FROM (SELECT MIN(CASE WHEN " << item << ".previous_mark IS NOT NULL THEN " << item
                << ".middle_mark END) AS first_start, MAX(" << item << ".last_mark) AS last_end FROM " << item << ") "
                << bounds;
        }
        // Comparing the extremes is enough: the earliest start and the latest end leave the widest
        // room, so if this pair is out of order, no other pair is in order.
        out << " WHERE " << bounds << ".first_start<" << bounds << ".last_end)";
    } else {
        // Suffix propagation: layer k holds every stream row with a witness
        // when the row matches step k and steps k+1.. can follow it.
        const std::string_view hint = materialized_hint();
        // For steps A, B, C joined by `later` and a stream A at 1, C at 2, B at 3, C at 4: the C
        // layer marks 2 and 4, the B layer marks 3 because 4 follows, and the A layer marks 1
        // because 3 follows.
        out << "EXISTS (WITH " << stream(hint);
        std::string below = own_name;
        // Runs from the last step down to 0; the decrement inside the test keeps the unsigned
        // index from going below zero. Each layer reads the one built just before it, named by
        // `below`.
        for (size_t k = n; k-- > 0;) {
            const std::string layer = prefix + "_step_" + std::to_string(k);
            // A layer keeps the rows that fail its step and just leaves their witness NULL.
            // Filtering them out would make LEAD jump over them and take a distant row for the
            // next one.
            out << ", " << layer << " AS " << hint << "(SELECT ";
            for (const std::string& column : {std::string("event_index"), std::string("kind"), clock_column,
                                              std::string("draw_round"), std::string("draw_count"),
                                              std::string("facing_bet")}) {
                out << below << "." << column << " AS " << column << ", ";
            }
            // Nothing has to follow the last step, so its witness is the plain mark.
            if (k + 1 == n) {
                out << mark(k, below);
            } else {
                // LEAD looks at the very next row, MAX at the rows after this one. The MAX frame
                // starts at 1 FOLLOWING, so a row that matches two steps cannot be its own
                // successor.
                const std::string window =
                    gaps[k] == "next_own_decision"
                        ? "LEAD(" + below + ".sequence_witness, 1) OVER (ORDER BY " + below + ".event_index)"
                        : "MAX(" + below + ".sequence_witness) OVER (ORDER BY " + below +
                              ".event_index ROWS BETWEEN 1 FOLLOWING AND UNBOUNDED FOLLOWING)";
                out << "CASE WHEN " << step_condition(steps[k], below, family) << " AND " << window
                    << " IS NOT NULL THEN " << below << ".event_index END";
            }
            out << " AS sequence_witness FROM " << below << ")";
            below = layer;
        }
        // `below` is now the layer of step 0, where a witness marks the start of a complete
        // sequence.
        out << " SELECT 1 FROM " << below << " WHERE " << below << ".sequence_witness IS NOT NULL LIMIT 1)";
    }
    out << ")";
    return out.text;
}

// ---- Positive-group simplifier ------------------------------------------------

struct Tree;
using TreePtr = std::shared_ptr<const Tree>;
// Nodes are not changed once built, so trees can share them: read() gives equal atoms the same
// node, and pack() passes children on without copying.
struct Tree {
    bool atom = false;
    // Child order is part of the key, so all(a,b) and all(b,a) differ as text; pack() still finds
    // them equal, because each implies the other.
    std::string key;  // atoms: canonical text; groups: op and child keys
    json selector;    // atoms only
    // Meaningful for groups alone, so code must test `atom` before reading it.
    bool all = false;
    std::vector<TreePtr> children;
    // Repeats count: any(a,b) and any(a,c) joined under all have size 4.
    int size = 0;  // atom occurrences
};

// Unwinds the recursion from whatever depth it has reached. It is caught in run() and is no
// ValueError, so a costly selector is still compiled, only without simplification.
struct BudgetSpent {};

bool subset(const json& narrow, const json& broad) {
    return std::all_of(narrow.begin(), narrow.end(),
                       [&](const json& a) { return std::find(broad.begin(), broad.end(), a) != broad.end(); });
}

// A null count accepts any number, so count 2 is covered by null, but null is not covered by 2.
bool count_covers(const json& narrow, const json& broad) { return broad.is_null() || broad == narrow; }

// A bet at stage 1 facing zero implies a bet or raise at stage 1 facing any. The reverse fails on
// both the actions and the facing.
bool betting_implies(const json& n, const json& b) {
    return n["family"] == b["family"] && n["stage"] == b["stage"] && subset(n["actions"], b["actions"]) &&
           (n["facing"] == b["facing"] || b["facing"] == "any");
}

// A narrow atom implies a broad one; sequences and opponent-draw atoms only
// themselves (equal keys are tested before this).
bool atom_implies(const json& n, const json& b) {
    if (n["mode"] != b["mode"]) return false;
    const auto& mode = n["mode"].get_ref<const std::string&>();
    if (mode == "draw") return n["round"] == b["round"] && count_covers(n["count"], b["count"]);
    if (mode == "betting") return betting_implies(n, b);
    if (mode == "draw_then_betting") {
        return betting_implies(n, b) && n["round"] == b["round"] && n["window"] == b["window"] &&
               count_covers(n["count"], b["count"]);
    }
    // False means only that no implication was shown. That can cost a simplification but cannot
    // change the result.
    return false;
}

// Shrinks a group by flattening nested groups, removing repeats and dropping branches that another
// branch makes redundant. Budget, atoms and memo are not reset, so each run needs a fresh
// instance.
class Simplifier {
public:
    // The simplified tree as a selector, or null when it is not smaller.
    json run(const json& group) {
        try {
            TreePtr original = read(group);
            TreePtr current = original;
            // A pass can expose more to drop, so passes repeat until one fails to shrink the tree,
            // with 16 as the upper limit.
            for (int round = 0; round < 16; ++round) {
                TreePtr next = simplify(current);
                const bool smaller = next->size < current->size;
                current = next;
                if (!smaller) break;
            }
            // A tree that was merely reordered or flattened brings no gain, so the caller keeps
            // the selector as given.
            if (current->size >= original->size) return nullptr;
            return write(current);
        } catch (const BudgetSpent&) {
            return nullptr;
        }
    }

private:
    int budget_ = POSITIVE_WORK_LIMIT;
    std::map<std::string, TreePtr> atoms_;
    // Ordered pairs, left implies right, so the two directions are stored apart. Keys may stand
    // for trees because they spell out the whole content.
    std::map<std::pair<std::string, std::string>, bool> memo_;

    void spend() {
        // Exactly POSITIVE_WORK_LIMIT calls succeed, counted over reading, implication tests and
        // packing together.
        if (--budget_ < 0) throw BudgetSpent{};
    }

    TreePtr read(const json& s) {
        spend();
        if (s["mode"] != "group") {
            const std::string key = core::canonical_json(s);
            // A reference to the map slot, so the assignment below stores the new node for later
            // occurrences of the same atom.
            auto& known = atoms_[key];
            if (!known) {
                auto atom = std::make_shared<Tree>();
                atom->atom = true;
                atom->key = key;
                atom->selector = s;
                atom->size = 1;
                known = atom;
            }
            return known;
        }
        std::vector<TreePtr> children;
        for (const auto& child : s["children"]) children.push_back(read(child));
        return group(s["op"] == "all", std::move(children));
    }

    // The key is built from the child keys, in the form `all(A,B,)`, and the size is their sum, so
    // children must be complete before this call.
    static TreePtr group(bool all, std::vector<TreePtr> children) {
        auto out = std::make_shared<Tree>();
        out->all = all;
        out->key = all ? "all(" : "any(";
        for (const auto& child : children) {
            out->key += child->key + ",";
            out->size += child->size;
        }
        out->key += ")";
        out->children = std::move(children);
        return out;
    }

    // Tells whether `l` holding can be shown to force `r`. Each step goes down to children on one
    // side, so the recursion ends.
    bool implies(const TreePtr& l, const TreePtr& r) {
        // Must come before the atom test: atom_implies answers false for sequences and opponent
        // draws, even when both sides are equal.
        if (l->key == r->key) return true;
        const auto pair = std::make_pair(l->key, r->key);
        if (const auto found = memo_.find(pair); found != memo_.end()) return found->second;
        spend();
        bool result = false;
        if (l->atom && r->atom) {
            result = atom_implies(l->selector, r->selector);
        } else {
            const auto any_child = [&](const std::vector<TreePtr>& list, auto test) {
                return std::any_of(list.begin(), list.end(), test);
            };
            const auto all_children = [&](const std::vector<TreePtr>& list, auto test) {
                return std::all_of(list.begin(), list.end(), test);
            };
            // For a left `all` or a right `any`, one fitting child is enough, so these two are
            // tried first. For a left `any` or a right `all`, every child must fit. So any(a,b)
            // implies any(a,b,c): no single child of the right side covers the left, but a and b
            // are each covered.
            if (!l->atom && l->all) result = any_child(l->children, [&](const TreePtr& c) { return implies(c, r); });
            if (!result && !r->atom && !r->all) {
                result = any_child(r->children, [&](const TreePtr& c) { return implies(l, c); });
            }
            if (!result && !l->atom && !l->all) {
                result = all_children(l->children, [&](const TreePtr& c) { return implies(c, r); });
            }
            if (!result && !r->atom && r->all) {
                result = all_children(r->children, [&](const TreePtr& c) { return implies(l, c); });
            }
        }
        memo_[pair] = result;
        return result;
    }

    // Rebuilds a group from children that simplify() has already reduced: same-op groups are
    // merged in, repeats removed, and then implied or implying members dropped.
    TreePtr pack(bool all, const std::vector<TreePtr>& given) {
        std::vector<TreePtr> children;
        for (const auto& child : given) {
            spend();
            // all(a, all(b,c)) becomes all(a,b,c). One level is enough, because the inner group
            // was flattened when it was packed itself.
            if (!child->atom && child->all == all) {
                children.insert(children.end(), child->children.begin(), child->children.end());
            } else {
                children.push_back(child);
            }
        }
        std::vector<TreePtr> unique;
        for (const auto& child : children) {
            if (std::none_of(unique.begin(), unique.end(), [&](const TreePtr& u) { return u->key == child->key; })) {
                unique.push_back(child);
            }
        }
        // The scan restarts after each removal, since erasing shifts the indices. It ends when no
        // pair is related, and each restart has one member fewer.
        for (bool changed = true; changed;) {
            changed = false;
            for (size_t i = 0; i < unique.size() && !changed; ++i) {
                for (size_t j = i + 1; j < unique.size() && !changed; ++j) {
                    const bool forward = implies(unique[i], unique[j]);
                    const bool backward = implies(unique[j], unique[i]);
                    if (!forward && !backward) continue;
                    size_t drop;
                    if (forward && backward) {
                        // The members are equivalent, so the smaller one stays; on equal size the
                        // later one goes.
                        drop = unique[j]->size < unique[i]->size ? i : j;
                    } else if (forward) {
                        // Under `all` the narrower member decides, under `any` the broader one. Of
                        // a draw with count 2 and the same draw with no count, `all` keeps count 2
                        // and `any` keeps the one with no count.
                        drop = all ? j : i;  // the earlier is narrower
                    } else {
                        drop = all ? i : j;  // the later is narrower
                    }
                    unique.erase(unique.begin() + static_cast<std::ptrdiff_t>(drop));
                    changed = true;
                }
            }
        }
        // A group with one member means the same as that member, so the result may be an atom or a
        // group of the other op.
        if (unique.size() == 1) return unique[0];
        return group(all, std::move(unique));
    }

    TreePtr simplify(const TreePtr& tree) {
        if (tree->atom) return tree;
        spend();
        std::vector<TreePtr> children;
        for (const auto& child : tree->children) children.push_back(simplify(child));
        return pack(tree->all, children);
    }

    // Flattening can leave more than 8 children. The result goes straight to Compiler::node, which
    // does not apply the parser's limit.
    static json write(const TreePtr& tree) {
        if (tree->atom) return tree->selector;
        json children = json::array();
        for (const auto& child : tree->children) children.push_back(write(child));
        return {{"schema_version", 3}, {"evaluation_version", 1}, {"mode", "group"},
                {"op", tree->all ? "all" : "any"}, {"children", std::move(children)}};
    }
};

// Called for the root, or separately for the two sides of a difference, so nothing is simplified
// across the exclusion.
std::string Compiler::positive(const json& s) {
    if (options_.simplify_groups && s["mode"] == "group") {
        const json simpler = Simplifier().run(s);
        if (!simpler.is_null()) return node(simpler);
    }
    return node(s);
}

}  // namespace

// Returns the canonical tree, or null for JSON null and for the text "null". A canonical tree is
// accepted again as input, which lets compile_situation take selectors whether or not they were
// parsed before.
nlohmann::json parse_situation(const nlohmann::json& value) {
    if (value.is_null()) return nullptr;
    // Set for text input alone; a JSON value has no source length and is measured by its canonical
    // form only.
    std::optional<size_t> text_bytes;
    json tree;
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        tree = read_text(text);
        text_bytes = text.size();
        if (tree.is_null()) {
            // The text "null" can still be long through whitespace, so it has to keep to the
            // single-situation budget.
            if (text.size() > MAX_SITUATION_JSON_BYTES) too_long("Situation JSON", MAX_SITUATION_JSON_BYTES);
            return nullptr;
        }
    }
    const json& given = value.is_string() ? tree : value;
    if (!given.is_object()) refuse("Situation must be an object or null");
    Counters counters;
    json canonical = walk(given, 1, counters, true);
    // A sequence counts as a single situation here, not as a wide one. The canonical form is
    // measured as well as the text, because it can be longer than the input: an omitted count is
    // written out as null.
    const bool wide = canonical["mode"] == "group" || canonical["mode"] == "difference";
    const size_t budget = wide ? MAX_GROUP_JSON_BYTES : MAX_SITUATION_JSON_BYTES;
    if (text_bytes && *text_bytes > budget) too_long("Situation JSON", budget);
    // Every canonical value is ASCII, so key order does not change the length.
    if (core::canonical_json(canonical).size() > budget) too_long("Canonical situation", budget);
    return canonical;
}

// Collects the families of sequences and of opponent-draw atoms; other atoms add nothing. It does
// not validate, so it expects a selector from parse_situation. A null include is no object and
// gives an empty set.
std::set<std::string> sequence_families(const nlohmann::json& selector) {
    std::set<std::string> out;
    if (!selector.is_object()) return out;
    const json* mode = member(selector, "mode");
    if (text_is(mode, "sequence") || text_is(mode, "betting_vs_draw")) {
        out.insert(selector["family"].get<std::string>());
    } else if (text_is(mode, "group")) {
        for (const auto& child : selector["children"]) out.merge(sequence_families(child));
    } else if (text_is(mode, "difference")) {
        out.merge(sequence_families(selector["include"]));
        out.merge(sequence_families(selector["exclude"]));
    }
    return out;
}

CompiledSituation compile_situation(const nlohmann::json& selector, std::string_view participant_alias,
                                    const CompileOptions& options) {
    // Checked first, because the alias goes into the SQL text unquoted.
    if (!valid_alias(participant_alias)) refuse("Situation participant alias must be an internal SQL identifier");
    const json canonical = parse_situation(selector);
    // No situation puts no limit on the rows, and the condition can still be joined with AND to
    // others.
    if (canonical.is_null()) return {"1=1", {}};
    Compiler compiler(std::string(participant_alias), options);
    CompiledSituation out;
    // The text must be complete before the values are moved out in the next step, since building
    // it is what fills them.
    out.sql = compiler.root(canonical);
    out.values = std::move(compiler.values);
    return out;
}

}  // namespace qm::study_filters
