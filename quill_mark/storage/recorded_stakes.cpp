/*
 * Works out the stakes of a hand from its own source text and stores them for that hand.
 * derive_stakes chooses the path: a recognised header line, a JSON source, or neither, which
 * leaves just the identity of betting, currency and unit scale. A source that contradicts its hand
 * yields a record carrying an issue, whereas a writer called on broken terms throws. StakesWriter
 * stores that record first and then runs the native writer, whose result, if there is one, is
 * returned instead. The duplicate check derives both sides anew from their texts and does not
 * consult stored stakes.
 */
#include "quill_mark/storage/recorded_stakes.hpp"

#include <re2/re2.h>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/text.hpp"
#include "quill_mark/hands/parser_stars.hpp"
#include "quill_mark/hands/variants.hpp"
#include "quill_mark/storage/game_context.hpp"
#include "quill_mark/hands/metadata_text.hpp"
#include "quill_mark/storage/import/native_recorded_stakes.hpp"
#include "quill_mark/storage/import/source_binding.hpp"
#include "quill_mark/storage/queries/stakes_sql.hpp"

namespace qm::recorded_stakes {

namespace {

// A missing member and an explicit null read alike, so the comparisons built on this treat them as
// equal.
nlohmann::json field(const nlohmann::json& object, const char* name) {
    const auto found = object.find(name);
    return found == object.end() ? nlohmann::json(nullptr) : *found;
}

enum class Kind { Null, Boolean, Integer, Float, String, Array, Object, Other };

// Signed and unsigned integers share one kind, so a 5 that was parsed as unsigned still equals a
// signed 5.
Kind kind_of(const nlohmann::json& value) {
    if (value.is_null()) return Kind::Null;
    if (value.is_boolean()) return Kind::Boolean;
    if (value.is_number_integer()) return Kind::Integer;
    if (value.is_number_float()) return Kind::Float;
    if (value.is_string()) return Kind::String;
    if (value.is_array()) return Kind::Array;
    if (value.is_object()) return Kind::Object;
    return Kind::Other;
}

// Equality of JSON type and value: an integer never equals a fraction, a
// boolean never a number.
bool same_json(const nlohmann::json& a, const nlohmann::json& b) {
    const Kind kind = kind_of(a);
    // Needed before the final ==, because the library compares numbers across types and would call
    // 1 and 1.0 equal.
    if (kind != kind_of(b)) return false;
    if (kind == Kind::Array) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i) {
            if (!same_json(a[i], b[i])) return false;
        }
        return true;
    }
    if (kind == Kind::Object) {
        // With equal sizes, finding each key of one object in the other proves that the key sets
        // match; the order of members plays no part.
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            const auto other = b.find(it.key());
            if (other == b.end() || !same_json(it.value(), *other)) return false;
        }
        return true;
    }
    return a == b;
}

RecordedStakes with_issue(const nlohmann::json& hand, const char* issue) {
    return unknown_record(hand, std::string(issue));
}

