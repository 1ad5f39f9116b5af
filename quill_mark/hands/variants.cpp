/*
 * Holds the table of draw games and turns free-form game labels into its ids. A label is first
 * tried as an exact id; otherwise its date tail is cut, a per-thread cache is asked, and on a miss
 * tournament, buy-in, level, currency, stakes and betting words are peeled off before the rest is
 * looked up in the Archie forms or the alias table. Text that does not reduce to a known form
 * raises core::ValueError. The remaining functions give display names and JSON lists, joining the
 * table with the hybrid rules. Regular expressions and lookup tables are built on first use.
 */
#include "quill_mark/hands/variants.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/text.hpp"
#include "quill_mark/hands/hybrid_rules.hpp"

namespace qm::variants {

namespace {

constexpr std::string_view ARCHIE_66_RULES =
    "Three draws; high qualifies with a pair of sixes or better, including any two pair or stronger hand. "
    "A\u20135 low qualifies with five distinct ranks eight-or-lower; aces low, straights and flushes ignored. "
    "Payouts remain source facts.";
constexpr std::string_view ARCHIE_99_RULES =
    "Three draws; high qualifies with a pair of nines or better, including any two pair or stronger hand. "
    "A\u20135 low qualifies with five distinct ranks eight-or-lower; aces low, straights and flushes ignored. "
    "Payouts remain source facts.";

}  // namespace

// constinit makes the table ready before any dynamic initialisation, so other static initialisers
// may read it. The list has to agree with VariantTable::SIZE: surplus records do not compile,
// while missing ones would leave value-initialised entries behind. Designated initialisers must
// keep the member order of VariantRecord; deck and wild_cards are not set here and take its
// defaults. archie and archie_99 carry the same two limits but stay separate ids.
constinit const VariantTable VARIANTS{std::array<VariantRecord, VariantTable::SIZE>{{
    {.id = "five_card_draw", .name = "Five Card Draw", .short_name = "5CD", .cards = 5, .draws = 1,
     .ranking = Ranking::High, .split = false,
     .rules_description = "One draw; standard high poker; ace may be low in a five-high straight."},
    {.id = "deuce_single", .name = "2\u20137 Single Draw", .short_name = "2\u20137 SD", .cards = 5, .draws = 1,
     .ranking = Ranking::Deuce, .split = false,
     .rules_description =
         "One draw; lowest hand wins. Aces high; straights and flushes count. Best: 7-5-4-3-2 unsuited."},
    {.id = "deuce_triple", .name = "2\u20137 Triple Draw", .short_name = "2\u20137 TD", .cards = 5, .draws = 3,
     .ranking = Ranking::Deuce, .split = false,
     .rules_description = "Three draws; lowest hand wins. Aces high; straights and flushes count."},
    {.id = "ace_single", .name = "A\u20135 Single Draw", .short_name = "A\u20135 SD", .cards = 5, .draws = 1,
     .ranking = Ranking::AceFive, .split = false,
     .rules_description = "One draw; ace-to-five low; aces low, straights and flushes ignored; no joker."},
    {.id = "ace_triple", .name = "A\u20135 Triple Draw", .short_name = "A\u20135 TD", .cards = 5, .draws = 3,
     .ranking = Ranking::AceFive, .split = false,
     .rules_description = "Three draws; ace-to-five low; aces low, straights and flushes ignored; no joker."},
    {.id = "badugi", .name = "Badugi", .short_name = "Badugi", .cards = 4, .draws = 3, .ranking = Ranking::Badugi,
     .split = false,
     .rules_description =
         "Three draws; best distinct-rank, distinct-suit subset up to four cards; aces low. More cards beat fewer."},
    {.id = "badugi_single", .name = "Single Draw Badugi", .short_name = "Badugi SD", .cards = 4, .draws = 1,
     .ranking = Ranking::Badugi, .split = false,
     .rules_description = "One draw; standard ace-low Badugi ranking."},
    {.id = "badeucey", .name = "Badeucey", .short_name = "Badeucey", .cards = 5, .draws = 3,
     .ranking = Ranking::Badeucey, .split = true,
     .rules_description = "Three draws; split between five-card 2\u20137 low and best four-card Badugi subset, "
                          "with aces HIGH in both halves."},
    {.id = "badacey", .name = "Badacey", .short_name = "Badacey", .cards = 5, .draws = 3,
     .ranking = Ranking::Badacey, .split = true,
     .rules_description = "Three draws; split between five-card A\u20135 low and best four-card ace-low Badugi "
                          "subset; no qualifier."},
    {.id = "archie", .name = "Archie", .short_name = "Archie", .cards = 5, .draws = 3, .ranking = Ranking::Archie,
     .split = true,
     .rules_description =
         "Three draws; high qualifies with a pair of nines or better; A\u20135 low qualifies eight-or-better. "
         "One qualifying half scoops; if neither qualifies, remaining players split. Legacy profile; explicit "
         "evaluator overrides remain available.",
     .high_min_pair = 9, .low_max = 8},
    {.id = "archie_66", .name = "Archie 66", .short_name = "Archie 66", .cards = 5, .draws = 3,
     .ranking = Ranking::Archie, .split = true, .rules_description = ARCHIE_66_RULES, .high_min_pair = 6,
     .low_max = 8},
    {.id = "archie_99", .name = "Archie 99", .short_name = "Archie 99", .cards = 5, .draws = 3,
     .ranking = Ranking::Archie, .split = true, .rules_description = ARCHIE_99_RULES, .high_min_pair = 9,
     .low_max = 8},
}}};

// The switch has no default, so compilers can warn when a new enumerator has no case; the empty
// text after it answers for a value outside the enumeration.
std::string_view ranking_text(Ranking ranking) {
    switch (ranking) {
        case Ranking::High: return "high";
        case Ranking::Deuce: return "deuce";
        case Ranking::AceFive: return "ace_five";
        case Ranking::Badugi: return "badugi";
        case Ranking::Badeucey: return "badeucey";
        case Ranking::Badacey: return "badacey";
        case Ranking::Archie: return "archie";
    }
    return "";
}

// Compares ids exactly, letter case included. The pointer refers to the table's own record and
// lives as long as the table; nullptr means no such id.
const VariantRecord* VariantTable::find(std::string_view id) const {
    for (const VariantRecord& record : records_) {
        if (record.id == id) return &record;
    }
    return nullptr;
}

nlohmann::json to_json(const VariantRecord& record) {
    nlohmann::json out{
        {"id", record.id},
        {"name", record.name},
        {"short_name", record.short_name},
        {"cards", record.cards},
        {"draws", record.draws},
        {"ranking", ranking_text(record.ranking)},
        {"split", record.split},
        {"rules_description", record.rules_description},
        {"deck", record.deck},
        {"wild_cards", record.wild_cards},
    };
    // The two qualifier limits are optional and their keys are left out when unset, so a reader
    // has to test for the key instead of expecting null.
    if (record.high_min_pair) out["high_min_pair"] = *record.high_min_pair;
    if (record.low_max) out["low_max"] = *record.low_max;
    return out;
}

// Keeps table order and carries the bare records, without the family, ruleset and schema keys that
// canonical_variant_list adds.
nlohmann::json variant_list() {
    nlohmann::json out = nlohmann::json::array();
    for (const VariantRecord& record : VARIANTS) out.push_back(to_json(record));
    return out;
}

// ---------------------------------------------------------------------------
// Label recognition

namespace {

// Counted in code points, not bytes.
constexpr size_t MAX_LABEL_CHARS = 8192;

// Marked noreturn so that callers can end a branch with it; the message repeats the text exactly
// as it was passed in.
[[noreturn]] void refuse_label(std::string_view input) {
    throw core::ValueError("Unsupported or ambiguous draw variant: " + std::string(input));
}

// Changes A to Z and leaves other bytes alone, so UTF-8 sequences survive and the locale plays no
// part.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `prefix` must already be lower case, since only `text` is folded.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (ascii_lower(text[i]) != prefix[i]) return false;
    }
    return true;
}

