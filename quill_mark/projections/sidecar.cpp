#include "quill_mark/projections/sidecar.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/storage/schema/layout.hpp"

namespace qm::sidecar {

// The limit of 16 characters is the length of MAX_REVISION and keeps the sum below from
// overflowing: even 9999999999999999 fits in 64 bits and is then refused by the final range test.
// Refusing a leading '0' rules out "0" as well as "01". A value stored as an SQL integer fails at
// once, because only text is canonical.
bool valid_generation(const core::SqlValue& value) {
    const auto* text = std::get_if<std::string>(&value);
    if (text == nullptr || text->empty() || text->size() > 16) return false;
    if ((*text)[0] == '0') return false;
    int64_t number = 0;
    for (char c : *text) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + (c - '0');
    }
    return number >= 1 && number <= MAX_REVISION;
}

// The table is looked up first because preparing a SELECT on a table that does not exist is an
// error, while a database without `meta` is an ordinary case here.
std::optional<core::SqlValue> meta_raw(core::Connection& db, std::string_view key) {
    if (!layout::table_exists(db, "meta")) return std::nullopt;
    auto select = db.prepare("SELECT value FROM meta WHERE key = ?1");
    select.bind(1, key);
    if (!select.step()) return std::nullopt;
    return select.column_value(0);
}

// The word "missing" cannot be mistaken for a generation, since valid ones hold digits only.
// Absence is therefore an answer the caller can compare, and only a malformed value throws.
std::string read_generation(core::Connection& db, std::string_view key, const std::string& invalid) {
    const auto value = meta_raw(db, key);
    if (!value) return "missing";
    if (!valid_generation(*value)) throw std::runtime_error(invalid);
    return std::get<std::string>(*value);
}

// Reading and writing are two statements, so the sum holds only while no other writer can come
// between them; a transaction of the caller gives that. The value is copied out so that it
// outlives the select, whose scope closes before the update is taken.
void raise_generation(Statements& sql, std::string_view key, const std::string& exhausted) {
    std::optional<core::SqlValue> value;
    {
        auto select = sql.use("SELECT value FROM meta WHERE key = ?1");
        select->bind(1, key);
        if (select->step()) value = select->column_value(0);
    }
    if (!value || !valid_generation(*value)) throw std::runtime_error(exhausted);
    const int64_t current = std::stoll(std::get<std::string>(*value));
    // The last permitted raise goes from 9007199254740990 to 9007199254740991; from there on each
    // call throws and the stored text stays as it is.
    if (current >= MAX_REVISION) throw std::runtime_error(exhausted);
    auto update = sql.use("UPDATE meta SET value = ?2 WHERE key = ?1");
    update->bind(1, key).bind(2, std::to_string(current + 1)).run();
}

void raise_generation(core::Connection& db, std::string_view key, const std::string& exhausted) {
    Statements sql(db);
    raise_generation(sql, key, exhausted);
}

std::string trigger_generation_raise(std::string_view key, std::string_view message) {
    return trigger_counter_raise("meta", key, 1, message);
}

// The arguments are pasted into the SQL text between quotes or as a bare table name, so they must
// be fixed words without a single quote. The double cast tests canonical form: '07' becomes 7 and
// then '7', which differs from the stored text, so the guard aborts.
std::string trigger_counter_raise(std::string_view table, std::string_view key, int64_t minimum,
                                  std::string_view message) {
    const std::string t(table), k(key);
    // RAISE(ABORT) undoes the statement that fired the trigger, so a row change and its counter
    // raise succeed or fail together. When the guard passes, the CASE yields NULL and the SELECT
    // has no effect.
    return "SELECT CASE WHEN NOT EXISTS(SELECT 1 FROM " + t + " WHERE key='" + k +
           "' AND typeof(value)='text' AND CAST(CAST(value AS INTEGER) AS TEXT)=value AND CAST(value AS "
           "INTEGER)>=" + std::to_string(minimum) + " AND CAST(value AS INTEGER)<9007199254740991) THEN RAISE(ABORT,'" +
           std::string(message) + "') END; UPDATE " + t +
           " SET value=CAST(CAST(value AS INTEGER)+1 AS TEXT) WHERE key='" + k + "';";
}