// The amount of one header stakes token in units of the scale, or nullopt
// when it is too long, not a whole number of units or out of range.
std::optional<int64_t> header_amount(std::string_view token, int64_t scale) {
    // "$0.50" at scale 100 leaves the digits "050" with two fraction digits, that is 50/100.
    // Cancelling against the scale leaves factor 1 and denominator 1, so the result is 50. "1,000"
    // has denominator 1, keeps factor 100 and gives 100000.
    std::string digits;
    size_t fraction_digits = 0;
    size_t whole_digits = 0;
    bool in_fraction = false;
    for (size_t i = 0; i < token.size(); ++i) {
        const char c = token[i];
        if (c >= '0' && c <= '9') {
            digits.push_back(c);
            (in_fraction ? fraction_digits : whole_digits)++;
        } else if (c == '.') {
            in_fraction = true;
        }
        // Currency signs and group commas carry no value.
    }
    if (whole_digits > 32 || fraction_digits > 16 || whole_digits == 0) return std::nullopt;
    using u128 = unsigned __int128;
    // The amount times 10^fraction_digits. With at most 16 fraction digits,
    // more than 34 significant digits is far beyond the bound.
    u128 numerator = 0;
    // The last digit is kept even when it is zero, so "0" arrives as a numerator of 0 and is
    // refused further down.
    size_t start = 0;
    while (start + 1 < digits.size() && digits[start] == '0') ++start;
    // Thirty-four digits stay below the limit of an unsigned 128-bit integer, which is about
    // 3.4e38, so the loop that builds the numerator cannot wrap.
    if (digits.size() - start > 34) return std::nullopt;
    for (size_t i = start; i < digits.size(); ++i) numerator = numerator * 10 + static_cast<u128>(digits[i] - '0');
    u128 denominator = 1;
    for (size_t i = 0; i < fraction_digits; ++i) denominator *= 10;
    u128 factor = static_cast<u128>(scale);
    // Cancel the common factors of the scale and the power of ten first so
    // that nothing overflows.
    u128 a = factor, b = denominator;
    // Euclid's algorithm; afterwards a holds the greatest common divisor of the scale and the
    // power of ten.
    while (b != 0) {
        const u128 t = a % b;
        a = b;
        b = t;
    }
    factor /= a;
    denominator /= a;
    // What is left of the denominator must divide the amount. "0.005" at scale 100 leaves 5 over
    // 10, half a unit, and is refused rather than rounded.
    if (numerator % denominator != 0) return std::nullopt;
    const u128 units = numerator / denominator;
    // Dividing the limit by the factor tests the product before it is formed, so the
    // multiplication and the cast below stay in range.
    if (units == 0 || units > static_cast<u128>(SAFE_INTEGER_MAX) / factor) return std::nullopt;
    return static_cast<int64_t>(units * factor);
}

// Matches a pair in parentheses such as "($0.50/$1.00 USD)". The currency word lies outside the
// two groups and is not compared with the hand. Each group holds at least one digit before the
// point, which header_amount requires. The pattern is compiled once, on first use.
const RE2& stakes_pair_pattern() {
    static const RE2 pattern(
        "\\(([$€£]?[0-9][0-9,]*(?:\\.[0-9]+)?)/([$€£]?[0-9][0-9,]*(?:\\.[0-9]+)?)"
        "(?:[ \\t]+(?:USD|EUR|GBP|CAD|PLAY|CHIPS))?\\)");
    return pattern;
}

RecordedStakes from_stars_header(const nlohmann::json& hand, std::string_view raw_text, std::string_view header,
                                 size_t prefix_length, const RecordedStakes& identity) {
    if (header.size() > HEADER_LIMIT_BYTES) return with_issue(hand, INVALID_ISSUE);
    // The hand and the text must first agree on a header context without an issue; no amount is
    // read otherwise.
    const auto context = game_context::derive_context(hand, raw_text);
    if (context.basis != "stars_header" || context.issue) return with_issue(hand, INVALID_ISSUE);
    // The search begins at the game part, so parentheses earlier in the line are never taken for
    // stakes.
    re2::StringPiece input(header.data() + prefix_length, header.size() - prefix_length);
    std::string first_token, second_token;
    std::optional<std::pair<int64_t, int64_t>> amounts;
    // The whole rest of the line is searched, not just the first pair. Repeated pairs are compared
    // as amounts, so "($1/$2)" and "($1.00/$2.00)" agree, while two different pairs make the
    // header invalid.
    while (RE2::FindAndConsume(&input, stakes_pair_pattern(), &first_token, &second_token)) {
        const auto first = header_amount(first_token, *identity.unit_scale);
        const auto second = header_amount(second_token, *identity.unit_scale);
        if (!first || !second) return with_issue(hand, INVALID_ISSUE);
        const std::pair<int64_t, int64_t> pair{*first, *second};
        if (amounts && *amounts != pair) return with_issue(hand, INVALID_ISSUE);
        amounts = pair;
    }
    RecordedStakes record = identity;
    // A header without a pair is no error: the identity is returned as it came, without amounts.
    if (!amounts) return record;
    // In a limit game the pair names the bets: "($2/$4)" at scale 100 sets small_bet 200 and
    // big_bet 400 and leaves the blinds alone. Other betting reads the same pair as blinds. The
    // caller has already made sure that betting and unit_scale are set.
    if (*identity.betting == "limit") {
        record.small_bet = amounts->first;
        record.big_bet = amounts->second;
    } else {
        record.small_blind = amounts->first;
        record.big_blind = amounts->second;
    }
    record.basis = "stars_header";
    return record;
}

