/*
 * Builds the SQL text that tests whether a player-hand row `s` meets the decision context of a
 * statistic definition, together with the values bound to it. `condition` validates the
 * definition, lets `joins` attach the anchored decision `ctx`, its research header `m` and its
 * research row `r`, and then ANDs one clause per part of the record. Evidence about live opponents
 * is JSON, and it is read in two ways that must agree: by plain SQL over SQLite's JSON functions,
 * and by C++ functions registered on the connection, which return NULL whenever SQL has to decide.
 * Missing or malformed evidence becomes a not-known state, so it neither raises an error nor
 * counts as a match. `install` hands all of this to the statistics code through one interface
 * object.
 */
#include "quill_mark/conditions/decision_context_sql.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include "quill_mark/conditions/context_coverage.hpp"
#include "quill_mark/conditions/decision_context.hpp"
#include "quill_mark/conditions/flat_json.hpp"
#include "quill_mark/conditions/holding_composition.hpp"
#include "quill_mark/conditions/holding_groups.hpp"
#include "quill_mark/conditions/numeric_sizing.hpp"
#include "quill_mark/conditions/root_depth_context.hpp"
#include "quill_mark/conditions/root_holding_predicate.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/projections/stack_depth_projection.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"
#include "quill_mark/statistics/blind_statistics.hpp"
#include "quill_mark/statistics/core_opening_anchors.hpp"
#include "quill_mark/statistics/decision_contexts.hpp"
#include "quill_mark/statistics/decision_rules.hpp"
#include "quill_mark/statistics/legacy_opening_anchors.hpp"
#include "quill_mark/statistics/opening_statistics.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"
#include "quill_mark/statistics/recorded_three_bet.hpp"
#include "quill_mark/statistics/statistic_predicates.hpp"
#include "quill_mark/storage/hud_manifest.hpp"

namespace qm::decision_context_sql {

using nlohmann::json;

namespace {

// Dimensions read straight from the research column of the same name. `dimension_sql` splices the
// id into the SQL as a column name only after finding it here, so an entry must be a real column
// of the research row.
constexpr std::array<std::string_view, 7> STORED = {"holding",     "rank_pattern", "draw_pattern", "opponent_draw",
                                                    "action_size", "facing_size",  "board_pattern"};
// Already carries its SQL quotes, so it can be spliced as a literal. `unknown_label` compares the
// same words without quotes; change both together.
constexpr const char* UNAVAILABLE = "'projection unavailable'";
// A quoted JSON path for SQL. `listed_opponents` looks up the same member by its bare name, so the
// two spellings must stay in step.
constexpr const char* LIST = "'$.opponent_prior_draws'";

// Identifiers cannot be bound as parameters, so a name given by a caller is checked here before it
// is concatenated into SQL. A refused name throws and is not quoted or altered.
std::string alias(std::string_view name) {
    if (!decision_rules::internal_alias(name)) throw core::ValueError("Use internal decision-context SQL aliases");
    return std::string(name);
}

// `alias.column`, both parts internal names.
std::string player_expression(std::string_view expression) {
    const auto dot = expression.find('.');
    // The npos test has to come first: npos + 1 wraps to 0, so a bare name without a dot would
    // otherwise be checked whole as both alias and column, and pass.
    if (dot == std::string_view::npos || !decision_rules::internal_alias(expression.substr(0, dot)) ||
        !decision_rules::internal_alias(expression.substr(dot + 1))) {
        throw core::ValueError("Use an internal decision-context player column");
    }
    return std::string(expression);
}

using core::member;

// The decision-context record of a definition (null without one).
const json& context_of(const json& definition) { return member(definition, "decision_context"); }

// The round an event lies in: the draw phase, else the betting round.
std::string round_of(const std::string& x) { return "COALESCE(" + x + ".phase," + x + ".betting_round)"; }

// The current aggressor folded in this hand before the decision.
std::string aggressor_folded(const std::string& last, const std::string& c) {
    return "EXISTS (SELECT 1 FROM decision_facts aggressor_fold WHERE aggressor_fold.player=" + last +
           ".player AND aggressor_fold.hand_row_id=" + c + ".hand_row_id AND aggressor_fold.kind='fold' AND "
           "aggressor_fold.event_index<" + c + ".event_index)";
}

// The decision faces a bet by a live opponent who has not folded since.
std::string qualifying_aggressor(const std::string& c, const std::string& r, const std::string& last) {
    // The last aggressor comes from a LEFT JOIN and `facing_bet` may be NULL, so the AND chain can
    // yield NULL. COALESCE turns that into 0, which matters because `opponent` negates this
    // expression: NOT NULL would stay NULL and drop the row, while NOT 0 is true.
    return "COALESCE(" + c + ".kind<>'draw' AND " + c + ".facing_bet>0 AND " + last + ".event_index IS NOT NULL AND " +
           last + ".player<>" + c + ".player AND " + live_opponent_sql(last + ".player", r, c) + " AND NOT " +
           aggressor_folded(last, c) + ",0)";
}

// A hand without a recorded hero may hold NULL or an empty text; both count as an unknown hero.
std::string hero_known() { return "(context_hand.hero IS NOT NULL AND context_hand.hero<>'')"; }

std::string same(const std::string& actor, const std::string& event) {
    return event + ".hand_row_id=" + actor + ".hand_row_id AND " + event + ".player=" + actor + ".player";
}

// No earlier decision of the player in the event's round satisfies `also`
// (written over the alias `earlier`).
std::string no_earlier(const std::string& event, const std::string& clock, const std::string& also) {
    return "NOT EXISTS (SELECT 1 FROM decision_facts earlier WHERE earlier.player=" + event +
           ".player AND earlier.hand_row_id=" + event + ".hand_row_id AND earlier." + clock + "=" + event + "." +
           clock + " AND earlier.event_index<" + event + ".event_index AND " + also + ")";
}

// `kinds` is a ready SQL list with its parentheses. With `facing` set, a NULL `facing_bet` is not
// eligible, since NULL > 0 is not true.
std::string eligible(const std::string& x, const char* kinds, bool facing) {
    std::string out = x + ".kind IN " + kinds;
    if (facing) out += " AND " + x + ".facing_bet>0";
    return out;
}

// A missing or non-text member reads as an empty text, so building SQL from an odd record does not
// throw here; the certified lookup is what refuses such an anchor.
std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// `player` is among the listed live opponents of presence evidence already
// known to be well formed (every element an object).
std::string listed_pass(const std::string& player, const std::string& research) {
    // json_each hands over a string element as bare text, on which json_extract can raise a
    // malformed JSON error. The caller therefore has to establish the well-formed state first, in
    // a CASE that orders the two tests.
    return "EXISTS (SELECT 1 FROM json_each(" + research + ".context," + LIST +
           ") live_item WHERE json_extract(live_item.value,'$.player')=" + player + ")";
}

// These names appear both in the generated SQL and in `register_context_functions`. SQL built with
// `native` set can only run on a connection where that registration has been done.
constexpr const char* OPPONENTS_FUNCTION = "qm_live_opponents";
constexpr const char* LABEL_FUNCTION = "qm_live_opponent_label";
constexpr const char* LISTED_FUNCTION = "qm_live_listed";
constexpr const char* REVEAL_FUNCTION = "qm_later_reveal";

// A one-pass reader of plain JSON text on the shared strict lexing:
// strings (well-formed UTF-8, escapes decoded), integers of at most 18
// digits other than "-0", true, false, null, objects and arrays, the four
// JSON spaces. Anything else fails, and the caller leaves the text to
// SQLite's own JSON functions.
class PlainJson {
public:
    // Numbers, true, false and null share `scalar`; a reader that must tell them apart looks at
    // the first character of the token.
    enum class Kind : uint8_t { object, array, string, scalar };
    // The tree is a flat vector linked by indices: `first` is the first child, `next` the
    // following sibling, and -1 ends a chain. The views point into the text being read or into
    // `decoded_`, so a node is valid only until the next `read` and only while that text stays in
    // place.
    struct Node {
        Kind kind;
        std::string_view text;  // a string's decoded value, a scalar's token
        std::string_view key;   // the member name inside an object
        int32_t first = -1, next = -1;
        // A string holding a NUL or a surrogate pair escape: only SQLite's
        // own reading can tell what json_extract gives for it.
        bool opaque = false, key_escaped = false;
    };

