/*
 * Keeps player notes, reusable templates and unsaved drafts in SQLite, turning JSON requests into
 * checked rows and rows back into ordered JSON. A request enters through dispatch_read or
 * dispatch_write, or calls the public methods directly; its fields are validated, its statistic
 * question is bound to the account, and the SQL then runs through the shared State. Concurrency is
 * optimistic: the caller sends the version or revision it loaded, the write matches on it and
 * increments it, and a mismatch raises NoteLibraryConflict. Deletion marks a row instead of
 * removing it. Saving a note can also retire the draft it came from, within the same atomic block
 * as the note write.
 */
#include "quill_mark/notes/note_library.hpp"

#include <optional>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/text.hpp"
#include "quill_mark/core/time.hpp"
#include "quill_mark/conditions/analysis_depth.hpp"
#include "quill_mark/conditions/root_depth_context.hpp"
#include "quill_mark/notes/note_attachments.hpp"
#include "quill_mark/notes/note_fields.hpp"
#include "quill_mark/notes/note_pages.hpp"
#include "quill_mark/notes/note_research.hpp"
#include "quill_mark/notes/player_notes.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"
#include "quill_mark/storage/schema/migrations.hpp"
#include "quill_mark/storage/schema/note_library_schema.hpp"

namespace qm::note_library {

using core::ValueError;
using nlohmann::json;
using nlohmann::ordered_json;
using note_contexts::Binding;
using note_contexts::Mode;
using note_fields::member;

namespace {

// Writes accept a loaded version of at most MAX_VERSION - 1, so the SQL increment cannot carry the
// stored number past this bound.
constexpr int64_t MAX_VERSION = note_fields::MAX_VERSION;
// Raised when the loaded version, room or player disagrees with the stored row, when the row is
// deleted, or when a nonzero version names no row.
constexpr const char* ENTRY_CHANGED =
    "This read changed since it was loaded. Your draft is preserved; reload the current read";
// Covers both ways retire_draft can fail to match: no live row at that id, owner and revision, or
// a stored payload whose text differs.
constexpr const char* DRAFT_MISMATCH = "The saved draft no longer matches this submission; its text is preserved";
// How a stored column is served: as text, as the JSON it holds, or as an
// integer; records list their columns in the stored order.
enum class Kind { Text, OptionalText, Json, Integer };
// One served column. The position in its list matters as much as the name, because record reads
// columns by index.
struct Field {
    // Serves both as the SQL column name and as the key in the JSON sent back, so renaming it
    // changes the query and the response together.
    const char* name;
    // Json and OptionalText turn SQL NULL into JSON null; Text and Integer are read without a null
    // test.
    Kind kind;
};
using Fields = std::initializer_list<Field>;
// The order is relied on elsewhere: State::entry reads statistic as column 5 and attachments as
// column 7, counting from 0. Inserting a field before either one means changing those numbers too.
constexpr Fields ENTRY_FIELDS = {
    {"id", Kind::Text},        {"room", Kind::Text},          {"player", Kind::Text},     {"body", Kind::Text},
    {"tags", Kind::Json},      {"statistic", Kind::Json},     {"statistic_key", Kind::OptionalText}, {"attachments", Kind::Json},
    {"template", Kind::Json},  {"version", Kind::Integer},    {"deleted", Kind::Integer}, {"created_at", Kind::Text},
    {"updated_at", Kind::Text}};
// State::draft reads payload as column 4, counting from 0, so a field added ahead of it shifts
// that index.
constexpr Fields DRAFT_FIELDS = {
    {"id", Kind::Text},          {"owner_id", Kind::Text},    {"room", Kind::Text},
    {"player", Kind::Text},      {"payload", Kind::Json},     {"revision", Kind::Integer},
    {"deleted", Kind::Integer},  {"created_at", Kind::Text},  {"updated_at", Kind::Text}};
// Templates belong to no room or player, hence the absence of account columns here and in the
// template queries.
constexpr Fields TEMPLATE_FIELDS = {{"id", Kind::Text},        {"name", Kind::Text},     {"body", Kind::Text},
                                    {"tags", Kind::Json},      {"version", Kind::Integer}, {"deleted", Kind::Integer},
                                    {"updated_at", Kind::Text}};

// Joins the names with ", " and puts no separator before the first; TEMPLATE_FIELDS gives "id,
// name, body, tags, version, deleted, updated_at".
std::string column_list(Fields fields) {
    std::string out;
    for (const auto& field : fields) out += (out.empty() ? "" : ", ") + std::string(field.name);
    return out;
}

// Building the SELECT text from the same list that record walks keeps column positions and JSON
// keys in step. A query whose rows go to record has to select this exact text.
const std::string ENTRY_COLUMNS = column_list(ENTRY_FIELDS);
const std::string DRAFT_COLUMNS = column_list(DRAFT_FIELDS);
const std::string TEMPLATE_COLUMNS = column_list(TEMPLATE_FIELDS);
constexpr const char* ENTRIES = "/api/note-library/entries";
constexpr const char* TEMPLATES = "/api/note-library/templates";
constexpr const char* DRAFTS = "/api/note-library/drafts";
constexpr const char* ATTACHMENT = "/api/note-library/attachment";

// Stored JSON and the comparison in retire_draft both go through this one form; serialising either
// side differently would make equal drafts look different.
std::string canonical(const json& value) { return core::canonical_json(value); }

// Maps SQL NULL to JSON null. Other text must parse as JSON, since a parse failure throws out of
// the read.
json stored_json(core::Statement& row, int column) {
    return row.column_is_null(column) ? json(nullptr) : json::parse(row.column_text(column));
}

// Supplies the id when a note or template arrives without one. No row is expected under it, so
// such a save must carry version 0.
std::string fresh_identifier() { return core::random_hex(32); }

// Walks the fields and the row's columns in parallel, so the statement must have selected exactly
// the columns of `fields`, in that order. The keys of the result follow the same order.
ordered_json record(core::Statement& row, Fields fields) {
    ordered_json out = ordered_json::object();
    int column = 0;
    for (const auto& field : fields) {
        // The null test precedes the parse because a NULL column holds no JSON text to parse.
        if ((field.kind == Kind::Json || field.kind == Kind::OptionalText) && row.column_is_null(column)) {
            out[field.name] = nullptr;
        } else if (field.kind == Kind::Json) {
            out[field.name] = json::parse(row.column_text(column));
        } else if (field.kind == Kind::Integer) {
            out[field.name] = row.column_int64(column);
        } else {
            out[field.name] = row.column_text(column);
        }
        // Advances for every field whichever branch ran; skipping it once would put each later
        // value under the wrong key.
        ++column;
    }
    return out;
}

// The fallback applies only when the key is absent. An explicit null is handed back as null, so
// {"limit": null} reaches the integer check and is refused rather than taking the default.
json value_or(const json& object, const char* key, json fallback) {
    const json& found = member(object, key);
    return object.is_object() && object.contains(key) ? found : fallback;
}

// A validated entry payload; its draft form keeps each attachment unresolved.
struct CleanPayload {
    // Either the caller's identifier or a fresh one; the draft path insists on the caller's.
    std::string id;
    std::string room;
    std::string player;
    std::string body;
    // Already cleaned by note_fields::tags, so a stored draft and a later submission are compared
    // after trimming and removal of duplicates.
    std::vector<std::string> tags;
    // The revision the caller loaded, with 0 meaning a note that has no row yet.
    int64_t version = 0;
    // Null when no template was used, otherwise an object holding just id and version.
    json template_ref = nullptr;
    // The statistic question tied to this room and player. When it is not bound the note is a
    // general one and both statistic columns are stored as NULL.
    Binding statistic;
    std::vector<note_attachments::Citation> attachments;
    // Copied as sent; its shape is not examined until retire_draft runs.
    json draft_ref = nullptr;
    json root_depth = nullptr;  // the verified depth receipt of a depth read