// A schema-1 source may name its game by any accepted label, which the
// reader normalised in the hand; schema-2 ids are compared as they are.
bool same_variant(const nlohmann::json& source, const nlohmann::json& hand) {
    const auto source_variant = field(source, "variant");
    const auto hand_variant = field(hand, "variant");
    const auto version = field(source, "schema_version");
    // Only the source side is normalised. A missing version, or a 1 written as a fraction, also
    // takes the exact comparison.
    if (!(version.is_number_integer() && version == 1)) return same_json(source_variant, hand_variant);
    if (!source_variant.is_string() || !hand_variant.is_string()) return false;
    try {
        // A label that normalize_variant refuses counts as a mismatch and does not end the
        // derivation with an exception.
        return variants::normalize_variant(source_variant.get_ref<const std::string&>()) ==
               hand_variant.get_ref<const std::string&>();
    } catch (const core::ValueError&) {
        return false;
    }
}

RecordedStakes from_json_source(const nlohmann::json& hand, std::string_view raw_text,
                                const RecordedStakes& identity) {
    // The size is tested before parsing, so an oversized source costs no parse. It has its own
    // issue, which keeps it apart from a source that is malformed or contradicts the hand.
    if (raw_text.size() > SOURCE_LIMIT_BYTES) return with_issue(hand, UNAVAILABLE_ISSUE);
    nlohmann::json source;
    try {
        source = core::parse_strict_json(raw_text);
    } catch (const std::exception&) {
        return with_issue(hand, INVALID_ISSUE);
    }
    if (!source.is_object()) return with_issue(hand, INVALID_ISSUE);
    // The source must repeat these members of the hand with the same JSON type and value. One
    // absent on both sides passes, since both read as null. The variant is left to same_variant
    // because its spelling may differ.
    for (const char* name : {"schema_version", "room", "hand_id", "timestamp", "betting", "currency", "unit_scale",
                             "small_blind", "big_blind"}) {
        if (!same_json(field(source, name), field(hand, name))) return with_issue(hand, INVALID_ISSUE);
    }
    if (!same_variant(source, hand)) return with_issue(hand, INVALID_ISSUE);
    RecordedStakes record = identity;
    bool reported = false;
    // The pointers lead into record, so a blind is written straight to its member. One refused
    // blind discards the whole record, even when the other was already taken.
    for (auto [name, target] : {std::pair{"small_blind", &record.small_blind}, {"big_blind", &record.big_blind}}) {
        const auto value = field(source, name);
        // A null or zero blind counts as not reported and leaves its member as it was; basis
        // changes only when at least one blind was reported.
        if (value.is_null() || (value.is_number_integer() && value == 0)) continue;
        const auto amount = metadata_text::safe_integer(value, 1);
        if (!amount) return with_issue(hand, INVALID_ISSUE);
        *target = amount;
        reported = true;
    }
    if (reported) record.basis = "canonical_blinds";
    return record;
}

}  // namespace

