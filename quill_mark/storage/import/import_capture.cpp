/*
 * Carries out the parts of an import that depend on the text having come from a watched file.
 * capture_source() checks the reader's context and cuts it down to three fields. apply_frame()
 * takes either a retirement or an open-record revision, asks capture_revisions for its admission,
 * withdraws an earlier published hand where needed, runs the ordinary import and records the
 * outcome. Withdrawals and receipts match a hand row together with its digest, so a row whose
 * content has moved on no longer matches. No transaction is opened here: the caller must already
 * hold one around apply_frame().
 */
#include "quill_mark/storage/import/import_capture.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/time.hpp"
#include "quill_mark/hands/engine.hpp"
#include "quill_mark/hands/history_knowledge.hpp"
#include "quill_mark/hands/import_sources.hpp"
#include "quill_mark/storage/game_context.hpp"
#include "quill_mark/hands/canonical_identity.hpp"
#include "quill_mark/storage/import/facts.hpp"
#include "quill_mark/storage/import/history_knowledge_store.hpp"
#include "quill_mark/storage/recorded_stakes.hpp"
#include "quill_mark/storage/schema/layout.hpp"
#include "quill_mark/storage/schema/validation_storage.hpp"
#include "quill_mark/storage/database.hpp"

namespace qm::import_capture {

namespace {

using import_transaction::ApplyOptions;
using import_transaction::ImportResult;
using nlohmann::json;

constexpr const char* CONTEXT_REFUSAL = "Capture source must contain the exact internal reader context";

// The length must match exactly and capital A to F is refused, so a token has a single accepted
// spelling and can be compared as plain text.
bool lower_hex(const json& value, std::size_t length) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == length &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A float such as 3.0 fails the first test. Values above the int64 range are held as unsigned and
// are accepted before the signed read, which could not represent them.
bool natural(const json& value) {
    if (!value.is_number_integer()) return false;  // booleans are not integers here
    return value.is_number_unsigned() || value.get<int64_t>() >= 0;
}

// The room and hand id of the one parsed record, when there is exactly one
// and it is not a parse error.
capture_revisions::RecordIdentity single_identity(const parser::ParseResults& records) {
    if (records.size() != 1) return std::nullopt;
    const json* record = std::get_if<json>(&records.front());
    if (record == nullptr || !record->is_object()) return std::nullopt;
    // A null or empty-string parse_error counts as no error; a value of another kind, even false,
    // leaves the record without an identity.
    if (const auto error = record->find("parse_error"); error != record->end() && !error->is_null() &&
                                                        !(error->is_string() && error->get_ref<const std::string&>().empty())) {
        return std::nullopt;
    }
    // Values that are not strings are written out as JSON, so a hand id of 123 and one of "123"
    // give the same identity.
    const auto text = [&](const char* key) -> std::optional<std::string> {
        const auto found = record->find(key);
        if (found == record->end() || found->is_null()) return std::nullopt;
        return found->is_string() ? found->get<std::string>() : found->dump();
    };
    auto room = text("room");
    auto hand_id = text("hand_id");
    if (!room || !hand_id) return std::nullopt;
    return std::make_pair(std::move(*room), std::move(*hand_id));
}

}  // namespace

// Works on the text alone: the path need not exist and symbolic links are not followed. For
// example "/a/./b//../c/" collects a and b, drops b again at "..", adds c and comes out as "/a/c".
std::string normalized_absolute(std::string_view path) {
    std::string full(path);
    if (full == "~" || full.starts_with("~/")) {
        // Without a usable HOME the tilde stays an ordinary name and the next step puts it below
        // the working folder, so "~/x" in "/w" becomes "/w/~/x". A form like "~name" is not
        // expanded either.
        if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') full = home + full.substr(1);
    }
    if (!full.starts_with('/')) full = std::filesystem::current_path().string() + "/" + full;
    // The parts are views into `full`, which must therefore stay unchanged until the result has
    // been put together.
    std::vector<std::string_view> parts;
    std::string_view rest = full;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A ".." at the root is dropped, so "/../a" gives "/a".
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    for (const auto part : parts) {
        out += '/';
        out += part;
    }
    // No parts are left for the root itself or when ".." cancelled them all, as in "/a/..".
    return out.empty() ? "/" : out;
}

std::string source_key_of(std::string_view path_key) { return "file:" + core::sha256_hex(path_key); }

json capture_source(const json& context) {
    if (context.is_null()) return nullptr;
    // Five entries together with the five names looked up below mean exactly those keys, so an
    // unknown extra field is refused as well as a missing one.
    if (!context.is_object() || context.size() != 5) throw core::ValueError(CONTEXT_REFUSAL);
    for (const char* key : {"format", "identity", "path_key", "source_key", "source_generation"}) {
        if (!context.contains(key)) throw core::ValueError(CONTEXT_REFUSAL);
    }
    const json& path = context["path_key"];
    // The path has to equal its own normal form, so that one path cannot appear under two
    // spellings with two source keys: "/a//b" is refused because it normalises to "/a/b". The
    // leading slash is tested before normalising, which keeps HOME and the working folder out of
    // the answer.
    if (!path.is_string() || path.get_ref<const std::string&>().empty() ||
        path.get_ref<const std::string&>().find('\0') != std::string::npos ||
        !path.get_ref<const std::string&>().starts_with('/') ||
        normalized_absolute(path.get_ref<const std::string&>()) != path.get_ref<const std::string&>()) {
        throw core::ValueError("Capture source path must be an absolute normalized path");
    }
    // The key is recomputed from the path instead of being taken as given, so later code can use
    // either field for the same source.
    if (context["source_key"] != source_key_of(path.get_ref<const std::string&>())) {
        throw core::ValueError("Capture source key does not match its path");
    }
    if (!lower_hex(context["source_generation"], 32)) {
        throw core::ValueError("Capture source generation must be a UUID hexadecimal token");
    }
    const json& identity = context["identity"];
    // Device and inode are only checked for shape here; they are not compared with the file on
    // disk.
    if (!identity.is_array() || identity.size() != 2 || !natural(identity[0]) || !natural(identity[1])) {
        throw core::ValueError("Capture source identity must contain device and inode integers");
    }
    if (context["format"] != "pokerstars" && context["format"] != "json") {
        throw core::ValueError("Capture source format must be pokerstars or json");
    }
    // The format and the identity end here. The functions below receive this reduced object, and
    // write_capture_link() reads exactly these three fields.
    return {{"source_key", context["source_key"]},
            {"path_key", path},
            {"source_generation", context["source_generation"]}};
}

bool write_capture_link(core::Connection& db, int64_t row_id, std::string_view digest, const json& context) {
    if (context.is_null()) return false;
    // The presentation and the hand must both carry this digest and the hand must be complete or
    // pending. A row that is not a table's head finds nothing here, and the caller gets false, not
    // an error.
    auto head = db.prepare(
        "SELECT p.binding_id FROM table_presentations p JOIN hands h ON h.id=p.hand_row_id AND h.digest=p.hand_digest "
        "WHERE p.hand_row_id=?1 AND p.hand_digest=?2 AND h.status IN ('complete','pending') LIMIT 1");
    head.bind(1, row_id).bind(2, digest);
    if (!head.step()) return false;
    const std::string binding = head.column_text(0);
    // There is one receipt per binding, and a newer capture overwrites it. The WHERE clause turns
    // a repeat of the same source, row and digest into no change, so captured_at keeps the time of
    // the first such capture. IS NOT is used because it also compares nulls as values.
    auto upsert = db.prepare(
        "INSERT INTO capture_table_links(binding_id, source_key, path_key, source_generation, hand_row_id, "
        "hand_digest, captured_at) VALUES (?1,?2,?3,?4,?5,?6,?7) ON CONFLICT(binding_id) DO UPDATE SET "
        "source_key=excluded.source_key, path_key=excluded.path_key, source_generation=excluded.source_generation, "
        "hand_row_id=excluded.hand_row_id, hand_digest=excluded.hand_digest, captured_at=excluded.captured_at "
        "WHERE source_key IS NOT excluded.source_key OR path_key IS NOT excluded.path_key OR "
        "source_generation IS NOT excluded.source_generation OR hand_row_id IS NOT excluded.hand_row_id OR "
        "hand_digest IS NOT excluded.hand_digest");
    upsert.bind(1, binding)
        .bind(2, context["source_key"].get<std::string>())
        .bind(3, context["path_key"].get<std::string>())
        .bind(4, context["source_generation"].get<std::string>())
        .bind(5, row_id)
        .bind(6, digest)
        .bind(7, core::now())
        .run();
    // Zero when the conflict clause found nothing different, which is how a repeated receipt is
    // told from a new or changed one.
    return db.changes() > 0;
}

json capture_links(database::Database& store, const json& binding_ids) {
    constexpr const char* refusal = "Select at most 100 capture table bindings";
    // The limit applies to the list as sent, before duplicates are removed: 101 copies of one id
    // are refused.
    if (!binding_ids.is_array() || static_cast<int64_t>(binding_ids.size()) > MAX_LINK_BINDINGS) {
        throw core::ValueError(refusal);
    }
    // The set removes duplicates, so each binding is looked up once. The whole list is checked
    // before the store's lock is taken.
    std::set<std::string> chosen;
    for (const auto& id : binding_ids) {
        if (!id.is_string() || id.get_ref<const std::string&>().empty()) throw core::ValueError(refusal);
        chosen.insert(id.get<std::string>());
    }
    std::lock_guard guard(store.lock);
    store.assert_available();
    json out = json::object();
    if (chosen.empty()) return out;
    // A receipt is returned only while its row and digest still equal those of the table's
    // presentation and of the hand. One left behind by a later head stays in the table but drops
    // out of the answer.
    auto select = store.db->prepare(
        "SELECT l.source_key, l.path_key, l.source_generation, l.hand_row_id, l.hand_digest, l.captured_at "
        "FROM capture_table_links l JOIN table_presentations p ON p.binding_id=l.binding_id "
        "AND p.hand_row_id=l.hand_row_id AND p.hand_digest=l.hand_digest "
        "JOIN hands h ON h.id=l.hand_row_id AND h.digest=l.hand_digest AND h.status IN ('complete','pending') "
        "WHERE l.binding_id=?1");
    for (const auto& id : chosen) {
        // The statement is reused for each id, so the previous cursor and binding must be cleared
        // before the next lookup.
        select.reset().clear_bindings();
        select.bind(1, id);
        // A binding without a current receipt is simply absent from the result; callers have to
        // expect fewer keys than they asked for.
        if (!select.step()) continue;
        out[id] = {{"source_key", select.column_text(0)},       {"path_key", select.column_text(1)},
                   {"source_generation", select.column_text(2)}, {"hand_row_id", select.column_int64(3)},
                   {"hand_digest", select.column_text(4)},       {"captured_at", select.column_text(5)}};
    }
    return out;
}

// Rewrites the hand in place under the same row id: the record is marked incomplete, validated
// again and given a new digest, and then the data derived from it is written anew. An error on the
// way leaves earlier writes behind unless the caller's transaction is rolled back.
void retract_open_capture(database::Database& store, int64_t row_id, std::string_view expected_digest, const json& context) {
    core::Connection& db = *store.db;
    constexpr const char* changed = "The open captured hand changed before its withdrawal";
    std::string canonical, raw_text;
    {
        // Digest and status are part of the lookup, so a hand that was changed or withdrawn since
        // the caller read it raises an error and is not overwritten.
        auto select = db.prepare("SELECT canonical, raw_text FROM hands WHERE id=?1 AND digest=?2 AND status='complete'");
        select.bind(1, row_id).bind(2, expected_digest);
        if (!select.step()) throw core::ValueError(changed);
        canonical = select.column_text(0);
        raw_text = select.column_text(1);
    }
    json record = canonical_identity::parse_canonical(canonical);
    record["complete"] = false;
    const auto check = [&store] { store.assert_available(); };
    // The old validation belonged to a complete hand, so the changed record is checked again
    // against its retained text. If it does not hold up as an incomplete hand, nothing has been
    // written yet.
    auto checked = history_knowledge::validate_source_hand(record, std::string_view(raw_text), check);
    if (!checked.validation.valid) {
        throw core::ValueError("The retained capture observation cannot be safely withdrawn");
    }
    engine::HandValidation& validation = checked.validation;
    // The warning must be added before the two encodings below are made, otherwise the stored
    // validation and the one handed to the writers would lack it.
    validation.warnings.emplace_back(WITHDRAWAL_WARNING);
    const std::string text = import_transaction::stable_hand(record);
    const std::string digest = core::sha256_hex(text);
    const json validation_json = json(engine::to_json(validation));
    const core::SqlValue stored = validation_storage::encode_text(validation_storage::dumps_replay_text(validation));
    {
        // The old digest is repeated in the condition, and anything other than one changed row
        // stops the withdrawal.
        auto update = db.prepare(
            "UPDATE hands SET status='pending', canonical=?1, digest=?2, validation=?3, updated_at=?4 "
            "WHERE id=?5 AND digest=?6");
        update.bind(1, text).bind(2, digest).bind(3, stored).bind(4, core::now()).bind(5, row_id);
        update.bind(6, expected_digest).run();
        if (db.changes() != 1) throw core::ValueError(changed);
    }
    // After the update, so that the ledger's triggers still invalidate the
    // hand's counters and a later completion counts again.
    if (layout::table_exists(db, "hud_cache_completions")) {
        auto forget = db.prepare("DELETE FROM hud_cache_completions WHERE hand_row_id=?1");
        forget.bind(1, row_id).run();
    }
    // From here on the writers get the new digest and the changed record; with the old digest
    // their rows would not match the hand just updated.
    history_knowledge_store::KnowledgeWriter(db).write_knowledge(row_id, record, digest, raw_text, validation_json,
                                                                 check, &stored);
    facts::FactWriter facts(db);
    facts.write_facts(row_id, nullptr, &validation_json);
    facts.write_table_head(row_id, &record);
    game_context::ContextWriter(db).write(row_id, record, digest, raw_text);
    recorded_stakes::StakesWriter(db).write(row_id, record, digest, raw_text);
    // It looks the row up under its new digest, so it has to come after the update above. With a
    // null context, as in a retirement, no receipt is written.
    write_capture_link(db, row_id, digest, context);
    // The store's revision moves on because the content of a hand has changed.
    store.revision += 1;
}

ImportResult apply_frame(database::Database& store, const capture_revisions::CaptureFrame& frame,
                         parser::ParseResults& records, const CaptureImport& input, ApplyOptions options) {
    namespace cr = capture_revisions;
    core::Connection& db = *store.db;
    // A retirement applies no records: the caller's `records` are ignored and the import runs with
    // an empty list, still as a provisional one.
    if (const auto* retire = std::get_if<cr::CaptureRetirement>(&frame)) {
        if (input.context.is_null() || !input.provisional) {
            throw core::ValueError("Capture retirement requires its checked reader and provisional state");
        }
        const auto admission = cr::retirement(db, *retire, input.context, input.text);
        // Only a complete hand whose publication this record owns is withdrawn. The null context
        // keeps the withdrawal from writing a receipt for the record being retired.
        if (admission.owns_publication && admission.existing && admission.existing->status == "complete") {
            retract_open_capture(store, admission.existing->id, admission.existing->digest, nullptr);
        }
        parser::ParseResults none;
        options.provisional = true;
        ImportResult result =
            import_transaction::apply_import_hands(store, none, input.text, input.filename, input.provenance, options);
        // Finished only after the import has gone through, using the admission read before the
        // withdrawal.
        cr::finish_retirement(db, *retire, admission);
        result.capture_revision = {{"mode", "retired"}, {"owns_publication", false}};
        return result;
    }
    const auto& revision = std::get<cr::CaptureRevision>(frame);
    // The provisional flag must agree with the mode in both directions: a withdrawn revision has
    // to be provisional, and a revision in another mode must not be.
    if (input.context.is_null() ||
        input.provenance.value("resolved_adapter", json()) != import_sources::FORMAT_POKERSTARS ||
        input.provisional != (revision.mode == "withdrawn")) {
        throw core::ValueError("Open capture revisions require their checked PokerStars reader and framing state");
    }
    // No identity is found when the text gave no record, several records or a parse error; begin()
    // and finish() are then told so by an empty value.
    const auto identity = single_identity(records);
    const cr::Admission admission = cr::begin(db, revision, input.context, input.text, identity);
    std::string mode = revision.mode;
    // A limited admission never publishes. If the previous revision was already withdrawn, an
    // empty import is run and the answer repeats that revision's end and hash, without calling
    // finish(). Otherwise this revision is itself turned into a withdrawn, provisional one and
    // continues below.
    if (admission.limited) {
        if (admission.previous && admission.previous->mode == "withdrawn") {
            parser::ParseResults none;
            options.provisional = true;
            ImportResult result =
                import_transaction::apply_import_hands(store, none, "", input.filename, input.provenance, options);
            result.capture_revision = {{"mode", "withdrawn"},
                                       {"record_end", admission.previous->end},
                                       {"raw_sha256", admission.previous->sha256},
                                       {"owns_publication", admission.owns},
                                       {"limited", true}};
            return result;
        }
        mode = "withdrawn";
        options.provisional = true;
    }
    // The published complete hand goes back to pending before the new text is applied. An
    // identical revision skips this, so unchanged content keeps its row and digest.
    if (admission.owns && admission.existing && admission.existing->status == "complete" && !admission.identical) {
        retract_open_capture(store, admission.existing->id, admission.existing->digest, input.context);
    }
    // Tells the import which existing row the pending hand may replace.
    if (admission.owns && admission.replace_pending && admission.existing) {
        options.capture_replacement_row = admission.existing->id;
    }
    ImportResult result =
        import_transaction::apply_import_hands(store, records, input.text, input.filename, input.provenance, options);
    // Passes the local mode, not the revision's own, so a limited revision is recorded as
    // withdrawn.
    json answer = cr::finish(db, revision, mode, admission, identity);
    if (admission.limited) answer["limited"] = true;
    result.capture_revision = std::move(answer);
    // Comes last because it needs the job id that the import has just produced.
    cr::protect_external(db, result.job_id, cr::RecordKey{revision.source_key, revision.generation, revision.start});
    return result;
}

void protect_external(core::Connection& db, int64_t job_id) { capture_revisions::protect_external(db, job_id); }

void protect_external(statement_cache::StatementCache& sql, int64_t job_id) {
    capture_revisions::protect_external(sql, job_id);
}

}  // namespace qm::import_capture
