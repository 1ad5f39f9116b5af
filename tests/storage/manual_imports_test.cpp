// Resumable manual uploads on real SQLite files: sessions and chunks, the
// seal and preflight quanta, start and control, integrity failures and
// stale leases. Every refusal is checked to leave the stored rows as they
// were.

#include <gtest/gtest.h>

#include <string>

#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/hud/hud_eligibility.hpp"
#include "quill_mark/hud/hud_ownership.hpp"
#include "quill_mark/storage/import/manual_imports.hpp"
#include "quill_mark/storage/store.hpp"
#include "tests/support/stars_hands.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using nlohmann::json;
using qm::store::Store;
namespace mi = qm::manual_imports;

const json STARS = {{"schema_version", 1}, {"format", "pokerstars_english_draw"}, {"format_version", 1},
                    {"room", "PokerStars"}};
const json CANONICAL = {{"schema_version", 1}, {"format", "canonical_json"}, {"format_version", 1},
                        {"room", "PokerStars"}};

std::string sid(char c) { return std::string(32, c); }

std::string three_hands() {
    return qm::testing::stars_fold_hand("11") + "\n" + qm::testing::stars_fold_hand("12") +
           qm::testing::stars_fold_hand("13");
}

// What a refusal must leave as it was.
std::string snapshot(Store& store) {
    return store.db
               ->query_text(
                   "SELECT COALESCE((SELECT group_concat(id || revision || ':' || progress_revision || data, '|') "
                   "FROM manual_import_sessions), '') || (SELECT COUNT(*) || ':' || COALESCE(SUM(length(data)), 0) "
                   "FROM manual_import_chunks) || ':' || (SELECT COUNT(*) FROM manual_import_ranges)")
        .value_or("");
}

template <class Error = qm::core::ValueError>
std::string refusal(const std::function<void()>& call) {
    try {
        call();
    } catch (const Error& error) {
        return error.what();
    }
    return "<no refusal>";
}

struct ManualImports : ::testing::Test {
    qm::testing::TempDir dir;
    std::unique_ptr<Store> store = std::make_unique<Store>(dir.file("hands.sqlite3"), nullptr, false);
    std::string epoch = store->database_epoch;

    json append(const std::string& id, int64_t revision, int64_t offset, std::string_view bytes) {
        return store->manual_import_chunk(id, revision, offset, qm::core::sha256_hex(bytes), bytes, epoch);
    }

    // Creates, uploads in chunks and requests the seal; returns the view.
    json upload(const std::string& id, const std::string& text) {
        store->manual_import_create(id, "hands.txt", static_cast<int64_t>(text.size()), epoch);
        for (size_t at = 0; at < text.size(); at += mi::CHUNK_BYTES) {
            append(id, 1, static_cast<int64_t>(at), std::string_view(text).substr(at, mi::CHUNK_BYTES));
        }
        return store->manual_import_seal(id, 1, epoch);
    }

    // Claims once and runs quanta until the session leaves "working".
    json drive(const std::string& id, int max_quanta = 10) {
        const json lease = store->manual_import_claim(id, epoch);
        EXPECT_TRUE(lease.is_string());
        json view;
        for (int i = 0; i < max_quanta; ++i) {
            view = store->manual_import_work(id, lease);
            if (view["state"] != "working") break;
        }
        return view;
    }

    json preflighted(const std::string& id, const std::string& text) {
        upload(id, text);
        const json sealed = drive(id);
        store->manual_import_preflight(id, sealed["revision"], sealed["source_sha256"], STARS, epoch);
        return drive(id);
    }

    int64_t policy() { return qm::hud_eligibility::policy_revision(*store->db); }
    int64_t count(const std::string& sql) { return store->db->query_int64(sql).value_or(-1); }
};