    // The draft form (also the comparison of a submitted draft).
    json draft_json() const {
        // Leaves out root_depth and draft_ref, which belong to one save attempt and not to the
        // text being drafted. Adding a member here changes the comparison against drafts already
        // stored.
        json attached = json::array();
        for (const auto& citation : attachments) {
            json one = {{"hand_row_id", citation.hand_row_id}, {"digest", citation.digest}};
            // Written only when present, so a citation without a source action has the same draft
            // text however its absence was expressed.
            if (!citation.root_target.is_null()) one["root_target"] = citation.root_target;
            attached.push_back(std::move(one));
        }
        return {{"id", id},           {"room", room},        {"player", player},
                {"body", body},       {"tags", tags},        {"version", version},
                {"template", template_ref}, {"statistic", statistic.context}, {"attachments", std::move(attached)}};
    }
};

// Checks shape and ranges only and does not look the template up, so a note can keep naming a
// template that has since been changed or deleted. Version 0 is refused because stored templates
// start at 1.
json template_provenance(const json& value) {
    if (value.is_null()) return nullptr;
    if (!note_fields::exact_members(value, {"id", "version"})) {
        throw ValueError("Template provenance requires its exact revision");
    }
    return {{"id", note_fields::identifier(value["id"], "Template")},
            {"version", note_fields::bounded_integer(value["version"], "Template revision", 1, MAX_VERSION)}};
}

}  // namespace

struct NoteLibrary::State {
    // Held by reference: the connection must outlive the library object.
    core::Connection& db;
    Options options;
    analytics::Analytics engine;
    // Declared after options and engine because C++ initialises members in declaration order and
    // env is built from both. Moving it above them would hand it members that are not yet
    // constructed.
    note_contexts::Environment env;
    // Built by the first entry that is served and then kept for the life of this State, so work
    // that serves no entries does not construct it.
    std::optional<note_attachments::Availability> availability;

    State(core::Connection& connection, Options opts)
        : db(connection),
          options(std::move(opts)),
          engine(connection, false),
          env{connection, engine, options.dataset, options.check, options.source_revision} {}

    // Runs the caller's optional callback and uses no result from it, so the callback can stop
    // work only by throwing. Loops call it once per row or citation to keep long pages
    // interruptible.
    void check() const {
        if (options.check) options.check();
    }

    // Constructs the object on first use and returns the same one afterwards.
    note_attachments::Availability& available() {
        if (!availability) availability.emplace(env);
        return *availability;
    }

    // ---- records ------------------------------------------------------------

    ordered_json entry(core::Statement& row) {
        // Fills the plain columns first; the attachments value it writes is the raw stored JSON
        // and is replaced below.
        ordered_json out = record(row, ENTRY_FIELDS);
        // Indexes 5 and 7 are the positions of statistic and attachments in ENTRY_FIELDS.
        const json statistic = stored_json(row, 5);
        // Stored citations are passed through the availability object together with the note's own
        // account and statistic, so what the client sees is the served form and not the column's
        // text.
        out["attachments"] = available().served(stored_json(row, 7), out["room"].get<std::string>(),
                                                out["player"].get<std::string>(), statistic, options.check);
        // Added only when true, so clients must treat a missing member as false.
        if (note_contexts::depth_context(engine, statistic)) out["root_depth_note"] = true;
        return out;
    }

    ordered_json draft(core::Statement& row) {
        // Serves the payload as stored; unlike entry, it does not resolve the attachments inside
        // it.
        ordered_json out = record(row, DRAFT_FIELDS);
        // The statistic lives inside the payload JSON, at column 4, because the drafts table has
        // no statistic column in DRAFT_FIELDS.
        if (note_contexts::depth_context(engine, member(stored_json(row, 4), "statistic"))) out["root_depth_note"] = true;
        return out;
    }
    static ordered_json template_record(core::Statement& row) { return record(row, TEMPLATE_FIELDS); }

    ordered_json stored_entry(const std::string& id) {
        // Applies no deleted filter; its caller has just written the row inside the same atomic
        // block. A missing row is therefore an internal failure and not a value error or a
        // conflict.
        auto select = db.prepare("SELECT " + ENTRY_COLUMNS + " FROM player_note_entries WHERE id = ?1");
        select.bind(1, id);
        if (!select.step()) throw std::runtime_error("Saved read is missing");
        return entry(select);
    }

    // ---- payloads -----------------------------------------------------------

    // Members, account, identifier, revision, text and tags, template and the
    // attachments' shape; the context in the given mode.
    CleanPayload payload(const json& data, Mode mode) {
        // Runs before any field is read, so a misspelled member is refused instead of being
        // silently dropped.
        if (!note_fields::members_within(data, {"id", "body", "room", "tags", "player", "version", "template",
                                                "draft_ref", "statistic", "root_depth", "attachments"})) {
            throw ValueError("Unknown or malformed opponent note fields");
        }
        CleanPayload clean;
        clean.room = player_notes::identity(member(data, "room"), "Room");
        clean.player = player_notes::identity(member(data, "player"), "Player");
        // A missing id and an explicit null are treated alike, and both get a fresh identifier.
        clean.id = member(data, "id").is_null() ? fresh_identifier() : note_fields::identifier(data["id"], "Note");
        // Stops one below the maximum because a successful save stores this number plus one.
        clean.version = note_fields::bounded_integer(member(data, "version"), "Note revision", 0, MAX_VERSION - 1);
        // Empty text is allowed at this stage, since a draft may be blank and a note may consist
        // of attachments alone. State::save_entry later refuses a note with neither.
        clean.body = note_fields::bounded_text(value_or(data, "body", ""), "Read", note_fields::MAX_TEXT, true);
        clean.tags = note_fields::tags(value_or(data, "tags", json::array()));
        // Binding needs the cleaned room and player, so it follows them. Everything below that
        // asks about depth, group or source reads this result.
        clean.statistic = note_contexts::bind(env, member(data, "statistic"), clean.room, clean.player, mode);
        // Receipts concern only a real save. Drafts come through with Mode::Unchecked and skip
        // this block.
        if (mode == Mode::Full) {
            const json& receipt = member(data, "root_depth");
            // The receipt and the depth question go together: a depth note without one is refused,
            // and so is a receipt on a note of another kind.
            if (clean.statistic.depth) {
                if (receipt.is_null()) throw ValueError("Root-depth note saves require the fresh exact execution receipt");
                clean.root_depth = note_attachments::depth_execution(env, clean.statistic, receipt);
            } else if (!receipt.is_null()) {
                throw ValueError("Depth execution receipts require an immutable historical context 14 note");
            }
            // A group question adds a size limit on the request as a whole, on top of the limits
            // on single fields.
            if (clean.statistic.group) note_pages::bounded(data, note_pages::MAX_REQUEST_BYTES, "Opponent note request");
        }
        clean.attachments = note_attachments::citations(value_or(data, "attachments", json::array()));
        // The bound() test comes first so that the context is inspected only when there is one.
        const bool historical = clean.statistic.bound() && clean.statistic.context["source"] == "history";
        for (const auto& citation : clean.attachments) {
            if (citation.root_target.is_null()) continue;
            // Ties the source action to this note's player and to the digest of the same citation,
            // so an action copied from another attachment can be caught here.
            note_attachments::check_root_target(citation.root_target, clean.player, citation.digest);
            // Applies to drafts as well as saves: a source action needs a question whose source is
            // "history".
            if (!historical) throw ValueError("Original source actions require their captured historical statistic question");
            // A draft may hold a source action before its question has become a depth one; a full
            // save may not.
            if (mode == Mode::Full && !clean.statistic.depth) {
                throw ValueError("Original source actions require an immutable context 14 note");
            }
        }
        clean.template_ref = template_provenance(member(data, "template"));
        // Taken over raw; retire_draft does the validation if the save gets that far.
        clean.draft_ref = member(data, "draft_ref");
        return clean;
    }