RecordedStakes derive_stakes(const nlohmann::json& hand, std::string_view raw_text) {
    if (!hand.is_object()) return with_issue(hand, INVALID_ISSUE);
    const RecordedStakes identity = unknown_record(hand, std::nullopt);
    // The paths below dereference these optionals without another test, so a hand lacking one of
    // them must stop here.
    if (!identity.betting || !identity.currency || !identity.unit_scale) return with_issue(hand, INVALID_ISSUE);
    const std::string_view header = source_binding::first_line(raw_text);
    if (const auto match = source_binding::stars_header(header)) {
        // game_part is a view into the header line, which is why subtracting the pointers gives
        // its byte offset. A match holding a copy of the text would break this.
        const size_t prefix = static_cast<size_t>(match->game_part.data() - header.data());
        return from_stars_header(hand, raw_text, header, prefix, identity);
    }
    const std::string_view text = core::trim(raw_text);
    // The trimmed view serves only to recognise a JSON object. Text of any other form is not an
    // issue; its record just has no amounts.
    if (text.empty() || text.front() != '{') return identity;
    return from_json_source(hand, raw_text, identity);
}

namespace {

constexpr const char* READ_HAND_SQL = "SELECT digest, raw_text, canonical FROM hands WHERE id=?1";

const std::string& upsert_sql() {
    static const std::string sql = stakes_sql::upsert_sql("hand_recorded_stakes");
    return sql;
}

}  // namespace

// This writer owns its statement cache and statements_ points into it, so own_ must be set up
// before statements_.
StakesWriter::StakesWriter(core::Connection& db)
    : own_(std::make_unique<statement_cache::StatementCache>(db)),
      statements_(own_.get()),
      db_(&db),
      native_(std::make_unique<native_recorded_stakes::NativeWriter>(db)) {}

// Here the cache is borrowed: it and its connection must outlive the writer.
StakesWriter::StakesWriter(statement_cache::StatementCache& statements)
    : statements_(&statements),
      db_(&statements.db()),
      native_(std::make_unique<native_recorded_stakes::NativeWriter>(statements.db())) {}

StakesWriter::~StakesWriter() = default;

RecordedStakes StakesWriter::write(int64_t hand_row_id, const nlohmann::json& hand, std::string_view canonical_digest,
                                   std::string_view raw_text) {
    // The check of the stored hand and the writes that follow belong to one transaction, which the
    // caller opens and ends.
    if (!db_->in_transaction()) throw core::ValueError("Recorded stakes writing requires a transaction");
    if (hand_row_id <= 0 || !hand.is_object()) throw core::ValueError("Invalid recorded stakes source binding");
    // The caller's digest and text are compared with the stored row, so stakes can't be written
    // for a hand from some other source.
    const auto stored = source_binding::read_stored_hand(*statements_->use(READ_HAND_SQL), hand_row_id);
    const char* mismatch = "Recorded stakes must use the stored canonical digest and original raw text";
    if (!stored || stored->digest != canonical_digest || stored->raw_text != raw_text) {
        throw core::ValueError(mismatch);
    }
    try {
        // Ties the hand object itself to the digest and the stored canonical text. Its refusal is
        // raised again with the message used above, so callers see one error for every mismatch.
        source_binding::bind(hand, canonical_digest, stored->canonical);
    } catch (const core::ValueError&) {
        throw core::ValueError(mismatch);
    }
    const RecordedStakes record = derive_stakes(hand, raw_text);
    return store_with_native(hand_row_id, record, hand, canonical_digest, raw_text, core::sha256_hex(raw_text));
}

// Derivation needs no connection, so it can be done before the transaction; write_trusted takes
// the result.
DerivedStakes derive_ahead(const nlohmann::json& hand, std::string_view raw_text) {
    return source_binding::compute_ahead<RecordedStakes>([&] { return derive_stakes(hand, raw_text); });
}

// Unlike write, this does not read the stored hand back. The caller must see to it that the
// digest, the text, its hash and the derived record all belong to the hand of this row id.
RecordedStakes StakesWriter::write_trusted(int64_t hand_row_id, const nlohmann::json& hand,
                                           std::string_view canonical_digest, std::string_view raw_text,
                                           std::string_view raw_sha256, const DerivedStakes& derived) {
    if (!db_->in_transaction()) throw core::ValueError("Recorded stakes writing requires a transaction");
    if (hand_row_id <= 0 || !hand.is_object()) throw core::ValueError("Invalid recorded stakes source binding");
    return store_with_native(hand_row_id, derived.get(), hand, canonical_digest, raw_text, raw_sha256);
}