// Writing the bound as i + needle.size() avoids the unsigned wrap that text.size() - needle.size()
// would give for a short text.
bool contains_ci(std::string_view text, std::string_view needle) {
    for (size_t i = 0; i + needle.size() <= text.size(); ++i) {
        if (starts_with_ci(text.substr(i), needle)) return true;
    }
    return false;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "2–7" is five bytes but three
// code points.
size_t code_point_count(std::string_view text) {
    size_t count = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) ++count;
    }
    return count;
}

// One pass; find_first_of calls memchr on its set once per character.
bool has_cr_or_lf(std::string_view text) {
    for (char c : text) {
        if (c == '\r' || c == '\n') return true;
    }
    return false;
}

// No copy is made: the view points into the text that was matched and goes stale when that text
// changes. A group that took no part in the match comes out empty.
std::string_view piece_view(re2::StringPiece piece) { return {piece.data(), piece.size()}; }

// The euro and pound signs are several bytes in UTF-8, so they are searched as strings instead of
// single characters.
bool has_money_symbol(std::string_view text) {
    return text.find('$') != std::string_view::npos || text.find("\u20ac") != std::string_view::npos ||
           text.find("\u00a3") != std::string_view::npos;
}

// Shared pattern pieces; every pattern ignores letter case.
#define QM_BLANKS "[ \\t]+"
// Commas may stand anywhere after the first digit; an amount is recognised here to be cut away,
// not to be valued.
#define QM_AMOUNT "(?:[$\u20ac\u00a3]?[0-9][0-9,]*(?:\\.[0-9]+)?)"
#define QM_CURRENCY "(?:USD|EUR|GBP|CAD|PLAY|CHIPS)"
#define QM_MARKER "(?:(?:No|Pot|Fixed)[ \\t]+Limit|Limit|NL|PL|FL)"
#define QM_STAMP "[0-9]{4}[/-][0-9]{2}[/-][0-9]{2}[ T][0-9]{1,2}:[0-9]{2}:[0-9]{2}"
// These zones are accepted on their own; the secondary ones need a bracketed stamp in one of these
// beside them. PRIMARY_ZONES and SECONDARY_ZONES repeat both lists for the hand-written reader, so
// a change here has to be made there too.
#define QM_PRIMARY_ZONE "(?:UTC|ET|EST|EDT|CET|CEST)"
#define QM_SECONDARY_ZONE "(?:EET|WET|PT)"
#define QM_NUMBER "(?:[IVXLCDM]+|[0-9]+)"