TEST_F(ManualImports, ChunksAtExactOffsetsWithTwoRevisions) {
    const std::string id = sid('a');
    std::string bytes(1200000, 'x');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 23);
    const std::string_view all(bytes);
    json view = store->manual_import_create(id, "big.txt", 1200000, epoch);
    EXPECT_EQ(view["revision"], 1);
    EXPECT_EQ(view["progress_revision"], 0);
    EXPECT_EQ(view["state"], "uploading");

    EXPECT_EQ(append(id, 1, 0, all.substr(0, 524288))["replayed"], false);
    const json second = append(id, 1, 524288, all.substr(524288, 524288));
    EXPECT_EQ(second["receipt"], json({{"offset", 524288}, {"bytes", 524288},
                                       {"sha256", qm::core::sha256_hex(all.substr(524288, 524288))}}));
    EXPECT_EQ(second["job"]["progress_revision"], 2);

    const std::string before = snapshot(*store);
    const json replay = append(id, 7, 524288, all.substr(524288, 524288));
    EXPECT_EQ(replay["replayed"], true);
    EXPECT_EQ(snapshot(*store), before);
    try {
        append(id, 1, 0, all.substr(1, 524288));
        ADD_FAILURE();
    } catch (const mi::ManualImportConflict& error) {
        EXPECT_STREQ(error.what(), "A different chunk already occupies this exact offset");
        EXPECT_EQ(error.body(), json({{"error", error.what()}, {"code", "manual_import_conflict"}}));
    }
    EXPECT_EQ(refusal<mi::ManualImportConflict>([&] { append(id, 1, 1048577, all.substr(1048576, 10)); }),
              "Upload only the next exact offset in the current uploading session");
    EXPECT_EQ(refusal<mi::ManualImportConflict>([&] { append(id, 2, 1048576, all.substr(1048576)); }), mi::CHANGED);
    EXPECT_EQ(refusal([&] {
                  store->manual_import_chunk(id, 1, 1048576, qm::core::sha256_hex("x"), all.substr(1048576), epoch);
              }),
              "Upload chunk bytes do not match their bounded SHA256");
    EXPECT_EQ(refusal<mi::ManualImportConflict>([&] { store->manual_import_seal(id, 1, epoch); }),
              "Upload the complete file before sealing it");
    EXPECT_EQ(refusal([&] { store->manual_import_create(id, "big.txt", 1200000, sid('0')); }),
              "The hand database was restored or replaced. Refresh before continuing; unsaved drafts remain on this "
              "device.");
    store->db->exec("BEGIN");
    EXPECT_EQ(refusal([&] { append(id, 1, 1048576, all.substr(1048576)); }),
              "Finish the current transaction before changing a manual import");
    store->db->exec("ROLLBACK");
    EXPECT_EQ(snapshot(*store), before);

    view = append(id, 1, 1048576, all.substr(1048576))["job"];
    EXPECT_EQ(view["revision"], 1);
    EXPECT_EQ(view["progress_revision"], 3);
    EXPECT_EQ(view["uploaded_bytes"], 1200000);

    const json page = store->manual_import_chunks(id, 0, 2);
    EXPECT_EQ(page["receipts"].size(), 2u);
    EXPECT_EQ(page["next_offset"], 1048576);
    const json last = store->manual_import_chunks(id, page["next_offset"], 2);
    EXPECT_EQ(last["receipts"].size(), 1u);
    EXPECT_TRUE(last["next_offset"].is_null());

    const json counts = store->recovery_counts();
    EXPECT_EQ(counts["manual_import_sessions"], 1);
    EXPECT_EQ(counts["manual_import_chunks"], 3);
    EXPECT_EQ(counts["manual_import_raw_bytes"], 1200000);

    // One byte short of the declared size cannot be sealed.
    const std::string small = sid('b');
    store->manual_import_create(small, "small.txt", 2, epoch);
    append(small, 1, 0, "a");
    EXPECT_EQ(refusal<mi::ManualImportConflict>([&] { store->manual_import_seal(small, 1, epoch); }),
              "Upload the complete file before sealing it");
    append(small, 1, 1, "b");
    EXPECT_EQ(store->manual_import_seal(small, 1, epoch)["revision"], 2);
    EXPECT_EQ(refusal<mi::ManualImportConflict>([&] { append(small, 2, 2, "c"); }),
              "Upload only the next exact offset in the current uploading session");
}