void require_transaction(core::Connection& db, const std::string& message) {
    if (!db.in_transaction()) throw core::ValueError(message);
}

// Indexes that SQLite makes by itself are named sqlite_autoindex_..., so they do not turn up under
// a table's own prefix and need no entry in the expected list.
std::vector<Stored> stored_with_prefix(core::Connection& db, std::string_view prefix) {
    std::string pattern;
    for (char c : prefix) {
        // An unescaped underscore is a LIKE wildcard: the prefix "line_" would also match a name
        // such as "lines". It becomes the pattern "line\_%" instead.
        if (c == '_' || c == '%' || c == '\\') pattern += '\\';
        pattern += c;
    }
    pattern += '%';
    auto select =
        db.prepare("SELECT type, name, sql FROM sqlite_schema WHERE name LIKE ?1 ESCAPE '\\' ORDER BY name");
    select.bind(1, pattern);
    std::vector<Stored> out;
    while (select.step()) {
        out.push_back({select.column_text(0), select.column_text(1), select.column_optional_text(2)});
    }
    return out;
}

// The pointer leads into `expected`, so it is good only while that vector lives and is not
// changed.
const Object* find_object(const std::vector<Object>& expected, std::string_view name) {
    for (const auto& object : expected) {
        if (object.name == name) return &object;
    }
    return nullptr;
}

bool matches(const Stored& stored, const Object& expected) {
    if (stored.type != expected.type || !stored.sql || stored.sql->empty()) return false;
    return layout::same_stripped(*stored.sql, expected.ddl);
}

// SQLite changes schema_version with every schema change, so an answer remembered under the same
// number still describes the same catalogue. Changes to rows do not move that number, so `compute`
// should judge the layout and not the content.
bool cached_ready(Statements& sql, std::string_view sidecar, const std::function<bool()>& compute) {
    int64_t schema = -1;
    {
        auto select = sql.use("PRAGMA schema_version");
        if (select->step()) schema = select->column_int64(0);
    }
    if (const auto* known = sql.remembered(sidecar); known != nullptr && known->schema == schema) return known->value;
    // If `compute` throws, nothing is remembered and the next call runs it again. The number was
    // read beforehand, so a schema change made by `compute` itself also leads to a fresh check.
    const bool ready = compute();
    sql.remember(sidecar, {schema, ready});
    return ready;
}

// The source tables must have a hand_row_id column, since each trigger body names it. For table
// "t", stem "s" and source "x", the insert trigger is t_s_insert, which runs DELETE FROM t WHERE
// hand_row_id =NEW.hand_row_id after each insert into x.
std::vector<Object> clearing_triggers(std::string_view table, const std::vector<ClearedBy>& sources) {
    const std::string t(table);
    const auto text = [&](const std::string& name, const std::string& event, const char* source,
                          const char* hands) {
        return Object{"trigger", name,
                      "CREATE TRIGGER " + name + " " + event + " ON " + source + " BEGIN DELETE FROM " + t +
                          " WHERE hand_row_id " + hands + "; END"};
    };
    std::vector<Object> out;
    for (const auto& [source, stem, read] : sources) {
        // An update clears only when it touches a column the rows read.
        const std::string name = t + "_" + stem;
        out.push_back(text(name + "_insert", "AFTER INSERT", source, "=NEW.hand_row_id"));
        // An update can move a row from hand 5 to hand 7. Both then hold outdated derived rows, so
        // the old and the new id are cleared.
        out.push_back(text(name + "_update", "AFTER UPDATE OF " + std::string(read), source,
                           "IN (OLD.hand_row_id,NEW.hand_row_id)"));
        out.push_back(text(name + "_delete", "AFTER DELETE", source, "=OLD.hand_row_id"));
    }
    return out;
}

// Triggers are compared byte for byte, so one changed space in a generated trigger makes the
// storage count as not ready, and install_disposable then drops and refills the table.
bool disposable_ready(core::Connection& db, std::string_view table, std::string_view ddl,
                      const std::vector<Object>& triggers) {
    const auto stored = layout::catalogue_entry(db, table);
    if (!stored || stored->type != "table" || !stored->sql || !layout::same_blanks(*stored->sql, ddl)) return false;
    return std::all_of(triggers.begin(), triggers.end(), [&](const Object& trigger) {
        const auto entry = layout::catalogue_entry(db, trigger.name);
        return entry && entry->type == "trigger" && entry->sql && *entry->sql == trigger.ddl;
    });
}