    // Reads `text`, reusing the space of the text read before.
    void read(std::string_view text) {
        s_ = text;
        i_ = 0;
        nodes_.clear();
        decoded_.clear();
        // A container is added before its children, so a successful root is node 0, while a
        // failure gives -1. Comparing with 0 checks both at once.
        ok_ = value(0) == 0;
        space();
        // Only spaces may follow the root. Text such as `{} x` leaves `i_` short of the end and is
        // refused as a whole.
        ok_ = ok_ && i_ == s_.size();
    }
    bool ok() const { return ok_; }
    // No range check: pass 0 after `ok()`, or an index that a lookup returned as non-negative. The
    // -1 and -2 answers of `member` must be sorted out before coming here.
    const Node& at(int32_t index) const { return nodes_[static_cast<std::size_t>(index)]; }

    // The only member named `key` of object `index`: -1 when absent, -2
    // when repeated or when an escaped name might spell it.
    int32_t member(int32_t index, std::string_view key) const {
        int32_t found = -1;
        for (int32_t child = at(index).first; child >= 0; child = at(child).next) {
            if (at(child).key_escaped) return -2;
            if (at(child).key != key) continue;
            if (found >= 0) return -2;
            found = child;
        }
        return found;
    }

private:
    // Bounds the recursion of `value`, and with it the stack used on deeply nested text. The root
    // has depth 0, so a value at depth 65 fails and the text goes to SQLite.
    static constexpr int MAX_DEPTH = 64;

    void space() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }
    bool eat(char c) {
        if (i_ >= s_.size() || s_[i_] != c) return false;
        ++i_;
        return true;
    }
    // Returns an index and not a reference, because a later push_back may move the whole vector.
    int32_t add(Kind kind) {
        nodes_.push_back({kind, {}, {}});
        return static_cast<int32_t>(nodes_.size() - 1);
    }
    // A string; with `escaped` its decoded value is kept here.
    bool string(std::string_view& out, bool& escaped, bool& opaque) {
        // Marks the first raw character after the opening quote. Once `read_string` has passed the
        // closing quote, the raw content is the `i_ - 1 - start` characters from here, which the
        // surrogate test below needs.
        const std::size_t start = i_ + 1;
        if (!eat('"') || !flat_json::read_string(s_, i_, scratch_, out, escaped)) return false;
        opaque = false;
        if (!escaped) return true;
        // The raw text holds no NUL, and every four-byte character it holds
        // decodes to itself; any further one came from a surrogate pair.
        const auto four_byte = [](std::string_view t) {
            return std::count_if(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) >= 0xF0; });
        };
        opaque = out.find('\0') != std::string_view::npos ||
                 four_byte(out) != four_byte(s_.substr(start, i_ - 1 - start));
        // `scratch_` is overwritten by the next escaped string, so the value is copied into the
        // deque and the view is pointed at that copy. A vector would not do: growing it could move
        // short strings and leave earlier nodes with dangling views.
        out = decoded_.emplace_back(scratch_);
        return true;
    }
    bool number() {
        std::string_view token;
        if (flat_json::read_number(s_, i_, token) != flat_json::Number::Integer) return false;
        const bool negative = token.starts_with('-');
        // Eighteen digits always fit a signed 64-bit integer, so the token can be used as written,
        // without an overflow check. The sign is not counted: `-123` has 4 characters and 3
        // digits. `-0` is refused because as an integer it would print as `0`.
        return token != "-0" && token.size() - (negative ? 1 : 0) <= 18;  // left to SQLite otherwise
    }
    // Tests a prefix only. `trueish` passes here, but the leftover letters then fail where a
    // comma, a closing bracket or the end of the text is expected.
    bool word(std::string_view w) {
        if (s_.substr(i_, w.size()) != w) return false;
        i_ += w.size();
        return true;
    }
    // Recursive descent: returns the index of the node read, or -1, which each level passes up so
    // that one bad spot refuses the whole text. Nodes added before a failure stay in the vector,
    // so nothing may be read from it unless `ok()` is true.
    int32_t value(int depth) {
        space();
        if (i_ >= s_.size() || depth > MAX_DEPTH) return -1;
        const char c = s_[i_];
        if (c == '{' || c == '[') {
            const bool object = c == '{';
            const char close = object ? '}' : ']';
            ++i_;
            const int32_t self = add(object ? Kind::object : Kind::array);
            space();
            // An empty container has to end here, because the loop below demands an element on
            // each turn. That also refuses a trailing comma: in `[1,]` the next turn meets `]`
            // where a value must start.
            if (eat(close)) return self;
            // Children are chained in document order: the first is hung on the container's
            // `first`, each later one on the `next` of its predecessor. Both writes go through
            // indices, since reading a child may have grown the vector.
            int32_t previous = -1;
            for (;;) {
                std::string_view key;
                // The opaque mark of a key is read but not stored. It can only be set on an
                // escaped key, and `member` already answers -2 for those.
                bool key_escaped = false, key_opaque = false;
                if (object) {
                    space();
                    if (!string(key, key_escaped, key_opaque)) return -1;
                    space();
                    if (!eat(':')) return -1;
                }
                const int32_t child = value(depth + 1);
                if (child < 0) return -1;
                // The name is stored only now because the child's node did not exist while the key
                // was read. Array elements get an empty key.
                nodes_[static_cast<std::size_t>(child)].key = key;
                nodes_[static_cast<std::size_t>(child)].key_escaped = key_escaped;
                (previous < 0 ? nodes_[static_cast<std::size_t>(self)].first
                              : nodes_[static_cast<std::size_t>(previous)].next) = child;
                previous = child;
                space();
                if (eat(',')) continue;
                return eat(close) ? self : -1;
            }
        }
        if (c == '"') {
            std::string_view text;
            bool escaped = false, opaque = false;
            if (!string(text, escaped, opaque)) return -1;
            const int32_t self = add(Kind::string);
            nodes_[static_cast<std::size_t>(self)].text = text;
            nodes_[static_cast<std::size_t>(self)].opaque = opaque;
            return self;
        }
        const std::size_t start = i_;
        // The words leave `i_` in place when they do not match, so the tests can follow one
        // another. A number that fails may have moved it, which does no harm because the whole
        // read then fails.
        if (word("true") || word("false") || word("null") || number()) {
            const int32_t self = add(Kind::scalar);
            nodes_[static_cast<std::size_t>(self)].text = s_.substr(start, i_ - start);
            return self;
        }
        return -1;
    }

    // A view, not a copy: the caller keeps the text alive and unchanged as long as nodes are used.
    // `plain_json` does so by holding its own string.
    std::string_view s_;
    std::size_t i_ = 0;
    // Cleared and not replaced between reads, so its capacity is reused from row to row.
    std::vector<Node> nodes_;
    // Decoded strings; a deque keeps earlier ones in place.
    std::deque<std::string> decoded_;
    std::string scratch_;
    // False until a read succeeds, so a reader that has read nothing refuses as well.
    bool ok_ = false;
};