// The lazy `(.*?)` at the front of the tail patterns makes them take the earliest, and so the
// longest, ending: "Badugi No Limit" splits before "No", not before "Limit".
struct Patterns {
    static RE2::Options options() {
        RE2::Options o;
        o.set_case_sensitive(false);
        o.set_log_errors(false);
        return o;
    }
    RE2 date_tail{"^(.*?)" QM_BLANKS "-" QM_BLANKS QM_STAMP "(?:" QM_BLANKS "(" QM_PRIMARY_ZONE "|" QM_SECONDARY_ZONE
                  "))?(" QM_BLANKS "\\[" QM_STAMP QM_BLANKS QM_PRIMARY_ZONE "\\])?[ \\t]*$",
                  options()};
    RE2 tournament{"^(Tournament" QM_BLANKS "#[0-9]+," QM_BLANKS ")", options()};
    // One amount with up to two more joined by "+", such as "$10+$1 USD". A plain number matches
    // too, so label_core decides whether it really is a buy-in.
    RE2 buy_in{"^(" QM_AMOUNT "(?:[ \\t]*\\+[ \\t]*" QM_AMOUNT "){0,2}(?:" QM_BLANKS "(" QM_CURRENCY "))?)" QM_BLANKS,
               options()};
    // The open parenthesis must follow but lies outside the group, so cutting the group leaves the
    // stakes in place.
    RE2 level{"(" QM_BLANKS "-" QM_BLANKS "(?:Match" QM_BLANKS "Round" QM_BLANKS QM_NUMBER "," QM_BLANKS
              ")?Level" QM_BLANKS QM_NUMBER ")[ \\t]*\\(",
              options()};
    RE2 currency_suffix{"^(.*?)" QM_BLANKS QM_CURRENCY "$", options()};
    // Group 2 is the whole parenthesis with the blanks around it, so it can be searched for a
    // money symbol; group 3 is the currency, if there is one.
    RE2 stakes_tail{"^(.*?)([ \\t]*\\([ \\t]*" QM_AMOUNT "[ \\t]*/[ \\t]*" QM_AMOUNT "(?:" QM_BLANKS "(" QM_CURRENCY
                    "))?[ \\t]*\\)[ \\t]*)$",
                    options()};
    RE2 leading_marker{"^" QM_MARKER QM_BLANKS, options()};
    RE2 trailing_marker{"^(.*?)" QM_BLANKS QM_MARKER "$", options()};
};

#undef QM_BLANKS
#undef QM_AMOUNT
#undef QM_CURRENCY
#undef QM_MARKER
#undef QM_STAMP
#undef QM_PRIMARY_ZONE
#undef QM_SECONDARY_ZONE
#undef QM_NUMBER

// Compiled at the first call and shared from then on. Initialisation of a function-local static is
// thread-safe, and matching does not change an RE2.
const Patterns& patterns() {
    static const Patterns compiled;
    return compiled;
}

// ---------------------------------------------------------------------------
// The date tail " - <stamp>[ <zone>][ [<stamp> <zone>]]" by hand. Every
// PokerStars header carries one, and the regular expression costs more than
// the rest of the header's reading. Same grammar as Patterns::date_tail:
// letters in any case, the earliest tail that runs to the end of the label,
// the optional zone and bracket taken whenever the rest still matches.

struct DateTail {
    // Views into the label given to match_date_tail. An empty zone or bracket means there was
    // none; a bracket that is present includes the blanks before it.
    std::string_view before, zone, bracket;
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

size_t blanks_at(std::string_view s, size_t i) {
    size_t end = i;
    while (end < s.size() && is_blank(s[end])) ++end;
    return end - i;
}

// Stops counting at `most`, so a longer run is no error here; the caller notices it when the next
// character is not the expected separator.
size_t digits_at(std::string_view s, size_t i, size_t most) {
    size_t n = 0;
    while (n < most && i + n < s.size() && s[i + n] >= '0' && s[i + n] <= '9') ++n;
    return n;
}

// The end of a stamp "YYYY[/-]MM[/-]DD[ T]H[H]:MM:SS" at s[i], or npos.
size_t stamp_end(std::string_view s, size_t i) {
    // The bounds test sits in here, so the chain below stops at the first failed part without
    // reading past the end. The two separators need not be the same.
    auto separator = [&](size_t at) { return at < s.size() && (s[at] == '/' || s[at] == '-'); };
    if (digits_at(s, i, 4) != 4 || !separator(i + 4) || digits_at(s, i + 5, 2) != 2 || !separator(i + 7) ||
        digits_at(s, i + 8, 2) != 2) {
        return std::string_view::npos;
    }
    // The ten characters of the date are behind. For "2024/01/15 9:05:00" the position goes from
    // 10 to 11 after the blank, 12 after the one-digit hour, then 15 and 18.
    i += 10;
    if (i >= s.size() || (s[i] != ' ' && s[i] != 'T' && s[i] != 't')) return std::string_view::npos;
    ++i;
    const size_t hour = digits_at(s, i, 2);
    if (hour == 0) return std::string_view::npos;
    i += hour;
    for (int part = 0; part < 2; ++part) {
        if (i >= s.size() || s[i] != ':' || digits_at(s, i + 1, 2) != 2) return std::string_view::npos;
        i += 3;
    }
    return i;
}

constexpr std::array<std::string_view, 6> PRIMARY_ZONES = {"UTC", "ET", "EST", "EDT", "CET", "CEST"};
constexpr std::array<std::string_view, 3> SECONDARY_ZONES = {"EET", "WET", "PT"};

// `upper` must be in upper case, as the zone arrays are. The length test comes first, which also
// makes a text clipped by substr fail.
bool equals_ci(std::string_view text, std::string_view upper) {
    if (text.size() != upper.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i] >= 'a' && text[i] <= 'z' ? static_cast<char>(text[i] - 'a' + 'A') : text[i];
        if (c != upper[i]) return false;
    }
    return true;
}