    // The draft form of a payload: an identifier is required, receipts and
    // draft references are not kept.
    CleanPayload draft_payload(const json& data) {
        // payload would invent an identifier for a missing one. A draft must name its note up
        // front, or saving the same draft twice would produce two different note ids.
        if (!data.is_object() || member(data, "id").is_null()) {
            throw ValueError("A durable draft requires its allocated note identifier");
        }
        // Tests for presence and not for null, so even "root_depth": null is refused. retire_draft
        // has to erase the member before calling this for the same reason.
        if (data.contains("root_depth")) {
            throw ValueError("Drafts retain the poker question and source action, never live execution receipts");
        }
        // payload itself accepts draft_ref, so the refusal has to be made here.
        if (data.contains("draft_ref")) throw ValueError("Unknown or malformed opponent note fields");
        // Unchecked mode skips the receipt rules, the request size limit and the depth requirement
        // for source actions.
        return payload(data, Mode::Unchecked);
    }

    // ---- drafts -------------------------------------------------------------

    void retire_draft(const json& reference, const json& submitted) {
        // The member test must stay first: the later terms index the object directly, which is
        // valid only once those keys are known to exist. The integer test likewise precedes the
        // range comparisons.
        if (!note_fields::exact_members(reference, {"id", "owner_id", "revision"}) ||
            !note_fields::lower_hex(reference["id"], 32) || !note_fields::lower_hex(reference["owner_id"], 32) ||
            !reference["revision"].is_number_integer() || reference["revision"] < 1 ||
            reference["revision"] > MAX_VERSION) {
            throw ValueError("Malformed submitted draft reference");
        }
        // Works on a copy because draft_payload refuses both members, while the submission still
        // carries draft_ref and may carry a receipt.
        json copy = submitted;
        copy.erase("draft_ref");
        copy.erase("root_depth");
        // Rebuilds the text save_draft would have stored for this submission. The submission must
        // contain the note's id, since draft_payload does not create one.
        const std::string expected = canonical(draft_payload(copy).draft_json());
        auto select = db.prepare(
            "SELECT payload FROM player_note_drafts WHERE id = ?1 AND owner_id = ?2 AND revision = ?3 AND deleted = 0");
        select.bind(1, reference["id"].get<std::string>())
            .bind(2, reference["owner_id"].get<std::string>())
            .bind(3, reference["revision"].get<int64_t>());
        // Text equality is the whole test: if the editor saved the draft with "call" and submits
        // "calls", the draft stays and the save fails, so words found only in the draft are not
        // thrown away.
        if (!select.step() || select.column_text(0) != expected) throw NoteLibraryConflict(DRAFT_MISMATCH);
        discard_draft(reference["id"].get<std::string>(), reference["owner_id"].get<std::string>(),
                      reference["revision"].get<int64_t>());
    }

    bool discard_draft(const std::string& id, const std::string& owner, int64_t revision) {
        // Marks the draft deleted when id, owner and revision all match a live row, and returns
        // false otherwise. A draft at revision 3 becomes a deleted row at revision 4, so repeating
        // the call with 3 changes nothing. Both callers run it inside an atomic block.
        auto update = db.prepare(
            "UPDATE player_note_drafts SET deleted = 1, revision = revision + 1, updated_at = ?4 "
            "WHERE id = ?1 AND owner_id = ?2 AND revision = ?3 AND deleted = 0");
        update.bind(1, id).bind(2, owner).bind(3, revision).bind(4, core::now()).run();
        return db.changes() == 1;
    }

    // ---- entry selection ----------------------------------------------------

    struct Selection {
        // Uses numbered placeholders from ?1 upward, which must line up with the order of
        // `values`.
        std::string where;
        // Bound as text by position, so values[0] fills ?1.
        std::vector<std::string> values;
    };

    // Builds the filter shared by the row count and the page, so total and rows describe the same
    // set. With no bound statistic the whole account is selected and include_general has no
    // effect.
    static Selection entry_selection(const std::string& room, const std::string& player, const Binding& binding,
                                     bool include_general) {
        Selection out{"room = ?1 AND player = ?2 AND deleted = 0", {room, player}};
        if (binding.bound()) {
            // The parentheses are essential: AND binds tighter than OR in SQL, so without them
            // notes with a NULL key would match from other accounts and from deleted rows.
            out.where += include_general ? " AND (statistic_key = ?3 OR statistic_key IS NULL)" : " AND statistic_key = ?3";
            out.values.push_back(binding.key);
        }
        return out;
    }

    int64_t count(const std::string& table, const Selection& selection) {
        // Table and condition are joined into the SQL as text, so they must come from fixed
        // strings in the code; request values go through the bindings.
        auto select = db.prepare("SELECT COUNT(*) FROM " + table + " WHERE " + selection.where);
        // SQLite numbers parameters from 1 while the vector starts at 0, hence the shift.
        for (std::size_t i = 0; i < selection.values.size(); ++i) select.bind(static_cast<int>(i) + 1, selection.values[i]);
        select.step();
        return select.column_int64(0);
    }

    core::Statement page_cursor(const std::string& table, const std::string& columns, const Selection& selection,
                                int64_t limit, int64_t offset) {
        // Limit and offset take the placeholders after the filter's own. Two filter values put
        // them at ?3 and ?4, three put them at ?4 and ?5.
        const int at = static_cast<int>(selection.values.size());
        // Rows saved at the same time would have no fixed order by updated_at alone; adding id
        // keeps them from swapping places between pages.
        auto select = db.prepare("SELECT " + columns + " FROM " + table + " WHERE " + selection.where +
                                 " ORDER BY updated_at DESC, id LIMIT ?" + std::to_string(at + 1) + " OFFSET ?" +
                                 std::to_string(at + 2));
        for (int i = 0; i < at; ++i) select.bind(i + 1, selection.values[static_cast<std::size_t>(i)]);
        select.bind(at + 1, limit).bind(at + 2, offset);
        // Handed back bound but not stepped, so the caller's first step reaches the first row.
        return select;
    }

    // Read from the database on each call and not cached, so a request compares its expected epoch
    // with the value stored at that moment.
    std::optional<std::string> stored_epoch() { return migrations::meta_value(db, "database_epoch"); }

