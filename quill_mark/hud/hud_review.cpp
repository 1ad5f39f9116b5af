/*
 * Shows what a reviewed purpose would do to the HUD eligibility of selected hands, applies it, and
 * audits the stored records behind it. preview_review and apply_review share one internal preview,
 * whose token hashes the policy revision, purpose, hand rows and batch review. apply_review
 * computes that token again inside the caller's transaction and goes on only if it still matches;
 * it then writes the review, the policy revision and one receipt step per hand, and previews again
 * for the final summary. audit_metadata checks the same tables for broken links and stops at the
 * first damage.
 */
#include "quill_mark/hud/hud_review.hpp"

#include <set>
#include <stdexcept>
#include <vector>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/storage/ownership/hud_eligibility.hpp"
#include "quill_mark/storage/ownership/hud_ownership.hpp"
#include "quill_mark/storage/ownership/hud_witness.hpp"
#include "quill_mark/storage/import/import_hud.hpp"

namespace qm::hud_review {

using core::Connection;
using hud_eligibility::HudOwnershipConflict;
using hud_witness::Fingerprint;
using nlohmann::json;

namespace {

// The check may be empty, and calling an empty std::function throws, hence the test.
void run(const Check& check) {
    if (check) check();
}

// Returns the ids in request order, which the fingerprints, revisions and records of the preview
// then share by index.
std::vector<int64_t> selection(const json& ids) {
    if (!ids.is_array() || ids.empty() || ids.size() > MAX_SELECTION) {
        throw core::ValueError("Choose 1..500 retained hand IDs");
    }
    std::vector<int64_t> out;
    std::set<int64_t> seen;
    for (const auto& id : ids) {
        // Must come before get<int64_t>, which would throw a JSON type error on text instead of
        // this message.
        if (!hud_ownership::is_counter(id, 1)) throw core::ValueError("Invalid hand ID");
        if (!seen.insert(id.get<int64_t>()).second) throw core::ValueError("Retained hand IDs must be unique");
        out.push_back(id.get<int64_t>());
    }
    return out;
}

// One step is enough, as the row's content does not matter. The callback has to bind every
// parameter before that step.
bool exists(Connection& db, const std::string& sql, const std::function<void(core::Statement&)>& bind) {
    auto select = db.prepare(sql);
    bind(select);
    return select.step();
}

// Zero stands for a hand that was never witnessed. That holds only if it has neither a current
// input nor a receipt; with either of them, a missing revision row is damage and must not pass as
// 0.
int64_t witness_revision(Connection& db, int64_t id) {
    auto select = db.prepare("SELECT witness_revision FROM hud_hand_eligibility_revisions WHERE hand_row_id=?1");
    select.bind(1, id);
    if (select.step()) return select.column_int64(0);
    const bool evidence = exists(
        db,
        "SELECT 1 FROM hud_current_hand_inputs WHERE hand_row_id=?1 UNION ALL "
        "SELECT 1 FROM hud_hand_eligibility_receipts WHERE hand_row_id=?1 LIMIT 1",
        [&](core::Statement& s) { s.bind(1, id); });
    if (evidence) throw std::runtime_error("HUD witness revision is unavailable");
    return 0;
}

// A receipt on the fingerprint whose review is at the receipt's version,
// enabled and of purpose own history, optionally not the excluded review.
bool own_witness(Connection& db, const Fingerprint& hand, const json& excluded) {
    // The join on version makes any later edit of a review retire its earlier receipts: a receipt
    // taken at version 2 stops counting once the review is at 3. Both hashes must match too, so a
    // receipt does not carry over to changed hand content.
    return exists(db,
                  "SELECT 1 FROM hud_hand_eligibility_receipts r JOIN hud_source_reviews s ON "
                  "s.id=r.source_review_id AND s.version=r.source_review_version AND s.enabled=1 AND "
                  "s.purpose='own_history' WHERE r.hand_row_id=?1 AND r.canonical_digest=?2 AND "
                  "r.retained_raw_sha256=?3 AND r.purpose_at_receipt='own_history' AND (?4 IS NULL OR s.id<>?4) "
                  "LIMIT 1",
                  [&](core::Statement& s) {
                      s.bind(1, hand.id).bind(2, hand.digest).bind(3, hand.raw_sha256);
                      // A null id binds SQL NULL, which makes the ?4 IS NULL test true and
                      // excludes no review.
                      s.bind(4, excluded.is_null() ? std::nullopt
                                                   : std::optional<std::string>(excluded.get<std::string>()));
                  });
}

// `answer` goes to the caller; the other members let apply_review write without looking the same
// things up again.
struct Preview {
    json answer;
    // In the order of the selected ids; the second preview of apply_review relies on that.
    std::vector<Fingerprint> hands;
    json batch;  // the selection's stored-batch review or null
    // SHA-256 over the id and both hashes of each selected hand. It is the key under which the
    // batch review is stored.
    std::string target;
};

// When `taken` is given it must hold one fingerprint per id in the same order, since it is read by
// index. The hands are then not fingerprinted again.
Preview preview(Connection& db, const json& ids, const json& purpose_value, const Check& check,
                const std::vector<Fingerprint>* taken) {
    hud_eligibility::assert_schema(db, check);
    const std::vector<int64_t> chosen = selection(ids);
    const std::string purpose = hud_ownership::purpose_text(purpose_value);
    // One budget is shared by the fingerprint calls of the whole selection, not granted anew per
    // hand.
    int64_t budget = hud_witness::MAX_REVIEW_BYTES;
    const int64_t policy = hud_eligibility::policy_revision(db);

    Preview out;
    std::vector<int64_t> revisions;
    json triples = json::array();
    for (size_t i = 0; i < chosen.size(); ++i) {
        run(check);
        out.hands.push_back(taken ? (*taken)[i] : hud_witness::fingerprint(db, chosen[i], &budget, check));
        revisions.push_back(witness_revision(db, chosen[i]));
        const Fingerprint& hand = out.hands.back();
        // The hashes are part of the batch's identity: the same ids with changed content give
        // another target, and an older batch review is not found for them.
        triples.push_back({hand.id, hand.digest, hand.raw_sha256});
    }
    out.target = core::sha256_hex(core::canonical_json(triples));
    out.batch = hud_ownership::review_by_target(db, "stored_batch", out.target);
    // Null when this selection was never reviewed; own_witness then has nothing to exclude.
    const json batch_id = out.batch.is_null() ? json() : out.batch["id"];

    json records = json::array();
    json rows = json::array();
    json summary = {{"selected", chosen.size()}, {"complete", 0}, {"pending", 0}, {"invalid", 0},
                    {"currently_eligible", 0},   {"eligible_after_review", 0},
                    {"eligible_through_other_sources", 0}};
    for (size_t i = 0; i < out.hands.size(); ++i) {
        run(check);
        const Fingerprint& hand = out.hands[i];
        // Tells whether the hand's recorded current input is still the content just fingerprinted.
        // If not, none of its receipts counts as current below.
        const bool input_matches = exists(
            db,
            "SELECT 1 FROM hud_current_hand_inputs WHERE hand_row_id=?1 AND input_version=1 AND "
            "canonical_digest=?2 AND raw_sha256=?3",
            [&](core::Statement& s) { s.bind(1, hand.id).bind(2, hand.digest).bind(3, hand.raw_sha256); });
        // Counts all receipts, while the list below stops at LISTED_WITNESSES; comparing the two
        // yields the `witnesses_truncated` flag.
        int64_t total = 0;
        {
            auto count = db.prepare("SELECT COUNT(*) FROM hud_hand_eligibility_receipts WHERE hand_row_id=?1");
            count.bind(1, hand.id);
            count.step();
            total = count.column_int64(0);
        }
        json witnesses = json::array();
        {
            // Newest first, so a cut list keeps the latest receipts.
            auto select = db.prepare(
                "SELECT r.id, r.source_review_id, r.source_review_version, r.purpose_at_receipt, r.canonical_digest, "
                "r.retained_raw_sha256 FROM hud_hand_eligibility_receipts r WHERE r.hand_row_id=?1 "
                "ORDER BY r.id DESC LIMIT ?2");
            select.bind(1, hand.id).bind(2, static_cast<int64_t>(LISTED_WITNESSES));
            while (select.step()) {
                const json review = hud_ownership::review_by_id(db, select.column_text(1));
                // A receipt must point to a stored review; one that does not is reported as
                // damage, not left out.
                if (review.is_null()) throw std::runtime_error(hud_eligibility::STORAGE_ERROR);
                const int64_t version = select.column_int64(2);
                const std::string receipt_purpose = select.column_text(3);
                // The receipt has to agree with both the hand and the review as they stand now.
                // Any purpose can be current here, whereas own_witness accepts own history alone.
                const bool current = input_matches && review["version"] == version &&
                                     select.column_text(4) == hand.digest &&
                                     select.column_text(5) == hand.raw_sha256 && review["enabled"] == true &&
                                     review["purpose"] == receipt_purpose;
                witnesses.push_back({{"id", select.column_int64(0)},
                                     {"source_review_id", review["id"]},
                                     {"source_review_version", version},
                                     {"purpose_at_receipt", receipt_purpose},
                                     {"current_review",
                                      {{"purpose", review["purpose"]},
                                       {"enabled", review["enabled"]},
                                       {"version", review["version"]}}},
                                     {"current", current}});
            }
        }
        // The hero must be recorded as having taken part; being named as hero in the hand is not
        // enough. Pending and invalid hands fail at once.
        const bool participated =
            hand.status == "complete" && hand.hero.is_string() &&
            exists(db,
                   "SELECT 1 FROM participant_facts WHERE hand_row_id=?1 AND player=?2 AND hero=1 AND "
                   "json_extract(data,'$.participated')=1",
                   [&](core::Statement& s) { s.bind(1, hand.id).bind(2, hand.hero.get<std::string>()); });
        // The account is tied to its room, so the same player name enrolled at another room does
        // not count.
        const bool enrolled =
            hand.hero.is_string() && hand.room.is_string() &&
            exists(db, "SELECT 1 FROM hud_own_accounts WHERE room=?1 AND player=?2 AND enabled=1",
                   [&](core::Statement& s) {
                       s.bind(1, hand.room.get<std::string>()).bind(2, hand.hero.get<std::string>());
                   });
        const bool possible = participated && enrolled;
        // Leaves out this selection's own batch review, and so answers whether the hand would stay
        // eligible without it.
        const bool other = possible && own_witness(db, hand, batch_id);
        json eligibility;
        if (hand.room.is_string() && hud_eligibility::requires_ownership(hand.room.get<std::string>())) {
            // `current` needs a matching input, but `after` does not, because applying the review
            // calls bind_input for each hand first.
            const bool current = input_matches && possible && own_witness(db, hand, nullptr);
            // Choosing another purpose can take eligibility away. If the batch was the hand's one
            // own-history source, `current` is true and `after` is false; a second such source
            // keeps `after` true.
            const bool after = possible && (purpose == "own_history" || other);
            eligibility = {{"policy", hud_eligibility::STARS_POLICY},
                           {"current", current},
                           {"after", after},
                           {"reason", !possible ? "No enrolled exact participating own account"
                                      : after   ? "Reviewed own-history source available"
                                                : "No current enabled own-history source witness"}};
        } else {
            // A review changes nothing for these rooms, so both flags follow the hand's status. A
            // hand without a room name lands here too.
            const bool complete = hand.status == "complete";
            eligibility = {{"policy", hud_eligibility::OPEN_POLICY},
                           {"current", complete},
                           {"after", complete},
                           {"reason", "Existing room eligibility policy remains unchanged"}};
        }
        eligibility["through_other_own_sources"] = other;
        // Any other status is counted in `selected` alone; the test also keeps unexpected keys out
        // of the summary.
        if (hand.status == "complete" || hand.status == "pending" || hand.status == "invalid") {
            summary[hand.status] = summary[hand.status].get<int64_t>() + 1;
        }
        // Pairs each eligibility flag with its summary counter; one hand can raise all three.
        for (const auto& [flag, key] : {std::pair{"current", "currently_eligible"},
                                        std::pair{"after", "eligible_after_review"},
                                        std::pair{"through_other_own_sources", "eligible_through_other_sources"}}) {
            if (eligibility[flag] == true) summary[key] = summary[key].get<int64_t>() + 1;
        }
        // These rows feed the token, while `records` feeds the answer. Anything that should make
        // an old preview stale has to go into the token input, not just into the records.
        json row = hand.to_json();
        row["witness_revision"] = revisions[i];
        rows.push_back(row);
        records.push_back({{"id", hand.id},
                           {"status", hand.status},
                           {"room", hand.room},
                           {"hero", hand.hero},
                           {"canonical_digest", hand.digest},
                           {"retained_raw_sha256", hand.raw_sha256},
                           {"witness_revision", revisions[i]},
                           {"witnesses", witnesses},
                           {"witness_total", total},
                           {"witnesses_truncated", total > static_cast<int64_t>(LISTED_WITNESSES)},
                           {"eligibility", eligibility}});
    }
    // Including the batch's version means that an edit of the review between preview and apply
    // changes the token.
    const json batch = out.batch.is_null() ? json()
                                           : json{{"id", out.batch["id"]},
                                                  {"version", out.batch["version"]},
                                                  {"purpose", out.batch["purpose"]},
                                                  {"enabled", out.batch["enabled"]}};
    // Built from stored state and the request, with no clock or random part, so an unchanged
    // database gives the same token on each call.
    const json token_input = {
        {"schema_version", 1}, {"policy_revision", policy}, {"purpose", purpose}, {"rows", rows}, {"batch", batch}};
    out.answer = {{"schema_version", 1},
                  {"policy_revision", policy},
                  {"purpose", purpose},
                  {"ids", chosen},
                  {"preview_token", core::sha256_hex(core::canonical_json(token_input))},
                  {"records", records},
                  {"summary", summary}};
    run(check);
    return out;
}

// Each query lists the rows that break one rule; any row is damage.
void refuse_any(Connection& db, const std::string& sql, const Check& check) {
    // " LIMIT 1" is appended to the text, so the query must not end in a LIMIT or a semicolon of
    // its own.
    run(check);
    auto select = db.prepare(sql + " LIMIT 1");
    if (select.step()) throw core::ValueError(hud_eligibility::STORAGE_ERROR);
}

// Builds a condition that is true for a bad digest: not text, not 64 characters, or holding a
// character outside 0-9 and a-f. NULL fails the type test and GLOB is case-sensitive, so NULL and
// capital letters are both refused. The outer parentheses keep the ORs together inside a larger
// condition.
std::string hex64(const std::string& column) {
    return "(typeof(" + column + ")!='text' OR length(" + column + ")!=64 OR " + column +
           " GLOB '*[^0-9a-f]*')";
}

}  // namespace

json preview_review(Connection& db, const json& ids, const json& purpose, const Check& check) {
    return preview(db, ids, purpose, check, nullptr).answer;
}

// The order matters: transaction, policy revision, token format and token match are all settled
// before the first write. An error after that leaves partial writes for the caller to roll back,
// which is why a transaction of the caller is required.
json apply_review(Connection& db, const json& ids, const json& purpose_value, const json& preview_token,
                  const json& expected_policy_revision, const json& stamp_value, const Check& check) {
    hud_eligibility::require_caller_transaction(db);
    const int64_t expected = hud_ownership::policy_fence(db, expected_policy_revision);
    if (!hud_ownership::lower_hex(preview_token, 64)) {
        throw core::ValueError("Provide the current reviewed-history preview token");
    }
    const Preview before = preview(db, ids, purpose_value, check, nullptr);
    // A mismatch means that a hand, its witness revision, the purpose, the policy or the batch
    // differs from what was previewed. It is raised as a conflict, and nothing has been written
    // yet.
    if (!core::constant_time_equals(before.answer["preview_token"].get<std::string>(),
                                    preview_token.get<std::string>())) {
        throw HudOwnershipConflict();
    }
    const std::string stamp = hud_ownership::stamp_text(stamp_value);
    const std::string purpose = before.answer["purpose"];
    json batch = before.batch;
    // Applying the same purpose again to an enabled batch changes neither its version nor its
    // timestamps.
    const bool changed = batch.is_null() || batch["purpose"] != purpose || batch["enabled"] != true;
    if (changed && batch.is_null()) {
        auto insert = db.prepare(
            "INSERT INTO hud_source_reviews(id, kind, target, purpose, enabled, version, created_at, updated_at) "
            "VALUES (?1, 'stored_batch', ?2, ?3, 1, 1, ?4, ?4)");
        insert.bind(1, core::random_hex(32)).bind(2, before.target).bind(3, purpose).bind(4, stamp).run();
    } else if (changed) {
        const int64_t version = batch["version"].get<int64_t>();
        // At the ceiling the version cannot grow, and reusing it would let old receipts match the
        // edited review, so the call fails instead.
        if (version >= hud_eligibility::CEILING) throw core::ValueError("Invalid version");
        // Raising the version, say from 1 to 2, detaches the receipts written at 1; the loop below
        // records the hands at 2.
        auto update = db.prepare(
            "UPDATE hud_source_reviews SET purpose=?1, enabled=1, version=?2, updated_at=?3 WHERE id=?4");
        update.bind(1, purpose).bind(2, version + 1).bind(3, stamp).bind(4, batch["id"].get<std::string>()).run();
    }
    // Read back because a new id is not kept above and the version may have moved; the receipts
    // need both as stored.
    batch = hud_ownership::review_by_target(db, "stored_batch", before.target);
    if (batch.is_null()) throw std::runtime_error(hud_eligibility::STORAGE_ERROR);
    const int64_t policy = hud_ownership::finish_policy(db, expected, changed);
    int64_t created = 0;
    for (const Fingerprint& hand : before.hands) {
        run(check);
        hud_witness::bind_input(db, hand);
        const auto receipt = hud_witness::witness(db, hand, batch["id"].get<std::string>(),
                                                  batch["version"].get<int64_t>(), purpose, "stored_review", stamp);
        // A receipt that was already there is not counted, so a repeated call can report fewer new
        // witnesses than applied hands.
        created += receipt.created ? 1 : 0;
    }
    // Reuses the fingerprints from before the writes, so the hands are not read twice. Eligibility
    // is evaluated anew, and the summary thus reflects the receipts just recorded.
    const Preview after = preview(db, ids, purpose_value, check, &before.hands);
    return {{"schema_version", 1},
            {"policy_revision", policy},
            {"purpose", purpose},
            {"source", batch},
            {"applied", before.hands.size()},
            {"witnesses_created", created},
            {"summary", after.answer["summary"]}};
}

json ownership_counts(Connection& db) {
    hud_eligibility::assert_schema(db);
    json out = json::object();
    // Each key is the table name followed by "_count".
    for (auto table : hud_eligibility::TABLES) {
        // Fixed table names, never user input.
        out[std::string(table) + "_count"] =
            db.query_int64("SELECT COUNT(*) FROM " + std::string(table)).value_or(0);
    }
    return out;
}

// Returns quietly when no rule is broken. The queries share a pattern: a LEFT JOIN with an IS NULL
// test finds rows whose partner is gone, and IS NOT compares so that NULL against a value is a
// difference, where <> would yield NULL and let the row pass.
void audit_metadata(Connection& db, const Check& check) {
    hud_eligibility::assert_schema(db, check);
    hud_ownership::audit_inventory(db, check);
    // Current inputs: their hand, its digest, a witness revision, version 1.
    refuse_any(db,
               "SELECT 1 FROM hud_current_hand_inputs i LEFT JOIN hands h ON h.id=i.hand_row_id "
               "LEFT JOIN hud_hand_eligibility_revisions r ON r.hand_row_id=i.hand_row_id "
               "WHERE h.id IS NULL OR i.canonical_digest IS NOT h.digest OR r.hand_row_id IS NULL "
               "OR i.input_version IS NOT 1",
               check);
    // The type is tested as well as the range, because SQLite can hold text in a column declared
    // as integer. Zero is allowed for the revision but not for the hand id.
    refuse_any(db,
               "SELECT 1 FROM hud_hand_eligibility_revisions WHERE typeof(hand_row_id)!='integer' OR hand_row_id<1 "
               "OR typeof(witness_revision)!='integer' OR witness_revision<0 OR witness_revision>9007199254740991",
               check);
    // Runs one query per digest column, eight in all. The names are literals, as they are joined
    // into the SQL text.
    for (const auto& [table, columns] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"hud_current_hand_inputs", {"canonical_digest", "raw_sha256"}},
             {"hud_hand_eligibility_receipts", {"canonical_digest", "retained_raw_sha256"}},
             {"hud_import_hand_links",
              {"canonical_digest", "retained_raw_sha256", "submitted_record_sha256", "source_digest"}}}) {
        for (const auto& column : columns) refuse_any(db, "SELECT 1 FROM " + table + " WHERE " + hex64(column), check);
    }
    // An import's ownership row needs both a provenance row and an intent row for its job, and all
    // three must name the same source digest.
    refuse_any(db,
               "SELECT 1 FROM hud_import_ownership o LEFT JOIN import_source_provenance p ON p.job_id=o.job_id "
               "LEFT JOIN import_job_intents t ON t.job_id=o.job_id WHERE p.job_id IS NULL OR t.job_id IS NULL "
               "OR p.source_digest IS NOT o.source_digest OR t.source_digest IS NOT o.source_digest",
               check);
    // A hand link repeats the source, purpose and review of its import, so the copies must agree.
    // Two NULL review ids count as equal under IS NOT.
    refuse_any(db,
               "SELECT 1 FROM hud_import_hand_links l LEFT JOIN hud_import_ownership o ON o.job_id=l.job_id "
               "WHERE o.job_id IS NULL OR l.source_digest IS NOT o.source_digest "
               "OR l.purpose_at_import IS NOT o.purpose_at_import OR l.source_review_id IS NOT o.source_review_id "
               "OR l.source_review_version IS NOT o.source_review_version",
               check);
    // A receipt may lag behind its review but not lead it. With the review at version 3, a receipt
    // at 2 may carry another purpose, one at 3 must carry the same, and one at 4 is damage.
    refuse_any(db,
               "SELECT 1 FROM hud_hand_eligibility_receipts w LEFT JOIN hud_source_reviews s "
               "ON s.id=w.source_review_id LEFT JOIN hands h ON h.id=w.hand_row_id "
               "LEFT JOIN hud_hand_eligibility_revisions r ON r.hand_row_id=w.hand_row_id "
               "WHERE s.id IS NULL OR h.id IS NULL OR r.hand_row_id IS NULL OR w.source_review_version>s.version "
               "OR (w.source_review_version=s.version AND w.purpose_at_receipt IS NOT s.purpose)",
               check);
    // The import and its source must exist, while the review is optional. Once a review is named,
    // the version rule used for receipts applies.
    refuse_any(db,
               "SELECT 1 FROM hud_import_ownership o LEFT JOIN imports i ON i.id=o.job_id "
               "LEFT JOIN sources src ON src.digest=o.source_digest "
               "LEFT JOIN hud_source_reviews s ON s.id=o.source_review_id "
               "WHERE i.id IS NULL OR src.digest IS NULL OR (o.source_review_id IS NOT NULL AND (s.id IS NULL "
               "OR o.source_review_version>s.version "
               "OR (o.source_review_version=s.version AND o.purpose_at_import IS NOT s.purpose)))",
               check);
    // A link without a witness passes if its hand exists. A link with one must match that receipt
    // in hand, both digests, review, version and purpose.
    refuse_any(db,
               "SELECT 1 FROM hud_import_hand_links l LEFT JOIN hands h ON h.id=l.hand_row_id "
               "LEFT JOIN hud_hand_eligibility_receipts w ON w.id=l.witness_id "
               "WHERE h.id IS NULL OR (l.witness_id IS NOT NULL AND (w.id IS NULL OR w.hand_row_id IS NOT "
               "l.hand_row_id OR w.canonical_digest IS NOT l.canonical_digest OR w.retained_raw_sha256 IS NOT "
               "l.retained_raw_sha256 OR w.source_review_id IS NOT l.source_review_id OR w.source_review_version "
               "IS NOT l.source_review_version OR w.purpose_at_receipt IS NOT l.purpose_at_import))",
               check);
    import_hud::audit_manual_imports(db, check);
    run(check);
}

}  // namespace qm::hud_review