// Blanks to the end from s[i].
bool only_blanks(std::string_view s, size_t i) { return i + blanks_at(s, i) == s.size(); }

// "[ \t]+\[<stamp>[ \t]+<primary zone>\]" at s[i]: its end, or npos.
size_t bracket_end(std::string_view s, size_t i) {
    const size_t lead = blanks_at(s, i);
    if (lead == 0 || i + lead >= s.size() || s[i + lead] != '[') return std::string_view::npos;
    const size_t stamp = stamp_end(s, i + lead + 1);
    if (stamp == std::string_view::npos) return std::string_view::npos;
    const size_t gap = blanks_at(s, stamp);
    if (gap == 0) return std::string_view::npos;
    for (std::string_view zone : PRIMARY_ZONES) {
        const size_t at = stamp + gap;
        // The closing bracket must follow the zone at once, which keeps a longer word that begins
        // like a zone from passing as one.
        if (equals_ci(s.substr(at, zone.size()), zone) && at + zone.size() < s.size() && s[at + zone.size()] == ']') {
            return at + zone.size() + 1;
        }
    }
    return std::string_view::npos;
}

// What follows the stamp (or the zone) at s[i]: an optional bracket, then
// blanks to the end.
bool tail_rest(std::string_view s, size_t i, std::string_view* bracket) {
    // A bracket counts when nothing but blanks follows it. Otherwise the plain test below meets
    // the "[" and fails as well, so a half-read tail is not accepted.
    if (const size_t end = bracket_end(s, i); end != std::string_view::npos && only_blanks(s, end)) {
        *bracket = s.substr(i, end - i);
        return true;
    }
    *bracket = {};
    return only_blanks(s, i);
}

// The tail starting at s[i], or false.
bool tail_at(std::string_view s, size_t i, DateTail* tail) {
    // `tail` is complete only after a true result; a failed try may already have touched its
    // bracket.
    size_t at = i;
    size_t n = blanks_at(s, at);
    if (n == 0 || at + n >= s.size() || s[at + n] != '-') return false;
    at += n + 1;
    n = blanks_at(s, at);
    if (n == 0) return false;
    at = stamp_end(s, at + n);
    if (at == std::string_view::npos) return false;
    // A zone is tried first and kept if the rest of the label fits behind it; otherwise the loop
    // goes on to the next one.
    if (const size_t gap = blanks_at(s, at); gap > 0) {
        // The two arrays differ in type because of their sizes, so the loop walks pointers to
        // their first elements and picks the matching count.
        for (const auto* zones : {&PRIMARY_ZONES[0], &SECONDARY_ZONES[0]}) {
            const size_t count = zones == &PRIMARY_ZONES[0] ? PRIMARY_ZONES.size() : SECONDARY_ZONES.size();
            for (size_t k = 0; k < count; ++k) {
                const std::string_view zone = zones[k];
                if (!equals_ci(s.substr(at + gap, zone.size()), zone)) continue;
                if (tail_rest(s, at + gap + zone.size(), &tail->bracket)) {
                    tail->zone = s.substr(at + gap, zone.size());
                    tail->before = s.substr(0, i);
                    return true;
                }
            }
        }
    }
    // Without a zone the rest is read from the end of the stamp itself, because a bracket has to
    // bring its own leading blanks.
    if (!tail_rest(s, at, &tail->bracket)) return false;
    tail->zone = {};
    tail->before = s.substr(0, i);
    return true;
}

bool is_ascii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// Relies on the caller having refused line breaks: the expression's "." does not match a newline,
// while the hand reading does not look at the text before the tail.
bool match_date_tail(std::string_view label, DateTail* tail) {
    if (is_ascii(label)) {
        // A tail starts at the first blank of a run that a "-" ends; later
        // blanks of that run read the same text.
        for (size_t dash = label.find('-'); dash != std::string_view::npos; dash = label.find('-', dash + 1)) {
            // Steps back to the first blank before the dash. In "2-7 Triple Draw - 2024/01/15
            // 9:05:00 ET" the dash of "2-7" has no blank before it and is passed over; the next
            // one starts the tail.
            size_t i = dash;
            while (i > 0 && is_blank(label[i - 1])) --i;
            if (i < dash && tail_at(label, i, tail)) return true;
        }
        return false;
    }
    // Other scripts follow the regular expression's UTF-8 rules.
    re2::StringPiece before, zone, bracket;
    if (!RE2::FullMatch(label, patterns().date_tail, &before, &zone, &bracket)) return false;
    *tail = {piece_view(before), piece_view(zone), piece_view(bracket)};
    return true;
}

// The trimmed label without an accepted date tail, with `input` as the text
// of every refusal.
std::string_view without_date_tail(std::string_view text, std::string_view input) {
    // Works on views throughout, so the result points into the caller's text and must not outlive
    // it.
    std::string_view label = core::trim(text);
    // A label has no more code points than bytes, so short ones skip the count.
    if (label.empty() || (label.size() > MAX_LABEL_CHARS && code_point_count(label) > MAX_LABEL_CHARS) ||
        has_cr_or_lf(label)) {
        refuse_label(input);
    }

    // Date tail: accepted only when its zone is unambiguous.
    DateTail tail;
    // A stamp contains colons, so a label without one skips the search.
    if (label.find(':') != std::string_view::npos && match_date_tail(label, &tail)) {
        // A tail with neither zone nor bracket is refused instead of cut. A secondary zone such as
        // EET needs a bracketed stamp beside it, while ET or UTC passes alone.
        if (tail.zone.empty() && tail.bracket.empty()) refuse_label(input);
        if (!tail.zone.empty() && tail.bracket.empty()) {
            for (std::string_view zone : SECONDARY_ZONES) {
                if (equals_ci(tail.zone, zone)) refuse_label(input);
            }
        }
        label = core::trim(tail.before);
    }
    return label;
}