RecordedStakes StakesWriter::store_with_native(int64_t hand_row_id, const RecordedStakes& record,
                                               const nlohmann::json& hand, std::string_view canonical_digest,
                                               std::string_view raw_text, std::string_view raw_sha256) {
    // The record is stored even when the native writer then supplies its own, so the returned
    // stakes may differ from those written here.
    store(hand_row_id, record, canonical_digest, raw_sha256);
    if (auto native = native_->write(hand_row_id, hand, canonical_digest, raw_text)) return *native;
    return record;
}

void StakesWriter::store(int64_t hand_row_id, const RecordedStakes& record, std::string_view canonical_digest,
                         std::string_view raw_sha256) {
    auto upsert = statements_->use(upsert_sql());
    stakes_sql::bind_upsert(*upsert, hand_row_id, STAKES_VERSION, canonical_digest, raw_sha256, record);
    upsert->run();
}

// Builds a writer with a cache of its own for a single hand; a caller with many hands should keep
// one StakesWriter so that its statements are reused.
RecordedStakes write_stakes(core::Connection& db, int64_t hand_row_id, const nlohmann::json& hand,
                            std::string_view canonical_digest, std::string_view raw_text) {
    return StakesWriter(db).write(hand_row_id, hand, canonical_digest, raw_text);
}

namespace {

std::string stored_raw_text(core::Connection& db, int64_t row_id) {
    auto statement = db.prepare("SELECT raw_text FROM hands WHERE id=?1");
    statement.bind(1, row_id);
    // An absent row must not pass for an empty text, from which no stakes could be derived and any
    // conflict would go unnoticed.
    if (!statement.step()) throw core::ValueError("Retained hand disappeared while comparing recorded stakes");
    return statement.column_text(0);
}

// Basis and issue are left out: the question is whether the stakes agree, not how they were found.
// An unset amount equals only another unset one.
bool same_stakes(const RecordedStakes& a, const RecordedStakes& b) {
    return a.betting == b.betting && a.currency == b.currency && a.unit_scale == b.unit_scale &&
           a.small_blind == b.small_blind && a.big_blind == b.big_blind && a.small_bet == b.small_bet &&
           a.big_bet == b.big_bet && a.ante_amount == b.ante_amount && a.ante_mode == b.ante_mode;
}

bool healthy_header(const RecordedStakes& record) { return record.basis == "stars_header" && !record.issue; }

}  // namespace

void assert_duplicate_compatible(core::Connection& db, int64_t stored_hand_row_id, const nlohmann::json& hand,
                                 std::string_view raw_text) {
    // Native stakes come first. Once the incoming text yields them, the header comparison is
    // skipped, even when the stored text yields none. Both sides are derived with the incoming
    // hand, so only the two texts can make them differ.
    if (const auto incoming = native_recorded_stakes::derive(hand, raw_text)) {
        const auto stored = native_recorded_stakes::derive(hand, stored_raw_text(db, stored_hand_row_id));
        if (stored && !same_stakes(*incoming, *stored)) {
            throw core::ValueError(
                "Conflicting native recorded stakes for the same hand; original source preserved");
        }
        return;
    }
    const RecordedStakes incoming = derive_stakes(hand, raw_text);
    // Incoming stakes that don't come from a sound header are accepted without reading the stored
    // text. A conflict needs such a header on both sides.
    if (!healthy_header(incoming)) return;
    const RecordedStakes stored = derive_stakes(hand, stored_raw_text(db, stored_hand_row_id));
    if (healthy_header(stored) && !same_stakes(incoming, stored)) {
        throw core::ValueError(
            "Conflicting recorded stakes for the same hand. Existing hand and original source metadata preserved.");
    }
}

}  // namespace qm::recorded_stakes