// A string node's text as json_extract gives it.
std::optional<std::string> decoded(const PlainJson::Node& node) {
    // An opaque value is not returned, since json_extract might give another text for it; nullopt
    // sends the question back to the SQL form.
    if (node.opaque) return std::nullopt;
    return std::string(node.text);
}

// The plain reading of `text`. The columns of one row read the same context
// several times, so the last text read on this thread is kept.
const PlainJson& plain_json(const std::string& text) {
    thread_local std::string last;
    thread_local PlainJson read;
    thread_local bool any = false;
    if (!any || last != text) {
        // The text is copied before it is read because the nodes point into `last`, not into the
        // argument. The returned reader therefore changes with the next different text on this
        // thread: a caller must take what it needs before asking for another.
        last = text;
        read.read(last);
        any = true;
    }
    return read;
}

// The listed live opponents of a plain context: their names when every
// element is an object with exactly one name member (a text) and exactly
// one draws member; `formed` false when the evidence is not well formed for
// `actor`; nullopt when only SQLite's own reading can tell.
struct Listed {
    bool formed = false;
    std::vector<std::string> players;
};

// Three answers must be kept apart: nullopt leaves the decision to SQLite, `formed` false is a
// definite refusal, and `formed` true with no players is a known empty list. Empty names, repeated
// names and the actor's own name are not checked here; `live_opponents` does that.
std::optional<Listed> listed_opponents(const core::SqlValue& context, const core::SqlValue& actor) {
    const auto* text = std::get_if<std::string>(&context);
    const auto* actor_text = std::get_if<std::string>(&actor);
    // The actor is tested only for its type. A NULL actor equals no name and a text one can be
    // compared in C++, while a number or blob would follow SQLite's own comparison rules and is
    // left to it.
    if (!text || (!actor_text && !std::holds_alternative<std::nullptr_t>(actor))) return std::nullopt;
    const PlainJson& json = plain_json(*text);
    if (!json.ok()) return std::nullopt;
    Listed out;
    if (json.at(0).kind != PlainJson::Kind::object) return out;  // the path finds nothing
    const int32_t list = json.member(0, "opponent_prior_draws");
    if (list == -2) return std::nullopt;
    if (list < 0 || json.at(list).kind != PlainJson::Kind::array) return out;
    for (int32_t item = json.at(list).first; item >= 0; item = json.at(item).next) {
        // A return from inside the loop may leave names already collected in `players`, so a
        // caller has to look at `formed` before using them.
        if (json.at(item).kind != PlainJson::Kind::object) return out;
        const int32_t player = json.member(item, "player"), draws = json.member(item, "draws");
        // Both members are looked up before either is judged, so a repeated or escaped name in the
        // element goes to SQLite and is not reported as malformed.
        if (player == -2 || draws == -2) return std::nullopt;
        if (player < 0 || draws < 0 || json.at(player).kind != PlainJson::Kind::string ||
            json.at(draws).kind != PlainJson::Kind::array) {
            return out;
        }
        auto name = decoded(json.at(player));
        if (!name) return std::nullopt;
        out.players.push_back(std::move(*name));
    }
    out.formed = true;
    return out;
}

// The later reveal's label of a plain context (`holding`: the revealed
// holding; else the draw counts), as the SQL over json_extract gives it;
// nullopt when only SQLite's own reading can tell or the label is NULL.
std::optional<std::string> later_reveal(const core::SqlValue& context, std::string_view column) {
    const auto* text = std::get_if<std::string>(&context);
    if (!text) return std::nullopt;
    const PlainJson& json = plain_json(*text);
    if (!json.ok()) return std::nullopt;
    // Must read exactly as the ELSE text in `later_reveal_sql`; otherwise one row would get
    // different labels depending on which of the two forms answered.
    const std::string none = "no later complete reveal";
    if (json.at(0).kind != PlainJson::Kind::object) return none;
    const int32_t reveal = json.member(0, "later_reveal");
    if (reveal == -2) return std::nullopt;
    if (reveal < 0 || json.at(reveal).kind != PlainJson::Kind::object) return none;
    const int32_t state = json.member(reveal, "state");
    if (state == -2) return std::nullopt;
    // A scalar reads as itself, never as the text "known"; a container
    // reads as its JSON text.
    if (state < 0 || json.at(state).kind != PlainJson::Kind::string) return none;
    const auto state_text = decoded(json.at(state));
    if (!state_text) return std::nullopt;
    if (*state_text != "known") return none;
    // Only texts and integers are written as they read.
    const auto read = [&](std::string_view name) -> std::optional<std::string> {
        const int32_t at = json.member(reveal, name);
        if (at < 0) return std::nullopt;
        const auto& node = json.at(at);
        if (node.kind == PlainJson::Kind::string) return decoded(node);
        if (node.kind == PlainJson::Kind::scalar && (node.text[0] == '-' || (node.text[0] >= '0' && node.text[0] <= '9'))) {
            return std::string(node.text);
        }
        return std::nullopt;
    };
    if (column == "holding") {
        const int32_t at = json.member(reveal, "holding");
        if (at < 0 || json.at(at).kind != PlainJson::Kind::string) return std::nullopt;
        return decoded(json.at(at));
    }
    const auto own = read("own_draws"), positive = read("positive_draws");
    // One unreadable count withholds the whole label, in line with the SQL, where joining a NULL
    // with || gives NULL. With own_draws 2 and positive_draws 1 the label is `2 draw events · 1
    // exchanges`.
    if (!own || !positive) return std::nullopt;
    return *own + " draw events \u00b7 " + *positive + " exchanges";
}

// The number of live opponents, -1 when the evidence is not well formed
// for `actor`, nullopt when only SQLite's own reading can tell.
std::optional<int64_t> live_opponents(const core::SqlValue& context, const core::SqlValue& actor) {
    auto listed = listed_opponents(context, actor);
    if (!listed) return std::nullopt;
    auto& players = listed->players;
    // The limit of 63 also stands in `presence_pass` and must be changed in both. A malformed list
    // is a firm -1, not nullopt, so the SQL form is not run again for it.
    if (!listed->formed || players.size() > 63) return -1;
    const auto* actor_text = std::get_if<std::string>(&actor);
    for (const std::string& player : players) {
        // An opponent without a name, or the actor listed among its own opponents, spoils the
        // whole list; the entry is not merely skipped.
        if (player.empty() || (actor_text && player == *actor_text)) return -1;
    }
    // Sorting brings equal names together, so comparing neighbours finds each duplicate: A, B, A
    // becomes A, A, B and gives -1. The list is a local copy, so its order matters to nobody else.
    // An empty list passes and counts 0.
    std::sort(players.begin(), players.end());
    if (std::adjacent_find(players.begin(), players.end()) != players.end()) return -1;
    return static_cast<int64_t>(players.size());
}