// The rest of the reading of a label without its date tail, with `input`
// as the text of every refusal.
std::string label_core(std::string_view label, std::string_view input) {
    // The order of the cuts matters: the tournament prefix stands before the buy-in, the level
    // marker is recognised by the parenthesis after it, and the currency suffix has to go before
    // the stakes can end the label.
    const Patterns& p = patterns();
    // For example, "Tournament #1, $10+$1 USD Badugi Limit - Level I (10/20)" shrinks to "$10+$1
    // USD Badugi Limit - Level I (10/20)", "Badugi Limit - Level I (10/20)", "Badugi Limit
    // (10/20)", "Badugi Limit" and at last "Badugi".
    std::string work(label);

    // Tournament prefix, buy-in and level marker.
    bool tournament = false;
    re2::StringPiece match;
    if (starts_with_ci(work, "tournament") && RE2::PartialMatch(work, p.tournament, &match)) {
        work.erase(0, match.size());
        // Remembered because tournament stakes may have no currency or symbol and are still cut as
        // stakes below.
        tournament = true;
    }
    {
        re2::StringPiece buy_in, currency;
        re2::StringPiece subject(work);
        if (RE2::PartialMatch(subject, p.buy_in, &buy_in, &currency)) {
            const std::string_view text_of_buy_in = piece_view(buy_in);
            // A bare number is left alone, since it may belong to the game's name: in "5 Card
            // Draw" the expression matches "5", but no symbol, "+" or currency makes it money.
            if (has_money_symbol(text_of_buy_in) || text_of_buy_in.find('+') != std::string_view::npos ||
                !currency.empty()) {
                // Cut the buy-in together with the blanks after it.
                size_t end = buy_in.size();
                while (end < work.size() && (work[end] == ' ' || work[end] == '\t')) ++end;
                work.erase(0, end);
            }
        }
    }
    if (contains_ci(work, "level")) {
        re2::StringPiece marker;
        if (RE2::PartialMatch(work, p.level, &marker)) {
            // The group points into work, so the pointer difference is its offset there; the
            // parenthesis behind it stays for the stakes step.
            work.erase(static_cast<size_t>(marker.data() - work.data()), marker.size());
        }
    }
    work = std::string(core::trim(work));

    // Currency suffix.
    bool currency_cut = false;
    {
        re2::StringPiece before;
        if (RE2::FullMatch(work, p.currency_suffix, &before)) {
            // `before` points into work, so the trimmed text is copied into a new string before
            // work is replaced.
            work = std::string(core::trim(piece_view(before)));
            currency_cut = true;
        }
    }

    // Stakes tail: cut only when something marks it as stakes.
    if (!work.empty() && work.back() == ')') {
        re2::StringPiece before, stakes, currency;
        if (RE2::FullMatch(work, p.stakes_tail, &before, &stakes, &currency)) {
            // Two currencies, one inside the parentheses and one behind them, are refused even
            // when they agree.
            if (currency_cut && !currency.empty()) refuse_label(input);
            const bool monetary = !currency.empty() || has_money_symbol(piece_view(stakes));
            const std::string_view head = core::trim(piece_view(before));
            // A betting word at either end of the text before the parenthesis marks it as stakes.
            // "Badugi Limit (1/2)" loses its stakes, while in "Badugi (1/2)" they stay and the
            // character check in normalize_uncached refuses the label.
            const bool betting_edge =
                RE2::PartialMatch(head, p.leading_marker) || RE2::FullMatch(head, p.trailing_marker);
            if (tournament || monetary || betting_edge || currency_cut) work = std::string(head);
        }
    }

    // Betting marker at one edge, never both.
    {
        const bool leading = RE2::PartialMatch(work, p.leading_marker);
        re2::StringPiece before;
        const bool trailing = RE2::FullMatch(work, p.trailing_marker, &before);
        // "Limit Badugi Limit" is refused here instead of losing both words.
        if (leading && trailing) refuse_label(input);
        if (leading) {
            // Consume moves subject past the marker; the remainder is copied before work is
            // overwritten.
            re2::StringPiece subject(work);
            RE2::Consume(&subject, p.leading_marker);
            work = std::string(core::trim(piece_view(subject)));
        } else if (trailing) {
            work = std::string(core::trim(piece_view(before)));
        }
    }
    return work;
}

// The label with `input` as the text of every refusal.
std::string core_label(std::string_view text, std::string_view input) {
    return label_core(without_date_tail(text, input), input);
}

// Space, underscore, en dash, minus sign and hyphen-minus; the length of the
// separator at text[i], or 0.
size_t separator_at(std::string_view text, size_t i) {
    // The two non-ASCII dashes take three bytes each, and near the end substr gives a shorter
    // piece that does not compare equal. A tab is no separator, so one inside a label stays in the
    // key and leads to a refusal.
    const char c = text[i];
    if (c == ' ' || c == '_' || c == '-') return 1;
    if (text.substr(i, 3) == "\u2013" || text.substr(i, 3) == "\u2212") return 3;
    return 0;
}

