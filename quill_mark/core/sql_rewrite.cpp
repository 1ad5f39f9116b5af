/*
 * Scans SQL text from left to right: skipped_end steps over literals, quoted names and comments,
 * token_char finds word borders, and rewrite copies or replaces what lies between. replace_marker
 * and rebind_aliases are single calls of rewrite with their own rules. closing_end and
 * top_level_words use the same skipping to count parentheses, whereas words also reads quoted
 * text. Positions are byte offsets into the given view.
 */
#include "quill_mark/core/sql_rewrite.hpp"

#include "quill_mark/core/errors.hpp"

namespace qm::sql_rewrite {

namespace {

// Bytes from 0x80 up count as token characters, so a UTF-8 letter of several bytes is never split.
// The cast matters where char is signed.
bool token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           static_cast<unsigned char>(c) >= 0x80;
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The end of the quoted run that opens at `i` (the closing quote included;
// a doubled closing quote is an escaped one).
std::size_t quoted_end(std::string_view sql, std::size_t i, char close) {
    // For 'it''s' opening at 0, the quotes at 3 and 4 are passed as a pair and the result is 7. A
    // "]" has no doubled form, and an unclosed run reaches to the end of the text.
    std::size_t j = i + 1;
    while (j < sql.size()) {
        if (sql[j] == close) {
            if (close != ']' && j + 1 < sql.size() && sql[j + 1] == close) {
                j += 2;
                continue;
            }
            return j + 1;
        }
        ++j;
    }
    return sql.size();
}

// The end of a literal, quoted identifier or comment opening at `i`, or `i`
// when none opens there.
std::size_t skipped_end(std::string_view sql, std::size_t i) {
    // `i` must lie inside the text. When something opens here the result is greater than `i`,
    // which is how callers tell the two cases apart.
    const char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') return quoted_end(sql, i, c);
    if (c == '[') return quoted_end(sql, i, ']');
    if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
        const std::size_t end = sql.find('\n', i);
        return end == std::string_view::npos ? sql.size() : end + 1;
    }
    if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
        const std::size_t end = sql.find("*/", i + 2);
        return end == std::string_view::npos ? sql.size() : end + 2;
    }
    return i;
}

// Whether the code before `i` ends with "." (white space between allowed).
bool after_dot(std::string_view out) {
    std::size_t j = out.size();
    while (j > 0 && space(out[j - 1])) --j;
    return j > 0 && out[j - 1] == '.';
}

bool marker_at(std::string_view sql, std::size_t i, std::string_view marker) {
    // An empty marker would match everywhere without moving the scan forward, so it never matches.
    if (marker.empty() || sql.substr(i, marker.size()) != marker) return false;
    // Borders are tested only where the marker itself ends in a token character: "stage" is not
    // found in "stages" or "my_stage", while "(x)" needs no border.
    if (token_char(marker.front()) && i > 0 && token_char(sql[i - 1])) return false;
    const std::size_t end = i + marker.size();
    if (token_char(marker.back()) && end < sql.size() && token_char(sql[end])) return false;
    return true;
}

}  // namespace