// Returns early, with the rows kept, only if the table and all its triggers are as expected. One
// differing trigger costs the whole table, because rows may have missed a clearing while it was
// wrong.
bool install_disposable(core::Connection& db, std::string_view table, std::string_view ddl,
                        const std::vector<Object>& triggers, bool leave_empty, const layout::Check& check,
                        const std::function<void(core::Connection&, const layout::Check&)>& backfill,
                        const std::string& what) {
    if (!db.in_transaction()) throw core::ValueError(what + " installation requires a transaction");
    if (disposable_ready(db, table, ddl, triggers)) return false;
    layout::run_check(check);
    // Rows kept while a trigger was missing may be stale: everything is made
    // again.
    for (const auto& trigger : triggers) {
        // The triggers are dropped by name because those on other tables would survive the drop of
        // the side table. The DROP uses the type found in the catalogue, since another kind of
        // object may hold the name.
        if (const auto entry = layout::catalogue_entry(db, trigger.name)) {
            db.exec("DROP " + entry->type + " \"" + trigger.name + "\"");
        }
    }
    if (const auto entry = layout::catalogue_entry(db, table)) {
        db.exec("DROP " + entry->type + " \"" + std::string(table) + "\"");
    }
    db.exec(ddl);
    for (const auto& trigger : triggers) db.exec(trigger.ddl);
    // The triggers already stand when the refill runs, so a later change to a source clears the
    // rows just written. With `leave_empty` the caller takes over the filling.
    if (!leave_empty) backfill(db, check);
    return true;
}

// Outside a transaction the answer is false and the cache is left alone. The cached version starts
// empty, so the first call inside one runs `ready`. The version is stored after the answer, so a
// throw from `ready` does not mark the new version as checked.
bool admitted(core::Connection& db, AdmissionCache& cache, const std::function<bool(core::Connection&)>& ready) {
    if (!db.in_transaction()) return false;
    const int64_t version = db.query_int64("PRAGMA schema_version").value_or(0);
    if (cache.schema_version != version) {
        cache.ready = ready(db);
        cache.schema_version = version;
    }
    return cache.ready;
}

// Merges three streams sorted by hand id, so that only one hand's rows are in memory at a time.
// The caller's `participants` statement must be ordered by its first column too, or rows of the
// other two streams are skipped for good. Participants lead: with participants for hands 3 and 5,
// decisions of hand 4 are passed over, and a hand without decisions gets an empty vector.
void for_each_stored_hand(core::Connection& db, const StoredHands& stream, const layout::Check& check) {
    auto participants = db.prepare(stream.participants);
    auto decisions = db.prepare(
        "SELECT hand_row_id, event_index, player, kind, phase, draw_count, amount, stack_before, facing_bet "
        "FROM decision_facts ORDER BY hand_row_id, event_index");
    auto events = db.prepare(
        "SELECT hand_row_id, event_index, actor, kind, automatic FROM fact_source_events ORDER BY hand_row_id, "
        "event_index");
    bool more_participants = participants.step();
    bool more_decisions = decisions.step();
    bool more_events = events.step();
    int64_t hands = 0;
    std::vector<facts::DecisionFact> moves;
    std::vector<fact_events::SourceEvent> stored;
    while (more_participants) {
        if (++hands % 1000 == 0) layout::run_check(check);
        const int64_t hand = participants.column_int64(0);
        while (more_participants && participants.column_int64(0) == hand) {
            // The callback reads the current row only; stepping the statement there would make the
            // loop lose a participant.
            stream.participant(participants);
            more_participants = participants.step();
        }
        while (more_decisions && decisions.column_int64(0) < hand) more_decisions = decisions.step();
        moves.clear();
        while (more_decisions && decisions.column_int64(0) == hand) {
            facts::DecisionFact move;
            move.hand_row_id = hand;
            move.event_index = decisions.column_int64(1);
            move.player = decisions.column_text(2);
            move.kind = decisions.column_text(3);
            move.phase = decisions.column_optional_int64(4);
            move.draw_count = decisions.column_optional_int64(5);
            move.amount = decisions.column_int64(6);
            move.stack_before = decisions.column_int64(7);
            move.facing_bet = decisions.column_int64(8);
            moves.push_back(std::move(move));
            more_decisions = decisions.step();
        }
        while (more_events && events.column_int64(0) < hand) more_events = events.step();
        stored.clear();
        while (more_events && events.column_int64(0) == hand) {
            stored.push_back({.hand_row_id = hand,
                              .event_index = events.column_int64(1),
                              .actor = events.column_value(2),
                              .kind = events.column_text(3),
                              .automatic = events.column_value(4)});
            more_events = events.step();
        }
        // Both vectors are cleared and filled again for the next hand, so the callback must copy
        // whatever it wants to keep.
        stream.hand(hand, moves, stored);
    }
    layout::run_check(check);
}