// One pass over the presence list of `research`'s context for the actor of
// `decision`: `known` (an expression that may read the pass's COUNT(*), the
// number of listed opponents) when the evidence is well formed, else
// `unknown`. Each element is read from its own small text and only when it
// is an array element that is an object (CASE orders the tests; AND does
// not). A member or a scalar at the path is no list; an empty pass is a list
// only when the path holds an empty array.
std::string presence_pass(const std::string& research, const std::string& decision, const std::string& known,
                          const std::string& unknown) {
    const std::string context = research + ".context", actor = decision + ".player";
    // json_each gives integer keys for array elements, text keys for object members and no key for
    // a lone scalar, so the key's type tells whether the path held an array. A use that adds no
    // ELSE yields NULL for an unfit element.
    const std::string element = "CASE WHEN presence_item.type='object' AND typeof(presence_item.key)='integer' THEN ";
    const std::string player = "json_extract(presence_item.value,'$.player')";
    // Each test has to give 0 and not NULL for a bad element, because MIN skips NULLs and the
    // remaining elements would then pass for it. Hence `IS` in place of `=` and the explicit ELSE
    // 0. A NULL actor matches no name and so excludes none.
    const std::string formed = element + "json_type(presence_item.value,'$.player') IS 'text' AND "
                               "json_type(presence_item.value,'$.draws') IS 'array' AND CASE " + player +
                               " WHEN '' THEN 0 WHEN " + actor + " THEN 0 ELSE 1 END ELSE 0 END";
    // json_valid is tested first because json_each raises an error on malformed text.
    // COUNT(DISTINCT) skips the NULL of an unfit element, so it equals COUNT(*) only when each
    // element gives its own name: A, A, B has 3 rows and 2 names and is unknown. `COUNT(*)=0`
    // needs its own branch, since MIN over no rows is NULL.
    return "CASE WHEN json_valid(" + context + ") THEN (SELECT CASE WHEN (CASE WHEN COUNT(*)=0 THEN json_type(" +
           context + "," + LIST + ") IS 'array' ELSE COUNT(*)<=63 AND MIN(" + formed + ") AND COUNT(DISTINCT " +
           element + player + " END)=COUNT(*) END) THEN " + known + " ELSE " + unknown + " END FROM json_each(" +
           context + "," + LIST + ") presence_item) ELSE " + unknown + " END";
}

}  // namespace

// In the native form a count of 0 or more gives 1 and -1 gives 0, both final. NULL >= 0 stays
// NULL, so COALESCE then evaluates the SQL pass. Both forms must follow the same rules, or the
// answer would depend on how the JSON happens to be written.
std::string presence_known_sql(std::string_view research, std::string_view decision, bool native) {
    const std::string r = alias(research), c = alias(decision), pass = presence_pass(r, c, "1", "0");
    if (!native) return pass;
    return "COALESCE(" + std::string(OPPONENTS_FUNCTION) + "(" + r + ".context," + c + ".player)>=0," + pass + ")";
}

std::string later_reveal_sql(std::string_view column, std::string_view research, bool native) {
    // The column name is spliced into a quoted literal and also selects the JSON members, so just
    // these two names are accepted.
    if (column != "holding" && column != "draws") throw core::ValueError("Unknown later reveal column");
    const std::string r = alias(research);
    // An unfinished fragment: each use appends a member name and then `') END)` to close the path,
    // the call and the CASE. For invalid JSON the CASE has no branch and gives NULL, so the
    // comparison with 'known' is not true and the ELSE label follows.
    const std::string reveal = "(CASE WHEN json_valid(" + r + ".context) THEN json_extract(" + r +
                               ".context,'$.later_reveal.";
    const std::string read = column == "holding" ? reveal + "holding') END)"
                                                 : reveal + "own_draws') END)||' draw events \u00b7 '||" + reveal +
                                                       "positive_draws') END)||' exchanges'";
    const std::string sql = "(CASE WHEN " + reveal + "state') END)='known' THEN " + read +
                            " ELSE 'no later complete reveal' END)";
    if (!native) return sql;
    // NULL from the function means either that it cannot tell or that the label itself is NULL.
    // Running the SQL form settles both, since it returns NULL again in the second case.
    return "COALESCE(" + std::string(REVEAL_FUNCTION) + "(" + r + ".context,'" + std::string(column) + "')," + sql +
           ")";
}

// This does not test that the list is well formed, so it must stand behind such a test, as in
// `dimension_sql`, where an earlier WHEN has already dealt with unknown presence.
std::string listed_sql(std::string_view player, std::string_view research, bool native) {
    const std::string p = player_expression(player), r = alias(research), pass = listed_pass(p, r);
    if (!native) return pass;
    return "COALESCE(" + std::string(LISTED_FUNCTION) + "(" + r + ".context," + p + ")," + pass + ")";
}

void register_context_functions(core::Connection& db) {
    // The function tested for is the one created last below. Its presence therefore shows that the
    // others were created too, and a registration broken off midway is started again. Keep it last
    // when adding functions.
    if (db.has_function(LISTED_FUNCTION, 2)) return;  // installed on this connection already
    db.create_function(OPPONENTS_FUNCTION, 2, [](const std::vector<core::SqlValue>& args) -> core::SqlValue {
        const auto count = live_opponents(args[0], args[1]);
        return count ? core::SqlValue(*count) : core::SqlValue(nullptr);
    });
    // The wording must equal the labels built in `dimension_sql`, since a stored bucket is
    // compared with them as text: 1 gives `1 opponent`, while 0 and 2 give `0 opponents` and `2
    // opponents`.
    db.create_function(LABEL_FUNCTION, 2, [](const std::vector<core::SqlValue>& args) -> core::SqlValue {
        const auto count = live_opponents(args[0], args[1]);
        if (!count) return nullptr;
        if (*count < 0) return std::string("unknown opponent count");
        return std::to_string(*count) + (*count == 1 ? " opponent" : " opponents");
    });
    // A column argument that is not text gives NULL, as does a label that cannot be settled; both
    // fall through to the SQL beside the call.
    db.create_function(REVEAL_FUNCTION, 2, [](const std::vector<core::SqlValue>& args) -> core::SqlValue {
        const auto* column = std::get_if<std::string>(&args[1]);
        const auto label = column ? later_reveal(args[0], *column) : std::nullopt;
        return label ? core::SqlValue(*label) : core::SqlValue(nullptr);
    });
    db.create_function(LISTED_FUNCTION, 2, [](const std::vector<core::SqlValue>& args) -> core::SqlValue {
        // No actor is at hand here, so NULL is passed; it affects only the type test, not which
        // names are collected.
        const auto listed = listed_opponents(args[0], nullptr);
        if (!listed || !listed->formed) return nullptr;
        // A NULL player equals no listed name, so the answer is a firm 0, just as EXISTS would
        // find nothing. A player of another type gives NULL and is compared by SQLite.
        if (std::holds_alternative<std::nullptr_t>(args[1])) return int64_t{0};
        const auto* player = std::get_if<std::string>(&args[1]);
        if (!player) return nullptr;
        return int64_t{std::find(listed->players.begin(), listed->players.end(), *player) != listed->players.end()};
    });
}

// Tells whether a dimension's bucket rests on usable evidence, apart from which bucket it is. For
// the stored columns the answer is the constant 1, so this function finds no gap in them; an
// unknown id throws.
std::string dimension_known_sql(std::string_view dimension, std::string_view research, std::string_view decision,
                                std::string_view hand, const std::optional<json>&) {
    const std::string r = alias(research), c = alias(decision), h = alias(hand);
    if (dimension == holding_composition::CAUSAL_DIMENSION) {
        std::string out = "(";
        out += holding_composition::state_sql(r + ".context", h + ".family", h + ".variant", h + ".ruleset_id");
        return out + ")='known'";
    }
    if (dimension == "opponent_count") return std::string("(") + presence_known_sql(r, c) + ")";
    if (dimension == "aggressor_position") {
        // A draw or an unopened decision has no aggressor to identify, so it is known without
        // opponent evidence. The order matters: `facing_bet<=0` is NULL for a NULL bet, so that
        // row passes the first WHEN and is caught by the second as not known. A draw is known even
        // with a NULL bet.
        return "(CASE WHEN " + c + ".kind='draw' OR " + c + ".facing_bet<=0 THEN 1 WHEN " + c +
               ".facing_bet IS NULL THEN 0 ELSE " + presence_known_sql(r, c) + " END)";
    }
    if (!decision_context::is_causal_dimension(dimension)) throw core::ValueError("Unknown decision-context dimension");
    return "1";
}