// Lower-cases and folds every run of separators into one space, trimmed.
std::string separator_key(std::string_view label) {
    std::string out;
    out.reserve(label.size());
    bool pending_space = false;
    for (size_t i = 0; i < label.size();) {
        if (const size_t n = separator_at(label, i)) {
            // A space is owed once something has been written and paid when another character
            // follows, which trims both ends without a second pass. "2–7 Triple_Draw" becomes "2 7
            // triple draw".
            pending_space = !out.empty();
            i += n;
            continue;
        }
        if (pending_space) out += ' ';
        pending_space = false;
        out += ascii_lower(label[i]);
        ++i;
    }
    return out;
}

// Decodes the code point at text[i] (replacement for broken sequences).
char32_t code_point_at(std::string_view text, size_t i, size_t* length) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The top bits of the lead byte give the length. For the en dash, bytes E2 80 93, it is 3:
    // 0xE2 & 0x0F is 2, and two steps of six bits give 0x80 and then 0x2013.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A sequence that would run past the end is read as a single byte, which keeps the loop below
    // inside the text.
    if (i + n > text.size()) n = 1;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    *length = n;
    return cp;
}

// A word character for boundary tests: ASCII letters, digits and underscore,
// and non-ASCII characters outside the common punctuation, symbol and space
// blocks (a close approximation of a Unicode letter or digit).
bool is_word_code_point(char32_t cp) {
    if (cp < 0x80) {
        return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '_';
    }
    // In this range the ordinal indicators, superscript digits, micro sign and fractions count as
    // word characters; the other signs are boundaries.
    if (cp < 0xC0) {
        return cp == 0xAA || cp == 0xB2 || cp == 0xB3 || cp == 0xB5 || cp == 0xB9 || cp == 0xBA ||
               (cp >= 0xBC && cp <= 0xBE);
    }
    // The multiplication and division signs sit in the middle of the accented Latin letters and
    // have to be taken out one by one.
    if (cp == 0xD7 || cp == 0xF7) return false;
    if (cp >= 0x2000 && cp <= 0x2BFF) return false;  // punctuation, symbols, arrows, operators
    if (cp >= 0x3000 && cp <= 0x303F) return false;  // CJK punctuation and the ideographic space
    return true;
}

bool is_word_before(std::string_view text, size_t pos) {
    if (pos == 0) return false;
    // Walks back over continuation bytes to the lead byte, so a non-ASCII character before `pos`
    // is judged as a whole.
    size_t start = pos - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t length = 0;
    return is_word_code_point(code_point_at(text, start, &length));
}

// "archie" starting at a word boundary and followed by a boundary, "_" or a digit.
bool is_archie_label(std::string_view label) {
    constexpr std::string_view word = "archie";
    // "Archie 77", "archie_66" and "Archie66" count, while "archies" and "myarchie" do not. A
    // match does not mean that the qualifier is known; normalize_archie decides that.
    for (size_t i = 0; i + word.size() <= label.size(); ++i) {
        if (!starts_with_ci(label.substr(i), word) || is_word_before(label, i)) continue;
        const size_t after = i + word.size();
        if (after == label.size()) return true;
        const char next = label[after];
        if (next == '_' || (next >= '0' && next <= '9')) return true;
        size_t length = 0;
        if (!is_word_code_point(code_point_at(label, after, &length))) return true;
    }
    return false;
}

// Looks up the whole key, so an unknown qualifier such as "Archie 77" is refused and does not fall
// back to plain archie. Unlike the alias lookup, the key keeps its spaces, which is why "archie66"
// and "archie 66" are listed apart.
std::string_view normalize_archie(const std::string& label) {
    static const std::unordered_map<std::string, std::string_view> forms = [] {
        std::unordered_map<std::string, std::string_view> out{{"archie", "archie"}};
        for (std::string_view q : {"66", "99"}) {
            const std::string_view id = q == "66" ? std::string_view("archie_66") : std::string_view("archie_99");
            const std::string qs(q);
            for (const std::string& form :
                 {"archie" + qs, "archie " + qs, "archie " + qs + " high qualifier",
                  "archie " + qs + " high hand qualifier", "archie with " + qs + " high hand qualifier"}) {
                out.emplace(form, id);
            }
        }
        return out;
    }();
    const auto found = forms.find(separator_key(label));
    if (found == forms.end()) throw core::ValueError("Unsupported or ambiguous Archie qualifier: " + label);
    return found->second;
}

using AliasTable = std::unordered_map<std::string, std::string_view>;