// `selection` has to begin with a space and contain a WHERE, even if only " WHERE true": without
// one, SQLite reads the ON of ON CONFLICT as a join condition. A hand queued at revision 3 goes to
// 4 and keeps its single entry.
std::string enqueue_sql(std::string_view selection) {
    return "INSERT INTO stat_research_pending(hand_row_id,revision) SELECT id,1 FROM hands" + std::string(selection) +
           std::string(CONFLICT_BUMP);
}

void acknowledge(Statements& sql, int64_t row_id) {
    auto remove = sql.use("DELETE FROM stat_research_pending WHERE hand_row_id = ?1");
    remove->bind(1, row_id).run();
}

// The triggers work as a chain: a change in a parent deletes the header, and that deletion fires
// "_removed", which does the rest. A hand without a header matches nothing, so it is neither
// queued nor counted. A writer has to store the rows before the header becomes 'known', because a
// row inserted under a known header removes it.
std::vector<Object> sealed_triggers(std::string_view prefix, std::string_view header, std::string_view rows,
                                    const std::vector<std::pair<std::string_view, std::string_view>>& parents) {
    const std::string p(prefix), h(header), r(rows);
    const auto remove = [&](std::string_view ids) {
        return "DELETE FROM " + h + " WHERE hand_row_id IN (" + std::string(ids) + "); END";
    };
    std::vector<Object> out;
    for (const auto& [name, table] : parents) {
        for (const auto& a : TRIGGER_ACTIONS) {
            const std::string trigger = p + "_" + std::string(name) + a.suffix;
            out.push_back({"trigger", trigger,
                           "CREATE TRIGGER " + trigger + " AFTER " + a.action + " ON " + std::string(table) +
                               " BEGIN " + remove(a.ids)});
        }
    }
    // The WHEN clause also ends the chain. When "_removed" deletes the rows, the header is already
    // gone, so the delete form of this trigger finds no known header and does nothing.
    for (const auto& a : TRIGGER_ACTIONS) {
        const std::string trigger = p + "_child" + a.suffix;
        out.push_back({"trigger", trigger,
                       "CREATE TRIGGER " + trigger + " AFTER " + a.action + " ON " + r +
                           " WHEN EXISTS(SELECT 1 FROM " + h + " WHERE hand_row_id IN (" + a.ids +
                           ") AND state='known') BEGIN " + remove(a.ids)});
    }
    // Testing OLD.state lets a writer turn an unfinished header into a known one; only changes
    // made after that remove it.
    out.push_back({"trigger", p + "_marker_update",
                   "CREATE TRIGGER " + p + "_marker_update AFTER UPDATE ON " + h + " WHEN OLD.state='known' BEGIN " +
                       remove("OLD.hand_row_id,NEW.hand_row_id")});
    // A hand that is deleted or not complete is not queued, since the selection finds no such id.
    // If the generation cannot be raised, the abort reaches back through the chain and undoes the
    // parent change that began it.
    out.push_back({"trigger", p + "_removed",
                   "CREATE TRIGGER " + p + "_removed AFTER DELETE ON " + h + " BEGIN DELETE FROM " + r +
                       " WHERE hand_row_id=OLD.hand_row_id; " +
                       enqueue_sql(" WHERE id=OLD.hand_row_id AND status='complete'") + " " +
                       trigger_generation_raise(RESEARCH_GENERATION_KEY,
                                                "Research generation unavailable or exhausted") +
                       " END"});
    return out;
}