// The CASE makes sure the name search runs only over a list already found well formed; a plain AND
// would not fix that order. Unknown evidence reads as 0, not as NULL, so a caller that negates
// this has to test for known evidence separately, as `opponent` does.
std::string live_opponent_sql(std::string_view player, std::string_view research, std::string_view decision) {
    return std::string("(CASE WHEN ") + presence_known_sql(research, decision) + " THEN " +
           listed_pass(player_expression(player), alias(research)) + " ELSE 0 END)";
}

std::string dimension_sql(std::string_view dimension, const Aliases& aliases, bool available,
                          const std::optional<json>& pin) {
    const std::string c = alias(aliases.decision), r = alias(aliases.research), m = alias(aliases.header),
                      last = alias(aliases.aggressor), h = alias(aliases.hand);
    // A stored column is returned as it is, whatever `available` says, so a caller has to rule out
    // a missing projection before using it. The other dimensions handle that case themselves.
    if (std::find(STORED.begin(), STORED.end(), dimension) != STORED.end()) return r + "." + std::string(dimension);
    if (dimension == holding_composition::CAUSAL_DIMENSION) {
        if (!pin) throw core::ValueError("The composition dimension needs its classifier pin");
        // Called for its checks; the SQL does not use the returned pin.
        holding_composition::normalize_pin(*pin);
        return holding_composition::dimension_sql(r + ".context", h + ".family", h + ".variant", h + ".ruleset_id",
                                                  available);
    }
    const bool opponents = dimension == "opponent_count";
    if (!opponents && dimension != "aggressor_position") throw core::ValueError("Unknown decision-context dimension");
    if (!available) return UNAVAILABLE;
    // `IS NOT` also holds for the NULL state of a header that the LEFT JOIN did not find, where
    // `<>` would give NULL and let the row slip to a later branch.
    const std::string missing = "WHEN " + m + ".state IS NOT 'known' OR " + r + ".hand_row_id IS NULL THEN " +
                                UNAVAILABLE + " ",
                      known = presence_known_sql(r, c, aliases.native);
    if (opponents) {
        // The label is passed in as the `known` expression, so it reads the COUNT(*) of the very
        // pass that checked the list, and the JSON is walked once.
        std::string label = presence_pass(r, c, "COUNT(*)||CASE WHEN COUNT(*)=1 THEN ' opponent' ELSE ' opponents' END",
                                          "'unknown opponent count'");
        if (aliases.native) label = "COALESCE(" + std::string(LABEL_FUNCTION) + "(" + r + ".context," + c + ".player)," + label + ")";
        return "(CASE " + missing + "ELSE " + label + " END)";
    }
    const std::string position = last + ".position";
    // The branches go from cases that need no evidence to those that do. `listed_sql` may only be
    // reached once presence is known, and the position is read only after the aggressor proves to
    // be another live player who has not folded. Empty, NULL and 'UNKNOWN' positions share one
    // label.
    return "(CASE " + missing + "WHEN " + c + ".kind='draw' OR " + c +
           ".facing_bet<=0 THEN 'not facing a bet or raise' WHEN " + c +
           ".facing_bet IS NULL THEN 'unknown facing context' WHEN NOT (" + known + ") THEN " + UNAVAILABLE +
           " WHEN " + last + ".event_index IS NULL OR " + last + ".player=" + c + ".player OR NOT " +
           listed_sql(last + ".player", r, aliases.native) + " OR " + aggressor_folded(last, c) +
           " THEN 'no qualifying aggressor' WHEN " + position + " IS NULL OR " + position + "='' OR " + position +
           "='UNKNOWN' THEN 'unknown position' ELSE " + position + " END)";
}

// Gives the predicate that `event` is a possible anchor of `actor` for one certified base. With
// `first`, the kinds that could match several times in a round also refuse an event that has an
// eligible earlier one; `anchor_index` leaves it off where it takes the minimum itself.
std::string anchor_candidate(const json& anchor, std::string_view actor, std::string_view event, bool first) {
    const std::string base = text_of(member(anchor, "base_id"));
    const auto kind = decision_context::certified_kind(member(anchor, "base_id"), member(anchor, "base_version"));
    if (!kind) throw core::AnalyticsError("Choose a supported pinned participant opportunity anchor");
    const std::string a = alias(actor), e = alias(event);
    if (*kind == "blind_opening") return blind_statistics::opportunity_anchor(base, a, e);
    if (*kind == "recorded_raise") return recorded_three_bet::opportunity_anchor(base, a, e, first);
    if (*kind == "legacy_opening") return legacy_opening_anchors::candidate_sql(base, a, e);
    if (*kind == "opening_extension") return opening_statistics::opportunity_anchor(base, a, e);
    // The id's prefix chooses which column numbers the rounds: ids starting with `hybrid_` count
    // by `betting_round`, the rest by `phase`.
    const std::string clock = base.starts_with("hybrid_") ? "betting_round" : "phase";
    if (*kind == "core_opening") {
        return same(a, e) + " AND " + e + ".event_index=" + core_opening_anchors::index_sql(base, a);
    }
    if (*kind == "raise") {
        // Each term is written as the read index decision_raise_anchors
        // states it, so that its narrow entries answer the anchor.
        return same(a, e) + " AND " + e + "." + clock + "=0 AND " + e + ".kind IN ('fold','call','raise') AND " + e +
               ".facing_bet>0 AND " + e + ".prior_aggressor=1";
    }
    if (*kind == "rfi") {
        std::string out = same(a, e) + " AND " + e + "." + clock + "=0 AND " + e + ".kind IN " + decision_rules::ACTIONS;
        // The earlier decision must meet the same kinds as the candidate itself. If the two lists
        // differed, an event could be ruled out by one that is no candidate.
        if (first) out += " AND " + no_earlier(e, clock, eligible("earlier", decision_rules::ACTIONS, false));
        return out;
    }
    // Continuation: the round is the number after the id's last "_", a
    // certified id, so the digit is written into the text.
    const std::string round = base.substr(base.rfind('_') + 1);
    // These ids accept only an answer to a live bet, so `facing_bet` must be positive and the
    // kinds are fold, call and raise. For an id ending in `_1` the clock column must then equal 1.
    const bool facing = base.starts_with("fold_to_cbet");
    const char* kinds = facing ? "('fold','call','raise')" : decision_rules::ACTIONS;
    std::string out = same(a, e) + " AND " + e + "." + clock + "=" + round + " AND " + eligible(e, kinds, facing);
    if (first) out += " AND " + no_earlier(e, clock, eligible("earlier", kinds, facing));
    return out;
}

