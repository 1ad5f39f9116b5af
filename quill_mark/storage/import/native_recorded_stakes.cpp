/*
 * Derives the stakes of a hand from the first line of its raw text and keeps them in a table with
 * one row per hand. `derive` accepts a header only when it agrees with the parsed hand, and
 * `write` stores the result if the schema is installed. The same SQL texts both create the table,
 * index and triggers and serve as the expected layout in `schema_ready`, so changing one makes
 * databases that hold the earlier text fail that check. Installation needs the caller's
 * transaction.
 */
#include "quill_mark/storage/import/native_recorded_stakes.hpp"

#include <set>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/hands/club_archive_parser.hpp"
#include "quill_mark/hands/parser_stars.hpp"
#include "quill_mark/storage/schema/layout.hpp"
#include "quill_mark/storage/schema/metadata_schema.hpp"
#include "quill_mark/storage/queries/stakes_sql.hpp"

namespace qm::native_recorded_stakes {

using recorded_stakes::RecordedStakes;

// The last CHECK ties the amounts to the betting: 'limit' needs both bets and null blinds, while
// 'no_limit' and 'pot_limit' need both blinds and null bets. `derive` fills the record the same
// way, so the two must change together.
const std::string TABLE_SQL =
    "CREATE TABLE hand_native_recorded_stakes(\n"
    "    hand_row_id INTEGER PRIMARY KEY REFERENCES hands(id) ON DELETE CASCADE,\n"
    "    stakes_version INTEGER NOT NULL CHECK(stakes_version=2),\n"
    "    canonical_digest TEXT NOT NULL,\n"
    "    raw_sha256 TEXT NOT NULL,\n"
    "    betting TEXT NOT NULL CHECK(betting IN ('limit','pot_limit','no_limit')),\n"
    "    currency TEXT NOT NULL,\n"
    "    unit_scale INTEGER NOT NULL CHECK(typeof(unit_scale)='integer' AND unit_scale>0 AND "
    "unit_scale<=9007199254740991),\n"
    "    small_blind INTEGER,\n"
    "    big_blind INTEGER,\n"
    "    small_bet INTEGER,\n"
    "    big_bet INTEGER,\n"
    "    ante_amount INTEGER,\n"
    "    ante_mode TEXT NOT NULL CHECK(ante_mode='unknown'),\n"
    "    basis TEXT NOT NULL CHECK(basis='native_header'),\n"
    "    issue TEXT,\n"
    "    data TEXT NOT NULL CHECK(length(data)<=8192),\n"
    "    CHECK(ante_amount IS NULL),\n"
    "    CHECK((betting='limit' AND small_blind IS NULL AND big_blind IS NULL AND typeof(small_bet)='integer' AND "
    "small_bet>0 AND small_bet<=9007199254740991 AND typeof(big_bet)='integer' AND big_bet>0 AND "
    "big_bet<=9007199254740991) OR (betting IN ('no_limit','pot_limit') AND small_bet IS NULL AND big_bet IS NULL "
    "AND typeof(small_blind)='integer' AND small_blind>0 AND small_blind<=9007199254740991 AND "
    "typeof(big_blind)='integer' AND big_blind>0 AND big_blind<=9007199254740991))\n"
    ")";

const std::string INDEX_SQL =
    "CREATE INDEX native_stakes_scope ON hand_native_recorded_stakes"
    "(currency,unit_scale,betting,small_blind,big_blind,small_bet,big_bet,hand_row_id)";

const std::string INSERT_TRIGGER_SQL = std::string(
    "CREATE TRIGGER native_stakes_insert AFTER INSERT ON hand_native_recorded_stakes BEGIN ") +
    recorded_stakes::ADVANCE_SQL + " END";
// The WHEN clause keeps an upsert that rewrites a row with equal values from running ADVANCE_SQL.
const std::string UPDATE_TRIGGER_SQL =
    std::string("CREATE TRIGGER native_stakes_update AFTER UPDATE ON hand_native_recorded_stakes WHEN ") +
    stakes_sql::any_column_differs(stakes_sql::STAKES_COLUMNS) + " BEGIN " + recorded_stakes::ADVANCE_SQL + " END";
const std::string DELETE_TRIGGER_SQL = std::string(
    "CREATE TRIGGER native_stakes_delete AFTER DELETE ON hand_native_recorded_stakes BEGIN ") +
    recorded_stakes::ADVANCE_SQL + " END";
// Stakes derived from replaced source text must not survive it, so changing the hand drops its
// row, which in turn fires `native_stakes_delete`. When both change in one transaction, update the
// hand first and write its stakes afterwards, or this trigger deletes the new row.
const std::string SOURCE_UPDATE_TRIGGER_SQL =
    "CREATE TRIGGER native_stakes_source_update AFTER UPDATE OF canonical,raw_text,digest ON hands WHEN " +
    stakes_sql::any_column_differs(stakes_sql::HAND_SOURCE_COLUMNS) +
    " BEGIN DELETE FROM hand_native_recorded_stakes WHERE hand_row_id=OLD.id; END";

namespace {

using metadata_schema::SchemaObject;

// The table comes first because `install_schema` executes the entries in this order and the index
// and triggers refer to it.
const SchemaObject OBJECTS[] = {
    {"hand_native_recorded_stakes", "table", &TABLE_SQL},
    {"native_stakes_scope", "index", &INDEX_SQL},
    {"native_stakes_insert", "trigger", &INSERT_TRIGGER_SQL},
    {"native_stakes_update", "trigger", &UPDATE_TRIGGER_SQL},
    {"native_stakes_delete", "trigger", &DELETE_TRIGGER_SQL},
    {"native_stakes_source_update", "trigger", &SOURCE_UPDATE_TRIGGER_SQL},
};

[[noreturn]] void layout_error() { throw std::runtime_error(LAYOUT_ERROR); }

}  // namespace

// Returns false only when none of the objects exists and true when all of them match. A partial
// set, a changed text or an unknown object with the `native_stakes_` prefix throws instead, so
// callers never work on a mixed layout.
bool schema_ready(core::Connection& db) {
    // Every object of this storage, whatever its type: the table by name and
    // everything named like its other objects.
    auto statement = db.prepare(
        "SELECT lower(name), type, sql FROM sqlite_master WHERE lower(name)='hand_native_recorded_stakes' OR "
        "lower(name) GLOB 'native_stakes_*'");
    std::set<std::string> seen;
    while (statement.step()) {
        const std::string name = statement.column_text(0);
        const SchemaObject* spec = nullptr;
        for (const SchemaObject& candidate : OBJECTS) {
            if (name == candidate.name) spec = &candidate;
        }
        const auto sql = statement.column_optional_text(2);
        // `spec` stays null for a name that is not in OBJECTS, so it has to be tested before it is
        // dereferenced.
        if (!spec || statement.column_text(1) != spec->type || !sql ||
            !layout::same_stripped(*sql, *spec->sql)) {
            layout_error();
        }
        seen.insert(name);
    }
    if (seen.empty()) return false;
    if (seen.size() != std::size(OBJECTS)) layout_error();
    return true;
}

void assert_schema(core::Connection& db) {
    if (!schema_ready(db)) throw std::runtime_error(NOT_INSTALLED_ERROR);
}

void install_schema(core::Connection& db) {
    if (!db.in_transaction()) throw core::ValueError("Native stakes installation requires the caller transaction");
    if (schema_ready(db)) return;
    for (const SchemaObject& spec : OBJECTS) db.exec(*spec.sql);
}

// Gives null, not an error, whenever the header is unsupported, disagrees with the hand or holds
// an amount out of range.
std::optional<RecordedStakes> derive(const nlohmann::json& hand, std::string_view raw_text) {
    if (!hand.is_object()) return std::nullopt;
    std::string_view header = raw_text.substr(0, raw_text.find('\n'));
    if (header.ends_with('\r')) header.remove_suffix(1);
    if (header.size() > 8192) return std::nullopt;
    const auto parts = club_archive_parser::parse_header_line(header);
    const auto* game = parts ? club_archive_parser::supported_game(parts->title) : nullptr;
    if (game == nullptr) return std::nullopt;
    // Indexing a const JSON object with an absent key is undefined, hence the `contains` test. An
    // absent member becomes null and then fails the comparisons below.
    const auto member = [&](const char* name) { return hand.contains(name) ? hand[name] : nlohmann::json(); };
    const nlohmann::json hand_id = member("hand_id"), variant = member("variant"), betting = member("betting"),
                         scale = member("unit_scale"), currency = member("currency");
    const bool agrees = hand_id == parts->hand_id && variant == game->variant && betting == game->betting &&
                        scale.is_number_integer() && currency.is_string() && !currency.get_ref<const std::string&>().empty();
    if (!agrees) return std::nullopt;
    // An unsigned JSON number is compared as uint64_t, because a value above the int64_t maximum
    // could turn negative in a signed read and pass the upper limit. For example, 9007199254740992
    // is out of range, becomes 0 and is refused by the next test, as are zero and negative scales.
    const bool in_range = scale.is_number_unsigned()
                              ? scale.get<uint64_t>() <= static_cast<uint64_t>(recorded_stakes::SAFE_INTEGER_MAX)
                              : scale.get<int64_t>() <= recorded_stakes::SAFE_INTEGER_MAX;
    const int64_t unit_scale = in_range ? scale.get<int64_t>() : 0;
    if (unit_scale < 1) return std::nullopt;
    int64_t first = 0, second = 0;
    try {
        first = parser::money(parts->first_amount, unit_scale);
        second = parser::money(parts->second_amount, unit_scale);
    } catch (const core::ValueError&) {
        return std::nullopt;
    }
    // Same limits as the table's CHECK, so an amount of 0 ends here and not as a failed insert.
    const auto bounded = [](int64_t v) { return v >= 1 && v <= recorded_stakes::SAFE_INTEGER_MAX; };
    if (!bounded(first) || !bounded(second)) return std::nullopt;
    RecordedStakes record;
    record.schema_version = VALUE_VERSION;
    record.betting = std::string(game->betting);
    record.currency = currency.get<std::string>();
    record.unit_scale = unit_scale;
    // The same two header amounts are bets in a limit game and blinds in the others; the unused
    // pair stays unset.
    if (game->betting == "limit") {
        record.small_bet = first;
        record.big_bet = second;
    } else {
        record.small_blind = first;
        record.big_blind = second;
    }
    record.ante_mode = "unknown";
    record.basis = "native_header";
    return record;
}

NativeWriter::NativeWriter(core::Connection& db) : db_(&db) {}

std::optional<RecordedStakes> NativeWriter::write(int64_t hand_row_id, const nlohmann::json& hand,
                                                  std::string_view canonical_digest, std::string_view raw_text) {
    auto record = derive(hand, raw_text);
    // Without a derived record or an installed table nothing is written and the caller gets null;
    // a damaged layout still throws from `schema_ready`.
    if (!record || !schema_ready(*db_)) return std::nullopt;
    // Prepared on first use, since preparing fails while the table does not exist, and then reused
    // for later hands.
    if (!upsert_.valid()) upsert_ = db_->prepare(stakes_sql::upsert_sql("hand_native_recorded_stakes"));
    // The stored hash covers the whole raw text, not just the header line the stakes came from.
    stakes_sql::bind_upsert(upsert_, hand_row_id, VALUE_VERSION, canonical_digest, core::sha256_hex(raw_text), *record);
    upsert_.run();
    upsert_.reset();
    return record;
}

// Prepares the upsert anew on each call; for many hands, keep one `NativeWriter` instead.
std::optional<RecordedStakes> write(core::Connection& db, int64_t hand_row_id, const nlohmann::json& hand,
                                    std::string_view canonical_digest, std::string_view raw_text) {
    return NativeWriter(db).write(hand_row_id, hand, canonical_digest, raw_text);
}

}  // namespace qm::native_recorded_stakes