// Equal counts and a match for each stored object together show that the two sets are the same.
// With 5 objects expected, 4 stored ones throw, and so does a format key without objects; neither
// is treated as not installed.
bool exact_layout(core::Connection& db, std::string_view prefix, std::string_view format_key,
                  std::string_view format, const std::vector<Object>& expected, const std::string& refusal) {
    const auto stored = stored_with_prefix(db, prefix);
    const auto value = meta_raw(db, format_key);
    if (stored.empty() && !value) return false;
    const auto* text = value ? std::get_if<std::string>(&*value) : nullptr;
    if (stored.size() != expected.size() || text == nullptr || *text != format) throw std::runtime_error(refusal);
    for (const auto& object : stored) {
        const auto* want = find_object(expected, object.name);
        if (want == nullptr || !matches(object, *want)) throw std::runtime_error(refusal);
    }
    return true;
}

// Two passes let a trigger stand anywhere in `objects`, even before its table. An index has no
// such freedom and must follow its table in the list.
void create_objects(core::Connection& db, const std::vector<Object>& objects,
                    const std::vector<std::pair<std::string_view, std::string_view>>& meta) {
    for (const auto& object : objects) {
        if (object.type != "trigger") db.exec(object.ddl);
    }
    auto insert = db.prepare("INSERT INTO meta(key, value) VALUES (?1, ?2)");
    for (const auto& [key, value] : meta) insert.reset().bind(1, key).bind(2, value).run();
    for (const auto& object : objects) {
        if (object.type == "trigger") db.exec(object.ddl);
    }
}

// A clock that is absent or not an integer carries the last round forward: the members (none, 0,
// none, 1, none) give 0, 0, 0, 1, 1. Nothing forces the rounds to rise; a smaller clock is taken
// as it comes.
std::vector<int64_t> event_rounds(const nlohmann::json& events, const char* clock) {
    std::vector<int64_t> rounds(events.size());
    int64_t previous = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        previous = int_member(events[i], clock).value_or(previous);
        rounds[i] = previous;
    }
    return rounds;
}

std::string compact_ascii(const nlohmann::ordered_json& value) { return value.dump(-1, ' ', true); }

void append_compact_ascii(std::string& out, std::string_view text) {
    // Printable ASCII needs no escape; anything else goes through the same
    // serializer, which also refuses invalid UTF-8 the same way.
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u < 0x7f && c != '"' && c != '\\';
    });
    if (!plain) {
        out += nlohmann::ordered_json(std::string(text)).dump(-1, ' ', true);
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

std::string compact_literal(const nlohmann::ordered_json& value) { return value.dump(-1, ' ', false); }

std::optional<int64_t> int_of(const nlohmann::json& value) {
    if (!value.is_number_integer()) return std::nullopt;
    // The JSON library keeps parsed non-negative integers as unsigned, so this is the usual
    // branch. 9223372036854775808 would turn negative in the cast and is refused instead. A number
    // written 1.0 is a float and was refused above.
    if (value.is_number_unsigned()) {
        const auto number = value.get<uint64_t>();
        if (number > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<int64_t>(number);
    }
    return value.get<int64_t>();
}

std::optional<int64_t> int_member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    const auto found = object.find(key);
    return found == object.end() ? std::nullopt : int_of(*found);
}

// Absent, of another type and truly empty all give the same empty string, so a caller that must
// tell them apart has to look at the object itself.
std::string text_member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return {};
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The number 1 and the text "true" count as false.
bool true_member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return false;
    const auto found = object.find(key);
    return found != object.end() && found->is_boolean() && found->get<bool>();
}

// The automatic flag is not visible here, so the caller has to test it as well.
bool enrols(std::string_view kind) {
    return kind == "deal" || kind == "bet" || kind == "raise" || kind == "call" || kind == "check" ||
           kind == "fold" || kind == "draw";
}

// Zero stays 0; only an absent value becomes null.
nlohmann::ordered_json optional_json(const std::optional<int64_t>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace qm::sidecar