// Returns an SQL expression for the event index of the one decision the context is read at,
// correlated to the `actor` row. It gives NULL when no event qualifies; the join on `ctx` then
// finds nothing and `condition` rejects the row.
std::string anchor_index(const json& definition, std::string_view actor) {
    const std::string a = alias(actor);
    // A decision statistic's row is itself the event, so there is nothing to search for and no
    // anchor to validate.
    if (member(definition, "source") == "decision") return a + ".event_index";
    // The pin's base is checked here too: SQL is only ever built for an anchor
    // whose built-in base still hashes to the pinned definition.
    const json validated = decision_context::validate_definition(definition);
    const json& anchor = member(validated, "anchor");
    if (!anchor.is_object()) throw core::AnalyticsError("Participant context requires a certified opportunity anchor");
    const auto kind = decision_context::certified_kind(member(anchor, "base_id"), member(anchor, "base_version"));
    if (!kind) throw core::AnalyticsError("Choose a supported pinned participant opportunity anchor");
    const std::string base = text_of(member(anchor, "base_id"));
    const json& contract = member(anchor, "contract_version");
    // The contract version is judged before the kind: for versions 2 and 3 the index comes from
    // their own modules, whatever the generic branches below would build.
    if (contract == 3) return legacy_opening_anchors::index_sql(base, a);
    if (contract == 2) return core_opening_anchors::index_sql(base, a);
    // A player-hand with several candidates of these kinds has no anchor
    // rather than a guessed one.
    if (*kind == "raise" || *kind == "opening_extension" || *kind == "blind_opening") {
        // The CASE has no ELSE, so zero or several candidates give NULL. With candidates at events
        // 4 and 9 the result is NULL, not 4.
        return "(SELECT CASE WHEN COUNT(*)=1 THEN MAX(anchor_event.event_index) END FROM decision_facts anchor_event "
               "WHERE " + anchor_candidate(anchor, a, "anchor_event", true) + ")";
    }
    // MIN already picks the earliest candidate, so the costly NOT EXISTS of `first` is left out.
    return "(SELECT MIN(anchor_event.event_index) FROM decision_facts anchor_event WHERE " +
           anchor_candidate(anchor, a, "anchor_event", false) + ")";
}

// Two conditions: the format this code was built against is the one the contexts expect, and the
// database holds its tables. If either fails, `condition` lets no row qualify.
bool available(core::Connection& db) {
    return stat_research_projection::FORMAT_VERSION == decision_context::PROJECTION_VERSION &&
           stat_research_projection::schema_ready(db);
}

// The result starts with JOIN, so it must follow a FROM item, and it expects the outer row under
// the alias `s`. The evidence is attached by LEFT JOINs, so a gap shows as NULL columns that later
// tests can name instead of the row vanishing. A research header counts only with the hand's
// present digest and the expected format, so a stale one reads as missing.
std::string joins(const json& definition, const std::optional<std::string>& event_index) {
    const json& context = context_of(definition);
    const std::string index = event_index ? *event_index : anchor_index(definition, "s");
    std::string out =
        " JOIN hands context_hand ON context_hand.id=s.hand_row_id"
        " LEFT JOIN decision_facts ctx ON ctx.hand_row_id=s.hand_row_id AND ctx.player=s.player AND ctx.event_index=" +
        index +
        " LEFT JOIN stat_research_hands m ON m.hand_row_id=context_hand.id AND m.source_digest=context_hand.digest AND "
        "m.format_version=" +
        std::to_string(decision_context::PROJECTION_VERSION) +
        " LEFT JOIN stat_research_decisions r ON m.state='known' AND r.hand_row_id=m.hand_row_id AND r.player=ctx.player "
        "AND r.event_index=ctx.event_index";
    // The extra join for the last aggressor is added only when something reads it: an
    // aggressor-based opponent condition or an `aggressor_position` constraint. SQL that names
    // `context_last` for a new reason must extend this test too.
    bool aggressor = member(member(context, "opponent"), "basis") == "aggressor";
    const json& constraints = member(context, "constraints");
    if (constraints.is_array()) {
        for (const json& item : constraints) aggressor = aggressor || member(item, "dimension") == "aggressor_position";
    }
    if (aggressor) {
        // Picks the latest bet or raise with a positive amount, before the decision and in the
        // same round. With a bet at event 3, a raise at 5 and the decision at 7, it is event 5.
        // Bets of an earlier round are left out, so without one in this round the columns are
        // NULL.
        out += " LEFT JOIN decision_facts context_last ON context_last.hand_row_id=ctx.hand_row_id AND "
               "context_last.event_index=(SELECT MAX(last_bet.event_index) FROM decision_facts last_bet WHERE "
               "last_bet.hand_row_id=ctx.hand_row_id AND last_bet.event_index<ctx.event_index AND " +
               round_of("last_bet") + "=" + round_of("ctx") +
               " AND last_bet.kind IN ('bet','raise') AND last_bet.amount>0)";
    }
    const json& literals = member(context, "numeric_constraints");
    if (literals.is_array() && stack_depth_projection::uses(literals)) {
        out += " ";
        out += stack_depth_projection::joins("context_hand", "ctx");
    }
    const json& contract = member(member(context, "anchor"), "contract_version");
    if (contract == 2) out += core_opening_anchors::joins("context_hand", "ctx");
    if (contract == 3) out += legacy_opening_anchors::joins("context_hand", "ctx");
    return out;
}

// Returns two SQL tests: whether the evidence suffices to judge the opponent condition, and
// whether it is met. Keeping them apart lets a row of unknown evidence be told from a known miss.
// Without an opponent condition both are simply 1.
std::pair<std::string, std::string> opponent(const json& selected) {
    const json& chosen = member(selected, "opponent");
    if (chosen.is_null()) return {"1", "1"};
    const json& basis = member(chosen, "basis");
    const json& pick = member(chosen, "selection");
    if ((basis != "live" && basis != "aggressor") || (pick != "hero" && pick != "other")) {
        throw core::AnalyticsError("Opponent context needs an explicit aggressor/live basis and hero/other selection");
    }
    const bool hero = pick == "hero";
    if (basis == "live") {
        const std::string known = presence_known_sql(), count = "json_array_length(r.context," + std::string(LIST) + ")";
        // A known empty list is settled without a hero, since nobody can be the opponent: known is
        // 1 and match is 0. With opponents present, the hero's name is needed before `hero` or
        // `other` can be judged. The match repeats the known test because NOT over an unknown list
        // would otherwise turn 0 into 1.
        return {"(CASE WHEN " + known + " THEN (" + count + "=0 OR " + hero_known() + ") ELSE 0 END)",
                "(CASE WHEN " + known + " THEN (" + count + ">0 AND " + hero_known() + " AND " +
                    (hero ? "" : "NOT ") + live_opponent_sql("context_hand.hero") + ") ELSE 0 END)"};
    }
    const std::string qualifying = qualifying_aggressor("ctx", "r", "context_last");
    // When there is no qualifying aggressor the question is settled as a miss, so the hero's name
    // is needed only when there is one. This relies on `qualifying_aggressor` giving 0 and not
    // NULL.
    return {std::string("(") + dimension_known_sql("aggressor_position") + " AND (NOT " + qualifying + " OR " + hero_known() + "))",
            "(" + qualifying + " AND " + hero_known() + " AND context_last.player" + (hero ? "=" : "<>") +
                "context_hand.hero)"};
}

