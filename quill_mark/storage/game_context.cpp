/*
 * Judges a hand's game kind and stores the verdict, with the two steps kept apart. derive_context
 * turns a hand and its raw text into a record without touching the database, weighing the header
 * evidence from stars_evidence against an optional declaration. ContextWriter then upserts that
 * record: write first compares its input with the stored row, while write_trusted and store leave
 * that to the caller, and all three end in upsert. backfill repairs missing or stale rows through
 * store. Callers of write, write_trusted and backfill must have a transaction open.
 */
#include "quill_mark/storage/game_context.hpp"

#include <algorithm>

#include <re2/re2.h>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/text.hpp"
#include "quill_mark/hands/parser_stars.hpp"
#include "quill_mark/hands/variants.hpp"
#include "quill_mark/storage/import/facts.hpp"
#include "quill_mark/hands/metadata_text.hpp"
#include "quill_mark/storage/import/source_binding.hpp"

namespace qm::game_context {

namespace {

// Everything but the issue keeps its GameContext default, so a refusal carries no half-read kind,
// id or level.
GameContext refusal(const char* issue) {
    GameContext context;
    context.issue = issue;
    return context;
}

// The type test matters because nlohmann compares numbers by value, so 1.0 would equal 1.
bool is_integer_one(const nlohmann::json& value) {
    return value.is_number_integer() && value == 1;
}

// A pattern found as a whole word: no letter, digit or "_" next to it.
std::string word(std::string_view pattern) {
    // RE2 has no lookaround, so the neighbouring characters are consumed by the match; that is
    // fine for a yes-or-no test but not for extracting text. "Limit" is found in "No Limit (" but
    // not in "Limits".
    return "(?:^|[^\\pL\\pN_])(?:" + std::string(pattern) + ")(?:[^\\pL\\pN_]|$)";
}

// A whole word, any case or as written. The plain text is looked for first:
// most headers lack most words, and the Unicode word test is the slow part.
struct Word {
    // The same text serves as plain literal and as regex source, so a word containing regex
    // metacharacters would mean different things to the two tests in found.
    Word(std::string_view text, bool any_case)
        : literal(text), any_case(any_case), pattern((any_case ? "(?i)" : "") + word(text)) {}
    std::string literal;
    bool any_case;
    RE2 pattern;
};

struct Patterns {
    // Searched without word boundaries, so a name inside a longer word counts as well.
    RE2 other_games{"(?i)Hold.?em|Omaha|Razz|Stud|Courchevel"};
    Word tournament_word{"Tournament", true};
    RE2 tournament{"Tournament #([0-9]+),[ \\t]+(.+)"};
    Word level_word{"Level", false};
    // Captures what stands between " - Level " and the next " (": " - Level IV (50/100)" gives
    // "IV". The class shuts out parentheses and line breaks, so a capture cannot run into a later
    // group.
    RE2 level{" - Level ([^()\\r\\n]+?) \\("};
    Word no_limit{"No Limit", true};
    Word pot_limit{"Pot Limit", true};
    Word limit{"Limit", true};
    Word usd{"USD", false}, eur{"EUR", false}, gbp{"GBP", false}, cad{"CAD", false};
};

const Patterns& patterns() {
    // The local static compiles the expressions once, on first use, and its initialization is
    // thread-safe, which matters because derivation may run on another thread.
    static const Patterns instance;
    return instance;
}

bool found(const RE2& pattern, std::string_view text) {
    return RE2::PartialMatch(text, pattern);
}

bool found(const Word& word, std::string_view text) {
    const auto fold = [&](char c) {
        return word.any_case && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    const auto at = std::search(text.begin(), text.end(), word.literal.begin(), word.literal.end(),
                                [&](char a, char b) { return fold(a) == fold(b); });
    // Non-ASCII case variants of a word are left to the full test.
    const bool plain_ascii = std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
    // Without a literal hit the regex could only match through non-ASCII letters, so pure ASCII
    // text can stop here.
    if (at == text.end() && plain_ascii) return false;
    // A literal hit is only a filter: "Limited" contains "Limit" but must still fail the word
    // test.
    return RE2::PartialMatch(text, word.pattern);
}

// Both stamps must name one UTC instant; the hand's must state a zero offset
// (a value error otherwise, which refuses the header).
bool same_instant(const std::string& header_stamp, const std::string& hand_stamp) {
    return facts::indexed_timestamp(header_stamp) == facts::indexed_timestamp(hand_stamp);
}

// The header evidence: nullopt when the raw text is not a PokerStars
// history, else the header record or a refusal.
std::optional<GameContext> stars_evidence(const nlohmann::json& hand, std::string_view raw_text) {
    const std::string_view header = source_binding::first_line(raw_text);
    const auto match = source_binding::stars_header(header);
    // From here on a failed test is a refusal, which derive_context returns even when the hand has
    // a good declaration; nullopt lets the declaration decide.
    if (!match) return std::nullopt;
    const auto refused = refusal(INVALID_ISSUE);
    const auto length = metadata_text::code_points(header);
    // The limit counts code points, not bytes, and a header of exactly HEADER_LIMIT passes. A
    // header that yields no count is refused too.
    if (!length || *length > HEADER_LIMIT) return refused;
    // hand.value throws on anything but an object, so derive_context tests that first. An absent
    // key reads as null here, which fails the comparisons below and so refuses the hand.
    if (!is_integer_one(hand.value("schema_version", nlohmann::json()))) return refused;
    const auto room = hand.value("room", nlohmann::json());
    const auto hand_id = hand.value("hand_id", nlohmann::json());
    if (room != "PokerStars" || !hand_id.is_string() || hand_id.get_ref<const std::string&>() != match->hand_id) {
        return refused;
    }
    const Patterns& re = patterns();
    const std::string game(core::trim(match->game_part));
    if (found(re.other_games, game)) return refused;

    GameContext context;
    context.basis = "stars_header";
    context.kind = "cash";
    if (found(re.tournament_word, game)) {
        std::string id, rest;
        // The any-case word test decides that this is a tournament, and the stricter pattern must
        // then fit the whole text. "tournament #42, x" in lower case is therefore refused, not
        // taken for a cash game. A second "Tournament" in the rest is refused as ambiguous.
        if (!RE2::FullMatch(game, re.tournament, &id, &rest) || found(re.tournament_word, rest) ||
            !metadata_text::is_label(id, TOURNAMENT_ID_LIMIT)) {
            return refused;
        }
        context.kind = "tournament";
        context.tournament_id = id;
        if (found(re.level_word, game)) {
            re2::StringPiece input(game);
            std::string level, first;
            int count = 0;
            // FindAndConsume moves input past each match, so the loop counts the levels. Once the
            // word "Level" occurs, exactly one well-formed level is required; without the word the
            // level stays unset and the tournament still stands.
            while (RE2::FindAndConsume(&input, re.level, &level)) {
                if (count++ == 0) first = level;
            }
            if (count != 1 || !metadata_text::is_label(first, LEVEL_LIMIT)) return refused;
            context.level = first;
        }
    }

    std::string variant;
    // A ValueError from the variant or from either timestamp becomes a refusal and does not reach
    // the caller.
    try {
        variant = std::string(variants::normalize_variant(game));
        const auto stamp = hand.value("timestamp", nlohmann::json());
        if (!stamp.is_string() || !same_instant(parser::stars_timestamp(header), stamp.get<std::string>())) {
            return refused;
        }
    } catch (const core::ValueError&) {
        return refused;
    }
    std::string betting;
    // Plain "Limit" must come last: it is also a whole word inside "No Limit" and "Pot Limit" and
    // would claim both.
    if (found(re.no_limit, game)) {
        betting = "no_limit";
    } else if (found(re.pot_limit, game)) {
        betting = "pot_limit";
    } else if (found(re.limit, game)) {
        betting = "limit";
    } else {
        return refused;
    }
    std::string currency;
    // Tournaments are settled first, since their header text may also name a currency that is not
    // the unit of the hand's amounts.
    if (context.kind == "tournament") {
        currency = "CHIPS";
    } else if (found(re.usd, game)) {
        currency = "USD";
    } else if (found(re.eur, game)) {
        currency = "EUR";
    } else if (found(re.gbp, game)) {
        currency = "GBP";
    } else if (found(re.cad, game)) {
        currency = "CAD";
    } else if (game.find("€") != std::string::npos) {
        currency = "EUR";
    } else if (game.find("£") != std::string::npos) {
        currency = "GBP";
    } else if (game.find('$') != std::string::npos) {
        currency = "USD";
    } else {
        currency = "PLAY";
    }
    const int64_t unit_scale = (currency == "CHIPS" || currency == "PLAY") ? 1 : 100;
    const auto scale = hand.value("unit_scale", nlohmann::json());
    // The hand must repeat what the header says, so a USD hand with a unit_scale of 1 is refused.
    // The integer test also keeps out 100.0, which would compare equal to 100.
    if (hand.value("variant", nlohmann::json()) != variant || hand.value("betting", nlohmann::json()) != betting ||
        hand.value("currency", nlohmann::json()) != currency || !scale.is_number_integer() || scale != unit_scale) {
        return refused;
    }
    return context;
}

}  // namespace

// Both arguments are spliced in as SQL text, so they must be an alias and an expression written by
// the calling code, not data. With "c" and "h.digest" the test reads c.canonical_digest=h.digest.
// A LEFT JOIN without a context row makes the condition NULL, which falls to 'unknown'.
std::string kind_sql(std::string_view context, std::string_view digest) {
    const std::string gc(context);
    return "CASE WHEN " + gc + ".context_version=1 AND " + gc + ".canonical_digest=" + std::string(digest) + " AND " +
           gc + ".issue IS NULL AND " + gc + ".game_kind IN ('cash','tournament') THEN " + gc +
           ".game_kind ELSE 'unknown' END";
}

GameContext derive_context(const nlohmann::json& hand, std::string_view raw_text) {
    if (!hand.is_object()) return refusal(NOT_A_HAND_ISSUE);
    std::optional<GameContext> declared;
    if (hand.contains("game_context")) {
        try {
            // Parsed before the header is looked at, so a malformed declaration refuses the hand
            // even if its header is sound.
            declared = parse_declaration(hand["game_context"]);
        } catch (const core::ValueError&) {
            return refusal(INVALID_ISSUE);
        }
    }
    if (auto header = stars_evidence(hand, raw_text)) {
        if (header->issue || !declared) return *header;
        // Kind and tournament id must match exactly, but a declaration may omit the level.
        // Declared tournament "42" without a level agrees with a header for "42" at level "III",
        // and the header's fuller record is returned.
        const bool agrees = declared->kind == header->kind && declared->tournament_id == header->tournament_id &&
                            (!declared->level || declared->level == header->level);
        return agrees ? *header : refusal(INVALID_ISSUE);
    }
    // With neither source the default record is returned, not a refusal.
    return declared ? *declared : GameContext{};
}

namespace {

constexpr const char* READ_HAND_SQL = "SELECT digest, raw_text, canonical FROM hands WHERE id=?1";
// Each column but the key is overwritten on conflict, so nothing from an earlier digest survives.
// The parameters follow the bind order in upsert; a new column has to be added to both lists, the
// values and the binds.
constexpr const char* UPSERT_SQL =
    "INSERT INTO hand_game_context(hand_row_id,context_version,canonical_digest,raw_sha256,game_kind,"
    "tournament_id,level,basis,issue,data) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10) "
    "ON CONFLICT(hand_row_id) DO UPDATE SET context_version=excluded.context_version,"
    "canonical_digest=excluded.canonical_digest,raw_sha256=excluded.raw_sha256,game_kind=excluded.game_kind,"
    "tournament_id=excluded.tournament_id,level=excluded.level,basis=excluded.basis,issue=excluded.issue,"
    "data=excluded.data";

}  // namespace

// statements_ is set from own_, which works because own_ is declared, and so initialized, first.
ContextWriter::ContextWriter(core::Connection& db)
    : own_(std::make_unique<statement_cache::StatementCache>(db)), statements_(own_.get()), db_(&db) {}

// own_ stays null here, so the caller's cache has to outlive this writer.
ContextWriter::ContextWriter(statement_cache::StatementCache& statements)
    : statements_(&statements), db_(&statements.db()) {}

GameContext ContextWriter::write(int64_t row_id, const nlohmann::json& hand, std::string_view canonical_digest,
                                 std::string_view raw_text) {
    if (!db_->in_transaction()) throw core::ValueError("Game context writing requires a transaction");
    if (row_id <= 0) throw core::ValueError("Invalid game context source binding");
    const auto stored = source_binding::read_stored_hand(*statements_->use(READ_HAND_SQL), row_id);
    // Both digest and raw text must equal the stored row, so the context cannot be recorded
    // against a different version of the hand.
    if (!stored || stored->digest != canonical_digest || stored->raw_text != raw_text) {
        throw core::ValueError("Game context must use the stored hand digest and original raw text");
    }
    // A hand that is not an object skips the binding; derive_context then records NOT_A_HAND_ISSUE
    // for it.
    if (hand.is_object()) source_binding::bind(hand, canonical_digest, stored->canonical);
    GameContext context = derive_context(hand, raw_text);
    store(row_id, context, canonical_digest, raw_text);
    return context;
}

DerivedContext derive_ahead(const nlohmann::json& hand, std::string_view raw_text) {
    // The lambda holds references, so hand and raw_text must stay alive until compute_ahead has
    // run it.
    return source_binding::compute_ahead<GameContext>([&] { return derive_context(hand, raw_text); });
}

GameContext ContextWriter::write_trusted(int64_t row_id, const DerivedContext& derived,
                                         std::string_view canonical_digest, std::string_view raw_sha256) {
    if (!db_->in_transaction()) throw core::ValueError("Game context writing requires a transaction");
    if (row_id <= 0) throw core::ValueError("Invalid game context source binding");
    const GameContext& context = derived.get();
    upsert(row_id, context, canonical_digest, raw_sha256);
    return context;
}

void ContextWriter::store(int64_t row_id, const GameContext& context, std::string_view canonical_digest,
                          std::string_view raw_text) {
    upsert(row_id, context, canonical_digest, core::sha256_hex(raw_text));
}

void ContextWriter::upsert(int64_t row_id, const GameContext& context, std::string_view canonical_digest,
                           std::string_view raw_sha256) {
    auto upsert = statements_->use(UPSERT_SQL);
    upsert->bind(1, row_id)
        .bind(2, CONTEXT_VERSION)
        .bind(3, canonical_digest)
        .bind(4, raw_sha256)
        .bind(5, context.kind)
        .bind(6, context.tournament_id)
        .bind(7, context.level)
        .bind(8, context.basis)
        .bind(9, context.issue)
        .bind(10, core::canonical_json(context.to_json()));
    upsert->run();
}

GameContext write_context(core::Connection& db, int64_t row_id, const nlohmann::json& hand,
                          std::string_view canonical_digest, std::string_view raw_text) {
    // Each call builds a writer with its own statement cache; for many rows, keep one
    // ContextWriter instead.
    return ContextWriter(db).write(row_id, hand, canonical_digest, raw_text);
}

int64_t backfill(core::Connection& db, const std::function<void()>& check) {
    // check may be empty, and calling an empty std::function throws. If check itself throws, the
    // loop ends and the rows written so far are left to the caller's transaction.
    const auto run_check = [&] {
        if (check) check();
    };
    if (!db.in_transaction()) throw core::ValueError("Game context backfill requires a transaction");
    assert_schema(db);
    run_check();
    // The ids are gathered and the select closed before any write, because SQLite does not define
    // what a running select sees of changes to the tables it reads.
    std::vector<int64_t> stale;
    {
        // IS NOT gives a definite answer when one side is NULL, where != would drop the row. The
        // literal version 1 also stands in kind_sql and the table's CHECK, while upsert binds
        // CONTEXT_VERSION, so they must change together.
        auto select = db.prepare(
            "SELECT h.id FROM hands h LEFT JOIN hand_game_context c ON c.hand_row_id=h.id "
            "WHERE c.hand_row_id IS NULL OR c.canonical_digest IS NOT h.digest OR c.context_version IS NOT 1 "
            "ORDER BY h.id");
        while (select.step()) stale.push_back(select.column_int64(0));
    }
    ContextWriter writer(db);
    auto read = db.prepare("SELECT digest, raw_text, canonical FROM hands WHERE id=?1");
    int64_t written = 0;
    for (const int64_t row_id : stale) {
        run_check();
        const auto stored = source_binding::read_stored_hand(read, row_id);
        if (!stored) continue;
        // A stored text that does not read strictly, or no longer hashes to
        // the row's digest, is no hand this row could be bound to.
        nlohmann::json hand;
        if (core::sha256_hex(stored->canonical) == stored->digest) {
            try {
                hand = core::parse_strict_json(stored->canonical);
            } catch (const core::ValueError&) {
                hand = nullptr;
            }
        }
        // A null hand still gets a row, holding an issue under the current digest, so the next
        // backfill does not select it again.
        writer.store(row_id, derive_context(hand, stored->raw_text), stored->digest, stored->raw_text);
        ++written;
        run_check();
    }
    run_check();
    return written;
}

}  // namespace qm::game_context