    ordered_json save_entry(const json& data);
};

NoteLibrary::NoteLibrary(core::Connection& db, Options options) {
    // The name is checked before the database is touched, and the schema before State is built, so
    // a library object exists only over an installed schema. Options is moved last because the
    // earlier lines still read it.
    if (options.dataset != "user" && options.dataset != "demo") throw ValueError("Unknown note database");
    if (options.check) options.check();
    if (!note_library_schema::schema_ready(db)) throw std::runtime_error("Note library is not installed");
    state_ = std::make_unique<State>(db, std::move(options));
}

// Defined here because destroying the owned State needs its full definition, which this file
// provides.
NoteLibrary::~NoteLibrary() = default;

// ---- entries ------------------------------------------------------------------

ordered_json NoteLibrary::list_entries(const json& room_value, const json& player_value, const json& statistic,
                                       const json& include_general, const json& limit, const json& offset) {
    State& s = *state_;
    // Account, page and flag are all validated before any SQL is prepared.
    const std::string room = player_notes::identity(room_value, "Room");
    const std::string player = player_notes::identity(player_value, "Player");
    const auto page = note_fields::page(limit, offset);
    if (!include_general.is_boolean()) throw ValueError("General-note selection must be boolean");
    // Listing binds in View mode, whereas saving a note uses Full.
    const Binding binding = note_contexts::bind(s.env, statistic, room, player, Mode::View);
    const auto selection = State::entry_selection(room, player, binding, include_general.get<bool>());
    ordered_json out = ordered_json::object();
    ordered_json entries = ordered_json::array();
    // Counts the full selection and not the page: with 45 matches and a limit of 30, total is 45
    // while at most 30 entries follow.
    const int64_t total = s.count("player_note_entries", selection);
    auto cursor = s.page_cursor("player_note_entries", ENTRY_COLUMNS, selection, page.limit, page.offset);
    while (cursor.step()) {
        s.check();
        entries.push_back(s.entry(cursor));
    }
    out["entries"] = std::move(entries);
    out["total"] = total;
    out["limit"] = page.limit;
    out["offset"] = page.offset;
    out["room"] = room;
    out["player"] = player;
    out["statistic"] = binding.context;
    return out;
}

// Chooses how much of the save is wrapped. The inner State::save_entry has an atomic block around
// its writes only; depth and group questions need their validation and resolving inside one as
// well.
ordered_json NoteLibrary::save_entry(const json& data) {
    State& s = *state_;
    const auto save = [&] { return s.save_entry(data); };
    const json& statistic = member(data, "statistic");
    // Looks at the statistic as sent, since the payload has not been validated at this point.
    if (note_contexts::depth_context(s.engine, statistic)) {
        // A depth read is saved against one pinned source: another writer
        // holding the database means the source moved under the receipt.
        try {
            return player_notes::atomic(s.db, save);
        } catch (const core::SqliteError& error) {
            // Only the busy error becomes a conflict. Other database errors are rethrown unchanged
            // so they are not mistaken for a concurrent edit.
            if (!error.is_busy()) throw;
            throw NoteLibraryConflict(
                "The original note source changed while saving; preserve the draft and refresh its exact question");
        }
    }
    // A group read's admission and its re-check belong to one savepoint.
    if (note_contexts::group_context(s.engine, statistic)) return player_notes::atomic(s.db, save);
    // An ordinary note needs no outer wrapper; the atomic block inside the save covers its check,
    // write and draft removal.
    return save();
}

ordered_json NoteLibrary::State::save_entry(const json& data) {
    State& s = *this;
    // Full mode enforces the receipt rules, so from here on a depth statistic is known to come
    // with a verified receipt.
    CleanPayload clean = s.payload(data, Mode::Full);
    const Binding& statistic = clean.statistic;
    const json& receipt = clean.root_depth;
    json attachments = json::array();
    for (const auto& citation : clean.attachments) {
        s.check();
        // A depth note needs a source action on each of its citations; one without it ends the
        // save before anything is written.
        if (statistic.depth && citation.root_target.is_null()) {
            throw ValueError("Preserve the selected original source action when saving this attachment");
        }
        // Resolves the cited hand against the digest the client saw, then keeps only the form
        // meant for storage. This happens before the atomic write below.
        attachments.push_back(note_attachments::stored(note_attachments::resolve(
            s.env, clean.room, clean.player, citation.hand_row_id, statistic,
            {.expected_digest = citation.digest, .root_depth = receipt, .root_target = citation.root_target})));
    }
    // Trimming is for this test alone; the body is stored with its white space as sent. A body of
    // three spaces with no attachment is refused, with one attachment it is accepted.
    if (core::trim(clean.body).empty() && attachments.empty()) throw ValueError("Add a read or attach a source hand");
    // The captured groups the read depends on, admitted for authoring.
    std::optional<opponent_group_consumers::ResolvedGroups> groups;
    // Holds what preflight returned so that assert_current can compare against it after the write.
    if (statistic.group) {
        groups = opponent_group_consumers::prior_lines().preflight(
            s.db, note_contexts::group_dependencies(s.env, statistic), clean.room, true);
    }
    return player_notes::atomic(s.db, [&] {
        auto select = s.db.prepare("SELECT room, player, version, deleted FROM player_note_entries WHERE id = ?1");
        select.bind(1, clean.id);
        const bool exists = select.step();
        // A new note needs version 0, and an existing one needs the same account, the same version
        // and no deletion mark. If two editors load version 4 and one saves, the row is at 5 and
        // the other's 4 is refused here.
        if ((!exists && clean.version != 0) ||
            (exists && (select.column_text(0) != clean.room || select.column_text(1) != clean.player ||
                        select.column_int64(2) != clean.version || select.column_int64(3) != 0))) {
            throw NoteLibraryConflict(ENTRY_CHANGED);
        }
        // Ends the read before the same row is written. The row's columns are no longer available
        // afterwards, which is why `exists` was stored first.
        select.reset();
        // Taken once, so created_at and updated_at are identical on a new note.
        const std::string now = core::now();
        const std::string tags = canonical(clean.tags);
        // From here to the end of the lambda, `statistic` is this optional text and hides the
        // outer Binding; code below has to use clean.statistic for the question itself. An unbound
        // question becomes SQL NULL.
        const std::optional<std::string> statistic =
            clean.statistic.bound() ? std::optional(canonical(clean.statistic.context)) : std::nullopt;
        // A NULL key is what marks a general note, and entry_selection looks for exactly that when
        // include_general is set.
        const std::optional<std::string> key =
            clean.statistic.bound() ? std::optional(clean.statistic.key) : std::nullopt;
        const std::optional<std::string> provenance =
            clean.template_ref.is_null() ? std::nullopt : std::optional(canonical(clean.template_ref));
        if (!exists) {
            auto insert = s.db.prepare(
                "INSERT INTO player_note_entries(id, room, player, body, tags, statistic, statistic_key, attachments, "
                "template, version, deleted, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 1, 0, "
                "?10, ?10)");
            // The version is written as 1 in the SQL, so a note sent with 0 comes back as 1.
            insert.bind(1, clean.id).bind(2, clean.room).bind(3, clean.player).bind(4, clean.body).bind(5, tags);
            insert.bind(6, statistic).bind(7, key).bind(8, canonical(attachments)).bind(9, provenance).bind(10, now);
            insert.run();
        } else {
            // Repeats the account, version and deletion conditions in WHERE, so the statement
            // itself changes nothing if the row is not the one checked above. created_at is left
            // alone.
            auto update = s.db.prepare(
                "UPDATE player_note_entries SET body = ?5, tags = ?6, statistic = ?7, statistic_key = ?8, "
                "attachments = ?9, template = ?10, version = version + 1, updated_at = ?11 "
                "WHERE id = ?1 AND room = ?2 AND player = ?3 AND version = ?4 AND deleted = 0");
            update.bind(1, clean.id).bind(2, clean.room).bind(3, clean.player).bind(4, clean.version);
            update.bind(5, clean.body).bind(6, tags).bind(7, statistic).bind(8, key);
            update.bind(9, canonical(attachments)).bind(10, provenance).bind(11, now);
            update.run();
        }
        // Must directly follow the write, because changes() reports the latest statement and
        // retire_draft issues an UPDATE of its own.
        if (s.db.changes() != 1) throw NoteLibraryConflict("Read changed while saving; reload its current revision");
        // Done inside the same atomic block, so a draft that no longer matches throws before the
        // save can complete.
        if (!clean.draft_ref.is_null()) s.retire_draft(clean.draft_ref, data);
        // Read back from the table so the reply carries the stored version and the served
        // attachments.
        ordered_json entry = s.stored_entry(clean.id);
        // Checks the admitted groups again after the write; a change since preflight can still
        // stop the save.
        if (groups) opponent_group_consumers::prior_lines().assert_current(s.db, *groups);
        if (clean.statistic.depth) {
            // Runs the depth execution a second time with the caller's receipt, after the write,
            // and asserts the fresh result before the block ends. The first run took place during
            // payload validation.
            const json again = note_attachments::depth_execution(s.env, clean.statistic, receipt);
            analysis_depth_conditions::assert_publication(s.db, ordered_json(again));
        }
        return entry;
    });
}

ordered_json NoteLibrary::delete_entry(const json& id_value, const json& room_value, const json& player_value,
                                       const json& version_value) {
    State& s = *state_;
    const std::string id = note_fields::identifier(id_value, "Note");
    const std::string room = player_notes::identity(room_value, "Room");
    const std::string player = player_notes::identity(player_value, "Player");
    // Starts at 1 because stored notes do; 0 stands for a note not yet saved and has nothing to
    // delete.
    const int64_t version = note_fields::bounded_integer(version_value, "Note revision", 1, MAX_VERSION - 1);
    player_notes::atomic(s.db, [&] {
        // One conditional UPDATE does both the check and the change. Wrong account, stale version
        // and already deleted all show up as zero changed rows and share one message.
        auto update = s.db.prepare(
            "UPDATE player_note_entries SET deleted = 1, version = version + 1, updated_at = ?5 "
            "WHERE id = ?1 AND room = ?2 AND player = ?3 AND version = ?4 AND deleted = 0");
        update.bind(1, id).bind(2, room).bind(3, player).bind(4, version).bind(5, core::now()).run();
        if (s.db.changes() != 1) throw NoteLibraryConflict("Read changed or was removed; reload before deleting");
    });
    ordered_json out = ordered_json::object();
    out["deleted"] = true;
    out["id"] = id;
    // Mirrors the increment in the SQL instead of reading the row again: deleting version 4
    // reports 5.
    out["version"] = version + 1;
    return out;
}

// ---- templates ----------------------------------------------------------------

ordered_json NoteLibrary::list_templates(const json& q_value, const json& limit, const json& offset) {
    State& s = *state_;
    const auto page = note_fields::page(limit, offset);
    // Blank searches are allowed and give the pattern "%%", which matches every live template
    // name.
    const std::string q = note_fields::bounded_text(q_value, "Template search", 160, true);
    std::string pattern = "%";
    for (const char c : q) {
        // Prefixes LIKE's wildcards and the escape character itself so they match literally.
        // Searching for 50%_a builds %50\%\_a%, which finds that exact text and not just anything
        // starting with 50.
        if (c == '\\' || c == '%' || c == '_') pattern += '\\';
        pattern += c;
    }
    pattern += '%';
    // Shared by the count and the page query so both see the same set. The C++ literal '\\'
    // reaches SQLite as a single backslash, matching the one added in the loop.
    const std::string where = "deleted = 0 AND name LIKE ?1 ESCAPE '\\'";
    auto counted = s.db.prepare("SELECT COUNT(*) FROM player_note_templates WHERE " + where);
    counted.bind(1, pattern).step();
    const int64_t total = counted.column_int64(0);
    // Names may repeat, so id settles the order among equals and keeps paging stable.
    auto select = s.db.prepare("SELECT " + TEMPLATE_COLUMNS + " FROM player_note_templates WHERE " +
                               where + " ORDER BY name, id LIMIT ?2 OFFSET ?3");
    select.bind(1, pattern).bind(2, page.limit).bind(3, page.offset);
    ordered_json templates = ordered_json::array();
    while (select.step()) {
        s.check();
        templates.push_back(State::template_record(select));
    }
    ordered_json out = ordered_json::object();
    out["templates"] = std::move(templates);
    out["total"] = total;
    out["limit"] = page.limit;
    out["offset"] = page.offset;
    return out;
}

ordered_json NoteLibrary::save_template(const json& data) {
    State& s = *state_;
    if (!note_fields::members_within(data, {"id", "body", "name", "tags", "version"})) {
        throw ValueError("Unknown template fields");
    }
    // Null or missing means a new template, which must then carry version 0.
    const std::string id = member(data, "id").is_null() ? fresh_identifier()
                                                        : note_fields::identifier(data["id"], "Template");
    // The limit of 120 is applied before trimming, so surrounding spaces count towards it. Blank
    // names are already refused by bounded_text.
    const std::string name(core::trim(note_fields::bounded_text(member(data, "name"), "Template name", 120)));
    // Unlike a note's body, a template's may not be blank, because the `empty` argument keeps its
    // default of false.
    const std::string body = note_fields::bounded_text(member(data, "body"), "Template");
    const std::string tags = canonical(note_fields::tags(value_or(data, "tags", json::array())));
    const int64_t version = note_fields::bounded_integer(member(data, "version"), "Template revision", 0, MAX_VERSION - 1);
    // Keeps the version check, the write and the read back together.
    return player_notes::atomic(s.db, [&] {
        constexpr const char* CHANGED = "Template changed; reload it without replacing your note draft";
        auto select = s.db.prepare("SELECT version, deleted FROM player_note_templates WHERE id = ?1");
        select.bind(1, id);
        const bool exists = select.step();
        // Same rule as for notes, without an account to compare: no row requires 0, and a live row
        // requires its current version.
        if ((!exists && version != 0) ||
            (exists && (select.column_int64(0) != version || select.column_int64(1) != 0))) {
            throw NoteLibraryConflict(CHANGED);
        }
        select.reset();
        const std::string now = core::now();
        if (!exists) {
            auto insert = s.db.prepare(
                "INSERT INTO player_note_templates(id, name, body, tags, version, deleted, updated_at) "
                "VALUES (?1, ?2, ?3, ?4, 1, 0, ?5)");
            insert.bind(1, id).bind(2, name).bind(3, body).bind(4, tags).bind(5, now).run();
        } else {
            // WHERE repeats the version checked above, so a row that no longer matches is left
            // untouched and the changes() test reports the conflict.
            auto update = s.db.prepare(
                "UPDATE player_note_templates SET name = ?3, body = ?4, tags = ?5, version = version + 1, "
                "updated_at = ?6 WHERE id = ?1 AND version = ?2 AND deleted = 0");
            update.bind(1, id).bind(2, version).bind(3, name).bind(4, body).bind(5, tags).bind(6, now).run();
        }
        if (s.db.changes() != 1) throw NoteLibraryConflict(CHANGED);
        // Returns the row as stored, so the caller receives the trimmed name and the new version
        // to send with its next save.
        auto stored = s.db.prepare("SELECT " + TEMPLATE_COLUMNS + " FROM player_note_templates WHERE id = ?1");
        stored.bind(1, id).step();
        return State::template_record(stored);
    });
}

ordered_json NoteLibrary::delete_template(const json& id_value, const json& version_value) {
    State& s = *state_;
    const std::string id = note_fields::identifier(id_value, "Template");
    const int64_t version = note_fields::bounded_integer(version_value, "Template revision", 1, MAX_VERSION - 1);
    // The throw has to happen inside the block, so that a delete that matched nothing leaves it as
    // a failure and not as a completed write.
    player_notes::atomic(s.db, [&] {
        auto update = s.db.prepare(
            "UPDATE player_note_templates SET deleted = 1, version = version + 1, updated_at = ?3 "
            "WHERE id = ?1 AND version = ?2 AND deleted = 0");
        update.bind(1, id).bind(2, version).bind(3, core::now()).run();
        if (s.db.changes() != 1) throw NoteLibraryConflict("Template changed; reload before deleting");
    });
    ordered_json out = ordered_json::object();
    out["id"] = id;
    out["deleted"] = true;
    // The increment made by the SQL, repeated here without another read.
    out["version"] = version + 1;
    return out;
}

// ---- drafts -------------------------------------------------------------------

ordered_json NoteLibrary::list_drafts(const json& room_value, const json& player_value, const json& limit,
                                      const json& offset) {
    State& s = *state_;
    const std::string room = player_notes::identity(room_value, "Room");
    const std::string player = player_notes::identity(player_value, "Player");
    const auto page = note_fields::page(limit, offset);
    // Filters by account and not by owner, so drafts from other editors are listed too; the
    // owner_id in each record tells them apart.
    const State::Selection selection{"room = ?1 AND player = ?2 AND deleted = 0", {room, player}};
    const int64_t total = s.count("player_note_drafts", selection);
    auto cursor = s.page_cursor("player_note_drafts", DRAFT_COLUMNS, selection, page.limit, page.offset);
    ordered_json drafts = ordered_json::array();
    while (cursor.step()) {
        s.check();
        drafts.push_back(s.draft(cursor));
    }
    ordered_json out = ordered_json::object();
    out["drafts"] = std::move(drafts);
    out["total"] = total;
    out["limit"] = page.limit;
    out["offset"] = page.offset;
    return out;
}

ordered_json NoteLibrary::save_draft(const json& data) {
    State& s = *state_;
    // Exact members are required because the lines below index `data` directly.
    if (!note_fields::exact_members(data, {"id", "payload", "owner_id", "revision"})) {
        throw ValueError("Malformed read draft");
    }
    // This identifies the draft row. The note it is meant for has its own identifier inside the
    // payload.
    const std::string id = note_fields::identifier(data["id"], "Draft");
    const std::string owner = note_fields::identifier(data["owner_id"], "Editor");
    const int64_t revision = note_fields::bounded_integer(data["revision"], "Draft revision", 0, MAX_VERSION - 1);
    // Stores the cleaned payload and not the text as sent. retire_draft cleans the submission the
    // same way, which is what lets the two be compared.
    const CleanPayload clean = s.draft_payload(data["payload"]);
    const std::string payload = canonical(clean.draft_json());
    return player_notes::atomic(s.db, [&] {
        constexpr const char* BRANCH_CHANGED = "Draft branch changed; recover a copy instead of replacing another editor";
        auto select = s.db.prepare("SELECT owner_id, room, player, revision, deleted FROM player_note_drafts WHERE id = ?1");
        select.bind(1, id);
        const bool exists = select.step();
        // An existing draft can be replaced only by its own owner, for the same account and at the
        // current revision. Another editor has to save under a new draft id.
        if (exists && (select.column_text(0) != owner || select.column_text(1) != clean.room ||
                       select.column_text(2) != clean.player || select.column_int64(3) != revision ||
                       select.column_int64(4) != 0)) {
            throw NoteLibraryConflict(BRANCH_CHANGED);
        }
        // A nonzero revision claims an earlier save that has no row now. Inserting it as new would
        // hide that loss, so it is reported with a message of its own.
        if (!exists && revision != 0) throw NoteLibraryConflict("Draft branch is unavailable; preserve a new copy");
        select.reset();
        const std::string now = core::now();
        if (!exists) {
            auto insert = s.db.prepare(
                "INSERT INTO player_note_drafts(id, owner_id, room, player, payload, revision, deleted, created_at, "
                "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 1, 0, ?6, ?6)");
            insert.bind(1, id).bind(2, owner).bind(3, clean.room).bind(4, clean.player).bind(5, payload).bind(6, now);
            insert.run();
        } else {
            // Room and player are absent from WHERE because they were compared above and this
            // statement does not change them.
            auto update = s.db.prepare(
                "UPDATE player_note_drafts SET payload = ?4, revision = revision + 1, updated_at = ?5 "
                "WHERE id = ?1 AND owner_id = ?2 AND revision = ?3 AND deleted = 0");
            update.bind(1, id).bind(2, owner).bind(3, revision).bind(4, payload).bind(5, now).run();
        }
        // Directly after the write, for either branch, so it refers to the INSERT or UPDATE just
        // run.
        if (s.db.changes() != 1) throw NoteLibraryConflict(BRANCH_CHANGED);
        auto stored = s.db.prepare("SELECT " + DRAFT_COLUMNS + " FROM player_note_drafts WHERE id = ?1");
        stored.bind(1, id).step();
        return s.draft(stored);
    });
}

ordered_json NoteLibrary::delete_draft(const json& id_value, const json& owner_value, const json& revision_value) {
    State& s = *state_;
    const std::string id = note_fields::identifier(id_value, "Draft");
    const std::string owner = note_fields::identifier(owner_value, "Editor");
    const int64_t revision = note_fields::bounded_integer(revision_value, "Draft revision", 1, MAX_VERSION - 1);
    // discard_draft opens no atomic block itself and reports failure by returning false, so this
    // caller supplies the block and turns false into a conflict.
    player_notes::atomic(s.db, [&] {
        if (!s.discard_draft(id, owner, revision)) {
            throw NoteLibraryConflict("Draft changed; reload recovery before discarding it");
        }
    });
    ordered_json out = ordered_json::object();
    out["id"] = id;
    out["deleted"] = true;
    return out;
}

// ---- attachments --------------------------------------------------------------

ordered_json NoteLibrary::resolve_attachment(const json& room_value, const json& player_value,
                                             const json& hand_row_id, const json& expected_digest,
                                             const json& statistic, const json& root_depth, const json& root_target) {
    State& s = *state_;
    s.check();
    const std::string room = player_notes::identity(room_value, "Room");
    const std::string player = player_notes::identity(player_value, "Player");
    // Row ids start at 1 here. Digit strings from a query have already been turned into integers
    // by dispatch_read.
    const int64_t row_id = note_fields::bounded_integer(hand_row_id, "Attached hand", 1, MAX_VERSION);
    const Binding binding = note_contexts::bind(s.env, statistic, room, player, Mode::Full);
    ordered_json out = ordered_json::object();
    // The statistic is bound first because resolving a hand depends on it. For a question without
    // depth, this one member is the whole reply.
    out["attachment"] = note_attachments::resolve(
        s.env, room, player, row_id, binding,
        {.expected_digest = expected_digest, .root_depth = root_depth, .root_target = root_target});
    // A depth question adds the dataset, the epoch and an execution result, so the client can tell
    // which database the attachment was resolved against.
    if (binding.depth) {
        out["schema_version"] = 1;
        out["kind"] = "note_root_depth_attachment";
        out["dataset"] = s.options.dataset;
        // Null when no epoch is stored; root_depth_context refuses that case instead.
        out["database_epoch"] = s.stored_epoch() ? json(*s.stored_epoch()) : json(nullptr);
        out["statistic"] = binding.context;
        out["root_depth"] = note_attachments::depth_execution(s.env, binding, root_depth);
    }
    return out;
}

ordered_json NoteLibrary::root_depth_context(const json& data) {
    State& s = *state_;
    s.check();
    // The member test must come first, because the schema_version lookup after it relies on the
    // key being there. "1" as text or 1.0 fails the integer test.
    const bool closed =
        note_fields::exact_members(data, {"room", "player", "statistic", "schema_version", "expected_dataset",
                                          "expected_database_epoch"}) &&
        data["schema_version"].is_number_integer() && data["schema_version"] == 1;
    if (!closed) throw ValueError("Root-depth note context requires its closed schema 1 account and question");
    const std::string room = player_notes::identity(data["room"], "Room");
    const std::string player = player_notes::identity(data["player"], "Player");
    const auto epoch = s.stored_epoch();
    // Compares the caller's dataset and epoch with the present ones before binding anything. A
    // value of another JSON type compares unequal and so also ends as a conflict.
    if (data["expected_dataset"] != s.options.dataset || !epoch || data["expected_database_epoch"] != *epoch) {
        throw NoteLibraryConflict("The note database changed; reopen its exact question");
    }
    const Binding binding = note_contexts::bind(s.env, data["statistic"], room, player, Mode::Full);
    // Both conditions are needed: the question must be a depth one and its source must be
    // "history".
    if (!binding.depth || binding.context["source"] != "history") {
        throw ValueError("Choose one immutable historical context 14 statistic");
    }
    ordered_json out = ordered_json::object();
    // The reply is filled inside the callback, so the depth execution runs within the snapshot for
    // this definition. No receipt is passed, unlike the save path, since this is where the client
    // obtains one.
    root_depth_context::snapshot(s.db, s.engine, {binding.definition}, false, [&] {
        out["schema_version"] = 1;
        out["kind"] = "note_root_depth_context";
        out["dataset"] = s.options.dataset;
        out["database_epoch"] = *epoch;
        out["definition"] = binding.definition;
        out["statistic"] = binding.context;
        out["root_depth"] = note_attachments::depth_execution(s.env, binding);
    });
    return out;
}

// ---- closed queries -----------------------------------------------------------

ordered_json NoteLibrary::query_entries(const json& data) {
    State& s = *state_;
    s.check();
    // members_within only excludes unknown names, so the required ones are tested separately;
    // limit, offset and include_general remain optional. Here the statistic must be null or an
    // object, whereas dispatch_read also takes JSON text.
    const bool closed =
        note_fields::members_within(data, {"room", "player", "statistic", "schema_version", "expected_dataset",
                                           "expected_database_epoch", "limit", "offset", "include_general"}) &&
        data.contains("room") && data.contains("player") && data.contains("statistic") &&
        data.contains("expected_dataset") && data.contains("expected_database_epoch") &&
        member(data, "schema_version").is_number_integer() && data["schema_version"] == 1 &&
        (data["statistic"].is_null() || data["statistic"].is_object());
    if (!closed) throw ValueError("Note query requires its closed schema1 object selection");
    note_pages::bounded(data, note_pages::MAX_REQUEST_BYTES, "Opponent note query");
    const std::string room = player_notes::identity(data["room"], "Room");
    const std::string player = player_notes::identity(data["player"], "Player");
    const auto epoch = s.stored_epoch();
    // Refuses a query captured against another database, where the same offset could point at
    // unrelated notes.
    if (data["expected_dataset"] != s.options.dataset || !epoch || data["expected_database_epoch"] != *epoch) {
        throw NoteLibraryConflict("The note database changed; reopen its captured question");
    }
    // Defaults to 10, and the result must be a JSON integer; the digit strings accepted by
    // note_fields::page are refused here.
    const int64_t limit = note_fields::bounded_integer(value_or(data, "limit", 10), "Requested note page", 1, MAX_PAGE);
    const int64_t offset = note_fields::bounded_integer(value_or(data, "offset", 0), "Note offset", 0, MAX_VERSION);
    const json include_general = value_or(data, "include_general", true);
    if (!include_general.is_boolean()) throw ValueError("General-note selection must be boolean");
    const Binding binding = note_contexts::bind(s.env, data["statistic"], room, player, Mode::View);
    const auto selection = State::entry_selection(room, player, binding, include_general.get<bool>());
    const int64_t total = s.count("player_note_entries", selection);
    auto cursor = s.page_cursor("player_note_entries", ENTRY_COLUMNS, selection, limit, offset);
    // Builds a complete reply for a given number of records. It is a function so that page_rows
    // can ask for a packet of the size it settles on, which may be below the requested limit.
    const auto packet = [&](std::vector<ordered_json> records, std::size_t count) {
        const auto n = static_cast<int64_t>(count);
        ordered_json out = ordered_json::object();
        out["schema_version"] = 1;
        out["entries"] = ordered_json::array();
        for (auto& record : records) out["entries"].push_back(std::move(record));
        out["total"] = total;
        // Reports how many records this packet holds; the caller's own figure is returned as
        // requested_limit.
        out["limit"] = n;
        out["offset"] = offset;
        out["room"] = room;
        out["player"] = player;
        out["statistic"] = binding.context;
        out["requested_limit"] = limit;
        // Continues after the records delivered and not after the number requested. With offset
        // 20, 7 records and a total of 40 it is 27; with offset 33 and 7 records it is null, as
        // nothing is left.
        out["next_offset"] = offset + n < total ? json(offset + n) : json(nullptr);
        return out;
    };
    // Rows are converted one at a time by s.entry, and the check callback is passed along for use
    // while paging.
    return note_pages::page_rows(cursor, packet, [&](core::Statement& row) { return s.entry(row); },
                                 s.options.check);
}

ordered_json NoteLibrary::query_drafts(const json& data) {
    State& s = *state_;
    s.check();
    // Takes neither statistic nor include_general, since drafts are selected by account alone.
    const bool closed = note_fields::members_within(data, {"room", "player", "schema_version", "expected_dataset",
                                                           "expected_database_epoch", "limit", "offset"}) &&
                        data.contains("room") && data.contains("player") && data.contains("expected_dataset") &&
                        data.contains("expected_database_epoch") &&
                        member(data, "schema_version").is_number_integer() && data["schema_version"] == 1;
    if (!closed) throw ValueError("Draft query requires its closed schema1 account context");
    note_pages::bounded(data, note_pages::MAX_REQUEST_BYTES, "Opponent draft query");
    const std::string room = player_notes::identity(data["room"], "Room");
    const std::string player = player_notes::identity(data["player"], "Player");
    const auto epoch = s.stored_epoch();
    if (data["expected_dataset"] != s.options.dataset || !epoch || data["expected_database_epoch"] != *epoch) {
        throw NoteLibraryConflict("The draft database changed; reopen its captured account");
    }
    // Drafts default to 20 per page, notes to 10.
    const int64_t limit = note_fields::bounded_integer(value_or(data, "limit", 20), "Requested draft page", 1, MAX_PAGE);
    const int64_t offset = note_fields::bounded_integer(value_or(data, "offset", 0), "Draft offset", 0, MAX_VERSION);
    const State::Selection selection{"room = ?1 AND player = ?2 AND deleted = 0", {room, player}};
    const int64_t total = s.count("player_note_drafts", selection);
    auto cursor = s.page_cursor("player_note_drafts", DRAFT_COLUMNS, selection, limit, offset);
    // Same paging contract as in query_entries: limit is the number delivered, and next_offset
    // counts on from it.
    const auto packet = [&](std::vector<ordered_json> records, std::size_t count) {
        const auto n = static_cast<int64_t>(count);
        ordered_json out = ordered_json::object();
        out["schema_version"] = 1;
        out["drafts"] = ordered_json::array();
        for (auto& record : records) out["drafts"].push_back(std::move(record));
        out["total"] = total;
        out["limit"] = n;
        out["offset"] = offset;
        out["room"] = room;
        out["player"] = player;
        out["requested_limit"] = limit;
        // Null ends the paging; otherwise the client sends this value as its next offset.
        out["next_offset"] = offset + n < total ? json(offset + n) : json(nullptr);
        return out;
    };
    return note_pages::page_rows(cursor, packet, [&](core::Statement& row) { return s.draft(row); },
                                 s.options.check);
}

// ---- dispatch -----------------------------------------------------------------

ordered_json NoteLibrary::dispatch_read(const std::string& path, const json& params) {
    State& s = *state_;
    s.check();
    if (!params.is_object()) throw ValueError("Note query must be an object");
    const bool known = path == ENTRIES || path == TEMPLATES || path == DRAFTS || path == ATTACHMENT;
    if (!known) throw ValueError("Unknown note library route");
    // Each route has its own list, so a control that is valid for one, such as q for templates, is
    // refused on another instead of being ignored.
    const bool controls_known =
        path == ENTRIES     ? note_fields::members_within(params, {"room", "limit", "offset", "player", "statistic",
                                                                   "include_general"})
        : path == TEMPLATES ? note_fields::members_within(params, {"q", "limit", "offset"})
        : path == DRAFTS    ? note_fields::members_within(params, {"room", "limit", "offset", "player"})
                            : note_fields::members_within(params, {"room", "player", "statistic", "root_depth",
                                                                   "hand_row_id", "root_target", "expected_digest"});
    if (!controls_known) throw ValueError("Unknown note query controls");
    // Copied because some controls arrive as text and are rewritten below, while the caller's
    // object is const.
    json request = params;
    if (request.contains("statistic") && request["statistic"].is_string()) {
        try {
            // A statistic sent as text is parsed strictly, and duplicate fields and non-finite
            // numbers become value errors. Other exceptions pass through.
            request["statistic"] = core::parse_strict_json(request["statistic"].get<std::string>());
        } catch (const core::JsonDuplicateField&) {
            throw ValueError("Duplicate statistic context field");
        } catch (const core::JsonNonFinite&) {
            throw ValueError("Invalid statistic context number");
        }
    }
    if (request.contains("include_general")) {
        json& general = request["include_general"];
        // Turns "0" and "1" into false and true and leaves a real boolean as it is. Other values,
        // such as the text "true" or the number 1, fail the test below.
        if (general == "0" || general == "1") general = general == "1";
        if (!general.is_boolean()) throw ValueError("General-note selection requires 0 or 1");
    }
    if (request.contains("hand_row_id") && request["hand_row_id"].is_string()) {
        const std::string text = request["hand_row_id"].get<std::string>();
        // Eighteen digits is at most 999999999999999999, which fits a signed 64-bit integer, so
        // stoll cannot overflow. Longer or non-digit text stays a string and is refused later by
        // bounded_integer.
        if (!text.empty() && text.size() <= 18 && text.find_first_not_of("0123456789") == std::string::npos) {
            request["hand_row_id"] = std::stoll(text);
        }
    }
    ordered_json out;
    if (path == ATTACHMENT) {
        if (!request.contains("room") || !request.contains("player") || !request.contains("hand_row_id")) {
            throw ValueError("Attachment requires an exact account and hand");
        }
        // Optional members come through member, so a missing one arrives as null; the three
        // required ones were tested just above.
        out = resolve_attachment(request["room"], request["player"], request["hand_row_id"],
                                 member(request, "expected_digest"), member(request, "statistic"),
                                 member(request, "root_depth"), member(request, "root_target"));
    } else if (path == TEMPLATES) {
        // Defaults are filled in here because the list methods take no missing values: 30 for
        // templates and notes, 20 for drafts.
        out = list_templates(value_or(request, "q", ""), value_or(request, "limit", 30), value_or(request, "offset", 0));
    } else {
        if (!request.contains("room") || !request.contains("player")) {
            throw ValueError("Notes require an exact room and player");
        }
        out = path == ENTRIES ? list_entries(request["room"], request["player"], member(request, "statistic"),
                                             value_or(request, "include_general", true),
                                             value_or(request, "limit", 30), value_or(request, "offset", 0))
                              : list_drafts(request["room"], request["player"], value_or(request, "limit", 20),
                                            value_or(request, "offset", 0));
    }
    // A last check after the result is built, so a caller that has withdrawn the request gets the
    // exception and not the data.
    s.check();
    return out;
}

ordered_json NoteLibrary::dispatch_write(const std::string& path, const json& data) {
    State& s = *state_;
    s.check();
    if (!data.is_object()) throw ValueError("Note write must be an object");
    // Delete routes need exactly their listed members. It must run before the calls below, which
    // index `data` directly.
    const auto exact = [&](std::initializer_list<std::string_view> members) {
        if (!note_fields::exact_members(data, members)) {
            throw ValueError("Delete requires the exact captured revision controls");
        }
    };
    // Wraps the whole route, so the atomic blocks inside the save and delete methods nest within
    // this one.
    return player_notes::atomic(s.db, [&] {
        ordered_json out = ordered_json::object();
        if (path == ENTRIES) {
            out["entry"] = save_entry(data);
        } else if (path == TEMPLATES) {
            out["template"] = save_template(data);
        } else if (path == DRAFTS) {
            out["draft"] = save_draft(data);
        } else if (path == std::string(ENTRIES) + "/delete") {
            // An extra member is refused as well as a missing one, which the delete methods could
            // not notice from their separate arguments.
            exact({"id", "room", "player", "version"});
            out = delete_entry(data["id"], data["room"], data["player"], data["version"]);
        } else if (path == std::string(TEMPLATES) + "/delete") {
            exact({"id", "version"});
            out = delete_template(data["id"], data["version"]);
        } else if (path == std::string(DRAFTS) + "/delete") {
            exact({"id", "owner_id", "revision"});
            out = delete_draft(data["id"], data["owner_id"], data["revision"]);
        } else {
            throw ValueError("Unknown note library route");
        }
        // Placed inside the block so that a callback that throws at this point does so before the
        // write is complete.
        s.check();
        return out;
    });
}

}  // namespace qm::note_library