std::string selection(const json& selected, const json& definition) {
    const json& chosen = member(selected, "selection");
    std::string out;
    // Joins the clauses with AND as they arrive; their values are checked integers or fixed texts,
    // so nothing has to be bound.
    const auto add = [&](const std::string& clause) { out += (out.empty() ? "" : " AND ") + clause; };
    const char* refused = "Anchor selection requires recorded round/decision/facing restrictions";
    if (!chosen.is_null() && !chosen.is_object()) throw core::AnalyticsError(refused);
    if (const json& round = member(chosen, "round"); !round.is_null()) {
        // Only rounds 0 to 3 are accepted. The integer test comes first, so that get is not tried
        // on a text or a fraction.
        if (!round.is_number_integer() || round.get<int64_t>() < 0 || round.get<int64_t>() > 3) {
            throw core::AnalyticsError(refused);
        }
        const auto families = statistic_predicates::definition_families(definition);
        // A definition purely of the `draw` family counts rounds by `phase`, one purely of
        // `draw_community` by `betting_round`. For a mix or another family the column is chosen
        // row by row, `phase` first.
        const std::string column = families == std::vector<std::string>{"draw"}             ? "ctx.phase"
                                   : families == std::vector<std::string>{"draw_community"} ? "ctx.betting_round"
                                                                                            : round_of("ctx");
        add(column + "=" + std::to_string(round.get<int64_t>()));
    }
    if (const json& decision = member(chosen, "decision"); !decision.is_null()) {
        if (decision != "betting" && decision != "draw") throw core::AnalyticsError(refused);
        add(decision == "draw" ? "ctx.kind='draw'" : "ctx.kind<>'draw'");
    }
    if (const json& facing = member(chosen, "facing"); !facing.is_null()) {
        if (facing != "facing" && facing != "unopened") throw core::AnalyticsError(refused);
        // A draw meets neither choice, and neither does a NULL `facing_bet`: `unopened` needs a
        // recorded 0.
        add(std::string("(ctx.kind<>'draw' AND ctx.facing_bet") + (facing == "facing" ? ">0)" : "=0)"));
    }
    return out.empty() ? "1" : out;
}

namespace {

// Null and scalar members count as empty, so an absent part of the record and an empty one are
// treated alike.
bool non_empty(const json& value) { return (value.is_array() || value.is_object()) && !value.empty(); }

// The root classifier: the record's pin, else its group's.
json root_pin(const json& selected) {
    const json& own = member(selected, "holding_classifier");
    if (!own.is_null()) return own;
    return member(member(selected, "holding_group"), "holding_classifier");
}

// Literals, and an anchor read through the opening proofs, run only over
// current derived tables.
void assert_root_storage(core::Connection& db, const json& selected) {
    // Each check runs only if the record uses that storage, so a plain context does not depend on
    // tables it does not read.
    if (non_empty(member(selected, "numeric_constraints"))) numeric_sizing::assert_numeric_storage(db);
    const json& contract = member(member(selected, "anchor"), "contract_version");
    if (contract == 2) core_opening_anchors::assert_storage(db);
    if (contract == 3) legacy_opening_anchors::assert_storage(db);
}

// Whether `bucket` is a label the dimension also gives without well-formed
// presence evidence. Any other label is reached only once the evidence is
// known, so its match proves the known test and that second pass over the
// JSON is left out.
bool unknown_label(const std::string& dimension, const std::string& bucket) {
    // This label is also given when the header or research row is missing, for either dimension.
    // For `opponent_count`, a bucket of `2 opponents` proves the evidence known, while `unknown
    // opponent count` does not.
    if (bucket == "projection unavailable") return true;
    return bucket == (dimension == "opponent_count" ? "unknown opponent count" : "unknown facing context");
}

std::string composition_column(const json& pin) {
    return dimension_sql("holding_composition_v1", {}, true, pin);
}

}  // namespace

// Returns one boolean SQL expression over the row `s`. It appends its bound values to `args`, so
// the caller must place the text after everything whose values are already there. `args` is
// touched only at the end, so an exception on the way leaves it as it was.
std::string condition(core::Connection& db, const json& definition, std::vector<core::SqlValue>& args,
                      std::string_view source, const std::optional<std::string>& event_index) {
    // Without a context there is nothing to restrict, so each row passes. This differs from the
    // `0` below, where a context exists but cannot be judged and no row passes.
    if (!decision_contexts::has_context(definition)) return "1=1";
    const json selected = decision_context::validate_definition(definition);
    if (source != "s") throw core::ValueError("Decision context requires the normalized source alias");
    assert_root_storage(db, selected);
    if (!available(db)) return "0";
    const json pin = root_pin(selected);
    if (!pin.is_null()) holding_composition::register_functions(db);

    // Values are bound by position, so they must be collected in the order their placeholders
    // appear in the joined clauses. A clause that binds values has to be pushed in step with them;
    // moving one without the other would shift the later values.
    std::vector<core::SqlValue> values;
    std::vector<std::string> clauses;
    for (const json& item : member(selected, "constraints")) {
        const std::string dimension = item["dimension"].get<std::string>();
        const std::optional<json> dimension_pin = pin.is_null() ? std::nullopt : std::optional<json>(pin);
        const std::string bucket = item["bucket"].get<std::string>();
        // The bucket is bound and not spliced. For `opponent_count` with bucket `2 opponents`, the
        // computed label of the row must equal that text exactly.
        clauses.push_back("(" + dimension_sql(dimension, {}, true, dimension_pin) + ")=?");
        values.emplace_back(bucket);
        if (dimension == "holding_composition_v1" ||
            ((dimension == "aggressor_position" || dimension == "opponent_count") && unknown_label(dimension, bucket))) {
            clauses.push_back("(" + dimension_known_sql(dimension) + ")");
        }
    }
    if (!member(selected, "holding_classifier").is_null()) {
        clauses.push_back("(" + holding_composition::scope_sql(selected["holding_classifier"]) + ")");
    }
    if (const json& group = member(selected, "holding_group"); !group.is_null()) {
        // The group appends its own values during this call, so its clause is pushed at once,
        // before another part can bind more.
        clauses.push_back(holding_groups::match_sql(group, values, composition_column(pin)));
        clauses.push_back(holding_groups::known_sql(group, "r.context", "context_hand.family", "context_hand.variant",
                                                    "context_hand.ruleset_id"));
    }
    if (const json& expression = member(selected, "holding_predicate"); !expression.is_null()) {
        holding_predicate_context::register_function(db);
        // Scope and state are built in separate statements because both append to `values`. Within
        // a single expression the order of the two calls could differ from the order of their
        // text.
        clauses.push_back("(" + holding_predicate_context::scope_sql(expression, values) + ")");
        clauses.push_back("(" + holding_predicate_context::state_sql(expression, values) + ")='match'");
    }
    const json& literals = member(selected, "numeric_constraints");
    if (non_empty(literals)) {
        // `joins` makes the same test before adding the depth tables, so the literals name the
        // alias `depth` only when the record needs them.
        const bool depth = stack_depth_projection::uses(literals);
        clauses.push_back("(" +
                          numeric_sizing::numeric_match_sql(literals, values, "ctx",
                                                            depth ? std::optional<std::string_view>("depth")
                                                                  : std::nullopt) +
                          ")");
    }
    if (const json& depth = member(selected, "depth_conditions"); non_empty(depth)) {
        // Rows with missing or queued depth evidence are not opportunities;
        // the coverage withholds the value for them. Naming the research
        // rows keeps the witness after their joins and the cheaper clauses,
        // so it is built only for anchors still in question.
        clauses.push_back("CASE WHEN m.state='known' AND r.event_index IS NOT NULL THEN json_extract(" +
                          root_depth_context::witness_sql(db, depth, values) + ",'$.state')='match' ELSE 0 END");
    }
    const auto [opponent_known, opponent_match] = opponent(selected);
    // These three tests turn the gaps of the LEFT JOINs into a plain miss: no anchor event, no
    // current known header, or no research row for that event.
    clauses.push_back("ctx.event_index IS NOT NULL");
    clauses.push_back("m.state='known'");
    clauses.push_back("r.event_index IS NOT NULL");
    clauses.push_back(opponent_known);
    clauses.push_back(opponent_match);
    clauses.push_back("(" + selection(selected, definition) + ")");
    const json& anchor = member(selected, "anchor");
    // For contracts 2 and 3, finding an event is not enough; the state of the anchor itself must
    // be known as well.
    if (member(anchor, "contract_version") == 2) clauses.push_back(core_opening_anchors::state_sql("ctx") + "='known'");
    if (member(anchor, "contract_version") == 3) {
        clauses.push_back(legacy_opening_anchors::state_sql(text_of(anchor["base_id"]), "context_hand", "s", "ctx") +
                          "='known'");
    }
    if (const json& line = member(selected, "prior_line"); non_empty(line)) {
        auto& lines = decision_contexts::context_lines();
        if (opponent_group_consumers::causal(line)) lines.causal_wager_generation(db);
        lines.assert_storage(db);
        // 1 is a proved match; a known miss, pending and unavailable do not
        // qualify.
        clauses.push_back("(" + lines.compile(line, values) + ")=1");
    }
    std::string where;
    for (const std::string& clause : clauses) where += (where.empty() ? "" : " AND ") + clause;
    // The one-row seed gives the text from `joins` something to attach to, while its conditions
    // refer to the outer `s`. EXISTS keeps the outer row count unchanged however many rows the
    // joins produce. `joins` returns no values to bind, so the placeholders all come from the
    // WHERE part.
    const std::string sql =
        "EXISTS (SELECT 1 FROM (SELECT 1) context_seed" + joins(definition, event_index) + " WHERE " + where + ")";
    args.insert(args.end(), values.begin(), values.end());
    return sql;
}

