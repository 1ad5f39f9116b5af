#pragma once
// The one rewriter of SQL text that other code built: alias rebinding,
// stage renames and stage-head markers. It reads the text as SQL tokens, so
// nothing inside a '...' literal, a quoted identifier or a comment is ever
// touched, an identifier is replaced only as a whole token (letters, digits,
// "_" and "$"), and a name written right after "." (a column of another
// relation) is never taken for the relation itself.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qm::sql_rewrite {

struct Rule {
    enum class Kind {
        identifier,  // every whole token `from`
        qualifier,   // a whole token `from` directly followed by "."
        marker,      // the exact text `from` (its end tokens whole)
    };
    Kind kind = Kind::identifier;
    std::string from;
    std::string to;
};

struct Rewritten {
    std::string sql;
    std::vector<std::size_t> counts;  // replacements made, per rule
};

// Applies every rule in one left-to-right pass (a replacement is never
// rewritten again); at one position markers are tried first, then the rules
// in order.
Rewritten rewrite(std::string_view sql, const std::vector<Rule>& rules);

// `sql` with the marker replaced, when it occurs exactly `expected` times;
// otherwise AnalyticsError `refusal`.
std::string replace_marker(std::string_view sql, std::string_view marker, std::string_view replacement,
                           std::size_t expected, const std::string& refusal);

// The position just after the ")" that closes the "(" at `open`, read as
// SQL tokens; npos when it never closes.
std::size_t closing_end(std::string_view sql, std::size_t open);

// Every run of token characters in `text` (literals, quoted names and
// comments included), lower case (ASCII), with the position just after it:
// a reader that keeps whatever a word may name never misses a column,
// however it is quoted; a stray word only keeps more.
struct Word {
    std::string text;
    std::size_t end;
};
std::vector<Word> words(std::string_view text);

// The words of `words` that stand outside every parenthesis of `text`
// (a parenthesis inside a literal, quoted name or comment does not count).
std::vector<Word> top_level_words(std::string_view text);

// Every whole-token qualifier `p.` rebound to `actor.` and `d.` to `event.`
// at once (the participant and decision aliases of registered predicates).
std::string rebind_aliases(std::string_view sql, std::string_view actor, std::string_view event);

}  // namespace qm::sql_rewrite