Rewritten rewrite(std::string_view sql, const std::vector<Rule>& rules) {
    Rewritten out;
    out.counts.assign(rules.size(), 0);
    out.sql.reserve(sql.size());
    std::size_t i = 0;
    while (i < sql.size()) {
        // Skipping comes before the marker test, so a marker that begins with a quote or comment
        // opener is not found; one that merely contains a literal is compared as raw text and can
        // match.
        const std::size_t skipped = skipped_end(sql, i);
        if (skipped != i) {
            out.sql.append(sql.substr(i, skipped - i));
            i = skipped;
            continue;
        }
        bool replaced = false;
        for (std::size_t r = 0; r < rules.size() && !replaced; ++r) {
            if (rules[r].kind != Rule::Kind::marker || !marker_at(sql, i, rules[r].from)) continue;
            out.sql += rules[r].to;
            i += rules[r].from.size();
            ++out.counts[r];
            replaced = true;
        }
        if (replaced) continue;
        if (!token_char(sql[i])) {
            out.sql += sql[i++];
            continue;
        }
        std::size_t end = i;
        while (end < sql.size() && token_char(sql[end])) ++end;
        const std::string_view token = sql.substr(i, end - i);
        // Looks at the text already written, not at the source. With the qualifier rule p to a,
        // "p.id = q.p" becomes "a.id = q.p".
        const bool qualified = after_dot(out.sql);
        const bool qualifies = end < sql.size() && sql[end] == '.';
        // The comparison is case-sensitive. A qualifier rule that lacks its "." is passed over and
        // later rules still get their turn.
        for (std::size_t r = 0; r < rules.size() && !replaced && !qualified; ++r) {
            const Rule& rule = rules[r];
            if (rule.kind == Rule::Kind::marker || token != rule.from) continue;
            if (rule.kind == Rule::Kind::qualifier && !qualifies) continue;
            out.sql += rule.to;
            ++out.counts[r];
            replaced = true;
        }
        if (!replaced) out.sql.append(token);
        i = end;
    }
    return out;
}

std::string replace_marker(std::string_view sql, std::string_view marker, std::string_view replacement,
                           std::size_t expected, const std::string& refusal) {
    Rewritten out = rewrite(sql, {{Rule::Kind::marker, std::string(marker), std::string(replacement)}});
    // Too few and too many matches are both refused; an `expected` of 0 demands that the marker be
    // absent.
    if (out.counts[0] != expected) throw core::AnalyticsError(refusal);
    return std::move(out.sql);
}

// `open` should be the position of the "(" itself. In "(a(b)')')" the quoted parenthesis is
// skipped and the result is 9.
std::size_t closing_end(std::string_view sql, std::size_t open) {
    std::size_t depth = 0;
    std::size_t i = open;
    while (i < sql.size()) {
        const std::size_t skipped = skipped_end(sql, i);
        if (skipped != i) {
            i = skipped;
            continue;
        }
        if (sql[i] == '(') ++depth;
        if (sql[i] == ')' && depth > 0 && --depth == 0) return i + 1;
        ++i;
    }
    return std::string_view::npos;
}

std::vector<Word> words(std::string_view text) {
    std::vector<Word> out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (!token_char(text[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && token_char(text[end])) ++end;
        std::string word(text.substr(i, end - i));
        for (char& c : word) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        out.push_back({std::move(word), end});
        i = end;
    }
    return out;
}

std::vector<Word> top_level_words(std::string_view text) {
    std::vector<Word> out;
    // words reports ends relative to the slice, so `from` is added back. In "a (b) c" the slices
    // are 0 to 2 and 5 to 7, giving a with end 1 and c with end 7.
    const auto keep = [&](std::size_t from, std::size_t to) {
        for (auto& word : words(text.substr(from, to - from))) out.push_back({std::move(word.text), word.end + from});
    };
    std::size_t depth = 0, i = 0, run = 0;
    while (i < text.size()) {
        const std::size_t skipped = skipped_end(text, i);
        if (skipped != i) {
            i = skipped;
            continue;
        }
        if (text[i] == '(') {
            if (depth++ == 0) keep(run, i);
        } else if (text[i] == ')' && depth > 0 && --depth == 0) {
            run = i + 1;
        }
        ++i;
    }
    // After a parenthesis that never closes, nothing more is kept.
    if (depth == 0) keep(run, text.size());
    return out;
}

// One pass handles both aliases: with actor "d" and event "e", "p.x = d.x" becomes "d.x = e.x",
// and the new d is not rebound.
std::string rebind_aliases(std::string_view sql, std::string_view actor, std::string_view event) {
    return rewrite(sql, {{Rule::Kind::qualifier, "p", std::string(actor)}, {Rule::Kind::qualifier, "d", std::string(event)}})
        .sql;
}

}  // namespace qm::sql_rewrite