// Describes what a result under this context depends on: the record's versions, its anchor, its
// holding parts, its line and the generation of the research data. Two results are comparable only
// if these agree. A definition without a context gives nullopt.
std::optional<json> fingerprint(core::Connection& db, const json& definition) {
    if (!decision_contexts::has_context(definition)) return std::nullopt;
    const json selected = decision_context::validate_definition(definition);
    const json& line = member(selected, "prior_line");
    const json& anchor = member(selected, "anchor");
    const json& contract = member(anchor, "contract_version");
    if (non_empty(line) || contract == 2 || contract == 3) {
        if (non_empty(line)) {
            decision_contexts::context_lines().assert_storage(db);
        } else {
            // Passes a record holding just the anchor, so only the anchor's storage is checked
            // here; the literals get their own check below in either case.
            assert_root_storage(db, json{{"anchor", anchor}});
        }
    }
    if (non_empty(member(selected, "numeric_constraints"))) numeric_sizing::assert_numeric_storage(db);
    const int64_t schema = selected["schema_version"].get<int64_t>();
    json out = {{"schema_version", schema},
                {"projection_version", decision_context::PROJECTION_VERSION},
                {"anchor_contract", anchor.is_object() ? anchor : json(nullptr)}};
    if (schema == 14) out.update(root_depth_context::receipt(db, definition));
    if (!member(selected, "holding_predicate").is_null()) out["holding_predicate"] = selected["holding_predicate"];
    if (!member(selected, "holding_classifier").is_null()) out["holding_classifier"] = selected["holding_classifier"];
    if (!member(selected, "holding_group").is_null()) out["holding_group"] = selected["holding_group"];
    // From schema 7 on the line enters by its hash, which changes with its content, next to its
    // own classifier. That classifier is kept apart from the root's `holding_classifier`.
    if (non_empty(line) && schema >= 7) {
        out["prior_line_hash"] = hud_manifest::canonical_hash(line);
        out["prior_holding_classifier"] = member(line, "holding_classifier");
    }
    if (non_empty(line) && opponent_group_consumers::causal(line)) {
        out["causal_wager_generation"] = decision_contexts::context_lines().causal_wager_generation(db);
    }
    // The field is present even when the projection cannot be read, so the record keeps its shape
    // and says so in words.
    out["generation"] = available(db) ? stat_research_projection::generation(db) : std::string("unavailable");
    return out;
}

namespace {

// Clears the total and the value of each group but leaves the other fields, so a reader still sees
// the groups and why the value is missing from the coverage packet. Without the groups a partial
// figure would still show.
void withhold(json& result) {
    result["value"] = nullptr;
    if (auto groups = result.find("groups"); groups != result.end() && groups->is_array()) {
        for (json& group : *groups)
            if (group.is_object()) group["value"] = nullptr;
    }
}

// Adapts the free functions above to the interface that the statistics code calls. It holds no
// state, so one instance can serve all connections; the work of its own is choosing between the
// two coverage routes.
class Contexts final : public decision_contexts::DecisionContexts {
public:
    json normalize(const json& value) override { return decision_context::normalize(value); }
    json validate_definition(const json& definition) override {
        return decision_context::validate_definition(definition);
    }
    std::string condition(core::Connection& db, const json& definition, std::vector<core::SqlValue>& args,
                          std::string_view source, const std::optional<std::string>& event_index) override {
        return decision_context_sql::condition(db, definition, args, source, event_index);
    }
    std::string anchor_index(const json& definition, std::string_view actor) override {
        return decision_context_sql::anchor_index(definition, actor);
    }
    bool available(core::Connection& db) override { return decision_context_sql::available(db); }
    std::optional<json> fingerprint(core::Connection& db, const json& definition) override {
        return decision_context_sql::fingerprint(db, definition);
    }
    void coverage(analytics::Analytics& engine, json& result, const json& definition, const json& filters,
                  const decision_contexts::CoverageOptions& options) override {
        const json selected = decision_context::validate_definition(definition);
        if (opponent_group_consumers::causal(definition)) {
            result["causal_wager_generation"] = decision_contexts::context_lines().causal_wager_generation(engine.db());
        }
        // Older contexts whose only uncertain part is their line keep the
        // prior-line coverage; every other context is composed.
        const json& schema = selected["schema_version"];
        const json& contract = member(member(selected, "anchor"), "contract_version");
        // Contracts 2 and 3 are excluded because their anchor can be uncertain too, and the
        // prior-line coverage would account for the line alone.
        const bool line_only = (schema == 4 || schema == 5) && non_empty(member(selected, "prior_line")) &&
                               contract != 2 && contract != 3;
        json packet = line_only
                          ? decision_contexts::context_lines().definition_coverage(engine, definition, filters, options)
                          : context_coverage::definition_coverage(engine, definition, filters, options);
        // Any state other than `ready` clears the values, so a figure is not shown while part of
        // its evidence is open. The packet is attached either way, after the test has read it.
        if (packet["state"] != "ready") withhold(result);
        result["coverage"] = std::move(packet);
    }
    std::vector<std::pair<decision_contexts::Account, json>> account_coverage(
        analytics::Analytics& engine, const json& definition, const json& filters,
        const std::vector<decision_contexts::Account>& accounts,
        const decision_contexts::CoverageOptions& options) override {
        const json selected = decision_context::validate_definition(definition);
        const json& schema = selected["schema_version"];
        const json& contract = member(member(selected, "anchor"), "contract_version");
        // Per-account coverage takes the line route for a context with a prior line below schema
        // 10 and without anchor contract 2 or 3. A schema 9 line goes there, a schema 10 one to
        // the composed route.
        const bool line_route = non_empty(member(selected, "prior_line")) && schema.get<int64_t>() < 10 &&
                                contract != 2 && contract != 3;
        if (!line_route) return context_coverage::account_coverage(engine, definition, filters, accounts, options);
        return decision_contexts::context_lines().account_coverage(engine, definition, filters, accounts, options);
    }
};

}  // namespace

void install() {
    // Static because only its address is handed over, so the object has to outlive the call. Run
    // this before contexts are used through the interface.
    static Contexts contexts;
    decision_contexts::install_decision_contexts(&contexts);
}

}  // namespace qm::decision_context_sql
