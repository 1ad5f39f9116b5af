/*
 * Checks the cursors that record how far a history file has been read, and caches them in front of
 * optional load and save callbacks. valid_cursor tests a cursor purely as data, without opening
 * the file: its byte ranges must agree with its own size and offset. It hands an embedded replay
 * to valid_replay, which calls back once for the earlier checkpoint inside. CaptureReader
 * validates its limits, passes itself to capture_scan::scan for the actual reading, and holds one
 * lock through scans, loads and saves.
 */
#include "quill_mark/intake/capture_reader.hpp"

#include <algorithm>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/intake/capture_scan.hpp"
#include "quill_mark/storage/import/import_capture.hpp"
#include "quill_mark/storage/import/import_transaction.hpp"

namespace qm::capture_reader {

namespace {

using nlohmann::json;

bool integer(const json& value) { return value.is_number_integer(); }

// Meant for values that integer or natural has already accepted; get throws on a value that is not
// a number.
int64_t as_int(const json& value) {
    return value.is_number_unsigned() ? static_cast<int64_t>(value.get<uint64_t>()) : value.get<int64_t>();
}

// Both forms are needed: the JSON library stores parsed non-negative integers as unsigned, but
// values assigned from an int64_t as signed.
bool natural(const json& value) { return integer(value) && (value.is_number_unsigned() || value.get<int64_t>() >= 0); }

// Entries may be plain strings or objects with a string "message", and an empty list passes.
bool message_list(const json& value) {
    if (!value.is_array() || value.size() > MAX_MESSAGES) return false;
    return std::all_of(value.begin(), value.end(), [](const json& entry) {
        if (entry.is_string()) return true;
        if (!entry.is_object()) return false;
        const auto message = entry.find("message");
        return message != entry.end() && message->is_string();
    });
}

bool string_list(const json& value) {
    return value.is_array() && value.size() <= MAX_MESSAGES &&
           std::all_of(value.begin(), value.end(), [](const json& entry) { return entry.is_string(); });
}

// Describes the byte range from start to start + length and its SHA-256. Only shape and bounds are
// checked here; the digest is not compared with file content.
bool fingerprint(const json& value, int64_t window, int64_t size) {
    if (!value.is_object() || !natural(value.value("start", json())) || !natural(value.value("length", json())) ||
        !capture_scan::lower_hex(value.value("sha256", json()), 64)) {
        return false;
    }
    const int64_t start = as_int(value["start"]);
    const int64_t length = as_int(value["length"]);
    return length <= window && start + length <= size;
}

// Called last by valid_cursor, so the outer signature, offset and identity are already known to be
// well formed and are read without further checks.
bool valid_replay(const json& replay, const json& cursor, int64_t window) {
    static const std::vector<std::string> members = {
        "version",       "target_fingerprint", "cutoff_offset",   "cutoff_size",    "tail_required",
        "tail_checked",  "previous_checkpoint", "previous_errors", "current_errors", "previous_issues"};
    // An equal count together with the presence test below rules out extra members as well as
    // missing ones.
    if (!replay.is_object() || replay.size() != members.size()) return false;
    for (const auto& member : members) {
        if (!replay.contains(member)) return false;
    }
    if (replay["version"] != 1 || !integer(replay["version"])) return false;
    const json& target = replay["target_fingerprint"];
    if (!target.is_null() && !capture_scan::lower_hex(target, 64)) return false;
    if (!natural(replay["cutoff_offset"]) || !natural(replay["cutoff_size"])) return false;
    const int64_t cutoff = as_int(replay["cutoff_offset"]);
    const int64_t cutoff_size = as_int(replay["cutoff_size"]);
    const int64_t size = as_int(cursor["signature"]["size"]);
    // Keeps cutoff_offset <= cutoff_size <= the current size, so the replay's target lies within
    // the file the cursor describes.
    if (cutoff_size < cutoff || cutoff_size > size) return false;
    if (!replay["tail_required"].is_boolean() || !replay["tail_checked"].is_boolean()) return false;
    if (!message_list(replay["previous_errors"]) || !message_list(replay["current_errors"]) ||
        !string_list(replay["previous_issues"])) {
        return false;
    }
    const json& previous = replay["previous_checkpoint"];
    // Refusing a nested "review_replay" limits the mutual recursion with valid_cursor to one
    // level, however the stored data is built.
    if (!previous.is_object() || previous.contains("review_replay") || !valid_cursor(previous, window)) return false;
    if (as_int(previous["offset"]) > cutoff || as_int(previous["signature"]["size"]) > cutoff_size) return false;
    if (previous["identity"] != cursor["identity"]) return false;
    // A checkpoint without a generation is accepted. If it has one, the cursor must carry the
    // same, since a missing one reads as null and does not match.
    if (previous.contains("source_generation") && previous["source_generation"] != cursor.value("source_generation", json())) {
        return false;
    }
    // A checkpoint that holds a provisional digest is accepted only if the replay also requires
    // the tail.
    if (previous.value("provisional_digest", "") != "" && replay["tail_required"] != true) return false;
    const bool required = replay["tail_required"] == true;
    const int64_t offset = as_int(cursor["offset"]);
    // A replay is valid only while it still has work to do. With a cutoff of 500, offset 499
    // passes either way, but offset 500 passes only when the tail is required, because the tail
    // check is then still open.
    if (replay["tail_checked"] == true) return false;
    if (!required && offset >= cutoff) return false;
    if (required && offset > cutoff) return false;
    return true;
}

}  // namespace

bool valid_cursor(const json& cursor, int64_t window) {
    if (!cursor.is_object()) return false;
    // value returns a copy, whose lifetime the const reference extends. A missing member reads as
    // null and fails the type test that follows, so absent and malformed fields are refused alike.
    const json& version = cursor.value("version", json());
    if (!integer(version) || (version != 1 && version != 2)) return false;
    if (cursor.contains("source_generation") && !capture_scan::lower_hex(cursor["source_generation"], 32)) return false;
    const json& identity = cursor.value("identity", json());
    if (!identity.is_array() || identity.size() != 2 || !integer(identity[0]) || !integer(identity[1])) return false;
    const json& signature = cursor.value("signature", json());
    if (!signature.is_object() || !natural(signature.value("size", json())) ||
        !integer(signature.value("mtime_ns", json())) || !integer(signature.value("ctime_ns", json()))) {
        return false;
    }
    const int64_t size = as_int(signature["size"]);
    const json& offset_value = cursor.value("offset", json());
    if (!natural(offset_value) || as_int(offset_value) > size) return false;
    const int64_t offset = as_int(offset_value);
    // These run before the helpers below, which index into the three fingerprints and read start
    // and length without checking them.
    for (const char* name : {"prefix", "previous_end", "anchor"}) {
        if (!fingerprint(cursor.value(name, json()), window, size)) return false;
    }
    const auto start_of = [&](const char* name) { return as_int(cursor[name]["start"]); };
    const auto length_of = [&](const char* name) { return as_int(cursor[name]["length"]); };
    // The three ranges are fully determined by window, size and offset. With window 4096, size
    // 10000 and offset 6000, prefix covers 0 to 4096, previous_end 5904 to 10000 and anchor 1904
    // to 6000; at offset 100 the anchor shrinks to 0 to 100. A cursor made with another window
    // therefore fails once the file is larger than the smaller of the two.
    if (start_of("prefix") != 0 || length_of("prefix") != std::min(window, size)) return false;
    if (start_of("previous_end") + length_of("previous_end") != size || length_of("previous_end") != std::min(window, size)) {
        return false;
    }
    if (start_of("anchor") + length_of("anchor") != offset || length_of("anchor") != std::min(window, offset)) return false;
    const json& format = cursor.value("format", json());
    if (format != "unknown" && format != "pokerstars" && format != "json") return false;
    if (!cursor.value("eof", json()).is_boolean() || !cursor.value("blocked", json()).is_boolean()) return false;
    const json& pending = cursor.value("pending_bytes", json());
    if (!natural(pending) || as_int(pending) > size) return false;
    const json& digest = cursor.value("provisional_digest", json());
    if (!(digest == "" || capture_scan::lower_hex(digest, 64))) return false;
    if (!message_list(cursor.value("errors", json())) || !string_list(cursor.value("issues", json()))) return false;
    const json consumed = cursor.value("consumed_errors", json::array());
    if (!message_list(consumed)) return false;
    if (!consumed.empty()) {
        if (format != "pokerstars") return false;
        // Outside a replay, the consumed errors must be the leading part of "errors": with errors
        // [a, b, c], consumed [a, b] passes and [b] does not. During a replay this comparison is
        // skipped.
        if (!cursor.contains("review_replay")) {
            const json& errors = cursor["errors"];
            if (consumed.size() > errors.size() || !std::equal(consumed.begin(), consumed.end(), errors.begin())) {
                return false;
            }
        }
    }
    for (const char* name : {"hand_limit", "json_limit"}) {
        const json& limit = cursor.value(name, json());
        if (!integer(limit) || as_int(limit) < 1) return false;
    }
    if (cursor.contains("selection_fingerprint") && !capture_scan::lower_hex(cursor["selection_fingerprint"], 64)) {
        return false;
    }
    // An open record needs a known generation and the "pokerstars" format, and "limited" may be
    // true only for a withdrawn one.
    if (cursor.contains("open_record")) {
        const json& open = cursor["open_record"];
        if (!open.is_object() || format != "pokerstars" || !cursor.contains("source_generation")) return false;
        const json& end = open.value("end", json());
        const json& mode = open.value("mode", json());
        if (!natural(end) || (mode != "unsealed" && mode != "withdrawn") ||
            !capture_scan::lower_hex(open.value("sha256", json()), 64)) {
            return false;
        }
        if (open.contains("limited") && (!open["limited"].is_boolean() || (open["limited"] == true && mode != "withdrawn"))) {
            return false;
        }
        const int64_t record_end = as_int(end);
        // The record begins at offset, so it must end beyond it, within the file and within the
        // size cap. With offset 6000 and size 10000, an end of 10000 can pass, while 6000 would be
        // an empty record.
        if (!(offset < record_end && record_end <= size && record_end - offset <= capture_revisions::MAX_BYTES)) {
            return false;
        }
    }
    const json review = cursor.value("review_fingerprint", json());
    if (!review.is_null() && !capture_scan::lower_hex(review, 64)) return false;
    // Kept to the end because valid_replay depends on the checks above; version 1 cursors may not
    // carry a replay.
    if (cursor.contains("review_replay")) {
        if (version != 2 || !valid_replay(cursor["review_replay"], cursor, window)) return false;
    }
    return true;
}

// Carries the call's fields over to an import request and returns the outcome as JSON, so scanning
// code needs no knowledge of the transaction types.
json import_into(database::Database& store, const ImportCall& call) {
    import_transaction::ImportRequest request;
    request.text = call.text;
    request.filename = call.filename;
    request.provisional = call.provisional;
    request.selection = call.selection;
    request.capture_source = call.capture_source;
    request.capture_frame = call.frame;
    return json(import_transaction::import_text(store, request).to_json());
}

CaptureReader::CaptureReader(LoadState load_state, SaveState save_state, Limits limits)
    : load_state_(std::move(load_state)), save_state_(std::move(save_state)), limits_(limits) {
    const std::pair<const char*, int64_t> positive[] = {{"chunk_bytes", limits_.chunk_bytes},
                                                        {"max_hand_bytes", limits_.max_hand_bytes},
                                                        {"max_scan_bytes", limits_.max_scan_bytes},
                                                        {"json_limit", limits_.json_limit},
                                                        {"fingerprint_bytes", limits_.fingerprint_bytes},
                                                        {"max_cached_cursors", limits_.max_cached_cursors}};
    for (const auto& [name, value] : positive) {
        if (value < 1) throw core::ValueError(std::string(name) + " must be a positive integer");
    }
    // One scan must be able to hold the largest permitted hand plus a further chunk; with a hand
    // limit of 1000 and chunks of 64 the minimum is 1064.
    if (limits_.max_scan_bytes < limits_.max_hand_bytes + limits_.chunk_bytes) {
        throw core::ValueError("max_scan_bytes must fit one maximum hand plus a chunk");
    }
    // With only one callback, cursors would be saved but never read back, or looked up but never
    // stored.
    if (static_cast<bool>(load_state_) != static_cast<bool>(save_state_)) {
        throw core::ValueError("Supply both durable state callbacks or neither");
    }
    // The same cap applies to open records in valid_cursor, so a larger hand limit could lead to
    // cursors that are later refused.
    if (limits_.reconcile_eof && limits_.max_hand_bytes > capture_revisions::MAX_BYTES) {
        throw core::ValueError("Reconciled records are limited to 2 MiB");
    }
    // Done after validation, so both values are at least 1 and the result stays positive.
    limits_.fingerprint_bytes = std::min(limits_.fingerprint_bytes, limits_.chunk_bytes);
}

// Returns the cached cursor or asks the load callback, keeping the most recently used key at the
// back. A null answer is cached too, so the callback is not asked again for that key until the
// entry is evicted or replaced. splice moves the node without invalidating the iterator held in
// index_.
json CaptureReader::load_cursor(const std::string& key) {
    std::lock_guard guard(lock_);
    if (const auto found = index_.find(key); found != index_.end()) {
        cache_.splice(cache_.end(), cache_, found->second);
        return found->second->second;
    }
    json cursor;  // null: no cursor yet
    if (load_state_) {
        json loaded = load_state_(key);
        if (!loaded.is_null()) cursor = std::move(loaded);
    }
    cache_.emplace_back(key, cursor);
    index_[key] = std::prev(cache_.end());
    // Entries are evicted only when they can be loaded again. Without callbacks the cache is the
    // sole copy, and dropping an entry would lose the reading position.
    if (load_state_ && static_cast<int64_t>(cache_.size()) > limits_.max_cached_cursors) {
        index_.erase(cache_.front().first);
        cache_.pop_front();
    }
    return cursor;
}

void CaptureReader::save_cursor(const std::string& key, const json& cursor) {
    std::lock_guard guard(lock_);
    // Persisting comes before the cache update. If it throws, the cache still holds what it held
    // before, so memory does not run ahead of durable state, and the error is passed on as Retry.
    if (save_state_) {
        try {
            save_state_(key, json(cursor));
        } catch (const std::exception& error) {
            throw capture_scan::Retry(std::string("Capture cursor could not be persisted; the source will be retried: ") +
                                      error.what());
        }
    }
    if (const auto found = index_.find(key); found != index_.end()) {
        found->second->second = cursor;
        cache_.splice(cache_.end(), cache_, found->second);
    } else {
        cache_.emplace_back(key, cursor);
        index_[key] = std::prev(cache_.end());
    }
    // The limit is at least 1 and the entry just saved is at the back, so this cannot evict it.
    if (save_state_ && static_cast<int64_t>(cache_.size()) > limits_.max_cached_cursors) {
        index_.erase(cache_.front().first);
        cache_.pop_front();
    }
}

json CaptureReader::scan(const std::string& path, const ImportCallback& import_text, const ScanOptions& options) {
    // Held until the scan returns, import callbacks included, so scans through one reader run one
    // after another.
    std::lock_guard guard(lock_);
    return capture_scan::scan(*this, path, import_text, options);
}

bool CaptureReader::rooted_source_absent(const std::string& path, const RootObservation& observation) {
    try {
        return rooted_files::absent(rooted_files::rooted_path(import_capture::normalized_absolute(path), observation));
    } catch (const std::exception&) {
        // A failed check proves nothing about the file, so it is reported as not known to be
        // absent.
        return false;
    }
}

}  // namespace qm::capture_reader