// Keys are lower case without spaces or separators, as normalize_uncached builds them, so "2-7
// Triple Draw" is found as "27tripledraw". An alias written in another shape would not be matched.
const AliasTable& alias_table() {
    static const AliasTable table = [] {
        AliasTable out{
            {"5cd", "five_card_draw"},
            {"5carddraw", "five_card_draw"},
            {"fivecarddraw", "five_card_draw"},
            {"27singledraw", "deuce_single"},
            {"deucetosevensingledraw", "deuce_single"},
            {"deucesingle", "deuce_single"},
            {"27sd", "deuce_single"},
            {"2to7singledraw", "deuce_single"},
            {"27tripledraw", "deuce_triple"},
            {"deucetoseventripledraw", "deuce_triple"},
            {"deucetriple", "deuce_triple"},
            {"27td", "deuce_triple"},
            {"2to7tripledraw", "deuce_triple"},
            {"a5singledraw", "ace_single"},
            {"acetofivesingledraw", "ace_single"},
            {"acesingle", "ace_single"},
            {"a5sd", "ace_single"},
            {"a5tripledraw", "ace_triple"},
            {"acetofivetripledraw", "ace_triple"},
            {"acetriple", "ace_triple"},
            {"a5td", "ace_triple"},
            {"badugi", "badugi"},
            {"badugitripledraw", "badugi"},
            {"tripledrawbadugi", "badugi"},
            {"badugisingledraw", "badugi_single"},
            {"singledrawbadugi", "badugi_single"},
            {"badugisingle", "badugi_single"},
            {"badugisd", "badugi_single"},
            {"badeucey", "badeucey"},
            {"baduci", "badeucey"},
            {"badeucy", "badeucey"},
            {"badacey", "badacey"},
            {"badaci", "badacey"},
            {"badacy", "badacey"},
        };
        const std::pair<std::string, std::string> markers[] = {
            {"27", "deuce"}, {"2to7", "deuce"}, {"deucetoseven", "deuce"},
            {"a5", "ace"},   {"ato5", "ace"},   {"acetofive", "ace"},
        };
        // Adds the word orders that put the marker last or use "lowball". For "27" and "single"
        // these are singledraw27, singledraw27lowball, 27singledrawlowball and
        // 27lowballsingledraw.
        for (const auto& [marker, target] : markers) {
            for (const std::string draw : {"single", "triple"}) {
                // Needs deuce_single, deuce_triple, ace_single and ace_triple to stay in VARIANTS;
                // find would answer nullptr for a missing one.
                const std::string_view id = VARIANTS.find(target + "_" + draw)->id;
                for (const std::string& key : {draw + "draw" + marker, draw + "draw" + marker + "lowball",
                                               marker + draw + "drawlowball", marker + "lowball" + draw + "draw"}) {
                    // emplace keeps an entry that is already there, so the written-out list above
                    // has precedence.
                    out.emplace(key, id);
                }
            }
        }
        return out;
    }();
    return table;
}

}  // namespace

namespace detail {

// Gives the label after the cuts but before folding and lookup, with its letter case kept.
std::string variant_label(std::string_view text) { return core_label(text, text); }

}  // namespace detail

namespace {

// Game ids of labels already read, by the label without its date tail: a
// history file repeats a handful of game names with a new date on every hand.
// The rest of the reading depends on that text alone, so a hit answers the
// same id; refusals are never kept, so their messages name the new input.
class LabelCache {
public:
    std::optional<std::string_view> find(std::string_view label) const {
        // Hash and std::equal_to<> are both transparent, so the lookup takes the view without
        // building a string.
        const auto it = ids_.find(label);
        if (it == ids_.end()) return std::nullopt;
        return it->second;
    }
    void add(std::string_view label, std::string_view id) {
        // A full cache is emptied whole and refilled by the labels that follow. The key is copied
        // because the label is a view into the caller's text, while the ids refer to storage that
        // lasts as long as the program.
        if (ids_.size() >= LIMIT) ids_.clear();
        ids_.emplace(std::string(label), id);
    }

private:
    static constexpr size_t LIMIT = 256;
    struct Hash {
        using is_transparent = void;
        // The standard gives a string and a string_view of the same text equal hashes, which the
        // mixed lookup depends on.
        size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, std::string_view, Hash, std::equal_to<>> ids_;
};

std::string_view normalize_uncached(std::string_view text, std::string_view dated_label);

}  // namespace

std::string_view normalize_variant(std::string_view text) {
    // An exact id skips both the label reading and the cache.
    if (const VariantRecord* record = VARIANTS.find(text)) return record->id;
    const std::string_view dated_label = without_date_tail(text, text);
    // One cache per thread, so no lock is needed.
    thread_local LabelCache cache;
    if (const auto id = cache.find(dated_label)) return *id;
    // The full text goes along for the refusal message. A refusal leaves by exception here, before
    // anything is added to the cache.
    const std::string_view id = normalize_uncached(text, dated_label);
    cache.add(dated_label, id);
    return id;
}

namespace {

std::string_view normalize_uncached(std::string_view text, std::string_view dated_label) {
    const std::string label = label_core(dated_label, text);
    // Archie goes first because its names are not in the alias table; falling through would refuse
    // them.
    if (is_archie_label(label)) return normalize_archie(label);

    const std::string key = separator_key(label);
    std::string compact;
    compact.reserve(key.size());
    for (char c : key) {
        if (c == ' ') continue;
        // The key may still hold punctuation or non-ASCII bytes. Dropping them silently could turn
        // an unknown label into a known alias, so they refuse it.
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) refuse_label(text);
        compact += c;
    }
    const AliasTable& aliases = alias_table();
    const auto found = aliases.find(compact);
    if (found == aliases.end()) refuse_label(text);
    return found->second;
}

}  // namespace

// This and the std::string overload keep such arguments from being ambiguous between
// std::string_view and nlohmann::json, since they convert to both. The pointer must not be null.
std::string_view normalize_variant(const char* text) { return normalize_variant(std::string_view(text)); }

std::string_view normalize_variant(const std::string& text) { return normalize_variant(std::string_view(text)); }

// Refuses anything but a string with a message of its own; get_ref reads the text in place without
// a copy.
std::string_view normalize_variant(const nlohmann::json& value) {
    if (!value.is_string()) throw core::ValueError("Variant must be a string");
    return normalize_variant(std::string_view(value.get_ref<const std::string&>()));
}