TEST_F(ManualImports, CreateIsIdempotentAndBoundsUnfinishedSessions) {
    for (char c = '0'; c < '8'; ++c) store->manual_import_create(sid(c), "f" + std::string(1, c), 10, epoch);
    const std::string before = snapshot(*store);
    EXPECT_EQ(refusal([&] { store->manual_import_create(sid('9'), "f9", 10, epoch); }),
              "Finish or cancel an unfinished manual import; at most8 unfinished sessions are supported");
    EXPECT_EQ(refusal<mi::ManualImportConflict>([&] { store->manual_import_create(sid('0'), "f0", 11, epoch); }),
              "This request ID already identifies a different file");
    EXPECT_EQ(store->manual_import_create(sid('0'), "f0", 10, epoch), store->manual_import_job(sid('0')));
    EXPECT_EQ(snapshot(*store), before);

    EXPECT_EQ(store->manual_import_control(sid('3'), 1, "cancel", epoch)["state"], "cancelled");
    EXPECT_EQ(store->manual_import_create(sid('9'), "f9", 10, epoch)["state"], "uploading");

    const json list = store->manual_import_list();
    EXPECT_EQ(list["total"], 9);
    EXPECT_EQ(list["jobs"][0]["id"], sid('9'));
    EXPECT_EQ(list["limits"]["max_sessions"], 8);
    EXPECT_TRUE(list["limits"]["max_retained_bytes"].is_null());
    EXPECT_EQ(store->manual_import_list(2, 8)["jobs"].size(), 1u);
    EXPECT_EQ(refusal([&] { store->manual_import_list(21); }), "Invalid manual import integer");

    const std::vector<std::pair<json, std::string>> bad = {
        {json{"ABC", "f", 1}, "Invalid manual import ID"},
        {json{sid('c'), "f", 0}, "Invalid manual import integer"},
        {json{sid('c'), "f", 8589934593}, "Invalid manual import integer"},
        {json{sid('c'), "a\nb", 1}, "Provide a filename up to1000 characters without control characters"},
        {json{sid('c'), std::string(1001, 'n'), 1}, "Provide a filename up to1000 characters without control characters"},
    };
    for (const auto& [args, message] : bad) {
        EXPECT_EQ(refusal([&] { store->manual_import_create(args[0], args[1], args[2], epoch); }), message);
    }
}

TEST_F(ManualImports, SealPreflightAndStartOfThreeHands) {
    const std::string id = sid('c');
    const std::string text = three_hands();
    EXPECT_EQ(upload(id, text)["phase"], "seal");
    const json sealed = drive(id);
    EXPECT_EQ(sealed["state"], "ready");
    EXPECT_EQ(sealed["phase"], "seal");
    EXPECT_EQ(sealed["source_sha256"], qm::core::sha256_hex(text));
    EXPECT_EQ(sealed["revision"], 2);

    json reported;
    store->manual_import_preflight(id, 2, sealed["source_sha256"], STARS, epoch);
    const json lease = store->manual_import_claim(id, epoch);
    EXPECT_TRUE(store->manual_import_claim(id, epoch).is_null());
    const json ready = store->manual_import_work(id, lease, {}, [&](const json& view) { reported = view; });
    EXPECT_EQ(ready["state"], "ready");
    EXPECT_EQ(ready["phase"], "preflight");
    EXPECT_EQ(ready["progress"]["records_total"], 3);
    EXPECT_EQ(ready["framing_version"], 1);
    EXPECT_EQ(reported, ready);
    const json seal = qm::core::parse_strict_json(
        *store->db->query_text("SELECT json_extract(data, '$._seal') FROM manual_import_sessions"));
    EXPECT_EQ(ready["index_token"], qm::core::sha256_hex(qm::core::canonical_json(seal)));
    EXPECT_EQ(seal["record_count"], 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM manual_import_ranges"), 3);
    EXPECT_EQ(count("SELECT MAX(end) FROM manual_import_ranges"), static_cast<int64_t>(text.size()));

    const json token = ready["index_token"];
    const json digest = ready["source_sha256"];
    const std::string before = snapshot(*store);
    const auto start = [&](const json& t, const json& chosen, const json& purpose, int64_t revision) {
        return store->manual_import_start(id, 3, digest, t, chosen, purpose, revision, epoch);
    };
    EXPECT_EQ(refusal<mi::ManualImportConflict>([&] { start(qm::core::sha256_hex("old"), STARS, "own_history", policy()); }),
              "Selection or preflight index changed. Check the source again");
    EXPECT_EQ(refusal<mi::ManualImportConflict>([&] { start(token, CANONICAL, "own_history", policy()); }),
              "Selection or preflight index changed. Check the source again");
    EXPECT_EQ(refusal([&] { start(token, STARS, "mine", policy()); }),
              "Choose own_history, reference or unknown source purpose");
    EXPECT_THROW(start(token, STARS, "own_history", policy() + 1), qm::hud_eligibility::HudOwnershipConflict);
    EXPECT_EQ(refusal<mi::ManualImportConflict>([&] {
                  store->manual_import_start(id, 3, qm::core::sha256_hex("other"), token, STARS, "own_history",
                                             policy(), epoch);
              }),
              "The sealed source changed. Reload this manual import");
    EXPECT_EQ(snapshot(*store), before);

    const json started = start(token, STARS, "own_history", policy());
    EXPECT_EQ(started["state"], "working");
    EXPECT_EQ(started["phase"], "import");
    EXPECT_EQ(started["purpose"], "own_history");
    EXPECT_EQ(count("SELECT COUNT(*) FROM hud_source_reviews WHERE kind = 'input'"), 1);

    // Import batches come with the background imports: refused, untouched.
    const json import_lease = store->manual_import_claim(id, epoch);
    const std::string claimed = snapshot(*store);
    EXPECT_EQ(refusal([&] { store->manual_import_work(id, import_lease); }),
              "Manual import batches are not available in this version of Quillmark");
    EXPECT_EQ(snapshot(*store), claimed);
}

TEST_F(ManualImports, NewPreflightDeletesOldRangesInQuantaFirst) {
    const std::string id = sid('d');
    const json ready = preflighted(id, three_hands());
    ASSERT_EQ(ready["state"], "ready");
    auto insert = store->db->prepare(
        "INSERT INTO manual_import_ranges(session_id, ordinal, start, end, sha256, adapter) "
        "VALUES (?1, ?2, 0, 1, ?3, 'pokerstars_english_draw')");
    for (int64_t ordinal = 3; ordinal < 1200; ++ordinal) {
        insert.reset().bind(1, id).bind(2, ordinal).bind(3, std::string(64, 'f')).run();
    }
    store->manual_import_preflight(id, ready["revision"], ready["source_sha256"], STARS, epoch);
    const json lease = store->manual_import_claim(id, epoch);
    for (int64_t left : {700, 200, 0}) {
        EXPECT_EQ(store->manual_import_work(id, lease)["state"], "working");
        EXPECT_EQ(count("SELECT COUNT(*) FROM manual_import_ranges"), left);
    }
    const json again = store->manual_import_work(id, lease);
    EXPECT_EQ(again["state"], "ready");
    EXPECT_EQ(again["index_token"], ready["index_token"]);
    EXPECT_EQ(count("SELECT COUNT(*) FROM manual_import_ranges"), 3);
}

TEST_F(ManualImports, ControlPausesResumesAndCancels) {
    const std::string id = sid('e');
    upload(id, three_hands());
    json view = drive(id);
    view = store->manual_import_control(id, view["revision"], "pause", epoch);
    EXPECT_EQ(view["state"], "paused");
    EXPECT_EQ(view["phase"], "seal");
    const int64_t paused = view["revision"];
    view = store->manual_import_control(id, paused, "pause", epoch);
    EXPECT_EQ(view["revision"], paused + 1);
    view = store->manual_import_control(id, view["revision"], "resume", epoch);
    EXPECT_EQ(view["state"], "working");
    EXPECT_EQ(drive(id)["state"], "ready");
    EXPECT_EQ(refusal<mi::ManualImportConflict>([&] { store->manual_import_control(id, view["revision"], "resume", epoch); }),
              "Only a paused manual import can resume");
    EXPECT_EQ(refusal([&] { store->manual_import_control(id, view["revision"], "stop", epoch); }),
              "Choose pause, resume or cancel");
    view = store->manual_import_control(id, view["revision"], "cancel", epoch);
    EXPECT_EQ(view["state"], "cancelled");
    EXPECT_EQ(refusal<mi::ManualImportConflict>([&] { store->manual_import_control(id, view["revision"], "cancel", epoch); }),
              "This manual import is already terminal");
}

TEST_F(ManualImports, AResumedImportNeedsItsCurrentReview) {
    const std::string id = sid('f');
    const json ready = preflighted(id, three_hands());
    json view = store->manual_import_start(id, ready["revision"], ready["source_sha256"], ready["index_token"], STARS,
                                           "own_history", policy(), epoch);
    view = store->manual_import_control(id, view["revision"], "pause", epoch);
    const json review = store->ownership_read(
        [&](auto& db, auto&) { return qm::hud_ownership::review_by_target(db, "input", ready["source_sha256"].get<std::string>()); });
    const json record = {{"id", review["id"]}, {"kind", "input"}, {"target", review["target"]}, {"enabled", false},
                         {"purpose", "own_history"}};
    const int64_t now = policy();
    store->ownership_write([&](auto& db, const std::string& stamp, auto& check) {
        return qm::hud_ownership::save_source_review(db, record, review["version"], now, stamp, false, check);
    });
    const std::string before = snapshot(*store);
    try {
        store->manual_import_control(id, view["revision"], "resume", epoch);
        ADD_FAILURE();
    } catch (const mi::ManualImportReviewRequired& error) {
        EXPECT_EQ(error.code(), "review_required");
        EXPECT_STREQ(error.what(), mi::REVIEW_CHANGED);
    }
    EXPECT_EQ(snapshot(*store), before);
    EXPECT_EQ(store->manual_import_job(id)["state"], "paused");
    // A fresh review through start restarts it.
    view = store->manual_import_start(id, view["revision"], ready["source_sha256"], ready["index_token"], STARS,
                                      "reference", policy(), epoch);
    EXPECT_EQ(view["state"], "working");
    EXPECT_EQ(view["purpose"], "reference");
}

TEST_F(ManualImports, IntegrityFailuresInterruptionsAndStaleLeases) {
    // One changed byte of a stored chunk fails the session.
    const std::string broken = sid('1');
    upload(broken, three_hands());
    store->db->exec("UPDATE manual_import_chunks SET data = CAST('Q' || substr(CAST(data AS TEXT), 2) AS BLOB)"
                    " WHERE session_id = '" + broken + "'");
    json view = drive(broken);
    EXPECT_EQ(view["state"], "failed");
    EXPECT_EQ(view["phase"], "seal");
    EXPECT_EQ(view["error"], json({{"code", "manual_import_failed"},
                                   {"message", "Retained manual source chunk failed its integrity check"},
                                   {"retryable", false}}));

    // A check that raises mid-pass pauses it.
    const std::string stopped = sid('2');
    upload(stopped, three_hands());
    json lease = store->manual_import_claim(stopped, epoch);
    int calls = 0;
    view = store->manual_import_work(stopped, lease, [&] {
        if (++calls == 2) throw mi::ManualImportInterrupted("Import pause requested.");
    });
    EXPECT_EQ(view["state"], "paused");
    EXPECT_EQ(view["error"], json({{"code", "interrupted"}, {"message", "Import pause requested."}, {"retryable", true}}));
    EXPECT_TRUE(store->db->query_text("SELECT json_extract(data, '$._lease') FROM manual_import_sessions WHERE id = '" +
                                      stopped + "'") == std::nullopt);

    // A quantum whose lease a command released writes nothing.
    const std::string released = sid('3');
    upload(released, three_hands());
    lease = store->manual_import_claim(released, epoch);
    store->manual_import_control(released, 2, "pause", epoch);
    const std::string before = snapshot(*store);
    EXPECT_EQ(store->manual_import_work(released, lease)["state"], "paused");
    EXPECT_EQ(snapshot(*store), before);

    // A framing refusal fails the preflight with its code.
    const std::string text_id = sid('4');
    upload(text_id, "[1]");
    const json sealed = drive(text_id);
    store->manual_import_preflight(text_id, sealed["revision"], sealed["source_sha256"], STARS, epoch);
    view = drive(text_id);
    EXPECT_EQ(view["state"], "failed");
    EXPECT_EQ(view["error"]["code"], "source_format");

    // Invalid UTF-8 fails the seal.
    const std::string binary = sid('5');
    upload(binary, "ab\xFF");
    view = drive(binary);
    EXPECT_EQ(view["error"]["code"], "manual_import_failed");
    EXPECT_EQ(view["error"]["message"], "Source must be valid UTF-8 (byte 2)");
}

TEST_F(ManualImports, LoadsCheckEveryRowAndNeverRepair) {
    const std::string id = sid('6');
    upload(id, three_hands());
    const auto set = [&](const std::string& path, const std::string& value) {
        store->db->exec("UPDATE manual_import_sessions SET data = json_set(data, '" + path + "', " + value + ")");
    };
    // Left working by another process: shown paused, nothing written.
    set("$._owner", "'" + std::string(32, '9') + "'");
    set("$._lease", "'" + std::string(32, '8') + "'");
    const std::string before = snapshot(*store);
    const json view = store->manual_import_job(id);
    EXPECT_EQ(view["state"], "paused");
    EXPECT_EQ(view["error"], json({{"code", "interrupted"}, {"message", mi::RESTARTED}, {"retryable", true}}));
    EXPECT_EQ(snapshot(*store), before);
    EXPECT_TRUE(store->manual_import_claim(id, epoch).is_null());
    EXPECT_EQ(store->manual_import_control(id, view["revision"], "resume", epoch)["state"], "working");

    const std::vector<std::pair<std::string, std::string>> damage = {
        {"$.extra", "1"},
        {"$.state", "'sleeping'"},
        {"$.uploaded_bytes", "-1"},
        {"$.filename", "''"},
        {"$.source_sha256", "'ABC'"},
        {"$.purpose", "'mine'"},
        {"$._owner", "'" + std::string(32, '9') + "'"},
        {"$.progress.records_done", "1"},
        {"$.error", "json('{\"code\":\"x\"}')"},
        {"$.counters.extra", "0"},
    };
    const std::vector<std::string> messages = {"Manual import metadata is invalid",
                                               "Manual import metadata is invalid",
                                               "Invalid manual import integer",
                                               "Invalid manual filename",
                                               "Invalid manual import SHA256",
                                               "Invalid manual import state",
                                               "Invalid manual worker lease",
                                               "Manual record progress has no sealed total",
                                               "Invalid manual error metadata",
                                               "Invalid manual progress counters"};
    for (size_t i = 0; i < damage.size(); ++i) {
        SCOPED_TRACE(damage[i].first);
        store->db->exec("SAVEPOINT damage");
        set(damage[i].first, damage[i].second);
        const std::string damaged = snapshot(*store);
        EXPECT_EQ(refusal([&] { store->manual_import_job(id); }), messages[i]);
        EXPECT_EQ(snapshot(*store), damaged);
        store->db->exec("ROLLBACK TO damage; RELEASE damage");
    }
    EXPECT_EQ(refusal([&] { store->manual_import_job(sid('7')); }), "Manual import was not found");
}

TEST_F(ManualImports, OpeningRefusesMissingOrChangedTables) {
    const std::string path = store->path;
    store->close();
    store.reset();
    const auto reopen_error = [&] {
        try {
            Store again(path, nullptr, false);
        } catch (const std::exception& error) {
            return std::string(error.what());
        }
        return std::string("<opened>");
    };
    {
        qm::core::Connection db(path);
        db.exec("DROP TABLE manual_import_job_sources");
    }
    EXPECT_NE(reopen_error().find("Manual import storage is missing or has an unexpected layout; preserve the database"),
              std::string::npos);
    {
        qm::core::Connection db(path);
        db.exec(
            "CREATE TABLE manual_import_job_sources(job_id INTEGER PRIMARY KEY, session_id TEXT, ordinal INTEGER, "
            "start INTEGER, end INTEGER, range_sha256 TEXT, source_sha256 TEXT, full_sha256 TEXT)");
    }
    EXPECT_NE(reopen_error().find("Manual import storage has an unexpected layout; preserve the database"),
              std::string::npos);
}

}  // namespace