std::string variant_name(std::string_view variant, std::optional<std::string_view> ruleset_id) {
    // A ruleset's name is used when that ruleset belongs to `variant`; a mismatched or unknown
    // ruleset id falls through to the variant's own name.
    if (ruleset_id) {
        const hybrid_rules::HybridRule* rule = hybrid_rules::HYBRID_RULES.find(*ruleset_id);
        if (rule && rule->variant == variant) return std::string(rule->name);
    }
    if (const VariantRecord* record = VARIANTS.find(variant)) return std::string(record->name);
    // The first hybrid rule of the variant gives the display name; an id that neither table knows
    // comes back unchanged.
    for (const hybrid_rules::HybridRule& rule : hybrid_rules::HYBRID_RULES) {
        if (rule.variant == variant) return std::string(rule.variant_display_name());
    }
    return std::string(variant);
}

// Built once and returned by value, so a caller may change its copy. The table's records come
// first with schema version 1, then one entry per hybrid variant with version 2 and its rulesets
// gathered inside.
nlohmann::json canonical_variant_list() {
    static const nlohmann::json list = [] {
        nlohmann::json out = nlohmann::json::array();
        for (const VariantRecord& record : VARIANTS) {
            nlohmann::json entry = to_json(record);
            entry["family"] = "draw";
            // For badugi this gives "legacy.badugi.v1".
            entry["ruleset_id"] = "legacy." + std::string(record.id) + ".v1";
            entry["canonical_schema_version"] = 1;
            out.push_back(std::move(entry));
        }
        std::vector<std::string_view> ids(hybrid_rules::SUPPORTED_HYBRID_RULE_IDS.begin(),
                                          hybrid_rules::SUPPORTED_HYBRID_RULE_IDS.end());
        // Sorting fixes the output order however the supported ids are held: variants appear by
        // their lowest ruleset id, and rulesets within a variant by id.
        std::sort(ids.begin(), ids.end());
        std::vector<std::string_view> order;
        // An unordered map has no order to rely on, so `order` records when a variant was first
        // seen.
        std::unordered_map<std::string_view, nlohmann::json> entries;
        for (std::string_view id : ids) {
            const hybrid_rules::HybridRule& rule = hybrid_rules::get_hybrid_rule(id);
            auto [it, created] = entries.try_emplace(rule.variant);
            // The first ruleset of a variant supplies the shared fields such as cards and draws;
            // later ones add only to the rulesets array.
            if (created) {
                order.push_back(rule.variant);
                const std::string_view name = rule.variant_display_name();
                it->second = {
                    {"id", rule.variant},
                    {"name", name},
                    {"short_name", name},
                    {"cards", rule.hole_cards},
                    {"draws", rule.draw_rounds},
                    {"ranking", "hybrid"},
                    {"split", true},
                    {"family", rule.family},
                    {"canonical_schema_version", 2},
                    {"rules_description",
                     "Independent Omaha high and draw halves; exact ruleset fixes replacement timing and cap."},
                    {"deck", rule.deck},
                    {"wild_cards", false},
                    {"rulesets", nlohmann::json::array()},
                };
            }
            it->second["rulesets"].push_back({
                {"id", rule.id},
                {"name", rule.name},
                {"max_draw", rule.max_draw},
                {"draw_timing", rule.draw_timing},
                {"draw_rounds", rule.draw_rounds},
                {"one_open", rule.one_open},
                {"one_open_policy",
                 rule.one_open_policy ? nlohmann::json(*rule.one_open_policy) : nlohmann::json(nullptr)},
            });
        }
        // A variant stands in `order` once, so its entry can be moved out instead of copied.
        for (std::string_view variant : order) out.push_back(std::move(entries.at(variant)));
        return out;
    }();
    return list;
}

// nlohmann::json sorts object keys by name, so the intended order is put back from the key lists
// here; ordered_json then keeps the order of insertion.
nlohmann::ordered_json canonical_variant_list_in_order() {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const nlohmann::json& entry : canonical_variant_list()) {
        // Version 2 marks the hybrid entries, whose keys differ in set and order from those of the
        // table's records.
        if (entry.value("canonical_schema_version", 1) != 2) {
            out.push_back(core::in_order(entry, {"id", "name", "short_name", "cards", "draws", "ranking", "split",
                                                 "rules_description", "deck", "wild_cards", "high_min_pair", "low_max",
                                                 "family", "ruleset_id", "canonical_schema_version"}));
            continue;
        }
        nlohmann::ordered_json hybrid =
            core::in_order(entry, {"id", "name", "short_name", "cards", "draws", "ranking", "split", "family",
                                   "canonical_schema_version", "rules_description", "deck", "wild_cards", "rulesets"});
        // The inner objects are sorted by name as well, so each ruleset is reordered on its own
        // and the new array replaces the one under "rulesets".
        nlohmann::ordered_json rulesets = nlohmann::ordered_json::array();
        for (const nlohmann::json& ruleset : entry.value("rulesets", nlohmann::json::array())) {
            rulesets.push_back(core::in_order(
                ruleset, {"id", "name", "max_draw", "draw_timing", "draw_rounds", "one_open", "one_open_policy"}));
        }
        hybrid["rulesets"] = std::move(rulesets);
        out.push_back(std::move(hybrid));
    }
    return out;
}

}  // namespace qm::variants
